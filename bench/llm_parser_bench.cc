// Throughput of the tool-call parser on replies of 4 KB, 64 KB and 256 KB that mix thinking,
// prose, JSON call objects, <tool_call> blocks with XML arguments and parallel groups.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench/llm_bench_text.h"
#include "src/llm/tool_parser.h"

namespace {

// Holds every tool name that Reply writes, since the parser is given this list along with the
// text; a new call form in Reply needs its name here too.
const std::vector<std::string> kAllowed = {"send_message", "search", "fetch"};

// Appends whole rounds of prose plus one call form until the text reaches `bytes`, so the result
// is usually somewhat longer than asked. Nothing in it is random: equal sizes give equal text,
// which lets the registered benchmark and the summary in main parse the same input.
std::string Reply(size_t bytes) {
  std::string out = "<thinking>先想一想用户要什么，然后查资料。</thinking>\n";
  int i = 0;
  while (out.size() < bytes) {
    // Prose length cycles with period 5 (600 to 1000 bytes) and the call form with period 4, so a
    // pairing of the two recurs only after 20 rounds.
    out += mavrel::bench::MixedText(600 + (i % 5) * 100);
    out += "\n";
    switch (i % 4) {
      case 0:
        // The number is spliced between two raw strings, the second closing the query and both
        // objects: i = 4 ends in "南通天气 4"}}.
        out += R"({"name":"search","arguments":{"query":"南通天气 )" + std::to_string(i) + R"("}})";
        break;
      case 1:
        out += "<tool_call>\n  <tool_name>fetch</tool_name>\n  <arguments>\n    <url>https://a/" +
               std::to_string(i) + "</url>\n  </arguments>\n</tool_call>";
        break;
      case 2:
        // The one form that adds two calls in a single round.
        out += "<tool_group id=\"g" + std::to_string(i) +
               "\">\n<tool_call>{\"name\":\"search\",\"arguments\":{\"q\":1}}</tool_call>\n"
               "<tool_call>{\"name\":\"fetch\",\"arguments\":{\"url\":\"u\"}}</tool_call>\n"
               "</tool_group>";
        break;
      default:
        out += "send_message({\"text\": \"你好 " + std::to_string(i) + "\"})";
    }
    out += "\n";
    ++i;
  }
  return out;
}

void BM_Parse(benchmark::State& state) {
  const std::string reply = Reply(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(mavrel::llm::ParseToolCallsFull(reply, kAllowed));
  // Counts the real reply length, not the requested size, because Reply overshoots.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_Parse)->Arg(4 << 10)->Arg(64 << 10)->Arg(256 << 10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto [name, size] : {std::pair{"parse_4k", 4 << 10}, std::pair{"parse_64k", 64 << 10},
                            std::pair{"parse_256k", 256 << 10}}) {
    const std::string reply = Reply(static_cast<size_t>(size));
    size_t calls = 0;
    int runs = 0;
    double elapsed = 0;
    auto start = std::chrono::steady_clock::now();
    // The body runs before the test, so even a parse slower than 0.3 s leaves `runs` at 1 and
    // `elapsed` set for the division below.
    do {
      calls = mavrel::llm::ParseToolCallsFull(reply, kAllowed).calls.size();
      ++runs;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 0.3);
    std::printf("%s: %zu bytes, %zu calls per reply\n", name, reply.size(), calls);
    std::printf("bench: %s %.2f MB/s\n", name,
                static_cast<double>(reply.size()) * runs / elapsed / 1e6);
  }
  return 0;
}
