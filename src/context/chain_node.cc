/*
 * Turns stored chain rows into the Node form used by the rest of the context code, and that form
 * into JSON or an agent node. NodeFromRow decodes the JSON columns and formats the time once, so
 * the later conversions work from ready values. The functions keep no state between calls. The
 * counts of a chain deletion get their JSON form here too.
 */
#include "src/context/chain_node.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "src/base/json.h"

namespace mavrel::context {
namespace {

// Stored JSON is read back the way a decoder into untyped maps reads it: every number is a
// 64-bit float.
void NumbersToDoubles(nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      // Integers beyond 2^53 lose precision: 9007199254740993 becomes 9007199254740992.
      v = static_cast<double>(v.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      break;
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      // Recurses by reference, so nested values are changed in place.
      for (auto& item : v) NumbersToDoubles(item);
      break;
    default:
      break;
  }
}

}  // namespace

std::string FormatNodeTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the fraction within 0 to 999 even before 1970: -1
  // ms becomes second -1 plus 999 ms. Finer digits are cut, not rounded.
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const int64_t frac = (ms - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

nlohmann::json DecodeNodeMap(const std::string& text) {
  // Empty text, malformed JSON and non-object values such as [1] all give null rather than an
  // error, so one bad column does not stop a row from loading.
  if (text.empty()) return nullptr;
  Result<nlohmann::json> parsed = mavrel::json::Parse(text);
  if (!parsed || !parsed->is_object()) return nullptr;
  NumbersToDoubles(*parsed);
  return std::move(*parsed);
}

Node NodeFromRow(const models::ChainNode& row) {
  Node n;
  n.id = row.id;
  n.chain_id = row.chain_id;
  n.sequence = row.sequence;
  n.node_type = row.node_type;
  n.role = row.role;
  n.content = DecodeNodeMap(row.content);
  n.metadata = DecodeNodeMap(row.metadata);
  n.importance_score = row.importance_score;
  n.is_compressed = row.is_compressed;
  n.compressed_by = row.compressed_by;
  n.parent_node_id = row.parent_node_id;
  n.created_at = FormatNodeTime(row.created_at);
  return n;
}

nlohmann::ordered_json NodeToJSON(const Node& node) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = node.id;
  out["chain_id"] = node.chain_id;
  out["sequence"] = node.sequence;
  out["node_type"] = node.node_type;
  out["role"] = node.role;
  out["content"] = nlohmann::ordered_json(node.content);
  out["metadata"] = nlohmann::ordered_json(node.metadata);
  out["importance_score"] = node.importance_score;
  out["is_compressed"] = node.is_compressed;
  // Unset links are left out entirely, whereas undecodable content or metadata appears as null.
  if (node.compressed_by) out["compressed_by"] = *node.compressed_by;
  if (node.parent_node_id) out["parent_node_id"] = *node.parent_node_id;
  out["created_at"] = node.created_at;
  return out;
}

std::string NodeJSONText(const Node& node) { return mavrel::json::Marshal(NodeToJSON(node)); }

nlohmann::ordered_json DeleteChainResultToJSON(const DeleteChainResult& r) {
  // The ordered type keeps keys in insertion order, so reordering these lines changes the
  // serialised text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["nodes_deleted"] = r.nodes_deleted;
  out["llm_logs_deleted"] = r.llm_logs_deleted;
  out["learning_states_deleted"] = r.learning_states_deleted;
  out["sensory_entries_deleted"] = r.sensory_entries_deleted;
  out["routes_deleted"] = r.routes_deleted;
  out["episodic_memories_detached"] = r.episodic_memories_detached;
  out["cognitive_nodes_detached"] = r.cognitive_nodes_detached;
  out["persona_versions_detached"] = r.persona_versions_detached;
  return out;
}

// Compression state and the parent link are not carried over to the agent's node.
spine::AgentNode ToAgentNode(const Node& node) {
  spine::AgentNode out;
  out.id = node.id;
  out.chain_id = node.chain_id;
  out.sequence = node.sequence;
  out.node_type = node.node_type;
  out.role = node.role;
  out.content = node.content;
  out.metadata = node.metadata;
  out.importance_score = node.importance_score;
  out.created_at = node.created_at;
  return out;
}

}  // namespace mavrel::context
