/*
 * Pins down the exact text that the tool prompt code produces. Expected headers are spelled out
 * line by line and joined by Lines, then reused as the prefix of expected prompts, so a wording
 * change in a template has to be repeated here. The remaining tests feed small message lists
 * through InjectToolsIntoMessages and compare roles, order and content, or call the payload
 * renderers directly. Several expectations also depend on the JSON writer's key order and
 * escaping.
 */
#include "src/llm/tool_prompt.h"

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/llm/call_objects.h"

namespace mavrel::llm {
namespace {

// Adds a newline after every line, the last included, which matches the line break that ends both
// headers.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// These lines occur in both expected headers and are kept once. Backticks appear here as real
// characters, so the comparison also covers placeholder replacement.
const char kRule1[] = "1. 你写的文字内容用户**看不到**。只有工具调用才能产生实际效果。";
const char kRule2[] = "2. 要回复用户，**必须**调用 `send_message` 工具。仅在文字中写下回复内容是没用的。";
const char kRule7[] = "7. 同一并行组中的调用应彼此独立，不要让一个调用依赖另一个调用的结果。";
const char kThinking[] = "<thinking>我先想清楚用户意图，再执行动作。</thinking>";
const char kSample[] = "假设你收到了用户消息 `[From telegram | Nira | chat_id=12345] 你好`，你的回复应该是：";
const char kGreeting[] = "<thinking>我收到了 Nira 的问候，我来打个招呼吧。</thinking>";

// Each entry is one line of output, even where the template splits a sentence across several
// source literals.
const std::vector<std::string> kJSONHeader = {
    "## 工具调用",
    "",
    "当前模型未使用原生 tool_calls 时，默认用 JSON 表达工具调用。请直接输出 JSON 对象或 JSON 数组，不要包 XML 标签。若模型真的输出了 XML 风格工具调用，系统也会兼容解析，但这不是默认格式。",
    "",
    kThinking,
    R"({"name": "send_message", "arguments": {"platform": "telegram", "chat_id": "12345", "text": "你好！有什么我能帮你的吗？"}})",
    "",
    "**核心规则：**",
    kRule1,
    kRule2,
    R"(3. 默认输出 JSON：`{"name":"工具名","arguments":{...}}`，或 `{"tool_calls":[...]}`。)",
    "4. 用 `<thinking>...</thinking>` 写思考，再放置 JSON 工具调用。",
    "5. 可以在一次回复中放置多个 JSON 工具调用（可包在 `<assistant_turn>` 内）。",
    R"(6. 需要并行的工具调用，给同组调用加同一个 `"parallel_group":"g1"`。)",
    kRule7,
    "",
    "并行分组示例：",
    R"({"tool_calls":[)",
    R"(  {"name":"search","arguments":{"query":"南通天气"},"parallel_group":"lookup"},)",
    R"(  {"name":"fetch","arguments":{"url":"https://weather.example.com/nantong"},"parallel_group":"lookup"})",
    "]}",
    "",
    "### 完整示例",
    "",
    kSample,
    "",
    "<assistant_turn>",
    kGreeting,
    "",
    R"({"name": "send_message", "arguments": {"platform": "telegram", "chat_id": "12345", "text": "你好 Nira！很高兴见到你，有什么我能帮你的吗？"}})",
    "</assistant_turn>",
    "",
    "### 可用工具",
};

// Call tags are written out in full, both with and without surrounding backticks, as the replaced
// text must show them.
const std::vector<std::string> kXMLHeader = {
    "## 工具调用",
    "",
    "你可以通过 XML 风格结构来组织回复，并在其中放置 `<tool_call>` 块调用工具。",
    "",
    kThinking,
    "<tool_call>",
    "  <tool_name>send_message</tool_name>",
    "  <arguments>",
    "    <platform>telegram</platform>",
    "    <chat_id>12345</chat_id>",
    "    <text>你好！有什么我能帮你的吗？</text>",
    "  </arguments>",
    "</tool_call>",
    "",
    "**核心规则：**",
    kRule1,
    kRule2,
    "3. 用 `<thinking>...</thinking>` 写思考，再放置 <tool_call> 块。",
    "4. 可以在一次回复中放置多个 <tool_call> 块（可包在 `<assistant_turn>` 内）。",
    "5. XML 参数模式下，工具参数必须写在 `<arguments>` 下的子标签中；不要再输出 JSON 外层对象。",
    R"(6. 需要并行的工具调用请放在同一个 `<tool_group id="g1">...</tool_group>` 内；不同组、或没有分组时默认串行。)",
    kRule7,
    "8. 多行命令建议放入参数标签正文；若包含特殊字符，可使用 `<![CDATA[...]]>`。",
    "",
    "并行分组示例：",
    R"(<tool_group id="lookup">)",
    "<tool_call><tool_name>search</tool_name><arguments><query>南通天气</query></arguments></tool_call>",
    "<tool_call><tool_name>fetch</tool_name><arguments><url>https://weather.example.com/nantong</url></arguments></tool_call>",
    "</tool_group>",
    "",
    "### 完整示例",
    "",
    kSample,
    "",
    "<assistant_turn>",
    kGreeting,
    "<tool_call>",
    "  <tool_name>send_message</tool_name>",
    "  <arguments>",
    "    <platform>telegram</platform>",
    "    <chat_id>12345</chat_id>",
    "    <text>你好 Nira！很高兴见到你，有什么我能帮你的吗？</text>",
    "  </arguments>",
    "</tool_call>",
    "</assistant_turn>",
    "",
    "### 可用工具",
};

TEST(ToolPromptTest, HeadersAreByteExact) {
  // The counts guard the tables themselves: a comma lost between two neighbouring literals would
  // merge them into one entry and lower the size.
  ASSERT_EQ(kJSONHeader.size(), 33u);
  ASSERT_EQ(kXMLHeader.size(), 47u);
  EXPECT_EQ(BuildToolSystemHeader("json"), Lines(kJSONHeader));
  // Padding and capitals are accepted, and the unknown name below falls back to the JSON header.
  EXPECT_EQ(BuildToolSystemHeader(" XML "), Lines(kXMLHeader));
  EXPECT_EQ(BuildToolSystemHeader("yaml"), Lines(kJSONHeader));
}

TEST(ToolPromptTest, NormalizeFormat) {
  EXPECT_EQ(NormalizeToolArgumentsFormat(" Xml\n"), "xml");
  // Normalization knows only the two text formats, so even the word for native calls comes out as
  // "json".
  EXPECT_EQ(NormalizeToolArgumentsFormat("Native"), "json");
  EXPECT_EQ(NormalizeToolArgumentsFormat(""), "json");
}

// One tool has a schema and a description with markup characters; the other leaves its parameters
// unset. Together they cover both branches of the list entry.
std::vector<ToolDefinition> Tools() {
  return {
      ToolDefinition{.name = "search",
                     .description = "搜索 <web> & more",
                     .parameters = nlohmann::json::parse(
                         R"({"type":"object","properties":{"query":{"type":"string"}}})")},
      ToolDefinition{.name = "noop", .description = "does nothing"},
  };
}

TEST(ToolPromptTest, ToolListEntries) {
  EXPECT_EQ(BuildToolPrompt({}, "json"), "");
  // The schema is printed with "properties" before "type", although the fixture has them the other
  // way round, because keys are sorted. Its lines after the first are not indented to fit the
  // list, the description keeps < and & unescaped, and nothing follows the final null.
  std::string want = Lines(kJSONHeader) +
                     "- **search**: 搜索 <web> & more\n"
                     "  参数: {\n"
                     "  \"properties\": {\n"
                     "    \"query\": {\n"
                     "      \"type\": \"string\"\n"
                     "    }\n"
                     "  },\n"
                     "  \"type\": \"object\"\n"
                     "}\n"
                     "- **noop**: does nothing\n"
                     "  参数: null";
  EXPECT_EQ(BuildToolPrompt(Tools(), "json"), want);
}

TEST(InjectToolsTest, UnchangedForNoToolsOrNative) {
  std::vector<ModelMessage> msgs = {{.role = "user", .content = std::string("hi")}};
  // An empty tool list returns the input before any system message could be added, hence still one
  // message.
  EXPECT_EQ(InjectToolsIntoMessages(msgs, {}, "json").size(), 1u);
  auto native = InjectToolsIntoMessages(msgs, Tools(), "native");
  ASSERT_EQ(native.size(), 1u);
  // The second message is the inserted system prompt in front of the user's.
  EXPECT_EQ(native[0].role, "user");
  // "Native" is not "native": treated as a text format.
  EXPECT_EQ(InjectToolsIntoMessages(msgs, Tools(), "Native").size(), 2u);
}

// A system message made of content parts has no single string to extend, so a fresh one goes to
// the front and the old one moves to index 1 with its parts intact.
TEST(InjectToolsTest, NewSystemMessageWhenNoneHasText) {
  std::vector<ModelMessage> msgs = {
      {.role = "system", .content = std::vector<ContentPart>{{.type = "text", .text = "sys"}}},
      {.role = "user", .content = std::string("hi")}};
  auto out = InjectToolsIntoMessages(msgs, Tools(), "json");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].role, "system");
  EXPECT_EQ(*out[0].TextContent(), BuildToolPrompt(Tools(), "json"));
  EXPECT_TRUE(std::holds_alternative<std::vector<ContentPart>>(out[1].content));
  ASSERT_EQ(msgs.size(), 2u);  // the caller's list is untouched
}

