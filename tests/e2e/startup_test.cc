// The start-up road of the built executable: all seventeen phases over real services (a
// channel at the fake model server, an npm MCP server, a plug-in process and an application in
// their directories), the tool registry they fill as the control API shows it, the ten
// shutdown steps at SIGTERM with no process left behind, and the warnings with which start-up
// goes on past a faulty collaborator.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/http_client.h"
#include "src/base/temp_dir.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/models/llm.h"
#include "src/plugins/feishu/plugin.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/telegrambot/plugin.h"
#include "src/plugins/wechat/plugin.h"
#include "src/secret/cipher.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/plugins/bus_peer.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using e2e::Runtime;

constexpr char kStartupToken[] = "e2e-startup-token-0123456789";

const std::vector<std::string> kPhases = {
    "database", "seed",   "redis",        "spine",      "config", "persona", "llm",    "tools", "context",
    "skills",   "plugins", "memory", "applications", "perception", "brain",  "watcher", "api"};
const std::vector<std::string> kShutdownSteps = {"api",     "watcher", "brain", "applications", "memory",
                                                 "plugins", "skills",  "llm",   "spine",        "database"};

// The entry script of the npm MCP test server; empty when scripts/install-deps.sh has not
// installed it.
std::string EverythingServer() {
  const std::string path =
      std::string(MAVREL_MCP_PEERS) + "/@modelcontextprotocol/server-everything/dist/index.js";
  return fs::exists(path) ? path : std::string();
}

// The names of the shutdown steps in the order the log shows them run.
std::vector<std::string> ShutdownSteps(const std::string& log) {
  std::vector<std::string> out;
  for (const json& r : e2e::RecordsOf(log, "lifecycle.shutdown")) out.push_back(r.value("phase", ""));
  return out;
}

