/*
 * Decodes JSON and XML text that may be damaged or wrapped in other text, and turns XML elements
 * into JSON arguments. JSON decoding ends in one strict parser: the lenient functions build cut or
 * repaired versions of the text and let that parser decide. The repair helpers return an empty
 * string when they have nothing to offer. XML text is wrapped in a root element, checked and
 * parsed, and the argument functions walk that tree and hand the text they find back to the JSON
 * side. Nodes point into the parsed document, so its owner must stay alive while they are used.
 */
#include "src/llm/lenient.h"

#include <algorithm>
#include <cstring>

#include <re2/re2.h>

#include "src/llm/text_util.h"

namespace mavrel::llm {

namespace {

// The parser reports the outermost container at depth 0, so 10000 nested containers are accepted
// and the next level is refused.
constexpr int kMaxJSONDepth = 10000;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The trimmed text (Unicode white space, like the text trims everywhere else).
std::string_view Trim(std::string_view s) { return TrimSpace(s); }

// Follows a left-to-right scan of JSON text through its string literals, so that brackets and
// quotes inside them are not taken for structure.
class StringTracker {
 public:
  // True when `c` belongs to a string literal, its quotes included.
  bool Consume(char c) {
    if (in_string_) {
      // An escape covers exactly one character: an escaped quote does not end the literal, and
      // after a double backslash the next quote does.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return true;
    }
    if (c == '"') {
      in_string_ = true;
      return true;
    }
    return false;
  }
  // True while the scan stands inside an unterminated literal.
  bool in_string() const { return in_string_; }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace

// Accepts nothing but a complete JSON value and returns nullopt for everything else, without
// throwing. Integers are converted to double, so that 1 and 1.0 give the same kind of number.
// Integers beyond 2^53 may be rounded by this.
std::optional<nlohmann::json> StrictDecodeJSON(std::string_view text) {
  // A cheap first test: a strict value starts with one of these after white space.
  size_t i = 0;
  while (i < text.size() && IsJSONSpace(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  bool too_deep = false;
  auto cb = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && depth >= kMaxJSONDepth) {
      // The flag rejects the whole text afterwards. Returning false here would merely drop this
      // container and let the parse succeed with a part missing.
      too_deep = true;
    }
    if (event == E::value && (parsed.is_number_integer() || parsed.is_number_unsigned())) {
      parsed = parsed.get<double>();
    }
    return true;
  };
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  } catch (...) {
    // Turning parser exceptions off does not cover other ones, such as a failed allocation. They
    // count as undecodable too.
    return std::nullopt;
  }
  if (v.is_discarded() || too_deep) return std::nullopt;
  return v;
}

// Completes JSON that was cut off: it ends an open string, adds the missing brackets and removes
// commas before a closing bracket. Example: {"a":[1,2, becomes {"a":[1,2,]} and then {"a":[1,2]}.
// An empty result means that the text does not start with a bracket, has mismatched brackets or
// needed no change.
std::string AutoCloseJSON(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.empty() || (t[0] != '{' && t[0] != '[')) return "";
  std::vector<char> stack;
  StringTracker strings;
  for (char c : t) {
    if (strings.Consume(c)) continue;
    if (c == '{') {
      stack.push_back('}');
    } else if (c == '[') {
      stack.push_back(']');
    } else if (c == '}' || c == ']') {
      // A closing bracket that does not fit the innermost open one cannot be mended by appending,
      // so the attempt ends.
      if (stack.empty() || stack.back() != c) return "";
      stack.pop_back();
    }
  }
  std::string closed(t);
  // The quote has to come before the brackets, which would otherwise become part of the open
  // string.
  if (strings.in_string()) closed.push_back('"');
  // The innermost container was opened last and must be closed first, hence the reverse order.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) closed.push_back(*it);
  // Drop every comma that only white space separates from a closing bracket.
  std::string out;
  out.reserve(closed.size());
  for (size_t i = 0; i < closed.size(); ++i) {
    if (closed[i] == ',') {
      size_t j = i + 1;
      while (j < closed.size() && (closed[j] == ' ' || closed[j] == '\t' || closed[j] == '\n' ||
                                   closed[j] == '\f' || closed[j] == '\r')) {
        ++j;
      }
      if (j < closed.size() && (closed[j] == '}' || closed[j] == ']')) continue;
    }
    out.push_back(closed[i]);
  }
  if (out == t) return "";
  return out;
}

// Replaces raw control characters inside string literals with JSON escapes. Outside literals they
// are copied as they are, since a line break there is ordinary white space. An empty result means
// nothing had to change.
std::string EscapeUnescapedControlChars(std::string_view text) {
  if (text.empty()) return "";
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  bool escaped = false;
  bool changed = false;
  for (char ch : text) {
    // Where char is signed, the bytes of multi-byte UTF-8 characters are negative and would pass
    // the test below 0x20. The unsigned copy prevents that.
    unsigned char c = static_cast<unsigned char>(ch);
    if (!in_string) {
      out.push_back(ch);
      if (ch == '"') in_string = true;
      continue;
    }
    if (escaped) {
      out.push_back(ch);
      escaped = false;
      continue;
    }
    if (ch == '\\') {
      out.push_back(ch);
      escaped = true;
      continue;
    }
    if (ch == '"') {
      out.push_back(ch);
      in_string = false;
      continue;
    }
    if (c < 0x20) {
      changed = true;
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        }
      }
      continue;
    }
    out.push_back(ch);
  }
  if (!changed) return "";
  return out;
}

