/*
 * Checks the adapter frame from the inside out. The small helpers are fed values directly, and the
 * time-out controller is driven through its TEST_ hooks, so that only one test has to wait for a
 * real limit to run out. The fixture tests then put real clients in front of a fake model server:
 * each enqueues an answer first, makes the call that consumes it, and looks at the result or at
 * the last chunk drained from the queue. The redirect test runs two HTTP servers of its own, and
 * the registry test builds clients without sending anything.
 */
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/http_client.h"
#include "src/base/http_server.h"
#include "src/base/timer.h"
#include "src/llm/provider/frame_internal.h"
#include "src/llm/provider/provider.h"
#include "src/llm/provider/testing_internal.h"
#include "src/llm/provider/timeout_controller.h"
#include "src/llm/timeouts.h"

namespace mavrel::llm::provider {
namespace {

using internal::ContentToText;
using internal::SseLineReader;
using internal::StripSSEData;
using Kind = RequestTimeoutController::TimerKind;

TEST(StripSSEData, Table) {
  struct Case {
    std::string line;
    // An empty string and nullopt are different outcomes: "data:" is a data line with an empty
    // payload, while "data", one byte shorter, is no data line at all.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"data: {\"a\":1}", "{\"a\":1}"},
      {"data:[DONE]", "[DONE]"},
      {"data:   [DONE]  ", "[DONE]"},
      {"data:", "" },
      {"data", std::nullopt},
      {"event: message", std::nullopt},
      {": comment", std::nullopt},
      {"id: 7", std::nullopt},
      {" data: x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = StripSSEData(c.line);
    // Must be an ASSERT: it leaves the test on a mismatch, so `*c.want` below is read only when
    // `want` holds a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want) << c.line;
    }
  }
}

TEST(SseLineReader, SplitsTrimsAndCaps) {
  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) -> Status {
    lines.emplace_back(l);
    return OK();
  };
  SseLineReader r(16);
  // The limit counts for a line, not for a chunk: this chunk has 19 bytes and passes a reader
  // capped at 16, since its longest line is "data: a" with its line ending. The trailing "data: "
  // stays pending and becomes "data: b" with the next chunk. The blank lines between them must not
  // reach `collect`.
  ASSERT_TRUE(r.Feed("data: a\r\r\n\n\r\ndata: ", collect).has_value());
  ASSERT_TRUE(r.Feed("b\ndata: c", collect).has_value());
  // "data: c" had no "\n", so nothing but Finish can hand it over; a caller that leaves this call
  // out loses the last line of such a body.
  ASSERT_TRUE(r.Finish(collect).has_value());
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "data: b", "data: c"}));

  SseLineReader capped(16);
  // 17 bytes without a "\n" must fail at once. If the check waited for the end of the line, a peer
  // that never sends one could make the pending text grow without bound.
  EXPECT_FALSE(capped.Feed(std::string(17, 'x'), collect).has_value());
  SseLineReader capped_whole(16);
  // The same 17 bytes as a complete line in one chunk. The length has to be checked on this path
  // too, not just on text left pending between chunks.
  EXPECT_FALSE(capped_whole.Feed(std::string(17, 'x') + "\n", collect).has_value());
}

TEST(ContentToText, Table) {
  EXPECT_EQ(ContentToText(MessageContent(std::string("plain"))), "plain");
  EXPECT_EQ(ContentToText(MessageContent()), "");
  // A JSON value that is neither text nor a part list gives "" here, where GenericText would give
  // its JSON text.
  EXPECT_EQ(ContentToText(MessageContent(nlohmann::json{{"k", 1}})), "");
  std::vector<ContentPart> parts = {
      {.type = "text", .text = "one"},
      {.type = "image_url", .image_url = ImageURLPart{"https://i", ""}},
      {.type = "text", .text = ""},
      {.type = "file_url", .file_url = FileURLPart{"https://f"}}};
  // The third part has an empty text and is left out together with its separator; joining it as
  // well would put a blank line between the two URLs.
  EXPECT_EQ(ContentToText(MessageContent(parts)), "one\nhttps://i\nhttps://f");
  EXPECT_EQ(ContentToText(MessageContent(std::vector<ContentPart>{{.type = "text"}})), "");
}

