/*
 * Runs the Anthropic adapter against a fake HTTP server and checks both directions: the headers
 * and JSON body it sends, and the answer, chunks or error it makes of what comes back. A test
 * queues an answer with Enqueue, calls Complete or Stream, then inspects the result or the
 * server's LastRequest. An answer has to be queued before the call that is to receive it. Client
 * builds a new client at each call, while the fake server and its queue are shared by the whole
 * test. The last test calls the name and codec rules directly, without a server.
 */
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "src/base/http_server.h"

#include "src/llm/provider/anthropic_internal.h"
#include "src/llm/provider/provider.h"
#include "src/llm/provider/testing_internal.h"

namespace mavrel::llm::provider {
namespace {

using nlohmann::json;
using testing::Call;
using testing::Drain;
using testing::JoinContent;
using testing::Msg;
using testing::Tool;

class AnthropicTest : public testing::FakeServerTest {
 protected:
  // The extra slash on the base has to be trimmed by the adapter: RequestBodyWithCaching expects
  // the path "/v1/messages", not "//v1/messages".
  ModelClient* Client(std::string key = "ak-test") {
    return Keep(NewAnthropicClient(fake_->BaseURL() + "/", key));
  }
  // Sends the request with Complete and returns the body the server recorded, so it shows the
  // payload after the adapter's rules and the request's extra keys were applied.
  json Sent(const CompleteRequest& req) {
    auto r = Client()->Complete(Context::Background(), req);
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only stand in a function that
    // returns void. After a failure the helper goes on and returns whatever request came last.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return fake_->LastRequest().json;
  }
};

TEST_F(AnthropicTest, RequestBodyWithCaching) {
  CompleteRequest req;
  // The name contains "sonnet" and is expected to switch on the cache_control marks and the
  // anthropic-beta header.
  req.model_id = "claude-sonnet-test";
  // Two system messages are sent, "A" here and "B" below. The expected body holds only "B", in the
  // top-level system field, and neither appears among the messages.
  req.messages.push_back(Msg("system", "A"));
  ModelMessage user;
  user.role = "user";
  // One part for each way a part can be turned into a block: a plain URL, a data: URL with a media
  // type, a data: URL without ";base64," (taken as image/png with the rest as data), and parts
  // whose text stands in when there is no usable image or file.
  user.content = std::vector<ContentPart>{
      {.type = "text", .text = "look"},
      {.type = "image_url", .image_url = ImageURLPart{"https://x/i.png", ""}},
      {.type = "image_url", .image_url = ImageURLPart{"data:image/jpeg;base64,QUJD", ""}},
      {.type = "image_base64", .image_url = ImageURLPart{"data:image/png;base64,iVBOR", ""}},
      {.type = "image_base64", .image_url = ImageURLPart{"data:rawbytes", ""}},
      {.type = "image_base64", .text = "no data url", .image_url = ImageURLPart{"https://x/n.png", ""}},
      {.type = "file_url", .file_url = FileURLPart{"https://x/d.pdf"}},
      {.type = "file_url", .text = "missing file"}};
  req.messages.push_back(user);
  req.messages.push_back(Msg("system", "B"));
  ModelMessage assistant = Msg("assistant", "");
  // The input of a tool_use block must be an object. Text that is not JSON and JSON that is not an
  // object are both kept under "_raw", while "null" becomes an empty object.
  assistant.tool_calls = {Call("t1", "lookup", "not json"), Call("t2", "noop", "null"),
                          Call("t3", "list", "[1,2]")};
  // This call has parsed arguments and no raw text, so the adapter must build the input from args.
  ToolCall parsed;
  parsed.id = "t4";
  parsed.name = "sum";
  parsed.args = {{"a", 1}};
  assistant.tool_calls.push_back(parsed);
  req.messages.push_back(assistant);
  ModelMessage r1 = Msg("tool", "one");
  r1.tool_call_id = "t1";
  // The content is left unset, and the result is still expected with "content": "" so that the
  // call t2 has its answer.
  ModelMessage r2;
  r2.role = "tool";
  r2.tool_call_id = "t2";
  req.messages.push_back(r1);
  req.messages.push_back(r2);
  // An assistant message with both text and a call gives the text block first; the earlier one,
  // whose text is empty, gives no text block at all.
  ModelMessage with_text = Msg("assistant", "thinking aloud");
  with_text.tool_calls = {Call("t5", "lookup", R"({"q":"z"})")};
  req.messages.push_back(with_text);
  req.stop = {"STOP"};
  // The second tool has no schema and is expected with an empty object schema. Only the last tool
  // carries the cache_control mark.
  req.tools = {Tool("lookup", "find", json{{"type", "object"}}), Tool("noop", "nothing")};
  req.temperature = 0.3;

  json got = Sent(req);
  // Read after Sent, since the server only has a last request once the call has been made.
  auto rec = fake_->LastRequest();
  EXPECT_EQ(rec.path, "/v1/messages");
  EXPECT_EQ(rec.headers.GetOr("x-api-key"), "ak-test");
  EXPECT_EQ(rec.headers.GetOr("anthropic-version"), "2023-06-01");
  EXPECT_EQ(rec.headers.GetOr("anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_EQ(rec.headers.GetOr("Content-Type"), "application/json");
  // The key travels in x-api-key, so the bearer header that other adapters may use must be absent.
  EXPECT_FALSE(rec.headers.Has("Authorization"));
  json want = json::parse(R"({
    "model": "claude-sonnet-test",
    "max_tokens": 4096,
    "temperature": 0.3,
    "stop_sequences": ["STOP"],
    "system": [{"type": "text", "text": "B", "cache_control": {"type": "ephemeral"}}],
    "messages": [
      {"role": "user", "content": [
        {"type": "text", "text": "look"},
        {"type": "image", "source": {"type": "url", "url": "https://x/i.png"}},
        {"type": "image", "source": {"type": "base64", "media_type": "image/jpeg", "data": "QUJD"}},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBOR"}},
        {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "rawbytes"}},
        {"type": "text", "text": "no data url"},
        {"type": "document", "source": {"type": "url", "url": "https://x/d.pdf"}},
        {"type": "text", "text": "missing file"}]},
      {"role": "assistant", "content": [
        {"type": "tool_use", "id": "t1", "name": "lookup", "input": {"_raw": "not json"}},
        {"type": "tool_use", "id": "t2", "name": "noop", "input": {}},
        {"type": "tool_use", "id": "t3", "name": "list", "input": {"_raw": "[1,2]"}},
        {"type": "tool_use", "id": "t4", "name": "sum", "input": {"a": 1}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "one"}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t2", "content": ""}]},
      {"role": "assistant", "content": [
        {"type": "text", "text": "thinking aloud"},
        {"type": "tool_use", "id": "t5", "name": "lookup", "input": {"q": "z"}}]}],
    "tools": [
      {"name": "lookup", "description": "find", "input_schema": {"type": "object"}},
      {"name": "noop", "description": "nothing", "input_schema": {"type": "object", "properties": {}},
       "cache_control": {"type": "ephemeral"}}]
  })");
  // Whole bodies are compared, so a key too many fails as surely as a missing one; the order of
  // keys does not matter. max_tokens is 4096 because the request sets none.
  EXPECT_EQ(got, want) << rec.body;
}

TEST_F(AnthropicTest, NonCachingModelAndSamplingRules) {
  CompleteRequest req;
  // This name belongs to no caching family, so system is expected as a plain string instead of a
  // list of blocks, and the tool carries no mark.
  req.model_id = "my-local-model";
  // The empty assistant message has no tool calls and is still sent, with "" as its content.
  req.messages = {Msg("system", "sys"), Msg("user", "hi"), Msg("assistant", "")};
  req.tools = {Tool("only", "x")};
  req.max_tokens = 50;
  json got = Sent(req);
  EXPECT_EQ(got["system"], "sys");
  EXPECT_FALSE(got["tools"][0].contains("cache_control"));
  EXPECT_EQ(got["max_tokens"], 50);
  EXPECT_EQ(got["messages"], json::parse(R"([{"role":"user","content":"hi"},{"role":"assistant","content":""}])"));

  // The field sampling tells whether temperature, top_p and top_k are expected to reach the body
  // for this model.
  struct Case {
    std::string model;
    bool sampling;
  };
  // The second name has outer spaces and capitals, so the rule has to ignore both when it compares
  // names.
  for (const Case& c : {Case{"claude-opus-4-7-20260101", false}, Case{" Claude-Sonnet-5 ", false},
                        Case{"claude-3-5-haiku", true}}) {
    // Starts from a fresh request so that the system message, tools and max_tokens set above do
    // not leak into the cases.
    req = CompleteRequest{};
    req.model_id = c.model;
    req.temperature = 0.5;
    // The key " TOP_K " must be recognised as a sampling parameter despite its spelling, yet is
    // sent exactly as written when the model allows it. Keys that are not sampling parameters pass
    // for each model.
    req.extra = {{"top_p", 0.9}, {" TOP_K ", 5}, {"metadata", {{"user_id", "u"}}}, {"model", "swapped"}};
    got = Sent(req);
    EXPECT_EQ(got.contains("temperature"), c.sampling) << c.model;
    EXPECT_EQ(got.contains("top_p"), c.sampling) << c.model;
    EXPECT_EQ(got.contains(" TOP_K "), c.sampling) << c.model;
    EXPECT_EQ(got["metadata"]["user_id"], "u");
    // An extra key overwrites the adapter's own value. The sampling rule still went by
    // req.model_id, as the first two cases lose their parameters although "swapped" is what is
    // sent.
    EXPECT_EQ(got["model"], "swapped");
  }
}

TEST_F(AnthropicTest, WholeAnswer) {
  fake_->Enqueue({.raw_body = R"({"id":"m1","model":"claude-x","stop_reason":"max_tokens",
      "content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"part one"},
                 {"type":"text","text":""},
                 {"type":"tool_use","id":"tu1","name":"lookup","input":{"z":1,"a":"<b>"}}],
      "usage":{"input_tokens":20,"output_tokens":3}})"});
  auto r = Client()->Complete(Context::Background(), CompleteRequest{.model_id = "claude-x"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The thinking block is left out and the text blocks are joined with a newline, so "part one"
  // and "" give "part one\n".
  EXPECT_EQ(r->content, "part one\n");
  // The provider's "max_tokens" is translated to "length".
  EXPECT_EQ(r->finish_reason, "length");
  EXPECT_EQ(r->raw_model_id, "claude-x");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "tu1");
  // The raw arguments keep the order z, a of the answer and leave "<b>" unescaped. The parsed form
  // on the next line compares equal in whatever order its keys stand.
  EXPECT_EQ(r->tool_calls[0].args_raw, R"({"z":1,"a":"<b>"})");
  EXPECT_EQ(r->tool_calls[0].args, json::parse(R"({"a":"<b>","z":1})"));
  ASSERT_TRUE(r->usage.has_value());
  // The answer carries no total; it is the sum 20 + 3.
  EXPECT_EQ(r->usage->total_tokens, 23);

  fake_->Enqueue({.tool_calls = {{"tu2", "noop", "{}"}}});
  r = Client()->Complete(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->finish_reason, "tool_calls");
  EXPECT_EQ(r->content, "ok");

  // A 200 answer that is not JSON must come back as a decode error, not as an empty response.
  fake_->Enqueue({.raw_body = "{oops"});
  r = Client()->Complete(Context::Background(), CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("decode anthropic response: "));
}

// A base that answers with a redirect to another origin: nothing goes there, and the attempt
// fails like a transport failure that names the target.
TEST_F(AnthropicTest, ARedirectToAnotherOriginIsRefused) {
  HttpRouter router;
  // The handler answers any path with 307, a redirect that keeps the method and body, so following
  // it would post the whole request and its key to the fake server.
  router.SetNotFound([&](ServerRequest& req, ServerResponse& resp) {
    resp.status = 307;
    resp.headers.Set("Location", fake_->BaseURL() + req.path);
  });
  auto server = HttpServer::New({}, router.Handler());
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Start());
  ModelClient* client = Keep(NewAnthropicClient((*server)->URL() + "/", "ak-secret"));

  auto r = client->Complete(Context::Background(), CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  const LLMError* e = AsLLMError(r.error());
  ASSERT_NE(e, nullptr) << r.error().message();
  EXPECT_EQ(e->code, kCodeProviderUnavailable);
  // The message must name the full target, base and path, so that a reader can see where the
  // redirect led.
  EXPECT_NE(r.error().message().find(fake_->BaseURL() + "/v1/messages"), std::string::npos)
      << r.error().message();

  // Stream fails before it hands out a queue, because no 200 head ever arrives. The refusal must
  // still be found in the error's chain.
  auto q = client->Stream(Context::Background(), CompleteRequest{});
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(Is(q.error(), kHttpRedirectRefused)) << q.error().message();
  // The proof that neither call followed the redirect: the fake server saw no request.
  EXPECT_EQ(fake_->RequestCount(), 0u);
  (*server)->Stop(std::chrono::seconds(1));
}

// Complete reads the error text to tell an overlong prompt from other bad requests, while Stream
// goes by the status alone. The same 400 or 422 therefore has two expected codes in the first two
// cases and one in the third.
TEST_F(AnthropicTest, StatusErrorsDifferBetweenCompleteAndStream) {
  struct Case {
    int status;
    std::string body;
    std::string_view complete_code;
    std::string_view stream_code;
  };
  const Case cases[] = {
      {400, R"({"error":{"message":"prompt is too long: 250000 Tokens > 200000 maximum"}})",
       kCodeContextLength, kCodeBadRequest},
      {422, "input exceeds the CONTEXT window", kCodeContextLength, kCodeBadRequest},
      {400, "bad field", kCodeBadRequest, kCodeBadRequest},
      {429, "slow down", kCodeRateLimit, kCodeRateLimit},
      {529, "overloaded", kCodeServer, kCodeServer},
      {401, "no key", kCodeAuth, kCodeAuth},
      {404, "no model", kCodeHTTP, kCodeHTTP},
  };
  for (const Case& c : cases) {
    fake_->Enqueue({.status = c.status, .error_body = c.body});
    auto r = Client()->Complete(Context::Background(), CompleteRequest{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(AsLLMError(r.error())->code, c.complete_code) << c.status << " " << c.body;
    EXPECT_EQ(AsLLMError(r.error())->status_code, c.status);
    // Queued a second time because each call uses up one answer.
    fake_->Enqueue({.status = c.status, .error_body = c.body});
    auto q = Client()->Stream(Context::Background(), CompleteRequest{});
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(AsLLMError(q.error())->code, c.stream_code) << c.status << " " << c.body;
  }
}

TEST_F(AnthropicTest, StreamedAnswerWithToolUse) {
  fake_->Enqueue({.text = "Streaming from the messages API",
                  .tool_calls = {{"tu_1", "lookup", R"({"query":"weather"})"}},
                  .input_tokens = 12,
                  .output_tokens = 350});
  auto q = Client()->Stream(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(q.has_value()) << q.error().message();
  auto chunks = Drain(*q);
  EXPECT_EQ(JoinContent(chunks), "Streaming from the messages API");
  const StreamChunk& last = chunks.back();
  EXPECT_TRUE(last.done);
  // A stream reports "stop" even when it ends with a tool call, whereas Complete reports
  // "tool_calls" for such an answer.
  EXPECT_EQ(last.finish_reason, "stop");
  ASSERT_TRUE(last.usage.has_value());
  // message_start says 12 in / 1 out, message_delta says 350 out: later counts replace.
  EXPECT_EQ(last.usage->input_tokens, 12);
  EXPECT_EQ(last.usage->output_tokens, 350);
  // The total follows the replaced counts: 12 + 350 = 362.
  EXPECT_EQ(last.usage->total_tokens, 362);
  ASSERT_EQ(last.tool_calls.size(), 1u);
  EXPECT_EQ(last.tool_calls[0].id, "tu_1");
  EXPECT_EQ(last.tool_calls[0].args_raw, R"({"query":"weather"})");
}

TEST_F(AnthropicTest, StreamPiecesAndEarlyEnd) {
  // The pieces of block 1 join to {"x" then : then 2}, giving {"x":2}. The piece for index 0,
  // which was never started, must not get into those arguments.
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"a","name":"f"}})",
      R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"x\""}})",
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"WRONG"}})",
      R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":":"}})",
      R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"2}"}})",
      R"(data: {"type":"message_stop"})"}});
  auto q = Client()->Stream(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  size_t working = 0;
  auto chunks = testing::WithoutWork(Drain(*q), &working);
  // All four input deltas count, also the one whose text is dropped.
  EXPECT_EQ(working, 4u);  // the input deltas
  // Once the work chunks are taken out, only the closing chunk remains, and it carries the
  // complete call.
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].tool_calls.size(), 1u);
  EXPECT_EQ(chunks[0].tool_calls[0].args_raw, R"({"x":2})");
  // No event gave any counts, so usage stays unset instead of reading as zero.
  EXPECT_FALSE(chunks[0].usage.has_value());

  // The body ends before message_stop: no tool calls are sent.
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"f"}})",
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"hi"}})"}});
  q = Client()->Stream(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  chunks = Drain(*q);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, "hi");
  EXPECT_TRUE(chunks[1].done);
  // A call whose end was not confirmed may have cut-off arguments, so it is withheld; the stream
  // still closes as done and without an error.
  EXPECT_TRUE(chunks[1].tool_calls.empty());
  EXPECT_FALSE(chunks[1].err.has_value());
}

