// What the manager serves on its bus for instances: the capability grant at the handshake, the
// registration and removal of tools and hooks, the tool proxy that forwards calls of the agent
// to the owning instance, the hook runner, and the clean-up when a connection ends.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "src/applications/bus_services.h"
#include "src/applications/instance_internal.h"
#include "src/applications/manager.h"
#include "src/base/duration.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/hook/dispatcher.h"
#include "src/plugins/bus_util.h"
#include "src/plugins/rpc_tool.h"
#include "src/tools/registry.h"

namespace mavrel::applications {

using nlohmann::json;
using plugins::BusResult;

namespace {

constexpr std::string_view kOwnNamePattern = kNamePattern;
// Applies to the whole qualified name in bytes, so the room for a tool's own name depends on its
// instance: the prefix "notes.1." takes 8, which leaves at most 56.
constexpr size_t kMaxQualifiedName = 64;

bool MatchesOwnName(std::string_view name) { return MatchesNamePattern(name); }

// The retryable flag tells the instance whether another try can help: true for a missing registry
// or dispatcher and for a disconnect during registration, false for a connection that belongs to
// no usable instance.
Error Unavailable(std::string_view text, bool retryable) {
  return pluginbus::NewEnvelopeError(pluginbus::kCodePluginUnavailable, text, retryable);
}

struct ToolRecord {
  std::string name;
  std::string description;
  std::vector<tools::ToolParameter> parameters;
  std::optional<std::string> parallel_group;
  // Decoded from the request but not carried over: HandleToolRegister sets the definition's flag
  // to false whatever the instance sends.
  bool internal = false;
  bool cleanup_supported = false;
};
void DecodeFields(pluginbus::FieldReader& r, ToolRecord* rec) {
  r.Read("name", &rec->name);
  r.Read("description", &rec->description);
  plugins::ReadRecords(r, "parameters", &rec->parameters);
  r.Read("parallel_group", &rec->parallel_group);
  r.Read("internal", &rec->internal);
  r.Read("cleanup_supported", &rec->cleanup_supported);
}
struct ToolRegisterRequest {
  std::vector<ToolRecord> tools;
};
void DecodeFields(pluginbus::FieldReader& r, ToolRegisterRequest* req) {
  plugins::ReadRecords(r, "tools", &req->tools);
}
struct ToolUnregisterRequest {
  std::vector<std::string> names;
};
void DecodeFields(pluginbus::FieldReader& r, ToolUnregisterRequest* req) {
  r.Read("names", &req->names);
}

}  // namespace

// Sits outside the unnamed namespaces around it and so has external linkage, unlike the decoders
// of the request types that are private to this code.
void DecodeFields(pluginbus::FieldReader& r, HookDefinition* def) {
  r.Read("id", &def->id);
  r.Read("type", &def->type);
  r.Read("tool_name", &def->tool_name);
  r.Read("async", &def->async);
  r.Read("priority", &def->priority);
  r.Read("timeout_seconds", &def->timeout_seconds);
  r.Read("on_timeout", &def->on_timeout);
  r.Read("on_error", &def->on_error);
}

namespace {

struct HookRegisterRequest {
  std::vector<HookDefinition> hooks;
};
void DecodeFields(pluginbus::FieldReader& r, HookRegisterRequest* req) {
  plugins::ReadRecords(r, "hooks", &req->hooks);
}
struct HookUnregisterRequest {
  std::vector<std::string> ids;
};
void DecodeFields(pluginbus::FieldReader& r, HookUnregisterRequest* req) {
  r.Read("ids", &req->ids);
}

}  // namespace

// Allows an exact match, anything under a lone "*", and anything that starts with the text before
// a trailing "*". An entry "db.*" therefore allows "db.read" but not "db". A star elsewhere in an
// entry is an ordinary character, and the subject is not expanded as a pattern.
bool CapabilityAllowed(const std::set<std::string>& allowed, std::string_view subject) {
  if (allowed.contains(std::string(subject)) || allowed.contains("*")) return true;
  for (const auto& entry : allowed) {
    if (entry.ends_with('*') &&
        subject.starts_with(std::string_view(entry).substr(0, entry.size() - 1))) {
      return true;
    }
  }
  return false;
}

// Maps the short and the full spelling to the same event, after trimming. Only pre_execute is a
// before phase, which is what ApplicationHookSpec tests when it refuses asynchronous hooks;
// failure counts as an after phase like post_execute. The error quotes the text as it was
// received.
Result<NormalizedHookType> NormalizeApplicationHookType(std::string_view raw) {
  std::string t = utf8::TrimSpaceCopy(raw);
  if (t == "pre_execute" || t == "tool.pre_execute") {
    return NormalizedHookType{"tool.pre_execute", hook::Phase::kBefore};
  }
  if (t == "post_execute" || t == "tool.post_execute") {
    return NormalizedHookType{"tool.post_execute", hook::Phase::kAfter};
  }
  if (t == "failure" || t == "tool.failure") {
    return NormalizedHookType{"tool.failure", hook::Phase::kAfter};
  }
  return Fail(Errorf("unsupported hook type {}", gofmt::Quote(raw)));
}

// Empty or unknown text yields the given default instead of an error. The names are compared first
// because the result of ActionFromName is dereferenced without a check, so a name added here must
// be one it knows.
hook::Action ApplicationHookAction(std::string_view text, hook::Action def) {
  std::string t = utf8::TrimSpaceCopy(text);
  if (t == "abort" || t == "allow" || t == "defer" || t == "deny" || t == "modify") {
    return *hook::ActionFromName(t);
  }
  return def;
}

// The tool that stands for one tool of one instance.
class ApplicationToolProxy final : public tools::Tool {
 public:
  // The proxy shares ownership of the connection but holds the manager as a plain pointer, so the
  // manager must outlive any call that is made through the proxy.
  ApplicationToolProxy(Manager* manager, std::string key, std::string own_name,
                       std::shared_ptr<pluginbus::Conn> conn, tools::ToolDefinition def)
      : manager_(manager),
        key_(std::move(key)),
        own_name_(std::move(own_name)),
        conn_(std::move(conn)),
        def_(std::move(def)) {}

