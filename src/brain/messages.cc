// Messages and perceptions into chains, and the perception hub's route handler.
#include <fmt/format.h>

#include "src/base/clock.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/brain/brain.h"
#include "src/brain/run_handles.h"
#include "src/context/chain_store.h"
#include "src/db/database.h"
#include "src/spine/routing_table.h"

namespace mavrel::brain {

namespace {

// Delivers messages and perceptions to a chain as new nodes and then wakes it. The sending and
// routing methods first take a Presence and fail once the brain has shut down. The shared order is
// to get the target chain active, append the node, and signal; for perceptions, the pending list
// and the episode tracking are updated between the last two. RoutePerception chooses a target from
// a message's hint, by explicit id or by routing key, and passes the payload to
// RoutePerceptionToChain, which normalizes and shortens it before storing.
std::string TextForm(const nlohmann::json& v) {
  return v.is_string() ? v.get<std::string>() : gofmt::FormatValue(v);
}

// Only the value itself is checked: a null nested inside an object or array stays null.
nlohmann::json JsonableCopy(const nlohmann::json& v) {
  if (v.is_null()) return "";
  return v;  // nlohmann values are always JSON-writable
}

// Anything but an object gives an empty object, so callers can go on to set keys without nlohmann
// throwing a type error.
nlohmann::json MapCopy(const nlohmann::json& m) {
  nlohmann::json out = nlohmann::json::object();
  if (!m.is_object()) return out;
  for (const auto& [k, v] : m.items()) out[k] = v;
  return out;
}

}  // namespace

// Afterwards "type" and "message_type" are equal, they, "source" and "content" are strings, and
// "raw_data" is an object; other keys are kept. For example, {"type": "image", "content": null}
// gains message_type "image", source "routed", content "" and an empty raw_data.
nlohmann::json NormalizeInjectedPerceptionPayload(const nlohmann::json& in) {
  nlohmann::json out = MapCopy(in);
  std::string type;
  bool found = false;
  // The first field that isn't null settles the type. An empty "message_type" therefore leads to
  // "text", even if "type" holds something.
  for (const char* k : {"message_type", "type"}) {
    if (out.contains(k) && !out[k].is_null()) {
      type = TextForm(out[k]);
      found = true;
      break;
    }
  }
  if (!found || type.empty()) type = "text";
  out["type"] = type;
  out["message_type"] = type;
  std::string source =
      out.contains("source") && !out["source"].is_null() ? TextForm(out["source"]) : "";
  out["source"] = source.empty() ? "routed" : source;
  out["content"] =
      out.contains("content") && !out["content"].is_null() ? TextForm(out["content"]) : "";
  out["raw_data"] = out.contains("raw_data") && out["raw_data"].is_object()
                        ? MapCopy(out["raw_data"])
                        : nlohmann::json::object();
  // These two stay absent or null if they came that way; other values are turned into text.
  for (const char* k : {"user_id", "user_name"}) {
    if (out.contains(k) && !out[k].is_null()) out[k] = TextForm(out[k]);
  }
  return out;
}

// Returns a chain that was active when last read, or an error. A main chain is never resumed from
// here; other chains are resumed when needed.
Result<models::Chain> Brain::EnsureChainActiveForInjection(const Context& ctx,
                                                           const std::string& chain_id,
                                                           const std::string& reason) {
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  MAVREL_ASSIGN_OR_RETURN(auto c, o_.chains->GetChain(ctx, chain_id));
  if (c.status == "active") return c;
  if (c.is_main) return Fail("target main chain is not active");
  MAVREL_RETURN_IF_ERROR(ResumeChain(ctx, chain_id));
  // The first copy still carries the old status, so the chain is read again. That also catches a
  // resume that reported success but left the chain inactive.
  MAVREL_ASSIGN_OR_RETURN(auto again, o_.chains->GetChain(ctx, chain_id));
  if (again.status == "active") return again;
  return Fail(fmt::format("target chain is not active after resume: {}", reason));
}

Status Brain::SendToChainMessage(const Context& ctx, const std::string& target,
                                 const perception::IncomingMessage& message) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  MAVREL_ASSIGN_OR_RETURN(auto c, o_.chains->GetChain(ctx, target));
  if (c.status != "active") {
    if (c.is_main) return Fail("target main chain is not active");
    MAVREL_RETURN_IF_ERROR(ResumeChain(ctx, target));
  }
  // If appending fails, the method returns here, so no pending entry or signal can refer to a node
  // that wasn't stored.
  MAVREL_ASSIGN_OR_RETURN(
      auto node, o_.chains->AppendNode(ctx, {.chain_id = c.id,
                                             .node_type = "perception",
                                             .role = "user",
                                             .content = perception::VisiblePayloadForMessage(message),
                                             .importance_score = 0.7}));
  // The entry is added before the signal below, so that a chain woken by it finds the perception
  // already waiting.
  states_.Get(c.id)->AddPendingPerception({{"node_id", node.id}, {"sequence", node.sequence}});
  // The node is stored by now, so the episode tracking gets a context that the caller's
  // cancellation doesn't reach.
  OnEpisodePerception(WithoutCancel(ctx), node.sequence, c);
  SignalChainActivity(ctx, c.id, "new_perception_injected", true, true);
  return OK();
}

