#include "src/llm/race.h"

#include <chrono>

#include <gtest/gtest.h>

namespace mavrel::llm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TimePoint = CallRace::TimePoint;

// Chunks of work every `every` up to 200 s.
std::vector<seconds> WorkEvery(seconds every) {
  std::vector<seconds> out;
  for (seconds at = every; at <= seconds(200); at += every) out.push_back(at);
  return out;
}

// When the next candidate is started: after the newest attempt brought nothing, answer or
// work, for its race delay since its last chunk, or brought only work for kWorkRaceMultiple
// race delays; never for an attempt that is not raced, and nothing once the call's budget has
// ended.
TEST(CallRaceTest, TheNextCandidateStartsAfterTheRaceDelaySinceTheLastChunk) {
  const TimePoint t0{};
  const seconds delay(30);
  struct Case {
    std::string name;
    std::vector<seconds> work;  // chunks of work of the attempt
    std::chrono::nanoseconds delay;
    seconds quiet_from;  // after t0: negative carries an earlier silence
    bool live = true;
    std::optional<seconds> want;  // when the next candidate starts; nullopt: never
  };
  const std::vector<Case> cases = {
      {"silent", {}, delay, seconds(0), true, seconds(30)},
      {"silence carried from earlier attempts", {}, delay, seconds(-20), true, seconds(10)},
      {"reasoning, then nothing", {seconds(1)}, delay, seconds(0), true, seconds(31)},
      {"reasoning every 20 s", {seconds(20), seconds(40), seconds(60)}, delay, seconds(0), true,
       seconds(90)},
      {"reasoning every 10 s without end", WorkEvery(seconds(10)), delay, seconds(0), true,
       delay * kWorkRaceMultiple},
      {"reasoning without end after a carried silence", WorkEvery(seconds(10)), delay, seconds(-20),
       true, delay * kWorkRaceMultiple - seconds(20)},
      {"not raced", {}, seconds(0), seconds(0), true, std::nullopt},
      {"reasoning without end, not raced", WorkEvery(seconds(10)), seconds(0), seconds(0), true,
       std::nullopt},
      {"budget ended", {}, delay, seconds(0), false, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    CallRace race({});
    size_t a = race.Started(0, t0 + tc.quiet_from, tc.delay);
    for (seconds w : tc.work) race.Worked(a, t0 + w);
    std::optional<seconds> started;
    for (seconds now(0); now <= seconds(200) && !started; now += seconds(1)) {
      if (race.Decide(t0 + now, /*candidate_left=*/true, tc.live).start_next) started = now;
    }
    EXPECT_EQ(started, tc.want);
  }
}

// With no candidate left, the call is stalled once every attempt has gone its race delay; it
// then asks for probes every ask interval, and restarts each candidate whose probe answered
// once.
TEST(CallRaceTest, ACallIsStalledWhenEveryAttemptHasGoneItsDelayAndRestartsEachOnce) {
  const TimePoint t0{};
  CallRace race({.ask_every = seconds(10)});
  size_t a = race.Started(0, t0, seconds(30));
  race.Started(1, t0 + seconds(30), seconds(30));
  CallRace::Step s = race.Decide(t0 + seconds(40), /*candidate_left=*/false);
  EXPECT_FALSE(s.stalled);
  EXPECT_EQ(s.wake_at, t0 + seconds(60));
  s = race.Decide(t0 + seconds(60), false);
  EXPECT_TRUE(s.stalled);
  EXPECT_TRUE(s.ask_probes);
  EXPECT_EQ(s.wake_at, t0 + seconds(70));
  s = race.Decide(t0 + seconds(65), false);
  EXPECT_TRUE(s.stalled);
  EXPECT_FALSE(s.ask_probes);
  EXPECT_TRUE(race.Decide(t0 + seconds(70), false).ask_probes);
  // A works again: no longer stalled until its delay has passed once more.
  race.Worked(a, t0 + seconds(71));
  s = race.Decide(t0 + seconds(72), false);
  EXPECT_FALSE(s.stalled);
  EXPECT_EQ(s.wake_at, t0 + seconds(101));
  EXPECT_EQ(race.Restart({1, 0}), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(race.Restart({0, 2}), (std::vector<size_t>{2}));
  // An attempt that works without end is raced, but a call is stalled on silence only.
  CallRace worker({});
  const size_t w = worker.Started(0, t0, seconds(30));
  for (seconds at : WorkEvery(seconds(10))) worker.Worked(w, t0 + at);
  EXPECT_FALSE(worker.Decide(t0 + seconds(200), /*candidate_left=*/false).stalled);
  EXPECT_TRUE(worker.Decide(t0 + seconds(200), /*candidate_left=*/true).start_next);
  // An attempt that is not raced is never stalled.
  CallRace single({});
  single.Started(0, t0, seconds(0));
  EXPECT_FALSE(single.Decide(t0 + seconds(500), false).stalled);
}

}  // namespace
}  // namespace mavrel::llm
