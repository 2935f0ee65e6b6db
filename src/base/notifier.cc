/*
 * Keeps a flag under a mutex and a condition variable that wakes waiters to look at it. Both
 * public waits end in WaitUntil, which takes a set flag first, then checks the context, then
 * sleeps until a notification, a cancellation or the deadline.
 */
#include "src/base/notifier.h"

#include <condition_variable>
#include <mutex>

namespace mavrel {

struct Notifier::State {
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;  // GUARDED_BY(mu)
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}

Notifier::~Notifier() = default;

void Notifier::Notify() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->flag = true;
  }
  state_->cv.notify_one();
}

bool Notifier::TryConsume() {
  std::lock_guard<std::mutex> lock(state_->mu);
  const bool was = state_->flag;
  state_->flag = false;
  return was;
}

bool Notifier::Wait(const Context& ctx) { return WaitUntil(ctx, nullptr); }

bool Notifier::WaitFor(const Context& ctx, std::chrono::steady_clock::duration d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  return WaitUntil(ctx, &deadline);
}

bool Notifier::WaitUntil(const Context& ctx,
                         const std::chrono::steady_clock::time_point* deadline) {
  // This copy keeps the mutex and condition variable alive for the callback, which captures it.
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->flag) {
      s->flag = false;
      return true;
    }
  }
  if (ctx.Done()) return false;
  // The callback takes the lock before notifying, so a cancellation between our check of
  // ctx.Done() and the wait below cannot be missed.
  const uint64_t cb = ctx.OnCancel([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    // Waiters with different contexts share this condition variable, so all are woken and each
    // checks its own.
    s->cv.notify_all();
  });
  bool notified = false;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    for (;;) {
      if (s->flag) {
        s->flag = false;
        notified = true;
        break;
      }
      if (ctx.Done()) break;
      if (deadline == nullptr) {
        s->cv.wait(lock);
      } else if (s->cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
        // A notification can land as the wait times out; the flag is checked once more so that it
        // counts as a wake-up.
        if (s->flag) {
          s->flag = false;
          notified = true;
        }
        break;
      }
    }
  }
  if (cb != 0) ctx.RemoveCallback(cb);
  return notified;
}

}  // namespace mavrel
