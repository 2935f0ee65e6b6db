/*
 * Locates the old text of an edit in a file's content, fits the replacement to the place found,
 * and explains a miss. FindEditSpans tries comparisons from strict to loose and stops at the first
 * that finds something, returning its name with the spans. Spans are half-open byte ranges in the
 * original content, whichever comparison found them; normalised copies are mapped back through
 * Mapped. AdaptReplacement then takes the matched text and carries its line ends and indentation
 * over to the new text. DiagnoseNotFound combines several rough comparisons into one message for
 * when there is no match.
 */
#include "src/tools/edit_match.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"

namespace mavrel::tools {

namespace {

// A normalised text and, for each of its bytes plus one past the end, the offset in the
// original text it came from.
struct Mapped {
  std::string text;
  // One entry longer than text, so that the end of a match reaching the end of the text can be
  // looked up as well.
  std::vector<int64_t> map;
};

// CR LF becomes LF (mapped to the CR), a lone CR becomes LF.
Mapped NormalizeNewlinesMapped(std::string_view s) {
  Mapped m;
  m.text.reserve(s.size());
  m.map.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) {
    // Pushed before a following LF is skipped, so a CR LF pair maps to its CR. For "a\r\nb" the
    // text is "a\nb" and the map is 0, 1, 3, 4.
    m.map.push_back(static_cast<int64_t>(i));
    if (s[i] == '\r') {
      m.text.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      m.text.push_back(s[i]);
    }
  }
  m.map.push_back(static_cast<int64_t>(s.size()));
  return m;
}

std::string NormalizeNewlines(std::string_view s) { return NormalizeNewlinesMapped(s).text; }

// Each tab becomes four spaces mapped to the tab's offset (through `m`'s own map).
Mapped TabsToSpacesMapped(const Mapped& m) {
  Mapped out;
  out.text.reserve(m.text.size());
  out.map.reserve(m.map.size());
  for (size_t i = 0; i < m.text.size(); ++i) {
    if (m.text[i] == '\t') {
      out.text.append(4, ' ');
      // All four spaces point at the tab, so a match that begins inside them starts at the tab
      // itself. In "\tx", searching for two spaces and an x hits at position 2, which maps to
      // offset 0.
      out.map.insert(out.map.end(), 4, m.map[i]);
    } else {
      out.text.push_back(m.text[i]);
      out.map.push_back(m.map[i]);
    }
  }
  out.map.push_back(m.map.back());
  return out;
}

// Must expand exactly as TabsToSpacesMapped does, four spaces whatever the column, because the two
// outputs are compared with each other.
std::string TabsToSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\t') {
      out.append(4, ' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<TextSpan> FindNormalizedSpans(const Mapped& content, std::string_view old_norm) {
  std::vector<TextSpan> spans;
  for (int64_t p : FindAllSubstrings(content.text, old_norm)) {
    // The end is the mapped offset of the byte after the match, not the last byte's offset plus
    // one. That way "a\n" found in "a\r\nb" ends at map[2], which is 3, and takes in the whole CR
    // LF.
    spans.push_back({content.map[p], content.map[p + static_cast<int64_t>(old_norm.size())]});
  }
  return spans;
}

// Gives one piece more than there are LFs, so empty input yields one empty piece. The pieces are
// views into the argument, which must outlive them.
std::vector<std::string_view> SplitLF(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::vector<std::string> MeaningfulLines(std::string_view text) {
  std::vector<std::string> out;
  // Kept in a named variable because SplitLF returns views into it; a temporary could be gone
  // before the loop reads them.
  const std::string norm = NormalizeNewlines(text);
  for (std::string_view line : SplitLF(norm)) {
    std::string_view t = utf8::TrimSpace(line);
    // Trimmed before the tabs are expanded, so indentation drops out and just tabs within the line
    // turn into spaces.
    if (!t.empty()) out.push_back(TabsToSpaces(t));
  }
  return out;
}

// Keeps the leading whitespace, which AdaptReplacement needs to compare indentation.
std::vector<std::string> NonEmptyRawLines(std::string_view text) {
  std::vector<std::string> out;
  const std::string norm = NormalizeNewlines(text);
  for (std::string_view line : SplitLF(norm)) {
    if (!utf8::TrimSpace(line).empty()) out.emplace_back(line);
  }
  return out;
}

// Compares runs of non-blank lines, trimmed and with tabs expanded, so blank lines and indentation
// don't count. Blank lines between matched lines are still inside the span. For content "a\n\n
// b\n" and old text "a\nb" the span is 0 to 6, leaving out the final LF.
std::vector<TextSpan> FindFlexibleLineSpans(std::string_view content, std::string_view old_text) {
  const std::vector<std::string> old_lines = MeaningfulLines(old_text);
  if (old_lines.empty()) return {};
  struct LineInfo {
    // Offsets in the original content; end lies past the line break, if there is one.
    int64_t start, end;
    std::string norm_body;
  };
  std::vector<LineInfo> meaningful;
  for (size_t start = 0; start < content.size();) {
    size_t nl = content.find('\n', start);
    const size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    std::string_view body = content.substr(start, end - start);
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    std::string_view t = utf8::TrimSpace(body);
    if (!t.empty()) {
      meaningful.push_back(
          {static_cast<int64_t>(start), static_cast<int64_t>(end), TabsToSpaces(t)});
    }
    start = end;
  }
  std::vector<TextSpan> spans;
  if (meaningful.size() < old_lines.size()) return spans;
  const bool ends_with_lf = !old_text.empty() && old_text.back() == '\n';
  // Written as a sum because the sizes are unsigned and a difference could wrap around.
  for (size_t w = 0; w + old_lines.size() <= meaningful.size(); ++w) {
    bool ok = true;
    for (size_t k = 0; k < old_lines.size() && ok; ++k) {
      ok = meaningful[w + k].norm_body == old_lines[k];
    }
    if (!ok) continue;
    const LineInfo& last = meaningful[w + old_lines.size() - 1];
    int64_t end = last.end;
    // Old text without a final LF must not swallow the break after its last line, or the
    // replacement would run into the next line. A CR before that LF is left in the file too.
    if (!ends_with_lf) {
      if (end > last.start && content[end - 1] == '\n') {
        --end;
        if (end > last.start && content[end - 1] == '\r') --end;
      }
    }
    spans.push_back({meaningful[w].start, end});
  }
  return spans;
}

std::string_view LeadingIndent(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return line.substr(0, n);
}

// `from` must not be empty, or the search would never advance. Inserted text is not searched
// again, so replacing "\n" with "\r\n" ends.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  while (true) {
    size_t p = s.find(from, start);
    if (p == std::string::npos) break;
    out.append(s, start, p - start);
    out.append(to);
    start = p + from.size();
  }
  out.append(s, start);
  return out;
}

