// Connection and server behaviour against a raw peer over in-process pipes.
#include "src/pluginbus/server.h"

#include <unistd.h>

#include <condition_variable>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/notifier.h"
#include "src/logging/logging.h"

namespace mavrel::pluginbus {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;

// The far end of a connection: writes and reads raw frames.
struct RawPeer {
  std::unique_ptr<FdStream> stream;
  std::unique_ptr<FrameReader> reader;
  std::unique_ptr<FrameWriter> writer;
  void Send(const Envelope& env) { ASSERT_TRUE(writer->WriteEnvelope(env)); }
  Envelope Next() {
    auto e = reader->ReadEnvelope();
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : Envelope{};
  }
};

// A connection `conn` and the raw peer at its other end.
std::pair<std::shared_ptr<Conn>, RawPeer> MakeConn(std::string id = "conn-test",
                                                   ConnOptions opts = {},
                                                   FdStreamOptions stream_opts = {}) {
  int a[2], b[2];
  EXPECT_EQ(::pipe(a), 0);
  EXPECT_EQ(::pipe(b), 0);
  auto mine = FdStream::Adopt(a[0], b[1], stream_opts);
  auto theirs = FdStream::Adopt(b[0], a[1]);
  RawPeer peer;
  peer.stream = std::move(*theirs);
  peer.reader = std::make_unique<FrameReader>(peer.stream.get());
  peer.writer = std::make_unique<FrameWriter>(peer.stream.get());
  return {Conn::New(std::move(id), std::move(*mine), nullptr, std::move(opts)), std::move(peer)};
}

Envelope Request(std::string id, std::string method, std::optional<json> params = std::nullopt) {
  return Envelope{.id = std::move(id), .kind = "REQUEST", .method = std::move(method),
                  .params = std::move(params)};
}

TEST(MatchGlobTest, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  Case cases[] = {
      {"*", "anything.at.all", true},        {"memory.*", "memory.episodic.recall", true},
      {"memory.*", "memory.", true},         {"memory.*", "memoryx", false},
      {"a*", "a*b", false},                  {"a*b", "a*b", true},
      {"*.get", "secret.get", true},         {"a*c*e", "abcde", true},
      {"abc", "abcd", false},                {"", "", true},
      {"**", "x", true},                     {"a.b", "a.c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchGlob(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::New(ServerOptions{.clock = &clock_});
    auto [c, p] = MakeConn();
    conn_ = c;
    peer_ = std::move(p);
    server_->Handle("x.echo", [](const Context&, const std::shared_ptr<Conn>&,
                                 const Envelope& env) -> Result<std::optional<json>> {
      return env.params;
    });
  }
  void Attach() { server_->AttachConn(Context::Background(), conn_); }
  Envelope Ask(Envelope req) {
    peer_.Send(req);
    return peer_.Next();
  }

  SimulatedClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                        std::chrono::milliseconds(120)};
  std::unique_ptr<Server> server_;
  std::shared_ptr<Conn> conn_;
  RawPeer peer_;
};

TEST_F(ServerTest, OpenHandshakeGrantsWhatWasAsked) {
  conn_->SetPluginID("bound");
  Attach();
  // Open mode: subjects may be called before the handshake.
  EXPECT_EQ(Ask(Request("1", "x.echo", json{{"a", 1}})).result, json({{"a", 1}}));
  Envelope r = Ask(Request("2", "system.hello",
                           json{{"caps_want", {"q.*", "p.x", "q.*", ""}}, {"protocol_version", 0}}));
  ASSERT_EQ(r.kind, "RESPONSE");
  EXPECT_EQ(r.id, "2");
  EXPECT_EQ(r.method, "system.hello");
  EXPECT_EQ(*r.result, (json{{"protocol_version", 1},
                             {"server_version", "mavrel-core"},
                             {"server_time", "2023-11-14T22:13:20.12Z"},
                             {"caps_granted", {"p.x", "q.*"}},
                             {"heartbeat_interval", 30},
                             {"max_frame_bytes", 16777216}}));
  auto hello = conn_->Hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->plugin_id, "bound");
  EXPECT_EQ(hello->protocol_version, 1);
  EXPECT_THAT(hello->caps_wanted, ElementsAre("q.*", "p.x"));
  EXPECT_THAT(hello->caps_granted, ElementsAre("p.x", "q.*"));
  // After the handshake only the grant counts.
  Envelope refused = Ask(Request("3", "x.echo"));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, (EnvelopeErrorPayload{"UNAUTHORIZED", "unauthorized subject: x.echo",
                                                  false, std::nullopt}));
}

