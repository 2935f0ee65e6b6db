/*
 * Checks the model-call types against exact JSON text, then the answer check, the merging of call
 * options and the chunk queue. The JSON cases build a value, pass it through ToJSON and compare
 * the marshalled bytes, so key order, dropped fields and escaping all count. One case starts from
 * parsed text instead and must give the same text back. The tests share no state, so each can run
 * alone.
 */
#include "src/llm/types.h"

#include <gtest/gtest.h>

#include "src/base/json.h"

namespace mavrel::llm {
namespace {

std::string J(const nlohmann::ordered_json& j) { return mavrel::json::Marshal(j); }

TEST(ContractJSONTest, MessageForms) {
  struct Row {
    const char* name;
    ModelMessage m;
    const char* want;
  };
  ContentPart img{.type = "image_url", .image_url = ImageURLPart{"data:image/png;base64,AA", ""}};
  ContentPart txt{.type = "text", .text = "look"};
  // Empty message fields leave no key, and neither does a call's empty id, but null args are still
  // written as "args":null. In the last row the content is a plain nlohmann::json object, which
  // sorts its keys, so "b" then "a" comes out as "a" then "b".
  const Row rows[] = {
      {"absent content", {.role = "assistant"}, R"({"role":"assistant"})"},
      {"empty calls dropped", {.role = "user", .content = std::string("hi"), .tool_calls = {}},
       R"({"role":"user","content":"hi"})"},
      {"parts",
       {.role = "user", .content = std::vector<ContentPart>{txt, img}},
       R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]})"},
      {"tool answer",
       {.role = "tool", .content = std::string("ok <b>"), .name = "search", .tool_call_id = "c1"},
       R"({"role":"tool","content":"ok \u003cb\u003e","name":"search","tool_call_id":"c1"})"},
      {"assistant call",
       {.role = "assistant",
        .tool_calls = {ToolCall{.id = "", .name = "fetch", .args = nullptr, .args_raw = "{}"}}},
       R"({"role":"assistant","tool_calls":[{"name":"fetch","args":null,"args_raw":"{}"}]})"},
      {"other content", {.role = "user", .content = nlohmann::json{{"b", 1}, {"a", 2}}},
       R"({"role":"user","content":{"a":2,"b":1}})"},
  };
  for (const Row& r : rows) EXPECT_EQ(J(ToJSON(r.m)), r.want) << r.name;
}

// Arguments and schemas of many members keep every member, in key order, nested ones too.
TEST(ContractJSONTest, WideObjectsKeepTheirMembersInOrder) {
  nlohmann::json wide = nlohmann::json::object();
  // Keys sort as text, not by number: "k10" comes before "k2".
  for (int i = 0; i < 20000; ++i) wide["k" + std::to_string(i)] = {{"v", i}, {"s", "x"}};
  const std::string text = mavrel::json::Marshal(wide);
  ToolCall call{.name = "f", .args = wide};
  EXPECT_EQ(J(ToJSON(call)), R"({"name":"f","args":)" + text + "}");
  // The same object one level down, so that the conversion has to recurse.
  ModelMessage m{.role = "user", .content = nlohmann::json{{"w", wide}}};
  EXPECT_EQ(J(ToJSON(m)), R"({"role":"user","content":{"w":)" + text + "}}");
  ToolDefinition t{.name = "x", .description = "", .parameters = wide};
  EXPECT_EQ(J(ToJSON(t)), R"({"name":"x","description":"","parameters":)" + text + "}");
}

TEST(ContractJSONTest, ToolDefinitionIgnoresInternal) {
  ToolDefinition a{.name = "x", .description = "d", .parameters = nlohmann::json::object()};
  ToolDefinition b = a;
  b.internal = true;
  // b differs from a in the flag alone, so equal texts show that the flag is not written.
  EXPECT_EQ(J(ToJSON(a)), J(ToJSON(b)));
  EXPECT_EQ(J(ToJSON(a)), R"({"name":"x","description":"d","parameters":{}})");
  // An empty description keeps its key, while unset parameters have none; the empty schema object
  // above is set and therefore appears as {}.
  ToolDefinition c{.name = "y", .description = "", .parallel_group = std::string("g")};
  EXPECT_EQ(J(ToJSON(c)), R"({"name":"y","description":"","parallel_group":"g"})");
}

