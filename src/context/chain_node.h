// The in-memory and wire form of thought-chain nodes, the inputs of the chain store, and the
// conversions between node rows, nodes, their JSON text and the node event of the spine.
// Plain values and pure functions: thread-safe.
#ifndef MAVREL_CONTEXT_CHAIN_NODE_H_
#define MAVREL_CONTEXT_CHAIN_NODE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/models/chain.h"
#include "src/spine/agent_events.h"

namespace mavrel::context {

// One step of a chain. A node is visible while it is not compressed. Content and metadata
// hold objects (or null when the stored column was empty or not an object); their numbers
// are doubles, as they come back from the stored JSON.
struct Node {
  std::string id;
  std::string chain_id;
  int64_t sequence = 0;
  std::string node_type;
  std::string role;
  nlohmann::json content = nlohmann::json::object();
  nlohmann::json metadata = nlohmann::json::object();
  double importance_score = 0;
  bool is_compressed = false;
  std::optional<std::string> compressed_by;
  std::optional<std::string> parent_node_id;
  std::string created_at;  // UTC, "2025-03-01T08:05:09.042Z"

  bool operator==(const Node&) const = default;
};

// The input of ChainManager::AppendNode. An empty role means "assistant"; an importance of
// exactly 0 means 0.5; null content or metadata means an empty object.
struct AppendNodeRequest {
  std::string chain_id;
  std::string node_type;
  std::string role;
  nlohmann::json content;
  nlohmann::json metadata;
  double importance_score = 0;
};

// The input of ChainManager::CreateChain; an empty purpose means none.
struct CreateChainRequest {
  std::optional<std::string> parent_id;
  bool is_main = false;
  std::string purpose;
};

// The rows each step of a chain deletion touched.
struct DeleteChainResult {
  int64_t nodes_deleted = 0;
  int64_t llm_logs_deleted = 0;
  int64_t learning_states_deleted = 0;
  int64_t sensory_entries_deleted = 0;
  int64_t routes_deleted = 0;
  int64_t episodic_memories_detached = 0;
  int64_t cognitive_nodes_detached = 0;
  int64_t persona_versions_detached = 0;

  bool operator==(const DeleteChainResult&) const = default;
};

// A node's creation time as UTC with exactly three millisecond digits and "Z"
// (the fraction is cut, not rounded).
std::string FormatNodeTime(std::chrono::system_clock::time_point t);

// Decodes a stored content or metadata column: an object with every number as a double;
// null for an empty column or a text that is not a JSON object.
nlohmann::json DecodeNodeMap(const std::string& text);

// The node of a stored row.
Node NodeFromRow(const models::ChainNode& row);

// The node's JSON object, members in declared order, "compressed_by" and "parent_node_id"
// left out when absent.
nlohmann::ordered_json NodeToJSON(const Node& node);
// Its compact text.
std::string NodeJSONText(const Node& node);

// The record's JSON object with the keys "nodes_deleted", ... in declared order.
nlohmann::ordered_json DeleteChainResultToJSON(const DeleteChainResult& result);

// The node as the spine's node event carries it.
spine::AgentNode ToAgentNode(const Node& node);

}  // namespace mavrel::context

#endif  // MAVREL_CONTEXT_CHAIN_NODE_H_
