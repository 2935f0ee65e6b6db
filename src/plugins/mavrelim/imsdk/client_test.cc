/*
 * Exercises the MavrelIM client at two levels. Plain table tests cover the pure functions that
 * build the stream address, decode frames and encode bodies; the fixture tests run a real client
 * against an in-process fake service. In those, events go from the fake through the client's read
 * loop into recorded lists, while outbound frames and REST requests are read back from the fake.
 * Client work runs on other threads, so tests wait on a condition before they assert, and the
 * lists shared with handlers are locked.
 */
#include "src/plugins/mavrelim/imsdk/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <vector>

#include "src/base/clock.h"
#include "tests/fakes/connect_proxy.h"
#include "tests/fakes/mavrelim/fake_mavrelim_server.h"

namespace mavrel::plugins::mavrelim::imsdk {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Given to both the fake and the client, and also searched for in error texts, so it must be a
// string that cannot turn up in an error by chance.
constexpr char kToken[] = "tok-SECRET-42";

// Checks the whole address string, which pins scheme choice, path joining, query order and
// escaping at once.
TEST(BuildWSURLTest, Table) {
  struct Case {
    std::string base, token;
    uint64_t seq;
    std::string want;
  };
  // https and wss give wss; the other inputs, a bare host and ftp included, give ws. Trailing
  // slashes of the base path are dropped before "/ws/mavrel" is appended. Query parameters of the
  // base are kept and the result is sorted by key: "z=9&b=2" comes out as b, last_seq, token, z. A
  // space in the token becomes "+" and "&" becomes "%26".
  const Case cases[] = {
      {"https://im.example/im/", "t", 0, "wss://im.example/im/ws/mavrel?last_seq=0&token=t"},
      {"http://127.0.0.1:8710", "t", 0, "ws://127.0.0.1:8710/ws/mavrel?last_seq=0&token=t"},
      {"127.0.0.1:8710", "t", 0, "ws://127.0.0.1:8710/ws/mavrel?last_seq=0&token=t"},
      {"ftp://h", "t", 0, "ws://h/ws/mavrel?last_seq=0&token=t"},
      {"wss://h/x?a=1", "t", 9, "wss://h/x/ws/mavrel?a=1&last_seq=9&token=t"},
      {"ws://h//?z=9&b=2", "t", 0, "ws://h/ws/mavrel?b=2&last_seq=0&token=t&z=9"},
      {"ws://h", "a b&c", 0, "ws://h/ws/mavrel?last_seq=0&token=a+b%26c"},
  };
  for (const auto& c : cases) {
    MavrelClient client(c.base, c.token);
    client.SetLastSeq(c.seq);
    auto got = client.BuildWSURL();
    ASSERT_TRUE(got) << c.base << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.base;
  }
  // Three slashes leave the host empty, and that is an error rather than an address without a
  // host.
  MavrelClient bad("http:///nohost", "t");
  EXPECT_FALSE(bad.BuildWSURL());
}

// The expected index is the position in the EventData variant, so inserting or reordering an
// alternative there changes the numbers here.
TEST(DecodeEventEnvelopeTest, Table) {
  struct Case {
    std::string name, frame;
    bool ok;
    size_t index;  // variant alternative when ok
  };
  // "conversation.update" picks its record by the fields present: the id alone gives
  // ConversationRef (12), an added owner_id gives Conversation (11), and an added name without
  // owner_id stays generic JSON (13). Absent and null data both give monostate (0). A pong has no
  // record of its own, so its data must be an object, even an empty one; text, numbers and lists
  // are refused.
  const Case cases[] = {
      {"update ref", R"({"type":"conversation.update","data":{"conversation_id":"c"},"seq":3})", true, 12},
      {"update full", R"({"type":"conversation.update","data":{"conversation_id":"c","owner_id":3}})", true, 11},
      {"update generic", R"({"type":"conversation.update","data":{"conversation_id":"c","name":"n"}})", true, 13},
      {"absent data", R"({"type":"message.new","seq":4})", true, 0},
      {"null data", R"({"type":"message.new","data":null})", true, 0},
      {"empty object pong", R"({"type":"pong","data":{}})", true, 13},
      {"text pong", R"({"type":"pong","data":"x"})", false, 0},
      {"number pong", R"({"type":"pong","data":5})", false, 0},
      {"list pong", R"({"type":"pong","data":[]})", false, 0},
      {"bad message id", R"({"type":"message.new","data":{"id":"x"}})", false, 0},
      {"message", R"({"type":"message.new","data":{"id":1,"conversation_id":"c","sender":{"id":2,"type":1}}})", true, 4},
      {"connected", R"({"type":"connected","data":{"clone_identities":{"a":{"id":1}}}})", true, 1},
      {"status", R"({"type":"mavrel.status","data":{"conversation_id":"c","updated_at":"2024-01-02T03:04:05.5Z"}})", true, 9},
      {"bad time", R"({"type":"mavrel.status","data":{"updated_at":"yesterday"}})", false, 0},
      {"not json", "nope", false, 0},
  };
  for (const auto& c : cases) {
    auto ev = DecodeEventEnvelope(c.frame);
    EXPECT_EQ(ev.has_value(), c.ok) << c.name;
    // Both conditions are needed: a frame that decodes although the table expects failure has
    // already been reported, and its index means nothing.
    if (ev && c.ok) {
      EXPECT_EQ(ev->data.index(), c.index) << c.name;
    }
  }
  // An unknown type with null data still decodes and keeps its sequence, so resuming can advance
  // past events the client does not know.
  auto seq = DecodeEventEnvelope(R"({"type":"x","data":null,"seq":41})");
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->seq, 41u);
}

