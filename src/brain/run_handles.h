// The signals, handles and queues of one run of the brain; private to the brain package.
#ifndef MAVREL_BRAIN_RUN_HANDLES_H_
#define MAVREL_BRAIN_RUN_HANDLES_H_

#include <chrono>
#include <condition_variable>
#include <functional>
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

// The brain's Life is a Lifeline shared by the brain and every thread that enters it: its own
// tasks and the callers of its operations (a chain tool, a plug-in, the perception hub). A
// thread counts as inside while it runs brain code, and as away while brain code waits on
// something outside (a tool, a hook) that may outlast the brain (Presence::Away). Close lets
// both end, bounded, before the services the brain uses go; once it is gone nothing enters, and
// a thread that comes back from away touches nothing of the brain.

// The calling thread runs brain code for as long as a Presence lives on it (if the brain still
// exists when it is made: check with operator bool). Not movable; one per task thread, and one
// more per operation a thread calls into the brain from outside its code (nested ones count
// each).
class Brain::Presence {
 public:
  explicit Presence(std::shared_ptr<Life> life)
      : life_(std::move(life)), in_(life_->Enter(kWho)), prev_(current_) {
    current_ = this;
  }
  ~Presence() {
    if (in_) life_->Leave(kWho);
    current_ = prev_;
  }
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;
  explicit operator bool() const { return in_; }

  // Runs `fn`, a wait on something outside the brain that may outlast it, counted as away from
  // brain code. False when the brain is gone by the time it returns: the caller then touches
  // nothing of it (not even a member to read its life). On a thread without a Presence it just
  // runs `fn`.
  static bool Away(const std::function<void()>& fn) {
    Presence* p = current_;
    if (p == nullptr || !p->in_) {
      fn();
      return p == nullptr;
    }
    p->life_->GoAway(kWho);
    p->in_ = false;
    fn();
    p->in_ = p->life_->ComeBack(kWho);
    return p->in_;
  }
  // False once a wait of this thread came back to a brain that is gone.
  static bool Alive() { return current_ == nullptr || current_->in_; }

 private:
  static constexpr std::string_view kWho = "brain code";
  std::shared_ptr<Life> life_;
  bool in_;
  Presence* prev_;
  static thread_local Presence* current_;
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
  // Tool batches, compressions, auto-recall, child and module loops: cancelled at the end of
  // the run and left to end on their own.
  std::unique_ptr<TaskGroup> work;
  std::unique_ptr<TaskGroup> learn;  // learning runs and the two reinforcement workers: waited for
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
};

}  // namespace mavrel::brain

#endif  // MAVREL_BRAIN_RUN_HANDLES_H_
