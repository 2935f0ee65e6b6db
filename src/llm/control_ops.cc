// The control plane's operations on channels, channel models, groups and routes.
#include <algorithm>
#include <set>

#include <soci/soci.h>

#include "src/base/duration.h"
#include "src/db/database.h"
#include "src/llm/control_sql.h"
#include "src/llm/failure.h"
#include "src/llm/manager.h"
#include "src/llm/text_util.h"
#include "src/models/config_entry.h"
#include "src/models/record.h"
#include "src/secret/cipher.h"
#include "src/secret/vault.h"

namespace mavrel::llm {
namespace {

using models::LLMChannel;
using models::LLMChannelGroup;
using models::LLMChannelGroupMembership;
using models::LLMChannelModel;
using models::LLMPurposeRoute;
using models::LLMRouteCandidate;

// Caps how many of a channel's newest log rows count towards its success rate. It is pasted into
// the SQL text as the LIMIT, so 150 successes among the newest 200 calls give 75.0, however many
// older calls failed.
constexpr int64_t kRecentCalls = 200;

// Sets the channel's group memberships to `group_ids` inside the caller's transaction.
Status SyncChannelGroups(soci::session& s, int64_t channel_id,
                         const std::vector<int64_t>& group_ids) {
  // The count check below needs distinct ids: IN matches a group once however often its id is
  // listed, so {3, 3} would count 1 row against 2 ids and fail.
  std::vector<int64_t> ids = UniqueUintValues(group_ids);
  if (!ids.empty()) {
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Count<LLMChannelGroup>(
                                           s, {.where = "\"id\" IN " + Placeholders(ids.size()),
                                               .args = IdValues(ids)}));
    // Checked before the first delete or insert, so an unknown group id leaves the memberships as
    // they were.
    if (n != static_cast<int64_t>(ids.size())) return Fail(std::string(kErrGroupsMissing));
    // The values must follow the order of the question marks in the text: the channel id first,
    // then the ids of the NOT IN list.
    std::vector<models::Value> args = {channel_id};
    for (int64_t id : ids) args.push_back(id);
    MAVREL_RETURN_IF_ERROR(models::Delete<LLMChannelGroupMembership>(
        s, {.where = "\"channel_id\" = ? AND \"group_id\" NOT IN " + Placeholders(ids.size()),
            .args = std::move(args)}));
  } else {
    // An empty list means the channel belongs to no group. It has its own branch because there are
    // no ids to build a NOT IN list from.
    MAVREL_RETURN_IF_ERROR(models::Delete<LLMChannelGroupMembership>(
        s, {.where = "\"channel_id\" = ?", .args = {channel_id}}));
  }
  // Memberships that already exist keep their priority and weight, which SaveGroup may have set;
  // at most their enabled flag is switched on. Only missing ones are inserted, with the defaults
  // below.
  for (int64_t gid : ids) {
    auto found = models::First<LLMChannelGroupMembership>(
        s, {.where = "\"group_id\" = ? AND \"channel_id\" = ?", .args = {gid, channel_id}});
    if (found) {
      if (!found->enabled) {
        found->enabled = true;
        MAVREL_RETURN_IF_ERROR(models::Update(s, *found));
      }
      continue;
    }
    // Only "no such row" leads on to the insert. Another read error ends the sync, as the
    // membership may well exist.
    if (!Is(found.error(), db::kRecordNotFound)) return Fail(found.error());
    LLMChannelGroupMembership m;
    m.group_id = gid;
    m.channel_id = channel_id;
    m.priority = 0;
    m.weight = 1;
    m.enabled = true;
    MAVREL_RETURN_IF_ERROR(models::Insert(s, m));
  }
  return OK();
}

// Checks that a candidate names enough to find its target. Only a group target reads the database,
// where a failed count is reported like a count of zero.
Status ValidateCandidate(soci::session& s, const LLMRouteCandidate& c) {
  if (c.target_type == kTargetGroup) {
    if (!c.group_id || c.model_key.empty()) {
      return Fail("group target requires group_id and model_key");
    }
    auto n = models::Count<LLMChannelGroup>(s, {.where = "\"id\" = ?", .args = {*c.group_id}});
    if (!n || *n == 0) return Fail("group not found");
    return OK();
  }
  if (c.target_type == kTargetChannel) {
    if (!c.channel_id) return Fail("channel target requires channel_id");
    // Either one is enough: a channel model id picks one row, while a model key names the model
    // within the channel.
    if (!c.channel_model_id && c.model_key.empty()) {
      return Fail("channel target requires channel_model_id or model_key");
    }
    return OK();
  }
  return Fail("target_type must be group or channel");
}

// Returns a pointer into `views`, or null when no row has the id. The pointer lasts only as long
// as the vector, so callers copy the view out before their list goes away.
template <typename T>
const T* FindById(const std::vector<T>& views, int64_t id) {
  for (const T& v : views) {
    if (v.row.id == id) return &v;
  }
  return nullptr;
}

}  // namespace

