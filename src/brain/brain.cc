/*
 * Runs a brain from start to shutdown: it begins and ends runs, decides when a chain thinks, takes
 * in perceptions and keeps idle states. BeginRun creates the handles of one run, RunLoop repeats
 * think steps on the main chain, and EndRun cancels and drains the run before it releases those
 * waiting in Stop. Other threads reach the loop through a chain's ChainRunState: they set flags
 * first, then wake it, and may cancel its current think. Cancel functions are copied out under
 * their mutex and called after its release.
 */
#include "src/brain/brain.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/context/compressor.h"
#include "src/db/database.h"
#include "src/hook/dispatcher.h"
#include "src/llm/errors.h"
#include "src/brain/run_handles.h"
#include "src/memory/memory_system.h"
#include "src/spine/routing_table.h"

namespace mavrel::brain {

using namespace std::chrono_literals;

namespace {

constexpr char kMainUnavailable[] = "main chain is not available";
constexpr char kNewPerception[] = "new perception";
// The longest single sleep of an error pause before the brain's clock is read again.
constexpr std::chrono::milliseconds kRecoverySlice{100};

// An empty string and the nil UUID both stand for "no chain".
bool IsZeroID(const std::string& id) {
  return id.empty() || id == "00000000-0000-0000-0000-000000000000";
}

// Numbers count as false: the string "1" enables, the number 1 does not.
bool TruthyEnabled(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    auto s = v.get<std::string>();
    return s == "true" || s == "1" || s == "yes";
  }
  return false;
}

// Stops `group` (cancels its context and joins its tasks) here when none of its tasks still
// runs, else on a thread of its own: a task that ignores its cancellation (a tool blocked in a
// call that cannot be interrupted) must not hold up a stop, a restart or the process's exit.
// `keep` holds the group and what its tasks use until they have ended; never the brain, which
// may go first.
void StopAside(TaskGroup& group, std::shared_ptr<const void> keep, const logging::Logger& log) {
  if (group.Running() == 0) {
    group.Stop();
    return;
  }
  try {
    // The thread's copy of `keep` is what keeps the reference to `group` valid once the caller has
    // returned, so `keep` must own the group, as the run handles own their `work` and `learn`.
    std::thread([&group, keep] { group.Stop(); }).detach();
  } catch (const std::system_error& e) {
    // No thread to join them: what they use is kept for the life of the process instead.
    log.Error("brain.stop_reaper_failed", {{"err", e.what()}});
    // Deliberately never freed.
    static_cast<void>(new std::shared_ptr<const void>(std::move(keep)));
  }
}

}  // namespace

// The brain's state, held apart from the Brain object so that the destructor can leave it
// allocated while threads are still inside. Brain's own fields are references into it. `o` must
// stay declared first, because the clock and the skills listing are initialised from it.
struct Brain::Members {
  explicit Members(BrainOptions options)
      : o(std::move(options)),
        clock(o.clock != nullptr ? o.clock : Clock::Real()),
        log(logging::Component("brain")),
        states(clock),
        skills_listing(o.skills_listing),
        life(std::make_shared<Life>()) {
    // Both contexts hang off Background, so no caller's cancellation reaches them. Close cancels
    // tasks_ctx first, and end_ctx is cancelled from the callback it hands to CloseOrKeep.
    std::tie(tasks_ctx, tasks_cancel) = WithCancel(Context::Background());
    tasks = std::make_shared<TaskGroup>(tasks_ctx);
    std::tie(end_ctx, end_cancel) = WithCancel(Context::Background());
    memory.store(o.memory);
  }

  const BrainOptions o;
  const Clock* const clock;
  const logging::Logger log;
  ChainStateManager states;
  ToolsLeftOutBoard tools_left_out;
  // Guards main_chain and also skills_listing.
  std::mutex main_mu;
  models::Chain main_chain;
  std::string skills_listing;
  std::mutex paused_mu;
  bool main_paused = false;
  std::mutex idle_persist_mu;
  std::mutex think_mu;
  // Guarded by think_mu. A chain has an entry only while RunThinkStep is running for it.
  std::map<std::string, CancelFunc> think_cancels;
  std::mutex compress_mu;
  std::map<std::string, CancelFunc> compress_cancels;
  std::mutex fork_policy_mu;
  std::set<std::string> chains_without_fork_task;
  std::mutex child_mu;
  std::mutex fork_mu;
  std::map<std::string, std::shared_ptr<ChildTask>> children;
  std::map<std::string, CancelFunc> child_cancels;
  std::atomic<memory::MemorySystem*> memory{nullptr};
  std::mutex auto_recall_mu;
  std::map<std::string, CancelFunc> auto_recall_cancels;
  std::mutex learning_mu;
  std::set<std::string> learning_inflight;
  std::mutex pause_mu;
  std::condition_variable pause_cv;
  // Guarded by pause_mu. A sleeper compares it with a value read earlier, and any difference ends
  // the pause.
  uint64_t pause_generation = 0;
  // Guards running, stopping, run and bg_loops, which change together when a run begins or ends.
  std::mutex run_mu;
  bool running = false;
  // Set by the first Stop of a run. Later calls see it and only wait, without cancelling again.
  bool stopping = false;
  std::shared_ptr<RunHandles> run;
  std::map<std::string, bool> module_enabled = {
      {"maintenance", false}, {"episodic_learning", false}, {"cognition_learning", false}};
  std::map<std::string, BackgroundLoop> bg_loops;
  Context tasks_ctx;
  CancelFunc tasks_cancel;
  std::shared_ptr<TaskGroup> tasks;
  Context end_ctx;
  CancelFunc end_cancel;
  const std::shared_ptr<Life> life;
  std::mutex store_mu;
  // Guarded by store_mu, like the time below. It flips once when the store goes away and once when
  // it is back, so each change is logged once.
  bool store_away = false;
  std::chrono::steady_clock::time_point store_away_since;
};

namespace {

// The brains whose destructor left threads inside: their storage is never given back.
std::mutex kept_mu;
// Allocated once and never destroyed, so a brain deleted during static destruction can still be
// looked up.
std::set<void*>& KeptBrains() {
  static auto* kept = new std::set<void*>();
  return *kept;
}

// How long Close() waits, past its bound and the cancellation, for the threads on their way
// out (a cancelled hook's finish being recorded).
constexpr std::chrono::milliseconds kCloseGrace{500};

}  // namespace

