// The one owner of everything about applications in the running process: the catalogue of
// manifests found under the roots, one settings record per application (kept in
// application_states when a database is given, in memory otherwise), the listings built from
// both, the switchable run-time configuration, the open instances (child processes on the
// manager's own bus server, each owned by one chain), the bus subjects through which instances
// hand over their tools and hooks, the agent's catalogue operations, the idle janitor and the
// directory watcher. Thread-safe.
//
// Locks, in this order when nested: scan_mu_ (a whole scan with its index rebuild, and every
// settings write so that a scan never swaps in rows it read before a write), search_mu_ (shared
// by every search), then mu_ (held briefly, never across storage, embedding, the file system, a
// bus call or a wait for a process; the one exception is the start of an instance's process,
// so that closing and shutdown cannot slip between the checks and the start). The hook
// subjects hold mu_ while they call the hook dispatcher (manager, then dispatcher).
#ifndef MAVREL_APPLICATIONS_MANAGER_H_
#define MAVREL_APPLICATIONS_MANAGER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/applications/manifest.h"
#include "src/applications/runtime_console.h"
#include "src/applications/search.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/lifeline.h"
#include "src/base/file_watcher.h"
#include "src/base/notifier.h"
#include "src/base/private_files.h"
#include "src/base/task.h"
#include "src/hook/hook.h"
#include "src/logging/logging.h"
#include "src/pluginbus/server.h"
#include "src/tools/application_tools.h"
#include "src/tools/tool.h"

namespace mavrel::db {
class Database;
}
namespace mavrel::memory {
class EmbeddingService;
}
namespace mavrel::vectorstore {
class VectorStore;
}
namespace mavrel::hook {
class Dispatcher;
}
namespace mavrel::tools {
class Registry;
}

namespace mavrel::applications {

inline const Error kErrApplicationNotFound{"application not found"};
inline const Error kErrApplicationsDisabled{"applications are disabled"};

struct ManagerOptions {
  db::Database* db = nullptr;  // none: settings live in memory only
  memory::EmbeddingService* embedding = nullptr;  // none: search ranks by text alone
  std::string embedding_key;                     // part of every index fingerprint
  // An external store that also holds the vectors, in "mavrel_applications"; none: search
  // ranks locally. Connected by Start, closed by Shutdown.
  std::shared_ptr<vectorstore::VectorStore> vector_store;
  std::vector<Root> roots;     // in precedence order: a later root wins
  std::string user_root;       // install target
  std::chrono::nanoseconds open_timeout{0};
  std::chrono::nanoseconds tool_timeout{0};
  std::chrono::nanoseconds instance_ttl{0};
  // How long the destructor waits for callbacks still inside (a hook, a connection's end)
  // before it says which and ends the instances they wait on; 10 s when zero.
  std::chrono::milliseconds close_wait{0};
  int default_limit = 0;
  bool disabled = false;
  std::optional<logging::Logger> logger;
  spine::EventBus* events = nullptr;  // where the runtime console publishes
  tools::Registry* tools = nullptr;   // where instances' tools are registered
  hook::Dispatcher* hooks = nullptr;  // runs instances' hooks through the manager
  Clock* clock = nullptr;             // idle times and time stamps; default the real clock
  // The time between two idle sweeps of the janitor; 60 s when zero.
  std::chrono::nanoseconds janitor_interval{0};
  // The quiet time after the last change under a root before the watcher rescans; 250 ms when
  // zero.
  std::chrono::nanoseconds rescan_delay{0};
  // A package to install that holds one of these files is refused: the copy would put it
  // where the application and whoever reads its folder can see it. nullptr: none.
  std::shared_ptr<const PrivateFiles> private_files;
};

struct RuntimeConfig {
  bool enabled = true;
  std::chrono::nanoseconds open_timeout{0};
  std::chrono::nanoseconds tool_timeout{0};
  std::chrono::nanoseconds instance_ttl{0};
  int default_limit = 0;
};

struct Settings {
  std::string application_id;
  bool enabled = true;
  nlohmann::json config = nlohmann::json::object();

