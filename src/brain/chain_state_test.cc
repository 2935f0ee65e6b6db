/*
 * Drives ChainRunState and ChainStateManager through their public methods alone and checks the
 * values they hand back. Except for the manager test, which races two threads on one id, the tests
 * build their own state and run a short sequence of calls on one thread, because the results
 * depend on the order of the calls. Idle and think times come from a SimulatedClock and
 * compression times are passed in as arguments, so only the wake-up test waits in real time.
 */
#include "src/brain/chain_state.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::brain {
namespace {

using namespace std::chrono_literals;

// Either thread may be the one that creates the state; the other must get the same pointer, and
// the map must hold one entry.
TEST(ChainStateManagerTest, ConcurrentGetReturnsOneState) {
  ChainStateManager m;
  std::shared_ptr<ChainRunState> a, b;
  std::thread t1([&] { a = m.Get("c1"); });
  std::thread t2([&] { b = m.Get("c1"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(m.All().size(), 1u);
  m.Delete("c1");
  // `a` still owns the old state, so its address cannot be reused and a different pointer proves
  // that a new state was made.
  EXPECT_NE(m.Get("c1").get(), a.get());
  EXPECT_EQ(a->chain_id(), "c1");  // still usable after Delete
}

TEST(ChainRunStateTest, WakeupsCoalesce) {
  ChainRunState s("c", nullptr);
  for (int i = 0; i < 10; ++i) s.Wakeup();
  // Ten notifications leave one token: the first wait takes it and the second has to run out its
  // 20 ms.
  EXPECT_TRUE(s.WakeupCh().WaitFor(Context::Background(), 1s));
  EXPECT_FALSE(s.WakeupCh().WaitFor(Context::Background(), 20ms));
  s.Wakeup();
  EXPECT_TRUE(s.ClearWakeup());
  EXPECT_FALSE(s.ClearWakeup());
}

TEST(ChainRunStateTest, InFlightNeverNegative) {
  ChainRunState s("c", nullptr);
  // A finish without a matching add stays at 0, and adds of 0 or -2 change nothing. After an add
  // of 2, one finish returns 1, the number still running.
  EXPECT_EQ(s.FinishInFlightToolCall(), 0);
  s.AddInFlightToolCalls(0);
  s.AddInFlightToolCalls(-2);
  EXPECT_EQ(s.InFlightToolCalls(), 0);
  s.AddInFlightToolCalls(2);
  EXPECT_EQ(s.FinishInFlightToolCall(), 1);
}

TEST(ChainRunStateTest, FollowupVersion) {
  ChainRunState s("c", nullptr);
  s.SetPendingFollowup(true);
  uint64_t v = s.FollowupVersion();
  s.SetPendingFollowup(false);
  EXPECT_EQ(s.FollowupVersion(), v);  // lowering keeps the version
  s.SetPendingFollowup(true);
  // The second raise moved the version past `v`, so a clear that knows only the older raise must
  // not drop the newer one.
  EXPECT_FALSE(s.ClearPendingFollowupIfVersion(v));
  EXPECT_TRUE(s.PendingFollowup());
  v = s.FollowupVersion();
  s.AddInFlightToolCalls(1);
  // Here the version matches, and the tool call in flight is alone in blocking the clear; once it
  // finishes, the same version works.
  EXPECT_FALSE(s.ClearPendingFollowupIfVersion(v));
  s.FinishInFlightToolCall();
  EXPECT_TRUE(s.ClearPendingFollowupIfVersion(v));
  EXPECT_FALSE(s.PendingFollowup());
}

// A raise that came after the think read its version keeps the follow-up through every later
// raise of the same think; without one, the version handed on clears it.
TEST(ChainRunStateTest, RaiseFollowupSince) {
  for (bool raised_between : {false, true}) {
    SCOPED_TRACE(raised_between ? "raised in between" : "nothing in between");
    ChainRunState s("c", nullptr);
    const uint64_t seen = s.FollowupVersion();
    if (raised_between) s.SetPendingFollowup(true);
    // The inner call stands for a first raise of the think and the outer one for a later raise.
    // With a raise in between, both return the stale `seen`, so the clear fails; otherwise each
    // returns the newest version.
    const uint64_t batch = s.RaiseFollowupSince(s.RaiseFollowupSince(seen));
    EXPECT_TRUE(s.PendingFollowup());
    EXPECT_EQ(s.ClearPendingFollowupIfVersion(batch), !raised_between);
    EXPECT_EQ(s.PendingFollowup(), raised_between);
  }
}

TEST(ChainRunStateTest, IdleWithExpiry) {
  SimulatedClock clock;
  ChainRunState s("c", &clock);
  // A duration of 0 means idle without end, so there is no end time to report.
  s.SetIdle(true, "r", 0ns);
  EXPECT_FALSE(s.IdleUntil().second);
  EXPECT_TRUE(s.IsIdle());
  s.SetIdle(false, "r", 10min);
  EXPECT_FALSE(s.IsIdle());
  EXPECT_FALSE(s.IdleUntil().second);

  s.SetIdle(true, "nap", 30s);
  auto [until, timed] = s.IdleUntil();
  EXPECT_TRUE(timed);
  EXPECT_EQ(until, clock.Now() + 30s);
  clock.Advance(30s);
  // The end itself already counts as over: at exactly 30 s the chain is no longer idle. IsIdle
  // does the expiry, so it has to run before IdleReason can show the new reason.
  EXPECT_FALSE(s.IsIdle());
  EXPECT_EQ(s.IdleReason(), "idle duration elapsed");

  // Leaving idle when not idle returns false and keeps the reason that was there.
  EXPECT_FALSE(s.ExitIdle("x"));
  EXPECT_EQ(s.IdleReason(), "idle duration elapsed");
  s.SetIdle(true, "a", 0ns);
  EXPECT_TRUE(s.ExitIdle("b"));
  EXPECT_EQ(s.IdleReason(), "b");
}

TEST(ChainRunStateTest, PreemptConsumedOnce) {
  ChainRunState s("c", nullptr);
  EXPECT_FALSE(s.ConsumePreempt());
  s.SetPreempt();
  EXPECT_TRUE(s.ConsumePreempt());
  EXPECT_FALSE(s.ConsumePreempt());
}

TEST(ChainRunStateTest, SkillsPoliciesAndHooks) {
  ChainRunState s("c", nullptr);
  s.SetActiveSkill("a", "body");
  s.SetActiveSkillPolicy("a", {.allowed_tools = {"read_file"}});
  s.SetActiveSkillHooks("a", {"x", "y"});
  auto pol = s.ActiveSkillPolicies();
  ASSERT_EQ(pol.size(), 1u);
  // The policy was passed without a name; the state fills it in from the key.
  EXPECT_EQ(pol["a"].skill_name, "a");
  // The getter returns a copy, so a change to it must not reach the stored policy.
  pol["a"].allowed_tools.push_back("leak");
  EXPECT_EQ(s.ActiveSkillPolicies()["a"].allowed_tools.size(), 1u);
  s.DelActiveSkill("a");
  EXPECT_TRUE(s.ActiveSkills().empty());
  EXPECT_TRUE(s.ActiveSkillPolicies().empty());
  // Deleting the skill takes its policy along but leaves its hook scopes. DelActiveSkillHooks
  // removes those and returns them.
  EXPECT_EQ(s.ActiveSkillHooks("a").size(), 2u);
  EXPECT_EQ(s.DelActiveSkillHooks("a").size(), 2u);
  EXPECT_TRUE(s.ActiveSkillHooks("a").empty());
}

TEST(ChainRunStateTest, AutoRecallGenerationNeverResets) {
  ChainRunState s("c", nullptr);
  EXPECT_EQ(s.SetAutoRecall("  t ", " q", 3).generation, 1u);
  EXPECT_EQ(s.GetAutoRecall().text, "t");
  s.ClearAutoRecall();
  EXPECT_EQ(s.GetAutoRecall().text, "");
  // Clearing empties the text but not the counter, so a snapshot set after a clear never shares a
  // generation with an earlier one.
  EXPECT_EQ(s.SetAutoRecall("u", "q", 4).generation, 2u);
}

TEST(ChainRunStateTest, SecondsSinceThink) {
  SimulatedClock clock;
  ChainRunState s("c", &clock);
  // 1e9 seconds is the answer before the first completed think.
  EXPECT_EQ(s.SecondsSinceThink(), 1e9);
  s.SetTimeoutHint();
  s.MarkThinkCompleted();
  EXPECT_FALSE(s.HasTimeoutHint());
  clock.Advance(1500ms);
  EXPECT_DOUBLE_EQ(s.SecondsSinceThink(), 1.5);
}

TEST(ChainRunStateTest, PendingPerceptionsAreCopiedOut) {
  ChainRunState s("c", nullptr);
  EXPECT_FALSE(s.HasPendingPerceptions());
  s.AddPendingPerception({{"node_id", "n"}, {"sequence", 3}});
  EXPECT_TRUE(s.HasPendingPerceptions());
  EXPECT_EQ(s.ConsumePendingPerceptions().size(), 1u);
  EXPECT_FALSE(s.HasPendingPerceptions());
}

// Input may cancel a think once: the think after a cancelled one runs to its end, and the
// one after that may be cancelled again. Cancelling a chain that is not thinking (its loop
// waits) protects nothing.
TEST(ChainRunStateTest, PreemptionCancelsAThinkAtMostOnceInARow) {
  enum Op { kBegin, kEnd, kInput };
  struct Step {
    Op op;
    bool want = false;  // kInput: whether it may cancel
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"first think is cancelled, its follow-up is not",
       {{kBegin},
        {kInput, true},
        {kInput, true},
        {kEnd},
        {kBegin},
        {kInput, false},
        {kInput, false},
        {kEnd},
        {kBegin},
        {kInput, true}}},
      {"input between thinks cancels the wait and protects nothing",
       {{kInput, true},
        {kBegin},
        {kInput, true},
        {kEnd},
        {kInput, true},
        {kBegin},
        {kInput, false}}},
      {"a think that ends on its own leaves the next one open",
       {{kBegin}, {kEnd}, {kBegin}, {kInput, true}}},
  };
  for (const auto& c : cases) {
    ChainRunState s("c", nullptr);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      if (st.op == kBegin) s.BeginThink();
      if (st.op == kEnd) s.EndThink();
      if (st.op != kInput) continue;
      // For a begin or end step `want` is not looked at. Consuming the flag after each input keeps
      // one step's request from showing up in the next.
      EXPECT_EQ(s.TryPreempt(), st.want) << c.name << " step " << i;
      // The flag is raised exactly when the think is to be cancelled.
      EXPECT_EQ(s.ConsumePreempt(), st.want) << c.name << " step " << i;
    }
  }
}

// After two compressions in a row that folded nothing the next waits until its hold ends,
// or until new input for the chain; one that folds clears it.
TEST(ChainRunStateTest, CompressionHoldEndsOnTimeOrInput) {
  // One hour lies past the default hold of a fresh state, so the first check finds compression
  // due.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  ChainRunState s("c", nullptr);
  EXPECT_TRUE(s.CompressionDue(t0));
  EXPECT_EQ(s.NoteCompressionEnded(false), 1);
  EXPECT_EQ(s.NoteCompressionEnded(false), 2);
  s.HoldCompressionUntil(t0 + 2s);
  EXPECT_FALSE(s.CompressionDue(t0 + 1s));
  EXPECT_TRUE(s.CompressionDue(t0 + 2s));
  s.NoteInput();
  EXPECT_TRUE(s.CompressionDue(t0 + 1s));
  // The new hold counts from the input seen so far: the NoteInput above must not lift it, only a
  // later one.
  s.HoldCompressionUntil(t0 + 4s);
  EXPECT_FALSE(s.CompressionDue(t0 + 3s));
  EXPECT_EQ(s.NoteCompressionEnded(true), 0);
  // t0 + 3s is still before the hold's end at t0 + 4s, so it is the successful fold that lifted
  // it.
  EXPECT_TRUE(s.CompressionDue(t0 + 3s));
}

}  // namespace
}  // namespace mavrel::brain