// Tells for each non-empty ref whether a non-empty secret is stored for it, without handing out
// the secret itself. Each ref starts as false and turns true only when its row is found and can be
// read, so a failure along the way shows as "not configured" and never fails the caller's listing.
std::map<std::string, bool> LLMManager::StoredKeys(const Context& ctx,
                                                   const std::vector<std::string>& refs) {
  std::map<std::string, bool> out;
  std::vector<models::Value> args;
  for (const std::string& r : refs) {
    // Empty refs get no entry at all, so callers must check that a ref is present before they read
    // its value. Refs shared by several channels are looked up once.
    if (r.empty() || out.contains(r)) continue;
    out[r] = false;
    args.push_back(std::string(secret::kVaultKeyPrefix) + r);
  }
  if (vault_ == nullptr || args.empty()) return out;
  // Taken before the is_secret value is appended, as the IN list must cover the keys only. Two
  // refs give n = 2 and three bound values.
  size_t n = args.size();
  args.push_back(true);
  std::vector<models::ConfigEntry> rows;
  Status st = db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(
        rows, models::List<models::ConfigEntry>(
                  s, {.where = "\"key\" IN " + Placeholders(n) + " AND \"is_secret\" = ?",
                      .args = std::move(args)}));
    return OK();
  });
  if (!st) return out;
  for (const auto& row : rows) {
    std::string text;
    if (secret::Cipher::IsSealedDocument(row.value)) {
      // A sealed value can't be judged without a cipher or when opening it fails, so the ref keeps
      // its false.
      if (cipher_ == nullptr) continue;
      auto plain = cipher_->OpenDocument(row.value);
      if (!plain) continue;
      text = secret::DecodeSecretBytes(*plain);
    } else {
      text = secret::DecodeSecretBytes(row.value);
    }
    // Cuts the vault prefix off again, so that the entry written is the one made from the bare ref
    // above.
    out[row.key.substr(secret::kVaultKeyPrefix.size())] = !text.empty();
  }
  return out;
}

// Gives each channel that has logged calls a rate from 0 to 100: 3 successes in 4 calls give 3 *
// 100.0 / 4 = 75. A failed query gives an empty map, so the channel list still appears, just
// without rates.
std::map<int64_t, double> LLMManager::RecentSuccessRates(const Context& ctx) {
  // One text for both engines. Each channel's newest rows are read through the index on
  // (channel_id, created_at) and the walk stops after kRecentCalls of them, so the cost grows
  // with the number of channels, not with the size of the log (numbering every row of the log
  // with a window function read all of it on each list). Channels without rows are left out,
  // so they get no rate.
  static const std::string kSQL =
      "SELECT c.\"id\", (SELECT "
      "CAST(SUM(CASE WHEN r.\"success\" THEN 1 ELSE 0 END) AS DOUBLE PRECISION) * 100.0 / "
      "CAST(COUNT(*) AS DOUBLE PRECISION) FROM (SELECT l.\"success\" FROM \"llm_call_logs\" l "
      "WHERE l.\"channel_id\" = c.\"id\" ORDER BY l.\"created_at\" DESC LIMIT " +
      std::to_string(kRecentCalls) +
      ") r) FROM \"llm_channels\" c WHERE EXISTS (SELECT 1 FROM \"llm_call_logs\" e "
      "WHERE e.\"channel_id\" = c.\"id\")";
  std::map<int64_t, double> out;
  Status st = db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto rows, SelectIdNumbers(s, kSQL, {}));
    for (const auto& [id, rate] : rows) out[id] = rate;
    return OK();
  });
  if (!st) return {};
  return out;
}

