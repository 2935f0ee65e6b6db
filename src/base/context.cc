/*
 * Builds contexts as chains of shared nodes, each pointing to its parent. A node that can be
 * cancelled registers a callback in its nearest cancellable ancestor, so a cancel runs down the
 * tree from node to node; a deadline is an entry in the shared timer that cancels its node the
 * same way. Queries on a handle first find the node that decides cancellation and look at its
 * state, while value lookups walk the whole chain upwards.
 */
#include "src/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "src/base/duration.h"
#include "src/base/timer.h"

namespace mavrel {

// Sentinels of other files wrap these two (the HTTP client's total time-out), and the order in
// which files are initialised is not fixed: these come first.
__attribute__((init_priority(101))) const Error kCanceled{"context canceled"};
__attribute__((init_priority(101))) const Error kDeadlineExceeded{"context deadline exceeded"};

namespace internal {

// One node of the chain. A child owns its parent, but the parent's callback holds the child only
// weakly, so there is no ownership cycle and a dropped child can die before its parent. `mu`
// guards the outcome, the callbacks and the timer key; the parent link, deadline, key and value
// are set while the node is being made and not changed afterwards.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::shared_ptr<ContextState> parent;
  // Cancellation is inherited from `cancel_source`: the nearest ancestor (or self) that can be
  // cancelled. A pure value node shares its parent's source.
  bool cancellable = false;
  std::optional<Context::TimePoint> deadline;
  const void* key = nullptr;
  std::any value;

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  // Starts at 1 because 0 is what OnCancel returns when nothing was registered.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The deadline's entry in the shared timer, dropped once the context is done.
  SharedTimer::Key timer_key;
  // Registration of this node in its cancellable ancestor, removed on destruction.
  std::weak_ptr<ContextState> registered_in;
  uint64_t registration_id = 0;

  // Returns null when nothing up the chain can be cancelled, as for a value put on the background
  // context. The raw pointer stays valid as long as this node does, since each node owns its
  // parent.
  ContextState* CancelSource() {
    ContextState* s = this;
    while (s != nullptr && !s->cancellable) s = s->parent.get();
    return s;
  }

  void Cancel(const Error& e, const std::optional<Error>& c, bool from_timer = false);

  ~ContextState() {
    // If the ancestor was already cancelled, its callbacks were taken out and the erase finds
    // nothing.
    if (auto p = registered_in.lock()) {
      std::lock_guard<std::mutex> lock(p->mu);
      p->callbacks.erase(registration_id);
    }
    // A context dropped before its deadline without a cancel leaves no entry waiting for it.
    SharedTimer::Cancel(timer_key);
  }
};


void ContextState::Cancel(const Error& e, const std::optional<Error>& c, bool from_timer) {
  std::map<uint64_t, std::function<void()>> cbs;
  SharedTimer::Key timer;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The first cancel wins: a later one, or a deadline that passes afterwards, changes neither
    // the error nor the cause.
    if (done) return;
    done = true;
    err = e;
    cause = c ? c : std::optional<Error>(e);
    // Taking the callbacks out under the lock is what makes each run at most once. From here on
    // RemoveCallback returns false, even if the callback has not run yet.
    cbs.swap(callbacks);
    timer = std::exchange(timer_key, SharedTimer::Key{});
  }
  cv.notify_all();
  if (!from_timer) SharedTimer::Cancel(timer);
  // Run in order of registration and with `mu` released, because a callback may come back to this
  // node: a child whose last reference ends there locks this mutex in its destructor.
  for (auto& [id, fn] : cbs) fn();
}

}  // namespace internal

using internal::ContextState;

struct ContextFactory {
  static std::pair<Context, CancelFunc> Make(const Context& parent,
                                             std::optional<Context::TimePoint> deadline) {
    auto s = std::make_shared<ContextState>();
    s->parent = parent.s_;
    s->cancellable = true;
    if (parent.s_) {
      auto pd = parent.Deadline();
      // The earlier deadline counts: a 2 h child of a 1 h parent gets the parent's. An inherited
      // deadline also gets a timer entry of the child's own below.
      if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    }
    s->deadline = deadline;
    if (ContextState* src = parent.s_ ? parent.s_->CancelSource() : nullptr) {
      std::weak_ptr<ContextState> weak = s;
      // Looking at `done` and registering happen under one lock, so a cancel of the ancestor
      // either is seen here or finds the callback.
      std::unique_lock<std::mutex> lock(src->mu);
      if (src->done) {
        Error e = *src->err;
        std::optional<Error> c = src->cause;
        lock.unlock();
        s->Cancel(e, c);
      } else {
        uint64_t id = src->next_id++;
        src->callbacks.emplace(id, [weak, src] {
          // Reads the outcome without the lock: Cancel set it before running callbacks, and it
          // does not change again. `src` is alive because the locked child owns its ancestors.
          if (auto child = weak.lock()) child->Cancel(*src->err, src->cause);
        });
        s->registered_in = src->shared_from_this();
        s->registration_id = id;
      }
    }
    if (deadline && !s->done) {
      if (*deadline <= std::chrono::steady_clock::now()) {
        s->Cancel(kDeadlineExceeded, std::nullopt);
      } else {
        std::weak_ptr<ContextState> weak = s;
        SharedTimer::Key key = SharedTimer::Schedule(*deadline, [weak] {
          if (auto st = weak.lock()) st->Cancel(kDeadlineExceeded, std::nullopt, /*from_timer=*/true);
        });
        // The node may be done before its key is stored. If so, the entry is dropped here;
        // otherwise Cancel finds the key in the node and drops it.
        std::unique_lock<std::mutex> lock(s->mu);
        if (s->done) {
          lock.unlock();
          SharedTimer::Cancel(key);  // the parent ended it meanwhile
        } else {
          s->timer_key = key;
        }
      }
    }
    return {Context(s), CancelFunc(s)};
  }

