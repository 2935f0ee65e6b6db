// Memory: BeforeThink over 10k memories and 10k cognition nodes beside its searches and
// embedding calls timed alone, in alternating blocks; the cognition graph walk at depths 2 and
// 5 on a 10k-node graph; reading that graph into memory and what it holds there; the recall
// summary document at the 120,000-character budget beside re-serialising it per entry.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_report.h"
#include "src/base/uuid.h"
#include "src/config/defaults.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/logging/logging.h"
#include "src/memory/cognition_graph.h"
#include "src/memory/memory_system.h"
#include "src/memory/recall_summary.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/memory/vectorstore/memory_rows.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "src/secret/cipher.h"

namespace {

using namespace mavrel;
namespace fs = std::filesystem;

constexpr int kDim = 256;
constexpr int kRows = 10000;

// Embeds locally: a deterministic vector per text, so the figures measure memory, not HTTP.
class LocalEmbedder : public memory::EmbeddingService {
 public:
  Status Close() override { return OK(); }
  int Dimensions() override { return kDim; }
  Result<std::vector<float>> Embed(const Context&, std::string_view text) override { return Vec(text); }
  Result<std::vector<std::vector<float>>> EmbedBatch(const Context&, const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back(Vec(t));
    return out;
  }
  bool IsValid(const std::vector<float>& v) const override { return vectorstore::HasNonZero(v); }
  static std::vector<float> Vec(std::string_view text) {
    std::seed_seq seq(text.begin(), text.end());
    std::mt19937 rng(seq);
    std::normal_distribution<float> d;
    std::vector<float> v(kDim);
    for (auto& x : v) x = d(rng);
    return v;
  }
};

struct World {
  std::string dir;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<secret::Cipher> cipher;
  std::unique_ptr<config::Manager> cfg;
  std::shared_ptr<vectorstore::InProcessVectorStore> store;
  std::shared_ptr<LocalEmbedder> embed;
  std::unique_ptr<memory::MemorySystem> mem;
  std::unique_ptr<memory::CognitionGraph> graph;  // read once, for the walk figures
  std::string hub;  // a node with the unique title word "hubword"
};

World* TheWorld() {
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/mavrel_memory_bench.XXXXXX";
    w->dir = mkdtemp(tmpl);
    auto database = db::Init(Context::Background(), w->dir + "/bench.db", "INFO", w->dir);
    if (!database) std::abort();
    w->db = std::move(*database);
    w->cipher = std::move(*secret::Cipher::FromKey(std::string(32, 'k')));
    w->cfg = config::Manager::New(w->db.get(), w->cipher.get());
    (void)w->cfg->RegisterDefaults(Context::Background(), "memory", config::MemoryDefaults());
    w->store = std::make_shared<vectorstore::InProcessVectorStore>(kDim);
    (void)w->store->Connect(Context::Background());
    w->embed = std::make_shared<LocalEmbedder>();
    const Context ctx = Context::Background();
    std::mt19937 rng(1);
    std::vector<models::EpisodicMemoryRecord> memories(kRows);
    std::vector<models::CognitiveNode> nodes(kRows);
    std::vector<models::CognitiveEdge> edges;
    std::vector<vectorstore::VectorRow> mem_rows, node_rows;
    for (int i = 0; i < kRows; ++i) {
      auto& m = memories[i];
      m.id = NewUUID();
      m.content = "memory number " + std::to_string(i) + " about topic " + std::to_string(i % 97);
      m.importance_score = 0.8;
      auto& n = nodes[i];
      n.id = NewUUID();
      n.node_type = "fact";
      n.title = (i == 0 ? "hubword " : "node ") + std::to_string(i);
      n.content = "knowledge " + std::to_string(i % 89);
      n.strength = 0.5;
      n.confidence = 0.5;
    }
    for (int i = 0; i < kRows; ++i) {
      for (int k = 0; k < 3; ++k) {
        models::CognitiveEdge e;
        e.id = NewUUID();
        e.source_id = nodes[i].id;
        e.target_id = nodes[std::uniform_int_distribution<int>(0, kRows - 1)(rng)].id;
        e.relation = "related_to";
        e.weight = 0.5;
        edges.push_back(std::move(e));
      }
    }
    Status st = w->db->Transaction([&](soci::session& s) -> Status {
      for (auto& m : memories) MAVREL_RETURN_IF_ERROR(models::Insert(s, m));
      for (auto& n : nodes) MAVREL_RETURN_IF_ERROR(models::Insert(s, n));
      for (auto& e : edges) MAVREL_RETURN_IF_ERROR(models::Insert(s, e));
      return OK();
    });
    if (!st) std::abort();
    for (const auto& m : memories) {
      auto v = LocalEmbedder::Vec(m.content);
      mem_rows.push_back(vectorstore::EpisodicVectorRow(m, v, v, false));
    }
    for (const auto& n : nodes) {
      node_rows.push_back(vectorstore::CognitionVectorRow(n, LocalEmbedder::Vec(n.content), LocalEmbedder::Vec(n.title)));
    }
    (void)w->store->Upsert(ctx, vectorstore::kEpisodicCollection, mem_rows);
    (void)w->store->Upsert(ctx, vectorstore::kCognitionCollection, node_rows);
    auto mem = memory::MemorySystem::New(ctx, w->db.get(), nullptr, w->cfg.get(), w->store, w->embed);
    if (!mem) std::abort();
    w->mem = std::move(*mem);
    // A store reads its graph at its first search (BM_GraphLoad times that): not in the figures.
    (void)w->mem->Backends()->Cognition->SearchCognition(ctx, "warm", 1, 1);
    w->graph = std::make_unique<memory::CognitionGraph>(w->db.get());
    if (!w->graph->Nodes(ctx, {})) std::abort();
    w->hub = nodes[0].id;
    return w;
  }();
  return w;
}

