/*
 * Turns a model's reply text into tool calls plus the prose left over. ParseToolCallsFull drives
 * it: it opens a provider envelope, parses tool_group elements one by one, then hands the
 * remaining text to ParseToolCallsFromText, whose steps run from marked-up blocks to bare JSON. A
 * step cuts out what it has read before the next one starts, so the order of steps decides which
 * reader gets a call and which number it receives. Bodies found by markup go through
 * ExtractToolCallsFromXMLFragment, which tries several readers until one yields calls. The
 * remaining text passes NormalizeThinkingXML and then SanitizeCleanContent to become the content.
 */
#include "src/llm/tool_parser.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "src/llm/text_util.h"

namespace mavrel::llm {

using nlohmann::json;

namespace {

// The parser's patterns, compiled once and shared read-only.
struct Patterns {
  RE2 tool_group{R"((?s)<tool_group(\s+[^>]*)?>\s*(.*?)\s*</tool_group>)"};
  // The optional attribute part must start with whitespace, so a longer tag name such as
  // tool_calls does not match. The lazy body ends at the first closing tag.
  RE2 closed_call{R"((?s)<tool_call(\s+[^>]*)?>\s*(.*?)\s*</tool_call>)"};
  // Ignores case, unlike closed_call, and asks for no closing tag.
  RE2 open_call{R"((?i)<tool_call(\s+[^>]*)?>)"};
  RE2 diamond{R"((?s)◇\s*(.*?)\s*◈)"};
  RE2 fenced_call{
      R"((?s)```(?:json|tool_call)?\s*\n?\s*<tool_call(?:\s+[^>]*)?>\s*(.*?)\s*</tool_call>\s*\n?\s*```)"};
  // The closing brace must be followed by a line break and the fence, so an inner brace does not
  // end the body early.
  RE2 fenced_json{R"((?s)```tool_call\s*\n(\{.*?\})\n\s*```)"};
  RE2 call_node{R"((?s)<node[^>]*\btype=['"]tool_call['"][^>]*>\s*(.*?)\s*</node>)"};
  // Fits what is left of a fence once the call inside it has been cut: the opening backticks, an
  // optional json or tool_call label, whitespace and the closing backticks.
  RE2 empty_fence{R"((?s)```(?:json|tool_call)?\s*\n?\s*```)"};
  RE2 turn_tag{R"((?i)</?assistant_turn[^>]*>)"};
  RE2 thinking{R"((?s)<thinking(?:\s+[^>]*)?>\s*(.*?)\s*</thinking>)"};
  RE2 thinking_node{R"((?s)<node[^>]*\btype=['"]thinking['"][^>]*>\s*(.*?)\s*</node>)"};
  RE2 thought{R"((?s)<thought(?:\s+[^>]*)?>\s*(.*?)\s*</thought>)"};
  RE2 next_action{R"((?s)<next_action(?:\s+[^>]*)?>\s*(.*?)\s*</next_action>)"};
  RE2 payload{R"((?s)<payload(?:\s+[^>]*)?>\s*(.*?)\s*</payload>)"};
  RE2 protocol_tag{
      R"((?i)</?(?:assistant_turn|tool_group|tool_call|tool_name|arguments|args|parameters|payload|node)\b[^>]*>)"};
  RE2 name_element{R"((?s)<(?:tool_name|name)(?:\s+[^>]*)?>\s*(.*?)\s*</(?:tool_name|name)>)"};
  RE2 args_element{
      R"((?s)<(?:arguments|args|parameters)(?:\s+[^>]*)?>\s*(.*?)\s*</(?:arguments|args|parameters)>)"};
  // Splits search({"q":1}) into the name search, the separator "(" and the arguments {"q":1}) with
  // the closing parenthesis still attached. The separator group stays unset when the bracket
  // follows the name directly or after plain whitespace.
  RE2 prefixed{
      R"((?s)^(?P<name>[A-Za-z_][A-Za-z0-9_.\-]*)\s*(?P<sep>:\s*|\(\s*|\s+)?(?P<args>[\[{].*)$)"};
};

// Built on first use under the language's guard for local statics and never deleted, so it stays
// usable while other statics are destroyed at exit.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// One match: group 0 and the numbered groups as byte spans of the searched text
// (npos for a group that did not take part).
struct Match {
  std::vector<Span> groups;
  // The groups are offsets, so `text` must be the same bytes that FindAll searched. This is why
  // the callers cut spans only after their loop over the matches has ended.
  std::string_view Group(std::string_view text, size_t i) const {
    if (i >= groups.size() || groups[i].first == std::string_view::npos) return {};
    return text.substr(groups[i].first, groups[i].second - groups[i].first);
  }
};

// Collects the non-overlapping matches from left to right. The whole text is passed with a start
// position instead of a shortened view, and offsets are taken against text.data(), so all spans
// refer to the full text.
std::vector<Match> FindAll(const RE2& re, std::string_view text) {
  std::vector<Match> out;
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(n);
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  sub.data(), n)) {
      break;
    }
    Match m;
    for (int i = 0; i < n; ++i) {
      // RE2 gives a group that took no part a null data pointer. A group that matched an empty
      // string has a real pointer and gets a valid empty span.
      if (sub[i].data() == nullptr) {
        m.groups.emplace_back(std::string_view::npos, std::string_view::npos);
      } else {
        size_t s = static_cast<size_t>(sub[i].data() - text.data());
        m.groups.emplace_back(s, s + sub[i].size());
      }
    }
    size_t end = m.groups[0].second;
    // An empty match moves one byte ahead; resuming at its own end would find it again without
    // end.
    pos = end > m.groups[0].first ? end : end + 1;
    out.push_back(std::move(m));
  }
  return out;
}

std::string RemoveAll(const RE2& re, std::string_view text) {
  std::vector<Span> spans;
  for (const Match& m : FindAll(re, text)) spans.push_back(m.groups[0]);
  return RemoveSpans(text, std::move(spans));
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The id comes from the number alone, so a caller must pass a new number for each call to keep ids
// distinct.
ToolCall ToManual(const ParsedToolCall& p, int number) {
  ToolCall c;
  c.id = fmt::format("manual_{}", number);
  c.name = p.name;
  c.args_raw = p.arguments_json;
  c.parallel_group = p.parallel_group;
  return c;
}

// Rebuilds the object form {"name":…, "arguments":…}, so that a name and arguments found apart go
// through the same check against `allowed` as a call written in JSON.
std::vector<ParsedToolCall> CallFromNameAndArgs(std::string_view name, json args,
                                                const AllowedSet* allowed,
                                                std::string_view group) {
  json obj = json::object();
  obj["name"] = std::string(name);
  obj["arguments"] = std::move(args);
  return TryParseCallData(obj, allowed, group);
}

// Compiles the pattern for an attribute name once and reuses it. The reference outlives the lock:
// entries are never erased, and the unique_ptr keeps the RE2 at a fixed address while the map
// grows.
const RE2& AttrPattern(std::string_view name) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::unique_ptr<RE2>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = cache->find(name);
  if (it == cache->end()) {
    // The word boundary keeps "group" from matching inside parallel_group, because an underscore
    // counts as a word character. The value needs at least one character, so id="" counts as
    // absent.
    std::string pattern = "(?i)\\b" + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) +
                          R"(\s*=\s*["']([^"']+)["'])";
    it = cache->emplace(std::string(name), std::make_unique<RE2>(pattern)).first;
  }
  return *it->second;
}

