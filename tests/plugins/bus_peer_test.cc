// The bus against the Python test plug-in over the child's real standard streams.
#include "tests/plugins/bus_peer.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/notifier.h"
#include "src/pluginbus/server.h"

namespace mavrel::pluginbus {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testplugins::BusPeer;
using testplugins::StartBusPeer;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs a real bus server against Python child processes and checks the handshake, calls in both
// directions, streaming, deadlines, events and the ways a connection ends. Start spawns a child,
// attaches its connection and normally waits for the hello; the "test.*" methods then make the
// child act, for example call the host back or report what it has received. What the emit handler
// and the disconnect callback see is passed to the test through members guarded by mu_. An
// authorizer must be set before Start, since the handshake consults it.
class BusPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::New();
    server_->OnDisconnect([this](const std::shared_ptr<Conn>& c) {
      std::lock_guard<std::mutex> lock(mu_);
      // The ID is stored before the notification, so a waiter that wakes up finds it in the list.
      disconnected_.push_back(c->ID());
      disconnect_.Notify();
    });
    server_->Handle("perception.emit", [this](const Context&, const std::shared_ptr<Conn>& c,
                                              const Envelope& env) -> Result<std::optional<json>> {
      std::lock_guard<std::mutex> lock(mu_);
      emitted_.push_back(env.params.value_or(json()));
      // The sender's ID is taken from the connection and not from the payload, so the answer shows
      // which plug-in the host believes it is talking to.
      return json{{"accepted", true}, {"from", c->PluginID()}};
    });
    server_->Handle("host.fail", [](const Context&, const std::shared_ptr<Conn>&,
                                    const Envelope& env) -> Result<std::optional<json>> {
      // Needs params with both "code" and "retryable"; the host.fail cases supply them.
      const json& p = *env.params;
      // The wrapping adds text in front but keeps the code findable: for OVERLOADED the peer
      // receives that code with the message "host service: OVERLOADED: it failed".
      return Fail(Wrap(NewEnvelopeError(p["code"].get<std::string>(), "it failed",
                                        p["retryable"].get<bool>()),
                       "host service"));
    });
    server_->Handle("host.plain", [](const Context&, const std::shared_ptr<Conn>&,
                                     const Envelope&) -> Result<std::optional<json>> {
      // An error without any code, which reaches the peer as INTERNAL with this text unchanged.
      return Fail("store is down");
    });
  }

  void TearDown() override {
    // Also runs for peers that a test has already closed or waited for, so the outcomes are
    // ignored. The kill comes before the wait because a child may ignore the end of its input.
    for (auto& p : peers_) {
      (void)p.conn->Close();
      p.process->Kill();
      p.process->Wait();
    }
    server_.reset();  // before the members its disconnect callback touches
  }

  // Starts a peer, attaches it and (unless told otherwise) waits for its handshake.
  BusPeer& Start(std::vector<std::string> args, bool wait_hello = true) {
    auto peer = StartBusPeer(args);
    EXPECT_TRUE(peer) << peer.error().message();
    peers_.push_back(std::move(*peer));
    BusPeer& p = peers_.back();
    server_->AttachConn(Context::Background(), p.conn);
    if (wait_hello) {
      // Bounds the wait, so that a child which never says hello fails the test instead of hanging
      // it.
      auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(20));
      EXPECT_TRUE(p.conn->WaitHello(ctx));
      cancel();
    }
    return p;
  }

  Result<Envelope> Call(Conn& c, std::string method, json params,
                        std::chrono::nanoseconds timeout = seconds(20)) {
    return c.Call(Context::Background(), std::move(method), std::move(params), timeout);
  }

  // Returns true as soon as one disconnect is on record, including one that came before the call.
  // It does not say whose it was, so a test that expects several has to clear the list in between.
  bool WaitDisconnect() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(20));
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!disconnected_.empty()) return true;
      }
      // Waits with mu_ released, because the callback needs the lock to record the ID. After each
      // wake-up the list is looked at again, and false means that the 20 seconds ran out.
      if (!disconnect_.Wait(ctx)) return false;
    }
  }

  std::unique_ptr<Server> server_;
  std::deque<BusPeer> peers_;  // stable references
  std::mutex mu_;
  std::vector<json> emitted_;
  std::vector<std::string> disconnected_;
  Notifier disconnect_;
};