// Builds the views in stages: rows, memberships and model counts in one database session, then the
// stored keys, the live health states and last the success rates. Without a database the list is
// empty, not an error.
Result<std::vector<ChannelView>> LLMManager::ListChannels(const Context& ctx) {
  if (db_ == nullptr) return std::vector<ChannelView>{};
  std::vector<LLMChannel> channels;
  std::vector<LLMChannelGroupMembership> members;
  std::map<int64_t, double> counts;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(channels,
                            models::List<LLMChannel>(s, {.order_by = "\"name\" ASC, \"id\" ASC"}));
    MAVREL_ASSIGN_OR_RETURN(members,
                            models::List<LLMChannelGroupMembership>(s, {.order_by = "\"id\""}));
    MAVREL_ASSIGN_OR_RETURN(
        auto rows, SelectIdNumbers(s,
                                   "SELECT \"channel_id\", COUNT(*) FROM \"llm_channel_models\" "
                                   "GROUP BY \"channel_id\"",
                                   {}));
    // Channels without models are missing from a GROUP BY result; reading counts[c.id] further
    // down creates their entry as 0.
    for (const auto& [id, n] : rows) counts[id] = n;
    return OK();
  }));
  std::vector<std::string> refs;
  for (const auto& c : channels) refs.push_back(c.credential_ref);
  std::map<std::string, bool> keys = StoredKeys(ctx, refs);
  std::map<int64_t, std::vector<int64_t>> groups;
  for (const auto& m : members) groups[m.channel_id].push_back(m.group_id);

  // Copied under the health lock; the rate query below runs without it, so the call path's
  // health writers never wait on it.
  std::map<int64_t, models::LLMChannelRuntimeState> states = health_->ChannelStates();
  // Read once, so that the cooldowns of all channels are judged against the same moment.
  const auto now = clock_->Now();
  std::vector<ChannelView> views;
  views.reserve(channels.size());
  for (auto& c : channels) {
    ChannelView v;
    // The contains check comes first because an empty ref has no entry in the map, and such a
    // channel counts as not configured.
    v.credential_configured = keys.contains(c.credential_ref) && keys[c.credential_ref];
    v.model_count = static_cast<int64_t>(counts[c.id]);
    if (auto it = groups.find(c.id); it != groups.end()) v.group_ids = it->second;
    // A channel without a health state keeps an empty runtime. Where there is one, its raw state
    // is replaced by the display label in the view's copy only; the health tracker's own state is
    // untouched.
    if (auto it = states.find(c.id); it != states.end()) {
      v.runtime = it->second;
      v.runtime->state = HealthStatusLabel(it->second.state, it->second.cooldown_until,
                                           c.auto_health_enabled, now, it->second.last_error_code);
    }
    // The row is moved last, since the steps above still read its ref, id and health flag.
    v.row = std::move(c);
    views.push_back(std::move(v));
  }
  if (!views.empty()) {
    std::map<int64_t, double> rates = RecentSuccessRates(ctx);
    for (auto& v : views) {
      if (auto it = rates.find(v.row.id); it != rates.end()) v.recent_success_rate = it->second;
    }
  }
  return views;
}