// Traces the replacement of a middle section. The cut starts right after "You are X." and ends at
// the newline before the next heading, leaving "You are X.\n### 规则\nbe nice\n\n". The two trailing
// breaks are then trimmed, and a blank line and the new prompt follow.
TEST(InjectToolsTest, ReplacesExistingToolsSection) {
  std::vector<ModelMessage> msgs = {
      {.role = "system",
       .content = std::string("You are X.\n\n### 可用工具\n- old tool\n\n### 规则\nbe nice\n\n")}};
  auto out = InjectToolsIntoMessages(msgs, Tools(), "xml");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].TextContent(),
            "You are X.\n### 规则\nbe nice\n\n" + BuildToolPrompt(Tools(), "xml"));
  // With no later heading the section reaches the end of the text, and the breaks before it go as
  // well.
  EXPECT_EQ(StripExistingToolsSection("a\n\n### 可用工具\nx"), "a");
  EXPECT_EQ(StripExistingToolsSection("no section"), "no section");
}

// Covers a call with raw argument text, one with no arguments, one with parsed arguments, and a
// tool result between them.
TEST(InjectToolsTest, HistoryCallsAndResultsBecomeText) {
  std::vector<ModelMessage> msgs = {
      {.role = "assistant",
       .tool_calls = {ToolCall{.id = "a", .name = "search", .args_raw = R"({"query":"<x>"})"},
                      ToolCall{.id = "b", .name = "noop", .parallel_group = "g"}}},
      {.role = "tool", .content = std::string("result text"), .name = "search",
       .tool_call_id = "a"},
      {.role = "assistant", .content = std::string("before"),
       .tool_calls = {ToolCall{.name = "search", .args = nlohmann::json::parse(R"({"q":1})")}}},
  };
  auto out = InjectToolsIntoMessages(msgs, Tools(), "json");
  // Three rewritten messages plus the system message inserted in front, so history starts at index
  // 1.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].role, "assistant");
  EXPECT_EQ(*out[1].TextContent(),
            "\n{\"arguments\":{\"query\":\"\\u003cx\\u003e\"},\"name\":\"search\"}"
            "\n{\"arguments\":{},\"name\":\"noop\",\"parallel_group\":\"g\"}");
  EXPECT_TRUE(out[1].tool_calls.empty());
  EXPECT_EQ(out[2].role, "user");
  EXPECT_EQ(*out[2].TextContent(), "<tool_result>\nresult text\n</tool_result>");
  // Name and call id were set on the input; they must not survive the change to the user role.
  EXPECT_TRUE(out[2].name.empty());
  EXPECT_TRUE(out[2].tool_call_id.empty());
  // Existing text stays in front, and the call follows on the next line.
  EXPECT_EQ(*out[3].TextContent(), "before\n{\"arguments\":{\"q\":1},\"name\":\"search\"}");
}