TEST_F(BusPeerTest, HelloWithGrantsThenLoadEmitAndSend) {
  std::vector<std::string> asked;
  server_->SetAuthorizer([&](const Context&, const HelloRequest& req,
                             const std::shared_ptr<Conn>&) -> Result<std::vector<std::string>> {
    // Written during the handshake and read by the test only after Start has seen the hello
    // complete.
    asked = req.caps_wanted;
    // Grants less than was asked for: "secret.get" is requested on the command line and left out
    // here.
    return std::vector<std::string>{"perception.emit", "host.*"};
  });
  BusPeer& p = Start({"normal", "--caps", "perception.emit,host.*,secret.get"});
  auto hello = p.conn->Hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->plugin_id, "bus-peer");
  EXPECT_EQ(hello->name, "bus-peer");
  EXPECT_EQ(hello->version, "0.1.0");
  EXPECT_EQ(hello->transport, "stdio");
  // The grants come back in alphabetical order although the authorizer returned them the other way
  // round; the wanted list below keeps the order of the command line.
  EXPECT_THAT(hello->caps_granted, ElementsAre("host.*", "perception.emit"));
  EXPECT_THAT(asked, ElementsAre("perception.emit", "host.*", "secret.get"));

  auto load = Call(*p.conn, "lifecycle.load", json{{"config", {{"k", "v"}}}});
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_EQ(load->result->at("platform_name"), "testpt");

  // Two calls nested in each other: while the host waits for test.emit, the child calls
  // perception.emit on the host and puts that answer under "answer". The host must therefore serve
  // requests while one of its own is pending.
  auto emit = Call(*p.conn, "test.emit", json{{"content", "hi"}});
  ASSERT_TRUE(emit) << emit.error().message();
  EXPECT_EQ(emit->result->at("answer").at("result"),
            (json{{"accepted", true}, {"from", "bus-peer"}}));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ASSERT_EQ(emitted_.size(), 1u);
    EXPECT_EQ(emitted_[0], (json{{"content", "hi"}}));
  }

  auto sent = Call(*p.conn, "transmission.send", json{{"text", "reply"}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->result->at("success"), true);

  // The requests this side sends carry the bound id and the grant.
  std::vector<Envelope> out;
  std::mutex out_mu;
  p.conn->SetEnvelopeObserver([&](EnvelopeDirection d, const Envelope& e) {
    std::lock_guard<std::mutex> lock(out_mu);
    if (d == EnvelopeDirection::kOut) out.push_back(e);
  });
  // The call returns only after its request has gone out, so the first recorded envelope is this
  // one.
  ASSERT_TRUE(Call(*p.conn, "test.echo", json{{"x", 1}}));
  // The observer refers to out and out_mu, which end with the test body, while the connection
  // lives on until TearDown.
  p.conn->SetEnvelopeObserver(nullptr);
  {
    std::lock_guard<std::mutex> lock(out_mu);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].meta.plugin_id, "bus-peer");
    EXPECT_THAT(out[0].meta.caps, ElementsAre("host.*", "perception.emit"));
  }

  // A second handshake is refused with the code at the head of the message.
  auto again = Call(*p.conn, "test.hello_again", json::object());
  // The call itself succeeds; the refusal is what the child was told, passed back inside its
  // answer.
  ASSERT_TRUE(again);
  const json& err = again->result->at("answer").at("error");
  EXPECT_EQ(err.at("code"), "UNAUTHORIZED");
  EXPECT_EQ(err.at("message"),
            "UNAUTHORIZED: system.hello has already completed for this connection");
}

TEST_F(BusPeerTest, HundredConcurrentCalls) {
  BusPeer& p = Start({"normal"});
  constexpr int kCalls = 100;
  std::vector<std::thread> threads;
  // Filled in advance so that each thread writes only its own slot, which needs no lock; the slots
  // are read after the joins.
  std::vector<Result<Envelope>> results(kCalls, Fail("not run"));
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // The delay of 50 ms keeps many calls pending at once, so the answers have to be matched to
      // their requests and not merely taken in turn.
      results[i] = Call(*p.conn, "test.echo", json{{"n", i}, {"delay_ms", 50}});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message();
    // Call i must get back its own number; a mix-up between two pending calls would show here.
    EXPECT_EQ(results[i]->result->at("n"), i);
  }
}

