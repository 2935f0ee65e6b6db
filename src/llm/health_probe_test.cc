/*
 * Drives the prober against a fake model server, with a health store and router on a temporary
 * database, and repeats each test for every database engine. A test usually charges a failure to a
 * model, lets a probe run through the worker, ProbeNow or a direct call, and then compares the
 * stored health records with the requests the server saw. Two clocks are at work: cool-downs and
 * probe spacing follow the simulated clock, while the worker's ticks and the server's delays take
 * real time. So a short sleep gives the worker passes to run, and only Advance makes a probe due.
 */
#include "src/llm/health_probe.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/db/testing.h"
#include "src/llm/errors.h"
#include "src/llm/provider/provider.h"
#include "src/llm/routing_test_util.h"
#include "src/models/record.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::llm {
namespace {

using namespace mavrel::llm::testing;  // NOLINT
using std::chrono::seconds;

class HealthProbeTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    provider::RegisterBuiltinProviders(registry_);
    // The store, router and prober share one simulated clock, so a single Advance moves cool-down
    // ends and probe times together.
    health_ = std::make_unique<HealthStore>(
        HealthStore::Options{.database = database_.get(), .clock = &clock_});
    router_ = std::make_unique<Router>(Router::Options{
        .database = database_.get(), .health = health_.get(), .clock = &clock_});
    // No pace board is passed, so the prober makes its own on the same clock. The 20-ms tick is
    // real time: a 100-ms sleep leaves room for several passes.
    prober_ = std::make_unique<HealthProber>(HealthProber::Options{
        .router = router_.get(),
        .health = health_.get(),
        .clients = [this](const models::ModelConfig& c) -> std::shared_ptr<ModelClient> {
          // Read at each lookup, so a test can take the adapters away after the prober is built.
          if (no_clients_) return nullptr;
          return std::shared_ptr<ModelClient>(
              registry_.New(c.provider, c.api_base, c.api_key, nlohmann::json::object()));
        },
        .merge_extra = [](const std::string&) { return nlohmann::json{{"probe", true}}; },
        .clock = &clock_,
        .tick = std::chrono::milliseconds(20)});

    auto& d = *database_;
    auto ch = Channel("auto", true, "openai", fake_->BaseURL() + "/v1");
    // Below the floor of the health-check limit: max(3, 5) gives its probes 5 s.
    ch.health_check_timeout_seconds = 3;
    channel_ = Put(d, ch);
    model_ = Put(d, Model(channel_.id, "probe-model"));
    // Without auto-health, scheduled passes skip this channel's model unless a call's time-out
    // holds it back.
    plain_ = Put(d, Channel("plain", false, "openai", fake_->BaseURL() + "/v1"));
    plain_model_ = Put(d, Model(plain_.id, "plain-model"));
    // A disabled model stays out of the snapshot, which gives OperatorActions an id that exists in
    // the database but cannot be probed.
    auto off = Model(channel_.id, "off-model");
    off.enabled = false;
    off_ = Put(d, off);
    // Must follow the inserts: the prober and View see only what the loaded snapshot holds.
    ASSERT_TRUE(router_->Reload(Context::Background()).has_value());
  }

  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed early, so the prober may not exist yet.
    if (prober_) prober_->Stop();
  }

  // Builds the candidate form the health store takes, from the current snapshot. The lookup uses
  // at(), which throws for a model outside it, such as off_.
  models::ModelConfig View(int64_t id) {
    return LegacyModelView(0, "channel", 0, "", router_->Current()->models.at(id));
  }

  std::vector<models::LLMHealthEvent> Events() {
    std::vector<models::LLMHealthEvent> out;
    // A failed query leaves the lambda as an error status. It is checked with EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    Status st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(out, models::List<models::LLMHealthEvent>(s));
      return OK();
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }

  // Members are destroyed in reverse order, so the prober goes before the router, store, clock and
  // registry it points to, and the database goes last.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  provider::Registry registry_;
  bool no_clients_ = false;
  SimulatedClock clock_;
  std::unique_ptr<HealthStore> health_;
  std::unique_ptr<Router> router_;
  std::unique_ptr<HealthProber> prober_;
  models::LLMChannel channel_, plain_;
  models::LLMChannelModel model_, plain_model_, off_;
};

