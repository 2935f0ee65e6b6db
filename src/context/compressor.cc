/*
 * Shortens a chain by replacing stretches of older nodes with summaries written by a language
 * model. CompressIfNeeded drives it in rounds: it reads the visible nodes, asks the context
 * builder whether they still need compressing, has PlanSpans pick stretches to fold, and runs
 * CompressSpan for each on its own thread. CompressSpan gets the text from GenerateSummary,
 * appends it as a new node, then marks the old nodes as compressed under that node's id. Planning
 * works on the projected nodes alone, while chain and settings are reached through small
 * interfaces that the two view classes implement. The threads share two flags under a mutex and
 * are joined before the next round reads the chain.
 */
#include "src/context/compressor.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/context/sanitize.h"
#include "src/llm/tokens.h"

namespace mavrel::context {

// Asks for a first-person summary of at most 500 characters that keeps user instructions,
// decisions, file paths, commands, errors and task status changes, and for nothing but the summary
// text. It ends in a blank line because SummaryPrompt appends the node lines straight after it.
const std::string_view kCompressionPrompt =
    "请用第一人称（\"我\"）简要总结以下思维链片段的关键信息。\n\n"
    "要求：\n"
    "1. 保留：用户指令、关键决策、文件路径、命令、错误信息、任务状态变更\n"
    "2. 省略：冗余描述、重复信息、格式化噪声\n"
    "3. 输出不超过 500 字，直接输出总结文本，不要额外解释\n\n";

namespace {

using nlohmann::json;

// Passed as the node limit of each round's read, which starts after sequence 0.
constexpr int kReadLimit = 10000;

// Forwards the compressor's store interface to a ChainManager. The pointer is borrowed, so the
// manager must outlive the view.
class ChainManagerView : public CompressorChainStore {
 public:
  explicit ChainManagerView(ChainManager* chains) : chains_(chains) {}
  Result<std::vector<Node>> GetVisibleNodes(const Context& ctx, const std::string& chain_id,
                                            int64_t after_seq, int limit) override {
    return chains_->GetVisibleNodes(ctx, chain_id, after_seq, limit);
  }
  Result<Node> AppendNode(const Context& ctx, const AppendNodeRequest& req) override {
    return chains_->AppendNode(ctx, req);
  }
  Status MarkNodesCompressed(const Context& ctx, const std::string& chain_id,
                             const std::vector<std::string>& node_ids,
                             const std::string& summary_node_id) override {
    return chains_->MarkNodesCompressed(ctx, chain_id, node_ids, summary_node_id);
  }
  Result<OwedSnapshot> Owed(const Context& ctx, const std::string& chain_id) override {
    return chains_->Owed(ctx, chain_id);
  }

 private:
  ChainManager* const chains_;
};

class ManagerSettings : public CompressorSettings {
 public:
  explicit ManagerSettings(config::Manager* m) : m_(m) {}
  bool GetBool(const Context& ctx, std::string_view key, bool fallback) override {
    return m_->GetBool(ctx, key, fallback);
  }
  int64_t GetInt(const Context& ctx, std::string_view key, int64_t fallback) override {
    return m_->GetInt(ctx, key, fallback);
  }

