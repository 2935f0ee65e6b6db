// The instance lock: one runtime process per database. Acquire() takes an exclusive advisory
// lock (flock) on a lock file and writes the owner record "pid=<pid>\nstarted_at=<UTC RFC 3339>\n"
// into it. The operating system drops the lock when the process ends, so a stale file from a
// killed process is taken over at once. The file stays on disk after Release().
//
// Lock is safe for concurrent use: only the first Release() unlocks and closes.
#ifndef MAVREL_PROCESSLOCK_PROCESSLOCK_H_
#define MAVREL_PROCESSLOCK_PROCESSLOCK_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/error.h"

namespace mavrel::processlock {

// The lock is held by another process (or another open file of this one). Wrapped as
// "<sentinel>: <path>"; test with Is(err, kAlreadyRunning).
extern const Error kAlreadyRunning;  // "mavrel is already running for this database"

class Lock {
 public:
  // Creates the file's directory (0755) and the file (0600) when missing, takes the lock and
  // writes the owner record with the start time from `clock` (not owned; the real clock when
  // null).
  static Result<std::unique_ptr<Lock>> Acquire(std::string_view path, const Clock* clock = nullptr);

  ~Lock();  // releases the lock when Release() was not called
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Unlocks and closes the file; later calls do nothing and succeed.
  Status Release();

  const std::string& path() const { return path_; }

 private:
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  std::mutex mu_;
  int fd_;  // -1 once released; guarded by mu_
  const std::string path_;
};

// Release() of a lock that may be absent.
Status Release(Lock* lock);

}  // namespace mavrel::processlock

#endif  // MAVREL_PROCESSLOCK_PROCESSLOCK_H_
