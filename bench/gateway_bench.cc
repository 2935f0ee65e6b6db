// What the gateway adds to a model call, measured against a direct call of the same provider
// adapter on the same fake model server (127.0.0.1) in the same run:
//   - plain calls from 64 concurrent callers: p50 and p99 of the gateway's own share of each
//     call (its total minus the time inside the adapter), beside the direct call's latency;
//   - streamed calls: the added time per chunk of a 200-chunk answer;
//   - plain calls of a 100 KB prompt (system prompt, history, tool results) from 8 callers:
//     p50 and p99 of the gateway's own share, which includes its last guard looking for each
//     known secret in every text of the request; beside them the same calls with no known
//     secret, and the guard alone on that prompt in rounds interleaved with a plain pass over
//     the same texts (its baseline).
// The gateway knows 50 secrets (random keys of 32 to 48 bytes, none in the prompt) in all but
// that one round, as the runtime knows its admin token, store passwords, vault key, channel and
// plug-in keys.
// The gateway runs with routes, health, the call log and the settings manager (every default
// registered, as at start-up) on one temporary SQLite database, so each call pays for its real
// settings reads; the reads that reach the settings table per call are counted as well.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/base/context.h"
#include "src/base/temp_dir.h"
#include "src/config/database_store.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/llm/provider/provider.h"
#include "src/llm/request_guard.h"
#include "src/logging/logging.h"
#include "src/secret/cipher.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::llm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCallers = 64;
constexpr int kCallsPerCaller = 40;
constexpr int kStreamChunks = 200;
constexpr int kStreamRounds = 30;
constexpr int kKnownSecrets = 50;
constexpr size_t kLargePromptBytes = 100 * 1024;
constexpr int kLargePromptCallers = 8;
constexpr int kLargePromptCalls = 100;
// The guard's rounds: each times this many calls of the guard, or of its slower baseline, as
// one block of about 70 ms, long enough that a round is not one scheduler slice.
constexpr int kGuardCallsPerRound = 2000;
constexpr int kSetScanCallsPerRound = 400;
constexpr int kGuardPairs = 11;

struct Env {
  std::unique_ptr<fakes::FakeModelServer> fake;
  TempDir dir{"mavrel-gateway-bench"};
  std::unique_ptr<db::Database> database;
  std::unique_ptr<secret::Cipher> cipher;
  testing::CountingStore* settings_store = nullptr;  // owned by config
  std::unique_ptr<config::Manager> config;
  std::unique_ptr<testing::ConfigSettings> settings;
  std::unique_ptr<LLMManager> manager;
  std::unique_ptr<ModelClient> direct;
  std::vector<std::string> secrets;
  std::vector<ModelMessage> large_prompt;
};

Env* env = nullptr;

// Time spent inside the adapter by the calling thread's last gateway call, so that each
// gateway call's own share is its total minus this.
thread_local double inner_ms = 0;