// Tries several readings of the text and returns the first that decodes strictly. The bare
// readings come first, so text that is already valid is not altered. The repairs are applied to
// each bare reading separately and not on top of one another.
std::optional<nlohmann::json> TryLoadJSON(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.empty()) return std::nullopt;
  std::vector<std::string> firsts;
  firsts.emplace_back(t);
  {
    size_t b = 0, e = t.size();
    while (b < e && t[b] == '`') ++b;
    while (e > b && t[e - 1] == '`') --e;
    // Removes surrounding backticks, as left by inline code or a plain code fence.
    std::string_view u = Trim(t.substr(b, e - b));
    if (!u.empty() && u != t) firsts.emplace_back(u);
  }
  // Handles an object put in quotes without escaping, such as "{"a":1}". A proper JSON string
  // decodes as it stands, before this candidate has its turn.
  if (t.size() > 1 && t.front() == '"' && t.back() == '"') {
    firsts.emplace_back(Trim(t.substr(1, t.size() - 2)));
  }
  std::vector<std::string> candidates = firsts;
  for (const std::string& c : firsts) {
    for (char closer : {'}', ']'}) {
      // Cuts off text after the last closing bracket: {"a":1} done becomes {"a":1}. When the
      // bracket is already the last character, the cut would just repeat the candidate.
      size_t idx = c.rfind(closer);
      if (idx != std::string::npos && idx + 1 < c.size()) {
        candidates.emplace_back(Trim(std::string_view(c).substr(0, idx + 1)));
      }
    }
    if (std::string r = AutoCloseJSON(c); !r.empty()) candidates.push_back(std::move(r));
    if (std::string r = EscapeUnescapedControlChars(c); !r.empty()) {
      candidates.push_back(std::move(r));
    }
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& c = candidates[i];
    if (c.empty()) continue;
    bool seen = false;
    // An equal earlier candidate has already failed, so parsing it again could not help.
    for (size_t k = 0; k < i && !seen; ++k) seen = candidates[k] == c;
    if (seen) continue;
    if (auto v = StrictDecodeJSON(c)) return v;
  }
  return std::nullopt;
}