TEST(ContractJSONTest, ChunkResponseUsage) {
  StreamChunk c;
  // Setting err alone must leave the chunk's JSON empty; the reader of the JSON learns of a
  // failure from the error text.
  c.err = Error("boom");
  EXPECT_EQ(J(ToJSON(c)), "{}");
  c.done = true;
  c.error = "boom";
  EXPECT_EQ(J(ToJSON(c)), R"({"done":true,"error":"boom"})");

  ModelResponse r;
  r.content = "hi";
  r.finish_reason = "stop";
  r.usage = TokenUsage{.input_tokens = 3, .output_tokens = 4, .total_tokens = 7};
  r.raw_model_id = "m";
  // "z" stands before "a" on purpose: parsing these bytes into a key-sorting object and writing
  // them again would swap the two.
  r.raw_response = R"({"z":1,"a":[true]})";
  EXPECT_EQ(J(ToJSON(r)),
            R"({"content":"hi","finish_reason":"stop","usage":{"input_tokens":3,"output_tokens":4,"total_tokens":7},"model_id":"m","raw_response":{"z":1,"a":[true]}})");
  // Filled by position in declaration order. All five counts are non-zero, so all five keys
  // appear, whereas the response above drops its two zero counts.
  TokenUsage u{1, 2, 3, 4, 5};
  EXPECT_EQ(J(ToJSON(u)),
            R"({"input_tokens":1,"output_tokens":2,"total_tokens":3,"cached_input_tokens":4,"reasoning_tokens":5})");
}

TEST(ContractJSONTest, RoundTripMessage) {
  auto parsed = mavrel::json::Parse(
      R"({"role":"user","content":[{"type":"file_url","file_url":{"url":"u"}}],"name":"n"})");
  ASSERT_TRUE(parsed);
  auto m = ModelMessageFromJSON(*parsed);
  ASSERT_TRUE(m);
  EXPECT_EQ(J(ToJSON(*m)),
            R"({"role":"user","content":[{"type":"file_url","file_url":{"url":"u"}}],"name":"n"})");
  // A message must be an object, and a role of the wrong kind is an error, not a value to convert.
  EXPECT_FALSE(ModelMessageFromJSON(nlohmann::json::array()));
  EXPECT_FALSE(ModelMessageFromJSON(nlohmann::json{{"role", 3}}));
}

TEST(ValidateResponseTest, Table) {
  ModelResponse blank{.content = " \n\t "};
  ModelResponse call{.tool_calls = {ToolCall{.name = "x"}}};
  ModelResponse text{.content = "ok"};
  EXPECT_TRUE(Is(ValidateResponse(nullptr).error(), ErrEmptyResponse));
  EXPECT_TRUE(Is(ValidateResponse(&blank).error(), ErrEmptyResponse));
  EXPECT_TRUE(ValidateResponse(&call));
  EXPECT_TRUE(ValidateResponse(&text));
}

TEST(CallOptionsTest, LaterOptionWins) {
  // Zero is a real setting here: a temperature or token limit of 0 must arrive as a set optional,
  // distinct from one never given.
  CallOptions o = ApplyCallOptions({WithTemperature(0.3), WithTemperature(0), WithMaxTokens(0),
                                    WithToolFormat("xml"), WithChainContext("c", "n"),
                                    WithTimeout(LLMTimeoutConfig{0, 0, 0, 10})});
  ASSERT_TRUE(o.temperature);
  EXPECT_EQ(*o.temperature, 0);
  ASSERT_TRUE(o.max_tokens);
  EXPECT_EQ(*o.max_tokens, 0);
  EXPECT_EQ(o.tool_format, "xml");
  EXPECT_EQ(o.chain_id, "c");
  EXPECT_EQ(o.node_id, "n");
  EXPECT_EQ(o.timeout->total_timeout_seconds, 10);
  CallOptions none = ApplyCallOptions({});
  EXPECT_FALSE(none.temperature);
  EXPECT_FALSE(none.timeout);
  EXPECT_TRUE(none.extra.is_null());
}

TEST(ChunkQueueTest, DrainsAfterClose) {
  ChunkQueue q(2);
  EXPECT_TRUE(q.TryPush(StreamChunk{.content = "a"}));
  EXPECT_TRUE(q.Push(Context::Background(), StreamChunk{.content = "b"}));
  // TryPush, because Push would wait for room and this thread is also the one that pops.
  EXPECT_FALSE(q.TryPush(StreamChunk{.content = "c"}));  // full
  q.Close();
  EXPECT_FALSE(q.TryPush(StreamChunk{}));
  EXPECT_EQ(q.Pop(Context::Background())->content, "a");
  EXPECT_EQ(q.Pop(Context::Background())->content, "b");
  EXPECT_FALSE(q.Pop(Context::Background()));
}

}  // namespace
}  // namespace mavrel::llm
