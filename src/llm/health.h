// HealthStore: the runtime health of every channel and channel model, kept in memory for the
// call path, route resolution and the probe worker, and saved to llm_channel_runtime_states,
// llm_model_runtime_states and llm_health_events.
//
//   HealthStore health({.database = db, .clock = clock});
//   MAVREL_RETURN_IF_ERROR(health.Load(ctx));
//   if (!health.ModelConfigAvailable(candidate)) continue;  // cooling or being probed
//   FailureDecision d = health.HandleModelFailure(ctx, err, kSourceTraffic, candidate);
//   health.RecordModelSuccess(kSourceTraffic, latency_ms, candidate);
//
// Candidates are the ModelConfig views that route resolution hands out (their channel_id,
// channel_model_id and auto_health_enabled fields are read). A record is created on first use
// and kept for the life of the store.
//
// Thread safety: safe for concurrent use. One reader-writer lock guards both maps and is held
// only while records are copied; saving and event writing run afterwards on the caller's
// thread, each under a 5-second limit of its own. A failed save is logged as a warning and
// otherwise ignored. The database (when given) must outlive the store.
#ifndef MAVREL_LLM_HEALTH_H_
#define MAVREL_LLM_HEALTH_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/db/database.h"
#include "src/llm/errors.h"
#include "src/llm/failure.h"
#include "src/logging/logging.h"
#include "src/models/llm.h"

namespace mavrel::llm {

// The bytes of an error text kept in last_error and in the event message.
inline constexpr size_t kMaxHealthErrorBytes = 1000;
// Message of the events written when a probe ends without a charged failure.
inline constexpr std::string_view kProbeRestoreMessage = "probe did not change health";

// The first rung of the cool-down after a call's attempt timed out.
inline constexpr std::chrono::milliseconds kTimeoutCooldown{30000};

// Whether a record is held back for calls that timed out: only a probe brings it back.
template <typename R>
bool CooledForTimeout(const R& record) {
  return HoldOf(record.state, record.last_error_code) == Hold::kTimeout;
}

class HealthStore {
 public:
  struct Options {
    // Not owned, must outlive the store; nullptr keeps the states in memory only.
    db::Database* database = nullptr;
    // Not owned; nullptr is the real clock.
    const Clock* clock = nullptr;
    // Warnings of failed saves; default: the logger of component "llm".
    std::optional<logging::Logger> log;
    // First rung of the cool-down after a call's attempt timed out (TimeoutCooldownFor);
    // zero or less: kTimeoutCooldown.
    std::chrono::milliseconds timeout_cooldown{0};
  };

  // The channel's and the model's records as they were before a probe started, and the
  // marks of the probe's own change of each (a record changed since has a newer mark).
  struct ProbeRecords {
    models::LLMChannelRuntimeState channel;
    models::LLMModelRuntimeState model;
    uint64_t channel_mark = 0;
    uint64_t model_mark = 0;
  };

  explicit HealthStore(Options options);
  HealthStore(const HealthStore&) = delete;
  HealthStore& operator=(const HealthStore&) = delete;

  // Reads both tables into memory (channels first); a failure returns the database error
  // before anything in memory changes. Without a database it does nothing.
  Status Load(const Context& ctx);

  // Decides (DecideFailure) and, for a decision that cools, charges the record of its scope:
  // streak up by one, "cooling" for the ladder's time, next probe after ProbeDelay. The record
  // of the other scope is not touched. A candidate without channel id (or, for scope "model",
  // without channel-model id) gets the decision but no state change.
  FailureDecision HandleModelFailure(const Context& ctx, const std::optional<Error>& err,
                                     std::string_view source,
                                     const models::ModelConfig& candidate);

  // Makes the candidate's channel and model "healthy" (only when both ids are set); records
  // that were not healthy before are saved, with an event.
  void RecordModelSuccess(std::string_view source, int64_t latency_ms,
                          const models::ModelConfig& candidate);
  // The same for a probe's answer, except that a model cooled for calls that timed out keeps
  // its failure streak (and "timeout" as its last error code) until a call succeeds.
  void RecordProbeSuccess(std::string_view source, int64_t latency_ms,
                          const models::ModelConfig& candidate);

