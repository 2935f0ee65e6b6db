#include "src/base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>

#include "src/base/child_record.h"

extern char** environ;

namespace mavrel {

const Error kProcessDone{"process already finished"};
const Error kBrokenPipe{"broken pipe"};

namespace {

Error ErrnoError(std::string_view what, int err) {
  return Errorf("{}: {}", what, std::strerror(err));
}

// Moves `fd` to a number above the standard streams (keeping close-on-exec), so that wiring
// the child's streams can never clobber it.
Result<int> LiftAboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  int err = errno;
  ::close(fd);
  if (lifted < 0) return Fail(ErrnoError("dup", err));
  return lifted;
}

// A close-on-exec pipe with both ends above the standard streams.
Result<std::pair<int, int>> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  auto r = LiftAboveStdio(p[0]);
  if (!r) {
    ::close(p[1]);
    return Fail(r.error());
  }
  auto w = LiftAboveStdio(p[1]);
  if (!w) {
    ::close(*r);
    return Fail(w.error());
  }
  return std::make_pair(*r, *w);
}

// How a child ended, from the record of a waitid() that left it unreaped.
ExitStatus StatusOf(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exited = true;
    s.code = info.si_status;
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    s.signal = info.si_status;
    s.core_dumped = info.si_code == CLD_DUMPED;
  }
  return s;
}

ExitStatus DecodeStatus(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
    s.core_dumped = WCOREDUMP(st);
  }
  return s;
}

// NUL-terminated pointer arrays over strings that the caller keeps alive.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Closes the descriptors it holds on destruction unless released.
struct FdCloser {
  std::vector<int> fds;
  ~FdCloser() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

std::optional<std::string> LookPath(const std::string& name, std::string_view search_path) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view dirs = search_path;
  if (dirs.empty()) {
    const char* path = ::getenv("PATH");
    dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  }
  while (true) {
    const size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace {
// Set on a thread that blocks SIGPIPE for good (BlockSigpipeOnThisThread).
thread_local bool sigpipe_blocked_for_good = false;
}  // namespace

void BlockSigpipeOnThisThread() {
  if (sigpipe_blocked_for_good) return;
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr) == 0) sigpipe_blocked_for_good = true;
}

// write() that reports EPIPE instead of raising SIGPIPE in the runtime. SIGPIPE from a pipe
// write is directed at the writing thread, so blocking it here and taking a pending one back
// out leaves every other thread's signal state alone.
ssize_t WriteNoSigpipe(int fd, const void* buf, size_t n) {
  if (sigpipe_blocked_for_good) {
    // The signal cannot arrive here; one that the write raised is taken back out, so that it
    // does not wait on the thread (nothing else on it looks for one).
    ssize_t r = ::write(fd, buf, n);
    if (r < 0 && errno == EPIPE) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
      errno = EPIPE;
    }
    return r;
  }
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  // Only a thread that blocked SIGPIPE already can hold one pending (an unblocked one would
  // have been delivered), so only there is it worth the look.
  bool was_pending = false;
  if (sigismember(&old, SIGPIPE) == 1) {
    sigset_t pending;
    sigpending(&pending);
    was_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  ssize_t r = ::write(fd, buf, n);
  const int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return r;
}

// ---------------------------------------------------------------------------------------------
// Pipe

Pipe::Pipe(int fd, bool is_pty) : fd_(fd), is_pty_(is_pty) {}

Pipe::~Pipe() { Close(); }

void Pipe::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<size_t> Pipe::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail("read: pipe is closed");
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // The master side of a pty reports EIO once the last slave descriptor is closed.
    if (errno == EIO && is_pty_) return size_t{0};
    return Fail(ErrnoError("read", errno));
  }
}

