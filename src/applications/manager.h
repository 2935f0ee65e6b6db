// The one owner of everything about applications in the running process. This part holds the
// catalogue of manifests found under the roots, one settings record per application (kept in
// application_states when a database is given, in memory otherwise), the listings built from
// both, and the switchable run-time configuration. Thread-safe.
//
// Locks, in this order when nested: scan_mu_ (a whole scan with its index rebuild, and every
// settings write so that a scan never swaps in rows it read before a write), search_mu_ (shared
// by every search), then mu_ (held briefly, never across storage, embedding or the file
// system).
#ifndef MAVREL_APPLICATIONS_MANAGER_H_
#define MAVREL_APPLICATIONS_MANAGER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/applications/manifest.h"
#include "src/applications/runtime_console.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/logging/logging.h"

namespace mavrel::db {
class Database;
}
namespace mavrel::memory {
class EmbeddingService;
}

namespace mavrel::applications {

inline const Error kErrApplicationNotFound{"application not found"};
inline const Error kErrApplicationsDisabled{"applications are disabled"};

struct ManagerOptions {
  db::Database* db = nullptr;  // none: settings live in memory only
  memory::EmbeddingService* embedding = nullptr;  // none: search ranks by text alone
  std::string embedding_key;                     // part of every index fingerprint
  std::vector<Root> roots;     // in precedence order: a later root wins
  std::string user_root;       // install target
  std::chrono::nanoseconds open_timeout{0};
  std::chrono::nanoseconds tool_timeout{0};
  std::chrono::nanoseconds instance_ttl{0};
  int default_limit = 0;
  bool disabled = false;
  std::optional<logging::Logger> logger;
  spine::EventBus* events = nullptr;  // where the runtime console publishes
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

  // Empty values are left out, except id, name, description, source and is_enabled.
  nlohmann::json ToJSON() const;
};

// A listed application with its search score.
struct SearchResult {
  Info info;
  double score = 0;

  nlohmann::json ToJSON() const;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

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

  // Copies a package directory into the user root under its manifest id and rescans. The
  // source may hold no symbolic link and may not contain the user root.
  Result<Info> InstallFromDirectory(const Context& ctx, std::string_view source);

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
  Result<std::map<std::string, Settings>> LoadSettings(
      const Context& ctx, const std::map<std::string, Manifest>& manifests);
  Result<Settings> WriteSettings(const Context& ctx, std::string_view id, bool enabled,
                                 const nlohmann::json& config);
  std::vector<Info> List(bool only_enabled) const;
  Info MakeInfo(const Manifest& m) const;  // under mu_
  // Embeds the search texts that changed since their row was written, writes the rows, drops
  // the rows of applications that left the catalogue and swaps the in-memory index.
  Status RebuildIndex(const Context& ctx, const std::map<std::string, Manifest>& manifests);

  struct IndexEntry {
    std::string text;
    std::vector<float> vector;
  };

  db::Database* db_;
  std::vector<Root> roots_;
  std::string user_root_;
  memory::EmbeddingService* embedding_;
  std::string embedding_key_;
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
};

}  // namespace mavrel::applications

#endif  // MAVREL_APPLICATIONS_MANAGER_H_
