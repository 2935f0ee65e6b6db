/*
 * Brings an existing SQLite table into line with its declared columns. AlignSQLiteTable compares
 * the two, makes one plan per stored column and stops there when nothing calls for a change.
 * Otherwise Rebuild creates a second table, copies the rows one at a time, converting values where
 * a plan asks for it, drops the old table, gives the new one its name and restores indexes,
 * triggers and the key sequence. A value that cannot be converted ends the work with an error
 * naming its row. No transaction is begun or committed here, so undoing a half-done rebuild rests
 * with the caller.
 */
#include "src/db/align_internal.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "src/base/utf8.h"
#include "src/models/rows.h"
#include "src/models/value.h"

namespace mavrel::db::internal {

namespace {

using sqlite_api::sqlite3;
using sqlite_api::sqlite3_stmt;

std::string Lower(std::string v) {
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// One stored value as SQLite holds it.
struct Cell {
  // The type decides which of the other fields counts. An INTEGER 5 that Convert turns into a
  // FLOAT still has its old text in bytes, but Bind then reads only f.
  int type = SQLITE_NULL;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
  int64_t i = 0;
  double f = 0;
  std::string bytes;  // the text of a TEXT value, the text form of a number, a BLOB's bytes
};

Cell ReadCell(sqlite3_stmt* st, int col) {
  Cell c;
  // The type and the numeric value are read before the text, because sqlite3_column_text may
  // convert the value in place and the type is not defined after that.
  c.type = sqlite_api::sqlite3_column_type(st, col);
  switch (c.type) {
    case SQLITE_INTEGER:
      c.i = sqlite_api::sqlite3_column_int64(st, col);
      break;
    case SQLITE_FLOAT:
      c.f = sqlite_api::sqlite3_column_double(st, col);
      break;
    case SQLITE_BLOB: {
      const void* p = sqlite_api::sqlite3_column_blob(st, col);
      const int n = sqlite_api::sqlite3_column_bytes(st, col);
      // An empty BLOB comes back as a null pointer; bytes then stays empty and the type stays
      // SQLITE_BLOB, so the value does not turn into NULL.
      if (p != nullptr && n > 0) c.bytes.assign(static_cast<const char*>(p), static_cast<size_t>(n));
      return c;
    }
    default:
      break;
  }
  if (c.type != SQLITE_NULL) {
    const unsigned char* p = sqlite_api::sqlite3_column_text(st, col);
    const int n = sqlite_api::sqlite3_column_bytes(st, col);
    if (p != nullptr && n > 0) c.bytes.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  return c;
}

void SetInt(Cell& c, int64_t v) {
  c.type = SQLITE_INTEGER;
  c.i = v;
  c.bytes = std::to_string(v);
}

std::optional<int64_t> ParseInt(std::string_view v) {
  v = Trim(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  // from_chars takes no leading plus or blanks, hence the steps above, and it must use up the
  // whole text: "+42" gives 42, while "12abc", "12.0" and a number beyond 64 bits are refused.
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::optional<double> ParseFloat(std::string_view v) {
  v = Trim(v);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // from_chars also reads "inf" and "nan", so the result itself has to be checked.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// The canonical lower-case 8-4-4-4-12 form of a UUID written with or without its hyphens, in
// either case, optionally in braces.
std::optional<std::string> CanonicalUuid(std::string_view v) {
  v = Trim(v);
  if (v.size() >= 2 && v.front() == '{' && v.back() == '}') v = v.substr(1, v.size() - 2);
  std::string hex;
  for (size_t k = 0; k < v.size(); ++k) {
    const char ch = v[k];
    if (ch == '-') {
      // A hyphen is accepted only at the four standard places of a 36-character text. If one of
      // them holds a digit instead, 33 digits are collected and the size check below refuses the
      // value.
      if (v.size() != 36 || (k != 8 && k != 13 && k != 18 && k != 23)) return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (hex.size() != 32) return std::nullopt;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Converts a non-NULL value to the storage the column's type takes; false when the type cannot
// take it. Nothing is cut or rounded: a value that would lose information is refused.
bool Convert(const models::Column& col, Cell& c) {
  using models::ColumnType;
  // The cell must not be NULL: the kText case, for one, would make an empty text of it. The cell
  // is changed in place and may already be altered when the answer is false, so a caller must then
  // drop it.
  switch (col.type) {
    case ColumnType::kInteger:
      if (c.type == SQLITE_INTEGER) return true;
      if (c.type == SQLITE_FLOAT) {
        // Casting a double outside the int64 range is undefined, so the bound lies a little below
        // the limit of about 9.223e18. 3.0 becomes 3; 3.5 is refused.
        if (!std::isfinite(c.f) || c.f != std::trunc(c.f) || std::fabs(c.f) >= 9.2e18) return false;
        SetInt(c, static_cast<int64_t>(c.f));
        return true;
      }
      if (c.type == SQLITE_TEXT) {
        auto n = ParseInt(c.bytes);
        if (!n) return false;
        SetInt(c, *n);
        return true;
      }
      return false;
    case ColumnType::kFloat:
      if (c.type == SQLITE_INTEGER) {
        c.type = SQLITE_FLOAT;
        c.f = static_cast<double>(c.i);
        return true;
      }
      if (c.type == SQLITE_FLOAT) return true;
      if (c.type == SQLITE_TEXT) {
        auto d = ParseFloat(c.bytes);
        if (!d) return false;
        c.type = SQLITE_FLOAT;
        c.f = *d;
        return true;
      }
      return false;
    case ColumnType::kBoolean:
      if (c.type == SQLITE_INTEGER) {
        SetInt(c, c.i != 0 ? 1 : 0);
        return true;
      }
      if (c.type == SQLITE_FLOAT) {
        if (c.f != 0 && c.f != 1) return false;
        SetInt(c, c.f != 0 ? 1 : 0);
        return true;
      }
      if (c.type == SQLITE_TEXT) {
        // The text " YES " is compared as "yes" and gives 1. A text in neither list, such as "2"
        // or an empty one, falls through to the refusal below.
        const std::string v = Lower(std::string(Trim(c.bytes)));
        for (const char* t : {"t", "true", "y", "yes", "on", "1"}) {
          if (v == t) {
            SetInt(c, 1);
            return true;
          }
        }
        for (const char* f : {"f", "false", "n", "no", "off", "0"}) {
          if (v == f) {
            SetInt(c, 0);
            return true;
          }
        }
      }
      return false;
    case ColumnType::kText:
      if (c.type == SQLITE_BLOB) return false;
      // ReadCell has already put a number's text form into bytes, so 12 becomes "12" by the change
      // of type alone. The size limit counts characters, not bytes, and a longer text is refused.
      c.type = SQLITE_TEXT;
      return col.size <= 0 || utf8::RuneCount(c.bytes) <= static_cast<size_t>(col.size);
    case ColumnType::kJSON:
      if (c.type == SQLITE_INTEGER || c.type == SQLITE_FLOAT) {
        c.type = SQLITE_TEXT;
        return true;
      }
      return c.type == SQLITE_TEXT && nlohmann::json::accept(c.bytes);
    case ColumnType::kUuid: {
      if (c.type != SQLITE_TEXT) return false;
      auto id = CanonicalUuid(c.bytes);
      if (!id) return false;
      c.bytes = *id;
      return true;
    }
    case ColumnType::kTimestamp: {
      if (c.type != SQLITE_TEXT) return false;
      auto t = models::ParseStoredTime(Trim(c.bytes));
      if (!t) return false;
      c.bytes = models::FormatStoredTime(*t, models::Dialect::kSQLite);
      return true;
    }
    case ColumnType::kBytes:
      if (c.type == SQLITE_BLOB) return true;
      if (c.type != SQLITE_TEXT) return false;
      c.type = SQLITE_BLOB;
      return true;
  }
  return false;
}

// What the rebuild does with one declared column.
struct ColumnPlan {
  // Points at the declared column itself, not at a copy: Rebuild finds the key columns by
  // comparing this address with those from PrimaryKey().
  const models::Column* column;
  ColumnInfo have;
  bool convert = false;   // its type changed: every value goes through Convert
  bool not_null = false;  // what the new table declares
  bool fill = false;      // NULLs take the declared default
};

Error SQLiteError(sqlite3* conn, std::string_view what) {
  return Errorf("{}: {}", what, sqlite_api::sqlite3_errmsg(conn));
}

// A prepared statement of the raw connection, finalised when it goes.
struct Stmt {
  sqlite3_stmt* st = nullptr;
  ~Stmt() {
    if (st != nullptr) sqlite_api::sqlite3_finalize(st);
  }
};

Status Prepare(sqlite3* conn, const std::string& sql, Stmt& out) {
  if (sqlite_api::sqlite3_prepare_v2(conn, sql.c_str(), static_cast<int>(sql.size()), &out.st,
                                     nullptr) != SQLITE_OK) {
    return Fail(SQLiteError(conn, "prepare"));
  }
  return OK();
}

// SQLite's "copy the bound bytes now" marker, spelled in its namespace here.
const sqlite_api::sqlite3_destructor_type kTransient =
    reinterpret_cast<sqlite_api::sqlite3_destructor_type>(-1);

int Bind(sqlite3_stmt* st, int k, const Cell& c) {
  switch (c.type) {
    case SQLITE_INTEGER:
      return sqlite_api::sqlite3_bind_int64(st, k, c.i);
    case SQLITE_FLOAT:
      return sqlite_api::sqlite3_bind_double(st, k, c.f);
    case SQLITE_TEXT:
      // SQLite has to copy the bytes, because the Cell in the copy loop is gone before
      // sqlite3_step runs. data() is not null even for an empty string, so an empty text is bound
      // as such and not as NULL.
      return sqlite_api::sqlite3_bind_text(st, k, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                           kTransient);
    case SQLITE_BLOB:
      return sqlite_api::sqlite3_bind_blob(st, k, c.bytes.data(), static_cast<int>(c.bytes.size()),
                                           kTransient);
    default:
      return sqlite_api::sqlite3_bind_null(st, k);
  }
}

std::vector<std::string> TextColumn(soci::session& s, const std::string& sql,
                                    const std::string& arg) {
  std::vector<std::string> out;
  std::string v;
  soci::indicator ind = soci::i_ok;
  std::string bound = arg;
  soci::statement st = (s.prepare << sql, soci::into(v, ind), soci::use(bound));
  // execute(false) runs the query without fetching; with true the first row would be fetched here
  // and lost to the loop below.
  st.execute(false);
  while (st.fetch()) out.push_back(ind == soci::i_null ? "" : v);
  return out;
}

std::string KeyText(std::string v) {
  constexpr size_t kMaxKeyRunes = 64;
  if (utf8::RuneCount(v) > kMaxKeyRunes) v = utf8::TruncateRunes(v, kMaxKeyRunes) + "...";
  return v;
}

// Logs the rows whose foreign key finds no row, in `table` and in the tables that refer to it.
// Every row was copied, so these were there before: a table written with foreign keys off can
// hold them, and a rebuild keeps them as it keeps every row. A clause the engine cannot check
// (its parent key is no key) is logged too; neither stops the migration.
void ReportOrphans(soci::session& s, const std::string& table, const LogFunc& log) {
  if (!log) return;
  std::vector<std::string> children = {table};
  for (const std::string& other : TextColumn(
           s,
           "SELECT m.name FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
           "WHERE m.type = 'table' AND f.\"table\" = :t AND m.name <> :t GROUP BY m.name "
           "ORDER BY m.name",
           table)) {
    children.push_back(other);
  }
  for (const std::string& child : children) {
    try {
      std::string parent;
      int64_t rows = 0;
      soci::indicator ind = soci::i_ok;
      std::string bound = child;
      soci::statement st = (s.prepare << "SELECT parent, count(*) FROM pragma_foreign_key_check(:t) "
                                         "GROUP BY parent ORDER BY parent",
                            soci::into(parent, ind), soci::into(rows), soci::use(bound));
      st.execute(false);
      while (st.fetch()) {
        // Only the rows that point at the rebuilt table, or that it holds.
        if (child != table && parent != table) continue;
        log("WARN", "db.migrate.foreign_key_orphans",
            {{"table", child}, {"parent", parent}, {"rows", std::to_string(rows)}});
      }
    } catch (const std::exception& e) {
      log("WARN", "db.migrate.foreign_key_check_failed",
          {{"table", child}, {"err", models::ErrorFromException(e).message()}});
    }
  }
}

Status Rebuild(soci::session& s, const models::Table& t, const std::vector<ColumnPlan>& plans,
               const std::vector<ColumnInfo>& extras, const LogFunc& log) {
  // The raw statements run on the session's own connection, so they see the table created through
  // Exec even inside an open transaction. The cast is valid only for a session with the SQLite
  // backend.
  sqlite3* conn = static_cast<soci::sqlite3_session_backend*>(s.get_backend())->conn_;
  const std::string table = models::QuoteIdent(t.name());
  const std::string fresh_name = t.name() + "__mavrel_rebuild";
  const std::string fresh = models::QuoteIdent(fresh_name);

  // The new table: the declared columns, then the ones the declarations do not know.
  std::string ddl = "CREATE TABLE " + fresh + " (";
  // One list serves both the SELECT and the INSERT, so result column i belongs to parameter i + 1.
  std::string names;
  bool inline_key = false;
  auto add = [&](const std::string& def, const std::string& name) {
    if (!names.empty()) {
      ddl += ", ";
      names += ", ";
    }
    ddl += def;
    names += models::QuoteIdent(name);
  };
  for (const ColumnPlan& p : plans) {
    const models::Column& c = *p.column;
    std::string def = models::QuoteIdent(c.name) + " " + models::SQLType(c, models::Dialect::kSQLite);
    if (c.auto_increment) {
      def += " PRIMARY KEY AUTOINCREMENT";
      // SQLite takes AUTOINCREMENT only within the column definition, and a table may have just
      // one PRIMARY KEY, so the table-level clause below is then left out.
      inline_key = true;
    } else {
      if (p.not_null) def += " NOT NULL";
      if (c.default_value) def += " DEFAULT " + models::DefaultSQL(c, models::Dialect::kSQLite);
    }
    add(def, c.name);
  }
  for (const ColumnInfo& e : extras) {
    // What the declarations do not know is kept as it was written: its type, its UNIQUE, CHECK,
    // COLLATE and REFERENCES clauses, its default, be it an expression.
    std::string def = e.definition;
    if (def.empty()) {
      def = models::QuoteIdent(e.name);
      if (!e.type.empty()) def += " " + e.type;
      if (e.not_null) def += " NOT NULL";
      // The engine reports an expression default without the parentheses it needs.
      if (!e.default_value.empty()) def += " DEFAULT (" + e.default_value + ")";
    }
    add(def, e.name);
  }
  const auto key = t.PrimaryKey();
  if (!key.empty() && !inline_key) {
    ddl += ", PRIMARY KEY (";
    for (size_t k = 0; k < key.size(); ++k) ddl += (k > 0 ? ", " : "") + models::QuoteIdent(key[k]->name);
    ddl += ")";
  }
  ddl += ")";

  // What the old table has besides: its indexes and triggers, and its key sequence.
  const std::vector<std::string> schema_sql = TextColumn(
      s,
      "SELECT sql FROM sqlite_master WHERE tbl_name = :t AND type IN ('index', 'trigger') AND "
      "sql IS NOT NULL ORDER BY type, name",
      t.name());
  // Read now, like the index and trigger texts above, because DROP TABLE removes them all. Indexes
  // without SQL text, which SQLite makes itself for UNIQUE and PRIMARY KEY, come back with the
  // CREATE TABLE.
  std::vector<std::string> sequence;
  if (inline_key) {
    sequence = TextColumn(s, "SELECT CAST(seq AS TEXT) FROM sqlite_sequence WHERE name = :t", t.name());
  }

  MAVREL_RETURN_IF_ERROR(models::Exec(s, ddl));
  Stmt read, write;
  // The rowid comes after the copied columns, at index ncols, and serves only to name a row in an
  // error when the table has no key.
  MAVREL_RETURN_IF_ERROR(Prepare(conn, "SELECT " + names + ", rowid FROM " + table, read));
  std::string marks;
  for (size_t k = 0; k < plans.size() + extras.size(); ++k) marks += k > 0 ? ", ?" : "?";
  MAVREL_RETURN_IF_ERROR(
      Prepare(conn, "INSERT INTO " + fresh + " (" + names + ") VALUES (" + marks + ")", write));
  std::vector<int> key_cols;
  for (const models::Column* k : key) {
    for (size_t i = 0; i < plans.size(); ++i) {
      if (plans[i].column == k) key_cols.push_back(static_cast<int>(i));
    }
  }
  const int ncols = static_cast<int>(plans.size() + extras.size());
  int64_t rows = 0;
  for (;;) {
    const int rc = sqlite_api::sqlite3_step(read.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(SQLiteError(conn, "copy rows of " + t.name()));
    for (int i = 0; i < ncols; ++i) {
      int brc;
      const ColumnPlan* p = i < static_cast<int>(plans.size()) ? &plans[static_cast<size_t>(i)] : nullptr;
      const bool is_null = sqlite_api::sqlite3_column_type(read.st, i) == SQLITE_NULL;
      // Undeclared columns, columns with neither a new type nor a fill, and NULLs that are not to
      // be filled are copied as they are. In a column that is only filled, a non-NULL value is
      // read and bound back unchanged.
      if (p == nullptr || (!p->convert && !p->fill) || (is_null && !p->fill)) {
        brc = sqlite_api::sqlite3_bind_value(write.st, i + 1, sqlite_api::sqlite3_column_value(read.st, i));
      } else {
        Cell c = ReadCell(read.st, i);
        bool ok = true;
        if (c.type == SQLITE_NULL) {
          // Only a column that takes its default for NULLs gets here.
          c.type = SQLITE_TEXT;
          c.bytes = *p->column->default_value;
          // The default is held as text and takes the same route as a stored text, so "true" for a
          // boolean column is stored as the integer 1.
          ok = Convert(*p->column, c);
        } else if (p->convert) {
          ok = Convert(*p->column, c);
        }
        if (!ok) {
          RowKey row;
          for (int k : key_cols) {
            Cell kc = ReadCell(read.st, k);
            row.emplace_back(plans[static_cast<size_t>(k)].column->name,
                             kc.type == SQLITE_NULL ? "NULL" : KeyText(kc.bytes));
          }
          if (row.empty()) row.emplace_back("rowid", std::to_string(sqlite_api::sqlite3_column_int64(read.st, ncols)));
          return Fail(UnconvertibleValue(t.name(), p->column->name, row,
                                         models::SQLType(*p->column, models::Dialect::kSQLite)));
        }
        brc = Bind(write.st, i + 1, c);
      }
      if (brc != SQLITE_OK) return Fail(SQLiteError(conn, "copy rows of " + t.name()));
    }
    if (sqlite_api::sqlite3_step(write.st) != SQLITE_DONE) {
      return Fail(SQLiteError(conn, "copy rows of " + t.name()));
    }
    // A statement that was stepped cannot take new bindings until it is reset. The reset, like the
    // read running to SQLITE_DONE, also leaves nothing pending that would make the DROP TABLE fail
    // as locked.
    sqlite_api::sqlite3_reset(write.st);
    sqlite_api::sqlite3_clear_bindings(write.st);
    ++rows;
  }

  // With foreign key enforcement on, SQLite would first delete the rows implicitly, which can set
  // off ON DELETE actions in the tables that refer to this one, so enforcement has to be off at
  // this point.
  MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE " + table));
  // The renaming alone: references to the old name in views are left as they are, which is
  // what they mean once the new table carries that name.
  MAVREL_RETURN_IF_ERROR(models::Exec(s, "PRAGMA legacy_alter_table = ON"));
  // The result is kept and looked at later, so that the setting, which belongs to the connection,
  // is switched off again even when the renaming fails.
  auto renamed = models::Exec(s, "ALTER TABLE " + fresh + " RENAME TO " + table);
  MAVREL_RETURN_IF_ERROR(models::Exec(s, "PRAGMA legacy_alter_table = OFF"));
  if (!renamed) return Fail(renamed.error());
  // Only now does the table carry the name these texts refer to. Coming after the copy also means
  // that no trigger fires for the copied rows.
  for (const std::string& sql : schema_sql) MAVREL_RETURN_IF_ERROR(models::Exec(s, sql));
  if (!sequence.empty()) {
    // Keys once handed out are not handed out again: the sequence goes on from where it was.
    auto seq = ParseInt(sequence.front());
    if (seq) {
      // If the old sequence stood at 90 and the highest key left is 57, the copy set it to 57 and
      // this raises it to 90. The last condition keeps it from being lowered.
      MAVREL_RETURN_IF_ERROR(models::Exec(
          s, "UPDATE sqlite_sequence SET seq = ? WHERE name = ? AND seq < ?", {*seq, t.name(), *seq}));
      // A table without rows got no sequence row from the copy, so the update finds nothing and
      // the row is added here.
      MAVREL_RETURN_IF_ERROR(models::Exec(
          s, "INSERT INTO sqlite_sequence (name, seq) SELECT ?, ? WHERE NOT EXISTS "
             "(SELECT 1 FROM sqlite_sequence WHERE name = ?)",
          {t.name(), *seq, t.name()}));
    }
  }

  const std::vector<std::string> integrity =
      TextColumn(s, "SELECT integrity_check FROM pragma_integrity_check(:t)", t.name());
  if (integrity.size() != 1 || integrity.front() != "ok") {
    return Fail(Errorf("table {} after its rebuild: integrity check: {}", t.name(),
                       integrity.empty() ? "no answer" : integrity.front()));
  }
  ReportOrphans(s, t.name(), log);
  if (log) log("INFO", "db.migrate.table_rebuilt", {{"table", t.name()}, {"rows", std::to_string(rows)}});
  return OK();
}

}  // namespace

Error UnconvertibleValue(const std::string& table, const std::string& column, const RowKey& row,
                         const std::string& type) {
  std::string key;
  for (const auto& [name, value] : row) {
    if (!key.empty()) key += ", ";
    key += name + "=" + value;
  }
  return Errorf("table {}, column {}, row {}: stored value cannot be converted to {}", table,
                column, key, type);
}

Status AlignSQLiteTable(soci::session& s, const models::Table& t, const LogFunc& log) {
  MAVREL_ASSIGN_OR_RETURN(auto have, ListColumns(s, t.name()));
  std::vector<ColumnPlan> plans;
  bool changed = false;
  for (const models::Column* c : t.StoredColumns()) {
    auto found = std::find_if(have.begin(), have.end(),
                              [&](const ColumnInfo& ci) { return ci.name == c->name; });
    // Missing columns must have been added before this call; it changes existing ones only.
    if (found == have.end()) return Fail(Errorf("table {} has no column {}", t.name(), c->name));
    ColumnPlan p{.column = c, .have = *found};
    p.convert = Lower(found->type) != Lower(models::SQLType(*c, models::Dialect::kSQLite));
    changed = changed || p.convert;
    // Rebuild writes a fixed definition for an auto-increment column, so its NOT NULL and default
    // are not compared.
    if (!c->auto_increment) {
      // SQLite lets NULL into a primary key that is not INTEGER PRIMARY KEY, so key columns ask
      // for NOT NULL explicitly.
      p.not_null = c->not_null || c->primary_key;
      const std::string want_default =
          c->default_value ? models::DefaultSQL(*c, models::Dialect::kSQLite) : "";
      // Defaults are compared as SQL text, with an empty text for none, so another spelling of the
      // same value also leads to a rebuild.
      changed = changed || want_default != found->default_value;
      if (p.not_null && !found->not_null) {
        if (c->default_value) {
          p.fill = true;
          changed = true;
        } else {
          MAVREL_ASSIGN_OR_RETURN(int64_t nulls,
                                  models::CountRows(s, t, {.where = models::QuoteIdent(c->name) + " IS NULL"}));
          if (nulls > 0) {
            // Rows that have no value to give stay; the column keeps taking NULLs.
            p.not_null = false;
            // `changed` is not set on this path, so such a column does not start a rebuild by
            // itself, and the warning comes back with each run until the NULLs are gone.
            if (log) {
              log("WARN", "db.migrate.not_null_kept",
                  {{"table", t.name()}, {"column", c->name}, {"null_rows", std::to_string(nulls)}});
            }
          } else {
            changed = true;
          }
        }
      } else if (!p.not_null && found->not_null) {
        changed = true;
      }
    }
    plans.push_back(std::move(p));
  }
  if (!changed) return OK();
  std::vector<ColumnInfo> extras;
  for (const ColumnInfo& ci : have) {
    // Undeclared columns, and declared ones that are not stored, keep their data. They come after
    // the declared ones in the new table.
    if (t.Find(ci.name) == nullptr || !t.Find(ci.name)->stored) extras.push_back(ci);
  }
  return Rebuild(s, t, plans, extras, log);
}

}  // namespace mavrel::db::internal