Status Pipe::Write(std::string_view data) {
  if (fd_ < 0) return Fail("write: pipe is closed");
  while (!data.empty()) {
    ssize_t r = WriteNoSigpipe(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) return Fail(kBrokenPipe);
      return Fail(ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return OK();
}

Result<Pipe::ReadAllResult> Pipe::ReadAll(size_t max_bytes) {
  ReadAllResult out;
  char buf[64 * 1024];
  for (;;) {
    MAVREL_ASSIGN_OR_RETURN(size_t n, Read(buf, sizeof(buf)));
    if (n == 0) return out;
    const size_t room = max_bytes - out.data.size();
    if (n > room) {
      out.data.append(buf, room);
      out.truncated = true;
    } else {
      out.data.append(buf, n);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ExitStatus

std::string SignalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  constexpr int kCount = static_cast<int>(sizeof(kNames) / sizeof(kNames[0]));
  if (sig > 0 && sig < kCount) return kNames[sig];
  return fmt::format("signal {}", sig);
}

std::string ExitStatus::String() const {
  if (exited) return fmt::format("exit status {}", code);
  if (signal == 0) return "exit status unknown";
  std::string s = "signal: " + SignalName(signal);
  if (core_dumped) s += " (core dumped)";
  return s;
}

// ---------------------------------------------------------------------------------------------
// Process

struct Process::State {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;      // reap only once released
  bool exited = false;    // GUARDED_BY(mu); the child ended, `status` says how
  bool released = false;  // GUARDED_BY(mu)
  bool reaped = false;    // GUARDED_BY(mu); once true the pid may belong to someone else
  ExitStatus status;      // GUARDED_BY(mu)
};

Process::Process(pid_t pid, bool own_group, std::shared_ptr<State> state)
    : pid_(pid), own_group_(own_group), state_(std::move(state)) {}

namespace {

struct Prepared {
  std::string path;
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<char*> argv_c;
  std::vector<char*> env_c;
};

Result<Prepared> Prepare(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Fail("spawn: empty command");
  Prepared p;
  p.argv = o.argv;
  // Scrubbed here, whatever the caller passed, so that no spawn path can forget it.
  p.env = ScrubEnvironment(o.env ? *o.env : CurrentEnvironment(), o.allowed_secrets);
  auto path = LookPath(o.argv[0]);
  if (!path) {
    return Fail(Errorf("start \"{}\": executable file not found in $PATH", o.argv[0]));
  }
  p.path = std::move(*path);
  p.argv_c = CStrings(p.argv);
  p.env_c = CStrings(p.env);
  if (!o.working_dir.empty()) {
    struct stat st;
    if (::stat(o.working_dir.c_str(), &st) != 0) {
      return Fail(ErrnoError(fmt::format("chdir {}", o.working_dir), errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(ErrnoError(fmt::format("chdir {}", o.working_dir), ENOTDIR));
    }
  }
  return p;
}

Error ExecError(const std::string& program, int err) {
  return ErrnoError(fmt::format("start \"{}\"", program), err);
}

}  // namespace

namespace {

// Runs every fork of the runtime on one thread that lives as long as the process: a child's
// parent-death signal fires when the thread that forked it ends, so a fork from a short-lived
// task thread would kill the child with that thread.
class Spawner {
 public:
  static Spawner& Get() {
    static auto* s = new Spawner();  // never freed: the thread outlives static destruction
    return *s;
  }

  // Runs `fn` on the spawning thread and returns once it has run. Runs it on the caller's
  // thread when no spawning thread could be started.
  void Run(const std::function<void()>& fn) {
    if (!started_) {
      fn();
      return;
    }
    Job job{&fn};
    {
      std::lock_guard lock(mu_);
      queue_.push_back(&job);
    }
    cv_.notify_all();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return job.done; });
  }

 private:
  struct Job {
    const std::function<void()>* fn;
    bool done = false;  // GUARDED_BY(mu_)
  };

  Spawner() {
    try {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      started_ = false;
    }
  }

  void Loop() {
    // Signals are the other threads' business; a fork inherits this thread's mask, which the
    // child resets anyway.
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*job->fn)();
      lock.lock();
      job->done = true;
      cv_.notify_all();
    }
  }

  bool started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;  // GUARDED_BY(mu_)
};

// The first steps of every child, between fork and exec (async-signal-safe calls only): it dies
// with the runtime, and starts with default signal handling and an empty mask. Returns false
// when the runtime is already gone.
bool ChildCommonSetup(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The runtime may have died before the signal was asked for.
  if (::getppid() != parent) return false;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  return true;
}

// Marks every descriptor above the standard streams close-on-exec.
void CloseAboveStdioOnExec() {
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (max > 0 && max < 65536 ? max : 65536); ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Reports a failed exec to the parent and ends the child.
[[noreturn]] void ChildFail(int status_fd, int e) {
  ssize_t w = ::write(status_fd, &e, sizeof(e));
  (void)w;
  ::_exit(127);
}

// Waits for the child's exec: 0 when it ran the program, else the errno of the failure (the
// child has then been reaped).
int AwaitExec(pid_t pid, int status_read_fd) {
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_read_fd, &child_errno, sizeof(child_errno));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return child_errno != 0 ? child_errno : ENOEXEC;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::Spawn(const SpawnOptions& options) {
  MAVREL_ASSIGN_OR_RETURN(Prepared prep, Prepare(options));
  const std::string& program = options.argv[0];

  pid_t pid = -1;
  bool own_group = options.new_process_group;
  std::unique_ptr<Pipe> in, out, err, master;
  const pid_t parent = ::getpid();
  MAVREL_ASSIGN_OR_RETURN(auto status_pipe, MakePipe());
  FdCloser closer{{status_pipe.first, status_pipe.second}};
  const int status_fd = status_pipe.second;
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  // Everything the child needs is prepared before the fork: between fork and exec only
  // async-signal-safe calls are allowed.
  int fork_errno = 0;

  if (options.pty) {
    own_group = true;  // a new session
    struct winsize ws {};
    ws.ws_row = options.pty->rows;
    ws.ws_col = options.pty->cols;
    int master_fd = -1;
    Spawner::Get().Run([&] {
      pid = ::forkpty(&master_fd, nullptr, nullptr, &ws);
      if (pid < 0) {
        fork_errno = errno;
        return;
      }
      if (pid == 0) {
        if (!ChildCommonSetup(parent)) ::_exit(127);
        if (dir != nullptr && ::chdir(dir) != 0) ChildFail(status_fd, errno);
        // Nothing but the terminal (and the status pipe, itself close-on-exec) survives exec.
        CloseAboveStdioOnExec();
        ::execve(prep.path.c_str(), prep.argv_c.data(), prep.env_c.data());
        ChildFail(status_fd, errno);
      }
    });
    if (pid < 0) return Fail(ErrnoError("forkpty", fork_errno));
    ::fcntl(master_fd, F_SETFD, FD_CLOEXEC);
    master = std::make_unique<Pipe>(master_fd, /*is_pty=*/true);
  } else {
    FdCloser child_ends;
    // For each standard stream: -2 inherit, -1 /dev/null, else the descriptor to move there.
    int source[3] = {-1, -1, -1};
    const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    std::unique_ptr<Pipe>* ours[3] = {&in, &out, &err};
    for (int fd = 0; fd < 3; ++fd) {
      switch (modes[fd]) {
        case StdioMode::kInherit:
          source[fd] = -2;
          break;
        case StdioMode::kNull:
          source[fd] = -1;
          break;
        case StdioMode::kPipe: {
          MAVREL_ASSIGN_OR_RETURN(auto p, MakePipe());
          // stdin: the child reads p.first; stdout/stderr: the child writes p.second.
          const int child_end = fd == 0 ? p.first : p.second;
          const int our_end = fd == 0 ? p.second : p.first;
          child_ends.fds.push_back(child_end);
          *ours[fd] = std::make_unique<Pipe>(our_end);
          source[fd] = child_end;
          break;
        }
      }
    }
    const bool new_group = options.new_process_group;
    Spawner::Get().Run([&] {
      pid = ::fork();
      if (pid < 0) {
        fork_errno = errno;
        return;
      }
      if (pid == 0) {
        if (!ChildCommonSetup(parent)) ::_exit(127);
        if (new_group) ::setpgid(0, 0);
        for (int fd = 0; fd < 3; ++fd) {
          if (source[fd] == -2) continue;
          int from = source[fd];
          if (from == -1) {
            from = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (from < 0) ChildFail(status_fd, errno);
            if (from == fd) continue;
          }
          // dup2 leaves the copy without close-on-exec; the original closes at exec.
          if (::dup2(from, fd) < 0) ChildFail(status_fd, errno);
          if (source[fd] == -1) ::close(from);
        }
        if (dir != nullptr && ::chdir(dir) != 0) ChildFail(status_fd, errno);
        // Descriptors opened without close-on-exec by other threads or libraries stay behind.
        CloseAboveStdioOnExec();
        ::execve(prep.path.c_str(), prep.argv_c.data(), prep.env_c.data());
        ChildFail(status_fd, errno);
      }
    });
    if (pid < 0) return Fail(ErrnoError("fork", fork_errno));
  }
  ::close(status_pipe.second);
  closer.fds[1] = -1;
  if (const int e = AwaitExec(pid, status_pipe.first); e != 0) {
    return Fail(ExecError(program, e));
  }
  internal::NoteChildStarted(pid, own_group, program);

  auto state = std::make_shared<State>();
  state->hold = options.hold_pid;
  std::unique_ptr<Process> proc(new Process(pid, own_group, state));
  proc->stdin_ = std::move(in);
  proc->stdout_ = std::move(out);
  proc->stderr_ = std::move(err);
  proc->pty_ = std::move(master);
  try {
    // Waits for the child without reaping it, records how it ended, then reaps it under the
    // lock (for a held child, once it is released), so that a signal sent under the same lock
    // never reaches a recycled pid.
    proc->reaper_ = std::thread([pid, state] {
      siginfo_t info;
      bool known = false;
      for (;;) {
        std::memset(&info, 0, sizeof(info));
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) {
          known = true;
          break;
        }
        if (errno != EINTR) break;  // ECHILD: reaped elsewhere; the status stays unknown
      }
      {
        std::unique_lock<std::mutex> lock(state->mu);
        if (known) state->status = StatusOf(info);
        state->exited = true;
        state->cv.notify_all();
        if (state->hold) state->cv.wait(lock, [&] { return state->released; });
        int st = 0;
        pid_t r;
        do {
          r = ::waitpid(pid, &st, 0);
        } while (r < 0 && errno == EINTR);
        if (r == pid) state->status = DecodeStatus(st);
        state->reaped = true;
      }
      state->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    ::kill(own_group ? -pid : pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    internal::NoteChildEnded(pid);
    std::lock_guard<std::mutex> lock(state->mu);
    state->exited = state->released = state->reaped = true;
    return Fail(Errorf("spawn: cannot start the reaper thread: {}", e.what()));
  }
  return proc;
}

Process::~Process() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    running = !state_->reaped;
  }
  if (running) (void)Kill();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
  {
    std::lock_guard<std::mutex> lock(reaper_mu_);
    if (reaper_.joinable()) reaper_.join();
  }
  internal::NoteChildEnded(pid_);
}

void Process::Release() {
  bool exited;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->released = true;
    exited = state_->exited;
  }
  state_->cv.notify_all();
  if (!exited) return;
  std::lock_guard<std::mutex> lock(reaper_mu_);
  if (reaper_.joinable()) reaper_.join();
}

Status Process::Resize(uint16_t rows, uint16_t cols) {
  if (!pty_ || pty_->fd() < 0) return Fail("resize: process has no pseudo-terminal");
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(pty_->fd(), TIOCSWINSZ, &ws) != 0) return Fail(ErrnoError("resize", errno));
  return OK();
}

Status Process::Signal(int sig) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->exited) return Fail(kProcessDone);
  if (::kill(pid_, sig) != 0) {
    if (errno == ESRCH) return Fail(kProcessDone);
    return Fail(ErrnoError(fmt::format("signal {}", pid_), errno));
  }
  return OK();
}

