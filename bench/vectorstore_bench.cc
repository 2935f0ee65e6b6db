// The in-process vector store against its baselines of the same run:
//   - exact search (top 10) of 10k and 100k vectors of 1536 dimensions, beside a plain scan
//     (per-row float64 cosine, stable sort of every candidate, cut) and the bandwidth bound: the
//     time a streaming sum over a buffer of the same N·d·4 bytes takes with the same threads,
//     each ratio from interleaved rounds of the search and its baseline;
//   - search p99 while a writer keeps rewriting a 10k-row snapshot, beside the idle p99;
//   - one 10k-row snapshot write, beside a raw write and fsync of as many bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/base/temp_dir.h"
#include "src/base/work_pool.h"
#include "src/logging/logging.h"
#include "src/memory/vectorstore/inproc_store.h"

namespace {

using mavrel::Context;
using mavrel::vectorstore::InProcessVectorStore;
using mavrel::vectorstore::VectorRow;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 1536;
constexpr int kTopK = 10;
constexpr char kCollection[] = "mavrel_episodic_memory";
constexpr char kField[] = "memory_vector";

struct Field {
  size_t n = 0;
  std::vector<float> flat;  // n * kDim, for the baselines
  std::unique_ptr<InProcessVectorStore> store;
  std::vector<float> query;
};

std::vector<float> RandomVector(std::mt19937& rng) {
  std::normal_distribution<float> d(0, 1);
  std::vector<float> v(kDim);
  for (float& x : v) x = d(rng);
  return v;
}

VectorRow Row(size_t i, std::vector<float> v) {
  return VectorRow{{"memory_id", "m" + std::to_string(i)},
                   {"user_id", std::string("u")},
                   {"content", "memory number " + std::to_string(i)},
                   {"importance_score", 0.5f},
                   {"created_timestamp", int64_t{1700000000}},
                   {kField, std::move(v)}};
}

Field& FieldOf(size_t n) {
  static std::map<size_t, std::unique_ptr<Field>> fields;
  auto& f = fields[n];
  if (f) return *f;
  f = std::make_unique<Field>();
  f->n = n;
  std::mt19937 rng(42 + static_cast<unsigned>(n));
  f->store = std::make_unique<InProcessVectorStore>(kDim);
  f->flat.resize(n * kDim);
  std::vector<VectorRow> batch;
  for (size_t i = 0; i < n; ++i) {
    std::vector<float> v = RandomVector(rng);
    std::memcpy(f->flat.data() + i * kDim, v.data(), kDim * sizeof(float));
    batch.push_back(Row(i, std::move(v)));
    if (batch.size() == 5000 || i + 1 == n) {
      (void)f->store->Upsert(Context::Background(), kCollection, batch);
      batch.clear();
    }
  }
  f->query = RandomVector(rng);
  return *f;
}

// The threads the store's scan uses for a field of this size.
size_t ScanThreads(size_t n) {
  const size_t elements = n * kDim;
  const size_t hw = std::max(1u, std::thread::hardware_concurrency());
  return elements >= (size_t{1} << 21) ? std::min({hw, size_t{8}, elements >> 20}) : 1;
}

void StoreSearchOnce(Field& f) {
  auto hits = f.store->Search(Context::Background(), kCollection, f.query, kTopK, kField, "",
                              {"memory_id"});
  benchmark::DoNotOptimize(hits);
}

void BM_StoreSearch(benchmark::State& state) {
  Field& f = FieldOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) StoreSearchOnce(f);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.n));
}
BENCHMARK(BM_StoreSearch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void PlainScanOnce(const Field& f) {
  struct Cand {
    size_t pos;
    double sim;
  };
  {
    std::vector<Cand> cands;
    cands.reserve(f.n);
    for (size_t r = 0; r < f.n; ++r) {
      const float* b = f.flat.data() + r * kDim;
      double aa = 0, bb = 0, ab = 0;
      for (int i = 0; i < kDim; ++i) {
        const double x = f.query[static_cast<size_t>(i)], y = b[i];
        aa += x * x;
        bb += y * y;
        ab += x * y;
      }
      double sim = aa == 0 || bb == 0 ? 0 : std::clamp(ab / (std::sqrt(aa) * std::sqrt(bb)), -1.0, 1.0);
      cands.push_back({r, sim});
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) { return a.sim > b.sim; });
    cands.resize(kTopK);
    benchmark::DoNotOptimize(cands);
  }
}

