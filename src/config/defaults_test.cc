/*
 * Pins the registered configuration defaults to a hand-written list and checks the ties between
 * the declarations and the code that reads them. Each row of that list names a module and a key; a
 * helper turns the module name into a freshly built table, and the tests compare rows with tables
 * in both directions. The expected counts are literals that must agree with each other, so adding
 * one setting takes an edit in several places. One test reads the source tree from disk at run
 * time; the others work in memory. No test changes anything another one sees, so they can run in
 * any order.
 */
#include "src/config/defaults.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::config {
namespace {

// One expected default. The fields are C strings, so the tests turn one side into a std::string
// before comparing; a bare == between two of them would compare pointers.
struct Row {
  // Must be a name that ModuleTable knows, since the row's table is found through it.
  const char* module;
  const char* key;
  const char* type;
  const char* value;  // JSON text of the default; whole "number" defaults are written 60.0
  bool secret;
};

// Every registered key written out by hand, so that a changed name, type, default or secret
// flag shows up here as a deliberate edit.
const Row kRows[] = {
    {"brain", "brain.enabled", "boolean", R"(true)", false},
    {"brain", "brain.active_cooldown_seconds", "number", R"(0.0)", false},
    {"brain", "brain.thinking_interval_seconds", "number", R"(0.0)", false},
    {"brain", "brain.schedule_learning_on_perception", "boolean", R"(false)", false},
    {"brain", "brain.maintenance_interval_seconds", "number", R"(60.0)", false},
    {"brain", "brain.maintenance_enabled", "boolean", R"(false)", false},
    {"brain", "brain.main_paused", "boolean", R"(false)", false},
    {"brain", "brain.idle_chain_states", "json", R"({})", false},
    {"brain", "brain.timezone", "string", R"("Asia/Shanghai")", false},
    {"brain", "brain.idle_condition_prompt", "string", R"("")", false},
    {"brain", "brain.tool_call_arguments_format", "string", R"("json")", false},
    {"brain", "brain.allow_spawn_chain", "boolean", R"(true)", false},
    {"brain", "brain.preemption_enabled", "boolean", R"(true)", false},
    {"brain", "brain.min_think_interval_ms", "integer", R"(0)", false},
    {"brain", "brain.context_window_size", "integer", R"(0)", false},
    {"brain", "brain.auto_recall.enabled", "boolean", R"(false)", false},
    {"brain", "brain.auto_recall.nearby_nodes", "integer", R"(12)", false},
    {"brain", "brain.auto_recall.episodic_top_k", "integer", R"(8)", false},
    {"brain", "brain.auto_recall.cognition_top_k", "integer", R"(8)", false},
    {"brain", "brain.auto_recall.cognition_max_depth", "integer", R"(2)", false},
    {"brain", "brain.auto_recall.min_interval_ms", "integer", R"(2000)", false},
    {"brain", "brain.before_think_memory_enabled", "boolean", R"(false)", false},
    {"brain", "brain.recall.episodic_top_k", "integer", R"(5)", false},
    {"brain", "brain.recall.cognition_top_k", "integer", R"(5)", false},
    {"brain", "brain.recall.cognition_max_depth", "integer", R"(2)", false},
    {"brain", "brain.compression_enabled", "boolean", R"(true)", false},
    {"brain", "brain.compression_trigger_ratio", "number", R"(0.7)", false},
    {"brain", "brain.compression_min_nodes", "integer", R"(10)", false},
    {"brain", "brain.compression_protected_recent", "integer", R"(5)", false},
    {"brain", "brain.compression_min_span_nodes", "integer", R"(4)", false},
    {"brain", "brain.compression_max_parallel_spans", "integer", R"(3)", false},
    {"brain", "brain.compression_hard_limit_ratio", "number", R"(0.95)", false},
    {"brain", "brain.tool_definitions_window_ratio", "number", R"(0.2)", false},
    {"brain", "brain.tools_offered_per_server", "integer", R"(128)", false},
    {"brain", "brain.compression_max_span_nodes", "integer", R"(40)", false},
    {"brain", "brain.tool_result_visible_chars", "integer", R"(3000)", false},
    {"brain", "brain.tool_result_visible_ratio", "number", R"(0.0)", false},
    {"brain", "brain.tool_error_visible_chars", "integer", R"(400)", false},
    {"brain", "brain.perception_visible_chars", "integer", R"(100000)", false},
    {"brain", "brain.perception_visible_ratio", "number", R"(0.0)", false},
    {"brain", "brain.max_compression_rounds", "integer", R"(8)", false},
    {"brain", "brain.importance_assessment_enabled", "boolean", R"(true)", false},
    {"brain", "brain.importance_assessment_cooldown_minutes", "integer", R"(10)", false},
    {"brain", "brain.importance_assessment_batch_size", "integer", R"(12)", false},
    {"brain", "brain.importance_assessment_max_batches", "integer", R"(3)", false},
    {"brain", "brain.importance_reassess_hours", "integer", R"(6)", false},
    {"brain", "brain.llm_connect_timeout_seconds", "number", R"(0.0)", false},
    {"brain", "brain.llm_first_token_timeout_seconds", "number", R"(0.0)", false},
    {"brain", "brain.llm_read_idle_timeout_seconds", "number", R"(0.0)", false},
    {"brain", "brain.llm_total_timeout_seconds", "number", R"(0.0)", false},
    {"brain", "brain.llm_connect_timeout_seconds.brain_thinking", "number", R"(0.0)", false},
    {"brain", "brain.llm_first_token_timeout_seconds.brain_thinking", "number", R"(0.0)", false},
    {"brain", "brain.llm_read_idle_timeout_seconds.brain_thinking", "number", R"(0.0)", false},
    {"brain", "brain.llm_total_timeout_seconds.brain_thinking", "number", R"(0.0)", false},
    {"memory", "memory.embedding.api_base", "string", R"("")", false},
    {"memory", "memory.embedding.api_key", "string", R"("")", true},
    {"memory", "memory.embedding.model", "string", R"("")", false},
    {"memory", "memory.embedding.dimensions", "integer", R"(1536)", false},
    {"memory", "memory.milvus.uri", "string", R"("")", false},
    {"memory", "memory.milvus.username", "string", R"("")", false},
    {"memory", "memory.milvus.password", "string", R"("")", true},
    {"memory", "memory.milvus.api_key", "string", R"("")", true},
    {"memory", "memory.milvus.db_name", "string", R"("")", false},
    {"memory", "memory.milvus.tls", "boolean", R"(false)", false},
    {"memory", "memory.tool_param_validator.enabled", "boolean", R"(false)", false},
    {"memory", "memory.recall.result_mode", "string", R"("llm_summary")", false},
    {"memory", "memory.recall.summary.max_input_chars", "integer", R"(24000)", false},
    {"memory", "memory.recall.summary.max_output_tokens", "integer", R"(700)", false},
    {"memory", "memory.recall.summary.timeout_seconds", "integer", R"(90)", false},
    {"memory", "memory.periodic_learning.episodic_interval_seconds", "number", R"(20.0)", false},
    {"memory", "memory.periodic_learning.episodic_enabled", "boolean", R"(false)", false},
    {"memory", "memory.periodic_learning.cognition_interval_seconds", "number", R"(20.0)", false},
    {"memory", "memory.periodic_learning.cognition_enabled", "boolean", R"(false)", false},
    {"memory", "memory.reranker.enabled", "boolean", R"(false)", false},
    {"memory", "memory.reranker.api_base", "string", R"("https://api.openai.com/v1")", false},
    {"memory", "memory.reranker.api_key", "string", R"("")", true},
    {"memory", "memory.reranker.model", "string", R"("gpt-4o-mini")", false},
    {"memory", "memory.reranker.timeout_seconds", "number", R"(10.0)", false},
    {"memory", "memory.consolidation_enabled", "boolean", R"(false)", false},
    {"memory", "memory.semantic.enabled", "boolean", R"(true)", false},
    {"memory", "memory.cognition.extractor.target_node_limit", "integer", R"(40)", false},
    {"memory", "memory.cognition.extractor.target_char_budget", "integer", R"(24000)", false},
    {"memory", "memory.cognition.extractor.full_context_limit", "integer", R"(80)", false},
    {"memory", "memory.cognition.extractor.full_context_char_budget", "integer", R"(36000)", false},
    {"memory", "memory.cognition.extractor.dialogue_limit", "integer", R"(40)", false},
    {"memory", "memory.cognition.extractor.dialogue_char_budget", "integer", R"(24000)", false},
    {"memory", "memory.cognition.extractor.node_text_limit", "integer", R"(480)", false},
    {"memory", "memory.cognition.extractor.max_input_tokens", "integer", R"(12000)", false},
    {"memory", "memory.cognition.dedup.threshold_reject", "number", R"(0.985)", false},
    {"memory", "memory.cognition.dedup.threshold_merge", "number", R"(0.92)", false},
    {"memory", "memory.cognition.dedup.threshold_similar", "number", R"(0.75)", false},
    {"tools", "tools.search.provider", "string", R"("searxng")", false},
    {"tools", "tools.search.searxng_url", "string", R"("")", false},
    {"tools", "tools.search.searxng_proxy", "string", R"("")", false},
    {"tools", "tools.search.brave_api_key", "string", R"("")", true},
    {"tools", "tools.search.brave_proxy", "string", R"("")", false},
    {"tools", "tools.search.tavily_api_key", "string", R"("")", true},
    {"tools", "tools.search.tavily_base_url", "string", R"("")", false},
    {"tools", "tools.search.tavily_proxy", "string", R"("")", false},
    {"tools", "tools.search.zhipu_api_key", "string", R"("")", true},
    {"tools", "tools.search.zhipu_proxy", "string", R"("")", false},
    {"tools", "tools.search.default_num_results", "integer", R"(10)", false},
    {"tools", "tools.search.max_num_results", "integer", R"(20)", false},
    {"tools", "tools.search.default_category", "string", R"("general")", false},
    {"tools", "tools.search.default_language", "string", R"("auto")", false},
    {"tools", "tools.disabled_tools", "string", R"("")", false},
    {"tools", "tools.fetch.provider", "string", R"("local")", false},
    {"tools", "tools.fetch.fallback_to_local", "boolean", R"(true)", false},
    {"tools", "tools.fetch.tavily_base_url", "string", R"("")", false},
    {"tools", "tools.fetch.tavily_api_key", "string", R"("")", true},
    {"tools", "tools.fetch.tavily_proxy", "string", R"("")", false},
    {"tools", "tools.fetch.timeout_seconds", "number", R"(30.0)", false},
    {"tools", "tools.fetch.max_redirects", "integer", R"(5)", false},
    {"tools", "tools.fetch.default_max_length", "integer", R"(20000)", false},
    {"tools", "tools.fetch.default_preview_length", "integer", R"(2000)", false},
    {"tools", "tools.fetch.default_save_dir", "string", R"("/home/u/.mavrel/fetch_cache")", false},
    {"tools", "tools.fetch.default_user_agent", "string", R"("Mavrel/0.1")", false},
    {"tools", "tools.terminal.default_timeout_seconds", "number", R"(120.0)", false},
    {"tools", "tools.terminal.quick_wait_seconds", "number", R"(5.0)", false},
    {"tools", "tools.terminal.default_max_output_bytes", "integer", R"(65536)", false},
    {"tools", "tools.terminal.default_save_dir", "string", R"("/home/u/.mavrel/terminal_output")", false},
    {"tools", "tools.terminal.default_preview_chars", "integer", R"(2000)", false},
    {"tools", "tools.terminal.session_ttl_seconds", "number", R"(1800.0)", false},
    {"tools", "tools.multimodal.purpose", "string", R"("tool_multimodal")", false},
    {"llm", "llm.logging.enabled", "boolean", R"(true)", false},
    {"llm", "llm.logging.retention_days", "integer", R"(3)", false},
    {"llm", "llm.logging.max_rows", "integer", R"(2000)", false},
    {"llm", "llm.logging.prune_interval_seconds", "number", R"(300.0)", false},
    {"llm", "llm.logging.max_request_messages_bytes", "integer", R"(262144)", false},
    {"llm", "llm.logging.max_request_tools_bytes", "integer", R"(2048)", false},
    {"llm", "llm.logging.max_response_content_bytes", "integer", R"(2048)", false},
    {"llm", "llm.logging.max_response_tool_calls_bytes", "integer", R"(2048)", false},
    {"llm", "llm.logging.max_response_raw_bytes", "integer", R"(2048)", false},
    {"llm", "llm.logging.max_error_bytes", "integer", R"(2048)", false},
    {"llm", "llm.logging.max_prune_batch_rows", "integer", R"(1000)", false},
    {"vector_store", "vector_store.backend", "string", R"("in-process")", false},
    {"spine", "spine.event_bus_backend", "string", R"("in-process")", false},
    {"spine", "spine.node_cache_backend", "string", R"("in-process")", false},
    {"spine", "spine.node_cache_max_nodes", "integer", R"(20000)", false},
    {"skill", "skill.disable_shell_execution", "boolean", R"(false)", false},
    {"skill", "skill.injection_timeout_seconds", "number", R"(10.0)", false},
    {"skill", "skill.injection_max_output_bytes", "integer", R"(8192)", false},
    {"skill", "skill.active_chain_skills", "json", R"({})", false},
    {"hook", "disable_hook_shell_execution", "boolean", R"(false)", false},
    {"mcp", "mcp.enabled", "boolean", R"(true)", false},
    {"mcp", "mcp.servers_json", "string", R"("")", false},
    {"mcp", "mcp.handshake_timeout_seconds", "number", R"(10.0)", false},
    {"mcp", "mcp.max_tools_per_server", "integer", R"(10000)", false},
    {"mcp", "mcp.max_shown_schema_bytes", "integer", R"(8192)", false},
    {"applications", "applications.enabled", "boolean", R"(true)", false},
    {"applications", "applications.search.backend", "string", R"("builtin")", false},
    {"applications", "applications.search.default_limit", "integer", R"(5)", false},
    {"applications", "applications.open_timeout_seconds", "number", R"(30.0)", false},
    {"applications", "applications.tool_timeout_seconds", "number", R"(120.0)", false},
    {"applications", "applications.instance_idle_ttl_seconds", "number", R"(1800.0)", false},
};

// The two save-directory rows of kRows spell this path out inside their JSON text, so a change
// here must be made there as well.
constexpr char kRoot[] = "/home/u/.mavrel";

// Maps a module name, as written in kRows, to a new copy of that module's table. Only the tools
// table depends on the data root, which is fixed to kRoot here so that its directories come out as
// the rows expect.
DefaultMap ModuleTable(const std::string& module) {
  if (module == "brain") return BrainDefaults();
  if (module == "memory") return MemoryDefaults();
  if (module == "vector_store") return VectorStoreDefaults();
  if (module == "tools") return ToolsDefaults(kRoot);
  if (module == "llm") return LLMDefaults();
  if (module == "spine") return SpineDefaults();
  if (module == "skill") return SkillDefaults();
  if (module == "hook") return HookDefaults();
  if (module == "mcp") return MCPDefaults();
  if (module == "applications") return ApplicationDefaults();
  // An unknown name gives an empty table rather than an error. The mistake shows up later: a row
  // with a misspelled module fails as a missing key, and a misspelled name in the reader test
  // leaves its total short.
  return {};
}

// Goes from rows to tables only. A key that a table holds but kRows lacks passes here and is
// caught by the next test, which compares the sets of keys.
TEST(DefaultsTest, EveryKeyHasItsTypeValueAndSecretFlag) {
  // Catches a row that disappears together with its default, which the loop below could not notice
  // because it visits only the rows that exist.
  ASSERT_EQ(std::size(kRows), 155u);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.key);
    DefaultMap table = ModuleTable(row.module);
    auto it = table.find(row.key);
    // Has to be an ASSERT: the next line dereferences `it`, which must not be the end iterator.
    ASSERT_NE(it, table.end()) << "missing from module " << row.module;
    const ConfigDefault& def = it->second;
    EXPECT_EQ(def.value_type, row.type);
    EXPECT_EQ(def.is_secret, row.secret);
    nlohmann::json want = nlohmann::json::parse(row.value);
    // JSON equality compares numbers by value, so 60 equals 60.0 here. That is why the checks of
    // the number's kind follow.
    EXPECT_EQ(def.value, want);
    // The JSON type matters too: a "number" is a float even when whole, an "integer" is not.
    EXPECT_EQ(def.value.is_number_float(), want.is_number_float()) << def.value.dump();
    // Parsing a non-negative whole number gives the unsigned kind, while a builder taking int64_t
    // may store the signed one. is_number_integer is true for both, so the two still agree.
    EXPECT_EQ(def.value.is_number_integer(), want.is_number_integer()) << def.value.dump();
    EXPECT_EQ(def.value.is_object(), want.is_object()) << def.value.dump();
    // Ties the kind of number to the declared type and not just to the row. If a row said "number"
    // with the text 60 and the table held an integer 60, both sides would agree in every check
    // above, and only this one would fail.
    if (std::string(row.type) == "number") {
      EXPECT_TRUE(def.value.is_number_float());
    }
    if (std::string(row.type) == "integer") {
      EXPECT_TRUE(def.value.is_number_integer());
    }
  }
}