Status Process::SignalGroup(int sig) {
  if (!own_group_) return Signal(sig);
  std::lock_guard<std::mutex> lock(state_->mu);
  // Reaped, the pid is free unless members of the group still hold it as their group id; a
  // process that has it now is someone else's, and so is its group.
  if (state_->reaped && (::kill(pid_, 0) == 0 || errno != ESRCH)) return Fail(kProcessDone);
  if (::kill(-pid_, sig) != 0) {
    if (errno == ESRCH) return Fail(kProcessDone);
    return Fail(ErrnoError(fmt::format("signal group {}", pid_), errno));
  }
  return OK();
}

Status Process::Kill() {
  Status s = SignalGroup(SIGKILL);
  if (!s && Is(s.error(), kProcessDone)) return OK();
  return s;
}

ExitStatus Process::Wait() { return *WaitUntil(nullptr, nullptr); }

std::optional<ExitStatus> Process::WaitFor(const Context& ctx) { return WaitUntil(&ctx, nullptr); }

std::optional<ExitStatus> Process::WaitFor(std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return WaitUntil(nullptr, &deadline);
}

std::optional<ExitStatus> Process::WaitUntil(
    const Context* ctx, const std::chrono::steady_clock::time_point* deadline) {
  std::shared_ptr<State> s = state_;
  uint64_t cb = 0;
  if (ctx != nullptr) {
    // Takes the lock before notifying so a cancellation cannot slip between check and wait.
    cb = ctx->OnCancel([s] {
      std::lock_guard<std::mutex> lock(s->mu);
      s->cv.notify_all();
    });
  }
  std::optional<ExitStatus> result;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      if (s->exited) {
        result = s->status;
        break;
      }
      if (ctx != nullptr && ctx->Done()) break;
      if (deadline == nullptr) {
        s->cv.wait(lock);
      } else if (s->cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
        if (s->exited) result = s->status;
        break;
      }
    }
  }
  if (cb != 0) ctx->RemoveCallback(cb);
  return result;
}