  tools::ToolDefinition Definition() const override { return def_; }

  // Forwards the call as tool.execute under the short name the instance registered: a call to
  // notes.1.search reaches the instance as "search". The qualified name stays on the manager's
  // side.
  Outcome Execute(const Context& ctx, const tools::Args& args,
                  const tools::ToolContext& tc) override {
    if (conn_ == nullptr || manager_ == nullptr) {
      return {tools::Failed("application instance unavailable"), std::nullopt};
    }
    // Repeats the check made in AgentCall because the instance may have closed since, and because
    // a caller that takes the proxy straight from the registry has not passed it. It also
    // refreshes the instance's last use.
    if (!manager_->TouchAndAuthorize(key_, tc.chain_id)) {
      return {tools::Failed("application instance is not open for this chain"), std::nullopt};
    }
    std::chrono::nanoseconds timeout = manager_->CurrentRuntimeConfig().tool_timeout;
    // A positive per-call timeout, in seconds, replaces the configured one: 30 waits 30 seconds.
    // Zero or a negative value keeps the configured limit and is sent to the instance as 0.
    if (tc.timeout > 0) timeout = std::chrono::seconds(tc.timeout);
    json params = {{"name", own_name_},
                   {"args", args.is_object() ? args : json::object()},
                   {"ctx",
                    {{"chain_id", tc.chain_id},
                     {"caller", tc.caller},
                     {"timeout", tc.timeout > 0 ? tc.timeout : 0},
                     {"working_directory", tc.working_directory},
                     {"node_id", tc.node_id},
                     {"trace_id", tc.trace_id},
                     {"tool_format", tc.tool_format}}}};
    auto answer = conn_->Call(ctx, "tool.execute", std::move(params), timeout);
    // A failed call, and below it a result that cannot be decoded, return both a failed result
    // with the text and the error itself, so the caller can tell them from a failure the tool
    // reported.
    if (!answer) return {tools::Failed(answer.error().message()), answer.error()};
    tools::ToolResult result;
    if (auto st = pluginbus::DecodeEnvelopePayload(answer->result, &result); !st) {
      return {tools::Failed(st.error().message()), st.error()};
    }
    return {std::move(result), std::nullopt};
  }

