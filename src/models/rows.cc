/*
 * Builds SQL from a Table's columns and a Row or Query, runs it through SOCI and turns results and
 * exceptions into Result and Status values. Whole-row writes go through PrepareWrite, which fills
 * in keys and times in the caller's row; TakesDefault then picks the columns an insert leaves to
 * the database. Bindings collects values while the SQL text grows, so both must be produced in the
 * same order. Reads run the other way: SelectExpr chooses the form to fetch and Decode turns it
 * into a Value.
 */
#include "src/models/rows.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <deque>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "src/base/utf8.h"

namespace mavrel::models {

const Error kRecordNotFound{"record not found"};
// ErrorFromException wraps this error around the driver's message when a unique or primary key is
// violated, on either database.
const Error kDuplicateKey{"duplicate key"};

namespace {

Time Now(const Clock* clock) { return (clock != nullptr ? clock : Clock::Real())->Now(); }

// Bound values of one statement. Slots live in a deque so that the addresses SOCI keeps stay
// valid while the statement runs.
class Bindings {
 public:
  explicit Bindings(Dialect d) : d_(d) {}

  // Adds a value and returns the SQL expression that stands for it.
  std::string Add(const Value& v, const Column* col) {
    Slot& slot = slots_.emplace_back();
    // The slot is already in the deque, so numbering starts at 1: the first value becomes :p1, the
    // second :p2.
    std::string name = ":p" + std::to_string(slots_.size());
    // Without a column the value is taken as plain text, so an empty string in a WHERE argument
    // stays an empty string and is not turned into null.
    const ColumnType type = col != nullptr ? col->type : ColumnType::kText;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            // The slot keeps its text kind; the indicator alone makes SOCI send null, whatever the
            // column's type.
            slot.ind = soci::i_null;
          } else if constexpr (std::is_same_v<T, std::string>) {
            // PostgreSQL accepts an empty string neither as JSON nor as a UUID, so an unset value
            // of these types is written as null, in both dialects.
            if (col != nullptr && x.empty() &&
                (type == ColumnType::kJSON || type == ColumnType::kUuid)) {
              slot.ind = soci::i_null;
            } else if (type == ColumnType::kBytes && d_ == Dialect::kPostgres) {
              // The bytes travel as hex text, which holds no zero bytes; the decode() call
              // returned below restores them in the server.
              slot.s = HexEncode(x);
            } else {
              slot.s = x;
            }
          } else if constexpr (std::is_same_v<T, int64_t>) {
            slot.kind = Slot::kInt;
            slot.i = x;
          } else if constexpr (std::is_same_v<T, double>) {
            slot.kind = Slot::kFloat;
            slot.f = x;
          } else if constexpr (std::is_same_v<T, bool>) {
            // PostgreSQL does not assign an integer to a boolean column but reads the words true
            // and false; SQLite has no boolean type and gets 1 or 0.
            if (d_ == Dialect::kPostgres) {
              slot.s = x ? "true" : "false";
            } else {
              slot.kind = Slot::kInt;
              slot.i = x ? 1 : 0;
            }
          } else if constexpr (std::is_same_v<T, Time>) {
            slot.s = FormatStoredTime(x, d_);
          }
        },
        v);
    // The wrapper is applied to null as well, which is harmless: both decode() and CAST give null
    // for null.
    if (type == ColumnType::kBytes) {
      return d_ == Dialect::kPostgres ? "decode(" + name + ", 'hex')" : "CAST(" + name + " AS BLOB)";
    }
    return name;
  }

  // Hands the slots to SOCI by position, not by name, so the placeholders must stand in the SQL in
  // the order of the Add calls. SOCI keeps references to the slots: declare the Bindings before
  // the statement and add nothing after this call.
  void Exchange(soci::statement& st) {
    for (Slot& slot : slots_) {
      switch (slot.kind) {
        case Slot::kText:
          st.exchange(soci::use(slot.s, slot.ind));
          break;
        case Slot::kInt:
          st.exchange(soci::use(slot.i, slot.ind));
          break;
        case Slot::kFloat:
          st.exchange(soci::use(slot.f, slot.ind));
          break;
      }
    }
  }

 private:
  // One bound value: kind tells which of s, i and f is sent, and ind marks null.
  struct Slot {
    enum Kind { kText, kInt, kFloat } kind = kText;
    std::string s;
    long long i = 0;
    double f = 0;
    soci::indicator ind = soci::i_ok;
  };
  Dialect d_;
  std::deque<Slot> slots_;
};

