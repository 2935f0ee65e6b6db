/*
 * Carries chat messages between the core and plug-in processes, in both directions. Outbound, a
 * proxy turns a target and a message into a bus call on the connection it holds and turns the
 * reply back into a send result. Inbound, the bus handlers decode the params into typed messages,
 * put the platform of a perceived message to the policy, and hand the message to the manager. Both
 * directions use the subject "transmission.send" with the same layout of params. The register and
 * unregister functions keep the two hubs in step and let the perception hub decide who holds a
 * platform name.
 */
#include "src/plugins/rpc_pt.h"

#include <mutex>

#include "src/base/json.h"
#include "src/plugins/manifest.h"
#include "src/plugins/message_codec.h"

namespace mavrel::plugins {

using nlohmann::json;

RPCPTProxy::RPCPTProxy(std::string plugin_id, std::string platform,
                       std::shared_ptr<pluginbus::Conn> conn, std::chrono::nanoseconds timeout)
    : plugin_id_(std::move(plugin_id)),
      platform_(std::move(platform)),
      conn_(std::move(conn)),
      timeout_(timeout) {}

// Returns a copy made under the shared lock, because SetPlatform may replace the string as soon as
// the lock is gone.
std::string RPCPTProxy::Platform() const {
  std::shared_lock lock(mu_);
  return platform_;
}

// An empty name is ignored, so the proxy keeps the one it has. The change touches this proxy
// alone: no hub is told, and UnregisterPlatformProxy searches under whatever name is current when
// it runs.
void RPCPTProxy::SetPlatform(std::string name) {
  if (name.empty()) return;
  std::unique_lock lock(mu_);
  platform_ = std::move(name);
}

Result<std::optional<perception::SendResult>> RPCPTProxy::SendMessage(
    const Context& ctx, const perception::TransmissionTarget& target,
    const perception::UnifiedMessage& message) {
  std::shared_ptr<pluginbus::Conn> conn;
  std::chrono::nanoseconds timeout;
  {
    // The connection and timeout are copied out and the lock is dropped before the call. Held
    // across the call, it would make SetPlatform, which needs it exclusively, wait for the peer's
    // answer.
    std::shared_lock lock(mu_);
    conn = conn_;
    timeout = timeout_;
  }
  if (conn == nullptr) return Fail(Wrap(pluginbus::kConnClosed, "rpc plugin unavailable"));
  // An id that is not set goes out as an explicit null, so the target has the same three keys in
  // every request.
  json t = {{"platform", target.platform},
            {"platform_user_id", target.platform_user_id ? json(*target.platform_user_id) : json(nullptr)},
            {"platform_chat_id", target.platform_chat_id ? json(*target.platform_chat_id) : json(nullptr)}};
  json params = {{"platform", target.platform}, {"target", t}, {"message", UnifiedToMap(message)}};
  auto reply = conn->CallStream(ctx, "transmission.send", params, timeout, nullptr);
  if (!reply) return Fail(reply.error());
  // A reply without a result is passed on as a null pointer for SendResultFromAny to interpret.
  // Otherwise the pointer leads into `reply`, which must stay alive until the conversion is done.
  const json* result = reply->result ? &*reply->result : nullptr;
  return std::optional<perception::SendResult>(SendResultFromAny(result));
}

Status RegisterPlatformProxy(perception::PerceptionManager* perception,
                             perception::TransmissionManager* transmission,
                             const std::shared_ptr<perception::PTPluginProxy>& proxy) {
  if (proxy == nullptr) return OK();
  const std::string name = proxy->Platform();
  if (perception != nullptr) {
    auto held = perception->Plugin(name);
    // The same proxy may be registered again under its name. The test comes before either hub is
    // changed, so a refusal leaves no half-made registration.
    if (held != nullptr && held != proxy) {
      return Fail(Errorf("platform {} is already registered by another plugin", name));
    }
    perception->RegisterPlugin(proxy);
  }
  if (transmission != nullptr) transmission->RegisterPlugin(proxy);
  return OK();
}

void UnregisterPlatformProxy(perception::PerceptionManager* perception,
                             perception::TransmissionManager* transmission,
                             const std::shared_ptr<perception::PTPluginProxy>& proxy) {
  if (proxy == nullptr) return;
  const std::string name = proxy->Platform();
  // Both hubs hold the same proxy under a name; the perception hub tells whose it is.
  if (perception != nullptr) {
    // Returning here also leaves the transmission hub alone, since the name there belongs to the
    // other proxy as well.
    if (perception->Plugin(name) != proxy) return;
    perception->UnregisterPlugin(name);
  }
  if (transmission != nullptr) transmission->UnregisterPlugin(name);
}

namespace {

// Accepts both layouts of the params: {"message": {...}} and the message's own fields at the top
// level. Absent or null params give null, which the decoder then has to judge.
json MessageObject(const std::optional<json>& params) {
  if (!params || params->is_null()) return nullptr;
  const json* m = Member(*params, "message");
  return MapAny(m != nullptr ? m : &*params);
}

Error Validation(const std::string& text) {
  return pluginbus::NewEnvelopeError(pluginbus::kCodeValidation, text, false);
}

// The policy is asked only about a connection with a plug-in id that is not blank; without a
// policy, a connection or such an id, the platform passes.
Status CheckPlatform(const PlatformPolicy& policy, const std::shared_ptr<pluginbus::Conn>& conn,
                     const std::string& platform) {
  if (!policy || conn == nullptr) return OK();
  std::string id = Trim(conn->PluginID());
  if (id.empty() || policy(id, platform)) return OK();
  return Fail(pluginbus::NewEnvelopeError(
      pluginbus::kCodeUnauthorized,
      "platform " + platform + " is not provided by plugin " + id, false));
}

}  // namespace

void RegisterBusHandlers(pluginbus::Server* server, perception::PerceptionManager* perception,
                         perception::TransmissionManager* transmission,
                         PlatformPolicy platform_policy) {
  if (server == nullptr) return;
  if (perception != nullptr) {
    server->Handle("perception.emit",
                   [perception, platform_policy](const Context& ctx,
                                                 const std::shared_ptr<pluginbus::Conn>& conn,
                                                 const pluginbus::Envelope& env)
                       -> Result<std::optional<json>> {
                     auto msg = IncomingFromMap(MessageObject(env.params));
                     if (!msg) return Fail(Validation(msg.error().message()));
                     // Decoding has to come first, because the platform being checked is the one
                     // written in the message.
                     MAVREL_RETURN_IF_ERROR(CheckPlatform(platform_policy, conn, msg->platform));
                     MAVREL_RETURN_IF_ERROR(perception->Emit(ctx, std::move(*msg)));
                     return std::optional<json>(json{{"ok", true}});
                   });
    server->Handle("perception.route",
                   [perception, platform_policy](const Context& ctx,
                                                 const std::shared_ptr<pluginbus::Conn>& conn,
                                                 const pluginbus::Envelope& env)
                       -> Result<std::optional<json>> {
                     auto msg = IncomingFromMap(MessageObject(env.params));
                     if (!msg) return Fail(Validation(msg.error().message()));
                     MAVREL_RETURN_IF_ERROR(CheckPlatform(platform_policy, conn, msg->platform));
                     json params = env.params ? *env.params : json::object();
                     // The chain is looked for in "target_chain_id", then "chain_id", then the
                     // message's own routing hint. With only "chain_id": "c1" given, the chain is
                     // "c1" and an unset routing key becomes "chain:c1".
                     std::string chain =
                         Trim(FirstNonEmpty({ToStr(Member(params, "target_chain_id")),
                                             ToStr(Member(params, "chain_id"))}));
                     if (chain.empty() && msg->routing_hint) {
                       chain = Trim(msg->routing_hint->target_chain_id);
                     }
                     if (chain.empty()) return Fail(Validation("target_chain_id is required"));
                     // An existing hint keeps its other fields; only the chain is overwritten,
                     // with the trimmed value that the answer also reports.
                     if (!msg->routing_hint) msg->routing_hint = perception::RoutingHint{};
                     msg->routing_hint->target_chain_id = chain;
                     // A routing key chosen by the sender is kept.
                     if (msg->routing_hint->routing_key.empty()) {
                       msg->routing_hint->routing_key = "chain:" + chain;
                     }
                     MAVREL_RETURN_IF_ERROR(perception->Emit(ctx, std::move(*msg)));
                     return std::optional<json>(json{{"ok", true}, {"target_chain_id", chain}});
                   });
  }
  if (transmission != nullptr) {
    server->Handle("transmission.send",
                   [transmission](const Context& ctx, const std::shared_ptr<pluginbus::Conn>&,
                                  const pluginbus::Envelope& env) -> Result<std::optional<json>> {
                     json p = MapAny(env.params ? &*env.params : nullptr);
                     // Anything that is not an object becomes an empty one, so the lookups below
                     // find nothing instead of working on the wrong JSON type.
                     if (!p.is_object()) p = json::object();
                     json t = MapAny(Member(p, "target"));
                     if (!t.is_object()) t = json::object();
                     auto message = UnifiedFromAny(Member(p, "message"));
                     if (!message) return Fail(Validation(message.error().message()));
                     perception::TransmissionTarget target;
                     // The platform at the top level wins over the one inside the target.
                     target.platform = FirstNonEmpty({ToStr(Member(p, "platform")),
                                                      ToStr(Member(t, "platform"))});
                     std::string user = ToStr(Member(t, "platform_user_id"));
                     std::string chat = ToStr(Member(t, "platform_chat_id"));
                     // An id that reads as empty text leaves the field unset, so the manager sees
                     // "no id" and not an empty id.
                     if (!user.empty()) target.platform_user_id = user;
                     if (!chat.empty()) target.platform_chat_id = chat;
                     auto outcome = transmission->Send(ctx, target, std::move(*message));
                     // The error in the outcome decides; the result is turned into an answer only
                     // when there is none.
                     if (outcome.error) return Fail(*outcome.error);
                     return std::optional<json>(
                         mavrel::json::ToUnordered(perception::SendResultToJSON(outcome.result)));
                   });
  }
}

}  // namespace mavrel::plugins
