// The contracts of in-process plug-ins. RuntimePlugin is what the plug-in manager runs;
// RuntimePTPlugin is an in-process messaging plug-in (it is also handed the perception hubs),
// and the two optional forms, detected with dynamic_cast, receive the tool registry or the
// agent runtime. Implementations say themselves whether they are safe for concurrent use; the
// manager calls one plug-in's operations one at a time.
#ifndef MAVREL_PLUGINS_RUNTIME_PLUGIN_H_
#define MAVREL_PLUGINS_RUNTIME_PLUGIN_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/tools/tool.h"

namespace mavrel {
namespace context {
class ChainManager;
}
namespace perception {
class PerceptionManager;
class TransmissionManager;
}  // namespace perception
namespace spine {
class EventBus;
class RoutingTable;
}  // namespace spine
namespace tools {
class Registry;
}
}  // namespace mavrel

namespace mavrel::plugins {

class RuntimePlugin {
 public:
  virtual ~RuntimePlugin() = default;
  // The manifest as a map with the keys of a manifest.json; "id" is the plug-in's id.
  virtual nlohmann::json Manifest() const = 0;
  // The current configuration; the plug-in carries on with the last one it was given.
  virtual void SetRuntimeConfig(const nlohmann::json& config) = 0;
  // Called on every load, also on a started plug-in.
  virtual Status Start(const Context& ctx) = 0;
  // Must succeed on a plug-in that was never started.
  virtual Status Stop(const Context& ctx) = 0;
};

// An in-process messaging plug-in.
class RuntimePTPlugin : public RuntimePlugin {
 public:
  virtual void Wire(perception::PerceptionManager* perception,
                    perception::TransmissionManager* transmission) = 0;
};

// A plug-in that keeps logins a peer handed it (a token from a QR login, the peers' session
// tokens), which its settings do not hold and the plug-in manager therefore does not know:
// they are secrets of the runtime from the moment the plug-in holds them, and the files it
// keeps them in are private files. Both are asked for often, from any thread, and answer from
// memory without waiting on the network.
class RuntimeSecretHoldingPlugin {
 public:
  virtual ~RuntimeSecretHoldingPlugin() = default;
  // The login tokens held now.
  virtual std::vector<std::string> HeldSecrets() const = 0;
  // The files they are stored in now (whether or not they exist yet).
  virtual std::vector<std::string> SecretFiles() const = 0;
};

// What a loaded plug-in is doing in the background, where it can keep failing while it stays
// loaded (a login it retries, a connection it keeps making): the plug-in list shows it beside
// "loaded", so that such a plug-in does not look healthy. Asked from any thread; answers from
// memory.
struct RuntimeCondition {
  // Empty while it works (or has nothing to say); else "logging_in", "login_failing" or
  // "connection_failing".
  std::string state;
  std::string last_error;  // the last failure since it last worked, secrets masked; or ""
  int64_t failures = 0;    // failures in a row since it last worked
};

class RuntimeConditionReportingPlugin {
 public:
  virtual ~RuntimeConditionReportingPlugin() = default;
  virtual RuntimeCondition Condition() const = 0;
};

class RuntimeToolAwarePlugin {
 public:
  virtual ~RuntimeToolAwarePlugin() = default;
  virtual void SetToolRegistry(tools::Registry* registry) = 0;
};

// A plug-in that can join the host to a network whose peers reach the host's loopback address
// (an overlay node in userspace mode hands inbound connections to 127.0.0.1). While it is on
// such a network, or may join one without further word from the operator, a loopback peer is
// no proof that a request comes from this machine.
class RuntimeLoopbackExposingPlugin {
 public:
  virtual ~RuntimeLoopbackExposingPlugin() = default;
  virtual bool ExposesLoopback() const = 0;
  // Runs before every join; when it fails the plug-in does not join and reports the failure.
  virtual void SetJoinGuard(std::function<Status(const Context&)> guard) = 0;
};

// A plug-in whose admission rules trust a loopback listener; `exposed` tells whether loopback
// is reachable from elsewhere now.
class RuntimeLoopbackTrustingPlugin {
 public:
  virtual ~RuntimeLoopbackTrustingPlugin() = default;
  virtual void SetLoopbackExposure(std::function<bool()> exposed) = 0;
};

// The brain's child-chain creation as the plug-in host's callers see it.
class ChildChainSpawner {
 public:
  virtual ~ChildChainSpawner() = default;
  virtual std::string MainChainID() const = 0;
  virtual Result<std::string> SpawnChildChain(const Context& ctx, const std::string& parent_id,
                                              const std::string& purpose) = 0;
};

// Runs the skill manager tool with arguments and a tool context.
using SkillManagerExecutor = std::function<Result<tools::ToolResult>(
    const Context& ctx, const nlohmann::json& args, const tools::ToolContext& tool_ctx)>;
// Runs a named tool through the tool registry ("tool registry unavailable" without one).
using RuntimeToolExecutor = std::function<Result<tools::ToolResult>(
    const Context& ctx, const std::string& name, const nlohmann::json& args,
    const tools::ToolContext& tool_ctx)>;

struct InProcessRuntimeCapabilities {
  SkillManagerExecutor skill_manager;
  RuntimeToolExecutor tool_executor;
};

class RuntimeAgentAwarePlugin {
 public:
  virtual ~RuntimeAgentAwarePlugin() = default;
  virtual void WireAgentRuntime(context::ChainManager* chains, spine::RoutingTable* routing,
                                ChildChainSpawner* spawner, spine::EventBus* events,
                                InProcessRuntimeCapabilities capabilities) = 0;
};

// The plug-in's id for the application: the manifest's "id" when it is a non-empty text.
inline std::string RuntimePluginID(const RuntimePlugin& plugin) {
  nlohmann::json m = plugin.Manifest();
  if (m.is_object()) {
    auto it = m.find("id");
    if (it != m.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_RUNTIME_PLUGIN_H_
