/*
 * Keeps the catalogue of plug-ins and takes each from its manifest to running code. Manifests come
 * from RegisterRuntimePlugin or a directory scan and live in memory under mu_, while a database
 * row per plug-in records whether it is enabled, its status and its configuration. Loads meet in
 * LoadLocked, which calls in-process plug-ins directly, hands those with a command to the
 * supervisor and merely updates the row of the rest. Life-cycle and configuration changes take a
 * mutex per id and release it while the supervisor works on a process, since that process may call
 * back. Exits return through OnProcessExit, which can schedule a delayed restart.
 */
#include "src/plugins/manager.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>

#include "sdk/pluginsdk/manifest.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/models/record.h"
#include "src/plugins/grants.h"
#include "src/plugins/message_codec.h"

namespace mavrel::plugins {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string JoinTexts(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// Both error columns move together: set to the same text, or both cleared when there is no error.
// loaded_at changes only on "loaded", so a row that is later unloaded or failed still tells when
// it last loaded.
void SetStatusFields(models::PluginState* row, const std::string& status,
                     const std::optional<Error>& err) {
  row->status = status;
  if (status == "loaded") row->loaded_at = std::chrono::system_clock::now();
  if (err) {
    row->error_msg = err->message();
    row->last_error = err->message();
  } else {
    row->error_msg.reset();
    row->last_error.reset();
  }
}

}  // namespace

// Gives an object in each case, so callers can merge and iterate without a check: blank text, text
// that does not parse and other JSON such as [1] all become {}.
json ConfigMap(const std::string& text) {
  if (Trim(text).empty()) return json::object();
  auto v = mavrel::json::Parse(text);
  if (!v || !v->is_object()) return json::object();
  return *v;
}

// Keys come out in the order they are assigned here. Empty texts are left out instead of written
// as "", while id, name, type, runtime_io, status and is_enabled are present each time;
// condition_failures appears only next to a condition.
nlohmann::ordered_json InfoToJSON(const Info& i) {
  nlohmann::ordered_json out;
  out["id"] = i.id;
  out["name"] = i.name;
  out["type"] = i.type;
  if (!i.mode.empty()) out["mode"] = i.mode;
  if (!i.transport.empty()) out["transport"] = i.transport;
  if (!i.trust.empty()) out["trust"] = i.trust;
  out["runtime_io"] = i.runtime_io;
  out["status"] = i.status;
  out["is_enabled"] = i.is_enabled;
  if (i.error_msg) out["error_msg"] = *i.error_msg;
  if (!i.condition.empty()) {
    out["condition"] = i.condition;
    out["condition_failures"] = i.condition_failures;
  }
  if (!i.version.empty()) out["version"] = i.version;
  if (!i.description.empty()) out["description"] = i.description;
  if (i.config.is_object() && !i.config.empty()) {
    out["config"] = mavrel::json::ToOrdered(i.config);
  }
  if (i.config_schema.is_object() && !i.config_schema.empty()) {
    out["config_schema"] = mavrel::json::ToOrdered(i.config_schema);
  }
  return out;
}

// The restart delay is raised to at least 1 ms, because ScheduleRestart doubles it and 0 would
// stay 0, and the maximum is raised to at least the delay. With both given as 0, both become 1 ms.
// The maximum reads restart_backoff_, which therefore has to be declared before it in the class.
Manager::Manager(ManagerOptions options)
    : db_(options.database),
      events_(options.event_bus),
      hooks_(options.hooks),
      bus_(options.bus),
      cipher_(options.cipher),
      log_(logging::Component("plugins.manager")),
      console_(std::make_unique<RuntimeConsole>(options.event_bus)),
      watcher_debounce_(options.watcher_debounce),
      restart_backoff_(std::max(std::chrono::milliseconds(1), options.timeouts.restart_backoff)),
      restart_backoff_max_(std::max(restart_backoff_, options.timeouts.restart_backoff_max)),
      close_wait_(options.timeouts.close_wait) {
  // Without a bus there is no supervisor, so KindOf treats plug-ins that have a command as inert.
  // This is why other methods test supervisor_ for null.
  if (bus_ == nullptr) return;
  supervisor_ = std::make_unique<ManagedSupervisor>(bus_, console_.get(), options.timeouts);
  // The handler holds its own reference to the lifeline, so it can still ask whether the manager
  // accepts calls once destruction has begun. An exit that arrives after the refusal is dropped.
  supervisor_->SetExitHandler(
      [this, life = life_](const std::string& id, const std::string& text, bool cut) {
        Lifeline::Scope here(life, "plugin process exit");
        if (here) OnProcessExit(id, text, cut);
      });
}

namespace {

// What a bus subject of a manager that has gone answers.
Error HostGone() {
  return pluginbus::NewEnvelopeError(pluginbus::kCodePluginUnavailable, "plugin host is shut down",
                                     true);
}

}  // namespace

std::unique_ptr<Manager> Manager::New(ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager(std::move(options)));
  // This return comes before all wiring, so a manager without a bus also has no storage_, even
  // when a database was given.
  if (m->bus_ == nullptr) return m;
  // The bus outlives the manager: what it calls here is called only while the manager exists.
  Manager* self = m.get();
  // Copied into each handler below. The raw self pointer may be used only after the scope has
  // confirmed that the manager is still there.
  std::shared_ptr<Lifeline> life = m->life_;
  m->bus_->SetAuthorizer(
      [self, life](
          const Context& ctx, const pluginbus::HelloRequest& req,
          const std::shared_ptr<pluginbus::Conn>& conn) -> Result<std::vector<std::string>> {
        Lifeline::Scope here(life, "plugin hello");
        if (!here) return Fail(HostGone());
        return self->AuthorizePluginCaps(ctx, req, conn.get());
      });
  m->bus_->Handle("plugin.config.update",
                  [self, life](const Context& ctx, const std::shared_ptr<pluginbus::Conn>& conn,
                               const pluginbus::Envelope& env) -> Result<std::optional<json>> {
                    Lifeline::Scope here(life, "plugin.config.update");
                    if (!here) return Fail(HostGone());
                    // The id is taken from the connection and not from the params, so a plug-in
                    // changes its own configuration and cannot name another.
                    std::string id = conn == nullptr ? "" : Trim(conn->PluginID());
                    if (id.empty()) {
                      return Fail(pluginbus::NewEnvelopeError(pluginbus::kCodeValidation,
                                                              "plugin_id is required", false));
                    }
                    json params = env.params ? *env.params : json::object();
                    json patch = json::object();
                    // A non-empty "config" object wins over "patch". For example {"config": {},
                    // "patch": {"a": 1}} applies {"a": 1}. With neither, an empty patch still runs
                    // through UpdateConfig.
                    if (auto c = MapAny(Member(params, "config")); c.is_object() && !c.empty()) {
                      patch = c;
                    } else if (auto p = MapAny(Member(params, "patch")); p.is_object()) {
                      patch = p;
                    }
                    MAVREL_RETURN_IF_ERROR(self->UpdateConfig(ctx, id, patch));
                    // Read again after the update, so the answer shows what was stored. It passes
                    // through PlainConfig alone, so the plug-in gets its values opened, where
                    // Config masks them.
                    MAVREL_ASSIGN_OR_RETURN(auto row, self->EnsureState(ctx, id));
                    return std::optional<json>(
                        json{{"accepted", true}, {"config", self->PlainConfig(id, row.config)}});
                  });
  // The storage subjects exist only with a database. Their handlers get a raw pointer to storage_
  // and the same lifeline as the handlers above.
  if (m->db_ != nullptr) {
    m->storage_ = std::make_unique<PluginStorage>(m->db_);
    RegisterStorageBusHandlers(m->bus_, m->storage_.get(), life);
  }
  return m;
}

