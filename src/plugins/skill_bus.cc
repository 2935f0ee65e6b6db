/*
 * Serves skill requests from the plug-in bus by translating them into calls on the skill registry,
 * the chain service and the skill manager. Each handler decodes its parameters into the one
 * request struct, checks them, makes its call and answers with JSON, in which a skill is described
 * by SkillInfoFromRecord. The handlers bound to a chain first turn the given chain text into the
 * id of a chain that could be loaded. Nothing is kept here between requests: each one asks the
 * registry afresh.
 */
#include "src/plugins/skill_bus.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"
#include "src/plugins/bus_util.h"
#include "src/plugins/manifest.h"
#include "src/plugins/runtime_bus.h"
#include "src/plugins/rpc_tool.h"

namespace mavrel::plugins {

using nlohmann::json;

namespace {

// Shared by the handlers, each of which uses only the fields it needs. DecodeFields reads the
// whole set whatever the subject is.
struct SkillRequest {
  std::string cursor;
  int64_t limit = 0;
  std::string name;
  bool include_body = false;
  std::string archive_base64;
  std::string chain_id;
  std::vector<std::string> names;
};
void DecodeFields(pluginbus::FieldReader& r, SkillRequest* q) {
  r.Read("cursor", &q->cursor);
  r.Read("limit", &q->limit);
  r.Read("name", &q->name);
  r.Read("include_body", &q->include_body);
  r.Read("archive_base64", &q->archive_base64);
  r.Read("chain_id", &q->chain_id);
  r.Read("names", &q->names);
}

// Leaves the key out when the value is empty, so a reader of the object must take a missing key as
// an empty value.
void PutIf(json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void PutIf(json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

// Resolves `raw` to an id and then loads that chain, so an id with no loadable chain fails here
// before anything acts on it. A resolving failure is turned into a validation error that keeps its
// text, while a failure of GetChain goes back unchanged.
Result<std::string> ExistingChain(const Context& ctx, ChainService* chains, const std::string& raw) {
  auto id = ResolveChainID(ctx, chains, raw);
  if (!id) return Fail(ValidationError(id.error().message()));
  MAVREL_ASSIGN_OR_RETURN(auto chain, chains->GetChain(ctx, *id));
  return chain.id;
}

}  // namespace

// The two booleans are written in both states, because false carries meaning for them; the other
// fields appear only when they hold something.
json SkillInfoFromRecord(const skills::SkillRecord& r) {
  json o = json::object();
  PutIf(o, "name", r.name);
  PutIf(o, "description", r.description);
  PutIf(o, "when_to_use", r.when_to_use);
  PutIf(o, "trigger_keywords", r.trigger_keywords);
  PutIf(o, "version", r.version);
  PutIf(o, "author", r.author);
  PutIf(o, "path", r.path);
  o["disable_model_invocation"] = r.disable_model_invocation;
  o["user_invocable"] = r.user_invocable;
  PutIf(o, "allowed_tools", r.allowed_tools);
  PutIf(o, "disallowed_tools", r.disallowed_tools);
  PutIf(o, "model", r.model);
  PutIf(o, "effort", r.effort);
  PutIf(o, "context", r.context);
  PutIf(o, "agent", r.agent);
  PutIf(o, "shell", r.shell);
  PutIf(o, "paths", r.paths);
  PutIf(o, "resource_files", r.resource_files);
  PutIf(o, "required_files", r.required_files);
  PutIf(o, "usage_logic", r.usage_logic);
  // Metadata that is not an object, or is an empty one, is dropped, so a reader that finds the key
  // can rely on a non-empty object.
  if (r.metadata.is_object() && !r.metadata.empty()) o["metadata"] = r.metadata;
  PutIf(o, "license", r.license);
  PutIf(o, "compatibility", r.compatibility);
  PutIf(o, "hash", r.hash);
  // A default time point stands for no load time; without this check it would be written out as
  // the clock's epoch.
  if (r.loaded_at != std::chrono::system_clock::time_point{}) {
    o["loaded_at"] = gofmt::FormatRFC3339Nano(r.loaded_at, false);
  }
  PutIf(o, "source", r.source);
  PutIf(o, "status", r.status);
  PutIf(o, "load_error", r.load_error);
  return o;
}

// The handlers capture `registry` and `chains` as plain pointers, so both must outlive the
// server's use of the handlers. `lookup` and `skill_manager` are copied into the closures.
void RegisterSkillBusHandlers(pluginbus::Server* server, skills::Registry* registry,
                              ChainService* chains, ActiveSkillLookup lookup,
                              SkillManagerExecutor skill_manager) {
  if (server == nullptr || registry == nullptr) return;
  using pluginbus::Conn;
  using pluginbus::Envelope;
  server->Handle("skill.list", [registry](const Context&, const std::shared_ptr<Conn>&,
                                          const Envelope& env) -> BusResult {
    SkillRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    // The cursor is a position in the list ListAll returns, written as decimal text by the
    // previous page.
    auto offset = OffsetCursor(req.cursor);
    if (!offset) return Fail(ValidationError("invalid cursor"));
    auto all = registry->ListAll();
    // Clamping the start keeps a cursor past the end from indexing outside the list; it yields an
    // empty page instead. With 250 skills, a limit of 100 and cursor "200", start is 200 and end
    // is min(300, 250) = 250, so next_cursor is empty and the listing is finished.
    size_t start = std::min(*offset, all.size());
    size_t end = std::min(start + static_cast<size_t>(ClampLimit(req.limit, 100, 1000)), all.size());
    json list = json::array();
    for (size_t i = start; i < end; ++i) list.push_back(SkillInfoFromRecord(*all[i]));
    return std::optional<json>(
        json{{"skills", list}, {"next_cursor", end < all.size() ? std::to_string(end) : ""}});
  });
  server->Handle("skill.get", [registry](const Context&, const std::shared_ptr<Conn>&,
                                         const Envelope& env) -> BusResult {
    SkillRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    std::string name = Trim(req.name);
    if (name.empty()) return Fail(ValidationError("name is required"));
    auto rec = registry->Get(name);
    if (rec == nullptr) {
      return Fail(pluginbus::NewEnvelopeError(pluginbus::kCodeSubjectNotFound,
                                              "unknown skill: " + name, false));
    }
    json out = SkillInfoFromRecord(*rec);
    // A record with an empty body gets no "body" key even when the caller asked for it.
    if (req.include_body && !rec->raw_body.empty()) out["body"] = rec->raw_body;
    return std::optional<json>(out);
  });
  server->Handle("skill.install", [registry](const Context&, const std::shared_ptr<Conn>&,
                                             const Envelope& env) -> BusResult {
    SkillRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    auto archive = crypto::Base64Decode(Trim(req.archive_base64));
    if (!archive) return Fail(ValidationError("archive_base64 must be valid base64"));
    auto path = registry->InstallZip(req.name, *archive);
    if (!path) return Fail(ValidationError(path.error().message()));
    // InstallZip returns only the path, so the record for the answer is looked up afterwards.
    // Finding none is reported as a plain error, not as a validation error, since the archive
    // itself was accepted.
    auto rec = registry->Get(Trim(req.name));
    if (rec == nullptr) {
      return Fail(Errorf("installed skill missing after registry reload: {}", req.name));
    }
    return std::optional<json>(json{{"status", "installed"},
                                    {"name", rec->name},
                                    {"path", *path},
                                    {"skill", SkillInfoFromRecord(*rec)}});
  });
  server->Handle("skill.delete", [registry](const Context&, const std::shared_ptr<Conn>&,
                                            const Envelope& env) -> BusResult {
    SkillRequest req;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
    std::string name = Trim(req.name);
    if (name.empty()) return Fail(ValidationError("name is required"));
    auto path = registry->DeleteExternal(name);
    // Whatever the registry's reason for refusing, the caller sees a validation error with the
    // registry's text.
    if (!path) return Fail(ValidationError(path.error().message()));
    return std::optional<json>(
        json{{"status", "deleted"}, {"name", name}, {"path", *path}, {"deleted", true}});
  });
  if (chains != nullptr && lookup) {
    server->Handle("skill.active.list", [registry, chains, lookup](
                                            const Context& ctx, const std::shared_ptr<Conn>&,
                                            const Envelope& env) -> BusResult {
      SkillRequest req;
      MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
      MAVREL_ASSIGN_OR_RETURN(auto id, ExistingChain(ctx, chains, req.chain_id));
      MAVREL_ASSIGN_OR_RETURN(auto names, lookup(id));
      // The lookup promises no order and may repeat names; the set makes the answer sorted and
      // free of duplicates, so "b", " a", "b" becomes a, b.
      std::set<std::string> unique;
      for (const auto& n : names) {
        if (std::string t = Trim(n); !t.empty()) unique.insert(t);
      }
      json list = json::array();
      for (const auto& n : unique) {
        auto rec = registry->Get(n);
        // A name that is active on the chain but has no record in the registry stays in the list
        // with "available" false and no "skill" object.
        json e = {{"name", n}, {"available", rec != nullptr}};
        if (rec != nullptr) e["skill"] = SkillInfoFromRecord(*rec);
        list.push_back(e);
      }
      return std::optional<json>(json{{"chain_id", id}, {"skills", list}});
    });
  }
  if (chains != nullptr && skill_manager) {
    // Both subjects share one handler body. `act` is a string captured by value, so each closure
    // keeps its own action after the loop has moved on.
    for (const char* action : {"activate", "deactivate"}) {
      std::string act = action;
      server->Handle("skill." + act, [chains, skill_manager, act](
                                         const Context& ctx, const std::shared_ptr<Conn>& conn,
                                         const Envelope& env) -> BusResult {
        SkillRequest req;
        MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &req));
        MAVREL_ASSIGN_OR_RETURN(auto id, ExistingChain(ctx, chains, req.chain_id));
        std::vector<std::string> names;
        // Drops blanks and repeats but keeps the order of the request: " a", "b", "a", "" becomes
        // a, b, which is passed on as "a,b". A linear search does this because a set would sort
        // the names.
        for (const auto& n : req.names) {
          std::string t = Trim(n);
          if (t.empty() || std::find(names.begin(), names.end(), t) != names.end()) continue;
          names.push_back(t);
        }
        // Checked after the clean-up, so a list holding only blanks is refused just like an empty
        // one.
        if (names.empty()) return Fail(ValidationError("names is required"));
        std::string joined;
        for (const auto& n : names) joined += (joined.empty() ? "" : ",") + n;
        std::string pid = Trim(ConnPluginID(conn.get()));
        // The caller label names the plug-in of the connection; a connection without an id is
        // labelled "plugin:plugin".
        tools::ToolContext tc{.chain_id = id, .caller = "plugin:" + (pid.empty() ? "plugin" : pid)};
        MAVREL_ASSIGN_OR_RETURN(auto result,
                                skill_manager(ctx, json{{"action", act}, {"names", joined}}, tc));
        return std::optional<json>(json(tools::ToolResultToJSON(result)));
      });
    }
  }
}

}  // namespace mavrel::plugins
