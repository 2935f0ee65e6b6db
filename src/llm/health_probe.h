// HealthProber: brings cooled channels and channel models with automatic health checks back
// into service. A background worker looks every 5 s for models whose probe is due and sends
// each a one-word chat request through its provider client; the operator can also probe one
// model on demand or clear its cool-down by hand.
//
//   HealthProber prober({.router = &router, .health = &health,
//                        .clients = [this](const models::ModelConfig& c) { return Client(c); },
//                        .merge_extra = [](const std::string& e) { return MergeExtra(e); }});
//   prober.Start(ctx);   // once, after the first snapshot
//   ...
//   prober.Stop();       // cancels the worker and waits for it
//
// Thread safety: safe for concurrent use; probes of the worker run one after another, while
// ProbeModel and ClearCooldown may run beside it (every step copies records under the health
// store's lock, the last store wins). Router, HealthStore and the client lookup must outlive
// the prober; the destructor stops the worker.
#ifndef MAVREL_LLM_HEALTH_PROBE_H_
#define MAVREL_LLM_HEALTH_PROBE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/task.h"
#include "src/llm/health.h"
#include "src/llm/pace.h"
#include "src/llm/routing.h"
#include "src/llm/types.h"
#include "src/models/llm.h"

namespace mavrel::llm {

// The cached provider client of a candidate; nullptr when its protocol has no adapter.
using ClientLookup = std::function<std::shared_ptr<ModelClient>(const models::ModelConfig&)>;
// The request's extra settings for a model's extra JSON and no call options.
using ExtraMerger = std::function<nlohmann::json(const std::string& model_extra_json)>;

// The limits a model's calls of a purpose have (its own, else the settings' for the purpose,
// else the defaults); an empty purpose: the settings' global ones.
using TrafficLimits =
    std::function<LLMTimeoutConfig(const models::ModelConfig&, std::string_view purpose)>;

// What a probe is for: it decides the limits the probe runs under (HealthProber::ProbeLimits)
// and how it is spaced.
struct ProbeFor {
  // The purpose whose caller waits for the model, or whose pace the probe measures; empty:
  // none.
  std::string purpose;
  // A caller of `purpose` waits: the probe is spaced kProbeSpacing whatever the ladder says.
  bool waiting = false;
  // The probe measures how long the model takes on `purpose` now.
  bool measure = false;
  // The operator's probe: the channel's health-check limit, whatever the model's calls take.
  bool by_operator = false;
};

// How often a call whose attempts have all gone silent asks for probes of its route's models.
inline constexpr std::chrono::seconds kProbeNowInterval = kProbeSpacing;

// What the end of a probe of `candidate` does to its records, the one rule for every probe:
// an answer makes the channel and the model healthy (a time-out's streak stays until a call
// succeeds); a failure is charged by the failure decision, and one without a charge takes
// back only the probe's own mark (`before`, from MarkProbing), so a charge made while the
// probe ran stays; an unanswered probe moves next_probe_at up the ladder; any other failure of
// a model held for a time-out turns the hold into an ordinary cool-down. The record hears the
// result (PaceBoard::ProbeEnded; `measured`: the purpose whose pace the probe measured).
ProbeResult SettleProbe(HealthStore& health, PaceBoard& pace, const Context& ctx,
                        std::string_view source, const models::ModelConfig& candidate,
                        HealthStore::ProbeRecords before, const std::optional<Error>& error,
                        std::chrono::milliseconds elapsed,
                        std::optional<std::string_view> measured,
                        std::chrono::system_clock::time_point now);

class HealthProber {
 public:
  struct Options {
    Router* router = nullptr;       // not owned, required
    HealthStore* health = nullptr;  // not owned, required
    ClientLookup clients;           // required
    ExtraMerger merge_extra;        // empty: the probe sends no extra settings
    const Clock* clock = nullptr;   // not owned; nullptr is the real clock
    std::chrono::milliseconds tick{5000};  // the worker's pass interval
    // Not owned; the record whose probe rule spaces every probe but the operator's. nullptr:
    // a board of the prober's own.
    PaceBoard* pace = nullptr;
    // Empty: kDefaultLimits for every purpose.
    TrafficLimits traffic_limits;
    // Called with the channel-model id after each probe that was answered; must not block.
    std::function<void(int64_t channel_model_id)> on_answer;
  };

  // What ProbeNow asks for. Whatever it is, a model is probed only when the record's probe
  // rule says a probe is due (PaceBoard::ProbeDue): for a caller that waits, kProbeSpacing
  // after the last probe and past the caller's limits of any probe in flight; otherwise none
  // in flight and the ladder's time reached, the same rule as the scheduled passes'.
  enum class Why {
    // The models that are unavailable now (cooling or being probed): a call of the purpose
    // found no candidate, and its caller waits.
    kUnavailable,
    // Every model given: a call of the purpose whose attempts have all gone silent asks
    // whether a provider has come back.
    kStalled,
    // Every model given: how long the model takes to answer now on the purpose it lost a race
    // of (nobody waits for it).
    kMeasure,
  };

