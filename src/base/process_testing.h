// A decoy for the tests that a freed pid is never signalled: a child of the test, leading a
// process group of its own, on a pid chosen through /proc/sys/kernel/ns_last_pid (needs root).
#ifndef MAVREL_BASE_PROCESS_TESTING_H_
#define MAVREL_BASE_PROCESS_TESTING_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace mavrel::process_testing {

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
