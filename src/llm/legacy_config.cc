// The flat legacy model configuration: its one-time migration into channels, channel models
// and direct routes, the import of one legacy record, and the older model configuration API
// served over the channel models.
#include <map>
#include <set>

#include "src/db/database.h"
#include "src/llm/call_path.h"
#include "src/llm/control_sql.h"
#include "src/llm/default_routes.h"
#include "src/llm/errors.h"
#include "src/llm/manager.h"
#include "src/llm/text_util.h"
#include "src/models/record.h"
#include "src/secret/vault.h"

namespace mavrel::llm {
namespace {

using models::LLMChannel;
using models::LLMChannelModel;
using models::ModelConfig;

// Marks an api_key value that names a vault entry instead of holding the key itself. What follows
// the prefix is the credential ref, so "secret:abc" refers to the entry "abc".
constexpr std::string_view kVaultRefPrefix = "secret:";

// Asks the database catalogue, so a missing table gives false and not a failed query.
// SelectIdNumbers reads pairs of numbers, which is why both queries add a constant 0 as second
// column. On Postgres the current_schema() condition keeps a table of the same name in another
// schema from counting.
Result<bool> LegacyTableExists(soci::session& s) {
  const char* sql =
      models::DialectOf(s) == models::Dialect::kPostgres
          ? "SELECT COUNT(*), 0 FROM information_schema.tables WHERE table_name = 'model_configs' "
            "AND table_schema = current_schema()"
          : "SELECT COUNT(*), 0 FROM sqlite_master WHERE type = 'table' AND name = 'model_configs'";
  MAVREL_ASSIGN_OR_RETURN(auto rows, SelectIdNumbers(s, sql, {}));
  return !rows.empty() && rows[0].first > 0;
}

// The channel model carrying `legacy_id`, or nullopt.
Result<std::optional<LLMChannelModel>> ByLegacyID(soci::session& s, int64_t legacy_id) {
  auto found = models::First<LLMChannelModel>(
      s, {.where = "\"legacy_model_config_id\" = ?", .args = {legacy_id}});
  if (found) return std::optional<LLMChannelModel>(std::move(*found));
  // Turns "no row" into an empty optional, so callers can tell an unmapped id from a query that
  // failed.
  if (Is(found.error(), db::kRecordNotFound)) return std::optional<LLMChannelModel>();
  return Fail(found.error());
}

}  // namespace

// The callback captures the address of the owning pointer and not the manager, so it can be made
// before the manager exists. The unique_ptr must outlive the callback. While it is still null the
// callback succeeds without doing anything.
std::function<Status(const Context&)> LLMManager::LegacyMigrationOf(
    const std::unique_ptr<LLMManager>* owner) {
  return [owner](const Context& ctx) -> Status {
    if (*owner == nullptr) return OK();
    return (*owner)->MigrateLegacyConfiguration(ctx);
  };
}

Result<LLMChannelModel> LLMManager::ImportLegacyModel(const Context& ctx,
                                                      const ModelConfig& record) {
  // Outside the migration a duplicate channel and model id is reported as an error and is not
  // mapped to the existing model.
  return ImportLegacyModelLocked(ctx, record, /*during_migration=*/false);
}

// Returns the model already mapped to the record, or finds or creates a channel with the same
// protocol, base and credential ref and inserts a new channel model under it. Records that agree
// on these three values therefore share one channel.
Result<LLMChannelModel> LLMManager::ImportLegacyModelLocked(const Context& ctx,
                                                            const ModelConfig& record,
                                                            bool during_migration) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  // Id 0 means the record has no legacy row, so there is no mapping to look up and none is stored
  // further down.
  if (record.id != 0) {
    std::optional<LLMChannelModel> known;
    MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(known, ByLegacyID(s, record.id));
      return OK();
    }));
    // Makes a repeated import harmless: the mapped model is returned as stored, and differing
    // fields in the record are not applied to it.
    if (known) return std::move(*known);
  }
  const std::string protocol = NormalizeProtocol(record.provider);
  // The channel lookup compares api_base by equality, so "host/v1/" and "host/v1" must be brought
  // to the same form first.
  std::string base(TrimSpace(record.api_base));
  while (base.ends_with('/')) base.pop_back();
  std::string ref;
  bool plain_key = false;
  // Three cases: a prefixed value already names its vault entry, other non-empty text is a key in
  // clear that gets a derived ref, and an empty value leaves ref empty, meaning no credential.
  if (record.api_key.starts_with(kVaultRefPrefix)) {
    ref = record.api_key.substr(kVaultRefPrefix.size());
  } else if (!record.api_key.empty()) {
    ref = LegacyCredentialRef(record);
    plain_key = true;
  }

  LLMChannel channel;
  bool found_channel = false;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    // The lowest channel id wins when several channels match, which keeps the choice stable
    // between calls.
    models::Query q{.where = "\"protocol\" = ? AND \"api_base\" = ? AND ",
                    .args = {protocol, base},
                    .order_by = "\"id\" ASC"};
    // A channel without a credential may hold either an empty string or NULL, and an equality test
    // would miss the NULL rows.
    if (ref.empty()) {
      q.where += "(\"credential_ref\" = '' OR \"credential_ref\" IS NULL)";
    } else {
      q.where += "\"credential_ref\" = ?";
      q.args.push_back(ref);
    }
    auto c = models::First<LLMChannel>(s, q);
    if (c) {
      channel = std::move(*c);
      found_channel = true;
    } else if (!Is(c.error(), db::kRecordNotFound)) {
      // Any other error must stop the import. Taken as "not found", it would lead to a second
      // channel for the same endpoint.
      return Fail(c.error());
    }
    return OK();
  }));
  if (!found_channel) {
    channel.name = LegacyChannelName(record);
    // A blank provider is stored as "custom", while the protocol comes from normalizing the
    // record's own provider value.
    channel.provider = TrimSpace(record.provider).empty() ? "custom" : record.provider;
    channel.protocol = protocol;
    channel.api_base = base;
    channel.credential_ref = ref;
    channel.enabled = record.enabled;
    // Automatic health checks start switched off for imported channels. The interval and timeout
    // are filled in all the same.
    channel.auto_health_enabled = false;
    channel.health_check_interval_seconds = 300;
    channel.health_check_timeout_seconds = 15;
    channel.extra = "{}";
    MAVREL_RETURN_IF_ERROR(
        db_->With(ctx, [&](soci::session& s) { return models::Insert(s, channel, clock_); }));
    if (plain_key && vault_ != nullptr) {
      MAVREL_RETURN_IF_ERROR(vault_->Set(ctx, ref, record.api_key));
    }
  }
  if (plain_key && vault_ != nullptr && record.id != 0) {
    // Once the vault holds the key, the legacy row names it instead of keeping it in clear.
    auto held = vault_->Get(ctx, ref);
    // The key is read back and compared before the row is touched. If the vault returns an error
    // or different text, the legacy row keeps its key, so the only copy is not overwritten.
    if (held && *held == record.api_key) {
      std::string named = std::string(kVaultRefPrefix) + ref;
      Status rewritten = db_->With(ctx, [&](soci::session& s) -> Status {
        auto n = models::Exec(s, "UPDATE \"model_configs\" SET \"api_key\" = ? WHERE \"id\" = ?",
                              {named, record.id});
        if (!n) return Fail(n.error());
        return OK();
      });
      // A failed rewrite is logged and the import goes on, since the model can be created either
      // way. The row then still holds the key itself.
      if (!rewritten) {
        log_.Warn("llm.legacy.key_rewrite_failed",
                  {{"model_config_id", record.id}, {"err", rewritten.error()}});
      }
    }
  }

  LLMChannelModel m;
  m.channel_id = channel.id;
  // The legacy record has one model id, and it serves as upstream id, key and display name alike.
  m.upstream_model_id = record.model_id;
  m.model_key = record.model_id;
  m.display_name = record.model_id;
  m.source = std::string(kSourceLegacy);
  m.supports_tools = record.supports_tools;
  // Vision and streaming have no field of their own here. They are looked up in the record's extra
  // data under several spellings.
  m.supports_vision = DeclaredFlag(record.extra, {"supports_vision", "supportsVision", "vision",
                                                  "supports_multimodal", "supportsMultimodal"});
  m.supports_streaming =
      DeclaredFlag(record.extra, {"supports_streaming", "supportsStreaming", "streaming"});
  // A blank config that carries nothing but extra is passed on, so no other field of the record
  // can influence the context window. Without a result the window is stored as 0.
  ModelConfig window_of;
  window_of.extra = record.extra;
  m.context_window = ModelContextWindow(window_of).value_or(0);
  m.max_output_tokens = 0;
  m.connect_timeout_seconds = record.connect_timeout_seconds;
  m.first_token_timeout_seconds = record.first_token_timeout_seconds;
  m.read_idle_timeout_seconds = record.read_idle_timeout_seconds;
  m.total_timeout_seconds = record.total_timeout_seconds;
  // Left unset for a record without an id. CompatModelViewID then presents such a model under its
  // own id.
  if (record.id != 0) m.legacy_model_config_id = record.id;
  m.enabled = record.enabled;
  m.extra = record.extra;
  Status inserted =
      db_->With(ctx, [&](soci::session& s) { return models::Insert(s, m, clock_); });
  if (inserted) return m;
  // The insert may have failed because another caller mapped the same record after the check at
  // the top. The mapping is looked up once more, and if it is there now, that row is the result.
  std::optional<LLMChannelModel> again;
  if (record.id != 0) {
    (void)db_->With(ctx, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(again, ByLegacyID(s, record.id));
      if (!again && during_migration && Is(inserted.error(), db::kDuplicateKey)) {
        // Another record gave the same channel and model id: map this one to that model so
        // that one pair of rows does not fail every start.
        auto same = models::First<LLMChannelModel>(
            s, {.where = "\"channel_id\" = ? AND \"upstream_model_id\" = ?",
                .args = {channel.id, record.model_id}});
        // Example: records 3 and 7 name the same channel and model id. Record 3 creates the row,
        // the insert for 7 hits the duplicate key, and 7 gets the row of 3. The migration then
        // routes both ids to that one model.
        if (same) {
          log_.Warn("llm.legacy.duplicate_model",
                    {{"model_config_id", record.id},
                     {"channel_id", channel.id},
                     {"channel_model_id", same->id},
                     {"model_id", record.model_id}});
          again = std::move(*same);
        }
      }
      return OK();
    });
  }
  if (again) return std::move(*again);
  // Reports the insert error, not an error from the second lookup, because the insert is what
  // actually went wrong.
  return Fail(inserted.error());
}

