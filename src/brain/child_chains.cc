// Child chains: creating, forking, starting, running, resuming, finishing, closing and preparing
// the deletion of chains that think beside the main chain, each in a loop of its own.
#include <condition_variable>

#include <fmt/format.h>

#include "src/base/uuid.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/brain/run_handles.h"
#include "src/context/chain_store.h"
#include "src/hook/dispatcher.h"

namespace mavrel::brain {

using namespace std::chrono_literals;

namespace {

// Only a chain with this status is started, and a child's loop ends once its row shows another
// one.
constexpr char kActive[] = "active";
constexpr char kCompleted[] = "completed";

// An empty id and kNilUUID both mean "no chain", so callers may pass either for a missing parent.
bool IsNilID(const std::string& id) { return id.empty() || id == kNilUUID; }

// The generic value form of a candidate, trimmed; absent values read as "<nil>".
std::string ValueText(const nlohmann::json* v) {
  // A missing key gives an empty text, while a JSON null is formatted as a value; callers
  // therefore test for both "" and "<nil>".
  if (v == nullptr) return "";
  return std::string(utf8::TrimSpace(gofmt::FormatValue(*v)));
}

// The order of the candidates is their priority, with a default last: a blank "context" followed
// by "fork" gives "fork".
std::string FirstNonEmptyStringValue(std::initializer_list<const nlohmann::json*> candidates) {
  for (const auto* c : candidates) {
    std::string t = ValueText(c);
    if (!t.empty() && t != "<nil>") return t;
  }
  return "";
}

// Accepts an array or a single string of names separated by white space, so "a  b" gives "a" and
// "b". Null, numbers and objects give an empty list.
std::vector<std::string> StringSliceValue(const nlohmann::json* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  if (v->is_array()) {
    bool all_text = true;
    for (const auto& e : *v) all_text = all_text && e.is_string();
    for (const auto& e : *v) {
      // An array made of strings alone is copied as it is, blanks included. If one element is
      // something else, each element is formatted and trimmed, and empty ones are dropped.
      if (all_text) {
        out.push_back(e.get<std::string>());
        continue;
      }
      std::string t(utf8::TrimSpace(gofmt::FormatValue(e)));
      if (!t.empty() && t != "<nil>") out.push_back(std::move(t));
    }
    return out;
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // The casts to unsigned char below are needed because std::isspace is undefined for negative
    // char values, which bytes of non-ASCII text can be.
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      if (j > i) out.push_back(s.substr(i, j - i));
      i = j;
    }
  }
  return out;
}

// Only a JSON true or the text "true" in any letter case counts; a number such as 1 reads as
// false.
bool BoolValue(const nlohmann::json* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return utf8::EqualFold(utf8::TrimSpace(v->get_ref<const std::string&>()), "true");
  return false;
}

// The result points into `m`, so it must not be used after `m` is changed or destroyed. A
// non-object has no fields and gives null.
const nlohmann::json* Field(const nlohmann::json& m, const char* key) {
  if (!m.is_object()) return nullptr;
  auto it = m.find(key);
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

// Turns loosely typed metadata into a policy. Missing or wrongly shaped fields fall back to
// defaults instead of failing: the name to `skill_name`, the context to "fork", lists to empty and
// the flag to false.
SkillExecutionPolicy SkillExecutionPolicyFromMetadata(const std::string& skill_name,
                                                      const nlohmann::json& metadata) {
  if (!metadata.is_object()) {
    return {.skill_name = skill_name, .context = "fork"};
  }
  // The defaults are JSON values because the candidates are passed as pointers; as named locals
  // they live until the return value is built.
  const nlohmann::json name(skill_name);
  const nlohmann::json fork("fork");
  return {
      .skill_name = FirstNonEmptyStringValue({Field(metadata, "skill_name"), &name}),
      .model = FirstNonEmptyStringValue({Field(metadata, "model")}),
      .effort = FirstNonEmptyStringValue({Field(metadata, "effort")}),
      .allowed_tools = StringSliceValue(Field(metadata, "allowed_tools")),
      .disallowed_tools = StringSliceValue(Field(metadata, "disallowed_tools")),
      .disable_model_invocation = BoolValue(Field(metadata, "disable_model_invocation")),
      .context = FirstNonEmptyStringValue({Field(metadata, "context"), &fork}),
  };
}

// One running child chain. `done` closes after the task's bookkeeping, once its loop ended.
struct Brain::ChildTask {
  std::string chain_id;
  CancelFunc cancel;
  std::mutex mu;
  // Set when the task is cancelled or its loop has ended. A cancelled task can be stopped for a
  // while before it is done, as its think still has to return.
  bool stopped = false;  // GUARDED_BY(mu)
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;  // GUARDED_BY(done_mu)

  // Locks `mu` before `done_mu`. StartChildChain calls this with child_mu_ held, so the order is
  // child_mu_, `mu`, `done_mu`; code that holds one of the later locks must not take an earlier
  // one.
  bool IsRunning() {
    std::lock_guard l(mu);
    std::lock_guard d(done_mu);
    return !stopped && !done;
  }
  void CloseDone() {
    {
      std::lock_guard l(done_mu);
      done = true;
    }
    done_cv.notify_all();
  }
  // True once done; false when ctx ended first.
  bool WaitDone(const Context& ctx) {
    std::unique_lock l(done_mu);
    while (!done) {
      if (ctx.Done()) return false;
      // The end of `ctx` does not notify this condition variable, so the wait goes in 10 ms slices
      // and looks at `ctx` between them.
      done_cv.wait_for(l, 10ms);
    }
    return true;
  }
};

// Returns false when the brain shut down while the hook ran, and true when there is no dispatcher.
bool Brain::EmitHookAfter(const Context& ctx, const std::string& name, const std::string& chain_id,
                          nlohmann::json payload) {
  hook::Dispatcher* hooks = o_.hooks;
  if (hooks == nullptr) return true;
  hook::Event ev;
  ev.name = name;
  ev.phase = hook::Phase::kAfter;
  ev.chain_id = chain_id;
  ev.payload = std::move(payload);
  // What was reported is already written, so nothing is lost when a synchronous hook is cut
  // short: it may run for its own time-out, but not past a stop of the run or the brain's end,
  // either of which cancels it (a command's whole process group goes with it). A caller held
  // by it (a control API request, a chain tool) is then let go before shutdown waits for it.
  const Detached detached(ctx, end_ctx_);
  const Context stop = StopContext();
  auto [hctx, hcancel] = WithCancel(detached.ctx());
  const uint64_t on_stop = stop.OnCancel([c = hcancel] { c(); });
  const bool back = Presence::Away([&, &c = hctx] { hooks->EmitAfter(c, std::move(ev)); });
  // The stop context can outlive this call; without the removal each hook would leave a callback
  // behind on it.
  stop.RemoveCallback(on_stop);
  hcancel();
  return back;
}

Result<models::Chain> Brain::CreateChildChain(const Context& ctx, const std::string& parent,
                                              const std::string& purpose) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  return CreateChildChainImpl(ctx, parent, purpose, true);
}

// With `start` false the row is written but neither signalled nor started, which lets
// ForkSkillChain complete it first.
Result<models::Chain> Brain::CreateChildChainImpl(const Context& ctx, const std::string& parent,
                                                  const std::string& purpose, bool start) {
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  if (!CfgBool(ctx, "brain.allow_spawn_chain", true)) return Fail("spawn_chain disabled by config");
  std::optional<std::string> parent_id;
  // Without a parent the field stays unset: the child's first node then names kNilUUID and no node
  // is written for a parent.
  if (!IsNilID(parent)) parent_id = parent;
  MAVREL_ASSIGN_OR_RETURN(auto row, o_.chains->CreateChain(ctx, {.parent_id = parent_id,
                                                                 .is_main = false,
                                                                 .purpose = purpose}));
  // The chain exists whether or not its two announcements could be written.
  (void)o_.chains->AppendNode(
      ctx, {.chain_id = row.id,
            .node_type = "system",
            .role = "system",
            .content = {{"event", "child_chain_init"},
                        {"purpose", purpose},
                        {"parent", parent_id.value_or(kNilUUID)}},
            .importance_score = 0.3});
  if (parent_id) {
    (void)o_.chains->AppendNode(
        ctx, {.chain_id = *parent_id,
              .node_type = "system",
              .role = "system",
              .content = {{"event", "child_chain_spawned"}, {"child", row.id}, {"purpose", purpose}},
              .importance_score = 0.3});
  }
  if (start) {
    // The loop gets the context of the run, not that of the request, so it goes on after the
    // request ends. With no run under way the chain just stays active in the store.
    if (auto rc = CurrentRunContext()) {
      SignalChainActivity(WithoutCancel(ctx), row.id, "child_chain_spawned", true, false);
      StartChildChain(*rc, row);
    }
  }
  return row;
}

Result<std::string> Brain::SpawnChildChain(const Context& ctx, const std::string& parent,
                                           const std::string& purpose) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  // An empty parent means the main chain here, whereas CreateChildChain takes it as no parent at
  // all.
  std::string p = parent.empty() ? MainChainID() : parent;
  MAVREL_ASSIGN_OR_RETURN(auto row, CreateChildChain(ctx, p, purpose));
  SignalChainActivity(WithoutCancel(ctx), row.id, "child_chain_spawned", true, false);
  // CreateChildChain starts the chain itself when a run is under way. If that loop is still
  // running, this call only wakes it.
  if (auto rc = CurrentRunContext()) StartChildChain(*rc, row);
  return row.id;
}

