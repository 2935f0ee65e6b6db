/*
 * Turns the stored channels, models, groups and routes into an in-memory snapshot and picks from
 * it the ordered models a purpose's call may try. Reload builds a whole snapshot and publishes it
 * in one store; readers take the current one through Snapshot, which builds it on first use, and
 * work on that one to the end. Resolve finds the route, expands each candidate into models and
 * keeps those that are available. The rotation counters live outside the snapshot, so a reload
 * does not reset them.
 */
#include "src/llm/routing.h"

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "src/base/duration.h"
#include "src/base/json.h"
#include "src/llm/errors.h"
#include "src/models/record.h"

namespace mavrel::llm {
namespace {

// A JSON object from stored text; an empty object when the text is empty, not JSON or not an
// object.
nlohmann::json ParseObject(const std::string& text) {
  if (text.empty()) return nlohmann::json::object();
  auto parsed = mavrel::json::Parse(text);
  // Arrays and plain values become an empty object too, so callers can set keys on the result
  // without a type check.
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return std::move(*parsed);
}

// Expand gives a model as many slots as its weight. The lower bound keeps a weight of 0 from
// dropping the model (0 becomes 1), the upper one bounds the slot list (250 becomes 100).
int64_t ClampWeight(int64_t w) { return std::clamp<int64_t>(w, 1, 100); }

// Points into the snapshot being expanded, so it must not outlive it.
struct WeightedModel {
  const RuntimeModel* model;
  int64_t priority;
  int64_t weight;
};

// An empty key on the candidate accepts every model of the channel.
bool KeyMatches(const models::LLMRouteCandidate& c, const RuntimeModel& m) {
  return c.model_key.empty() || m.config.model_key == c.model_key;
}

}  // namespace

// Flattens a model and its channel into one ModelConfig. `id` prefers the legacy id where there is
// one, while `channel_model_id` carries the model's own id in both cases.
models::ModelConfig LegacyModelView(int64_t position, std::string_view target_type,
                                    int64_t group_id, std::string_view group_name,
                                    const RuntimeModel& model) {
  const models::LLMChannelModel& m = model.config;
  const models::LLMChannel& ch = model.channel.config;
  models::ModelConfig v;
  v.id = m.legacy_model_config_id.has_value() ? *m.legacy_model_config_id : m.id;
  v.provider = ch.protocol;
  v.model_id = m.upstream_model_id;
  v.api_base = ch.api_base;
  v.api_key = model.channel.api_key;
  v.supports_tools = m.supports_tools;
  v.priority = 0;
  v.connect_timeout_seconds = m.connect_timeout_seconds;
  v.first_token_timeout_seconds = m.first_token_timeout_seconds;
  v.read_idle_timeout_seconds = m.read_idle_timeout_seconds;
  v.total_timeout_seconds = m.total_timeout_seconds;
  nlohmann::json extra = ParseObject(m.extra);
  // Typed columns win over the same key in the stored JSON, and unset ones leave it alone: with a
  // stored context_window of 8000, a column of 32000 gives 32000 and a column of 0 keeps 8000.
  if (m.supports_vision.has_value()) extra["supports_vision"] = *m.supports_vision;
  if (m.supports_streaming.has_value()) extra["supports_streaming"] = *m.supports_streaming;
  if (m.context_window > 0) extra["context_window"] = m.context_window;
  v.extra = mavrel::json::Marshal(extra);
  v.enabled = m.enabled && ch.enabled;
  v.created_at = {};
  v.updated_at = {};
  v.channel_id = ch.id;
  v.channel_name = ch.name;
  v.auto_health_enabled = ch.auto_health_enabled;
  v.channel_model_id = m.id;
  v.route_candidate_position = position;
  v.route_target_type = std::string(target_type);
  v.route_group_id = group_id;
  v.route_group_name = std::string(group_name);
  return v;
}

Router::Router(Options options)
    : db_(options.database),
      credentials_(std::move(options.credentials)),
      health_(options.health),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      before_first_build_(std::move(options.before_first_build)) {}

// Builds the new snapshot aside and stores it only at the end, so a failed read or credential
// leaves the previous one in use. Without a database it succeeds and publishes nothing.
Status Router::Reload(const Context& ctx) {
  if (db_ == nullptr) return OK();
  // Held for the whole build: reloads run one after another, so an older read cannot overwrite a
  // newer snapshot.
  std::lock_guard reload(reload_mu_);
  auto snap = std::make_shared<RoutingSnapshot>();
  snap->published = clock_->Now();

  const models::Query enabled{.where = "\"enabled\" = ?", .args = {true}, .order_by = "\"id\""};
  std::vector<models::LLMChannel> channels;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(channels, models::List<models::LLMChannel>(s, enabled));
    return OK();
  }));
  for (auto& ch : channels) {
    RuntimeChannel rc;
    if (!ch.credential_ref.empty() && credentials_) {
      auto key = credentials_(ctx, ch.credential_ref);
      if (!key) {
        // One channel whose credential cannot be resolved fails the whole reload, not just that
        // channel.
        return Fail(Error::Wrapped(
            fmt::format("resolve credential for channel {}: {}", ch.id, key.error().message()),
            key.error()));
      }
      rc.api_key = std::move(*key);
    }
    rc.extra = ParseObject(ch.extra);
    // Moves the row away, so everything read from `ch` must come before this line.
    rc.config = std::move(ch);
    // Copied out first, because the next line moves `rc` in the same call that needs the id.
    const int64_t id = rc.config.id;
    snap->channels.emplace(id, std::move(rc));
  }

  std::vector<models::LLMChannelModel> channel_models;
  std::vector<models::LLMChannelGroupMembership> memberships;
  std::vector<models::LLMChannelGroup> groups;
  std::vector<models::LLMPurposeRoute> routes;
  std::vector<models::LLMRouteCandidate> candidates;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(
        channel_models,
        models::List<models::LLMChannelModel>(
            s, {.where = "\"enabled\" = ? AND \"stale\" = ?", .args = {true, false},
                .order_by = "\"id\""}));
    // This order carries over into each group's member list and settles ties between members of
    // equal priority in Expand.
    MAVREL_ASSIGN_OR_RETURN(memberships,
                            models::List<models::LLMChannelGroupMembership>(
                                s, {.order_by = "\"priority\" DESC, \"id\""}));
    MAVREL_ASSIGN_OR_RETURN(groups,
                            models::List<models::LLMChannelGroup>(s, {.order_by = "\"id\""}));
    MAVREL_ASSIGN_OR_RETURN(
        routes, models::List<models::LLMPurposeRoute>(
                    s, {.where = "\"enabled\" = ?", .args = {true}, .order_by = "\"purpose\""}));
    MAVREL_ASSIGN_OR_RETURN(candidates,
                            models::List<models::LLMRouteCandidate>(
                                s, {.where = "\"enabled\" = ?",
                                    .args = {true},
                                    .order_by = "\"purpose_route_id\", \"position\""}));
    return OK();
  }));

  for (auto& m : channel_models) {
    auto ch = snap->channels.find(m.channel_id);
    // Only enabled channels were loaded, so models of a disabled channel drop out here.
    if (ch == snap->channels.end()) continue;
    RuntimeModel rm{.config = std::move(m), .channel = ch->second};
    // The copy must come before the move into `models` below.
    snap->by_channel[rm.config.channel_id].push_back(rm);
    const int64_t id = rm.config.id;
    snap->models.emplace(id, std::move(rm));
  }
  for (const auto& mb : memberships) {
    if (!snap->channels.contains(mb.channel_id)) continue;
    snap->groups[mb.group_id].push_back(RuntimeMembership{
        .channel_id = mb.channel_id, .priority = mb.priority, .weight = ClampWeight(mb.weight)});
  }
  for (auto& g : groups) snap->group_names[g.id] = std::move(g.name);

  std::map<int64_t, std::vector<models::LLMRouteCandidate>> by_route;
  // Rows arrive sorted by position, so each route's list keeps that order. Candidates of a route
  // that was not loaded are never picked up.
  for (auto& c : candidates) by_route[c.purpose_route_id].push_back(std::move(c));
  for (auto& r : routes) {
    RuntimeRoute rr;
    if (auto it = by_route.find(r.id); it != by_route.end()) rr.candidates = it->second;
    rr.config = std::move(r);
    std::string purpose = rr.config.purpose;
    snap->routes.emplace(std::move(purpose), std::move(rr));
  }

  // Readers that still hold the old snapshot keep it alive through their shared pointer.
  snapshot_.store(std::move(snap));
  return OK();
}

