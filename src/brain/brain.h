// Brain: the driver of the agent's thinking. One object per process owns the run state of every
// chain, runs the main chain's loop (wake-up, pre-emption, follow-up and idle rules), takes in
// perceptions, builds each think's prompt, calls the model, records thinking, tool-call,
// tool-result and transmission nodes and runs tool calls group by group.
//
// Thread-safe. Collaborators in Options are not owned and must outlive the brain; the ones
// marked optional may be null. Stop() cancels every task of the run and waits only for the main
// loop, the reinforcement workers and the learning runs (a bounded time; the ones that ignore
// their cancellation are left to end on their own and reported, "brain.stop_wait_exceeded").
// Tool batches, compressions, auto-recall, child and module loops see the cancellation and end
// on their own after Stop() returned. Close() (the owner calls it before the services the brain
// uses go, the destructor otherwise) waits, again bounded, for every thread still in brain code,
// its own tasks and the callers of its operations alike, and then refuses every operation
// ("brain.stop_tasks_left" names the threads it gave up on; what they use is never freed).
//
// With a memory system the brain takes the main chain's sensory input from its buffer, recalls
// before a think, keeps an auto-recall reminder per chain, corrects tool arguments, reinforces
// the knowledge a call used and learns from closed episodes; without one all of that is off.
// Three background modules ("maintenance", "episodic_learning", "cognition_learning") tick
// beside the think loops while a run is active.
#ifndef MAVREL_BRAIN_BRAIN_H_
#define MAVREL_BRAIN_BRAIN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/lifeline.h"
#include "src/base/error.h"
#include "src/base/task.h"
#include "src/brain/chain_state.h"
#include "src/brain/tool_offer.h"
#include "src/context/chain_node.h"
#include "src/context/context_builder.h"
#include "src/context/owed.h"
#include "src/llm/types.h"
#include "src/logging/logging.h"
#include "src/models/chain.h"
#include "src/perception/message.h"
#include "src/perception/perception_manager.h"
#include "src/tools/chain_tools.h"
#include "src/tools/tool.h"

namespace mavrel::config {
class Manager;
}
namespace mavrel::context {
class ChainManager;
class ContextCompressor;
class ImportanceAssessor;
}  // namespace mavrel::context
namespace mavrel::perception {
class TransmissionManager;
}  // namespace mavrel::perception
namespace mavrel::persona {
class Manager;
}
namespace mavrel::hook {
class Dispatcher;
}
namespace mavrel::spine {
class EventBus;
class RoutingTable;
}
namespace mavrel::tools {
class Registry;
}
namespace mavrel::memory {
class MemorySystem;
struct MemoryRecallResult;
struct CognitionContext;
}
namespace mavrel::llm {
class LLMManager;
}

namespace mavrel::brain {

// What the brain needs of the model gateway. Implementations are safe for concurrent use.
class ThinkModel {
 public:
  virtual ~ThinkModel() = default;
  virtual Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                              const std::vector<llm::ModelMessage>& messages,
                                              const std::vector<llm::CallOption>& options) = 0;
  virtual int64_t ContextWindowForPurpose(const Context& ctx, std::string_view purpose,
                                          int64_t fallback) = 0;
  virtual Status LinkLatestCallLog(const Context& ctx, std::string_view purpose,
                                   std::string_view chain_id, std::string_view node_id) = 0;
};

// The gateway adapter; `manager` is not owned.
std::unique_ptr<ThinkModel> ModelFromManager(llm::LLMManager* manager);

struct BrainOptions {
  ThinkModel* llm = nullptr;
  context::ChainManager* chains = nullptr;  // null disables ingest
  const context::ContextBuilder* builder = nullptr;
  context::ContextCompressor* compressor = nullptr;  // optional
  context::ImportanceAssessor* assessor = nullptr;   // optional
  memory::MemorySystem* memory = nullptr;            // optional: sensory buffer, recall, learning
  tools::Registry* tools = nullptr;                  // optional
  std::function<bool(const std::string& chain_id, const tools::ToolDefinition&)> tool_visible;
  std::function<std::string(const std::string& chain_id)> application_context;
  // The perception boundary the brain's chains are fed from and answer through (optional).
  perception::PerceptionManager* perception = nullptr;
  perception::TransmissionManager* transmission = nullptr;
  persona::Manager* persona = nullptr;  // optional
  std::string skills_listing;
  hook::Dispatcher* hooks = nullptr;        // optional
  spine::EventBus* events = nullptr;        // optional
  spine::RoutingTable* routing = nullptr;   // optional
  config::Manager* cfg = nullptr;           // optional
  const Clock* clock = nullptr;             // null: real time
  std::string tool_outputs_dir;             // "<data root>/tool_outputs"
  std::string perception_outputs_dir;       // "<data root>/perception_outputs"
  // Bound of Stop()'s wait for the learning runs and the reinforcement workers, and of the
  // destructor's wait for the threads still running brain code.
  std::chrono::milliseconds stop_join_bound{std::chrono::seconds(10)};
};