// The order of the steps matters, and each one relies on those before it. In-process plug-ins are
// not stopped here and no status is written; that is the work of Shutdown, which the owner has to
// call first if it wants them stopped.
Manager::~Manager() {
  // Nothing that reaches us from the bus or the supervisor's threads starts any more.
  life_->Refuse();
  // No rescan or restart may start while the manager goes away.
  StopWatcher();
  restart_tasks_.Stop();
  // Processes end before the console and the catalogue they report to; their ends also end
  // the calls into them that bus subjects of ours may be waiting for.
  if (supervisor_ != nullptr) (void)supervisor_->Shutdown(Context::Background());
  life_->Close(close_wait_, [this](const std::string& inside, int64_t waited_ms) {
    log_.Warn("plugins.manager.callbacks_inside", {{"inside", inside}, {"waited_ms", waited_ms}});
  });
  // Freed only after the lifeline has closed, because a callback that was still inside may have
  // been using it.
  supervisor_.reset();
}

// Returns a copy, so the caller can go on using the manifest after the lock is released, even if a
// rescan replaces the entry meanwhile.
std::optional<Manifest> Manager::Lookup(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = manifests_.find(id);
  if (it == manifests_.end()) return std::nullopt;
  return it->second;
}

// The plug-in is not owned here and no entry is removed from runtime_, so a registered object has
// to stay alive for as long as the manager may call it.
RuntimePlugin* Manager::RuntimeOf(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = runtime_.find(id);
  return it == runtime_.end() ? nullptr : it->second;
}

// Being registered in process wins over having a command. The check takes mu_ through RuntimeOf,
// so this must not be called with mu_ held.
Manager::Kind Manager::KindOf(const std::string& id, const Manifest& m) const {
  if (RuntimeOf(id) != nullptr) return Kind::kInProcess;
  if (supervisor_ != nullptr && m.HasCommand()) return Kind::kManaged;
  return Kind::kInert;
}

// The mutex is made on first use and its entry is never dropped, so an id maps to the same mutex
// throughout. Lock order: the id's mutex first, then mu_ for short stretches inside it, never the
// other way round.
std::shared_ptr<std::mutex> Manager::IDLock(const std::string& id) {
  std::unique_lock lock(mu_);
  auto& m = id_locks_[id];
  if (m == nullptr) m = std::make_shared<std::mutex>();
  return m;
}

std::vector<CatalogueRefusal> Manager::CatalogueErrors() const {
  std::shared_lock lock(mu_);
  std::vector<CatalogueRefusal> out;
  for (const auto& [dir, r] : refusals_) out.push_back(r);
  return out;
}

// The status and the enabled flag are constants because a refusal describes a directory whose
// manifest was turned down, not a plug-in with a row of its own.
nlohmann::ordered_json CatalogueRefusalToJSON(const CatalogueRefusal& r) {
  nlohmann::ordered_json out;
  out["id"] = r.id;
  out["name"] = r.name;
  out["type"] = r.type;
  out["status"] = "refused";
  out["is_enabled"] = false;
  out["error_msg"] = r.error;
  out["dir"] = r.dir;
  return out;
}

// ---- rows

json Manager::PlainConfig(const std::string& id, const std::string& column) const {
  // The column is turned into an object first, so damaged text gives {} and not an error. Without
  // a cipher the values go out as they are stored.
  json config = ConfigMap(column);
  if (cipher_ == nullptr) return config;
  std::vector<std::string> unreadable;
  config = OpenSecrets(config, *cipher_, &unreadable);
  for (const auto& key : unreadable) {
    // Handed on as stored: the key file may have been replaced, and the value is not lost.
    log_.Warn("plugins.config.secret_unreadable", {{"plugin_id", id}, {"key", key}});
  }
  return config;
}

// The counterpart of PlainConfig: marks what to seal by the schema, then writes text for the
// column. If sealing fails there is no text at all, and callers stop before they write the row.
Result<std::string> Manager::StoredConfig(const json& config, const json& schema) const {
  if (cipher_ == nullptr) return mavrel::json::Marshal(config);
  MAVREL_ASSIGN_OR_RETURN(json sealed, SealSecrets(config, schema, *cipher_));
  return mavrel::json::Marshal(sealed);
}

// Reads the row, or creates it from the manifest when there is none. An id that is not in the
// catalogue gives kRecordNotFound and leaves no row behind.
Result<models::PluginState> Manager::EnsureState(const Context& ctx, const std::string& id) {
  if (db_ == nullptr) return Fail("plugin manager has no database");
  std::optional<models::PluginState> found;
  Status st = db_->With(ctx, [&](soci::session& s) -> Status {
    auto row = models::Get<models::PluginState>(s, {id});
    if (!row) return Fail(row.error());
    found = std::move(*row);
    return OK();
  });
  if (st) return *found;
  // Only a missing row leads to an insert. Any other database error is returned, since taking it
  // for a missing row would try to write defaults over a plug-in that has one.
  if (!Is(st.error(), db::kRecordNotFound)) return Fail(st.error());
  auto m = Lookup(id);
  if (!m) return Fail(db::kRecordNotFound);
  models::PluginState row;
  row.id = m->id;
  row.name = m->name.empty() ? m->id : m->name;
  row.version = m->version;
  row.type = m->type;
  row.mode = m->mode.empty() ? "managed" : m->mode;
  row.transport = m->transport;
  row.trust = m->trust.empty() ? "builtin" : m->trust;
  row.manifest = mavrel::json::Marshal(ManifestToJSON(*m));
  // A new row starts with the defaults of the schema, sealed in the same way as later updates, so
  // readers need no special case for it.
  MAVREL_ASSIGN_OR_RETURN(row.config, StoredConfig(SchemaDefaults(m->config_schema), m->config_schema));
  row.enabled = true;
  row.status = "unloaded";
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    return models::Insert(s, row);
  }));
  // Tells SecretValues that its cached values may be out of date.
  rows_generation_.fetch_add(1);
  return row;
}

