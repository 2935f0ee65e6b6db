/*
 * Exercises the settings routes in process: the schema, reads, masked secrets, and writes with
 * their validation and roll-back. The fixture joins a temporary SQLite database, a cipher, the
 * configuration manager, a tool registry and the plug-in manager behind one router. Tests send
 * requests through it and then look behind the reply, at the configuration manager or the table
 * row, to see what was really stored. Small doubles supply tool names, a plug-in that opens no
 * port, and an applier that fails on demand. The last test calls the schema's naming helpers
 * directly, without a router.
 */
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "src/api/handlers/config_schema.h"
#include "src/api/handlers/handlers.h"
#include "src/api/handlers/route_testing.h"
#include "src/base/duration.h"
#include "src/base/gofmt.h"
#include "src/base/memory_testing.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/mcpadapter/adapter.h"
#include "src/models/config_entry.h"
#include "src/models/llm.h"
#include "src/models/plugin.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/manager.h"
#include "src/secret/cipher.h"
#include "src/tools/registry.h"

namespace mavrel::handlers {
namespace {

using testing::Serve;
using Json = nlohmann::json;

// An applier that fails the first `failures` calls.
class FailingApplier final : public RuntimeConfigApplier {
 public:
  // The key is recorded before the outcome is chosen, so `keys` shows failed calls as well as the
  // re-apply that follows a roll-back. With failures at 1, a PUT's own apply fails and the
  // roll-back's succeeds; with 2, both fail.
  Status ApplyConfigChange(const Context&, std::string_view key) override {
    keys.emplace_back(key);
    if (failures > 0) {
      --failures;
      // SetConfig looks for this payload in the error: with it the reply is a 400 that lists the
      // servers, without it a plain 500.
      if (refusals)
        return Fail(Error::WithPayload("apply " + std::string(key) + " failed", *refusals));
      return Fail("apply " + std::string(key) + " failed");
    }
    return OK();
  }
  int failures = 0;
  // When set, a failure carries these, as the MCP adapter's does for servers that did not start.
  std::optional<mcpadapter::ServerRefusals> refusals;
  // One entry for each call, in order; nothing clears it between requests.
  std::vector<std::string> keys;
};

// The HTTP API plug-in's manifest over a plug-in that serves nothing: its schema names the
// fallback settings the plug-in reads under "http_api.".
class QuietHTTPAPI final : public plugins::RuntimePlugin {
 public:
  // The real manifest is used so that names, defaults and types come from the plug-in's own
  // schema. A setting added there reaches these tests without a change here.
  Json Manifest() const override { return plugins::httpapi::Manifest(); }
  void SetRuntimeConfig(const Json&) override {}
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }
};

// A tool that matters only by its name: the check of tools.disabled_tools compares the names it is
// given with the registered ones.
class NamedSettingsTool final : public tools::Tool {
 public:
  explicit NamedSettingsTool(std::string name) : name_(std::move(name)) {}
  tools::ToolDefinition Definition() const override { return {.name = name_, .description = "t"}; }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    return {.result = tools::Succeeded("ok")};
  }

 private:
  std::string name_;
};

class SettingsRoutesTest : public ::testing::Test {
 protected:
  // The managers are given raw pointers to the database and the cipher, which therefore come
  // first. deps_.runtime stays unset, so a change is applied without an applier;
  // AFailedApplyRollsBack sets one on its own copy of deps_.
  void SetUp() override {
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(database_, nullptr);
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'k')));
    config_ = config::Manager::New(database_.get(), cipher_.get());
    // Registering the defaults is what makes a key known. The write route refuses a name that is
    // neither registered nor part of a free family.
    ASSERT_TRUE(config_->RegisterAllDefaults(ctx_, "/data/.mavrel"));
    // These two names are the ones that tools.disabled_tools can accept in the tests. A
    // misspelling such as "terminl" must match neither.
    ASSERT_TRUE(registry_.Register(std::make_shared<NamedSettingsTool>("web_fetch")));
    ASSERT_TRUE(registry_.Register(std::make_shared<NamedSettingsTool>("terminal")));
    plugins_ = plugins::Manager::New({.database = database_.get(), .cipher = cipher_.get()});
    // The plug-in manager receives a pointer to a member of the fixture, so http_api_ has to
    // outlive plugins_.
    ASSERT_TRUE(plugins_->RegisterRuntimePlugin(&http_api_));
    deps_.db = database_.get();
    deps_.config = config_.get();
    deps_.tools = &registry_;
    deps_.plugins = plugins_.get();
    Register(router_, deps_);
  }
  void TearDown() override {
    // plugins_ is null when SetUp stopped at an earlier ASSERT, as GoogleTest calls TearDown in
    // that case too.
    if (plugins_) (void)plugins_->Shutdown(ctx_);
  }
  testing::Reply Call(std::string method, std::string target, std::string body = "") {
    return Serve(router_, std::move(method), std::move(target), std::move(body));
  }
  // Reads the settings table itself, past the configuration manager, so a test can see the stored
  // module and type, or that no row exists at all. The entry is copied out because the session is
  // only lent for the duration of the callback.
  std::optional<models::ConfigEntry> Row(const std::string& key) {
    std::optional<models::ConfigEntry> out;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      auto r = models::Get<models::ConfigEntry>(s, {key});
      if (r) out = *r;
      return OK();
    }));
    return out;
  }

  // Destruction runs from the bottom up: the router and the plug-in manager go before the plug-in,
  // the configuration manager, the cipher and the database. A member that points to another must
  // be declared after it.
  Context ctx_ = Context::Background();
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<config::Manager> config_;
  tools::Registry registry_;
  QuietHTTPAPI http_api_;
  std::unique_ptr<plugins::Manager> plugins_;
  AppDeps deps_;
  HttpRouter router_;
};