// Only the haystack is lowered; the needle must already be in lower case.
bool ContainsLowerASCII(std::string_view haystack, std::string_view needle_lower) {
  return AsciiLower(haystack).find(needle_lower) != std::string::npos;
}

}  // namespace

// Cuts the byte ranges out of the text. Spans may come unsorted, overlapping or touching: {4,6},
// {1,2}, {2,3}, {5,7} are merged to {1,3} and {4,7}, which turns "abcdefgh" into "adh".
std::string RemoveSpans(std::string_view text, std::vector<Span> spans) {
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::vector<Span> merged;
  for (const Span& s : spans) {
    // Sorting by start means a span can only overlap or touch the last merged one, so one
    // comparison is enough. The max keeps a long span from being shortened by one nested in it.
    if (!merged.empty() && s.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, s.second);
    } else {
      merged.push_back(s);
    }
  }
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const Span& s : merged) {
    if (s.first > pos) out.append(text.substr(pos, s.first - pos));
    pos = std::max(pos, s.second);
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The order of `names` is the priority, not the order in the tag. A value that is blank after
// trimming does not count, and the next name is tried.
std::string ExtractXMLAttr(std::string_view attrs, const std::vector<std::string_view>& names) {
  if (attrs.empty()) return "";
  for (std::string_view name : names) {
    re2::StringPiece value;
    if (RE2::PartialMatch(re2::StringPiece(attrs.data(), attrs.size()), AttrPattern(name),
                          &value)) {
      std::string v = Trimmed(std::string_view(value.data(), value.size()));
      if (!v.empty()) return v;
    }
  }
  return "";
}

// Reads a text that as a whole is a tool name followed by JSON, such as fetch: {"url":"u"}. The
// full match rejects prose around it, which is why ParseToolCallsFromText calls this line by line.
std::vector<ParsedToolCall> ExtractPrefixedToolCall(std::string_view text, const AllowedSet* allowed,
                                                    std::string_view default_group) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return {};
  // Cheap pre-test: the pattern needs a name character first and an opening bracket later.
  char c0 = t[0];
  if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || c0 == '_')) return {};
  if (t.find_first_of("[{") == std::string_view::npos) return {};
  re2::StringPiece name, sep, args;
  if (!RE2::FullMatch(re2::StringPiece(t.data(), t.size()), P().prefixed, &name, &sep, &args)) {
    return {};
  }
  std::string_view sep_t = TrimSpace(std::string_view(sep.data(), sep.size()));
  std::string_view args_t = TrimSpace(std::string_view(args.data(), args.size()));
  // The pattern leaves the closing parenthesis in the arguments. It is dropped only if one was
  // opened, so name: {...} keeps its text as it stands.
  if (sep_t == "(" && !args_t.empty() && args_t.back() == ')') {
    args_t = TrimSpace(args_t.substr(0, args_t.size() - 1));
  }
  auto decoded = TryLoadJSON(args_t);
  if (!decoded) return {};
  if (decoded->is_string()) {
    // A decoded string gets a second decode, for arguments that were themselves encoded as JSON
    // text; if that fails, the string is passed on.
    if (auto again = TryLoadJSON(decoded->get_ref<const std::string&>())) decoded = std::move(again);
  }
  return CallFromNameAndArgs(std::string_view(name.data(), name.size()), std::move(*decoded),
                             allowed, default_group);
}

