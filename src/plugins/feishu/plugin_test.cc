/*
 * Drives the Feishu plug-in against a fake open platform and checks what a host, a chat member or
 * a tool caller would see. Incoming events are posted over real loopback HTTP to the plug-in's
 * callback server and looked for on the receiving end of the hub; outgoing messages, uploads,
 * lookups and downloads are checked by the requests the fake recorded. The fixture owns the
 * plug-in, hubs, registry, fake server and test clock, so the steps inside a test build on each
 * other and their order matters. Tests of expiry move the clock by hand instead of sleeping. Many
 * cases sit in tables whose rows run one after the other on the same fixture.
 */
#include "src/plugins/feishu/plugin.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/perception/hub_test_support.h"
#include "src/plugins/feishu/plugin_test_support.h"

namespace mavrel::plugins::feishu {
namespace {

using nlohmann::json;
namespace pc = perception;
namespace fs = std::filesystem;
using testing::kEncryptKey;

// Builds a group text message event. The event id is derived from the message id, so "om_2" gives
// "ev_om_2" and a test that wants a second, distinct event only has to change the message id. The
// default token is the one CallbackSettings configures; pass another to have the event refused.
json MessageEvent(const std::string& chat, const std::string& open_id, const std::string& text,
                  const std::string& message_id = "om_1", const std::string& token = "vt") {
  // The "content" member is JSON text inside a string, not a nested object, which is why it is
  // marshalled separately.
  return {{"schema", "2.0"},
          {"header",
           {{"event_id", "ev_" + message_id},
            {"event_type", "im.message.receive_v1"},
            {"token", token},
            {"create_time", "1700000000000"}}},
          {"event",
           {{"sender", {{"sender_id", {{"open_id", open_id}}}, {"sender_type", "user"}}},
            {"message",
             {{"chat_id", chat},
              {"chat_type", "group"},
              {"message_id", message_id},
              {"message_type", "text"},
              {"content", mavrel::json::Marshal(json{{"text", text}})}}}}}};
}

// Adds callback mode to the common fixture: settings with a token and a key, and an HTTP client
// that plays the part of the platform delivering events.
class PluginTest : public testing::FeishuFixture {
 protected:
  // Port 0 lets the system choose a free port, so the real address is known only after the start
  // and must be read from the plug-in.
  json CallbackSettings(json extra = json::object()) {
    json s = Settings({{"receive_mode", "callback"},
                       {"listen_port", 0},
                       {"verification_token", "vt"},
                       {"encrypt_key", kEncryptKey}});
    // Members of `extra` replace whole values and win over the defaults: {"listen_port", 8790}
    // takes the place of the 0 above.
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  // Reads the bound address at the time of the call, so the URL follows a restart; it needs a
  // running callback server, since the address is empty without one.
  std::string EventURL(const std::string& path = "/feishu/events") {
    return "http://" + plugin_->ListenAddress() + path;
  }
  // Created on first use and then shared by the requests of one test. The total timeout turns an
  // answer that never comes into a failed request after 20 seconds instead of a hanging test.
  HttpClient& Client() {
    if (!client_) client_ = std::move(*HttpClient::New({.total_timeout = std::chrono::seconds(20)}));
    return *client_;
  }
  // A transport error is recorded as a test failure, but the test goes on with a default response,
  // so the caller's own checks still run.
  HttpResponse Post(const std::string& body, const std::string& path = "/feishu/events") {
    auto r = Client().Do(Context(), {.method = "POST", .url = EventURL(path), .body = body});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : HttpResponse{};
  }
  std::unique_ptr<HttpClient> client_;
};

// Walks one plug-in through its states: never started, refused start, running, stopped, refused
// because the name is taken, and running again. Each step relies on the state the one before it
// left behind.
TEST_F(PluginTest, LifeCycleRegistersOnlyFeishuWhileStarted) {
  plugin_ = MakePlugin();
  // Never started: Stop succeeds and leaves nothing registered.
  ASSERT_TRUE(plugin_->Stop(Context()));
  // Wiring a plug-in that is not started only stores the managers. Nothing may show up in the hub
  // until a start succeeds, which the lookup after the refused start confirms.
  plugin_->Wire(&hub_, &transmission_);
  // A secret made of blanks counts as missing, so the start is refused just as with no secret.
  plugin_->SetRuntimeConfig(json{{"app_id", "a"}, {"app_secret", "  "}});
  auto st = plugin_->Start(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "feishu: app_id and app_secret are required");
  EXPECT_EQ(hub_.Plugin("feishu"), nullptr);

  ASSERT_TRUE(StartPlugin(Settings({{"receive_mode", "callback"}, {"listen_port", 0}}), false));
  EXPECT_NE(registry_.Get("download_feishu_file"), nullptr);
  // Wired after Start: registered at once, under "feishu" only.
  plugin_->Wire(&hub_, &transmission_);
  EXPECT_EQ(hub_.Plugin("feishu"), plugin_);
  // Platform names are matched exactly, including case, and the plug-in claims no alias.
  for (const char* other : {"lark", "Feishu", "feishu-bot", ""}) EXPECT_EQ(hub_.Plugin(other), nullptr);
  pc::UnifiedMessage hello{.parts = {pc::TextPart{.text = "hi", .format = "plain"}}};
  auto sent = transmission_.Send(Context(), {.platform = "feishu", .platform_chat_id = "oc_1"}, hello);
  EXPECT_TRUE(sent.result.success) << sent.result.error.value_or("");
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_EQ(hub_.Plugin("feishu"), nullptr);
  EXPECT_EQ(registry_.Get("download_feishu_file"), nullptr);
  auto after = transmission_.Send(Context(), {.platform = "feishu", .platform_chat_id = "oc_2"}, hello);
  EXPECT_FALSE(after.result.success);
  // The one request is the message to oc_1. The send to oc_2 after the stop failed without
  // reaching the platform.
  EXPECT_EQ(fake_->Requests("/open-apis/im/v1/messages").size(), 1u);

  // A platform name another plug-in holds stays with it.
  auto other = std::make_shared<pc::testing::FakePlatform>("feishu");
  hub_.RegisterPlugin(other);
  // There was no new Wire since the last Stop, yet the start finds the name taken: stopping keeps
  // the managers for the next start.
  auto taken = plugin_->Start(Context());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "platform feishu is already registered by another plugin");
  // Stopping after the refused start must not unregister by name alone, or it would throw out the
  // other plug-in that holds "feishu".
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_EQ(hub_.Plugin("feishu"), other);
  // Frees the name, without which the next start would be refused again.
  hub_.UnregisterPlugin("feishu");