Result<std::string> Brain::ForkSkillChain(const Context& ctx, const std::string& parent,
                                          const std::string& skill_name,
                                          const std::string& purpose,
                                          const std::string& skill_body, nlohmann::json metadata) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (utf8::TrimSpace(skill_name).empty()) return Fail("skill name required");
  if (utf8::TrimSpace(skill_body).empty()) return Fail("skill body required");
  std::string used = utf8::TrimSpace(purpose).empty() ? "Forked skill " + skill_name : purpose;
  // The row is made without starting it: the first think must already see the task node and
  // the skill's tool limits.
  std::unique_lock fork_lock(fork_mu_);
  // StartExistingChildChains takes the same mutex, so it cannot find this active row and start it
  // before the policy and the task node are in place.
  MAVREL_ASSIGN_OR_RETURN(auto row, CreateChildChainImpl(ctx, parent, used, false));
  // The policy is read before the fork's own fields are added to the metadata below. The loop
  // later finds it through the same chain id.
  states_.Get(row.id)->SetActiveSkillPolicy(skill_name,
                                            SkillExecutionPolicyFromMetadata(skill_name, metadata));
  // Assigning a key to a JSON array, string or number would throw, so anything but an object is
  // replaced by an empty one.
  if (!metadata.is_object()) metadata = nlohmann::json::object();
  metadata["event"] = "skill_fork_initial_prompt";
  metadata["parent_chain_id"] = IsNilID(parent) ? std::string(kNilUUID) : parent;
  auto node = o_.chains->AppendNode(ctx, {.chain_id = row.id,
                                          .node_type = "perception",
                                          .role = "user",
                                          .content = {{"source", "skill"},
                                                      {"type", "skill_fork_task"},
                                                      {"skill_name", skill_name},
                                                      {"content", skill_body}},
                                          .metadata = std::move(metadata),
                                          .importance_score = 0.7});
  // The lock is still held, so no restore can start the row before it is marked completed. The
  // status is written even when a cancelled `ctx` is what made the append fail.
  if (!node) {
    // Without its task the chain must never run.
    (void)o_.chains->SetStatus(WithoutCancel(ctx), row.id, kCompleted);
    return Fail(node.error());
  }
  // Everything the first think needs is written, and a restore should not have to wait for the
  // hook below.
  fork_lock.unlock();
  SignalChainActivity(WithoutCancel(ctx), row.id, "skill_fork_spawned", true, false);
  if (auto rc = CurrentRunContext()) StartChildChain(*rc, row);
  // The result is ignored: the fork has happened, so the caller gets its id whatever becomes of
  // the hook.
  EmitHookAfter(WithoutCancel(ctx), "skill.forked", parent,
                {{"name", skill_name},
                 {"chain_id", parent},
                 {"child_chain_id", row.id},
                 {"purpose", used}});
  return row.id;
}