// Cuts a text bound for a bounded, non-key text column to the column's N characters (what
// PostgreSQL's varchar(N) counts), never inside one.
void CutToColumn(const Column& c, Value& v) {
  // Primary keys are exempt because cutting could make two long keys with a common beginning name
  // the same row.
  if (c.type != ColumnType::kText || c.size <= 0 || c.primary_key) return;
  auto* s = std::get_if<std::string>(&v);
  // A text of at most N bytes has at most N characters.
  if (s != nullptr && s->size() > static_cast<size_t>(c.size)) {
    *s = utf8::TruncateRunes(*s, static_cast<size_t>(c.size));
  }
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The cast matters: isalnum is undefined for negative char values, which bytes outside ASCII can
// be.
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The column of `t` that the "?" after `before` is matched against for equality, as in
// `"col" = ?`, `"col" <> ?` or `"col" IN (?, ?)`; nullptr for any other use of the value.
const Column* EqualityColumn(std::string_view before, const Table& t) {
  // Works backwards from the "?". For the second value of `"col" IN (?, ?)` the text ends in
  // `(?,`; the comma and question mark are stripped down to the bracket, then the word IN, which
  // leaves `"col"`.
  std::string_view s = TrimRight(before);
  if (s.ends_with("=")) {
    s.remove_suffix(1);
    if (s.ends_with("<") || s.ends_with(">")) return nullptr;  // a range, not equality
    // Accepts `!=` too: inequality needs the same cut as equality, or a whole key would differ
    // from its own stored, shortened form.
    if (s.ends_with("!")) s.remove_suffix(1);
  } else if (s.ends_with("<>")) {
    s.remove_suffix(2);
  } else if (s.ends_with("(") || s.ends_with(",")) {
    while (!s.empty() && (s.back() == '?' || s.back() == ',' ||
                          std::isspace(static_cast<unsigned char>(s.back())))) {
      s.remove_suffix(1);
    }
    // Something other than placeholders stands in the list, as in `IN ('a', ?)`, where stripping
    // stops at the quote; the value is then bound uncut.
    if (!s.ends_with("(")) return nullptr;
    s = TrimRight(s.substr(0, s.size() - 1));
    // Setting bit 0x20 lower-cases an ASCII letter, so IN and in both match.
    if (s.size() < 2 || (s[s.size() - 1] | 0x20) != 'n' || (s[s.size() - 2] | 0x20) != 'i') {
      return nullptr;
    }
    s.remove_suffix(2);
    // The two letters must be a word of their own: in `MIN(?` an M precedes them, so this is a
    // function call and not a list.
    if (!s.empty() && IdentChar(s.back())) return nullptr;
  } else {
    return nullptr;
  }
  s = TrimRight(s);
  std::string_view name;
  if (s.ends_with("\"")) {
    // Searches from just before the closing quote. For `"col"` it finds position 0, and the name
    // is the 5 - 0 - 2 = 3 characters between the quotes.
    const size_t open = s.rfind('"', s.size() - 2);
    if (open == std::string_view::npos) return nullptr;
    name = s.substr(open + 1, s.size() - open - 2);
  } else {
    // An unquoted name is read back to the first character that cannot belong to it, so `t.col`
    // yields col.
    size_t start = s.size();
    while (start > 0 && IdentChar(s[start - 1])) --start;
    name = s.substr(start);
  }
  return name.empty() ? nullptr : t.Find(name);
}

// Replaces each "?" outside quotes with a bound placeholder. With a table, a value matched for
// equality against one of its bounded text columns is cut as a write to that column is, so a
// key that was cut on write is found by the whole key too.
std::string BindQuestionMarks(std::string_view sql, const std::vector<Value>& args, Bindings& b,
                              const Table* table = nullptr) {
  // Arguments are used from left to right: `"a" = ? AND "b" = '?'` with one argument becomes `"a"
  // = :p1 AND "b" = '?'`. Once they run out, further question marks stay in the text as they are.
  std::string out;
  size_t next = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char ch = sql[i];
    if (quote != 0) {
      // A doubled quote inside a literal closes it here and opens it again at the next character,
      // so the state is right after both.
      if (ch == quote) quote = 0;
      out += ch;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
      out += ch;
    } else if (ch == '?' && next < args.size()) {
      const Column* col = table != nullptr ? EqualityColumn(sql.substr(0, i), *table) : nullptr;
      if (col != nullptr) {
        // The cut is made on a copy, since the arguments belong to the caller.
        Value v = args[next++];
        CutToColumn(*col, v);
        out += b.Add(v, nullptr);
      } else {
        out += b.Add(args[next++], nullptr);
      }
    } else {
      out += ch;
    }
  }
  return out;
}