// `enabled` counts only when the row does not exist yet. An existing row is left alone, so a
// rescan does not switch a disabled plug-in back on. EnsureState creates rows enabled, so the
// extra save is needed just for false.
void Manager::EnsureStateEnabledDefault(const std::string& id, bool enabled) {
  if (db_ == nullptr) return;
  bool exists = false;
  Status st = db_->With([&](soci::session& s) -> Status {
    auto row = models::Get<models::PluginState>(s, {id});
    if (row) exists = true;
    return OK();
  });
  if (!st || exists) return;
  auto row = EnsureState(Context::Background(), id);
  if (row && row->enabled != enabled) {
    auto m = Lookup(id);
    if (m) (void)SaveState(Context::Background(), *m, [&](models::PluginState* r) { r->enabled = enabled; });
  }
}

// Reads the row, refreshes it from the manifest, applies the mutation and writes it back. The
// mutation runs last, so its changes win. Configuration, enabled flag and status stay as they were
// unless the mutation touches them.
Status Manager::SaveState(const Context& ctx, const Manifest& m, const Mutation& mutation) {
  MAVREL_ASSIGN_OR_RETURN(auto row, EnsureState(ctx, m.id));
  row.name = m.name.empty() ? m.id : m.name;
  row.version = m.version;
  row.type = m.type;
  // An empty mode, transport or trust in the manifest keeps the row's value. The defaults come in
  // only when both are empty: no mode in either gives "managed".
  if (!m.mode.empty()) row.mode = m.mode;
  if (row.mode.empty()) row.mode = "managed";
  if (!m.transport.empty()) row.transport = m.transport;
  if (!m.trust.empty()) row.trust = m.trust;
  if (row.trust.empty()) row.trust = "builtin";
  row.manifest = mavrel::json::Marshal(ManifestToJSON(m));
  if (mutation) mutation(&row);
  Status st = db_->With(ctx, [&](soci::session& s) -> Status { return models::Update(s, row); });
  // Counted even when the update failed; the worst result is that SecretValues reads the rows once
  // more.
  rows_generation_.fetch_add(1);
  return st;
}

// An error given with a status is published as "plugin.load_failed" whatever step it came from, a
// failed stop included. The event follows the save, so nothing is published when the row could not
// be written.
Status Manager::SetStatus(const Context& ctx, const std::string& id, const std::string& status,
                          const std::optional<Error>& err) {
  auto m = Lookup(id);
  if (!m) return Fail(db::kRecordNotFound);
  MAVREL_RETURN_IF_ERROR(
      SaveState(ctx, *m, [&](models::PluginState* r) { SetStatusFields(r, status, err); }));
  if (err) Publish(ctx, "plugin.load_failed", id, err);
  return OK();
}

Result<models::PluginState> Manager::State(const Context& ctx, const std::string& id) {
  return EnsureState(ctx, id);
}

// Best effort: without an event bus nothing happens, and the result of publishing is dropped, so a
// life-cycle step does not fail because of its event.
void Manager::Publish(const Context& ctx, const std::string& type, const std::string& id,
                      const std::optional<Error>& err) {
  if (events_ == nullptr) return;
  json data = {{"plugin_id", id}};
  if (err) data["error"] = err->message();
  (void)events_->Publish(ctx, spine::Event{.type = type, .data = std::move(data),
                                           .source = "plugin_manager"});
}

// ---- hooks

void Manager::RegisterPluginHooks(const Manifest& m) {
  if (hooks_ == nullptr || m.hooks.empty()) return;
  const std::string scope = "plugin:" + m.id;
  std::string old;
  {
    std::shared_lock lock(mu_);
    if (auto it = scope_by_id_.find(m.id); it != scope_by_id_.end()) old = it->second;
  }
  // Hooks of an earlier registration go first, or a second load would leave each hook registered
  // twice. mu_ is not held here, so the hook manager is called without it.
  if (!old.empty()) (void)hooks_->UnregisterScope(old);
  // Taken by value because the spec is changed before it is registered. Scope and source are
  // overwritten, so one UnregisterScope on "plugin:" plus the id removes them all, while a match
  // scope that the manifest set is kept.
  for (hook::HookSpec spec : m.hooks) {
    spec.scope = scope;
    spec.source = scope;
    if (spec.match.scope.empty()) spec.match.scope = scope;
    hooks_->Register(std::move(spec));
  }
  std::unique_lock lock(mu_);
  scope_by_id_[m.id] = scope;
}

void Manager::UnregisterPluginHooks(const std::string& id) {
  if (hooks_ == nullptr) return;
  std::string scope;
  {
    // The entry is taken out under the lock before the hook manager is called, so of two calls for
    // the same id just one unregisters, and a call for an id without hooks does nothing.
    std::unique_lock lock(mu_);
    auto it = scope_by_id_.find(id);
    if (it == scope_by_id_.end()) return;
    scope = it->second;
    scope_by_id_.erase(it);
  }
  (void)hooks_->UnregisterScope(scope);
}

// ---- catalogue

Status Manager::RegisterRuntimePlugin(RuntimePlugin* plugin) {
  if (plugin == nullptr) return OK();
  MAVREL_ASSIGN_OR_RETURN(Manifest m, NormalizeManifest(plugin->Manifest(), "", true));
  {
    // Both maps change under one lock, so no reader sees the built-in's manifest without its
    // object. An entry that a directory had provided under this id is replaced, and later scans
    // refuse that directory.
    std::unique_lock lock(mu_);
    manifests_[m.id] = m;
    runtime_[m.id] = plugin;
  }
  rows_generation_.fetch_add(1);
  // Has to follow the catalogue entry, because creating the row looks the manifest up.
  EnsureStateEnabledDefault(m.id, true);
  return OK();
}

namespace {

// The refusal of `plugin_dir`, named after what could be read of its manifest.
CatalogueRefusal Refusal(const std::string& plugin_dir, const json* raw, std::string error) {
  // Gives "" for a missing manifest, a missing key and a value that is not a string, so the
  // fallbacks below cover all three.
  auto text = [raw](const char* key) {
    if (raw == nullptr || !raw->is_object()) return std::string();
    auto it = raw->find(key);
    return it != raw->end() && it->is_string() ? Trim(it->get<std::string>()) : std::string();
  };
  CatalogueRefusal r;
  r.id = text("id");
  // For a directory "plugins/mail" whose manifest could not be read, id and name both become
  // "mail" and the type stays empty.
  if (r.id.empty()) r.id = fs::path(plugin_dir).filename().string();
  r.name = text("name");
  if (r.name.empty()) r.name = r.id;
  r.type = text("type");
  r.dir = plugin_dir;
  r.error = std::move(error);
  return r;
}

}  // namespace

