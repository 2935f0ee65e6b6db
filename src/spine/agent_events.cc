/*
 * Turns a hook record or a chain node into an Event and hands it to the bus. Each publisher checks
 * for a null bus first, has its builder make the event, and returns the status of Publish
 * unchanged. The builders leave event_id and timestamp unset, for Publish to fill.
 */
#include "src/spine/agent_events.h"

#include <string_view>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"

namespace mavrel::spine {
namespace {
constexpr std::string_view kAgentPrefix = "agent.";
}  // namespace

Event AgentHookBusEvent(const AgentHookEvent& hook_event) {
  Event event;
  const std::string_view name = utf8::TrimSpace(hook_event.name);
  // The event goes back with an empty type, which PublishAgentHookEvent takes as the sign to
  // publish nothing.
  if (name.empty()) return event;
  // The dot is part of the test, so "agent" becomes "agent.agent".
  if (name.starts_with(kAgentPrefix)) {
    event.type = std::string(name);
  } else {
    event.type.reserve(kAgentPrefix.size() + name.size());
    event.type.append(kAgentPrefix).append(name);
  }
  event.source = "hook";
  event.data = nlohmann::json{
      {"name", hook_event.name},
      {"phase", hook_event.phase},
      {"chain_id", hook_event.chain_id},
      {"trace_id", hook_event.trace_id},
      {"time", gofmt::FormatRFC3339Nano(hook_event.time, /*utc=*/false)},
      {"payload", hook_event.payload},
  };
  return event;
}

Event AgentNodeBusEvent(const AgentNode& node) {
  Event event;
  event.type = kNodeAppendedType;
  event.source = "chain";
  event.data = nlohmann::json{
      {"chain_id", node.chain_id},
      {"node_id", node.id},
      {"sequence", node.sequence},
      {"node_type", node.node_type},
      {"role", node.role},
      {"content", node.content},
      {"metadata", node.metadata},
      {"importance_score", node.importance_score},
      {"created_at", node.created_at},
  };
  // Only the key's presence counts, so a call_id that is null or a number is copied too; content
  // keeps its own copy.
  if (node.content.is_object()) {
    auto it = node.content.find("call_id");
    if (it != node.content.end()) event.data["call_id"] = *it;
  }
  return event;
}

Status PublishAgentHookEvent(EventBus* bus, const Context& ctx, const AgentHookEvent& hook_event) {
  if (bus == nullptr) return OK();
  Event event = AgentHookBusEvent(hook_event);
  if (event.type.empty()) return OK();
  return bus->Publish(ctx, std::move(event));
}

Status PublishAgentNodeEvent(EventBus* bus, const Context& ctx, const AgentNode& node) {
  if (bus == nullptr) return OK();
  return bus->Publish(ctx, AgentNodeBusEvent(node));
}

}  // namespace mavrel::spine
