/*
 * Checks the streamed call at two levels. The free functions read queues filled by hand, while the
 * manager tests script fake providers, run Stream or Complete, and compare both what the reader
 * gets and what the call log holds. Stream tests drain the output queue before they look at the
 * log, because the forwarder logs a call before it closes that queue. The manager tests run once
 * for each database engine, and the last fixture swaps the fake providers for the real adapter
 * talking to a fake HTTP server.
 */
#include "src/llm/stream_path.h"

#include <gtest/gtest.h>

#include "src/base/http_client.h"
#include "src/base/json.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::llm {
namespace {

using Json = nlohmann::json;
using testing::Hello;

StreamChunk Text(std::string s) {
  StreamChunk c;
  c.content = std::move(s);
  return c;
}

// Reads until the queue is closed. The ten-second limit makes a queue that is never closed end the
// loop, so the test fails on its expectations instead of hanging.
std::vector<StreamChunk> Drain(const std::shared_ptr<ChunkQueue>& q) {
  std::vector<StreamChunk> out;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  while (auto c = q->Pop(ctx)) out.push_back(std::move(*c));
  cancel();
  return out;
}

// Only the first candidate is declared false. The second has another key, which declares nothing,
// and the third has no extra at all, so two remain in their order. With the first alone the list
// is empty and the error names the purpose.
TEST(CandidatesForStreamingTest, DropsDeclaredFalse) {
  models::ModelConfig a, b, c;
  a.id = 1;
  a.extra = R"({"supports_streaming":false})";
  b.id = 2;
  b.extra = R"({"streaming":"yes"})";
  c.id = 3;
  auto r = CandidatesForStreaming("p", {a, b, c});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, 2);
  r = CandidatesForStreaming("chat", {a});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "llm error no_compatible: no streaming-capable model assigned for purpose chat; set "
            "extra.supports_streaming=true on a model in this purpose's candidate list");
}

TEST(CollectStreamResponseTest, Forms) {
  EXPECT_EQ(CollectStreamResponse(Context::Background(), nullptr).error().message(),
            "llm stream returned a nil channel");
  auto q = std::make_shared<ChunkQueue>(8);
  q->TryPush(Text("a"));
  // Without the close, Pop would wait forever under the background context.
  q->Close();
  EXPECT_EQ(CollectStreamResponse(Context::Background(), q).error().message(),
            "llm stream closed before its final chunk");
  q = std::make_shared<ChunkQueue>(8);
  StreamChunk bad;
  // Done and failed at once: the error is looked at before the done mark, so this does not pass
  // for an answer.
  bad.done = true;
  bad.error = "boom";
  q->TryPush(bad);
  EXPECT_EQ(CollectStreamResponse(Context::Background(), q).error().message(),
            "llm stream failed: boom");

  q = std::make_shared<ChunkQueue>(8);
  StreamChunk part = Text("he");
  // This call "x" must be gone from the result, while the text "he" of the same chunk must stay.
  part.tool_calls = {{.id = "x", .name = "raw"}};
  q->TryPush(part);
  q->TryPush(Text("llo"));
  StreamChunk done;
  done.done = true;
  done.model_id = "m";
  done.finish_reason = "tool_calls";
  done.tool_calls = {{.id = "1", .name = "lookup"}};
  q->TryPush(done);
  auto r = CollectStreamResponse(Context::Background(), q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "hello");
  ASSERT_EQ(r->tool_calls.size(), 1u);  // the final chunk's list replaces the collected one
  EXPECT_EQ(r->tool_calls[0].name, "lookup");
  EXPECT_EQ(r->raw_model_id, "m");
  EXPECT_EQ(r->finish_reason, "tool_calls");
}

// A role-only, a usage-only and a blank chunk are each passed over before "yes". The second half
// closes a queue that never had a chunk; its context is still live, so the result is the
// empty-response error and not a cancel.
TEST(WaitForFirstStreamChunkTest, DropsChunksWithoutContent) {
  ChunkQueue q(8);
  StreamChunk role;
  StreamChunk usage;
  usage.usage = TokenUsage{.input_tokens = 1};
  q.TryPush(role);
  q.TryPush(usage);
  q.TryPush(Text("  "));
  q.TryPush(Text("yes"));
  auto r = WaitForFirstStreamChunk(Context::Background(), q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "yes");
  ChunkQueue empty(2);
  empty.Close();
  EXPECT_TRUE(Is(WaitForFirstStreamChunk(Context::Background(), empty).error(),
                 ErrEmptyResponse));
}