// May be called repeatedly for one chain: if its task is running, that one is woken and no second
// loop starts. Ids that mean no chain, the main chain and chains that are not active are ignored.
void Brain::StartChildChain(const Context& ctx, const models::Chain& chain) {
  if (IsNilID(chain.id) || chain.is_main || chain.status != kActive) return;
  auto [cctx, cancel] = WithCancel(ctx);
  auto task = std::make_shared<ChildTask>();
  task->chain_id = chain.id;
  task->cancel = cancel;
  {
    // The lookup and the insertion share one lock, so two callers cannot both start a loop for the
    // same chain.
    std::unique_lock l(child_mu_);
    auto it = children_.find(chain.id);
    if (it != children_.end() && it->second->IsRunning()) {
      l.unlock();
      // The context made above has no task to use it, so it is cancelled to let go of it.
      cancel();
      states_.Get(chain.id)->Wakeup();
      return;
    }
    // This may replace a task that is stopped but still winding down; FinishChildTask compares
    // pointers and so leaves the new entry alone.
    children_[chain.id] = task;
    child_cancels_[chain.id] = cancel;
  }
  // The loop runs on `cctx` and ignores the context GoWork passes in, because `cctx` is the one
  // CancelChild can end.
  bool started = GoWork("brain.child_chain", [this, cctx = cctx, task, chain](const Context&) {
    RunChildChain(cctx, task, chain);
  });
  // No loop will run the cleanup, so it is done here; otherwise the entry would stay and a
  // WaitDone on this task would last until its context ended.
  if (!started) {
    FinishChildTask(task, chain.id);
    task->CloseDone();
  }
}

