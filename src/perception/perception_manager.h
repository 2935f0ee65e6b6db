// PerceptionManager: the single entrance of inbound messages into the core. Emit drops
// redeliveries by message uid (30 s window), resolves the sender to a user, offers a message
// with a routing hint to the route handler, hands everything else to the main handler (or, with
// none set, to the main chain's sensory buffer) and announces the outcome on the event bus. It
// also keeps the registry of inbound plug-ins by platform name.
//
// PerceptionRouter knows the main chain and writes routing hints into the persistent routing
// table.
//
// Thread safety: every method is safe for concurrent use. The hub's one mutex guards the uid
// table, the plug-in registry and the two handlers; the de-duplication check and the insertion
// of a uid are one locked step, so of two concurrent deliveries of one uid exactly one goes
// through. User resolution, handlers, the sensory push, the routing-table write and publishing
// run without the lock.
//
//   PerceptionRouter router(routing_table, main_chain_id);
//   PerceptionManager hub({.users = &resolver, .sensory = &buffer, .router = &router,
//                          .event_bus = bus});
//   hub.SetMainHandler([&](const Context& ctx, const IncomingMessage& m) { ... });
//   Status st = hub.Emit(ctx, message);
#ifndef MAVREL_PERCEPTION_PERCEPTION_MANAGER_H_
#define MAVREL_PERCEPTION_PERCEPTION_MANAGER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/logging/logging.h"
#include "src/memory/sensory_buffer.h"
#include "src/perception/message.h"
#include "src/perception/plugin_proxy.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"

namespace mavrel::perception {

// How long a message uid suppresses redeliveries, counted from the first delivery.
inline constexpr std::chrono::seconds kInboundDedupWindow{30};

// A message uid and the time its message was first delivered.
struct DeliveredUID {
  std::string uid;
  std::chrono::system_clock::time_point at;
};

// Finds the user behind a platform account, creating one for an unknown account.
// Implementations must be safe for concurrent use.
class UserResolver {
 public:
  virtual ~UserResolver() = default;
  // The internal user id (UUID text) of the account.
  virtual Result<std::string> ResolveUserID(const Context& ctx, std::string_view platform,
                                            std::string_view platform_user_id) = 0;
};

// The short per-key queues of perceptions in front of the brain (memory's sensory buffer).
// Implementations must be safe for concurrent use.
class SensorySink {
 public:
  virtual ~SensorySink() = default;
  virtual void Push(const Context& ctx, std::string_view key, memory::SensoryEvent event) = 0;
};

// Takes over a message for the main chain; an error makes the hub forget the message's uid.
using MainHandler = std::function<Status(const Context& ctx, const IncomingMessage& message)>;

// What a route handler did with a message.
struct RouteOutcome {
  std::string chain_id;  // the chain that received the message (UUID text)
  bool routed = false;   // delivered into a chain other than the main chain
};
// Delivers a message that carries a routing hint into the chain the hint names.
using RouteHandler =
    std::function<Result<RouteOutcome>(const Context& ctx, const IncomingMessage& message)>;

// Writes routing hints into the routing table. Safe for concurrent use (the table is).
class PerceptionRouter {
 public:
  // `table` is not owned and must outlive the router; `main_chain_id` is a UUID text.
  PerceptionRouter(spine::RoutingTable* table, std::string main_chain_id)
      : table_(table), main_chain_id_(std::move(main_chain_id)) {}

  const std::string& MainChainID() const { return main_chain_id_; }

  // Binds the hint's routing key to its target chain (or to the main chain when no target is
  // given). No hint, or a hint without a key, writes nothing; a target that is not a UUID is
  // the error and nothing is written. The table's answer is not examined.
  Status RecordHint(const Context& ctx, const IncomingMessage& message);

 private:
  spine::RoutingTable* const table_;
  const std::string main_chain_id_;
};

struct PerceptionManagerOptions {
  // Each not owned; each must outlive the hub. `users` and `sensory` are optional.
  UserResolver* users = nullptr;
  SensorySink* sensory = nullptr;
  // REQUIRES: set (the hub is never built without a router and a bus).
  PerceptionRouter* router = nullptr;
  spine::EventBus* event_bus = nullptr;
  // Time of the de-duplication window and of messages without a timestamp. Default: real.
  Clock* clock = Clock::Real();
};

class PerceptionManager {
 public:
  explicit PerceptionManager(PerceptionManagerOptions options);
  PerceptionManager(const PerceptionManager&) = delete;
  PerceptionManager& operator=(const PerceptionManager&) = delete;

  // Stores the proxy under its Platform name, replacing an earlier proxy of that name.
  void RegisterPlugin(std::shared_ptr<PTPluginProxy> proxy);
  // Removes the entry of that exact name; an unknown name changes nothing.
  void UnregisterPlugin(std::string_view platform);
  // The proxy registered under that exact name, or nullptr.
  std::shared_ptr<PTPluginProxy> Plugin(std::string_view platform) const;

  // A later call replaces the earlier handler.
  void SetRouteHandler(RouteHandler handler);
  void SetMainHandler(MainHandler handler);

  // Remembers uids delivered before this hub existed (read back from the stored perceptions at
  // start), so that a client re-sending after a crash is de-duplicated as if this hub had seen
  // the first delivery: each uid suppresses redeliveries until its own window ends. Uids whose
  // window has passed and empty uids are skipped; a uid the hub already holds keeps the later end.
  void RememberDeliveredUIDs(const std::vector<DeliveredUID>& delivered);

  // Accepts one message. Returns an error only when the main handler fails (that error,
  // unchanged); a dropped duplicate, a failed user resolution and a failed routing attempt all
  // return success.
  Status Emit(const Context& ctx, IncomingMessage message);

 private:
  // True when the uid was new and is now remembered; false for a duplicate.
  bool AdmitUID(const std::string& uid);
  void ForgetUID(const std::string& uid);
  void Publish(const Context& ctx, const char* type, const std::string& source,
               nlohmann::json data) const;

  const PerceptionManagerOptions options_;
  const logging::Logger log_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::chrono::system_clock::time_point>
      recent_uids_;                                                             // GUARDED_BY(mu_)
  std::map<std::string, std::shared_ptr<PTPluginProxy>, std::less<>> plugins_;  // GUARDED_BY(mu_)
  RouteHandler route_handler_;                                                  // GUARDED_BY(mu_)
  MainHandler main_handler_;                                                    // GUARDED_BY(mu_)
};

}  // namespace mavrel::perception

#endif  // MAVREL_PERCEPTION_PERCEPTION_MANAGER_H_