// Saves the row and its groups in one transaction, then the key, then reloads the routing snapshot
// so that calls can use the channel. The key has to wait for the row, because the ref it is stored
// under is made from the row's id.
Result<ChannelView> LLMManager::CreateChannel(const Context& ctx, const ChannelInput& input) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  MAVREL_ASSIGN_OR_RETURN(LLMChannel row, ChannelFromInput(input, nullptr));
  MAVREL_RETURN_IF_ERROR(db_->Transaction(ctx, [&](soci::session& s) -> Status {
    // The id is known only after the insert, hence a second write to store the ref. Both are in
    // one transaction, so the row is not committed without its ref.
    MAVREL_RETURN_IF_ERROR(models::Insert(s, row, clock_));
    row.credential_ref = ChannelCredentialRef(row.id);
    MAVREL_RETURN_IF_ERROR(models::Update(s, row, clock_));
    // Absent group_ids leave the memberships alone, while a present but empty list clears them.
    if (input.group_ids) MAVREL_RETURN_IF_ERROR(SyncChannelGroups(s, row.id, *input.group_ids));
    return OK();
  }));
  if (!input.api_key.empty() && vault_ != nullptr) {
    MAVREL_RETURN_IF_ERROR(vault_->Set(ctx, row.credential_ref, input.api_key));
  }
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  // Built from the input and not read back through ListChannels, so the model count, runtime state
  // and success rate keep their defaults; a channel just made has no models or calls yet.
  ChannelView v;
  v.row = std::move(row);
  v.credential_configured = !input.api_key.empty();
  v.group_ids = input.group_ids ? UniqueUintValues(*input.group_ids) : std::vector<int64_t>{};
  return v;
}

// Loads the stored row, works out the new one from it and the input, and saves that with its
// groups in one transaction. The key, the cached clients and the routing snapshot follow after the
// commit, in that order, so that the reload comes after everything it may depend on.
Result<ChannelView> LLMManager::UpdateChannel(const Context& ctx, int64_t id,
                                              const ChannelInput& input) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  LLMChannel stored;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(stored, models::Get<LLMChannel>(s, {id}));
    return OK();
  }));
  MAVREL_ASSIGN_OR_RETURN(LLMChannel row, ChannelFromInput(input, &stored));
  // Must come before the update: the key below is stored under this ref, and the row has to hold
  // the same one to find it again.
  if (row.credential_ref.empty()) row.credential_ref = ChannelCredentialRef(row.id);
  MAVREL_RETURN_IF_ERROR(db_->Transaction(ctx, [&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Update(s, row, clock_));
    if (input.group_ids) MAVREL_RETURN_IF_ERROR(SyncChannelGroups(s, row.id, *input.group_ids));
    return OK();
  }));
  // An empty api_key means "unchanged", so a caller can edit other fields without sending the key
  // again.
  if (!input.api_key.empty() && vault_ != nullptr) {
    MAVREL_RETURN_IF_ERROR(vault_->Set(ctx, row.credential_ref, input.api_key));
  }
  // Clients are made for a given base address, so those made before this change must not serve
  // later calls. CreateChannel has no need of this, as a new channel has no clients yet.
  InvalidateAllClients();
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  // Reads the whole list again so that the answer carries the same runtime, count and rate fields
  // as a listing. If the channel was deleted in the meantime, the caller gets the not-found error.
  MAVREL_ASSIGN_OR_RETURN(auto list, ListChannels(ctx));
  if (const ChannelView* v = FindById(list, id)) return *v;
  return Fail(db::kRecordNotFound);
}

