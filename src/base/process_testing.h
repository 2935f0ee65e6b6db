// A decoy for the tests that a freed pid is never signalled: a child of the test, leading a
// process group of its own, on a pid chosen through /proc/sys/kernel/ns_last_pid (needs root).
// And the identity of a process by pid and start time, for tests that check a process is gone:
// the decoys above make pids come round again soon, so a bare pid may name a newer process.
#ifndef MAVREL_BASE_PROCESS_TESTING_H_
#define MAVREL_BASE_PROCESS_TESTING_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mavrel::process_testing {

// The start time of process `pid` (field 22 of /proc/<pid>/stat, in clock ticks since boot), or
// "" when there is none. A zombie still has one: it is gone once it is reaped.
inline std::string StartOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return "";
  const size_t name_end = stat.rfind(')');  // the name may hold spaces and parentheses
  if (name_end == std::string::npos) return "";
  std::istringstream rest(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return "";
  }
  return field;
}

// The start of each of `pids`, to tell each from a later process on the same pid.
inline std::map<pid_t, std::string> StartsOf(const std::vector<pid_t>& pids) {
  std::map<pid_t, std::string> out;
  for (pid_t p : pids) out[p] = StartOf(p);
  return out;
}

// Whether the process that had `start` (from StartOf) on `pid` still exists, reaped or not.
inline bool StillRuns(pid_t pid, const std::string& start) { return !start.empty() && StartOf(pid) == start; }

// Forks a child that leads a group of its own and waits for a signal, trying to give it `pid`.
// Returns the decoy's pid (which may differ from `pid` when that pid is taken), or -1 when the
// next pid cannot be chosen. The caller kills and reaps it (see DecoyEnd).
inline pid_t ForkDecoyOn(pid_t pid) {
  pid_t decoy = -1;
  for (int attempt = 0; attempt < 50 && decoy != pid; ++attempt) {
    if (decoy > 0) {
      ::kill(decoy, SIGKILL);
      ::waitpid(decoy, nullptr, 0);
    }
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    if (!(last << pid - 1) || !last.flush()) return -1;
    last.close();
    decoy = ::fork();
    if (decoy == 0) {
      ::setpgid(0, 0);
      ::pause();
      ::_exit(0);
    }
    if (decoy < 0) return -1;
  }
  ::setpgid(decoy, decoy);
  return decoy;
}

// Ends the decoy with SIGTERM and returns the signal that ended it: SIGTERM when nothing else
// reached it, SIGKILL when a kill meant for someone else did (a pending SIGKILL decides).
inline int DecoyEnd(pid_t decoy) {
  ::kill(decoy, SIGTERM);
  int status = 0;
  if (::waitpid(decoy, &status, 0) != decoy || !WIFSIGNALED(status)) return 0;
  return WTERMSIG(status);
}

}  // namespace mavrel::process_testing

#endif  // MAVREL_BASE_PROCESS_TESTING_H_
