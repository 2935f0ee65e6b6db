// The host with a real Python plug-in: virtual environment with a local wheel and no index,
// load, masked console entries, configuration push and rollback, an exit that shows "error"
// and comes back on the next load, perception through the bridge, sends through its proxy,
// disable, reload and shutdown of a plug-in that ignores SIGINT.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/base/process.h"
#include "src/db/testing.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/pluginbus/server.h"
#include "src/plugins/command.h"
#include "src/plugins/manager.h"
#include "src/plugins/rpc_pt.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "tests/plugins/bus_peer.h"

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A wheel built by hand (no build tools, no network): one module and its metadata.
std::string BuildWheel(const fs::path& dir) {
  fs::path wheel = dir / "hostdemo-0.1-py3-none-any.whl";
  std::string script = R"(
import sys, zipfile
files = {"hostdemo/__init__.py": "VALUE = 1\n",
         "hostdemo-0.1.dist-info/METADATA": "Metadata-Version: 2.1\nName: hostdemo\nVersion: 0.1\n",
         "hostdemo-0.1.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, text in files.items():
        z.writestr(name, text)
    z.writestr("hostdemo-0.1.dist-info/RECORD", "".join(n + ",,\n" for n in files) + "hostdemo-0.1.dist-info/RECORD,,\n")
)";
  auto r = RunCommand(Context::Background(), {.argv = {"python3", "-c", script, wheel.string()}}, 1 << 16);
  EXPECT_TRUE(r.has_value() && r->status.Success());
  return wheel.string();
}

class HostTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    setenv("PIP_NO_INDEX", "1", 1);
    setenv("PIP_DISABLE_PIP_VERSION_CHECK", "1", 1);
    root_ = fs::temp_directory_path() / ("host-e2e-" + std::to_string(::getpid()) + "-" +
                                         db::testing::EngineName(GetParam()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "plugins/echo");
    json manifest = {
        {"id", "echo"},
        {"type", "pt"},
        {"trust", "builtin"},
        {"runtime", "python"},
        {"command", {"python", testplugins::BusPeerScript(), "ignore-sigint", "--caps",
                     "perception.emit,plugin.config.update"}},
        {"requirements", {BuildWheel(root_)}},
        {"capabilities", {{"wants", {"perception.emit", "plugin.config.update"}},
                          {"provides", {"platform.testpt"}}}},
        {"config_schema", {{"token", {{"secret", true}, {"default", "s3cret"}}}}},
    };
    std::ofstream(root_ / "plugins/echo/manifest.json") << manifest.dump();

    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    events_ = spine::NewEventBus();
    routing_ = spine::NewRoutingTable(database_.get());
    router_ = std::make_unique<perception::PerceptionRouter>(routing_.get(),
                                                             "00000000-0000-4000-8000-000000000001");
    perception_ = std::make_unique<perception::PerceptionManager>(
        perception::PerceptionManagerOptions{.router = router_.get(), .event_bus = events_.get()});
    perception_->SetMainHandler([this](const Context&, const perception::IncomingMessage& m) {
      std::lock_guard lock(mu_);
      received_.push_back(m);
      return OK();
    });
    transmission_ = std::make_unique<perception::TransmissionManager>();
    bus_ = pluginbus::Server::New();
    SupervisorTimeouts timeouts;
    timeouts.stop_grace = std::chrono::milliseconds(300);
    manager_ = Manager::New({.database = database_.get(), .event_bus = events_.get(),
                             .bus = bus_.get(), .timeouts = timeouts});
    Manager* m = manager_.get();
    RegisterBusHandlers(bus_.get(), perception_.get(), transmission_.get(),
                        [m](const std::string& id, const std::string& platform) {
                          return m->PlatformAllowed(id, platform);
                        });
  }

  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(manager_->Shutdown(Context::Background()).has_value());
    }
    manager_.reset();
    bus_.reset();
    fs::remove_all(root_);
  }

  models::PluginState Row() { return *manager_->State(Context::Background(), "echo"); }
  // The open bus connections of the plug-in: one per running process of it. A stopped
  // process's connection is closed at once but may stay listed until its reader ends.
  size_t OpenConns() {
    size_t n = 0;
    for (const auto& id : bus_->Conns()) {
      auto c = bus_->GetConn(id);
      if (c && c->PluginID() == "echo" && !c->closed()) ++n;
    }
    return n;
  }
  std::shared_ptr<pluginbus::Conn> PluginConn() {
    for (const auto& id : bus_->Conns()) {
      auto c = bus_->GetConn(id);
      if (c && c->PluginID() == "echo" && !c->closed()) return c;
    }
    return nullptr;
  }

  fs::path root_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<spine::EventBus> events_;
  std::unique_ptr<spine::RoutingTable> routing_;
  std::unique_ptr<perception::PerceptionRouter> router_;
  std::unique_ptr<perception::PerceptionManager> perception_;
  std::unique_ptr<perception::TransmissionManager> transmission_;
  std::unique_ptr<pluginbus::Server> bus_;
  std::unique_ptr<Manager> manager_;
  std::mutex mu_;
  std::vector<perception::IncomingMessage> received_;
};