TEST(EnvelopeBodyTest, StatusSuccessOnlyWhenSetAndMessageOmitsEmpty) {
  // An unset success is left out, whereas an empty tool_name is still sent as "". An explicit
  // false must survive, since it differs from unset.
  json none = StatusBody("c", {.kind = "thinking"});
  EXPECT_FALSE(none.contains("success"));
  EXPECT_EQ(none["tool_name"], "");
  json failed = StatusBody("c", {.kind = "tool_result", .success = false});
  EXPECT_EQ(failed["success"], false);

  // Type 0 is sent as 1, the text type, and content is present even when empty. The comparison is
  // of the whole object, so an extra field would fail it.
  json body = MessageBody("c", {.type = 0, .content = ""});
  EXPECT_EQ(body, (json{{"conversation_id", "c"}, {"type", 1}, {"content", ""}}));
  json full = MessageBody("c", {.type = 3, .file_id = "f", .file_size = 4, .reply_to_id = 7});
  EXPECT_EQ(full["file_size"], 4);
  EXPECT_EQ(full["reply_to_id"], 7);
  // A zero duration counts as not set and is omitted.
  EXPECT_FALSE(full.contains("duration"));
}

// A client against the fake with fast retries and a recorder of its waits.
class ClientTest : public ::testing::Test {
 protected:
  // Every test gets its own fake, so events, frames and request counts start from nothing.
  void SetUp() override {
    auto fake = fakes::FakeMavrelIMServer::Start(kToken);
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
  }

  // Replaces any sleep passed in `o`. The callback captures the fixture, so the client must be
  // destroyed before it; clients local to a test body satisfy this, and their destructor closes
  // them.
  std::unique_ptr<MavrelClient> NewClient(ClientOptions o = {}) {
    o.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      {
        // The lock ends before the wait, so Waits() is not held up while the client sleeps.
        std::lock_guard l(mu_);
        waits_.push_back(d);
      }
      // Waits 2 ms whatever was asked, which lets a back-off of many seconds run quickly. The
      // result must still turn false when the context ends, as that is how Close stops the
      // retries.
      return ctx.WaitFor(std::chrono::milliseconds(2));
    };
    return std::make_unique<MavrelClient>(fake_->base_url(), kToken, std::move(o));
  }

  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard l(mu_);
    return waits_;
  }

  // Records every event handed to any of `types`.
  void Record(MavrelClient& c, std::initializer_list<const char*> types) {
    for (const char* t : types) {
      // Handlers run in tasks of their own, so seen_ need not be in arrival order when events come
      // close together. Tests that index into it wait for one event before causing the next.
      c.On(t, [this](const Context&, const EventEnvelope& ev) {
        std::lock_guard l(mu_);
        seen_.push_back(ev);
      });
    }
  }

  std::vector<EventEnvelope> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

  std::unique_ptr<fakes::FakeMavrelIMServer> fake_;
  // Guards waits_ and seen_, which client threads append to while the test thread reads copies.
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> waits_;
  std::vector<EventEnvelope> seen_;
};