std::string WhereClause(const Table& t, const Query& q, Bindings& b) {
  // No condition means no WHERE at all: the statement then covers the whole table, and q.args is
  // ignored.
  if (q.where.empty()) return "";
  return " WHERE " + BindQuestionMarks(q.where, q.args, b, &t);
}

std::string Tail(const Query& q, Dialect d) {
  std::string out;
  if (!q.order_by.empty()) out += " ORDER BY " + q.order_by;
  // A limit of 0 is written out and selects nothing; a negative one means no limit.
  if (q.limit >= 0) out += " LIMIT " + std::to_string(q.limit);
  if (q.offset > 0) {
    // SQLite takes an offset only after a limit, where -1 means none; PostgreSQL refuses a
    // negative limit and takes an offset alone.
    if (q.limit < 0 && d == Dialect::kSQLite) out += " LIMIT -1";
    out += " OFFSET " + std::to_string(q.offset);
  }
  return out;
}

template <typename F>
auto Guard(F&& f) -> decltype(f()) {
  // SOCI reports failures by throwing. The body's macros and returns leave just the lambda, whose
  // declared result type must therefore be one that Fail converts to.
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(ErrorFromException(e));
  }
}

// Applies the write rules that do not depend on insert or update: generated UUID keys,
// times, cuts of bounded texts.
void PrepareWrite(const Table& t, Row& row, Dialect d, const Clock* clock, bool inserting) {
  // The clock is read once per row, so created and updated times of a new row are equal.
  Time now = TruncateForDialect(Now(clock), d);
  const auto& cols = t.columns();
  for (size_t i = 0; i < cols.size(); ++i) {
    const Column& c = cols[i];
    if (!c.stored) continue;
    Value& v = row[i];
    // A key supplied by the caller is kept. Generated keys, times and cuts go into the row itself,
    // from where Insert, Update and Upsert copy them back to the record.
    if (inserting && c.primary_key && c.type == ColumnType::kUuid && IsZero(v)) {
      v = NewUUID();
    }
    if (c.auto_time == AutoTime::kCreated && inserting && IsZero(v)) v = now;
    // Unlike the created time, this overwrites whatever the caller has set, on inserts and updates
    // alike.
    if (c.auto_time == AutoTime::kUpdated) v = now;
    if (auto* tp = std::get_if<Time>(&v)) *tp = TruncateForDialect(*tp, d);
    CutToColumn(c, v);
  }
}

// Whether an insert leaves the column out so its default applies.
bool TakesDefault(const Column& c, const Value& v) {
  // A zero in an auto-increment column means no key yet, so the database assigns one.
  if (c.auto_increment && IsZero(v)) return true;
  // With a default of 300, a 0 is left out and the database stores 300. The row in memory keeps
  // its 0, because defaults are not read back.
  if (!c.default_value || !IsZero(v)) return false;
  // False counts as zero but is a real choice where the default is true, so it is written. A null
  // still takes the default.
  if (c.type == ColumnType::kBoolean && *c.default_value == "true" && !IsNull(v)) return false;
  return true;
}

Result<Value> Decode(const Column& c, const std::string& text, double f, soci::indicator ind) {
  // Tested before the type, because the text and number buffers hold nothing meaningful for a
  // null.
  if (ind == soci::i_null) return Value{};
  switch (c.type) {
    case ColumnType::kUuid:
    case ColumnType::kText:
    case ColumnType::kJSON:
      return Value{text};
    case ColumnType::kBytes: {
      MAVREL_ASSIGN_OR_RETURN(std::string bytes, HexDecode(text));
      return Value{std::move(bytes)};
    }
    case ColumnType::kFloat:
      return Value{f};
    case ColumnType::kInteger: {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The whole text must be an integer. For "3.0" from_chars stops at the point, so the text is
      // read again as a double and truncated to 3; text with no number gives 0.
      if (ec != std::errc() || p != text.data() + text.size()) {
        n = static_cast<int64_t>(std::strtod(text.c_str(), nullptr));
      }
      return Value{n};
    }
    case ColumnType::kBoolean:
      // PostgreSQL prints a boolean as t or f, while SQLite returns the stored 1 or 0. Other texts
      // count as false.
      return Value{text == "1" || text == "t" || text == "true" || text == "TRUE"};
    case ColumnType::kTimestamp: {
      MAVREL_ASSIGN_OR_RETURN(Time tp, ParseStoredTime(text));
      return Value{tp};
    }
  }
  return Value{text};
}