void Brain::RunChildChain(const Context& ctx, const std::shared_ptr<ChildTask>& task,
                          models::Chain chain) {
  // Runs on every way out of the loop, and last, since it is declared first. The task leaves the
  // maps before it is marked done, so whoever WaitDone lets go no longer finds it there.
  struct Closer {
    Brain* b;
    std::shared_ptr<ChildTask> t;
    ~Closer() {
      b->FinishChildTask(t, t->chain_id);
      t->CloseDone();
    }
  } closer{this, task};
  const Context stop = StopContext();
  EnsureAutoRecall(chain.id);
  int streak = 0;
  uint64_t pause_seen = 0;
  uint64_t input_seen = 0;
  // Held for the whole loop, so the state stays valid even if the manager drops its entry.
  const auto state = states_.Get(chain.id);
  // Input for this chain ends the back-off; the main chain's messages leave it alone.
  auto back_off = [&] {
    SleepErrorRecovery(ctx, ErrorRecoveryDelay(streak), pause_seen, state.get(), input_seen);
  };
  while (true) {
    if (ctx.Done() || stop.Done()) return;
    // Both counters are read before the think, so input that arrives while a think is failing
    // already counts as new and cuts the back-off short.
    pause_seen = ErrorPauseGeneration();
    input_seen = state->InputGeneration();
    auto st = RunThinkStep(ctx, chain);
    if (st) {
      streak = 0;
    } else if (IsCancel(st.error())) {
      // A think cancelled by new input is repeated at once, without a back-off or a status check.
      // One cancelled for another reason goes on to the checks below, as its chain may have been
      // closed.
      if (state->ConsumePreempt()) continue;
      if (ctx.Done()) return;
    } else {
      ++streak;
      // A store that cannot write is said once for every chain ("brain.store_away").
      if (!context::IsStoreUnavailable(st.error())) {
        log_.Warn("brain.child_think.error",
                  {{"chain", chain.id}, {"err", st.error()}, {"streak", streak}});
      }
      back_off();
    }
    if (ctx.Done() || stop.Done()) return;
    // The row is read again after each think, so a close or finish ends the loop and the next
    // think works with current data.
    auto fresh = o_.chains->GetChain(ctx, chain.id);
    if (!fresh) {
      // Think and refresh errors share one streak. From 0, a failed think makes it 1 and backs
      // off; a failed refresh right after makes it 2 and backs off again.
      ++streak;
      log_.Warn("brain.child_status_refresh.error",
                {{"chain", chain.id}, {"err", fresh.error()}, {"streak", streak}});
      back_off();
      continue;
    }
    if (fresh->status != kActive) return;
    chain = std::move(*fresh);
  }
}

// Starts loops for the active chains listed under the main chain. If the list cannot be read, that
// is logged and none is started.
void Brain::StartExistingChildChains(const Context& ctx) {
  std::string main = MainChainID();
  if (o_.chains == nullptr || main.empty()) return;
  // A fork in progress has an active row that may still lack its task node, so the listing waits
  // for it. StartChildChain takes child_mu_ inside this lock, which fixes the order of the two.
  std::lock_guard fork_lock(fork_mu_);
  auto kids = o_.chains->ListChildChains(ctx, main);
  if (!kids) {
    log_.Warn("brain.restore_child_chains_failed", {{"err", kids.error()}});
    return;
  }
  for (const auto& c : *kids) {
    if (c.status == kActive) StartChildChain(ctx, c);
  }
}

void Brain::FinishChildTask(const std::shared_ptr<ChildTask>& task, const std::string& chain_id) {
  {
    std::lock_guard l(task->mu);
    task->stopped = true;
  }
  std::lock_guard l(child_mu_);
  auto it = children_.find(chain_id);
  // A resume may have put a new task under this id after the old one was cancelled. If A is
  // cancelled and B started, A ends here, finds B in the map and must leave it.
  if (it != children_.end() && it->second == task) {
    children_.erase(it);
    child_cancels_.erase(chain_id);
  }
}

