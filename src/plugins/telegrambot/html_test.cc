/*
 * Pins the exact output of the Markdown renderer, the HTML sanitiser, the escaper and the choice
 * of mode, with tables of input and expected text. Each table is run by one loop that prints the
 * row's name on a mismatch and carries on, so one run shows every broken row. The functions need
 * no set-up, and the rows do not depend on their order.
 */
#include "src/plugins/telegrambot/html.h"

#include <gtest/gtest.h>

namespace mavrel::plugins::telegrambot {
namespace {

// Row type shared by the Markdown and sanitiser tables; name serves only to label a failure.
struct Case {
  const char* name;
  const char* input;
  const char* want;
};

TEST(RenderMarkdownTest, Table) {
  // Some rows pin results that are easy to break. Table rows keep their last " | " because only
  // line ends are cut from the end of the output. A nested bullet starts a new line but gets no
  // indent. In "bare address in brackets" the space stops the text from being a link, so the
  // autolink extension links the address up to that space and the brackets stay as text. The blank
  // row must come back with its spaces.
  const Case cases[] = {
      {"paragraphs", "first\n\nsecond", "first\nsecond"},
      {"soft break", "a\nb", "a\nb"},
      {"hard break", "a  \nb", "a<br>b"},
      {"heading", "# Title\n\nbody", "<b>Title</b>\nbody"},
      {"heading level 3", "### T", "<b>T</b>"},
      {"thematic break", "a\n\n***\n\nb", "a\n\u2014\nb"},
      {"strong stars", "**x**", "<b>x</b>"},
      {"strong underscores", "__x__", "<b>x</b>"},
      {"emphasis", "*x* _y_", "<i>x</i> <i>y</i>"},
      {"strikethrough", "~~x~~", "<s>x</s>"},
      {"ordered from 7", "7. a\n8. b\n1. c", "7. a\n8. b\n9. c"},
      {"ordered from 0", "0. a\n1. b", "0. a\n1. b"},
      {"bullets dash", "- a\n- b", "\u2022 a\n\u2022 b"},
      {"bullets star", "* a", "\u2022 a"},
      {"bullets plus", "+ a", "\u2022 a"},
      {"fenced code", "```go\na < b\n```", "<pre><code>a &lt; b\n</code></pre>"},
      {"indented code", "    x & y", "<pre><code>x &amp; y\n</code></pre>"},
      {"code span", "use `a<b` here", "use <code>a&lt;b</code> here"},
      {"escapes", "a < b > c & \"d\" 'e'", "a &lt; b &gt; c &amp; &quot;d&quot; 'e'"},
      {"inline html shown", "x <u>y</u>", "x &lt;u&gt;y&lt;/u&gt;"},
      {"html block shown", "<div>\nhi\n</div>", "&lt;div&gt;\nhi\n&lt;/div&gt;"},
      {"bare address in brackets", "[t](http://x.com/a b)",
       "[t](<a href=\"http://x.com/a\">http://x.com/a</a> b)"},
      {"link", "[t](<http://x.com/a b>)", "<a href=\"http://x.com/a%20b\">t</a>"},
      {"link non-ascii", "[t](http://x.com/ü)", "<a href=\"http://x.com/%C3%BC\">t</a>"},
      {"link keeps escapes", "[t](http://x.com/%41?a=1&b=2)",
       "<a href=\"http://x.com/%41?a=1&amp;b=2\">t</a>"},
      {"autolink", "<https://x.com>", "<a href=\"https://x.com\">https://x.com</a>"},
      {"www autolink", "see www.x.com", "see <a href=\"http://www.x.com\">www.x.com</a>"},
      {"email autolink", "mail a@b.co", "mail <a href=\"mailto:a@b.co\">a@b.co</a>"},
      {"image without title", "![alt](http://x/i.png)", "![alt](http://x/i.png)"},
      {"image with title", "![alt](http://x/i.png \"T\")", "T"},
      {"block quote", "> q", "<blockquote>q</blockquote>"},
      {"task list", "- [ ] a\n- [x] b", "\u2022 \u2610 a\n\u2022 \u2611 b"},
      {"table", "| a | b |\n|---|---|\n| 1 | 2 |", "a | b | \n1 | 2 | "},
      {"nested list", "- a\n  - b", "\u2022 a\n\u2022 b"},
      {"blank", "  \n ", "  \n "},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderMarkdownToTelegramHTML(c.input), c.want) << c.name << ": " << c.input;
  }
}

TEST(SanitizeHTMLTest, Table) {
  // The parser shapes several of these results: it moves a title into the head, which is dropped,
  // closes an open <b>, and reads a < followed by a space as text. A comment disappears between
  // other text, but alone it would leave nothing, so its source is shown. Unlike the Markdown
  // path, this one trims spaces at both ends.
  const Case cases[] = {
      {"allowed tags", "<b>x</b> <i>y</i> <u>z</u> <s>w</s>", "<b>x</b> <i>y</i> <u>z</u> <s>w</s>"},
      {"foreign tag shown", "<strong>x</strong>", "&lt;strong&gt;x&lt;/strong&gt;"},
      {"a keeps href only", "<a href=\"http://x?a=1&amp;b=2\" target=\"_blank\">l</a>",
       "<a href=\"http://x?a=1&amp;b=2\">l</a>"},
      {"a without href", "<a name=\"n\">l</a>", "<a>l</a>"},
      {"spoiler", "<span class=\"tg-spoiler\">s</span>", "<span class=\"tg-spoiler\">s</span>"},
      {"other class", "<span class=\"x\">s</span>", "<span>s</span>"},
      {"emoji", "<tg-emoji emoji-id=\"5\">e</tg-emoji>", "<tg-emoji emoji-id=\"5\">e</tg-emoji>"},
      {"br", "a<br/>b", "a<br>b"},
      {"comment vanishes", "a<!-- c -->b", "ab"},
      {"only a comment", "<!-- c -->", "&lt;!-- c --&gt;"},
      {"text escaped", "1 < 2 & \"q\"", "1 &lt; 2 &amp; &quot;q&quot;"},
      {"attributes dropped", "<b class=\"x\">y</b>", "<b>y</b>"},
      {"unclosed closed", "<b>x", "<b>x</b>"},
      {"pre code", "<pre><code>a</code></pre>", "<pre><code>a</code></pre>"},
      {"foreign with attrs", "<div id=\"a\">x</div>", "&lt;div id=&quot;a&quot;&gt;x&lt;/div&gt;"},
      {"head dropped", "<title>t</title>x", "x"},
      {"trimmed", "  <b>x</b>  ", "<b>x</b>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SanitizeTelegramHTML(c.input), c.want) << c.name << ": " << c.input;
  }
}

// Single quotes and non-ASCII text must pass unchanged. The second check has an & after a <, which
// would show an already written entity being escaped again.
TEST(EscapeTest, OnlyFourCharacters) {
  EXPECT_EQ(TelegramHTMLEscape("plain 'quote' 中文"), "plain 'quote' 中文");
  EXPECT_EQ(TelegramHTMLEscape("<&>\""), "&lt;&amp;&gt;&quot;");
}

TEST(OutboundTextTest, ModeSelection) {
  struct ModeCase {
    const char* name;
    const char* text;
    const char* format;
    // A nullptr in a row becomes JSON null, which stands for a part without metadata; a braced
    // list of key and value pairs becomes an object.
    nlohmann::json metadata;
    const char* default_mode;
    const char* want_text;
    const char* want_mode;
  };
  // Rows cover the order of the sources as well as the spelling of the mode: " Html " is trimmed
  // and lower-cased before it is compared. A numeric format blocks the Markdown default and,
  // matching no mode, gives plain text. A caption of three spaces keeps its text yet still reports
  // HTML, since the mode depends on the choice made and not on whether anything was converted.
  const ModeCase cases[] = {
      {"default markdown", "**b**", "", nullptr, "markdown", "<b>b</b>", "HTML"},
      {"part format html wins", "<b>x</b><strong>y</strong>", "HTML", nullptr, "markdown",
       "<b>x</b>&lt;strong&gt;y&lt;/strong&gt;", "HTML"},
      {"metadata telegram_text_format over format", "**b**", "",
       {{"telegram_text_format", "plain"}, {"format", "markdown"}}, "markdown", "**b**", ""},
      {"metadata format", "<i>x</i>", "", {{"format", " Html "}}, "plain", "<i>x</i>", "HTML"},
      {"markdownv2", "_i_", "", nullptr, "markdownv2", "<i>i</i>", "HTML"},
      {"markdown_v2", "_i_", "markdown_v2", nullptr, "plain", "<i>i</i>", "HTML"},
      {"plain unchanged", "a < b", "plain", nullptr, "markdown", "a < b", ""},
      {"unknown word", "a < b", "", nullptr, "weird", "a < b", ""},
      {"non-text metadata value", "x", "", {{"format", 1}}, "markdown", "x", ""},
      {"whitespace caption", "   ", "", nullptr, "markdown", "   ", "HTML"},
      {"image only falls back", "![a](http://x/y.png)", "", nullptr, "markdown",
       "![a](http://x/y.png)", "HTML"},
  };
  for (const ModeCase& c : cases) {
    // Text and mode are checked separately, because unchanged text can go with either mode: "a <
    // b" is sent with none, the blank caption with HTML.
    auto [text, mode] = OutboundText(c.text, c.format, c.metadata, c.default_mode);
    EXPECT_EQ(text, c.want_text) << c.name;
    EXPECT_EQ(mode, c.want_mode) << c.name;
  }
}

}  // namespace
}  // namespace mavrel::plugins::telegrambot
