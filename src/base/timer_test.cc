#include "src/base/timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/context.h"

namespace mavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the callbacks did, in order, and a wait for a count of them.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ran;

  void Add(std::string s) {
    {
      std::lock_guard l(mu);
      ran.push_back(std::move(s));
    }
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return ran.size() >= n; });
  }
};

TEST(SharedTimerTest, RunsInTimeOrderAndNeverRunsWhatWasCancelled) {
  Log log;
  const auto now = Clock::now();
  // Scheduled out of order; "c" is cancelled, and a cancelled key is safe to cancel again.
  SharedTimer::Schedule(now + 60ms, [&] { log.Add("b"); });
  SharedTimer::Key c = SharedTimer::Schedule(now + 40ms, [&] { log.Add("c"); });
  SharedTimer::Schedule(now + 20ms, [&] { log.Add("a"); });
  SharedTimer::Schedule(now - 1s, [&] { log.Add("past"); });  // a time already gone runs at once
  SharedTimer::Cancel(c);
  SharedTimer::Cancel(c);
  SharedTimer::Cancel(SharedTimer::Key{});
  ASSERT_TRUE(log.WaitFor(3));
  std::this_thread::sleep_for(60ms);  // room for "c", were it still there
  std::lock_guard l(log.mu);
  EXPECT_EQ(log.ran, (std::vector<std::string>{"past", "a", "b"}));
}

TEST(SharedTimerTest, ACallbackMayScheduleAndCancel) {
  Log log;
  const size_t before = SharedTimer::TEST_Pending();
  SharedTimer::Key later = SharedTimer::Schedule(Clock::now() + 1h, [&] { log.Add("later"); });
  SharedTimer::Schedule(Clock::now(), [&, later] {
    SharedTimer::Cancel(later);
    SharedTimer::Schedule(Clock::now(), [&] { log.Add("again"); });
    log.Add("first");
  });
  ASSERT_TRUE(log.WaitFor(2));
  {
    std::lock_guard l(log.mu);
    EXPECT_EQ(log.ran, (std::vector<std::string>{"first", "again"}));
  }
  EXPECT_EQ(SharedTimer::TEST_Pending(), before);  // the hour-long entry is gone, not waiting
}

// A context's deadline is an entry of the timer until the context ends, is cancelled or is
// dropped, so contexts that are let go early leave nothing queued behind them.
TEST(SharedTimerTest, ContextDeadlinesLeaveNoEntryOnceTheContextIsGone) {
  const size_t before = SharedTimer::TEST_Pending();
  {
    auto dropped = WithTimeout(Context::Background(), 1h);
    auto cancelled = WithTimeout(Context::Background(), 1h);
    EXPECT_EQ(SharedTimer::TEST_Pending(), before + 2);
    cancelled.second();
    EXPECT_EQ(SharedTimer::TEST_Pending(), before + 1);
  }
  EXPECT_EQ(SharedTimer::TEST_Pending(), before);
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(soon.WaitFor(30s));
  EXPECT_TRUE(Is(*soon.Err(), kDeadlineExceeded));
  cancel_soon();
}

}  // namespace
}  // namespace mavrel
