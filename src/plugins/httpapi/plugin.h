// The HTTP API plug-in ("http-api"): lets any outside system talk to the agent over plain HTTP.
// Inbound, a small HTTP server (default 127.0.0.1:8787) turns each JSON object posted to the
// ingest route into an IncomingMessage for the perception hub; it also answers a health route
// and, when switched on, a documentation page. Outbound, every message the agent sends to the
// platform "http-api" is posted as one JSON object to the configured webhook URL.
//
// Settings come from the plug-in's runtime map (its configuration as the host hands it over),
// else from the schema default. The settings route names them "http_api.<name>" and writes
// them through the host too, so there is one store of them.
//
// Thread safety: every method is safe for concurrent use. One mutex guards the plug-in's state;
// it is never held across a network exchange or a hand-over to the perception hub. Requests
// are served on the server's own threads; Stop waits for the requests under way (bounded).
//
// Create with NewInProcess; the hubs keep shared references to the plug-in while it is
// registered with them. The hubs and the settings manager handed in are not owned and must
// outlive the plug-in's use of them.
#ifndef MAVREL_PLUGINS_HTTPAPI_PLUGIN_H_
#define MAVREL_PLUGINS_HTTPAPI_PLUGIN_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/base/http_server.h"
#include "src/config/bootstrap.h"
#include "src/logging/logging.h"
#include "src/perception/perception_manager.h"
#include "src/perception/plugin_proxy.h"
#include "src/perception/transmission_manager.h"
#include "src/plugins/httpapi/ingest.h"
#include "src/plugins/runtime_plugin.h"

namespace mavrel::config {
class Manager;
}

namespace mavrel::plugins::httpapi {

inline constexpr char kPluginID[] = "http-api";

// Largest ingest body accepted; a larger one is answered 413.
inline constexpr size_t kMaxIngestBodyBytes = 1 << 20;
// Grace time of Stop for the requests under way.
inline constexpr std::chrono::seconds kShutdownGrace{5};
// Overall time-out of a webhook call when the setting is absent or not positive.
inline constexpr double kDefaultOutboundTimeoutSeconds = 15;

// The plug-in's manifest (a fresh object on every call).
nlohmann::json Manifest();

// Returns the settings manager, or nullptr while there is none yet.
using ConfigGetter = std::function<config::Manager*()>;

// Seams for tests.
struct PluginOptions {
  // The time of reception of an ingest request without a readable timestamp. Not owned.
  Clock* clock = Clock::Real();
  // Threads of the ingest server.
  int server_threads = 8;
};

class Plugin : public RuntimePTPlugin,
               public RuntimeLoopbackTrustingPlugin,
               public perception::PTPluginProxy,
               public std::enable_shared_from_this<Plugin> {
 public:
  static std::shared_ptr<Plugin> NewInProcess(config::Bootstrap boot, ConfigGetter getter,
                                              PluginOptions options = {});
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // In-process plug-in contract.
  nlohmann::json Manifest() const override;
  // Keeps a copy of the map (anything but an object gives an empty map).
  void SetRuntimeConfig(const nlohmann::json& settings) override;
  // Binds the listen address and registers with the hubs present. Success without effect when
  // already started. Errors: "http-api: config manager not set", "http-api listen %s:%d: %w",
  // and a route conflict between the configured paths.
  Status Start(const Context& ctx) override;
  // Unregisters, then shuts the server down, waiting for requests under way up to 5 s (less
  // when `ctx` ends first). Success on a plug-in that never started.
  Status Stop(const Context& ctx) override;
  void Wire(perception::PerceptionManager* perception,
            perception::TransmissionManager* transmission) override;
  // The settings manager to use from now on (takes precedence over the getter).
  void SetConfig(config::Manager* manager);
  // Without an ingest token only a loopback listener admits requests, and only while `exposed`
  // (when set) says loopback is not reachable from elsewhere.
  void SetLoopbackExposure(std::function<bool()> exposed) override;

  // Messaging contract: posts the message to the outbound webhook. Failures are reported in the
  // result; an error is also returned only when the call could not be made or the transport
  // failed.
  std::string Platform() const override;
  Result<std::optional<perception::SendResult>> SendMessage(
      const Context& ctx, const perception::TransmissionTarget& target,
      const perception::UnifiedMessage& message) override;

  // The bound port while started (0 otherwise): for tests that listen on port 0.
  int TEST_Port() const;
  // The overall time-out of the next webhook call.
  std::chrono::nanoseconds TEST_OutboundTimeout() const;

 private:
  struct OutboundConfig {
    std::string webhook_url;
    std::string typing_webhook_url;  // read with the others; not used for sending
    std::string auth_token;
    double timeout_seconds = kDefaultOutboundTimeoutSeconds;
  };
  struct Routes {
    std::string ingest_path;
    std::string health_path;
    bool enable_docs = false;
  };

  Plugin(config::Bootstrap boot, ConfigGetter getter, PluginOptions options);

  config::Manager* ConfigManager();
  std::optional<nlohmann::json> RuntimeValue(std::string_view key) const;
  std::string ConfigString(std::string_view key, std::string_view fallback);
  int64_t ConfigInt(std::string_view key, int64_t fallback);
  bool ConfigBool(std::string_view key, bool fallback);
  double ConfigFloat(std::string_view key, double fallback);
  OutboundConfig ReadOutbound();
  OutboundConfig RefreshOutbound();

  // REQUIRES: mu_ held. Both touch only the platform name while this plug-in holds it.
  Status RegisterManagersLocked();
  void UnregisterManagersLocked();

  void Serve(const Routes& routes, ServerRequest& req, ServerResponse& resp);
  void HandleHealth(ServerResponse& resp);
  void HandleIngest(ServerRequest& req, ServerResponse& resp);
  void HandleDocs(ServerResponse& resp);
  bool Authorized(const ServerRequest& req);

  const config::Bootstrap boot_;
  const ConfigGetter getter_;
  const PluginOptions options_;
  const logging::Logger log_;
  std::unique_ptr<HttpClient> outbound_;  // thread-safe; time-outs come from each call's context

  mutable std::mutex mu_;
  config::Manager* cfg_mgr_ = nullptr;                         // GUARDED_BY(mu_)
  perception::PerceptionManager* perception_ = nullptr;        // GUARDED_BY(mu_)
  perception::TransmissionManager* transmission_ = nullptr;    // GUARDED_BY(mu_)
  nlohmann::json runtime_cfg_ = nlohmann::json::object();      // GUARDED_BY(mu_)
  OutboundConfig outbound_cfg_;                                // GUARDED_BY(mu_)
  std::string listen_host_;                                    // GUARDED_BY(mu_); as bound
  std::function<bool()> loopback_exposed_;                     // GUARDED_BY(mu_)
  bool started_ = false;                                       // GUARDED_BY(mu_)
  std::shared_ptr<HttpServer> server_;                         // GUARDED_BY(mu_)
};

}  // namespace mavrel::plugins::httpapi

#endif  // MAVREL_PLUGINS_HTTPAPI_PLUGIN_H_