std::shared_ptr<const RoutingSnapshot> Router::Current() const { return snapshot_.load(); }

// A failure of the hook or the build leaves no snapshot behind, so the next call tries again.
// ErrNoModel is the answer when Reload succeeds without publishing, as it does without a database.
Result<std::shared_ptr<const RoutingSnapshot>> Router::Snapshot(const Context& ctx) {
  if (auto snap = snapshot_.load()) return snap;
  if (before_first_build_) MAVREL_RETURN_IF_ERROR(before_first_build_(ctx));
  MAVREL_RETURN_IF_ERROR(Reload(ctx));
  if (auto snap = snapshot_.load()) return snap;
  return Fail(ErrNoModel);
}

// Returns the counter's value before the increment, so a new key starts at 0. Known keys need only
// the shared lock, since the increment itself is atomic.
uint64_t Router::NextRotation(const std::string& key) {
  {
    std::shared_lock lock(rotation_mu_);
    if (auto it = rotation_.find(key); it != rotation_.end()) return it->second->fetch_add(1);
  }
  std::unique_lock lock(rotation_mu_);
  auto& slot = rotation_[key];
  // Another thread may have created the counter between the two locks; replacing it would lose its
  // count.
  if (!slot) slot = std::make_unique<std::atomic<uint64_t>>(0);
  return slot->fetch_add(1);
}