// Imports the legacy records, builds one direct route per purpose from the enabled assignments and
// writes the marker last. A run that fails midway leaves no marker, so the next call starts over,
// and records imported before are found through their mapping. Without a database or a legacy
// table there is nothing to do and the call succeeds.
Status LLMManager::MigrateLegacyConfiguration(const Context& ctx) {
  if (db_ == nullptr) return OK();
  bool exists = false;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(exists, LegacyTableExists(s));
    return OK();
  }));
  if (!exists) return OK();
  // Taken before the marker is read, so that of two concurrent calls on this manager the second
  // waits and then sees the marker of the first.
  std::lock_guard<std::mutex> lock(migration_mu_);
  bool applied = false;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    auto marker =
        models::Get<models::LLMMigration>(s, {std::string(kLegacyMigrationKey)});
    if (marker) {
      applied = true;
      return OK();
    }
    // A missing marker means the migration is still due. Other errors end the call, since going on
    // could replace routes of a finished migration.
    if (Is(marker.error(), db::kRecordNotFound)) return OK();
    return Fail(marker.error());
  }));
  if (applied) return OK();

  std::vector<ModelConfig> records;
  Status loaded = db_->With(ctx, [&](soci::session& s) -> Status {
    // Ascending ids decide which of two duplicate records creates the channel model: the one with
    // the lower id.
    MAVREL_ASSIGN_OR_RETURN(records, models::List<ModelConfig>(s, {.order_by = "\"id\" ASC"}));
    return OK();
  });
  if (!loaded) return Fail(Wrap(loaded.error(), "load legacy LLM models"));
  // From legacy id to channel model id. Several legacy ids may lead to the same model, which is
  // why the routes below drop repeats by channel model id.
  std::map<int64_t, int64_t> model_of;
  for (const ModelConfig& r : records) {
    auto m = ImportLegacyModelLocked(ctx, r, /*during_migration=*/true);
    if (!m) return Fail(Wrapf(m.error(), "migrate legacy model {}", r.id));
    model_of[r.id] = m->id;
  }

  std::vector<models::ModelAssignment> assignments;
  Status read = db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(
        assignments, models::List<models::ModelAssignment>(
                         s, {.where = "\"enabled\" = ?",
                             .args = {true},
                             .order_by = "\"purpose\" ASC, \"priority\" DESC, \"id\" ASC"}));
    return OK();
  });
  if (!read) return Fail(Wrap(read.error(), "load legacy LLM assignments"));
  // Holds pointers into assignments, so that vector must not change while the map is in use.
  std::map<std::string, std::vector<const models::ModelAssignment*>> by_purpose;
  for (const auto& a : assignments) by_purpose[a.purpose].push_back(&a);
  for (const auto& [purpose, list] : by_purpose) {
    std::vector<int64_t> ids;
    std::set<int64_t> seen;
    // Skips legacy ids that were not imported and models already in the list, so the first and
    // highest position of a model counts.
    auto add = [&](int64_t legacy_id) {
      auto it = model_of.find(legacy_id);
      if (it != model_of.end() && seen.insert(it->second).second) ids.push_back(it->second);
    };
    // Example: priority 10 has model 1 with fallback 2, and priority 5 has model 2 with fallback
    // 3. The calls add 1, 2, 2 and 3, and the route becomes the channel models of 1, 2, 3.
    for (const auto* a : list) {
      add(a->model_config_id);
      if (a->fallback_id) add(*a->fallback_id);
    }
    // A purpose for which no assignment leads to an imported model gets no route, instead of an
    // empty one.
    if (ids.empty()) continue;
    // One route has one streaming setting, so the assignment with the highest priority decides it
    // for the purpose.
    if (Status st = ReplaceDirectRoute(ctx, *db_, purpose, ids, list.front()->use_streaming);
        !st) {
      return Fail(Wrapf(st.error(), "migrate route {}", purpose));
    }
  }
  models::LLMMigration marker;
  marker.key = std::string(kLegacyMigrationKey);
  marker.applied_at = clock_->Now();
  return db_->With(ctx, [&](soci::session& s) { return models::Insert(s, marker, clock_); });
}

