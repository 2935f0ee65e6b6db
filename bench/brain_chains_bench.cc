// The brain with many chains, with an in-process model that answers at once:
//   main_latency_<n>: from IngestPerception on the idle main chain until its model call begins,
//     while n child chains think without pause beside it (each think one model call and one
//     thinking node); n = 0 is the baseline of the same run;
//   main_ingest_<n>: the part of that spent in IngestPerception (the perception node's append);
//   child think steps per second over the n = 100 run;
//   inspect_chains_1000: one InspectChains over 1,000 chains (the main chain and 999 children
//     of it, each with a few nodes).
// The chain store runs with the in-process node cache, as the runtime sets it up.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/context/node_cache.h"
#include "src/db/testing.h"
#include "src/tools/builtin.h"
#include "src/tools/registry.h"

namespace mavrel::brain {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Answers at once: the main chain with an idle_mode call (so that it waits for the next
// message), every other chain with plain text (so that it thinks again at once).
class InstantModel final : public ThinkModel {
 public:
  Result<llm::ModelResponse> Complete(const Context&, std::string_view,
                                      const std::vector<llm::ModelMessage>&,
                                      const std::vector<llm::CallOption>& options) override {
    llm::CallOptions o;
    for (const auto& opt : options) opt(o);
    llm::ModelResponse r;
    r.content = "想一想下一步。";
    r.finish_reason = "stop";
    if (o.chain_id == main_id) {
      {
        std::lock_guard l(mu_);
        main_at_ = std::chrono::steady_clock::now();
        ++main_calls_;
      }
      cv_.notify_all();
      r.tool_calls.push_back(
          {.id = "c", .name = "idle_mode", .args = {{"enabled", true}, {"reason", "bench"}}});
      r.finish_reason = "tool_calls";
    } else {
      child_calls.fetch_add(1, std::memory_order_relaxed);
    }
    return r;
  }
  int64_t ContextWindowForPurpose(const Context&, std::string_view, int64_t fb) override {
    return fb;
  }
  Status LinkLatestCallLog(const Context&, std::string_view, std::string_view,
                           std::string_view) override {
    return OK();
  }
  // Waits for the main chain's call number `n`; its start time.
  SteadyTime WaitMainCall(int n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return main_calls_ >= n; });
    return main_at_;
  }

  std::string main_id;
  std::atomic<int64_t> child_calls{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int main_calls_ = 0;
  SteadyTime main_at_{};
};

struct Env {
  std::unique_ptr<db::Database> db;
  std::shared_ptr<context::NodeCache> cache;
  std::unique_ptr<context::ChainManager> chains;
  std::unique_ptr<context::ContextBuilder> builder;
  tools::Registry registry;
  InstantModel model;
  models::Chain main;
  std::unique_ptr<Brain> brain;
};

std::unique_ptr<Env> MakeEnv() {
  auto env = std::make_unique<Env>();
  auto database = db::testing::OpenTempResult(db::Engine::kSQLite);
  if (!database) return nullptr;
  env->db = std::move(*database);
  env->cache = context::NewInProcessNodeCache();
  env->chains = context::NewChainManager(env->db.get(), env->cache);
  env->builder = context::NewContextBuilder(4096);
  auto main = env->chains->CreateChain(Context::Background(), {.is_main = true});
  if (!main) return nullptr;
  env->main = *main;
  env->model.main_id = main->id;
  env->brain = std::make_unique<Brain>(BrainOptions{.llm = &env->model,
                                                    .chains = env->chains.get(),
                                                    .builder = env->builder.get(),
                                                    .tools = &env->registry});
  env->brain->SetMainChain(env->main);
  tools::RegisterChainTools(env->registry, env->brain.get());
  return env;
}

perception::IncomingMessage BenchMessage(int n) {
  return {.platform = "bench",
          .platform_chat_id = "c",
          .message_type = "text",
          .content = {.parts = {perception::TextPart{.text = "你好"}}},
          .message_uid = fmt::format("bench:{}", n)};
}

void WaitQuiet(ChainRunState& s) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!(s.IsIdle() && !s.PendingFollowup() && s.InFlightToolCalls() == 0) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<double> g_ingest_0, g_ingest_100, g_latency_0, g_latency_100, g_inspect;
double g_child_steps_per_second = 0;

void MainLatency(benchmark::State& state, std::vector<double>* out, std::vector<double>* ingest) {
  auto env = MakeEnv();
  if (!env) {
    state.SkipWithError("setup failed");
    return;
  }
  const auto children = static_cast<int>(state.range(0));
  for (int i = 0; i < children; ++i) {
    if (!env->brain->SpawnChildChain(Context::Background(), env->main.id,
                                     fmt::format("child {}", i))) {
      state.SkipWithError("spawn failed");
      return;
    }
  }
  Brain* brain = env->brain.get();
  auto s = brain->ChainState(env->main.id);
  (void)brain->SetIdleMode(Context::Background(), env->main.id, true, "bench", 0s);
  (void)brain->Start(Context::Background());  // the children start with the run
  (void)brain->IngestPerception(Context::Background(), BenchMessage(-1));
  env->model.WaitMainCall(1);
  WaitQuiet(*s);
  int n = 0, calls = 1;
  const int64_t steps_before = env->model.child_calls.load();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)brain->IngestPerception(Context::Background(), BenchMessage(n++));
    auto ti = std::chrono::steady_clock::now();
    auto t1 = env->model.WaitMainCall(++calls);
    ingest->push_back(std::chrono::duration<double, std::milli>(ti - t0).count());
    out->push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    WaitQuiet(*s);
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (children > 0 && secs > 0) {
    g_child_steps_per_second = static_cast<double>(env->model.child_calls.load() - steps_before) / secs;
  }
  brain->Stop();
}