Status Brain::SendToChain(const Context& ctx, const std::string& chain_id,
                          const nlohmann::json& message) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  // The message arrives in its JSON record form; only the fields that shape its payload matter.
  perception::IncomingMessage m;
  if (message.is_object()) {
    // A field that is missing or not a string becomes an empty string instead of an error.
    auto str = [&](const char* k) {
      return message.contains(k) && message[k].is_string() ? message[k].get<std::string>() : "";
    };
    m.platform = str("platform");
    m.platform_user_id = str("platform_user_id");
    m.platform_chat_id = str("platform_chat_id");
    m.message_type = str("message_type");
    m.message_uid = str("message_uid");
    if (message.contains("content")) {
      // Content that can't be parsed leaves the default content in place, and the message is still
      // sent.
      if (auto u = perception::UnifiedMessageFromJSON(message["content"])) m.content = *u;
    }
    if (message.contains("raw_data") && message["raw_data"].is_object()) {
      m.raw_data = message["raw_data"];
    }
    if (message.contains("visible_payload") && message["visible_payload"].is_object()) {
      m.visible_payload = message["visible_payload"];
    }
  }
  return SendToChainMessage(ctx, chain_id, m);
}

// Unlike a perception, this is stored as a system node with the lower importance of 0.3, and it
// adds neither a pending entry nor an episode record. The wake-up signal alone draws the chain's
// attention to it.
Result<nlohmann::json> Brain::SendMessageToChain(const Context& ctx, const std::string& sender,
                                                 const std::string& target,
                                                 const std::string& message,
                                                 const std::string& message_type) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  // This call also checks that the chain manager exists, which the append below relies on.
  MAVREL_ASSIGN_OR_RETURN(
      auto c, EnsureChainActiveForInjection(ctx, target, "chain message received from " + sender));
  MAVREL_ASSIGN_OR_RETURN(
      auto node,
      o_.chains->AppendNode(ctx, {.chain_id = c.id,
                                  .node_type = "system",
                                  .role = "system",
                                  .content = {{"event_type", "chain_message_received"},
                                              {"from_chain_id", sender},
                                              {"message_type", message_type},
                                              {"message", message}},
                                  .metadata = {{"from_chain_id", sender},
                                               {"sent_by", "send_to_chain"}},
                                  .importance_score = 0.3}));
  SignalChainActivity(ctx, c.id, "chain_message_received", true, true);
  return nlohmann::json{{"chain_id", c.id}, {"node_id", node.id}, {"sequence", node.sequence}};
}

