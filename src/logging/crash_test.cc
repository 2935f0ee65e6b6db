/*
 * Checks crash reports from both sources: panics reported by running code, and fatal signals that
 * end the process. The fixture gives each panic test its own directory and gathers log records
 * through a test sink, while FdCapture diverts standard error into a file. Timestamps are masked
 * before whole reports are compared. Signals are raised in a forked child, whose exit status and
 * output files the parent then inspects. Sink and crash directory are process-wide settings, so
 * the fixture resets them after each test.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/gofmt.h"
#include "src/base/task.h"
#include "src/base/temp_dir.h"
#include "src/logging/crash_internal.h"
#include "src/logging/logging.h"

namespace mavrel::logging {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Redirects a file descriptor into a temporary file until Finish().
class FdCapture {
 public:
  FdCapture(int fd, const fs::path& file) : fd_(fd), file_(file) {
    // Flushes first, so that text buffered earlier still goes to the old target.
    fflush(nullptr);
    // Keeps a second descriptor for the old target, which Finish needs to put it back.
    saved_ = dup(fd_);
    int out = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, fd_);
    close(out);
  }
  ~FdCapture() { Finish(); }
  // May be called more than once: saved_ turns to -1 after the first restore, so a later call,
  // such as the destructor's, only reads the file again.
  std::string Finish() {
    if (saved_ >= 0) {
      fflush(nullptr);
      dup2(saved_, fd_);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(file_);
  }

 private:
  int fd_;
  fs::path file_;
  int saved_ = -1;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempDirPattern("mavrel_crash_test");
    // mkdtemp fills in the template in place, so tmpl names the real directory only after this
    // call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    TEST_SetSink([this](std::string_view rec) {
      // Locked because a record can come from a task's thread; the text is copied into a string of
      // the fixture's own.
      std::lock_guard lock(mu_);
      records_.emplace_back(rec);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to go before the fixture does.
    TEST_SetSink(nullptr);
    SetCrashDir("");
    fs::remove_all(dir_);
  }
  std::vector<std::string> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Replaces the value of the "time=" line of a report with T.
std::string MaskReportTime(std::string report) {
  size_t pos = 0;
  while ((pos = report.find("time=", pos)) != std::string::npos) {
    size_t end = report.find('\n', pos);
    report.replace(pos + 5, end - pos - 5, "T");
    // Steps over "time=" and the one-character "T", so the search does not find the same entry
    // again.
    pos += 6;
  }
  return report;
}

TEST_F(CrashTest, ReportGoesToStderrLogAndCrashFile) {
  // Neither directory exists yet, so the report has to create both levels.
  fs::path crash_dir = dir_ / "nested" / "data";
  SetCrashDir(crash_dir.string());
  FdCapture err(STDERR_FILENO, dir_ / "stderr.txt");
  ReportPanic("spine.eventbus", "boom", "frame one\nframe two\n");
  ReportPanic("api.listen", "second", "stack\n");
  // Ends the capture before the checks, so that their own output is not diverted.
  std::string stderr_text = err.Finish();

  std::string first =
      "=== mavrel panic ===\ntime=T\ncomponent=spine.eventbus\npanic=boom\n\nframe one\nframe "
      "two\n\n";
  std::string second = "=== mavrel panic ===\ntime=T\ncomponent=api.listen\npanic=second\n\nstack\n\n";
  EXPECT_EQ(MaskReportTime(stderr_text), first + second);
  // Each report in the file is followed by a blank line.
  EXPECT_EQ(MaskReportTime(ReadFile(crash_dir / "mavrel.crash.log")), first + "\n" + second + "\n");
  // Expects exactly 0644, which needs a umask that leaves the read bits alone; 077 would give
  // 0600.
  EXPECT_EQ(fs::status(crash_dir / "mavrel.crash.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  std::vector<std::string> recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  // In the text form a value without spaces stands bare; the task test below expects quotes around
  // "worker broke".
  EXPECT_NE(recs[0].find(" level=ERROR msg=panic.recovered component=spine.eventbus panic=boom\n"),
            std::string::npos)
      << recs[0];
  EXPECT_NE(recs[1].find("msg=panic.recovered component=api.listen panic=second\n"),
            std::string::npos);
}

TEST_F(CrashTest, ReportTimeIsRFC3339) {
  FdCapture err(STDERR_FILENO, dir_ / "stderr.txt");
  ReportPanic("c", "v", "s\n");
  std::string text = err.Finish();
  size_t pos = text.find("time=");
  ASSERT_NE(pos, std::string::npos);
  // Takes what lies between "time=", five characters long, and the end of that line.
  std::string stamp = text.substr(pos + 5, text.find('\n', pos) - pos - 5);
  EXPECT_TRUE(gofmt::ParseRFC3339(stamp).has_value()) << stamp;
}

TEST_F(CrashTest, WithoutCrashDirNoFileIsWritten) {
  SetCrashDir("");
  FdCapture err(STDERR_FILENO, dir_ / "stderr.txt");
  // Uses the overload for a caught exception: the panic text must be the exception's message, and
  // no stack is passed in.
  ReportPanic("comp", std::make_exception_ptr(std::runtime_error("bad thing")));
  std::string text = err.Finish();
  EXPECT_NE(text.find("component=comp\npanic=bad thing\n\n"), std::string::npos) << text;
  // The stack of the calling thread was taken.
  EXPECT_GT(text.size(), std::string("=== mavrel panic ===\n").size() + 60);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "mavrel.crash.log"));
  std::vector<fs::path> entries{fs::directory_iterator(dir_), fs::directory_iterator()};
  EXPECT_EQ(entries.size(), 1u);  // only the stderr capture
}

TEST_F(CrashTest, AbsentValueReportsNothing) {
  SetCrashDir(dir_.string());
  FdCapture err(STDERR_FILENO, dir_ / "stderr.txt");
  // A null exception pointer means that nothing was thrown, so all three outputs must stay empty
  // even though a crash directory is set.
  ReportPanic("comp", std::exception_ptr());
  EXPECT_EQ(err.Finish(), "");
  EXPECT_TRUE(Records().empty());
  EXPECT_FALSE(fs::exists(dir_ / "mavrel.crash.log"));
}

TEST_F(CrashTest, UncreatableCrashDirIsSkippedSilently) {
  // The temporary stream closes at the end of this statement. A regular file now stands where a
  // parent directory is needed, so "sub" cannot be created.
  std::ofstream(dir_ / "file") << "x";
  SetCrashDir((dir_ / "file" / "sub").string());
  FdCapture err(STDERR_FILENO, dir_ / "stderr.txt");
  ReportPanic("comp", "v", "s\n");
  std::string text = err.Finish();
  // Losing the crash file must not cost the other two outputs: the full report and the log record
  // still arrive.
  EXPECT_EQ(MaskReportTime(text), "=== mavrel panic ===\ntime=T\ncomponent=comp\npanic=v\n\ns\n\n");
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(CrashTest, TaskPanicLandsHereAndOtherTasksRunOn) {
  InstallCrashHandlers();
  SetCrashDir(dir_.string());
  // Atomic because a task may set it from another thread, and declared outside the block so that
  // it outlives the group.
  std::atomic<bool> other_done{false};
  {
    FdCapture err(STDERR_FILENO, dir_ / "stderr.txt");
    TaskGroup group;
    group.GoSafe("brain.worker", [](const Context&) { throw std::runtime_error("worker broke"); });
    group.GoSafe("other", [&](const Context&) { other_done = true; });
    // The checks that follow rely on both tasks having finished by the time Stop returns.
    group.Stop();
    std::string text = err.Finish();
    EXPECT_NE(text.find("component=brain.worker\npanic=worker broke\n"), std::string::npos) << text;
  }
  EXPECT_TRUE(other_done);
  std::vector<std::string> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find("component=brain.worker panic=\"worker broke\""), std::string::npos)
      << recs[0];
  EXPECT_NE(ReadFile(dir_ / "mavrel.crash.log").find("component=brain.worker"), std::string::npos);
}

TEST(SignalTimeTest, MatchesTheReportTimeForm) {
  using std::chrono::system_clock;
  struct Case {
    int64_t sec;
    int64_t nsec;
    int64_t gmtoff;
    std::string want;
  };
  // The rows cover no fraction, a trimmed one, one with leading zeros and a leap day. Eight hours
  // east moves 22:13:20 to 06:13:20 on the next day, and the -05:30 row has an offset that is not
  // a whole hour.
  for (const Case& c : std::vector<Case>{
           {0, 0, 0, "1970-01-01T00:00:00Z"},
           {1700000000, 120000000, 0, "2023-11-14T22:13:20.12Z"},
           {1700000000, 1, 0, "2023-11-14T22:13:20.000000001Z"},
           {951782400, 0, 0, "2000-02-29T00:00:00Z"},
           {1700000000, 500, 8 * 3600, "2023-11-15T06:13:20.0000005+08:00"},
           {1700000000, 0, -(5 * 3600 + 30 * 60), "2023-11-14T16:43:20-05:30"},
           {4102444799, 999999999, 0, "2099-12-31T23:59:59.999999999Z"},
       }) {
    char buf[48];
    size_t n = internal::FormatTimeSignalSafe(c.sec, c.nsec, c.gmtoff, buf);
    EXPECT_EQ(std::string(buf, n), c.want);
    // The library formatter is asked for UTC, so only rows with offset 0 can be compared with it.
    if (c.gmtoff == 0) {
      auto tp = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
          std::chrono::seconds(c.sec) + std::chrono::nanoseconds(c.nsec)));
      EXPECT_EQ(gofmt::FormatRFC3339Nano(tp, /*utc=*/true), c.want);
    }
  }
}