TEST(StreamFailure, DefaultText) {
  // With no error passed in, the chunk still gets both a text and an `err`, so a reader that tests
  // only one of the two sees the failure.
  StreamChunk c = internal::StreamFailure(std::nullopt);
  EXPECT_TRUE(c.done);
  EXPECT_EQ(c.error, "LLM stream failed");
  ASSERT_TRUE(c.err.has_value());
}

TEST(NormalizeRequestError, Table) {
  const Context bg = Context::Background();
  // A bare deadline: phase "total".
  EXPECT_EQ(TimeoutPhaseOf(NormalizeRequestError(bg, Wrap(kDeadlineExceeded, "read"))),
            std::optional<std::string>("total"));
  // A cancellation stays as it is.
  Error canceled = Wrap(kCanceled, "read");
  EXPECT_TRUE(Is(NormalizeRequestError(bg, canceled), canceled));
  // A cancellation must not turn into an LLMError, or callers would take a request that was called
  // off for a provider failure with a code and a retry flag.
  EXPECT_EQ(AsLLMError(NormalizeRequestError(bg, canceled)), nullptr);
  // A network time-out: phase "transport".
  Error net_timeout = Error::Wrapped("GET x: first byte timeout", kHttpFirstByteTimeout);
  EXPECT_EQ(TimeoutPhaseOf(NormalizeRequestError(bg, net_timeout)),
            std::optional<std::string>("transport"));
  // An LLMError stays as it is.
  Error llm = MakeLLMError(kCodeServer, "boom", true, 500);
  EXPECT_TRUE(Is(NormalizeRequestError(bg, llm), llm));
  // Anything else: provider_unavailable with the error's text.
  Error refused = Error::Wrapped("POST http://h: connection failed", kHttpConnectFailed);
  Error n = NormalizeRequestError(bg, refused);
  const LLMError* le = AsLLMError(n);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->code, kCodeProviderUnavailable);
  EXPECT_TRUE(le->retryable);
  EXPECT_EQ(le->message, "POST http://h: connection failed");
  // The new code does not hide the transport error: it stays in the cause chain, where Is() still
  // finds it.
  EXPECT_TRUE(Is(n, kHttpConnectFailed));
  // An ended context's time-out cause replaces whatever the transfer said.
  auto [ctx, cancel] = WithCancel(bg);
  Error cause = NewTimeoutError("read_idle", std::chrono::seconds(1), kDeadlineExceeded);
  cancel(cause);
  // `refused` alone gave provider_unavailable above. With the context already ended by a time-out,
  // the same error has to yield that time-out, because a transfer cut off by its context may
  // report almost anything.
  EXPECT_TRUE(Is(NormalizeRequestError(ctx, refused), cause));
}

TEST(RequestTimeoutController, FirstResponseBeforeConnection) {
  auto c = RequestTimeoutController::New(Context::Background(), LLMTimeoutConfig{30, 30, 30, 0});
  EXPECT_TRUE(c->TEST_Armed(Kind::kConnect));
  // A first response implies a connection, even if nobody has reported one yet. It therefore ends
  // the connect phase, passes over the first-token phase and starts the read-idle timer.
  c->MarkFirstResponse();
  EXPECT_FALSE(c->TEST_Armed(Kind::kConnect));
  EXPECT_FALSE(c->TEST_Armed(Kind::kFirstToken));
  EXPECT_TRUE(c->TEST_Armed(Kind::kReadIdle));
  c->MarkConnected();  // late notification: no first-token timer
  EXPECT_FALSE(c->TEST_Armed(Kind::kFirstToken));
  TimeoutDiagnostics d = c->Diagnostics(std::chrono::nanoseconds(0));
  EXPECT_TRUE(d.connected);
  EXPECT_TRUE(d.connect_ms.has_value());
  EXPECT_TRUE(d.response_started);
  // The limit in the diagnostics is the one the caller passes in, here 0, and not one of the
  // configured 30 s limits.
  EXPECT_EQ(d.timeout_ms, 0);
}

