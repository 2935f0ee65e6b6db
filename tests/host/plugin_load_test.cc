// The plug-in host under plug-ins that misbehave, with real plug-in processes loaded by the
// manager: subscribers that react to every delivery, a plug-in that holds hundreds of slow
// calls, and one that floods its standard error.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "src/base/memory_testing.h"
#include "src/db/testing.h"
#include "src/logging/logging.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/plugins/manager.h"
#include "src/plugins/rpc_pt.h"
#include "src/plugins/runtime_bus.h"
#include "src/spine/eventbus.h"
#include "tests/host/bus_fixture.h"
#include "tests/plugins/bus_peer.h"

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testhost::BusFixture;

// Takes the test's log sink away when the test body ends, also when an assertion ends it early.
struct SinkReset {
  ~SinkReset() { logging::TEST_SetSink(nullptr); }
};

class PluginLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("plugin-load-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "plugins");
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(database_, nullptr);
    events_ = spine::NewEventBus();
    ASSERT_TRUE(events_->Start(Context::Background()));
    perception_ = std::make_unique<perception::PerceptionManager>(
        perception::PerceptionManagerOptions{.event_bus = events_.get()});
    perception_->SetMainHandler([this](const Context&, const perception::IncomingMessage& m) {
      std::lock_guard lock(mu_);
      received_.push_back(m.platform_chat_id);
      return OK();
    });
    transmission_ = std::make_unique<perception::TransmissionManager>();
    bus_ = pluginbus::Server::New(bus_options_);
    StartManager();
  }

  // A plug-in manager on bus_, with the host's subjects registered there.
  void StartManager() {
    manager_ = Manager::New({.database = database_.get(), .event_bus = events_.get(),
                             .bus = bus_.get(), .timeouts = timeouts_});
    // The policy asks the manager while there is one: the bus may outlive it.
    auto policy = std::make_shared<std::atomic<Manager*>>(manager_.get());
    policy_ = policy;
    RegisterBusHandlers(bus_.get(), perception_.get(), transmission_.get(),
                        [policy](const std::string& id, const std::string& platform) {
                          Manager* m = policy->load();
                          return m != nullptr && m->PlatformAllowed(id, platform);
                        });
    RegisterRuntimeBusHandlersWithPolicy(bus_.get(), events_.get(), nullptr, nullptr, nullptr);
    manager_->WireManagers(perception_.get(), transmission_.get());
  }

  void TearDown() override {
    release_();
    if (manager_) EXPECT_TRUE(manager_->Shutdown(Context::Background()).has_value());
    manager_.reset();
    bus_.reset();
    (void)events_->Stop(Context::Background());
    fs::remove_all(root_);
  }

  // A plug-in directory running bus_peer.py in `mode`, granted `caps`.
  void WritePlugin(const std::string& id, const std::string& mode,
                   const std::vector<std::string>& caps, const json& after_load = json::array(),
                   const std::string& type = "tool", const std::vector<std::string>& args = {}) {
    std::string joined;
    for (const auto& c : caps) joined += (joined.empty() ? "" : ",") + c;
    json command = {"python3", testplugins::BusPeerScript(), mode, "--caps", joined};
    for (const auto& a : args) command.push_back(a);
    if (!after_load.empty()) {
      command.push_back("--after-load");
      command.push_back(after_load.dump());
    }
    json manifest = {{"id", id},
                     {"type", type},
                     {"trust", "builtin"},
                     {"command", command},
                     {"capabilities", {{"wants", caps}, {"provides", {"platform.testpt-" + id}}}}};
    fs::create_directories(root_ / "plugins" / id);
    std::ofstream(root_ / "plugins" / id / "manifest.json") << manifest.dump();
  }

  Status Scan() { return manager_->ScanAndRegister({(root_ / "plugins").string()}); }
  std::string StatusOf(const std::string& id) {
    auto row = manager_->State(Context::Background(), id);
    return row ? row->status : "no row";
  }
  std::shared_ptr<pluginbus::Conn> ConnOf(const std::string& id) {
    for (const auto& cid : bus_->Conns()) {
      auto c = bus_->GetConn(cid);
      if (c && c->PluginID() == id && !c->closed()) return c;
    }
    return nullptr;
  }
  // The host calls the plug-in; its result (null on failure).
  json CallPlugin(const std::string& id, const std::string& method, json params,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto c = ConnOf(id);
    if (c == nullptr) return nullptr;
    auto r = c->Call(Context::Background(), method, std::move(params), timeout);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    return r && r->result ? *r->result : json();
  }
  // The plug-in calls the host; the host's answer envelope.
  json PluginCallsHost(const std::string& id, const std::string& method, json params) {
    json got = CallPlugin(id, "test.call_host", {{"method", method}, {"params", std::move(params)}});
    return got.is_object() ? got.value("answer", json()) : json();
  }
  // Disables `id`, whose end reports what is still counted, and waits (under `mu`, which guards
  // what `done` reads) until `done` holds. An earlier interval's report is not the end's, and the
  // end's may come after Disable returns, so `done` asks for the whole count, not for a report.
  void DisableAndAwait(const std::string& id, std::mutex& mu, const std::function<bool()>& done) {
    ASSERT_TRUE(manager_->Disable(Context::Background(), id));
    (void)BusFixture::WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return done();
        },
        std::chrono::seconds(120));
    logging::TEST_SetSink(nullptr);
  }
  // The intervals of 10 s that a run of `elapsed` touched, with one to spare for where the first
  // one began.
  static int64_t Windows(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / 10 + 2;
  }
  int Deliveries(const std::string& id) {
    json got = CallPlugin(id, "test.event_count", {{"method", "event.deliver"}});
    return got.is_object() ? got.value("count", -1) : -1;
  }

  // The highest of a figure while `run` runs, sampled every 10 ms.
  static uint64_t PeakWhile(const std::function<uint64_t()>& figure, const std::function<void()>& run) {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{figure()};
    std::thread sampler([&] {
      while (!done.load()) {
        uint64_t v = figure();
        if (v > peak.load()) peak = v;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    run();
    done = true;
    sampler.join();
    return std::max(peak.load(), figure());
  }
  static uint64_t Threads() { return memory_testing::StatusBytes(0, "Threads") / 1024; }

  pluginbus::ServerOptions bus_options_;  // of the bus made in SetUp
  // Of the supervisor made in SetUp. Cut plug-ins come back only in the tests that wait for it.
  SupervisorTimeouts timeouts_ = [] {
    SupervisorTimeouts t;
    t.stop_grace = std::chrono::milliseconds(300);
    t.write_stall = std::chrono::seconds(3);
    t.restart_backoff = std::chrono::minutes(10);
    t.restart_backoff_max = std::chrono::minutes(10);
    return t;
  }();
  fs::path root_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<spine::EventBus> events_;
  std::unique_ptr<perception::PerceptionManager> perception_;
  std::unique_ptr<perception::TransmissionManager> transmission_;
  std::unique_ptr<pluginbus::Server> bus_;
  std::unique_ptr<Manager> manager_;
  std::shared_ptr<std::atomic<Manager*>> policy_;  // the manager the platform policy asks
  std::function<void()> release_ = [] {};
  std::mutex mu_;
  std::vector<std::string> received_;
};

// Two subscribers to "*" that answer every delivery with a "system.log" request: what they send
// is rendered in their consoles, but no rendering reaches a subscriber, so each sees the real
// events only, and both stay loaded with their connections open.
TEST_F(PluginLoadTest, ReactingSubscribersSeeTheRealEventsOnly) {
  const json subscribe = json::array({{{"method", "event.subscribe"}, {"params", {{"pattern", "*"}}}}});
  for (const char* id : {"react-a", "react-b"}) {
    WritePlugin(id, "react", {"event.subscribe", "system.log"}, subscribe);
  }
  std::atomic<int> real{0};
  auto counter = events_->Subscribe("*", [&](const Context&, const spine::Event& e) {
    if (e.type != "plugin.runtime.output") ++real;
    return OK();
  });
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  // Both are subscribed once a probe reaches both.
  int probes = 0;
  ASSERT_TRUE(BusFixture::WaitFor([&] {
    (void)events_->Publish(Context::Background(), spine::Event{.type = "test.probe", .source = "test"});
    ++probes;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Deliveries("react-a") > 0 && Deliveries("react-b") > 0;
  }));
  // Ten seconds of real events, a few a second.
  constexpr int kRounds = 20;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < kRounds; ++i) {
    (void)events_->Publish(Context::Background(), spine::Event{.type = "test.real", .source = "test"});
    std::this_thread::sleep_until(end - std::chrono::milliseconds(500) * (kRounds - 1 - i));
  }
  auto real_seen = [&](const std::string& id) {
    json evs = CallPlugin(id, "test.events", json::object());
    int n = 0;
    for (const auto& e : evs.value("events", json::array())) {
      if (e["params"]["event"].value("type", "") == "test.real") ++n;
    }
    return n;
  };
  ASSERT_TRUE(BusFixture::WaitFor([&] { return real_seen("react-a") == kRounds && real_seen("react-b") == kRounds; }));
  for (const char* id : {"react-a", "react-b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(StatusOf(id), "loaded");
    ASSERT_NE(ConnOf(id), nullptr);
    // Every delivery is one of the real events published since the plug-ins came up.
    EXPECT_LE(Deliveries(id), real.load());
    EXPECT_GE(Deliveries(id), kRounds);
    json evs = CallPlugin(id, "test.events", json::object());
    for (const auto& e : evs.value("events", json::array())) {
      EXPECT_NE(e["params"]["event"].value("type", ""), "plugin.runtime.output") << e.dump();
    }
    // They did react: their requests are in their consoles.
    auto logs = manager_->RuntimeLogs(Context::Background(), id, 500);
    ASSERT_TRUE(logs);
    EXPECT_TRUE(std::any_of(logs->begin(), logs->end(), [](const RuntimeLog& l) {
      return l.stream == "bus.in" && l.method == "system.log";
    }));
  }
  counter();
}

// A plug-in holding 300 slow calls to the host takes its share of the dispatch threads, and
// what it sends beyond them waits; a plug-in started meanwhile completes its handshake and load,
// and its "perception.emit" and storage requests are answered. Once the slow calls end, every
// one of the 300 is answered, none refused.
TEST_F(PluginLoadTest, APlugInHoldingSlowCallsDoesNotHoldUpAnother) {
  auto [held_ctx, release] = WithCancel(Context::Background());
  release_ = release;
  std::atomic<int> holding{0};
  bus_->Handle("test.hold", [&, held_ctx = held_ctx](const Context&, const std::shared_ptr<pluginbus::Conn>&,
                                                     const pluginbus::Envelope&) -> Result<std::optional<json>> {
    ++holding;
    (void)held_ctx.WaitFor(std::chrono::seconds(60));
    return std::optional<json>(json{{"held", true}});
  });
  WritePlugin("hog", "normal", {"test.hold"});
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  ASSERT_EQ(StatusOf("hog"), "loaded");
  json started = CallPlugin("hog", "test.flood_host", {{"method", "test.hold"}, {"count", 300}});
  ASSERT_EQ(started.value("started", 0), 300);
  // The hog alone may take every shared thread.
  ASSERT_TRUE(BusFixture::WaitFor([&] { return holding.load() == 256; })) << holding.load();

  WritePlugin("victim", "normal", {"perception.emit", "plugin.storage.put", "plugin.storage.get"},
              json::array(), "pt");
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->Enable(Context::Background(), "victim"));
  EXPECT_EQ(StatusOf("victim"), "loaded");
  json emitted = PluginCallsHost("victim", "perception.emit",
                                 {{"platform", "testpt"}, {"chat_id", "c-victim"}, {"text", "hi"}});
  EXPECT_EQ(emitted.value("kind", ""), "RESPONSE") << emitted.dump();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(received_, std::vector<std::string>{"c-victim"});
  }
  json put = PluginCallsHost("victim", "plugin.storage.put", {{"key", "k"}, {"value", "v"}});
  EXPECT_EQ(put.value("kind", ""), "RESPONSE") << put.dump();
  json got = PluginCallsHost("victim", "plugin.storage.get", {{"key", "k"}});
  EXPECT_EQ(got.value("kind", ""), "RESPONSE") << got.dump();
  EXPECT_EQ(holding.load(), 256);

  release();
  json answers;
  EXPECT_TRUE(BusFixture::WaitFor([&] {
    answers = CallPlugin("hog", "test.flood_result", json::object()).value("answers", json::object());
    return answers.value("RESPONSE", 0) == 300;
  })) << answers.dump();
  EXPECT_EQ(answers, (json{{"RESPONSE", 300}}));
}

