/*
 * Checks the OpenAI chat adapter against a fake server, from the bytes it sends to the chunks and
 * errors it hands back. A test queues one or more scripted replies, calls Complete or Stream, and
 * inspects the recorded request or the result; replies are used in the order they were queued. Raw
 * bodies and raw lines stand in where the exact wire text matters, such as split tool calls or
 * broken JSON. Streams are drained completely before their chunks are examined, and the last chunk
 * tells whether the stream ended well or with an error.
 */
#include <cmath>
#include <string>
#include <vector>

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

class OpenAIChatTest : public testing::FakeServerTest {
 protected:
  ModelClient* Client(std::string key = "sk-test") {
    // The extra slashes are deliberate: the expected path "/v1/chat/completions" holds only if
    // they are trimmed before the endpoint is appended.
    return Keep(NewOpenAIClient(fake_->BaseURL() + "/v1///", key));
  }
  Context ctx_ = Context::Background();
};

// One request covers the message shapes and options together. The body is compared as a JSON
// value, so member order does not matter, but a missing or additional member fails.
TEST_F(OpenAIChatTest, WholeRequestBodyAndHeaders) {
  CompleteRequest req;
  req.model_id = "gpt-test";
  req.messages.push_back(Msg("system", "be brief"));
  ModelMessage user;
  user.role = "user";
  user.name = "alice";
  ContentPart text{.type = "text", .text = "look"};
  // The blanks around the detail must be trimmed, giving "high". The next part has a detail of
  // blanks only, and its detail member must be absent.
  ContentPart image{.type = "image_url", .image_url = ImageURLPart{"https://x/img.png", "  high "}};
  ContentPart blank_detail{.type = "image_url", .image_url = ImageURLPart{"https://x/b.png", "   "}};
  // The part's type and the member holding its address are independent: this one goes out as
  // "video_url" with the address under image_url.
  ContentPart video{.type = "video_url", .image_url = ImageURLPart{"https://x/v.mp4", ""}};
  ContentPart file{.type = "file_url", .file_url = FileURLPart{"https://x/doc.pdf"}};
  user.content = std::vector<ContentPart>{text, image, blank_detail, video, file};
  req.messages.push_back(user);
  ModelMessage assistant = Msg("assistant", "");
  assistant.tool_calls.push_back(Call("call_1", "lookup", R"({"q":"x"})"));
  // This call has no raw text, so its arguments must be written from args. The expected text has
  // its keys sorted, {"a":1,"b":2}, although b is given first.
  ToolCall parsed_only;
  parsed_only.id = "call_2";
  parsed_only.name = "sum";
  parsed_only.args = {{"b", 2}, {"a", 1}};
  assistant.tool_calls.push_back(parsed_only);
  // With neither raw text nor parsed arguments, the call is expected to send the text "null".
  ToolCall nothing;
  nothing.id = "call_3";
  nothing.name = "noop";
  assistant.tool_calls.push_back(nothing);
  req.messages.push_back(assistant);
  ModelMessage tool = Msg("tool", "42");
  tool.tool_call_id = "call_1";
  req.messages.push_back(tool);
  ModelMessage odd;
  odd.role = "user";
  // A JSON value is neither plain text nor a list of parts. The message must still go out, with an
  // empty content string.
  odd.content = json{{"not", "text"}};
  req.messages.push_back(odd);
  // Zero is a real setting and must be sent; only an unset temperature is left out.
  req.temperature = 0.0;
  req.max_tokens = 4000;
  req.stop = {"END"};
  // The second tool has no schema of its own. It is expected to be sent with an object schema that
  // has empty properties, and with its empty description kept.
  req.tools = {Tool("lookup", "find things", json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}}),
               Tool("noop", "")};
  // max_tokens clashes with the 4000 set above and must win, while top_p has no field in the
  // request type and is simply added.
  req.extra = {{"max_tokens", 100}, {"top_p", 0.9}};
  req.stream = true;  // not read by Complete

  ASSERT_TRUE(Client()->Complete(ctx_, req).has_value());
  fakes::RecordedRequest got = fake_->LastRequest();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/v1/chat/completions");
  EXPECT_EQ(got.headers.GetOr("Authorization"), "Bearer sk-test");
  EXPECT_EQ(got.headers.GetOr("Content-Type"), "application/json");
  json want = json::parse(R"({
    "model": "gpt-test",
    "messages": [
      {"role": "system", "content": "be brief"},
      {"role": "user", "name": "alice", "content": [
        {"type": "text", "text": "look"},
        {"type": "image_url", "image_url": {"url": "https://x/img.png", "detail": "high"}},
        {"type": "image_url", "image_url": {"url": "https://x/b.png"}},
        {"type": "video_url", "image_url": {"url": "https://x/v.mp4"}},
        {"type": "file_url", "file_url": {"url": "https://x/doc.pdf"}}]},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "lookup", "arguments": "{\"q\":\"x\"}"}},
        {"id": "call_2", "type": "function", "function": {"name": "sum", "arguments": "{\"a\":1,\"b\":2}"}},
        {"id": "call_3", "type": "function", "function": {"name": "noop", "arguments": "null"}}]},
      {"role": "tool", "content": "42", "tool_call_id": "call_1"},
      {"role": "user", "content": ""}],
    "temperature": 0,
    "max_tokens": 100,
    "top_p": 0.9,
    "stop": ["END"],
    "tools": [
      {"type": "function", "function": {"name": "lookup", "description": "find things",
        "parameters": {"type": "object", "properties": {"q": {"type": "string"}}}}},
      {"type": "function", "function": {"name": "noop", "description": "",
        "parameters": {"type": "object", "properties": {}}}}]
  })");
  EXPECT_EQ(got.json, want) << got.body;
}

