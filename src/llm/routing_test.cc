/*
 * Checks how stored rows become ordered candidate lists, with every case run once per database
 * engine and on a simulated clock. A test writes rows through the builders, calls Reload so that
 * they enter the published snapshot, then resolves a purpose and compares model ids or inspects
 * the snapshot. Rows written after a Reload stay invisible until the next one. Failure and success
 * reports go to the same HealthStore the router reads, so they count at the next resolution
 * without a rebuild. Rotation counters live in the router, so the order of resolutions matters
 * wherever a group is involved.
 */
#include "src/llm/routing.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/db/testing.h"
#include "src/llm/errors.h"
#include "src/llm/health.h"
#include "src/llm/routing_test_util.h"

namespace mavrel::llm {
namespace {

using namespace mavrel::llm::testing;  // NOLINT
using std::chrono::seconds;

// Gives each test a fresh database, clock, health store and router. This router has no credential
// reader, so channel keys stay empty; tests that need a vault or the first-build hook make a
// router of their own.
class RoutingTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    // A fatal failure here makes gtest skip the test body, so no test runs on a null database.
    ASSERT_NE(database_, nullptr);
    health_ = std::make_unique<HealthStore>(HealthStore::Options{.clock = &clock_});
    router_ = std::make_unique<Router>(Router::Options{
        .database = database_.get(), .health = health_.get(), .clock = &clock_});
  }

  // Upstream model ids of a resolution, in order.
  std::vector<std::string> Resolve(std::string_view purpose) {
    // A real resolution, so it advances rotation counters. A failure marks the test and yields an
    // empty list; tests that expect an error call ResolveRoute themselves.
    auto r = router_->ResolveRoute(Context::Background(), purpose);
    EXPECT_TRUE(r.has_value()) << purpose << ": " << (r ? "" : r.error().message());
    std::vector<std::string> out;
    if (r) {
      for (const auto& c : r->candidates) out.push_back(c.model_id);
    }
    return out;
  }

  // Publishes the rows written so far. The ASSERT leaves only this helper, not the calling test,
  // which goes on with the previous snapshot.
  void Reload() {
    Status st = router_->Reload(Context::Background());
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // Declaration order matters: the router and the health store hold plain pointers to the members
  // above them, and members are destroyed in reverse, so the router goes first and the database
  // last.
  std::unique_ptr<db::Database> database_;
  SimulatedClock clock_;
  std::unique_ptr<HealthStore> health_;
  std::unique_ptr<Router> router_;
};

// A purpose without a route, or whose route has no candidates, is served by "default" together
// with that route's limit, budget and streaming flag.
TEST_P(RoutingTest, ChoosesOwnRouteThenDefault) {
  auto& d = *database_;
  auto ch = Put(d, Channel("c1"));
  auto m1 = Put(d, Model(ch.id, "m1"));
  auto m2 = Put(d, Model(ch.id, "m2"));
  auto m3 = Put(d, Model(ch.id, "m3"));
  auto def = Route("default", 3);
  def.use_streaming = true;
  def.total_budget_seconds = 2.5;
  def = Put(d, def);
  Put(d, ModelCandidate(def.id, 0, m1.id));
  auto own = Put(d, Route("own", 0));
  // The candidates run against the id order, m3 before m2, so the result shows that the position
  // in the route decides.
  Put(d, ModelCandidate(own.id, 0, m3.id));
  Put(d, ModelCandidate(own.id, 1, m2.id));
  // Keeps the builder's attempt limit of 8, so the 3 expected below can only come from "default".
  auto empty = Route("empty");
  empty.use_streaming = true;
  Put(d, empty);
  Reload();

  auto r = router_->ResolveRoute(Context::Background(), "own");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->max_attempts, 8);  // 0 acts as 8
  EXPECT_FALSE(r->use_streaming);
  EXPECT_EQ(r->budget, std::chrono::nanoseconds(0));
  EXPECT_EQ(Resolve("own"), (std::vector<std::string>{"m3", "m2"}));

