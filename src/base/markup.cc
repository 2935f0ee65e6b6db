/*
 * Copies text in runs up to the next special character and writes an entity in its place, so
 * ordinary stretches are appended whole.
 */
#include "src/base/markup.h"

namespace mavrel {

void AppendEscapedMarkup(std::string& out, std::string_view text, MarkupQuotes quotes) {
  std::string_view specials = "&<>";
  if (quotes == MarkupQuotes::kDouble) specials = "&<>\"";
  if (quotes == MarkupQuotes::kBoth) specials = "&<>\"'";
  while (!text.empty()) {
    const size_t at = text.find_first_of(specials);
    // When nothing special is left, `at` is npos and substr yields the whole remainder.
    out.append(text.substr(0, at));
    if (at == std::string_view::npos) return;
    switch (text[at]) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&quot;"); break;
      // Only ' gets here, as find_first_of stops at no other character.
      default: out.append("&#39;"); break;
    }
    text.remove_prefix(at + 1);
  }
}

std::string EscapeMarkup(std::string_view text, MarkupQuotes quotes) {
  std::string out;
  out.reserve(text.size() + 16);
  AppendEscapedMarkup(out, text, quotes);
  return out;
}

}  // namespace mavrel
