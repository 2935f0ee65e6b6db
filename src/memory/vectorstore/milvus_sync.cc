// The memory store's background task: one preparation of the sync state (fingerprint, marks,
// count reconciliation), then the export of unsynced rows at once and every 300 seconds.
#include <cctype>
#include <charconv>
#include <exception>

#include "src/base/crypto.h"
#include "src/db/database.h"
#include "src/memory/vectorstore/memory_rows.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "src/models/schema.h"

namespace mavrel::vectorstore {
namespace {

constexpr char kSyncBackend[] = "milvus";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Counts {
  int64_t total = 0;
  int64_t synced = 0;
  int64_t stored = 0;
};

template <typename R>
Result<Counts> TableCounts(const Context& ctx, db::Database* database) {
  Counts c;
  MAVREL_RETURN_IF_ERROR(database->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(c.total, models::Count<R>(s));
    MAVREL_ASSIGN_OR_RETURN(
        c.synced, models::Count<R>(s, {.where = models::QuoteIdent("vector_synced") + " = ?",
                                       .args = {true}}));
    return OK();
  }));
  return c;
}

bool Cancelled(const Context& ctx, const Error& err) { return ctx.Done(); }

}  // namespace

std::string MilvusVectorFingerprint(std::string_view uri, std::string_view db_name, bool tls,
                                    std::string_view api_base, std::string_view model, int dim) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  std::string joined = "milvus-memory-v1";
  for (std::string_view part : {Trim(uri), Trim(db_name), std::string_view(tls ? "true" : "false"),
                                api_base, model}) {
    joined.push_back('\0');
    joined.append(part);
  }
  joined.push_back('\0');
  joined += std::to_string(dim);
  return crypto::Sha256Hex(joined);
}

void MilvusVectorStore::SetSyncOptions(MilvusSyncOptions options) {
  std::lock_guard<std::mutex> l(sync_mu_);
  sync_options_ = std::move(options);
}

Status MilvusVectorStore::StartSyncFromDB(const Context&, db::Database* database,
                                          RebuildEmbedder* embedder) {
  if (database == nullptr || embedder == nullptr || !Ready()) return OK();
  std::lock_guard<std::mutex> l(sync_mu_);
  if (sync_stop_) (*sync_stop_)();
  auto [ctx, cancel] = WithCancel(Context::Background());
  sync_stop_ = cancel;
  MilvusSyncOptions options = sync_options_;
  sync_threads_.emplace_back([this, ctx, database, embedder, options] {
    SyncTask(ctx, database, embedder, options);
  });
  return OK();
}

void MilvusVectorStore::StopSync() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(sync_mu_);
    if (sync_stop_) (*sync_stop_)();
    sync_stop_.reset();
    threads.swap(sync_threads_);
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

void MilvusVectorStore::SyncTask(const Context& ctx, db::Database* database,
                                 RebuildEmbedder* embedder, MilvusSyncOptions options) {
  try {
    auto started = std::chrono::steady_clock::now();
    bool prepared = false;
    auto step = [&] {
      if (!prepared) {
        Status st = PrepareSyncState(ctx, database);
        if (!st) {
          if (!Cancelled(ctx, st.error())) {
            log_.Warn("milvus.sync.prepare_failed", {{"err", st.error()}});
          }
          return;
        }
        prepared = true;
        log_.Info("milvus.sync.background_started");
      }
      if (Status st = ExportUnsynced(ctx, database, embedder, options); !st) {
        if (!Cancelled(ctx, st.error())) log_.Warn("milvus.sync.export_failed", {{"err", st.error()}});
      }
    };
    step();
    if (!ctx.Done() && prepared) {
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      log_.Info("milvus.sync.initial_completed", {{"duration", took}});
    }
    auto wait = options.wait_next ? options.wait_next
                                  : [](const Context& c) { return c.WaitFor(std::chrono::seconds(300)); };
    while (!ctx.Done() && wait(ctx)) {
      if (ctx.Done()) break;
      step();
    }
  } catch (...) {
    logging::ReportPanic("milvus.sync", std::current_exception());
  }
}

Status MilvusVectorStore::SyncUnsyncedFromDB(const Context& ctx, db::Database* database,
                                             RebuildEmbedder* embedder) {
  MilvusSyncOptions options;
  {
    std::lock_guard<std::mutex> l(sync_mu_);
    options = sync_options_;
  }
  return ExportUnsynced(ctx, database, embedder, options);
}

