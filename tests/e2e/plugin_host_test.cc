// Runs the built mavrel executable with test plug-ins (bus peers) in its plug-in directory and
// checks what they reach through the start-up wiring: the agent-control subjects, the brain's
// module state in the status reply, and event subscriptions while the console stream is open;
// and how the runtime walks its in-process plug-ins and stops its control API.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/temp_dir.h"
#include "src/base/websocket_client.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/models/llm.h"
#include "src/plugins/feishu/plugin.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/tailscale/plugin.h"
#include "src/plugins/telegrambot/plugin.h"
#include "src/plugins/wechat/plugin.h"
#include "src/secret/cipher.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/plugins/bus_peer.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using e2e::kWait;
using e2e::Runtime;

constexpr char kHostToken[] = "e2e-plugin-host-token-0123456789";

class PluginHostE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempDirPattern("mavrel_plugin_host_e2e");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_dir_ = (dir_ / "data").string();
    for (const char* sub : {"data", "plugins", "skills", "applications", "user_applications"}) {
      fs::create_directories(dir_ / sub);
    }
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    api_port_ = e2e::FreePort();
    ASSERT_GT(api_port_, 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One model on the fake; the brain off; the in-process plug-ins that need credentials off,
  // but for those named in `enabled` (plug-in id to settings); Tailscale enabled with
  // `tailscale` as its settings when given.
  void PrepareDatabase(const std::string& model_base, const json& tailscale = nullptr,
                       const json& enabled = json::object()) {
    auto database = db::Init(Context::Background(), "mavrel.db", "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_NO_FATAL_FAILURE(e2e::PutFakeModel(**database, model_base));
    for (const json& manifest : {plugins::httpapi::Manifest(), plugins::wechat::Manifest(),
                                 plugins::telegrambot::Manifest(),
                                 plugins::feishu::Plugin::NewInProcess()->Manifest()}) {
      const std::string id = manifest["id"].get<std::string>();
      const bool on = enabled.contains(id);
      ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, manifest, on ? enabled[id] : json::object(), on));
    }
    if (!tailscale.is_null()) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, plugins::tailscale::Manifest(), tailscale, true));
    }
    auto cipher = secret::Cipher::LoadOrCreate(data_dir_);
    ASSERT_TRUE(cipher) << cipher.error().message();
    auto cfg = config::Manager::New(database->get(), cipher->get());
    ASSERT_NE(cfg, nullptr);
    ASSERT_TRUE(cfg->Set(Context::Background(), "brain.enabled", false, "test"));
    cfg.reset();
    ASSERT_TRUE(db::Close(database->get()));
  }

  std::string WriteBootstrap(const std::string& token = kHostToken) {
    return e2e::WriteBootstrapFile(dir_, {.api_port = api_port_, .api_auth_token = token, .data_dir = data_dir_});
  }

  // A bus peer (no platform) granted `caps` that sends `after_load` to the host once it is loaded.
  void WritePlugin(const std::string& id, const std::vector<std::string>& caps, const json& after_load) {
    fs::create_directories(dir_ / "plugins" / id);
    std::string joined;
    for (const std::string& c : caps) joined += (joined.empty() ? "" : ",") + c;
    json manifest = {{"id", id},
                     {"name", id},
                     {"version", "1.0.0"},
                     {"type", "extension"},
                     {"trust", "builtin"},
                     {"command", {"/usr/bin/python3", testplugins::BusPeerScript(), "normal", "--caps", joined,
                                  "--after-load", after_load.dump()}},
                     {"capabilities", {{"wants", caps}}}};
    std::ofstream(dir_ / "plugins" / id / "manifest.json") << manifest.dump();
  }

  // The answer envelope of the plug-in's after-load request `n`, from its standard error as the
  // plug-in's runtime console keeps it (the log holds only a bounded, cut share of standard
  // error); null when the line does not come.
  json AfterLoadAnswer(e2e::Output& log, const std::string& plugin, int n, const std::string& method) {
    (void)log;
    const std::string prefix = "after-load " + std::to_string(n) + " " + method + ": ";
    const auto end = std::chrono::steady_clock::now() + e2e::kWait;
    while (std::chrono::steady_clock::now() < end) {
      auto [status, logs] = Call("GET", "/api/plugins/" + plugin + "/runtime/logs?limit=500");
      if (status == 200 && logs.is_object() && logs.contains("items")) {
        for (const json& item : logs["items"]) {
          const std::string line = item.value("content", "");
          if (item.value("stream", "") == "stderr" && line.starts_with(prefix)) {
            return json::parse(line.substr(prefix.size()), nullptr, false);
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  std::pair<int, json> Call(const std::string& method, const std::string& path,
                            const std::string& token = kHostToken) {
    HttpHeaders headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) headers.Set("Authorization", "Bearer " + token);
    auto r = e2e::Request(api_port_, method, path, std::move(headers));
    if (!r) return {0, json(r.error().message())};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  fs::path dir_;
  std::string data_dir_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  int api_port_ = 0;
};

TEST_F(PluginHostE2ETest, APlugInClosesAChildChainAndStatusShowsTheModules) {
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase(fake_->BaseURL() + "/v1"));
  WritePlugin("chains", {"chain.child.create", "chain.close"},
              json::array({{{"method", "chain.child.create"}, {"params", {{"purpose", "a conversation"}}}},
                           {{"method", "chain.close"}, {"params", {{"chain_id", "$0.chain_id"}, {"reason", "done"}}}}}));
  auto runtime = Runtime::Start(dir_.string(), WriteBootstrap());
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"")) << log.Text() << runtime->err().Text();

  const json created = AfterLoadAnswer(log, "chains", 0, "chain.child.create");
  ASSERT_EQ(created.value("kind", ""), "RESPONSE") << created.dump() << log.Text();
  const std::string child = created["result"].value("chain_id", "");
  ASSERT_FALSE(child.empty()) << created.dump();
  const json closed = AfterLoadAnswer(log, "chains", 1, "chain.close");
  ASSERT_EQ(closed.value("kind", ""), "RESPONSE") << closed.dump() << log.Text();
  EXPECT_EQ(closed["result"]["closed"], true) << closed.dump();
  EXPECT_EQ(closed["result"]["status"], "completed") << closed.dump();
  // The store holds the closed chain.
  auto [status, chain] = Call("GET", "/api/chains/" + child);
  ASSERT_EQ(status, 200) << chain.dump();
  EXPECT_EQ(chain.value("status", ""), "completed") << chain.dump();

  // The status reply follows the brain's module switches.
  auto [stopped_status, stopped] = Call("POST", "/api/modules/maintenance/stop");
  ASSERT_EQ(stopped_status, 200) << stopped.dump();
  auto [before_status, before] = Call("GET", "/api/status");
  ASSERT_EQ(before_status, 200) << before.dump();
  EXPECT_EQ(before["modules"]["maintenance"], false) << before.dump();
  auto [started_status, started] = Call("POST", "/api/modules/maintenance/start");
  ASSERT_EQ(started_status, 200) << started.dump();
  auto [after_status, after] = Call("GET", "/api/status");
  ASSERT_EQ(after_status, 200) << after.dump();
  EXPECT_EQ(after["modules"]["maintenance"], true) << after.dump();

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << runtime->err().Text();
}

TEST_F(PluginHostE2ETest, TwoPlugInsSubscribedToEverythingStayQuietWithTheConsoleOpen) {
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase(fake_->BaseURL() + "/v1"));
  const json subscribe = json::array({{{"method", "event.subscribe"}, {"params", {{"pattern", "*"}}}}});
  WritePlugin("peer-a", {"event.subscribe"}, subscribe);
  WritePlugin("peer-b", {"event.subscribe"}, subscribe);
  auto runtime = Runtime::Start(dir_.string(), WriteBootstrap());
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"")) << log.Text() << runtime->err().Text();
  for (const char* id : {"peer-a", "peer-b"}) {
    const json answer = AfterLoadAnswer(log, id, 0, "event.subscribe");
    ASSERT_EQ(answer.value("kind", ""), "RESPONSE") << id << " " << answer.dump() << log.Text();
  }

  // The console's stream sees every console event of the plug-ins. Nothing happens from now
  // on, so the deliveries it shows over a bounded window stay few; fed back into each other
  // they would run without end.
  ASSERT_TRUE(log.WaitFor("\"api.listen\"")) << log.Text();
  auto stream = WebSocketClient::Connect(
      Context::Background(), "ws://127.0.0.1:" + std::to_string(api_port_) + "/ws/brain?token=" + kHostToken);
  ASSERT_TRUE(stream) << stream.error().message();
  int deliveries = 0;
  int frames = 0;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
    while (frames < 2000) {
      auto m = (*stream)->Read(ctx);
      if (!m) break;
      ++frames;
      json e = json::parse(m->data, nullptr, false);
      if (e.value("type", "") == "plugin.runtime.output" && e["data"].value("method", "") == "event.deliver") {
        ++deliveries;
      }
    }
  }
  EXPECT_LE(deliveries, 4) << frames << " frames";
  EXPECT_LT(frames, 2000);

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << runtime->err().Text();
}

