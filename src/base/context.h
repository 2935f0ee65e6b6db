// Context: cancellation, deadlines and request-scoped values, passed down a call tree.
//
// A Context is a cheap copyable handle. Cancelling a context cancels every context derived
// from it. Long-running loops sleep with WaitFor() so that shutdown and pre-emption take effect
// at once; blocking I/O registers an OnCancel() callback that aborts the transfer.
// All methods are safe for concurrent use.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(5));
//   while (!ctx.Done()) { ...; if (!ctx.WaitFor(1s)) break; }
//   cancel();
#ifndef MAVREL_BASE_CONTEXT_H_
#define MAVREL_BASE_CONTEXT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <any>
#include <utility>

#include "src/base/error.h"

namespace mavrel {

// The error of a context cancelled by its cancel function.
extern const Error kCanceled;          // "context canceled"
// The error of a context whose deadline passed.
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
struct ContextState;
}

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // The root context: never cancelled, no deadline, no values. A default-constructed Context
  // is the same.
  Context() = default;
  static Context Background() { return Context(); }

  // True once the context is cancelled or its deadline has passed.
  bool Done() const;
  // kCanceled or kDeadlineExceeded once Done(), else nullopt.
  std::optional<Error> Err() const;
  // The cause given to the cancel function (or Err() when none was given).
  std::optional<Error> Cause() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;

  // Sleeps for `d` or until cancellation; true when the full time passed, false when cancelled.
  bool WaitFor(Duration d) const;
  // Blocks until the context is done. Never returns for Background().
  void Wait() const;

  // Runs `fn` once, on the cancelling thread, when the context is cancelled (at once when it
  // already is). Returns an id for RemoveCallback(); 0 for a context that can never be cancelled.
  uint64_t OnCancel(std::function<void()> fn) const;
  // Removes a callback that has not run yet; true when it was removed.
  bool RemoveCallback(uint64_t id) const;

  // The value stored under `key` by WithValue here or in an ancestor.
  const std::any* Value(const void* key) const;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
};

// Cancels the context it was made with. Idempotent; safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  // Cancels with a cause that Context::Cause() reports.
  void operator()(const Error& cause) const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Duration timeout);
// A child context that carries `value` under `key` (use the address of a static as key).
Context WithValue(const Context& parent, const void* key, std::any value);
// A context with the parent's values but none of its cancellation or deadline.
Context WithoutCancel(const Context& parent);

}  // namespace mavrel

#endif  // MAVREL_BASE_CONTEXT_H_
