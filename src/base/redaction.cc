#include "src/base/redaction.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>
#include <set>
#include <tuple>

#include "src/base/utf8.h"

namespace mavrel {

namespace {

// Distinct bytes a binary piece (or a part of one) needs.
constexpr size_t kMinBinaryDistinct = 12;
constexpr size_t kMinTextDistinct = 8;

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

size_t DistinctBytes(std::string_view s) {
  std::bitset<256> seen;
  for (unsigned char c : s) seen.set(c);
  return seen.count();
}

bool IsBinary(std::string_view s) {
  if (!utf8::ValidUTF8(s)) return true;
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && !IsAsciiSpace(c)) || c == 0x7f;
  });
}

// The character-mix part of the rule for a text piece.
bool MixedLikeAKey(std::string_view s) {
  bool lower = false, upper = false, digit = false, other = false;
  for (unsigned char c : s) {
    if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      other = true;
    }
  }
  if ((lower || upper) && digit) return true;
  return int{lower} + int{upper} + int{digit} + int{other} >= 3;
}

// The rule for a piece, or for a part of a long piece (`binary` says which of the two kinds
// the whole piece is, so that a part of a raw key is judged as binary even where it happens to
// be valid text).
bool Protectable(std::string_view s, bool binary) {
  if (s.size() < kMinSecretBytes) return false;
  if (binary) return DistinctBytes(s) >= kMinBinaryDistinct;
  if (std::any_of(s.begin(), s.end(),
                  [](char c) { return IsAsciiSpace(static_cast<unsigned char>(c)); })) {
    return false;
  }
  return DistinctBytes(s) >= kMinTextDistinct && MixedLikeAKey(s);
}