// Reads a call from a fragment that parses as XML. Payload elements directly under the root come
// first, and the first one that yields calls wins; otherwise a name element with optional
// arguments is used. An empty result lets the caller go on to its pattern readers.
std::vector<ParsedToolCall> ExtractToolCallsWithXMLDecoder(std::string_view fragment,
                                                           const AllowedSet* allowed,
                                                           std::string_view default_group) {
  auto doc = ParseXMLDocument(fragment);
  if (!doc) return {};
  for (pugi::xml_node child = doc->root.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (AsciiLower(XMLLocalName(child)) != "payload") continue;
    if (auto v = TryLoadJSON(XMLDirectText(child))) {
      auto calls = TryParseCallData(*v, allowed, default_group);
      if (!calls.empty()) return calls;
    }
  }
  pugi::xml_node name_el = FindXMLElement(doc->root, {"tool_name", "name"});
  if (!name_el) return {};
  std::string name = Trimmed(XMLDirectText(name_el));
  if (name.empty()) return {};
  pugi::xml_node args_el = FindXMLElement(doc->root, {"arguments", "args", "parameters"});
  // A call without an arguments element gets an empty object, not a failure.
  json args = args_el ? ParseXMLArgumentsElement(args_el) : json::object();
  return CallFromNameAndArgs(name, std::move(args), allowed, default_group);
}

