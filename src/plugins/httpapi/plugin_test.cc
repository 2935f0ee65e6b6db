/*
 * Drives the plug-in through real sockets on loopback and checks both directions of its traffic.
 * The fixture builds the settings manager, the event bus and both hubs on a temporary SQLite
 * database, then a plug-in wired to them by the tests. Posted requests run through the plug-in and
 * the perception hub into a main handler that records them, can be made to fail, or can be held
 * back. Sends run the other way, from the transmission hub through the plug-in to a local webhook
 * sink. Settings go in as the runtime map before Start; the port is known only after it, since
 * most tests listen on port 0.
 */
#include "src/plugins/httpapi/plugin.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/http_client.h"
#include "src/config/manager.h"
#include "src/db/testing.h"
#include "src/perception/hub_test_support.h"
#include "src/secret/cipher.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "tests/fakes/webhook_sink.h"

namespace mavrel::plugins::httpapi {
namespace {

using nlohmann::json;
using perception::IncomingMessage;

constexpr char kMainChain[] = "0b5c8a3e-1111-4000-8000-000000000001";
// Tests search answers and log records for this text to prove the token does not leak, so it must
// not occur in ordinary output.
constexpr char kToken[] = "s3cret-token-value";
// Its text is expected word for word in the body of the 500 answer when the main handler fails
// with it.
const Error kBrainBusy("brain busy");

// Shared fixture for the inbound tests and the base of the outbound ones. A test picks its
// settings through StartWith, talks to the server with Post or Call, and reads what reached the
// main handler with Received. The recorded state is shared with the threads that hand messages
// over, so it is touched only under mu_.
class HttpAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(database_, nullptr);
    auto cipher = secret::Cipher::FromKey(std::string(32, 'k'));
    ASSERT_TRUE(cipher);
    cipher_ = std::move(*cipher);
    settings_ = config::Manager::New(database_.get(), cipher_.get());
    table_ = spine::NewRoutingTable(database_.get());
    router_ = std::make_unique<perception::PerceptionRouter>(table_.get(), kMainChain);
    ASSERT_TRUE(bus_->Start(Context::Background()));
    perception_ = std::make_unique<perception::PerceptionManager>(
        perception::PerceptionManagerOptions{.router = router_.get(), .event_bus = bus_.get()});
    // Stands in for the agent. It first counts the hand-over, so a test can see that a message has
    // arrived, then blocks while hold_ is set, then records the message. Recording comes before
    // the error return, so a failed hand-over counts in received_ too.
    perception_->SetMainHandler([this](const Context&, const IncomingMessage& m) -> Status {
      std::unique_lock lock(mu_);
      ++handing_over_;
      cv_.notify_all();
      // Waiting gives up mu_, so Hold and Received can still take it meanwhile. The bound of 30
      // seconds keeps a test that ended before releasing the handler from blocking for good.
      cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !hold_; });
      received_.push_back(m);
      cv_.notify_all();
      if (main_error_) return Fail(*main_error_);
      return OK();
    });
    transmission_ = std::make_unique<perception::TransmissionManager>(
        perception::TransmissionManagerOptions{.event_bus = bus_.get()});
    auto client = HttpClient::New({.total_timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    config::Manager* manager = settings_.get();
    // The getter captures the bare pointer, so settings_ has to outlive the plug-in; the member
    // order and TearDown see to that.
    plugin_ = Plugin::NewInProcess(config::DefaultBootstrap(), [manager] { return manager; });
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when the plug-in may not exist yet.
    // Stopping it first ends the server before the bus and the hubs it feeds go away; a test that
    // has already stopped it loses nothing, as Stop succeeds again.
    if (plugin_) {
      EXPECT_TRUE(plugin_->Stop(Context::Background()));
    }
    plugin_.reset();
    (void)bus_->Stop(Context::Background());
  }

  // Starts on a free port with the given settings (listen_port 0 unless given).
  void StartWith(json settings, bool wire = true) {
    // With port 0 the system picks a free port, so tests do not collide. Called with empty braces,
    // settings is a null JSON value: contains gives false on it and the index operator turns it
    // into an object.
    if (!settings.contains("listen_port")) settings["listen_port"] = 0;
    plugin_->SetRuntimeConfig(settings);
    if (wire) plugin_->Wire(perception_.get(), transmission_.get());
    Status st = plugin_->Start(Context::Background());
    ASSERT_TRUE(st) << st.error().message();
  }
  // Asks for the bound port at each call, so the result holds only while the plug-in is started;
  // before Start and after Stop the port reads 0.
  std::string URL(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", plugin_->TEST_Port(), path);
  }
  // A transport failure marks the test as failed and yields an empty response, so the caller can
  // go on without checking. HTTP refusals such as 401 are ordinary responses here.
  HttpResponse Call(std::string method, std::string_view path, std::string body = "",
                    HttpHeaders headers = {{"Content-Type", "application/json"}}) {
    auto r = client_->Do(Context::Background(),
                         {.method = std::move(method), .url = URL(path), .headers = headers,
                          .body = std::move(body)});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  HttpResponse Post(std::string body, HttpHeaders headers = {{"Content-Type", "application/json"}}) {
    return Call("POST", "/ingest", std::move(body), std::move(headers));
  }
  // Returns a copy made under the lock, so a test can inspect it while further messages come in.
  std::vector<IncomingMessage> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The error applies to each later hand-over until it is cleared with nullopt.
  void SetMainError(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    main_error_ = std::move(err);
  }

  // Members are destroyed in reverse order of declaration, so an object built from pointers to
  // others is declared after them: settings_ after database_ and cipher_, perception_ after
  // router_ and bus_.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<config::Manager> settings_;
  std::unique_ptr<spine::RoutingTable> table_;
  std::unique_ptr<perception::PerceptionRouter> router_;
  std::unique_ptr<spine::EventBus> bus_ = spine::NewEventBus();
  std::unique_ptr<perception::PerceptionManager> perception_;
  std::unique_ptr<perception::TransmissionManager> transmission_;
  std::unique_ptr<HttpClient> client_;
  std::shared_ptr<Plugin> plugin_;

  // Holds hand-overs in the main handler until released.
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  // The count is never reset, so n is the total since the start of the test, not the number of new
  // hand-overs. Gives false after 30 seconds.
  bool WaitHandingOver(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return handing_over_ >= n; });
  }
  // Like WaitHandingOver, but for messages the handler has finished recording; n is again a
  // running total.
  bool WaitReceived(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return received_.size() >= n; });
  }

  // The main handler uses these through the captured fixture. Being declared after the plug-in and
  // the hubs they are destroyed before them, which is why TearDown must have stopped the server by
  // then.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<IncomingMessage> received_;  // GUARDED_BY(mu_)
  std::optional<Error> main_error_;        // GUARDED_BY(mu_)
  bool hold_ = false;                      // GUARDED_BY(mu_)
  int handing_over_ = 0;                   // GUARDED_BY(mu_)
};