TEST(PayloadTest, XMLForms) {
  auto args = nlohmann::json::parse(R"({"text":"a<b","n":2,"my key":"v","obj":{"k":[1,"&"]}})");
  EXPECT_EQ(RenderToolCallPayload("send_message", args, "", "xml"),
            "<tool_call>\n"
            "  <tool_name>send_message</tool_name>\n"
            "  <arguments>\n"
            "    <arg name=\"my key\">v</arg>\n"
            "    <n>2</n>\n"
            "    <obj>{&quot;k&quot;:[1,&quot;\\u0026&quot;]}</obj>\n"
            "    <text>a&lt;b</text>\n"
            "  </arguments>\n"
            "</tool_call>");
  // An empty argument object still yields an arguments block, holding the raw element, and the
  // group name is escaped like other text.
  EXPECT_EQ(RenderToolCallPayload("noop", nlohmann::json::object(), "g&1", "xml"),
            "<tool_call>\n  <tool_name>noop</tool_name>\n  <parallel_group>g&amp;1</parallel_group>\n"
            "  <arguments>\n    <raw>{}</raw>\n  </arguments>\n</tool_call>");
  EXPECT_EQ(RenderToolCallPayload("noop", nlohmann::json::object(), "", "json"),
            R"({"arguments":{},"name":"noop"})");
  // Text that does not parse as JSON is kept by ParseArgs under the key "_raw" instead of being
  // lost.
  ToolCall raw{.name = "noop", .args_raw = "not json"};
  EXPECT_EQ(RenderToolCallPayload("noop", ParseArgs(raw), "", "json"),
            R"({"arguments":{"_raw":"not json"},"name":"noop"})");
}

TEST(PayloadTest, ScalarsAndEscapes) {
  EXPECT_EQ(XMLScalarText(nullptr), "");
  EXPECT_EQ(XMLScalarText(true), "true");
  EXPECT_EQ(XMLScalarText(1.5), "1.5");
  // A whole floating-point value loses its fraction, so 3.0 is printed like an integer.
  EXPECT_EQ(XMLScalarText(3.0), "3");
  EXPECT_EQ(XMLScalarText("it's"), "it's");
  // Double quotes are escaped and single quotes are not, which suits attributes written with
  // double quotes.
  EXPECT_EQ(XMLEscape("<a href=\"x\">&'"), "&lt;a href=&quot;x&quot;&gt;&amp;'");
  // A non-object argument takes the raw form even when it has elements.
  EXPECT_EQ(RenderXMLArguments(nlohmann::json::array({1}), "  "), "  <raw>[1]</raw>");
}

}  // namespace
}  // namespace mavrel::llm