TEST_F(ServerTest, HandshakeRefusals) {
  conn_->SetPluginID("bound");
  server_->SetAuthorizer([](const Context&, const HelloRequest& req,
                            const std::shared_ptr<Conn>&) -> Result<std::vector<std::string>> {
    if (req.name == "deny") return Fail(NewEnvelopeError("UNAUTHORIZED", "unknown plugin: x", false));
    if (req.name == "broken") return Fail("grant store down");
    return std::vector<std::string>{"x.*"};
  });
  Attach();
  struct Case {
    const char* name;
    Envelope req;
    std::string code;
    std::string message;
  };
  Envelope meta_mismatch = Request("h1", "system.hello", json{{"plugin_id", "a"}});
  meta_mismatch.meta.plugin_id = "b";
  Case cases[] = {
      {"meta mismatch", meta_mismatch, "UNAUTHORIZED",
       "UNAUTHORIZED: plugin_id does not match envelope metadata"},
      {"bound mismatch", Request("h2", "system.hello", json{{"plugin_id", " other "}}),
       "UNAUTHORIZED", "UNAUTHORIZED: plugin_id does not match the bound connection"},
      {"bad params", Request("h3", "system.hello", json{{"caps_want", "x"}}), "VALIDATION_ERROR",
       ""},
      {"authorizer refuses", Request("h4", "system.hello", json{{"name", "deny"}}), "UNAUTHORIZED",
       "UNAUTHORIZED: unknown plugin: x"},
      {"authorizer fails", Request("h5", "system.hello", json{{"name", "broken"}}), "INTERNAL",
       "grant store down"},
      {"before hello", Request("h6", "x.echo"), "UNAUTHORIZED", "unauthorized subject: x.echo"},
      {"unknown", Request("h7", "no.such"), "SUBJECT_NOT_FOUND", "unknown subject: no.such"},
  };
  for (const auto& c : cases) {
    Envelope r = Ask(c.req);
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error->message, c.message) << c.name;
    }
    EXPECT_FALSE(r.error->retryable);
    EXPECT_FALSE(conn_->Hello()) << c.name;
  }
  EXPECT_TRUE(Ask(Request("ok", "system.hello", json{{"plugin_id", "bound"}})).result);
  EXPECT_THAT(conn_->CapsGranted(), ElementsAre("x.*"));
  EXPECT_EQ(Ask(Request("e", "x.echo", json(1))).result, json(1));
}

TEST_F(ServerTest, EventsAreNeverAnswered) {
  server_->SetAuthorizer([](const Context&, const HelloRequest&,
                            const std::shared_ptr<Conn>&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"x.echo"};
  });
  std::atomic<int> seen{0};
  server_->Handle("x.event", [&](const Context&, const std::shared_ptr<Conn>&,
                                 const Envelope&) -> Result<std::optional<json>> {
    ++seen;
    return Fail("ignored");
  });
  Attach();
  // Not granted, unknown, and a hello as EVENT: nothing comes back for any of them, but the
  // hello performs the handshake.
  peer_.Send(Envelope{.kind = "EVENT", .method = "x.event"});
  peer_.Send(Envelope{.kind = "EVENT", .method = "no.such"});
  peer_.Send(Envelope{.kind = "EVENT", .method = "system.hello"});
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10));
  ASSERT_TRUE(conn_->WaitHello(ctx));
  cancel();
  // The next frame is the answer to this request: nothing was sent before it.
  Envelope r = Ask(Request("after", "x.echo", json("v")));
  EXPECT_EQ(r.id, "after");
  EXPECT_EQ(seen.load(), 0);
}

TEST_F(ServerTest, AnswersWithoutResultReplacedHandlersAndUnsendableResults) {
  server_->Handle("x.none", [](const Context&, const std::shared_ptr<Conn>&,
                               const Envelope&) -> Result<std::optional<json>> {
    return std::nullopt;
  });
  server_->Handle("x.echo", [](const Context&, const std::shared_ptr<Conn>&,
                               const Envelope&) -> Result<std::optional<json>> {
    return json("replaced");
  });
  server_->Handle("x.nan", [](const Context&, const std::shared_ptr<Conn>&,
                              const Envelope&) -> Result<std::optional<json>> {
    return json{{"v", std::nan("")}};
  });
  server_->Handle("x.*", [](const Context&, const std::shared_ptr<Conn>&,
                            const Envelope&) -> Result<std::optional<json>> {
    return json("pattern");
  });
  server_->Handle("x.throw", [](const Context&, const std::shared_ptr<Conn>&,
                                const Envelope&) -> Result<std::optional<json>> {
    throw std::runtime_error("bug");
  });
  Attach();
  Envelope none = Ask(Request("1", "x.none"));
  EXPECT_EQ(none.kind, "RESPONSE");
  EXPECT_FALSE(none.result);
  EXPECT_EQ(Ask(Request("2", "x.echo")).result, json("replaced"));
  EXPECT_EQ(Ask(Request("3", "x.other")).result, json("pattern"));
  Envelope nan = Ask(Request("4", "x.nan"));
  ASSERT_TRUE(nan.error);
  EXPECT_EQ(nan.error->code, "INTERNAL");
  EXPECT_EQ(nan.error->message, "response could not be encoded or sent");
  Envelope thrown = Ask(Request("5", "x.throw"));
  ASSERT_TRUE(thrown.error);
  EXPECT_EQ(thrown.error->code, "INTERNAL");
  // A one-way REQUEST is answered like any other.
  Envelope one_way = Request("6", "x.none");
  one_way.flags.one_way = true;
  EXPECT_EQ(Ask(one_way).id, "6");
}

