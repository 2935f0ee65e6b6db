// Runs the built mavrel executable and drives its control API over real HTTP and WebSocket on
// 127.0.0.1: the token guard and its sources, renewal of the token, the LLM routes against the
// fake model server, the event stream, and the start-up refusals of the API phase.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/http_client.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/temp_dir.h"
#include "src/base/websocket_client.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/models/llm.h"
#include "src/models/plugin.h"
#include "src/models/record.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/wechat/plugin.h"
#include "src/secret/cipher.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using e2e::kWait;

constexpr char kAdminToken[] = "e2e-admin-token-0123456789";
constexpr char kUnauthorized[] = R"({"error":"unauthorized"})";

class ControlAPIE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempDirPattern("mavrel_api_e2e");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_dir_ = (dir_ / "data").string();
    fs::create_directories(data_dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One channel with one model on the fake; the brain switched off; the HTTP ingest plug-in
  // on `ingest_port` (0: none) and WeChat off (it would start a login).
  void PrepareDatabase(const std::string& model_base, int ingest_port) {
    auto database = db::Init(Context::Background(), "mavrel.db", "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();
    models::LLMChannel channel;
    models::LLMChannelModel model;
    ASSERT_NO_FATAL_FAILURE(e2e::PutFakeModel(**database, model_base, false, &channel, &model));
    channel_id_ = channel.id;
    model_id_ = model.id;

    auto cipher = secret::Cipher::LoadOrCreate(data_dir_);
    ASSERT_TRUE(cipher) << cipher.error().message();
    auto cfg = config::Manager::New(database->get(), cipher->get());
    ASSERT_NE(cfg, nullptr);
    ASSERT_TRUE(cfg->Set(Context::Background(), "brain.enabled", false, "test"));
    cfg.reset();

    json manifest = plugins::httpapi::Manifest();
    json ingest = json::object();
    for (const auto& [key, entry] : manifest["config_schema"].items()) {
      ingest[key] = entry["default"];
    }
    ingest["listen_host"] = "127.0.0.1";
    ingest["listen_port"] = ingest_port;
    ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, manifest, ingest, ingest_port != 0));
    ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, plugins::wechat::Manifest(), json::object(), false));
    ASSERT_TRUE(db::Close(database->get()));
  }

  std::string WriteBootstrap(const std::string& host, int port, const std::string& token) {
    return e2e::WriteBootstrapFile(dir_, {.api_host = host,
                                          .api_port = port,
                                          .api_auth_token = token,
                                          .data_dir = data_dir_,
                                          .hooks_config = true});
  }

  std::unique_ptr<e2e::Runtime> Start(const std::string& config) {
    return e2e::Runtime::Start(dir_.string(), config);
  }

  HttpResponse Do(const std::string& method, const std::string& path, HttpHeaders headers = {},
                  const std::string& body = "") {
    auto r = e2e::Request(api_port_, method, path, std::move(headers), body);
    EXPECT_TRUE(r) << method << " " << path << ": " << r.error().message();
    return r ? *r : HttpResponse{};
  }
  // The runtime (the ingest plug-in on `ingest_port`, 0: none) under a descriptor limit of
  // `file_limit`, its API answering on `api_port`; this side's own limit raised, as it needs a
  // descriptor for each of its connections.
  std::unique_ptr<e2e::Runtime> StartUnderFileLimit(int api_port, int ingest_port,
                                                    int file_limit) {
    PrepareDatabase("http://127.0.0.1:1/v1", ingest_port);
    api_port_ = api_port;
    auto runtime = e2e::Runtime::Start(dir_.string(), WriteBootstrap("127.0.0.1", api_port, ""),
                                       {}, file_limit);
    if (runtime == nullptr) return nullptr;
    EXPECT_TRUE(runtime->log().WaitFor("\"api.listen\"", kWait))
        << runtime->log().Text() << runtime->err().Text();
    EXPECT_EQ(Do("GET", "/api/health").status, 200);
    rlimit own{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    own.rlim_cur = own.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &own);
    return runtime;
  }
  static HttpHeaders Bearer(const std::string& token) {
    HttpHeaders h;
    h.Set("Authorization", "Bearer " + token);
    return h;
  }

  fs::path dir_;
  std::string data_dir_;
  int api_port_ = 0;  // of Do
  int64_t channel_id_ = 0;
  int64_t model_id_ = 0;
};