// The model's work before its answer (reasoning, tool-call arguments on their way) is no answer:
// each piece is told to the race and the wait goes on; work and then a closed stream is an
// empty answer.
TEST(WaitForFirstStreamChunkTest, WorkIsToldToTheRaceAndDoesNotEndTheWait) {
  StreamChunk work;
  work.working = true;
  ChunkQueue q(8);
  q.TryPush(work);
  q.TryPush(work);
  q.TryPush(Text("the answer"));
  int worked = 0;
  auto r = WaitForFirstStreamChunk(Context::Background(), q, [&] { ++worked; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "the answer");
  // Two and not three: the chunk that ends the wait is not reported as work.
  EXPECT_EQ(worked, 2);
  ChunkQueue only_work(4);
  only_work.TryPush(work);
  only_work.Close();
  worked = 0;
  auto none = WaitForFirstStreamChunk(Context::Background(), only_work, [&] { ++worked; });
  EXPECT_TRUE(Is(none.error(), ErrEmptyResponse));
  EXPECT_EQ(worked, 1);
}

// Route "p" has two candidates on separate channels, tried in the order "a", "b". Only "a"
// supports tools natively, so tests reach text mode by making "a" fail first.
class StreamPathTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this check the
    // seeding would go on with a database that may not be open.
    if (HasFatalFailure()) return;
    testing::Seeder seed(database_.get());
    int64_t route = seed.Route("p", true);
    for (int i = 0; i < 2; ++i) {
      // 0 gives channel "a" with model "m-a", 1 gives "b" with "m-b".
      std::string name(1, static_cast<char>('a' + i));
      int64_t ch = seed.Channel(name, "fake", name);
      seed.Candidate(route, i, ch, seed.Model(ch, "m-" + name, /*supports_tools=*/i == 0));
    }
    ASSERT_FALSE(seed.error().has_value());
    StartManager({.providers = fakes_.Lookup()});
  }
};

// Seven chunks go in and three come out. The role, usage and empty chunks are dropped by the wait,
// "Hel" and "lo" pass through, and the two done chunks are merged into a single final one.
TEST_P(StreamPathTest, NativeStreamPassesChunksFromTheFirstWithContent) {
  StreamChunk role, usage, stop;
  usage.usage = TokenUsage{.input_tokens = 3, .output_tokens = 2, .total_tokens = 5};
  // Sent before the "stop" chunk, to check that the more telling reason survives and that reading
  // goes on after a first done chunk.
  StreamChunk tools_done;
  tools_done.done = true;
  tools_done.finish_reason = "tool_calls";
  stop.done = true;
  stop.finish_reason = "stop";
  // The early usage chunk is dropped before any content, so the count expected below comes from
  // this one.
  stop.usage = usage.usage;
  fakes_.For("a")->Enqueue(
      {.chunks = {role, usage, Text(""), Text("Hel"), Text("lo"), tools_done, stop}});
  auto q = manager_->Stream(Context::Background(), "p", Hello());
  ASSERT_TRUE(q) << q.error().message();
  auto chunks = Drain(*q);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].content, "Hel");
  EXPECT_EQ(chunks[1].content, "lo");
  EXPECT_TRUE(chunks[2].done);
  // The text has already been relayed, so the final chunk of a native stream does not repeat it.
  EXPECT_EQ(chunks[2].content, "");
  EXPECT_EQ(chunks[2].finish_reason, "tool_calls");
  ASSERT_TRUE(chunks[2].usage.has_value());
  EXPECT_EQ(chunks[2].usage->total_tokens, 5);
  EXPECT_EQ(chunks[2].model_id, "m-a");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].request_mode, "stream");
  EXPECT_EQ(rows[0].outcome, "success");
  EXPECT_EQ(rows[0].response_content, "Hello");
}

// A stream with a role chunk and no content is a failed attempt, so the same call moves on to "b".
// It also shows that Complete gathers a stream into one response.
TEST_P(StreamPathTest, EmptyStreamFailsOverAndCompleteCollects) {
  StreamChunk role;
  fakes_.For("a")->Enqueue({.chunks = {role}});
  fakes_.For("b")->Enqueue({.chunks = {Text("from "), Text("b")}});
  auto r = manager_->Complete(Context::Background(), "p", Hello());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "from b");
  EXPECT_EQ(r->finish_reason, "stop");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].error_code, "empty_response");
  // Both attempts share one route call id, which ties the failed row to the one that answered.
  EXPECT_EQ(rows[0].route_call_id, rows[1].route_call_id);
  EXPECT_EQ(rows[1].outcome, "success");
}