// A Tailscale node in userspace mode hands tailnet connections to the host's loopback. Enabled
// with an auth key, it makes the control API keep a token: one is created and stored before the
// node joins, written for the operator to a file of the data directory, and then demanded on a
// loopback bind as elsewhere.
TEST_F(PluginHostE2ETest, ATailnetNodeMakesTheControlAPIDemandAToken) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  for (const char* prog : {"tailscaled", "tailscale"}) {
    fs::copy_file(fs::path(MAVREL_TAILSCALE_FAKES) / prog, bin / prog);
    fs::permissions(bin / prog, fs::perms::owner_all);
  }
  constexpr char kAuthKey[] = "tskey-e2e-SECRET";
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase(fake_->BaseURL() + "/v1",
                                          json{{"auth_key", kAuthKey}, {"state_dir", (dir_ / "ts").string()}}));
  auto runtime = Runtime::Start(dir_.string(), WriteBootstrap(""), {"PATH=" + bin.string() + ":/usr/bin:/bin"});
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"")) << log.Text() << runtime->err().Text();
  ASSERT_TRUE(log.WaitFor("\"tailscale.node_online\"")) << log.Text();
  ASSERT_FALSE(e2e::RecordsOf(log.Text(), "api.auth_token_created").empty()) << log.Text();

  const fs::path file = dir_ / "data" / "api_auth_token";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string token;
  std::getline(in, token);
  ASSERT_EQ(token.size(), 64u) << token;

  auto [open_status, open_body] = Call("GET", "/api/status", "");
  EXPECT_EQ(open_status, 401) << open_body.dump();
  auto [status, body] = Call("GET", "/api/status", token);
  EXPECT_EQ(status, 200) << body.dump();
  auto [auth_status, auth] = Call("GET", "/api/auth/token", token);
  ASSERT_EQ(auth_status, 200) << auth.dump();
  EXPECT_EQ(auth["required"], true) << auth.dump();
  EXPECT_EQ(auth["configured"], true) << auth.dump();

  ExitStatus stopped = runtime->Stop();
  EXPECT_TRUE(stopped.Success()) << stopped.String() << "\n" << runtime->err().Text();
  EXPECT_EQ(log.Text().find(token), std::string::npos) << "the token never reaches the log";
  EXPECT_EQ(log.Text().find(kAuthKey), std::string::npos);
}