  for (std::string_view p : {"unknown", "empty", "default"}) {
    auto f = router_->ResolveRoute(Context::Background(), p);
    ASSERT_TRUE(f.has_value()) << p;
    ASSERT_EQ(f->candidates.size(), 1u) << p;
    EXPECT_EQ(f->candidates[0].model_id, "m1");
    EXPECT_TRUE(f->use_streaming) << p;
    EXPECT_EQ(f->max_attempts, 3) << p;
    // 2.5 s stored as a fraction becomes 2,500,000,000 ns, with no rounding to whole seconds.
    EXPECT_EQ(f->budget, std::chrono::nanoseconds(2'500'000'000)) << p;
  }

  // The streaming query takes the purpose's own route even when it is empty.
  EXPECT_EQ(router_->UseStreamingForPurpose(Context::Background(), "empty"), true);
  EXPECT_EQ(router_->UseStreamingForPurpose(Context::Background(), "own"), false);
  EXPECT_EQ(router_->UseStreamingForPurpose(Context::Background(), "unknown"), true);
}

// A budget too long for the clock is no budget, as 0 is, instead of a wrapped negative one.
TEST_P(RoutingTest, BudgetPastTheClockRangeIsNoBudget) {
  auto& d = *database_;
  auto ch = Put(d, Channel("c1"));
  auto m1 = Put(d, Model(ch.id, "m1"));
  auto route = Route("long", 0);
  // 1e10 s is 1e19 ns, more than the roughly 9.22e18 a signed 64-bit count holds.
  route.total_budget_seconds = 1e10;
  route = Put(d, route);
  Put(d, ModelCandidate(route.id, 0, m1.id));
  Reload();
  auto r = router_->ResolveRoute(Context::Background(), "long");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->budget, std::chrono::nanoseconds(0));
}

// A peek shows the candidates the next resolution gives and leaves the rotation where it was.
TEST_P(RoutingTest, PeekDoesNotAdvanceTheRotation) {
  auto& d = *database_;
  auto ca = Put(d, Channel("a"));
  auto cb = Put(d, Channel("b"));
  Put(d, Model(ca.id, "A"));
  Put(d, Model(cb.id, "B"));
  auto g = Put(d, models::LLMChannelGroup{.name = "pair"});
  // Two members of equal weight in one tier make a cycle of two: A leads, then B, then A again.
  Put(d, Member(g.id, ca.id, 0, 1));
  Put(d, Member(g.id, cb.id, 0, 1));
  auto route = Put(d, Route("p"));
  Put(d, GroupCandidate(route.id, 0, g.id));
  Reload();
  for (const char* first : {"A", "B", "A"}) {
    // Repeated peeks must agree; had the first one moved the counter, the second would already
    // show the other model in front.
    for (int i = 0; i < 3; ++i) {
      auto peek = router_->PeekRoute(Context::Background(), "p");
      ASSERT_TRUE(peek.has_value());
      ASSERT_FALSE(peek->candidates.empty());
      EXPECT_EQ(peek->candidates.front().model_id, first);
    }
    // The one call per round that advances the counter, and it must give what the peeks announced.
    EXPECT_EQ(Resolve("p").front(), first);
  }
}

// An existing route without candidates ends in ErrNoModel even though m1 is enabled and usable:
// serving a model without a route is kept for when neither the purpose nor "default" has one.
// "other" has no route and so ends at the empty "default".
TEST_P(RoutingTest, EmptyRouteKeepsItselfWhenDefaultIsEmptyToo) {
  auto& d = *database_;
  auto ch = Put(d, Channel("c1"));
  Put(d, Model(ch.id, "m1"));
  Put(d, Route("default"));
  Put(d, Route("p"));
  Reload();
  for (std::string_view p : {"p", "default", "other"}) {
    auto r = router_->ResolveRoute(Context::Background(), p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_TRUE(Is(r.error(), ErrNoModel)) << p;
  }
  EXPECT_EQ(router_->UseStreamingForPurpose(Context::Background(), "nothing"), false);
}

// Walks through the three outcomes without routes: no models at all gives ErrNoModel, an available
// model gives a single candidate with one attempt, and models that are all blocked give
// ErrNoHealthyCandidate.
TEST_P(RoutingTest, WithoutAnyRouteOneAvailableModelServes) {
  auto& d = *database_;
  Reload();
  auto none = router_->ResolveRoute(Context::Background(), "p");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrNoModel));

