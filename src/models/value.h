// The value of one column as the storage layer moves it between records and statements, and
// the stored text forms of timestamps. Which engine form a value takes (hex for bytes, text
// for timestamps, 0/1 for booleans) is decided by the column's declared type.
// Pure functions and plain values: thread-safe.
#ifndef MAVREL_MODELS_VALUE_H_
#define MAVREL_MODELS_VALUE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "src/base/error.h"
#include "src/models/schema.h"

namespace mavrel::models {

using Time = std::chrono::system_clock::time_point;

// std::monostate is SQL NULL. Texts, UUIDs, JSON documents and bytes are all std::string.
using Value = std::variant<std::monostate, std::string, int64_t, double, bool, Time>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }
// The zero value of a record field: NULL, "", 0, 0.0, false or the zero time.
bool IsZero(const Value& v);

// The stored form of a timestamp: UTC with a fixed fraction, which sorts as text.
// SQLite keeps nanoseconds ("2024-05-01T10:00:00.123456789Z"); PostgreSQL keeps microseconds,
// so times are cut (not rounded) to microseconds before they are written there.
std::string FormatStoredTime(Time t, Dialect d);
Time TruncateForDialect(Time t, Dialect d);
// Reads the stored forms of both engines and RFC 3339 ("2024-05-01T10:00:00Z",
// "2024-05-01 10:00:00.123456+00", "2024-05-01 10:00:00" as UTC).
Result<Time> ParseStoredTime(std::string_view s);
// RFC 3339 with up to nine fraction digits, trailing zeros dropped, in UTC.
std::string FormatRFC3339Nano(Time t);

std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// A random (version 4) UUID in canonical lower-case form.
std::string NewUUID();

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_VALUE_H_
