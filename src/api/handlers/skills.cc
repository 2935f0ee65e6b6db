// Skill routes: the registry's skills with a chain's active flags, switching a skill on or off
// for a chain (its run state first, then the persisted "skill.active_chain_skills"),
// installing a skill from an uploaded archive, and deleting an installed one.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "src/base/uuid.h"
#include "src/api/handlers/internal.h"
#include "src/api/handlers/skill_upload.h"
#include "src/base/duration.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/brain/chain_state.h"
#include "src/config/manager.h"
#include "src/skills/install_internal.h"
#include "src/skills/registry.h"
#include "src/spine/routing_table.h"

namespace mavrel::handlers {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using internal::HandlerFactory;

constexpr std::string_view kNoRegistry = "SkillRegistry not available";
constexpr char kActiveSkillsKey[] = "skill.active_chain_skills";

// The binding of a new routing key failed: a service failure, not an unknown chain.
const Error kBindFailed{"routing key binding failed"};

// The empty id and kNilUUID both count as no chain: the list route then reads no run state for it,
// and PersistActiveSkillState stores nothing.
bool NilChain(const std::string& id) { return id.empty() || id == kNilUUID; }

// An empty list is answered as null rather than [], so a skill without trigger keywords reads
// "trigger_keywords":null.
Json StringsOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return Json(list);
}

// Beside the registry's source: "installed" when the skill lies in the install directory, and
// "deletable" when the delete route takes it (an installed skill of the source "external").
Json SkillInfo(const skills::Registry& reg, const skills::SkillRecord& r, bool active) {
  // Json is the ordered variant here, so members leave in the order they are assigned below;
  // moving a line changes the reply text.
  Json j;
  j["name"] = r.name;
  j["description"] = r.description;
  j["when_to_use"] = r.when_to_use;
  j["trigger_keywords"] = StringsOrNull(r.trigger_keywords);
  j["version"] = r.version;
  j["path"] = r.path;
  j["hash"] = r.hash;
  // A default time point is the clock's epoch and stands for no load time. It is written as the
  // year 1 text, since formatting it would give a date in 1970.
  j["loaded_at"] = r.loaded_at == std::chrono::system_clock::time_point{}
                       ? std::string("0001-01-01T00:00:00Z")
                       : gofmt::FormatRFC3339Nano(r.loaded_at);
  j["source"] = r.source;
  j["status"] = r.status;
  j["load_error"] = r.load_error;
  j["is_active"] = active;
  j["disable_model_invocation"] = r.disable_model_invocation;
  j["user_invocable"] = r.user_invocable;
  j["installed"] = reg.Installed(r);
  j["deletable"] = reg.Deletable(r);
  return j;
}

Json Resources(const skills::Registry& reg, const std::string& name) {
  skills::SkillResourceList res = reg.SkillResources(name);
  Json j;
  j["path"] = res.path;
  j["must_read"] = res.must_read;
  j["other"] = res.other;
  return j;
}

// The chain a routing key means: the main chain for none, the bound chain, or a new child chain
// of the main chain bound to the key. Concurrent requests for one new key make one chain.
Result<std::string> ResolveSkillChain(const Context& ctx, const AppDeps& d, const std::string& key) {
  // Without a key nothing is locked, looked up or created.
  if (key.empty()) return d.MainChain().id;
  std::shared_ptr<std::mutex> key_mu = internal::RoutingKeyLock(key);
  // The lock is held from the lookup until the new chain is bound, so a second request for the
  // same key waits and then finds the binding. The shared pointer is declared before the guard and
  // so outlives it; the mutex must still exist when the guard unlocks it.
  std::lock_guard key_lock(*key_mu);
  if (d.routing != nullptr) {
    // A failed lookup returns its error and is not taken for an unbound key, which would make a
    // second chain for a key that has one.
    MAVREL_ASSIGN_OR_RETURN(std::optional<std::string> bound, d.routing->Get(ctx, key));
    if (bound) return *bound;
  }
  if (d.brain == nullptr) return Fail("No chain found for routing_key=" + key);
  MAVREL_ASSIGN_OR_RETURN(models::Chain created,
                          d.brain->CreateChildChain(ctx, d.MainChain().id, "Dedicated chain for " + key));
  // The wrapped error keeps the binding's own message for the reply and carries kBindFailed, by
  // which ResolutionFailed tells it from the other failures.
  if (Status st = internal::BindNewChain(ctx, d, key, created.id); !st) {
    return Fail(Error::Wrapped(st.error().message(), kBindFailed));
  }
  return created.id;
}

