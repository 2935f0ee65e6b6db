// Bringing an existing table's columns to their declared definitions: the SQLite table rebuild
// and the refusal both engines give for a stored value that the new type cannot take.
// Internal to the db package.
#ifndef MAVREL_DB_ALIGN_INTERNAL_H_
#define MAVREL_DB_ALIGN_INTERNAL_H_

#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/db/database.h"
#include "src/db/introspect.h"
#include "src/models/schema.h"

namespace soci {
class session;
}

namespace mavrel::db::internal {

// The row of `table` named by its key values, e.g. "id=p1" or "chain_id=a, sequence=3".
using RowKey = std::vector<std::pair<std::string, std::string>>;

// "table <t>, column <c>, row <key>: stored value cannot be converted to <type>". The value
// itself is never quoted: it may be anything a user stored.
Error UnconvertibleValue(const std::string& table, const std::string& column, const RowKey& row,
                         const std::string& type);

// Brings an existing SQLite table whose declared columns all exist to the declared type,
// default and nullability of each, in the caller's transaction, with foreign-key enforcement
// already off: a new table of the declared definition (columns the declarations do not know
// keep their definitions as written, clauses and defaults included), every row copied and
// converted, the old table dropped, the new one
// renamed, its indexes and triggers made again, then the table's integrity check. Rows whose
// foreign key finds no row (a table written with foreign keys off can hold them), in the table
// or in a table that refers to it, are kept and logged ("db.migrate.foreign_key_orphans").
// A table that already matches is left untouched. A value that a changed column's type cannot
// take fails with UnconvertibleValue and writes nothing.
Status AlignSQLiteTable(soci::session& s, const models::Table& t, const LogFunc& log);

}  // namespace mavrel::db::internal

#endif  // MAVREL_DB_ALIGN_INTERNAL_H_
