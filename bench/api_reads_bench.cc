// The control API's two heavy reads, each through the real route on an in-process router over
// a SQLite file in WAL mode:
// - GET /api/chains/enriched?limit=200 over 200 chains, each with nodes, a routing key and an
//   active skill (goal < 100 ms), beside GET /api/chains, the plain list of the same rows;
// - GET /api/memory/cognition/graph?mode=all over 50,000 nodes and 100,000 edges (goal < 1 s),
//   beside the bare read of the same columns without building the reply.
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <soci/soci.h>

#include "bench/bench_report.h"
#include "src/api/handlers/handlers.h"
#include "src/base/temp_dir.h"
#include "src/base/uuid.h"
#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/db/database.h"
#include "src/db/reset.h"
#include "src/memory/memory_system.h"
#include "src/models/memory.h"
#include "src/spine/routing_table.h"

namespace mavrel::handlers {
namespace {

// Counts the seeded main chain, and equals the limit=200 in the enriched request, so one reply
// covers the whole list.
constexpr int kChains = 200;
constexpr int kNodesPerChain = 10;
constexpr int kGraphNodes = 50000;
constexpr int kGraphEdges = 100000;

// The objects hold raw pointers into each other, so the member order matters. Destruction runs
// from the bottom up: memory, brain, builder, routing and chains go before the database they were
// given, and the database goes before the directory that holds its file.
struct Env {
  TempDir dir;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<context::ChainManager> chains;
  std::unique_ptr<spine::RoutingTable> routing;
  std::unique_ptr<context::ContextBuilder> builder;
  std::unique_ptr<brain::Brain> brain;
  std::unique_ptr<memory::MemorySystem> memory;
  HttpRouter router;
  std::string error;
};

// Never returns null: a failure is left in error, and callers must test that before using
// database, which stays null if the open failed.
std::unique_ptr<Env> Open() {
  auto env = std::make_unique<Env>();
  db::Options options;
  options.url = env->dir.path() + "/api.db";
  auto database = db::Database::Open(options);
  if (!database) {
    env->error = database.error().message();
    return env;
  }
  env->database = std::move(*database);
  if (auto st = env->database->Migrate(); !st) env->error = st.error().message();
  return env;
}

// 200 chains (the seeded main chain and 199 children) with nodes, keys and skills.
std::unique_ptr<Env> ChainEnv() {
  auto env = Open();
  if (!env->error.empty()) return env;
  const Context ctx = Context::Background();
  auto seeded = db::SeedDefaults(ctx, *env->database);
  if (!seeded) {
    env->error = seeded.error().message();
    return env;
  }
  env->chains = context::NewChainManager(env->database.get(), nullptr);
  env->routing = spine::NewRoutingTable(env->database.get());
  env->builder = context::NewContextBuilder(4096);
  env->brain = std::make_unique<brain::Brain>(
      brain::BrainOptions{.chains = env->chains.get(), .builder = env->builder.get()});
  // The main chain takes the first place, so the loop below starts at 1 and adds 199 children to
  // reach 200.
  std::vector<std::string> ids = {seeded->main_chain.id};
  for (int i = 1; i < kChains; ++i) {
    auto c = env->chains->CreateChain(
        ctx, {.parent_id = seeded->main_chain.id, .purpose = "child " + std::to_string(i)});
    if (!c) {
      env->error = c.error().message();
      return env;
    }
    ids.push_back(c->id);
    (void)env->routing->Set(ctx, "platform:" + std::to_string(i), c->id);
    // Seven skill names are shared among the children: i = 1 and i = 8 both get skill-1.
    env->brain->ChainState(c->id)->SetActiveSkill("skill-" + std::to_string(i % 7), "body");
  }
  // Ten nodes on each of the 200 chains, the main chain included, make 2,000 appended rows.
  for (const auto& id : ids) {
    for (int n = 0; n < kNodesPerChain; ++n) {
      (void)env->chains->AppendNode(ctx, {.chain_id = id, .node_type = "system", .role = "system",
                                          .content = {{"n", n}}});
    }
  }
  // These pointers outlive this function because env owns the objects on the heap; returning it
  // moves only the outer unique_ptr.
  AppDeps d;
  d.db = env->database.get();
  d.chains = env->chains.get();
  d.brain = env->brain.get();
  d.routing = env->routing.get();
  d.SetMainChain(seeded->main_chain);
  Register(env->router, d);
  return env;
}

// Builds the graph directly through the model inserts, then puts a memory system and the routes
// over it. As in ChainEnv, a failure comes back in error.
std::unique_ptr<Env> GraphEnv() {
  auto env = Open();
  if (!env->error.empty()) return env;
  const Context ctx = Context::Background();
  std::vector<std::string> ids;
  ids.reserve(kGraphNodes);
  Status st = env->database->With([&](soci::session& s) -> Status {
    // One transaction spans all 150,000 inserts; otherwise SQLite would commit each one
    // separately, which is far slower. An early return from a failed insert destroys tx
    // uncommitted, which rolls everything back.
    soci::transaction tx(s);
    auto now = std::chrono::system_clock::now();
    for (int i = 0; i < kGraphNodes; ++i) {
      models::CognitiveNode n;
      n.id = NewUUID();
      n.node_type = i % 3 == 0 ? "concept" : i % 3 == 1 ? "person" : "event";
      n.title = "node " + std::to_string(i);
      n.content = "content of node " + std::to_string(i);
      n.confidence = 0.5;
      n.created_at = now;
      n.updated_at = now;
      MAVREL_RETURN_IF_ERROR(models::Insert(s, n));
      // Kept in insertion order, so that the edge loop can pick its end points by index.
      ids.push_back(n.id);
    }
    for (int i = 0; i < kGraphEdges; ++i) {
      models::CognitiveEdge e;
      e.id = NewUUID();
      // Wraps after 50,000 edges, so each node is the source of exactly two: node 0 of edges 0 and
      // 50,000.
      e.source_id = ids[static_cast<size_t>(i) % ids.size()];
      // Scatters the targets: edge 0 goes to node 1, edge 1 to node 7,920, edge 7 to 55,434 %
      // 50,000 = 5,434. No edge joins a node to itself, since that would need i * 7918 + 1, an odd
      // number, to be a multiple of 50,000.
      e.target_id = ids[(static_cast<size_t>(i) * 7919 + 1) % ids.size()];
      e.relation = i % 2 ? "related_to" : "similar_to";
      e.created_at = now;
      MAVREL_RETURN_IF_ERROR(models::Insert(s, e));
    }
    tx.commit();
    return OK();
  });
  if (!st) {
    env->error = st.error().message();
    return env;
  }
  auto m = memory::MemorySystem::New(ctx, env->database.get(), nullptr, nullptr, nullptr, nullptr);
  if (!m) {
    env->error = m.error().message();
    return env;
  }
  env->memory = std::move(*m);
  AppDeps d;
  d.memory = env->memory.get();
  Register(env->router, d);
  return env;
}

// Built on first use and then shared, since the benchmark library may call a function several
// times while it settles the iteration count. A failed set-up is kept as well, so each later user
// sees the same error.
Env& Chains() {
  static std::unique_ptr<Env> env = ChainEnv();
  return *env;
}

Env& Graph() {
  static std::unique_ptr<Env> env = GraphEnv();
  return *env;
}

// Splits the target into path and query once, outside the timing, then times only the router's
// Serve, with no socket involved. min_body is the smallest body in bytes that counts as a real
// answer.
void Get(benchmark::State& state, Env& env, const std::string& target, size_t min_body) {
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  ServerRequest req;
  req.method = "GET";
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    // Cuts the query at each '&' and each part at its '=': "limit=200" becomes the pair limit,
    // 200. Nothing is percent-decoded, so targets must be written plainly and every part needs an
    // '='.
    for (size_t start = 0; start < query.size();) {
      size_t amp = query.find('&', start);
      std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = part.find('=');
      req.query.emplace_back(part.substr(0, eq), part.substr(eq + 1));
      start = amp == std::string::npos ? query.size() : amp + 1;
    }
  }
  for (auto _ : state) {
    ServerResponse resp;
    env.router.Serve(req, resp);
    // Without the size check, an empty list answered with 200 would pass as a very fast read.
    if (resp.status != 200 || resp.body.size() < min_body) {
      state.SkipWithError(("unexpected answer: " + resp.body.substr(0, 200)).c_str());
      // SkipWithError does not leave the loop by itself, so the return is needed.
      return;
    }
    benchmark::DoNotOptimize(resp.body);
  }
}

void BM_EnrichedChains(benchmark::State& state) {
  // At least 100 bytes per chain, 20,000 in all.
  Get(state, Chains(), "/api/chains/enriched?limit=200", kChains * 100);
}
void BM_PlainChains(benchmark::State& state) { Get(state, Chains(), "/api/chains", kChains * 100); }
void BM_GraphAll(benchmark::State& state) {
  // At least 30 bytes per edge, 3,000,000 in all.
  Get(state, Graph(), "/api/memory/cognition/graph?mode=all", kGraphEdges * 30);
}

// The same two projections read without building the reply.
void BM_GraphBareRead(benchmark::State& state) {
  // Shares the environment with BM_GraphAll, so both read the same rows.
  Env& env = Graph();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  for (auto _ : state) {
    size_t rows = 0;
    Status st = env.database->With([&](soci::session& s) -> Status {
      std::string id, type, title;
      double confidence = 0;
      // Each fetch overwrites the bound variables with the next row, so the columns are converted
      // but not kept. The into() order must follow the column order of the SELECT.
      soci::statement nodes = (s.prepare << "SELECT \"id\", \"node_type\", \"title\", \"confidence\" "
                                            "FROM \"cognitive_nodes\"",
                               soci::into(id), soci::into(type), soci::into(title),
                               soci::into(confidence));
      nodes.execute();
      while (nodes.fetch()) ++rows;
      std::string source, target, relation;
      soci::statement edges = (s.prepare << "SELECT \"source_id\", \"target_id\", \"relation\" "
                                            "FROM \"cognitive_edges\"",
                               soci::into(source), soci::into(target), soci::into(relation));
      edges.execute();
      while (edges.fetch()) ++rows;
      return OK();
    });
    // Requires all 150,000 rows, so that a short read can't pose as a fast baseline.
    if (!st || rows != static_cast<size_t>(kGraphNodes + kGraphEdges)) {
      return state.SkipWithError("bare read failed");
    }
  }
}

BENCHMARK(BM_PlainChains)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_EnrichedChains)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_GraphBareRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GraphAll)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace mavrel::handlers

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::bench::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The names must match the registered functions. A time not above 0 is treated below as no
  // result.
  const double plain = reporter.Time("BM_PlainChains");
  const double enriched = reporter.Time("BM_EnrichedChains");
  const double bare = reporter.Time("BM_GraphBareRead");
  const double all = reporter.Time("BM_GraphAll");
  if (enriched > 0) {
    // The ratio prints as 0 when the baseline has no time, which avoids a division by zero.
    fmt::print("bench: api_enriched_chains_200 {:.2f} ms ratio {:.2f} vs plain_chain_list\n",
               enriched, plain > 0 ? enriched / plain : 0);
  }
  if (all > 0) {
    fmt::print("bench: api_cognition_graph_all_50k_100k {:.1f} ms ratio {:.2f} vs bare_column_read\n",
               all, bare > 0 ? all / bare : 0);
  }
  // Exits with 1 unless both API reads gave a time, so a filter that leaves one out also fails the
  // run. Missing baselines don't affect the status, and neither does a time beyond its goal.
  return enriched > 0 && all > 0 ? 0 : 1;
}