 private:
  config::Manager* const m_;
};

// Builds a span from the half-open index range [from, to). The range must not be empty, since
// candidates[from] is read before the loop. The bounds are the smallest and largest logical
// sequence of the members, not those of the first and last: logical ranges 5-5 and 1-4 give 1-5.
PlannedSpan MakeSpan(const std::vector<ProjectedNode>& candidates, size_t from, size_t to) {
  PlannedSpan span;
  span.start_seq = candidates[from].logical_start;
  span.end_seq = candidates[from].logical_end;
  for (size_t i = from; i < to; ++i) {
    span.nodes.push_back(candidates[i].node);
    span.start_seq = std::min(span.start_seq, candidates[i].logical_start);
    span.end_seq = std::max(span.end_seq, candidates[i].logical_end);
  }
  return span;
}

// Measures [from, to) through pointers into candidates, so no node is copied.
int64_t RangeTokens(const std::vector<ProjectedNode>& candidates, size_t from, size_t to) {
  std::vector<const Node*> nodes;
  for (size_t i = from; i < to; ++i) nodes.push_back(&candidates[i].node);
  return ProjectedTokenCount(nodes);
}

}  // namespace

// The caller owns the returned view but not the manager behind it.
std::unique_ptr<CompressorChainStore> ChainStoreView(ChainManager* chains) {
  return std::make_unique<ChainManagerView>(chains);
}

std::unique_ptr<CompressorSettings> SettingsView(config::Manager* manager) {
  return std::make_unique<ManagerSettings>(manager);
}

// A chain_initialized system node, which no span may contain or cross. The is_string test has to
// come before get_ref, which throws when the JSON value has another type.
bool IsBarrier(const Node& node) {
  if (node.node_type != "system" || !node.content.is_object()) return false;
  auto it = node.content.find("event_type");
  return it != node.content.end() && it->is_string() &&
         it->get_ref<const std::string&>() == "chain_initialized";
}

namespace {

// A perception is held back only while its id is in the waiting set; once it has left the set, a
// later round may fold it.
bool Barred(const Node& node, const std::set<std::string>& waiting) {
  return IsBarrier(node) || (node.node_type == "perception" && waiting.count(node.id) != 0);
}

}  // namespace

// Finds runs of low-importance nodes, returned as inclusive index pairs. A run starts and ends on
// a low node but may bridge a few more important ones in between, provided none of them is barred
// and the run's average stays within kRunAverageLimit.
std::vector<IndexRun> MergedLowPriorityRuns(const std::vector<ProjectedNode>& candidates,
                                            const std::set<std::string>& waiting) {
  std::vector<IndexRun> runs;
  auto is_low = [&](size_t i) {
    return candidates[i].node.importance_score <= kLowImportance &&
           !Barred(candidates[i].node, waiting);
  };
  bool open = false;
  size_t start = 0, last = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!is_low(i)) continue;
    if (!open) {
      open = true;
      start = last = i;
      continue;
    }
    // Counts the nodes strictly between the last member and this one: low nodes at 2 and 4 leave a
    // gap of 1, neighbours a gap of 0. As i is past last, the unsigned subtraction can't wrap.
    bool grow = i - last - 1 <= static_cast<size_t>(kMaxRunGap);
    // Barred nodes are skipped by is_low like important ones, so the gap must be searched for them
    // before it is bridged.
    for (size_t k = last + 1; grow && k < i; ++k) {
      if (Barred(candidates[k].node, waiting)) grow = false;
    }
    if (grow) {
      // The average covers the bridged nodes too, which is what limits them: scores 1, 5 and 1
      // average 7/3.
      double sum = 0;
      for (size_t k = start; k <= i; ++k) sum += candidates[k].node.importance_score;
      grow = sum / static_cast<double>(i - start + 1) <= kRunAverageLimit;
    }
    if (grow) {
      last = i;
    } else {
      // The node that couldn't join opens the next run, so no low node is dropped.
      runs.push_back({start, last});
      start = last = i;
    }
  }
  // The loop stores a run only when the next one begins, so the last is still open here.
  if (open) runs.push_back({start, last});
  return runs;
}

// Estimates each node separately, with its type and role in front of its text, and adds up the
// results.
int64_t ProjectedTokenCount(const std::vector<const Node*>& nodes) {
  int64_t total = 0;
  for (const Node* n : nodes) {
    total += static_cast<int64_t>(llm::EstimateTokens(
        fmt::format("type={} role={} {}", n->node_type, n->role, NodeText(*n))));
  }
  return total;
}

