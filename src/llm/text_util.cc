/*
 * Trims, lower-cases and cuts text, and blanks out credentials along two separate paths.
 * RedactCredentials works from one key plus two fixed patterns. HoldsSecret, RedactSecrets and
 * RedactSecretsInJSON go through KnownSecretMatcher instead, which keeps one matcher per thread
 * and rebuilds it when the secret list differs from the last one.
 */
#include "src/llm/text_util.h"

#include <algorithm>

#include <re2/re2.h>

#include <cstdint>

#include "src/base/redaction.h"
#include "src/base/utf8.h"

namespace mavrel::llm {

namespace {

// Length of the white-space code point starting at s[i], or 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;  // U+1680
  }
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    unsigned char e = static_cast<unsigned char>(s[i + 2]);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      static_cast<unsigned char>(s[i + 2]) == 0x80) {
    return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space code point that ends at s[end-1], or 0.
size_t SpaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length must match exactly: for a text ending in " b", len 2 lands on the space but
    // SpaceAt gives 1, so a space before the last letter does not count as trailing.
    size_t n = SpaceAt(s, end - len);
    if (n == len) return n;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceAt(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = SpaceBefore(s, e);
    if (n == 0) break;
    e -= n;
  }
  // A view into the caller's bytes, so it must not outlive them; all-white text gives an empty
  // one.
  return s.substr(b, e - b);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TruncateBytes(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out = utf8::CutBytes(s, limit);
  // The dots come on top of `limit`: with a limit of 10 the result can reach 13 bytes.
  out += "...";
  return out;
}

std::string RedactCredentials(std::string_view text, std::string_view key) {
  std::string out(text);
  if (key.size() >= 4) {
    for (size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos)) {
      out.replace(pos, key.size(), "[redacted]");
      // Steps over the 10 bytes of "[redacted]"; searching them again would never end for a key
      // such as "redacted".
      pos += 10;
    }
  }
  // The token characters of RFC 6750, and the alphabet of "sk-" keys of the known services.
  static const RE2 bearer(R"((?i)(\bbearer\s+)[A-Za-z0-9._~+/-]+=*)");
  // The word boundary keeps "task-12345678" whole, because its "sk" follows a letter.
  static const RE2 sk(R"(\bsk-[A-Za-z0-9_-]{8,})");
  RE2::GlobalReplace(&out, bearer, R"(\1[redacted])");
  RE2::GlobalReplace(&out, sk, "[redacted]");
  return out;
}

// The stream path asks for every chunk, the request guard once per request.
const SecretMatcher& KnownSecretMatcher(const std::vector<std::string>& secrets) {
  thread_local std::vector<std::string> cached_for;
  thread_local SecretMatcher matcher{std::vector<std::string>{}};
  if (secrets != cached_for) {
    // The list is recorded only once its matcher is built, so a throw here cannot pair the new
    // list with the old matcher.
    matcher = SecretMatcher(secrets);
    cached_for = secrets;
  }
  return matcher;
}

bool HoldsSecret(std::string_view text, const std::vector<std::string>& secrets) {
  // An empty list never reaches the cache, where it would displace this thread's matcher and force
  // a rebuild on the next real list.
  if (secrets.empty()) return false;
  return !KnownSecretMatcher(secrets).Find(text).empty();
}

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return std::string(text);
  return KnownSecretMatcher(secrets).Redact(text);
}

void RedactSecretsInJSON(nlohmann::json* v, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return;
  KnownSecretMatcher(secrets).RedactJSON(v);
}

}  // namespace mavrel::llm
