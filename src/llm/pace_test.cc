#include "src/llm/pace.h"

#include <chrono>

#include <gtest/gtest.h>

namespace mavrel::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A silence carries over only while the silent attempts follow each other: a caller that
// cancels and asks again at once keeps the model's first start, one that comes back later
// starts afresh, and an answer ends the silence.
TEST(PaceBoardTest, SilenceCarriesOverOnlyWhileAttemptsFollowEachOther) {
  PaceBoard pace({});
  const auto t0 = PaceBoard::Clock::now();
  const seconds gap(15);
  EXPECT_EQ(pace.SilenceAnchor(7, t0, gap), t0);  // nothing known
  pace.Silent(7, t0, t0 + seconds(10), gap);
  pace.Silent(7, t0 + seconds(10), t0 + seconds(20), gap);
  EXPECT_EQ(pace.SilenceAnchor(7, t0 + seconds(20), gap), t0);
  EXPECT_EQ(pace.SilenceAnchor(7, t0 + seconds(40), gap), t0 + seconds(40));  // came back late
  EXPECT_EQ(pace.SilenceAnchor(8, t0 + seconds(20), gap), t0 + seconds(20));  // another model
  // A late silent attempt starts a silence of its own.
  pace.Silent(7, t0 + seconds(60), t0 + seconds(61), gap);
  EXPECT_EQ(pace.SilenceAnchor(7, t0 + seconds(61), gap), t0 + seconds(60));
  pace.Answered(7, milliseconds(40000));
  EXPECT_EQ(pace.SilenceAnchor(7, t0 + seconds(61), gap), t0 + seconds(61));
  EXPECT_EQ(pace.RecentAnswer(7), milliseconds(40000));
  // The longest of the recent answers counts; the oldest ones drop out.
  for (int i = 0; i < 4; ++i) pace.Answered(7, milliseconds(100 + i));
  EXPECT_EQ(pace.RecentAnswer(7), milliseconds(103));
  pace.Silent(0, t0, t0 + seconds(1), gap);  // no channel model: nothing kept
  EXPECT_EQ(pace.SilenceAnchor(0, t0 + seconds(1), gap), t0 + seconds(1));
}

// Each race lost in a row keeps the model behind the others longer, up to ten first rungs; a
// call it answers ends the run.
TEST(PaceBoardTest, LostRacesDemoteOnTheLadderUntilAWin) {
  PaceBoard pace({.first_rung = milliseconds(1000)});
  EXPECT_EQ(pace.Rung(1), milliseconds(1000));
  EXPECT_EQ(pace.Rung(2), milliseconds(2000));
  EXPECT_EQ(pace.Rung(5), milliseconds(10000));
  EXPECT_EQ(pace.Rung(9), milliseconds(10000));
  EXPECT_FALSE(pace.Demoted("brain_thinking", 3));
  pace.LostRace("brain_thinking", 3);
  EXPECT_TRUE(pace.Demoted("brain_thinking", 3));
  EXPECT_FALSE(pace.Demoted("tool_multimodal", 3));  // per purpose
  pace.LostRace("brain_thinking", 3);
  EXPECT_EQ(pace.LostRaces("brain_thinking", 3), 2);
  pace.Won("brain_thinking", 3);
  EXPECT_FALSE(pace.Demoted("brain_thinking", 3));
  EXPECT_EQ(pace.LostRaces("brain_thinking", 3), 0);
  EXPECT_EQ(pace.ProbeMissed(3), 1);
  EXPECT_EQ(pace.ProbeMissed(3), 2);
  pace.Answered(3, milliseconds(5));
  EXPECT_EQ(pace.ProbeMissed(3), 1);
}

}  // namespace
}  // namespace mavrel::llm
