#include "src/base/redaction.h"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cstring>
#include <optional>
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

size_t SecretMatcher::FilterBit(uint64_t gram) const {
  return static_cast<size_t>((gram * 0x9e3779b97f4a7c15ULL) >> filter_shift_);
}

size_t SecretMatcher::SecondFilterBit(uint64_t gram) const {
  return static_cast<size_t>((gram * 0xc2b2ae3d27d4eb4fULL) >> filter_shift_);
}

namespace {

// One way the runtime escapes a text: what each byte becomes (nullopt: the byte itself).
using Escaper = std::optional<std::string_view> (*)(unsigned char);

std::optional<std::string_view> XMLText(unsigned char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return std::nullopt;
  }
}
std::optional<std::string_view> XMLAttr(unsigned char c) {
  if (c == '"') return "&quot;";
  return XMLText(c);
}
std::optional<std::string_view> XMLBothNumeric(unsigned char c) {
  if (c == '\'') return "&#39;";
  return XMLAttr(c);
}
std::optional<std::string_view> XMLBothNamed(unsigned char c) {
  if (c == '\'') return "&apos;";
  return XMLAttr(c);
}
std::optional<std::string_view> JSONPlain(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: return std::nullopt;
  }
}
std::optional<std::string_view> JSONHTMLSafe(unsigned char c) {
  switch (c) {
    case '&': return "\\u0026";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    default: return JSONPlain(c);
  }
}
constexpr Escaper kEscapers[] = {XMLText,      XMLAttr,   XMLBothNumeric,
                                 XMLBothNamed, JSONPlain, JSONHTMLSafe};
// What may follow the first escape: nothing, or any escape again (a JSON text written into a
// node's XML, a node's XML text written into a JSON payload, entities escaped twice).
constexpr Escaper kThen[] = {nullptr,      XMLText,   XMLAttr,     XMLBothNumeric,
                             XMLBothNamed, JSONPlain, JSONHTMLSafe};

// The bytes some escaper changes; a piece without any has no escaped form.
bool HoldsEscapedByte(std::string_view s) {
  return s.find_first_of("&<>\"'\\") != std::string_view::npos;
}

std::string Escape(Escaper e, std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::optional<std::string_view> r = e(c)) {
      out.append(*r);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// `piece` escaped by `first` and then (unless null) by `second`, with where each of its bytes
// begins in the result (one more entry: the result's size). Every escaper works byte by byte,
// so the escaped piece is the escaped bytes in a row.
std::string EscapedForm(std::string_view piece, Escaper first, Escaper second,
                        std::vector<uint32_t>* at) {
  std::string out;
  at->clear();
  for (char c : piece) {
    at->push_back(static_cast<uint32_t>(out.size()));
    std::string unit = Escape(first, std::string_view(&c, 1));
    if (second != nullptr) unit = Escape(second, unit);
    out += unit;
  }
  at->push_back(static_cast<uint32_t>(out.size()));
  return out;
}

}  // namespace

void SecretMatcher::AddPiece(std::string piece, std::vector<Part> parts) {
  reach_ = std::max(reach_, piece.size());
  const auto p = static_cast<uint32_t>(pieces_.size());
  for (size_t at = 0; at + kGramBytes <= piece.size(); ++at) {
    grams_.push_back({GramOf(piece.data() + at), p, static_cast<uint32_t>(at)});
  }
  pieces_.push_back(std::move(piece));
  parts_.push_back(std::move(parts));
}

