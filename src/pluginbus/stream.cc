/*
 * Moves bytes over a pair of descriptors, or one shared socket, in blocking style while the
 * descriptors themselves are non-blocking. Reads and writes try the system call first in most
 * cases and sleep in poll() only when the kernel has nothing to give or no room. Eventfds polled
 * alongside the data let another thread end a wait: one for an interrupted read, one for a closed
 * writer, one for a reader that is only nudged. Writers and the closing step share a mutex, while
 * reading takes no lock. A child process's standard input and output pipes can be wrapped in the
 * same stream.
 */
#include "src/base/process.h"
#include "src/pluginbus/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

namespace mavrel::pluginbus {

const Error kStreamClosed{"stream closed"};
const Error kWriteStalled{"write stalled"};
// Ends one Read() without data; the stream stays usable and the caller may read again.
const Error kReadWoken{"read woken"};

namespace {

Error ErrnoError(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, ::strerror(err)));
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Fail(ErrnoError("fcntl", errno));
  }
  return OK();
}

}  // namespace

// Takes ownership of both descriptors at once: they are closed on every failure path, so the
// caller must not close them afterwards.
Result<std::unique_ptr<FdStream>> FdStream::Adopt(int read_fd, int write_fd,
                                                  FdStreamOptions options) {
  auto close_both = [&] {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0 && write_fd != read_fd) ::close(write_fd);
  };
  if (read_fd < 0 || write_fd < 0) {
    close_both();
    return Fail("fd stream: invalid descriptor");
  }
  // Both sides wait in poll() together with the wake-up descriptor, so that Close() and
  // Interrupt() can end a blocked call without closing a descriptor under it.
  if (auto st = SetNonBlocking(read_fd); !st) {
    close_both();
    return Fail(st.error());
  }
  if (auto st = SetNonBlocking(write_fd); !st) {
    close_both();
    return Fail(st.error());
  }
  int read_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Each step is skipped once an earlier one failed, so checking the last descriptor covers all
  // three and errno still belongs to the call that failed.
  int write_wake = read_wake < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int yield = write_wake < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (yield < 0) {
    Error err = ErrnoError("eventfd", errno);
    if (read_wake >= 0) ::close(read_wake);
    if (write_wake >= 0) ::close(write_wake);
    close_both();
    return Fail(err);
  }
  return std::unique_ptr<FdStream>(
      new FdStream(read_fd, write_fd, read_wake, write_wake, yield, options));
}

FdStream::FdStream(int read_fd, int write_fd, int read_wake_fd, int write_wake_fd, int yield_fd,
                   FdStreamOptions options)
    : read_fd_(read_fd),
      same_fd_(read_fd == write_fd),
      read_wake_fd_(read_wake_fd),
      write_wake_fd_(write_wake_fd),
      yield_fd_(yield_fd),
      options_(options),
      write_fd_(write_fd) {}

// Close() only shuts down the sending direction of a shared descriptor, so closing read_fd_ here
// releases it exactly once. No other call may still be running on the stream.
FdStream::~FdStream() {
  (void)Close();
  ::close(read_fd_);
  ::close(read_wake_fd_);
  ::close(write_wake_fd_);
  ::close(yield_fd_);
}