class Brain final : public tools::BrainAccessor {
 public:
  explicit Brain(BrainOptions options);
  // Close(); when threads stayed in brain code past its bounds, what they can still touch is
  // left to the process (never freed) and the destructor returns.
  ~Brain() override;
  // Keeps the storage of a brain whose destructor left threads inside it. The matching
  // allocation is the global one, declared here so that each delete pairs with its own new.
  static void* operator new(std::size_t size);
  static void operator delete(void* p) noexcept;
  Brain(const Brain&) = delete;
  Brain& operator=(const Brain&) = delete;

  void SetMainChain(const models::Chain& chain);
  void SetSkillsListing(std::string listing);
  void SetMemory(memory::MemorySystem* memory);
  models::Chain MainChain() const;

  // The perception hub's main handler.
  Status IngestPerception(const Context& ctx, const perception::IncomingMessage& message);
  // The perception hub's route handler: (chain id, routed).
  Result<std::pair<std::string, bool>> RoutePerception(const Context& ctx,
                                                       const perception::IncomingMessage& msg);

  std::shared_ptr<ChainRunState> MainChainState();
  std::shared_ptr<ChainRunState> ChainState(const std::string& chain_id);
  bool IsRunning() const;

  // Begins a run whose loop runs on a background task; false when a run is active.
  Result<bool> Start(const Context& ctx);
  // Begins a run and runs the loop on the caller's thread.
  Status Run(const Context& ctx);
  // Ends the active run and waits for it; false when none was active.
  bool Stop();
  // Stop(), then lets every thread still in brain code end, its own tasks and the callers of
  // its operations alike, before the services it uses go: it waits up to the stop bound for
  // them, then cancels what brain code waits on with its cancellation detached (a hook held
  // by a finish), which ends it as cancelled, and waits up to half a second more. From then on
  // every operation is refused ("brain is shut down"). Returns the number of threads still in
  // brain code ("brain.stop_tasks_left"); the brain must then never be freed while the process
  // runs. Idempotent; the destructor calls it.
  int Close();
  Result<bool> Restart(const Context& ctx);

  void SetMainPaused(bool flag);
  void ResumeMain(const Context& ctx);
  void WakeupChain(const std::string& chain_id);
  // Ends every pause after a failed think at once, so that the next think runs now: for a
  // change that may mend the failure (channels, models, routes). New input for a chain ends
  // that chain's pause as well. The pause after calls that did nothing ends only on new input
  // for its chain.
  void EndErrorPause();

  // Idle mode.
  void RestorePersistedIdleStates(const Context& ctx);
  void ClearAllActiveSkills();

  // Messages into chains.
  Status SendToChainMessage(const Context& ctx, const std::string& target,
                            const perception::IncomingMessage& message);

  // tools::BrainAccessor.
  Result<tools::ChainInfo> ChainInfo(const Context& ctx, const std::string& chain_id) override;
  Status CloseChain(const Context& ctx, const std::string& chain_id,
                    const std::string& reason) override;
  Status FinishChain(const Context& ctx, const std::string& chain_id,
                     const std::string& summary) override;
  tools::PendingWork HasPendingWork(const std::string& chain_id) override;
  Result<std::vector<tools::ChainNodeSummary>> InspectChainNodes(const Context& ctx,
                                                                 const std::string& chain_id,
                                                                 int top_k,
                                                                 const std::string& order) override;
  Result<std::vector<tools::ChainSummary>> InspectChains(const Context& ctx) override;
  std::string MainChainID() override;
  Status ResumeChain(const Context& ctx, const std::string& chain_id) override;
  Result<nlohmann::json> RoutePerceptionToChain(const Context& ctx, const std::string& sender,
                                                const std::string& target,
                                                const nlohmann::json& perception,
                                                const std::string& reason) override;
  Result<nlohmann::json> SendMessageToChain(const Context& ctx, const std::string& sender,
                                            const std::string& target, const std::string& message,
                                            const std::string& message_type) override;
  Status SendToChain(const Context& ctx, const std::string& chain_id,
                     const nlohmann::json& message) override;
  Status SetIdleMode(const Context& ctx, const std::string& chain_id, bool enabled,
                     const std::string& reason, std::chrono::seconds duration) override;
  Result<std::string> SpawnChildChain(const Context& ctx, const std::string& parent_chain_id,
                                      const std::string& purpose) override;

