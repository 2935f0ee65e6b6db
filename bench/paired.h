// Ratios measured as interleaved pairs. On a shared machine the load changes from second to
// second, so a ratio whose two sides run one after the other moves with it. Here both sides
// run in rounds, A then B, then B then A, ..., each round one measurement of each side; every
// round gives one ratio, and the figure is the median of those ratios with the lowest and the
// highest beside it, so one busy moment moves one pair, not the figure.
#ifndef MAVREL_BENCH_PAIRED_H_
#define MAVREL_BENCH_PAIRED_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace mavrel::bench {

// How a pair's ratio is made from its two measurements: ours over the baseline (rates, where
// r > 1 is ahead; or shares of a time, where r < 1 is ahead and the line says "lower is
// better") or the baseline over ours (times, so that r > 1 is ahead).
enum class Ratio { kOursOverBaseline, kBaselineOverOurs };

struct PairedFigure {
  double ratio = 0;     // the median pair's ratio
  double low = 0;       // the lowest pair ratio
  double high = 0;      // the highest
  double ours = 0;      // our side's measurement in the median pair
  double baseline = 0;  // the baseline's in that pair
  int pairs = 0;        // pairs measured (0: a side failed)
  bool ok() const { return pairs > 0; }
};

// Runs `pairs` rounds of `ours()` and `baseline()`, alternating which goes first, after one
// warm-up round that is not counted. Each returns one measurement of its side (> 0; 0 or less
// ends the rounds as failed).
template <typename Ours, typename Baseline>
PairedFigure InterleavedPairs(int pairs, Ratio shape, Ours&& ours, Baseline&& baseline) {
  auto round = [&](int r, double* a, double* b) {
    if (r % 2 == 0) {
      *a = ours();
      *b = baseline();
    } else {
      *b = baseline();
      *a = ours();
    }
    return *a > 0 && *b > 0;
  };
  double a = 0, b = 0;
  if (!round(0, &a, &b)) return {};
  std::vector<PairedFigure> rounds;
  for (int r = 0; r < pairs; ++r) {
    if (!round(r, &a, &b)) return {};
    const double ratio = shape == Ratio::kOursOverBaseline ? a / b : b / a;
    rounds.push_back({.ratio = ratio, .ours = a, .baseline = b});
  }
  if (rounds.empty()) return {};
  std::sort(rounds.begin(), rounds.end(),
            [](const PairedFigure& x, const PairedFigure& y) { return x.ratio < y.ratio; });
  PairedFigure out = rounds[rounds.size() / 2];
  out.low = rounds.front().ratio;
  out.high = rounds.back().ratio;
  out.pairs = static_cast<int>(rounds.size());
  return out;
}

// Seconds per call of `fn` over `calls` calls, timed as one block.
template <typename Fn>
double SecondsPerCall(int calls, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) fn();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return calls > 0 ? took.count() / calls : 0;
}

// Calls per second of `fn`, called for at least `seconds` (and at least once). `fn` returns
// false on failure, which makes the result 0.
template <typename Fn>
double CallsPerSecond(double seconds, Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  long calls = 0;
  std::chrono::duration<double> took{};
  do {
    if (!fn()) return 0;
    ++calls;
    took = std::chrono::steady_clock::now() - start;
  } while (took.count() < seconds);
  return static_cast<double>(calls) / took.count();
}

// The summary line of a paired figure:
//   bench: <name> <value> <unit> ratio <r> vs <baseline> (median of N pairs, <low> to <high>)
// with "; <note>" before the closing parenthesis when a note is given.
// `value` is what the line shows of our side (usually p.ours in the line's unit). A ratio whose
// smaller value is ahead says "lower is better" in its note, which the comparison script reads.
inline void PrintPaired(const std::string& name, double value, int value_decimals,
                        const std::string& unit, const std::string& baseline_name,
                        const PairedFigure& p, int ratio_decimals = 2,
                        const std::string& note = "") {
  std::printf("bench: %s %.*f %s ratio %.*f vs %s (median of %d pairs, %.*f to %.*f%s%s)\n",
              name.c_str(), value_decimals, value, unit.c_str(), ratio_decimals, p.ratio,
              baseline_name.c_str(), p.pairs, ratio_decimals, p.low, ratio_decimals, p.high,
              note.empty() ? "" : "; ", note.c_str());
  std::fflush(stdout);
}

}  // namespace mavrel::bench

#endif  // MAVREL_BENCH_PAIRED_H_