// Checks each module's keys against the rows as whole sets, so that an extra key fails as well as
// a missing one. A new setting needs its row, its module's count in this list and the three totals
// of 155 in this file; a new secret one also belongs in the set of secret keys further down.
TEST(DefaultsTest, ModuleTablesHoldExactlyTheirKeys) {
  // The counts add up to the total: 54 + 37 + 1 + 33 + 11 + 3 + 4 + 1 + 5 + 6 = 155.
  const std::vector<std::pair<std::string, size_t>> modules = {
      {"brain", 54}, {"memory", 37}, {"vector_store", 1}, {"tools", 33}, {"llm", 11},
      {"spine", 3},  {"skill", 4},   {"hook", 1},         {"mcp", 5},    {"applications", 6}};
  // Collects keys across all modules. Each table has unique keys of its own, so a failed insert
  // means that an earlier module registered the same key.
  std::set<std::string> seen;
  for (const auto& [module, count] : modules) {
    SCOPED_TRACE(module);
    std::set<std::string> want;
    for (const Row& row : kRows) {
      if (module == row.module) want.insert(row.key);
    }
    std::set<std::string> got;
    for (const auto& [key, def] : ModuleTable(module)) {
      got.insert(key);
      EXPECT_TRUE(seen.insert(key).second) << key << " registered by two modules";
    }
    EXPECT_EQ(got, want);
    // The set comparison alone would still pass if a key were dropped from both kRows and its
    // table; the written count would not.
    EXPECT_EQ(got.size(), count);
  }
  // Together with the 155 rows counted in the first test, this shows that no row is repeated. Were
  // one key listed twice, 155 rows would name only 154 different keys.
  EXPECT_EQ(seen.size(), 155u);
}

