// DatabaseStore: the settings table mavrel_config on the runtime's database (SQLite or
// PostgreSQL), every query with bound values. Safe for concurrent use; the database is not owned
// and must outlive the store.
#ifndef MAVREL_CONFIG_DATABASE_STORE_H_
#define MAVREL_CONFIG_DATABASE_STORE_H_

#include "src/config/store.h"

namespace mavrel::db {
class Database;
}

namespace mavrel::config {

class DatabaseStore : public Store {
 public:
  explicit DatabaseStore(db::Database* database) : db_(database) {}

  Result<std::optional<StoredValue>> Load(const Context& ctx, std::string_view key) override;
  Status Upsert(const Context& ctx, const StoredRow& row) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<std::vector<std::pair<std::string, StoredValue>>> List(const Context& ctx) override;

 private:
  db::Database* db_;
};

}  // namespace mavrel::config

#endif  // MAVREL_CONFIG_DATABASE_STORE_H_
