/*
 * Checks how replies and arguments in the many shapes models produce become tool calls, plain text
 * and argument maps. Table rows pair an input with its expected result, and small helpers flatten
 * returned call lists into one string, so a single comparison covers count, order and fields. JSON
 * is compared as serialised text, so expected values must be written as the serialiser prints
 * them: compact, with sorted keys. Tests share no state, and ids start again at envelope_0 with
 * each unwrapping.
 */
#include "src/llm/call_objects.h"

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/llm/lenient.h"

namespace mavrel::llm {
namespace {

using nlohmann::json;
namespace mj = mavrel::json;

// The decoded result is dereferenced unchecked, so the text must be JSON that the strict decoder
// accepts.
json P(const char* text) { return *StrictDecodeJSON(text); }

// Gives "name|arguments|group;" per call: one search call without arguments or group becomes
// "search|{}|;", and no calls give "". An unexpected extra call therefore fails the comparison
// too.
std::string Calls(const std::vector<ParsedToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) out += c.name + "|" + c.arguments_json + "|" + c.parallel_group + ";";
  return out;
}

TEST(TryParseCallDataTest, Shapes) {
  struct Row {
    const char* in;
    const char* want;
  };
  // A null "name" rejects the object even when "tool" holds a good name, whereas a null
  // "parallel_group" falls through to "group". List items that are not calls, such as the 3, are
  // skipped without losing their neighbours. The fetch row also pins the printed form of
  // arguments: "a" sorts before "url", and "<" is written as an escape.
  const Row rows[] = {
      {R"({"tool_calls":[{"id":"c1","type":"function","function":{"name":"search","arguments":"{\"q\":\"x\"}"}}]})",
       R"(search|{"q":"x"}|;)"},
      {R"({"tool":"fetch","input":{"url":"u","a":"<"}})", R"(fetch|{"a":"\u003c","url":"u"}|;)"},
      {R"({"name":"search"})", "search|{}|;"},
      {R"({"name":"bad name"})", ""},
      {R"({"name":"oops!"})", ""},
      {R"({"name":7})", ""},
      {R"({"name":"  search  ","arguments":"  "})", "search|{}|;"},
      {R"({"name":"search","parallel_group":"  g1 "})", "search|{}|g1;"},
      {R"({"name":"search","group":5})", "search|{}|dflt;"},
      {R"({"name":"search","parallel_group":null,"group":"g2"})", "search|{}|g2;"},
      {R"({"function_call":{"name":"fetch","arguments":{"u":1}}})", R"(fetch|{"u":1}|;)"},
      {R"({"toolName":"search","params":[1]})", "search|[1]|;"},
      {R"({"action":"search","payload":"q=1"})", "search|q=1|;"},
      {R"({"tool_name":"search","params":{"q":2}})", R"(search|{"q":2}|;)"},
      {R"([{"name":"search"},3,{"name":"fetch","args":{"b":2,"a":1}}])",
       R"(search|{}|;fetch|{"a":1,"b":2}|;)"},
      {R"({"name":null,"tool":"search"})", ""},
      {R"({"other":1})", ""},
      {R"("search")", ""},
  };
  for (const Row& r : rows) {
    std::string got = Calls(TryParseCallData(P(r.in), nullptr, ""));
    // The row with a numeric group is found by its text and parsed again with a default group. The
    // 5 is no usable group name, so "dflt" must appear; with the empty default the fallback would
    // be invisible.
    if (std::string(r.in).find("\"group\":5") != std::string::npos) {
      got = Calls(TryParseCallData(P(r.in), nullptr, "dflt"));
    }
    EXPECT_EQ(got, r.want) << r.in;
  }
}

// The name is trimmed before the lookup, so " search" matches the entry "search", while a
// well-formed name outside the set yields nothing.
TEST(TryParseCallDataTest, AllowedSet) {
  AllowedSet allowed{"search"};
  EXPECT_EQ(Calls(TryParseCallData(P(R"({"name":"fetch"})"), &allowed, "")), "");
  EXPECT_EQ(Calls(TryParseCallData(P(R"({"name":" search"})"), &allowed, "")), "search|{}|;");
}

// Includes the id, unlike Calls, so the numbering of envelope calls is compared as well.
std::string Tool(const std::vector<ToolCall>& calls) {
  std::string out;
  for (const auto& c : calls) out += c.id + ":" + c.name + ":" + c.args_raw + ";";
  return out;
}

TEST(UnwrapResponseEnvelopeTest, Table) {
  struct Row {
    const char* name;
    std::string in;
    const char* text;
    const char* calls;
    bool envelope;
  };
  // When an envelope holds neither text nor calls, the text falls back to the whole input, yet the
  // reply still counts as an envelope. With calls but null content the text stays empty instead. A
  // bare "message" with empty content is not recognised until a "finish_reason" accompanies it.
  // Text parts are joined by newlines, and the image part is dropped.
  const Row rows[] = {
      {"chat completion",
       R"({"choices":[{"message":{"content":" hi ","tool_calls":[{"function":{"name":"search","arguments":"{}"}}]}}]})",
       "hi", "envelope_0:search:{};", true},
      {"responses output",
       R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"done"}]}]})",
       "done", "", true},
      {"two calls, no text",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"function":{"name":"search"}},{"function":{"name":"fetch"}}]}}]})",
       "", "envelope_0:search:{};envelope_1:fetch:{};", true},
      {"nothing inside", R"({"choices":[{"message":{}}]})",
       R"({"choices":[{"message":{}}]})", "", true},
      {"string literal", R"("hello")", "hello", "", true},
      {"plain text", "  just words  ", "just words", "", false},
      {"call object is no envelope", R"({"name":"search"})", R"({"name":"search"})", "", false},
      {"message with reason", R"({"message":{"content":""},"finish_reason":"stop"})",
       R"({"message":{"content":""},"finish_reason":"stop"})", "", true},
      {"message without anything", R"({"message":{"content":""}})",
       R"({"message":{"content":""}})", "", false},
      {"delta", R"({"choices":[{"delta":{"content":"part"}}]})", "part", "", true},
      {"list items",
       R"([{"type":"message","content":"a"},{"type":"function_call","name":"fetch","arguments":"{\"u\":1}"}])",
       "a", "envelope_0:fetch:{\"u\":1};", true},
      {"anthropic-like text parts",
       R"({"message":{"content":[{"type":"text","text":"x"},{"type":"image"},"y"]}})", "x\ny", "",
       true},
  };
  for (const Row& r : rows) {
    EnvelopeResult got = UnwrapResponseEnvelope(r.in, nullptr);
    EXPECT_EQ(got.text, r.text) << r.name;
    EXPECT_EQ(Tool(got.calls), r.calls) << r.name;
    EXPECT_EQ(got.is_envelope, r.envelope) << r.name;
  }
}