  // Background modules. SetModule switches the in-memory flag of "maintenance",
  // "episodic_learning" or "cognition_learning" (any other name: "unknown module"); a module
  // works only while its flag and its enabling setting are both on. The flags are read from the
  // settings at every run start. ReloadBackgroundLoopForConfigKey restarts the one loop whose
  // interval setting is `key`; false for any other key or while no run is active.
  Status SetModule(const std::string& name, bool on);
  bool ModuleEnabled(const std::string& name) const;
  bool ReloadBackgroundLoopForConfigKey(const std::string& key);

  // Child chains. CreateChildChain makes the row and its two system nodes and, while the brain
  // runs, starts the chain's loop. ForkSkillChain runs a skill's body in a new child chain
  // under the skill's tool limits. PrepareChainDeletion ends the chain's loop (waiting for it,
  // or returning the caller's cancellation) and forgets its run state and idle entry.
  Result<models::Chain> CreateChildChain(const Context& ctx, const std::string& parent_chain_id,
                                         const std::string& purpose);
  Result<std::string> ForkSkillChain(const Context& ctx, const std::string& parent_chain_id,
                                     const std::string& skill_name, const std::string& purpose,
                                     const std::string& skill_body, nlohmann::json metadata);
  Status PrepareChainDeletion(const Context& ctx, const std::string& chain_id);
  // Whether a loop runs for the chain now.
  bool ChildChainRunning(const std::string& chain_id);
  size_t ChildTaskCount();

  // The MCP servers whose tools the main chain's last request left out, and why (each chain
  // makes its own offer).
  std::vector<ServerToolsLeftOut> ToolsLeftOut() { return tools_left_out_.Snapshot(MainChainID()); }

  // Pieces exposed for tests.
  std::string TEST_BuildSystemPrompt(const Context& ctx, const std::vector<tools::ToolDefinition>& defs,
                                     const models::Chain& chain) {
    return BuildSystemPrompt(ctx, defs, chain);
  }
  std::string TEST_CurrentTimeContext(const Context& ctx) { return BuildCurrentTimeContext(ctx); }
  std::vector<tools::ToolDefinition> TEST_ToolDefsForChain(const std::string& chain_id) {
    return ToolDefsForChain(chain_id);
  }
  std::optional<tools::ToolResult> TEST_CheckToolAllowed(const std::string& name,
                                                         const std::string& chain_id) {
    return CheckToolAllowedForChain(name, chain_id);
  }
  std::pair<int, int> TEST_ToolVisibleLimits(const Context& ctx) { return ToolVisibleLimits(ctx); }
  int TEST_PerceptionVisibleLimit(const Context& ctx) { return PerceptionVisibleLimit(ctx); }
  tools::ToolResult TEST_CacheToolResult(const Context& ctx, const std::string& tool,
                                         const tools::ToolResult& r) {
    return CacheToolResultForContext(ctx, tool, r);
  }
  nlohmann::json TEST_CachePerceptionPayload(const Context& ctx, const nlohmann::json& p) {
    return CachePerceptionPayloadForContext(ctx, p);
  }
  void TEST_RecoverInterruptedMainActivity(const Context& ctx) {
    RecoverInterruptedMainActivity(ctx);
  }
  Status TEST_ThinkStep(const Context& ctx, const models::Chain& chain) {
    return RunThinkStep(ctx, chain);
  }
  // The interval of each running background loop, by module name.
  std::map<std::string, std::chrono::nanoseconds> TEST_BackgroundLoops() const;
  void TEST_RunModuleStep(const Context& ctx, const std::string& name);
  std::vector<models::Chain> TEST_ChainsForLearning(const Context& ctx) {
    return ListChainsForLearning(ctx);
  }
  bool TEST_LearningKindEnabled(const Context& ctx, const std::string& kind) {
    return LearningKindEnabled(ctx, kind);
  }
  // Waits until no learning run is in flight; false when `limit` passed first.
  bool TEST_WaitLearningIdle(std::chrono::milliseconds limit);
  void TEST_ScheduleLearning(const Context& ctx, std::optional<int64_t> from,
                             std::optional<int64_t> to, const std::string& reason,
                             const std::string& kind, const std::string& chain_id) {
    ScheduleIncrementalLearning(ctx, from, to, reason, kind, chain_id);
  }
  void TEST_OnEpisodePerception(const Context& ctx, int64_t seq, const models::Chain& chain) {
    OnEpisodePerception(ctx, seq, chain);
  }
  void TEST_FinalizeEpisode(const Context& ctx, int64_t end, const models::Chain& chain) {
    FinalizeEpisode(ctx, end, "transmission_sent", chain);
  }
  std::string TEST_RecallMemory(const Context& ctx, ChainRunState& s,
                                std::span<const context::Node> nodes) {
    return RecallMemory(ctx, s, nodes);
  }
  std::pair<nlohmann::json, std::vector<std::string>> TEST_CorrectToolArgs(
      const Context& ctx, const std::string& tool, const nlohmann::json& args) {
    return CorrectToolArgs(ctx, tool, args);
  }
  Status TEST_AutoRecallRound(const Context& ctx, ChainRunState& s,
                              std::span<const context::Node> nodes, int64_t seq,
                              const std::string& chain_id) {
    return RunAutoRecallRound(ctx, s, nodes, seq, chain_id);
  }
  bool AutoRecallRunning(const std::string& chain_id);
  context::ContextWindow TEST_HardLimitContext(const Context& ctx, context::ContextWindow window,
                                               std::span<const context::Node> nodes,
                                               const std::string& chain_id,
                                               const context::BuildOptions& opts) {
    return HardLimitContext(ctx, std::move(window), nodes, chain_id, opts);
  }