// m_ has to be declared before the reference members, since each of them binds to a field of *m_
// and members are initialised in declaration order.
Brain::Brain(BrainOptions options)
    : m_(new Members(std::move(options))),
      o_(m_->o),
      clock_(m_->clock),
      log_(m_->log),
      states_(m_->states),
      tools_left_out_(m_->tools_left_out),
      main_mu_(m_->main_mu),
      main_chain_(m_->main_chain),
      skills_listing_(m_->skills_listing),
      paused_mu_(m_->paused_mu),
      main_paused_(m_->main_paused),
      idle_persist_mu_(m_->idle_persist_mu),
      think_mu_(m_->think_mu),
      think_cancels_(m_->think_cancels),
      compress_mu_(m_->compress_mu),
      compress_cancels_(m_->compress_cancels),
      fork_policy_mu_(m_->fork_policy_mu),
      chains_without_fork_task_(m_->chains_without_fork_task),
      child_mu_(m_->child_mu),
      fork_mu_(m_->fork_mu),
      children_(m_->children),
      child_cancels_(m_->child_cancels),
      memory_(m_->memory),
      auto_recall_mu_(m_->auto_recall_mu),
      auto_recall_cancels_(m_->auto_recall_cancels),
      learning_mu_(m_->learning_mu),
      learning_inflight_(m_->learning_inflight),
      pause_mu_(m_->pause_mu),
      pause_cv_(m_->pause_cv),
      pause_generation_(m_->pause_generation),
      run_mu_(m_->run_mu),
      running_(m_->running),
      stopping_(m_->stopping),
      run_(m_->run),
      module_enabled_(m_->module_enabled),
      bg_loops_(m_->bg_loops),
      tasks_ctx_(m_->tasks_ctx),
      tasks_cancel_(m_->tasks_cancel),
      tasks_(m_->tasks),
      end_ctx_(m_->end_ctx),
      end_cancel_(m_->end_cancel),
      life_(m_->life) {}

thread_local Brain::Presence* Brain::Presence::current_ = nullptr;

// Shuts down in stages: the active run first, then work started outside a run, then a bounded wait
// for threads still inside the brain. Returns how many of them are left, and the destructor frees
// the members only on 0. A repeated call skips the stages and asks `life_` alone.
int Brain::Close() {
  if (life_->closing()) return life_->CloseOrKeep({}, {}, {}, {});
  Stop();
  // Work started while no run was active ends as a run's does.
  tasks_cancel_();
  const int left = life_->CloseOrKeep(
      o_.stop_join_bound,
      [this](const std::string& inside, int64_t waited_ms) {
        log_.Warn("brain.close_waiting", {{"inside", inside}, {"waited_ms", waited_ms}});
      },
      [this] { end_cancel_(); }, kCloseGrace);
  // A task still running waits for a tool outside the brain; it finds the brain gone when the
  // tool returns and touches nothing of it.
  StopAside(*tasks_, tasks_, log_);
  if (left > 0) {
    log_.Error("brain.stop_tasks_left",
               {{"threads", left},
                {"waited_ms", (o_.stop_join_bound + kCloseGrace).count()}});
  }
  return left;
}

Brain::~Brain() {
  if (Close() == 0) {
    delete m_;
    return;
  }
  // The threads still inside use the members and the brain itself (the process is on its way
  // out): neither is freed.
  std::lock_guard l(kept_mu);
  KeptBrains().insert(this);
}

void* Brain::operator new(std::size_t size) { return ::operator new(size); }

// A delete expression calls this after the destructor, which by then has entered the address in
// KeptBrains if the storage must stay.
void Brain::operator delete(void* p) noexcept {
  {
    std::lock_guard l(kept_mu);
    if (KeptBrains().count(p) != 0) return;
  }
  ::operator delete(p);
}

// Builds a context that ignores the cancellation of `ctx` but is cancelled with `end`, for work
// that must outlast its caller and still finish at shutdown.
Brain::Detached::Detached(const Context& ctx, const Context& end) : end_(end) {
  auto [c, cancel] = WithCancel(WithoutCancel(ctx));
  ctx_ = c;
  on_end_ = end_.OnCancel([cancel = cancel] { cancel(); });
}

// Without the removal the callback would stay registered on `end` after this object is gone.
Brain::Detached::~Detached() { end_.RemoveCallback(on_end_); }

// The wrapper holds `life_` and not the brain, so it can be called after the brain is gone and
// then does nothing. `fn` may capture `this`, because it runs only while the Presence holds.
std::function<void(const Context&)> Brain::WhileAlive(std::function<void(const Context&)> fn) {
  return [life = life_, fn = std::move(fn)](const Context& ctx) {
    Presence here(life);
    if (here) fn(ctx);
  };
}

void Brain::SetMainChain(const models::Chain& chain) {
  {
    std::lock_guard l(main_mu_);
    main_chain_ = chain;
  }
  // The main chain's nodes (a perception above all) must not queue behind busy child chains.
  if (o_.chains != nullptr) o_.chains->SetPriorityChain(chain.id);
}

void Brain::SetSkillsListing(std::string listing) {
  std::lock_guard l(main_mu_);
  skills_listing_ = std::move(listing);
}

void Brain::SetMemory(memory::MemorySystem* memory) { memory_.store(memory); }

models::Chain Brain::MainChain() const {
  std::lock_guard l(main_mu_);
  return main_chain_;
}

// Folds both forms of "no chain" into the empty string, so callers need only test empty().
std::string Brain::MainChainID() {
  std::string id = MainChain().id;
  return IsZeroID(id) ? "" : id;
}

std::shared_ptr<ChainRunState> Brain::MainChainState() { return states_.Get(MainChain().id); }
std::shared_ptr<ChainRunState> Brain::ChainState(const std::string& id) { return states_.Get(id); }

bool Brain::IsRunning() const {
  std::lock_guard l(run_mu_);
  return running_;
}

// This reader and the three below return the fallback when the brain has no configuration manager.
bool Brain::CfgBool(const Context& ctx, std::string_view key, bool fb) {
  return o_.cfg != nullptr ? o_.cfg->GetBool(ctx, key, fb) : fb;
}
int64_t Brain::CfgInt(const Context& ctx, std::string_view key, int64_t fb) {
  return o_.cfg != nullptr ? o_.cfg->GetInt(ctx, key, fb) : fb;
}
double Brain::CfgFloat(const Context& ctx, std::string_view key, double fb) {
  return o_.cfg != nullptr ? o_.cfg->GetFloat(ctx, key, fb) : fb;
}
std::string Brain::CfgString(const Context& ctx, std::string_view key, std::string_view fb) {
  return o_.cfg != nullptr ? o_.cfg->GetString(ctx, key, fb) : std::string(fb);
}

// ---- Run life cycle ----

