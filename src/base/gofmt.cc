/*
 * Turns strings, durations, timestamps, floating-point numbers and JSON values into fixed text
 * forms, and reads durations and timestamps back. Output is built by appending to a string or by
 * filling a small buffer from its end. The parsers consume their input from the left and return
 * either a value or an error that quotes the original text. Floats in shortest or
 * significant-digit form are first reduced to a digit string with a decimal exponent, which a
 * layout step then prints in fixed or exponent style. JSON formatting walks the value recursively
 * and hands floats that are not small whole numbers to that float code. Apart from the process
 * time zone used for local timestamps, results depend on the arguments alone.
 */
#include "src/base/gofmt.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "src/base/utf8.h"

namespace mavrel::gofmt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Emits exactly two lowercase digits, high nibble first: 0xE4 becomes "e4". The parameter is
// unsigned so that the shift cannot produce a negative index into the table for bytes of 0x80 and
// above.
void AppendHexByte(std::string* out, unsigned char b) {
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xF]);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Quote

std::string Quote(std::string_view s) {
  std::string out;
  // Enough for the text and its two quotes when nothing needs escaping; escapes make the string
  // grow past it.
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // ASCII bytes skip the decoder. For the rest, the decoder sees the whole remaining text, so it
    // can tell a complete sequence from one cut off at the end.
    utf8::Decoded d = c < 0x80 ? utf8::Decoded{c, 1} : utf8::DecodeRune(s.substr(i));
    // The size separates a bad byte from a genuine U+FFFD in the input, which is three bytes long
    // and goes on to the printable test. Just one byte is consumed here, so a truncated sequence
    // E4 B8 comes out as \xe4\xb8, one escape per byte.
    if (d.size == 1 && d.rune == utf8::kRuneError) {
      out.append("\\x");
      AppendHexByte(&out, c);
      ++i;
      continue;
    }
    char32_t r = d.rune;
    // Tested ahead of IsPrint, because a printable rune is copied as it stands and a bare quote or
    // backslash would make the result ambiguous.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (utf8::IsPrint(r)) {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default:
          if (r < ' ' || r == 0x7F) {
            out.append("\\x");
            AppendHexByte(&out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          } else {
            out.append("\\U");
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          }
      }
    }
    i += static_cast<size_t>(d.size);
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Durations