  // A registry handed in after Start gets the tool at once.
  tools::Registry late;
  ASSERT_TRUE(plugin_->Start(Context()));
  plugin_->SetToolRegistry(&late);
  EXPECT_NE(late.Get("download_feishu_file"), nullptr);
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_EQ(late.Get("download_feishu_file"), nullptr);
  // `late` is destroyed when this test returns while the plug-in lives on in the fixture. The
  // plug-in does not own its registry, so it must be pointed back at one that outlives it.
  plugin_->SetToolRegistry(&registry_);
}

// The rows go from the outermost check to the innermost: method, body size, JSON, decryption,
// token, then the kind of event. None of them hands a message over, not even those answered with
// 200.
TEST_F(PluginTest, CallbackAnswersInOrder) {
  ASSERT_TRUE(StartPlugin(CallbackSettings()));
  // Wraps the encrypted text the way the platform does, as an object whose only member is
  // "encrypt".
  auto enc = [](std::string_view plain) {
    return mavrel::json::Marshal(json{{"encrypt", *fakes::EncryptFeishuEvent(kEncryptKey, plain)}});
  };
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    int status;
    std::string answer;  // exact JSON, or a prefix of the "error" text when it ends in "*"
  };
  // The two cipher rows fail on length alone, before any key matters. AES works in blocks of 16
  // bytes: 15 bytes are less than one block, and 40 are two blocks and 8 bytes over. The oversized
  // body is 3 << 20 = 3145728 blanks and is answered with 400.
  const std::vector<Case> cases = {
      {"method", "GET", "", 405, R"({"error":"POST required"})"},
      {"too large", "POST", std::string(3 << 20, ' '), 400, "http: request body too large"},
      {"not an object", "POST", "[]", 400, "invalid JSON: *"},
      {"broken JSON", "POST", "{", 400, "invalid JSON: *"},
      {"short cipher", "POST", R"({"encrypt":")" + crypto::Base64Encode(std::string(15, 'x')) + "\"}",
       400, R"({"error":"decrypt failed: cipher too short"})"},
      {"cipher length", "POST", R"({"encrypt":")" + crypto::Base64Encode(std::string(40, 'x')) + "\"}",
       400, R"({"error":"decrypt failed: invalid ciphertext length"})"},
      {"plaintext not an object", "POST", enc("[1]"), 400, "decrypted JSON invalid: *"},
      {"wrong token", "POST", mavrel::json::Marshal(MessageEvent("oc_1", "ou_1", "x", "om_1", "bad")),
       401, R"({"error":"verification token mismatch"})"},
      {"challenge", "POST", R"({"type":"url_verification","challenge":"c-1","token":"vt"})", 200,
       R"({"challenge":"c-1"})"},
      {"ignored event", "POST",
       R"({"token":"vt","header":{"event_type":"im.message.message_read_v1"},"event":{}})", 200,
       R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Client().Do(Context(), {.method = c.method, .url = EventURL(), .body = c.body});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.GetOr("Content-Type"), "application/json");
    if (c.answer.ends_with("*")) {
      auto j = mavrel::json::Parse(r->body);
      ASSERT_TRUE(j);
      // Only the fixed start of the text is compared; what follows it is the JSON parser's own
      // wording.
      EXPECT_TRUE((*j)["error"].get<std::string>().starts_with(c.answer.substr(0, c.answer.size() - 1)))
          << r->body;
    } else if (c.answer.starts_with("{")) {
      EXPECT_EQ(r->body, c.answer + "\n");
    } else {
      // An answer that is neither JSON nor starred is the bare error text, as in the "too large"
      // row, and is wrapped into the "error" object here.
      EXPECT_EQ(r->body, mavrel::json::Marshal(json{{"error", c.answer}}) + "\n");
    }
  }
  // The challenge and the ignored event were answered with 200, so the status alone would not show
  // that nothing was emitted.
  EXPECT_TRUE(Received().empty());

  // An Emit failure answers 500 with its text; an accepted event 200, with the encrypted
  // event's members merged into the outer object.
  FailHandovers(1);
  HttpResponse failed = Post(mavrel::json::Marshal(MessageEvent("oc_1", "ou_1", "one", "om_a")));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"brain busy"})" "\n");
  // The outer object holds nothing but "encrypt", and the token sits inside the cipher text. The
  // 200 therefore shows that the token is checked after decryption.
  HttpResponse ok = Post(enc(mavrel::json::Marshal(MessageEvent("oc_1", "ou_1", "two", "om_b"))));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})" "\n");
  ASSERT_TRUE(WaitReceived(1));
  // The first message received is om_b: the failed hand-over of om_a left nothing behind.
  pc::IncomingMessage m = Received()[0];
  EXPECT_EQ(m.platform, "feishu");
  EXPECT_EQ(m.message_uid, "om_b");
  EXPECT_TRUE(m.raw_data.contains("encrypt"));
  EXPECT_EQ(m.raw_data["header"]["event_type"], "im.message.receive_v1");
  EXPECT_EQ(pc::PlainText(m.content), "two");

  // Health answers on any method.
  auto health = Client().Do(Context(), {.method = "GET", .url = EventURL("/healthz")});
  ASSERT_TRUE(health);
  auto h = mavrel::json::Parse(health->body);
  EXPECT_EQ((*h)["started"], true);
  EXPECT_EQ((*h)["mode"], "callback");
  EXPECT_EQ((*h)["listen"], plugin_->ListenAddress());

  // Not started: 503 (the handler as the server calls it during a stop).
  ASSERT_TRUE(plugin_->Stop(Context()));
  // The server is gone after the stop, so the handler is called directly. The body "{}" carries no
  // token, yet the answer is 503 and not 401: the started check comes before the token check.
  ServerRequest req{.method = "POST", .path = "/feishu/events", .body = "{}"};
  ServerResponse resp;
  plugin_->HandleEvent(req, resp);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, R"({"error":"feishu plugin not started"})" "\n");
}