TEST_F(ServerTest, PeerCancelEndsTheHandlersContext) {
  std::atomic<bool> ended{false};
  server_->Handle("x.wait", [&](const Context& ctx, const std::shared_ptr<Conn>&,
                                const Envelope&) -> Result<std::optional<json>> {
    ctx.WaitFor(seconds(20));
    ended = ctx.Done();
    return json("late");
  });
  Attach();
  peer_.Send(Request("w", "x.wait"));
  std::this_thread::sleep_for(milliseconds(50));
  peer_.Send(Envelope{.id = "w", .reply_to = "w", .kind = "CANCEL"});
  Envelope late = peer_.Next();  // the late answer is still sent
  EXPECT_EQ(late.id, "w");
  EXPECT_TRUE(ended.load());
}

// Dispatch threads are reused, but handlers never wait for each other: six requests whose
// handlers only return once all six run at the same time are all answered, although only one
// dispatch thread is kept parked.
TEST_F(ServerTest, OnReaderHandlersAnswerBurstsFromTheReadingTask) {
  std::mutex mu;
  std::thread::id reading, quick, slow;
  conn_->SetEnvelopeObserver([&](EnvelopeDirection d, const Envelope&) {
    std::lock_guard lock(mu);
    if (d == EnvelopeDirection::kIn) reading = std::this_thread::get_id();
  });
  auto recorder = [&](std::thread::id* where) {
    return [&, where](const Context&, const std::shared_ptr<Conn>&,
                      const Envelope& env) -> Result<std::optional<json>> {
      std::lock_guard lock(mu);
      *where = std::this_thread::get_id();
      return env.params;
    };
  };
  server_->HandleOnReader("x.quick", recorder(&quick));
  server_->Handle("x.slow", recorder(&slow));
  Attach();

  // A burst in one write, the last frame cut short: every whole frame is answered before the
  // rest of the last one arrives, in order.
  constexpr int kBurst = 50;
  std::string burst;
  for (int i = 0; i < kBurst; ++i) {
    burst += *EncodeEnvelopeFrame(Request("q" + std::to_string(i), "x.quick", json(i)));
  }
  const std::string last = *EncodeEnvelopeFrame(Request("tail", "x.quick", json("t")));
  burst += last.substr(0, 7);
  ASSERT_TRUE(peer_.stream->Write(burst));
  for (int i = 0; i < kBurst; ++i) {
    Envelope a = peer_.Next();
    EXPECT_EQ(a.kind, "RESPONSE");
    EXPECT_EQ(a.id, "q" + std::to_string(i));
    EXPECT_EQ(a.result, json(i));
  }
  ASSERT_TRUE(peer_.stream->Write(last.substr(7)));
  EXPECT_EQ(peer_.Next().id, "tail");

  EXPECT_EQ(Ask(Request("s", "x.slow", json(1))).result, json(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(quick, reading);
  }
}

// A handler registered with Handle may block: the thread that read its request hands the
// reading on before it runs it, so that whatever arrives meanwhile is read and answered, in
// every round (the first request is read by the connection's loop, later ones by the threads
// the reading was handed to), and a blocked handler's own answer still comes once it returns.
TEST_F(ServerTest, BlockedHandlersNeverHoldUpTheReading) {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  server_->Handle("x.block",
                  [&](const Context&, const std::shared_ptr<Conn>&,
                      const Envelope& env) -> Result<std::optional<json>> {
                    std::unique_lock lock(mu);
                    const int round = env.params->get<int>();
                    cv.wait_for(lock, seconds(60), [&] { return released > round; });
                    return env.params;
                  });
  server_->HandleOnReader(
      "x.quick",
      [](const Context&, const std::shared_ptr<Conn>&,
         const Envelope& env) -> Result<std::optional<json>> { return env.params; });
  Attach();
  for (int round = 0; round < 4; ++round) {
    peer_.Send(Request("b" + std::to_string(round), "x.block", json(round)));
    // Answered while the handler above blocks, whichever subject: read on, and dispatched.
    EXPECT_EQ(Ask(Request("q" + std::to_string(round), "x.quick", json(round))).id,
              "q" + std::to_string(round));
    EXPECT_EQ(Ask(Request("e" + std::to_string(round), "x.echo", json(round))).id,
              "e" + std::to_string(round));
    {
      std::lock_guard lock(mu);
      ++released;
    }
    cv.notify_all();
    Envelope done = peer_.Next();
    EXPECT_EQ(done.id, "b" + std::to_string(round));
    EXPECT_EQ(done.result, json(round));
  }
}

// A handler that calls back into its own connection gets the peer's answer, whichever thread
// reads it (in the first round the loop's, later the dispatch thread's that left the reading in
// place to run the handler, and takes it up again after the call).
TEST_F(ServerTest, HandlersThatCallTheirPeerBackGetItsAnswer) {
  server_->Handle("x.ask", [](const Context& ctx, const std::shared_ptr<Conn>& conn,
                              const Envelope& env) -> Result<std::optional<json>> {
    MAVREL_ASSIGN_OR_RETURN(Envelope back, conn->Call(ctx, "peer.q", env.params, seconds(60)));
    return back.result;
  });
  Attach();
  for (int round = 0; round < 4; ++round) {
    peer_.Send(Request("a" + std::to_string(round), "x.ask", json(round)));
    Envelope q = peer_.Next();
    ASSERT_EQ(q.kind, "REQUEST");
    EXPECT_EQ(q.method, "peer.q");
    EXPECT_EQ(q.params, json(round));
    peer_.Send(Envelope{.id = q.id, .kind = "RESPONSE", .result = json(round * 10)});
    Envelope answer = peer_.Next();
    EXPECT_EQ(answer.id, "a" + std::to_string(round));
    EXPECT_EQ(answer.result, json(round * 10));
    EXPECT_EQ(Ask(Request("e" + std::to_string(round), "x.echo", json(round))).result, json(round));
  }
}

TEST_F(ServerTest, InlineStepsTakeFramesFromTheirHeadAndMalformedOnesStillEndTheConnection) {
  std::atomic<int> with_params{0}, inline_calls{0}, handled{0};
  server_->Handle("x.drop",
                  [&](const Context&, const std::shared_ptr<Conn>&,
                      const Envelope&) -> Result<std::optional<json>> {
                    ++handled;
                    return std::optional<json>(json("handled"));
                  });
  server_->HandleInline(
      "x.drop",
      [&](const std::shared_ptr<Conn>&, const Envelope& env) -> std::optional<std::optional<json>> {
        ++inline_calls;
        if (env.params) ++with_params;
        if (env.id == "pass") return std::nullopt;
        return std::optional<json>(json("dropped"));
      });
  Attach();
  EXPECT_EQ(Ask(Request("d1", "x.drop", json{{"data", json::array({1, "two", nullptr})}})).result,
            json("dropped"));
  // Declined from the head, the frame is decoded and dispatched: the inline step is not asked
  // twice.
  EXPECT_EQ(Ask(Request("pass", "x.drop", json(1))).result, json("handled"));
  // A head the reader does not take alone is decoded and offered whole.
  ASSERT_TRUE(peer_.writer->WriteFrame(
      R"({"id":"d\u0032","kind":"REQUEST","method":"x.drop","params":[1]})"));
  Envelope escaped = peer_.Next();
  EXPECT_EQ(escaped.id, "d2");
  EXPECT_EQ(escaped.result, json("dropped"));
  EXPECT_EQ(inline_calls.load(), 3);
  EXPECT_EQ(with_params.load(), 1);
  EXPECT_EQ(handled.load(), 1);

  // Malformed JSON in a frame of that subject ends the connection as any malformed frame does.
  ASSERT_TRUE(
      peer_.writer->WriteFrame(R"({"id":"d3","kind":"REQUEST","method":"x.drop","params":[1,]})"));
  auto end = peer_.reader->ReadEnvelope();
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), kEndOfStream)) << end.error().message();
  EXPECT_EQ(inline_calls.load(), 3);
}

