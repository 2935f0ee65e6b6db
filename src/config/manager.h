// Manager is the settings store of the runtime: dotted keys with a default registered in memory
// at start-up and, optionally, a stored value (one row of mavrel_config holding {"v": value}).
// A read gives the stored value, else the registered default, else the caller's fallback.
// What a read found in the table, a row or no row, is cached for 300 s (model calls read a
// score of settings that are mostly unset; absences of keys without a registered default are
// bounded in number); Set, Unset and Invalidate replace or drop the entry
// at once, so a value written through the runtime is seen by the next look-up, and a row
// written by hand is seen within the 300 s. Vault entries ("secret." keys) are never cached. Values of secret settings are sealed at rest by a secret::Cipher and seen in plain
// form by every caller.
//
// Manager is safe for concurrent use. It owns its Store; the Cipher and Clock must outlive it.
#ifndef MAVREL_CONFIG_MANAGER_H_
#define MAVREL_CONFIG_MANAGER_H_

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/config/defaults.h"
#include "src/config/store.h"
#include "src/logging/logging.h"

namespace mavrel::db {
class Database;
}
namespace mavrel::secret {
class Cipher;
}

namespace mavrel::config {

// How long what was read from (or written to) the table is served from memory.
inline constexpr std::chrono::seconds kCacheTTL{300};
// Absences of keys that have no registered default kept in the cache at most (the oldest goes).
inline constexpr size_t kMaxUnregisteredAbsences = 256;

struct ManagerOptions {
  Clock* clock = nullptr;                 // nullptr: the real clock
  std::optional<logging::Logger> logger;  // nullopt: the process logger with component=config
};

// The value type of a value: "boolean", "integer", "number", "string", else "json".
std::string InferType(const nlohmann::json& value);

// The value of a stored value column: NULL is null; text that is not JSON is that text; an
// object with "v" gives that member, any other JSON the whole value; whole floats become
// 64-bit integers throughout.
nlohmann::json DecodeStoredValue(const StoredValue& column);
// Whole floating-point numbers (within int64 range) become integers, recursively.
nlohmann::json NormalizeJSON(nlohmann::json v);

// The conversions of the typed getters; the fallback when the value does not convert.
bool ToBool(const nlohmann::json& v, bool fallback);
int64_t ToInt(const nlohmann::json& v, int64_t fallback);
double ToFloat(const nlohmann::json& v, double fallback);
std::string ToStr(const nlohmann::json& v, std::string_view fallback);

class Manager {
 public:
  // A manager over `store`. `cipher` seals secret rows and opens sealed ones; it must not be null.
  Manager(std::unique_ptr<Store> store, const secret::Cipher* cipher, ManagerOptions options = {});
  // A manager over the settings table of an open, migrated database (not owned).
  static std::unique_ptr<Manager> New(db::Database* database, const secret::Cipher* cipher,
                                      ManagerOptions options = {});

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers defaults (an empty value type is inferred from the value); a later registration
  // of a key replaces the earlier one. `module` only labels the DEBUG record.
  Status RegisterDefaults(const Context& ctx, std::string_view module, const DefaultMap& defaults);
  // Registers every module table in order, then, when `bootstrap` is given, the defaults
  // derived from it under the module "bootstrap". `mavrel_dir` is where the runtime keeps its
  // state: the tools' save directories go under it.
  Status RegisterAllDefaults(const Context& ctx, std::string_view mavrel_dir,
                             const BootstrapDefaults* bootstrap = nullptr);

  // The looked-up value unconverted, or `fallback` when there is neither a row nor a default.
  nlohmann::json Get(const Context& ctx, std::string_view key,
                     const nlohmann::json& fallback = nullptr);
  bool GetBool(const Context& ctx, std::string_view key, bool fallback);
  int64_t GetInt(const Context& ctx, std::string_view key, int64_t fallback);
  double GetFloat(const Context& ctx, std::string_view key, double fallback);
  std::string GetString(const Context& ctx, std::string_view key, std::string_view fallback);

  // A declared count, size or span as its readers take it: the stored value, else the declared
  // default, held within the declared bounds (a row written around the settings route, or by
  // an earlier version, may lie outside them). A key this manager has not registered takes its
  // declaration from the module tables; a key declared nowhere reads as 0.
  // The declaration is thus the one place of the default and of the floor.
  int64_t GetDeclaredInt(const Context& ctx, std::string_view key);
  double GetDeclaredFloat(const Context& ctx, std::string_view key);

  // The stored value alone (no default), read from the table each time; nullopt when there is
  // no row or the read fails.
  std::optional<nlohmann::json> GetExplicitOK(const Context& ctx, std::string_view key);
  nlohmann::json GetExplicit(const Context& ctx, std::string_view key,
                             const nlohmann::json& fallback = nullptr);

