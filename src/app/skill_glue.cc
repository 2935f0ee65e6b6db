// The skill glue: manage_skill's view of a chain's run state and its fork into a child chain,
// the executor and lookup that plug-ins use, and the persisted active skills of every chain in
// "skill.active_chain_skills".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "src/app/application_internal.h"
#include "src/base/duration.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/brain/brain.h"
#include "src/brain/chain_state.h"
#include "src/config/manager.h"
#include "src/skills/registry.h"
#include "src/tools/args.h"
#include "src/tools/registry.h"
#include "src/tools/skill_manager.h"

namespace mavrel::app::internal {

namespace {

// Holds one JSON object for all chains together: canonical chain id to a list of skill names, for
// example {"<id>": ["alpha", "beta"]}. Reading and writing share this constant, so a changed key
// would orphan what earlier runs stored.
constexpr char kActiveSkillsKey[] = "skill.active_chain_skills";

// The chain's run state: the given chain when the id is a valid UUID, else the main chain.
std::shared_ptr<brain::ChainRunState> StateOf(brain::Brain& b, const std::string& chain_id) {
  // ParseUUID gives back the canonical form, so an id in upper case or with spaces around it
  // reaches the same state as its plain spelling.
  Result<std::string> id = ParseUUID(utf8::TrimSpace(chain_id));
  if (!id) return b.MainChainState();
  return b.ChainState(*id);
}

// Reads a stored list leniently: a bare "alpha" becomes {"alpha"}, as if it were a list of one.
// Strings inside an array are taken as they stand; other elements go through DefaultText and are
// dropped when blank.
std::vector<std::string> StringList(const nlohmann::json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) {
        out.push_back(e.get<std::string>());
        continue;
      }
      std::string t(utf8::TrimSpace(tools::DefaultText(e)));
      if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
  }
  // A lone value that trims to nothing or reads "<nil>" counts as no value and gives an empty
  // list.
  std::string t(utf8::TrimSpace(v.is_string() ? v.get<std::string>() : tools::DefaultText(v)));
  if (!t.empty() && t != "<nil>") out.push_back(std::move(t));
  return out;
}

// Reads an integer setting that may be stored as a float: 4096.7 gives 4096, since the cast cuts
// off the fraction. Text, booleans and other types give the fallback.
int64_t SettingInt(config::Manager& cfg, const Context& ctx, std::string_view key, int64_t fallback) {
  const nlohmann::json v = cfg.Get(ctx, key, fallback);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // In range only: a cast of a double past int64's range is undefined.
    const double d = v.get<double>();
    // The bounds lie just inside int64's limit of about 9.223e18; NaN and infinity fail isfinite
    // and end at the fallback.
    if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
  }
  return fallback;
}

}  // namespace

brain::Brain* LiveBrain(AppCore& a) { return a.live_brain.load(); }

// The closures outlive this call, so each holds its own shared_ptr to the run state; capturing by
// reference would leave them with a dead local. Without a brain there is no view at all, not an
// empty one.
std::optional<tools::SkillsChainStateView> SkillStateView(AppCore& a, const std::string& chain_id) {
  brain::Brain* b = LiveBrain(a);
  if (b == nullptr) return std::nullopt;
  std::shared_ptr<brain::ChainRunState> s = StateOf(*b, chain_id);
  tools::SkillsChainStateView view;
  view.active_skills = s->ActiveSkills();
  view.set = [s](const std::string& name, const std::string& body) { s->SetActiveSkill(name, body); };
  view.del = [s](const std::string& name) { s->DelActiveSkill(name); };
  // The tool's policy and the brain's are separate types, copied here field by field. A field
  // added to both must be added here too, or it is silently lost.
  view.set_policy = [s](const std::string& name, const tools::SkillsExecutionPolicy& p) {
    s->SetActiveSkillPolicy(name, brain::SkillExecutionPolicy{.skill_name = p.skill_name,
                                                              .model = p.model,
                                                              .effort = p.effort,
                                                              .allowed_tools = p.allowed_tools,
                                                              .disallowed_tools = p.disallowed_tools,
                                                              .disable_model_invocation = p.disable_model_invocation,
                                                              .context = p.context});
  };
  view.del_policy = [s](const std::string& name) { s->DelActiveSkillPolicy(name); };
  return view;
}

// An id that doesn't parse, the empty one included, makes the main chain the parent, the same
// fallback StateOf uses.
Result<std::string> SkillForkRun(AppCore& a, const Context& ctx, const std::string& chain_id,
                                 const std::string& skill_name, const std::string& purpose,
                                 const std::string& content, const nlohmann::json& metadata) {
  brain::Brain* b = LiveBrain(a);
  if (b == nullptr) return Fail("brain unavailable");
  Result<std::string> parent = ParseUUID(utf8::TrimSpace(chain_id));
  return b->ForkSkillChain(ctx, parent ? *parent : b->MainChainID(), skill_name, purpose, content, metadata);
}

// The id goes to ChainState as given, with no trimming and no fallback to the main chain.
Result<std::vector<std::string>> ActiveSkillNames(AppCore& a, const std::string& chain_id) {
  brain::Brain* b = LiveBrain(a);
  if (b == nullptr) return Fail("brain unavailable");
  std::vector<std::string> names;
  for (const auto& [name, body] : b->ChainState(chain_id)->ActiveSkills()) names.push_back(name);
  return names;
}