TEST_F(OpenAIChatTest, StreamRequestBodyWithoutKeyOrTemperature) {
  CompleteRequest req;
  req.model_id = "m";
  req.messages.push_back(Msg("user", "hi"));
  // Even the model can be replaced through extra. The expected body carries "override" and not
  // "m".
  req.extra = {{"model", "override"}};
  auto q = Client("")->Stream(ctx_, req);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  Drain(*q);
  fakes::RecordedRequest got = fake_->LastRequest();
  EXPECT_FALSE(got.headers.Has("Authorization"));
  EXPECT_EQ(got.json, json::parse(R"({"model": "override",
      "messages": [{"role": "user", "content": "hi"}],
      "stream": true, "stream_options": {"include_usage": true}})"));
}

// The reply is built by the fake server from scripted values, total tokens included: 12 + 5 = 17.
TEST_F(OpenAIChatTest, WholeAnswerDecodes) {
  fake_->Enqueue({.text = "hello",
                  .tool_calls = {{"call_a", "lookup", R"({"q":"x"})"}, {"call_b", "noop", "{}"}},
                  .model = "gpt-served",
                  .input_tokens = 12,
                  .output_tokens = 5});
  CompleteRequest req;
  req.model_id = "gpt-test";
  auto r = Client()->Complete(ctx_, req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->content, "hello");
  EXPECT_EQ(r->finish_reason, "tool_calls");
  EXPECT_EQ(r->raw_model_id, "gpt-served");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].id, "call_a");
  EXPECT_EQ(r->tool_calls[0].name, "lookup");
  EXPECT_EQ(r->tool_calls[0].args_raw, R"({"q":"x"})");
  // The adapter passes arguments on as text and leaves args null, so whoever needs the parsed form
  // has to parse args_raw.
  EXPECT_TRUE(r->tool_calls[0].args.is_null());
  EXPECT_EQ(r->tool_calls[1].id, "call_b");
  ASSERT_TRUE(r->usage.has_value());
  EXPECT_EQ(r->usage->input_tokens, 12);
  EXPECT_EQ(r->usage->output_tokens, 5);
  EXPECT_EQ(r->usage->total_tokens, 17);
  // The raw body is kept beside the decoded fields and must still parse as the answer that was
  // sent.
  EXPECT_EQ(json::parse(r->raw_response)["model"], "gpt-served");
}