 private:
  struct RunHandles;
  // Whether the brain still exists, shared with every task it starts; see Presence.
  using Life = Lifeline;
  class Presence;
  // `fn` on a task thread that counts as running brain code (see Presence); it does nothing
  // once the brain is gone.
  std::function<void(const Context&)> WhileAlive(std::function<void(const Context&)> fn);
  // `ctx`'s values without its cancellation or deadline, cancelled by Close() once its first
  // wait has passed: for brain operations that must not stop halfway, but must not outlive
  // the services they use either. Holds only copies, so it may outlive the brain.
  class Detached {
   public:
    Detached(const Context& ctx, const Context& end);
    ~Detached();
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;
    const Context& ctx() const { return ctx_; }

   private:
    Context ctx_;
    Context end_;
    uint64_t on_end_;
  };

  // Run life cycle.
  std::optional<Context> BeginRun(const Context& ctx);
  void EndRun();
  Status RunLoop(const Context& ctx);
  bool IsStopSignalled() const;
  // The pause after a failed think. `seen` is ErrorPauseGeneration() read before that think:
  // an EndErrorPause() since then ends the pause (or skips it). With `chain`, new input for
  // that chain since its InputGeneration() read `input_seen` ends it as well.
  void ErrorRecovery(const Context& ctx, const Error& err, uint64_t seen,
                     const ChainRunState* chain = nullptr, uint64_t input_seen = 0);
  void SleepErrorRecovery(const Context& ctx, std::chrono::nanoseconds d, uint64_t seen,
                          const ChainRunState* chain = nullptr, uint64_t input_seen = 0);
  // Waits `d` on the brain's clock, until the run or `ctx` ends, or until `ended` (read under
  // pause_mu_, rechecked whenever a pause may end) says so.
  void SleepPaused(const Context& ctx, std::chrono::nanoseconds d,
                   const std::function<bool()>& ended);
  // Counts new input for the chain and ends the pauses that wait for it.
  void NoteChainInput(ChainRunState& s);
  uint64_t ErrorPauseGeneration();
  // Waits up to `bound` for the run's learning runs and reinforcement workers; the ones still
  // running are left to a reaper that joins them whenever they end. Returns the number left.
  size_t JoinLearning(const std::shared_ptr<RunHandles>& h, std::chrono::milliseconds bound);
  std::optional<Context> CurrentRunContext() const;

  // Think steps.
  Status RunThinkStep(const Context& ctx, const models::Chain& chain);
  void CancelChainThink(const std::string& chain_id);
  bool IsMainPaused() const;
  Status ThinkStep(const Context& ctx, const models::Chain& chain);
  std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> LoopIntervals(const Context& ctx);
  bool HasSensory(const Context& ctx, const models::Chain& chain, ChainRunState& s);
  Status ConsumePerceptions(const Context& ctx, const models::Chain& chain, ChainRunState& s);
  // Before a follow-up think: from the second batch in a row of which no call ran, the error
  // back-off of that streak (ErrorRecoveryDelay), ended by new input for this chain, a stop or
  // a pre-emption.
  Status PaceNoProgress(const Context& ctx, ChainRunState& s);