// A fatal signal in a child process: the report reaches standard error, standard output (the
// record) and the crash file, and the child dies of the same signal.
TEST(FatalSignalTest, ReportThenDefaultAction) {
  struct Case {
    int sig;
    std::string panic;
  };
  for (const Case& c : std::vector<Case>{
           {SIGABRT, "signal SIGABRT: aborted"},
           {SIGSEGV, "signal SIGSEGV: segmentation violation"},
           {SIGBUS, "signal SIGBUS: bus error"},
           {SIGFPE, "signal SIGFPE: floating-point exception"},
           {SIGILL, "signal SIGILL: illegal instruction"},
       }) {
    std::string tmpl = TempDirPattern("mavrel_signal_test");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path dir = tmpl;
    // Empties the stdio buffers before the fork, so that the child does not inherit unwritten
    // text.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      // The JSON form lets the parent parse the record. Format and directory are set before the
      // signal is raised, as the handler only reads what was stored earlier.
      Configure("json", "info");
      SetCrashDir((dir / "crash").string());
      InstallCrashHandlers();
      raise(c.sig);
      // Reached only if the signal did not kill the child; the normal exit then fails the
      // WIFSIGNALED check.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << c.sig << " status " << status;
    // Holds because the handler restores the default action and raises the same signal again.
    EXPECT_EQ(WTERMSIG(status), c.sig);

    std::string head = "=== mavrel panic ===\ntime=T\ncomponent=process\npanic=" + c.panic + "\n\n";
    std::string err_text = MaskReportTime(ReadFile(dir / "err.txt"));
    // rfind at position 0 is a prefix test; the stack that follows differs from run to run.
    EXPECT_EQ(err_text.rfind(head, 0), 0u) << err_text;
    std::string crash_text = MaskReportTime(ReadFile(dir / "crash" / "mavrel.crash.log"));
    EXPECT_EQ(crash_text.rfind(head, 0), 0u) << crash_text;
    // The head itself ends in two newlines, so the extra 2 makes sure that the closing pair is a
    // separate one.
    ASSERT_GE(crash_text.size(), head.size() + 2);
    EXPECT_EQ(crash_text.substr(crash_text.size() - 2), "\n\n");

    std::string out_text = ReadFile(dir / "out.txt");
    // With exceptions switched off, bad JSON gives a discarded value, so the next check can print
    // the text. Any further text on standard output would also make the parse fail.
    nlohmann::json rec = nlohmann::json::parse(out_text, nullptr, false);
    ASSERT_FALSE(rec.is_discarded()) << out_text;
    EXPECT_EQ(rec["level"], "ERROR");
    EXPECT_EQ(rec["msg"], "panic.recovered");
    EXPECT_EQ(rec["component"], "process");
    EXPECT_EQ(rec["panic"], c.panic);
    EXPECT_TRUE(gofmt::ParseRFC3339(rec["time"].get<std::string>()).has_value());
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace mavrel::logging
