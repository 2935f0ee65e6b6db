// Episodes and incremental learning, argument correction with remembered knowledge, and the
// reinforcement of the knowledge a tool call used.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/uuid.h"
#include "src/brain/brain.h"
#include "src/brain/run_handles.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/memory/memory_system.h"
#include "src/tools/registry.h"

namespace mavrel::brain {

using namespace std::chrono_literals;

namespace {

constexpr int kLearningBatch = 40;
constexpr int kLearningContextNodes = 80;

memory::LearningNode ToLearningNode(const context::Node& n) {
  return {.id = n.id,
          .sequence = n.sequence,
          .node_type = n.node_type,
          .role = n.role,
          .content = n.content,
          .created_at = n.created_at};
}

}  // namespace

// Moves the episode start to `seq`. With the switch on, an episode open at 10 and a perception at
// 15 first schedule learning for 10 to 14. With it off those nodes stay reachable, since a later
// run reads on from the learning cursor, not from the episode start.
void Brain::OnEpisodePerception(const Context& ctx, int64_t seq, const models::Chain& chain) {
  auto s = states_.Get(chain.id);
  auto [start, open] = s->ActiveEpisodeStart();
  if (open && start < seq && CfgBool(ctx, "brain.schedule_learning_on_perception", false)) {
    FinalizeEpisodeRange(ctx, start, seq - 1, "interrupted_by_new_perception", chain);
  }
  s->SetActiveEpisodeStart(seq);
}

// Closes the open episode once learning is requested up to `end`. An `end` before the start, such
// as 19 for an episode opened at 20, leaves it open for a later call.
void Brain::FinalizeEpisode(const Context& ctx, int64_t end, const std::string& reason,
                            const models::Chain& chain) {
  auto s = states_.Get(chain.id);
  auto [start, open] = s->ActiveEpisodeStart();
  if (!open || start > end) return;
  FinalizeEpisodeRange(ctx, start, end, reason, chain);
  s->ClearActiveEpisodeStart();
}

void Brain::FinalizeEpisodeRange(const Context& ctx, int64_t from, int64_t to,
                                 const std::string& reason, const models::Chain& chain) {
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr || mem->Backends()->Learning == nullptr) return;
  ScheduleIncrementalLearning(ctx, from, to, reason, "episodic", chain.id);
  ScheduleIncrementalLearning(ctx, from, to, reason, "cognition", chain.id);
}

// Claims a key for this kind and chain and starts a background task, so the caller gets no result.
// A request that is turned down is dropped, not queued; its nodes stay past the cursor for a later
// run.
void Brain::ScheduleIncrementalLearning(const Context& ctx, std::optional<int64_t> from,
                                        std::optional<int64_t> to, const std::string& reason,
                                        const std::string& kind_in, const std::string& chain_id) {
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr || mem->Backends()->Learning == nullptr) return;
  if (chain_id.empty() || chain_id == kNilUUID) return;
  const std::string kind = kind_in == "cognition" ? "cognition" : "episodic";
  if (kind == "cognition" && o_.cfg != nullptr && !CfgBool(ctx, "memory.semantic.enabled", true)) {
    log_.Debug("brain.incremental_learning.skipped_semantic_disabled",
               {{"chain_id", chain_id}, {"reason", reason}});
    return;
  }
  if (!LearningKindEnabled(ctx, kind)) {
    log_.Debug("brain.incremental_learning.skipped_disabled",
               {{"chain_id", chain_id}, {"kind", kind}, {"reason", reason}});
    return;
  }
  const std::string key = kind + ":" + chain_id;
  {
    // One insert both tests and claims the key, so two callers cannot run the same kind on the
    // same chain at once and learn from the same cursor twice. The lock is released before run_mu_
    // is taken below.
    std::lock_guard l(learning_mu_);
    if (!learning_inflight_.insert(key).second) {
      log_.Debug("brain.incremental_learning.skipped_inflight",
                 {{"chain_id", chain_id}, {"kind", kind}, {"reason", reason}});
      return;
    }
  }
  auto body = [this, from, to, reason, kind, chain_id, key](const Context& task_ctx) {
    try {
      auto st = RunIncrementalLearning(task_ctx, from, to, reason, kind, chain_id);
      if (!st) {
        log_.Warn("brain.incremental_learning.failed", {{"chain_id", chain_id},
                                                        {"kind", kind},
                                                        {"reason", reason},
                                                        {"err", st.error()}});
      }
    } catch (const std::exception& e) {
      ReportPanic("brain.incremental_learning", e.what());
    } catch (...) {
      ReportPanic("brain.incremental_learning", "unknown exception");
    }
    // Reached after success, failure and a caught exception alike; a key left behind would block
    // this kind on this chain from then on.
    std::lock_guard l(learning_mu_);
    learning_inflight_.erase(key);
  };
  // While a run is active the learning group's handle (which the stop cancels) is the task's
  // handle; otherwise the process group's, which only the brain's destruction ends. Either way
  // the task counts as brain code, which the destructor waits for.
  bool started = false;
  {
    std::lock_guard l(run_mu_);
    TaskGroup* group = run_ != nullptr ? run_->learn.get() : tasks_.get();
    started = group->GoSafe("brain.incremental_learning", WhileAlive(std::move(body)));
  }
  // The body did not run, so its own erase will not happen and the claim must be given back here.
  if (!started) {
    std::lock_guard l(learning_mu_);
    learning_inflight_.erase(key);
  }
}

