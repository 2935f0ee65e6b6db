// Routing: the immutable snapshot of the gateway's enabled channels, channel models, groups,
// routes and route candidates, and the resolution of a purpose to an ordered, de-duplicated
// list of candidate models that are usable now.
//
//   Router router({.database = db, .credentials = vault_get, .health = &health});
//   MAVREL_RETURN_IF_ERROR(router.Reload(ctx));         // after every configuration write
//   MAVREL_ASSIGN_OR_RETURN(ResolvedRoute r, router.ResolveRoute(ctx, "brain_thinking"));
//   for (const models::ModelConfig& candidate : r.candidates) ...
//
// Thread safety: Router is safe for concurrent use. Resolution reads the published snapshot
// through one atomic load and never touches the database; rebuilds are serialised by a lock
// of their own and publish with one atomic store. A published RoutingSnapshot is never
// changed: holders of an older one keep a consistent view. The weighted-rotation counters live
// in the Router and outlive every snapshot.
#ifndef MAVREL_LLM_ROUTING_H_
#define MAVREL_LLM_ROUTING_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/db/database.h"
#include "src/llm/health.h"
#include "src/models/llm.h"

namespace mavrel::llm {

// The purpose whose route serves every purpose without a usable route of its own.
inline constexpr std::string_view kDefaultPurpose = "default";
// Route attempt limit used when a route stores 0 or less.
inline constexpr int kDefaultMaxAttempts = 8;
// Candidate target types.
inline constexpr std::string_view kTargetChannel = "channel";
inline constexpr std::string_view kTargetGroup = "group";

struct RuntimeChannel {
  models::LLMChannel config;
  std::string api_key;  // from the vault; empty without credential reference or vault
  nlohmann::json extra = nlohmann::json::object();  // empty object when unparsable
};

struct RuntimeModel {
  models::LLMChannelModel config;
  RuntimeChannel channel;
};

struct RuntimeMembership {
  int64_t channel_id = 0;
  int64_t priority = 0;
  int64_t weight = 1;  // clamped to 1..100
};

struct RuntimeRoute {
  models::LLMPurposeRoute config;
  std::vector<models::LLMRouteCandidate> candidates;  // enabled ones, ascending position
};

struct RoutingSnapshot {
  std::map<int64_t, RuntimeChannel> channels;  // enabled channels
  // Enabled, non-stale channel models on a channel of `channels`.
  std::map<int64_t, RuntimeModel> models;
  std::map<int64_t, std::vector<RuntimeModel>> by_channel;  // ascending channel-model id
  // Descending membership priority, ties in ascending membership id.
  std::map<int64_t, std::vector<RuntimeMembership>> groups;
  std::map<int64_t, std::string> group_names;
  std::map<std::string, RuntimeRoute, std::less<>> routes;  // enabled routes by purpose
  std::chrono::system_clock::time_point published{};
};

// What resolution hands to the call path.
struct ResolvedRoute {
  std::vector<models::ModelConfig> candidates;  // at most max_attempts, all available now
  bool use_streaming = false;
  int max_attempts = kDefaultMaxAttempts;
  std::chrono::nanoseconds budget{0};  // 0: no total budget
  // How long an attempt may go without content before the next candidate starts beside it;
  // nullopt: the gateway's default; 0: never.
  std::optional<std::chrono::nanoseconds> hedge_delay;
};

// Reads a secret by its vault name ("" when there is none).
using CredentialReader =
    std::function<Result<std::string>(const Context& ctx, std::string_view name)>;

// The candidate view of one model: position, target type and group of the route candidate
// that produced it (0/"" for none).
models::ModelConfig LegacyModelView(int64_t position, std::string_view target_type,
                                    int64_t group_id, std::string_view group_name,
                                    const RuntimeModel& model);

class Router {
 public:
  struct Options {
    // Not owned, must outlive the router; nullptr: Reload does nothing.
    db::Database* database = nullptr;
    // Empty: no vault is configured and channel keys stay empty.
    CredentialReader credentials;
    // Not owned; nullptr: every enabled model counts as available.
    const HealthStore* health = nullptr;
    // Not owned; nullptr is the real clock.
    const Clock* clock = nullptr;
    // Run by Snapshot() before the first build when none exists yet (the gateway's legacy
    // migration); its error is returned.
    std::function<Status(const Context&)> before_first_build;
  };

  explicit Router(Options options);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Rebuilds and publishes the snapshot. A failed query or vault read ("resolve credential
  // for channel %d: %w") returns the error and keeps the previous snapshot.
  Status Reload(const Context& ctx);

  // The current snapshot; builds one (after before_first_build) when none exists yet; fails
  // with ErrNoModel when there is still none.
  Result<std::shared_ptr<const RoutingSnapshot>> Snapshot(const Context& ctx);
  // The published snapshot, or nullptr; never builds.
  std::shared_ptr<const RoutingSnapshot> Current() const;

  // The candidates of `purpose` with the route's streaming flag, attempt limit and budget.
  // Errors: ErrNoModel when nothing could be expanded, ErrNoHealthyCandidate when every
  // expanded model is unavailable, or the snapshot's error.
  Result<ResolvedRoute> ResolveRoute(const Context& ctx, std::string_view purpose);
  // The same candidates as the next ResolveRoute would give, without advancing any rotation
  // counter: for sizing a request before the call that resolves it.
  Result<ResolvedRoute> PeekRoute(const Context& ctx, std::string_view purpose);

  // Every enabled model the purpose's route stands for, whatever its health, in route order
  // without repeats (no rotation counter moves); every model of the snapshot when neither the
  // purpose nor "default" has a route.
  Result<std::vector<RuntimeModel>> RouteModels(const Context& ctx, std::string_view purpose);

  // The streaming flag of the purpose's route, else of "default", else false.
  Result<bool> UseStreamingForPurpose(const Context& ctx, std::string_view purpose);

  // The models one route candidate stands for, in order (group candidates advance the
  // rotation counter of each of their priority tiers).
  std::vector<RuntimeModel> ExpandCandidate(const RoutingSnapshot& snapshot,
                                            const models::LLMRouteCandidate& candidate);

  // Whether the model may be tried now (enabled, not stale, not blocked by its health).
  bool PhysicalAvailable(const RuntimeModel& model) const;

 private:
  // Adds one to the counter of `key` and returns its value before.
  uint64_t NextRotation(const std::string& key);
  // The counter of `key` as it stands.
  uint64_t CurrentRotation(const std::string& key) const;
  Result<ResolvedRoute> Resolve(const Context& ctx, std::string_view purpose, bool advance);
  // The route that serves `purpose` in `snapshot` (its own, else "default"); nullptr: none.
  static const RuntimeRoute* RouteFor(const RoutingSnapshot& snapshot, std::string_view purpose);
  std::vector<RuntimeModel> Expand(const RoutingSnapshot& snapshot,
                                   const models::LLMRouteCandidate& candidate, bool advance);

  db::Database* const db_;
  const CredentialReader credentials_;
  const HealthStore* const health_;
  const Clock* const clock_;
  const std::function<Status(const Context&)> before_first_build_;

  std::mutex reload_mu_;  // held for a whole rebuild
  std::atomic<std::shared_ptr<const RoutingSnapshot>> snapshot_;

  mutable std::shared_mutex rotation_mu_;
  std::unordered_map<std::string, std::unique_ptr<std::atomic<uint64_t>>>
      rotation_;  // GUARDED_BY(rotation_mu_)
};

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_ROUTING_H_
