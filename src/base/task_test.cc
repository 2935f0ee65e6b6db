/*
 * Exercises panic reporting and TaskGroup with real threads and the process-wide panic handler. A
 * test that inspects reports installs a recorder whose handler copies them under a lock; the two
 * ReportPanic tests read captured standard error instead. Tasks signal progress through atomics
 * that the test body polls, so a task that never gets going shows as a hang, while a broken join
 * or cancellation can also show as a failed check after Stop().
 */
#include "src/base/task.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel {
namespace {

using namespace std::chrono_literals;

struct Report {
  std::string component;
  std::string what;
  std::string stack;
};

// Installs a recording panic handler for one test and restores the default after it.
class PanicRecorder {
 public:
  PanicRecorder() {
    // The handler may run on a task's thread while the test polls reports(), hence the lock. The
    // views are copied into strings because nothing promises that they outlive the call.
    SetPanicHandler([this](std::string_view c, std::string_view w, std::string_view s) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back({std::string(c), std::string(w), std::string(s)});
    });
  }
  ~PanicRecorder() { SetPanicHandler(nullptr); }
  // Returns a copy, so the caller can inspect it without the lock while further reports arrive.
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::vector<Report> reports_;
};

// Has no std::exception base and so no what(); it must be reported with the fixed text "unknown
// exception", as the thrown int is.
struct NotAnException {};

TEST(RunGuardedTest, ReportsWhatWasThrown) {
  PanicRecorder rec;
  struct Case {
    std::function<void()> fn;
    bool ok;
    std::string what;
  };
  const std::vector<Case> cases = {
      {[] {}, true, ""},
      {[] { throw std::runtime_error("boom"); }, false, "boom"},
      {[] { throw std::out_of_range("index 7"); }, false, "index 7"},
      {[] { throw NotAnException{}; }, false, "unknown exception"},
      {[] { throw 42; }, false, "unknown exception"},
  };
  // The recorder keeps its reports across cases. The first case adds none, so "boom" must bring
  // the total to 1 and "index 7" to 2; a duplicate or missing report fails at the case that caused
  // it.
  size_t expected_reports = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(RunGuarded("spine.eventbus", c.fn), c.ok) << c.what;
    if (!c.ok) {
      ++expected_reports;
      auto r = rec.reports();
      ASSERT_EQ(r.size(), expected_reports);
      EXPECT_EQ(r.back().component, "spine.eventbus");
      EXPECT_EQ(r.back().what, c.what);
      EXPECT_FALSE(r.back().stack.empty());
    }
  }
}

TEST(ReportPanicTest, DefaultHandlerWritesReportToStderr) {
  testing::internal::CaptureStderr();
  ReportPanic("api.listen", "bad thing");
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves whatever
  // follows the blank line, such as a stack, unchecked.
  EXPECT_EQ(err.rfind("=== mavrel panic ===\ncomponent=api.listen\npanic=bad thing\n\n", 0), 0u)
      << err;
}

TEST(ReportPanicTest, ThrowingHandlerFallsBackToStderr) {
  SetPanicHandler([](std::string_view, std::string_view, std::string_view) {
    throw std::runtime_error("handler broke");
  });
  testing::internal::CaptureStderr();
  ReportPanic("x.y", "first");
  const std::string err = testing::internal::GetCapturedStderr();
  SetPanicHandler(nullptr);
  EXPECT_NE(err.find("component=x.y\npanic=first\n"), std::string::npos) << err;
}

TEST(TaskGroupTest, PanicInTaskIsReportedWithTaskNameAndOthersRunOn) {
  PanicRecorder rec;
  TaskGroup group;
  std::atomic<bool> survivor_saw_cancel{false};
  ASSERT_TRUE(group.GoSafe("app.applications.close_chain",
                           [](const Context&) { throw std::logic_error("chain gone"); }));
  ASSERT_TRUE(group.GoSafe("survivor", [&](const Context& ctx) {
    ctx.Wait();
    survivor_saw_cancel = true;
  }));
  // Wait for the report without a timing assertion: the test's time-out bounds it.
  while (rec.reports().empty()) std::this_thread::sleep_for(1ms);
  auto r = rec.reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].component, "app.applications.close_chain");
  EXPECT_EQ(r[0].what, "chain gone");
  // Stop() joins the survivor, so its flag has its final value when it is read next.
  group.Stop();
  EXPECT_TRUE(survivor_saw_cancel);
}

