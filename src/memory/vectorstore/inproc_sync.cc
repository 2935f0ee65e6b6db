// The in-process store's database jobs: the synchronisation of unsynced rows and the rebuild
// of every row.
#include <utility>

#include "src/db/database.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/memory/vectorstore/memory_rows.h"
#include "src/memory/vectorstore/text.h"
#include "src/models/record.h"
#include "src/models/schema.h"

namespace mavrel::vectorstore {
namespace {

constexpr int kRebuildBatch = 30;

template <typename R>
int64_t CountAll(db::Database* database) {
  int64_t n = 0;
  Status st = database->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(n, models::Count<R>(s));
    return OK();
  });
  return st ? n : 0;
}

// One rebuild pass over one table; reports through the log only.
template <typename R>
void RebuildTable(const Context& ctx, db::Database* database, RebuildEmbedder* embedder,
                  const logging::Logger& log, std::chrono::milliseconds pause,
                  const std::function<Status(const std::vector<VectorRow>&)>& upsert) {
  constexpr bool kEpisodic = std::is_same_v<R, models::EpisodicMemoryRecord>;
  const std::string key = kEpisodic ? "inproc.rebuild.episodic" : "inproc.rebuild.cognition";
  const int64_t total = CountAll<R>(database);
  if (total == 0) return;
  log.Info(key + ".start", {{"total", total}});
  int64_t offset = 0;
  int64_t processed = 0;
  const std::string order = models::QuoteIdent("created_at") + " ASC, " + models::QuoteIdent("id") + " ASC";
  for (;;) {
    std::vector<R> batch;
    Status read = database->With(ctx, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(
          batch, models::List<R>(s, {.order_by = order, .limit = kRebuildBatch, .offset = offset}));
      return OK();
    });
    if (!read) {
      if (ctx.Done()) return;
      log.Warn(key + ".query_failed", {{"offset", offset}, {"err", read.error()}});
      break;
    }
    if (batch.empty()) break;
    std::vector<std::string> texts;
    for (const R& r : batch) {
      std::vector<std::string> two;
      if constexpr (kEpisodic) {
        two = EpisodicTexts(r);
      } else {
        two = CognitionTexts(r);
      }
      texts.push_back(std::move(two[0]));
      texts.push_back(std::move(two[1]));
    }
    Result<std::vector<std::vector<float>>> vecs = embedder->EmbedBatch(ctx, texts);
    const int64_t n = static_cast<int64_t>(batch.size());
    if (!vecs) {
      if (ctx.Done()) return;
      log.Warn(key + ".embed_failed", {{"offset", offset}, {"err", vecs.error()}});
      offset += n;
      processed += n;
    } else {
      const int dim = embedder->Dimensions();
      std::vector<VectorRow> rows;
      for (size_t k = 0; k < batch.size(); ++k) {
        auto usable = [&](size_t i) { return i < vecs->size() && !(*vecs)[i].empty() && HasNonZero((*vecs)[i]); };
        std::vector<float> content = usable(2 * k) ? (*vecs)[2 * k]
                                                   : std::vector<float>(static_cast<size_t>(std::max(dim, 0)), 0.0f);
        std::vector<float> name = usable(2 * k + 1) ? (*vecs)[2 * k + 1] : content;
        if constexpr (kEpisodic) {
          rows.push_back(EpisodicVectorRow(batch[k], std::move(content), std::move(name), false));
        } else {
          rows.push_back(CognitionVectorRow(batch[k], std::move(content), std::move(name)));
        }
      }
      Status up = upsert(rows);
      if (!up) log.Warn(key + ".upsert_failed", {{"offset", offset}, {"err", up.error()}});
      processed += n;
      log.Info(key + ".progress", {{"processed", processed}, {"total", total}});
      if (n < kRebuildBatch) break;
      offset += n;
    }
    if (!SleepContext(ctx, pause)) return;
  }
  log.Info(key + ".done", {{"processed", processed}, {"total", total}});
}

}  // namespace

