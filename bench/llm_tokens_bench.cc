// Token counting throughput. For the comparison script:
//   --text-file=PATH   only counts that file (best of several runs) and prints
//                      "count <tokens> tokens_per_sec <rate>";
//   --serve-file=PATH  a worker of bench/paired.py: prints "ready <tokens>", then for each line
//                      of input counts the file for one round (at least 0.3 s) and prints the
//                      round's rate in tokens per CPU second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bench/llm_bench_text.h"
#include "src/llm/bpe.h"
#include "src/llm/tokens.h"

namespace {

using mavrel::llm::BPETokenizer;
using mavrel::llm::Encoding;

const BPETokenizer& Tok(Encoding e) {
  static const BPETokenizer* o = BPETokenizer::Create(Encoding::kO200kBase)->release();
  static const BPETokenizer* c = BPETokenizer::Create(Encoding::kCl100kBase)->release();
  return e == Encoding::kO200kBase ? *o : *c;
}

void BM_Count(benchmark::State& state, Encoding e) {
  static const std::string text = mavrel::bench::MixedText(1 << 20);
  size_t tokens = 0;
  for (auto _ : state) {
    tokens = Tok(e).Count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens/s"] = benchmark::Counter(
      static_cast<double>(tokens) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Count, o200k_1mb, Encoding::kO200kBase)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Count, cl100k_1mb, Encoding::kCl100kBase)->Unit(benchmark::kMillisecond);

void BM_EncodeCold(benchmark::State& state) {
  // Encode keeps no cache: the full merge cost on every run.
  static const std::string text = mavrel::bench::MixedText(1 << 18);
  for (auto _ : state) benchmark::DoNotOptimize(Tok(Encoding::kO200kBase).Encode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeCold)->Unit(benchmark::kMillisecond);

bool ReadFile(const char* path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

int ServeFile(const char* path) {
  std::string text;
  if (!ReadFile(path, &text)) return 1;
  const BPETokenizer& t = Tok(Encoding::kO200kBase);
  size_t tokens = t.Count(text);
  std::printf("ready %zu\n", tokens);
  std::fflush(stdout);
  // A round's rate is by the process's CPU time, as the other side measures its own: on a
  // machine whose cores are all taken, the wall time would also count the time other work
  // held this process's core.
  auto cpu_seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  for (std::string line; std::getline(std::cin, line);) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    int runs = 0;
    do {
      tokens = t.Count(text);
      ++runs;
    } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
    std::printf("%.0f\n", static_cast<double>(tokens) * runs / (cpu_seconds() - cpu_start));
    std::fflush(stdout);
  }
  return 0;
}

int CountFile(const char* path) {
  std::string text;
  if (!ReadFile(path, &text)) return 1;
  const BPETokenizer& t = Tok(Encoding::kO200kBase);
  size_t tokens = t.Count(text);  // warm-up
  double best = 1e100;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    tokens = t.Count(text);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < best) best = s;
  }
  std::printf("count %zu tokens_per_sec %.0f\n", tokens, static_cast<double>(tokens) / best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--text-file=", 12) == 0) return CountFile(argv[i] + 12);
    if (std::strncmp(argv[i], "--serve-file=", 13) == 0) return ServeFile(argv[i] + 13);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::string text = mavrel::bench::MixedText(1 << 20);
  const BPETokenizer& t = Tok(Encoding::kO200kBase);
  size_t tokens = t.Count(text);
  auto start = std::chrono::steady_clock::now();
  int runs = 0;
  double elapsed = 0;
  do {
    tokens = t.Count(text);
    ++runs;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < 0.5);
  std::printf("bench: token_count_o200k_inproc %.0f tokens/s\n",
              static_cast<double>(tokens) * runs / elapsed);
  return 0;
}
