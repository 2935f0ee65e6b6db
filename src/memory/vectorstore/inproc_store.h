// InProcessVectorStore: every row in memory, searched by an exact scan of cosine similarity.
// Given a directory it keeps "snapshot.gob" and "meta.json" there, rewritten after every
// change and read back by Connect, so that vectors survive a restart; two background jobs fill
// it from the database (StartSyncFromDB, RebuildFromDB).
//
// Thread safety: safe for concurrent use. Searches share a read lock; a change edits memory
// under the write lock and then waits, holding no lock, for the one file writer, so searches
// never wait for a flush to disk. Changes queued behind a running write share the next write
// and its result. Stored vectors are immutable and shared by reference with the writer.
//
//   InProcessVectorStore store(1536, {.path = data_dir + "/vectorstore"});
//   store.Connect(ctx);
//   MAVREL_RETURN_IF_ERROR(store.Upsert(ctx, kEpisodicCollection, rows));
//   auto hits = store.Search(ctx, kEpisodicCollection, query, 10, "memory_vector", "", {});
#ifndef MAVREL_MEMORY_VECTORSTORE_INPROC_STORE_H_
#define MAVREL_MEMORY_VECTORSTORE_INPROC_STORE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/task.h"
#include "src/base/work_pool.h"
#include "src/logging/logging.h"
#include "src/memory/vectorstore/memory_rows.h"
#include "src/memory/vectorstore/vector_store.h"

namespace mavrel::db {
class Database;
}

namespace mavrel::vectorstore {

inline constexpr char kInProcessBackend[] = "in-process";
inline constexpr char kSnapshotFile[] = "snapshot.gob";
inline constexpr char kMetaFile[] = "meta.json";

struct InProcessOptions {
  // Directory of the snapshot files; empty keeps the rows in memory only.
  std::string path;
  // EmbeddingKey() of the embedder whose vectors the store holds. When set it is written to
  // meta.json as "embedding", and a meta.json that records another key is refused (the store
  // starts empty, HasSnapshot is false). A meta.json without the key loads as before.
  std::string embedding_key;
  // Pause between two batches of the database jobs.
  std::chrono::milliseconds batch_pause{200};
  // Interval of the synchronisation job's later passes.
  std::chrono::seconds sync_interval{300};
  // Waits for the synchronisation's next pass; false when `ctx` ended. Default: sync_interval.
  std::function<bool(const Context& ctx)> wait_next;
  // When the database jobs ask again for a row the endpoint refused.
  RefusalPolicy refusals;
};

class InProcessVectorStore : public VectorStore, public BackendDescriptor {
 public:
  InProcessVectorStore(int dimension, InProcessOptions options = {});
  ~InProcessVectorStore() override;
  InProcessVectorStore(const InProcessVectorStore&) = delete;
  InProcessVectorStore& operator=(const InProcessVectorStore&) = delete;

  // Never fails: a snapshot that cannot be loaded is logged and the store starts empty.
  Status Connect(const Context& ctx) override;
  // Cancels and waits for the jobs, writes what is still dirty (ignoring a failure) and leaves
  // the store not ready; the rows stay in memory. Never fails.
  Status Close() override;
  Status Delete(const Context& ctx, std::string_view collection, std::string_view id_field,
                const std::vector<std::string>& ids) override;
  Status EnsureCollections(const Context& ctx) override;
  bool Ready() const override;
  Status Reset(const Context& ctx) override;
  // A top K of 0 or less returns every row. Rows of equal similarity keep their list order.
  // The filter is applied to the rows' scalar fields before ranking.
  Result<std::vector<VectorHit>> Search(const Context& ctx, std::string_view collection,
                                        const std::vector<float>& query, int top_k,
                                        std::string_view vector_field, std::string_view filter,
                                        const std::vector<std::string>& output_fields) override;
  Status Upsert(const Context& ctx, std::string_view collection,
                const std::vector<VectorRow>& rows) override;

  std::string BackendName() const override { return kInProcessBackend; }
  bool Persistent() const override { return !path_.empty(); }

  const std::string& Path() const { return path_; }
  int dimension() const { return dim_; }
  // True when meta.json in the directory parses, records the store's dimension and does not
  // record another embedding key. Does not look at snapshot.gob.
  bool HasSnapshot() const;
  // Distinct row ids over every collection and vector field.
  size_t LoadedRowCount() const;
  // Whether changes are waiting for a successful write.
  bool Dirty() const;

