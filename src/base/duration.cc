/*
 * Range checks against kForever come before any cast or multiplication, so oversized input is
 * clamped instead of overflowing.
 */
#include "src/base/duration.h"

#include <cmath>

namespace mavrel {

std::chrono::nanoseconds SecondsToDuration(double seconds) {
  // NaN fails both comparisons below, so it must leave before the integer cast.
  if (std::isnan(seconds)) return std::chrono::nanoseconds::zero();
  const double limit = std::chrono::duration<double>(kForever).count();
  if (seconds >= limit) return kForever;
  if (seconds <= -limit) return -kForever;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

std::chrono::nanoseconds CountToDuration(std::int64_t count, std::chrono::nanoseconds unit) {
  if (unit <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const std::int64_t per = unit.count();
  // Dividing the limit, not multiplying the count, keeps the range test itself from overflowing.
  const std::int64_t limit = kForever.count() / per;
  if (count >= limit) return kForever;
  if (count <= -limit) return -kForever;
  return std::chrono::nanoseconds(count * per);
}

bool SecondsFit(double seconds) {
  return std::isfinite(seconds) &&
         std::fabs(seconds) <= std::chrono::duration<double>(kForever).count();
}

}  // namespace mavrel