// Settings keys that nothing registered, read through the route one after another: each is
// looked up in the table, and remembering every absence would keep every key a client names.
// 40,000 distinct keys of 1 KB leave the memory where it was; a registered key and a stored one
// still read as before.
TEST_F(SettingsRoutesTest, ManyUnknownKeysLeaveMemoryFlat) {
  // Stored through the manager because the route would refuse this name as an unknown setting.
  ASSERT_TRUE(config_->Set(ctx_, "stored.by.hand", "kept", "test"));
  const std::string filler(1000, 'k');
  // Four clients at once, as the API's threads serve them; only the status is looked at.
  auto read = [&](int from, int to) {
    // Thread t takes every fourth number starting at from + t, so the four never read the same
    // key: from 0, thread 1 reads 1, 5, 9 and so on. The failure count is atomic because all of
    // them may raise it.
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        for (int i = from + t; i < to; i += 4) {
          // The request is built by hand since Call would parse each reply and run its own
          // expectations on it, work that this loop has no use for.
          ServerRequest req;
          req.method = "GET";
          req.path = "/api/config/unknown." + std::to_string(i) + "." + filler;
          ServerResponse resp;
          router_.Serve(req, resp);
          if (resp.status != 200) ++failures;
        }
      });
    }
    // The threads hold references to locals of this call, so all must have ended before the count
    // is read and the function returns.
    for (auto& c : clients) c.join();
    return failures.load();
  };
  // The first keys fill what the cache may keep of them.
  ASSERT_EQ(read(0, 2000), 0);
  // The baseline is taken after 2,000 keys, so what a bounded cache keeps is already in it. The
  // next range starts at 2,000 and repeats none of them. Growth of up to 4 MiB is then allowed for
  // 40,000 new keys of about 1 KB each.
  const uint64_t before = memory_testing::HeldBytes();
  // A reading of zero would mean that nothing was measured.
  ASSERT_GT(before, 0u);
  ASSERT_EQ(read(2000, 42000), 0);
  const uint64_t after = memory_testing::HeldBytes();
  // Kept, they would take 45 MB.
  EXPECT_LT(after, before + (uint64_t{4} << 20)) << "held before " << before << " after " << after;
  EXPECT_EQ(Call("GET", "/api/config/stored.by.hand").body["stored.by.hand"], "kept");
  EXPECT_EQ(Call("GET", "/api/config/brain.enabled").body["brain.enabled"], true);
}

TEST_F(SettingsRoutesTest, SchemaModulesFieldsAndDescriptions) {
  auto r = Call("GET", "/api/config/schema");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> modules;
  std::set<std::string> keys, undescribed;
  for (const auto& m : r.body["modules"]) {
    modules.push_back(m["module"]);
    // The empty string sorts before any key, so the first field of each module passes the order
    // check.
    std::string prev;
    for (const auto& f : m["fields"]) {
      std::string key = f["key"];
      EXPECT_LT(prev, key);  // ascending within the module
      prev = key;
      keys.insert(key);
      if (!f.contains("description")) undescribed.insert(key);
      EXPECT_EQ(f["required"], false);
    }
  }
  EXPECT_EQ(modules, (std::vector<std::string>{"applications", "brain", "hook", "llm", "mcp",
                                               "memory", "skill", "spine", "tools",
                                               "vector_store"}));
  // The modules are in alphabetical order, which puts "hook" at index 2. Its first key carries no
  // "hook." prefix, so the module cannot simply be the text before a dot.
  EXPECT_EQ(r.body["modules"][2]["fields"][0]["key"], "disable_hook_shell_execution");
  EXPECT_EQ(r.body["modules"][2]["title"], "Hooks");
  // Two registered keys are kept out of the schema, the ones named below. With the 155 defaults
  // counted later in these tests, 153 fields remain.
  EXPECT_EQ(keys.size(), config_->Defaults().size() - 2);
  for (const char* hidden : {"brain.idle_chain_states", "skill.active_chain_skills"}) {
    EXPECT_FALSE(keys.contains(hidden)) << hidden;
  }
  // Every registered key has a description of its own or a fallback.
  EXPECT_EQ(undescribed, (std::set<std::string>{}));
  // An exact count: adding or removing a description has to be matched here.
  EXPECT_EQ(ConfigDescriptionCount(), 160u);
  // The switches a person meets first say what they switch, not the fallback's words.
  EXPECT_NE(ConfigFieldDescription("brain.auto_recall.enabled"), ConfigFieldDescription("x.enabled"));
  EXPECT_EQ(ConfigFieldDescription("x.enabled"), "启用或停用对应功能。保存后会尽量热生效。");
  // The prefixed and the bare form of the name lead to the same description, although only the
  // bare one is accepted by the write route.
  EXPECT_EQ(ConfigFieldDescription("hook.disable_hook_shell_execution"),
            ConfigFieldDescription("disable_hook_shell_execution"));

  // One field's members in their order.
  size_t at = r.raw.find("{\"key\":\"brain.tool_result_visible_ratio\"");
  ASSERT_NE(at, std::string::npos);
  // The member order is checked in the raw text because the parsed object sorts its names. The
  // slice runs from the field's opening brace to the first closing one, which is enough as this
  // field holds no nested object.
  std::string one = r.raw.substr(at, r.raw.find('}', at) - at);
  size_t last = 0;
  for (const char* member : {"\"type\"", "\"title\"", "\"description\"", "\"required\"",
                             "\"secret\"", "\"default\"", "\"minimum\"", "\"maximum\"",
                             "\"step\"", "\"value\""}) {
    // Each member must be found further along than the one before it, so a missing member and a
    // misplaced one both fail.
    size_t pos = one.find(member);
    EXPECT_TRUE(pos != std::string::npos && pos > last) << member;
    last = pos;
  }
  for (const auto& m : r.body["modules"]) {
    for (const auto& f : m["fields"]) {
      if (f["key"] == "brain.tool_result_visible_ratio") {
        EXPECT_EQ(f["title"], "工具结果可见预算（窗口占比）");
        EXPECT_EQ(f["minimum"], 0);
        EXPECT_EQ(f["maximum"], 0.5);
        EXPECT_EQ(f["step"], 0.01);
        EXPECT_EQ(f["type"], "number");
      }
      if (f["key"] == "mcp.servers_json") {
        EXPECT_EQ(f["format"], "textarea");
      }
      if (f["key"] == "brain.llm_connect_timeout_seconds.brain_thinking") {
        EXPECT_EQ(f["step"], 0.1);
        EXPECT_EQ(f["minimum"], 0);
      }
      if (f["key"] == "memory.recall.summary.timeout_seconds") {
        EXPECT_EQ(f["minimum"], 10);
        EXPECT_EQ(f["maximum"], 115);
      }
      if (f["key"] == "brain.enabled") {
        // A boolean has no range, so the schema must leave the bounds out altogether.
        EXPECT_FALSE(f.contains("minimum"));
      }
      if (f["key"] == "tools.search.provider") {
        EXPECT_EQ(f["enum"], Json::array({"searxng", "brave", "tavily", "zhipu"}));
      }
    }
  }
  // With empty dependencies every manager pointer is null, and the schema route still has to
  // answer with an empty list.
  HttpRouter bare;
  Register(bare, AppDeps{});
  EXPECT_EQ(Serve(bare, "GET", "/api/config/schema").raw, "{\"modules\":[]}\n");
}

