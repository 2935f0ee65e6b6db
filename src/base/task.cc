#include "src/base/task.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace mavrel {

namespace {

// The process-wide panic handler. A function-local static that is never destroyed, so that a
// task still running during exit can report.
struct PanicState {
  std::mutex mu;
  PanicHandler handler;  // empty: the built-in stderr writer
};

PanicState& Panics() {
  static PanicState* s = new PanicState();
  return *s;
}

// The current thread's stack as text, one frame a line; empty when unavailable.
std::string CaptureStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (n <= 1) return {};
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return {};
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  return out;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void DefaultPanicHandler(std::string_view component, std::string_view what,
                         std::string_view stack) {
  std::string report = "=== mavrel panic ===\ncomponent=";
  report += component;
  report += "\npanic=";
  report += what;
  report += "\n\n";
  report += stack;
  report += "\n";
  WriteAll(STDERR_FILENO, report);
}

}  // namespace

void SetPanicHandler(PanicHandler handler) {
  PanicState& s = Panics();
  std::lock_guard<std::mutex> lock(s.mu);
  s.handler = std::move(handler);
}

void ReportPanic(std::string_view component, std::string_view what) {
  PanicHandler handler;
  {
    PanicState& s = Panics();
    std::lock_guard<std::mutex> lock(s.mu);
    handler = s.handler;
  }
  const std::string stack = CaptureStack();
  if (!handler) {
    DefaultPanicHandler(component, what, stack);
    return;
  }
  try {
    handler(component, what, stack);
  } catch (...) {
    // A handler that throws must not turn a reported panic into a crash.
    DefaultPanicHandler(component, what, stack);
  }
}

bool RunGuarded(std::string_view component, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (const std::exception& e) {
    ReportPanic(component, e.what());
  } catch (...) {
    ReportPanic(component, "unknown exception");
  }
  return false;
}

struct TaskGroup::Entry {
  std::string name;
  std::thread thread;
  std::atomic<bool> done{false};
};

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, CancelFunc> ctx)
    : ctx_(std::move(ctx.first)), cancel_(std::move(ctx.second)) {}

TaskGroup::~TaskGroup() { Stop(); }

bool TaskGroup::GoSafe(std::string name, std::function<void(const Context&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  Reap();
  // The thread holds its own reference, so that a task detached by a Stop() from inside the
  // group still has its entry.
  auto e = std::make_shared<Entry>();
  e->name = std::move(name);
  try {
    // Started under the lock so that Stop() always sees the thread it has to join.
    e->thread = std::thread([e, ctx = ctx_, fn = std::move(fn), finished = finished_] {
      RunGuarded(e->name, [&] { fn(ctx); });
      // Counted as finished before it stops counting as running: one who reads both counts
      // never misses a task that ended between its reads.
      finished->fetch_add(1, std::memory_order_acq_rel);
      e->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& err) {
    ReportPanic(e->name, std::string("cannot start task: ") + err.what());
    return false;
  }
  tasks_.push_back(std::move(e));
  return true;
}

void TaskGroup::Reap() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();  // returns at once: the body has finished
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Stop() {
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  std::list<std::shared_ptr<Entry>> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  cancel_();
  const auto self = std::this_thread::get_id();
  for (auto& e : tasks) {
    if (e->thread.get_id() == self) {
      // Stop() from one of the group's own tasks: joining would deadlock.
      e->thread.detach();
      continue;
    }
    e->thread.join();
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& e : tasks_) {
    if (!e->done.load(std::memory_order_acquire)) ++n;
  }
  return n;
}

}  // namespace mavrel
