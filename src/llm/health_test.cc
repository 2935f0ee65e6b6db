/*
 * Drives a health store with failures, successes and probes, then checks what it decides, what it
 * holds in memory and what it stores. The fixture gives each of its tests a temporary database, a
 * clock moved by hand and a view of channel 3 with model 30. Results are read back through the
 * store's getters, through Row for the stored rows and through Events for the log of state
 * changes. The fixture's tests run once per database engine, while the last test uses a store with
 * no database at all.
 */
#include "src/llm/health.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/db/testing.h"
#include "src/llm/errors.h"
#include "src/models/record.h"

namespace mavrel::llm {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class HealthStoreTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with a null
    // database.
    ASSERT_NE(database_, nullptr);
    store_ = std::make_unique<HealthStore>(
        HealthStore::Options{.database = database_.get(), .clock = &clock_});
    view_.channel_id = 3;
    view_.channel_model_id = 30;
  }

  std::vector<models::LLMHealthEvent> Events() {
    std::vector<models::LLMHealthEvent> out;
    Status st = database_->With([&](soci::session& s) -> Status {
      // Events written at the same clock instant tie on created_at, so to_state breaks the tie;
      // tests that index into the result rely on this order.
      MAVREL_ASSIGN_OR_RETURN(out, models::List<models::LLMHealthEvent>(
                                       s, {.order_by = "\"created_at\", \"to_state\""}));
      return OK();
    });
    // A failed read marks the test as failed but does not stop it; the caller then gets an empty
    // list.
    EXPECT_TRUE(st.has_value());
    return out;
  }

  // Reads the stored row by its id, bypassing the store's memory, so a test can tell a saved
  // change from one that was only held in memory.
  template <typename R>
  R Row(int64_t id) {
    R out;
    Status st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(out, models::Get<R>(s, {id}));
      return OK();
    });
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return out;
  }

  // Members are destroyed in reverse order of declaration, so store_ goes before the clock and the
  // database it was given as raw pointers. Keep it declared after both.
  std::unique_ptr<db::Database> database_;
  SimulatedClock clock_;
  std::unique_ptr<HealthStore> store_;
  models::ModelConfig view_;
};

TEST_P(HealthStoreTest, LadderAndProbeDelaysOverRepeatedChannelCharges) {
  view_.auto_health_enabled = true;
  // Each pair is the cool-down and the shortest probe delay after that many failures in a row. The
  // cool-down stops growing at 30 minutes from the fourth failure on; the probe delay is 15
  // seconds times the streak, capped at 120, so the ninth gives 120 and not 135.
  const std::vector<std::pair<std::chrono::seconds, std::chrono::seconds>> want = {
      {seconds(30), seconds(15)}, {minutes(2), seconds(30)}, {minutes(10), seconds(45)},
      {minutes(30), seconds(60)}, {minutes(30), seconds(75)}, {minutes(30), seconds(90)},
      {minutes(30), seconds(105)}, {minutes(30), seconds(120)}, {minutes(30), seconds(120)},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    // One second is far less than any cool-down here, so from the second round on the charge lands
    // on a channel that is still cooling. The streak must grow all the same, and the new times
    // count from this charge.
    clock_.Advance(seconds(1));
    const auto now = clock_.Now();
    FailureDecision d =
        store_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic, view_);
    EXPECT_EQ(d, (FailureDecision{true, true, "channel", "server"}));
    auto c = store_->ChannelState(3);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->failure_streak, static_cast<int64_t>(i + 1));
    EXPECT_EQ(c->state, "cooling");
    EXPECT_EQ(*c->cooldown_until, now + want[i].first) << i;
    // The probe time carries a spread of less than 5 seconds on top of the delay, so it is checked
    // as a range: the first one falls from 15 up to, but not including, 20 seconds after the
    // charge.
    EXPECT_GE(*c->next_probe_at, now + want[i].second) << i;
    EXPECT_LT(*c->next_probe_at, now + want[i].second + seconds(5)) << i;
    EXPECT_EQ(c->last_error_code, "server");
    EXPECT_EQ(c->last_error, ErrServer.message());
  }
  EXPECT_FALSE(store_->ModelState(30).has_value());  // the other scope is untouched

  // Only the first charge changed the state text.
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].from_state, "unknown");
  EXPECT_EQ(events[0].to_state, "cooling");
  EXPECT_EQ(events[0].source, "traffic");
  EXPECT_EQ(events[0].error_code, "server");
  // An event without a model id is about the channel as a whole.
  EXPECT_FALSE(events[0].channel_model_id.has_value());
  // One event was written for nine charges, yet the row holds the full streak: saving the record
  // does not depend on a change of state.
  EXPECT_EQ(Row<models::LLMChannelRuntimeState>(3).failure_streak, 9);
}