// Once "one" has arrived, the stream belongs to "a". The later failure reaches the reader as a
// final chunk with its type intact, "b" is not asked, and the log keeps the text that came before
// the failure.
TEST_P(StreamPathTest, FailureAfterFirstChunksEndsTheStream) {
  StreamChunk fail;
  fail.err = ErrServer;
  fail.error = ErrServer.message();
  fakes_.For("a")->Enqueue({.chunks = {Text("one"), Text("two"), fail}});
  auto q = manager_->Stream(Context::Background(), "p", Hello());
  ASSERT_TRUE(q);
  auto chunks = Drain(*q);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].content, "two");
  EXPECT_TRUE(chunks[2].done);
  ASSERT_TRUE(chunks[2].err.has_value());
  EXPECT_TRUE(Is(*chunks[2].err, ErrServer));
  EXPECT_EQ(fakes_.For("b")->Requests().size(), 0u);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].response_content, "onetwo");
  EXPECT_EQ(rows[0].error_code, "server");
}

TEST_P(StreamPathTest, TextModeSendsOnlyTheFinalChunk) {
  // Candidate "b" has no native tools: put "a" out of the way first.
  fakes_.For("a")->Enqueue({.error = ErrServer});
  std::string reply = "Let me check.\n{\"name\": \"lookup\", \"arguments\": {\"q\": \"x\"}}";
  std::vector<StreamChunk> pieces;
  // Seven-byte pieces split the JSON, so no single chunk holds a call that could be parsed; only
  // the joined text does.
  for (size_t i = 0; i < reply.size(); i += 7) pieces.push_back(Text(reply.substr(i, 7)));
  fakes_.For("b")->Enqueue({.chunks = pieces});
  ToolDefinition tool{.name = "lookup", .description = "find", .parameters = Json::object()};
  auto q = manager_->Stream(Context::Background(), "p", Hello(), std::vector<CallOption>{WithTools(std::vector<ToolDefinition>{tool})});
  ASSERT_TRUE(q) << q.error().message();
  auto chunks = Drain(*q);
  // The pieces are held back, so the reader sees one chunk with the cleaned text and the parsed
  // call.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].done);
  EXPECT_EQ(chunks[0].content.find("arguments"), std::string::npos) << chunks[0].content;
  ASSERT_EQ(chunks[0].tool_calls.size(), 1u);
  EXPECT_EQ(chunks[0].tool_calls[0].name, "lookup");
  const ToolCall& call = chunks[0].tool_calls[0];
  // The arguments may be in either the parsed or the raw field, and one of them is enough.
  EXPECT_TRUE(call.args == Json({{"q", "x"}}) || mavrel::json::Parse(call.args_raw) == Json({{"q", "x"}}))
      << call.args << " " << call.args_raw;
  auto reqs = fakes_.For("b")->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request itself must not offer native tools to a model that lacks them.
  EXPECT_TRUE(reqs[0].tools.empty());
  EXPECT_NE(reqs[0].tool_format, "native");
}

// Unlike in text mode, a native stream has already shown its text to the reader, so the markup
// stays in the content while the call is still parsed from it.
TEST_P(StreamPathTest, NativeCollectKeepsMarkupInTextAndParsesTheCall) {
  std::string reply = "ok {\"name\": \"lookup\", \"arguments\": {\"q\": \"x\"}}";
  // The cut at byte 10 falls right after the key "name", so the call is spread over both chunks.
  fakes_.For("a")->Enqueue({.chunks = {Text(reply.substr(0, 10)), Text(reply.substr(10))}});
  ToolDefinition tool{.name = "lookup", .description = "find", .parameters = Json::object()};
  auto r = manager_->Complete(Context::Background(), "p", Hello(),
                              std::vector<CallOption>{WithTools(std::vector<ToolDefinition>{tool})});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, reply);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].name, "lookup");
  EXPECT_EQ(fakes_.For("a")->Requests()[0].tool_format, "native");
}

TEST_P(StreamPathTest, CallerCancelWhileForwardingIsLoggedCanceled) {
  // The provider sends both chunks and then stays open, so the cancel meets a stream that is still
  // running and not a finished one.
  fakes_.For("a")->Enqueue({.chunks = {Text("one"), Text("two")}, .block_after_chunks = 2});
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto q = manager_->Stream(ctx, "p", Hello());
  ASSERT_TRUE(q);
  // Popped under the background context, so that only the stream itself depends on the canceled
  // one.
  auto first = (*q)->Pop(Context::Background());
  ASSERT_TRUE(first.has_value());
  cancel();
  // Waiting for the close makes sure the log row exists. The chunks are not checked, since "two"
  // may or may not have been relayed before the cancel.
  auto rest = Drain(*q);  // closed after the cancel
  (void)rest;
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, "canceled");
  EXPECT_EQ(rows[0].error_code, "canceled");
  EXPECT_FALSE(rows[0].success);
}

