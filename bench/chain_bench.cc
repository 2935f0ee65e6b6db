// Appends of thinking nodes to one chain through the chain store on a SQLite file in WAL mode
// (each append alone is one transaction: counter update and node insert), checked gap-free
// afterwards, beside raw SQLite inserts of the same rows into the same table, one transaction
// per row, through prepared statements of the C API. A second figure has eight callers
// appending at once, whose appends meet in the store's group commit. The store's ratios to the
// raw inserts come from interleaved rounds of the two.
//
// Argument 0 names synchronous FULL (one flush per commit, so both figures follow the disk's
// flush latency); argument 1 names synchronous NORMAL, which the runtime uses in WAL mode
// unless its URL names a level, and which leaves the flush to checkpoints.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "bench/paired.h"
#include "src/base/json.h"
#include "src/base/temp_dir.h"
#include "src/base/uuid.h"
#include "src/context/chain_store.h"
#include "src/db/database.h"
#include "src/models/chain.h"
#include "src/models/record.h"
#include "src/models/schema.h"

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

// Appends through the chain store, one node per call, on a fresh SQLite file.
class StoreAppender {
 public:
  explicit StoreAppender(bool sync_normal) {
    db::Options options;
    // The level is named in both cases, as the raw inserts name it.
    options.url = "file:" + dir_.path() + "/chain.db" +
                  "?_pragma=busy_timeout(5000)&_pragma=journal_mode(WAL)&_pragma=foreign_keys(on)" +
                  (sync_normal ? "&_pragma=synchronous(NORMAL)" : "&_pragma=synchronous(FULL)");
    auto database = db::Database::Open(options);
    if (!database) {
      error_ = database.error().message();
      return;
    }
    database_ = std::move(*database);
    if (auto st = database_->Migrate(); !st) {
      error_ = st.error().message();
      return;
    }
    manager_ = NewChainManager(database_.get(), NewInProcessNodeCache());
    auto chain = manager_->CreateChain(Context::Background(), {});
    if (!chain) {
      error_ = chain.error().message();
      return;
    }
    req_.chain_id = chain->id;
    req_.node_type = "thinking";
    req_.content = Content();
  }
  const std::string& error() const { return error_; }
  bool Append() {
    if (!error_.empty()) return false;
    auto node = manager_->AppendNode(Context::Background(), req_);
    if (!node) {
      error_ = node.error().message();
      return false;
    }
    ++appended_;
    return true;
  }
  int64_t appended() const { return appended_; }
  // Gap-free: as many rows as appends, numbered 1..n, and the counters agree.
  bool GapFree() const {
    const Context ctx = Context::Background();
    auto raw = manager_->GetRawNodes(ctx, req_.chain_id, 0, static_cast<int>(appended_) + 1);
    auto count = manager_->GetNodeCount(ctx, req_.chain_id);
    auto last = manager_->GetLastSequence(ctx, req_.chain_id);
    bool ok = raw && count && last && *count == appended_ && *last == appended_ &&
              static_cast<int64_t>(raw->size()) == appended_;
    for (int64_t i = 0; ok && i < appended_; ++i) {
      ok = (*raw)[static_cast<size_t>(i)].sequence == i + 1;
    }
    return ok;
  }

 private:
  TempDir dir_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<ChainManager> manager_;
  AppendNodeRequest req_;
  std::string error_;
  int64_t appended_ = 0;
};

