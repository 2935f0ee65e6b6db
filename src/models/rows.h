// Generic row operations over the declared tables: insert, update, upsert, select, count and
// delete on a soci::session of either engine. Rows are vectors of Values aligned with
// Table::columns(). Every value is bound; the only SQL text is built from the declarations and
// from condition fragments written in code (never from outside input).
//
// Rules applied on write:
//   - an empty uuid primary key gets a new random UUID; an auto-increment key of 0 is assigned by
//     the database; created time columns get the current time when zero, updated time columns
//     always;
//   - on insert, a zero value (false, 0, "", empty document) in a column with a default is left
//     out so the default applies -- except false in a boolean column whose default is true, which
//     is stored (a row created disabled stays disabled);
//   - a non-key text(N) value longer than N characters is cut to N characters (never inside
//     one), and a value a query matches for equality against such a column is cut the same way;
//   - an empty JSON document or UUID is written as NULL.
// The functions are thread-safe; a session is used by one thread at a time. No exception leaves
// them: database errors become Errors (duplicate keys are recognisable with Is(kDuplicateKey)).
#ifndef MAVREL_MODELS_ROWS_H_
#define MAVREL_MODELS_ROWS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/models/schema.h"
#include "src/models/value.h"

namespace soci {
class session;
}

namespace mavrel::models {

// The storage layer's record-not-found error.
extern const Error kRecordNotFound;  // "record not found"
// The cause of an error for a write that broke a primary key or unique index.
extern const Error kDuplicateKey;    // "duplicate key"

using Row = std::vector<Value>;

// A selection written in code: `where` uses "?" for each bound argument (outside quotes).
struct Query {
  std::string where;        // empty: every row
  std::vector<Value> args;  // one per "?"
  std::string order_by;     // e.g. "\"created_at\" DESC, \"id\""
  int64_t limit = -1;       // -1: no limit
  int64_t offset = 0;
};

Dialect DialectOf(soci::session& session);

// A row of zero values (NULL for optional columns) for `table`.
Row EmptyRow(const Table& table);

// Inserts `row`; generated keys and times are written back into it.
Status InsertRow(soci::session& s, const Table& t, Row& row, const Clock* clock = nullptr);
// Writes every stored column but the key and created time of the row with row's key; returns
// the number of rows changed (0 when none has that key).
Result<int64_t> UpdateRow(soci::session& s, const Table& t, Row& row, const Clock* clock = nullptr);
// Sets the given columns (and the updated time) on the rows that match `where`.
Result<int64_t> UpdateColumns(soci::session& s, const Table& t,
                              const std::vector<std::pair<std::string, Value>>& set,
                              const Query& where, const Clock* clock = nullptr);
// INSERT ... ON CONFLICT (primary key) DO UPDATE: a new row follows the insert rules; an existing
// one gets `update_columns` (empty: every inserted column but the key and created time).
Status UpsertRow(soci::session& s, const Table& t, Row& row,
                 const std::vector<std::string>& update_columns = {},
                 const Clock* clock = nullptr);
Result<std::vector<Row>> SelectRows(soci::session& s, const Table& t, const Query& q);
Result<int64_t> CountRows(soci::session& s, const Table& t, const Query& q);
Result<int64_t> DeleteRows(soci::session& s, const Table& t, const Query& q);

// Runs one statement written in code with "?" placeholders; returns the affected row count.
Result<int64_t> Exec(soci::session& s, std::string_view sql, const std::vector<Value>& args = {});

// Converts an exception thrown by SOCI (or anything else) into an Error.
Error ErrorFromException(const std::exception& e);

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_ROWS_H_