// One scan runs at a time. A bad plug-in directory is noted as a refusal and the scan goes on, but
// a parent directory that cannot be opened ends the scan with an error, and the directories after
// it are not visited.
Status Manager::ScanAndRegister(const std::vector<std::string>& dirs) {
  std::lock_guard scan(scan_mu_);
  for (const auto& raw_dir : dirs) {
    std::string dir = Trim(raw_dir);
    if (dir.empty()) continue;
    std::error_code ec;
    // A directory that is not there is no error. The status is that of the link itself, so a link
    // whose target is gone counts as present and is reported by the open below.
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    std::vector<fs::directory_entry> entries;
    fs::directory_iterator it(dir, ec);
    if (ec) return Fail(Error(fmt::format("open {}: {}", dir, ec.message())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Fail(Error(fmt::format("read {}: {}", dir, ec.message())));
      entries.push_back(*it);
    }
    // The iterator promises no order, and the first directory to claim an id keeps it. Sorting by
    // name makes that choice the same in each scan: of "a" and "b" with one id, "a" wins.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    // What this scan refuses replaces what earlier scans refused in the same directory.
    std::map<std::string, CatalogueRefusal> refused;
    auto refuse = [&](const std::string& plugin_dir, const json* raw, std::string error) {
      refused[plugin_dir] = Refusal(plugin_dir, raw, std::move(error));
    };
    for (const auto& entry : entries) {
      std::error_code sec;
      // is_directory follows links, so the second test is needed to leave linked directories out.
      if (!entry.is_directory(sec) || entry.is_symlink(sec)) continue;
      const std::string plugin_dir = entry.path().string();
      const std::string path = (entry.path() / "manifest.json").string();
      // A directory without a manifest is passed over silently; it is not taken for a plug-in and
      // so is not listed as refused.
      if (!fs::exists(fs::symlink_status(path, sec))) continue;
      // A FIFO, a device or a huge file under the name is refused; the other plug-ins load.
      auto text = pluginsdk::ReadManifestFile(path);
      if (!text) {
        log_.Warn("plugins.manifest_read_error", {{"path", path}, {"err", text.error()}});
        refuse(plugin_dir, nullptr, "read manifest: " + text.error().message());
        continue;
      }
      auto raw = mavrel::json::Parse(*text);
      if (!raw || !raw->is_object()) {
        std::string err = raw ? std::string("not a JSON object") : raw.error().message();
        log_.Warn("plugins.manifest_parse_error", {{"path", path}, {"err", err}});
        refuse(plugin_dir, nullptr, "parse manifest: " + err);
        continue;
      }
      auto m = NormalizeManifest(*raw, plugin_dir);
      if (!m) {
        log_.Warn("plugins.manifest_invalid", {{"path", path}, {"err", m.error()}});
        // The text parsed as an object here, so the refusal can show the manifest's own id, name
        // and type. The two refusals above know only the directory.
        refuse(plugin_dir, &*raw, "invalid manifest: " + m.error().message());
        continue;
      }
      {
        // Held from the check to the insert, so no built-in can claim the id in between.
        std::unique_lock lock(mu_);
        auto existing = manifests_.find(m->id);
        std::string text;
        // An entry that came from this same directory meets neither condition and is overwritten
        // below, which is how a rescan takes up an edited manifest.
        if (runtime_.contains(m->id)) {
          // The id of a built-in plug-in is never taken by a directory: its schema, hooks and
          // stored configuration belong to the built-in.
          text = fmt::format("plugin id {} in {} is reserved for a built-in plugin", m->id, plugin_dir);
        } else if (existing != manifests_.end() && !existing->second.path.empty() &&
                   existing->second.path != plugin_dir &&
                   fs::exists(fs::symlink_status(fs::path(existing->second.path) / "manifest.json", sec))) {
          // The first directory that holds an id keeps it while it is there; a later one never
          // takes over its row or configuration. A directory that was renamed or removed gives
          // the id up.
          text = fmt::format("plugin id {} in {} is already provided by {}", m->id, plugin_dir,
                             existing->second.path);
        }
        if (!text.empty()) {
          lock.unlock();
          log_.Warn("plugins.manifest_duplicate", {{"path", path}, {"err", text}});
          refuse(plugin_dir, &*raw, text);
          continue;
        }
        manifests_[m->id] = *m;
      }
      rows_generation_.fetch_add(1);
      EnsureStateEnabledDefault(m->id, true);
    }
    std::unique_lock lock(mu_);
    // Appending a name and taking the parent drops a trailing slash: "plugins/" and "plugins" both
    // give "plugins", the form that the parents of the recorded entries have.
    const fs::path parent = (fs::path(dir) / "x").parent_path();
    std::erase_if(refusals_, [&](const auto& entry) { return fs::path(entry.first).parent_path() == parent; });
    // merge skips keys that are already present. None can be, since the entries with this parent
    // were just erased.
    refusals_.merge(refused);
  }
  return OK();
}

// ---- life cycle

Status Manager::StartRuntimePlugin(const Context& ctx, const std::string& id) {
  // The shared pointer is declared before the lock object, here and in the other methods, so the
  // mutex outlives the lock that holds it. Despite the method's name, the load covers each kind of
  // plug-in.
  auto lock = IDLock(id);
  std::unique_lock lk(*lock);
  return LoadLocked(ctx, id, &lk);
}

// The caller holds the id's mutex through lk, and holds it again on return, but it is released
// while a process starts. State read before that point may have changed by then. A disabled
// plug-in is left alone and gives OK.
Status Manager::LoadLocked(const Context& ctx, const std::string& id,
                           std::unique_lock<std::mutex>* lk) {
  auto m = Lookup(id);
  if (!m) return Fail(db::kRecordNotFound);
  MAVREL_ASSIGN_OR_RETURN(auto row, EnsureState(ctx, id));
  if (!row.enabled) return OK();
  console_->System(id, "loading plugin");
  // Hooks come off before the attempt and go back on only after success, so a plug-in that failed
  // to load has none in place.
  UnregisterPluginHooks(id);
  // Returns the load's own error, unless recording the failure fails too; then the caller gets
  // that second error instead.
  auto fail = [&](const Error& err) -> Status {
    console_->System(id, "plugin load failed: " + err.message());
    MAVREL_RETURN_IF_ERROR(SetStatus(ctx, id, "error", err));
    return Fail(err);
  };
  // The row is saved before the event goes out, so a listener that reads the state on
  // "plugin.loaded" finds it loaded.
  auto loaded = [&]() -> Status {
    MAVREL_RETURN_IF_ERROR(SetStatus(ctx, id, "loaded", std::nullopt));
    RegisterPluginHooks(*m);
    Publish(ctx, "plugin.loaded", id, std::nullopt);
    console_->System(id, "plugin loaded");
    return OK();
  };
  switch (KindOf(id, *m)) {
    case Kind::kInProcess: {
      RuntimePlugin* p = RuntimeOf(id);
      p->SetRuntimeConfig(PlainConfig(id, row.config));
      MAVREL_RETURN_IF_ERROR(SetStatus(ctx, id, "loading", std::nullopt));
      // Cleared before the start and set only after it succeeds, so a failed start leaves the
      // plug-in marked as not running and LoadEnabled tries it again.
      MarkInProcessRunning(id, false);
      if (auto st = p->Start(ctx); !st) return fail(st.error());
      MarkInProcessRunning(id, true);
      return loaded();
    }
    case Kind::kManaged: {
      // Plug-ins of type "pt" are held back until the supervisor has its managers, which
      // WireManagers hands over. This is not a failure: the row says "unloaded" and the result is
      // OK, so a later load has to start them.
      if (EqualFoldASCII(m->type, "pt") && !supervisor_->ManagersReady()) {
        return SaveState(ctx, *m, [](models::PluginState* r) {
          SetStatusFields(r, "unloaded", std::nullopt);
        });
      }
      // The process runs already, so just the hooks removed above are put back. The status is not
      // written and no event is published.
      if (supervisor_->Running(id)) {
        RegisterPluginHooks(*m);
        return OK();
      }
      MAVREL_RETURN_IF_ERROR(SetStatus(ctx, id, "loading", std::nullopt));
      json config = PlainConfig(id, row.config);
      // The child may call back into the manager (configuration, storage) while it loads.
      lk->unlock();
      Status st = supervisor_->Start(ctx, *m, config);
      lk->lock();
      if (!st) return fail(st.error());
      // The process may have ended while the lock was released, and its exit may already have
      // been recorded: it is not reported loaded then. An exit after this point waits for the
      // lock and is recorded after "loaded".
      if (!supervisor_->Running(id)) return fail(Errorf("plugin {} is not running", id));
      return loaded();
    }
    // Nothing here can run the plug-in, so the row says "unloaded" and the call succeeds.
    case Kind::kInert:
      return SaveState(ctx, *m, [](models::PluginState* r) {
        SetStatusFields(r, "unloaded", std::nullopt);
      });
  }
  return OK();
}

// Kept apart from the row's status because the row outlives the program: it may still say "loaded"
// from an earlier run, while this set starts empty.
void Manager::MarkInProcessRunning(const std::string& id, bool running) {
  std::unique_lock lock(mu_);
  if (running) running_in_process_.insert(id);
  else running_in_process_.erase(id);
}

bool Manager::InProcessRunning(const std::string& id) const {
  std::shared_lock lock(mu_);
  return running_in_process_.contains(id);
}

// Loads one plug-in after another and goes on after a failure; the errors are joined into one at
// the end. A failing plug-in therefore does not keep the others from starting.
Status Manager::LoadEnabled(const Context& ctx) {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    // Only ids are taken out under the lock, since loading takes mu_ itself.
    for (const auto& [id, m] : manifests_) ids.push_back(id);
  }
  std::vector<std::string> errors;
  for (const auto& id : ids) {
    auto lock = IDLock(id);
    std::unique_lock lk(*lock);
    auto row = EnsureState(ctx, id);
    if (!row) {
      errors.push_back(row.error().message());
      continue;
    }
    if (!row->enabled) continue;
    if (InProcessRunning(id)) continue;  // started already (phase "perception", an enable)
    if (auto st = LoadLocked(ctx, id, &lk); !st) errors.push_back(st.error().message());
  }
  if (errors.empty()) return OK();
  return Fail("plugin load errors: " + JoinTexts(errors, "; "));
}