class TimedClient : public ModelClient {
 public:
  explicit TimedClient(std::unique_ptr<ModelClient> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  Result<ModelResponse> Complete(const Context& ctx, const CompleteRequest& req) override {
    auto start = Clock::now();
    auto r = inner_->Complete(ctx, req);
    inner_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return r;
  }
  Result<std::shared_ptr<ChunkQueue>> Stream(const Context& ctx,
                                             const CompleteRequest& req) override {
    return inner_->Stream(ctx, req);
  }

 private:
  std::unique_ptr<ModelClient> inner_;
};

std::vector<ModelMessage> Messages() {
  ModelMessage system;
  system.role = "system";
  system.content = std::string("You are a helpful assistant.");
  ModelMessage user;
  user.role = "user";
  user.content = std::string("Say ok.");
  return {system, user};
}

// With `escaped`, each secret also holds the characters the runtime escapes (& < > " ' \), so
// that the matcher knows each in all its escaped forms as well.
std::vector<std::string> RandomSecrets(bool escaped = false) {
  std::mt19937_64 gen(7);
  const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::vector<std::string> out;
  for (int i = 0; i < kKnownSecrets; ++i) {
    std::string s(32 + gen() % 17, ' ');
    for (char& c : s) c = alphabet[gen() % alphabet.size()];
    if (escaped) {
      const std::string specials = "&<>\"'\\";
      for (size_t k = 0; k < specials.size(); ++k) s[(k * 5 + 3) % s.size()] = specials[k];
    }
    out.push_back(std::move(s));
  }
  return out;
}

// About 100 KB of the texts a think sends: a system prompt, turns of history and tool results
// (ordinary words and numbers, none of the secrets).
std::vector<ModelMessage> LargePrompt() {
  std::mt19937_64 gen(11);
  const std::vector<std::string> words = {
      "the",  "agent", "reads", "a",     "file",   "and",  "writes", "notes", "model:",
      "path", "/tmp/", "token", "count", "42",     "1234", "chain",  "node",  "result",
      "ok",   "error", "retry", "in",    "second", "Skill", "memory", "user", "said"};
  auto text = [&](size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += words[gen() % words.size()] + " ";
    return out;
  };
  std::vector<ModelMessage> out;
  out.push_back({.role = "system", .content = text(20 * 1024)});
  size_t total = 20 * 1024;
  for (int turn = 0; total < kLargePromptBytes; ++turn) {
    out.push_back({.role = "user", .content = text(2 * 1024)});
    out.push_back({.role = "assistant",
                   .tool_calls = {{.id = "call_" + std::to_string(turn),
                                   .name = "read_file",
                                   .args_raw = R"({"path":"/tmp/notes.txt"})"}}});
    out.push_back({.role = "tool", .content = text(6 * 1024), .tool_call_id = "call_" + std::to_string(turn)});
    total += 8 * 1024;
  }
  return out;
}

// The guard's baseline: the texts the guard reads (contents, parts, tool names and arguments)
// searched for the same known secrets, as they are, by one RE2::Set of them all, the usual
// multi-pattern search with nothing of the redaction rule.
class SecretSetScan {
 public:
  explicit SecretSetScan(const std::vector<std::string>& secrets)
      : set_(Options(), RE2::UNANCHORED) {
    for (const std::string& s : secrets) set_.Add(RE2::QuoteMeta(s), nullptr);
    ok_ = set_.Compile();
  }
  // How many texts hold a secret; -1 when the set could not be searched.
  int Scan(const std::vector<ModelMessage>& messages) const {
    if (!ok_) return -1;
    int held = 0;
    auto scan = [&](const std::string& text) { held += set_.Match(text, nullptr) ? 1 : 0; };
    for (const ModelMessage& m : messages) {
      if (const std::string* t = m.TextContent()) {
        scan(*t);
      } else if (const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content)) {
        for (const ContentPart& p : *parts) scan(p.text);
      }
      for (const ToolCall& c : m.tool_calls) {
        scan(c.name);
        scan(c.args_raw);
      }
    }
    return held;
  }

 private:
  static RE2::Options Options() {
    RE2::Options o;
    o.set_max_mem(int64_t{256} << 20);  // room for the automaton of every secret
    o.set_log_errors(false);
    return o;
  }
  RE2::Set set_;
  bool ok_ = false;
};