// Every declared setting names the component that reads it, and that component's sources
// (tests aside) name the key: a declaration that nothing reads would be stored, shown as
// taken, and do nothing. A per-purpose model-call limit is read under its family's stem, the
// purpose appended.
TEST(DefaultsTest, EveryDeclaredKeyIsReadByTheComponentItNames) {
  namespace fs = std::filesystem;
  // MAVREL_SOURCE_ROOT must be defined by the build as the root of the source tree, and that tree
  // must be present when the test runs. The reader folders are taken relative to it.
  const fs::path root = MAVREL_SOURCE_ROOT;
  std::map<std::string, std::string> sources;  // reader folder to its sources, concatenated
  // Returns the text of one reader's sources, loading it on the first request and reusing it for
  // every later key with the same reader. The entry is created before anything is read, so a
  // folder that does not exist is reported once and then stands as empty text, under which each of
  // its keys fails on its own. References to map values stay valid when more entries are added, so
  // returning one is fine.
  auto sources_of = [&](std::string_view reader) -> const std::string& {
    auto [it, fresh] = sources.try_emplace(std::string(reader));
    if (!fresh) return it->second;
    const fs::path dir = root / reader;
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
    // The check is repeated as an `if` because an ASSERT returns without a value, which a lambda
    // returning a reference cannot do. Without the return, the directory iterator below would
    // throw on a missing folder.
    if (!fs::is_directory(dir)) return it->second;
    // Goes into subfolders too, so a setting may name a component's top folder even when the file
    // that reads it lies deeper.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      // Test code is left out because a key that only a test mentions has no real reader. The
      // match is on any part of the file name: "_test" also drops a name such as foo_test_util.h,
      // while "test_support" is needed for a file called just test_support.h, which has no
      // underscore before "test".
      if (name.find("_test") != std::string::npos || name.find("testing") != std::string::npos ||
          name.find("test_support") != std::string::npos) {
        continue;
      }
      std::ifstream in(entry.path());
      // A new stream for each file matters: inserting the buffer of an empty file sets the fail
      // bit on the stream written to, and a shared stream would then ignore all files after it.
      std::stringstream text;
      text << in.rdbuf();
      it->second += text.str();
    }
    return it->second;
  };
  size_t checked = 0;
  std::vector<DefaultMap> tables;
  for (const char* module : {"brain", "memory", "vector_store", "tools", "llm", "spine", "skill",
                             "hook", "mcp", "applications"}) {
    tables.push_back(ModuleTable(module));
  }
  // All three values are filled in because an empty one yields no entry. These keys are also in
  // the module tables, so they are checked a second time, now with the reader that the bootstrap
  // entry carries.
  tables.push_back(BootstrapDerivedDefaults(
      {.vector_store_backend = "milvus", .milvus_uri = "http://m:1", .searxng_url = "http://s"}));
  for (const DefaultMap& table : tables) {
    for (const auto& [key, def] : table) {
      SCOPED_TRACE(key);
      ++checked;
      // Must stop the test here. An empty reader joined to the root gives the root itself, so the
      // search would cover the whole source tree, where the declaration of the key could pass for
      // its reader.
      ASSERT_FALSE(def.reader.empty()) << "the declaration names no reader";
      const std::string& text = sources_of(def.reader);
      std::string_view member;
      const FreeSetting* family = FindFreeSetting(key, &member);
      const bool per_purpose = family != nullptr && family->member == FreeMember::kPurpose;
      // The quotes are part of the search, so only a complete string literal counts. Without them,
      // "brain.llm_total_timeout_seconds" would be found inside
      // "brain.llm_total_timeout_seconds.brain_thinking". It also means that a reader must write
      // the key in one piece; only the per-purpose keys may be put together from stem and purpose,
      // and for those the quoted stem is enough.
      const bool named =
          text.find("\"" + key + "\"") != std::string::npos ||
          (per_purpose && text.find("\"" + std::string(family->stem) + "\"") != std::string::npos);
      EXPECT_TRUE(named) << "no source under " << def.reader << " reads it";
    }
  }
  // Counts checks and not different keys: 155 from the module tables plus the 3 bootstrap entries
  // that repeat some of them. A table that came back empty would lower the sum instead of passing
  // unnoticed.
  EXPECT_EQ(checked, 155u + 3u);
}

