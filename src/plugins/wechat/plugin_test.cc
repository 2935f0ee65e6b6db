// The plug-in against the fake iLink API and CDN on 127.0.0.1: login, the state file, polling
// with its back-off and cursor, token expiry, received messages and media, replies and uploads.
// Waits go through the sleep seam (recorded, 1 ms each) on a simulated clock.
#include "src/plugins/wechat/plugin.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <png.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/logging/logging.h"
#include "src/perception/hub_test_support.h"
#include "src/plugins/wechat/qr.h"
#include "src/spine/eventbus.h"
#include "src/spine/routing_table.h"
#include "tests/fakes/wechat/fake_wechat_server.h"

namespace mavrel::plugins::wechat {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace pc = perception;
using Answer = fakes::FakeWeChatServer::Answer;

constexpr char kToken[] = "bot-SECRET-token-1";
constexpr char kUpdates[] = "/ilink/bot/getupdates";
constexpr char kSend[] = "/ilink/bot/sendmessage";
constexpr char kUploadURL[] = "/ilink/bot/getuploadurl";
constexpr char kQRCode[] = "/ilink/bot/get_bot_qrcode";
constexpr char kQRStatus[] = "/ilink/bot/get_qrcode_status";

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

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::perms Mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

json TextMessage(const std::string& from, const std::string& text, const std::string& client_id,
                 const std::string& context_token = "ctx-1") {
  return json{{"from_user_id", from},      {"to_user_id", "bot@im"},
              {"message_type", 1},         {"message_state", 2},
              {"context_token", context_token}, {"client_id", client_id},
              {"create_time_ms", 1700000000123},
              {"item_list", {{{"type", 1}, {"text_item", {{"text", text}}}}}}};
}

class WeChatPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeWeChatServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    dir_ = fs::temp_directory_path() /
           ("wechat_plugin_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    hub_.SetMainHandler([this](const Context&, const pc::IncomingMessage& m) -> Status {
      std::lock_guard<std::mutex> l(mu_);
      if (fail_handover_at_ >= 0 && static_cast<int>(received_.size()) == fail_handover_at_) {
        fail_handover_at_ = -1;
        return Fail("brain busy");
      }
      received_.push_back(m);
      cv_.notify_all();
      return OK();
    });
    transmission_.RegisterPlugin(feishu_);
    logging::TEST_SetSink([this](std::string_view record) {
      std::lock_guard<std::mutex> l(mu_);
      logs_.emplace_back(record);
    });
  }
  void TearDown() override {
    if (plugin_) {
      EXPECT_TRUE(plugin_->Stop(Context()));
      plugin_.reset();
    }
    logging::TEST_SetSink(nullptr);
    fake_.reset();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& r : logs_) {
      EXPECT_EQ(r.find(kToken), std::string::npos) << "token in log: " << r;
    }
    fs::remove_all(dir_);
  }

  json Settings(json extra = json::object()) {
    json s = {{"api_base", fake_->api_base() + "//"},
              {"state_dir", (dir_ / "state").string()},
              {"request_timeout_seconds", 10},
              {"poll_timeout_seconds", 5}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }

  std::shared_ptr<Plugin> MakePlugin() {
    PluginOptions opts;
    opts.max_state_bytes = max_state_bytes_;
    opts.cdn_origin = fake_->cdn_origin();
    opts.clock = &clock_;
    opts.sleep = [this](const Context& ctx, std::chrono::nanoseconds d) {
      // What the plug-in says it is doing while it waits (the loop's own thread: plugin_ is set).
      std::optional<plugins::RuntimeCondition> now;
      if (record_conditions_) now = plugin_->Condition();
      {
        std::lock_guard<std::mutex> l(mu_);
        if (now) conditions_.push_back(std::move(*now));
        sleeps_.push_back(d);
        cv_.notify_all();
      }
      clock_.Advance(d);
      return ctx.WaitFor(1ms);
    };
    return Plugin::NewInProcess(opts);
  }

  Status StartPlugin(json settings) {
    if (!plugin_) plugin_ = MakePlugin();
    plugin_->Wire(&hub_, &transmission_);
    plugin_->SetRuntimeConfig(settings);
    return plugin_->Start(Context());
  }

  bool WaitReceived(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return received_.size() >= n; });
  }
  std::vector<pc::IncomingMessage> Received() {
    std::lock_guard<std::mutex> l(mu_);
    return received_;
  }
  // Sleeps of at least `min` (the back-off and login waits; not the 1 ms test waits).
  std::vector<std::chrono::nanoseconds> Sleeps(std::chrono::nanoseconds min = 1s) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::chrono::nanoseconds> out;
    for (auto d : sleeps_) {
      if (d >= min) out.push_back(d);
    }
    return out;
  }
  bool WaitSleeps(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 10s, [&] { return sleeps_.size() >= n; });
  }
  bool Until(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  std::vector<std::string> LogsWith(std::string_view needle) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& r : logs_) {
      if (r.find(needle) != std::string::npos) out.push_back(r);
    }
    return out;
  }
  json State() {
    auto j = mavrel::json::Parse(ReadFile(dir_ / "state" / "state.json"));
    return j ? *j : json();
  }
  void WriteState(const json& st) {
    fs::create_directories(dir_ / "state");
    std::ofstream(dir_ / "state" / "state.json") << st.dump();
  }

  std::unique_ptr<fakes::FakeWeChatServer> fake_;
  size_t max_state_bytes_ = kMaxStateFileBytes;  // set before the plug-in is made
  fs::path dir_;
  std::optional<std::string> old_tmpdir_;
  SimulatedClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  MemoryRoutingTable table_;
  pc::PerceptionRouter router_{&table_, "00000000-0000-0000-0000-000000000001"};
  std::unique_ptr<spine::EventBus> bus_ = spine::NewEventBus();
  pc::PerceptionManager hub_{{.router = &router_, .event_bus = bus_.get()}};
  pc::TransmissionManager transmission_{};
  std::shared_ptr<pc::testing::FakePlatform> feishu_ =
      std::make_shared<pc::testing::FakePlatform>("feishu");
  std::shared_ptr<Plugin> plugin_;

  std::mutex mu_;
  std::condition_variable cv_;
  int fail_handover_at_ = -1;
  std::vector<pc::IncomingMessage> received_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<std::string> logs_;
  std::atomic<bool> record_conditions_{false};
  std::vector<plugins::RuntimeCondition> conditions_;  // at each sleep, when recorded
};

