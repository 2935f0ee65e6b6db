#include "src/app/application.h"

#include <gtest/gtest.h>

#include "src/base/http_server.h"
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "src/app/application_internal.h"
#include "src/app/processes_testing.h"
#include "src/config/manager.h"
#include "src/db/testing.h"
#include "src/logging/logging.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/processlock/processlock.h"
#include "src/tools/multimodal.h"
#include "src/tools/registry.h"
#include "src/tools/terminal_session.h"
#include "tests/fakes/milvus/fake_milvus_server.h"

namespace mavrel::app {
namespace {

using namespace std::chrono_literals;

// The start-up phases of the services built so far, in order.
const std::vector<std::string> kPhases = {"database", "seed",   "redis",      "spine",   "config",
                                          "persona",  "llm",    "tools",      "context", "skills",
                                          "plugins",  "memory", "applications", "perception", "brain",
                                          "watcher", "api"};
// The shutdown steps those phases register, in the order they run.
const std::vector<std::string> kShutdownSteps = {"api", "watcher", "brain", "applications", "memory", "plugins", "skills",
                                                 "llm",   "spine",   "database"};

// Captures every log record of the process as parsed JSON.
class RecordSink {
 public:
  RecordSink() {
    logging::Configure("json", "INFO");
    logging::TEST_SetSink([this](std::string_view record) {
      std::lock_guard<std::mutex> lock(mu_);
      auto j = nlohmann::json::parse(record, nullptr, false);
      if (!j.is_discarded()) records_.push_back(std::move(j));
    });
  }
  ~RecordSink() { logging::TEST_SetSink(nullptr); }

  std::vector<nlohmann::json> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

  // Waits (bounded) until a record with this message exists.
  bool WaitFor(std::string_view msg) {
    for (int i = 0; i < 3000; ++i) {
      if (Find(msg)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool WaitForCount(std::string_view msg, size_t n) {
    for (int i = 0; i < 3000; ++i) {
      size_t count = 0;
      for (const auto& r : Records()) count += r.value("msg", "") == msg ? 1 : 0;
      if (count >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::optional<nlohmann::json> Find(std::string_view msg) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_) {
      if (r.value("msg", "") == msg) return r;
    }
    return std::nullopt;
  }

  // The names of the shutdown steps in the order they ran.
  std::vector<std::string> ShutdownSteps() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_) {
      if (r.value("msg", "") == "lifecycle.shutdown") {
        out.push_back(r.value("phase", ""));
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

// An in-process messaging plug-in that records what the phases do with it.
class RecordingPlugin final : public plugins::RuntimePTPlugin {
 public:
  nlohmann::json Manifest() const override {
    return {{"id", "recorder"}, {"name", "Recorder"}, {"version", "1.0.0"}, {"type", "pt"}};
  }
  void SetRuntimeConfig(const nlohmann::json&) override {}
  Status Start(const Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("start");
    return OK();
  }
  Status Stop(const Context&) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("stop");
    return OK();
  }
  void Wire(perception::PerceptionManager* p, perception::TransmissionManager* t) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(p != nullptr && t != nullptr ? "wire" : "wire-without-hubs");
  }

  std::mutex mu;
  std::vector<std::string> calls;
};

class ApplicationTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mavrel-app-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    if (GetParam() == db::Engine::kPostgres) {
      keep_ = db::testing::OpenTemp(db::Engine::kPostgres, {.migrate = false});
      ASSERT_NE(keep_, nullptr);
      url_ = db::testing::TempURL(*keep_);
    } else {
      url_ = "mavrel.db";
    }
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  config::Bootstrap Boot(const std::string& data_subdir = "data") const {
    config::Bootstrap b = config::DefaultBootstrap();
    b.database_url = url_;
    b.data_dir = (dir_ / data_subdir).string();
    b.log_format = "json";
    b.hooks_config = "";
    b.skills_dir = (dir_ / "skills").string();
    b.plugins_dir = (dir_ / "plugins").string();
    b.applications_dir = (dir_ / "applications" / "builtin").string();
    b.user_applications_dir = (dir_ / "applications" / "user").string();
    b.api_host = "127.0.0.1";  // no token: loopback only
    b.api_port = 0;            // any free port
    return b;
  }

  std::filesystem::path dir_;
  std::string url_;
  std::unique_ptr<db::Database> keep_;  // owns the PostgreSQL schema for the test's duration
};

TEST_P(ApplicationTest, RunsCorePhasesThenShutsDownInReverseAndRefusesASecondRuntime) {
  RecordSink sink;
  auto app = Application::New(Boot());
  EXPECT_EQ(app->PhaseNames(), kPhases);

  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  ASSERT_TRUE(sink.WaitFor("app.started"));
  auto started = sink.Find("app.started");
  EXPECT_EQ(started->at("phases"), nlohmann::json(kPhases));
  EXPECT_EQ(started->at("main_chain").get<std::string>().size(), 36u);

  // A second runtime on the same database (on PostgreSQL: even with another data directory,
  // hence another lock file) is refused before any phase runs.
  auto second = Application::New(Boot(GetParam() == db::Engine::kPostgres ? "other" : "data"));
  Status refused = second->Run(Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), processlock::kAlreadyRunning)) << refused.error().message();
  EXPECT_TRUE(refused.error().message().starts_with(
      "acquire instance lock: mavrel is already running for this database: "))
      << refused.error().message();

  cancel(SignalError(SIGTERM));
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto sig = sink.Find("app.shutdown.signal");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->value("source", ""), "os_signal");
  EXPECT_EQ(sig->value("signal", ""), "terminated");
  EXPECT_EQ(sink.ShutdownSteps(), kShutdownSteps);

