/*
 * Keeps settings in the mavrel_config table, running each operation inside the database's With,
 * which hands the lambda a session. Load and List run their own SELECTs and turn exceptions into a
 * failed Status inside the lambda, while Upsert and Delete go through the models helpers. What is
 * read leaves the lambda through a captured local, returned only once With reports success.
 * Manager::New wraps such a store in a Manager.
 */
#include "src/config/database_store.h"

#include <exception>

#include <soci/soci.h>

#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/models/config_entry.h"
#include "src/models/record.h"

namespace mavrel::config {

namespace {

// The value column as text on both engines (a JSON column on PostgreSQL).
constexpr char kLoadSQL[] =
    "SELECT CAST(value AS TEXT) FROM mavrel_config WHERE key = :key LIMIT 1";
constexpr char kListSQL[] = "SELECT key, CAST(value AS TEXT) FROM mavrel_config";

}  // namespace

Result<std::optional<StoredValue>> DatabaseStore::Load(const Context& ctx, std::string_view key) {
  std::optional<StoredValue> out;
  // soci binds a std::string by reference, so the key is copied into a local that outlives the
  // statement.
  std::string k(key);
  auto st = db_->With(ctx, [&](soci::session& s) -> Status {
    try {
      std::string value;
      soci::indicator ind = soci::i_ok;
      soci::statement stmt = (s.prepare << kLoadSQL, soci::use(k, "key"), soci::into(value, ind));
      stmt.execute(false);
      if (stmt.fetch()) {
        // No row leaves out empty, while a row whose value is NULL gives a present, default-built
        // StoredValue, so a caller can tell an absent key from a stored null.
        out = ind == soci::i_null ? StoredValue() : StoredValue(std::move(value));
      }
      return OK();
    } catch (const std::exception& e) {
      return Fail(models::ErrorFromException(e));
    }
  });
  if (!st) return Fail(st.error());
  return out;
}

Status DatabaseStore::Upsert(const Context& ctx, const StoredRow& row) {
  models::ConfigEntry entry{row.key,    row.value,     row.value_type,
                            row.module, row.is_secret, row.updated_at};
  // Every column is replaced, is_secret included: a false flag is left out of the insert (it is
  // the column default), so only naming it here clears an earlier true.
  static const std::vector<std::string> kReplace = {"value", "value_type", "module", "is_secret",
                                                    "updated_at"};
  return db_->With(ctx,
                   [&](soci::session& s) -> Status { return models::Upsert(s, entry, kReplace); });
}

Status DatabaseStore::Delete(const Context& ctx, std::string_view key) {
  return db_->With(ctx, [&](soci::session& s) -> Status {
    auto n = models::Delete<models::ConfigEntry>(
        s, models::Query{.where = "\"key\" = ?", .args = {std::string(key)}});
    if (!n) return Fail(n.error());
    return OK();
  });
}

Result<std::vector<std::pair<std::string, StoredValue>>> DatabaseStore::List(const Context& ctx) {
  std::vector<std::pair<std::string, StoredValue>> out;
  auto st = db_->With(ctx, [&](soci::session& s) -> Status {
    try {
      std::string key, value;
      soci::indicator key_ind = soci::i_ok, value_ind = soci::i_ok;
      soci::statement stmt =
          (s.prepare << kListSQL, soci::into(key, key_ind), soci::into(value, value_ind));
      stmt.execute(false);
      while (stmt.fetch()) {
        // Load and Delete find a row by comparing key for equality, which a NULL key never
        // satisfies, so such a row is left out of the list.
        if (key_ind == soci::i_null) continue;
        // The value is copied, not moved as in Load, because soci fills the same string again on
        // the next fetch.
        out.emplace_back(key, value_ind == soci::i_null ? StoredValue() : StoredValue(value));
      }
      return OK();
    } catch (const std::exception& e) {
      return Fail(models::ErrorFromException(e));
    }
  });
  if (!st) return Fail(st.error());
  return out;
}

std::unique_ptr<Manager> Manager::New(db::Database* database, const secret::Cipher* cipher,
                                      ManagerOptions options) {
  return std::make_unique<Manager>(std::make_unique<DatabaseStore>(database), cipher,
                                   std::move(options));
}

}  // namespace mavrel::config
