/*
 * Resolves a platform account to a user in two lookups: the identity row by account, then the user
 * row by the id stored in it. Resolve and LinkIdentity both look first and insert only on
 * record-not-found, so another writer can get in between. They notice this by the duplicate-key
 * error of the insert, which for an account rests on the unique index that New sets up. Each
 * database step is its own With call, so the order of the steps matters.
 */
#include "src/memory/user_manager.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "src/logging/logging.h"
#include "src/models/record.h"
#include "src/models/rows.h"
#include "src/models/schema.h"

namespace mavrel::memory {
namespace {

// The order by id makes the choice among several matching rows repeatable, which matters when the
// unique index could not be made.
models::Query IdentityQuery(std::string_view platform, std::string_view platform_user_id) {
  return models::Query{
      .where = models::QuoteIdent("platform") + " = ? AND " + models::QuoteIdent("platform_user_id") +
               " = ?",
      .args = {std::string(platform), std::string(platform_user_id)},
      .order_by = models::QuoteIdent("id"),
  };
}

// Takes a models::Value so that one helper serves both user ids, passed as strings, and the ids of
// identity rows.
models::Query IDQuery(models::Value id) {
  return models::Query{.where = models::QuoteIdent("id") + " = ?", .args = {std::move(id)}};
}

}  // namespace

Result<std::unique_ptr<UserManager>> UserManager::New(const Context& ctx, db::Database* database) {
  if (database == nullptr) return Fail("user manager: database unavailable");
  // IF NOT EXISTS lets New run again on a database that already has the index.
  const std::string sql = fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {} ({}, {})",
                                      models::QuoteIdent(kUserIdentityUniqueIndex),
                                      models::QuoteIdent("user_identities"),
                                      models::QuoteIdent("platform"),
                                      models::QuoteIdent("platform_user_id"));
  Status made = database->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, sql));
    return OK();
  });
  // The error goes to the log and not to the caller; afterwards only the flag given to the
  // constructor tells that the index is missing.
  if (!made) {
    logging::Component("memory.users")
        .Warn("users.unique_index_failed", {{"index", kUserIdentityUniqueIndex}, {"err", made.error()}});
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<UserManager>(new UserManager(database, made.has_value()));
}

Result<models::UserIdentity> UserManager::FindIdentity(const Context& ctx,
                                                       std::string_view platform,
                                                       std::string_view platform_user_id) {
  std::optional<models::UserIdentity> out;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(out, models::First<models::UserIdentity>(
                                     s, IdentityQuery(platform, platform_user_id)));
    return OK();
  }));
  // `out` holds a row here, because a failed callback has already returned its error. A missing
  // row is such an error too, and callers tell it apart with db::kRecordNotFound.
  return std::move(*out);
}

Result<models::User> UserManager::FindUser(const Context& ctx, const std::string& user_id) {
  std::optional<models::User> out;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(out, models::First<models::User>(s, IDQuery(std::string(user_id))));
    return OK();
  }));
  return std::move(*out);
}

Result<ResolvedUser> UserManager::Resolve(const Context& ctx, std::string_view platform,
                                          std::string_view platform_user_id) {
  Result<models::UserIdentity> identity = FindIdentity(ctx, platform, platform_user_id);
  // Only record-not-found may lead to creation. Going on after another error could make a second
  // user for an account that already has one.
  if (!identity && !Is(identity.error(), db::kRecordNotFound)) return Fail(identity.error());

  if (!identity) {
    // The user goes in first, under an id generated here, so that an identity visible to other
    // writers already points at a stored user.
    models::User user;
    user.id = models::NewUUID();
    MAVREL_RETURN_IF_ERROR(
        db_->With(ctx, [&](soci::session& s) { return models::Insert(s, user); }));
    models::UserIdentity fresh;
    fresh.user_id = user.id;
    fresh.platform = std::string(platform);
    fresh.platform_user_id = std::string(platform_user_id);
    Status linked = db_->With(ctx, [&](soci::session& s) { return models::Insert(s, fresh); });
    if (linked) return ResolvedUser{.user = std::move(user), .created = true};
    if (!Is(linked.error(), db::kDuplicateKey)) return Fail(linked.error());
    // Another writer made the identity first: drop the user made here and take theirs.
    MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
      // The id was generated in this call and its identity was refused, so the delete hits only
      // the row inserted above.
      MAVREL_RETURN_IF_ERROR(models::Delete<models::User>(s, IDQuery(user.id)));
      return OK();
    }));
    identity = FindIdentity(ctx, platform, platform_user_id);
    if (!identity) return Fail(identity.error());
  }

  // Reached for a known account and after a lost race; in both cases the identity came from an
  // earlier or competing writer, hence created = false.
  MAVREL_ASSIGN_OR_RETURN(models::User user, FindUser(ctx, identity->user_id));
  return ResolvedUser{.user = std::move(user), .created = false};
}

Status UserManager::SetUserName(const Context& ctx, std::string_view user_id,
                                std::string_view name) {
  return db_->With(ctx, [&](soci::session& s) -> Status {
    // Only an error is passed on; the number of rows matched is not looked at.
    MAVREL_RETURN_IF_ERROR(models::UpdateColumns(s, models::User::Schema().table(),
                                                 {{"name", models::Value{std::string(name)}}},
                                                 IDQuery(std::string(user_id))));
    return OK();
  });
}

Status UserManager::LinkIdentity(const Context& ctx, std::string_view user_id,
                                 std::string_view platform, std::string_view platform_user_id) {
  // Two rounds: an insert that loses a race against another writer's insert finds that row
  // on the second round and moves it.
  for (int round = 0; round < 2; ++round) {
    Result<models::UserIdentity> identity = FindIdentity(ctx, platform, platform_user_id);
    if (!identity && !Is(identity.error(), db::kRecordNotFound)) return Fail(identity.error());
    if (identity) {
      // The row keeps its own id and account values; user_id is the column that changes. No check
      // is made that `user_id` names a stored user.
      return db_->With(ctx, [&](soci::session& s) -> Status {
        MAVREL_RETURN_IF_ERROR(models::UpdateColumns(
            s, models::UserIdentity::Schema().table(),
            {{"user_id", models::Value{std::string(user_id)}},
             {"platform", models::Value{std::string(platform)}},
             {"platform_user_id", models::Value{std::string(platform_user_id)}}},
            IDQuery(identity->id)));
        return OK();
      });
    }
    models::UserIdentity fresh;
    fresh.user_id = std::string(user_id);
    fresh.platform = std::string(platform);
    fresh.platform_user_id = std::string(platform_user_id);
    Status inserted = db_->With(ctx, [&](soci::session& s) { return models::Insert(s, fresh); });
    // Only a duplicate key in round 0 loops. For example, if another writer inserts the account
    // after the lookup, round 0 gets the duplicate, and round 1 finds that row and updates it. A
    // duplicate in round 1 is returned as the error.
    if (inserted || !Is(inserted.error(), db::kDuplicateKey) || round == 1) return inserted;
  }
  return OK();
}

}  // namespace mavrel::memory
