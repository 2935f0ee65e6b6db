/*
 * Checks the pattern matcher on its own, then the bus through its public interface, mostly with a
 * real dispatcher thread. Handlers note what they saw in a mutex-guarded or atomic place, or block
 * on a latch and a promise so that a test can act while a call is in flight. Because the
 * dispatcher takes events in the order they were queued, a marker event serves as a barrier: once
 * it is handled, so is everything queued before it. Tests remove their handlers, or stop the bus,
 * before the locals those handlers capture go out of scope.
 */
#include "src/spine/eventbus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/logging/logging.h"

namespace mavrel::spine {
namespace {

using std::chrono::system_clock;

// Collects the records the process logger writes while it lives.
class LogCapture {
 public:
  // The sink captures this object and serves the whole process, so two captures cannot be alive
  // together, and a capture has to outlive the bus whose records it collects.
  LogCapture() {
    logging::TEST_SetSink([this](std::string_view rec) {
      std::lock_guard<std::mutex> l(mu_);
      records_.emplace_back(rec);
    });
  }
  ~LogCapture() { logging::TEST_SetSink(nullptr); }
  std::vector<std::string> Matching(std::string_view needle) const {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.find(needle) != std::string::npos) out.push_back(r);
    }
    // Copies, not references: the sink may append and reallocate the vector as soon as the lock is
    // released.
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
};

// A thread-safe list of what handlers saw.
class Recorder {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Waits until at least n entries arrived (no time limit: the test's own timeout bounds it).
  std::vector<std::string> WaitFor(size_t n) {
    // The result can hold more than n entries if handlers kept adding before this thread woke. It
    // is copied under the lock, so later additions do not change it.
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return seen_.size() >= n; });
    return seen_;
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Leaves the id and timestamp empty, so Publish fills both in.
Event Typed(std::string type) {
  Event e;
  e.type = std::move(type);
  return e;
}

// Waits until the dispatcher has handled everything queued so far: publishes a marker until
// one is queued (a full queue runs it on this thread at once) and waits for the dispatcher to
// reach it.
void Drain(EventBus& bus) {
  // Tells a marker run inside Publish on this thread from one run by the dispatcher. The
  // dispatcher must be running, or the wait below never ends.
  const std::thread::id caller = std::this_thread::get_id();
  std::promise<void> done;
  std::atomic<int> inline_calls{0};
  auto unsub = bus.Subscribe("test.drain", [&](const Context&, const Event&) {
    if (std::this_thread::get_id() == caller) {
      ++inline_calls;
    } else {
      // Reached once only, since the loop below stops at the first marker that is queued. A second
      // set_value on the same promise would throw.
      done.set_value();
    }
    return OK();
  });
  for (;;) {
    // An inline dispatch finishes before Publish returns, so a count that has not moved means the
    // marker went into the queue. A count that moved means the queue was full, and the loop tries
    // again.
    const int before = inline_calls.load();
    bus.Publish(Context::Background(), Typed("test.drain"));
    if (inline_calls.load() == before) break;
    std::this_thread::yield();
  }
  done.get_future().wait();
  // The future can become ready while the handler is still returning. Unsubscribing waits for that
  // call, so the captured locals are not destroyed under it.
  unsub();
}

TEST(MatchPatternTest, Table) {
  struct Case {
    const char* pattern;
    const char* type;
    bool match;
  };
  // The last rows need the matcher to back up to the star. For "a*ab" against "aaaab", the star
  // first takes nothing, then "a", then "aa", because the "b" after it meets an "a" each time;
  // with "aa" taken, "ab" matches the end. "agent.*.appended" rejects "agent.appended" because
  // both dots must be present.
  const Case cases[] = {
      {"*", "", true},
      {"*", "agent.chain.node.appended", true},
      {"agent.*", "agent.chain.node.appended", true},
      {"agent.*", "agent.", true},
      {"agent.*", "agent", false},
      {"agent", "agent", true},
      {"agent", "agent.x", false},
      {"chain.*", "chain.closed", true},
      {"chain.*", "xchain.closed", false},
      {"*.appended", "agent.chain.node.appended", true},
      {"*.appended", "agent.chain.node.appendedx", false},
      {"*node*", "agent.chain.node.appended", true},
      {"agent.*.appended", "agent.chain.node.appended", true},
      {"agent.*.appended", "agent.appended", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"a**", "a", true},
      {"**", "anything", true},
      {"Agent.*", "agent.x", false},
      {"", "", true},
      {"", "x", false},
      {"x", "", false},
      {"a*a", "aa", true},
      {"a*aa", "aaa", true},
      {"a*ab", "aaaab", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.type), c.match) << c.pattern << " vs " << c.type;
  }
}

TEST(EventBusTest, PublishFillsIdAndTimestampAndKeepsGivenOnes) {
  // Five nanoseconds past a whole second, so the fraction can be recognised inside the generated
  // id.
  SimulatedClock clock(system_clock::time_point(std::chrono::nanoseconds(1700000000'000000005)));
  auto bus = NewEventBus({.clock = &clock});
  std::vector<Event> got;
  std::mutex mu;
  auto unsub = bus->Subscribe("*", [&](const Context&, const Event& e) {
    std::lock_guard<std::mutex> l(mu);
    // The "*" pattern also matches the marker that Drain publishes, which would otherwise be
    // counted as a fourth event.
    if (e.type != "test.drain") got.push_back(e);
    return OK();
  });
  // These are published before Start, so they wait in the queue and show that events are kept
  // until a dispatcher exists.
  bus->Publish(Context::Background(), Typed("a"));
  bus->Publish(Context::Background(), Typed("a"));
  Event own = Typed("b");
  own.event_id = "my-id";
  own.timestamp = system_clock::time_point(std::chrono::seconds(42));
  bus->Publish(Context::Background(), own);
  ASSERT_TRUE(bus->Start(Context::Background()));
  Drain(*bus);
  unsub();

  // Reading without the mutex is fine here, since the handler cannot run after its unsubscribe
  // returned. The assertion ends the test early, because the lines below index three elements.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].timestamp, clock.Now());
  // Eleven characters: the dot, nine digits of nanoseconds and the dash.
  EXPECT_EQ(got[0].event_id.substr(15, 11), ".000000005-");
  // Both events have the same type and clock reading, so the id must hold something besides the
  // time.
  EXPECT_NE(got[0].event_id, got[1].event_id);
  EXPECT_EQ(got[2].event_id, "my-id");
  EXPECT_EQ(got[2].timestamp, system_clock::time_point(std::chrono::seconds(42)));
  EXPECT_TRUE(bus->Stop(Context::Background()));
}

TEST(EventBusTest, HandlersRunInSubscriptionOrderAcrossPatterns) {
  auto bus = NewEventBus();
  Recorder rec;
  std::vector<UnsubscribeFunc> unsubs;
  auto add = [&](std::string name, std::string pattern) {
    // The name is captured by value because the parameter is gone once add returns, long before
    // the handler runs.
    unsubs.push_back(bus->Subscribe(pattern, [&rec, name](const Context&, const Event& e) {
      rec.Add(name + ":" + e.type);
      return OK();
    }));
  };
  // Ids follow the order of subscription, 1 to 8. For the first event the exact list holds 2, 5
  // and 8, and the matching wildcards are 1, 3, 6 and 7; merging by id gives 1, 2, 3, 5, 6, 7, 8.
  // Number 4, "chain.*", matches only the second event.
  add("star", "*");
  add("exact", "agent.chain.node.appended");
  add("prefix", "agent.*");
  add("other", "chain.*");
  add("exact2", "agent.chain.node.appended");
  add("suffix", "*.appended");
  // One handler under two matching patterns is delivered twice.
  auto twice = [&rec](const Context&, const Event& e) {
    rec.Add("twice:" + e.type);
    return OK();
  };
  unsubs.push_back(bus->Subscribe("agent.chain.*", twice));
  unsubs.push_back(bus->Subscribe("agent.chain.node.appended", twice));

  bus->Start(Context::Background());
  bus->Publish(Context::Background(), Typed("agent.chain.node.appended"));
  bus->Publish(Context::Background(), Typed("chain.closed"));
  const std::vector<std::string> want = {
      "star:agent.chain.node.appended",  "exact:agent.chain.node.appended",
      "prefix:agent.chain.node.appended", "exact2:agent.chain.node.appended",
      "suffix:agent.chain.node.appended", "twice:agent.chain.node.appended",
      "twice:agent.chain.node.appended", "star:chain.closed",
      "other:chain.closed",
  };
  EXPECT_EQ(rec.WaitFor(want.size()), want);
  // The recorder is declared after the bus and so is destroyed before it; the handlers have to be
  // removed while it still exists.
  for (auto& u : unsubs) u();
  bus->Stop(Context::Background());
}

// Its address is the context key; the value is not read.
const int kCtxKey = 0;

// A context without the tag gives an empty string. A value of another type under this key would
// make any_cast throw.
std::string CtxTag(const Context& ctx) {
  const std::any* v = ctx.Value(&kCtxKey);
  return v == nullptr ? "" : std::any_cast<std::string>(*v);
}

TEST(EventBusTest, FullQueueDispatchesOnThePublisherThreadUnderItsContext) {
  auto bus = NewEventBus();
  const std::thread::id test_thread = std::this_thread::get_id();
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> queued{0};
  std::vector<std::string> inline_seen;  // test thread only
  std::string dispatcher_tag;            // written by the dispatcher before `entered`
  auto unsub = bus->Subscribe("*", [&](const Context& ctx, const Event& e) {
    if (e.type == "block") {
      // Written before the count_down, so the test thread may read it after entered.wait() without
      // a lock.
      dispatcher_tag = CtxTag(ctx);
      entered.count_down();
      released.wait();
    } else if (std::this_thread::get_id() == test_thread) {
      inline_seen.push_back(e.type + "@" + CtxTag(ctx));
    } else if (e.type == "queued") {
      ++queued;
    }
    return OK();
  });
  bus->Start(WithValue(Context::Background(), &kCtxKey, std::string("start")));
  bus->Publish(Context::Background(), Typed("block"));
  entered.wait();  // the dispatcher is now busy and the queue is empty

  // The blocked event left the pending count before its handler began, so all 1024 places are free
  // and each of these is queued.
  for (size_t i = 0; i < kEventQueueSize; ++i) bus->Publish(Context::Background(), Typed("queued"));
  EXPECT_TRUE(inline_seen.empty());
  bus->Publish(WithValue(Context::Background(), &kCtxKey, std::string("publisher")),
               Typed("overflow"));
  // Compared before Drain runs, because a marker dispatched inline on this thread would be added
  // to the list too.
  EXPECT_EQ(inline_seen, std::vector<std::string>{"overflow@publisher"});

  // The dispatcher has to be let go first, or it could never reach the marker. The queue is still
  // full at this point, the case for which Drain retries.
  release.set_value();
  Drain(*bus);
  EXPECT_EQ(queued.load(), static_cast<int>(kEventQueueSize));
  EXPECT_EQ(dispatcher_tag, "start");
  unsub();
}

TEST(EventBusTest, FailingAndThrowingHandlersAreLoggedAndContained) {
  // Declared before the bus, so it is destroyed after it and the sink is in place for as long as
  // the dispatcher can log.
  LogCapture logs;
  auto bus = NewEventBus();
  Recorder rec;
  auto u1 = bus->Subscribe("t.*", [](const Context&, const Event& e) -> Status {
    if (e.type == "t.one") return Fail("boom");
    return OK();
  });
  auto u2 = bus->Subscribe("t.*", [](const Context&, const Event& e) -> Status {
    if (e.type == "t.one") throw std::runtime_error("kaput");
    // An int is not a std::exception, so it lands in the catch-all branch and is logged as an
    // unknown exception.
    if (e.type == "t.two") throw 42;
    return OK();
  });
  auto u3 = bus->Subscribe("t.*", [&](const Context&, const Event& e) {
    rec.Add(e.type);
    return OK();
  });
  bus->Start(Context::Background());
  for (const char* t : {"t.one", "t.two", "t.three"}) bus->Publish(Context::Background(), Typed(t));
  // This handler was subscribed last, so its entry for "t.three" means the two before it have
  // finished with all three events and their log records are written.
  EXPECT_EQ(rec.WaitFor(3), (std::vector<std::string>{"t.one", "t.two", "t.three"}));

  const auto errors = logs.Matching("msg=eventbus.handler.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("level=WARN"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("component=spine.eventbus"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("type=t.one"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("err=boom"), std::string::npos) << errors[0];

  const auto panics = logs.Matching("msg=eventbus.handler.panic");
  ASSERT_EQ(panics.size(), 2u);
  EXPECT_NE(panics[0].find("level=ERROR"), std::string::npos) << panics[0];
  EXPECT_NE(panics[0].find("type=t.one"), std::string::npos) << panics[0];
  EXPECT_NE(panics[0].find("panic=kaput"), std::string::npos) << panics[0];
  EXPECT_NE(panics[1].find("type=t.two"), std::string::npos) << panics[1];
  EXPECT_NE(panics[1].find("unknown exception"), std::string::npos) << panics[1];
  u1();
  u2();
  u3();
}

TEST(EventBusTest, UnsubscribedHandlerGetsNoLaterEvent) {
  auto bus = NewEventBus();
  Recorder rec;
  auto unsub = bus->Subscribe("x", [&](const Context&, const Event& e) {
    rec.Add(e.event_id);
    return OK();
  });
  bus->Start(Context::Background());
  Event first = Typed("x");
  first.event_id = "1";
  bus->Publish(Context::Background(), first);
  // Without this wait the unsubscribe could win the race, and the first event would not be
  // delivered at all.
  rec.WaitFor(1);
  unsub();
  unsub();  // a second call does nothing
  Event second = Typed("x");
  second.event_id = "2";
  bus->Publish(Context::Background(), second);
  Drain(*bus);
  EXPECT_EQ(rec.Get(), std::vector<std::string>{"1"});
}

TEST(EventBusTest, UnsubscribeWaitsForTheRunningCallAndReleasesTheHandler) {
  auto bus = NewEventBus();
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  // The handler's copy of this pointer raises the use count, which later shows whether the handler
  // was released.
  auto owner = std::make_shared<int>(7);
  auto unsub = bus->Subscribe("slow", [&, owner](const Context&, const Event&) {
    entered.count_down();
    released.wait();
    finished = true;
    return OK();
  });
  bus->Start(Context::Background());
  bus->Publish(Context::Background(), Typed("slow"));
  entered.wait();

  std::atomic<bool> returned{false};
  // Needs no atomic: it is written by the thread and read only after the join.
  bool finished_when_returned = false;
  std::thread t([&] {
    // Runs on a thread that is not inside the handler, so the call in flight is not its own and
    // the unsubscribe has to wait for it.
    unsub();
    finished_when_returned = finished.load();
    returned = true;
  });
  // Gives a wrongly early return time to show. A slow machine cannot make the check fail, only
  // make it less telling.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());  // still blocked: the handler has not ended
  release.set_value();
  t.join();
  EXPECT_TRUE(finished_when_returned);
  // The unsubscribe function is still alive and still holds the subscriber, so the count drops to
  // 1 only because the handler itself was cleared.
  EXPECT_EQ(owner.use_count(), 1);  // the bus no longer holds the handler's captures
}

TEST(EventBusTest, HandlerRemovedDuringADispatchIsNotCalledForThatEvent) {
  auto bus = NewEventBus();
  Recorder rec;
  UnsubscribeFunc unsub_b;
  auto unsub_a = bus->Subscribe("x", [&](const Context&, const Event&) {
    rec.Add("a");
    // The running dispatch has already listed both subscribers. The removed mark makes the call to
    // the second one back out, and since that one is not running, this does not block.
    unsub_b();
    return OK();
  });
  unsub_b = bus->Subscribe("x", [&](const Context&, const Event&) {
    rec.Add("b");
    return OK();
  });
  bus->Start(Context::Background());
  bus->Publish(Context::Background(), Typed("x"));
  Drain(*bus);
  EXPECT_EQ(rec.Get(), std::vector<std::string>{"a"});
  unsub_a();
}

TEST(EventBusTest, HandlerMayRemoveItselfAndSubscribeOthers) {
  auto bus = NewEventBus();
  Recorder rec;
  UnsubscribeFunc self;
  std::vector<UnsubscribeFunc> added;  // dispatcher thread only, until Stop
  self = bus->Subscribe("x", [&](const Context&, const Event& e) {
    rec.Add("self:" + e.event_id);
    // The dispatch in progress keeps the snapshot it began with, so the new subscriber misses
    // event 1 and first sees event 2.
    added.push_back(bus->Subscribe("x", [&](const Context&, const Event& e2) {
      rec.Add("late:" + e2.event_id);
      return OK();
    }));
    // One call is in flight and it is this thread's own, so there is nothing to wait for. The
    // handler object is not cleared in this case, as it is still executing.
    self();  // must not wait for its own call
    return OK();
  });
  bus->Start(Context::Background());
  for (const char* id : {"1", "2"}) {
    Event e = Typed("x");
    e.event_id = id;
    bus->Publish(Context::Background(), e);
  }
  Drain(*bus);
  EXPECT_EQ(rec.Get(), (std::vector<std::string>{"self:1", "late:2"}));
  // Ends the dispatcher thread, after which this thread may read the list of added subscriptions.
  bus->Stop(Context::Background());
  for (auto& u : added) u();
}

TEST(EventBusTest, UnsubscribeAfterTheBusIsGone) {
  UnsubscribeFunc unsub;
  {
    auto bus = NewEventBus();
    unsub = bus->Subscribe("*", [](const Context&, const Event&) { return OK(); });
    bus->Start(Context::Background());
  }
  // The registry is gone, so only the subscriber is marked removed; the function shares ownership
  // of it, which keeps it valid for both calls.
  unsub();
  unsub();
}

TEST(EventBusTest, AfterStopEventsFillTheQueueThenRunOnThePublisher) {
  auto bus = NewEventBus();
  std::atomic<int> calls{0};
  auto unsub = bus->Subscribe("*", [&](const Context&, const Event&) {
    ++calls;
    return OK();
  });
  EXPECT_TRUE(bus->Stop(Context::Background()));  // before Start: returns at once
  // Start still reports success, but the stop flag stays set, so a dispatcher loop leaves before
  // it takes an event.
  EXPECT_TRUE(bus->Start(Context::Background()));
  EXPECT_TRUE(bus->Stop(Context::Background()));
  EXPECT_TRUE(bus->Stop(Context::Background()));
  // Nothing empties the queue now, so 1024 events fill it without a handler call. Each later
  // publish finds it full and runs the handler before returning.
  for (size_t i = 0; i < kEventQueueSize; ++i) bus->Publish(Context::Background(), Typed("q"));
  EXPECT_EQ(calls.load(), 0);
  bus->Publish(Context::Background(), Typed("q"));
  EXPECT_EQ(calls.load(), 1);
  bus->Publish(Context::Background(), Typed("q"));
  EXPECT_EQ(calls.load(), 2);
  unsub();
}

TEST(EventBusTest, StopFromAHandlerDoesNotDeadlock) {
  auto bus = NewEventBus();
  std::promise<void> stopped;
  auto unsub = bus->Subscribe("stop", [&](const Context&, const Event&) {
    // Stop sees that it runs on the dispatcher thread and returns without joining, which would be
    // a thread waiting for itself.
    bus->Stop(Context::Background());
    stopped.set_value();
    return OK();
  });
  bus->Start(Context::Background());
  bus->Publish(Context::Background(), Typed("stop"));
  stopped.get_future().wait();
  // Called from another thread, so this one does wait for the dispatcher to end, and with it the
  // handler that uses the promise.
  EXPECT_TRUE(bus->Stop(Context::Background()));
  unsub();
}

TEST(EventBusTest, ConcurrentPublishersDeliverEveryEventOnceToEverySubscriber) {
  auto bus = NewEventBus();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // Atomic because 20000 events can overrun the 1024 places, and handlers then run on several
  // publishers and the dispatcher at once.
  std::atomic<int> a{0}, b{0};
  auto ua = bus->Subscribe("load.*", [&](const Context&, const Event&) {
    ++a;
    return OK();
  });
  auto ub = bus->Subscribe("load.event", [&](const Context&, const Event&) {
    ++b;
    return OK();
  });
  bus->Start(Context::Background());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kPerThread; ++j) bus->Publish(Context::Background(), Typed("load.event"));
    });
  }
  // After the joins, each event has either been dispatched inline or was queued ahead of the
  // marker, so the totals are final once Drain returns.
  for (auto& t : threads) t.join();
  Drain(*bus);
  EXPECT_EQ(a.load(), kThreads * kPerThread);
  EXPECT_EQ(b.load(), kThreads * kPerThread);
  ua();
  ub();
  bus->Stop(Context::Background());
}

}  // namespace
}  // namespace mavrel::spine
