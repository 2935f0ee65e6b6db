// The read-only health views of the gateway: one row per channel model, the newest health
// events and the dashboard totals.
#include <set>

#include "src/db/database.h"
#include "src/llm/control_sql.h"
#include "src/llm/manager.h"
#include "src/models/record.h"

namespace mavrel::llm {
namespace {

constexpr int64_t kDefaultEventPage = 100;
constexpr int64_t kMaxEventPage = 500;

}  // namespace

// Builds one row per channel model by joining three sources on their ids: the model list, the
// channels in the database and the health store's records. Without a database the channel names
// stay empty; a failed read fails the whole call.
Result<std::vector<HealthModelView>> LLMManager::ListHealth(const Context& ctx) {
  MAVREL_ASSIGN_OR_RETURN(auto models_list, ListChannelModels(ctx, std::nullopt));
  std::vector<models::LLMChannel> channels;
  if (db_ != nullptr) {
    MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(channels, models::List<models::LLMChannel>(s));
      return OK();
    }));
  }
  // The map points into channels, so that vector must not change while the rows are being built.
  std::map<int64_t, const models::LLMChannel*> by_id;
  for (const auto& c : channels) by_id[c.id] = &c;
  auto channel_states = health_->ChannelStates();
  auto model_states = health_->ModelStates();
  std::vector<HealthModelView> rows;
  rows.reserve(models_list.size());
  for (const auto& mv : models_list) {
    const models::LLMChannelModel& m = mv.row;
    const models::LLMChannel* ch = by_id.contains(m.channel_id) ? by_id[m.channel_id] : nullptr;
    HealthModelView v;
    v.channel_model_id = m.id;
    v.channel_id = m.channel_id;
    v.model_key = m.model_key;
    v.upstream_model_id = m.upstream_model_id;
    if (ch != nullptr) {
      v.channel_name = ch->name;
      v.auto_health = ch->auto_health_enabled;
    }
    if (auto it = channel_states.find(m.channel_id); it != channel_states.end()) {
      v.channel_state = it->second;
    }
    // Set outside the lookup, so that a channel without a record still gets its id, with "unknown"
    // as its state.
    v.channel_state.channel_id = m.channel_id;
    if (v.channel_state.state.empty()) v.channel_state.state = "unknown";
    if (auto it = model_states.find(m.id); it != model_states.end()) v.model_state = it->second;
    v.model_state.channel_model_id = m.id;
    // Cooled for a call's time-out: no cool-down's end lets traffic in, only a probe's answer.
    if (CooledForTimeout(v.model_state)) v.model_state.state = std::string(kStateBlocked);
    // A model never called nor probed has no record of its own: nothing is known of it yet,
    // whatever its channel's other models did.
    if (v.model_state.state.empty()) v.model_state.state = std::string(kStateUnknown);
    rows.push_back(std::move(v));
  }
  return rows;
}