// The manager and the bus torn down, in either order, while a plug-in floods the host with
// requests (storage writes, configuration changes, calls held by a handler and let go at that
// moment), the host calls it, and every envelope is shown in its console; and a peer attached
// to the bus by someone else keeps calling the manager's subjects. Round after round nothing
// reaches a freed object (the sanitizers would say so), the teardown ends within its bounds,
// and what the bus still asks of a manager that has gone is answered that it has gone.
TEST_F(PluginLoadTest, TearingTheHostDownWhilePlugInsSendCallAndAreObservedReachesNothingFreed) {
  struct Case {
    const char* name;
    bool manager_first;
  };
  const Case cases[] = {{"manager, then bus", true}, {"bus, then manager", false}};
  // Far above the bounds of the teardown (the close wait, the unload call and the stop grace),
  // far below a hang.
  constexpr auto kTeardownBound = std::chrono::seconds(60);
  const std::string kStorageGone = "PLUGIN_UNAVAILABLE|PLUGIN_UNAVAILABLE: plugin storage is shut down";
  WritePlugin("busy", "normal",
              {"test.hold", "plugin.storage.put", "plugin.config.update", "system.ping"});
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      // The outsider shakes hands before the manager installs its grant: in open mode.
      manager_.reset();
      bus_ = pluginbus::Server::New(bus_options_);
      auto outsider = testplugins::StartBusPeer({"normal", "--id", "outsider", "--caps", "*"},
                                                "outsider");
      ASSERT_TRUE(outsider) << outsider.error().message();
      bus_->AttachConn(Context::Background(), outsider->conn);
      {
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
        ASSERT_TRUE(outsider->conn->WaitHello(ctx));
        cancel();
      }
      auto [held_ctx, release] = WithCancel(Context::Background());
      release_ = release;
      std::atomic<int> holding{0};
      bus_->Handle("test.hold", [&holding, held_ctx = held_ctx](
                                    const Context&, const std::shared_ptr<pluginbus::Conn>&,
                                    const pluginbus::Envelope&) -> Result<std::optional<json>> {
        ++holding;
        (void)held_ctx.WaitFor(std::chrono::seconds(60));
        return std::optional<json>(json{{"held", true}});
      });
      StartManager();
      ASSERT_TRUE(Scan());
      ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
      ASSERT_EQ(StatusOf("busy"), "loaded");
      const auto busy = ConnOf("busy");
      ASSERT_NE(busy, nullptr);
      json started = CallPlugin("busy", "test.flood_host", {{"method", "test.hold"}, {"count", 60}});
      ASSERT_EQ(started.value("started", 0), 60);
      ASSERT_TRUE(BusFixture::WaitFor([&] { return holding.load() == 60; })) << holding.load();

      std::atomic<bool> stop{false};
      std::vector<std::thread> traffic;
      // The plug-in calls the host, in bursts of requests that each run in a dispatch thread.
      traffic.emplace_back([&, busy] {
        for (int i = 0; !stop.load() && !busy->closed(); ++i) {
          const json flood = i % 2 == 0
                                 ? json{{"method", "plugin.storage.put"},
                                        {"params", {{"key", "k" + std::to_string(i)}, {"value", "v"}}},
                                        {"count", 20}}
                                 : json{{"method", "plugin.config.update"},
                                        {"params", {{"config", {{"n", i}}}}},
                                        {"count", 5}};
          (void)busy->Call(Context::Background(), "test.flood_host", flood, std::chrono::seconds(10));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
      // The host calls the plug-in: every envelope both ways goes through the console.
      traffic.emplace_back([&, busy] {
        while (!stop.load() && !busy->closed()) {
          (void)busy->Call(Context::Background(), "test.echo", json{{"x", 1}}, std::chrono::seconds(10));
        }
      });
      // Someone else's peer on the same bus calls the manager's subjects all along (what it is
      // answered depends on the moment; the storage may be busy with the plug-in's writes).
      traffic.emplace_back([&, conn = outsider->conn] {
        while (!stop.load() && !conn->closed()) {
          (void)conn->Call(Context::Background(), "test.call_host",
                           json{{"method", "plugin.storage.put"},
                                {"params", {{"key", "o"}, {"value", "v"}}}},
                           std::chrono::seconds(30));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));

      // The held calls are let go as the teardown begins: their answers race with it.
      std::thread releaser([&] { release(); });
      const auto began = std::chrono::steady_clock::now();
      if (c.manager_first) {
        policy_->store(nullptr);
        manager_.reset();
        // What the bus still asks of it is answered that it has gone.
        json put = BusFixture::HostCall(*outsider, "plugin.storage.put", {{"key", "o"}, {"value", "v"}});
        EXPECT_EQ(BusFixture::Err(put), kStorageGone);
        json update = BusFixture::HostCall(*outsider, "plugin.config.update", {{"config", {{"n", 1}}}});
        EXPECT_EQ(BusFixture::Err(update),
                  "PLUGIN_UNAVAILABLE|PLUGIN_UNAVAILABLE: plugin host is shut down");
        stop = true;
        for (auto& t : traffic) t.join();
        bus_.reset();
      } else {
        bus_.reset();
        stop = true;
        for (auto& t : traffic) t.join();
        policy_->store(nullptr);
        manager_.reset();
      }
      releaser.join();
      EXPECT_LT(std::chrono::steady_clock::now() - began, kTeardownBound);
      (void)outsider->conn->Close();
      outsider->process->Kill();
      outsider->process->Wait();
      // The next round, and the fixture's TearDown, start from a fresh bus and manager.
      bus_ = pluginbus::Server::New(bus_options_);
      StartManager();
    }
  }
}

// A plug-in writing its standard error as fast as it can for 10 s: the console keeps the lines
// as they come, the log gets at most its bound (10 lines a plug-in per 10 s, each cut to 512
// bytes, and one record of the count left out), and the host answers meanwhile.
TEST_F(PluginLoadTest, StandardErrorFloodReachesTheLogAtABoundedRate) {
  std::mutex mu;
  std::vector<std::string> records;
  SinkReset reset_sink;
  logging::TEST_SetSink([&](std::string_view record) {
    if (record.find("plugin_id=noisy") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    records.emplace_back(record);
  });
  WritePlugin("noisy", "normal", {"system.ping"});
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  ASSERT_EQ(StatusOf("noisy"), "loaded");

  const auto began = std::chrono::steady_clock::now();
  json flood;
  std::thread flooding([&] {
    flood = CallPlugin("noisy", "test.stderr_flood", {{"seconds", 10}}, std::chrono::seconds(120));
  });
  // The host keeps answering the plug-in while it floods.
  json pong = PluginCallsHost("noisy", "system.ping", nullptr);
  EXPECT_EQ(pong.value("kind", ""), "RESPONSE") << pong.dump();
  flooding.join();
  const int lines = flood.value("lines", 0);
  ASSERT_GT(lines, 1000);
  const std::string last = " " + std::to_string(lines - 1);
  // The console takes every line of the burst; on a loaded machine the last can come long after
  // the flood ended.
  ASSERT_TRUE(BusFixture::WaitFor([&] {
    auto logs = manager_->RuntimeLogs(Context::Background(), "noisy", 1);
    return logs && !logs->empty() && logs->back().content.ends_with(last);
  }, std::chrono::seconds(120)));
  const int64_t windows = Windows(std::chrono::steady_clock::now() - began);
  int logged = 0, reports = 0;
  int64_t counted = 0;
  size_t bytes = 0;
  auto tally = [&] {
    logged = reports = 0;
    counted = 0;
    bytes = 0;
    for (const auto& r : records) {
      if (r.find("msg=plugin.stderr ") != std::string::npos) {
        ++logged;
        bytes += r.size();
      } else if (r.find("msg=plugin.stderr_suppressed ") != std::string::npos) {
        ++reports;
        bytes += r.size();
        auto at = r.find("lines=");
        if (at != std::string::npos) counted += std::stoll(r.substr(at + 6));
      }
    }
  };
  // The stream's end reports what is still counted.
  ASSERT_NO_FATAL_FAILURE(DisableAndAwait("noisy", mu, [&] {
    tally();
    return logged + counted >= lines;
  }));
  std::lock_guard lock(mu);
  tally();
  for (const auto& r : records) {
    if (r.find("msg=plugin.stderr ") != std::string::npos) EXPECT_LE(r.size(), 1024u) << r;
    if (r.find("msg=plugin.stderr_suppressed ") != std::string::npos) {
      EXPECT_NE(r.find("lines="), std::string::npos) << r;
    }
  }
  EXPECT_LE(logged, 10 * windows);
  EXPECT_LE(reports, windows);
  EXPECT_LE(bytes, static_cast<size_t>(11 * windows) * 1024);
  // Nothing is lost from the count: every line was logged or counted.
  EXPECT_GE(logged + counted, lines);
}

// A subscriber that stops reading its input is cut once the deliveries to it stall: a warning
// says so, its process is stopped and its row says why.
TEST_F(PluginLoadTest, ASubscriberThatStopsReadingIsCutAndItsRowSaysSo) {
  std::mutex mu;
  std::vector<std::string> records;
  SinkReset reset_sink;
  logging::TEST_SetSink([&](std::string_view record) {
    if (record.find("msg=conn.cut") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    records.emplace_back(record);
  });
  const json subscribe = json::array({{{"method", "event.subscribe"}, {"params", {{"pattern", "big.*"}}}}});
  WritePlugin("deaf", "normal", {"event.subscribe"}, subscribe);
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  ASSERT_EQ(StatusOf("deaf"), "loaded");
  ASSERT_TRUE(BusFixture::WaitFor([&] {
    (void)events_->Publish(Context::Background(), spine::Event{.type = "big.probe", .source = "test"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Deliveries("deaf") > 0;
  }));
  ASSERT_EQ(CallPlugin("deaf", "test.stop_reading", json::object()).value("ok", false), true);
  const json blob = {{"blob", std::string(64 << 10, 'b')}};
  EXPECT_TRUE(BusFixture::WaitFor([&] {
    (void)events_->Publish(Context::Background(),
                           spine::Event{.type = "big.event", .data = blob, .source = "test"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return StatusOf("deaf") == "error";
  }, std::chrono::seconds(60)));
  auto row = manager_->State(Context::Background(), "deaf");
  ASSERT_TRUE(row);
  EXPECT_NE(row->error_msg.value_or("").find("bus connection cut"), std::string::npos)
      << row->error_msg.value_or("");
  EXPECT_EQ(ConnOf("deaf"), nullptr);
  logging::TEST_SetSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("plugin_id=deaf"), std::string::npos) << records[0];
}

// With the write-stall limit of a running system: a plug-in that reads late but reads is held
// to it, not to the short one of the other tests.
class PluginBurstTest : public PluginLoadTest {
 protected:
  void SetUp() override {
    timeouts_.write_stall = SupervisorTimeouts{}.write_stall;
    PluginLoadTest::SetUp();
  }
};

// A plug-in that pipelines: 3,000 small requests written at once and their answers read half a
// second after the last was written, three times over. What waits for it is small in bytes
// however many frames it is, so it is never cut: every request is answered, no "conn.cut" is
// said, and its row and its connection stay. (One that stops reading is still cut: the tests
// around this one.)
TEST_F(PluginBurstTest, APlugInReadingTheAnswersOfABurstLateIsNeverCut) {
  std::mutex mu;
  std::vector<std::string> records;
  SinkReset reset_sink;
  logging::TEST_SetSink([&](std::string_view record) {
    if (record.find("msg=conn.cut") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    records.emplace_back(record);
  });
  WritePlugin("burst", "normal", {"system.ping"});
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  ASSERT_EQ(StatusOf("burst"), "loaded");
  const auto conn = ConnOf("burst");
  ASSERT_NE(conn, nullptr);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    json got = CallPlugin("burst", "test.burst",
                          {{"method", "system.ping"}, {"count", 3000}, {"read_after_ms", 500}},
                          std::chrono::seconds(120));
    const json answers = got.is_object() ? got.value("answers", json::object()) : json::object();
    EXPECT_EQ(answers.value("RESPONSE", 0), 3000) << answers.dump();
    if (!got.is_object()) {
      break;
    }
  }
  EXPECT_EQ(StatusOf("burst"), "loaded");
  EXPECT_EQ(ConnOf("burst"), conn);
  EXPECT_FALSE(conn->CutError());
  logging::TEST_SetSink(nullptr);
  std::lock_guard lock(mu);
  EXPECT_TRUE(records.empty()) << records.front();
}

// A subscriber that stops reading while 4 MiB events are published to it and to another: what
// waits for it is bounded by bytes, so the host's memory grows by that bound and little more;
// it is cut, its row says why, and the other subscriber goes on receiving.
TEST_F(PluginLoadTest, ADeafSubscriberOfLargeEventsCostsOnlyItsBoundedQueue) {
  const json subscribe = json::array({{{"method", "event.subscribe"}, {"params", {{"pattern", "big.*"}}}}});
  WritePlugin("deaf", "normal", {"event.subscribe"}, subscribe);
  WritePlugin("steady", "normal", {"event.subscribe"}, subscribe);
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  ASSERT_TRUE(BusFixture::WaitFor([&] {
    (void)events_->Publish(Context::Background(), spine::Event{.type = "big.probe", .source = "test"});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Deliveries("deaf") > 0 && Deliveries("steady") > 0;
  }));
  ASSERT_EQ(CallPlugin("deaf", "test.stop_reading", json::object()).value("ok", false), true);
  const int steady_before = Deliveries("steady");
  const json blob = {{"blob", std::string(4 << 20, 'b')}};
  const uint64_t before = memory_testing::HeldBytes();
  constexpr int kEvents = 12;  // 48 MiB in all, half as much again as the queue's bound
  const uint64_t peak = PeakWhile(memory_testing::HeldBytes, [&] {
    for (int i = 0; i < kEvents; ++i) {
      (void)events_->Publish(Context::Background(),
                             spine::Event{.type = "big.event", .data = blob, .source = "test"});
      // As fast as the other one takes them: what waits is the deaf one's alone.
      EXPECT_TRUE(BusFixture::WaitFor([&] { return Deliveries("steady") > steady_before + i; }))
          << "event " << i;
    }
    EXPECT_TRUE(BusFixture::WaitFor([&] { return StatusOf("deaf") == "error"; }));
  });
  EXPECT_LT(peak, before + (uint64_t{100} << 20)) << "held before " << before << " peak " << peak;
  auto row = manager_->State(Context::Background(), "deaf");
  ASSERT_TRUE(row);
  // Past the queue's bound or its stall limit, whichever came first.
  EXPECT_NE(row->error_msg.value_or("").find("bus connection cut: "), std::string::npos)
      << row->error_msg.value_or("");
  EXPECT_EQ(ConnOf("deaf"), nullptr);
  EXPECT_EQ(StatusOf("steady"), "loaded");
  EXPECT_EQ(Deliveries("steady"), steady_before + kEvents);
}

// Frames of 16 MiB holding millions of empty arrays, one after another: each is refused while it
// is read, with an answer that names the bound, before its envelope is built; the host's memory
// grows by far less than what the trees would take, and the plug-in stays loaded.
TEST_F(PluginLoadTest, FramesOfManySmallValuesAreRefusedWhileTheyAreRead) {
  WritePlugin("arrays", "normal", {"system.ping"});
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  ASSERT_EQ(StatusOf("arrays"), "loaded");
  const uint64_t before = memory_testing::HeldBytes();
  json got;
  const uint64_t peak = PeakWhile(memory_testing::HeldBytes, [&] {
    got = CallPlugin("arrays", "test.empty_arrays", {{"frames", 2}}, std::chrono::seconds(120));
  });
  EXPECT_LT(peak, before + (uint64_t{100} << 20)) << "held before " << before << " peak " << peak;
  ASSERT_EQ(got["answers"], json::array({"VALIDATION_ERROR", "VALIDATION_ERROR"}))
      << got.dump().substr(0, 500);
  const std::string message = got["messages"][0].get<std::string>();
  EXPECT_NE(message.find("frame refused: parse json: more than 500000 values"), std::string::npos)
      << message;
  EXPECT_EQ(StatusOf("arrays"), "loaded");
  json pong = PluginCallsHost("arrays", "system.ping", nullptr);
  EXPECT_EQ(pong.value("kind", ""), "RESPONSE") << pong.dump();
}

// A plug-in that stops reading while it sends requests without pause, the host under an
// address-space limit a little above what it uses: the answers wait in its connection's queue
// and no dispatch thread waits on it, so the thread count hardly grows; it is cut within the
// write-stall limit, its row says so, and it is started again after its back-off.
class PluginRestartTest : public PluginLoadTest {
 protected:
  void SetUp() override {
    timeouts_.restart_backoff = std::chrono::milliseconds(500);
    timeouts_.restart_backoff_max = std::chrono::seconds(5);
    PluginLoadTest::SetUp();
  }
};

TEST_F(PluginRestartTest, APlugInThatStopsReadingWhileItSendsIsCutAndStartedAgain) {
  WritePlugin("deaf-sender", "normal", {"system.ping"});
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  ASSERT_EQ(StatusOf("deaf-sender"), "loaded");
  // Room for some fifty more threads (a stack and the sanitizer's share each) and the test's own
  // work, not for hundreds of threads.
  rlimit old{}, stack{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
  const uint64_t stack_bytes = stack.rlim_cur == RLIM_INFINITY ? (uint64_t{8} << 20) : stack.rlim_cur;
  const uint64_t in_use = memory_testing::StatusBytes(0, "VmSize");
  ASSERT_GT(in_use, 0u);
  rlimit limited = old;
  limited.rlim_cur =
      std::min<rlim_t>(old.rlim_max, in_use + 48 * (stack_bytes + (uint64_t{16} << 20)) +
                                          (uint64_t{512} << 20));
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  struct Restore {
    rlimit r;
    ~Restore() { ::setrlimit(RLIMIT_AS, &r); }
  } restore{old};

  const uint64_t threads_before = Threads();
  const auto began = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration to_cut{};
  const uint64_t threads_peak = PeakWhile(Threads, [&] {
    json started = CallPlugin("deaf-sender", "test.deaf_flood",
                              {{"method", "system.ping"}, {"seconds", 20}});
    EXPECT_EQ(started.value("ok", false), true);
    EXPECT_TRUE(BusFixture::WaitFor([&] { return StatusOf("deaf-sender") == "error"; },
                                    std::chrono::seconds(30)));
    to_cut = std::chrono::steady_clock::now() - began;
  });
  EXPECT_LT(threads_peak, threads_before + 16) << "threads before " << threads_before;
  // The limit of 3 s and room for a loaded machine.
  EXPECT_LT(to_cut, std::chrono::seconds(3) + std::chrono::seconds(10));
  auto row = manager_->State(Context::Background(), "deaf-sender");
  ASSERT_TRUE(row);
  EXPECT_NE(row->error_msg.value_or("").find("bus connection cut: "), std::string::npos)
      << row->error_msg.value_or("");
  // It comes back and answers.
  ASSERT_TRUE(BusFixture::WaitFor([&] { return StatusOf("deaf-sender") == "loaded"; },
                                  std::chrono::seconds(30)));
  json pong = PluginCallsHost("deaf-sender", "system.ping", nullptr);
  EXPECT_EQ(pong.value("kind", ""), "RESPONSE") << pong.dump();
}

// Many writers meet a plug-in that stopped reading: its own requests' answers from the dispatch
// threads and large events from several threads at once. Whoever meets the bound first, there is
// exactly one "conn.cut", the process is stopped and the row says "error", round after round.
TEST_F(PluginLoadTest, SeveralWritersMeetingAStalledPlugInCutItOnceEveryTime) {
  std::mutex mu;
  std::vector<std::string> records;
  SinkReset reset_sink;
  logging::TEST_SetSink([&](std::string_view record) {
    if (record.find("msg=conn.cut") == std::string_view::npos) return;
    std::lock_guard lock(mu);
    records.emplace_back(record);
  });
  WritePlugin("stalled", "normal", {"system.ping", "system.log"});
  ASSERT_TRUE(Scan());
  const std::string blob(256 << 10, 'e');
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    if (round == 0) {
      ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
    } else {
      ASSERT_TRUE(manager_->Reload(Context::Background(), "stalled"));
    }
    ASSERT_EQ(StatusOf("stalled"), "loaded");
    auto conn = ConnOf("stalled");
    ASSERT_NE(conn, nullptr);
    const size_t cuts_before = [&] {
      std::lock_guard lock(mu);
      return records.size();
    }();
    json started = CallPlugin("stalled", "test.deaf_flood",
                              {{"method", "system.log"}, {"params", {{"message", "x"}}}, {"seconds", 20}});
    ASSERT_EQ(started.value("ok", false), true);
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
      writers.emplace_back([conn, &blob] {
        for (int i = 0; i < 400 && !conn->closed(); ++i) {
          (void)conn->Notify("event.deliver", json{{"pad", blob}});
        }
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(BusFixture::WaitFor([&] { return StatusOf("stalled") == "error"; },
                                    std::chrono::seconds(30)));
    EXPECT_FALSE(manager_->supervisor()->Running("stalled"));
    // A late second cut would show up meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mu);
    ASSERT_EQ(records.size(), cuts_before + 1);
    EXPECT_NE(records.back().find("conn=" + conn->ID()), std::string::npos) << records.back();
  }
}

// A plug-in that writes 300,000 lines to its standard error before it says hello: the host reads
// them fast enough for the handshake to come in time, and the console shows how the burst ended.
TEST_F(PluginLoadTest, AStandardErrorBurstBeforeTheHelloDoesNotCostTheStart) {
  constexpr int kLines = 300000;
  WritePlugin("bursty", "stderr-flood", {"system.ping"}, json::array(), "tool",
              {"--lines", std::to_string(kLines)});
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  EXPECT_EQ(StatusOf("bursty"), "loaded");
  json pong = PluginCallsHost("bursty", "system.ping", nullptr);
  EXPECT_EQ(pong.value("kind", ""), "RESPONSE") << pong.dump();
  // The end of the burst may still be in the pipe when the hello comes.
  const std::string last = "flood line " + std::to_string(kLines - 1);
  EXPECT_TRUE(BusFixture::WaitFor([&] {
    auto logs = manager_->RuntimeLogs(Context::Background(), "bursty", 500);
    return logs && std::any_of(logs->begin(), logs->end(), [&](const RuntimeLog& l) {
             return l.stream == "stderr" && l.content == last;
           });
  }));
}

// A plug-in sending "system.log" requests without pause for 10 s, each as large as it may make
// one: every one is answered, the log grows by at most its bound (20 records a connection per
// 10 s, each cut, and the count of the rest), and the host answers meanwhile.
TEST_F(PluginLoadTest, ALogFloodOverTheBusReachesTheLogAtABoundedRate) {
  std::mutex mu;
  std::vector<std::string> records;
  SinkReset reset_sink;
  logging::TEST_SetSink([&](std::string_view record) {
    if (record.find("log flood ") == std::string_view::npos &&
        record.find("msg=plugin.log_suppressed") == std::string_view::npos) {
      return;
    }
    std::lock_guard lock(mu);
    records.emplace_back(record);
  });
  WritePlugin("chatty", "normal", {"system.log", "system.ping"});
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  ASSERT_EQ(StatusOf("chatty"), "loaded");

  const auto began = std::chrono::steady_clock::now();
  json flood;
  std::thread flooding([&] {
    flood = CallPlugin("chatty", "test.log_flood",
                       {{"seconds", 10}, {"message_bytes", 4096}, {"data_entries", 20},
                        {"value_bytes", 1024}},
                       std::chrono::seconds(120));
  });
  json pong = PluginCallsHost("chatty", "system.ping", nullptr);
  EXPECT_EQ(pong.value("kind", ""), "RESPONSE") << pong.dump();
  flooding.join();
  const int sent = flood.value("sent", 0);
  // More than the bound lets through, on a loaded machine too.
  ASSERT_GT(sent, 40) << flood.dump();
  EXPECT_EQ(flood["answers"], (json{{"RESPONSE", sent}})) << flood.dump();
  const int64_t windows = Windows(std::chrono::steady_clock::now() - began);
  // A request past the share is not shown in the console either, nor is its answer: the
  // console holds the granted ones only.
  {
    auto logs = manager_->RuntimeLogs(Context::Background(), "chatty", 500);
    ASSERT_TRUE(logs);
    std::map<std::string, int> shown;
    for (const auto& l : *logs) {
      if (l.method == "system.log") ++shown[l.stream];
    }
    EXPECT_GT(shown["bus.in"], 0);
    EXPECT_LE(shown["bus.in"], 20 * windows);
    EXPECT_LE(shown["bus.out"], 20 * windows);
  }
  // A flood record's message is quoted or not, as the log's writer sees fit.
  auto is_flood = [](const std::string& r) {
    return r.find("msg=\"log flood ") != std::string::npos ||
           r.find("msg=log flood ") != std::string::npos;
  };
  int logged = 0, reports = 0;
  int64_t counted = 0;
  size_t bytes = 0;
  auto tally = [&] {
    logged = reports = 0;
    counted = 0;
    bytes = 0;
    for (const auto& r : records) {
      bytes += r.size();
      if (is_flood(r)) {
        ++logged;
      } else if (r.find("msg=plugin.log_suppressed ") != std::string::npos) {
        ++reports;
        auto at = r.find("records=");
        if (at != std::string::npos) counted += std::stoll(r.substr(at + 8));
      }
    }
  };
  // The connection's end reports what is still counted.
  ASSERT_NO_FATAL_FAILURE(DisableAndAwait("chatty", mu, [&] {
    tally();
    return logged + counted >= sent;
  }));
  std::lock_guard lock(mu);
  tally();
  for (const auto& r : records) {
    if (is_flood(r)) {
      EXPECT_LE(r.size(), size_t{16} << 10) << r.substr(0, 200);
      EXPECT_NE(r.find("data_dropped=4"), std::string::npos) << r.substr(0, 200);
    } else if (r.find("msg=plugin.log_suppressed ") != std::string::npos) {
      EXPECT_NE(r.find("records="), std::string::npos) << r;
    }
  }
  EXPECT_GT(logged, 0);
  EXPECT_LE(logged, 20 * windows);
  EXPECT_LE(reports, windows);
  EXPECT_LT(bytes, size_t{1} << 20);
  // Every request was logged or counted.
  EXPECT_EQ(logged + counted, sent);
}

// With the byte bound of a connection at 4 MiB, a plug-in whose 1 MiB requests are held by a
// slow subject gets no more than the bound held: the requests past it are answered at once with
// an error that names it, and the host's memory grows by the bound and little more.
class PluginByteBoundTest : public PluginLoadTest {
 protected:
  void SetUp() override {
    bus_options_.max_held_bytes_per_conn = size_t{4} << 20;
    PluginLoadTest::SetUp();
  }
};

TEST_F(PluginByteBoundTest, RequestsPastTheByteBoundAreRefusedAndMemoryStaysBounded) {
  auto [held_ctx, release] = WithCancel(Context::Background());
  release_ = release;
  // Shared with the held calls, which may outlive a failed test body.
  auto held = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& holding = *held;
  bus_->Handle("test.hold", [held, held_ctx = held_ctx](const Context&, const std::shared_ptr<pluginbus::Conn>&,
                                                        const pluginbus::Envelope&) -> Result<std::optional<json>> {
    ++*held;
    (void)held_ctx.WaitFor(std::chrono::seconds(120));
    return std::optional<json>(json{{"held", true}});
  });
  WritePlugin("hoarder", "normal", {"test.hold"});
  ASSERT_TRUE(Scan());
  ASSERT_TRUE(manager_->LoadEnabled(Context::Background()));
  ASSERT_EQ(StatusOf("hoarder"), "loaded");
  const uint64_t before = memory_testing::HeldBytes();
  ASSERT_GT(before, 0u);

  constexpr int kRequests = 24;
  // Its answer comes behind the requests the plug-in sends meanwhile.
  json started = CallPlugin("hoarder", "test.flood_host",
                            {{"method", "test.hold"}, {"count", kRequests}, {"blob_bytes", 1 << 20}},
                            std::chrono::seconds(120));
  ASSERT_EQ(started.value("started", 0), kRequests);
  json result;
  ASSERT_TRUE(BusFixture::WaitFor([&] {
    result = CallPlugin("hoarder", "test.flood_result", json::object());
    return holding.load() + result["answers"].value("OVERLOADED", 0) == kRequests;
  }, std::chrono::seconds(120))) << result.dump() << " holding " << holding.load();
  // Each request holds a little more than its megabyte: fewer than four fit.
  EXPECT_GE(holding.load(), 1);
  EXPECT_LT(holding.load(), 4);
  const std::string message = result["messages"].value("OVERLOADED", "");
  EXPECT_NE(message.find("4194304 bytes"), std::string::npos) << message;
  const uint64_t after = memory_testing::HeldBytes();
  // Holding all 24 would take 24 MiB and more.
  EXPECT_LT(after, before + (uint64_t{10} << 20)) << "held before " << before << " after " << after;

  release();
  EXPECT_TRUE(BusFixture::WaitFor([&] {
    result = CallPlugin("hoarder", "test.flood_result", json::object());
    return result["answers"].value("RESPONSE", 0) == holding.load();
  })) << result.dump();
  // The bound is given back: a request of the same size is taken again.
  json answer = PluginCallsHost("hoarder", "test.hold", {{"blob", std::string(1 << 20, 'y')}});
  EXPECT_EQ(answer.value("kind", ""), "RESPONSE") << answer.dump().substr(0, 300);
}

}  // namespace
}  // namespace mavrel::plugins
