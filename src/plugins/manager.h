// Manager is the plug-in host's catalogue and the owner of each plug-in's life cycle: it keeps
// the manifests of in-process plug-ins and of the plug-in directories, one plugin_states row
// per plug-in, loads, enables, disables and reloads plug-ins, registers their hooks, serves
// their configuration (masked), the capability grant of the bus handshake and the secret-read
// policy, and runs managed plug-ins through its ManagedSupervisor.
//
// Secret-flagged configuration values are sealed at rest by the settings cipher; plug-ins, and
// everything the manager hands out, see them plain (or masked). A value stored plain before is
// read as it is and sealed at its row's next configuration write.
//
// Thread safety: all methods are safe for concurrent use. The catalogue has one lock; each
// plug-in id has its own lock around its row changes and its start, stop and configuration
// change; that lock is never held across a call into a plug-in process. The database, the
// event bus, the hook dispatcher and in-process plug-ins are not owned and must outlive the
// manager. The bus server may outlive it: the grant and the subjects registered on it answer
// "plugin host is shut down" once the manager has begun to go, and its destruction waits
// (bounded by SupervisorTimeouts::close_wait) for those still running.
#ifndef MAVREL_PLUGINS_MANAGER_H_
#define MAVREL_PLUGINS_MANAGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/task.h"
#include "src/base/error.h"
#include "src/base/file_watcher.h"
#include "src/base/lifeline.h"
#include "src/db/database.h"
#include "src/hook/dispatcher.h"
#include "src/logging/logging.h"
#include "src/models/plugin.h"
#include "src/pluginbus/server.h"
#include "src/plugins/manifest.h"
#include "src/plugins/runtime_console.h"
#include "src/plugins/runtime_plugin.h"
#include "src/plugins/storage_bus.h"
#include "src/plugins/supervisor.h"
#include "src/secret/cipher.h"
#include "src/spine/eventbus.h"

