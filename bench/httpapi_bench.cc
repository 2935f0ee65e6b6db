// Ingest requests per second through the HTTP API plug-in: 8 client threads with kept-alive
// connections post {"text", "chat_id", "message_id"} objects to /ingest on 127.0.0.1; the
// perception hub's main handler appends each message as a node to one chain through the chain
// store on a SQLite file in WAL mode, as the brain's ingest does (concurrent appends meet in
// the store's group commit). The plug-in runs with the configuration the plug-in manager gives
// it: its schema's defaults, with port 0. The baseline is the same server answering its health
// route, which does no work, from the same clients. Each ratio comes from interleaved rounds of
// its two sides.
//
// Argument 0 runs with the runtime's own pragmas (WAL with synchronous NORMAL); argument 1
// names synchronous FULL in the URL, one flush per commit.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/base/http_client.h"
#include "src/base/temp_dir.h"
#include "src/config/bootstrap.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/db/database.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/plugins/grants.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/secret/cipher.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"

namespace mavrel::plugins::httpapi {
namespace {

constexpr int kThreads = 8;

// One running plug-in with its hubs and its chain store.
struct Env {
  TempDir dir;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<secret::Cipher> cipher;
  std::unique_ptr<config::Manager> settings;
  std::unique_ptr<context::ChainManager> chains;
  std::string chain_id;
  std::unique_ptr<spine::RoutingTable> table;
  std::unique_ptr<perception::PerceptionRouter> router;
  std::unique_ptr<spine::EventBus> bus;
  std::unique_ptr<perception::PerceptionManager> perception;
  std::unique_ptr<perception::TransmissionManager> transmission;
  std::shared_ptr<Plugin> plugin;
  std::string error;

  ~Env() {
    if (plugin) (void)plugin->Stop(Context::Background());
    plugin.reset();
    if (bus) (void)bus->Stop(Context::Background());
  }
};

std::unique_ptr<Env> NewEnv(bool sync_full) {
  auto env = std::make_unique<Env>();
  const Context ctx = Context::Background();
  db::Options options;
  options.url = env->dir.path() + "/ingest.db";
  if (sync_full) {
    options.url = "file:" + options.url +
                  "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(on)"
                  "&_pragma=synchronous(FULL)";
  }
  auto database = db::Database::Open(options);
  if (!database) {
    env->error = database.error().message();
    return env;
  }
  env->database = std::move(*database);
  if (auto st = env->database->Migrate(); !st) {
    env->error = st.error().message();
    return env;
  }
  auto cipher = secret::Cipher::FromKey(std::string(32, 'b'));
  if (!cipher) {
    env->error = cipher.error().message();
    return env;
  }
  env->cipher = std::move(*cipher);
  env->settings = config::Manager::New(env->database.get(), env->cipher.get());
  env->chains = context::NewChainManager(env->database.get(), context::NewInProcessNodeCache());
  auto chain = env->chains->CreateChain(ctx, {.is_main = true});
  if (!chain) {
    env->error = chain.error().message();
    return env;
  }
  env->chain_id = chain->id;
  env->table = spine::NewRoutingTable(env->database.get());
  env->router = std::make_unique<perception::PerceptionRouter>(env->table.get(), env->chain_id);
  env->bus = spine::NewEventBus();
  (void)env->bus->Start(ctx);
  env->perception = std::make_unique<perception::PerceptionManager>(
      perception::PerceptionManagerOptions{.router = env->router.get(),
                                           .event_bus = env->bus.get()});
  Env* raw = env.get();
  env->perception->SetMainHandler(
      [raw](const Context& c, const perception::IncomingMessage& m) -> Status {
        context::AppendNodeRequest req;
        req.chain_id = raw->chain_id;
        req.node_type = "perception";
        req.role = "user";
        req.content = perception::VisiblePayloadForMessage(m);
        auto node = raw->chains->AppendNode(c, req);
        if (!node) return Fail(node.error());
        return OK();
      });
  env->transmission = std::make_unique<perception::TransmissionManager>(
      perception::TransmissionManagerOptions{.event_bus = env->bus.get()});
  config::Manager* manager = env->settings.get();
  env->plugin = Plugin::NewInProcess(config::DefaultBootstrap(), [manager] { return manager; },
                                     {.server_threads = kThreads});
  nlohmann::json config = SchemaDefaults(Manifest()["config_schema"]);
  config["listen_port"] = 0;
  env->plugin->SetRuntimeConfig(config);
  env->plugin->Wire(env->perception.get(), env->transmission.get());
  if (auto st = env->plugin->Start(ctx); !st) env->error = st.error().message();
  return env;
}

std::unique_ptr<Env> g_env;
std::atomic<int64_t> g_counter{0};

void Run(benchmark::State& state, bool ingest) {
  if (state.thread_index() == 0) g_env = NewEnv(state.range(0) == 1);
  auto client = HttpClient::New({.total_timeout = std::chrono::seconds(30)});
  // (Every thread passes the start barrier of the loop only after thread 0 built the server.)
  std::string url;
  int64_t done = 0;
  for (auto _ : state) {
    if (url.empty()) {
      if (!g_env || !g_env->error.empty() || !client) {
        state.SkipWithError(g_env && !g_env->error.empty() ? g_env->error.c_str() : "setup failed");
        break;
      }
      url = fmt::format("http://127.0.0.1:{}", g_env->plugin->TEST_Port());
    }
    HttpRequest req;
    if (ingest) {
      const int64_t n = g_counter.fetch_add(1);
      req = {.method = "POST",
             .url = url + "/ingest",
             .headers = {{"Content-Type", "application/json"}},
             .body = fmt::format(R"({{"text":"message {}","chat_id":"bench","message_id":"{}"}})",
                                 n, n)};
    } else {
      req = {.method = "GET", .url = url + "/healthz"};
    }
    auto r = (*client)->Do(Context::Background(), req);
    if (!r || r->status != 200) {
      state.SkipWithError(r ? fmt::format("status {}: {}", r->status, r->body).c_str()
                            : r.error().message().c_str());
      break;
    }
    ++done;
  }
  state.SetItemsProcessed(done);
  if (state.thread_index() == 0) {
    // Every thread has left the loop (end barrier); the server can go.
    if (client) client->reset();
    g_env.reset();
  }
}

void BM_Ingest(benchmark::State& state) { Run(state, true); }

// The store's own ceiling: the same appends made directly, one thread, no HTTP.
void BM_DirectAppend(benchmark::State& state) {
  auto env = NewEnv(state.range(0) == 1);
  if (!env->error.empty()) {
    state.SkipWithError(env->error.c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    perception::IncomingMessage m{.platform = "http-api", .platform_user_id = "bench",
                                  .platform_chat_id = "bench", .message_type = "text",
                                  .content = {.parts = {perception::TextPart{
                                                  .text = fmt::format("message {}", n)}}}};
    context::AppendNodeRequest req{.chain_id = env->chain_id, .node_type = "perception",
                                   .role = "user",
                                   .content = perception::VisiblePayloadForMessage(m)};
    if (!env->chains->AppendNode(Context::Background(), req)) {
      state.SkipWithError("append failed");
      break;
    }
    ++n;
  }
  state.SetItemsProcessed(n);
}
void BM_NoopRoute(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_NoopRoute)->Arg(0)->Threads(kThreads)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Ingest)->Arg(0)->Arg(1)->Threads(kThreads)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_DirectAppend)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

using CapturingReporter = ::mavrel::bench::SummaryReporter;

// Requests per second of kThreads clients posting ingests (or asking the health route) for
// `seconds`, each over its own kept-alive connection; 0 when one fails.
double ClientRate(const Env& env, bool ingest, double seconds) {
  const std::string url = fmt::format("http://127.0.0.1:{}", env.plugin->TEST_Port());
  std::atomic<int64_t> done{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      auto client = HttpClient::New({.total_timeout = std::chrono::seconds(30)});
      if (!client) {
        failed = true;
        return;
      }
      while (!failed && std::chrono::steady_clock::now() < until) {
        HttpRequest req;
        if (ingest) {
          const int64_t n = g_counter.fetch_add(1);
          req = {.method = "POST",
                 .url = url + "/ingest",
                 .headers = {{"Content-Type", "application/json"}},
                 .body = fmt::format(
                     R"({{"text":"message {}","chat_id":"bench","message_id":"{}"}})", n, n)};
        } else {
          req = {.method = "GET", .url = url + "/healthz"};
        }
        auto r = (*client)->Do(Context::Background(), req);
        if (!r || r->status != 200) {
          failed = true;
          return;
        }
        ++done;
      }
    });
  }
  for (std::thread& c : clients) c.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return failed ? 0 : static_cast<double>(done.load()) / took.count();
}