// No token: a QR code is fetched, written, rendered and pushed once to the notification chat;
// the status is polled until " Confirmed "; the token is saved, the confirmed base serves the
// polls, and the first poll carries the five headers.
TEST_F(WeChatPluginTest, QRLoginPushesTheCodeAndSavesTheToken) {
  // The first code expires; the second attempt gets the same code again: it is pushed once.
  json qr = {{"ret", 0},
             {"qrcode", "code-A"},
             {"qrcode_img_content", " https://qr.example.invalid/l?c=A "},
             {"errmsg", ""}};
  fake_->Script(kQRCode, {.json = qr});
  fake_->Script(kQRCode, {.json = qr});
  fake_->Script(kQRStatus, {.json = {{"ret", 0}, {"status", "Expired"}}});
  fake_->Script(kQRStatus, {.json = {{"ret", 0}, {"status", "wait"}}});
  fake_->Script(kQRStatus, {.json = {{"ret", 1}, {"status", "scaned"}}});
  fake_->Script(kQRStatus, {.json = {{"ret", 0},
                                     {"status", " Confirmed "},
                                     {"bot_token", std::string(" ") + kToken + " "},
                                     {"baseurl", fake_->api_base() + "/poll//"}}});
  ASSERT_TRUE(StartPlugin(Settings({{"qr_notify_chat_id", " oc_chat "},
                                    {"api_base", fake_->api_base() + "/login/"}})));
  ASSERT_TRUE(fake_->WaitForRequests(kUpdates, 1)) << "no poll after login";
  ASSERT_TRUE(Until([&] { return plugin_->UpdatesCursor() == "c0"; }));

  // Login calls: GET on the configured base, only the client-version header.
  auto qrs = fake_->Requests(kQRCode);
  ASSERT_EQ(qrs.size(), 2u);
  EXPECT_EQ(qrs[0].raw_path, "/login/ilink/bot/get_bot_qrcode");
  EXPECT_EQ(qrs[0].method, "GET");
  EXPECT_EQ(qrs[0].query.at("bot_type"), "3");
  EXPECT_EQ(qrs[0].headers.GetOr("iLink-App-ClientVersion"), "1");
  EXPECT_FALSE(qrs[0].headers.Has("Authorization"));
  auto statuses = fake_->Requests(kQRStatus);
  ASSERT_EQ(statuses.size(), 4u);
  EXPECT_EQ(statuses[0].query.at("qrcode"), "code-A");
  EXPECT_FALSE(statuses[0].headers.Has("AuthorizationType"));
  // Two waiting answers, each followed by 1.5 s; the expired code by the 1 s back-off.
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1500ms, 1500ms}));

  // QR files.
  const fs::path state = dir_ / "state";
  EXPECT_EQ(Mode(state), fs::perms::owner_all);
  EXPECT_EQ(ReadFile(state / "bind_qr.json"),
            "{\n  \"ret\": 0,\n  \"qrcode\": \"code-A\",\n  \"qrcode_img_content\": "
            "\" https://qr.example.invalid/l?c=A \",\n  \"errmsg\": \"\"\n}\n");
  EXPECT_EQ(Mode(state / "bind_qr.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Mode(state / "bind_qr.png"), fs::perms::owner_read | fs::perms::owner_write);
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, (state / "bind_qr.png").c_str()));
  auto matrix = EncodeQR(" https://qr.example.invalid/l?c=A ");
  ASSERT_TRUE(matrix);
  const int side = (matrix->width + 2) * 6;
  ASSERT_EQ(static_cast<int>(image.width), side);
  image.format = PNG_FORMAT_GRAY;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr));
  for (int my = 0; my < matrix->width; ++my) {
    for (int mx = 0; mx < matrix->width; ++mx) {
      // The centre pixel of each module.
      unsigned char p = px[static_cast<size_t>(((my + 1) * 6 + 3) * side + (mx + 1) * 6 + 3)];
      ASSERT_EQ(p == 0, matrix->dark[static_cast<size_t>(my * matrix->width + mx)]) << mx << "," << my;
    }
  }

  // One push, image first, exact text.
  auto calls = feishu_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target.platform, "feishu");
  EXPECT_EQ(calls[0].target.platform_chat_id.value_or(""), "oc_chat");
  EXPECT_FALSE(calls[0].target.platform_user_id.has_value());
  ASSERT_EQ(calls[0].message.parts.size(), 2u);
  auto* img = std::get_if<pc::ImagePart>(&calls[0].message.parts[0]);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->file_path, (state / "bind_qr.png").string());
  EXPECT_EQ(img->caption, "微信扫码登录");
  auto* text = std::get_if<pc::TextPart>(&calls[0].message.parts[1]);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->format, "plain");
  EXPECT_EQ(text->text,
            "微信登录二维码已生成，请用微信扫码确认。\n链接：https://qr.example.invalid/l?c=A\n"
            "扫成功后我会自动落盘 bot_token 并开始收消息。");
  // The log names a digest of the code, never the code.
  // (The second attempt's push of the same code counts as done without a send.)
  auto notified = LogsWith("wechat.qr_notified");
  ASSERT_EQ(notified.size(), 2u);
  for (const auto& n : notified) {
    EXPECT_NE(n.find(crypto::Sha256Hex("code-A").substr(0, 12)), std::string::npos) << n;
    EXPECT_EQ(n.find("code-A"), std::string::npos) << n;
  }
  EXPECT_EQ(LogsWith("wechat.login_confirmed").size(), 1u);

  // The poll: on the confirmed base, the five headers, the body of the cursor.
  auto polls = fake_->Requests(kUpdates);
  EXPECT_EQ(polls[0].raw_path, "/poll/ilink/bot/getupdates");
  EXPECT_EQ(polls[0].method, "POST");
  EXPECT_EQ(polls[0].headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(polls[0].headers.GetOr("AuthorizationType"), "ilink_bot_token");
  EXPECT_EQ(polls[0].headers.GetOr("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(polls[0].headers.GetOr("iLink-App-ClientVersion"), "1");
  auto uin = crypto::Base64Decode(polls[0].headers.GetOr("X-WECHAT-UIN"));
  ASSERT_TRUE(uin);
  EXPECT_EQ(uin->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(polls[0].body, R"({"get_updates_buf":"","base_info":{"channel_version":"1.0.3"}})");

  // state.json: two-space indent, key order, private; the confirmed base is not saved.
  std::string st = ReadFile(state / "state.json");
  EXPECT_TRUE(st.starts_with(std::string("{\n  \"bot_token\": \"") + kToken +
                             "\",\n  \"get_updates_buf\": \"c0\",\n  \"updated_at\": \""))
      << st;
  EXPECT_EQ(Mode(state / "state.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(plugin_->CurrentConfig().api_base, fake_->api_base() + "/poll");
}

TEST_F(WeChatPluginTest, LoginFailuresBackOffAndAutoLoginOffWaits) {
  struct Case {
    const char* name;
    json extra;
    std::vector<Answer> qr, status;
    std::string log;  // a text of the logged error
  };
  const std::vector<Case> cases = {
      {"qrcode ret", json::object(), {{.json = {{"ret", 3}, {"errmsg", "busy"}}}}, {},
       "get_bot_qrcode failed: ret=3 errmsg=busy"},
      {"status ret with blank status", json::object(), {}, {{.json = {{"ret", 1}, {"errmsg", "bad"}}}},
       "get_qrcode_status failed: ret=1 errmsg=bad"},
      {"confirmed without token", json::object(), {}, {{.json = {{"status", "confirmed"}}}},
       "wechat login confirmed but bot_token empty"},
      {"no chat for the push", json::object(), {}, {{.json = {{"status", "expired"}}}},
       "qr_notify_chat_id is empty; set it so the QR can be pushed to you"},
  };
  // A stopped plug-in may have left a retry on the wire that the fake handles only after Stop
  // returned, taking the next step's scripted answer or adding to its count; so each step runs
  // against a fresh fake, and whatever reaches it came from that step's plug-in.
  auto fresh_fake = [&] {
    fake_.reset();
    auto f = fakes::FakeWeChatServer::Start();
    ASSERT_TRUE(f) << f.error().message();
    fake_ = std::move(*f);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_fake();
    ASSERT_NE(fake_, nullptr);
    for (const auto& a : c.qr) fake_->Script(kQRCode, a);
    for (const auto& a : c.status) fake_->Script(kQRStatus, a);
    ASSERT_TRUE(StartPlugin(Settings(c.extra)));
    ASSERT_TRUE(Until([&] { return !LogsWith(c.log).empty(); })) << c.log;
    ASSERT_TRUE(plugin_->Stop(Context()));
    plugin_.reset();
  }
  // Without a notification chat the QR files are still written.
  EXPECT_TRUE(fs::exists(dir_ / "state" / "bind_qr.png"));

  // auto_login off: no request at all, 2 s waits.
  fresh_fake();
  ASSERT_NE(fake_, nullptr);
  {
    std::lock_guard<std::mutex> l(mu_);
    sleeps_.clear();
  }
  ASSERT_TRUE(StartPlugin(Settings({{"auto_login", "no"}})));
  ASSERT_TRUE(WaitSleeps(3));
  for (const auto& r : fake_->Requests()) ADD_FAILURE() << "request " << r.method << " " << r.path;
  for (auto d : Sleeps(0s)) EXPECT_EQ(d, 2s);
}

// What the plug-in list is told, as the loop waits: a login that keeps failing, then the wait
// for a scan once a code was had; polls that keep failing (their error with the token masked),
// and nothing once a poll succeeds; and nothing after Stop.
TEST_F(WeChatPluginTest, ConditionTellsWhatTheLoginAndThePollsAreDoing) {
  using State = std::pair<std::string, int64_t>;  // state, failures in a row
  auto seen = [&](size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<State> out;
    for (size_t i = 0; i < conditions_.size() && i < n; ++i) {
      out.emplace_back(conditions_[i].state, conditions_[i].failures);
    }
    return out;
  };
  auto last_error = [&](size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return i < conditions_.size() ? conditions_[i].last_error : std::string();
  };
  auto count = [&] {
    std::lock_guard<std::mutex> l(mu_);
    return conditions_.size();
  };
  record_conditions_ = true;

  fake_->Script(kQRCode, {.json = {{"ret", 3}, {"errmsg", "busy"}}});
  fake_->Script(kQRCode, {.status = 502, .body = "bad gateway"});
  ASSERT_TRUE(StartPlugin(Settings({{"qr_notify_chat_id", "oc_chat"}})));
  ASSERT_TRUE(Until([&] { return count() >= 4; }));
  EXPECT_EQ(seen(4), (std::vector<State>{{"login_failing", 1}, {"login_failing", 2},
                                          {"logging_in", 0}, {"logging_in", 0}}));
  EXPECT_EQ(last_error(0), "get_bot_qrcode failed: ret=3 errmsg=busy");
  EXPECT_NE(last_error(1).find("502"), std::string::npos) << last_error(1);
  EXPECT_EQ(last_error(2), "");
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_EQ(plugin_->Condition().state, "");
  plugin_.reset();

  {
    std::lock_guard<std::mutex> l(mu_);
    conditions_.clear();
  }
  fake_->Script(kUpdates, {.status = 500, .body = std::string("rejected ") + kToken});
  fake_->Script(kUpdates, {.json = {{"ret", 2}, {"errmsg", "x"}}});
  // Then a message the runtime does not take at once: the connection itself works.
  fake_->AddMessage(TextMessage("u1", "one", "m1"));
  {
    std::lock_guard<std::mutex> l(mu_);
    fail_handover_at_ = 0;
  }
  ASSERT_TRUE(StartPlugin(Settings({{"bot_token", kToken}})));
  ASSERT_TRUE(Until([&] { return count() >= 3; }));
  EXPECT_EQ(seen(3), (std::vector<State>{{"connection_failing", 1}, {"connection_failing", 2}, {"", 0}}));
  EXPECT_EQ(last_error(0).find(kToken), std::string::npos) << last_error(0);
  EXPECT_NE(last_error(0).find("http 500"), std::string::npos) << last_error(0);
  EXPECT_EQ(last_error(1), "getupdates ret=2 errcode=0 errmsg=x");
  // The message is handed over again, and the plug-in works.
  ASSERT_TRUE(WaitReceived(1));
  ASSERT_TRUE(Until([&] { return plugin_->Condition().state.empty(); }));
  EXPECT_EQ(plugin_->Condition().failures, 0);
  EXPECT_EQ(plugin_->Condition().last_error, "");
}

// Polls that fail wait 1, 2, 4, 8, 16, 30, 30 s; one success resets the back-off.
TEST_F(WeChatPluginTest, PollBackoffGrowsAndResets) {
  fake_->Script(kUpdates, {.status = 500, .body = std::string(1000, 'e')});
  fake_->Script(kUpdates, {.json = {{"ret", 2}, {"errmsg", "x"}}});
  fake_->Script(kUpdates, {.json = {{"errcode", 5}, {"errmsg", "y"}}});
  fake_->Script(kUpdates, {.json = {{"ret", "zero"}}});
  fake_->Script(kUpdates, {.status = 502, .body = "bad gateway"});
  fake_->Script(kUpdates, {.status = 200, .body = "not json"});
  fake_->Script(kUpdates, {.status = 503, .body = ""});
  // Then one success, then one failure more.
  fake_->Script(kUpdates, {.json = {{"ret", 0}, {"msgs", json::array()}, {"get_updates_buf", "c0"}}});
  fake_->Script(kUpdates, {.status = 500, .body = "later"});
  ASSERT_TRUE(StartPlugin(Settings({{"bot_token", kToken}})));
  ASSERT_TRUE(Until([&] { return Sleeps().size() >= 8; }));
  auto sleeps = Sleeps();
  sleeps.resize(8);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s, 1s}));
  EXPECT_FALSE(LogsWith("http 500: " + std::string(300, 'e') + "...").empty());
  EXPECT_FALSE(LogsWith("getupdates ret=2 errcode=0 errmsg=x").empty());
  EXPECT_FALSE(LogsWith("getupdates ret=0 errcode=5 errmsg=y").empty());
  EXPECT_FALSE(LogsWith("decode json: ").empty());
  EXPECT_FALSE(LogsWith("\"retry\":\"30s\"").empty() && LogsWith("retry=30s").empty());
}

// "ret=-14" clears the token and starts a QR login; a configured token found expired is set
// aside and no longer overrides the state file's token at Start.
TEST_F(WeChatPluginTest, ExpiredTokenIsClearedAndQRLoginBegins) {
  struct Case {
    const char* name;
    bool from_setting;
    Answer expiry;
  };
  const std::vector<Case> cases = {
      {"state file token, ret", false, {.json = {{"ret", -14}, {"errmsg", "session timeout"}}}},
      {"setting token, errcode", true, {.json = {{"errcode", -14}, {"errmsg", "expired"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "state");
    json settings = Settings();
    if (c.from_setting) {
      settings["bot_token"] = kToken;
    } else {
      WriteState({{"bot_token", kToken}, {"get_updates_buf", "c0"}, {"context_tokens", {{"u1", "t1"}}}});
    }
    fake_->Script(kUpdates, c.expiry);
    fake_->Script(kQRStatus, {.json = {{"status", "expired"}}});
    size_t qr_before = fake_->Requests(kQRCode).size();
    ASSERT_TRUE(StartPlugin(settings));
    ASSERT_TRUE(fake_->WaitForRequests(kQRCode, qr_before + 1));
    EXPECT_EQ(plugin_->CurrentToken(), "");
    json st = State();
    EXPECT_FALSE(st.contains("bot_token")) << st.dump();
    if (c.from_setting) {
      EXPECT_EQ(st.value("expired_setting_token_sha256", ""), crypto::Sha256Hex(kToken));
      // A restart with the same setting keeps it aside.
      ASSERT_TRUE(plugin_->Stop(Context()));
      ASSERT_TRUE(StartPlugin(settings));
      EXPECT_EQ(plugin_->CurrentToken(), "");
      // A changed setting counts again.
      ASSERT_TRUE(plugin_->Stop(Context()));
      settings["bot_token"] = "another-token";
      ASSERT_TRUE(StartPlugin(settings));
      EXPECT_EQ(plugin_->CurrentToken(), "another-token");
    } else {
      EXPECT_EQ(st["context_tokens"], json({{"u1", "t1"}}));
    }
    ASSERT_TRUE(plugin_->Stop(Context()));
    plugin_.reset();
  }
}

TEST_F(WeChatPluginTest, StateFileLoadAndSettingOverride) {
  // No file: no token, no warning.
  ASSERT_TRUE(StartPlugin(Settings({{"auto_login", false}})));
  EXPECT_EQ(plugin_->CurrentToken(), "");
  EXPECT_TRUE(LogsWith("wechat.state_load_failed").empty());
  ASSERT_TRUE(plugin_->Stop(Context()));
  // A malformed file: the warning, the in-memory values.
  std::ofstream(dir_ / "state" / "state.json") << "{not json";
  ASSERT_TRUE(StartPlugin(Settings({{"auto_login", false}})));
  EXPECT_EQ(LogsWith("wechat.state_load_failed").size(), 1u);
  ASSERT_TRUE(plugin_->Stop(Context()));
  // The setting's token overrides the file's.
  WriteState({{"bot_token", "from-file"}, {"get_updates_buf", "c9"}});
  ASSERT_TRUE(StartPlugin(Settings({{"bot_token", kToken}, {"auto_login", false}})));
  EXPECT_EQ(plugin_->CurrentToken(), kToken);
  EXPECT_EQ(plugin_->UpdatesCursor(), "c9");
  // A second Start keeps the running loop.
  ASSERT_TRUE(plugin_->Start(Context()));
  ASSERT_TRUE(fake_->WaitForRequests(kUpdates, 1));
}

// Every peer adds its context token to the state file; once the file would pass what a start
// reads, the oldest peers' tokens go, so the bot token and the newest peers survive a restart.
TEST_F(WeChatPluginTest, StateFileStaysWithinItsBound) {
  max_state_bytes_ = 4096;
  json tokens = json::object();
  for (int i = 0; i < 30; ++i) tokens[fmt::format("p{:03}", i)] = std::string(100, 'a' + i % 26);
  WriteState({{"bot_token", kToken}, {"context_tokens", tokens}});  // oldest first: p000
  ASSERT_LT(ReadFile(dir_ / "state" / "state.json").size(), max_state_bytes_);
  fake_->AddMessage(TextMessage("u1", "hi", "m1", std::string(600, 'z')));
  ASSERT_TRUE(StartPlugin(Settings({{"auto_login", false}})));
  ASSERT_TRUE(WaitReceived(1));
  ASSERT_TRUE(Until([&] { return !LogsWith("wechat.context_tokens_dropped").empty(); }));
  ASSERT_TRUE(plugin_->Stop(Context()));
  EXPECT_LE(ReadFile(dir_ / "state" / "state.json").size(), max_state_bytes_);
  json st = State();
  EXPECT_EQ(st["bot_token"], kToken);
  EXPECT_EQ(st["context_tokens"]["u1"], std::string(600, 'z'));
  EXPECT_FALSE(st["context_tokens"].contains("p000"));
  EXPECT_TRUE(st["context_tokens"].contains("p029"));

  // The next start reads all of it.
  plugin_ = MakePlugin();
  ASSERT_TRUE(StartPlugin(Settings({{"auto_login", false}})));
  EXPECT_TRUE(LogsWith("wechat.state_load_failed").empty());
  EXPECT_EQ(plugin_->CurrentToken(), kToken);
  EXPECT_EQ(plugin_->ContextTokens().count("u1"), 1u);
  EXPECT_EQ(plugin_->ContextTokens().count("p000"), 0u);
}

// A state file that cannot be read is never overwritten: the next save moves it aside.
TEST_F(WeChatPluginTest, UnreadableStateFileIsKeptAside) {
  max_state_bytes_ = 4096;
  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"malformed", "{not json"},
      {"past the bound", json({{"bot_token", std::string(5000, 't')}}).dump()},
      {"wrong type", R"({"bot_token": 7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "state");
    fs::create_directories(dir_ / "state");
    std::ofstream(dir_ / "state" / "state.json") << c.content;
    plugin_ = MakePlugin();
    ASSERT_TRUE(StartPlugin(Settings({{"auto_login", false}})));
    ASSERT_TRUE(plugin_->Stop(Context()));  // saves
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir_ / "state")) {
      if (e.path().filename().string().starts_with("state.json.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(ReadFile(aside[0]), c.content);
    EXPECT_TRUE(State().is_object());  // the new file is whole
  }
}

// Runs this test binary with `args` in a child process as the unprivileged user "nobody", and
// gives its wait status (-1 when it did not end within its bound, and was killed).
int RunAsNobody(const std::vector<std::string>& args) {
  std::string self = "/proc/self/exe";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("TMPDIR=") || v.starts_with("GTEST_OUTPUT=")) continue;
    env.emplace_back(v);
  }
  env.emplace_back("TMPDIR=/tmp");
  std::vector<std::string> owned = args;
  std::vector<char*> argv = {self.data()};
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return status;
}

// Root reads a file whatever its mode says, so a test of unreadable files runs again as
// "nobody" in a child process and must pass there.
enum class Unprivileged {
  kHere,         // this process is unprivileged already: the caller runs the test itself
  kRan,          // the child ran the test (its outcome is recorded)
  kUnreachable,  // "nobody" cannot run this binary (a build in a private folder): `why` says so
};
Unprivileged RunUnprivileged(std::string* why) {
  if (::geteuid() != 0) return Unprivileged::kHere;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Listing the test loads the binary and its libraries as the child would, and runs nothing.
  if (int probe = RunAsNobody({"--gtest_list_tests", filter});
      !(WIFEXITED(probe) && WEXITSTATUS(probe) == 0)) {
    *why = fmt::format(
        "user nobody cannot run this test binary (wait status {}): the build or one of its "
        "libraries is in a folder that user cannot reach",
        probe);
    return Unprivileged::kUnreachable;
  }
  const int status = RunAsNobody({filter});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "unprivileged run: status " << status;
  return Unprivileged::kRan;
}

// A state file that cannot be read for a while (no access to it, a FIFO in its place) is
// kept as it is and read again: no QR login starts meanwhile, no save writes over it, and once
// it can be read its token serves the polls; the next start needs no login either.
TEST_F(WeChatPluginTest, StateFileThatCannotBeReadForAMomentKeepsTheToken) {
  std::string why;
  switch (RunUnprivileged(&why)) {
    case Unprivileged::kRan: return;
    case Unprivileged::kUnreachable: GTEST_SKIP() << why;
    case Unprivileged::kHere: break;
  }
  const fs::path file = dir_ / "state" / "state.json";
  const fs::path away = dir_ / "state.json.away";
  struct Case {
    const char* name;
    std::function<void()> hide;
    std::function<void()> restore;
  };
  const std::vector<Case> cases = {
      {"mode 000", [&] { fs::permissions(file, fs::perms::none); },
       [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }},
      // A FIFO is never opened for a read that would wait for a writer; the file comes back
      // in one rename, so that it never looks missing.
      {"a FIFO in its place",
       [&] {
         fs::rename(file, away);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       [&] { fs::rename(away, file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "state");
    WriteState({{"bot_token", kToken}, {"get_updates_buf", "c0"}, {"context_tokens", {{"u1", "t1"}}}});
    c.hide();
    const size_t sleeps_before = Sleeps().size();
    const size_t polls_before = fake_->Requests(kUpdates).size();
    const size_t warned_before = LogsWith("wechat.state_still_unread").size();
    plugin_ = MakePlugin();
    ASSERT_TRUE(StartPlugin(Settings()));
    EXPECT_EQ(plugin_->CurrentToken(), "");
    // The loop waits for the file rather than logging in: a few of its waits go by.
    ASSERT_TRUE(Until([&] { return Sleeps().size() >= sleeps_before + 3; }));
    EXPECT_TRUE(fake_->Requests(kQRCode).empty());
    EXPECT_EQ(fake_->Requests(kUpdates).size(), polls_before);
    // Each wait tried the file again; the operator is told once.
    EXPECT_EQ(LogsWith("wechat.state_still_unread").size(), warned_before + 1);
    c.restore();
    ASSERT_TRUE(Until([&] { return plugin_->CurrentToken() == kToken; }));
    ASSERT_TRUE(fake_->WaitForRequests(kUpdates, polls_before + 1));
    EXPECT_EQ(fake_->Requests(kUpdates)[polls_before].json.value("get_updates_buf", ""), "c0");
    ASSERT_TRUE(plugin_->Stop(Context()));
    plugin_.reset();
    EXPECT_EQ(State().value("bot_token", ""), kToken);
    EXPECT_EQ(State()["context_tokens"], json({{"u1", "t1"}}));
    for (const auto& e : fs::directory_iterator(dir_ / "state")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("state.json.unreadable-")) << e.path();
    }

    // The next start: the token is there at once.
    const size_t polls = fake_->Requests(kUpdates).size();
    ASSERT_TRUE(StartPlugin(Settings()));
    EXPECT_EQ(plugin_->CurrentToken(), kToken);
    ASSERT_TRUE(fake_->WaitForRequests(kUpdates, polls + 1));
    ASSERT_TRUE(plugin_->Stop(Context()));
    plugin_.reset();
    EXPECT_TRUE(fake_->Requests(kQRCode).empty());
  }
}

// A stalled poll ends when the plug-in stops.
TEST_F(WeChatPluginTest, StopDuringAPollCancelsIt) {
  fake_->StallEmptyPolls(true);
  fake_->AddMessage(TextMessage("u1", "first", "m1"));
  ASSERT_TRUE(StartPlugin(Settings({{"bot_token", kToken}})));
  ASSERT_TRUE(WaitReceived(1));
  ASSERT_TRUE(fake_->WaitForRequests(kUpdates, 2));  // the second one stalls
  EXPECT_TRUE(plugin_->Stop(Context()));
  EXPECT_EQ(LogsWith("wechat.stopped").size(), 1u);
  EXPECT_TRUE(LogsWith("wechat.poll_error").empty());
  EXPECT_EQ(State().value("get_updates_buf", ""), "c1");
  fake_->StopStalling();
  plugin_.reset();
}

// A failed hand-over keeps the cursor; the batch comes again and only what was not handed
// over is emitted.
TEST_F(WeChatPluginTest, EmitFailureRedeliversWithoutDuplicates) {
  fake_->AddMessage(TextMessage("u1", "one", "m1"));
  fake_->AddMessage(TextMessage("u1", "two", "m2"));
  fake_->AddMessage(json{{"message_type", "not a number"}});
  fake_->AddMessage(TextMessage("u1", "three", "m3"));
  {
    std::lock_guard<std::mutex> l(mu_);
    fail_handover_at_ = 1;
  }
  ASSERT_TRUE(StartPlugin(Settings({{"bot_token", kToken}})));
  ASSERT_TRUE(WaitReceived(3));
  ASSERT_TRUE(Until([&] { return plugin_->UpdatesCursor() == "c4"; }));
  auto got = Received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].message_uid, "m1");
  EXPECT_EQ(got[1].message_uid, "m2");
  EXPECT_EQ(got[2].message_uid, "m3");
  auto polls = fake_->Requests(kUpdates);
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].json["get_updates_buf"], "");
  EXPECT_EQ(polls[1].json["get_updates_buf"], "");  // the failed batch, asked for again
  EXPECT_EQ(Sleeps(), (std::vector<std::chrono::nanoseconds>{1s}));
  EXPECT_EQ(LogsWith("wechat.inbound_error").size(), 1u);
  // The undecodable message is skipped with an error record, once.
  EXPECT_EQ(LogsWith("wechat.message_skipped").size(), 1u);
  EXPECT_NE(LogsWith("wechat.message_skipped")[0].find("ERROR"), std::string::npos)
      << LogsWith("wechat.message_skipped")[0];
}

// One batch of the main kinds becomes perceptions with exact payloads, platform "wechat", and
// decrypted files equal to the fixtures; broken media become failure texts.
TEST_F(WeChatPluginTest, InboundBatchBecomesPerceptions) {
  auto image = fake_->AddMedia("JPEG bytes \x01\x02");
  auto voice = fake_->AddMedia("AMR voice");
  auto file = fake_->AddMedia(std::string(16, 'f'));  // a whole block: padded by a full one
  auto video = fake_->AddMedia("MP4");
  auto media = [](const fakes::FakeWeChatServer::Media& m, const std::string& key) {
    return json{{"encrypt_query_param", m.param}, {"aes_key", key}, {"encrypt_type", 1}};
  };
  json group = TextMessage("u1", "  hello  ", "", "ctx-g");
  group["group_id"] = "g1@chatroom";
  group["platform"] = "telegram";  // a received field never names the platform
  group["item_list"].push_back({{"type", 1}, {"text_item", {{"text", " "}}}});
  group["item_list"].push_back({{"type", 1}, {"text_item", {{"text", "world"}}}});
  fake_->AddMessage(group);
  fake_->AddMessage({{"from_user_id", "u2"}, {"message_type", 1}, {"client_id", "img-1"},
                     {"context_token", "ctx-2"}, {"create_time_ms", 1700000000456},
                     {"item_list", {{{"type", 2}, {"image_item", {{"media", media(image, image.key_b64_of_hex)}}}}}}});
  fake_->AddMessage({{"from_user_id", "u2"}, {"message_type", 1}, {"client_id", "voice-1"},
                     {"create_time_ms", 5},
                     {"item_list", {{{"type", 3}, {"voice_item", {{"media", media(voice, voice.key_b64_raw)},
                                                                  {"text", "语音内容"}}}}}}});
  fake_->AddMessage({{"from_user_id", "u2"}, {"message_type", 0}, {"client_id", "file-1"},
                     {"item_list", {{{"type", 4}, {"file_item", {{"media", media(file, file.key_b64_of_hex)},
                                                                 {"file_name", "../../etc/report.pdf"}}}}}}});
  fake_->AddMessage({{"from_user_id", "u2"}, {"message_type", 1}, {"client_id", "video-1"},
                     {"create_time_ms", 7},
                     {"item_list", {{{"type", 5}, {"video_item", {{"media", media(video, video.key_b64_raw)}}}}}}});
  // The bot's own message: nothing, not even its context token.
  fake_->AddMessage({{"from_user_id", "bot"}, {"message_type", 2}, {"context_token", "own"},
                     {"item_list", {{{"type", 1}, {"text_item", {{"text", "mine"}}}}}}});
  // Failures: a missing parameter, a bad key, a missing medium; an item without its record.
  fake_->AddMessage({{"from_user_id", "u3"}, {"message_type", 1}, {"client_id", "bad-1"},
                     {"item_list", {{{"type", 2}, {"image_item", json::object()}},
                                    {{"type", 3}, {"voice_item", {{"media", media(voice, "!!")}, {"text", "t"}}}},
                                    {{"type", 4}, {"file_item", {{"media", {{"encrypt_query_param", "nope"}, {"aes_key", file.key_b64_raw}}},
                                                                 {"file_name", "x.txt"}}}},
                                    {{"type", 5}, {"video_item", {{"media", media(video, crypto::HexEncode(video.key))}}}},
                                    {{"type", 2}}}}});
  fake_->AddMessage({{"from_user_id", "u4"}, {"message_type", 1}, {"context_token", "ctx-4"},
                     {"item_list", {{{"type", 1}, {"text_item", {{"text", " "}}}}}}});

  ASSERT_TRUE(StartPlugin(Settings({{"bot_token", kToken}})));
  ASSERT_TRUE(WaitReceived(7));
  ASSERT_TRUE(Until([&] { return plugin_->UpdatesCursor() == "c8"; }));
  auto got = Received();
  ASSERT_EQ(got.size(), 7u);
  for (const auto& m : got) {
    EXPECT_EQ(m.platform, "wechat");
    EXPECT_EQ(m.visible_payload["platform"], "wechat");
    EXPECT_EQ(m.visible_payload["source"], "wechat");
    EXPECT_EQ(m.message_type, "text");
  }

  // The group text, in full.
  const pc::IncomingMessage& g = got[0];
  EXPECT_EQ(g.platform_user_id, "u1");
  EXPECT_EQ(g.platform_chat_id, "g1@chatroom");
  EXPECT_TRUE(g.message_uid.starts_with("wechat:g1@chatroom:")) << g.message_uid;
  EXPECT_EQ(g.message_uid.size(), std::string("wechat:g1@chatroom:").size() + 16);
  json raw_items = json::array({{{"type", 1}, {"text_item", {{"text", "  hello  "}}}},
                                {{"type", 1}, {"text_item", {{"text", " "}}}},
                                {{"type", 1}, {"text_item", {{"text", "world"}}}}});
  json raw = {{"from_user_id", "u1"}, {"to_user_id", "bot@im"}, {"message_type", 1},
              {"message_state", 2}, {"context_token", "ctx-g"}, {"client_id", ""},
              {"group_id", "g1@chatroom"}, {"create_time_ms", 1700000000123},
              {"item_list", raw_items}};
  json raw_message = raw;
  raw["raw_message"] = raw_message;
  json expected = {
      {"source", "wechat"}, {"platform", "wechat"}, {"sender", "u1"}, {"user_id", "u1"},
      {"platform_user_id", "u1"}, {"chat_id", "g1@chatroom"}, {"platform_chat_id", "g1@chatroom"},
      {"type", "text"}, {"message_type", "text"}, {"text", "hello\nworld"}, {"content", "hello\nworld"},
      {"message_uid", g.message_uid},
      {"content_parts", {{{"type", "text"}, {"text", "hello\nworld"}, {"format", "plain"}}}},
      {"chat_context", {{"chat_id", "g1@chatroom"}, {"chat_type", "group"}, {"is_group_chat", true},
                        {"is_topic_message", false}}},
      {"raw_data", raw},
      {"timestamp", gofmt::FormatRFC3339Nano(
                        std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)),
                        false)}};
  EXPECT_EQ(g.visible_payload, expected) << g.visible_payload.dump(1);
  EXPECT_EQ(g.raw_data, raw);

  auto file_of = [](const pc::IncomingMessage& m, size_t i) -> std::string {
    if (m.content.parts.size() <= i) return "";
    const auto& p = m.content.parts[i];
    if (auto* x = std::get_if<pc::ImagePart>(&p)) return x->file_path;
    if (auto* x = std::get_if<pc::AudioPart>(&p)) return x->file_path;
    if (auto* x = std::get_if<pc::FilePart>(&p)) return x->file_path;
    return "";
  };
  auto texts = [](const pc::IncomingMessage& m) {
    std::vector<std::string> out;
    for (const auto& p : m.content.parts) {
      if (auto* t = std::get_if<pc::TextPart>(&p)) out.push_back(t->text);
    }
    return out;
  };
  // Private image.
  EXPECT_EQ(got[1].platform_chat_id, "u2");
  EXPECT_EQ(got[1].chat_context->chat_type, "private");
  EXPECT_FALSE(got[1].chat_context->is_group_chat);
  EXPECT_EQ(got[1].message_uid, "img-1");
  ASSERT_EQ(got[1].content.parts.size(), 1u);
  EXPECT_EQ(std::get<pc::ImagePart>(got[1].content.parts[0]).mime_type, "image/jpeg");
  EXPECT_EQ(ReadFile(file_of(got[1], 0)), "JPEG bytes \x01\x02");
  EXPECT_EQ(fs::path(file_of(got[1], 0)).filename().string().find("wechat_img_1700000000456.jpg"),
            std::string("wechat_1700000000000_").size());
  EXPECT_EQ(got[1].visible_payload["content_parts"][0]["type"], "image");
  // Voice with its transcription.
  ASSERT_EQ(got[2].content.parts.size(), 2u);
  const auto& audio = std::get<pc::AudioPart>(got[2].content.parts[0]);
  EXPECT_EQ(audio.mime_type, "audio/amr");
  EXPECT_FALSE(audio.is_voice_note);
  EXPECT_EQ(ReadFile(audio.file_path), "AMR voice");
  EXPECT_EQ(texts(got[2]), std::vector<std::string>{"[语音转文字: 语音内容]"});
  // File: its last path element only, in the private media directory.
  const auto& f = std::get<pc::FilePart>(got[3].content.parts[0]);
  EXPECT_EQ(f.file_name, "../../etc/report.pdf");
  EXPECT_EQ(f.mime_type, "application/octet-stream");
  EXPECT_EQ(ReadFile(f.file_path), std::string(16, 'f'));
  EXPECT_TRUE(fs::path(f.file_path).filename().string().ends_with("_report.pdf"));
  const fs::path media_dir = fs::path(f.file_path).parent_path();
  EXPECT_EQ(media_dir.parent_path(), dir_ / "tmp");
  EXPECT_EQ(Mode(media_dir), fs::perms::owner_all);
  EXPECT_EQ(Mode(f.file_path), fs::perms::owner_read | fs::perms::owner_write);
  // Video as a file part.
  const auto& v = std::get<pc::FilePart>(got[4].content.parts[0]);
  EXPECT_EQ(v.file_name, "wechat_video_7.mp4");
  EXPECT_EQ(v.mime_type, "video/mp4");
  EXPECT_EQ(ReadFile(v.file_path), "MP4");
  // Failure texts take the media's places; the voice's transcription is then left out.
  EXPECT_EQ(texts(got[5]), (std::vector<std::string>{"[图片接收失败]", "[语音接收失败]",
                                                     "[文件接收失败: x.txt]", "[视频接收失败]"}));
  EXPECT_EQ(LogsWith("wechat.cdn_download_image").size(), 1u);
  EXPECT_EQ(LogsWith("wechat.cdn_download_video").size(), 1u);
  EXPECT_FALSE(LogsWith("AES key length 24, expected 16").empty());
  EXPECT_FALSE(LogsWith("CDN download http 404").empty());
  EXPECT_FALSE(LogsWith("empty encrypt_query_param").empty());
  // A blank text item alone.
  EXPECT_EQ(texts(got[6]), std::vector<std::string>{"[unsupported wechat message]"});

  // Context tokens: under the group and the sender, never the bot's own.
  auto tokens = plugin_->ContextTokens();
  EXPECT_EQ(tokens, (std::map<std::string, std::string>{
                        {"g1@chatroom", "ctx-g"}, {"u1", "ctx-g"}, {"u2", "ctx-2"}, {"u4", "ctx-4"}}));
  EXPECT_EQ(State()["context_tokens"].size(), 4u);
  // Only "wechat" is registered with the hubs.
  EXPECT_EQ(hub_.Plugin("wechat").get(), plugin_.get());
  EXPECT_EQ(hub_.Plugin("telegram"), nullptr);
  EXPECT_EQ(hub_.Plugin("feishu"), nullptr);
}