  nlohmann::json ToJSON() const;
};

// The public form of one instance.
struct InstanceInfo {
  std::string application_id;
  int instance = 0;
  std::string instance_id;
  std::string chain_id;
  std::string status;  // "opening", "open", "closing"; "closed" in the answer of Close
  std::vector<std::string> tools;  // qualified names, ascending
  int64_t pid = 0;
  std::chrono::system_clock::time_point started_at{};
  std::chrono::system_clock::time_point last_used_at{};

  // Keys in declared order; tools left out when empty, pid when 0.
  nlohmann::ordered_json ToJSON() const;
};

// One listed application.
struct Info {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> keywords;
  std::vector<std::string> use_cases;
  std::string runtime;
  std::string source;
  bool is_enabled = true;
  nlohmann::json config = nlohmann::json::object();  // the stored configuration only
  std::vector<InstanceInfo> open_instances;

  // Empty values are left out, except id, name, description, source and is_enabled.
  nlohmann::json ToJSON() const;
  // The same with the keys in declared order.
  nlohmann::ordered_json ToOrderedJSON() const;
};

// A listed application with its search score.
struct SearchResult {
  Info info;
  double score = 0;

  nlohmann::json ToJSON() const;
  nlohmann::ordered_json ToOrderedJSON() const;
};

struct Instance;

// The text with every run of white space made one blank, and none at either end.
std::string OneLineApplicationText(std::string_view text);

class Manager final : public tools::ApplicationCatalog {
 public:
  explicit Manager(ManagerOptions options);
  // Shuts down (closing every instance) when that was not done.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The bus server instances connect to; further subjects may be registered before Start.
  pluginbus::Server* Bus() { return bus_.get(); }

  // Connects the vector store when there is one ("connect application vector backend: ",
  // "ensure application vector collection: "), scans, starts the directory watcher and the
  // janitor. Called once.
  Status Start(const Context& ctx);

  // Rebuilds the catalogue from the roots and loads the settings of every application in it.
  // A missing root is skipped; an unreadable one fails the scan after the others were read.
  Status Scan(const Context& ctx);

  // Closes the manager once: a running scan is waited for; afterwards scans do nothing and
  // everything that asks whether applications are enabled sees them switched off.
  Status Shutdown(const Context& ctx);

  void ApplyRuntimeConfig(const Context& ctx, const RuntimeConfig& config);
  RuntimeConfig CurrentRuntimeConfig() const;
  bool IsEnabled() const;

  // Every application (also disabled ones); empty while applications are switched off.
  std::vector<Info> ListAll() const;
  // The enabled applications; empty while applications are switched off.
  std::vector<Info> ListForChain(std::string_view chain_id) const;
  // The catalogued manifest of an id (trimmed).
  std::optional<Manifest> Lookup(std::string_view id) const;

  // The enabled applications ranked for `query` (trimmed); a limit below 1 takes the default
  // limit, and at most 50 are returned.
  Result<std::vector<SearchResult>> SearchForChain(const Context& ctx, std::string_view chain_id,
                                                   std::string_view query, int limit);

  // Replaces the embedding service, key and vector store (none: local ranking) and rebuilds
  // the index with them (only texts whose fingerprint changed are embedded); a given store is
  // connected first. On failure the previous ones stay in use and the given store is closed;
  // on success the replaced store is closed. Waits for running scans and searches.
  Status ReloadSearch(const Context& ctx, memory::EmbeddingService* embedding,
                      std::string embedding_key,
                      std::shared_ptr<vectorstore::VectorStore> vector_store = nullptr);

  // Copies a package directory into the user root under its manifest id and rescans. The
  // source may hold no symbolic link and may not contain the user root.
  Result<Info> InstallFromDirectory(const Context& ctx, std::string_view source);

  // Opens a new instance of an application (id, or a name matched without regard to case) for
  // a chain: starts its process, waits for its hello, loads it with its configuration (the
  // manifest's, then the stored one, then `config`) and requires a registered tool.
  Result<InstanceInfo> Open(const Context& ctx, std::string_view application_id,
                            std::string_view chain_id, const nlohmann::json& config);
  // Closes an open instance (its key, or its bare number when that is unique) of `chain_id`.
  Result<InstanceInfo> Close(const Context& ctx, std::string_view instance_id,
                             std::string_view chain_id);
  // Closes every instance of the chain (any status), joined failures.
  Status CloseChain(const Context& ctx, std::string_view chain_id);
  // Every instance, by key in byte order.
  std::vector<InstanceInfo> Instances() const;
  // The bus connection of an instance (nullptr when none), for measurements beside the tools.
  std::shared_ptr<pluginbus::Conn> InstanceConn(std::string_view key) const;
  // Closes the instances idle for longer than the idle lifetime (one janitor sweep).
  void CloseIdleInstances();