// Both directions depend on the last sequence seen: the handshake asks for events after it, and
// outbound numbers continue from its value at the time of connecting.
TEST_F(ClientTest, ResumesFromLastSeqAndNumbersOutboundAfterEachConnect) {
  fake_->AddEvent("message.new", json{{"id", 1}, {"conversation_id", "c"}});
  fake_->AddEvent("message.new", json{{"id", 2}, {"conversation_id", "c"}});
  fake_->AddEvent("message.new", json{{"id", 3}, {"conversation_id", "c"}});
  auto c = NewClient();
  Record(*c, {"message.new"});
  // Must come before Connect, because the handshake carries it. With 1 set, the first of the three
  // stored events is skipped and two arrive.
  c->SetLastSeq(1);
  ASSERT_TRUE(c->Connect(Context::Background()));
  ASSERT_TRUE(fake_->WaitFor([&] { return Seen().size() == 2; }));
  EXPECT_EQ(fake_->HandshakeSeqs(), std::vector<uint64_t>{1});
  EXPECT_EQ(c->LastSeq(), 3u);
  ASSERT_TRUE(c->SendTyping(Context::Background(), "c"));
  ASSERT_TRUE(c->MarkRead(Context::Background(), "c", 2));
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->Frames().size() >= 2; }));

  // Dropped: events added meanwhile arrive after the reconnect, numbering restarts from the
  // last received sequence.
  fake_->DropConnections();
  fake_->AddEvent("message.new", json{{"id", 4}, {"conversation_id", "c"}});
  ASSERT_TRUE(fake_->WaitFor([&] { return Seen().size() == 3; }));
  EXPECT_EQ(fake_->HandshakeSeqs().back(), 3u);
  // The send is inside the wait because it can fail while the stream is still being replaced; it
  // is tried again until it succeeds.
  ASSERT_TRUE(fake_->WaitFor([&] {
    return c->UpdateConversationStatus(Context::Background(), "c", {.kind = "thinking"}).has_value();
  }));
  ASSERT_TRUE(fake_->WaitFor([&] { return !fake_->Frames("mavrel.status").empty(); }));
  auto typing = fake_->Frames("typing");
  ASSERT_EQ(typing.size(), 1u);
  // The client connected with 1, so the first two sends are numbered 2 and 3. Having received
  // event 3 in the meantime does not move the numbering until the reconnect, after which the next
  // send is 4.
  EXPECT_EQ(typing[0]["seq"], 2);  // connected with last_seq 1
  EXPECT_EQ(fake_->Frames("message.read")[0]["seq"], 3);
  EXPECT_EQ(fake_->Frames("message.read")[0]["data"]["last_read_msg_id"], 2);
  EXPECT_EQ(fake_->Frames("mavrel.status")[0]["seq"], 4);  // reconnected with last_seq 3
  ASSERT_TRUE(c->Close());
  // Closing an already closed client succeeds as well.
  ASSERT_TRUE(c->Close());
}

