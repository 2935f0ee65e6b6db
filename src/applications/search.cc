/*
 * Scores texts and vectors for a search and converts vectors to and from bytes. Both sides of a
 * text score pass through the same normalisation and are then split into sorted, distinct
 * character pairs, so the scoring itself only compares prepared data. Nothing is kept between
 * calls, and a text scored many times can be prepared once.
 */
#include "src/applications/search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/utf8.h"

namespace mavrel::applications {

namespace {

std::u32string NormalizedRunes(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(d.size));
    if (utf8::IsLetter(d.rune) || utf8::IsNumber(d.rune)) out.push_back(utf8::ToLower(d.rune));
  }
  return out;
}

// The first character fills the upper 32 bits, so order counts: "ab" gives 0x0000006100000062,
// "ba" a different key.
uint64_t Pair(char32_t a, char32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

std::vector<uint64_t> Bigrams(const std::u32string& s) {
  std::vector<uint64_t> out;
  // A single character stands for itself; the pair with a zero second half cannot come from
  // two real characters, since zero is never a letter or a number.
  if (s.size() == 1) out.push_back(Pair(s[0], U'\0'));
  for (size_t i = 0; i + 1 < s.size(); ++i) out.push_back(Pair(s[i], s[i + 1]));
  // std::unique drops only adjacent duplicates, and the binary search in FuzzyTextScore needs
  // sorted input.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

std::string NormalizeSearchText(std::string_view s) {
  std::string out;
  for (char32_t r : NormalizedRunes(s)) utf8::AppendRune(r, &out);
  return out;
}

PreparedSearchText PrepareSearchText(std::string_view text) {
  PreparedSearchText out{.runes = NormalizedRunes(text), .bigrams = {}};
  out.bigrams = Bigrams(out.runes);
  return out;
}

double FuzzyTextScore(const PreparedSearchText& q, const PreparedSearchText& t) {
  // Has to come before the find: an empty query is found in every text and would score 1. For
  // prepared texts it also ensures at least one query bigram, so the division below has no zero
  // divisor.
  if (q.runes.empty() || t.runes.empty()) return 0;
  if (t.runes.find(q.runes) != std::u32string::npos) return 1;
  size_t hits = 0;
  for (uint64_t b : q.bigrams) {
    hits += std::binary_search(t.bigrams.begin(), t.bigrams.end(), b) ? 1 : 0;
  }
  return static_cast<double>(hits) / static_cast<double>(q.bigrams.size());
}

double FuzzyTextScore(std::string_view query, std::string_view text) {
  return FuzzyTextScore(PrepareSearchText(query), PrepareSearchText(text));
}

double Cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  double dot = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i] * b[i]);
    aa += static_cast<double>(a[i] * a[i]);
    bb += static_cast<double>(b[i] * b[i]);
  }
  // A zero vector has no direction; dividing by its length would give NaN.
  if (aa == 0 || bb == 0) return 0;
  return dot / (std::sqrt(aa) * std::sqrt(bb));
}

std::string IndexFingerprint(std::string_view embedding_key, std::string_view search_text) {
  std::string data(embedding_key);
  data.push_back('\0');
  data.append(search_text);
  return crypto::Sha256Hex(data);
}

std::string EncodeVector(const std::vector<float>& v) {
  std::string out;
  out.reserve(v.size() * 4);
  for (float f : v) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    // Shifting fixes the byte order whatever the host's: 1.0f is 0x3F800000 and becomes 00 00 80
    // 3F.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  return out;
}

std::vector<float> DecodeVector(std::string_view bytes) {
  std::vector<float> out;
  if (bytes.empty() || bytes.size() % 4 != 0) return out;
  out.reserve(bytes.size() / 4);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Goes through unsigned char first: where char is signed, 0x80 would widen to 0xFFFFFF80 and
      // spill into the higher bytes.
      bits |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
    }
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

}  // namespace mavrel::applications
