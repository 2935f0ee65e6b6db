// Child processes: spawn a program directly (no shell) with chosen standard streams, an
// environment, a working directory and, by default, a process group of its own; signal it or
// its whole group; wait for it with or without a time-out. A pseudo-terminal mode runs the
// child on the slave side of a new pty and hands out the master side.
//
// No descriptor of the runtime leaks into a child: every descriptor other than the three
// standard streams is closed in the child before the program runs. The runtime's admin secrets
// (kScrubbedVariables) are taken out of every child's environment, the default one and an
// explicit one alike, so they never reach processes the model can drive; a caller that truly
// needs one names it in SpawnOptions::allowed_secrets.
//
// Process is safe for concurrent use (one thread may Wait() while another signals). Each Pipe
// may be used by one reader and one writer at a time; Close() must not race with a Read() or
// Write() on the same Pipe (to unblock a reader, kill the process instead).
//
//   auto p = Process::Spawn({.argv = {"/bin/cat"}, .stdin_mode = StdioMode::kPipe,
//                            .stdout_mode = StdioMode::kPipe});
//   (*p)->stdin_pipe()->Write("hi");  (*p)->stdin_pipe()->Close();
//   auto out = (*p)->stdout_pipe()->ReadAll(1 << 20);
//   ExitStatus st = (*p)->Wait();
#ifndef MAVREL_BASE_PROCESS_H_
#define MAVREL_BASE_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"

namespace mavrel {

// Returned by Signal() and SignalGroup() once the process (or every member of its group) is
// gone: "process already finished".
extern const Error kProcessDone;
// Returned by Pipe::Write() when the reading side has gone away: "broken pipe".
extern const Error kBrokenPipe;

// What a child's standard stream is connected to.
enum class StdioMode {
  kInherit,  // the runtime's own stream
  kNull,     // /dev/null
  kPipe,     // a pipe whose other end the Process hands out
};

struct PtyOptions {
  uint16_t rows = 24;
  uint16_t cols = 80;
};

struct SpawnOptions {
  // The program and its arguments; argv[0] is a path, or a bare name looked up in the
  // absolute directories of the runtime's PATH. Required.
  std::vector<std::string> argv;
  // The child's whole environment as "NAME=value" entries, less the admin secrets.
  // Default: the runtime's environment, less the same.
  std::optional<std::vector<std::string>> env;
  // Names of kScrubbedVariables that this child may receive all the same (from `env` or the
  // runtime's environment). Default: none.
  std::vector<std::string> allowed_secrets;
  // The child's working directory. Default (empty): the runtime's.
  std::string working_dir;
  // The standard streams. Default: /dev/null for all three.
  StdioMode stdin_mode = StdioMode::kNull;
  StdioMode stdout_mode = StdioMode::kNull;
  StdioMode stderr_mode = StdioMode::kNull;
  // Puts the child into a new process group (its pid is the group id), so that SignalGroup()
  // and Kill() reach its descendants too. Default true.
  bool new_process_group = true;
  // When set, the child runs in a new session on the slave side of a new pseudo-terminal of
  // this size; all three streams are the terminal and the *_mode fields are ignored. The
  // session's process group is the child's own whatever `new_process_group` says.
  std::optional<PtyOptions> pty;
  // Keeps the ended child unreaped (a zombie that holds its pid, and with it the ids of its
  // process group and terminal session) until Release() or destruction, so that signals to
  // its group or session can never reach a process that was given a recycled id. Wait() still
  // returns as soon as the child ends. Default false: the child is reaped when it ends.
  bool hold_pid = false;
};

// One end of a pipe (or the master side of a pseudo-terminal) owned by a Process.
class Pipe {
 public:
  // Takes ownership of `fd`. On a pty master, EIO from Read() means end of stream.
  explicit Pipe(int fd, bool is_pty = false);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // The descriptor, or -1 once closed. Still owned by the Pipe.
  int fd() const { return fd_; }

  // Reads up to `n` bytes, blocking until some are available; 0 means end of stream.
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of `data`. kBrokenPipe when the reader has gone (never raises SIGPIPE).
  Status Write(std::string_view data);
  // Closes the descriptor; the child then sees end of input. Idempotent.
  void Close();

  struct ReadAllResult {
    std::string data;        // the first `max_bytes` bytes
    bool truncated = false;  // more bytes came (and were read and dropped)
  };
  // Reads to end of stream, keeping at most `max_bytes`; the rest is drained so that the
  // writer never blocks on a full pipe.
  Result<ReadAllResult> ReadAll(size_t max_bytes);

 private:
  int fd_;
  bool is_pty_;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;       // ended through exit(): `code` holds the status
  int code = -1;             // exit code when `exited`
  int signal = 0;            // the signal that ended it, when not `exited`
  bool core_dumped = false;  // with `signal`

