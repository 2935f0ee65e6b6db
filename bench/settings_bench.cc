// Cost of a cached typed settings read, beside a plain hash-map lookup of the same key.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "bench/paired.h"
#include "src/base/context.h"
#include "src/config/manager.h"
#include "src/secret/cipher.h"

namespace {

using mavrel::config::Manager;
using mavrel::config::StoredRow;
using mavrel::config::StoredValue;

// Both sides of the comparison look up this one key, so it has to be present in the manager and in
// the plain map before timing starts.
constexpr char kKey[] = "brain.compression_trigger_ratio";

// An in-memory table: the benchmark measures the manager's hit path, not a database.
class MemoryStore : public mavrel::config::Store {
 public:
  // A missing key is a successful result holding an empty optional, not an error, so a caller must
  // check both layers.
  mavrel::Result<std::optional<StoredValue>> Load(const mavrel::Context&,
                                                  std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(std::string(key));
    if (it == rows_.end()) return std::optional<StoredValue>();
    return std::optional<StoredValue>(StoredValue(it->second));
  }
  mavrel::Status Upsert(const mavrel::Context&, const StoredRow& row) override {
    std::lock_guard lock(mu_);
    // Overwrites any earlier value for the key. Only the value is kept from the row, and Load
    // rebuilds a StoredValue from it.
    rows_[row.key] = row.value;
    return mavrel::OK();
  }
  mavrel::Status Delete(const mavrel::Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    rows_.erase(std::string(key));
    return mavrel::OK();
  }
  mavrel::Result<std::vector<std::pair<std::string, StoredValue>>> List(
      const mavrel::Context&) override {
    return std::vector<std::pair<std::string, StoredValue>>();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> rows_;
};

// The manager is handed a raw pointer to the cipher. Members are destroyed in reverse order, so
// keeping cipher declared ahead of manager makes it outlive its user.
struct Fixture {
  Fixture() {
    cipher = std::move(*mavrel::secret::Cipher::FromKey(std::string(32, 'b')));
    manager = std::make_unique<Manager>(std::make_unique<MemoryStore>(), cipher.get());
    auto ctx = mavrel::Context::Background();
    (void)manager->RegisterAllDefaults(ctx, "/tmp/.mavrel");
    (void)manager->Set(ctx, kKey, 0.8, "bench");
    // One entry per registered default gives the plain map the manager's key set, so the lookup
    // runs in a table of comparable size. The 1.0 is filler; the next line overwrites the measured
    // key with 0.8, the value set in the manager.
    for (const auto& [key, def] : manager->Defaults()) baseline.emplace(key, 1.0);
    baseline[kKey] = 0.8;
  }
  std::unique_ptr<mavrel::secret::Cipher> cipher;
  std::unique_ptr<Manager> manager;
  std::unordered_map<std::string, double> baseline;
};

// Built on first use and never deleted. Initialisation of a function-local static is thread-safe,
// so benchmark threads arriving together still share one fixture.
Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_SettingsCachedRead(benchmark::State& state) {
  Manager& m = *F().manager;
  auto ctx = mavrel::Context::Background();
  for (auto _ : state) benchmark::DoNotOptimize(m.GetFloat(ctx, kKey, 0.0));
}
// Runs with 1, 2 and 4 threads, all reading through the same Manager, so contention on its read
// path shows up in the multi-threaded rows.
BENCHMARK(BM_SettingsCachedRead)->ThreadRange(1, 4);

void BM_UnorderedMapLookup(benchmark::State& state) {
  const auto& map = F().baseline;
  std::string_view key = kKey;
  for (auto _ : state) {
    // The map is keyed by std::string and has no transparent hash, so each lookup builds a
    // temporary string. That cost is part of the baseline: at 31 characters the key exceeds the
    // usual small-string buffer and needs an allocation.
    auto it = map.find(std::string(key));
    benchmark::DoNotOptimize(it == map.end() ? 0.0 : it->second);
  }
}
BENCHMARK(BM_UnorderedMapLookup);

class Recorder : public benchmark::ConsoleReporter {
 public:
  // No colour codes: the summary line printed after the table must start its line.
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.iterations > 0 && r.threads == 1) {
        double scale = r.time_unit == benchmark::kNanosecond    ? 1.0
                       : r.time_unit == benchmark::kMicrosecond ? 1e3
                       : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                : 1e9;
        ns[r.benchmark_name()] = r.GetAdjustedRealTime() * scale;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  // The ratio: rounds of 200,000 reads of each, interleaved (bench/paired.h), ns per read.
  {
    constexpr int kReads = 200000;
    // Builds the fixture here if a benchmark filter skipped every run that would have done so.
    Manager& m = *F().manager;
    const auto ctx = mavrel::Context::Background();
    const auto& map = F().baseline;
    const std::string_view key = kKey;
    const auto p = mavrel::bench::InterleavedPairs(
        11, mavrel::bench::Ratio::kBaselineOverOurs,
        [&] {
          // Seconds to nanoseconds: 2.5e-8 s per call becomes 25. Both sides are times, so
          // baseline over ours rises above 1 when the cached read is the faster.
          return 1e9 * mavrel::bench::SecondsPerCall(
                           kReads, [&] { benchmark::DoNotOptimize(m.GetFloat(ctx, kKey, 0.0)); });
        },
        [&] {
          return 1e9 * mavrel::bench::SecondsPerCall(kReads, [&] {
                   auto it = map.find(std::string(key));
                   benchmark::DoNotOptimize(it == map.end() ? 0.0 : it->second);
                 });
        });
    if (p.ok()) {
      mavrel::bench::PrintPaired("settings_cached_read", p.ours, 1, "ns", "unordered_map_lookup",
                                 p);
    }
  }
  return 0;
}