  // The lock is free again: a new runtime starts and stops on a plain context end.
  auto third = Application::New(Boot());
  auto [ctx3, cancel3] = WithCancel(Context::Background());
  Status result3;
  std::thread runner3([&, c = ctx3] { result3 = third->Run(c); });
  ASSERT_TRUE(sink.WaitForCount("app.started", 2));
  cancel3();
  runner3.join();
  EXPECT_TRUE(result3.has_value()) << result3.error().message();
}

TEST_P(ApplicationTest, FailedStartTearsDownStartedPhasesAndReleasesTheLock) {
  RecordSink sink;
  config::Bootstrap boot = Boot();
  std::filesystem::create_directories(boot.data_dir);
  {
    std::ofstream key(std::filesystem::path(boot.data_dir) / "secret.key");
    key << "not a key\n";
  }
  auto app = Application::New(boot);
  Status st = app->Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("startup: ")) << st.error().message();
  EXPECT_FALSE(sink.Find("app.started").has_value());
  auto failed = sink.Find("lifecycle.startup.failed");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->value("phase", ""), "config");
  EXPECT_EQ(sink.ShutdownSteps(), (std::vector<std::string>{"spine", "database"}));

  Result<std::string> path = db::LockPath(boot.database_url, boot.data_dir);
  ASSERT_TRUE(path.has_value());
  auto lock = processlock::Lock::Acquire(*path);
  EXPECT_TRUE(lock.has_value()) << lock.error().message();
}

TEST_P(ApplicationTest, TheAPIPhaseRefusesAnOpenHostWithoutToken) {
  RecordSink sink;
  config::Bootstrap boot = Boot();
  boot.api_host = "0.0.0.0";
  boot.api_port = 0;
  boot.api_auth_token = "";
  auto app = Application::New(boot);
  Status st = app->Run(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(
                "api_auth_token is required when api_host \"0.0.0.0\" is not loopback-only; set "
                "API_AUTH_TOKEN or bind 127.0.0.1/localhost/::1"),
            std::string::npos)
      << st.error().message();
  EXPECT_FALSE(sink.Find("app.started").has_value());
}

TEST_P(ApplicationTest, ATakenAPIPortLeavesTheRuntimeRunningWithoutItsAPI) {
  // A listener that holds a port, so that the runtime cannot bind it.
  HttpRouter router;
  auto holder = HttpServer::New({.port = 0}, router.Handler());
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->Start().has_value());

  RecordSink sink;
  config::Bootstrap boot = Boot();
  boot.api_host = "127.0.0.1";
  boot.api_port = (*holder)->port();
  // Start-up is held for two seconds after the "api" phase, which has started the listener by
  // then: a failed listen that did not wait for the end of start-up would be logged first.
  boot.hooks_config = (dir_ / "hooks.yaml").string();
  {
    std::ofstream f(boot.hooks_config);
    f << "hooks:\n  - event: lifecycle.startup.post\n    handler:\n      type: command\n"
      << "      command: \"grep -q '\\\"phase_name\\\":\\\"api\\\"' && sleep 2; true\"\n";
  }
  auto app = Application::New(boot);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  ASSERT_TRUE(sink.WaitFor("api.listen_error"));
  // Start-up completes and says so first; the serving task's report comes after.
  {
    const auto records = sink.Records();
    auto at = [&](std::string_view msg) {
      auto it = std::find_if(records.begin(), records.end(),
                             [&](const nlohmann::json& r) { return r.value("msg", "") == msg; });
      return it - records.begin();
    };
    EXPECT_LT(at("app.started"), at("api.listen_error"));
  }
  auto failed = sink.Find("api.listen_error");
  EXPECT_EQ(failed->value("level", ""), "ERROR");
  EXPECT_NE(failed->value("err", "").find("http server: listen"), std::string::npos) << failed->dump();
  EXPECT_FALSE(sink.Find("api.listen").has_value());
  cancel();
  runner.join();
  EXPECT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(sink.ShutdownSteps(), kShutdownSteps);
  (*holder)->Stop(std::chrono::seconds(1));
}

