// Plug-in storage: a small persistent key-value store per plug-in in the host's database
// (table plugin_storage), reached over the bus with "plugin.storage.get", "put", "delete" and
// "list". Entries are filed under the plug-in id bound to the connection, a namespace and a
// key; limits bound keys, namespaces, values, the number of entries and their total size, and
// list pages are bounded in count and in encoded size.
//
// Thread safety: one storage lock serialises every put, delete and list of all plug-ins of the
// process; on PostgreSQL a transaction-scoped advisory lock per plug-in also serialises puts of
// one plug-in from other processes on the same database. The database is not owned.
#ifndef MAVREL_PLUGINS_STORAGE_BUS_H_
#define MAVREL_PLUGINS_STORAGE_BUS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/lifeline.h"
#include "src/db/database.h"
#include "src/pluginbus/conn.h"
#include "src/pluginbus/server.h"

namespace mavrel::plugins {

inline constexpr size_t kStorageNamespaceMaxBytes = 128;
inline constexpr size_t kStorageKeyMaxBytes = 512;
inline constexpr size_t kStorageValueMaxBytes = 1048576;
inline constexpr int64_t kStorageMaxEntries = 10000;
inline constexpr int64_t kStorageMaxTotalBytes = 67108864;
inline constexpr int64_t kStorageDefaultPage = 100;
inline constexpr int64_t kStorageMaxPage = 500;
inline constexpr int64_t kStoragePageBudget = 12582912;

// One plug-in's rows over all namespaces and the sum of their stored sizes.
struct StorageUsage {
  int64_t entries = 0;
  int64_t bytes = 0;
};

class PluginStorage {
 public:
  explicit PluginStorage(db::Database* database);
  PluginStorage(const PluginStorage&) = delete;
  PluginStorage& operator=(const PluginStorage&) = delete;

  // The handlers of the four subjects (the connection's bound id decides whose entries).
  Result<std::optional<nlohmann::json>> Get(const Context& ctx, const pluginbus::Conn* conn,
                                            const pluginbus::Envelope& env);
  Result<std::optional<nlohmann::json>> Put(const Context& ctx, const pluginbus::Conn* conn,
                                            const pluginbus::Envelope& env);
  Result<std::optional<nlohmann::json>> Delete(const Context& ctx, const pluginbus::Conn* conn,
                                               const pluginbus::Envelope& env);
  Result<std::optional<nlohmann::json>> List(const Context& ctx, const pluginbus::Conn* conn,
                                             const pluginbus::Envelope& env);

 private:
  // The SQLite writer connection's total change count and data version.
  struct WriterStamp {
    long long changes = 0;
    long long data_version = 0;
  };
  // What a put reads before its write, inside its transaction: whether the key exists and
  // its stored size, and the plug-in's usage, kept from earlier puts while nothing else has
  // written the database (SQLite) or else counted from the table. `stamp` is the writer's
  // state before the write (SQLite only).
  struct Before {
    bool exists = false;
    long long old_size = 0;
    std::chrono::system_clock::time_point created_at{};  // of the existing key (SQLite only)
    StorageUsage usage;
    std::optional<WriterStamp> stamp;
  };
  Result<Before> ReadBefore(soci::session& s, db::Engine engine, const std::string& plugin_id,
                            const std::string& ns, const std::string& key);

  db::Database* const db_;
  std::mutex mu_;  // the storage lock
  // Guarded by mu_. Usage per plug-in id, valid while the writer connection is as stamp_
  // says; emptied when it is not and after a failed put.
  std::map<std::string, StorageUsage> usage_;
  std::optional<WriterStamp> stamp_;
};

// Installs the four subjects; nothing unless both are given. With a lifeline, the storage is
// reached only while it can be entered (the subjects answer "plugin storage is shut down"
// afterwards): for a server that outlives the storage.
void RegisterStorageBusHandlers(pluginbus::Server* server, PluginStorage* storage,
                                std::shared_ptr<Lifeline> life = nullptr);

// The checks of a namespace (trimmed; "default" when blank) and of a key, as bus errors.
Result<std::string> ValidateStorageNamespace(std::string_view ns);
Status ValidateStorageKeyText(std::string_view key);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_STORAGE_BUS_H_
