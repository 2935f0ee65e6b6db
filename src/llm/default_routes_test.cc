/*
 * Runs the default-route functions against a temporary database, once for each engine the test
 * helpers list. The tests put channels, models and routes in place, call EnsureDefaultAssignments
 * or ReplaceDirectRoute, then read the rows back through Routes and Candidates. Row order matters:
 * models are stored so that the lowest id is the expected primary, and routes are compared in id
 * order.
 */
#include "src/llm/default_routes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/llm/errors.h"
#include "src/llm/routing_test_util.h"
#include "src/models/record.h"

namespace mavrel::llm {
namespace {

using namespace mavrel::llm::testing;  // NOLINT

// Holds one database and a router reading from it. The router keeps a raw pointer to the database,
// so database_ is declared first and destroyed last.
class DefaultRoutesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    // The fatal assertion ends SetUp before a null database reaches the router.
    ASSERT_NE(database_, nullptr);
    router_ = std::make_unique<Router>(Router::Options{.database = database_.get()});
  }

  Status Ensure() {
    return EnsureDefaultAssignments(Context::Background(), database_.get(), *router_, log_);
  }

  std::vector<models::LLMPurposeRoute> Routes() {
    std::vector<models::LLMPurposeRoute> out;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(
          out, models::List<models::LLMPurposeRoute>(s, {.order_by = "\"id\""}));
      return OK();
    }).has_value());
    return out;
  }

  // (channel-model id, position, enabled) of a route's candidates in position order.
  std::vector<std::tuple<int64_t, int64_t, bool>> Candidates(int64_t route_id) {
    std::vector<models::LLMRouteCandidate> rows;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::LLMRouteCandidate>(
                                        s, {.where = "\"purpose_route_id\" = ?",
                                            .args = {route_id},
                                            .order_by = "\"position\""}));
      return OK();
    }).has_value());
    std::vector<std::tuple<int64_t, int64_t, bool>> out;
    for (const auto& r : rows) {
      // A candidate without a channel model shows up as id 0, which no expected row uses.
      out.emplace_back(r.channel_model_id.value_or(0), r.position, r.enabled);
    }
    return out;
  }

  std::unique_ptr<db::Database> database_;
  std::unique_ptr<Router> router_;
  logging::Logger log_ = logging::Component("llm");
};

// Covers both the choice of the primary and the values of freshly created routes. The disabled and
// the stale model are stored ahead of "m8", so picking simply the lowest id would fail the test,
// and "m9" shows that a later usable model on an enabled channel does not win.
TEST_P(DefaultRoutesTest, EveryBuiltinPurposeGetsThePrimaryModel) {
  auto& d = *database_;
  auto off = Channel("off");
  off.enabled = false;
  off = Put(d, off);
  auto on = Put(d, Channel("on"));
  auto disabled = Model(on.id, "m3");
  disabled.enabled = false;
  Put(d, disabled);
  auto stale = Model(on.id, "m5");
  stale.stale = true;
  Put(d, stale);
  auto primary = Put(d, Model(off.id, "m8"));  // on a disabled channel: still the primary
  Put(d, Model(on.id, "m9"));

  ASSERT_TRUE(Ensure().has_value());
  auto routes = Routes();
  ASSERT_EQ(routes.size(), 17u);
  for (size_t i = 0; i < routes.size(); ++i) {
    // Purposes are ensured in array order and Routes sorts by id, so index i names the same
    // purpose in both.
    EXPECT_EQ(routes[i].purpose, kBuiltinPurposes[i]);
    EXPECT_TRUE(routes[i].enabled);
    EXPECT_EQ(routes[i].max_attempts, 8);
    EXPECT_EQ(routes[i].all_cooling_policy, "fail_fast");
    // A new route gets false because the repair passes no streaming flag.
    EXPECT_FALSE(routes[i].use_streaming);
    EXPECT_EQ(Candidates(routes[i].id),
              (std::vector<std::tuple<int64_t, int64_t, bool>>{{primary.id, 0, true}}));
  }
  // The snapshot was rebuilt; the primary's channel is off, so nothing resolves yet.
  ASSERT_NE(router_->Current(), nullptr);
  auto r = router_->ResolveRoute(Context::Background(), "brain_thinking");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNoModel));

  // A second run writes nothing.
  ASSERT_TRUE(Ensure().has_value());
  // Finding 17 routes and a single candidate again shows that the second run neither adds routes
  // nor appends candidates.
  EXPECT_EQ(Routes().size(), 17u);
  EXPECT_EQ(Candidates(routes[0].id).size(), 1u);
}