  // The node stays non-cancellable and registers nowhere; questions about cancellation pass
  // through it to an ancestor.
  static Context Value(const Context& parent, const void* key, std::any value) {
    auto s = std::make_shared<ContextState>();
    s->parent = parent.s_;
    s->key = key;
    s->value = std::move(value);
    return Context(s);
  }

  static Context Detached(const Context& parent) {
    // Copy the chain of values only.
    std::vector<ContextState*> values;
    for (ContextState* s = parent.s_.get(); s != nullptr; s = s->parent.get()) {
      if (s->key != nullptr) values.push_back(s);
    }
    Context out;
    // Collected from the nearest node outwards, so rebuilt in reverse to keep shadowing: with 1
    // stored outside and 2 inside under one key, 1 is added first and a lookup still finds 2.
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
      out = Value(out, (*it)->key, (*it)->value);
    }
    return out;
  }
};

bool Context::Done() const {
  ContextState* src = s_ ? s_->CancelSource() : nullptr;
  if (src == nullptr) return false;
  std::lock_guard<std::mutex> lock(src->mu);
  return src->done;
}

std::optional<Error> Context::Err() const {
  ContextState* src = s_ ? s_->CancelSource() : nullptr;
  if (src == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(src->mu);
  return src->err;
}

std::optional<Error> Context::Cause() const {
  ContextState* src = s_ ? s_->CancelSource() : nullptr;
  if (src == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> lock(src->mu);
  return src->cause;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  ContextState* src = s_ ? s_->CancelSource() : nullptr;
  if (src == nullptr) return std::nullopt;
  // Needs no lock: the deadline is settled before the node is handed out.
  return src->deadline;
}

bool Context::WaitFor(Duration d) const {
  d = std::min<Duration>(d, kForever);  // the wait's own deadline must not wrap
  ContextState* src = s_ ? s_->CancelSource() : nullptr;
  if (src == nullptr) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::unique_lock<std::mutex> lock(src->mu);
  // wait_for gives the final value of `done`, so it is inverted: a context that is already done
  // returns false at once.
  return !src->cv.wait_for(lock, d, [src] { return src->done; });
}

void Context::Wait() const {
  ContextState* src = s_ ? s_->CancelSource() : nullptr;
  if (src == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock<std::mutex> lock(src->mu);
  src->cv.wait(lock, [src] { return src->done; });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  ContextState* src = s_ ? s_->CancelSource() : nullptr;
  if (src == nullptr) return 0;
  std::unique_lock<std::mutex> lock(src->mu);
  if (src->done) {
    // Unlocked first so that `fn` can use this context; it runs on the caller's thread before
    // OnCancel returns.
    lock.unlock();
    fn();
    return 0;
  }
  uint64_t id = src->next_id++;
  src->callbacks.emplace(id, std::move(fn));
  return id;
}

// Ids are counted per cancellable node, so an id is only meaningful for contexts that share the
// node it came from.
bool Context::RemoveCallback(uint64_t id) const {
  ContextState* src = s_ ? s_->CancelSource() : nullptr;
  if (src == nullptr || id == 0) return false;
  std::lock_guard<std::mutex> lock(src->mu);
  return src->callbacks.erase(id) > 0;
}

// The nearest node with the key wins. The pointer leads into that node, so it must not outlive the
// contexts that hold it.
const std::any* Context::Value(const void* key) const {
  for (ContextState* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (s_) s_->Cancel(kCanceled, std::nullopt);
}

void CancelFunc::operator()(const Error& cause) const {
  // Err() still reports kCanceled; the given cause shows only in Cause().
  if (s_) s_->Cancel(kCanceled, cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return ContextFactory::Make(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::TimePoint deadline) {
  return ContextFactory::Make(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Duration timeout) {
  // A time-out that reaches past the clock's range is a deadline that never comes, not one
  // that wrapped into the past.
  return ContextFactory::Make(parent, AddSaturating(std::chrono::steady_clock::now(), timeout));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  return ContextFactory::Value(parent, key, std::move(value));
}

Context WithoutCancel(const Context& parent) { return ContextFactory::Detached(parent); }

}  // namespace mavrel