TEST(RequestTimeoutController, StaleAndStoppedExpiriesDoNothing) {
  // The third value is the read-idle limit in seconds; the 30 comes back below as a `timeout_ms`
  // of 30000. The zero connect limit leaves that timer unarmed from the start.
  auto c = RequestTimeoutController::New(Context::Background(), LLMTimeoutConfig{0, 0, 30, 0});
  EXPECT_FALSE(c->TEST_Armed(Kind::kConnect));
  c->MarkFirstResponse();
  // Each restart of the idle timer moves the generation on. An expiry carries the generation it
  // was set up for, which is how one that was overtaken by a read can be told from a current one.
  uint64_t first = c->TEST_IdleGeneration();
  c->MarkReadActivity(10);
  EXPECT_GT(c->TEST_IdleGeneration(), first);
  c->TEST_Expire(Kind::kReadIdle, first);  // superseded by the restart
  EXPECT_FALSE(c->context().Done());
  c->TEST_Expire(Kind::kConnect, 0);  // already connected
  EXPECT_FALSE(c->context().Done());

  // With the current generation the expiry counts: it ends the context, and the cause carries the
  // phase and the diagnostics while still matching kDeadlineExceeded.
  c->TEST_Expire(Kind::kReadIdle, c->TEST_IdleGeneration());
  ASSERT_TRUE(c->context().Done());
  Error cause = *c->context().Cause();
  EXPECT_EQ(TimeoutPhaseOf(cause), std::optional<std::string>("read_idle"));
  EXPECT_TRUE(Is(cause, kDeadlineExceeded));
  auto diag = TimeoutDiagnosticsOf(cause);
  ASSERT_TRUE(diag.has_value());
  EXPECT_EQ(diag->timeout_ms, 30000);
  // Exactly the 10 bytes of the single MarkReadActivity call; MarkFirstResponse adds none.
  EXPECT_EQ(diag->received_bytes, 10);
  EXPECT_TRUE(diag->last_activity_ms.has_value());

  auto stopped = RequestTimeoutController::New(Context::Background(), LLMTimeoutConfig{30, 30, 30, 0});
  stopped->Stop();
  EXPECT_FALSE(stopped->TEST_Armed(Kind::kConnect));
  // Stands for a timer that fires just as the request finishes: after Stop() it must not end the
  // context any more.
  stopped->TEST_Expire(Kind::kConnect, 0);
  EXPECT_FALSE(stopped->context().Done());
  stopped->MarkConnected();  // ignored once stopped
  EXPECT_FALSE(stopped->Diagnostics(std::chrono::nanoseconds(0)).connected);
}

