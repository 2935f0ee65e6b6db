/*
 * Pins down the JSON writer, the parsers, Valid and the two conversions, mostly with tables that
 * pair an input with the exact text or error message expected. The exact wording matters, so a
 * change to number formatting, escaping or an error message shows up here. Round trips add cover
 * where a table cannot list every input, and objects of 50000 members exercise the paths meant for
 * wide input.
 */
#include "src/base/json.h"
#include "src/base/json_bounded.h"

#include "src/base/utf8.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::json {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The input is a sorted json, so its keys are already in byte order before Marshal sees them;
// ordered output is tested apart from these tables.
struct Case {
  json in;
  std::string want;
};

TEST(MarshalTest, ScalarsMatchEncoder) {
  const double inf = std::numeric_limits<double>::infinity();
  // The float rows sit on both sides of each change of form: 1e20 is written in full and 1e21 with
  // an exponent, 0.000001 in full and 1e-7 with one. 5e-324 is the smallest positive double.
  // 123456789012345678901.0 ends in zeros because only the shortest digits that read back the same
  // are kept, and the rest is padding.
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-5, "-5"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {1.0, "1"},
      {12.0, "12"},
      {0.7, "0.7"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.want;
}

TEST(MarshalTest, StringEscapesMatchEncoder) {
  struct StrCase {
    std::string in;
    std::string want;       // escape_html = true
    std::string want_raw;   // escape_html = false
  };
  // Invalid input gets one replacement for each bad byte: the cut-off sequence E4 B8 gives two,
  // the encoded surrogate ED A0 80 gives three. The literal "a\xe4\xb8" "b" is split because b is
  // a hex digit and would be read as part of the escape.
  const std::vector<StrCase> cases = {
      {"hi", R"("hi")", R"("hi")"},
      {"", R"("")", R"("")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"\b\f", R"("\u0008\u000c")", R"("\u0008\u000c")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"中文，测试", "\"中文，测试\"", "\"中文，测试\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\"", "\"\xE2\x80\xA7\""},  // next to U+2028, plain
      {"\xff", R"("\ufffd")", R"("\ufffd")"},
      {"a\xe4\xb8" "b", R"("a\ufffd\ufffdb")", R"("a\ufffd\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // overlong "/"
      {"\xe4\xb8\xad\xe4", "\"\xe4\xb8\xad\\ufffd\"", "\"\xe4\xb8\xad\\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(json(c.in)), c.want) << c.want;
    // Only the "<a&b>" row differs between the two columns; U+2028, control bytes and invalid
    // bytes are escaped either way.
    EXPECT_EQ(Marshal(json(c.in), {.escape_html = false}), c.want_raw) << c.want_raw;
  }
}

TEST(MarshalTest, ContainersAndKeyOrder) {
  // Keys go through the same escaping as values, hence the rows with "<k>" and "k\xff". "A" comes
  // before "a" because keys sort by byte, 0x41 before 0x61.
  const std::vector<Case> cases = {
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json::parse(R"({"b":1,"a":[1,2.5,"x"],"c":{},"A":null})"),
       R"({"A":null,"a":[1,2.5,"x"],"b":1,"c":{}})"},
      {json{{"<k>", "&"}}, R"({"\u003ck\u003e":"\u0026"})"},
      {json{{"k\xff", 1}}, R"({"k\ufffd":1})"},
      {json::parse(R"([[],[{}],{"z":{"y":[true]}}])"), R"([[],[{}],{"z":{"y":[true]}}])"},
      {json::binary({1, 2, 3, 4}), R"("AQIDBA==")"},
      {json::binary({}), R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want) << c.want;

  // The keys are inserted out of alphabetical order at both levels, so a writer that sorted them
  // would fail.
  ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = ordered_json{{"y", 2}, {"b", 3}};
  ordered["m"] = ordered_json::array({"<"});
  EXPECT_EQ(Marshal(ordered), R"({"z":1,"a":{"y":2,"b":3},"m":["\u003c"]})");
}

// Any byte string, once written and read back, is its own text with invalid bytes replaced.
TEST(MarshalTest, RandomStringsReadBackAsSanitizedText) {
  // A fixed seed, so a failure comes back on the next run.
  std::mt19937 rng(12345);
  // The NUL is built with a count because a plain "\0" literal would convert to an empty string.
  const std::string alphabet[] = {"a", "\"", "\\", "<", "&", "\n", std::string(1, '\0'),
                                  "\x1f", "\x7f", "中", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"};
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) {
      // About a third of the steps add a random byte, which often breaks UTF-8; the others add
      // pieces that need escaping or take several bytes.
      if (rng() % 3 == 0) {
        s.push_back(static_cast<char>(rng() % 256));
      } else {
        s += alphabet[rng() % std::size(alphabet)];
      }
    }
    for (bool html : {true, false}) {
      // The same text serves as key and as value, so both places are checked in one pass.
      std::string text = Marshal(json{{s, s}}, {.escape_html = html});
      ASSERT_TRUE(utf8::ValidUTF8(text));
      // The separator must be escaped with HTML escaping off as well.
      ASSERT_EQ(text.find("\xE2\x80\xA8"), std::string::npos);
      if (html) {
        // None of the three characters belongs to JSON syntax, so finding one means that text went
        // out unescaped.
        ASSERT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
      }
      auto back = Parse(text);
      ASSERT_TRUE(back.has_value()) << text;
      std::string want = utf8::SanitizeUTF8(s);
      ASSERT_EQ(back->begin().key(), want);
      ASSERT_EQ(back->begin().value(), want);
    }
  }
}

TEST(MarshalTest, IndentMatchesEncoder) {
  json doc = json::parse(R"({"b":{},"a":[1,{"x":"<"}],"c":[],"d":{"e":null}})");
  EXPECT_EQ(MarshalIndent(doc, "", "  "),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": \"\\u003c\"\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null\n"
            "  }\n"
            "}");
  // The prefix follows each line break, so the first line has none while the closing brace does.
  EXPECT_EQ(MarshalIndent(json{{"a", 1}}, ">", "\t"), "{\n>\t\"a\": 1\n>}");
  // An empty indent still breaks lines.
  EXPECT_EQ(MarshalIndent(json::array({1, 2}), "", ""), "[\n1,\n2\n]");
  EXPECT_EQ(MarshalIndent(json::object(), "", "  "), "{}");
  EXPECT_EQ(MarshalIndent(json::array(), "", "  "), "[]");
  EXPECT_EQ(MarshalIndent(json("x"), "", "  "), R"("x")");

  ordered_json state;
  state["version"] = 1;
  state["dimension"] = 3;
  EXPECT_EQ(MarshalIndent(state, "", "  "), "{\n  \"version\": 1,\n  \"dimension\": 3\n}");
  // Setting only indent is enough to make Marshal break lines, and escape_html still applies.
  EXPECT_EQ(Marshal(json{{"k", "<"}}, {.escape_html = false, .indent = "  "}),
            "{\n  \"k\": \"<\"\n}");
}

TEST(ParseTest, ReadsDocumentsAndRoundTrips) {
  const std::string text =
      R"({"id":12345678,"f":1.5,"neg":-3,"big":18446744073709551615,"s":"中\u0026\n",)"
      R"("a":[null,true,{"k":[]}]})";
  auto doc = Parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ((*doc)["id"], 12345678);
  EXPECT_EQ((*doc)["s"], "中&\n");
  // This number is above the int64 maximum and survives only if the parser keeps it unsigned.
  EXPECT_EQ((*doc)["big"].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  auto again = Parse(Marshal(*doc));
  ASSERT_TRUE(again.has_value());
  // Compares values, not text: the written form has sorted keys and would not match the input.
  EXPECT_EQ(*again, *doc);

  auto ordered = ParseOrdered(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(Marshal(*ordered), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

TEST(ParseTest, DuplicateKeysLastWins) {
  auto doc = Parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(Marshal(*doc), R"({"a":2})");
  auto ordered = ParseOrdered(R"({"a":1,"b":0,"a":2})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ((*ordered)["a"], 2);
}

// A wide object keeps its members in text order, a repeated key overwrites the first one in
// place, and reading it does not slow down with the square of its width (this object took
// seconds with the library's own builder).
TEST(ParseTest, WideOrderedObjects) {
  std::string text = "{";
  // Keys run down while values run up, so "k7" is member 49999 - 7 = 49992. Text order here is
  // neither sorted order nor the order of the values.
  for (int i = 0; i < 50000; ++i) text += "\"k" + std::to_string(49999 - i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":\"again\",\"nested\":{\"b\":[1,{\"z\":0,\"a\":1}],\"a\":2,\"b\":3}}";
  auto ordered = ParseOrdered(text);
  ASSERT_TRUE(ordered.has_value()) << ordered.error().message();
  // 50000 numbered members and "nested"; the repeated "k7" adds none.
  ASSERT_EQ(ordered->size(), 50001u);
  auto it = ordered->begin();
  EXPECT_EQ(it.key(), "k49999");
  EXPECT_EQ((*ordered)["k7"], "again");
  EXPECT_EQ(std::next(ordered->begin(), 49992).key(), "k7");  // kept its first place
  // This small object is searched by the plain scan, while the repeated "k7" above went through
  // the hash index. In both the new value takes the first position, here replacing a whole array
  // with 3.
  EXPECT_EQ(Marshal((*ordered)["nested"]), R"({"b":3,"a":2})");
  EXPECT_EQ(Marshal(*ParseOrdered(R"([{"z":0,"a":[true,null,1.5,-2,18446744073709551615]}])")),
            R"([{"z":0,"a":[true,null,1.5,-2,18446744073709551615]}])");
}

TEST(ParseTest, InvalidUTF8InStringsBecomesReplacement) {
  // The literal is split so that b is not taken as a third hex digit of the escape.
  auto doc = Parse("{\"k\":\"a\xff" "b\"}");
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  EXPECT_EQ((*doc)["k"], "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(Valid("[\"\xc0\"]"));
  // Outside a string the bad byte is a syntax error, and replacing it with U+FFFD does not make it
  // a token.
  EXPECT_FALSE(Parse("[\xff]").has_value());
}

TEST(ParseTest, ErrorsAreReturnedNotThrown) {
  // Covers empty, cut-off and trailing input. "[1e999999]" is well formed, but its number is too
  // large for a double.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"abc", "{\"a\":1}}",
                          "[1e999999]"}) {
    auto got = Parse(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message().rfind("parse json: ", 0), 0u) << got.error().message();
    EXPECT_EQ(got.error().message().find("[json.exception"), std::string::npos);
    auto ordered = ParseOrdered(bad);
    ASSERT_FALSE(ordered.has_value()) << bad;
    // The two parsers build their trees in different ways, yet must report the same error in the
    // same words.
    EXPECT_EQ(ordered.error().message(), got.error().message()) << bad;
  }
}

// The bounds are counted while the text is read: at the bound a text is taken, one past it is
// refused by a named error; otherwise it reads as Parse reads it.
TEST(ParseBoundedTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    ParseBounds bounds;
    const char* refusal;  // empty: read as Parse reads it
  };
  // The array itself is a value too, so array_of(9) holds 10 values and array_of(10) holds 11.
  auto array_of = [](int n) {
    std::string t = "[";
    for (int i = 0; i < n; ++i) t += i ? ",0" : "0";
    return t + "]";
  };
  // The object row has four values, the root and three members, since keys do not count. The
  // invalid UTF-8 row has exactly two and is read twice, so it passes only if the second reading
  // starts its count afresh.
  const Case cases[] = {
      {"values at the bound", array_of(9), {.max_values = 10}, ""},
      {"one value past it", array_of(10), {.max_values = 10}, "parse json: more than 10 values"},
      {"object members", R"({"a":{},"b":[],"c":"x"})", {.max_values = 3}, "parse json: more than 3 values"},
      {"depth at the bound", "[[[]]]", {.max_depth = 3}, ""},
      {"one level past it", "[[[[]]]]", {.max_depth = 3}, "parse json: nesting deeper than 3 levels"},
      {"invalid utf-8 in a string", "[\"a\xff\"]", {.max_values = 2}, ""},
      {"syntax error", "[1,]", {.max_values = 10}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t values = 0;
    auto got = ParseBounded(c.text, c.bounds, &values);
    // An empty refusal string starts with its terminating NUL, which marks the rows that should
    // read just as Parse reads them.
    if (*c.refusal != 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.refusal);
      EXPECT_TRUE(Is(got.error(), kParseBoundExceeded));
      continue;
    }
    auto plain = Parse(c.text);
    ASSERT_EQ(got.has_value(), plain.has_value());
    if (!plain) {
      EXPECT_EQ(got.error().message(), plain.error().message());
      // A syntax error must not look like a passed bound, since callers tell the two apart by this
      // cause.
      EXPECT_FALSE(Is(got.error(), kParseBoundExceeded));
      continue;
    }
    EXPECT_EQ(*got, *plain);
    EXPECT_GT(values, 0u);
  }
}

// Takes the limit from both sides: 10000 levels are read, 10001 are refused. The last check puts
// 10005 brackets and an escaped quote inside one string, so it fails if the depth scan counts
// brackets there or ends the string too early.
TEST(ParseTest, NestingLimit) {
  const int limit = 10000;
  std::string ok = std::string(limit, '[') + std::string(limit, ']');
  auto doc = Parse(ok);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  // Also sends the recursive writer down to the full depth.
  EXPECT_EQ(Marshal(*doc), ok);

  std::string deep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  auto got = Parse(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "parse json: exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(Parse("[\"" + std::string(limit + 5, '[') + "\\\"\"]").has_value());
}

TEST(ValidTest, Table) {
  struct ValidCase {
    std::string text;
    bool want;
  };
  const std::vector<ValidCase> cases = {
      {"{}", true}, {"  [1, 2]\n", true}, {"\"x\"", true}, {"1e5", true}, {"null", true},
      {"", false},  {"1 2", false},        {"{", false},    {"[1,]", false}, {"'x'", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.want) << c.text;
}

// The conversions must give what a Marshal and Parse round trip gave: members in key order,
// every kind of value kept, nesting followed.
TEST(ConvertTest, OrderedAndUnorderedHoldTheSameValue) {
  // The array mixes signed, unsigned and float numbers on purpose, so that a conversion which
  // changed a number's kind would be caught below.
  json v = {{"b", {1, -2, 3u, 1.5, true, nullptr, "x", json::array(), json::object()}},
            {"a", {{"z", {{"y", 1}}}, {"c", "<&>"}}},
            {"bin", json::binary({1, 2, 3})}};
  ordered_json o = ToOrdered(v);
  ordered_json via_text = *ParseOrdered(Marshal(v));
  via_text["bin"] = ordered_json::binary({1, 2, 3});  // text holds binary as base64
  // Equality compares integers by value whatever their kind, and text reads 1 back as unsigned.
  // This line therefore cannot prove that kinds were kept; the is_number checks below do that.
  EXPECT_EQ(o, via_text);
  EXPECT_EQ(Marshal(o), R"({"a":{"c":"\u003c\u0026\u003e","z":{"y":1}},"b":[1,-2,3,1.5,true,null,"x",[],{}],"bin":"AQID"})");
  EXPECT_TRUE(o["b"][1].is_number_integer());
  EXPECT_TRUE(o["b"][2].is_number_unsigned());
  EXPECT_TRUE(o["b"][3].is_number_float());
  EXPECT_TRUE(o["bin"].is_binary());
  EXPECT_EQ(ToUnordered(o), v);

  // Declared out of key order at both levels, to show that the conversion sorts nested objects
  // too.
  ordered_json declared = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  EXPECT_EQ(Marshal(ToUnordered(declared)), R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(ToOrdered(json(nullptr)), ordered_json(nullptr));
}

// A wide object arrives whole and in key order (the ordered map's own insertion would have
// searched every earlier member for each new one).
TEST(ConvertTest, WideObject) {
  json wide = json::object();
  // Inserted by number but held by byte order, where "k10" comes before "k2".
  for (int i = 0; i < 50000; ++i) wide["k" + std::to_string(i)] = i;
  ordered_json o = ToOrdered(wide);
  ASSERT_EQ(o.size(), wide.size());
  // Equal texts mean equal member order as well as equal values, because the ordered form is
  // written just as it is stored.
  EXPECT_EQ(Marshal(o), Marshal(wide));
  EXPECT_EQ(ToUnordered(o), wide);
}

}  // namespace
}  // namespace mavrel::json
