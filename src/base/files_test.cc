#include "src/base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// The runtime's own folders and files are its user's alone: new folders are rwx------, an
// existing one keeps its mode, and a file written over one of rw-r--r-- becomes rw-------.
TEST(MakeDirsTest, PrivateFoldersAndFiles) {
  TempDir tmp;
  const std::string root = tmp.path();
  ASSERT_TRUE(MakePrivateDirs(root + "/a/b"));
  for (const std::string& d : {root + "/a", root + "/a/b"}) {
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  }
  fs::permissions(root + "/a/b", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(MakePrivateDirs(root + "/a/b"));
  EXPECT_EQ(fs::status(root + "/a/b").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const std::string file = root + "/a/f.txt";
  std::ofstream(file) << "old text that is longer";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  ASSERT_TRUE(WritePrivateFile(file, "new"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "new");
  // The last step follows no link.
  ASSERT_EQ(::symlink(file.c_str(), (root + "/link").c_str()), 0);
  Status st = WritePrivateFile(root + "/link", "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("open " + root + "/link: ")) << st.error().message();
}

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

// Paths that come from outside: only regular files are read, at once and within the cap, and a
// FIFO without a writer or a device never blocks the reader.
TEST(ReadRegularFileTest, ReadsOnlyRegularFilesWithinTheCap) {
  using Kind = FileReadFailure::Kind;
  TempDir tmp;
  const std::string root = tmp.path();
  std::ofstream(root + "/ten") << "0123456789";
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  fs::create_symlink(root + "/ten", root + "/link");
  fs::create_symlink("/dev/zero", root + "/zero-link");
  struct Case {
    std::string path;
    size_t cap;
    std::optional<Kind> fault;  // none: the read succeeds
    std::string err;            // the error text, when it is fixed
  } cases[] = {
      {root + "/ten", 10, std::nullopt, ""},
      {root + "/link", 10, std::nullopt, ""},
      {root + "/ten", 9, Kind::kTooLarge, "file too large: 10 bytes (max 9)"},
      {"/dev/zero", 1 << 20, Kind::kNotRegular, "not a regular file: /dev/zero"},
      {root + "/zero-link", 1 << 20, Kind::kNotRegular, "not a regular file: " + root + "/zero-link"},
      {root + "/fifo", 1 << 20, Kind::kNotRegular, "not a regular file: " + root + "/fifo"},
      {root, 1 << 20, Kind::kNotRegular, "not a regular file: " + root},
      {"/dev/tty", 1 << 20, Kind::kNotRegular, ""},  // may be absent: then kOpen
      {root + "/missing", 1 << 20, Kind::kOpen,
       "stat " + root + "/missing: No such file or directory"},
      // Size 0 in its status, yet it has content: the cap holds while reading.
      {"/proc/self/status", 16, Kind::kTooLarge, "file too large: more than 16 bytes (max 16)"},
  };
  for (const Case& c : cases) {
    Result<RegularFile> r = ReadRegularFile(Context::Background(), c.path, c.cap);
    if (!c.fault) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(r->bytes, "0123456789");
      EXPECT_TRUE(S_ISREG(r->st.st_mode));
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    const FileReadFailure* f = r.error().As<FileReadFailure>();
    ASSERT_NE(f, nullptr) << r.error().message();
    if (c.path == "/dev/tty" && f->kind == Kind::kOpen) continue;
    EXPECT_EQ(f->kind, *c.fault) << c.path << ": " << r.error().message();
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  Result<RegularFile> missing = ReadRegularFile(Context::Background(), root + "/missing", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().As<FileReadFailure>()->err, ENOENT);
}

TEST(ReadRegularFileTest, AnEndedContextEndsTheRead) {
  TempDir tmp;
  std::ofstream(tmp.File("f")) << "data";
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Result<RegularFile> r = ReadRegularFile(ctx, tmp.File("f"), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().As<FileReadFailure>()->kind, FileReadFailure::Kind::kCanceled);
  EXPECT_EQ(r.error().message(), "read " + tmp.File("f") + ": context canceled");
}

}  // namespace
}  // namespace mavrel
