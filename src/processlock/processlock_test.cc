/*
 * Runs the process lock against real files in a fresh temporary directory for each test. The tests
 * check the owner record, the file and directory modes, the refusal while a holder exists and the
 * exact error texts. Contention comes from a second Acquire in the same process and from a forked
 * child that keeps the lock until it exits. Most tests follow one path: acquire, look at the
 * file's text, release or end the holder, then acquire again to see whether the lock became free.
 */
#include "src/processlock/processlock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"

namespace mavrel::processlock {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A file that cannot be opened reads as the empty text, so a missing record shows up as a failed
// comparison in the caller.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the end of the pattern in place, so the string must be mutable and holds
    // the real directory name only after the call.
    std::string tmpl = TempDirPattern("mavrel_lock_test");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProcessLockTest, OwnerRecordAndModes) {
  struct Case {
    system_clock::time_point at;
    std::string stamp;
  };
  // All three instants share the second 1700000000 and differ only in the fraction, which is
  // written without trailing zeros: 120 ms gives ".12", 1 microsecond gives ".000001" and a whole
  // second has no point at all.
  std::vector<Case> cases = {
      {system_clock::time_point(std::chrono::seconds(1700000000)), "2023-11-14T22:13:20Z"},
      {system_clock::time_point(std::chrono::milliseconds(1700000000120)),
       "2023-11-14T22:13:20.12Z"},
      {system_clock::time_point(std::chrono::microseconds(1700000000000001)),
       "2023-11-14T22:13:20.000001Z"},
  };
  // Neither "new" nor "sub" exists yet, so the first Acquire has to make both; their modes are
  // checked at the end.
  fs::path path = dir_ / "new" / "sub" / "mavrel.db.lock";
  // A longer record left by an earlier owner is replaced whole.
  for (const Case& c : cases) {
    SimulatedClock clock(c.at);
    Result<std::unique_ptr<Lock>> lock = Lock::Acquire(path.string(), &clock);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ((*lock)->path(), path.string());
    EXPECT_EQ(ReadFile(path), "pid=" + std::to_string(getpid()) + "\nstarted_at=" + c.stamp + "\n");
    ASSERT_TRUE((*lock)->Release());
    // The temporary stream closes at the end of this statement, so the next pass meets the full
    // text. Rewriting an existing file keeps its mode, so the check after the loop still sees the
    // mode the lock gave it.
    std::ofstream(path) << "pid=123456789\nstarted_at=2000-01-01T00:00:00.123456789Z\nextra\n";
  }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = umask(0);
  umask(mask);
  // The lock lies in the data directory: the directories made for it are private.
  for (const fs::path& made : {dir_ / "new", dir_ / "new" / "sub"}) {
    EXPECT_EQ(static_cast<mode_t>(fs::status(made).permissions() & fs::perms::all),
              0700 & ~mask)
        << made;
  }
}

// The refusal must also hold inside one process. A lock that a process never conflicts with itself
// on, such as a POSIX fcntl record lock, would let the second Acquire through.
TEST_F(ProcessLockTest, SecondOpenFileIsRefused) {
  fs::path path = dir_ / "db.lock";
  Result<std::unique_ptr<Lock>> first = Lock::Acquire(path.string());
  ASSERT_TRUE(first) << first.error().message();
  std::string record = ReadFile(path);

  Result<std::unique_ptr<Lock>> second = Lock::Acquire(path.string());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kAlreadyRunning));
  EXPECT_EQ(second.error().message(),
            "mavrel is already running for this database: " + path.string());
  EXPECT_EQ(ReadFile(path), record);  // the owner's record is untouched

  ASSERT_TRUE((*first)->Release());
  EXPECT_TRUE((*first)->Release());  // a second release does nothing
  EXPECT_TRUE(Release(nullptr));
  EXPECT_TRUE(fs::exists(path));
  Result<std::unique_ptr<Lock>> third = Lock::Acquire(path.string());
  EXPECT_TRUE(third) << third.error().message();
}

