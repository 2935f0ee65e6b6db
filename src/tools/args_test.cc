/*
 * Pins the argument readers, the path rules and the head-and-tail cut with tables of inputs and
 * exact results. The reader tests parse one JSON object and look up its members by key, with a key
 * that is not in it standing for a missing argument. The path test changes HOME for the whole
 * process and puts it back at its end, so it must not overlap with other code that reads HOME.
 */
#include "src/tools/args.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/base/utf8.h"

namespace mavrel::tools {
namespace {

using nlohmann::json;

// Covers each kind of JSON value, with numbers on both sides of the switch to exponent form:
// 123456 stays plain and 1234567 does not. The members of "obj" are given as b, a and expected as
// a, b, which pins the sorting.
TEST(Args, StrArgAndStrVal) {
  const json args = json::parse(R"({"big": 1234567, "mid": 123456, "half": 0.5, "tiny": 0.00001,
    "null": null, "t": true, "s": " x ", "list": [1, "a", null], "obj": {"b": 2, "a": [true]},
    "neg": -3, "huge": 1e21})");
  struct Case {
    const char* key;
    std::string want;
  } cases[] = {
      {"big", "1.234567e+06"}, {"mid", "123456"},    {"half", "0.5"},
      {"tiny", "1e-05"},       {"null", "<nil>"},    {"t", "true"},
      {"s", " x "},            {"list", "[1 a <nil>]"}, {"obj", "map[a:[true] b:2]"},
      {"neg", "-3"},           {"huge", "1e+21"},    {"missing", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(StrArg(args, c.key), c.want) << c.key;
  // Null differs between the two readers: StrVal gives "" where StrArg gives "<nil>" for a null
  // member.
  EXPECT_EQ(StrVal(nullptr), "");
  EXPECT_EQ(StrVal(json(1234567)), "1.234567e+06");
  EXPECT_EQ(StrArg(json(), "x"), "");  // no arguments at all
}

// The JSON is a raw literal, so "\t" and "\n" are decoded by the JSON parser and reach the reader
// as real control characters. A leading tab is skipped but a newline is not, which is why "nl"
// reads as nothing.
TEST(Args, OptionalIntArg) {
  const json args = json::parse(R"({"lead": " 42", "tab": "\t7", "nl": "\n5", "letters": "abc",
    "prefix": "12abc", "frac": "12.9", "plus": "+8", "minus": "-9", "sign": "-", "b": true,
    "num": 3.9, "negnum": -3.9, "int": 17, "null": null, "over": "99999999999999999999",
    "min": "-9223372036854775808", "list": [1]})");
  struct Case {
    const char* key;
    std::optional<int64_t> want;
  } cases[] = {
      {"lead", 42},        {"tab", 7},          {"nl", std::nullopt}, {"letters", std::nullopt},
      {"prefix", 12},      {"frac", 12},        {"plus", 8},          {"minus", -9},
      {"sign", std::nullopt}, {"b", std::nullopt}, {"num", 3},        {"negnum", -3},
      {"int", 17},         {"null", std::nullopt}, {"over", std::nullopt},
      {"min", INT64_MIN},  {"list", std::nullopt}, {"missing", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(OptionalIntArg(args, c.key), c.want) << c.key;
}

// Recognised words are paired with the opposite fallback, so a reader that merely returned the
// fallback would fail. The number 1 appears with both fallbacks to show that it is ignored.
TEST(Args, BoolArg) {
  const json args = json::parse(R"({"yes": "Yes", "on": " ON ", "one": "1", "zero": "0",
    "off": "off", "no": "NO", "f": "false", "t": true, "fb": false, "num": 1, "junk": "maybe",
    "null": null})");
  struct Case {
    const char* key;
    bool fallback;
    bool want;
  } cases[] = {
      {"yes", false, true}, {"on", false, true},  {"one", false, true},  {"zero", true, false},
      {"off", true, false}, {"no", true, false},  {"f", true, false},    {"t", false, true},
      {"fb", true, false},  {"num", false, false}, {"num", true, true},  {"junk", true, true},
      {"null", true, true}, {"missing", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(BoolArg(args, c.key, c.fallback), c.want) << c.key;
}

TEST(Args, ResolveWorkdirAndExpandUserPath) {
  const char* old = std::getenv("HOME");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // changes.
  const std::string saved = old ? old : "";
  setenv("HOME", "/home/agent", 1);
  const ToolContext wd{.working_directory = "/srv/w"};
  const ToolContext none{};
  struct Case {
    const char* path;
    const ToolContext* tc;
    std::string want;
  } cases[] = {
      {"notes/a.txt", &wd, "/srv/w/notes/a.txt"},
      {"~", &wd, "/home/agent"},
      {"~/x/../y", &wd, "/home/agent/y"},
      {"~bob/x", &wd, "/srv/w/~bob/x"},
      {"/abs//p", &wd, "/abs//p"},
      {"", &wd, "/srv/w"},
      {"../../..//z/./q", &wd, "/z/q"},
      {"rel/../a", &none, "rel/../a"},
  };
  // For "../../..//z/./q" under "/srv/w", the first two ".." remove "w" and "srv", the third is
  // dropped at the root, and "/z/q" is left. "/abs//p" keeps its double slash, since absolute
  // paths are not cleaned.
  for (const Case& c : cases) EXPECT_EQ(ResolveWorkdir(c.path, *c.tc), c.want) << c.path;
  unsetenv("HOME");
  EXPECT_EQ(ExpandUserPath("~/a"), "~/a");
  // If HOME was not set at the start, the unsetenv above already leaves it as it was.
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(Args, TruncateHeadTail) {
  const std::string ten = "0123456789";
  EXPECT_EQ(TruncateHeadTail(ten, 10, 0.4), ten);
  EXPECT_EQ(TruncateHeadTail(ten, 0, 0.4), "");
  EXPECT_EQ(TruncateHeadTail(ten, -1, 0.4), "");
  // The marker is longer than 9 characters: the first characters come back, no marker.
  EXPECT_EQ(TruncateHeadTail(ten, 9, 0.4), "012345678");

  // 10,000 characters at 3000: marker measured with 10000 (21 characters), budget 2979,
  // tail 1192 at share 0.4, 7021 left out.
  std::string big(10000, 'a');
  // Different letters in the two halves show which end each kept piece came from.
  for (int i = 5000; i < 10000; ++i) big[i] = 'b';
  const std::string cut = TruncateHeadTail(big, 3000, 0.4);
  const std::string want = std::string(1787, 'a') + "\n……[中间省略 7021 字符]……\n" + std::string(1192, 'b');
  EXPECT_EQ(cut, want);
  EXPECT_LE(utf8::RuneCount(cut), 3000u);

  // Multi-byte text is cut between characters.
  std::string han;
  for (int i = 0; i < 100; ++i) han += "汉";
  // The marker measured with 100 takes 19 characters, leaving a budget of 21; half of it rounds up
  // to a tail of 11, so the head is 10 and 79 are left out.
  const std::string h = TruncateHeadTail(han, 40, 0.5);
  EXPECT_TRUE(utf8::ValidUTF8(h));
  EXPECT_EQ(h, std::string("汉汉汉汉汉汉汉汉汉汉") + "\n……[中间省略 79 字符]……\n" +
                   "汉汉汉汉汉汉汉汉汉汉汉");
  // Shares outside 0..1 are clamped.
  EXPECT_EQ(TruncateHeadTail(big, 3000, 7), "\n……[中间省略 7021 字符]……\n" + std::string(2979, 'b'));
  // A share of -1 counts as 0, so the whole budget goes to the head and the text ends with the
  // marker.
  EXPECT_EQ(TruncateHeadTail(big, 3000, -1), std::string(2979, 'a') + "\n……[中间省略 7021 字符]……\n");
}

}  // namespace
}  // namespace mavrel::tools