TEST_F(ControlAPIE2ETest, TokenGuardRenewalLLMRoutesAndTheStream) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  const int api_port = e2e::FreePort();
  const int ingest_port = e2e::FreePort();
  ASSERT_GT(api_port, 0);
  ASSERT_GT(ingest_port, 0);
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase((*fake)->BaseURL() + "/v1", ingest_port));
  api_port_ = api_port;
  auto runtime = Start(WriteBootstrap("127.0.0.1", api_port, kAdminToken));
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"", kWait)) << log.Text() << runtime->err().Text();
  // The control API listens in the background once start-up is done.
  ASSERT_TRUE(log.WaitFor("\"api.listen\"", kWait)) << log.Text() << runtime->err().Text();
  {
    // The API phase is the last one started.
    std::string text = log.Text();
    size_t at = text.find("\"app.started\"");
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find(R"("api"])"), std::string::npos) << line;
  }

  // Open paths and preflights pass without a token; every guarded path answers the same 401.
  for (const char* path : {"/api/health", "/api/status/health", "/health"}) {
    SCOPED_TRACE(path);
    EXPECT_NE(Do("GET", path).status, 401);
  }
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
  EXPECT_NE(Do("OPTIONS", "/api/status").status, 401);
  for (const char* path : {"/api/status", "/api/llm/channels", "/api/auth/token",
                           "/api/llm/dashboard", "/ws/brain", "/api/no-such-route"}) {
    SCOPED_TRACE(path);
    HttpResponse r = Do("GET", path);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorized);
    EXPECT_EQ(r.body.size(), 24u);
    EXPECT_EQ(r.headers.GetOr("WWW-Authenticate"), "Bearer realm=\"mavrel-api\"");
  }

  // The token's sources.
  struct Source {
    const char* name;
    std::string path;
    HttpHeaders headers;
    int status;
  };
  HttpHeaders own;
  own.Set("X-Mavrel-Token", kAdminToken);
  const Source sources[] = {
      {"bearer", "/api/status", Bearer(kAdminToken), 200},
      {"header", "/api/status", own, 200},
      {"token query", std::string("/api/status?token=") + kAdminToken, {}, 200},
      {"access_token query", std::string("/api/status?access_token=") + kAdminToken, {}, 200},
      {"wrong token", "/api/status", Bearer("not-the-token"), 401},
      {"token prefix", "/api/status", Bearer(std::string(kAdminToken).substr(0, 10)), 401},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(Do("GET", s.path, s.headers).status, s.status);
  }

  // Token status, then renewal: the new token works on the next request, the old one no more.
  HttpResponse status = Do("GET", "/api/auth/token", Bearer(kAdminToken));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(json::parse(status.body).value("configured", false), true) << status.body;
  HttpResponse renewed = Do("POST", "/api/auth/token/regenerate", Bearer(kAdminToken));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const std::string token = json::parse(renewed.body).value("token", "");
  ASSERT_FALSE(token.empty()) << renewed.body;
  EXPECT_NE(token, kAdminToken);
  EXPECT_EQ(Do("GET", "/api/status", Bearer(kAdminToken)).status, 401);
  EXPECT_EQ(Do("GET", "/api/status", Bearer(token)).status, 200);

  // The LLM routes on the prepared channel and the fake model server.
  HttpResponse channels = Do("GET", "/api/llm/channels", Bearer(token));
  ASSERT_EQ(channels.status, 200) << channels.body;
  EXPECT_EQ(channels.headers.GetOr("Content-Type"), "application/json");
  ASSERT_EQ(json::parse(channels.body).size(), 1u) << channels.body;
  const std::string channel = "/api/llm/channels/" + std::to_string(channel_id_);
  HttpResponse tested = Do("POST", channel + "/test", Bearer(token));
  ASSERT_EQ(tested.status, 200) << tested.body;
  json probe = json::parse(tested.body);
  EXPECT_EQ(probe["ok"], true);
  EXPECT_EQ(probe["channel_model_id"], model_id_);
  EXPECT_GE((*fake)->RequestCount(), 1u);
  (*fake)->Enqueue({.status = 500});
  HttpResponse failed = Do("POST", "/api/llm/models/" + std::to_string(model_id_) + "/probe",
                           Bearer(token));
  EXPECT_EQ(failed.status, 400) << failed.body;
  HttpResponse cleared =
      Do("POST", "/api/llm/models/" + std::to_string(model_id_) + "/clear-cooldown",
         Bearer(token));
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, "{\"ok\":true}\n");
  for (const std::string& path : {channel + "/stats", std::string("/api/llm/logs?limit=5"),
                                 std::string("/api/llm/dashboard?days=0&granularity=hour"),
                                 std::string("/api/llm/health")}) {
    SCOPED_TRACE(path);
    HttpResponse r = Do("GET", path, Bearer(token));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(json::parse(r.body, nullptr, false).is_structured()) << r.body;
  }
  HttpResponse dash = Do("GET", "/api/llm/dashboard?model_id=x", Bearer(token));
  EXPECT_EQ(dash.status, 400) << dash.body;

  // The stream: refused without the token, then open with it; a perception reaches it, and
  // SIGTERM closes it with 1001 before the server goes.
  const std::string ws_base = "ws://127.0.0.1:" + std::to_string(api_port) + "/ws/brain";
  auto refused = WebSocketClient::Connect(Context::Background(), ws_base);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().As<WebSocketHandshakeStatus>(), nullptr) << refused.error().message();
  EXPECT_EQ(refused.error().As<WebSocketHandshakeStatus>()->status, 401);
  auto stream = WebSocketClient::Connect(Context::Background(), ws_base + "?token=" + token);
  ASSERT_TRUE(stream) << stream.error().message();
  // The subscriptions are in place once the upgrade's open callback ran, which the client
  // does not see: messages are ingested until an event of their perception arrives.
  std::atomic<bool> seen{false};
  std::thread ingest([&] {
    for (int i = 0; i < 100 && !seen; ++i) {
      auto r = e2e::Ingest(ingest_port, R"({"text":"hi","chat_id":"c1"})");
      EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::optional<json> routed;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    while (auto m = (*stream)->Read(ctx)) {
      json e = json::parse(m->data);
      if (e.value("type", "").starts_with("perception.")) {
        routed = e;
        break;
      }
    }
  }
  seen = true;
  ingest.join();
  ASSERT_TRUE(routed.has_value()) << log.Text();
  EXPECT_EQ((*routed)["source"], "http-api") << routed->dump();

  // A console reads on while the runtime stops, so it answers the close.
  std::thread drain([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    while ((*stream)->Read(ctx)) {
    }
  });
  ExitStatus st = runtime->Stop();
  drain.join();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << runtime->err().Text();
  ASSERT_TRUE((*stream)->PeerClose().has_value());
  EXPECT_EQ((*stream)->PeerClose()->code, 1001);
  // The API's shutdown step runs first.
  const std::string text = log.Text();
  const size_t shutdown = text.find("\"lifecycle.shutdown\"");
  ASSERT_NE(shutdown, std::string::npos) << text;
  const std::string line = text.substr(shutdown, text.find('\n', shutdown) - shutdown);
  EXPECT_NE(line.find(R"("phase":"api")"), std::string::npos) << line;
}

// With few descriptors and more half-sent requests than that, the control API and the
// ingest listener still answer a client that sends its request at once: each listener keeps
// to its share of descriptors and makes room by closing the connection that has waited
// longest. Every half-sent one is closed once its time for the head has run out.
TEST_F(ControlAPIE2ETest, HalfSentRequestsBeyondTheDescriptorLimitLeaveTheListenersAnswering) {
  const int api_port = e2e::FreePort();
  const int ingest_port = e2e::FreePort();
  ASSERT_GT(api_port, 0);
  ASSERT_GT(ingest_port, 0);
  constexpr int kFileLimit = 256;
  auto runtime = StartUnderFileLimit(api_port, ingest_port, kFileLimit);
  ASSERT_NE(runtime, nullptr);
  ASSERT_FALSE(HasFailure());
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"http-api.started\"", kWait)) << log.Text() << runtime->err().Text();
  constexpr int kPerListener = 300;  // more than the runtime's whole limit, at each listener
  std::vector<int> half;
  auto open_half = [&](int port, const std::string& head) {
    for (int i = 0; i < kPerListener; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      half.push_back(fd);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
  };
  const std::string host = "Host: 127.0.0.1\r\n";
  ASSERT_NO_FATAL_FAILURE(open_half(api_port, "GET /api/health HTTP/1.1\r\n" + host));
  ASSERT_NO_FATAL_FAILURE(open_half(ingest_port, "POST /ingest HTTP/1.1\r\n" + host));

  HttpResponse health = Do("GET", "/api/health");
  EXPECT_EQ(health.status, 200) << health.body;
  auto ingested = e2e::Ingest(ingest_port, R"({"text":"through","chat_id":"c1","message_id":"m1"})");
  ASSERT_TRUE(ingested) << ingested.error().message();
  EXPECT_EQ(ingested->status, 200) << ingested->body;

  // None of the half-sent requests is kept beyond its time for the head.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  size_t open = half.size();
  std::vector<bool> closed(half.size(), false);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < half.size(); ++i) {
      if (closed[i]) continue;
      pollfd p{.fd = half[i], .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 0) == 1) {
        char buf[256];
        ssize_t n = ::recv(half[i], buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
          closed[i] = true;
          --open;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(open, 0u) << "connections still open";
  for (int fd : half) ::close(fd);
  // The listeners said so, each in its own records.
  std::set<std::string> reported;
  for (const json& r : e2e::RecordsOf(log.Text(), "http.connections_shed")) {
    reported.insert(r.value("addr", ""));
    EXPECT_LE(r.value("limit", 0), kFileLimit / 4) << r.dump();
  }
  EXPECT_TRUE(reported.contains("127.0.0.1:" + std::to_string(api_port))) << log.Text();
  EXPECT_TRUE(reported.contains("127.0.0.1:" + std::to_string(ingest_port))) << log.Text();

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << runtime->err().Text();
}

// One client holds the event stream open 300 times under a descriptor limit of 1024 (a listener
// limit of 256, 128 streams): the streams beyond its share, a quarter of them, are refused 503,
// the console of another client (a browser on the same machine) still opens its stream, the
// control API keeps answering while they are open and after they close, and the refusals are
// all reported, those held back for the end of the report interval at the stop.
TEST_F(ControlAPIE2ETest, ManyOpenEventStreamsLeaveRoomForRequests) {
  const int api_port = e2e::FreePort();
  ASSERT_GT(api_port, 0);
  constexpr int kFileLimit = 1024;
  auto runtime = StartUnderFileLimit(api_port, 0, kFileLimit);
  ASSERT_NE(runtime, nullptr);
  ASSERT_FALSE(HasFailure());
  e2e::Output& log = runtime->log();
  constexpr int kStreams = 300;
  const std::string url = "ws://127.0.0.1:" + std::to_string(api_port) + "/ws/brain";
  std::vector<std::unique_ptr<WebSocketClient>> open;
  int refused = 0;
  for (int i = 0; i < kStreams; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    auto c = WebSocketClient::Connect(ctx, url);
    if (c) {
      open.push_back(std::move(*c));
      continue;
    }
    const WebSocketHandshakeStatus* st = c.error().As<WebSocketHandshakeStatus>();
    ASSERT_NE(st, nullptr) << c.error().message();
    EXPECT_EQ(st->status, 503) << c.error().message();
    ++refused;
  }
  // The streams take at most half of the listener's connections, one client a quarter of those.
  EXPECT_LE(open.size(), static_cast<size_t>(kFileLimit / 4 / 2 / 4));
  EXPECT_GT(open.size(), 0u);
  EXPECT_EQ(refused, kStreams - static_cast<int>(open.size()));
  {
    WebSocketOptions browser;
    browser.headers.Set("User-Agent", "Mozilla/5.0 (X11; Linux x86_64)");
    browser.headers.Set("Origin", "http://127.0.0.1:" + std::to_string(api_port));
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    auto console = WebSocketClient::Connect(ctx, url, browser);
    ASSERT_TRUE(console) << console.error().message();
    EXPECT_TRUE((*console)->Ping());
    (void)(*console)->Close();
  }
  for (int i = 0; i < 5; ++i) {
    HttpResponse health = Do("GET", "/api/health");
    EXPECT_EQ(health.status, 200) << health.body;
  }
  // The streams that are open are served as before.
  for (auto& c : open) EXPECT_TRUE(c->Ping());
  for (auto& c : open) (void)c->Close();
  open.clear();
  EXPECT_EQ(Do("GET", "/api/health").status, 200);
  auto again = WebSocketClient::Connect(Context::Background(), url);
  ASSERT_TRUE(again) << again.error().message();
  (void)(*again)->Close();

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << runtime->err().Text();
  int64_t reported = 0;
  for (const json& r : e2e::RecordsOf(log.Text(), "http.connections_shed")) {
    if (r.value("addr", "") == "127.0.0.1:" + std::to_string(api_port)) {
      reported += r.value("streams_refused", int64_t{0});
    }
  }
  EXPECT_EQ(reported, refused) << log.Text();
}

// SIGTERM with consoles watching the event stream: each stream gets a close frame, also the
// one whose console does not read (a tab in the background), and the runtime ends without
// waiting for them and without an error.
TEST_F(ControlAPIE2ETest, SIGTERMClosesOpenEventStreamsAndEndsWithoutAnError) {
  const int api_port = e2e::FreePort();
  ASSERT_GT(api_port, 0);
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase("http://127.0.0.1:1/v1", 0));
  api_port_ = api_port;
  auto runtime = Start(WriteBootstrap("127.0.0.1", api_port, ""));
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"api.listen\"", kWait)) << log.Text() << runtime->err().Text();
  ASSERT_EQ(Do("GET", "/api/health").status, 200);

  const std::string url = "ws://127.0.0.1:" + std::to_string(api_port) + "/ws/brain";
  std::vector<std::unique_ptr<WebSocketClient>> streams;
  for (int i = 0; i < 3; ++i) {
    auto c = WebSocketClient::Connect(Context::Background(), url);
    ASSERT_TRUE(c) << c.error().message();
    streams.push_back(std::move(*c));
  }
  // Two consoles read on; the third does not read until the runtime has gone.
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
      while (streams[i]->Read(ctx)) {
      }
    });
  }
  ExitStatus st = runtime->Stop();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << runtime->err().Text();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    while (streams[2]->Read(ctx)) {
    }
  }
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(streams[i]->PeerClose().has_value());
    EXPECT_EQ(streams[i]->PeerClose()->code, 1001);
  }
  for (const json& r : e2e::Records(log.Text())) {
    EXPECT_NE(r.value("level", ""), "ERROR") << r.dump();
  }
  EXPECT_NE(log.Text().find("\"lifecycle.shutdown\""), std::string::npos) << log.Text();
}

