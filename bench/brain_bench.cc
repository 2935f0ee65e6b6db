// The brain's own cost, with an in-process model that answers at once:
//   think_overhead_<n>: one think step (node read, prompt, context build, thinking node) on a
//     main chain of n visible nodes;
//   perception_to_request: from IngestPerception on an idle main chain until the model call
//     begins (ingest, wake-up, the loop's step, prompt and context build);
//   preemption: a message arrives while the model call stalls; from IngestPerception until the
//     next model request begins (abort of the stalled call, the loop's retry, prompt and context).
//   hard_limit_to_request_<n>: from IngestPerception until the model call begins on a main chain
//     of n visible nodes of which only about 50 fit the model's window, so that the think drops
//     all the others before it asks; 3,000 nodes beside 100, their rounds taken in turn.
//   settings_reads_per_think: the look-ups of one think step that reach the settings table once
//     the settings cache is warm (every default registered, as at start-up).
//   burst_50x20_slowest_answer: 50 chats write 20 messages each within one second to a model
//     that takes 100 ms per call and answers at most 10 chats per call; the longest any message
//     waits for its answer, as a ratio of one think's time (a lone message's wait for its
//     answer on the same chain, measured in the same run).
//   burst_1s_50x20_32k_slowest_answer: the same 50 x 20, each chat about once a second, to a
//     model of 1 s a call on a 32k window, where the waiting messages alone pass the window and
//     the newest wait for later thinks; as a ratio of that model's one think.
// The chain store runs with the in-process node cache, as the runtime sets it up. The hard-limit
// runs make the dropped nodes visible again behind the store's back before each round (not
// timed), then reload the cache as the chain's own appends would have left it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bench/bench_report.h"
#include "src/brain/brain.h"
#include "src/config/counting_store.h"
#include "src/config/database_store.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/context/node_cache.h"
#include "src/db/testing.h"
#include "src/models/chain.h"
#include "src/models/rows.h"
#include "src/tools/builtin.h"
#include "src/tools/registry.h"

