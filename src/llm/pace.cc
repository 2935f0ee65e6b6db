/*
 * Keeps a per-model record of what calls and probes reported and derives from it the order of
 * candidates, the race delay and the times of probes. Silent, Stalled, Answered, LostRace and
 * BrokeStream write what Order, RaceDelay and SilenceAnchor read back. A probe passes through
 * StartProbe, then ProbeEnded for its outcome and ProbeReleased for its ticket; ProbeEnded alone
 * leaves it in flight. Helpers ending in Locked need mu_ held, and since that mutex is not
 * recursive, code holding it must not call a public method that locks.
 */
#include "src/llm/pace.h"

#include <algorithm>
#include <limits>

namespace mavrel::llm {

// A first rung of zero or less falls back to 30 s, because Rung multiplies it and would otherwise
// give no wait at all.
PaceBoard::PaceBoard(Options options)
    : first_rung_(options.first_rung.count() > 0 ? options.first_rung
                                                 : std::chrono::milliseconds(30000)),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()) {}

const PaceBoard::PurposePace* PaceBoard::FindLocked(std::string_view purpose,
                                                    int64_t model) const {
  auto it = models_.find(model);
  if (it == models_.end()) return nullptr;
  auto p = it->second.purposes.find(purpose);
  return p == it->second.purposes.end() ? nullptr : &p->second;
}

PaceBoard::PurposePace& PaceBoard::AtLocked(std::string_view purpose, int64_t model,
                                            TimePoint now) {
  // Pruning comes before the look-up, so it cannot erase the entry whose reference is returned.
  // That reference survives later inserts, as std::map does not move its nodes.
  PruneLocked(now);
  ModelPace& m = models_[model];
  m.touched = now;
  auto it = m.purposes.find(purpose);
  if (it == m.purposes.end()) it = m.purposes.emplace(std::string(purpose), PurposePace{}).first;
  return it->second;
}

// Once the ring is full the oldest answer is overwritten: the sixth sample lands in slot 0 while
// answers_n stays at 5.
void PaceBoard::AddSampleLocked(PurposePace& p, int64_t ms, TimePoint now) {
  p.answers[p.next] = Sample{.ms = std::max<int64_t>(ms, 0), .at = now};
  p.next = (p.next + 1) % kPaceAnswers;
  p.answers_n = std::min(p.answers_n + 1, kPaceAnswers);
}

std::vector<models::ModelConfig> PaceBoard::Order(std::string_view purpose,
                                                  std::vector<models::ModelConfig> candidates,
                                                  bool peek) {
  const TimePoint now = Now();
  std::lock_guard l(mu_);
  if (models_.empty()) return candidates;
  std::vector<models::ModelConfig> ahead, behind;
  for (models::ModelConfig& c : candidates) {
    bool back = false;
    if (c.channel_model_id != 0) {
      auto it = models_.find(c.channel_model_id);
      if (it != models_.end()) {
        // A probe in flight holds the model back on every purpose, whereas the marks read below
        // count for this purpose only.
        back = !it->second.in_flight.empty();
        auto p = it->second.purposes.find(purpose);
        if (p != it->second.purposes.end()) {
          back = back || p->second.broke_stream || now < p->second.demoted_until;
          // A real call uses the mark up here even if the model is also behind for another reason;
          // a peek must leave it for the call being sized.
          if (!peek) p->second.broke_stream = false;
        }
      }
    }
    (back ? behind : ahead).push_back(std::move(c));
  }
  // Both groups keep their route order, and no candidate is dropped: A, B, C with A demoted
  // becomes B, C, A.
  ahead.insert(ahead.end(), std::make_move_iterator(behind.begin()),
               std::make_move_iterator(behind.end()));
  return ahead;
}

