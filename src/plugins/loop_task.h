// The background loop of an in-process messaging plug-in (a poll or main loop): one thread with
// a context of its own that only Cancel ends, so the loop outlives the caller that started it.
// Stop cancels it and waits a bounded time; the owner joins every task it started, finished or
// not, before its fields go away (ReapFinished drops the finished ones on the way).
#ifndef MAVREL_PLUGINS_LOOP_TASK_H_
#define MAVREL_PLUGINS_LOOP_TASK_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/task.h"

namespace mavrel::plugins {

class LoopTask {
 public:
  // Runs fn on a new thread; a throw is reported under `component`.
  static std::shared_ptr<LoopTask> Start(std::string component,
                                         std::function<void(const Context&)> fn) {
    auto task = std::shared_ptr<LoopTask>(new LoopTask());
    auto [ctx, cancel] = WithCancel(Context::Background());
    task->cancel_ = cancel;
    task->thread_ = std::thread([st = task->state_, ctx = ctx, component = std::move(component),
                                 fn = std::move(fn)] {
      RunGuarded(component, [&] { fn(ctx); });
      std::lock_guard<std::mutex> l(st->mu);
      st->done = true;
      st->cv.notify_all();
    });
    return task;
  }

  ~LoopTask() { Join(); }
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  void Cancel() { cancel_(); }

  bool Done() {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->done;
  }

  // Cancels the loop and waits until it ended, `bound` passed or `ctx` ended; true once ended.
  bool CancelAndWait(const Context& ctx, std::chrono::milliseconds bound) {
    cancel_();
    // The caller's cancellation may run its callback after RemoveCallback has missed it, when
    // this call has long returned: the callback only touches state it holds itself.
    auto caller_done = std::make_shared<bool>(false);
    uint64_t cb = ctx.OnCancel([st = state_, caller_done] {
      std::lock_guard<std::mutex> l(st->mu);
      *caller_done = true;
      st->cv.notify_all();
    });
    bool finished;
    {
      std::unique_lock<std::mutex> l(state_->mu);
      state_->cv.wait_for(l, bound, [&] { return state_->done || *caller_done; });
      finished = state_->done;
    }
    ctx.RemoveCallback(cb);
    return finished;
  }

  void Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  // Shared with the loop's thread and with cancellation callbacks, which may outlive a wait.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // GUARDED_BY(mu)
  };

  LoopTask() = default;

  CancelFunc cancel_;
  std::thread thread_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Joins and drops the tasks whose loop has ended.
inline void ReapFinished(std::vector<std::shared_ptr<LoopTask>>* tasks) {
  for (auto it = tasks->begin(); it != tasks->end();) {
    if ((*it)->Done()) {
      (*it)->Join();
      it = tasks->erase(it);
    } else {
      ++it;
    }
  }
}

// Cancels and joins every task (an owner's destructor).
inline void CancelAndJoinAll(std::vector<std::shared_ptr<LoopTask>> tasks) {
  for (auto& t : tasks) {
    t->Cancel();
    t->Join();
  }
}

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_LOOP_TASK_H_
