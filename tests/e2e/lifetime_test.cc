// Runs the built mavrel executable and ends it the hard way: SIGKILL while each kind of child
// process it starts (a command hook, a terminal command, an MCP server, a plug-in, an
// application) runs with a process of its own beside it; and a restart after a kill that took
// the runtime's keeper too, which ends what the killed run left and leaves a stranger on a
// recorded pid alone. Then the database: a start while PostgreSQL cannot be reached waits for
// it (or gives up past its bound), and while it is away the health and status answers say so
// and an ingest fails without naming the database.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/process.h"
#include "src/base/process_testing.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/telegrambot/plugin.h"
#include "src/plugins/wechat/plugin.h"
#include "src/secret/cipher.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/tcp_proxy.h"
#include "tests/plugins/bus_peer.h"

namespace mavrel::lifetime_test {
namespace {

namespace fs = std::filesystem;
using e2e::kWait;
using nlohmann::json;

fakes::Script Idle() {
  return {.text = "空闲。",
          .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}};
}

fakes::Script Call(const std::string& id, const std::string& tool, const json& args) {
  return {.text = "调用。", .tool_calls = {{id, tool, args.dump()}}};
}

// Polls `done` every 50 ms for up to `bound`.
bool Eventually(const std::function<bool()>& done, std::chrono::seconds bound = kWait) {
  for (const auto end = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A shell that starts `marker` (a sleep) beside `program`, so that the child leaves a process
// of its own behind should only the shell be ended.
json WithSleeper(const std::string& marker, const std::vector<std::string>& program) {
  // A first word with a slash, which a plug-in command would otherwise resolve in its folder.
  std::string line = "/bin/" + marker + " >/dev/null 2>&1 & exec";
  for (const std::string& p : program) line += " '" + p + "'";
  return json::array({"/bin/sh", "-c", line});
}

// One runtime in a folder of its own, with its own fake model and ports; on SQLite unless a
// database URL is given.
class Rig {
 public:
  Rig() {
    char tmpl[] = "/tmp/mavrel_lifetime.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    data_dir_ = (dir_ / "data").string();
    for (const char* sub :
         {"data", "plugins", "skills", "applications", "user_applications", "tmp"}) {
      fs::create_directories(dir_ / sub);
    }
    auto fake = fakes::FakeModelServer::Start();
    EXPECT_TRUE(fake) << fake.error().message();
    if (fake) fake_ = std::move(*fake);
    fake_->SetDefault(Idle());
    api_port_ = e2e::FreePort();
    ingest_port_ = e2e::FreePort();
  }
  ~Rig() {
    runtime_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The fake model on every route, the HTTP ingest plug-in on its port, the other messaging
  // plug-ins off, and `settings`.
  void Prepare(const json& settings = json::object(), const std::string& url = "mavrel.db") {
    auto database = db::Init(Context::Background(), url, "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();
    models::LLMChannel channel;
    models::LLMChannelModel model;
    ASSERT_NO_FATAL_FAILURE(
        e2e::PutFakeModel(**database, fake_->BaseURL() + "/v1", true, &channel, &model));
    for (const char* purpose : {"brain_thinking", "default"}) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutRoute(**database, purpose, channel.id, model.id, 2));
    }
    auto cipher = secret::Cipher::LoadOrCreate(data_dir_);
    ASSERT_TRUE(cipher) << cipher.error().message();
    auto cfg = config::Manager::New(database->get(), cipher->get());
    ASSERT_NE(cfg, nullptr);
    ASSERT_TRUE(cfg->Set(Context::Background(), "brain.main_paused", false, "test"));
    for (const auto& [key, value] : settings.items()) {
      ASSERT_TRUE(cfg->Set(Context::Background(), key, value, "test")) << key;
    }
    cfg.reset();
    json manifest = plugins::httpapi::Manifest();
    json ingest = json::object();
    for (const auto& [key, entry] : manifest["config_schema"].items())
      ingest[key] = entry["default"];
    ingest["listen_host"] = "127.0.0.1";
    ingest["listen_port"] = ingest_port_;
    ingest["outbound_webhook_url"] = "";
    ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, manifest, ingest, true));
    for (const json& m : {plugins::wechat::Manifest(), plugins::telegrambot::Manifest()}) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, m, json::object(), false));
    }
    ASSERT_TRUE(db::Close(database->get()));
    if (url != "mavrel.db") database_url_ = url;
  }

  // Starts the runtime; with `wait_started` waits for "app.started" and its first think.
  void Start(bool wait_started = true, const std::string& extra = "") {
    std::vector<std::string> env = {"TMPDIR=" + (dir_ / "tmp").string()};
    if (!database_url_.empty()) env.push_back("DATABASE_URL=" + database_url_);
    const std::string config =
        e2e::WriteBootstrapFile(dir_, {.database_url = database_url_.empty() ? "mavrel.db" : "",
                                       .api_port = api_port_,
                                       .data_dir = data_dir_,
                                       .hooks_config = true,
                                       .extra = extra});
    runtime_ = e2e::Runtime::Start(dir_.string(), config, env);
    ASSERT_NE(runtime_, nullptr);
    if (!wait_started) return;
    ASSERT_TRUE(runtime_->log().WaitFor("\"app.started\"", kWait)) << runtime_->log().Text();
    ASSERT_TRUE(runtime_->log().WaitFor("\"api.listen\"", kWait)) << runtime_->log().Text();
  }

  // Queues `scripts` and sends a message, which makes the main chain think again.
  void Drive(const std::vector<fakes::Script>& scripts) {
    for (const fakes::Script& s : scripts) fake_->Enqueue(s);
    auto resp = e2e::Ingest(ingest_port_, R"({"text":"go","chat_id":"c1"})");
    ASSERT_TRUE(resp) << resp.error().message() << "\n" << runtime_->log().Text();
    ASSERT_EQ(resp->status, 200) << resp->body;
  }

  // The runtime's processes now, its keeper included, once one of them is the sleep `marker`
  // (not only the shell that is about to start it).
  std::vector<e2e::Descendant> WaitForChild(const std::string& marker) {
    std::vector<e2e::Descendant> found;
    const bool seen = Eventually([&] {
      found = e2e::Descendants(runtime_->pid());
      for (const e2e::Descendant& d : found) {
        if (d.cmdline == marker || d.cmdline == "/bin/" + marker) return true;
      }
      return false;
    });
    EXPECT_TRUE(seen) << marker << " never ran\n" << runtime_->log().Text();
    return found;
  }

  // The keeper among the runtime's children.
  pid_t Keeper() {
    for (const e2e::Descendant& d : e2e::Descendants(runtime_->pid())) {
      std::string comm = e2e::ProcFileOf(d.pid, "comm");
      if (comm.starts_with("mavrel-keeper")) return d.pid;
    }
    return 0;
  }

  fs::path dir_;
  std::string data_dir_;
  std::string database_url_;
  int api_port_ = 0;
  int ingest_port_ = 0;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<e2e::Runtime> runtime_;
};