  auto ch = Put(d, Channel("c1"));
  auto m1 = Put(d, Model(ch.id, "m1"));
  Put(d, Model(ch.id, "m2"));
  Reload();
  auto r = router_->ResolveRoute(Context::Background(), "p");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->candidates.size(), 1u);
  // Not the usual 8: there is no route to take a limit from, and just one candidate to try.
  EXPECT_EQ(r->max_attempts, 1);
  EXPECT_FALSE(r->use_streaming);
  EXPECT_EQ(r->candidates[0].route_target_type, "channel");
  EXPECT_EQ(r->candidates[0].route_candidate_position, 0);

  // Every model cooling: no healthy candidate.
  models::ModelConfig view;
  // The report names the model by its channel and channel-model ids; the other fields stay at
  // their defaults.
  view.channel_id = ch.id;
  view.channel_model_id = m1.id;
  // Only m1 is reported, yet the next resolution does not turn to m2, which sits on the same
  // channel. No Reload is needed for this to show.
  health_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic, view);
  auto cooled = router_->ResolveRoute(Context::Background(), "p");
  ASSERT_FALSE(cooled.has_value());
  EXPECT_TRUE(Is(cooled.error(), ErrNoHealthyCandidate));
}

// Covers what each kind of candidate expands to, and that repeats, the attempt limit and unusable
// rows are handled across the whole route rather than per candidate.
TEST_P(RoutingTest, AttemptLimitDeduplicationAndExpansionKinds) {
  auto& d = *database_;
  auto c1 = Put(d, Channel("c1"));
  auto c2 = Put(d, Channel("c2"));
  auto off = Channel("off");
  off.enabled = false;
  off = Put(d, off);
  // "a" and "c" share the key k1 while "b" has k2, so a channel candidate asking for k1 yields a
  // and c and leaves b out.
  auto a = Put(d, Model(c1.id, "a", "k1"));
  Put(d, Model(c1.id, "b", "k2"));
  Put(d, Model(c1.id, "c", "k1"));
  auto stale = Model(c2.id, "stale");
  stale.stale = true;
  stale = Put(d, stale);
  auto disabled = Model(c2.id, "disabled");
  disabled.enabled = false;
  disabled = Put(d, disabled);
  Put(d, Model(c2.id, "e"));
  auto on_off = Put(d, Model(off.id, "on_off"));

  auto g = Put(d, models::LLMChannelGroup{.name = "g"});
  Put(d, Member(g.id, c2.id, 0, 1));
  // Priority 9 would put this channel ahead of c2, but it is disabled and so never becomes part of
  // the group.
  Put(d, Member(g.id, off.id, 9, 1));

  auto route = Put(d, Route("keyed"));
  Put(d, ChannelCandidate(route.id, 0, c1.id, "k1"));
  Put(d, ModelCandidate(route.id, 1, a.id));       // already taken
  Put(d, ModelCandidate(route.id, 2, stale.id));   // expands to nothing
  Put(d, ModelCandidate(route.id, 3, on_off.id));  // disabled channel
  Put(d, GroupCandidate(route.id, 4, g.id));
  Put(d, GroupCandidate(route.id, 5, 9999));       // no such group
  auto all = Put(d, Route("all"));
  Put(d, ChannelCandidate(all.id, 0, c1.id));
  auto two = Put(d, Route("two", 2));
  Put(d, ChannelCandidate(two.id, 0, c1.id));
  Put(d, ChannelCandidate(two.id, 1, c2.id));
  // Both candidates expand to nothing, and there is no "default" route to fall back on.
  auto lost = Put(d, Route("lost"));
  Put(d, ModelCandidate(lost.id, 0, disabled.id));
  Put(d, GroupCandidate(lost.id, 1, 9999));
  Reload();

  // Position 0 gives a and c, position 1 repeats a, 2 and 3 give nothing, and the group at 4 adds
  // e, the one usable model of c2.
  EXPECT_EQ(Resolve("keyed"), (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(Resolve("all"), (std::vector<std::string>{"a", "b", "c"}));
  // The limit of 2 cuts inside the expansion of c1, so c never appears and c2 is not reached.
  EXPECT_EQ(Resolve("two"), (std::vector<std::string>{"a", "b"}));
  auto r = router_->ResolveRoute(Context::Background(), "lost");
  ASSERT_FALSE(r.has_value());
  // ErrNoModel and not ErrNoHealthyCandidate: a disabled model is absent from the snapshot, so
  // nothing was expanded that health could have blocked.
  EXPECT_TRUE(Is(r.error(), ErrNoModel));

  auto keyed = router_->ResolveRoute(Context::Background(), "keyed");
  ASSERT_TRUE(keyed.has_value());
  const auto& e = keyed->candidates[2];
  EXPECT_EQ(e.route_target_type, "group");
  EXPECT_EQ(e.route_group_id, g.id);
  EXPECT_EQ(e.route_group_name, "g");
  // The position is that of the route candidate, 4, not the index 2 in the resolved list.
  EXPECT_EQ(e.route_candidate_position, 4);
}

// In each priority tier the weights decide how often a member leads; the others follow it, so none
// is lost as a later candidate.
TEST_P(RoutingTest, WeightedRotationWithinTiers) {
  auto& d = *database_;
  auto ca = Put(d, Channel("a"));
  auto cb = Put(d, Channel("b"));
  auto cc = Put(d, Channel("c"));
  auto cd = Put(d, Channel("d"));
  Put(d, Model(ca.id, "A", "x"));
  Put(d, Model(cb.id, "B", "x"));
  Put(d, Model(cc.id, "C", "x"));
  Put(d, Model(cd.id, "D", "x"));
  Put(d, Model(cd.id, "D-other", "y"));
  auto g = Put(d, models::LLMChannelGroup{.name = "weighted"});
  Put(d, Member(g.id, ca.id, 0, 3));
  Put(d, Member(g.id, cb.id, 0, 1));
  auto tiers = Put(d, models::LLMChannelGroup{.name = "tiers"});
  Put(d, Member(tiers.id, cc.id, 5, 100));
  Put(d, Member(tiers.id, cd.id, 5, 1));
  Put(d, Member(tiers.id, ca.id, 10, 1));
  Put(d, Member(tiers.id, cb.id, 10, 1));
  auto route = Put(d, Route("w"));
  Put(d, GroupCandidate(route.id, 0, g.id));
  auto tr = Put(d, Route("t"));
  // Asking for the key "x" keeps "D-other", whose key is "y", out of the expansion of channel d.
  Put(d, GroupCandidate(tr.id, 0, tiers.id, "x"));
  Reload();

  // Weights 3 and 1 make a cycle of four: counts 0 to 2 put A first, 3 puts B first, and 4 starts
  // over with A.
  const std::vector<std::vector<std::string>> want = {
      {"A", "B"}, {"A", "B"}, {"A", "B"}, {"B", "A"}, {"A", "B"}};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Resolve("w"), want[i]) << i;

  // Priority 10 before 5 whatever the weights; each tier rotates on its own counter.
  EXPECT_EQ(Resolve("t"), (std::vector<std::string>{"A", "B", "C", "D"}));
  // In tier 10 the weights are 1 and 1, so the lead alternates. In tier 5 they are 100 and 1, so C
  // leads for the first hundred counts and D is not seen in front here.
  EXPECT_EQ(Resolve("t"), (std::vector<std::string>{"B", "A", "C", "D"}));
  EXPECT_EQ(Resolve("t"), (std::vector<std::string>{"A", "B", "C", "D"}));

  // Counters survive a rebuild.
  Reload();
  // Five resolutions of "w" came before, so these are counts 5, 6 and 7, places 1, 2 and 3 of the
  // cycle: A, A, B. The resolutions of "t" between them did not count, although that group shares
  // channels a and b.
  EXPECT_EQ(Resolve("w"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Resolve("w"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Resolve("w"), (std::vector<std::string>{"B", "A"}));
}

// Limits weights to 1..100 when the snapshot is built; the stored rows keep 250 and 0. With equal
// priorities the members stand in membership id order, so index 0 is channel a.
TEST_P(RoutingTest, MembershipWeightsAreClamped) {
  auto& d = *database_;
  auto ca = Put(d, Channel("a"));
  auto cb = Put(d, Channel("b"));
  auto g = Put(d, models::LLMChannelGroup{.name = "g"});
  Put(d, Member(g.id, ca.id, 0, 250));
  auto low = Put(d, Member(g.id, cb.id, 0, 5));
  low.weight = 0;
  Save(d, low);
  Reload();
  auto snap = router_->Current();
  ASSERT_NE(snap, nullptr);
  ASSERT_EQ(snap->groups.at(g.id).size(), 2u);
  EXPECT_EQ(snap->groups.at(g.id)[0].weight, 100);
  EXPECT_EQ(snap->groups.at(g.id)[1].weight, 1);
}

// Contrasts the two ways out of a block: without auto-health a model returns when its cooldown
// runs out, with it only a recorded success brings the model back, however much time passes.
TEST_P(RoutingTest, CoolingBlocksUntilCooldownEndsOrForeverWithAutoHealth) {
  auto& d = *database_;
  auto plain = Put(d, Channel("plain"));
  auto autoh = Put(d, Channel("auto", /*auto_health=*/true));
  auto p1 = Put(d, Model(plain.id, "p1"));
  Put(d, Model(plain.id, "p2"));
  auto a1 = Put(d, Model(autoh.id, "a1"));
  auto route = Put(d, Route("r"));
  Put(d, ChannelCandidate(route.id, 0, plain.id));
  Put(d, ChannelCandidate(route.id, 1, autoh.id));
  Reload();
  auto snap = router_->Current();
  // Views built from the snapshot carry the channel's auto-health flag along with the ids, as real
  // candidates do.
  const auto p1_view = LegacyModelView(0, "channel", 0, "", snap->models.at(p1.id));
  const auto a1_view = LegacyModelView(0, "channel", 0, "", snap->models.at(a1.id));

  // A rate limit on one model cools its whole channel for 30 s.
  health_->HandleModelFailure(Context::Background(), ErrRateLimit, kSourceTraffic, p1_view);
  health_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic, a1_view);
  auto r = router_->ResolveRoute(Context::Background(), "r");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNoHealthyCandidate));

  clock_.Advance(seconds(29));
  // One second short of the 30 s cooldown the channel is still blocked; the end itself, at exactly
  // 30 s, already counts as available.
  EXPECT_FALSE(router_->ResolveRoute(Context::Background(), "r").has_value());
  clock_.Advance(seconds(1));  // exactly at cooldown_until
  EXPECT_EQ(Resolve("r"), (std::vector<std::string>{"p1", "p2"}));
  EXPECT_FALSE(health_->ModelConfigAvailable(a1_view));
  clock_.Advance(std::chrono::hours(2));
  EXPECT_EQ(Resolve("r"), (std::vector<std::string>{"p1", "p2"}));
  // The stored state still reads "cooling" although p1 and p2 are served: availability compares
  // the cooldown's end with the clock, so the state alone does not tell whether a model may be
  // tried.
  EXPECT_EQ(health_->ChannelState(plain.id)->state, "cooling");

  // The success is what lets a1 back in; the two hours before it changed nothing.
  health_->RecordModelSuccess(kSourceTraffic, 12, a1_view);
  EXPECT_EQ(Resolve("r"), (std::vector<std::string>{"p1", "p2", "a1"}));

  // A 404 cools only that one model.
  health_->HandleModelFailure(Context::Background(),
                              MakeLLMError(kCodeHTTP, "no such model", false, 404),
                              kSourceTraffic, p1_view);
  // p2 stays, unlike after the rate limit, which took both models of the channel away.
  EXPECT_EQ(Resolve("r"), (std::vector<std::string>{"p2", "a1"}));
}

