#include "src/db/introspect.h"

#include <cctype>
#include <map>
#include <string_view>

#include <soci/soci.h>

#include "src/models/rows.h"

namespace mavrel::db {

namespace {

// Any other backend name is treated as SQLite by the callers.
bool IsPostgres(soci::session& s) { return s.get_backend_name() == "postgresql"; }

std::string Lower(std::string v) {
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

// Runs a query of text columns with one bound text and returns its rows.
std::vector<std::vector<std::string>> TextRows(soci::session& s, const std::string& sql,
                                               const std::string& arg, size_t ncols) {
  // SOCI keeps references to these elements and writes each fetched row into them, so both vectors
  // get their full size here and must not grow afterwards.
  std::vector<std::string> cols(ncols);
  std::vector<soci::indicator> inds(ncols, soci::i_ok);
  std::string bound = arg;
  soci::statement st(s);
  st.alloc();
  st.prepare(sql);
  for (size_t i = 0; i < ncols; ++i) st.exchange(soci::into(cols[i], inds[i]));
  // A query without ":t", like the one in ListTables, has nothing to bind; `arg` is then ignored.
  if (sql.find(":t") != std::string::npos) st.exchange(soci::use(bound));
  st.define_and_bind();
  // false means no data exchange yet. With true the first row would already be fetched here and
  // the loop below would start at the second.
  st.execute(false);
  std::vector<std::vector<std::string>> out;
  while (st.fetch()) {
    std::vector<std::string> row(ncols);
    // NULL becomes "", so callers cannot tell it from an empty text. ListColumns relies on this
    // for a missing length or default.
    for (size_t i = 0; i < ncols; ++i) row[i] = inds[i] == soci::i_null ? "" : cols[i];
    out.push_back(std::move(row));
  }
  return out;
}

// The end of the quoted text or comment that starts at `i` (just past it), or `i` when none
// starts there.
size_t SkipQuotedOrComment(std::string_view sql, size_t i) {
  // Reads sql[i] without a check, so `i` must be below the size. Unterminated comments and quotes
  // run to the end of the text.
  const char c = sql[i];
  if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
    const size_t nl = sql.find('\n', i);
    return nl == std::string_view::npos ? sql.size() : nl + 1;
  }
  if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
    const size_t end = sql.find("*/", i + 2);
    return end == std::string_view::npos ? sql.size() : end + 2;
  }
  const char close = c == '[' ? ']' : c;
  if (c != '\'' && c != '"' && c != '`' && c != '[') return i;
  for (size_t k = i + 1; k < sql.size(); ++k) {
    if (sql[k] != close) continue;
    // A doubled quote stands for itself; brackets have no escape.
    if (close != ']' && k + 1 < sql.size() && sql[k + 1] == close) {
      ++k;
      continue;
    }
    return k + 1;
  }
  return sql.size();
}

std::string_view TrimView(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// The name a column definition begins with, unquoted and in lower case; `quoted` tells whether
// it was written in quotes.
std::string LeadingName(std::string_view def, bool& quoted) {
  // Returns "" when the text begins with neither a quote nor a name character; ColumnDefinitions
  // skips such pieces.
  quoted = false;
  if (def.empty()) return "";
  const char c = def.front();
  if (c == '"' || c == '`' || c == '[' || c == '\'') {
    quoted = true;
    const char close = c == '[' ? ']' : c;
    std::string name;
    for (size_t k = 1; k < def.size(); ++k) {
      if (def[k] == close) {
        // A closing character ends the name unless it is a doubled quote: "a""b" written in double
        // quotes reads as a"b.
        if (close == ']' || k + 1 >= def.size() || def[k + 1] != close) break;
        ++k;  // a doubled quote stands for itself
      }
      name += def[k];
    }
    return Lower(name);
  }
  // Bytes from 0x80 up are accepted, so unquoted names with UTF-8 letters are read whole.
  size_t n = 0;
  while (n < def.size() && (std::isalnum(static_cast<unsigned char>(def[n])) || def[n] == '_' ||
                            def[n] == '$' || static_cast<unsigned char>(def[n]) >= 0x80)) {
    ++n;
  }
  return Lower(std::string(def.substr(0, n)));
}

// The column definitions of a CREATE TABLE statement as written, by lower-case column name.
// Comments become blanks, so that a definition can be written into another statement; table
// constraints (PRIMARY KEY (...), UNIQUE (...), CHECK, FOREIGN KEY) are not columns.
std::map<std::string, std::string> ColumnDefinitions(std::string_view sql) {
  // Splits the outermost parentheses at their own commas. In "t (id INTEGER, p DECIMAL(10,2))" the
  // comma in (10,2) is at depth 2, so the pieces are "id INTEGER" and " p DECIMAL(10,2)".
  std::map<std::string, std::string> out;
  std::vector<std::string> pieces;
  std::string piece;
  int depth = 0;
  for (size_t i = 0; i < sql.size();) {
    // Quotes and comments are taken out first, so that a comma or parenthesis inside them does not
    // affect the depth or the split.
    const size_t skip = SkipQuotedOrComment(sql, i);
    if (skip != i) {
      // Of the characters that can start a skipped stretch, only "-" and "/" belong to comments;
      // the others open quotes and are copied unchanged.
      const bool comment = sql[i] == '-' || sql[i] == '/';
      if (depth > 0) piece += comment ? std::string(" ") : std::string(sql.substr(i, skip - i));
      i = skip;
      continue;
    }
    const char c = sql[i++];
    if (c == '(') {
      // The outermost "(" is not copied, while nested ones fall through and are.
      if (depth++ == 0) continue;
    } else if (c == ')') {
      // The matching ")" ends the column list; table options after it are not read.
      if (--depth == 0) {
        pieces.push_back(std::move(piece));
        break;
      }
    } else if (c == ',' && depth == 1) {
      pieces.push_back(std::move(piece));
      piece.clear();
      continue;
    }
    if (depth > 0) piece += c;
  }
  for (const std::string& p : pieces) {
    const std::string_view def = TrimView(p);
    bool quoted = false;
    const std::string name = LeadingName(def, quoted);
    if (name.empty()) continue;
    // Only an unquoted word marks a constraint: a column may be called "check" if it is written in
    // quotes.
    if (!quoted && (name == "constraint" || name == "primary" || name == "unique" ||
                    name == "check" || name == "foreign")) {
      continue;
    }
    out.emplace(name, std::string(def));
  }
  return out;
}

// The return type is that of `f`, so each lambda must declare a Result type explicitly; otherwise
// Fail could not be returned in its place.
template <typename F>
auto Guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(models::ErrorFromException(e));
  }
}

}  // namespace

