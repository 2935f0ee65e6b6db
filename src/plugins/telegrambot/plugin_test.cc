/*
 * Drives the plug-in end to end against a fake Bot API server. Updates queued on the fake are
 * fetched by the plug-in's poll thread and handed to a PerceptionManager, whose main handler
 * stores them in the fixture for the test to inspect. Outbound messages go the other way, through
 * the TransmissionManager or straight into SendMessage, and are checked against the requests the
 * fake recorded. Handler, log sink and wait hook can run on the poll thread, so what they share
 * with the test is guarded by the fixture's mutex, and tests wait with bounded loops. A plug-in
 * has to be stopped and released before the hubs and the state its callbacks use go away.
 */
#include "src/plugins/telegrambot/plugin.h"

#include <thread>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

#include "src/logging/logging.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "tests/fakes/telegram/fake_telegram_server.h"

namespace mavrel::plugins::telegrambot {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace pc = perception;

// The fake accepts this token and the default settings carry it. TearDown searches the captured
// log records for it, so it has to be text that could not turn up there by chance.
constexpr char kBotToken[] = "4242:TOP-SECRET-TOKEN";

// Stores nothing in spite of its name: Get finds no entry, List is empty, Set and Del report
// success. The router therefore never sees a route left by an earlier message.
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

// Builds a private text message as the Bot API would deliver it. The message id is ten times the
// update id, which makes the message uid predictable: update 7 in chat 100 becomes
// "telegram:100:70". The sender's username is left out when empty.
json Text(int64_t update_id, int64_t chat_id, const std::string& text,
          const std::string& username = "") {
  json from = {{"id", 77}};
  if (!username.empty()) from["username"] = username;
  return json{{"update_id", update_id},
              {"message",
               {{"message_id", update_id * 10},
                {"chat", {{"id", chat_id}, {"type", "private"}}},
                {"from", from},
                {"date", 1700000000},
                {"text", text}}}};
}

// Owns the fake server, the hubs, the registry and the plug-in under test. A test that needs a
// second "process" replaces plugin_ but keeps the directory, so that state survives in the files
// alone.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeTelegramServer::Start(kBotToken);
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    // Without this cap an idle long poll would last the full second the settings ask for, and
    // tests that count polls would crawl.
    fake_->SetMaxPollWait(std::chrono::milliseconds(20));
    // Process id and test name keep tests that run side by side apart. The directory is cleared
    // first because an offset file left by an earlier run would make the plug-in start past the
    // updates queued here.
    dir_ = fs::temp_directory_path() /
           ("tg_plugin_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // While fail_handover_ is positive the handler refuses the message and stores nothing, so a
    // message shows up in received_ only once a hand-over succeeds. With 3, the first three calls
    // fail and the fourth is kept.
    hub_.SetMainHandler([this](const Context&, const pc::IncomingMessage& m) -> Status {
      std::lock_guard<std::mutex> l(mu_);
      if (fail_handover_ > 0) {
        --fail_handover_;
        return Fail("brain busy");
      }
      received_.push_back(m);
      cv_.notify_all();
      return OK();
    });
    logging::TEST_SetSink([this](std::string_view record) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.emplace_back(record);
    });
  }
  void TearDown() override {
    // Needed even though the members would be destroyed anyway: mu_, cv_ and the vectors are
    // declared after plugin_ and so die before it, while the poll thread could still be using
    // them. Releasing the plug-in here lets its destructor join that thread first.
    if (plugin_) {
      (void)plugin_->Stop(Context());
      plugin_.reset();
    }
    // The sink captures this fixture, so it must be gone before the fixture is. It is removed
    // after the stop so that records written during shutdown are captured too.
    logging::TEST_SetSink(nullptr);
    std::lock_guard<std::mutex> l(mu_);
    // Runs after each test of the fixture, which turns every scenario, the failing polls included,
    // into a check that the token stays out of the log.
    for (const auto& r : logs_) {
      EXPECT_EQ(r.find(kBotToken), std::string::npos) << "token in log: " << r;
    }
    fs::remove_all(dir_);
  }

  // Settings that admit every chat and keep downloads and state inside the test's directory. The
  // slashes appended to the server's address make the started plug-in depend on their being
  // trimmed.
  json Settings(json extra = json::object()) {
    json s = {{"bot_token", kBotToken},
              {"api_base", fake_->base_url() + "///"},
              {"request_timeout_seconds", 10},
              {"poll_timeout_seconds", 1},
              {"download_dir", (dir_ / "downloads").string()},
              {"state_dir", (dir_ / "state").string()},
              {"allowed_chat_ids", "*"}};
    // A key in `extra` replaces the default of the same name, so {"allowed_chat_ids", []} closes
    // the list that is open by default.
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }

  // A plug-in whose waits are recorded and last 1 ms.
  std::shared_ptr<Plugin> MakePlugin() {
    PluginOptions opts;
    // Records the wait the plug-in asked for but waits just 1 ms, so a back-off that grows to 30 s
    // costs the test next to nothing. The result of ctx.WaitFor is passed on, which lets a
    // cancelled context still end the poll loop.
    opts.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      // What the plug-in says it is doing as it backs off (the loop's thread: plugin_ is set).
      std::optional<plugins::RuntimeCondition> now;
      // Condition() takes the plug-in's own mutex, so it is read before mu_ is locked. The log
      // sink takes mu_ on whichever thread logs, and holding the two mutexes in opposite orders
      // could deadlock.
      if (record_conditions_ && d >= std::chrono::seconds(1)) now = plugin_->Condition();
      {
        std::lock_guard<std::mutex> l(mu_);
        if (now) conditions_.push_back(std::move(*now));
        // The shortest back-off is one second with the default settings; shorter waits are left
        // out so that the recorded list holds back-offs alone.
        if (d >= std::chrono::seconds(1)) sleeps_.push_back(d);
      }
      return ctx.WaitFor(std::chrono::milliseconds(1));
    };
    return Plugin::NewInProcess(opts);
  }

  // Reuses plugin_ when there is one, so a second call starts the same instance again with
  // whatever it still holds in memory. Assign a new plug-in first to imitate a new process. Hubs
  // and registry are handed over before Start, which registers the plug-in with them.
  Status StartPlugin(json settings, bool wire = true) {
    if (!plugin_) plugin_ = MakePlugin();
    plugin_->SetToolRegistry(&registry_);
    if (wire) plugin_->Wire(&hub_, &transmission_);
    plugin_->SetRuntimeConfig(settings);
    return plugin_->Start(Context());
  }

  // Counts everything in received_ since it was last cleared, not just new arrivals: after two
  // messages, waiting for two more means n = 4. Returns false after 10 seconds.
  bool WaitReceived(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return received_.size() >= n; });
  }
  // Returns a copy, so the caller can look at it without the lock while the poll thread goes on
  // appending.
  std::vector<pc::IncomingMessage> Received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  // The offset moves on only after the hand-over of the batch returns: wait for it (bounded).
  int64_t WaitOffset(int64_t want) {
    // At most 500 waits of 10 ms, about 5 seconds. The last value is returned rather than a bool,
    // so a failed comparison shows how far the offset got.
    for (int i = 0; i < 500 && plugin_->offset() != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return plugin_->offset();
  }
  std::vector<std::chrono::nanoseconds> Sleeps() {
    std::lock_guard<std::mutex> l(mu_);
    return sleeps_;
  }
  // Searches the records of the whole test, including those of plug-in instances already replaced,
  // so a match does not say which instance wrote it.
  bool LogHas(std::string_view needle) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& r : logs_) {
      if (r.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<fakes::FakeTelegramServer> fake_;
  fs::path dir_;
  // The order of these members matters: router_ points at table_, and hub_ at router_ and the
  // event bus, so each is declared before its user and outlives it.
  MemoryRoutingTable table_;
  pc::PerceptionRouter router_{&table_, "00000000-0000-0000-0000-000000000001"};
  std::unique_ptr<spine::EventBus> bus_ = spine::NewEventBus();
  pc::PerceptionManager hub_{{.router = &router_, .event_bus = bus_.get()}};
  pc::TransmissionManager transmission_{};
  tools::Registry registry_;
  std::shared_ptr<Plugin> plugin_;

  // Guards the fields below that the handler, the log sink and the wait hook write, apart from the
  // atomic flag.
  std::mutex mu_;
  std::condition_variable cv_;
  // Hand-overs still to be refused; the handler counts it down.
  int fail_handover_ = 0;
  std::vector<pc::IncomingMessage> received_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::string> logs_;
  // Atomic because the wait hook reads it on the poll thread before it takes mu_.
  std::atomic<bool> record_conditions_{false};
  std::vector<plugins::RuntimeCondition> conditions_;  // at each back-off, when recorded
};

// The cases never start the plug-in: SetRuntimeConfig stores the raw settings and
// BuildRuntimeConfig parses them. Bad values are replaced or dropped instead of failing the parse;
// the blank token at the end is an error.
TEST_F(PluginTest, ConfigParsing) {
  plugin_ = MakePlugin();
  struct Case {
    const char* name;
    json settings;
    std::function<void(const RuntimeConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"defaults", {{"bot_token", " t "}},
       [](const RuntimeConfig& c) {
         EXPECT_EQ(c.bot_token, "t");
         EXPECT_EQ(c.api_base, kDefaultAPIBase);
         EXPECT_EQ(c.download_dir, "./data/telegram-downloads");
         EXPECT_EQ(c.outbound_mode, "markdown");
         EXPECT_EQ(c.request_timeout, std::chrono::seconds(60));
         EXPECT_EQ(c.poll_timeout_sec, 30);
         EXPECT_EQ(c.retry_base, std::chrono::seconds(1));
         EXPECT_EQ(c.retry_max, std::chrono::seconds(30));
         // A missing allow-list means that nobody is admitted, not everybody.
         EXPECT_TRUE(c.allowed_chats.empty());
         EXPECT_FALSE(c.allow_all_chats);
       }},
      {"numbers", {{"bot_token", "t"}, {"request_timeout_seconds", -5}, {"poll_timeout_seconds", "abc"},
                   {"polling_retry_base_seconds", 10}, {"polling_retry_max_seconds", 3}},
       [](const RuntimeConfig& c) {
         // -5 is not positive and "abc" is not a number, so both settings take their defaults, 60
         // s and 30 s.
         EXPECT_EQ(c.request_timeout, std::chrono::seconds(60));
         EXPECT_EQ(c.poll_timeout_sec, 30);
         EXPECT_EQ(c.retry_base, std::chrono::seconds(10));
         // The configured maximum of 3 s lies below the base of 10 s, so it is raised to the base;
         // the back-off can then never be shorter than its first step.
         EXPECT_EQ(c.retry_max, std::chrono::seconds(10));
       }},
      {"float truncates", {{"bot_token", "t"}, {"poll_timeout_seconds", 2.9}},
       [](const RuntimeConfig& c) { EXPECT_EQ(c.poll_timeout_sec, 2); }},
      {"texts", {{"bot_token", "t"}, {"api_base", "http://x///"}, {"outbound_parse_mode", "  HTML "},
                 {"ignore_usernames", "@Alice,  bob ,,"}},
       [](const RuntimeConfig& c) {
         EXPECT_EQ(c.api_base, "http://x");
         EXPECT_EQ(c.outbound_mode, "html");
         // "@Alice,  bob ,," loses the @, the capitals, the blanks and its empty items.
         EXPECT_EQ(c.ignored_users, (std::set<std::string>{"alice", "bob"}));
       }},
      {"chat ids as numbers", {{"bot_token", "t"}, {"allowed_chat_ids", json::array({"  -1001234567890 ", 42, 7.0, "x"})}},
       [](const RuntimeConfig& c) {
         // Text is trimmed and parsed, 7.0 counts as the integer 7, and "x" is dropped without
         // spoiling the other ids.
         EXPECT_EQ(c.allowed_chats, (std::set<int64_t>{-1001234567890, 42, 7}));
         EXPECT_FALSE(c.allow_all_chats);
       }},
      {"chat ids comma text", {{"bot_token", "t"}, {"allowed_chat_ids", "1, 2 ,,3"}},
       [](const RuntimeConfig& c) { EXPECT_EQ(c.allowed_chats, (std::set<int64_t>{1, 2, 3})); }},
      {"star", {{"bot_token", "t"}, {"allowed_chat_ids", json::array({"*"})}},
       [](const RuntimeConfig& c) { EXPECT_TRUE(c.allow_all_chats); }},
  };
  for (const auto& c : cases) {
    plugin_->SetRuntimeConfig(c.settings);
    auto cfg = plugin_->BuildRuntimeConfig();
    ASSERT_TRUE(cfg) << c.name;
    c.check(*cfg);
  }
  // Three blanks trim to nothing, so Start must refuse before there is anything to poll with.
  plugin_->SetRuntimeConfig(json{{"bot_token", "   "}});
  auto st = plugin_->Start(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "telegram-bot: bot_token is required");
}

TEST_F(PluginTest, ManifestSchema) {
  json m = Manifest();
  EXPECT_EQ(m["id"], "telegram-bot");
  EXPECT_EQ(m["capabilities"]["provides"], json::array({"platform.telegram"}));
  EXPECT_EQ(m["config_schema"]["bot_token"]["secret"], true);
  EXPECT_EQ(m["config_schema"]["bot_token"]["required"], true);
  // The text shown to the user states the rule AllowListRules checks: an empty list refuses
  // everyone and * admits everyone.
  EXPECT_EQ(m["config_schema"]["allowed_chat_ids"]["description"],
            "允许交互的 Chat ID 列表（为空则拒绝所有；填 * 允许所有）");
}

TEST_F(PluginTest, BatchBecomesIncomingMessagesAndOffsetPersists) {
  fake_->AddUpdate(Text(7, 100, "hello"));
  fake_->AddUpdate(Text(8, 100, "world"));
  ASSERT_TRUE(StartPlugin(Settings()));
  ASSERT_TRUE(WaitReceived(2));
  auto got = Received();
  EXPECT_EQ(got[0].platform, "telegram");
  EXPECT_EQ(got[0].platform_chat_id, "100");
  // The uid is platform, chat id and message id; update 7 carries message id 70.
  EXPECT_EQ(got[0].message_uid, "telegram:100:70");
  EXPECT_EQ(pc::PlainText(got[1].content), "world");
  // The second poll goes out only after the first batch has been dealt with, so the offset can be
  // read below without a further wait.
  ASSERT_TRUE(fake_->WaitForRequests("getUpdates", 2));
  auto polls = fake_->Requests("getUpdates");
  EXPECT_EQ(polls[0].json["offset"], 0);
  EXPECT_EQ(polls[0].json["timeout"], 1);
  EXPECT_EQ(polls[0].json["allowed_updates"].size(), 14u);
  EXPECT_FALSE(polls[0].json.contains("limit"));
  // One past the highest update id handed over, 8 + 1.
  EXPECT_EQ(plugin_->offset(), 9);
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_TRUE(plugin_->Stop(Context()));  // twice is fine

  // A new process reads the offset back and does not hand the batch over again.
  plugin_ = MakePlugin();
  // The fake keeps the requests of the earlier instance as well, so this count is also the index
  // of the new instance's first poll.
  size_t polls_before = fake_->Requests("getUpdates").size();
  ASSERT_TRUE(StartPlugin(Settings()));
  // No wait is needed: Start has read the saved offset by the time it returns.
  EXPECT_EQ(plugin_->offset(), 9);
  ASSERT_TRUE(fake_->WaitForRequests("getUpdates", polls_before + 1));
  EXPECT_EQ(fake_->Requests("getUpdates")[polls_before].json["offset"], 9);
  EXPECT_EQ(Received().size(), 2u);
}

// The Bot API answers a poll at once while an update is pending, so a hand-over that keeps
// failing would be polled and failed again in a tight loop: each retry waits the back-off.
TEST_F(PluginTest, HandOverFailureRetriesFromTheFailedUpdateWithBackOff) {
  {
    std::lock_guard<std::mutex> l(mu_);
    fail_handover_ = 0;
  }
  // Update 7 gets through before any failure is armed, so the refusals below can fall on update 8
  // alone.
  fake_->AddUpdate(Text(7, 100, "a"));
  ASSERT_TRUE(StartPlugin(Settings()));
  ASSERT_TRUE(WaitReceived(1));
  {
    std::lock_guard<std::mutex> l(mu_);
    // Armed before update 8 is queued. "b" is then refused three times and accepted at the fourth
    // try, and "c" must not overtake it in the meantime.
    fail_handover_ = 3;
  }
  fake_->AddUpdate(Text(8, 100, "b"));
  fake_->AddUpdate(Text(9, 100, "c"));
  ASSERT_TRUE(WaitReceived(3));
  auto got = Received();
  EXPECT_EQ(pc::PlainText(got[1].content), "b");
  EXPECT_EQ(pc::PlainText(got[2].content), "c");
  EXPECT_EQ(WaitOffset(10), 10);
  // One wait per refusal, doubling from the 1 s base. The exact comparison also shows that nothing
  // else in the test backed off.
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{
                          std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4)}));
  EXPECT_TRUE(LogHas("telegram.update_retry"));
}

