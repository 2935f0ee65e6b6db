// The local search ranking over a catalogue of 1,000 applications (SQLite index, no
// embeddings: the text score alone), timed per query; and CallApplicationTool into a real
// instance of the fake application beside a direct "tool.execute" CallStream on the same
// instance connection, the two kinds of call alternating in one loop.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_report.h"
#include "src/applications/manager.h"
#include "src/base/temp_dir.h"
#include "src/db/database.h"
#include "src/hook/dispatcher.h"
#include "src/tools/application_tools.h"
#include "src/tools/registry.h"

namespace mavrel::applications {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kCatalogue = 1000;
const char* const kWords[] = {"notes", "calendar", "browser", "mail",   "photo",  "music",
                              "weather", "maps",   "ledger",  "chess",  "timer",  "recipes",
                              "translate", "scanner", "backup", "diary", "forum", "tickets"};

// A temporary data directory, a SQLite database, a root of applications and a manager.
struct Fixture {
  TempDir dir{"applications-bench"};
  std::unique_ptr<db::Database> database;
  tools::Registry registry;
  hook::Dispatcher hooks;
  std::unique_ptr<Manager> manager;

  explicit Fixture(int count) {
    fs::path root = fs::path(dir.path()) / "apps";
    for (int i = 0; i < count; ++i) {
      std::string id = fmt::format("app{:04d}", i);
      const char* a = kWords[i % std::size(kWords)];
      const char* b = kWords[(i / std::size(kWords)) % std::size(kWords)];
      fs::create_directories(root / id);
      std::ofstream(root / id / "application.json")
          << json{{"id", id},
                  {"name", fmt::format("{} {} {}", a, b, i)},
                  {"description", fmt::format("Keeps your {} and {} in order", a, b)},
                  {"keywords", {a, b}},
                  {"command", {"/usr/bin/python3", "-S",
                               std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/fake_app.py",
                               "notes"}}}
                 .dump();
    }
    auto d = db::Database::Open({.url = (fs::path(dir.path()) / "bench.db").string(),
                                 .data_dir = dir.path()});
    if (!d || !(*d)->Migrate()) std::abort();
    database = std::move(*d);
    ManagerOptions o;
    o.db = database.get();
    o.roots = {{root.string(), "builtin"}};
    o.tools = &registry;
    o.hooks = &hooks;
    manager = std::make_unique<Manager>(std::move(o));
    if (!manager->Scan(Context::Background())) std::abort();
  }
};

// Made on first use and deleted by main, so that their temporary directories go too.
Fixture* g_catalogue = nullptr;

void BM_LocalRanking1000(benchmark::State& state) {
  if (g_catalogue == nullptr) g_catalogue = new Fixture(kCatalogue);
  Fixture* f = g_catalogue;
  const char* const queries[] = {"notes", "calendar mail", "photo backup", "weathre maps",
                                 "something to keep my recipes"};
  size_t q = 0;
  for (auto _ : state) {
    auto got = f->manager->SearchForChain(Context::Background(), "chain", queries[q % 5], 10);
    if (!got || got->empty()) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(got);
    ++q;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalRanking1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// One open instance of the fake application, its connection and the dispatcher tool.
struct InstanceFixture {
  Fixture f{1};
  std::shared_ptr<pluginbus::Conn> conn;
  std::shared_ptr<tools::Tool> call_tool;
  InstanceFixture() {
    auto open = f.manager->Open(Context::Background(), "app0000", "chain", json::object());
    if (!open) std::abort();
    conn = f.manager->InstanceConn(open->instance_id);
    for (auto& t : tools::NewApplicationTools(f.manager.get())) {
      if (t->Definition().name == "CallApplicationTool") call_tool = t;
    }
  }
};

InstanceFixture* g_instance = nullptr;

InstanceFixture* SharedInstance() {
  if (g_instance == nullptr) g_instance = new InstanceFixture();
  return g_instance;
}

// The calls alternate, so that the machine's load weighs on both alike; medians of each.
struct CallMedians {
  double direct_us = 0;
  double tool_us = 0;
};
CallMedians MeasureCalls(int pairs) {
  InstanceFixture* i = SharedInstance();
  const json params = {{"name", "search"},
                       {"args", {{"query", "milk"}}},
                       {"ctx", {{"chain_id", "chain"}, {"caller", "bench"}, {"timeout", 0},
                                {"working_directory", ""}, {"node_id", ""}, {"trace_id", ""},
                                {"tool_format", ""}}}};
  const json args = {{"name", "app0000.1.search"}, {"arguments", {{"query", "milk"}}}};
  std::vector<double> direct, tool;
  auto micros = [](auto t0) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
        .count();
  };
  for (int n = 0; n < pairs; ++n) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = i->conn->CallStream(Context::Background(), "tool.execute", params,
                                   std::chrono::nanoseconds(0), nullptr);
    if (!got) return {};
    direct.push_back(micros(t0));
    t0 = std::chrono::steady_clock::now();
    auto out = i->call_tool->Execute(Context::Background(), args, {.chain_id = "chain"});
    if (!out.result || !out.result->success) return {};
    tool.push_back(micros(t0));
  }
  std::sort(direct.begin(), direct.end());
  std::sort(tool.begin(), tool.end());
  return {direct[direct.size() / 2], tool[tool.size() / 2]};
}

}  // namespace
}  // namespace mavrel::applications

int main(int argc, char** argv) {
  using namespace mavrel;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double rank_ms = reporter.Time("BM_LocalRanking1000");
  if (rank_ms > 0) fmt::print("bench: application_local_ranking_1000 {:.3f} ms/query\n", rank_ms);
  // As rates (calls per second from the median call time), so that the ratio reads as the
  // share of the direct throughput that the dispatcher tool keeps.
  const applications::CallMedians m = applications::MeasureCalls(500);
  if (m.direct_us > 0 && m.tool_us > 0) {
    const double direct = 1e6 / m.direct_us;
    const double tool = 1e6 / m.tool_us;
    fmt::print("bench: application_direct_callstream {:.0f} calls/s\n", direct);
    fmt::print("bench: call_application_tool {:.0f} calls/s ratio {:.3f} vs "
               "application_direct_callstream\n",
               tool, tool / direct);
  }
  delete applications::g_instance;
  delete applications::g_catalogue;
  return 0;
}