TEST(ServerDispatchTest, RequestsRunConcurrentlyBeyondParkedThreads) {
  auto server = Server::New(ServerOptions{.max_parked_dispatchers = 1});
  constexpr int kRequests = 6;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  server->Handle("x.gather", [&](const Context&, const std::shared_ptr<Conn>&,
                                 const Envelope& env) -> Result<std::optional<json>> {
    std::unique_lock<std::mutex> lock(mu);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, seconds(20), [&] { return arrived >= kRequests; })) {
      return Fail("not all handlers ran together");
    }
    return env.params;
  });
  auto [conn, peer] = MakeConn();
  server->AttachConn(Context::Background(), conn);
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard<std::mutex> lock(mu);
      arrived = 0;
    }
    for (int i = 0; i < kRequests; ++i) {
      peer.Send(Request(std::to_string(i), "x.gather", json(i)));
    }
    std::set<std::string> answered;
    for (int i = 0; i < kRequests; ++i) {
      Envelope a = peer.Next();
      EXPECT_EQ(a.kind, "RESPONSE") << (a.error ? a.error->message : "");
      EXPECT_EQ(a.result, json(std::stoi(a.id)));
      answered.insert(a.id);
    }
    EXPECT_EQ(answered.size(), size_t{kRequests}) << "round " << round;
  }
}

