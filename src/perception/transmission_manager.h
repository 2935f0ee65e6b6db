// TransmissionManager: the single exit of outbound messages. Send lets before-send hooks veto,
// postpone or rewrite a message, refuses one whose media file is a private file of the
// runtime, suppresses an identical message to the same target within 45 s
// of a successful send, hands the message to the plug-in registered for the platform, announces
// the send on the event bus and runs the after-send hooks.
//
// Thread safety: every method is safe for concurrent use. One read-write lock guards the plug-in
// registry, the hook dispatcher and the table of recent sends; it is held only for reading or
// changing those, never while hooks, a plug-in or the event bus run. The look-up of a recent
// send and the remembering of a new one are separate steps around the plug-in call, so two
// identical messages sent at the same moment may both go out.
//
//   TransmissionManager hub({.event_bus = bus});
//   hub.SetHooks(dispatcher);
//   hub.RegisterPlugin(proxy);
//   SendOutcome out = hub.Send(ctx, {.platform = "telegram", .platform_chat_id = "42"}, msg);
#ifndef MAVREL_PERCEPTION_TRANSMISSION_MANAGER_H_
#define MAVREL_PERCEPTION_TRANSMISSION_MANAGER_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/private_files.h"
#include "src/hook/hook.h"
#include "src/logging/logging.h"
#include "src/perception/message.h"
#include "src/perception/plugin_proxy.h"
#include "src/spine/eventbus.h"

namespace mavrel::hook {
class Dispatcher;
}

namespace mavrel::perception {

// How long a successful send suppresses an identical one.
inline constexpr std::chrono::seconds kOutboundDedupWindow{45};
// Hexadecimal characters of a content fingerprint.
inline constexpr size_t kFingerprintLength = 16;

// The hook calls the hub makes. hook::Dispatcher is adapted to it by SetHooks.
class TransmissionHookDispatcher {
 public:
  virtual ~TransmissionHookDispatcher() = default;
  virtual void EmitAfter(const Context& ctx, hook::Event event) = 0;
  virtual hook::Decision EmitBefore(const Context& ctx, hook::Event event) = 0;
};

// What Send gives back: always a result; `error` is set only when the plug-in's SendMessage
// returned an error (that same error, whose text is also the result's error).
struct SendOutcome {
  SendResult result;
  std::optional<Error> error;
};

struct TransmissionManagerOptions {
  // Where "transmission.pre_send" and "transmission.sent" are published; nullptr skips them.
  // Not owned, must outlive the hub.
  spine::EventBus* event_bus = nullptr;
  // Time of the de-duplication window. Not owned, must outlive. Default: the real clock.
  Clock* clock = Clock::Real();
  // A message with a local file among these is refused before any plug-in sees it, whoever
  // sent it. nullptr: none.
  std::shared_ptr<const PrivateFiles> private_files;
};

class TransmissionManager {
 public:
  explicit TransmissionManager(TransmissionManagerOptions options = {});
  TransmissionManager(const TransmissionManager&) = delete;
  TransmissionManager& operator=(const TransmissionManager&) = delete;

  // Replaces the hook dispatcher (nullptr: hooks are skipped). The hub shares ownership.
  void SetHooks(std::shared_ptr<TransmissionHookDispatcher> hooks);
  // Adapts the process's hook dispatcher. Not owned, must outlive the hub; nullptr removes.
  void SetHooks(hook::Dispatcher* dispatcher);

  spine::EventBus* EventBus() const;

  // Stores the proxy under its Platform name, replacing an earlier proxy of that name.
  void RegisterPlugin(std::shared_ptr<PTPluginProxy> proxy);
  // Removes the proxy of that exact name; an unknown name changes nothing.
  void UnregisterPlugin(std::string_view platform);

  // Sends one message (see the class comment). Failures other than the plug-in's own error are
  // results with success false and an error text.
  SendOutcome Send(const Context& ctx, const TransmissionTarget& target, UnifiedMessage message);

 private:
  struct OutboundSendEntry {
    std::chrono::system_clock::time_point expires_at;
    std::optional<std::string> platform_message_id;
  };

  // The refusal text when a media part names a private file, else nullopt.
  std::optional<std::string> PrivateMediaRefusal(const UnifiedMessage& message) const;
  // The de-duplication key of a send, or "" when the message must not be de-duplicated.
  std::string OutboundDedupKey(const TransmissionTarget& target,
                               const UnifiedMessage& message) const;
  // The remembered send of `key`, if one is within the window.
  std::optional<OutboundSendEntry> LookupOutboundDedup(const std::string& key);
  void RememberOutboundDedup(const std::string& key,
                             const std::optional<std::string>& platform_message_id);
  void PurgeExpiredLocked(std::chrono::system_clock::time_point now);  // REQUIRES: mu_ held

  const TransmissionManagerOptions options_;
  const logging::Logger log_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<PTPluginProxy>, std::less<>> plugins_;  // GUARDED_BY(mu_)
  std::shared_ptr<TransmissionHookDispatcher> hooks_;                           // GUARDED_BY(mu_)
  std::map<std::string, OutboundSendEntry> recent_sends_;                       // GUARDED_BY(mu_)
};

// The target id of the de-duplication key: the trimmed chat id when it is present and not
// blank, else the trimmed user id when present, else "".
std::string OutboundTargetID(const TransmissionTarget& target);

// The content fingerprint of a message (16 lower-case hex digits), or nullopt when the content
// counts as empty.
std::optional<std::string> OutboundContentFingerprint(const UnifiedMessage& message);

}  // namespace mavrel::perception

#endif  // MAVREL_PERCEPTION_TRANSMISSION_MANAGER_H_