std::string SelectExpr(const Column& c, Dialect d) {
  std::string q = QuoteIdent(c.name);
  if (c.type == ColumnType::kBytes) {
    // SelectRows fetches these columns as text, so bytes are read as hex and Decode restores them.
    return d == Dialect::kPostgres ? "encode(" + q + ", 'hex')" : "hex(" + q + ")";
  }
  return q;
}

}  // namespace

namespace {

void TrimEnd(std::string& s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
}

// The driver's message without the values it quotes: PostgreSQL names them in its DETAIL
// ("Key (key)=(...)", "Failing row contains (...)") and CONTEXT ("parameter $1 = '...'")
// lines, and a data exception (class 22) quotes the refused input in its first line.
std::string DriverMessage(const soci::soci_error& e) {
  std::string msg = e.get_error_message();
  const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e);
  // Errors from SQLite, and those SOCI raises itself, have no DETAIL or CONTEXT lines to drop, so
  // the message is kept whole.
  if (pg == nullptr) {
    TrimEnd(msg);
    return msg;
  }
  // Without a line break, find returns npos and substr keeps the entire message.
  msg = msg.substr(0, msg.find('\n'));
  TrimEnd(msg);
  if (pg->sqlstate().starts_with("22")) {
    std::string out;
    bool quoted = false;
    // Quoted parts are replaced: `invalid input syntax for type integer: "abc"` becomes `invalid
    // input syntax for type integer: "..."`. After an unmatched quote the rest is dropped.
    for (char c : msg) {
      if (c == '"') {
        quoted = !quoted;
        if (quoted) out += "\"...\"";
      } else if (!quoted) {
        out += c;
      }
    }
    msg = out;
  }
  return msg;
}

// The statement the library names in its context, without the bound values it lists after
// it (` while executing "<statement>" with :p1="...", :p2=...`). The statement is written in
// code, so the first ` with :` after its opening quote starts the values.
std::string StatementContext(const soci::soci_error& e) {
  const std::string full = e.what();
  const std::string own = e.get_error_message();
  // what() is expected to be the plain message followed by the context. If it does not start that
  // way, no context is returned, so unrecognised text is not passed on.
  std::string context = full.starts_with(own) ? full.substr(own.size()) : std::string();
  const size_t open = context.find(" \"");
  if (open == std::string::npos) {
    TrimEnd(context);
    return context;
  }
  const size_t values = context.find("\" with :", open + 2);
  if (values != std::string::npos) {
    // Keeps the statement's closing quote and drops the rest: ` while executing "SELECT 1" with
    // :p1="x"` ends as `while executing "SELECT 1"`.
    context.resize(values + 1);
  } else {
    TrimEnd(context);
  }
  while (!context.empty() && context.front() == ' ') context.erase(0, 1);
  return context;
}

}  // namespace

Error ErrorFromException(const std::exception& e) {
  std::string msg;
  if (const auto* se = dynamic_cast<const soci::soci_error*>(&e)) {
    msg = DriverMessage(*se);
    const std::string context = StatementContext(*se);
    if (!context.empty()) msg += (msg.empty() ? "" : " ") + context;
  } else {
    msg = e.what();
    TrimEnd(msg);
  }
  bool duplicate = false;
  if (const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    // PostgreSQL gives a code that does not depend on the message's wording or language; for other
    // errors the text is all there is to go by.
    duplicate = pg->sqlstate() == "23505";
  } else if (msg.find("UNIQUE constraint failed") != std::string::npos ||
             msg.find("PRIMARY KEY must be unique") != std::string::npos) {
    duplicate = true;
  }
  if (duplicate) return Error::Wrapped(msg, kDuplicateKey);
  return Error(msg);
}