// What each kind of child needs: its files or settings before the start, and what makes it run.
struct Child {
  std::string name;
  std::string marker;  // the sleep that runs beside it
  std::function<void(Rig&)> before_start;
  json settings;
  std::function<void(Rig&)> after_start;
};

std::vector<Child> Children() {
  const std::string mcp_script = std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py";
  const std::string app_script = std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/fake_app.py";
  return {
      {"command hook", "sleep 1001",
       [](Rig& r) {
         // Every tool call passes it, the first think's idle_mode included.
         std::ofstream(r.dir_ / "hooks.yaml") << "hooks:\n"
                                              << "  - event: tool.pre_execute\n"
                                              << "    timeout: 120\n"
                                              << "    handler:\n"
                                              << "      type: command\n"
                                              << "      command: \"sleep 1001; true\"\n";
       },
       json::object(), [](Rig&) {}},
      {"terminal session",
       "sleep 1002",
       [](Rig&) {},
       {{"tools.terminal.quick_wait_seconds", 3600},
        {"tools.terminal.default_timeout_seconds", 3600}},
       [](Rig& r) {
         r.Drive(
             {Call("term", "terminal",
                   {{"command", "sleep 1012 >/dev/null 2>&1 & sleep 1002"}, {"timeout", 3600}})});
       }},
      {"MCP server",
       "sleep 1003",
       [](Rig&) {},
       {{"mcp.servers_json",
         json::array({{{"id", "kid"},
                       {"command", WithSleeper("sleep 1003",
                                               {"/usr/bin/python3", "-S", mcp_script, "normal"})}}})
             .dump()}},
       [](Rig&) {}},
      {"plug-in", "sleep 1004",
       [](Rig& r) {
         fs::create_directories(r.dir_ / "plugins" / "kid");
         std::ofstream(r.dir_ / "plugins" / "kid" / "manifest.json") << json{
             {"id", "kid"},
             {"name", "kid"},
             {"version", "1.0.0"},
             {"type", "extension"},
             {"trust", "builtin"},
             {"command", WithSleeper("sleep 1004",
                                     {"/usr/bin/python3", testplugins::BusPeerScript(), "normal"})},
             {"capabilities", {{"wants", json::array()}}}}.dump();
       },
       json::object(), [](Rig&) {}},
      {"application", "sleep 1005",
       [app_script](Rig& r) {
         fs::create_directories(r.dir_ / "applications" / "kid");
         std::ofstream(r.dir_ / "applications" / "kid" / "application.json") << json{
             {"id", "kid"},
             {"name", "Kid"},
             {"description", "Keeps notes"},
             {"command", WithSleeper("sleep 1005", {"/usr/bin/python3", "-S", app_script,
                                                    "notes"})}}.dump();
       },
       json::object(),
       [](Rig& r) {
         r.Drive({Call("open", "OpenApplication", {{"application", "kid"}})});
       }},
  };
}

