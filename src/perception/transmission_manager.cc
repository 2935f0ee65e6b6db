/*
 * Carries outbound messages to the plug-in of their platform, with hooks, a private-file check and
 * a repeat check on the way. The order inside Send matters: hooks may rewrite the message, so the
 * file check and the repeat key are both computed from what the hooks leave. A repeat is
 * recognised by a key of platform, target id and content fingerprint, which is looked up before
 * the plug-in call and stored after a success. Send copies shared pointers to the hooks and the
 * plug-in while it holds the lock, then calls through the copies once the lock is released.
 */
#include "src/perception/transmission_manager.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/hook/dispatcher.h"

namespace mavrel::perception {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Both names serve as hook event name and as bus event type, so a change here reaches hooks and
// bus subscribers alike.
constexpr char kPreSendEvent[] = "transmission.pre_send";
constexpr char kSentEvent[] = "transmission.sent";

// The process's hook dispatcher seen through the hub's interface.
class DispatcherHooks : public TransmissionHookDispatcher {
 public:
  // Stores a bare pointer, so the dispatcher must outlive this adapter and also a running Send
  // that still holds a copy of it.
  explicit DispatcherHooks(hook::Dispatcher* dispatcher) : dispatcher_(dispatcher) {}
  void EmitAfter(const Context& ctx, hook::Event event) override {
    dispatcher_->EmitAfter(ctx, std::move(event));
  }
  hook::Decision EmitBefore(const Context& ctx, hook::Event event) override {
    return dispatcher_->EmitBefore(ctx, std::move(event));
  }

 private:
  hook::Dispatcher* const dispatcher_;
};

// Cuts the SHA-256 hex digest to its first 16 digits, which is 64 of its 256 bits.
std::string Fingerprint(std::string_view bytes) {
  return crypto::Sha256Hex(bytes).substr(0, kFingerprintLength);
}

// The hook payload shared by the before and after events.
json HookPayload(const TransmissionTarget& target, const UnifiedMessage& message) {
  json payload = json::object();
  // The platform is repeated at the top level, beside the copy inside target, so that a hook's
  // payload filter can match it directly.
  payload["platform"] = target.platform;
  payload["target"] = mavrel::json::ToUnordered(TransmissionTargetToJSON(target));
  payload["message"] = mavrel::json::ToUnordered(UnifiedMessageToJSON(message));
  return payload;
}

SendResult Failure(std::string error) {
  return SendResult{.success = false, .error = std::move(error)};
}

}  // namespace

ordered_json TransmissionTargetToJSON(const TransmissionTarget& target) {
  ordered_json out = ordered_json::object();
  out["platform"] = target.platform;
  if (target.platform_user_id) out["platform_user_id"] = *target.platform_user_id;
  if (target.platform_chat_id) out["platform_chat_id"] = *target.platform_chat_id;
  return out;
}

ordered_json SendResultToJSON(const SendResult& result) {
  ordered_json out = ordered_json::object();
  out["success"] = result.success;
  // The flag is written only when true and the id and error only when set, so readers must take a
  // missing flag as false.
  if (result.deduplicated) out["deduplicated"] = true;
  if (result.platform_message_id) out["platform_message_id"] = *result.platform_message_id;
  if (result.error) out["error"] = *result.error;
  return out;
}

std::string OutboundTargetID(const TransmissionTarget& target) {
  if (target.platform_chat_id) {
    // Blanks alone do not count as a chat id: chat "  " with user " u " gives "u", while chat " 42
    // " gives "42" whatever the user id.
    std::string_view chat = utf8::TrimSpace(*target.platform_chat_id);
    if (!chat.empty()) return std::string(chat);
  }
  if (target.platform_user_id) return std::string(utf8::TrimSpace(*target.platform_user_id));
  return "";
}

std::optional<std::string> OutboundContentFingerprint(const UnifiedMessage& message) {
  // Starts as null and becomes an array at the first push_back, so a message without parts is
  // encoded with null here.
  ordered_json parts = nullptr;
  for (const MessagePart& part : message.parts) {
    ordered_json entry = ordered_json::object();
    // The type stands beside the body so that parts of different kinds with equal bodies get
    // different fingerprints.
    entry["type"] = std::string(PartType(part));
    entry["body"] = PartToJSON(part);
    parts.push_back(std::move(entry));
  }
  ordered_json doc = ordered_json::object();
  // ordered_json keeps insertion order, so these two keys must stay in this order: swapping them
  // would change the fingerprints.
  doc["metadata"] = mavrel::json::ToOrdered(message.metadata);
  doc["parts"] = std::move(parts);

  std::optional<std::string> encoded = internal::MarshalStrict(doc);
  // Content without a strict JSON form, such as a NaN in the metadata, falls back to its plain
  // text. Metadata plays no part in this form, and " hi " hashes like "hi".
  if (!encoded) {
    const std::string text = PlainText(message);
    std::string_view trimmed = utf8::TrimSpace(text);
    if (trimmed.empty()) return std::nullopt;
    return Fingerprint(trimmed);
  }
  const bool no_metadata = message.metadata.is_null() || message.metadata.empty();
  if (message.parts.empty() && no_metadata) return std::nullopt;
  // A single blank text part counts as empty even when metadata is present. Two blank text parts
  // do not, because the rule looks at exactly one part.
  if (message.parts.size() == 1) {
    if (const auto* text = std::get_if<TextPart>(&message.parts[0]);
        text != nullptr && utf8::TrimSpace(text->text).empty()) {
      return std::nullopt;
    }
  }
  return Fingerprint(*encoded);
}

