#include "src/plugins/loop_task.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace mavrel::plugins {
namespace {

using namespace std::chrono_literals;

// The caller's context is cancelled just as the loop ends: its cancellation runs the wait's
// callback only after the wait returned and the task is gone. That callback must touch nothing
// of either (under the address sanitizer, a freed task's lock would be reported).
TEST(LoopTaskTest, CallerCancelledAsTheLoopEndsLeavesNothingBehind) {
  auto [caller, cancel_caller] = WithCancel(Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  bool loop_ended = false, waited = false;
  // Registered first, so it runs first, and holds the wait's own callback back until then.
  caller.OnCancel([&] {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return waited; });
  });
  auto task = LoopTask::Start("loop_task_test", [&](const Context& ctx) {
    ctx.Wait();
    std::lock_guard l(mu);
    loop_ended = true;
    cv.notify_all();
  });
  std::thread canceller([&] {
    {
      std::unique_lock l(mu);
      cv.wait_for(l, 10s, [&] { return loop_ended; });
    }
    cancel_caller();
  });
  EXPECT_TRUE(task->CancelAndWait(caller, 10s));
  task.reset();
  {
    std::lock_guard l(mu);
    waited = true;
  }
  cv.notify_all();
  canceller.join();
}

// Without a cancellation the wait ends with the loop, or after its bound when the loop hangs.
TEST(LoopTaskTest, WaitEndsWithTheLoopOrItsBound) {
  auto quick = LoopTask::Start("loop_task_test", [](const Context& ctx) { ctx.Wait(); });
  EXPECT_TRUE(quick->CancelAndWait(Context::Background(), 10s));
  EXPECT_TRUE(quick->Done());

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto stuck = LoopTask::Start("loop_task_test", [&](const Context&) {
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return release; });
  });
  EXPECT_FALSE(stuck->CancelAndWait(Context::Background(), 50ms));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  stuck->Join();
  EXPECT_TRUE(stuck->Done());
}

}  // namespace
}  // namespace mavrel::plugins