  // Background modules.
  void SyncModulesFromConfigLocked(const Context& ctx);  // REQUIRES: run_mu_ held
  bool ModuleEffectiveEnabled(const Context& ctx, const std::string& name);
  bool LearningKindEnabled(const Context& ctx, const std::string& kind);
  void StartBackgroundLoops(const Context& ctx);
  // REQUIRES: run_mu_ held.
  void StartBackgroundLoopLocked(const Context& ctx, const std::string& name,
                                 std::chrono::nanoseconds interval);
  void RunModuleStep(const Context& ctx, const std::string& name);
  void RunMaintenanceStep(const Context& ctx);
  void RunLearningStep(const Context& ctx, const std::string& kind);
  std::vector<models::Chain> ListChainsForLearning(const Context& ctx);

  // Episodes, incremental learning and knowledge reinforcement.
  memory::MemorySystem* Memory() const { return memory_.load(); }
  void OnEpisodePerception(const Context& ctx, int64_t seq, const models::Chain& chain);
  void FinalizeEpisode(const Context& ctx, int64_t end, const std::string& reason,
                       const models::Chain& chain);
  void FinalizeEpisodeRange(const Context& ctx, int64_t from, int64_t to,
                            const std::string& reason, const models::Chain& chain);
  void ScheduleIncrementalLearning(const Context& ctx, std::optional<int64_t> from,
                                   std::optional<int64_t> to, const std::string& reason,
                                   const std::string& kind, const std::string& chain_id);
  Status RunIncrementalLearning(const Context& ctx, std::optional<int64_t> from,
                                std::optional<int64_t> to, const std::string& reason,
                                const std::string& kind, const std::string& chain_id);
  std::pair<nlohmann::json, std::vector<std::string>> CorrectToolArgs(
      const Context& ctx, const std::string& tool, const nlohmann::json& args);
  void ScheduleKnowledgeReinforcement(const std::vector<std::string>& ids, bool success);
  void RunKnowledgeReinforcementWorker(const Context& ctx, const std::shared_ptr<RunHandles>& h);
  Status ReinforceCognitionNode(const Context& ctx, const std::string& id, bool success);

  // Recall: before a think, and the auto-recall loop of each chain.
  std::string RecallMemory(const Context& ctx, ChainRunState& s,
                           std::span<const context::Node> nodes);
  void EnsureAutoRecall(const std::string& chain_id);
  void RunAutoRecallLoop(const Context& ctx, CancelFunc cancel, const std::string& chain_id);
  Status RunAutoRecallRound(const Context& ctx, ChainRunState& s,
                            std::span<const context::Node> nodes, int64_t seq,
                            const std::string& chain_id);
  Result<std::string> AutoRecallComplete(const Context& ctx, std::string_view purpose,
                                         int max_tokens, std::string system, std::string user,
                                         const std::string& chain_id);
  std::vector<CancelFunc> SnapshotAutoRecallCancels();

  // Idle and recovery.
  bool ExitChainIdle(const Context& ctx, const std::string& reason, const std::string& chain_id);
  void PersistIdleState(const Context& ctx, bool enabled, const std::string& reason,
                        std::chrono::nanoseconds duration, const std::string& chain_id);
  nlohmann::json ReadIdleStates(const Context& ctx);
  void RecoverInterruptedMainActivity(const Context& ctx);
  void SignalChainActivity(const Context& ctx, const std::string& chain_id,
                           const std::string& reason, bool followup, bool preempt);

  // Child-chain tasks.
  struct ChildTask;
  Result<models::Chain> CreateChildChainImpl(const Context& ctx, const std::string& parent,
                                             const std::string& purpose, bool start);
  void StartChildChain(const Context& ctx, const models::Chain& chain);
  void RunChildChain(const Context& ctx, const std::shared_ptr<ChildTask>& task,
                     models::Chain chain);
  void StartExistingChildChains(const Context& ctx);
  void FinishChildTask(const std::shared_ptr<ChildTask>& task, const std::string& chain_id);
  std::shared_ptr<ChildTask> CancelChild(const std::string& chain_id);
  std::vector<CancelFunc> SnapshotChildCancels();
  // The run's stop signal (a never-cancelled handle when no run is active).
  Context StopContext() const;
  void ClearChildTaskMaps();
  // Runs the after-hooks of an event on `ctx` detached from its cancellation until the brain's
  // end. False when the brain went while they ran: the caller then touches nothing of it.
  bool EmitHookAfter(const Context& ctx, const std::string& name, const std::string& chain_id,
                     nlohmann::json payload);

  // Messages into chains.
  Result<models::Chain> EnsureChainActiveForInjection(const Context& ctx,
                                                      const std::string& chain_id,
                                                      const std::string& reason);

