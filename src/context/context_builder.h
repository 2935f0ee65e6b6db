// ContextBuilder turns a chain's visible nodes and the caller's context texts into the messages
// of one model call: an optional system message and one user message holding the chain in the
// XML node form ("<chain_context>" with one "<node>" element per node), then the current-time,
// recalled-memory and final-instruction blocks. It also estimates the call's tokens and says
// whether the chain should be compressed.
//
// Build is safe to call from many threads at once. The builder remembers each node's rendered
// element and its token count (keyed by the node's id, sequence, type, role, creation time and
// the clip limits), so a build after one new node renders and counts only that node; node
// contents are never rewritten once stored, which is what makes the key sufficient. Nodes
// without an id are always rendered afresh. Many nodes to render at once (a cold start) are
// rendered and counted on a small fixed pool of worker threads that the builder owns, started on
// first need and joined by the destructor; the output is the same as on one thread. The builder
// owns nothing that it is given.
#ifndef MAVREL_CONTEXT_CONTEXT_BUILDER_H_
#define MAVREL_CONTEXT_CONTEXT_BUILDER_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/context/chain_node.h"
#include "src/llm/types.h"

namespace mavrel {
class WorkPool;
}

namespace mavrel::context {

inline constexpr int64_t kDefaultWindowSize = 200000;
inline constexpr double kDefaultTriggerRatio = 0.7;
inline constexpr int kDefaultReserveForOutput = 4096;
// Worker threads that help the building thread render and count many fresh nodes.
inline constexpr int kDefaultRenderWorkers = 3;

// The fixed header of the recalled-memory block.
extern const std::string_view kMemoryBlockHeader;
// The notice put in front of every summary text.
extern const std::string_view kSummaryNotice;

// Input of Build. Zero or negative numbers take the defaults (200000, 0.7, 3000, 400, 100000).
struct BuildOptions {
  std::string system_prompt;         // empty: no system message
  std::string memory_context;        // empty: no memory block
  std::string current_time_context;  // empty: no time block
  std::string final_user_context;    // blank: no final block
  std::vector<llm::ToolDefinition> tool_defs;
  int64_t window_size = 0;
  double trigger_ratio = 0;
  int tool_result_limit = 0;
  int tool_error_limit = 0;
  int perception_limit = 0;
  // When positive, a build whose total is above it counts the window but leaves its messages
  // out: for a caller that cuts such a window and builds again.
  int64_t assemble_up_to = 0;
};

struct ContextWindow {
  std::vector<llm::ModelMessage> messages;  // system first; at most [system, user]
  std::vector<llm::ToolDefinition> tool_defs;
  int64_t total_tokens = 0;
  int64_t available_tokens = 0;  // negative when the call does not fit
  int64_t context_window_size = 0;
  bool compression_needed = false;
  bool messages_left_out = false;  // over BuildOptions::assemble_up_to: only counted
};

// One node in shown order. A summary stands for the span it replaced: its copy carries the
// span's start as its sequence.
struct ProjectedNode {
  Node node;
  int64_t logical_start = 0;
  int64_t logical_end = 0;
  bool is_summary = false;
};

// The clip limits of one rendering (after defaults).
struct RenderLimits {
  int tool_result_limit = 0;
  int tool_error_limit = 0;
  int perception_limit = 0;
  bool operator==(const RenderLimits&) const = default;
};

// The visible, non-empty nodes in shown order (logical start, logical end, sequence; a summary
// first on a full tie; otherwise input order). Never fails.
std::vector<ProjectedNode> ProjectVisibleNodes(const std::vector<Node>& nodes);

// The logical span [start, end] of a summary node (content keys, then metadata keys).
std::pair<int64_t, int64_t> ExtractSpan(const Node& node);

// An integer from a JSON number (floats cut toward zero) or a trimmed base-10 text; nullopt for
// anything else.
std::optional<int64_t> ToInt64(const nlohmann::json& value);

// One "<node>" element (several lines joined by "\n", no final line break) with `seq` as its
// seq attribute.
std::string RenderNode(const Node& node, int64_t seq, const RenderLimits& limits);

// One projected node with the tokens its element adds to a build's count.
struct CountedNode {
  const Node* node = nullptr;  // points into the list that was counted
  int64_t tokens = 0;
};

// The "<chain_context>" text of projected nodes; empty for none.
std::string SerializeChain(const std::vector<ProjectedNode>& projected, const RenderLimits& limits);

class ContextBuilder {
 public:
  // `reserve_for_output` tokens are kept free for the answer. `cache_renderings` false renders
  // and counts every node on every build. `render_workers` threads (0: none) help with builds
  // that have many nodes to render.
  explicit ContextBuilder(int reserve_for_output, bool cache_renderings = true,
                          int render_workers = kDefaultRenderWorkers);
  ~ContextBuilder();

