/*
 * Keeps a second process off the same database by holding an exclusive flock on a file. Acquire
 * prepares the directory, opens the file, takes the lock without waiting and only then writes the
 * owner record. The returned Lock owns the descriptor until Release or the destructor gives it up.
 * What counts is the flock, not the file's existence or text.
 */
#include "src/processlock/processlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "src/base/gofmt.h"

namespace mavrel::processlock {

const Error kAlreadyRunning("mavrel is already running for this database");

namespace {

// Lowers an initial ASCII capital so the text reads well after a prefix: "Permission denied"
// becomes "permission denied".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Must run with the lock held. Truncating first keeps the tail of a longer old record from
// surviving, and the seek is needed because ftruncate does not move the offset.
Status WriteOwner(int fd, const std::string& record) {
  if (::ftruncate(fd, 0) != 0) return Fail(Errorf("truncate: {}", ErrnoText(errno)));
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(Errorf("seek: {}", ErrnoText(errno)));
  std::string_view rest = record;
  while (!rest.empty()) {
    // write may take only part of the data or be interrupted by a signal, so the loop carries on
    // with what is left.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write: {}", ErrnoText(errno)));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return OK();
}

// Creates `dir` and its missing parents with mode 0700 (less the umask): the lock lies in the
// data directory, whose database and keys no other local user may read.
Status MkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OK();
    return Fail(Errorf("mkdir {}: not a directory", dir));
  }
  // Parents come first: for "/a/b" this recurses into "/a", and the slash at index 0 ends the
  // recursion.
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    MAVREL_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash)));
  }
  // Another process may create the directory between stat and mkdir, so EEXIST counts as success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errorf("mkdir {}: {}", dir, ErrnoText(errno)));
  }
  return OK();
}

}  // namespace

Result<std::unique_ptr<Lock>> Lock::Acquire(std::string_view path_view, const Clock* clock) {
  if (path_view.empty()) return Fail("process lock path is empty");
  std::string path(path_view);
  if (clock == nullptr) clock = Clock::Real();

  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    Status st = MkdirAll(parent);
    if (!st) return Fail(Wrap(st.error(), "create process lock directory"));
  }

  // Opened without O_TRUNC, since the file may belong to a running holder whose record must
  // survive a failed attempt.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Wrapf(Error(ErrnoText(errno)), "open process lock {}", path));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK || err == EAGAIN) {
      return Fail(
          Error::Wrapped(fmt::format("{}: {}", kAlreadyRunning.message(), path), kAlreadyRunning));
    }
    return Fail(Wrapf(Error(ErrnoText(err)), "lock process file {}", path));
  }

  std::string record = fmt::format("pid={}\nstarted_at={}\n", ::getpid(),
                                   gofmt::FormatRFC3339Nano(clock->Now(), /*utc=*/true));
  Status st = WriteOwner(fd, record);
  if (!st) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return Fail(Wrapf(st.error(), "write process lock owner {}", path));
  }
  return std::unique_ptr<Lock>(new Lock(fd, std::move(path)));
}

Lock::~Lock() { (void)Release(); }

Status Lock::Release() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return OK();
  int fd = fd_;
  // Cleared before the system calls, so a failed release is not repeated on a descriptor number
  // that may have been reused.
  fd_ = -1;
  std::string failures;
  // close is tried even when unlocking fails; if both fail, the two messages are joined by a
  // newline.
  if (::flock(fd, LOCK_UN) != 0) failures = fmt::format("unlock {}: {}", path_, ErrnoText(errno));
  if (::close(fd) != 0) {
    if (!failures.empty()) failures += "\n";
    failures += fmt::format("close {}: {}", path_, ErrnoText(errno));
  }
  if (!failures.empty()) return Fail(std::move(failures));
  return OK();
}

Status Release(Lock* lock) {
  if (lock == nullptr) return OK();
  return lock->Release();
}

}  // namespace mavrel::processlock