Result<size_t> FdStream::Read(char* buf, size_t n) {
  // A read that took less than was asked for emptied the descriptor: the next one would find
  // nothing, so it waits first instead of failing once more.
  bool wait_first = std::exchange(read_drained_, false);
  for (;;) {
    // An interrupted read returns 0, just like end of stream. Nothing here resets the flag, so
    // later reads end the same way.
    if (interrupted_.load()) return size_t{0};
    if (wait_first) {
      wait_first = false;
      if (read_spin_.count() > 0 && SpinForInput()) continue;
      struct pollfd fds[3] = {
          {read_fd_, POLLIN, 0}, {read_wake_fd_, POLLIN, 0}, {yield_fd_, POLLIN, 0}};
      int pr = ::poll(fds, 3, -1);
      if (pr < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
      // Reading the eventfd resets its counter, so three WakeReader() calls made before this point
      // yield a single kReadWoken. An interrupt takes precedence and is handled at the top of the
      // loop.
      if (pr > 0 && (fds[2].revents & POLLIN) != 0 && !interrupted_.load()) {
        uint64_t count;
        (void)!::read(yield_fd_, &count, sizeof(count));
        // Whatever has arrived meanwhile is read on the next call, which looks first.
        return Fail(kReadWoken);
      }
      continue;
    }
    ssize_t r = ::read(read_fd_, buf, n);
    if (r >= 0) {
      // With n = 4096, getting 100 bytes sets the flag, while a full 4096 leaves it clear because
      // more may be queued. End of stream, 0, does not set it either.
      if (r > 0 && static_cast<size_t>(r) < n) read_drained_ = true;
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("read", errno));
    wait_first = true;
  }
}

Status FdStream::Write(std::string_view data) {
  // Held for the whole message, including the waits, so that data from concurrent writers cannot
  // interleave.
  std::lock_guard<std::mutex> lock(write_mu_);
  if (write_fd_ < 0 || write_closed_.load()) return Fail(kStreamClosed);
  while (!data.empty()) {
    if (write_closed_.load()) return Fail(kStreamClosed);
    ssize_t r = WriteNoSigpipe(write_fd_, data.data(), data.size());
    if (r >= 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Fail(kBrokenPipe);
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrnoError("write", errno));
    struct pollfd fds[2] = {{write_fd_, POLLOUT, 0}, {write_wake_fd_, POLLIN, 0}};
    // The limit applies to each wait, not to the whole message: at 5000 ms, a peer that makes room
    // every 4000 ms never trips it. Zero or a negative value waits without limit.
    const int timeout_ms = options_.write_stall_timeout.count() > 0
                               ? static_cast<int>(options_.write_stall_timeout.count())
                               : -1;
    int pr = ::poll(fds, 2, timeout_ms);
    if (pr == 0) return Fail(kWriteStalled);
    if (pr < 0 && errno != EINTR) return Fail(ErrnoError("poll", errno));
  }
  return OK();
}

// Never waits for room: if 10 bytes are offered and 6 fit, it returns 6 and the caller keeps the
// other 4. A full descriptor gives 0, not an error.
Result<size_t> FdStream::TryWrite(std::string_view data) {
  std::lock_guard<std::mutex> lock(write_mu_);
  if (write_fd_ < 0 || write_closed_.load()) return Fail(kStreamClosed);
  size_t put = 0;
  while (put < data.size()) {
    ssize_t r = WriteNoSigpipe(write_fd_, data.data() + put, data.size() - put);
    if (r >= 0) {
      put += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    if (errno == EPIPE) return Fail(kBrokenPipe);
    return Fail(ErrnoError("write", errno));
  }
  return put;
}

Status FdStream::Close() {
  // The flag and wake-up come before the lock because a blocked Write() holds the mutex while it
  // polls; taking the lock first would wait for that writer.
  if (!write_closed_.exchange(true)) {
    uint64_t one = 1;
    (void)!::write(write_wake_fd_, &one, sizeof(one));
  }
  std::lock_guard<std::mutex> lock(write_mu_);
  if (write_fd_ < 0) return OK();
  int fd = write_fd_;
  // Cleared before closing, so a repeated Close() returns OK and the descriptor number is never
  // closed twice.
  write_fd_ = -1;
  if (same_fd_) {
    // A socket: shut down the sending direction only; the descriptor stays for reading.
    ::shutdown(fd, SHUT_WR);
    return OK();
  }
  if (::close(fd) < 0 && errno != EINTR) return Fail(ErrnoError("close", errno));
  return OK();
}

bool FdStream::SpinForInput() {
  const auto until = std::chrono::steady_clock::now() + read_spin_;
  do {
    struct pollfd fds[3] = {
        {read_fd_, POLLIN, 0}, {read_wake_fd_, POLLIN, 0}, {yield_fd_, POLLIN, 0}};
    // Any nonzero result ends the spin. True sends Read() straight to read(), which also reports
    // hang-ups and errors; false sends it to the sleeping poll().
    if (::poll(fds, 3, 0) != 0) {
      // A wake-up or an interrupt is the sleeping wait's to take, at once.
      return fds[1].revents == 0 && fds[2].revents == 0;
    }
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void FdStream::WakeReader() {
  uint64_t one = 1;
  (void)!::write(yield_fd_, &one, sizeof(one));
}

void FdStream::Interrupt() {
  if (!interrupted_.exchange(true)) {
    uint64_t one = 1;
    (void)!::write(read_wake_fd_, &one, sizeof(one));
  }
}

Result<std::unique_ptr<StdioPipe>> StdioPipe::Take(Pipe* child_stdin, Pipe* child_stdout,
                                                   FdStreamOptions options) {
  if (child_stdin == nullptr || child_stdout == nullptr || child_stdin->fd() < 0 ||
      child_stdout->fd() < 0) {
    return Fail("stdio pipe: missing standard input or output pipe");
  }
  // Duplicates let the stream own its descriptors independently of the Pipe objects, which are
  // closed only after both duplicates exist.
  int in = ::fcntl(child_stdin->fd(), F_DUPFD_CLOEXEC, 0);
  if (in < 0) return Fail(ErrnoError("dup", errno));
  int out = ::fcntl(child_stdout->fd(), F_DUPFD_CLOEXEC, 0);
  if (out < 0) {
    Error err = ErrnoError("dup", errno);
    ::close(in);
    return Fail(err);
  }
  child_stdin->Close();
  child_stdout->Close();
  // The child's output is the read side and its input the write side. Adopt() closes both
  // duplicates if it fails, so no cleanup is needed here.
  MAVREL_ASSIGN_OR_RETURN(auto fds, FdStream::Adopt(out, in, options));
  return std::unique_ptr<StdioPipe>(new StdioPipe(std::move(fds)));
}

}  // namespace mavrel::pluginbus
