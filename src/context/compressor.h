// ContextCompressor folds spans of a chain's older nodes into "summary" nodes written by the
// model, in rounds, until the chain's rendered context is under its compression trigger.
// Spans are taken outside a protected tail of recent nodes, first where nodes of low importance
// cluster, then anywhere else; the spans of one round are summarised at once, one task each.
//
// Also declares the narrow views of its collaborators: the model gateway (Completer), the chain
// store (CompressorChainStore) and the settings store (CompressorSettings), with adapters for the
// real ones. The compressor keeps no state between calls and is safe for concurrent use on
// different chains; the collaborators must outlive it.
#ifndef MAVREL_CONTEXT_COMPRESSOR_H_
#define MAVREL_CONTEXT_COMPRESSOR_H_

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/context/chain_node.h"
#include "src/context/context_builder.h"
#include "src/context/owed.h"
#include "src/llm/types.h"
#include "src/logging/logging.h"

namespace mavrel::config {
class Manager;
}

namespace mavrel::context {

class ChainManager;

// One model completion for a purpose (the gateway's Complete). Implementations are safe for
// concurrent calls.
class Completer {
 public:
  virtual ~Completer() = default;
  virtual Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                              const std::vector<llm::ModelMessage>& messages,
                                              const std::vector<llm::CallOption>& options) = 0;
};

// What the compressor uses of the chain store. Safe for concurrent calls.
class CompressorChainStore {
 public:
  virtual ~CompressorChainStore() = default;
  virtual Result<std::vector<Node>> GetVisibleNodes(const Context& ctx, const std::string& chain_id,
                                                    int64_t after_seq, int limit) = 0;
  virtual Result<Node> AppendNode(const Context& ctx, const AppendNodeRequest& req) = 0;
  virtual Status MarkNodesCompressed(const Context& ctx, const std::string& chain_id,
                                     const std::vector<std::string>& node_ids,
                                     const std::string& summary_node_id) = 0;
  // What the chain owes: its waiting messages are never folded.
  virtual Result<OwedSnapshot> Owed(const Context& ctx, const std::string& chain_id) = 0;
};

// The chain store itself as a CompressorChainStore; `chains` must outlive the view.
std::unique_ptr<CompressorChainStore> ChainStoreView(ChainManager* chains);

// Settings reads: the stored value, else the registered default, else `fallback`.
class CompressorSettings {
 public:
  virtual ~CompressorSettings() = default;
  virtual bool GetBool(const Context& ctx, std::string_view key, bool fallback) = 0;
  virtual int64_t GetInt(const Context& ctx, std::string_view key, int64_t fallback) = 0;
};

// The settings store as CompressorSettings; `manager` must outlive the view.
std::unique_ptr<CompressorSettings> SettingsView(config::Manager* manager);

// The summariser sees at most this many nodes of a span; spans are never longer, so that no
// node is folded without the model having been shown it.
inline constexpr int kMaxSummaryLines = 31;

// Fixed texts and numbers.
extern const std::string_view kCompressionPrompt;
inline constexpr std::string_view kCompressionPurpose = "context_compression";
inline constexpr double kCompressionTemperature = 0.3;
inline constexpr double kLowImportance = 0.68;
inline constexpr double kRunAverageLimit = 0.72;
inline constexpr int kMaxRunGap = 3;
inline constexpr int64_t kSmallSpanTokens = 600;
inline constexpr double kSummaryImportance = 0.6;
inline constexpr double kSummaryOfSummariesImportance = 0.75;

// One planned span: its nodes in shown order (a summary carries its logical start as its
// sequence) and its logical bounds.
struct PlannedSpan {
  std::vector<Node> nodes;
  int64_t start_seq = 0;
  int64_t end_seq = 0;
};

// The planning settings after their bounds.
struct PlanSettings {
  int64_t protected_recent = 5;
  int64_t max_span_nodes = 40;
  int64_t min_span_nodes = 4;
  int64_t max_parallel_spans = 3;
};

// A low-priority run: inclusive positions among the candidates.
struct IndexRun {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const IndexRun&) const = default;
};

// True for a node that no span may contain or cross.
bool IsBarrier(const Node& node);

// The low-priority runs among the candidates; a `waiting` perception bars them like a barrier.
std::vector<IndexRun> MergedLowPriorityRuns(const std::vector<ProjectedNode>& candidates,
                                            const std::set<std::string>& waiting = {});

// Estimated tokens of nodes as the summariser sees them.
int64_t ProjectedTokenCount(const std::vector<const Node*>& nodes);

// The spans to fold, sorted by start. No span holds or crosses a barrier or a `waiting`
// perception (by node id).
std::vector<PlannedSpan> PlanSpans(const std::vector<ProjectedNode>& projected,
                                   const PlanSettings& settings,
                                   const std::set<std::string>& waiting = {});

// The summariser's prompt for the nodes of a span.
std::string SummaryPrompt(const std::vector<Node>& nodes);

// What CompressIfNeeded did: whether a span was folded, and the error of reading the chain or
// the cancellation that ended it.
struct CompressResult {
  bool compressed = false;
  Status status;
};

class ContextCompressor {
 public:
  // `builder` may be null (a builder with the default output reserve is used). The others must
  // not be null.
  ContextCompressor(CompressorChainStore* chains, const ContextBuilder* builder, Completer* llm,
                    CompressorSettings* cfg);

  // `nodes` is the caller's visible list (only its length is read), `options` those of the
  // caller's last build. Every failure but reading the chain is logged and skipped.
  CompressResult CompressIfNeeded(const Context& ctx, const std::string& chain_id,
                                  const std::vector<Node>& nodes, const BuildOptions& options);

  PlanSettings ReadPlanSettings(const Context& ctx);

 private:
  Status CompressSpan(const Context& ctx, const std::string& chain_id, const PlannedSpan& span);
  Result<std::string> GenerateSummary(const Context& ctx, const PlannedSpan& span);

  CompressorChainStore* const chains_;
  std::unique_ptr<ContextBuilder> own_builder_;
  const ContextBuilder* const builder_;
  Completer* const llm_;
  CompressorSettings* const cfg_;
  const logging::Logger log_;
};

}  // namespace mavrel::context

#endif  // MAVREL_CONTEXT_COMPRESSOR_H_