Status LLMManager::DeleteChannel(const Context& ctx, int64_t id) {
  if (db_ == nullptr) return OK();
  MAVREL_RETURN_IF_ERROR(db_->Transaction(ctx, [&](soci::session& s) -> Status {
    // The model ids must be read before the model rows go: the candidates and model states below
    // are found by channel_model_id, and nothing else here links them to the channel.
    MAVREL_ASSIGN_OR_RETURN(auto ms, models::List<LLMChannelModel>(
                                         s, {.where = "\"channel_id\" = ?", .args = {id}}));
    if (!ms.empty()) {
      std::vector<int64_t> ids;
      for (const auto& m : ms) ids.push_back(m.id);
      const std::string in = Placeholders(ids.size());
      MAVREL_RETURN_IF_ERROR(models::Delete<LLMRouteCandidate>(
          s, {.where = "\"channel_model_id\" IN " + in, .args = IdValues(ids)}));
      MAVREL_RETURN_IF_ERROR(models::Delete<models::LLMModelRuntimeState>(
          s, {.where = "\"channel_model_id\" IN " + in, .args = IdValues(ids)}));
    }
    // One condition serves four tables that carry a channel_id. The models come after the rows
    // that point at them, and the channel itself goes last.
    const models::Query by_channel{.where = "\"channel_id\" = ?", .args = {id}};
    MAVREL_RETURN_IF_ERROR(models::Delete<LLMChannelGroupMembership>(s, by_channel));
    MAVREL_RETURN_IF_ERROR(models::Delete<models::LLMChannelRuntimeState>(s, by_channel));
    MAVREL_RETURN_IF_ERROR(models::Delete<models::LLMHealthEvent>(s, by_channel));
    MAVREL_RETURN_IF_ERROR(models::Delete<LLMChannelModel>(s, by_channel));
    MAVREL_RETURN_IF_ERROR(
        models::Delete<LLMChannel>(s, {.where = "\"id\" = ?", .args = {id}}));
    return OK();
  }));
  InvalidateAllClients();
  return ReloadRoutingSnapshot(ctx);
}

// Lists the models of one channel, or of all channels when channel_id is empty, each with its
// channel's name, protocol and health.
Result<std::vector<ChannelModelView>> LLMManager::ListChannelModels(
    const Context& ctx, std::optional<int64_t> channel_id) {
  if (db_ == nullptr) return std::vector<ChannelModelView>{};
  std::vector<LLMChannelModel> rows;
  std::vector<LLMChannel> channels;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    models::Query q{.order_by = "\"model_key\" ASC, \"id\" ASC"};
    if (channel_id) {
      q.where = "\"channel_id\" = ?";
      q.args = {*channel_id};
    }
    MAVREL_ASSIGN_OR_RETURN(rows, models::List<LLMChannelModel>(s, q));
    MAVREL_ASSIGN_OR_RETURN(channels, models::List<LLMChannel>(s));
    return OK();
  }));
  // The pointers refer to elements of `channels`, so that vector must not grow or shrink while
  // by_id is in use.
  std::map<int64_t, const LLMChannel*> by_id;
  for (const auto& c : channels) by_id[c.id] = &c;
  auto channel_states = health_->ChannelStates();
  auto model_states = health_->ModelStates();
  const auto now = clock_->Now();
  std::vector<ChannelModelView> views;
  views.reserve(rows.size());
  for (auto& m : rows) {
    ChannelModelView v;
    // Stays false for a model whose channel row is not found; its name and protocol then stay
    // empty too.
    bool auto_health = false;
    if (auto it = by_id.find(m.channel_id); it != by_id.end()) {
      v.channel_name = it->second->name;
      v.protocol = it->second->protocol;
      auto_health = it->second->auto_health_enabled;
    }
    // Shown when the channel has no health state yet. A model without a state of its own keeps an
    // empty runtime instead.
    v.channel_state = "unknown";
    if (auto it = channel_states.find(m.channel_id); it != channel_states.end()) {
      v.channel_state =
          HealthStatusLabel(it->second.state, it->second.cooldown_until, auto_health, now);
    }
    if (auto it = model_states.find(m.id); it != model_states.end()) {
      v.runtime = it->second;
      // The automatic health flag belongs to the channel, so it decides the model's label as well.
      v.runtime->state = HealthStatusLabel(it->second.state, it->second.cooldown_until,
                                           auto_health, now, it->second.last_error_code);
    }
    v.row = std::move(m);
    views.push_back(std::move(v));
  }
  return views;
}

// Finds one model by listing its channel's models, so create and update answer with the same
// fields as a listing. An id that belongs to another channel gives the not-found error.
Result<ChannelModelView> LLMManager::ModelViewOf(const Context& ctx, int64_t channel_id,
                                                 int64_t id) {
  MAVREL_ASSIGN_OR_RETURN(auto list, ListChannelModels(ctx, channel_id));
  if (const ChannelModelView* v = FindById(list, id)) return *v;
  return Fail(db::kRecordNotFound);
}