// Chooses up to max_parallel_spans disjoint spans among the nodes older than the protected tail.
// Low-importance runs get the first claim, and any slots left go to the oldest remaining stretches
// whatever their importance. The settings must already be bounded as ReadPlanSettings does,
// because a negative value would turn into a huge size_t.
std::vector<PlannedSpan> PlanSpans(const std::vector<ProjectedNode>& projected,
                                   const PlanSettings& s, const std::set<std::string>& waiting) {
  std::vector<PlannedSpan> spans;
  const size_t protected_recent = static_cast<size_t>(std::max<int64_t>(s.protected_recent, 0));
  // Also keeps the end iterator below from moving before the beginning.
  if (projected.size() <= protected_recent) return spans;
  const std::vector<ProjectedNode> candidates(projected.begin(),
                                              projected.end() - static_cast<ptrdiff_t>(protected_recent));
  const size_t max_span = static_cast<size_t>(s.max_span_nodes);
  const size_t min_span = static_cast<size_t>(s.min_span_nodes);
  const size_t parallel = static_cast<size_t>(s.max_parallel_spans);
  // Marks nodes taken by the first pass so that the second can't put them in another span.
  std::vector<bool> used(candidates.size(), false);

  auto barred = [&](size_t i) { return Barred(candidates[i].node, waiting); };
  for (const IndexRun& run : MergedLowPriorityRuns(candidates, waiting)) {
    if (spans.size() >= parallel) break;
    size_t pos = run.start;
    while (pos <= run.end && spans.size() < parallel) {
      // With a maximum of 18, a run over indices 0 to 19 is cut into [0, 18) and [18, 20).
      const size_t end = std::min(run.end + 1, pos + max_span);  // exclusive
      // A short piece is worth a model call only if it holds enough tokens. Otherwise the rest of
      // the run stays unused, and the second pass may take it together with its neighbours.
      if (end - pos < min_span && RangeTokens(candidates, pos, end) < kSmallSpanTokens) break;
      spans.push_back(MakeSpan(candidates, pos, end));
      for (size_t k = pos; k < end; ++k) used[k] = true;
      pos = end;
    }
  }

  size_t pos = 0;
  while (spans.size() < parallel && pos < candidates.size()) {
    while (pos < candidates.size() && (used[pos] || barred(pos))) ++pos;
    if (pos >= candidates.size()) break;
    size_t end = pos;
    // Stopping at used and barred nodes keeps the span contiguous, so a summary never reaches
    // across one of them.
    while (end < candidates.size() && !used[end] && !barred(end) && end - pos < max_span) {
      ++end;
    }
    if (end - pos < min_span && RangeTokens(candidates, pos, end) < kSmallSpanTokens) {
      // Skips the whole short stretch, which also guarantees progress.
      pos = end;
      continue;
    }
    spans.push_back(MakeSpan(candidates, pos, end));
    for (size_t k = pos; k < end; ++k) used[k] = true;
    pos = end;
  }

  // The second pass can add spans older than those of the first, so the order is restored here.
  std::stable_sort(spans.begin(), spans.end(), [](const PlannedSpan& a, const PlannedSpan& b) {
    return a.start_seq < b.start_seq;
  });
  return spans;
}

// Lists one entry per node after the instructions. Spans planned with ReadPlanSettings fit within
// kMaxSummaryLines, so the truncation marker only appears for longer lists passed in by other
// callers.
std::string SummaryPrompt(const std::vector<Node>& nodes) {
  std::string prompt(kCompressionPrompt);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i == static_cast<size_t>(kMaxSummaryLines)) {
      prompt.append("...(truncated)...\n");
      break;
    }
    prompt.append(fmt::format("[seq={} type={}] {}\n", nodes[i].sequence, nodes[i].node_type,
                              NodeText(nodes[i])));
  }
  return prompt;
}

