#include "src/llm/pace.h"

#include <algorithm>

namespace mavrel::llm {

PaceBoard::PaceBoard(Options options)
    : first_rung_(options.first_rung.count() > 0 ? options.first_rung
                                                 : std::chrono::milliseconds(30000)) {}

PaceBoard::Clock::time_point PaceBoard::SilenceAnchor(int64_t model, Clock::time_point start,
                                                      std::chrono::nanoseconds gap) const {
  if (model == 0) return start;
  std::lock_guard l(mu_);
  auto it = models_.find(model);
  if (it == models_.end() || !it->second.silent_since) return start;
  const ModelPace& p = it->second;
  if (start - p.silent_until >= gap) return start;
  return std::min(start, *p.silent_since);
}

void PaceBoard::Silent(int64_t model, Clock::time_point start, Clock::time_point end,
                       std::chrono::nanoseconds gap) {
  if (model == 0) return;
  std::lock_guard l(mu_);
  PruneLocked(end);
  ModelPace& p = models_[model];
  // A run of silent attempts carries its first start only while they follow each other.
  if (!p.silent_since || start - p.silent_until >= gap) {
    p.silent_since = start;
  } else {
    p.silent_since = std::min(*p.silent_since, start);
  }
  p.silent_until = std::max(p.silent_until, end);
  p.touched = end;
}

void PaceBoard::Answered(int64_t model, std::chrono::milliseconds took) {
  if (model == 0) return;
  std::lock_guard l(mu_);
  const Clock::time_point now = Clock::now();
  PruneLocked(now);
  ModelPace& p = models_[model];
  p.silent_since.reset();
  p.probe_misses = 0;
  p.answers_ms[p.next] = std::max<int64_t>(took.count(), 0);
  p.next = (p.next + 1) % kPaceAnswers;
  p.answers = std::min(p.answers + 1, kPaceAnswers);
  p.touched = now;
}

std::chrono::milliseconds PaceBoard::RecentAnswer(int64_t model) const {
  std::lock_guard l(mu_);
  auto it = models_.find(model);
  if (it == models_.end()) return std::chrono::milliseconds(0);
  const ModelPace& p = it->second;
  int64_t longest = 0;
  for (size_t i = 0; i < p.answers; ++i) longest = std::max(longest, p.answers_ms[i]);
  return std::chrono::milliseconds(longest);
}

std::chrono::milliseconds PaceBoard::Rung(int64_t n) const {
  const int64_t base = first_rung_.count();
  const int64_t k = std::clamp<int64_t>(n, 1, 5);
  return std::chrono::milliseconds(std::min(base << (k - 1), base * 10));
}

void PaceBoard::LostRace(std::string_view purpose, int64_t model) {
  if (model == 0) return;
  std::lock_guard l(mu_);
  const Clock::time_point now = Clock::now();
  PruneLocked(now);
  auto it = demoted_.find(purpose);
  if (it == demoted_.end()) it = demoted_.emplace(std::string(purpose), std::map<int64_t, Demotion>{}).first;
  auto [d, fresh] = it->second.try_emplace(model);
  if (fresh) ++demotions_;
  d->second.streak += 1;
  d->second.until = now + Rung(d->second.streak);
}

void PaceBoard::Won(std::string_view purpose, int64_t model) {
  std::lock_guard l(mu_);
  auto it = demoted_.find(purpose);
  if (it == demoted_.end()) return;
  demotions_ -= it->second.erase(model);
  if (it->second.empty()) demoted_.erase(it);
}

bool PaceBoard::Demoted(std::string_view purpose, int64_t model) const {
  std::lock_guard l(mu_);
  if (demoted_.empty()) return false;
  auto it = demoted_.find(purpose);
  if (it == demoted_.end()) return false;
  auto d = it->second.find(model);
  return d != it->second.end() && Clock::now() < d->second.until;
}

int64_t PaceBoard::LostRaces(std::string_view purpose, int64_t model) const {
  std::lock_guard l(mu_);
  auto it = demoted_.find(purpose);
  if (it == demoted_.end()) return 0;
  auto d = it->second.find(model);
  return d == it->second.end() ? 0 : d->second.streak;
}

int64_t PaceBoard::ProbeMissed(int64_t model) {
  if (model == 0) return 0;
  std::lock_guard l(mu_);
  const Clock::time_point now = Clock::now();
  PruneLocked(now);
  ModelPace& p = models_[model];
  p.touched = now;
  return ++p.probe_misses;
}

void PaceBoard::PruneLocked(Clock::time_point now) {
  if (models_.size() + demotions_ < kMaxPaceEntries) return;
  // A demotion long over says nothing any more (its streak would only lengthen the next one);
  // a model not heard of for an hour has no silence to carry.
  const auto stale = Rung(5) * 2;
  for (auto it = demoted_.begin(); it != demoted_.end();) {
    demotions_ -= std::erase_if(it->second, [&](const auto& e) { return now - e.second.until > stale; });
    it = it->second.empty() ? demoted_.erase(it) : std::next(it);
  }
  std::erase_if(models_, [&](const auto& e) { return now - e.second.touched > std::chrono::hours(1); });
}

}  // namespace mavrel::llm
