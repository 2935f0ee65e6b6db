/*
 * Writes a recalled memory as JSON and works out how strong a memory still is; neither function
 * reads a clock or keeps state, so the caller passes in the current time.
 */
#include "src/memory/recall_result.h"

#include <chrono>
#include <cmath>

namespace mavrel::memory {

// The ordered type keeps keys in the order they are assigned here.
nlohmann::ordered_json ToJSON(const MemoryRecallResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["content"] = r.content;
  if (!r.user_id.empty()) j["user_id"] = r.user_id;
  if (!r.user_name.empty()) j["user_name"] = r.user_name;
  j["importance_score"] = r.importance_score;
  j["similarity"] = r.similarity;
  j["strength"] = r.strength;
  j["score"] = r.score;
  j["event_time"] = r.event_time;
  if (!r.created_at.empty()) j["created_at"] = r.created_at;
  if (!r.score_breakdown.empty()) {
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    for (const auto& [k, v] : r.score_breakdown) b[k] = v;
    j["score_breakdown"] = b;
  }
  return j;
}

double CalculateStrength(models::Time created_at, int64_t access_count, models::Time now,
                         double importance, double decay_per_day) {
  if (created_at == models::Time{}) return 0;
  double hours = std::chrono::duration<double, std::ratio<3600>>(now - created_at).count();
  double days = hours / 24;
  // A creation time after `now` would otherwise make the exponent positive and raise the strength.
  if (days < 0) days = 0;
  // Importance 0.5, decay 0.1 and 10 days give 0.5 × e^-1 ≈ 0.18 without accesses; one access
  // multiplies that by 1 + ln 2, to about 0.31.
  double s = importance * std::exp(-decay_per_day * days) *
             (1 + std::log(1 + static_cast<double>(access_count)));
  if (s < 0) return 0;
  if (s > 1) return 1;
  return s;
}

}  // namespace mavrel::memory
