// The background modules: names and switches, loop intervals, the restart of one loop when its
// interval setting changes, and the chains a learning step looks at.
#include <gtest/gtest.h>

#include <thread>

#include "src/base/clock.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/db/testing.h"

namespace mavrel::brain {
namespace {

using namespace std::chrono_literals;

// Polls the condition every 5 ms and returns as soon as it holds, so the 30 s limit costs time
// only when a test is about to fail. It measures real time; moving the fixture's simulated clock
// does not shorten the wait.
bool WaitUntil(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // The last look after the deadline catches a condition that became true during the final sleep.
  return pred();
}

// Module names match exactly: a capital letter, the short kind name "cognition" and the empty name
// are all unknown, give an empty key and make SetModule fail.
TEST(ModuleNamesTest, ConfigKeysAndUnknownNames) {
  struct Case {
    const char* name;
    const char* key;
    bool known;
  } cases[] = {
      {"maintenance", "brain.maintenance_enabled", true},
      {"episodic_learning", "memory.periodic_learning.episodic_enabled", true},
      {"cognition_learning", "memory.periodic_learning.cognition_enabled", true},
      {"Maintenance", "", false},
      {"cognition", "", false},
      {"", "", false},
  };
  Brain b(BrainOptions{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [key, known] = ModuleConfigKey(c.name);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(known, c.known);
    Status st = b.SetModule(c.name, true);
    EXPECT_EQ(static_cast<bool>(st), c.known);
    if (!c.known) {
      EXPECT_EQ(st.error().message(), "unknown module");
    }
    // Each known name was switched on just above, so the flag must equal the known column; an
    // unknown name reads as off instead of failing.
    EXPECT_EQ(b.ModuleEnabled(c.name), c.known);
  }
  ASSERT_TRUE(b.SetModule("maintenance", false));
  EXPECT_FALSE(b.ModuleEnabled("maintenance"));
}

// Seconds become whole nanoseconds by cutting off the fraction, and a result that is not positive
// gives the fallback. So 1.5e-9 s is 1.5 ns and becomes 1 ns, while 1e-10 s is 0.1 ns, becomes 0
// and yields 20 s.
TEST(ModuleIntervalsTest, SecondsToInterval) {
  struct Case {
    double seconds;
    std::chrono::nanoseconds want;
  } cases[] = {
      {0, 20s}, {-3, 20s}, {1e-10, 20s}, {0.5, 500ms}, {1.5e-9, 1ns}, {90, 90s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BackgroundLoopInterval(c.seconds, 20s), c.want) << c.seconds;
  }
}

// Runs its tests once per database engine. The brain gets raw pointers to the chain manager, the
// configuration and the clock, so it is declared last: members are destroyed in reverse order, and
// the brain must go before what it points to.
class ModulesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    db_ = db::testing::OpenTemp(GetParam());
    ASSERT_TRUE(db_);
    cfg_ = config::Manager::New(db_.get(), nullptr, {});
    // The chain manager and the brain share one clock, so a single Advance moves time for both.
    chains_ = context::NewChainManager(db_.get(), nullptr, &clock_);
    auto main = chains_->CreateChain(bg_, {.is_main = true});
    ASSERT_TRUE(main);
    main_ = *main;
    brain_ = std::make_unique<Brain>(
        BrainOptions{.chains = chains_.get(), .cfg = cfg_.get(), .clock = &clock_});
    brain_->SetMainChain(main_);
  }
  // An assertion in SetUp may return before the brain exists, hence the null check. Stop must also
  // bear a second call, because one test stops the brain itself.
  void TearDown() override {
    if (brain_) brain_->Stop();
  }
  // A failed assertion leaves only this helper; the calling test is marked as failed but runs on.
  void Set(const char* key, nlohmann::json v) { ASSERT_TRUE(cfg_->Set(bg_, key, v, "test")); }

