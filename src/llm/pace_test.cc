#include "src/llm/pace.h"

#include <chrono>

#include <gtest/gtest.h>

namespace mavrel::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kBrain[] = "brain_thinking";
constexpr char kCompress[] = "context_compression";

models::ModelConfig Candidate(int64_t model) {
  models::ModelConfig c;
  c.channel_model_id = model;
  return c;
}

std::vector<int64_t> Ids(const std::vector<models::ModelConfig>& cs) {
  std::vector<int64_t> out;
  for (const auto& c : cs) out.push_back(c.channel_model_id);
  return out;
}

// A silence carries over only while the silent attempts follow each other, and only on its
// own purpose: a caller that cancels and asks again at once keeps the model's first start, one
// that comes back later starts afresh, and an answer ends the silence of its purpose alone.
TEST(PaceBoardTest, SilenceCarriesOverPerPurposeOnlyWhileAttemptsFollowEachOther) {
  SimulatedClock clock;
  PaceBoard pace({.clock = &clock});
  const auto t0 = clock.SteadyNow();
  const seconds gap(15);
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 7, t0, gap), t0);  // nothing known
  pace.Silent(kBrain, 7, t0, t0 + seconds(10), gap);
  pace.Silent(kBrain, 7, t0 + seconds(10), t0 + seconds(20), gap);
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 7, t0 + seconds(20), gap), t0);
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 7, t0 + seconds(40), gap), t0 + seconds(40));  // late
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 8, t0 + seconds(20), gap), t0 + seconds(20));  // other model
  EXPECT_EQ(pace.SilenceAnchor(kCompress, 7, t0 + seconds(20), gap), t0 + seconds(20));
  // An answer on another purpose leaves the brain's silence as it is.
  pace.Answered(kCompress, 7, seconds(90));
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 7, t0 + seconds(20), gap), t0);
  pace.Answered(kBrain, 7, milliseconds(400));
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 7, t0 + seconds(20), gap), t0 + seconds(20));
  pace.Silent(kBrain, 0, t0, t0 + seconds(1), gap);  // no channel model: nothing kept
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 0, t0 + seconds(1), gap), t0 + seconds(1));
}

// The race delay fits the model's typical answer on the purpose, within one and kRaceDelayCap
// hedge delays; one answer far off the others does not set it, old answers drop out, and a
// silent run its callers cut short races at the plain hedge delay.
TEST(PaceBoardTest, RaceDelayFollowsTheTypicalRecentAnswerOfItsPurposeWithinTheCap) {
  const seconds hedge(30);
  struct Case {
    std::string name;
    std::vector<seconds> brain_answers;  // a minute apart
    std::vector<seconds> other_answers;  // compression's
    seconds age;                         // time after the last answer
    bool cut_silence = false;            // a pre-empted silent attempt after them
    seconds want;
  };
  const std::vector<Case> cases = {
      {"nothing known", {}, {}, seconds(0), false, hedge},
      {"fast answers", {seconds(2), seconds(3)}, {}, seconds(0), false, hedge},
      {"a 40-s model", {seconds(40)}, {}, seconds(0), false, seconds(60)},
      {"one 100-s answer among fast ones", {seconds(2), seconds(100), seconds(3)}, {}, seconds(0),
       false, hedge},
      {"slow answers are capped", {seconds(100), seconds(120)}, {}, seconds(0), false,
       hedge * kRaceDelayCap},
      {"another purpose's slow answers", {}, {seconds(90), seconds(90)}, seconds(0), false, hedge},
      {"aged answers say nothing", {seconds(40)}, {}, seconds(11 * 60), false, hedge},
      {"a silence its callers cut", {seconds(40)}, {}, seconds(0), true, hedge},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SimulatedClock clock;
    PaceBoard pace({.clock = &clock});
    for (seconds s : tc.brain_answers) {
      pace.Answered(kBrain, 5, s);
      clock.Advance(seconds(60));
    }
    for (seconds s : tc.other_answers) pace.Answered(kCompress, 5, s);
    clock.Advance(tc.age);
    if (tc.cut_silence) {
      const auto now = clock.SteadyNow();
      pace.Silent(kBrain, 5, now - seconds(10), now, hedge, /*cut_by_caller=*/true);
    }
    EXPECT_EQ(pace.RaceDelay(kBrain, 5, hedge), tc.want);
  }
  SimulatedClock clock;
  PaceBoard pace({.clock = &clock});
  EXPECT_EQ(pace.RaceDelay(kBrain, 5, seconds(0)), seconds(0));  // never raced
}