namespace mavrel::brain {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;
using bench::Percentile;

// Answers at once; with `idle` the answer is an idle_mode call, else plain text. After
// StallNext() the next call hangs until its context is cancelled (as a request to a model server
// that sends nothing does until it is aborted).
class InstantModel final : public ThinkModel {
 public:
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view,
                                      const std::vector<llm::ModelMessage>&,
                                      const std::vector<llm::CallOption>&) override {
    bool stall = false;
    {
      std::lock_guard l(mu_);
      called_at_ = std::chrono::steady_clock::now();
      ++calls_;
      stall = std::exchange(stall_next_, false);
    }
    cv_.notify_all();
    if (stall) {
      auto end = std::chrono::steady_clock::now() + 30s;
      while (!ctx.Done() && std::chrono::steady_clock::now() < end) ctx.WaitFor(100ms);
      return Fail(ctx.Err().value_or(kCanceled));
    }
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
    return window > 0 ? window : fb;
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

  void StallNext() {
    std::lock_guard l(mu_);
    stall_next_ = true;
  }

  bool idle = false;
  int64_t window = 0;  // 0: the caller's fallback

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool stall_next_ = false;
  SteadyTime called_at_{};
};

struct Env {
  std::unique_ptr<db::Database> db;
  config::CountingStore* settings_store = nullptr;  // owned by cfg
  std::unique_ptr<config::Manager> cfg;
  std::shared_ptr<context::NodeCache> cache;  // null without the node cache
  std::unique_ptr<context::ChainManager> chains;
  std::unique_ptr<context::ContextBuilder> builder;
  tools::Registry registry;
  InstantModel model;
  models::Chain main;
  std::unique_ptr<Brain> brain;
};

std::unique_ptr<Env> MakeEnv(int nodes, bool node_cache = true, ThinkModel* llm = nullptr) {
  auto env = std::make_unique<Env>();
  auto database = db::testing::OpenTempResult(db::Engine::kSQLite);
  if (!database) return nullptr;
  env->db = std::move(*database);
  auto store =
      std::make_unique<config::CountingStore>(std::make_unique<config::DatabaseStore>(env->db.get()));
  env->settings_store = store.get();
  env->cfg = std::make_unique<config::Manager>(std::move(store), nullptr);
  if (!env->cfg->RegisterAllDefaults(Context::Background(), "")) return nullptr;
  if (node_cache) env->cache = context::NewInProcessNodeCache();
  env->chains = context::NewChainManager(env->db.get(), env->cache);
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
  env->brain = std::make_unique<Brain>(BrainOptions{.llm = llm != nullptr ? llm : &env->model,
                                                    .chains = env->chains.get(),
                                                    .builder = env->builder.get(),
                                                    .tools = &env->registry,
                                                    .cfg = env->cfg.get()});
  env->brain->SetMainChain(env->main);
  tools::RegisterChainTools(env->registry, env->brain.get());
  return env;
}

double g_settings_reads_per_think = -1;
int g_settings_reads_first_think = -1;
std::vector<double> g_think_1k, g_think_10k, g_latency, g_preempt, g_hard_100, g_hard_3k;

void ThinkOverhead(benchmark::State& state, std::vector<double>* out) {
  auto env = MakeEnv(static_cast<int>(state.range(0)));
  if (!env) {
    state.SkipWithError("setup failed");
    return;
  }
  // One untimed step warms the settings cache; the table reads of the timed ones are counted.
  const int loads_cold = env->settings_store->loads();
  (void)env->brain->TEST_ThinkStep(Context::Background(), env->main);
  const int loads_before = env->settings_store->loads();
  g_settings_reads_first_think = loads_before - loads_cold;
  int steps = 0;
  for (auto _ : state) {
    // The model answers in text only, which the chain's pacing would hold from the second
    // think on: each step is measured as the first after new input.
    env->brain->ChainState(env->main.id)->ResetNoProgress();
    auto t0 = std::chrono::steady_clock::now();
    auto st = env->brain->TEST_ThinkStep(Context::Background(), env->main);
    auto t1 = std::chrono::steady_clock::now();
    if (!st) state.SkipWithError(st.error().message().c_str());
    out->push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ++steps;
  }
  if (steps > 0) {
    g_settings_reads_per_think =
        static_cast<double>(env->settings_store->loads() - loads_before) / steps;
  }
}

void BM_ThinkOverhead1k(benchmark::State& state) { ThinkOverhead(state, &g_think_1k); }
void BM_ThinkOverhead10k(benchmark::State& state) { ThinkOverhead(state, &g_think_10k); }

perception::IncomingMessage BenchMessage(int n) {
  return {.platform = "bench",
          .platform_chat_id = "c",
          .message_type = "text",
          .content = {.parts = {perception::TextPart{.text = "你好"}}},
          .message_uid = fmt::format("bench:{}", n)};
}

// Waits until the chain is idle with nothing owed.
void WaitQuiet(ChainRunState& s) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (!(s.IsIdle() && !s.PendingFollowup() && s.InFlightToolCalls() == 0) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
}

// An idle main chain of `nodes` nodes with the loop running, after one untimed message has
// been thought about (model call 1) so that the node cache and the renderings are warm; null
// when setup failed.
std::unique_ptr<Env> StartIdleEnv(benchmark::State& state) {
  auto env = MakeEnv(static_cast<int>(state.range(0)));
  if (!env) {
    state.SkipWithError("setup failed");
    return nullptr;
  }
  env->model.idle = true;
  (void)env->brain->SetIdleMode(Context::Background(), env->main.id, true, "bench", 0s);
  (void)env->brain->Start(Context::Background());
  (void)env->brain->IngestPerception(Context::Background(), BenchMessage(-1));
  env->model.WaitCall(1);
  WaitQuiet(*env->brain->ChainState(env->main.id));
  return env;
}

void BM_PerceptionToRequest(benchmark::State& state) {
  auto env = StartIdleEnv(state);
  if (!env) return;
  auto* brain = env->brain.get();
  auto s = brain->ChainState(env->main.id);
  int n = 0, calls = 1;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    (void)brain->IngestPerception(Context::Background(), BenchMessage(n++));
    auto t1 = env->model.WaitCall(++calls);
    g_latency.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    WaitQuiet(*s);  // back to quiet before the next message
  }
  brain->Stop();
}

