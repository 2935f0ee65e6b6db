/*
 * Checks content classification, body extraction, the HTML helpers and the cache file functions by
 * comparing whole output strings, with no network access. Most cases sit in tables, one row per
 * rule, and a failing row prints its name, type or URL. The expected strings fix exact spacing,
 * escaping and truncation markers, so a change in formatting fails here even when the meaning
 * stays the same. Only the cache test touches the disk, inside a temporary directory.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/temp_dir.h"
#include "src/tools/fetch/fetch.h"
#include "tests/fakes/web/web_peers.h"

namespace mavrel::tools::fetch {
namespace {

// Common tail of the expected HTML results; the markdown and text rows put their own title line
// before it. Whitespace is collapsed here to "Fake Site", while those title lines keep the two
// spaces of the page's title, and entities stay undecoded in both.
constexpr char kHTMLText[] =
    "Fake Site &amp; Co \n\n\n\nHello world\n\n\nFirst bold para.\n\nLast &lt;para&gt;";

TEST(ClassifyTest, FirstMatchingRowWins) {
  struct Case {
    std::string type, url, body, want;
  };
  // Row order mirrors precedence. PDF is recognised first, by type, by URL suffix in either case,
  // or by a body that starts with "%PDF-"; without the dash the declared type decides, so "%PDF"
  // sent as JSON stays "json". An empty type is "binary" even when the body is readable.
  const std::vector<Case> cases = {
      {"application/pdf", "http://h/x", "", "pdf"},
      {"text/html", "http://h/REPORT.PDF", "", "pdf"},
      {"application/json", "http://h/x", "%PDF-1.7", "pdf"},
      {"application/json", "http://h/x", "%PDF", "json"},
      {" Application/JSON ; charset=utf-8", "http://h/x", "{}", "json"},
      {"application/problem+json", "", "", "json"},
      {"application/ld+json", "", "", "json"},
      {"text/html; charset=utf-8", "", "", "html"},
      {"application/xhtml+xml", "", "", "html"},
      {"application/xml", "", "", "xml"},
      {"text/xml", "", "", "xml"},
      {"application/rss+xml", "", "", "xml"},
      {"image/svg+xml", "", "", "xml"},
      {"text/csv", "", "", "text"},
      {"image/png", "", "", "binary"},
      {"", "", "plain words", "binary"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ClassifyContentType(tc.type, tc.url, tc.body), tc.want) << tc.type << " " << tc.url;
  }
}

TEST(ExtractTest, ModesAndKinds) {
  const std::string pdf_digest = crypto::Sha256Hex(fakes::kSitePDF);
  const std::string pdf_meta = "Binary content\nContent-Type: application/pdf\nSize: " +
                               std::to_string(std::string(fakes::kSitePDF).size()) +
                               "\nSHA256: " + pdf_digest +
                               "\nTip: set binary_handling='base64' to include inline payload.";
  const std::string json_indented =
      "{\n  \"a\": \"x\\u003cy \\u0026 z\",\n  \"b\": [\n    1,\n    2.5,\n    {\n      \"a\": "
      "null,\n      \"z\": true\n    }\n  ],\n  \"n\": 12345678901234567000\n}";
  struct Case {
    std::string name, body, type, url, mode, handling;
    int64_t max;
    std::string want;
  };
  // A max of 0 means no cut. The truncation marker is added beyond the limit: "abcdefgh" with max
  // 5 keeps 5 bytes and then gets the marker. In the code point row, byte 4 falls inside a
  // three-byte character that starts at offset 2, so only "ab" is kept. A body of exactly max
  // bytes gets no marker.
  const std::vector<Case> cases = {
      {"html auto is markdown", fakes::kSiteHTML, "text/html", "http://h/", "auto", "", 0,
       std::string("# Fake  Site &amp; Co\n\n") + kHTMLText},
      {"html empty mode is auto", fakes::kSiteHTML, "text/html", "http://h/", "", "", 0,
       std::string("# Fake  Site &amp; Co\n\n") + kHTMLText},
      {"html text form", fakes::kSiteHTML, "text/html", "http://h/", "text", "", 0,
       std::string("Title: Fake  Site &amp; Co\n\n") + kHTMLText},
      {"html without title", "<p>a</p>", "text/html", "http://h/", "auto", "", 0, "a"},
      {"mode names are case-sensitive", "<p>a</p>", "text/html", "http://h/", "Markdown", "", 0,
       "<p>a</p>"},
      {"raw", "<p>a</p>", "text/html", "http://h/", "raw", "", 0, "<p>a</p>"},
      {"json", fakes::kSiteJSON, "application/json", "http://h/", "auto", "", 0, json_indented},
      {"json mode on any kind", "[1]", "text/html", "http://h/", "json", "", 0, "[\n  1\n]"},
      {"json that does not parse is raw", "{oops", "application/json", "http://h/", "auto", "", 0,
       "{oops"},
      {"xml", fakes::kSiteXML, "application/xml", "http://h/", "auto", "", 0,
       "<?xml version=\"1.0\"?>\n<root>\n  <item id=\"1\">one</item>\n  <item>two</item>\n</root>"},
      {"xml that does not parse is raw", "<a><b></a>", "text/xml", "http://h/", "auto", "", 0,
       "<a><b></a>"},
      {"pdf auto", fakes::kSitePDF, "application/pdf", "http://h/", "auto", "", 0, pdf_meta},
      {"pdf markdown", fakes::kSitePDF, "text/plain", "http://h/A.PDF", "markdown", "", 0,
       pdf_meta},
      {"pdf raw", "%PDF-x", "application/pdf", "http://h/", "raw", "", 0, "%PDF-x"},
      {"binary base64", "\x01\x02", "", "http://h/", "auto", "base64", 0,
       "Binary content (base64)\nContent-Type: \nSize: 2\nSHA256: " +
           crypto::Sha256Hex("\x01\x02") + "\n\nAQI="},
      {"text", "line\n", "text/plain", "http://h/", "auto", "", 0, "line\n"},
      {"cut in bytes", "abcdefgh", "text/plain", "http://h/", "auto", "", 5, "abcde...(truncated)"},
      {"cut ends at a code point", "ab\xe4\xb8\xad\xe6\x96\x87", "text/plain", "http://h/", "raw", "",
       4, "ab...(truncated)"},
      {"no cut at the limit", "abcde", "text/plain", "http://h/", "auto", "", 5, "abcde"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ExtractContent(tc.body, tc.type, tc.url, tc.max, tc.mode, tc.handling), tc.want)
        << tc.name;
  }
}

TEST(HtmlToTextTest, Helpers) {
  // The second block has no closing tag, so everything from its opening marker to the end is
  // dropped.
  EXPECT_EQ(StripTagBlock("a<SCRIPT>x</script>b<script>y", "script"), "ab");
  // The opening marker also matches a longer tag name.
  EXPECT_EQ(StripTagBlock("a<scripts>x</script>b", "script"), "ab");
  EXPECT_EQ(IndexASCIIInsensitive("xxAbC", "abc"), 2);
  EXPECT_EQ(IndexASCIIInsensitive("xx", ""), 0);
  EXPECT_EQ(IndexASCIIInsensitive("xx", "abc"), -1);
  // A stray ">" outside a tag is removed too, which is why "d>e" gives "de".
  EXPECT_EQ(StripTags("a<b>c</b>d>e"), "acde");
  // An invalid UTF-8 byte is replaced by U+FFFD, so the result can go into JSON output.
  EXPECT_EQ(StripTags("a\xff"), "a\xef\xbf\xbd");
  // Runs of blanks shrink to one space, four newlines shrink to three, and both ends are trimmed.
  EXPECT_EQ(CollapseWhitespace("  a    b\n\n\n\nc\t\t "), "a b\n\n\nc");
  // The first element is passed over because its tag has an attribute; only a bare title tag
  // matches, in either case. Inner markup is kept and the ends are trimmed.
  EXPECT_EQ(ExtractTitle("<title a=1>x</title><TITLE> y <b>z</b> </Title>"), "y <b>z</b>");
  EXPECT_EQ(ExtractTitle("<title>open"), "");
}

TEST(CacheTest, NamesAndSavedCopies) {
  struct Case {
    std::string url, type, want;
  };
  // Slash, question mark, semicolon and comma are escaped, while colon, "=" and "&" stay. The
  // extensions depend on the system's MIME table: the first in sorted order wins, hence ".htm" and
  // ".brf".
  const std::vector<Case> cases = {
      {"http://h/a?b=1&c=d;e,f", "text/html; charset=utf-8", "http:%2F%2Fh%2Fa%3Fb=1&c=d%3Be%2Cf.htm"},
      {"http://h/x", "text/plain", "http:%2F%2Fh%2Fx.brf"},
      {"http://h/x", "text/markdown", "http:%2F%2Fh%2Fx.markdown"},
      {"http://h/x", "application/x-nothing-known", "http:%2F%2Fh%2Fx.txt"},
      {"http://h/x", "not a type", "http:%2F%2Fh%2Fx.txt"},
      {"http://h/x", "", "http:%2F%2Fh%2Fx.txt"},
  };
  for (const Case& tc : cases) EXPECT_EQ(CacheFileName(tc.url, tc.type), tc.want) << tc.url;

  // Long URLs that share their first 80 escaped bytes keep apart.
  const std::string prefix = "http://example.test/" + std::string(100, 'p');
  const std::string a = CacheFileName(prefix + "/a", "text/plain");
  const std::string b = CacheFileName(prefix + "/b", "text/plain");
  EXPECT_NE(a, b);
  // The escaped start up to "test%2F" takes 26 bytes, which leaves 54 of the 80 for the letter p.
  // The digest covers the whole unescaped URL, so the differing ends still give different names.
  EXPECT_EQ(a, "http:%2F%2Fexample.test%2F" + std::string(80 - 26, 'p') + "-" +
                   crypto::Sha256Hex(prefix + "/a").substr(0, 12) + ".brf");

  TempDir dir("fetch-cache");
  const std::string nested = dir.path() + "/one/two";
  auto path = SaveContent(nested, "http://h/x", "first", "text/plain");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, nested + "/http:%2F%2Fh%2Fx.brf");
  // The same URL and type map to the same file, so a second save replaces the content instead of
  // appending or failing.
  path = SaveContent(nested, "http://h/x", "second", "text/plain");
  ASSERT_TRUE(path);
  std::ifstream in(*path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mask 0022 selects the write bits of group and others; neither may be set on a cached file.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  // A directory that cannot be made fails the save.
  EXPECT_FALSE(SaveContent(*path + "/below", "http://h/x", "c", "text/plain"));
}

}  // namespace
}  // namespace mavrel::tools::fetch