  // Starts the database synchronisation job (a pass at once, then one per sync_interval) when
  // the store has a directory, is ready and both collaborators are given; otherwise does
  // nothing. `database` and `embedder` are not owned and must outlive the job (Close waits for
  // it). The context is not used: the job runs until Close or the next call replaces it.
  Status StartSyncFromDB(const Context& ctx, db::Database* database, RebuildEmbedder* embedder);
  // Starts one rebuild pass over both tables when both collaborators are given. A row it
  // cannot index is left unsynced for the synchronisation job. `on_complete` runs on the job
  // when the pass has gone over both tables (not when it was cancelled).
  void RebuildFromDB(const Context& ctx, db::Database* database, RebuildEmbedder* embedder,
                     std::function<void()> on_complete = {});

  // Called by the file writer after the snapshot is written and before it is moved into place.
  void TEST_SetWriteBarrier(std::function<void()> barrier);

 private:
  struct StoredVector {
    std::vector<float> data;
    double sum_squares = 0;
  };
  struct Row {
    std::string id;
    std::shared_ptr<const StoredVector> vec;
    std::shared_ptr<const Fields> fields;  // may be null
  };
  using RowPtr = std::shared_ptr<const Row>;
  // What a scan reads of a row, side by side in list order: a scan that went through each
  // row's two heap blocks to find its vector spent as long on those misses as on the vectors.
  // The pointer lives as long as the row in `rows` at the same position.
  struct ScanEntry {
    const float* data = nullptr;
    size_t size = 0;
    double sum_squares = 0;
  };
  struct FieldList {
    std::vector<RowPtr> rows;
    std::unordered_map<std::string, size_t> index;  // id -> position in rows
    std::vector<ScanEntry> scan;                    // one per row, same positions

    // Adds the row at the end, or replaces the one of the same id in its place.
    void Put(RowPtr row);
    // Replaces every row by `kept`, in that order.
    void Assign(std::vector<RowPtr> kept);
  };
  using Collection = std::map<std::string, FieldList, std::less<>>;
  using RowMap = std::map<std::string, Collection, std::less<>>;
  // What the file writer writes: the rows by reference and the change count they reflect.
  struct Capture {
    uint64_t generation = 0;
    std::vector<std::tuple<std::string, std::string, std::vector<RowPtr>>> lists;
  };
  enum class JobKind { kSync, kRebuild };

  Status Load();
  // Waits until a write that includes change `generation` has been attempted and returns its
  // result; starts that write when no other write is running.
  Status Flush(uint64_t generation);
  Capture CaptureRows() const;
  Status WriteFiles(const Capture& capture);
  Status WriteMeta();
  void StartJob(JobKind kind, std::function<void(const Context&)> body);

  void SyncJob(const Context& ctx, db::Database* database, RebuildEmbedder* embedder);
  Status SyncPass(const Context& ctx, db::Database* database, RebuildEmbedder* embedder);
  // False when cancelled before both tables were gone over.
  bool RebuildJob(const Context& ctx, db::Database* database, RebuildEmbedder* embedder);
  Status UpsertForJob(const Context& ctx, std::string_view collection,
                      const std::vector<VectorRow>& rows);

  const int dim_;
  const std::string path_;
  const InProcessOptions options_;
  const logging::Logger log_;

  mutable std::shared_mutex mu_;
  bool ready_ = false;       // GUARDED_BY(mu_)
  RowMap rows_;              // GUARDED_BY(mu_)
  uint64_t generation_ = 0;  // GUARDED_BY(mu_); advanced by every change

  // The file writer.
  mutable std::mutex write_mu_;
  std::condition_variable write_cv_;
  bool writing_ = false;           // GUARDED_BY(write_mu_)
  uint64_t durable_ = 0;           // GUARDED_BY(write_mu_); generation last written whole
  uint64_t attempts_ = 0;          // GUARDED_BY(write_mu_); writes finished so far
  uint64_t attempted_ = 0;         // GUARDED_BY(write_mu_); generation of the last write
  Status attempt_result_;          // GUARDED_BY(write_mu_)
  std::function<void()> barrier_;  // GUARDED_BY(write_mu_)

  // Threads that help a search scan a large field; started by the first such scan.
  const std::unique_ptr<WorkPool> scan_pool_;
  // Snapshot writes under way; a scan then leaves one core to the writer.
  std::atomic<int> snapshot_writes_{0};

  // The background jobs.
  std::mutex jobs_mu_;
  CancelFunc sync_cancel_;                  // GUARDED_BY(jobs_mu_)
  CancelFunc rebuild_cancel_;               // GUARDED_BY(jobs_mu_)
  std::unique_ptr<TaskGroup> jobs_;         // GUARDED_BY(jobs_mu_); last: stops first
};

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_INPROC_STORE_H_