// Dispatch threads are shared fairly: a connection that holds every shared thread queues what
// it sends beyond its share and is answered "busy" only when its own queue is full; another
// connection's requests still run on its reserved place, and a handshake waits for nobody, not
// even for its own connection's load. Queued requests run once threads are free again.
TEST(ServerDispatchTest, ConnectionsShareTheThreadsAndQueueBeyondTheirShare) {
  auto server = Server::New(ServerOptions{.max_parked_dispatchers = 2,
                                          .max_dispatchers = 2,
                                          .reserved_dispatchers_per_conn = 1,
                                          .max_queued_per_conn = 1});
  auto [held_ctx, release] = WithCancel(Context::Background());
  std::atomic<int> holding{0};
  server->Handle("x.hold", [&, held_ctx = held_ctx](const Context&, const std::shared_ptr<Conn>&,
                                                    const Envelope&) -> Result<std::optional<json>> {
    ++holding;
    (void)held_ctx.WaitFor(seconds(20));
    return json("held");
  });
  server->Handle("x.echo", [](const Context&, const std::shared_ptr<Conn>&,
                              const Envelope& env) -> Result<std::optional<json>> { return env.params; });
  auto wait_holding = [&](int n) {
    for (int i = 0; i < 4000 && holding.load() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
    return holding.load();
  };
  auto expect_busy = [](const Envelope& a, const std::string& id) {
    EXPECT_EQ(a.id, id);
    EXPECT_EQ(a.kind, "ERROR");
    ASSERT_TRUE(a.error.has_value());
    EXPECT_EQ(a.error->code, "OVERLOADED");
    EXPECT_EQ(a.error->message, "busy");
    EXPECT_TRUE(a.error->retryable);
  };
  auto [hog, hog_peer] = MakeConn("conn-hog");
  server->AttachConn(Context::Background(), hog);
  // Alone, the hog may take both shared threads; the third request waits, the fourth is refused.
  hog_peer.Send(Request("h1", "x.hold"));
  hog_peer.Send(Request("h2", "x.hold"));
  ASSERT_EQ(wait_holding(2), 2);
  hog_peer.Send(Request("queued", "x.echo", json("q")));
  hog_peer.Send(Request("over", "x.echo", json(1)));
  expect_busy(hog_peer.Next(), "over");

  // Another connection runs on its reserved place; its handshake comes through even when its
  // own place is held and its queue is full.
  auto [other, other_peer] = MakeConn("conn-other");
  server->AttachConn(Context::Background(), other);
  other_peer.Send(Request("o1", "x.echo", json("o")));
  Envelope o1 = other_peer.Next();
  EXPECT_EQ(o1.kind, "RESPONSE");
  EXPECT_EQ(o1.result, json("o"));
  other_peer.Send(Request("o2", "x.hold"));
  ASSERT_EQ(wait_holding(3), 3);
  other_peer.Send(Request("o3", "x.echo", json(3)));
  other_peer.Send(Request("o4", "x.echo", json(4)));
  expect_busy(other_peer.Next(), "o4");
  other_peer.Send(Request("hello", std::string(kSubjectHello), json{{"plugin_id", "other"}, {"caps_want", {"*"}}}));
  Envelope hello = other_peer.Next();
  EXPECT_EQ(hello.id, "hello");
  EXPECT_EQ(hello.kind, "RESPONSE") << (hello.error ? hello.error->message : "");

  release();
  std::set<std::string> hog_answers, other_answers;
  for (int i = 0; i < 3; ++i) {
    Envelope a = hog_peer.Next();
    EXPECT_EQ(a.kind, "RESPONSE") << a.id;
    hog_answers.insert(a.id);
  }
  for (int i = 0; i < 2; ++i) {
    Envelope a = other_peer.Next();
    EXPECT_EQ(a.kind, "RESPONSE") << a.id;
    other_answers.insert(a.id);
  }
  EXPECT_EQ(hog_answers, (std::set<std::string>{"h1", "h2", "queued"}));
  EXPECT_EQ(other_answers, (std::set<std::string>{"o2", "o3"}));
  hog_peer.Send(Request("after", "x.echo", json(2)));
  Envelope after = hog_peer.Next();
  EXPECT_EQ(after.kind, "RESPONSE");
  EXPECT_EQ(after.result, json(2));
}

// A handler may call the peer over its own connection and wait for the answer.
TEST_F(ServerTest, HandlerCallsBackIntoItsConnection) {
  server_->Handle("x.ask_back", [](const Context& ctx, const std::shared_ptr<Conn>& conn,
                                   const Envelope&) -> Result<std::optional<json>> {
    MAVREL_ASSIGN_OR_RETURN(Envelope back, conn->Call(ctx, "peer.value", std::nullopt, seconds(20)));
    return back.result;
  });
  Attach();
  peer_.Send(Request("outer", "x.ask_back"));
  Envelope inner = peer_.Next();
  ASSERT_EQ(inner.kind, "REQUEST");
  EXPECT_EQ(inner.method, "peer.value");
  peer_.Send(Envelope{.id = inner.id, .kind = "RESPONSE", .method = inner.method,
                      .result = json("from peer")});
  Envelope outer = peer_.Next();
  EXPECT_EQ(outer.id, "outer");
  EXPECT_EQ(outer.result, json("from peer"));
}

TEST_F(ServerTest, DisconnectRunsCallbacksAndRemovesTheConnection) {
  std::vector<std::string> order;
  std::mutex mu;
  Notifier done;
  server_->OnDisconnect(nullptr);
  server_->OnDisconnect([&](const std::shared_ptr<Conn>& c) {
    std::lock_guard<std::mutex> l(mu);
    order.push_back("a:" + c->ID());
  });
  server_->OnDisconnect([&](const std::shared_ptr<Conn>&) {
    {
      std::lock_guard<std::mutex> l(mu);
      order.push_back("b");
    }
    done.Notify();
  });
  Attach();
  EXPECT_THAT(server_->Conns(), ElementsAre("conn-test"));
  (void)peer_.stream->Close();  // the peer ends its output
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(10));
  ASSERT_TRUE(done.Wait(ctx));
  cancel();
  for (int i = 0; i < 100 && !server_->Conns().empty(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(server_->Conns().empty());
  std::lock_guard<std::mutex> l(mu);
  EXPECT_THAT(order, ElementsAre("a:conn-test", "b"));
}

// A handler still running for a connection whose peer has gone is cancelled when the server
// stops, as one of a live connection is: the stop waits for it, not for as long as it blocks.
TEST_F(ServerTest, StoppingCancelsTheHandlersOfAConnectionThatHasEnded) {
  Notifier started, disconnected;
  std::atomic<bool> cancelled{false};
  server_->Handle("x.wait",
                  [&](const Context& ctx, const std::shared_ptr<Conn>&,
                      const Envelope&) -> Result<std::optional<json>> {
                    started.Notify();
                    ctx.WaitFor(seconds(60));
                    cancelled = ctx.Done();
                    return json("late");
                  });
  server_->OnDisconnect([&](const std::shared_ptr<Conn>&) { disconnected.Notify(); });
  Attach();
  peer_.Send(Request("w", "x.wait"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(30));
  ASSERT_TRUE(started.Wait(ctx));
  (void)peer_.stream->Close();
  ASSERT_TRUE(disconnected.Wait(ctx));
  cancel();
  // The connection's reading task ends just after its disconnect callbacks.
  std::this_thread::sleep_for(milliseconds(200));
  server_.reset();
  EXPECT_TRUE(cancelled.load());
}

TEST_F(ServerTest, EndOfAttachHandleClosesTheConnection) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  server_->AttachConn(ctx, conn_);
  cancel();
  auto r = conn_->Call(Context::Background(), "x", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kConnClosed));
}

// --- connection alone ---

TEST(ConnTest, AnswersAreMatchedByIdOnce) {
  auto [conn, peer] = MakeConn();
  std::vector<Envelope> incoming;
  std::mutex mu;
  conn->SetIncoming([&](const Envelope& e) {
    std::lock_guard<std::mutex> l(mu);
    incoming.push_back(e);
  });
  std::thread loop([c = conn] { (void)c->ReadLoop(Context::Background()); });
  Result<Envelope> r = Fail("not run");
  std::thread caller([&, c = conn] { r = c->Call(Context::Background(), "m", json(1)); });
  Envelope req = peer.Next();
  EXPECT_EQ(req.id.size(), 36u);
  // Unknown id, a plain EVENT naming the call (no chunk callback), a stray CANCEL, then two
  // answers of which only the first counts.
  peer.Send(Envelope{.id = "nobody", .kind = "RESPONSE", .result = json("x")});
  peer.Send(Envelope{.reply_to = req.id, .kind = "EVENT", .method = "e"});
  peer.Send(Envelope{.id = "zz", .reply_to = "zz", .kind = "CANCEL"});
  peer.Send(Envelope{.id = req.id, .kind = "ERROR"});  // no error object: a success
  peer.Send(Envelope{.id = req.id, .kind = "RESPONSE", .result = json("second")});
  caller.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->kind, "ERROR");
  EXPECT_FALSE(r->result);
  (void)peer.stream->Close();
  loop.join();
  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(incoming.size(), 2u);
  EXPECT_EQ(incoming[0].kind, "EVENT");
  EXPECT_EQ(incoming[1].kind, "CANCEL");
}