 private:
  Manager* const manager_;
  const std::string key_;
  const std::string own_name_;
  const std::shared_ptr<pluginbus::Conn> conn_;
  const tools::ToolDefinition def_;
};

// Grants what the instance asks for as far as the fixed base set or its manifest's wants cover it.
// Requests that are not covered are left out without an error: with no wants in the manifest,
// asking for "tool.register" and "db.read" yields only "tool.register". The connection must
// already be linked to an instance, otherwise the handshake fails.
Result<std::vector<std::string>> Manager::AuthorizeCapabilities(
    const pluginbus::HelloRequest& req, const std::shared_ptr<pluginbus::Conn>& conn) {
  if (conn == nullptr) return std::vector<std::string>{};
  std::set<std::string> allowed = {"tool.register", "tool.unregister", "hook.register",
                                   "hook.unregister", "system.log",    "system.ping"};
  {
    std::shared_lock lock(mu_);
    auto key = instance_by_conn_.find(conn->ID());
    auto inst = key == instance_by_conn_.end() ? instances_.end() : instances_.find(key->second);
    if (inst == instances_.end()) return Fail(Unavailable("unknown application connection", false));
    for (const auto& w : inst->second->manifest.wants) allowed.insert(utf8::TrimSpaceCopy(w));
  }
  std::vector<std::string> granted;
  for (const auto& want : req.caps_wanted) {
    if (CapabilityAllowed(allowed, want)) granted.push_back(want);
  }
  std::sort(granted.begin(), granted.end());
  return granted;
}

// Registers the listed tools one after another, all or nothing. Each tool is validated, claimed
// under the lock, put into the registry without it, and then checked once more. The qualified
// names that got through collect in done; if the third of three tools fails, the first two are
// withdrawn before the error is returned.
BusResult Manager::HandleToolRegister(const std::shared_ptr<pluginbus::Conn>& conn,
                                      const pluginbus::Envelope& env) {
  if (conn == nullptr || tools_ == nullptr) {
    return Fail(Unavailable("application tool registry unavailable", true));
  }
  ToolRegisterRequest req;
  MAVREL_RETURN_IF_ERROR(plugins::DecodeParams(env.params, &req));
  InstancePtr inst;
  {
    std::shared_lock lock(mu_);
    auto key = instance_by_conn_.find(conn->ID());
    if (key != instance_by_conn_.end()) {
      if (auto it = instances_.find(key->second); it != instances_.end()) inst = it->second;
    }
  }
  if (inst == nullptr) return Fail(Unavailable("unknown application connection", false));
  const std::string key = inst->key;
  std::vector<std::string> done;
  auto refuse = [&](Error err) -> BusResult {
    RollbackToolRegistration(key, done);
    return Fail(std::move(err));
  };
  auto gone = [&] {
    return Unavailable("application disconnected during tool registration", true);
  };
  for (const ToolRecord& rec : req.tools) {
    if (!MatchesOwnName(rec.name)) {
      return refuse(plugins::ValidationError(fmt::format(
          "application tool name {} must match {}", gofmt::Quote(rec.name), kOwnNamePattern)));
    }
    std::string qualified = fmt::format("{}.{}.{}", inst->manifest.id, inst->number, rec.name);
    if (qualified.size() > kMaxQualifiedName) {
      return refuse(plugins::ValidationError(
          "qualified application tool name exceeds 64 characters: " + qualified));
    }
    tools::ToolDefinition def{
        .name = qualified,
        .description = fmt::format("Application {} instance {}: {}", inst->manifest.name,
                                   inst->number, rec.description),
        .parameters = rec.parameters,
        .parallel_group = rec.parallel_group,
        .internal = false,
        .source = tools::kSourceApplication,
        .cleanup_supported = rec.cleanup_supported};
    auto proxy = std::make_shared<ApplicationToolProxy>(this, key, rec.name, conn, std::move(def));
    {
      std::unique_lock lock(mu_);
      auto it = instances_.find(key);
      // The lock was released after the lookup, so the instance may have gone or begun closing.
      // Comparing the pointer as well as the key also catches a different instance stored under
      // the same key.
      if (it == instances_.end() || it->second != inst || inst->status == kStatusClosing) {
        // The rollback in refuse takes mu_ itself and the mutex is not recursive, so the lock has
        // to be released first.
        lock.unlock();
        return refuse(gone());
      }
      // Covers the instance's own tools too. If one request lists "search" twice, the second finds
      // the first in the registry, the request is refused and the rollback removes the first as
      // well.
      if (tools_->Get(qualified) != nullptr) {
        lock.unlock();
        return refuse(plugins::ValidationError("tool already exists: " + qualified));
      }
      // The owner is recorded before the registry gets the proxy, so by the time the tool can be
      // looked up AgentCall can already resolve it to its instance.
      owner_by_tool_[qualified] = key;
      inst->tool_names[rec.name] = qualified;
    }
    // This tool is not in done yet, so its claim has to be withdrawn here; refuse then takes care
    // of the earlier ones.
    if (Status st = tools_->Register(proxy); !st) {
      UnregisterOriginalTool(key, rec.name);
      return refuse(plugins::ValidationError(st.error().message()));
    }
    // The instance may have been removed between the claim and the registration. A clean-up at
    // that moment could not find the proxy in the registry, so without this second look the tool
    // would stay there with no owner.
    bool still_owned = false;
    {
      std::shared_lock lock(mu_);
      auto it = instances_.find(key);
      auto owner = owner_by_tool_.find(qualified);
      still_owned = it != instances_.end() && it->second == inst &&
                    owner != owner_by_tool_.end() && owner->second == key;
    }
    if (!still_owned) {
      tools_->Unregister(qualified);
      return refuse(gone());
    }
    done.push_back(qualified);
  }
  return std::optional<json>(json{{"registered", done}});
}

// Takes qualified names, whereas tool_names is keyed by the short one, so entries are found by
// value. An owner entry is erased only if it still belongs to this key, and the instance itself
// may already be gone. The registry is called after the lock is released.
void Manager::RollbackToolRegistration(const std::string& key,
                                       const std::vector<std::string>& names) {
  for (const auto& name : names) {
    {
      std::unique_lock lock(mu_);
      if (auto o = owner_by_tool_.find(name); o != owner_by_tool_.end() && o->second == key) {
        owner_by_tool_.erase(o);
      }
      if (auto it = instances_.find(key); it != instances_.end()) {
        std::erase_if(it->second->tool_names, [&](const auto& kv) { return kv.second == name; });
      }
    }
    if (tools_ != nullptr) tools_->Unregister(name);
  }
}

// Starts from the short name and resolves it through the instance's own tool_names, so an instance
// cannot withdraw another's tool this way. An unknown instance or name is a silent no-op, which
// makes a repeated request harmless.
void Manager::UnregisterOriginalTool(const std::string& key, const std::string& own_name) {
  std::string qualified;
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(key);
    if (it == instances_.end()) return;
    auto t = it->second->tool_names.find(own_name);
    if (t == it->second->tool_names.end()) return;
    qualified = t->second;
    it->second->tool_names.erase(t);
    if (auto o = owner_by_tool_.find(qualified); o != owner_by_tool_.end() && o->second == key) {
      owner_by_tool_.erase(o);
    }
  }
  if (tools_ != nullptr) tools_->Unregister(qualified);
}

