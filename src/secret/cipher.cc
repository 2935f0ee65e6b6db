#include "src/secret/cipher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "src/base/context.h"
#include "src/base/crypto.h"
#include "src/base/files.h"

namespace mavrel::secret {

const Error kDecryptFailed("secret value cannot be decrypted (wrong key or damaged data)");
const Error kUnknownFormat("secret value has an unknown encryption format");

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Error Errno(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Writes the whole of `data` to a new file at `path`, mode 0600, flushed to disk.
Status WriteNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errno("create secret key file", path));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errno("write secret key file", path);
      ::close(fd);
      return Fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = Errno("sync secret key file", path);
    ::close(fd);
    return Fail(e);
  }
  ::close(fd);
  return OK();
}

// The key file holds the base64 text of one key and a newline; anything near this size is
// not a key file.
constexpr size_t kMaxKeyFileBytes = 4096;

Result<std::string> ReadKeyFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return Fail(Errorf("read secret key file {}: is a directory", path));
  }
  // A FIFO or a device in the key's place is refused at once: start-up must not wait on it.
  Result<RegularFile> text = ReadRegularFile(Context::Background(), path, kMaxKeyFileBytes);
  if (!text) {
    const FileReadFailure* why = text.error().As<FileReadFailure>();
    if (why != nullptr && why->err != 0) {
      return Fail(Errorf("read secret key file {}: {}", path, std::strerror(why->err)));
    }
    return Fail(Wrapf(text.error(), "read secret key file {}", path));
  }
  auto key = crypto::Base64Decode(TrimSpace(text->bytes));
  if (!key || key->size() != kKeySize) {
    return Fail(Errorf("secret key file {} is malformed: want the base64 text of {} bytes", path,
                       kKeySize));
  }
  return std::move(*key);
}

}  // namespace

Result<std::unique_ptr<Cipher>> Cipher::FromKey(std::string_view key) {
  if (key.size() != kKeySize) {
    return Fail(Errorf("secret key must be {} bytes, got {}", kKeySize, key.size()));
  }
  return std::unique_ptr<Cipher>(new Cipher(std::string(key), ""));
}

Result<std::unique_ptr<Cipher>> Cipher::LoadOrCreate(const std::string& data_dir) {
  if (data_dir.empty()) return Fail("secret key: no data directory");
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Fail(Errorf("create data directory {}: {}", data_dir, ec.message()));
  const std::string path = (std::filesystem::path(data_dir) / kKeyFileName).string();

  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    // A fresh key goes to a private temporary file first; link() then publishes it only when
    // no other process made the file meanwhile, so two first starts cannot end up with two keys.
    MAVREL_ASSIGN_OR_RETURN(std::string key, crypto::RandomBytes(kKeySize));
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    MAVREL_RETURN_IF_ERROR(WriteNewFile(tmp, crypto::Base64Encode(key) + "\n"));
    int rc = ::link(tmp.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && link_errno != EEXIST) {
      errno = link_errno;
      return Fail(Errno("create secret key file", path));
    }
  }
  MAVREL_ASSIGN_OR_RETURN(std::string key, ReadKeyFile(path));
  return std::unique_ptr<Cipher>(new Cipher(std::move(key), path));
}

bool Cipher::IsSealed(std::string_view text) {
  // "enc:v" + at least one digit + ":"
  if (!text.starts_with("enc:v")) return false;
  size_t i = 5;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > 5 && i < text.size() && text[i] == ':';
}

Result<std::string> Cipher::Seal(std::string_view plain) const {
  MAVREL_ASSIGN_OR_RETURN(std::string nonce, crypto::RandomBytes(crypto::kGcmNonceSize));
  MAVREL_ASSIGN_OR_RETURN(std::string sealed, crypto::AesGcmSeal(key_, nonce, plain));
  std::string out(kSealedPrefix);
  out += crypto::Base64Encode(nonce + sealed);
  return out;
}

Result<std::string> Cipher::Open(std::string_view sealed) const {
  if (!sealed.starts_with(kSealedPrefix)) return Fail(kUnknownFormat);
  auto raw = crypto::Base64Decode(sealed.substr(kSealedPrefix.size()));
  if (!raw || raw->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) {
    return Fail(kDecryptFailed);
  }
  std::string_view bytes(*raw);
  auto plain = crypto::AesGcmOpen(key_, bytes.substr(0, crypto::kGcmNonceSize),
                                  bytes.substr(crypto::kGcmNonceSize));
  if (!plain) return Fail(kDecryptFailed);
  return std::move(*plain);
}

bool Cipher::IsSealedDocument(std::string_view column) {
  column = TrimSpace(column);
  // A JSON string; the sealed text (prefix and base64) never needs an escape.
  return column.size() >= 2 && column.front() == '"' && column.back() == '"' &&
         IsSealed(column.substr(1, column.size() - 2));
}

Result<std::string> Cipher::SealDocument(std::string_view document) const {
  MAVREL_ASSIGN_OR_RETURN(std::string sealed, Seal(document));
  return "\"" + sealed + "\"";
}

Result<std::string> Cipher::OpenDocument(std::string_view column) const {
  if (!IsSealedDocument(column)) return std::string(column);
  column = TrimSpace(column);
  return Open(column.substr(1, column.size() - 2));
}

}  // namespace mavrel::secret
