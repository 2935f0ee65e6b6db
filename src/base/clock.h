// Clock: the one way code below main() reads the time, so that tests of intervals, cool-downs
// and idle rules can run on a simulated clock in milliseconds.
// Implementations are safe for concurrent use.
#ifndef MAVREL_BASE_CLOCK_H_
#define MAVREL_BASE_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace mavrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (timestamps, RFC 3339 texts, database rows).
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Monotonic time (intervals, cache ages).
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
  // Waits on `cv`, whose mutex `lock` holds, until `done()` holds (true) or this clock's
  // monotonic time reaches `until` (false); time_point::max() waits for `done` alone. Code that
  // waits for a time it read from this clock waits here, so that a simulated clock's moves end
  // the wait. The real clock waits on the condition variable.
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         std::chrono::steady_clock::time_point until,
                         const std::function<bool()>& done) const;

  // The process's real clock. Never destroyed; not owned by the caller.
  static Clock* Real();
};

// A clock that moves only when told to. Both time lines start at the given wall time and
// advance together.
class SimulatedClock : public Clock {
 public:
  explicit SimulatedClock(std::chrono::system_clock::time_point start =
                              std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  // Looks at `done` and at the time every millisecond of real time.
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 std::chrono::steady_clock::time_point until,
                 const std::function<bool()>& done) const override;
  // Moves both time lines forward by `d`; a zero or negative `d` does nothing.
  void Advance(std::chrono::nanoseconds d);
  // Sets the wall time (it may go back, as a real wall clock can). The monotonic time line
  // moves forward by the same amount when `t` is later, and stays put otherwise.
  void Set(std::chrono::system_clock::time_point t);

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
};

}  // namespace mavrel

#endif  // MAVREL_BASE_CLOCK_H_