// Only the main chain may be the sender, and it can't be the target. The checks come before any
// change, so a refused request neither resumes a chain nor stores a node.
Result<nlohmann::json> Brain::RoutePerceptionToChain(const Context& ctx, const std::string& sender,
                                                     const std::string& target,
                                                     const nlohmann::json& perception,
                                                     const std::string& reason) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  MAVREL_ASSIGN_OR_RETURN(auto from, o_.chains->GetChain(ctx, sender));
  if (!from.is_main) return Fail("only main chain can route perceptions to other chains");
  // The main chain takes its input from the sensory buffer, never from the pending list.
  if (auto t = ParseUUID(target); t && *t == from.id) return Fail("cannot route perception to self");
  // The cut reason is used twice: for the activation, where an empty one gets a default text, and
  // in the routing record, where it stays empty.
  std::string cut = utf8::TruncateRunes(reason, 200);
  MAVREL_ASSIGN_OR_RETURN(
      auto c, EnsureChainActiveForInjection(ctx, target,
                                            cut.empty() ? "new perception routed to chain" : cut));
  // Normalizing comes first because it guarantees a "content" string, which is the field the
  // shortening step looks for first.
  nlohmann::json payload =
      CachePerceptionPayloadForContext(ctx, NormalizeInjectedPerceptionPayload(perception));
  nlohmann::json raw = payload.contains("raw_data") && payload["raw_data"].is_object()
                           ? payload["raw_data"]
                           : nlohmann::json::object();
  // This is the perception as the caller passed it, before normalizing and shortening, with
  // top-level nulls turned into empty strings.
  nlohmann::json original = nlohmann::json::object();
  if (perception.is_object()) {
    for (const auto& [k, v] : perception.items()) original[k] = JsonableCopy(v);
  }
  // The record is added to a copy of raw_data, so the sender's other fields survive; an earlier
  // "_routed" is replaced. The copy must then be put back into the payload.
  raw["_routed"] = {{"from_chain_id", sender},
                    {"reason", cut},
                    {"routed_at", gofmt::FormatRFC3339Nano(clock_->Now(), true)},
                    {"tool", "send_to_chain"},
                    {"original_perception", original}};
  payload["raw_data"] = raw;
  MAVREL_ASSIGN_OR_RETURN(
      auto node, o_.chains->AppendNode(ctx, {.chain_id = c.id,
                                             .node_type = "perception",
                                             .role = "user",
                                             .content = payload,
                                             .metadata = {{"routed_from_chain_id", sender},
                                                          {"routed_by", "send_to_chain"}},
                                             .importance_score = 0.7}));
  states_.Get(c.id)->AddPendingPerception({{"node_id", node.id}, {"sequence", node.sequence}});
  OnEpisodePerception(WithoutCancel(ctx), node.sequence, c);
  SignalChainActivity(ctx, c.id, "new_perception_injected", true, true);
  return nlohmann::json{{"chain_id", c.id}, {"node_id", node.id}, {"sequence", node.sequence}};
}

// The flag tells whether the message was delivered to another chain. An empty id with false means
// that no usable route was found, which is not an error; failed lookups of the target chain,
// failed spawns and failed deliveries are returned as errors.
Result<std::pair<std::string, bool>> Brain::RoutePerception(
    const Context& ctx, const perception::IncomingMessage& msg) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  const std::pair<std::string, bool> not_routed{"", false};
  if (!msg.routing_hint) return not_routed;
  const auto& hint = *msg.routing_hint;
  std::string target;
  // An explicit id takes precedence over the routing key, and a malformed one is an error rather
  // than "not routed".
  if (!hint.target_chain_id.empty()) {
    MAVREL_ASSIGN_OR_RETURN(target, ParseUUID(hint.target_chain_id));
  } else if (!hint.routing_key.empty()) {
    if (o_.routing != nullptr) {
      auto got = o_.routing->Get(ctx, hint.routing_key);
      // A failed lookup and a key with no entry are treated alike: the target stays empty and the
      // creation branch below decides.
      if (got && got->has_value()) target = **got;
    }
    if (!target.empty() && o_.chains != nullptr) {
      auto c = o_.chains->GetChain(ctx, target);
      if (!c) {
        // Only a chain that is known to be gone clears the target. Any other error is returned, so
        // a passing database failure doesn't replace a chain that still exists.
        if (!c.error().Is(db::kRecordNotFound)) return Fail(c.error());
        // Say a key maps to a deleted chain: its entry is removed here, the target is cleared, and
        // if the hint allows it a new chain is spawned and stored under the same key.
        if (o_.routing != nullptr) (void)o_.routing->Del(ctx, hint.routing_key);
        target.clear();
      }
    }
    if (target.empty()) {
      if (!hint.create_chain_if_missing) return not_routed;
      std::string purpose = hint.chain_purpose.empty()
                                ? fmt::format("Dedicated chain for {}", hint.routing_key)
                                : hint.chain_purpose;
      MAVREL_ASSIGN_OR_RETURN(target, SpawnChildChain(ctx, MainChainID(), purpose));
      if (o_.routing != nullptr) (void)o_.routing->Set(ctx, hint.routing_key, target);
    }
  } else {
    return not_routed;
  }
  // A target equal to the main chain ends as "not routed" here, whereas RoutePerceptionToChain
  // would return an error for it.
  std::string main = MainChainID();
  if (target.empty() || IsValidUUID(target) == false ||
      target == "00000000-0000-0000-0000-000000000000" || target == main) {
    return not_routed;
  }
  nlohmann::json payload = perception::VisiblePayloadForMessage(msg);
  payload["routing_key"] = hint.routing_key;
  payload["target_chain_id"] = target;
  // The main chain is named as the sender because no other chain may route perceptions.
  MAVREL_RETURN_IF_ERROR(
      RoutePerceptionToChain(ctx, main, target, payload, "perception routing hint"));
  return std::pair<std::string, bool>{target, true};
}

}  // namespace mavrel::brain