// Answers with an empty object even if the connection or some names are unknown; only a request
// that cannot be decoded is an error.
BusResult Manager::HandleToolUnregister(const std::shared_ptr<pluginbus::Conn>& conn,
                                        const pluginbus::Envelope& env) {
  ToolUnregisterRequest req;
  MAVREL_RETURN_IF_ERROR(plugins::DecodeParams(env.params, &req));
  if (conn != nullptr) {
    std::string key;
    {
      // The key is copied out under a short shared lock because UnregisterOriginalTool locks mu_
      // exclusively for each name.
      std::shared_lock lock(mu_);
      if (auto it = instance_by_conn_.find(conn->ID()); it != instance_by_conn_.end()) {
        key = it->second;
      }
    }
    if (!key.empty()) {
      for (const auto& name : req.names) UnregisterOriginalTool(key, name);
    }
  }
  return std::optional<json>(json::object());
}

// Checks one hook definition and turns it into a dispatcher entry without touching shared state.
// For key notes.1 and hook id audit, the entry's id is "application:notes.1:audit" and its scope
// "application:notes.1", the string HandleHookUnregister uses to remove all hooks of an instance
// at once.
Result<hook::HookSpec> ApplicationHookSpec(const std::string& key, const std::string& chain_id,
                                           const std::string& app_id,
                                           const HookDefinition& def) {
  std::string id = utf8::TrimSpaceCopy(def.id);
  if (!MatchesOwnName(id)) {
    return Fail(Errorf("application hook id {} must match {}", gofmt::Quote(id), kOwnNamePattern));
  }
  std::string tool = utf8::TrimSpaceCopy(def.tool_name);
  if (tool.empty()) return Fail(Errorf("application hook {} tool_name is required", gofmt::Quote(id)));
  auto type = NormalizeApplicationHookType(def.type);
  if (!type) return Fail(Wrapf(type.error(), "application hook {}", gofmt::Quote(id)));
  // A before hook has a say in whether the tool call goes ahead, so the call has to wait for its
  // answer.
  if (type->phase == hook::Phase::kBefore && def.async) {
    return Fail(Errorf("application hook {}: {} must be synchronous", gofmt::Quote(id),
                       type->event));
  }
  hook::HookSpec spec;
  spec.id = "application:" + key + ":" + id;
  spec.event_pattern = type->event;
  spec.match.payload_filter = json{{"tool_name", tool}};
  spec.match.chain_id = chain_id;
  spec.match.scope = hook::kScopeChain;
  spec.handler.type = hook::kHandlerApplication;
  // RunApplicationHook reads these two keys back to find the instance and the hook, so both places
  // must use the same names.
  spec.handler.config = json{{"instance_id", key}, {"hook_id", id}};
  // Zero counts as not set and becomes 100, so an instance cannot ask for a priority of exactly 0.
  spec.priority = def.priority == 0 ? 100 : static_cast<int>(def.priority);
  spec.async = def.async;
  std::chrono::nanoseconds timeout(0);
  if (def.timeout_seconds > 0) timeout = SecondsToDuration(def.timeout_seconds);
  // Zero and negative values fall back to 10 seconds. The test is on the converted duration, so a
  // positive number that converts to nothing gets the default too.
  spec.timeout = timeout > std::chrono::nanoseconds::zero() ? timeout
                                                             : std::chrono::seconds(10);
  // Without a recognised setting, a hook that times out or fails lets the tool call proceed.
  spec.on_timeout = ApplicationHookAction(def.on_timeout, hook::Action::kAllow);
  spec.on_error = ApplicationHookAction(def.on_error, hook::Action::kAllow);
  spec.scope = "application:" + key;
  spec.enabled = true;
  spec.source = "application:" + app_id;
  return spec;
}