  // The exit code, or -1 when the process was ended by a signal.
  int ExitCode() const { return exited ? code : -1; }
  bool Success() const { return exited && code == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault (core dumped)".
  std::string String() const;
};

// write(2) that reports EPIPE (errno) instead of raising SIGPIPE in the runtime: the signal is
// blocked for the calling thread during the call and one the call raised is taken back out, so
// every other thread's signal state is left alone. For pipes and sockets to other processes.
ssize_t WriteNoSigpipe(int fd, const void* buf, size_t n);
// Blocks SIGPIPE on the calling thread for the rest of its life, so that WriteNoSigpipe needs
// no change of the signal mask around each write there. For threads that the runtime starts
// and owns to their end (a thread of someone else's keeps its mask). Child processes start
// with no signal blocked, whichever thread starts them.
void BlockSigpipeOnThisThread();

// The lower-case name of a signal as in "signal: <name>" ("killed", "terminated",
// "interrupt"); "signal <n>" for one without a name.
std::string SignalName(int sig);

class Process {
 public:
  // Starts the program. Fails when argv is empty, the working directory is missing, or the
  // program cannot be executed (the error names the program).
  static Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& options);

  // Kills the group (SIGKILL) and reaps the child when it is still running; never leaves a
  // zombie.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // True when the child leads a process group of its own (group id == pid()).
  bool has_own_group() const { return own_group_; }

  // The runtime's ends of the piped streams, nullptr for a stream that is not a pipe. Owned
  // by the Process.
  Pipe* stdin_pipe() { return stdin_.get(); }
  Pipe* stdout_pipe() { return stdout_.get(); }
  Pipe* stderr_pipe() { return stderr_.get(); }
  // The pty master (read the child's output, write its input), nullptr without a pty.
  Pipe* pty() { return pty_.get(); }

  // Sets the pseudo-terminal's size (the child gets SIGWINCH). Fails without a pty.
  Status Resize(uint16_t rows, uint16_t cols);

  // Sends `sig` to the child. kProcessDone once it has ended.
  Status Signal(int sig);
  // Sends `sig` to the child's process group, which reaches descendants that stayed in it,
  // even after the child itself has ended. Without an own group it signals the child only.
  // kProcessDone when no member is left. Once the child is reaped, the group is signalled
  // only while its id is not some other process's pid (members that stayed keep the id from
  // being given out again); a child spawned with `hold_pid` is never in that case before
  // Release().
  Status SignalGroup(int sig);
  // SIGKILL to the group (or the child without an own group). OK when it is already gone.
  Status Kill();

  // Lets a child spawned with `hold_pid` be reaped once it has ended (at once, when it has),
  // and, when it has ended, joins the thread that waited for it. No signal may be sent to the
  // child's group or session by its id after this. Idempotent.
  void Release();

  // Blocks until the child ends, then returns how it ended (every later call returns the same).
  ExitStatus Wait();
  // As Wait(), but gives up (nullopt) when `ctx` is done first. The child is not signalled.
  std::optional<ExitStatus> WaitFor(const Context& ctx);
  std::optional<ExitStatus> WaitFor(std::chrono::steady_clock::duration timeout);

 private:
  struct State;
  Process(pid_t pid, bool own_group, std::shared_ptr<State> state);
  std::optional<ExitStatus> WaitUntil(const Context* ctx,
                                      const std::chrono::steady_clock::time_point* deadline);

  const pid_t pid_;
  const bool own_group_;
  std::shared_ptr<State> state_;  // shared with the reaper thread and cancel callbacks
  std::unique_ptr<Pipe> stdin_;
  std::unique_ptr<Pipe> stdout_;
  std::unique_ptr<Pipe> stderr_;
  std::unique_ptr<Pipe> pty_;
  std::mutex reaper_mu_;  // joins of `reaper_`
  std::thread reaper_;    // waits for the child's end and records its status
};

// Finds a bare program name as the shell would, but only in absolute directories of
// `search_path` (a PATH list; empty: the runtime's PATH), so that a program in the current
// directory is never picked by accident. A name with a slash is returned as it is.
std::optional<std::string> LookPath(const std::string& name, std::string_view search_path = {});

// The outcome of RunCommand.
struct CommandResult {
  ExitStatus status;
  int exit_code = -1;  // status.ExitCode()
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;  // more than max_output_bytes came on standard output
  bool stderr_truncated = false;
  // The context ended (deadline or cancellation) before the command did, and its whole
  // process group was killed.
  bool timed_out = false;
};

// Runs a command to its end, collecting standard output and standard error separately (each
// capped at `max_output_bytes`; the excess is read and dropped). `stdin_data`, when not empty,
// is written to the child's standard input, which is then closed; otherwise standard input is
// as `options` says (a pipe is closed at once). When `ctx` ends first the whole process group
// is killed and `timed_out` is set. Fails when the command cannot be started, when `ctx` is
// already done, or for a pty mode (not supported here).
Result<CommandResult> RunCommand(const Context& ctx, SpawnOptions options,
                                 size_t max_output_bytes, std::string_view stdin_data = {});

// The names that ScrubEnvironment removes: the runtime's admin secrets (a Redis URL can carry a
// password).
inline constexpr std::string_view kScrubbedVariables[] = {"API_AUTH_TOKEN", "DATABASE_URL",
                                                          "MILVUS_URI", "REDIS_URL"};

// The runtime's environment as "NAME=value" entries, unchanged.
std::vector<std::string> CurrentEnvironment();
// `env` without the entries named in kScrubbedVariables, except those named in `allowed`.
std::vector<std::string> ScrubEnvironment(const std::vector<std::string>& env,
                                          const std::vector<std::string>& allowed = {});
// ScrubEnvironment(CurrentEnvironment()): the default environment of every child.
std::vector<std::string> ScrubbedEnvironment();

}  // namespace mavrel

#endif  // MAVREL_BASE_PROCESS_H_
