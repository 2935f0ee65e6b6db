// Test support for the gateway's tests: rows of the gateway's tables built for, and written
// straight into, a test database. Not for production code.
#ifndef MAVREL_LLM_ROUTING_TEST_UTIL_H_
#define MAVREL_LLM_ROUTING_TEST_UTIL_H_

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/db/database.h"
#include "src/models/llm.h"
#include "src/models/record.h"

namespace mavrel::llm::testing {

// Inserts `row` and returns it with its generated id; a failure fails the test.
template <typename R>
R Put(db::Database& database, R row) {
  // Insert fills the generated id into this function's own copy, so callers must go on with the
  // returned row; the one they passed in does not change.
  Status st = database.With([&](soci::session& s) { return models::Insert(s, row); });
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return row;
}

// Writes a changed row back over the stored one. The row should come from Put, so that it carries
// its id.
template <typename R>
void Save(db::Database& database, R row) {
  Status st = database.With([&](soci::session& s) { return models::Update(s, row); });
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
}

// Fields without a parameter, such as enabled, keep the record's defaults; tests change them
// before Put.
inline models::LLMChannel Channel(std::string name, bool auto_health = false,
                                  std::string protocol = "openai", std::string base = "") {
  models::LLMChannel c;
  c.name = std::move(name);
  c.protocol = std::move(protocol);
  c.api_base = std::move(base);
  c.auto_health_enabled = auto_health;
  return c;
}

inline models::LLMChannelModel Model(int64_t channel_id, std::string upstream,
                                     std::string key = "") {
  models::LLMChannelModel m;
  m.channel_id = channel_id;
  m.upstream_model_id = std::move(upstream);
  // Reads the member, not the parameter, which was moved from on the line above. Model(c, "e")
  // thus gets the key "e", and Model(c, "a", "k1") the key "k1".
  m.model_key = key.empty() ? m.upstream_model_id : std::move(key);
  return m;
}

// The attempt limit is stored as given, so passing 0 exercises the router's own default.
inline models::LLMPurposeRoute Route(std::string purpose, int64_t max_attempts = 8) {
  models::LLMPurposeRoute r;
  r.purpose = std::move(purpose);
  r.max_attempts = max_attempts;
  r.all_cooling_policy = "fail_fast";
  return r;
}

// A candidate at `position` of the route, of `target_type`, asking for `key` (may be empty);
// the caller sets the id of its target.
inline models::LLMRouteCandidate CandidateAt(int64_t route_id, int64_t position,
                                             std::string target_type, std::string key = "") {
  models::LLMRouteCandidate c;
  c.purpose_route_id = route_id;
  c.position = position;
  c.target_type = std::move(target_type);
  c.model_key = std::move(key);
  return c;
}

// Has the same target type as a channel candidate; what makes it stand for a single model is that
// channel_model_id is set instead of channel_id.
inline models::LLMRouteCandidate ModelCandidate(int64_t route_id, int64_t position,
                                                int64_t channel_model_id) {
  models::LLMRouteCandidate c = CandidateAt(route_id, position, "channel");
  c.channel_model_id = channel_model_id;
  return c;
}

// With an empty key it stands for every usable model of the channel, otherwise for those with that
// model key.
inline models::LLMRouteCandidate ChannelCandidate(int64_t route_id, int64_t position,
                                                  int64_t channel_id, std::string key = "") {
  models::LLMRouteCandidate c = CandidateAt(route_id, position, "channel", std::move(key));
  c.channel_id = channel_id;
  return c;
}

// The key narrows the models of each member channel, as it does for a channel candidate.
inline models::LLMRouteCandidate GroupCandidate(int64_t route_id, int64_t position,
                                                int64_t group_id, std::string key = "") {
  models::LLMRouteCandidate c = CandidateAt(route_id, position, "group", std::move(key));
  c.group_id = group_id;
  return c;
}

// Higher priorities are tried first, and the weight counts only among members of equal priority.
// It is stored unclamped; the router limits it when it builds a snapshot.
inline models::LLMChannelGroupMembership Member(int64_t group_id, int64_t channel_id,
                                                int64_t priority, int64_t weight) {
  models::LLMChannelGroupMembership m;
  m.group_id = group_id;
  m.channel_id = channel_id;
  m.priority = priority;
  m.weight = weight;
  return m;
}

}  // namespace mavrel::llm::testing

#endif  // MAVREL_LLM_ROUTING_TEST_UTIL_H_