std::optional<Context> Brain::BeginRun(const Context& ctx) {
  // The lock covers the test of running_ and the publishing of run_, so of two simultaneous starts
  // one gets a context and the other nullopt.
  std::lock_guard l(run_mu_);
  if (running_) return std::nullopt;
  auto h = std::make_shared<RunHandles>();
  // Only run_ctx follows the caller's context. The stop and learning contexts hang off Background
  // and are cancelled explicitly, by Stop and by Stop or EndRun.
  std::tie(h->run_ctx, h->run_cancel) = WithCancel(ctx);
  std::tie(h->stop_ctx, h->stop_cancel) = WithCancel(Context::Background());
  std::tie(h->learning_ctx, h->learning_cancel) = WithCancel(Context::Background());
  h->work = std::make_unique<TaskGroup>(h->run_ctx);
  h->learn = std::make_unique<TaskGroup>(h->learning_ctx);
  running_ = true;
  stopping_ = false;
  run_ = h;
  // Two workers share the learning group. Each captures `h` by value, so the learning context it
  // watches stays valid after EndRun has reset run_.
  for (int i = 0; i < 2; ++i) {
    h->learn->GoSafe("brain.cognition_reinforce", WhileAlive([this, h](const Context&) {
      RunKnowledgeReinforcementWorker(h->learning_ctx, h);
    }));
  }
  SyncModulesFromConfigLocked(ctx);
  return h->run_ctx;
}

// Returns copies so that the caller can cancel with the mutex released: a cancellation runs
// callbacks, and those may take locks of their own, as the one in SleepPaused does.
std::vector<CancelFunc> Brain::SnapshotAutoRecallCancels() {
  std::lock_guard l(auto_recall_mu_);
  std::vector<CancelFunc> out;
  for (auto& [id, c] : auto_recall_cancels_) out.push_back(c);
  return out;
}

// The order matters to other threads: cancel everything, wait a bounded time for learning, clear
// the per-run maps, release running_, and signal `done` last. Clearing the maps before running_
// turns false keeps this from wiping entries of a run that starts right after.
void Brain::EndRun() {
  std::shared_ptr<RunHandles> h;
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard l(run_mu_);
    if (!running_) return;
    h = run_;
    for (auto& [name, loop] : bg_loops_) cancels.push_back(loop.cancel);
  }
  h->run_cancel();
  h->learning_cancel();
  {
    std::lock_guard l(compress_mu_);
    for (auto& [k, c] : compress_cancels_) cancels.push_back(c);
  }
  for (auto& c : SnapshotChildCancels()) cancels.push_back(std::move(c));
  for (auto& c : SnapshotAutoRecallCancels()) cancels.push_back(std::move(c));
  for (auto& c : cancels) c();
  JoinLearning(h, o_.stop_join_bound);
  ClearChildTaskMaps();
  {
    std::lock_guard l(think_mu_);
    think_cancels_.clear();
  }
  {
    std::lock_guard l(run_mu_);
    running_ = stopping_ = false;
    run_.reset();
    bg_loops_.clear();
  }
  // Tool batches, compressions, auto-recall, child and module loops have seen the cancelled run
  // handle and end on their own; nothing waits for them. No task joins the group any more:
  // GoWork() chose it under the run lock.
  StopAside(*h->work, h, log_);
  {
    std::lock_guard l(h->done_mu);
    // Set under done_mu, or a Stop that has just tested the flag could start waiting after the
    // notification and miss it.
    h->done = true;
  }
  h->done_cv.notify_all();
}

size_t Brain::JoinLearning(const std::shared_ptr<RunHandles>& h,
                           std::chrono::milliseconds bound) {
  // The reinforcement workers and learning runs see the cancelled learning handle.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polls against the real steady clock, not `clock_`: a simulated clock that stands still would
  // otherwise make this wait without end.
  while (h->learn->Running() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  const size_t left = h->learn->Running();
  if (left > 0) {
    log_.Warn("brain.stop_wait_exceeded", {{"tasks", left}, {"waited_ms", bound.count()}});
  }
  StopAside(*h->learn, h, log_);
  return left;
}

// Returns false without doing anything when a run is already active.
Result<bool> Brain::Start(const Context& ctx) {
  auto run_ctx = BeginRun(ctx);
  if (!run_ctx) return false;
  Context rc = *run_ctx;
  // The loop belongs to tasks_ and not to the run's own groups, because it ends by calling EndRun,
  // which may join those groups and would then wait for itself.
  tasks_->GoSafe("brain.loop", [this, rc](const Context&) {
    // Exceptions stop here so that EndRun is still reached. Without it `done` would stay false and
    // Stop would wait forever.
    try {
      auto st = RunLoop(rc);
      if (!st && !IsCancel(st.error())) log_.Error("brain.exited", {{"err", st.error()}});
    } catch (const std::exception& e) {
      ReportPanic("brain.loop", e.what());
    } catch (...) {
      ReportPanic("brain.loop", "unknown exception");
    }
    EndRun();
  });
  return true;
}

// Runs the loop on the calling thread and returns its result. When a run is already active it
// returns OK at once.
Status Brain::Run(const Context& ctx) {
  auto run_ctx = BeginRun(ctx);
  if (!run_ctx) return OK();
  auto st = RunLoop(*run_ctx);
  EndRun();
  return st;
}

// The first caller sends the cancellations, and that caller and later ones then wait for EndRun to
// set `done`. Must not be called on the loop's own thread, which is the one that sets it. Returns
// false when nothing was running.
bool Brain::Stop() {
  std::shared_ptr<RunHandles> h;
  bool already = false;
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard l(run_mu_);
    if (!running_) return false;
    // The copy keeps the mutex and condition variable used below alive after EndRun has reset
    // run_.
    h = run_;
    already = stopping_;
    // From here on CurrentRunContext hands out no context, although running_ stays true until the
    // loop has ended.
    stopping_ = true;
    for (auto& [name, loop] : bg_loops_) cancels.push_back(loop.cancel);
  }
  if (!already) {
    h->run_cancel();
    h->learning_cancel();
    {
      std::lock_guard l(compress_mu_);
      for (auto& [k, c] : compress_cancels_) cancels.push_back(c);
    }
    for (auto& c : SnapshotAutoRecallCancels()) cancels.push_back(std::move(c));
    for (auto& c : SnapshotChildCancels()) cancels.push_back(std::move(c));
    for (auto& c : cancels) c();
    h->stop_cancel();
  }
  // Only the main loop's end, which waits for the learning runs, is waited for here.
  std::unique_lock l(h->done_mu);
  h->done_cv.wait(l, [&] { return h->done; });
  return true;
}

// The two steps are not one: if another thread starts a run in between, Start returns false.
Result<bool> Brain::Restart(const Context& ctx) {
  Stop();
  return Start(ctx);
}

Context Brain::StopContext() const {
  std::lock_guard l(run_mu_);
  return run_ != nullptr ? run_->stop_ctx : Context::Background();
}

