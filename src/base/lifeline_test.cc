#include "src/base/lifeline.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace mavrel {
namespace {

using std::chrono::milliseconds;

// Closing refuses new entries at once and waits for the threads inside, up to its bound: one
// that leaves in time is waited for, one that stays past the bound is counted and left.
TEST(LifelineTest, CloseRefusesAtOnceAndWaitsWithinItsBound) {
  struct Case {
    const char* name;
    bool leaves_by_itself;  // after a short while; else only once Close() has returned
    milliseconds bound;
    int left;
  };
  const Case cases[] = {
      {"leaves within the bound", true, milliseconds(30000), 0},
      {"stays past the bound", false, milliseconds(50), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = Lifeline::Make();
    std::atomic<bool> inside{false};
    std::atomic<bool> closed{false};
    std::thread t([&, line] {
      Lifeline::Scope here(line);
      EXPECT_TRUE(here);
      inside = true;
      if (c.leaves_by_itself) {
        std::this_thread::sleep_for(milliseconds(50));
      } else {
        while (!closed.load()) std::this_thread::sleep_for(milliseconds(1));
      }
    });
    while (!inside.load()) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_EQ(line->Close(c.bound), c.left);
    closed = true;
    EXPECT_FALSE(Lifeline::Scope(line));
    EXPECT_FALSE(line->Enter());
    t.join();
    // Once the last thread has left, nothing is inside.
    EXPECT_EQ(line->Wait(milliseconds(0)), 0);
  }
}

// A scope without a lifeline is never inside.
TEST(LifelineTest, AScopeOfNoLifelineIsNotInside) { EXPECT_FALSE(Lifeline::Scope(nullptr)); }

}  // namespace
}  // namespace mavrel