// Resolves an id of the older API in a fixed order: a stored mapping first, then a legacy row that
// is not imported yet, and last the id of a channel model itself. The legacy meaning thus wins
// when both exist, which is why changing calls run RefuseAmbiguousLegacyID beforehand.
Result<int64_t> LLMManager::CompatChannelModelID(const Context& ctx, int64_t legacy_id) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  std::optional<LLMChannelModel> known;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(known, ByLegacyID(s, legacy_id));
    return OK();
  }));
  if (known) return known->id;
  std::optional<ModelConfig> record;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    auto r = models::Get<ModelConfig>(s, {legacy_id});
    if (r) {
      record = std::move(*r);
      return OK();
    }
    if (Is(r.error(), db::kRecordNotFound)) return OK();
    return Fail(r.error());
  }));
  if (record) {
    // A legacy row without a mapping is imported on first use, so this lookup can write to the
    // database.
    MAVREL_ASSIGN_OR_RETURN(LLMChannelModel m, ImportLegacyModel(ctx, *record));
    return m.id;
  }
  Error last = db::kRecordNotFound;
  int64_t own = 0;
  Status st = db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(LLMChannelModel m, models::Get<LLMChannelModel>(s, {legacy_id}));
    own = m.id;
    return OK();
  });
  if (st) return own;
  last = st.error();
  return Fail(Error::Wrapped(fmt::format("LLM channel model {} not found: {}", legacy_id,
                                         last.message()),
                             last));
}