TEST_F(HttpAPITest, IngestHandsTheMessageToThePerceptionHub) {
  StartWith({});
  HttpResponse r = Post(R"({"text": "hi", "chat_id": "c1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json");
  // The match results point into r.body, so r must stay unchanged for as long as m is read.
  std::smatch m;
  // The pattern must match the whole body, newline included. Keys come in alphabetical order, as
  // the JSON library sorts them. Without a "message_id" the last part of the uid is 16 hex digits.
  ASSERT_TRUE(std::regex_match(
      r.body, m,
      std::regex(R"re(\{"message_type":"text","message_uid":"(http-api:c1:[0-9a-f]{16})","ok":true,"platform":"http-api"\}\n)re")))
      << r.body;

  auto got = Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].platform, "http-api");
  // The request names no user, so the chat id stands in for the user id as well.
  EXPECT_EQ(got[0].platform_user_id, "c1");
  EXPECT_EQ(got[0].platform_chat_id, "c1");
  // The uid told to the client must be the one the hub sees, or the client could not refer to the
  // message later.
  EXPECT_EQ(got[0].message_uid, m[1].str());
  EXPECT_EQ(got[0].visible_payload["text"], "hi");
  EXPECT_EQ(got[0].raw_data["http"]["client_host"], "127.0.0.1");
  EXPECT_EQ(got[0].raw_data["http"]["path"], "/ingest");
}

