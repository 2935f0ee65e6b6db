/*
 * Teaches a model without native tool calls how to call tools through plain text, and recasts
 * earlier history in the same form. InjectToolsIntoMessages drives the work: it settles the
 * format, has BuildToolPrompt join a fixed header with the tool list, turns old calls and results
 * into ordinary messages, then puts the prompt into a system message. One normalized format name
 * governs both the header and the rendered history, so the examples the model reads agree with the
 * calls it sees. All functions work on their arguments and constants, with no shared mutable
 * state.
 */
#include "src/llm/tool_prompt.h"

#include <fmt/format.h>

#include "src/base/json.h"
#include "src/base/markup.h"
#include "src/llm/call_objects.h"
#include "src/llm/text_util.h"

namespace mavrel::llm {

namespace {

// Backticks and the call tags are written as placeholders that BuildToolSystemHeader fills in; the
// single braces of the JSON samples pass through untouched. The text must end with the tools
// heading and a line break, because BuildToolPrompt appends the first list entry directly after
// it. That heading must also stay equal to kToolsHeading, which StripExistingToolsSection searches
// for.
constexpr std::string_view kJSONHeaderTemplate =
    "## 工具调用\n"
    "\n"
    "当前模型未使用原生 tool_calls 时，默认用 JSON 表达工具调用。请直接输出 JSON 对象或 JSON "
    "数组，不要包 XML 标签。若模型真的输出了 XML 风格工具调用，系统也会兼容解析，但这不是默认格式。\n"
    "\n"
    "<thinking>我先想清楚用户意图，再执行动作。</thinking>\n"
    "{\"name\": \"send_message\", \"arguments\": {\"platform\": \"telegram\", \"chat_id\": "
    "\"12345\", \"text\": \"你好！有什么我能帮你的吗？\"}}\n"
    "\n"
    "**核心规则：**\n"
    "1. 你写的文字内容用户**看不到**。只有工具调用才能产生实际效果。\n"
    "2. 要回复用户，**必须**调用 {{BT}}send_message{{BT}} 工具。仅在文字中写下回复内容是没用的。\n"
    "3. 默认输出 JSON：{{BT}}{\"name\":\"工具名\",\"arguments\":{...}}{{BT}}，或 "
    "{{BT}}{\"tool_calls\":[...]}{{BT}}。\n"
    "4. 用 {{BT}}<thinking>...</thinking>{{BT}} 写思考，再放置 JSON 工具调用。\n"
    "5. 可以在一次回复中放置多个 JSON 工具调用（可包在 {{BT}}<assistant_turn>{{BT}} 内）。\n"
    "6. 需要并行的工具调用，给同组调用加同一个 {{BT}}\"parallel_group\":\"g1\"{{BT}}。\n"
    "7. 同一并行组中的调用应彼此独立，不要让一个调用依赖另一个调用的结果。\n"
    "\n"
    "并行分组示例：\n"
    "{\"tool_calls\":[\n"
    "  {\"name\":\"search\",\"arguments\":{\"query\":\"南通天气\"},\"parallel_group\":\"lookup\"},\n"
    "  {\"name\":\"fetch\",\"arguments\":{\"url\":\"https://weather.example.com/nantong\"},"
    "\"parallel_group\":\"lookup\"}\n"
    "]}\n"
    "\n"
    "### 完整示例\n"
    "\n"
    "假设你收到了用户消息 {{BT}}[From telegram | Nira | chat_id=12345] 你好{{BT}}，你的回复应该是：\n"
    "\n"
    "<assistant_turn>\n"
    "<thinking>我收到了 Nira 的问候，我来打个招呼吧。</thinking>\n"
    "\n"
    "{\"name\": \"send_message\", \"arguments\": {\"platform\": \"telegram\", \"chat_id\": "
    "\"12345\", \"text\": \"你好 Nira！很高兴见到你，有什么我能帮你的吗？\"}}\n"
    "</assistant_turn>\n"
    "\n"
    "### 可用工具\n";

// Rules 1, 2 and 7 carry the same wording as in the JSON header, so a change to one of them
// belongs in both. The same ending is required here: tools heading, then one line break.
constexpr std::string_view kXMLHeaderTemplate =
    "## 工具调用\n"
    "\n"
    "你可以通过 XML 风格结构来组织回复，并在其中放置 {{BT}}{{OT}}{{BT}} 块调用工具。\n"
    "\n"
    "<thinking>我先想清楚用户意图，再执行动作。</thinking>\n"
    "{{OT}}\n"
    "  <tool_name>send_message</tool_name>\n"
    "  <arguments>\n"
    "    <platform>telegram</platform>\n"
    "    <chat_id>12345</chat_id>\n"
    "    <text>你好！有什么我能帮你的吗？</text>\n"
    "  </arguments>\n"
    "{{CT}}\n"
    "\n"
    "**核心规则：**\n"
    "1. 你写的文字内容用户**看不到**。只有工具调用才能产生实际效果。\n"
    "2. 要回复用户，**必须**调用 {{BT}}send_message{{BT}} 工具。仅在文字中写下回复内容是没用的。\n"
    "3. 用 {{BT}}<thinking>...</thinking>{{BT}} 写思考，再放置 {{OT}} 块。\n"
    "4. 可以在一次回复中放置多个 {{OT}} 块（可包在 {{BT}}<assistant_turn>{{BT}} 内）。\n"
    "5. XML 参数模式下，工具参数必须写在 {{BT}}<arguments>{{BT}} 下的子标签中；不要再输出 JSON "
    "外层对象。\n"
    "6. 需要并行的工具调用请放在同一个 {{BT}}<tool_group id=\"g1\">...</tool_group>{{BT}} "
    "内；不同组、或没有分组时默认串行。\n"
    "7. 同一并行组中的调用应彼此独立，不要让一个调用依赖另一个调用的结果。\n"
    "8. 多行命令建议放入参数标签正文；若包含特殊字符，可使用 {{BT}}<![CDATA[...]]>{{BT}}。\n"
    "\n"
    "并行分组示例：\n"
    "<tool_group id=\"lookup\">\n"
    "{{OT}}<tool_name>search</tool_name><arguments><query>南通天气</query></arguments>{{CT}}\n"
    "{{OT}}<tool_name>fetch</tool_name><arguments><url>https://weather.example.com/nantong</url>"
    "</arguments>{{CT}}\n"
    "</tool_group>\n"
    "\n"
    "### 完整示例\n"
    "\n"
    "假设你收到了用户消息 {{BT}}[From telegram | Nira | chat_id=12345] 你好{{BT}}，你的回复应该是：\n"
    "\n"
    "<assistant_turn>\n"
    "<thinking>我收到了 Nira 的问候，我来打个招呼吧。</thinking>\n"
    "{{OT}}\n"
    "  <tool_name>send_message</tool_name>\n"
    "  <arguments>\n"
    "    <platform>telegram</platform>\n"
    "    <chat_id>12345</chat_id>\n"
    "    <text>你好 Nira！很高兴见到你，有什么我能帮你的吗？</text>\n"
    "  </arguments>\n"
    "{{CT}}\n"
    "</assistant_turn>\n"
    "\n"
    "### 可用工具\n";

// Replaces the three placeholders in one left-to-right pass.
std::string ReplacePlaceholders(std::string_view tmpl) {
  // Each placeholder is six characters long, while its replacement may be shorter or longer, so
  // the reserve below is only an estimate.
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"{{OT}}", "<tool_call>"}, {"{{CT}}", "</tool_call>"}, {"{{BT}}", "`"}};
  std::string out;
  out.reserve(tmpl.size());
  for (size_t i = 0; i < tmpl.size();) {
    bool hit = false;
    if (tmpl[i] == '{') {
      for (const auto& [from, to] : kMap) {
        // Near the end of the text substr returns fewer characters, so a cut-off placeholder fails
        // the comparison and is copied as it stands.
        if (tmpl.substr(i, from.size()) == from) {
          out.append(to);
          // Skipping the whole placeholder keeps inserted text from being scanned again.
          // "{{BT}}{{OT}}{{BT}}" moves i through 0, 6, 12 and 18 and gives "`<tool_call>`".
          i += from.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out.push_back(tmpl[i++]);
  }
  return out;
}

// Decides whether an argument key can serve directly as an element name. This is an ASCII subset:
// a letter or underscore first, then also digits, dots and hyphens. "chat_id" passes; "my key",
// "2nd" and an empty key do not, and RenderXMLArguments puts those into an attribute instead.
bool IsXMLTagName(std::string_view key) {
  if (key.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(key[0])) return false;
  for (char c : key.substr(1)) {
    if (!(head(c) || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

// Removes only line feeds and carriage returns, so trailing spaces survive. Text made of nothing
// but line breaks becomes empty.
std::string TrimTrailingLineBreaks(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && (s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(0, e));
}

}  // namespace

std::string NormalizeToolArgumentsFormat(std::string_view format) {
  std::string f = AsciiLower(TrimSpace(format));
  if (f == "json" || f == "xml") return f;
  return "json";
}

std::string BuildToolSystemHeader(std::string_view format) {
  return ReplacePlaceholders(NormalizeToolArgumentsFormat(format) == "xml" ? kXMLHeaderTemplate
                                                                           : kJSONHeaderTemplate);
}

std::string BuildToolPrompt(const std::vector<ToolDefinition>& tools, std::string_view format) {
  if (tools.empty()) return "";
  std::string out = BuildToolSystemHeader(format);
  for (size_t i = 0; i < tools.size(); ++i) {
    const ToolDefinition& t = tools[i];
    // A tool without parameters shows the word null, which keeps the parameter line present in
    // every entry.
    std::string schema =
        t.parameters ? mavrel::json::MarshalIndent(*t.parameters, "", "  ") : std::string("null");
    // The break goes between entries, not after the last one, so the finished prompt has no
    // trailing newline.
    if (i > 0) out.push_back('\n');
    out += fmt::format("- **{}**: {}\n  参数: {}", t.name, t.description, schema);
  }
  return out;
}

std::string XMLEscape(std::string_view s) { return EscapeMarkup(s, MarkupQuotes::kDouble); }

// Strings come back without JSON quotes because they become element text. The result is not yet
// escaped; RenderXMLArguments passes it through XMLEscape.
std::string XMLScalarText(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_string()) return v.get<std::string>();
  return mavrel::json::Marshal(v);  // maps, lists, and numbers in their shortest form
}

std::string RenderXMLArguments(const nlohmann::json& args, std::string_view indent) {
  // Anything without named members goes into one raw element: an empty object gives <raw>{}</raw>,
  // the array [1] gives <raw>[1]</raw>, and null gives an empty element.
  if (!args.is_object() || args.empty()) {
    return fmt::format("{}<raw>{}</raw>", indent, XMLEscape(XMLScalarText(args)));
  }
  std::string out;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!out.empty()) out.push_back('\n');
    const std::string& key = it.key();
    // Conversion comes before escaping, so the quotes that JSON text adds around nested keys and
    // strings are escaped too. Nested objects thus stay JSON text inside a single element rather
    // than becoming child elements.
    std::string value = XMLEscape(XMLScalarText(it.value()));
    if (IsXMLTagName(key)) {
      out += fmt::format("{}<{}>{}</{}>", indent, key, value, key);
    } else {
      // The key sits inside double quotes here, so it needs escaping as much as the value does.
      out += fmt::format("{}<arg name=\"{}\">{}</arg>", indent, XMLEscape(key), value);
    }
  }
  return out;
}

std::string RenderToolCallPayload(std::string_view name, const nlohmann::json& args,
                                  std::string_view group, std::string_view format) {
  if (NormalizeToolArgumentsFormat(format) == "xml") {
    std::string out = "<tool_call>\n  <tool_name>" + XMLEscape(name) + "</tool_name>\n";
    if (!group.empty()) out += "  <parallel_group>" + XMLEscape(group) + "</parallel_group>\n";
    out += "  <arguments>\n" + RenderXMLArguments(args, "    ") + "\n  </arguments>\n</tool_call>";
    return out;
  }
  // Members of this object type are kept in key order, so the text reads "arguments", "name",
  // "parallel_group" whatever the order of assignment below.
  nlohmann::json obj = nlohmann::json::object();
  obj["name"] = std::string(name);
  obj["arguments"] = args;
  if (!group.empty()) obj["parallel_group"] = std::string(group);
  return mavrel::json::Marshal(obj);
}

std::string StripExistingToolsSection(std::string_view prompt) {
  size_t idx = prompt.find(kToolsHeading);
  if (idx == std::string_view::npos) return std::string(prompt);
  // Moves the cut back over the line breaks before the heading, so removing the section leaves no
  // blank lines behind.
  size_t start = idx;
  while (start > 0 && (prompt[start - 1] == '\n' || prompt[start - 1] == '\r')) --start;
  // The section runs to the next third-level heading, or to the end of the prompt. The newline
  // found here stays with the remainder and is what separates that heading from the text before
  // the cut.
  size_t end = prompt.find("\n### ", idx + kToolsHeading.size());
  if (end == std::string_view::npos) end = prompt.size();
  std::string out(prompt.substr(0, start));
  out.append(prompt.substr(end));
  return out;
}

std::vector<ModelMessage> InjectToolsIntoMessages(const std::vector<ModelMessage>& messages,
                                                  const std::vector<ToolDefinition>& tools,
                                                  std::string_view format) {
  // The comparison uses the format as given, before normalization; "Native" therefore does not
  // match and ends up as JSON.
  if (tools.empty() || format == "native") return messages;
  std::string fmt_name = NormalizeToolArgumentsFormat(format);
  std::string prompt = BuildToolPrompt(tools, fmt_name);
  std::vector<ModelMessage> out;
  // One extra slot covers the system message that may be inserted at the front.
  out.reserve(messages.size() + 1);
  for (const ModelMessage& m : messages) {
    if (!m.tool_calls.empty()) {
      std::string content;
      if (const std::string* t = m.TextContent(); t != nullptr && !t->empty()) content = *t;
      for (const ToolCall& c : m.tool_calls) {
        // Every call starts on its own line. With no text before it, the content begins with the
        // line break itself.
        content.push_back('\n');
        content += RenderToolCallPayload(c.name, ParseArgs(c), c.parallel_group, fmt_name);
      }
      // The new message carries only role and content, so the structured calls and their ids are
      // gone and the calls exist solely as text.
      out.push_back(ModelMessage{.role = "assistant", .content = std::move(content)});
    } else if (m.role == "tool") {
      // Tool results can hold a string, arbitrary JSON or content parts. Null JSON gives an empty
      // body, other JSON is serialized, and the texts of parts are joined without a separator.
      std::string body;
      if (const std::string* t = m.TextContent()) {
        body = *t;
      } else if (const auto* other = std::get_if<nlohmann::json>(&m.content)) {
        body = other->is_null() ? "" : mavrel::json::Marshal(*other);
      } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
        for (const ContentPart& p : *parts) body += p.text;
      }
      // A result is handed back under the user role, again without its tool name and call id,
      // since the matching call is now plain text.
      out.push_back(ModelMessage{.role = "user",
                                 .content = "<tool_result>\n" + body + "\n</tool_result>"});
    } else {
      out.push_back(m);
    }
  }
  // Only the first system message with string content receives the prompt. One made of content
  // parts is passed over and stays as it is.
  for (ModelMessage& m : out) {
    if (m.role != "system") continue;
    const std::string* text = m.TextContent();
    if (text == nullptr) continue;
    // The right-hand side is built completely before the assignment, which matters because text
    // points into the content being replaced. An older tool list is cut first, so the new one does
    // not appear beside it.
    m.content = TrimTrailingLineBreaks(StripExistingToolsSection(*text)) + "\n\n" + prompt;
    return out;
  }
  out.insert(out.begin(), ModelMessage{.role = "system", .content = prompt});
  return out;
}

}  // namespace mavrel::llm