TEST_F(OpenAIChatTest, WholeAnswerFirstChoiceAndDetailedUsage) {
  fake_->Enqueue({.raw_body = R"({"model":"m","choices":[
      {"index":0,"message":{"role":"assistant","content":"first"},"finish_reason":"length"},
      {"index":1,"message":{"role":"assistant","content":"second"},"finish_reason":"stop"}],
      "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7,
               "prompt_tokens_details":{"cached_tokens":2},
               "completion_tokens_details":{"reasoning_tokens":1}}})"});
  auto r = Client()->Complete(ctx_, CompleteRequest{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Only the first choice counts, for the text as well as for the finish reason. Nothing of
  // "second" or its "stop" may show up.
  EXPECT_EQ(r->content, "first");
  EXPECT_EQ(r->finish_reason, "length");
  ASSERT_TRUE(r->usage.has_value());
  EXPECT_EQ(r->usage->cached_input_tokens, 2);
  EXPECT_EQ(r->usage->reasoning_tokens, 1);

  // No usage object: no usage; a null content reads as empty.
  fake_->Enqueue({.raw_body = R"({"choices":[{"message":{"content":null,"tool_calls":[
      {"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})"});
  r = Client()->Complete(ctx_, CompleteRequest{});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->usage.has_value());
  EXPECT_EQ(r->content, "");
  EXPECT_EQ(r->tool_calls.size(), 1u);
}

TEST_F(OpenAIChatTest, UndecodableAnswer) {
  const std::string long_body = "<html>" + std::string(900, 'x');
  // The bodies fail at two stages. "not json" and the HTML page do not parse, whereas "content":5
  // parses and is then refused for its type. Both stages must give the same kind of message.
  for (const std::string& body :
       {std::string("not json"), std::string(R"({"choices":[{"message":{"content":5}}]})"), long_body}) {
    fake_->Enqueue({.raw_body = body});
    auto r = Client()->Complete(ctx_, CompleteRequest{});
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_TRUE(r.error().message().starts_with("decode response: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("(body: "), std::string::npos);
    if (body == long_body) {
      // The body has 906 bytes, 6 for the tag and 900 for the filling, so the message quotes the
      // first 800 and marks the cut with "...".
      EXPECT_NE(r.error().message().find(long_body.substr(0, 800) + "...)"), std::string::npos);
    }
  }
}

TEST_F(OpenAIChatTest, StreamTextAndToolCalls) {
  fake_->Enqueue({.text = "Hello, streaming world!",
                  .tool_calls = {{"call_1", "lookup", R"({"q":"abc"})"}, {"call_2", "noop", "{}"}},
                  .input_tokens = 9,
                  .output_tokens = 4});
  auto q = Client()->Stream(ctx_, CompleteRequest{.model_id = "m"});
  ASSERT_TRUE(q.has_value()) << q.error().message();
  std::vector<StreamChunk> chunks = Drain(*q);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(JoinContent(chunks), "Hello, streaming world!");
  // A good stream closes with two done chunks. The one before the last carries the provider's
  // finish reason and the assembled calls; the last carries the usage.
  const StreamChunk& finish = chunks[chunks.size() - 2];
  EXPECT_TRUE(finish.done);
  EXPECT_EQ(finish.finish_reason, "tool_calls");
  ASSERT_EQ(finish.tool_calls.size(), 2u);
  EXPECT_EQ(finish.tool_calls[0].id, "call_1");
  EXPECT_EQ(finish.tool_calls[0].name, "lookup");
  EXPECT_EQ(finish.tool_calls[0].args_raw, R"({"q":"abc"})");
  EXPECT_EQ(finish.tool_calls[1].args_raw, "{}");
  const StreamChunk& last = chunks.back();
  EXPECT_TRUE(last.done);
  // This "stop" belongs to the end chunk and is there even though the provider finished with
  // "tool_calls".
  EXPECT_EQ(last.finish_reason, "stop");
  ASSERT_TRUE(last.usage.has_value());
  EXPECT_EQ(last.usage->input_tokens, 9);
  EXPECT_EQ(last.usage->total_tokens, 13);
  EXPECT_TRUE(last.error.empty());
  // Leaves out those two closing chunks; done on an earlier one would make a consumer stop too
  // soon.
  for (size_t i = 0; i + 2 < chunks.size(); ++i) EXPECT_FALSE(chunks[i].done);
}

TEST_F(OpenAIChatTest, StreamToolDeltaAssembly) {
  // The pieces come out of order. Index 1 arrives first and makes a blank at 0, which the next
  // line fills as "first". Call 0 collects "{" and "}", call 1 collects "{\"y\"" and ":1}". The
  // broken line is skipped without ending the stream, and the delta with only an id must not
  // replace "a".
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      "event: ignored",
      ": a comment",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","type":"function","function":{"name":"second","arguments":"{\"y\""}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"first","arguments":"{"}}]}}]})",
      "data: {broken",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"ignored-id-only"}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}}]}}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      "data:   [DONE]   ",
      R"(data: {"choices":[{"delta":{"content":"after done"}}]})"}});
  auto q = Client()->Stream(ctx_, CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  size_t working = 0;
  std::vector<StreamChunk> chunks = testing::WithoutWork(Drain(*q), &working);
  EXPECT_EQ(working, 4u);  // each delta with a name or arguments shows the model at work
  // Just the finish and the end chunk remain. The text sent after [DONE] would make a third one if
  // it were still read.
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[0].tool_calls.size(), 2u);
  EXPECT_EQ(chunks[0].tool_calls[0].id, "a");
  EXPECT_EQ(chunks[0].tool_calls[0].name, "first");
  EXPECT_EQ(chunks[0].tool_calls[0].args_raw, "{}");
  EXPECT_EQ(chunks[0].tool_calls[1].id, "b");
  EXPECT_EQ(chunks[0].tool_calls[1].args_raw, "{\"y\":1}");
  EXPECT_EQ(chunks[1].finish_reason, "stop");
  EXPECT_FALSE(chunks[1].usage.has_value());

  // A first delta at index 2 creates blank calls at 0 and 1, which are sent too.
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c","function":{"name":"third","arguments":"{}"}}]}}]})",
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":-1,"function":{"name":"negative"}}]}}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"}});
  q = Client()->Stream(ctx_, CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  // The same counter is passed again and then compared with 1, so it must hold this stream's count
  // and not a running sum.
  chunks = testing::WithoutWork(Drain(*q), &working);
  EXPECT_EQ(working, 1u);  // the delta at index -1 is no work of an answer
  ASSERT_EQ(chunks.size(), 2u);  // the body ended without [DONE]: the end chunk still comes
  ASSERT_EQ(chunks[0].tool_calls.size(), 3u);
  EXPECT_EQ(chunks[0].tool_calls[0].name, "");
  EXPECT_EQ(chunks[0].tool_calls[2].id, "c");
  EXPECT_TRUE(chunks[1].done);
  EXPECT_EQ(chunks[1].finish_reason, "stop");
}