std::chrono::nanoseconds PaceBoard::RaceDelay(std::string_view purpose, int64_t model,
                                              std::chrono::nanoseconds hedge) const {
  // This also protects the clamp below, whose upper bound would fall under its lower one for a
  // negative hedge.
  if (hedge.count() <= 0) return hedge;
  {
    // The lock ends with this block because TypicalAnswer takes the same mutex.
    std::lock_guard l(mu_);
    const PurposePace* p = FindLocked(purpose, model);
    if (p == nullptr) return hedge;
    if (p->silent_since && p->cut) return hedge;
  }
  const auto typical = std::chrono::duration_cast<std::chrono::nanoseconds>(
      TypicalAnswer(purpose, model));
  // With a 4 s hedge, a typical answer of 2 s gives 3 s and is raised to 4 s, 4 s gives 6 s, and
  // 10 s gives 15 s and is cut to 8 s. No known answer counts as zero and yields the plain hedge.
  return std::clamp(typical * 3 / 2, hedge, hedge * kRaceDelayCap);
}

PaceBoard::TimePoint PaceBoard::SilenceAnchor(std::string_view purpose, int64_t model,
                                              TimePoint start,
                                              std::chrono::nanoseconds gap) const {
  if (model == 0) return start;
  std::lock_guard l(mu_);
  if (auto m = models_.find(model); m != models_.end() && m->second.stalled_since) {
    return std::min(start, *m->second.stalled_since);
  }
  const PurposePace* p = FindLocked(purpose, model);
  if (p == nullptr || !p->silent_since) return start;
  // With a gap of 5 s and a last silence that ended at 100 s, a start at 103 s continues the run
  // and one at 105 s does not. Overlapping attempts make the difference negative and so continue
  // it too.
  if (start - p->silent_until >= gap) return start;
  return std::min(start, *p->silent_since);
}

bool PaceBoard::DueLocked(const ModelPace& m, const ProbeAsk& ask, TimePoint now) {
  if (ask.force) return true;
  if (!ask.waiting) {
    return m.in_flight.empty() && (!m.next_probe || now >= *m.next_probe);
  }
  // A caller waits: a probe that has run past the caller's limits is given up for it, and the
  // ladder, which paces probes nobody waits for, does not hold it back.
  for (const auto& [ticket, started] : m.in_flight) {
    if (now - started < *ask.waiting) return false;
  }
  // Spacing still applies after an old probe is given up: with `waiting` at 4 s, a probe started 6
  // s ago passes the loop, but the next must wait until 10 s have passed.
  return !m.last_probe || now - *m.last_probe >= kProbeSpacing;
}

bool PaceBoard::ProbeDue(int64_t model, const ProbeAsk& ask) const {
  if (model == 0) return true;
  const TimePoint now = Now();
  std::lock_guard l(mu_);
  auto it = models_.find(model);
  if (it == models_.end()) return true;
  return DueLocked(it->second, ask, now);
}

void PaceBoard::Silent(std::string_view purpose, int64_t model, TimePoint start, TimePoint end,
                       std::chrono::nanoseconds gap, bool cut_by_caller) {
  if (model == 0) return;
  std::lock_guard l(mu_);
  PurposePace& p = AtLocked(purpose, model, end);
  // A run of silent attempts carries its first start only while they follow each other.
  if (!p.silent_since || start - p.silent_until >= gap) {
    p.silent_since = start;
    p.cut = false;
  } else {
    // Concurrent attempts can end out of order, so the earliest start and, below, the latest end
    // are kept.
    p.silent_since = std::min(*p.silent_since, start);
  }
  p.cut = p.cut || cut_by_caller;
  p.silent_until = std::max(p.silent_until, end);
  // With a gap of 5 s, a run that began at 0 s becomes a stall once an attempt ends at 10 s or
  // later. A gap of zero or less never makes one.
  if (gap.count() > 0 && end - *p.silent_since >= gap * 2) {
    ModelPace& m = models_[model];
    m.stalled_since =
        m.stalled_since ? std::min(*m.stalled_since, *p.silent_since) : *p.silent_since;
  }
}