// Tries the readers in turn and returns the first non-empty result: JSON, name with arguments,
// parsed XML, then patterns for XML that does not parse. An empty result means no reader found an
// acceptable call.
std::vector<ParsedToolCall> ExtractToolCallsFromXMLFragment(std::string_view fragment,
                                                            const AllowedSet* allowed,
                                                            std::string_view default_group) {
  if (auto v = TryLoadJSON(fragment)) {
    auto calls = TryParseCallData(*v, allowed, default_group);
    if (!calls.empty()) return calls;
  }
  if (auto calls = ExtractPrefixedToolCall(fragment, allowed, default_group); !calls.empty()) {
    return calls;
  }
  // The remaining readers all look for tags, so a fragment without "<" is finished here.
  if (fragment.find('<') == std::string_view::npos) return {};
  if (auto calls = ExtractToolCallsWithXMLDecoder(fragment, allowed, default_group);
      !calls.empty()) {
    return calls;
  }
  // Unlike the XML reader, which stops at the first payload with calls, this adds up the calls of
  // every payload.
  std::vector<ParsedToolCall> from_payloads;
  for (const Match& m : FindAll(P().payload, fragment)) {
    if (auto v = TryLoadJSON(m.Group(fragment, 1))) {
      for (auto& c : TryParseCallData(*v, allowed, default_group)) from_payloads.push_back(c);
    }
  }
  if (!from_payloads.empty()) return from_payloads;
  re2::StringPiece name_body;
  if (!RE2::PartialMatch(re2::StringPiece(fragment.data(), fragment.size()), P().name_element,
                         &name_body)) {
    return {};
  }
  std::string name = Trimmed(StripXMLTags(std::string_view(name_body.data(), name_body.size())));
  if (name.empty()) return {};
  json args = json::object();
  re2::StringPiece args_body;
  if (RE2::PartialMatch(re2::StringPiece(fragment.data(), fragment.size()), P().args_element,
                        &args_body)) {
    std::string_view body(args_body.data(), args_body.size());
    // Arguments that do not read as elements go to the plain text reader. With a bare ampersand in
    // <query>a & b</query>, the call still comes through and carries the body as raw text.
    if (auto frag = ParseXMLArgumentsFragment(body)) {
      args = std::move(*frag);
    } else {
      args = ParseArgumentsText(body);
    }
  }
  return CallFromNameAndArgs(name, std::move(args), allowed, default_group);
}