// A provider that repeats its finish: the calls go out once. Index gaps that make blank calls
// count against the answer cap, so repeated gaps end the stream instead of growing it.
TEST_F(OpenAIChatTest, StreamCallsGoOutOnceAndBlanksAreCharged) {
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"send","arguments":"{}"}}]}}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      "data: [DONE]"}});
  auto q = Client()->Stream(ctx_, CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  std::vector<StreamChunk> chunks = Drain(*q);
  size_t calls = 0;
  for (const StreamChunk& c : chunks) calls += c.tool_calls.size();
  // Both finishes may produce a done chunk, but only the first may carry the call. A consumer that
  // runs the calls it receives would otherwise run this one twice.
  EXPECT_EQ(calls, 1u);

  // Each event makes 1024 blank calls and finishes: without a charge for them it would go
  // on for every line sent.
  std::vector<std::string> lines;
  // Index 1023 is the highest one accepted, so a single delta fills 1024 entries. The finish in
  // the same event empties the list again, and the next line has to build all of them anew.
  const std::string gap =
      R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1023,"function":{"name":"x"}}]},"finish_reason":"tool_calls"}]})";
  // A thousand such lines would come to about a million entries, far more than the text received
  // would suggest. The charge for each entry has to end the stream before that.
  for (int i = 0; i < 1000; ++i) lines.push_back(gap);
  fake_->Enqueue({.raw_lines = lines});
  q = Client()->Stream(ctx_, CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  chunks = Drain(*q);
  ASSERT_FALSE(chunks.empty());
  // The limit shows up as an error on the last chunk. Stream itself had already succeeded by then.
  ASSERT_TRUE(chunks.back().err.has_value());
  const LLMError* le = AsLLMError(*chunks.back().err);
  ASSERT_NE(le, nullptr) << chunks.back().error;
  EXPECT_EQ(le->code, kCodeProviderUnavailable);
}

