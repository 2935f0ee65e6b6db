/*
 * Runs UserManager against a temporary database, once for each engine that the db test helpers
 * list. Tests act through the manager's methods and then read the tables directly, so that
 * leftover or doubled rows show up as well as wrong return values. The cases cover creation,
 * racing first messages, naming, linking, a missing user row, a repeated New and a cancelled
 * context.
 */
#include "src/memory/user_manager.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/models/record.h"
#include "src/models/schema.h"

namespace mavrel::memory {
namespace {

// Gives each test a fresh database and a manager whose unique index is in place. SetUp insists on
// the index, because New succeeds without it and the race test would then lack its guard.
class UserManagerTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    auto users = UserManager::New(ctx_, database_.get());
    ASSERT_TRUE(users.has_value()) << users.error().message();
    users_ = std::move(*users);
    ASSERT_TRUE(users_->TEST_unique_index());
  }

  // Reads all rows of one table in id order, bypassing the manager. On a storage error it records
  // a test failure and returns an empty vector.
  template <typename R>
  std::vector<R> All() {
    std::vector<R> out;
    Status st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(out, models::List<R>(s, {.order_by = models::QuoteIdent("id")}));
      return OK();
    });
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return out;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<db::Database> database_;
  // Declared after database_ and so destroyed before it, as the manager keeps a plain pointer to
  // the database.
  std::unique_ptr<UserManager> users_;
};

TEST_P(UserManagerTest, FirstMessageCreatesOneUserAndIdentityThenFindsThem) {
  auto first = users_->Resolve(ctx_, "telegram", "42");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_FALSE(first->user.name.has_value());
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(first->user.id.size(), 36u);

  auto second = users_->Resolve(ctx_, "telegram", "42");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->user.id, first->user.id);

  // Same user id on another platform is another account.
  auto other = users_->Resolve(ctx_, "feishu", "42");
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->created);
  EXPECT_NE(other->user.id, first->user.id);

  auto identities = All<models::UserIdentity>();
  ASSERT_EQ(identities.size(), 2u);
  // All sorts by id, so the identity inserted first, the telegram one, is expected at index 0.
  EXPECT_EQ(identities[0].user_id, first->user.id);
  EXPECT_EQ(identities[0].platform, "telegram");
  EXPECT_EQ(identities[0].platform_user_id, "42");
  EXPECT_FALSE(identities[0].platform_user_name.has_value());
  EXPECT_EQ(All<models::User>().size(), 2u);
}

TEST_P(UserManagerTest, RacingFirstMessagesCreateOneUser) {
  constexpr int kThreads = 8;
  std::vector<std::string> ids(kThreads);
  std::atomic<int> created{0};
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The threads spin until `go` is set, so that their first lookups overlap as much as possible
    // and several of them may try to insert.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto r = users_->Resolve(ctx_, "discord", "race-account");
      if (!r) {
        ++failures;
        ADD_FAILURE() << r.error().message();
        return;
      }
      if (r->created) ++created;
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed.
      ids[i] = r->user.id;
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  // Losers of the race must have deleted the user they inserted; a leftover would make this count
  // larger than 1.
  EXPECT_EQ(All<models::User>().size(), 1u);
  EXPECT_EQ(All<models::UserIdentity>().size(), 1u);
}

TEST_P(UserManagerTest, SetUserName) {
  auto r = users_->Resolve(ctx_, "telegram", "7");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(users_->SetUserName(ctx_, r->user.id, "Alice").has_value());
  // Resolve reads the user row anew, so the stored name is seen here.
  auto again = users_->Resolve(ctx_, "telegram", "7");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->user.name.value_or(""), "Alice");

  // An id that matches no row is no error and changes nothing.
  EXPECT_TRUE(users_->SetUserName(ctx_, "00000000-0000-4000-8000-000000000000", "Bob").has_value());
  auto users = All<models::User>();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].name.value_or(""), "Alice");
}

TEST_P(UserManagerTest, LinkIdentityMovesOrCreatesTheAccount) {
  auto a = users_->Resolve(ctx_, "telegram", "1");
  auto b = users_->Resolve(ctx_, "telegram", "2");
  ASSERT_TRUE(a.has_value() && b.has_value());

  // An account linked to A moves to B: one identity, pointing to B.
  ASSERT_TRUE(users_->LinkIdentity(ctx_, b->user.id, "telegram", "1").has_value());
  auto moved = users_->Resolve(ctx_, "telegram", "1");
  ASSERT_TRUE(moved.has_value());
  EXPECT_FALSE(moved->created);
  EXPECT_EQ(moved->user.id, b->user.id);

  // A new account is inserted for the given user.
  ASSERT_TRUE(users_->LinkIdentity(ctx_, a->user.id, "feishu", "ou_9").has_value());
  auto linked = users_->Resolve(ctx_, "feishu", "ou_9");
  ASSERT_TRUE(linked.has_value());
  EXPECT_FALSE(linked->created);
  EXPECT_EQ(linked->user.id, a->user.id);

  // Counting the rows shows that the link updated the identity in place instead of adding a second
  // one for the account.
  int for_telegram_1 = 0;
  for (const auto& i : All<models::UserIdentity>()) {
    if (i.platform == "telegram" && i.platform_user_id == "1") ++for_telegram_1;
  }
  EXPECT_EQ(for_telegram_1, 1);
  // The three are telegram 1, telegram 2 and feishu ou_9.
  EXPECT_EQ(All<models::UserIdentity>().size(), 3u);
}

TEST_P(UserManagerTest, IdentityWithoutUserRowIsRecordNotFound) {
  // LinkIdentity does not check the user id, which makes it a simple way to store an identity
  // without a user.
  ASSERT_TRUE(users_->LinkIdentity(ctx_, "11111111-1111-4111-8111-111111111111", "slack", "U1")
                  .has_value());
  // The identity is found, so Resolve creates nothing, and the error comes from the user lookup
  // that follows.
  auto r = users_->Resolve(ctx_, "slack", "U1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), db::kRecordNotFound)) << r.error().message();
}

TEST_P(UserManagerTest, NewIsIdempotentOverAnExistingIndex) {
  // SetUp has already made the index, so this second call must accept it and still report the
  // guard as present.
  auto again = UserManager::New(ctx_, database_.get());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->TEST_unique_index());
}

TEST_P(UserManagerTest, StorageErrorsAreReturned) {
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancelled before the call, so the first lookup already fails. That error is not
  // record-not-found, so Resolve must return it without inserting a user, which the empty table
  // confirms.
  cancel();
  auto r = users_->Resolve(ctx, "telegram", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().message();
  EXPECT_TRUE(All<models::User>().empty());
}

// The name generator puts the engine's name in each test's name, so a failure shows which engine
// it belongs to.
INSTANTIATE_TEST_SUITE_P(Engines, UserManagerTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