void BM_Preemption(benchmark::State& state) {
  auto env = StartIdleEnv(state);
  if (!env) return;
  auto* brain = env->brain.get();
  auto s = brain->ChainState(env->main.id);
  int msgs = 0, calls = 1;
  for (auto _ : state) {
    env->model.StallNext();
    (void)brain->IngestPerception(Context::Background(), BenchMessage(msgs++));
    env->model.WaitCall(++calls);  // the stalled call has begun
    auto t0 = std::chrono::steady_clock::now();
    (void)brain->IngestPerception(Context::Background(), BenchMessage(msgs++));
    auto t1 = env->model.WaitCall(++calls);
    g_preempt.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    WaitQuiet(*s);
  }
  brain->Stop();
}

// Makes every node of the chain visible again and reloads the chain's cached list, which then
// holds every node as it does on a chain whose nodes all arrived through the store (not timed).
bool UncompressAll(Env& env) {
  Status st = env.db->With([](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(int64_t n,
                            models::UpdateColumns(s, models::ChainNode::Schema().table(),
                                                  {{"is_compressed", models::Value{false}},
                                                   {"compressed_by", models::Value{}}},
                                                  models::Query{}));
    (void)n;
    return OK();
  });
  if (!st) return false;
  if (env.cache == nullptr) return true;
  (void)env.cache->InvalidateVisible(Context::Background(), env.main.id);
  auto all = env.chains->GetVisibleNodes(Context::Background(), env.main.id, 0, 10001);
  return all.has_value();
}

// A window that holds the prompt and about `fit` of the chain's nodes, from the builder's own
// counts of this chain and of the brain's prompt.
int64_t WindowFitting(Env& env, size_t fit) {
  auto nodes = env.chains->GetVisibleNodes(Context::Background(), env.main.id, 0, 10001);
  if (!nodes || nodes->empty()) return 0;
  context::BuildOptions o;
  auto defs = env.brain->TEST_ToolDefsForChain(env.main.id);
  o.system_prompt = env.brain->TEST_BuildSystemPrompt(Context::Background(), defs, env.main);
  o.current_time_context = env.brain->TEST_CurrentTimeContext(Context::Background());
  o.final_user_context = kOutputRequirements;
  for (const auto& d : defs) {
    o.tool_defs.push_back({.name = d.name,
                           .description = d.description,
                           .parameters = tools::ParametersSchema(d.parameters),
                           .internal = d.internal});
  }
  o.window_size = 1 << 30;
  int64_t all = env.builder->Build(*nodes, o).total_tokens;
  std::vector<context::Node> one(nodes->begin(), nodes->begin() + 1);
  int64_t base = env.builder->Build(one, o).total_tokens;
  int64_t per_node = (all - base) / static_cast<int64_t>(nodes->size() - 1);
  // Room for the tool calls and perceptions each round adds, then the hard limit's share.
  int64_t want = base + per_node * static_cast<int64_t>(fit) + 2000;
  return static_cast<int64_t>(static_cast<double>(want) / 0.95);
}

// A main chain of `nodes` nodes whose window fits about 50 of them (worked out alike for every
// chain length), idle with the loop running; null when setup failed.
std::unique_ptr<Env> StartHardLimitEnv(int nodes) {
  auto env = MakeEnv(nodes);
  if (!env) return nullptr;
  env->model.window = WindowFitting(*env, 50);
  env->model.idle = true;
  (void)env->brain->SetIdleMode(Context::Background(), env->main.id, true, "bench", 0s);
  (void)env->brain->Start(Context::Background());
  return env;
}

