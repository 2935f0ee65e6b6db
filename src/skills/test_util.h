// Temporary directories and files, and skill archives, for the tests of the skills and of
// their upload route.
#ifndef MAVREL_SKILLS_TEST_UTIL_H_
#define MAVREL_SKILLS_TEST_UTIL_H_

#include <stdlib.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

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

// One member of an archive built by MakeZip.
struct Entry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // st_mode as stored in the unix external attributes
  bool deflate = false;     // compressed instead of stored
};

inline Entry Dir(std::string name) { return {std::move(name), "", 040755}; }
inline Entry Link(std::string name, std::string target) {
  return {std::move(name), std::move(target), 0120777};
}

// Builds a zip archive with libzip; file entries are stored uncompressed unless they ask
// otherwise, so tests can patch their declared sizes.
inline std::string MakeZip(const std::vector<Entry>& entries) {
  TempDir tmp("zip");
  const std::string path = tmp.File("a.zip");
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const Entry& e : entries) {
    zip_int64_t idx;
    if (S_ISDIR(e.mode)) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
      if (idx >= 0) {
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx),
                                 e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
      }
    }
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(za);
    if (idx >= 0) {
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(e.mode) << 16);
    }
  }
  EXPECT_EQ(zip_close(za), 0);
  return ReadFile(path);
}

// Sets the declared uncompressed size of the entry named `name` in both of its headers.
inline void PatchSize(std::string& z, const std::string& name, uint32_t size) {
  auto put32 = [&](size_t at) {
    for (int i = 0; i < 4; ++i) z[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  for (size_t p = 0; (p = z.find("PK", p)) != std::string::npos; ++p) {
    if (z.compare(p, 4, "PK\x03\x04") == 0 && z.compare(p + 30, name.size(), name) == 0) {
      put32(p + 22);
    } else if (z.compare(p, 4, std::string("PK\x01\x02", 4)) == 0 &&
               z.compare(p + 46, name.size(), name) == 0) {
      put32(p + 24);
    }
  }
}

}  // namespace mavrel::skills::testing

#endif  // MAVREL_SKILLS_TEST_UTIL_H_