// Requests with limits share one timer thread: a request costs no thread of its own, a
// stream's chunks add no timer entries, an ended request leaves none behind, and a limit that
// moved on still fires once it is reached.
TEST(RequestTimeoutController, RequestsShareTheTimerAndLeaveNothingBehind) {
  // Counts this process's threads through /proc, which has one directory per thread in
  // /proc/self/task, so the test needs Linux.
  auto threads = [] {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists() ? 1 : 0;
    return n;
  };
  // The timer is shared by the whole process, so entries of other users may already be pending.
  // The checks below compare with this starting count and not with zero.
  const size_t pending = SharedTimer::TEST_Pending();
  const size_t before = threads();
  std::vector<std::shared_ptr<RequestTimeoutController>> live;
  for (int i = 0; i < 100; ++i) {
    live.push_back(RequestTimeoutController::New(Context::Background(), LLMTimeoutConfig{30, 30, 30, 0}));
  }
  // The margin of 10 leaves room for the timer's own thread and other background threads, yet is
  // far below the 100 that one thread per request would add.
  EXPECT_LT(threads(), before + 10);
  live[0]->MarkFirstResponse();
  for (int i = 0; i < 10000; ++i) live[0]->MarkReadActivity(1);
  // At most one entry for each of the 100 controllers. If every read added an entry, the 10,000
  // reads of the first controller would show up here.
  EXPECT_LE(SharedTimer::TEST_Pending(), pending + 100);
  live.clear();
  // Compared right after the controllers are gone, without waiting, so their entries must be
  // removed as part of the destruction and not when they would have come due.
  EXPECT_EQ(SharedTimer::TEST_Pending(), pending);

  // A read-idle limit restarted by reads past its first entry's time fires after the last of
  // them, with its own phase. (The reads come every 10 ms against a limit of a second.)
  auto c = RequestTimeoutController::New(Context::Background(), LLMTimeoutConfig{0, 0, 1, 0});
  c->MarkFirstResponse();
  // Reads go on for 1.5 s against a limit of 1 s. The entry made at the start comes due at about 1
  // s, finds that recent reads have moved the limit on, and must wait again instead of ending the
  // context.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    c->MarkReadActivity(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(c->context().Done());
  // The 30 s are only an upper bound for a slow machine; the limit should be reached about 1 s
  // after the last read.
  c->context().WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(c->context().Done());
  EXPECT_EQ(TimeoutPhaseOf(*c->context().Cause()), std::optional<std::string>("read_idle"));
}

TEST(RequestTimeoutController, ZeroLimitsArmNothing) {
  // Zero and negative limits both mean no limit. The 60 in the last place must not arm any of the
  // three phase timers either, though the test passes through every phase that could start one.
  auto c = RequestTimeoutController::New(Context::Background(), LLMTimeoutConfig{0, -1, 0, 60});
  c->MarkConnected();
  c->MarkFirstResponse();
  c->MarkReadActivity(5);
  EXPECT_FALSE(c->TEST_Armed(Kind::kConnect));
  EXPECT_FALSE(c->TEST_Armed(Kind::kFirstToken));
  EXPECT_FALSE(c->TEST_Armed(Kind::kReadIdle));
}

// The adapters over the fake model server, by protocol.
class AdapterFrameTest : public testing::FakeServerTest {
 protected:
  // The base differs by protocol: the Anthropic client gets the bare server URL, the two OpenAI
  // ones get it with "/v1". A protocol not named here falls through to the OpenAI client.
  ModelClient* Client(std::string_view protocol, const std::string& key) {
    if (protocol == "anthropic") return Keep(NewAnthropicClient(fake_->BaseURL(), key));
    if (protocol == "openai_responses") {
      return Keep(NewOpenAIResponsesClient(fake_->BaseURL() + "/v1", key));
    }
    return Keep(NewOpenAIClient(fake_->BaseURL() + "/v1", key));
  }
};

