// CallRace: when one call of the gateway starts its next candidate beside the attempts that
// run, when the call is stalled, and whom it starts again. It reads no clock: every decision
// takes the time it is made at, so the call path runs it on the real clock and tests on a
// simulated one.
//
//   CallRace race({.ask_every = std::chrono::seconds(10)});
//   size_t a = race.Started(/*candidate=*/0, quiet_from, delay);
//   race.Worked(a, now);                    // a chunk of reasoning: A is at work
//   CallRace::Step s = race.Decide(now, /*candidate_left=*/true);
//   if (s.start_next) ...;                  // A brought nothing for its race delay
//
// An attempt is raced on silence: the next candidate starts when the newest attempt has
// brought nothing, answer or work, for its race delay since its last chunk (or since the start
// of its model's silence, which attempts its callers cut short do not end). A stream that
// reasons and then stops is thus raced like one that never spoke. Work alone is no answer
// either: an attempt that has brought only work for kWorkRaceMultiple race delays since its
// silence began is raced as well, so reasoning without end does not hold the call to the
// attempt's total limit. Only silence stalls a call: an attempt at work is not restarted.
//
// Thread safety: none; the call that owns it serialises every use.
#ifndef MAVREL_LLM_RACE_H_
#define MAVREL_LLM_RACE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace mavrel::llm {

// An attempt that brings work but no answer is raced after this many race delays.
inline constexpr int64_t kWorkRaceMultiple = 4;

class CallRace {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Options {
    // How often a stalled call asks for probes of its route's models.
    std::chrono::nanoseconds ask_every{std::chrono::seconds(10)};
  };

  // What the call does next.
  struct Step {
    bool start_next = false;  // start the next available candidate beside the others
    bool stalled = false;     // every attempt has gone its race delay with none left to start
    bool ask_probes = false;  // stalled, and time to ask for probes of the route's models
    std::optional<TimePoint> wake_at;  // decide again then (nullopt: on the next result)
  };

  explicit CallRace(Options options) : ask_every_(options.ask_every) {}

  // An attempt on `candidate` started; its silence counts from `quiet_from` (its start, or
  // the start of its model's silence). A `delay` of zero or less: never raced. The attempt's
  // number.
  size_t Started(size_t candidate, TimePoint quiet_from, std::chrono::nanoseconds delay);
  // The attempt brought work (a chunk that is no answer yet) at `at`.
  void Worked(size_t attempt, TimePoint at);
  // The attempt has ended (a result, whatever it was).
  void Ended(size_t attempt);

  // The decision at `now`: `candidate_left` when another candidate could be started; `live`
  // false once the call's budget has ended (nothing is started then).
  Step Decide(TimePoint now, bool candidate_left, bool live = true);

  // When the attempt is raced (nullopt: never, or it has ended): its race delay after its last
  // chunk, and at the latest kWorkRaceMultiple race delays after its silence began.
  std::optional<TimePoint> RaceAt(size_t attempt) const;

  // When the attempt has brought nothing at all, not even work, for its race delay by `now`:
  // since when it has been silent (its `quiet_from`); nullopt otherwise.
  std::optional<TimePoint> SilentSince(size_t attempt, TimePoint now) const;

  // Of the candidates whose probe answered while the call was stalled, those to start again:
  // each candidate once per call.
  std::vector<size_t> Restart(const std::vector<size_t>& answered);

 private:
  struct Run {
    size_t candidate = 0;
    TimePoint quiet_from{};
    std::optional<TimePoint> last_work;
    std::chrono::nanoseconds delay{0};
    bool ended = false;
  };
  // When the attempt's race delay has passed since its last chunk (nullopt: never raced, or
  // ended): the silence a stall is judged on.
  std::optional<TimePoint> QuietUntil(const Run& r) const;

  const std::chrono::nanoseconds ask_every_;
  std::vector<Run> runs_;
  std::set<size_t> restarted_;
  std::optional<TimePoint> next_ask_;
};

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_RACE_H_
