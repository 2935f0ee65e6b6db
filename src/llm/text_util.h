// Small text helpers of the gateway: trimming, case folding, UTF-8-safe byte cuts and the
// redaction of credentials.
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

// `text` with every credential it quotes replaced by "[redacted]": the channel's own key (when
// it has at least 4 bytes), the token of an "Authorization: Bearer …" form, and any "sk-…"
// shaped key. Provider error bodies may echo the request's key; such texts go into errors,
// health records and the call log.
std::string RedactCredentials(std::string_view text, std::string_view key);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_TEXT_UTIL_H_