// Cuts to at most `limit` bytes at a code-point boundary, "..." added when cut.
std::string CutWithDots(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  return utf8::CutBytes(s, limit) + "...";
}

// A limit of 0 means no cut. Tabs are written out as two characters first, so they count double
// towards the limit.
std::string CompactOneLine(std::string_view s, size_t limit) {
  std::string t = ReplaceAll(std::string(utf8::TrimSpace(s)), "\t", "\\t");
  if (limit > 0 && t.size() > limit) return utf8::CutBytes(t, limit) + "...";
  return t;
}

bool IsIdentByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::vector<std::string_view> IdentTokens(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    if (!IsIdentByte(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && IsIdentByte(s[j])) ++j;
    // Words under three bytes are too common to show likeness: "if (foo_1 == b)" yields just
    // foo_1.
    if (j - i >= 3) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Counts repeats in `a` but not in `b`, so swapping the arguments can change the score.
int SharedIdentScore(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> ta = IdentTokens(a);
  const std::vector<std::string_view> tb = IdentTokens(b);
  if (ta.empty() || tb.empty()) return 0;
  const std::unordered_set<std::string_view> set(tb.begin(), tb.end());
  int n = 0;
  for (std::string_view t : ta) n += set.contains(t) ? 1 : 0;
  return n;
}

bool Contains(std::string_view a, std::string_view b) { return a.find(b) != std::string_view::npos; }

std::string NearestLineHints(std::string_view content, std::string_view old_text, size_t limit) {
  const std::vector<std::string> old_lines = MeaningfulLines(old_text);
  if (old_lines.empty()) return "";
  // Only the first meaningful line of the old text is looked for, cut to 48 bytes.
  const std::string probe = utf8::CutBytes(old_lines[0], 48);
  struct Hit {
    int64_t line;
    std::string text;
    // 0 when one text contains the other, 1 when they merely share at least two words; lower sorts
    // first.
    int dist;
  };
  std::vector<Hit> hits;
  const std::string norm = NormalizeNewlines(content);
  int64_t number = 0;
  for (std::string_view line : SplitLF(norm)) {
    // Counts blank lines too, so the number is the line's real position in the file.
    ++number;
    std::string_view t = utf8::TrimSpace(line);
    if (t.empty()) continue;
    if (Contains(t, probe) || Contains(probe, t)) {
      hits.push_back({number, std::string(t), 0});
    } else if (SharedIdentScore(probe, t) >= 2) {
      hits.push_back({number, std::string(t), 1});
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.dist != b.dist ? a.dist < b.dist : a.line < b.line;
  });
  std::string out;
  for (size_t i = 0; i < hits.size() && i < limit; ++i) {
    if (i > 0) out += " | ";
    out += fmt::format("L{} {}", hits[i].line, CutWithDots(hits[i].text, 70));
  }
  return out;
}

// Slides the old lines over the non-blank lines of the content and shows where the best-scoring
// position differs.
std::string BestWindowDiffPreview(std::string_view content, std::string_view old_text,
                                  size_t max_lines) {
  std::vector<std::string> old_lines = MeaningfulLines(old_text);
  if (old_lines.size() > max_lines) old_lines.resize(max_lines);
  struct Line {
    int64_t number;
    std::string text;
  };
  std::vector<Line> lines;
  const std::string norm = NormalizeNewlines(content);
  int64_t number = 0;
  for (std::string_view line : SplitLF(norm)) {
    ++number;
    std::string_view t = utf8::TrimSpace(line);
    if (!t.empty()) lines.push_back({number, TabsToSpaces(t)});
  }
  if (old_lines.empty() || lines.empty()) return "";
  const size_t window = std::min(old_lines.size(), lines.size());
  // Starts below any possible score so that the first window is taken; later ones must score
  // strictly higher, so the earliest wins a tie.
  int best = -1;
  size_t best_start = 0;
  for (size_t w = 0; w + window <= lines.size(); ++w) {
    int total = 0;
    for (size_t k = 0; k < window; ++k) {
      const std::string& a = old_lines[k];
      const std::string& b = lines[w + k].text;
      if (a == b) {
        // An equal line outweighs a containing one, and other lines earn one point per shared
        // word. One equal line plus one sharing a single word makes 5.
        total += 4;
      } else if (Contains(a, b) || Contains(b, a)) {
        total += 2;
      } else {
        total += SharedIdentScore(a, b);
      }
    }
    if (total > best) {
      best = total;
      best_start = w;
    }
  }
  // Below 2 the likeness is no more than one shared word, too weak to show.
  if (best < 2) return "";
  const int64_t first = lines[best_start].number;
  std::vector<std::string> entries;
  for (size_t k = 0; k < window && entries.size() < 3; ++k) {
    const std::string a = CompactOneLine(old_lines[k], 60);
    const std::string b = CompactOneLine(lines[best_start + k].text, 60);
    if (a != b) entries.push_back(fmt::format("L{} - {} / + {}", first + k, a, b));
  }
  // The compacted lines are all equal, so there is no difference to print; the place itself is
  // shown instead.
  if (entries.empty()) {
    std::string joined;
    for (size_t k = 0; k < window; ++k) {
      if (k > 0) joined += " | ";
      joined += lines[best_start + k].text;
    }
    entries.push_back(fmt::format("near L{}: {}", first, CompactOneLine(joined, 90)));
  }
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += " || ";
    out += entries[i];
  }
  return out;
}

}  // namespace