TEST_P(HealthProbeTest, WorkerProbesACooledModelBackToHealth) {
  // Both models get the same charge, so auto-health is the only reason one is probed and the other
  // is not.
  health_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic, View(model_.id));
  health_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic,
                              View(plain_model_.id));
  prober_->Start(Context::Background());
  prober_->Start(Context::Background());  // once only

  // Not due before next_probe_at (15 s to 20 s after the charge).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fake_->RequestCount(), 0u);
  // 20 s is the far end of the range above, so the probe is due wherever in it next_probe_at fell.
  clock_.Advance(seconds(20));
  ASSERT_TRUE(fake_->WaitForRequests(1, std::chrono::seconds(10)));
  // The request reaches the server before its answer is settled in the store. Stopping at once
  // could cancel the probe, so this polls for up to 5 s (500 times 10 ms).
  for (int i = 0; i < 500 && health_->ChannelState(channel_.id)->state != "healthy"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // With the worker ended, no later pass can change the counts and states checked below.
  prober_->Stop();
  EXPECT_EQ(health_->ChannelState(channel_.id)->state, "healthy");
  EXPECT_EQ(health_->ModelState(model_.id)->state, "healthy");
  EXPECT_EQ(fake_->RequestCount(), 1u);  // the plain channel is never probed
  EXPECT_EQ(health_->ChannelState(plain_.id)->state, "cooling");

  auto req = fake_->LastRequest().json;
  EXPECT_EQ(req["model"], "probe-model");
  ASSERT_EQ(req["messages"].size(), 1u);
  EXPECT_EQ(req["messages"][0]["role"], "user");
  EXPECT_EQ(req["messages"][0]["content"], "hello");
  EXPECT_EQ(req["probe"], true);

  // Only channel events are kept, those without a model id. They are sorted so that the comparison
  // does not depend on the order in which rows are listed.
  std::vector<std::pair<std::string, std::string>> scheduler;
  for (const auto& e : Events()) {
    if (e.source == "scheduler" && !e.channel_model_id) {
      scheduler.emplace_back(e.from_state, e.to_state);
    }
  }
  std::sort(scheduler.begin(), scheduler.end());
  EXPECT_EQ(scheduler, (std::vector<std::pair<std::string, std::string>>{
                           {"cooling", "probing"}, {"probing", "healthy"}}));
}

// A channel without auto-health is probed only for a model that a call's time-out cooled, and
// only once its cool-down is over; the probe's answer lets calls in again.
TEST_P(HealthProbeTest, ATimedOutModelWithoutAutoHealthComesBackThroughAProbe) {
  const models::ModelConfig view = View(plain_model_.id);
  // The error must be a time-out: a server error would cool the model too, but would not set the
  // hold that lets a channel without auto-health be probed.
  health_->HandleModelFailure(Context::Background(), NewTimeoutError(kPhaseFirstToken, seconds(1)),
                              kSourceTraffic, view);
  prober_->Start(Context::Background());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fake_->RequestCount(), 0u);  // cooling for 30 s yet
  clock_.Advance(seconds(31));
  EXPECT_FALSE(health_->ModelConfigAvailable(view));  // its cool-down is over, not its stall
  ASSERT_TRUE(fake_->WaitForRequests(1, std::chrono::seconds(10)));
  for (int i = 0; i < 500 && !health_->ModelConfigAvailable(view); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  prober_->Stop();
  EXPECT_TRUE(health_->ModelConfigAvailable(view));
  // A probe's answer lifts the hold but keeps the time-out's streak; it takes a successful call to
  // clear that.
  EXPECT_EQ(health_->ModelState(plain_model_.id)->failure_streak, 1);
  EXPECT_EQ(fake_->LastRequest().json["messages"][0]["content"], "hello");
}

