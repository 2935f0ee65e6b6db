// Markdown-to-Telegram-HTML conversion speed, beside plain HTML escaping of the same text
// (the floor: every byte has to be looked at once), in interleaved rounds of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/paired.h"
#include "src/plugins/telegrambot/html.h"

namespace {

// Appends whole units until the text reaches 65,536 bytes, so it ends at or slightly above that
// size and never cuts a construct in half. Both sides convert this same text.
std::string SampleMarkdown() {
  std::string unit =
      "# Daily report\n\nThe **build** is _green_ again; see [the log](http://ci.local/run?id=42&x=1).\n\n"
      "- first item with `code < span`\n- second ~~old~~ new\n- [x] done task\n\n"
      "1. one\n2. two\n\n```\nif (a < b && c) { return; }\n```\n\n> quoted \"text\" & more\n\n"
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n中文内容也在这里，www.example.com 自动链接。\n\n";
  std::string out;
  while (out.size() < 64 * 1024) out += unit;
  return out;
}

void BM_MarkdownToHTML(benchmark::State& state) {
  std::string md = SampleMarkdown();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mavrel::plugins::telegrambot::RenderMarkdownToTelegramHTML(md));
  }
  // Counts input bytes, not the HTML produced, so the two throughputs stay comparable although
  // their outputs differ in length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_MarkdownToHTML)->Unit(benchmark::kMicrosecond);

void BM_EscapeBaseline(benchmark::State& state) {
  std::string md = SampleMarkdown();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mavrel::plugins::telegrambot::TelegramHTMLEscape(md));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
}
BENCHMARK(BM_EscapeBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The ratio: rounds of the conversion and of the escape, interleaved (bench/paired.h).
  const std::string md = SampleMarkdown();
  const double bytes = static_cast<double>(md.size());
  // Input bytes times calls per second gives bytes per second: 65,600 bytes at 1,000 calls/s is
  // 65.6 million. The callback returns true because a conversion reports no failure here.
  auto rate = [&](auto&& fn) {
    return bytes * mavrel::bench::CallsPerSecond(0.1, [&] {
             benchmark::DoNotOptimize(fn(md));
             return true;
           });
  };
  // Eleven pairs of 0.1 s rounds take a little over two seconds. Both sides are rates, so a ratio
  // below 1 means conversion is slower than escaping.
  const auto p = mavrel::bench::InterleavedPairs(
      11, mavrel::bench::Ratio::kOursOverBaseline,
      [&] { return rate(mavrel::plugins::telegrambot::RenderMarkdownToTelegramHTML); },
      [&] { return rate(mavrel::plugins::telegrambot::TelegramHTMLEscape); });
  if (p.ok()) {
    // Dividing by 1e6 prints decimal megabytes, not units of 1,048,576 bytes.
    mavrel::bench::PrintPaired("telegram_markdown_html", p.ours / 1e6, 2, "MB/s", "html_escape", p,
                               3);
  }
  return 0;
}