TEST_F(BusPeerTest, StreamedPartsArriveBeforeTheAnswer) {
  BusPeer& p = Start({"normal"});
  std::vector<int> parts;
  // The vector has no lock: the test reads it after CallStream has returned and counts on no part
  // being delivered later.
  auto r = p.conn->CallStream(Context::Background(), "test.stream", json{{"parts", 5}}, seconds(20),
                              [&](const Envelope& chunk) {
                                EXPECT_EQ(chunk.method, "test.stream.part");
                                parts.push_back(chunk.params->at("index").get<int>());
                              });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result->at("parts"), 5);
  EXPECT_THAT(parts, ElementsAre(0, 1, 2, 3, 4));
}

TEST_F(BusPeerTest, DeadlineSendsCancelAndDropsTheLateAnswer) {
  BusPeer& p = Start({"normal"});
  // The late answer may still be read after this test's body has returned: the observer owns
  // what it touches.
  struct Seen {
    std::mutex mu;
    std::string sleep_id;
  };
  auto seen = std::make_shared<Seen>();
  p.conn->SetEnvelopeObserver([seen](EnvelopeDirection d, const Envelope& e) {
    std::lock_guard<std::mutex> lock(seen->mu);
    // Filtered by method, because the polling below sends further requests through the same
    // observer.
    if (d == EnvelopeDirection::kOut && e.method == "test.sleep") seen->sleep_id = e.id;
  });
  // The child would sleep for 10 seconds, so the deadline of 300 ms is certain to pass first.
  auto r = Call(*p.conn, "test.sleep", json{{"ms", 10000}}, milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  // The plug-in saw the CANCEL for that call, and the connection still serves.
  std::vector<std::string> ids;
  // The child handles the CANCEL in its own time, so its list is polled, with a pause of 20 ms
  // after an empty answer and at most 100 rounds.
  for (int i = 0; i < 100 && ids.empty(); ++i) {
    auto c = Call(*p.conn, "test.cancelled", json::object());
    ASSERT_TRUE(c);
    ids = c->result->at("ids").get<std::vector<std::string>>();
    if (ids.empty()) std::this_thread::sleep_for(milliseconds(20));
  }
  // The observer is still installed and may run at this moment, so the ID is read under its lock.
  std::lock_guard<std::mutex> lock(seen->mu);
  EXPECT_THAT(ids, ElementsAre(seen->sleep_id));
}

TEST_F(BusPeerTest, EveryErrorCodeReachesThePeer) {
  server_->SetAuthorizer([](const Context&, const HelloRequest&,
                            const std::shared_ptr<Conn>&) -> Result<std::vector<std::string>> {
    // Chosen to separate two refusals: "nothing.here" is granted but has no handler and gives
    // SUBJECT_NOT_FOUND, while perception.emit has a handler but no grant and gives UNAUTHORIZED.
    return std::vector<std::string>{"host.*", "nothing.here"};
  });
  BusPeer& p = Start({"normal"});
  struct Case {
    std::string method;
    json params;
    std::string code;
    std::string message;
    bool retryable;
  };
  // The retryable flag is the handler's choice and does not follow from the code: OVERLOADED is
  // sent with false here and must arrive that way.
  std::vector<Case> cases = {
      {"host.fail", {{"code", "VALIDATION_ERROR"}, {"retryable", false}}, "VALIDATION_ERROR",
       "host service: VALIDATION_ERROR: it failed", false},
      {"host.fail", {{"code", "PLUGIN_UNAVAILABLE"}, {"retryable", true}}, "PLUGIN_UNAVAILABLE",
       "host service: PLUGIN_UNAVAILABLE: it failed", true},
      {"host.fail", {{"code", "OVERLOADED"}, {"retryable", false}}, "OVERLOADED",
       "host service: OVERLOADED: it failed", false},
      {"host.fail", {{"code", "UNAUTHORIZED"}, {"retryable", false}}, "UNAUTHORIZED",
       "host service: UNAUTHORIZED: it failed", false},
      {"host.plain", json::object(), "INTERNAL", "store is down", false},
      {"perception.emit", json::object(), "UNAUTHORIZED", "unauthorized subject: perception.emit",
       false},
      {"nothing.here", json::object(), "SUBJECT_NOT_FOUND", "unknown subject: nothing.here", false},
  };
  for (const auto& c : cases) {
    // The child returns the host's complete answer under "answer", so this call succeeds even
    // though the inner one is refused.
    auto r = Call(*p.conn, "test.call_host", json{{"method", c.method}, {"params", c.params}});
    ASSERT_TRUE(r) << c.code;
    const json& answer = r->result->at("answer");
    EXPECT_EQ(answer.at("kind"), "ERROR") << c.code;
    EXPECT_EQ(answer.at("id").get<std::string>().size(), 36u);
    EXPECT_EQ(answer.at("method"), c.method);
    EXPECT_EQ(answer.at("error"),
              (json{{"code", c.code}, {"message", c.message}, {"retryable", c.retryable}}))
        << c.code;
  }
  // The other way round: an ERROR from the plug-in becomes "<code>: <message>" with the answer.
  struct Back {
    std::string code;
    bool retryable;
  };
  for (const auto& b : std::vector<Back>{{"INTERNAL", false}, {"OVERLOADED", true}}) {
    auto r = Call(*p.conn, "test.fail",
                  json{{"code", b.code}, {"message", "no"}, {"retryable", b.retryable}});
    ASSERT_FALSE(r);
    // For the first entry the text is "INTERNAL: no".
    EXPECT_EQ(r.error().message(), b.code + ": no");
    const ErrorAnswer* a = r.error().As<ErrorAnswer>();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->envelope.error->retryable, b.retryable);
    // An error received from a plug-in is an ErrorAnswer and not an envelope error, so code that
    // wants the remote code or flag has to look for the former.
    EXPECT_EQ(AsEnvelopeError(r.error()), nullptr);
  }
}