// An unknown key reads as 0, the value NextRotation would hand out first, so a peek sees the same
// start as the next real call.
uint64_t Router::CurrentRotation(const std::string& key) const {
  std::shared_lock lock(rotation_mu_);
  if (auto it = rotation_.find(key); it != rotation_.end()) return it->second->load();
  return 0;
}

std::vector<RuntimeModel> Router::ExpandCandidate(const RoutingSnapshot& snapshot,
                                                  const models::LLMRouteCandidate& candidate) {
  return Expand(snapshot, candidate, /*advance=*/true);
}

// Lists the models a candidate stands for, in the order to try them. A channel target gives one
// named model or the channel's matching ones; a group target goes tier by tier from the highest
// priority, rotating inside each tier. Availability is not checked here, and an unknown target
// gives an empty list.
std::vector<RuntimeModel> Router::Expand(const RoutingSnapshot& snapshot,
                                         const models::LLMRouteCandidate& candidate, bool advance) {
  std::vector<RuntimeModel> out;
  if (candidate.target_type == kTargetChannel) {
    if (candidate.channel_model_id.has_value()) {
      if (auto it = snapshot.models.find(*candidate.channel_model_id);
          it != snapshot.models.end()) {
        out.push_back(it->second);
      }
    } else if (candidate.channel_id.has_value()) {
      if (auto it = snapshot.by_channel.find(*candidate.channel_id);
          it != snapshot.by_channel.end()) {
        for (const auto& m : it->second) {
          if (KeyMatches(candidate, m)) out.push_back(m);
        }
      }
    }
    return out;
  }
  if (candidate.target_type != kTargetGroup || !candidate.group_id.has_value()) return out;

  const int64_t group_id = *candidate.group_id;
  std::vector<WeightedModel> list;
  if (auto g = snapshot.groups.find(group_id); g != snapshot.groups.end()) {
    for (const auto& member : g->second) {
      auto ms = snapshot.by_channel.find(member.channel_id);
      if (ms == snapshot.by_channel.end()) continue;
      for (const auto& m : ms->second) {
        if (KeyMatches(candidate, m)) list.push_back({&m, member.priority, member.weight});
      }
    }
  }
  // Brings equal priorities together, which the tier loop relies on; being stable, it keeps the
  // snapshot's order within a tier.
  std::stable_sort(list.begin(), list.end(), [](const WeightedModel& a, const WeightedModel& b) {
    return a.priority > b.priority;
  });
  for (size_t begin = 0; begin < list.size();) {
    size_t end = begin;
    while (end < list.size() && list[end].priority == list[begin].priority) ++end;
    // Each tier of a group has its own counter per model key, so candidates with different keys do
    // not shift each other's turn.
    const std::string key =
        fmt::format("{}:{}:{}", group_id, candidate.model_key, list[begin].priority);
    const uint64_t start = advance ? NextRotation(key) : CurrentRotation(key);
    // With A of weight 2 and B of weight 1 the slots are A, A, B. Starts 0 and 1 give the order A,
    // B and start 2 gives B, A, so A leads two calls of three.
    std::vector<const RuntimeModel*> slots;
    for (size_t i = begin; i < end; ++i) {
      for (int64_t w = 0; w < list[i].weight; ++w) slots.push_back(list[i].model);
    }
    // Walking all slots once from `start` reaches every model of the tier; the set keeps only its
    // first appearance.
    std::set<const RuntimeModel*> seen;
    for (size_t d = 0; d < slots.size(); ++d) {
      const RuntimeModel* m = slots[(start + d) % slots.size()];
      if (seen.insert(m).second) out.push_back(*m);
    }
    begin = end;
  }
  return out;
}