TEST(ConnTest, DeadlineSendsExactlyOneCancel) {
  auto [conn, peer] = MakeConn();
  std::thread loop([c = conn] { (void)c->ReadLoop(Context::Background()); });
  auto r = conn->Call(Context::Background(), "slow", std::nullopt, milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  Envelope req = peer.Next();
  Envelope cancel = peer.Next();
  EXPECT_EQ(cancel.kind, "CANCEL");
  EXPECT_EQ(cancel.id, req.id);
  EXPECT_EQ(cancel.reply_to, req.id);
  EXPECT_TRUE(cancel.method.empty());
  peer.Send(Envelope{.id = req.id, .kind = "RESPONSE"});  // dropped
  (void)conn->Close();
  (void)peer.stream->Close();
  loop.join();
  EXPECT_TRUE(Is(conn->Call(Context::Background(), "m", std::nullopt).error(), kConnClosed));
}

// While the loop runs, a waiting caller reads the stream itself and hands the reading on when
// its call is over: two callers at once get each its own answer in whatever order the peer
// answers, what else the peer sends meanwhile is delivered as the loop would, and the end of
// the stream, or of the connection at this end, ends every call however it comes.
TEST(ConnTest, CallersReadingTheirOwnAnswersEndAsTheLoopWould) {
  enum class End { kAnswersReversed, kPeerClosesMidFrame, kClosedHere };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {{"answers in reverse order", End::kAnswersReversed},
                        {"peer closes inside a frame", End::kPeerClosesMidFrame},
                        {"closed at this end", End::kClosedHere}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, peer] = MakeConn();
    std::mutex mu;
    std::vector<std::string> incoming;
    conn->SetIncoming([&](const Envelope& env) {
      std::lock_guard<std::mutex> l(mu);
      incoming.push_back(env.method);
    });
    Status loop_result = OK();
    std::thread loop([&, conn = conn] { loop_result = conn->ReadLoop(Context::Background()); });
    Result<Envelope> ra = Fail("not run"), rb = Fail("not run");
    std::thread a([&, conn = conn] {
      ra = conn->Call(Context::Background(), "m.a", json("a"), seconds(60));
    });
    Envelope first = peer.Next();
    std::thread b([&, conn = conn] {
      rb = conn->Call(Context::Background(), "m.b", json("b"), seconds(60));
    });
    Envelope second = peer.Next();
    const Envelope& req_a = first.method == "m.a" ? first : second;
    const Envelope& req_b = first.method == "m.a" ? second : first;
    ASSERT_EQ(req_a.method, "m.a");
    ASSERT_EQ(req_b.method, "m.b");
    peer.Send(Envelope{.kind = "EVENT", .method = "peer.note"});
    switch (c.end) {
      case End::kAnswersReversed:
        peer.Send(Envelope{.id = req_b.id, .kind = "RESPONSE", .result = json("for b")});
        peer.Send(Envelope{.id = req_a.id, .kind = "RESPONSE", .result = json("for a")});
        break;
      case End::kPeerClosesMidFrame: {
        const std::string frame =
            *EncodeEnvelopeFrame(Envelope{.id = req_a.id, .kind = "RESPONSE"});
        ASSERT_TRUE(peer.stream->Write(frame.substr(0, frame.size() / 2)));
        (void)peer.stream->Close();
        break;
      }
      case End::kClosedHere:
        // The note is read before the close, so that it counts in every case.
        for (int i = 0; i < 6000; ++i) {
          {
            std::lock_guard<std::mutex> l(mu);
            if (!incoming.empty()) break;
          }
          std::this_thread::sleep_for(milliseconds(10));
        }
        (void)conn->Close();
        break;
    }
    a.join();
    b.join();
    if (c.end == End::kAnswersReversed) {
      ASSERT_TRUE(ra) << ra.error().message();
      ASSERT_TRUE(rb) << rb.error().message();
      EXPECT_EQ(ra->result, json("for a"));
      EXPECT_EQ(rb->result, json("for b"));
      // The reading went back to the loop: a later call is answered as well.
      std::thread d([&, conn = conn] {
        Envelope req = peer.Next();
        peer.Send(Envelope{.id = req.id, .kind = "RESPONSE", .result = json("later")});
      });
      auto later = conn->Call(Context::Background(), "m.later", std::nullopt, seconds(60));
      d.join();
      ASSERT_TRUE(later) << later.error().message();
      EXPECT_EQ(later->result, json("later"));
    } else {
      EXPECT_TRUE(Is(ra.error(), kConnClosed)) << ra.error().message();
      EXPECT_TRUE(Is(rb.error(), kConnClosed)) << rb.error().message();
    }
    if (c.end != End::kPeerClosesMidFrame) (void)peer.stream->Close();
    loop.join();
    if (c.end == End::kPeerClosesMidFrame) {
      EXPECT_TRUE(Is(loop_result.error(), kUnexpectedEndOfStream)) << loop_result.error().message();
    } else {
      EXPECT_TRUE(loop_result) << loop_result.error().message();
    }
    EXPECT_TRUE(Is(conn->Call(Context::Background(), "m", std::nullopt).error(), kConnClosed));
    std::lock_guard<std::mutex> l(mu);
    EXPECT_THAT(incoming, ElementsAre("peer.note"));
  }
}

