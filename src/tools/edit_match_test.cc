/*
 * Checks the edit-matching functions against literal inputs and exact expected results. The table
 * tests run their cases in a loop under SCOPED_TRACE, so a failure names its case, and the EXPECT
 * checks let later cases still run. Expected spans are byte offsets into the content literals, so
 * changing a literal means recounting them. The diagnosis cases share one small source text and
 * compare whole messages, down to the punctuation.
 */
#include "src/tools/edit_match.h"

#include <gtest/gtest.h>

namespace mavrel::tools {
namespace {

// Spans refer to the original bytes, not to a normalized copy. In the "crlf file, lf quote" case
// the quote is four bytes long, yet its span {3, 9} covers six, because both carriage returns
// belong to the match.
TEST(EditMatchTest, TiersAndOffsetsMappedBack) {
  struct Case {
    const char* name;
    std::string content, old_text;
    std::string kind;
    std::vector<TextSpan> spans;
  } cases[] = {
      {"overlapping exact", "aaaa", "aa", "exact", {{0, 2}, {1, 3}, {2, 4}}},
      {"crlf file, lf quote", "x\r\na\r\nb\r\ny", "a\nb\n", "newline", {{3, 9}}},
      {"lone cr", "a\rb", "a\nb", "newline", {{0, 3}}},
      {"four spaces for a tab", "if x:\n\treturn 1\n", "    return 1", "indent", {{6, 15}}},
      {"two spaces for a tab is no indent match", "\tx = 1\n\ty = 2\nz", "  x = 1\n  y = 2\n",
       "whitespace", {{0, 14}}},
      {"crlf and tabs together", "a\r\n\tb\r\n", "a\n    b", "indent", {{0, 5}}},
      {"indent drift and a missing blank line", "def f():\n    a = 1\n\n    b = 2\n",
       "  a = 1\n  b = 2\n", "whitespace", {{9, 30}}},
      {"no final lf stops before the terminator", "  a\r\n  b\r\nc", "a\nb", "whitespace",
       {{0, 8}}},
      {"overlapping windows", "x\nx\nx\n", " x\n x", "whitespace", {{0, 3}, {2, 5}}},
      {"nothing", "abc", "zzz", "", {}},
      {"empty old text", "abc", "", "", {}},
      {"white space only", "abc", " \n\t ", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EditSpans got = FindEditSpans(c.content, c.old_text);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.spans, c.spans);
  }
}

// In the "across tabs" case the old four spaces are a prefix of the new eight, so the matched tab
// stands in for them and the other four follow it. In the last case the new single space does not
// begin with the old eight, so it stays as written.
TEST(EditMatchTest, AdaptReplacement) {
  struct Case {
    const char* name;
    std::string matched, old_text, new_text, want;
  } cases[] = {
      {"matched indentation, blank line kept", "    a\n    b\n", "a\nb\n", "x\n\ny",
       "    x\n\n    y\n"},
      {"different line counts keep the new indentation", "    a\n    b\n", "a\nb\n",
       "x\ny\nz", "x\ny\nz"},
      {"crlf endings", "a\r\nb\r\n", "a\nb\n", "c\nd\n", "c\r\nd\r\n"},
      {"tab matched by spaces", "\treturn 1", "    return 1", "    return 2", "\treturn 2"},
      {"empty new text deletes", "  a\n", "a\n", "", ""},
      // An edit that only changes indentation must change the file: the extra indentation
      // goes on top of the matched one.
      {"indentation-only edit in crlf", "  a\r\n", "  a\n", "    a\n", "    a\r\n"},
      {"indentation-only edit across tabs", "\tx\n", "    x\n", "        x\n", "\t    x\n"},
      {"a new indentation of its own stands", "\t\tx\n", "        x\n", " x\n", " x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdaptReplacement(c.matched, c.old_text, c.new_text), c.want);
  }
}

TEST(EditMatchTest, LineHelpers) {
  EXPECT_EQ(OffsetToLine("a\nb\nc", 0), 1);
  // Offset 3 is the second line feed itself, which does not count as lying before the offset, so
  // the answer is 2.
  EXPECT_EQ(OffsetToLine("a\nb\nc", 3), 2);
  EXPECT_EQ(OffsetToLine("a\nb\nc", -4), 1);
  EXPECT_EQ(OffsetToLine("a\nb\nc", 99), 3);
  std::string ten;
  std::vector<int64_t> offsets;
  // The string gets eleven two-byte lines, so the offsets are 0, 2, 4 and so on. Eleven offsets
  // leave 3 beyond the first eight; after the pop_back, ten leave 2.
  for (int i = 0; i < 11; ++i) {
    offsets.push_back(static_cast<int64_t>(ten.size()));
    ten += "x\n";
  }
  EXPECT_EQ(FormatMatchLines(ten, offsets), "1, 2, 3, 4, 5, 6, 7, 8, ...+3 more");
  offsets.pop_back();
  EXPECT_EQ(FormatMatchLines(ten, offsets), "1, 2, 3, 4, 5, 6, 7, 8, ...+2 more");
  EXPECT_EQ(FormatSpanLines(ten, {{0, 1}, {4, 5}}), "1, 3");
}

TEST(EditMatchTest, Diagnosis) {
  const std::string file =
      "int main() {\n"
      "    int total_count = compute_total(items);\n"
      "    return total_count;\n"
      "}\n";
  // The expected messages are raw strings, so a line feed in the quote must appear as two
  // backslashes and an n. A doubled semicolon is the quoted line's own one followed by the
  // separator.
  struct Case {
    const char* name;
    std::string old_text, want;
  } cases[] = {
      {"white space only has no finding", "  \n ", R"( (searched for "  \\n "))"},
      {"stale context only", "completely unrelated words here",
       R"( (searched for "completely unrelated words here"; stale context likely: "completely unrelated words here" not present in file — re-read the file))"},
      {"nearest, stale and diff", "int total_count = compute_total(things);",
       R"( (searched for "int total_count = compute_total(things);"; nearest content: L2 int total_count = compute_total(items);; stale context likely: "int total_count = compute_total(things);" not present in file — re-read the file; diff preview: L2 - int total_count = compute_total(things); / + int total_count = compute_total(items);))"},
      {"a quote whose long line is present: no stale hint", "return total_count;\n}x",
       R"( (searched for "return total_count;\\n}x"; nearest content: L3 return total_count;; diff preview: L4 - }x / + }))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DiagnoseNotFound(file, c.old_text), c.want);
  }
  // The searched text is cut at 120 bytes; the cut never splits a character.
  const std::string long_old = std::string(119, 'q') + "é" + "zz";
  // The two-byte "é" starts at byte 119, so a plain cut at 120 would keep half of it; the expected
  // text ends after the last q.
  const std::string d = DiagnoseNotFound("abc", long_old);
  EXPECT_NE(d.find(std::string(119, 'q') + "...\""), std::string::npos) << d;
}

}  // namespace
}  // namespace mavrel::tools
