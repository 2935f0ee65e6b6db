// terminal: runs shell command lines on the host as sessions kept in the tool's memory, on
// pipes (the default) or on a pseudo-terminal. "run" waits a short while in the foreground and
// moves a longer command to the background; "start" starts in the background at once. Later
// calls read the output with a cursor, send input, keys and signals, resize the terminal, show
// the status of one or all sessions and stop them. Output longer than the preview limit is saved
// whole to a file and previewed head and tail. A background command of a chain that finishes is
// reported to the CompletionNotifier. Nine dangerous-command rules refuse a command before it
// starts; they are advice, not a sandbox.
//
// Children start from ScrubbedEnvironment(), never from the runtime's own environment. Stopping
// a session (and a cancelled foreground wait) kills the whole session with SIGKILL: a pipe
// session's process group, or every process of a pseudo-terminal's terminal session, and any
// process that still holds the session's output open. The shell stays unreaped until its
// session has finished, so these ids are never someone else's. Each stream keeps
// kTerminalMemoryCap bytes in memory and spills the rest to private files; a finished session
// holds no pipe. A running session never expires and is never stopped by the tool on its own;
// a finished one is removed once its time to live has passed (for one that ran longer than
// that, one time to live after its end), by a timer of the tool.
//
// Thread safety: any number of Execute calls run at once. Locks: `mu_` (session table,
// notifier) may be held while a session's lock is taken, never the reverse; no lock is held
// across a blocking write, a wait, file saving or the notifier. Shutdown() (also run by the
// destructor) kills every session and joins every thread of the tool.
#ifndef MAVREL_TOOLS_TERMINAL_SESSION_H_
#define MAVREL_TOOLS_TERMINAL_SESSION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/task.h"
#include "src/logging/logging.h"
#include "src/tools/redaction.h"
#include "src/tools/tool.h"

namespace mavrel::tools {

// The six "tools.terminal." settings; durations are nanoseconds.
struct TerminalSessionConfig {
  std::string save_dir;
  int64_t preview_chars = 0;
  int64_t max_output_bytes = 0;
  std::chrono::nanoseconds session_ttl{0};
  std::chrono::nanoseconds default_timeout{0};
  std::chrono::nanoseconds quick_wait{0};
  bool operator==(const TerminalSessionConfig&) const = default;
};

// Each empty or non-positive field takes its fallback: "terminal_output" under the data root,
// 2000, 65536, 30 min, 120 s, 10 s.
TerminalSessionConfig NormalizeTerminalSessionConfig(TerminalSessionConfig cfg);

// What the notifier hears of a finished background command of a chain.
struct CommandCompleteInfo {
  std::string chain_id;
  std::string session_id;
  std::string command;
  int exit_code = 0;
  std::chrono::nanoseconds duration{0};
  std::string output_summary;  // the first 500 bytes of the output (code-point boundary)
};

// Implemented by the brain.
class CompletionNotifier {
 public:
  virtual ~CompletionNotifier() = default;
  virtual void OnCommandComplete(const Context& ctx, const CommandCompleteInfo& info) = 0;
};

// The refusal message of the first dangerous-command rule that matches, or nullopt.
std::optional<std::string> CheckDangerousCommand(std::string_view command);

// The environment of a pseudo-terminal session: `env` with "TERM=" set to `term` when given;
// without one an existing TERM is kept and "xterm-256color" added only when there is none.
std::vector<std::string> EnsureTerminalEnv(std::vector<std::string> env, std::string_view term);

// Bytes of a named key ("enter", "Ctrl+C", "page up", ...); an error "unsupported terminal
// key: %s" for any other name.
Result<std::string> TerminalKeySequence(std::string_view key);
// A signal by name and its canonical name ("interrupt", "term", "kill", "hup", "quit"); empty
// is "interrupt"; an error "unsupported signal: %s" for any other name.
Result<std::pair<int, std::string>> TerminalSignal(std::string_view name);

class TerminalSessionTool final : public Tool {
 public:
  explicit TerminalSessionTool(TerminalSessionConfig cfg);
  ~TerminalSessionTool() override;
  TerminalSessionTool(const TerminalSessionTool&) = delete;
  TerminalSessionTool& operator=(const TerminalSessionTool&) = delete;

  // Replaces the settings for every later call; running sessions keep their expiry.
  void UpdateConfig(TerminalSessionConfig cfg);
  TerminalSessionConfig Config() const;
  void SetCompletionNotifier(std::shared_ptr<CompletionNotifier> notifier);
  std::shared_ptr<CompletionNotifier> Notifier() const;
  // The runtime's known secrets, asked for at every result: previews, reads at any cursor,
  // saved files and completion summaries hide them as the rule of redaction.h says, looking
  // at the session's output around each cut. Null removes the source.
  void SetSecretSource(std::function<std::vector<std::string>()> source);
  // Kills every session, sends no further notice and joins every thread. Idempotent; later
  // calls of the tool fail to start commands.
  void Shutdown();

  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

  struct Session;

 private:
  std::shared_ptr<Session> GetSession(const std::string& id);
  SecretMatcher Secrets() const;
  void ReapExpired();
  // Removes the finished sessions past their expiry; returns the next expiry of a finished
  // session still kept (time_point::max() when none).
  std::chrono::steady_clock::time_point ReapExpiredLocked();  // REQUIRES(mu_)
  // Reaps expired sessions when they expire, without waiting for a call of the tool.
  void ExpiryLoop(const Context& ctx);
  ToolResult StartCommand(const Context& ctx, const Args& args, const ToolContext& tc,
                          bool start_action);
  ToolResult ReadSession(const Context& ctx, const Args& args);
  ToolResult WriteSession(const Context& ctx, const Args& args);
  ToolResult ResizeSession(const Args& args);
  ToolResult SignalSession(const Context& ctx, const Args& args);
  ToolResult StatusSession(const Args& args);
  ToolResult KillSession(const Args& args);
  ToolResult ListSessions(const Args& args);
  ToolResult CompletedResult(const std::shared_ptr<Session>& s, const Args& args,
                             const TerminalSessionConfig& cfg);
  void WaitForCommand(const std::shared_ptr<Session>& s);
  std::string SaveOutputToFile(const TerminalSessionConfig& cfg, const Session& s,
                               const class OutputView& content, std::string* error);
  std::pair<std::string, nlohmann::json> OutputWithSavedFile(const Session& s,
                                                             const class OutputView& preview,
                                                             const class OutputView& full,
                                                             int64_t cap, bool over,
                                                             const TerminalSessionConfig& cfg,
                                                             int64_t full_chars = -1);

  mutable std::shared_mutex config_mu_;
  TerminalSessionConfig config_;  // GUARDED_BY(config_mu_)
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // GUARDED_BY(mu_)
  // Every session whose waiter may still run, removed ones included, for Shutdown.
  std::vector<std::weak_ptr<Session>> live_;  // GUARDED_BY(mu_)
  std::shared_ptr<CompletionNotifier> notifier_;  // GUARDED_BY(mu_)
  bool shut_down_ = false;                        // GUARDED_BY(mu_)
  // A session finished or the tool shut down: the expiry loop looks again.
  std::condition_variable expiry_cv_;
  std::shared_ptr<const std::function<std::vector<std::string>()>> secrets_;  // GUARDED_BY(mu_)
  logging::Logger log_;
  TaskGroup tasks_;  // the waiters; last, so it stops before the fields they use go
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_TERMINAL_SESSION_H_