// The Bot API confirms a batch only when the next poll asks past it. An update handed over
// just before a stop, with no poll after it, is still pending there; a restart that asked from
// 0 would get it again and the agent would answer it twice.
TEST_F(PluginTest, UpdateHandedOverJustBeforeAStopIsNotHandedOverAgain) {
  // True for the first hand-over only. The exchange lets one call wait and the following ones pass
  // straight through.
  std::atomic<bool> hold{true};
  hub_.SetMainHandler([&](const Context& ctx, const pc::IncomingMessage& m) -> Status {
    {
      // Stored before the wait below, so WaitReceived returns while the hand-over is still in
      // progress and Stop lands in the middle of it.
      std::lock_guard<std::mutex> l(mu_);
      received_.push_back(m);
      cv_.notify_all();
    }
    // The first hand-over lasts until the stop cancels the poll task.
    if (hold.exchange(false)) (void)ctx.WaitFor(std::chrono::seconds(10));
    return OK();
  });
  fake_->AddUpdate(Text(7, 100, "once"));
  ASSERT_TRUE(StartPlugin(Settings()));
  ASSERT_TRUE(WaitReceived(1));
  // Stop cancels the handler's context, the wait ends and the handler returns OK. Update 7
  // therefore counts as handed over, and offset 8 has to be saved although no further poll goes
  // out.
  ASSERT_TRUE(plugin_->Stop(Context()));
  // No poll confirmed update 7: the Bot API would deliver it again from offset 0.
  for (const auto& r : fake_->Requests("getUpdates")) EXPECT_LE(r.json.value("offset", int64_t{0}), 7);

  // The next process, with a hub of its own (which has seen no message uid yet), resumes
  // after it.
  pc::PerceptionManager fresh({.router = &router_, .event_bus = bus_.get()});
  std::atomic<int> again{0};
  fresh.SetMainHandler([&](const Context&, const pc::IncomingMessage&) -> Status {
    ++again;
    return OK();
  });
  plugin_ = MakePlugin();
  // StartPlugin would wire hub_, so the steps are done by hand here with the fresh hub.
  plugin_->Wire(&fresh, &transmission_);
  plugin_->SetRuntimeConfig(Settings());
  const size_t polls = fake_->Requests("getUpdates").size();
  ASSERT_TRUE(plugin_->Start(Context()));
  // The second poll is sent only once the answer to the first was processed. By then a repeated
  // update 7 would have reached the counting handler.
  ASSERT_TRUE(fake_->WaitForRequests("getUpdates", polls + 2));
  EXPECT_EQ(fake_->Requests("getUpdates")[polls].json["offset"], 8);
  EXPECT_EQ(again.load(), 0);
  // The state directory is for its owner alone (0700), and the files in it are readable and
  // writable by the owner alone (0600).
  EXPECT_EQ(fs::status(dir_ / "state").permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& e : fs::directory_iterator(dir_ / "state")) {
    EXPECT_EQ(e.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << e.path();
  }
  ASSERT_TRUE(plugin_->Stop(Context()));  // before the hub and the handlers' state go
  plugin_.reset();
}

// A long poll that outlasts the request time-out ends in a client time-out: a poll error that
// is backed off, while an update that is waiting still comes at once.
TEST_F(PluginTest, PollLongerThanTheRequestTimeOutIsAPollError) {
  // The fake may hold a poll for up to 5 s and the plug-in asks for 3 s, but the client gives up
  // after 1 s, so each idle poll ends in a time-out.
  fake_->SetMaxPollWait(std::chrono::seconds(5));
  ASSERT_TRUE(StartPlugin(Settings({{"request_timeout_seconds", 1}, {"poll_timeout_seconds", 3}})));
  // The request time-out is real time and does not go through the wait hook, hence the generous
  // limit of about 10 seconds.
  for (int i = 0; i < 1000 && !LogHas("telegram.poll_error"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(LogHas("telegram.poll_error"));
  EXPECT_FALSE(Sleeps().empty());
  fake_->AddUpdate(Text(7, 100, "through"));
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(pc::PlainText(Received()[0].content), "through");
}

TEST_F(PluginTest, PollErrorsBackOffAndResetAfterSuccess) {
  fake_->InjectFailure("getUpdates", {.status = 502, .body = "bad gateway", .times = 7});
  ASSERT_TRUE(StartPlugin(Settings()));
  // Seven failures and two more polls: once the ninth is seen, the eighth has worked and the
  // back-off has been reset.
  ASSERT_TRUE(fake_->WaitForRequests("getUpdates", 9));
  // The Bot API answers 409 when another getUpdates runs for the same bot. Here it has to be
  // treated like any other poll error.
  fake_->InjectFailure("getUpdates", {.status = 409, .body = R"({"ok":false,"error_code":409,"description":"Conflict"})"});
  // Leaves room for a poll already under way when the failure was armed, and for the wait that
  // follows the failed one.
  ASSERT_TRUE(fake_->WaitForRequests("getUpdates", 12));
  auto s = Sleeps();
  using std::chrono::seconds;
  ASSERT_GE(s.size(), 8u);
  // Doubling gives 1, 2, 4, 8 and 16; the next would be 32 and is cut to the maximum of 30, and
  // stays there. The last entry belongs to the 409 and starts at 1 again because polls worked in
  // between.
  std::vector<std::chrono::nanoseconds> want = {seconds(1), seconds(2), seconds(4), seconds(8),
                                                seconds(16), seconds(30), seconds(30), seconds(1)};
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(s.begin(), s.begin() + 8), want);
  EXPECT_TRUE(LogHas("telegram.poll_error"));
}

// What the plug-in list is told while polls fail: each failure counts one more and keeps its
// error with the token masked; the first poll that works clears it; a stopped plug-in says
// nothing.
TEST_F(PluginTest, ConditionTellsPollsThatKeepFailing) {
  // Set before Start, since the poll thread looks at it from its first back-off on.
  record_conditions_ = true;
  // The error body itself quotes the token, so an error text kept unmasked would show it in
  // last_error.
  fake_->InjectFailure("getUpdates",
                       {.status = 502, .body = std::string("bad gateway for ") + kBotToken, .times = 3});
  ASSERT_TRUE(StartPlugin(Settings()));
  // Three failed polls and two more, so all three back-offs have been recorded by now.
  ASSERT_TRUE(fake_->WaitForRequests("getUpdates", 5));
  std::vector<plugins::RuntimeCondition> seen;
  {
    std::lock_guard<std::mutex> l(mu_);
    seen = conditions_;
  }
  ASSERT_GE(seen.size(), 3u);
  // The condition is read as the back-off begins, when the failure has already been counted: the
  // first entry says 1, not 0.
  for (int64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].state, "connection_failing");
    EXPECT_EQ(seen[i].failures, i + 1);
    EXPECT_NE(seen[i].last_error.find("502"), std::string::npos) << seen[i].last_error;
    EXPECT_EQ(seen[i].last_error.find(kBotToken), std::string::npos) << seen[i].last_error;
  }
  // A request arriving at the fake does not mean that its answer has been noted yet, so the
  // clearing is waited for.
  for (int i = 0; i < 500 && !plugin_->Condition().state.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(plugin_->Condition().state, "");
  EXPECT_EQ(plugin_->Condition().failures, 0);
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_EQ(plugin_->Condition().state, "");
}

// An update that does not decode comes back with every poll, and every update behind it waits
// with it: after a few tries it is skipped, so the poll does not stay stuck on it.
TEST_F(PluginTest, UndecodableUpdateIsSkippedAfterRetries) {
  // A number where the message text should be makes the update impossible to decode, while its
  // update id can still be read.
  fake_->AddUpdate(json{{"update_id", 5}, {"message", {{"text", 12}}}});
  fake_->AddUpdate(Text(6, 100, "after"));
  ASSERT_TRUE(StartPlugin(Settings()));
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(pc::PlainText(Received()[0].content), "after");
  // One past update 6. Getting there means that the skipped update 5 was passed too and will not
  // come back.
  EXPECT_EQ(WaitOffset(7), 7);
  EXPECT_TRUE(LogHas("telegram.update_skipped"));
}

// Each case sends the same eight updates through a fresh plug-in and compares what reached the
// hub, in order. The ids differ per case because the hub drops a message uid it has seen shortly
// before.
TEST_F(PluginTest, AllowListRules) {
  struct Case {
    const char* name;
    json allowed;
    std::vector<std::string> want;  // message type and chat id of what was handed over
  };
  // Updates without a chat carry a substitute in the chat id: the user's id 77, or the poll's own
  // id for a bare poll. The order follows the update ids queued below.
  const std::vector<std::string> chatless = {
      "inline_query:77", "poll_update:p1", "shipping_query:77", "poll_answer:77",
      "callback_query:77"};
  std::vector<std::string> everything = {"text:100", "text:200"};
  everything.insert(everything.end(), chatless.begin(), chatless.end());
  // An update that names no chat is on no list: only "*" admits it.
  const Case cases[] = {
      {"empty admits nobody", json::array(), {}},
      {"star admits every chat and chatless update", "*", everything},
      {"numbers whatever the form", json::array({"200", 300.0}), {"text:200"}},
      {"a list naming the chat's own id still refuses chatless updates",
       json::array({"100", "77"}), {"text:100"}},
  };
  for (const Case& c : cases) {
    if (plugin_) (void)plugin_->Stop(Context());
    plugin_.reset();
    {
      std::lock_guard<std::mutex> l(mu_);
      received_.clear();
    }
    // Otherwise the new instance would resume from the offset the previous case saved.
    fs::remove_all(dir_ / "state");
    // The case's index gives its id range: the first case uses 1000 to 1007, the second 2000 to
    // 2007.
    int64_t base = 1000 * (&c - cases + 1);
    fake_->AddUpdate(Text(base, 100, "x"));
    fake_->AddUpdate(Text(base + 1, 200, "y"));
    const json user = {{"id", 77}};
    fake_->AddUpdate(json{{"update_id", base + 2}, {"inline_query", {{"id", "iq"}, {"from", user}}}});
    // Appears in no expected list, not even under "*": an ignored sender is refused although the
    // chat is admitted. "Spammer" matches the setting "@spammer" because case and the leading @ do
    // not count.
    fake_->AddUpdate(Text(base + 3, 100, "ignored", "Spammer"));
    fake_->AddUpdate(json{{"update_id", base + 4}, {"poll", {{"id", "p1"}, {"question", "q"}}}});
    fake_->AddUpdate(
        json{{"update_id", base + 5}, {"shipping_query", {{"id", "sq"}, {"from", user}}}});
    fake_->AddUpdate(json{{"update_id", base + 6},
                          {"poll_answer", {{"poll_id", "p1"}, {"user", user}, {"option_ids", {0}}}}});
    fake_->AddUpdate(
        json{{"update_id", base + 7}, {"callback_query", {{"id", "cb"}, {"from", user}}}});
    // One past the last id. Refused updates have to move the offset as well, or they would return
    // with every poll; so even the case that admits nobody must get here.
    const int64_t end = base + 8;
    ASSERT_TRUE(StartPlugin(Settings({{"allowed_chat_ids", c.allowed},
                                       {"ignore_usernames", json::array({"@spammer"})}})));
    ASSERT_TRUE(fake_->WaitForRequests("getUpdates", 2));
    for (int i = 0; i < 200 && plugin_->offset() < end; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(plugin_->offset(), end) << c.name;
    // The fake drops a batch once a poll confirms it; wait for that before the next case
    // starts a fresh plug-in from offset 0.
    bool confirmed = false;
    for (int i = 0; i < 500 && !confirmed; ++i) {
      for (const auto& r : fake_->Requests("getUpdates")) {
        // Requests of earlier cases are still in the list but cannot match, as their offsets lie
        // below this case's range.
        confirmed = confirmed || r.json.value("offset", int64_t{0}) >= end;
      }
      if (!confirmed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(confirmed) << c.name;
    std::vector<std::string> got;
    for (const auto& m : Received()) got.push_back(m.message_type + ":" + m.platform_chat_id);
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_TRUE(LogHas("telegram.chat_refused"));
  // The refusal names the chat id, which an operator needs in order to add the chat to the list.
  EXPECT_TRUE(LogHas("chat_id=100"));
}

// Update ids count per bot, so each token keeps an offset of its own: a new token asks from
// what was saved for it (0 when nothing was), whether it comes with a restart or while the
// plug-in runs, and a token used again resumes where it stopped.
TEST_F(PluginTest, OffsetBelongsToTheToken) {
  constexpr char kOther[] = "5151:OTHER-SECRET-TOKEN";
  struct Case {
    const char* name;
    bool restart;  // Stop before the new token's Start, or Start again while running
  };
  const Case cases[] = {{"restart", true}, {"while running", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plug-in must be gone before fake_ is replaced below, since that destroys the server it
    // polls.
    if (plugin_) (void)plugin_->Stop(Context());
    plugin_.reset();
    fs::remove_all(dir_ / "state");
    {
      std::lock_guard<std::mutex> l(mu_);
      received_.clear();
    }
    auto fake = fakes::FakeTelegramServer::Start(kBotToken);
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    fake_->SetMaxPollWait(std::chrono::milliseconds(20));
    fake_->AddToken(kOther);
    // Ids of their own per case: the hub drops a message uid it saw a moment ago.
    const int64_t base = c.restart ? 500 : 700;
    const int64_t other = c.restart ? 7 : 17;
    // Updates 500 and 501 leave the first bot's offset at 502, while the second bot's updates are
    // 7 and 8. Polling for them from 502 would never return them.
    fake_->AddUpdate(Text(base, 100, "first bot"));
    fake_->AddUpdate(Text(base + 1, 100, "first bot again"));
    ASSERT_TRUE(StartPlugin(Settings()));
    ASSERT_TRUE(WaitReceived(2));
    ASSERT_EQ(WaitOffset(base + 2), base + 2);

    // The other bot's pending updates have smaller ids than the first bot's offset.
    fake_->AddUpdate(kOther, Text(other, 300, "second bot"));
    fake_->AddUpdate(kOther, Text(other + 1, 300, "second bot again"));
    if (c.restart) {
      ASSERT_TRUE(plugin_->Stop(Context()));
    }
    // Both variants keep the same instance. Without a stop in between, the following Start has to
    // move the running poll over to the new token.
    plugin_->SetRuntimeConfig(Settings({{"bot_token", kOther}}));
    ASSERT_TRUE(plugin_->Start(Context()));
    // Two messages from each bot; received_ is not cleared when the token changes.
    ASSERT_TRUE(WaitReceived(4));
    auto got = Received();
    EXPECT_EQ(pc::PlainText(got[2].content), "second bot");
    EXPECT_EQ(pc::PlainText(got[3].content), "second bot again");
    EXPECT_EQ(WaitOffset(other + 2), other + 2);
    std::vector<int64_t> asked;
    for (const auto& r : fake_->Requests("getUpdates")) {
      // The fake serves both bots, so the polls are told apart by token. The fallback of -1 would
      // expose a poll that sent no offset.
      if (r.token == kOther) asked.push_back(r.json.value("offset", int64_t{-1}));
    }
    ASSERT_FALSE(asked.empty());
    // Nothing was saved for this token, as the state directory was emptied at the start of the
    // case.
    EXPECT_EQ(asked.front(), 0);

    // Back to the first token: it resumes from its own saved offset.
    plugin_->SetRuntimeConfig(Settings());
    ASSERT_TRUE(plugin_->Start(Context()));
    // Read straight after Start, which makes the saved offset current before it returns: 502 in
    // the first case, 702 in the second.
    EXPECT_EQ(plugin_->offset(), base + 2);
    ASSERT_TRUE(plugin_->Stop(Context()));
  }
}

// Another plug-in can hold the platform name "telegram" in the hubs (an external plug-in that
// provides it): Start takes the name over, and Stop removes only the entries this one made.
TEST_F(PluginTest, TakesTheNameOverAndRemovesOnlyItsOwn) {
  // Answers each send with the fixed id "other", which lets the test see who holds the name.
  class Other : public pc::PTPluginProxy {
   public:
    std::string Platform() const override { return "telegram"; }
    Result<std::optional<pc::SendResult>> SendMessage(const Context&, const pc::TransmissionTarget&,
                                                      const pc::UnifiedMessage&) override {
      pc::SendResult r;
      r.success = true;
      r.platform_message_id = "other";
      return r;
    }
  };
  auto other = std::make_shared<Other>();
  int sends = 0;
  auto send_id = [&] {
    // A text of its own each time, so that no send is taken for a repeat of an earlier one.
    pc::UnifiedMessage msg{.parts = {pc::TextPart{.text = "x" + std::to_string(++sends)}}};
    auto out = transmission_.Send(Context(), {.platform = "telegram", .platform_chat_id = "1"},
                                  msg);
    // Yields the message id of the send, or the error text if it failed, so a failed comparison
    // explains itself.
    return out.result.platform_message_id.value_or(out.result.error.value_or(""));
  };

  plugin_ = MakePlugin();
  plugin_->SetToolRegistry(&registry_);
  plugin_->Wire(&hub_, &transmission_);
  hub_.RegisterPlugin(other);
  transmission_.RegisterPlugin(other);
  // A Stop of a plug-in that never started removes nothing.
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_EQ(hub_.Plugin("telegram"), other);
  EXPECT_EQ(send_id(), "other");

  // Start replaces the holder in both hubs and polls.
  fake_->AddUpdate(Text(7, 100, "hi"));
  ASSERT_TRUE(StartPlugin(Settings()));
  EXPECT_EQ(hub_.Plugin("telegram"), plugin_);
  // The fake numbers sent messages from 1000, so this id shows that the send went through the
  // plug-in under test.
  EXPECT_EQ(send_id(), "1000");
  EXPECT_TRUE(registry_.Get(kDownloadToolName));
  ASSERT_TRUE(WaitReceived(1));

  // The name changed hands while this plug-in ran: its Stop leaves the new holder in place.
  hub_.RegisterPlugin(other);
  transmission_.RegisterPlugin(other);
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_EQ(hub_.Plugin("telegram"), other);
  EXPECT_EQ(send_id(), "other");
  // Wire after Start takes it over again.
  ASSERT_TRUE(plugin_->Start(Context()));
  plugin_->Wire(&hub_, &transmission_);
  EXPECT_EQ(hub_.Plugin("telegram"), plugin_);
}

// Both extremes of the allow-list are accepted by Start and merely logged. The second start reuses
// the instance that was just stopped.
TEST_F(PluginTest, StartWarnsAboutOpenOrClosedAllowList) {
  ASSERT_TRUE(StartPlugin(Settings({{"allowed_chat_ids", json::array()}})));
  EXPECT_TRUE(LogHas("telegram.no_chats_allowed"));
  ASSERT_TRUE(plugin_->Stop(Context()));
  ASSERT_TRUE(StartPlugin(Settings({{"allowed_chat_ids", "*"}})));
  EXPECT_TRUE(LogHas("telegram.all_chats_allowed"));
}

TEST_F(PluginTest, SendTextAndMedia) {
  ASSERT_TRUE(StartPlugin(Settings()));
  pc::UnifiedMessage msg;
  // Covers trimming, Markdown turned into HTML tags, and the escaping of characters that HTML
  // would take for markup.
  msg.parts = {pc::TextPart{.text = "  **Hi** <you> & `code`  "}};
  auto out = transmission_.Send(Context(), {.platform = "telegram", .platform_chat_id = "100"}, msg);
  ASSERT_TRUE(out.result.success) << out.result.error.value_or("");
  auto sent = fake_->Requests("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  // The whole body is compared, so an extra field would fail the test too.
  EXPECT_EQ(sent[0].json, (json{{"chat_id", "100"},
                                {"text", "<b>Hi</b> &lt;you&gt; &amp; <code>code</code>"},
                                {"parse_mode", "HTML"}}));

  fs::path pic = dir_ / "cat.jpg";
  // The temporary stream closes the file at the end of the statement, so the content is complete
  // before the upload reads it.
  std::ofstream(pic) << "JPEGDATA";
  pc::UnifiedMessage media;
  // The first image has just a path and must be uploaded; the second has a path and a file id, and
  // the id wins, which saves the upload.
  media.parts = {pc::ImagePart{.file_path = pic.string(), .caption = "_cat_"},
                 pc::ImagePart{.file_path = pic.string(), .file_id = "FID"},
                 pc::AudioPart{.file_id = "V", .is_voice_note = true},
                 pc::DicePart{},
                 pc::PollPart{.question = "q", .options = std::vector<std::string>{"a", "b"}}};
  // Called directly to show the fallback: there is no chat id, so the user id 55 serves as the
  // chat.
  auto r = plugin_->SendMessage(Context(), {.platform_user_id = "55"}, media);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->success) << (*r)->error.value_or("");
  auto photos = fake_->Requests("sendPhoto");
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].files["photo"].data, "JPEGDATA");
  EXPECT_EQ(photos[0].fields["chat_id"], "55");
  EXPECT_EQ(photos[0].fields["caption"], "<i>cat</i>");
  EXPECT_EQ(photos[0].fields["parse_mode"], "HTML");
  EXPECT_EQ(photos[1].json, (json{{"chat_id", "55"}, {"photo", "FID"}}));
  EXPECT_EQ(fake_->Requests("sendVoice")[0].json["voice"], "V");
  EXPECT_EQ(fake_->Requests("sendDice")[0].json["emoji"], "🎲");
  auto poll = fake_->Requests("sendPoll")[0].json;
  // An unset is_closed is left out of the request, whereas is_anonymous is sent even when false,
  // because the Bot API takes true when it is missing.
  EXPECT_FALSE(poll.contains("is_closed"));
  EXPECT_EQ(poll["is_anonymous"], false);
  // The text above took id 1000 and the five parts 1001 to 1005; the result carries the id of the
  // last part.
  EXPECT_EQ((*r)->platform_message_id, std::to_string(1000 + 5));
}

TEST_F(PluginTest, SendFailures) {
  pc::UnifiedMessage one{.parts = {pc::TextPart{.text = "x"}}};
  // No test body has set plugin_ yet, so a plug-in that was never started handles this send. It
  // has no client and must say so in the result.
  auto r = plugin_ ? plugin_->SendMessage(Context(), {.platform_chat_id = "1"}, one)
                   : MakePlugin()->SendMessage(Context(), {.platform_chat_id = "1"}, one);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->error, "Telegram bot not initialized");

  ASSERT_TRUE(StartPlugin(Settings()));
  struct Case {
    const char* name;
    pc::TransmissionTarget target;
    pc::UnifiedMessage message;
    std::string error;
    // The id of the last part delivered before the failure, if there was one.
    std::optional<std::string> message_id;
  };
  // Parts go out in order and stop at the first failure. In the three-text case "a" is delivered
  // as message 1000 and the blank part is refused, so the error reports 1 of 3 and the result
  // still carries id 1000.
  std::vector<Case> cases = {
      {"no target", {.platform_chat_id = "  "}, one, "Missing chat_id or user_id", std::nullopt},
      {"no parts", {.platform_chat_id = "1"}, {}, "消息中没有可发送的 part 类型", std::nullopt},
      {"blank text after one delivered", {.platform_chat_id = "1"},
       {.parts = {pc::TextPart{.text = "a"}, pc::TextPart{.text = " "}, pc::TextPart{.text = "c"}}},
       "TextPart 需要 text (delivered 1 of 3 parts before the failure; message ids 1000)", "1000"},
      {"poll with one option", {.platform_chat_id = "1"},
       {.parts = {pc::PollPart{.question = "q", .options = std::vector<std::string>{"a"}}}},
       "PollPart 需要 question 且至少 2 个 options", std::nullopt},
      {"structured", {.platform_chat_id = "1"}, {.parts = {pc::StructuredDataPart{.kind = "k"}}},
       "unsupported message part type: structured", std::nullopt},
      {"image without source", {.platform_chat_id = "1"}, {.parts = {pc::ImagePart{.caption = "c"}}},
       "ImagePart 需要 file_id/url/file_path 之一", std::nullopt},
      {"contact", {.platform_chat_id = "1"}, {.parts = {pc::ContactPart{.first_name = "a"}}},
       "ContactPart 需要 phone_number 和 first_name", std::nullopt},
      {"sticker", {.platform_chat_id = "1"}, {.parts = {pc::StickerPart{}}}, "StickerPart 需要 file_id",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto res = plugin_->SendMessage(Context(), c.target, c.message);
    ASSERT_TRUE(res && *res) << c.name;
    EXPECT_FALSE((*res)->success) << c.name;
    EXPECT_EQ((*res)->error, c.error) << c.name;
    EXPECT_EQ((*res)->platform_message_id, c.message_id) << c.name;
  }
  EXPECT_EQ(fake_->Requests("sendMessage").size(), 1u);  // the third part was never tried

  // The error text is built from the code and the description in the API's JSON answer.
  fake_->InjectFailure("sendMessage", {.status = 400, .body = R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"});
  auto api = plugin_->SendMessage(Context(), {.platform_chat_id = "1"}, one);
  EXPECT_EQ((*api)->error, "telegram api error 400: Bad Request: chat not found");
}

TEST_F(PluginTest, DownloadTool) {
  fake_->AddFile("DOC1", "documents/report.pdf", "PDF-1");
  ASSERT_TRUE(StartPlugin(Settings()));
  auto tool = registry_.Get(kDownloadToolName);
  ASSERT_TRUE(tool);
  // The blanks around the id are deliberate: they are trimmed for the API call, while the tool's
  // result data repeats the argument as given.
  json args1 = {{"file_id", " DOC1 "}};
  auto out = registry_.Execute(Context(), kDownloadToolName, args1, {});
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(out.result->success) << out.result->error;
  // Without a save_dir the file goes below the download directory, in the sub-directory that its
  // Bot API path names.
  std::string want = (dir_ / "downloads" / "documents" / "report.pdf").string();
  EXPECT_EQ(out.result->output, "文件已下载: " + want);
  EXPECT_EQ(out.result->data["path"], want);
  EXPECT_EQ(out.result->data["file_id"], " DOC1 ");
  std::ifstream in(want);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "PDF-1");
  EXPECT_EQ(fake_->Requests("getFile")[0].json, (json{{"file_id", "DOC1"}}));

  // A given name keeps only its last element; a name of dots falls back to the short hash.
  auto p = plugin_->DownloadFileByID(Context(), "DOC1", (dir_ / "mine").string(), "../../etc/x.pdf");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (dir_ / "mine" / "x.pdf").string());
  p = plugin_->DownloadFileByID(Context(), "DOC1", (dir_ / "mine").string(), " .. . ");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (dir_ / "mine" / ("telegram_" + ShortHash("DOC1"))).string());

  // A download never writes over one of the runtime's private files, through a link neither.
  const fs::path key = dir_ / "secret.key";
  { std::ofstream(key) << "KEY"; }
  // A harmless looking name that leads to the key file, so comparing path strings alone would not
  // protect the key.
  fs::create_symlink(key, dir_ / "mine" / "innocent.pdf");
  registry_.SetPrivateFiles(std::make_shared<const PrivateFiles>(std::vector<std::string>{key.string()}));
  for (const std::string name : {"secret.key", "innocent.pdf"}) {
    SCOPED_TRACE(name);
    // The first name hits the key itself, the second reaches it through the link.
    const fs::path at = name == "secret.key" ? dir_ : dir_ / "mine";
    json args = {{"file_id", "DOC1"}, {"save_dir", at.string()}, {"file_name", name}};
    auto refused = registry_.Execute(Context(), kDownloadToolName, args, {});
    ASSERT_TRUE(refused.result);
    EXPECT_FALSE(refused.result->success);
    // The refusal names the path that was asked for, also in the case of the link.
    EXPECT_EQ(refused.result->error, PrivateFileRefusal((at / name).string()));
  }
  std::ifstream key_in(key);
  // The refusal must come before the target is opened for writing, since opening alone could
  // already truncate the key.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>()), "KEY");
  registry_.SetPrivateFiles(nullptr);

  json args2 = {{"file_id", ""}};
  auto missing = registry_.Execute(Context(), kDownloadToolName, args2, {});
  // A failed call still yields a result; the reason is in its error field.
  EXPECT_EQ(missing.result->error, "file_id is required");
  json args3 = {{"file_id", "NOPE"}};
  auto bad = registry_.Execute(Context(), kDownloadToolName, args3, {});
  EXPECT_EQ(bad.result->error, "telegram api error 400: Bad Request: invalid file_id");

  ASSERT_TRUE(plugin_->Stop(Context()));
  // Stop takes the tool out of the registry, so it cannot be called on a stopped plug-in.
  EXPECT_FALSE(registry_.Get(kDownloadToolName));
}

TEST_F(PluginTest, LifeCycle) {
  plugin_ = MakePlugin();
  EXPECT_TRUE(plugin_->Stop(Context()));  // never started
  ASSERT_TRUE(StartPlugin(Settings(), /*wire=*/false));
  // Started without a hub there is nowhere to hand updates to, so polling has to wait for Wire.
  EXPECT_EQ(fake_->Requests("getUpdates").size(), 0u);
  plugin_->Wire(&hub_, &transmission_);  // wiring after start begins polling
  EXPECT_TRUE(fake_->WaitForRequests("getUpdates", 1));
  EXPECT_NE(hub_.Plugin("telegram"), nullptr);
  ASSERT_TRUE(plugin_->Stop(Context()));
  // The hub keeps a shared reference to a registered plug-in, so Stop has to take the entry out
  // again.
  EXPECT_EQ(hub_.Plugin("telegram"), nullptr);
  EXPECT_TRUE(LogHas("telegram.stopped"));
}

}  // namespace
}  // namespace mavrel::plugins::telegrambot
