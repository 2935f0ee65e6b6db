/*
 * Checks what settling one attempt leaves behind in the health store and the pace board, and that
 * a probe overlapping a charge cannot erase it. A fixture joins both stores to one simulated
 * clock, so time moves only when a test advances it. The first test runs a table of outcomes
 * through SettleCall and reads every effect back from the stores and the returned value. The
 * second marks a probe, charges a timeout, settles the probe and then lets a call answer; that
 * order is what it tests.
 */
#include "src/llm/call_end.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/llm/errors.h"
#include "src/llm/health_probe.h"

namespace mavrel::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kSettlePurpose[] = "brain_thinking";
// Half of this, 15 s, is the gap given when an attempt is settled; the whole is given when the
// silence is read back.
constexpr seconds kSettleHedge(30);

struct SettleFixture {
  // The 30 s timeout cool-down outlasts the 4 s attempt of the table test, so a model charged by
  // ChargeTimeout is still unavailable when the effects are read.
  SettleFixture()
      : pace({.first_rung = seconds(30), .clock = &clock}),
        health({.clock = &clock, .timeout_cooldown = seconds(30)}) {
    // The channel and model ids differ, so a charge put on the wrong one of the two shows up in
    // the streak checks.
    candidate.channel_id = 10;
    candidate.channel_model_id = 1;
    candidate.model_id = "m1";
  }
  // A model without a record counts as streak 0, the same as one whose record is clear.
  int64_t Streak() const {
    auto m = health.ModelState(candidate.channel_model_id);
    return m ? m->failure_streak : 0;
  }
  int64_t ChannelStreak() const {
    auto c = health.ChannelState(candidate.channel_id);
    return c ? c->failure_streak : 0;
  }
  // Whether the model's silence on the purpose goes on into an attempt that starts now.
  bool Silent() const {
    const auto now = clock.SteadyNow();
    // An anchor equal to now means that no earlier silence carries over; an ongoing one puts the
    // anchor before now.
    return pace.SilenceAnchor(kSettlePurpose, candidate.channel_model_id, now, kSettleHedge) != now;
  }
  // A call's attempt that timed out, charged to the model.
  void ChargeTimeout() {
    const auto start = clock.SteadyNow();
    // Gives the attempt a real span. The clock stays at its end, so an attempt started next
    // follows with no pause, well within the 15 s gap.
    clock.Advance(seconds(10));
    SettleCall(health, pace, Context::Background(), kSettlePurpose, candidate,
               {.kind = CallEnd::kFailed,
                .error = NewTimeoutError(kPhaseFirstToken, seconds(10)),
                .start = start,
                .end = clock.SteadyNow(),
                .gap = kSettleHedge / 2});
  }

  // Declared before the two stores because both are constructed with its address; members are
  // built in this order and destroyed in reverse.
  SimulatedClock clock;
  PaceBoard pace;
  HealthStore health;
  models::ModelConfig candidate;
};

// The defaults describe an attempt that leaves no trace, so a row names only what differs. The
// last two fields come from the returned CallSettled, the others from the stores.
struct SettleEffects {
  int64_t streak = 0;          // the model's failure streak after
  int64_t channel_streak = 0;  // the channel's
  bool available = true;
  bool silent = false;
  bool demoted = false;
  int64_t lost_races = 0;
  milliseconds typical{0};
  bool failover = false;
  bool measure = false;
};

// Rows use designated initializers, which must follow the order of these fields. A row without a
// kind is a failed attempt.
struct OutcomeCase {
  std::string name;
  bool charged_before = false;  // a call on the model timed out just before
  bool caller_done = false;     // the caller cancelled the call
  CallEnd kind = CallEnd::kFailed;
  std::optional<Error> error;
  bool whole = true;
  bool overtaken = false;
  SettleEffects want;
};

