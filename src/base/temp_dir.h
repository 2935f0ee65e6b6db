// TempDir: a fresh directory under the system's temporary directory, removed with everything in
// it when the object goes; for tests and benchmarks. path() is empty when none could be made.
#ifndef MAVREL_BASE_TEMP_DIR_H_
#define MAVREL_BASE_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace mavrel {

// "<the system's temporary directory>/<prefix>.XXXXXX", a pattern for mkdtemp(3). The
// directory is $TMPDIR when that is set, so a test run that gives its tests a folder of its own
// finds everything they leave there.
inline std::string TempDirPattern(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path root = std::filesystem::temp_directory_path(ec);
  if (ec) root = "/tmp";
  return (root / (std::string(prefix) + ".XXXXXX")).string();
}

class TempDir {
 public:
  // The directory's name begins with `prefix`.
  explicit TempDir(std::string_view prefix = "mavrel") {
    std::string pattern = TempDirPattern(prefix);
    if (::mkdtemp(pattern.data()) != nullptr) path_ = std::move(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(std::string_view name) const {
    return (std::filesystem::path(path_) / name).string();
  }

 private:
  std::string path_;
};

}  // namespace mavrel

#endif  // MAVREL_BASE_TEMP_DIR_H_