Dialect DialectOf(soci::session& session) {
  // Backends other than PostgreSQL are treated as SQLite.
  return session.get_backend_name() == "postgresql" ? Dialect::kPostgres : Dialect::kSQLite;
}

Row EmptyRow(const Table& table) {
  Row row;
  for (const Column& c : table.columns()) {
    // Columns that are not stored still take a place, so that positions in the row match those in
    // table.columns().
    if (c.optional || !c.stored) {
      row.emplace_back();
      continue;
    }
    switch (c.type) {
      case ColumnType::kInteger: row.emplace_back(int64_t{0}); break;
      case ColumnType::kFloat: row.emplace_back(0.0); break;
      case ColumnType::kBoolean: row.emplace_back(false); break;
      case ColumnType::kTimestamp: row.emplace_back(Time{}); break;
      default: row.emplace_back(std::string()); break;
    }
  }
  return row;
}

Status InsertRow(soci::session& s, const Table& t, Row& row, const Clock* clock) {
  return Guard([&]() -> Status {
    const Dialect d = DialectOf(s);
    // Changes the caller's row before the statement runs, so the generated key and times remain in
    // it even if the insert fails.
    PrepareWrite(t, row, d, clock, /*inserting=*/true);
    Bindings b(d);
    std::string names, values;
    const Column* auto_key = nullptr;
    int auto_index = -1;
    const auto& cols = t.columns();
    for (size_t i = 0; i < cols.size(); ++i) {
      const Column& c = cols[i];
      if (!c.stored) continue;
      // Must come before the TakesDefault test, which skips this same column; its position is
      // needed to store the new key.
      if (c.auto_increment && IsZero(row[i])) {
        auto_key = &c;
        auto_index = static_cast<int>(i);
      }
      if (TakesDefault(c, row[i])) continue;
      if (!names.empty()) {
        names += ", ";
        values += ", ";
      }
      names += QuoteIdent(c.name);
      values += b.Add(row[i], &c);
    }
    std::string sql = "INSERT INTO " + QuoteIdent(t.name());
    // When all columns take their defaults, an empty column list would be a syntax error, so the
    // form without lists is used.
    sql += names.empty() ? " DEFAULT VALUES" : " (" + names + ") VALUES (" + values + ")";
    long long id = 0;
    soci::indicator id_ind = soci::i_ok;
    if (auto_key != nullptr) sql += " RETURNING " + QuoteIdent(auto_key->name);
    soci::statement st(s);
    st.alloc();
    st.prepare(sql);
    b.Exchange(st);
    if (auto_key != nullptr) st.exchange(soci::into(id, id_ind));
    st.define_and_bind();
    // Passing true also fetches the first row, which fills id from the RETURNING clause.
    st.execute(true);
    if (auto_key != nullptr) row[static_cast<size_t>(auto_index)] = static_cast<int64_t>(id);
    return OK();
  });
}

Result<int64_t> UpdateRow(soci::session& s, const Table& t, Row& row, const Clock* clock) {
  return Guard([&]() -> Result<int64_t> {
    const Dialect d = DialectOf(s);
    PrepareWrite(t, row, d, clock, /*inserting=*/false);
    Bindings b(d);
    std::string set, where;
    const auto& cols = t.columns();
    for (size_t i = 0; i < cols.size(); ++i) {
      const Column& c = cols[i];
      // Keys appear just in the WHERE clause, and the creation time stays as first stored,
      // whatever the row holds.
      if (!c.stored || c.primary_key || c.auto_time == AutoTime::kCreated) continue;
      if (!set.empty()) set += ", ";
      set += QuoteIdent(c.name) + " = " + b.Add(row[i], &c);
    }
    // A second loop, so that the key values are bound after the SET values, as they stand in the
    // SQL.
    for (size_t i = 0; i < cols.size(); ++i) {
      const Column& c = cols[i];
      if (!c.stored || !c.primary_key) continue;
      if (!where.empty()) where += " AND ";
      where += QuoteIdent(c.name) + " = " + b.Add(row[i], &c);
    }
    // Without this test a table that has no primary key would get an UPDATE with an empty
    // condition.
    if (set.empty() || where.empty()) return int64_t{0};
    soci::statement st(s);
    st.alloc();
    st.prepare("UPDATE " + QuoteIdent(t.name()) + " SET " + set + " WHERE " + where);
    b.Exchange(st);
    st.define_and_bind();
    st.execute(true);
    // Both databases count matched rows even if no value changed, so 0 means that no row has the
    // key.
    return static_cast<int64_t>(st.get_affected_rows());
  });
}

