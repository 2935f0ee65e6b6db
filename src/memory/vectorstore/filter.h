// The filter expressions the in-process store evaluates: empty (every row) and
// `field == "text"`, the text written as a Go double-quoted literal (the form "%q" prints).
// Other expressions are refused, so that a filter is never silently ignored.
// Pure functions; thread-safe.
#ifndef MAVREL_MEMORY_VECTORSTORE_FILTER_H_
#define MAVREL_MEMORY_VECTORSTORE_FILTER_H_

#include <optional>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/memory/vectorstore/vector_store.h"

namespace mavrel::vectorstore {

// A parsed filter: nullopt-free equality of one scalar text field.
struct EqualityFilter {
  std::string field;
  std::string value;
};

// nullopt for an empty (all white space) expression. Error: "unsupported filter expression %q".
Result<std::optional<EqualityFilter>> ParseFilter(std::string_view expr);

// True when the row's field holds exactly the filter's text (a missing or non-text field does
// not match).
bool FilterMatches(const EqualityFilter& filter, const Fields& fields);

// The value of a Go double-quoted string literal (quotes included in `quoted`).
Result<std::string> UnquoteGo(std::string_view quoted);

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_FILTER_H_