Status Manager::Enable(const Context& ctx, const std::string& id) {
  auto m = Lookup(id);
  if (!m) return Fail(db::kRecordNotFound);
  auto lock = IDLock(id);
  std::unique_lock lk(*lock);
  // Saved before the load, because LoadLocked does nothing for a row that is disabled. If the load
  // then fails, the plug-in stays enabled with status "error".
  MAVREL_RETURN_IF_ERROR(SaveState(ctx, *m, [](models::PluginState* r) { r->enabled = true; }));
  return LoadLocked(ctx, id, &lk);
}

// The row is switched off last. When the stop fails, the plug-in keeps its enabled flag and its
// hooks, and its status becomes "error".
Status Manager::Disable(const Context& ctx, const std::string& id) {
  auto m = Lookup(id);
  if (!m) return Fail(db::kRecordNotFound);
  auto lock = IDLock(id);
  std::unique_lock lk(*lock);
  console_->System(id, "disabling plugin");
  if (RuntimePlugin* p = RuntimeOf(id); p != nullptr) {
    MarkInProcessRunning(id, false);
    if (auto st = p->Stop(ctx); !st) {
      (void)SetStatus(ctx, id, "error", st.error());
      return st;
    }
  } else if (supervisor_ != nullptr) {
    // Released while the process ends, because a configuration update it sends meanwhile waits for
    // this same mutex.
    lk.unlock();
    Status st = supervisor_->Stop(ctx, id);
    lk.lock();
    if (!st) {
      (void)SetStatus(ctx, id, "error", st.error());
      return st;
    }
  }
  UnregisterPluginHooks(id);
  MAVREL_RETURN_IF_ERROR(SaveState(ctx, *m, [](models::PluginState* r) {
    r->enabled = false;
    SetStatusFields(r, "unloaded", std::nullopt);
  }));
  console_->System(id, "plugin disabled");
  return OK();
}

