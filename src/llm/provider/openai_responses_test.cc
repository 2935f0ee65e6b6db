/*
 * Runs the responses client against a fake HTTP server and checks both directions of the protocol.
 * Some tests look at the request the server received, others queue an answer and look at what the
 * client makes of it. Queued answers are either described by fields such as text and token counts,
 * or given as raw bodies and raw stream lines where the exact wire form matters. An answer has to
 * be queued before the call that is meant to receive it.
 */
#include <gtest/gtest.h>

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

class ResponsesTest : public testing::FakeServerTest {
 protected:
  // The base ends in a slash, so the "/v1/responses" path expected below also shows that it is
  // removed.
  ModelClient* Client() {
    return Keep(NewOpenAIResponsesClient(fake_->BaseURL() + "/v1/", "sk-r"));
  }
};

// Sends one conversation that reaches the branches of the message formatting, and compares the
// whole body instead of single keys.
TEST_F(ResponsesTest, RequestBody) {
  CompleteRequest req;
  req.model_id = "gpt-r";
  ModelMessage user;
  user.role = "user";
  // Six parts give five entries, in the same order: the file part without a reference vanishes,
  // and the unknown "custom" type goes out as text.
  user.content = std::vector<ContentPart>{
      {.type = "text", .text = "see"},
      {.type = "image_url", .image_url = ImageURLPart{"https://x/i.png", ""}},
      {.type = "file_url"},  // no reference: no entry
      {.type = "video_url", .image_url = ImageURLPart{"https://x/v.mp4", ""}},
      {.type = "file_url", .file_url = FileURLPart{"https://x/f.pdf"}},
      {.type = "custom", .text = "other"}};
  req.messages.push_back(user);
  // The text is empty, yet the item still carries one empty output_text entry ahead of its two
  // calls.
  ModelMessage assistant = Msg("assistant", "");
  // The second call has no arguments; they are expected as the string "null", not as an empty
  // string.
  assistant.tool_calls = {Call("c1", "lookup", R"({"q":1})"), Call("c2", "noop", "")};
  req.messages.push_back(assistant);
  ModelMessage t1 = Msg("tool", "r1");
  t1.tool_call_id = "c1";
  ModelMessage t2;
  t2.role = "tool";
  t2.tool_call_id = "c2";
  // A tool result is flattened to plain text. The empty text part adds nothing and the image is
  // represented by its address, so the output is just that address.
  t2.content = std::vector<ContentPart>{{.type = "text", .text = ""},
                                        {.type = "image_url", .image_url = ImageURLPart{"https://x/o.png", ""}}};
  req.messages.push_back(t1);
  req.messages.push_back(t2);
  // An empty part list must still produce one empty input_text entry. This is also the message
  // that covers the optional name.
  ModelMessage empty_parts;
  empty_parts.role = "user";
  empty_parts.name = "bob";
  empty_parts.content = std::vector<ContentPart>{};
  req.messages.push_back(empty_parts);
  req.messages.push_back(Msg("assistant", "earlier answer"));
  req.max_tokens = 300;
  req.stop = {"x"};
  req.tools = {Tool("lookup", "find")};
  // Extra settings land at the top level of the body, next to "model" and "input".
  req.extra = {{"reasoning", {{"effort", "low"}}}};

  ASSERT_TRUE(Client()->Complete(Context::Background(), req).has_value());
  auto got = fake_->LastRequest();
  EXPECT_EQ(got.path, "/v1/responses");
  EXPECT_EQ(got.headers.GetOr("Authorization"), "Bearer sk-r");
  // Comparison of parsed JSON ignores the order of keys but not of array elements, so the order of
  // the input items is checked. It also fails on surplus keys: a "stream" key in a non-streaming
  // request would show up here.
  json want = json::parse(R"({
    "model": "gpt-r",
    "input": [
      {"role": "user", "content": [
        {"type": "input_text", "text": "see"},
        {"type": "input_image", "image_url": "https://x/i.png"},
        {"type": "input_video", "video_url": "https://x/v.mp4"},
        {"type": "input_file", "file_data": "https://x/f.pdf"},
        {"type": "input_text", "text": "other"}]},
      {"role": "assistant", "content": [{"type": "output_text", "text": ""}]},
      {"type": "function_call", "call_id": "c1", "name": "lookup", "arguments": "{\"q\":1}"},
      {"type": "function_call", "call_id": "c2", "name": "noop", "arguments": "null"},
      {"type": "function_call_output", "call_id": "c1", "output": "r1"},
      {"type": "function_call_output", "call_id": "c2", "output": "https://x/o.png"},
      {"role": "user", "name": "bob", "content": [{"type": "input_text", "text": ""}]},
      {"role": "assistant", "content": [{"type": "output_text", "text": "earlier answer"}]}],
    "temperature": 0.7,
    "max_output_tokens": 300,
    "stop": ["x"],
    "tools": [{"type": "function", "name": "lookup", "description": "find",
               "parameters": {"type": "object", "properties": {}}}],
    "reasoning": {"effort": "low"}
  })");
  EXPECT_EQ(got.json, want) << got.body;

  // Streaming adds "stream"; extra settings replace even a given temperature.
  req.temperature = 0.1;
  // Replaces the earlier extra map, so "reasoning" is gone and only the temperature override is
  // left.
  req.extra = {{"temperature", 1.5}};
  // With no tools the key has to be absent, not an empty array.
  req.tools.clear();
  auto q = Client()->Stream(Context::Background(), req);
  ASSERT_TRUE(q.has_value());
  Drain(*q);
  got = fake_->LastRequest();
  EXPECT_EQ(got.json["stream"], true);
  EXPECT_EQ(got.json["temperature"], 1.5);
  EXPECT_FALSE(got.json.contains("tools"));
}

