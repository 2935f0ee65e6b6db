// Runs the built mavrel executable and changes its settings over the control API as an operator
// does: each change the runtime takes is seen where the component that reads it acts (the
// ingest's token and listener, the brain's prompt, the tool registry), through either of the
// two routes that name the HTTP API plug-in's settings, and again after a restart.
#include <filesystem>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/http_client.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/models/llm.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/manifest.h"
#include "src/plugins/wechat/plugin.h"
#include "src/secret/cipher.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using e2e::kWait;
using nlohmann::json;

class SettingsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mavrel_settings_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_dir_ = (dir_ / "data").string();
    fs::create_directories(data_dir_);
    api_port_ = e2e::FreePort();
    ASSERT_GT(api_port_, 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The fake model on every purpose; the brain on or off; the HTTP ingest plug-in enabled on
  // `ingest_port` with every other setting at its default; WeChat off (it would start a login).
  void PrepareDatabase(const std::string& model_base, bool brain, int ingest_port) {
    auto database = db::Init(Context::Background(), "mavrel.db", "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();
    models::LLMChannel channel;
    models::LLMChannelModel model;
    ASSERT_NO_FATAL_FAILURE(e2e::PutFakeModel(**database, model_base, true, &channel, &model));
    for (const char* purpose : {"brain_thinking", "default"}) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutRoute(**database, purpose, channel.id, model.id, 4));
    }
    auto cipher = secret::Cipher::LoadOrCreate(data_dir_);
    ASSERT_TRUE(cipher) << cipher.error().message();
    auto cfg = config::Manager::New(database->get(), cipher->get());
    ASSERT_NE(cfg, nullptr);
    ASSERT_TRUE(cfg->Set(Context::Background(), "brain.enabled", brain, "test"));
    cfg.reset();
    json manifest = plugins::httpapi::Manifest();
    json ingest = json::object();
    for (const auto& [key, entry] : manifest["config_schema"].items()) {
      ingest[key] = entry["default"];
    }
    ingest["listen_port"] = ingest_port;
    ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, manifest, ingest, true));
    ASSERT_NO_FATAL_FAILURE(
        e2e::PutPluginState(**database, plugins::wechat::Manifest(), json::object(), false));
    ASSERT_TRUE(db::Close(database->get()));
  }

  std::unique_ptr<e2e::Runtime> Start() {
    const std::string config = e2e::WriteBootstrapFile(
        dir_, {.api_port = api_port_, .data_dir = data_dir_, .hooks_config = true});
    auto runtime = e2e::Runtime::Start(dir_.string(), config);
    if (runtime == nullptr) return nullptr;
    EXPECT_TRUE(runtime->log().WaitFor("\"api.listen\"", kWait))
        << runtime->log().Text() << runtime->err().Text();
    return runtime;
  }

  std::pair<int, json> API(const std::string& method, const std::string& path,
                           const json& body = nullptr) {
    return e2e::CallAPI(api_port_, method, path, body.is_null() ? "" : body.dump());
  }
  std::pair<int, json> SetSetting(const std::string& key, const json& value) {
    return API("PUT", "/api/config/" + key, json{{"value", value}});
  }
  std::pair<int, json> SetPluginConfig(const json& config) {
    return API("PUT", "/api/plugins/http-api/config", json{{"config", config}});
  }

  // The status of an ingest on `port` with `token` as its bearer (none when empty).
  static int IngestStatus(int port, const std::string& token, int n) {
    HttpHeaders headers{{"Content-Type", "application/json"}};
    if (!token.empty()) headers.Set("Authorization", "Bearer " + token);
    auto r = e2e::Request(port, "POST", "/ingest", headers,
                          json{{"text", "m" + std::to_string(n)}, {"chat_id", "c1"}}.dump());
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->status : 0;
  }

  fs::path dir_;
  std::string data_dir_;
  int api_port_ = 0;
};