// Each refused request passes the checks before the one it trips, which pins their order: method,
// token, content type, JSON syntax, then content. A token without a content type gives 415, not
// 401. The body "null" lacks both text and ids and is told about the text, so the text is checked
// before the ids.
TEST_F(HttpAPITest, RefusalsInCheckOrder) {
  StartWith({{"auth_token", kToken}});
  const HttpHeaders good = {{"Content-Type", "application/json"},
                            {"Authorization", std::string("Bearer ") + kToken}};
  struct Case {
    std::string method;
    std::string body;
    HttpHeaders headers;
    int status;
    std::string answer;  // whole body, or a prefix when it ends in "*"
  } cases[] = {
      {"GET", "", {}, 405, R"({"error":"POST required"})"},
      {"POST", R"({"text": "hi", "chat_id": "c"})", {{"Content-Type", "application/json"}}, 401,
       R"({"error":"unauthorized"})"},
      {"POST", "text=hi&chat_id=c",
       {{"Content-Type", "application/x-www-form-urlencoded"},
        {"Authorization", std::string("Bearer ") + kToken}},
       415, R"({"error":"Content-Type must be application/json"})"},
      {"POST", R"({"text": "hi", "chat_id": "c"})", {{"Authorization", kToken}}, 415,
       R"({"error":"Content-Type must be application/json"})"},
      {"POST", "", good, 400, R"({"error":"invalid JSON: *)"},
      {"POST", "[1]", good, 400, R"({"error":"invalid JSON: *)"},
      {"POST", R"({"text": "hi"})", good, 422,
       R"({"error":"payload must include platform_user_id or platform_chat_id"})"},
      {"POST", R"({"user_id": "u"})", good, 422, R"({"error":"payload must include text or parts"})"},
      {"POST", "null", good, 422, R"({"error":"payload must include text or parts"})"},
      {"POST", R"({"parts": [{"type": "GIF"}], "chat_id": "c"})", good, 422,
       R"({"error":"unsupported message part type: gif"})"},
      {"POST", R"({"text": "x", "chat_id": "c"})",
       {{"Content-Type", "Application/JSON; charset=utf-8"}, {"X-Mavrel-Token", kToken}}, 200, "*"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call(c.method, "/ingest", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    // The star is cut off before comparing. An answer of just "*" leaves an empty prefix, which
    // fits any body; the accepted request uses this because its uid is not known beforehand.
    if (c.answer.ends_with("*")) {
      EXPECT_TRUE(r.body.starts_with(c.answer.substr(0, c.answer.size() - 1))) << r.body;
    } else {
      EXPECT_EQ(r.body, c.answer + "\n");
    }
    EXPECT_EQ(r.body.find(kToken), std::string::npos);
  }
  // Only the last case is accepted, so one message shows that no refused request got through to
  // the hub.
  EXPECT_EQ(Received().size(), 1u);
}

TEST_F(HttpAPITest, UnwiredHubAndFailedHandOver) {
  // The server runs without any hub; requests are answered 503 until Wire is called.
  StartWith({}, /*wire=*/false);
  HttpResponse r = Post(R"({"text": "hi", "chat_id": "c"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"error\":\"perception not ready\"}\n");

  plugin_->Wire(perception_.get(), transmission_.get());
  SetMainError(kBrainBusy);
  // The fixed "message_id" gives both attempts the same uid. Without it the retry might count as a
  // new message and would prove nothing about the uid being released.
  const std::string body = R"({"text": "hi", "chat_id": "c", "message_id": "m-1"})";
  r = Post(body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"brain busy\"}\n");
  SetMainError(std::nullopt);
  r = Post(body);
  EXPECT_EQ(r.status, 200) << "the hub released the uid, so the retry goes through";
  // The handler records before it fails, so the failed attempt and the retry count one each. The
  // request answered 503 never got that far.
  EXPECT_EQ(Received().size(), 2u);
}

// A duplicate is answered 200 with the same uid, just like the first copy, so a retrying client
// sees success. Only the number of messages at the hub shows that it was dropped.
TEST_F(HttpAPITest, RepeatedMessageIsDeliveredOnce) {
  StartWith({});
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = Post(R"({"text": "hi", "chat_id": "c1", "message_id": "42"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("message_uid":"http-api:c1:42")"), std::string::npos) << r.body;
  }
  // Same content and explicit timestamp: the same digest uid.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Post(R"({"text": "again", "chat_id": "c1", "timestamp": 1700000000})").status, 200);
  }
  // Three posts with "message_id" 42 leave one message, and two with the same text and timestamp
  // leave another.
  EXPECT_EQ(Received().size(), 2u);
}

