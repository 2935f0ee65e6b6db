/*
 * Decodes, encodes, cuts and classifies UTF-8 text. Nearly everything rests on DecodeRune, which
 * reports an invalid byte as U+FFFD with width 1; since it consumes at least one byte of non-empty
 * input, the loops that advance by its size always end. Byte-limited cuts go through
 * StraddlingRune to find the nearest rune boundary, and character classes beyond ASCII come from
 * utf8proc's categories. The functions share no mutable state.
 */
#include "src/base/utf8.h"

#include <cstdint>
#include <cstring>

#include <utf8proc.h>

namespace mavrel::utf8 {
namespace {

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

utf8proc_category_t Category(char32_t r) {
  // Checked before the cast to a signed type, where a large value could turn negative.
  if (r > kMaxRune) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

// The rune that straddles `pos` (begins before it and ends after it), as {start, end}; when no
// rune straddles `pos`, start == end == pos.
struct Span {
  size_t start;
  size_t end;
};
// Steps back over continuation bytes to a lead byte and decodes from there. For "a€" (61 E2 82 AC)
// and pos 2, it stops at j = 1, decodes three bytes and returns {1, 4}.
Span StraddlingRune(std::string_view s, size_t pos) {
  if (pos == 0 || pos >= s.size() || !IsContinuation(static_cast<unsigned char>(s[pos]))) {
    return {pos, pos};
  }
  // A valid rune has at most three continuation bytes after its lead byte.
  size_t lowest = pos >= 3 ? pos - 3 : 0;
  for (size_t j = pos; j-- > lowest;) {
    if (!IsContinuation(static_cast<unsigned char>(s[j]))) {
      Decoded d = DecodeRune(s.substr(j));
      size_t end = j + static_cast<size_t>(d.size);
      // Fails for a stray continuation byte after a complete or broken sequence; no rune crosses
      // pos then, and the cut stays where it was asked for.
      if (end > pos) return {j, end};
      break;
    }
  }
  return {pos, pos};
}

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // 80 to BF are continuation bytes, C0 and C1 could start only overlong forms, and F5 upwards
  // would exceed U+10FFFF.
  if (c0 < 0xC2 || c0 > 0xF4) return {kRuneError, 1};
  // Accepted range of the second byte depends on the lead byte (no overlongs, no surrogates,
  // nothing above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  // For instance E0 9F BF would spell U+07FF, which fits in two bytes, ED A0 80 the surrogate
  // U+D800, and F4 90 80 80 the value 0x110000.
  if (c0 == 0xE0) lo = 0xA0;
  else if (c0 == 0xED) hi = 0x9F;
  else if (c0 == 0xF0) lo = 0x90;
  else if (c0 == 0xF4) hi = 0x8F;
  if (n < 2 || p[1] < lo || p[1] > hi) return {kRuneError, 1};
  if (c0 < 0xE0) {
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (n < 3 || !IsContinuation(p[2])) return {kRuneError, 1};
  if (c0 < 0xF0) {
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (n < 4 || !IsContinuation(p[3])) return {kRuneError, 1};
  return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4};
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t lowest = end >= kUTFMax ? end - kUTFMax : 0;
  size_t start = end - 1;
  while (start > lowest && IsContinuation(static_cast<unsigned char>(s[start]))) --start;
  Decoded d = DecodeRune(s.substr(start));
  // The decoded rune must end exactly at the end of the input. For "a" followed by a lone 80, the
  // scan backs up to 'a', whose one byte ends too early, so the last byte is reported as invalid
  // by itself.
  if (start + static_cast<size_t>(d.size) != end) return {kRuneError, 1};
  return d;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

int RuneLen(char32_t r) {
  if (!ValidRune(r)) return 3;
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  if (r < 0x10000) return 3;
  return 4;
}

void AppendRune(char32_t r, std::string* out) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(r, &out);
  return out;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    // ASCII was handled above, so width 1 can only mean an invalid byte. A U+FFFD properly encoded
    // in the input has width 3 and passes.
    if (d.size == 1) return false;
    i += static_cast<size_t>(d.size);
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII eight bytes at a time: budgets count whole documents.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // Tests the top bit of all eight bytes at once, whatever the byte order. A hit leaves the
      // block to the single-rune step below, after which the fast path is tried again.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
      count += 8;
    }
    if (i >= s.size()) break;
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : static_cast<size_t>(DecodeRune(s.substr(i)).size);
    ++count;
  }
  return count;
}

std::string CutBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  return std::string(s.substr(0, StraddlingRune(s, max_bytes).start));
}

