/*
 * Empties chosen groups of tables and puts back the main chain and persona rows the program starts
 * from. One static list ties each flag to its JSON key and its tables; parsing, printing and
 * deleting walk that list, so they agree on keys and order. Seeding looks a row up first and
 * inserts one when the lookup finds nothing, so it can be repeated, and after a reset it builds
 * the rows again.
 */
#include "src/db/reset.h"

#include <soci/soci.h>

#include "src/base/clock.h"

namespace mavrel::db {

namespace {

// The flag is a pointer to member, so one loop can read or set the matching bool of whichever
// ResetTargets it is given.
struct Group {
  bool ResetTargets::*flag;
  const char* key;
  std::vector<std::string> tables;
};

// The order of the entries, and of the names inside each, is the order of the DELETE statements. A
// new flag in ResetTargets does nothing until it has an entry here.
const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {&ResetTargets::chains, "chains", {"chain_nodes", "chains", "memory_learning_state"}},
      {&ResetTargets::memory,
       "memory",
       {"episodic_memories", "cognitive_edges", "cognitive_nodes", "vector_sync_states",
        "sensory_buffer"}},
      {&ResetTargets::runtime, "runtime", {"sensory_buffer", "perception_routes"}},
      {&ResetTargets::persona, "persona", {"persona_versions"}},
      {&ResetTargets::config, "config", {"mavrel_config"}},
      {&ResetTargets::models,
       "models",
       {"llm_route_candidates", "llm_purpose_routes", "llm_channel_group_memberships",
        "llm_channel_groups", "llm_model_runtime_states", "llm_channel_runtime_states",
        "llm_health_events", "llm_channel_models", "llm_channels", "llm_migrations",
        "model_assignments", "model_configs", "llm_call_logs", "token_usage_logs"}},
      {&ResetTargets::plugins, "plugins", {"plugin_storage", "plugin_states"}},
  };
  return groups;
}

constexpr const char* kPersonaName = "Mavrel";
constexpr const char* kPersonaTraits = "温暖、真诚、好奇、可靠的朋友";
constexpr const char* kPersonaStyle = "自然、亲切、简明，像熟人聊天";
constexpr const char* kPersonaValues = "尊重用户、保护隐私、诚实、乐于助人";

}  // namespace

ResetTargets ResetTargetsFromJSON(const nlohmann::json& body) {
  ResetTargets t;
  if (!body.is_object()) return t;
  for (const Group& g : Groups()) {
    auto it = body.find(g.key);
    // get<bool>() throws on any other JSON type, so the type is tested first.
    if (it != body.end() && it->is_boolean()) t.*g.flag = it->get<bool>();
  }
  return t;
}

nlohmann::json ResetTargetsToJSON(const ResetTargets& targets) {
  nlohmann::json out = nlohmann::json::object();
  for (const Group& g : Groups()) out[g.key] = targets.*g.flag;
  return out;
}

std::vector<std::string> ResetTables(const ResetTargets& targets) {
  std::vector<std::string> out;
  for (const Group& g : Groups()) {
    if (!(targets.*g.flag)) continue;
    out.insert(out.end(), g.tables.begin(), g.tables.end());
  }
  return out;
}

Status ResetPersistentState(const Context& ctx, Database& database, const ResetTargets& targets) {
  std::string errors;
  // Each table gets a With call of its own, so an error ends that callback alone and the loop goes
  // on.
  for (const std::string& table : ResetTables(targets)) {
    // The table names come from the fixed list above, never from the request.
    Status st = database.With(ctx, [&](soci::session& s) -> Status {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DELETE FROM " + table));
      return OK();
    });
    if (!st) {
      if (!errors.empty()) errors += "; ";
      errors += table + ": " + st.error().message();
    }
  }
  if (!errors.empty()) return Fail(Errorf("reset errors: {}", errors));
  return OK();
}

Result<Seeded> SeedDefaults(const Context& ctx, Database& database, models::Chain* chain_out) {
  Seeded out;
  MAVREL_RETURN_IF_ERROR(database.With(ctx, [&](soci::session& s) -> Status {
    // Should several rows be marked main, the lowest id wins, so repeated calls agree.
    auto found = models::First<models::Chain>(
        s, {.where = "\"is_main\" = ?", .args = {true}, .order_by = "\"id\""});
    if (found) {
      out.main_chain = std::move(*found);
      return OK();
    }
    // Just "not found" leads on to the insert. Treating another read error the same way could add
    // a second main chain.
    if (!Is(found.error(), kRecordNotFound)) return Fail(found.error());
    models::Chain chain;
    chain.id = models::NewUUID();
    chain.is_main = true;
    chain.status = "active";
    chain.purpose = "main";
    MAVREL_RETURN_IF_ERROR(models::Insert(s, chain));
    out.main_chain = std::move(chain);
    return OK();
  }));
  // Copied before the persona step, whose failure returns early. If the chain step itself fails,
  // chain_out is left untouched.
  if (chain_out != nullptr) *chain_out = out.main_chain;
  MAVREL_RETURN_IF_ERROR(database.With(ctx, [&](soci::session& s) -> Status {
    // The newest version is the current one; the id settles equal timestamps.
    auto found = models::First<models::PersonaVersion>(
        s, {.order_by = "\"created_at\" DESC, \"id\""});
    if (found) {
      out.persona = std::move(*found);
      return OK();
    }
    if (!Is(found.error(), kRecordNotFound)) return Fail(found.error());
    models::PersonaVersion p;
    p.id = models::NewUUID();
    p.name = kPersonaName;
    p.traits = kPersonaTraits;
    p.speaking_style = kPersonaStyle;
    p.values = kPersonaValues;
    p.changed_by = "bootstrap";
    MAVREL_RETURN_IF_ERROR(models::Insert(s, p));
    // The stored defaults ({} documents) as the table now holds them.
    auto stored = models::Get<models::PersonaVersion>(s, {p.id});
    if (!stored) return Fail(stored.error());
    out.persona = std::move(*stored);
    return OK();
  }));
  return out;
}

}  // namespace mavrel::db
