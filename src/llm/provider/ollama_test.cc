/*
 * Checks the Ollama adapter: how its base address is completed, what it sends, and how it reads
 * answers, streams and failures. Apart from the address table, the tests queue scripted replies on
 * a fake server, call the client, and then look at the recorded request or the decoded result. The
 * expectations centre on what sets this adapter apart from the OpenAI one: no stream_options, no
 * detailed counts, and a stream that ends with the cancellation cause.
 */
#include <gtest/gtest.h>

#include "src/llm/provider/provider.h"
#include "src/llm/provider/testing_internal.h"

namespace mavrel::llm::provider {
namespace {

using nlohmann::json;
using testing::Drain;
using testing::Msg;

TEST(OllamaBaseRule, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"http://host:11434", "http://host:11434/v1"},
      {"http://host:11434/", "http://host:11434/v1"},
      {"http://host:11434/v1/", "http://host:11434/v1"},
      {"http://host:11434/v1", "http://host:11434/v1"},
      {"http://host/proxy/v1/extra//", "http://host/proxy/v1/extra"},
      {"http://host/api", "http://host/api/v1"},
      {"", std::string(kDefaultOllamaBase)},
  };
  for (const Case& c : cases) EXPECT_EQ(OllamaBase(c.in), c.want) << c.in;
}

class OllamaTest : public testing::FakeServerTest {
 protected:
  ModelClient* Client(std::string key = "") {
    // The base ends in a slash and has no "/v1", so the requests made here also exercise the
    // address completion.
    return Keep(NewOllamaClient(fake_->BaseURL() + "/", key));
  }
};

TEST_F(OllamaTest, RequestsUseTheCompatibleEndpoint) {
  CompleteRequest req;
  req.model_id = "llama3";
  req.messages = {Msg("user", "hi")};
  req.temperature = 0.2;
  req.extra = {{"keep_alive", "5m"}};
  auto q = Client()->Stream(Context::Background(), req);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  Drain(*q);
  auto got = fake_->LastRequest();
  EXPECT_EQ(got.path, "/v1/chat/completions");
  EXPECT_FALSE(got.headers.Has("Authorization"));
  // The body is compared whole, so a stream_options member would fail the test. keep_alive is no
  // field of the request type and arrives through extra.
  EXPECT_EQ(got.json, json::parse(R"({"model":"llama3","messages":[{"role":"user","content":"hi"}],
      "temperature":0.2,"stream":true,"keep_alive":"5m"})"));

  ASSERT_TRUE(Client("ol-key")->Complete(Context::Background(), req).has_value());
  got = fake_->LastRequest();
  EXPECT_EQ(got.headers.GetOr("Authorization"), "Bearer ol-key");
  EXPECT_FALSE(got.json.contains("stream"));
}

TEST_F(OllamaTest, AnswersReadOnlyThreeUsageCounts) {
  const std::string body = R"({"model":"llama3","choices":[{"message":{"content":"hey"},"finish_reason":"stop"}],
      "usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7,
               "prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":1}}})";
  fake_->Enqueue({.raw_body = body});
  auto r = Client()->Complete(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->content, "hey");
  ASSERT_TRUE(r->usage.has_value());
  EXPECT_EQ(r->usage->total_tokens, 7);
  // The body reports 4 cached and 1 reasoning tokens, yet both stay 0 because the dialect has
  // detailed_usage off.
  EXPECT_EQ(r->usage->cached_input_tokens, 0);
  EXPECT_EQ(r->usage->reasoning_tokens, 0);

  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      R"(data: {"choices":[{"delta":{"content":"a"}}]})",
      R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7,"prompt_tokens_details":{"cached_tokens":4}}})",
      "data: [DONE]"}});
  auto q = Client()->Stream(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  auto chunks = Drain(*q);
  // The usage event has an empty choices list and yields no chunk of its own; its counts come out
  // on the end chunk, after the one text chunk.
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_TRUE(chunks[1].usage.has_value());
  EXPECT_EQ(chunks[1].usage->input_tokens, 5);
  EXPECT_EQ(chunks[1].usage->cached_input_tokens, 0);

  fake_->Enqueue({.raw_body = "nope"});
  r = Client()->Complete(Context::Background(), CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("decode ollama response: "));
  fake_->Enqueue({.status = 404});
  r = Client()->Complete(Context::Background(), CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(AsLLMError(r.error())->code, kCodeHTTP);
}

TEST_F(OllamaTest, ConsumerThatStopsEndsTheStreamWithItsCause) {
  fakes::Script s;
  s.text_chunks = std::vector<std::string>(40, "tok ");
  // Forty chunks at 30 ms each take over a second, so the cancel after the first Pop falls while
  // the answer is still being sent.
  s.line_delay = std::chrono::milliseconds(30);
  fake_->Enqueue(s);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto q = Client()->Stream(ctx, CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  // Reading needs a context of its own: ctx is about to be cancelled, and the chunks after that
  // must still be popped. The 20 seconds keep a stuck stream from hanging the test.
  auto [read_ctx, read_cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE((*q)->Pop(read_ctx).has_value());
  cancel();
  std::vector<StreamChunk> rest;
  while (auto c = (*q)->Pop(read_ctx)) rest.push_back(std::move(*c));
  read_cancel();
  ASSERT_FALSE(rest.empty());
  const StreamChunk& last = rest.back();
  EXPECT_TRUE(last.done);
  ASSERT_TRUE(last.err.has_value());
  EXPECT_TRUE(Is(*last.err, kCanceled)) << last.error;
}

}  // namespace
}  // namespace mavrel::llm::provider