TEST_P(HealthStoreTest, DecisionsWithoutChargeOrWithoutIdsChangeNothing) {
  models::ModelConfig no_ids;
  store_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic, no_ids);
  models::ModelConfig channel_only;
  channel_only.channel_id = 4;
  // A 404 is a matter for the model, and this view names only a channel. The decision still says
  // "model", but the charge must not fall back on channel 4.
  auto d = store_->HandleModelFailure(Context::Background(),
                                      MakeLLMError(kCodeHTTP, "gone", false, 404),
                                      kSourceTraffic, channel_only);
  EXPECT_EQ(d.scope, "model");
  // The view has both ids here, so it is the kind of error alone that keeps these from being
  // charged.
  for (const Error& e : {ErrBadRequest, ErrContextLength, ErrEmptyResponse}) {
    store_->HandleModelFailure(Context::Background(), e, kSourceTraffic, view_);
  }
  // A probe that times out keeps the records as they were.
  store_->HandleModelFailure(Context::Background(), NewTimeoutError(kPhaseTotal, seconds(5)),
                             kSourceScheduler, view_);
  EXPECT_TRUE(store_->ChannelStates().empty());
  EXPECT_TRUE(store_->ModelStates().empty());
  EXPECT_TRUE(Events().empty());
}

// A call's attempt that timed out cools its model for a short, growing while; the channel is
// left alone, and a success clears the model.
// A call's time-out cools the model for a ladder of its own; past the cool-down the model
// waits for a probe, whose answer lets calls in again but keeps the streak, so the next
// time-out cools longer. Only a call's answer clears it.
TEST_P(HealthStoreTest, TrafficTimeoutsCoolTheModelUntilAProbeAnswers) {
  const Error timeout = NewTimeoutError(kPhaseReadIdle, seconds(5));
  FailureDecision d =
      store_->HandleModelFailure(Context::Background(), timeout, kSourceTraffic, view_);
  EXPECT_TRUE(d.failover);
  EXPECT_EQ(d.scope, "model");
  auto m = store_->ModelState(30);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->state, "cooling");
  EXPECT_EQ(m->last_error_code, "timeout");
  EXPECT_EQ(*m->cooldown_until, clock_.Now() + seconds(30));
  EXPECT_FALSE(store_->ChannelState(3).has_value());
  // The channel has no record at all, so the model's own cool-down is enough to shut the pair out.
  EXPECT_FALSE(store_->ModelConfigAvailable(view_));

  EXPECT_EQ(*m->next_probe_at, *m->cooldown_until);

  // The 30 second cool-down ended one second ago, and the model must still be refused.
  clock_.Advance(seconds(31));
  EXPECT_FALSE(store_->ModelConfigAvailable(view_));
  store_->RecordProbeSuccess(kSourceScheduler, 5, view_);
  EXPECT_TRUE(store_->ModelConfigAvailable(view_));
  EXPECT_EQ(store_->ModelState(30)->state, "healthy");
  EXPECT_EQ(store_->ModelState(30)->failure_streak, 1);
  // The probe left the streak at 1, so this failure makes it 2 and the cool-down goes from 30 to
  // 60 seconds. Had the probe reset the streak, it would be 30 again.
  store_->HandleModelFailure(Context::Background(), timeout, kSourceTraffic, view_);
  EXPECT_EQ(*store_->ModelState(30)->cooldown_until, clock_.Now() + seconds(60));

  store_->RecordModelSuccess(kSourceTraffic, 10, view_);
  EXPECT_EQ(store_->ModelState(30)->state, "healthy");
  EXPECT_EQ(store_->ModelState(30)->failure_streak, 0);
  EXPECT_TRUE(store_->ModelConfigAvailable(view_));
}

