// The Tailscale plug-in: joins the host to a Tailscale network as a node and gives the agent
// three tools to read, start and configure it ("tailscale_status", "tailscale_login",
// "tailscale_configure"). It carries no messages (Wire does nothing) and serves nothing on the
// network; it only joins it and reports its address.
//
// The tools are offered only while the plug-in is started: Start registers them, Stop takes them
// out again, SetToolRegistry only keeps the registry. A disabled plug-in therefore gives the
// agent no way to join the host to a network.
//
// Settings live in memory: the host's settings row on SetRuntimeConfig, then whatever the tools
// change; nothing is written back. derp_url, tun and routes are stored and reported only; the
// node always runs with userspace networking.
//
// Safe for concurrent use. One mutex guards every field; starting a node runs outside it, so
// the status can be read while a start waits for the node to come online. Create with
// NewInProcess (the tools keep a weak reference to the plug-in).
#ifndef MAVREL_PLUGINS_TAILSCALE_PLUGIN_H_
#define MAVREL_PLUGINS_TAILSCALE_PLUGIN_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/task.h"
#include "src/logging/logging.h"
#include "src/plugins/runtime_plugin.h"
#include "src/plugins/tailscale/node.h"
#include "src/tools/registry.h"

namespace mavrel::plugins::tailscale {

inline constexpr char kPluginID[] = "tailscale";
inline constexpr char kVersion[] = "0.1.0";
inline constexpr char kStatusTool[] = "tailscale_status";
inline constexpr char kLoginTool[] = "tailscale_login";
inline constexpr char kConfigureTool[] = "tailscale_configure";
inline constexpr char kDefaultHostname[] = "mavrel-node";
inline constexpr char kDefaultStateDir[] = "./data/tailscale";

// The plug-in's manifest (a fresh object on every call).
nlohmann::json Manifest();

struct PluginOptions {
  // How long a start waits for the node to come online.
  std::chrono::milliseconds online_timeout{std::chrono::seconds(60)};
  // Where tailscaled and tailscale are looked up (a PATH list). Empty: the runtime's PATH.
  std::string search_path;
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds close_grace{std::chrono::seconds(5)};
};

class Plugin : public plugins::RuntimePTPlugin,
               public plugins::RuntimeToolAwarePlugin,
               public plugins::RuntimeLoopbackExposingPlugin,
               public plugins::RuntimeSecretHoldingPlugin,
               public std::enable_shared_from_this<Plugin> {
 public:
  static std::shared_ptr<Plugin> NewInProcess(PluginOptions options = {});
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  nlohmann::json Manifest() const override;
  void SetRuntimeConfig(const nlohmann::json& settings) override;
  // Never fails: a node that cannot start is logged.
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  void Wire(perception::PerceptionManager* perception,
            perception::TransmissionManager* transmission) override;
  void SetToolRegistry(tools::Registry* registry) override;

  // The userspace node hands inbound tailnet connections to the host's loopback: true while a
  // node runs or starts, and while the plug-in is started with an auth key (it joins on its
  // own then).
  bool ExposesLoopback() const override;
  void SetJoinGuard(std::function<Status(const Context&)> guard) override;
  // The auth key in use (the configure tool may have set one the settings do not hold); the
  // node's state file, which holds its keys, and the key file handed to the daemon.
  std::vector<std::string> HeldSecrets() const override;
  std::vector<std::string> SecretFiles() const override;

  // The status map the status tool reports.
  nlohmann::json NodeStatus();
  // Starts a node: fails with "server already running" while one exists, and with the join
  // guard's failure before anything starts.
  Status StartServer(const Context& ctx);

  // The tools' work; each answers with a tool result, never an error.
  tools::ToolResult Login(const Context& ctx, const nlohmann::json& args);
  tools::ToolResult Configure(const Context& ctx, const nlohmann::json& args);

 private:
  explicit Plugin(PluginOptions options);

  void RegisterTools(tools::Registry* registry);
  nlohmann::json NodeStatusLocked() const;
  // Takes a node whose daemon ended on its own out of the plug-in; the caller drops it after
  // releasing the lock.
  std::shared_ptr<Node> TakeExitedNodeLocked();

  const PluginOptions options_;
  const logging::Logger log_;

  mutable std::mutex mu_;
  nlohmann::json runtime_cfg_ = nlohmann::json::object();
  std::shared_ptr<Node> server_;
  tools::Registry* tool_reg_ = nullptr;
  std::function<Status(const Context&)> join_guard_;
  bool started_ = false;
  std::string hostname_ = kDefaultHostname;
  std::string auth_key_;
  std::string state_dir_ = kDefaultStateDir;
  std::string derp_url_;
  bool tun_enabled_ = true;
  std::optional<std::vector<std::string>> routes_;
  std::string ip_address_;
  std::optional<std::chrono::system_clock::time_point> started_at_;

  // Background node starts of Start. Last member: joined before the fields above go away.
  TaskGroup tasks_;
};

}  // namespace mavrel::plugins::tailscale

#endif  // MAVREL_PLUGINS_TAILSCALE_PLUGIN_H_
