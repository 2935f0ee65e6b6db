// The brain's own cost, with an in-process model that answers at once:
//   think_overhead_<n>: one think step (node read, prompt, context build, thinking node) on a
//     main chain of n visible nodes;
//   perception_to_request: from IngestPerception on an idle main chain until the model call
//     begins (ingest, wake-up, the loop's step, prompt and context build).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/db/testing.h"
#include "src/tools/builtin.h"
#include "src/tools/registry.h"

namespace mavrel::brain {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// Answers at once; with `idle` the answer is an idle_mode call, else plain text.
class InstantModel final : public ThinkModel {
 public:
  Result<llm::ModelResponse> Complete(const Context&, std::string_view,
                                      const std::vector<llm::ModelMessage>&,
                                      const std::vector<llm::CallOption>&) override {
    {
      std::lock_guard l(mu_);
      called_at_ = std::chrono::steady_clock::now();
      ++calls_;
    }
    cv_.notify_all();
    llm::ModelResponse r;
    r.content = "想一想下一步。";
    r.finish_reason = "stop";
    if (idle) {
      r.tool_calls.push_back({.id = "c", .name = "idle_mode",
                              .args = {{"enabled", true}, {"reason", "bench"}}});
      r.finish_reason = "tool_calls";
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
  // Waits for call number `n`; its start time.
  SteadyTime WaitCall(int n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return calls_ >= n; });
    return called_at_;
  }

  bool idle = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  SteadyTime called_at_{};
};

struct Env {
  std::unique_ptr<db::Database> db;
  std::unique_ptr<context::ChainManager> chains;
  std::unique_ptr<context::ContextBuilder> builder;
  tools::Registry registry;
  InstantModel model;
  models::Chain main;
  std::unique_ptr<Brain> brain;
};

std::unique_ptr<Env> MakeEnv(int nodes) {
  auto env = std::make_unique<Env>();
  auto database = db::testing::OpenTempResult(db::Engine::kSQLite);
  if (!database) return nullptr;
  env->db = std::move(*database);
  env->chains = context::NewChainManager(env->db.get(), nullptr);
  env->builder = context::NewContextBuilder(4096);
  auto main = env->chains->CreateChain(Context::Background(), {.is_main = true});
  if (!main) return nullptr;
  env->main = *main;
  for (int i = 0; i < nodes; ++i) {
    bool perception = i % 2 == 0;
    auto n = env->chains->AppendNode(
        Context::Background(),
        {.chain_id = env->main.id,
         .node_type = perception ? "perception" : "thinking",
         .role = perception ? "user" : "assistant",
         .content = {{"text", fmt::format("第{}条：今天的天气不错，我们聊聊别的话题吧。", i)}}});
    if (!n) return nullptr;
  }
  env->brain = std::make_unique<Brain>(BrainOptions{.llm = &env->model,
                                                    .chains = env->chains.get(),
                                                    .builder = env->builder.get(),
                                                    .tools = &env->registry});
  env->brain->SetMainChain(env->main);
  tools::RegisterChainTools(env->registry, env->brain.get());
  return env;
}

std::vector<double> g_think_1k, g_think_10k, g_latency;

void ThinkOverhead(benchmark::State& state, std::vector<double>* out) {
  auto env = MakeEnv(static_cast<int>(state.range(0)));
  if (!env) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = env->brain->TEST_ThinkStep(Context::Background(), env->main);
    auto t1 = std::chrono::steady_clock::now();
    if (!st) state.SkipWithError(st.error().message().c_str());
    out->push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
}

void BM_ThinkOverhead1k(benchmark::State& state) { ThinkOverhead(state, &g_think_1k); }
void BM_ThinkOverhead10k(benchmark::State& state) { ThinkOverhead(state, &g_think_10k); }

void BM_PerceptionToRequest(benchmark::State& state) {
  auto env = MakeEnv(static_cast<int>(state.range(0)));
  if (!env) {
    state.SkipWithError("setup failed");
    return;
  }
  env->model.idle = true;
  auto* brain = env->brain.get();
  (void)brain->SetIdleMode(Context::Background(), env->main.id, true, "bench", 0s);
  (void)brain->Start(Context::Background());
  auto s = brain->ChainState(env->main.id);
  int n = 0;
  for (auto _ : state) {
    perception::IncomingMessage m{.platform = "bench",
                                  .platform_chat_id = "c",
                                  .message_type = "text",
                                  .content = {.parts = {perception::TextPart{.text = "你好"}}},
                                  .message_uid = fmt::format("bench:{}", n)};
    auto t0 = std::chrono::steady_clock::now();
    (void)brain->IngestPerception(Context::Background(), m);
    auto t1 = env->model.WaitCall(++n);
    g_latency.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    // Back to quiet before the next message.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!(s->IsIdle() && !s->PendingFollowup() && s->InFlightToolCalls() == 0) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
  }
  brain->Stop();
}

BENCHMARK(BM_ThinkOverhead1k)->Arg(1000)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThinkOverhead10k)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerceptionToRequest)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace
}  // namespace mavrel::brain

int main(int argc, char** argv) {
  using namespace mavrel::brain;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fmt::print("bench: think_overhead_1k_p50 {:.3f} ms\n", Percentile(g_think_1k, 0.5));
  fmt::print("bench: think_overhead_10k_p50 {:.3f} ms\n", Percentile(g_think_10k, 0.5));
  fmt::print("bench: perception_to_request_p50 {:.3f} ms\n", Percentile(g_latency, 0.5));
  fmt::print("bench: perception_to_request_p99 {:.3f} ms\n", Percentile(g_latency, 0.99));
  return 0;
}