// With no run this reports a stop, while StopContext then hands out a fresh Background context.
// One cannot replace the other between runs.
bool Brain::IsStopSignalled() const {
  std::lock_guard l(run_mu_);
  return run_ == nullptr || run_->stop_ctx.Done();
}

std::optional<Context> Brain::CurrentRunContext() const {
  std::lock_guard l(run_mu_);
  if (!running_ || stopping_ || run_ == nullptr) return std::nullopt;
  return run_->run_ctx;
}

// A model timeout is tested first because it may also match kDeadlineExceeded. Taken for a
// cancellation, it would make RunLoop try again at once instead of pausing.
bool IsCancel(const Error& err) {
  if (const auto* e = llm::AsLLMError(err); e != nullptr && e->code == llm::kCodeTimeout) {
    return false;
  }
  return err.Is(kCanceled) || err.Is(kDeadlineExceeded);
}

// Raises the generation as well as notifying, so a thread that read the old value but is not
// asleep yet skips its pause.
void Brain::EndErrorPause() {
  {
    std::lock_guard l(pause_mu_);
    ++pause_generation_;
  }
  pause_cv_.notify_all();
}

// Read this before the attempt that may fail. Read afterwards, it would hide an EndErrorPause that
// came during the attempt.
uint64_t Brain::ErrorPauseGeneration() {
  std::lock_guard l(pause_mu_);
  return pause_generation_;
}

void Brain::NoteChainInput(ChainRunState& s) {
  s.NoteInput();
  {
    // The empty critical section is needed: a sleeper that has tested `ended` but not yet begun to
    // wait holds this mutex, so taking it here makes the notification come after the wait has
    // started.
    std::lock_guard l(pause_mu_);
  }
  pause_cv_.notify_all();
}

// Ends early when the pause generation or the chain's input generation differs from the value the
// caller read. With a null `chain` only the first counts.
void Brain::SleepErrorRecovery(const Context& ctx, std::chrono::nanoseconds d, uint64_t seen,
                               const ChainRunState* chain, uint64_t input_seen) {
  SleepPaused(ctx, d, [&] {
    return pause_generation_ != seen ||
           (chain != nullptr && chain->InputGeneration() != input_seen);
  });
}

// `ended` is called with pause_mu_ held, so it must not lock that mutex; calling
// ErrorPauseGeneration in it would deadlock.
void Brain::SleepPaused(const Context& ctx, std::chrono::nanoseconds d,
                        const std::function<bool()>& ended) {
  if (d.count() <= 0) return;
  Context stop;
  {
    std::lock_guard l(run_mu_);
    if (run_ != nullptr) stop = run_->stop_ctx;
  }
  // The run handle, the stop signal and `ended` end the wait at once. The pause itself is
  // measured on the brain's clock, in short slices, so that a simulated clock drives it too.
  auto [wctx, wcancel] = WithCancel(ctx);
  uint64_t on_stop = stop.OnCancel([c = wcancel] { c(); });
  // The callback touches only the brain, which outlives every pause.
  uint64_t on_end = wctx.OnCancel([this] {
    std::lock_guard l(pause_mu_);
    pause_cv_.notify_all();
  });
  const auto deadline = clock_->SteadyNow() + d;
  {
    std::unique_lock l(pause_mu_);
    while (!wctx.Done() && !ended()) {
      // With the real clock a pause of 250 ms takes waits of about 100, 100 and 50 ms. The
      // deadline is tested again after each, so early wake-ups do no harm.
      auto left = deadline - clock_->SteadyNow();
      if (left <= 0ns) break;
      pause_cv_.wait_for(l, std::min<std::chrono::nanoseconds>(left, kRecoverySlice));
    }
  }
  // Both callbacks go before wcancel, so this cancellation does not run the notifier and nothing
  // stays registered on the stop context, which lasts for the whole run.
  wctx.RemoveCallback(on_end);
  stop.RemoveCallback(on_stop);
  wcancel();
}

// Errors that do not mean an unavailable store are ignored. Later failures of the same outage
// return early, so the start time and the warning belong to the first.
void Brain::NoteStoreFailure(const Error& err) {
  if (!context::IsStoreUnavailable(err)) return;
  {
    std::lock_guard l(m_->store_mu);
    if (m_->store_away) return;
    m_->store_away = true;
    m_->store_away_since = std::chrono::steady_clock::now();
  }
  log_.Warn("brain.store_away", {{"err", err}});
}

// Cheap when no outage is recorded, so it can be called after each successful append. The duration
// is taken under the lock and logged after its release.
void Brain::NoteStoreWritten() {
  std::chrono::steady_clock::duration away;
  {
    std::lock_guard l(m_->store_mu);
    if (!m_->store_away) return;
    m_->store_away = false;
    away = std::chrono::steady_clock::now() - m_->store_away_since;
  }
  log_.Info("brain.store_back",
            {{"away_ms", static_cast<int64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(away).count())}});
}

// Asks the store only when an outage is on record. It fails only if the store is still
// unavailable, so the caller can put off a think whose result could not be saved.
Status Brain::CheckStoreBack(const Context& ctx, const std::string& chain_id) {
  {
    std::lock_guard l(m_->store_mu);
    if (!m_->store_away) return OK();
  }
  if (o_.chains == nullptr) return OK();
  Status st = o_.chains->CheckWritable(ctx, chain_id);
  if (!st) {
    if (context::IsStoreUnavailable(st.error())) return st;
    // Not the store's state (a cancelled think, a chain that is gone): the think finds out.
    return OK();
  }
  NoteStoreWritten();
  return OK();
}

Result<context::Node> Brain::AppendToolRecord(const Context& ctx,
                                              const context::AppendNodeRequest& req) {
  // The append ignores cancellation, so the record of a tool that has run is tried at least once
  // even when its think was cancelled. `ctx` still ends the pauses between attempts.
  const Context wctx = WithoutCancel(ctx);
  const auto state = states_.Get(req.chain_id);
  for (int streak = 1;; ++streak) {
    // Both generations are read before each attempt, so input that arrives while the append is
    // failing ends the pause that follows.
    const uint64_t seen = ErrorPauseGeneration();
    const uint64_t input_seen = state->InputGeneration();
    auto node = o_.chains->AppendNode(wctx, req);
    if (node) {
      NoteStoreWritten();
      return node;
    }
    if (!context::IsStoreUnavailable(node.error())) return node;
    NoteStoreFailure(node.error());
    // The store can write but not this node: waiting would not change that.
    if (o_.chains->CheckWritable(wctx, req.chain_id)) return node;
    SleepErrorRecovery(ctx, ErrorRecoveryDelay(streak), seen, state.get(), input_seen);
    // A cancelled wait returns the store's last error, not a cancellation.
    if (ctx.Done()) return node;
  }
}