// SIGKILL while each child runs, with a sleep of its own beside it: once the runtime is dead
// no process it started is left, its keeper included (each row its own runtime, side by side).
TEST(LifetimeE2ETest, NoChildOutlivesARuntimeKilledWithSIGKILL) {
  std::vector<std::thread> rows;
  for (const Child& c : Children()) {
    rows.emplace_back([c] {
      SCOPED_TRACE(c.name);
      Rig r;
      c.before_start(r);
      ASSERT_NO_FATAL_FAILURE(r.Prepare(c.settings));
      ASSERT_NO_FATAL_FAILURE(r.Start());
      ASSERT_NO_FATAL_FAILURE(c.after_start(r));
      const std::vector<e2e::Descendant> running = r.WaitForChild(c.marker);
      ASSERT_GT(r.Keeper(), 0) << "no keeper beside the runtime";
      ASSERT_TRUE(r.runtime_->Signal(SIGKILL));
      (void)r.runtime_->Wait();
      // Bounded only so that a failure ends: the processes go within moments.
      for (const e2e::Descendant& d : running) {
        EXPECT_TRUE(Eventually([&] { return !e2e::StillRuns(d); }, std::chrono::seconds(20)))
            << "left running: " << d.pid << " " << d.cmdline;
      }
    });
  }
  for (std::thread& t : rows) t.join();
}