// An empty data directory is a valid one: the database and the secret key go to the working
// directory.
TEST_P(ApplicationTest, AnEmptyDataDirectoryRunsInTheWorkingDirectory) {
  const std::filesystem::path work = dir_ / "work";
  std::filesystem::create_directories(work);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(work);
  struct Restore {
    std::filesystem::path to;
    ~Restore() { std::filesystem::current_path(to); }
  } restore{before};

  RecordSink sink;
  config::Bootstrap boot = Boot();
  boot.data_dir = "";
  auto app = Application::New(boot);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  ASSERT_TRUE(sink.WaitFor("app.started"));
  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(std::filesystem::exists(work / "secret.key"));
}

TEST_P(ApplicationTest, HooksFileSeesShutdownSteps) {
  RecordSink sink;
  config::Bootstrap boot = Boot();
  const std::string seen = (dir_ / "seen.jsonl").string();
  boot.hooks_config = (dir_ / "hooks.yaml").string();
  {
    std::ofstream f(boot.hooks_config);
    f << "hooks:\n  - event: lifecycle.shutdown.pre\n    handler:\n      type: command\n"
      << "      command: \"cat >> '" << seen << "'; echo >> '" << seen << "'\"\n";
  }
  auto app = Application::New(boot);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  ASSERT_TRUE(sink.WaitFor("app.started"));
  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();

  std::ifstream in(seen);
  std::vector<std::string> phases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    phases.push_back(j["payload"].value("phase_name", ""));
  }
  EXPECT_EQ(phases, kShutdownSteps);
}

TEST_P(ApplicationTest, InProcessPluginIsWiredStartedAndStopped) {
  RecordSink sink;
  auto plugin = std::make_shared<RecordingPlugin>();
  auto app = Application::New(Boot());
  app->RegisterRuntimePTPlugin(plugin);
  app->RegisterRuntimePTPlugin(nullptr);  // ignored
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  ASSERT_TRUE(sink.WaitFor("app.started"));
  {
    std::lock_guard<std::mutex> lock(plugin->mu);
    // Loaded in "perception"; "brain" loads only the plug-ins not running yet.
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"wire", "start"}));
  }
  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  std::lock_guard<std::mutex> lock(plugin->mu);
  ASSERT_FALSE(plugin->calls.empty());
  EXPECT_EQ(plugin->calls.back(), "stop");
}

// An in-process plug-in that is handed the tool registry, so that a test can look inside.
class RegistryPeek final : public plugins::RuntimePTPlugin, public plugins::RuntimeToolAwarePlugin {
 public:
  nlohmann::json Manifest() const override {
    return {{"id", "peek"}, {"name", "Peek"}, {"version", "1.0.0"}, {"type", "pt"}};
  }
  void SetRuntimeConfig(const nlohmann::json&) override {}
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }
  void Wire(perception::PerceptionManager*, perception::TransmissionManager*) override {}
  void SetToolRegistry(tools::Registry* r) override { registry = r; }
  tools::Registry* registry = nullptr;
};

// Live processes whose command line is "sleep <n>".
bool SleepRuns(const std::string& n) {
  const std::string want = std::string("sleep") + '\0' + n + '\0';
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    // A process can end between listing and reading: its file then reads as an error.
    int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    ::close(fd);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == want) return true;
  }
  return false;
}