TEST_P(StreamPathTest, QueueClosedWithoutFinalChunkIsAFailure) {
  // `cut` closes the queue without the final chunk that otherwise ends a scripted stream.
  fakes_.For("a")->Enqueue({.chunks = {Text("par"), Text("tial")}, .cut = true});
  auto q = manager_->Stream(Context::Background(), "p", Hello());
  ASSERT_TRUE(q) << q.error().message();
  auto chunks = Drain(*q);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].content, "tial");
  ASSERT_TRUE(chunks[2].err.has_value());
  EXPECT_EQ(chunks[2].error,
            "llm error provider_unavailable: llm stream closed before its final chunk");
  EXPECT_EQ(fakes_.For("b")->Requests().size(), 0u) << "bound to the candidate after its chunks";

  // The failure cooled channel "a"; the collected answer of "b" is cut as well.
  fakes_.For("b")->Enqueue({.chunks = {Text("par"), Text("tial")}, .cut = true});
  auto r = manager_->Complete(Context::Background(), "p", Hello());
  // The collected answer must be an error, although the text "partial" arrived in full.
  ASSERT_FALSE(r) << "a cut stream must not pass for the answer " << r->content;
  const LLMError* le = AsLLMError(r.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->code, kCodeProviderUnavailable);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // One row is from Stream on "a", the other from Complete on "b"; both keep the text received
  // before the cut.
  for (const auto& row : rows) {
    EXPECT_FALSE(row.success);
    EXPECT_EQ(row.error_code, "provider_unavailable");
    EXPECT_EQ(row.response_content, "partial");
  }
}

// A stream past the 32 MiB of a whole body fails like such a body: the channel cools and, since
// the collector's caller has seen nothing yet, the next candidate answers the same call.
TEST_P(StreamPathTest, AnswerPastTheBodyLimitFailsOverLikeAPlainAnswer) {
  // 33 chunks of 1 MiB: each is small, together they pass the 32 MiB of a whole body.
  std::vector<StreamChunk> chunks(33, Text(std::string(size_t{1} << 20, 'x')));
  // The first 32 chunks add up to exactly the limit and still pass; the 33rd goes over it.
  fakes_.For("a")->Enqueue({.chunks = chunks});
  fakes_.For("b")->Enqueue({.chunks = {Text("from b")}});
  auto r = manager_->Complete(Context::Background(), "p", Hello());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "from b");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  const auto& cut = rows[0].success ? rows[1] : rows[0];  // both are first attempts
  EXPECT_FALSE(cut.success);
  EXPECT_EQ(cut.error_code, "provider_unavailable");
  EXPECT_NE(cut.error.value_or("").find("response body too large"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamPathTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           // Names each instance after its engine, so a failure shows which
                           // database it ran on.
                           return db::testing::EngineName(info);
                         });

// A stream over the real adapter and the fake model server: a channel edit drops the cached
// client while a stream is open.
class StreamClientLifetimeTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    // The server has to be up before the channel is seeded, because its address goes into the
    // channel's row.
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    testing::Seeder seed(database_.get());
    int64_t ch = seed.Channel("real", "openai", fake_->BaseURL() + "/v1");
    seed.Candidate(seed.Route("p", true), 0, ch, seed.Model(ch, "m"));
    ASSERT_FALSE(seed.error().has_value());
    // No provider lookup is passed, unlike in the other fixture, so the real adapter is used.
    StartManager({});
  }
  void TearDown() override {
    // The manager goes first: its destruction ends open streams, which may still be reading from
    // the server. The server pointer is empty when SetUp stopped early.
    manager_.reset();
    if (fake_) fake_->Stop();
  }
  std::unique_ptr<fakes::FakeModelServer> fake_;
};

// After the cache is emptied, the client must live on through the stream's own reference. If it
// were destroyed with the cache entry, the remaining pieces would be lost or the stream would end
// in an error.
TEST_P(StreamClientLifetimeTest, OpenStreamKeepsItsClient) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 8; ++i) pieces.push_back("w" + std::to_string(i) + " ");
  fake_->Enqueue({.text = "w0 w1 w2 w3 w4 w5 w6 w7 ",
                  .text_chunks = pieces,
                  .line_delay = std::chrono::milliseconds(30)});
  auto q = manager_->Stream(Context::Background(), "p", Hello());
  ASSERT_TRUE(q) << q.error().message();
  auto first = (*q)->Pop(Context::Background());
  ASSERT_TRUE(first.has_value());
  // Called only after a first chunk, when the client is certainly in use.
  manager_->InvalidateAllClients();
  EXPECT_EQ(manager_->CachedClientCount(), 0u);
  auto rest = Drain(*q);
  ASSERT_FALSE(rest.empty());
  EXPECT_FALSE(rest.back().err.has_value()) << rest.back().error;
  EXPECT_TRUE(rest.back().done);
  std::string text = first->content;
  for (const auto& c : rest) text += c.content;
  // The first chunk and the rest together give all eight words, so no piece was lost or repeated.
  EXPECT_EQ(text, "w0 w1 w2 w3 w4 w5 w6 w7 ");
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamClientLifetimeTest,
                         ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::llm