void InProcessVectorStore::StartJob(JobKind kind, std::function<void(const Context&)> body) {
  std::lock_guard l(jobs_mu_);
  CancelFunc& handle = kind == JobKind::kSync ? sync_cancel_ : rebuild_cancel_;
  handle();  // a running job of the same kind stops at its next check; it is not awaited
  // Derived from the group's context, so that Close ends every job as well.
  auto [ctx, cancel] = WithCancel(jobs_->context());
  handle = cancel;
  const char* name = kind == JobKind::kSync ? "inproc.sync" : "inproc.rebuild";
  jobs_->GoSafe(name, [ctx = ctx, body = std::move(body)](const Context&) { body(ctx); });
}

Status InProcessVectorStore::UpsertForJob(const Context& ctx, std::string_view collection,
                                          const std::vector<VectorRow>& rows) {
  return Upsert(ctx, collection, rows);
}

Status InProcessVectorStore::StartSyncFromDB(const Context&, db::Database* database,
                                             RebuildEmbedder* embedder) {
  if (path_.empty() || database == nullptr || embedder == nullptr || !Ready()) return OK();
  StartJob(JobKind::kSync, [this, database, embedder](const Context& ctx) {
    SyncJob(ctx, database, embedder);
  });
  log_.Info("inproc.sync.scheduled", {{"path", path_}});
  return OK();
}

void InProcessVectorStore::RebuildFromDB(const Context&, db::Database* database,
                                         RebuildEmbedder* embedder) {
  if (database == nullptr || embedder == nullptr) return;
  StartJob(JobKind::kRebuild, [this, database, embedder](const Context& ctx) {
    RebuildJob(ctx, database, embedder);
  });
}

Status InProcessVectorStore::SyncPass(const Context& ctx, db::Database* database,
                                      RebuildEmbedder* embedder) {
  SyncPassOptions o{
      .log_prefix = "inproc",
      .log = log_,
      .pause = options_.batch_pause,
      .batch_size = 50,
      .upsert = [this](const Context& c, std::string_view collection,
                       const std::vector<VectorRow>& rows) { return UpsertForJob(c, collection, rows); },
  };
  MAVREL_ASSIGN_OR_RETURN(int64_t episodic,
                          SyncUnsyncedTable(ctx, MemoryTable::kEpisodic, database, embedder, o));
  (void)episodic;
  MAVREL_ASSIGN_OR_RETURN(int64_t cognition,
                          SyncUnsyncedTable(ctx, MemoryTable::kCognition, database, embedder, o));
  (void)cognition;
  return OK();
}

void InProcessVectorStore::SyncJob(const Context& ctx, db::Database* database,
                                   RebuildEmbedder* embedder) {
  Status first = SyncPass(ctx, database, embedder);
  if (!first) {
    if (!ctx.Done()) log_.Warn("inproc.sync.failed", {{"err", first.error()}});
    return;
  }
  for (;;) {
    if (!ctx.WaitFor(options_.sync_interval)) return;
    Status pass = SyncPass(ctx, database, embedder);
    if (!pass) {
      if (ctx.Done()) return;
      log_.Warn("inproc.sync.compensate_failed", {{"err", pass.error()}});
    }
  }
}

void InProcessVectorStore::RebuildJob(const Context& ctx, db::Database* database,
                                      RebuildEmbedder* embedder) {
  auto upsert_episodic = [&](const std::vector<VectorRow>& rows) {
    return UpsertForJob(ctx, kEpisodicCollection, rows);
  };
  auto upsert_cognition = [&](const std::vector<VectorRow>& rows) {
    return UpsertForJob(ctx, kCognitionCollection, rows);
  };
  RebuildTable<models::EpisodicMemoryRecord>(ctx, database, embedder, log_, options_.batch_pause,
                                             upsert_episodic);
  if (ctx.Done()) return;
  RebuildTable<models::CognitiveNode>(ctx, database, embedder, log_, options_.batch_pause,
                                      upsert_cognition);
  if (ctx.Done()) return;
  log_.Info("inproc.rebuild.complete");
}

}  // namespace mavrel::vectorstore