class StartupE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempDirPattern("mavrel_startup_e2e");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_dir_ = (dir_ / "data").string();
    for (const char* sub : {"data", "plugins", "skills", "applications", "user_applications"}) {
      fs::create_directories(dir_ / sub);
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A channel with one tool-capable model at `model_base`; the brain off; the in-process
  // plug-ins that need a login or credentials off (HTTP ingest, WeChat, Telegram, Feishu), so
  // that start-up warns of nothing, or as `ingest` says for HTTP ingest; then whatever
  // `settings` stores.
  void PrepareDatabase(const std::string& model_base,
                       const std::function<void(config::Manager&)>& settings = nullptr,
                       const json& ingest = nullptr) {
    auto database = db::Init(Context::Background(), "mavrel.db", "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_NO_FATAL_FAILURE(e2e::PutFakeModel(**database, model_base, /*supports_tools=*/true));
    ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, plugins::httpapi::Manifest(),
                                                ingest.is_null() ? json::object() : ingest, !ingest.is_null()));
    for (const json& manifest : {plugins::wechat::Manifest(), plugins::telegrambot::Manifest(),
                                 plugins::feishu::Plugin::NewInProcess()->Manifest()}) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, manifest, json::object(), false));
    }

    auto cipher = secret::Cipher::LoadOrCreate(data_dir_);
    ASSERT_TRUE(cipher) << cipher.error().message();
    auto cfg = config::Manager::New(database->get(), cipher->get());
    ASSERT_NE(cfg, nullptr);
    ASSERT_TRUE(cfg->Set(Context::Background(), "brain.enabled", false, "test"));
    if (settings) settings(*cfg);
    cfg.reset();
    ASSERT_TRUE(db::Close(database->get()));
  }

  // The bootstrap file; `extra` is appended as YAML lines, `plugins_dir` replaces the plug-in
  // directory when not empty.
  std::string WriteBootstrap(int api_port, const std::string& extra = "", const std::string& plugins_dir = "") {
    return e2e::WriteBootstrapFile(dir_, {.api_port = api_port,
                                          .api_auth_token = kStartupToken,
                                          .data_dir = data_dir_,
                                          .plugins_dir = plugins_dir,
                                          .extra = extra});
  }

  // The test plug-in (a bus peer in `mode`) as a plug-in directory entry.
  void WritePlugin(const std::string& id, const std::string& mode, const std::vector<std::string>& args = {}) {
    fs::create_directories(dir_ / "plugins" / id);
    std::vector<std::string> command = {"/usr/bin/python3", testplugins::BusPeerScript(), mode, "--caps",
                                        "perception.emit"};
    command.insert(command.end(), args.begin(), args.end());
    json manifest = {{"id", id},
                     {"name", id},
                     {"version", "1.0.0"},
                     {"type", "pt"},
                     {"trust", "builtin"},
                     {"command", command},
                     {"capabilities", {{"wants", {"perception.emit"}}, {"provides", {"platform.testpt"}}}}};
    std::ofstream(dir_ / "plugins" / id / "manifest.json") << manifest.dump();
  }

  void WriteApplication() {
    fs::create_directories(dir_ / "applications" / "notes");
    std::ofstream(dir_ / "applications" / "notes" / "application.json")
        << json{{"id", "notes"},
                {"name", "Notes"},
                {"description", "Keeps notes"},
                {"keywords", {"notes"}},
                {"command", {"/usr/bin/python3", "-S",
                             std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/fake_app.py", "notes"}}}
               .dump();
  }

  fs::path dir_;
  std::string data_dir_;
};

TEST_F(StartupE2ETest, SeventeenPhasesFillTheRegistryAndShutdownLeavesNoProcess) {
  const std::string everything = EverythingServer();
  if (everything.empty()) GTEST_SKIP() << "npm test peers not installed (run scripts/install-deps.sh)";
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  const json servers = json::array(
      {{{"id", "everything"}, {"command", {"/usr/bin/node", everything, "stdio"}}}});
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase((*fake)->BaseURL() + "/v1", [&](config::Manager& cfg) {
    ASSERT_TRUE(cfg.Set(Context::Background(), "mcp.servers_json", servers.dump(), "test"));
    ASSERT_TRUE(cfg.Set(Context::Background(), "tools.disabled_tools", " fetch ,, search,no_such_tool", "test"));
  }));
  WritePlugin("echo", "normal");
  WriteApplication();
  const int api_port = e2e::FreePort();
  ASSERT_GT(api_port, 0);
  auto runtime = Runtime::Start(dir_.string(), WriteBootstrap(api_port));
  ASSERT_NE(runtime, nullptr);
  e2e::Output& log = runtime->log();
  ASSERT_TRUE(log.WaitFor("\"app.started\"")) << log.Text() << runtime->err().Text();
  ASSERT_TRUE(log.WaitFor("\"api.listen\"")) << log.Text() << runtime->err().Text();

  auto started = e2e::RecordsOf(log.Text(), "app.started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["phases"], json(kPhases));
  std::vector<std::string> announced;
  for (const json& r : e2e::RecordsOf(log.Text(), "lifecycle.startup")) announced.push_back(r.value("phase", ""));
  EXPECT_EQ(announced, kPhases);
  EXPECT_TRUE(e2e::RecordsOf(log.Text(), "app.mcp.start").empty()) << log.Text();

  // The registry as the control API lists it.
  auto client = HttpClient::New({.connect_timeout = std::chrono::seconds(5), .total_timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(client);
  HttpHeaders auth;
  auth.Set("Authorization", std::string("Bearer ") + kStartupToken);
  auto listed = (*client)->Do(Context::Background(),
                              {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(api_port) + "/api/tools",
                               .headers = auth});
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->status, 200) << listed->body;
  json tools = json::parse(listed->body, nullptr, false);
  ASSERT_TRUE(tools.is_array()) << listed->body;
  std::set<std::string> names;
  std::set<std::string> disabled;
  for (const json& t : tools) {
    names.insert(t.value("name", ""));
    if (!t.value("is_enabled", true)) disabled.insert(t.value("name", ""));
  }
  // Blanks around the names and an empty item disable exactly the two named tools.
  EXPECT_EQ(disabled, (std::set<std::string>{"fetch", "search"}));
  const std::vector<std::string> expected = {
      // built in, with both twins of the file reader and writer
      "terminal", "read_file", "file_reader", "write_file", "file_writer", "edit_file", "multimodal_analyze",
      "update_self_persona", "fetch", "search",
      // the chains
      "spawn_chain", "close_chain", "finish_chain", "resume_chain", "send_to_chain", "route_perception_to_chain",
      "inspect_chains", "set_idle_mode", "idle_mode",
      // memory and skills
      "recall_memory", "manage_skill",
      // applications
      "ListApplications", "SearchApplications", "InstallApplication", "OpenApplication", "CallApplicationTool",
      "CloseApplication",
      // the MCP server's, and the outbound message
      "mcp_everything_echo", "send_message"};
  for (const std::string& name : expected) EXPECT_TRUE(names.contains(name)) << name << " missing in " << listed->body;

  // The plug-in process (loaded in phase "brain") and the MCP server (phase "plugins") run
  // under the runtime.
  std::vector<e2e::Descendant> children = e2e::Descendants(runtime->pid());
  auto runs = [&](const std::string& part) {
    return std::any_of(children.begin(), children.end(),
                       [&](const e2e::Descendant& d) { return d.cmdline.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(runs("bus_peer.py")) << log.Text();
  EXPECT_TRUE(runs(everything));
  // The plug-in runs in its own directory, which the failing-start case below relies on.
  std::vector<e2e::Descendant> in_dir = e2e::ProcessesIn(dir_.string());
  EXPECT_TRUE(std::any_of(in_dir.begin(), in_dir.end(),
                          [](const e2e::Descendant& d) { return d.cmdline.find("bus_peer.py") != std::string::npos; }));

  ExitStatus st = runtime->Stop();
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << log.Text() << runtime->err().Text();
  EXPECT_EQ(ShutdownSteps(log.Text()), kShutdownSteps);
  for (const e2e::Descendant& d : children) EXPECT_FALSE(e2e::StillRuns(d)) << d.pid << " " << d.cmdline;
  EXPECT_TRUE(e2e::ProcessesIn(dir_.string()).empty());
}

// The warnings of the application's own logger ("app." keys) in a log.
std::set<std::string> AppWarnings(const std::string& log) {
  std::set<std::string> out;
  for (const json& r : e2e::Records(log)) {
    const std::string msg = r.value("msg", "");
    if (r.value("level", "") == "WARN" && msg.starts_with("app.")) out.insert(msg);
  }
  return out;
}

// Each collaborator that fails in its own way: start-up logs the warning and goes on to
// "app.started", and the runtime still stops cleanly. Without a fault nothing warns.
TEST_F(StartupE2ETest, AFaultyCollaboratorIsAWarningAndStartUpCompletes) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  e2e::HeldPort taken;
  ASSERT_GT(taken.port(), 0);
  const int closed_port = e2e::FreePort();
  ASSERT_GT(closed_port, 0);

  struct Case {
    std::string name;
    std::set<std::string> warnings;
    std::function<std::string(const fs::path& dir)> arrange;  // returns bootstrap lines
    std::function<void(config::Manager&)> settings;
    json ingest;  // the HTTP ingest plug-in's stored config; null: off
    std::string plugins_file;  // a file under this name given as the plug-in directory
    std::string secret;        // a credential in the faulty address that no record may show
  };
  const json ingest_schema = plugins::httpapi::Manifest()["config_schema"];
  json ingest_on_taken_port = json::object();
  for (const auto& [key, entry] : ingest_schema.items()) ingest_on_taken_port[key] = entry["default"];
  ingest_on_taken_port["listen_host"] = "127.0.0.1";
  ingest_on_taken_port["listen_port"] = taken.port();

  const std::vector<Case> cases = {
      {.name = "no fault", .warnings = {}},
      {.name = "hooks file that does not parse",
       .warnings = {"app.hooks.load"},
       .arrange =
           [](const fs::path& dir) {
             std::ofstream(dir / "hooks.yaml") << "hooks: [unclosed\n";
             return "hooks_config: \"" + (dir / "hooks.yaml").string() + "\"\n";
           }},
      {.name = "plug-in directory that is a file",
       // The MCP servers of the plug-in directories cannot be read either.
       .warnings = {"app.plugins.scan", "app.mcp.start"},
       .plugins_file = "plugins.txt"},
      {.name = "MCP server whose program is missing",
       .warnings = {"app.mcp.start"},
       .settings =
           [](config::Manager& cfg) {
             const json servers = json::array({{{"id", "gone"}, {"command", {"/nonexistent/mcp-server"}}}});
             ASSERT_TRUE(cfg.Set(Context::Background(), "mcp.servers_json", servers.dump(), "test"));
           }},
      {.name = "vector database that is not listening",
       .warnings = {"app.vector.prepare_failed"},
       .arrange =
           [closed_port](const fs::path&) {
             return "vector_store:\n  backend: milvus\nmilvus_uri: \"http://probe:vdb-pass-4711@127.0.0.1:" +
                    std::to_string(closed_port) + "\"\n";
           },
       .secret = "vdb-pass-4711"},
      // Loaded in "perception" and once more with every enabled plug-in in "brain".
      {.name = "in-process plug-in whose port is taken",
       .warnings = {"app.pt_plugin.start_failed", "app.plugins.load_enabled"},
       .ingest = ingest_on_taken_port},
      {.name = "plug-in process that dies before its hello",
       .warnings = {"app.plugins.load_enabled"},
       .arrange =
           [this](const fs::path&) {
             WritePlugin("crasher", "crash-before-hello");
             return std::string();
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(PrepareDatabase((*fake)->BaseURL() + "/v1", c.settings, c.ingest));
    const std::string extra = c.arrange ? c.arrange(dir_) : std::string();
    std::string plugins_dir;
    if (!c.plugins_file.empty()) {
      plugins_dir = (dir_ / c.plugins_file).string();
      std::ofstream(plugins_dir) << "not a directory\n";
    }
    const int api_port = e2e::FreePort();
    ASSERT_GT(api_port, 0);
    auto runtime = Runtime::Start(dir_.string(), WriteBootstrap(api_port, extra, plugins_dir));
    ASSERT_NE(runtime, nullptr);
    ASSERT_TRUE(runtime->log().WaitFor("\"app.started\"")) << runtime->log().Text() << runtime->err().Text();
    ExitStatus st = runtime->Stop();
    const std::string log = runtime->log().Text();
    EXPECT_TRUE(st.Success()) << st.String() << "\n" << log;
    EXPECT_EQ(AppWarnings(log), c.warnings) << log;
    for (const std::string& w : c.warnings) {
      for (const json& r : e2e::RecordsOf(log, w)) EXPECT_TRUE(r.contains("err")) << r.dump();
    }
    EXPECT_EQ(ShutdownSteps(log), kShutdownSteps);
    if (!c.secret.empty()) {
      EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
    }
  }
}

// The last phase fails (its port is taken) after a plug-in process and an MCP server were
// started: the runtime ends with status 1, the shutdown steps of the sixteen phases before it
// run in reverse, and no process of the runtime is left.
TEST_F(StartupE2ETest, AFailingLastPhaseShutsDownTheStartedPhasesInReverse) {
  auto fake = fakes::FakeModelServer::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  const std::string everything = EverythingServer();
  ASSERT_NO_FATAL_FAILURE(PrepareDatabase((*fake)->BaseURL() + "/v1", [&](config::Manager& cfg) {
    if (everything.empty()) return;
    const json servers = json::array({{{"id", "everything"}, {"command", {"/usr/bin/node", everything, "stdio"}}}});
    ASSERT_TRUE(cfg.Set(Context::Background(), "mcp.servers_json", servers.dump(), "test"));
  }));
  // It writes one line to its standard error first, which the runtime logs.
  WritePlugin("echo", "stderr-flood", {"--lines", "1"});
  // The last phase refuses an API open to every address without a token.
  const std::string config =
      e2e::WriteBootstrapFile(dir_, {.api_host = "0.0.0.0", .api_port = e2e::FreePort(), .data_dir = data_dir_});
  auto runtime = Runtime::Start(dir_.string(), config);
  ASSERT_NE(runtime, nullptr);
  ExitStatus st = runtime->Wait();
  const std::string log = runtime->log().Text();
  EXPECT_EQ(st.ExitCode(), 1) << st.String();
  EXPECT_NE(runtime->err().Text().find("run: startup: "), std::string::npos) << runtime->err().Text();
  EXPECT_TRUE(e2e::RecordsOf(log, "app.started").empty());
  EXPECT_FALSE(e2e::RecordsOf(log, "plugin.stderr").empty()) << log;
  std::vector<std::string> steps(kShutdownSteps.begin() + 1, kShutdownSteps.end());
  EXPECT_EQ(ShutdownSteps(log), steps) << log;
  for (const e2e::Descendant& d : e2e::ProcessesIn(dir_.string())) ADD_FAILURE() << "left running: " << d.cmdline;
}

}  // namespace
}  // namespace mavrel