TEST(TaskGroupTest, StopCancelsWaitForLoopsAndJoins) {
  TaskGroup group;
  std::atomic<int> loops_ended{0};
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(group.GoSafe("loop" + std::to_string(i), [&](const Context& ctx) {
      ++started;
      // WaitFor returns false once the context is done. An hour is far beyond the length of the
      // test, so only the cancellation from Stop() can end the loop.
      while (ctx.WaitFor(std::chrono::hours(1))) {
      }
      ++loops_ended;
    }));
  }
  while (started < 4) std::this_thread::sleep_for(1ms);
  // All four bodies have started and none can leave its loop yet, so the count is exact here.
  EXPECT_EQ(group.Running(), 4u);
  group.Stop();
  // Stop() returned only after every task finished.
  EXPECT_EQ(loops_ended, 4);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_TRUE(group.context().Done());
  // Stop is idempotent and the group refuses new work.
  group.Stop();
  EXPECT_FALSE(group.GoSafe("late", [](const Context&) { FAIL() << "must not run"; }));
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  std::atomic<bool> ended{false};
  group.GoSafe("child", [&](const Context& ctx) {
    ctx.Wait();
    ended = true;
  });
  // Cancels only the parent. Stop() has not been called, so the task can end only if the group's
  // context follows its parent.
  cancel();
  while (group.Running() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended);
}

TEST(TaskGroupTest, FinishedTasksAreReaped) {
  TaskGroup group;
  // Many short tasks, started one after another: the group must not keep them all.
  for (int i = 0; i < 300; ++i) {
    // Lives for one iteration. The wait below keeps the task's reference valid, since setting the
    // flag is the last use the task makes of it.
    std::atomic<bool> done{false};
    ASSERT_TRUE(group.GoSafe("short", [&](const Context&) { done = true; }));
    while (!done) std::this_thread::sleep_for(100us);
  }
  while (group.Running() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(group.Running(), 0u);
  while (group.Finished() != 300) std::this_thread::sleep_for(1ms);
  // Finished() is a running total: reaping a task does not lower it, unlike Running().
  EXPECT_EQ(group.Finished(), 300u);
  group.Stop();
}

TEST(TaskGroupTest, ConcurrentStopCallsBothWaitForTheJoin) {
  TaskGroup group;
  std::atomic<bool> finished{false};
  group.GoSafe("slow", [&](const Context& ctx) {
    ctx.Wait();
    // Widens the gap between cancellation and the end of the task. A Stop() that returned as soon
    // as it saw the group already stopped would read finished as false here.
    std::this_thread::sleep_for(20ms);  // finishing takes a while after cancellation
    finished = true;
  });
  std::atomic<bool> second_saw_finished{false};
  std::thread other([&] {
    group.Stop();
    second_saw_finished = finished.load();
  });
  group.Stop();
  EXPECT_TRUE(finished);
  // Must come before the check, since the other thread writes its flag only after its own Stop()
  // has returned.
  other.join();
  EXPECT_TRUE(second_saw_finished);
}

TEST(TaskGroupTest, StopFromOwnTaskDoesNotDeadlock) {
  // Declared outside the block so that it outlives the group: a task that stops its own group may
  // still be running after the group is gone. The wait inside the block holds the group until the
  // task's Stop() call has returned.
  std::atomic<bool> done{false};
  {
    TaskGroup group;
    group.GoSafe("self-stopper", [&](const Context&) {
      group.Stop();
      done = true;
    });
    while (!done) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace mavrel