namespace {
TransmissionManagerOptions WithDefaults(TransmissionManagerOptions options) {
  // A caller can pass nullptr explicitly and so override the member's default; the de-duplication
  // code dereferences the clock without a check.
  if (options.clock == nullptr) options.clock = Clock::Real();
  return options;
}
}  // namespace

TransmissionManager::TransmissionManager(TransmissionManagerOptions options)
    : options_(WithDefaults(std::move(options))), log_(logging::Component("transmission")) {}

void TransmissionManager::SetHooks(std::shared_ptr<TransmissionHookDispatcher> hooks) {
  std::unique_lock lock(mu_);
  hooks_ = std::move(hooks);
}

void TransmissionManager::SetHooks(hook::Dispatcher* dispatcher) {
  // The adapter arrives as a shared_ptr, which selects the other overload, so this call does not
  // recurse.
  SetHooks(dispatcher == nullptr ? nullptr : std::make_shared<DispatcherHooks>(dispatcher));
}

spine::EventBus* TransmissionManager::EventBus() const {
  std::shared_lock lock(mu_);
  return options_.event_bus;
}

void TransmissionManager::RegisterPlugin(std::shared_ptr<PTPluginProxy> proxy) {
  if (proxy == nullptr) return;
  std::unique_lock lock(mu_);
  std::string name = proxy->Platform();
  plugins_[std::move(name)] = std::move(proxy);
}

void TransmissionManager::UnregisterPlugin(std::string_view platform) {
  std::unique_lock lock(mu_);
  // Erasing drops only the registry's share: a send that has already copied the pointer finishes
  // with the old proxy.
  if (auto it = plugins_.find(platform); it != plugins_.end()) plugins_.erase(it);
}

SendOutcome TransmissionManager::Send(const Context& ctx, const TransmissionTarget& target,
                                      UnifiedMessage message) {
  std::shared_ptr<TransmissionHookDispatcher> hooks;
  {
    std::shared_lock lock(mu_);
    // The copy keeps the dispatcher alive if SetHooks replaces it meanwhile, and the same one then
    // serves both the before and the after event.
    hooks = hooks_;
  }

  if (hooks != nullptr) {
    hook::Event event{.name = kPreSendEvent,
                      .phase = hook::Phase::kBefore,
                      .payload = HookPayload(target, message)};
    const hook::Decision decision = hooks->EmitBefore(ctx, std::move(event));
    switch (decision.action) {
      case hook::Action::kDeny:
      case hook::Action::kAbort:
        return {.result = Failure("denied by hook: " + decision.reason)};
      case hook::Action::kDefer:
        // A deferred message has not gone out, so it is not reported as sent.
        return {.result =
                    Failure(decision.reason.empty() ? std::string("deferred by hook")
                                                    : "deferred by hook: " + decision.reason)};
      case hook::Action::kModify:
        // A modify decision without an object, without a "message" or with a record that does not
        // parse leaves the original message in place, and the send goes on.
        if (decision.modify.is_object()) {
          if (auto it = decision.modify.find("message"); it != decision.modify.end()) {
            if (Result<UnifiedMessage> replaced = UnifiedMessageFromJSON(*it)) {
              message = std::move(*replaced);
            }
          }
        }
        break;
      case hook::Action::kAllow:
        break;
    }
  }

  // Checked on the message as it leaves the hooks: a rewrite may have named another file.
  if (std::optional<std::string> refused = PrivateMediaRefusal(message)) {
    return {.result = Failure(*refused)};
  }

  const std::string key = OutboundDedupKey(target, message);
  // An empty key turns off both the look-up here and the remembering below; the message is still
  // sent.
  if (!key.empty()) {
    if (std::optional<OutboundSendEntry> hit = LookupOutboundDedup(key)) {
      log_.Info(
          "outbound send deduplicated",
          {{"platform", target.platform}, {"target", OutboundTargetID(target)}, {"key", key}});
      // A repeat counts as success and carries the first send's message id. Returning here skips
      // both bus events and the after hooks.
      return {.result = SendResult{.success = true,
                                   .deduplicated = true,
                                   .platform_message_id = hit->platform_message_id}};
    }
  }

  // Published before the plug-in is looked up, so an unregistered platform still yields this event
  // but no "transmission.sent". A failed publish does not stop the send.
  if (options_.event_bus != nullptr) {
    (void)options_.event_bus->Publish(
        ctx, spine::Event{.type = kPreSendEvent, .data = {{"platform", target.platform}}});
  }

  std::shared_ptr<PTPluginProxy> plugin;
  {
    std::shared_lock lock(mu_);
    // The registry is searched with the name as given, whereas the repeat key uses the trimmed
    // one.
    if (auto it = plugins_.find(target.platform); it != plugins_.end()) plugin = it->second;
  }
  if (plugin == nullptr) {
    return {.result = Failure(fmt::format("platform {} not found", target.platform))};
  }

  Result<std::optional<SendResult>> sent = plugin->SendMessage(ctx, target, message);
  // An error from the plug-in ends the send here, without a sent event or after hooks. A result
  // with success false goes on and gets both.
  if (!sent) {
    return {.result = Failure(sent.error().message()), .error = sent.error()};
  }
  SendResult result = sent->has_value() ? std::move(**sent) : Failure("nil send result");

  // Only successes are remembered, so a failed message can be tried again at once.
  if (result.success && !key.empty()) RememberOutboundDedup(key, result.platform_message_id);

  if (options_.event_bus != nullptr) {
    (void)options_.event_bus->Publish(
        ctx, spine::Event{.type = kSentEvent,
                          .data = {{"platform", target.platform},
                                   {"success", result.success},
                                   {"deduplicated", result.deduplicated}}});
  }

  if (hooks != nullptr) {
    json payload = HookPayload(target, message);
    payload["result"] = mavrel::json::ToUnordered(SendResultToJSON(result));
    hooks->EmitAfter(
        ctx, hook::Event{
                 .name = kSentEvent, .phase = hook::Phase::kAfter, .payload = std::move(payload)});
  }
  return {.result = std::move(result)};
}

