// Small pieces shared by the host's bus services: error constructors, the first non-blank of
// some texts, decimal offset cursors and list limits, and decoding lists of records.
// Thread-safe (pure functions).
#ifndef MAVREL_PLUGINS_BUS_UTIL_H_
#define MAVREL_PLUGINS_BUS_UTIL_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/pluginbus/envelope.h"
#include "src/pluginbus/payload.h"

namespace mavrel::plugins {

using BusResult = Result<std::optional<nlohmann::json>>;

inline Error ValidationError(std::string_view text) {
  return pluginbus::NewEnvelopeError(pluginbus::kCodeValidation, text, false);
}
inline Error UnavailableError(std::string_view text) {
  return pluginbus::NewEnvelopeError(pluginbus::kCodePluginUnavailable, text, true);
}
inline Error UnauthorizedError(std::string_view text) {
  return pluginbus::NewEnvelopeError(pluginbus::kCodeUnauthorized, text, false);
}
// A decoding failure of params becomes a VALIDATION_ERROR with its text.
inline Error AsValidation(const Error& err) { return ValidationError(err.message()); }

// Decodes params into `record`; a failure is a VALIDATION_ERROR with the decoder's text.
template <typename T>
Status DecodeParams(const std::optional<nlohmann::json>& params, T* record) {
  if (auto st = pluginbus::DecodeEnvelopePayload(params, record); !st) {
    return Fail(AsValidation(st.error()));
  }
  return OK();
}

// The first candidate that is not blank once trimmed, untrimmed; "" when none.
std::string FirstNonBlank(std::initializer_list<std::string_view> candidates);

// A decimal offset cursor: blank is 0; a whole number of 0 or more; otherwise nullopt.
std::optional<size_t> OffsetCursor(std::string_view cursor);
// A list limit: `def` when 0 or less, `max` when larger.
int64_t ClampLimit(int64_t limit, int64_t def, int64_t max);

// Reads a list under `key`, each element turned into a T by `convert` (JSON element ->
// Result<T>); a value that is not a list, or an element that does not convert, fails the reader.
template <typename T, typename Convert>
void ReadList(pluginbus::FieldReader& r, std::string_view key, std::vector<T>* out,
              Convert convert) {
  const nlohmann::json* v = r.Find(key);
  if (v == nullptr) return;
  if (!v->is_array()) {
    r.Fail(key, "cannot unmarshal a non-array into a list");
    return;
  }
  std::vector<T> items;
  for (const auto& el : *v) {
    Result<T> item = convert(el);
    if (!item) {
      r.Fail(key, item.error().message());
      return;
    }
    items.push_back(std::move(*item));
  }
  *out = std::move(items);
}

// Reads a list of records under `key`, each decoded with its DecodeFields (null elements keep
// their defaults).
template <typename T>
void ReadRecords(pluginbus::FieldReader& r, std::string_view key, std::vector<T>* out) {
  ReadList<T>(r, key, out, [](const nlohmann::json& el) -> Result<T> {
    T item{};
    if (el.is_null()) return item;
    pluginbus::FieldReader sub(el);
    if (sub.status()) DecodeFields(sub, &item);
    if (!sub.status()) return Fail(sub.status().error());
    return item;
  });
}

// The value of a present key, absent otherwise (null counts as present for "value" keys).
std::optional<nlohmann::json> RawMember(const std::optional<nlohmann::json>& params,
                                        std::string_view key);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_BUS_UTIL_H_