// Stops the plug-in and loads it again through LoadLocked, which looks up the manifest and the row
// anew, so an edited manifest and a configuration stored by MergeStoredConfig take effect here.
Status Manager::Reload(const Context& ctx, const std::string& id) {
  auto m = Lookup(id);
  if (!m) return Fail(db::kRecordNotFound);
  auto lock = IDLock(id);
  std::unique_lock lk(*lock);
  console_->System(id, "reloading plugin");
  MAVREL_ASSIGN_OR_RETURN(auto row, EnsureState(ctx, id));
  Kind kind = KindOf(id, *m);
  if (kind == Kind::kInert) {
    // There is nothing to restart, but the save still brings the row in line with the manifest.
    // The status changes only for a disabled plug-in.
    return SaveState(ctx, *m, [&](models::PluginState* r) {
      if (!r->enabled) SetStatusFields(r, "unloaded", std::nullopt);
    });
  }
  Status st = OK();
  if (kind == Kind::kInProcess) {
    MarkInProcessRunning(id, false);
    st = RuntimeOf(id)->Stop(ctx);
  } else {
    lk.unlock();
    st = supervisor_->Stop(ctx, id);
    lk.lock();
  }
  if (!st) {
    (void)SetStatus(ctx, id, "error", st.error());
    return st;
  }
  // Read a second time because the mutex may have been released above, and a Disable may have run
  // in that gap.
  MAVREL_ASSIGN_OR_RETURN(row, EnsureState(ctx, id));
  if (row.enabled) return LoadLocked(ctx, id, &lk);
  UnregisterPluginHooks(id);
  return SetStatus(ctx, id, "unloaded", std::nullopt);
}

// The watcher and pending restarts end first, so nothing starts again behind the stops. Errors are
// collected and the remaining steps still run. The enabled flags are not changed, so the same
// plug-ins load at the next start.
Status Manager::Shutdown(const Context& ctx) {
  StopWatcher();
  restart_tasks_.Stop();
  std::vector<std::string> errors;
  std::vector<std::pair<std::string, RuntimePlugin*>> runtime;
  {
    std::shared_lock lock(mu_);
    runtime.assign(runtime_.begin(), runtime_.end());
  }
  for (const auto& [id, p] : runtime) {
    auto lock = IDLock(id);
    std::unique_lock lk(*lock);
    MarkInProcessRunning(id, false);
    // Called for each registered plug-in, started or not, so Stop has to cope with one that is not
    // running.
    if (auto st = p->Stop(ctx); !st) {
      errors.push_back(id + ": " + st.error().message());
    } else {
      (void)SetStatus(ctx, id, "unloaded", std::nullopt);
    }
  }
  if (supervisor_ != nullptr) {
    if (auto st = supervisor_->Shutdown(ctx); !st) errors.push_back(st.error().message());
  }
  if (hooks_ != nullptr) {
    std::map<std::string, std::string> scopes;
    {
      // Swapped out under the lock so that the hook manager is called without it; a later
      // UnregisterPluginHooks finds no entry for these scopes.
      std::unique_lock lock(mu_);
      scopes.swap(scope_by_id_);
    }
    for (const auto& [id, scope] : scopes) {
      if (auto st = hooks_->UnregisterScope(scope); !st) {
        errors.push_back(id + ": " + st.error().message());
      }
    }
  }
  if (errors.empty()) return OK();
  return Fail(JoinTexts(errors, "; "));
}

// The status "error" written here is also what the restart task looks for: if anything else has
// changed the row by the time the delay is over, the restart is given up. The id's mutex is
// released before the restart is scheduled.
void Manager::OnProcessExit(const std::string& id, const std::string& text, bool cut) {
  {
    auto lock = IDLock(id);
    std::unique_lock lk(*lock);
    UnregisterPluginHooks(id);
    (void)SetStatus(Context::Background(), id, "error", Error(text));
  }
  // Cut for not keeping up (a handler busy for long, say) is no fault of the plug-in's own
  // making: it comes back, later each time it is cut again soon.
  if (cut) ScheduleRestart(id);
}

void Manager::ScheduleRestart(const std::string& id) {
  std::chrono::milliseconds delay;
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(restarts_mu_);
    Restarts& r = restarts_[id];
    // `last` is the time the previous restart was due, not the time of the cut. A plug-in that was
    // cut more than the maximum delay after that moment starts again from the shortest delay.
    if (r.streak > 0 && now - r.last > restart_backoff_max_) r.streak = 0;
    delay = restart_backoff_;
    // Doubles once for each restart in the streak. With a base of 1 s and a maximum of 8 s, cuts
    // in close succession wait 1, 2, 4, 8 and again 8 s. Stopping at the maximum keeps a long
    // streak from overflowing, and the min below trims an overshoot, such as 8 s to a maximum of 5
    // s.
    for (int i = 0; i < r.streak && delay < restart_backoff_max_; ++i) delay *= 2;
    delay = std::min(delay, restart_backoff_max_);
    ++r.streak;
    r.last = now + delay;
  }
  console_->System(id, fmt::format("restarting plugin in {}", gofmt::FormatDuration(delay)));
  restart_tasks_.GoSafe("plugins.restart", [this, id, delay](const Context& ctx) {
    // The wait ends early when the task's context does, and then nothing is started.
    if (!ctx.WaitFor(delay)) return;
    auto lock = IDLock(id);
    std::unique_lock lk(*lock);
    // Reloaded, disabled or started again meanwhile: nothing to do.
    auto row = EnsureState(ctx, id);
    if (!row || !row->enabled || row->status != "error") return;
    if (supervisor_ == nullptr || supervisor_->Running(id)) return;
    console_->System(id, "restarting plugin");
    // A failed attempt is logged and the row holds the error; no further attempt is scheduled from
    // here.
    if (auto st = LoadLocked(ctx, id, &lk); !st) {
      log_.Warn("plugins.restart_failed", {{"plugin_id", id}, {"err", st.error()}});
    }
  });
}

// Creates missing rows on the way through EnsureState. One row that cannot be read fails the whole
// list.
Result<std::vector<Info>> Manager::List(const Context& ctx) {
  // Copied first, because EnsureState and KindOf take mu_ themselves.
  std::vector<Manifest> all;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, m] : manifests_) all.push_back(m);
  }
  std::vector<Info> out;
  for (const auto& m : all) {
    MAVREL_ASSIGN_OR_RETURN(auto row, EnsureState(ctx, m.id));
    Info i;
    i.id = m.id;
    i.name = FirstNonEmpty({m.name, m.id});
    i.type = FirstNonEmpty({m.type, "unknown"});
    i.mode = FirstNonEmpty({m.mode, "managed"});
    i.transport = m.transport;
    i.trust = FirstNonEmpty({m.trust, "builtin"});
    i.runtime_io = KindOf(m.id, m) == Kind::kManaged;
    i.status = FirstNonEmpty({row.status, "unloaded"});
    i.is_enabled = row.enabled;
    if (row.error_msg) i.error_msg = row.error_msg;
    else if (row.last_error) i.error_msg = row.last_error;
    // Loaded says only that it started: a login or a connection it keeps retrying shows too,
    // with its error.
    if (row.enabled && i.status == "loaded") {
      // RuntimeOf gives null for a plug-in that runs as a process, and a cast of null is null, so
      // such a plug-in simply shows no condition.
      const auto* reporter = dynamic_cast<const RuntimeConditionReportingPlugin*>(RuntimeOf(m.id));
      if (reporter != nullptr) {
        RuntimeCondition c = reporter->Condition();
        i.condition = std::move(c.state);
        i.condition_failures = c.failures;
        // A current error from the plug-in replaces the one from the row.
        if (!c.last_error.empty()) i.error_msg = std::move(c.last_error);
      }
    }
    i.version = m.version;
    i.description = m.description;
    i.config = MaskSecrets(PlainConfig(m.id, row.config), m.config_schema);
    i.config_schema = m.config_schema;
    out.push_back(std::move(i));
  }
  return out;
}