TEST_P(ApplicationTest, ApplicationToolsOpenInstancesThatShutdownCloses) {
  RecordSink sink;
  auto peek = std::make_shared<RegistryPeek>();
  config::Bootstrap boot = Boot();
  std::filesystem::create_directories(std::filesystem::path(boot.applications_dir) / "notes");
  std::ofstream(std::filesystem::path(boot.applications_dir) / "notes" / "application.json")
      << nlohmann::json{{"id", "notes"},
                        {"name", "Notes"},
                        {"description", "keeps notes"},
                        {"command", {"/usr/bin/python3", "-S",
                                     std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/fake_app.py",
                                     "notes"}}}
             .dump();
  auto app = Application::New(boot);
  app->RegisterRuntimePTPlugin(peek);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  ASSERT_TRUE(sink.WaitFor("app.started"));
  ASSERT_NE(peek->registry, nullptr);
  for (const char* name : {"ListApplications", "SearchApplications", "InstallApplication",
                           "OpenApplication", "CallApplicationTool", "CloseApplication"}) {
    EXPECT_TRUE(peek->registry->IsEnabled(name)) << name;
  }
  tools::ToolContext tc{.chain_id = "chain-x"};
  nlohmann::json args = {{"application", "notes"}};
  auto opened = peek->registry->Execute(Context(), "OpenApplication", args, tc);
  ASSERT_TRUE(opened.result.has_value());
  ASSERT_TRUE(opened.result->success) << opened.result->error;
  int64_t pid = opened.result->data["result"]["instance"]["pid"].get<int64_t>();
  args = {{"name", "notes.1.search"}, {"arguments", {{"query", "milk"}}}};
  auto called = peek->registry->Execute(Context(), "CallApplicationTool", args, tc);
  ASSERT_TRUE(called.result.has_value());
  EXPECT_EQ(called.result->output, "found milk");
  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The "applications" step closed the instance and stopped its process.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  EXPECT_TRUE(sink.WaitFor("applications.instance_closed"));
}

// Runs the application with the fake application "notes", which sends `requests` over its own
// bus (asking for `wants`, holding `caps`), opens it, and gives back the answers its requests
// got and the main chain's id; the runtime is stopped again before it returns.
struct NotesRun {
  nlohmann::json answers;
  nlohmann::json main_chain;
};
void RunNotesRequests(const config::Bootstrap& boot, const nlohmann::json& wants,
                      const nlohmann::json& requests, const std::string& caps, NotesRun* out) {
  RecordSink sink;
  auto peek = std::make_shared<RegistryPeek>();
  std::filesystem::create_directories(std::filesystem::path(boot.applications_dir) / "notes");
  std::ofstream(std::filesystem::path(boot.applications_dir) / "notes" / "application.json")
      << nlohmann::json{{"id", "notes"},
                        {"name", "Notes"},
                        {"description", "keeps notes"},
                        {"capabilities", {{"wants", wants}}},
                        {"config", {{"requests", requests}}},
                        {"command", {"/usr/bin/python3", "-S",
                                     std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/fake_app.py", "notes",
                                     "--caps", caps}}}
             .dump();
  auto app = Application::New(boot);
  app->RegisterRuntimePTPlugin(peek);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  // However the steps below end, the runtime is stopped and must have run without error.
  struct Stop {
    CancelFunc& cancel;
    std::thread& runner;
    Status& result;
    ~Stop() {
      cancel();
      runner.join();
      EXPECT_TRUE(result.has_value()) << result.error().message();
    }
  } stop{cancel, runner, result};
  ASSERT_TRUE(sink.WaitFor("app.started"));
  ASSERT_NE(peek->registry, nullptr);
  out->main_chain = sink.Find("app.started")->at("main_chain");
  tools::ToolContext tc{.chain_id = "chain-x"};
  nlohmann::json args = {{"application", "notes"}};
  auto opened = peek->registry->Execute(Context(), "OpenApplication", args, tc);
  ASSERT_TRUE(opened.result.has_value());
  ASSERT_TRUE(opened.result->success) << opened.result->error;
  args = {{"name", "notes.1.state"}, {"arguments", nlohmann::json::object()}};
  auto state = peek->registry->Execute(Context(), "CallApplicationTool", args, tc);
  ASSERT_TRUE(state.result.has_value());
  ASSERT_TRUE(state.result->success) << state.result->error;
  out->answers = state.result->data["answers"];
}

// An application instance reaches the active skills of the main chain over its own bus, as a
// plug-in does over the plug-in bus.
TEST_P(ApplicationTest, AnApplicationListsTheActiveSkillsOfAChain) {
  NotesRun run;
  ASSERT_NO_FATAL_FAILURE(RunNotesRequests(
      Boot(), {"skill.active.list"},
      {{{"method", "skill.active.list"}, {"params", {{"chain_id", "main"}}}}},
      "tool.register,hook.register,skill.active.list", &run));
  const nlohmann::json& answers = run.answers;
  ASSERT_TRUE(answers.is_array() && answers.size() == 1) << answers.dump();
  // Served for the main chain; without the lookup the subject is not served at all.
  EXPECT_FALSE(answers[0].contains("error")) << answers[0].dump();
  EXPECT_EQ(answers[0]["result"], (nlohmann::json{{"chain_id", run.main_chain}, {"skills", nlohmann::json::array()}}))
      << answers[0].dump();
}

