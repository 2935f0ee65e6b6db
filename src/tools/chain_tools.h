// The chain control tools: nine internal tools by which the model of one thought chain
// creates, steers, inspects and ends child chains, passes messages and perceptions between
// chains and switches a chain's idle mode ("spawn_chain", "close_chain", "finish_chain",
// "resume_chain", "send_to_chain", "route_perception_to_chain", "inspect_chains",
// "set_idle_mode" and its second name "idle_mode"). Each is a thin layer over the brain,
// reached through BrainAccessor: it reads and checks its arguments, checks who calls where
// that matters, calls one brain operation and turns the outcome into a ToolResult.
//
// The tools are stateless and safe for concurrent calls; the BrainAccessor is not owned and
// must outlive them. Chain ids are compared as parsed UUIDs.
#ifndef MAVREL_TOOLS_CHAIN_TOOLS_H_
#define MAVREL_TOOLS_CHAIN_TOOLS_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/tools/tool.h"

namespace mavrel::tools {

// A chain as the brain describes it. `status` is "active", "completed" or "archived".
struct ChainInfo {
  std::string id;  // canonical UUID text
  bool is_main = false;
  std::string status;
};

// One chain in a listing; JSON keys "id", "parent_chain_id" (left out when absent),
// "is_main", "status", "purpose", "node_count", "children", in this order.
struct ChainSummary {
  std::string id;
  std::optional<std::string> parent_chain_id;
  bool is_main = false;
  std::string status;
  std::string purpose;
  int64_t node_count = 0;
  int children = 0;
};

// One node in a listing; JSON keys "id", "chain_id", "sequence", "node_type", "role",
// "created_at", "content_json", "content_preview", in this order.
struct ChainNodeSummary {
  std::string id;
  std::string chain_id;
  int64_t sequence = 0;
  std::string node_type;
  std::string role;
  std::string created_at;
  nlohmann::json content;    // the node's whole content
  std::string content_text;  // short preview
};

nlohmann::ordered_json ChainSummaryToJSON(const ChainSummary& s);
nlohmann::ordered_json ChainNodeSummaryToJSON(const ChainNodeSummary& n);

// What the brain reports of a chain's run state.
struct PendingWork {
  bool perceptions = false;  // injected perceptions wait to be processed
  bool follow_up = false;    // a follow-up think is pending (tool results not yet seen)
};

// The brain side of the chain tools (and of the brain's other tool-facing operations).
// Chain ids are canonical UUID texts. Implementations must be safe for concurrent use.
class BrainAccessor {
 public:
  virtual ~BrainAccessor() = default;
  virtual Result<::mavrel::tools::ChainInfo> ChainInfo(const Context& ctx,
                                                      const std::string& chain_id) = 0;
  virtual Status CloseChain(const Context& ctx, const std::string& chain_id,
                            const std::string& reason) = 0;
  virtual Status FinishChain(const Context& ctx, const std::string& chain_id,
                             const std::string& summary) = 0;
  virtual PendingWork HasPendingWork(const std::string& chain_id) = 0;
  virtual Result<std::vector<ChainNodeSummary>> InspectChainNodes(const Context& ctx,
                                                                  const std::string& chain_id,
                                                                  int top_k,
                                                                  const std::string& order) = 0;
  virtual Result<std::vector<ChainSummary>> InspectChains(const Context& ctx) = 0;
  virtual std::string MainChainID() = 0;
  virtual Status ResumeChain(const Context& ctx, const std::string& chain_id) = 0;
  // Returns {"chain_id", "node_id", "sequence"} of the injected node.
  virtual Result<nlohmann::json> RoutePerceptionToChain(const Context& ctx,
                                                        const std::string& source_chain_id,
                                                        const std::string& target_chain_id,
                                                        const nlohmann::json& perception,
                                                        const std::string& reason) = 0;
  virtual Result<nlohmann::json> SendMessageToChain(const Context& ctx,
                                                    const std::string& source_chain_id,
                                                    const std::string& target_chain_id,
                                                    const std::string& message,
                                                    const std::string& message_type) = 0;
  // `message` is an inbound message in its JSON record form. None of the chain tools calls it.
  virtual Status SendToChain(const Context& ctx, const std::string& chain_id,
                             const nlohmann::json& message) = 0;
  virtual Status SetIdleMode(const Context& ctx, const std::string& chain_id, bool enabled,
                             const std::string& reason, std::chrono::seconds duration) = 0;
  // Returns the new child chain's id.
  virtual Result<std::string> SpawnChildChain(const Context& ctx,
                                              const std::string& parent_chain_id,
                                              const std::string& purpose) = 0;
};

// Base of the chain tools: holds the brain.
class ChainTool : public Tool {
 public:
  explicit ChainTool(BrainAccessor* brain) : brain_(brain) {}

 protected:
  BrainAccessor* const brain_;
};

class SpawnChainTool final : public ChainTool {
 public:
  using ChainTool::ChainTool;
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;
};

class CloseChainTool final : public ChainTool {
 public:
  using ChainTool::ChainTool;
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;
};

class FinishChainTool final : public ChainTool {
 public:
  using ChainTool::ChainTool;
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;
};

class ResumeChainTool final : public ChainTool {
 public:
  using ChainTool::ChainTool;
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;
};

class SendToChainTool final : public ChainTool {
 public:
  using ChainTool::ChainTool;
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;
};

class RoutePerceptionToChainTool final : public ChainTool {
 public:
  using ChainTool::ChainTool;
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;
};

class InspectChainsTool final : public ChainTool {
 public:
  using ChainTool::ChainTool;
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;
};

// set_idle_mode. A chain other than the main chain may change only its own idle state.
class IdleModeTool : public ChainTool {
 public:
  using ChainTool::ChainTool;
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;
};

// idle_mode: exactly set_idle_mode under a second name.
class IdleModeAliasTool final : public Tool {
 public:
  explicit IdleModeAliasTool(std::shared_ptr<IdleModeTool> inner) : inner_(std::move(inner)) {}
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override {
    return inner_->Execute(ctx, args, tc);
  }

 private:
  const std::shared_ptr<IdleModeTool> inner_;
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_CHAIN_TOOLS_H_