  // The agent's catalogue.
  tools::Tool::Outcome AgentCall(const Context& ctx, std::string_view chain_id,
                                 std::string_view name, const tools::Args& args,
                                 const tools::ToolContext& tc) override;
  Result<nlohmann::ordered_json> AgentClose(const Context& ctx, std::string_view chain_id,
                                            std::string_view instance_id) override;
  Result<nlohmann::ordered_json> AgentInstall(const Context& ctx, std::string_view path) override;
  Result<nlohmann::ordered_json> AgentList(const Context& ctx,
                                           std::string_view chain_id) override;
  Result<nlohmann::ordered_json> AgentOpen(const Context& ctx, std::string_view chain_id,
                                           std::string_view application,
                                           const std::optional<nlohmann::json>& config) override;
  Result<nlohmann::ordered_json> AgentSearch(const Context& ctx, std::string_view chain_id,
                                             std::string_view query, int limit) override;

  // The brain's filter: instance tools are never offered, the six application tools only while
  // applications are switched on.
  bool IsToolVisible(std::string_view chain_id, const tools::ToolDefinition& def) const;
  // The prompt block listing the chain's open instances and their tools ("" when none).
  std::string ContextForChain(std::string_view chain_id) const;

  // Runs an application hook on its instance (the dispatcher's runner for that type).
  Result<hook::Decision> RunApplicationHook(const Context& ctx, const hook::HookSpec& spec,
                                            const hook::Event& event);

  // The console entries of an application (only those of `instance_id` when not empty).
  Result<std::vector<RuntimeLog>> RuntimeLogs(std::string_view application_id,
                                              std::string_view instance_id, int limit) const;
  RuntimeConsole& Console() { return console_; }

  Result<Settings> GetSettings(std::string_view id) const;
  // A shallow merge of `config` (an object) over the stored configuration.
  Result<Settings> UpdateSettingsConfig(const Context& ctx, std::string_view id,
                                        const nlohmann::json& config);
  Result<Settings> Enable(const Context& ctx, std::string_view id);
  Result<Settings> Disable(const Context& ctx, std::string_view id);

 private:
  friend class ApplicationToolProxy;
  using InstancePtr = std::shared_ptr<Instance>;

  // Instances.
  Status StartInstance(const Context& ctx, const InstancePtr& inst, const nlohmann::json& config);
  void StopProcess(const InstancePtr& inst);
  void CleanupInstance(const std::string& key, const std::string& reason);
  Status CloseInstance(const Context& ctx, const std::string& key, const std::string& reason,
                       std::string_view chain_id, bool force);
  // Closes each key (forced), returns the failures' texts.
  std::vector<std::string> CloseAll(const std::vector<std::string>& keys,
                                    const std::string& reason);
  std::optional<Manifest> ResolveManifestLocked(std::string_view id_or_name) const;
  std::string ResolveInstanceKeyLocked(std::string_view id) const;
  InstanceInfo InfoLocked(const Instance& inst) const;
  std::vector<InstanceInfo> InstancesOfLocked(const std::string& app_id,
                                              const std::string* chain_id) const;
  void SystemLine(const Instance& inst, std::string text);
  void WaitProcess(const InstancePtr& inst);
  void JanitorLoop(const Context& ctx);

