#include "src/config/defaults.h"

#include <filesystem>
#include <string>

namespace mavrel::config {
namespace {

ConfigDefault Bool(bool v) { return {nlohmann::json(v), "boolean", false}; }
ConfigDefault Int(int64_t v) { return {nlohmann::json(v), "integer", false}; }
// A "number" default stays a floating-point value even when it is whole.
ConfigDefault Num(double v) { return {nlohmann::json(v), "number", false}; }
ConfigDefault Str(std::string_view v) { return {nlohmann::json(std::string(v)), "string", false}; }
ConfigDefault SecretStr(std::string_view v) {
  return {nlohmann::json(std::string(v)), "string", true};
}
ConfigDefault Json(nlohmann::json v) { return {std::move(v), "json", false}; }

}  // namespace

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
      {"brain.active_cooldown_seconds", Num(0.0)},
      {"brain.thinking_interval_seconds", Num(0.0)},
      {"brain.force_think_after_no_thinking_seconds", Num(45.0)},
      {"brain.schedule_learning_on_perception", Bool(false)},
      {"brain.maintenance_interval_seconds", Num(60.0)},
      {"brain.maintenance_enabled", Bool(false)},
      {"brain.main_paused", Bool(false)},
      {"brain.idle_chain_states", Json(nlohmann::json::object())},
      {"brain.timezone", Str("Asia/Shanghai")},
      {"brain.idle_condition_prompt", Str("")},
      {"brain.tool_call_arguments_format", Str("json")},
      {"brain.allow_spawn_chain", Bool(true)},
      {"brain.preemption_enabled", Bool(true)},
      {"brain.min_think_interval_ms", Int(0)},
      {"brain.context_window_size", Int(0)},
      {"brain.child_chain_max_consecutive_errors", Int(10)},
      {"brain.auto_recall_on_perception", Bool(false)},
      {"brain.auto_recall.mode", Str("hybrid")},
      {"brain.auto_recall.enabled", Bool(false)},
      {"brain.auto_recall.nearby_nodes", Int(12)},
      {"brain.auto_recall.episodic_top_k", Int(8)},
      {"brain.auto_recall.cognition_top_k", Int(8)},
      {"brain.auto_recall.cognition_max_depth", Int(2)},
      {"brain.auto_recall.min_interval_ms", Int(2000)},
      {"brain.before_think_memory_enabled", Bool(false)},
      {"brain.recall.episodic_top_k", Int(5)},
      {"brain.recall.cognition_top_k", Int(5)},
      {"brain.recall.cognition_max_depth", Int(2)},
      {"brain.compression_enabled", Bool(true)},
      {"brain.compression_trigger_ratio", Num(0.7)},
      {"brain.compression_min_nodes", Int(10)},
      {"brain.compression_protected_recent", Int(5)},
      {"brain.compression_min_span_nodes", Int(4)},
      {"brain.compression_max_parallel_spans", Int(3)},
      {"brain.compression_hard_limit_ratio", Num(0.95)},
      {"brain.compression_max_span_nodes", Int(40)},
      {"brain.tool_result_visible_chars", Int(3000)},
      {"brain.tool_result_visible_ratio", Num(0.0)},
      {"brain.tool_error_visible_chars", Int(400)},
      {"brain.perception_visible_chars", Int(100000)},
      {"brain.perception_visible_ratio", Num(0.0)},
      {"brain.max_compression_rounds", Int(8)},
      {"brain.importance_assessment_enabled", Bool(true)},
      {"brain.importance_assessment_cooldown_minutes", Int(10)},
      {"brain.importance_assessment_batch_size", Int(12)},
      {"brain.importance_assessment_max_batches", Int(3)},
      {"brain.importance_reassess_hours", Int(6)},
      {"brain.llm_connect_timeout_seconds", Num(0.0)},
      {"brain.llm_first_token_timeout_seconds", Num(0.0)},
      {"brain.llm_read_idle_timeout_seconds", Num(0.0)},
      {"brain.llm_total_timeout_seconds", Num(0.0)},
      {"brain.llm_connect_timeout_seconds.brain_thinking", Num(0.0)},
      {"brain.llm_first_token_timeout_seconds.brain_thinking", Num(0.0)},
      {"brain.llm_read_idle_timeout_seconds.brain_thinking", Num(0.0)},
      {"brain.llm_total_timeout_seconds.brain_thinking", Num(0.0)},
  };
}

