// Typed records over the generic row operations. A record type R declares its table once, as a
// Mapping<R> that names each field's column (type, keys, indexes, default, JSON treatment)
// beside the member that holds it; the DDL, the migration and the conversions to and from
// rows and JSON all come from that one declaration.
//
//   const Mapping<Chain>& Chain::Schema() {
//     static const Mapping<Chain> m("chains", {
//         {Col("id", ColumnType::kUuid).PrimaryKey(), &Chain::id}, ...});
//     return m;
//   }
//   MAVREL_RETURN_IF_ERROR(models::Insert(session, chain));
//   auto main = models::First<Chain>(session, {.where = "\"is_main\" = ?", .args = {true}});
//
// Mappings are immutable after construction and safe to share; the functions are thread-safe
// for distinct sessions.
#ifndef MAVREL_MODELS_RECORD_H_
#define MAVREL_MODELS_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/models/rows.h"
#include "src/models/schema.h"
#include "src/models/value.h"

namespace mavrel::models {

template <typename R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, int64_t R::*,
                            std::optional<int64_t> R::*, double R::*, std::optional<double> R::*,
                            bool R::*, std::optional<bool> R::*, Time R::*,
                            std::optional<Time> R::*>;

template <typename R>
struct Field {
  Column column;
  Member<R> member;
};

namespace internal {

template <typename T>
Value ToValue(const T& x) {
  return Value{x};
}
template <typename T>
Value ToValue(const std::optional<T>& x) {
  return x ? Value{*x} : Value{};
}

template <typename T>
void FromValue(const Value& v, T& out) {
  if (const T* p = std::get_if<T>(&v)) {
    out = *p;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (const double* d = std::get_if<double>(&v)) out = static_cast<int64_t>(*d);
    else if (const bool* b = std::get_if<bool>(&v)) out = *b ? 1 : 0;
    else out = 0;
  } else if constexpr (std::is_same_v<T, double>) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) out = static_cast<double>(*i);
    else out = 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (const int64_t* i = std::get_if<int64_t>(&v)) out = *i != 0;
    else out = false;
  } else {
    out = T{};
  }
}
template <typename T>
void FromValue(const Value& v, std::optional<T>& out) {
  if (IsNull(v)) {
    out.reset();
  } else {
    T x{};
    FromValue(v, x);
    out = std::move(x);
  }
}

// A JSON rendering of one column value (documents embedded as JSON, times as RFC 3339).
nlohmann::ordered_json ValueToJSON(const Column& c, const Value& v);
std::vector<Column> ColumnsOf(const std::vector<Column>& cols);

}  // namespace internal

template <typename R>
class Mapping {
 public:
  Mapping(std::string table, std::vector<Field<R>> fields)
      : table_(std::move(table), Columns(fields)) {
    for (auto& f : fields) members_.push_back(f.member);
  }

  const Table& table() const { return table_; }

  Row ToRow(const R& r) const {
    Row row;
    row.reserve(members_.size());
    for (const auto& m : members_) {
      row.push_back(std::visit([&](auto p) { return internal::ToValue(r.*p); }, m));
    }
    return row;
  }

  void FromRow(const Row& row, R* r) const {
    for (size_t i = 0; i < members_.size() && i < row.size(); ++i) {
      if (!table_.columns()[i].stored) continue;
      std::visit([&](auto p) { internal::FromValue(row[i], r->*p); }, members_[i]);
    }
  }

  // The record as a JSON object, keys equal to the column names in declared order; fields
  // marked omit-empty are left out when null, zero or empty, never-serialised ones always.
  nlohmann::ordered_json ToJSON(const R& r) const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    Row row = ToRow(r);
    const auto& cols = table_.columns();
    for (size_t i = 0; i < cols.size(); ++i) {
      const Column& c = cols[i];
      if (c.json == JSONKey::kNever) continue;
      if (c.json == JSONKey::kOmitEmpty && IsZero(row[i])) continue;
      out[c.name] = internal::ValueToJSON(c, row[i]);
    }
    return out;
  }

 private:
  static std::vector<Column> Columns(const std::vector<Field<R>>& fields) {
    std::vector<Column> cols;
    for (const auto& f : fields) cols.push_back(f.column);
    return cols;
  }

  Table table_;
  std::vector<Member<R>> members_;
};

// Inserts `r`; generated keys and times are written back into it.
template <typename R>
Status Insert(soci::session& s, R& r, const Clock* clock = nullptr) {
  const auto& m = R::Schema();
  Row row = m.ToRow(r);
  MAVREL_RETURN_IF_ERROR(InsertRow(s, m.table(), row, clock));
  m.FromRow(row, &r);
  return OK();
}

// Writes every column of `r` by its primary key; fails with kRecordNotFound when no row has it.
template <typename R>
Status Update(soci::session& s, R& r, const Clock* clock = nullptr) {
  const auto& m = R::Schema();
  Row row = m.ToRow(r);
  MAVREL_ASSIGN_OR_RETURN(int64_t n, UpdateRow(s, m.table(), row, clock));
  if (n == 0) return Fail(kRecordNotFound);
  m.FromRow(row, &r);
  return OK();
}

// Inserts `r`, or on a key conflict updates `update_columns` (empty: every written column).
template <typename R>
Status Upsert(soci::session& s, R& r, const std::vector<std::string>& update_columns = {},
              const Clock* clock = nullptr) {
  const auto& m = R::Schema();
  Row row = m.ToRow(r);
  MAVREL_RETURN_IF_ERROR(UpsertRow(s, m.table(), row, update_columns, clock));
  m.FromRow(row, &r);
  return OK();
}

template <typename R>
Result<std::vector<R>> List(soci::session& s, const Query& q = {}) {
  const auto& m = R::Schema();
  MAVREL_ASSIGN_OR_RETURN(auto rows, SelectRows(s, m.table(), q));
  std::vector<R> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) m.FromRow(rows[i], &out[i]);
  return out;
}

// The first row of the query (limit 1); kRecordNotFound when there is none.
template <typename R>
Result<R> First(soci::session& s, Query q = {}) {
  q.limit = 1;
  MAVREL_ASSIGN_OR_RETURN(auto rows, List<R>(s, q));
  if (rows.empty()) return Fail(kRecordNotFound);
  return std::move(rows.front());
}

// The row whose primary key columns equal `key` (in declared order).
template <typename R>
Result<R> Get(soci::session& s, std::vector<Value> key) {
  const auto& t = R::Schema().table();
  Query q;
  for (const Column* c : t.PrimaryKey()) {
    if (!q.where.empty()) q.where += " AND ";
    q.where += QuoteIdent(c->name) + " = ?";
  }
  q.args = std::move(key);
  return First<R>(s, std::move(q));
}

template <typename R>
Result<int64_t> Count(soci::session& s, const Query& q = {}) {
  return CountRows(s, R::Schema().table(), q);
}

template <typename R>
Result<int64_t> Delete(soci::session& s, const Query& q) {
  return DeleteRows(s, R::Schema().table(), q);
}

template <typename R>
nlohmann::ordered_json ToJSON(const R& r) {
  return R::Schema().ToJSON(r);
}

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_RECORD_H_
