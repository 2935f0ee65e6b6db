#include "src/base/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace mavrel {

Status MakeDirs(const std::string& dir) {
  std::string path;
  std::string_view rest = dir;
  if (!rest.empty() && rest.front() == '/') path = "/";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string_view seg =
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) {
      if (!path.empty() && path.back() != '/') path += "/";
      path += seg;
      if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(Errorf("mkdir {}: {}", path, std::strerror(errno)));
      }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("mkdir {}: not a directory", dir));
  }
  return OK();
}

}  // namespace mavrel
