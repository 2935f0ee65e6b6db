/*
 * Checks the parser mainly through ParseToolCallsFull, with a table of replies that pairs each
 * input with its expected calls and content. Calls flattens the call list into one string, so a
 * single comparison covers ids, names, arguments, groups and order. Separate tests cover
 * envelopes, an empty list of allowed names, hostile input and numbering, and the last ones call
 * the helpers directly.
 */
#include "src/llm/tool_parser.h"

#include <gtest/gtest.h>

namespace mavrel::llm {
namespace {

// Names outside this list, such as delete_all in the table, stand for calls that must be dropped.
const std::vector<std::string> kAllowed = {"send_message", "search", "fetch"};

// "id name args group" per call, joined with " ; ".
std::string Calls(const std::vector<ToolCall>& calls) {
  // The group comes last, so a call without one ends in a space. That is why expected strings end
  // in a space, and why two spaces stand before the semicolon between ungrouped calls.
  std::string out;
  for (const auto& c : calls) {
    if (!out.empty()) out += " ; ";
    out += c.id + " " + c.name + " " + c.args_raw + " " + c.parallel_group;
  }
  return out;
}

struct Case {
  const char* name;
  std::string reply;
  // Expected output of Calls, compared exactly; an empty string means no call was accepted.
  const char* calls;
  // Expected content after thinking extraction and cleanup, also compared exactly.
  const char* content;
};

TEST(ParseToolCallsFullTest, Corpus) {
  // The rows fix which reader takes a call and what stays behind. In the delete_all row the block
  // is cut though its call is refused, so both neighbouring spaces remain in "before  after". In
  // the row with the json fence, the inline JSON step takes the object and the emptied fence is
  // removed, leaving "ok". In the row with thinking blocks, "intro", "middle" and "outro" are
  // dropped, because text outside the blocks does not count once a block exists.
  const Case cases[] = {
      {"thinking then JSON object",
       "<thinking>先打个招呼</thinking>\n{\"name\":\"send_message\",\"arguments\":{\"text\":\"你好\"}}",
       "manual_0 send_message {\"text\":\"你好\"} ", "先打个招呼"},
      {"tool_call block with XML arguments",
       "<tool_call>\n  <tool_name>send_message</tool_name>\n  <arguments>\n    <text>你好</text>\n  "
       "</arguments>\n</tool_call>",
       "manual_0 send_message {\"text\":\"你好\"} ", ""},
      {"two groups without attributes",
       "<tool_group><tool_call>{\"name\":\"search\",\"arguments\":{\"query\":\"a\"}}</tool_call>"
       "<tool_call>{\"name\":\"fetch\",\"arguments\":{\"url\":\"u\"}}</tool_call></tool_group>\n"
       "<tool_group><tool_call>{\"name\":\"search\"}</tool_call></tool_group>",
       "manual_0 search {\"query\":\"a\"} group_1 ; manual_1 fetch {\"url\":\"u\"} group_1 ; "
       "manual_2 search {} group_2",
       ""},
      {"group with id and a call with its own group",
       "<tool_group id=\"lookup\"><tool_call>{\"name\":\"search\"}</tool_call><tool_call>"
       "{\"name\":\"fetch\",\"parallel_group\":\"own\"}</tool_call></tool_group>",
       "manual_0 search {} lookup ; manual_1 fetch {} own", ""},
      {"tag attribute group", "<tool_call parallel_group=\"p1\">{\"name\":\"search\"}</tool_call>",
       "manual_0 search {} p1", ""},
      {"word boundary: group does not match inside parallel_group",
       "<tool_call xparallel_group=\"no\" batch=\"b7\">{\"name\":\"search\"}</tool_call>",
       "manual_0 search {} b7", ""},
      {"tool outside the allowed names is dropped and cut",
       "before <tool_call>{\"name\":\"delete_all\"}</tool_call> after", "", "before  after"},
      {"unclosed tags read up to the next one",
       "<tool_call>{\"name\":\"search\",\"arguments\":{\"query\":\"x\"}}\n<tool_call>{\"name\":\"fetch\"}",
       "manual_0 search {\"query\":\"x\"}  ; manual_1 fetch {} ", ""},
      {"opening tag at the end has an empty body", "some words <tool_call>", "", "some words"},
      {"name(...) line", "先查一下\nsearch({\"query\": \"天气\"})\n好的",
       "manual_0 search {\"query\":\"天气\"} ", "先查一下\n好的"},
      {"name: line", "fetch: {\"url\": \"https://a\"}", "manual_0 fetch {\"url\":\"https://a\"} ",
       ""},
      {"fenced tool_call JSON", "```tool_call\n{\"name\":\"search\",\"arguments\":{}}\n```\ndone",
       "manual_0 search {} ", "done"},
      {"json fence found inline, empty fence removed",
       "ok\n```json\n{\"name\":\"search\",\"arguments\":{\"query\":\"q\"}}\n```",
       "manual_0 search {\"query\":\"q\"} ", "ok"},
      {"fenced tool_call block", "```\n<tool_call>{\"name\":\"fetch\"}</tool_call>\n```",
       "manual_0 fetch {} ", ""},
      {"diamond pair", "◇ {\"name\":\"search\"} ◈ rest", "manual_0 search {} ", "rest"},
      {"node form of the chain",
       "<node seq=\"3\" type=\"tool_call\" role=\"assistant\">{\"name\":\"search\",\"arguments\":"
       "{\"query\":\"n\"}}</node>",
       "manual_0 search {\"query\":\"n\"} ", ""},
      {"thinking node",
       "<node seq='4' type='thinking' role='assistant'>想一想</node>\n{\"name\":\"search\"}",
       "manual_0 search {} ", "想一想"},
      {"JSON thinking beside the call",
       "{\"name\":\"send_message\",\"arguments\":{\"text\":\"hi\"},\"thinking\":\"I greet\"}",
       "manual_0 send_message {\"text\":\"hi\"} ", "I greet"},
      {"tool_calls array with next_action",
       "{\"tool_calls\":[{\"name\":\"search\"},{\"name\":\"fetch\"}],\"next_action\":\"读结果\"}",
       "manual_0 search {}  ; manual_1 fetch {} ", "下一步：读结果"},
      {"clean content without tags is trimmed", "  just an answer  ", "", "just an answer"},
      {"thinking blocks only keep their bodies",
       "intro <thinking>one</thinking> middle <thinking><thought>two</thought><next_action>three"
       "</next_action></thinking> outro",
       "", "one\ntwo\n下一步：three"},
      {"leftover protocol tag with payload word", "<payload>the payload is broken</payload>", "",
       ""},
      {"assistant_turn wrapper",
       "<assistant_turn>\n<thinking>hm</thinking>\n{\"name\":\"search\"}\n</assistant_turn>",
       "manual_0 search {} ", "hm"},
      {"nested name element with args text",
       "<tool_call><name>search</name><args>{\"query\":\"z\"}</args></tool_call>",
       "manual_0 search {\"query\":\"z\"} ", ""},
      {"malformed XML falls back to the pattern readers",
       "<tool_call><tool_name>search</tool_name><arguments><query>a & b</query></arguments>"
       "</tool_call>",
       "manual_0 search <query>a & b</query> ", ""},
      {"payload element inside a call",
       "<tool_call><payload>{\"name\":\"fetch\",\"arguments\":{\"url\":\"x\"}}</payload></tool_call>",
       "manual_0 fetch {\"url\":\"x\"} ", ""},
      {"damaged JSON is repaired",
       "{\"name\":\"search\",\"arguments\":{\"query\":\"x\",},}", "manual_0 search {\"query\":\"x\"} ",
       ""},
      {"nested JSON in a non-call value is still found",
       "{\"data\": {\"name\":\"search\"}}", "manual_0 search {} ", "{\"data\": }"},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed name tells which row failed.
  for (const Case& c : cases) {
    ParsedReply got = ParseToolCallsFull(c.reply, kAllowed);
    EXPECT_EQ(Calls(got.calls), c.calls) << c.name;
    EXPECT_EQ(got.content, c.content) << c.name;
  }
}

// The two calls listed in the envelope come first and keep their own ids. The message content is
// then parsed as text, and its fetch call gets number 2 because two calls are already in the list.
TEST(ParseToolCallsFullTest, EnvelopeCallsOpenTheListAndShiftNumbers) {
  std::string reply =
      R"({"choices":[{"message":{"content":"{\"name\":\"fetch\"}","tool_calls":[)"
      R"({"function":{"name":"search","arguments":"{}"}},{"function":{"name":"send_message"}}]}}]})";
  ParsedReply got = ParseToolCallsFull(reply, kAllowed);
  EXPECT_EQ(Calls(got.calls),
            "envelope_0 search {}  ; envelope_1 send_message {}  ; manual_2 fetch {} ");
  EXPECT_EQ(got.content, "");
}

// The envelope's JSON must be replaced by its text, here without content. If the raw reply went on
// to the inline JSON scan, the nested {"name":"search"} object would be found a second time.
TEST(ParseToolCallsFullTest, EnvelopeWithOnlyCallsIsNotReadTwice) {
  std::string reply = R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"search"}}]}}]})";
  ParsedReply got = ParseToolCallsFull(reply, kAllowed);
  EXPECT_EQ(Calls(got.calls), "envelope_0 search {} ");
}