Status MilvusVectorStore::ExportUnsynced(const Context& ctx, db::Database* database,
                                         RebuildEmbedder* embedder, const MilvusSyncOptions& options) {
  SyncPassOptions o{
      .log_prefix = "milvus",
      .log = log_,
      .pause = options.batch_pause,
      .batch_size = 50,
      .refusals = options.refusals,
      .upsert = [this](const Context& c, std::string_view collection,
                       const std::vector<VectorRow>& rows) { return Upsert(c, collection, rows); },
      // Each exported row's record copy goes with its vectors, stamped with its update time.
      .episodic_stored =
          [this](const Context& c, const std::vector<models::EpisodicMemoryRecord>& rows) {
            std::vector<MemoryRecordRow> copies;
            for (const auto& r : rows) copies.push_back(MemoryPayloadRow(kRecordEpisodic, r.id, r.updated_at, EpisodicPayload(r)));
            return UpsertMemoryRecords(c, copies);
          },
      .cognition_stored =
          [this](const Context& c, const std::vector<models::CognitiveNode>& rows) {
            std::vector<MemoryRecordRow> copies;
            for (const auto& n : rows) {
              copies.push_back(MemoryPayloadRow(kRecordCognitiveNode, n.id, n.updated_at, CognitiveNodePayload(n)));
            }
            return UpsertMemoryRecords(c, copies);
          },
  };
  // One table's failure does not hold back the others (the edge copies need no embedding);
  // the first failure is the pass's.
  std::optional<Error> first;
  for (MemoryTable t : {MemoryTable::kEpisodic, MemoryTable::kCognition}) {
    if (ctx.Done()) break;
    Result<int64_t> n = SyncUnsyncedTable(ctx, t, database, embedder, o);
    if (!n && !first) first = n.error();
  }
  if (!ctx.Done()) {
    if (Status st = BackfillEdgePayloads(ctx, database, /*all=*/false); !st && !first) first = st.error();
  }
  if (ctx.Done() && !first) first = ctx.Err().value_or(kCanceled);
  if (first) return Fail(*first);
  return OK();
}

Status MilvusVectorStore::PrepareSyncState(const Context& ctx, db::Database* database) {
  std::optional<models::VectorSyncState> row;
  MAVREL_RETURN_IF_ERROR(database->With(ctx, [&](soci::session& s) -> Status {
    auto got = models::Get<models::VectorSyncState>(s, {std::string(kSyncBackend)});
    if (got) {
      row = std::move(*got);
    } else if (!got.error().Is(models::kRecordNotFound)) {
      return Fail(got.error());
    }
    return OK();
  }));
  const bool config_changed = row && row->fingerprint != fingerprint_;
  if (config_changed) MAVREL_RETURN_IF_ERROR(ResetVectorCollections(ctx));
  if (config_changed || Changed(kEpisodicCollection)) {
    MAVREL_RETURN_IF_ERROR(MarkAllUnsynced(ctx, database, MemoryTable::kEpisodic));
  }
  if (config_changed || Changed(kCognitionCollection)) {
    MAVREL_RETURN_IF_ERROR(MarkAllUnsynced(ctx, database, MemoryTable::kCognition));
  }
  if (Changed(kMemoryRecordsCollection)) MAVREL_RETURN_IF_ERROR(BackfillAllPayloadsFromDB(ctx, database));
  MAVREL_RETURN_IF_ERROR(ReconcileVectorCounts(ctx, database));
  models::VectorSyncState next{.backend = kSyncBackend, .fingerprint = fingerprint_};
  return database->With(ctx, [&](soci::session& s) -> Status {
    return models::Upsert(s, next);
  });
}

Status MilvusVectorStore::ReconcileVectorCounts(const Context& ctx, db::Database* database) {
  MAVREL_ASSIGN_OR_RETURN(Counts episodic,
                          TableCounts<models::EpisodicMemoryRecord>(ctx, database));
  MAVREL_ASSIGN_OR_RETURN(episodic.stored, CollectionCount(ctx, kEpisodicCollection));
  MAVREL_ASSIGN_OR_RETURN(Counts cognition, TableCounts<models::CognitiveNode>(ctx, database));
  MAVREL_ASSIGN_OR_RETURN(cognition.stored, CollectionCount(ctx, kCognitionCollection));
  if (episodic.total < episodic.stored || cognition.total < cognition.stored) {
    MAVREL_RETURN_IF_ERROR(ResetVectorCollections(ctx));
    episodic.stored = 0;
    cognition.stored = 0;
  }
  if (episodic.stored < episodic.synced) {
    MAVREL_RETURN_IF_ERROR(MarkAllUnsynced(ctx, database, MemoryTable::kEpisodic));
  }
  if (cognition.stored < cognition.synced) {
    MAVREL_RETURN_IF_ERROR(MarkAllUnsynced(ctx, database, MemoryTable::kCognition));
  }
  return OK();
}

Result<int64_t> MilvusVectorStore::CollectionCount(const Context& ctx,
                                                   const std::string& collection) {
  std::shared_ptr<MilvusClient> c = client();
  if (!c) return Fail("milvus not connected");
  MAVREL_ASSIGN_OR_RETURN(auto cols, c->Query(ctx, collection, "", {"count(*)"}, 0));
  for (const MilvusResultColumn& col : cols) {
    if (col.name != "count(*)" || col.values.empty()) continue;
    const nlohmann::json& v = col.values[0];
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) {
      const std::string& t = v.get<std::string>();
      int64_t n = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec == std::errc() && p == t.data() + t.size()) return n;
    }
    return Fail("milvus count of " + collection + " is not an integer: " + v.dump());
  }
  return Fail("Milvus count query returned no result");
}

}  // namespace mavrel::vectorstore