Result<ChannelModelView> LLMManager::CreateChannelModel(const Context& ctx, int64_t channel_id,
                                                        const ChannelModelInput& input) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  MAVREL_ASSIGN_OR_RETURN(LLMChannelModel row, ChannelModelFromInput(channel_id, input, nullptr));
  // The insert fills in row.id through the captured reference, and ModelViewOf needs it below.
  MAVREL_RETURN_IF_ERROR(
      db_->With(ctx, [&](soci::session& s) { return models::Insert(s, row, clock_); }));
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  return ModelViewOf(ctx, channel_id, row.id);
}

Result<ChannelModelView> LLMManager::UpdateChannelModel(const Context& ctx, int64_t id,
                                                        const ChannelModelInput& input) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  LLMChannelModel stored;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(stored, models::Get<LLMChannelModel>(s, {id}));
    return OK();
  }));
  // The channel id comes from the stored row, as the caller passes only the model's id.
  MAVREL_ASSIGN_OR_RETURN(LLMChannelModel row,
                          ChannelModelFromInput(stored.channel_id, input, &stored));
  MAVREL_RETURN_IF_ERROR(
      db_->With(ctx, [&](soci::session& s) { return models::Update(s, row, clock_); }));
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  return ModelViewOf(ctx, row.channel_id, id);
}

// Route candidates and health state that point at the model go first, in the same transaction, so
// no route is left naming a deleted model.
Status LLMManager::DeleteChannelModel(const Context& ctx, int64_t id) {
  if (db_ == nullptr) return OK();
  MAVREL_RETURN_IF_ERROR(db_->Transaction(ctx, [&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Delete<LLMRouteCandidate>(
        s, {.where = "\"channel_model_id\" = ?", .args = {id}}));
    MAVREL_RETURN_IF_ERROR(models::Delete<models::LLMModelRuntimeState>(
        s, {.where = "\"channel_model_id\" = ?", .args = {id}}));
    MAVREL_RETURN_IF_ERROR(
        models::Delete<LLMChannelModel>(s, {.where = "\"id\" = ?", .args = {id}}));
    return OK();
  }));
  return ReloadRoutingSnapshot(ctx);
}

// Runs one query for the groups and one more for each group's members, so 5 groups take 6 queries
// in one session. Members come highest priority first, and equal priorities in order of id.
Result<std::vector<GroupView>> LLMManager::ListGroups(const Context& ctx) {
  std::vector<GroupView> views;
  if (db_ == nullptr) return views;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto groups,
                            models::List<LLMChannelGroup>(s, {.order_by = "\"name\" ASC"}));
    for (auto& g : groups) {
      GroupView v;
      MAVREL_ASSIGN_OR_RETURN(v.members, models::List<LLMChannelGroupMembership>(
                                             s, {.where = "\"group_id\" = ?",
                                                 .args = {g.id},
                                                 .order_by = "\"priority\" DESC, \"id\" ASC"}));
      v.row = std::move(g);
      views.push_back(std::move(v));
    }
    return OK();
  }));
  return views;
}

