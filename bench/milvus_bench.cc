// The vector-database store's compensation sync: 10,000 unsynced episodic memories on SQLite
// exported to the fake server (an instant embedder, no pauses between batches), beside a plain
// libcurl loop that posts the very bodies the sync sent, on one kept-alive connection.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_report.h"
#include "src/base/json.h"
#include "src/db/database.h"
#include "src/logging/logging.h"
#include "src/memory/vectorstore/memory_rows.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "src/models/schema.h"
#include "tests/fakes/milvus/fake_milvus_server.h"

namespace {

using namespace mavrel;

// Times one full compensation sync against a libcurl loop that repeats its HTTP traffic, and
// prints the ratio of the two. TheWorld builds the seeded database, the fake server and the
// connected store once, then runs a first sync whose recorded requests become the loop's input, so
// it has to finish before a CurlLoop is made. SyncOnce and CurlLoop::Once each time one pass
// against that same server. The registered benchmarks run them separately, and main then runs them
// in pairs for the summary line.
constexpr int kDim = 64;
constexpr int kRows = 10000;

// Answers at once with a fixed, valid vector per text.
class InstantEmbedder : public vectorstore::RebuildEmbedder {
 public:
  int Dimensions() override { return kDim; }
  Result<std::vector<std::vector<float>>> EmbedBatch(const Context&, const std::vector<std::string>& texts) override {
    std::vector<float> v(kDim, 0.125F);
    v[0] = 1;
    return std::vector<std::vector<float>>(texts.size(), v);
  }
};

// Everything the passes share. TheWorld makes one and never deletes it, so the store, server and
// database stay usable until the process ends.
struct World {
  std::string dir;
  std::unique_ptr<db::Database> db;
  std::unique_ptr<fakes::FakeMilvusServer> fake;
  std::unique_ptr<vectorstore::MilvusVectorStore> store;
  InstantEmbedder embed;
  std::vector<fakes::FakeMilvusServer::Request> bodies;  // of one whole pass
};

Status MarkAllUnsynced(World& w) {
  return w.db->With(Context::Background(), [](soci::session& s) -> Status {
    // There is no WHERE clause, so every row becomes pending again; without this a second pass
    // would have nothing left to send.
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, "UPDATE " + models::QuoteIdent("episodic_memories") + " SET " +
                                                           models::QuoteIdent("vector_synced") + " = ?",
                                                    {false}));
    (void)n;
    return OK();
  });
}

World* TheWorld() {
  // The initializer runs once, on the first call, and both benchmarks make that call before their
  // timed loop, so setup stays out of the figures.
  static World* w = [] {
    auto* w = new World;
    char tmpl[] = "/tmp/mavrel_milvus_bench.XXXXXX";
    w->dir = mkdtemp(tmpl);
    auto database = db::Init(Context::Background(), w->dir + "/bench.db", "INFO", w->dir);
    if (!database) std::abort();
    w->db = std::move(*database);
    // One transaction spans all the inserts, since SQLite would otherwise commit once per row.
    Status seeded = w->db->Transaction(Context::Background(), [](soci::session& s) -> Status {
      const auto base = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};
      for (int i = 0; i < kRows; ++i) {
        models::EpisodicMemoryRecord r;
        r.content = "memory number " + std::to_string(i) + " about the day and what happened in it";
        r.user_name = "user " + std::to_string(i % 50);
        r.importance_score = 0.5;
        // Rows are one second apart, so each has its own time: row 9999 falls at 02:46:39 on the
        // first day.
        r.created_at = r.event_time = base + std::chrono::seconds(i);
        MAVREL_RETURN_IF_ERROR(models::Insert(s, r));
      }
      return OK();
    });
    if (!seeded) std::abort();
    auto fake = fakes::FakeMilvusServer::Start();
    if (!fake) std::abort();
    w->fake = std::move(*fake);
    vectorstore::MilvusConnectConfig c;
    c.uri = w->fake->base_url();
    c.index_poll = std::chrono::milliseconds(1);
    // The dimension has to agree with the vectors InstantEmbedder returns, hence the shared kDim.
    w->store = std::make_unique<vectorstore::MilvusVectorStore>(c, kDim, "bench");
    w->store->SetSyncOptions({.batch_pause = std::chrono::milliseconds(0)});
    if (!w->store->Connect(Context::Background()) || !w->store->EnsureCollections(Context::Background())) std::abort();
    // One pass to learn the bodies the baseline posts.
    w->fake->ClearRequests();
    // The requests were cleared just before, so connecting and creating collections leave nothing
    // in the recorded bodies.
    if (!w->store->SyncUnsyncedFromDB(Context::Background(), w->db.get(), &w->embed)) std::abort();
    w->bodies = w->fake->Requests();
    w->fake->ClearRequests();
    return w;
  }();
  return w;
}