TEST_P(HealthStoreTest, ModelChargeCutsLongErrorsOnACodePoint) {
  std::string text = "x";
  while (text.size() < 3000) text += "é";  // two bytes each, offset by one
  Error err = MakeLLMError(kCodeHTTP, text, false, 404);
  store_->HandleModelFailure(Context::Background(), err, kSourceTraffic, view_);
  auto m = store_->ModelState(30);
  ASSERT_TRUE(m.has_value());
  // The two-byte characters start at odd offsets in the message, so one of them covers offsets 999
  // and 1000, and a cut after 1,000 bytes would keep only its first half.
  EXPECT_EQ(m->last_error.size(), 999u);  // 1,000 would split a character
  EXPECT_EQ(m->last_error, err.message().substr(0, 999));
  EXPECT_FALSE(store_->ChannelState(3).has_value());
  // No auto-health: the next probe time follows the ladder.
  EXPECT_EQ(*m->next_probe_at, clock_.Now() + seconds(30));
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].channel_id, 3);
  // A charge to the model names both ids in its event, unlike a charge to the channel.
  EXPECT_EQ(events[0].channel_model_id, 30);
  EXPECT_EQ(events[0].message, m->last_error);
  EXPECT_EQ(Row<models::LLMModelRuntimeState>(30).last_error, m->last_error);
}

TEST_P(HealthStoreTest, QuotedCredentialsNeverReachRecordOrEvent) {
  // An error that did not come through an adapter's redaction (or quotes the key another way).
  view_.api_key = "chan-key-0123456789";
  // The text quotes secrets in three forms: the channel's own key, which has no telltale shape and
  // is matched through the view's api_key, a bearer token, and a key with the sk- prefix.
  Error err = MakeLLMError(kCodeAuth,
                           R"({"error":"bad key chan-key-0123456789","auth":"Bearer tok.en/1=",)"
                           R"("hint":"sk-proj-abcdefghijklmnop"})",
                           false, 401);
  store_->HandleModelFailure(Context::Background(), err, kSourceTraffic, view_);
  auto c = store_->ChannelState(3);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->last_error,
            R"(llm error auth: {"error":"bad key [redacted]","auth":"Bearer [redacted]",)"
            R"("hint":"[redacted]"})");
  // The memory, the row and the event must all carry the same redacted text, so the redaction has
  // to come before the error is put in any of them.
  EXPECT_EQ(Row<models::LLMChannelRuntimeState>(3).last_error, c->last_error);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, c->last_error);
}

TEST_P(HealthStoreTest, SuccessHealsBothRecordsWithOneEventPerChange) {
  store_->HandleModelFailure(Context::Background(), ErrAuth, kSourceTraffic, view_);
  // Moving the clock gives the charge an earlier created_at than the healing, which keeps it first
  // in Events.
  clock_.Advance(seconds(3));
  store_->RecordModelSuccess(kSourceTraffic, 42, view_);
  for (const auto& r : {*store_->ChannelState(3)}) {
    EXPECT_EQ(r.state, "healthy");
    EXPECT_EQ(r.failure_streak, 0);
    EXPECT_FALSE(r.cooldown_until.has_value());
    EXPECT_FALSE(r.next_probe_at.has_value());
    EXPECT_EQ(r.last_latency_ms, 42);
    EXPECT_TRUE(r.last_error.empty());
    // Healing clears the error and the timers but keeps the time of the last failure.
    EXPECT_TRUE(r.last_failure_at.has_value());
  }
  // The stored row was replaced whole, a streak of 0 included.
  auto row = Row<models::LLMChannelRuntimeState>(3);
  EXPECT_EQ(row.failure_streak, 0);
  EXPECT_EQ(row.state, "healthy");
  EXPECT_FALSE(row.cooldown_until.has_value());
  EXPECT_TRUE(row.last_error_code.empty());

  auto events = Events();
  ASSERT_EQ(events.size(), 3u);  // charge, channel healed, model seen healthy
  EXPECT_EQ(events[1].from_state, "cooling");
  EXPECT_EQ(events[1].to_state, "healthy");
  EXPECT_EQ(events[2].from_state, "unknown");
  EXPECT_EQ(events[2].to_state, "healthy");
  EXPECT_TRUE(events[2].message.empty());

  // Healthy already: no save, no event, even by hand.
  store_->RecordModelSuccess(kSourceManual, 0, view_);
  EXPECT_EQ(Events().size(), 3u);
}