// Builds and checks every spec before it installs the first, so one bad definition fails the
// request with the existing hooks untouched and no rollback is needed, unlike with tools. An empty
// list succeeds without looking up the connection.
BusResult Manager::HandleHookRegister(const std::shared_ptr<pluginbus::Conn>& conn,
                                      const pluginbus::Envelope& env) {
  if (conn == nullptr || hooks_ == nullptr) {
    return Fail(Unavailable("application hook dispatcher unavailable", true));
  }
  HookRegisterRequest req;
  MAVREL_RETURN_IF_ERROR(plugins::DecodeParams(env.params, &req));
  if (req.hooks.empty()) return std::optional<json>(json{{"registered", json::array()}});
  // Held through both passes, so the instance cannot start closing halfway. The dispatcher is
  // called under this lock, so its Register and Unregister must not call back into manager methods
  // that take mu_.
  std::unique_lock lock(mu_);
  auto key = instance_by_conn_.find(conn->ID());
  auto it = key == instance_by_conn_.end() ? instances_.end() : instances_.find(key->second);
  if (it == instances_.end() || it->second->status == kStatusClosing) {
    return Fail(Unavailable("unknown application connection", false));
  }
  Instance& inst = *it->second;
  std::vector<std::pair<std::string, hook::HookSpec>> specs;
  for (const HookDefinition& def : req.hooks) {
    auto spec = ApplicationHookSpec(inst.key, inst.chain_id, inst.manifest.id, def);
    if (!spec) return Fail(plugins::ValidationError(spec.error().message()));
    specs.emplace_back(utf8::TrimSpaceCopy(def.id), std::move(*spec));
  }
  json ids = json::array();
  for (auto& [own, spec] : specs) {
    // Registering an id again replaces the earlier hook. If one request repeats an id, the later
    // definition wins and the id appears twice in the reply.
    if (auto old = inst.hook_ids.find(own); old != inst.hook_ids.end()) {
      hooks_->Unregister(old->second);
    }
    // The id has to be stored before the next line moves the spec away.
    inst.hook_ids[own] = spec.id;
    hooks_->Register(std::move(spec));
    ids.push_back(own);
  }
  inst.last_used = clock_->Now();
  return std::optional<json>(json{{"registered", ids}});
}

