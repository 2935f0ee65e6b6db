// The vector rows of the memory tables, as every writer builds them (episodic store, the
// stores' database jobs), and the one-table synchronisation pass that both vector back ends
// run over the rows still marked unsynced. Thread-safe (no shared state).
#ifndef MAVREL_MEMORY_VECTORSTORE_MEMORY_ROWS_H_
#define MAVREL_MEMORY_VECTORSTORE_MEMORY_ROWS_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// Sets "vector_synced" to `synced` on the rows of `ids`, without touching "updated_at". Marking
// them synced also drops a refusal mark they carry.
Status MarkVectorSynced(const Context& ctx, db::Database* database, MemoryTable table,
                        const std::vector<std::string>& ids, bool synced = true);

// What the endpoint made of one row of a batch (its two texts).
struct RowEmbedding {
  enum class Outcome { kNotAsked, kEmbedded, kRefused };
  Outcome outcome = Outcome::kNotAsked;
  std::vector<float> content;  // kEmbedded: a usable vector of the first text
  std::vector<float> second;   // kEmbedded: the second text's, or the first's when unusable
  std::string reason;          // kRefused: the endpoint's answer
};
struct BatchEmbedding {
  std::vector<RowEmbedding> rows;  // one per row, in order
  // Set when the endpoint failed as a whole (unreachable, failing every text, cancelled): the
  // rows still kNotAsked were not settled and stay as they are.
  std::optional<Error> outage;
};

// Embeds a batch of rows, two texts each. When the batch call fails, or answers no usable
// vector for a row, the endpoint is first asked for a short probe text: when that fails too the
// endpoint is down (an outage); otherwise each row is asked for alone, and a row that it still
// refuses is kRefused while the others are embedded. A row whose own call fails without a
// definite answer (no connection, 429, 5xx) is refused only when a probe right after it
// succeeds. Rows after an outage stay kNotAsked.
BatchEmbedding EmbedRows(const Context& ctx, RebuildEmbedder* embedder,
                         const std::vector<std::array<std::string, 2>>& texts);

// How the database jobs treat refused rows.
struct RefusalPolicy {
  // The wait before a refused row is asked for again; it doubles with every refusal in a row,
  // up to `max_backoff`.
  std::chrono::seconds backoff{std::chrono::hours(1)};
  std::chrono::seconds max_backoff{std::chrono::hours(24)};
  // The clock of the back-off (default: the system clock).
  std::function<models::Time()> now;
};

// How one back end runs the synchronisation pass.
struct SyncPassOptions {
  std::string log_prefix;  // "inproc" or "milvus": keys read "<prefix>.sync.episodic.done"
  logging::Logger log;
  std::chrono::milliseconds pause{200};
  int batch_size = 50;
  RefusalPolicy refusals;
  std::function<Status(const Context&, std::string_view collection,
                       const std::vector<VectorRow>& rows)>
      upsert;
  // Optional: given a batch's stored rows (synced flag set) after their vectors were written and
  // before they are marked; a failure ends the pass with the rows unmarked.
  std::function<Status(const Context&, const std::vector<models::EpisodicMemoryRecord>&)> episodic_stored;
  std::function<Status(const Context&, const std::vector<models::CognitiveNode>&)> cognition_stored;
};

// Embeds, upserts and marks synced every row of the table whose "vector_synced" is false,
// oldest first ("created_at", then "id"), one batch at a time. A row the endpoint refuses (see
// EmbedRows) is marked refused with the reason and skipped, and is not asked for again before
// its back-off ends or the embedder's settings or the row's texts change; one WARN
// "<prefix>.sync.<table>.refused_embeddings" with "count", "first_id" and "err" reports the
// refusals of the pass. An outage of the endpoint, a failed query, upsert or mark ends the pass
// with that error after the rows embedded so far are stored. Returns the number of rows stored.
Result<int64_t> SyncUnsyncedTable(const Context& ctx, MemoryTable table, db::Database* database,
                                  RebuildEmbedder* embedder, const SyncPassOptions& options);

// How the rebuild runs over one table.
struct RebuildOptions {
  std::string log_key;  // "inproc.rebuild.episodic" or "inproc.rebuild.cognition"
  logging::Logger log;
  std::chrono::milliseconds pause{200};
  int batch_size = 30;
  RefusalPolicy refusals;
  std::function<Status(const Context&, const std::vector<VectorRow>& rows)> upsert;
};
enum class RebuildEnd { kDone, kOutage, kCancelled };

// Re-embeds and upserts every row of the table, synced or not, in pages by offset. A row that
// does not reach the index leaves it marked unsynced, so that the synchronisation indexes it
// later: refused rows (also marked refused, as by the synchronisation), rows of a failed upsert,
// and after an outage or a failed query every row not yet handled. Reports through the log.
RebuildEnd RebuildTable(const Context& ctx, MemoryTable table, db::Database* database,
                        RebuildEmbedder* embedder, const RebuildOptions& options);

// Marks every row of the table unsynced (the rows a rebuild never reached).
Status MarkAllUnsynced(const Context& ctx, db::Database* database, MemoryTable table);

}  // namespace mavrel::vectorstore

#endif  // MAVREL_MEMORY_VECTORSTORE_MEMORY_ROWS_H_