TEST_F(WeChatPluginTest, WithoutAPerceptionHubMessagesFailAfterTheirTokenIsKept) {
  plugin_ = MakePlugin();
  plugin_->Wire(nullptr, &transmission_);
  plugin_->SetRuntimeConfig(Settings({{"bot_token", kToken}}));
  fake_->AddMessage(TextMessage("u9", "hi", "m9", "ctx-9"));
  ASSERT_TRUE(plugin_->Start(Context()));
  ASSERT_TRUE(Until([&] { return !LogsWith("perception manager not ready").empty(); }));
  EXPECT_EQ(plugin_->ContextTokens().at("u9"), "ctx-9");
  EXPECT_EQ(plugin_->UpdatesCursor(), "");
}

// Replies: target, context token, text, and the answer's codes.
TEST_F(WeChatPluginTest, SendMessageTextCases) {
  fake_->AddMessage(TextMessage("u1", "hi", "m1", "ctx-u1"));
  ASSERT_TRUE(StartPlugin(Settings({{"bot_token", kToken}})));
  ASSERT_TRUE(Until([&] { return plugin_->ContextTokens().count("u1") == 1; }));
  auto target = [](std::optional<std::string> chat, std::optional<std::string> user) {
    return pc::TransmissionTarget{.platform = "wechat", .platform_user_id = user, .platform_chat_id = chat};
  };
  auto text = [](std::vector<std::string> parts) {
    pc::UnifiedMessage m;
    for (auto& p : parts) m.parts.push_back(pc::TextPart{.text = p});
    return m;
  };
  struct Case {
    const char* name;
    pc::TransmissionTarget target;
    pc::UnifiedMessage message;
    std::vector<Answer> answers;
    std::string error;      // empty: success
    std::string sent_text;  // the one text item sent, empty: no request
  };
  const std::vector<Case> cases = {
      {"plain", target("u1", std::nullopt), text({"  hello  "}), {}, "", "hello"},
      {"two parts join", target("u1", std::nullopt), text({"a ", "b"}), {}, "", "a b"},
      {"user id only", target(std::nullopt, "u1"), text({"x"}), {}, "", "x"},
      {"blank chat falls back", target("  ", "u1"), text({"y"}), {}, "", "y"},
      {"neither", target(std::nullopt, std::nullopt), text({"z"}), {}, "Missing chat_id or user_id", ""},
      {"no context token", target("u2", std::nullopt), text({"z"}), {},
       "缺少 context_token：需要先收到该用户消息才能回复", ""},
      {"no text", target("u1", std::nullopt), text({"  "}), {}, "消息中没有可发送的文本", ""},
      {"ret text zero", target("u1", std::nullopt), text({"ok"}), {{.json = {{"ret", "0"}}}}, "", "ok"},
      {"ret -14", target("u1", std::nullopt), text({"e"}),
       {{.json = {{"ret", -14}, {"errmsg", "session timeout"}}}}, "sendmessage ret=-14 errmsg=session timeout", "e"},
      {"errcode", target("u1", std::nullopt), text({"e"}), {{.json = {{"errcode", 9}}}},
       "sendmessage errcode=9 errmsg=<nil>", "e"},
      {"http status", target("u1", std::nullopt), text({"e"}), {{.status = 500, .body = std::string("oops ") + kToken}},
       std::string("http 500: oops ") + kTokenMask, "e"},
      {"media part without a path", target("u1", std::nullopt),
       pc::UnifiedMessage{.parts = {pc::ImagePart{.url = "http://x/y.png"}, pc::TextPart{.text = "see"}}}, {}, "", "see"},
      {"missing file", target("u1", std::nullopt),
       pc::UnifiedMessage{.parts = {pc::FilePart{.file_path = "/nonexistent/f.bin"}}}, {},
       "file not found: /nonexistent/f.bin", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& a : c.answers) fake_->Script(kSend, a);
    size_t before = fake_->Requests(kSend).size();
    auto r = plugin_->SendMessage(Context(), c.target, c.message);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    const pc::SendResult& res = **r;
    if (c.error.empty()) {
      EXPECT_TRUE(res.success) << res.error.value_or("");
      EXPECT_EQ(res.platform_message_id.value_or("").size(), 36u);
    } else {
      EXPECT_FALSE(res.success);
      EXPECT_EQ(res.error.value_or(""), c.error);
    }
    auto sent = fake_->Requests(kSend);
    if (c.sent_text.empty()) {
      EXPECT_EQ(sent.size(), before);
      continue;
    }
    ASSERT_EQ(sent.size(), before + 1);
    const json& body = sent.back().json;
    const json& msg = body["msg"];
    EXPECT_EQ(body["base_info"], json({{"channel_version", "1.0.3"}}));
    EXPECT_EQ(msg["base_info"], body["base_info"]);
    EXPECT_EQ(msg["from_user_id"], "");
    EXPECT_EQ(msg["to_user_id"], "u1");
    EXPECT_EQ(msg["message_type"], 2);
    EXPECT_EQ(msg["message_state"], 2);
    EXPECT_EQ(msg["context_token"], "ctx-u1");
    EXPECT_EQ(msg["client_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(msg["item_list"], json::array({{{"type", 1}, {"text_item", {{"text", c.sent_text}}}}}));
    EXPECT_EQ(sent.back().headers.GetOr("Authorization"), std::string("Bearer ") + kToken);
  }
  // Not started.
  ASSERT_TRUE(plugin_->Stop(Context()));
  auto r = plugin_->SendMessage(Context(), target("u1", std::nullopt), text({"x"}));
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->error.value_or(""), "WeChat bot not initialized / not logged in");
}

// Media: the upload parameters, the CDN's view of the bytes, the item sent, and the failures.
TEST_F(WeChatPluginTest, SendMediaUploadsEncryptedFiles) {
  fake_->AddMessage(TextMessage("u1", "hi", "m1", "ctx-u1"));
  ASSERT_TRUE(StartPlugin(Settings({{"bot_token", kToken}})));
  ASSERT_TRUE(Until([&] { return plugin_->ContextTokens().count("u1") == 1; }));
  const pc::TransmissionTarget to{.platform = "wechat", .platform_chat_id = "u1"};
  struct Case {
    size_t size;
    int64_t filesize;
  };
  for (const Case& c : std::vector<Case>{{0, 16}, {16, 32}, {17, 32}}) {
    SCOPED_TRACE(c.size);
    const fs::path path = dir_ / ("f" + std::to_string(c.size) + ".bin");
    std::string bytes(c.size, static_cast<char>('a' + c.size % 26));
    std::ofstream(path, std::ios::binary) << bytes;
    size_t sends = fake_->Requests(kSend).size();
    auto r = plugin_->SendMessage(
        Context(), to,
        {.parts = {pc::TextPart{.text = "here it is"}, pc::TextPart{.text = " "},
                   pc::FilePart{.file_path = path.string(), .file_name = "report.bin", .caption = "cap"},
                   pc::TextPart{.text = "the report"}}});
    ASSERT_TRUE(r && r->has_value());
    ASSERT_TRUE((*r)->success) << (*r)->error.value_or("");
    const json up = fake_->Requests(kUploadURL).back().json;
    EXPECT_EQ(up["rawsize"], c.size);
    EXPECT_EQ(up["filesize"], c.filesize);
    EXPECT_EQ(up["media_type"], 3);
    EXPECT_EQ(up["to_user_id"], "u1");
    EXPECT_EQ(up["no_need_thumb"], true);
    EXPECT_EQ(up["rawfilemd5"], crypto::Md5Hex(bytes));
    EXPECT_EQ(up["aeskey"].get<std::string>().size(), 32u);
    EXPECT_EQ(up["filekey"].get<std::string>().size(), 32u);
    EXPECT_EQ(up["base_info"], json({{"channel_version", "1.0.3"}}));
    const auto cdn = fake_->Requests("/c2c/upload").back();
    EXPECT_EQ(cdn.query.at("filekey"), up["filekey"].get<std::string>());
    EXPECT_EQ(cdn.headers.GetOr("Content-Type"), "application/octet-stream");
    EXPECT_EQ(static_cast<int64_t>(cdn.body.size()), c.filesize);
    // The caption, then the file item; the message's text parts are not sent.
    auto sent = fake_->Requests(kSend);
    ASSERT_EQ(sent.size(), sends + 2);
    EXPECT_EQ(sent[sends].json["msg"]["item_list"][0]["text_item"]["text"], "cap");
    const json item = sent[sends + 1].json["msg"]["item_list"][0];
    EXPECT_EQ(item["type"], 4);
    EXPECT_EQ(item["file_item"]["file_name"], "report.bin");
    EXPECT_EQ(item["file_item"]["md5"], crypto::Md5Hex(bytes));
    EXPECT_EQ(item["file_item"]["len"], std::to_string(c.size));
    const std::string dl = item["file_item"]["media"]["encrypt_query_param"];
    EXPECT_EQ(fake_->Uploads().at(dl), bytes);
    EXPECT_EQ(item["file_item"]["media"]["encrypt_type"], 1);
    EXPECT_EQ(item["file_item"]["media"]["aes_key"], crypto::Base64Encode(up["aeskey"].get<std::string>()));
    EXPECT_EQ(item["file_item"]["media"]["aes_key"].get<std::string>().size(), 44u);
  }

  // An image beside a text part: one image item (media type 1, "mid_size" the encrypted
  // length) after its own caption; the text part is not sent, with a caption or without one.
  const fs::path png = dir_ / "pic.png";
  std::ofstream(png, std::ios::binary) << std::string(20, 'p');
  auto text_items = [](const std::vector<fakes::FakeWeChatServer::Request>& sent, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < sent.size(); ++i) {
      const json& item = sent[i].json["msg"]["item_list"][0];
      if (item["type"] == 1) out.push_back(item["text_item"]["text"]);
    }
    return out;
  };
  auto image_items = [](const std::vector<fakes::FakeWeChatServer::Request>& sent, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < sent.size(); ++i) n += sent[i].json["msg"]["item_list"][0]["type"] == 2;
    return n;
  };
  struct ImageCase {
    const char* name;
    std::string caption;
    std::vector<std::string> texts;  // the text items sent, in order
  };
  for (const ImageCase& c : std::vector<ImageCase>{{"no caption", "", {}}, {"caption", "a picture", {"a picture"}}}) {
    SCOPED_TRACE(c.name);
    size_t sends = fake_->Requests(kSend).size();
    auto r = plugin_->SendMessage(
        Context(), to,
        {.parts = {pc::TextPart{.text = "look at this"},
                   pc::ImagePart{.file_path = png.string(), .caption = c.caption}}});
    ASSERT_TRUE(r && r->has_value() && (*r)->success) << (*r)->error.value_or("");
    EXPECT_EQ(fake_->Requests(kUploadURL).back().json["media_type"], 1);
    auto sent = fake_->Requests(kSend);
    ASSERT_EQ(sent.size(), sends + c.texts.size() + 1);
    EXPECT_EQ(text_items(sent, sends), c.texts);
    EXPECT_EQ(image_items(sent, sends), 1u);
    EXPECT_EQ(sent.back().json["msg"]["item_list"][0]["type"], 2);
    EXPECT_EQ(sent.back().json["msg"]["item_list"][0]["image_item"]["mid_size"], 32);
  }

  // Each failure of the upload fails the send; a caption the peer refuses does not.
  struct Failure {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: the send succeeds
    size_t images;      // image items sent
  };
  const std::vector<Failure> failures = {
      {"CDN 413", [&] { fake_->SetUploadMode(fakes::FakeWeChatServer::UploadMode::kTooLarge); },
       "upload image: CDN upload http 413: file too large for the CDN", 0},
      {"CDN without parameter", [&] { fake_->SetUploadMode(fakes::FakeWeChatServer::UploadMode::kNoParam); },
       "upload image: CDN response missing x-encrypted-param header: accepted without a parameter", 0},
      {"upload url ret", [&] {
         fake_->SetUploadMode(fakes::FakeWeChatServer::UploadMode::kOK);
         fake_->Script(kUploadURL, {.json = {{"ret", 4}, {"errmsg", "quota"}}});
       }, "upload image: getuploadurl ret=4 errmsg=quota", 0},
      {"empty upload param", [&] { fake_->Script(kUploadURL, {.json = {{"ret", 0}}}); },
       "upload image: getuploadurl returned empty upload_param", 0},
      {"caption refused", [&] { fake_->Script(kSend, {.json = {{"ret", 7}, {"errmsg", "no"}}}); }, "", 1},
      {"image refused", [&] {
         fake_->Script(kSend, {.json = {{"ret", 0}}});
         fake_->Script(kSend, {.json = {{"ret", 7}, {"errmsg", "no"}}});
       }, "sendmessage ret=7 errmsg=no", 1},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    f.arrange();
    size_t sends = fake_->Requests(kSend).size();
    auto res = plugin_->SendMessage(
        Context(), to,
        {.parts = {pc::TextPart{.text = "t"}, pc::ImagePart{.file_path = png.string(), .caption = "c"}}});
    ASSERT_TRUE(res && res->has_value());
    EXPECT_EQ((*res)->success, f.error.empty());
    EXPECT_EQ((*res)->error.value_or(""), f.error);
    auto sent = fake_->Requests(kSend);
    EXPECT_EQ(text_items(sent, sends), std::vector<std::string>{"c"});
    EXPECT_EQ(image_items(sent, sends), f.images);
  }
}