// The in-process plug-ins are walked in the order they are registered: HTTP API, Telegram,
// Feishu, WeChat and Tailscale are loaded in that order in phase "perception", and MavrelIM,
// which needs agent access, after them in phase "brain". The plug-in console numbers its
// entries across plug-ins, so the first "loading plugin" entry of each shows the order.
TEST_F(PluginHostE2ETest, InProcessPlugInsLoadInTheirRegisteredOrder) {
  // HTTP API and WeChat on loopback ports (WeChat's on one nobody listens on); Telegram and
  // Feishu without credentials, so their start fails after it began.
  const json http_api_manifest = plugins::httpapi::Manifest();
  json http_api = json::object();
  for (const auto& [key, entry] : http_api_manifest["config_schema"].items()) {
    http_api[key] = entry["default"];
  }
  http_api["listen_host"] = "127.0.0.1";
  http_api["listen_port"] = e2e::FreePort();
  const json enabled = {{"http-api", http_api},
                        {"telegram-bot", json::object()},
                        {"feishu", json::object()},
                        {"wechat", {{"api_base", "http://127.0.0.1:" + std::to_string(e2e::FreePort())}}}};
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase(fake_->BaseURL() + "/v1", json::object(), enabled));
  auto runtime = Runtime::Start(dir_.string(), WriteBootstrap());
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"")) << log.Text() << runtime->err().Text();

  const std::vector<std::string> order = {"http-api", "telegram-bot", "feishu", "wechat", "tailscale", "mavrel-im"};
  std::vector<std::pair<uint64_t, std::string>> loads;
  for (const std::string& id : order) {
    auto [status, logs] = Call("GET", "/api/plugins/" + id + "/runtime/logs");
    ASSERT_EQ(status, 200) << id << " " << logs.dump();
    for (const json& entry : logs["items"]) {
      if (entry.value("content", "") == "loading plugin") {
        loads.emplace_back(entry["sequence"].get<uint64_t>(), id);
        break;
      }
    }
  }
  std::sort(loads.begin(), loads.end());
  std::vector<std::string> got;
  for (const auto& [sequence, id] : loads) got.push_back(id);
  EXPECT_EQ(got, order);
  // The starts that failed are reported in the same order.
  std::vector<std::string> failed;
  for (const json& r : e2e::RecordsOf(log.Text(), "app.pt_plugin.start_failed")) {
    failed.push_back(r.value("plugin", ""));
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"telegram-bot", "feishu"})) << log.Text();

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << runtime->err().Text();
}