  const Context bg_ = Context::Background();
  SimulatedClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<config::Manager> cfg_;
  std::unique_ptr<context::ChainManager> chains_;
  models::Chain main_;
  std::unique_ptr<Brain> brain_;
};

// A module works only while its in-memory flag and its setting are both on; any kind other
// than "cognition" answers with the episodic module. A run start copies the settings in.
TEST_P(ModulesTest, TwoLayerSwitch) {
  struct Case {
    bool flag;
    bool setting;
    const char* kind;
    bool want;
  } cases[] = {
      {false, false, "episodic", false}, {false, true, "episodic", false},
      {true, false, "episodic", false},  {true, true, "episodic", true},
      {true, true, "", true},            {true, true, "Cognition", true},
      {true, true, "cognition", true},   {true, false, "cognition", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flag << c.setting << c.kind);
    const bool cognition = std::string(c.kind) == "cognition";
    Set(cognition ? "memory.periodic_learning.cognition_enabled"
                  : "memory.periodic_learning.episodic_enabled",
        c.setting);
    // The rows share one brain and one database, so each row writes both its setting and its flag;
    // otherwise values from the row before would decide the result.
    ASSERT_TRUE(brain_->SetModule(cognition ? "cognition_learning" : "episodic_learning", c.flag));
    EXPECT_EQ(brain_->TEST_LearningKindEnabled(bg_, c.kind), c.want);
  }
  Set("brain.maintenance_enabled", true);
  Set("memory.periodic_learning.episodic_enabled", false);
  // Both flags are set opposite to their settings, so the expectations after Start can hold only
  // if the run start overwrote the flags: maintenance goes from off to on, episodic learning from
  // on to off.
  ASSERT_TRUE(brain_->SetModule("episodic_learning", true));
  ASSERT_TRUE(brain_->SetModule("maintenance", false));
  Set("brain.enabled", false);
  ASSERT_TRUE(brain_->Start(bg_));
  EXPECT_TRUE(brain_->ModuleEnabled("maintenance"));
  EXPECT_FALSE(brain_->ModuleEnabled("episodic_learning"));
}

// The three loops start with the run; a changed interval restarts only its own loop, and only
// while a run is active.
TEST_P(ModulesTest, IntervalChangeRestartsOnlyThatLoop) {
  const std::string episodic_key = "memory.periodic_learning.episodic_interval_seconds";
  EXPECT_FALSE(brain_->ReloadBackgroundLoopForConfigKey(episodic_key));
  // A negative interval is not usable, so the maintenance loop is expected at its 60 s fallback
  // below.
  Set("brain.maintenance_interval_seconds", -1);
  ASSERT_TRUE(brain_->Start(bg_));
  // The loops may appear some time after Start has returned, so the test waits for all three
  // before comparing the map.
  ASSERT_TRUE(WaitUntil([&] { return brain_->TEST_BackgroundLoops().size() == 3; }));
  using Loops = std::map<std::string, std::chrono::nanoseconds>;
  EXPECT_EQ(brain_->TEST_BackgroundLoops(),
            (Loops{{"maintenance", 60s}, {"episodic_learning", 20s}, {"cognition_learning", 20s}}));
  Set(episodic_key.c_str(), 0.5);
  // This new value is stored but its key is never reloaded, so the cognition loop must still show
  // 20 s after the episodic loop restarts.
  Set("memory.periodic_learning.cognition_interval_seconds", 3);
  // A switch key is not an interval key, so passing it restarts nothing and returns false.
  EXPECT_FALSE(brain_->ReloadBackgroundLoopForConfigKey("memory.periodic_learning.episodic_enabled"));
  EXPECT_TRUE(brain_->ReloadBackgroundLoopForConfigKey(episodic_key));
  EXPECT_EQ(brain_->TEST_BackgroundLoops(),
            (Loops{{"maintenance", 60s}, {"episodic_learning", 500ms}, {"cognition_learning", 20s}}));
  EXPECT_TRUE(brain_->Stop());
  EXPECT_TRUE(brain_->TEST_BackgroundLoops().empty());
  EXPECT_FALSE(brain_->ReloadBackgroundLoopForConfigKey(episodic_key));
}

// The learning list is the newest active chains, then the newest completed ones, at most 200;
// the main chain counts only as one of them, and leads the list when it is in neither state.
TEST_P(ModulesTest, ChainsForLearning) {
  ASSERT_TRUE(chains_->SetStatus(bg_, main_.id, "archived"));
  // SetStatus changes the stored chain by id, not this local record, so the status is set by hand
  // before the record is given to the brain again.
  main_.status = "archived";
  brain_->SetMainChain(main_);
  std::vector<std::string> active;
  for (int i = 0; i < 10; ++i) {
    auto c = chains_->CreateChain(bg_, {.purpose = "a" + std::to_string(i)});
    ASSERT_TRUE(c);
    active.push_back(c->id);
    // Distinct times make the newest-first order definite.
    clock_.Advance(1s);
  }
  auto done = chains_->CreateChain(bg_, {.purpose = "done"});
  ASSERT_TRUE(done);
  ASSERT_TRUE(chains_->SetStatus(bg_, done->id, "completed"));
  auto archived = chains_->CreateChain(bg_, {.purpose = "archived"});
  ASSERT_TRUE(archived);
  ASSERT_TRUE(chains_->SetStatus(bg_, archived->id, "archived"));
  auto list = brain_->TEST_ChainsForLearning(bg_);
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c.id);
  // Expected are the archived main chain, a9 down to a0, then the completed chain: 12 entries. The
  // completed chain is newer than the active ones but still follows them, and the other archived
  // chain is absent.
  std::vector<std::string> want = {main_.id};
  for (auto it = active.rbegin(); it != active.rend(); ++it) want.push_back(*it);
  want.push_back(done->id);
  EXPECT_EQ(ids, want);

  // 250 active child chains and an active main chain older than all of them.
  ASSERT_TRUE(chains_->SetStatus(bg_, main_.id, "active"));
  main_.status = "active";
  brain_->SetMainChain(main_);
  for (int i = 0; i < 240; ++i) {
    clock_.Advance(1s);
    ASSERT_TRUE(chains_->CreateChain(bg_, {.purpose = "b" + std::to_string(i)}));
  }
  list = brain_->TEST_ChainsForLearning(bg_);
  ASSERT_EQ(list.size(), 200u);
  for (const auto& c : list) EXPECT_NE(c.id, main_.id);
  // The 240 new chains alone fill the limit, so the list runs from b239 to b40, since 240 - 200 =
  // 40. The ten older chains and the main chain fall outside, and an active main chain gets no
  // place of its own.
  EXPECT_EQ(list[0].purpose.value_or(""), "b239");
  EXPECT_EQ(list[199].purpose.value_or(""), "b40");
}

INSTANTIATE_TEST_SUITE_P(Engines, ModulesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::brain