// A request whose client stops waiting while it is handed over is carried through all the
// same: the message reaches the hub, and a client that only closed its sending side still
// reads the answer. (A client that retries sends the same "message_id" and is delivered once.)
TEST_F(HttpAPITest, AnAbandonedRequestIsStillHandedOverAndAnswered) {
  StartWith({});
  struct Case {
    const char* name;
    int how;  // SHUT_WR: stops sending, still reads; -1: closes the connection
    bool answer_read;
  };
  const Case cases[] = {{"half-closed", SHUT_WR, true}, {"gone", -1, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the handler blocked, so the client is certain to leave in the middle of the hand-over
    // and not after the answer.
    Hold(true);
    const std::string body =
        fmt::format(R"({{"text": "left behind", "chat_id": "c1", "message_id": "{}"}})", c.name);
    const std::string request = fmt::format(
        "POST /ingest HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body);
    // A plain socket is used because the test has to close the sending side alone, at an exact
    // moment.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(plugin_->TEST_Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where a SIGPIPE
    // would end the whole test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The client may leave only once the handler has the message; leaving earlier would test a
    // cut-off request instead. The running total n rises by one for each case.
    ASSERT_TRUE(WaitHandingOver(++n));
    if (c.how == SHUT_WR) {
      ::shutdown(fd, SHUT_WR);
    } else {
      ::close(fd);
    }
    Hold(false);
    // The client that closed its connection gets no answer to wait for, so the record at the hub
    // is the only sign that the request was carried through.
    ASSERT_TRUE(WaitReceived(static_cast<size_t>(n)));
    EXPECT_EQ(Received().back().message_uid, std::string("http-api:c1:") + c.name);
    if (c.answer_read) {
      timeval limit{.tv_sec = 30, .tv_usec = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      std::string got;
      char buf[1024];
      // Reads until the server closes the connection. An error ends the loop too, including the
      // receive time-out of 30 seconds set above.
      for (ssize_t r; (r = ::recv(fd, buf, sizeof(buf), 0)) > 0;) got.append(buf, static_cast<size_t>(r));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
      EXPECT_NE(got.find(std::string(R"("message_uid":"http-api:c1:)") + c.name + "\""),
                std::string::npos)
          << got;
      ::close(fd);
    }
  }
  // The listener goes on serving.
  EXPECT_EQ(Post(R"({"text": "next", "chat_id": "c1"})").status, 200);
}

TEST_F(HttpAPITest, OversizedBodyIsRefused) {
  StartWith({});
  // The filler alone is as long as the limit of 1048576 bytes. The JSON around it adds 28 bytes,
  // so the body is 1048604 bytes long, valid JSON, and refused for its size alone.
  std::string big = R"({"chat_id": "c", "text": ")" + std::string(kMaxIngestBodyBytes, 'a') + "\"}";
  auto r = client_->Do(Context::Background(),
                       {.method = "POST", .url = URL("/ingest"),
                        .headers = {{"Content-Type", "application/json"}}, .body = big});
  // The refusal has to reach the client as a readable answer, not as a broken connection.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(Received().empty());
}

// Blanks around the token are dropped and "Bearer" is matched with its exact case. An
// Authorization header with any content decides alone, even if X-Mavrel-Token is right; a blank
// one counts as absent. The wrong token differs from the right one only in its last letter, so a
// comparison that stops early would show.
TEST_F(HttpAPITest, TokenMatrix) {
  struct Case {
    const char* name;
    HttpHeaders headers;
    int status;
  } cases[] = {
      {"bearer with blanks", {{"Authorization", std::string("Bearer   ") + kToken + "  "}}, 200},
      {"bare authorization", {{"Authorization", kToken}}, 200},
      {"x-mavrel-token", {{"X-Mavrel-Token", kToken}}, 200},
      {"blank authorization", {{"Authorization", "  "}, {"X-Mavrel-Token", kToken}}, 200},
      {"lower-case bearer", {{"Authorization", std::string("bearer ") + kToken}}, 401},
      {"other authorization wins",
       {{"Authorization", "Basic Zm9v"}, {"X-Mavrel-Token", kToken}}, 401},
      {"wrong token", {{"Authorization", "Bearer s3cret-token-valuf"}}, 401},
      {"prefix of token", {{"Authorization", "Bearer s3cret"}}, 401},
      {"none", {}, 401},
  };
  // Created before Start, so that records written while starting are captured as well.
  perception::testing::LogCapture logs;
  // The configured token carries blanks too and must still match, so it is trimmed on this side as
  // well.
  StartWith({{"auth_token", std::string("  ") + kToken + " "}});
  int n = 0;
  for (const Case& c : cases) {
    HttpHeaders headers = c.headers;
    headers.Add("Content-Type", "application/json");
    HttpResponse r = Post(fmt::format(R"({{"text": "t{}", "chat_id": "c"}})", n++), headers);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  EXPECT_EQ(logs.Text().find(kToken), std::string::npos) << "the token never reaches a log record";
}

// The plug-in's configuration is the one store of its settings: a row an earlier version wrote
// under "http_api." in the settings table is not read, and a blank token is no token.
TEST_F(HttpAPITest, TheSettingsTableIsNoSecondStore) {
  // Either row would show if it were read: the token would turn the first post below into a 401,
  // and the path would make "/ingest" unknown.
  ASSERT_TRUE(settings_->Set(Context::Background(), "http_api.auth_token", kToken, "test"));
  ASSERT_TRUE(settings_->Set(Context::Background(), "http_api.ingest_path", "/other", "test"));
  StartWith({{"auth_token", " "}});
  EXPECT_EQ(Post(R"({"text": "a", "chat_id": "c"})").status, 200);
  // Start has no effect on a running plug-in, so it is stopped before StartWith is used again.
  ASSERT_TRUE(plugin_->Stop(Context::Background()));
  StartWith({{"auth_token", kToken}});
  EXPECT_EQ(Post(R"({"text": "b", "chat_id": "c"})").status, 401);
  EXPECT_EQ(Post(R"({"text": "b", "chat_id": "c"})",
                 {{"Content-Type", "application/json"}, {"X-Mavrel-Token", kToken}})
                .status,
            200);
}

// While the host's loopback is reachable from a tailnet, a loopback listener is no proof of a
// local caller: without a token nothing is admitted, with one the token still admits.
TEST_F(HttpAPITest, ExposedLoopbackAdmitsOnlyTheToken) {
  // Atomic because the server's threads may read it while the test changes it.
  std::atomic<bool> exposed{true};
  plugin_->SetLoopbackExposure([&] { return exposed.load(); });
  plugin_->SetRuntimeConfig({{"listen_host", "127.0.0.1"}, {"listen_port", 0}});
  plugin_->Wire(perception_.get(), transmission_.get());
  ASSERT_TRUE(plugin_->Start(Context::Background()));
  EXPECT_EQ(Post(R"({"text": "e1", "chat_id": "c"})").status, 401);
  // The callback is asked anew for requests, so the change shows at once without a restart.
  exposed = false;
  EXPECT_EQ(Post(R"({"text": "e2", "chat_id": "c"})").status, 200);
  exposed = true;
  // The new map replaces the old one as a whole, and the token in it counts from the next request
  // on, although the server keeps running.
  plugin_->SetRuntimeConfig({{"listen_host", "127.0.0.1"}, {"listen_port", 0}, {"auth_token", kToken}});
  HttpResponse r = Post(R"({"text": "e3", "chat_id": "c"})", {{"Content-Type", "application/json"}, {"X-Mavrel-Token", kToken}});
  EXPECT_EQ(r.status, 200) << r.body;
  // The callback refers to a local variable, so the server must be stopped before the test
  // returns; TearDown would come too late.
  ASSERT_TRUE(plugin_->Stop(Context::Background()));
}

TEST_F(HttpAPITest, NoTokenAdmitsOnlyOnALoopbackListenHost) {
  struct Case {
    const char* host;
    int status;
  } cases[] = {{"127.0.0.1", 200}, {"localhost", 200}, {"0.0.0.0", 401}};
  int n = 0;
  for (const Case& c : cases) {
    plugin_->SetRuntimeConfig({{"listen_host", c.host}, {"listen_port", 0}});
    plugin_->Wire(perception_.get(), transmission_.get());
    Status st = plugin_->Start(Context::Background());
    ASSERT_TRUE(st) << c.host << ": " << st.error().message();
    HttpResponse r = Post(fmt::format(R"({{"text": "n{}", "chat_id": "c"}})", n++));
    EXPECT_EQ(r.status, c.status) << "listen host " << c.host;
    ASSERT_TRUE(plugin_->Stop(Context::Background()));
  }
  // IPv6 loopback, where the machine has it.
  plugin_->SetRuntimeConfig({{"listen_host", "[::1]"}, {"listen_port", 0}});
  if (!plugin_->Start(Context::Background())) GTEST_SKIP() << "no IPv6 loopback";
  // URL builds IPv4 addresses only, so this request spells out its own.
  auto r = client_->Do(Context::Background(),
                       {.method = "POST",
                        .url = fmt::format("http://[::1]:{}/ingest", plugin_->TEST_Port()),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = R"({"text": "v6", "chat_id": "c"})"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST_F(HttpAPITest, HealthDocsAndOtherPaths) {
  // The health path is given without a leading slash and is still served as "/status". The calls
  // below carry no token, as the health route asks for none.
  StartWith({{"auth_token", kToken}, {"health_path", "status"}});
  for (const char* method : {"GET", "POST", "DELETE"}) {
    HttpResponse r = Call(method, "/status", "", {});
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "{\"ok\":true,\"platform\":\"http-api\",\"started\":true}\n");
  }
  // A configured health path replaces the default one. The next check shows that a route without a
  // trailing slash matches only its exact path.
  EXPECT_EQ(Call("GET", "/healthz", "", {}).status, 404);
  EXPECT_EQ(Call("GET", "/ingest/x", "", {}).status, 404);
  HttpResponse docs = Call("GET", "/docs", "", {});
  EXPECT_EQ(docs.status, 404) << "the page is off by default";
  EXPECT_EQ(docs.body, "404 page not found\n");

  // Routes are fixed at Start, so new paths need a stop and a start. The new map also has no
  // token, which lets the post further down in without one.
  ASSERT_TRUE(plugin_->Stop(Context::Background()));
  plugin_->SetRuntimeConfig(
      {{"listen_port", 0}, {"enable_docs", true}, {"ingest_path", "/api/"}});
  ASSERT_TRUE(plugin_->Start(Context::Background()));
  for (const char* path : {"/docs", "/docs/", "/docs/anything"}) {
    HttpResponse r = Call("POST", path, "", {});
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.GetOr("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("<title>HTTP API Docs — Mavrel</title>"), std::string::npos);
    EXPECT_NE(r.body.find("<h1>HTTP API Documentation</h1>"), std::string::npos);
    EXPECT_NE(r.body.find("curl http://127.0.0.1:0/healthz"), std::string::npos)
        << "the page shows the configured address";
    EXPECT_NE(r.body.find("curl -X POST http://127.0.0.1:0/api/"), std::string::npos);
  }
  // A path ending in "/" covers every path below it.
  EXPECT_EQ(Call("POST", "/api/events/1", R"({"text": "p", "chat_id": "c"})").status, 200);
  EXPECT_EQ(Received().size(), 1u);
  // The message records the path that was requested, not the route that matched it.
  EXPECT_EQ(Received()[0].raw_data["http"]["path"], "/api/events/1");
}

// Walks through failed and repeated starts on two plug-ins: "bare" begins without a settings
// manager and later occupies the port that plugin_ then fails to bind.
TEST_F(HttpAPITest, LifecycleAndStartErrors) {
  // Without a settings manager.
  auto bare = Plugin::NewInProcess(config::DefaultBootstrap(), nullptr);
  Status st = bare->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "http-api: config manager not set");
  EXPECT_TRUE(bare->Stop(Context::Background())) << "stop of a plug-in never started";
  bare->SetConfig(settings_.get());
  // The port is given as a string on purpose: a number in text form is accepted as well.
  bare->SetRuntimeConfig({{"listen_port", "0"}});
  ASSERT_TRUE(bare->Start(Context::Background()));

  // Listening on a port in use.
  plugin_->SetRuntimeConfig({{"listen_port", bare->TEST_Port()}});
  st = plugin_->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      fmt::format("http-api listen 127.0.0.1:{}: ", bare->TEST_Port())))
      << st.error().message();
  EXPECT_TRUE(bare->Stop(Context::Background()));

  // Two routes on one path.
  plugin_->SetRuntimeConfig({{"listen_port", 0}, {"ingest_path", "/docs"}, {"enable_docs", true}});
  st = plugin_->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "http-api: route /docs is configured twice");

  // A second Start changes nothing; Wire after Start registers at once; Stop unregisters.
  StartWith({}, /*wire=*/false);
  // Reaching this point also shows that the two failed starts left the plug-in able to start.
  const int port = plugin_->TEST_Port();
  plugin_->SetRuntimeConfig({{"listen_port", 0}, {"ingest_path", "/other"}});
  ASSERT_TRUE(plugin_->Start(Context::Background()));
  // With "listen_port" 0 a second bind would most likely get another port, so an equal port means
  // the running server was kept.
  EXPECT_EQ(plugin_->TEST_Port(), port);
  plugin_->Wire(perception_.get(), transmission_.get());
  EXPECT_EQ(perception_->Plugin("http-api"), plugin_);
  // The path set while running is not taken up; the route from the first start still serves.
  EXPECT_EQ(Post(R"({"text": "still /ingest", "chat_id": "c"})").status, 200);
  ASSERT_TRUE(plugin_->Stop(Context::Background()));
  EXPECT_EQ(perception_->Plugin("http-api"), nullptr);
  auto out = transmission_->Send(Context::Background(), {.platform = "http-api"},
                                 {.parts = {perception::TextPart{.text = "x"}}});
  EXPECT_FALSE(out.result.success);
  EXPECT_EQ(out.result.error, "platform http-api not found");
}

// The plug-in registers and unregisters only the platform name it holds: a proxy that another
// plug-in registered under "http-api" keeps it through this plug-in's start and stop.
TEST_F(HttpAPITest, PlatformNameHeldByAnotherPluginIsLeftAlone) {
  auto other = std::make_shared<perception::testing::FakePlatform>("http-api");
  perception_->RegisterPlugin(other);
  transmission_->RegisterPlugin(other);
  plugin_->Wire(perception_.get(), transmission_.get());
  // The plug-in is wired but holds nothing, so its Stop must not remove the other proxy by name.
  EXPECT_TRUE(plugin_->Stop(Context::Background())) << "stop of a plug-in never started";
  EXPECT_EQ(perception_->Plugin("http-api"), other);

  plugin_->SetRuntimeConfig({{"listen_port", 0}});
  Status st = plugin_->Start(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "http-api: platform http-api is already registered by another plugin");
  // Both the refused name and the server have to be undone together: a failed start leaves no
  // listener behind.
  EXPECT_EQ(plugin_->TEST_Port(), 0) << "no server runs";
  EXPECT_EQ(perception_->Plugin("http-api"), other);
  auto out = transmission_->Send(Context::Background(), {.platform = "http-api"},
                                 {.parts = {perception::TextPart{.text = "x"}}});
  EXPECT_TRUE(out.result.success);
  EXPECT_EQ(other->Calls().size(), 1u);

  // Once the name is free the plug-in takes it, and its stop frees it again.
  perception_->UnregisterPlugin("http-api");
  // Each hub keeps its own registration, so the name has to be freed in both before the plug-in
  // can start.
  transmission_->UnregisterPlugin("http-api");
  ASSERT_TRUE(plugin_->Start(Context::Background()));
  EXPECT_EQ(perception_->Plugin("http-api"), plugin_);
  ASSERT_TRUE(plugin_->Stop(Context::Background()));
  EXPECT_EQ(perception_->Plugin("http-api"), nullptr);
}

// Adds a local webhook that records the requests it gets and answers as told. It starts after the
// hubs are built but is not known to the plug-in until a test puts its URL into the settings.
class OutboundTest : public HttpAPITest {
 protected:
  void SetUp() override {
    HttpAPITest::SetUp();
    auto sink = fakes::WebhookSink::Start();
    ASSERT_TRUE(sink) << sink.error().message();
    sink_ = std::move(*sink);
  }
  // Goes through the transmission hub and not straight to the plug-in, so it works only after a
  // wired start, and covers finding the plug-in by its platform name.
  perception::SendOutcome Send(std::string text) {
    return transmission_->Send(Context::Background(),
                               {.platform = "http-api", .platform_chat_id = "c1"},
                               {.parts = {perception::TextPart{.text = std::move(text)}}});
  }
  std::unique_ptr<fakes::WebhookSink> sink_;
};

TEST_F(OutboundTest, SendReachesTheWebhookWithTheExactBody) {
  StartWith({{"outbound_webhook_url", sink_->URL() + "/hook"}, {"auth_token", kToken}});
  sink_->SetReply({.body = R"({"message_id": "m1"})"});
  perception::SendOutcome out = Send("hello <there>");
  ASSERT_TRUE(out.result.success) << out.result.error.value_or("");
  EXPECT_EQ(out.result.platform_message_id, "m1");
  auto requests = sink_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/hook");
  EXPECT_EQ(requests[0].headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].headers.GetOr("Authorization"), std::string("Bearer ") + kToken)
      << "without an outbound token the ingest token is sent";
  // The body is compared byte for byte, so key order counts too. Absent values such as the user id
  // and the metadata are sent as null, not left out.
  EXPECT_EQ(requests[0].body,
            R"({"event":"send_message","message":{"metadata":null,"parts":[{"text":"hello )"
            R"(\u003cthere\u003e","type":"text"}]},"target":{"platform":"http-api",)"
            R"("platform_chat_id":"c1","platform_user_id":null}})");
}