bool Setup() {
  env = new Env;
  env->secrets = RandomSecrets();
  env->large_prompt = LargePrompt();
  auto fake = fakes::FakeModelServer::Start({.threads = kCallers + 8});
  if (!fake) {
    fmt::print(stderr, "fake server: {}\n", fake.error().message());
    return false;
  }
  env->fake = std::move(*fake);
  std::vector<std::string> pieces;
  std::string text;
  for (int i = 0; i < kStreamChunks; ++i) {
    pieces.push_back("w" + std::to_string(i % 10) + " ");
    text += pieces.back();
  }
  env->fake->SetDefault({.text = text, .text_chunks = pieces});

  if (env->dir.path().empty()) {
    fmt::print(stderr, "no temporary directory\n");
    return false;
  }
  auto database =
      db::Init(Context::Background(), env->dir.File("bench.db"), "INFO", env->dir.path());
  if (!database) {
    fmt::print(stderr, "database: {}\n", database.error().message());
    return false;
  }
  env->database = std::move(*database);
  auto cipher = secret::Cipher::FromKey(std::string(32, 'b'));
  if (!cipher) {
    fmt::print(stderr, "cipher: {}\n", cipher.error().message());
    return false;
  }
  env->cipher = std::move(*cipher);
  auto store = std::make_unique<testing::CountingStore>(
      std::make_unique<config::DatabaseStore>(env->database.get()));
  env->settings_store = store.get();
  env->config = std::make_unique<config::Manager>(std::move(store), env->cipher.get());
  if (auto st = env->config->RegisterAllDefaults(Context::Background(), env->dir.path()); !st) {
    fmt::print(stderr, "settings defaults: {}\n", st.error().message());
    return false;
  }
  env->settings = std::make_unique<testing::ConfigSettings>(env->config.get());
  std::string base = env->fake->BaseURL() + "/v1";
  testing::Seeder seed(env->database.get());
  int64_t ch = seed.Channel("bench", "openai", base);
  int64_t model = seed.Model(ch, "bench-model");
  seed.Candidate(seed.Route("bench_plain"), 0, ch, model);
  seed.Candidate(seed.Route("bench_stream", true), 0, ch, model);
  if (seed.error()) {
    fmt::print(stderr, "seed: {}\n", seed.error()->message());
    return false;
  }
  static provider::Registry registry;
  provider::RegisterBuiltinProviders(registry);
  ProviderLookup timed = [](std::string_view protocol) -> ProviderFactory {
    ProviderFactory f = registry.Lookup(protocol);
    if (!f) return nullptr;
    return [f](const std::string& b, const std::string& k, const nlohmann::json& e) {
      std::unique_ptr<ModelClient> inner = f(b, k, e);
      return inner ? std::unique_ptr<ModelClient>(new TimedClient(std::move(inner))) : nullptr;
    };
  };
  env->manager = LLMManager::NewManager(env->database.get(), env->settings.get(),
                                        {.providers = timed,
                                         .call_log_queue = 1 << 16,
                                         .secrets = [] { return env->secrets; }});
  if (auto st = env->manager->Initialize(Context::Background()); !st) {
    fmt::print(stderr, "initialize: {}\n", st.error().message());
    return false;
  }
  auto direct = provider::NewOpenAIClient(base, "");
  if (!direct) return false;
  env->direct = std::move(*direct);
  return true;
}

void Teardown() {
  env->manager->Shutdown();
  env->manager.reset();
  env->settings.reset();
  env->config.reset();
  env->database.reset();
  env->fake->Stop();
  delete env;  // removes the temporary directory
}

CompleteRequest DirectRequest(bool stream) {
  CompleteRequest req;
  req.messages = Messages();
  req.model_id = "bench-model";
  req.stream = stream;
  req.tool_format = "native";
  return req;
}

bool DirectCall() {
  return env->direct->Complete(Context::Background(), DirectRequest(false)).has_value();
}

bool GatewayCall() {
  return env->manager->Call(Context::Background(), "bench_plain", Messages()).has_value();
}

bool GatewayLargeCall() {
  return env->manager->Call(Context::Background(), "bench_plain", env->large_prompt).has_value();
}

size_t Drain(const std::shared_ptr<ChunkQueue>& q) {
  size_t n = 0;
  while (auto c = q->Pop(Context::Background())) {
    benchmark::DoNotOptimize(c->content.data());
    ++n;
  }
  return n;
}

bool DirectStream() {
  auto q = env->direct->Stream(Context::Background(), DirectRequest(true));
  return q && Drain(*q) > 0;
}

bool GatewayStream() {
  auto q = env->manager->Stream(Context::Background(), "bench_stream", Messages());
  return q && Drain(*q) > 0;
}

// Latencies in ms of kCallers threads each making kCallsPerCaller calls; with `own_share`, only
// the part of each call spent outside the adapter.
std::vector<double> Concurrent(bool (*call)(), bool own_share = false, int callers = kCallers,
                               int calls = kCallsPerCaller) {
  std::vector<std::vector<double>> per(callers);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        inner_ms = 0;
        if (!call()) failures.fetch_add(1);
        double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        per[t].push_back(own_share ? total - inner_ms : total);
      }
    });
  }
  for (auto& th : threads) th.join();
  if (failures > 0) fmt::print(stderr, "{} calls failed\n", failures.load());
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

// Median of the per-round stream times in microseconds.
double StreamRoundUs(bool (*stream)()) {
  std::vector<double> rounds;
  for (int i = 0; i < kStreamRounds; ++i) {
    auto start = Clock::now();
    if (!stream()) fmt::print(stderr, "stream failed\n");
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

void BM_DirectCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DirectCall());
}
void BM_GatewayCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GatewayCall());
}
void BM_DirectStream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DirectStream());
}
void BM_GatewayStream(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GatewayStream());
}
BENCHMARK(BM_DirectCall)
    ->Threads(kCallers)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatewayCall)
    ->Threads(kCallers)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectStream)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatewayStream)->Iterations(20)->UseRealTime()->Unit(benchmark::kMicrosecond);