// Covers both sources of identity state, the "connected" snapshot and a later "chain.bind", and
// the fallbacks of the getters.
TEST_F(ClientTest, IdentityAndRoutingStateFromConnectedAndChainBind) {
  fake_->SetConnected(json{
      {"actor", {{"id", 99}, {"type", 2}, {"name", "agent"}}},
      {"mavrel_identity", {{"id", 7}, {"name", "main"}}},
      {"clone_identities",
       {{"c1", {{"id", 8}, {"name", "one"}, {"routing_key", "k1"}}},
        {"c2", {{"id", 9}, {"name", "two"}, {"routing_key", ""}}}}}});
  auto c = NewClient();
  // Before any event there is no clone and no main identity to fall back on, so the result is
  // empty.
  EXPECT_FALSE(c->GetSelfIdentity("c1"));
  Record(*c, {"connected", "chain.bind"});
  ASSERT_TRUE(c->Connect(Context::Background()));
  // Waiting here before adding the bind guarantees that seen[0] is the "connected" event, which
  // the end of the test relies on.
  ASSERT_TRUE(fake_->WaitFor([&] { return Seen().size() == 1; }));
  fake_->AddEvent("chain.bind", json{{"conversation_id", "c3"},
                                     {"routing_key", "k3"},
                                     {"clone_identity", {{"id", 10}, {"name", "three"}}}});
  ASSERT_TRUE(fake_->WaitFor([&] { return Seen().size() == 2; }));
  EXPECT_EQ(c->GetRoutingKey("c1"), "k1");
  // An empty routing key, like an unknown conversation, falls back to the conversation id itself:
  // c2 gives "c2" and other gives "other".
  EXPECT_EQ(c->GetRoutingKey("c2"), "c2");
  EXPECT_EQ(c->GetRoutingKey("c3"), "k3");
  EXPECT_EQ(c->GetRoutingKey("other"), "other");
  EXPECT_EQ(c->GetSelfIdentity("c2")->id, 9u);
  EXPECT_EQ(c->GetSelfIdentity("c3")->id, 10u);
  // A conversation without a clone gets the main identity, 7, not the actor of the connection, 99.
  EXPECT_EQ(c->GetSelfIdentity("other")->id, 7u);
  EXPECT_EQ(c->GetMavrelIdentity()->name, "main");
  auto seen = Seen();
  const auto* connected = std::get_if<ConnectedEvent>(&seen[0].data);
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(connected->actor->id, 99u);
}

TEST_F(ClientTest, StaleStreamIsReconnected) {
  // Declared before the client, which holds only a pointer to it and must not outlive it.
  SimulatedClock clock;
  ClientOptions o;
  o.clock = &clock;
  // Pings go out in real time while staleness is judged on the simulated clock. That clock stands
  // still until the loop below moves it, so the stream cannot go stale during the first wait.
  o.heartbeat_interval = std::chrono::milliseconds(20);
  auto c = NewClient(o);
  ASSERT_TRUE(c->Connect(Context::Background()));
  // Pings are answered: the stream stays.
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->Frames("ping").size() >= 2; }));
  fake_->SetAnswerPings(false);
  // A pong already on its way may refresh the stream once more; time keeps moving.
  ASSERT_TRUE(fake_->WaitFor([&] {
    // 46 seconds is just over the default heartbeat timeout of 45, so one step without a pong is
    // enough to make the stream stale. The second handshake is the re-dial.
    clock.Advance(seconds(46));
    return fake_->HandshakeSeqs().size() >= 2;
  }));
  ASSERT_TRUE(c->Close());
}

TEST_F(ClientTest, ReconnectionBacksOffAndCloseEndsIt) {
  auto c = NewClient();
  ASSERT_TRUE(c->Connect(Context::Background()));
  // The first stream must be counted before refusal starts, so that the drop hits an established
  // connection.
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->HandshakeSeqs().size() == 1; }));
  fake_->SetRefuseStreams(true);
  fake_->DropConnections();
  ASSERT_TRUE(fake_->WaitFor([&] { return Waits().size() >= 7; }))
      << Waits().size() << " waits, " << fake_->StreamQueries().size() << " dials";
  ASSERT_TRUE(c->Close());
  // Read after Close, when the retry loop has ended and adds no more waits.
  auto w = Waits();
  // The delay starts at the default reconnect_delay of 1 second, doubles after each failure and
  // stays at 16.
  std::vector<std::chrono::nanoseconds> want = {seconds(1), seconds(2),  seconds(4), seconds(8),
                                                seconds(16), seconds(16), seconds(16)};
  // More than seven waits may have been recorded before Close took effect; the surplus is cut off.
  w.resize(want.size());
  EXPECT_EQ(w, want);
  // A later Connect starts afresh.
  fake_->SetRefuseStreams(false);
  ASSERT_TRUE(c->Connect(Context::Background()));
  ASSERT_TRUE(c->Close());
}

// The stream is dialled through the proxy the environment names (loopback hosts never are, so
// the service is given a name only the proxy knows).
TEST_F(ClientTest, DialsThroughTheEnvironmentsProxy) {
  fakes::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start());
  // Takes the text after the last colon, which works because the fake's address ends with its
  // port.
  const std::string port = fake_->base_url().substr(fake_->base_url().rfind(':') + 1);
  ::setenv("HTTP_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port).c_str(), 1);
  // The name ends in the reserved domain "invalid" and does not resolve, so a successful Connect
  // proves that the proxy made the connection.
  MavrelClient c("http://im.invalid:" + port, kToken);
  // The variable is cleared before the result is asserted, because a failed ASSERT leaves the test
  // at once and would leave it set for later tests.
  auto st = c.Connect(Context::Background());
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(st) << st.error().message();
  // A CONNECT tunnel is expected even though the stream is plain ws, and the name is passed on
  // unresolved.
  EXPECT_TRUE(proxy.request.starts_with("CONNECT im.invalid:" + port + " HTTP/1.1\r\n"))
      << proxy.request;
  ASSERT_TRUE(c.Close());
}