Result<std::vector<RuntimeLog>> Manager::RuntimeLogs(const Context&, const std::string& id,
                                                     int limit) {
  if (!Lookup(id)) return Fail(db::kRecordNotFound);
  return console_->List(id, limit);
}

void Manager::WireManagers(perception::PerceptionManager* perception,
                           perception::TransmissionManager* transmission) {
  if (supervisor_ != nullptr) supervisor_->SetManagers(perception, transmission);
}

// ---- configuration

Result<json> Manager::Config(const Context& ctx, const std::string& id) {
  auto m = Lookup(id);
  if (!m) return Fail(db::kRecordNotFound);
  MAVREL_ASSIGN_OR_RETURN(auto row, EnsureState(ctx, id));
  return json{{"plugin_id", id},
              {"config", MaskSecrets(PlainConfig(id, row.config), m->config_schema)},
              {"config_schema", m->config_schema.is_object() ? m->config_schema : json::object()},
              {"runtime_io", KindOf(id, *m) == Kind::kManaged}};
}

// Restarts an in-process plug-in with the new configuration and returns to the old one if it does
// not start. The caller holds the id's mutex and saves the new configuration only on OK.
Status Manager::ApplyLoadedRuntimeConfig(const Context& ctx, const std::string& id,
                                         RuntimePlugin* p, const json& old_config,
                                         const json& new_config) {
  if (auto st = p->Stop(ctx); !st) {
    (void)SetStatus(ctx, id, "error", st.error());
    return st;
  }
  p->SetRuntimeConfig(new_config);
  auto first = p->Start(ctx);
  if (first) return OK();
  (void)p->Stop(ctx);
  p->SetRuntimeConfig(old_config);
  auto rollback = p->Start(ctx);
  // The old configuration runs again, so the status is "loaded", yet the first error is returned:
  // the caller must learn that its change was not taken.
  if (rollback) {
    (void)SetStatus(ctx, id, "loaded", std::nullopt);
    return first;
  }
  Error err = Error::Wrapped(fmt::format("apply plugin config failed: {}; rollback failed: {}",
                                         first.error().message(), rollback.error().message()),
                             rollback.error());
  // Neither configuration started, so the mark is cleared and LoadEnabled may try the plug-in
  // again.
  MarkInProcessRunning(id, false);
  (void)SetStatus(ctx, id, "error", err);
  return Fail(err);
}

// Changes the row and nothing else: a running plug-in is not told and keeps its current values
// until it is next loaded. The merge works on opened values, and the mutex keeps the read and the
// write together.
Status Manager::MergeStoredConfig(const Context& ctx, const std::string& id, const json& patch) {
  auto m = Lookup(id);
  if (!m) return Fail(db::kRecordNotFound);
  auto lock = IDLock(id);
  std::unique_lock lk(*lock);
  MAVREL_ASSIGN_OR_RETURN(auto row, EnsureState(ctx, id));
  const json merged = MergePluginConfig(PlainConfig(id, row.config), patch, m->config_schema);
  MAVREL_ASSIGN_OR_RETURN(const std::string stored, StoredConfig(merged, m->config_schema));
  return SaveState(ctx, *m, [&](models::PluginState* r) { r->config = stored; });
}

// Applies the change first and saves it afterwards, so a configuration the plug-in does not accept
// is not stored. If the save fails instead, the running plug-in is put back on the old one.
Status Manager::UpdateConfig(const Context& ctx, const std::string& id, const json& patch) {
  auto m = Lookup(id);
  if (!m) return Fail(db::kRecordNotFound);
  auto lock = IDLock(id);
  std::unique_lock lk(*lock);
  MAVREL_ASSIGN_OR_RETURN(auto row, EnsureState(ctx, id));
  const json old_config = PlainConfig(id, row.config);
  const json merged = MergePluginConfig(old_config, patch, m->config_schema);
  // Sealed before anything is applied, so a failure leaves the plug-in as it was.
  MAVREL_ASSIGN_OR_RETURN(const std::string stored, StoredConfig(merged, m->config_schema));
  RuntimePlugin* p = RuntimeOf(id);
  const Kind kind = KindOf(id, *m);
  // At most one of these two flags is true, since KindOf never gives kManaged for a plug-in
  // registered in process. Both are false for one that is disabled or not loaded.
  const bool in_process = p != nullptr && row.enabled && row.status == "loaded";
  const bool to_process = kind == Kind::kManaged && row.enabled && row.status == "loaded";
  bool was_running = false;
  if (in_process) {
    MAVREL_RETURN_IF_ERROR(ApplyLoadedRuntimeConfig(ctx, id, p, old_config, merged));
  } else if (to_process) {
    // The row can say "loaded" although the process is gone. It is then started with the merged
    // configuration instead of being sent it.
    was_running = supervisor_->Running(id);
    lk.unlock();
    Status st = was_running ? supervisor_->PushConfig(ctx, id, merged)
                            : supervisor_->Start(ctx, *m, merged);
    lk.lock();
    MAVREL_RETURN_IF_ERROR(st);
  }
  const bool applied = in_process || to_process;
  Status saved = SaveState(ctx, *m, [&](models::PluginState* r) {
    r->config = stored;
    if (applied) SetStatusFields(r, "loaded", std::nullopt);
  });
  // Undoes the applied change as well as it can. The results of these steps are dropped, and the
  // caller gets the error of the save.
  if (!saved) {
    if (in_process) {
      (void)p->Stop(ctx);
      p->SetRuntimeConfig(old_config);
      (void)p->Start(ctx);
    } else if (to_process) {
      lk.unlock();
      if (was_running) (void)supervisor_->PushConfig(ctx, id, old_config);
      else (void)supervisor_->Start(ctx, *m, old_config);
      lk.lock();
    }
    if (applied) (void)SetStatus(ctx, id, "loaded", std::nullopt);
    return saved;
  }
  // This also reaches a plug-in that is disabled, so the object already holds the new values for a
  // later start.
  if (p != nullptr) p->SetRuntimeConfig(merged);
  // The plug-in is enabled but not loaded, for example after an error that the new values may
  // cure, so a load is tried with the row just saved.
  if (row.enabled && !in_process && !to_process) return LoadLocked(ctx, id, &lk);
  console_->System(id, "plugin configuration updated");
  return OK();
}

