/*
 * Pins down the UTF-8 helpers with tables of inputs and expected results: decoding from either
 * end, encoding, counting, cutting, sanitizing, character classes, case mapping, trimming and
 * folding. One rule ties the decoding, counting, cutting and sanitizing tests together: a byte
 * that does not belong to a complete, valid sequence is a unit of its own, one byte wide. A change
 * to that rule in one helper therefore has to show up in the others. The tests share no state and
 * can run in any order.
 */
#include "src/base/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::utf8 {
namespace {

// The size separates the outcomes: 0 for empty input, 1 for an invalid byte, the full width for a
// valid sequence. An encoded U+FFFD reports 3, so a caller can tell it from a decoding error.
TEST(DecodeTest, RunesAndInvalidBytes) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  // For C3 A9 the payload bits are 3 and 0x29, so the rune is 3 * 64 + 0x29 = 0xE9, and the x
  // after it must not count towards the size. Broken sequences report 1 however many bytes were
  // looked at, so after the E4 in E4 41 41 a caller still gets both letters.
  const std::vector<Case> cases = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},  // a real replacement character
      {"\xFF", kRuneError, 1},
      {"\x80", kRuneError, 1},
      {"\xC0\x80", kRuneError, 1},          // overlong
      {"\xE0\x80\x80", kRuneError, 1},      // overlong
      {"\xF0\x80\x80\x80", kRuneError, 1},  // overlong
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xE4\xB8", kRuneError, 1},          // truncated
      {"\xF0\x9F\x98", kRuneError, 1},
      {"\xC2", kRuneError, 1},
      {"\xE4\x41\x41", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(DecodeTest, LastRune) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  // The sequence found must end exactly at the end of the string. In the run of four 0x80 bytes no
  // lead byte claims the last one, so it is reported alone.
  const std::vector<Case> cases = {
      {"", kRuneError, 0},
      {"a\xE4\xB8\xAD", 0x4E2D, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xE4\xB8\xAD\xAD", kRuneError, 1},  // stray continuation after a rune
      {"\xE4\xB8", kRuneError, 1},
      {"x\x80\x80\x80\x80", kRuneError, 1},
      {"ab", 'b', 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(EncodeTest, ValidAndInvalidRunes) {
  struct Case {
    char32_t rune;
    std::string want;
  };
  // 0x7F, 0x7FF and 0xFFFF are the last code points that fit in one, two and three bytes. The
  // surrogate 0xD800 and 0x110000 have no encoding and come out as U+FFFD.
  const std::vector<Case> cases = {
      {'A', "A"},
      {0x7F, "\x7F"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x4E2D, "\xE4\xB8\xAD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeRune(c.rune), c.want) << static_cast<uint32_t>(c.rune);
    // RuneLen must match what EncodeRune writes, so it is 3 for the invalid runes too, the length
    // of the replacement.
    EXPECT_EQ(RuneLen(c.rune), static_cast<int>(c.want.size()));
    // Only valid runes survive the round trip: 0xD800 is written as U+FFFD and would be read back
    // as 0xFFFD.
    if (ValidRune(c.rune)) {
      EXPECT_EQ(DecodeRune(c.want).rune, c.rune);
    }
  }
}

TEST(CountTest, ValidityAndRuneCount) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("plain 中文 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidUTF8("a\xFF"));
  EXPECT_FALSE(ValidUTF8("\xE4\xB8"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("a中\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(RuneCount("a\xFF\xE4\xB8"), 4u);  // each invalid byte is one
  // Long ASCII runs are counted by the word: the runs' ends, and other bytes at every offset.
  for (size_t pos = 0; pos < 20; ++pos) {
    // Nineteen bytes are two 8-byte words and three bytes left over, so the inserted text lands
    // inside words, on their edges and in the tail; pos 19 appends it.
    std::string ascii(19, 'x');
    EXPECT_EQ(RuneCount(ascii.substr(0, pos)), pos);
    for (std::string_view other : {"中", "\xFF", "\xE4\xB8"}) {
      std::string t = ascii;
      t.insert(pos, other);
      const size_t bad = other == "\xE4\xB8" ? 2 : 1;  // a cut sequence counts each byte
      // Inserting 中 adds three bytes but one rune, giving 20; the cut sequence E4 B8 gives 21, as
      // the x after it cannot complete it.
      EXPECT_EQ(RuneCount(t), 19 + (other == "中" ? 1 : bad)) << pos << " " << other;
    }
  }
}

TEST(CutTest, CutBytesNeverSplitsARune) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // The limit is in bytes: 中 and 文 take three each, so a limit of 5 falls inside 文 and the cut
  // moves back to 3. Stepping back over everything that looks like a continuation byte would be
  // wrong, since the run of 0x80 bytes would shrink to "a". Literals such as "a\xFF" "b" are split
  // because b would otherwise be read as part of the hex escape.
  const std::vector<Case> cases = {
      {"中文abc", 100, "中文abc"},
      {"中文abc", 6, "中文"},
      {"中文abc", 7, "中文a"},
      {"中文abc", 5, "中"},
      {"中文abc", 4, "中"},
      {"中文abc", 2, ""},
      {"abc", 0, ""},
      {"\xF0\x9F\x98\x80x", 3, ""},
      {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", 2, "a\xFF"},
      {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80\x80"},  // stray continuation bytes stand alone
      {"\xE4\xB8\xE4\xB8\xAD", 3, "\xE4\xB8"},        // broken rune, then a whole one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CutBytes(c.in, c.max), c.want) << testing::PrintToString(c.in) << " " << c.max;
  }
}

TEST(CutTest, TruncateRunes) {
  EXPECT_EQ(TruncateRunes("中文abc", 2), "中文");
  EXPECT_EQ(TruncateRunes("中文abc", 3), "中文a");
  EXPECT_EQ(TruncateRunes("中文abc", 0), "");
  EXPECT_EQ(TruncateRunes("中文abc", 99), "中文abc");
  // Here the limit counts runes, and each invalid byte uses up one of them.
  EXPECT_EQ(TruncateRunes("\xFF\xFE" "a", 2), "\xFF\xFE");
}

TEST(CutTest, HeadTail) {
  struct Case {
    std::string in;
    size_t head, tail;
    std::string want;
  };
  // The marker is not counted in the limits. With 4 and 4 on these 18 bytes, the head moves back
  // from 4 to 3 and the tail start moves forward from 14 to 15, so neither part exceeds its limit.
  const std::vector<Case> cases = {
      {"abcdefghij", 3, 3, "abc...hij"},
      {"abcdef", 3, 3, "abcdef"},   // fits exactly
      {"abcdef", 10, 0, "abcdef"},
      {"abcdef", 0, 2, "...ef"},
      {"abcdef", 2, 0, "ab..."},
      {"一二三四五六", 4, 4, "一...六"},  // both cuts move to rune boundaries
      {"一二三四五六", 6, 6, "一二...五六"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeadTail(c.in, c.head, c.tail, "..."), c.want) << c.in;
  }
}

TEST(SanitizeTest, ReplacesEachInvalidByte) {
  EXPECT_EQ(SanitizeUTF8("ok 中文"), "ok 中文");
  EXPECT_EQ(SanitizeUTF8("a\xFF" "b\xE4\xB8"), "a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(SanitizeUTF8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  // The output must be valid whatever the input was.
  EXPECT_TRUE(ValidUTF8(SanitizeUTF8("\xC0\xAF\xF5")));
}

TEST(ClassTest, UnicodeCategories) {
  struct Case {
    char32_t r;
    bool space, letter, digit, punct, print;
  };
  // Of the white space listed, only U+0020 counts as printable.
  const std::vector<Case> cases = {
      {' ', true, false, false, false, true},
      {'\t', true, false, false, false, false},
      {0x85, true, false, false, false, false},
      {0xA0, true, false, false, false, false},
      {0x1680, true, false, false, false, false},
      {0x2009, true, false, false, false, false},
      {0x2028, true, false, false, false, false},
      {0x3000, true, false, false, false, false},
      {0x200B, false, false, false, false, false},  // zero-width space is a format char
      {'a', false, true, false, false, true},
      {0x4E2D, false, true, false, false, true},    // 中
      {0xE9, false, true, false, false, true},      // é
      {'7', false, false, true, false, true},
      {0x663, false, false, true, false, true},     // Arabic-Indic three
      {0xBD, false, false, false, false, true},     // ½ is a number, not a digit
      {'!', false, false, false, true, true},
      {'_', false, false, false, true, true},
      {0xFF0C, false, false, false, true, true},    // full-width comma
      {0x3002, false, false, false, true, true},    // ideographic full stop
      {'$', false, false, false, false, true},      // a symbol
      {0x1F600, false, false, false, false, true},
      {0x7F, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // C++20 does not allow a char32_t to be streamed to a narrow stream, so the failure message
    // prints an integer copy.
    uint32_t r = c.r;
    EXPECT_EQ(IsSpace(c.r), c.space) << std::hex << r;
    EXPECT_EQ(IsLetter(c.r), c.letter) << std::hex << r;
    EXPECT_EQ(IsDigit(c.r), c.digit) << std::hex << r;
    EXPECT_EQ(IsPunct(c.r), c.punct) << std::hex << r;
    EXPECT_EQ(IsPrint(c.r), c.print) << std::hex << r;
  }
  EXPECT_TRUE(IsNumber(0xBD));
  EXPECT_TRUE(IsUpper(U'Σ'));
  EXPECT_TRUE(IsLower(U'σ'));
}

TEST(CaseTest, MapsRunesAndStrings) {
  EXPECT_EQ(ToLower(U'A'), U'a');
  EXPECT_EQ(ToUpper(U'é'), U'É');
  EXPECT_EQ(ToLower(U'Σ'), U'σ');
  // The digraph has a title-case form as well; ToUpper must give the full capital.
  EXPECT_EQ(ToUpper(U'ǆ'), U'Ǆ');
  EXPECT_EQ(ToLower(U'中'), U'中');
  // Mapping goes rune by rune without context: the last Σ becomes σ, not the word-final ς.
  EXPECT_EQ(ToLower("HeLLo ÀÉ ΣΑΣ 中文"), "hello àé σασ 中文");
  EXPECT_EQ(ToUpper("hello àé σας"), "HELLO ÀÉ ΣΑΣ");
  // An invalid byte is replaced, so the result can be longer than the input: two bytes become
  // four.
  EXPECT_EQ(ToUpper("a\xFF"), "A\uFFFD");
}

TEST(TrimSpaceTest, UnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // Only the ends are trimmed. An invalid byte and the zero-width space are not white space and
  // stop the trimming.
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t\n", ""},
      {" \t\n a b \u3000", "a b"},
      {"\u00A0x\u0085", "x"},
      {"\u2003中\u2028", "中"},
      {"\xFFx ", "\xFFx"},
      {"\u200Bx", "\u200Bx"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(EqualFoldTest, SimpleFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Folding compares one rune with one rune, so ß never equals SS. Byte lengths prove nothing,
  // though: K is one byte and the Kelvin sign three, yet they match.
  const std::vector<Case> cases = {
      {"", "", true},
      {"Go", "GO", true},
      {"go", "gO", true},
      {"K", "\u212A", true},      // Kelvin sign
      {"s", "\u017F", true},      // long s
      {"σ", "ς", true},
      {"ΣΑΣ", "σας", true},
      {"\u00B5", "\u039C", true},  // micro sign and capital mu
      {"ǅ", "ǆ", true},
      {"ı", "i", false},           // Turkish dotless i folds only in Turkish
      {"İ", "i", false},
      {"Straße", "STRASSE", false},
      {"ab", "abc", false},
      {"中文", "中文", true},
      {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace mavrel::utf8