TEST(ConnTest, HelloRecordAndReadiness) {
  auto [conn, peer] = MakeConn();
  EXPECT_TRUE(conn->CapsGranted().empty());
  EXPECT_TRUE(Is(WaitHello(nullptr, Context::Background()).error(), kNilConn));
  conn->SetCapsGranted({"a"});  // a record without readiness
  (void)conn->Close();          // the end of the connection does not end the wait
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(50));
    EXPECT_TRUE(Is(conn->WaitHello(ctx).error(), kDeadlineExceeded));
    cancel();
  }
  conn->SetHelloInfo(HelloInfo{.plugin_id = "p1"});
  conn->SetHelloInfo(HelloInfo{.plugin_id = ""});
  EXPECT_EQ(conn->PluginID(), "p1");
  EXPECT_TRUE(conn->WaitHello(Context::Background()));
}

// A peer that stops reading is cut once, whichever bound it passes first and however many
// threads send to it at once: the cause reaches the owner once, and later sends are refused.
TEST(ConnTest, APeerThatStopsReadingIsCutOnceWhateverBoundItMeets) {
  struct Case {
    const char* name;
    ConnOptions opts;
    FdStreamOptions stream;
    size_t payload;
    int sends;  // per sender
    const Error* cause;
  };
  const Case cases[] = {
      {"frames", {.send_queue_frames = 4}, {}, 1024, 2000, &kSendQueueFull},
      {"bytes", {.send_queue_bytes = 1 << 20}, {}, 256 * 1024, 2000, &kSendQueueFull},
      // Within both bounds: the writer's stall decides.
      {"stall", {}, {.write_stall_timeout = milliseconds(200)}, 16 * 1024, 20, &kWriteStalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> cut_warnings{0};
    logging::TEST_SetSink([&](std::string_view record) {
      if (record.find("msg=conn.cut") != std::string_view::npos) ++cut_warnings;
    });
    auto [conn, peer] = MakeConn("conn-cut", c.opts, c.stream);
    std::mutex mu;
    std::vector<std::string> cuts;
    std::thread::id cut_thread;
    conn->SetOnCut([&](const Error& why) {
      std::lock_guard lock(mu);
      cuts.push_back(why.message());
      cut_thread = std::this_thread::get_id();
    });
    const std::string pad(c.payload, 'x');
    // Nobody reads the peer's side: eight senders at once until the connection is cut.
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&, conn = conn] {
        for (int i = 0; i < c.sends && !conn->closed(); ++i) {
          if (!conn->Notify("event.deliver", json{{"pad", pad}})) ++refused;
        }
      });
    }
    for (auto& t : senders) t.join();
    for (int i = 0; i < 500 && !conn->closed(); ++i) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(conn->closed());
    ASSERT_TRUE(conn->CutError());
    EXPECT_TRUE(Is(*conn->CutError(), *c.cause)) << conn->CutError()->message();
    EXPECT_TRUE(Is(conn->Notify("e", std::nullopt).error(), kConnCut));
    // The bound held: what waits never passed it by more than one frame.
    EXPECT_LE(conn->QueuedFrames(), c.opts.send_queue_frames + 1);
    std::vector<std::string> seen;
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        if (!cuts.empty()) break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    {
      std::lock_guard lock(mu);
      seen = cuts;
      EXPECT_NE(cut_thread, std::this_thread::get_id());
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find(c.cause->message()), std::string::npos) << seen[0];
    EXPECT_EQ(cut_warnings.load(), 1);
    logging::TEST_SetSink(nullptr);
  }
}