void BM_ChainAppend(benchmark::State& state) {
  StoreAppender store(SyncNormal(state));
  for (auto _ : state) {
    if (!store.Append()) {
      state.SkipWithError(store.error().c_str());
      return;
    }
  }
  state.SetItemsProcessed(store.appended());
  if (!store.GapFree()) state.SkipWithError("sequences are not gap-free");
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

// Raw inserts of the same rows into the same table, one transaction per row, on a fresh file.
class RawAppender {
 public:
  explicit RawAppender(bool sync_normal) {
    const std::string path = dir_.path() + "/raw.db";
    if (!Check(sqlite3_open(path.c_str(), &db_))) return;
    // The pragmas the storage layer sets on its connections.
    const std::string ddl =
        models::CreateTableSQL(models::ChainNode::Schema().table(), models::Dialect::kSQLite);
    std::vector<std::string> setup(std::begin(kPragmas), std::end(kPragmas));
    setup.push_back(sync_normal ? "PRAGMA synchronous(NORMAL)" : "PRAGMA synchronous(FULL)");
    setup.push_back(ddl);
    for (const std::string& sql : setup) {
      if (!Check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr))) return;
    }
    for (const models::Index& index : models::ChainNode::Schema().table().indexes()) {
      const std::string sql = models::CreateIndexSQL(models::ChainNode::Schema().table(), index);
      sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_prepare_v2(db_,
                       "INSERT INTO chain_nodes (id, chain_id, sequence, node_type, role, content, "
                       "metadata, importance_score, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "BEGIN", -1, &begin_, nullptr);
    sqlite3_prepare_v2(db_, "COMMIT", -1, &commit_, nullptr);
  }
  ~RawAppender() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    sqlite3_close(db_);
  }
  const std::string& error() const { return error_; }
  int64_t appended() const { return seq_; }
  bool Append() {
    if (!error_.empty()) return false;
    const std::string id = NewUUID();
    ++seq_;
    sqlite3_step(begin_);
    sqlite3_reset(begin_);
    sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, chain_id_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 3, seq_);
    sqlite3_bind_text(insert_, 4, "thinking", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 5, "assistant", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 6, content_.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_, 7, "{}", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert_, 8, 0.5);
    sqlite3_bind_text(insert_, 9, created_.c_str(), -1, SQLITE_STATIC);
    const int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (!Check(rc)) return false;
    const bool committed = Check(sqlite3_step(commit_));
    sqlite3_reset(commit_);
    return committed;
  }

 private:
  bool Check(int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "sqlite: out of memory";
    return false;
  }
  TempDir dir_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  std::string error_;
  const std::string chain_id_ = NewUUID();
  const std::string content_ = mavrel::json::Marshal(Content());
  const std::string created_ =
      models::FormatStoredTime(Clock::Real()->Now(), models::Dialect::kSQLite);
  int64_t seq_ = 0;
};

void BM_RawSQLiteInsert(benchmark::State& state) {
  RawAppender raw(SyncNormal(state));
  for (auto _ : state) {
    if (!raw.Append()) {
      state.SkipWithError(raw.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(raw.appended());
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
  // Store against raw inserts, in interleaved rounds of 0.3 s each (bench/paired.h): each
  // append waits on the disk, whose latency swings with the machine's other writers.
  const struct {
    bool sync_normal;
    const char* store_name;
    const char* raw_name;
  } figures[] = {
      {false, "chain_append", "raw_sqlite_insert"},
      {true, "chain_append_sync_normal", "raw_sqlite_insert_sync_normal"},
  };
  double store_default = 0;
  for (const auto& f : figures) {
    mavrel::context::StoreAppender store(f.sync_normal);
    mavrel::context::RawAppender raw(f.sync_normal);
    const auto p = mavrel::bench::InterleavedPairs(
        7, mavrel::bench::Ratio::kOursOverBaseline,
        [&] { return mavrel::bench::CallsPerSecond(0.3, [&] { return store.Append(); }); },
        [&] { return mavrel::bench::CallsPerSecond(0.3, [&] { return raw.Append(); }); });
    if (!p.ok()) {
      fmt::print(stderr, "chain_bench: {}{}\n", store.error(), raw.error());
      continue;
    }
    if (!f.sync_normal) store_default = p.ours;
    fmt::print("bench: {} {:.0f} rows/s\n", f.raw_name, p.baseline);
    mavrel::bench::PrintPaired(f.store_name, p.ours, 0, "nodes/s", f.raw_name, p);
  }
  const double store = store_default;
  return store > 0 ? 0 : 1;
}
