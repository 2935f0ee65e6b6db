// Publishers that put the agent's inner activity on the event bus under types beginning with
// "agent.": every hook event the hook dispatcher emits, and every node appended to a thought
// chain. The composition root binds them to its bus and hands them to the hook dispatcher and the
// chain manager. Thread-safe: they only call EventBus::Publish, which never waits.
#ifndef MAVREL_SPINE_AGENT_EVENTS_H_
#define MAVREL_SPINE_AGENT_EVENTS_H_

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/spine/eventbus.h"

namespace mavrel::spine {

// The type of every node event.
inline constexpr char kNodeAppendedType[] = "agent.chain.node.appended";

// The fields of a hook event that go on the bus.
struct AgentHookEvent {
  std::string name;
  std::string phase;  // "before" or "after"
  nlohmann::json payload = nlohmann::json::object();
  std::string chain_id;
  std::string trace_id;
  std::chrono::system_clock::time_point time{};
};

// The fields of a chain node that go on the bus. Ids are UUID texts.
struct AgentNode {
  std::string id;
  std::string chain_id;
  int64_t sequence = 0;
  std::string node_type;
  std::string role;
  nlohmann::json content = nlohmann::json::object();
  nlohmann::json metadata = nlohmann::json::object();
  double importance_score = 0;
  std::string created_at;
};

// The bus event of a hook event: type "agent."+name (name trimmed; the prefix is not doubled),
// source "hook", data name (untrimmed), phase, chain_id, trace_id, time (RFC 3339 text with
// nanoseconds) and payload. Empty type when the trimmed name is empty.
Event AgentHookBusEvent(const AgentHookEvent& hook_event);

// The bus event of an appended node: type "agent.chain.node.appended", source "chain", data
// chain_id, node_id, sequence, node_type, role, content, metadata, importance_score,
// created_at, and call_id when the content has that key.
Event AgentNodeBusEvent(const AgentNode& node);

// Publishes the hook event on `bus`; does nothing when bus is null or the trimmed name is empty.
// Always succeeds.
Status PublishAgentHookEvent(EventBus* bus, const Context& ctx, const AgentHookEvent& hook_event);

// Publishes the node event on `bus`; does nothing when bus is null. Always succeeds.
Status PublishAgentNodeEvent(EventBus* bus, const Context& ctx, const AgentNode& node);

}  // namespace mavrel::spine

#endif  // MAVREL_SPINE_AGENT_EVENTS_H_
