#include "src/base/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

TEST(MakeDirsTest, CreatesParentsAndRefusesWhatIsNoDirectory) {
  TempDir tmp;
  const std::string root = tmp.path();
  std::ofstream(root + "/file") << "x";
  struct Case {
    std::string dir;
    std::string err;  // empty: success
  } cases[] = {
      {root + "/a/b//c/", ""},
      {root + "/a/b", ""},  // exists already
      {root + "/file", "mkdir " + root + "/file: not a directory"},
      {root + "/file/sub", "mkdir " + root + "/file/sub: Not a directory"},
  };
  for (const Case& c : cases) {
    Status st = MakeDirs(c.dir);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.dir << ": " << st.error().message();
      EXPECT_TRUE(fs::is_directory(c.dir)) << c.dir;
    } else {
      ASSERT_FALSE(st) << c.dir;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  struct stat st;
  ASSERT_EQ(::stat((root + "/a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
}

}  // namespace
}  // namespace mavrel
