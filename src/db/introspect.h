// Reading the live schema of either engine: tables, columns and indexes. Used by the migration
// and by tests that check what it made. Thread-safe for distinct sessions.
#ifndef MAVREL_DB_INTROSPECT_H_
#define MAVREL_DB_INTROSPECT_H_

#include <string>
#include <vector>

#include "src/base/error.h"

namespace soci {
class session;
}

namespace mavrel::db {

struct ColumnInfo {
  std::string name;
  std::string type;  // as the engine reports it, lower case ("varchar(20)", "character varying")
  bool not_null = false;
  std::string default_value;  // "" when none
  // SQLite: the column's definition as its table's CREATE statement writes it (name, type and
  // every clause, comments left out); "" for a column of the primary key, on PostgreSQL, and
  // when it cannot be read.
  std::string definition;
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  bool primary = false;
};

Result<bool> TableExists(soci::session& s, const std::string& table);
Result<std::vector<std::string>> ListTables(soci::session& s);
Result<std::vector<ColumnInfo>> ListColumns(soci::session& s, const std::string& table);
Result<std::vector<IndexInfo>> ListIndexes(soci::session& s, const std::string& table);

}  // namespace mavrel::db

#endif  // MAVREL_DB_INTROSPECT_H_