// Answers a resolution failure; false when there was none.
bool ResolutionFailed(ServerResponse& resp, const Result<std::string>& chain) {
  if (chain) return false;
  // A failed binding answers 500; other resolution errors, such as a key that cannot get a chain
  // because there is no brain, answer 404.
  WriteJSONError(resp, Is(chain.error(), kBindFailed) ? 500 : 404, chain.error().message());
  return true;
}

// The fallback when AppDeps brings no skill_persist_mu. Both functions that rewrite the setting
// choose their mutex by the same rule, so they exclude each other.
std::mutex& RouteSkillMutex() {
  static std::mutex* mu = new std::mutex();  // used until exit
  return *mu;
}

// Adds the name to, or removes it from, the chain's list in "skill.active_chain_skills".
Status PersistActiveSkillState(const Context& ctx, const AppDeps& d, const std::string& name,
                               bool active, const std::string& chain_id) {
  // With no settings store, no chain or a blank name there is nothing to store, and that counts as
  // success.
  if (d.config == nullptr || NilChain(chain_id) || utf8::TrimSpace(name).empty()) return OK();
  // Held from reading the value to writing it back. The setting is one object for all chains, so
  // two unlocked requests could read the same state and the later write would lose the other's
  // change.
  std::lock_guard lock(d.skill_persist_mu != nullptr ? *d.skill_persist_mu : RouteSkillMutex());
  // A stored value that is not an object reads as the empty map, and the write below then replaces
  // it.
  auto state = ActiveSkillConfigMap(d.config->Get(ctx, kActiveSkillsKey, nlohmann::json::object()));
  if (active) {
    // A chain's first skill creates its list here. The list keeps activation order, and a name
    // already in it is neither repeated nor moved: writer, writer, coder is stored as
    // ["writer","coder"].
    std::vector<std::string>& list = state[chain_id];
    if (std::ranges::find(list, name) == list.end()) list.push_back(name);
  } else if (auto it = state.find(chain_id); it != state.end()) {
    std::erase(it->second, name);
    // A chain without names loses its key, so the setting does not collect empty lists.
    if (it->second.empty()) state.erase(it);
  }
  // Begun as an explicit object, because a default json value is null and an empty map would
  // otherwise be stored as null instead of {}.
  nlohmann::json value = nlohmann::json::object();
  for (auto& [key, list] : state) value[key] = list;
  return d.config->Set(ctx, kActiveSkillsKey, value, "skill");
}

// Switches a skill that no longer exists off on every chain that had it on.
Status DropActiveSkill(const Context& ctx, const AppDeps& d, const std::string& name) {
  if (d.config == nullptr) return OK();
  std::lock_guard lock(d.skill_persist_mu != nullptr ? *d.skill_persist_mu : RouteSkillMutex());
  auto state = ActiveSkillConfigMap(d.config->Get(ctx, kActiveSkillsKey, nlohmann::json::object()));
  bool changed = false;
  // The iterator moves on in one place, at the end of the body: erasing a map element invalidates
  // its iterator, and erase returns the next one. An entry that was already empty is removed too,
  // but does not by itself cause a write.
  for (auto it = state.begin(); it != state.end();) {
    // The run state is switched off just for the chains whose stored list held the name.
    if (std::erase(it->second, name) > 0) {
      changed = true;
      if (d.brain != nullptr) d.brain->ChainState(it->first)->DelActiveSkill(name);
    }
    it = it->second.empty() ? state.erase(it) : std::next(it);
  }
  if (!changed) return OK();
  nlohmann::json value = nlohmann::json::object();
  for (auto& [key, list] : state) value[key] = list;
  return d.config->Set(ctx, kActiveSkillsKey, value, "skill");
}

// Needs a registry; SwitchSkill checks for one first. The 10 seconds and 8192 bytes apply when
// there is no settings store, and are also the fallbacks handed to its getters, so the two places
// must stay equal.
skills::RenderArgs RenderArgsFor(const Context& ctx, const AppDeps& d, const std::string& name) {
  skills::RenderArgs args{.skill_dir = d.skills->SkillDir(name),
                          .shell_timeout = std::chrono::seconds(10),
                          .max_output_bytes = 8192};
  if (d.config != nullptr) {
    args.shell_timeout = skills::InjectionTimeout(d.config->GetFloat(ctx, skills::kInjectionTimeoutSecondsKey, 10));
    args.max_output_bytes = d.config->GetInt(ctx, skills::kInjectionMaxOutputBytesKey, 8192);
    args.disable_shell_execution = d.config->GetBool(ctx, skills::kDisableShellExecutionKey, false);
  }
  return args;
}

