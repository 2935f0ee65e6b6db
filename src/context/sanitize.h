// Bounded forms of node contents for the prompt, and the small text functions that the context
// builder, the compressor and their tests share: head and head-and-tail clips by code points,
// fixed-depth JSON summaries, the canonical JSON text, XML escaping and the default text form of
// JSON values.
//
// Content values are decoded JSON (nlohmann::json). Every function builds new values and never
// changes its input. Pure functions: safe to call from any thread at once.
#ifndef MAVREL_CONTEXT_SANITIZE_H_
#define MAVREL_CONTEXT_SANITIZE_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/context/chain_node.h"

namespace mavrel::context {

// Default limits of shown texts, in characters (code points).
inline constexpr int kDefaultToolResultLimit = 3000;
inline constexpr int kDefaultToolErrorLimit = 400;
inline constexpr int kDefaultPerceptionLimit = 100000;

// The marker between head and tail of a clipped text; %d is a character count.
inline constexpr std::string_view kHeadTailMarkerFormat = "\n……[中间省略 {} 字符]……\n";

// The object shown for a node's content: "perception", "tool_result" and "transmission" contents
// are reduced to bounded objects; every other type's content is returned unchanged.
nlohmann::json SanitizePayload(std::string_view node_type, const nlohmann::json& content,
                               int tool_result_limit, int tool_error_limit, int perception_limit);
nlohmann::json SanitizePerceptionPayload(const nlohmann::json& content, int perception_limit);
nlohmann::json CompactSenderProfile(const nlohmann::json& value);
nlohmann::json SanitizeTransmissionPayload(const nlohmann::json& content);
nlohmann::json SanitizeToolResultPayload(const nlohmann::json& content, int tool_result_limit,
                                         int tool_error_limit);
nlohmann::json CompactRecallData(const nlohmann::json& data);
nlohmann::json CompactCognitionRecall(const nlohmann::json& cognition);
nlohmann::json CompactRecallSummary(const nlohmann::json& summary);

// Containers kept to `width` members and `depth` levels, texts clipped to `text_limit`.
// Object members are taken in sorted key order.
nlohmann::json SummarizeJSON(const nlohmann::json& value, int width, int depth, int text_limit);

// Trimmed; at most `limit` (raised to 32) characters, ending in "…" when cut.
std::string ClipText(std::string_view s, int limit);
// Trimmed; at most `limit` (raised to 32) characters: a head and a tail (share `tail_share`)
// around the marker with the omitted count.
std::string ClipTextHeadTail(std::string_view s, int limit, double tail_share);

// "&", "<", ">" as entities; the attribute form also writes '"' as "&quot;".
std::string EscapeXML(std::string_view s);
std::string EscapeXMLAttr(std::string_view s);
void AppendEscapedXML(std::string* out, std::string_view s);

// Compact JSON with sorted keys, the system's number form and \u003c-style escapes.
std::string JSONString(const nlohmann::json& value);

// The default text form of a value: "" for null, a text unchanged, numbers as 64-bit floats
// ("12", "0.7", "1e+06"), "[a b]" for arrays, "map[k:v]" for objects.
std::string ToString(const nlohmann::json& value);
// ToString of the first key that is set (present and not null); "" when none is.
std::string FirstString(const nlohmann::json& object, std::initializer_list<std::string_view> keys);
// The first `max` elements of an array as texts (ToString; ClipText with `limit` as well).
std::vector<std::string> StringifyList(const nlohmann::json& array, size_t max);
std::vector<std::string> ClipAnyStringList(const nlohmann::json& array, size_t max, int limit);

// The plain text of a node for summaries and token counts (not XML-escaped for the three bulky
// types, escaped for the others). `content` null means absent.
std::string NodeText(std::string_view node_type, const nlohmann::json& content);
inline std::string NodeText(const Node& node) { return NodeText(node.node_type, node.content); }

}  // namespace mavrel::context

#endif  // MAVREL_CONTEXT_SANITIZE_H_