TEST_F(SettingsRoutesTest, SecretsAreMaskedEverywhere) {
  const std::string key = "memory.embedding.api_key";
  ASSERT_TRUE(config_->IsSecret(key));
  // Fetches the schema anew on each call, so it shows the value after the latest change. If no
  // field matches, the result is a null Json whose members read as null, and the comparison at the
  // call fails.
  auto field = [&](const std::string& want) {
    auto r = Call("GET", "/api/config/schema");
    for (const auto& m : r.body["modules"]) {
      for (const auto& f : m["fields"]) {
        if (f["key"] == want) return f;
      }
    }
    return Json();
  };
  const std::string mask(plugins::kSecretMask);
  // The schema shows an unset secret as empty text, which tells it apart from a set one. The
  // single-setting route below does not: it answers with the mask whether or not a value is
  // stored.
  EXPECT_EQ(field(key)["value"], "");
  EXPECT_EQ(field(key)["default"], "");
  EXPECT_EQ(field(key)["secret"], true);
  EXPECT_EQ(Call("GET", "/api/config/" + key).body[key], mask);

  ASSERT_TRUE(config_->Set(ctx_, key, "sk-live", "test"));
  // Written through the manager, as the route refuses names that start with "secret.".
  ASSERT_TRUE(config_->Set(ctx_, "secret.api_auth_token", "tok", "secret"));
  // One mask on every route: the schema, one setting, every setting, the plug-in route.
  EXPECT_EQ(field(key)["value"], mask);
  EXPECT_EQ(Call("GET", "/api/config/" + key).body[key], mask);
  EXPECT_EQ(Call("GET", "/api/config/secret.api_auth_token").body["secret.api_auth_token"], mask);
  // A name under "secret." is masked even when nothing is stored there, so the reply does not tell
  // whether the row exists. An ordinary unknown key, further down, reads as null.
  EXPECT_EQ(Call("GET", "/api/config/secret.never_set").body["secret.never_set"], mask);
  auto all = Call("GET", "/api/config");
  EXPECT_EQ(all.body[key], mask);
  EXPECT_EQ(all.body["secret.api_auth_token"], mask);
  EXPECT_EQ(all.body["brain.enabled"], true);
  // The raw text of the whole listing is searched, so the value is found under any name.
  EXPECT_EQ(all.raw.find("sk-live"), std::string::npos);
  EXPECT_EQ(Call("GET", "/api/config/no.such.key").raw, "{\"no.such.key\":null}\n");

  // Every form of mask that a route shows or showed, sent back, keeps the secret and is never
  // stored; "secret." rows cannot be written here at all.
  const std::string masks[] = {"***", "****", mask};
  for (const std::string& m : masks) {
    auto r = Call("PUT", "/api/config/" + key, Json{{"value", m}}.dump());
    EXPECT_EQ(r.raw, "{\"ok\":true}\n");
    // SetConfig answers a mask with ok before it validates or stores anything, so the value from
    // before has to be intact after each round.
    EXPECT_EQ(config_->GetString(ctx_, key, ""), "sk-live") << m;
  }
  auto refused = Call("PUT", "/api/config/secret.api_auth_token", R"({"value":"mine"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "secret settings cannot be changed through this route");
  EXPECT_EQ(config_->GetString(ctx_, "secret.api_auth_token", ""), "tok");
  // Text that is not a mask replaces the secret as usual.
  EXPECT_EQ(Call("PUT", "/api/config/" + key, R"({"value":"sk-new"})").status, 200);
  EXPECT_EQ(config_->GetString(ctx_, key, ""), "sk-new");

  // The HTTP API plug-in's token is one value whichever route sets or shows it, masked alike,
  // and every mask sent back through either route keeps it.
  const std::string token = "http_api.auth_token";
  // Dumped to text so that an absent token, which reads as null, compares as a plain string and
  // fails the check with a readable message.
  auto plugin_token = [&] {
    auto r = Call("GET", "/api/plugins/http-api/config");
    return r.body["config"].value("auth_token", Json()).dump();
  };
  // Returns the plug-in's saved configuration as it stands in the table, or an empty string when
  // it has no row.
  auto stored_token = [&]() -> std::string {
    std::string out;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      auto row = models::Get<models::PluginState>(s, {std::string("http-api")});
      if (row) out = row->config;
      return OK();
    }));
    return out;
  };
  ASSERT_EQ(Call("PUT", "/api/config/" + token, R"({"value":"ingest-token-1"})").status, 200);
  EXPECT_EQ(Call("GET", "/api/config/" + token).body[token], mask);
  EXPECT_EQ(plugin_token(), Json(mask).dump());
  auto listed = Call("GET", "/api/config");
  EXPECT_EQ(listed.body[token], mask);
  // This port was not set in the test. The listing fills it in from the default in the plug-in's
  // schema.
  EXPECT_EQ(listed.body["http_api.listen_port"], 8787);
  EXPECT_EQ(listed.raw.find("ingest-token-1"), std::string::npos);
  for (const std::string& m : masks) {
    EXPECT_EQ(Call("PUT", "/api/config/" + token, Json{{"value", m}}.dump()).status, 200);
    EXPECT_EQ(
        Call("PUT", "/api/plugins/http-api/config", Json{{"config", {{"auth_token", m}}}}.dump())
            .status,
        200);
  }
  // At rest it is sealed like every other secret, and no row of the settings table holds it.
  const std::string at_rest = stored_token();
  // The name is looked for first: on an empty text the two searches that follow would pass without
  // proving anything.
  EXPECT_NE(at_rest.find("auth_token"), std::string::npos) << at_rest;
  EXPECT_EQ(at_rest.find("ingest-token-1"), std::string::npos) << at_rest;
  EXPECT_EQ(at_rest.find("***"), std::string::npos) << at_rest;
  // The route hands an "http_api." key to the plug-in manager and returns before it reaches the
  // settings table.
  EXPECT_FALSE(Row(token));
  ASSERT_EQ(Call("PUT", "/api/config/http_api.listen_host", R"({"value":"127.0.0.1"})").status,
            200);
  EXPECT_EQ(Call("GET", "/api/config/http_api.listen_host").body["http_api.listen_host"],
            "127.0.0.1");
}

