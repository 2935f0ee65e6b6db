/*
 * Turns column declarations into table objects, and those into the DDL text of SQLite and
 * PostgreSQL. The Table constructor gathers the indexes from the column flags once, so
 * CreateIndexSQL only has to print them. CreateTableSQL passes the stored columns through
 * ColumnDDL, which joins the quoted name, the engine type and the default, and then appends the
 * key clause. JSON-only fields stay in columns() and count in IndexOf positions, but
 * CreateTableSQL and the index list leave them out. The functions share no state and only return
 * text; running it is up to the caller.
 */
#include "src/models/schema.h"

#include <fmt/format.h>

namespace mavrel::models {

Column Col(std::string name, ColumnType type) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

Table::Table(std::string name, std::vector<Column> columns)
    : name_(std::move(name)), columns_(std::move(columns)) {
  // Returns a pointer into indexes_, which a later push_back may move, so the loop below looks the
  // index up again for each membership instead of keeping the pointer.
  auto find_index = [this](const std::string& n) -> struct Index* {
    for (auto& i : indexes_) {
      if (i.name == n) return &i;
    }
    return nullptr;
  };
  for (const Column& c : columns_) {
    if (!c.stored) continue;
    for (const auto& ni : c.named_indexes) {
      struct Index* idx = find_index(ni.name);
      if (idx == nullptr) {
        indexes_.push_back({ni.name, {}, ni.unique});
        idx = &indexes_.back();
      }
      idx->columns.push_back(c.name);
      // A single unique membership makes the whole index unique, even when its other columns
      // joined through the plain Index(name).
      idx->unique = idx->unique || ni.unique;
    }
    if (c.single_index || c.single_unique) {
      // A column marked with both Index() and Unique() gets one index, and it is unique.
      indexes_.push_back({"idx_" + name_ + "_" + c.name, {c.name}, c.single_unique});
    }
  }
}

std::vector<const Column*> Table::StoredColumns() const {
  std::vector<const Column*> out;
  for (const Column& c : columns_) {
    if (c.stored) out.push_back(&c);
  }
  return out;
}

std::vector<const Column*> Table::PrimaryKey() const {
  std::vector<const Column*> out;
  for (const Column& c : columns_) {
    if (c.stored && c.primary_key) out.push_back(&c);
  }
  return out;
}

const Column* Table::Find(std::string_view column) const {
  int i = IndexOf(column);
  return i < 0 ? nullptr : &columns_[static_cast<size_t>(i)];
}

int Table::IndexOf(std::string_view column) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

std::string QuoteIdent(std::string_view ident) {
  std::string out = "\"";
  for (char ch : ident) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

std::string SQLType(const Column& c, Dialect d) {
  const bool pg = d == Dialect::kPostgres;
  switch (c.type) {
    case ColumnType::kUuid:
      return "uuid";
    case ColumnType::kText:
      return c.size > 0 ? fmt::format("varchar({})", c.size) : "text";
    case ColumnType::kJSON:
      return "jsonb";
    case ColumnType::kInteger:
      if (pg) return c.auto_increment ? "bigserial" : "bigint";
      return "integer";
    case ColumnType::kFloat:
      return pg ? "double precision" : "real";
    case ColumnType::kBoolean:
      return "boolean";
    case ColumnType::kTimestamp:
      return pg ? "timestamptz" : "datetime";
    case ColumnType::kBytes:
      return pg ? "bytea" : "blob";
  }
  return "text";
}

namespace {

std::string QuoteLiteral(std::string_view v) {
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string DefaultSQL(const Column& c, Dialect d) {
  const std::string& v = *c.default_value;
  switch (c.type) {
    case ColumnType::kInteger:
    case ColumnType::kFloat:
      return v;
    case ColumnType::kBoolean:
      if (d == Dialect::kPostgres) return v == "true" ? "true" : "false";
      return v == "true" ? "1" : "0";
    default:
      return QuoteLiteral(v);
  }
}

std::string ColumnDDL(const Column& c, Dialect d, bool for_add) {
  std::string out = QuoteIdent(c.name) + " " + SQLType(c, d);
  // SQLite takes AUTOINCREMENT only straight after INTEGER PRIMARY KEY in the column definition,
  // so the key goes inline here and NOT NULL and DEFAULT are skipped.
  if (!for_add && d == Dialect::kSQLite && c.auto_increment) {
    return out + " PRIMARY KEY AUTOINCREMENT";
  }
  // SQLite lets NULL into a primary key that is not an integer key, so key columns get an explicit
  // NOT NULL.
  bool not_null = c.not_null || (c.primary_key && !for_add);
  if (for_add && !c.default_value) not_null = false;
  if (not_null) out += " NOT NULL";
  if (c.default_value) out += " DEFAULT " + DefaultSQL(c, d);
  return out;
}

std::string CreateTableSQL(const Table& t, Dialect d) {
  std::string out = "CREATE TABLE IF NOT EXISTS " + QuoteIdent(t.name()) + " (";
  bool first = true;
  bool inline_key = false;
  for (const Column* c : t.StoredColumns()) {
    if (!first) out += ", ";
    first = false;
    out += ColumnDDL(*c, d);
    if (d == Dialect::kSQLite && c->auto_increment) inline_key = true;
  }
  auto pk = t.PrimaryKey();
  // An inline key is already the table's primary key, and a second PRIMARY KEY clause would be an
  // SQL error.
  if (!pk.empty() && !inline_key) {
    out += ", PRIMARY KEY (";
    for (size_t i = 0; i < pk.size(); ++i) {
      if (i > 0) out += ", ";
      out += QuoteIdent(pk[i]->name);
    }
    out += ")";
  }
  out += ")";
  return out;
}

// IF NOT EXISTS goes by the index name alone: a changed definition under an existing name is
// skipped without an error, and two tables must not use the same index name.
std::string CreateIndexSQL(const Table& t, const Index& i) {
  std::string out = i.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  out += QuoteIdent(i.name) + " ON " + QuoteIdent(t.name()) + " (";
  for (size_t k = 0; k < i.columns.size(); ++k) {
    if (k > 0) out += ", ";
    out += QuoteIdent(i.columns[k]);
  }
  out += ")";
  return out;
}

}  // namespace mavrel::models