// The rounds of the two chain lengths alternate in one loop, so that the load of a shared
// machine, which changes from one second to the next, falls on both figures alike.
void BM_HardLimitToRequest(benchmark::State& state) {
  struct Run {
    std::unique_ptr<Env> env;
    std::vector<double>* out;
    int calls = 0;
  };
  Run runs[] = {{StartHardLimitEnv(100), &g_hard_100}, {StartHardLimitEnv(3000), &g_hard_3k}};
  for (const Run& r : runs) {
    if (!r.env) {
      state.SkipWithError("setup failed");
      return;
    }
  }
  int n = 0;
  for (auto _ : state) {
    for (Run& r : runs) {
      state.PauseTiming();
      if (!UncompressAll(*r.env)) state.SkipWithError("uncompress failed");
      state.ResumeTiming();
      auto t0 = std::chrono::steady_clock::now();
      (void)r.env->brain->IngestPerception(Context::Background(), BenchMessage(n++));
      auto t1 = r.env->model.WaitCall(++r.calls);
      r.out->push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      WaitQuiet(*r.env->brain->ChainState(r.env->main.id));
      // The loop is quiet before its step has returned; the step's last work (it frees the
      // think's node list) must not overlap the next round.
      std::this_thread::sleep_for(20ms);
    }
  }
  for (Run& r : runs) r.env->brain->Stop();
}

// "burst-<chat>-<n>": the burst's messages, and how answers name them.
std::vector<std::string> BurstNames(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kPrefix = "burst-";
  for (size_t at = text.find(kPrefix); at != std::string_view::npos;
       at = text.find(kPrefix, at + 1)) {
    size_t i = at + kPrefix.size();
    auto digits = [&](size_t& k) {
      size_t from = k;
      while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k;
      return k > from;
    };
    if (!digits(i) || i >= text.size() || text[i] != '-') continue;
    size_t j = i + 1;
    if (!digits(j)) continue;
    out.emplace_back(text.substr(at, j - at));
  }
  return out;
}

// Takes `think` per call (a cancelled call ends at once) and answers every message it is shown
// that no earlier answer covered, one send per chat for at most 10 chats, those waiting
// longest first; with nothing to answer it goes idle.
class BurstModel final : public ThinkModel {
 public:
  explicit BurstModel(std::chrono::milliseconds think) : think_(think) {}
  void Sent(const std::string& uid) {
    std::lock_guard l(mu_);
    sent_at_[uid] = std::chrono::steady_clock::now();
  }
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>&) override {
    const auto end = std::chrono::steady_clock::now() + think_;
    while (!ctx.Done() && std::chrono::steady_clock::now() < end) {
      ctx.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now()) +
                  1ms);
    }
    if (ctx.Done()) return Fail(ctx.Err().value_or(kCanceled));
    std::string prompt;
    for (const auto& m : messages) {
      if (const auto* t = std::get_if<std::string>(&m.content)) prompt += *t;
    }
    std::lock_guard l(mu_);
    std::map<std::string, std::vector<std::string>> open;
    for (const auto& uid : BurstNames(prompt)) {
      if (answered_at_.count(uid) != 0 || sent_at_.count(uid) == 0) continue;
      auto& list = open[uid.substr(0, uid.rfind('-'))];
      if (std::find(list.begin(), list.end(), uid) == list.end()) list.push_back(uid);
    }
    std::vector<std::pair<SteadyTime, std::string>> order;
    for (const auto& [chat, uids] : open) {
      SteadyTime oldest = sent_at_[uids.front()];
      for (const auto& u : uids) oldest = std::min(oldest, sent_at_[u]);
      order.emplace_back(oldest, chat);
    }
    std::sort(order.begin(), order.end());
    llm::ModelResponse r;
    r.finish_reason = "tool_calls";
    const int n = ++answers_;
    if (order.empty()) {
      r.content = "都回复过了。";
      r.tool_calls.push_back({.id = fmt::format("i{}", n),
                              .name = "idle_mode",
                              .args = {{"enabled", true}, {"reason", "bench"}}});
      return r;
    }
    r.content = "回复等待中的消息。";
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < order.size() && i < 10; ++i) {
      std::string text;
      for (const auto& uid : open[order[i].second]) {
        text += uid + " ";
        answered_at_[uid] = now;
      }
      r.tool_calls.push_back(
          {.id = fmt::format("r{}_{}", n, i),
           .name = "send_message",
           .args = {{"platform", "bench"}, {"chat_id", order[i].second}, {"text", text}}});
    }
    return r;
  }
  int64_t ContextWindowForPurpose(const Context&, std::string_view, int64_t fb) override {
    return window > 0 ? window : fb;
  }
  Status LinkLatestCallLog(const Context&, std::string_view, std::string_view,
                           std::string_view) override {
    return OK();
  }
  int64_t window = 0;  // 0: the caller's fallback
  // Each answered message's wait, in ms; how many are answered.
  std::vector<double> Waits() {
    std::lock_guard l(mu_);
    std::vector<double> out;
    for (const auto& [uid, at] : answered_at_) {
      out.push_back(std::chrono::duration<double, std::milli>(at - sent_at_[uid]).count());
    }
    return out;
  }

 private:
  const std::chrono::milliseconds think_;
  std::mutex mu_;
  std::map<std::string, SteadyTime> sent_at_, answered_at_;
  int answers_ = 0;
};

