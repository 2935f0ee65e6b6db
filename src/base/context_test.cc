/*
 * Checks how cancellation, deadlines, callbacks and values travel along a chain of contexts. Most
 * cases cancel by hand and look at the result at once, since a cancel has reached the descendants
 * by the time it returns; a few use a real timer or a second thread.
 */
#include "src/base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/duration.h"

namespace mavrel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_TRUE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelPropagatesToDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The address of kCanceled serves only as a unique key. The value node sits between two
  // cancellable ones, so the grandchild has to register past it.
  Context valued = WithValue(child, &kCanceled, std::any(7));
  auto [grandchild, cancel_gc] = WithCancel(valued);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_EQ(std::any_cast<int>(*grandchild.Value(&kCanceled)), 7);

  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, ChildOfCancelledParentStartsDone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // The custom error becomes the cause only, which the child copies together with the plain
  // kCanceled.
  cancel(Error("shutting down"));
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Cause()->message(), "shutting down");
  EXPECT_TRUE(Is(*child.Err(), kCanceled));
}

TEST(ContextTest, DeadlineFiresAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // The 10 s wait must end after about 30 ms, when the timer cancels the context.
  EXPECT_FALSE(ctx.WaitFor(10s));
  EXPECT_TRUE(Is(*ctx.Err(), kDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsEarlierDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

// A time-out too long for the clock is a deadline that never comes, not one that wrapped
// into the past; a wait that long returns when the context ends.
TEST(ContextTest, TimeoutsPastTheClockRangeNeverFire) {
  for (auto timeout : {Context::Duration::max(), Context::Duration(kForever), Context::Duration::max() / 2}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
    EXPECT_FALSE(ctx.Done());
    ASSERT_TRUE(ctx.Deadline().has_value());
    EXPECT_GT(*ctx.Deadline(), std::chrono::steady_clock::now() + 24h);
    std::thread stopper([c = cancel] { c(); });
    // Returns false whether the other thread cancels before or during the wait.
    EXPECT_FALSE(ctx.WaitFor(Context::Duration::max()));
    stopper.join();
    EXPECT_TRUE(Is(*ctx.Err(), kCanceled));
  }
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  ctx.OnCancel([&] { runs++; });
  // Adds 100 rather than 1 so that the total tells failures apart: 101 would mean the removed
  // callback ran, 2 that the second cancel ran the first one again.
  uint64_t removed = ctx.OnCancel([&] { runs += 100; });
  EXPECT_TRUE(ctx.RemoveCallback(removed));
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  // Registered after cancellation: runs at once.
  ctx.OnCancel([&] { runs++; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  Context v = WithValue(ctx, &kDeadlineExceeded, std::any(std::string("x")));
  // Cancelled before detaching, so the copy must not take over a state that is already done.
  cancel();
  Context detached = WithoutCancel(v);
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(std::any_cast<std::string>(*detached.Value(&kDeadlineExceeded)), "x");
}

TEST(ContextTest, ManyShortTimeoutsCancelledEarly) {
  // Each round schedules an entry an hour away and cancels it at once, putting the timer's add and
  // drop paths through 10000 quick turns.
  for (int i = 0; i < 10000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    cancel();
    ASSERT_TRUE(ctx.Done());
  }
}

}  // namespace
}  // namespace mavrel