bool Router::PhysicalAvailable(const RuntimeModel& model) const {
  if (!model.channel.config.enabled || !model.config.enabled || model.config.stale) return false;
  // Without a health source, the enabled and stale flags alone decide.
  if (health_ == nullptr) return true;
  return health_->Available(model.channel.config.id, model.config.id,
                            model.channel.config.auto_health_enabled);
}

Result<ResolvedRoute> Router::ResolveRoute(const Context& ctx, std::string_view purpose) {
  return Resolve(ctx, purpose, /*advance=*/true);
}

Result<ResolvedRoute> Router::PeekRoute(const Context& ctx, std::string_view purpose) {
  return Resolve(ctx, purpose, /*advance=*/false);
}

// ResolveRoute and PeekRoute differ only in `advance`: a peek leaves the rotation where it is. The
// result holds at most `max_attempts` models, each once.
Result<ResolvedRoute> Router::Resolve(const Context& ctx, std::string_view purpose, bool advance) {
  MAVREL_ASSIGN_OR_RETURN(std::shared_ptr<const RoutingSnapshot> snap, Snapshot(ctx));
  const RuntimeRoute* route = RouteFor(*snap, purpose);

  ResolvedRoute out;
  if (route == nullptr) {
    // Neither the purpose nor "default" has a route: any one available model serves.
    out.max_attempts = 1;
    for (const auto& [id, m] : snap->models) {
      if (!PhysicalAvailable(m)) continue;
      out.candidates.push_back(LegacyModelView(0, kTargetChannel, 0, "", m));
      return out;
    }
    return Fail(snap->models.empty() ? ErrNoModel : ErrNoHealthyCandidate);
  }

  out.use_streaming = route->config.use_streaming;
  out.max_attempts = route->config.max_attempts > 0 ? static_cast<int>(route->config.max_attempts)
                                                    : kDefaultMaxAttempts;
  // A budget past the longest span the runtime waits for is no budget, like 0.
  if (route->config.total_budget_seconds > 0 && SecondsFit(route->config.total_budget_seconds)) {
    out.budget = SecondsToDuration(route->config.total_budget_seconds);
  }
  // An unset delay leaves the result's default in place, which is distinct from an explicit 0.
  if (const std::optional<double>& hedge = route->config.hedge_delay_seconds; hedge) {
    // A negative or endless delay never starts a hedge.
    out.hedge_delay = *hedge > 0 && SecondsFit(*hedge) ? SecondsToDuration(*hedge)
                                                       : std::chrono::nanoseconds(0);
  }

  // Several candidates can reach the same model, for instance directly and through a group; its
  // first place in the order counts.
  std::set<int64_t> taken;
  size_t yielded = 0;
  for (const auto& candidate : route->candidates) {
    std::vector<RuntimeModel> expanded = Expand(*snap, candidate, advance);
    yielded += expanded.size();
    int64_t group_id = 0;
    std::string group_name;
    if (candidate.target_type == kTargetGroup && candidate.group_id.has_value()) {
      group_id = *candidate.group_id;
      if (auto it = snap->group_names.find(group_id); it != snap->group_names.end()) {
        group_name = it->second;
      }
    }
    for (const auto& m : expanded) {
      if (taken.contains(m.config.id) || !PhysicalAvailable(m)) continue;
      taken.insert(m.config.id);
      out.candidates.push_back(
          LegacyModelView(candidate.position, candidate.target_type, group_id, group_name, m));
      // Returning here leaves later candidates unexpanded, so their rotation does not move for a
      // call that would not use them.
      if (out.candidates.size() >= static_cast<size_t>(out.max_attempts)) return out;
    }
  }
  if (!out.candidates.empty()) return out;
  // Nothing yielded means the route names no loaded model; otherwise models were found but none
  // was available.
  return Fail(yielded == 0 ? ErrNoModel : ErrNoHealthyCandidate);
}