// ---- grants

Result<std::vector<std::string>> Manager::AuthorizePluginCaps(const Context&,
                                                              const pluginbus::HelloRequest& req,
                                                              const pluginbus::Conn* conn) {
  auto unauthorized = [](const std::string& msg) {
    return Fail(pluginbus::NewEnvelopeError(pluginbus::kCodeUnauthorized, msg, false));
  };
  std::string id = Trim(req.plugin_id);
  if (id.empty()) return unauthorized("plugin_id is required");
  if (conn != nullptr) {
    // A connection that already has an id may not announce another. One without an id goes on to
    // the catalogue check.
    std::string bound = Trim(conn->PluginID());
    if (!bound.empty() && bound != id) return unauthorized("plugin_id does not match the bound connection");
  }
  auto m = Lookup(id);
  if (!m) return unauthorized("unknown plugin: " + id);
  std::vector<std::string> allowed = ManifestCapabilityWants(*m);
  std::vector<std::string> requested = NormalizeCaps(req.caps_wanted);
  // Asking for nothing means asking for all that the manifest wants. This has to come before the
  // next step: a built-in with no request and no list in its manifest keeps an empty request, even
  // though its allowed set becomes {"*"}.
  if (requested.empty()) requested = allowed;
  if (allowed.empty() && IsBuiltinTrust(*m)) allowed = {"*"};
  std::vector<std::string> granted = IntersectCaps(requested, allowed);
  // For plug-ins without built-in trust the filter runs last, on the result, so it applies to
  // capabilities from the manifest and from the request alike.
  if (!IsBuiltinTrust(*m)) granted = FilterCommunityCaps(granted);
  return granted;
}

// An unknown plug-in and a blank name are both refused before the manifest is asked.
bool Manager::AuthorizeSecretRead(const Context&, const std::string& id, const std::string& name) {
  auto m = Lookup(Trim(id));
  if (!m) return false;
  std::string n = Trim(name);
  if (n.empty()) return false;
  return SecretReadAllowed(*m, n);
}

// Collects the configured secret values of all plug-ins and caches them against rows_generation_.
// secrets_mu_ is held during the database reads, so concurrent callers wait for one pass instead
// of each making their own.
std::vector<std::string> Manager::SecretValues(const Context& ctx) {
  std::lock_guard lock(secrets_mu_);
  // Taken before the rows are read. A write during the pass moves the counter on, so the next call
  // sees a difference and reads again.
  const uint64_t generation = rows_generation_.load();
  if (generation == secrets_generation_ || db_ == nullptr) return secret_values_;
  std::vector<std::pair<std::string, json>> flagged;  // id, schema with a secret key
  {
    std::shared_lock l(mu_);
    for (const auto& [id, m] : manifests_) {
      if (!m.config_schema.is_object()) continue;
      for (const auto& [key, entry] : m.config_schema.items()) {
        if (IsSecretKey(m.config_schema, key)) {
          flagged.emplace_back(id, m.config_schema);
          break;
        }
      }
    }
  }
  std::set<std::string> found;
  bool complete = true;
  for (const auto& [id, schema] : flagged) {
    std::optional<models::PluginState> row;
    Status st = db_->With(ctx, [&](soci::session& s) -> Status {
      auto r = models::Get<models::PluginState>(s, {id});
      // A plug-in without a row has no values, which is no failure. Rows are read directly and not
      // through EnsureState, which would insert one and move the counter.
      if (!r) return Is(r.error(), db::kRecordNotFound) ? OK() : Fail(r.error());
      row = std::move(*r);
      return OK();
    });
    if (!st) {
      complete = false;
      continue;
    }
    if (!row) continue;
    const json config = PlainConfig(id, row->config);
    for (const auto& [key, value] : config.items()) {
      // Lists, objects and booleans are passed over. A number is taken as its JSON text, so 1234
      // becomes "1234".
      if (!IsSecretKey(schema, key) || !(value.is_string() || value.is_number())) continue;
      std::string text = value.is_string() ? Trim(value.get<std::string>()) : value.dump();
      // A value that could not be opened is still in its sealed form and is left out, as is an
      // empty one.
      if (!text.empty() && !secret::Cipher::IsSealed(text)) found.insert(std::move(text));
    }
  }
  // The generation is recorded only after a full pass, so a failed read is tried again on the next
  // call. Until then the earlier values are kept next to the new ones, and a database error does
  // not drop a known value.
  if (complete) {
    secrets_generation_ = generation;
  } else {
    found.insert(secret_values_.begin(), secret_values_.end());
  }
  secret_values_.assign(found.begin(), found.end());
  return secret_values_;
}

// Accepts a platform that the manifest provides or that the plug-in's process has registered.
// Names are compared exactly, and an empty name cannot match by way of an empty registration.
bool Manager::PlatformAllowed(const std::string& id, const std::string& platform) const {
  auto m = Lookup(id);
  if (!m) return false;
  for (const auto& p : m->ProvidedPlatforms()) {
    if (p == platform) return true;
  }
  return supervisor_ != nullptr && !platform.empty() &&
         supervisor_->RegisteredPlatform(id) == platform;
}

// The form in which platform names are compared: " Foo " and "foo" give the same key.
std::string PlatformKey(std::string_view platform) { return ToLowerASCII(Trim(platform)); }

bool Manager::PlatformClaimed(const std::string& platform) const {
  // Compared as keys: a name written with other letter case or surrounding blanks names the
  // same platform to a reader, so it must not pass for another one.
  const std::string key = PlatformKey(platform);
  // A blank name is claimed by nobody. Without this test it would match a plug-in whose registered
  // platform is empty.
  if (key.empty()) return false;
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, m] : manifests_) {
      // Taken before the type test, so the second loop also asks about plug-ins of other types.
      // That loop runs after mu_ is released, so the supervisor is not called under it.
      ids.push_back(id);
      if (!EqualFoldASCII(m.type, "pt")) continue;
      for (const auto& p : m.ProvidedPlatforms()) {
        if (PlatformKey(p) == key) return true;
      }
    }
  }
  if (supervisor_ == nullptr) return false;
  for (const auto& id : ids) {
    if (PlatformKey(supervisor_->RegisteredPlatform(id)) == key) return true;
  }
  return false;
}

}  // namespace mavrel::plugins
