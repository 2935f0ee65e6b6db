// The Feishu plug-in: makes the agent a bot of a Feishu/Lark self-built app. Events arrive over
// the open platform's long connection (receive mode "websocket", the default) or on the
// plug-in's own HTTP callback endpoint (mode "callback"); each accepted event becomes an
// IncomingMessage with the sender's profile for the perception hub. SendMessage carries the
// agent's messages to Feishu, and the tool "download_feishu_file" fetches message resources.
//
// The host drives it through the in-process plug-in contract (Manifest, SetRuntimeConfig,
// Start, Stop, Wire, SetToolRegistry). Every method is safe for concurrent use: `mu_` guards
// the configuration and life-cycle fields, the profile cache and the tenant token have their own
// locks (taken after `mu_`, never before it), and no lock is held during a network request. The
// receiver's thread and the callback server belong to the plug-in; Stop ends both and waits.
//
// Create with NewInProcess (the hubs and the registry keep shared references to the plug-in and
// its tool). Hubs and registry are not owned and must outlive the plug-in's registration.
#ifndef MAVREL_PLUGINS_FEISHU_PLUGIN_H_
#define MAVREL_PLUGINS_FEISHU_PLUGIN_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/base/http_server.h"
#include "src/logging/logging.h"
#include "src/perception/perception_manager.h"
#include "src/perception/plugin_proxy.h"
#include "src/perception/transmission_manager.h"
#include "src/plugins/feishu/settings.h"
#include "src/plugins/runtime_plugin.h"
#include "src/tools/registry.h"
#include "src/tools/tool.h"

namespace mavrel::plugins::feishu {

class WebSocketReceiver;

// What a wait is for, so that tests can drive the two kinds apart.
enum class WaitKind { kReconnect, kPing };

// Seams for tests.
struct PluginOptions {
  // Time of token expiry, fragment and duplicate windows and handling times. Not owned.
  Clock* clock = Clock::Real();
  // Waits `d` or until `ctx` ends; false when it ended. Default: ctx.WaitFor(d).
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind)> wait;
};