// Fails when an id has two meanings: a legacy model, and a different channel model that is
// presented under its own id. Example: legacy id 5 is mapped to channel model 12, while channel
// model 5 has no legacy id. An id known in one sense alone passes.
Status LLMManager::RefuseAmbiguousLegacyID(const Context& ctx, int64_t legacy_id) {
  if (db_ == nullptr) return OK();
  bool ambiguous = false;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto mapped, ByLegacyID(s, legacy_id));
    bool by_mapping = mapped.has_value();
    // A legacy row that is not imported yet counts as well, because CompatChannelModelID would
    // import it and prefer it.
    if (!by_mapping) {
      MAVREL_ASSIGN_OR_RETURN(int64_t rows, models::Count<ModelConfig>(
                                                s, {.where = "\"id\" = ?", .args = {legacy_id}}));
      by_mapping = rows > 0;
    }
    if (!by_mapping) return OK();
    auto own = models::Get<LLMChannelModel>(s, {legacy_id});
    if (!own) {
      if (Is(own.error(), db::kRecordNotFound)) return OK();
      return Fail(own.error());
    }
    // A channel model with a legacy id of its own is presented under that one, so its row id does
    // not compete for the number.
    ambiguous = !own->legacy_model_config_id.has_value() && (!mapped || mapped->id != own->id);
    return OK();
  }));
  if (ambiguous) return Fail(Errorf("ambiguous legacy model id {}", legacy_id));
  return OK();
}