std::vector<int64_t> FindAllSubstrings(std::string_view text, std::string_view needle) {
  std::vector<int64_t> out;
  if (needle.empty()) return out;
  // Advances by one byte, so overlapping hits are all found: "aa" in "aaa" gives 0 and 1.
  for (size_t p = text.find(needle); p != std::string_view::npos; p = text.find(needle, p + 1)) {
    out.push_back(static_cast<int64_t>(p));
  }
  return out;
}

// Returns every span of the first comparison that succeeds and does not choose among them. Empty
// old text matches nothing.
EditSpans FindEditSpans(std::string_view content, std::string_view old_text) {
  if (old_text.empty()) return {};
  std::vector<TextSpan> spans;
  for (int64_t p : FindAllSubstrings(content, old_text)) {
    spans.push_back({p, p + static_cast<int64_t>(old_text.size())});
  }
  if (!spans.empty()) return {std::move(spans), "exact"};
  // Without a carriage return on either side the newline tier is the exact one again, and
  // without a tab as well the indent tier is too; both are skipped then.
  const bool has_cr = Contains(content, "\r") || Contains(old_text, "\r");
  const bool has_tab = Contains(content, "\t") || Contains(old_text, "\t");
  if (has_cr || has_tab) {
    const Mapped content_nl = NormalizeNewlinesMapped(content);
    const std::string old_nl = NormalizeNewlines(old_text);
    if (has_cr) {
      spans = FindNormalizedSpans(content_nl, old_nl);
      if (!spans.empty()) return {std::move(spans), "newline"};
    }
    if (has_tab) {
      // Works on the text with newlines already normalised, so this step accepts differing line
      // ends and tabs together.
      spans = FindNormalizedSpans(TabsToSpacesMapped(content_nl), TabsToSpaces(old_nl));
      if (!spans.empty()) return {std::move(spans), "indent"};
    }
  }
  spans = FindFlexibleLineSpans(content, old_text);
  if (!spans.empty()) return {std::move(spans), "whitespace"};
  return {};
}

