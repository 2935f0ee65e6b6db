/*
 * Keeps the changing run state of each chain and hands it out by chain ID. Each ChainRunState
 * guards its fields with its own mutex, while ChainStateManager has a separate lock for the map
 * and shares the states by pointer. Followup and input counters act as tokens: a caller reads one,
 * works, and later learns whether something new arrived meanwhile. BeginThink and EndThink bracket
 * a think and decide whether TryPreempt may interrupt it. An idle period that has run out is ended
 * only when IsIdle or IdleUntil looks at it.
 */
#include "src/brain/chain_state.h"

#include <fmt/format.h>

#include "src/base/utf8.h"

namespace mavrel::brain {

namespace {
std::vector<std::string> CopyOrEmpty(const std::vector<std::string>& v) { return v; }
}  // namespace

// Replacing a null clock here lets the other methods use clock_ unchecked. A clock that is passed
// in has to outlive the state.
ChainRunState::ChainRunState(std::string chain_id, const Clock* clock)
    : chain_id_(std::move(chain_id)), clock_(clock != nullptr ? clock : Clock::Real()) {}

// Only raising the flag moves the version; lowering it leaves versions read earlier valid.
void ChainRunState::SetPendingFollowup(bool flag) {
  std::lock_guard l(mu_);
  pending_followup_ = flag;
  if (flag) ++followup_version_;
}

bool ChainRunState::PendingFollowup() const {
  std::lock_guard l(mu_);
  return pending_followup_;
}

uint64_t ChainRunState::FollowupVersion() const {
  std::lock_guard l(mu_);
  return followup_version_;
}

// Clears the flag only if no followup was raised since the caller read the version and no tool
// call is still running. With version 4 read and a raise to 5 in between, the call returns false
// and the newer followup stays pending.
bool ChainRunState::ClearPendingFollowupIfVersion(uint64_t version) {
  std::lock_guard l(mu_);
  if (followup_version_ != version || in_flight_ > 0) return false;
  pending_followup_ = false;
  return true;
}

// Returns a version the caller may clear with later only if nobody else raised a followup since
// seen. From seen = 4 and version 4 it returns 5. If the version was already 5, it becomes 6 and 4
// is returned, so a later clear fails and the other followup survives.
uint64_t ChainRunState::RaiseFollowupSince(uint64_t seen) {
  std::lock_guard l(mu_);
  const bool fresh = followup_version_ == seen;
  pending_followup_ = true;
  ++followup_version_;
  return fresh ? followup_version_ : seen;
}

void ChainRunState::AddInFlightToolCalls(int n) {
  if (n <= 0) return;
  std::lock_guard l(mu_);
  in_flight_ += n;
}

// A surplus finish leaves the count at zero; a negative count would hide calls added later. A
// return of zero means that nothing is running any more.
int ChainRunState::FinishInFlightToolCall() {
  std::lock_guard l(mu_);
  if (in_flight_ > 0) --in_flight_;
  return in_flight_;
}

int ChainRunState::InFlightToolCalls() const {
  std::lock_guard l(mu_);
  return in_flight_;
}

int ChainRunState::IncNoAction() {
  std::lock_guard l(mu_);
  return ++no_action_streak_;
}

int ChainRunState::NoActionStreak() const {
  std::lock_guard l(mu_);
  return no_action_streak_;
}

void ChainRunState::ResetNoAction() {
  std::lock_guard l(mu_);
  no_action_streak_ = 0;
}

// The streak grows when nothing ran or when the outcome equals that of the batch before, and
// otherwise restarts at zero. Outcomes 7, 7, 9 with calls run give 0, 1, 0 after a reset.
int ChainRunState::NoteBatchEnded(bool any_ran, uint64_t outcome) {
  std::lock_guard l(mu_);
  const bool repeated = has_last_batch_ && last_batch_outcome_ == outcome;
  no_progress_streak_ = !any_ran || repeated ? no_progress_streak_ + 1 : 0;
  last_batch_outcome_ = outcome;
  has_last_batch_ = true;
  return no_progress_streak_;
}

// Shares the streak with NoteBatchEnded, so text answers and fruitless batches add up. The last
// outcome is kept for the next comparison.
int ChainRunState::NoteTextOnlyAnswer() {
  std::lock_guard l(mu_);
  return ++no_progress_streak_;
}

int ChainRunState::NoProgressStreak() const {
  std::lock_guard l(mu_);
  return no_progress_streak_;
}

// Dropping the last batch too means the next one counts as new even if its outcome is the same as
// before.
void ChainRunState::ResetNoProgress() {
  std::lock_guard l(mu_);
  no_progress_streak_ = 0;
  has_last_batch_ = false;
}

void ChainRunState::NoteInput() {
  std::lock_guard l(mu_);
  ++input_generation_;
}

uint64_t ChainRunState::InputGeneration() const {
  std::lock_guard l(mu_);
  return input_generation_;
}

// Turns the mark left by a cancelled think into protection for this one, and clears the mark so
// that the protection lasts for one think only.
void ChainRunState::BeginThink() {
  std::lock_guard l(mu_);
  thinking_ = true;
  think_protected_ = preempt_spent_;
  preempt_spent_ = false;
}

// preempt_spent_ is left alone, because the next BeginThink still has to read it.
void ChainRunState::EndThink() {
  std::lock_guard l(mu_);
  thinking_ = false;
  think_protected_ = false;
}

// Refuses while a protected think runs, so repeated requests cannot cancel think after think. If
// the first think is cancelled, the second is protected, and the third can be cancelled again.
bool ChainRunState::TryPreempt() {
  std::lock_guard l(mu_);
  if (thinking_ && think_protected_) return false;
  preempt_requested_ = true;
  // Cancelling a wait costs nothing; only a cancelled think protects the one after it.
  if (thinking_) preempt_spent_ = true;
  return true;
}

// Counts compressions in a row that folded nothing. A successful one resets the count and also
// lifts a hold set by HoldCompressionUntil.
int ChainRunState::NoteCompressionEnded(bool folded) {
  std::lock_guard l(mu_);
  compress_streak_ = folded ? 0 : compress_streak_ + 1;
  if (folded) compress_not_before_ = {};
  return compress_streak_;
}

void ChainRunState::HoldCompressionUntil(std::chrono::steady_clock::time_point t) {
  std::lock_guard l(mu_);
  compress_not_before_ = t;
  // Remembers the input seen so far, so that new input ends the hold before its time.
  compress_input_seen_ = input_generation_;
}

bool ChainRunState::CompressionDue(std::chrono::steady_clock::time_point now) const {
  std::lock_guard l(mu_);
  // The hold ends at exactly the stored time, not after it.
  return compress_input_seen_ != input_generation_ || !(now < compress_not_before_);
}

// A completed think also withdraws the timeout hint.
void ChainRunState::MarkThinkCompleted() {
  std::lock_guard l(mu_);
  last_think_completed_ = clock_->Now();
  think_completed_ = true;
  last_timeout_hint_ = false;
}

void ChainRunState::SetTimeoutHint() {
  std::lock_guard l(mu_);
  last_timeout_hint_ = true;
}

bool ChainRunState::HasTimeoutHint() const {
  std::lock_guard l(mu_);
  return last_timeout_hint_;
}

double ChainRunState::SecondsSinceThink() const {
  std::lock_guard l(mu_);
  // Before the first completed think there is no time to measure from, so a very long gap is
  // reported instead.
  if (!think_completed_) return 1e9;
  return std::chrono::duration<double>(clock_->Now() - last_think_completed_).count();
}

void ChainRunState::SetIdle(bool idle, const std::string& reason,
                            std::chrono::nanoseconds duration) {
  std::lock_guard l(mu_);
  idle_ = idle;
  idle_reason_ = reason;
  // The default time point stands for "no end". It stays in place for a zero or negative duration,
  // so such an idle period lasts until ExitIdle or another SetIdle.
  idle_until_ = TimePoint{};
  if (idle && duration.count() > 0) {
    idle_until_ = clock_->Now() + std::chrono::duration_cast<TimePoint::duration>(duration);
  }
}

// Does not look at the end time: a period that has run out unnoticed still counts as idle and gets
// this reason. When the chain is not idle, the earlier reason is kept.
bool ChainRunState::ExitIdle(const std::string& reason) {
  std::lock_guard l(mu_);
  if (!idle_) return false;
  idle_ = false;
  idle_reason_ = reason;
  idle_until_ = TimePoint{};
  return true;
}

// The caller must hold mu_; the mutex is not taken again here.
void ChainRunState::ExpireIdleLocked() {
  if (idle_ && idle_until_ != TimePoint{} && !(clock_->Now() < idle_until_)) {
    idle_ = false;
    idle_reason_ = kIdleElapsedReason;
    idle_until_ = TimePoint{};
  }
}

bool ChainRunState::IsIdle() {
  std::lock_guard l(mu_);
  ExpireIdleLocked();
  return idle_;
}

// The flag is false both when the chain is not idle and when it is idle without an end, so the
// time may be used only when it is true.
std::pair<ChainRunState::TimePoint, bool> ChainRunState::IdleUntil() {
  std::lock_guard l(mu_);
  ExpireIdleLocked();
  return {idle_until_, idle_ && idle_until_ != TimePoint{}};
}

std::string ChainRunState::IdleReason() const {
  std::lock_guard l(mu_);
  return idle_reason_;
}

// Unlike TryPreempt, this ignores the protection and does not mark the running think as cancelled.
void ChainRunState::SetPreempt() {
  std::lock_guard l(mu_);
  preempt_requested_ = true;
}

// Reading and clearing under one lock gives each request to a single caller.
bool ChainRunState::ConsumePreempt() {
  std::lock_guard l(mu_);
  bool v = preempt_requested_;
  preempt_requested_ = false;
  return v;
}

void ChainRunState::AddPendingPerception(nlohmann::json value) {
  std::lock_guard l(mu_);
  pending_perceptions_.push_back(std::move(value));
}

std::vector<nlohmann::json> ChainRunState::ConsumePendingPerceptions() {
  std::lock_guard l(mu_);
  std::vector<nlohmann::json> out;
  // The swap empties the list under the lock, so a perception added afterwards goes to the next
  // caller and none is delivered twice.
  out.swap(pending_perceptions_);
  return out;
}

bool ChainRunState::HasPendingPerceptions() const {
  std::lock_guard l(mu_);
  return !pending_perceptions_.empty();
}

void ChainRunState::SetActiveSkill(const std::string& name, const std::string& body) {
  std::lock_guard l(mu_);
  active_skills_[name] = body;
}

void ChainRunState::SetActiveSkillPolicy(const std::string& name,
                                         const SkillExecutionPolicy& policy) {
  std::lock_guard l(mu_);
  SkillExecutionPolicy p = policy;
  // Gives the stored policy a name even if the caller left it out.
  if (p.skill_name.empty()) p.skill_name = name;
  active_skill_policy_[name] = std::move(p);
}

// Hook scopes are not removed here; DelActiveSkillHooks takes them out and returns them.
void ChainRunState::DelActiveSkill(const std::string& name) {
  std::lock_guard l(mu_);
  active_skills_.erase(name);
  active_skill_policy_.erase(name);
}

void ChainRunState::DelActiveSkillPolicy(const std::string& name) {
  std::lock_guard l(mu_);
  active_skill_policy_.erase(name);
}

void ChainRunState::ClearActiveSkills() {
  std::lock_guard l(mu_);
  active_skills_.clear();
  active_skill_policy_.clear();
  active_skill_hooks_.clear();
}

std::map<std::string, std::string> ChainRunState::ActiveSkills() const {
  std::lock_guard l(mu_);
  return active_skills_;
}

std::map<std::string, SkillExecutionPolicy> ChainRunState::ActiveSkillPolicies() const {
  std::lock_guard l(mu_);
  std::map<std::string, SkillExecutionPolicy> out;
  for (const auto& [k, v] : active_skill_policy_) {
    SkillExecutionPolicy p = v;
    p.allowed_tools = CopyOrEmpty(v.allowed_tools);
    p.disallowed_tools = CopyOrEmpty(v.disallowed_tools);
    out.emplace(k, std::move(p));
  }
  return out;
}

void ChainRunState::SetActiveSkillHooks(const std::string& name,
                                        const std::vector<std::string>& scopes) {
  std::lock_guard l(mu_);
  std::map<std::string, std::string> m;
  for (size_t i = 0; i < scopes.size(); ++i) m[fmt::format("{}", i)] = scopes[i];
  active_skill_hooks_[name] = std::move(m);
}

std::vector<std::string> ChainRunState::ActiveSkillHooks(const std::string& name) const {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  auto it = active_skill_hooks_.find(name);
  if (it == active_skill_hooks_.end()) return out;
  for (const auto& [k, v] : it->second) out.push_back(v);
  return out;
}

// Removes the scopes and returns them in one step, so a second call for the same name gets an
// empty list.
std::vector<std::string> ChainRunState::DelActiveSkillHooks(const std::string& name) {
  std::lock_guard l(mu_);
  std::vector<std::string> out;
  auto it = active_skill_hooks_.find(name);
  if (it == active_skill_hooks_.end()) return out;
  for (const auto& [k, v] : it->second) out.push_back(v);
  active_skill_hooks_.erase(it);
  return out;
}

void ChainRunState::SetActiveEpisodeStart(int64_t sequence) {
  std::lock_guard l(mu_);
  active_episode_start_ = sequence;
  // A separate flag is needed because 0 is also what the sequence holds after clearing.
  has_active_episode_ = true;
}

std::pair<int64_t, bool> ChainRunState::ActiveEpisodeStart() const {
  std::lock_guard l(mu_);
  return {active_episode_start_, has_active_episode_};
}

void ChainRunState::ClearActiveEpisodeStart() {
  std::lock_guard l(mu_);
  active_episode_start_ = 0;
  has_active_episode_ = false;
}

AutoRecallSnapshot ChainRunState::SetAutoRecall(const std::string& text, const std::string& query,
                                                int64_t sequence) {
  std::lock_guard l(mu_);
  auto_recall_.text = std::string(utf8::TrimSpace(text));
  auto_recall_.query = std::string(utf8::TrimSpace(query));
  auto_recall_.seq = sequence;
  auto_recall_.at = clock_->Now();
  // The number changes even if the same text is set again, so two snapshots can be told apart. The
  // copy is returned under the same lock and so belongs to this very call.
  ++auto_recall_.generation;
  return auto_recall_;
}

AutoRecallSnapshot ChainRunState::GetAutoRecall() const {
  std::lock_guard l(mu_);
  return auto_recall_;
}

// The generation is kept, so the next recall does not reuse the number of an earlier one.
void ChainRunState::ClearAutoRecall() {
  std::lock_guard l(mu_);
  auto_recall_.text.clear();
  auto_recall_.query.clear();
  auto_recall_.seq = 0;
  auto_recall_.at = {};
}

// Most lookups can share the lock. The inner block releases it first, since a shared lock cannot
// be turned into an exclusive one.
std::shared_ptr<ChainRunState> ChainStateManager::Get(const std::string& chain_id) {
  {
    std::shared_lock l(mu_);
    auto it = states_.find(chain_id);
    if (it != states_.end()) return it->second;
  }
  std::unique_lock l(mu_);
  // Another thread may have created the state between the two locks. Without this second look, the
  // caller would get a new object that is not the one in the map.
  auto it = states_.find(chain_id);
  if (it != states_.end()) return it->second;
  auto s = std::make_shared<ChainRunState>(chain_id, clock_);
  states_.emplace(chain_id, s);
  return s;
}

// Callers that still hold the pointer keep the old state, while the next Get creates a fresh one.
void ChainStateManager::Delete(const std::string& chain_id) {
  std::unique_lock l(mu_);
  states_.erase(chain_id);
}

std::vector<std::shared_ptr<ChainRunState>> ChainStateManager::All() const {
  std::shared_lock l(mu_);
  std::vector<std::shared_ptr<ChainRunState>> out;
  for (const auto& [k, v] : states_) out.push_back(v);
  return out;
}

}  // namespace mavrel::brain