  // The stored value alone (no default) through the cache, like the getters: for hot paths
  // that must tell an operator's value from a default on every call (the gateway's limits).
  std::optional<nlohmann::json> GetStoredOK(const Context& ctx, std::string_view key);

  // Stores a value under `key` (sealed when the key's default is secret) and caches it.
  Status Set(const Context& ctx, std::string_view key, const nlohmann::json& value,
             std::string_view module);
  // As Set, but the row is sealed and marked secret whatever the key's default says: for a
  // credential that has no registered default (a plug-in's secret fallback). Reads open it as
  // they open every sealed row.
  Status SetSealed(const Context& ctx, std::string_view key, const nlohmann::json& value,
                   std::string_view module);
  // Deletes the stored row so that the registered default applies again.
  Status Unset(const Context& ctx, std::string_view key);
  // Forgets what the cache holds for `key`, so that the next read goes to the table: for a row
  // written behind this manager's back (the run-time change of a setting calls it).
  void Invalidate(std::string_view key);
  // Forgets every cached value: for a reset that emptied the settings table.
  void InvalidateAll();

  // A copy of every registered default.
  DefaultMap Defaults() const;
  // A copy of the key's registered default; nullopt when it has none.
  std::optional<ConfigDefault> DefaultOf(std::string_view key) const;
  // Every default's value overlaid by every stored row's decoded value (secrets in plain form).
  std::map<std::string, nlohmann::json> All(const Context& ctx);
  // True when the key's registered default is secret.
  bool IsSecret(std::string_view key) const;
  // True when the key has a registered default.
  bool IsRegistered(std::string_view key) const;

 private:
  Status WriteRow(const Context& ctx, std::string_view key, const nlohmann::json& value,
                  std::string_view module, bool secret);
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // What the table held for a key: its decoded value, or nullopt for no row. An absence of a
  // key that has no registered default also has its place in `unregistered_absences_`.
  struct CacheEntry {
    std::optional<nlohmann::json> value;
    std::chrono::steady_clock::time_point expires_at;
    std::optional<std::list<std::string>::iterator> absence_slot;
  };
  using CacheMap = std::unordered_map<std::string, CacheEntry, StringHash, std::equal_to<>>;
  // The outcome of one table read; only a row or a certain absence of one is cached.
  struct Read {
    enum Kind { kRow, kNoRow, kFailed } kind = kFailed;
    nlohmann::json value;  // kRow only
  };

  // Calls fn(const nlohmann::json*) with the looked-up value (nullptr: not found) and returns
  // its result. Cached values and defaults are visited under the read lock, without copies.
  template <typename Fn>
  auto LookUp(const Context& ctx, std::string_view key, Fn&& fn);
  // Calls fn(const nlohmann::json*) with the stored value (nullptr: no row, or a failed read),
  // from an unexpired cache entry or from a read that fills it.
  template <typename Fn>
  auto LookUpCached(const Context& ctx, std::string_view key, Fn&& fn);
  // False for keys whose rows are written behind this manager (the vault's).
  static bool Cacheable(std::string_view key);
  // Calls fn(const std::optional<nlohmann::json>&) with what the table holds for the key
  // (nullopt: no row, or a failed read), always from a read of the table (which fills the cache).
  template <typename Fn>
  auto LookUpStored(const Context& ctx, std::string_view key, Fn&& fn);
  // One read of the table, decoded.
  Read ReadDB(const Context& ctx, std::string_view key);
  // Caches what a read that began at `epoch` found (see CacheSet).
  void CacheRead(std::string_view key, const Read& read, uint64_t epoch);
  // Stores a cache entry (nullopt: no row). With `read_epoch`, the entry comes from a table
  // read that began at that epoch and is dropped when a Set, Unset or Invalidate has run
  // since, so that a slow reader never puts an older value over a newer one.
  void CacheSet(std::string_view key, std::optional<nlohmann::json> value,
                std::optional<uint64_t> read_epoch = std::nullopt);
  // Removes an entry and its place among the absences. REQUIRES: mu_ held for writing.
  void EraseLocked(CacheMap::iterator it);

  std::unique_ptr<Store> store_;
  const secret::Cipher* cipher_;
  Clock* clock_;
  logging::Logger log_;

  mutable std::shared_mutex mu_;
  DefaultMap defaults_;  // guarded by mu_
  // guarded by mu_
  CacheMap cache_;
  // Keys without a registered default that were found absent, oldest first: any caller can
  // name such keys (the settings route takes them from the request), so at most
  // kMaxUnregisteredAbsences of them are remembered. Registered keys and found rows are bounded
  // by the defaults and the table themselves. Guarded by mu_.
  std::list<std::string> unregistered_absences_;
  uint64_t write_epoch_ = 0;  // guarded by mu_; advanced by every Set, Unset and Invalidate
};

}  // namespace mavrel::config

#endif  // MAVREL_CONFIG_MANAGER_H_