// ProbeNow probes the unavailable models at once, each at most once in ten seconds, and leaves
// the available ones alone.
TEST_P(HealthProbeTest, ProbeNowProbesTheUnavailableOnesAtMostOnceInTenSeconds) {
  // The charge is no time-out and the channel has no auto-health, so the worker's own passes leave
  // this model alone and each request counted here comes from ProbeNow.
  health_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic,
                              View(plain_model_.id));
  const std::vector<RuntimeModel> models = {router_->Current()->models.at(model_.id),
                                            router_->Current()->models.at(plain_model_.id)};
  prober_->ProbeNow(models);  // before Start: nothing
  prober_->Start(Context::Background());
  // Waits for the nth request and then for its result to be stored; without the second wait, the
  // next charge could land while the probe is still being settled.
  auto probed = [&](size_t n) {
    EXPECT_TRUE(fake_->WaitForRequests(n, std::chrono::seconds(10)));
    for (int i = 0; i < 500 && health_->ChannelState(plain_.id)->state != "healthy"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  prober_->ProbeNow(models);
  probed(1);
  EXPECT_EQ(health_->ChannelState(plain_.id)->state, "healthy");
  EXPECT_NE(fake_->LastRequest().json["model"], "probe-model");

  health_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic,
                              View(plain_model_.id));
  prober_->ProbeNow(models);
  // Real time passes but the simulated clock stands still, so for the pace board no time has gone
  // by since the last probe.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(fake_->RequestCount(), 1u);  // asked less than ten seconds ago
  clock_.Advance(seconds(10));
  prober_->ProbeNow(models);
  probed(2);
  prober_->Stop();
  EXPECT_EQ(fake_->RequestCount(), 2u);
}

TEST_P(HealthProbeTest, OutcomesOfOneProbe) {
  const RuntimeModel& model = router_->Current()->models.at(model_.id);
  struct Case {
    std::string name;
    std::vector<fakes::Script> scripts;
    bool ok;
    std::string channel_state;  // after the probe; the channel was cooling before
    int64_t channel_streak;
    // An empty response is tried once more within the same probe, so one probe sends one or two
    // requests.
    size_t requests;
  };
  // Each case starts at streak 1. An answer on the second try heals the channel and clears the
  // streak to 0. Two empty responses (blank text counts as empty) and a 400 are failures without a
  // charge, so the streak stays 1. A 500 is charged, which makes it 2.
  const std::vector<Case> cases = {
      {"empty then answer", {{.text = ""}, {.text = "hi"}}, true, "healthy", 0, 2},
      {"empty twice", {{.text = " "}, {.text = ""}}, false, "cooling", 1, 2},
      {"bad request", {{.status = 400}}, false, "cooling", 1, 1},
      {"server error", {{.status = 500}}, false, "cooling", 2, 1},
  };
  for (const auto& c : cases) {
    // The success wipes what the previous case left, so the failure after it always brings the
    // streak to exactly 1.
    health_->RecordModelSuccess(kSourceTraffic, 1, View(model_.id));
    health_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic,
                                View(model_.id));
    auto before = *health_->ChannelState(channel_.id);
    fake_->Reset();
    for (const auto& s : c.scripts) fake_->Enqueue(s);
    // Called directly, the probe skips StartProbe, so the pace board's spacing cannot hold back
    // the later cases.
    auto out = prober_->ProbePhysicalModel(Context::Background(), kSourceScheduler, model);
    EXPECT_EQ(!out.error.has_value(), c.ok) << c.name;
    EXPECT_EQ(fake_->RequestCount(), c.requests) << c.name;
    auto after = *health_->ChannelState(channel_.id);
    EXPECT_EQ(after.state, c.channel_state) << c.name;
    EXPECT_EQ(after.failure_streak, c.channel_streak) << c.name;
    // Selects the failures without a charge: the probe's own mark must be undone, down to the old
    // probe time.
    if (c.channel_state == "cooling" && c.channel_streak == 1) {
      EXPECT_EQ(after.next_probe_at, before.next_probe_at) << c.name;  // restored
    }
  }
}

