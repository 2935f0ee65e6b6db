/*
 * Checks the text formats against tables of inputs and exact expected strings, mostly one table
 * per behaviour with a loop that compares results. Parsers are also tested for what they reject,
 * and formatting followed by parsing has to give back the starting value for durations and
 * timestamps. Tests of local time change the process-wide TZ variable through a scoped helper, so
 * they must not run alongside other threads that read the time zone.
 */
#include "src/base/gofmt.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::gofmt {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(QuoteTest, MatchesKnownOutputs) {
  struct Case {
    // A std::string keeps embedded zero bytes, which the control-character case needs; that case
    // passes its length explicitly because a plain literal would end at the first zero.
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"中文 é", "\"中文 é\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji, printable
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},               // truncated rune: each byte escaped
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},         // surrogate half
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// The cases sit on both sides of the unit switches, such as 999 ns and 1000 ns, and include both
// int64_t limits. The minimum is the one whose magnitude cannot be negated as a signed value.
TEST(DurationTest, FormatMatchesKnownOutputs) {
  struct Case {
    nanoseconds in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1µs"},
      {nanoseconds(1500), "1.5µs"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {seconds(61), "1m1s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(2), "2h0m0s"},
      {hours(1) + minutes(2) + seconds(3) + nanoseconds(4'005'006), "1h2m3.004005006s"},
      {milliseconds(-1500), "-1.5s"},
      {microseconds(-5), "-5µs"},
      {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.want;
}

// Both spellings of the micro prefix are covered, U+00B5 (C2 B5) and the Greek letter U+03BC (CE
// BC). The last two cases pin the asymmetric range: 2^63 ns is accepted with a minus sign only.
TEST(DurationTest, ParseAcceptsGoForms) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  const std::vector<Case> cases = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"300ms", milliseconds(300)},
      {"-1.5h", -minutes(90)},
      {"2h45m", hours(2) + minutes(45)},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1.5\xC2\xB5s", nanoseconds(1500)},
      {"2\xCE\xBCs", microseconds(2)},
      {"3us", microseconds(3)},
      {"10ns", nanoseconds(10)},
      {"1h2m3.004005006s", hours(1) + minutes(2) + seconds(3) + nanoseconds(4'005'006)},
      {"1m30s", seconds(90)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // Has to be an ASSERT, since the next line dereferences the result. The streamed error is
    // evaluated just when the check fails, so calling error() does no harm on success.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Compares whole messages, so wording and escaping are part of the contract. "3000000h" overflows
// when multiplied by the unit, while 9223372036854775808ns fits the unsigned accumulator and is
// refused at the end for lacking a minus sign.
TEST(DurationTest, ParseRejectsWithGoMessages) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {"s", R"(time: invalid duration "s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1\xC2\xB5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(DurationTest, FormatThenParseRoundTrips) {
  // The values cover several unit ranges, and the negative one prints as -24h0m0.000000123s, so
  // zero minutes and leading zeros in the fraction must survive the trip. The limits confirm that
  // computing the fraction in floating point loses no nanosecond there.
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1'234'567}, int64_t{-86'400'000'000'123},
                    std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(back->count(), n);
  }
}

// The explicit cast is there because the tick of system_clock is up to the library, and a coarser
// tick than a nanosecond does not convert implicitly.
std::chrono::system_clock::time_point FromUnixNanos(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(ns)));
}

// 2024-01-02T03:04:05Z
constexpr int64_t kBase = 1704164645;

// The same instant goes through both formatters, which shows that the plain form drops the
// fraction without rounding. The negative case needs floor division to land on 23:59:59, and
// February 29 of 2000 checks the leap-year rule for centuries divisible by 400.
TEST(RFC3339Test, FormatUTC) {
  struct Case {
    int64_t unix_nanos;
    std::string nano;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {kBase * 1'000'000'000 + 123'456'789, "2024-01-02T03:04:05.123456789Z",
       "2024-01-02T03:04:05Z"},
      {kBase * 1'000'000'000 + 120'000'000, "2024-01-02T03:04:05.12Z", "2024-01-02T03:04:05Z"},
      {kBase * 1'000'000'000, "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
      {kBase * 1'000'000'000 + 1, "2024-01-02T03:04:05.000000001Z", "2024-01-02T03:04:05Z"},
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {-500'000'000, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {951782400LL * 1'000'000'000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(c.unix_nanos)), c.nano);
    EXPECT_EQ(FormatRFC3339(FromUnixNanos(c.unix_nanos)), c.plain);
  }
}

// Sets TZ for the duration of a test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    // An unset variable and an empty one mean different things to the C library, hence the
    // separate flag. The old value is copied, since setenv may invalidate the pointer that getenv
    // returned.
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ again by itself, so the change has to be made
    // effective here, and again on restore.
    tzset();
  }
  ~ScopedTZ() {
    if (had_old_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

// POSIX TZ strings count hours west of Greenwich as positive, so "<+08>-8" is eight hours ahead of
// UTC and "<-0330>3:30" is behind it. That last zone also moves the date back to January 1.
TEST(RFC3339Test, FormatLocalOffsets) {
  struct Case {
    const char* tz;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<+08>-8", "2024-01-02T11:04:05.25+08:00"},
      {"<+0530>-5:30", "2024-01-02T08:34:05.25+05:30"},
      {"<-0330>3:30", "2024-01-01T23:34:05.25-03:30"},
      {"UTC0", "2024-01-02T03:04:05.25Z"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(kBase * 1'000'000'000 + 250'000'000), false),
              c.want)
        << c.tz;
    // With utc set, the zone in force must make no difference.
    EXPECT_EQ(FormatRFC3339Nano(FromUnixNanos(kBase * 1'000'000'000 + 250'000'000), true),
              "2024-01-02T03:04:05.25Z");
  }
}

TEST(RFC3339Test, ParseAcceptsZonesAndFractions) {
  struct Case {
    std::string in;
    int64_t unix_nanos;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05Z", kBase * 1'000'000'000},
      {"2024-01-02T03:04:05.123456789Z", kBase * 1'000'000'000 + 123'456'789},
      {"2024-01-02T03:04:05.5Z", kBase * 1'000'000'000 + 500'000'000},
      {"2024-01-02T03:04:05.1234567891Z", kBase * 1'000'000'000 + 123'456'789},
      {"2024-01-02T11:04:05+08:00", kBase * 1'000'000'000},
      {"2024-01-01T23:34:05.25-03:30", kBase * 1'000'000'000 + 250'000'000},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(got->time_since_epoch()).count(),
              c.unix_nanos)
        << c.in;
  }
}

TEST(RFC3339Test, ParseRejectsBadTexts) {
  // Covers missing parts, wrong separators, fields just past their range and trailing text. Second
  // 60 is refused, so leap seconds cannot be expressed, and an offset without a colon is refused
  // too.
  for (const char* in : {"", "2024-01-02", "2024-01-02 03:04:05Z", "2024-01-02T03:04:05",
                         "2024-13-02T03:04:05Z", "2023-02-29T00:00:00Z", "2024-01-00T00:00:00Z",
                         "2024-01-02T24:00:00Z", "2024-01-02T03:60:00Z", "2024-01-02T03:04:60Z",
                         "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05+0800",
                         "2024-01-02T03:04:05Zjunk", "2024-01-02T03:04:05+25:00"}) {
    EXPECT_FALSE(ParseRFC3339(in).has_value()) << in;
  }
  EXPECT_EQ(ParseRFC3339("2024-13-02T03:04:05Z").error().message(),
            R"(parsing time "2024-13-02T03:04:05Z": month out of range)");
}

// For -1'234'567'891 ns the seconds floor to -2 and the fraction is 765'432'109, giving
// 1969-12-31T23:59:58.765432109Z. Parsing adds the positive fraction back to the negative second.
TEST(RFC3339Test, NanoFormatRoundTrips) {
  for (int64_t ns : {int64_t{0}, int64_t{1}, kBase * 1'000'000'000 + 987'654'321,
                     int64_t{-1'234'567'891}}) {
    auto back = ParseRFC3339(FormatRFC3339Nano(FromUnixNanos(ns)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(back->time_since_epoch()).count(), ns);
  }
}

// Results are compared as text, so negative zero and NaN can be checked like other values.
// Rounding acts on the exact binary value: 0.125 is a true tie and goes to the even 0.12, whereas
// 1.005 is stored slightly below its decimal form and gives 1.00.
TEST(FormatFloatTest, MatchesKnownOutputs) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double f;
    char fmt;
    int prec;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Shortest 'g', which is also %v.
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1, 'g', -1, "1"},
      {1234567.0, 'g', -1, "1.234567e+06"},
      {123456789.0, 'g', -1, "1.23456789e+08"},
      {100000, 'g', -1, "100000"},
      {1e6, 'g', -1, "1e+06"},
      {1e-5, 'g', -1, "1e-05"},
      {0.0001, 'g', -1, "0.0001"},
      {0.000123, 'g', -1, "0.000123"},
      {0.1, 'g', -1, "0.1"},
      {0.30000000000000004, 'g', -1, "0.30000000000000004"},
      {123456.7, 'g', -1, "123456.7"},
      {-2.5, 'g', -1, "-2.5"},
      {1e21, 'g', -1, "1e+21"},
      {1e100, 'g', -1, "1e+100"},
      {1.7976931348623157e308, 'g', -1, "1.7976931348623157e+308"},
      {5e-324, 'g', -1, "5e-324"},
      {std::nan(""), 'g', -1, "NaN"},
      {inf, 'g', -1, "+Inf"},
      {-inf, 'g', -1, "-Inf"},
      // Shortest 'f' and 'e'.
      {1e21, 'f', -1, "1000000000000000000000"},
      {123456789012345678901.0, 'f', -1, "123456789012345680000"},
      {1e-7, 'f', -1, "0.0000001"},
      {1.5, 'f', -1, "1.5"},
      {0, 'f', -1, "0"},
      {1234.5678, 'e', -1, "1.2345678e+03"},
      {0, 'e', -1, "0e+00"},
      {1, 'e', -1, "1e+00"},
      {1e-7, 'e', -1, "1e-07"},
      {1e-100, 'e', -1, "1e-100"},
      {1234.5678, 'E', -1, "1.2345678E+03"},
      // Fixed precision, correctly rounded (ties to even on exact halves).
      {3.14159, 'f', 2, "3.14"},
      {2.5, 'f', 0, "2"},
      {3.5, 'f', 0, "4"},
      {0.125, 'f', 2, "0.12"},
      {0.375, 'f', 2, "0.38"},
      {1.005, 'f', 2, "1.00"},
      {0, 'f', 3, "0.000"},
      {-1.5, 'f', 1, "-1.5"},
      {1e20, 'f', 1, "100000000000000000000.0"},
      {123456, 'e', 3, "1.235e+05"},
      {0, 'e', 3, "0.000e+00"},
      {1, 'e', 0, "1e+00"},
      {123456, 'g', 3, "1.23e+05"},
      {0.0001234, 'g', 3, "0.000123"},
      {100, 'g', 3, "100"},
      {1, 'g', 3, "1"},
      {1e-5, 'g', 3, "1e-05"},
      {123.456, 'g', 5, "123.46"},
      {123, 'g', 0, "1e+02"},
      {inf, 'f', 2, "+Inf"},
      {1.5, 'x', -1, "%x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec), c.want)
        << c.want << " (" << c.fmt << ", " << c.prec << ")";
  }
  EXPECT_EQ(FormatFloatV(1234567.0), "1.234567e+06");
}

TEST(FormatFloatTest, LargePrecisionsDoNotOverflow) {
  // The size is "0." plus 1100 places. This takes the fixed-precision path, whose buffer grows
  // with the requested precision.
  std::string f = FormatFloat(5e-324, 'f', 1100);
  EXPECT_EQ(f.size(), 1102u);
  EXPECT_EQ(f.substr(0, 6), "0.0000");
  // One digit, the point, 1000 places and "e-01" make 1006 characters. The request exceeds the cap
  // on computed digits, so the tail consists of padding zeros, which the check of the last six
  // characters confirms.
  std::string e = FormatFloat(1.0 / 3, 'e', 1000);
  EXPECT_EQ(e.size(), 1006u);
  EXPECT_EQ(e.substr(0, 8), "3.333333");
  EXPECT_EQ(e.substr(e.size() - 6), "00e-01");
  // The general format drops padding zeros, so a huge precision leaves a short number short.
  EXPECT_EQ(FormatFloat(0.5, 'g', 1000), "0.5");
}

// The two cases around 2^53 mark where whole floats switch from integer to exponent style, and
// 2^64 - 1 needs the unsigned branch. In the parsed object "b" comes first in the source but "a"
// in the result, because keys are sorted; the nested 12345678.0 is printed as an integer as well.
TEST(FormatValueTest, MatchesPercentV) {
  struct Case {
    nlohmann::json in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, "<nil>"},
      {true, "true"},
      {false, "false"},
      {"a b", "a b"},
      {12345678.0, "12345678"},
      {-3.0, "-3"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9.007199254740992e+15"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1234567.5, "1.2345675e+06"},
      {1e21, "1e+21"},
      {int64_t{1} << 60, "1152921504606846976"},
      {-42, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json::object(), "map[]"},
      {nlohmann::json::parse(R"({"b":[1,"x",null,true],"a":{"n":12345678.0,"m":0.5}})"),
       "map[a:map[m:0.5 n:12345678] b:[1 x <nil> true]]"},
      {nlohmann::json::parse(R"([[1,2],{"k":"v"}])"), "[[1 2] map[k:v]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace mavrel::gofmt
