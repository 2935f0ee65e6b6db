// The schema of the runtime's database, declared once: each table's columns in the storage
// vocabulary (uuid, text(N), JSON, integer, float, boolean, timestamp, bytes), its keys, indexes
// and column defaults, and how each column is treated when a row is written as JSON. The DDL of
// both engines, the migration and the row mapping of the records are all derived from it.
// Tables are immutable after construction and safe to share between threads.
#ifndef MAVREL_MODELS_SCHEMA_H_
#define MAVREL_MODELS_SCHEMA_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavrel::models {

enum class ColumnType { kUuid, kText, kJSON, kInteger, kFloat, kBoolean, kTimestamp, kBytes };

// How a column appears when a row leaves the process as JSON.
enum class JSONKey { kAlways, kOmitEmpty, kNever };

// Time columns the storage layer fills itself.
enum class AutoTime { kNone, kCreated, kUpdated };

// The two engines a statement is written for.
enum class Dialect { kSQLite, kPostgres };

struct Column {
  std::string name;
  ColumnType type = ColumnType::kText;
  int size = 0;  // text(N): N > 0 declares varchar(N)
  bool primary_key = false;
  bool auto_increment = false;  // integer key assigned by the database
  bool not_null = false;
  bool optional = false;  // NULL when absent
  // The column default in a neutral text form: "active", "0", "0.5", "{}", "true".
  std::optional<std::string> default_value;
  AutoTime auto_time = AutoTime::kNone;
  JSONKey json = JSONKey::kAlways;
  bool stored = true;  // false: a JSON-only field of the record, not a column

  // Fluent set-up used by the declarations.
  Column& Size(int n) { size = n; return *this; }
  Column& PrimaryKey() { primary_key = true; return *this; }
  Column& AutoIncrement() { primary_key = true; auto_increment = true; return *this; }
  Column& NotNull() { not_null = true; return *this; }
  Column& Optional() { optional = true; return *this; }
  Column& Default(std::string v) { default_value = std::move(v); return *this; }
  Column& Created() { auto_time = AutoTime::kCreated; return *this; }
  Column& Updated() { auto_time = AutoTime::kUpdated; return *this; }
  Column& OmitEmpty() { json = JSONKey::kOmitEmpty; return *this; }
  Column& NoJSON() { json = JSONKey::kNever; return *this; }
  Column& JSONOnly() { stored = false; json = JSONKey::kOmitEmpty; return *this; }
  // A non-unique single-column index named idx_<table>_<column>.
  Column& Index() { single_index = true; return *this; }
  // A unique single-column index named idx_<table>_<column>.
  Column& Unique() { single_unique = true; return *this; }
  // Membership in a (possibly composite) named index; columns join it in declared order.
  Column& Index(std::string index_name) { named_indexes.push_back({std::move(index_name), false}); return *this; }
  Column& UniqueIndex(std::string index_name) { named_indexes.push_back({std::move(index_name), true}); return *this; }

  bool single_index = false;
  bool single_unique = false;
  struct NamedIndex {
    std::string name;
    bool unique;
  };
  std::vector<NamedIndex> named_indexes;
};

Column Col(std::string name, ColumnType type);

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

class Table {
 public:
  Table(std::string name, std::vector<Column> columns);

  const std::string& name() const { return name_; }
  // Every declared field, stored columns and JSON-only fields, in declared order.
  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<Index>& indexes() const { return indexes_; }
  // Stored columns only, in declared order.
  std::vector<const Column*> StoredColumns() const;
  std::vector<const Column*> PrimaryKey() const;
  const Column* Find(std::string_view column) const;
  // Position of a column in columns(), or -1.
  int IndexOf(std::string_view column) const;

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::vector<Index> indexes_;
};

// "value" -> "\"value\"" (column and table names come from the declarations only).
std::string QuoteIdent(std::string_view ident);
// The engine type of a column: "varchar(20)", "jsonb", "timestamptz", "bigserial", ...
std::string SQLType(const Column& c, Dialect d);
// The column definition inside CREATE TABLE / ADD COLUMN (name, type, NOT NULL, DEFAULT).
// `for_add` leaves out the key clause and NOT NULL for a column without default, which an
// existing table with rows could not take.
std::string ColumnDDL(const Column& c, Dialect d, bool for_add = false);
// The column's declared default as a literal of the dialect ("'active'", "0", "false").
// REQUIRES: c.default_value.
std::string DefaultSQL(const Column& c, Dialect d);
std::string CreateTableSQL(const Table& t, Dialect d);
std::string CreateIndexSQL(const Table& t, const Index& i);

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_SCHEMA_H_