// Takes the task out of the maps, cancels it and returns it without waiting, so the caller can
// wait if it has to; null when there was none.
std::shared_ptr<Brain::ChildTask> Brain::CancelChild(const std::string& chain_id) {
  std::shared_ptr<ChildTask> task;
  {
    std::lock_guard l(child_mu_);
    auto it = children_.find(chain_id);
    if (it != children_.end()) {
      task = it->second;
      children_.erase(it);
    }
    child_cancels_.erase(chain_id);
  }
  if (task) {
    std::lock_guard l(task->mu);
    // Each task is cancelled here at most once, and not after its loop has marked it stopped.
    if (!task->stopped) {
      task->stopped = true;
      task->cancel();
    }
  }
  // Called without a task as well, so a think of this chain that runs outside a child loop is also
  // reached.
  CancelChainThink(chain_id);
  return task;
}

// Returns copies, so the caller can cancel without holding child_mu_, which ending tasks need in
// FinishChildTask.
std::vector<CancelFunc> Brain::SnapshotChildCancels() {
  std::lock_guard l(child_mu_);
  std::vector<CancelFunc> out;
  for (auto& [id, c] : child_cancels_) out.push_back(c);
  return out;
}

// Only forgets the tasks: it neither cancels nor waits. A loop that ends later finds no entry and
// still marks itself done.
void Brain::ClearChildTaskMaps() {
  std::lock_guard l(child_mu_);
  children_.clear();
  child_cancels_.clear();
}

// False as soon as the task is cancelled, even while its last think is returning.
bool Brain::ChildChainRunning(const std::string& chain_id) {
  std::shared_ptr<ChildTask> t;
  {
    std::lock_guard l(child_mu_);
    auto it = children_.find(chain_id);
    if (it == children_.end()) return false;
    t = it->second;
  }
  return t->IsRunning();
}

size_t Brain::ChildTaskCount() {
  std::lock_guard l(child_mu_);
  return children_.size();
}

// The closing node and the status are written before the loop is cancelled. If either write fails,
// the error is returned and the loop keeps running.
Status Brain::CloseChain(const Context& ctx, const std::string& chain_id,
                         const std::string& reason) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  MAVREL_ASSIGN_OR_RETURN(auto c, o_.chains->GetChain(ctx, chain_id));
  if (c.is_main) return Fail("main chain cannot be closed");
  // From here on the caller's cancellation no longer counts, so it cannot come between the node
  // and the status.
  Context dctx = WithoutCancel(ctx);
  MAVREL_RETURN_IF_ERROR(o_.chains->AppendNode(
      dctx, {.chain_id = chain_id,
             .node_type = "system",
             .role = "system",
             .content = {{"event", "chain_closed"}, {"reason", reason}},
             .importance_score = 0.3}));
  MAVREL_RETURN_IF_ERROR(o_.chains->SetStatus(dctx, chain_id, kCompleted));
  // Does not wait for the loop to end; of the callers of CancelChild only PrepareChainDeletion
  // does.
  CancelChild(chain_id);
  EmitHookAfter(dctx, "chain.closed", chain_id, {{"chain_id", chain_id}, {"reason", reason}});
  return OK();
}