// A request still being read when the runtime stops holds the control API's graceful stop
// past its grace time: the "api" shutdown step reports that as an error, not as success, and
// the other steps still run. (The body declared is large enough that its time to arrive
// outlasts the grace time.)
TEST_F(PluginHostE2ETest, AControlAPIStopThatOutlastsItsGraceIsAnError) {
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase(fake_->BaseURL() + "/v1"));
  auto runtime = Runtime::Start(dir_.string(), WriteBootstrap());
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"")) << log.Text() << runtime->err().Text();
  ASSERT_TRUE(log.WaitFor("\"api.listen\"")) << log.Text();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(api_port_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const std::string head = "PUT /api/config/brain.enabled HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(api_port_) + "\r\nAuthorization: Bearer " + kHostToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: 4194304\r\n"
                           "Expect: 100-continue\r\n\r\n{\"value\":";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The interim answer comes once the headers are read: the request is in flight from here.
  std::string got;
  char buf[256];
  while (got.find("100 Continue") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }

  ExitStatus st = runtime->Stop();
  ::close(fd);
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << runtime->err().Text();
  std::vector<std::string> api_errors;
  for (const json& r : e2e::RecordsOf(log.Text(), "lifecycle.shutdown.error")) {
    if (r.value("phase", "") == "api") api_errors.push_back(r.value("err", ""));
  }
  EXPECT_EQ(api_errors, (std::vector<std::string>{"context deadline exceeded"})) << log.Text();
  // The steps after "api" ran all the same.
  std::vector<std::string> steps;
  for (const json& r : e2e::RecordsOf(log.Text(), "lifecycle.shutdown")) steps.push_back(r.value("phase", ""));
  EXPECT_NE(std::find(steps.begin(), steps.end(), "plugins"), steps.end()) << log.Text();
}

}  // namespace
}  // namespace mavrel
