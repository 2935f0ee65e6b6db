// Cipher seals secret setting values at rest with AES-256-GCM under the runtime's data key.
//
// The data key is 32 random bytes kept, base64-encoded, in a 0600 file in the data directory;
// LoadOrCreate makes it on first start and refuses to go on when the file exists but cannot be
// read or holds anything other than one 32-byte key. A sealed value is the text
// "enc:v1:" + base64(nonce | ciphertext | tag); the "v1" marker names the format and key
// generation so that a value sealed under another scheme is recognised instead of misread.
//
// Cipher is immutable after construction and safe for concurrent use.
#ifndef MAVREL_SECRET_CIPHER_H_
#define MAVREL_SECRET_CIPHER_H_

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace mavrel::secret {

// The prefix of every value sealed by this version of the cipher.
inline constexpr std::string_view kSealedPrefix = "enc:v1:";
// The key file's name inside the data directory.
inline constexpr std::string_view kKeyFileName = "secret.key";
inline constexpr size_t kKeySize = 32;

// A sealed value whose tag does not verify (another key, or damaged data):
// "secret value cannot be decrypted (wrong key or damaged data)".
extern const Error kDecryptFailed;
// A value carrying a marker of a format this build does not know.
extern const Error kUnknownFormat;  // "secret value has an unknown encryption format"

class Cipher {
 public:
  // Reads the key file in `data_dir`, creating the directory (0755) and the file (0600, fresh
  // random key) when they do not exist. An unreadable or malformed file is an error.
  static Result<std::unique_ptr<Cipher>> LoadOrCreate(const std::string& data_dir);
  // A cipher over a given 32-byte key (tests, tools).
  static Result<std::unique_ptr<Cipher>> FromKey(std::string_view key);

  // "enc:v1:" + base64(nonce | ciphertext | tag), with a fresh random nonce each call.
  Result<std::string> Seal(std::string_view plain) const;
  // The plain text of a sealed value; kUnknownFormat or kDecryptFailed when it cannot be opened.
  Result<std::string> Open(std::string_view sealed) const;

  // True when `text` carries an encryption marker ("enc:v<digits>:"), of any version.
  static bool IsSealed(std::string_view text);

  // The stored-column forms: the value column must stay a JSON document, so a sealed document
  // is kept as a JSON string. SealDocument returns that JSON string text; OpenDocument returns
  // the plain document of such a column, or the column unchanged when it is not sealed.
  Result<std::string> SealDocument(std::string_view document) const;
  Result<std::string> OpenDocument(std::string_view column) const;
  // True when `column` is a JSON string holding a sealed value.
  static bool IsSealedDocument(std::string_view column);

  // The path of the key file this cipher was loaded from (empty for FromKey).
  const std::string& key_path() const { return key_path_; }

 private:
  Cipher(std::string key, std::string key_path)
      : key_(std::move(key)), key_path_(std::move(key_path)) {}
  std::string key_;
  std::string key_path_;
};

}  // namespace mavrel::secret

#endif  // MAVREL_SECRET_CIPHER_H_
