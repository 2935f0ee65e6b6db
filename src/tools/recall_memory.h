// The tool "recall_memory": searches the agent's episodic and social memories and the
// cognition graph for a query, and by default has the memory subsystem's recall summariser
// condense the hits into an answer (with the chain nodes around the current tool call as
// context); when that is not wanted or fails it lists the hits, pruned.
//
// Thread-safe: the tool keeps no state between calls; settings are read on every call.
#ifndef MAVREL_TOOLS_RECALL_MEMORY_H_
#define MAVREL_TOOLS_RECALL_MEMORY_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/context/chain_node.h"
#include "src/memory/cognition.h"
#include "src/tools/tool.h"

namespace mavrel::context {
class ChainManager;
}
namespace mavrel::memory {
class MemorySystem;
}

namespace mavrel::tools {

// The chain reads the tool needs for the nodes around a tool call.
class ChainNodeReader {
 public:
  virtual ~ChainNodeReader() = default;
  virtual Result<context::Node> GetNode(const Context& ctx, const std::string& node_id) = 0;
  // The newest nodes with sequence at most `sequence`, oldest first.
  virtual Result<std::vector<context::Node>> GetRawNodesBefore(const Context& ctx,
                                                               const std::string& chain_id,
                                                               int64_t sequence, int limit) = 0;
  virtual Result<std::vector<context::Node>> GetLatestVisibleNodes(const Context& ctx,
                                                                   const std::string& chain_id,
                                                                   int limit) = 0;
};

// The chain store as a node reader. `chains` is not owned and must outlive the reader.
std::unique_ptr<ChainNodeReader> ChainNodeReaderOf(context::ChainManager* chains);

// Reads a setting: the stored value, else the registered default, else `def`.
using RecallSettingGetter =
    std::function<nlohmann::json(const Context& ctx, std::string_view key, const nlohmann::json& def)>;

// The one-line form of a chain node that the summariser sees ("[tool_call] shell {...}").
std::string ChainNodeLine(const context::Node& node);

// The context keeping only the nodes of `category` (with their edges, seeds and scores); the
// context lines stay, and so do all node ids when no node is of that type.
memory::CognitionContext FilterCognitionByCategory(const memory::CognitionContext& c,
                                                   std::string_view category);

class RecallMemoryTool : public Tool {
 public:
  // Any collaborator may be null; `memory` and `nodes` are not owned and must outlive the tool.
  RecallMemoryTool(memory::MemorySystem* memory, ChainNodeReader* nodes, RecallSettingGetter settings);

  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

 private:
  std::vector<nlohmann::json> NearbyNodes(const Context& ctx, const ToolContext& tc, int64_t n) const;

  memory::MemorySystem* const memory_;
  ChainNodeReader* const nodes_;
  const RecallSettingGetter settings_;
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_RECALL_MEMORY_H_
