// Temporary directories and files for the skills tests.
#ifndef MAVREL_SKILLS_TEST_UTIL_H_
#define MAVREL_SKILLS_TEST_UTIL_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "src/base/temp_dir.h"

namespace mavrel::skills::testing {

// Writes `data` to `path`, creating its parent directories.
inline void WriteFile(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace mavrel::skills::testing

#endif  // MAVREL_SKILLS_TEST_UTIL_H_
