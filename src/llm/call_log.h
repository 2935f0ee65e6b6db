// The call log: one llm_call_logs row per attempt of a model call that reached a provider, with
// bounded excerpts of what was sent and received, and the pruning of old rows.
//
// The excerpt functions are pure and thread-safe. CallLogWriter takes finished rows off the
// caller's path: Enqueue() never blocks (a full queue drops the row with a warning), except that
// the row of an attempt that answered is written on the caller's thread rather than dropped
// (EnqueueOrWrite), so that a node can always be linked to it; one writer task inserts the rows
// and prunes the table at most once per interval. CallLogWriter is safe
// for concurrent use; the database, settings reader and clock are not owned and must outlive it.
#ifndef MAVREL_LLM_CALL_LOG_H_
#define MAVREL_LLM_CALL_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/task.h"
#include "src/llm/settings_reader.h"
#include "src/llm/types.h"
#include "src/logging/logging.h"
#include "src/models/llm.h"

namespace mavrel::db {
class Database;
}

namespace mavrel::llm {

inline constexpr std::string_view kLogEnabledKey = "llm.logging.enabled";
inline constexpr std::string_view kLogRetentionDaysKey = "llm.logging.retention_days";
inline constexpr std::string_view kLogMaxRowsKey = "llm.logging.max_rows";
inline constexpr std::string_view kLogMaxPruneBatchRowsKey = "llm.logging.max_prune_batch_rows";
inline constexpr std::string_view kLogPruneIntervalKey = "llm.logging.prune_interval_seconds";
inline constexpr std::string_view kLogMaxRequestMessagesKey =
    "llm.logging.max_request_messages_bytes";
inline constexpr std::string_view kLogMaxRequestToolsKey = "llm.logging.max_request_tools_bytes";
inline constexpr std::string_view kLogMaxResponseContentKey =
    "llm.logging.max_response_content_bytes";
inline constexpr std::string_view kLogMaxResponseToolCallsKey =
    "llm.logging.max_response_tool_calls_bytes";
inline constexpr std::string_view kLogMaxResponseRawKey = "llm.logging.max_response_raw_bytes";
inline constexpr std::string_view kLogMaxErrorBytesKey = "llm.logging.max_error_bytes";
inline constexpr int64_t kDefaultLogLimit = 2048;
// The request messages are what an opened row is read for: the bound holds a whole prompt of a
// think (about 100 KB at the defaults), so a row shows what the model was sent. The log's
// retention (days and rows) bounds what the rows take together.
inline constexpr int64_t kDefaultRequestMessagesLogLimit = 256 * 1024;

// --- Excerpts. For every limit: 0 gives nothing, a negative limit means no limit. ---

// The longest prefix of at most `max_bytes` bytes that is valid UTF-8 (stops before the first
// invalid byte).
std::string ValidUTF8Prefix(std::string_view text, size_t max_bytes);
// `text` cut to `limit` bytes with the suffix "\n[truncated %d bytes]"; never splits a rune.
// A limit of 0 or less, or an empty text, gives "".
std::string TruncateStringBytes(std::string_view text, int64_t limit);
// A text column: 0 gives "", negative the whole text, otherwise TruncateStringBytes.
std::string LogString(std::string_view text, int64_t limit);
// {"original_bytes","preview","truncated"} for a JSON text longer than `limit`, its preview
// shrunk until the object fits (or the preview is empty).
std::string TruncatedJSONPreview(std::string_view json_text, int64_t limit);
// The JSON text of `value`, or its preview object when longer than `limit`; "" for limit 0.
std::string LogJSON(const nlohmann::ordered_json& value, int64_t limit);
// The request's tool list as JSON within `limit` (LogJSON of the list).
std::string LogToolsJSON(const std::vector<ToolDefinition>& tools, int64_t limit);
// Raw answer bytes: the preview object when too long, the bytes when they are JSON, else the
// JSON excerpt of the bytes taken as a text.
std::string LogRawJSON(std::string_view raw, int64_t limit);
// The request messages: whole, compacted, or a one-message notice, within `limit`.
std::string LogMessagesJSON(const std::vector<ModelMessage>& messages, int64_t limit);
// More than 8 messages: the first, a notice of the omitted ones and the last 6; every content
// and tool call cut to a per-message budget of (limit-256)/n bytes, at least 80.
std::vector<ModelMessage> CompactMessagesForLog(const std::vector<ModelMessage>& messages,
                                                int64_t limit);

// The byte limits and switch of the call log, read from the settings (defaults without them).
struct CallLogSettings {
  bool enabled = true;
  int64_t max_request_messages_bytes = kDefaultRequestMessagesLogLimit;
  int64_t max_request_tools_bytes = kDefaultLogLimit;
  int64_t max_response_content_bytes = kDefaultLogLimit;
  int64_t max_response_tool_calls_bytes = kDefaultLogLimit;
  int64_t max_response_raw_bytes = kDefaultLogLimit;
  int64_t max_error_bytes = kDefaultLogLimit;