// Appends per second made directly, one thread, no HTTP, for `seconds`.
double DirectRate(const Env& env, double seconds) {
  return mavrel::bench::CallsPerSecond(seconds, [&] {
    const int64_t n = g_counter.fetch_add(1);
    perception::IncomingMessage m{
        .platform = "http-api",
        .platform_user_id = "bench",
        .platform_chat_id = "bench",
        .message_type = "text",
        .content = {.parts = {perception::TextPart{.text = fmt::format("message {}", n)}}}};
    context::AppendNodeRequest req{.chain_id = env.chain_id,
                                   .node_type = "perception",
                                   .role = "user",
                                   .content = perception::VisiblePayloadForMessage(m)};
    return env.chains->AppendNode(Context::Background(), req).has_value();
  });
}

}  // namespace
}  // namespace mavrel::plugins::httpapi

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::plugins::httpapi::CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Every ratio from interleaved rounds of its two sides (bench/paired.h) on one running
  // plug-in per synchronous level.
  using mavrel::bench::InterleavedPairs;
  using mavrel::bench::PrintPaired;
  using mavrel::bench::Ratio;
  namespace h = mavrel::plugins::httpapi;
  constexpr int kPairs = 7;
  constexpr double kRound = 0.3;
  double ingest = 0;
  for (const bool sync_full : {false, true}) {
    auto env = h::NewEnv(sync_full);
    if (!env->error.empty()) {
      fmt::print(stderr, "httpapi_bench: {}\n", env->error);
      continue;
    }
    auto ingest_rate = [&] { return h::ClientRate(*env, true, kRound); };
    const auto vs_store = InterleavedPairs(kPairs, Ratio::kOursOverBaseline, ingest_rate,
                                           [&] { return h::DirectRate(*env, kRound); });
    const auto vs_noop = InterleavedPairs(kPairs, Ratio::kOursOverBaseline, ingest_rate,
                                          [&] { return h::ClientRate(*env, false, kRound); });
    const std::string name = sync_full ? "httpapi_ingest_sync_full" : "httpapi_ingest";
    if (!sync_full && vs_noop.ok()) {
      fmt::print("bench: noop_route {:.0f} req/s\n", vs_noop.baseline);
      ingest = vs_noop.ours;
    }
    if (vs_store.ok()) {
      PrintPaired(name + "_vs_store", vs_store.ours, 0, "req/s",
                  sync_full ? "direct_chain_append_sync_full" : "direct_chain_append", vs_store);
    }
    if (vs_noop.ok()) PrintPaired(name, vs_noop.ours, 0, "req/s", "noop_route", vs_noop);
  }
  return ingest > 0 ? 0 : 1;
}
