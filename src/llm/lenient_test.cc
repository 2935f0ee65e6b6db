#include "src/llm/lenient.h"

#include <string>

#include <gtest/gtest.h>

#include "src/base/json.h"

namespace mavrel::llm {
namespace {

std::string Dump(const std::optional<nlohmann::json>& v) {
  return v ? mavrel::json::Marshal(*v) : std::string("<none>");
}

TEST(TryLoadJSONTest, Repairs) {
  struct Row {
    std::string in;
    const char* want;
  };
  // The 20-digit number passes through a double and is printed with 17 digits and three zeros. Of
  // two equal keys the last wins. Text in a bare fence decodes; with a language word on the fence
  // it does not.
  const Row rows[] = {
      {R"({"a":1} and then some words)", R"({"a":1})"},
      {R"({"a":[1,2)", R"({"a":[1,2]})"},
      {R"({"a":1,})", R"({"a":1})"},
      {"{\"a\":\"line\nbreak\"}", R"({"a":"line\nbreak"})"},
      {"```\n{\"a\":1}\n```", R"({"a":1})"},
      {"```json\n{\"a\":1}\n```", "<none>"},
      {R"({"a":1}})", "<none>"},
      {R"("{\"a\":1}")", R"("{\"a\":1}")"},
      {R"(  "  {"a":1} "  )", R"({"a":1})"},
      {"", "<none>"},
      {"   ", "<none>"},
      {"plain words", "<none>"},
      {"[1, 2, ]", "[1,2]"},
      {R"({"n": 12345678901234567890})", R"({"n":12345678901234567000})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"t":"<b>&"})", R"({"t":"\u003cb\u003e\u0026"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(Dump(TryLoadJSON(r.in)), r.want) << "[" << r.in << "]";
}

TEST(TryLoadJSONTest, RefusesExcessiveNesting) {
  // The brackets balance, so only the depth, twice the limit of 10,000, can cause the refusal.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  EXPECT_FALSE(TryLoadJSON(deep));
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(TryLoadJSON(ok));
}

TEST(AutoCloseJSONTest, Table) {
  struct Row {
    const char* in;
    const char* want;
  };
  // Closers are added innermost first: the three open levels of the second row give ], } and ]. A
  // closer of the wrong kind gives the empty result. An escaped quote does not end its string, so
  // that row gains a quote and a brace.
  const Row rows[] = {
      {R"({"a":"open)", R"({"a":"open"})"},
      {R"([{"a":[1)", R"([{"a":[1]}])"},
      {R"({"a":1})", ""},
      {R"({"a":1]})", ""},
      {"plain", ""},
      {R"({"a":"x\"y)", R"({"a":"x\"y"})"},
      {R"({"a":[1,],})", R"({"a":[1]})"},
  };
  for (const Row& r : rows) EXPECT_EQ(AutoCloseJSON(r.in), r.want) << r.in;
}

TEST(EscapeControlCharsTest, Table) {
  EXPECT_EQ(EscapeUnescapedControlChars("{\"a\":\"x\ty\x01\"}"), "{\"a\":\"x\\ty\\u0001\"}");
  EXPECT_EQ(EscapeUnescapedControlChars("{\n\"a\":1}"), "");  // outside strings: left alone
  EXPECT_EQ(EscapeUnescapedControlChars(""), "");
  EXPECT_EQ(EscapeUnescapedControlChars("\"a\\\nb\""), "");  // escaped byte copied as is
}

TEST(RawDecodeJSONTest, BalancedValueInText) {
  std::string text = R"(say {"a":"}"} more)";
  // The value starts at 4 and is 9 bytes long, so reading goes on at 13; the brace at 10 sits in a
  // string and does not close it.
  auto [v, next] = RawDecodeJSON(text, 4);
  ASSERT_TRUE(v);
  EXPECT_EQ(mavrel::json::Marshal(*v), R"({"a":"}"})");
  EXPECT_EQ(next, 13u);
  auto [none, pos] = RawDecodeJSON("x [1, 2", 2);
  EXPECT_FALSE(none);
  EXPECT_EQ(pos, 3u);
  auto [not_open, same] = RawDecodeJSON("abc", 1);
  EXPECT_FALSE(not_open);
  EXPECT_EQ(same, 1u);
  // Only brackets of the opening kind count; a repair closes what is left inside.
  auto [repaired, after] = RawDecodeJSON(R"({"a":[1,],} x)", 0);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(mavrel::json::Marshal(*repaired), R"({"a":[1]})");
  EXPECT_EQ(after, 11u);
  // A closer of the other kind inside does not count, and a mismatch cannot be repaired.
  auto [mismatch, after2] = RawDecodeJSON(R"({"a":[1} x)", 0);
  EXPECT_FALSE(mismatch);
  // The braces balance over 8 bytes, so the position is behind them and not at 1, although nothing
  // decoded.
  EXPECT_EQ(after2, 8u);
}

TEST(RawDecodeJSONTest, BudgetBoundsWork) {
  std::string hostile(10000, '{');
  // No brace closes, so unbounded scans would read 10000 + 9999 + ... bytes, about 50 million;
  // this budget covers about two of them.
  ScanBudget budget{20000};
  size_t calls = 0;
  for (size_t i = 0; i < hostile.size(); ++i) {
    auto [v, next] = RawDecodeJSON(hostile, i, &budget);
    EXPECT_FALSE(v);
    ++calls;
  }
  EXPECT_TRUE(budget.exhausted());
  EXPECT_EQ(calls, hostile.size());
}

TEST(DecodeHTMLEntitiesTest, UpToThreePasses) {
  EXPECT_EQ(DecodeHTMLEntities("&amp;lt;b&amp;gt; &quot;x&#39;"), "<b> \"x'");
  // Each pass takes off one of the four levels, and the third pass is the last, so one level
  // stays.
  EXPECT_EQ(DecodeHTMLEntities("&amp;amp;amp;amp;"), "&amp;");
  EXPECT_EQ(DecodeHTMLEntities("a & b &nbsp;"), "a & b &nbsp;");
}

nlohmann::json Args(const std::string& xml) {
  auto v = ParseXMLArgumentsFragment(xml);
  return v ? *v : nlohmann::json("<failed>");
}

TEST(XMLArgumentsTest, Table) {
  struct Row {
    std::string xml;
    const char* want;
  };
  // Text that holds a JSON object is decoded, but 2 stays a string. Repeated tags gather in one
  // array, a json element replaces its siblings, and an arg element without a name is left out.
  const Row rows[] = {
      {"<q>南通</q>\n<n>2</n><o>{\"k\":[1]}</o>",
       R"({"n":"2","o":{"k":[1]},"q":"南通"})"},
      {"<tag>a</tag><tag>b</tag><tag>c</tag>", R"({"tag":["a","b","c"]})"},
      {"<json>{\"x\":1}</json><y>2</y>", R"({"x":1})"},
      {"<arg name=\"my key\">v</arg>", R"({"my key":"v"})"},
      {"<c><![CDATA[a < b && \"c\"]]></c>", R"({"c":"a \u003c b \u0026\u0026 \"c\""})"},
      {"<c>x<b>y</b>z</c>", R"({"c":"xyz"})"},
      {"<c>&amp;lt;</c>", R"({"c":"\u003c"})"},
      {"<ns:q>1</ns:q>", R"({"q":"1"})"},
      {"<arg>skipped</arg><k></k>", R"({"k":""})"},
  };
  for (const Row& r : rows) EXPECT_EQ(mavrel::json::Marshal(Args(r.xml)), r.want) << r.xml;
}

TEST(XMLArgumentsTest, ElementWithoutChildren) {
  auto doc = ParseXMLDocument("<arguments>{\"a\": 1}</arguments><x>plain words</x><e/>");
  ASSERT_TRUE(doc);
  auto args = doc->root.child("arguments");
  EXPECT_EQ(mavrel::json::Marshal(ParseXMLArgumentsElement(args)), R"({"a":1})");
  EXPECT_EQ(mavrel::json::Marshal(ParseXMLArgumentsElement(doc->root.child("x"))), R"("plain words")");
  EXPECT_EQ(mavrel::json::Marshal(ParseXMLArgumentsElement(doc->root.child("e"))), "{}");
  EXPECT_EQ(mavrel::json::Marshal(ParseXMLArgumentsElement(pugi::xml_node())), "{}");
}

TEST(XMLDocumentTest, StrictReading) {
  // The row that closes and reopens root would give two top elements once wrapped, so its refusal
  // shows that a text cannot break out of its wrapper.
  const char* bad[] = {"<a>", "<a></b>", "a & b", "<a x=1/>", "&nbsp;", "</root><root>",
                       "<a>&bogus;</a>"};
  for (const char* b : bad) EXPECT_FALSE(ParseXMLDocument(b)) << b;
  const char* good[] = {"", "text", "<a/>", "<a>&lt;&#65;&#x42;</a>", "<!-- c --><a/>"};
  for (const char* g : good) EXPECT_TRUE(ParseXMLDocument(g)) << g;
}

TEST(XMLDocumentTest, FindDirectAndCollected) {
  auto doc = ParseXMLDocument("<x><Tool_Name>a</Tool_Name></x><tool_name>b</tool_name>");
  ASSERT_TRUE(doc);
  auto el = FindXMLElement(doc->root, {"tool_name"});
  ASSERT_TRUE(el);
  EXPECT_EQ(XMLDirectText(el), "a");
  auto doc2 = ParseXMLDocument("<p>one<!--c--> two<b>three</b> four</p>");
  ASSERT_TRUE(doc2);
  EXPECT_EQ(XMLDirectText(doc2->root.child("p")), "one two");
  EXPECT_EQ(CollectXMLText(doc2->root), "one twothree four");
}

TEST(StripXMLTagsTest, Table) {
  EXPECT_EQ(StripXMLTags("no tags"), "no tags");
  EXPECT_EQ(StripXMLTags("<a>x</a> &amp; <b>y</b>"), "x & y");
  // The tags do not match, so this is not XML: whole tags are cut out, and the unfinished one
  // stays as text.
  EXPECT_EQ(StripXMLTags("<a>x</b> & <c"), "x & <c");
}

TEST(ParseArgumentsTextTest, Table) {
  EXPECT_EQ(mavrel::json::Marshal(ParseArgumentsText(R"("{\"a\":1}")")), R"({"a":1})");
  EXPECT_EQ(mavrel::json::Marshal(ParseArgumentsText(R"("hello")")), R"("hello")");
  EXPECT_EQ(mavrel::json::Marshal(ParseArgumentsText("  words  ")), R"("words")");
  EXPECT_EQ(mavrel::json::Marshal(ParseArgumentsText("  ")), "{}");
  EXPECT_EQ(mavrel::json::Marshal(ParseArgumentsText("[1]")), "[1]");
}

}  // namespace
}  // namespace mavrel::llm