// The rows serve only to name the modules; the flags are read from the tables themselves, so a
// secret key that kRows lacks would still appear. Each module is visited once per row, and the set
// absorbs the repeats.
TEST(DefaultsTest, ExactlyEightSecretKeys) {
  std::set<std::string> secret;
  for (const Row& row : kRows) {
    for (const auto& [key, def] : ModuleTable(row.module)) {
      if (def.is_secret) secret.insert(key);
    }
  }
  EXPECT_EQ(secret, (std::set<std::string>{
                        "memory.embedding.api_key", "memory.milvus.password",
                        "memory.milvus.api_key", "memory.reranker.api_key",
                        "tools.search.brave_api_key", "tools.search.tavily_api_key",
                        "tools.search.zhipu_api_key", "tools.fetch.tavily_api_key"}));
}

// Changes one copy and then asks for another: the edit to `a` must not show in the next table.
TEST(DefaultsTest, EachCallBuildsANewTable) {
  DefaultMap a = BrainDefaults();
  a["brain.enabled"].value = false;
  EXPECT_EQ(BrainDefaults().at("brain.enabled").value, true);
}

// The expected paths show the lexical cleaning. A trailing slash adds no second separator, and in
// "/tmp//x/../.mavrel" the double slash collapses and "x/.." cancels out, which leaves
// "/tmp/.mavrel" before the directory name is added. None of these directories has to exist.
TEST(DefaultsTest, SaveDirectoriesFollowTheDataRoot) {
  struct Case {
    const char* root;
    const char* fetch;
    const char* terminal;
  } cases[] = {
      {"/home/u/.mavrel", "/home/u/.mavrel/fetch_cache", "/home/u/.mavrel/terminal_output"},
      {"/home/u/.mavrel/", "/home/u/.mavrel/fetch_cache", "/home/u/.mavrel/terminal_output"},
      {"/tmp//x/../.mavrel", "/tmp/.mavrel/fetch_cache", "/tmp/.mavrel/terminal_output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    DefaultMap tools = ToolsDefaults(c.root);
    EXPECT_EQ(tools.at("tools.fetch.default_save_dir").value, c.fetch);
    EXPECT_EQ(tools.at("tools.terminal.default_save_dir").value, c.terminal);
  }
}

TEST(DefaultsTest, BootstrapDerivedDefaultsOnlyForNonEmptyValues) {
  EXPECT_TRUE(BootstrapDerivedDefaults({}).empty());

  DefaultMap all = BootstrapDerivedDefaults(
      {.vector_store_backend = "milvus", .milvus_uri = "http://m:19530", .searxng_url = "http://s"});
  ASSERT_EQ(all.size(), 3u);
  // Each keeps the rule its key is declared with, so that a value set later is checked alike.
  const DefaultMap declared[] = {VectorStoreDefaults(), MemoryDefaults(), ToolsDefaults(kRoot)};
  // Looks a key up in the three tables that declare it and returns a copy. A key found in none
  // gives a default-constructed entry, whose rule is the plain one that the EXPECT_NE below
  // rejects.
  auto declared_of = [&](const std::string& key) {
    for (const DefaultMap& table : declared) {
      if (auto it = table.find(key); it != table.end()) return it->second;
    }
    return ConfigDefault{};
  };
  const std::pair<std::string, std::string> want[] = {{"vector_store.backend", "milvus"},
                                                      {"memory.milvus.uri", "http://m:19530"},
                                                      {"tools.search.searxng_url", "http://s"}};
  for (const auto& [key, value] : want) {
    SCOPED_TRACE(key);
    const ConfigDefault d = declared_of(key);
    // Keeps the next comparison meaningful: if the lookup failed or the declaration had no rule of
    // its own, a bootstrap entry without a rule would match it.
    EXPECT_NE(d.rule, SettingRule{});
    // Compares the whole entry, with the value from the bootstrap and the rule and reader from the
    // declaration. The initializer is positional, so it must follow the order of ConfigDefault's
    // fields.
    EXPECT_EQ(all.at(key), (ConfigDefault{value, "string", false, d.rule, d.reader}));
  }

  // With only one value set, the other two must be absent rather than present with empty text.
  DefaultMap one = BootstrapDerivedDefaults({.searxng_url = "http://s"});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one.contains("tools.search.searxng_url"));
}