// The runtime and its keeper killed together: the hook's shell ends with the runtime, but the
// sleep it started stays. The next start on the folder ends it and says so; a stranger that
// the record names with another start time (its pid given out again) is left alone.
TEST(LifetimeE2ETest, ARestartEndsWhatAKilledRunLeftAndNoStranger) {
  Rig r;
  const Child hook = Children()[0];
  hook.before_start(r);
  ASSERT_NO_FATAL_FAILURE(r.Prepare());
  ASSERT_NO_FATAL_FAILURE(r.Start());
  // The hook's own sleep (its shell may not have started it yet when the shell is seen).
  std::optional<e2e::Descendant> sleeper;
  ASSERT_TRUE(Eventually([&] {
    for (const e2e::Descendant& d : e2e::Descendants(r.runtime_->pid())) {
      if (d.cmdline == hook.marker) sleeper = d;
    }
    return sleeper.has_value();
  })) << r.runtime_->log().Text();
  const pid_t keeper = r.Keeper();
  ASSERT_GT(keeper, 0);
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  ASSERT_TRUE(r.runtime_->Signal(SIGKILL));
  (void)r.runtime_->Wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(e2e::StillRuns(*sleeper)) << "nothing was left for the restart to end";

  // A process of someone else on a pid the record names, started at another time than recorded.
  auto stranger = Process::Spawn({.argv = {"/bin/sleep", "1006"}});
  ASSERT_TRUE(stranger) << stranger.error().message();
  const pid_t spid = (*stranger)->pid();
  const std::string record = r.data_dir_ + "/mavrel.children";
  ASSERT_TRUE(fs::exists(record));
  const std::string start = process_testing::StartOf(spid);
  ASSERT_FALSE(start.empty());
  std::ofstream(record, std::ios::app) << spid << " " << std::stoull(start) - 1 << " 1 sleep\n";

  fs::remove(r.dir_ / "hooks.yaml");
  ASSERT_NO_FATAL_FAILURE(r.Start());
  EXPECT_TRUE(Eventually([&] { return !e2e::StillRuns(*sleeper); }, std::chrono::seconds(20)))
      << "the leftover still runs";
  const std::vector<json> ended =
      e2e::RecordsOf(r.runtime_->log().Text(), "app.leftover_process_ended");
  bool logged = false;
  for (const json& rec : ended) {
    logged = logged || rec.value("pid", 0) == sleeper->pid;
    EXPECT_NE(rec.value("pid", 0), spid) << rec.dump();
  }
  EXPECT_TRUE(logged) << r.runtime_->log().Text();
  EXPECT_EQ((*stranger)->WaitFor(std::chrono::milliseconds(0)), std::nullopt)
      << "the stranger was ended";
  ExitStatus st = r.runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();
}

// A PostgreSQL schema of its own behind a relay that can refuse every connection.
struct AwayStore {
  std::unique_ptr<db::Database> store;
  std::unique_ptr<fakes::TcpProxy> relay;
  std::string url;          // through the relay
  std::string backend_url;  // straight to the server
  std::string user;

  bool Open() {
    store = db::testing::OpenTemp(db::Engine::kPostgres);
    if (store == nullptr) return false;
    backend_url = db::testing::TempURL(*store);
    const size_t at = backend_url.find('@');
    const size_t scheme = backend_url.find("://");
    const size_t colon = backend_url.find(':', at);
    const size_t slash = backend_url.find('/', colon);
    if (at == std::string::npos || colon == std::string::npos || slash == std::string::npos)
      return false;
    user = backend_url.substr(scheme + 3, backend_url.find_first_of(":@", scheme + 3) - scheme - 3);
    relay = std::make_unique<fakes::TcpProxy>(
        std::stoi(backend_url.substr(colon + 1, slash - colon - 1)));
    if (!relay->Start()) return false;
    url = backend_url.substr(0, colon + 1) + std::to_string(relay->port()) +
          backend_url.substr(slash);
    return true;
  }
};

