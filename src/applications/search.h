// The scoring and storage forms of the application search: the text score that works without
// any embeddings, the cosine of two vectors, the fingerprint that decides when an application's
// search text must be embedded again, and the byte form of a stored vector. Pure functions:
// thread-safe.
#ifndef MAVREL_APPLICATIONS_SEARCH_H_
#define MAVREL_APPLICATIONS_SEARCH_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::applications {

// Only Unicode letters and numbers, lower-cased; everything else dropped.
std::string NormalizeSearchText(std::string_view s);
// 1 when the normalised text holds the normalised query; otherwise the share of the query's
// distinct character bigrams found among the text's; 0 when either side is empty.
double FuzzyTextScore(std::string_view query, std::string_view text);

// A text prepared once for many scores: its normalised characters and its distinct bigrams.
struct PreparedSearchText {
  std::u32string runes;
  std::vector<uint64_t> bigrams;  // sorted, unique
};
PreparedSearchText PrepareSearchText(std::string_view text);
// FuzzyTextScore of two prepared texts.
double FuzzyTextScore(const PreparedSearchText& query, const PreparedSearchText& text);
// Products in single precision summed in double; 0 for empty, unequal or zero vectors.
double Cosine(const std::vector<float>& a, const std::vector<float>& b);
// SHA-256 of the embedding key, a zero byte and the search text, in lower-case hex.
std::string IndexFingerprint(std::string_view embedding_key, std::string_view search_text);
// Each component as 4 little-endian bytes of IEEE 754 single precision, in order.
std::string EncodeVector(const std::vector<float>& v);
// The inverse; empty when the length is zero or not a multiple of 4.
std::vector<float> DecodeVector(std::string_view bytes);

}  // namespace mavrel::applications

#endif  // MAVREL_APPLICATIONS_SEARCH_H_