class Plugin : public plugins::RuntimePTPlugin,
               public plugins::RuntimeToolAwarePlugin,
               public perception::PTPluginProxy,
               public std::enable_shared_from_this<Plugin> {
 public:
  static std::shared_ptr<Plugin> NewInProcess(PluginOptions options = {});
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // In-process plug-in contract.
  nlohmann::json Manifest() const override;
  void SetRuntimeConfig(const nlohmann::json& settings) override;
  // A start on a started plug-in is a restart. In callback mode an unchanged listen address
  // keeps the running server (its handlers read the new configuration); a changed one is
  // bound first, so a failure leaves the old instance running.
  Status Start(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  void Wire(perception::PerceptionManager* perception,
            perception::TransmissionManager* transmission) override;
  void SetToolRegistry(tools::Registry* registry) override;

  // Messaging contract. Failures are reported inside the result, never as an error.
  std::string Platform() const override;
  Result<std::optional<perception::SendResult>> SendMessage(
      const Context& ctx, const perception::TransmissionTarget& target,
      const perception::UnifiedMessage& message) override;

  // Saves the resource `file_key` of message `message_id` into `save_dir` (default: the
  // download directory) as `file_name` (default: the key); returns the path. The file appears
  // under its name only once the whole resource has arrived.
  Result<std::string> DownloadResource(const Context& ctx, const std::string& message_id,
                                       const std::string& file_key,
                                       const std::string& resource_type,
                                       const std::string& save_dir, const std::string& file_name);

  // The stored settings as a configuration.
  Result<RuntimeConfig> BuildRuntimeConfig() const;

  // The copy every handler and send works on.
  struct Snapshot {
    RuntimeConfig cfg;
    std::shared_ptr<HttpClient> client;
    bool started = false;
    perception::PerceptionManager* perception = nullptr;
  };
  Snapshot TakeSnapshot() const;

  // Adds the sender's profile (cached, else looked up) and name to the message.
  void EnrichIncomingMessage(const Context& ctx, perception::IncomingMessage* message);
  // The tenant access token, cached until 120 s before it expires.
  Result<std::string> TenantAccessToken(const Context& ctx, HttpClient& client,
                                        const RuntimeConfig& cfg);
  // The contact API's profile of a user; null when none can be asked for.
  Result<nlohmann::json> LookupFeishuProfile(const Context& ctx, const std::string& user_id);

  // The callback server's handler: the event path, the health path, else 404.
  void ServeCallback(ServerRequest& req, ServerResponse& resp);
  // The callback endpoints.
  void HandleHealth(ServerRequest& req, ServerResponse& resp);
  void HandleEvent(ServerRequest& req, ServerResponse& resp);

  // Logs an event the chat rule refused (INFO, with its chat id).
  void LogChatRefused(const std::string& chat_id) const;

  const logging::Logger& log() const { return log_; }
  const PluginOptions& options() const { return options_; }
  bool Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const;

  // The bound callback address ("127.0.0.1:8790"), "" without a server.
  std::string ListenAddress() const;

 private:
  explicit Plugin(PluginOptions options);

  struct ReceiverTask;

  Snapshot TakeSnapshotLocked() const;
  bool PlatformTakenLocked() const;
  void RegisterManagersLocked();
  void UnregisterManagersLocked();
  std::optional<nlohmann::json> CachedProfile(const std::string& user_id) const;
  void StoreProfile(const std::string& user_id, const nlohmann::json& profile);
  Result<std::string> SendPart(const Context& ctx, HttpClient& client, const std::string& token,
                               const std::string& receive_id, const std::string& receive_id_type,
                               const RuntimeConfig& cfg, const perception::UnifiedMessage& message,
                               const perception::MessagePart& part, bool* sent);
  Result<std::string> FeishuSendMessage(const Context& ctx, HttpClient& client,
                                        const std::string& token, const RuntimeConfig& cfg,
                                        const std::string& receive_id,
                                        const std::string& receive_id_type,
                                        const std::string& msg_type, const std::string& content);
  Result<std::string> FeishuUpload(const Context& ctx, HttpClient& client,
                                   const std::string& token, const RuntimeConfig& cfg,
                                   bool image, const std::string& path,
                                   const std::string& file_type);

  const PluginOptions options_;
  const logging::Logger log_;

  mutable std::mutex mu_;
  nlohmann::json runtime_cfg_ = nlohmann::json::object();    // GUARDED_BY(mu_)
  RuntimeConfig cfg_;                                        // GUARDED_BY(mu_)
  std::shared_ptr<HttpClient> client_;                       // GUARDED_BY(mu_)
  perception::PerceptionManager* perception_ = nullptr;      // GUARDED_BY(mu_)
  perception::TransmissionManager* transmission_ = nullptr;  // GUARDED_BY(mu_)
  // The refusal text when a download would write over one of the runtime's private files.
  std::optional<std::string> PrivateFileRefusal(const std::string& path);
  tools::Registry* tool_registry_ = nullptr;                 // GUARDED_BY(mu_)
  bool started_ = false;                                     // GUARDED_BY(mu_)
  bool registered_ = false;                                  // GUARDED_BY(mu_)
  std::unique_ptr<HttpServer> server_;                       // GUARDED_BY(mu_)
  std::string server_address_;                               // GUARDED_BY(mu_); as configured
  std::string listen_;                                       // GUARDED_BY(mu_); as bound
  std::unique_ptr<ReceiverTask> receiver_;                   // GUARDED_BY(mu_)

  mutable std::mutex profile_mu_;
  std::map<std::string, nlohmann::json> profile_cache_;  // GUARDED_BY(profile_mu_)

  mutable std::mutex token_mu_;
  std::string token_;                                // GUARDED_BY(token_mu_)
  std::chrono::system_clock::time_point token_exp_;  // GUARDED_BY(token_mu_)
};

// The tool "download_feishu_file", bound to its plug-in.
class DownloadFeishuFileTool : public tools::Tool {
 public:
  explicit DownloadFeishuFileTool(std::weak_ptr<Plugin> plugin) : plugin_(std::move(plugin)) {}
  tools::ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const tools::Args& args,
                  const tools::ToolContext& tc) override;

 private:
  std::weak_ptr<Plugin> plugin_;
};

}  // namespace mavrel::plugins::feishu

#endif  // MAVREL_PLUGINS_FEISHU_PLUGIN_H_
