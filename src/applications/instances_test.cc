/*
 * Runs an application Manager against real child processes and checks what it does to the tool
 * registry, the hook dispatcher, the logs and the process environment. The fixture writes
 * manifests into a temporary directory, most of them starting one Python script whose mode
 * argument picks its behaviour, and Start then builds a manager that scans them. A test opens an
 * instance for a chain, calls its tools through Call, and reads the effects back from the shared
 * registry, hooks and console logs. Changes to manifests need a Scan, and changes to the fixture's
 * options must come before Start. Two table tests at plain functions need no process.
 */
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/applications/bus_services.h"
#include "src/applications/manager.h"
#include "src/base/clock.h"
#include "src/base/duration.h"
#include "src/base/temp_dir.h"
#include "src/hook/dispatcher.h"
#include "src/logging/log_capture.h"
#include "src/logging/logging.h"
#include "src/plugins/runtime_bus.h"
#include "src/spine/eventbus.h"
#include "src/tools/registry.h"

namespace mavrel::applications {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// MAVREL_FAKE_APPLICATIONS_DIR has to be defined by the build as a string literal. The absolute
// path matters, since an instance need not run in the directory the test was started from.
std::string FakeInstanceApp() { return std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/fake_app.py"; }

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred) {
  // 600 tries with 50 ms between them give about 30 seconds, plus the time `pred` itself takes.
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more check after the last sleep, so that a condition which came true during that sleep
  // still counts.
  return pred();
}

// A root of fake applications, one per mode, and a manager over it with a tool registry, a
// hook dispatcher and a simulated clock.
class InstanceFixture : public ::testing::Test {
 protected:
  // Only manifests are written here. The manager is left to Start, so a test can first add or
  // replace applications, or set close_wait_ and events_.
  void SetUp() override {
    root_ = fs::path(tmp_.path()) / "apps";
    // Both keys are needed by the merge check: an open that passes colour "red" must override
    // "blue" and still leave api_key as it stands here.
    Put("notes", "Notes", "notes", json{{"api_key", "k-123"}, {"colour", "blue"}});
    // The limit is a JSON number, not a string, to show how numbers are printed into the
    // environment. The directory entry collides on purpose with a variable the runtime sets
    // itself.
    Put("env", "Env", "env", json::object(), json{{"NOTES_LIMIT", 1000000}, {"MAVREL_APPLICATION_DIR", "/custom"}});
    Put("empty", "Empty", "no-tools");
    Put("crash", "Crash", "exit-before-hello");
    Put("silent", "Silent", "never-hello");
    Put("slow", "Slow", "slow-unload");
    Put("die", "Die", "kill-self");
    Put("noisy", "Noisy", "long-stderr");
    // The "requests" list in the configuration names the bus requests that the script sends, here
    // a subscription to every event. The wanted capability goes into the manifest, while the
    // longer comma-separated list goes to the script as its --caps argument.
    Put("react", "React", "react",
        json{{"requests", json::array({{{"method", "event.subscribe"}, {"params", {{"pattern", "*"}}}}})}},
        json::object(), json::array({"event.subscribe"}),
        "tool.register,tool.unregister,hook.register,hook.unregister,event.subscribe,system.log");
  }
  // Ends the manager, and with it the instances, while the registry, hooks and clock it points to
  // are still alive. After a test that has already reset it, this does nothing.
  void TearDown() override { manager_.reset(); }

  // Writes or overwrites one manifest. A manager that is already running learns of the change at
  // its next Scan, so tests that call this after Start scan again.
  void Put(const std::string& id, const std::string& name, const std::string& mode,
           json config = json::object(), json env = json::object(), json wants = nullptr,
           const std::string& caps = "") {
    fs::create_directories(root_ / id);
    json command = {"/usr/bin/python3", "-S", FakeInstanceApp(), mode};
    if (!caps.empty()) {
      command.push_back("--caps");
      command.push_back(caps);
    }
    json m = {{"id", id},
              {"name", name},
              {"description", "fake " + mode},
              {"command", command},
              {"config", config},
              {"env", env}};
    // A null `wants` leaves the capabilities key out altogether, which differs from an empty
    // array: that would write the key with nothing wanted.
    if (!wants.is_null()) m["capabilities"] = {{"wants", wants}};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a following Scan can read it.
    std::ofstream(root_ / id / "application.json") << m.dump();
  }

  // Builds the manager from the fixture's current fields; setting close_wait_ or events_
  // afterwards has no effect on it. The returned reference is valid until manager_ is reset or
  // Start runs again. The long default time-out leaves room for slow process starts.
  Manager& Start(std::chrono::nanoseconds open_timeout = std::chrono::seconds(20)) {
    ManagerOptions o;
    o.roots = {{root_.string(), "builtin"}};
    o.tools = &registry_;
    o.hooks = &hooks_;
    o.clock = &clock_;
    o.open_timeout = open_timeout;
    o.close_wait = close_wait_;
    o.events = events_;
    manager_ = std::make_unique<Manager>(std::move(o));
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    EXPECT_TRUE(manager_->Scan(Context::Background()).has_value());
    return *manager_;
  }

