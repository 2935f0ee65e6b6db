/*
 * Decides whether a path leads to one of a set of private files, using two tests in turn. The
 * first compares device and inode with those of each listed file, which sees through links. The
 * second compares resolved names, which also works for files that do not exist. Fixed paths are
 * resolved once at construction, while those from the callback are fetched and resolved during
 * each check.
 */
#include "src/base/private_files.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace mavrel {

namespace {

// Resolves links in the part of the path that exists and tidies the rest by text alone, so a
// missing "/a/./b/../c" under a plain "/a" gives "/a/c". On error the result is only tidied and
// may stay relative.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? std::filesystem::path(path).lexically_normal().string() : p.string();
}

// Whether `target` is the file at one of `paths`: a hard link or a symbolic link elsewhere is
// the same file.
bool SameFileAsAny(const struct stat& target, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    struct stat st {};
    // Inode numbers are unique only within one device, so both must match. A listed path that
    // cannot be examined is skipped.
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string PrivateFileRefusal(const std::string& path) {
  return fmt::format(
      "refused: {} is a private file of the runtime (its secret key, database, admin token or a "
      "plug-in's login state); no tool reads, sends or changes it",
      path);
}

PrivateFiles::PrivateFiles(std::vector<std::string> paths,
                           std::function<std::vector<std::string>()> more)
    : paths_(std::move(paths)), more_(std::move(more)) {
  std::erase_if(paths_, [](const std::string& p) { return p.empty(); });
  for (const std::string& p : paths_) canonical_.push_back(Canonical(p));
}

std::optional<std::string> PrivateFiles::Refusal(const std::string& path,
                                                 const struct stat* opened) const {
  std::vector<std::string> more = more_ != nullptr ? more_() : std::vector<std::string>{};
  std::erase_if(more, [](const std::string& p) { return p.empty(); });
  if (paths_.empty() && more.empty()) return std::nullopt;
  struct stat own {};
  const struct stat* target = opened;
  // A failed stat leaves `target` null, and the name comparison below then decides alone.
  if (target == nullptr && ::stat(path.c_str(), &own) == 0) target = &own;
  if (target != nullptr && (SameFileAsAny(*target, paths_) || SameFileAsAny(*target, more))) {
    return PrivateFileRefusal(path);
  }
  const std::string canonical = Canonical(path);
  if (std::find(canonical_.begin(), canonical_.end(), canonical) != canonical_.end() ||
      std::any_of(more.begin(), more.end(),
                  [&](const std::string& p) { return Canonical(p) == canonical; })) {
    return PrivateFileRefusal(path);
  }
  return std::nullopt;
}

}  // namespace mavrel
