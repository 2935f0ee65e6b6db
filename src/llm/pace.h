// PaceBoard: what the gateway has learnt of each channel model's pace, kept in memory across
// calls and updated by calls and probes alike: when its current silence began (consecutive
// attempts that ended without content, those its callers cancelled included), how long its
// recent answers took, how many probes in a row it left unanswered, and, per purpose, how long
// a model that lost a race is asked only after the route's other models. Hedging, the order of
// a route's candidates and the spacing of probes read it.
//
//   PaceBoard pace({.first_rung = std::chrono::seconds(30)});
//   auto anchor = pace.SilenceAnchor(model, start, gap);  // where its race delay counts from
//   pace.Answered(model, took);                           // content came: the silence is over
//   pace.LostRace("brain_thinking", model);               // asked after the others a while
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

namespace mavrel::llm {

// How many recent answers of a model are kept for its answer time.
inline constexpr size_t kPaceAnswers = 4;
// Entries kept before expired demotions and long-quiet models are dropped.
inline constexpr size_t kMaxPaceEntries = 4096;

class PaceBoard {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    // First rung of the ladder a lost race demotes on (doubling, at most ten times it).
    std::chrono::milliseconds first_rung{30000};
  };

  explicit PaceBoard(Options options);
  PaceBoard(const PaceBoard&) = delete;
  PaceBoard& operator=(const PaceBoard&) = delete;

  // Where the silence of an attempt on `model` that starts at `start` counts from: the start of
  // the model's current silence when its last silent attempt ended less than `gap` before
  // `start` (a caller that cancels and asks again at once does not restart the wait); else
  // `start`.
  Clock::time_point SilenceAnchor(int64_t model, Clock::time_point start,
                                  std::chrono::nanoseconds gap) const;
  // An attempt on `model` from `start` ended at `end` without content; it continues the
  // model's silence when the last silent attempt ended less than `gap` before `start`.
  void Silent(int64_t model, Clock::time_point start, Clock::time_point end,
              std::chrono::nanoseconds gap);
  // `model` brought content (a call's answer or first chunk, a probe's answer) after `took`:
  // its silence is over, its answer time noted, its missed probes forgotten.
  void Answered(int64_t model, std::chrono::milliseconds took);
  // The longest of the model's recent answer times; zero when none is known.
  std::chrono::milliseconds RecentAnswer(int64_t model) const;

  // `model` was overtaken on `purpose`: it goes behind the route's other candidates for the
  // next rung of the ladder (first rung, doubling with each race lost in a row, at most ten
  // times the first).
  void LostRace(std::string_view purpose, int64_t model);
  // `model` answered a call of `purpose`: its run of lost races there is over.
  void Won(std::string_view purpose, int64_t model);
  // Whether `model` is behind the others on `purpose` now.
  bool Demoted(std::string_view purpose, int64_t model) const;
  // The lost races in a row of `model` on `purpose`.
  int64_t LostRaces(std::string_view purpose, int64_t model) const;

  // A probe of `model` got no answer (a time-out or a refused connection); the number of such
  // probes in a row, this one included.
  int64_t ProbeMissed(int64_t model);
  // The ladder's rung for `n` misses or lost races in a row.
  std::chrono::milliseconds Rung(int64_t n) const;

 private:
  struct ModelPace {
    std::optional<Clock::time_point> silent_since;
    Clock::time_point silent_until{};  // end of the last silent attempt
    std::array<int64_t, kPaceAnswers> answers_ms{};
    size_t answers = 0;  // filled entries of answers_ms (a ring once full)
    size_t next = 0;
    int64_t probe_misses = 0;
    Clock::time_point touched{};
  };
  struct Demotion {
    Clock::time_point until{};
    int64_t streak = 0;
  };
  void PruneLocked(Clock::time_point now);

  const std::chrono::milliseconds first_rung_;
  mutable std::mutex mu_;
  std::map<int64_t, ModelPace> models_;  // GUARDED_BY(mu_)
  // purpose -> model -> its lost races there.
  std::map<std::string, std::map<int64_t, Demotion>, std::less<>> demoted_;  // GUARDED_BY(mu_)
  size_t demotions_ = 0;  // entries of demoted_'s maps; GUARDED_BY(mu_)
};

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_PACE_H_