// Decodes the object or array that starts at pos and returns it with the position where the caller
// should go on. That is pos itself if no bracket stands there, pos + 1 if the value has no end,
// and otherwise the position after its closing bracket, whether it decoded or not. For [1] x at 0
// the second part is 3. The budget may be null, which means no limit.
std::pair<std::optional<nlohmann::json>, size_t> RawDecodeJSON(std::string_view text, size_t pos,
                                                               ScanBudget* budget) {
  if (pos >= text.size() || (text[pos] != '{' && text[pos] != '[')) return {std::nullopt, pos};
  if (budget != nullptr && budget->exhausted()) return {std::nullopt, pos + 1};
  const char open = text[pos];
  const char close = open == '{' ? '}' : ']';
  // Counts only brackets of the opening kind. Whether the other kind is balanced is left to the
  // decoder.
  int depth = 0;
  StringTracker strings;
  size_t end = std::string_view::npos;
  size_t limit = text.size();
  // Compares with the distance to the end, so that pos + remaining is not computed when it could
  // overflow.
  if (budget != nullptr && budget->remaining < limit - pos) limit = pos + budget->remaining;
  for (size_t i = pos; i < limit; ++i) {
    char c = text[i];
    if (strings.Consume(c)) continue;
    if (c == open) {
      ++depth;
    } else if (c == close) {
      if (depth == 1) {
        end = i;
        break;
      }
      --depth;
    }
  }
  if (end == std::string_view::npos) {
    if (budget != nullptr) {
      // If the budget cut the scan short, it is used up. If the text itself ended, the scanned
      // length is charged.
      if (limit < text.size()) {
        budget->remaining = 0;
      } else {
        budget->Spend(limit - pos);
      }
    }
    return {std::nullopt, pos + 1};
  }
  std::string_view value = text.substr(pos, end - pos + 1);
  // Charged before decoding, so a value that fails costs as much as one that succeeds: 10 bytes
  // cost 30.
  if (budget != nullptr) budget->Spend(value.size() * 3);
  if (auto v = StrictDecodeJSON(value)) return {std::move(v), end + 1};
  // The outer brackets match at this point, so this mainly helps with stray commas: [1,2,] becomes
  // [1,2].
  if (std::string repaired = AutoCloseJSON(value); !repaired.empty()) {
    if (auto v = StrictDecodeJSON(repaired)) return {std::move(v), end + 1};
  }
  return {std::nullopt, end + 1};
}

// Replaces five entities in up to three passes, so text that was encoded more than once is
// resolved too. Example: &amp;lt; becomes &lt; in the first pass and < in the second. A pass that
// changes nothing ends the loop.
std::string DecodeHTMLEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string cur(text);
  for (int pass = 0; pass < 3; ++pass) {
    if (cur.find('&') == std::string::npos) break;
    std::string out;
    out.reserve(cur.size());
    bool changed = false;
    for (size_t i = 0; i < cur.size();) {
      bool hit = false;
      if (cur[i] == '&') {
        for (const auto& [name, ch] : kEntities) {
          if (std::string_view(cur).substr(i, name.size()) == name) {
            out.push_back(ch);
            // Moves past the whole entity, so a decoded "&" is not combined with the following
            // text until the next pass.
            i += name.size();
            hit = changed = true;
            break;
          }
        }
      }
      if (!hit) out.push_back(cur[i++]);
    }
    if (!changed) break;
    cur = std::move(out);
  }
  return cur;
}

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when every "&" in character data and attribute values starts one of the five predefined
// entities or a numeric character reference (the reader underneath lets others through).
bool EntitiesWellFormed(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // In CDATA sections, comments and processing instructions "&" is an ordinary character, so
    // they are skipped whole. One that is not terminated makes the text malformed.
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      size_t e = s.find("]]>", i + 9);
      if (e == std::string_view::npos) return false;
      i = e + 3;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) return false;
      i = e + 3;
      continue;
    }
    if (s.compare(i, 2, "<?") == 0) {
      size_t e = s.find("?>", i + 2);
      if (e == std::string_view::npos) return false;
      i = e + 2;
      continue;
    }
    if (s[i] != '&') {
      ++i;
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // A bare "&" without a later semicolon fails here, and so does "&;".
    if (semi == std::string_view::npos || semi == i + 1) return false;
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool ok = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
    // Accepts "#" with decimal digits or "#x" with hex digits, as in #39 and #x27. A lone "#x" is
    // refused.
    if (!ok && name.size() >= 2 && name[0] == '#') {
      ok = true;
      if (name[1] == 'x') {
        if (name.size() == 2) ok = false;
        for (size_t k = 2; k < name.size() && ok; ++k) {
          ok = std::isxdigit(static_cast<unsigned char>(name[k])) != 0;
        }
      } else {
        for (size_t k = 1; k < name.size() && ok; ++k) ok = name[k] >= '0' && name[k] <= '9';
      }
    }
    if (!ok) return false;
    for (char c : name) {
      if (!IsNameChar(c) && c != '#') return false;
    }
    i = semi + 1;
  }
  return true;
}

