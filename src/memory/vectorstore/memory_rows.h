// The vector rows of the memory tables, as every writer builds them (episodic store, the
// stores' database jobs), and the one-table synchronisation pass that both vector back ends
// run over the rows still marked unsynced. Thread-safe (no shared state).
#ifndef MAVREL_MEMORY_VECTORSTORE_MEMORY_ROWS_H_
#define MAVREL_MEMORY_VECTORSTORE_MEMORY_ROWS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/logging/logging.h"
#include "src/memory/vectorstore/vector_store.h"
#include "src/models/memory.h"

namespace mavrel::db {
class Database;
}

namespace mavrel::vectorstore {

// Byte limits of the texts in the vector rows.
inline constexpr int kUserNameBytes = 200;
inline constexpr int kContentBytes = 8000;
inline constexpr int kNodeTypeBytes = 50;
inline constexpr int kTitleBytes = 500;

// Whole seconds since the Unix epoch; the storage layer's zero time (an unset field) gives
// the seconds of 0001-01-01T00:00:00Z, -62135596800.
int64_t UnixSeconds(models::Time t);

// A usable embedding: `dimension` elements, at least one not equal to zero (NaN counts).
bool ValidEmbedding(const std::vector<float>& v, int dimension);
// At least one element not equal to zero.
bool HasNonZero(const std::vector<float>& v);

// The name text of an episodic record: its user name when present and not empty, else its
// content.
std::string EpisodicNameText(const models::EpisodicMemoryRecord& r);
// The two texts embedded per row: content then name text cut to 200 bytes (episodic), content
// then whole title (cognition).
std::vector<std::string> EpisodicTexts(const models::EpisodicMemoryRecord& r);
std::vector<std::string> CognitionTexts(const models::CognitiveNode& n);

// The row of "mavrel_episodic_memory". `clean_user_id` runs the user id through SanitizeUTF8.
VectorRow EpisodicVectorRow(const models::EpisodicMemoryRecord& r, std::vector<float> content,
                            std::vector<float> name, bool clean_user_id);
// The row of "mavrel_cognition_nodes".
VectorRow CognitionVectorRow(const models::CognitiveNode& n, std::vector<float> node,
                             std::vector<float> title);

enum class MemoryTable { kEpisodic, kCognition };

// Sets "vector_synced" to `synced` on the rows of `ids`, without touching "updated_at".
Status MarkVectorSynced(const Context& ctx, db::Database* database, MemoryTable table,
                        const std::vector<std::string>& ids, bool synced = true);

// How one back end runs the synchronisation pass.
struct SyncPassOptions {
  std::string log_prefix;  // "inproc" or "milvus": keys read "<prefix>.sync.episodic.done"
  logging::Logger log;
  std::chrono::milliseconds pause{200};
  int batch_size = 50;
  std::function<Status(const Context&, std::string_view collection,
                       const std::vector<VectorRow>& rows)>
      upsert;
  // Optional: given a batch's stored rows (synced flag set) after their vectors were written and
  // before they are marked; a failure ends the pass with the rows unmarked.
  std::function<Status(const Context&, const std::vector<models::EpisodicMemoryRecord>&)> episodic_stored;
  std::function<Status(const Context&, const std::vector<models::CognitiveNode>&)> cognition_stored;
};

// Embeds, upserts and marks synced every row of the table whose "vector_synced" is false,
// oldest first ("created_at", then "id"), one batch at a time. A row whose content vector is
// unusable is left unsynced and skipped while the rest of its batch is stored and marked; one
// WARN "<prefix>.sync.<table>.invalid_embeddings" with "count" and "first_id" reports them at
// the end of the pass. A failed query, embedding call, upsert or mark ends the pass with that
// error. Returns the number of rows stored.
Result<int64_t> SyncUnsyncedTable(const Context& ctx, MemoryTable table, db::Database* database,
                                  RebuildEmbedder* embedder, const SyncPassOptions& options);

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_MEMORY_ROWS_H_
