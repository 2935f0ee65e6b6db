/*
 * Carries incoming messages to their destination. Emit fills in the time, drops repeated uids,
 * resolves the sender, offers messages with a usable hint to the route handler, and passes
 * whatever was not routed to the main handler or, without one, to the sensory store. The router
 * binds a routing key to a chain when no child took the message. Plug-ins, handlers and remembered
 * uids share one mutex, which is not held while a handler runs.
 */
#include "src/perception/perception_manager.h"

#include <memory>
#include <utility>

#include "src/base/uuid.h"

namespace mavrel::perception {

using nlohmann::json;

namespace {

constexpr char kRoutedEvent[] = "perception.message.routed";
constexpr char kReceivedEvent[] = "perception.message.received";

// The clock is used without a null check later on, so it is filled in before the options are
// stored. The other services may stay null and are tested where they are used.
PerceptionManagerOptions WithDefaults(PerceptionManagerOptions options) {
  if (options.clock == nullptr) options.clock = Clock::Real();
  return options;
}

bool HintLeadsSomewhere(const std::optional<RoutingHint>& hint) {
  return hint.has_value() && (!hint->target_chain_id.empty() || !hint->routing_key.empty());
}

}  // namespace

// Binds the routing key to the target chain or, without a target, to the main chain. A target that
// is no UUID returns an error before the table is touched. A failed table write does not fail the
// call.
Status PerceptionRouter::RecordHint(const Context& ctx, const IncomingMessage& message) {
  if (!message.routing_hint.has_value()) return OK();
  const RoutingHint& hint = *message.routing_hint;
  std::string chain_id = main_chain_id_;
  if (!hint.target_chain_id.empty()) {
    MAVREL_ASSIGN_OR_RETURN(chain_id, ParseUUID(hint.target_chain_id));
  }
  if (!hint.routing_key.empty() && table_ != nullptr) {
    (void)table_->Set(ctx, hint.routing_key, chain_id);
  }
  return OK();
}

PerceptionManager::PerceptionManager(PerceptionManagerOptions options)
    : options_(WithDefaults(std::move(options))), log_(logging::Component("perception")) {}

void PerceptionManager::RegisterPlugin(std::shared_ptr<PTPluginProxy> proxy) {
  if (proxy == nullptr) return;
  std::lock_guard lock(mu_);
  std::string name = proxy->Platform();
  plugins_[std::move(name)] = std::move(proxy);
}

void PerceptionManager::UnregisterPlugin(std::string_view platform) {
  std::lock_guard lock(mu_);
  if (auto it = plugins_.find(platform); it != plugins_.end()) plugins_.erase(it);
}

// The caller becomes a co-owner, so the proxy outlives its removal or replacement in the map.
std::shared_ptr<PTPluginProxy> PerceptionManager::Plugin(std::string_view platform) const {
  std::lock_guard lock(mu_);
  auto it = plugins_.find(platform);
  return it == plugins_.end() ? nullptr : it->second;
}

// An Emit that has already copied the handlers still runs the old one, so whatever that handler
// refers to must outlive such calls.
void PerceptionManager::SetRouteHandler(RouteHandler handler) {
  std::lock_guard lock(mu_);
  route_handler_ = std::move(handler);
}

void PerceptionManager::SetMainHandler(MainHandler handler) {
  std::lock_guard lock(mu_);
  main_handler_ = std::move(handler);
}

// Checks and records in one locked step, so of two concurrent calls with the same new uid just one
// gets true. An entry that expires exactly now still blocks, and a refused repeat does not extend
// the window.
bool PerceptionManager::AdmitUID(const std::string& uid) {
  std::lock_guard lock(mu_);
  const auto now = options_.clock->Now();
  // An entry past its expiry counts as absent; sweeping every one of them on each message
  // would cost a pass over the whole window per message. The sweep runs when the table is
  // about to grow its buckets, and leaves at least half the buckets free, so its cost spreads
  // over the insertions between two sweeps.
  if (auto it = recent_uids_.find(uid); it != recent_uids_.end()) {
    if (!(it->second < now)) return false;
    it->second = now + kInboundDedupWindow;
    return true;
  }
  // With 13 buckets, the 14th uid triggers the sweep. If 7 entries remain, 14 > 13 asks for 26
  // buckets; with 6 the table keeps its size.
  if (recent_uids_.size() + 1 > recent_uids_.bucket_count()) {
    std::erase_if(recent_uids_, [now](const auto& item) { return item.second < now; });
    if (recent_uids_.size() * 2 > recent_uids_.bucket_count()) {
      recent_uids_.reserve(recent_uids_.bucket_count() * 2);
    }
  }
  recent_uids_.emplace(uid, now + kInboundDedupWindow);
  return true;
}

// Expiry counts from the delivery time, not from now. An existing entry is only ever moved later,
// so duplicates and the order of the list do not matter.
void PerceptionManager::RememberDeliveredUIDs(const std::vector<DeliveredUID>& delivered) {
  std::lock_guard lock(mu_);
  const auto now = options_.clock->Now();
  for (const DeliveredUID& d : delivered) {
    const auto expiry = d.at + kInboundDedupWindow;
    if (d.uid.empty() || expiry < now) continue;
    auto [it, inserted] = recent_uids_.emplace(d.uid, expiry);
    if (!inserted && it->second < expiry) it->second = expiry;
  }
}

void PerceptionManager::ForgetUID(const std::string& uid) {
  if (uid.empty()) return;
  std::lock_guard lock(mu_);
  recent_uids_.erase(uid);
}

void PerceptionManager::Publish(const Context& ctx, const char* type, const std::string& source,
                                json data) const {
  if (options_.event_bus == nullptr) return;
  (void)options_.event_bus->Publish(
      ctx, spine::Event{.type = type, .data = std::move(data), .source = source});
}

// Only a failing main handler makes this return an error. A repeat, a failed lookup or a failed
// route is logged and does not fail the call.
Status PerceptionManager::Emit(const Context& ctx, IncomingMessage message) {
  if (message.timestamp == std::chrono::system_clock::time_point{}) {
    message.timestamp = options_.clock->Now();
  }

  // The uid is admitted before delivery, so a copy that arrives while the first is still being
  // handled is dropped. Messages without a uid skip the check, as they would otherwise count as
  // repeats of each other.
  if (!message.message_uid.empty() && !AdmitUID(message.message_uid)) {
    log_.Debug("perception.dedup_drop", {{"uid", message.message_uid}});
    return OK();
  }

  if (options_.users != nullptr && !message.platform_user_id.empty()) {
    Result<std::string> user_id =
        options_.users->ResolveUserID(ctx, message.platform, message.platform_user_id);
    if (!user_id) {
      log_.Warn("perception.user_resolve_failed",
                {{"platform", message.platform}, {"err", user_id.error()}});
    } else {
      // Storing the payload on the message lets the handlers and the sensory event see the
      // resolved id, even when the plug-in supplied its own payload.
      json payload = VisiblePayloadForMessage(message);
      payload["user_id"] = *user_id;
      payload["platform_user_id"] = message.platform_user_id;
      payload["sender"] = message.platform_user_id;
      message.visible_payload = std::move(payload);
    }
  }

  const std::string main_chain_id =
      options_.router != nullptr ? options_.router->MainChainID() : std::string();

  RouteHandler route_handler;
  MainHandler main_handler;
  {
    // Handlers are copied so that they run unlocked and may call back into this class.
    std::lock_guard lock(mu_);
    route_handler = route_handler_;
    main_handler = main_handler_;
  }

  auto event_data = [&message](const std::string& chain_id) {
    return json{{"platform", message.platform},
                {"platform_chat_id", message.platform_chat_id},
                {"message_type", message.message_type},
                {"message_uid", message.message_uid},
                {"chain_id", chain_id}};
  };

  if (HintLeadsSomewhere(message.routing_hint)) {
    // A failed delivery may be transient: the key is then left unbound rather than pinned to
    // the main chain.
    bool record_hint = true;
    if (route_handler) {
      // An error leaves the key unbound and falls through to the main chain. A routed message ends
      // here. One that was not routed has its hint recorded and goes on to the main chain.
      Result<RouteOutcome> outcome = route_handler(ctx, message);
      if (!outcome) {
        log_.Warn("perception.route_child_failed", {{"err", outcome.error()}});
        record_hint = false;
      } else if (outcome->routed) {
        json data = event_data(outcome->chain_id);
        data["routing_key"] = message.routing_hint->routing_key;
        Publish(ctx, kRoutedEvent, message.platform, std::move(data));
        return OK();
      }
    }
    if (record_hint && options_.router != nullptr) {
      if (Status st = options_.router->RecordHint(ctx, message); !st) {
        log_.Warn("perception.route_child_failed", {{"err", st.error()}});
      }
    }
  }

  if (main_handler) {
    if (Status st = main_handler(ctx, message); !st) {
      // Without this, a retry of the failed message would be dropped as a repeat until the window
      // ends.
      ForgetUID(message.message_uid);
      return st;
    }
  } else if (options_.sensory != nullptr) {
    options_.sensory->Push(
        ctx, memory::kMainSensoryKey,
        memory::SensoryEvent{.platform = message.platform,
                             .sender_id = message.platform_user_id,
                             .chat_id = message.platform_chat_id,
                             .text = PlainText(message.content),
                             .message_uid = message.message_uid,
                             .message_type = message.message_type,
                             .timestamp = message.timestamp,
                             .visible_payload = std::make_shared<const nlohmann::json>(
                                 VisiblePayloadForMessage(message))});
  }

  Publish(ctx, kReceivedEvent, message.platform, event_data(main_chain_id));
  return OK();
}

}  // namespace mavrel::perception
