// The fixture shared by the plug-in's tests: the fake open platform, real hubs whose main
// handler records (or refuses) what reaches it, a tool registry, a log capture and a plug-in on a
// simulated clock whose waits a test can script.
#ifndef MAVREL_PLUGINS_FEISHU_PLUGIN_TEST_SUPPORT_H_
#define MAVREL_PLUGINS_FEISHU_PLUGIN_TEST_SUPPORT_H_

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/logging/logging.h"
#include "src/plugins/feishu/plugin.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "tests/fakes/feishu/fake_feishu_server.h"

namespace mavrel::plugins::feishu::testing {

// TearDown searches the captured logs for this value and the next, so each must be a string that
// ordinary log text does not contain.
inline constexpr char kSecret[] = "APP-SECRET-VALUE";
inline constexpr char kEncryptKey[] = "ENCRYPT-KEY-VALUE";

// Stores nothing: Set reports success and drops the value, Get finds no entry and List is empty. A
// test cannot read back a route through it.
class MemoryRoutingTable : public spine::RoutingTable {
 public:
  Status Del(const Context&, const std::string&) override { return OK(); }
  Result<std::optional<std::string>> Get(const Context&, const std::string&) override {
    return std::optional<std::string>();
  }
  Result<std::map<std::string, std::string>> List(const Context&) override {
    return std::map<std::string, std::string>();
  }
  Status Set(const Context&, const std::string&, const std::string&) override { return OK(); }
};

// Threads of the plug-in and the test meet in the counters and lists under mu_, and a change that
// a waiting thread may need is announced on cv_. Tests normally call StartPlugin, grant waits with
// AllowReconnects or AllowPings, then block in WaitReceived or WaitReconnectWaits before reading a
// copy of the results.
class FeishuFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeFeishuServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    // The process id and test name keep parallel test processes apart; process 123 running a test
    // named Foo gets feishu_123_Foo. Leftovers under the same name are removed before use.
    dir_ = std::filesystem::temp_directory_path() /
           ("feishu_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    hub_.SetMainHandler([this](const Context&, const perception::IncomingMessage& m) -> Status {
      std::lock_guard<std::mutex> l(mu_);
      // A refused message is not recorded, so WaitReceived counts only accepted handovers.
      if (fail_handover_ > 0) {
        --fail_handover_;
        return Fail("brain busy");
      }
      received_.push_back(m);
      cv_.notify_all();
      return OK();
    });
    // DEBUG lets LogCount and the secret check in TearDown see the debug records too.
    logging::Configure("json", "DEBUG");
    logging::TEST_SetSink([this](std::string_view record) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.emplace_back(record);
    });
  }

  // The plug-in stops while the sink is still installed, so records written during shutdown are
  // also searched for secrets.
  void TearDown() override {
    if (plugin_) {
      (void)plugin_->Stop(Context());
      plugin_.reset();
    }
    logging::TEST_SetSink(nullptr);
    logging::Configure("text", "INFO");
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& r : logs_) {
      for (const char* secret : {kSecret, kEncryptKey, "\"t-1\"", "Bearer"}) {
        EXPECT_EQ(r.find(secret), std::string::npos) << "secret in log: " << r;
      }
    }
    std::filesystem::remove_all(dir_);
  }

  // Keys in extra replace whole top-level values; nested objects are not merged. The slash added
  // to api_base makes the plug-in cope with a trailing slash. No encrypt key is set unless extra
  // brings one.
  nlohmann::json Settings(nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json s = {{"app_id", "cli_test"},
                        {"app_secret", kSecret},
                        {"api_base", fake_->base_url() + "/"},
                        {"request_timeout_seconds", 10},
                        {"download_dir", (dir_ / "downloads").string()},
                        {"allowed_chat_ids", {"*"}}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }

  std::shared_ptr<Plugin> MakePlugin() {
    PluginOptions opts;
    opts.clock = &clock_;
    // Replaces real delays: the requested duration is recorded, truncated to seconds, but never
    // slept. The call blocks until the test grants an allowance or the context ends, and returns
    // false only in the latter case.
    opts.wait = [this](const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) {
      std::unique_lock<std::mutex> l(mu_);
      if (kind == WaitKind::kReconnect) {
        // Recorded before blocking, so a test can see the chosen delay while the receiver is still
        // held here.
        reconnect_waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
        cv_.notify_all();
        // A reconnect waits until the test allows one more.
        // Cancellation does not notify the condition variable: look again now and then.
        while (!(reconnects_allowed_ > 0 || ctx.Done())) cv_.wait_for(l, std::chrono::milliseconds(10));
        // Checked before the decrement, so a cancelled wait does not use up an allowance.
        if (ctx.Done()) return false;
        --reconnects_allowed_;
        return true;
      }
      ping_waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      cv_.notify_all();
      while (!(pings_allowed_ > 0 || ctx.Done())) cv_.wait_for(l, std::chrono::milliseconds(10));
      if (ctx.Done()) return false;
      --pings_allowed_;
      return true;
    };
    return Plugin::NewInProcess(opts);
  }

  // Registry, hubs and settings are handed over before Start. A second call reuses the existing
  // plug-in, and wire=false leaves out the hubs to test a plug-in without them.
  Status StartPlugin(nlohmann::json settings, bool wire = true) {
    if (!plugin_) plugin_ = MakePlugin();
    plugin_->SetToolRegistry(&registry_);
    if (wire) plugin_->Wire(&hub_, &transmission_);
    plugin_->SetRuntimeConfig(settings);
    return plugin_->Start(Context());
  }

  // Allowances add up: calls with 1 and 2 let three waits pass in total, including waits that
  // begin later.
  void AllowReconnects(int n) {
    std::lock_guard<std::mutex> l(mu_);
    reconnects_allowed_ += n;
    cv_.notify_all();
  }
  void AllowPings(int n) {
    std::lock_guard<std::mutex> l(mu_);
    pings_allowed_ += n;
    cv_.notify_all();
  }
  // Waits up to 10 s of real time, as the simulated clock does not drive cv_. n is the total since
  // the fixture was built, not the number of new waits; false means the time ran out.
  bool WaitReconnectWaits(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return reconnect_waits_.size() >= n; });
  }
  std::vector<std::chrono::seconds> ReconnectWaits() {
    std::lock_guard<std::mutex> l(mu_);
    return reconnect_waits_;
  }
  std::vector<std::chrono::seconds> PingWaits() {
    std::lock_guard<std::mutex> l(mu_);
    return ping_waits_;
  }
  bool WaitReceived(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return received_.size() >= n; });
  }
  std::vector<perception::IncomingMessage> Received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  // Sets the number of refusals instead of adding to it, so 0 withdraws those still pending.
  void FailHandovers(int n) {
    std::lock_guard<std::mutex> l(mu_);
    fail_handover_ = n;
  }
  // Log records holding every one of the needles.
  int LogCount(std::initializer_list<std::string_view> needles) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& r : logs_) {
      bool all = true;
      // The needles must all occur in the same record, in any order; the match is case-sensitive.
      for (auto needle : needles) all = all && r.find(needle) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

  std::unique_ptr<fakes::FakeFeishuServer> fake_;
  std::filesystem::path dir_;
  SimulatedClock clock_;
  MemoryRoutingTable table_;
  // Declaration order matters: the router takes the table's address, and the hub takes the router
  // and the bus, so those must be built first and destroyed last.
  perception::PerceptionRouter router_{&table_, "00000000-0000-0000-0000-000000000001"};
  std::unique_ptr<spine::EventBus> bus_ = spine::NewEventBus();
  perception::PerceptionManager hub_{{.router = &router_, .event_bus = bus_.get()}};
  perception::TransmissionManager transmission_{};
  tools::Registry registry_;
  std::shared_ptr<Plugin> plugin_;

  // Declared after plugin_ and so destroyed before it. The wait callback uses these members, which
  // is why TearDown stops and resets the plug-in while they still exist.
  std::mutex mu_;
  std::condition_variable cv_;
  int fail_handover_ = 0;
  int reconnects_allowed_ = 0;
  int pings_allowed_ = 0;
  std::vector<perception::IncomingMessage> received_;
  std::vector<std::chrono::seconds> reconnect_waits_;
  std::vector<std::chrono::seconds> ping_waits_;
  std::vector<std::string> logs_;
};

}  // namespace mavrel::plugins::feishu::testing

#endif  // MAVREL_PLUGINS_FEISHU_PLUGIN_TEST_SUPPORT_H_