// Started while the database cannot be reached, the runtime waits for it and comes up by
// itself once it can; with a short bound it gives up instead, with a message naming it.
TEST(LifetimeE2ETest, AStartWaitsForAnAbsentDatabaseWithinItsBound) {
  if (db::testing::PostgresURL().empty()) GTEST_SKIP() << "no PostgreSQL for tests";
  {
    SCOPED_TRACE("the database comes");
    AwayStore s;
    ASSERT_TRUE(s.Open());
    Rig r;
    ASSERT_NO_FATAL_FAILURE(r.Prepare(json::object(), s.url));
    s.relay->Cut();
    ASSERT_NO_FATAL_FAILURE(r.Start(/*wait_started=*/false));
    ASSERT_TRUE(r.runtime_->log().WaitFor("\"app.database_unreachable\"", kWait))
        << r.runtime_->log().Text();
    // Still waiting a while later (the first pauses are 1, 2 and 4 s).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(r.runtime_->log().Text().find("\"app.started\""), std::string::npos);
    s.relay->Restore();
    ASSERT_TRUE(r.runtime_->log().WaitFor("\"app.started\"", kWait)) << r.runtime_->log().Text();
    const std::string log = r.runtime_->log().Text();
    EXPECT_EQ(e2e::RecordsOf(log, "app.database_unreachable").size(), 1u) << log;
    EXPECT_EQ(e2e::RecordsOf(log, "app.database_reachable").size(), 1u) << log;
    ExitStatus st = r.runtime_->Stop();
    EXPECT_TRUE(st.Success()) << st.String();
  }
  {
    SCOPED_TRACE("the bound passes");
    AwayStore s;
    ASSERT_TRUE(s.Open());
    Rig r;
    ASSERT_NO_FATAL_FAILURE(r.Prepare(json::object(), s.url));
    s.relay->Cut();
    ASSERT_NO_FATAL_FAILURE(r.Start(/*wait_started=*/false, "database_wait_seconds: 2\n"));
    ExitStatus st = r.runtime_->Wait();
    EXPECT_EQ(st.ExitCode(), 1) << st.String();
    EXPECT_NE(r.runtime_->err().Text().find("database not reachable within 2 s"), std::string::npos)
        << r.runtime_->err().Text();
    EXPECT_TRUE(e2e::RecordsOf(r.runtime_->log().Text(), "app.started").empty());
  }
}

// While the database is away the process stays alive and says so: health and status answer 200
// with the store "away" and since when, an ingest fails with a 5xx that names neither the
// database's address nor its user; once it is back both say "ok" again.
TEST(LifetimeE2ETest, HealthAndStatusTellTheStoreAwayAndBack) {
  if (db::testing::PostgresURL().empty()) GTEST_SKIP() << "no PostgreSQL for tests";
  AwayStore s;
  ASSERT_TRUE(s.Open());
  Rig r;
  ASSERT_NO_FATAL_FAILURE(r.Prepare(json::object(), s.url));
  ASSERT_NO_FATAL_FAILURE(r.Start());
  auto store_of = [&](const std::string& path) {
    auto [status, body] = e2e::CallAPI(r.api_port_, "GET", path);
    EXPECT_EQ(status, 200) << body.dump();
    return body;
  };
  EXPECT_EQ(store_of("/api/health").value("store", ""), "ok");
  EXPECT_EQ(store_of("/api/status").value("store", ""), "ok");

  s.relay->Cut();
  json health;
  ASSERT_TRUE(Eventually([&] {
    health = store_of("/api/health");
    return health.value("store", "") == "away";
  })) << health.dump();
  EXPECT_EQ(health.value("ok", false), true);
  EXPECT_FALSE(health.value("store_away_since", "").empty()) << health.dump();
  const json status = store_of("/api/status");
  EXPECT_EQ(status.value("store", ""), "away") << status.dump();
  EXPECT_FALSE(status.value("store_away_since", "").empty()) << status.dump();

  auto ingest = e2e::Ingest(r.ingest_port_, R"({"text":"while away","chat_id":"c1"})");
  ASSERT_TRUE(ingest) << ingest.error().message();
  EXPECT_GE(ingest->status, 500) << ingest->body;
  for (const std::string& secret :
       {std::string("127.0.0.1"), std::to_string(s.relay->port()), s.user, std::string("port")}) {
    EXPECT_EQ(ingest->body.find(secret), std::string::npos) << secret << " in " << ingest->body;
  }

  s.relay->Restore();
  ASSERT_TRUE(Eventually([&] { return store_of("/api/health").value("store", "") == "ok"; }))
      << r.runtime_->log().Text();
  EXPECT_EQ(store_of("/api/status").value("store", ""), "ok");
  EXPECT_EQ(e2e::RecordsOf(r.runtime_->log().Text(), "db.store_away").size(), 1u);
  EXPECT_EQ(e2e::RecordsOf(r.runtime_->log().Text(), "db.store_back").size(), 1u);
  ExitStatus st = r.runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();
}

}  // namespace
}  // namespace mavrel::lifetime_test
