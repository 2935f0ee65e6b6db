// Notifier: a one-slot wake-up signal. Notify() sets the slot and never blocks; any number of
// Notify() calls before the next wait coalesce into one wake-up. A wait consumes the slot.
// Used for "something changed, look again" wake-ups of a single worker loop.
// All methods are safe for concurrent use; typically one thread waits and many notify.
#ifndef MAVREL_BASE_NOTIFIER_H_
#define MAVREL_BASE_NOTIFIER_H_

#include <chrono>
#include <memory>

#include "src/base/context.h"

namespace mavrel {

class Notifier {
 public:
  Notifier();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sets the slot and wakes one waiter.
  void Notify();

  // Blocks until notified (true; the slot is cleared) or until `ctx` is done (false). A slot
  // that is already set is consumed at once, even when `ctx` is done.
  bool Wait(const Context& ctx);
  // As Wait(), but also gives up (false) after `d`.
  bool WaitFor(const Context& ctx, std::chrono::steady_clock::duration d);

  // Clears the slot without blocking; true when it was set.
  bool TryConsume();

 private:
  struct State;
  bool WaitUntil(const Context& ctx, const std::chrono::steady_clock::time_point* deadline);
  // Shared with the cancellation callbacks of waiters, which may still run while the
  // Notifier is being destroyed.
  std::shared_ptr<State> state_;
};

}  // namespace mavrel

#endif  // MAVREL_BASE_NOTIFIER_H_