// Follows one channel model through Reload into the view the call path receives, then checks that
// a failed vault read leaves the published snapshot alone.
TEST_P(RoutingTest, CandidateViewAndCredentials) {
  auto& d = *database_;
  int vault_calls = 0;
  bool vault_fails = false;
  // The reader captures the two locals by reference, so they are declared before the router and
  // outlive it; flipping vault_fails changes what the next Reload sees.
  Router router(Router::Options{
      .database = database_.get(),
      .credentials = [&](const Context&, std::string_view name) -> Result<std::string> {
        ++vault_calls;
        if (vault_fails) return Fail(Error("sealed value does not open"));
        return "sk-" + std::string(name);
      },
      .clock = &clock_});
  auto ch = Channel("Main", true, "anthropic", "http://x");
  ch.credential_ref = "llm.channel.1.api_key";
  ch.extra = "[1,2]";  // not an object
  ch = Put(d, ch);
  auto m = Model(ch.id, "claude", "ck");
  m.legacy_model_config_id = 77;
  m.supports_tools = true;
  m.supports_vision = true;
  m.context_window = 200000;
  // Disagrees with the supports_vision column on purpose and holds characters that get escaped, to
  // show how the view's extra is put together.
  m.extra = R"({"z":1,"supports_vision":false,"a":"<b>"})";
  m.total_timeout_seconds = 30;
  m = Put(d, m);
  auto m2 = Put(d, Model(ch.id, "plain"));
  auto route = Put(d, Route("p"));
  Put(d, ModelCandidate(route.id, 0, m.id));
  ASSERT_TRUE(router.Reload(Context::Background()).has_value());
  // One read for the channel, although two models hang on it.
  EXPECT_EQ(vault_calls, 1);

  auto r = router.ResolveRoute(Context::Background(), "p");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(vault_calls, 1);  // resolution never reads the vault
  const models::ModelConfig& v = r->candidates.at(0);
  // The legacy id, when set, becomes the id of the view; m2 has none and shows its own
  // channel-model id further down.
  EXPECT_EQ(v.id, 77);
  EXPECT_EQ(v.provider, "anthropic");
  EXPECT_EQ(v.model_id, "claude");
  EXPECT_EQ(v.api_base, "http://x");
  EXPECT_EQ(v.api_key, "sk-llm.channel.1.api_key");
  EXPECT_TRUE(v.supports_tools);
  EXPECT_EQ(v.total_timeout_seconds, 30.0);
  EXPECT_FALSE(v.connect_timeout_seconds.has_value());
  EXPECT_EQ(v.extra,
            R"({"a":"\u003cb\u003e","context_window":200000,"supports_vision":true,"z":1})");
  EXPECT_TRUE(v.enabled);
  EXPECT_EQ(v.channel_id, ch.id);
  EXPECT_EQ(v.channel_name, "Main");
  EXPECT_TRUE(v.auto_health_enabled);
  EXPECT_EQ(v.channel_model_id, m.id);
  EXPECT_EQ(router.Current()->channels.at(ch.id).extra, nlohmann::json::object());
  EXPECT_EQ(LegacyModelView(0, "channel", 0, "", router.Current()->models.at(m2.id)).id, m2.id);

  // A failing vault read keeps the previous snapshot.
  auto before = router.Current();
  vault_fails = true;
  Status st = router.Reload(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), fmt::format("resolve credential for channel {}: sealed value "
                                              "does not open",
                                              ch.id));
  // Compares pointers, so it must be the very same snapshot object, not a rebuilt one with equal
  // contents.
  EXPECT_EQ(router.Current(), before);
}

// The hook belongs to building a missing snapshot, not to every Snapshot() call. Current() never
// builds, so it returns nullptr before the first call; the snapshot of an empty database still
// counts as one, so the second call runs nothing.
TEST_P(RoutingTest, FirstSnapshotRunsTheHookOnce) {
  int runs = 0;
  Router router(Router::Options{.database = database_.get(),
                                .clock = &clock_,
                                .before_first_build = [&](const Context&) -> Status {
                                  ++runs;
                                  return OK();
                                }});
  EXPECT_EQ(router.Current(), nullptr);
  ASSERT_TRUE(router.Snapshot(Context::Background()).has_value());
  ASSERT_TRUE(router.Snapshot(Context::Background()).has_value());
  EXPECT_EQ(runs, 1);

  // Without a database Reload does nothing, so there is still no snapshot, and resolution passes
  // on the ErrNoModel of Snapshot().
  Router no_db(Router::Options{});
  auto r = no_db.ResolveRoute(Context::Background(), "p");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrNoModel));
}

// Every TEST_P above runs once per engine that Engines() lists, with the engine's name in the test
// name.
INSTANTIATE_TEST_SUITE_P(Engines, RoutingTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::llm
