/*
 * Decides when a slow call should be raced by another candidate. Started returns an index into
 * runs_ that Worked and Ended take later; Decide weighs the live attempts and answers with a step:
 * start the next, wake later, or report a stall. Runs are appended and only marked ended, so
 * indexes stay valid.
 */
#include "src/llm/race.h"

#include <algorithm>

namespace mavrel::llm {

size_t CallRace::Started(size_t candidate, TimePoint quiet_from, std::chrono::nanoseconds delay) {
  runs_.push_back(Run{.candidate = candidate, .quiet_from = quiet_from, .delay = delay});
  return runs_.size() - 1;
}

void CallRace::Worked(size_t attempt, TimePoint at) {
  if (attempt >= runs_.size()) return;
  Run& r = runs_[attempt];
  if (!r.last_work || at > *r.last_work) r.last_work = at;
}

void CallRace::Ended(size_t attempt) {
  if (attempt < runs_.size()) runs_[attempt].ended = true;
}

std::optional<CallRace::TimePoint> CallRace::QuietUntil(const Run& r) const {
  if (r.ended || r.delay.count() <= 0) return std::nullopt;
  const TimePoint quiet = r.last_work ? std::max(r.quiet_from, *r.last_work) : r.quiet_from;
  return quiet + r.delay;
}

std::optional<CallRace::TimePoint> CallRace::RaceAt(size_t attempt) const {
  if (attempt >= runs_.size()) return std::nullopt;
  const Run& r = runs_[attempt];
  std::optional<TimePoint> at = QuietUntil(r);
  if (!at || !r.last_work) return at;
  // Work puts the race off, but only up to a cap. With quiet_from at 0, a 10 s delay and work at
  // 25 s, it comes at 35 s or at 10 s times kWorkRaceMultiple, whichever is earlier.
  return std::min(*at, r.quiet_from + r.delay * kWorkRaceMultiple);
}

std::optional<CallRace::TimePoint> CallRace::SilentSince(size_t attempt, TimePoint now) const {
  if (attempt >= runs_.size()) return std::nullopt;
  const Run& r = runs_[attempt];
  if (r.ended || r.last_work || r.delay.count() <= 0 || now < r.quiet_from + r.delay) {
    return std::nullopt;
  }
  return r.quiet_from;
}

CallRace::Step CallRace::Decide(TimePoint now, bool candidate_left, bool live) {
  Step step;
  std::optional<TimePoint> newest, quiet;
  bool any = false, all_raced = true;
  for (size_t i = 0; i < runs_.size(); ++i) {
    if (runs_[i].ended) continue;
    any = true;
    std::optional<TimePoint> at = RaceAt(i);
    if (!at) {
      all_raced = false;
      continue;
    }
    // Overwritten on each pass, so the last live attempt with a delay sets the time for starting
    // the next.
    newest = at;
    const TimePoint until = *QuietUntil(runs_[i]);
    quiet = quiet ? std::max(*quiet, until) : until;
  }
  if (!any || !live) return step;
  if (candidate_left && newest) {
    if (now >= *newest) {
      step.start_next = true;
    } else {
      step.wake_at = newest;
    }
    return step;
  }
  // One live attempt without a delay is enough to rule out a stall.
  if (!all_raced || !quiet) return step;
  if (now < *quiet) {
    step.wake_at = quiet;
    return step;
  }
  step.stalled = true;
  if (!next_ask_ || now >= *next_ask_) {
    step.ask_probes = true;
    next_ask_ = now + ask_every_;
  }
  step.wake_at = next_ask_;
  return step;
}

std::vector<size_t> CallRace::Restart(const std::vector<size_t>& answered) {
  std::vector<size_t> out;
  for (size_t c : answered) {
    // insert fails for a candidate already in restarted_, so duplicates and earlier restarts are
    // left out.
    if (restarted_.insert(c).second) out.push_back(c);
  }
  return out;
}

}  // namespace mavrel::llm