// Creates a group when `id` is empty and otherwise updates that one. The member list is replaced
// as a whole, so a channel left out of the input leaves the group.
Result<GroupView> LLMManager::SaveGroup(const Context& ctx, std::optional<int64_t> id,
                                        const GroupInput& input) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  std::string name(TrimSpace(input.name));
  if (name.empty()) return Fail(std::string(kErrGroupName));
  LLMChannelGroup group;
  // Starts from the stored row so that columns not set below keep their values. An unknown id
  // fails here, before anything is written.
  if (id) {
    MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(group, models::Get<LLMChannelGroup>(s, {*id}));
      return OK();
    }));
  }
  group.name = name;
  group.description = std::string(TrimSpace(input.description));
  // Routing reads no enabled flag of groups or memberships, so every saved one is enabled.
  group.enabled = true;
  MAVREL_RETURN_IF_ERROR(db_->Transaction(ctx, [&](soci::session& s) -> Status {
    if (id) {
      MAVREL_RETURN_IF_ERROR(models::Update(s, group, clock_));
    } else {
      MAVREL_RETURN_IF_ERROR(models::Insert(s, group, clock_));
    }
    // group.id is valid on both paths by now, from the loaded row or from the insert. Old
    // memberships must go before the new ones are added, or they would be mixed.
    MAVREL_RETURN_IF_ERROR(models::Delete<LLMChannelGroupMembership>(
        s, {.where = "\"group_id\" = ?", .args = {group.id}}));
    for (const GroupMemberInput& in : input.members) {
      LLMChannelGroupMembership m;
      m.group_id = group.id;
      m.channel_id = in.channel_id;
      m.priority = in.priority;
      // Weights are held within 1 to 100: 0 becomes 1 and 250 becomes 100.
      m.weight = std::clamp<int64_t>(in.weight, 1, 100);
      m.enabled = true;
      MAVREL_RETURN_IF_ERROR(models::Insert(s, m, clock_));
    }
    return OK();
  }));
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  MAVREL_ASSIGN_OR_RETURN(auto list, ListGroups(ctx));
  if (const GroupView* v = FindById(list, group.id)) return *v;
  return Fail(db::kRecordNotFound);
}

// Removes the route candidates that target the group along with its memberships, so no route keeps
// a target that is gone. The routes and channels themselves stay.
Status LLMManager::DeleteGroup(const Context& ctx, int64_t id) {
  if (db_ == nullptr) return OK();
  MAVREL_RETURN_IF_ERROR(db_->Transaction(ctx, [&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(
        models::Delete<LLMRouteCandidate>(s, {.where = "\"group_id\" = ?", .args = {id}}));
    MAVREL_RETURN_IF_ERROR(models::Delete<LLMChannelGroupMembership>(
        s, {.where = "\"group_id\" = ?", .args = {id}}));
    MAVREL_RETURN_IF_ERROR(
        models::Delete<LLMChannelGroup>(s, {.where = "\"id\" = ?", .args = {id}}));
    return OK();
  }));
  return ReloadRoutingSnapshot(ctx);
}

// Loads each route with its candidates in order of position, then adds the hedge counts from a
// single query.
Result<std::vector<RouteView>> LLMManager::ListRoutes(const Context& ctx) {
  std::vector<RouteView> views;
  if (db_ == nullptr) return views;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto routes,
                            models::List<LLMPurposeRoute>(s, {.order_by = "\"purpose\" ASC"}));
    for (auto& r : routes) {
      RouteView v;
      MAVREL_ASSIGN_OR_RETURN(
          v.candidates,
          models::List<LLMRouteCandidate>(s, {.where = "\"purpose_route_id\" = ?",
                                              .args = {r.id},
                                              .order_by = "\"position\" ASC"}));
      v.row = std::move(r);
      views.push_back(std::move(v));
    }
    // One count for all routes; the call log is pruned, so these are the recent hedges.
    static const std::string kHedgesSQL =
        "SELECT r.\"id\", (SELECT COUNT(*) FROM \"llm_call_logs\" l WHERE l.\"purpose\" = "
        "r.\"purpose\" AND l.\"trigger\" = :a1) FROM \"llm_purpose_routes\" r";
    // Log rows are matched by purpose text, not by route id. The trigger is bound as :a1, and a
    // route without hedges still gets a row, with a count of 0.
    MAVREL_ASSIGN_OR_RETURN(auto hedges,
                            SelectIdNumbers(s, kHedgesSQL, {std::string(kTriggerHedge)}));
    std::map<int64_t, int64_t> by_route;
    for (const auto& [id, n] : hedges) by_route[id] = static_cast<int64_t>(n);
    for (RouteView& v : views) v.recent_hedges = by_route[v.row.id];
    return OK();
  }));
  return views;
}

