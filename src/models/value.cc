/*
 * Turns stored values into text and back: timestamps, hex-encoded bytes and fresh UUID strings,
 * plus a test for zero values. Both time formatters go through Split, which breaks a time into UTC
 * calendar fields, and the stored form is first cut to the precision kept for the dialect.
 * ParseStoredTime reads that text back, also accepting looser variants, and reports malformed
 * input as a failed Result. No state is shared between calls.
 */
#include "src/models/value.h"

#include <uuid/uuid.h>

#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace mavrel::models {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;

struct Parts {
  int year;
  unsigned month, day;
  int64_t hour, minute, second, nanos;
};

Parts Split(Time t) {
  auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  // Flooring, not truncating toward zero, keeps the remainder non-negative before 1970: one
  // nanosecond before the epoch becomes 1969-12-31 with 23:59:59.999999999 left over.
  auto day = floor<days>(ns);
  std::chrono::year_month_day ymd{day};
  int64_t rest = (ns - day).count();
  Parts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<unsigned>(ymd.month());
  p.day = static_cast<unsigned>(ymd.day());
  p.nanos = rest % 1000000000;
  rest /= 1000000000;
  p.second = rest % 60;
  p.minute = (rest / 60) % 60;
  p.hour = rest / 3600;
  return p;
}

// Reads exactly width decimal digits, with no sign or spaces. pos and out change only on success.
bool ReadInt(std::string_view s, size_t& pos, size_t width, int64_t& out) {
  if (pos + width > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  pos += width;
  out = v;
  return true;
}

}  // namespace

// An unset value counts as zero, and so do an empty string, a number equal to 0 and a time equal
// to the epoch, so callers cannot tell these from unset.
bool IsZero(const Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return true;
        else if constexpr (std::is_same_v<T, std::string>) return x.empty();
        else if constexpr (std::is_same_v<T, Time>) return x == Time{};
        else return x == T{};
      },
      v);
}

// Postgres keeps microseconds, so finer digits are dropped by rounding toward the past, also for
// times before 1970. Other dialects keep the time unchanged.
Time TruncateForDialect(Time t, Dialect d) {
  if (d == Dialect::kPostgres) {
    auto ns = std::chrono::time_point_cast<nanoseconds>(t);
    return Time(floor<std::chrono::microseconds>(ns.time_since_epoch()));
  }
  return t;
}

// The fraction has a fixed width, six digits for Postgres and nine otherwise, so within one
// dialect text order matches time order for years 0000 to 9999.
std::string FormatStoredTime(Time t, Dialect d) {
  Parts p = Split(TruncateForDialect(t, d));
  if (d == Dialect::kPostgres) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", p.year, p.month, p.day,
                       p.hour, p.minute, p.second, p.nanos / 1000);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z", p.year, p.month, p.day,
                     p.hour, p.minute, p.second, p.nanos);
}

std::string FormatRFC3339Nano(Time t) {
  Parts p = Split(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.year, p.month,
                                p.day, p.hour, p.minute, p.second);
  if (p.nanos != 0) {
    // Padding to nine digits first keeps leading zeros: 50000000 ns becomes 050000000, then .05
    // once trailing zeros are stripped.
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

Result<Time> ParseStoredTime(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parse stored time \"{}\"", s)); };
  size_t pos = 0;
  int64_t y, mo, d, h, mi, sec;
  // Each bounds check must come before its s[pos++], since the short-circuit order is what stops a
  // read past the end.
  if (!ReadInt(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !ReadInt(s, pos, 2, mo) ||
      pos >= s.size() || s[pos++] != '-' || !ReadInt(s, pos, 2, d)) {
    return bad();
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return bad();
  ++pos;
  if (!ReadInt(s, pos, 2, h) || pos >= s.size() || s[pos++] != ':' || !ReadInt(s, pos, 2, mi) ||
      pos >= s.size() || s[pos++] != ':' || !ReadInt(s, pos, 2, sec)) {
    return bad();
  }
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      // Digits after the ninth are consumed but ignored, so longer fractions are cut, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales short fractions to nanoseconds: .5 reads as 5 with one digit, then eight
    // multiplications give 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  // Text with no zone suffix is taken as UTC.
  int64_t offset_seconds = 0;
  if (pos < s.size()) {
    char z = s[pos];
    if (z == 'Z' || z == 'z') {
      ++pos;
    } else if (z == '+' || z == '-') {
      ++pos;
      int64_t oh = 0, om = 0, os = 0;
      if (!ReadInt(s, pos, 2, oh)) return bad();
      // Colons, minutes and seconds are optional, so +02, +0230 and +02:30 all parse.
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size() && !ReadInt(s, pos, 2, om)) return bad();
      if (pos < s.size() && s[pos] == ':') ++pos;
      if (pos < s.size() && !ReadInt(s, pos, 2, os)) return bad();
      offset_seconds = (oh * 3600 + om * 60 + os) * (z == '-' ? -1 : 1);
    } else {
      return bad();
    }
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 24 || mi > 59 || sec > 60) return bad();
  // The offset is subtracted to reach UTC: 12:00:00+02:00 gives 10:00:00Z.
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(sec - offset_seconds) + nanoseconds(nanos);
  return std::chrono::time_point_cast<Time::duration>(tp);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Iterating as unsigned char keeps bytes from 0x80 up from becoming negative table indexes.
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  // Postgres writes bytea in hex with a leading \x. A bare prefix or empty input decodes to an
  // empty string.
  if (hex.starts_with("\\x")) hex.remove_prefix(2);
  if (hex.size() % 2 != 0) return Fail("decode hex bytes: odd length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail("decode hex bytes: invalid digit");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string NewUUID() {
  uuid_t u;
  uuid_generate_random(u);
  // 36 characters of UUID text plus the terminating NUL, which the returned string leaves out.
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string(buf, 36);
}

}  // namespace mavrel::models
