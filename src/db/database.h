// Database: the one database handle of the runtime, on SQLite or PostgreSQL, shared by every
// subsystem that stores state. Sessions come from a pool; every query binds its values.
// Database is safe for concurrent use; a soci::session handed to a callback is used by that
// callback alone.
#ifndef MAVREL_DB_DATABASE_H_
#define MAVREL_DB_DATABASE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "src/base/error.h"

namespace soci {
class session;
}

namespace mavrel::db {

enum class Engine { kSQLite, kPostgres };

// The storage layer's record-not-found error; tested with Is().
extern const Error kRecordNotFound;  // "record not found"

struct Options {
  std::string url;       // bootstrap "database_url": a SQLite path or URL, or a PostgreSQL URL
  std::string data_dir;  // where a plain SQLite path is placed
  int max_open = 20;
  int max_idle = 10;
  std::chrono::seconds max_lifetime{3600};
};

class Database {
 public:
  // Opens (and pings) the database; does not migrate.
  static Result<std::unique_ptr<Database>> Open(const Options& options);
  virtual ~Database() = default;

  virtual Engine engine() const = 0;

  // Creates missing tables, columns and indexes (never drops anything), adds the extra index
  // and, on PostgreSQL, asks for the vector extension.
  virtual Status Migrate() = 0;

  // Runs fn with a pooled session. SOCI exceptions thrown inside fn become Errors.
  virtual Status With(const std::function<Status(soci::session&)>& fn) = 0;
  // Runs fn inside one transaction: committed when fn succeeds, rolled back otherwise.
  virtual Status Transaction(const std::function<Status(soci::session&)>& fn) = 0;

  // Closes every pooled connection. Later calls fail.
  virtual void Close() = 0;
};

}  // namespace mavrel::db

#endif  // MAVREL_DB_DATABASE_H_