  // The outcome of one probe.
  struct ProbeOutcome {
    std::chrono::nanoseconds elapsed{0};
    std::optional<Error> error;
    ProbeResult result = ProbeResult::kAnswered;
  };

  // What ProbeModel reports: `result` holds "ok", "channel_model_id", "latency_ms" and, on a
  // failed probe, "error"; it is null when no probe ran. `error` is the probe's error.
  struct ProbeReport {
    nlohmann::json result;
    std::optional<Error> error;
  };

  explicit HealthProber(Options options);
  ~HealthProber();  // Stop()
  HealthProber(const HealthProber&) = delete;
  HealthProber& operator=(const HealthProber&) = delete;

  // Starts the worker once (later calls do nothing); it runs until `ctx` ends or Stop().
  // The first pass runs one tick after the start.
  void Start(const Context& ctx);
  // Cancels the worker and waits until it has ended. Idempotent.
  void Stop();

  // One pass: probes, in ascending channel-model id, every model on an auto-health channel
  // whose channel or model record is due.
  void RunDueHealthChecks(const Context& ctx);

  // Probes one model of the snapshot under ProbeLimits(model, why) and moves its records:
  // healthy on success, cooled further on a charged failure, restored on a failure without
  // charge. A probe that gets no answer (a time-out, a refused connection) is not due again
  // on schedule before the next rung of the pace ladder; one that fails otherwise lets a
  // time-out-held model back at the end of its cool-down. The record hears how the probe
  // ended (PaceBoard::ProbeEnded, with the purpose it measured); whether it may start is its
  // callers' to ask.
  ProbeOutcome ProbePhysicalModel(const Context& ctx, std::string_view source,
                                  const RuntimeModel& model, const ProbeFor& why = {});

  // The limits a probe of `model` for `why` runs under, the one rule for every probe: the
  // limits the model's calls of the purpose have when a caller of it waits or its pace there is
  // measured; with no purpose, those of its calls at the global settings for a model held back
  // for calls that timed out (a probe that cannot take as long as its calls would keep a slow
  // model out for good); otherwise, and for the operator, the channel's health-check limit, at
  // least 5 s. The total is always set: every probe ends.
  LLMTimeoutConfig ProbeLimits(const RuntimeModel& model, const ProbeFor& why) const;
  // How long a probe under `limits` can take to answer at all: its first-response limit, else
  // its total. A waiting caller gives a try up after this or kProbeSpacing, whichever is
  // shorter.
  static std::chrono::nanoseconds AnswerLimit(const LLMTimeoutConfig& limits);

  // Probes at once, each on a task of its own, the models of `models` that `why` selects and
  // whose probe is due (for a call that found no candidate: the first answer after an outage
  // need not wait for a cool-down's end). `purpose`: the purpose a kMeasure probe measures.
  // Does nothing before Start or after Stop.
  void ProbeNow(const std::vector<RuntimeModel>& models, Why why = Why::kUnavailable,
                std::string_view purpose = {});

  // The probes running on tasks of their own (the worker's loop aside), and how many of its
  // tasks have finished.
  std::pair<size_t, size_t> ProbeTasks() const;

  // Operator actions. Both fail with "channel model %d not found" for a model that is not in
  // the snapshot (deleted, disabled, stale or on a disabled channel).
  Status ClearCooldown(const Context& ctx, int64_t channel_model_id);
  ProbeReport ProbeModel(const Context& ctx, int64_t channel_model_id);

 private:
  void Loop(const Context& ctx);
  std::chrono::steady_clock::time_point SteadyNow() const;
  // Whether `model` is held back for a call's time-out (its probe takes traffic limits).
  bool HeldForTimeout(const RuntimeModel& model) const;
  // How the record spaces a probe for `why` (see ProbeAsk).
  ProbeAsk AskFor(const RuntimeModel& model, const ProbeFor& why) const;
  // A probe under the probe rule: none when it is not due; else the probe, and its result
  // told to the record.
  void SpacedProbe(const Context& ctx, const RuntimeModel& model, const ProbeFor& why);
  // The probe once StartProbe has marked it with `ticket`, and its result told to the record.
  void RunStartedProbe(const Context& ctx, const RuntimeModel& model, const ProbeFor& why,
                       ProbeTicket ticket);
  // Starts a spaced probe on a task when it is due. REQUIRES: mu_.
  void LaunchLocked(const RuntimeModel& model, const ProbeFor& why);

  Router* const router_;
  HealthStore* const health_;
  const ClientLookup clients_;
  const ExtraMerger merge_extra_;
  const Clock* const clock_;
  const std::chrono::milliseconds tick_;
  std::unique_ptr<PaceBoard> own_pace_;  // when none was given
  PaceBoard* const pace_;
  const TrafficLimits traffic_limits_;
  const std::function<void(int64_t)> on_answer_;

  mutable std::mutex mu_;
  bool started_ = false;  // GUARDED_BY(mu_)
  std::unique_ptr<TaskGroup> worker_;  // GUARDED_BY(mu_); last: stops before the rest
};

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_HEALTH_PROBE_H_