  // False when the candidate's channel or model record blocks (see Available); true when
  // either id is 0.
  bool ModelConfigAvailable(const models::ModelConfig& candidate) const;

  // Whether neither record blocks now: a record blocks when its state is "cooling" or
  // "probing" and it was cooled for a time-out, or auto-health is on, or it has no
  // cooldown_until, or now is before it.
  bool Available(int64_t channel_id, int64_t channel_model_id, bool auto_health) const;

  // Probe bookkeeping (see HealthProber). MarkProbing moves "cooling"/"probing" records to
  // "probing" and empty ones to "unknown", sets last_probe_at, saves both and returns both as
  // they were. RestoreProbeState takes back only the probe's own mark: a record that nothing
  // changed since the probe began is put back as it was and saved from "probing" with the
  // message "probe did not change health"; one that a call charged or cleared meanwhile keeps
  // what the call wrote.
  ProbeRecords MarkProbing(std::string_view source, const models::ModelConfig& candidate);
  void RestoreProbeState(std::string_view source, const models::ModelConfig& candidate,
                         ProbeRecords before);

  // After a probe that got no answer: the channel's and the model's records that are cooling or
  // being probed are not due again before `at` (a later next_probe_at stays).
  void DeferProbe(const models::ModelConfig& candidate,
                  std::chrono::system_clock::time_point at);
  // After a probe that failed otherwise than by a time-out or a refused connection: a model
  // record held back for a call's time-out becomes an ordinary cool-down with `code` as its
  // last error code, so traffic comes back at its end (or through a probe with auto-health).
  void ReleaseTimeoutBlock(std::string_view source, const models::ModelConfig& candidate,
                           std::string_view code, std::string_view message);

  // Copies of the records (nullopt when there is none).
  std::optional<models::LLMChannelRuntimeState> ChannelState(int64_t channel_id) const;
  std::optional<models::LLMModelRuntimeState> ModelState(int64_t channel_model_id) const;
  std::map<int64_t, models::LLMChannelRuntimeState> ChannelStates() const;
  std::map<int64_t, models::LLMModelRuntimeState> ModelStates() const;

  // Saving a record and writing its event; an event is written only when `from_state`
  // differs from the record's state text or the source is "manual".
  void PersistChannelState(std::string_view source, std::string_view from_state,
                           std::string_view message,
                           const models::LLMChannelRuntimeState& record);
  void PersistModelState(int64_t channel_id, std::string_view source,
                         std::string_view from_state, std::string_view message,
                         const models::LLMModelRuntimeState& record);
  void WriteHealthEvent(const Context& ctx, int64_t channel_id,
                        std::optional<int64_t> channel_model_id, std::string_view source,
                        std::string_view from_state, std::string_view to_state,
                        std::string_view error_code, std::string_view message);

 private:
  std::chrono::system_clock::time_point Now() const;
  void RecordSuccess(std::string_view source, int64_t latency_ms,
                     const models::ModelConfig& candidate, bool probe);

  db::Database* const db_;
  const Clock* const clock_;
  const logging::Logger log_;
  const std::chrono::milliseconds timeout_cooldown_;

  // A new mark for a record that changes. REQUIRES: mu_ held exclusively.
  uint64_t NextMarkLocked() { return ++marks_; }

  mutable std::shared_mutex mu_;
  std::map<int64_t, models::LLMChannelRuntimeState> channels_;  // GUARDED_BY(mu_)
  std::map<int64_t, models::LLMModelRuntimeState> models_;      // GUARDED_BY(mu_)
  // The mark of each record's last change; GUARDED_BY(mu_).
  std::map<int64_t, uint64_t> channel_marks_;
  std::map<int64_t, uint64_t> model_marks_;
  uint64_t marks_ = 0;  // GUARDED_BY(mu_)
};

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_HEALTH_H_