// An error whose text contains "no_model" pauses for 30 s, any other for 5 s. The text is matched,
// so rewording that error would shorten its pause.
void Brain::ErrorRecovery(const Context& ctx, const Error& err, uint64_t seen,
                          const ChainRunState* chain, uint64_t input_seen) {
  SleepErrorRecovery(ctx, err.message().find("no_model") != std::string::npos ? 30s : 5s, seen,
                     chain, input_seen);
}

// Returns OK when it sees the stop signal and the context's error when only `ctx` is done, so the
// stop context is tested first at each turn.
Status Brain::RunLoop(const Context& ctx) {
  Context stop;
  {
    std::lock_guard l(run_mu_);
    if (run_ != nullptr) stop = run_->stop_ctx;
  }
  // A disabled brain still counts as running and idles here until it is stopped or cancelled. The
  // setting is read once, so a change takes effect with the next run.
  if (!CfgBool(ctx, "brain.enabled", true)) {
    while (true) {
      if (stop.Done()) return OK();
      if (ctx.Done()) return Fail(*ctx.Err());
      ctx.WaitFor(50ms);
    }
  }
  // Comes before the first think, so an unanswered perception or tool result is already marked as
  // a follow-up when the loop begins.
  RecoverInterruptedMainActivity(ctx);
  StartBackgroundLoops(ctx);
  StartExistingChildChains(ctx);
  EnsureAutoRecall(MainChainID());
  // Thinks in a row that found the chain store unable to write.
  int store_streak = 0;
  // Since when no model of the brain's purpose could be asked: an outage is said once when it
  // begins and once when it ends, not at every think in between.
  std::optional<std::chrono::steady_clock::time_point> models_away;
  auto models_back = [&] {
    if (!models_away) return;
    const double away = std::chrono::duration<double>(clock_->SteadyNow() - *models_away).count();
    log_.Info("brain.model.available", {{"purpose", "brain_thinking"}, {"away_seconds", away}});
    models_away.reset();
  };
  while (true) {
    if (stop.Done()) return OK();
    if (ctx.Done()) return Fail(*ctx.Err());
    // Read again at each turn, so SetMainChain takes effect with the next think.
    models::Chain chain = MainChain();
    // Taken before the think, so that an end of pause or new input during it is not slept through
    // afterwards.
    const uint64_t pause_seen = ErrorPauseGeneration();
    const auto state = states_.Get(chain.id);
    const uint64_t input_seen = state->InputGeneration();
    auto st = RunThinkStep(ctx, chain);
    if (st) {
      store_streak = 0;
      models_back();
      continue;
    }
    if (Is(st.error(), llm::ErrNoHealthyCandidate)) {
      if (!models_away) {
        models_away = clock_->SteadyNow();
        log_.Warn("brain.model.unavailable", {{"purpose", "brain_thinking"}, {"err", st.error()}});
      }
      ErrorRecovery(ctx, st.error(), pause_seen, state.get(), input_seen);
      continue;
    }
    if (IsCancel(st.error())) {
      // A cancelled think is followed by the next one without a pause. If the whole run was
      // cancelled, the loop ends here or at its head.
      if (state->ConsumePreempt()) continue;
      if (ctx.Done()) return Fail(*ctx.Err());
      continue;
    }
    if (context::IsStoreUnavailable(st.error())) {
      // Said once, when the store went away; the loop waits for it with the error back-off
      // (new input ends a pause at once, since its perception was stored).
      SleepErrorRecovery(ctx, ErrorRecoveryDelay(++store_streak), pause_seen, state.get(), input_seen);
      continue;
    }
    store_streak = 0;
    models_back();
    log_.Warn("brain.think.error", {{"err", st.error()}});
    // New input for the main chain ends the pause; another chain's leaves it.
    ErrorRecovery(ctx, st.error(), pause_seen, state.get(), input_seen);
  }
}

bool Brain::GoWork(std::string name, std::function<void(const Context&)> fn) {
  // Choosing the group and adding the task happen under one lock, and EndRun resets run_ under the
  // same lock. With no run the task goes to the group that Close ends.
  std::lock_guard l(run_mu_);
  TaskGroup* group = run_ != nullptr ? run_->work.get() : tasks_.get();
  return group->GoSafe(std::move(name), WhileAlive(std::move(fn)));
}

// ---- Think steps ----

Status Brain::RunThinkStep(const Context& ctx, const models::Chain& chain) {
  // The think gets a child context with its own cancel function, so CancelChainThink can end this
  // one think and leave the run alone. The map has one slot per chain, so two thinks of the same
  // chain must not overlap.
  auto [tctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard l(think_mu_);
    think_cancels_[chain.id] = cancel;
  }
  auto st = ThinkStep(tctx, chain);
  {
    std::lock_guard l(think_mu_);
    think_cancels_.erase(chain.id);
  }
  cancel();
  return st;
}

// Does nothing when the chain has no think in progress. The function is called after the lock is
// released, since RunThinkStep takes the same mutex to erase its entry.
void Brain::CancelChainThink(const std::string& chain_id) {
  std::optional<CancelFunc> c;
  {
    std::lock_guard l(think_mu_);
    auto it = think_cancels_.find(chain_id);
    if (it != think_cancels_.end()) c = it->second;
  }
  if (c) (*c)();
}

void Brain::SetMainPaused(bool flag) {
  std::lock_guard l(paused_mu_);
  main_paused_ = flag;
}

bool Brain::IsMainPaused() const {
  std::lock_guard l(paused_mu_);
  return main_paused_;
}

// The pause flag is cleared before the wake-up. Input that came during the pause left its
// follow-up flag set, and the woken step acts on it.
void Brain::ResumeMain(const Context& ctx) {
  SetMainPaused(false);
  std::string id = MainChainID();
  if (id.empty()) return;
  ExitChainIdle(ctx, "main resumed", id);
  states_.Get(id)->Wakeup();
}

void Brain::WakeupChain(const std::string& chain_id) {
  Presence here(life_);
  if (!here) return;
  states_.Get(chain_id)->Wakeup();
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> Brain::LoopIntervals(
    const Context& ctx) {
  auto a = std::chrono::nanoseconds(
      static_cast<int64_t>(CfgFloat(ctx, "brain.active_cooldown_seconds", 0) * 1e9));
  auto t = std::chrono::nanoseconds(
      static_cast<int64_t>(CfgFloat(ctx, "brain.thinking_interval_seconds", 0) * 1e9));
  auto m = std::chrono::nanoseconds(CfgInt(ctx, "brain.min_think_interval_ms", 0) * 1000000);
  // The larger of the two settings, where zero or less means unset: 3 s and 5000 ms give 5 s, 8 s
  // and 5000 ms give 8 s, and 3 s with no minimum gives 3 s.
  std::chrono::nanoseconds i = (m <= 0ns) ? t : ((t > 0ns && t >= m) ? t : m);
  return {a, i};
}

// Only looks and takes nothing. The main chain's input is in the sensory buffer, a child's is
// noted in its own state; without a memory system the main chain reports none.
bool Brain::HasSensory(const Context& ctx, const models::Chain& chain, ChainRunState& s) {
  if (!chain.is_main) return s.HasPendingPerceptions();
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr) return false;
  return !mem->Sensory().CheckBuffer(ctx, memory::kMainSensoryKey).empty();
}

