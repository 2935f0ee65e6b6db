// MilvusVectorStore: the persistent vector store on a vector-database server. Memory writes its
// episodic and cognition vectors and JSON copies of its rows to three collections; the
// applications index builds a second instance and uses only the applications collection.
//
// Thread-safe: Upsert, Search and Delete run concurrently; the ensure and reset steps keep the
// per-collection flags under a state lock of their own.
#ifndef MAVREL_MEMORY_VECTORSTORE_MILVUS_STORE_H_
#define MAVREL_MEMORY_VECTORSTORE_MILVUS_STORE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "src/logging/logging.h"
#include "src/memory/vectorstore/milvus_client.h"
#include "src/memory/vectorstore/memory_rows.h"
#include "src/memory/vectorstore/milvus_records.h"
#include "src/memory/vectorstore/vector_store.h"
#include "src/models/memory.h"

namespace mavrel::db {
class Database;
}

namespace mavrel::vectorstore {

inline constexpr char kMemoryRecordsCollection[] = "mavrel_memory_records";

// How the synchronisation task paces itself; tests replace the wait between steps.
struct MilvusSyncOptions {
  // Waits for the next step; false when `ctx` ended. Default: 300 s.
  std::function<bool(const Context& ctx)> wait_next;
  // Pause between export batches.
  std::chrono::milliseconds batch_pause{200};
  // When the export asks again for a row the endpoint refused.
  RefusalPolicy refusals;
};

// The identity of the vector configuration: SHA-256 hex of "milvus-memory-v1", the URI and the
// database name (both trimmed), "true"/"false" for TLS, the embedding endpoint without trailing
// "/", the model and the dimension, joined by NUL. Credentials are left out on purpose: a new
// password must not force a rebuild.
std::string MilvusVectorFingerprint(std::string_view uri, std::string_view db_name, bool tls,
                                    std::string_view api_base, std::string_view model, int dim);

class MilvusVectorStore : public VectorStore, public BackendDescriptor {
 public:
  // Unconnected, nothing checked. `config` carries the address, credentials and time-outs;
  // `opener` defaults to the REST client.
  MilvusVectorStore(MilvusConnectConfig config, int dim, std::string fingerprint,
                    MilvusClientOpener opener = nullptr);
  ~MilvusVectorStore() override;

  Status Close() override;
  Status Connect(const Context& ctx) override;
  Status Delete(const Context& ctx, std::string_view collection, std::string_view id_field,
                const std::vector<std::string>& ids) override;
  Status EnsureCollections(const Context& ctx) override;
  bool Ready() const override;
  Status Reset(const Context& ctx) override;
  Result<std::vector<VectorHit>> Search(const Context& ctx, std::string_view collection,
                                        const std::vector<float>& query, int top_k,
                                        std::string_view vector_field, std::string_view filter,
                                        const std::vector<std::string>& output_fields) override;
  Status Upsert(const Context& ctx, std::string_view collection,
                const std::vector<VectorRow>& rows) override;

  std::string BackendName() const override { return "milvus"; }
  bool Persistent() const override { return true; }

  // Creates or verifies, indexes and loads "mavrel_applications".
  Status EnsureApplicationCollection(const Context& ctx);

  // Starts the background task that keeps the collections in step with the database
  // (replacing a running one); nothing without a database, an embedder or a connection.
  // Always succeeds.
  Status StartSyncFromDB(const Context& ctx, db::Database* database, RebuildEmbedder* embedder);
  void SetSyncOptions(MilvusSyncOptions options);

  // One preparation of the sync state: fingerprint check, marks, count reconciliation, the
  // recorded fingerprint.
  Status PrepareSyncState(const Context& ctx, db::Database* database);
  // The entities of a collection by a strong "count(*)" query.
  Result<int64_t> CollectionCount(const Context& ctx, const std::string& collection);
  // Embeds and exports the rows still marked unsynced.
  Status SyncUnsyncedFromDB(const Context& ctx, db::Database* database, RebuildEmbedder* embedder);

