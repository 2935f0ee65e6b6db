// Components that hand callbacks to the plug-in bus torn down while one of those callbacks is
// inside them and blocked: the teardown does not finish (nor free what the callback uses) until
// the callback has left, says past its bound who is inside, and the callback then finishes
// on memory that is still there (an address sanitizer would report a touch of freed memory).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/logging/logging.h"
#include "src/plugins/manager.h"
#include "src/plugins/manifest.h"
#include "src/plugins/runtime_console.h"
#include "src/plugins/supervisor.h"
#include "src/pluginbus/server.h"
#include "tests/host/bus_fixture.h"
#include "tests/plugins/bus_peer.h"

namespace mavrel::teardown_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// A gate a callback waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false;
  bool open = false;
  void Wait() {
    std::unique_lock l(mu);
    reached = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool AwaitReached() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), [&] { return reached; });
  }
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// A database whose writes wait at the gate while `hold` is set.
class GatedDatabase final : public db::Database {
 public:
  GatedDatabase(db::Database* inner, Gate* gate) : inner_(inner), gate_(gate) {}
  db::Engine engine() const override { return inner_->engine(); }
  Status Migrate() override { return inner_->Migrate(); }
  Status Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  Status With(const std::function<Status(soci::session&)>& fn) override { return inner_->With(fn); }
  Status Transaction(const std::function<Status(soci::session&)>& fn) override {
    Hold();
    return inner_->Transaction(fn);
  }
  Status With(const Context& ctx, const std::function<Status(soci::session&)>& fn) override {
    return inner_->With(ctx, fn);
  }
  Status Transaction(const Context& ctx, const std::function<Status(soci::session&)>& fn) override {
    Hold();
    return inner_->Transaction(ctx, fn);
  }
  bool InTransaction() const override { return inner_->InTransaction(); }
  bool InSession() const override { return inner_->InSession(); }
  void Close() override {}
  std::atomic<bool> hold{false};

 private:
  void Hold() {
    if (hold.exchange(false)) gate_->Wait();
  }
  db::Database* inner_;
  Gate* gate_;
};

// The log records whose message is `key`, gathered while it lives.
class LogWatch {
 public:
  explicit LogWatch(std::string key) : key_(std::move(key)) {
    logging::TEST_SetSink([this](std::string_view record) {
      if (record.find(key_) == std::string_view::npos) return;
      std::lock_guard l(mu_);
      records_.emplace_back(record);
    });
  }
  ~LogWatch() { logging::TEST_SetSink(nullptr); }
  std::vector<std::string> Records() {
    std::lock_guard l(mu_);
    return records_;
  }

 private:
  std::string key_;
  std::mutex mu_;
  std::vector<std::string> records_;
};

// One component: what it needs, how a peer's call gets a callback of it blocked at the gate,
// and how it is torn down.
struct Row {
  std::string name;
  std::string subject;     // what the peer calls
  std::string report_key;  // the record that names who is inside
  std::string inside;      // the name the record gives the blocked callback
};