// Moves the main chain's buffered events into the chain as perception nodes, in order. For a child
// chain it only takes the pending mark and appends nothing.
Status Brain::ConsumePerceptions(const Context& ctx, const models::Chain& chain,
                                 ChainRunState& s) {
  if (!chain.is_main) {
    s.ConsumePendingPerceptions();
    return OK();
  }
  memory::MemorySystem* mem = Memory();
  if (mem == nullptr || o_.chains == nullptr) return OK();
  memory::SensoryMemory& sensory = mem->Sensory();
  auto events = sensory.Consume(ctx, memory::kMainSensoryKey);
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& ev = events[i];
    nlohmann::json content;
    if (ev.visible_payload != nullptr && ev.visible_payload->is_object()) {
      content = *ev.visible_payload;
    } else {
      content = {{"platform", ev.platform},       {"source", ev.platform},
                 {"sender", ev.sender_id},        {"user_id", ev.sender_id},
                 {"chat_id", ev.chat_id},         {"message_type", ev.message_type},
                 {"text", ev.text},               {"content", ev.text},
                 {"uid", ev.message_uid},         {"message_uid", ev.message_uid}};
    }
    auto node = o_.chains->AppendNode(ctx, {.chain_id = chain.id,
                                            .node_type = "perception",
                                            .role = "user",
                                            .content = std::move(content),
                                            .importance_score = 0.7});
    // Puts the failed event and those after it back at the front. If the third of five fails, the
    // last three return and the first two stay in the chain, so none is lost or stored twice. The
    // requeue ignores cancellation, since a cancelled think may be why the append failed.
    if (!node) {
      std::vector<memory::SensoryEvent> rest(events.begin() + static_cast<ptrdiff_t>(i),
                                             events.end());
      sensory.RequeueFront(WithoutCancel(ctx), memory::kMainSensoryKey, std::move(rest));
      return Fail(node.error());
    }
    OnEpisodePerception(ctx, node->sequence, chain);
  }
  return OK();
}

// Tries three cases in order: input that is waiting, a follow-up that is owed, and otherwise a
// wait for the interval or a wake-up. OK may mean that no think was needed; the caller simply
// calls again.
Status Brain::ThinkStep(const Context& ctx, const models::Chain& chain) {
  if (ctx.Done()) return Fail(*ctx.Err());
  auto sp = states_.Get(chain.id);
  ChainRunState& s = *sp;
  auto [a, interval] = LoopIntervals(ctx);
  auto ctx_err = [&]() -> Status { return Fail(ctx.Err().value_or(kCanceled)); };
  auto take = [&]() -> Status {
    s.ResetNoAction();
    s.ResetNoProgress();
    ExitChainIdle(ctx, kNewPerception, chain.id);
    return ConsumePerceptions(ctx, chain, s);
  };

  if (HasSensory(ctx, chain, s)) {
    s.ResetNoAction();
    s.ResetNoProgress();
    ExitChainIdle(ctx, kNewPerception, chain.id);
    // Cleared before the input is consumed: the wake-up sent for it must not cause an extra step,
    // while one that arrives during consumption is kept.
    s.ClearWakeup();
    MAVREL_RETURN_IF_ERROR(ConsumePerceptions(ctx, chain, s));
    return LLMThink(ctx, chain);
  }
  if (s.PendingFollowup()) {
    // A follow-up waits until no tool call is in flight, so that the model sees their results
    // together. New input ends the wait early.
    while (s.InFlightToolCalls() > 0 && !HasSensory(ctx, chain, s)) {
      s.WakeupCh().Wait(ctx);
      if (ctx.Done()) return ctx_err();
    }
    // The cooldown gives further results or input a chance to join this think. A wake-up cuts it
    // short.
    if (s.InFlightToolCalls() <= 0 && a > 0ns && s.PendingFollowup() &&
        !HasSensory(ctx, chain, s)) {
      s.WakeupCh().WaitFor(ctx, a);
      if (ctx.Done()) return ctx_err();
    }
    bool input = HasSensory(ctx, chain, s);
    if (input) MAVREL_RETURN_IF_ERROR(take());
    // The flag is read again because it may have been cleared during the waits; without new input
    // there is then nothing to think about.
    if (!s.PendingFollowup() && !input) return OK();
    if (!input) MAVREL_RETURN_IF_ERROR(PaceNoProgress(ctx, s));
    return LLMThink(ctx, chain);
  }
  auto w = interval;
  auto [until, timed] = s.IdleUntil();
  if (timed) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - clock_->Now());
    // Waits no longer than the idle period lasts: an interval of 8 s with 3 s of idling left gives
    // 3 s, and so does an interval of 0.
    if (left > 0ns && (w <= 0ns || left < w)) w = left;
  }
  bool woken = false;
  if (w <= 0ns) {
    // With no interval there is no wait, so a chain that is not idle goes straight on to think,
    // held back only by PaceNoProgress.
    woken = s.ClearWakeup();
    // An idle chain without an end time waits for its next wake-up instead of spinning.
    if (!woken && s.IsIdle() && !s.IdleUntil().second) {
      woken = s.WakeupCh().Wait(ctx);
      if (ctx.Done()) return ctx_err();
    }
  } else {
    woken = s.WakeupCh().WaitFor(ctx, w);
    if (ctx.Done()) return ctx_err();
    // Picks up a wake-up that arrived just as the wait timed out; otherwise it would be left over
    // for the next step.
    if (!woken) woken = s.ClearWakeup();
  }
  if (woken) {
    if (!HasSensory(ctx, chain, s)) {
      // A follow-up raised while waiting (ingest, tool results) is handled by the next step.
      return OK();
    }
    MAVREL_RETURN_IF_ERROR(take());
    return LLMThink(ctx, chain);
  }
  // A chain still idle when the wait ends does not think, so the timer alone never ends an idle
  // mode.
  if (s.IsIdle()) return OK();
  MAVREL_RETURN_IF_ERROR(PaceNoProgress(ctx, s));
  return LLMThink(ctx, chain);
}