// A peer that reads a burst late is not one that stops reading: 3,000 small frames sent at once
// (three times what a count of 1,024 frames let wait) and read half a second later all arrive,
// in order, and the connection stays open. The byte bound still cuts the same burst when it is
// smaller than what the burst holds.
TEST(ConnTest, ABurstOfSmallFramesReadLateIsNotCut) {
  struct Case {
    const char* name;
    ConnOptions opts;
    bool cut;
  };
  const Case cases[] = {
      {"default bounds", {}, false},
      {"bytes below the burst", {.send_queue_bytes = 64 << 10}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, peer] = MakeConn("conn-burst", c.opts);
    constexpr int kFrames = 3000;
    int refused = 0;
    for (int i = 0; i < kFrames; ++i) {
      if (!conn->Notify("event.deliver", json{{"n", i}})) ++refused;
    }
    if (c.cut) {
      EXPECT_GT(refused, 0);
      ASSERT_TRUE(conn->CutError());
      EXPECT_TRUE(Is(*conn->CutError(), kSendQueueFull)) << conn->CutError()->message();
      continue;
    }
    EXPECT_EQ(refused, 0);
    EXPECT_GT(conn->QueuedFrames(), 1024u);
    std::this_thread::sleep_for(milliseconds(500));
    for (int i = 0; i < kFrames; ++i) {
      Envelope got = peer.Next();
      ASSERT_EQ(got.params.value_or(json()).value("n", -1), i);
    }
    EXPECT_FALSE(conn->closed());
    EXPECT_FALSE(conn->CutError());
    EXPECT_EQ(conn->QueuedBytes(), 0u);
  }
}

// The bounds of a frame are counted while it is read: a frame past them is refused whole, a
// request among them is answered with the bound, and the frames after it are read as usual.
TEST(ConnTest, FramesPastTheirBoundsAreRefusedAndReadingGoesOn) {
  struct Case {
    const char* name;
    std::string params;  // JSON text
    const char* refusal;  // empty: taken
  };
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) many += (i ? ",[]" : "[]");
  many += "]";
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const Case cases[] = {
      {"many small values", many, "more than 1000 values"},
      {"deep nesting", deep, "nesting deeper than 32 levels"},
      {"within both", "[[1,2],{\"a\":[3]}]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, peer] = MakeConn("conn-fb", ConnOptions{.frame_bounds = {.max_values = 1000,
                                                                          .max_depth = 32}});
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Envelope> got;
    conn->SetIncoming([&](const Envelope& e) {
      std::lock_guard lock(mu);
      got.push_back(e);
      cv.notify_all();
    });
    std::thread loop([conn = conn] { (void)conn->ReadLoop(Context::Background()); });
    // The method comes after the params: it is found without the tree.
    const std::string body = std::string(R"({"id":"r1","kind":"REQUEST","params":)") + c.params +
                             R"(,"method":"test.big"})";
    ASSERT_TRUE(peer.writer->WriteFrame(body));
    peer.Send(Request("r2", "test.after"));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, seconds(10), [&] { return !got.empty() && got.back().id == "r2"; }));
    }
    if (*c.refusal == 0) {
      EXPECT_EQ(got.size(), 2u);
    } else {
      EXPECT_EQ(got.size(), 1u);
      Envelope answer = peer.Next();
      EXPECT_EQ(answer.kind, "ERROR");
      EXPECT_EQ(answer.id, "r1");
      EXPECT_EQ(answer.method, "test.big");
      ASSERT_TRUE(answer.error);
      EXPECT_EQ(answer.error->code, "VALIDATION_ERROR");
      EXPECT_NE(answer.error->message.find(c.refusal), std::string::npos) << answer.error->message;
    }
    EXPECT_FALSE(conn->closed());
    (void)conn->Close();
    peer.stream.reset();
    conn->Abort();
    loop.join();
  }
}

TEST(ConnTest, FailedWriteClosesTheConnection) {
  auto [conn, peer] = MakeConn();
  peer.stream.reset();  // the peer is gone
  auto st = conn->Send(Envelope{.kind = "EVENT", .method = "x"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(conn->closed());
}

}  // namespace
}  // namespace mavrel::pluginbus
