/*
 * Reads time either straight from the system or from two stored time points that move only when
 * told to. Waiting goes through WaitUntil: the base version leaves the deadline to the condition
 * variable, while the simulated one polls, because moving its time notifies no waiter.
 */
#include "src/base/clock.h"

namespace mavrel {

namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

bool Clock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                      std::chrono::steady_clock::time_point until,
                      const std::function<bool()>& done) const {
  // The largest time point becomes a plain wait, so it never enters the library's timed-wait
  // arithmetic.
  if (until == std::chrono::steady_clock::time_point::max()) {
    cv.wait(lock, done);
    return true;
  }
  return cv.wait_until(lock, until, done);
}

Clock* Clock::Real() {
  static RealClock* clock = new RealClock();  // never destroyed: used until exit
  return clock;
}

SimulatedClock::SimulatedClock(std::chrono::system_clock::time_point start)
    : wall_(start),
      steady_(std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              start.time_since_epoch()))) {}

std::chrono::system_clock::time_point SimulatedClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

std::chrono::steady_clock::time_point SimulatedClock::SteadyNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return steady_;
}

bool SimulatedClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                               std::chrono::steady_clock::time_point until,
                               const std::function<bool()>& done) const {
  while (!done()) {
    // `done` is asked before the time, so a condition that holds right at the deadline still gives
    // true. SteadyNow takes mu_ while the caller's mutex is held; Advance and Set take mu_ alone.
    if (SteadyNow() >= until) return false;
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

void SimulatedClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  if (d.count() <= 0) return;  // time never runs backwards
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void SimulatedClock::Set(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> lock(mu_);
  // The step needs the old wall time, so wall_ is overwritten last: 100 s to 160 s adds 60 s.
  if (t > wall_) {
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - wall_);
  }
  wall_ = t;
}

}  // namespace mavrel
