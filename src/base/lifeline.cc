/*
 * Counts, under one mutex, the threads inside and the threads away, in total and per name, and
 * lets a closing owner wait on those totals. A thread moves from Enter to Leave, with optional
 * GoAway and ComeBack pairs between them; each call must pass the same name, or the per-name
 * counts drift from the totals. Close and CloseOrKeep sleep on the condition variable until both
 * totals are zero, and drop the mutex while they run the owner's functions.
 */
#include "src/base/lifeline.h"

namespace mavrel {

namespace {

// The transparent comparator lets find() take the string_view directly, so a std::string is built
// only for a name not yet in the map.
std::pair<int, int>& Slot(std::map<std::string, std::pair<int, int>, std::less<>>& who,
                          std::string_view name) {
  auto it = who.find(name);
  if (it == who.end()) it = who.emplace(std::string(name), std::pair<int, int>{0, 0}).first;
  return it->second;
}

// Names are kept once seen, so that entering allocates nothing; past this many (names that
// come from outside, such as bus subjects) one that nobody holds is dropped when left.
constexpr size_t kKeptNames = 64;

void Release(std::map<std::string, std::pair<int, int>, std::less<>>& who, std::string_view name) {
  // With 65 names in the map, an idle one is erased and 64 remain; at 64 it stays with zero
  // counts.
  if (who.size() <= kKeptNames) return;
  auto it = who.find(name);
  if (it != who.end() && it->second.first == 0 && it->second.second == 0) who.erase(it);
}

int64_t MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
      .count();
}

}  // namespace

bool Lifeline::Enter(std::string_view who) {
  std::lock_guard lock(mu_);
  if (refused_) return false;
  ++inside_;
  ++Slot(who_, who).first;
  return true;
}

void Lifeline::Leave(std::string_view who) {
  std::lock_guard lock(mu_);
  --Slot(who_, who).first;
  Release(who_, who);
  if (--inside_ == 0 && away_ == 0) cv_.notify_all();
}

void Lifeline::GoAway(std::string_view who) {
  std::lock_guard lock(mu_);
  auto& slot = Slot(who_, who);
  --slot.first;
  ++slot.second;
  ++away_;
  if (--inside_ == 0) cv_.notify_all();
}

bool Lifeline::ComeBack(std::string_view who) {
  std::lock_guard lock(mu_);
  auto& slot = Slot(who_, who);
  --slot.second;
  // This may wake a closer just before inside_ rises again below, but the closer needs the mutex
  // to recheck, so it sees the final counts.
  if (--away_ == 0 && inside_ == 0) cv_.notify_all();
  if (refused_) {
    Release(who_, who);
    return false;
  }
  ++slot.first;
  ++inside_;
  return true;
}

void Lifeline::Refuse() {
  std::lock_guard lock(mu_);
  refused_ = true;
}

bool Lifeline::refused() const {
  std::lock_guard lock(mu_);
  return refused_;
}

void Lifeline::Close(std::chrono::milliseconds bound, const Report& report,
                     const std::function<void()>& late) {
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  refused_ = true;
  bool cancelled = false;
  // The predicate is rechecked on each wake-up, so only a full bound with someone still there
  // enters the body.
  while (!cv_.wait_for(lock, bound, [&] { return EmptyLocked(); })) {
    const std::string inside = InsideLocked();
    // Unlocked so that callbacks can leave, and the owner's functions can call this object, while
    // they run.
    lock.unlock();
    if (report) report(inside, MillisSince(began));
    if (!cancelled && late) late();
    cancelled = true;
    lock.lock();
  }
}

int Lifeline::CloseOrKeep(std::chrono::milliseconds bound, const Report& report,
                          const std::function<void()>& late, std::chrono::milliseconds grace) {
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  // A repeated call does not wait, even if the first is still waiting.
  if (closed_) return inside_;
  closed_ = true;
  if (!cv_.wait_for(lock, bound, [&] { return EmptyLocked(); })) {
    const std::string inside = InsideLocked();
    lock.unlock();
    if (report) report(inside, MillisSince(began));
    if (late) late();
    lock.lock();
    cv_.wait_for(lock, grace, [&] { return EmptyLocked(); });
  }
  refused_ = true;
  // Threads away are not counted: with one inside and one away this returns 1, and ComeBack turns
  // the other back.
  return inside_;
}

std::string Lifeline::Inside() const {
  std::lock_guard lock(mu_);
  return InsideLocked();
}

int Lifeline::inside() const {
  std::lock_guard lock(mu_);
  return inside_;
}

bool Lifeline::closing() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::string Lifeline::InsideLocked() const {
  std::string out;
  auto add = [&](const std::string& name, int n, const char* suffix) {
    if (n <= 0) return;
    if (!out.empty()) out += ", ";
    out += name;
    out += suffix;
    if (n > 1) out += " x" + std::to_string(n);
  };
  // Counts {2, 1} for "tool" give "tool x2, tool (away)"; names come in map order.
  for (const auto& [name, counts] : who_) {
    add(name, counts.first, "");
    add(name, counts.second, " (away)");
  }
  return out;
}

}  // namespace mavrel
