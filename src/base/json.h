// JSON text in the exact form the rest of the system expects: object keys sorted (or in
// declared order for ordered_json), "<", ">" and "&" written as \u003c, \u003e, \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and numbers in one fixed form
// that stored rows, wire messages and prompts share (a double with no fraction below 1e21
// prints as an integer, other doubles in the shortest form that reads back the same, with an
// exponent only for |x| < 1e-6 or >= 1e21).
// Never throws. Thread-safe (pure functions).
#ifndef MAVREL_BASE_JSON_H_
#define MAVREL_BASE_JSON_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::json {

struct MarshalOptions {
  bool escape_html = true;  // "<", ">", "&" as \u003c, \u003e, \u0026
  std::string prefix;       // MarshalIndent's prefix (each new line)
  std::string indent;       // empty: compact
};

// Compact text; object keys in sorted order (nlohmann::json keeps its keys sorted).
// NaN and infinities are written as null. Binary values are written as base64 strings.
// A non-empty opts.indent or opts.prefix gives the indented form.
std::string Marshal(const nlohmann::json& v, const MarshalOptions& opts = {});
// Compact text; object keys in insertion order (a record's fields in declared order).
std::string Marshal(const nlohmann::ordered_json& v, const MarshalOptions& opts = {});
// Indented text with the given indent (e.g. "  "), no trailing newline.
std::string MarshalIndent(const nlohmann::json& v, std::string_view prefix, std::string_view indent);
std::string MarshalIndent(const nlohmann::ordered_json& v, std::string_view prefix,
                          std::string_view indent);

// Parses JSON text; never throws. Duplicate keys: the last one wins. Invalid UTF-8 inside
// strings reads as U+FFFD; nesting deeper than 10000 levels is refused ("parse json: exceeded
// max depth"). Errors read "parse json: <reason>".
Result<nlohmann::json> Parse(std::string_view text);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

// `message`, a parse error, without the reader's quote of the text where it stopped ("; last
// read: '...'"): for errors about text that may hold a secret, such as a server's environment.
std::string WithoutInputEcho(std::string message);

// True when `text` is one complete JSON value (whitespace around it allowed).
bool Valid(std::string_view text);

// The same value held the other way: object members of ToOrdered's result come in byte order of
// their keys (as the sorted map holds them). Numbers keep their kind (integer, unsigned, float).
// Both take time linear in the size of the value, unlike a Marshal and Parse round trip.
nlohmann::ordered_json ToOrdered(const nlohmann::json& v);
nlohmann::json ToUnordered(const nlohmann::ordered_json& v);

}  // namespace mavrel::json

#endif  // MAVREL_BASE_JSON_H_