// A key whose name says it holds a span of time or an address is declared with that form, so
// that a key added to a table with a bare number or text is caught here rather than taking a
// negative span or any text.
TEST(DefaultsTest, KeysNamingASpanOrAnAddressAreDeclaredSo) {
  DefaultMap all;
  for (const char* module : {"brain", "memory", "vector_store", "tools", "llm", "spine", "skill",
                             "hook", "mcp", "applications"}) {
    // merge moves over only entries whose key is not there yet, so of a key held by two modules
    // the first would stay. The test of the module tables already rules such a pair out.
    all.merge(ModuleTable(module));
  }
  // Without this, an empty map would let the loops below pass with nothing checked.
  ASSERT_FALSE(all.empty());
  for (const auto& [key, def] : all) {
    const SettingRule& rule = def.rule;
    SCOPED_TRACE(key);
    // The unit must end the key. For example, "brain.importance_reassess_hours" matches "_hours",
    // while "memory.embedding.dimensions" matches none and is passed over.
    for (const char* unit : {"_seconds", "_ms", "_minutes", "_hours"}) {
      if (!key.ends_with(unit)) continue;
      EXPECT_EQ(rule.form, SettingForm::kDuration);
      // A rule without a minimum becomes -1 and fails. Zero is accepted as a bound, as many of
      // these settings default to 0.
      EXPECT_GE(rule.minimum.value_or(-1), 0);
      // Must hold both ways: "brain.maintenance_interval_seconds" needs the flag and
      // "brain.min_think_interval_ms" must not have it, because the flag marks a span counted in
      // seconds. The string_view makes this a comparison of text, not of pointers.
      EXPECT_EQ(rule.seconds, std::string_view(unit) == "_seconds");
    }
    for (const char* address : {"_url", "api_base", "_proxy", ".uri"}) {
      if (!key.ends_with(address)) continue;
      // Any of the three address forms will do. Which one suits a key is not decided here, only
      // that plain text is not accepted.
      EXPECT_TRUE(rule.form == SettingForm::kHTTPURL || rule.form == SettingForm::kProxyURL ||
                  rule.form == SettingForm::kMilvusAddress);
    }
  }
}