// ---------------------------------------------------------------------------------------------
// RunCommand

namespace {

struct EventFd {
  int fd = -1;
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
};

void SetNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Collects one output stream up to a cap, dropping the excess.
struct Collector {
  Pipe* pipe;
  std::string* data;
  bool* truncated;
  size_t cap;
  bool open() const { return pipe != nullptr && pipe->fd() >= 0; }
  // Reads what is available; closes the pipe at end of stream or on error.
  void ReadSome(char* buf, size_t n) {
    ssize_t r = ::read(pipe->fd(), buf, n);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      pipe->Close();
      return;
    }
    if (r == 0) {
      pipe->Close();
      return;
    }
    Append(buf, static_cast<size_t>(r));
  }
  void Append(const char* buf, size_t got) {
    const size_t room = cap - data->size();
    data->append(buf, std::min(got, room));
    if (got > room) *truncated = true;
  }
};

}  // namespace

Result<CommandResult> RunCommand(const Context& ctx, SpawnOptions options,
                                 size_t max_output_bytes, std::string_view stdin_data) {
  if (options.pty) return Fail("run command: a pseudo-terminal is not supported");
  if (auto e = ctx.Err()) return Fail(*e);
  options.stdout_mode = StdioMode::kPipe;
  options.stderr_mode = StdioMode::kPipe;
  if (!stdin_data.empty()) options.stdin_mode = StdioMode::kPipe;

  auto wake = std::make_shared<EventFd>();
  wake->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake->fd < 0) return Fail(ErrnoError("eventfd", errno));

  MAVREL_ASSIGN_OR_RETURN(std::unique_ptr<Process> proc, Process::Spawn(options));
  CommandResult res;

  const uint64_t cb = ctx.OnCancel([wake] {
    uint64_t one = 1;
    ssize_t w = ::write(wake->fd, &one, sizeof(one));
    (void)w;
  });

  Pipe* in = proc->stdin_pipe();
  if (in != nullptr && stdin_data.empty()) in->Close();
  if (in != nullptr && in->fd() >= 0) SetNonBlocking(in->fd());
  std::string_view pending = stdin_data;

  Collector outs[2] = {
      {proc->stdout_pipe(), &res.stdout_data, &res.stdout_truncated, max_output_bytes},
      {proc->stderr_pipe(), &res.stderr_data, &res.stderr_truncated, max_output_bytes},
  };
  std::vector<char> buf(64 * 1024);
  bool cancelled = false;
  while (outs[0].open() || outs[1].open()) {
    pollfd fds[4];
    int n = 0;
    int idx_out[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (outs[i].open()) {
        idx_out[i] = n;
        fds[n++] = {outs[i].pipe->fd(), POLLIN, 0};
      }
    }
    int idx_in = -1;
    if (in != nullptr && in->fd() >= 0) {
      idx_in = n;
      fds[n++] = {in->fd(), POLLOUT, 0};
    }
    const int idx_wake = n;
    fds[n++] = {wake->fd, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (fds[idx_wake].revents != 0) {
      cancelled = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (idx_out[i] >= 0 && fds[idx_out[i]].revents != 0) outs[i].ReadSome(buf.data(), buf.size());
    }
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      ssize_t w = WriteNoSigpipe(in->fd(), pending.data(), pending.size());
      if (w > 0) {
        pending.remove_prefix(static_cast<size_t>(w));
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        pending = {};  // EPIPE: the child stopped reading
      }
      if (pending.empty()) in->Close();
    }
  }
  if (in != nullptr) in->Close();

  if (cancelled) {
    (void)proc->Kill();
    res.timed_out = true;
    // Keep what is already buffered; a descendant that left the group must not hold us up.
    for (auto& c : outs) {
      if (!c.open()) continue;
      SetNonBlocking(c.pipe->fd());
      for (;;) {
        const ssize_t r = ::read(c.pipe->fd(), buf.data(), buf.size());
        if (r <= 0) break;
        c.Append(buf.data(), static_cast<size_t>(r));
      }
    }
    res.status = proc->Wait();
  } else if (auto st = proc->WaitFor(ctx)) {
    res.status = *st;
  } else {
    (void)proc->Kill();
    res.timed_out = true;
    res.status = proc->Wait();
  }
  ctx.RemoveCallback(cb);
  res.exit_code = res.status.ExitCode();
  return res;
}

// ---------------------------------------------------------------------------------------------
// Environment

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> ScrubEnvironment(const std::vector<std::string>& env,
                                          const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& entry : env) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool secret = false;
    for (std::string_view s : kScrubbedVariables) secret = secret || name == s;
    if (secret && std::find(allowed.begin(), allowed.end(), name) != allowed.end()) secret = false;
    if (!secret) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> ScrubbedEnvironment() { return ScrubEnvironment(CurrentEnvironment()); }

}  // namespace mavrel