TEST_F(AnthropicTest, StreamErrorEventIsAFailure) {
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"partial"}})",
      "event: error",
      R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
      R"(data: {"type":"message_stop"})"}});
  auto q = Client()->Stream(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  auto chunks = Drain(*q);
  // The text sent before the error is kept, the failure is the last chunk, and the message_stop
  // that follows adds nothing.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, "partial");
  EXPECT_TRUE(chunks[1].done);
  ASSERT_TRUE(chunks[1].err.has_value());
  const LLMError* le = AsLLMError(*chunks[1].err);
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->code, kCodeServer);
  // The overload arrives inside a 200 stream, so the event's own type has to make it retryable;
  // there is no status to go by.
  EXPECT_TRUE(le->retryable);
  EXPECT_EQ(chunks[1].error, "llm error server: overloaded_error: Overloaded");
}

TEST(AnthropicRules, ModelNamesAndInputs) {
  using internal::SupportsPromptCaching;
  using internal::SupportsSamplingParameters;
  // Names match in any case, and a family name counts anywhere in the id, as in "x-haiku".
  EXPECT_TRUE(SupportsPromptCaching("Claude-3-Opus"));
  EXPECT_TRUE(SupportsPromptCaching("x-haiku"));
  EXPECT_FALSE(SupportsPromptCaching("llama3"));
  EXPECT_FALSE(SupportsSamplingParameters("claude-fable-5-x"));
  EXPECT_TRUE(SupportsSamplingParameters("claude-opus-4-6"));
  EXPECT_EQ(internal::SplitDataURL("data:image/webp;base64,AAA"),
            (std::pair<std::string, std::string>{"image/webp", "AAA"}));
  // A call without any arguments still needs an object as its input.
  EXPECT_EQ(internal::ParseInput("", nullptr), json::object());
  EXPECT_EQ(internal::ParseInput(R"({"k":1})", nullptr), json::parse(R"({"k":1})"));
}

}  // namespace
}  // namespace mavrel::llm::provider