void PaceBoard::Stalled(int64_t model, TimePoint since) {
  if (model == 0) return;
  std::lock_guard l(mu_);
  PruneLocked(Now());
  ModelPace& m = models_[model];
  m.touched = Now();
  m.stalled_since = m.stalled_since ? std::min(*m.stalled_since, since) : since;
}

std::optional<PaceBoard::TimePoint> PaceBoard::StalledSince(int64_t model) const {
  std::lock_guard l(mu_);
  auto it = models_.find(model);
  return it == models_.end() ? std::nullopt : it->second.stalled_since;
}

void PaceBoard::Answered(std::string_view purpose, int64_t model,
                         std::chrono::milliseconds took) {
  if (model == 0) return;
  const TimePoint now = Now();
  std::lock_guard l(mu_);
  PurposePace& p = AtLocked(purpose, model, now);
  // The stall is cleared for the whole model, but silent runs on other purposes stay until those
  // purposes get an answer.
  models_[model].stalled_since.reset();
  p.silent_since.reset();
  p.cut = false;
  p.lost_races = 0;
  p.demoted_until = {};
  AddSampleLocked(p, took.count(), now);
}

void PaceBoard::LostRace(std::string_view purpose, int64_t model) {
  if (model == 0) return;
  const TimePoint now = Now();
  std::lock_guard l(mu_);
  PurposePace& p = AtLocked(purpose, model, now);
  p.lost_races += 1;
  // With a 30 s first rung, the first loss demotes for 30 s and a second in a row for 60 s,
  // counted from now.
  p.demoted_until = now + Rung(p.lost_races);
}

void PaceBoard::BrokeStream(std::string_view purpose, int64_t model) {
  if (model == 0) return;
  std::lock_guard l(mu_);
  AtLocked(purpose, model, Now()).broke_stream = true;
}

ProbeTicket PaceBoard::StartProbe(int64_t model, const ProbeAsk& ask) {
  // A nonzero ticket lets callers that test for 0 go ahead; ProbeReleased ignores model 0, so it
  // never needs to be found.
  if (model == 0) return std::numeric_limits<ProbeTicket>::max();
  const TimePoint now = Now();
  std::lock_guard l(mu_);
  PruneLocked(now);
  ModelPace& m = models_[model];
  // Checking and marking under one lock keeps two callers from both starting the same due probe.
  // An entry just created above is always due, so a refusal leaves no blank one behind.
  if (!DueLocked(m, ask, now)) return 0;
  const ProbeTicket ticket = ++tickets_;
  m.in_flight[ticket] = now;
  m.last_probe = now;
  m.touched = now;
  return ticket;
}

void PaceBoard::ProbeEnded(int64_t model, ProbeResult result, std::chrono::milliseconds took,
                           std::optional<std::string_view> measured) {
  if (model == 0) return;
  const TimePoint now = Now();
  std::lock_guard l(mu_);
  ModelPace& m = models_[model];
  m.touched = now;
  switch (result) {
    case ProbeResult::kMissed:
      m.probe_misses += 1;
      // The count is raised first, so the first miss waits one full rung from the end of the
      // probe, not from its start.
      m.next_probe = now + Rung(m.probe_misses);
      return;
    case ProbeResult::kAnswered:
      // An answer is content: whatever stall it had is over.
      m.stalled_since.reset();
      m.probe_misses = 0;
      m.next_probe = now + kProbeSpacing;
      if (measured) {
        auto it = m.purposes.find(*measured);
        if (it == m.purposes.end()) {
          it = m.purposes.emplace(std::string(*measured), PurposePace{}).first;
        }
        // Only the sample is added: lost races and the demotion on that purpose stand until
        // Answered clears them.
        AddSampleLocked(it->second, took.count(), now);
      }
      return;
    case ProbeResult::kRefused:
      // A refusal ends the run of misses but, unlike an answer, leaves the stall in place because
      // it brought no content.
      m.probe_misses = 0;
      m.next_probe = now + kProbeSpacing;
      return;
    case ProbeResult::kStopped:
      return;
  }
}