Status Brain::PaceNoProgress(const Context& ctx, ChainRunState& s) {
  // One rule for every think that made no progress (see NoteBatchEnded), 2, 4 ... 60 s.
  // Read before the streak: new input resets the streak and then counts, so it is either
  // seen here or ends the wait. Only this chain's input ends it: a model that keeps making
  // calls that do nothing gains nothing from a message to another chain, nor from a change of
  // settings.
  const uint64_t seen = s.InputGeneration();
  const int streak = s.NoProgressStreak();
  // The first think without progress is free. A streak of 2 takes the first delay, 2 s, and a
  // streak of 3 the second, 4 s.
  if (streak < 2) return OK();
  SleepPaused(ctx, ErrorRecoveryDelay(streak - 1), [&] { return s.InputGeneration() != seen; });
  if (ctx.Done()) return Fail(ctx.Err().value_or(kCanceled));
  return OK();
}

// ---- Ingest ----

Status Brain::IngestPerception(const Context& ctx, const perception::IncomingMessage& message) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  models::Chain main = MainChain();
  if (o_.chains == nullptr || IsZeroID(main.id)) return Fail(kMainUnavailable);
  auto content = CachePerceptionPayloadForContext(ctx, perception::VisiblePayloadForMessage(message));
  auto node = o_.chains->AppendNode(ctx, {.chain_id = main.id,
                                          .node_type = "perception",
                                          .role = "user",
                                          .content = std::move(content),
                                          .importance_score = 0.7});
  if (!node) {
    // Nothing has been flagged or woken yet, so a failed append leaves the chain's state as it was
    // and the sender gets the error.
    NoteStoreFailure(node.error());
    return Fail(Wrap(node.error(), "append main perception"));
  }
  NoteStoreWritten();
  // The perception is now stored, so the caller's cancellation must no longer stop the signalling
  // that follows.
  Context dctx = WithoutCancel(ctx);
  auto s = states_.Get(main.id);
  // Set before the test for a pause, so a paused main chain still owes this perception a think
  // after ResumeMain. It also precedes the wake-up, so the woken step finds it.
  s->SetPendingFollowup(true);
  s->ResetNoProgress();
  OnEpisodePerception(dctx, node->sequence, main);
  if (IsMainPaused()) return OK();
  ExitChainIdle(dctx, kNewPerception, main.id);
  NoteChainInput(*s);
  s->Wakeup();
  // A think that follows a cancelled one is not cancelled again: it runs to its end, and the
  // follow-up it owes sees this perception.
  if (CfgBool(dctx, "brain.preemption_enabled", true) && s->TryPreempt()) {
    CancelChainThink(main.id);
    EmitHookAfter(dctx, "brain.preempt", main.id,
                  {{"reason", "perception.message.received"},
                   {"platform", message.platform},
                   {"message_uid", message.message_uid}});
  }
  return OK();
}

// ---- Idle mode and recovery ----

nlohmann::json Brain::ReadIdleStates(const Context& ctx) {
  // Accepts an object or a string holding one as JSON. Anything else, unreadable text included,
  // gives an empty object, and entries that are not objects are dropped.
  nlohmann::json out = nlohmann::json::object();
  if (o_.cfg == nullptr) return out;
  nlohmann::json v = o_.cfg->Get(ctx, "brain.idle_chain_states", nlohmann::json::object());
  if (v.is_string()) {
    auto parsed = mavrel::json::Parse(v.get<std::string>());
    if (parsed) v = std::move(*parsed);
  }
  if (!v.is_object()) return out;
  for (const auto& [k, e] : v.items()) {
    if (e.is_object()) out[k] = e;
  }
  return out;
}

void Brain::PersistIdleState(const Context& ctx, bool enabled, const std::string& reason,
                             std::chrono::nanoseconds duration, const std::string& chain_id) {
  if (o_.cfg == nullptr || IsZeroID(chain_id)) return;
  // Covers reading, changing and writing the whole map. Two chains changing their state at once
  // would otherwise overwrite each other's entry.
  std::lock_guard l(idle_persist_mu_);
  nlohmann::json states = ReadIdleStates(ctx);
  if (enabled) {
    nlohmann::json e = {{"enabled", true}, {"reason", reason}};
    // Without a positive duration there is no "until", which a restore reads as idle with no end.
    if (duration > 0ns) {
      e["until"] = gofmt::FormatRFC3339Nano(
          clock_->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration),
          false);
    }
    states[chain_id] = std::move(e);
  } else {
    states.erase(chain_id);
  }
  // A failed write is only logged; the state in memory still holds for this process.
  auto st = o_.cfg->Set(WithoutCancel(ctx), "brain.idle_chain_states", states, "brain");
  if (!st) log_.Debug("brain.idle_persist_failed", {{"err", st.error()}});
}

void Brain::RestorePersistedIdleStates(const Context& ctx) {
  if (o_.cfg == nullptr) return;
  // Held in a local: the items() view does not keep a temporary alive.
  const nlohmann::json states = ReadIdleStates(ctx);
  for (const auto& [key, e] : states.items()) {
    auto id = ParseUUID(key);
    if (!id) continue;
    bool enabled = e.contains("enabled") && TruthyEnabled(e["enabled"]);
    std::string reason = e.contains("reason") && e["reason"].is_string()
                             ? e["reason"].get<std::string>()
                             : "";
    std::chrono::nanoseconds d{0};
    if (e.contains("until") && e["until"].is_string() && !e["until"].get<std::string>().empty()) {
      auto t = gofmt::ParseRFC3339(e["until"].get<std::string>());
      // An entry whose time has passed or cannot be read is skipped, so its chain does not start
      // idle. With an end at 12:00, a restore at 11:50 gives ten minutes and one at 12:10 nothing.
      if (!t || !(*t > clock_->Now())) continue;
      d = std::chrono::duration_cast<std::chrono::nanoseconds>(*t - clock_->Now());
    }
    states_.Get(*id)->SetIdle(enabled, reason, d);
  }
}

Status Brain::SetIdleMode(const Context& ctx, const std::string& chain_id, bool enabled,
                          const std::string& reason, std::chrono::seconds duration) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  auto s = states_.Get(chain_id);
  s->SetIdle(enabled, reason, duration);
  // Persisted after the state in memory has changed, so the chain obeys the new mode even if the
  // write fails.
  PersistIdleState(ctx, enabled, reason, duration, chain_id);
  if (!enabled) {
    s->Wakeup();
    EnsureAutoRecall(chain_id);
  }
  return OK();
}

bool Brain::ExitChainIdle(const Context& ctx, const std::string& reason,
                          const std::string& chain_id) {
  if (IsZeroID(chain_id)) return false;
  // Returns here when the chain was not idle, so the many callers that signal activity do not
  // rewrite the configuration each time.
  if (!states_.Get(chain_id)->ExitIdle(reason)) return false;
  PersistIdleState(ctx, false, reason, 0ns, chain_id);
  EnsureAutoRecall(chain_id);
  return true;
}