// A model a call's time-out held back is probed under the limits its calls have, not the
// channel's health-check limit; a probe it does not answer is repeated on the pace ladder, not
// at every pass; a probe that fails otherwise ends the hold at the cool-down's end.
TEST_P(HealthProbeTest, ProbesOfAModelHeldForATimeOut) {
  // Declared before the prober, which keeps a plain pointer to it, so it outlives the prober.
  PaceBoard pace({.first_rung = seconds(30)});
  // The prober's callback captures this by reference, so changing it later changes the limits of
  // the next probe.
  LLMTimeoutConfig traffic{.connect_timeout_seconds = 5, .first_token_timeout_seconds = 10,
                           .total_timeout_seconds = 10};
  HealthProber prober(
      {.router = router_.get(),
       .health = health_.get(),
       .clients = [this](const models::ModelConfig& c) -> std::shared_ptr<ModelClient> {
         return std::shared_ptr<ModelClient>(
             registry_.New(c.provider, c.api_base, c.api_key, nlohmann::json::object()));
       },
       .clock = &clock_,
       .pace = &pace,
       .traffic_limits = [&](const models::ModelConfig&, std::string_view) { return traffic; }});
  const RuntimeModel& model = router_->Current()->models.at(plain_model_.id);
  const models::ModelConfig view = View(plain_model_.id);
  // Puts the model back into a fresh time-out hold. The success first clears the earlier streak;
  // the pace board is not touched, so its count of misses carries on.
  auto hold = [&] {
    health_->RecordModelSuccess(kSourceTraffic, 1, view);
    health_->HandleModelFailure(Context::Background(),
                                NewTimeoutError(kPhaseFirstToken, seconds(1)), kSourceTraffic,
                                view);
    fake_->Reset();
  };

  // Slower than the 5-s health-check limit, within the calls' limits: it comes back.
  hold();
  fake_->Enqueue({.text = "hi", .latency = std::chrono::milliseconds(5500)});
  // No purpose is given, so the hold alone makes ProbeLimits take the calls' limits instead of the
  // health-check limit.
  auto slow = prober.ProbePhysicalModel(Context::Background(), kSourceScheduler, model);
  EXPECT_FALSE(slow.error.has_value()) << slow.error->message();
  EXPECT_TRUE(health_->ModelConfigAvailable(view));

  // No answer within the calls' limits (here 1 s), then a refused connection: held, and not
  // due again before the ladder's next rung.
  traffic.first_token_timeout_seconds = traffic.total_timeout_seconds = 1;
  hold();
  fake_->Enqueue({.stall_before_headers = true, .max_stall = seconds(5)});
  auto silent = prober.ProbePhysicalModel(Context::Background(), kSourceScheduler, model);
  ASSERT_TRUE(silent.error.has_value());
  auto held = *health_->ModelState(plain_model_.id);
  EXPECT_EQ(held.last_error_code, "timeout");
  EXPECT_FALSE(health_->ModelConfigAvailable(view));
  // The first miss defers the probe by the first rung, set to 30 s above.
  EXPECT_GE(held.next_probe_at, clock_.Now() + seconds(30));
  // Changing a copy leaves the router's snapshot as it is. Nothing is expected to listen at the
  // new address, so the connection is refused, which counts as no answer just as a time-out does.
  auto refused_model = model;
  refused_model.channel.config.api_base = "http://127.0.0.1:1/v1";
  auto refused = prober.ProbePhysicalModel(Context::Background(), kSourceScheduler, refused_model);
  ASSERT_TRUE(refused.error.has_value());
  held = *health_->ModelState(plain_model_.id);
  EXPECT_EQ(held.last_error_code, "timeout");
  EXPECT_GE(held.next_probe_at, clock_.Now() + seconds(60));  // the second miss in a row

  // The provider answers with an error: no longer a stall only a probe can lift.
  hold();
  fake_->Enqueue({.status = 400});
  // An error status is still an answer, so the hold is released and the stored code changes from
  // the time-out to the failure's own.
  auto refusedHello = prober.ProbePhysicalModel(Context::Background(), kSourceScheduler, model);
  ASSERT_TRUE(refusedHello.error.has_value());
  auto released = *health_->ModelState(plain_model_.id);
  EXPECT_EQ(released.state, "cooling");
  EXPECT_EQ(released.last_error_code, "bad_request");
  EXPECT_FALSE(health_->ModelConfigAvailable(view));  // until its cool-down ends
  // Past the 30-s cool-down, calls are let in with no further probe, unlike for a model still held
  // for a time-out.
  clock_.Advance(seconds(31));
  EXPECT_TRUE(health_->ModelConfigAvailable(view));
}

