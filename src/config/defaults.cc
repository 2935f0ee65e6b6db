/*
 * Declares the built-in value of each known setting together with the rule its values are held to
 * and the source folder that reads it. Small builders make a ConfigDefault of one type, chained
 * calls narrow its rule, and one function per group returns a map from key to default.
 * BootstrapDerivedDefaults gives replacement entries for the few keys a bootstrap can supply. Keys
 * whose last part is open, such as a limit for one purpose, are in no map: FreeSettings describes
 * them by stem and FindFreeSetting matches a key against those stems.
 */
#include "src/config/defaults.h"

#include <filesystem>
#include <string>

namespace mavrel::config {
namespace {

// These short names forward unchanged to the public builders further down, so a rule that must
// hold for a whole type belongs in the public builder.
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
// How many of something, at least one; and how many where 0 is a value of its own.
ConfigDefault Count(int64_t v) { return Int(v).Range(1, kMaxCount); }
// Choosing between Count and Amount decides whether 0 is accepted: brain.compression_min_nodes is
// an Amount and may be 0, while brain.compression_protected_recent is a Count and starts at 1.
ConfigDefault Amount(int64_t v) { return Int(v).Range(0, kMaxCount); }

// The readers, by source folder.
constexpr std::string_view kApp = "src/app";
constexpr std::string_view kBrain = "src/brain";
constexpr std::string_view kContext = "src/context";
constexpr std::string_view kHandlers = "src/api/handlers";
constexpr std::string_view kHook = "src/hook";
constexpr std::string_view kLLM = "src/llm";
constexpr std::string_view kMCP = "src/mcpadapter";
constexpr std::string_view kMemory = "src/memory";
constexpr std::string_view kSkills = "src/skills";
constexpr std::string_view kTools = "src/tools";

// Texts longer than a line: a prompt, a list of names; a path.
constexpr size_t kLongTextChars = 20000;
constexpr size_t kPathChars = 4096;
constexpr size_t kServerListChars = 65536;
// The built-in table and the bootstrap override both build vector_store.backend here, so the two
// entries can't drift apart in allowed values or reader.
ConfigDefault VectorBackend(std::string_view v) {
  return Str(v).OneOf({"in-process", "milvus"}).ReadBy("src/app");
}

// Shared by each free timeout entry in FreeSettings, so a bad limit is refused in the same words
// whether it is one of the four newer limits or the older single one.
constexpr std::string_view kTimeoutRefusal =
    "LLM timeout must be a finite number greater than or equal to 0";

}  // namespace

// The braces give the value, the type name and the secret flag, in that order. SecretSetting is
// the one builder that passes true for the flag.
ConfigDefault BoolSetting(bool v) { return {nlohmann::json(v), "boolean", false}; }
ConfigDefault IntSetting(int64_t v) { return {nlohmann::json(v), "integer", false}; }
ConfigDefault NumSetting(double v) { return {nlohmann::json(v), "number", false}; }
// The text is copied into an owned string, so the argument may be a temporary, as the result of
// UnderRoot is in ToolsDefaults.
ConfigDefault StrSetting(std::string_view v) {
  return {nlohmann::json(std::string(v)), "string", false};
}
// The type name stays "string"; what sets a secret apart from a plain text is the flag alone, so a
// key or password declared with StrSetting would not be marked.
ConfigDefault SecretSetting(std::string_view v) {
  return {nlohmann::json(std::string(v)), "string", true};
}
ConfigDefault JSONSetting(nlohmann::json v) {
  // The test looks at out.value because v has already been moved from. An empty object counts as
  // an object, so the two settings that start as {} get the form, while a default that is an array
  // or a scalar would keep the form it had.
  ConfigDefault out{std::move(v), "json", false};
  // A table the runtime writes is read back member by member.
  if (out.value.is_object()) out.rule.form = SettingForm::kJSONObject;
  return out;
}
// Holds a length of time in seconds that may have a fraction, such as 0.5. Negative values are
// ruled out by Min(0), and rule.seconds marks the unit, which the duration form alone does not
// say.
ConfigDefault SecondsSetting(double v) {
  ConfigDefault out = NumSetting(v).Min(0).Form(SettingForm::kDuration);
  out.rule.seconds = true;
  return out;
}
// The whole-number twin of SecondsSetting: same floor, form and unit mark, but the type name is
// "integer". The recall summary timeout uses it and then states its own range of 10 to 115.
ConfigDefault IntSecondsSetting(int64_t v) {
  ConfigDefault out = IntSetting(v).Min(0).Form(SettingForm::kDuration);
  out.rule.seconds = true;
  return out;
}
// A whole-number duration whose unit is not marked in the rule: rule.seconds is left alone because
// callers count in other units, named at the end of the key, such as _ms, _minutes and _hours. A
// value in seconds belongs in one of the two builders above.
ConfigDefault SpanSetting(int64_t v) {
  return IntSetting(v).Range(0, kMaxCount).Form(SettingForm::kDuration);
}

// Works on the text only and never touches the disk, so the directory need not exist and links are
// not followed. "/data/x/../mavrel" with "fetch_cache" gives "/data/mavrel/fetch_cache". An empty
// root gives the relative path "fetch_cache", and an absolute name would replace the root instead
// of being joined to it.
std::string UnderRoot(std::string_view mavrel_dir, std::string_view name) {
  std::filesystem::path p(mavrel_dir);
  p /= std::filesystem::path(name);
  // Normalizing keeps a trailing slash, so "/data/mavrel/" joined with an empty name would still
  // end in one; the loop trims it. The size test stops at one character, so the root "/" survives
  // and back() is never called on an empty string.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The four model-call limits appear twice, bare and with the suffix brain_thinking. Only that
// purpose is declared here; a limit for another purpose is recognised through FreeSettings, whose
// stems must stay equal to the bare keys.
DefaultMap BrainDefaults() {
  // A later Range call states bounds tighter than the builder's own, as for
  // brain.auto_recall.min_interval_ms, where 200 to 60000 follows the 0 to kMaxCount of Span.
  // brain.tool_definitions_window_ratio is built from Num because Ratio fixes the lower bound at 0
  // and this key needs 0.01.
  return {
      {"brain.enabled", Bool(true).ReadBy(kApp)},
      {"brain.active_cooldown_seconds", Secs(0.0).ReadBy(kBrain)},
      {"brain.thinking_interval_seconds", Secs(0.0).ReadBy(kBrain)},
      {"brain.schedule_learning_on_perception", Bool(false).ReadBy(kBrain)},
      {"brain.maintenance_interval_seconds", Secs(60.0).ReadBy(kBrain)},
      {"brain.maintenance_enabled", Bool(false).ReadBy(kBrain)},
      {"brain.main_paused", Bool(false).ReadBy(kApp)},
      {"brain.idle_chain_states", Json(nlohmann::json::object()).ReadBy(kBrain)},
      {"brain.timezone", Str("Asia/Shanghai").Form(SettingForm::kTimeZone).ReadBy(kBrain)},
      {"brain.idle_condition_prompt", Str("").MaxChars(kLongTextChars).ReadBy(kBrain)},
      {"brain.tool_call_arguments_format", Str("json").OneOf({"json", "xml"}).ReadBy(kLLM)},
      {"brain.allow_spawn_chain", Bool(true).ReadBy(kBrain)},
      {"brain.preemption_enabled", Bool(true).ReadBy(kBrain)},
      {"brain.min_think_interval_ms", Span(0).ReadBy(kBrain)},
      {"brain.context_window_size", Amount(0).ReadBy(kBrain)},
      {"brain.auto_recall.enabled", Bool(false).ReadBy(kBrain)},
      // The auto-recall loop holds these within its own limits.
      {"brain.auto_recall.nearby_nodes", Int(12).Range(1, 50).ReadBy(kBrain)},
      {"brain.auto_recall.episodic_top_k", Count(8).ReadBy(kBrain)},
      {"brain.auto_recall.cognition_top_k", Count(8).ReadBy(kBrain)},
      {"brain.auto_recall.cognition_max_depth", Count(2).ReadBy(kBrain)},
      {"brain.auto_recall.min_interval_ms", Span(2000).Range(200, 60000).ReadBy(kBrain)},
      {"brain.before_think_memory_enabled", Bool(false).ReadBy(kBrain)},
      {"brain.recall.episodic_top_k", Count(5).ReadBy(kMemory)},
      {"brain.recall.cognition_top_k", Count(5).ReadBy(kMemory)},
      {"brain.recall.cognition_max_depth", Count(2).ReadBy(kMemory)},
      {"brain.compression_enabled", Bool(true).ReadBy(kContext)},
      {"brain.compression_trigger_ratio", Ratio(0.7, 1).ReadBy(kBrain)},
      {"brain.compression_min_nodes", Amount(10).ReadBy(kContext)},
      // The newest node always stays: it is what the next think answers.
      {"brain.compression_protected_recent", Count(5).ReadBy(kContext)},
      {"brain.compression_min_span_nodes", Count(4).ReadBy(kContext)},
      {"brain.compression_max_parallel_spans", Count(3).ReadBy(kContext)},
      {"brain.compression_hard_limit_ratio", Ratio(0.95, 1).ReadBy(kBrain)},
      {"brain.tool_definitions_window_ratio", Num(0.2).Range(0.01, 1).Step(0.01).ReadBy(kBrain)},
      {"brain.tools_offered_per_server", Amount(128).ReadBy(kBrain)},
      {"brain.compression_max_span_nodes", Count(40).ReadBy(kContext)},
      {"brain.tool_result_visible_chars", Int(3000).Range(256, kMaxCount).ReadBy(kBrain)},
      {"brain.tool_result_visible_ratio", Ratio(0.0, 0.5).ReadBy(kBrain)},
      {"brain.tool_error_visible_chars", Int(400).Range(64, kMaxCount).ReadBy(kBrain)},
      {"brain.perception_visible_chars", Int(100000).Range(256, kMaxCount).ReadBy(kBrain)},
      {"brain.perception_visible_ratio", Ratio(0.0, 0.5).ReadBy(kBrain)},
      {"brain.max_compression_rounds", Count(8).ReadBy(kContext)},
      {"brain.importance_assessment_enabled", Bool(true).ReadBy(kContext)},
      {"brain.importance_assessment_cooldown_minutes", Span(10).ReadBy(kContext)},
      {"brain.importance_assessment_batch_size", Count(12).ReadBy(kContext)},
      {"brain.importance_assessment_max_batches", Count(3).ReadBy(kContext)},
      {"brain.importance_reassess_hours", Span(6).ReadBy(kContext)},
      {"brain.llm_connect_timeout_seconds", CallLimit().ReadBy(kLLM)},
      {"brain.llm_first_token_timeout_seconds", CallLimit().ReadBy(kLLM)},
      {"brain.llm_read_idle_timeout_seconds", CallLimit().ReadBy(kLLM)},
      {"brain.llm_total_timeout_seconds", CallLimit().ReadBy(kLLM)},
      {"brain.llm_connect_timeout_seconds.brain_thinking", CallLimit().ReadBy(kLLM)},
      {"brain.llm_first_token_timeout_seconds.brain_thinking", CallLimit().ReadBy(kLLM)},
      {"brain.llm_read_idle_timeout_seconds.brain_thinking", CallLimit().ReadBy(kLLM)},
      {"brain.llm_total_timeout_seconds.brain_thinking", CallLimit().ReadBy(kLLM)},
  };
}

// Keys and passwords go through SecretStr so that they carry the secret flag; a new credential
// must do the same. Each rule bounds one key by itself: the three dedup thresholds are declared in
// falling order, 0.985, 0.92 and 0.75, and each has a separate range of 0 to 1.
DefaultMap MemoryDefaults() {
  return {
      {"memory.embedding.api_base", Address("", SettingForm::kHTTPURL).ReadBy(kMemory)},
      {"memory.embedding.api_key", SecretStr("").ReadBy(kMemory)},
      {"memory.embedding.model", Str("").ReadBy(kMemory)},
      {"memory.embedding.dimensions", Count(1536).ReadBy(kMemory)},
      {"memory.milvus.uri", Address("", SettingForm::kMilvusAddress).ReadBy(kApp)},
      {"memory.milvus.username", Str("").ReadBy(kApp)},
      {"memory.milvus.password", SecretStr("").ReadBy(kApp)},
      {"memory.milvus.api_key", SecretStr("").ReadBy(kApp)},
      {"memory.milvus.db_name", Str("").ReadBy(kApp)},
      {"memory.milvus.tls", Bool(false).ReadBy(kApp)},
      {"memory.tool_param_validator.enabled", Bool(false).ReadBy(kMemory)},
      {"memory.recall.result_mode",
       Str("llm_summary").OneOf({"pruned", "llm_summary"}).ReadBy(kTools)},
      {"memory.recall.summary.max_input_chars", Count(24000).ReadBy(kTools)},
      {"memory.recall.summary.max_output_tokens", Count(700).ReadBy(kTools)},
      {"memory.recall.summary.timeout_seconds",
       IntSecondsSetting(90).Range(10, 115).ReadBy(kHandlers)},
      {"memory.periodic_learning.episodic_interval_seconds", Secs(20.0).ReadBy(kBrain)},
      {"memory.periodic_learning.episodic_enabled", Bool(false).ReadBy(kBrain)},
      {"memory.periodic_learning.cognition_interval_seconds", Secs(20.0).ReadBy(kBrain)},
      {"memory.periodic_learning.cognition_enabled", Bool(false).ReadBy(kBrain)},
      {"memory.reranker.enabled", Bool(false).ReadBy(kMemory)},
      {"memory.reranker.api_base",
       Address(kDefaultOpenAIAPIBase, SettingForm::kHTTPURL).ReadBy(kMemory)},
      {"memory.reranker.api_key", SecretStr("").ReadBy(kMemory)},
      {"memory.reranker.model", Str("gpt-4o-mini").ReadBy(kMemory)},
      {"memory.reranker.timeout_seconds", Secs(10.0).ReadBy(kMemory)},
      {"memory.consolidation_enabled", Bool(false).ReadBy(kBrain)},
      {"memory.semantic.enabled", Bool(true).ReadBy(kMemory)},
      {"memory.cognition.extractor.target_node_limit", Count(40).ReadBy(kMemory)},
      {"memory.cognition.extractor.target_char_budget", Count(24000).ReadBy(kMemory)},
      {"memory.cognition.extractor.full_context_limit", Count(80).ReadBy(kMemory)},
      {"memory.cognition.extractor.full_context_char_budget", Count(36000).ReadBy(kMemory)},
      {"memory.cognition.extractor.dialogue_limit", Count(40).ReadBy(kMemory)},
      {"memory.cognition.extractor.dialogue_char_budget", Count(24000).ReadBy(kMemory)},
      {"memory.cognition.extractor.node_text_limit", Count(480).ReadBy(kMemory)},
      {"memory.cognition.extractor.max_input_tokens", Count(12000).ReadBy(kMemory)},
      {"memory.cognition.dedup.threshold_reject", Ratio(0.985, 1).ReadBy(kMemory)},
      {"memory.cognition.dedup.threshold_merge", Ratio(0.92, 1).ReadBy(kMemory)},
      {"memory.cognition.dedup.threshold_similar", Ratio(0.75, 1).ReadBy(kMemory)},
  };
}

DefaultMap VectorStoreDefaults() {
  return {
      {"vector_store.backend", VectorBackend("in-process")},
  };
}

// The directory is needed for two defaults only, the save directories of fetch and terminal. With
// "/data/mavrel" they become "/data/mavrel/fetch_cache" and "/data/mavrel/terminal_output", fixed
// in the returned map, so a different directory needs a new call.
DefaultMap ToolsDefaults(std::string_view mavrel_dir) {
  return {
      {"tools.search.provider",
       Str("searxng").OneOf({"searxng", "brave", "tavily", "zhipu"}).ReadBy(kTools)},
      {"tools.search.searxng_url",
       Address(kDefaultSearxngURL, SettingForm::kHTTPURL).ReadBy(kTools)},
      {"tools.search.searxng_proxy", Address("", SettingForm::kProxyURL).ReadBy(kTools)},
      {"tools.search.brave_api_key", SecretStr("").ReadBy(kTools)},
      {"tools.search.brave_proxy", Address("", SettingForm::kProxyURL).ReadBy(kTools)},
      {"tools.search.tavily_api_key", SecretStr("").ReadBy(kTools)},
      {"tools.search.tavily_base_url",
       Address(kDefaultTavilyBaseURL, SettingForm::kHTTPURL).ReadBy(kTools)},
      {"tools.search.tavily_proxy", Address("", SettingForm::kProxyURL).ReadBy(kTools)},
      {"tools.search.zhipu_api_key", SecretStr("").ReadBy(kTools)},
      {"tools.search.zhipu_proxy", Address("", SettingForm::kProxyURL).ReadBy(kTools)},
      {"tools.search.default_num_results", Count(10).ReadBy(kTools)},
      // 0 leaves the count to the request.
      {"tools.search.max_num_results", Amount(20).ReadBy(kTools)},
      {"tools.search.default_category", Str("general").ReadBy(kTools)},
      {"tools.search.default_language", Str("auto").ReadBy(kTools)},
      {"tools.disabled_tools",
       Str("").Form(SettingForm::kToolList).MaxChars(kLongTextChars).ReadBy(kTools)},
      {"tools.fetch.provider", Str("local").OneOf({"local", "tavily"}).ReadBy(kTools)},
      {"tools.fetch.fallback_to_local", Bool(true).ReadBy(kTools)},
      {"tools.fetch.tavily_base_url",
       Address(kDefaultTavilyBaseURL, SettingForm::kHTTPURL).ReadBy(kTools)},
      {"tools.fetch.tavily_api_key", SecretStr("").ReadBy(kTools)},
      {"tools.fetch.tavily_proxy", Address("", SettingForm::kProxyURL).ReadBy(kTools)},
      {"tools.fetch.timeout_seconds", Secs(30.0).ReadBy(kTools)},
      // A limit below 1 would be read as the built-in one.
      {"tools.fetch.max_redirects", Count(5).ReadBy(kTools)},
      {"tools.fetch.default_max_length", Count(20000).ReadBy(kTools)},
      {"tools.fetch.default_preview_length", Amount(2000).ReadBy(kTools)},
      {"tools.fetch.default_save_dir",
       Str(UnderRoot(mavrel_dir, "fetch_cache")).MaxChars(kPathChars).ReadBy(kTools)},
      {"tools.fetch.default_user_agent", Str("Mavrel/0.1").ReadBy(kTools)},
      {"tools.terminal.default_timeout_seconds", Secs(120.0).ReadBy(kApp)},
      {"tools.terminal.quick_wait_seconds", Secs(5.0).ReadBy(kApp)},
      {"tools.terminal.default_max_output_bytes", Count(65536).ReadBy(kApp)},
      {"tools.terminal.default_save_dir",
       Str(UnderRoot(mavrel_dir, "terminal_output")).MaxChars(kPathChars).ReadBy(kApp)},
      {"tools.terminal.default_preview_chars", Amount(2000).ReadBy(kApp)},
      {"tools.terminal.session_ttl_seconds", Secs(1800.0).ReadBy(kApp)},
      {"tools.multimodal.purpose", Str("tool_multimodal").ReadBy(kTools)},
  };
}

// The byte limits are Amounts and accept 0, while max_prune_batch_rows is a Count, which keeps a
// batch of zero rows out of range. The 36500 days allowed for retention are 100 times 365.
DefaultMap LLMDefaults() {
  return {
      {"llm.logging.enabled", Bool(true).ReadBy(kLLM)},
      // 0 keeps rows of any age; past 100 years the clock cannot count back.
      {"llm.logging.retention_days", Int(3).Range(0, 36500).ReadBy(kLLM)},
      // 0 keeps any number of rows.
      {"llm.logging.max_rows", Amount(2000).ReadBy(kLLM)},
      {"llm.logging.prune_interval_seconds", Secs(300.0).ReadBy(kLLM)},
      {"llm.logging.max_request_messages_bytes", Amount(262144).ReadBy(kLLM)},
      {"llm.logging.max_request_tools_bytes", Amount(2048).ReadBy(kLLM)},
      {"llm.logging.max_response_content_bytes", Amount(2048).ReadBy(kLLM)},
      {"llm.logging.max_response_tool_calls_bytes", Amount(2048).ReadBy(kLLM)},
      {"llm.logging.max_response_raw_bytes", Amount(2048).ReadBy(kLLM)},
      {"llm.logging.max_error_bytes", Amount(2048).ReadBy(kLLM)},
      {"llm.logging.max_prune_batch_rows", Count(1000).ReadBy(kLLM)},
  };
}

// Both backend keys accept a single value, so a new backend must be added to the OneOf list before
// it can be chosen. The cache size starts as a Count, with a floor of 1, and Min then asks for
// 1000.
DefaultMap SpineDefaults() {
  return {
      {"spine.event_bus_backend", Str("in-process").OneOf({"in-process"}).ReadBy(kApp)},
      {"spine.node_cache_backend", Str("in-process").OneOf({"in-process"}).ReadBy(kApp)},
      {"spine.node_cache_max_nodes", Count(20000).Min(1000).ReadBy(kApp)},
  };
}

// The active skills start as an empty object, which gives them the JSON object form through
// JSONSetting; a default of another JSON kind would lose that form.
DefaultMap SkillDefaults() {
  return {
      {"skill.disable_shell_execution", Bool(false).ReadBy(kSkills)},
      {"skill.injection_timeout_seconds", Secs(10.0).ReadBy(kSkills)},
      {"skill.injection_max_output_bytes", Count(8192).ReadBy(kSkills)},
      {"skill.active_chain_skills", Json(nlohmann::json::object()).ReadBy(kApp)},
  };
}

// The key has no group prefix, unlike those of the other tables, so code that gathers settings by
// a dotted prefix will not come across it.
DefaultMap HookDefaults() {
  return {
      {"disable_hook_shell_execution", Bool(false).ReadBy(kHook)},
  };
}

// Despite its name, mcp.servers_json is a string setting and not a JSON one: the list is kept as
// text, its shape is left to the kServerList form, and its length is capped at kServerListChars.
DefaultMap MCPDefaults() {
  return {
      {"mcp.enabled", Bool(true).ReadBy(kApp)},
      {"mcp.servers_json",
       Str("").Form(SettingForm::kServerList).MaxChars(kServerListChars).ReadBy(kApp)},
      {"mcp.handshake_timeout_seconds", Secs(10.0).ReadBy(kMCP)},
      {"mcp.max_tools_per_server", Count(10000).ReadBy(kMCP)},
      {"mcp.max_shown_schema_bytes", Count(8192).ReadBy(kMCP)},
  };
}

// Only the idle lifetime takes PastRangeIsNoLimit, as the model-call limits do, so a huge span
// there means no limit. The two timeouts beside it have no such reading.
DefaultMap ApplicationDefaults() {
  return {
      {"applications.enabled", Bool(true).ReadBy(kApp)},
      {"applications.search.backend", Str("builtin").OneOf({"builtin", "milvus"}).ReadBy(kApp)},
      {"applications.search.default_limit", Int(5).Range(1, 50).ReadBy(kApp)},
      {"applications.open_timeout_seconds", Secs(30.0).ReadBy(kApp)},
      {"applications.tool_timeout_seconds", Secs(120.0).ReadBy(kApp)},
      {"applications.instance_idle_ttl_seconds", Secs(1800.0).PastRangeIsNoLimit().ReadBy(kApp)},
  };
}

DefaultMap BootstrapDerivedDefaults(const BootstrapDefaults& bootstrap) {
  // A default taken from the bootstrap keeps the rule its key is declared with.
  DefaultMap out;
  // An empty field adds no entry, so laying this map over the built-in defaults leaves that key's
  // own default in place instead of blanking it.
  if (!bootstrap.vector_store_backend.empty()) {
    out.emplace("vector_store.backend", VectorBackend(bootstrap.vector_store_backend));
  }
  if (!bootstrap.milvus_uri.empty()) {
    // Form and reader are written out again here and must match the entry in MemoryDefaults; the
    // search address below mirrors ToolsDefaults in the same way. A rule changed in one place has
    // to be changed in the other.
    out.emplace("memory.milvus.uri",
                Address(bootstrap.milvus_uri, SettingForm::kMilvusAddress).ReadBy(kApp));
  }
  if (!bootstrap.searxng_url.empty()) {
    out.emplace("tools.search.searxng_url",
                Address(bootstrap.searxng_url, SettingForm::kHTTPURL).ReadBy(kTools));
  }
  return out;
}

// The list is built once, on first use, and lives until the program ends. FindFreeSetting relies
// on this when it returns pointers into it, so the vector must not change after it is built.
const std::vector<FreeSetting>& FreeSettings() {
  static const std::vector<FreeSetting> kFree = [] {
    std::vector<FreeSetting> out;
    // The model-call limits of one purpose, and the older single limit (alone and per purpose):
    // the gateway reads them for the purposes it calls.
    for (std::string_view limit :
         {"brain.llm_connect_timeout_seconds", "brain.llm_first_token_timeout_seconds",
          "brain.llm_read_idle_timeout_seconds", "brain.llm_total_timeout_seconds"}) {
      // These entries match only with a purpose after the stem. The bare keys are ordinary
      // settings, declared in BrainDefaults.
      out.push_back({.stem = limit,
                     .member = FreeMember::kPurpose,
                     .value = CallLimit(),
                     .refusal = kTimeoutRefusal});
    }
    // The older limit needs two entries for one stem: this one, with no member, matches the exact
    // key, and the next one matches the key followed by a purpose. No key can match both.
    out.push_back(
        {.stem = "brain.llm_timeout_seconds", .value = CallLimit(), .refusal = kTimeoutRefusal});
    out.push_back({.stem = "brain.llm_timeout_seconds",
                   .member = FreeMember::kPurpose,
                   .value = CallLimit(),
                   .refusal = kTimeoutRefusal});
    // How many nearby chain nodes a recall summary is shown; the tool reads at most 20.
    out.push_back(
        {.stem = "memory.recall.summary.nearby_chain_nodes", .value = Int(8).Range(1, 20)});
    // The HTTP API plug-in's settings, one per entry of its schema: the settings route reads and
    // writes them as the plug-in's own configuration.
    out.push_back({.stem = "http_api", .member = FreeMember::kPluginSetting, .plugin = "http-api"});
    return out;
  }();
  return kFree;
}

// Returns the entry that covers the key, or null. For "brain.llm_total_timeout_seconds.summary" it
// returns the entry of that stem and sets member to "summary". The member is a view into key, so
// it is valid only as long as the caller's text, and it is left untouched when nothing matches. A
// caller that needs only the entry passes null for member.
const FreeSetting* FindFreeSetting(std::string_view key, std::string_view* member) {
  for (const FreeSetting& f : FreeSettings()) {
    if (f.member == FreeMember::kNone) {
      if (key != f.stem) continue;
      // Cleared so that a caller reusing the variable does not keep the member of an earlier
      // look-up.
      if (member != nullptr) *member = {};
      return &f;
    }
    // At least one character must follow the dot: "http_api" and "http_api." are both turned down
    // by the size test, which also keeps the index of the dot within the key. The dot test stops a
    // longer name such as "http_apis.port" from passing as a member of "http_api".
    if (key.size() <= f.stem.size() + 1 || !key.starts_with(f.stem) || key[f.stem.size()] != '.') {
      continue;
    }
    const std::string_view rest = key.substr(f.stem.size() + 1);
    // A purpose is one segment; a key with more names no setting.
    if (f.member == FreeMember::kPurpose && rest.find('.') != std::string_view::npos) continue;
    // For a plug-in setting the rest may hold further dots: "http_api.a.b" gives "a.b", while
    // "brain.llm_timeout_seconds.a.b" was skipped above and ends as null.
    if (member != nullptr) *member = rest;
    return &f;
  }
  return nullptr;
}

}  // namespace mavrel::config
