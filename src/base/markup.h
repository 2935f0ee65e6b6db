// Escaping of text for HTML and XML: the markup characters become entity references.
#ifndef MAVREL_BASE_MARKUP_H_
#define MAVREL_BASE_MARKUP_H_

#include <string>
#include <string_view>

namespace mavrel {

// Which quotes are escaped besides &, < and >.
enum class MarkupQuotes {
  kNone,    // element text
  kDouble,  // also " (&quot;): text that may stand in a double-quoted attribute
  kBoth,    // also ' (&#39;): text that may stand in an attribute of either quoting
};

// Appends `text` to `out` with & < > (and the chosen quotes) as entity references.
void AppendEscapedMarkup(std::string& out, std::string_view text,
                         MarkupQuotes quotes = MarkupQuotes::kDouble);
std::string EscapeMarkup(std::string_view text, MarkupQuotes quotes = MarkupQuotes::kDouble);

}  // namespace mavrel

#endif  // MAVREL_BASE_MARKUP_H_
