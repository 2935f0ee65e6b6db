/*
 * Keeps a persistent map from routing keys to chain ids in a database table. Each operation runs
 * as a closure on a session that the database object lends it, and results leave the closure
 * through captured locals because it returns only a status. Writes bring the chain id to canonical
 * form first, and reads return the stored text as it is.
 */
#include "src/spine/routing_table.h"

#include <utility>
#include <vector>

#include "src/base/uuid.h"
#include "src/models/record.h"
#include "src/models/routing.h"

namespace mavrel::spine {
namespace {

using models::RoutingEntry;

// The column name is quoted because KEY is a reserved word in some SQL dialects. The key is bound
// as an argument, so its characters are not read as SQL.
models::Query ByKey(const std::string& key) {
  models::Query q;
  q.where = "\"key\" = ?";
  q.args = {models::Value{key}};
  return q;
}

// Holds both pointers without owning them, so the database and the clock must outlive the table.
class PersistentRoutingTable final : public RoutingTable {
 public:
  PersistentRoutingTable(db::Database* db, const Clock* clock) : db_(db), clock_(clock) {}

  Status Del(const Context& ctx, const std::string& key) override {
    return db_->With(ctx, [&](soci::session& s) -> Status {
      // The row count is discarded, so the caller is not told whether a row was there.
      MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Delete<RoutingEntry>(s, ByKey(key)));
      (void)n;
      return OK();
    });
  }

  Result<std::optional<std::string>> Get(const Context& ctx, const std::string& key) override {
    std::optional<std::string> chain_id;
    MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
      Result<RoutingEntry> row = models::First<RoutingEntry>(s, ByKey(key));
      if (!row) {
        // A missing row is a normal answer: the call succeeds with an empty optional. Other errors
        // go back to the caller.
        if (Is(row.error(), models::kRecordNotFound)) return OK();
        return Fail(row.error());
      }
      chain_id = std::move(row->chain_id);
      return OK();
    }));
    return chain_id;
  }

  Result<std::map<std::string, std::string>> List(const Context& ctx) override {
    std::map<std::string, std::string> out;
    MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
      models::Query q;
      q.order_by = "\"key\" ASC";
      MAVREL_ASSIGN_OR_RETURN(std::vector<RoutingEntry> rows, models::List<RoutingEntry>(s, q));
      // The rows are dropped after the loop, so their strings are moved, not copied.
      for (RoutingEntry& r : rows) out[std::move(r.key)] = std::move(r.chain_id);
      return OK();
    }));
    return out;
  }

  Status Set(const Context& ctx, const std::string& key, const std::string& chain_id) override {
    // Chain ids are UUIDs; keeping their canonical text makes Get and List return what the
    // chain manager uses on both engines.
    MAVREL_ASSIGN_OR_RETURN(std::string canonical, ParseUUID(chain_id));
    // Reached only when the id parsed as a UUID; otherwise the error is returned before the
    // database is touched.
    return db_->With(ctx, [&](soci::session& s) -> Status {
      RoutingEntry entry;
      entry.key = key;
      entry.chain_id = canonical;
      // On a conflict over "key", chain_id and updated_at take the new row's values.
      return models::Upsert(s, entry, {}, clock_);
    });
  }

 private:
  db::Database* const db_;
  const Clock* const clock_;
};

}  // namespace

std::unique_ptr<RoutingTable> NewRoutingTable(db::Database* db, const Clock* clock) {
  return std::make_unique<PersistentRoutingTable>(db, clock);
}

}  // namespace mavrel::spine