namespace mavrel::plugins {

// One row of the listing.
struct Info {
  std::string id;
  std::string name;
  std::string type;
  std::string mode;
  std::string transport;
  std::string trust;
  bool runtime_io = false;
  std::string status;
  bool is_enabled = false;
  std::optional<std::string> error_msg;
  // A loaded in-process plug-in's background state when it is not plainly working
  // (RuntimeCondition): "logging_in", "login_failing", "connection_failing"; its failures in a row.
  std::string condition;
  int64_t condition_failures = 0;
  std::string version;
  std::string description;
  nlohmann::json config;         // masked
  nlohmann::json config_schema;
};
nlohmann::ordered_json InfoToJSON(const Info& info);

// A plug-in directory whose manifest the catalogue refused (an invalid or unreadable manifest,
// the id of a built-in plug-in, an id that another directory holds), and why.
struct CatalogueRefusal {
  std::string id;    // the manifest's id, else the directory's name
  std::string name;  // the manifest's name, else as the id
  std::string type;  // the manifest's type, or empty
  std::string dir;   // the plug-in directory
  std::string error;
};
// The listing item of a refusal: "id", "name", "type", "status" "refused", "is_enabled" false,
// "error_msg" and "dir".
nlohmann::ordered_json CatalogueRefusalToJSON(const CatalogueRefusal& refusal);

struct ManagerOptions {
  db::Database* database = nullptr;
  spine::EventBus* event_bus = nullptr;    // optional
  hook::Dispatcher* hooks = nullptr;       // optional
  pluginbus::Server* bus = nullptr;        // optional: without it managed plug-ins are inert
  // Seals the secret values of the stored configurations; without one (tests) they are stored
  // as given.
  const secret::Cipher* cipher = nullptr;
  SupervisorTimeouts timeouts;
  // How long the plug-in directories must be quiet before the watcher rescans them.
  std::chrono::milliseconds watcher_debounce{200};
};

// What the directory watcher has done (for the control API and tests).
struct WatcherStats {
  bool running = false;
  uint64_t qualifying_events = 0;  // events that scheduled a rescan
  uint64_t rescans = 0;            // rescans begun
};

// A platform name as the application policy compares it: trimmed and in lower case.
std::string PlatformKey(std::string_view platform);

class Manager {
 public:
  // NewManagerWithBus: with a bus server, installs the grant as its authorizer, creates the
  // supervisor and registers "plugin.config.update" and the plug-in storage subjects.
  static std::unique_ptr<Manager> New(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Status RegisterRuntimePlugin(RuntimePlugin* plugin);
  Status ScanAndRegister(const std::vector<std::string>& dirs);
  // The directories the scans refused, in directory order. A directory leaves the list when a
  // later scan of its plug-in directory registers it or no longer finds its manifest.
  std::vector<CatalogueRefusal> CatalogueErrors() const;

  Status LoadEnabled(const Context& ctx);
  Status StartRuntimePlugin(const Context& ctx, const std::string& id);
  Result<std::vector<Info>> List(const Context& ctx);
  Status Enable(const Context& ctx, const std::string& id);
  Status Disable(const Context& ctx, const std::string& id);
  Status Reload(const Context& ctx, const std::string& id);
  // Shutdown stops the watcher too.
  Status Shutdown(const Context& ctx);

  // Watches the plug-in directories with their subtrees; a changed manifest.json, a removal
  // or move, or a new directory schedules a rescan (ScanAndRegister, then LoadEnabled under
  // `ctx`) once the directories have been quiet for the debounce time. Rescans never overlap:
  // one due while another runs starts after it. A second call while running changes nothing.
  Status StartWatcher(const Context& ctx, const std::vector<std::string>& dirs);
  // Stops the watcher; a rescan still waiting for its quiet time is cancelled. Idempotent.
  void StopWatcher();
  WatcherStats Watcher() const;
  Result<std::vector<RuntimeLog>> RuntimeLogs(const Context& ctx, const std::string& id, int limit);
  void WireManagers(perception::PerceptionManager* perception,
                    perception::TransmissionManager* transmission);

  Result<nlohmann::json> Config(const Context& ctx, const std::string& id);
  Status UpdateConfig(const Context& ctx, const std::string& id, const nlohmann::json& patch);
  // Merges `patch` into the stored configuration as UpdateConfig does (a mask keeps a secret),
  // without applying it to the plug-in: for start-up, before any plug-in runs.
  Status MergeStoredConfig(const Context& ctx, const std::string& id, const nlohmann::json& patch);
  bool AuthorizeSecretRead(const Context& ctx, const std::string& id, const std::string& name);
  // The plain, non-empty values (texts trimmed, numbers as written) of every catalogued
  // plug-in's secret-flagged settings,
  // for keeping them out of what tools show. The rows are read again only after a row or the
  // catalogue changed; otherwise the list read last is given. A row that cannot be read keeps
  // its values of the last read and is tried again at the next call.
  std::vector<std::string> SecretValues(const Context& ctx);
  Result<std::vector<std::string>> AuthorizePluginCaps(const Context& ctx,
                                                       const pluginbus::HelloRequest& req,
                                                       const pluginbus::Conn* conn);
  // Whether the plug-in declares (or registered its proxy under) `platform`.
  bool PlatformAllowed(const std::string& id, const std::string& platform) const;
  // Whether a messaging ("pt") plug-in of the catalogue declares `platform` or a running one
  // registered its proxy under it, names compared as PlatformKey. Callers that own no platform
  // (application instances) may not post messages under such a name.
  bool PlatformClaimed(const std::string& platform) const;

  RuntimeConsole* console() { return console_.get(); }
  ManagedSupervisor* supervisor() { return supervisor_.get(); }
  // The stored row (for the control API and tests).
  Result<models::PluginState> State(const Context& ctx, const std::string& id);

 private:
  enum class Kind { kInProcess, kManaged, kInert };
  using Mutation = std::function<void(models::PluginState*)>;

  explicit Manager(ManagerOptions options);
  std::optional<Manifest> Lookup(const std::string& id) const;
  RuntimePlugin* RuntimeOf(const std::string& id) const;
  void MarkInProcessRunning(const std::string& id, bool running);
  bool InProcessRunning(const std::string& id) const;
  Kind KindOf(const std::string& id, const Manifest& m) const;
  std::shared_ptr<std::mutex> IDLock(const std::string& id);

  // A row's configuration as plug-ins and the masking see it: secret values opened.
  nlohmann::json PlainConfig(const std::string& id, const std::string& column) const;
  // The column text of a configuration, its secret values sealed.
  Result<std::string> StoredConfig(const nlohmann::json& config, const nlohmann::json& schema) const;
  Result<models::PluginState> EnsureState(const Context& ctx, const std::string& id);
  void EnsureStateEnabledDefault(const std::string& id, bool enabled);
  Status SaveState(const Context& ctx, const Manifest& m, const Mutation& mutation);
  Status SetStatus(const Context& ctx, const std::string& id, const std::string& status,
                   const std::optional<Error>& err);
  void Publish(const Context& ctx, const std::string& type, const std::string& id,
               const std::optional<Error>& err);
  void RegisterPluginHooks(const Manifest& m);
  void UnregisterPluginHooks(const std::string& id);
  void OnProcessExit(const std::string& id, const std::string& text, bool cut);
  // Starts a plug-in whose connection was cut again, after its back-off.
  void ScheduleRestart(const std::string& id);

  // REQUIRES: the id's lock is held, except across supervisor calls (released inside).
  Status LoadLocked(const Context& ctx, const std::string& id, std::unique_lock<std::mutex>* lk);
  Status ApplyLoadedRuntimeConfig(const Context& ctx, const std::string& id, RuntimePlugin* p,
                                  const nlohmann::json& old_config,
                                  const nlohmann::json& new_config);

  db::Database* const db_;
  spine::EventBus* const events_;
  hook::Dispatcher* const hooks_;
  pluginbus::Server* const bus_;
  const secret::Cipher* const cipher_;
  const logging::Logger log_;
  const std::unique_ptr<RuntimeConsole> console_;

  mutable std::shared_mutex mu_;
  std::map<std::string, Manifest> manifests_;               // GUARDED_BY(mu_)
  std::map<std::string, RuntimePlugin*> runtime_;           // GUARDED_BY(mu_)
  // In-process plug-ins started here and not stopped since: LoadEnabled leaves them alone.
  std::set<std::string> running_in_process_;                // GUARDED_BY(mu_)
  std::map<std::string, std::string> scope_by_id_;          // GUARDED_BY(mu_)
  std::map<std::string, CatalogueRefusal> refusals_;        // GUARDED_BY(mu_): by directory
  std::map<std::string, std::shared_ptr<std::mutex>> id_locks_;  // GUARDED_BY(mu_)
  std::mutex scan_mu_;  // one scan at a time

  void OnWatchEvent(const FileEvent& event);
  void WatchLoop(Context ctx);

  const std::chrono::milliseconds watcher_debounce_;
  mutable std::mutex watcher_mu_;             // Start/Stop; the fields below
  std::unique_ptr<FileWatcher> watcher_;      // GUARDED_BY(watcher_mu_)
  std::vector<std::string> watcher_dirs_;     // GUARDED_BY(watcher_mu_)
  std::thread watcher_loop_;                  // GUARDED_BY(watcher_mu_)
  mutable std::mutex rescan_mu_;              // the debounce state below
  std::condition_variable rescan_cv_;
  bool rescan_pending_ = false;                                  // GUARDED_BY(rescan_mu_)
  std::string rescan_path_;                                      // GUARDED_BY(rescan_mu_)
  std::chrono::steady_clock::time_point rescan_due_;             // GUARDED_BY(rescan_mu_)
  bool watcher_stopping_ = false;                                // GUARDED_BY(rescan_mu_)
  uint64_t watch_events_ = 0;                                    // GUARDED_BY(rescan_mu_)
  uint64_t rescans_ = 0;                                         // GUARDED_BY(rescan_mu_)

  // Counts the row and catalogue changes, for SecretValues.
  std::atomic<uint64_t> rows_generation_{1};
  std::mutex secrets_mu_;
  uint64_t secrets_generation_ = 0;         // GUARDED_BY(secrets_mu_)
  std::vector<std::string> secret_values_;  // GUARDED_BY(secrets_mu_)

  // Restarts of plug-ins whose connection was cut: the cuts in a row and when the last restart
  // was due.
  struct Restarts {
    int streak = 0;
    std::chrono::steady_clock::time_point last{};
  };
  const std::chrono::milliseconds restart_backoff_;
  const std::chrono::milliseconds restart_backoff_max_;
  std::mutex restarts_mu_;
  std::map<std::string, Restarts> restarts_;  // GUARDED_BY(restarts_mu_)
  TaskGroup restart_tasks_;                   // stopped before the supervisor goes

  // Entered by what reaches the manager from the bus it does not own (the grant, its subjects)
  // and from the supervisor's threads; refused first at destruction.
  const std::shared_ptr<Lifeline> life_ = Lifeline::Make();
  const std::chrono::milliseconds close_wait_;
  std::unique_ptr<PluginStorage> storage_;         // with a bus and a database
  std::unique_ptr<ManagedSupervisor> supervisor_;  // after the console it writes to
};

// The configuration object of a row: empty, invalid or null text reads as {}.
nlohmann::json ConfigMap(const std::string& text);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_MANAGER_H_