  // System prompt.
  std::map<std::string, std::string> ResolveIdentity(const Context& ctx);
  std::string BuildSystemPrompt(const Context& ctx, const std::vector<tools::ToolDefinition>& defs,
                                const models::Chain& chain);
  std::string ActiveSkillsText(const std::string& chain_id);
  std::string BuildCurrentTimeContext(const Context& ctx);

  // Tool definitions and policy.
  SkillExecutionPolicy EffectiveSkillPolicy(const std::string& chain_id);
  void RestoreForkedSkillPolicy(const std::string& chain_id, ChainRunState& state);
  std::vector<tools::ToolDefinition> ToolDefsForChain(const std::string& chain_id);
  // The tokens MCP servers' tool definitions may take of a window of `window` (the runtime's
  // own tools are counted apart), and how many tools one MCP server may offer in a request
  // (0: no cap).
  int64_t ToolWindowShare(const Context& ctx, int64_t window);
  size_t ToolsOfferedPerServer(const Context& ctx);
  std::vector<tools::ToolDefinition> FilterToolDefsForChain(
      const std::vector<tools::ToolDefinition>& defs, const std::string& chain_id);
  std::optional<tools::ToolResult> CheckToolAllowedForChain(const std::string& name,
                                                            const std::string& chain_id);

  // Limits and saved texts.
  int64_t ThinkingContextWindow(const Context& ctx);
  std::pair<int, int> ToolVisibleLimits(const Context& ctx);
  int PerceptionVisibleLimit(const Context& ctx);
  tools::ToolResult CacheToolResultForContext(const Context& ctx, const std::string& tool,
                                              const tools::ToolResult& result);
  nlohmann::json CachePerceptionPayloadForContext(const Context& ctx, const nlohmann::json& p);
  std::string SaveText(const std::string& dir, const std::string& file, std::string_view text);

  // Think call.
  Status LLMThink(const Context& ctx, const models::Chain& chain);
  // A request fitted to the hard limit: the window to send and its options, the settled
  // nodes left out (to be marked compressed once the request is on its way) and the waiting
  // messages held for later thinks (left as they are in the chain), both pointing into the
  // nodes fitted.
  struct FittedRequest {
    context::ContextWindow window;
    context::BuildOptions opts;
    std::vector<const context::Node*> dropped;
    std::vector<const context::Node*> held;
  };
  // Offers fewer MCP tools, to free the tokens given; the options of the narrower request, or
  // nothing when there is nothing to narrow.
  using NarrowTools = std::function<std::optional<context::BuildOptions>(int64_t)>;
  // The one rule by which a request is held within the hard limit: settled nodes go first,
  // oldest first in each class (tool work, then answered messages and sent answers, then
  // summaries), never the messages `owed` says wait nor the newest protected nodes; then the
  // MCP tools are narrowed; then, when the waiting messages alone pass what is left, the
  // newest of them wait for later thinks and one line of the request says how many and from
  // which chats. `window` is the build of `nodes` under `opts`, `counts` its counted nodes
  // (null: counted here). The nodes are a chain's as the store returns them.
  FittedRequest FitToHardLimit(const Context& ctx, context::ContextWindow window,
                               std::span<const context::Node> nodes,
                               const context::OwedSnapshot& owed, const std::string& chain_id,
                               context::BuildOptions opts,
                               const std::vector<context::CountedNode>* counts,
                               const NarrowTools& narrow);
  // FitToHardLimit without narrowing, with the dropped nodes marked before it returns.
  context::ContextWindow HardLimitContext(const Context& ctx, context::ContextWindow window,
                                          std::span<const context::Node> nodes,
                                          const std::string& chain_id,
                                          const context::BuildOptions& opts);
  // The tokens a think's window may hold before the oldest nodes are dropped.
  int64_t HardLimitTokens(const Context& ctx, int64_t window_size);
  void MarkHardLimitDropped(const Context& ctx, const std::string& chain_id,
                            const std::vector<const context::Node*>& nodes);
  void TriggerAsyncCompression(std::span<const context::Node> nodes,
                               const std::string& chain_id, const context::BuildOptions& opts);

  // The chain store's health as the brain's writes find it. A write the database could not
  // take marks the store away ("brain.store_away", once), the next one that succeeds marks it
  // back ("brain.store_back", once); other failures change nothing.
  void NoteStoreFailure(const Error& err);
  void NoteStoreWritten();
  // OK unless the store is away and still cannot write (a write that changes nothing tells):
  // then its error, so that no model is asked for an answer that could not be recorded.
  Status CheckStoreBack(const Context& ctx, const std::string& chain_id);
  // Appends a node recording what a tool did, which must not be lost while the store is away:
  // tried again after the error back-off until it is stored, `ctx` ends, or the store can
  // write but refuses this node.
  Result<context::Node> AppendToolRecord(const Context& ctx, const context::AppendNodeRequest& req);