// One BeforeThink as the brain makes it; what its cognition context holds.
void BeforeThinkOnce(World* w, size_t* nodes, size_t* edges) {
  memory::MemoryContext c = w->mem->BeforeThink(Context::Background(), "memory about topic 7", "");
  if (c.Cognition) *nodes = c.Cognition->nodes.size(), *edges = c.Cognition->edges.size();
  benchmark::DoNotOptimize(c);
}

// The parts alone: two embedding calls and the three vector searches BeforeThink makes.
void SearchesOnce(World* w) {
  static const std::vector<std::string> mem_fields = {"memory_id", "user_id", "user_name", "content",
                                                      "importance_score", "created_timestamp", "event_timestamp"};
  static const std::vector<std::string> node_fields = {"node_id", "title", "node_type"};
  const Context ctx = Context::Background();
  auto q1 = w->embed->Embed(ctx, "memory about topic 7");
  auto a = w->store->Search(ctx, vectorstore::kEpisodicCollection, *q1, 20, "memory_vector", "", mem_fields);
  auto q2 = w->embed->Embed(ctx, "memory about topic 7");
  auto b = w->store->Search(ctx, vectorstore::kCognitionCollection, *q2, 20, "node_vector", "", node_fields);
  auto c = w->store->Search(ctx, vectorstore::kCognitionCollection, *q2, 20, "title_vector", "", node_fields);
  benchmark::DoNotOptimize(a);
  benchmark::DoNotOptimize(b);
  benchmark::DoNotOptimize(c);
}