  // Console lines of one instance, also of one that has closed or failed to open. If the logs
  // cannot be read the list is empty, so HasLine then answers false for any text.
  std::vector<std::string> Lines(const std::string& app, const std::string& instance) {
    std::vector<std::string> out;
    auto logs = manager_->RuntimeLogs(app, instance, 500);
    if (!logs) return out;
    for (const auto& l : *logs) {
      // Bus traffic is kept in the same log. Leaving it out stops a text inside a request or an
      // answer from passing for a line of the runtime or of the process.
      if (l.stream == "system" || l.stream == "stderr") out.push_back(l.content);
    }
    return out;
  }
  bool HasLine(const std::string& app, const std::string& instance, const std::string& text) {
    for (const auto& l : Lines(app, instance)) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Calls a tool as an agent on `chain` would. The chain is handed over twice, as the caller's
  // identity and inside the context. call_id is filled in so that a test can show it does not
  // reach the application.
  tools::Tool::Outcome Call(const std::string& chain, const std::string& name, json args = json::object()) {
    tools::ToolContext tc{.chain_id = chain, .caller = "brain", .timeout = 30, .node_id = "n-1",
                          .call_id = "call-1", .trace_id = "t-1", .tool_format = "json"};
    return manager_->AgentCall(Context::Background(), chain, name, args, tc);
  }

  // Members are destroyed in reverse order: the manager first, then the clock, hooks and registry
  // it points to, and the temporary directory last. Keep manager_ at the end.
  TempDir tmp_;
  fs::path root_;
  tools::Registry registry_;
  hook::Dispatcher hooks_;
  SimulatedClock clock_;
  spine::EventBus* events_ = nullptr;  // where the console publishes, when set
  std::chrono::milliseconds close_wait_{0};  // the manager's; its default when zero
  std::unique_ptr<Manager> manager_;
};

TEST_F(InstanceFixture, OpenCallsAndNumbersNeverReused) {
  Manager& m = Start();
  // The blanks around the chain id are trimmed: the instance belongs to "chain-a", and the later
  // calls use that form.
  auto first = m.Open(Context::Background(), "notes", " chain-a ", json{{"colour", "red"}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->instance_id, "notes.1");
  EXPECT_EQ(first->chain_id, "chain-a");
  EXPECT_EQ(first->status, "open");
  EXPECT_GT(first->pid, 0);
  EXPECT_EQ(first->tools, (std::vector<std::string>{"notes.1.search", "notes.1.state"}));
  ASSERT_NE(registry_.Get("notes.1.search"), nullptr);
  EXPECT_EQ(registry_.Get("notes.1.search")->Definition().description,
            "Application Notes instance 1: Search the notes.\n  By text.");

  auto out = Call("chain-a", "notes.1.search", json{{"query", "milk"}});
  ASSERT_TRUE(out.result.has_value());
  ASSERT_TRUE(out.result->success) << out.result->error;
  EXPECT_EQ(out.result->output, "found milk");
  // Exactly seven context keys, without the call id.
  EXPECT_EQ(out.result->data["ctx"],
            (json{{"chain_id", "chain-a"}, {"caller", "brain"}, {"timeout", 30},
                  {"working_directory", ""}, {"node_id", "n-1"}, {"trace_id", "t-1"},
                  {"tool_format", "json"}}));
  // Manifest, then stored, then the open's configuration; the runtime's own key last.
  json config = out.result->data["config"];
  EXPECT_EQ(config["colour"], "red");
  EXPECT_EQ(config["api_key"], "k-123");
  EXPECT_EQ(config["_mavrel_application"],
            (json{{"application_id", "notes"}, {"instance", 1}, {"instance_id", "notes.1"},
                  {"chain_id", "chain-a"}}));

  // A call from a foreign chain still yields a result, one that carries an error, rather than an
  // outcome without a result.
  auto other = Call("chain-b", "notes.1.search");
  ASSERT_TRUE(other.result.has_value());
  EXPECT_EQ(other.result->error, "application tool notes.1.search is not open for this chain");
  // The proxy itself checks the chain too.
  auto direct = registry_.Get("notes.1.search")->Execute(Context::Background(), json::object(),
                                                          {.chain_id = "chain-b"});
  EXPECT_EQ(direct.result->error, "application instance is not open for this chain");

  // The display name "Notes" opens the same application as the id "notes", and the two share one
  // counter, so this instance is number 2.
  auto second = m.Open(Context::Background(), "Notes", "chain-a", json::object());
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->instance_id, "notes.2");

  // A failed open still uses its number.
  Put("notes", "Notes", "exit-before-hello");
  // The rescan makes the new command count for the next open. The instances already running are
  // not touched by it: notes.1 and notes.2 are still in the list checked at the end.
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  auto failed = m.Open(Context::Background(), "notes", "chain-a", json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "application notes.3 exited before handshake: exit status 3");
  Put("notes", "Notes", "notes");
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  auto fourth = m.Open(Context::Background(), "notes", "chain-a", json::object());
  ASSERT_TRUE(fourth.has_value()) << fourth.error().message();
  EXPECT_EQ(fourth->instance_id, "notes.4");

  std::vector<std::string> keys;
  for (const auto& i : m.Instances()) keys.push_back(i.instance_id);
  // The gap at 3 is the failed open. Had its number been given back, the last open would have
  // become notes.3 and its console would have mixed with that of the failure.
  EXPECT_EQ(keys, (std::vector<std::string>{"notes.1", "notes.2", "notes.4"}));
  EXPECT_TRUE(HasLine("notes", "notes.1", "opening application instance"));
  EXPECT_TRUE(HasLine("notes", "notes.1", "command resolved: path=\"/usr/bin/python3\""));
  EXPECT_TRUE(HasLine("notes", "notes.1", "application ready (2 tools registered)"));
  // The console of an instance that never opened stays readable, although the instance itself
  // never shows up in the list above.
  EXPECT_TRUE(HasLine("notes", "notes.3", "open failed: application notes.3 exited before handshake"));
}

TEST_F(InstanceFixture, OpenRefusals) {
  // The silent application never says hello, so its case takes the whole open time-out. Two
  // seconds keep that short while the other applications still have time to start.
  Manager& m = Start(std::chrono::seconds(2));
  // These two names differ only in case. Name lookup ignores case, so "Twin" fits both, and an
  // ambiguous name opens neither of them.
  Put("twin1", "Twin", "notes");
  Put("twin2", "twin", "notes");
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  ASSERT_TRUE(m.Disable(Context::Background(), "env").has_value());
  struct Case {
    std::string app, chain, want;
  } cases[] = {
      {"notes", "  ", "chain id is required"},
      {"missing", "c", "application \"missing\" is not installed"},
      {"Twin", "c", "application \"Twin\" is not installed"},
      {"env", "c", "application env is disabled"},
      {"empty", "c", "application empty.1 registered no tools"},
      {"crash", "c", "application crash.1 exited before handshake: exit status 3"},
      {"silent", "c", "wait hello for application silent.1: context deadline exceeded"},
  };
  // The first four refusals depend on the arguments and the manifest, while "empty", "crash" and
  // "silent" fail after their process was started and a number was taken, hence the ".1" in their
  // messages.
  for (const auto& c : cases) {
    auto got = m.Open(Context::Background(), c.app, c.chain, json::object());
    ASSERT_FALSE(got.has_value()) << c.app;
    EXPECT_EQ(got.error().message(), c.want) << c.app;
  }
  // Also the opens that got as far as a running process must leave nothing behind in the list.
  EXPECT_TRUE(m.Instances().empty());
  EXPECT_TRUE(HasLine("empty", "empty.1", "closing application: application registered no tools"));
  // With the whole feature off, an application that is installed and enabled is refused too, and
  // with a different message from that of a single disabled application.
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = false});
  auto off = m.Open(Context::Background(), "notes", "c", json::object());
  EXPECT_EQ(off.error().message(), "applications are disabled");
}