// Ignores case for ASCII letters alone; other bytes must be identical.
bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsCharData(pugi::xml_node n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

}  // namespace

// Wraps the text in a root element, because a fragment may have several top-level elements or
// plain text between them. Returns nullopt when the entity check or the parser rejects the text.
std::optional<XMLDocument> ParseXMLDocument(std::string_view text) {
  std::string wrapped;
  wrapped.reserve(text.size() + 13);
  wrapped.append("<root>").append(text).append("</root>");
  if (!EntitiesWellFormed(wrapped)) return std::nullopt;
  auto doc = std::make_unique<pugi::xml_document>();
  // White space, comments and processing instructions are kept as nodes, since the text functions
  // below treat each of them differently from elements.
  unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                   pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                   pugi::parse_wconv_attribute;
  pugi::xml_parse_result r =
      doc->load_buffer(wrapped.data(), wrapped.size(), flags, pugi::encoding_utf8);
  if (!r) return std::nullopt;
  // Exactly one top-level element, the wrapper: anything beside it means the text closed it.
  pugi::xml_node root;
  int elements = 0;
  // Example: a</root><root>b parses without an error once wrapped, but gives two top-level
  // elements and is refused.
  for (pugi::xml_node n = doc->first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_element) {
      ++elements;
      root = n;
    } else if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      return std::nullopt;
    }
  }
  if (elements != 1 || std::strcmp(root.name(), "root") != 0) return std::nullopt;
  // Moving the owner does not move the document itself, so the root handle remains valid in the
  // result.
  return XMLDocument{std::move(doc), root};
}

// Drops a namespace prefix: "ns:arg" gives "arg". A name without a colon is returned whole.
std::string_view XMLLocalName(pugi::xml_node el) {
  std::string_view name = el.name();
  size_t colon = name.find(':');
  if (colon != std::string_view::npos) name = name.substr(colon + 1);
  return name;
}

// Joins the text of the element and its descendants in document order: a<b>c</b>d gives "acd". A
// null element gives an empty string.
std::string CollectXMLText(pugi::xml_node el) {
  std::string out;
  if (!el) return out;
  // Iterative depth-first walk: deep documents must not exhaust the stack.
  pugi::xml_node n = el.first_child();
  while (n) {
    if (IsCharData(n)) out += n.value();
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    // Climbs until a node has a next sibling. Coming back to el ends the walk, so that text
    // following el in the document is not collected.
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == el) return out;
    }
    if (n) n = n.next_sibling();
  }
  return out;
}

// Collects the text before the first child element. Comments are stepped over, but a processing
// instruction ends the text as an element does: ab<i>e</i>f gives "ab".
std::string XMLDirectText(pugi::xml_node el) {
  std::string out;
  for (pugi::xml_node n = el.first_child(); n; n = n.next_sibling()) {
    if (IsCharData(n)) {
      out += n.value();
    } else if (n.type() == pugi::node_comment) {
      continue;
    } else {
      break;
    }
  }
  return out;
}

// Searches the descendants in document order and returns the first whose local name matches one of
// the names, ignoring ASCII case. The element itself is not tested. A null node means no match.
pugi::xml_node FindXMLElement(pugi::xml_node el, const std::vector<std::string_view>& names) {
  if (!el) return {};
  pugi::xml_node n = el.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      std::string_view local = XMLLocalName(n);
      for (std::string_view name : names) {
        if (EqualsFold(local, name)) return n;
      }
      if (n.first_child()) {
        n = n.first_child();
        continue;
      }
    }
    while (n && !n.next_sibling()) {
      n = n.parent();
      if (n == el) return {};
    }
    if (n) n = n.next_sibling();
  }
  return {};
}

