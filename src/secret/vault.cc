/*
 * Writes and reads named credentials as rows of the config table, sealed on the way in and opened
 * on the way out. Set wraps the text as {"v": text}, seals that document and upserts the row. Get
 * looks the row up, opens the column when it is sealed, and hands the plain document to
 * DecodeSecretBytes, so unsealed rows are decoded the same way. Both stop early on a cancelled
 * context.
 */
#include "src/secret/vault.h"

#include <exception>

#include <soci/soci.h>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/db/database.h"
#include "src/models/config_entry.h"
#include "src/models/record.h"
#include "src/secret/cipher.h"

namespace mavrel::secret {

namespace {

// Get and Set both build the key here, so a name such as "api" leads each of them to the row
// "secret.api".
std::string RowKey(std::string_view name) {
  std::string key(kVaultKeyPrefix);
  key += name;
  return key;
}

}  // namespace

std::string DecodeSecretBytes(std::string_view document) {
  auto parsed = mavrel::json::Parse(document);
  if (!parsed) return std::string(document);
  // The pointer refers into `parsed` and moves down one level at most: {"v":{"v":1}} yields the
  // inner object in its text form, not 1.
  const nlohmann::json* v = &*parsed;
  if (v->is_object()) {
    auto it = v->find("v");
    if (it == v->end()) return "";
    v = &*it;
  }
  switch (v->type()) {
    case nlohmann::json::value_t::string:
      return v->get<std::string>();
    case nlohmann::json::value_t::null:
      return "";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v->get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Unsigned values have their own branch because 18446744073709551615 does not fit in
      // int64_t.
      return std::to_string(v->get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      // Format 'f' with precision -1 gives the shortest exact digits without an exponent, so 1e21
      // is written out in full.
      return gofmt::FormatFloat(v->get<double>(), 'f', -1);
    default:
      return gofmt::FormatValue(*v);
  }
}

Vault::Vault(db::Database* database, const Cipher* cipher, const Clock* clock)
    : db_(database), cipher_(cipher), clock_(clock != nullptr ? clock : Clock::Real()) {}

Result<std::string> Vault::Get(const Context& ctx, std::string_view name) const {
  if (auto err = ctx.Err()) return Fail(*err);
  std::string key = RowKey(name);
  std::optional<std::string> column;
  bool found = false;
  auto st = db_->With(ctx, [&](soci::session& s) -> Status {
    auto entry = models::First<models::ConfigEntry>(
        s, models::Query{.where = "\"key\" = ? AND \"is_secret\" = ?", .args = {key, true}});
    if (!entry) {
      // A missing row is a normal outcome, so the callback succeeds and leaves `found` false;
      // other errors pass through With.
      if (Is(entry.error(), models::kRecordNotFound)) return OK();
      return Fail(entry.error());
    }
    found = true;
    column = std::move(entry->value);
    return OK();
  });
  if (!st) return Fail(st.error());
  if (!found || !column.has_value()) return std::string();
  if (Cipher::IsSealedDocument(*column)) {
    // Without a cipher only sealed rows fail; unsealed ones can still be read.
    if (cipher_ == nullptr) return Fail(Errorf("read secret {}: no cipher", name));
    MAVREL_ASSIGN_OR_RETURN(std::string plain, cipher_->OpenDocument(*column));
    return DecodeSecretBytes(plain);
  }
  return DecodeSecretBytes(*column);
}

Status Vault::Set(const Context& ctx, std::string_view name, std::string_view value) const {
  if (auto err = ctx.Err()) return Fail(*err);
  nlohmann::json doc = nlohmann::json::object();
  doc["v"] = std::string(value);
  // Refusing here, before the database is touched, keeps an unsealed value from being written.
  if (cipher_ == nullptr) return Fail(Errorf("store secret {}: no cipher", name));
  MAVREL_ASSIGN_OR_RETURN(std::string sealed, cipher_->SealDocument(mavrel::json::Marshal(doc)));
  models::ConfigEntry entry{RowKey(name), std::move(sealed), "string", "secret", true,
                            clock_->Now()};
  // Columns overwritten when the row already exists; the key is left out because it identifies the
  // row.
  static const std::vector<std::string> kReplace = {"value", "value_type", "module", "is_secret",
                                                    "updated_at"};
  return db_->With(
      ctx, [&](soci::session& s) -> Status { return models::Upsert(s, entry, kReplace, clock_); });
}

}  // namespace mavrel::secret
