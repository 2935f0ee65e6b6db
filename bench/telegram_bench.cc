// Markdown-to-Telegram-HTML conversion speed, beside plain HTML escaping of the same text
// (the floor: every byte has to be looked at once).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "src/plugins/telegrambot/html.h"

namespace {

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

double g_markdown_bps = 0;
double g_escape_bps = 0;

void BM_MarkdownToHTML(benchmark::State& state) {
  std::string md = SampleMarkdown();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mavrel::plugins::telegrambot::RenderMarkdownToTelegramHTML(md));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  do {
    benchmark::DoNotOptimize(mavrel::plugins::telegrambot::RenderMarkdownToTelegramHTML(md));
    ++n;
  } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_markdown_bps = n * md.size() / secs;
}
BENCHMARK(BM_MarkdownToHTML)->Unit(benchmark::kMicrosecond);

void BM_EscapeBaseline(benchmark::State& state) {
  std::string md = SampleMarkdown();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mavrel::plugins::telegrambot::TelegramHTMLEscape(md));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * md.size()));
  auto start = std::chrono::steady_clock::now();
  int n = 0;
  do {
    benchmark::DoNotOptimize(mavrel::plugins::telegrambot::TelegramHTMLEscape(md));
    ++n;
  } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_escape_bps = n * md.size() / secs;
}
BENCHMARK(BM_EscapeBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_markdown_bps > 0) {
    std::printf("bench: telegram_markdown_html %.2f MB/s", g_markdown_bps / 1e6);
    if (g_escape_bps > 0) {
      std::printf(" ratio %.3f vs html_escape", g_markdown_bps / g_escape_bps);
    }
    std::printf("\n");
  }
  return 0;
}
