// Database: the one database handle of the runtime, on SQLite or PostgreSQL, shared by every
// subsystem that stores state. Sessions come from a pool; every query binds its values.
// Database is safe for concurrent use; a soci::session handed to a callback is used by that
// callback alone and must not be kept after it returns.
#ifndef MAVREL_DB_DATABASE_H_
#define MAVREL_DB_DATABASE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/models/rows.h"

namespace soci {
class session;
}

namespace mavrel::db {

enum class Engine { kSQLite, kPostgres };

// The storage layer's record-not-found error; tested with Is().
inline const Error& kRecordNotFound = models::kRecordNotFound;  // "record not found"
// The cause of a write that broke a primary key or a unique index.
inline const Error& kDuplicateKey = models::kDuplicateKey;

// Where the storage layer's log records go until the caller wires the process logger: level
// ("DEBUG", "INFO", "WARN", "ERROR"), message and attributes. Empty: nothing is logged.
using LogAttrs = std::vector<std::pair<std::string, std::string>>;
using LogFunc = std::function<void(std::string_view level, std::string_view msg, const LogAttrs&)>;

struct Options {
  std::string url;       // bootstrap "database_url": a SQLite path or URL, or a PostgreSQL URL
  std::string data_dir;  // where a plain SQLite path is placed
  int max_open = 20;
  int max_idle = 10;
  std::chrono::seconds max_lifetime{3600};
  // Every statement's text is logged at DEBUG (bound values are never logged).
  bool log_statements = false;
  LogFunc log;
};

class Database {
 public:
  // Opens (and pings) the database; does not migrate. Fails with "open db: <cause>".
  static Result<std::unique_ptr<Database>> Open(const Options& options);
  virtual ~Database() = default;

  virtual Engine engine() const = 0;

  // Creates missing tables, columns and indexes (never drops anything), adds the extra index
  // and, on PostgreSQL, asks for the vector extension (failures of those two are warnings).
  virtual Status Migrate() = 0;
  virtual Status Migrate(const Context& ctx) = 0;

  // Runs fn with a pooled session. SOCI exceptions thrown inside fn become Errors. Called again
  // from inside fn (same thread) on a database whose pool holds one session (in-memory SQLite),
  // it runs on the caller's session, as does a Transaction called from inside fn there.
  virtual Status With(const std::function<Status(soci::session&)>& fn) = 0;
  // Runs fn inside one transaction: committed when fn succeeds, rolled back otherwise. Called
  // again from inside fn (same thread), it runs a savepoint of that transaction on its session.
  // SQLite transactions of one process take turns on one writer connection.
  virtual Status Transaction(const std::function<Status(soci::session&)>& fn) = 0;

  // The same, bound to `ctx`: an ended context fails before a session is taken, and cancelling
  // it interrupts the statement that is running (the error then Is() the context's error).
  virtual Status With(const Context& ctx, const std::function<Status(soci::session&)>& fn) = 0;
  virtual Status Transaction(const Context& ctx,
                             const std::function<Status(soci::session&)>& fn) = 0;

  // Whether the calling thread is inside a Transaction of this database.
  virtual bool InTransaction() const = 0;
  // Whether the calling thread is inside a With or Transaction callback of this database.
  virtual bool InSession() const = 0;

  // Closes every pooled connection. Later calls fail.
  virtual void Close() = 0;
};

// An object kept with one connection for as long as it stays open, such as a statement
// prepared once and run again with new values: `make` runs the first time `key` is asked for
// on the connection behind `s`, and later calls there return the same object. `s` must be the
// session a With or Transaction callback was given, asked on that callback's thread, and the
// object must not be used after the callback returns. A callback that ends in an exception
// drops its connection's objects, since a statement it left may be in any state. Asked on any
// other session, the made object is returned and not kept.
std::shared_ptr<void> ConnectionObject(soci::session& s, std::string_view key,
                                       const std::function<std::shared_ptr<void>()>& make);
template <typename T, typename Make>
std::shared_ptr<T> ConnectionObject(soci::session& s, std::string_view key, const Make& make) {
  return std::static_pointer_cast<T>(ConnectionObject(
      s, key, [&]() -> std::shared_ptr<void> { return std::shared_ptr<T>(make()); }));
}

// The engine a database URL selects: PostgreSQL iff it begins (case-sensitive, untrimmed) with
// "postgres://", "postgresql://" or "postgres-".
Engine EngineForURL(std::string_view url);

// The SQLite connection string for a URL: URLs with "?" or "file:" unchanged, "sqlite://"
// stripped, otherwise the trimmed path (empty: "mavrel.db"), placed under data_dir when
// relative, followed by the busy-timeout, WAL and foreign-key pragmas.
std::string SQLiteDSN(std::string_view url, std::string_view data_dir);
// ":memory:", "file::memory:..." or a "mode=memory" parameter (any case).
bool IsMemorySQLiteDSN(std::string_view dsn);
// The cleaned absolute path with its symbolic links resolved as far as they exist.
Result<std::string> CanonicalLocalPath(std::string_view path);
// The path of the instance lock file for a database URL. Opens nothing.
Result<std::string> LockPath(std::string_view url, std::string_view data_dir);

// Opens the database of `url`, migrates it and logs "db.ready": the "database" start-up phase.
// `log_level` "DEBUG" (any case) turns on the statement log. Errors: "open db: %w",
// "auto-migrate: %w".
Result<std::unique_ptr<Database>> Init(const Context& ctx, std::string_view url,
                                       std::string_view log_level, std::string_view data_dir,
                                       LogFunc log = {});
// Closes a handle; nothing for nullptr.
Status Close(Database* database);

// Refusal of AcquireAdvisoryLock when another process holds the lock.
extern const Error kAdvisoryLockHeld;  // "database advisory lock is held by another process"

// A session-level PostgreSQL advisory lock on a dedicated connection, held until destroyed.
// Not copyable; safe to destroy from any thread.
class AdvisoryLock {
 public:
  virtual ~AdvisoryLock() = default;
};

// Takes the runtime's advisory lock on the PostgreSQL database of `url` without waiting; the
// lock's key is the first 8 bytes of SHA-256(`key_text`) as a signed 64-bit number.
// Fails with an error that Is(kAdvisoryLockHeld) when another session holds it.
inline constexpr std::string_view kAdvisoryLockKeyText = "mavrel-instance-lock";
Result<std::unique_ptr<AdvisoryLock>> AcquireAdvisoryLock(
    std::string_view url, std::string_view key_text = kAdvisoryLockKeyText);

// Opens one connection to the PostgreSQL database of `url` and closes it again: OK when the
// server takes connections. The error keeps the driver's text (which names the server).
Status CheckReachable(std::string_view url);
// Whether a failure of CheckReachable would stay the same however long one waited: the server
// answered and refused the login or the database.
bool IsLoginRefused(const Error& err);

}  // namespace mavrel::db

#endif  // MAVREL_DB_DATABASE_H_