void PaceBoard::ProbeReleased(int64_t model, ProbeTicket ticket) {
  if (model == 0) return;
  std::lock_guard l(mu_);
  if (auto it = models_.find(model); it != models_.end()) it->second.in_flight.erase(ticket);
}

bool PaceBoard::ProbeInFlight(int64_t model) const {
  std::lock_guard l(mu_);
  auto it = models_.find(model);
  return it != models_.end() && !it->second.in_flight.empty();
}

std::optional<PaceBoard::TimePoint> PaceBoard::NextProbe(int64_t model) const {
  std::lock_guard l(mu_);
  auto it = models_.find(model);
  return it == models_.end() ? std::nullopt : it->second.next_probe;
}

std::chrono::milliseconds PaceBoard::TypicalAnswer(std::string_view purpose,
                                                   int64_t model) const {
  const TimePoint now = Now();
  std::lock_guard l(mu_);
  const PurposePace* p = FindLocked(purpose, model);
  if (p == nullptr) return std::chrono::milliseconds(0);
  std::vector<int64_t> recent;
  // Slots fill from 0, so the first answers_n are valid; their order in the ring does not matter,
  // as they are sorted below.
  for (size_t i = 0; i < p->answers_n; ++i) {
    if (now - p->answers[i].at <= kPaceMaxAge) recent.push_back(p->answers[i].ms);
  }
  if (recent.empty()) return std::chrono::milliseconds(0);
  // The median: one answer far off the others does not set the pace.
  std::sort(recent.begin(), recent.end());
  const size_t n = recent.size();
  // Answers of 2000, 3000 and 9000 ms give 3000; an even count averages the middle two, so 1000,
  // 2000, 4000 and 9000 also give 3000.
  const int64_t mid = n % 2 == 1 ? recent[n / 2] : (recent[n / 2 - 1] + recent[n / 2]) / 2;
  return std::chrono::milliseconds(mid);
}

std::chrono::milliseconds PaceBoard::Rung(int64_t n) const {
  const int64_t base = first_rung_.count();
  const int64_t k = std::clamp<int64_t>(n, 1, 5);
  // From 30 s the rungs are 30, 60, 120, 240 and 300 s, the last cut from 480. Clamping n to 1..5
  // also keeps the shift valid for zero or very large counts.
  return std::chrono::milliseconds(std::min(base << (k - 1), base * 10));
}

bool PaceBoard::Demoted(std::string_view purpose, int64_t model) const {
  const TimePoint now = Now();
  std::lock_guard l(mu_);
  const PurposePace* p = FindLocked(purpose, model);
  return p != nullptr && (p->broke_stream || now < p->demoted_until);
}

int64_t PaceBoard::LostRaces(std::string_view purpose, int64_t model) const {
  std::lock_guard l(mu_);
  const PurposePace* p = FindLocked(purpose, model);
  return p == nullptr ? 0 : p->lost_races;
}

int64_t PaceBoard::ProbeMisses(int64_t model) const {
  std::lock_guard l(mu_);
  auto it = models_.find(model);
  return it == models_.end() ? 0 : it->second.probe_misses;
}

void PaceBoard::PruneLocked(TimePoint now) {
  // Purposes per model are few (the runtime's own), so models bound the board.
  if (models_.size() < kMaxPaceEntries) return;
  // A model not heard of for an hour has no silence to carry, no pace that still holds and
  // no demotion left; one with a probe in flight stays until the probe ends.
  std::erase_if(models_, [&](const auto& e) {
    return e.second.in_flight.empty() && now - e.second.touched > std::chrono::hours(1);
  });
}

}  // namespace mavrel::llm