Result<std::vector<HealthEventView>> LLMManager::ListHealthEvents(const Context& ctx,
                                                                  int64_t limit) {
  std::vector<HealthEventView> out;
  if (db_ == nullptr) return out;
  // A limit out of range falls back to the default and is not clamped: 500 is kept, while 0, -3
  // and 501 all give 100.
  const int64_t page = limit >= 1 && limit <= kMaxEventPage ? limit : kDefaultEventPage;
  std::vector<models::LLMHealthEvent> events;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(events, models::List<models::LLMHealthEvent>(
                                        s, {.order_by = "\"created_at\" DESC", .limit = page}));
    return OK();
  }));
  // Past this point channel_ids has at least one entry, so the IN list below is never empty.
  if (events.empty()) return out;
  // Sets drop repeats: 100 events of one channel need a single placeholder.
  std::set<int64_t> channel_ids;
  std::set<int64_t> model_ids;
  for (const auto& e : events) {
    channel_ids.insert(e.channel_id);
    if (e.channel_model_id) model_ids.insert(*e.channel_model_id);
  }
  std::map<int64_t, models::LLMChannel> channels;
  std::map<int64_t, models::LLMChannelModel> channel_models;
  // The names are a courtesy: a failed lookup leaves them empty.
  (void)db_->With(ctx, [&](soci::session& s) -> Status {
    // The placeholders and the bound values are both made from this one list, which keeps their
    // number equal.
    std::vector<int64_t> ids(channel_ids.begin(), channel_ids.end());
    MAVREL_ASSIGN_OR_RETURN(auto rows,
                            models::List<models::LLMChannel>(
                                s, {.where = "\"id\" IN " + Placeholders(ids.size()),
                                    .args = IdValues(ids)}));
    for (auto& c : rows) channels[c.id] = std::move(c);
    return OK();
  });
  // Events about a channel as a whole carry no model id, so this set can be empty even when there
  // are events, and the query would then have an empty IN list.
  if (!model_ids.empty()) {
    (void)db_->With(ctx, [&](soci::session& s) -> Status {
      std::vector<int64_t> ids(model_ids.begin(), model_ids.end());
      MAVREL_ASSIGN_OR_RETURN(auto rows,
                              models::List<models::LLMChannelModel>(
                                  s, {.where = "\"id\" IN " + Placeholders(ids.size()),
                                      .args = IdValues(ids)}));
      for (auto& m : rows) channel_models[m.id] = std::move(m);
      return OK();
    });
  }
  out.reserve(events.size());
  for (auto& e : events) {
    HealthEventView v;
    // An event may outlive its channel or model; its row is still returned, just without the
    // names.
    if (auto it = channels.find(e.channel_id); it != channels.end()) {
      v.channel_name = it->second.name;
    }
    if (e.channel_model_id) {
      if (auto it = channel_models.find(*e.channel_model_id); it != channel_models.end()) {
        v.model_key = it->second.model_key;
        v.upstream_model_id = it->second.upstream_model_id;
      }
    }
    // The event is moved last because the lookups above still read its ids. The loop keeps the
    // order of the query, newest first.
    v.event = std::move(e);
    out.push_back(std::move(v));
  }
  return out;
}

// Counts channels, models and routes from the lists and sorts the models by health using the rows
// of ListHealth. An error in any of these lists is returned to the caller, unlike one in the call
// totals.
Result<OverviewView> LLMManager::Overview(const Context& ctx) {
  OverviewView o;
  MAVREL_ASSIGN_OR_RETURN(auto channels, ListChannels(ctx));
  MAVREL_ASSIGN_OR_RETURN(auto models_list, ListChannelModels(ctx, std::nullopt));
  MAVREL_ASSIGN_OR_RETURN(auto routes, ListRoutes(ctx));
  MAVREL_ASSIGN_OR_RETURN(auto health, ListHealth(ctx));
  o.channels = static_cast<int64_t>(channels.size());
  o.models = static_cast<int64_t>(models_list.size());
  o.routes = static_cast<int64_t>(routes.size());
  for (const auto& h : health) {
    // Each model is counted at most once, and cooling wins: a healthy model on a cooling channel
    // counts as cooling. ListHealth turns a time-out cool-down into the blocked state, so that is
    // matched too. Models in other states, such as "unknown", fall in neither count, so the two
    // need not add up to o.models.
    if (h.channel_state.state == "cooling" || h.model_state.state == "cooling" ||
        h.model_state.state == kStateBlocked) {
      ++o.cooling_models;
    } else if (h.model_state.state == "healthy") {
      ++o.healthy_models;
    }
  }
  if (db_ == nullptr) return o;
  const auto since = clock_->Now() - std::chrono::hours(24);
  // The totals are a courtesy: a failed query leaves them 0.
  (void)db_->With(ctx, [&](soci::session& s) -> Status {
    // COALESCE matters for calls with no trigger: NULL <> 'health_probe' is not true in SQL, so
    // those rows would drop out of the totals. The start time is formatted for the session's
    // dialect to compare properly with the stored times.
    MAVREL_ASSIGN_OR_RETURN(
        auto rows,
        SelectNumbers(s,
                      "SELECT COUNT(*), SUM(CASE WHEN \"success\" THEN 1 ELSE 0 END), "
                      "AVG(CAST(\"latency_ms\" AS DOUBLE PRECISION)) FROM \"llm_call_logs\" "
                      "WHERE \"created_at\" >= :a1 AND COALESCE(\"trigger\", '') <> 'health_probe'",
                      3, {models::FormatStoredTime(since, models::DialectOf(s))}));
    if (!rows.empty()) {
      // The indexes follow the order of the SELECT: all calls, successful calls, average latency.
      o.calls_24h = static_cast<int64_t>(rows[0][0]);
      o.success_24h = static_cast<int64_t>(rows[0][1]);
      o.avg_latency_ms_24h = rows[0][2];
    }
    return OK();
  });
  return o;
}

}  // namespace mavrel::llm