// An application owns no platform: over its own bus it may not post as a platform a messaging
// plug-in provides (here the test's plug-in "peek"), by emitting or by routing, but it may post
// as a platform nobody provides.
TEST_P(ApplicationTest, AnApplicationMayNotPostAsAMessagingPlugInsPlatform) {
  auto message = [](const char* platform) {
    nlohmann::json m = {{"platform_user_id", "u-1"}, {"text", "hello"}};
    if (platform != nullptr) m["platform"] = platform;
    return nlohmann::json{{"message", m}};
  };
  nlohmann::json route_as_peek = message("peek");
  route_as_peek["target_chain_id"] = "main";
  const nlohmann::json requests = {
      {{"method", "perception.emit"}, {"params", message("peek")}},
      {{"method", "perception.route"}, {"params", route_as_peek}},
      {{"method", "perception.emit"}, {"params", message("notes-feed")}},
      {{"method", "perception.emit"}, {"params", message(nullptr)}},
  };
  NotesRun run;
  ASSERT_NO_FATAL_FAILURE(RunNotesRequests(Boot(), {"perception.emit", "perception.route"}, requests,
                                           "tool.register,hook.register,perception.emit,perception.route",
                                           &run));
  const nlohmann::json& answers = run.answers;
  ASSERT_EQ(answers.size(), requests.size()) << answers.dump();
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(answers[i].value("kind", ""), "ERROR") << answers[i].dump();
    EXPECT_EQ(answers[i]["error"]["code"], "UNAUTHORIZED") << answers[i].dump();
    EXPECT_EQ(answers[i]["error"]["message"], "UNAUTHORIZED: platform peek is not provided by plugin notes")
        << answers[i].dump();
  }
  // Its own platform name, and the default one of a message that names none.
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(answers[i].value("kind", ""), "RESPONSE") << answers[i].dump();
    EXPECT_EQ(answers[i]["result"], (nlohmann::json{{"ok", true}})) << answers[i].dump();
  }
}

