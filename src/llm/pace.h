// PaceBoard: the availability record of every channel model, kept in memory across calls and
// the place that decides when and in what order a model is asked (whether is the health
// store's). Per purpose it holds how long the model's recent answers took (a typical value that
// ages), its current silence (consecutive attempts that ended without content, those its
// callers cancelled included), and how long it stays behind the route's other models after it
// lost a race or broke a stream. Per model it holds whether it has stalled (silent past a
// purpose's race delay: then it counts as stalled on every purpose until it brings content),
// and the probes: how many in a row went unanswered, when the next one may start on the
// ladder, when the last one started and which are in flight.
//
//   PaceBoard pace({.first_rung = std::chrono::seconds(30), .clock = clock});
//   auto order = pace.Order(purpose, candidates);          // who is asked first
//   auto delay = pace.RaceDelay(purpose, model, hedge);    // when the next one is started beside
//   if (ProbeTicket t = pace.StartProbe(model)) {
//     ...; pace.ProbeEnded(model, ProbeResult::kMissed); pace.ProbeReleased(model, t);
//   }
//   pace.Answered(purpose, model, took);                   // a call answered
//
// What the health store persists (cool-downs, streaks, next_probe_at) is written from what this
// board decides: a probe that goes unanswered moves next_probe_at to ProbeRung's time.
//
// A model id of 0 (a candidate without a channel model) is never recorded.
//
// Thread safety: safe for concurrent use (one mutex, held for map look-ups only).
#ifndef MAVREL_LLM_PACE_H_
#define MAVREL_LLM_PACE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/clock.h"
#include "src/models/llm.h"

namespace mavrel::llm {

// How many recent answers of a model on one purpose are kept for its typical answer time.
inline constexpr size_t kPaceAnswers = 5;
// An answer older than this says nothing of the model's pace any more.
inline constexpr std::chrono::minutes kPaceMaxAge{10};
// The fitted race delay is at most this many hedge delays.
inline constexpr int64_t kRaceDelayCap = 2;
// Probes of one model are at least this far apart; while a caller waits for the model, its
// probes start this far apart whatever the ladder says.
inline constexpr std::chrono::seconds kProbeSpacing{10};
// Entries kept before expired demotions and long-quiet models are dropped.
inline constexpr size_t kMaxPaceEntries = 4096;

// How a probe ended, as far as the record is concerned.
enum class ProbeResult {
  kAnswered,  // the model answered
  kMissed,    // no answer at all: a time-out or a refused connection
  kRefused,   // an answer, though not a greeting (an error status, an empty answer)
  kStopped,   // the prober stopped it: it says nothing of the model
};

// Who asks for a probe, as far as its spacing goes.
struct ProbeAsk {
  // A caller waits for the model: the probe starts kProbeSpacing after the last one that
  // started, whatever the ladder says, and a probe in flight for `waiting` or longer (past the
  // limits of the caller's purpose, or kProbeSpacing) is given up for it and holds nothing
  // back. nullopt: nobody waits; one probe at a time, on the ladder.
  std::optional<std::chrono::nanoseconds> waiting;
  // The operator's probe: it starts whatever the rule says (it is still in flight for Order).
  bool force = false;
};

// The mark of a started probe; 0: no probe started.
using ProbeTicket = uint64_t;

class PaceBoard {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Options {
    // First rung of the ladder a lost race demotes on and unanswered probes are spaced on
    // (doubling, at most ten times it).
    std::chrono::milliseconds first_rung{30000};
    // Not owned; nullptr is the real clock.
    const Clock* clock = nullptr;
  };

  explicit PaceBoard(Options options);
  PaceBoard(const PaceBoard&) = delete;
  PaceBoard& operator=(const PaceBoard&) = delete;

  TimePoint Now() const { return clock_->SteadyNow(); }

  // --- Decisions ---------------------------------------------------------------------------

  // `candidates` in the order they are asked on `purpose`: those behind the others (a lost race
  // lately, a stream broken on the last call, a probe in flight, whose answer tells more than a
  // call would wait for) after the rest, each group in route order. A
  // broken stream's demotion lasts one call: it is used up unless `peek` (sizing the call that
  // will take it).
  std::vector<models::ModelConfig> Order(std::string_view purpose,
                                         std::vector<models::ModelConfig> candidates,
                                         bool peek = false);
  // How long an attempt on `model` may bring nothing before the next candidate is started
  // beside it: the hedge delay, stretched to 1.5 times the model's typical answer on
  // `purpose` (at most kRaceDelayCap hedge delays); the plain hedge delay while its silent run
  // there includes an attempt that its caller cut short (a pre-empted think waits no longer
  // than the hedge delay for its answer). Zero or less stays as it is (never raced).
  std::chrono::nanoseconds RaceDelay(std::string_view purpose, int64_t model,
                                     std::chrono::nanoseconds hedge) const;
  // Where the silence of an attempt on `model` that starts at `start` counts from: the start of
  // the model's stall when it has stalled on any purpose and brought no content since; else the
  // start of its current silence on `purpose` when its last silent attempt there ended less
  // than `gap` before `start` (a caller that cancels and asks again at once does not restart
  // the wait); else `start`.
  TimePoint SilenceAnchor(std::string_view purpose, int64_t model, TimePoint start,
                          std::chrono::nanoseconds gap) const;
  // Whether a probe of `model` asked for as `ask` may start now (see ProbeAsk).
  bool ProbeDue(int64_t model, const ProbeAsk& ask = {}) const;