// The send the burst's model makes: nothing to do but succeed (the brain records it as a sent
// answer to the chat, as it does the real tool's).
class ReplyTool final : public tools::Tool {
 public:
  tools::ToolDefinition Definition() const override {
    return {.name = "send_message",
            .description = "回复一个会话",
            .parameters = {
                {.name = "platform", .type = "string", .description = "平台", .required = true},
                {.name = "chat_id", .type = "string", .description = "会话", .required = true},
                {.name = "text", .type = "string", .description = "文本", .required = true}}};
  }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    return {.result = tools::Succeeded("sent")};
  }
};

struct BurstFigures {
  double slowest = -1, think = -1;
  size_t answered = 0;
};
BurstFigures g_burst, g_burst_1s;

// 50 chats write 20 messages each: message n of every chat `spacing` after message n-1, the
// chats `stagger` apart, to a model that takes `think` per call, in a window of `window`
// tokens (0: the default).
void BurstAnswers(benchmark::State& state, std::chrono::milliseconds think,
                  std::chrono::milliseconds spacing, std::chrono::milliseconds stagger,
                  int64_t window, BurstFigures* out) {
  constexpr int kChats = 50, kEach = 20;
  BurstModel model(think);
  model.window = window;
  auto env = MakeEnv(0, true, &model);
  if (!env || !env->registry.Register(std::make_shared<ReplyTool>())) {
    state.SkipWithError("setup failed");
    return;
  }
  Brain* brain = env->brain.get();
  (void)brain->SetIdleMode(Context::Background(), env->main.id, true, "bench", 0s);
  (void)brain->Start(Context::Background());
  auto message = [&](const std::string& chat, const std::string& uid) {
    model.Sent(uid);
    (void)brain->IngestPerception(Context::Background(),
                                  {.platform = "bench",
                                   .platform_chat_id = chat,
                                   .message_type = "text",
                                   .content = {.parts = {perception::TextPart{.text = uid}}},
                                   .message_uid = "bench:" + uid});
  };
  auto wait_answered = [&](size_t n) {
    auto end = std::chrono::steady_clock::now() + 300s;
    while (model.Waits().size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    WaitQuiet(*brain->ChainState(env->main.id));
  };
  for (auto _ : state) {
    // One think's time: a lone message on the idle chain, from its arrival to its answer.
    std::vector<double> lone;
    for (int i = 0; i < 5; ++i) {
      message("lone", fmt::format("burst-{}-{}", 900 + i, 0));
      wait_answered(static_cast<size_t>(i + 1));
      std::this_thread::sleep_for(20ms);
    }
    lone = model.Waits();
    out->think = Percentile(lone, 0.5);
    const auto t0 = std::chrono::steady_clock::now();
    for (int n = 0; n < kEach; ++n) {
      for (int c = 0; c < kChats; ++c) {
        std::this_thread::sleep_until(t0 + n * spacing + c * stagger);
        message(fmt::format("burst-{}", c), fmt::format("burst-{}-{}", c, n));
      }
    }
    wait_answered(5 + kChats * kEach);
    auto waits = model.Waits();
    out->answered = waits.size() - 5;
    out->slowest = *std::max_element(waits.begin(), waits.end());
  }
  brain->Stop();
}

void BM_BurstAnswers(benchmark::State& state) {
  BurstAnswers(state, 100ms, 50ms, 1ms, 0, &g_burst);
}
// Each chat about once a second to a model of 1 s a call, on a 32k window: the backlog passes
// the window, and the newest messages wait their turn.
void BM_BurstAnswers1s(benchmark::State& state) {
  BurstAnswers(state, 1000ms, 1000ms, 20ms, 32000, &g_burst_1s);
}

BENCHMARK(BM_ThinkOverhead1k)->Arg(1000)->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThinkOverhead10k)->Arg(10000)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerceptionToRequest)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Preemption)->Arg(1000)->Iterations(20)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_HardLimitToRequest)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurstAnswers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BurstAnswers1s)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mavrel::brain