// One compensation sync of every row, marked unsynced first (not timed); false on failure.
bool SyncOnce(World& w, double* ms) {
  if (!MarkAllUnsynced(w)) return false;
  // Dropping the requests of earlier passes before the clock starts keeps the server's record from
  // growing with each pass.
  w.fake->ClearRequests();
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = static_cast<bool>(w.store->SyncUnsyncedFromDB(Context::Background(), w.db.get(), &w.embed));
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return ok;
}

// libcurl takes any other count as a write error and ends the transfer; with no callback set it
// would print the replies to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same bodies posted one after the other by a plain libcurl loop.
class CurlLoop {
 public:
  explicit CurlLoop(World& w) : w_(w) {
    // URLs and JSON text are built here, outside the clock, so Once does not pay for marshalling.
    for (const auto& r : w.bodies) posts_.emplace_back(w.fake->base_url() + r.path, mavrel::json::Marshal(r.body));
    curl_ = curl_easy_init();
    // Without this header libcurl would label the posts as form data.
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Accept-Type-Allow-Int64: true");
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Discard);
  }
  ~CurlLoop() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  bool Once(double* ms) {
    w_.fake->ClearRequests();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& [url, body] : posts_) {
      curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
      // libcurl keeps this pointer without copying the data, so the body has to outlive the
      // perform call; posts_ holds it.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
      // On failure *ms keeps the caller's value, so the result has to be checked first.
      if (curl_easy_perform(curl_) != CURLE_OK) return false;
    }
    *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return true;
  }

 private:
  World& w_;
  std::vector<std::pair<std::string, std::string>> posts_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
};

void BM_CompensationSync(benchmark::State& state) {
  World& w = *TheWorld();
  for (auto _ : state) {
    double ms = 0;
    if (!SyncOnce(w, &ms)) {
      state.SkipWithError("sync failed");
      break;
    }
    // The library expects seconds. Manual time also keeps SyncOnce's marking of rows out of the
    // result.
    state.SetIterationTime(ms / 1000);
  }
  // Yields rows per second: passes of 2500 ms over 10,000 rows show as 4000 items per second.
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_CurlLoop(benchmark::State& state) {
  CurlLoop loop(*TheWorld());
  for (auto _ : state) {
    double ms = 0;
    if (!loop.Once(&ms)) {
      state.SkipWithError("post failed");
      break;
    }
    state.SetIterationTime(ms / 1000);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_CompensationSync)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CurlLoop)->Unit(benchmark::kMillisecond)->UseManualTime();

// One pass of each takes seconds, so a single pair swings with the machine's load. The figure
// is the median of the ratios of several pairs run back to back, which one busy moment
// cannot move.
constexpr int kPairs = 5;

}  // namespace

int main(int argc, char** argv) {
  mavrel::logging::TEST_SetSink([](std::string_view) {});
  benchmark::Initialize(&argc, argv);
  mavrel::bench::SummaryReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  if (World* w = TheWorld(); w != nullptr) {
    CurlLoop loop(*w);
    std::vector<std::pair<double, double>> pairs;  // (ratio, sync ms)
    for (int i = 0; i < kPairs; ++i) {
      double sync = 0, curl = 0;
      // A failed side ends the rounds early, and the short count then suppresses the summary line.
      // The check on sync also guards the division below.
      if (!SyncOnce(*w, &sync) || !loop.Once(&curl) || sync <= 0) break;
      // Baseline over ours: 800 ms for the loop and 1000 ms for the sync give 0.80, and above 1
      // the sync is the faster side.
      pairs.emplace_back(curl / sync, sync);
    }
    if (pairs.size() == static_cast<size_t>(kPairs)) {
      std::sort(pairs.begin(), pairs.end());
      // Pairs sort by ratio first, so index 5 / 2 = 2 is the median: 0.90, 0.81, 1.02, 0.85 and
      // 0.88 give 0.88. The time printed belongs to that same pair and is not itself a median.
      const auto [ratio, sync] = pairs[pairs.size() / 2];
      std::printf("bench: milvus_compensation_sync_10k %.1f ms ratio %.2f vs curl_loop_same_bodies (goal >= 0.8; "
                  "median of %d pairs, %.2f to %.2f)\n",
                  sync, ratio, kPairs, pairs.front().first, pairs.back().first);
    }
  }
  if (World* w = TheWorld(); w != nullptr) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a failed cleanup does not
    // change the exit status.
    std::filesystem::remove_all(w->dir, ec);
  }
  return 0;
}
