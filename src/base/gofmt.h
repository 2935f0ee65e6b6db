// The text forms that the system's messages, logs and prompts are written in: the default value
// form (%v), quoted strings (%q), durations ("1m30s", "500ms"), RFC 3339 timestamps with
// nanoseconds (trailing zeros dropped) and float formatting (strconv-style 'g', 'f', 'e').
// Thread-safe (pure functions).
#ifndef MAVREL_BASE_GOFMT_H_
#define MAVREL_BASE_GOFMT_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::gofmt {

// %q of a string: double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, other control and
// non-printable runes as \x.., \u.... or \U........, invalid bytes as \x...
std::string Quote(std::string_view s);

// A duration in the "72h3m0.5s" form: "0s", "1.5µs", "500ms", "1m30s", "-2h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses the same form ("300ms", "-1.5h", "2h45m"); units ns us µs ms s m h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// RFC 3339 with up to nine fraction digits, trailing zeros (and a bare point) dropped.
// utc=true writes "Z"; otherwise the local zone offset ("+08:00", or "Z" when it is zero).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc = true);
// RFC 3339 with no fraction: "2006-01-02T15:04:05Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc = true);
// Parses RFC 3339 with an optional fraction and a "Z" or "+hh:mm" zone.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// strconv.FormatFloat(f, fmt, prec, 64): fmt is 'g', 'f' or 'e'; prec -1 = shortest round-trip.
std::string FormatFloat(double f, char fmt = 'g', int prec = -1);
// %v of a float64: FormatFloat(f, 'g', -1): "1.234567e+06", "100000", "0.0001", "1e-05",
// "+Inf", "NaN".
std::string FormatFloatV(double f);
// FormatFloat appending to `out` (no temporary string).
void AppendFloat(std::string* out, double f, char fmt = 'g', int prec = -1);

// %v of a decoded JSON value: strings as-is, numbers (whole numbers of magnitude below 2^53
// as integers, other floats as FormatFloatV), true/false, "<nil>" for null,
// arrays as "[a b c]", objects as "map[k1:v1 k2:v2]" with sorted keys.
std::string FormatValue(const nlohmann::json& v);

}  // namespace mavrel::gofmt

#endif  // MAVREL_BASE_GOFMT_H_
