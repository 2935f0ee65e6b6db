/*
 * Drives the plug-in, tool, hook, MCP server and directory-listing routes by sending requests to
 * an HttpRouter and checking the replies. The larger fixture runs once per database engine: it
 * wires real configuration and plug-in managers, a tool registry and a hook dispatcher into an
 * AppDeps, and registers plug-ins that merely record the settings they receive. A test can thus
 * compare three views of one change: the HTTP reply, the stored state and what reached the
 * plug-in. The remaining tests need no database and build a router over a nearly empty AppDeps,
 * the directory ones pointing HOME at a temporary tree.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "src/api/handlers/directories.h"
#include "src/api/handlers/handlers.h"
#include "src/api/handlers/route_testing.h"
#include "src/base/temp_dir.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/hook/dispatcher.h"
#include "src/mcpadapter/adapter.h"
#include "src/plugins/manager.h"
#include "src/plugins/manifest.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/telegrambot/plugin.h"
#include "src/secret/cipher.h"
#include "src/tools/registry.h"

namespace mavrel::handlers {
namespace {

namespace fs = std::filesystem;
using testing::Serve;
using Json = nlohmann::json;

// A std::string rather than the constant itself, so that it can be joined to body literals with +
// and compared with JSON values.
const std::string kMask(plugins::kSecretMask);

// The Telegram plug-in's manifest over a plug-in that only records the configuration it is
// given, so that no request leaves the test.
class RecordingTelegram final : public plugins::RuntimePlugin {
 public:
  // The real manifest is handed out, so the setting names and kinds that the config route checks
  // are the ones the real plug-in declares.
  Json Manifest() const override { return plugins::telegrambot::Manifest(); }
  // Holds only the latest configuration, each call replacing the one before. Tests read it after a
  // PUT to see what the plug-in was given, secrets in clear text.
  void SetRuntimeConfig(const Json& config) override { received = config; }
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }
  Json received;
};

// The HTTP API plug-in's manifest over a plug-in that serves nothing.
class RecordingHTTPAPI final : public plugins::RuntimePlugin {
 public:
  Json Manifest() const override { return plugins::httpapi::Manifest(); }
  void SetRuntimeConfig(const Json& config) override { received = config; }
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }
  Json received;
};

// A tool with nothing but a name. Its description follows from the name, "d Zeta" for "Zeta", so a
// test can write out a whole listing entry in advance.
class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  tools::ToolDefinition Definition() const override {
    // The unset parallel_group is what the tools route shows as null.
    return {.name = name_, .description = "d " + name_, .parallel_group = std::nullopt};
  }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    return {.result = tools::Succeeded("ok")};
  }

 private:
  std::string name_;
};

// A plug-in whose schema bounds its settings.
class TunedPlugin final : public plugins::RuntimePlugin {
 public:
  Json Manifest() const override {
    // Each setting carries a different rule: mode an enumeration, port a range with two ends,
    // ratio an upper bound alone, verbose and extra just a type.
    // RefusedPluginSettingsKeepTheOldOnes breaks these rules one at a time.
    return {{"id", "tuned"},
            {"name", "tuned"},
            {"version", "0.1.0"},
            {"type", "tool"},
            {"config_schema",
             {{"mode", {{"type", "string"}, {"enum", {"fast", "slow"}}}},
              {"port", {{"type", "integer"}, {"minimum", 1}, {"maximum", 65535}}},
              {"ratio", {{"type", "number"}, {"maximum", 0.5}}},
              {"verbose", {{"type", "boolean"}}},
              {"extra", {{"type", "object"}}}}}};
  }
  void SetRuntimeConfig(const Json& config) override { received = config; }
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }
  Json received;
};

// Runs each test against every engine that db::testing::Engines() returns, with a fresh database
// and fresh managers per test, so stored settings never carry over from one test to the next.
class ExtensionRoutesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    // One fixed 32-byte key makes the cipher, and the configuration and plug-in managers share
    // that cipher object.
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'e')));
    config_ = config::Manager::New(database_.get(), cipher_.get());
    ASSERT_TRUE(config_->RegisterAllDefaults(ctx_, "/data/.mavrel"));
    plugins_ = plugins::Manager::New({.database = database_.get(), .cipher = cipher_.get()});
    // Only the Telegram plug-in is registered for all tests. PluginSecretsStayMaskedAndKept relies
    // on this when it expects exactly one row, so further plug-ins belong in the tests that need
    // them.
    ASSERT_TRUE(plugins_->RegisterRuntimePlugin(&telegram_));
    // The names mix cases and are out of order on purpose: "Zeta" is registered last but comes
    // first in listings, since upper-case letters precede lower-case ones in byte order.
    for (const char* n : {"web_fetch", "terminal", "Zeta"}) {
      ASSERT_TRUE(registry_.Register(std::make_shared<NamedTool>(n)));
    }
    hooks_ = hook::Dispatcher::New();
    // deps_ takes plain pointers while the fixture keeps ownership. It has to be filled before
    // Register, which passes it to the handler factories straight away.
    deps_.config = config_.get();
    deps_.plugins = plugins_.get();
    deps_.tools = &registry_;
    deps_.hooks = hooks_.get();
    Register(router_, deps_);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp failed, and then plugins_ may
    // still be null.
    if (plugins_) (void)plugins_->Shutdown(ctx_);
  }
  testing::Reply Call(std::string method, std::string target, std::string body = "") {
    return Serve(router_, std::move(method), std::move(target), std::move(body));
  }

  // The order of these members matters, because they are destroyed in reverse. The router and its
  // handlers go first, then the managers, then the plug-in objects registered by address, and the
  // database and cipher that the managers point to go last.
  Context ctx_ = Context::Background();
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<config::Manager> config_;
  RecordingTelegram telegram_;
  TunedPlugin tuned_;  // registered by the test that uses it
  RecordingHTTPAPI http_api_;  // likewise
  std::unique_ptr<plugins::Manager> plugins_;
  tools::Registry registry_;
  std::unique_ptr<hook::Dispatcher> hooks_;
  AppDeps deps_;
  HttpRouter router_;
};

// Directories the catalogue refused are items of the list with their reason: the id of a
// built-in, an id another directory holds, an invalid manifest and one that is not JSON.
TEST_P(ExtensionRoutesTest, RefusedPluginDirectoriesAreListedWithTheirReason) {
  TempDir tmp;
  const fs::path root = fs::path(tmp.path()) / "plugins";
  // Creates the directory if needed and overwrites its manifest, which lets the end of the test
  // mend "broken" with the same call. The temporary stream closes at the end of its statement, so
  // the file is complete before a scan reads it.
  auto write = [&](const std::string& dir, const std::string& text) {
    fs::create_directories(root / dir);
    std::ofstream(root / dir / "manifest.json") << text;
  };
  // Both twins claim the id "twin". The expectations below have a-twin providing it and b-twin
  // refused, with a-twin's path given in the reason.
  write("a-twin", R"({"id":"twin","name":"Twin","type":"tool"})");
  write("b-twin", R"({"id":"twin","name":"Second twin","type":"tool"})");
  write("broken", R"({"name":"No id","type":"tool"})");
  write("garbled", "{not json");
  // This manifest is valid in itself; it is refused because SetUp already registered a built-in
  // under the id telegram-bot.
  write("mine", R"({"id":"telegram-bot","name":"Mine","type":"pt"})");
  ASSERT_TRUE(plugins_->ScanAndRegister({root.string()}));

  auto list = Call("GET", "/api/plugins");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_TRUE(list.body.is_array());
  // One row per id: a refused directory whose id has a row is told in that row.
  ASSERT_EQ(list.body.size(), 4u) << list.raw;
  // Five directories and one built-in give four rows: "mine" is told in the telegram-bot row and
  // "b-twin" in the twin row, while "broken" and "garbled" have no row to join and get their own.
  EXPECT_EQ(list.body[0]["id"], "telegram-bot");
  EXPECT_EQ(list.body[1]["id"], "twin");
  EXPECT_EQ(list.body[1]["status"], "unloaded");
  // A refusal told inside the row of the plug-in that holds the id; row is the index of that row
  // in the list.
  struct Held {
    size_t row;
    std::string dir, reason;
  };
  for (const Held& h : {Held{0, "mine", "is reserved for a built-in plugin"},
                        Held{1, "b-twin", "is already provided by " + (root / "a-twin").string()}}) {
    const Json& row = list.body[h.row];
    SCOPED_TRACE(row.dump());
    ASSERT_TRUE(row.contains("refusals"));
    ASSERT_EQ(row["refusals"].size(), 1u);
    EXPECT_EQ(row["refusals"][0]["dir"], (root / h.dir).string());
    // Searches for the reason as a part of the message, so the text around it may change without
    // failing the test.
    EXPECT_NE(row["refusals"][0]["error_msg"].get<std::string>().find(h.reason), std::string::npos);
  }
  struct Want {
    std::string id, name, type, dir, reason;
  };
  // Shows what stands in for missing manifest data. "broken" has a name and type but no id, so its
  // directory name becomes the id; "garbled" cannot be parsed, so the directory name serves as
  // both id and name and the type stays empty.
  const Want refused[] = {
      {"broken", "No id", "tool", "broken", "invalid manifest: "},
      {"garbled", "garbled", "", "garbled", "parse manifest: "},
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    // Refused directories follow the two rows of known plug-ins, hence the offset of 2.
    const Json& item = list.body[2 + i];
    const Want& w = refused[i];
    SCOPED_TRACE(item.dump());
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    // The parsed object iterates its keys in sorted order, so this list is alphabetical and not
    // the order in the reply. Comparing the full list also proves that a refused row has no
    // "refusals" or "config" key.
    EXPECT_EQ(keys, (std::vector<std::string>{"dir", "error_msg", "id", "is_enabled", "name",
                                              "status", "type"}));
    EXPECT_EQ(item["id"], w.id);
    EXPECT_EQ(item["name"], w.name);
    EXPECT_EQ(item["type"], w.type);
    EXPECT_EQ(item["status"], "refused");
    EXPECT_EQ(item["is_enabled"], false);
    EXPECT_EQ(item["dir"], (root / w.dir).string());
    EXPECT_NE(item["error_msg"].get<std::string>().find(w.reason), std::string::npos);
  }

  // Mended directories leave the list at the next scan; a removed one too.
  write("broken", R"({"id":"broken","type":"tool"})");
  fs::remove_all(root / "garbled");
  ASSERT_TRUE(plugins_->ScanAndRegister({root.string()}));
  list = Call("GET", "/api/plugins");
  std::vector<std::string> statuses;
  for (const auto& item : list.body) statuses.push_back(item["id"].get<std::string>() + ":" + item["status"].get<std::string>());
  // Once accepted, "broken" moves from behind the known plug-ins to its sorted place at the front.
  // "mine" and "b-twin" are still on disk and still refused, yet add no rows.
  EXPECT_EQ(statuses, (std::vector<std::string>{"broken:unloaded", "telegram-bot:unloaded",
                                                "twin:unloaded"}));
  std::set<std::string> ids;
  // insert reports false for an id already seen, so a second row with the same id fails here.
  for (const auto& item : list.body) EXPECT_TRUE(ids.insert(item["id"].get<std::string>()).second);
}

// Follows one bot token through its life: stored, listed, read back, saved again as the mask,
// replaced, and left alone by a null config. Each step depends on the state left by the one
// before.
TEST_P(ExtensionRoutesTest, PluginSecretsStayMaskedAndKept) {
  const std::string path = "/api/plugins/telegram-bot";
  ASSERT_EQ(Call("POST", path + "/enable").raw,
            "{\"status\":\"enabled\",\"id\":\"telegram-bot\"}\n");
  auto set = Call("PUT", path + "/config", R"({"config":{"bot_token":"123:first"}})");
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.raw, "{\"status\":\"updated\",\"plugin_id\":\"telegram-bot\"}\n");
  // The plug-in must get the real token, as the mask is meant for replies alone.
  EXPECT_EQ(telegram_.received["bot_token"], "123:first");

  auto list = Call("GET", "/api/plugins");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_EQ(list.body[0]["config"]["bot_token"], kMask);
  // Searches the whole reply text, which catches the token anywhere in it and not just in the
  // masked field.
  EXPECT_EQ(list.raw.find("123:first"), std::string::npos);
  auto cfg = Call("GET", path + "/config");
  ASSERT_EQ(cfg.status, 200);
  // Position 0 means the reply starts with this text, which fixes plugin_id ahead of config. The
  // parsed body could not show that order.
  EXPECT_EQ(cfg.raw.find("{\"plugin_id\":\"telegram-bot\",\"config\":"), 0u);
  EXPECT_EQ(cfg.body["config"]["bot_token"], kMask);

  // The form sent back unchanged keeps the token; a new text replaces it.
  Json unchanged = {{"config", cfg.body["config"]}};
  ASSERT_EQ(Call("PUT", path + "/config", unchanged.dump()).status, 200);
  EXPECT_EQ(telegram_.received["bot_token"], "123:first");
  ASSERT_EQ(Call("PUT", path + "/config", R"({"config":{"bot_token":"456:second"}})").status, 200);
  EXPECT_EQ(telegram_.received["bot_token"], "456:second");
  // The stored settings text must not hold the token in clear either, although the plug-in has
  // just received it.
  EXPECT_EQ(plugins_->State(ctx_, "telegram-bot")->config.find("456:second"), std::string::npos);
  // A null config is accepted and changes nothing: the next line still finds the second token.
  EXPECT_EQ(Call("PUT", path + "/config", R"({"config":null})").status, 200);
  EXPECT_EQ(telegram_.received["bot_token"], "456:second");

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // The rows run in order against the plug-in enabled at the top of the test, so reload comes
  // before disable. Unknown ids give 404 on each of these routes, and a body that is not JSON or
  // whose config is a list gives 400.
  const Case cases[] = {
      {"PUT", "/api/plugins/nope/config", R"({"config":{}})", 404, "plugin not found"},
      {"POST", "/api/plugins/nope/enable", "", 404, "plugin not found"},
      {"POST", "/api/plugins/nope/disable", "", 404, "plugin not found"},
      {"POST", "/api/plugins/nope/reload", "", 404, "plugin not found"},
      {"GET", "/api/plugins/nope/config", "", 404, "plugin not found"},
      {"GET", "/api/plugins/nope/runtime/logs", "", 404, "plugin not found"},
      {"PUT", path + "/config", "{bad", 400, ""},
      {"PUT", path + "/config", R"({"config":[1]})", 400, ""},
      {"POST", path + "/reload", "", 200, ""},
      {"POST", path + "/disable", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    // Rows with an empty error check the status alone.
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
}

// A plug-in settings body the plug-in could not use is refused with 400 naming the plug-in and
// the setting, and the stored settings stay: the settings without their "config" around them,
// a key the schema does not name, a value of another kind or outside its bounds.
TEST_P(ExtensionRoutesTest, RefusedPluginSettingsKeepTheOldOnes) {
  TunedPlugin& tuned = tuned_;
  // Registered here and not in SetUp, since the tests that count plug-in rows would otherwise see
  // more of them.
  ASSERT_TRUE(plugins_->RegisterRuntimePlugin(&tuned));
  ASSERT_TRUE(plugins_->RegisterRuntimePlugin(&http_api_));
  // Valid settings are stored for all three plug-ins first, so that the refusals below have
  // something they could wrongly overwrite.
  ASSERT_EQ(Call("PUT", "/api/plugins/http-api/config",
                 R"({"config":{"outbound_webhook_url":"https://hooks.example/in"}})")
                .status,
            200);
  ASSERT_EQ(Call("POST", "/api/plugins/telegram-bot/enable").status, 200);
  ASSERT_EQ(Call("PUT", "/api/plugins/telegram-bot/config",
                 R"({"config":{"bot_token":"123:first","request_timeout_seconds":60}})")
                .status,
            200);
  ASSERT_EQ(
      Call("PUT", "/api/plugins/tuned/config", R"({"config":{"mode":"fast","port":8080}})").status,
      200);
  // Reads the settings as the manager stores them, bypassing the routes under test.
  auto stored = [&](const std::string& id) { return plugins_->State(ctx_, id)->config; };
  const std::string telegram_before = stored("telegram-bot"), tuned_before = stored("tuned"),
                    http_api_before = stored("http-api");
  // A copy and not a reference: the comparison after the loop would otherwise set the recorded
  // value against itself.
  const Json received_before = telegram_.received;

  struct Case {
    std::string id, body, error;
  };
  // Bounds also apply to numbers sent as text: "70000" for port is read as a number and fails the
  // 65535 limit, not the type check. An integer setting refuses 2.5, and one stray key beside
  // "config" refuses the whole body even if the config itself is fine.
  const Case cases[] = {
      {"telegram-bot", R"({"bot_token":"456:second"})",
       R"(telegram-bot: the settings go inside "config", as {"config": {...}} (it has "bot_token"))"},
      {"telegram-bot", R"({})",
       R"(telegram-bot: the settings go inside "config", as {"config": {...}})"},
      {"telegram-bot", R"({"config":{"bot_token":"x"},"api_base":"y"})",
       R"(telegram-bot: the settings go inside "config", as {"config": {...}} (it has "api_base"))"},
      {"telegram-bot", R"({"config":{"bot_tokn":"456:second"}})",
       R"(telegram-bot: "bot_tokn" is not one of its settings ("allowed_chat_ids", "api_base", )"
       R"("bot_token", "download_dir", "ignore_usernames", "outbound_parse_mode", "poll_timeout_seconds", )"
       R"("polling_retry_base_seconds", "polling_retry_max_seconds", "proxy_url", "request_timeout_seconds", )"
       R"("state_dir"))"},
      {"telegram-bot", R"({"config":{"request_timeout_seconds":"soon"}})",
       "telegram-bot: request_timeout_seconds must be an integer"},
      {"telegram-bot", R"({"config":{"request_timeout_seconds":2.5}})",
       "telegram-bot: request_timeout_seconds must be an integer"},
      {"telegram-bot", R"({"config":{"allowed_chat_ids":{"chat":1}}})",
       "telegram-bot: allowed_chat_ids must be a list"},
      {"telegram-bot", R"({"config":{"api_base":["https://a"]}})",
       "telegram-bot: api_base must be a string"},
      {"tuned", R"({"config":{"mode":"medium"}})", "tuned: mode must be one of [fast slow]"},
      {"tuned", R"({"config":{"port":0}})", "tuned: port must be greater than or equal to 1"},
      {"tuned", R"({"config":{"port":"70000"}})",
       "tuned: port must be less than or equal to 65535"},
      {"tuned", R"({"config":{"ratio":0.75}})", "tuned: ratio must be less than or equal to 0.5"},
      {"tuned", R"({"config":{"verbose":"yes"}})", "tuned: verbose must be a boolean"},
      {"tuned", R"({"config":{"extra":[1]}})", "tuned: extra must be an object"},
      // Where replies are posted must be an address the client can reach over HTTP, and a
      // time limit is never negative.
      {"http-api", R"({"config":{"outbound_webhook_url":"not a url"}})",
       "http-api: outbound_webhook_url must be an http or https URL, such as https://host/hook"},
      {"http-api", R"({"config":{"outbound_webhook_url":"file:///etc/passwd"}})",
       "http-api: outbound_webhook_url must be an http or https URL, such as https://host/hook"},
      {"http-api", R"({"config":{"outbound_typing_webhook_url":"ftp://files.example/t"}})",
       "http-api: outbound_typing_webhook_url must be an http or https URL, such as "
       "https://host/hook"},
      {"http-api", R"({"config":{"outbound_timeout_seconds":-5}})",
       "http-api: outbound_timeout_seconds must be greater than or equal to 0"},
      {"http-api", R"({"config":{"outbound_timeout_seconds":"-5"}})",
       "http-api: outbound_timeout_seconds must be greater than or equal to 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.body);
    auto r = Call("PUT", "/api/plugins/" + c.id + "/config", c.body);
    EXPECT_EQ(r.status, 400) << r.raw;
    // Compares the full message, so the wording, the order of the setting names and the quoted key
    // are all fixed by the table.
    EXPECT_EQ(r.body["error"], c.error);
  }
  // Taken after the whole table, these comparisons cover the bodies of all cases, and the last one
  // shows that no refused settings reached the Telegram plug-in either.
  EXPECT_EQ(stored("telegram-bot"), telegram_before);
  EXPECT_EQ(stored("tuned"), tuned_before);
  EXPECT_EQ(stored("http-api"), http_api_before);
  EXPECT_EQ(telegram_.received, received_before);

  // The forms the plug-ins read pass: a number as its text, a list as one text, null for the
  // default, the mask for a kept secret.
  const std::pair<std::string, std::string> accepted[] = {
      {"telegram-bot", R"({"config":{"request_timeout_seconds":"45","allowed_chat_ids":"*"}})"},
      {"telegram-bot", R"({"config":{"bot_token":")" + kMask + R"(","api_base":null}})"},
      {"tuned", R"({"config":{"mode":"slow","port":443,"ratio":"0.5","verbose":"true"}})"},
      {"http-api", R"({"config":{"outbound_webhook_url":" http://127.0.0.1:9/hook ",)"
                   R"("outbound_typing_webhook_url":"","outbound_timeout_seconds":0}})"},
  };
  // The rows are saved one after another and build on each other, which the checks below depend
  // on.
  for (const auto& [id, body] : accepted) {
    auto r = Call("PUT", "/api/plugins/" + id + "/config", body);
    EXPECT_EQ(r.status, 200) << body << " " << r.raw;
  }
  // The second Telegram body sent the mask, and the token stored at the start of the test is still
  // the one delivered.
  EXPECT_EQ(telegram_.received["bot_token"], "123:first");
  // The timeout came with the first Telegram body and was not named in the second, so a save
  // leaves unnamed settings alone. It also stays the text "45" and is not turned into a number.
  EXPECT_EQ(telegram_.received["request_timeout_seconds"], "45");
  EXPECT_EQ(tuned.received["mode"], "slow");
  // The blanks around the URL pass the check and are kept as sent, not trimmed away.
  EXPECT_EQ(http_api_.received["outbound_webhook_url"], " http://127.0.0.1:9/hook ");
  // A value stored before (here by the plug-in itself) goes back unchanged with a form's save.
  ASSERT_TRUE(plugins_->UpdateConfig(ctx_, "tuned", {{"port", 0}}));
  // Port 0 was refused earlier, when 8080 was stored. Now 0 is the stored value, so sending it
  // back is no change and must not block saving the rest of the form.
  auto resaved = Call("PUT", "/api/plugins/tuned/config", R"({"config":{"port":0,"mode":"fast"}})");
  EXPECT_EQ(resaved.status, 200) << resaved.raw;
  // Mode was "slow" after the accepted bodies, so "fast" proves that the rest of the form took
  // effect.
  EXPECT_EQ(tuned.received["mode"], "fast");
}

// With 310 lines appended, the default of 300 and the maximum of 500 give different counts, so
// each can be told from "all lines".
TEST_P(ExtensionRoutesTest, RuntimeLogLimits) {
  for (int i = 0; i < 310; ++i) {
    plugins_->console()->Append({.plugin_id = "telegram-bot", .stream = "stdout",
                                 .content = "line " + std::to_string(i)});
  }
  const std::string logs = "/api/plugins/telegram-bot/runtime/logs";
  // 0 and 501 lie just outside the allowed range. This route answers a bad limit with 400, where
  // the IntQuery helper would quietly use its fallback.
  for (const char* bad : {"?limit=0", "?limit=501", "?limit=x", "?limit=2.5"}) {
    auto r = Call("GET", logs + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["error"], "limit must be between 1 and 500");
  }
  EXPECT_EQ(Call("GET", logs).body["items"].size(), 300u);
  // The query decodes to " 5 ", and the blanks around the number are ignored.
  EXPECT_EQ(Call("GET", logs + "?limit=%205%20").body["items"].size(), 5u);
  EXPECT_EQ(Call("GET", logs + "?limit=500").body["items"].size(), 310u);
}

TEST_P(ExtensionRoutesTest, ToolsAndTheirStoredOnOffState) {
  auto list = Call("GET", "/api/tools");
  ASSERT_EQ(list.body.size(), 3u);
  EXPECT_EQ(list.body[0]["name"], "Zeta");
  // Matching at position 1, right after the opening bracket, fixes the order of the keys and the
  // entry's place at the head of the list. The on/off state appears twice, as enabled and as
  // is_enabled.
  EXPECT_EQ(list.raw.find("{\"name\":\"Zeta\",\"description\":\"d Zeta\",\"parameters\":null,"
                          "\"parallel_group\":null,\"internal\":false,\"is_internal\":false,"
                          "\"source\":\"\",\"enabled\":true,\"is_enabled\":true,"
                          "\"cleanup_supported\":false}"),
            1u);
  EXPECT_EQ(Call("GET", "/api/tools/nope").body["error"], "tool not found");
  EXPECT_EQ(Call("POST", "/api/tools/nope/disable").status, 404);

  EXPECT_EQ(Call("POST", "/api/tools/web_fetch/disable").raw,
            "{\"status\":\"disabled\",\"name\":\"web_fetch\"}\n");
  ASSERT_EQ(Call("POST", "/api/tools/Zeta/disable").status, 200);
  // web_fetch was switched off first, yet Zeta leads, so the stored list is sorted and not in
  // order of arrival. The fallback "?" would show up if nothing were stored.
  EXPECT_EQ(config_->GetString(ctx_, "tools.disabled_tools", "?"), "Zeta,web_fetch");
  EXPECT_EQ(Call("GET", "/api/tools/Zeta").body["is_enabled"], false);
  ASSERT_EQ(Call("POST", "/api/tools/web_fetch/enable").status, 200);
  ASSERT_EQ(Call("POST", "/api/tools/Zeta/enable").status, 200);
  EXPECT_EQ(config_->GetString(ctx_, "tools.disabled_tools", "?"), "");

  // The stored list read back through the settings route restores the same set.
  ASSERT_EQ(Call("PUT", "/api/config/tools.disabled_tools", R"({"value":" terminal ,, Zeta"})").status,
            200);
  // The value written had blanks and an empty item between two commas. Both are dropped and the
  // two names come back sorted, and the registry itself has changed, not just the stored text.
  EXPECT_EQ(registry_.DisabledNames(), (std::vector<std::string>{"Zeta", "terminal"}));
}

TEST_P(ExtensionRoutesTest, HookHandlerSettingsAreMasked) {
  hook::HookSpec web;
  web.id = "notify";
  web.event_pattern = "chain.*";
  web.handler.type = hook::kHandlerHTTP;
  // Mixes values to be masked with ones to be shown, at several depths: Authorization sits in a
  // nested object and api-key in an object inside an array, while url and X-Trace must come
  // through readable.
  web.handler.config = {{"url", "http://127.0.0.1:9/hook"},
                        {"headers", {{"Authorization", "Bearer abc"}, {"X-Trace", "t"},
                                     {"Cookie", ""}}},
                        {"nested", Json::array({{{"api-key", "k1"}}})}};
  hooks_->ReplaceGlobalSpecs({web});
  auto r = Call("GET", "/api/hooks");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.size(), 1u);
  const Json& cfg = r.body[0]["handler"]["config"];
  EXPECT_EQ(cfg["headers"]["Authorization"], kMask);
  EXPECT_EQ(cfg["headers"]["X-Trace"], "t");
  EXPECT_EQ(cfg["headers"]["Cookie"], "");
  EXPECT_EQ(cfg["nested"][0]["api-key"], kMask);
  EXPECT_EQ(cfg["url"], "http://127.0.0.1:9/hook");
  // Masking must work on a copy for the reply. The dispatcher's own spec keeps the real header,
  // which the hook needs when it sends its request.
  EXPECT_EQ(hooks_->Specs()[0].handler.config["headers"]["Authorization"], "Bearer abc");
}

// Without this the TEST_P tests above would not run at all. The function at the end names each run
// after its engine in place of a bare index.
INSTANTIATE_TEST_SUITE_P(Engines, ExtensionRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

// Each MCP server as the adapter last started it: running with its tool count, or failed with
// its reason and what it wrote last on its standard error; a server that runs but lost a tool
// keeps that as its last error.
TEST(MCPServerRoutesTest, EachServerWithItsStateToolsAndLastError) {
  HttpRouter router;
  AppDeps deps;
  // The route asks this callback for the states, so fixed ones can be supplied without starting
  // any server.
  deps.mcp_servers = [] {
    return std::vector<mcpadapter::ServerStatus>{
        {.id = "notes", .state = "started", .tool_count = 3, .error = ""},
        {.id = "fs",
         .state = "failed",
         .tool_count = 0,
         .error = "initialize: mcp: unexpected end of server output",
         .stderr_tail = "Error: Cannot find module '/srv/fs.js'"},
        {.id = "half", .state = "started", .tool_count = 1, .error = "register echo: taken"},
    };
  };
  Register(router, deps);
  auto r = Serve(router, "GET", "/api/mcp/servers");
  ASSERT_EQ(r.status, 200) << r.raw;
  // Compared as raw text to fix the key order and the order of the servers. "notes" has neither an
  // error nor standard error output and shows null for both, while "half" is started and still
  // reports an error.
  EXPECT_EQ(
      r.raw,
      "{\"enabled\":true,\"servers\":["
      "{\"id\":\"notes\",\"state\":\"started\",\"tool_count\":3,\"error\":null,\"stderr\":null},"
      "{\"id\":\"fs\",\"state\":\"failed\",\"tool_count\":0,"
      "\"error\":\"initialize: mcp: unexpected end of server output\","
      "\"stderr\":\"Error: Cannot find module '/srv/fs.js'\"},"
      "{\"id\":\"half\",\"state\":\"started\",\"tool_count\":1,\"error\":\"register echo: taken\","
      "\"stderr\":null}],"
      "\"tools_left_out\":[]}\n");
}

// With no managers set, the list routes answer 200-style empty lists, while routes about one
// plug-in answer 500.
TEST(ExtensionRoutesAbsentTest, MissingManagers) {
  HttpRouter router;
  Register(router, AppDeps{});
  EXPECT_EQ(Serve(router, "GET", "/api/mcp/servers").raw,
            "{\"enabled\":true,\"servers\":[],\"tools_left_out\":[]}\n");
  EXPECT_EQ(Serve(router, "GET", "/api/plugins").raw, "[]\n");
  EXPECT_EQ(Serve(router, "GET", "/api/hooks").raw, "[]\n");
  EXPECT_EQ(Serve(router, "GET", "/api/tools").raw, "[]\n");
  // limit=0 would give 400 if a manager were there; the 500 shows that the manager is looked for
  // before the limit is judged.
  for (const char* p : {"/api/plugins/x/config", "/api/plugins/x/runtime/logs?limit=0"}) {
    auto r = Serve(router, "GET", p);
    EXPECT_EQ(r.status, 500) << p;
    EXPECT_EQ(r.body["error"], "PluginManager not available");
  }
}

// Builds a home directory whose entries differ in case, visibility and kind, and points HOME at it
// so that "~" in a request leads there. The routes are registered with an empty AppDeps because
// listing directories needs no manager.
class DirectoryBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(dir_.path());
    home_ = root_ / "home";
    fs::create_directories(home_ / "Alpha");
    fs::create_directories(home_ / "albums");
    fs::create_directories(home_ / "beta");
    fs::create_directories(home_ / ".hidden");
    // The file and the link both start with "al", like "albums" and "Alpha". A type-ahead on that
    // prefix would show them if the listing did not leave out files and links.
    std::ofstream(home_ / "alfile") << "x";
    fs::create_directory_symlink(home_ / "beta", home_ / "alink");
    const char* old = std::getenv("HOME");
    // Copied into a string at once, since the pointer from getenv may no longer be valid after the
    // setenv that follows.
    old_home_ = old ? old : "";
    ::setenv("HOME", home_.c_str(), 1);
    Register(router_, AppDeps{});
  }
  // HOME belongs to the whole process, so it is put back for the tests that run later.
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

  // Keeps the order of the reply, so comparing the result checks the sorting as well as the names.
  std::vector<std::string> Names(const Json& body) {
    std::vector<std::string> out;
    for (const auto& e : body["entries"]) out.push_back(e["name"]);
    return out;
  }

  TempDir dir_;
  fs::path root_, home_;
  std::string old_home_;
  HttpRouter router_;
};

TEST_F(DirectoryBrowserTest, TildeTypeAheadCapAndLinks) {
  // The temporary directory may itself be reached through a link. Entries carry the resolved path,
  // while the reply's "path" stays in the form that was asked for, so the two need different
  // expectations.
  const std::string real_home = fs::canonical(home_).string();
  struct Case {
    std::string query;
    std::string path, parent;
    std::vector<std::string> names;
  };
  // For an existing directory, parent equals path and the whole directory is listed. Otherwise
  // parent is the directory above and the last part filters its names by prefix, ignoring case:
  // "AL" finds "albums" and "Alpha". Dot segments and trailing slashes are resolved first, and a
  // parent that does not exist gives an empty list with status 200.
  const Case cases[] = {
      {"?path=~", home_.string(), home_.string(), {".hidden", "albums", "Alpha", "beta"}},
      {"?path=%20~/%20", home_.string(), home_.string(), {".hidden", "albums", "Alpha", "beta"}},
      {"?path=" + home_.string() + "/AL", home_.string() + "/AL", home_.string(), {"albums", "Alpha"}},
      {"?path=~/alfile", home_.string() + "/alfile", home_.string(), {}},  // a file: its name filters
      {"?path=" + home_.string() + "/beta/../Alpha/", home_.string() + "/Alpha",
       home_.string() + "/Alpha", {}},
      {"?path=" + root_.string() + "/none/deeper", root_.string() + "/none/deeper",
       root_.string() + "/none", {}},
  };
  // The three paths share the handler name listDirectories in the route table, so they must answer
  // alike.
  for (const char* prefix : {"/api/chains", "/api/tools", "/api/plugins"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(prefix) + c.query);
      auto r = Serve(router_, "GET", std::string(prefix) + "/fs/directories" + c.query);
      ASSERT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(r.body["path"], c.path);
      EXPECT_EQ(r.body["parent"], c.parent);
      EXPECT_EQ(Names(r.body), c.names);
    }
  }
  auto alpha = Serve(router_, "GET", "/api/tools/fs/directories?path=~");
  EXPECT_EQ(alpha.body["entries"][2]["path"], real_home + "/Alpha");

  // Relative paths start at the working directory.
  auto here = ListDirectories("");
  ASSERT_TRUE(here);
  EXPECT_EQ(here->path, fs::current_path().string());
}

TEST_F(DirectoryBrowserTest, AtMostTwoHundredByLowerCasedName) {
  fs::path many = root_ / "many";
  for (int i = 0; i < 205; ++i) {
    char name[16];
    // Even numbers get a lower-case d and odd ones an upper-case D. In plain byte order all the D
    // names would come first and the list would open with D001 instead of d000.
    std::snprintf(name, sizeof name, i % 2 ? "D%03d" : "d%03d", i);
    fs::create_directories(many / name);
  }
  auto l = ListDirectories(many.string());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->entries.size(), 200u);
  EXPECT_EQ(l->entries.front().name, "d000");
  EXPECT_EQ(l->entries[1].name, "D001");
  // The limit is applied after sorting: of the 205 directories, d000 to D199 stay and the five
  // from d200 to d204 are cut.
  EXPECT_EQ(l->entries.back().name, "D199");
}

}  // namespace
}  // namespace mavrel::handlers