// Sets up notes.1 and notes.2 for chain-a and slow.1 for chain-b. The bare number "1" then fits
// two instances and "2" just one. Instances of other chains count in this: chain-a owns a single
// instance numbered 1, and its request is still refused.
TEST_F(InstanceFixture, CloseRules) {
  Manager& m = Start();
  ASSERT_TRUE(m.Open(Context::Background(), "notes", "chain-a", json::object()).has_value());
  ASSERT_TRUE(m.Open(Context::Background(), "notes", "chain-a", json::object()).has_value());
  ASSERT_TRUE(m.Open(Context::Background(), "slow", "chain-b", json::object()).has_value());
  struct Case {
    std::string id, chain, want;
  } cases[] = {
      {" ", "chain-a", "instance id is required"},
      {"notes.9", "chain-a", "application instance \"notes.9\" is not open"},
      {"notes.1", "chain-b", "application instance notes.1 belongs to another chain"},
      // Two instances are numbered 1.
      {"1", "chain-a", "application instance \"1\" is not open"},
  };
  for (const auto& c : cases) {
    auto got = m.Close(Context::Background(), c.id, c.chain);
    ASSERT_FALSE(got.has_value()) << c.id;
    EXPECT_EQ(got.error().message(), c.want) << c.id;
  }
  // The bare number of the only instance numbered 2.
  auto closed = m.Close(Context::Background(), "2", "chain-a");
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ(closed->instance_id, "notes.2");
  EXPECT_EQ(closed->status, "closed");
  // The tools are gone by the time Close returns, so no waiting is needed here.
  EXPECT_EQ(registry_.Get("notes.2.search"), nullptr);
  EXPECT_TRUE(HasLine("notes", "notes.2", "closing application: closed by agent"));
  EXPECT_TRUE(HasLine("notes", "notes.2", "application closed"));

  // An instance that does not answer its unload in time is still stopped and removed.
  auto slow = m.Close(Context::Background(), "slow.1", "chain-b");
  ASSERT_FALSE(slow.has_value());
  EXPECT_NE(slow.error().message().find("deadline"), std::string::npos) << slow.error().message();
  // What remains is notes.1. slow.1 left the list although its Close returned an error, so a
  // caller must not take that error to mean the instance is still open.
  EXPECT_EQ(m.Instances().size(), 1u);
}

TEST_F(InstanceFixture, EveryCloseReason) {
  Manager& m = Start();
  // Opens an application and returns the instance id, or an empty string after recording a
  // failure, so that the steps below read as one sequence.
  auto open = [&](const std::string& app, const std::string& chain) {
    auto got = m.Open(Context::Background(), app, chain, json::object());
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return got ? got->instance_id : "";
  };
  // Gathers the log from here to the end of the test. The text is never cleared, which is why the
  // check below picks out lines by instance.
  logging::LogCapture logs;
  // The "applications.instance_closed" line of an instance names the reason of its close, not
  // the end of the connection that the close itself brings about.
  auto closed_with = [&](const std::string& id, const std::string& reason) {
    std::istringstream lines(logs.Text());
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("applications.instance_closed") != std::string::npos &&
          line.find(" instance=" + id + " ") != std::string::npos) {
        found.push_back(line);
      }
    }
    // Exactly one line must be found, so a close logged twice, once for its reason and once for
    // the lost connection, fails. The blanks around the instance field keep notes.1 from matching
    // a line about notes.10.
    return found.size() == 1 && found[0].find("reason=\"" + reason + "\"") != std::string::npos;
  };

  // The owning chain ends.
  std::string a1 = open("notes", "chain-a");
  std::string a2 = open("notes", "chain-a");
  std::string b1 = open("notes", "chain-b");
  ASSERT_TRUE(m.CloseChain(Context::Background(), "chain-a").has_value());
  EXPECT_TRUE(HasLine("notes", a1, "closing application: owning chain closed"));
  EXPECT_TRUE(HasLine("notes", a2, "closing application: owning chain closed"));
  EXPECT_TRUE(closed_with(a1, "owning chain closed")) << logs.Text();
  EXPECT_TRUE(closed_with(a2, "owning chain closed"));
  // b1 is left, as CloseChain ended only the two instances of chain-a.
  ASSERT_EQ(m.Instances().size(), 1u);

  // Idle on the simulated clock: only what was not used lately.
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = true, .instance_ttl = std::chrono::minutes(30)});
  // b1 dates from minute 0 and b2 is opened at minute 20. At the sweep in minute 31 b1 has been
  // idle for 31 minutes, past the limit of 30, and b2 for 11, so b1 alone is closed.
  clock_.Advance(std::chrono::minutes(20));
  std::string b2 = open("notes", "chain-b");
  clock_.Advance(std::chrono::minutes(11));
  // The sweep is called directly, since moving the simulated clock does not by itself give the
  // test a moment at which a sweep has finished.
  m.CloseIdleInstances();
  EXPECT_TRUE(HasLine("notes", b1, "closing application: idle TTL expired"));
  EXPECT_TRUE(closed_with(b1, "idle TTL expired"));
  ASSERT_EQ(m.Instances().size(), 1u);
  EXPECT_EQ(m.Instances()[0].instance_id, b2);

  // Disabling the application, then the whole feature.
  ASSERT_TRUE(m.Disable(Context::Background(), "notes").has_value());
  EXPECT_TRUE(HasLine("notes", b2, "closing application: application disabled"));
  EXPECT_TRUE(closed_with(b2, "application disabled"));
  ASSERT_TRUE(m.Enable(Context::Background(), "notes").has_value());
  std::string c1 = open("notes", "chain-c");
  // Switching the feature off closes what is open. It is switched on again before the next open,
  // which would fail otherwise.
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = false});
  EXPECT_TRUE(HasLine("notes", c1, "closing application: applications disabled"));
  EXPECT_TRUE(closed_with(c1, "applications disabled"));
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = true});
  std::string d1 = open("notes", "chain-d");
  ASSERT_TRUE(m.Shutdown(Context::Background()).has_value());
  EXPECT_TRUE(HasLine("notes", d1, "closing application: runtime shutdown"));
  EXPECT_TRUE(closed_with(d1, "runtime shutdown"));
  EXPECT_TRUE(m.Instances().empty());
  // Looks through the whole registry, so a tool left behind by an earlier close in this test is
  // found too, not just one of the last instance.
  for (const auto& def : registry_.List()) EXPECT_NE(def.source, tools::kSourceApplication);
  EXPECT_NE(logs.Text().find("applications.instance_closed"), std::string::npos);
}