void BM_BeforeThink(benchmark::State& state) {
  World* w = TheWorld();
  size_t nodes = 0, edges = 0;
  for (auto _ : state) BeforeThinkOnce(w, &nodes, &edges);
  w->mem->Backends()->Episodic->TEST_WaitForBumps();
  // The size of the walk's answer, which the database reads are proportional to.
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_BeforeThink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchesAlone(benchmark::State& state) {
  World* w = TheWorld();
  for (auto _ : state) SearchesOnce(w);
}
BENCHMARK(BM_SearchesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both take a few milliseconds and lean on memory bandwidth, which the machine's other work
// moves by a third from one second to the next. The ratio is therefore taken from blocks of
// each run back to back, in turns, and the median block pair is the figure.
constexpr int kRounds = 9;
constexpr int kBlockCalls = 40;

struct PairedRatio {
  double ratio = 0;      // searches alone over BeforeThink, the median round
  double before_ms = 0;  // BeforeThink's mean in that round
  double low = 0, high = 0;
};

PairedRatio BeforeThinkVsSearches(World* w) {
  auto block = [](const auto& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlockCalls; ++i) fn();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kBlockCalls;
  };
  size_t nodes = 0, edges = 0;
  std::vector<std::pair<double, double>> rounds;  // (ratio, BeforeThink ms)
  for (int r = 0; r < kRounds; ++r) {
    double before = 0, alone = 0;
    auto think = [&] {
      before = block([&] { BeforeThinkOnce(w, &nodes, &edges); });
      // The access counts of the last calls are written after them, not during the searches.
      w->mem->Backends()->Episodic->TEST_WaitForBumps();
    };
    auto searches = [&] { alone = block([&] { SearchesOnce(w); }); };
    if (r % 2 == 0) {
      think();
      searches();
    } else {
      searches();
      think();
    }
    if (before > 0) rounds.emplace_back(alone / before, before);
  }
  std::sort(rounds.begin(), rounds.end());
  if (rounds.empty()) return {};
  return {.ratio = rounds[rounds.size() / 2].first,
          .before_ms = rounds[rounds.size() / 2].second,
          .low = rounds.front().first,
          .high = rounds.back().first};
}

// The walk alone from the hub node on the graph in memory, with the texts of its answer.
void BM_Walk(benchmark::State& state) {
  World* w = TheWorld();
  const Context ctx = Context::Background();
  size_t reached = 0;
  for (auto _ : state) {
    auto walk = w->graph->Traverse(ctx, {w->hub}, static_cast<int>(state.range(0)));
    if (!walk) std::abort();
    reached = walk->visit_order.size();
    benchmark::DoNotOptimize(walk);
  }
  state.counters["reached"] = static_cast<double>(reached);
}
BENCHMARK(BM_Walk)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the graph of a store (10k nodes, 30k edges) into memory, as the first search of a
// store does; and what the graph holds then.
size_t graph_bytes = 0;

void BM_GraphLoad(benchmark::State& state) {
  World* w = TheWorld();
  for (auto _ : state) {
    memory::CognitionGraph g(w->db.get());
    if (!g.Nodes(Context::Background(), {})) std::abort();
    graph_bytes = g.MemoryBytes();
  }
  state.counters["bytes"] = static_cast<double>(graph_bytes);
}
BENCHMARK(BM_GraphLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

struct SummaryInput {
  std::vector<memory::MemoryRecallResult> episodic, social;
  memory::CognitionContext cognition;
};

const SummaryInput& Summary() {
  static SummaryInput in = [] {
    SummaryInput in;
    for (int i = 0; i < 200; ++i) {
      memory::MemoryRecallResult m;
      m.id = NewUUID();
      m.content = std::string(600, 'a' + i % 26) + " <tag> & 记忆";
      m.user_name = "user";
      m.event_time = "2025-01-01T00:00:00Z";
      m.score = 0.5;
      (i % 4 == 0 ? in.social : in.episodic).push_back(std::move(m));
    }
    for (int i = 0; i < 60; ++i) {
      in.cognition.nodes.push_back({.id = NewUUID(), .node_type = "fact", .title = "title " + std::to_string(i),
                                    .content = std::string(800, 'c')});
    }
    for (int i = 0; i + 1 < 60; ++i) {
      in.cognition.edges.push_back({.id = NewUUID(), .source_node_id = in.cognition.nodes[i].id,
                                    .target_node_id = in.cognition.nodes[i + 1].id, .relation_name = "leads_to"});
    }
    return in;
  }();
  return in;
}

void BM_SummaryDocument(benchmark::State& state) {
  const SummaryInput& in = Summary();
  const bool reserialize = state.range(0) != 0;
  for (auto _ : state) {
    auto p = memory::BuildRecallSummaryPayload("what do I know", in.episodic, in.social, &in.cognition, {},
                                               120000, reserialize);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_SummaryDocument)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mavrel::logging::TEST_SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  mavrel::bench::SummaryReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  if (rep.Time("BM_BeforeThink") > 0 && rep.Time("BM_SearchesAlone") > 0) {
    const PairedRatio p = BeforeThinkVsSearches(TheWorld());
    std::printf("bench: memory_before_think_10k %.2f ms ratio %.2f vs searches_and_embeddings_alone (goal >= 0.67; "
                "median of %d block pairs, %.2f to %.2f)\n",
                p.before_ms, p.ratio, kRounds, p.low, p.high);
  }
  for (const char* d : {"2", "5"}) {
    const double t = rep.Time(std::string("BM_Walk/") + d + "/");
    if (t <= 0) continue;
    std::printf("bench: cognition_walk_10k_depth%s %.3f ms%s\n", d, t, std::string(d) == "2" ? " (goal < 5 ms)" : "");
  }
  if (const double load = rep.Time("BM_GraphLoad"); load > 0) {
    std::printf("bench: cognition_graph_load_10k %.1f ms\n", load);
    std::printf("bench: cognition_graph_memory_10k %.1f MiB\n", static_cast<double>(graph_bytes) / (1 << 20));
  }
  const double fast = rep.Time("BM_SummaryDocument/0/");
  const double slow = rep.Time("BM_SummaryDocument/1/");
  if (fast > 0) {
    std::printf("bench: recall_summary_document_120k %.3f ms ratio %.1f vs reserialise_per_entry (goal >= 20)\n",
                fast, slow / fast);
  }
  if (World* w = TheWorld(); w != nullptr) {
    (void)w->mem->Close();
    std::error_code ec;
    fs::remove_all(w->dir, ec);
  }
  return 0;
}