// Any reply the webhook gives settles the result, and none of these sets an error. The id is taken
// from "platform_message_id" if that is a non-empty string, else from "message_id"; the number 7
// is not accepted as an id. A 404 fails even with an id in its body, while an empty or non-JSON
// body with a good status is a success without an id.
TEST_F(OutboundTest, AnswersOfTheWebhook) {
  struct Case {
    fakes::WebhookReply reply;
    bool success;
    std::optional<std::string> id;
    std::optional<std::string> error;
  } cases[] = {
      {{.status = 500}, false, std::nullopt, "webhook returned 500"},
      {{.status = 404, .body = R"({"message_id": "x"})"}, false, std::nullopt, "webhook returned 404"},
      {{.body = R"({"platform_message_id": 7})"}, true, std::nullopt, std::nullopt},
      {{.body = R"({"platform_message_id": "p1", "message_id": "m1"})"}, true, "p1", std::nullopt},
      {{.body = R"({"platform_message_id": "", "message_id": "m2"})"}, true, "m2", std::nullopt},
      {{.status = 204, .body = ""}, true, std::nullopt, std::nullopt},
      {{.body = "not json", .content_type = "text/plain"}, true, std::nullopt, std::nullopt},
  };
  StartWith({{"outbound_webhook_url", sink_->URL()}, {"outbound_auth_token", "out-token"},
             {"auth_token", kToken}});
  int n = 0;
  for (const Case& c : cases) {
    sink_->SetReply(c.reply);
    perception::SendOutcome out = Send("answer " + std::to_string(n++));
    // The counter has already moved on, so the number shown on failure is one higher than the one
    // in the message text.
    EXPECT_EQ(out.result.success, c.success) << n;
    EXPECT_EQ(out.result.platform_message_id, c.id) << n;
    EXPECT_EQ(out.result.error, c.error) << n;
    EXPECT_FALSE(out.error) << n;
  }
  for (const auto& r : sink_->Requests()) {
    // With both tokens configured, the outbound one is sent and the ingest token stays out of the
    // call.
    EXPECT_EQ(r.headers.GetOr("Authorization"), "Bearer out-token");
  }
}

