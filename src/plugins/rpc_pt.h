// The messaging bridge over the plug-in bus: the subjects "perception.emit", "perception.route"
// and "transmission.send", and RPCPTProxy, the platform proxy through which the core sends to a
// plug-in process that acts as a messaging platform. Safe for concurrent use.
#ifndef MAVREL_PLUGINS_RPC_PT_H_
#define MAVREL_PLUGINS_RPC_PT_H_

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "src/perception/perception_manager.h"
#include "src/perception/plugin_proxy.h"
#include "src/perception/transmission_manager.h"
#include "src/pluginbus/conn.h"
#include "src/pluginbus/server.h"

namespace mavrel::plugins {

inline constexpr std::chrono::seconds kTransmissionSendTimeout{30};

class RPCPTProxy : public perception::PTPluginProxy {
 public:
  RPCPTProxy(std::string plugin_id, std::string platform, std::shared_ptr<pluginbus::Conn> conn,
             std::chrono::nanoseconds timeout);
  std::string Platform() const override;
  void SetPlatform(std::string name);
  const std::string& PluginID() const { return plugin_id_; }
  Result<std::optional<perception::SendResult>> SendMessage(
      const Context& ctx, const perception::TransmissionTarget& target,
      const perception::UnifiedMessage& message) override;

 private:
  const std::string plugin_id_;
  mutable std::shared_mutex mu_;
  std::string platform_;                   // GUARDED_BY(mu_)
  std::shared_ptr<pluginbus::Conn> conn_;  // GUARDED_BY(mu_)
  std::chrono::nanoseconds timeout_;       // GUARDED_BY(mu_)
};

// Registers `proxy` with both hubs under its platform name. A name the perception hub holds for
// another proxy stays with it: nothing changes and the error says so.
Status RegisterPlatformProxy(perception::PerceptionManager* perception,
                             perception::TransmissionManager* transmission,
                             const std::shared_ptr<perception::PTPluginProxy>& proxy);
// Removes `proxy` from both hubs only while the perception hub holds it under its name, so a
// plug-in never removes a platform that another one registered.
void UnregisterPlatformProxy(perception::PerceptionManager* perception,
                             perception::TransmissionManager* transmission,
                             const std::shared_ptr<perception::PTPluginProxy>& proxy);

// Whether the plug-in bound to a connection may emit messages of `platform`; empty: any.
using PlatformPolicy = std::function<bool(const std::string& plugin_id, const std::string& platform)>;

// Installs the subjects on `server` (nothing without one): the perception subjects only with a
// perception manager, "transmission.send" only with a transmission manager.
void RegisterBusHandlers(pluginbus::Server* server, perception::PerceptionManager* perception,
                         perception::TransmissionManager* transmission,
                         PlatformPolicy platform_policy = nullptr);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_RPC_PT_H_
