/*
 * Runs callbacks at their due time on one detached thread, fed by a map ordered by time and then
 * id. Scheduling inserts an entry and starts the thread on first use; the loop sleeps until the
 * front entry is due, removes it and runs it unlocked. One mutex guards the queue, the id counter
 * and the started flag.
 */
#include "src/base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace mavrel {
namespace {

class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread* t = new TimerThread();  // never destroyed: used until exit
    return *t;
  }

  SharedTimer::Key Schedule(SharedTimer::TimePoint at, std::function<void()> fn) {
    SharedTimer::Key key;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Ids start at 1, which leaves 0 for the empty key. They also keep entries with equal times
      // distinct, in scheduling order.
      key = SharedTimer::Key{at, ++next_id_};
      first = queue_.empty() || at < queue_.begin()->first.first;
      queue_.emplace(std::pair(at, key.id), std::move(fn));
      if (!started_) {
        started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    // Only a new earliest entry moves the thread's wake-up.
    if (first) cv_.notify_one();
    return key;
  }

  void Cancel(const SharedTimer::Key& key) {
    if (key.empty()) return;
    // Declared before the lock, so it is destroyed after the unlock.
    std::function<void()> dropped;  // destroyed outside the lock: it may own anything
    std::lock_guard<std::mutex> lock(mu_);
    auto it = queue_.find(std::pair(key.at, key.id));
    if (it == queue_.end()) return;
    dropped = std::move(it->second);
    queue_.erase(it);
  }

  size_t Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      const SharedTimer::TimePoint next = it->first.first;
      if (next > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, next);  // the entry may be removed while we wait
        continue;
      }
      // Taken out before unlocking: from here on Cancel finds nothing, and the iterator is not
      // used again.
      std::function<void()> fn = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      fn();
      // Destroys the captures while unlocked, because their destructors may call back into the
      // timer.
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<SharedTimer::TimePoint, uint64_t>, std::function<void()>> queue_;
  uint64_t next_id_ = 0;
  bool started_ = false;
};

}  // namespace

SharedTimer::Key SharedTimer::Schedule(TimePoint at, std::function<void()> fn) {
  return TimerThread::Get().Schedule(at, std::move(fn));
}

void SharedTimer::Cancel(const Key& key) { TimerThread::Get().Cancel(key); }

size_t SharedTimer::TEST_Pending() { return TimerThread::Get().Pending(); }

}  // namespace mavrel