TEST_F(BusPeerTest, EventsAreDeliveredThroughTheQueue) {
  BusPeer& p = Start({"normal"});
  for (int i = 0; i < 3; ++i) {
    // A notification has no answer, so success here does not tell whether the child has handled
    // the event; the loop below asks for that.
    ASSERT_TRUE(p.conn->Notify("event.deliver", json{{"subscription_id", "sub-1"}, {"n", i}}));
  }
  std::vector<json> events;
  for (int i = 0; i < 200 && events.size() < 3; ++i) {
    auto r = Call(*p.conn, "test.events", json::object());
    ASSERT_TRUE(r);
    events = r->result->at("events").get<std::vector<json>>();
    if (events.size() < 3) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(events.size(), 3u);
  // The last event carries n = 2, so the three are listed in the order in which they were sent.
  EXPECT_EQ(events[2], (json{{"method", "event.deliver"},
                             {"params", {{"subscription_id", "sub-1"}, {"n", 2}}}}));
}

TEST_F(BusPeerTest, BadFramesCloseTheConnection) {
  for (const char* mode : {"malformed", "oversize"}) {
    SCOPED_TRACE(mode);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Without this, the disconnect of the first mode would satisfy the wait of the second one at
      // once.
      disconnected_.clear();
    }
    BusPeer& p = Start({mode});
    ASSERT_TRUE(WaitDisconnect());
    EXPECT_TRUE(p.conn->closed());
    // A call on a closed connection fails with the same error as one that was waiting when it
    // closed.
    auto r = Call(*p.conn, "test.echo", json::object());
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kConnClosed));
    // The child's standard input was closed: it ends by itself.
    auto st = p.process->WaitFor(seconds(20));
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success()) << st->String();
    // The server drops the connection from its table only after the disconnect callbacks ran.
    for (int i = 0; i < 200 && server_->GetConn(p.conn->ID()) != nullptr; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(server_->GetConn(p.conn->ID()) == nullptr);
  }
}