TEST_P(HealthProbeTest, MissingAdapterChargesTheChannel) {
  no_clients_ = true;
  auto out = prober_->ProbePhysicalModel(Context::Background(), kSourceManual,
                                         router_->Current()->models.at(model_.id));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->message(), "no provider registered for protocol openai");
  // Timing starts only after the client lookup, so a probe that ends there reports no elapsed
  // time.
  EXPECT_EQ(out.elapsed, std::chrono::nanoseconds(0));
  auto c = *health_->ChannelState(channel_.id);
  EXPECT_EQ(c.state, "cooling");
  EXPECT_EQ(c.last_error_code, "transport");
}

TEST_P(HealthProbeTest, CanceledProbeRestoresTheRecords) {
  health_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic, View(model_.id));
  auto before = *health_->ChannelState(channel_.id);
  fake_->Enqueue({.stall_before_headers = true});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels only once the request has reached the server, so the records are already marked as
  // probing and there is a mark to take back.
  std::thread canceller([&, c = cancel] {
    fake_->WaitForRequests(1, std::chrono::seconds(10));
    c();
  });
  auto out = prober_->ProbePhysicalModel(ctx, kSourceScheduler,
                                         router_->Current()->models.at(model_.id));
  // Joined before the first ASSERT: returning from the test with a joinable thread would terminate
  // the program.
  canceller.join();
  ASSERT_TRUE(out.error.has_value());
  auto after = *health_->ChannelState(channel_.id);
  EXPECT_EQ(after.state, "cooling");
  // A canceled probe is not charged, so the streak is still the 1 from the call's failure.
  EXPECT_EQ(after.failure_streak, 1);
  EXPECT_EQ(after.next_probe_at, before.next_probe_at);
}

TEST_P(HealthProbeTest, OperatorActions) {
  auto missing = prober_->ProbeModel(Context::Background(), off_.id);
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->message(), fmt::format("channel model {} not found", off_.id));
  EXPECT_TRUE(missing.result.is_null());
  Status cleared = prober_->ClearCooldown(Context::Background(), 9999);
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message(), "channel model 9999 not found");

  fake_->Enqueue({.status = 500});
  auto failed = prober_->ProbeModel(Context::Background(), model_.id);
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.result["ok"], false);
  EXPECT_EQ(failed.result["channel_model_id"], model_.id);
  EXPECT_TRUE(failed.result.contains("latency_ms"));
  EXPECT_EQ(failed.result["error"], failed.error->message());
  EXPECT_EQ(health_->ChannelState(channel_.id)->state, "cooling");

  // The clock has not moved since the failed probe, yet this one runs: ProbeModel probes whatever
  // ticket StartProbe gives it.
  auto ok = prober_->ProbeModel(Context::Background(), model_.id);
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.result["ok"], true);
  EXPECT_FALSE(ok.result.contains("error"));
  EXPECT_EQ(health_->ChannelState(channel_.id)->state, "healthy");

  // Clearing a healthy model writes nothing; clearing a cooled one heals it by hand.
  const size_t events = Events().size();
  ASSERT_TRUE(prober_->ClearCooldown(Context::Background(), model_.id).has_value());
  EXPECT_EQ(Events().size(), events);
  health_->HandleModelFailure(Context::Background(), ErrAuth, kSourceTraffic, View(model_.id));
  ASSERT_TRUE(prober_->ClearCooldown(Context::Background(), model_.id).has_value());
  EXPECT_EQ(health_->ChannelState(channel_.id)->state, "healthy");
  // ClearCooldown sends no request and records a success with a latency of 0.
  EXPECT_EQ(health_->ChannelState(channel_.id)->last_latency_ms, 0);
  // Only the clearing by hand goes straight from cooling to healthy. The operator's successful
  // probe passes through probing first, so its events are not counted.
  int manual_heals = 0;
  for (const auto& e : Events()) {
    if (e.source == "manual" && e.from_state == "cooling" && e.to_state == "healthy") {
      ++manual_heals;
    }
  }
  EXPECT_EQ(manual_heals, 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, HealthProbeTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::llm
