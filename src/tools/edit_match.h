// The text functions behind edit_file: locating a quoted text in a file through four tiers of
// growing tolerance (exact, newline style, tabs as four spaces, per-line white space), adapting
// the replacement to the line endings and indentation of what a tolerant tier matched, turning
// offsets into line numbers, and the diagnosis of a quote that matches nothing.
//
// Offsets are byte offsets into the content as read. Pure functions, thread-safe.
#ifndef MAVREL_TOOLS_EDIT_MATCH_H_
#define MAVREL_TOOLS_EDIT_MATCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::tools {

// Bytes [start, end) of the content.
struct TextSpan {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const TextSpan&) const = default;
};

// The spans the first successful tier finds, ascending, and that tier's name ("exact",
// "newline", "indent" or "whitespace"); no spans and an empty kind when `old_text` is empty or
// nothing matches.
struct EditSpans {
  std::vector<TextSpan> spans;
  std::string kind;
};
EditSpans FindEditSpans(std::string_view content, std::string_view old_text);

// Every occurrence of `needle`, overlapping ones included ("aa" twice in "aaa").
std::vector<int64_t> FindAllSubstrings(std::string_view text, std::string_view needle);

// The text to put in place of `matched` (found by a tier other than "exact") for an edit of
// `old_text` into `new_text`: the file's line endings, and per line the matched indentation,
// where the new line keeps the old line's indentation; a change of indentation the new line
// makes is kept.
std::string AdaptReplacement(std::string_view matched, std::string_view old_text,
                             std::string_view new_text);

// 1 plus the line feeds before `offset` (clamped to the content).
int64_t OffsetToLine(std::string_view content, int64_t offset);
// The line numbers of `offsets`: the first eight, then "...+N more", joined with ", ".
std::string FormatMatchLines(std::string_view content, const std::vector<int64_t>& offsets);
std::string FormatSpanLines(std::string_view content, const std::vector<TextSpan>& spans);

// The text appended to a not-found message: " (searched for "...")" with up to three findings
// (nearest lines, a stale-context hint, a diff preview of the closest window).
std::string DiagnoseNotFound(std::string_view content, std::string_view old_text);

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_EDIT_MATCH_H_