TEST_F(OpenAIChatTest, StreamLongLineAndLineCap) {
  // A long line within the limit has to arrive as one chunk, neither cut nor split.
  const std::string big(100 * 1024, 'z');
  fake_->Enqueue({.raw_lines = std::vector<std::string>{
      R"(data: {"choices":[{"delta":{"content":")" + big + R"("}}]})", "data: [DONE]"}});
  auto q = Client()->Stream(ctx_, CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  std::vector<StreamChunk> chunks = Drain(*q);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, big);

  // A line past 8 MiB is refused instead of being buffered without end.
  fake_->Enqueue({.raw_lines = std::vector<std::string>{"data: " + std::string((8 << 20) + 10, 'a')}});
  q = Client()->Stream(ctx_, CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  chunks = Drain(*q);
  // Nothing was decoded before the limit was hit, so the failure chunk stands alone.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].done);
  ASSERT_TRUE(chunks[0].err.has_value());
  const LLMError* le = AsLLMError(*chunks[0].err);
  ASSERT_NE(le, nullptr) << chunks[0].error;
  EXPECT_EQ(le->code, kCodeProviderUnavailable);
}

TEST_F(OpenAIChatTest, WholeBodyCap) {
  // One byte more than 32 MiB. The filling is blank, so without the limit the body would end as a
  // decoding error; the expected code shows that the size was what stopped it.
  fake_->Enqueue({.raw_body = std::string((32 << 20) + 1, ' ')});
  auto r = Client()->Complete(ctx_, CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  const LLMError* le = AsLLMError(r.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->code, kCodeProviderUnavailable);
  EXPECT_TRUE(le->retryable);
}

// One row of the status table: the HTTP status served, and the error code and retry flag it must
// lead to.
struct StatusCase {
  int status;
  std::string_view code;
  bool retryable;
};

TEST_F(OpenAIChatTest, StatusMapping) {
  // The rows with retryable set are 429 and the two 5xx statuses; repeating the same request is
  // not expected to help with the rest. 201 is listed because it must count as a failure too.
  const StatusCase cases[] = {
      {429, kCodeRateLimit, true},  {500, kCodeServer, true},      {503, kCodeServer, true},
      {404, kCodeHTTP, false},      {400, kCodeBadRequest, false}, {422, kCodeBadRequest, false},
      {401, kCodeAuth, false},      {403, kCodeAuth, false},       {201, kCodeHTTP, false},
  };
  // One client serves all 18 requests, nine statuses in both modes, so a failed request must not
  // spoil the next one.
  ModelClient* client = Client();
  for (const StatusCase& c : cases) {
    for (bool stream : {false, true}) {
      // A context-length phrase does not change the mapping of this adapter.
      fake_->Enqueue({.status = c.status, .error_body = R"({"error":"maximum context length"})"});
      std::optional<Error> err;
      if (stream) {
        // A bad status is reported by Stream itself. The caller gets no queue and has no chunk to
        // wait for.
        auto q = client->Stream(ctx_, CompleteRequest{});
        ASSERT_FALSE(q.has_value()) << c.status;
        err = q.error();
      } else {
        auto r = client->Complete(ctx_, CompleteRequest{});
        ASSERT_FALSE(r.has_value()) << c.status;
        err = r.error();
      }
      const LLMError* le = AsLLMError(*err);
      ASSERT_NE(le, nullptr) << err->message();
      EXPECT_EQ(le->code, c.code) << c.status << " stream=" << stream;
      EXPECT_EQ(le->retryable, c.retryable) << c.status;
      EXPECT_EQ(le->status_code, c.status);
      // The served body becomes the message unchanged, as it is short enough not to be cut.
      EXPECT_EQ(le->message, R"({"error":"maximum context length"})");
    }
  }
}

TEST_F(OpenAIChatTest, ErrorBodyCutOnCodePoint) {
  // 799 ASCII bytes and then a 3-byte character: the cut may not split it.
  std::string body = std::string(799, 'e') + "\xE4\xBD\xA0" + std::string(1200, 'f');
  fake_->Enqueue({.status = 401, .error_body = body});
  auto r = Client()->Complete(ctx_, CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  const LLMError* le = AsLLMError(r.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->code, kCodeAuth);
  // A cut at 800 bytes would keep one byte of the three-byte character. The cut therefore moves
  // back to 799, which leaves valid UTF-8 before the dots.
  EXPECT_EQ(le->message, std::string(799, 'e') + "...");

  fake_->Enqueue({.status = 401, .error_body = std::string(2000, 'k')});
  r = Client()->Complete(ctx_, CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  // With ASCII alone there is nothing to move back for, and the full 800 bytes are kept.
  EXPECT_EQ(AsLLMError(r.error())->message, std::string(800, 'k') + "...");
}

TEST_F(OpenAIChatTest, CloseMidStreamEndsWithFailureChunk) {
  // The connection closes after two lines, in the middle of the answer. This has to end
  // differently from a body that is complete but lacks [DONE], which gets an ordinary end chunk.
  fake_->Enqueue({.text = "partial answer here", .close_after_lines = 2});
  auto q = Client()->Stream(ctx_, CompleteRequest{});
  ASSERT_TRUE(q.has_value());
  std::vector<StreamChunk> chunks = Drain(*q);
  ASSERT_FALSE(chunks.empty());
  const StreamChunk& last = chunks.back();
  EXPECT_TRUE(last.done);
  ASSERT_TRUE(last.err.has_value());
  EXPECT_FALSE(last.error.empty());
  const LLMError* le = AsLLMError(*last.err);
  ASSERT_NE(le, nullptr) << last.error;
  EXPECT_EQ(le->code, kCodeProviderUnavailable);
  // Text that came through before the break is still delivered, and only the failure chunk is
  // marked done.
  for (size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_FALSE(chunks[i].done);
}

TEST_F(OpenAIChatTest, RefusedConnectionIsProviderUnavailableWithoutKey) {
  // The address is taken while the server runs; after Stop, connecting to it is refused.
  const std::string url = fake_->BaseURL();
  fake_->Stop();
  auto client = NewOpenAIClient(url, "sk-secret-value");
  ASSERT_TRUE(client.has_value());
  auto r = (*client)->Complete(ctx_, CompleteRequest{});
  ASSERT_FALSE(r.has_value());
  const LLMError* le = AsLLMError(r.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->code, kCodeProviderUnavailable);
  EXPECT_TRUE(le->retryable);
  // Error texts may end up in logs or on screen, so the key must not appear in them.
  EXPECT_EQ(r.error().message().find("sk-secret-value"), std::string::npos);
  auto q = (*client)->Stream(ctx_, CompleteRequest{});
  // With no connection there is no stream to carry the error, so Stream returns it directly.
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(AsLLMError(q.error())->code, kCodeProviderUnavailable);
  // This client was made without Keep, so the test closes it itself. Closing must succeed even
  // though no request ever got through.
  EXPECT_TRUE((*client)->Close().has_value());
}

TEST_F(OpenAIChatTest, UnencodablePayloadIsNotSent) {
  CompleteRequest req;
  // JSON has no form for NaN, and nlohmann::json would write it as null without complaint. The
  // adapter has to notice it before the body is encoded.
  req.temperature = std::nan("");
  auto r = Client()->Complete(ctx_, req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "marshal payload: json: unsupported value: NaN");
  auto q = Client()->Stream(ctx_, req);
  ASSERT_FALSE(q.has_value());
  // Neither call may have reached the server: the payload is checked before a request is made, in
  // both modes.
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

}  // namespace
}  // namespace mavrel::llm::provider