TEST_F(ClientTest, DialErrorsHideTheToken) {
  // Nothing is expected to listen on port 1, so the dial fails with an error that quotes the
  // stream address.
  MavrelClient c("http://127.0.0.1:1", kToken);
  auto st = c.Connect(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().find(kToken), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("token=***"), std::string::npos) << st.error().message();
  // A failed Connect leaves no connection behind, so sends report kNotConnected.
  EXPECT_TRUE(Is(c.SendTyping(Context::Background(), "c").error(), kNotConnected));
}

// Each stream shortcut sends one "message.send" with its type and only the fields it sets.
TEST_F(ClientTest, MessageShortcutsSetTheirTypeAndFields) {
  using Send = std::function<Status(MavrelClient&, const Context&)>;
  struct Case {
    const char* name;
    Send send;
    // Compared for equality, so a field that a shortcut should not set fails the case just as a
    // missing one does.
    json want;  // "data" of the frame
  };
  const Case cases[] = {
      {"text", [](MavrelClient& c, const Context& x) { return c.SendText(x, "c", "hi", 7); },
       {{"conversation_id", "c"}, {"type", 1}, {"content", "hi"}, {"reply_to_id", 7}}},
      {"markdown", [](MavrelClient& c, const Context& x) { return c.SendMarkdown(x, "c", "*b*"); },
       {{"conversation_id", "c"}, {"type", 6}, {"content", "*b*"}}},
      {"image", [](MavrelClient& c, const Context& x) {
         return c.SendImage(x, "c", "http://m/i.png", "cap", "i.png", 12);
       },
       {{"conversation_id", "c"}, {"type", 2}, {"content", "cap"}, {"media_url", "http://m/i.png"},
        {"file_name", "i.png"}, {"file_size", 12}}},
      {"image by id", [](MavrelClient& c, const Context& x) {
         return c.SendImageByFileID(x, "c", "f1", "cap");
       },
       {{"conversation_id", "c"}, {"type", 2}, {"content", "cap"}, {"file_id", "f1"}}},
      {"file", [](MavrelClient& c, const Context& x) {
         // 3 is the file size and 9 the message replied to. The empty caption still produces an
         // empty "content".
         return c.SendFile(x, "c", "http://m/a.pdf", "", "a.pdf", 3, 9);
       },
       {{"conversation_id", "c"}, {"type", 3}, {"content", ""}, {"media_url", "http://m/a.pdf"},
        {"file_name", "a.pdf"}, {"file_size", 3}, {"reply_to_id", 9}}},
      {"file by id", [](MavrelClient& c, const Context& x) {
         return c.SendFileByFileID(x, "c", "f2", "doc");
       },
       {{"conversation_id", "c"}, {"type", 3}, {"content", "doc"}, {"file_id", "f2"}}},
      {"voice", [](MavrelClient& c, const Context& x) {
         // Voice has no caption parameter, so content goes out empty. 5 is the file size and 4 the
         // duration, two neighbouring integers that are easily swapped.
         return c.SendVoice(x, "c", "http://m/v.ogg", "v.ogg", 5, 4);
       },
       {{"conversation_id", "c"}, {"type", 4}, {"content", ""}, {"media_url", "http://m/v.ogg"},
        {"file_name", "v.ogg"}, {"file_size", 5}, {"duration", 4}}},
      {"voice by id", [](MavrelClient& c, const Context& x) {
         return c.SendVoiceByFileID(x, "c", "f3", 2);
       },
       {{"conversation_id", "c"}, {"type", 4}, {"content", ""}, {"file_id", "f3"}, {"duration", 2}}},
      {"video", [](MavrelClient& c, const Context& x) {
         return c.SendVideo(x, "c", "http://m/v.mp4", "clip", "v.mp4", 8, 30);
       },
       {{"conversation_id", "c"}, {"type", 5}, {"content", "clip"}, {"media_url", "http://m/v.mp4"},
        {"file_name", "v.mp4"}, {"file_size", 8}, {"duration", 30}}},
      {"video by id", [](MavrelClient& c, const Context& x) {
         return c.SendVideoByFileID(x, "c", "f4", "clip", 3);
       },
       {{"conversation_id", "c"}, {"type", 5}, {"content", "clip"}, {"file_id", "f4"},
        {"duration", 3}}},
  };
  auto c = NewClient();
  ASSERT_TRUE(c->Connect(Context::Background()));
  // Sent one after another on one stream, so the frames arrive in table order and can be matched
  // by index below.
  for (const auto& tc : cases) ASSERT_TRUE(tc.send(*c, Context::Background())) << tc.name;
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->Frames("message.send").size() == std::size(cases); }));
  auto frames = fake_->Frames("message.send");
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(frames[i]["data"], cases[i].want) << cases[i].name;
  }
  ASSERT_TRUE(c->Close());
}

