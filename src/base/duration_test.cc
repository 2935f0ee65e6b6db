/*
 * Checks that turning seconds or counts into nanosecond durations, and adding durations to time
 * points, clamps at a limit instead of wrapping. A table drives the first test, which also expects
 * SecondsFit to reject the inputs that were clamped and NaN.
 */
#include "src/base/duration.h"

#include <chrono>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationTest, SecondsSaturateInsteadOfOverflowing) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    nanoseconds want;
    bool fits;
  };
  // 1e-10 s is 0.1 ns, which drops to zero yet still fits. An int64 of nanoseconds ends near
  // 9.22e9 s, so 9.3e9 is just outside.
  const std::vector<Case> cases = {
      {0, nanoseconds::zero(), true},
      {1.5, milliseconds(1500), true},
      {-2, seconds(-2), true},
      {1e-10, nanoseconds::zero(), true},
      {9.3e9, kForever, false},  // past what int64 nanoseconds hold
      {1e300, kForever, false},
      {inf, kForever, false},
      {-inf, -kForever, false},
      {std::numeric_limits<double>::quiet_NaN(), nanoseconds::zero(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecondsToDuration(c.in), c.want) << c.in;
    EXPECT_EQ(SecondsFit(c.in), c.fits) << c.in;
  }
}

TEST(DurationTest, CountsSaturateToo) {
  EXPECT_EQ(CountToDuration(3, seconds(1)), seconds(3));
  EXPECT_EQ(CountToDuration(std::numeric_limits<std::int64_t>::max(), milliseconds(1)), kForever);
  EXPECT_EQ(CountToDuration(std::numeric_limits<std::int64_t>::min(), seconds(1)), -kForever);
}

TEST(DurationTest, ForeverFromNowIsALaterDeadline) {
  const auto now = std::chrono::system_clock::now();
  // kForever must leave room above the current time, or this plain sum would overflow.
  EXPECT_GT(now + kForever, now);
  const auto steady = std::chrono::steady_clock::now();
  EXPECT_GT(steady + kForever, steady);
  // One second of room is left and five are added, so the result stops at max().
  EXPECT_EQ(AddSaturating(std::chrono::steady_clock::time_point::max() - seconds(1), seconds(5)),
            std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(AddSaturating(std::chrono::steady_clock::time_point::min() + seconds(1), -seconds(5)),
            std::chrono::steady_clock::time_point::min());
  EXPECT_EQ(AddSaturating(now, -kForever), now - kForever);
  EXPECT_EQ(AddSaturating(now, seconds(2)), now + seconds(2));
}

}  // namespace
}  // namespace mavrel
