#include "src/base/lifeline.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel {
namespace {

using std::chrono::milliseconds;

// Close refuses new entries at once and returns only once nobody is inside, whatever its
// bound: each bound that passes with a callback inside is reported with the callback's name,
// and the late step (which cancels what the callbacks wait on) runs once, after the first.
TEST(LifelineTest, CloseNeverReturnsWhileACallbackIsInside) {
  struct Case {
    const char* name;
    milliseconds bound;
    int reports_before_leaving;  // the callback leaves after this many reports; -1: at once
    bool leaves_on_late;         // or once the late step has run
    int want_reports_at_least;
  };
  const Case cases[] = {
      {"leaves within the bound", milliseconds(30000), -1, false, 0},
      {"leaves once cancelled", milliseconds(20), 100, true, 1},
      {"stays past several bounds", milliseconds(20), 3, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = Lifeline::Make();
    std::atomic<bool> inside{false}, left{false}, release{false};
    std::mutex mu;
    std::vector<std::string> reports;
    int lates = 0;
    std::thread t([&, line] {
      Lifeline::Scope here(line, "plugin connection cut");
      EXPECT_TRUE(here);
      inside = true;
      if (c.reports_before_leaving >= 0) {
        while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
      }
      left = true;
    });
    while (!inside.load()) std::this_thread::sleep_for(milliseconds(1));
    line->Close(
        c.bound,
        [&](const std::string& who, int64_t) {
          std::lock_guard l(mu);
          reports.push_back(who);
          if (static_cast<int>(reports.size()) >= c.reports_before_leaving) release = true;
        },
        [&] {
          ++lates;
          if (c.leaves_on_late) release = true;
        });
    EXPECT_TRUE(left.load()) << "Close returned with a callback inside";
    EXPECT_FALSE(Lifeline::Scope(line));
    t.join();
    EXPECT_GE(static_cast<int>(reports.size()), c.want_reports_at_least);
    for (const std::string& r : reports) EXPECT_EQ(r, "plugin connection cut");
    EXPECT_EQ(lates, c.want_reports_at_least > 0 ? 1 : 0);
    EXPECT_EQ(line->Inside(), "");
  }
}

// The brain's form: entries stay open during the wait; past the bound and the grace the
// callbacks still inside are counted and nothing enters any more (the owner keeps its state).
// One that was away when it closed comes back to find it gone.
TEST(LifelineTest, CloseOrKeepCountsWhoStaysAndTurnsAwayComebacks) {
  auto line = Lifeline::Make();
  std::atomic<bool> inside{false}, away{false}, done{false}, came_back{true};
  std::thread stays([&] {
    Lifeline::Scope here(line, "brain code");
    inside = true;
    while (!done.load()) std::this_thread::sleep_for(milliseconds(1));
  });
  std::thread steps_away([&] {
    ASSERT_TRUE(line->Enter("tool call"));
    line->GoAway("tool call");
    away = true;
    while (!done.load()) std::this_thread::sleep_for(milliseconds(1));
    came_back = line->ComeBack("tool call");
  });
  while (!inside.load() || !away.load()) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(line->Inside(), "brain code, tool call (away)");
  std::string reported;
  int lates = 0;
  const int left = line->CloseOrKeep(
      milliseconds(20), [&](const std::string& who, int64_t) { reported = who; }, [&] { ++lates; },
      milliseconds(20));
  EXPECT_EQ(left, 1);
  EXPECT_EQ(reported, "brain code, tool call (away)");
  EXPECT_EQ(lates, 1);
  EXPECT_FALSE(line->Enter("late"));
  EXPECT_EQ(line->CloseOrKeep(milliseconds(0), {}, {}, milliseconds(0)), 1);
  done = true;
  stays.join();
  steps_away.join();
  EXPECT_FALSE(came_back.load());
  EXPECT_EQ(line->inside(), 0);
}

// A scope without a lifeline is never inside.
TEST(LifelineTest, AScopeOfNoLifelineIsNotInside) { EXPECT_FALSE(Lifeline::Scope(nullptr)); }

}  // namespace
}  // namespace mavrel
