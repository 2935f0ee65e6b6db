// The session record shared by the terminal tool's source files. Not for other packages.
#ifndef MAVREL_TOOLS_TERMINAL_SESSION_INTERNAL_H_
#define MAVREL_TOOLS_TERMINAL_SESSION_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/process.h"
#include "src/tools/terminal_output.h"
#include "src/tools/terminal_session.h"

namespace mavrel::tools {

// A numeric argument of the terminal tool: a JSON number, truncated toward zero; a value of
// any other kind counts as absent.
inline std::optional<int64_t> TerminalNumArg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  const double v = it->get<double>();
  if (!(v > -9.2e18 && v < 9.2e18)) return std::nullopt;
  return static_cast<int64_t>(v);
}

struct TerminalSessionTool::Session {
  std::string id;
  std::string command;
  std::string cwd;
  bool pty = false;
  bool pty_requested = false;
  std::chrono::system_clock::time_point started_at;
  std::chrono::steady_clock::time_point started_steady;
  std::chrono::steady_clock::time_point expires_at;
  // Spawned with hold_pid: the shell's pid, and with it its group and terminal session ids,
  // stay ours until the waiter marks the session finished.
  std::unique_ptr<Process> proc;
  // How /proc/<pid>/fd names the session's output pipes or its terminal's slave side: a
  // descendant that left the shell's group and session is found through them.
  std::vector<std::string> output_links;
  // In pty mode everything goes to `out`.
  std::shared_ptr<OutputBuffer> out = std::make_shared<OutputBuffer>();
  std::shared_ptr<OutputBuffer> err = std::make_shared<OutputBuffer>();
  // Set to end the stream readers (pty drain, shutdown).
  std::atomic<bool> io_stop{false};
  std::atomic<bool> copier_done{false};
  // Writes of input hold this, never `mu`, so a child that does not read its input blocks
  // only the writer (and the writer gives up with its call's context).
  std::timed_mutex input_mu;
  std::atomic<bool> input_open{true};

  std::mutex mu;
  std::condition_variable cv;  // `finished` became true
  uint16_t rows = 0, cols = 0;  // GUARDED_BY(mu)
  std::string term;             // GUARDED_BY(mu)
  bool finished = false;        // GUARDED_BY(mu)
  std::optional<ExitStatus> exit;  // GUARDED_BY(mu)
  std::string chain_id;            // GUARDED_BY(mu)
  int64_t read_cursor = 0;         // GUARDED_BY(mu)

  // The output text (terminalOutputLocked): pty output, or stdout and stderr joined.
  OutputView OutputText() const;
  // Marks input closed and closes the pipe (the pty master is closed by the waiter only, once
  // its copier has stopped).
  void CloseInput();
  // SIGKILL to everything the session runs: the pipe session's group or every process of the
  // pty's terminal session, and any other process that holds its output open. Nothing once
  // the session has finished.
  void KillAll();
  // Writes `data` to the session's input without holding `mu`; gives up when `ctx` ends or the
  // input closes.
  Status WriteInput(const Context& ctx, std::string_view data);
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_TERMINAL_SESSION_INTERNAL_H_
