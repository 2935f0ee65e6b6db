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
// Runs body in the job group under a context of its own. There is one cancel handle for each kind
// of job, so starting a job replaces a running one of its own kind and leaves the other kind
// alone; jobs_mu_ keeps two starts from mixing up the handles.
void InProcessVectorStore::StartJob(JobKind kind, std::function<void(const Context&)> body) {
  std::lock_guard l(jobs_mu_);
  CancelFunc& handle = kind == JobKind::kSync ? sync_cancel_ : rebuild_cancel_;
  handle();  // a running job of the same kind stops at its next check; it is not awaited
  // Derived from the group's context, so that Close ends every job as well.
  auto [ctx, cancel] = WithCancel(jobs_->context());
  handle = cancel;
  const char* name = kind == JobKind::kSync ? "inproc.sync" : "inproc.rebuild";
  // The context the group passes in is ignored in favour of the derived one, since only that one
  // is also cancelled by the handle.
  jobs_->GoSafe(name, [ctx = ctx, body = std::move(body)](const Context&) { body(ctx); });
}

// Writes a job's rows by the same route as any other caller, so they follow the same rules for
// ids, order and snapshots.
Status InProcessVectorStore::UpsertForJob(const Context& ctx, std::string_view collection,
                                          const std::vector<VectorRow>& rows) {
  return Upsert(ctx, collection, rows);
}

// Returns before any row is read. A store without a path, a null argument or a store that is not
// ready makes this a successful no-op. The caller's context is not used, as the job outlives the
// call; database and embedder are held as plain pointers and must outlive the job.
Status InProcessVectorStore::StartSyncFromDB(const Context&, db::Database* database,
                                             RebuildEmbedder* embedder) {
  if (path_.empty() || database == nullptr || embedder == nullptr || !Ready()) return OK();
  StartJob(JobKind::kSync, [this, database, embedder](const Context& ctx) {
    SyncJob(ctx, database, embedder);
  });
  log_.Info("inproc.sync.scheduled", {{"path", path_}});
  return OK();
}

// Unlike the synchronisation this needs no path. on_complete runs on the job's thread, and not at
// all when the rebuild was cancelled.
void InProcessVectorStore::RebuildFromDB(const Context&, db::Database* database,
                                         RebuildEmbedder* embedder, std::function<void()> on_complete) {
  if (database == nullptr || embedder == nullptr) return;
  StartJob(JobKind::kRebuild, [this, database, embedder, on_complete = std::move(on_complete)](const Context& ctx) {
    if (RebuildJob(ctx, database, embedder) && on_complete) on_complete();
  });
}

// The tables go one after the other, and an error in the episodic table ends the pass before the
// cognition table is looked at.
Status InProcessVectorStore::SyncPass(const Context& ctx, db::Database* database,
                                      RebuildEmbedder* embedder) {
  SyncPassOptions o{
      .log_prefix = "inproc",
      .log = log_,
      .pause = options_.batch_pause,
      .batch_size = 50,
      .refusals = options_.refusals,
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
  // A failed pass (the endpoint down, the database busy) leaves its rows unsynced; the job goes
  // on, and the next pass comes on schedule.
  const char* failed_key = "inproc.sync.failed";
  for (;;) {
    Status pass = SyncPass(ctx, database, embedder);
    // Checked before logging, so that a pass cut short by cancellation is not reported as a
    // failure.
    if (ctx.Done()) return;
    if (!pass) log_.Warn(failed_key, {{"err", pass.error()}});
    failed_key = "inproc.sync.compensate_failed";
    // The first pass runs at once and the wait comes after it. wait_next, when set, takes the
    // place of the timed wait; a false answer from either ends the job.
    const bool next = options_.wait_next ? options_.wait_next(ctx) : ctx.WaitFor(options_.sync_interval);
    if (!next || ctx.Done()) return;
  }
}

// Returns false only when cancelled. An outage still counts as complete, because the rows not
// reached are marked for the synchronisation.
bool InProcessVectorStore::RebuildJob(const Context& ctx, db::Database* database,
                                      RebuildEmbedder* embedder) {
  RebuildOptions o{.log = log_, .pause = options_.batch_pause, .refusals = options_.refusals};
  o.log_key = "inproc.rebuild.episodic";
  o.upsert = [&](const Context& c, const std::vector<VectorRow>& rows) {
    return UpsertForJob(c, kEpisodicCollection, rows);
  };
  const RebuildEnd episodic = RebuildTable(ctx, MemoryTable::kEpisodic, database, embedder, o);
  if (episodic == RebuildEnd::kCancelled || ctx.Done()) return false;
  if (episodic == RebuildEnd::kOutage) {
    // The nodes were not reached: the synchronisation indexes them once the endpoint is back.
    if (Status st = MarkAllUnsynced(Context::Background(), database, MemoryTable::kCognition); !st) {
      log_.Warn("inproc.rebuild.cognition.mark_failed", {{"offset", 0}, {"err", st.error()}});
    }
  } else {
    o.log_key = "inproc.rebuild.cognition";
    o.upsert = [&](const Context& c, const std::vector<VectorRow>& rows) {
      return UpsertForJob(c, kCognitionCollection, rows);
    };
    // An outage in this second table needs no handling here, as RebuildTable has already marked
    // what it did not reach.
    if (RebuildTable(ctx, MemoryTable::kCognition, database, embedder, o) == RebuildEnd::kCancelled ||
        ctx.Done()) {
      return false;
    }
  }
  log_.Info("inproc.rebuild.complete");
  return true;
}

}  // namespace mavrel::vectorstore