// The set is passed on as a pointer to an empty set, not as null, so an empty list has to refuse a
// call that is otherwise well formed.
TEST(ParseToolCallsFullTest, EmptyAllowedListAdmitsNothing) {
  ParsedReply got = ParseToolCallsFull("{\"name\":\"search\"}", {});
  EXPECT_TRUE(got.calls.empty());
}

// These inputs aim at repeated scanning: brackets that never close, opening tags without closing
// ones, and deep nesting where each level starts another decode. The test checks that parsing
// returns without any call; it sets no time limit of its own.
TEST(ParseToolCallsFullTest, HostileInputsStayBounded) {
  const std::string hostile[] = {
      std::string(10000, '{'),
      std::string(10000, '['),
      [] {
        // Each tag's body runs to the next tag and is a single brace, so 3000 fragments go through
        // the readers.
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "<tool_call>{";
        return s;
      }(),
      [] {
        // No group or thinking element is ever closed, so the patterns that need a closing tag
        // find nothing.
        std::string s;
        for (int i = 0; i < 3000; ++i) s += "<thinking><tool_group>";
        return s;
      }(),
      [] {
        // The braces balance, but the innermost key has no value. Moving on byte by byte after a
        // rejected value would reach all 2000 levels.
        std::string s;
        for (int i = 0; i < 2000; ++i) s += "{\"a\":";
        return s + std::string(2000, '}');
      }(),
  };
  for (const std::string& h : hostile) {
    ParsedReply got = ParseToolCallsFull(h, kAllowed);
    EXPECT_TRUE(got.calls.empty());
  }
}

