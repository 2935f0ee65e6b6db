// Edit matching: the exact tier against a plain overlapping string_view::find over the same
// bytes (goal: within 2x), and the whitespace tier with a 200-line quote at 10 MB (goal: under
// 1 s). Terminal capture: a command's output through a pipe session and a pty session against
// a raw pipe read of the same bytes in the same run (goal: ratio at least 0.5).
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_report.h"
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

void BM_RawPipeRead(benchmark::State& state) {
  for (auto _ : state) {
    auto proc = mavrel::Process::Spawn(
        {.argv = {"/bin/sh", "-c", fmt::format("head -c {} /dev/zero", kCaptureBytes)},
         .stdout_mode = mavrel::StdioMode::kPipe});
    if (!proc) {
      state.SkipWithError("spawn failed");
      return;
    }
    std::string data;
    std::string buf(64 * 1024, '\0');
    while (true) {
      auto n = (*proc)->stdout_pipe()->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      data.append(buf.data(), *n);
    }
    (*proc)->Wait();
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kCaptureBytes) * state.iterations());
}
BENCHMARK(BM_RawPipeRead)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes read straight from a pseudo-terminal's master side: what the kernel's terminal
// layer costs by itself, beside which the pty session's capture is also shown.
void BM_RawPtyRead(benchmark::State& state) {
  for (auto _ : state) {
    auto proc = mavrel::Process::Spawn(
        {.argv = {"/bin/sh", "-c", fmt::format("head -c {} /dev/zero", kCaptureBytes)},
         .pty = mavrel::PtyOptions{}});
    if (!proc) {
      state.SkipWithError("spawn failed");
      return;
    }
    std::string data;
    std::string buf(64 * 1024, '\0');
    while (true) {
      auto n = (*proc)->pty()->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      data.append(buf.data(), *n);
    }
    (*proc)->Wait();
    if (data.size() != kCaptureBytes) state.SkipWithError("short read");
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(kCaptureBytes) * state.iterations());
}
BENCHMARK(BM_RawPtyRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TerminalCapture(benchmark::State& state) {
  mavrel::TempDir dir("tools-bench");
  mavrel::tools::TerminalSessionTool tool(
      {.save_dir = dir.path(), .quick_wait = std::chrono::seconds(600)});
  const bool pty = state.range(0) == 1;
  for (auto _ : state) {
    auto out = tool.Execute(mavrel::Context(),
                            {{"command", fmt::format("head -c {} /dev/zero", kCaptureBytes)},
                             {"pty", pty}},
                            {});
    if (!out.result || !out.result->success) {
      state.SkipWithError("the command failed");
      return;
    }
    tool.Execute(mavrel::Context(),
                 {{"action", "stop"}, {"session_id", out.result->data["session_id"]}}, {});
  }
  state.SetBytesProcessed(static_cast<int64_t>(kCaptureBytes) * state.iterations());
}
BENCHMARK(BM_TerminalCapture)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* mb : {"1", "10"}) {
    const double ours = reporter.Time(fmt::format("BM_ExactTier/{}", mb));
    const double base = reporter.Time(fmt::format("BM_StringViewFind/{}", mb));
    if (ours > 0 && base > 0) {
      fmt::print("bench: edit_exact_tier_{}mb {:.3f} ms ratio {:.2f} vs string_view_find\n", mb,
                 ours / 1e6, ours / base);
    }
  }
  if (const double ws = reporter.Time("BM_WhitespaceTier"); ws > 0) {
    fmt::print("bench: edit_whitespace_tier_10mb_200_lines {:.1f} ms\n", ws);
  }
  const double raw = reporter.Time("BM_RawPipeRead");
  for (const auto& [arg, name] : {std::pair{"0", "pipe"}, std::pair{"1", "pty"}}) {
    const double t = reporter.Time(fmt::format("BM_TerminalCapture/{}", arg));
    if (t > 0 && raw > 0) {
      fmt::print("bench: terminal_capture_{} {:.1f} MB/s ratio {:.2f} vs raw_pipe_read\n", name,
                 static_cast<double>(kCaptureBytes) / 1e6 / (t / 1e3), raw / t);
    }
  }
  const double raw_pty = reporter.Time("BM_RawPtyRead");
  const double pty = reporter.Time("BM_TerminalCapture/1");
  if (raw_pty > 0 && raw > 0) {
    fmt::print("bench: raw_pty_read {:.1f} MB/s ratio {:.2f} vs raw_pipe_read\n",
               static_cast<double>(kCaptureBytes) / 1e6 / (raw_pty / 1e3), raw / raw_pty);
  }
  if (raw_pty > 0 && pty > 0) {
    fmt::print("bench: terminal_capture_pty {:.1f} MB/s ratio {:.2f} vs raw_pty_read\n",
               static_cast<double>(kCaptureBytes) / 1e6 / (pty / 1e3), raw_pty / pty);
  }
  return 0;
}