// Which family a key without a default belongs to, and what its free part is.
TEST(DefaultsTest, FreeKeysBelongToTheirFamilyOnly) {
  struct Case {
    std::string key;
    std::optional<FreeMember> family;  // none: the key is of no family
    std::string member;
  };
  // A family matches its stem, a dot and a member that is not empty, so a bare trailing dot and
  // "secondsx" both fail. A purpose may hold no further dot, which rules out "a.b", but it is not
  // checked for existence at this stage: "x" is accepted. The stem "brain.llm_timeout_seconds"
  // appears in two roles, as a whole key and with a purpose after it, while
  // "memory.recall.summary.nearby_chain_nodes" is only ever a whole key.
  const Case cases[] = {
      {"brain.llm_total_timeout_seconds.brain_thinking", FreeMember::kPurpose, "brain_thinking"},
      {"brain.llm_connect_timeout_seconds.x", FreeMember::kPurpose, "x"},
      {"brain.llm_total_timeout_seconds.", std::nullopt, ""},
      {"brain.llm_total_timeout_seconds.a.b", std::nullopt, ""},
      {"brain.llm_total_timeout_secondsx", std::nullopt, ""},
      {"brain.llm_timeout_seconds", FreeMember::kNone, ""},
      {"brain.llm_timeout_seconds.default", FreeMember::kPurpose, "default"},
      {"memory.recall.summary.nearby_chain_nodes", FreeMember::kNone, ""},
      {"memory.recall.summary.nearby_chain_nodes.x", std::nullopt, ""},
      {"http_api.listen_port", FreeMember::kPluginSetting, "listen_port"},
      {"http_api.", std::nullopt, ""},
      {"http_api", std::nullopt, ""},
      {"http_apix.listen_port", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Starts with a text that no case expects, so a lookup that found a family but left `member`
    // unwritten would fail, even for the whole keys, whose member must come back empty.
    std::string_view member = "unset";
    const FreeSetting* f = FindFreeSetting(c.key, &member);
    // Ends the test when the two sides disagree, so that past the null check below `c.family`
    // surely holds a value and can be dereferenced. For a key of no family, `member` is not
    // examined.
    ASSERT_EQ(f != nullptr, c.family.has_value());
    if (f == nullptr) continue;
    EXPECT_EQ(f->member, *c.family);
    EXPECT_EQ(member, c.member);
  }
}

}  // namespace
}  // namespace mavrel::config
