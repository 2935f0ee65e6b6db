#include "src/base/notifier.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel {
namespace {

using namespace std::chrono_literals;

TEST(NotifierTest, ManyNotifiesCoalesceIntoOneWakeUp) {
  Notifier n;
  for (int i = 0; i < 5; ++i) n.Notify();
  EXPECT_TRUE(n.Wait(Context::Background()));
  // The slot is empty again: the next wait times out.
  EXPECT_FALSE(n.WaitFor(Context::Background(), 1ms));
  EXPECT_FALSE(n.TryConsume());
}

TEST(NotifierTest, TryConsumeClearsTheSlot) {
  Notifier n;
  EXPECT_FALSE(n.TryConsume());
  n.Notify();
  n.Notify();
  EXPECT_TRUE(n.TryConsume());
  EXPECT_FALSE(n.TryConsume());
}

TEST(NotifierTest, WakesABlockedWaiter) {
  Notifier n;
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = n.Wait(Context::Background()); });
  n.Notify();
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(NotifierTest, CancellationEndsTheWait) {
  Notifier n;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> result{-1};
  std::thread waiter([&, c = ctx] { result = n.Wait(c) ? 1 : 0; });
  cancel();
  waiter.join();
  EXPECT_EQ(result, 0);
  // A notification that is pending wins over a done context.
  n.Notify();
  EXPECT_TRUE(n.Wait(ctx));
  EXPECT_FALSE(n.Wait(ctx));
}

TEST(NotifierTest, DeadlineOfTheContextEndsWaitFor) {
  Notifier n;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(n.WaitFor(ctx, std::chrono::hours(1)));
  EXPECT_TRUE(ctx.Done());
  cancel();
}

TEST(NotifierTest, NoWakeUpIsLostBetweenProducerAndConsumer) {
  // Each round the producer notifies after the consumer announced it is about to wait; a lost
  // wake-up would hang the consumer until the test's time-out.
  Notifier request;
  Notifier reply;
  constexpr int kRounds = 2000;
  std::thread consumer([&] {
    for (int i = 0; i < kRounds; ++i) {
      reply.Notify();
      ASSERT_TRUE(request.Wait(Context::Background()));
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(reply.Wait(Context::Background()));
    request.Notify();
  }
  consumer.join();
}

TEST(NotifierTest, DestroyedAfterCancelledWaitIsSafe) {
  // The cancellation callback may run on the cancelling thread after the waiter has returned;
  // destroying the notifier then must not be a use-after-free (ASan checks it).
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto n = std::make_unique<Notifier>();
    std::thread canceller([c = cancel] { c(); });
    n->WaitFor(ctx, 50ms);
    n.reset();
    canceller.join();
  }
}

}  // namespace
}  // namespace mavrel
