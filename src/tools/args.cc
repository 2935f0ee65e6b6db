/*
 * Reads the loosely typed JSON arguments of a tool call as texts, integers, switches and paths,
 * and cuts long texts to a head and a tail. The keyed readers share one lookup, which yields null
 * both for a missing key and for arguments that are no object. ResolveWorkdir expands the home
 * directory first and turns to the working directory only if the result is still relative. For the
 * cut, PlanHeadTail calculates in code points alone, and TruncateHeadTail maps the plan back to
 * byte offsets.
 */
#include "src/tools/args.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"

namespace mavrel::tools {

namespace {

// Appends to one shared buffer and calls itself for elements and members, so nested values take
// the same form as top-level ones. Texts go in without quotes: ["a b"] and ["a","b"] both give "[a
// b]".
void AppendDefaultText(const nlohmann::json& v, std::string* out) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      *out += "<nil>";
      return;
    case nlohmann::json::value_t::string:
      *out += v.get_ref<const std::string&>();
      return;
    case nlohmann::json::value_t::boolean:
      *out += v.get<bool>() ? "true" : "false";
      return;
    // Integers pass through double on purpose, to print as decoded JSON numbers do; beyond 2^53
    // neighbouring integers can therefore give the same text.
    case nlohmann::json::value_t::number_integer:
      *out += gofmt::FormatFloatV(static_cast<double>(v.get<int64_t>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      *out += gofmt::FormatFloatV(static_cast<double>(v.get<uint64_t>()));
      return;
    case nlohmann::json::value_t::number_float:
      *out += gofmt::FormatFloatV(v.get<double>());
      return;
    case nlohmann::json::value_t::array: {
      *out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) *out += ' ';
        first = false;
        AppendDefaultText(e, out);
      }
      *out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps its members sorted by key.
      *out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) *out += ' ';
        first = false;
        *out += it.key();
        *out += ':';
        AppendDefaultText(it.value(), out);
      }
      *out += ']';
      return;
    }
    default:
      *out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
  }
}

// The pointer refers into `args` and holds only while that object lives unchanged. A present null
// gives a non-null pointer to a null value, which is how StrArg tells "<nil>" from "".
const nlohmann::json* Member(const Args& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return &*it;
}

// Go's path.Clean.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it unless that is itself a kept "..". With nothing to remove,
      // a rooted path drops it ("/../z" gives "/z") and a relative one keeps it ("../z").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string DefaultText(const nlohmann::json& value) {
  std::string out;
  AppendDefaultText(value, &out);
  return out;
}

std::string StrArg(const Args& args, std::string_view key) {
  const nlohmann::json* v = Member(args, key);
  if (v == nullptr) return "";
  if (v->is_string()) return v->get<std::string>();
  return DefaultText(*v);
}

std::string StrVal(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return DefaultText(value);
}

std::optional<int64_t> OptionalIntArg(const Args& args, std::string_view key) {
  const nlohmann::json* v = Member(args, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_number_integer()) {
    // is_number_integer holds for unsigned values too, so they are sorted out first; a value above
    // the int64_t maximum would otherwise turn negative.
    if (v->is_number_unsigned()) {
      const uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    const double d = std::trunc(v->get<double>());
    // Casting a double outside the int64_t range is undefined, hence this test before the cast.
    // The bounds are -2^63, which fits, and 2^63, which does not, so only the upper one is
    // excluded.
    if (!std::isfinite(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  if (!v->is_string()) return std::nullopt;
  const std::string& s = v->get_ref<const std::string&>();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  const size_t digits_start = i;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t acc = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const int d = s[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With acc at
    // -922337203685477580, the digit 8 passes and gives exactly the minimum, while 9 moves the
    // bound to -922337203685477579 and is refused.
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
    ++i;
  }
  if (i == digits_start) return std::nullopt;
  if (negative) return acc;
  // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign is out
  // of range.
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::optional<bool> OptionalBoolArg(const Args& args, std::string_view key) {
  const nlohmann::json* v = Member(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  // A JSON number is no switch here: 1 gives nullopt, while the text "1" gives true.
  if (!v->is_string()) return std::nullopt;
  return SwitchWord(v->get_ref<const std::string&>());
}

std::optional<bool> SwitchWord(std::string_view text) {
  const std::string word = utf8::ToLower(utf8::TrimSpace(text));
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return std::nullopt;
}

bool BoolArg(const Args& args, std::string_view key, bool fallback) {
  return OptionalBoolArg(args, key).value_or(fallback);
}

std::string ExpandUserPath(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(path);
  if (path == "~") return home;
  return CleanPath(std::string(home) + "/" + std::string(path.substr(2)));
}

std::string ResolveWorkdir(std::string_view path, const ToolContext& tc) {
  std::string expanded = ExpandUserPath(path);
  // An empty path is not absolute, so it resolves to the working directory itself.
  if (expanded.starts_with("/") || tc.working_directory.empty()) return expanded;
  return CleanPath(tc.working_directory + "/" + expanded);
}

HeadTailPlan PlanHeadTail(int64_t total_chars, int64_t max_chars, double tail_share) {
  if (max_chars <= 0) return {.head = 0};
  if (total_chars <= max_chars) return {.whole = true, .head = total_chars};
  // NaN fails every comparison, so the clamps alone would let it through to the integer cast
  // below.
  if (std::isnan(tail_share) || tail_share < 0) tail_share = 0;
  if (tail_share > 1) tail_share = 1;
  // The marker is measured with the total, which has at least as many digits as the count finally
  // left out, so the real marker is never longer than the room set aside.
  const int64_t marker_len = static_cast<int64_t>(utf8::RuneCount(HeadTailMarker(total_chars)));
  const int64_t budget = max_chars - marker_len;
  if (budget <= 0) return {.head = max_chars};
  // Adding 0.5 rounds to the nearest: a budget of 2979 at share 0.4 gives 1191.6, so 1192 for the
  // tail and 1787 for the head.
  int64_t tail = static_cast<int64_t>(static_cast<double>(budget) * tail_share + 0.5);
  if (tail > budget) tail = budget;
  return {.head = budget - tail, .tail = tail, .omitted = total_chars - budget, .marker = true};
}

std::string HeadTailMarker(int64_t omitted) {
  // kHeadTailMarker in args.h spells the same text with %d; the two have to change together.
  return fmt::format("\n……[中间省略 {} 字符]……\n", omitted);
}

std::string TruncateHeadTail(std::string_view text, int64_t max_chars, double tail_share) {
  // Byte offset of every code point (an invalid byte counts as one).
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    const int n = utf8::DecodeRune(text.substr(i)).size;
    i += n > 0 ? static_cast<size_t>(n) : 1;
  }
  const int64_t total = static_cast<int64_t>(starts.size());
  const HeadTailPlan plan = PlanHeadTail(total, max_chars, tail_share);
  if (plan.whole) return std::string(text);
  auto prefix = [&](int64_t n) {
    // `starts` has no entry for the end of the text, so a count that reaches the total takes the
    // byte size instead; this also covers an empty text.
    return std::string(text.substr(0, n >= total ? text.size() : starts[n]));
  };
  std::string out = prefix(plan.head);
  if (!plan.marker) return out;
  out += HeadTailMarker(plan.omitted);
  // A tail of 0 would index one past the last entry of `starts`.
  if (plan.tail > 0) out += text.substr(starts[total - plan.tail]);
  return out;
}

}  // namespace mavrel::tools