// A missing secret in the settings closes the endpoint rather than opening it.
TEST_F(PluginTest, CallbackWithoutTokenOrKeyConfigured) {
  ASSERT_TRUE(StartPlugin(Settings({{"receive_mode", "callback"}, {"listen_port", 0}})));
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  // With no token configured, a challenge that carries none is refused as well: two missing tokens
  // do not count as a match. In the first row the missing key is reported before "abc" is looked
  // at as cipher text.
  const std::vector<Case> cases = {
      {"encrypted without key", R"({"encrypt":"abc"})", 400,
       R"({"error":"encrypted event received but encrypt_key is not configured"})"},
      {"challenge without token", R"({"type":"url_verification","challenge":"c"})", 401,
       R"({"error":"verification token mismatch"})"},
      {"event without token", mavrel::json::Marshal(MessageEvent("oc_1", "ou_1", "x")), 401,
       R"({"error":"verification token mismatch"})"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Post(c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
  }
}

TEST_F(PluginTest, ChatRuleRefusalsAndStartWarnings) {
  struct Case {
    const char* name;
    json allowed;
    const char* warning;  // "" for none
  };
  // The setting has to be a list. The bare text "oc_1" allows no chat and gets the same warning as
  // an empty list, while {"oc_1"} becomes an array with one entry and starts without a warning.
  const std::vector<Case> cases = {
      {"empty", json::array(), "feishu.no_chats_allowed"},
      {"one text", "oc_1", "feishu.no_chats_allowed"},
      {"star", {"*"}, "feishu.all_chats_allowed"},
      {"listed", {"oc_1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing over the rows, so each row compares the counts from before and after
    // its own start.
    int before_no = LogCount({"feishu.no_chats_allowed"});
    int before_all = LogCount({"feishu.all_chats_allowed"});
    ASSERT_TRUE(StartPlugin(CallbackSettings({{"allowed_chat_ids", c.allowed}})));
    EXPECT_EQ(LogCount({"feishu.no_chats_allowed"}) - before_no,
              std::string(c.warning) == "feishu.no_chats_allowed" ? 1 : 0);
    EXPECT_EQ(LogCount({"feishu.all_chats_allowed"}) - before_all,
              std::string(c.warning) == "feishu.all_chats_allowed" ? 1 : 0);
    ASSERT_TRUE(plugin_->Stop(Context()));
  }
  // A refused event is answered like an accepted one, emits nothing, and is logged with its chat.
  ASSERT_TRUE(StartPlugin(CallbackSettings({{"allowed_chat_ids", {"oc_1"}}})));
  // The chat is refused with 200 and the usual body, so the answer does not tell the sender about
  // the rule; only the log does.
  HttpResponse r = Post(mavrel::json::Marshal(MessageEvent("oc_other", "ou_1", "x")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})" "\n");
  EXPECT_EQ(LogCount({"feishu.chat_refused", "oc_other", "\"INFO\""}), 1);
  EXPECT_TRUE(Received().empty());
}

TEST_F(PluginTest, RestartKeepsAnUnchangedCallbackAddressAndBindsAChangedOneFirst) {
  // A fixed port is needed here, because the test has to configure the very same address a second
  // time.
  int port = fakes::FreeLoopbackPort();
  ASSERT_TRUE(StartPlugin(CallbackSettings({{"listen_port", port}})));
  const std::string address = plugin_->ListenAddress();
  // What the host does at the end of start-up: Start again with the same settings, then with a
  // new event path on the same address.
  ASSERT_TRUE(plugin_->Start(Context()));
  // The path is given as "hook" and served as "/hook": a missing leading slash is added.
  plugin_->SetRuntimeConfig(CallbackSettings({{"listen_port", port}, {"event_path", "hook"}}));
  ASSERT_TRUE(plugin_->Start(Context()));
  EXPECT_EQ(plugin_->ListenAddress(), address);
  EXPECT_EQ(Post(mavrel::json::Marshal(MessageEvent("oc_1", "ou_1", "x")), "/hook").status, 200);
  // The server kept running, but its handler reads the new configuration, so the former path is
  // unknown now. The 404 comes from the path alone; the body is not judged.
  EXPECT_EQ(Post("{}", "/feishu/events").status, 404);

  // A changed address that cannot be bound leaves the running instance as it was.
  int other = fakes::FreeLoopbackPort();
  // Occupies the new port for the length of the start, so that binding it must fail.
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(other));
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  plugin_->SetRuntimeConfig(CallbackSettings({{"listen_port", other}}));
  // The result is kept and checked only after the blocker is closed, because a failing ASSERT
  // leaves the test at once.
  auto st = plugin_->Start(Context());
  ::close(blocker);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("listen 127.0.0.1:" + std::to_string(other) + ": "))
      << st.error().message();
  EXPECT_EQ(plugin_->ListenAddress(), address);
  // The refused settings name no event path and would have gone back to the default one. That
  // "/hook" still answers shows that stored settings take effect only with a successful start. The
  // new message id keeps this event from being taken for a repeat of om_1.
  EXPECT_EQ(Post(mavrel::json::Marshal(MessageEvent("oc_1", "ou_1", "y", "om_2")), "/hook").status,
            200);
  ASSERT_TRUE(WaitReceived(2));
}

// An event whose body never arrives holds the callback listener past its grace time: Stop
// still ends the listener, and says that the graceful stop did not drain.
TEST_F(PluginTest, StopOfAListenerHeldByAnUnfinishedEventIsAnError) {
  ASSERT_TRUE(StartPlugin(CallbackSettings()));
  const std::string address = plugin_->ListenAddress();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Bounds the receives below: with nothing to read for 30 seconds they return -1 instead of
  // blocking for good.
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // Announces 4096 bytes of body and sends 10, so the handler keeps waiting for the other 4086.
  // "Expect: 100-continue" asks for an interim answer, which the test uses as its signal that the
  // server has taken up the request.
  const std::string head = "POST /feishu/events HTTP/1.1\r\nHost: " + address +
                           "\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n"
                           "Expect: 100-continue\r\n\r\n{\"schema\":";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The interim answer comes once the headers are read: the request is in flight from here.
  std::string got;
  char buf[256];
  // TCP may deliver the interim answer in pieces, so the text is collected until the phrase is
  // complete. A closed connection (0) or a timeout (-1) ends the test.
  while (got.find("100 Continue") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }

  Status stopped = plugin_->Stop(Context());
  ASSERT_FALSE(stopped);
  // The error only reports that the grace time ran out. The checks after it show that the stop was
  // still carried through: the platform name is free and the stop is logged.
  EXPECT_TRUE(Is(stopped.error(), kDeadlineExceeded)) << stopped.error().message();
  EXPECT_EQ(hub_.Plugin("feishu"), nullptr);
  EXPECT_EQ(LogCount({"feishu.stopped"}), 1);
  // The held connection was closed.
  EXPECT_LE(::recv(fd, buf, sizeof(buf), 0), 0);
  ::close(fd);
  // Nothing is left to stop.
  EXPECT_TRUE(plugin_->Stop(Context()));
}

TEST_F(PluginTest, ProfilesAreFetchedOnceAndTheLookupNameWins) {
  fake_->AddUser("ou_1", {{"open_id", "ou_1"}, {"name", "Looked Up"}, {"email", "a@example.com"}});
  ASSERT_TRUE(StartPlugin(CallbackSettings()));
  json first = MessageEvent("oc_1", "ou_1", "one", "om_1");
  // The event brings a name of its own, so that the test can tell which of the two names ends up
  // in the message.
  first["event"]["sender"]["name"] = "Event Name";
  EXPECT_EQ(Post(mavrel::json::Marshal(first)).status, 200);
  EXPECT_EQ(Post(mavrel::json::Marshal(MessageEvent("oc_1", "ou_1", "two", "om_2"))).status, 200);
  // A sender the contact API does not know is still delivered, and asked for again next time.
  EXPECT_EQ(Post(mavrel::json::Marshal(MessageEvent("oc_1", "ou_9", "three", "om_3"))).status, 200);
  EXPECT_EQ(Post(mavrel::json::Marshal(MessageEvent("oc_1", "ou_9", "four", "om_4"))).status, 200);
  ASSERT_TRUE(WaitReceived(4));
  auto got = Received();
  // The events were posted one at a time, so entries 0 and 1 are the two from ou_1: the first
  // filled the cache, the second was served from it. The profile must look the same in both.
  for (int i : {0, 1}) {
    EXPECT_EQ(got[i].visible_payload["sender_name"], "Looked Up") << i;
    EXPECT_EQ(got[i].visible_payload["sender_profile"]["email"], "a@example.com") << i;
    EXPECT_EQ(got[i].raw_data["sender_profile"]["name"], "Looked Up") << i;
    EXPECT_FALSE(got[i].visible_payload["sender_profile"].contains("sender_type")) << i;
  }
  EXPECT_EQ(fake_->Requests("/open-apis/contact/v3/users/ou_1").size(), 1u);
  // Two events, two lookups: a failed lookup is not cached, so a user who becomes visible later is
  // picked up by the next message.
  EXPECT_EQ(fake_->Requests("/open-apis/contact/v3/users/ou_9").size(), 2u);
  EXPECT_EQ(fake_->Requests("/open-apis/contact/v3/users/ou_1")[0].raw_query, "user_id_type=open_id");
  // The lookups share one tenant token.
  EXPECT_EQ(fake_->Requests("/open-apis/auth/v3/tenant_access_token/internal").size(), 1u);
  EXPECT_EQ(LogCount({"feishu.user_profile_lookup_failed", "ou_9"}), 2);
}

// The fake hands out t-1, t-2 and so on, so the number in a token tells how many were fetched. A
// lifetime of 300 seconds less the margin of 120 leaves 180 seconds of use: after 120 seconds t-1
// is kept, after 240 it is replaced.
TEST_F(PluginTest, TenantTokenIsReusedUntilTwoMinutesBeforeExpiry) {
  fake_->SetTokenExpire(300);
  ASSERT_TRUE(StartPlugin(Settings()));
  // The snapshot holds a shared reference to the HTTP client, so it stays usable after the restart
  // further down.
  auto snap = plugin_->TakeSnapshot();
  auto token = [&] { return plugin_->TenantAccessToken(Context(), *snap.client, snap.cfg).value(); };
  EXPECT_EQ(token(), "t-1");
  clock_.Advance(std::chrono::minutes(2));  // 3 minutes left
  EXPECT_EQ(token(), "t-1");
  clock_.Advance(std::chrono::minutes(2));  // 1 minute left
  EXPECT_EQ(token(), "t-2");
  // "expire" 0 stands for 90 minutes.
  fake_->SetTokenExpire(0);
  // Moves past the end of t-2, which was still issued for 300 seconds; only the next fetch sees
  // the new setting.
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(token(), "t-3");
  // 90 minutes less the 2 minutes of margin give 88. At 87 minutes t-3 is still used; 2 minutes
  // later, at 89, it is not.
  clock_.Advance(std::chrono::minutes(87));
  EXPECT_EQ(token(), "t-3");
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(token(), "t-4");
  // A restart forgets the token.
  ASSERT_TRUE(plugin_->Start(Context()));
  EXPECT_EQ(token(), "t-5");
  const auto reqs = fake_->Requests("/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(reqs[0].json, json({{"app_id", "cli_test"}, {"app_secret", testing::kSecret}}));
}

// Starts the plug-in before each test with "union_id" as the type of user ids, so that a message
// to a user can be told from one to a chat by its query.
class SendTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_TRUE(StartPlugin(Settings(
        {{"default_receive_id_type", "union_id"}, {"receive_mode", "callback"}, {"listen_port", 0}})));
  }
  // Unwraps both layers of the answer. A failed send must still arrive as a filled-in result, so
  // an error or an empty optional here is a test failure in itself.
  pc::SendResult Send(pc::TransmissionTarget target, pc::UnifiedMessage message) {
    auto r = plugin_->SendMessage(Context(), target, message);
    EXPECT_TRUE(r && r->has_value());
    return r && r->has_value() ? **r : pc::SendResult{};
  }
  std::vector<fakes::FakeFeishuServer::Request> Sends() {
    return fake_->Requests("/open-apis/im/v1/messages");
  }
};

TEST_F(SendTest, RecipientsAndTextFormats) {
  struct Case {
    const char* name;
    pc::TransmissionTarget target;
    std::vector<pc::MessagePart> parts;
    std::string query;
    std::vector<std::pair<std::string, std::string>> sent;  // msg_type, content
  };
  // The expected text shows three changes to the input: outer blanks are trimmed, the link
  // standing alone on its line becomes a Markdown link, and its "#top" is dropped. The link after
  // "see" stays as written.
  const std::string md_link =
      R"({"zh_cn":{"content":[[{"tag":"md","text":"[https://a.example/p](https://a.example/p)\nsee https://b.example"}]]}})";
  // A text part without a format goes out as a "post" with a Markdown element; "plain" and "HTML"
  // go out as "text". The format is settled once per message: in the fourth row the second part
  // asks for Markdown and is still sent as text.
  const std::vector<Case> cases = {
      {"chat id before user id",
       {.platform_user_id = "ou_1", .platform_chat_id = "oc_1"},
       {pc::TextPart{.text = " hi ", .format = "plain"}},
       "receive_id_type=chat_id",
       {{"text", R"({"text":"hi"})"}}},
      {"empty chat id falls back to the user",
       {.platform_user_id = "ou_1", .platform_chat_id = ""},
       {pc::TextPart{.text = "hi", .format = "HTML"}},
       "receive_id_type=union_id",
       {{"text", R"({"text":"hi"})"}}},
      {"markdown post with a bare link",
       {.platform_chat_id = "oc_1"},
       {pc::TextPart{.text = "  https://a.example/p#top\nsee https://b.example"}},
       "receive_id_type=chat_id",
       {{"post", md_link}}},
      {"the first text part decides",
       {.platform_chat_id = "oc_1"},
       {pc::TextPart{.text = "a", .format = "plain"}, pc::TextPart{.text = "b", .format = "markdown"}},
       "receive_id_type=chat_id",
       {{"text", R"({"text":"a"})"}, {"text", R"({"text":"b"})"}}},
      {"parts not sent are skipped",
       {.platform_chat_id = "oc_1"},
       {pc::LocationPart{}, pc::ImagePart{.file_id = "img_k"}},
       "receive_id_type=chat_id",
       {{"image", R"({"image_key":"img_k"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps the requests of earlier rows, so a row looks only at those added after this
    // count.
    size_t before = Sends().size();
    pc::SendResult r = Send(c.target, {.parts = c.parts});
    EXPECT_TRUE(r.success) << r.error.value_or("");
    auto sends = Sends();
    ASSERT_EQ(sends.size() - before, c.sent.size());
    for (size_t i = 0; i < c.sent.size(); ++i) {
      const auto& req = sends[before + i];
      EXPECT_EQ(req.raw_query, c.query);
      EXPECT_EQ(req.headers.GetOr("Authorization"), "Bearer t-1");
      EXPECT_EQ(req.json["msg_type"], c.sent[i].first);
      EXPECT_EQ(req.json["content"], c.sent[i].second);
    }
    // The fake numbers messages in order, and the result carries the id of the last one sent. The
    // row with two parts sends om_4 and om_5 and reports om_5.
    EXPECT_EQ(r.platform_message_id, "om_" + std::to_string(sends.size()));
  }
}

TEST_F(SendTest, UploadsAndFailures) {
  const std::string image = (dir_ / "cat.png").string();
  const std::string doc = (dir_ / "report.pdf").string();
  std::ofstream(image) << "PNGDATA";
  std::ofstream(doc) << "PDFDATA";
  pc::SendResult r = Send({.platform_chat_id = "oc_1"},
                          {.parts = {pc::ImagePart{.file_path = image}, pc::FilePart{.file_path = doc}}});
  ASSERT_TRUE(r.success) << r.error.value_or("");
  auto images = fake_->Requests("/open-apis/im/v1/images");
  auto files = fake_->Requests("/open-apis/im/v1/files");
  ASSERT_EQ(images.size(), 1u);
  ASSERT_EQ(files.size(), 1u);
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(images[0].fields, (Fields{{"image_type", "message"}}));
  EXPECT_EQ(images[0].files["image"].file_name, "cat.png");
  EXPECT_EQ(images[0].files["image"].data, "PNGDATA");
  // A PDF is uploaded with the general type "stream"; its name travels in a form field of its own.
  EXPECT_EQ(files[0].fields, (Fields{{"file_type", "stream"}, {"file_name", "report.pdf"}}));
  EXPECT_EQ(files[0].files["file"].data, "PDFDATA");
  auto sends = Sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].json["msg_type"], "image");
  EXPECT_EQ(sends[0].json["content"], R"({"image_key":"img_1"})");
  EXPECT_EQ(sends[1].json["content"], R"({"file_key":"file_3"})");

  struct Case {
    const char* name;
    std::vector<pc::MessagePart> parts;
    std::string fail_path;
    fakes::FakeFeishuServer::Failure failure;
    std::string error;  // exact, or a prefix when it ends in "*"
  };
  const std::string long_body(1000, 'e');
  const std::string fifo = (dir_ / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A 200 from the platform is no success by itself: a "code" other than 0 in the body fails the
  // send. Audio goes through the file upload, hence the two kinds in "upload audio failed: upload
  // file failed". Of the 1000-byte error body, 300 bytes are quoted and "..." is added.
  const std::vector<Case> cases = {
      {"no parts", {}, "", {}, "消息中没有可发送的 part"},
      {"nothing sendable", {pc::LocationPart{}, pc::PollPart{}}, "", {}, "消息中没有可发送的 part"},
      {"blank text", {pc::TextPart{.text = "  "}}, "", {}, "TextPart 需要 text"},
      {"image without key", {pc::ImagePart{}}, "", {}, "ImagePart 需要 file_id(image_key) 或 file_path"},
      {"video without key", {pc::VideoPart{}}, "", {}, "VideoPart 需要 file_id 或 file_path"},
      {"code with HTTP 200", {pc::TextPart{.text = "x"}}, "/open-apis/im/v1/messages",
       {.status = 200, .body = R"({"code":230002,"msg":"bot not in chat"})"},
       "Feishu send failed code=230002 msg=bot not in chat"},
      {"HTTP 500 quotes 300 bytes", {pc::TextPart{.text = "x"}}, "/open-apis/im/v1/messages",
       {.status = 500, .body = long_body}, "Feishu send returned HTTP 500: " + long_body.substr(0, 300) + "..."},
      {"upload failure", {pc::AudioPart{.file_path = doc}}, "/open-apis/im/v1/files",
       {.status = 200, .body = R"({"code":9,"msg":"too big"})"},
       "upload audio failed: upload file failed code=9 msg=too big"},
      {"missing file", {pc::ImagePart{.file_path = (dir_ / "none.png").string()}}, "", {},
       "upload image failed: open *"},
      // Refused at once rather than waiting for a writer or reading without end.
      {"fifo", {pc::ImagePart{.file_path = fifo}}, "", {},
       "upload image failed: not a regular file: " + fifo},
      {"device", {pc::FilePart{.file_path = "/dev/zero"}}, "", {},
       "upload file failed: not a regular file: /dev/zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fail_path.empty()) fake_->InjectFailure(c.fail_path, c.failure);
    pc::SendResult f = Send({.platform_chat_id = "oc_1"}, {.parts = c.parts});
    EXPECT_FALSE(f.success);
    ASSERT_TRUE(f.error);
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(f.error->starts_with(c.error.substr(0, c.error.size() - 1))) << *f.error;
    } else {
      EXPECT_EQ(*f.error, c.error);
    }
  }
  // With neither a chat nor a user there is nobody to send to, and this too is reported inside the
  // result.
  EXPECT_EQ(Send({}, {.parts = {pc::TextPart{.text = "x"}}}).error,
            "Missing platform_chat_id or platform_user_id");
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_EQ(Send({.platform_chat_id = "oc_1"}, {.parts = {pc::TextPart{.text = "x"}}}).error,
            "Feishu plugin not initialized");
}

TEST_F(SendTest, DownloadTool) {
  fake_->AddResource("om_1", "file_k", "RESOURCE-BYTES");
  // 256 << 10 = 262144 bytes, of which the fake delivers only a part before it breaks off.
  fake_->AddResource("om_1", "cut_k", std::string(256 << 10, 'c'), /*cut=*/true);
  auto tool = registry_.Get("download_feishu_file");
  ASSERT_NE(tool, nullptr);
  // The directory and the file name are not listed as required, since both have defaults.
  EXPECT_EQ(tools::ParametersSchema(tool->Definition().parameters)["required"],
            json({"message_id", "file_key", "resource_type"}));
  struct Case {
    const char* name;
    json args;
    bool success;
    std::string path;  // saved file, relative to dir_
  };
  // A directory made of blanks counts as not given, so the file lands in the download directory
  // under its key. In the second row "mine/deep" does not exist yet and is created along with its
  // parent.
  const std::vector<Case> cases = {
      {"default dir and name", {{"message_id", "om_1"}, {"file_key", "file_k"}, {"resource_type", "file"}, {"save_dir", "   "}},
       true, "downloads/file_k"},
      {"own dir and name",
       {{"message_id", "om_1"}, {"file_key", "file_k"}, {"resource_type", "file"},
        {"save_dir", (dir_ / "mine" / "deep").string()}, {"file_name", "a.bin"}},
       true, "mine/deep/a.bin"},
      {"unknown resource", {{"message_id", "om_1"}, {"file_key", "nope"}, {"resource_type", "image"}},
       false, ""},
      {"cut off midway", {{"message_id", "om_1"}, {"file_key", "cut_k"}, {"resource_type", "file"}},
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = tool->Execute(Context(), c.args, {});
    // A failed download is an ordinary tool result with `success` false and an error text, so the
    // result must be present in the failing rows too.
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->success, c.success) << out.result->error;
    if (!c.success) continue;
    fs::path want = dir_ / c.path;
    EXPECT_EQ(out.result->output, "文件已下载: " + want.string());
    EXPECT_EQ(out.result->data["path"], want.string());
    EXPECT_EQ(out.result->data["file_key"], c.args["file_key"]);
    std::ifstream in(want);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "RESOURCE-BYTES");
  }
  // Neither the cut transfer nor its temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_ / "downloads")) {
    EXPECT_EQ(e.path().filename(), "file_k") << e.path();
  }
  auto reqs = fake_->Requests("/open-apis/im/v1/messages/om_1/resources/");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].raw_query, "type=file");
  EXPECT_EQ(reqs[0].headers.GetOr("Authorization"), "Bearer t-1");

  // A download never writes over one of the runtime's private files.
  const fs::path key = dir_ / "secret.key";
  { std::ofstream(key) << "KEY"; }
  // The list is installed long after the plug-in started, so the plug-in has to ask its registry
  // at the time of each download.
  registry_.SetPrivateFiles(std::make_shared<const PrivateFiles>(std::vector<std::string>{key.string()}));
  // The same resource was saved without trouble in the first rows; only the target makes the
  // difference here.
  auto refused = tool->Execute(Context(),
                               {{"message_id", "om_1"}, {"file_key", "file_k"}, {"resource_type", "file"},
                                {"save_dir", dir_.string()}, {"file_name", "secret.key"}},
                               {});
  ASSERT_TRUE(refused.result);
  EXPECT_EQ(refused.result->error, PrivateFileRefusal(key.string()));
  // The error text alone would not prove that the file was spared, so its contents are read back.
  std::ifstream key_in(key);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>()), "KEY");
  registry_.SetPrivateFiles(nullptr);

  // A tool whose plug-in is gone.
  DownloadFeishuFileTool orphan{std::weak_ptr<Plugin>()};
  // The arguments are empty although three are required, and the answer still names the plug-in:
  // its absence is noticed before the arguments are checked.
  auto out = orphan.Execute(Context(), json::object(), {});
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->error, "feishu plugin unavailable");
}

}  // namespace
}  // namespace mavrel::plugins::feishu
