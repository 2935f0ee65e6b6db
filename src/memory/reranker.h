// MemoryRerankerLLM: reorders the candidates of an episodic recall by an outside model's
// relevance judgement (a rerank endpoint or a chat-completions endpoint asked for scores) and
// blends it into their scores. It never fails its caller and logs nothing: switched off,
// unconfigured or facing a misbehaving service, the candidates still come back in a usable
// order.
//
// Thread safety: safe for concurrent use; it keeps no state besides the settings manager (not
// owned, must outlive it), and every call reads its settings anew and builds its own client.
#ifndef MAVREL_MEMORY_RERANKER_H_
#define MAVREL_MEMORY_RERANKER_H_

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/memory/recall_result.h"

namespace mavrel::config {
class Manager;
}

namespace mavrel::memory {

inline constexpr char kRerankerSystemPrompt[] =
    "你是检索重排器。根据 query 给每条 document 打相关性分数（0到1），并返回 JSON：{\"scores\": "
    "[float,...]}，顺序必须与输入 document 顺序一致。";

// One candidate of a recall.
struct Rerankable {
  MemoryRecallResult result;
  double vector_score = 0;  // carried through unchanged
};

// Document positions in rank order and their scores (equal lengths).
struct Ranking {
  std::vector<int> positions;
  std::vector<double> scores;
};

struct RerankerSettings {
  bool enabled = false;
  std::string api_base;  // normalised
  std::string api_key;
  std::string model;
  std::chrono::nanoseconds timeout{0};
};

class MemoryRerankerLLM {
 public:
  explicit MemoryRerankerLLM(config::Manager* settings) : cfg_(settings) {}

  // Reranks on a background context of its own: only the time-out bounds it.
  std::vector<Rerankable> ApplyRerank(std::string_view query, std::vector<Rerankable> candidates) const;

  // Without a settings manager everything is off.
  RerankerSettings LiveSettings(const Context& ctx) const;
  Ranking RerankDocuments(const Context& ctx, std::string_view query,
                          const std::vector<std::string>& documents,
                          const RerankerSettings& s) const;

 private:
  config::Manager* const cfg_;
};

// Sorted by score, descending, stably.
std::vector<Rerankable> IdentityRank(std::vector<Rerankable> candidates);
// Scores clamped to 0..1 and sorted, descending and stably, with their positions.
Ranking RankScores(const std::vector<double>& scores);
// The scores of a rerank answer, n of them, or empty when it names no usable element.
std::vector<double> ParseNativeScores(const nlohmann::json& answer, size_t n);
// The scores of a chat answer asked for {"scores": [...]}: exactly n numbers, or empty.
std::vector<double> ParseChatScores(const nlohmann::json& answer, size_t n);
std::vector<std::string> TruncateDocuments(const std::vector<std::string>& documents, int max_bytes);
// Trimmed, up to two layers of matching quotes removed, trailing "/" removed.
std::string NormalizeRerankerAPIBase(std::string_view base);
// An http or https URL (any case) with a host.
bool IsValidRerankerBase(std::string_view base);
// The model's trimmed, lower-cased name contains "reranker".
bool PreferNativeRerank(std::string_view model);

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_RERANKER_H_
