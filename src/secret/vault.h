// Vault keeps named credentials as rows of the settings table: the secret `name` is the row
// "secret.<name>" (module "secret", value type "string", is_secret true) holding {"v": text},
// sealed by the Cipher. A missing secret reads as the empty text. The vault keeps no state and
// no cache: any thread may call it, and every vault over the same database sees the same rows.
// The database and the cipher are not owned and must outlive the vault.
#ifndef MAVREL_SECRET_VAULT_H_
#define MAVREL_SECRET_VAULT_H_

#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"

namespace mavrel::db {
class Database;
}

namespace mavrel::secret {

class Cipher;

// The row key prefix of vault entries.
inline constexpr std::string_view kVaultKeyPrefix = "secret.";

// The text of a stored (plain) document: invalid JSON is the text itself; an object gives its
// member "v" (absent: ""); a text is itself, null "", a number in plain decimal notation, any
// other value in its default text form.
std::string DecodeSecretBytes(std::string_view document);

class Vault {
 public:
  Vault(db::Database* database, const Cipher* cipher, const Clock* clock = nullptr);

  // The secret's text; "" and no error when there is none. A row that is not marked secret is
  // not a vault entry. A sealed value that does not open is an error.
  Result<std::string> Get(const Context& ctx, std::string_view name) const;
  // Stores the secret, replacing an earlier value. The database's error is returned unchanged.
  Status Set(const Context& ctx, std::string_view name, std::string_view value) const;

 private:
  db::Database* db_;
  const Cipher* cipher_;
  const Clock* clock_;
};

}  // namespace mavrel::secret

#endif  // MAVREL_SECRET_VAULT_H_