void BM_PlainScan(benchmark::State& state) {
  Field& f = FieldOf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) PlainScanOnce(f);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.n));
}
BENCHMARK(BM_PlainScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

typedef float V8F __attribute__((vector_size(32)));

double StreamSum(const float* p, size_t n) {
  V8F acc[4] = {};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; ++j) {
      V8F v;
      std::memcpy(&v, p + i + 8 * j, sizeof(v));
      acc[j] += v;
    }
  }
  double s = 0;
  for (int j = 0; j < 4; ++j) {
    for (int k = 0; k < 8; ++k) s += acc[j][k];
  }
  for (; i < n; ++i) s += p[i];
  return s;
}

// The threads are started before the timing, as the store's are: a thread started per pass
// would put its start-up, not the memory, into the bound.
class BandwidthScan {
 public:
  explicit BandwidthScan(const Field& f)
      : f_(f),
        threads_(ScanThreads(f.n)),
        pool_(static_cast<int>(threads_) - 1),
        blocks_(threads_ * mavrel::WorkPool::kChunk * 4),
        chunk_((f.flat.size() + blocks_ - 1) / blocks_),
        part_(blocks_) {
    if (threads_ > 1) Once();  // starts the threads
  }
  void Once() {
    const size_t total = f_.flat.size();
    auto sum = [&](size_t b) {
      const size_t from = std::min(total, b * chunk_);
      part_[b] = StreamSum(f_.flat.data() + from, std::min(total, from + chunk_) - from);
    };
    if (threads_ > 1) {
      pool_.Run(blocks_, sum, threads_ - 1);
    } else {
      for (size_t b = 0; b < blocks_; ++b) sum(b);
    }
    benchmark::DoNotOptimize(part_);
  }

 private:
  const Field& f_;
  const size_t threads_;
  mavrel::WorkPool pool_;
  const size_t blocks_;
  const size_t chunk_;
  std::vector<double> part_;
};

void BM_BandwidthBound(benchmark::State& state) {
  const Field& f = FieldOf(static_cast<size_t>(state.range(0)));
  BandwidthScan scan(f);
  for (auto _ : state) scan.Once();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.n));
}
BENCHMARK(BM_BandwidthBound)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::vector<double> SearchLatencies(InProcessVectorStore& store, const std::vector<float>& q, int count) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto hits = store.Search(Context::Background(), kCollection, q, kTopK, kField, "", {"memory_id"});
    benchmark::DoNotOptimize(hits);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