// A lock held by another process refuses; once that process is gone (killed without
// releasing), the lock is taken over at once and the record names the new owner.
TEST_F(ProcessLockTest, AnotherProcessHoldsTheLock) {
  fs::path path = dir_ / "db.lock";
  // Two pipes fix the order of steps: the child reports on to_parent once it has tried the lock,
  // then blocks on to_child, so the parent's refused attempt runs while the child still holds it.
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  // Pending stdio output is flushed before the fork, or the child would inherit a copy that could
  // be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Result<std::unique_ptr<Lock>> lock = Lock::Acquire(path.string());
    char ok = lock ? 'y' : 'n';
    (void)!write(to_parent[1], &ok, 1);
    char wait;
    (void)!read(to_child[0], &wait, 1);
    // _exit also skips destructors and the fixture's TearDown, which would otherwise delete the
    // shared directory from the child.
    _exit(0);  // no Release: the lock goes with the process
  }
  char ok = 0;
  ASSERT_EQ(read(to_parent[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  // rfind with position 0 tests for a prefix; the newline keeps pid 12 from matching a record of
  // pid 123.
  EXPECT_EQ(ReadFile(path).rfind("pid=" + std::to_string(pid) + "\n", 0), 0u);

  Result<std::unique_ptr<Lock>> refused = Lock::Acquire(path.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kAlreadyRunning));
  EXPECT_NE(refused.error().message().find(path.string()), std::string::npos);

  char go = 'x';
  ASSERT_EQ(write(to_child[1], &go, 1), 1);
  int status;
  // Once waitpid returns the child has ended and its descriptors are closed, so the next Acquire
  // does not race with its exit.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);

  Result<std::unique_ptr<Lock>> taken = Lock::Acquire(path.string());
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(ReadFile(path).rfind("pid=" + std::to_string(getpid()) + "\nstarted_at=", 0), 0u);
}

TEST_F(ProcessLockTest, Failures) {
  std::ofstream(dir_ / "plain") << "x";
  fs::create_directory(dir_ / "adir");
  struct Case {
    std::string path;
    std::string want;
  };
  // In the second case "plain" is a regular file standing where a directory is needed, so the
  // error names that parent and not the lock path.
  for (const Case& c : std::vector<Case>{
           {"", "process lock path is empty"},
           {(dir_ / "plain" / "db.lock").string(),
            "create process lock directory: mkdir " + (dir_ / "plain").string() +
                ": not a directory"},
           {(dir_ / "adir").string(),
            "open process lock " + (dir_ / "adir").string() + ": is a directory"},
       }) {
    Result<std::unique_ptr<Lock>> lock = Lock::Acquire(c.path);
    ASSERT_FALSE(lock) << c.path;
    EXPECT_EQ(lock.error().message(), c.want);
    // Callers can tell a broken path from a running instance only if these errors do not match
    // kAlreadyRunning.
    EXPECT_FALSE(Is(lock.error(), kAlreadyRunning));
  }
}

TEST_F(ProcessLockTest, ConcurrentReleaseUnlocksOnce) {
  fs::path path = dir_ / "db.lock";
  Result<std::unique_ptr<Lock>> lock = Lock::Acquire(path.string());
  ASSERT_TRUE(lock);
  // Each thread writes its own slot, so the results need no mutex.
  std::vector<Status> results(8);
  {
    // jthread joins in its destructor, so leaving this block waits for all eight threads before
    // the results are read.
    std::vector<std::jthread> threads;
    // The index is captured by value because the loop changes it while threads are starting.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { results[i] = (*lock)->Release(); });
  }
  for (const Status& s : results) EXPECT_TRUE(s);
  EXPECT_TRUE(Lock::Acquire(path.string()));
}

}  // namespace
}  // namespace mavrel::processlock