// The handler keeps its own copy of AppDeps, whose service pointers must stay valid for as long as
// the route is served. The flags come from the brain's run state and not from the persisted
// setting; without a brain each skill is listed as inactive.
HttpHandler ListSkills(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    Json list = Json::array();
    // Unlike the other skill routes, a missing registry is an empty list with status 200. The
    // check comes before the key is resolved, so no chain is made for it.
    if (d.skills == nullptr) return handlers::WriteJSON(resp, 200, list);
    // Even this read creates and binds a chain when the routing key is new.
    Result<std::string> chain = ResolveSkillChain(req.context, d, req.Query("routing_key"));
    if (ResolutionFailed(resp, chain)) return;
    std::map<std::string, std::string> active;
    if (d.brain != nullptr && !NilChain(*chain)) active = d.brain->ChainState(*chain)->ActiveSkills();
    for (const auto& r : d.skills->ListAll()) list.push_back(SkillInfo(*d.skills, *r, active.contains(r->name)));
    handlers::WriteJSON(resp, 200, list);
  };
}

HttpHandler GetSkill(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.skills == nullptr) return WriteJSONError(resp, 500, kNoRegistry);
    const std::string name = req.Param("name");
    auto rec = d.skills->Get(name);
    if (rec == nullptr) return WriteJSONError(resp, 404, "skill not found");
    // This route takes no routing key and consults no chain, so is_active is false here even for a
    // skill that is switched on.
    Json j = SkillInfo(*d.skills, *rec, false);
    j["resources"] = Resources(*d.skills, name);
    handlers::WriteJSON(resp, 200, j);
  };
}

// Serves both directions; `activate` is fixed when the route is built. The chain is resolved first
// because the run state and the stored entry are both kept under its id.
HttpHandler SwitchSkill(const AppDeps& d, bool activate) {
  return [d, activate](ServerRequest& req, ServerResponse& resp) {
    if (d.skills == nullptr) return WriteJSONError(resp, 500, kNoRegistry);
    if (d.brain == nullptr) return WriteJSONError(resp, 500, "brain not available");
    const std::string key = req.Query("routing_key");
    Result<std::string> chain = ResolveSkillChain(req.context, d, key);
    if (ResolutionFailed(resp, chain)) return;
    const std::string name = req.Param("name");
    if (activate) {
      // Rendered before anything changes, so an unknown skill answers 404 with run state and
      // setting untouched. The rendered text is what the run state holds for the name.
      Result<std::string> body = d.skills->RenderBody(name, RenderArgsFor(req.context, d, name));
      if (!body) return WriteJSONError(resp, 404, body.error().message());
      d.brain->ChainState(*chain)->SetActiveSkill(name, *body);
    } else {
      // Switching off does not ask whether the skill exists, so a name the registry no longer
      // knows can still be cleared.
      d.brain->ChainState(*chain)->DelActiveSkill(name);
    }
    if (Status st = PersistActiveSkillState(req.context, d, name, activate, *chain); !st) {
      return WriteJSONError(resp, 500, st.error().message());
    }
    Json j;
    j["status"] = activate ? "activated" : "deactivated";
    j["name"] = name;
    j["chain_id"] = *chain;
    j["routing_key"] = key;
    if (activate) j["resources"] = Resources(*d.skills, name);
    handlers::WriteJSON(resp, 200, j);
  };
}

// Only an installed ("external") skill can be deleted; a skill of the same name from another
// directory may take its place, and stays on where it was on.
HttpHandler DeleteSkill(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.skills == nullptr) return WriteJSONError(resp, 500, kNoRegistry);
    const std::string name = req.Param("name");
    if (d.skills->Get(name) == nullptr) return WriteJSONError(resp, 404, "skill not found");
    Result<std::string> path = d.skills->DeleteExternal(name);
    if (!path) {
      // Refusing a skill outside the install directory is the caller's error, 400; a deletion that
      // failed for another reason is 500.
      return WriteJSONError(resp, Is(path.error(), skills::kOnlyExternalModifiable) ? 400 : 500,
                            path.error().message());
    }
    if (d.skills->Get(name) == nullptr) {
      if (Status st = DropActiveSkill(req.context, d, name); !st) {
        return WriteJSONError(resp, 500, st.error().message());
      }
    }
    Json j;
    j["status"] = "deleted";
    j["name"] = name;
    j["path"] = *path;
    handlers::WriteJSON(resp, 200, j);
  };
}