// Order matters: the hook may refuse or reword the summary, then the child's node, the parent's
// node and the status are written, and only then is the loop cancelled. A failed write returns at
// once and leaves the chain active.
Status Brain::FinishChain(const Context& ctx, const std::string& chain_id,
                          const std::string& summary_in) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  MAVREL_ASSIGN_OR_RETURN(auto c, o_.chains->GetChain(ctx, chain_id));
  if (c.is_main) return Fail("main chain cannot be finished as a child chain");
  if (utf8::TrimSpace(summary_in).empty()) return Fail("summary is required");
  // Once its checks have passed a finish runs to its end, but not past the brain's: a hook
  // that holds it at shutdown is cancelled, and the finish then writes nothing.
  const Detached detached(ctx, end_ctx_);
  const Context& dctx = detached.ctx();
  std::string summary = summary_in;
  if (hook::Dispatcher* hooks = o_.hooks; hooks != nullptr) {
    hook::Event ev;
    ev.name = "chain.finish.pre";
    ev.phase = hook::Phase::kBefore;
    ev.chain_id = chain_id;
    ev.payload = {{"chain_id", chain_id}, {"result_summary", summary}};
    hook::Decision d;
    // A hook may run for as long as its own time-out allows.
    if (!Presence::Away([&] { d = hooks->EmitBefore(dctx, std::move(ev)); })) {
      return Fail(kBrainShutDown);
    }
    // A hook cut off by the shutdown has given no decision to rely on, so this comes before `d` is
    // read.
    if (dctx.Done()) return Fail("finish cancelled: the runtime is shutting down");
    if (d.action == hook::Action::kDeny || d.action == hook::Action::kAbort) {
      return Fail(d.reason);
    }
    if (d.action == hook::Action::kModify) {
      if (const auto* v = Field(d.modify, "result_summary"); v != nullptr) {
        std::string text = gofmt::FormatValue(*v);
        // A blank replacement is ignored, so the summary checked above cannot become empty through
        // a hook.
        if (!utf8::TrimSpace(text).empty()) summary = std::move(text);
      }
    }
  }
  // The finish's writes go together: none is cut off by the shutdown.
  const Context wctx = WithoutCancel(ctx);
  MAVREL_RETURN_IF_ERROR(o_.chains->AppendNode(
      wctx, {.chain_id = chain_id,
             .node_type = "system",
             .role = "system",
             .content = {{"summary", summary}, {"event", "chain.finished"}},
             .importance_score = 0.7}));
  if (c.parent_chain_id && !IsNilID(*c.parent_chain_id)) {
    const std::string& parent = *c.parent_chain_id;
    MAVREL_RETURN_IF_ERROR(o_.chains->AppendNode(
        wctx, {.chain_id = parent,
               .node_type = "system",
               .role = "system",
               .content = {{"summary", summary},
                           {"event", "chain.finished"},
                           {"child_chain_id", chain_id},
                           {"child_chain_purpose", c.purpose.value_or("")}},
               .importance_score = 0.7}));
    // Signalled after the parent's node is written, so the think this sets off can already see the
    // summary.
    SignalChainActivity(wctx, parent, "child_chain_finished", true, false);
  }
  MAVREL_RETURN_IF_ERROR(o_.chains->SetStatus(wctx, chain_id, kCompleted));
  CancelChild(chain_id);
  EmitHookAfter(wctx, "chain.finished", chain_id,
                {{"chain_id", chain_id}, {"result_summary", summary}});
  return OK();
}

Status Brain::ResumeChain(const Context& ctx, const std::string& chain_id) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  MAVREL_ASSIGN_OR_RETURN(auto c, o_.chains->GetChain(ctx, chain_id));
  if (c.is_main) return Fail("main chain cannot be resumed as child chain");
  // A chain that is already active skips the write but is still signalled and started, so a resume
  // also revives one whose loop has ended.
  if (c.status != kActive) {
    MAVREL_RETURN_IF_ERROR(o_.chains->SetStatus(ctx, chain_id, kActive));
    // StartChildChain refuses a row that is not active, and `c` still holds the old status, so it
    // is read again.
    MAVREL_ASSIGN_OR_RETURN(c, o_.chains->GetChain(ctx, chain_id));
  }
  SignalChainActivity(WithoutCancel(ctx), chain_id, "chain_resumed", true, false);
  if (auto rc = CurrentRunContext()) StartChildChain(*rc, c);
  return OK();
}

// Clears what the brain keeps for the chain. The stored row is not removed here and its status is
// not changed.
Status Brain::PrepareChainDeletion(const Context& ctx, const std::string& chain_id) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  MAVREL_ASSIGN_OR_RETURN(auto c, o_.chains->GetChain(ctx, chain_id));
  if (c.is_main) return Fail("main chain cannot be deleted");
  if (auto task = CancelChild(chain_id); task != nullptr) {
    // The loop must be over before its state goes: Get creates states on first use, so a running
    // think could bring the entry back. If `ctx` ends first, the state is kept and the error
    // returned.
    if (!task->WaitDone(ctx)) return Fail(ctx.Err().value_or(kCanceled));
  }
  states_.Delete(chain_id);
  // Idle is stored as off with no duration, even if the caller has gone away, so no idle is left
  // on record for a deleted chain.
  PersistIdleState(WithoutCancel(ctx), false, "chain deleted", 0ns, chain_id);
  // Its nodes are never shown again.
  if (o_.builder != nullptr) o_.builder->ForgetChain(chain_id);
  return OK();
}

}  // namespace mavrel::brain