// Covers the end of a process that nobody asked to close: one is killed from outside while idle,
// the other dies during a call. Both must be cleaned up by the loss of their connection alone.
TEST_F(InstanceFixture, KilledProcessIsCleanedUp) {
  Manager& m = Start();
  auto notes = m.Open(Context::Background(), "notes", "chain-a", json::object());
  ASSERT_TRUE(notes.has_value()) << notes.error().message();
  auto die = m.Open(Context::Background(), "die", "chain-a", json::object());
  ASSERT_TRUE(die.has_value()) << die.error().message();
  logging::LogCapture logs;
  // The signal goes straight to the process, so the manager is not told and has to notice the
  // disconnect itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(notes->pid), SIGKILL), 0);
  // A process that kills itself in the middle of a call.
  auto call = Call("chain-a", "die.1.die");
  ASSERT_TRUE(call.result.has_value());
  EXPECT_FALSE(call.result->success);
  // An instance leaves the list before its tools and hooks are let go and its closing is
  // logged: wait for all of it.
  const auto cleaned = [&] {
    // The conditions are polled together because the clean-up runs alongside the test. Checking
    // the empty list alone could be too early for the registry and the hooks.
    if (!m.Instances().empty() || registry_.Get("notes.1.search") != nullptr ||
        registry_.Get("die.1.die") != nullptr ||
        logs.Text().find("process disconnected") == std::string::npos) {
      return false;
    }
    for (const auto& spec : hooks_.Specs()) {
      if (spec.scope == "application:notes.1") return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(cleaned));
  // These conditions held in the wait above; stated one by one they name the part that fails.
  EXPECT_EQ(registry_.Get("notes.1.search"), nullptr);
  EXPECT_EQ(registry_.Get("die.1.die"), nullptr);
  EXPECT_TRUE(m.ContextForChain("chain-a").empty());
  for (const auto& spec : hooks_.Specs()) EXPECT_NE(spec.scope, "application:notes.1");
  EXPECT_NE(logs.Text().find("process disconnected"), std::string::npos);
  // That line announces a close made for a reason, such as an agent's request or a shutdown. A
  // lost process takes the other path and must not claim one.
  EXPECT_FALSE(HasLine("notes", "notes.1", "closing application"));
}

// Puts variables with sensitive names into the test's own environment, which a child process would
// normally inherit, and has the application report the environment it got.
TEST_F(InstanceFixture, EnvironmentIsScrubbed) {
  const char* secrets[] = {"API_AUTH_TOKEN", "DATABASE_URL", "MILVUS_URI", "REDIS_URL"};
  for (const char* s : secrets) ::setenv(s, "secret-value", 1);
  Manager& m = Start();
  auto got = m.Open(Context::Background(), "env", "chain-a", json::object());
  // Unset before the assertion, because a failed ASSERT leaves the test at once and the variables
  // would stay set for the tests that follow in this process.
  for (const char* s : secrets) ::unsetenv(s);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto out = Call("chain-a", "env.1.env");
  ASSERT_TRUE(out.result.has_value() && out.result->success);
  json env = out.result->data["env"];
  for (const char* s : secrets) EXPECT_FALSE(env.contains(s)) << s;
  // The environment holds text only, so the instance number is compared with "1" and not with the
  // integer.
  EXPECT_EQ(env["MAVREL_PLUGIN_ID"], "env");
  EXPECT_EQ(env["MAVREL_APPLICATION_ID"], "env");
  EXPECT_EQ(env["MAVREL_APPLICATION_INSTANCE"], "1");
  EXPECT_EQ(env["MAVREL_APPLICATION_INSTANCE_ID"], "env.1");
  // The manifest's entry wins over the runtime's, and whole numbers print as integers.
  EXPECT_EQ(env["MAVREL_APPLICATION_DIR"], "/custom");
  // Printed as a plain integer: a floating-point format could turn one million into "1e+06", which
  // a program reading an integer may not accept.
  EXPECT_EQ(env["NOTES_LIMIT"], "1000000");
}

TEST_F(InstanceFixture, LongStderrLineDoesNotStall) {
  Manager& m = Start();
  auto got = m.Open(Context::Background(), "noisy", "chain-a", json::object());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Standard error is read independently of Open, so the line may arrive after Open has returned.
  // Its arrival shows that reading went on past the overlong line.
  ASSERT_TRUE(Eventually([&] { return HasLine("noisy", "noisy.1", "after the long line"); }));
  EXPECT_TRUE(HasLine("noisy", "noisy.1", "stderr read error: line longer than"));
  // A successful call shows that the process is not blocked on a full standard error pipe and that
  // its bus connection still works.
  auto out = Call("chain-a", "noisy.1.search", json{{"query", "q"}});
  EXPECT_TRUE(out.result.has_value() && out.result->success);
}

// The manager destroyed while an instance's hook runs and its instance never answers: the
// destructor says, past its bound, that the hook is inside, ends the instances, and frees
// nothing before the hook's caller has left (an address sanitizer would report a touch of the
// freed manager).
TEST_F(InstanceFixture, DestroyedWhileAHookRunsFreesNothingUnderIt) {
  // Written before Start, so the scan made there already finds it.
  Put("stall", "Stall", "slow-hook");
  // A short bound, so that the destructor runs past it while the hook is still waiting and has to
  // report that. It must be set before Start, which passes it to the manager.
  close_wait_ = std::chrono::milliseconds(50);
  Manager& m = Start();
  ASSERT_TRUE(m.Open(Context::Background(), "stall", "chain-a", json::object()).has_value());
  std::mutex mu;
  std::vector<std::string> reports;
  // The sink can be called from the thread that destroys the manager, hence the lock around
  // `reports`. Other log records are dropped.
  logging::TEST_SetSink([&](std::string_view record) {
    if (record.find("applications.callbacks_inside") == std::string_view::npos) return;
    std::lock_guard l(mu);
    reports.emplace_back(record);
  });
  // gone_before_hook_left starts out true, so the check at the end passes only if the hook thread
  // really got past its emit and stored false.
  std::atomic<bool> gone{false}, gone_before_hook_left{true};
  // EmitBefore does not return before the hook is done with, so it needs a thread of its own. The
  // flag is read right after it returns, to tell whether the destructor had already finished by
  // then.
  std::thread hook([&] {
    (void)hooks_.EmitBefore(Context::Background(),
                            hook::Event{.name = "tool.pre_execute",
                                        .phase = hook::Phase::kBefore,
                                        .payload = json{{"tool_name", "blocked_tool"}},
                                        .chain_id = "chain-a"});
    gone_before_hook_left = gone.load();
  });
  // Teardown may begin only once the application has received the hook; otherwise the manager
  // could be gone before there is anything inside it. HasLine also reads from the manager, so this
  // wait has to come before the reset.
  ASSERT_TRUE(Eventually([&] { return HasLine("stall", "stall.1", "seen hook.execute"); }));
  std::thread teardown([&] {
    manager_.reset();
    gone = true;
  });
  // Both threads are joined before the sink is removed and `reports` is read without the lock. The
  // sink refers to local variables and must not outlive this test.
  hook.join();
  teardown.join();
  logging::TEST_SetSink(nullptr);
  EXPECT_FALSE(gone_before_hook_left.load());
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("application hook"), std::string::npos) << reports[0];
}