// `matched` is the text being replaced. Indentation is carried over when old, new and matched text
// have equally many non-blank lines. With "  a" as old line, "    b" as new and "\ta" matched, the
// result is a tab, two spaces and b.
std::string AdaptReplacement(std::string_view matched, std::string_view old_text,
                             std::string_view new_text) {
  if (new_text.empty()) return "";
  const bool crlf = Contains(matched, "\r\n");
  const std::string eol = crlf ? "\r\n" : "\n";
  // Normalised first, so that a CR LF already in the new text does not become CR CR LF.
  const std::string new_nl = NormalizeNewlines(new_text);
  std::string converted = crlf ? ReplaceAll(new_nl, "\n", "\r\n") : new_nl;

  const std::vector<std::string> old_lines = NonEmptyRawLines(old_text);
  const std::vector<std::string> new_lines = NonEmptyRawLines(converted);
  const std::vector<std::string> matched_lines = NonEmptyRawLines(matched);
  // Without equal counts the lines can't be paired one to one, so just the line ends are adapted.
  if (old_lines.size() != new_lines.size() || new_lines.size() != matched_lines.size()) {
    return converted;
  }
  std::string result;
  // Counts non-blank lines only, in step with old_lines and matched_lines; the equal counts
  // checked above keep it in range.
  size_t rank = 0;
  bool first = true;
  for (std::string_view line : SplitLF(new_nl)) {
    if (!first) result += eol;
    first = false;
    if (utf8::TrimSpace(line).empty()) {
      result += line;
      continue;
    }
    const std::string_view new_indent = LeadingIndent(line);
    const std::string_view old_indent = LeadingIndent(old_lines[rank]);
    const std::string_view match_indent = LeadingIndent(matched_lines[rank]);
    ++rank;
    // A line that keeps the old indentation takes the matched one; one that extends it keeps
    // the extra part on top of the matched one; any other change stands as written.
    if (new_indent == old_indent) {
      result += match_indent;
    } else if (new_indent.starts_with(old_indent)) {
      result += match_indent;
      result += new_indent.substr(old_indent.size());
    } else {
      result += new_indent;
    }
    result += line.substr(new_indent.size());
  }
  // Keeps the line after the match from being joined to the last replaced line.
  if (!matched.empty() && matched.back() == '\n' && !result.ends_with('\n')) result += eol;
  return result;
}

int64_t OffsetToLine(std::string_view content, int64_t offset) {
  offset = std::clamp<int64_t>(offset, 0, static_cast<int64_t>(content.size()));
  return 1 + std::count(content.begin(), content.begin() + offset, '\n');
}

// Lists up to eight line numbers and counts the rest: ten offsets give eight numbers and "...+2
// more".
std::string FormatMatchLines(std::string_view content, const std::vector<int64_t>& offsets) {
  std::string out;
  for (size_t i = 0; i < offsets.size() && i < 8; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(OffsetToLine(content, offsets[i]));
  }
  if (offsets.size() > 8) out += fmt::format(", ...+{} more", offsets.size() - 8);
  return out;
}

std::string FormatSpanLines(std::string_view content, const std::vector<TextSpan>& spans) {
  std::vector<int64_t> starts;
  starts.reserve(spans.size());
  for (const TextSpan& s : spans) starts.push_back(s.start);
  return FormatMatchLines(content, starts);
}

// The result starts with a space and is bracketed, ready to be appended to an error message.
std::string DiagnoseNotFound(std::string_view content, std::string_view old_text) {
  std::vector<std::string> findings;
  if (std::string hints = NearestLineHints(content, old_text, 3); !hints.empty()) {
    findings.push_back("nearest content: " + hints);
  }
  for (const std::string& line : MeaningfulLines(old_text)) {
    // Short lines say little about whether the context is stale. The first line of at least 12
    // bytes decides, and the loop stops there.
    if (line.size() < 12) continue;
    if (!Contains(content, line)) {
      findings.push_back(fmt::format(
          "stale context likely: {} not present in file — re-read the file", gofmt::Quote(line)));
    }
    break;
  }
  if (std::string diff = BestWindowDiffPreview(content, old_text, 6); !diff.empty()) {
    findings.push_back("diff preview: " + diff);
  }
  // Cut before the escapes are written, so the limit applies to the original bytes and an escape
  // is never split.
  std::string searched = CutWithDots(old_text, 120);
  searched = ReplaceAll(std::move(searched), "\n", "\\n");
  searched = ReplaceAll(std::move(searched), "\r", "\\r");
  searched = ReplaceAll(std::move(searched), "\t", "\\t");
  if (findings.empty()) return fmt::format(" (searched for {})", gofmt::Quote(searched));
  std::string joined;
  for (size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += findings[i];
  }
  return fmt::format(" (searched for {}; {})", gofmt::Quote(searched), joined);
}

}  // namespace mavrel::tools
