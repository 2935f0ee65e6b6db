// The console reporter of the benchmark programs: the usual table, without colour codes by
// default (the "bench:" summary lines printed after it must start their line), and each run's
// items_per_second and mean wall time per iteration kept for those summary lines.
#ifndef MAVREL_BENCH_BENCH_REPORT_H_
#define MAVREL_BENCH_BENCH_REPORT_H_

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace mavrel::bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
      ms[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The items_per_second (Rate) or real time per iteration (Time) of the first run whose name
  // starts with `prefix`; 0 when there is none.
  double Rate(std::string_view prefix) const { return First(rates, prefix); }
  double Time(std::string_view prefix) const { return First(ms, prefix); }

  // By run name.
  std::map<std::string, double> rates;  // items_per_second
  std::map<std::string, double> ms;     // adjusted real time per iteration, in the run's unit

 private:
  static double First(const std::map<std::string, double>& values, std::string_view prefix) {
    for (const auto& [name, value] : values) {
      if (std::string_view(name).starts_with(prefix)) return value;
    }
    return 0;
  }
};

// The value at fraction `p` (0 to 1) of the sorted samples, by the lower index; 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace mavrel::bench

#endif  // MAVREL_BENCH_BENCH_REPORT_H_