int main(int argc, char** argv) {
  using namespace mavrel::brain;
  benchmark::Initialize(&argc, argv);
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fmt::print("bench: think_overhead_1k_p50 {:.3f} ms\n", Percentile(g_think_1k, 0.5));
  {
    const double k1 = Percentile(g_think_1k, 0.5), k10 = Percentile(g_think_10k, 0.5);
    fmt::print("bench: think_overhead_10k_p50 {:.3f} ms ratio {:.2f} vs think_overhead_1k_p50\n",
               k10, k1 > 0 ? k10 / k1 : 0.0);
  }
  // Table reads a warm think step makes; 0 is the goal (the settings cache serves them all).
  fmt::print("bench: brain_settings_reads_first_think {} reads\n", g_settings_reads_first_think);
  fmt::print("bench: brain_settings_reads_per_think {:.2f} reads\n", g_settings_reads_per_think);
  fmt::print("bench: perception_to_request_p50 {:.3f} ms\n", Percentile(g_latency, 0.5));
  fmt::print("bench: perception_to_request_p99 {:.3f} ms\n", Percentile(g_latency, 0.99));
  fmt::print("bench: preemption_latency_p50 {:.3f} ms\n", Percentile(g_preempt, 0.5));
  fmt::print("bench: preemption_latency_p99 {:.3f} ms\n", Percentile(g_preempt, 0.99));
  const double hard_100 = Percentile(g_hard_100, 0.5), hard_3k = Percentile(g_hard_3k, 0.5);
  fmt::print("bench: hard_limit_to_request_100_p50 {:.3f} ms\n", hard_100);
  fmt::print(
      "bench: hard_limit_to_request_3000_p50 {:.3f} ms ratio {:.2f} vs "
      "hard_limit_to_request_100_p50\n",
      hard_3k, hard_100 > 0 ? hard_3k / hard_100 : 0.0);
  fmt::print("bench: burst_think_time_p50 {:.3f} ms\n", g_burst.think);
  fmt::print("bench: burst_50x20_answered {} messages\n", g_burst.answered);
  fmt::print("bench: burst_50x20_slowest_answer {:.3f} ms ratio {:.2f} vs burst_think_time_p50\n",
             g_burst.slowest, g_burst.think > 0 ? g_burst.slowest / g_burst.think : 0.0);
  fmt::print("bench: burst_1s_think_time_p50 {:.3f} ms\n", g_burst_1s.think);
  fmt::print("bench: burst_1s_50x20_32k_answered {} messages\n", g_burst_1s.answered);
  fmt::print(
      "bench: burst_1s_50x20_32k_slowest_answer {:.3f} ms ratio {:.2f} vs "
      "burst_1s_think_time_p50\n",
      g_burst_1s.slowest, g_burst_1s.think > 0 ? g_burst_1s.slowest / g_burst_1s.think : 0.0);
  return 0;
}
