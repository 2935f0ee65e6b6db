#include "src/base/redaction.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cstring>
#include <set>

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

// A cyclic polynomial hash of kMinSecretBytes-byte windows: rolled on by a rotation and two
// table look-ups, so that each byte of a scanned text costs a step that does not wait on a
// multiplication.
struct ByteTable {
  std::array<uint64_t, 256> v{};
  constexpr ByteTable() {
    uint64_t x = 0x9e3779b97f4a7c15ULL;  // splitmix64
    for (uint64_t& e : v) {
      x += 0x9e3779b97f4a7c15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      e = z ^ (z >> 31);
    }
  }
};
constexpr ByteTable kByteHash;

uint64_t HashOf(std::string_view s) {
  uint64_t h = 0;
  for (unsigned char c : s) h = std::rotl(h, 1) ^ kByteHash.v[c];
  return h;
}

// The hash of the window one byte on: `out` leaves it, `in` joins it.
uint64_t RollHash(uint64_t h, unsigned char out, unsigned char in) {
  return std::rotl(h, 1) ^ std::rotl(kByteHash.v[out], static_cast<int>(kMinSecretBytes)) ^
         kByteHash.v[in];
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

SecretMatcher::SecretMatcher(const std::vector<std::string>& values) {
  std::set<std::string_view> seen;
  std::vector<std::string_view> kept;
  for (const std::string& value : values) {
    for (std::string_view piece : PiecesOf(value)) {
      if (ProtectableSecret(piece) && seen.insert(piece).second) kept.push_back(piece);
    }
  }
  pieces_.assign(kept.begin(), kept.end());
  for (uint32_t p = 0; p < pieces_.size(); ++p) {
    const std::string& piece = pieces_[p];
    reach_ = std::max(reach_, piece.size());
    bool fragmented = false;
    if (piece.size() >= kMinFragmentedSecretBytes) {
      const bool binary = IsBinary(piece);
      for (size_t at = 0; at + kMinSecretBytes <= piece.size(); ++at) {
        const std::string_view part = std::string_view(piece).substr(at, kMinSecretBytes);
        if (!Protectable(part, binary)) continue;
        fragments_.emplace(HashOf(part), Fragment{p, static_cast<uint32_t>(at)});
        fragmented = true;
      }
    }
    if (!fragmented) whole_only_.push_back(p);
  }
  if (!fragments_.empty()) {
    maybe_.assign(kHashFilterBits / 64, 0);
    for (const auto& [hash, fragment] : fragments_) {
      const uint64_t bit = hash & (kHashFilterBits - 1);
      maybe_[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
  }
}

void SecretMatcher::FindWhole(std::string_view text, std::vector<TextRange>* out) const {
  for (uint32_t p : whole_only_) {
    const std::string& piece = pieces_[p];
    for (size_t at = text.find(piece); at != std::string_view::npos;
         at = text.find(piece, at + piece.size())) {
      out->push_back({at, at + piece.size()});
    }
  }
}

void SecretMatcher::FindFragments(std::string_view text, std::vector<TextRange>* out) const {
  if (fragments_.empty() || text.size() < kMinSecretBytes) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t h = HashOf(text.substr(0, kMinSecretBytes));
  // The last match, as its piece and where that piece would begin in the text: the windows
  // inside it hit the same fragments again and were found already. Another piece's match
  // that overlaps it is still grown on its own, so each occurrence is found whole.
  struct Last {
    uint32_t piece = UINT32_MAX;
    size_t origin = 0;
    size_t end = 0;
  } last;
  for (size_t i = 0;; ++i) {
    const uint64_t bit = h & (kHashFilterBits - 1);
    if (((maybe_[bit >> 6] >> (bit & 63)) & 1) != 0) {
      auto [first, end_of_range] = fragments_.equal_range(h);
      for (auto it = first; it != end_of_range; ++it) {
        const std::string& piece = pieces_[it->second.piece];
        const size_t offset = it->second.offset;
        // Unsigned: a piece cut off by the text's start has its origin before it, and the
        // difference still tells one alignment from another.
        if (it->second.piece == last.piece && i - offset == last.origin &&
            i + kMinSecretBytes <= last.end) {
          continue;
        }
        if (std::memcmp(bytes + i, piece.data() + offset, kMinSecretBytes) != 0) continue;
        size_t begin = i, from = offset;
        while (begin > 0 && from > 0 && text[begin - 1] == piece[from - 1]) --begin, --from;
        size_t end = i + kMinSecretBytes, to = offset + kMinSecretBytes;
        while (end < text.size() && to < piece.size() && text[end] == piece[to]) ++end, ++to;
        out->push_back({begin, end});
        last = {it->second.piece, i - offset, end};
      }
    }
    if (i + kMinSecretBytes >= text.size()) break;
    h = RollHash(h, bytes[i], bytes[i + kMinSecretBytes]);
  }
}

std::vector<TextRange> SecretMatcher::Find(std::string_view text) const {
  std::vector<TextRange> found;
  if (pieces_.empty()) return found;
  FindWhole(text, &found);
  FindFragments(text, &found);
  return MergeRanges(std::move(found));
}

std::string SecretMatcher::Redact(std::string_view text) const {
  if (pieces_.empty() || text.size() < kMinSecretBytes) return std::string(text);
  return ReplaceRanges(text, Find(text));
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