DefaultMap MemoryDefaults() {
  return {
      {"memory.embedding.api_base", Str("")},
      {"memory.embedding.api_key", SecretStr("")},
      {"memory.embedding.model", Str("")},
      {"memory.embedding.dimensions", Int(1536)},
      {"memory.milvus.uri", Str("")},
      {"memory.milvus.username", Str("")},
      {"memory.milvus.password", SecretStr("")},
      {"memory.milvus.api_key", SecretStr("")},
      {"memory.milvus.db_name", Str("")},
      {"memory.milvus.tls", Bool(false)},
      {"memory.tool_param_validator.enabled", Bool(false)},
      {"memory.recall.result_mode", Str("llm_summary")},
      {"memory.recall.summary.max_input_chars", Int(24000)},
      {"memory.recall.summary.max_output_tokens", Int(700)},
      {"memory.recall.summary.timeout_seconds", Int(90)},
      {"memory.periodic_learning.episodic_interval_seconds", Num(20.0)},
      {"memory.periodic_learning.episodic_enabled", Bool(false)},
      {"memory.periodic_learning.cognition_interval_seconds", Num(20.0)},
      {"memory.periodic_learning.cognition_enabled", Bool(false)},
      {"memory.reranker.enabled", Bool(false)},
      {"memory.reranker.api_base", Str(kDefaultOpenAIAPIBase)},
      {"memory.reranker.api_key", SecretStr("")},
      {"memory.reranker.model", Str("gpt-4o-mini")},
      {"memory.reranker.timeout_seconds", Num(10.0)},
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
      {"memory.cognition.dedup.threshold_reject", Num(0.985)},
      {"memory.cognition.dedup.threshold_merge", Num(0.92)},
      {"memory.cognition.dedup.threshold_similar", Num(0.75)},
  };
}

DefaultMap VectorStoreDefaults() {
  return {
      {"vector_store.backend", Str("in-process")},
  };
}

DefaultMap ToolsDefaults(std::string_view mavrel_dir) {
  return {
      {"tools.search.provider", Str("searxng")},
      {"tools.search.searxng_url", Str(kDefaultSearxngURL)},
      {"tools.search.searxng_proxy", Str("")},
      {"tools.search.brave_api_key", SecretStr("")},
      {"tools.search.brave_proxy", Str("")},
      {"tools.search.tavily_api_key", SecretStr("")},
      {"tools.search.tavily_base_url", Str(kDefaultTavilyBaseURL)},
      {"tools.search.tavily_proxy", Str("")},
      {"tools.search.zhipu_api_key", SecretStr("")},
      {"tools.search.zhipu_proxy", Str("")},
      {"tools.search.default_num_results", Int(10)},
      {"tools.search.max_num_results", Int(20)},
      {"tools.search.default_category", Str("general")},
      {"tools.search.default_language", Str("auto")},
      {"tools.disabled_tools", Str("")},
      {"tools.fetch.provider", Str("local")},
      {"tools.fetch.fallback_to_local", Bool(true)},
      {"tools.fetch.tavily_base_url", Str(kDefaultTavilyBaseURL)},
      {"tools.fetch.tavily_api_key", SecretStr("")},
      {"tools.fetch.tavily_proxy", Str("")},
      {"tools.fetch.timeout_seconds", Num(30.0)},
      {"tools.fetch.max_redirects", Int(5)},
      {"tools.fetch.default_max_length", Int(20000)},
      {"tools.fetch.default_preview_length", Int(2000)},
      {"tools.fetch.default_save_dir", Str(UnderRoot(mavrel_dir, "fetch_cache"))},
      {"tools.fetch.default_user_agent", Str("Mavrel/0.1")},
      {"tools.terminal.default_timeout_seconds", Num(120.0)},
      {"tools.terminal.quick_wait_seconds", Num(5.0)},
      {"tools.terminal.default_max_output_bytes", Int(65536)},
      {"tools.terminal.default_save_dir", Str(UnderRoot(mavrel_dir, "terminal_output"))},
      {"tools.terminal.default_preview_chars", Int(2000)},
      {"tools.terminal.session_ttl_seconds", Num(1800.0)},
      {"tools.multimodal.purpose", Str("tool_multimodal")},
  };
}

DefaultMap LLMDefaults() {
  return {
      {"llm.logging.enabled", Bool(true)},
      {"llm.logging.retention_days", Int(3)},
      {"llm.logging.max_rows", Int(2000)},
      {"llm.logging.prune_interval_seconds", Num(300.0)},
      {"llm.logging.max_request_messages_bytes", Int(2048)},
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
      {"spine.event_bus_backend", Str("in-process")},
      {"spine.node_cache_backend", Str("in-process")},
      {"spine.node_cache_max_nodes", Int(20000)},
  };
}

DefaultMap SkillDefaults() {
  return {
      {"skill.disable_shell_execution", Bool(false)},
      {"skill.injection_timeout_seconds", Num(10.0)},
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
      {"mcp.servers_json", Str("")},
  };
}

DefaultMap ApplicationDefaults() {
  return {
      {"applications.enabled", Bool(true)},
      {"applications.search.backend", Str("builtin")},
      {"applications.search.default_limit", Int(5)},
      {"applications.open_timeout_seconds", Num(30.0)},
      {"applications.tool_timeout_seconds", Num(120.0)},
      {"applications.instance_idle_ttl_seconds", Num(1800.0)},
  };
}

DefaultMap BootstrapDerivedDefaults(const BootstrapDefaults& bootstrap) {
  DefaultMap out;
  if (!bootstrap.vector_store_backend.empty()) {
    out.emplace("vector_store.backend", Str(bootstrap.vector_store_backend));
  }
  if (!bootstrap.milvus_uri.empty()) out.emplace("memory.milvus.uri", Str(bootstrap.milvus_uri));
  if (!bootstrap.searxng_url.empty()) {
    out.emplace("tools.search.searxng_url", Str(bootstrap.searxng_url));
  }
  return out;
}

}  // namespace mavrel::config