TEST_F(SettingsRoutesTest, ValidationTable) {
  // Fixes the upper end of reject >= merge >= similar for the rows below. A merge of 0.99 exceeds
  // 0.985 and is refused, while 0.95 fits. A similar of 0.93 is refused against the merge value in
  // force when its row runs, so the row that raises merge to 0.95 has to come after it.
  ASSERT_TRUE(config_->Set(ctx_, "memory.cognition.dedup.threshold_reject", 0.985, "test"));
  // An empty `error` means that only the status is checked, as where the text comes from the JSON
  // reader.
  struct Case {
    std::string key, body;
    int status;
    std::string error;
  };
  // The rows depend on their order, because an accepted value is in force for those after it. A
  // trigger ratio of 0.95 is refused since it must stay strictly below the hard limit of 0.95.
  // Once 0.9 is accepted, a hard limit of 0.9 is refused in turn. In the tool list, blank items
  // are skipped, and a name that is unknown twice is reported once, in order of first appearance.
  const Case cases[] = {
      {"applications.search.default_limit", R"({"value":0})", 400,
       "applications.search.default_limit must be greater than or equal to 1"},
      {"applications.search.default_limit", R"({"value":51})", 400,
       "applications.search.default_limit must be less than or equal to 50"},
      {"applications.search.default_limit", R"({"value":"7"})", 400,
       "applications.search.default_limit must be a finite number"},
      {"brain.tool_call_arguments_format", R"({"value":"yaml"})", 400,
       "brain.tool_call_arguments_format must be one of [json xml]"},
      {"brain.tool_call_arguments_format", R"({"value":"xml"})", 200, ""},
      {"brain.recall.episodic_top_k", R"({"value":2.5})", 400,
       "brain.recall.episodic_top_k must be an integer"},
      {"brain.recall.episodic_top_k", R"({"value":3.0})", 200, ""},
      {"brain.recall.episodic_top_k", R"({"value":0})", 400,
       "brain.recall.episodic_top_k must be greater than or equal to 1"},
      {"brain.tool_result_visible_chars", R"({"value":255})", 400,
       "brain.tool_result_visible_chars must be greater than or equal to 256"},
      {"brain.tool_result_visible_ratio", R"({"value":0.6})", 400,
       "brain.tool_result_visible_ratio must be less than or equal to 0.5"},
      {"brain.enabled", R"({"value":"yes"})", 400, "brain.enabled must be a boolean"},
      {"brain.timezone", R"({"value":8})", 400, "brain.timezone must be a string"},
      {"brain.compression_trigger_ratio", R"({"value":0.95})", 400,
       "brain.compression_trigger_ratio must be less than hard_limit_ratio (0.95)"},
      {"brain.compression_trigger_ratio", R"({"value":0.9})", 200, ""},
      {"brain.compression_hard_limit_ratio", R"({"value":0.9})", 400,
       "brain.compression_hard_limit_ratio must be greater than trigger_ratio (0.9)"},
      {"memory.cognition.dedup.threshold_merge", R"({"value":0.99})", 400,
       "cognition dedup thresholds must satisfy reject >= merge >= similar"},
      {"memory.cognition.dedup.threshold_similar", R"({"value":0.93})", 400,
       "cognition dedup thresholds must satisfy reject >= merge >= similar"},
      {"memory.cognition.dedup.threshold_merge", R"({"value":0.95})", 200, ""},
      {"brain.llm_total_timeout_seconds", R"({"value":-1})", 400,
       "brain.llm_total_timeout_seconds must be greater than or equal to 0"},
      {"brain.llm_total_timeout_seconds.recall_memory_summary", R"({"value":-1})", 400,
       "brain.llm_total_timeout_seconds.recall_memory_summary: LLM timeout must be a finite "
       "number greater than or equal to 0"},
      {"brain.llm_total_timeout_seconds.recall_memory_summary", R"({"value":"10"})", 400,
       "brain.llm_total_timeout_seconds.recall_memory_summary: LLM timeout must be a finite "
       "number greater than or equal to 0"},
      {"brain.timezone", R"({"value":"Asai/Shanghai"})", 400,
       "brain.timezone must be a zone name of the time-zone database, such as Asia/Shanghai or "
       "UTC"},
      {"brain.timezone", R"({"value":"UTC+8"})", 400,
       "brain.timezone must be a zone name of the time-zone database, such as Asia/Shanghai or "
       "UTC"},
      {"brain.timezone", R"({"value":"Asia/Tokyo"})", 200, ""},
      {"tools.disabled_tools", R"({"value":"terminl, web_fetch,nope,terminl"})", 400,
       R"(tools.disabled_tools: no tool is named "terminl", "nope")"},
      {"tools.disabled_tools", R"({"value":" terminal, ,web_fetch"})", 200, ""},
      {"brain.idle_condition_prompt", "{\"value\":\"a\\u0000b\"}", 400,
       "brain.idle_condition_prompt must not contain a NUL character"},
      {"brain.enabled", "{\"value\":NaN}", 400, ""},
      {"brain.llm_total_timeout_seconds.recall_memory_summary", R"({"value":12.5})", 200, ""},
      // Past the clock's range a model-call limit is no limit, as 0 is.
      {"brain.llm_total_timeout_seconds", R"({"value":1e10})", 200, ""},
      {"brain.llm_read_idle_timeout_seconds.brain_thinking", R"({"value":1e300})", 200, ""},
      {"brain.llm_timeout_seconds", R"({"value":3.2e9})", 200, ""},
      {"http_api.listen_port", R"({"value":8788})", 200, ""},
      {"brain.enabled", "[1]", 400, ""},
      {"brain.enabled", "{broken", 400, ""},
      {"brain.timezone", R"({"value":"UTC","module":5})", 400, ""},
  };
  // EXPECT lets the loop go on after a mismatch, and the trace names the row by its key and body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.body);
    auto r = Call("PUT", "/api/config/" + c.key, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  // Numbers are stored as floating-point values under the body's module, else "api".
  auto row = Row("brain.recall.episodic_top_k");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value_type, "number");
  EXPECT_EQ(row->module, "api");
  // The value was sent as 3.0 and stored as a floating-point number, yet it is written back as 3,
  // without a fraction.
  EXPECT_EQ(Call("GET", "/api/config/brain.recall.episodic_top_k").raw,
            "{\"brain.recall.episodic_top_k\":3}\n");
  ASSERT_EQ(Call("PUT", "/api/config/brain.timezone", R"({"value":"UTC","module":"console"})").status,
            200);
  // The "module" member of the body replaces the default "api".
  EXPECT_EQ(Row("brain.timezone")->module, "console");
}