// A fresh directory for one upload, removed with everything in it when the request ends.
class UploadDir {
 public:
  // A constructor cannot return a Status, so failure shows as an empty path() with the reason in
  // error(); the caller must check path() before using it.
  UploadDir() {
    std::error_code ec;
    fs::path root = fs::temp_directory_path(ec);
    if (ec) root = "/tmp";
    std::string pattern = (root / "mavrel-skill-upload-XXXXXX").string();
    // mkdtemp overwrites the six X in place, so it needs a writable buffer, and after success
    // `pattern` holds the real directory name.
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = std::move(pattern);
    } else {
      error_ = Errorf("mkdtemp {}: {}", pattern, std::strerror(errno)).message();
    }
  }
  ~UploadDir() {
    std::error_code ec;
    // The error-code overload reports a failed removal instead of throwing it out of the
    // destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // A copy would own the same directory, and the first one destroyed would remove it under the
  // other.
  UploadDir(const UploadDir&) = delete;
  UploadDir& operator=(const UploadDir&) = delete;
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

HttpHandler UploadSkill(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.skills == nullptr) return WriteJSONError(resp, 500, kNoRegistry);
    Result<FormFile> file = MultipartFile(req.headers.GetOr("Content-Type"), req.body, "file");
    if (!file) return WriteJSONError(resp, 400, "missing file");
    // The name is lowered for the comparison alone, so "Report.ZIP" passes and keeps its capitals
    // for the skill's name.
    if (!utf8::ToLower(file->filename).ends_with(".zip")) {
      return WriteJSONError(resp, 400, "Only .zip files are accepted");
    }
    // Lives until the handler returns, so each return below, refusal or success, removes the
    // extracted files.
    UploadDir dir;
    if (dir.path().empty()) return WriteJSONError(resp, 500, dir.error());
    // The name matters: with SKILL.md at the top of the archive the skill directory is this one,
    // and SkillUploadName takes a base name beginning "extract" as the sign to use the file's
    // name. "Report.ZIP" then installs as "Report", while extract/pdf/SKILL.md gives "pdf".
    const std::string extract = dir.path() + "/extract";
    if (Status st = UnzipSkillArchive(file->data, extract); !st) {
      return WriteJSONError(resp, 400, st.error().message());
    }
    // Unreadable entries cannot occur in a tree just written; a walk error still answers 400.
    Result<std::string> skill_md = skills::internal::FindSkillMD(extract);
    if (!skill_md) return WriteJSONError(resp, 400, skill_md.error().message());
    if (skill_md->empty()) return WriteJSONError(resp, 400, "No SKILL.md found in the uploaded archive");
    const std::string skill_dir = fs::path(*skill_md).parent_path().string();
    const std::string name = SkillUploadName(skill_dir, file->filename);
    if (name.empty()) return WriteJSONError(resp, 400, "invalid skill name");
    // The directory holding SKILL.md is what gets copied; archive entries outside it go away with
    // the temporary directory.
    Result<std::string> target = InstallSkillDirectory(skill_dir, d.skills->ExternalDir(), name);
    if (!target) return WriteJSONError(resp, 500, target.error().message());
    // The registry learns of the new skill by this scan, so the upload is reported as done after
    // it has succeeded.
    if (Status st = d.skills->ScanAndRegister(); !st) return WriteJSONError(resp, 500, st.error().message());
    Json j;
    j["status"] = "uploaded";
    j["name"] = name;
    j["path"] = *target;
    handlers::WriteJSON(resp, 200, j);
  };
}

}  // namespace

namespace internal {

// A factory takes AppDeps and nothing else, so the two switch routes need lambdas that supply the
// direction.
void AddSkillHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["listSkills"] = ListSkills;
  out["uploadSkill"] = UploadSkill;
  out["getSkill"] = GetSkill;
  out["activateSkill"] = [](const AppDeps& d) { return SwitchSkill(d, true); };
  out["deactivateSkill"] = [](const AppDeps& d) { return SwitchSkill(d, false); };
  out["deleteSkill"] = DeleteSkill;
}

}  // namespace internal

}  // namespace mavrel::handlers
