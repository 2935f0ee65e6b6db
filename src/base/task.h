// Tracked background tasks. A TaskGroup owns the tasks it starts: Stop() cancels the group's
// context and joins every task, so a service stops its work before the fields its tasks use go
// away (make the TaskGroup the owning object's last member). An exception that escapes a task
// is caught and reported through ReportPanic; it never takes the process down.
// TaskGroup is safe for concurrent use.
#ifndef MAVREL_BASE_TASK_H_
#define MAVREL_BASE_TASK_H_

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "src/base/context.h"

namespace mavrel {

// Receives caught panics: the component (task) name, the text of what was thrown, and a stack
// trace (may be empty). The logging package installs the process handler at start-up; until
// then panics are written to standard error.
using PanicHandler =
    std::function<void(std::string_view component, std::string_view what, std::string_view stack)>;
void SetPanicHandler(PanicHandler handler);

// Reports a caught panic through the installed handler. Use in a catch block at the top of a
// thread that is not started with GoSafe.
void ReportPanic(std::string_view component, std::string_view what);

// Runs fn, catching and reporting anything it throws. Returns false when it threw.
bool RunGuarded(std::string_view component, const std::function<void()>& fn);

class TaskGroup {
 public:
  // Tasks see a context derived from `parent` that Stop() cancels.
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();  // calls Stop()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on its own thread. After Stop() it does nothing and returns false.
  bool GoSafe(std::string name, std::function<void(const Context&)> fn);

  // Cancels the group's context and joins every task. Idempotent. Must not be called from
  // one of the group's own tasks.
  void Stop();

  const Context& context() const { return ctx_; }
  // Tasks still running (finished tasks are reaped lazily).
  size_t Running() const;
  // Tasks that have finished since the group was made. A task counts here before it leaves
  // Running(): a task that ends while both are read shows in one of them at least.
  size_t Finished() const { return finished_->load(std::memory_order_acquire); }

 private:
  struct Entry;
  explicit TaskGroup(std::pair<Context, CancelFunc> ctx);
  // Joins and drops the tasks that have finished.
  void Reap();

  Context ctx_;
  CancelFunc cancel_;
  // Held by Stop() for its whole run, so that a second Stop() returns only once every task
  // has been joined.
  std::mutex stop_mu_;
  mutable std::mutex mu_;
  bool stopped_ = false;                        // GUARDED_BY(mu_)
  // Shared with the tasks, which may outlive a group stopped from one of them.
  const std::shared_ptr<std::atomic<size_t>> finished_ = std::make_shared<std::atomic<size_t>>(0);
  std::list<std::shared_ptr<Entry>> tasks_;     // GUARDED_BY(mu_)
};

}  // namespace mavrel

#endif  // MAVREL_BASE_TASK_H_
