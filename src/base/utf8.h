// UTF-8 text handling: decoding and encoding runes, validity, rune counts, cuts that never split
// a code point, and Unicode character classes and case mapping.
//
// Decoding follows one rule everywhere: a byte that does not start a valid, shortest-form
// encoding of a code point (surrogates and values above U+10FFFF are invalid) decodes as
// U+FFFD with a width of one byte, so invalid input advances one byte at a time.
// Thread-safe (pure functions).
#ifndef MAVREL_BASE_UTF8_H_
#define MAVREL_BASE_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace mavrel::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr int kUTFMax = 4;

// A decoded rune and the number of bytes it took.
struct Decoded {
  char32_t rune;
  int size;
};

// The first rune of `s`. Empty input gives {kRuneError, 0}; an invalid byte {kRuneError, 1}.
Decoded DecodeRune(std::string_view s);
// The last rune of `s`, with the same conventions.
Decoded DecodeLastRune(std::string_view s);

// True for a code point that can be encoded (not a surrogate, not above kMaxRune).
bool ValidRune(char32_t r);
// Appends the UTF-8 form of `r`; a rune that is not valid is written as U+FFFD.
void AppendRune(char32_t r, std::string* out);
std::string EncodeRune(char32_t r);
// Bytes the UTF-8 form of `r` takes (3 for an invalid rune, the size of U+FFFD).
int RuneLen(char32_t r);

// True when `s` is entirely valid UTF-8.
bool ValidUTF8(std::string_view s);
// Number of runes; each invalid byte counts as one.
size_t RuneCount(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end inside a rune.
std::string CutBytes(std::string_view s, size_t max_bytes);
// The first `n` runes of `s` (all of it when it has fewer).
std::string TruncateRunes(std::string_view s, size_t n);
// `s` unchanged when it fits in head_bytes + tail_bytes; otherwise its first (at most)
// head_bytes and last (at most) tail_bytes joined by `sep`, both cut at rune boundaries.
std::string HeadTail(std::string_view s, size_t head_bytes, size_t tail_bytes,
                     std::string_view sep);
// `s` with each invalid byte replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);

// Unicode classes of a rune.
bool IsSpace(char32_t r);   // '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 and the White_Space runes
bool IsLetter(char32_t r);  // category L
bool IsDigit(char32_t r);   // category Nd
bool IsNumber(char32_t r);  // category N
bool IsPunct(char32_t r);   // category P
bool IsUpper(char32_t r);   // category Lu
bool IsLower(char32_t r);   // category Ll
// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// Simple (one-to-one) case mapping of a rune.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// Every rune of `s` mapped; invalid bytes come out as U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// The same, as a string of its own.
inline std::string TrimSpaceCopy(std::string_view s) { return std::string(TrimSpace(s)); }
// Equality under simple Unicode case folding ("Straße" vs "STRASSE" is false, "K" vs the
// Kelvin sign is true).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace mavrel::utf8

#endif  // MAVREL_BASE_UTF8_H_