double Ratio(double value, double baseline) { return baseline > 0 ? value / baseline : 0.0; }

}  // namespace
}  // namespace mavrel::llm

int main(int argc, char** argv) {
  using namespace mavrel::llm;
  // Warnings of the gateway would only disturb the figures.
  mavrel::logging::Configure("text", "ERROR");
  if (!Setup()) return 1;
  benchmark::Initialize(&argc, argv);
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Wall time per call of 64 concurrent callers (per round for the streams), in us.
  const double bm_direct = reporter.Time("BM_DirectCall");
  const double bm_gateway = reporter.Time("BM_GatewayCall");
  const double bm_direct_stream = reporter.Time("BM_DirectStream");
  const double bm_gateway_stream = reporter.Time("BM_GatewayStream");
  if (bm_direct > 0 && bm_gateway > 0) {
    fmt::print(
        "bench: gateway_call_real_settings {:.1f} us ratio {:.2f} vs direct_call (lower is "
        "better)\n",
        bm_gateway, Ratio(bm_gateway, bm_direct));
  }
  if (bm_direct_stream > 0 && bm_gateway_stream > 0) {
    fmt::print(
        "bench: gateway_stream_real_settings {:.1f} us ratio {:.2f} vs direct_stream (lower is "
        "better)\n",
        bm_gateway_stream, Ratio(bm_gateway_stream, bm_direct_stream));
  }

  // Warm both paths, then alternate so that both see the same machine load.
  Concurrent(DirectCall);
  Concurrent(GatewayCall);
  std::vector<double> direct = Concurrent(DirectCall);
  const int loads_before = env->settings_store->loads();
  std::vector<double> gateway = Concurrent(GatewayCall);
  const int loads_after = env->settings_store->loads();
  std::vector<double> own = Concurrent(GatewayCall, /*own_share=*/true);
  const double direct_p50 = Percentile(direct, 0.5), direct_p99 = Percentile(direct, 0.99);
  const double gateway_p50 = Percentile(gateway, 0.5), gateway_p99 = Percentile(gateway, 0.99);
  fmt::print("bench: direct_call_p50 {:.3f} ms\n", direct_p50);
  fmt::print("bench: direct_call_p99 {:.3f} ms\n", direct_p99);
  fmt::print(
      "bench: gateway_call_p50 {:.3f} ms ratio {:.2f} vs direct_call_p50 (lower is better)\n",
      gateway_p50, Ratio(gateway_p50, direct_p50));
  fmt::print(
      "bench: gateway_call_p99 {:.3f} ms ratio {:.2f} vs direct_call_p99 (lower is better)\n",
      gateway_p99, Ratio(gateway_p99, direct_p99));
  // Reads that reach the settings table once the warm-up calls have filled the cache.
  fmt::print("bench: gateway_settings_reads_per_call {:.2f} reads\n",
             static_cast<double>(loads_after - loads_before) / (kCallers * kCallsPerCaller));
  // The gateway's own share of each call (its time outside the adapter), under the same load.
  fmt::print(
      "bench: gateway_overhead_p50 {:.3f} ms ratio {:.2f} vs direct_call_p50 (lower is better)\n",
      Percentile(own, 0.5), Ratio(Percentile(own, 0.5), direct_p50));
  fmt::print(
      "bench: gateway_overhead_p99 {:.3f} ms ratio {:.2f} vs direct_call_p99 (lower is better)\n",
      Percentile(own, 0.99), Ratio(Percentile(own, 0.99), direct_p99));

  // The 100 KB prompt, after a warm-up round.
  Concurrent(GatewayLargeCall, true, kLargePromptCallers, kLargePromptCalls / 4);
  std::vector<double> large =
      Concurrent(GatewayLargeCall, true, kLargePromptCallers, kLargePromptCalls);
  size_t prompt_bytes = 0;
  for (const ModelMessage& m : env->large_prompt) {
    if (const std::string* t = m.TextContent()) prompt_bytes += t->size();
  }
  fmt::print("bench: gateway_guard_prompt_text {} bytes\n", prompt_bytes);
  fmt::print("bench: gateway_guard_known_secrets {} secrets\n", env->secrets.size());
  // The guard alone on that prompt, one caller, in rounds interleaved with its baseline
  // (bench/paired.h). The prompt holds none of the secrets, so the guard leaves it as it is
  // and one request serves every call.
  {
    using mavrel::bench::InterleavedPairs;
    using mavrel::bench::PrintPaired;
    using mavrel::bench::Ratio;
    using mavrel::bench::SecondsPerCall;
    const std::vector<std::string> escaped = RandomSecrets(/*escaped=*/true);
    const SecretSetScan set_scan(env->secrets);
    const CompleteRequest req{.messages = env->large_prompt};
    auto guard_ms = [&](const std::vector<std::string>& secrets) {
      CompleteRequest r = req;
      // Outside the timing: the thread's matcher made for this list, as a thread of the
      // runtime keeps the one list it knows.
      GuardRequest(&r, secrets, CallOptions{}, mavrel::logging::Component("bench"));
      return 1e3 * SecondsPerCall(kGuardCallsPerRound, [&] {
               GuardRequest(&r, secrets, CallOptions{}, mavrel::logging::Component("bench"));
               benchmark::DoNotOptimize(r.messages.data());
             });
    };
    bool scanned = true;
    auto set_ms = [&] {
      return 1e3 * SecondsPerCall(kSetScanCallsPerRound,
                                  [&] { scanned = set_scan.Scan(req.messages) == 0 && scanned; });
    };
    auto plain_ms = [&] { return guard_ms(env->secrets); };
    auto escaped_ms = [&] { return guard_ms(escaped); };
    const auto plain = InterleavedPairs(kGuardPairs, Ratio::kBaselineOverOurs, plain_ms, set_ms);
    const auto esc = InterleavedPairs(kGuardPairs, Ratio::kBaselineOverOurs, escaped_ms, set_ms);
    // The escaped forms' cost over the plain secrets', both guards in the same rounds.
    const auto forms =
        InterleavedPairs(kGuardPairs, Ratio::kOursOverBaseline, escaped_ms, plain_ms);
    if (!scanned) {
      fmt::print(stderr, "gateway_bench: the baseline set failed or found a secret\n");
    } else if (plain.ok() && esc.ok() && forms.ok()) {
      fmt::print("bench: gateway_guard_re2_set_100kb {:.4f} ms\n", plain.baseline);
      PrintPaired("gateway_guard_100kb_p50", plain.ours, 4, "ms", "re2_set_same_secrets", plain, 2,
                  "goal >= 0.33");
      PrintPaired("gateway_guard_100kb_escaped_secrets_p50", esc.ours, 4, "ms",
                  "re2_set_same_secrets", esc, 2, "goal >= 0.33");
      PrintPaired("gateway_guard_100kb_escaped_over_plain", forms.ours, 4, "ms",
                  "gateway_guard_100kb_p50", forms, 2, "goal <= 1.10; lower is better");
    }
  }
  fmt::print("bench: gateway_overhead_100kb_p50 {:.3f} ms\n", Percentile(large, 0.5));
  fmt::print("bench: gateway_overhead_100kb_p99 {:.3f} ms\n", Percentile(large, 0.99));
  // The same calls with no known secret, so that the guard's share shows beside the rest of
  // the gateway's work on a large prompt (the copy of the messages, the call-log row).
  const std::vector<std::string> known = std::exchange(env->secrets, {});
  std::vector<double> unguarded =
      Concurrent(GatewayLargeCall, true, kLargePromptCallers, kLargePromptCalls);
  env->secrets = known;
  fmt::print("bench: gateway_overhead_100kb_no_secrets_p50 {:.3f} ms\n",
             Percentile(unguarded, 0.5));
  fmt::print("bench: gateway_overhead_100kb_no_secrets_p99 {:.3f} ms\n",
             Percentile(unguarded, 0.99));

  StreamRoundUs(DirectStream);
  StreamRoundUs(GatewayStream);
  double ds = StreamRoundUs(DirectStream);
  double gs = StreamRoundUs(GatewayStream);
  fmt::print("bench: direct_stream_chunk {:.2f} us\n", ds / kStreamChunks);
  fmt::print("bench: stream_chunk_overhead {:.2f} us\n", (gs - ds) / kStreamChunks);
  Teardown();
  return 0;
}