// Without a builder the compressor creates and owns a default one. The initializer of builder_
// reads own_builder_, so own_builder_ must be declared first in the class. The other pointers are
// kept as given and must outlive the compressor.
ContextCompressor::ContextCompressor(CompressorChainStore* chains, const ContextBuilder* builder,
                                     Completer* llm, CompressorSettings* cfg)
    : chains_(chains),
      own_builder_(builder == nullptr ? NewContextBuilder(kDefaultReserveForOutput) : nullptr),
      builder_(builder != nullptr ? builder : own_builder_.get()),
      llm_(llm),
      cfg_(cfg),
      log_(logging::Component("compressor")) {}

// Called anew in each round, so later rounds plan with the settings read at that time.
PlanSettings ContextCompressor::ReadPlanSettings(const Context& ctx) {
  PlanSettings s;
  s.protected_recent =
      BoundProtectedRecent(cfg_->GetInt(ctx, kProtectedRecentKey, ProtectedRecentDefault()));
  s.max_span_nodes = cfg_->GetInt(ctx, "brain.compression_max_span_nodes", 18);
  s.min_span_nodes = cfg_->GetInt(ctx, "brain.compression_min_span_nodes", 4);
  s.max_parallel_spans = cfg_->GetInt(ctx, "brain.compression_max_parallel_spans", 3);
  // With a minimum of 1, every lone node would pass the length test in PlanSpans, however few
  // tokens it had.
  if (s.min_span_nodes < 2) s.min_span_nodes = 2;
  // The minimum wins a conflict: a minimum of 30 with a maximum of 10 makes both 30, before the
  // cap below.
  if (s.max_span_nodes < s.min_span_nodes) s.max_span_nodes = s.min_span_nodes;
  if (s.max_parallel_spans < 1) s.max_parallel_spans = 1;
  // No span is longer than what the summariser is shown.
  s.max_span_nodes = std::min<int64_t>(s.max_span_nodes, kMaxSummaryLines);
  // The cap may have pushed the maximum below the minimum; unless lowered too, even a full-length
  // span would count as short.
  s.min_span_nodes = std::min<int64_t>(s.min_span_nodes, s.max_span_nodes);
  return s;
}

// The nodes argument serves only for the cheap size check; the rounds work on what they read from
// the store. Status reports cancellation and failed reads, whereas a failed span is only logged.
CompressResult ContextCompressor::CompressIfNeeded(const Context& ctx, const std::string& chain_id,
                                                   const std::vector<Node>& nodes,
                                                   const BuildOptions& options) {
  CompressResult result;
  if (!cfg_->GetBool(ctx, "brain.compression_enabled", true)) return result;
  if (static_cast<int64_t>(nodes.size()) < cfg_->GetInt(ctx, "brain.compression_min_nodes", 10)) {
    return result;
  }
  const int64_t rounds = cfg_->GetInt(ctx, "brain.max_compression_rounds", 20);
  std::mutex mu;
  bool compressed = false;
  bool compressed_this_round = false;
  // A cancelled compression ends at its next step: its summaries would all fail, and each
  // round still reads and measures the whole chain.
  auto cancelled = [&] {
    if (!ctx.Done()) return false;
    result.status = Fail(ctx.Err().value_or(kCanceled));
    return true;
  };
  for (int64_t round = 0; round < rounds; ++round) {
    // Refreshed first so that each early return below still reports what earlier rounds folded.
    result.compressed = compressed;
    if (cancelled()) return result;
    Result<std::vector<Node>> visible = chains_->GetVisibleNodes(ctx, chain_id, 0, kReadLimit);
    if (!visible) {
      result.status = Fail(visible.error());
      return result;
    }
    if (cancelled()) return result;
    if (!builder_->Build(*visible, options).compression_needed) break;
    // Read after the nodes: a message that came since is not among them.
    Result<OwedSnapshot> owed = chains_->Owed(ctx, chain_id);
    if (!owed) {
      result.status = Fail(owed.error());
      return result;
    }
    std::vector<PlannedSpan> spans =
        PlanSpans(ProjectVisibleNodes(*visible), ReadPlanSettings(ctx), owed->WaitingIds());
    if (spans.empty()) break;
    if (cancelled()) return result;

    std::vector<std::thread> tasks;
    tasks.reserve(spans.size());
    for (const PlannedSpan& span : spans) {
      // Binds to the element in spans, which stays in place until the joins below, as do the other
      // locals captured by reference.
      tasks.emplace_back([&, &span = span] {
        RunGuarded("compressor.span", [&] {
          Status st = CompressSpan(ctx, chain_id, span);
          if (!st) {
            log_.Warn("compressor.span_failed", {{"err", st.error()}});
            return;
          }
          std::lock_guard lock(mu);
          compressed = true;
          compressed_this_round = true;
        });
      });
    }
    // All folds must be finished before the next round reads the chain again.
    for (auto& t : tasks) t.join();
    // The next round would plan the same spans and ask the model the same again: a round that
    // folded nothing (every summary failed or came back without text) ends the call.
    // (A cancelled call is ended at the next round's start, which reports the cancellation.)
    std::lock_guard lock(mu);
    if (!compressed_this_round && !ctx.Done()) break;
    compressed_this_round = false;
  }
  result.compressed = compressed;
  return result;
}

