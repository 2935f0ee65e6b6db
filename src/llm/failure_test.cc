/*
 * Pins the failure rules as exact tables: which decision an error leads to, how long a streak
 * cools, when the next probe is due and which label a record shows. Every function under test
 * takes its inputs as arguments, so no store, database or real clock is involved. The cool-down
 * ladders and the probe delay meet in HealthStore, which feeds them its failure streak, so a
 * changed number here changes how long real candidates stay out of use.
 */
#include "src/llm/failure.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/llm/errors.h"

namespace mavrel::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// One row of the decision table. `want` is compared as a whole, so a row fixes the flags, the
// scope and the code together; the second flag is `cooldown`, which is why the rows that set it
// also name a scope.
struct DecisionCase {
  std::string name;
  std::optional<Error> err;
  FailureDecision want;
};

TEST(DecideFailureTest, Table) {
  const Error plain("connection refused");
  const std::vector<DecisionCase> cases = {
      {"no error", std::nullopt, {}},
      {"timeout phase", NewTimeoutError(kPhaseFirstToken, seconds(30)),
       {true, false, "", "timeout"}},
      {"wrapped timeout", Wrap(NewTimeoutError(kPhaseConnect, seconds(5)), "model x/y failed"),
       {true, false, "", "timeout"}},
      {"deadline exceeded", Wrap(kDeadlineExceeded, "post"), {true, false, "", "timeout"}},
      {"canceled", Wrap(kCanceled, "post"), {false, false, "", "canceled"}},
      {"context_length", ErrContextLength, {true, false, "", "context_length"}},
      {"bad_request", ErrBadRequest, {false, false, "", "bad_request"}},
      {"auth", ErrAuth, {true, true, "channel", "auth"}},
      {"rate_limit", Wrap(ErrRateLimit, "model a/b failed"), {true, true, "channel", "rate_limit"}},
      {"server", ErrServer, {true, true, "channel", "server"}},
      {"provider_unavailable", ErrProviderUnavailable,
       {true, true, "channel", "provider_unavailable"}},
      {"empty_response", ErrEmptyResponse, {true, false, "", "empty_response"}},
      {"404 http", MakeLLMError(kCodeHTTP, "not found", false, 404), {true, true, "model", "http"}},
      {"retryable other", MakeLLMError("weird", "x", true, 409), {true, true, "model", "weird"}},
      {"other code", MakeLLMError(kCodeHTTP, "teapot", false, 418), {false, false, "", "http"}},
      {"no_model", ErrNoModel, {false, false, "", "no_model"}},
      {"not an LLMError", plain, {true, true, "channel", "transport"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideFailure(Context::Background(), c.err), c.want) << c.name;
  }
}

// The context is judged before the error: ErrServer alone would cool the channel, but under a
// cancelled context it must charge nothing, because the caller gave up. With no error at all the
// decision stays empty even then.
TEST(DecideFailureTest, DoneContextIsCanceledWhateverTheError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  for (const Error& e : {ErrServer, ErrRateLimit, Error("transport")}) {
    EXPECT_EQ(DecideFailure(ctx, e), (FailureDecision{false, false, "", "canceled"}))
        << e.message();
  }
  EXPECT_EQ(DecideFailure(ctx, std::nullopt), FailureDecision{});
}

TEST(CooldownTest, Ladder) {
  // Streaks 0 and 1 share the first rung, and everything from 4 up stays at 30 minutes.
  const std::vector<std::pair<int64_t, seconds>> cases = {
      {0, seconds(30)},  {1, seconds(30)},  {2, minutes(2)},
      {3, minutes(10)},  {4, minutes(30)},  {9, minutes(30)},
  };
  for (auto [streak, want] : cases) EXPECT_EQ(CooldownFor(streak), want) << streak;
}

TEST(CooldownTest, TimeoutLadderIsShortAndCapped) {
  using std::chrono::seconds;
  // The time doubles from streak 1 on: 30, 60, 120, 240, and then 480 is cut to 300. Streak 50
  // would be 30000 ms times 2^49, more than a signed 64-bit count holds, so the cap has to survive
  // large streaks.
  const std::pair<int64_t, seconds> steps[] = {{0, seconds(30)},  {1, seconds(30)},
                                               {2, seconds(60)},  {3, seconds(120)},
                                               {4, seconds(240)}, {5, seconds(300)},
                                               {50, seconds(300)}};
  for (const auto& [streak, want] : steps) EXPECT_EQ(TimeoutCooldownFor(streak), want) << streak;
}

TEST(ProbeDelayTest, AutoHealthStepsOfFifteenSecondsCappedAtEight) {
  // The streak is clamped to 1 through 8 and multiplied by 15 seconds, so -1 gives 15, 5 gives 75
  // and 12 gives 120.
  const std::vector<std::pair<int64_t, seconds>> cases = {
      {-1, seconds(15)}, {0, seconds(15)}, {1, seconds(15)},  {2, seconds(30)},
      {5, seconds(75)},  {8, seconds(120)}, {12, seconds(120)},
  };
  for (auto [streak, want] : cases) {
    EXPECT_EQ(ProbeDelay(true, streak, milliseconds(0)), want) << streak;
    // Jitter is added after the cap: streak 12 with 4999 ms gives 124.999 seconds, not 120.
    EXPECT_EQ(ProbeDelay(true, streak, milliseconds(4999)), want + milliseconds(4999)) << streak;
  }
}

TEST(ProbeDelayTest, RandomJitterStaysBelowFiveSeconds) {
  for (int i = 0; i < 200; ++i) {
    // Leaving out the jitter argument makes the function draw one itself, hence the range check
    // over many draws.
    milliseconds d = ProbeDelay(true, 1);
    ASSERT_GE(d, seconds(15));
    ASSERT_LT(d, seconds(20));
  }
}

TEST(ProbeDelayTest, WithoutAutoHealthFollowsTheLadder) {
  // The 123 ms must not show in the result: without auto-health the delay equals CooldownFor, so
  // the probe falls due as the cool-down ends.
  EXPECT_EQ(ProbeDelay(false, 1, milliseconds(123)), seconds(30));
  EXPECT_EQ(ProbeDelay(false, 3), minutes(10));
  EXPECT_EQ(ProbeDelay(false, 6), minutes(30));
}

TEST(HealthStatusLabelTest, Table) {
  // A fixed instant keeps the one-second offsets exact on both sides of the boundary.
  const auto now = std::chrono::system_clock::time_point(seconds(1000));
  const auto past = now - seconds(1);
  const auto future = now + seconds(1);
  struct Case {
    std::string state;
    std::optional<std::chrono::system_clock::time_point> until;
    bool auto_health;
    std::string want;
    // Rows that leave out the code get one that is not a time-out and so exercise the ordinary
    // cool-down labels.
    std::string code = "server";
  };
  const std::vector<Case> cases = {
      {"cooling", past, false, "degraded"},
      // Held back for a call's time-out: whatever the cool-down says, a probe must answer.
      {"cooling", past, false, "blocked", "timeout"},
      {"cooling", future, true, "blocked", "timeout"},
      {"probing", past, false, "blocked", "timeout"},
      {"healthy", std::nullopt, false, "healthy", "timeout"},
      {"cooling", now, false, "cooling"},  // only after the instant
      {"cooling", future, false, "cooling"},
      {"cooling", past, true, "cooling"},
      {"cooling", std::nullopt, false, "cooling"},
      {" healthy\n", std::nullopt, false, "healthy"},
      {"probing", past, false, "probing"},
      {"", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HealthStatusLabel(c.state, c.until, c.auto_health, now, c.code), c.want)
        << c.state << " " << c.code;
  }
}

}  // namespace
}  // namespace mavrel::llm