TEST_F(AdapterFrameTest, ErrorTextsNeverQuoteTheKey) {
  const std::string key = "sk-live-0123456789abcdef";
  // The key appears twice, so a redaction that replaces only the first occurrence fails the test.
  const std::string body =
      R"({"error":{"type":"authentication_error","message":"Incorrect API key provided: )" + key +
      R"( (Authorization: Bearer )" + key + R"x()"}})x";
  auto check = [&](const Error& err, const std::string& where) {
    // Walks the whole cause chain, since a wrapped error can still quote the key when the outer
    // text does not. Requiring "[redacted]" in the outer message shows that the provider's text
    // was kept and cleaned, not simply dropped.
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
      EXPECT_EQ(e->message().find(key), std::string::npos) << where << ": " << e->message();
    }
    EXPECT_NE(err.message().find("[redacted]"), std::string::npos)
        << where << ": " << err.message();
  };
  for (const char* protocol : {"openai", "openai_responses", "anthropic"}) {
    SCOPED_TRACE(protocol);
    ModelClient* client = Client(protocol, key);
    ASSERT_NE(client, nullptr);
    fake_->Enqueue({.status = 401, .error_body = body});
    auto whole = client->Complete(Context::Background(), CompleteRequest{});
    ASSERT_FALSE(whole.has_value());
    check(whole.error(), "whole answer");
    ASSERT_NE(AsLLMError(whole.error()), nullptr);
    EXPECT_EQ(AsLLMError(whole.error())->code, kCodeAuth);

    fake_->Enqueue({.status = 401, .error_body = body});
    auto stream = client->Stream(Context::Background(), CompleteRequest{});
    ASSERT_FALSE(stream.has_value());
    check(stream.error(), "stream head");

    // A 200 answer that is no JSON is quoted in the decode error.
    fake_->Enqueue({.raw_body = "echo " + key});
    whole = client->Complete(Context::Background(), CompleteRequest{});
    ASSERT_FALSE(whole.has_value());
    check(whole.error(), "decode");
  }
  // An error event in the middle of a stream.
  ModelClient* client = Client("anthropic", key);
  ASSERT_NE(client, nullptr);
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
                      R"(data: {"type":"error","error":{"type":"api_error","message":"bad )" + key +
                      R"("}})"}});
  auto q = client->Stream(Context::Background(), CompleteRequest{});
  // The server answers with status 200, so Stream() itself succeeds and the failure arrives as the
  // last chunk. That chunk holds the error twice, as `err` and as the text in `error`, and both
  // have to be redacted.
  ASSERT_TRUE(q.has_value());
  auto chunks = testing::Drain(*q);
  ASSERT_FALSE(chunks.empty());
  ASSERT_TRUE(chunks.back().err.has_value());
  check(*chunks.back().err, "error event");
  EXPECT_EQ(chunks.back().error.find(key), std::string::npos);
}

// Every answer, whole or streamed, carries when its request connected, first answered and last
// sent data, in that order, and the longest it was allowed: what is left of its deadline.
TEST_F(AdapterFrameTest, EveryAnswerCarriesItsTimes) {
  auto check = [](const std::optional<TimeoutDiagnostics>& t) {
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->connected);
    EXPECT_TRUE(t->response_started);
    // The ASSERTs return from this lambda only, not from the test; that is enough to keep the
    // lines below from reading an empty optional.
    ASSERT_TRUE(t->connect_ms && t->first_response_ms && t->last_activity_ms);
    EXPECT_LE(0, *t->connect_ms);
    EXPECT_LE(*t->connect_ms, *t->first_response_ms);
    EXPECT_LE(*t->first_response_ms, *t->last_activity_ms);
    EXPECT_GT(t->timeout_ms, 0);
    EXPECT_LE(t->timeout_ms, 600'000);
    EXPECT_GT(t->received_bytes, 0);
  };
  for (const char* protocol : {"openai", "openai_responses", "anthropic"}) {
    SCOPED_TRACE(protocol);
    ModelClient* client = Client(protocol, "k");
    ASSERT_NE(client, nullptr);
    // One deadline serves both calls, so each request may take what is left of the 600 s. That is
    // why `timeout_ms` is checked as a range up to 600,000 and not as an exact value.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(600));
    fake_->Enqueue({.text = "hello"});
    auto whole = client->Complete(ctx, CompleteRequest{});
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    check(whole->timing);

    fake_->Enqueue({.text = "hello"});
    auto q = client->Stream(ctx, CompleteRequest{});
    ASSERT_TRUE(q.has_value()) << q.error().message();
    auto chunks = testing::Drain(*q);
    ASSERT_FALSE(chunks.empty());
    ASSERT_TRUE(chunks.back().done);
    check(chunks.back().timing);
  }
}

