// SharedTimer: one process-wide thread that runs short callbacks at their time. Context
// deadlines and the per-request limits of the model providers use it, so a request with a
// time limit costs a queue entry, not a thread.
//
//   SharedTimer::Key k = SharedTimer::Schedule(now + 5s, [weak] { if (auto p = weak.lock()) p->Fire(); });
//   SharedTimer::Cancel(k);  // when the limit is no longer needed
//
// Callbacks run one at a time on the timer thread, with no lock of the timer held: they may
// schedule and cancel. They must be short and must not wait on anything that waits for the
// timer. Cancel does not wait for a callback that is already running; a callback therefore holds
// only weak references to what it acts on.
#ifndef MAVREL_BASE_TIMER_H_
#define MAVREL_BASE_TIMER_H_

#include <chrono>
#include <cstdint>
#include <functional>

namespace mavrel {

class SharedTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One scheduled callback. A default Key names none.
  struct Key {
    TimePoint at{};
    uint64_t id = 0;
    bool empty() const { return id == 0; }
    friend bool operator==(const Key&, const Key&) = default;
  };

  static Key Schedule(TimePoint at, std::function<void()> fn);
  // Removes a callback that has not started; a no-op for one that ran, runs or was removed.
  static void Cancel(const Key& key);
  // Callbacks waiting, for tests.
  static size_t TEST_Pending();
};

}  // namespace mavrel

#endif  // MAVREL_BASE_TIMER_H_