TEST(UnwrapResponseEnvelopeTest, NestedLevelsAndIdsAcrossTheAnswer) {
  json inner = json::parse(
      R"({"choices":[{"message":{"content":"deep","tool_calls":[{"function":{"name":"fetch"}}]}}]})");
  json outer = json::parse(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"search"}}]}}]})");
  // The inner document goes in as a string, so its text and call come out only if the extracted
  // content is unwrapped again.
  outer["choices"][0]["message"]["content"] = mavrel::json::Marshal(inner);
  EnvelopeResult got = UnwrapResponseEnvelope(mavrel::json::Marshal(outer), nullptr);
  EXPECT_EQ(got.text, "deep");
  // Calls of every level carry distinct ids.
  EXPECT_EQ(Tool(got.calls), "envelope_0:search:{};envelope_1:fetch:{};");
  EXPECT_TRUE(got.is_envelope);

  // Five levels of string quoting: four passes, then the current text is returned.
  std::string s = "x";
  // Each pass serialises the previous text as a JSON string, adding one layer of quotes and
  // escapes.
  for (int i = 0; i < 5; ++i) s = mavrel::json::Marshal(json(s));
  EnvelopeResult five = UnwrapResponseEnvelope(s, nullptr);
  EXPECT_TRUE(five.is_envelope);
  // Five layers less four passes leave one, so the quotes around x remain.
  EXPECT_EQ(five.text, mavrel::json::Marshal(json("x")));
}

// Filtering removes the call but leaves the message text untouched.
TEST(UnwrapResponseEnvelopeTest, AllowedSetFiltersMessageCalls) {
  AllowedSet allowed{"fetch"};
  EnvelopeResult got = UnwrapResponseEnvelope(
      R"({"choices":[{"message":{"content":"t","tool_calls":[{"function":{"name":"search"}}]}}]})",
      &allowed);
  EXPECT_EQ(got.text, "t");
  EXPECT_TRUE(got.calls.empty());
}

TEST(ParseArgsTest, Table) {
  struct Row {
    const char* name;
    ToolCall call;
    const char* want;
  };
  // A "name" beside "arguments" is taken for a wrapper only if it equals the call's own name: "t"
  // is unwrapped, "u" keeps the whole map. Raw text that decodes to something other than a map,
  // like [1], is kept as text under "_raw". A wrapper key holding a list is left as it stands.
  const Row rows[] = {
      {"wrapped map", {.name = "t", .args = P(R"({"arguments":{"a":1}})")}, R"({"a":1})"},
      {"self named", {.name = "t", .args = P(R"({"name":"t","arguments":{"a":1}})")}, R"({"a":1})"},
      {"other name", {.name = "t", .args = P(R"({"name":"u","arguments":{"a":1}})")},
       R"({"arguments":{"a":1},"name":"u"})"},
      {"raw undecodable", {.name = "t", .args_raw = "not json"}, R"({"_raw":"not json"})"},
      {"raw string literal", {.name = "t", .args_raw = R"("{\"q\":1}")"}, R"({"q":1})"},
      {"raw list", {.name = "t", .args_raw = "[1]"}, R"({"_raw":"[1]"})"},
      {"neither", {.name = "t"}, "{}"},
      {"args not a map, no raw", {.name = "t", .args = json("text")}, "{}"},
      {"wrapped text", {.name = "t", .args = P(R"({"input":"{\"k\":2}"})")}, R"({"k":2})"},
      {"single key not a map", {.name = "t", .args = P(R"({"arguments":[1]})")},
       R"({"arguments":[1]})"},
  };
  for (const Row& r : rows) EXPECT_EQ(mavrel::json::Marshal(ParseArgs(r.call)), r.want) << r.name;
}

TEST(ParseToolArgumentsJSONTest, DecodesNestedTexts) {
  // This is a JSON string containing an object's text, not an object. Two loop rounds and the
  // final serialisation add three more layers, so reaching the map takes the first decoding plus
  // three repeats, exactly the allowed depth.
  json v = json("{\"a\":1}");
  for (int i = 0; i < 2; ++i) v = json(mavrel::json::Marshal(v));
  auto got = ParseToolArgumentsJSON(mavrel::json::Marshal(v));
  ASSERT_TRUE(got);
  EXPECT_EQ(mavrel::json::Marshal(*got), R"({"a":1})");
  // Undecodable text gives an empty result here; the "_raw" fallback belongs to ParseArgs.
  EXPECT_FALSE(ParseToolArgumentsJSON("nope"));
}

}  // namespace
}  // namespace mavrel::llm
