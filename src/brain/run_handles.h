// The signals, handles and queues of one run of the brain; private to the brain package.
#ifndef MAVREL_BRAIN_RUN_HANDLES_H_
#define MAVREL_BRAIN_RUN_HANDLES_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/base/task.h"
#include "src/brain/brain.h"

namespace mavrel::brain {

// Cognition nodes a tool call used, and whether the call succeeded.
struct ReinforceTask {
  std::vector<std::string> ids;
  bool success = false;
};

// A bounded queue that never blocks its producers.
class ReinforceQueue {
 public:
  static constexpr size_t kCapacity = 16;
  // False when the queue is full.
  bool TryPush(ReinforceTask task) {
    {
      std::lock_guard l(mu_);
      if (q_.size() >= kCapacity) return false;
      q_.push_back(std::move(task));
    }
    cv_.notify_one();
    return true;
  }
  // The next task; nullopt once ctx has ended.
  std::optional<ReinforceTask> Pop(const Context& ctx) {
    uint64_t id = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ctx.Done() || !q_.empty(); });
    std::optional<ReinforceTask> out;
    if (!ctx.Done()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
    l.unlock();
    ctx.RemoveCallback(id);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReinforceTask> q_;  // GUARDED_BY(mu_)
};

struct Brain::RunHandles {
  Context run_ctx;
  CancelFunc run_cancel;
  Context stop_ctx;  // the stop signal: cancelled once when a stop begins
  CancelFunc stop_cancel;
  // Learning runs and the reinforcement workers: not derived from the caller's handle, so
  // they end only when the run ends or stops.
  Context learning_ctx;
  CancelFunc learning_cancel;
  ReinforceQueue reinforce;
  std::unique_ptr<TaskGroup> work;   // tool batches, compressions, child and module loops
  std::unique_ptr<TaskGroup> learn;  // learning runs and the two reinforcement workers
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
};

}  // namespace mavrel::brain

#endif  // MAVREL_BRAIN_RUN_HANDLES_H_