  // Tool execution.
  struct PreparedCall;
  // `seen_version` is the follow-up version the answering think read before its prompt;
  // `owes_more`: the think was not shown every message the chain owes (the newest wait for
  // later thinks), so even a batch of idle calls leaves the follow-up raised.
  Status ExecuteToolCalls(const Context& ctx, std::vector<llm::ToolCall> calls,
                          const models::Chain& chain, uint64_t seen_version,
                          bool owes_more = false);
  Context ToolExecutionContext(const Context& ctx);
  void PrepareOneToolCall(const Context& ctx, PreparedCall& p, const models::Chain& chain);
  void ExecutePreparedToolCall(const Context& ctx, PreparedCall& p, const models::Chain& chain);
  void CompletePreparedToolCall(const Context& ctx, PreparedCall& p, bool idle_only,
                                const models::Chain& chain);
  void RunPreparedToolCallGroups(const Context& ctx, std::vector<std::vector<PreparedCall>>& groups,
                                 bool idle_only, const models::Chain& chain);
  llm::ToolCall NormalizeBrainToolCall(const llm::ToolCall& call);
  bool IsUsableToolName(const std::string& name);

  // Starts work on the run's task group (the process group when no run is active).
  bool GoWork(std::string name, std::function<void(const Context&)> fn);

  // Settings helpers (defaults when there is no settings manager).
  bool CfgBool(const Context& ctx, std::string_view key, bool fb);
  int64_t CfgInt(const Context& ctx, std::string_view key, int64_t fb);
  double CfgFloat(const Context& ctx, std::string_view key, double fb);
  std::string CfgString(const Context& ctx, std::string_view key, std::string_view fb);

  // Every member lives in one block of its own, reached through the references below: when
  // threads stay in brain code past the destructor's bounds, the block (and the brain's own
  // storage) is left to the process instead of being freed under them.
  struct Members;
  Members* const m_;

  const BrainOptions& o_;
  const Clock* const clock_;
  const logging::Logger& log_;
  ChainStateManager& states_;

  ToolsLeftOutBoard& tools_left_out_;

  std::mutex& main_mu_;
  models::Chain& main_chain_;     // GUARDED_BY(main_mu_)
  std::string& skills_listing_;   // GUARDED_BY(main_mu_)

  std::mutex& paused_mu_;
  bool& main_paused_;  // GUARDED_BY(paused_mu_)

  std::mutex& idle_persist_mu_;

  std::mutex& think_mu_;
  std::map<std::string, CancelFunc>& think_cancels_;  // GUARDED_BY(think_mu_)

  std::mutex& compress_mu_;
  std::map<std::string, CancelFunc>& compress_cancels_;  // GUARDED_BY(compress_mu_)

  std::mutex& fork_policy_mu_;
  std::set<std::string>& chains_without_fork_task_;  // GUARDED_BY(fork_policy_mu_)

  std::mutex& child_mu_;
  // Held by a fork from its chain's creation until its task and tool limits are in place, and
  // by the run start's sweep of existing children, so the sweep never starts a fork too early.
  std::mutex& fork_mu_;
  std::map<std::string, std::shared_ptr<ChildTask>>& children_;  // GUARDED_BY(child_mu_)
  std::map<std::string, CancelFunc>& child_cancels_;             // GUARDED_BY(child_mu_)

  std::atomic<memory::MemorySystem*>& memory_;

  std::mutex& auto_recall_mu_;
  std::map<std::string, CancelFunc>& auto_recall_cancels_;  // GUARDED_BY(auto_recall_mu_)

  std::mutex& learning_mu_;
  std::set<std::string>& learning_inflight_;  // GUARDED_BY(learning_mu_)

  std::mutex& pause_mu_;
  std::condition_variable& pause_cv_;
  uint64_t& pause_generation_;  // GUARDED_BY(pause_mu_)

  std::mutex& run_mu_;
  bool& running_;   // GUARDED_BY(run_mu_)
  bool& stopping_;  // GUARDED_BY(run_mu_)
  std::shared_ptr<RunHandles>& run_;  // GUARDED_BY(run_mu_)
  std::map<std::string, bool>& module_enabled_;
  struct BackgroundLoop {
    CancelFunc cancel;
    std::chrono::nanoseconds interval{0};
  };
  std::map<std::string, BackgroundLoop>& bg_loops_;  // GUARDED_BY(run_mu_)