// Search p99 idle and while a writer rewrites the snapshot; snapshot write vs raw write+fsync.
void SnapshotFigures() {
  mavrel::TempDir dir("mavrel-vsbench");
  const size_t n = 10000;
  std::mt19937 rng(7);
  InProcessVectorStore store(kDim, {.path = dir.File("vs")});
  (void)store.Connect(Context::Background());
  std::vector<VectorRow> rows;
  for (size_t i = 0; i < n; ++i) rows.push_back(Row(i, RandomVector(rng)));
  (void)store.Upsert(Context::Background(), kCollection, rows);
  const std::vector<float> q = RandomVector(rng);

  // Idle and busy searches alternate in rounds, so that a change in the machine's load during
  // the run weighs on both figures alike. In a busy round the writer changes one row after the
  // other; each change waits for a snapshot that holds it, so the file is rewritten back to
  // back, and the searches go on until kWritesPerRound whole rewrites fell inside the round.
  // The rounds give at least 300 searches of each kind and kRounds * kWritesPerRound writes.
  constexpr int kRounds = 5;
  constexpr int kWritesPerRound = 4;
  constexpr size_t kSearchesPerRound = 60;
  std::atomic<bool> stop{false}, write_on{false}, writing{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    std::mt19937 wrng(9);
    while (!stop) {
      if (!write_on) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      writing = true;
      (void)store.Upsert(Context::Background(), kCollection, {Row(0, RandomVector(wrng))});
      ++writes;
      writing = false;
    }
  });
  std::vector<double> idle_ms, busy_ms;
  int during = 0;
  for (int round = 0; round < kRounds; ++round) {
    while (writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<double> quiet = SearchLatencies(store, q, static_cast<int>(kSearchesPerRound));
    idle_ms.insert(idle_ms.end(), quiet.begin(), quiet.end());
    const int first = writes.load();
    write_on = true;
    while (!writing && writes.load() == first) std::this_thread::yield();
    size_t taken = 0;
    while (taken < kSearchesPerRound || writes.load() - first < kWritesPerRound) {
      std::vector<double> more = SearchLatencies(store, q, 10);
      busy_ms.insert(busy_ms.end(), more.begin(), more.end());
      taken += more.size();
    }
    write_on = false;
    during += writes.load() - first;
  }
  stop = true;
  writer.join();
  const double idle = Percentile(idle_ms, 0.99);
  const double busy = Percentile(busy_ms, 0.99);
  std::printf(
      "bench: inproc_search_p99_during_snapshot %.3f ms ratio %.2f vs idle_search_p99 (%.3f ms; "
      "%zu searches during %d snapshot writes)\n",
      busy, idle / busy, idle, busy_ms.size(), during);

  // One write of the whole snapshot, beside writing and syncing as many bytes.
  std::vector<double> ours, raw;
  struct stat st {};
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    (void)store.Upsert(Context::Background(), kCollection, {Row(1, RandomVector(rng))});
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::stat(dir.File("vs/snapshot.gob").c_str(), &st);
  std::string bytes(static_cast<size_t>(st.st_size), 'x');
  for (int i = 0; i < 5; ++i) {
    const std::string path = dir.File("raw.bin");
    auto t0 = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + off, std::min<size_t>(bytes.size() - off, 1 << 20));
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::fsync(fd);
    ::close(fd);
    raw.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double o = Percentile(ours, 0.5), r = Percentile(raw, 0.5);
  std::printf("bench: inproc_snapshot_write_10k %.2f ms ratio %.2f vs raw_write_fsync (%.1f MB)\n", o, r / o,
              static_cast<double>(st.st_size) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  mavrel::logging::TEST_SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  mavrel::bench::SummaryReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  // Each ratio from interleaved rounds of the store's search and its baseline (bench/paired.h),
  // in ms per search.
  for (const size_t n : {size_t{10000}, size_t{100000}}) {
    if (rep.Time("BM_StoreSearch/" + std::to_string(n) + "/") <= 0) continue;
    Field& f = FieldOf(n);
    BandwidthScan bound(f);
    auto ms = [](auto&& once) {
      const double calls = mavrel::bench::CallsPerSecond(0.15, [&] {
        once();
        return true;
      });
      return calls > 0 ? 1e3 / calls : 0;
    };
    auto ours = [&] { return ms([&] { StoreSearchOnce(f); }); };
    const auto plain =
        mavrel::bench::InterleavedPairs(7, mavrel::bench::Ratio::kBaselineOverOurs, ours,
                                        [&] { return ms([&] { PlainScanOnce(f); }); });
    const auto bw =
        mavrel::bench::InterleavedPairs(7, mavrel::bench::Ratio::kBaselineOverOurs, ours,
                                        [&] { return ms([&] { bound.Once(); }); });
    const std::string name = "inproc_search_" + std::to_string(n) + "_x1536";
    if (plain.ok()) mavrel::bench::PrintPaired(name, plain.ours, 2, "ms", "plain_scan", plain);
    if (bw.ok()) mavrel::bench::PrintPaired(name, bw.ours, 2, "ms", "bandwidth_bound", bw);
  }
  SnapshotFigures();
  return 0;
}
