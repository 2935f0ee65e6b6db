// The directory browser's rules: resolving an asked path and listing the sub-directories of it
// (or, for a path that is not a directory, those of its parent whose names begin with its last
// element, in any letter case).
#ifndef MAVREL_API_HANDLERS_DIRECTORIES_H_
#define MAVREL_API_HANDLERS_DIRECTORIES_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace mavrel::handlers {

struct DirectoryEntry {
  std::string name;
  std::string path;  // symbolic links resolved
};

struct DirectoryListing {
  std::string path;    // the resolved path asked for
  std::string parent;  // the directory listed
  std::vector<DirectoryEntry> entries;  // by lower-cased name, at most 200
};

// "~" and "~/..." under the home directory, relative paths under the working directory, then
// cleaned; fails when either directory cannot be found.
Result<std::string> ResolveServerPath(std::string_view path);
bool IsDirectory(const std::string& path);
// A missing, unreadable or non-directory target lists nothing; "Invalid path: <path>" when the
// path cannot be resolved; other read failures with their text.
Result<DirectoryListing> ListDirectories(std::string_view query_path);

}  // namespace mavrel::handlers

#endif  // MAVREL_API_HANDLERS_DIRECTORIES_H_