  ContextBuilder(const ContextBuilder&) = delete;
  ContextBuilder& operator=(const ContextBuilder&) = delete;

  // With `counted`, it also receives what CountNodes would return for the same call, from the
  // same pass.
  ContextWindow Build(std::span<const Node> nodes, const BuildOptions& options,
                      std::vector<CountedNode>* counted = nullptr) const;
  // The same over a braced list of nodes.
  ContextWindow Build(std::initializer_list<Node> nodes, const BuildOptions& options,
                      std::vector<CountedNode>* counted = nullptr) const {
    return Build(std::span<const Node>(nodes.begin(), nodes.size()), options, counted);
  }

  // The projected nodes of `nodes` in ProjectVisibleNodes' order, each with the tokens it adds
  // to Build's total under `options` (renderings come from the cache as in Build). While at
  // least one node stays shown, leaving some nodes out lowers Build's total by exactly their
  // counts.
  std::vector<CountedNode> CountNodes(std::span<const Node> nodes,
                                      const BuildOptions& options) const;

  int reserve_for_output() const { return reserve_for_output_; }

  // Drops the renderings of the chain's nodes (a deleted chain is never built again).
  void ForgetChain(const std::string& chain_id) const;

  // Renderings held (for tests).
  size_t cached_renderings() const;

  // A chain's rendering is dropped once this many builds of its chain in a row went without
  // it: the node was compressed, cut or deleted.
  static constexpr uint64_t kUnusedBuildsKept = 4;

 private:
  struct Rendering {
    std::string element;  // the "<node>" element
    size_t tokens = 0;    // tokens of the element followed by its line break
  };
  struct CacheEntry {
    int64_t seq = 0;
    std::string node_type, role, created_at;
    RenderLimits limits;
    std::shared_ptr<const Rendering> rendering;
    uint64_t epoch = 0;  // last build that used it
    std::string chain_id;
    uint64_t chain_build = 0;  // last build of its chain that used it
  };
  // The cached node ids of one chain and the number of builds that showed the chain.
  struct ChainEntries {
    uint64_t builds = 0;
    std::unordered_set<std::string> ids;
  };
  // REQUIRES: mu_ held.
  void EraseLocked(std::unordered_map<std::string, CacheEntry>::iterator it) const;

  // The element and token count of each projected node, from the cache where it can.
  std::vector<std::shared_ptr<const Rendering>> Renderings(
      const std::vector<const Node*>& nodes, const std::vector<int64_t>& seqs,
      const RenderLimits& limits) const;

  const int reserve_for_output_;
  const bool cache_renderings_;
  const std::unique_ptr<WorkPool> pool_;  // null without workers

  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, CacheEntry> cache_;  // guarded by mu_, by node id
  mutable uint64_t epoch_ = 0;                                  // guarded by mu_
  mutable std::unordered_map<std::string, ChainEntries> chains_;  // guarded by mu_, by chain id
};

// The builder the application hands to the brain and the compressor.
std::unique_ptr<ContextBuilder> NewContextBuilder(int reserve_for_output);

}  // namespace mavrel::context

#endif  // MAVREL_CONTEXT_CONTEXT_BUILDER_H_
