/*
 * Decides whether a path names one of a set of private files and words the refusal. A path matches
 * by device and inode, which sees through links, or by canonical text, which also covers a private
 * file that does not exist yet. The canonical texts are worked out once in the constructor, while
 * the inode check stats the files on each call.
 */
#include "src/tools/private_files.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace mavrel::tools {

namespace {

// Resolves links in the part of the path that exists and normalises the rest; on a file system
// error the text is only normalised.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? std::filesystem::path(path).lexically_normal().string() : p.string();
}

}  // namespace

std::string PrivateFileRefusal(const std::string& path) {
  return fmt::format(
      "refused: {} is a private file of the runtime (its secret key, database or admin token); "
      "the file tools neither read nor change it",
      path);
}

PrivateFiles::PrivateFiles(std::vector<std::string> paths) : paths_(std::move(paths)) {
  // Empty entries go first, so canonical_ gets one entry for each path that remains.
  std::erase_if(paths_, [](const std::string& p) { return p.empty(); });
  for (const std::string& p : paths_) canonical_.push_back(Canonical(p));
}

std::optional<std::string> PrivateFiles::Refusal(const std::string& path,
                                                 const struct stat* opened) const {
  if (paths_.empty()) return std::nullopt;
  struct stat own {};
  const struct stat* target = opened;
  // A caller that already has the file open passes its stat, so the file really opened is
  // compared. If the path cannot be read, only the text comparison below applies.
  if (target == nullptr && ::stat(path.c_str(), &own) == 0) target = &own;
  if (target != nullptr) {
    // A hard link or a symbolic link elsewhere is the same file.
    for (const std::string& p : paths_) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && st.st_dev == target->st_dev &&
          st.st_ino == target->st_ino) {
        return PrivateFileRefusal(path);
      }
    }
  }
  const std::string canonical = Canonical(path);
  if (std::find(canonical_.begin(), canonical_.end(), canonical) != canonical_.end()) {
    return PrivateFileRefusal(path);
  }
  return std::nullopt;
}

}  // namespace mavrel::tools