TEST_F(InstanceFixture, HooksBelongToTheirChain) {
  Manager& m = Start();
  auto got = m.Open(Context::Background(), "notes", "chain-a", json::object());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Plays the part of the code that asks the hooks before a tool runs; no tool named here has to
  // exist.
  auto emit = [&](const std::string& chain, const std::string& tool) {
    return hooks_.EmitBefore(Context::Background(),
                             hook::Event{.name = "tool.pre_execute",
                                         .phase = hook::Phase::kBefore,
                                         .payload = json{{"tool_name", tool}},
                                         .chain_id = chain});
  };
  // The hook denies one tool name in its own chain. The same tool in chain-b and another tool in
  // chain-a both pass, so chain and tool name must both match.
  EXPECT_EQ(emit("chain-a", "blocked_tool").action, hook::Action::kDeny);
  EXPECT_EQ(emit("chain-a", "blocked_tool").reason, "denied by notes");
  EXPECT_EQ(emit("chain-b", "blocked_tool").action, hook::Action::kAllow);
  EXPECT_EQ(emit("chain-a", "other_tool").action, hook::Action::kAllow);
  auto state = Call("chain-a", "notes.1.state");
  ASSERT_TRUE(state.result.has_value() && state.result->success);
  json events = state.result->data["events"];
  // Four events were emitted, but the instance saw two, which fits the two for blocked_tool in
  // chain-a. An event that does not match is not sent to the process at all.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e["chain_id"], "chain-a");
  ASSERT_TRUE(m.Close(Context::Background(), "notes.1", "chain-a").has_value());
  // Close takes the hooks away before it returns, so the event that was denied above is allowed at
  // once.
  for (const auto& spec : hooks_.Specs()) EXPECT_NE(spec.scope, "application:notes.1");
  EXPECT_EQ(emit("chain-a", "blocked_tool").action, hook::Action::kAllow);
}

// Hook time-outs an instance sends over the real bus are converted with their range checked:
// nothing past the longest wait, zero or less is the default, and a hook with a huge time-out
// still waits for its answer instead of timing out at once.
TEST_F(InstanceFixture, HookTimeoutsFromTheBusAreRangeChecked) {
  struct Case {
    const char* name;
    json timeout_seconds;
    std::chrono::nanoseconds want;
  };
  // 2.5 seconds become 2500 ms. A signed 64-bit count of nanoseconds ends near 9.22e18, so 1e10
  // seconds, which is 1e19 ns, no longer fits and must become kForever instead of wrapping to a
  // negative wait.
  const Case cases[] = {
      {"normal", 2.5, std::chrono::milliseconds(2500)},
      {"whole", 7, std::chrono::seconds(7)},
      {"zero", 0, std::chrono::seconds(10)},
      {"negative", -3, std::chrono::seconds(10)},
      {"hugely negative", -1e300, std::chrono::seconds(10)},
      {"past the nanosecond range", 1e10, kForever},
      {"huge", 1e300, kForever},
      {"largest double", std::numeric_limits<double>::max(), kForever},
      {"largest integer", std::numeric_limits<int64_t>::max(), kForever},
  };
  // One request per case, each with its own hook id and tool name: case 0 registers "t0" for
  // "tool_0". This lets answer, stored hook and emitted event be matched by index.
  json requests = json::array();
  for (size_t i = 0; i < std::size(cases); ++i) {
    requests.push_back({{"method", "hook.register"},
                        {"params", {{"hooks", {{{"id", "t" + std::to_string(i)},
                                                {"type", "pre_execute"},
                                                {"tool_name", "tool_" + std::to_string(i)},
                                                {"timeout_seconds", cases[i].timeout_seconds}}}}}}});
  }
  // The bus's JSON reader refuses 1e400, NaN and Infinity, so no frame carries an infinite or
  // not-a-number time-out; a text is no number at all.
  requests.push_back({{"method", "hook.register"},
                      {"params", {{"hooks", {{{"id", "text"}, {"type", "pre_execute"},
                                              {"tool_name", "tool_text"}, {"timeout_seconds", "inf"}}}}}}});
  Put("timeouts", "Timeouts", "notes", json{{"requests", requests}});
  Manager& m = Start();
  auto got = m.Open(Context::Background(), "timeouts", "chain-a", json::object());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto state = Call("chain-a", "timeouts.1.state");
  ASSERT_TRUE(state.result.has_value() && state.result->success);
  const json answers = state.result->data["answers"];
  // The loop below takes answers[i] for the reply to requests[i], so a missing answer has to stop
  // the test here.
  ASSERT_EQ(answers.size(), requests.size()) << answers.dump();

  std::map<std::string, std::chrono::nanoseconds> timeouts;
  // Stored ids are qualified by the instance: the application's "t0" is kept as
  // "application:timeouts.1:t0", so two instances can use the same own id.
  for (const auto& spec : hooks_.Specs()) timeouts[spec.id] = spec.timeout;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string own = "t" + std::to_string(i);
    EXPECT_EQ(answers[i]["result"], (json{{"registered", {own}}})) << answers[i].dump();
    auto it = timeouts.find("application:timeouts.1:" + own);
    ASSERT_NE(it, timeouts.end());
    EXPECT_EQ(it->second, c.want);
    // The instance answers every hook with a denial; a time-out would allow the call.
    hook::Decision d = hooks_.EmitBefore(Context::Background(),
                                         hook::Event{.name = "tool.pre_execute",
                                                     .phase = hook::Phase::kBefore,
                                                     .payload = json{{"tool_name", "tool_" + std::to_string(i)}},
                                                     .chain_id = "chain-a"});
    EXPECT_EQ(d.action, hook::Action::kDeny);
    EXPECT_EQ(d.reason, "denied by notes");
  }
  // The text request was added after the table, so its answer sits at the index equal to the
  // number of cases. It is refused as a whole, not registered with the default time-out.
  const json& text = answers[std::size(cases)];
  EXPECT_EQ(text["kind"], "ERROR") << text.dump();
  EXPECT_EQ(text["error"]["code"], "VALIDATION_ERROR") << text.dump();
  EXPECT_EQ(timeouts.count("application:timeouts.1:text"), 0u);

  // Values no frame can carry reach the conversion only from code: not a number is no time-out
  // (the default), infinity the longest wait.
  for (auto [value, want] : std::vector<std::pair<double, std::chrono::nanoseconds>>{
           {std::numeric_limits<double>::quiet_NaN(), std::chrono::seconds(10)},
           {std::numeric_limits<double>::infinity(), kForever},
           {-std::numeric_limits<double>::infinity(), std::chrono::seconds(10)}}) {
    // Calls the conversion directly, without a process or a bus.
    auto spec = ApplicationHookSpec("k", "c", "a",
                                    {.id = "h", .type = "pre_execute", .tool_name = "t", .timeout_seconds = value});
    ASSERT_TRUE(spec.has_value()) << value;
    EXPECT_EQ(spec->timeout, want) << value;
  }
}