Result<bool> TableExists(soci::session& s, const std::string& table) {
  return Guard([&]() -> Result<bool> {
    std::string sql =
        IsPostgres(s)
            ? "SELECT table_name FROM information_schema.tables WHERE table_schema = "
              "current_schema() AND table_name = :t"
            : "SELECT name FROM sqlite_master WHERE type = 'table' AND name = :t";
    return !TextRows(s, sql, table, 1).empty();
  });
}

// SQLite keeps its own tables, such as sqlite_sequence, under the "sqlite_" prefix, and these are
// left out of the list.
Result<std::vector<std::string>> ListTables(soci::session& s) {
  return Guard([&]() -> Result<std::vector<std::string>> {
    std::string sql =
        IsPostgres(s)
            ? "SELECT table_name FROM information_schema.tables WHERE table_schema = "
              "current_schema() ORDER BY table_name"
            : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
              "ORDER BY name";
    std::vector<std::string> out;
    for (auto& row : TextRows(s, sql, "", 1)) out.push_back(row[0]);
    return out;
  });
}

Result<std::vector<ColumnInfo>> ListColumns(soci::session& s, const std::string& table) {
  return Guard([&]() -> Result<std::vector<ColumnInfo>> {
    std::vector<ColumnInfo> out;
    if (IsPostgres(s)) {
      auto rows = TextRows(s,
                           "SELECT column_name, data_type, is_nullable, column_default, "
                           "character_maximum_length FROM information_schema.columns WHERE "
                           "table_schema = current_schema() AND table_name = :t ORDER BY "
                           "ordinal_position",
                           table, 5);
      for (auto& r : rows) {
        std::string type = Lower(r[1]);
        // "character varying" with length 255 becomes "character varying(255)". Types without a
        // length have NULL there, read as "", and stay bare.
        if (!r[4].empty()) type += "(" + r[4] + ")";
        out.push_back({r[0], type, r[2] == "NO", r[3]});
      }
    } else {
      // "notnull" is quoted because it is also an SQLite keyword.
      auto rows = TextRows(s,
                           "SELECT name, type, \"notnull\", dflt_value, pk FROM "
                           "pragma_table_info(:t) ORDER BY cid",
                           table, 5);
      const auto create = TextRows(
          s, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :t", table, 1);
      // If sqlite_master has no table of that name, the map is empty and each column gets an empty
      // definition.
      const auto defs = create.empty() ? std::map<std::string, std::string>{}
                                       : ColumnDefinitions(create.front()[0]);
      for (auto& r : rows) {
        // A column of the primary key may carry the key in its definition: no definition.
        auto def = r[4] == "0" ? defs.find(Lower(r[0])) : defs.end();
        out.push_back({r[0], Lower(r[1]), r[2] == "1", r[3], def == defs.end() ? "" : def->second});
      }
    }
    return out;
  });
}

Result<std::vector<IndexInfo>> ListIndexes(soci::session& s, const std::string& table) {
  return Guard([&]() -> Result<std::vector<IndexInfo>> {
    std::vector<IndexInfo> out;
    if (IsPostgres(s)) {
      // unnest with ordinality gives one row per index column. Sorting by index name and then
      // position keeps the rows of an index together and its columns in key order.
      auto rows = TextRows(
          s,
          "SELECT i.relname, CASE WHEN ix.indisunique THEN '1' ELSE '0' END, "
          "CASE WHEN ix.indisprimary THEN '1' ELSE '0' END, a.attname "
          "FROM pg_index ix JOIN pg_class t ON t.oid = ix.indrelid "
          "JOIN pg_class i ON i.oid = ix.indexrelid "
          "JOIN pg_namespace n ON n.oid = t.relnamespace "
          "JOIN LATERAL unnest(CAST(ix.indkey AS int2[])) WITH ORDINALITY AS k(attnum, ord) ON true "
          "JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
          "WHERE n.nspname = current_schema() AND t.relname = :t ORDER BY i.relname, k.ord",
          table, 4);
      for (auto& r : rows) {
        // Starts a new entry when the name changes, which works only because the rows arrive
        // sorted by name.
        if (out.empty() || out.back().name != r[0]) {
          out.push_back({r[0], {}, r[1] == "1", r[2] == "1"});
        }
        out.back().columns.push_back(r[3]);
      }
    } else {
      auto list = TextRows(s, "SELECT name, \"unique\", origin FROM pragma_index_list(:t)", table, 3);
      for (auto& r : list) {
        IndexInfo info{r[0], {}, r[1] == "1", r[2] == "pk"};
        // Here ":t" is bound to the index name, not the table. The outer list has been read
        // completely, so its statement is finished before this one runs.
        for (auto& c : TextRows(s, "SELECT name FROM pragma_index_info(:t) ORDER BY seqno", r[0], 1)) {
          info.columns.push_back(c[0]);
        }
        out.push_back(std::move(info));
      }
    }
    // Sorting by bytes here gives both engines the same order, whatever the database's collation;
    // the SQLite list query has no ORDER BY at all.
    std::sort(out.begin(), out.end(), [](const IndexInfo& a, const IndexInfo& b) { return a.name < b.name; });
    return out;
  });
}

}  // namespace mavrel::db