  // Bus services.
  Result<std::vector<std::string>> AuthorizeCapabilities(const pluginbus::HelloRequest& req,
                                                         const std::shared_ptr<pluginbus::Conn>& c);
  Result<std::optional<nlohmann::json>> HandleToolRegister(
      const std::shared_ptr<pluginbus::Conn>& conn, const pluginbus::Envelope& env);
  Result<std::optional<nlohmann::json>> HandleToolUnregister(
      const std::shared_ptr<pluginbus::Conn>& conn, const pluginbus::Envelope& env);
  Result<std::optional<nlohmann::json>> HandleHookRegister(
      const std::shared_ptr<pluginbus::Conn>& conn, const pluginbus::Envelope& env);
  Result<std::optional<nlohmann::json>> HandleHookUnregister(
      const std::shared_ptr<pluginbus::Conn>& conn, const pluginbus::Envelope& env);
  void HandleDisconnect(const std::shared_ptr<pluginbus::Conn>& conn);
  bool TouchAndAuthorize(const std::string& key, std::string_view chain_id);
  void UnregisterOriginalTool(const std::string& key, const std::string& own_name);
  void RollbackToolRegistration(const std::string& key, const std::vector<std::string>& names);

  // Watcher.
  Status StartWatcher(const Context& ctx);
  void WatchLoop(const Context& ctx);

  Result<std::map<std::string, Settings>> LoadSettings(
      const Context& ctx, const std::map<std::string, Manifest>& manifests);
  Result<Settings> WriteSettings(const Context& ctx, std::string_view id, bool enabled,
                                 const nlohmann::json& config);
  // With a chain id: the enabled applications with that chain's instances; else all with all.
  std::vector<Info> List(std::string_view chain_id) const;
  Info MakeInfo(const Manifest& m) const;  // under mu_
  // Embeds the search texts that changed since their row was written, writes the rows, drops
  // the rows of applications that left the catalogue and swaps the in-memory index.
  Status RebuildIndex(const Context& ctx, const std::map<std::string, Manifest>& manifests);

  struct IndexEntry {
    std::string text;
    std::vector<float> vector;
    PreparedSearchText prepared;  // of `text`, for the local ranking
  };

  db::Database* db_;
  tools::Registry* tools_;
  hook::Dispatcher* hooks_;
  Clock* clock_;
  const std::chrono::milliseconds close_wait_;
  const std::chrono::nanoseconds janitor_interval_;
  const std::chrono::nanoseconds rescan_delay_;
  const std::shared_ptr<const PrivateFiles> private_files_;
  std::vector<Root> roots_;
  std::string user_root_;
  memory::EmbeddingService* embedding_;
  std::string embedding_key_;
  // Replaced only under scan_mu_ and search_mu_ (exclusive); read under either.
  std::shared_ptr<vectorstore::VectorStore> vector_;
  logging::Logger log_;
  RuntimeConsole console_;

  std::mutex scan_mu_;
  std::shared_mutex search_mu_;
  mutable std::shared_mutex mu_;
  RuntimeConfig runtime_;
  bool closed_ = false;
  std::map<std::string, Manifest> manifests_;
  std::map<std::string, Settings> settings_;
  std::map<std::string, IndexEntry> index_;
  std::map<std::string, InstancePtr> instances_;         // GUARDED_BY(mu_)
  std::map<std::string, std::string> instance_by_conn_;  // GUARDED_BY(mu_)
  std::map<std::string, std::string> owner_by_tool_;     // GUARDED_BY(mu_)
  std::map<std::string, int> next_by_app_;               // GUARDED_BY(mu_)
  std::unique_ptr<FileWatcher> watcher_;                 // GUARDED_BY(mu_)
  CancelFunc watch_cancel_;                              // GUARDED_BY(mu_)
  CancelFunc janitor_cancel_;                            // GUARDED_BY(mu_)
  // The pending rescan of the watcher: when it is due and the path that armed it.
  std::mutex watch_mu_;
  std::optional<std::chrono::steady_clock::time_point> rescan_at_;  // GUARDED_BY(watch_mu_)
  std::string rescan_path_;                                         // GUARDED_BY(watch_mu_)
  Notifier watch_wake_;

  // Declared last: destroyed first, so that no task outlives the fields it uses. The bus server
  // comes before the tasks, which it may call into from its own threads.
  std::unique_ptr<pluginbus::Server> bus_;
  // Entered by what reaches us on other components' threads (a cut reported on a connection's
  // thread, a hook run by the dispatcher); closed first at destruction, within a bound, so that
  // none of it outlives us.
  const std::shared_ptr<Lifeline> life_ = Lifeline::Make();
  TaskGroup tasks_;
};

}  // namespace mavrel::applications

#endif  // MAVREL_APPLICATIONS_MANAGER_H_
