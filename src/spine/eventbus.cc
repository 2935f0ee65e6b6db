#include "src/spine/eventbus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/task.h"
#include "src/logging/logging.h"

namespace mavrel::spine {

bool MatchPattern(std::string_view pattern, std::string_view type) {
  if (pattern == "*" || pattern == type) return true;
  size_t t = 0;
  size_t p = 0;
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (t < type.size()) {
    if (p < pattern.size() && pattern[p] == type[t]) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      mark = t;
      ++p;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      ++mark;
      t = mark;
      p = star + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// One subscription. `state` counts the calls in flight; its top bit, once set, means the
// subscription was removed and no new call may begin.
struct Subscriber {
  static constexpr uint32_t kRemoved = 1u << 31;

  uint64_t id = 0;
  std::string pattern;
  Handler handler;
  std::atomic<uint32_t> state{0};
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

// The calls running on this thread, innermost first, so that a handler that removes itself
// does not wait for its own call to end.
struct CallFrame {
  const Subscriber* sub;
  CallFrame* outer;
};
thread_local CallFrame* current_call = nullptr;

// An immutable view of the subscriptions, replaced as a whole on every change so that a
// dispatch reads it without holding a lock. Exact types are found by hash; patterns holding a
// star are tried in turn. Every list is in ascending subscriber id.
struct Snapshot {
  std::unordered_map<std::string, std::vector<Subscriber*>> exact;
  std::vector<Subscriber*> wildcard;
  std::vector<SubscriberPtr> all;  // keeps the raw pointers above alive
};

// The subscriptions, shared with the unsubscribe functions so that they outlive the bus.
class Registry {
 public:
  Registry() : snapshot_(std::make_shared<const Snapshot>()) {}

  SubscriberPtr Add(std::string pattern, Handler handler) {
    auto sub = std::make_shared<Subscriber>();
    sub->pattern = std::move(pattern);
    sub->handler = std::move(handler);
    std::lock_guard<std::mutex> w(write_mu_);
    sub->id = ++next_id_;
    std::vector<SubscriberPtr> all = Current()->all;
    all.push_back(sub);
    Publish(std::move(all));
    return sub;
  }

  void Remove(const Subscriber* sub) {
    std::lock_guard<std::mutex> w(write_mu_);
    std::vector<SubscriberPtr> all = Current()->all;
    auto it = std::find_if(all.begin(), all.end(),
                           [sub](const SubscriberPtr& s) { return s.get() == sub; });
    if (it == all.end()) return;
    all.erase(it);
    Publish(std::move(all));
  }

  std::shared_ptr<const Snapshot> Current() const {
    std::lock_guard<std::mutex> l(read_mu_);
    return snapshot_;
  }

 private:
  void Publish(std::vector<SubscriberPtr> all) {
    auto next = std::make_shared<Snapshot>();
    for (const SubscriberPtr& s : all) {
      if (s->pattern != "*" && s->pattern.find('*') == std::string::npos) {
        next->exact[s->pattern].push_back(s.get());
      } else {
        next->wildcard.push_back(s.get());
      }
    }
    next->all = std::move(all);
    std::shared_ptr<const Snapshot> old;
    {
      std::lock_guard<std::mutex> l(read_mu_);
      old = std::exchange(snapshot_, std::move(next));
    }
    // `old` is released here, outside the read lock.
  }

  std::mutex write_mu_;  // serialises changes
  uint64_t next_id_ = 0;  // guarded by write_mu_
  mutable std::mutex read_mu_;
  std::shared_ptr<const Snapshot> snapshot_;  // guarded by read_mu_
};

// Marks `sub` removed and waits until no call of it is running, other than calls on this very
// thread (a handler removing itself).
void RetireSubscriber(Subscriber* sub) {
  uint32_t own = 0;
  for (CallFrame* f = current_call; f != nullptr; f = f->outer) {
    if (f->sub == sub) ++own;
  }
  uint32_t v = sub->state.fetch_or(Subscriber::kRemoved, std::memory_order_acq_rel);
  const bool first = (v & Subscriber::kRemoved) == 0;
  v |= Subscriber::kRemoved;
  while ((v & ~Subscriber::kRemoved) > own) {
    sub->state.wait(v, std::memory_order_acquire);
    v = sub->state.load(std::memory_order_acquire);
  }
  // Nothing can call the handler any more: release what it holds now, not when the last
  // snapshot that still lists it goes away.
  if (first && own == 0) sub->handler = nullptr;
}

class InProcessEventBus final : public EventBus {
 public:
  explicit InProcessEventBus(const EventBusOptions& options)
      : clock_(options.clock != nullptr ? options.clock : Clock::Real()),
        log_(logging::Component("spine.eventbus")),
        registry_(std::make_shared<Registry>()) {
    queue_.reserve(kEventQueueSize);
    batch_.reserve(kEventQueueSize);
  }

  ~InProcessEventBus() override { Stop(Context::Background()); }

  Status Publish(const Context& ctx, Event event) override {
    if (event.timestamp == std::chrono::system_clock::time_point{} || event.event_id.empty()) {
      const auto now = clock_->Now();
      if (event.timestamp == std::chrono::system_clock::time_point{}) event.timestamp = now;
      if (event.event_id.empty()) event.event_id = NewEventID(now);
    }
    bool wake = false;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (pending_.load(std::memory_order_relaxed) < kEventQueueSize) {
        queue_.push_back(std::move(event));
        pending_.fetch_add(1, std::memory_order_relaxed);
        wake = consumer_waiting_;
        l.unlock();
        if (wake) cv_.notify_one();
        return OK();
      }
    }
    Dispatch(ctx, event);
    return OK();
  }

  Status Start(const Context& ctx) override {
    std::lock_guard<std::mutex> l(start_mu_);
    if (started_) return OK();
    started_ = true;
    tasks_.GoSafe("spine.eventbus", [this, ctx](const Context&) { Run(ctx); });
    return OK();
  }

  Status Stop(const Context& ctx) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    stopping_.store(true, std::memory_order_release);
    cv_.notify_all();
    // A handler that stops the bus runs on the dispatcher itself, which cannot wait for its own
    // end; the loop ends once that handler returns.
    if (std::this_thread::get_id() == dispatcher_thread_.load(std::memory_order_acquire)) {
      return OK();
    }
    std::lock_guard<std::mutex> l(join_mu_);  // a second Stop waits for the first
    tasks_.Stop();
    return OK();
  }

  UnsubscribeFunc Subscribe(std::string pattern, Handler handler) override {
    SubscriberPtr sub = registry_->Add(std::move(pattern), std::move(handler));
    std::weak_ptr<Registry> registry = registry_;
    return [registry, sub]() {
      if (auto r = registry.lock()) r->Remove(sub.get());
      RetireSubscriber(sub.get());
    };
  }

 private:
  // The dispatcher: takes every queued event under one lock and dispatches them in order,
  // looking at the stop signal before each one.
  void Run(const Context& ctx) {
    dispatcher_thread_.store(std::this_thread::get_id(), std::memory_order_release);
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu_);
        while (queue_.empty() && !stop_) {
          consumer_waiting_ = true;
          cv_.wait(l);
          consumer_waiting_ = false;
        }
        if (stop_) break;
        batch_.swap(queue_);
      }
      size_t i = 0;
      for (; i < batch_.size(); ++i) {
        if (stopping_.load(std::memory_order_acquire)) break;
        pending_.fetch_sub(1, std::memory_order_relaxed);
        Dispatch(ctx, batch_[i]);
      }
      if (i < batch_.size()) break;  // stopped: the rest stay undispatched
      batch_.clear();
    }
    dispatcher_thread_.store(std::thread::id(), std::memory_order_release);
  }

  void Dispatch(const Context& ctx, const Event& event) {
    std::shared_ptr<const Snapshot> snap = registry_->Current();

    // Matching subscribers merged from the exact list and the wildcard list by id. The
    // scratch lists are per thread and per nesting depth (a handler may publish into a full
    // queue and so dispatch inside a dispatch).
    thread_local std::deque<std::vector<Subscriber*>> scratch;
    thread_local size_t depth = 0;
    if (scratch.size() <= depth) scratch.emplace_back();
    std::vector<Subscriber*>& subs = scratch[depth];
    subs.clear();

    const std::vector<Subscriber*>* exact = nullptr;
    if (!snap->exact.empty()) {
      auto it = snap->exact.find(event.type);
      if (it != snap->exact.end()) exact = &it->second;
    }
    size_t e = 0;
    for (Subscriber* w : snap->wildcard) {
      if (!MatchPattern(w->pattern, event.type)) continue;
      if (exact != nullptr) {
        while (e < exact->size() && (*exact)[e]->id < w->id) subs.push_back((*exact)[e++]);
      }
      subs.push_back(w);
    }
    if (exact != nullptr) {
      while (e < exact->size()) subs.push_back((*exact)[e++]);
    }

    ++depth;
    for (Subscriber* sub : subs) Call(ctx, *sub, event);
    --depth;
    subs.clear();
  }

  void Call(const Context& ctx, Subscriber& sub, const Event& event) {
    uint32_t v = sub.state.fetch_add(1, std::memory_order_acq_rel);
    if (v & Subscriber::kRemoved) {
      Leave(sub);
      return;
    }
    CallFrame frame{&sub, current_call};
    current_call = &frame;
    try {
      Status st = sub.handler(ctx, event);
      if (!st) log_.Warn("eventbus.handler.error", {{"type", event.type}, {"err", st.error()}});
    } catch (const std::exception& ex) {
      log_.Error("eventbus.handler.panic", {{"type", event.type}, {"panic", ex.what()}});
    } catch (...) {
      log_.Error("eventbus.handler.panic", {{"type", event.type}, {"panic", "unknown exception"}});
    }
    current_call = frame.outer;
    Leave(sub);
  }

  static void Leave(Subscriber& sub) {
    uint32_t v = sub.state.fetch_sub(1, std::memory_order_acq_rel);
    if (v & Subscriber::kRemoved) sub.state.notify_all();
  }

  Clock* const clock_;
  const logging::Logger log_;
  const std::shared_ptr<Registry> registry_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> queue_;        // guarded by mu_
  bool stop_ = false;               // guarded by mu_
  bool consumer_waiting_ = false;   // guarded by mu_
  // Events queued and not yet begun, in queue_ and in the dispatcher's batch_; a publish finds
  // the queue full when it reaches kEventQueueSize.
  std::atomic<size_t> pending_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> dispatcher_thread_{};
  std::vector<Event> batch_;  // dispatcher thread only

  std::mutex start_mu_;
  bool started_ = false;  // guarded by start_mu_
  std::mutex join_mu_;
  TaskGroup tasks_;       // last: stopped before the fields its task uses go away
};

}  // namespace

std::unique_ptr<EventBus> NewEventBus(const EventBusOptions& options) {
  return std::make_unique<InProcessEventBus>(options);
}

}  // namespace mavrel::spine
