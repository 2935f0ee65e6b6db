// Appends of thinking nodes to one chain through the chain store on a SQLite file in WAL mode
// (each append alone is one transaction: counter update and node insert), checked gap-free
// afterwards, beside raw SQLite inserts of the same rows into the same table, one transaction
// per row, through prepared statements of the C API. A second figure has eight callers
// appending at once, whose appends meet in the store's group commit.
//
// Argument 0 names synchronous FULL (one flush per commit, so both figures follow the disk's
// flush latency); argument 1 names synchronous NORMAL, which the runtime uses in WAL mode
// unless its URL names a level, and which leaves the flush to checkpoints.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_report.h"
#include <fmt/format.h>

#include "src/base/json.h"
#include "src/base/uuid.h"
#include "src/context/chain_store.h"
#include "src/db/database.h"
#include "src/models/chain.h"
#include "src/models/record.h"
#include "src/models/schema.h"
#include "src/base/temp_dir.h"

namespace mavrel::context {
namespace {

const nlohmann::json& Content() {
  static const nlohmann::json content = {
      {"text", "Looking at the file list again; the config loader is the likely place."},
      {"step", 3}};
  return content;
}

constexpr const char* kPragmas[] = {
    "PRAGMA busy_timeout(5000)", "PRAGMA journal_mode(WAL)", "PRAGMA foreign_keys(on)"};

bool SyncNormal(const benchmark::State& state) { return state.range(0) == 1; }

void BM_ChainAppend(benchmark::State& state) {
  TempDir dir;
  db::Options options;
  // The level is named in both cases, as the raw inserts name it.
  options.url = "file:" + dir.path() + "/chain.db" +
                "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(on)" +
                (SyncNormal(state) ? "&_pragma=synchronous(NORMAL)" : "&_pragma=synchronous(FULL)");
  auto database = db::Database::Open(options);
  if (!database) {
    state.SkipWithError(database.error().message().c_str());
    return;
  }
  if (auto st = (*database)->Migrate(); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  auto manager = NewChainManager(database->get(), NewInProcessNodeCache());
  const Context ctx = Context::Background();
  auto chain = manager->CreateChain(ctx, {});
  if (!chain) {
    state.SkipWithError(chain.error().message().c_str());
    return;
  }
  AppendNodeRequest req;
  req.chain_id = chain->id;
  req.node_type = "thinking";
  req.content = Content();
  int64_t appended = 0;
  for (auto _ : state) {
    auto node = manager->AppendNode(ctx, req);
    if (!node) {
      state.SkipWithError(node.error().message().c_str());
      return;
    }
    ++appended;
  }
  state.SetItemsProcessed(appended);

  // Gap-free: as many rows as appends, numbered 1..n, and the counters agree.
  auto raw = manager->GetRawNodes(ctx, chain->id, 0, static_cast<int>(appended) + 1);
  auto count = manager->GetNodeCount(ctx, chain->id);
  auto last = manager->GetLastSequence(ctx, chain->id);
  bool ok = raw && count && last && *count == appended && *last == appended &&
            static_cast<int64_t>(raw->size()) == appended;
  for (int64_t i = 0; ok && i < appended; ++i) ok = (*raw)[static_cast<size_t>(i)].sequence == i + 1;
  if (!ok) state.SkipWithError("sequences are not gap-free");
}
BENCHMARK(BM_ChainAppend)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

// Eight callers appending to the same chain at once, as the brain's ingest and its think steps
// do, with the runtime's own pragmas: appends that meet are committed in one transaction.
struct SharedStore {
  TempDir dir;
  std::unique_ptr<db::Database> database;
  std::unique_ptr<ChainManager> manager;
  std::string chain_id;
  std::string error;
};
std::unique_ptr<SharedStore> g_store;

void BM_ChainAppendConcurrent(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_store = std::make_unique<SharedStore>();
    db::Options options;
    options.url = g_store->dir.path() + "/chain.db";
    auto database = db::Database::Open(options);
    if (database && (*database)->Migrate()) {
      g_store->database = std::move(*database);
      g_store->manager = NewChainManager(g_store->database.get(), NewInProcessNodeCache());
      auto chain = g_store->manager->CreateChain(Context::Background(), {});
      if (chain) {
        g_store->chain_id = chain->id;
      } else {
        g_store->error = chain.error().message();
      }
    } else {
      g_store->error = "open failed";
    }
  }
  int64_t appended = 0;
  for (auto _ : state) {
    if (!g_store->error.empty()) {
      state.SkipWithError(g_store->error.c_str());
      break;
    }
    AppendNodeRequest req;
    req.chain_id = g_store->chain_id;
    req.node_type = "thinking";
    req.content = Content();
    auto node = g_store->manager->AppendNode(Context::Background(), req);
    if (!node) {
      state.SkipWithError(node.error().message().c_str());
      break;
    }
    ++appended;
  }
  state.SetItemsProcessed(appended);
  if (state.thread_index() == 0) g_store.reset();
}
BENCHMARK(BM_ChainAppendConcurrent)->Threads(8)->UseRealTime()->MinTime(1.0);

bool Check(int rc, sqlite3* db, benchmark::State& state) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
  state.SkipWithError(sqlite3_errmsg(db));
  return false;
}

void BM_RawSQLiteInsert(benchmark::State& state) {
  TempDir dir;
  sqlite3* db = nullptr;
  const std::string path = dir.path() + "/raw.db";
  if (!Check(sqlite3_open(path.c_str(), &db), db, state)) return;
  // The pragmas the storage layer sets on its connections.
  const std::string ddl = models::CreateTableSQL(models::ChainNode::Schema().table(),
                                                 models::Dialect::kSQLite);
  std::vector<std::string> setup(std::begin(kPragmas), std::end(kPragmas));
  setup.push_back(SyncNormal(state) ? "PRAGMA synchronous(NORMAL)" : "PRAGMA synchronous(FULL)");
  setup.push_back(ddl);
  for (const std::string& sql : setup) {
    if (!Check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, state)) {
      sqlite3_close(db);
      return;
    }
  }
  for (const models::Index& index : models::ChainNode::Schema().table().indexes()) {
    const std::string sql = models::CreateIndexSQL(models::ChainNode::Schema().table(), index);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO chain_nodes (id, chain_id, sequence, node_type, role, content, "
                     "metadata, importance_score, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  const std::string chain_id = NewUUID();
  const std::string content = mavrel::json::Marshal(Content());
  const std::string created = models::FormatStoredTime(Clock::Real()->Now(), models::Dialect::kSQLite);
  int64_t seq = 0;
  for (auto _ : state) {
    const std::string id = NewUUID();
    ++seq;
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, chain_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, seq);
    sqlite3_bind_text(insert, 4, "thinking", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "assistant", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, content.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 7, "{}", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 8, 0.5);
    sqlite3_bind_text(insert, 9, created.c_str(), -1, SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (!Check(rc, db, state)) break;
    if (!Check(sqlite3_step(commit), db, state)) break;
    sqlite3_reset(commit);
  }
  state.SetItemsProcessed(seq);
  sqlite3_finalize(insert);
  sqlite3_finalize(begin);
  sqlite3_finalize(commit);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSQLiteInsert)->Arg(0)->Arg(1)->UseRealTime()->MinTime(1.0);

using CapturingReporter = ::mavrel::bench::SummaryReporter;

}  // namespace
}  // namespace mavrel::context

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  mavrel::context::CapturingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto find = [&](std::string_view prefix) { return reporter.Rate(prefix); };
  const double concurrent = find("BM_ChainAppendConcurrent/");
  const double single_normal = find("BM_ChainAppend/1/");
  if (concurrent > 0 && single_normal > 0) {
    fmt::print("bench: chain_append_8_callers {:.0f} nodes/s ratio {:.2f} vs chain_append_sync_normal\n",
               concurrent, concurrent / single_normal);
  }
  const struct {
    const char* arg;
    const char* store_name;
    const char* raw_name;
  } figures[] = {
      {"/0/", "chain_append", "raw_sqlite_insert"},
      {"/1/", "chain_append_sync_normal", "raw_sqlite_insert_sync_normal"},
  };
  double store_default = 0;
  for (const auto& f : figures) {
    const double store = find(std::string("BM_ChainAppend") + f.arg);
    const double raw = find(std::string("BM_RawSQLiteInsert") + f.arg);
    if (f.arg[1] == '0') store_default = store;
    if (raw > 0) fmt::print("bench: {} {:.0f} rows/s\n", f.raw_name, raw);
    if (store <= 0) continue;
    if (raw > 0) {
      fmt::print("bench: {} {:.0f} nodes/s ratio {:.2f} vs {}\n", f.store_name, store, store / raw,
                 f.raw_name);
    } else {
      fmt::print("bench: {} {:.0f} nodes/s\n", f.store_name, store);
    }
  }
  const double store = store_default;
  return store > 0 ? 0 : 1;
}