namespace {

// Writes the fraction of v/10^prec into the tail of buf (before w), omitting trailing zeros
// and the point when the fraction is zero. Returns the new write index and v/10^prec.
int FmtFrac(char* buf, int w, uint64_t* v, int prec) {
  // Digits come off the low end, so the zeros met before the first non-zero digit are the trailing
  // ones, and they are skipped. With v = 1500 and prec = 3 the digits are 0, 0, 5: the buffer
  // gains ".5" and v is left at 1 for FmtInt to print. With prec = 0 nothing is written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(*v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Writes the decimal digits of v backwards, ending just before index w, and returns the index of
// the first digit. Zero needs its own case because the loop would write nothing, and "1h0m0s"
// depends on those zeros. The caller must leave enough room in the buffer.
int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// The quoting that duration errors use: non-ASCII and control bytes as \x escapes.
std::string QuoteForDuration(std::string_view s) {
  std::string out = "\"";
  // Works on raw bytes without decoding, so a micro sign in the input shows as \xc2\xb5, and a
  // newline as \x0a where Quote would write \n. The unsigned loop variable matters: as signed
  // values, bytes from 0x80 up would be negative.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out.append("\\x");
      AppendHexByte(&out, c);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// 2^63 is the magnitude of the smallest int64_t, one more than the largest. ParseDuration
// accumulates unsigned magnitudes up to this value and settles the sign at the end.
constexpr uint64_t kOverflowLimit = uint64_t{1} << 63;

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The text is built right to left. The longest result, "-2562047h47m16.854775808s", takes 25
  // bytes.
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating in unsigned arithmetic also works for the minimum int64_t, whose magnitude 2^63 has
  // no signed counterpart.
  if (neg) u = 0 - u;
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    // Reserves the place in front of the 's' for the unit prefix, or for the digit when the
    // duration is zero. The branches below fill it and set prec to the number of decimal digits
    // between nanoseconds and the chosen unit.
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < 1'000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The micro sign U+00B5 takes two bytes.
      --w;
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, &u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // FmtFrac divides u by 10^9 as it goes, so from here on u counts whole seconds. The order is
    // fixed by the backwards writing: fraction, seconds, minutes, hours. For 90 s, u % 60 gives
    // "30s" and the remaining 1 gives "1m".
    w = FmtFrac(buf, w, &u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      // Nested inside the minutes branch, so hours never appear without minutes and seconds: one
      // hour prints as "1h0m0s". Hours are the largest unit and are not reduced further.
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  // Quotes the text as it was passed in, including a sign or leading parts that have already been
  // stripped from s.
  auto invalid = [&] { return Fail("time: invalid duration " + QuoteForDuration(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A zero, with or without a sign, is the one number accepted without a unit. This has to come
  // before the loop, which would report a missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  // Each pass consumes one number and its unit and adds it to the total, so "1h2m3.5s" takes three
  // passes. Units may come in any order and may repeat, since nothing here compares them.
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // The integer part.
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checking before the multiplication keeps v * 10 plus a digit inside 64 bits; the second
      // check then catches values that end up just above 2^63.
      if (v > kOverflowLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kOverflowLimit) return invalid();
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Surplus fraction digits are still consumed but no longer change f or scale. The two stay
        // in step, so f / scale remains the fraction, merely cut to the digits that fit.
        if (overflow) continue;
        if (f > (kOverflowLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kOverflowLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // A number needs digits on at least one side of the point: "1.s" and ".5s" pass, a lone "."
    // does not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit is whatever runs up to the next digit or point, so in "1h30x" the second unit is
    // "x", and a unit such as "hm" is looked up as a whole and rejected.
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail("time: missing unit in duration " + QuoteForDuration(orig));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1'000;
    else if (u == "ms") unit = 1'000'000;
    else if (u == "s") unit = 1'000'000'000;
    else if (u == "m") unit = 60'000'000'000ULL;
    else if (u == "h") unit = 3'600'000'000'000ULL;
    else {
      return Fail("time: unknown unit " + QuoteForDuration(u) + " in duration " +
                  QuoteForDuration(orig));
    }
    // Dividing the limit avoids overflowing the product. For hours the quotient is 2562047, so
    // "3000000h" fails here.
    if (v > kOverflowLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Scales the unit down first, then multiplies: for "1.5h", f = 5 and scale = 10 give 5 *
      // 360'000'000'000 ns, half an hour. The cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflowLimit) return invalid();
    }
    d += v;
    if (d > kOverflowLimit) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  // A positive result must stay below 2^63, whereas the negative branch above accepts exactly 2^63
  // and yields the minimum int64_t.
  if (d > kOverflowLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// ---------------------------------------------------------------------------------------------
// RFC 3339

namespace {

// Pads with zeros on the left to the given width; a longer number is written in full. A minus sign
// goes in front of the zeros and does not count towards the width.
void AppendPadded(std::string* out, int64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v < 0 ? -v : v);
  (void)ec;
  if (v < 0) out->push_back('-');
  for (int n = static_cast<int>(end - buf); n < width; ++n) out->push_back('0');
  out->append(buf, end);
}

// Rounds towards negative infinity where the built-in division rounds towards zero. Times before
// 1970 rely on it: -500'000'000 ns becomes second -1 with a remainder of +500'000'000, which
// prints as 23:59:59.5 on the last day of 1969.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string FormatRFC3339Impl(std::chrono::system_clock::time_point t, bool utc, bool nano) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, 1'000'000'000);
  int64_t frac = ns - secs * 1'000'000'000;
  int64_t offset = 0;
  if (!utc) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm_local;
    // The offset is looked up for this particular instant, so daylight saving is taken into
    // account. If the lookup fails, the offset stays 0 and the time is written as UTC.
    if (localtime_r(&tt, &tm_local) != nullptr) offset = tm_local.tm_gmtoff;
  }
  // Shifting the seconds by the offset before splitting them into day and time of day lets the
  // date roll over along with the clock. The floor division keeps the second of day in 0 to 86399
  // for earlier dates as well.
  int64_t local = secs + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t sod = local - days * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};

  std::string out;
  out.reserve(36);
  AppendPadded(&out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  AppendPadded(&out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  AppendPadded(&out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  AppendPadded(&out, sod / 3600, 2);
  out.push_back(':');
  AppendPadded(&out, sod / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(&out, sod % 60, 2);
  if (nano && frac != 0) {
    // All nine digits are produced first so that leading zeros survive: 1 ns gives "000000001".
    // Trailing zeros are then cut, and as frac is non-zero here at least one digit remains after
    // the point.
    char digits[9];
    int64_t f = frac;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  if (offset == 0) {
    out.push_back('Z');
  } else {
    int64_t minutes = offset / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    AppendPadded(&out, minutes / 60, 2);
    out.push_back(':');
    AppendPadded(&out, minutes % 60, 2);
  }
  return out;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t, bool utc) {
  return FormatRFC3339Impl(t, utc, true);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, bool utc) {
  return FormatRFC3339Impl(t, utc, false);
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return Fail("parsing time " + Quote(s) + ": " + std::string(why));
  };
  size_t pos = 0;
  // Reads exactly n digits at pos. On failure neither pos nor the output changes, and no sign or
  // space is accepted.
  auto digits = [&](size_t n, int* out) -> bool {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    *out = v;
    return true;
  };
  auto expect = [&](char c) -> bool {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, &year) || !expect('-') || !digits(2, &month) || !expect('-') ||
      !digits(2, &day) || !expect('T') || !digits(2, &hour) || !expect(':') ||
      !digits(2, &minute) || !expect(':') || !digits(2, &second)) {
    return fail("not in the form 2006-01-02T15:04:05Z07:00");
  }
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 10^8 ns and each later one a tenth of that. After nine digits
      // scale reaches 0, so further digits are accepted but ignored: the fraction is truncated,
      // not rounded.
      if (scale > 0) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return fail("missing fraction digits");
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    bool neg = s[pos] == '-';
    ++pos;
    int oh, om;
    if (!digits(2, &oh) || !expect(':') || !digits(2, &om)) {
      return fail("not in the form 2006-01-02T15:04:05Z07:00");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (neg) offset = -offset;
  } else {
    return fail("not in the form 2006-01-02T15:04:05Z07:00");
  }
  if (pos != s.size()) return fail("extra text after the time zone");
  // Ranges are checked after the whole text has matched the pattern, and month before day, so that
  // a bad month is reported as such and not as an invalid date.
  if (month < 1 || month > 12) return fail("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year{year},
                                  std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // The calendar check covers month lengths and leap years, so February 29 passes in 2024 and
  // fails in 2023.
  if (day < 1 || !ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  // The fields are local to the stated zone, so the offset is subtracted to get UTC:
  // 11:04:05+08:00 becomes 03:04:05.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  auto since = std::chrono::seconds(secs) + std::chrono::nanoseconds(frac_ns);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// ---------------------------------------------------------------------------------------------
// Floats

namespace {

// Decimal digits of a non-negative finite value: value = 0.d[0]d[1]... * 10^dp.
// nd == 0 means zero.
struct Digits {
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Parses to_chars' scientific form "d[.ddd]e±XX".
void ParseScientific(const char* begin, const char* end, Digits* out) {
  out->nd = 0;
  const char* p = begin;
  // Collects the mantissa digits without the point: "1.234e+03" gives digits 1234 and, with the
  // point moved in front of the first digit, dp = 3 + 1 = 4. The sign is read by hand because
  // from_chars does not accept a leading '+'.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') out->d[out->nd++] = *p;
  }
  int exp = 0;
  if (p < end) {
    ++p;
    bool neg = *p == '-';
    ++p;
    std::from_chars(p, end, exp);
    if (neg) exp = -exp;
  }
  out->dp = exp + 1;
  // Trailing zeros carry no information in this form.
  while (out->nd > 0 && out->d[out->nd - 1] == '0') --out->nd;
  if (out->nd == 0) out->dp = 0;
}

void ShortestDigits(double abs, Digits* out) {
  if (abs == 0) {
    out->nd = 0;
    out->dp = 0;
    return;
  }
  char buf[64];
  // Without a precision argument to_chars yields the fewest digits that read back as the same
  // double.
  auto r = std::to_chars(buf, buf + sizeof(buf), abs, std::chars_format::scientific);
  ParseScientific(buf, r.ptr, out);
}

// `sig` significant digits, correctly rounded.
void PrecisionDigits(double abs, int sig, Digits* out) {
  if (abs == 0) {
    out->nd = 0;
    out->dp = 0;
    return;
  }
  // An exact double has at most 767 significant digits; further ones are zeros that the
  // formatters pad themselves.
  sig = std::clamp(sig, 1, 780);
  char buf[900];
  // The scientific form has one digit before the point, so sig significant digits mean a precision
  // of sig - 1. Trailing zeros are then stripped by ParseScientific, so nd may come out smaller
  // than sig.
  auto r = std::to_chars(buf, buf + sizeof(buf), abs, std::chars_format::scientific, sig - 1);
  ParseScientific(buf, r.ptr, out);
}

// Prints one digit, prec digits after the point and an exponent of at least two digits. Positions
// beyond the stored digits become zeros. As the digits are read as 0.d..., the printed exponent is
// dp - 1; zero is given exponent 0.
void FmtE(std::string* out, const Digits& digs, int prec, char fmt) {
  out->push_back(digs.nd == 0 ? '0' : digs.d[0]);
  if (prec > 0) {
    out->push_back('.');
    int i = 1;
    int m = std::min(digs.nd, prec + 1);
    if (i < m) {
      out->append(digs.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out->push_back('0');
  }
  out->push_back(fmt);
  int exp = digs.dp - 1;
  if (digs.nd == 0) exp = 0;
  if (exp < 0) {
    out->push_back('-');
    exp = -exp;
  } else {
    out->push_back('+');
  }
  if (exp < 10) {
    out->push_back('0');
    out->push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out->push_back(static_cast<char>('0' + exp / 10));
    out->push_back(static_cast<char>('0' + exp % 10));
  } else {
    out->push_back(static_cast<char>('0' + exp / 100));
    out->push_back(static_cast<char>('0' + exp / 10 % 10));
    out->push_back(static_cast<char>('0' + exp % 10));
  }
}

void FmtF(std::string* out, const Digits& digs, int prec) {
  if (digs.dp > 0) {
    int m = std::min(digs.nd, digs.dp);
    out->append(digs.d, static_cast<size_t>(m));
    for (; m < digs.dp; ++m) out->push_back('0');
  } else {
    out->push_back('0');
  }
  if (prec > 0) {
    out->push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Maps the i-th decimal place to a stored digit. For 0.0001 the digits are "1" with dp = -3,
      // so places 1 to 4 look up indexes -3 to 0 and print 0001. Indexes outside the stored digits
      // print as zero.
      int j = digs.dp + i - 1;
      out->push_back(j >= 0 && j < digs.nd ? digs.d[j] : '0');
    }
  }
}

}  // namespace

void AppendFloat(std::string* out, double f, char fmt, int prec) {
  if (std::isnan(f)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out->append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Uses the sign bit rather than a comparison, so negative zero keeps its minus.
  if (std::signbit(f)) out->push_back('-');
  double abs = std::fabs(f);
  const bool shortest = prec < 0;
  const char lower = static_cast<char>(fmt | 0x20);
  if (lower != 'e' && lower != 'f' && lower != 'g') {
    out->push_back('%');
    out->push_back(fmt);
    return;
  }
  // Here prec counts places after the point, so the number of significant digits varies with the
  // magnitude. to_chars handles that directly, without going through Digits.
  if (lower == 'f' && !shortest) {
    // Fixed digits after the point: the exact value correctly rounded.
    // At most 309 integer digits, the point and `prec` fraction digits.
    std::string buf(static_cast<size_t>(prec) + 320, '\0');
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), abs, std::chars_format::fixed,
                           prec);
    out->append(buf.data(), r.ptr);
    return;
  }
  Digits digs;
  if (shortest) {
    ShortestDigits(abs, &digs);
  } else if (lower == 'e') {
    PrecisionDigits(abs, prec + 1, &digs);
  } else {
    if (prec == 0) prec = 1;
    PrecisionDigits(abs, prec, &digs);
  }
  const char exp_char = fmt == 'E' || fmt == 'G' ? 'E' : 'e';
  switch (lower) {
    case 'e':
      FmtE(out, digs, shortest ? std::max(digs.nd - 1, 0) : prec, exp_char);
      return;
    case 'f':
      FmtF(out, digs, shortest ? std::max(digs.nd - digs.dp, 0) : prec);
      return;
    default: {
      if (shortest) prec = digs.nd;
      int eprec = prec;
      if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
      // With the shortest digits the choice of form uses a precision of 6.
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      // Exponent style is for very small or large values. In shortest form 100000 has exp = 5 and
      // stays fixed, while 1234567 has exp = 6 and becomes 1.234567e+06; 0.0001 stays fixed at exp
      // = -4 and 0.00001 does not.
      if (exp < -4 || exp >= eprec) {
        if (prec > digs.nd) prec = digs.nd;
        FmtE(out, digs, prec - 1, exp_char);
        return;
      }
      // In this style prec counts significant digits, and padding zeros after the point are
      // dropped: 1 with precision 3 prints "1". With 123.456 and precision 5, the five digits less
      // dp = 3 leave two places, "123.46".
      if (prec > digs.dp) prec = digs.nd;
      FmtF(out, digs, std::max(prec - digs.dp, 0));
      return;
    }
  }
}

std::string FormatFloat(double f, char fmt, int prec) {
  std::string out;
  AppendFloat(&out, f, fmt, prec);
  return out;
}

std::string FormatFloatV(double f) { return FormatFloat(f, 'g', -1); }

// ---------------------------------------------------------------------------------------------
// %v of JSON values

namespace {

// 2^53, below which a double represents whole numbers without gaps.
constexpr double kTwo53 = 9007199254740992.0;

void AppendValue(std::string* out, const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
      out->append("<nil>");
      return;
    case Type::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return;
    case Type::string:
      // Copied without quotes or escapes, also inside arrays and maps, so the output cannot be
      // parsed back reliably: the string "1" and the number 1 look the same.
      out->append(v.get_ref<const std::string&>());
      return;
    case Type::number_integer:
      out->append(std::to_string(v.get<int64_t>()));
      return;
    case Type::number_unsigned:
      out->append(std::to_string(v.get<uint64_t>()));
      return;
    case Type::number_float: {
      double f = v.get<double>();
      // Whole floats are printed as integers so that large ones avoid exponent style. The bound
      // also keeps the cast to int64_t in range, and negative zero comes out as "0". From 2^53 up
      // the shortest float form is used.
      if (std::isfinite(f) && f == std::trunc(f) && std::fabs(f) < kTwo53) {
        out->append(std::to_string(static_cast<int64_t>(f)));
      } else {
        AppendFloat(out, f, 'g', -1);
      }
      return;
    }
    case Type::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(' ');
        first = false;
        AppendValue(out, e);
      }
      out->push_back(']');
      return;
    }
    case Type::object: {
      out->append("map[");
      bool first = true;
      // nlohmann::json keeps object members in a map ordered by key, so the output order does not
      // follow the order in the source text.
      for (const auto& [k, e] : v.items()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(k);
        out->push_back(':');
        AppendValue(out, e);
      }
      out->push_back(']');
      return;
    }
    case Type::binary: {
      out->push_back('[');
      bool first = true;
      for (auto b : v.get_binary()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(std::to_string(static_cast<unsigned>(b)));
      }
      out->push_back(']');
      return;
    }
  }
}

}  // namespace

std::string FormatValue(const nlohmann::json& v) {
  std::string out;
  AppendValue(&out, v);
  return out;
}

}  // namespace mavrel::gofmt