// Covers four bodies in turn: a plain answer, "output_text" as the only text, several text
// entries, and one that does not decode.
TEST_F(ResponsesTest, WholeAnswer) {
  fake_->Enqueue({.text = "answer", .model = "gpt-r-1", .input_tokens = 4, .output_tokens = 6});
  auto r = Client()->Complete(Context::Background(), CompleteRequest{.model_id = "gpt-r"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The message item and "output_text" carry the same text: it counts once.
  EXPECT_EQ(r->content, "answer");
  EXPECT_EQ(r->finish_reason, "stop");
  EXPECT_EQ(r->raw_model_id, "gpt-r-1");
  ASSERT_TRUE(r->usage.has_value());
  // The total of 10 matches the queued 4 input and 6 output tokens.
  EXPECT_EQ(r->usage->total_tokens, 10);

  // Three rules meet in this body. The reasoning item adds no text, "output_text" is used because
  // no message item exists, and the call decides the finish reason although the status is
  // "incomplete".
  fake_->Enqueue({.raw_body = R"({"model":"m","status":"incomplete","output_text":"only here",
      "output":[{"type":"reasoning"},{"type":"tool_call","call_id":"t1","name":"f","arguments":"{}"}]})"});
  r = Client()->Complete(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->content, "only here");
  EXPECT_EQ(r->finish_reason, "tool_calls");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "t1");
  // The body has no usage object, which must come out as no value and not as zeros.
  EXPECT_FALSE(r->usage.has_value());

  // The empty middle entry must not leave a blank line. Without a tool call, the same "incomplete"
  // status now gives "length".
  fake_->Enqueue({.raw_body = R"({"status":"incomplete","output":[{"type":"message","content":[
      {"type":"output_text","text":"a"},{"type":"output_text","text":""},{"type":"output_text","text":"b"}]}]})"});
  r = Client()->Complete(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->content, "a\nb");
  EXPECT_EQ(r->finish_reason, "length");

  // Valid JSON, but an array where an object is needed, so the failure comes from decoding and
  // carries the payload's name as prefix.
  fake_->Enqueue({.raw_body = "[]"});
  r = Client()->Complete(Context::Background(), CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("decode responses payload: "));
}

