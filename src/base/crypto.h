// Hashes, HMAC, AES (ECB, CBC, GCM), random bytes and the base64 and hex text forms, over
// OpenSSL 3. Digests and ciphertexts are raw bytes held in std::string; *Hex variants give
// lower-case hex. Thread-safe (pure functions; OpenSSL 3 contexts are per call).
#ifndef MAVREL_BASE_CRYPTO_H_
#define MAVREL_BASE_CRYPTO_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace mavrel::crypto {

std::string Sha256(std::string_view data);  // 32 bytes
std::string Sha1(std::string_view data);    // 20 bytes
std::string Md5(std::string_view data);     // 16 bytes
std::string Sha256Hex(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Md5Hex(std::string_view data);

// HMAC-SHA256 of `data` under `key` (32 bytes).
std::string HmacSha256(std::string_view key, std::string_view data);
std::string HmacSha256Hex(std::string_view key, std::string_view data);

enum class Padding {
  kPKCS7,  // encrypt adds 1..16 bytes; decrypt checks and strips them
  kNone,   // input must be a whole number of 16-byte blocks
};

// AES with a 16, 24 or 32 byte key (AES-128/192/256). CBC takes a 16-byte IV.
// Errors: "aes: invalid key size N", "aes: invalid iv size N",
// "aes: input not full blocks", "aes: invalid padding".
Result<std::string> AesEcbEncrypt(std::string_view key, std::string_view plaintext,
                                  Padding padding = Padding::kPKCS7);
Result<std::string> AesEcbDecrypt(std::string_view key, std::string_view ciphertext,
                                  Padding padding = Padding::kPKCS7);
Result<std::string> AesCbcEncrypt(std::string_view key, std::string_view iv,
                                  std::string_view plaintext, Padding padding = Padding::kPKCS7);
Result<std::string> AesCbcDecrypt(std::string_view key, std::string_view iv,
                                  std::string_view ciphertext, Padding padding = Padding::kPKCS7);

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// AES-256-GCM: a 32-byte key and a 12-byte nonce. Seal returns ciphertext || 16-byte tag;
// Open checks the tag ("cipher: message authentication failed") and returns the plaintext.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad = {});
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad = {});

// `n` bytes from the cryptographically secure generator.
Result<std::string> RandomBytes(size_t n);

enum class Base64Encoding {
  kStd,     // A-Z a-z 0-9 + /, padded with '='
  kURL,     // A-Z a-z 0-9 - _, padded with '='
  kRawStd,  // kStd without padding
  kRawURL,  // kURL without padding
};

std::string Base64Encode(std::string_view data, Base64Encoding enc = Base64Encoding::kStd);
// Decodes; '\r' and '\n' are skipped. Padded encodings require the padding, raw ones refuse
// it. Error: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Encoding enc = Base64Encoding::kStd);

// Lower-case hex.
std::string HexEncode(std::string_view data);
// Either case. Errors: "encoding/hex: invalid byte: U+0067 'g'",
// "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view text);

}  // namespace mavrel::crypto

#endif  // MAVREL_BASE_CRYPTO_H_
