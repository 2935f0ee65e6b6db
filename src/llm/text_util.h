// Small text helpers of the gateway: trimming, case folding, UTF-8-safe byte cuts and the
// redaction of credentials.
// Thread-safe (pure functions).
#ifndef MAVREL_LLM_TEXT_UTIL_H_
#define MAVREL_LLM_TEXT_UTIL_H_

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/redaction.h"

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

// The runtime's known secrets in provider answers, under the one redaction rule of
// src/base/redaction.h: only values that can be told from ordinary words are replaced, so an
// answer that mentions a placeholder key ("ollama") is never changed.
// True when `text` holds a protected part of `secrets`.
bool HoldsSecret(std::string_view text, const std::vector<std::string>& secrets);
// `text` with the protected parts of `secrets` replaced by "[redacted]"; nothing else changes.
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets);
// Every string of `v` (keys included) passed through RedactSecrets.
void RedactSecretsInJSON(nlohmann::json* v, const std::vector<std::string>& secrets);
// The matcher behind the three above, for a caller that looks at many texts with one list:
// built once per thread for as long as the list stays the same, valid until this thread asks
// for another list.
const SecretMatcher& KnownSecretMatcher(const std::vector<std::string>& secrets);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_TEXT_UTIL_H_