// What the runtime could not use is refused with 400 naming the setting and the rule, and the
// value stored before stays: a key nothing reads, a value out of its bounds or of the wrong
// form, a body without "value", and a server list that does not start.
TEST_F(SettingsRoutesTest, RefusedSettingsKeepTheOldValue) {
  // The program has to be one that is found, as a list naming a missing program is refused by a
  // case below.
  const std::string list = R"([{"id":"files","command":["sh","-c","exit 0"]}])";
  // Each key first gets a good value through the route. Without a stored value, a refused change
  // and one that was stored and then lost would look alike at the end.
  const std::pair<std::string, Json> before[] = {
      {"brain.thinking_interval_seconds", 30.0},
      {"memory.recall.summary.nearby_chain_nodes", 12},
      {"http_api.outbound_webhook_url", "https://hooks.example/in"},
      {"http_api.outbound_timeout_seconds", 20},
      {"http_api.listen_port", 8788},
      {"vector_store.backend", "in-process"},
      {"tools.terminal.session_ttl_seconds", 600},
      {"memory.embedding.api_base", "https://old.example/v1"},
      {"memory.milvus.uri", "milvus.lan:19530"},
      {"tools.search.brave_proxy", "socks5://127.0.0.1:1080"},
      {"mcp.servers_json", list},
      {"brain.idle_chain_states", Json::object()},
  };
  for (const auto& [key, value] : before) {
    ASSERT_EQ(Call("PUT", "/api/config/" + key, Json{{"value", value}}.dump()).status, 200) << key;
  }
  // mcp.servers_json is a text setting that holds JSON, so the list travels as an escaped string.
  // This lets a broken list such as "[{" arrive in a well-formed body, and the error then comes
  // from the check of the setting, not from reading the request.
  auto servers = [](std::string text) { return Json{{"value", std::move(text)}}.dump(); };
  struct Case {
    std::string key, body, error;
  };
  // Several server rows turn on details. Ids are compared without surrounding blanks, so "a" and "
  // a" clash. A command of one blank counts as no command. A relative program path is resolved
  // against "workdir", which turns bin/server into /no/such/dir/bin/server. The unfinished list
  // with an API_KEY must give an error that states the position but quotes none of the text. A
  // misspelt "valu" is named in the reply to show what was received.
  const Case cases[] = {
      {"no.such.key", R"({"value":3})", "no.such.key is not a known setting"},
      {"hook.disable_hook_shell_execution", R"({"value":true})",
       "hook.disable_hook_shell_execution is not a known setting"},
      {"brain.llm_total_timeout_seconds.summary.extra", R"({"value":3})",
       "brain.llm_total_timeout_seconds.summary.extra is not a known setting"},
      // A free key is taken only in its family, with the family's rule: a purpose the gateway
      // is called with, a count the recall reads, a setting the HTTP API plug-in names.
      {"brain.llm_first_token_timeout_seconds.no_such_purpose", R"({"value":5})",
       R"(brain.llm_first_token_timeout_seconds.no_such_purpose is not a known setting: )"
       R"("no_such_purpose" is not a model purpose (a built-in one or one with a route))"},
      {"brain.llm_timeout_seconds.summary", R"({"value":5})",
       R"(brain.llm_timeout_seconds.summary is not a known setting: "summary" is not a model )"
       R"(purpose (a built-in one or one with a route))"},
      {"memory.recall.summary.nearby_chain_nodes", R"({"value":"many"})",
       "memory.recall.summary.nearby_chain_nodes must be a finite number"},
      {"memory.recall.summary.nearby_chain_nodes", R"({"value":-3})",
       "memory.recall.summary.nearby_chain_nodes must be greater than or equal to 1"},
      {"memory.recall.summary.nearby_chain_nodes", R"({"value":2.5})",
       "memory.recall.summary.nearby_chain_nodes must be an integer"},
      {"memory.recall.summary.nearby_chain_nodes", R"({"value":21})",
       "memory.recall.summary.nearby_chain_nodes must be less than or equal to 20"},
      {"http_api.anything_at_all", R"({"value":1})",
       R"(http_api.anything_at_all is not a known setting: "anything_at_all" is not one of the )"
       R"(settings of the plug-in "http-api" ("auth_token", "enable_docs", "health_path", )"
       R"("ingest_path", "listen_host", "listen_port", "outbound_auth_token", )"
       R"("outbound_timeout_seconds", "outbound_typing_webhook_url", "outbound_webhook_url"))"},
      {"http_api.outbound_webhook_url", R"({"value":"not a url"})",
       "http_api.outbound_webhook_url must be an http or https URL, such as https://host/hook"},
      {"http_api.outbound_webhook_url", R"({"value":"file:///etc/passwd"})",
       "http_api.outbound_webhook_url must be an http or https URL, such as https://host/hook"},
      {"http_api.outbound_timeout_seconds", R"({"value":-5})",
       "http_api.outbound_timeout_seconds must be greater than or equal to 0"},
      {"http_api.listen_port", R"({"value":"eighty"})", "http_api.listen_port must be an integer"},
      // The forms of the registered keys not shown above: allowed values and a span past the
      // clock's range.
      {"vector_store.backend", R"({"value":"qdrant"})",
       "vector_store.backend must be one of [in-process milvus]"},
      {"tools.terminal.session_ttl_seconds", R"({"value":1e300})",
       "tools.terminal.session_ttl_seconds must be less than or equal to " +
           gofmt::FormatFloatV(std::chrono::duration<double>(kForever).count())},
      {"brain.thinking_interval_seconds", R"({"value":-5})",
       "brain.thinking_interval_seconds must be greater than or equal to 0"},
      {"brain.min_think_interval_ms", R"({"value":-1})",
       "brain.min_think_interval_ms must be greater than or equal to 0"},
      {"brain.thinking_interval_seconds", R"({"valu":3})",
       R"(brain.thinking_interval_seconds: the body has no "value" (it has "valu"); send {"value": ...})"},
      {"brain.thinking_interval_seconds", R"({})",
       R"(brain.thinking_interval_seconds: the body has no "value"; send {"value": ...})"},
      {"memory.embedding.api_base", R"({"value":"not a url"})",
       "memory.embedding.api_base must be an http or https URL, such as https://host/v1"},
      {"memory.embedding.api_base", R"({"value":"ftp://files.example/v1"})",
       "memory.embedding.api_base must be an http or https URL, such as https://host/v1"},
      {"memory.embedding.api_base", R"({"value":"https:///v1"})",
       "memory.embedding.api_base must be an http or https URL, such as https://host/v1"},
      {"memory.milvus.uri", R"({"value":"tcp://milvus.lan:19530"})",
       "memory.milvus.uri must be an http or https URL or host:port"},
      {"tools.search.brave_proxy", R"({"value":"127.0.0.1 1080"})",
       "tools.search.brave_proxy must be a proxy URL, such as http://host:port"},
      {"brain.idle_chain_states", R"({"value":"idle"})",
       "brain.idle_chain_states must be a JSON object"},
      {"mcp.servers_json", servers("[{"),
       "mcp.servers_json: parse json: parse error at line 1, column 3: syntax error while parsing "
       "object key - unexpected end of input; expected string literal"},
      // The reader's quote of where it stopped would show the key.
      {"mcp.servers_json", servers(R"([{"id":"a","env":{"API_KEY":"sk-live-0123456789abcdef)"),
       "mcp.servers_json: parse json: parse error at line 1, column 54: syntax error while parsing "
       "value - invalid string: missing closing quote"},
      {"mcp.servers_json", servers(R"({"servers":7})"),
       "mcp.servers_json: mcp servers: not an array of servers"},
      {"mcp.servers_json", servers(R"([{"id":"files"}])"),
       R"(mcp.servers_json: server "files" has no "command" (the program and its arguments))"},
      {"mcp.servers_json", servers(R"([{"id":"files","command":[" "]}])"),
       R"(mcp.servers_json: server "files" has no "command" (the program and its arguments))"},
      {"mcp.servers_json", servers(R"([{"command":["sh"]}])"),
       R"(mcp.servers_json: every server needs an "id" of its own)"},
      {"mcp.servers_json", servers(R"([{"id":"a","command":["sh"]},{"id":" a","command":["sh"]}])"),
       R"(mcp.servers_json: every server needs an "id" of its own)"},
      {"mcp.servers_json", servers(R"([{"id":"a","command":["sh"],"transport":"http"}])"),
       R"(mcp.servers_json: server "a": unsupported transport "http" (only stdio))"},
      {"mcp.servers_json", servers(R"([{"id":"a","command":["no-such-program-here"]}])"),
       R"(mcp.servers_json: server "a": program "no-such-program-here": executable file not found in $PATH)"},
      {"mcp.servers_json",
       servers(R"([{"id":"a","command":["bin/server"],"workdir":"/no/such/dir"}])"),
       R"(mcp.servers_json: server "a": program "/no/such/dir/bin/server" is not an executable file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.body);
    auto r = Call("PUT", "/api/config/" + c.key, c.body);
    EXPECT_EQ(r.status, 400) << r.raw;
    // The full text is compared, so rewording a message in the validation means changing the row
    // here.
    EXPECT_EQ(r.body["error"], c.error);
  }
  for (const auto& [key, value] : before) {
    // Settings under "http_api." live in the plug-in's configuration, not in the settings table,
    // so they are read back through the route.
    if (key.starts_with("http_api.")) {
      EXPECT_EQ(Call("GET", "/api/config/" + key).body[key], value) << key;
    } else {
      EXPECT_EQ(config_->GetExplicitOK(ctx_, key), value) << key;
    }
  }
  // For names that nothing reads, the table is checked directly: a refused key must not leave a
  // row behind.
  for (const char* key : {"no.such.key", "hook.disable_hook_shell_execution",
                          "brain.llm_first_token_timeout_seconds.no_such_purpose",
                          "brain.llm_timeout_seconds.summary", "http_api.anything_at_all"}) {
    EXPECT_FALSE(Row(key)) << key;
  }

  // The forms that are used pass; an empty text leaves an address unset.
  const std::pair<std::string, Json> accepted[] = {
      {"memory.embedding.api_base", "http://127.0.0.1:9100/v1"},
      {"memory.embedding.api_base", ""},
      {"memory.milvus.uri", "https://user:pw@[::1]:19530"},
      {"tools.search.brave_proxy", "http://proxy.lan:3128"},
      {"mcp.servers_json", R"({"servers":[{"id":"files","command":["/bin/sh"]}]})"},
      {"mcp.servers_json", ""},
      {"brain.thinking_interval_seconds", 0},
      {"brain.llm_connect_timeout_seconds.context_compression", 5},
      {"brain.llm_timeout_seconds", 90},
      {"memory.recall.summary.nearby_chain_nodes", 20},
      {"http_api.outbound_webhook_url", "http://127.0.0.1:9/hook"},
      {"http_api.outbound_webhook_url", ""},
      {"http_api.outbound_timeout_seconds", 0},
      {"http_api.listen_port", "8789"},
  };
  // The pairs run in order, so an empty text follows a real address and clears it. 20 is the
  // highest count allowed, one below the 21 refused above. A port sent as the text "8789" is
  // accepted, whereas "eighty" was refused, so digits in a string count as an integer for this
  // plug-in setting.
  for (const auto& [key, value] : accepted) {
    auto r = Call("PUT", "/api/config/" + key, Json{{"value", value}}.dump());
    EXPECT_EQ(r.status, 200) << key << " " << value << " " << r.raw;
  }
}

// Every declared setting, and every setting of the HTTP API plug-in, refuses what its reader
// could not use: a value of another type, a number past each bound (and -1 and 1e308 where
// the reader caps or ignores them), a text with a NUL, bytes that are not UTF-8, a value of
// 1 MB, and a body that is no JSON (NaN). Each is answered 400 naming the key, and nothing is
// stored: the value read afterwards is still the default.
TEST_F(SettingsRoutesTest, EveryDeclaredKeyRefusesWhatItsReaderCannotUse) {
  // Wrapped as {"value":"..."}, the text grows by 12 bytes to 1,048,588. That is over the limit of
  // 1,048,576 for a body, so the request is refused by its size before it is parsed.
  const std::string mb(1 << 20, 'a');
  // Written by hand because the JSON library throws when asked to dump text that is not valid
  // UTF-8.
  const std::string not_utf8 = "{\"value\":\"ab\xff\xfe\"}";
  size_t keys = 0, refusals = 0;
  // Checks the status and that the error names the key, whichever step refused the body. Bodies
  // and replies are cut short in the messages, since some are a megabyte long.
  auto expect_refused = [&](const std::string& key, const std::string& body) {
    ++refusals;
    auto r = Call("PUT", "/api/config/" + key, body);
    EXPECT_EQ(r.status, 400) << key << " " << body.substr(0, 80) << " " << r.raw.substr(0, 200);
    // A reply that is no object yields an empty text, so the search for the key fails as an
    // expectation instead of throwing.
    const std::string error = r.body.is_object() ? r.body.value("error", "") : "";
    EXPECT_NE(error.find(key), std::string::npos)
        << key << " " << body.substr(0, 80) << ": " << error.substr(0, 200);
  };
  auto value = [](const Json& v) { return Json{{"value", v}}.dump(); };
  const std::string mb_text = value(mb), mb_object = value(Json{{"k", mb}});
  // Builds the bodies that a type must refuse whatever the bounds of the setting. Four go to every
  // type: NaN, which is no JSON, bytes that are not UTF-8, the oversized text and an array. The
  // rest are values of the other types, so 1 is not taken for true, nor "5" for a number.
  auto bodies_of = [&](const std::string& type, const Json& dflt) {
    std::vector<std::string> out = {"{\"value\":NaN}", not_utf8, mb_text, value(Json::array({1}))};
    if (type == "number" || type == "integer") {
      for (const Json& v : {Json("5"), Json(true), Json(nullptr), Json::object()}) {
        out.push_back(value(v));
      }
      out.push_back("{\"value\":\"\\u0000\"}");
    } else if (type == "string") {
      for (const Json& v : {Json(5), Json(true), Json(nullptr), Json::object()}) {
        out.push_back(value(v));
      }
      out.push_back("{\"value\":\"a\\u0000b\"}");
      out.push_back("{\"value\":NaN}");
    } else if (type == "boolean") {
      for (const Json& v : {Json("yes"), Json(1), Json(nullptr), Json(1e308)}) {
        out.push_back(value(v));
      }
    } else {  // json
      out.push_back(mb_object);
      out.push_back("{\"value\":{\"k\":\"a\\u0000b\"}}");
      // Plain values are sent only where the default is an object, since only there does the
      // default show that an object is expected.
      if (dflt.is_object()) {
        for (const Json& v : {Json(5), Json("x"), Json(nullptr)}) out.push_back(value(v));
      }
    }
    return out;
  };

  // Walks the registered defaults themselves, so a new setting is covered as soon as it is
  // registered.
  for (const auto& [key, def] : config_->Defaults()) {
    SCOPED_TRACE(key);
    ++keys;
    const std::string type = NormalizeConfigValueType(def.value_type);
    std::vector<std::string> bodies = bodies_of(type, def.value);
    const config::SettingRule& rule = def.rule;
    if (type == "number" || type == "integer") {
      // The step has to leave the range and break no other rule: an integer moves by 1, as a
      // fraction would be refused for not being whole. For a number with a maximum of 0.5, the
      // value sent is 0.501.
      const double step = type == "integer" ? 1 : 0.001;
      if (rule.minimum) bodies.push_back(value(*rule.minimum - step));
      if (rule.maximum) bodies.push_back(value(*rule.maximum + step));
      // Every count, size and span is bounded on both sides.
      EXPECT_TRUE(rule.minimum.has_value());
      // Some limits accept a huge value and treat it as no limit, as the model-call time-outs in
      // ValidationTable do with 1e10. The huge values go only to the other settings, which must
      // have a maximum or be a span in seconds.
      if (!rule.past_range_is_no_limit) {
        EXPECT_TRUE(rule.maximum || rule.seconds) << "no upper bound";
        bodies.push_back(value(1e308));
        bodies.push_back(value(1e40));
      }
      if (rule.minimum && *rule.minimum >= 0) bodies.push_back(value(-1));
      if (type == "integer") bodies.push_back(value(2.5));
    }
    if (type == "string") {
      // One character more than the longest text the rule allows.
      bodies.push_back(value(std::string(rule.max_chars + 1, 'x')));
      if (!rule.allowed.empty()) bodies.push_back(value("no-such-choice"));
      if (rule.form == config::SettingForm::kTimeZone) {
        // The last two are a path that climbs out of a directory and a word that is no zone;
        // neither may pass as a zone name.
        for (const char* zone : {"Asai/Shanghai", "UTC+8", "../../etc/passwd", "NaN"}) {
          bodies.push_back(value(zone));
        }
      }
      if (rule.form == config::SettingForm::kToolList) bodies.push_back(value("terminl"));
    }
    for (const std::string& body : bodies) expect_refused(key, body);
    // Checked after all the bodies of a key: no explicit value may exist, and the effective one
    // must still be the default.
    EXPECT_FALSE(config_->GetExplicitOK(ctx_, key)) << "a refused value was stored";
    EXPECT_EQ(config_->Get(ctx_, key), def.value);
  }
  // The exact number also shows that the loop ran over the full set. Registering or removing a
  // setting means changing it.
  EXPECT_EQ(keys, 155u);

  // The HTTP API plug-in's settings, by the plug-in's own schema; its configuration is as
  // before.
  const Json before = Call("GET", "/api/plugins/http-api/config").body["config"];
  const Json schema = plugins::httpapi::Manifest()["config_schema"];
  for (const auto& [name, entry] : schema.items()) {
    const std::string key = "http_api." + name;
    SCOPED_TRACE(key);
    const std::string type = entry["type"];
    // The plug-in's settings are checked against its own schema, so the bodies follow the entry's
    // type and "maximum" in place of a registered rule. Null is refused for each of them.
    std::vector<std::string> bodies = {
        "{\"value\":NaN}",    not_utf8, mb_text, value(nullptr), value(Json::array({1})),
        value(Json::object())};
    if (type == "string") bodies.push_back("{\"value\":\"a\\u0000b\"}");
    if (type == "integer" || type == "number") {
      bodies.push_back(value("many"));
      bodies.push_back(value(true));
      bodies.push_back(value(-1));
      bodies.push_back(value(1e308));
      if (entry.contains("maximum")) bodies.push_back(value(entry["maximum"].get<double>() + 1));
    }
    if (type == "integer") bodies.push_back(value(2.5));
    if (type == "boolean") bodies.push_back(value("yes"));
    for (const std::string& body : bodies) expect_refused(key, body);
  }
  // The whole configuration is compared, so a change to any other setting of the plug-in would
  // show too.
  EXPECT_EQ(Call("GET", "/api/plugins/http-api/config").body["config"], before);
  // A lower bound, so that a change that empties the tables of bodies cannot let the test pass
  // with little sent.
  EXPECT_GT(refusals, 2000u);
}

// A per-purpose model-call limit is taken for the purposes the gateway is called with: the
// built-in ones, one with a route of its own, and the one the multimodal tool is set to use.
TEST_F(SettingsRoutesTest, PerPurposeLimitsFollowThePurposesThatExist) {
  const std::string stem = "brain.llm_total_timeout_seconds.";
  // The value is the same valid 60 each time, so only the purpose in the key decides between 200
  // and 400.
  auto put = [&](const std::string& purpose) {
    return Call("PUT", "/api/config/" + stem + purpose, R"({"value":60})").status;
  };
  EXPECT_EQ(put("default"), 200);
  EXPECT_EQ(put("reports"), 400);
  EXPECT_EQ(put("vision"), 400);

  // The row goes straight into the database and the next request already accepts "reports". The
  // known purposes are therefore looked up for each request, not fixed when the router is
  // registered.
  models::LLMPurposeRoute route{.purpose = "reports"};
  ASSERT_TRUE(database_->With([&](soci::session& s) { return models::Insert(s, route); }));
  EXPECT_EQ(put("reports"), 200);
  // Naming "vision" as the multimodal tool's purpose is enough to make it known, with no route of
  // its own.
  ASSERT_EQ(Call("PUT", "/api/config/tools.multimodal.purpose", R"({"value":"vision"})").status,
            200);
  EXPECT_EQ(put("vision"), 200);
  EXPECT_EQ(config_->GetExplicitOK(ctx_, stem + "reports"), 60);
  EXPECT_EQ(config_->GetExplicitOK(ctx_, stem + "vision"), 60);
}

TEST_F(SettingsRoutesTest, AFailedApplyRollsBack) {
  FailingApplier applier;
  // A copy, so that the applier reaches only the second router. Both routers work on the same
  // managers, which is why config_ shows what this one stored.
  AppDeps d = deps_;
  d.runtime = &applier;
  HttpRouter router;
  Register(router, d);
  const std::string key = "brain.thinking_interval_seconds";

  // No row before: the new row is removed and the key applied again.
  applier.failures = 1;
  auto r = Serve(router, "PUT", "/api/config/" + key, R"({"value":42})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.raw, "{\"error\":\"apply " + key + " failed\"}\n");
  EXPECT_FALSE(config_->GetExplicitOK(ctx_, key));
  // Two calls for one request: the apply that failed, and the one after the row was removed, which
  // returns the runtime to the old value.
  EXPECT_EQ(applier.keys, (std::vector<std::string>{key, key}));

  // A row before: its value is back under the module "rollback".
  ASSERT_EQ(Serve(router, "PUT", "/api/config/" + key, R"({"value":30})").status, 200);
  applier.failures = 1;
  EXPECT_EQ(Serve(router, "PUT", "/api/config/" + key, R"({"value":99})").status, 500);
  EXPECT_EQ(*config_->GetExplicitOK(ctx_, key), 30);
  // The restored row records the roll-back as its origin, not the "api" it was first stored under.
  EXPECT_EQ(Row(key)->module, "rollback");

  // The re-apply fails too: that is the roll-back's error.
  applier.failures = 2;
  auto both = Serve(router, "PUT", "/api/config/" + key, R"({"value":7})");
  EXPECT_EQ(both.status, 500);
  EXPECT_EQ(both.body["error"], "apply " + key + " failed");
  EXPECT_EQ(both.body["rollback_error"], "apply " + key + " failed");
  // The value is put back before the second apply is tried, so the store holds 30 again even
  // though the runtime refused both times.
  EXPECT_EQ(*config_->GetExplicitOK(ctx_, key), 30);

  // A change that named servers the runtime could not start is the value's fault: refused with
  // each server as it went, what it wrote last on its standard error included, and rolled back.
  applier.failures = 1;
  applier.refusals = mcpadapter::ServerRefusals{
      .servers = {{.id = "notes",
                   .state = "failed",
                   .error = "initialize: mcp: unexpected end of server output",
                   .stderr_tail = "Error: Cannot find module 'x'"}}};
  auto refused = Serve(router, "PUT", "/api/config/" + key, R"({"value":8})");
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(refused.body["error"], "apply " + key + " failed");
  EXPECT_EQ(refused.body["servers"][0]["id"], "notes");
  // The server's `stderr_tail` appears in the reply under the shorter name "stderr".
  EXPECT_EQ(refused.body["servers"][0]["stderr"], "Error: Cannot find module 'x'");
  EXPECT_EQ(*config_->GetExplicitOK(ctx_, key), 30);
}

// A tool of a server mcp.servers_json configures can be switched off before the server runs;
// another server's name, or the server's prefix alone, names no tool.
TEST_F(SettingsRoutesTest, DisabledToolsTakeToolsOfAConfiguredMCPServer) {
  // The server id "docs.site" shows up in tool names as "docs_site", so its tools start with
  // "mcp_docs_site_". The list is set through the manager, and no server is started for it here.
  ASSERT_TRUE(config_->Set(ctx_, "mcp.servers_json",
                           R"([{"id":"docs.site","command":["/bin/true"]}])", "test"));
  auto r = Call("PUT", "/api/config/tools.disabled_tools",
                R"({"value":"mcp_docs_site_search, mcp_other_search, mcp_docs_site_"})");
  // One unknown name refuses the whole list, the good name in it included. The prefix alone is
  // refused because no tool name follows it.
  EXPECT_EQ(r.status, 400) << r.raw;
  EXPECT_EQ(r.body["error"],
            R"(tools.disabled_tools: no tool is named "mcp_other_search", "mcp_docs_site_")");
  EXPECT_FALSE(config_->GetExplicitOK(ctx_, "tools.disabled_tools"));
  r = Call("PUT", "/api/config/tools.disabled_tools", R"({"value":"mcp_docs_site_search"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(config_->GetString(ctx_, "tools.disabled_tools", ""), "mcp_docs_site_search");
}

// With no applier in the dependencies, the route itself brings the registry up to date, so the
// names can be checked right after the reply. Blank items are dropped.
TEST_F(SettingsRoutesTest, WithoutAnApplierDisabledToolsApplyAtOnce) {
  auto r = Call("PUT", "/api/config/tools.disabled_tools", R"({"value":" terminal, ,web_fetch,,"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(registry_.DisabledNames(), (std::vector<std::string>{"terminal", "web_fetch"}));
  // An empty list switches all tools on again; it does not leave the last list in force.
  ASSERT_EQ(Call("PUT", "/api/config/tools.disabled_tools", R"({"value":""})").status, 200);
  EXPECT_TRUE(registry_.DisabledNames().empty());
}

TEST(ConfigSchemaTest, NamesAndTitles) {
  struct Case {
    const char* in;
    std::string want;
  };
  // The module is the text before the first dot. Without a dot, or with nothing before it, the
  // answer is "general"; disable_hook_shell_execution is the exception and belongs to "hook".
  for (const Case& c : std::initializer_list<Case>{
           {"brain.enabled", "brain"}, {"disable_hook_shell_execution", "hook"},
           {"nodot", "general"}, {".lead", "general"}, {"vector_store.backend", "vector_store"}}) {
    EXPECT_EQ(ConfigModuleName(c.in), c.want) << c.in;
  }
  // Some keys have a title of their own. The others get one from the part after the last dot, so
  // "tools.search.brave_api_key" becomes "Brave Api Key".
  for (const Case& c : std::initializer_list<Case>{
           {"tools.search.brave_api_key", "Brave Api Key"}, {"brain.enabled", "Enabled"},
           {"brain.llm_total_timeout_seconds", "全局单模型总超时"}, {"plain", "Plain"}}) {
    EXPECT_EQ(ConfigFieldTitle(c.in), c.want) << c.in;
  }
  EXPECT_EQ(ConfigModuleTitle("general"), "General");
  EXPECT_EQ(ConfigModuleTitle("my_module"), "My Module");
  EXPECT_EQ(ConfigModuleDescription("general"), "");
  // Runs of blanks and tabs count as one separator, and those at the ends are dropped.
  EXPECT_EQ(TitleWords("  a   bc\td "), "A Bc D");
  // Aliases are mapped to the schema's type names, an empty type becomes "string", and an unknown
  // one is passed through unchanged.
  for (const Case& c : std::initializer_list<Case>{{"", "string"}, {"int", "integer"},
                                                  {"int64", "integer"}, {"bool", "boolean"},
                                                  {"float64", "number"}, {"object", "json"},
                                                  {"weird", "weird"}}) {
    EXPECT_EQ(NormalizeConfigValueType(c.in), c.want) << c.in;
  }
  // Null and blank text count as no secret, while a value that is not text counts as one, even 0.
  EXPECT_FALSE(HasSecretValue(nullptr));
  EXPECT_FALSE(HasSecretValue(" \t"));
  EXPECT_TRUE(HasSecretValue(0));
}

}  // namespace
}  // namespace mavrel::handlers