// The ingest's token and listen port, set through the settings route and through the plug-in
// route: each protects the ingest (401 without it) and moves the listener where it is shown,
// and both routes show the same value, also after a restart. A mask sent back on either route
// keeps the token and is never taken as one.
TEST_F(SettingsE2ETest, IngestTokenAndPortThroughEitherRouteHoldAcrossARestart) {
  const int first = e2e::FreePort(), second = e2e::FreePort(), third = e2e::FreePort();
  ASSERT_TRUE(first > 0 && second > 0 && third > 0);
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase("http://127.0.0.1:1/v1", false, first));
  auto runtime = Start();
  ASSERT_NE(runtime, nullptr);
  int n = 0;
  ASSERT_EQ(IngestStatus(first, "", n++), 200) << "a loopback listener without a token admits";

  // Through the settings route.
  ASSERT_EQ(SetSetting("http_api.auth_token", "tok-settings").first, 200);
  EXPECT_EQ(IngestStatus(first, "", n++), 401);
  EXPECT_EQ(IngestStatus(first, "wrong", n++), 401);
  EXPECT_EQ(IngestStatus(first, "tok-settings", n++), 200);
  ASSERT_EQ(SetSetting("http_api.listen_port", second).first, 200);
  EXPECT_EQ(IngestStatus(second, "", n++), 401);
  EXPECT_EQ(IngestStatus(second, "tok-settings", n++), 200);
  const std::string mask(plugins::kSecretMask);
  for (const char* m : {"***", "****", mask.c_str()}) {
    EXPECT_EQ(SetSetting("http_api.auth_token", m).first, 200);
    EXPECT_EQ(SetPluginConfig({{"auth_token", m}}).first, 200);
  }
  EXPECT_EQ(IngestStatus(second, "tok-settings", n++), 200) << "a mask kept the token";
  EXPECT_EQ(IngestStatus(second, "****", n++), 401);
  auto [st, shown] = API("GET", "/api/plugins/http-api/config");
  ASSERT_EQ(st, 200);
  EXPECT_EQ(shown["config"]["listen_port"], second);
  EXPECT_EQ(shown["config"]["auth_token"], mask);
  EXPECT_EQ(API("GET", "/api/config/http_api.auth_token").second["http_api.auth_token"], mask);

  ASSERT_EQ(runtime->Stop().code, 0);
  runtime = Start();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(IngestStatus(second, "", n++), 401) << "after a restart";
  EXPECT_EQ(IngestStatus(second, "tok-settings", n++), 200);

  // Through the plug-in route; the settings route then shows what it set.
  ASSERT_EQ(SetPluginConfig({{"auth_token", "tok-plugin"}, {"listen_port", third}}).first, 200);
  EXPECT_EQ(IngestStatus(third, "", n++), 401);
  EXPECT_EQ(IngestStatus(third, "tok-settings", n++), 401);
  EXPECT_EQ(IngestStatus(third, "tok-plugin", n++), 200);
  auto [all_st, all] = API("GET", "/api/config");
  ASSERT_EQ(all_st, 200);
  EXPECT_EQ(all["http_api.listen_port"], third);
  EXPECT_EQ(all["http_api.auth_token"], mask);
  EXPECT_EQ(API("GET", "/api/config/http_api.listen_port").second["http_api.listen_port"], third);

  ASSERT_EQ(runtime->Stop().code, 0);
  runtime = Start();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(IngestStatus(third, "", n++), 401) << "after a restart";
  EXPECT_EQ(IngestStatus(third, "tok-plugin", n++), 200);
  // Refused values change nothing: a port past the range, a token with a NUL.
  EXPECT_EQ(SetSetting("http_api.listen_port", 70000).first, 400);
  EXPECT_EQ(SetSetting("http_api.auth_token", std::string("a\0b", 3)).first, 400);
  EXPECT_EQ(SetPluginConfig({{"listen_port", -1}}).first, 400);
  EXPECT_EQ(IngestStatus(third, "tok-plugin", n++), 200);
  EXPECT_EQ(runtime->Stop().code, 0);
}

// A good value of a module's setting takes effect in the component that reads it: the brain's
// time zone in the prompt the model is given, a disabled tool in the registry's list and out
// of the model's tools; a mistyped zone or tool name is refused and changes neither.
TEST_F(SettingsE2ETest, GoodValuesTakeEffectWhereTheyAreRead) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  const fakes::Script idle{
      .text = "空闲。",
      .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}};
  (*fake)->SetDefault(idle);
  const int ingest = e2e::FreePort();
  ASSERT_GT(ingest, 0);
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase((*fake)->BaseURL() + "/v1", true, ingest));
  auto runtime = Start();
  ASSERT_NE(runtime, nullptr);

  EXPECT_EQ(SetSetting("brain.timezone", "Asai/Shanghai").first, 400);
  EXPECT_EQ(SetSetting("tools.disabled_tools", "terminl").first, 400);
  ASSERT_EQ(SetSetting("brain.timezone", "Asia/Tokyo").first, 200);
  ASSERT_EQ(SetSetting("tools.disabled_tools", "terminal").first, 200);

  auto [st, tools] = API("GET", "/api/tools");
  ASSERT_EQ(st, 200);
  bool listed = false;
  for (const json& t : tools) {
    if (t.value("name", "") != "terminal") continue;
    listed = true;
    EXPECT_EQ(t["enabled"], false) << t.dump();
  }
  EXPECT_TRUE(listed) << tools.dump();

  // The message wakes the brain; its next think is built with both changes.
  ASSERT_EQ(IngestStatus(ingest, "", 1), 200);
  std::optional<fakes::RecordedRequest> seen;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    for (const fakes::RecordedRequest& r : (*fake)->Requests()) {
      if (e2e::RequestText(r).find("Asia/Tokyo (UTC+09:00)") != std::string::npos) seen = r;
    }
    if (!seen) (*fake)->WaitForRequests((*fake)->RequestCount() + 1, std::chrono::seconds(1));
  }
  ASSERT_TRUE(seen) << "no prompt after the change names the zone";
  ASSERT_TRUE(seen->json.contains("tools")) << seen->json.dump().substr(0, 400);
  for (const json& t : seen->json["tools"]) {
    EXPECT_NE(t.value("function", json::object()).value("name", ""), "terminal");
  }
  EXPECT_EQ(runtime->Stop().code, 0);
}

}  // namespace
}  // namespace mavrel
