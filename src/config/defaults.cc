#include "src/config/defaults.h"

#include <filesystem>
#include <string>

namespace mavrel::config {
namespace {

ConfigDefault Bool(bool v) { return BoolSetting(v); }
ConfigDefault Int(int64_t v) { return IntSetting(v); }
ConfigDefault Num(double v) { return NumSetting(v); }
ConfigDefault Str(std::string_view v) { return StrSetting(v); }
ConfigDefault SecretStr(std::string_view v) { return SecretSetting(v); }
ConfigDefault Json(nlohmann::json v) { return JSONSetting(std::move(v)); }
ConfigDefault Secs(double v) { return SecondsSetting(v); }
ConfigDefault Span(int64_t v) { return SpanSetting(v); }
// A text naming an address of the form given.
ConfigDefault Address(std::string_view v, SettingForm form) { return Str(v).Form(form); }
// A model-call limit: 0, and any span past the clock's range, mean no limit.
ConfigDefault CallLimit() { return Secs(0.0).Step(0.1).PastRangeIsNoLimit(); }
// A share of the model's window.
ConfigDefault Ratio(double v, double max) { return Num(v).Range(0, max).Step(0.01); }
// How many of something, at least one.
ConfigDefault Count(int64_t v) { return Int(v).Min(1); }
ConfigDefault VectorBackend(std::string_view v) { return Str(v).OneOf({"in-process", "milvus"}); }

constexpr std::string_view kTimeoutRefusal =
    "LLM timeout must be a finite number greater than or equal to 0";

}  // namespace

ConfigDefault BoolSetting(bool v) { return {nlohmann::json(v), "boolean", false}; }
ConfigDefault IntSetting(int64_t v) { return {nlohmann::json(v), "integer", false}; }
ConfigDefault NumSetting(double v) { return {nlohmann::json(v), "number", false}; }
ConfigDefault StrSetting(std::string_view v) {
  return {nlohmann::json(std::string(v)), "string", false};
}
ConfigDefault SecretSetting(std::string_view v) {
  return {nlohmann::json(std::string(v)), "string", true};
}
ConfigDefault JSONSetting(nlohmann::json v) {
  ConfigDefault out{std::move(v), "json", false};
  // A table the runtime writes is read back member by member.
  if (out.value.is_object()) out.rule.form = SettingForm::kJSONObject;
  return out;
}
ConfigDefault SecondsSetting(double v) {
  ConfigDefault out = NumSetting(v).Min(0).Form(SettingForm::kDuration);
  out.rule.seconds = true;
  return out;
}
ConfigDefault IntSecondsSetting(int64_t v) {
  ConfigDefault out = IntSetting(v).Min(0).Form(SettingForm::kDuration);
  out.rule.seconds = true;
  return out;
}
ConfigDefault SpanSetting(int64_t v) { return IntSetting(v).Min(0).Form(SettingForm::kDuration); }

std::string UnderRoot(std::string_view mavrel_dir, std::string_view name) {
  std::filesystem::path p(mavrel_dir);
  p /= std::filesystem::path(name);
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

DefaultMap BrainDefaults() {
  return {
      {"brain.enabled", Bool(true)},
      {"brain.active_cooldown_seconds", Secs(0.0)},
      {"brain.thinking_interval_seconds", Secs(0.0)},
      {"brain.force_think_after_no_thinking_seconds", Secs(45.0)},
      {"brain.schedule_learning_on_perception", Bool(false)},
      {"brain.maintenance_interval_seconds", Secs(60.0)},
      {"brain.maintenance_enabled", Bool(false)},
      {"brain.main_paused", Bool(false)},
      {"brain.idle_chain_states", Json(nlohmann::json::object())},
      {"brain.timezone", Str("Asia/Shanghai")},
      {"brain.idle_condition_prompt", Str("")},
      {"brain.tool_call_arguments_format", Str("json").OneOf({"json", "xml"})},
      {"brain.allow_spawn_chain", Bool(true)},
      {"brain.preemption_enabled", Bool(true)},
      {"brain.min_think_interval_ms", Span(0)},
      {"brain.context_window_size", Int(0).Min(0)},
      {"brain.child_chain_max_consecutive_errors", Int(10)},
      {"brain.auto_recall_on_perception", Bool(false)},
      {"brain.auto_recall.mode", Str("hybrid").OneOf({"hybrid", "episodic", "cognition"})},
      {"brain.auto_recall.enabled", Bool(false)},
      {"brain.auto_recall.nearby_nodes", Int(12)},
      {"brain.auto_recall.episodic_top_k", Count(8)},
      {"brain.auto_recall.cognition_top_k", Count(8)},
      {"brain.auto_recall.cognition_max_depth", Count(2)},
      {"brain.auto_recall.min_interval_ms", Span(2000)},
      {"brain.before_think_memory_enabled", Bool(false)},
      {"brain.recall.episodic_top_k", Count(5)},
      {"brain.recall.cognition_top_k", Count(5)},
      {"brain.recall.cognition_max_depth", Count(2)},
      {"brain.compression_enabled", Bool(true)},
      {"brain.compression_trigger_ratio", Ratio(0.7, 1)},
      {"brain.compression_min_nodes", Int(10)},
      {"brain.compression_protected_recent", Count(5)},
      {"brain.compression_min_span_nodes", Int(4)},
      {"brain.compression_max_parallel_spans", Int(3)},
      {"brain.compression_hard_limit_ratio", Ratio(0.95, 1)},
      {"brain.tool_definitions_window_ratio", Num(0.2).Range(0.01, 1).Step(0.01)},
      {"brain.tools_offered_per_server", Int(128).Min(0)},
      {"brain.compression_max_span_nodes", Int(40)},
      {"brain.tool_result_visible_chars", Int(3000).Min(256)},
      {"brain.tool_result_visible_ratio", Ratio(0.0, 0.5)},
      {"brain.tool_error_visible_chars", Int(400).Min(64)},
      {"brain.perception_visible_chars", Int(100000).Min(256)},
      {"brain.perception_visible_ratio", Ratio(0.0, 0.5)},
      {"brain.max_compression_rounds", Int(8)},
      {"brain.importance_assessment_enabled", Bool(true)},
      {"brain.importance_assessment_cooldown_minutes", Span(10)},
      {"brain.importance_assessment_batch_size", Count(12)},
      {"brain.importance_assessment_max_batches", Count(3)},
      {"brain.importance_reassess_hours", Span(6)},
      {"brain.llm_connect_timeout_seconds", CallLimit()},
      {"brain.llm_first_token_timeout_seconds", CallLimit()},
      {"brain.llm_read_idle_timeout_seconds", CallLimit()},
      {"brain.llm_total_timeout_seconds", CallLimit()},
      {"brain.llm_connect_timeout_seconds.brain_thinking", CallLimit()},
      {"brain.llm_first_token_timeout_seconds.brain_thinking", CallLimit()},
      {"brain.llm_read_idle_timeout_seconds.brain_thinking", CallLimit()},
      {"brain.llm_total_timeout_seconds.brain_thinking", CallLimit()},
  };
}

DefaultMap MemoryDefaults() {
  return {
      {"memory.embedding.api_base", Address("", SettingForm::kHTTPURL)},
      {"memory.embedding.api_key", SecretStr("")},
      {"memory.embedding.model", Str("")},
      {"memory.embedding.dimensions", Int(1536).Min(1)},
      {"memory.milvus.uri", Address("", SettingForm::kMilvusAddress)},
      {"memory.milvus.username", Str("")},
      {"memory.milvus.password", SecretStr("")},
      {"memory.milvus.api_key", SecretStr("")},
      {"memory.milvus.db_name", Str("")},
      {"memory.milvus.tls", Bool(false)},
      {"memory.tool_param_validator.enabled", Bool(false)},
      {"memory.recall.result_mode", Str("llm_summary").OneOf({"pruned", "llm_summary"})},
      {"memory.recall.summary.max_input_chars", Int(24000)},
      {"memory.recall.summary.max_output_tokens", Int(700)},
      {"memory.recall.summary.timeout_seconds", IntSecondsSetting(90).Range(1, 115)},
      {"memory.periodic_learning.episodic_interval_seconds", Secs(20.0)},
      {"memory.periodic_learning.episodic_enabled", Bool(false)},
      {"memory.periodic_learning.cognition_interval_seconds", Secs(20.0)},
      {"memory.periodic_learning.cognition_enabled", Bool(false)},
      {"memory.reranker.enabled", Bool(false)},
      {"memory.reranker.api_base", Address(kDefaultOpenAIAPIBase, SettingForm::kHTTPURL)},
      {"memory.reranker.api_key", SecretStr("")},
      {"memory.reranker.model", Str("gpt-4o-mini")},
      {"memory.reranker.timeout_seconds", Secs(10.0)},
      {"memory.consolidation_enabled", Bool(false)},
      {"memory.semantic.enabled", Bool(true)},
      {"memory.cognition.extractor.target_node_limit", Int(40)},
      {"memory.cognition.extractor.target_char_budget", Int(24000)},
      {"memory.cognition.extractor.full_context_limit", Int(80)},
      {"memory.cognition.extractor.full_context_char_budget", Int(36000)},
      {"memory.cognition.extractor.dialogue_limit", Int(40)},
      {"memory.cognition.extractor.dialogue_char_budget", Int(24000)},
      {"memory.cognition.extractor.node_text_limit", Int(480)},
      {"memory.cognition.extractor.max_input_tokens", Int(12000)},
      {"memory.cognition.dedup.threshold_reject", Ratio(0.985, 1)},
      {"memory.cognition.dedup.threshold_merge", Ratio(0.92, 1)},
      {"memory.cognition.dedup.threshold_similar", Ratio(0.75, 1)},
  };
}

DefaultMap VectorStoreDefaults() {
  return {
      {"vector_store.backend", VectorBackend("in-process")},
  };
}

DefaultMap ToolsDefaults(std::string_view mavrel_dir) {
  return {
      {"tools.search.provider", Str("searxng").OneOf({"searxng", "brave", "tavily", "zhipu"})},
      {"tools.search.searxng_url", Address(kDefaultSearxngURL, SettingForm::kHTTPURL)},
      {"tools.search.searxng_proxy", Address("", SettingForm::kProxyURL)},
      {"tools.search.brave_api_key", SecretStr("")},
      {"tools.search.brave_proxy", Address("", SettingForm::kProxyURL)},
      {"tools.search.tavily_api_key", SecretStr("")},
      {"tools.search.tavily_base_url", Address(kDefaultTavilyBaseURL, SettingForm::kHTTPURL)},
      {"tools.search.tavily_proxy", Address("", SettingForm::kProxyURL)},
      {"tools.search.zhipu_api_key", SecretStr("")},
      {"tools.search.zhipu_proxy", Address("", SettingForm::kProxyURL)},
      {"tools.search.default_num_results", Int(10)},
      {"tools.search.max_num_results", Int(20)},
      {"tools.search.default_category", Str("general")},
      {"tools.search.default_language", Str("auto")},
      {"tools.disabled_tools", Str("")},
      {"tools.fetch.provider", Str("local").OneOf({"local", "tavily"})},
      {"tools.fetch.fallback_to_local", Bool(true)},
      {"tools.fetch.tavily_base_url", Address(kDefaultTavilyBaseURL, SettingForm::kHTTPURL)},
      {"tools.fetch.tavily_api_key", SecretStr("")},
      {"tools.fetch.tavily_proxy", Address("", SettingForm::kProxyURL)},
      {"tools.fetch.timeout_seconds", Secs(30.0)},
      {"tools.fetch.max_redirects", Int(5)},
      {"tools.fetch.default_max_length", Int(20000)},
      {"tools.fetch.default_preview_length", Int(2000)},
      {"tools.fetch.default_save_dir", Str(UnderRoot(mavrel_dir, "fetch_cache"))},
      {"tools.fetch.default_user_agent", Str("Mavrel/0.1")},
      {"tools.terminal.default_timeout_seconds", Secs(120.0)},
      {"tools.terminal.quick_wait_seconds", Secs(5.0)},
      {"tools.terminal.default_max_output_bytes", Int(65536)},
      {"tools.terminal.default_save_dir", Str(UnderRoot(mavrel_dir, "terminal_output"))},
      {"tools.terminal.default_preview_chars", Int(2000)},
      {"tools.terminal.session_ttl_seconds", Secs(1800.0)},
      {"tools.multimodal.purpose", Str("tool_multimodal")},
  };
}

DefaultMap LLMDefaults() {
  return {
      {"llm.logging.enabled", Bool(true)},
      {"llm.logging.retention_days", Int(3)},
      {"llm.logging.max_rows", Int(2000)},
      {"llm.logging.prune_interval_seconds", Secs(300.0)},
      {"llm.logging.max_request_messages_bytes", Int(262144)},
      {"llm.logging.max_request_tools_bytes", Int(2048)},
      {"llm.logging.max_response_content_bytes", Int(2048)},
      {"llm.logging.max_response_tool_calls_bytes", Int(2048)},
      {"llm.logging.max_response_raw_bytes", Int(2048)},
      {"llm.logging.max_error_bytes", Int(2048)},
      {"llm.logging.max_prune_batch_rows", Int(1000)},
  };
}

DefaultMap SpineDefaults() {
  return {
      {"spine.event_bus_backend", Str("in-process").OneOf({"in-process"})},
      {"spine.node_cache_backend", Str("in-process").OneOf({"in-process"})},
      {"spine.node_cache_max_nodes", Count(20000).Min(1000)},
  };
}

DefaultMap SkillDefaults() {
  return {
      {"skill.disable_shell_execution", Bool(false)},
      {"skill.injection_timeout_seconds", Secs(10.0)},
      {"skill.injection_max_output_bytes", Int(8192)},
      {"skill.active_chain_skills", Json(nlohmann::json::object())},
  };
}

DefaultMap HookDefaults() {
  return {
      {"disable_hook_shell_execution", Bool(false)},
  };
}

DefaultMap MCPDefaults() {
  return {
      {"mcp.enabled", Bool(true)},
      {"mcp.servers_json", Str("").Form(SettingForm::kServerList)},
      {"mcp.handshake_timeout_seconds", Secs(10.0)},
      {"mcp.max_tools_per_server", Count(10000)},
      {"mcp.max_shown_schema_bytes", Count(8192)},
  };
}

DefaultMap ApplicationDefaults() {
  return {
      {"applications.enabled", Bool(true)},
      {"applications.search.backend", Str("builtin").OneOf({"builtin", "milvus"})},
      {"applications.search.default_limit", Int(5).Range(1, 50)},
      {"applications.open_timeout_seconds", Secs(30.0)},
      {"applications.tool_timeout_seconds", Secs(120.0)},
      {"applications.instance_idle_ttl_seconds", Secs(1800.0).PastRangeIsNoLimit()},
  };
}

DefaultMap BootstrapDerivedDefaults(const BootstrapDefaults& bootstrap) {
  // A default taken from the bootstrap keeps the rule its key is declared with.
  DefaultMap out;
  if (!bootstrap.vector_store_backend.empty()) {
    out.emplace("vector_store.backend", VectorBackend(bootstrap.vector_store_backend));
  }
  if (!bootstrap.milvus_uri.empty()) {
    out.emplace("memory.milvus.uri", Address(bootstrap.milvus_uri, SettingForm::kMilvusAddress));
  }
  if (!bootstrap.searxng_url.empty()) {
    out.emplace("tools.search.searxng_url", Address(bootstrap.searxng_url, SettingForm::kHTTPURL));
  }
  return out;
}

const std::vector<FreeSetting>& FreeSettings() {
  static const std::vector<FreeSetting> kFree = [] {
    std::vector<FreeSetting> out;
    // The model-call limits of one purpose, and the older single limit (alone and per purpose):
    // the gateway reads them for the purposes it calls.
    for (std::string_view limit :
         {"brain.llm_connect_timeout_seconds", "brain.llm_first_token_timeout_seconds",
          "brain.llm_read_idle_timeout_seconds", "brain.llm_total_timeout_seconds"}) {
      out.push_back({.stem = limit,
                     .member = FreeMember::kPurpose,
                     .value = CallLimit(),
                     .refusal = kTimeoutRefusal});
    }
    out.push_back(
        {.stem = "brain.llm_timeout_seconds", .value = CallLimit(), .refusal = kTimeoutRefusal});
    out.push_back({.stem = "brain.llm_timeout_seconds",
                   .member = FreeMember::kPurpose,
                   .value = CallLimit(),
                   .refusal = kTimeoutRefusal});
    // How many nearby chain nodes a recall summary is shown; the tool reads at most 20.
    out.push_back(
        {.stem = "memory.recall.summary.nearby_chain_nodes", .value = Int(8).Range(1, 20)});
    // The HTTP API plug-in's fallbacks, one per setting of its schema.
    out.push_back({.stem = "http_api", .member = FreeMember::kPluginSetting, .plugin = "http-api"});
    return out;
  }();
  return kFree;
}

const FreeSetting* FindFreeSetting(std::string_view key, std::string_view* member) {
  for (const FreeSetting& f : FreeSettings()) {
    if (f.member == FreeMember::kNone) {
      if (key != f.stem) continue;
      if (member != nullptr) *member = {};
      return &f;
    }
    if (key.size() <= f.stem.size() + 1 || !key.starts_with(f.stem) || key[f.stem.size()] != '.') {
      continue;
    }
    const std::string_view rest = key.substr(f.stem.size() + 1);
    // A purpose is one segment; a key with more names no setting.
    if (f.member == FreeMember::kPurpose && rest.find('.') != std::string_view::npos) continue;
    if (member != nullptr) *member = rest;
    return &f;
  }
  return nullptr;
}

}  // namespace mavrel::config
