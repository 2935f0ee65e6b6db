// Byte streams that a bus connection runs over: the ByteStream interface, FdStream over a pair
// of descriptors (pipes or a socket) and StdioPipe, which joins a child process's standard
// input and output into one stream.
//
// A ByteStream is used by one reading task and one writing task at a time; Close() and
// Interrupt() may be called from any thread while they run and unblock them.
#ifndef MAVREL_PLUGINBUS_STREAM_H_
#define MAVREL_PLUGINBUS_STREAM_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "src/base/error.h"
#include "src/base/process.h"

namespace mavrel::pluginbus {

// Returned by Write() after Close() and by a write interrupted by Close(): "stream closed".
extern const Error kStreamClosed;
// Returned by a write that made no progress for the stall time-out: "write stalled".
extern const Error kWriteStalled;
// Returned by a Read() that WakeReader() ended before any byte arrived: "read woken". The
// stream is still in step; the next Read() goes on.
extern const Error kReadWoken;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to `n` bytes, blocking until some arrive; 0 means end of stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all of `data`.
  virtual Status Write(std::string_view data) = 0;
  // Writes what the stream takes of `data` without waiting: the bytes written (0 when it would
  // have to wait, or cannot tell). Errors as Write().
  virtual Result<size_t> TryWrite(std::string_view /*data*/) { return size_t{0}; }
  // Closes the writing side (the peer sees end of input); reading goes on. A blocked Write()
  // returns kStreamClosed. Idempotent.
  virtual Status Close() = 0;
  // Makes a blocked Read() and every later one report end of stream. Idempotent.
  virtual void Interrupt() = 0;
  // Whether WakeReader() is supported.
  virtual bool CanWakeReader() const { return false; }
  // Makes a Read() that waits now, or the next one that would wait, return kReadWoken once
  // (the reading role changes hands between threads at such a wake-up).
  virtual void WakeReader() {}
  // How long a Read() that finds nothing may keep looking before it sleeps; zero (the default)
  // sleeps at once. Set by the reading task for its own reads.
  virtual void SetReadSpin(std::chrono::nanoseconds /*spin*/) {}
};

struct FdStreamOptions {
  // A write that cannot make progress for this long fails with kWriteStalled, so that a peer
  // that stops reading cannot hold a writer forever. Zero or less: wait without limit.
  std::chrono::milliseconds write_stall_timeout{30000};
};

// A ByteStream over a readable and a writable descriptor (they may be the same, as for a
// socket). Owns both descriptors and closes them: the writable one on Close(), the readable
// one on destruction. Writes never raise SIGPIPE (a gone reader gives kBrokenPipe).
class FdStream : public ByteStream {
 public:
  // Takes ownership of both descriptors (pass the same descriptor twice for a socket).
  static Result<std::unique_ptr<FdStream>> Adopt(int read_fd, int write_fd,
                                                 FdStreamOptions options = {});
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(std::string_view data) override;
  Result<size_t> TryWrite(std::string_view data) override;
  Status Close() override;
  void Interrupt() override;
  bool CanWakeReader() const override { return true; }
  void WakeReader() override;
  void SetReadSpin(std::chrono::nanoseconds spin) override { read_spin_ = spin; }

 private:
  // Looks for input without sleeping for up to read_spin_: true when some has arrived (or the
  // stream ended or failed), false at the end of the spin or at a wake-up or an interrupt.
  bool SpinForInput();

  FdStream(int read_fd, int write_fd, int read_wake_fd, int write_wake_fd, int yield_fd,
           FdStreamOptions options);

  const int read_fd_;
  const bool same_fd_;
  const int read_wake_fd_;   // eventfd: readable once Interrupt() was called
  const int write_wake_fd_;  // eventfd: readable once Close() was called
  const int yield_fd_;       // eventfd: readable while a WakeReader() is not yet seen
  const FdStreamOptions options_;
  std::atomic<bool> write_closed_{false};
  std::atomic<bool> interrupted_{false};
  // The last read took less than it asked for (see Read); only the reading task uses it.
  bool read_drained_ = false;
  // Only the reading task uses it.
  std::chrono::nanoseconds read_spin_{0};
  // Held across each Write(); Close() takes it to close the descriptor once no write runs.
  std::mutex write_mu_;
  int write_fd_;  // GUARDED_BY(write_mu_); -1 once closed
};

// A child process's standard input (written) and standard output (read) as one stream. Close()
// closes the standard input only, which tells the child that no more frames will come; its
// standard output stays readable until the child closes it or exits.
class StdioPipe : public ByteStream {
 public:
  // Takes over the descriptors of the child's two pipes (typically Process::stdin_pipe() and
  // Process::stdout_pipe()): they are duplicated and the originals closed, so that the child
  // sees end of input exactly when this stream is closed. Neither may be nullptr or closed.
  static Result<std::unique_ptr<StdioPipe>> Take(Pipe* child_stdin, Pipe* child_stdout,
                                                 FdStreamOptions options = {});

  Result<size_t> Read(char* buf, size_t n) override { return fds_->Read(buf, n); }
  Status Write(std::string_view data) override { return fds_->Write(data); }
  Result<size_t> TryWrite(std::string_view data) override { return fds_->TryWrite(data); }
  Status Close() override { return fds_->Close(); }
  void Interrupt() override { fds_->Interrupt(); }
  bool CanWakeReader() const override { return true; }
  void WakeReader() override { fds_->WakeReader(); }
  void SetReadSpin(std::chrono::nanoseconds spin) override { fds_->SetReadSpin(spin); }

 private:
  explicit StdioPipe(std::unique_ptr<FdStream> fds) : fds_(std::move(fds)) {}
  std::unique_ptr<FdStream> fds_;
};

}  // namespace mavrel::pluginbus

#endif  // MAVREL_PLUGINBUS_STREAM_H_
