/*
 * Runs one table of inputs through both the returning and the appending form of the escaping, for
 * each choice of quotes.
 */
#include "src/base/markup.h"

#include <gtest/gtest.h>

namespace mavrel {
namespace {

TEST(MarkupTest, EscapesTheChosenCharacters) {
  struct Case {
    std::string_view in;
    MarkupQuotes quotes;
    std::string_view want;
  };
  // The "&amp;" row pins that existing entities are not recognised: their & is escaped again.
  const Case cases[] = {
      {"", MarkupQuotes::kBoth, ""},
      {"plain 文字", MarkupQuotes::kBoth, "plain 文字"},
      {"a<b>&c", MarkupQuotes::kNone, "a&lt;b&gt;&amp;c"},
      {R"(say "hi" it's)", MarkupQuotes::kNone, R"(say "hi" it's)"},
      {R"(say "hi" it's)", MarkupQuotes::kDouble, "say &quot;hi&quot; it's"},
      {R"(say "hi" it's)", MarkupQuotes::kBoth, "say &quot;hi&quot; it&#39;s"},
      {"&amp;", MarkupQuotes::kDouble, "&amp;amp;"},
      {"<<>>", MarkupQuotes::kDouble, "&lt;&lt;&gt;&gt;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeMarkup(c.in, c.quotes), c.want) << c.in;
    // Starting from "x" shows that earlier content of the output is kept.
    std::string out = "x";
    AppendEscapedMarkup(out, c.in, c.quotes);
    EXPECT_EQ(out, "x" + std::string(c.want));
  }
}

}  // namespace
}  // namespace mavrel
