/*
 * Holds the bus services' small text, cursor, limit and raw-member helpers, which keep no state
 * between calls.
 */
#include "src/plugins/bus_util.h"

#include <charconv>

#include "src/plugins/manifest.h"

namespace mavrel::plugins {

std::string FirstNonBlank(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!Trim(c).empty()) return std::string(c);
  }
  return "";
}

std::optional<size_t> OffsetCursor(std::string_view cursor) {
  std::string t = Trim(cursor);
  if (t.empty()) return size_t{0};
  if (t[0] == '+' || t[0] == '-') return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Both tests are needed: an overflowing number sets ec, while "1.5" parses as 1 without error
  // and is caught because parsing stops at the dot, before the end.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return static_cast<size_t>(n);
}

int64_t ClampLimit(int64_t limit, int64_t def, int64_t max) {
  if (limit <= 0) return def;
  if (limit > max) return max;
  return limit;
}

std::optional<nlohmann::json> RawMember(const std::optional<nlohmann::json>& params,
                                        std::string_view key) {
  if (!params || !params->is_object()) return std::nullopt;
  // The key must match exactly here, with no case folding.
  if (auto it = params->find(key); it != params->end()) return *it;
  return std::nullopt;
}

}  // namespace mavrel::plugins
