/*
 * Writes direct purpose routes and repairs the built-in ones that cannot offer a candidate.
 * EnsureDefaultAssignments picks one primary model, checks each built-in purpose in turn, and
 * hands the failing ones to ReplaceDirectRoute, which rewrites route and candidates in a
 * transaction of its own. A failure part way therefore keeps the purposes already repaired, but
 * returns before the router is reloaded.
 */
#include "src/llm/default_routes.h"

#include <algorithm>
#include <set>

#include "src/llm/errors.h"
#include "src/models/llm.h"
#include "src/models/record.h"

namespace mavrel::llm {

Status ReplaceDirectRoute(const Context& ctx, db::Database& database, std::string_view purpose,
                          const std::vector<int64_t>& channel_model_ids,
                          std::optional<bool> use_streaming) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (int64_t id : channel_model_ids) {
    // The set only detects repeats while the vector keeps the caller's order: {5, 0, 5, 7} becomes
    // {5, 7}, and 5 gets position 0.
    if (id == 0 || !seen.insert(id).second) continue;
    ids.push_back(id);
  }
  if (ids.empty()) return Fail(ErrNoModel);

  // Any error returned from this lambda undoes the whole change, so an unknown model id met after
  // the old candidates were deleted still leaves the previous route intact.
  return database.Transaction(ctx, [&](soci::session& s) -> Status {
    models::LLMPurposeRoute route;
    // The lookup ignores the enabled flag, so a disabled route is found and switched on again
    // instead of a second row being inserted for the purpose.
    auto found = models::First<models::LLMPurposeRoute>(
        s, {.where = "\"purpose\" = ?", .args = {std::string(purpose)}});
    if (found) {
      route = std::move(*found);
      if (use_streaming.has_value()) route.use_streaming = *use_streaming;
      route.enabled = true;
      MAVREL_RETURN_IF_ERROR(models::Update(s, route));
    } else if (Is(found.error(), db::kRecordNotFound)) {
      route.purpose = std::string(purpose);
      route.use_streaming = use_streaming.value_or(false);
      route.max_attempts = kDefaultMaxAttempts;
      route.total_budget_seconds = 0;
      route.all_cooling_policy = "fail_fast";
      route.enabled = true;
      MAVREL_RETURN_IF_ERROR(models::Insert(s, route));
    } else {
      return Fail(found.error());
    }

    // route.id is set on both paths by now, loaded with the row or filled in by Insert. The old
    // candidates must go first, as the new ones start again at position 0.
    MAVREL_RETURN_IF_ERROR(models::Delete<models::LLMRouteCandidate>(
        s, {.where = "\"purpose_route_id\" = ?", .args = {route.id}}));
    for (size_t i = 0; i < ids.size(); ++i) {
      MAVREL_ASSIGN_OR_RETURN(models::LLMChannelModel m,
                              models::Get<models::LLMChannelModel>(s, {ids[i]}));
      models::LLMRouteCandidate c;
      c.purpose_route_id = route.id;
      c.position = static_cast<int64_t>(i);
      c.target_type = std::string(kTargetChannel);
      c.channel_id = m.channel_id;
      c.channel_model_id = m.id;
      c.model_key = m.model_key;
      c.enabled = true;
      MAVREL_RETURN_IF_ERROR(models::Insert(s, c));
    }
    return OK();
  });
}

Status EnsureDefaultAssignments(const Context& ctx, db::Database* database, Router& router,
                                const logging::Logger& log) {
  if (database == nullptr) return OK();
  models::LLMChannelModel primary;
  bool have_primary = false;
  Status st = database->With(ctx, [&](soci::session& s) -> Status {
    // Only the model's own flags count here; whether its channel is enabled is not looked at.
    auto m = models::First<models::LLMChannelModel>(
        s, {.where = "\"enabled\" = ? AND \"stale\" = ?", .args = {true, false},
            .order_by = "\"id\""});
    if (!m) {
      if (Is(m.error(), db::kRecordNotFound)) return OK();
      return Fail(m.error());
    }
    primary = std::move(*m);
    have_primary = true;
    return OK();
  });
  if (!st) return Fail(Wrap(st.error(), "load channel models"));
  if (!have_primary) {
    log.Warn("llm.no_models_configured");
    return OK();
  }

  for (std::string_view purpose : kBuiltinPurposes) {
    std::optional<models::LLMPurposeRoute> route;
    MAVREL_RETURN_IF_ERROR(database->With(ctx, [&](soci::session& s) -> Status {
      // A disabled route looks the same as a missing one here, and both go to ReplaceDirectRoute.
      // Passing nullopt there keeps a stored route's streaming flag and gives a new route false.
      auto r = models::First<models::LLMPurposeRoute>(
          s, {.where = "\"purpose\" = ? AND \"enabled\" = ?",
              .args = {std::string(purpose), true}});
      if (r) {
        route = std::move(*r);
      } else if (!Is(r.error(), db::kRecordNotFound)) {
        return Fail(r.error());
      }
      return OK();
    }));
    if (!route) {
      if (Status w = ReplaceDirectRoute(ctx, *database, purpose, {primary.id}, std::nullopt); !w) {
        return Fail(Wrapf(w.error(), "create route {}", purpose));
      }
      continue;
    }
    int64_t count = 0;
    Status counted = database->With(ctx, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(
          count, models::Count<models::LLMRouteCandidate>(
                     s, {.where = "\"purpose_route_id\" = ? AND \"enabled\" = ?",
                         .args = {route->id, true}}));
      return OK();
    });
    if (!counted) return Fail(Wrapf(counted.error(), "count candidates for {}", purpose));
    if (count > 0) continue;
    log.Warn("llm.route.missing_candidates", {{"purpose", purpose}, {"route_id", route->id}});
    if (Status w = ReplaceDirectRoute(ctx, *database, purpose, {primary.id}, std::nullopt); !w) {
      return Fail(Wrapf(w.error(), "repair route {}", purpose));
    }
  }

  log.Info("llm.routes.ensured", {{"purposes", static_cast<int64_t>(kBuiltinPurposes.size())},
                                  {"primary_model", primary.upstream_model_id}});
  // Reached even when no route needed a change, so a successful pass with a primary model ends in
  // a fresh snapshot.
  return router.Reload(ctx);
}

}  // namespace mavrel::llm
