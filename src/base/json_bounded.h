// A JSON reader for texts from outside whose size says little about what their tree takes: the
// count of values and the depth of nesting are bounded while the text is read. Never throws.
// Thread-safe (pure functions). Implemented in json.cc beside Parse.
#ifndef MAVREL_BASE_JSON_BOUNDED_H_
#define MAVREL_BASE_JSON_BOUNDED_H_

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::json {

// What ParseBounded admits of one text. Zero for either means no bound of that kind (depth then
// stays at Parse's 10000 levels).
struct ParseBounds {
  size_t max_depth = 0;   // levels of arrays and objects
  size_t max_values = 0;  // values of every kind, containers and the root included
};

// The cause of ParseBounded's refusals: "parse json: bound exceeded".
extern const Error kParseBoundExceeded;

// Parse (src/base/json.h), with the bounds counted while the text is read: a text past one is
// refused with an error that wraps kParseBoundExceeded and names the bound ("parse json: more
// than 1000 values", "parse json: nesting deeper than 64 levels") as soon as the reader meets
// it, so that what is built of the tree before the refusal stays within the bounds too.
// Otherwise as Parse; `*values` (when given) gets the count of values of a text read whole.
Result<nlohmann::json> ParseBounded(std::string_view text, const ParseBounds& bounds,
                                    size_t* values = nullptr);

}  // namespace mavrel::json

#endif  // MAVREL_BASE_JSON_BOUNDED_H_