  static CallLogSettings Read(const SettingsReader* settings);
};

// Reading of setting values as the settings store converts them: numbers (truncated), numeric
// texts (leading digits), flags; `fallback` for anything else or a missing reader/key.
int64_t SettingInt(const SettingsReader* settings, std::string_view key, int64_t fallback);
double SettingFloat(const SettingsReader* settings, std::string_view key, double fallback);
bool SettingBool(const SettingsReader* settings, std::string_view key, bool fallback);

// One attempt as the call paths hand it to the log.
struct CallAttempt {
  const models::ModelConfig* candidate = nullptr;  // REQUIRED
  const CompleteRequest* request = nullptr;        // REQUIRED
  int64_t latency_ms = 0;
};

// The row of one attempt (id and created_at are left to the insert). `answer` and `err` may
// both be given (a partial streamed answer that failed).
models::LLMCallLog BuildCallLogRow(std::string_view purpose, const ModelResponse* answer,
                                   const std::optional<Error>& err, const CallOptions& options,
                                   const CallAttempt& attempt, const CallLogSettings& limits);

// Fills outcome, error_code and the time-out columns from `err`.
void PopulateCallOutcome(const Error& err, models::LLMCallLog* row);

class CallLogWriter {
 public:
  struct Options {
    size_t queue_capacity = 1024;
    const Clock* clock = nullptr;  // nullptr: the real clock
  };

  CallLogWriter(db::Database* database, const SettingsReader* settings, Options options);
  ~CallLogWriter();  // Stop()
  CallLogWriter(const CallLogWriter&) = delete;
  CallLogWriter& operator=(const CallLogWriter&) = delete;

  // Starts the writer task; later calls do nothing.
  void Start();
  // Queues a row; false when the writer has stopped, or (with a warning) when the queue is full.
  bool Enqueue(models::LLMCallLog row);
  // Queues a row that must not be lost; when the queue is full or the writer has stopped, the
  // row is written at once on the calling thread.
  void EnqueueOrWrite(models::LLMCallLog row);
  // Waits until every row queued before the call has been written (or `ctx` ends).
  void Flush(const Context& ctx);
  // Writes what is queued, then ends the writer task. Idempotent.
  void Stop();

  // Writes one row now on the calling thread and prunes when due.
  void WriteNow(models::LLMCallLog row);
  // Pruning when the interval since the last one has passed (the time is taken first).
  void MaybePrune();
  // Age rule, then at most one batch by row count.
  Status Prune(const Context& ctx);

 private:
  void Run(const Context& ctx);

  db::Database* db_;
  const SettingsReader* settings_;
  const Clock* clock_;
  const size_t capacity_;
  logging::Logger log_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<models::LLMCallLog> queue_;  // GUARDED_BY(mu_)
  uint64_t enqueued_ = 0;                 // GUARDED_BY(mu_)
  uint64_t written_ = 0;                  // GUARDED_BY(mu_)
  bool started_ = false;                  // GUARDED_BY(mu_)
  bool stopping_ = false;                 // GUARDED_BY(mu_)

  std::mutex prune_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_prune_;  // GUARDED_BY(prune_mu_)

  TaskGroup tasks_;  // last: joined before the rest goes away
};

// Links the newest row of `chain_id` and `purpose` that has no node id to `node_id`. No such row:
// no change. Nothing without a database. A node id that is no UUID is refused.
Status LinkLatestCallLog(db::Database* database, const Context& ctx, std::string_view chain_id,
                         std::string_view node_id, std::string_view purpose);
// Links the row `row_id` to `node_id` unless it has a node id already; no such row: no change.
// A node id that is no UUID is refused.
Status LinkCallLog(db::Database* database, const Context& ctx, std::string_view row_id,
                   std::string_view node_id);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_CALL_LOG_H_