TEST_F(AdapterFrameTest, StreamedToolArgumentsAreCappedLikeWholeBodies) {
  // Five lines of 7 MiB of arguments each: every line is within the line limit, the arguments
  // gathered pass the 32 MiB of a whole body. The other adapters count their gathered bytes
  // through the same sink; one protocol keeps the test quick.
  const std::string piece(size_t{7} << 20, 'a');
  struct Case {
    const char* protocol;
    // Opens the tool call with its id and name and empty arguments. The later deltas name only
    // index 0, which ties their pieces to this call.
    std::string first;
    std::string line;  // one arguments delta
  } cases[] = {
      {"openai",
       R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":""}}]}}]})",
       R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" +
           piece + R"("}}]}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    std::vector<std::string> lines = {c.first};
    // Four pieces make 28 MiB and still fit; the fifth brings the total to 35 MiB and has to end
    // the stream.
    for (int i = 0; i < 5; ++i) lines.push_back(c.line);
    fake_->Enqueue({.raw_lines = lines});
    ModelClient* client = Client(c.protocol, "k");
    ASSERT_NE(client, nullptr);
    auto q = client->Stream(Context::Background(), CompleteRequest{});
    ASSERT_TRUE(q.has_value()) << q.error().message();
    // 35 MiB through the sanitised build on a busy machine can take well over half a minute.
    auto chunks = testing::Drain(*q, std::chrono::seconds(240));
    ASSERT_FALSE(chunks.empty());
    const StreamChunk& last = chunks.back();
    ASSERT_TRUE(last.err.has_value()) << "the stream must fail, not hand over the arguments";
    const LLMError* le = AsLLMError(*last.err);
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->code, kCodeProviderUnavailable);
    EXPECT_TRUE(Is(*last.err, kHttpBodyTooLarge));
    // Arguments cut off at the cap would be incomplete JSON, so no chunk, the failing one
    // included, may carry a tool call.
    for (const StreamChunk& ch : chunks) EXPECT_TRUE(ch.tool_calls.empty());
  }
}