// Sends the span as a single user message. A reply of only whitespace counts as a failure, but a
// good one is returned untrimmed.
Result<std::string> ContextCompressor::GenerateSummary(const Context& ctx, const PlannedSpan& span) {
  llm::ModelMessage message;
  message.role = "user";
  message.content = SummaryPrompt(span.nodes);
  MAVREL_ASSIGN_OR_RETURN(
      llm::ModelResponse reply,
      llm_->Complete(ctx, kCompressionPurpose, {message}, {llm::WithTemperature(kCompressionTemperature)}));
  // An empty summary would fold the span into nothing: keep the nodes instead.
  if (utf8::TrimSpace(reply.content).empty()) {
    return Fail(Errorf("empty summary for seq {}-{}", span.start_seq, span.end_seq));
  }
  return std::move(reply.content);
}

// The model is asked first, so a failed summary leaves the chain untouched. The append comes
// before the marking because the marking needs the new node's id.
Status ContextCompressor::CompressSpan(const Context& ctx, const std::string& chain_id,
                                       const PlannedSpan& span) {
  if (span.nodes.empty()) return OK();
  Result<std::string> summary = GenerateSummary(ctx, span);
  if (!summary) return Fail(Wrap(summary.error(), "generate summary"));

  // A span that already contains a summary gets its own importance score.
  bool has_summary = std::any_of(span.nodes.begin(), span.nodes.end(),
                                 [](const Node& n) { return n.node_type == "summary"; });
  AppendNodeRequest req;
  req.chain_id = chain_id;
  req.node_type = "summary";
  req.role = "system";
  req.content = json::object();
  req.content["summary"] = *summary;
  // The bounds are logical and the count is of direct members: a summary standing for 1-18 folded
  // with nodes 19 to 22 is stored as 1-22 with a count of 5.
  req.content["span_start_sequence"] = span.start_seq;
  req.content["span_end_sequence"] = span.end_seq;
  req.content["span_node_count"] = static_cast<int64_t>(span.nodes.size());
  req.importance_score = has_summary ? kSummaryOfSummariesImportance : kSummaryImportance;
  Result<Node> node = chains_->AppendNode(ctx, req);
  if (!node) return Fail(Wrap(node.error(), "append summary"));

  std::vector<std::string> ids;
  ids.reserve(span.nodes.size());
  for (const Node& n : span.nodes) ids.push_back(n.id);
  Status marked = chains_->MarkNodesCompressed(ctx, chain_id, ids, node->id);
  if (!marked) return Fail(Wrap(marked.error(), "mark compressed"));

  log_.Info("compressor.span_compressed", {{"chain", chain_id},
                                           {"nodes", static_cast<int64_t>(span.nodes.size())},
                                           {"start", span.start_seq},
                                           {"end", span.end_seq}});
  return OK();
}

}  // namespace mavrel::context