// Registration requests an instance sends over the real bus, and what it is answered.
TEST_F(InstanceFixture, RegistrationRefusals) {
  auto reg = [](json tools) {
    return json{{"method", "tool.register"}, {"params", {{"tools", tools}}}};
  };
  // 48 characters is the longest own name the pattern allows: one first character and up to 47
  // more. With "notes.1." in front it has 56 characters and fits the limit of 64; with
  // "notesarchive01.1." it has 65 and does not.
  std::string long_name(48, 'n');
  // The position in this list is the index used for the answers below. The order matters as well:
  // the hook.unregister near the end must follow the registration of h3 for h3 to be among the
  // hooks it removes.
  json requests = json::array({
      reg(json::array({{{"name", "a"}}, {{"name", "b*"}}})),
      reg(json::array({{{"name", long_name}}})),
      reg(json::array({{{"name", "search"}}})),
      reg(json::array({{{"name", "c"}}, {{"name", "c"}}})),
      json{{"method", "tool.unregister"}, {"params", {{"names", {"never"}}}}},
      json{{"method", "hook.register"},
           {"params", {{"hooks", {{{"id", "h1"}, {"type", "pre_execute"}, {"tool_name", "x"}, {"async", true}}}}}}},
      json{{"method", "hook.register"},
           {"params", {{"hooks", {{{"id", "h2"}, {"type", "Pre_Execute"}, {"tool_name", "x"}}}}}}},
      json{{"method", "hook.register"},
           {"params", {{"hooks", {{{"id", "h3"}, {"type", "post_execute"}, {"tool_name", "x"}, {"async", true}}}}}}},
      json{{"method", "hook.unregister"}, {"params", json::object()}},
      json{{"method", "memory.episodic.recall"}, {"params", json::object()}},
  });
  // Replaces the "notes" manifest from SetUp, keeping id and mode but giving the script requests
  // to send.
  Put("notes", "Notes", "notes", json{{"requests", requests}});
  // An application whose id makes the same own name too long, and which may reach memory.
  json archive_requests = json::array({
      reg(json::array({{{"name", long_name}}})),
      json{{"method", "memory.episodic.recall"}, {"params", json::object()}},
  });
  Put("notesarchive01", "Archive", "notes", json{{"requests", archive_requests}}, json::object(),
      json{"memory.*"}, "tool.register,memory.episodic.recall,llm.complete");
  Manager& m = Start();
  // Stands in for the memory service with an empty answer. It has to be in place before the
  // archive instance opens and sends its recall.
  m.Bus()->Handle("memory.episodic.recall",
                  [](const Context&, const std::shared_ptr<pluginbus::Conn>&,
                     const pluginbus::Envelope&) -> Result<std::optional<json>> {
                    return std::optional<json>(json{{"memories", json::array()}});
                  });
  auto archive = m.Open(Context::Background(), "notesarchive01", "chain-a", json::object());
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  auto archive_state = Call("chain-a", "notesarchive01.1.state");
  ASSERT_TRUE(archive_state.result.has_value() && archive_state.result->success);
  json archive_answers = archive_state.result->data["answers"];
  ASSERT_EQ(archive_answers.size(), 2u);
  EXPECT_EQ(archive_answers[0]["error"]["message"],
            "VALIDATION_ERROR: qualified application tool name exceeds 64 characters: "
            "notesarchive01.1." + long_name);
  EXPECT_EQ(archive_answers[1]["result"], (json{{"memories", json::array()}}));

  auto got = m.Open(Context::Background(), "notes", "chain-a", json::object());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto state = Call("chain-a", "notes.1.state");
  ASSERT_TRUE(state.result.has_value() && state.result->success);
  json answers = state.result->data["answers"];
  ASSERT_EQ(answers.size(), requests.size());
  // Gives the error message of one answer, or "ok" for one that is not an error, so a wrongly
  // accepted request shows up as "ok" in the failure text.
  auto error_of = [&](size_t i) {
    return answers[i]["kind"] == "ERROR" ? answers[i]["error"]["message"].get<std::string>()
                                         : std::string("ok");
  };
  EXPECT_EQ(error_of(0), "VALIDATION_ERROR: application tool name \"b*\" must match "
                         "^[A-Za-z0-9][A-Za-z0-9_-]{0,47}$");
  // The name "a" is valid by itself, but it came in one request with "b*". A request is taken
  // whole or not at all.
  EXPECT_EQ(registry_.Get("notes.1.a"), nullptr);
  EXPECT_EQ(error_of(1), "ok");
  EXPECT_NE(registry_.Get("notes.1." + long_name), nullptr);
  // The instance already has a "search" tool from its own start. The second registration is
  // refused, and the first one must survive the refusal.
  EXPECT_EQ(error_of(2), "VALIDATION_ERROR: tool already exists: notes.1.search");
  EXPECT_NE(registry_.Get("notes.1.search"), nullptr);
  // Here the clash lies within a single request: "c" is listed twice. The first of the two must
  // not stay registered either.
  EXPECT_EQ(error_of(3), "VALIDATION_ERROR: tool already exists: notes.1.c");
  EXPECT_EQ(registry_.Get("notes.1.c"), nullptr);
  // Unregistering a name that was never registered is not an error; the answer is an empty object.
  EXPECT_EQ(answers[4]["result"], json::object());
  EXPECT_EQ(error_of(5), "VALIDATION_ERROR: application hook \"h1\": tool.pre_execute must be synchronous");
  // Hook types are compared with their case, so "Pre_Execute" is not taken for "pre_execute".
  EXPECT_EQ(error_of(6), "VALIDATION_ERROR: application hook \"h2\": unsupported hook type \"Pre_Execute\"");
  // h1 was refused for being asynchronous before the call, where its decision is needed in time.
  // After the call nothing waits for a decision, so the same setting is accepted.
  EXPECT_EQ(answers[7]["result"], (json{{"registered", {"h3"}}}));
  json removed = answers[8]["result"]["unregistered"];
  // Sorted because the order of removal is not part of what is promised. A request without names
  // removes the hooks the instance holds: "guard", which the script registers itself, and h3. The
  // refused h1 and h2 are absent.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (json{"guard", "h3"}));
  // Not among the granted capabilities.
  EXPECT_EQ(answers[9]["error"]["code"], "UNAUTHORIZED");
  EXPECT_EQ(registry_.Get("notes.1.state")->Definition().source, tools::kSourceApplication);
}