// The adapters' client follows a redirect only within the base's origin (the same scheme,
// host and port), with every header; another port on the same host is another origin, and
// nothing reaches it.
TEST(AdapterHttpClient, RedirectsStayWithinTheOrigin) {
  struct Seen {
    std::string server;
    std::string method;
    std::string path;
    std::string body;
    HttpHeaders headers;
  };
  // Guards `seen` and `location`, which the servers' handlers and the test body both use.
  std::mutex mu;
  std::vector<Seen> seen;
  std::string location;  // where "/start" on the home server sends the request
  // Takes and releases the lock within the call. The "/start" handler locks `mu` again afterwards,
  // and since std::mutex is not recursive, calling this with the lock held would deadlock.
  auto record = [&](const char* server, ServerRequest& req) {
    std::lock_guard l(mu);
    seen.push_back({server, req.method, req.path, req.body, req.headers});
  };
  HttpRouter home;
  // No routes are registered, so the not-found handler receives every path and no request can go
  // unrecorded.
  home.SetNotFound([&](ServerRequest& req, ServerResponse& resp) {
    record("home", req);
    if (req.path == "/start") {
      std::lock_guard l(mu);
      resp.status = 307;
      resp.headers.Set("Location", location);
      return;
    }
    resp.body = "home";
  });
  HttpRouter other;
  other.SetNotFound([&](ServerRequest& req, ServerResponse& resp) {
    record("other", req);
    resp.body = "other";
  });
  // Declared after the routers and the state their handlers refer to, so that the servers are
  // destroyed first, also when an ASSERT leaves the test early.
  auto home_server = HttpServer::New({}, home.Handler());
  auto other_server = HttpServer::New({}, other.Handler());
  ASSERT_TRUE(home_server && other_server);
  ASSERT_TRUE((*home_server)->Start());
  ASSERT_TRUE((*other_server)->Start());
  const std::string home_url = (*home_server)->URL();
  const std::string other_url = (*other_server)->URL();
  const std::string home_port = std::to_string((*home_server)->port());

  struct Case {
    const char* name;
    std::string location;
    bool followed;
  };
  const Case cases[] = {
      {"relative", "/final", true},
      {"absolute, same origin", home_url + "/final", true},
      {"scheme in capitals", "HTTP://127.0.0.1:" + home_port + "/final", true},
      {"another port", other_url + "/final", false},
      {"https on the same port", "https://127.0.0.1:" + home_port + "/final", false},
  };
  auto client = internal::NewAdapterHttpClient();
  ASSERT_TRUE(client) << client.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block frees the lock before the request is sent; held any longer, it would block
      // the handler that the client is waiting for.
      std::lock_guard l(mu);
      location = c.location;
      seen.clear();
    }
    HttpRequest req;
    req.method = "POST";
    req.url = home_url + "/start";
    req.body = R"({"model":"m"})";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("x-api-key", "ak-secret");
    req.headers.Set("Authorization", "Bearer sk-secret");
    req.headers.Set("X-Tenant-Token", "tenant-secret");  // a channel's custom header
    std::string body;
    auto resp = (*client)->Stream(Context::Background(), req,
                                  {.on_chunk = [&](std::string_view chunk) -> Status {
                                    body.append(chunk);
                                    return OK();
                                  }});
    std::lock_guard l(mu);
    if (!c.followed) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), kHttpRedirectRefused)) << resp.error().message();
      // The refusal has to name the address it would not follow, so that a wrongly configured base
      // can be found from the error text.
      EXPECT_NE(resp.error().message().find(c.location), std::string::npos)
          << resp.error().message();
      // Only "/start" was seen. A client that sent the request on and then reported an error would
      // have left a second record with the headers in it.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].server, "home");
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(body, "home");
    ASSERT_EQ(seen.size(), 2u);
    const Seen& last = seen.back();
    EXPECT_EQ(last.path, "/final");
    // 307 keeps the method, the body and every header.
    EXPECT_EQ(last.method, "POST");
    EXPECT_EQ(last.body, R"({"model":"m"})");
    EXPECT_EQ(last.headers.GetOr("x-api-key"), "ak-secret");
    EXPECT_EQ(last.headers.GetOr("Authorization"), "Bearer sk-secret");
    EXPECT_EQ(last.headers.GetOr("X-Tenant-Token"), "tenant-secret");
  }
  EXPECT_TRUE((*other_server)->Stop(std::chrono::seconds(1)));
  EXPECT_TRUE((*home_server)->Stop(std::chrono::seconds(1)));
}

TEST(Registry, BuiltinProtocols) {
  Registry r;
  EXPECT_EQ(r.New("openai", "", "", nullptr), nullptr);
  RegisterBuiltinProviders(r);
  // The comparison depends on order: Protocols() is expected to list the names alphabetically.
  EXPECT_EQ(r.Protocols(), (std::vector<std::string>{"anthropic", "ollama", "openai",
                                                     "openai-compatible", "openai_responses"}));
  for (const std::string& p : r.Protocols()) {
    EXPECT_NE(r.New(p, "http://127.0.0.1:1", "k", nlohmann::json::object()), nullptr) << p;
  }
  EXPECT_EQ(r.New("gemini", "", "", nullptr), nullptr);
  EXPECT_EQ(r.Lookup("OpenAI"), nullptr);  // names are normalised by the caller
  r.Register("custom", [](const std::string&, const std::string&, const nlohmann::json&) {
    return std::unique_ptr<ModelClient>();
  });
  EXPECT_NE(r.Lookup("custom"), nullptr);
  // A registered factory may itself return null, and New() passes that on. A null from New()
  // therefore does not prove that the protocol is unknown; Lookup() tells the two apart.
  EXPECT_EQ(r.New("custom", "", "", nullptr), nullptr);
}

}  // namespace
}  // namespace mavrel::llm::provider