TEST_F(OutboundTest, NoWebhookTransportFailureAndTimeouts) {
  StartWith({});
  perception::SendOutcome out = Send("nowhere");
  EXPECT_FALSE(out.result.success);
  EXPECT_EQ(out.result.error, "未配置 outbound_webhook_url");
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(sink_->Requests().empty());

  // The configuration is read before every send.
  struct TimeoutCase {
    json value;
    std::chrono::nanoseconds want;
  } timeouts[] = {{0, std::chrono::seconds(15)},
                  {-3, std::chrono::seconds(15)},
                  {2.5, std::chrono::milliseconds(2500)},
                  {"abc", std::chrono::seconds(15)}};
  int n = 0;
  for (const TimeoutCase& c : timeouts) {
    plugin_->SetRuntimeConfig(
        {{"outbound_webhook_url", sink_->URL()}, {"outbound_timeout_seconds", c.value}});
    EXPECT_TRUE(Send("t" + std::to_string(n++)).result.success);
    EXPECT_EQ(plugin_->TEST_OutboundTimeout(), c.want) << c.value.dump();
  }
  // One request for each time-out value: an unusable setting does not stop the message from being
  // sent.
  EXPECT_EQ(sink_->Requests().size(), 4u);

  // A webhook slower than the time-out.
  plugin_->SetRuntimeConfig(
      {{"outbound_webhook_url", sink_->URL()}, {"outbound_timeout_seconds", 0.2}});
  // A webhook that answers too late or not at all gives a failure result with the cause, as
  // any refused send does, not a bare error.
  sink_->SetReply({.delay = std::chrono::seconds(5)});
  // The time-out of 0.2 seconds ends the call well before the reply, which is due after 5 seconds.
  out = Send("slow");
  EXPECT_FALSE(out.result.success);
  EXPECT_FALSE(out.error);
  EXPECT_NE(out.result.error.value_or("").find("deadline"), std::string::npos)
      << out.result.error.value_or("");

  // Nobody listening.
  auto gone = fakes::WebhookSink::Start();
  ASSERT_TRUE(gone);
  // A sink that has run and then gone gives a well-formed address with nobody behind it. The URL
  // is copied first, because the reset on the next line destroys the sink.
  const std::string dead_url = (*gone)->URL();
  gone->reset();
  plugin_->SetRuntimeConfig({{"outbound_webhook_url", dead_url}});
  out = Send("refused");
  EXPECT_FALSE(out.result.success);
  EXPECT_FALSE(out.error);
  EXPECT_FALSE(out.result.error.value_or("").empty());
  // Calls the plug-in without the hub, to show that the plug-in itself returns the transport
  // failure as a result and that the hub did not convert it.
  auto direct = plugin_->SendMessage(Context::Background(), {.platform = "http-api", .platform_chat_id = "c1"},
                                     {.parts = {perception::TextPart{.text = "again"}}});
  ASSERT_TRUE(direct) << direct.error().message();
  ASSERT_TRUE(direct->has_value());
  EXPECT_FALSE((*direct)->success);
  EXPECT_NE((*direct)->error.value_or("").find("connection failed"), std::string::npos);
  EXPECT_NE(out.result.error.value_or("").find("connection failed"), std::string::npos);
}

}  // namespace
}  // namespace mavrel::plugins::httpapi
