// What ties the runtime's child processes to its life when it dies without shutting down (a
// SIGKILL, a crash, the out-of-memory killer).
//
// Three layers, each covering what the one before cannot:
//   - Every child is spawned with a parent-death signal (SIGKILL), from one long-lived thread
//     of the runtime (the signal follows the thread that forked, not the process), so the
//     direct child ends with the runtime.
//   - A keeper process, forked from the still single-threaded runtime at start, learns of every
//     child's process group over a pipe; when the pipe's far end closes (the runtime is gone)
//     it ends what is left of those groups, the grandchildren a shell started included.
//   - The groups are also recorded in a file of the data folder; a start (holding the instance
//     lock, so no other runtime owns them) ends the groups a run that was killed together with
//     its keeper left, and says what it ended.
// A group is only ever matched by its leader's pid together with the leader's start time (and
// the boot it was recorded in): a stranger that was given the same pid is left alone.
//
// All functions are safe for concurrent use.
#ifndef MAVREL_BASE_CHILD_RECORD_H_
#define MAVREL_BASE_CHILD_RECORD_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mavrel {

// Forks the keeper. Must be called while the process has a single thread (first thing in
// main); later calls do nothing. The keeper has no effect on a process that never calls it.
void StartChildKeeper();
// Tells the keeper to end without ending anything and waits for it: the runtime's own shutdown
// has ended its children. Idempotent.
void StopChildKeeper();

// From now on every live child group is written to `path` (0600), which is rewritten as
// children start and end. Empty: none is written any more.
void RecordChildrenIn(const std::string& path);

// One process ended by EndLeftoverChildren.
struct LeftoverProcess {
  pid_t pid = 0;
  pid_t group = 0;   // the recorded leader's pid
  std::string name;  // the recorded program's name
};

// Ends (SIGKILL) the processes of the groups that `path` records, left by a run that did not
// end them: a group whose leader's pid now belongs to a process started at another time, and a
// record of an earlier boot, are left alone. Returns what it ended; nothing when the file is
// missing or unreadable.
std::vector<LeftoverProcess> EndLeftoverChildren(const std::string& path);

namespace internal {

// A child of the runtime started: `own_group` when it leads a process group (or session).
void NoteChildStarted(pid_t pid, bool own_group, const std::string& program);
// The child was reaped and its group ended.
void NoteChildEnded(pid_t pid);
// The start time of `pid` in clock ticks since boot; 0 when there is no such process.
uint64_t ProcessStartTicks(pid_t pid);

}  // namespace internal

}  // namespace mavrel

#endif  // MAVREL_BASE_CHILD_RECORD_H_