// Creates or updates the route whose purpose equals the trimmed name, and replaces its candidates.
// The checks that need no database come first, so bad input is refused before anything is read.
Result<RouteView> LLMManager::SaveRoute(const Context& ctx, std::string_view purpose_in,
                                        const RouteInput& input) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  std::string purpose(TrimSpace(purpose_in));
  if (purpose.empty() || input.candidates.empty()) return Fail(std::string(kErrRouteRequired));
  // An empty policy stands for "fail_fast", which is also the only value accepted.
  std::string policy = input.all_cooling_policy.empty() ? "fail_fast" : input.all_cooling_policy;
  if (policy != "fail_fast") return Fail(std::string(kErrPolicy));
  // Written as a negated >= so that NaN is refused too: NaN >= 0 is false, so the negation is
  // true. A plain < 0 would let it through. An absent delay passes, and 0 is within the lower
  // bound.
  if (input.hedge_delay_seconds && !(*input.hedge_delay_seconds >= 0 &&
                                     SecondsFit(*input.hedge_delay_seconds))) {
    return Fail(std::string(kErrHedgeDelay));
  }
  LLMPurposeRoute route;
  bool exists = false;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    auto found =
        models::First<LLMPurposeRoute>(s, {.where = "\"purpose\" = ?", .args = {purpose}});
    if (found) {
      route = std::move(*found);
      // Decides between update and insert below. Not finding the purpose is the normal case for a
      // new route, so only other errors end the call.
      exists = true;
    } else if (!Is(found.error(), db::kRecordNotFound)) {
      return Fail(found.error());
    }
    return OK();
  }));
  route.purpose = purpose;
  route.use_streaming = input.use_streaming;
  // Zero or a negative number means "use the default", not "no attempts".
  route.max_attempts = input.max_attempts <= 0 ? kDefaultMaxAttempts : input.max_attempts;
  route.total_budget_seconds = input.total_budget_seconds;
  // With keep_hedge_delay an existing route keeps its stored delay: a stored 1.5 stays 1.5.
  // Without the flag, an input that has no delay clears it. A new route has nothing to keep, so
  // the flag is ignored.
  if (!exists || !input.keep_hedge_delay) route.hedge_delay_seconds = input.hedge_delay_seconds;
  route.all_cooling_policy = policy;
  route.enabled = input.enabled.value_or(true);
  MAVREL_RETURN_IF_ERROR(db_->Transaction(ctx, [&](soci::session& s) -> Status {
    if (exists) {
      MAVREL_RETURN_IF_ERROR(models::Update(s, route, clock_));
    } else {
      MAVREL_RETURN_IF_ERROR(models::Insert(s, route, clock_));
    }
    MAVREL_RETURN_IF_ERROR(models::Delete<LLMRouteCandidate>(
        s, {.where = "\"purpose_route_id\" = ?", .args = {route.id}}));
    for (size_t i = 0; i < input.candidates.size(); ++i) {
      const RouteCandidateInput& in = input.candidates[i];
      LLMRouteCandidate c;
      c.purpose_route_id = route.id;
      // The order of the input list is the order of the candidates, starting at 0. Error messages
      // count from 1, so the second entry has position 1 and is reported as "candidate 2".
      c.position = static_cast<int64_t>(i);
      c.target_type = in.target_type;
      c.group_id = in.group_id.Ptr();
      c.channel_id = in.channel_id.Ptr();
      c.channel_model_id = in.channel_model_id.Ptr();
      c.model_key = std::string(TrimSpace(in.model_key));
      c.enabled = true;
      // A bad candidate may come after good ones were already inserted. Failing here ends the
      // transaction without a commit, so the old candidates and route settings stay in force.
      if (Status v = ValidateCandidate(s, c); !v) return Fail(Wrapf(v.error(), "candidate {}", i + 1));
      MAVREL_RETURN_IF_ERROR(models::Insert(s, c, clock_));
    }
    return OK();
  }));
  // Reloaded only after the commit, so that the snapshot is built from the saved rows.
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  MAVREL_ASSIGN_OR_RETURN(auto list, ListRoutes(ctx));
  if (const RouteView* v = FindById(list, route.id)) return *v;
  return Fail(db::kRecordNotFound);
}

}  // namespace mavrel::llm
