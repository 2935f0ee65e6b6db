// MemoryRecallResult: one recalled episodic memory, as recall returns it to the brain, tools
// and plug-ins (with its JSON form), and the memory strength every recall path shares.
// Plain values and pure functions; thread-safe.
#ifndef MAVREL_MEMORY_RECALL_RESULT_H_
#define MAVREL_MEMORY_RECALL_RESULT_H_

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "src/models/value.h"

namespace mavrel::memory {

struct MemoryRecallResult {
  std::string id;
  std::string content;
  std::string user_id;    // "" = none
  std::string user_name;  // "" = none
  double importance_score = 0;
  double similarity = 0;  // best vector similarity, or the keyword ratio
  double strength = 0;
  double score = 0;
  std::string event_time;  // RFC 3339 with seconds, or ""
  std::string created_at;  // not filled by episodic recall
  std::map<std::string, double> score_breakdown;
};

// {"id", "content", "user_id"?, "user_name"?, "importance_score", "similarity", "strength",
//  "score", "event_time", "created_at"?, "score_breakdown"?}: "?" keys are left out when empty.
nlohmann::ordered_json ToJSON(const MemoryRecallResult& r);

// importance × e^(−decay × age in days) × (1 + ln(1 + accesses)), clamped to 0..1; the age is
// counted from `created_at` in hours / 24 and never negative; a zero creation time gives 0.
double CalculateStrength(models::Time created_at, int64_t access_count, models::Time now,
                         double importance, double decay_per_day);

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_RECALL_RESULT_H_
