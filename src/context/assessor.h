// ImportanceAssessor lets the model re-score a chain's nodes: it shows short previews of nodes
// not assessed recently, in batches, asks for one score per node and writes the scores and the
// assessment time into the node rows (table chain_nodes, directly), then brings the new scores
// into the chain store's cached visible list so that the compressor's next plan uses them.
//
// Safe for concurrent use on several chains; its only state is the per-chain time of the last
// assessment, under its own lock (held only to read or write one entry). The database, the
// completer and the chain store must outlive it.
#ifndef MAVREL_CONTEXT_ASSESSOR_H_
#define MAVREL_CONTEXT_ASSESSOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/context/compressor.h"
#include "src/db/database.h"
#include "src/logging/logging.h"
#include "src/models/chain.h"

namespace mavrel::context {

class ChainManager;

// Reads a setting: (context, key, default) → the value, of any JSON kind.
using AssessorSettingsGetter = std::function<nlohmann::json(
    const Context& ctx, std::string_view key, const nlohmann::json& fallback)>;

inline constexpr std::string_view kAssessmentPurpose = "importance_assessment";
inline constexpr double kAssessmentTemperature = 0.2;
inline constexpr size_t kPreviewBytes = 200;

// The fixed instructions in front of the node lines, and the request after them.
extern const std::string_view kAssessmentPromptHead;
extern const std::string_view kAssessmentPromptTail;

// The preview of a node's stored content: the first of "text", "summary", "content",
// "description", "full_text", "error" in its default text form (else the whole object's JSON),
// cut to `limit` bytes (on a character boundary) followed by "...".
std::string NodeContentPreview(std::string_view content_json, size_t limit = kPreviewBytes);
// The boolean "success" of stored content, when it has one.
std::optional<bool> ParseToolSuccess(std::string_view content_json);
// Scores by sequence from the model's reply: the text from its first "[" to its last "]" as a
// JSON array of {"seq", "importance"} (names in any case; a later duplicate wins). Errors:
// "no JSON array found in response", "unmarshal: %w".
Result<std::map<int64_t, double>> ParseAssessmentResponse(std::string_view text);
// The prompt for a batch of rows in ascending sequence order.
std::string AssessmentPrompt(const std::vector<models::ChainNode>& rows);

// Lenient setting conversions.
bool AssessorConfigBool(const nlohmann::json& value, bool fallback);
int64_t AssessorConfigInt(const nlohmann::json& value, int64_t fallback);

class ImportanceAssessor {
 public:
  // `chains` (may be null) receives the written scores for its cache; `clock` may be null.
  ImportanceAssessor(db::Database* db, Completer* llm, ChainManager* chains = nullptr,
                     const Clock* clock = nullptr);

  ImportanceAssessor(const ImportanceAssessor&) = delete;
  ImportanceAssessor& operator=(const ImportanceAssessor&) = delete;

  // The number of nodes scored. Fails only when reading the unassessed nodes fails
  // ("fetch unassessed nodes: %w"); model and update failures are logged.
  Result<int> AssessChain(const Context& ctx, const std::string& chain_id,
                          const AssessorSettingsGetter& settings);

 private:
  Result<std::map<int64_t, double>> AssessBatch(const Context& ctx,
                                                const std::vector<models::ChainNode>& rows);
  int ApplyScores(const Context& ctx, const std::string& chain_id,
                  const std::map<int64_t, double>& scores);

  db::Database* const db_;
  Completer* const llm_;
  ChainManager* const chains_;
  const Clock* const clock_;
  const logging::Logger log_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point> last_assessed_;  // guarded by mu_
};

}  // namespace mavrel::context

#endif  // MAVREL_CONTEXT_ASSESSOR_H_