// The language runtimes start their entry points: node runs app.js, and "go run" is what a
// fake go on the runtime's search path is started with, in the application directory.
TEST_F(InstanceFixture, NodeAndGoRuntimes) {
  fs::create_directories(root_ / "nodeapp");
  // These manifests name a runtime and an entry point in place of a command, so the runtime has to
  // build the command line itself. The entry point is relative to the application's directory.
  fs::copy_file(std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/node/app.js", root_ / "nodeapp" / "app.js");
  std::ofstream(root_ / "nodeapp" / "application.json")
      << json{{"id", "nodeapp"}, {"name", "Node app"}, {"description", "runs on node"},
              {"runtime", "node"}, {"entry_point", "app.js"}}.dump();
  // The fake go appends what it was started with to this file. Its path reaches it through the
  // manifest's environment.
  const fs::path record = fs::path(tmp_.path()) / "go.log";
  fs::create_directories(root_ / "goapp");
  std::ofstream(root_ / "goapp" / "application.json")
      << json{{"id", "goapp"}, {"name", "Go app"}, {"description", "runs on go"},
              {"runtime", "go"}, {"entry_point", "server.go"},
              {"env", {{"FAKE_GO_RECORD", record.string()}}}}.dump();
  // Kept to be put back after the opens. A PATH that is not set counts as empty, since building a
  // string from a null pointer is undefined.
  const std::string old_path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  ::setenv("PATH", (std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/gobin:" + old_path).c_str(), 1);
  Manager& m = Start();
  // Both opens run while the changed PATH is in force, and their results are checked only after it
  // is restored. A failed assertion thus cannot leave the fake go on the path for other tests.
  auto node = m.Open(Context::Background(), "nodeapp", "chain-a", json::object());
  auto go = m.Open(Context::Background(), "goapp", "chain-a", json::object());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(node.has_value()) << node.error().message();
  auto echo = Call("chain-a", "nodeapp.1.echo", json{{"text", "hi"}});
  ASSERT_TRUE(echo.result.has_value() && echo.result->success);
  EXPECT_EQ(echo.result->output, "echo hi");
  EXPECT_EQ(echo.result->data["runtime"], "node");
  ASSERT_TRUE(go.has_value()) << go.error().message();
  std::ifstream in(record);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  json got = json::parse(line);
  EXPECT_EQ(got["args"], (json{"run", "server.go"}));
  // The expected path is made canonical because the temporary directory may be reached through a
  // symbolic link, while the working directory a process reports has such links resolved.
  EXPECT_EQ(fs::path(got["cwd"].get<std::string>()), fs::canonical(root_ / "goapp"));
}

// A star counts only at the end of a rule, where the text before it is a prefix: "memory.*" covers
// "memory.episodic.recall", and "memory*" covers "memoryx" as well. Inside a rule, as in
// "mem*ory", it is an ordinary character. A subject may itself be a pattern, and a narrower rule
// such as "memory.episodic.*" does not grant the wider "memory.*".
TEST(CapabilityRuleTest, Table) {
  struct Case {
    std::set<std::string> allowed;
    std::string subject;
    bool want;
  } cases[] = {
      {{"tool.register"}, "tool.register", true},
      {{"tool.register"}, "hook.register", false},
      {{"memory.*"}, "memory.episodic.recall", true},
      {{"memory.*"}, "llm.complete", false},
      {{"memory*"}, "memoryx", true},
      {{"*"}, "anything", true},
      {{"mem*ory"}, "memXory", false},
      {{"memory.*"}, "memory.*", true},
      {{"memory.episodic.*"}, "memory.*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapabilityAllowed(c.allowed, c.subject), c.want) << c.subject;
  }
}

TEST(ApplicationHookSpecTest, FieldsAndRefusals) {
  // Exercises the clean-up of each field at once: blanks around the id and tool name are removed,
  // and the full event name "tool.failure" is accepted as a type where other tests use short forms
  // such as "pre_execute".
  auto spec = ApplicationHookSpec("notes.1", "chain-a", "notes",
                                  {.id = " guard ", .type = "tool.failure", .tool_name = " x* ",
                                   .priority = 0, .timeout_seconds = 1.5, .on_timeout = "deny",
                                   .on_error = "Deny"});
  ASSERT_TRUE(spec.has_value()) << spec.error().message();
  EXPECT_EQ(spec->id, "application:notes.1:guard");
  EXPECT_EQ(spec->event_pattern, "tool.failure");
  EXPECT_EQ(spec->match.payload_filter, (json{{"tool_name", "x*"}}));
  EXPECT_EQ(spec->match.chain_id, "chain-a");
  EXPECT_EQ(spec->match.scope, "chain");
  EXPECT_EQ(spec->handler.type, "application");
  EXPECT_EQ(spec->handler.config, (json{{"instance_id", "notes.1"}, {"hook_id", "guard"}}));
  // A priority of 0 counts as not given and becomes the default of 100.
  EXPECT_EQ(spec->priority, 100);
  EXPECT_EQ(spec->timeout, std::chrono::milliseconds(1500));
  // The two policies are written "deny" and "Deny" on purpose. Only the exact lower-case word
  // denies; the capitalised one is not recognised and falls back to allowing.
  EXPECT_EQ(spec->on_timeout, hook::Action::kDeny);
  EXPECT_EQ(spec->on_error, hook::Action::kAllow);
  EXPECT_EQ(spec->scope, "application:notes.1");
  EXPECT_EQ(spec->source, "application:notes");

  // The refusals are reached in turn: an id that starts with an underscore, a tool name that is
  // empty once trimmed, and a type outside the supported set.
  struct Case {
    HookDefinition def;
    std::string want;
  } cases[] = {
      {{.id = "_x", .type = "pre_execute", .tool_name = "t"},
       "application hook id \"_x\" must match ^[A-Za-z0-9][A-Za-z0-9_-]{0,47}$"},
      {{.id = "h", .type = "pre_execute", .tool_name = " "}, "application hook \"h\" tool_name is required"},
      {{.id = "h", .type = "before", .tool_name = "t"},
       "application hook \"h\": unsupported hook type \"before\""},
  };
  for (const auto& c : cases) {
    auto got = ApplicationHookSpec("notes.1", "c", "notes", c.def);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // Leaving timeout_seconds out gives the same ten seconds as the zero and negative values sent
  // over the bus.
  EXPECT_EQ(ApplicationHookSpec("k", "c", "a", {.id = "h", .type = "post_execute", .tool_name = "t"})
                ->timeout,
            std::chrono::seconds(10));
}

}  // namespace
}  // namespace mavrel::applications

namespace mavrel::applications {
namespace {

// An instance subscribed to every event that answers each delivery with a "system.log" request:
// its requests are rendered in its console, but console entries are never delivered, so it sees
// the real events only and does not feed itself.
TEST_F(InstanceFixture, AnInstanceReactingToDeliveriesDoesNotFeedItself) {
  auto events = spine::NewEventBus();
  ASSERT_TRUE(events->Start(Context::Background()));
  // The subscriber counts events other than console output. It is registered before the manager
  // exists, so the instance cannot have been delivered a real event that this count misses.
  std::atomic<int> real{0};
  auto counter = events->Subscribe("*", [&](const Context&, const spine::Event& e) {
    if (e.type != "application.runtime.output") ++real;
    return OK();
  });
  // Must be set before Start, which hands the pointer to the manager as the place to publish
  // console entries.
  events_ = events.get();
  Manager& m = Start();
  // Supplies the handlers for the requests the application sends, such as event.subscribe. They
  // are registered before the open, so that its subscription is answered.
  plugins::RegisterRuntimeBusHandlersWithPolicy(m.Bus(), events.get(), nullptr, nullptr, nullptr);
  ASSERT_TRUE(m.Open(Context::Background(), "react", "chain-a", json::object()).has_value());
  // Asks the instance through a tool call for what it has recorded so far. Without a result it
  // gives a null value, in which "answers" has size 0, so a polling caller simply tries again.
  auto state = [&] {
    auto out = Call("chain-a", "react.1.state");
    return out.result ? out.result->data : json();
  };
  // The subscription has to be answered before anything is published, or the first events could go
  // out before the instance is listening.
  ASSERT_TRUE(Eventually([&] { return state()["answers"].size() == 1; })) << state().dump();
  ASSERT_EQ(state()["answers"][0].value("kind", ""), "RESPONSE") << state().dump();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(events->Publish(Context::Background(), spine::Event{.type = "test.real", .source = "test"}));
  }
  // Serves as an end marker. Once the instance reports it, the five test.real events published
  // before it are expected to have arrived too, which the count below relies on.
  ASSERT_TRUE(events->Publish(Context::Background(), spine::Event{.type = "test.last", .source = "test"}));
  auto delivered = [&](const std::string& type) {
    const json seen = state()["delivered"];
    return static_cast<int>(std::count(seen.begin(), seen.end(), json(type)));
  };
  ASSERT_TRUE(Eventually([&] { return delivered("test.last") == 1; })) << state().dump();
  // Its reactions are in its console, and what it was delivered are the real events.
  ASSERT_TRUE(Eventually([&] {
    auto logs = m.RuntimeLogs("react", "react.1", 500);
    return logs && std::count_if(logs->begin(), logs->end(), [](const RuntimeLog& l) {
             // Five test.real events and one test.last, each answered with one system.log request,
             // make at least six entries. Other real events on the bus may add more, so the number
             // is a lower bound.
             return l.stream == "bus.in" && l.method == "system.log";
           }) >= 6;
  }));
  json seen = state()["delivered"];
  EXPECT_EQ(delivered("test.real"), 5) << seen.dump();
  // If console entries were delivered too, each reaction would cause another delivery, and the
  // instance would have seen more than the real events counted on the same bus.
  EXPECT_LE(static_cast<int>(seen.size()), real.load()) << seen.dump();
  EXPECT_EQ(delivered("application.runtime.output"), 0) << seen.dump();
  // The order is needed: the manager publishes to `events`, a local that would be destroyed before
  // TearDown runs, so it must end first. Then the subscription, whose callback refers to `real`,
  // is dropped, and the bus is stopped last.
  manager_.reset();
  counter();
  (void)events->Stop(Context::Background());
}

}  // namespace
}  // namespace mavrel::applications