// Learns one batch past the stored cursor: it reads the fresh nodes, adds older ones as context
// and hands both to the engine with the window they cover. The function itself writes the cursor
// just in the reset below.
Status Brain::RunIncrementalLearning(const Context& ctx, std::optional<int64_t> from,
                                     std::optional<int64_t> to, const std::string& reason,
                                     const std::string& kind, const std::string& chain_id) {
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr || o_.chains == nullptr) return OK();
  // Held for the whole run: the engine uses the record's stores.
  auto backends = mem->Backends();
  memory::LearningEngine* engine = backends->Learning.get();
  if (engine == nullptr) return OK();
  MAVREL_ASSIGN_OR_RETURN(int64_t cursor, engine->GetLastLearnedSequence(ctx, chain_id, kind));
  MAVREL_ASSIGN_OR_RETURN(int64_t last, o_.chains->GetLastSequence(ctx, chain_id));
  if (last <= 0) return OK();
  if (last < cursor) {
    // The cursor points past the chain's end (the chain was emptied and refilled): start again
    // just before its first node.
    MAVREL_ASSIGN_OR_RETURN(auto first, o_.chains->GetRawNodes(ctx, chain_id, 0, 1));
    // With the cursor at 120 and a shorter, refilled chain whose first node is 25, this gives 24,
    // so node 25 is read again; the max keeps the cursor from going below 0.
    cursor = first.empty() ? 0 : std::max<int64_t>(first.front().sequence - 1, 0);
    MAVREL_RETURN_IF_ERROR(engine->MarkLastLearnedSequence(ctx, chain_id, cursor, kind, true));
  }
  if (to && cursor >= *to) return OK();
  int limit = kLearningBatch;
  if (kind == "cognition") {
    int64_t n = CfgInt(ctx, "memory.cognition.extractor.target_node_limit", kLearningBatch);
    // Configuration can shrink the batch but not grow it: 10 gives 10, while 0, a negative number
    // or 500 leaves 40.
    if (n >= 1 && n < kLearningBatch) limit = static_cast<int>(n);
  }
  MAVREL_ASSIGN_OR_RETURN(auto fresh, o_.chains->GetRawNodes(ctx, chain_id, cursor, limit));
  std::vector<memory::LearningNode> nodes;
  for (const auto& n : fresh) {
    if (n.sequence <= cursor) continue;
    // The read is bounded by count, not by `to`: from cursor 30 it may return 31 to 70, of which
    // an end of 50 keeps 31 to 50.
    if (to && n.sequence > *to) continue;
    nodes.push_back(ToLearningNode(n));
  }
  if (nodes.empty()) return OK();
  // `from` does not filter: with the cursor at 10 and an episode starting at 15, nodes 11 to 14
  // are learned too, which catches up on what earlier runs left.
  if (from && nodes.front().sequence < *from) {
    log_.Debug("brain.incremental_learning.catchup_before_episode",
               {{"chain_id", chain_id},
                {"kind", kind},
                {"cursor_next", nodes.front().sequence},
                {"episode_start", *from}});
  }
  MAVREL_ASSIGN_OR_RETURN(auto before,
                          o_.chains->GetRawNodesBefore(ctx, chain_id, cursor, kLearningContextNodes));
  memory::LearnEpisodeOptions opts;
  for (const auto& n : before) opts.context_nodes.push_back(ToLearningNode(n));
  // The context is the older nodes followed by the batch itself, up to 80 plus 40; the target ids
  // below mark which of them are the fresh ones.
  opts.context_nodes.insert(opts.context_nodes.end(), nodes.begin(), nodes.end());
  opts.window = {.last_learned_sequence = cursor,
                 .from_sequence = nodes.front().sequence,
                 .to_sequence = nodes.back().sequence,
                 .reason = reason,
                 .learning_kind = kind};
  for (const auto& n : nodes) opts.window.target_node_ids.push_back(n.id);
  opts.learn_episodic = kind == "episodic";
  opts.learn_cognition = kind == "cognition";
  opts.cursor_learning_type = kind;
  return engine->LearnEpisode(ctx, chain_id, nodes, opts).status;
}