Result<int64_t> UpdateColumns(soci::session& s, const Table& t,
                              const std::vector<std::pair<std::string, Value>>& set_values,
                              const Query& where, const Clock* clock) {
  return Guard([&]() -> Result<int64_t> {
    const Dialect d = DialectOf(s);
    Bindings b(d);
    std::string set;
    bool has_updated = false;
    for (const auto& [name, value] : set_values) {
      const Column* c = t.Find(name);
      // An unknown name fails the call before anything is sent to the database.
      if (c == nullptr || !c->stored) return Fail(Errorf("update {}: unknown column {}", t.name(), name));
      Value v = value;
      CutToColumn(*c, v);
      if (c->auto_time == AutoTime::kUpdated) has_updated = true;
      if (!set.empty()) set += ", ";
      set += QuoteIdent(c->name) + " = " + b.Add(v, c);
    }
    // A time given by the caller wins. Otherwise the updated columns are stamped here, even when
    // set_values is empty.
    if (!has_updated) {
      for (const Column* c : t.StoredColumns()) {
        if (c->auto_time != AutoTime::kUpdated) continue;
        if (!set.empty()) set += ", ";
        set += QuoteIdent(c->name) + " = " + b.Add(TruncateForDialect(Now(clock), d), c);
      }
    }
    if (set.empty()) return int64_t{0};
    // The WHERE arguments join the same Bindings after the SET values and continue their
    // numbering.
    std::string sql = "UPDATE " + QuoteIdent(t.name()) + " SET " + set + WhereClause(t, where, b);
    soci::statement st(s);
    st.alloc();
    st.prepare(sql);
    b.Exchange(st);
    st.define_and_bind();
    st.execute(true);
    return static_cast<int64_t>(st.get_affected_rows());
  });
}

Status UpsertRow(soci::session& s, const Table& t, Row& row,
                 const std::vector<std::string>& update_columns, const Clock* clock) {
  return Guard([&]() -> Status {
    const Dialect d = DialectOf(s);
    PrepareWrite(t, row, d, clock, /*inserting=*/true);
    Bindings b(d);
    std::string names, values;
    std::vector<const Column*> inserted;
    const auto& cols = t.columns();
    for (size_t i = 0; i < cols.size(); ++i) {
      const Column& c = cols[i];
      // Columns left out here are also missing from the update when update_columns is empty, so on
      // a conflict the existing row keeps its values in them.
      if (!c.stored || TakesDefault(c, row[i])) continue;
      if (!names.empty()) {
        names += ", ";
        values += ", ";
      }
      names += QuoteIdent(c.name);
      values += b.Add(row[i], &c);
      inserted.push_back(&c);
    }
    // Just the primary key is the conflict target; a clash with another unique index still fails
    // as a duplicate key.
    std::string conflict;
    for (const Column* c : t.PrimaryKey()) {
      if (!conflict.empty()) conflict += ", ";
      conflict += QuoteIdent(c->name);
    }
    std::string set;
    auto add_set = [&](const Column& c) {
      if (!set.empty()) set += ", ";
      // excluded is the row that was to be inserted. For a named column left to its default, it
      // holds that default.
      set += QuoteIdent(c.name) + " = excluded." + QuoteIdent(c.name);
    };
    if (update_columns.empty()) {
      for (const Column* c : inserted) {
        if (c->primary_key || c->auto_time == AutoTime::kCreated) continue;
        add_set(*c);
      }
    } else {
      for (const std::string& name : update_columns) {
        const Column* c = t.Find(name);
        if (c == nullptr || !c->stored) return Fail(Errorf("upsert {}: unknown column {}", t.name(), name));
        add_set(*c);
      }
      // Callers need not name the updated time: it is added unless listed already, since setting a
      // column twice is an error.
      for (const Column* c : inserted) {
        if (c->auto_time == AutoTime::kUpdated &&
            std::find(update_columns.begin(), update_columns.end(), c->name) == update_columns.end()) {
          add_set(*c);
        }
      }
    }
    std::string sql = "INSERT INTO " + QuoteIdent(t.name()) + " (" + names + ") VALUES (" + values +
                      ") ON CONFLICT (" + conflict + ") DO " +
                      (set.empty() ? std::string("NOTHING") : "UPDATE SET " + set);
    soci::statement st(s);
    st.alloc();
    st.prepare(sql);
    b.Exchange(st);
    st.define_and_bind();
    st.execute(true);
    return OK();
  });
}