// The reverse of CompatChannelModelID: the legacy id if the model has one, otherwise its own id.
Result<int64_t> LLMManager::CompatModelViewID(const Context& ctx, int64_t channel_model_id) {
  if (db_ == nullptr) return Fail("llm gateway has no database");
  LLMChannelModel m;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(m, models::Get<LLMChannelModel>(s, {channel_model_id}));
    return OK();
  }));
  return m.legacy_model_config_id.value_or(m.id);
}

Result<ModelConfig> LLMManager::LegacyViewOf(const Context& ctx, int64_t channel_model_id) {
  MAVREL_ASSIGN_OR_RETURN(auto snapshot, router_->Snapshot(ctx));
  if (auto it = snapshot->models.find(channel_model_id); it != snapshot->models.end()) {
    ModelConfig v = LegacyModelView(0, kTargetChannel, 0, "", it->second);
    // The view is returned to callers of the model configuration API, so the key is removed from
    // it.
    v.api_key.clear();
    return v;
  }
  // A disabled model (or one on a disabled channel) is not routable; its view comes from the
  // stored rows.
  RuntimeModel stored;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(stored.config, models::Get<LLMChannelModel>(s, {channel_model_id}));
    // A missing channel row is tolerated and leaves the channel fields at their defaults. Other
    // errors are returned.
    auto ch = models::Get<LLMChannel>(s, {stored.config.channel_id});
    if (ch) stored.channel.config = std::move(*ch);
    else if (!Is(ch.error(), db::kRecordNotFound)) return Fail(ch.error());
    return OK();
  }));
  return LegacyModelView(0, kTargetChannel, 0, "", stored);
}

Result<ModelConfig> LLMManager::AddModelConfig(const Context& ctx, const ModelConfig& config) {
  MAVREL_ASSIGN_OR_RETURN(LLMChannelModel m, ImportLegacyModel(ctx, config));
  // The snapshot has to be reloaded before the view is built, because LegacyViewOf looks there
  // first.
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  return LegacyViewOf(ctx, m.id);
}

Result<ModelConfig> LLMManager::UpdateModelConfig(const Context& ctx, int64_t legacy_id,
                                                  const ModelConfig& config) {
  // Has to come before the id is resolved, since resolving settles on the legacy meaning without a
  // complaint.
  MAVREL_RETURN_IF_ERROR(RefuseAmbiguousLegacyID(ctx, legacy_id));
  MAVREL_ASSIGN_OR_RETURN(int64_t id, CompatChannelModelID(ctx, legacy_id));
  LLMChannelModel m;
  LLMChannel channel;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(m, models::Get<LLMChannelModel>(s, {id}));
    return OK();
  }));
  m.upstream_model_id = config.model_id;
  m.model_key = config.model_id;
  m.display_name = config.model_id;
  m.supports_tools = config.supports_tools;
  m.connect_timeout_seconds = config.connect_timeout_seconds;
  m.first_token_timeout_seconds = config.first_token_timeout_seconds;
  m.read_idle_timeout_seconds = config.read_idle_timeout_seconds;
  m.total_timeout_seconds = config.total_timeout_seconds;
  m.enabled = config.enabled;
  // An empty extra keeps the stored value, so a caller that leaves it out does not erase it.
  if (!config.extra.empty()) m.extra = config.extra;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Update(s, m, clock_));
    MAVREL_ASSIGN_OR_RETURN(channel, models::Get<LLMChannel>(s, {m.channel_id}));
    return OK();
  }));
  channel.protocol = NormalizeProtocol(config.provider);
  channel.provider = config.provider;
  // Trailing slashes are dropped as in the import, whose channel lookup compares the stored base
  // by equality.
  std::string base = config.api_base;
  while (base.ends_with('/')) base.pop_back();
  channel.api_base = base;
  // An empty key means "keep the present one". For a new key, a channel without a ref gets one
  // derived from its id. The vault is written before the channel row, so a failed vault write does
  // not leave the row with a ref that has no key behind it.
  if (!config.api_key.empty() && vault_ != nullptr) {
    if (channel.credential_ref.empty()) channel.credential_ref = ChannelCredentialRef(channel.id);
    MAVREL_RETURN_IF_ERROR(vault_->Set(ctx, channel.credential_ref, config.api_key));
  }
  MAVREL_RETURN_IF_ERROR(
      db_->With(ctx, [&](soci::session& s) { return models::Update(s, channel, clock_); }));
  // Runs after both rows and the key are written, so clients built from here on meet the new
  // values.
  InvalidateAllClients();
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  return LegacyViewOf(ctx, id);
}