bool Brain::TEST_WaitLearningIdle(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard l(learning_mu_);
      if (learning_inflight_.empty()) return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a task that ends during the final sleep still counts and
  // a zero limit makes one check.
  std::lock_guard l(learning_mu_);
  return learning_inflight_.empty();
}

// Searches for knowledge that fits the call and lets the learning engine adjust the arguments by
// it. If the switch is off, a backend is absent or the search finds nothing, the arguments come
// back unchanged with no ids.
std::pair<nlohmann::json, std::vector<std::string>> Brain::CorrectToolArgs(
    const Context& ctx, const std::string& tool, const nlohmann::json& args) {
  std::pair<nlohmann::json, std::vector<std::string>> out{args, {}};
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr || !CfgBool(ctx, memory::kToolParamValidatorKey, false)) return out;
  auto backends = mem->Backends();
  if (backends->Learning == nullptr || backends->Cognition == nullptr) return out;
  const std::string query = tool + " " + gofmt::FormatValue(args);
  memory::CognitionContext cc = backends->Cognition->SearchCognition(ctx, query, 3, 2);
  if (cc.node_ids.empty() && cc.context_lines.empty()) return out;
  nlohmann::json schema = nlohmann::json::object();
  if (o_.tools != nullptr) {
    if (auto t = o_.tools->Get(tool)) schema = tools::ParametersSchema(t->Definition().parameters);
  }
  nlohmann::json fixed = backends->Learning->CorrectActionParams(ctx, tool, args, &cc, schema);
  // A result that is not an object, such as null, is discarded and the original arguments stand;
  // the ids are returned either way.
  if (fixed.is_object()) out.first = std::move(fixed);
  out.second.assign(cc.node_ids.begin(), cc.node_ids.end());
  return out;
}

// Turns the ids into one queued task for the worker. Ids that do not parse are skipped, and
// repeats are dropped by their parsed form, so one call does not queue the same node twice.
void Brain::ScheduleKnowledgeReinforcement(const std::vector<std::string>& ids, bool success) {
  if (ids.empty()) return;
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr || mem->Backends()->Cognition == nullptr) return;
  ReinforceTask task{.success = success};
  std::set<std::string> seen;
  for (const auto& id : ids) {
    auto u = ParseUUID(id);
    if (!u || !seen.insert(*u).second) continue;
    task.ids.push_back(*u);
  }
  if (task.ids.empty()) return;
  const size_t count = task.ids.size();
  // The state check and the push share one hold of the lock, so the run cannot be swapped between
  // them by code that takes it too. A refused task is lost with a warning.
  std::lock_guard l(run_mu_);
  if (!running_ || stopping_ || run_ == nullptr) return;
  if (!run_->reinforce.TryPush(std::move(task))) {
    log_.Warn("brain.cognition_reinforce.skipped_busy", {{"node_count", count}});
  }
}

void Brain::RunKnowledgeReinforcementWorker(const Context& ctx,
                                            const std::shared_ptr<RunHandles>& h) {
  while (true) {
    auto task = h->reinforce.Pop(ctx);
    if (!task) return;
    for (const auto& id : task->ids) {
      if (ctx.Done()) return;
      // Each node gets its own 2s limit under the run's context, so a slow one does not use up the
      // time of the next, and a failure is logged without stopping the rest.
      auto [nctx, cancel] = WithTimeout(ctx, 2s);
      auto st = ReinforceCognitionNode(nctx, id, task->success);
      cancel();
      if (!st) log_.Warn("brain.cognition_reinforce.failed", {{"node_id", id}, {"err", st.error()}});
    }
  }
}

Status Brain::ReinforceCognitionNode(const Context& ctx, const std::string& id, bool success) {
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr) return OK();
  auto backends = mem->Backends();
  if (backends->Cognition == nullptr) return OK();
  return backends->Cognition->Reinforce(ctx, id, success);
}

}  // namespace mavrel::brain