// What the runtime refuses to do is answered 4xx with the reason: closing the main chain, and
// an MCP server list whose server ends before its handshake, which is answered with what the
// server wrote last on its standard error (and that also reaches the runtime's own). The
// refused list is not kept.
TEST_F(ControlAPIE2ETest, RefusalsAreAnsweredWithTheirReason) {
  const int api_port = e2e::FreePort();
  ASSERT_GT(api_port, 0);
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase("http://127.0.0.1:1/v1", 0));
  api_port_ = api_port;
  auto runtime = Start(WriteBootstrap("127.0.0.1", api_port, ""));
  ASSERT_NE(runtime, nullptr);
  ASSERT_TRUE(runtime->log().WaitFor("\"api.listen\"", kWait))
      << runtime->log().Text() << runtime->err().Text();

  HttpResponse main = Do("GET", "/api/chains/main");
  ASSERT_EQ(main.status, 200) << main.body;
  const std::string main_id = json::parse(main.body).value("id", "");
  HttpResponse close = Do("POST", "/api/chains/" + main_id + "/close");
  EXPECT_EQ(close.status, 400) << close.body;
  EXPECT_EQ(json::parse(close.body), json({{"error", "main chain cannot be closed"}}));

  const std::string said = "Error: Cannot find module '/srv/server/index-MISSING.js'";
  const json servers = json::array(
      {{{"id", "broken"}, {"command", {"/bin/sh", "-c", "echo \"" + said + "\" >&2; exit 1"}}}});
  HttpHeaders headers;
  headers.Set("Content-Type", "application/json");
  HttpResponse save =
      Do("PUT", "/api/config/mcp.servers_json", headers, json({{"value", servers.dump()}}).dump());
  ASSERT_EQ(save.status, 400) << save.body;
  const json answer = json::parse(save.body);
  const std::string error = answer.value("error", "");
  EXPECT_EQ(error.rfind("broken initialize: ", 0), 0u) << error;
  EXPECT_NE(error.find(said), std::string::npos) << error;
  ASSERT_EQ(answer["servers"].size(), 1u) << save.body;
  EXPECT_EQ(answer["servers"][0]["id"], "broken");
  EXPECT_EQ(answer["servers"][0]["state"], "failed");
  EXPECT_EQ(answer["servers"][0]["stderr"], said);
  EXPECT_NE(runtime->err().Text().find(said), std::string::npos) << runtime->err().Text();

  HttpResponse running = Do("GET", "/api/mcp/servers");
  ASSERT_EQ(running.status, 200);
  EXPECT_EQ(json::parse(running.body)["servers"], json::array()) << running.body;
  HttpResponse stored = Do("GET", "/api/config/mcp.servers_json");
  EXPECT_EQ(stored.body.find("broken"), std::string::npos) << stored.body;
}

TEST_F(ControlAPIE2ETest, StartUpRefusals) {
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase("http://127.0.0.1:1/v1", 0));
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string token;
    std::string error;  // in standard error
  };
  const Case cases[] = {
      {"any address without a token", "0.0.0.0", e2e::FreePort(), "",
       "api_auth_token is required when api_host \"0.0.0.0\" is not loopback-only; set "
       "API_AUTH_TOKEN or bind 127.0.0.1/localhost/::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = Start(WriteBootstrap(c.host, c.port, c.token));
    ASSERT_NE(runtime, nullptr);
    ExitStatus st = runtime->Wait();
    EXPECT_FALSE(st.Success()) << st.String();
    const std::string err = runtime->err().Text();
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(runtime->log().Text().find("\"app.started\""), std::string::npos);
  }
}

}  // namespace
}  // namespace mavrel
