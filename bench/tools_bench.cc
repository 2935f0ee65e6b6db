// Edit matching: the exact tier against a plain overlapping string_view::find over the same
// bytes (goal: within 2x), and the whitespace tier with a 200-line quote at 10 MB (goal: under
// 1 s). Terminal capture: a command's output through a pipe session and a pty session against
// a raw pipe read of the same bytes in the same run (goal: ratio at least 0.5). Each ratio comes
// from interleaved rounds of its two sides.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/base/process.h"
#include "src/base/temp_dir.h"
#include "src/tools/edit_match.h"
#include "src/tools/terminal_session.h"

namespace {

using mavrel::tools::FindEditSpans;

// About `bytes` of source-like lines indented by four spaces; line i reads "value_i = i;".
std::string MakeFile(size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  for (size_t i = 0; out.size() < bytes; ++i) out += fmt::format("    value_{} = {};\n", i, i);
  return out;
}

const std::string& File(size_t mb) {
  static std::string one = MakeFile(1 << 20);
  static std::string ten = MakeFile(10 << 20);
  return mb == 1 ? one : ten;
}

// A quote of one line near the end of the file, found by the exact tier.
std::string ExactQuote(const std::string& file) {
  const size_t at = file.rfind("    value_", file.size() - 200);
  return file.substr(at, file.find('\n', at) + 1 - at);
}

void BM_ExactTier(benchmark::State& state) {
  const std::string& file = File(static_cast<size_t>(state.range(0)));
  const std::string quote = ExactQuote(file);
  for (auto _ : state) benchmark::DoNotOptimize(FindEditSpans(file, quote));
  state.SetBytesProcessed(static_cast<int64_t>(file.size()) * state.iterations());
}
BENCHMARK(BM_ExactTier)->Arg(1)->Arg(10);

void BM_StringViewFind(benchmark::State& state) {
  const std::string& file = File(static_cast<size_t>(state.range(0)));
  const std::string quote = ExactQuote(file);
  const std::string_view text = file;
  for (auto _ : state) {
    std::vector<size_t> hits;
    for (size_t p = text.find(quote); p != std::string_view::npos; p = text.find(quote, p + 1)) {
      hits.push_back(p);
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(file.size()) * state.iterations());
}
BENCHMARK(BM_StringViewFind)->Arg(1)->Arg(10);

// 200 lines from near the end, re-indented by two spaces, so only the whitespace tier finds it.
void BM_WhitespaceTier(benchmark::State& state) {
  const std::string& file = File(10);
  size_t at = file.size() - 20000;
  at = file.find('\n', at) + 1;
  std::string quote;
  for (int i = 0; i < 200; ++i) {
    const size_t end = file.find('\n', at);
    quote += "  " + file.substr(at + 4, end + 1 - at - 4);
    at = end + 1;
  }
  for (auto _ : state) {
    auto spans = FindEditSpans(file, quote);
    if (spans.kind != "whitespace") state.SkipWithError("the quote was not found");
    benchmark::DoNotOptimize(spans);
  }
}
BENCHMARK(BM_WhitespaceTier)->Unit(benchmark::kMillisecond);

constexpr size_t kCaptureBytes = size_t{32} << 20;

// Seconds to read the bytes from `head` through a pipe of the process layer; 0 on failure.
double RawPipeReadSeconds() {
  const auto start = std::chrono::steady_clock::now();
  auto proc = mavrel::Process::Spawn(
      {.argv = {"/bin/sh", "-c", fmt::format("head -c {} /dev/zero", kCaptureBytes)},
       .stdout_mode = mavrel::StdioMode::kPipe});
  if (!proc) return 0;
  std::string data;
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = (*proc)->stdout_pipe()->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    data.append(buf.data(), *n);
  }
  (*proc)->Wait();
  benchmark::DoNotOptimize(data);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same bytes read straight from a pseudo-terminal's master side: what the kernel's terminal
// layer costs by itself, beside which the pty session's capture is also shown.
double RawPtyReadSeconds() {
  const auto start = std::chrono::steady_clock::now();
  auto proc = mavrel::Process::Spawn(
      {.argv = {"/bin/sh", "-c", fmt::format("head -c {} /dev/zero", kCaptureBytes)},
       .pty = mavrel::PtyOptions{}});
  if (!proc) return 0;
  std::string data;
  std::string buf(64 * 1024, '\0');
  while (true) {
    auto n = (*proc)->pty()->Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    data.append(buf.data(), *n);
  }
  (*proc)->Wait();
  if (data.size() != kCaptureBytes) return 0;
  benchmark::DoNotOptimize(data);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The terminal tool capturing the same command's output (pipe or pty), then stopped.
class Capture {
 public:
  explicit Capture(bool pty)
      : dir_("tools-bench"),
        tool_({.save_dir = dir_.path(), .quick_wait = std::chrono::seconds(600)}),
        pty_(pty) {}
  double Seconds() {
    const auto start = std::chrono::steady_clock::now();
    auto out = tool_.Execute(
        mavrel::Context(),
        {{"command", fmt::format("head -c {} /dev/zero", kCaptureBytes)}, {"pty", pty_}}, {});
    if (!out.result || !out.result->success) return 0;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tool_.Execute(mavrel::Context(),
                  {{"action", "stop"}, {"session_id", out.result->data["session_id"]}}, {});
    return took;
  }

 private:
  mavrel::TempDir dir_;
  mavrel::tools::TerminalSessionTool tool_;
  bool pty_;
};

void BM_RawPipeRead(benchmark::State& state) {
  for (auto _ : state) {
    if (RawPipeReadSeconds() <= 0) {
      state.SkipWithError("spawn failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(kCaptureBytes) * state.iterations());
}
BENCHMARK(BM_RawPipeRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawPtyRead(benchmark::State& state) {
  for (auto _ : state) {
    if (RawPtyReadSeconds() <= 0) {
      state.SkipWithError("spawn failed or short read");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(kCaptureBytes) * state.iterations());
}
BENCHMARK(BM_RawPtyRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TerminalCapture(benchmark::State& state) {
  Capture capture(state.range(0) == 1);
  for (auto _ : state) {
    if (capture.Seconds() <= 0) {
      state.SkipWithError("the command failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(kCaptureBytes) * state.iterations());
}
BENCHMARK(BM_TerminalCapture)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Milliseconds per call of the exact tier, or of the plain search, on the file of `mb` MB,
// over one round of about 0.1 s.
double ExactTierMs(size_t mb, bool plain) {
  const std::string& file = File(mb);
  const std::string quote = ExactQuote(file);
  const std::string_view text = file;
  const double calls = mavrel::bench::CallsPerSecond(0.1, [&] {
    if (plain) {
      std::vector<size_t> hits;
      for (size_t p = text.find(quote); p != std::string_view::npos; p = text.find(quote, p + 1)) {
        hits.push_back(p);
      }
      benchmark::DoNotOptimize(hits);
    } else {
      benchmark::DoNotOptimize(FindEditSpans(file, quote));
    }
    return true;
  });
  return calls > 0 ? 1e3 / calls : 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Every ratio from interleaved rounds of its two sides (bench/paired.h).
  using mavrel::bench::InterleavedPairs;
  using mavrel::bench::PrintPaired;
  using mavrel::bench::Ratio;
  for (const size_t mb : {size_t{1}, size_t{10}}) {
    const auto p = InterleavedPairs(
        9, Ratio::kOursOverBaseline, [&] { return ExactTierMs(mb, false); },
        [&] { return ExactTierMs(mb, true); });
    if (p.ok()) {
      PrintPaired(fmt::format("edit_exact_tier_{}mb", mb), p.ours, 3, "ms", "string_view_find", p,
                  2, "lower is better");
    }
  }
  if (const double ws = reporter.Time("BM_WhitespaceTier"); ws > 0) {
    fmt::print("bench: edit_whitespace_tier_10mb_200_lines {:.1f} ms\n", ws);
  }
  // Captures in MB/s; each round is one capture of the whole output.
  const double mb = static_cast<double>(kCaptureBytes) / 1e6;
  auto rate = [mb](double seconds) { return seconds > 0 ? mb / seconds : 0; };
  auto raw_pipe = [&] { return rate(RawPipeReadSeconds()); };
  auto raw_pty = [&] { return rate(RawPtyReadSeconds()); };
  constexpr int kCapturePairs = 5;
  for (const bool pty : {false, true}) {
    Capture capture(pty);
    const auto p = InterleavedPairs(
        kCapturePairs, Ratio::kOursOverBaseline, [&] { return rate(capture.Seconds()); }, raw_pipe);
    if (p.ok()) {
      PrintPaired(pty ? "terminal_capture_pty" : "terminal_capture_pipe", p.ours, 1, "MB/s",
                  "raw_pipe_read", p);
    }
    if (!pty) continue;
    const auto over_pty = InterleavedPairs(
        kCapturePairs, Ratio::kOursOverBaseline, [&] { return rate(capture.Seconds()); }, raw_pty);
    const auto pty_pipe =
        InterleavedPairs(kCapturePairs, Ratio::kOursOverBaseline, raw_pty, raw_pipe);
    if (pty_pipe.ok())
      PrintPaired("raw_pty_read", pty_pipe.ours, 1, "MB/s", "raw_pipe_read", pty_pipe);
    if (over_pty.ok()) {
      PrintPaired("terminal_capture_pty", over_pty.ours, 1, "MB/s", "raw_pty_read", over_pty);
    }
  }
  return 0;
}
