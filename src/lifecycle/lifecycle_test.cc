/*
 * Drives Manager through start-up and shutdown and checks three traces: which phases ran (ran),
 * what was logged (records) and which events reached the hook runner (FakeHooks::events). The
 * fixture installs a process-wide log sink that reduces each JSON record to a comparable line, and
 * FakeHooks answers "before" events from a table keyed by phase name. Comparing whole lists rather
 * than single items also proves that nothing extra was logged or emitted.
 */
#include "src/lifecycle/lifecycle.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::lifecycle {
namespace {

// Records every event and answers "before" events with the decision set for the phase name.
class FakeHooks : public HookRunner {
 public:
  // Records first, so a vetoed event shows up in the list too. A phase without an entry in the
  // table gets a default decision, which is kAllow.
  HookDecision EmitBefore(const Context&, const HookEvent& event) override {
    Record(event);
    auto it = decisions.find(event.payload.value("phase_name", ""));
    return it == decisions.end() ? HookDecision{} : it->second;
  }
  void EmitAfter(const Context&, const HookEvent& event) override { Record(event); }

  // Gives lines such as "lifecycle.startup.pre/before/config"; a "?" at the end would mean that
  // the payload lacks its phase name.
  void Record(const HookEvent& e) {
    EXPECT_EQ(e.payload.size(), 1u);
    events.push_back(e.name + "/" + e.phase + "/" + e.payload.value("phase_name", "?"));
  }

  std::map<std::string, HookDecision> decisions;
  std::vector<std::string> events;
};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this fixture, so TearDown has to remove it before the fixture and its
    // records are destroyed.
    logging::TEST_SetSink([this](std::string_view rec) {
      nlohmann::json j = nlohmann::json::parse(rec);
      std::string line = j["level"].get<std::string>() + " " + j["msg"].get<std::string>();
      // The attributes as written, in their order.
      size_t pos = rec.find("\"component\":");
      // Cut from the raw text because the parsed object sorts its keys and would lose the written
      // order. The two characters dropped are the closing brace and the whitespace after it. Each
      // record must carry a component, since substr throws when find has found nothing.
      line += " " + std::string(rec.substr(pos, rec.size() - pos - 2));
      records.push_back(line);
    });
  }
  void TearDown() override { logging::TEST_SetSink(nullptr); }

  Manager NewManager() {
    return Manager(
        logging::NewLogger(logging::Format::kJSON, logging::Level::kInfo).With("component", "lifecycle"));
  }

  std::vector<std::string> records;
  std::vector<std::string> ran;
};

TEST_F(LifecycleTest, RunsPhasesInOrderWithoutHooks) {
  Manager m = NewManager();
  m.OnStartup("database", [&](const Context&) { ran.push_back("database"); return OK(); });
  // Leaves no mark in ran, so this phase is visible only through the log and Names.
  m.OnStartup("redis", [](const Context&) { return OK(); });
  m.OnStartup("config", [&](const Context&) { ran.push_back("config"); return OK(); });
  ASSERT_TRUE(m.Startup(Context::Background()));
  EXPECT_EQ(ran, (std::vector<std::string>{"database", "config"}));
  EXPECT_EQ(m.Names(), (std::vector<std::string>{"database", "redis", "config"}));
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "INFO lifecycle.startup \"component\":\"lifecycle\",\"phase\":\"database\"",
                "INFO lifecycle.startup \"component\":\"lifecycle\",\"phase\":\"redis\"",
                "INFO lifecycle.startup \"component\":\"lifecycle\",\"phase\":\"config\"",
            }));
}

TEST_F(LifecycleTest, HooksSetByAPhaseSeeItsPostEvent) {
  Manager m = NewManager();
  auto hooks = std::make_shared<FakeHooks>();
  m.OnStartup("database", [](const Context&) { return OK(); });
  // The "pre" event of this phase has already passed without a runner, so the first event the new
  // runner sees is the "post" event of the same phase.
  m.OnStartup("config", [&](const Context&) { m.SetHooks(hooks); return OK(); });
  m.OnStartup("persona", [](const Context&) { return OK(); });
  ASSERT_TRUE(m.Startup(Context::Background()));
  EXPECT_EQ(hooks->events, (std::vector<std::string>{
                               "lifecycle.startup.post/after/config",
                               "lifecycle.startup.pre/before/persona",
                               "lifecycle.startup.post/after/persona",
                           }));
}

TEST_F(LifecycleTest, OnlyDenyAndAbortVeto) {
  struct Case {
    HookAction action;
    bool vetoed;
  };
  for (const Case& c : std::vector<Case>{{HookAction::kAllow, false},
                                         {HookAction::kModify, false},
                                         {HookAction::kDefer, false},
                                         {HookAction::kDeny, true},
                                         {HookAction::kAbort, true}}) {
    // The fixture lives through all five cases, so the traces of the case before must be emptied.
    records.clear();
    ran.clear();
    Manager m = NewManager();
    auto hooks = std::make_shared<FakeHooks>();
    // Keyed to the middle phase: "config" before it must pass, and "llm" after it must run only
    // when there is no veto.
    hooks->decisions["persona"] = HookDecision{c.action, "policy"};
    m.SetHooks(hooks);
    m.OnStartup("config", [&](const Context&) {
      ran.push_back("config");
      // Registered from inside the phase, so this step exists only because "config" really ran.
      m.OnShutdown("config", [](const Context&) { return OK(); });
      return OK();
    });
    m.OnStartup("persona", [&](const Context&) { ran.push_back("persona"); return OK(); });
    m.OnStartup("llm", [&](const Context&) { ran.push_back("llm"); return OK(); });
    Status st = m.Startup(Context::Background());
    if (c.vetoed) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "startup blocked by hook: persona");
      EXPECT_EQ(ran, std::vector<std::string>{"config"});
      EXPECT_EQ(hooks->events, (std::vector<std::string>{
                                   "lifecycle.startup.pre/before/config",
                                   "lifecycle.startup.post/after/config",
                                   "lifecycle.startup.pre/before/persona",
                               }));
      // Nothing is logged after the phase's own start record.
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records.back(),
                "INFO lifecycle.startup \"component\":\"lifecycle\",\"phase\":\"persona\"");
      // The phase before keeps its shutdown step.
      hooks->events.clear();
      ASSERT_TRUE(m.Shutdown(Context::Background()));
      // One "pre" and one "post" event for "config". Startup did not unwind by itself after the
      // veto; the step waited for this call to Shutdown.
      EXPECT_EQ(hooks->events.size(), 2u);
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(ran, (std::vector<std::string>{"config", "persona", "llm"}));
    }
  }
}

