// The console reporter of the benchmark programs: the usual table, without colour codes by
// default (the "bench:" summary lines printed after it must start their line), and each run's
// items_per_second and mean wall time per iteration kept for those summary lines.
#ifndef MAVREL_BENCH_BENCH_REPORT_H_
#define MAVREL_BENCH_BENCH_REPORT_H_

#include <map>
#include <string>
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

  // By run name.
  std::map<std::string, double> rates;  // items_per_second
  std::map<std::string, double> ms;     // adjusted real time per iteration, in the run's unit
};

}  // namespace mavrel::bench

#endif  // MAVREL_BENCH_BENCH_REPORT_H_