// Each race lost in a row keeps the model behind the others longer, up to ten first rungs; a
// call it answers ends the run. A broken stream puts it behind for the next call only.
TEST(PaceBoardTest, OrderPutsDemotedModelsBehindOnTheirPurpose) {
  SimulatedClock clock;
  PaceBoard pace({.first_rung = milliseconds(1000), .clock = &clock});
  EXPECT_EQ(pace.Rung(1), milliseconds(1000));
  EXPECT_EQ(pace.Rung(2), milliseconds(2000));
  EXPECT_EQ(pace.Rung(5), milliseconds(10000));
  EXPECT_EQ(pace.Rung(9), milliseconds(10000));
  const std::vector<models::ModelConfig> route = {Candidate(3), Candidate(4), Candidate(5)};
  EXPECT_EQ(Ids(pace.Order(kBrain, route)), (std::vector<int64_t>{3, 4, 5}));
  pace.LostRace(kBrain, 3);
  EXPECT_EQ(Ids(pace.Order(kBrain, route)), (std::vector<int64_t>{4, 5, 3}));
  EXPECT_EQ(Ids(pace.Order(kCompress, route)), (std::vector<int64_t>{3, 4, 5}));  // per purpose
  clock.Advance(milliseconds(1001));
  EXPECT_EQ(Ids(pace.Order(kBrain, route)), (std::vector<int64_t>{3, 4, 5}));
  pace.LostRace(kBrain, 3);
  EXPECT_EQ(pace.LostRaces(kBrain, 3), 2);
  clock.Advance(milliseconds(1500));
  EXPECT_TRUE(pace.Demoted(kBrain, 3));  // the second rung is longer
  pace.Answered(kBrain, 3, milliseconds(5));
  EXPECT_FALSE(pace.Demoted(kBrain, 3));
  EXPECT_EQ(pace.LostRaces(kBrain, 3), 0);

  pace.BrokeStream(kBrain, 4);
  EXPECT_EQ(Ids(pace.Order(kBrain, route, /*peek=*/true)), (std::vector<int64_t>{3, 5, 4}));
  EXPECT_EQ(Ids(pace.Order(kBrain, route)), (std::vector<int64_t>{3, 5, 4}));
  EXPECT_EQ(Ids(pace.Order(kBrain, route)), (std::vector<int64_t>{3, 4, 5}));  // used up
}

// One rule spaces the probes nobody waits for: none while one is in flight, the next after
// kProbeSpacing once one was answered or refused, further up the ladder with each one left
// unanswered. Only a measuring probe's answer reaches a purpose's pace, and no probe ends a
// call's silence.
TEST(PaceBoardTest, ProbesAreDueOnTheLadderAndChangeOnlyWhatTheyMeasured) {
  SimulatedClock clock;
  PaceBoard pace({.first_rung = seconds(30), .clock = &clock});
  EXPECT_TRUE(pace.ProbeDue(3));
  ProbeTicket t = pace.StartProbe(3);
  ASSERT_NE(t, 0u);
  EXPECT_FALSE(pace.ProbeDue(3));
  EXPECT_TRUE(pace.ProbeInFlight(3));
  EXPECT_EQ(pace.StartProbe(3), 0u);  // in flight
  pace.ProbeEnded(3, ProbeResult::kMissed);
  pace.ProbeReleased(3, t);
  EXPECT_FALSE(pace.ProbeInFlight(3));
  EXPECT_EQ(pace.ProbeMisses(3), 1);
  clock.Advance(seconds(29));
  EXPECT_EQ(pace.StartProbe(3), 0u);
  clock.Advance(seconds(1));
  t = pace.StartProbe(3);
  ASSERT_NE(t, 0u);
  pace.ProbeEnded(3, ProbeResult::kMissed);
  pace.ProbeReleased(3, t);
  clock.Advance(seconds(59));
  EXPECT_FALSE(pace.ProbeDue(3));  // the second rung
  clock.Advance(seconds(1));
  EXPECT_TRUE(pace.ProbeDue(3));

  const auto now = clock.SteadyNow();
  pace.Silent(kBrain, 3, now - seconds(5), now, seconds(15));
  pace.ProbeEnded(3, ProbeResult::kAnswered, seconds(4));
  EXPECT_EQ(pace.ProbeMisses(3), 0);
  EXPECT_FALSE(pace.ProbeDue(3));
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 3, now, seconds(15)), now - seconds(5));
  EXPECT_EQ(pace.TypicalAnswer(kBrain, 3), milliseconds(0));
  clock.Advance(kProbeSpacing);
  EXPECT_TRUE(pace.ProbeDue(3));
  pace.ProbeEnded(3, ProbeResult::kAnswered, seconds(40), kBrain);
  EXPECT_EQ(pace.TypicalAnswer(kBrain, 3), seconds(40));
  EXPECT_EQ(pace.TypicalAnswer(kCompress, 3), milliseconds(0));
  EXPECT_NE(pace.StartProbe(0), 0u);  // no channel model: nothing to space
}