// Takes no lock itself: PersistPluginSkillState calls it while holding skill_persist_mu, and
// locking that plain mutex again here would deadlock. Keys come back unchecked, so
// RestoreActiveSkills has to parse them.
std::map<std::string, std::vector<std::string>> ActiveSkillStateMap(AppCore& a, const Context& ctx) {
  std::map<std::string, std::vector<std::string>> out;
  if (a.config == nullptr) return out;
  const nlohmann::json v = a.config->Get(ctx, kActiveSkillsKey, nlohmann::json::object());
  if (!v.is_object()) return out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = StringList(*it);
  return out;
}

// With no config or brain this is a successful no-op, decided before the id is looked at.
// Otherwise a bad id is an error rather than a fallback, so one chain's skills aren't filed under
// another.
Status PersistPluginSkillState(AppCore& a, const Context& ctx, const std::string& chain_id) {
  brain::Brain* b = LiveBrain(a);
  if (a.config == nullptr || b == nullptr) return OK();
  MAVREL_ASSIGN_OR_RETURN(std::string id, ParseUUID(utf8::TrimSpace(chain_id)));
  std::vector<std::string> names;
  for (const auto& [name, body] : b->ChainState(id)->ActiveSkills()) {
    std::string n(utf8::TrimSpace(name));
    if (!n.empty()) names.push_back(std::move(n));
  }
  // Gives the stored list a stable order: activating "beta,alpha" is saved as ["alpha","beta"].
  std::sort(names.begin(), names.end());
  // Two chains' updates must not overwrite each other.
  std::lock_guard<std::mutex> lock(a.skill_persist_mu);
  std::map<std::string, std::vector<std::string>> state = ActiveSkillStateMap(a, ctx);
  // A chain without active skills loses its entry instead of keeping an empty list.
  if (names.empty()) {
    state.erase(id);
  } else {
    state[id] = std::move(names);
  }
  // Starting from an object keeps the value {} when no chain is left; a default json would be
  // stored as null.
  nlohmann::json value = nlohmann::json::object();
  for (auto& [key, list] : state) value[key] = list;
  return a.config->Set(ctx, kActiveSkillsKey, value, "skill");
}

Result<tools::ToolResult> SkillManagerExecute(AppCore& a, const Context& ctx, const nlohmann::json& args,
                                              const tools::ToolContext& tc) {
  if (a.tools == nullptr) return Fail("tool registry unavailable");
  tools::Args call_args = args;
  tools::Tool::Outcome out = a.tools->Execute(ctx, "manage_skill", call_args, tc);
  // Only an outcome error leaves here, before anything is persisted. A result with success false
  // carries on and still reaches the persist step.
  if (out.error) return Fail(*out.error);
  tools::ToolResult result = out.result ? *out.result : tools::ToolResult{};
  const std::string action = utf8::ToLower(utf8::TrimSpace(
      call_args.is_object() && call_args.contains("action") && call_args["action"].is_string()
          ? call_args["action"].get<std::string>()
          : std::string()));
  // Whatever the tool's own outcome, the chain's state of now is what is kept.
  if (action == "activate" || action == "deactivate") {
    // A failed write replaces the tool's result, so the caller sees an error although the tool has
    // already run.
    MAVREL_RETURN_IF_ERROR(PersistPluginSkillState(a, ctx, tc.chain_id));
  }
  return result;
}

// Only names are stored, so each body is rendered afresh from the registry. One skill that fails
// is logged and skipped, and the call still returns OK. The stored value isn't rewritten, so a
// skill missing now is tried again at the next restore.
Status RestoreActiveSkills(AppCore& a, const Context& ctx) {
  brain::Brain* b = LiveBrain(a);
  if (b == nullptr || a.skills == nullptr || a.config == nullptr) return OK();
  b->ClearAllActiveSkills();
  // The limits are read once, ahead of the loop, so one restore renders every skill under the same
  // settings.
  const auto timeout = skills::InjectionTimeout(a.config->GetFloat(ctx, skills::kInjectionTimeoutSecondsKey, 10));
  const int64_t max_bytes = SettingInt(*a.config, ctx, skills::kInjectionMaxOutputBytesKey, 8192);
  const bool no_shell = a.config->GetBool(ctx, skills::kDisableShellExecutionKey, false);
  for (const auto& [key, names] : ActiveSkillStateMap(a, ctx)) {
    Result<std::string> id = ParseUUID(key);
    // A key that is no UUID is passed over without a log entry.
    if (!id) continue;
    std::shared_ptr<brain::ChainRunState> state = b->ChainState(*id);
    for (const std::string& name : names) {
      Result<std::string> body = a.skills->RenderBody(
          name, skills::RenderArgs{.skill_dir = a.skills->SkillDir(name),
                                   .shell_timeout = timeout,
                                   .max_output_bytes = max_bytes,
                                   .disable_shell_execution = no_shell});
      if (!body) {
        a.log.Warn("app.skills.restore_failed", {{"skill", name}, {"chain_id", *id}, {"err", body.error()}});
        continue;
      }
      state->SetActiveSkill(name, *body);
    }
  }
  return OK();
}

}  // namespace mavrel::app::internal
