// WorkPool runs the indices of a loop on a fixed set of worker threads together with the calling
// thread. The threads start on the first Run and are joined by the destructor. Indices are handed
// out in small chunks, and the caller takes chunks too, so a Run finishes even when no worker gets
// a core: a busy machine slows it down, never stalls it. Run may be called from several threads at
// once; a throw from the loop body reaches Run's caller (the first one, once every index is done).
#ifndef MAVREL_BASE_WORK_POOL_H_
#define MAVREL_BASE_WORK_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mavrel {

class WorkPool {
 public:
  // `workers` helper threads besides the caller (0: the caller does all the work).
  explicit WorkPool(int workers);
  ~WorkPool();

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Calls fn(i) once for each i in [0, count), in any order and on any of the threads, and
  // returns when every call has returned. At most `max_helpers` of the workers join in.
  void Run(size_t count, const std::function<void(size_t)>& fn,
           size_t max_helpers = static_cast<size_t>(-1));

  // Runs `a` and `b` side by side, one of them on a worker when one is free (else the caller
  // runs both), and returns when both have returned.
  void RunPair(const std::function<void()>& a, const std::function<void()>& b) {
    // Index 0 and index kChunk each fall in a chunk of their own.
    Run(2 * kChunk, [&](size_t i) {
      if (i == 0) {
        a();
      } else if (i == kChunk) {
        b();
      }
    });
  }

  // Indices are handed out in chunks of this many.
  static constexpr size_t kChunk = 8;

 private:
  struct Batch;
  static void Work(Batch& b);
  // REQUIRES: mu_ held.
  void StartLocked();
  void Loop();

  const int workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;                       // guarded by mu_
  bool stopping_ = false;                      // guarded by mu_
  std::deque<std::shared_ptr<Batch>> queue_;   // guarded by mu_
  std::vector<std::thread> threads_;           // guarded by mu_ until the destructor
};

}  // namespace mavrel

#endif  // MAVREL_BASE_WORK_POOL_H_