Status LLMManager::DeleteModelConfig(const Context& ctx, int64_t legacy_id) {
  MAVREL_RETURN_IF_ERROR(RefuseAmbiguousLegacyID(ctx, legacy_id));
  MAVREL_ASSIGN_OR_RETURN(int64_t id, CompatChannelModelID(ctx, legacy_id));
  return DeleteChannelModel(ctx, id);
}

// Lists what the freshly loaded routing snapshot holds, so models that are not routable do not
// appear. Without a snapshot the list is empty.
Result<std::vector<ModelConfig>> LLMManager::ListModelConfigs(const Context& ctx) {
  MAVREL_RETURN_IF_ERROR(ReloadRoutingSnapshot(ctx));
  std::vector<ModelConfig> out;
  auto snapshot = router_->Current();
  if (snapshot == nullptr) return out;
  for (const auto& [id, model] : snapshot->models) {
    ModelConfig v = LegacyModelView(0, kTargetChannel, 0, "", model);
    v.api_key.clear();
    out.push_back(std::move(v));
  }
  return out;
}

// Rebuilds the old assignment form from the purpose routes and their enabled candidates. Without a
// database it returns an empty list and no error.
Result<std::vector<models::ModelAssignment>> LLMManager::ListAssignments(const Context& ctx) {
  std::vector<models::ModelAssignment> out;
  if (db_ == nullptr) return out;
  std::vector<models::LLMPurposeRoute> routes;
  std::map<int64_t, std::vector<models::LLMRouteCandidate>> candidates;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(
        routes, models::List<models::LLMPurposeRoute>(s, {.order_by = "\"purpose\" ASC"}));
    for (const auto& r : routes) {
      MAVREL_ASSIGN_OR_RETURN(
          candidates[r.id],
          models::List<models::LLMRouteCandidate>(
              s, {.where = "\"purpose_route_id\" = ? AND \"enabled\" = ?",
                  .args = {r.id, true},
                  .order_by = "\"position\" ASC"}));
    }
    return OK();
  }));
  // CompatModelViewID makes its own db_->With call, so the ids are resolved after the block above
  // has ended.
  for (const auto& r : routes) {
    const auto& list = candidates[r.id];
    const int64_t n = static_cast<int64_t>(list.size());
    for (int64_t k = 0; k < n; ++k) {
      const auto& c = list[static_cast<size_t>(k)];
      // An assignment can express nothing but a model id, so candidates with another target type
      // or without a model are left out.
      if (c.target_type != kTargetChannel || !c.channel_model_id) continue;
      auto legacy = CompatModelViewID(ctx, *c.channel_model_id);
      // A candidate whose model cannot be read is skipped, so that it does not make the whole list
      // fail.
      if (!legacy) continue;
      models::ModelAssignment a;
      a.id = c.id;
      a.purpose = r.purpose;
      a.model_config_id = *legacy;
      // Positions count upwards and priorities downwards: three candidates get 3, 2 and 1. A
      // skipped candidate still uses up its number, so leaving out the middle one gives 3 and 1.
      a.priority = n - k;
      a.use_streaming = r.use_streaming;
      a.enabled = true;
      out.push_back(std::move(a));
    }
  }
  return out;
}

Status LLMManager::SetAssignmentListWithStreaming(const Context& ctx, std::string_view purpose,
                                                  const std::vector<int64_t>& legacy_ids,
                                                  std::optional<bool> use_streaming) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (int64_t id : legacy_ids) {
    // Zeros and repeats are dropped and the first occurrence keeps its place: 4, 0, 7, 4 becomes
    // 4, 7.
    if (id != 0 && seen.insert(id).second) ids.push_back(id);
  }
  // An empty list is an error and does not clear the existing route.
  if (ids.empty()) return Fail(ErrNoModel);
  if (db_ == nullptr) return Fail("llm gateway has no database");
  // Checks the whole list before resolving any id. Resolving may import a record, so an ambiguous
  // id stops the call before anything is written.
  for (int64_t id : ids) MAVREL_RETURN_IF_ERROR(RefuseAmbiguousLegacyID(ctx, id));
  std::vector<int64_t> models_ids;
  for (int64_t id : ids) {
    MAVREL_ASSIGN_OR_RETURN(int64_t m, CompatChannelModelID(ctx, id));
    models_ids.push_back(m);
  }
  MAVREL_RETURN_IF_ERROR(ReplaceDirectRoute(ctx, *db_, purpose, models_ids, use_streaming));
  return ReloadRoutingSnapshot(ctx);
}

}  // namespace mavrel::llm