// Members, users, bindings and the message history: their paths and decoded records, and empty
// data as empty results.
TEST_F(ClientTest, DirectoryReads) {
  // The id contains a space, which a request line can carry only in escaped form; the answer is
  // registered under the plain form. No Connect is needed, as REST calls do not use the stream.
  fake_->SetGetAnswer("/conversations/p 1/members",
                      json::array({{{"id", 5}, {"type", 1}, {"name", "Ann"}, {"online", true}}}));
  fake_->SetGetAnswer("/users/42", {{"id", 42},
                                    {"username", "ann"},
                                    {"nickname", "A"},
                                    {"status", 1},
                                    {"created_at", "2026-01-02T03:04:05Z"}});
  fake_->SetGetAnswer("/bindings", json::array({{{"id", 1},
                                                 {"mavrel_instance_id", 9},
                                                 {"platform_token", "pt"},
                                                 {"callback_url", "http://cb"},
                                                 {"status", 1}}}));
  auto c = NewClient();
  auto members = c->GetConversationMembers(Context::Background(), "p 1");
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].name, "Ann");
  EXPECT_EQ((*members)[0].online, std::optional<bool>(true));
  auto user = c->GetUser(Context::Background(), 42);
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->username, "ann");
  EXPECT_EQ(user->status, std::optional<int64_t>(1));
  EXPECT_TRUE(user->created_at.has_value());
  // A time missing from the reply stays empty and is not an error.
  EXPECT_FALSE(user->last_login_at.has_value());
  auto bindings = c->GetPlatformBindings(Context::Background());
  ASSERT_TRUE(bindings) << bindings.error().message();
  ASSERT_EQ(bindings->size(), 1u);
  EXPECT_EQ((*bindings)[0].mavrel_instance_id, 9u);
  EXPECT_EQ((*bindings)[0].callback_url, "http://cb");
  auto history = c->PullMessages(Context::Background(), "p 1", 0);
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_TRUE(history->empty());
  // No answer was registered for user 7, and the service's refusal must arrive as
  // kHTTPRequestFailed.
  auto missing = c->GetUser(Context::Background(), 7);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kHTTPRequestFailed)) << missing.error().message();
  auto reqs = fake_->Requests();
  ASSERT_FALSE(reqs.empty());
  // Index 3 is the fourth request: members, user, bindings, then messages. A read added before
  // PullMessages shifts it.
  EXPECT_EQ(reqs[3].path, "/messages");
  // In a query the space is written as "+", and the limit of 0 passed above becomes 30.
  EXPECT_EQ(reqs[3].raw_query, "conversation_id=p+1&limit=30");
}