// Outside data is read only up to its bound; past it the call fails with a clear error.
TEST_F(WeChatPluginTest, AnswersAndFilesPastTheirBoundsFail) {
  fake_->Script(kUpdates, {.status = 200, .body = std::string(kMaxAPIAnswerBytes + 1, ' ')});
  fake_->AddMessage(TextMessage("u1", "hi", "m1", "ctx-u1"));
  ASSERT_TRUE(StartPlugin(Settings({{"bot_token", kToken}})));
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_FALSE(LogsWith("limit 8388608 bytes").empty());
  const fs::path big = dir_ / "big.bin";
  { std::ofstream(big, std::ios::binary) << 'x'; }
  fs::resize_file(big, kMaxMediaBytes + 1);
  auto r = plugin_->SendMessage(Context(), {.platform = "wechat", .platform_chat_id = "u1"},
                                {.parts = {pc::FilePart{.file_path = big.string()}}});
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FALSE((*r)->success);
  EXPECT_EQ((*r)->error.value_or(""),
            "upload file: read file: " + big.string() + " is larger than 67108864 bytes");
  EXPECT_TRUE(fake_->Requests(kUploadURL).empty());
  // A device or a FIFO without a writer has no end to read: refused at once, nothing sent.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const size_t sends = fake_->Requests(kSend).size();
  for (const std::string& path : {std::string("/dev/zero"), fifo.string()}) {
    SCOPED_TRACE(path);
    auto res = plugin_->SendMessage(
        Context(), {.platform = "wechat", .platform_chat_id = "u1"},
        {.parts = {pc::TextPart{.text = "t"}, pc::FilePart{.file_path = path}}});
    ASSERT_TRUE(res && res->has_value());
    EXPECT_FALSE((*res)->success);
    EXPECT_EQ((*res)->error.value_or(""), "not a regular file: " + path);
  }
  EXPECT_EQ(fake_->Requests(kSend).size(), sends);
  EXPECT_TRUE(fake_->Requests(kUploadURL).empty());
}

// Stop gives up after its bound when the loop does not end, and says so.
TEST(WeChatStopTest, StopTimesOutWhenTheLoopHangs) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  PluginOptions opts;
  opts.stop_timeout = std::chrono::milliseconds(20);
  opts.sleep = [&](const Context&, std::chrono::nanoseconds) {
    std::unique_lock<std::mutex> l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });  // ignores the cancellation
    return false;
  };
  const fs::path dir = fs::temp_directory_path() / ("wechat_stop_" + std::to_string(::getpid()));
  auto plugin = Plugin::NewInProcess(opts);
  plugin->SetRuntimeConfig({{"auto_login", false}, {"state_dir", dir.string()}});
  ASSERT_TRUE(plugin->Start(Context()));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return entered; }));
  }
  auto st = plugin->Stop(Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wechat stop timeout");
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  plugin.reset();  // joins the loop
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mavrel::plugins::wechat
