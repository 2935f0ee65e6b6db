#include "src/base/child_record.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/process.h"
#include "src/base/process_testing.h"
#include "src/base/temp_dir.h"

namespace mavrel {
namespace {

std::string BootID() {
  std::string id;
  std::getline(std::ifstream("/proc/sys/kernel/random/boot_id"), id);
  return id;
}

// Whether `pid` still runs as the process started at `start` (not reaped, not a zombie).
bool Runs(pid_t pid, const std::string& start) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  if (stat[close + 2] == 'Z') return false;
  return process_testing::StartOf(pid) == start;
}

// A record names a group whose leader (a shell) has ended and left a sleep behind in its group,
// no longer a child of this process: the sweep ends the sleep when the record is of this boot
// and names the leader with its start time, and leaves it alone otherwise. A leader's pid that
// now names a process started at another time (a stranger) is left alone with its group.
TEST(ChildRecordTest, TheSweepEndsOnlyWhatTheRecordTrulyNames) {
  struct Case {
    const char* name;
    bool this_boot;
    bool leader_is_stranger;  // the record names a live process with another start time
    bool ended;
  };
  const Case cases[] = {
      {"a group of this boot", true, false, true},
      {"a record of another boot", false, false, false},
      {"a leader pid given to a stranger", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto shell = Process::Spawn({.argv = {"/bin/sh", "-c", "sleep 1009 & echo $!; read x"},
                                 .stdin_mode = StdioMode::kPipe,
                                 .stdout_mode = StdioMode::kPipe});
    ASSERT_TRUE(shell) << shell.error().message();
    const pid_t leader = (*shell)->pid();
    const std::string leader_start = process_testing::StartOf(leader);
    std::string line;
    char ch;
    while ((*shell)->stdout_pipe()->Read(&ch, 1).value_or(0) == 1 && ch != '\n') line += ch;
    const pid_t sleeper = std::stoi(line);
    const std::string sleeper_start = process_testing::StartOf(sleeper);
    (*shell)->stdin_pipe()->Close();
    (void)(*shell)->Wait();
    (*shell)->Release();

    pid_t named = leader;
    std::string named_start = leader_start;
    std::unique_ptr<Process> stranger;
    if (c.leader_is_stranger) {
      // Stands in for a process that was given the leader's pid: alive, started at another
      // time than the record says.
      auto s = Process::Spawn({.argv = {"/bin/sleep", "1010"}});
      ASSERT_TRUE(s);
      stranger = std::move(*s);
      named = stranger->pid();
      named_start = std::to_string(std::stoull(process_testing::StartOf(named)) + 1);
    }
    const std::string record = dir.path() + "/mavrel.children";
    std::ofstream(record) << "boot " << (c.this_boot ? BootID() : "another-boot") << "\n"
                          << named << " " << named_start << " 1 sh\n";
    const std::vector<LeftoverProcess> ended = EndLeftoverChildren(record);
    if (c.ended) {
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].pid, sleeper);
      EXPECT_EQ(ended[0].group, leader);
      EXPECT_EQ(ended[0].name, "sh");
      for (int i = 0; i < 400 && Runs(sleeper, sleeper_start); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_FALSE(Runs(sleeper, sleeper_start));
    } else {
      EXPECT_TRUE(ended.empty());
      EXPECT_TRUE(Runs(sleeper, sleeper_start));
      ::kill(sleeper, SIGKILL);
    }
    if (stranger) EXPECT_EQ(stranger->WaitFor(std::chrono::milliseconds(0)), std::nullopt);
  }
}

}  // namespace
}  // namespace mavrel