// The pieces of a configured value: split at white space, unless the value as a whole is
// binary (a raw key may hold bytes that look like white space).
std::vector<std::string_view> PiecesOf(std::string_view value) {
  std::vector<std::string_view> out;
  if (IsBinary(value)) {
    out.push_back(value);
    return out;
  }
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && IsAsciiSpace(static_cast<unsigned char>(value[i]))) ++i;
    size_t j = i;
    while (j < value.size() && !IsAsciiSpace(static_cast<unsigned char>(value[j]))) ++j;
    if (j > i) out.push_back(value.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool ProtectableSecret(std::string_view piece) { return Protectable(piece, IsBinary(piece)); }

std::vector<TextRange> MergeRanges(std::vector<TextRange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const TextRange& a, const TextRange& b) { return a.begin < b.begin; });
  std::vector<TextRange> out;
  for (const TextRange& r : ranges) {
    if (r.end <= r.begin) continue;
    if (!out.empty() && r.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::string ReplaceRanges(std::string_view text, const std::vector<TextRange>& ranges) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const TextRange& r : ranges) {
    out.append(text.substr(at, r.begin - at));
    out.append(kRedactedMark);
    at = r.end;
  }
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

uint64_t SecretMatcher::GramOf(const char* at) {
  uint64_t v = 0;
  std::memcpy(&v, at, kGramBytes);
  return v;
}

size_t SecretMatcher::FilterBit(uint64_t gram) {
  return static_cast<size_t>((gram * 0x9e3779b97f4a7c15ULL) >> (64 - std::countr_zero(kGramFilterBits)));
}

SecretMatcher::SecretMatcher(const std::vector<std::string>& values) {
  std::set<std::string_view> seen;
  std::vector<std::string_view> kept;
  for (const std::string& value : values) {
    for (std::string_view piece : PiecesOf(value)) {
      if (ProtectableSecret(piece) && seen.insert(piece).second) kept.push_back(piece);
    }
  }
  pieces_.assign(kept.begin(), kept.end());
  fragment_starts_.resize(pieces_.size());
  for (uint32_t p = 0; p < pieces_.size(); ++p) {
    const std::string& piece = pieces_[p];
    reach_ = std::max(reach_, piece.size());
    if (piece.size() >= kMinFragmentedSecretBytes) {
      const bool binary = IsBinary(piece);
      for (size_t at = 0; at + kMinSecretBytes <= piece.size(); ++at) {
        if (Protectable(std::string_view(piece).substr(at, kMinSecretBytes), binary)) {
          fragment_starts_[p].push_back(static_cast<uint32_t>(at));
        }
      }
    }
    for (size_t at = 0; at + kGramBytes <= piece.size(); ++at) {
      grams_.push_back({GramOf(piece.data() + at), p, static_cast<uint32_t>(at)});
    }
  }
  std::sort(grams_.begin(), grams_.end(), [](const Gram& a, const Gram& b) {
    return std::tie(a.bytes, a.piece, a.offset) < std::tie(b.bytes, b.piece, b.offset);
  });
  if (!grams_.empty()) {
    maybe_.assign(kGramFilterBits / 64, 0);
    for (const Gram& g : grams_) {
      const size_t bit = FilterBit(g.bytes);
      maybe_[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
  }
}

std::vector<TextRange> SecretMatcher::Find(std::string_view text) const {
  std::vector<TextRange> found;
  if (pieces_.empty() || text.size() < kMinSecretBytes) return found;
  // Whole matches of the pieces without parts, as (piece, begin): like a search that goes on
  // past each match, an occurrence that overlaps the one before of the same piece is left out.
  std::vector<std::pair<uint32_t, size_t>> whole;
  // The last match, as its piece and where that piece would begin in the text: the blocks
  // inside it hit the same piece at the same place again and were found already.
  struct Last {
    uint32_t piece = UINT32_MAX;
    size_t origin = 0;
    size_t end = 0;
  } last;
  const char* bytes = text.data();
  for (size_t q = 0; q + kGramBytes <= text.size(); q += kGramBytes) {
    const uint64_t gram = GramOf(bytes + q);
    const size_t bit = FilterBit(gram);
    if (((maybe_[bit >> 6] >> (bit & 63)) & 1) == 0) continue;
    auto first = std::lower_bound(grams_.begin(), grams_.end(), gram,
                                  [](const Gram& g, uint64_t v) { return g.bytes < v; });
    for (auto it = first; it != grams_.end() && it->bytes == gram; ++it) {
      // Unsigned: a piece cut off by the text's start has its origin before it, and the
      // difference still tells one alignment from another.
      const size_t origin = q - it->offset;
      if (it->piece == last.piece && origin == last.origin && q + kGramBytes <= last.end) continue;
      const std::string& piece = pieces_[it->piece];
      const std::vector<uint32_t>& parts = fragment_starts_[it->piece];
      size_t begin = q, from = it->offset;
      while (begin > 0 && from > 0 && bytes[begin - 1] == piece[from - 1]) --begin, --from;
      size_t end = q + kGramBytes, to = it->offset + kGramBytes;
      while (end < text.size() && to < piece.size() && bytes[end] == piece[to]) ++end, ++to;
      if (parts.empty()) {
        if (from == 0 && to == piece.size()) whole.emplace_back(it->piece, begin);
      } else if (to - from >= kMinSecretBytes) {
        // Grown from a match of one of its protected parts: some part lies in [from, to).
        auto part = std::lower_bound(parts.begin(), parts.end(), from);
        if (part == parts.end() || *part + kMinSecretBytes > to) continue;
        found.push_back({begin, end});
      } else {
        continue;
      }
      last = {it->piece, origin, end};
    }
  }
  std::sort(whole.begin(), whole.end());
  whole.erase(std::unique(whole.begin(), whole.end()), whole.end());
  for (size_t i = 0; i < whole.size();) {
    const uint32_t p = whole[i].first;
    const size_t size = pieces_[p].size();
    size_t free_from = 0;
    for (; i < whole.size() && whole[i].first == p; ++i) {
      if (whole[i].second < free_from) continue;
      found.push_back({whole[i].second, whole[i].second + size});
      free_from = whole[i].second + size;
    }
  }
  return MergeRanges(std::move(found));
}

std::string SecretMatcher::Redact(std::string_view text) const {
  std::vector<TextRange> ranges = Find(text);
  if (ranges.empty()) return std::string(text);
  return ReplaceRanges(text, ranges);
}

void SecretMatcher::RedactJSON(nlohmann::json* v) const {
  if (pieces_.empty()) return;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (std::vector<TextRange> r = Find(s); !r.empty()) *v = ReplaceRanges(s, r);
  } else if (v->is_array()) {
    for (nlohmann::json& e : *v) RedactJSON(&e);
  } else if (v->is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto& [k, e] : v->items()) {
      RedactJSON(&e);
      out[Redact(k)] = std::move(e);
    }
    *v = std::move(out);
  }
}

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  return SecretMatcher(secrets).Redact(text);
}

}  // namespace mavrel
