// LearningEngine: turns stretches of a thought chain into long-term memory. Episodic learning
// asks the model for first-person memories and stores them in the episodic store; cognition
// learning asks for typed knowledge nodes with relations, drops near-duplicates by title
// similarity and stores the rest in the cognition graph. Per chain, one cursor per kind in
// "memory_learning_state" records how far each has learned. The engine also lets the model
// repair a tool call's arguments with what cognition memory knows (CorrectActionParams).
//
// Thread safety: safe for concurrent use; the engine keeps no state of its own. Cursor marks
// run in one transaction each and an unforced mark only raises a cursor. The collaborators are
// not owned, may be absent (nullptr) and must outlive the engine.
#ifndef MAVREL_MEMORY_LEARNING_H_
#define MAVREL_MEMORY_LEARNING_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/types.h"
#include "src/logging/logging.h"
#include "src/memory/cognition.h"
#include "src/memory/episodic.h"

namespace mavrel::db {
class Database;
}
namespace mavrel::config {
class Manager;
}
namespace mavrel::llm {
class LLMManager;
}

namespace mavrel::memory {

inline constexpr char kEpisodeExtractorPurpose[] = "memory_episode_extractor";
inline constexpr char kCognitionExtractorPurpose[] = "memory_cognition_extractor";
inline constexpr char kToolParamValidatorPurpose[] = "tool_param_validator";
inline constexpr char kToolParamValidatorKey[] = "memory.tool_param_validator.enabled";

// The one call the engine and the recall summary need of the gateway.
class LearningModel {
 public:
  virtual ~LearningModel() = default;
  virtual Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                              const std::vector<llm::ModelMessage>& messages,
                                              const std::vector<llm::CallOption>& options) = 0;
};

// The gateway as a LearningModel; nullptr gives nullptr.
std::unique_ptr<LearningModel> ModelFromManager(llm::LLMManager* manager);

// A chain node as the learning engine reads it (the chain store's node, handed over by the
// brain).
struct LearningNode {
  std::string id;
  int64_t sequence = 0;
  std::string node_type;  // "perception", "thinking", "tool_call", "tool_result", ...
  std::string role;
  nlohmann::json content = nlohmann::json::object();
  std::string created_at;
};

// One batch as the extractor sees it.
struct LearningWindow {
  int64_t last_learned_sequence = 0;
  int64_t from_sequence = 0;
  int64_t to_sequence = 0;
  std::string reason;
  std::string learning_kind;  // "episodic" or "cognition"
  std::vector<std::string> target_node_ids;
};
// {"last_learned_sequence", "from_sequence", "to_sequence", "reason", "learning_kind",
//  "target_node_ids"?}: the list is left out when empty.
nlohmann::ordered_json ToJSON(const LearningWindow& w);

struct LearnEpisodeOptions {
  std::vector<LearningNode> context_nodes;
  LearningWindow window;
  bool learn_episodic = false;
  bool learn_cognition = false;
  std::string cursor_learning_type;
};

struct LearnEpisodeStats {
  int episodic_created = 0;
  int created = 0;
  int merged = 0;    // not counted
  int similar = 0;   // not counted
  int rejected = 0;  // not counted
};

// What LearnEpisode did: the counts stand also when the status is an error (a failed mark
// after a successful batch).
struct LearnEpisodeOutcome {
  LearnEpisodeStats stats;
  Status status;
};

struct LearningOptions {
  Clock* clock = nullptr;  // nullptr: the real clock
};

class LearningEngine {
 public:
  LearningEngine(db::Database* database, LearningModel* model, config::Manager* settings,
                 EpisodicMemoryPG* episodic, CognitionMemoryPG* cognition,
                 LearningOptions options = {});