  // Copies of one database row into "mavrel_memory_records", the row's synced flag set in the
  // copy (the caller's row is not changed); "milvus not connected" before Connect. Episodic
  // memories and nodes are stamped with their update time, or their creation time when that is
  // unset; edges with their creation time.
  Status UpsertEpisodicRecord(const Context& ctx, models::EpisodicMemoryRecord r);
  Status UpsertCognitiveNode(const Context& ctx, models::CognitiveNode n);
  Status UpsertCognitiveEdge(const Context& ctx, models::CognitiveEdge e);
  // Writes record rows in one call.
  Status UpsertMemoryRecords(const Context& ctx, const std::vector<MemoryRecordRow>& rows);
  // Fills a new record collection from the database: every episodic memory and node as stored,
  // every edge (marking the unsynced ones synced), 500 rows a call.
  Status BackfillAllPayloadsFromDB(const Context& ctx, db::Database* database);
  // Copies the memory kept on the server into the database: the record collection, or the
  // older layout's two vector collections when the server has no record collection. Imported
  // episodic memories and nodes replace database rows that are not newer than the copy; edges
  // always replace; nothing is deleted. Nothing without a database or a connection.
  Status ImportRecordsToDB(const Context& ctx, db::Database* database);

  const std::string& fingerprint() const { return fingerprint_; }
  int dim() const { return dim_; }
  // Whether this instance created (or reset) the collection.
  bool Changed(const std::string& collection) const;
  // Whether this instance has ensured the collection.
  bool CollectionReady(const std::string& collection) const;

  // Columns of `rows` as they go to the server: names from the first row (its key first), each
  // column's kind from the first value of the name.
  static std::vector<MilvusColumn> RowsToColumns(const std::vector<VectorRow>& rows, int dim);

 protected:
  // Drops and recreates the episodic and cognition collections (the first failure returned).
  Status ResetVectorCollections(const Context& ctx);
  // The open client or nullptr; the caller must hold no lock of the store.
  std::shared_ptr<MilvusClient> client() const;
  const logging::Logger& log() const { return log_; }

 private:
  struct CollectionSpec {
    std::string name;
    std::vector<MilvusFieldSchema> fields;
    std::vector<std::string> compared_vectors;  // dims compared with dim_
    bool memory = true;                         // sets `changed`
    bool index_failure_fatal = false;
  };

  CollectionSpec EpisodicSpec() const;
  CollectionSpec CognitionSpec() const;
  CollectionSpec MemoryRecordsSpec() const;
  CollectionSpec ApplicationsSpec() const;
  Status EnsureCollection(const Context& ctx, const CollectionSpec& spec);
  Result<bool> CheckOrCreate(const Context& ctx, MilvusClient& client, const CollectionSpec& spec);
  bool VerifySchema(const Context& ctx, MilvusClient& client, const CollectionSpec& spec);
  Status DropForReset(const Context& ctx, const std::vector<std::string>& names, bool stop_on_error);
  Status ReconcileVectorCounts(const Context& ctx, db::Database* database);
  void SyncTask(const Context& ctx, db::Database* database, RebuildEmbedder* embedder,
                MilvusSyncOptions options);
  void StopSync();
  Status ExportUnsynced(const Context& ctx, db::Database* database, RebuildEmbedder* embedder,
                        const MilvusSyncOptions& options);
  // Record copies of edges: every edge (`all`), or those still marked unsynced; the copied
  // unsynced ones are marked synced.
  Status BackfillEdgePayloads(const Context& ctx, db::Database* database, bool all);
  // Reads a collection in pages of 500 by ascending key.
  Status IterateCollection(const Context& ctx, const std::string& collection, const std::string& key_field,
                           const std::vector<std::string>& output_fields,
                           const std::function<Status(const std::vector<MilvusResultColumn>&, size_t)>& page_handler);
  Result<std::vector<std::string>> LegacyFields(const Context& ctx, const std::string& collection,
                                                const std::vector<std::string>& wanted);
  Status ImportLegacyCollections(const Context& ctx, db::Database* database);

  const MilvusConnectConfig config_;
  const int dim_;
  const std::string fingerprint_;
  const MilvusClientOpener opener_;
  const logging::Logger log_;

  mutable std::mutex state_mu_;  // guards ready_, client_, coll_ready_, changed_
  bool ready_ = false;
  std::shared_ptr<MilvusClient> client_;
  std::map<std::string, bool> coll_ready_;
  std::map<std::string, bool> changed_;

  std::mutex sync_mu_;  // guards sync_stop_, sync_threads_, sync_options_
  std::optional<CancelFunc> sync_stop_;
  std::vector<std::thread> sync_threads_;
  MilvusSyncOptions sync_options_;
};

// The store the shell builds from its settings.
std::unique_ptr<MilvusVectorStore> NewMilvusVectorStore(std::string uri, std::string username,
                                                        std::string password, std::string api_key,
                                                        std::string db_name, bool tls, int dim,
                                                        std::string fingerprint);

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_MILVUS_STORE_H_