TEST_F(BusPeerTest, ConnectionClosedOnDemandFailsWaitingCalls) {
  BusPeer& p = Start({"normal"});
  Result<Envelope> r = Fail("not run");
  // With a timeout of zero no deadline cuts the call short, so the close is what ends it.
  std::thread caller([&] { r = Call(*p.conn, "test.sleep", json{{"ms", 10000}}, seconds(0)); });
  // Gives the request time to go out. Should the close win on a slow machine, the call still fails
  // with kConnClosed, only without having waited.
  std::this_thread::sleep_for(milliseconds(100));
  ASSERT_TRUE(p.conn->Close());
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kConnClosed));
  ASSERT_TRUE(WaitDisconnect());
}

TEST_F(BusPeerTest, PeersThatNeverHandshake) {
  server_->SetAuthorizer([](const Context&, const HelloRequest&,
                            const std::shared_ptr<Conn>&) -> Result<std::vector<std::string>> {
    // Everything would be granted, so the refusal at the end can only come from the missing
    // handshake.
    return std::vector<std::string>{"*"};
  });
  BusPeer& quiet = Start({"no-hello"}, /*wait_hello=*/false);
  BusPeer& crash = Start({"crash-before-hello"}, /*wait_hello=*/false);
  for (BusPeer* p : {&quiet, &crash}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(300));
    auto st = p->conn->WaitHello(ctx);
    cancel();
    ASSERT_FALSE(st);
    // The deadline is the expected error for both peers, even for the one that exits by itself.
    EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  }
  auto exit = crash.process->WaitFor(seconds(20));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->ExitCode(), 3);
  // Only the crashed peer is gone; the quiet one is still connected and is used below.
  ASSERT_TRUE(WaitDisconnect());
  // The quiet peer still answers the host; without a handshake it may not call anything.
  auto r = Call(*quiet.conn, "test.call_host", json{{"method", "host.plain"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result->at("answer").at("error").at("message"),
            "unauthorized subject: host.plain");
}

TEST_F(BusPeerTest, ProcessModes) {
  // SIGINT is ignored in that mode; only a kill ends the process.
  BusPeer& stubborn = Start({"ignore-sigint"});
  ASSERT_TRUE(stubborn.process->Signal(SIGINT));
  // No exit status within 300 ms means that the process is still running; the echo then shows that
  // it also still serves.
  EXPECT_FALSE(stubborn.process->WaitFor(milliseconds(300)));
  ASSERT_TRUE(Call(*stubborn.conn, "test.echo", json::object()));
  ASSERT_TRUE(stubborn.process->Kill());
  // The recorded signal proves that the kill ended the process and not an exit of its own after
  // the SIGINT.
  EXPECT_EQ(stubborn.process->Wait().signal, SIGKILL);

  // The flood mode writes the given number of standard-error lines before it serves.
  auto flood = StartBusPeer({"stderr-flood", "--lines", "2000"}, "flood", StdioMode::kPipe);
  ASSERT_TRUE(flood);
  std::string text;
  // Has to run before the wait for the hello: the lines come first, and a child whose error pipe
  // is full would block and never reach its handshake.
  std::thread drain([&] {
    char buf[4096];
    for (;;) {
      auto n = flood->process->stderr_pipe()->Read(buf, sizeof(buf));
      // A read of zero bytes is the end of the pipe, which comes once the child has exited.
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
  });
  server_->AttachConn(Context::Background(), flood->conn);
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(20));
  ASSERT_TRUE(flood->conn->WaitHello(ctx));
  cancel();
  (void)flood->conn->Close();
  flood->process->Wait();
  // Closing the connection lets the child end, its end finishes the reader, and only after the
  // join may text be read without a lock.
  drain.join();
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  // A lower bound, since the child may write other lines to standard error as well.
  EXPECT_GE(lines, 2000u);
  EXPECT_THAT(text, StartsWith("flood line 0\n"));

  // Slow answers: a short deadline expires, a long one gets the answer.
  BusPeer& slow = Start({"slow", "--delay-ms", "500"});
  // The child takes 500 ms to answer, so 100 ms is too short. The next call goes out while that
  // answer may still be under way and must receive its own.
  EXPECT_TRUE(Is(Call(*slow.conn, "test.echo", json::object(), milliseconds(100)).error(),
                 kDeadlineExceeded));
  EXPECT_TRUE(Call(*slow.conn, "test.echo", json::object(), seconds(20)));
}

}  // namespace
}  // namespace mavrel::pluginbus