// Removes the named hooks, or every hook of the instance if the list is empty. Unknown ids are
// skipped and missing from the reply, so the caller can see what was really removed. An unknown
// connection gets an empty list, not an error.
BusResult Manager::HandleHookUnregister(const std::shared_ptr<pluginbus::Conn>& conn,
                                        const pluginbus::Envelope& env) {
  const json none = json{{"unregistered", json::array()}};
  if (conn == nullptr || hooks_ == nullptr) return std::optional<json>(none);
  HookUnregisterRequest req;
  MAVREL_RETURN_IF_ERROR(plugins::DecodeParams(env.params, &req));
  std::unique_lock lock(mu_);
  auto key = instance_by_conn_.find(conn->ID());
  auto it = key == instance_by_conn_.end() ? instances_.end() : instances_.find(key->second);
  if (it == instances_.end()) return std::optional<json>(none);
  Instance& inst = *it->second;
  json ids = json::array();
  // The scope string in the other branch must stay equal to the one ApplicationHookSpec sets, or
  // the bulk removal would forget the ids here while the hooks stay registered.
  if (!req.ids.empty()) {
    for (const auto& raw : req.ids) {
      std::string id = utf8::TrimSpaceCopy(raw);
      auto h = inst.hook_ids.find(id);
      if (h == inst.hook_ids.end()) continue;
      hooks_->Unregister(h->second);
      inst.hook_ids.erase(h);
      ids.push_back(id);
    }
  } else {
    (void)hooks_->UnregisterScope("application:" + inst.key);
    for (const auto& [own, spec_id] : inst.hook_ids) ids.push_back(own);
    inst.hook_ids.clear();
  }
  return std::optional<json>(json{{"unregistered", ids}});
}

