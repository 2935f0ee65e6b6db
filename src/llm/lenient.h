// Lenient readers for the JSON and XML that models write as plain text: a JSON decoder that
// tries a fixed list of repaired variants of a text, a scanner for a balanced JSON value inside
// free text, and readers for the XML argument form of the text tool-call protocol.
// Nothing here reports errors: absence is returned instead. Thread-safe (pure functions).
#ifndef MAVREL_LLM_LENIENT_H_
#define MAVREL_LLM_LENIENT_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

namespace mavrel::llm {

// The strict reader underneath: exactly one JSON value with only white space around it; every
// number decoded as a double; nesting deeper than 10,000 levels is refused.
std::optional<nlohmann::json> StrictDecodeJSON(std::string_view text);

// The first of the repaired variants of `text` that decodes, or nullopt.
std::optional<nlohmann::json> TryLoadJSON(std::string_view text);
// Closes an open string and open brackets and drops trailing commas; "" when nothing applies.
std::string AutoCloseJSON(std::string_view text);
// Escapes raw control characters inside JSON strings; "" when there were none.
std::string EscapeUnescapedControlChars(std::string_view text);

// A budget of scanned bytes shared by the RawDecodeJSON calls of one reply, so that hostile
// text (thousands of unbalanced brackets) costs bounded time. Not thread-safe.
struct ScanBudget {
  size_t remaining;
  bool exhausted() const { return remaining == 0; }
  void Spend(size_t n) { remaining = n >= remaining ? 0 : remaining - n; }
};

// Decodes the balanced JSON value that starts at `pos` ("{" or "["); the second member is the
// position to go on from. With a budget, a scan that would exceed it gives no value and the
// position pos + 1, and marks the budget exhausted.
std::pair<std::optional<nlohmann::json>, size_t> RawDecodeJSON(std::string_view text, size_t pos,
                                                               ScanBudget* budget = nullptr);

// Decodes &amp; &lt; &gt; &quot; &#39; in one pass, repeated up to three times while it changes.
std::string DecodeHTMLEntities(std::string_view text);

// A strictly parsed XML document; `root` is the element that wraps the parsed text.
struct XMLDocument {
  std::unique_ptr<pugi::xml_document> doc;
  pugi::xml_node root;
};

// Wraps `text` as "<root>" + text + "</root>" and reads it strictly; nullopt when malformed.
std::optional<XMLDocument> ParseXMLDocument(std::string_view text);
// The element's tag without a namespace prefix.
std::string_view XMLLocalName(pugi::xml_node el);
// Character data of the element and all its descendants, in document order.
std::string CollectXMLText(pugi::xml_node el);
// Character data tokens of the element up to its first token of another kind (comments skipped).
std::string XMLDirectText(pugi::xml_node el);
// First descendant element (document order) whose local name equals one of `names`, ignoring
// ASCII case; an empty node when none.
pugi::xml_node FindXMLElement(pugi::xml_node el, const std::vector<std::string_view>& names);
// The text without markup: the collected text when it reads as XML, else every tag removed.
std::string StripXMLTags(std::string_view text);

// Arguments given as text: decoded JSON (a JSON text decoded once more), else the trimmed text,
// else an empty map.
nlohmann::json ParseArgumentsText(std::string_view text);
// Arguments given as an XML fragment; nullopt unless the text holds "<" and reads as XML.
std::optional<nlohmann::json> ParseXMLArgumentsFragment(std::string_view text);
nlohmann::json ParseXMLArgumentsElement(pugi::xml_node el);
nlohmann::json ParseXMLArgumentValue(pugi::xml_node el);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_LENIENT_H_