void Brain::ClearAllActiveSkills() {
  for (auto& s : states_.All()) s->ClearActiveSkills();
}

// `followup` records that the chain owes a think; `preempt` also resets its no-progress streak and
// may cancel the think in progress. The flags are set before the wake-up, so the woken step sees
// them.
void Brain::SignalChainActivity(const Context& ctx, const std::string& chain_id,
                                const std::string& reason, bool followup, bool preempt) {
  auto s = states_.Get(chain_id);
  bool is_main = chain_id == MainChain().id;
  // A paused main chain keeps only the follow-up flag and is neither woken nor taken out of idle
  // mode; ResumeMain does that later.
  if (is_main && IsMainPaused()) {
    if (followup) s->SetPendingFollowup(true);
    return;
  }
  ExitChainIdle(ctx, reason, chain_id);
  if (followup) s->SetPendingFollowup(true);
  if (preempt) s->ResetNoProgress();  // new input for the chain
  NoteChainInput(*s);
  s->Wakeup();
  if (preempt && s->TryPreempt()) CancelChainThink(chain_id);
}

// Finds a perception or tool result that no completed think has seen, such as one left by a
// process that ended mid-think, and raises a follow-up for it.
void Brain::RecoverInterruptedMainActivity(const Context& ctx) {
  models::Chain main = MainChain();
  if (o_.chains == nullptr || IsZeroID(main.id)) return;
  int64_t seq[3] = {0, 0, 0};
  const char* types[3] = {"perception", "tool_result", "thinking"};
  for (int i = 0; i < 3; ++i) {
    auto r = o_.chains->GetLatestNodeSequence(ctx, main.id, types[i]);
    if (!r) {
      log_.Warn("brain.recover_activity_failed",
                {{"chain_id", main.id}, {"node_type", types[i]}, {"err", r.error()}});
      // One failed lookup gives up the recovery, because the comparison needs all three sequences.
      return;
    }
    seq[i] = *r;
  }
  int64_t activity = seq[1] > seq[0] ? seq[1] : seq[0];
  std::string kind = seq[1] > seq[0] ? "tool_result" : "perception";
  // What the last completed think was shown: a perception or result that came during its
  // model call is after it, although the think's node is later.
  int64_t seen = seq[2];
  if (seq[2] > 0) {
    auto last = o_.chains->GetRawNodesBefore(ctx, main.id, seq[2], 1);
    if (last && !last->empty()) seen = context::SeenThrough(*last);
  }
  // With a perception at 40 and a think at 42 that was shown nodes up to 38, 38 is below 40 and
  // the perception is recovered. Comparing with 42 would have lost it. If the think's node could
  // not be read, 42 is used.
  if (activity == 0 || seen >= activity) return;
  log_.Info("brain.recover_interrupted_activity", {{"chain_id", main.id},
                                                    {"node_type", kind},
                                                    {"activity_sequence", activity},
                                                    {"thinking_sequence", seq[2]}});
  // A follow-up without preemption is enough, as the main loop has not begun to think yet.
  SignalChainActivity(ctx, main.id, "interrupted " + kind + " recovered", true, false);
}

// ---- Chain access for the tools ----

Result<tools::ChainInfo> Brain::ChainInfo(const Context& ctx, const std::string& chain_id) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  MAVREL_ASSIGN_OR_RETURN(auto c, o_.chains->GetChain(ctx, chain_id));
  return tools::ChainInfo{.id = c.id, .is_main = c.is_main, .status = c.status};
}

tools::PendingWork Brain::HasPendingWork(const std::string& chain_id) {
  Presence here(life_);
  // After shutdown both answers are false, as for a chain with nothing to do.
  if (!here) return {};
  auto s = states_.Get(chain_id);
  return {.perceptions = s->HasPendingPerceptions(), .follow_up = s->PendingFollowup()};
}

Result<std::vector<tools::ChainNodeSummary>> Brain::InspectChainNodes(const Context& ctx,
                                                                      const std::string& chain_id,
                                                                      int limit,
                                                                      const std::string& order) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  constexpr size_t kPreviewBytes = 220;
  // Zero or less means 10, and larger requests are cut to 100.
  if (limit <= 0) limit = 10;
  if (limit > 100) limit = 100;
  // "desc" reads the newest visible nodes themselves, so a long chain's latest nodes are not
  // hidden behind a read cap counted from its start.
  const bool desc = order == "desc";
  // Any `order` other than exactly "desc" reads from the start of the chain.
  MAVREL_ASSIGN_OR_RETURN(auto nodes, desc ? o_.chains->GetLatestVisibleNodes(ctx, chain_id, limit)
                                           : o_.chains->GetVisibleNodes(ctx, chain_id, 0, limit));
  if (desc) std::reverse(nodes.begin(), nodes.end());
  std::vector<tools::ChainNodeSummary> out;
  out.reserve(nodes.size());
  for (auto& n : nodes) {
    std::string preview;
    // The preview is the first non-empty string among these keys, in this order: an empty "text"
    // beside a "summary" of "done" gives "done". It is copied before the content is moved out
    // below.
    for (const char* k : {"text", "content", "summary", "message"}) {
      auto it = n.content.is_object() ? n.content.find(k) : n.content.end();
      if (n.content.is_object() && it != n.content.end() && it->is_string() &&
          !it->get_ref<const std::string&>().empty()) {
        preview = utf8::CutBytes(it->get_ref<const std::string&>(), kPreviewBytes);
        break;
      }
    }
    out.push_back({.id = n.id,
                   .chain_id = n.chain_id,
                   .sequence = n.sequence,
                   .node_type = n.node_type,
                   .role = n.role,
                   .created_at = n.created_at,
                   .content = std::move(n.content),
                   .content_text = std::move(preview)});
  }
  return out;
}

Result<std::vector<tools::ChainSummary>> Brain::InspectChains(const Context& ctx) {
  Presence here(life_);
  if (!here) return Fail(kBrainShutDown);
  if (o_.chains == nullptr) return Fail("chain manager unavailable");
  MAVREL_ASSIGN_OR_RETURN(auto chains, o_.chains->ListChains(ctx, ""));
  std::vector<tools::ChainSummary> out;
  for (const auto& c : chains) {
    // Counts direct children only, by comparing each chain with the whole list, so the work grows
    // with the square of the number of chains.
    int children = 0;
    for (const auto& o : chains) {
      if (o.parent_chain_id && *o.parent_chain_id == c.id) ++children;
    }
    out.push_back({.id = c.id,
                   .parent_chain_id = c.parent_chain_id,
                   .is_main = c.is_main,
                   .status = c.status,
                   .purpose = c.purpose.value_or(""),
                   .node_count = c.node_count,
                   .children = children});
  }
  return out;
}

}  // namespace mavrel::brain