std::string TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    i += static_cast<size_t>(DecodeRune(s.substr(i)).size);
  }
  return std::string(s.substr(0, i));
}

std::string HeadTail(std::string_view s, size_t head_bytes, size_t tail_bytes,
                     std::string_view sep) {
  // Subtracts rather than adding the two limits, which could overflow; the first two tests keep
  // the subtraction from wrapping. With 10 bytes, head 6 and tail 4, 10 - 4 <= 6 holds and the
  // text is returned whole.
  if (head_bytes > s.size() || tail_bytes > s.size() || s.size() - tail_bytes <= head_bytes) {
    return std::string(s);
  }
  size_t head_end = StraddlingRune(s, head_bytes).start;
  // The head cut moves back and the tail cut moves forward, so neither part exceeds its limit and
  // they cannot overlap. The separator comes on top of both limits.
  size_t tail_start = StraddlingRune(s, s.size() - tail_bytes).end;
  std::string out;
  out.reserve(head_end + sep.size() + (s.size() - tail_start));
  out.append(s.substr(0, head_end));
  out.append(sep);
  out.append(s.substr(tail_start));
  return out;
}

std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      // These three bytes are U+FFFD, so each invalid byte grows the output by two bytes.
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(s.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), while the neighbours '@' and '[' land on
  // '`' and '{', just outside the range.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  auto c = Category(r);
  // Relies on utf8proc numbering its letter categories consecutively from LU to LO; the number,
  // punctuation and printable tests use ranges in the same way.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsNumber(char32_t r) {
  auto c = Category(r);
  return c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO;
}

bool IsPunct(char32_t r) {
  auto c = Category(r);
  return c >= UTF8PROC_CATEGORY_PC && c <= UTF8PROC_CATEGORY_PO;
}

bool IsUpper(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_LU; }
bool IsLower(char32_t r) { return Category(r) == UTF8PROC_CATEGORY_LL; }

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto c = Category(r);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 0x20 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 0x20 : r;
  if (!ValidRune(r)) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

namespace {
// The map must send ASCII to ASCII, because that result is cast to a single byte. Other runes are
// re-encoded and may change length.
template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    AppendRune(map(d.rune), &out);
    i += static_cast<size_t>(d.size);
  }
  return out;
}
}  // namespace

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return ToLower(r); });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return ToUpper(r); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  // An invalid byte decodes as U+FFFD, which is not a space, so trimming stops there at either
  // end. The result is a view into the caller's text.
  while (!s.empty()) {
    Decoded d = DecodeLastRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_suffix(static_cast<size_t>(d.size));
  }
  return s;
}

namespace {
// One representative per simple case-folding class. Upper-casing first joins the variants
// that only fold (long s, final sigma, micro sign, Kelvin sign) with their letter; the dotted
// and dotless i of Turkish fold only under the language-specific rules, so they stand alone.
char32_t SimpleFoldKey(char32_t r) {
  if (r == 0x130 || r == 0x131) return r;
  // Final sigma U+03C2 goes up to U+03A3 and down to U+03C3, the key that the ordinary sigma gets.
  return ToLower(ToUpper(r));
}
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Each side has its own index because equal runes can differ in width: "K" takes one byte, the
  // Kelvin sign three. Invalid bytes all decode to U+FFFD and so compare equal to one another.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Decoded da = DecodeRune(a.substr(i));
    Decoded db = DecodeRune(b.substr(j));
    i += static_cast<size_t>(da.size);
    j += static_cast<size_t>(db.size);
    char32_t ra = da.rune, rb = db.rune;
    if (ra == rb) continue;
    if (SimpleFoldKey(ra) != SimpleFoldKey(rb)) return false;
  }
  // Both sides must be used up, otherwise a prefix would count as equal.
  return i == a.size() && j == b.size();
}

}  // namespace mavrel::utf8