TEST_F(ClientTest, RESTErrors) {
  struct Case {
    std::string name;
    fakes::FakeMavrelIMServer::Failure failure;
    // True when the service itself reported the failure, by a bad status or by "success" false
    // even with status 200. A reply that is not JSON, or whose data does not decode, gives an
    // error that does not wrap kHTTPRequestFailed.
    bool wrapped;
    std::string want;  // whole text, or prefix when not wrapped
  };
  const Case cases[] = {
      {"404 with detail", {404, R"({"success":false,"error":"not found"})"}, true,
       "mavrelim: http request failed: status=404 detail=not found"},
      {"200 refused", {200, R"({"success":false,"error":"bad"})"}, true,
       "mavrelim: http request failed: status=200 detail=bad"},
      {"500 no detail", {500, R"({"success":false,"error":""})"}, true,
       "mavrelim: http request failed: status=500"},
      {"502 html", {502, "<html>bad gateway</html>"}, false, "parse json"},
      {"data not a message", {200, R"({"success":true,"data":{"id":"x"}})"}, false, "mavrelim: decode id"},
  };
  auto c = NewClient();
  for (const auto& tc : cases) {
    // An injected failure serves one request; the send after the loop relies on none being left
    // over.
    fake_->InjectFailure("/messages/send", tc.failure);
    auto r = c->SendRestMessage(Context::Background(), "c", {.type = 1, .content = "hi"});
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(Is(r.error(), kHTTPRequestFailed), tc.wrapped) << tc.name;
    if (tc.wrapped) {
      EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    } else {
      EXPECT_TRUE(r.error().message().starts_with(tc.want)) << tc.name << ": " << r.error().message();
    }
  }
  auto ok = c->SendRestMessage(Context::Background(), "c", {.type = 1, .content = "hi"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_NE(ok->id, 0u);
  auto msgs = c->GetMessages(Context::Background(), "a b", 0);
  ASSERT_TRUE(msgs) << msgs.error().message();
  auto reqs = fake_->Requests();
  EXPECT_EQ(reqs.back().raw_query, "conversation_id=a+b&limit=30");
  EXPECT_EQ(reqs.back().authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs.back().content_type, "application/json");
}

TEST_F(ClientTest, MultipartUpload) {
  // The process id keeps parallel runs apart; mkfifo below would fail if the pipe already existed.
  std::string dir = ::testing::TempDir() + "/imsdk_upload_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string path = dir + "/photo 1.png";
  // The length is explicit because the data holds a NUL, where construction from a plain C string
  // would stop. The line break followed by dashes resembles a multipart delimiter, so the test
  // shows that such content passes through unchanged.
  std::string bytes("\x89PNG\r\n--boundary?\0end", 20);
  // The temporary stream is flushed and closed at the end of this statement, before the upload
  // reads the file.
  std::ofstream(path, std::ios::binary) << bytes;
  auto c = NewClient();
  auto up = c->UploadFile(Context::Background(), path, "image/png");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->file_id, "file-1");
  EXPECT_EQ(up->size, 20);
  auto plain = c->UploadFile(Context::Background(), path, "");
  ASSERT_TRUE(plain);
  auto uploads = fake_->Uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].data, bytes);
  EXPECT_EQ(uploads[0].file_name, "photo 1.png");
  EXPECT_EQ(uploads[0].content_type, "image/png");
  // An empty MIME type is sent as the generic binary type.
  EXPECT_EQ(uploads[1].content_type, "application/octet-stream");
  EXPECT_TRUE(fake_->Requests().back().content_type.starts_with("multipart/form-data; boundary="));
  EXPECT_FALSE(c->UploadFile(Context::Background(), dir + "/missing", ""));

  // Only a regular file within the cap is sent: a FIFO or a device is refused at once, and
  // nothing reaches the service.
  const std::string fifo = dir + "/pipe";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // client that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte below the size of the 20-byte file, so that file is just over the cap.
  auto small = NewClient({.max_upload_bytes = 19});
  struct Case {
    MavrelClient* client;
    std::string path;
    std::string error;
  };
  for (const Case& k : std::vector<Case>{
           {c.get(), dir + "/missing", "mavrelim: open " + dir + "/missing: no such readable file"},
           {c.get(), fifo, "mavrelim: not a regular file: " + fifo},
           {c.get(), "/dev/zero", "mavrelim: not a regular file: /dev/zero"},
           {small.get(), path, "mavrelim: upload " + path + ": file larger than 19 bytes"},
       }) {
    auto r = k.client->UploadFile(Context::Background(), k.path, "");
    ASSERT_FALSE(r) << k.path;
    EXPECT_EQ(r.error().message(), k.error);
  }
  // Still the two uploads from above: the refusals happened before anything was sent.
  EXPECT_EQ(fake_->Uploads().size(), 2u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mavrel::plugins::mavrelim::imsdk