// The purpose's own route wins unless it has no candidates and the default has some. The pointer
// leads into `snap`, so the caller must keep the snapshot alive while using it.
const RuntimeRoute* Router::RouteFor(const RoutingSnapshot& snap, std::string_view purpose) {
  const RuntimeRoute* route = nullptr;
  if (auto it = snap.routes.find(purpose); it != snap.routes.end()) route = &it->second;
  if (purpose != kDefaultPurpose) {
    auto def = snap.routes.find(kDefaultPurpose);
    const RuntimeRoute* fallback = def != snap.routes.end() ? &def->second : nullptr;
    if (route == nullptr) {
      route = fallback;
    } else if (route->candidates.empty() && fallback != nullptr &&
               !fallback->candidates.empty()) {
      route = fallback;
    }
  }
  return route;
}

// Lists every model the purpose can reach, unavailable ones included, with no limit on attempts
// and without moving the rotation.
Result<std::vector<RuntimeModel>> Router::RouteModels(const Context& ctx,
                                                      std::string_view purpose) {
  MAVREL_ASSIGN_OR_RETURN(std::shared_ptr<const RoutingSnapshot> snap, Snapshot(ctx));
  std::vector<RuntimeModel> out;
  const RuntimeRoute* route = RouteFor(*snap, purpose);
  if (route == nullptr) {
    for (const auto& [id, m] : snap->models) out.push_back(m);
    return out;
  }
  std::set<int64_t> taken;
  for (const auto& candidate : route->candidates) {
    for (RuntimeModel& m : Expand(*snap, candidate, /*advance=*/false)) {
      if (taken.insert(m.config.id).second) out.push_back(std::move(m));
    }
  }
  return out;
}

// The purpose's own flag counts even when its route lists no candidates; the default's is read
// only when there is no such route, and false stands when neither exists.
Result<bool> Router::UseStreamingForPurpose(const Context& ctx, std::string_view purpose) {
  MAVREL_ASSIGN_OR_RETURN(std::shared_ptr<const RoutingSnapshot> snap, Snapshot(ctx));
  if (auto it = snap->routes.find(purpose); it != snap->routes.end()) {
    return it->second.config.use_streaming;
  }
  if (auto it = snap->routes.find(kDefaultPurpose); it != snap->routes.end()) {
    return it->second.config.use_streaming;
  }
  return false;
}

}  // namespace mavrel::llm
