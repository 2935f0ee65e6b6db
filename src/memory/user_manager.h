// UserManager: maps an account on a chat platform (platform name and the platform's user id) to
// one known person, a users row, through user_identities rows. It keeps no state besides the
// database handle and takes no lock; each call is a few separate statements.
//
// One user per account, also when two first messages of a new account race: the factory adds a
// unique index over (platform, platform_user_id), and Resolve inserts and, when it loses the race
// to another writer, removes its own user row and returns the winner's.
//
// Thread safety: safe for concurrent use. The database is not owned and must outlive the manager.
//
//   MAVREL_ASSIGN_OR_RETURN(auto users, UserManager::New(ctx, database));
//   MAVREL_ASSIGN_OR_RETURN(ResolvedUser r, users->Resolve(ctx, "telegram", "42"));
#ifndef MAVREL_MEMORY_USER_MANAGER_H_
#define MAVREL_MEMORY_USER_MANAGER_H_

#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/db/database.h"
#include "src/models/memory.h"

namespace mavrel::memory {

// The unique index that keeps one identity per account.
inline constexpr char kUserIdentityUniqueIndex[] = "idx_user_identity_platform_unique";

// The outcome of Resolve.
struct ResolvedUser {
  models::User user;
  bool created = false;  // the user and the identity were made by this call
};

class UserManager {
 public:
  // Makes the manager and adds the unique index over the account columns when it is missing.
  // When the index cannot be made (for instance because older rows already hold a duplicate
  // account) a warning is logged and the manager still works, without the race guard.
  static Result<std::unique_ptr<UserManager>> New(const Context& ctx, db::Database* database);

  UserManager(const UserManager&) = delete;
  UserManager& operator=(const UserManager&) = delete;

  // The user of the account, created together with its identity when the account is new.
  // Arguments are used as given (callers trim and check them). Errors of the storage layer are
  // returned unchanged; an identity whose user row is gone gives the record-not-found error.
  Result<ResolvedUser> Resolve(const Context& ctx, std::string_view platform,
                               std::string_view platform_user_id);

  // Sets the user's name. An id that matches no row changes nothing and is no error.
  Status SetUserName(const Context& ctx, std::string_view user_id, std::string_view name);

  // Points the account at `user_id`: the existing identity moves to that user, or a new identity
  // is made.
  Status LinkIdentity(const Context& ctx, std::string_view user_id, std::string_view platform,
                      std::string_view platform_user_id);

  // True when the unique index guards Resolve (for tests).
  bool TEST_unique_index() const { return unique_index_; }

 private:
  UserManager(db::Database* database, bool unique_index)
      : db_(database), unique_index_(unique_index) {}

  Result<models::UserIdentity> FindIdentity(const Context& ctx, std::string_view platform,
                                            std::string_view platform_user_id);
  Result<models::User> FindUser(const Context& ctx, const std::string& user_id);

  db::Database* const db_;
  const bool unique_index_;
};

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_USER_MANAGER_H_
