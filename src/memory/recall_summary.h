// RecallMemorySummary: condenses the raw results of a recall (episodic memories, memories
// about a person, a cognition context) into an answer to the recall query with the model,
// citing short reference ids ("E1", "S1", "C1", "R1"). The model gets one JSON document of
// references, filled in a fixed order up to a character budget, and fixed rules.
//
// Thread safety: safe for concurrent use; no state besides the model (not owned).
#ifndef MAVREL_MEMORY_RECALL_SUMMARY_H_
#define MAVREL_MEMORY_RECALL_SUMMARY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/types.h"
#include "src/memory/cognition.h"
#include "src/memory/learning.h"
#include "src/memory/recall_result.h"

namespace mavrel::memory {

inline constexpr char kRecallSummaryPurpose[] = "recall_memory_summary";

struct RecallSummaryOptions {
  int max_input_chars = 0;    // 0 or less: 24000; clamped to 4000..120000
  int max_output_tokens = 0;  // 0 or less: 700; clamped to 128..4096
  std::string chain_id;
  std::string node_id;
  std::vector<nlohmann::json> nearby_chain_nodes;  // context only, never cited
};

struct RecallSummaryResult {
  std::string output;
  std::string purpose;
  std::string model_id;
  std::optional<llm::TokenUsage> usage;
  int64_t input_characters = 0;  // code points of the document sent
  bool input_truncated = false;
};

// The reference document and what it cost.
struct RecallSummaryPayload {
  std::string document;
  int64_t characters = 0;
  bool truncated = false;
};

class RecallMemorySummary {
 public:
  explicit RecallMemorySummary(LearningModel* model) : model_(model) {}

  // Errors: "recall summary LLM is unavailable", "recall summary has no references",
  // "marshal recall summary payload: …", "recall summary LLM call: …" (the cause kept),
  // "recall summary LLM returned empty content".
  Result<RecallSummaryResult> Summarize(const Context& ctx, std::string_view query,
                                        const std::vector<MemoryRecallResult>& episodic,
                                        const std::vector<MemoryRecallResult>& social,
                                        const CognitionContext* cognition,
                                        const RecallSummaryOptions& options);

 private:
  LearningModel* const model_;
};

// The budgets after defaults and clamps.
int RecallSummaryInputChars(int max_input_chars);
int RecallSummaryOutputTokens(int max_output_tokens);
// The nine-line system prompt.
const std::string& RecallSummarySystemPrompt();

// The reference document under `max_chars` code points. An entry stays when the document with
// it fits; the budget test keeps a running count of each added entry's serialised code points
// (and its comma). `reserialize_each_entry` measures the whole document again per entry
// instead; both give the same document (for tests and benchmarks).
Result<RecallSummaryPayload> BuildRecallSummaryPayload(
    std::string_view query, const std::vector<MemoryRecallResult>& episodic,
    const std::vector<MemoryRecallResult>& social, const CognitionContext* cognition,
    const std::vector<nlohmann::json>& nearby, int max_chars, bool reserialize_each_entry = false);

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_RECALL_SUMMARY_H_