TEST(SettleCallTest, EachOutcomeHasItsEffectsOnTheRecord) {
  // Shared by two rows that differ in the caller: with a live one the timeout is charged, with a
  // cancelled one the same error is not.
  const Error timeout = NewTimeoutError(kPhaseReadIdle, seconds(120));
  const std::vector<OutcomeCase> cases = {
      {.name = "a whole answer clears a charge and notes the pace",
       .charged_before = true,
       .kind = CallEnd::kAnswered,
       .want = {.typical = milliseconds(4000)}},
      {.name = "a stream's first content notes the pace; the charge waits for its end",
       .charged_before = true,
       .kind = CallEnd::kAnswered,
       .whole = false,
       .want = {.streak = 1, .available = false, .typical = milliseconds(4000)}},
      // Its pace and silence were settled at its first content.
      {.name = "a stream's end clears a charge and touches neither pace nor silence",
       .charged_before = true,
       .kind = CallEnd::kStreamFinished,
       .want = {.silent = true}},
      {.name = "a time-out is charged to the model and continues its silence",
       .error = timeout,
       .want = {.streak = 1, .available = false, .silent = true, .failover = true}},
      {.name = "a server error is charged to the channel, no silence",
       .error = ErrServer,
       .want = {.channel_streak = 1, .available = false, .failover = true}},
      {.name = "a request the model refuses is charged nothing and ends the call",
       .error = ErrBadRequest},
      {.name = "a caller's cancel charges nothing; the silence goes on",
       .caller_done = true,
       .error = timeout,
       .want = {.silent = true}},
      {.name = "a caller's cancel takes no charge back",
       .charged_before = true,
       .caller_done = true,
       .error = kCanceled,
       .want = {.streak = 1, .available = false, .silent = true}},
      {.name = "an overtaken loser charges nothing, goes behind and is measured",
       .kind = CallEnd::kLostRace,
       .overtaken = true,
       .want = {.silent = true, .demoted = true, .lost_races = 1, .measure = true}},
      {.name = "a loser started after the winner leaves no trace", .kind = CallEnd::kLostRace},
      {.name = "a lost race takes no charge back",
       .charged_before = true,
       .kind = CallEnd::kLostRace,
       .overtaken = true,
       .want = {.streak = 1,
                .available = false,
                .silent = true,
                .demoted = true,
                .lost_races = 1,
                .measure = true}},
      {.name = "a broken stream is charged and goes behind for the next call",
       .kind = CallEnd::kStreamBroken,
       .error = ErrProviderUnavailable,
       .want = {.channel_streak = 1, .available = false, .demoted = true, .failover = true}},
      {.name = "a stream its caller cancelled neither charged nor behind",
       .caller_done = true,
       .kind = CallEnd::kStreamBroken,
       .error = kCanceled},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each row keeps streaks, silences and demotions from leaking into the
    // next.
    SettleFixture f;
    if (c.charged_before) f.ChargeTimeout();
    auto [caller, cancel] = WithCancel(Context::Background());
    // Cancelled before settling, since the failure decision looks at the caller's context.
    // ChargeTimeout uses the background context, so its earlier charge is unaffected.
    if (c.caller_done) cancel();
    const auto start = f.clock.SteadyNow();
    f.clock.Advance(seconds(4));
    // All fields are filled whatever the kind; SettleCall reads just those its branch needs, so a
    // finished stream, for example, ignores the span and the gap.
    const CallSettled got = SettleCall(f.health, f.pace, caller, kSettlePurpose, f.candidate,
                                       {.kind = c.kind,
                                        .error = c.error,
                                        .took = milliseconds(4000),
                                        .whole = c.whole,
                                        .overtaken = c.overtaken,
                                        .start = start,
                                        .end = f.clock.SteadyNow(),
                                        .gap = kSettleHedge / 2});
    const SettleEffects want = c.want;
    EXPECT_EQ(f.Streak(), want.streak);
    EXPECT_EQ(f.ChannelStreak(), want.channel_streak);
    EXPECT_EQ(f.health.ModelConfigAvailable(f.candidate), want.available);
    EXPECT_EQ(f.Silent(), want.silent);
    EXPECT_EQ(f.pace.Demoted(kSettlePurpose, f.candidate.channel_model_id), want.demoted);
    EXPECT_EQ(f.pace.LostRaces(kSettlePurpose, f.candidate.channel_model_id), want.lost_races);
    // Stays zero unless the kind is kAnswered, the one branch that hands the time taken to the
    // pace board.
    EXPECT_EQ(f.pace.TypicalAnswer(kSettlePurpose, f.candidate.channel_model_id), want.typical);
    EXPECT_EQ(got.decision.failover, want.failover);
    EXPECT_EQ(got.measure, want.measure);
  }
}

// A probe that runs while a call is charged, whatever the probe brings back, leaves the
// charge standing: the streak it raised stays until a call answers.
TEST(SettleCallTest, AChargeIsNeverUndoneByAProbe) {
  struct ProbeCase {
    std::string name;
    std::optional<Error> error;
    bool stopped = false;  // the prober stopped it
    ProbeResult result;
  };
  const std::vector<ProbeCase> cases = {
      {"answered", std::nullopt, false, ProbeResult::kAnswered},
      {"unanswered", NewTimeoutError(kPhaseTotal, seconds(15)), false, ProbeResult::kMissed},
      {"refused", ErrBadRequest, false, ProbeResult::kRefused},
      {"stopped", kCanceled, true, ProbeResult::kStopped},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SettleFixture f;
    // Must come before the charge: these records date from when the streak was still 0, so simply
    // putting them back would wipe the charge out.
    HealthStore::ProbeRecords before = f.health.MarkProbing(kSourceScheduler, f.candidate);
    f.ChargeTimeout();
    // Stops the test if the charge did not land, as the checks below would then prove nothing.
    ASSERT_EQ(f.Streak(), 1);
    auto [probe_ctx, stop] = WithCancel(Context::Background());
    if (c.stopped) stop();
    EXPECT_EQ(
        SettleProbe(f.health, f.pace, probe_ctx, kSourceScheduler, f.candidate, std::move(before),
                    c.error, milliseconds(200), std::nullopt, f.clock.Now()),
        c.result);
    // Exactly 1: an answered probe does not reset the streak, and a missed one does not raise it
    // to 2.
    EXPECT_EQ(f.Streak(), 1);
    EXPECT_EQ(f.health.ModelState(f.candidate.channel_model_id)->last_error_code, "timeout");
    // Only the next call's answer clears it.
    SettleCall(f.health, f.pace, Context::Background(), kSettlePurpose, f.candidate,
               {.kind = CallEnd::kAnswered, .took = milliseconds(300)});
    // The outcome keeps the default whole = true, so a success is recorded. With false the streak
    // would stay at 1, as in the table's row for a stream's first content.
    EXPECT_EQ(f.Streak(), 0);
  }
}

}  // namespace
}  // namespace mavrel::llm