TEST(TeardownTest, AComponentGoesOnlyOnceItsBlockedCallbackHasLeft) {
  const Row rows[] = {
      {"bus server", "test.blocked", "pluginbus.handlers_running", "test.blocked"},
      {"plug-in manager and its storage subjects", "plugin.storage.put",
       "plugins.manager.callbacks_inside", "plugin.storage.put"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = fs::temp_directory_path() / ("teardown-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "keeper");
    std::ofstream(root / "keeper/manifest.json")
        << R"({"id":"keeper","trust":"builtin","capabilities":{"wants":["*"]}})";
    Gate gate;
    auto inner = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(inner, nullptr);
    GatedDatabase database(inner.get(), &gate);
    std::unique_ptr<pluginbus::Server> server =
        pluginbus::Server::New({.handler_wait = milliseconds(50)});
    std::atomic<bool> cancelled_first{false};
    server->Handle("test.blocked",
                   [&](const Context& ctx, const std::shared_ptr<pluginbus::Conn>&,
                       const pluginbus::Envelope&) -> Result<std::optional<json>> {
                     // Blocked past its cancellation: the teardown must wait all the same.
                     gate.Wait();
                     cancelled_first = ctx.Done();
                     return std::optional<json>(json("late"));
                   });
    std::unique_ptr<plugins::Manager> manager;
    if (row.subject == "plugin.storage.put") {
      manager = plugins::Manager::New({.database = &database,
                                       .bus = server.get(),
                                       .timeouts = {.close_wait = milliseconds(50)}});
      ASSERT_TRUE(manager->ScanAndRegister({root.string()}));
    }
    auto peer = testplugins::StartBusPeer({"normal", "--id", "keeper", "--caps", "*"}, "keeper");
    ASSERT_TRUE(peer) << peer.error().message();
    server->AttachConn(Context::Background(), peer->conn);
    {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
      ASSERT_TRUE(peer->conn->WaitHello(ctx));
      cancel();
    }
    database.hold = manager != nullptr;
    // The plug-in calls the host; its answer (or the end of its connection) does not matter.
    std::thread caller([&] {
      (void)peer->conn->Call(
          Context::Background(), "test.call_host",
          json{{"method", row.subject}, {"params", {{"key", "k"}, {"value", 1}}}},
          std::chrono::seconds(120));
    });
    ASSERT_TRUE(gate.AwaitReached()) << "the callback never reached the gate";

    LogWatch watch(row.report_key);
    std::atomic<bool> gone{false};
    std::thread teardown([&] {
      if (manager != nullptr) {
        manager.reset();
      } else {
        server.reset();
      }
      gone = true;
    });
    // Well past the bound: the report comes and the teardown still waits.
    for (int i = 0; i < 400 && watch.Records().empty(); ++i)
      std::this_thread::sleep_for(milliseconds(10));
    const std::vector<std::string> records = watch.Records();
    ASSERT_FALSE(records.empty()) << "nothing said who is inside";
    EXPECT_NE(records[0].find(row.inside), std::string::npos) << records[0];
    EXPECT_FALSE(gone.load()) << "torn down with a callback inside";
    gate.Open();
    teardown.join();
    EXPECT_TRUE(gone.load());
    if (row.subject == "test.blocked")
      EXPECT_TRUE(cancelled_first.load()) << "the handler was not cancelled first";
    (void)peer->conn->Close();
    peer->process->Kill();
    peer->process->Wait();
    caller.join();
    manager.reset();
    server.reset();
    fs::remove_all(root);
  }
}

// The plug-in supervisor hands the connections of its processes a callback for their cut, which
// runs the exit handler. A plug-in that stops reading is cut once a write to it stalls; the
// exit handler, on the connection's thread, is held at the gate while the supervisor goes.
TEST(TeardownTest, ASupervisorGoesOnlyOnceItsBlockedExitHandlerHasLeft) {
  const fs::path dir =
      fs::temp_directory_path() / ("teardown-supervisor-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::unique_ptr<pluginbus::Server> server = pluginbus::Server::New();
  plugins::RuntimeConsole console(nullptr);
  plugins::SupervisorTimeouts timeouts;
  // Only a write that makes no progress counts, and until the plug-in stops reading the host
  // writes a few hundred bytes, which a pipe takes at once.
  timeouts.write_stall = milliseconds(300);
  timeouts.stop_grace = milliseconds(300);
  timeouts.close_wait = milliseconds(50);
  auto supervisor = std::make_unique<plugins::ManagedSupervisor>(server.get(), &console, timeouts);
  plugins::ManagedSupervisor* const alive = supervisor.get();
  Gate gate;
  std::atomic<bool> cut{false};
  std::atomic<bool> still_listed{true};
  supervisor->SetExitHandler([&](const std::string& id, const std::string&, bool was_cut) {
    cut = was_cut;
    gate.Wait();
    // Past the gate the handler still reads the supervisor's table.
    still_listed = alive->Running(id);
  });
  auto manifest = plugins::NormalizeManifest(
      {{"id", "deaf"},
       {"trust", "builtin"},
       {"command", {"python3", testplugins::BusPeerScript(), "normal"}}},
      dir.string());
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  Status started = supervisor->Start(Context::Background(), *manifest, json::object());
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::shared_ptr<pluginbus::Conn> conn;
  for (const auto& id : server->Conns()) {
    auto c = server->GetConn(id);
    if (c != nullptr && c->PluginID() == "deaf") conn = c;
  }
  ASSERT_NE(conn, nullptr);
  auto stopped = conn->Call(Context::Background(), "test.stop_reading", json::object(),
                            std::chrono::seconds(30));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  // A configuration far larger than a pipe holds: its write stalls and the connection is cut.
  Status pushed = supervisor->PushConfig(Context::Background(), "deaf",
                                         {{"blob", std::string(size_t{4} << 20, 'x')}});
  EXPECT_FALSE(pushed.has_value());
  ASSERT_TRUE(gate.AwaitReached()) << "the exit handler never reached the gate";

  LogWatch watch("plugins.supervisor.callbacks_inside");
  std::atomic<bool> gone{false};
  std::thread teardown([&] {
    supervisor.reset();
    gone = true;
  });
  // Past the bound the report comes, and the teardown still waits. One that went anyway lets
  // the handler on into freed memory.
  testhost::BusFixture::WaitFor([&] { return gone.load() || !watch.Records().empty(); },
                                std::chrono::seconds(60));
  EXPECT_FALSE(gone.load()) << "torn down with a callback inside";
  gate.Open();
  teardown.join();
  EXPECT_TRUE(gone.load());
  const std::vector<std::string> records = watch.Records();
  ASSERT_FALSE(records.empty()) << "nothing said who is inside";
  EXPECT_NE(records[0].find("plugin connection cut"), std::string::npos) << records[0];
  EXPECT_TRUE(cut.load()) << "the exit handler was not told of a cut";
  EXPECT_FALSE(still_listed.load()) << "the cut plug-in is still listed";
  server.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mavrel::teardown_test
