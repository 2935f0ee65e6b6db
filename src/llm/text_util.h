// Small text helpers of the gateway: trimming, case folding and UTF-8-safe byte cuts.
// Thread-safe (pure functions).
#ifndef MAVREL_LLM_TEXT_UTIL_H_
#define MAVREL_LLM_TEXT_UTIL_H_

#include <string>
#include <string_view>

namespace mavrel::llm {

// White space removed at both ends (Unicode white space, as the model's output may carry it).
std::string_view TrimSpace(std::string_view s);
// ASCII letters lower-cased.
std::string AsciiLower(std::string_view s);
// `s` when it fits in `limit` bytes, else its longest prefix of at most `limit` bytes that ends on
// a code-point boundary, followed by "...".
std::string TruncateBytes(std::string_view s, size_t limit);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_TEXT_UTIL_H_