// While a caller waits for a model, its probes start kProbeSpacing apart whatever the ladder
// says; one in flight holds the next back only until it has run past the caller's limits; the
// operator's probe always starts. Probes nobody waits for keep to the ladder meanwhile.
TEST(PaceBoardTest, ProbesACallerWaitsForAreSpacedEvenlyAndAnAbandonedOneHoldsNothing) {
  SimulatedClock clock;
  PaceBoard pace({.first_rung = seconds(30), .clock = &clock});
  const ProbeAsk waiting{.waiting = seconds(10)};
  // Four misses in a row: the ladder says 4 min.
  for (int i = 0; i < 4; ++i) {
    const ProbeTicket t = pace.StartProbe(3, {.force = true});
    pace.ProbeEnded(3, ProbeResult::kMissed);
    pace.ProbeReleased(3, t);
  }
  EXPECT_FALSE(pace.ProbeDue(3));
  EXPECT_EQ(pace.StartProbe(3, waiting), 0u);  // the last one started just now
  clock.Advance(kProbeSpacing);
  EXPECT_FALSE(pace.ProbeDue(3));
  const ProbeTicket first = pace.StartProbe(3, waiting);
  ASSERT_NE(first, 0u);
  // Still within the caller's limits: one at a time.
  clock.Advance(seconds(9));
  EXPECT_EQ(pace.StartProbe(3, waiting), 0u);
  // Past them (a probe under longer limits, or a request the provider holds open): given up.
  clock.Advance(seconds(1));
  const ProbeTicket second = pace.StartProbe(3, waiting);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(pace.StartProbe(3), 0u);  // nobody waits: one in flight is enough
  pace.ProbeReleased(3, second);
  EXPECT_TRUE(pace.ProbeInFlight(3));  // the first still runs
  pace.ProbeReleased(3, first);
  EXPECT_FALSE(pace.ProbeInFlight(3));
  EXPECT_NE(pace.StartProbe(3, {.force = true}), 0u);
}

// A model whose probe is in flight is asked after the others; a model silent past one
// purpose's race delay counts as stalled on every purpose until it brings content, so another
// purpose's attempt on it is raced from the stall's start.
TEST(PaceBoardTest, AProbeInFlightOrdersBehindAndAStallCountsOnEveryPurpose) {
  SimulatedClock clock;
  PaceBoard pace({.first_rung = seconds(30), .clock = &clock});
  std::vector<models::ModelConfig> route = {Candidate(3), Candidate(4)};
  const ProbeTicket t = pace.StartProbe(3, {.force = true});
  EXPECT_EQ(Ids(pace.Order(kBrain, route)), (std::vector<int64_t>{4, 3}));
  pace.ProbeReleased(3, t);
  EXPECT_EQ(Ids(pace.Order(kBrain, route)), (std::vector<int64_t>{3, 4}));

  const auto start = clock.SteadyNow();
  clock.Advance(seconds(40));
  // Silent on the brain for longer than its race delay (two gaps of 15 s).
  pace.Silent(kBrain, 3, start, clock.SteadyNow(), seconds(15));
  EXPECT_EQ(pace.StalledSince(3), start);
  clock.Advance(seconds(100));
  const auto later = clock.SteadyNow();
  EXPECT_EQ(pace.SilenceAnchor(kCompress, 3, later, seconds(15)), start);
  EXPECT_EQ(pace.SilenceAnchor(kCompress, 4, later, seconds(15)), later);
  // Content on any purpose ends it; answer times stay per purpose.
  pace.Answered(kCompress, 3, seconds(2));
  EXPECT_FALSE(pace.StalledSince(3).has_value());
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 3, later, seconds(15)), later);
  EXPECT_EQ(pace.TypicalAnswer(kCompress, 3), seconds(2));
  EXPECT_EQ(pace.TypicalAnswer(kBrain, 3), milliseconds(0));
  // An attempt still running is reported by the call that races it.
  pace.Stalled(4, later - seconds(30));
  EXPECT_EQ(pace.SilenceAnchor(kBrain, 4, later, seconds(15)), later - seconds(30));
}

}  // namespace
}  // namespace mavrel::llm
