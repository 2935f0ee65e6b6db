// ChainRunState: the small in-memory record through which a chain's loop, its think call, its
// tool batches, perception ingest, routing and idle control coordinate (follow-up flag and its
// version, in-flight tool calls, idle mode with expiry, pre-emption flag, active skills, pending
// perceptions, auto-recall snapshot and the one-slot wake-up signal).
// ChainStateManager maps chain ids to run states and creates them on first use.
//
// Both are safe for concurrent use. Run states are handed out as shared pointers and stay valid
// after Delete for whoever holds them. The recall-cache fields are touched only by the chain's
// own think call and take no lock.
#ifndef MAVREL_BRAIN_CHAIN_STATE_H_
#define MAVREL_BRAIN_CHAIN_STATE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/notifier.h"

namespace mavrel::brain {

// The execution policy of one active skill on one chain.
struct SkillExecutionPolicy {
  std::string skill_name;
  std::string model;
  std::string effort;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  bool disable_model_invocation = false;
  std::string context;
  // Set on a merged policy: `allowed_tools` is an allow-list even when it is empty (two
  // skills whose lists share no tool allow none of the listed kind).
  bool allow_list = false;
};

struct AutoRecallSnapshot {
  std::string text;
  std::string query;
  int64_t seq = 0;
  std::chrono::system_clock::time_point at{};
  uint64_t generation = 0;
};

inline constexpr char kIdleElapsedReason[] = "idle duration elapsed";

class ChainRunState {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // `clock` is not owned and must outlive the state (null: real time).
  ChainRunState(std::string chain_id, const Clock* clock);
  ChainRunState(const ChainRunState&) = delete;
  ChainRunState& operator=(const ChainRunState&) = delete;

  const std::string& chain_id() const { return chain_id_; }

  void Wakeup() { wakeup_.Notify(); }
  Notifier& WakeupCh() { return wakeup_; }
  // Drops a pending token; true when there was one.
  bool ClearWakeup() { return wakeup_.TryConsume(); }

  void SetPendingFollowup(bool flag);
  bool PendingFollowup() const;
  uint64_t FollowupVersion() const;
  bool ClearPendingFollowupIfVersion(uint64_t version);
  // Raises the follow-up and returns the version a later clear may use: the new version when
  // nothing raised it since `seen`, else `seen` itself, which no clear can match any more, so
  // that a raise in between (a perception during the think) keeps its follow-up.
  uint64_t RaiseFollowupSince(uint64_t seen);

  void AddInFlightToolCalls(int n);
  int FinishInFlightToolCall();
  int InFlightToolCalls() const;

  int IncNoAction();
  int NoActionStreak() const;
  void ResetNoAction();

  // No progress, one streak for every reason: a tool batch of which no call ran (each refused,
  // by its arguments, the chain's limits, a hook, a disabled or unknown tool or the tool
  // itself, or failed before running); a batch whose calls, arguments and results are those of
  // the batch before it (`outcome` is their digest); a think that answered with text only.
  // Anything else a batch does starts the streak again from 0, and so does new input for the
  // chain. The loop paces the chain's thinks by the streak from 2 on. Each returns the streak.
  int NoteBatchEnded(bool any_ran, uint64_t outcome);
  int NoteTextOnlyAnswer();
  int NoProgressStreak() const;
  void ResetNoProgress();

  // New input for this chain (a perception, a message, a routed perception): counts up, so
  // that a pause of this chain's loop ends on it and on nothing another chain gets.
  void NoteInput();
  uint64_t InputGeneration() const;

  // Bounded pre-emption. The think call marks its start and end. TryPreempt is new input's
  // request to cancel the think under way: it sets the pre-emption flag and says yes, except
  // while the running think is the follow-up of a think that input already cancelled; that
  // one runs to its end and the follow-up after it sees everything that came meanwhile. So a
  // chain whose input comes faster than a think takes still answers after at most two thinks.
  void BeginThink();
  void EndThink();
  bool TryPreempt();

  // Background compressions of this chain in a row that folded nothing (each summary failed
  // or came back without text); one that folded starts it again from 0. Returns the streak.
  int NoteCompressionEnded(bool folded);
  // No compression starts before `t` (on the steady time line), unless new input comes first.
  void HoldCompressionUntil(std::chrono::steady_clock::time_point t);
  bool CompressionDue(std::chrono::steady_clock::time_point now) const;

