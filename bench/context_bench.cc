// The context builder over a 10,000-node chain of mixed node types (perceptions, thinking,
// tool calls, tool results of about a thousand characters, system notes): a build that renders
// and counts every node (the baseline, as on a cold start), and a build after one new node with
// the builder's per-node renderings and counts reused, in interleaved rounds of the two.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/context/context_builder.h"
#include "src/llm/tokens.h"

namespace mavrel::context {
namespace {

// Length of the chain before any timed append. The full side renders exactly this many nodes each
// time, while the incremental side starts here and grows, so its first timed build sees 10,001.
constexpr int kNodes = 10000;

// The node depends on seq alone, so two chains built separately hold equal nodes. The remainder by
// 5 picks the type: 5 is a perception, 6 thinking, 7 a tool call, 8 its result, 9 a system note.
Node MakeNode(int64_t seq) {
  Node n;
  n.id = fmt::format("00000000-0000-4000-8000-{:012}", seq);
  n.chain_id = "11111111-1111-4111-8111-111111111111";
  n.sequence = seq;
  // Minutes and seconds wrap after 3,600 nodes (seq 3661 gives 08:01:01, as seq 61 does), so order
  // in the chain comes from sequence and not from this time.
  n.created_at = fmt::format("2025-03-01T08:{:02}:{:02}.000Z", (seq / 60) % 60, seq % 60);
  n.importance_score = 0.5;
  const std::string text = fmt::format(
      "第 {} 步：检查 /srv/app/config/{}.yaml 的加载顺序，then compare it with the defaults "
      "registered at start-up; the loader reads the file twice when the path is relative.",
      seq, seq % 97);
  switch (seq % 5) {
    case 0:
      n.node_type = "perception";
      n.role = "user";
      n.content = {{"source", "feishu"}, {"user_id", "u-1"}, {"content", text},
                   {"raw_data", {{"message_uid", fmt::format("m{}", seq)}, {"secret", "x"}}}};
      break;
    case 1:
      n.node_type = "thinking";
      n.role = "assistant";
      n.content = {{"text", text}};
      break;
    case 2:
      n.node_type = "tool_call";
      n.role = "assistant";
      n.content = {{"call_id", fmt::format("c{}", seq)}, {"tool_name", "read_file"},
                   {"arguments", {{"path", fmt::format("/srv/app/config/{}.yaml", seq % 97)}}}};
      break;
    case 3: {
      std::string output;
      for (int i = 0; i < 12; ++i) output += fmt::format("line {}: key_{} = value_{}\n", i, i, seq);
      output += text;
      n.node_type = "tool_result";
      n.role = "tool";
      // A result carries the call_id of the node just before it: seq 8 answers call c7, which seq
      // 7 made. Chains must therefore be built from consecutive numbers for calls and results to
      // pair up.
      n.content = {{"call_id", fmt::format("c{}", seq - 1)}, {"tool_name", "read_file"},
                   {"success", true}, {"output", output}};
      break;
    }
    default:
      n.node_type = "system";
      n.role = "system";
      n.content = {{"event", "chain_message_received"}, {"message", text}};
  }
  return n;
}

std::vector<Node> Chain(int n) {
  std::vector<Node> nodes;
  // Room for 100,000 later appends, so that push_back in the incremental runs does not reallocate
  // and move the whole chain until that many nodes have been added.
  nodes.reserve(static_cast<size_t>(n) + 100000);
  for (int i = 1; i <= n; ++i) nodes.push_back(MakeNode(i));
  return nodes;
}

// Equal on every call, so successive builds differ only in their nodes. It is called inside the
// timed part on both sides, which adds the same small cost to each.
BuildOptions Options() {
  BuildOptions o;
  o.system_prompt = "你是一个长期运行的智能体。";
  o.current_time_context = "2025-03-01 16:00 (UTC+8)";
  o.final_user_context = "请继续。";
  return o;
}

void BM_FullRender(benchmark::State& state) {
  const std::vector<Node> nodes = Chain(kNodes);
  // With renderings not cached, each pass over the unchanged chain does the full work again. The
  // estimate before the loop keeps the token encoder's first-use cost out of the timing.
  ContextBuilder builder(4096, /*cache_renderings=*/false);
  (void)llm::EstimateTokens("warm up the encoder");
  int64_t tokens = 0;
  for (auto _ : state) {
    ContextWindow w = builder.Build(nodes, Options());
    tokens = w.total_tokens;
    benchmark::DoNotOptimize(w);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_FullRender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_IncrementalRender(benchmark::State& state) {
  std::vector<Node> nodes = Chain(kNodes);
  // Caching is left at its default here, and the untimed build before the loop fills it; without
  // that build the first iteration would be a cold render.
  ContextBuilder builder(4096);
  (void)builder.Build(nodes, Options());
  int64_t next = kNodes + 1;
  for (auto _ : state) {
    // Formatting the new node's strings is kept off the clock. One node is added per iteration, so
    // each build meets exactly one it has not rendered before.
    state.PauseTiming();
    nodes.push_back(MakeNode(next++));
    state.ResumeTiming();
    ContextWindow w = builder.Build(nodes, Options());
    benchmark::DoNotOptimize(w);
  }
}
BENCHMARK(BM_IncrementalRender)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

using CapturingReporter = ::mavrel::bench::SummaryReporter;

}  // namespace
}  // namespace mavrel::context

int main(int argc, char** argv) {
  // The reporter is ours, so the colour flag must be honoured here: without colour codes the
  // summary lines start their line.
  bool color = isatty(STDOUT_FILENO) != 0;
  // Read before Initialize, which removes the flags it recognises from argv.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--benchmark_color=false" || arg == "--benchmark_color=no") color = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::context::CapturingReporter reporter(color ? benchmark::ConsoleReporter::OO_Defaults
                                                    : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The ratio: rounds of full and incremental renders, interleaved (bench/paired.h), ms per
  // render; the incremental side appends one node before each of its renders, untimed.
  using mavrel::context::Chain;
  using mavrel::context::MakeNode;
  using mavrel::context::Options;
  const std::vector<mavrel::context::Node> full_nodes = Chain(mavrel::context::kNodes);
  // A chain of its own, since this one grows during the rounds while full_nodes stays at its
  // starting length.
  std::vector<mavrel::context::Node> nodes = Chain(mavrel::context::kNodes);
  mavrel::context::ContextBuilder full_builder(4096, /*cache_renderings=*/false);
  mavrel::context::ContextBuilder builder(4096);
  (void)builder.Build(nodes, Options());
  int64_t next = mavrel::context::kNodes + 1;
  // Takes a callable that returns seconds and gives the mean in milliseconds. It repeats until 0.2
  // s of timed work and at least two renders are done: renders of 0.15 s stop after two, at 0.30
  // s, and give 150 ms. Untimed work inside the callable does not count towards the 0.2 s.
  auto ms_per_render = [](auto&& render) {
    double spent = 0;
    int renders = 0;
    while (spent < 0.2 || renders < 2) {
      spent += render();
      ++renders;
    }
    return 1e3 * spent / renders;
  };
  auto timed = [](auto&& build) {
    const auto start = std::chrono::steady_clock::now();
    build();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The incremental side is passed first, as ours, and the full render second, as the baseline.
  // The figures are times, so baseline over ours is the speed-up: 200 ms against 10 ms would give
  // 20.
  const auto p = mavrel::bench::InterleavedPairs(
      9, mavrel::bench::Ratio::kBaselineOverOurs,
      [&] {
        return ms_per_render([&] {
          // Appended before timed starts its clock. nodes and next are captured by reference, so
          // the chain keeps growing from round to round and no sequence number is used twice.
          nodes.push_back(MakeNode(next++));
          return timed([&] { benchmark::DoNotOptimize(builder.Build(nodes, Options())); });
        });
      },
      [&] {
        return ms_per_render([&] {
          return timed(
              [&] { benchmark::DoNotOptimize(full_builder.Build(full_nodes, Options())); });
        });
      });
  const double full = p.baseline;
  const double incremental = p.ours;
  if (p.ok()) {
    fmt::print("bench: context_render_10k {:.2f} ms\n", full);
    mavrel::bench::PrintPaired("context_render_incremental", incremental, 2, "ms", "full_render",
                               p);
  }
  // The exit code tells a calling script whether both figures were measured, whatever their ratio.
  return full > 0 && incremental > 0 ? 0 : 1;
}