// Joins the string values found under these keys with line breaks, in the order of the list and
// not of the object. {"next_action":"b","thought":"a"} gives "a" first, then "b" with its prefix.
// Anything but an object gives an empty string.
std::string ExtractThinkingFromJSON(const json& value) {
  if (!value.is_object()) return "";
  std::string out;
  for (const char* key : {"text", "thought", "thinking", "next_action"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    std::string t = Trimmed(DecodeHTMLEntities(it->get_ref<const std::string&>()));
    if (t.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    if (std::string_view(key) == "next_action") out += "下一步：";
    out += t;
  }
  return out;
}

// Tries a decode at each opening bracket and keeps the values that hold accepted calls. `spans`
// covers only those values, so the caller can cut them and leave other JSON in the text.
InlineJSONCalls ParseInlineJSONToolCalls(std::string_view text, int first_number,
                                         const AllowedSet* allowed, std::string_view default_group,
                                         ScanBudget* budget) {
  InlineJSONCalls out;
  int number = first_number;
  size_t i = 0;
  while (i < text.size()) {
    size_t next_open = text.find_first_of("{[", i);
    if (next_open == std::string_view::npos) break;
    i = next_open;
    // Nested or unclosed brackets can make decodes read the same bytes again and again. The shared
    // budget ends the scan; calls found up to then are kept.
    if (budget != nullptr && budget->exhausted()) break;
    auto [value, next] = RawDecodeJSON(text, i, budget);
    if (value) {
      auto calls = TryParseCallData(*value, allowed, default_group);
      if (!calls.empty()) {
        for (const auto& c : calls) out.calls.push_back(ToManual(c, number++));
        out.spans.emplace_back(i, next);
        if (std::string t = ExtractThinkingFromJSON(*value); !t.empty()) {
          out.thinking.push_back(std::move(t));
        }
        // Jumping past the whole value keeps calls nested in its arguments from being reported as
        // calls of their own.
        i = next;
        continue;
      }
    }
    // Moves one byte only, so objects inside a rejected value get their turn. In {"data":
    // {"name":"search"}} the decode at 0 gives no call, the one at 9 does, and the cut leaves
    // {"data": }.
    ++i;
  }
  return out;
}

// Runs the steps on a private copy. Each step cuts its matches, so a call is not read twice and
// later spans refer to the shortened text. Numbers follow the steps and not the position: a bare
// JSON call standing before a tool_call block is numbered after it.
TextParse ParseToolCallsFromText(std::string_view input, int first_number, const AllowedSet* allowed,
                                 std::string_view default_group, ScanBudget* budget) {
  const Patterns& p = P();
  TextParse out;
  int number = first_number;
  auto add = [&](const std::vector<ParsedToolCall>& calls) {
    for (const auto& c : calls) out.calls.push_back(ToManual(c, number++));
  };
  std::string text(input);
  const std::vector<std::string_view> kCallGroupAttrs = {"group", "parallel_group",
                                                         "execution_group", "batch"};

  // 1. Closed <tool_call> blocks.
  {
    std::vector<Span> spans;
    for (const Match& m : FindAll(p.closed_call, text)) {
      std::string group = ExtractXMLAttr(m.Group(text, 1), kCallGroupAttrs);
      if (group.empty()) group = std::string(default_group);
      add(ExtractToolCallsFromXMLFragment(m.Group(text, 2), allowed, group));
      // Recorded even if no call was accepted, so a block naming a tool outside `allowed` still
      // disappears from the text.
      spans.push_back(m.groups[0]);
    }
    text = RemoveSpans(text, std::move(spans));
  }
  // 2. Opening tags without a closing one: the body runs to the next opening tag.
  {
    // Must run after the closed blocks are cut, since this pattern matches their opening tags too.
    std::vector<Match> tags = FindAll(p.open_call, text);
    std::vector<Span> spans;
    for (size_t k = 0; k < tags.size(); ++k) {
      size_t body_start = tags[k].groups[0].second;
      // With plain 11-byte tags at 0 and 50 in a text of 90 bytes, the bodies are [11, 50) and
      // [61, 90).
      size_t body_end = k + 1 < tags.size() ? tags[k + 1].groups[0].first : text.size();
      std::string_view body = std::string_view(text).substr(body_start, body_end - body_start);
      // A tag directly followed by another tag or by the end stays in the text;
      // SanitizeCleanContent strips it later.
      if (body.empty()) continue;
      std::string group = ExtractXMLAttr(tags[k].Group(text, 1), kCallGroupAttrs);
      if (group.empty()) group = std::string(default_group);
      add(ExtractToolCallsFromXMLFragment(body, allowed, group));
      spans.emplace_back(tags[k].groups[0].first, body_end);
    }
    text = RemoveSpans(text, std::move(spans));
  }
  // 3. Diamond pairs.
  {
    std::vector<Span> spans;
    for (const Match& m : FindAll(p.diamond, text)) {
      add(ExtractToolCallsFromXMLFragment(m.Group(text, 1), allowed, default_group));
      spans.push_back(m.groups[0]);
    }
    text = RemoveSpans(text, std::move(spans));
  }
  // 4. Fenced blocks and chain nodes of type "tool_call".
  for (const RE2* re : {&p.fenced_call, &p.fenced_json, &p.call_node}) {
    std::vector<Span> spans;
    for (const Match& m : FindAll(*re, text)) {
      add(ExtractToolCallsFromXMLFragment(m.Group(text, 1), allowed, default_group));
      spans.push_back(m.groups[0]);
    }
    text = RemoveSpans(text, std::move(spans));
  }
  // 5. Lines that are a tool name followed by its arguments.
  {
    std::string kept;
    kept.reserve(text.size());
    size_t start = 0;
    bool first = true;
    while (true) {
      size_t nl = text.find('\n', start);
      std::string_view line = std::string_view(text).substr(
          start, nl == std::string::npos ? std::string::npos : nl - start);
      auto calls = ExtractPrefixedToolCall(line, allowed, default_group);
      if (!calls.empty()) {
        add(calls);
      } else {
        // The line break is written before each kept line except the first, so a line removed as a
        // call takes its break with it and leaves no blank line.
        if (!first) kept.push_back('\n');
        kept.append(line);
        first = false;
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    text = std::move(kept);
  }
  // 6. JSON call objects anywhere in the text.
  {
    InlineJSONCalls inline_calls =
        ParseInlineJSONToolCalls(text, number, allowed, default_group, budget);
    if (!inline_calls.calls.empty()) {
      number += static_cast<int>(inline_calls.calls.size());
      for (auto& c : inline_calls.calls) out.calls.push_back(std::move(c));
      text = RemoveSpans(text, std::move(inline_calls.spans));
      // The emptied fence has to go before `rest` is formed below, or it would count as text
      // standing before the thinking.
      text = RemoveAll(p.empty_fence, text);
      std::string thinking;
      for (const auto& t : inline_calls.thinking) {
        if (!thinking.empty()) thinking += "\n\n";
        thinking += t;
      }
      thinking = Trimmed(thinking);
      if (!thinking.empty()) {
        std::string rest = Trimmed(text);
        // Thinking taken from the call objects was cut along with them; it is put back here as
        // plain text, after whatever else remains.
        text = rest.empty() ? thinking : rest + "\n\n" + thinking;
      }
    }
  }
  // 7. Fences left empty.
  out.remaining = RemoveAll(p.empty_fence, text);
  return out;
}

// Reduces text to its thinking. If a thinking element or node is found, everything outside is
// dropped; otherwise the trimmed text is returned whole. Bodies of thinking elements come before
// those of nodes, whatever their positions.
std::string NormalizeThinkingXML(std::string_view input) {
  const Patterns& p = P();
  std::string text(input);
  if (auto v = TryLoadJSON(text)) {
    if (std::string t = ExtractThinkingFromJSON(*v); !t.empty()) text = std::move(t);
  }
  if (text.find('<') == std::string::npos) return Trimmed(text);
  // Removes only the wrapper's tags; the text between them stays.
  text = RemoveAll(p.turn_tag, text);
  std::vector<std::string> bodies;
  for (const Match& m : FindAll(p.thinking, text)) bodies.emplace_back(m.Group(text, 1));
  for (const Match& m : FindAll(p.thinking_node, text)) bodies.emplace_back(m.Group(text, 1));
  if (bodies.empty()) return Trimmed(text);
  std::vector<std::string> parts;
  for (const std::string& body : bodies) {
    // Records whether a payload gave thinking. If so, loose text beside the payload is left out.
    bool from_payload = false;
    for (const Match& m : FindAll(p.payload, body)) {
      std::string_view pbody = m.Group(body, 1);
      std::string thinking;
      if (auto v = TryLoadJSON(pbody)) thinking = ExtractThinkingFromJSON(*v);
      // A payload that is not JSON, or holds none of the thinking keys, counts as plain text.
      if (thinking.empty()) thinking = Trimmed(StripXMLTags(pbody));
      if (!thinking.empty()) {
        parts.push_back(std::move(thinking));
        from_payload = true;
      }
    }
    std::vector<Match> thoughts = FindAll(p.thought, body);
    if (!thoughts.empty()) {
      for (const Match& m : thoughts) {
        std::string t = Trimmed(StripXMLTags(m.Group(body, 1)));
        if (!t.empty()) parts.push_back(std::move(t));
      }
    } else if (!from_payload) {
      // Payloads are cut first, because the loop above has already found nothing usable in them.
      std::string t = Trimmed(StripXMLTags(RemoveAll(p.payload, body)));
      if (!t.empty()) parts.push_back(std::move(t));
    }
    for (const Match& m : FindAll(p.next_action, body)) {
      std::string t = Trimmed(StripXMLTags(m.Group(body, 1)));
      if (!t.empty()) parts.push_back("下一步：" + t);
    }
  }
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out.push_back('\n');
    out += part;
  }
  return Trimmed(out);
}

// Leaves text without protocol tags alone apart from trimming, so ordinary markup such as <b>
// survives. Otherwise all tags are stripped, and the result is emptied if it still reads as a call
// or contains a protocol word.
std::string SanitizeCleanContent(std::string_view text, const AllowedSet* allowed) {
  std::string t = Trimmed(text);
  if (t.empty()) return "";
  if (!RE2::PartialMatch(t, P().protocol_tag)) return t;
  std::string stripped = Trimmed(StripXMLTags(t));
  if (stripped.empty()) return "";
  if (!ExtractPrefixedToolCall(stripped, allowed, "").empty()) return "";
  if (auto v = TryLoadJSON(stripped); v && !TryParseCallData(*v, allowed, "").empty()) return "";
  // Reached only after a protocol tag was found, so an answer that merely mentions "arguments" is
  // not emptied.
  for (std::string_view word : {"tool_call", "tool_name", "arguments", "payload"}) {
    if (ContainsLowerASCII(stripped, word)) return "";
  }
  return stripped;
}

// Numbers continue across the stages, because each one starts at the current size of out.calls:
// after two envelope calls the next id is manual_2.
ParsedReply ParseToolCallsFull(std::string_view reply,
                               const std::vector<std::string>& allowed_names) {
  AllowedSet allowed;
  for (const std::string& n : allowed_names) {
    std::string t = Trimmed(n);
    if (!t.empty()) allowed.insert(std::move(t));
  }
  // One budget serves all groups and the final pass, so many groups cannot multiply the work. A
  // reply of 1000 bytes gets 64000 + 1048576 = 1112576.
  ScanBudget budget{64 * reply.size() + (size_t{1} << 20)};
  ParsedReply out;
  std::string text(reply);
  EnvelopeResult env = UnwrapResponseEnvelope(text, &allowed);
  if (env.is_envelope) {
    text = std::move(env.text);
    out.calls = std::move(env.calls);
  }
  if (AsciiLower(text).find("<tool_group") != std::string::npos) {
    std::string rebuilt;
    size_t pos = 0;
    int count = 0;
    for (const Match& m : FindAll(P().tool_group, text)) {
      // Counts groups with an id as well, so an unnamed group after a named one becomes group_2.
      ++count;
      std::string id = ExtractXMLAttr(m.Group(text, 1), {"id", "group", "name"});
      if (id.empty()) id = fmt::format("group_{}", count);
      TextParse part = ParseToolCallsFromText(m.Group(text, 2), static_cast<int>(out.calls.size()),
                                              &allowed, id, &budget);
      for (auto& c : part.calls) out.calls.push_back(std::move(c));
      rebuilt.append(std::string_view(text).substr(pos, m.groups[0].first - pos));
      std::string rest = Trimmed(part.remaining);
      // What a group leaves over returns to its old place on lines of its own, so it does not run
      // into the neighbouring text when the final pass reads lines.
      if (!rest.empty()) rebuilt += "\n" + rest + "\n";
      pos = m.groups[0].second;
    }
    rebuilt.append(std::string_view(text).substr(pos));
    text = std::move(rebuilt);
  }
  TextParse rest =
      ParseToolCallsFromText(text, static_cast<int>(out.calls.size()), &allowed, "", &budget);
  for (auto& c : rest.calls) out.calls.push_back(std::move(c));
  // Thinking must be extracted first: the sanitizer may strip all tags, and with them the marks
  // that separate thinking from other text.
  out.content = Trimmed(SanitizeCleanContent(NormalizeThinkingXML(rest.remaining), &allowed));
  return out;
}

}  // namespace mavrel::llm