  void MarkThinkCompleted();
  void SetTimeoutHint();
  bool HasTimeoutHint() const;
  double SecondsSinceThink() const;

  void SetIdle(bool idle, const std::string& reason, std::chrono::nanoseconds duration);
  bool ExitIdle(const std::string& reason);
  bool IsIdle();
  // The end of a timed idle and true; (zero, false) when not idle or idle without end.
  std::pair<TimePoint, bool> IdleUntil();
  std::string IdleReason() const;

  void SetPreempt();
  bool ConsumePreempt();

  void AddPendingPerception(nlohmann::json value);
  std::vector<nlohmann::json> ConsumePendingPerceptions();
  bool HasPendingPerceptions() const;

  void SetActiveSkill(const std::string& name, const std::string& body);
  void SetActiveSkillPolicy(const std::string& name, const SkillExecutionPolicy& policy);
  void DelActiveSkill(const std::string& name);
  void DelActiveSkillPolicy(const std::string& name);
  void ClearActiveSkills();
  std::map<std::string, std::string> ActiveSkills() const;
  std::map<std::string, SkillExecutionPolicy> ActiveSkillPolicies() const;
  void SetActiveSkillHooks(const std::string& name, const std::vector<std::string>& scopes);
  std::vector<std::string> ActiveSkillHooks(const std::string& name) const;
  std::vector<std::string> DelActiveSkillHooks(const std::string& name);

  void SetActiveEpisodeStart(int64_t sequence);
  std::pair<int64_t, bool> ActiveEpisodeStart() const;
  void ClearActiveEpisodeStart();

  AutoRecallSnapshot SetAutoRecall(const std::string& text, const std::string& query,
                                   int64_t sequence);
  AutoRecallSnapshot GetAutoRecall() const;
  void ClearAutoRecall();

  // Recall cache of the think call; only the chain's own think task uses these.
  std::string mem_cache_summary;
  int64_t mem_cache_last_seq = 0;
  std::string mem_cache_query;
  std::string mem_cache_user_id;
  std::chrono::steady_clock::time_point mem_cache_at{};
  // The think call's last read of visible nodes filled its whole limit; only the chain's own
  // think task uses it.
  bool visible_read_full = false;

 private:
  void ExpireIdleLocked();  // REQUIRES: mu_ held

  const std::string chain_id_;
  const Clock* const clock_;
  Notifier wakeup_;

  mutable std::mutex mu_;
  bool pending_followup_ = false;
  uint64_t followup_version_ = 0;
  int in_flight_ = 0;
  int no_action_streak_ = 0;
  int no_progress_streak_ = 0;
  uint64_t last_batch_outcome_ = 0;
  bool has_last_batch_ = false;
  TimePoint last_think_completed_{};
  bool think_completed_ = false;
  bool idle_ = false;
  std::string idle_reason_;
  TimePoint idle_until_{};
  bool preempt_requested_ = false;
  uint64_t input_generation_ = 0;
  bool thinking_ = false;
  // The running think may not be cancelled by input (it follows a cancelled one).
  bool think_protected_ = false;
  // Input cancelled a think: the next think is protected.
  bool preempt_spent_ = false;
  int compress_streak_ = 0;
  std::chrono::steady_clock::time_point compress_not_before_{};
  uint64_t compress_input_seen_ = 0;
  std::map<std::string, std::string> active_skills_;
  std::map<std::string, SkillExecutionPolicy> active_skill_policy_;
  std::map<std::string, std::map<std::string, std::string>> active_skill_hooks_;
  std::vector<nlohmann::json> pending_perceptions_;
  int64_t active_episode_start_ = 0;
  bool has_active_episode_ = false;
  bool last_timeout_hint_ = false;
  AutoRecallSnapshot auto_recall_;
};

class ChainStateManager {
 public:
  explicit ChainStateManager(const Clock* clock = nullptr) : clock_(clock) {}
  // Always gives a state; creates it on first use.
  std::shared_ptr<ChainRunState> Get(const std::string& chain_id);
  void Delete(const std::string& chain_id);
  std::vector<std::shared_ptr<ChainRunState>> All() const;

 private:
  const Clock* const clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<ChainRunState>> states_;  // GUARDED_BY(mu_)
};

}  // namespace mavrel::brain

#endif  // MAVREL_BRAIN_CHAIN_STATE_H_