TEST_F(LifecycleTest, FailingPhaseStopsWithItsOwnError) {
  Manager m = NewManager();
  auto hooks = std::make_shared<FakeHooks>();
  m.SetHooks(hooks);
  const Error cause("disk gone");
  // Wrapped so that two things can be checked below: the message arrives unchanged, and Is still
  // finds the original cause inside the returned error.
  m.OnStartup("database", [&](const Context&) { return Fail(Wrap(cause, "open database")); });
  m.OnStartup("spine", [&](const Context&) { ran.push_back("spine"); return OK(); });
  Status st = m.Startup(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open database: disk gone");
  EXPECT_TRUE(Is(st.error(), cause));
  EXPECT_TRUE(ran.empty());
  // A failed phase gets no "post" event, and "spine" gets no events because the loop has already
  // returned.
  EXPECT_EQ(hooks->events, std::vector<std::string>{"lifecycle.startup.pre/before/database"});
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "INFO lifecycle.startup \"component\":\"lifecycle\",\"phase\":\"database\"",
                "ERROR lifecycle.startup.failed \"component\":\"lifecycle\",\"phase\":"
                "\"database\",\"err\":\"open database: disk gone\"",
            }));
}

TEST_F(LifecycleTest, ShutdownRunsInReverseAndNeverStops) {
  Manager m = NewManager();
  auto hooks = std::make_shared<FakeHooks>();
  // Shutdown asks for no decision back from Emit, so this denial must not keep the "plugins" step
  // from running.
  hooks->decisions["plugins"] = HookDecision{HookAction::kDeny, "ignored"};
  m.SetHooks(hooks);
  m.OnShutdown("database", [&](const Context&) { ran.push_back("database"); return OK(); });
  // Two steps share a name on purpose: names are not unique keys, so both are kept and both run,
  // the later one first.
  m.OnShutdown("spine", [&](const Context&) { ran.push_back("spine-1"); return OK(); });
  m.OnShutdown("spine", [&](const Context&) { ran.push_back("spine-2"); return OK(); });
  // A step without a function is skipped entirely, so "skills" must appear in neither the events
  // nor the records below.
  m.OnShutdown("skills", nullptr);
  // Registered last, so it runs first; its failure must not hold back the three steps that follow.
  m.OnShutdown("plugins", [&](const Context&) {
    ran.push_back("plugins");
    return Fail(std::string("plugin x: stop failed"));
  });
  ASSERT_TRUE(m.Shutdown(Context::Background()));
  EXPECT_EQ(ran, (std::vector<std::string>{"plugins", "spine-2", "spine-1", "database"}));
  // Four steps with two events each give eight lines. The failed "plugins" step has its "post"
  // event too, unlike a failed start-up phase.
  EXPECT_EQ(hooks->events, (std::vector<std::string>{
                               "lifecycle.shutdown.pre/before/plugins",
                               "lifecycle.shutdown.post/after/plugins",
                               "lifecycle.shutdown.pre/before/spine",
                               "lifecycle.shutdown.post/after/spine",
                               "lifecycle.shutdown.pre/before/spine",
                               "lifecycle.shutdown.post/after/spine",
                               "lifecycle.shutdown.pre/before/database",
                               "lifecycle.shutdown.post/after/database",
                           }));
  EXPECT_EQ(records,
            (std::vector<std::string>{
                "INFO lifecycle.shutdown \"component\":\"lifecycle\",\"phase\":\"plugins\"",
                "ERROR lifecycle.shutdown.error \"component\":\"lifecycle\",\"phase\":"
                "\"plugins\",\"err\":\"plugin x: stop failed\"",
                "INFO lifecycle.shutdown \"component\":\"lifecycle\",\"phase\":\"spine\"",
                "INFO lifecycle.shutdown \"component\":\"lifecycle\",\"phase\":\"spine\"",
                "INFO lifecycle.shutdown \"component\":\"lifecycle\",\"phase\":\"database\"",
            }));
}

TEST_F(LifecycleTest, DefaultLoggerNamesTheComponent) {
  // Set before the manager is built, because the default constructor takes its logger from the
  // process-wide logging setup, and the sink can only parse JSON records.
  logging::Configure("json", "info");
  Manager m;
  m.OnStartup("database", [](const Context&) { return OK(); });
  ASSERT_TRUE(m.Startup(Context::Background()));
  // The format is process-wide too, so the test does not leave it on JSON for whatever runs next.
  logging::Configure("console", "info");
  EXPECT_EQ(records,
            std::vector<std::string>{
                "INFO lifecycle.startup \"component\":\"lifecycle\",\"phase\":\"database\""});
}

}  // namespace
}  // namespace mavrel::lifecycle