void BM_MainLatencyNoChildren(benchmark::State& state) { MainLatency(state, &g_latency_0, &g_ingest_0); }
void BM_MainLatency100Children(benchmark::State& state) { MainLatency(state, &g_latency_100, &g_ingest_100); }

void BM_InspectChains(benchmark::State& state) {
  auto env = MakeEnv();
  if (!env) {
    state.SkipWithError("setup failed");
    return;
  }
  const Context bg = Context::Background();
  for (int i = 1; i < state.range(0); ++i) {
    auto c = env->chains->CreateChain(bg, {.parent_id = env->main.id,
                                           .purpose = fmt::format("chain {}", i)});
    if (!c) {
      state.SkipWithError("create failed");
      return;
    }
    for (int k = 0; k < 3; ++k) {
      (void)env->chains->AppendNode(bg, {.chain_id = c->id, .node_type = "thinking",
                                         .content = {{"text", "x"}}});
    }
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto list = env->brain->InspectChains(bg);
    auto t1 = std::chrono::steady_clock::now();
    if (!list || list->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("inspect failed");
      return;
    }
    g_inspect.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
}

BENCHMARK(BM_MainLatencyNoChildren)->Arg(0)->Iterations(100)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_MainLatency100Children)->Arg(100)->Iterations(100)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_InspectChains)->Arg(1000)->Iterations(30)->Unit(benchmark::kMillisecond);

using bench::Percentile;

}  // namespace
}  // namespace mavrel::brain

int main(int argc, char** argv) {
  using namespace mavrel::brain;
  benchmark::Initialize(&argc, argv);
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double base = Percentile(g_latency_0, 0.99), with = Percentile(g_latency_100, 0.99);
  fmt::print("bench: main_perception_to_request_p99_no_children {:.3f} ms\n", base);
  fmt::print(
      "bench: main_perception_to_request_p99_100_children {:.3f} ms ratio {:.2f} vs "
      "main_perception_to_request_p99_no_children\n",
      with, base > 0 ? with / base : 0.0);
  fmt::print("bench: child_think_steps_per_second_100_children {:.0f} steps/s\n",
             g_child_steps_per_second);
  // The share of the latency spent appending the perception node, on the store's write path
  // that every thinking child shares.
  const double ingest0 = Percentile(g_ingest_0, 0.5), ingest100 = Percentile(g_ingest_100, 0.5);
  fmt::print("bench: main_ingest_p50_no_children {:.3f} ms\n", ingest0);
  fmt::print("bench: main_ingest_p50_100_children {:.3f} ms ratio {:.2f} vs main_ingest_p50_no_children\n",
             ingest100, ingest0 > 0 ? ingest100 / ingest0 : 0.0);
  fmt::print("bench: main_ingest_p99_100_children {:.3f} ms\n", Percentile(g_ingest_100, 0.99));
  fmt::print("bench: inspect_chains_1000_p50 {:.3f} ms\n", Percentile(g_inspect, 0.5));
  fmt::print("bench: inspect_chains_1000_p99 {:.3f} ms\n", Percentile(g_inspect, 0.99));
  return 0;
}
