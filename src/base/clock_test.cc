/*
 * Checks that the real clock is one shared instance, that a simulated clock moves its two time
 * lines as told, and that waits end for the right reason. The simulated cases start from small
 * round times so that the expected sums can be read off. The wait test runs a second thread and
 * shares its result under the same mutex the wait uses.
 */
#include "src/base/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(RealClockTest, IsOneInstanceAndMovesForward) {
  Clock* c = Clock::Real();
  ASSERT_EQ(c, Clock::Real());
  auto s1 = c->SteadyNow();
  auto s2 = c->SteadyNow();
  // Two reads may fall on the same tick, so equal is allowed.
  EXPECT_LE(s1, s2);
  // The wall clock is the system's: within a generous window of system_clock::now().
  auto diff = c->Now() - system_clock::now();
  EXPECT_LT(std::chrono::abs(diff), std::chrono::minutes(1));
}

TEST(SimulatedClockTest, StartsAtGivenTimeAndAdvancesBothLines) {
  const auto start = system_clock::time_point(seconds(1000));
  SimulatedClock c(start);
  EXPECT_EQ(c.Now(), start);
  const auto steady0 = c.SteadyNow();
  // The monotonic line takes over the wall time's count since the epoch, here 1000 s.
  EXPECT_EQ(steady0.time_since_epoch(), seconds(1000));

  c.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.Now(), start + std::chrono::milliseconds(1500));
  EXPECT_EQ(c.SteadyNow() - steady0, std::chrono::milliseconds(1500));

  c.Advance(std::chrono::nanoseconds(-5));  // ignored
  EXPECT_EQ(c.Now(), start + std::chrono::milliseconds(1500));
}

TEST(SimulatedClockTest, DefaultStart) {
  SimulatedClock c;
  EXPECT_EQ(system_clock::to_time_t(c.Now()), 1700000000);
}

TEST(SimulatedClockTest, SetMovesWallBothWaysButSteadyOnlyForward) {
  SimulatedClock c(system_clock::time_point(seconds(100)));
  const auto steady0 = c.SteadyNow();
  c.Set(system_clock::time_point(seconds(160)));
  EXPECT_EQ(c.Now(), system_clock::time_point(seconds(160)));
  EXPECT_EQ(c.SteadyNow() - steady0, seconds(60));
  // Going from 160 s back to 50 s must leave the 60 s already gained on the monotonic line.
  c.Set(system_clock::time_point(seconds(50)));
  EXPECT_EQ(c.Now(), system_clock::time_point(seconds(50)));
  EXPECT_EQ(c.SteadyNow() - steady0, seconds(60));
}

// Four threads each add 1000 steps of 1 ms, so the end is exactly 4 s; an update lost between two
// threads would leave it short.
TEST(SimulatedClockTest, ConcurrentAdvanceLosesNoStep) {
  SimulatedClock c(system_clock::time_point(seconds(0)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c] {
      for (int i = 0; i < 1000; ++i) {
        c.Advance(std::chrono::milliseconds(1));
        (void)c.Now();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Now(), system_clock::time_point(seconds(4)));
}

// A wait for a time of the clock ends when the clock reaches it, or earlier when what it
// waits for holds; the real clock waits on the condition variable, a simulated one ends the
// wait once it is moved past the time.
TEST(ClockWaitTest, AWaitEndsAtTheClocksTimeOrWhenDone) {
  std::mutex mu;
  std::condition_variable cv;
  {
    std::unique_lock l(mu);
    const auto now = Clock::Real()->SteadyNow();
    EXPECT_FALSE(Clock::Real()->WaitUntil(cv, l, now + std::chrono::milliseconds(5),
                                          [] { return false; }));
    EXPECT_TRUE(Clock::Real()->WaitUntil(cv, l, std::chrono::steady_clock::time_point::max(),
                                         [] { return true; }));
  }
  SimulatedClock c;
  bool done = false;
  std::optional<bool> result;
  // Fixed before the thread starts, so it does not matter whether the waiter first looks before or
  // after the 29 s move.
  const auto until = c.SteadyNow() + seconds(30);
  std::thread waiter([&] {
    std::unique_lock l(mu);
    result = c.WaitUntil(cv, l, until, [&] { return done; });
  });
  c.Advance(seconds(29));
  // Real time for the waiter to poll at 29 s, one second short, and wrongly give up if it were
  // going to.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard l(mu);
    EXPECT_FALSE(result.has_value());  // not yet
  }
  // 29 s and 1 s make exactly 30 s, which counts as reached. No notify is sent: the waiter must
  // notice by itself.
  c.Advance(seconds(1));
  waiter.join();
  EXPECT_EQ(result, false);
  std::thread done_waiter([&] {
    std::unique_lock l(mu);
    result = c.WaitUntil(cv, l, std::chrono::steady_clock::time_point::max(), [&] { return done; });
  });
  {
    std::lock_guard l(mu);
    // Set under the mutex that the waiter holds when it reads `done`. If this comes before the
    // waiter's first look, it returns true without waiting.
    done = true;
  }
  cv.notify_all();
  done_waiter.join();
  EXPECT_EQ(result, true);
}

}  // namespace
}  // namespace mavrel