std::optional<std::string> TransmissionManager::PrivateMediaRefusal(
    const UnifiedMessage& message) const {
  if (options_.private_files == nullptr) return std::nullopt;
  for (const MessagePart& part : message.parts) {
    std::optional<std::string> refused = std::visit(
        [&](const auto& p) -> std::optional<std::string> {
          // Part kinds without a file_path member compile to the nullopt branch; a new kind that
          // has one is checked without a change here.
          if constexpr (requires { p.file_path; }) {
            if (!p.file_path.empty()) return options_.private_files->Refusal(p.file_path);
          }
          return std::nullopt;
        },
        part);
    if (refused) return refused;
  }
  return std::nullopt;
}

std::string TransmissionManager::OutboundDedupKey(const TransmissionTarget& target,
                                                  const UnifiedMessage& message) const {
  const std::string platform(utf8::TrimSpace(target.platform));
  const std::string target_id = OutboundTargetID(target);
  const std::optional<std::string> fingerprint = OutboundContentFingerprint(message);
  // All three pieces are needed. Platform "telegram", chat " 42 " and the text "hi" give
  // "telegram|42|1096029e7c682d54".
  if (!platform.empty() && !target_id.empty() && fingerprint.has_value()) {
    return fmt::format("{}|{}|{}", platform, target_id, *fingerprint);
  }
  log_.Info("outbound dedup skipped: incomplete key or empty content",
            {{"platform", platform}, {"target", target_id}, {"empty_content", !fingerprint}});
  return "";
}

void TransmissionManager::PurgeExpiredLocked(std::chrono::system_clock::time_point now) {
  // The comparison is strict: an entry stored at 0 s expires at 45 s, is still found at exactly 45
  // s and is dropped just after.
  std::erase_if(recent_sends_, [now](const auto& item) { return item.second.expires_at < now; });
}

std::optional<TransmissionManager::OutboundSendEntry> TransmissionManager::LookupOutboundDedup(
    const std::string& key) {
  if (key.empty()) return std::nullopt;
  const auto now = options_.clock->Now();
  // A look-up needs the exclusive lock because it also erases expired entries. What survives the
  // purge is within the window, so no second time check follows.
  std::unique_lock lock(mu_);
  PurgeExpiredLocked(now);
  auto it = recent_sends_.find(key);
  if (it == recent_sends_.end()) return std::nullopt;
  return it->second;
}

void TransmissionManager::RememberOutboundDedup(
    const std::string& key, const std::optional<std::string>& platform_message_id) {
  if (key.empty()) return;
  const auto now = options_.clock->Now();
  std::unique_lock lock(mu_);
  PurgeExpiredLocked(now);
  recent_sends_[key] = OutboundSendEntry{.expires_at = now + kOutboundDedupWindow,
                                         .platform_message_id = platform_message_id};
}

}  // namespace mavrel::perception