// Sets up three routes: one disabled with a good candidate, one enabled whose only candidate is
// off, and one enabled with an enabled candidate. The first two must end up on m1, the lowest id,
// although their candidates named m2; the third must not change.
TEST_P(DefaultRoutesTest, RepairsDisabledAndEmptyRoutesOnly) {
  auto& d = *database_;
  auto ch = Put(d, Channel("c"));
  auto m1 = Put(d, Model(ch.id, "m1"));
  auto m2 = Put(d, Model(ch.id, "m2"));
  auto disabled = Route("brain_thinking");
  disabled.enabled = false;
  disabled.use_streaming = true;
  disabled = Put(d, disabled);
  Put(d, ModelCandidate(disabled.id, 0, m2.id));
  auto empty = Put(d, Route("tool_multimodal"));
  auto off_candidate = ModelCandidate(empty.id, 0, m2.id);
  off_candidate.enabled = false;
  Put(d, off_candidate);
  auto dangling = Put(d, Route("default"));
  // No model has id 4242. The route still counts as served, because the check looks at candidate
  // rows and not at the models behind them.
  Put(d, ModelCandidate(dangling.id, 0, 4242));

  ASSERT_TRUE(Ensure().has_value());
  auto routes = Routes();
  ASSERT_EQ(routes.size(), 17u);
  // Index 0 is "brain_thinking", the first route stored above; the repair reused its row, so its
  // id and place did not change.
  EXPECT_TRUE(routes[0].enabled);
  EXPECT_TRUE(routes[0].use_streaming);  // kept
  using Rows = std::vector<std::tuple<int64_t, int64_t, bool>>;
  EXPECT_EQ(Candidates(disabled.id), (Rows{{m1.id, 0, true}}));
  EXPECT_EQ(Candidates(empty.id), (Rows{{m1.id, 0, true}}));
  EXPECT_EQ(Candidates(dangling.id), (Rows{{4242, 0, true}}));  // left alone
}

TEST_P(DefaultRoutesTest, NoModelIsAWarningAndWritesNothing) {
  ASSERT_TRUE(Ensure().has_value());
  EXPECT_TRUE(Routes().empty());
  // The function returns before Reload when there is no primary model, so the router never got a
  // snapshot.
  EXPECT_EQ(router_->Current(), nullptr);
}

TEST_P(DefaultRoutesTest, ReplaceDirectRoute) {
  auto& d = *database_;
  auto ch = Put(d, Channel("c"));
  auto m5 = Put(d, Model(ch.id, "m5", "k5"));
  auto m7 = Put(d, Model(ch.id, "m7"));
  using Rows = std::vector<std::tuple<int64_t, int64_t, bool>>;

  // Both ids are zero, so nothing is left after filtering and the call fails before it opens a
  // transaction.
  Status none = ReplaceDirectRoute(Context::Background(), d, "p", {0, 0}, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrNoModel));
  EXPECT_TRUE(Routes().empty());

  // The zero and the repeated m5 drop out, leaving m5 at position 0 and m7 at position 1 with no
  // gap.
  ASSERT_TRUE(
      ReplaceDirectRoute(Context::Background(), d, "p", {m5.id, 0, m5.id, m7.id}, true)
          .has_value());
  auto routes = Routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_TRUE(routes[0].use_streaming);
  EXPECT_EQ(Candidates(routes[0].id), (Rows{{m5.id, 0, true}, {m7.id, 1, true}}));

  // No flag keeps use_streaming; a missing model leaves the route as it was.
  ASSERT_TRUE(ReplaceDirectRoute(Context::Background(), d, "p", {m7.id}, std::nullopt).has_value());
  EXPECT_TRUE(Routes()[0].use_streaming);
  EXPECT_EQ(Candidates(routes[0].id), (Rows{{m7.id, 0, true}}));
  // m5 is valid and comes first, so its candidate is already inserted when 999 fails. The checks
  // below thus prove a rollback of the flag change, the delete and that insert.
  Status missing = ReplaceDirectRoute(Context::Background(), d, "p", {m5.id, 999}, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), db::kRecordNotFound));
  EXPECT_TRUE(Routes()[0].use_streaming);
  EXPECT_EQ(Candidates(routes[0].id), (Rows{{m7.id, 0, true}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, DefaultRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::llm