TEST_P(HealthStoreTest, ProbeMarkAndRestore) {
  view_.auto_health_enabled = true;
  store_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic, view_);
  const auto cooled = *store_->ChannelState(3);
  // At 20 seconds the first probe is due whatever its spread (15 to under 20), while the 30 second
  // cool-down is still running.
  clock_.Advance(seconds(20));
  HealthStore::ProbeRecords before = store_->MarkProbing(kSourceScheduler, view_);
  // MarkProbing hands back the records as they were before it touched them; the model had none, so
  // its state is empty. RestoreProbeState needs this value to undo the mark.
  EXPECT_EQ(before.channel.state, "cooling");
  EXPECT_TRUE(before.model.state.empty());
  EXPECT_EQ(store_->ChannelState(3)->state, "probing");
  EXPECT_EQ(store_->ChannelState(3)->last_probe_at, clock_.Now());
  EXPECT_EQ(store_->ModelState(30)->state, "unknown");
  EXPECT_FALSE(store_->Available(3, 30, true));

  store_->RestoreProbeState(kSourceScheduler, view_, before);
  auto restored = *store_->ChannelState(3);
  EXPECT_EQ(restored.state, "cooling");
  // The earlier probe time comes back as it was, not counted anew from the time of the restore.
  EXPECT_EQ(restored.next_probe_at, cooled.next_probe_at);
  EXPECT_EQ(store_->ModelState(30)->state, "unknown");
  std::vector<std::string> restores;
  for (const auto& e : Events()) {
    // The log also holds the charge and the marking, so the restore events are picked out by their
    // message.
    if (e.message != "probe did not change health") continue;
    EXPECT_EQ(e.from_state, "probing");
    restores.push_back(e.to_state + (e.channel_model_id ? "/model" : "/channel"));
  }
  std::sort(restores.begin(), restores.end());
  EXPECT_EQ(restores, (std::vector<std::string>{"cooling/channel", "unknown/model"}));
}

TEST_P(HealthStoreTest, LoadReadsBothTables) {
  // The two failures differ in scope, a server error for the channel and a 404 for the model, so
  // that each table has a row to load.
  store_->HandleModelFailure(Context::Background(), ErrServer, kSourceTraffic, view_);
  store_->HandleModelFailure(Context::Background(),
                             MakeLLMError(kCodeHTTP, "gone", false, 404), kSourceTraffic, view_);
  // A second store on the same database starts without the first one's memory, so what it knows
  // after Load can only come from the tables.
  HealthStore fresh({.database = database_.get(), .clock = &clock_});
  ASSERT_TRUE(fresh.Load(Context::Background()).has_value());
  ASSERT_TRUE(fresh.ChannelState(3).has_value());
  EXPECT_EQ(fresh.ChannelState(3)->state, "cooling");
  EXPECT_EQ(fresh.ModelState(30)->last_error_code, "http");
  EXPECT_FALSE(fresh.Available(3, 30, false));
}

INSTANTIATE_TEST_SUITE_P(Engines, HealthStoreTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

TEST(HealthStoreMemoryTest, ManualSourceWritesNothingWithoutDatabase) {
  HealthStore store({});
  models::ModelConfig v;
  v.channel_id = 1;
  v.channel_model_id = 2;
  // A plain error without a gateway code counts as a transport failure and is charged to the
  // channel.
  store.HandleModelFailure(Context::Background(), Error("reset by peer"), kSourceManual, v);
  EXPECT_EQ(store.ChannelState(1)->last_error_code, "transport");
  EXPECT_FALSE(store.ModelConfigAvailable(v));
  models::ModelConfig no_ids;
  // Without ids there is no record to hold against the view, so it counts as available.
  EXPECT_TRUE(store.ModelConfigAvailable(no_ids));
}

}  // namespace
}  // namespace mavrel::llm
