// Each time-out phase of a provider request, against the fake model server on 127.0.0.1.
// Limits are short (200 ms); the tests check which phase fired, never how long it took.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "src/llm/provider/provider.h"
#include "src/llm/provider/testing_internal.h"
#include "src/llm/timeouts.h"

namespace mavrel::llm::provider {
namespace {

using testing::Drain;

// In seconds, as the config fields take it; the assertions see it as 200 ms.
constexpr double kShort = 0.2;

// A listening socket whose accept queue is full, so a new connection never completes.
class BlackholeListener {
 public:
  // The backlog of 0 leaves very little room, and connections that are never accepted use it up.
  // fillers_ holds them open for the life of the listener.
  BlackholeListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; getsockname below reads it back into addr, which
    // the filler connects need.
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor.
      fcntl(c, F_SETFL, O_NONBLOCK);
      connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fillers_.push_back(c);
    }
  }
  ~BlackholeListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class TimeoutPhaseTest : public testing::FakeServerTest {
 protected:
  ModelClient* Client() { return Keep(NewOpenAIClient(fake_->BaseURL() + "/v1", "k")); }
};

// Checks that err is a retryable time-out and returns its LLMError for further checks. Without one
// the expectation has already failed, and the empty kNone spares the caller a null dereference.
// The tests keep err alive while they use the reference, since it may point into it.
const LLMError& TimeoutOf(const Error& err) {
  const LLMError* le = AsLLMError(err);
  EXPECT_NE(le, nullptr) << err.message();
  static const LLMError kNone;
  if (le == nullptr) return kNone;
  EXPECT_EQ(le->code, kCodeTimeout) << err.message();
  EXPECT_TRUE(le->retryable);
  return *le;
}

TEST_F(TimeoutPhaseTest, ConnectPhase) {
  BlackholeListener hole;
  auto client = NewOpenAIClient(hole.URL(), "k");
  ASSERT_TRUE(client.has_value());
  CompleteRequest req;
  req.timeout.connect_timeout_seconds = kShort;
  // Much longer than kShort, as is the 20 s context, so the connect limit is the one to run out
  // first.
  req.timeout.first_token_timeout_seconds = 5;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto r = (*client)->Complete(ctx, req);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(TimeoutPhaseOf(r.error()), std::optional<std::string>("connect"));
  auto diag = TimeoutDiagnosticsOf(r.error());
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ(diag->timeout_ms, 200);
  EXPECT_FALSE(diag->connected);
  EXPECT_FALSE(diag->response_started);
  EXPECT_EQ(r.error().message(), "llm error timeout: connect timeout after 200ms");
}

TEST_F(TimeoutPhaseTest, FirstTokenOfWholeAnswer) {
  // The server takes the request but sends no headers, so the connect timer has given way to the
  // first-token one: connected is true while no bytes were received.
  fake_->Enqueue({.stall_before_headers = true});
  CompleteRequest req;
  req.timeout.connect_timeout_seconds = 5;
  req.timeout.first_token_timeout_seconds = kShort;
  auto r = Client()->Complete(Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  const LLMError& le = TimeoutOf(r.error());
  EXPECT_EQ(le.phase, "first_token");
  ASSERT_TRUE(le.timeout.has_value());
  EXPECT_EQ(le.timeout->timeout_ms, 200);
  EXPECT_TRUE(le.timeout->connected);
  EXPECT_TRUE(le.timeout->connect_ms.has_value());
  EXPECT_FALSE(le.timeout->response_started);
  EXPECT_FALSE(le.timeout->first_response_ms.has_value());
  EXPECT_EQ(le.timeout->received_bytes, 0);
}

TEST_F(TimeoutPhaseTest, StreamFirstTokenNeedsADataLine) {
  // Comment lines arrive within the limit, but no data line does.
  fake_->Enqueue({.raw_lines = std::vector<std::string>{": keep-alive", ": keep-alive"},
                  .stall_after_lines = 2});
  // The comment lines raise received_bytes but do not count as a first response. The idle timer
  // therefore never starts, and the 5 s idle limit can't be the one that fires.
  CompleteRequest req;
  req.timeout.first_token_timeout_seconds = kShort;
  req.timeout.read_idle_timeout_seconds = 5;
  auto q = Client()->Stream(Context::Background(), req);
  std::optional<Error> err;
  // The limit may run out before or after Stream has returned its queue, so the error is taken
  // from either place.
  if (q.has_value()) {
    auto chunks = Drain(*q);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_TRUE(chunks[0].done);
    err = chunks[0].err;
  } else {
    err = q.error();
  }
  ASSERT_TRUE(err.has_value());
  const LLMError& le = TimeoutOf(*err);
  EXPECT_EQ(le.phase, "first_token");
  ASSERT_TRUE(le.timeout.has_value());
  EXPECT_FALSE(le.timeout->response_started);
  EXPECT_GT(le.timeout->received_bytes, 0);
}

TEST_F(TimeoutPhaseTest, StreamReadIdleAfterFirstLine) {
  // Data gets through before the stall, so the first response is marked and the idle limit takes
  // over from the 5 s first-token one.
  fake_->Enqueue({.text = "some text", .stall_after_lines = 2});
  CompleteRequest req;
  req.timeout.first_token_timeout_seconds = 5;
  req.timeout.read_idle_timeout_seconds = kShort;
  auto q = Client()->Stream(Context::Background(), req);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  auto chunks = Drain(*q);
  ASSERT_FALSE(chunks.empty());
  const StreamChunk& last = chunks.back();
  EXPECT_TRUE(last.done);
  ASSERT_TRUE(last.err.has_value());
  const LLMError& le = TimeoutOf(*last.err);
  EXPECT_EQ(le.phase, "read_idle");
  EXPECT_EQ(last.error, "llm error timeout: read_idle timeout after 200ms");
  ASSERT_TRUE(le.timeout.has_value());
  EXPECT_EQ(le.timeout->timeout_ms, 200);
  EXPECT_TRUE(le.timeout->connected);
  EXPECT_TRUE(le.timeout->response_started);
  EXPECT_TRUE(le.timeout->first_response_ms.has_value());
  EXPECT_TRUE(le.timeout->last_activity_ms.has_value());
  EXPECT_GT(le.timeout->received_bytes, 0);
}

TEST_F(TimeoutPhaseTest, WholeAnswerReadIdle) {
  // The body begins and then stops, so a non-streamed answer also passes from the first-token to
  // the read-idle limit.
  fake_->Enqueue({.text = "a whole answer that stalls half-way", .stall_after_lines = 1});
  CompleteRequest req;
  req.timeout.read_idle_timeout_seconds = kShort;
  auto r = Client()->Complete(Context::Background(), req);
  ASSERT_FALSE(r.has_value());
  const LLMError& le = TimeoutOf(r.error());
  EXPECT_EQ(le.phase, "read_idle");
  EXPECT_TRUE(le.timeout->response_started);
}

TEST_F(TimeoutPhaseTest, TotalFromTheCallersDeadline) {
  // The attempt context of the call path: its deadline error is the "total" time-out.
  fake_->Enqueue({.stall_before_headers = true});
  CompleteRequest req;
  req.timeout.first_token_timeout_seconds = 10;
  req.timeout.total_timeout_seconds = kShort;
  // CallContext is given the limit, so the error can report 200 ms; the 10 s first-token limit
  // stays out of the way.
  auto [attempt, cancel] = CallContext(Context::Background(), req.timeout.TotalTimeout());
  auto r = Client()->Complete(attempt, req);
  cancel();
  ASSERT_FALSE(r.has_value());
  const LLMError& le = TimeoutOf(r.error());
  EXPECT_EQ(le.phase, "total");
  ASSERT_TRUE(le.timeout.has_value());
  EXPECT_EQ(le.timeout->timeout_ms, 200);
  EXPECT_TRUE(le.timeout->connected);

  // A bare deadline gives "total" as well, without a known limit.
  fake_->Enqueue({.stall_before_headers = true});
  // NormalizeRequestError knows no limit for a plain deadline and passes 0, so timeout_ms comes
  // out as 0.
  auto [plain, cancel2] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto q = Client()->Stream(plain, CompleteRequest{});
  cancel2();
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(TimeoutPhaseOf(q.error()), std::optional<std::string>("total"));
  EXPECT_EQ(TimeoutDiagnosticsOf(q.error())->timeout_ms, 0);
}

TEST_F(TimeoutPhaseTest, FirstTokenInsideACallContextKeepsItsPhase) {
  // The controller's cause wraps the deadline error; it must not read as the total limit.
  fake_->Enqueue({.stall_before_headers = true});
  CompleteRequest req;
  req.timeout.first_token_timeout_seconds = kShort;
  // The 30 s total is far off, so the 200 ms first-token limit ends the request while the outer
  // context is still live.
  auto [attempt, cancel] = CallContext(Context::Background(), std::chrono::seconds(30));
  auto r = Client()->Complete(attempt, req);
  cancel();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(TimeoutPhaseOf(r.error()), std::optional<std::string>("first_token"));
}

TEST_F(TimeoutPhaseTest, CallerCancellationIsReturnedUnchanged) {
  fake_->Enqueue({.stall_before_headers = true});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waits for the server to have the request, so the cancellation meets a call in progress and not
  // one still unsent.
  std::thread canceller([&, c = cancel] {
    fake_->WaitForRequests(1, std::chrono::seconds(10));
    c();
  });
  auto r = Client()->Complete(ctx, CompleteRequest{});
  // Joined before the assertions: an ASSERT that returned with the thread still joinable would end
  // the process through std::terminate.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().message();
  // A cancellation is no provider failure, so it isn't wrapped as an LLMError and carries no
  // phase.
  EXPECT_EQ(AsLLMError(r.error()), nullptr);
}

TEST_F(TimeoutPhaseTest, ZeroLimitsSwitchPhasesOff) {
  fake_->Enqueue({.text = "late but fine", .latency = std::chrono::milliseconds(300)});
  CompleteRequest req;
  // Zero and negative both mean no limit, so an answer 300 ms late still comes through whole.
  req.timeout = LLMTimeoutConfig{0, -1, 0, 0};
  auto r = Client()->Complete(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->content, "late but fine");
}

TEST_F(TimeoutPhaseTest, ClosingTheAdapterEndsOpenStreams) {
  fake_->Enqueue({.text = "never finished", .stall_after_lines = 1});
  // Made directly and not through Keep, since the test itself has to destroy the client while its
  // stream is open.
  auto client = NewOpenAIClient(fake_->BaseURL() + "/v1", "k");
  ASSERT_TRUE(client.has_value());
  auto q = (*client)->Stream(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  client->reset();  // cancels and joins the reader task
  // The queue is shared, so it outlives the client; its last chunk must report the broken-off
  // stream as an error.
  auto chunks = Drain(*q);
  ASSERT_FALSE(chunks.empty());
  EXPECT_TRUE(chunks.back().done);
  EXPECT_TRUE(chunks.back().err.has_value());
}

}  // namespace
}  // namespace mavrel::llm::provider