// Text and one tool call travel through the same stream, and the last chunk brings the usage.
TEST_F(ResponsesTest, StreamedAnswer) {
  fake_->Enqueue({.text = "streamed text", .tool_calls = {{"call_9", "lookup", R"({"k":"v"})"}}});
  auto q = Client()->Stream(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  auto chunks = Drain(*q);
  EXPECT_EQ(JoinContent(chunks), "streamed text");
  std::vector<ToolCall> calls;
  // The call must turn up once in all chunks together; a repeated one would raise the count to
  // two.
  for (const auto& c : chunks) {
    for (const auto& tc : c.tool_calls) calls.push_back(tc);
  }
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call_9");
  EXPECT_EQ(calls[0].name, "lookup");
  EXPECT_EQ(calls[0].args_raw, R"({"k":"v"})");
  const StreamChunk& last = chunks.back();
  EXPECT_TRUE(last.done);
  // A stream ends with "stop" even after a tool call, unlike a whole answer, which reports
  // "tool_calls".
  EXPECT_EQ(last.finish_reason, "stop");
  ASSERT_TRUE(last.usage.has_value());
  // No token counts are queued above, so 11 and 18 come from the fake server's own defaults.
  EXPECT_EQ(last.usage->input_tokens, 11);
  EXPECT_EQ(last.usage->total_tokens, 18);
}

// The three deltas join as {"a" then : then 1} to give {"a":1}. The "done" event has empty
// arguments, so the call must be built from these pieces.
TEST_F(ResponsesTest, StreamArgumentsGatheredAndZeroUsage) {
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      R"(data: {"type":"response.output_item.added","item":{"call_id":"c","name":"f"}})",
      R"(data: {"type":"response.function_call_arguments.delta","call_id":"c","delta":"{\"a\""})",
      R"(data: {"type":"response.function_call_arguments.delta","call_id":"c","delta":":"})",
      R"(data: {"type":"response.function_call_arguments.delta","call_id":"c","delta":"1}"})",
      R"(data: {"type":"response.function_call_arguments.done","call_id":"c","name":"f","arguments":""})",
      R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":0,"output_tokens":0}}})",
      R"(data: {"type":"response.output_text.delta","delta":"after completed"})"}});
  auto q = Client()->Stream(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  size_t working = 0;
  // Progress chunks are counted and taken out first, so the checks below see only the call and the
  // end.
  auto chunks = testing::WithoutWork(Drain(*q), &working);
  EXPECT_EQ(working, 3u);  // the argument deltas
  // The text delta queued after "response.completed" would make a third chunk; two shows that
  // reading stopped at completion.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_FALSE(chunks[0].done);
  ASSERT_EQ(chunks[0].tool_calls.size(), 1u);
  EXPECT_EQ(chunks[0].tool_calls[0].args_raw, R"({"a":1})");
  EXPECT_TRUE(chunks[1].done);
  // Both reported counts were zero, so the usage is dropped rather than passed on as zeros.
  EXPECT_FALSE(chunks[1].usage.has_value());

  // "[DONE]" ends with the end-of-stream chunk, without usage.
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      R"(data: {"type":"response.output_text.delta","delta":"x"})", "data: [DONE]"}});
  q = Client()->Stream(Context::Background(), CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  chunks = Drain(*q);
  // One chunk for the text and one for the end, although no "response.completed" event was sent.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, "x");
  EXPECT_TRUE(chunks[1].done);
  EXPECT_EQ(chunks[1].finish_reason, "stop");
}

// HTTP failures surface as LLMError codes, on the whole-answer and the streaming call alike.
TEST_F(ResponsesTest, StatusErrors) {
  fake_->Enqueue({.status = 429});
  auto r = Client()->Complete(Context::Background(), CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(AsLLMError(r.error())->code, kCodeRateLimit);
  fake_->Enqueue({.status = 400, .error_body = "context length exceeded"});
  // The status is known before any chunk exists, so Stream itself fails and there is no queue to
  // drain.
  auto q = Client()->Stream(Context::Background(), CompleteRequest{});
  ASSERT_FALSE(q.has_value());
  // A 400 keeps the bad-request code even though its text speaks of the context length.
  EXPECT_EQ(AsLLMError(q.error())->code, kCodeBadRequest);
}

}  // namespace
}  // namespace mavrel::llm::provider