  // The main loop of Start(), and the work and learning started while no run is active. Its
  // tasks see the cancellation of tasks_ctx_, which only Close() cancels.
  Context& tasks_ctx_;
  CancelFunc& tasks_cancel_;
  std::shared_ptr<TaskGroup>& tasks_;
  // Cancelled by Close() once its first wait has passed: what brain code waits on with its
  // cancellation detached (DetachedFrom) ends then.
  Context& end_ctx_;
  CancelFunc& end_cancel_;
  const std::shared_ptr<Life>& life_;
};

// What every operation of a brain that Close() has ended answers.
inline constexpr char kBrainShutDown[] = "brain is shut down";

// The message uids of the perception nodes of every chain created at or after `since`, with
// their creation times, for seeding the perception hub's de-duplication at start.
Result<std::vector<perception::DeliveredUID>> RecentPerceptionUIDs(
    const Context& ctx, context::ChainManager& chains, std::chrono::system_clock::time_point since);

// The enabling setting of a background module; ("", false) for any other name.
std::pair<std::string, bool> ModuleConfigKey(std::string_view name);
// A loop interval from its setting in seconds: truncated to whole nanoseconds, and the default
// when that is zero or less.
std::chrono::nanoseconds BackgroundLoopInterval(double seconds, std::chrono::nanoseconds fallback);
// The auto-recall pause (200 ms .. 60 s) and node count (1 .. 50) from their settings.
std::chrono::milliseconds AutoRecallMinInterval(int64_t ms);
int AutoRecallNearbyLimit(int64_t n);

// Pure helpers, exposed for tests.
std::string OneLine(std::string_view text);
std::pair<std::string, std::string> ToolsText(const std::vector<tools::ToolDefinition>& defs);
std::vector<llm::ToolCall> DedupSendMessages(const std::vector<llm::ToolCall>& calls);
std::string RecoverBrainToolName(const nlohmann::json& args, const std::string& raw);
bool IsPlausibleBrainToolName(std::string_view text);
std::string FirstStringArg(const nlohmann::json& args, const std::string& key);
bool IsDeduplicatedToolResult(const std::optional<tools::ToolResult>& r);
std::string SafeToolFileComponent(std::string_view name);
std::string CompactThinkingText(std::string_view text);
bool IsMaintenanceText(std::string_view text);
bool SimilarThinkingText(std::string_view a, std::string_view b);
std::string BuildActionRequiredHint(std::span<const context::Node> nodes, int streak,
                                    const std::vector<llm::ToolDefinition>& defs, bool is_main);
std::optional<std::string> LLMTimeoutRecoveryHint(const Error& err);
bool IsCancel(const Error& err);
std::chrono::seconds ErrorRecoveryDelay(int streak);
nlohmann::json NormalizeInjectedPerceptionPayload(const nlohmann::json& in);
// The execution policy of a forked skill from its name and the fork's metadata (null: none).
SkillExecutionPolicy SkillExecutionPolicyFromMetadata(const std::string& skill_name,
                                                      const nlohmann::json& metadata);
std::vector<std::vector<llm::ToolCall>> GroupToolCalls(const std::vector<llm::ToolCall>& calls);
// The threads one parallel tool group may use at once. The calls of a group may wait on one
// another (a read of a terminal session that a later call of the group writes to), so every
// call of any group a model plausibly sends starts at once; only a group larger than this
// takes turns.
inline constexpr size_t kMaxParallelToolCalls = 64;
// Runs run(i) for each i in [0, count) on at most `max_threads` threads of its own, which take
// the indices in turn, and returns once all have returned. When not one thread can be started,
// refuse(i, why) is called for each index on the caller's thread instead. `may_start` (tests)
// decides whether the k-th thread may start. Returns the number of threads that ran.
size_t RunParallelGroup(size_t count, size_t max_threads, const std::function<void(size_t)>& run,
                        const std::function<void(size_t, const std::string&)>& refuse,
                        const std::function<bool(size_t)>& may_start = {});
// The first of `keys` whose value, in the generic value form and trimmed, is not empty.
std::string FirstNodeString(const nlohmann::json& content, std::initializer_list<const char*> keys);
// Recall helpers of the think call.
bool SuppressBeforeThinkMemory(std::span<const context::Node> nodes);
std::string BuildRecallQuery(std::span<const context::Node> nodes);
std::string ExtractRecentUserID(std::span<const context::Node> nodes);
// Auto-recall texts.
std::string FormatAutoRecallNearby(std::span<const context::Node> nodes);
std::string FormatAutoRecallHits(const std::vector<memory::MemoryRecallResult>& episodic,
                                 const memory::CognitionContext* cognition);

extern const char kOutputRequirements[];

}  // namespace mavrel::brain

#endif  // MAVREL_BRAIN_BRAIN_H_
