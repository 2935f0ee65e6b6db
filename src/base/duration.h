// Durations from numbers that settings, tools and peers supply: seconds as a double or a
// count of some unit, turned into a std::chrono duration without overflow. Thread-safe.
#ifndef MAVREL_BASE_DURATION_H_
#define MAVREL_BASE_DURATION_H_

#include <chrono>
#include <cstdint>

namespace mavrel {

// The longest span the runtime waits for, about 100 years: "now" plus it still fits any clock
// the runtime reads, so a value meaning "never" can be used as a deadline as it is.
inline constexpr std::chrono::nanoseconds kForever = std::chrono::hours(24 * 365 * 100);

// Seconds as a duration, saturated to [-kForever, kForever]; NaN is 0. Fractions below a
// nanosecond are cut.
std::chrono::nanoseconds SecondsToDuration(double seconds);

// A count of `unit`s (milliseconds, seconds, …) as nanoseconds, saturated like above.
std::chrono::nanoseconds CountToDuration(std::int64_t count, std::chrono::nanoseconds unit);

// True when `seconds` is finite and its magnitude is at most kForever: the value converts
// without saturating.
bool SecondsFit(double seconds);

// `t + d`, held at the clock's latest (or earliest) point instead of wrapping.
template <class TimePoint>
TimePoint AddSaturating(TimePoint t, std::chrono::nanoseconds d) {
  using Dur = typename TimePoint::duration;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto max = std::chrono::duration_cast<std::chrono::nanoseconds>(Dur::max());
  const auto min = std::chrono::duration_cast<std::chrono::nanoseconds>(Dur::min());
  if (d > std::chrono::nanoseconds::zero() && since > max - d) return TimePoint::max();
  if (d < std::chrono::nanoseconds::zero() && since < min - d) return TimePoint::min();
  return t + std::chrono::duration_cast<Dur>(d);
}

}  // namespace mavrel

#endif  // MAVREL_BASE_DURATION_H_