TEST_P(ApplicationTest, TerminalAndFileToolsAreRegisteredWiredAndStopped) {
  RecordSink sink;
  auto peek = std::make_shared<RegistryPeek>();
  auto app = Application::New(Boot());
  app->RegisterRuntimePTPlugin(peek);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  ASSERT_TRUE(sink.WaitFor("app.started"));
  ASSERT_NE(peek->registry, nullptr);
  for (const char* name : {"read_file", "file_reader", "write_file", "file_writer", "edit_file",
                           "multimodal_analyze", "fetch", "search", "recall_memory", "manage_skill"}) {
    EXPECT_TRUE(peek->registry->IsEnabled(name)) << name;
  }
  auto* multimodal =
      dynamic_cast<tools::MultimodalAnalyzeTool*>(peek->registry->Get("multimodal_analyze").get());
  ASSERT_NE(multimodal, nullptr);
  EXPECT_EQ(multimodal->purpose(), "tool_multimodal");
  // The web tools read the settings store: no SearXNG address is built in.
  auto searched = peek->registry->Get("search")->Execute(Context(), {{"query", "q"}}, {});
  ASSERT_TRUE(searched.result);
  EXPECT_EQ(searched.result->error, "searxng url not configured");
  auto* term = dynamic_cast<tools::TerminalSessionTool*>(peek->registry->Get("terminal").get());
  ASSERT_NE(term, nullptr);
  EXPECT_NE(term->Notifier(), nullptr);
  EXPECT_EQ(term->Config().quick_wait, 5s);

  // A running session keeps running across a change of settings.
  auto started = term->Execute(Context(), {{"action", "start"}, {"command", "sleep 6011"}}, {});
  ASSERT_TRUE(started.result && started.result->success);
  config::Manager* cfg = app->ConfigPlaceholder()();
  ASSERT_NE(cfg, nullptr);
  ASSERT_TRUE(cfg->Set(Context(), "tools.terminal.quick_wait_seconds", 0.2, "tools"));
  ASSERT_TRUE(cfg->Set(Context(), "tools.terminal.default_preview_chars", 300, "tools"));
  internal::ApplyTerminalConfig(Context(), *peek->registry, *cfg);
  EXPECT_EQ(term->Config().quick_wait, 200ms);
  EXPECT_EQ(term->Config().preview_chars, 300);
  auto status = term->Execute(
      Context(), {{"action", "status"}, {"session_id", started.result->data["session_id"]}}, {});
  EXPECT_EQ(status.result->data["status"]["running"], true);

  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The "brain" shutdown step stopped the session's process.
  for (int i = 0; i < 200 && SleepRuns("6011"); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(SleepRuns("6011"));
}

TEST_P(ApplicationTest, PluginDirectoryMCPServerLivesFromPluginsPhaseToShutdown) {
  RecordSink sink;
  config::Bootstrap boot = Boot();
  const std::string marker = "mcp-app-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(boot.plugins_dir + "/scripted");
  // The command under "mcp": a top-level one would make the plug-in manager run it too.
  nlohmann::json manifest = {
      {"id", "scripted"},
      {"mcp", {{"command", {"/usr/bin/python3", "-S",
                            std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py", "normal", marker}}}}};
  std::ofstream(boot.plugins_dir + "/scripted/manifest.json") << manifest.dump();
  auto peek = std::make_shared<RegistryPeek>();
  auto app = Application::New(boot);
  app->RegisterRuntimePTPlugin(peek);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  ASSERT_TRUE(sink.WaitFor("app.started"));
  ASSERT_NE(peek->registry, nullptr);
  tools::Args args = {{"text", "hi"}};
  auto out = peek->registry->Execute(Context::Background(), "mcp_scripted_echo", args, {});
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->output, "{\"text\": \"hi\"}");
  EXPECT_TRUE(testing::ProcessWithArgRuns(marker));
  cancel();
  runner.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(testing::ProcessWithArgRuns(marker)) << "the MCP server outlived shutdown";
}

// The memory phase on the vector-database back end: the name rules pick it, the store is
// connected, its collections made and its sync started; without an address there is no store
// and start-up goes on.
TEST_P(ApplicationTest, MemoryPhaseOnTheVectorDatabaseBackEnd) {
  auto fake = fakes::FakeMilvusServer::Start();
  ASSERT_TRUE(fake.has_value());
  struct Case {
    std::string backend;
    bool with_uri;
    bool on_milvus;
  } cases[] = {
      {" milvus ", true, true},
      {"Milvus", true, false},
      {"milvus", false, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.backend + (c.with_uri ? " with address" : " without address"));
    (*fake)->ClearRequests();
    RecordSink sink;
    config::Bootstrap b = Boot("data" + std::to_string(run++));
    b.vector_store.backend = c.backend;
    b.milvus_uri = c.with_uri ? (*fake)->base_url() : "";
    auto app = Application::New(b);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Status result;
    std::thread runner([&, cx = ctx] { result = app->Run(cx); });
    ASSERT_TRUE(sink.WaitFor("app.started"));
    const bool on_milvus = c.on_milvus;
    // On one PostgreSQL database a start on the in-process store after the run on the vector
    // database reads the memories kept there, but makes no collection.
    EXPECT_EQ(!(*fake)->RequestsTo("collections/create").empty(), on_milvus);
    if (on_milvus) {
      EXPECT_TRUE((*fake)->HasCollection("mavrel_episodic_memory"));
      ASSERT_TRUE(sink.WaitFor("milvus.sync.background_started"));
      auto scheduled = sink.Find("app.vector.background_sync_scheduled");
      ASSERT_TRUE(scheduled.has_value());
      EXPECT_EQ(scheduled->value("backend", ""), "milvus");
    }
    cancel();
    runner.join();
    ASSERT_TRUE(result.has_value()) << result.error().message();
  }
}

// The bootstrap's plug-in directories: pieces kept exactly as written, empty ones dropped, and
// the built-in directory when nothing is left.
TEST(PluginDirsTest, SplitsAtCommasWithoutTrimming) {
  struct Case {
    std::string setting;
    std::vector<std::string> dirs;
  };
  const Case cases[] = {
      {"", {"plugins/builtin"}},
      {",,", {"plugins/builtin"}},
      {"a", {"a"}},
      {"a, b", {"a", " b"}},
      {"a,,b,", {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::PluginDirs(c.setting), c.dirs) << "\"" << c.setting << "\"";
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ApplicationTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info.param); });

}  // namespace
}  // namespace mavrel::app