// Sends a hook event to the instance named in the spec's handler config and returns its decision.
// An incomplete target, an unavailable instance and a failed call come back as errors; no decision
// is made up for them.
Result<hook::Decision> Manager::RunApplicationHook(const Context& ctx, const hook::HookSpec& spec,
                                                   const hook::Event& event) {
  // A config that is no object, a missing key and a value that is not a string all give an empty
  // string, which the check below refuses.
  auto text = [&](const char* name) -> std::string {
    if (!spec.handler.config.is_object()) return "";
    auto it = spec.handler.config.find(name);
    return it != spec.handler.config.end() && it->is_string() ? it->get<std::string>() : "";
  };
  const std::string instance_id = text("instance_id");
  const std::string hook_id = text("hook_id");
  if (instance_id.empty() || hook_id.empty()) {
    return Fail(Error("application hook target is incomplete"));
  }
  // Only the connection is copied out under the lock. The call itself runs without it, so the
  // instance can register tools or hooks while it works on its answer.
  std::shared_ptr<pluginbus::Conn> conn;
  {
    std::shared_lock lock(mu_);
    auto it = instances_.find(instance_id);
    if (it != instances_.end() && it->second->status != kStatusClosing) conn = it->second->conn;
  }
  if (conn == nullptr) {
    return Fail(Errorf("application instance {} is not available", instance_id));
  }
  auto event_json = mavrel::json::Parse(hook::EventJSON(event));
  if (!event_json) return Fail(event_json.error());
  auto answer = conn->Call(ctx, "hook.execute", json{{"id", hook_id}, {"event", *event_json}});
  if (!answer) return Fail(answer.error());
  const json result = answer->result.value_or(json());
  auto decision = hook::ParseDecisionJSON(mavrel::json::Marshal(result));
  // An answer that arrives but cannot be read as a decision counts as allow. A missing result is
  // treated as JSON null and takes the same path through the parser.
  if (!decision) return hook::AllowDecision();
  return *decision;
}

// Handles a connection that ended without a close under way: the instance is cleaned up at once
// and its process is stopped in a background task, so the caller does not wait for the stop. The
// task holds its own copy of the instance pointer and does not need the entry in instances_.
void Manager::HandleDisconnect(const std::shared_ptr<pluginbus::Conn>& conn) {
  if (conn == nullptr) return;
  InstancePtr inst;
  {
    std::shared_lock lock(mu_);
    auto key = instance_by_conn_.find(conn->ID());
    if (key == instance_by_conn_.end()) return;
    if (auto it = instances_.find(key->second); it != instances_.end()) inst = it->second;
    // A close under way ends the connection itself (the unload lets the process exit, the
    // stop closes the connection); it cleans up after the stop with the reason it was given.
    if (inst != nullptr && inst->status == kStatusClosing) return;
  }
  if (inst == nullptr) return;
  CleanupInstance(inst->key, "process disconnected");
  tasks_.GoSafe("applications.disconnect.stop", [this, inst](const Context&) { StopProcess(inst); });
}

// Lets a call through only while applications are on, the manager is not closed and the instance
// is open for exactly this chain. The chain is compared without trimming, so callers pass it
// already trimmed. The lock is exclusive because a success also updates last_used; a refused call
// leaves that time as it was.
bool Manager::TouchAndAuthorize(const std::string& key, std::string_view chain_id) {
  std::unique_lock lock(mu_);
  if (!runtime_.enabled || closed_) return false;
  auto it = instances_.find(key);
  if (it == instances_.end() || it->second->chain_id != chain_id ||
      it->second->status != kStatusOpen) {
    return false;
  }
  it->second->last_used = clock_->Now();
  return true;
}

}  // namespace mavrel::applications
