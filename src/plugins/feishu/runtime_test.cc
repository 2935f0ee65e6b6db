// The plug-in inside the whole runtime: enabled in callback mode in its stored row, it is
// loaded in phase "perception", started again at the end of phase "brain", and answers on its
// port once start-up is over.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "src/app/application.h"
#include "src/base/json.h"
#include "src/db/database.h"
#include "src/models/plugin.h"
#include "src/models/record.h"
#include "src/plugins/feishu/plugin.h"
#include "tests/fakes/feishu/fake_feishu_server.h"

namespace mavrel::plugins::feishu {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;


// Collects the log records of the running application so the test can wait for and count messages
// by their "msg" field. The sink is called from whichever thread logs, hence the mutex.
class Records {
 public:
  Records() {
    logging::Configure("json", "INFO");
    logging::TEST_SetSink([this](std::string_view record) {
      std::lock_guard<std::mutex> l(mu_);
      // Parsing runs without exceptions: a line that is not JSON comes back as discarded and is
      // dropped instead of throwing inside the logger.
      auto j = json::parse(record, nullptr, false);
      if (!j.is_discarded()) records_.push_back(std::move(j));
    });
  }
  // The sink captures this, so it has to be removed before the members go away.
  ~Records() { logging::TEST_SetSink(nullptr); }
  int Count(std::string_view msg) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& r : records_) n += r.value("msg", "") == msg ? 1 : 0;
    return n;
  }
  // Polls for up to 30 s (3000 times 10 ms). It must not hold mu_ itself, because Count locks it
  // and std::mutex is not recursive.
  bool WaitFor(std::string_view msg) {
    for (int i = 0; i < 3000; ++i) {
      if (Count(msg) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<json> records_;
};

TEST(FeishuRuntimeTest, CallbackModeIsLoadedAfterStartUpAndAnswersOnItsPort) {
  // Declared first and therefore destroyed last, so records are still collected while the
  // application and the fake server are torn down.
  Records records;
  auto fake = fakes::FakeFeishuServer::Start();
  ASSERT_TRUE(fake);
  // The process id keeps parallel runs apart; the removal clears what an earlier run with the same
  // id may have left.
  fs::path dir = fs::temp_directory_path() / ("feishu-runtime-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string data_dir = (dir / "data").string();
  fs::create_directories(data_dir);
  // Picked up front because the number has to be in the stored row before the plug-in reads it.
  const int port = fakes::FreeLoopbackPort();

  {
    // Seeds the row in a scope of its own and closes the database again, so the application opens
    // the file with the row already written.
    auto database = db::Init(Context::Background(), "mavrel.db", "INFO", data_dir);
    ASSERT_TRUE(database) << database.error().message();
    json manifest = Manifest();
    models::PluginState row;
    row.id = kPluginID;
    row.name = manifest["name"];
    row.version = manifest["version"];
    row.type = manifest["type"];
    row.mode = manifest["mode"];
    row.transport = manifest["transport"];
    row.trust = manifest["trust"];
    row.manifest = mavrel::json::Marshal(manifest);
    // Marshalled to text because the row stores its configuration as a string. "api_base" points
    // at the fake server, which keeps platform requests on this machine.
    row.config = mavrel::json::Marshal(json{{"app_id", "cli_runtime"},
                                            {"app_secret", "runtime-secret"},
                                            {"receive_mode", "callback"},
                                            {"listen_host", "127.0.0.1"},
                                            {"listen_port", port},
                                            {"verification_token", "vt"},
                                            {"api_base", fake->get()->base_url()},
                                            {"allowed_chat_ids", {"*"}},
                                            {"download_dir", (dir / "dl").string()}});
    row.enabled = true;
    // Starts as "unloaded" so that the "loaded" read back further down must have been written by
    // the application.
    row.status = "unloaded";
    Status st = (*database)->With([&](soci::session& s) { return models::Insert(s, row); });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(db::Close(database->get()));
  }

  config::Bootstrap boot = config::DefaultBootstrap();
  boot.database_url = "mavrel.db";
  boot.data_dir = data_dir;
  boot.log_format = "json";
  boot.hooks_config = "";
  boot.skills_dir = (dir / "skills").string();
  boot.plugins_dir = (dir / "plugins").string();
  boot.applications_dir = (dir / "applications" / "builtin").string();
  boot.user_applications_dir = (dir / "applications" / "user").string();
  boot.api_host = "127.0.0.1";  // no token: loopback only
  boot.api_port = 0;            // any free port
  // The test keeps its own pointer to the registered instance, which lets it ask that instance for
  // its address later.
  auto plugin = Plugin::NewInProcess();
  auto app = app::Application::New(boot);
  app->RegisterRuntimePTPlugin(plugin);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  // The thread takes its own copy of the context but writes result by reference, so result may be
  // read only after the join.
  std::thread runner([&, c = ctx] { result = app->Run(c); });
  // The counts below are meaningful only once start-up is over, since a second start would come
  // before this record.
  ASSERT_TRUE(records.WaitFor("app.started"));

  // Started once, in "perception": the brain phase's loading leaves a running plug-in alone.
  EXPECT_EQ(records.Count("feishu.started"), 1);
  EXPECT_EQ(records.Count("app.pt_plugin.start_failed"), 0);
  EXPECT_EQ(records.Count("app.plugins.load_enabled"), 0);
  EXPECT_EQ(plugin->ListenAddress(), "127.0.0.1:" + std::to_string(port));

  auto client = HttpClient::New({.total_timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(client);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The callback handshake: the request carries the row's "verification_token", and the reply must
  // echo the challenge.
  auto challenge = (*client)->Do(
      Context(), {.method = "POST",
                  .url = base + "/feishu/events",
                  .body = R"({"type":"url_verification","challenge":"ping-1","token":"vt"})"});
  ASSERT_TRUE(challenge) << challenge.error().message();
  EXPECT_EQ(challenge->status, 200);
  // The second literal is joined to the raw string, so the newline at the end of the body is part
  // of the comparison.
  EXPECT_EQ(challenge->body, R"({"challenge":"ping-1"})" "\n");
  auto health = (*client)->Do(Context(), {.url = base + "/healthz"});
  ASSERT_TRUE(health);
  EXPECT_EQ(mavrel::json::Parse(health->body).value()["started"], true);

  {
    // Reads the status through a second handle while the application still runs, which shows that
    // it was stored and not just held in memory.
    auto database = db::Init(Context::Background(), "mavrel.db", "INFO", data_dir);
    ASSERT_TRUE(database) << database.error().message();
    std::string status;
    Status st = (*database)->With([&](soci::session& s) -> Status {
      auto row = models::Get<models::PluginState>(s, {std::string(kPluginID)});
      if (!row) return Fail(row.error());
      status = row->status;
      return OK();
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(status, "loaded");
    (void)db::Close(database->get());
  }

  // The order matters: cancelling makes Run return, the join makes result readable, and only then
  // is the directory removed from under the runtime.
  cancel();
  runner.join();
  EXPECT_TRUE(result) << result.error().message();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mavrel::plugins::feishu