  // --- Results -----------------------------------------------------------------------------

  // An attempt on `model` for `purpose` from `start` ended at `end` without content;
  // `cut_by_caller` when its caller cancelled it. It continues the model's silence there when
  // the last silent attempt ended less than `gap` before `start`. A silence that lasted two
  // gaps (the race delay) is a stall of the model (Stalled).
  void Silent(std::string_view purpose, int64_t model, TimePoint start, TimePoint end,
              std::chrono::nanoseconds gap, bool cut_by_caller = false);
  // An attempt on `model` has been silent since `since` for its purpose's race delay: the
  // model counts as stalled on every purpose until it brings content.
  void Stalled(int64_t model, TimePoint since);
  // A call of `purpose` on `model` brought content after `took`: its silence there and its
  // stall are over, the answer time noted, its run of lost races there ended.
  void Answered(std::string_view purpose, int64_t model, std::chrono::milliseconds took);
  // `model` was overtaken on `purpose`: it goes behind the route's other candidates for the
  // next rung of the ladder.
  void LostRace(std::string_view purpose, int64_t model);
  // A stream of `purpose` on `model` broke after its first chunk: the next call tries the
  // others first.
  void BrokeStream(std::string_view purpose, int64_t model);

  // Marks a probe of `model` as started when it is due (ProbeDue) and returns its mark; 0, and
  // nothing marked, when it is not. Model 0 is always due and never marked.
  ProbeTicket StartProbe(int64_t model, const ProbeAsk& ask = {});
  // A probe of `model` has ended (whoever started it). An unanswered one moves the next probe
  // up the ladder; any other waits kProbeSpacing, and an answer ends the model's stall. A probe
  // that measured `measured`'s pace (it ran under the model's traffic limits after a lost race
  // there) and was answered after `took` adds that answer to the purpose's pace; a probe changes
  // nothing else.
  void ProbeEnded(int64_t model, ProbeResult result, std::chrono::milliseconds took = {},
                  std::optional<std::string_view> measured = std::nullopt);
  // The probe StartProbe marked with `ticket` is no longer in flight.
  void ProbeReleased(int64_t model, ProbeTicket ticket);
  // Whether a probe of `model` is in flight.
  bool ProbeInFlight(int64_t model) const;
  // When the next probe of `model` may start (nullopt: whenever).
  std::optional<TimePoint> NextProbe(int64_t model) const;

  // --- Readings ----------------------------------------------------------------------------

  // The typical recent answer time of `model` on `purpose` (the median of its answers younger
  // than kPaceMaxAge); zero when none is known.
  std::chrono::milliseconds TypicalAnswer(std::string_view purpose, int64_t model) const;
  // Whether `model` is behind the others on `purpose` now.
  bool Demoted(std::string_view purpose, int64_t model) const;
  // Since when `model` has stalled (nullopt: it has not, or it brought content since).
  std::optional<TimePoint> StalledSince(int64_t model) const;
  // The lost races in a row of `model` on `purpose`.
  int64_t LostRaces(std::string_view purpose, int64_t model) const;
  // The probes in a row `model` left unanswered.
  int64_t ProbeMisses(int64_t model) const;
  // The ladder's rung for `n` misses or lost races in a row.
  std::chrono::milliseconds Rung(int64_t n) const;

 private:
  struct Sample {
    int64_t ms = 0;
    TimePoint at{};
  };
  struct PurposePace {
    std::array<Sample, kPaceAnswers> answers{};
    size_t answers_n = 0;  // filled entries (a ring once full)
    size_t next = 0;
    std::optional<TimePoint> silent_since;
    TimePoint silent_until{};  // end of the last silent attempt
    bool cut = false;          // an attempt of the current silent run was cut by its caller
    TimePoint demoted_until{};
    int64_t lost_races = 0;
    bool broke_stream = false;  // behind the others for the next call
  };
  struct ModelPace {
    std::map<std::string, PurposePace, std::less<>> purposes;
    std::optional<TimePoint> stalled_since;
    int64_t probe_misses = 0;
    std::optional<TimePoint> next_probe;         // the ladder's
    std::optional<TimePoint> last_probe;         // the start of the newest probe
    std::map<ProbeTicket, TimePoint> in_flight;  // by mark: when each started
    TimePoint touched{};
  };
  static bool DueLocked(const ModelPace& m, const ProbeAsk& ask, TimePoint now);
  const PurposePace* FindLocked(std::string_view purpose, int64_t model) const;
  PurposePace& AtLocked(std::string_view purpose, int64_t model, TimePoint now);
  void AddSampleLocked(PurposePace& p, int64_t ms, TimePoint now);
  void PruneLocked(TimePoint now);

  const std::chrono::milliseconds first_rung_;
  const Clock* const clock_;
  mutable std::mutex mu_;
  std::map<int64_t, ModelPace> models_;  // GUARDED_BY(mu_)
  ProbeTicket tickets_ = 0;              // GUARDED_BY(mu_)
};

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_PACE_H_