// Well-formed text goes through the parser, which also resolves entities. For the rest, a pattern
// removes whatever looks like a tag and leaves entities as they are: "a <b>c" becomes "a c".
std::string StripXMLTags(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  if (auto doc = ParseXMLDocument(text)) return CollectXMLText(doc->root);
  static const RE2 kTag("</?[^>]+>");
  std::string out(text);
  RE2::GlobalReplace(&out, kTag, "");
  return out;
}

// Yields a JSON value for any input: decoded JSON if possible, an empty object for blank text, and
// otherwise the trimmed text as a string.
nlohmann::json ParseArgumentsText(std::string_view text) {
  if (auto v = TryLoadJSON(text)) {
    if (v->is_string()) {
      // Arguments may arrive encoded twice, as a JSON string that contains JSON. One such layer is
      // removed; if the content does not decode, the string itself is returned.
      if (auto inner = TryLoadJSON(v->get_ref<const std::string&>())) return *inner;
    }
    return *v;
  }
  std::string_view t = Trim(text);
  if (t.empty()) return nlohmann::json::object();
  return nlohmann::json(std::string(t));
}

// Returns nullopt when the text has no tag or does not parse, so the caller can tell "not XML"
// from empty arguments.
std::optional<nlohmann::json> ParseXMLArgumentsFragment(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::nullopt;
  auto doc = ParseXMLDocument(text);
  if (!doc) return std::nullopt;
  return ParseXMLArgumentsElement(doc->root);
}

// Without child elements the text is read as JSON or plain text. Otherwise the result is an object
// with the child elements as keys.
nlohmann::json ParseXMLArgumentsElement(pugi::xml_node el) {
  if (!el) return nlohmann::json::object();
  bool has_child = false;
  for (pugi::xml_node n = el.first_child(); n && !has_child; n = n.next_sibling()) {
    has_child = n.type() == pugi::node_element;
  }
  if (!has_child) return ParseArgumentsText(XMLDirectText(el));
  nlohmann::json out = nlohmann::json::object();
  for (pugi::xml_node child = el.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string tag(Trim(XMLLocalName(child)));
    std::string lower = AsciiLower(tag);
    if (lower == "json" || lower == "arguments_json" || lower == "payload") {
      // A child with one of these names may carry the complete arguments. If it decodes, it
      // replaces the keys gathered so far; if not, it is treated as an ordinary argument.
      if (auto v = TryLoadJSON(XMLDirectText(child))) return *v;
    }
    std::string key = tag;
    // In this form the key stands in the name attribute. An element without it has no key and is
    // skipped.
    if (lower == "arg") key = child.attribute("name").value();
    if (key.empty()) continue;
    nlohmann::json value = ParseXMLArgumentValue(child);
    // Repeated keys are collected in an array: <a>1</a><a>2</a> gives "a" the list "1", "2", and a
    // third value is appended to it.
    auto it = out.find(key);
    if (it == out.end()) {
      out[key] = std::move(value);
    } else if (it->is_array()) {
      it->push_back(std::move(value));
    } else {
      nlohmann::json list = nlohmann::json::array();
      list.push_back(std::move(*it));
      list.push_back(std::move(value));
      *it = std::move(list);
    }
  }
  return out;
}

// Reads one argument value. Text that does not start with a bracket stays a string, so 5 gives "5"
// and no number.
nlohmann::json ParseXMLArgumentValue(pugi::xml_node el) {
  if (!el) return "";
  bool has_child = false;
  for (pugi::xml_node n = el.first_child(); n && !has_child; n = n.next_sibling()) {
    has_child = n.type() == pugi::node_element;
  }
  if (has_child) {
    // Nested elements are flattened to their joined text, and their tags are lost.
    std::string collected(Trim(CollectXMLText(el)));
    if (collected.empty()) return "";
    return DecodeHTMLEntities(collected);
  }
  std::string direct(Trim(XMLDirectText(el)));
  if (direct.empty()) return "";
  if (direct[0] == '{' || direct[0] == '[') {
    if (auto v = TryLoadJSON(direct)) return *v;
  }
  // The parser has already resolved one layer of entities. This handles text that was encoded
  // again before it was put into the XML.
  return DecodeHTMLEntities(direct);
}

}  // namespace mavrel::llm