  // The cursor of one learning type of a chain; 0 for a chain without a row or the nil id.
  Result<int64_t> GetLastLearnedSequence(const Context& ctx, std::string_view chain_id,
                                         std::string_view learning_type);
  // Raises the cursor to `sequence` (sets it exactly when forced); the legacy cursor becomes
  // the largest of the three. One transaction; a negative sequence counts as 0.
  Status MarkLastLearnedSequence(const Context& ctx, std::string_view chain_id, int64_t sequence,
                                 std::string_view learning_type, bool force);
  // Runs the one selected learning system over a batch and advances its cursor to the batch's
  // highest sequence. A failed batch leaves the cursor where it was.
  LearnEpisodeOutcome LearnEpisode(const Context& ctx, std::string_view chain_id,
                                   const std::vector<LearningNode>& nodes,
                                   const LearnEpisodeOptions& options);

  // The arguments the model repairs with the cognition context's lines, or the given ones on
  // any failure, when the setting is off, or without a model, settings or context lines.
  // The arguments that carry the caller's intent (fetch url, search query, send_message
  // platform/target/text) keep the given values. Never fails; `args` is not changed.
  nlohmann::json CorrectActionParams(const Context& ctx, std::string_view tool_name,
                                     const nlohmann::json& args, const CognitionContext* cognition,
                                     const nlohmann::json& schema);

 private:
  struct ExtractedMemory {
    std::string memory;
    models::Time event_time{};
    double importance = 0;
  };
  struct EdgeCandidate {
    std::string target_title;
    std::string relation;
    double weight = 0;
  };
  struct CognitionCandidate {
    std::string node_type;
    std::string title;
    std::string content;
    std::vector<EdgeCandidate> edges;
  };

  Result<int> LearnEpisodic(const Context& ctx, const std::string& chain,
                            const std::vector<LearningNode>& targets,
                            const std::vector<LearningNode>& context_nodes,
                            const LearningWindow& window);
  Result<std::vector<ExtractedMemory>> ExtractEpisodeMemories(
      const Context& ctx, const std::string& chain, const std::vector<LearningNode>& targets,
      const std::vector<LearningNode>& context_nodes, const LearningWindow& window);
  Result<int> LearnCognition(const Context& ctx, const std::string& chain,
                             const std::vector<LearningNode>& targets,
                             const std::vector<LearningNode>& context_nodes,
                             const LearningWindow& window);
  Result<std::vector<CognitionCandidate>> ExtractCognitionNodes(
      const Context& ctx, const std::string& chain, const std::vector<LearningNode>& targets,
      const std::vector<LearningNode>& context_nodes, const LearningWindow& window);
  Result<bool> MemoryExists(const Context& ctx, const std::string& text, const std::string& user_id,
                            const std::string& chain);
  bool CognitionNodeExists(const Context& ctx, const std::string& type, const std::string& title,
                           const std::string& chain);
  std::optional<CognitionHit> ClosestSameType(const Context& ctx, const CognitionCandidate& c);
  int64_t CfgInt(const Context& ctx, std::string_view key, int64_t fallback);
  double CfgFloat(const Context& ctx, std::string_view key, double fallback);
  models::Time Now() const;

  db::Database* const db_;
  LearningModel* const llm_;
  config::Manager* const cfg_;
  EpisodicMemoryPG* const episodic_;
  CognitionMemoryPG* const cognition_;
  Clock* const clock_;
  const logging::Logger log_;
};

// "episodic" and "cognition" (after trimming and lower-casing) stay; anything else is
// "legacy".
std::string NormalizeLearningType(std::string_view type);

// The learning view: the last `node_limit` nodes (all when below 1), each as {"id",
// "sequence", "node_type", "role", "created_at", "text"} with its text cut to `per_node_bytes`,
// and, with a total budget above 0, texts cut or left out once the budget is spent.
nlohmann::ordered_json CompactLearningViewBudget(const std::vector<LearningNode>& nodes,
                                                 int per_node_bytes, int node_limit,
                                                 int total_budget);
std::string RenderLearningNode(const LearningNode& node);

// Lenient readers of model answers and node contents.
std::optional<nlohmann::json> ParseJSONObject(std::string_view text);
std::string FirstString(const nlohmann::json& object, const std::vector<std::string>& keys);
std::string StringAny(const nlohmann::json& value);
bool BoolAny(const nlohmann::json& value);
std::string JSONString(const nlohmann::json& value);
models::Time ParseTimeAny(const nlohmann::json& value, models::Time now);

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_LEARNING_H_