TEST_P(HostTest, PythonPluginEndToEnd) {
  Context ctx;
  ASSERT_TRUE(manager_->ScanAndRegister({(root_ / "plugins").string()}).has_value());
  // A messaging plug-in waits for the hubs.
  ASSERT_TRUE(manager_->LoadEnabled(ctx).has_value());
  EXPECT_EQ(Row().status, "unloaded");
  manager_->WireManagers(perception_.get(), transmission_.get());
  auto loaded = manager_->LoadEnabled(ctx);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(Row().status, "loaded");
  EXPECT_TRUE(fs::exists(root_ / "plugins/echo/.mavrel-plugin-venv/bin/python"));
  EXPECT_TRUE(fs::exists(root_ / "plugins/echo/.mavrel-plugin-venv" / kRequirementsStamp));

  // The load carried the secret in clear; the console shows it masked.
  bool saw_load = false;
  auto logs = *manager_->RuntimeLogs(ctx, "echo", 0);
  for (const auto& e : logs) {
    if (e.method == "lifecycle.load" && e.stream == "bus.out") {
      saw_load = true;
      EXPECT_EQ(e.content.find("s3cret"), std::string::npos);
      EXPECT_NE(e.content.find(std::string(kSecretMask)), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_load);

  // Perception from the plug-in reaches Emit; a platform it does not provide is refused.
  auto conn = PluginConn();
  ASSERT_NE(conn, nullptr);
  auto emit = conn->Call(ctx, "test.emit", json{{"platform", "testpt"}, {"text", "hi"}, {"chat_id", "c1"}},
                         std::chrono::seconds(10));
  ASSERT_TRUE(emit.has_value()) << emit.error().message();
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(received_.size(), 1u);
    EXPECT_EQ(received_[0].platform, "testpt");
    EXPECT_EQ(received_[0].platform_chat_id, "c1");
  }
  auto forged = conn->Call(ctx, "test.emit", json{{"platform", "other"}, {"text", "x"}, {"chat_id", "c"}},
                           std::chrono::seconds(10));
  ASSERT_TRUE(forged.has_value());
  EXPECT_EQ((*forged->result)["answer"]["kind"], "ERROR");
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(received_.size(), 1u);
  }

  // The core sends to the platform through the proxy.
  auto sent = transmission_->Send(ctx, {.platform = "testpt", .platform_chat_id = "c1"},
                                  perception::UnifiedMessage{.parts = {perception::TextPart{.text = "yo"}}});
  EXPECT_TRUE(sent.result.success);
  EXPECT_TRUE(sent.result.platform_message_id.has_value());

  // A configuration change is pushed to the running process and saved.
  auto upd = manager_->UpdateConfig(ctx, "echo", {{"mode", "fast"}, {"token", std::string(kSecretMask)}});
  ASSERT_TRUE(upd.has_value()) << upd.error().message();
  EXPECT_EQ(ConfigMap(Row().config), json({{"mode", "fast"}, {"token", "s3cret"}}));

  // A killed process shows "error", its proxy goes, and the next load starts it again (the
  // environment is reused without reinstalling).
  conn = PluginConn();
  auto pid_text = conn->Call(ctx, "test.echo", json{{"x", 1}}, std::chrono::seconds(5));
  ASSERT_TRUE(pid_text.has_value());
  pid_t pid = 0;
  logs = *manager_->RuntimeLogs(ctx, "echo", 0);
  for (const auto& e : logs) {
    if (e.content.starts_with("process started (pid ")) pid = std::stoi(e.content.substr(21));
  }
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 200 && Row().status != "error"; ++i) ctx.WaitFor(std::chrono::milliseconds(50));
  EXPECT_EQ(Row().status, "error");
  EXPECT_EQ(Row().error_msg, "process exited: signal: killed");
  EXPECT_EQ(perception_->Plugin("testpt"), nullptr);
  EXPECT_FALSE(manager_->supervisor()->Running("echo"));
  auto again = manager_->LoadEnabled(ctx);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(Row().status, "loaded");
  EXPECT_NE(perception_->Plugin("testpt"), nullptr);
  EXPECT_EQ(OpenConns(), 1u);

  // Disable, enable and reload; each leaves exactly one process.
  ASSERT_TRUE(manager_->Disable(ctx, "echo").has_value());
  EXPECT_EQ(Row().status, "unloaded");
  EXPECT_FALSE(Row().enabled);
  EXPECT_EQ(perception_->Plugin("testpt"), nullptr);
  EXPECT_EQ(OpenConns(), 0u);
  ASSERT_TRUE(manager_->Enable(ctx, "echo").has_value());
  ASSERT_TRUE(manager_->Reload(ctx, "echo").has_value());
  EXPECT_EQ(Row().status, "loaded");
  EXPECT_EQ(OpenConns(), 1u);
  ASSERT_TRUE(manager_->Shutdown(ctx).has_value());
  EXPECT_FALSE(manager_->supervisor()->Running("echo"));
  EXPECT_EQ(Row().status, "loaded");  // managed rows keep their status at shutdown
}

// A process that ends right after answering its load is never left "loaded": whichever of
// the load and the exit is recorded last, the row ends "error" with no process behind it.
TEST_P(HostTest, AnExitRightAfterTheLoadIsNotLeftLoaded) {
  Context ctx;
  fs::create_directories(root_ / "quick/quitter");
  json manifest = {{"id", "quitter"},
                   {"type", "tool"},
                   {"trust", "builtin"},
                   {"command", {"/usr/bin/python3", testplugins::BusPeerScript(), "exit-after-load"}}};
  std::ofstream(root_ / "quick/quitter/manifest.json") << manifest.dump();
  ASSERT_TRUE(manager_->ScanAndRegister({(root_ / "quick").string()}).has_value());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    (void)manager_->Reload(ctx, "quitter");
    for (int i = 0; i < 200 && manager_->supervisor()->Running("quitter"); ++i) {
      ctx.WaitFor(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(manager_->supervisor()->Running("quitter"));
    models::PluginState row;
    for (int i = 0; i < 200; ++i) {
      row = *manager_->State(ctx, "quitter");
      if (row.status == "error") break;
      ctx.WaitFor(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(row.status, "error");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, HostTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::plugins
