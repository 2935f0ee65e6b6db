/*
 * Renders single column values for Mapping::ToJSON, falling back to null or plain text where a
 * document column holds no usable JSON.
 */
#include "src/models/record.h"

#include "src/base/json.h"

namespace mavrel::models::internal {

nlohmann::ordered_json ValueToJSON(const Column& c, const Value& v) {
  if (IsNull(v)) return nullptr;
  if (c.type == ColumnType::kJSON) {
    const auto* s = std::get_if<std::string>(&v);
    if (s == nullptr || s->empty()) return nullptr;
    auto parsed = mavrel::json::ParseOrdered(*s);
    // Text that does not parse comes out as a JSON string, so one malformed document does not fail
    // the whole record.
    if (!parsed) return *s;
    return std::move(*parsed);
  }
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
        else if constexpr (std::is_same_v<T, Time>) return FormatRFC3339Nano(x);
        else return x;
      },
      v);
}

}  // namespace mavrel::models::internal