SecretMatcher::SecretMatcher(const std::vector<std::string>& values) {
  std::set<std::string> seen;
  std::vector<std::string_view> kept;
  for (const std::string& value : values) {
    for (std::string_view piece : PiecesOf(value)) {
      if (ProtectableSecret(piece) && seen.emplace(piece).second) kept.push_back(piece);
    }
  }
  std::vector<std::vector<Part>> kept_parts(kept.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    const std::string_view piece = kept[k];
    if (piece.size() < kMinFragmentedSecretBytes) continue;
    const bool binary = IsBinary(piece);
    for (size_t at = 0; at + kMinSecretBytes <= piece.size(); ++at) {
      if (Protectable(piece.substr(at, kMinSecretBytes), binary)) {
        kept_parts[k].push_back(
            {static_cast<uint32_t>(at), static_cast<uint32_t>(at + kMinSecretBytes)});
      }
    }
  }
  // The escaped forms come after every plain piece: a form that equals another secret is that
  // secret, found by its own parts.
  std::vector<std::pair<std::string, std::vector<Part>>> forms;
  std::vector<uint32_t> at;
  for (size_t k = 0; k < kept.size(); ++k) {
    const std::string_view piece = kept[k];
    if (IsBinary(piece) || !HoldsEscapedByte(piece)) continue;
    for (Escaper first : kEscapers) {
      for (Escaper second : kThen) {
        std::string form = EscapedForm(piece, first, second, &at);
        if (!seen.insert(form).second) continue;
        std::vector<Part> parts;
        for (const Part& part : kept_parts[k]) parts.push_back({at[part.begin], at[part.end]});
        forms.emplace_back(std::move(form), std::move(parts));
      }
    }
  }
  size_t grams = 0;
  for (std::string_view piece : kept) grams += piece.size() - kGramBytes + 1;
  for (const auto& [form, parts] : forms) grams += form.size() - kGramBytes + 1;
  grams_.reserve(grams);
  pieces_.reserve(kept.size() + forms.size());
  parts_.reserve(kept.size() + forms.size());
  for (size_t k = 0; k < kept.size(); ++k) AddPiece(std::string(kept[k]), kept_parts[k]);
  for (auto& [form, parts] : forms) AddPiece(std::move(form), std::move(parts));
  std::sort(grams_.begin(), grams_.end(), [](const Gram& a, const Gram& b) {
    return std::tie(a.bytes, a.piece, a.offset) < std::tie(b.bytes, b.piece, b.offset);
  });
  if (!grams_.empty()) {
    size_t bits = kMinGramFilterBits;
    while (bits < kMaxGramFilterBits && bits < grams_.size() * 16) bits <<= 1;
    filter_shift_ = 64 - std::countr_zero(bits);
    maybe_.assign(bits / 64, 0);
    for (const Gram& g : grams_) {
      for (const size_t bit : {FilterBit(g.bytes), SecondFilterBit(g.bytes)}) {
        maybe_[bit >> 6] |= uint64_t{1} << (bit & 63);
      }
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
    // Most blocks fail the first bit; of those that pass it by chance, the second turns back
    // nearly all before they cost a search of the runs.
    const size_t second = SecondFilterBit(gram);
    if (((maybe_[second >> 6] >> (second & 63)) & 1) == 0) continue;
    auto first = std::lower_bound(grams_.begin(), grams_.end(), gram,
                                  [](const Gram& g, uint64_t v) { return g.bytes < v; });
    for (auto it = first; it != grams_.end() && it->bytes == gram; ++it) {
      // Unsigned: a piece cut off by the text's start has its origin before it, and the
      // difference still tells one alignment from another.
      const size_t origin = q - it->offset;
      if (it->piece == last.piece && origin == last.origin && q + kGramBytes <= last.end) continue;
      const std::string& piece = pieces_[it->piece];
      const std::vector<Part>& parts = parts_[it->piece];
      size_t begin = q, from = it->offset;
      while (begin > 0 && from > 0 && bytes[begin - 1] == piece[from - 1]) --begin, --from;
      size_t end = q + kGramBytes, to = it->offset + kGramBytes;
      while (end < text.size() && to < piece.size() && bytes[end] == piece[to]) ++end, ++to;
      if (parts.empty()) {
        if (from == 0 && to == piece.size()) whole.emplace_back(it->piece, begin);
      } else if (to - from >= kMinSecretBytes) {
        // Grown from a match of one of its protected parts: some part lies in [from, to).
        auto part = std::lower_bound(parts.begin(), parts.end(), from,
                                     [](const Part& a, size_t v) { return a.begin < v; });
        if (part == parts.end() || part->end > to) continue;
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

bool SecretMatcher::RedactJSON(nlohmann::json* v) const {
  if (pieces_.empty()) return false;
  bool changed = false;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (std::vector<TextRange> r = Find(s); !r.empty()) {
      *v = ReplaceRanges(s, r);
      changed = true;
    }
  } else if (v->is_array()) {
    for (nlohmann::json& e : *v) changed = RedactJSON(&e) || changed;
  } else if (v->is_object()) {
    bool key_held = false;
    for (auto& [k, e] : v->items()) {
      changed = RedactJSON(&e) || changed;
      key_held = key_held || !Find(k).empty();
    }
    if (key_held) {
      nlohmann::json out = nlohmann::json::object();
      for (auto& [k, e] : v->items()) out[Redact(k)] = std::move(e);
      *v = std::move(out);
      changed = true;
    }
  }
  return changed;
}

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  return SecretMatcher(secrets).Redact(text);
}

}  // namespace mavrel
