// The one set of rules by which tools read their JSON arguments, and the head-and-tail text cut
// shared by tools and the brain. Numbers in decoded arguments count as double-precision values
// (the model's JSON carries no integer type), so 1234567 reads as "1.234567e+06" in text form.
// Thread-safe (pure functions; ExpandUserPath reads HOME).
#ifndef MAVREL_TOOLS_ARGS_H_
#define MAVREL_TOOLS_ARGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/tools/tool.h"

namespace mavrel::tools {

// The default text form of a decoded JSON value: numbers in the shortest form that reads back
// exactly (exponent form when the decimal exponent is below -4 or 6 or more), "true"/"false",
// "<nil>" for null, arrays as "[a b]", objects as "map[k:v ...]" sorted by key.
std::string DefaultText(const nlohmann::json& value);

// The member `key` as text: "" when missing, a text unchanged, anything else (null included) in
// the default text form.
std::string StrArg(const Args& args, std::string_view key);
// The same for one value, except that null gives "".
std::string StrVal(const nlohmann::json& value);

// The member `key` as an integer: integers unchanged, numbers truncated toward zero, texts read
// as a decimal prefix after optional leading blanks or tabs ("12abc" and "12.9" give 12);
// nullopt for a missing key, null, an unreadable or overflowing text and every other kind.
std::optional<int64_t> OptionalIntArg(const Args& args, std::string_view key);

// The member `key` as a switch: a boolean, or a text that trimmed and lowered is one of
// 1/on/yes/true or 0/no/off/false; `fallback` for everything else.
bool BoolArg(const Args& args, std::string_view key, bool fallback);
// The same without a fallback: nullopt when not recognised.
std::optional<bool> OptionalBoolArg(const Args& args, std::string_view key);
// The switch a text names: trimmed and lowered, 1/on/yes/true or 0/no/off/false; nullopt for
// any other text.
std::optional<bool> SwitchWord(std::string_view text);

// "~" alone becomes the home directory and "~/rest" the home directory joined with rest; every
// other path, and every path when HOME is unset or empty, is returned unchanged.
std::string ExpandUserPath(std::string_view path);
// ExpandUserPath, then: an absolute result, or any result when the context has no working
// directory, unchanged; otherwise joined onto the working directory and cleaned lexically.
std::string ResolveWorkdir(std::string_view path, const ToolContext& tc);

// The marker put between head and tail; %d is the number of characters left out.
inline constexpr char kHeadTailMarker[] = "\n……[中间省略 %d 字符]……\n";

// Cuts `text` to at most `max_chars` code points, keeping a head and a tail (the tail taking
// `tail_share` of the budget, clamped to 0..1) around kHeadTailMarker. Returns the text
// unchanged when it fits, "" when max_chars <= 0, and the first max_chars code points when the
// marker leaves no budget.
std::string TruncateHeadTail(std::string_view text, int64_t max_chars, double tail_share);

// What TruncateHeadTail keeps of a text of `total_chars` code points, for callers that hold the
// text in pieces: the whole text, or the first `head` code points, then (with `marker`)
// HeadTailMarker(omitted) and the last `tail` code points.
struct HeadTailPlan {
  bool whole = false;
  int64_t head = 0;
  int64_t tail = 0;
  int64_t omitted = 0;
  bool marker = false;
};
HeadTailPlan PlanHeadTail(int64_t total_chars, int64_t max_chars, double tail_share);
// kHeadTailMarker with `omitted` filled in.
std::string HeadTailMarker(int64_t omitted);

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_ARGS_H_
