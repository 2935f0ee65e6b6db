/*
 * Runs the routing table against a database opened for each test, once per engine that the
 * database test helpers list. Writes go through the table under test, while Rows() reads the
 * stored records through the database handle, so a fault in Get or List cannot hide what was
 * written. A simulated clock supplies the update times, which lets a test move time forward
 * without waiting.
 */
#include "src/spine/routing_table.h"

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/db/testing.h"
#include "src/models/record.h"
#include "src/models/routing.h"

namespace mavrel::spine {
namespace {

// Written in lower case because the canonical form test stores an upper-case spelling of this id
// and expects exactly this text back.
constexpr char kChainA[] = "6f1c2d7e-1111-4000-8000-00000000000a";
constexpr char kChainB[] = "6f1c2d7e-2222-4000-8000-00000000000b";

class RoutingTableTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // A fatal assertion here makes the framework skip the test body, so no test goes on to use a
  // null database.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    table_ = NewRoutingTable(database_.get(), &clock_);
  }

  // Every stored row, read straight from the table.
  std::vector<models::RoutingEntry> Rows() {
    // A query error leaves the lambda through the macro and arrives in `st`. It is reported with
    // EXPECT because a fatal assertion cannot be used in a function that returns a value.
    std::vector<models::RoutingEntry> rows;
    auto st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::RoutingEntry>(s));
      return OK();
    });
    EXPECT_TRUE(st) << st.error().message();
    return rows;
  }

  // Members are destroyed in reverse order, so the table goes before the database and the clock it
  // was given pointers to.
  SimulatedClock clock_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<RoutingTable> table_;
};

TEST_P(RoutingTableTest, SetTwiceKeepsOneRowWithTheSecondIdAndANewerTime) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(table_->Set(ctx, "telegram:42", kChainA));
  const auto first = Rows();
  ASSERT_EQ(first.size(), 1u);

  // The comparison of times below is strict, so the clock has to move between the two writes.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(table_->Set(ctx, "telegram:42", kChainB));
  const auto second = Rows();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].key, "telegram:42");
  EXPECT_EQ(second[0].chain_id, kChainB);
  EXPECT_GT(second[0].updated_at, first[0].updated_at);

  auto got = table_->Get(ctx, "telegram:42");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::optional<std::string>(kChainB));
}

TEST_P(RoutingTableTest, MissingKeyIsNotFoundWithoutErrorBeforeAndAfterDel) {
  const Context ctx = Context::Background();
  // Two layers are checked: the Result holds no error, and the optional inside it is empty.
  auto never = table_->Get(ctx, "never-set");
  ASSERT_TRUE(never) << never.error().message();
  EXPECT_FALSE(never->has_value());

  EXPECT_TRUE(table_->Del(ctx, "never-set"));  // deleting an absent key succeeds
  ASSERT_TRUE(table_->Set(ctx, "k", kChainA));
  ASSERT_TRUE(table_->Del(ctx, "k"));
  auto gone = table_->Get(ctx, "k");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(gone->has_value());
  // Confirms that Del removed the row itself, not merely that Get no longer finds it.
  EXPECT_TRUE(Rows().empty());
}

TEST_P(RoutingTableTest, ListReturnsEveryEntry) {
  const Context ctx = Context::Background();
  auto empty = table_->List(ctx);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  // Keys that would change a statement if they were pasted into it stay plain data.
  const std::map<std::string, std::string> want = {
      {"b", kChainA},
      {"a'; DELETE FROM perception_routes; --", kChainB},
      {"\xe4\xbc\x9a\xe8\xaf\x9d:7", kChainA},
      {std::string(255, 'k'), kChainB},
  };
  // Map equality below fails on a lost, altered or extra entry, so each key must come back byte
  // for byte.
  for (const auto& [k, v] : want) ASSERT_TRUE(table_->Set(ctx, k, v));
  auto got = table_->List(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, want);
}

TEST_P(RoutingTableTest, ChainIdsAreStoredInCanonicalForm) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(table_->Set(ctx, "k", "6F1C2D7E-1111-4000-8000-00000000000A"));
  auto got = table_->Get(ctx, "k");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, std::optional<std::string>(kChainA));

  // A refused id must leave the earlier binding in place, which the next line reads back.
  EXPECT_FALSE(table_->Set(ctx, "k", "not-a-uuid"));
  EXPECT_EQ(*table_->Get(ctx, "k"), std::optional<std::string>(kChainA));
}

TEST_P(RoutingTableTest, EndedContextFailsEveryOperation) {
  // The context is cancelled before the first operation, so each call starts with one that has
  // already ended.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(table_->Set(ctx, "k", kChainA));
  EXPECT_FALSE(table_->Get(ctx, "k"));
  EXPECT_FALSE(table_->List(ctx));
  EXPECT_FALSE(table_->Del(ctx, "k"));
  // Rows() takes no context, so it can still show that the failed Set wrote nothing.
  EXPECT_TRUE(Rows().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, RoutingTableTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::spine
