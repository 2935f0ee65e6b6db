// A Tailscale network node driven through the external programs `tailscaled` (the daemon) and
// `tailscale` (its command line), both looked up on PATH. The node offers exactly what the
// plug-in needs: create it with a state directory, a host name and an auth key; start the
// daemon; bring the node online under a deadline, which yields its Tailscale addresses; close it.
//
// The daemon always runs with userspace networking, in a process group of its own, with the
// scrubbed environment (no admin secrets), its state and control socket in the state directory.
// The auth key never appears on a command line or in an environment: `up` reads it from a 0600
// file in the state directory that is removed as soon as `up` returns.
//
// Node is safe for concurrent use: Close() may run while Start() waits for the daemon's socket
// or Up() waits for the node to come online; both then give up.
#ifndef MAVREL_PLUGINS_TAILSCALE_NODE_H_
#define MAVREL_PLUGINS_TAILSCALE_NODE_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/process.h"

namespace mavrel::plugins::tailscale {

inline constexpr char kDaemonProgram[] = "tailscaled";
inline constexpr char kCLIProgram[] = "tailscale";

struct NodeOptions {
  std::string state_dir;
  std::string hostname;
  std::string auth_key;
  // Where the two programs are looked up (a PATH list). Empty: the runtime's PATH.
  std::string search_path;
  // How long Start waits for the daemon's control socket.
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(15)};
  // How long Close waits after SIGTERM before it kills the daemon's group.
  std::chrono::milliseconds close_grace{std::chrono::seconds(5)};
};

class Node {
 public:
  explicit Node(NodeOptions options);
  // Closes the daemon when it still runs.
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts the daemon and waits (bounded by ready_timeout and `ctx`) for its control socket.
  // Fails when a program is missing ("tailscaled not found on PATH"), when the daemon cannot be
  // started or exits first, when the socket does not appear in time, or after Close().
  Status Start(const Context& ctx);

  // Runs `up` with the key file under `ctx` (its deadline becomes up's own time-out), then
  // `status --json`, and returns the node's Tailscale addresses ("Self"."TailscaleIPs").
  Result<std::vector<std::string>> Up(const Context& ctx);

  // Ends the daemon: SIGTERM to its group, SIGKILL after the grace period, reaped. Idempotent.
  Status Close();

  // True once the daemon that Start launched has ended without Close().
  bool Exited() const;

  const std::string& socket_path() const { return socket_path_; }

 private:
  Result<std::string> Find(const std::string& program) const;
  Result<CommandResult> RunCLI(const Context& ctx, std::vector<std::string> args) const;

  const NodeOptions options_;
  const std::string socket_path_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::shared_ptr<Process> daemon_;  // GUARDED_BY(mu_)
  std::string cli_path_;             // GUARDED_BY(mu_), found by Start
};

}  // namespace mavrel::plugins::tailscale

#endif  // MAVREL_PLUGINS_TAILSCALE_NODE_H_