Result<std::vector<Row>> SelectRows(soci::session& s, const Table& t, const Query& q) {
  return Guard([&]() -> Result<std::vector<Row>> {
    const Dialect d = DialectOf(s);
    Bindings b(d);
    std::string list;
    // Maps the place in the select list to the column: if the second of three columns is not
    // stored, this is {0, 2}.
    std::vector<size_t> positions;
    const auto& cols = t.columns();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (!cols[i].stored) continue;
      if (!list.empty()) list += ", ";
      list += SelectExpr(cols[i], d);
      positions.push_back(i);
    }
    std::string sql = "SELECT " + list + " FROM " + QuoteIdent(t.name()) + WhereClause(t, q, b) + Tail(q, d);
    // Sized once and not resized afterwards, because SOCI writes each fetched row through
    // references to these elements.
    std::vector<std::string> texts(positions.size());
    std::vector<double> floats(positions.size());
    std::vector<soci::indicator> inds(positions.size(), soci::i_ok);
    soci::statement st(s);
    st.alloc();
    st.prepare(sql);
    for (size_t k = 0; k < positions.size(); ++k) {
      // Floats are fetched as doubles; the other types come as text, so that Decode can handle
      // both databases' notations.
      if (cols[positions[k]].type == ColumnType::kFloat) {
        st.exchange(soci::into(floats[k], inds[k]));
      } else {
        st.exchange(soci::into(texts[k], inds[k]));
      }
    }
    b.Exchange(st);
    st.define_and_bind();
    // False leaves the first row to the loop below; with true it would be fetched here and then
    // overwritten by the first fetch().
    st.execute(false);
    std::vector<Row> rows;
    while (st.fetch()) {
      Row row = EmptyRow(t);
      for (size_t k = 0; k < positions.size(); ++k) {
        // One undecodable value ends the whole query with an error, and the rows read so far are
        // discarded.
        MAVREL_ASSIGN_OR_RETURN(row[positions[k]],
                                Decode(cols[positions[k]], texts[k], floats[k], inds[k]));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

Result<int64_t> CountRows(soci::session& s, const Table& t, const Query& q) {
  return Guard([&]() -> Result<int64_t> {
    Bindings b(DialectOf(s));
    // Order, limit and offset of the query are not applied, so the count covers all matching rows.
    std::string sql = "SELECT COUNT(*) FROM " + QuoteIdent(t.name()) + WhereClause(t, q, b);
    long long n = 0;
    soci::statement st(s);
    st.alloc();
    st.prepare(sql);
    st.exchange(soci::into(n));
    b.Exchange(st);
    st.define_and_bind();
    st.execute(true);
    return static_cast<int64_t>(n);
  });
}

Result<int64_t> DeleteRows(soci::session& s, const Table& t, const Query& q) {
  return Guard([&]() -> Result<int64_t> {
    Bindings b(DialectOf(s));
    // As in CountRows, a limit has no effect here, and an empty condition deletes every row of the
    // table.
    std::string sql = "DELETE FROM " + QuoteIdent(t.name()) + WhereClause(t, q, b);
    soci::statement st(s);
    st.alloc();
    st.prepare(sql);
    b.Exchange(st);
    st.define_and_bind();
    st.execute(true);
    return static_cast<int64_t>(st.get_affected_rows());
  });
}

Result<int64_t> Exec(soci::session& s, std::string_view sql, const std::vector<Value>& args) {
  return Guard([&]() -> Result<int64_t> {
    Bindings b(DialectOf(s));
    // No table is passed, so equality values are not cut to a column's length; callers comparing
    // with a shortened text must cut it themselves.
    std::string text = BindQuestionMarks(sql, args, b);
    soci::statement st(s);
    st.alloc();
    st.prepare(text);
    b.Exchange(st);
    st.define_and_bind();
    st.execute(true);
    return static_cast<int64_t>(st.get_affected_rows());
  });
}

}  // namespace mavrel::models