// The three calls are taken by three different steps: the closed block gets 5, the line with name
// and arguments gets 6, and the bare JSON object gets 7. All of them inherit the default group
// "g".
TEST(ParseToolCallsFromTextTest, NumbersContinueFromTheGivenStart) {
  AllowedSet allowed{"search"};
  ScanBudget budget{1 << 20};
  TextParse got = ParseToolCallsFromText(
      "<tool_call>{\"name\":\"search\"}</tool_call>\nsearch {\"q\":1}\n{\"name\":\"search\"}", 5,
      &allowed, "g", &budget);
  EXPECT_EQ(Calls(got.calls), "manual_5 search {} g ; manual_6 search {\"q\":1} g ; manual_7 search {} g");
}

// Sorted, the spans merge to {1,3} and {4,7}: {1,2} and {2,3} only touch, {4,6} and {5,7} overlap.
// The bytes at 0, 3 and 7 remain, which is "adh".
TEST(HelpersTest, RemoveSpansMergesTouchingAndOverlapping) {
  EXPECT_EQ(RemoveSpans("abcdefgh", {{4, 6}, {1, 2}, {2, 3}, {5, 7}}), "adh");
  EXPECT_EQ(RemoveSpans("abc", {}), "abc");
}

// Covers trimming of the value, either kind of quote, names in any case, the word boundary that
// hides "group" inside parallel_group, and the move to the next name when a value is empty.
TEST(HelpersTest, ExtractXMLAttr) {
  EXPECT_EQ(ExtractXMLAttr(" id=\" g1 \" name='n'", {"id", "name"}), "g1");
  EXPECT_EQ(ExtractXMLAttr(" ID='x'", {"id"}), "x");
  EXPECT_EQ(ExtractXMLAttr(" parallel_group=\"p\"", {"group"}), "");
  EXPECT_EQ(ExtractXMLAttr(" id=\"\" group=\"g\"", {"id", "group"}), "g");
  EXPECT_EQ(ExtractXMLAttr("", {"id"}), "");
}

// The b element is not a protocol tag, so the first text keeps its markup. The others contain one
// and lose all tags; then "hello" and "kept words" survive, while a protocol word in any case, a
// name with arguments, or a JSON call empties the result.
TEST(HelpersTest, SanitizeCleanContent) {
  AllowedSet allowed{"search"};
  EXPECT_EQ(SanitizeCleanContent("  plain <b>bold</b> ", &allowed), "plain <b>bold</b>");
  EXPECT_EQ(SanitizeCleanContent("<tool_call>hello</tool_call>", &allowed), "hello");
  EXPECT_EQ(SanitizeCleanContent("<tool_call>Tool_Name: x</tool_call>", &allowed), "");
  EXPECT_EQ(SanitizeCleanContent("</arguments> kept words", &allowed), "kept words");
  EXPECT_EQ(SanitizeCleanContent("<node>search {\"a\":1}</node>", &allowed), "");
  EXPECT_EQ(SanitizeCleanContent("<args>{\"name\":\"search\"}</args>", &allowed), "");
}

// The payload gives thinking, so the word "ignored" beside it is left out. The ampersand is
// escaped twice in the input and must come out as a plain one. The other two inputs contain no
// tags: one is read as a JSON object, the other is only trimmed.
TEST(HelpersTest, NormalizeThinkingXMLPayloadThinking) {
  EXPECT_EQ(NormalizeThinkingXML(
                "<thinking><payload>{\"thought\":\"a &amp;amp; b\"}</payload>ignored</thinking>"),
            "a & b");
  EXPECT_EQ(NormalizeThinkingXML("{\"thinking\":\"json thought\"}"), "json thought");
  EXPECT_EQ(NormalizeThinkingXML("no tags here "), "no tags here");
}

}  // namespace
}  // namespace mavrel::llm
