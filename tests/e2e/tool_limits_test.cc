// Runs the built mavrel executable with a fake model that drives its tools at the limits of what
// the host offers: devices and FIFOs as files and as outbound media, a command that floods its
// output, a command that never ends followed by SIGTERM, and reads of the runtime's own
// environment. The runtime answers each with a clear result, keeps its memory and temporary
// files within its caps, ends on SIGTERM, and hands no secret of its own to the model or a
// peer by any way out: tool results, media sent to a model or a chat, a plug-in's login state,
// an activated skill's body, or a chain node the gateway sends on.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <set>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <soci/soci.h>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/markup.h"
#include "src/base/private_files.h"
#include "src/base/temp_dir.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/llm/tokens.h"
#include "src/models/chain.h"
#include "src/models/llm.h"
#include "src/models/record.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/telegrambot/plugin.h"
#include "src/plugins/wechat/plugin.h"
#include "src/secret/cipher.h"
#include "src/tools/multimodal.h"
#include "src/tools/terminal_output.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/telegram/fake_telegram_server.h"
#include "tests/fakes/wechat/fake_wechat_server.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using e2e::kWait;
using nlohmann::json;

// The model's answer that sends the chain to idle mode.
fakes::Script Idle() {
  return {.text = "空闲。",
          .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true,"reason":"done"})"}}};
}

// One scripted tool call.
fakes::Script Call(const std::string& id, const std::string& tool, const json& args) {
  return {.text = "调用。", .tool_calls = {{id, tool, args.dump()}}};
}

// A text no prompt holds by chance.
std::string Unique(const std::string& prefix) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  return prefix + std::to_string(gen());
}

// The tool result of the call `call_id` as the model was shown it, or null.
json PayloadIn(const std::string& text, const std::string& call_id) {
  const std::string start = "<payload>{\"call_id\":\"" + call_id + "\"";
  const size_t at = text.find(start);
  if (at == std::string::npos) return nullptr;
  const size_t from = at + std::string_view("<payload>").size();
  const size_t end = text.find("</payload>", from);
  if (end == std::string::npos) return nullptr;
  return json::parse(text.substr(from, end - from), nullptr, false);
}

// Waits (bounded) for the model request that shows the result of `call_id` and returns that
// result; null when none came.
json WaitForResult(const fakes::FakeModelServer& fake, const std::string& call_id) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  for (size_t seen = 0; std::chrono::steady_clock::now() < deadline;) {
    std::vector<fakes::RecordedRequest> all = fake.Requests();
    for (; seen < all.size(); ++seen) {
      json payload = PayloadIn(e2e::RequestText(all[seen]), call_id);
      if (!payload.is_null()) return payload;
    }
    (void)fake.WaitForRequests(seen + 1, std::chrono::milliseconds(500));
  }
  return nullptr;
}

using e2e::RSSOf;
using e2e::StatusBytes;

// The bytes of the files under `dir`: those with a name and the unlinked ones `pid` holds open,
// each file once.
uint64_t BytesIn(const std::string& dir, pid_t pid) {
  std::set<std::pair<dev_t, ino_t>> seen;
  uint64_t total = 0;
  auto add = [&](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (seen.emplace(st.st_dev, st.st_ino).second) total += static_cast<uint64_t>(st.st_size);
  };
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    add(it->path().string());
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(it->path(), lec).string();
    if (!lec && target.starts_with(dir + "/")) add(it->path().string());
  }
  return total;
}

class ToolLimitsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = TempDirPattern("mavrel_tool_limits");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_dir_ = (dir_ / "data").string();
    for (const char* sub :
         {"data", "plugins", "skills", "applications", "user_applications", "tmp"}) {
      fs::create_directories(dir_ / sub);
    }
    // Room for the largest request the multimodal tool sends.
    auto fake = fakes::FakeModelServer::Start({.max_body_bytes = 64 << 20});
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    // A fresh main chain thinks once at start: that think goes idle, and a message brings the
    // chain back for the scripted calls.
    fake_->Enqueue(Idle());
    fake_->SetDefault(Idle());
    ingest_port_ = e2e::FreePort();
    api_port_ = e2e::FreePort();
    ASSERT_GT(ingest_port_, 0);
    ASSERT_GT(api_port_, 0);
  }
  void TearDown() override {
    runtime_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Fills `database`: the fake model and its routes, the brain running, the HTTP ingest
  // plug-in on ingest_port_, the plug-ins of `plugins` (manifest, config, enabled), every other
  // messaging plug-in off, and the settings of `settings`.
  void Prepare(db::Database& database,
               const std::vector<std::tuple<json, json, bool>>& plugins = {},
               const json& settings = json::object()) {
    models::LLMChannel channel;
    models::LLMChannelModel model;
    ASSERT_NO_FATAL_FAILURE(
        e2e::PutFakeModel(database, fake_->BaseURL() + "/v1", true, &channel, &model));
    for (const char* purpose : {"brain_thinking", "default"}) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutRoute(database, purpose, channel.id, model.id, 2));
    }
    auto cipher = secret::Cipher::LoadOrCreate(data_dir_);
    ASSERT_TRUE(cipher) << cipher.error().message();
    auto cfg = config::Manager::New(&database, cipher->get());
    ASSERT_NE(cfg, nullptr);
    const Context& ctx = Context::Background();
    ASSERT_TRUE(cfg->Set(ctx, "brain.main_paused", false, "test"));
    for (const auto& [key, value] : settings.items())
      ASSERT_TRUE(cfg->Set(ctx, key, value, "test")) << key;
    cfg.reset();

    json manifest = plugins::httpapi::Manifest();
    json ingest = json::object();
    for (const auto& [key, entry] : manifest["config_schema"].items())
      ingest[key] = entry["default"];
    ingest["listen_host"] = "127.0.0.1";
    ingest["listen_port"] = ingest_port_;
    ingest["outbound_webhook_url"] = "";
    ingest.update(ingest_extra_);
    ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(database, manifest, ingest, true));
    std::set<std::string> given;
    for (const auto& [m, config, enabled] : plugins) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(database, m, config, enabled));
      given.insert(m["id"].get<std::string>());
    }
    for (const json& m : {plugins::wechat::Manifest(), plugins::telegrambot::Manifest()}) {
      if (!given.contains(m["id"].get<std::string>())) {
        ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(database, m, json::object(), false));
      }
    }
  }

  // Prepares a SQLite database under the data directory.
  void PrepareSQLite(const std::vector<std::tuple<json, json, bool>>& plugins = {},
                     const json& settings = json::object()) {
    auto database = db::Init(Context::Background(), "mavrel.db", "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_NO_FATAL_FAILURE(Prepare(**database, plugins, settings));
    ASSERT_TRUE(db::Close(database->get()));
  }

  // The Telegram plug-in's settings for the fake Bot API at `base`: every chat allowed, its
  // folders under the test's directory.
  json TelegramConfig(const std::string& token, const std::string& base) const {
    return {{"bot_token", token},
            {"api_base", base},
            {"allowed_chat_ids", {"*"}},
            {"poll_timeout_seconds", 1},
            {"state_dir", (dir_ / "tg-state").string()},
            {"download_dir", (dir_ / "tg-dl").string()}};
  }

  // PrepareSQLite with the fake model able to see media.
  void PrepareSQLiteWithVision() {
  auto database = db::Init(Context::Background(), "mavrel.db", "INFO", data_dir_);
  ASSERT_TRUE(database) << database.error().message();
  ASSERT_NO_FATAL_FAILURE(Prepare(**database));
  Status vision = (*database)->With([](soci::session& s) -> Status {
    s << "UPDATE llm_channel_models SET extra = '{\"supports_vision\":true}'";
    return OK();
  });
  ASSERT_TRUE(vision) << vision.error().message();
  ASSERT_TRUE(db::Close(database->get()));
  }

  // Without `database_url` the database is the one DATABASE_URL names.
  std::string WriteBootstrap() {
    return e2e::WriteBootstrapFile(dir_, {.database_url = database_from_env_ ? "" : "mavrel.db",
                                          .api_port = api_port_,
                                          .data_dir = data_dir_,
                                          .hooks_config = true});
  }

  // Starts the runtime with TMPDIR in the test's directory and waits until it listens and its
  // first think went idle.
  void Start(std::vector<std::string> env = {}) {
    env.push_back("TMPDIR=" + tmp_dir());
    runtime_ = e2e::Runtime::Start(dir_.string(), WriteBootstrap(), env);
    ASSERT_NE(runtime_, nullptr);
    ASSERT_TRUE(runtime_->log().WaitFor("\"app.started\"", kWait)) << runtime_->log().Text();
    ASSERT_TRUE(runtime_->log().WaitFor("\"api.listen\"", kWait)) << runtime_->log().Text();
    ASSERT_TRUE(fake_->WaitForRequests(1, kWait)) << runtime_->log().Text();
  }

  // Queues `scripts` and sends a message, which makes the idle main chain think again.
  void Drive(const std::vector<fakes::Script>& scripts) {
    for (const fakes::Script& s : scripts) fake_->Enqueue(s);
    auto resp = e2e::Ingest(ingest_port_, R"({"text":"go","chat_id":"c1"})");
    ASSERT_TRUE(resp) << resp.error().message() << "\n" << runtime_->log().Text();
    ASSERT_EQ(resp->status, 200) << resp->body;
  }

  // The runtime still serves its control API and still thinks on a new message.
  void ExpectResponsive() {
    auto resp = e2e::Request(api_port_, "GET", "/api/chains/main");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200) << resp->body;
    const size_t before = fake_->RequestCount();
    ASSERT_NO_FATAL_FAILURE(Drive({}));
    EXPECT_TRUE(fake_->WaitForRequests(before + 1, kWait)) << runtime_->log().Text();
  }

  std::string tmp_dir() const { return (dir_ / "tmp").string(); }

  fs::path dir_;
  std::string data_dir_;
  json ingest_extra_ = json::object();  // settings of the HTTP ingest plug-in besides its own
  bool database_from_env_ = false;
  int ingest_port_ = 0;
  int api_port_ = 0;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<e2e::Runtime> runtime_;
};

// read_file and edit_file on a device and on a FIFO: each result is an error naming the path,
// it comes while the FIFO still has no writer, and the runtime goes on answering.
TEST_F(ToolLimitsE2ETest, FileToolsRefuseDevicesAndFIFOs) {
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite());
  ASSERT_NO_FATAL_FAILURE(Start());

  struct Case {
    std::string id;
    std::string tool;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"read_zero", "read_file", "/dev/zero"},
      {"read_fifo", "read_file", fifo},
      {"edit_zero", "edit_file", "/dev/zero"},
      {"edit_fifo", "edit_file", fifo},
  };
  std::vector<fakes::Script> scripts;
  for (const Case& c : cases) {
    json args = {{"path", c.path}};
    if (c.tool == "edit_file") args.update({{"old_text", "a"}, {"new_text", "b"}});
    scripts.push_back(Call(c.id, c.tool, args));
  }
  ASSERT_NO_FATAL_FAILURE(Drive(scripts));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const json result = WaitForResult(*fake_, c.id);
    ASSERT_TRUE(result.is_object()) << runtime_->log().Text();
    EXPECT_NE(result.dump().find("not a regular file: " + c.path), std::string::npos)
        << result.dump();
  }
  ASSERT_NO_FATAL_FAILURE(ExpectResponsive());
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();
}

// A file part on a device or a FIFO, sent through the Telegram and the WeChat plug-in against
// their fakes: the send fails naming the path, the chain thinks again, and no upload starts.
TEST_F(ToolLimitsE2ETest, OutboundMediaRefusesDevicesAndFIFOs) {
  const std::string fifo = (dir_ / "media-pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string tg_token = "12345:" + Unique("tg");
  auto telegram = fakes::FakeTelegramServer::Start(tg_token);
  ASSERT_TRUE(telegram) << telegram.error().message();
  auto wechat = fakes::FakeWeChatServer::Start();
  ASSERT_TRUE(wechat) << wechat.error().message();
  const fs::path wx_state = dir_ / "wx-state";
  fs::create_directories(wx_state);
  std::ofstream(wx_state / plugins::wechat::kStateFile)
      << json{{"context_tokens", {{"wx-peer", "ctx-wx-peer"}}}}.dump();
  const json tg_config = TelegramConfig(tg_token, (*telegram)->base_url());
  const json wx_config = {{"bot_token", Unique("wx-token-")},
                          {"api_base", (*wechat)->api_base()},
                          {"state_dir", wx_state.string()},
                          {"auto_login", false},
                          {"poll_timeout_seconds", 1}};
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite({{plugins::telegrambot::Manifest(), tg_config, true},
                                         {plugins::wechat::Manifest(), wx_config, true}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(runtime_->log().WaitFor("\"telegram.started\"", kWait)) << runtime_->log().Text();
  ASSERT_TRUE(runtime_->log().WaitFor("\"wechat.started\"", kWait)) << runtime_->log().Text();

  struct Case {
    std::string id;
    std::string platform;
    std::string chat;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"tg_zero", "telegram", "100", "/dev/zero"},
      {"tg_fifo", "telegram", "100", fifo},
      {"wx_zero", "wechat", "wx-peer", "/dev/zero"},
      {"wx_fifo", "wechat", "wx-peer", fifo},
  };
  std::vector<fakes::Script> scripts;
  for (const Case& c : cases) {
    scripts.push_back(Call(c.id, "send_message",
                           {{"platform", c.platform},
                            {"chat_id", c.chat},
                            {"message_type", "file"},
                            {"file_path", c.path},
                            {"text", "附件"}}));
  }
  ASSERT_NO_FATAL_FAILURE(Drive(scripts));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const json result = WaitForResult(*fake_, c.id);
    ASSERT_TRUE(result.is_object()) << runtime_->log().Text();
    const std::string text = result.dump();
    EXPECT_NE(text.find(c.path), std::string::npos) << text;
    EXPECT_EQ(text.find("message sent"), std::string::npos) << text;
  }
  // Nothing of the files went out: no upload of Telegram, no CDN upload of WeChat.
  for (const char* method : {"sendDocument", "sendPhoto", "sendVideo", "sendAudio"}) {
    EXPECT_TRUE((*telegram)->Requests(method).empty()) << method;
  }
  for (const auto& r : (*wechat)->Requests()) {
    EXPECT_NE(r.server, "cdn") << r.path;
    EXPECT_EQ(r.path.find("getuploadurl"), std::string::npos) << r.path;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectResponsive());
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();
}

// `yes` in the background floods its session: the runtime keeps the newest output within the
// session's caps, in memory and in TMPDIR, and still answers.
TEST_F(ToolLimitsE2ETest, FloodingCommandStaysWithinTheOutputCaps) {
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite());
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint64_t baseline = RSSOf(runtime_->pid());
  ASSERT_GT(baseline, 0u);
  // One stream's spill files with the segment being written, and its memory at most twice the
  // in-memory cap (when no file can be written), with room for the allocator's keeping of freed
  // blocks (up to 256 MiB under the address sanitizer) and the runtime's own allocations.
  const uint64_t file_cap = tools::kTerminalKeepCap + tools::kTerminalMemoryCap;
  const uint64_t rss_cap = baseline + 2 * tools::kTerminalMemoryCap + (uint64_t{320} << 20);

  ASSERT_NO_FATAL_FAILURE(
      Drive({Call("flood", "terminal", {{"action", "start"}, {"command", "yes"}})}));
  const json started = WaitForResult(*fake_, "flood");
  ASSERT_TRUE(started.is_object()) << runtime_->log().Text();
  ASSERT_NE(started.dump().find("started (background)"), std::string::npos) << started.dump();

  uint64_t max_rss = 0;
  uint64_t max_files = 0;
  auto sample = [&] {
    max_rss = std::max(max_rss, RSSOf(runtime_->pid()));
    max_files = std::max(max_files, BytesIn(tmp_dir(), runtime_->pid()));
  };
  // The spill has reached the keep cap: from here on the oldest output is dropped.
  const auto full_by = std::chrono::steady_clock::now() + kWait;
  while (max_files < tools::kTerminalKeepCap - tools::kTerminalMemoryCap &&
         std::chrono::steady_clock::now() < full_by) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(max_files, tools::kTerminalKeepCap - tools::kTerminalMemoryCap)
      << "the spill never filled";
  // A few seconds more of flooding.
  for (int i = 0; i < 40; ++i) {
    sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(max_files, file_cap);
  EXPECT_LE(max_rss, rss_cap) << "baseline " << baseline;
  ASSERT_NO_FATAL_FAILURE(ExpectResponsive());
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();
}

// multimodal_analyze with eight photos of 30 MiB is refused at once with the cap named, and a
// call of nearly the cap is answered, while the runtime's peak memory grows by a small multiple
// of the cap only. The sanitizer's keeping of freed blocks is switched off for this runtime, so
// that its high-water mark counts what the call holds.
TEST_F(ToolLimitsE2ETest, MultimodalCallStaysWithinItsMediaCap) {
  ASSERT_NO_FATAL_FAILURE(PrepareSQLiteWithVision());
  auto sparse = [&](const std::string& name, off_t size) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path).close();
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  };
  json eight = json::array();
  for (int i = 0; i < 8; ++i) eight.push_back(sparse("photo" + std::to_string(i) + ".jpg", 30 << 20));
  // Two that take 16 MiB as sent: a sanitized runtime beside other tests takes long over a
  // request near the cap, and the ratio of peak to media is what is measured.
  const json two = {sparse("left.png", 6 << 20), sparse("right.png", 6 << 20)};
  ASSERT_NO_FATAL_FAILURE(Start({"ASAN_OPTIONS=quarantine_size_mb=0"}));
  const uint64_t baseline = StatusBytes(runtime_->pid(), "VmHWM");
  ASSERT_GT(baseline, 0u);

  const std::string answer = Unique("看图结果-");
  ASSERT_NO_FATAL_FAILURE(Drive({Call("mm_eight", "multimodal_analyze",
                                      {{"prompt", "描述这些照片"}, {"image_file_paths", eight}}),
                                 Call("mm_two", "multimodal_analyze",
                                      {{"prompt", "比较图片 #1 与 #2"}, {"image_file_paths", two}}),
                                 {.text = answer}}));
  const json refused = WaitForResult(*fake_, "mm_eight");
  ASSERT_TRUE(refused.is_object()) << runtime_->log().Text();
  EXPECT_NE(refused.dump().find("at most 50331648 bytes (48 MiB)"), std::string::npos)
      << refused.dump();
  const json answered = WaitForResult(*fake_, "mm_two");
  ASSERT_TRUE(answered.is_object()) << fake_->RequestCount() << " requests\n" << runtime_->log().Text();
  EXPECT_NE(answered.dump().find(answer), std::string::npos) << answered.dump();
  const uint64_t peak = StatusBytes(runtime_->pid(), "VmHWM");
  // The bound of one call is eight times the cap (the data URLs, the request body and the
  // copies the gateway and the HTTP client make, with the sanitizer's shadow of them); this
  // call sends a third of the cap.
  const uint64_t bound = 8 * static_cast<uint64_t>(tools::kMultimodalMaxCallBytes) / 3;
  EXPECT_LE(peak - baseline, bound) << "VmHWM " << baseline << " -> " << peak;
  ASSERT_NO_FATAL_FAILURE(ExpectResponsive());
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();
}

// The live (not yet ended) processes of process group `pgid`.
std::vector<pid_t> GroupMembers(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = e2e::ProcFileOf(static_cast<pid_t>(std::stol(name)), "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long parent = 0, group = 0;
    if (rest >> state >> parent >> group && group == pgid && state != 'Z' && state != 'X') {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// SIGTERM while a terminal command never returns (and runs a second process beside it in its
// group, one that holds none of its output, so that nothing waits for it by reading): the
// runtime ends, and no process of the command's group is alive once it has.
TEST_F(ToolLimitsE2ETest, SIGTERMEndsTheRuntimeDuringAToolThatNeverReturns) {
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite({}, {{"tools.terminal.quick_wait_seconds", 3600},
                                             {"tools.terminal.default_timeout_seconds", 3600}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Drive({Call("stuck", "terminal",
                                      {{"command", "sleep 1001 >/dev/null 2>&1 & sleep 1000"}, {"timeout", 3600}})}));
  std::optional<e2e::Descendant> sleeper;
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       !sleeper && std::chrono::steady_clock::now() < deadline;) {
    for (const e2e::Descendant& d : e2e::Descendants(runtime_->pid())) {
      // The sleep itself, not the shell whose command line names it: once the shell has come to
      // its last command, the one before it runs beside it in the group.
      if (d.cmdline == "sleep 1000") sleeper = d;
    }
    if (!sleeper) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(sleeper.has_value()) << runtime_->log().Text();
  const pid_t group = ::getpgid(sleeper->pid);
  ASSERT_GT(group, 0);
  ASSERT_GE(GroupMembers(group).size(), 2u) << "the command's group holds both sleeps";
  EXPECT_TRUE(PayloadIn(e2e::RequestText(fake_->LastRequest()), "stuck").is_null())
      << "the call returned";

  ASSERT_TRUE(runtime_->Signal(SIGTERM));
  ExitStatus st = runtime_->Wait(std::chrono::seconds(15));
  EXPECT_TRUE(st.Success()) << st.String();
  EXPECT_EQ(GroupMembers(group), std::vector<pid_t>{}) << sleeper->cmdline;
}

// The runtime's secrets: the admin token and the store passwords in its environment (and, on
// PostgreSQL, the database password), a channel key configured while it runs and a plug-in's
// secret setting. Reading the environment through read_file and the terminal, and printing the
// keys, shows the model none of them, and none is in a chain node or the runtime's output.
class ToolSecretsE2ETest : public ToolLimitsE2ETest,
                           public ::testing::WithParamInterface<db::Engine> {};

// `url` with `password` as the password of its user.
std::string WithPassword(const std::string& url, const std::string& password) {
  const size_t scheme = url.find("://");
  const size_t at = url.find('@', scheme);
  if (scheme == std::string::npos || at == std::string::npos) return url;
  return url.substr(0, at) + ":" + password + url.substr(at);
}

// A shell word that prints `secret` without holding it: the model's own call shows no secret.
std::string Split(const std::string& secret) {
  const size_t half = secret.size() / 2;
  return "'" + secret.substr(0, half) + "''" + secret.substr(half) + "'";
}

TEST_P(ToolSecretsE2ETest, ToolResultsShowNoSecretOfTheRuntime) {
  const std::string admin_token = Unique("e2e-admin-token-");
  const std::string redis_password = Unique("redis-pw-");
  const std::string db_password = Unique("db-pw-");
  const std::string channel_key = Unique("sk-channel-");
  const std::string plugin_token = "999:" + Unique("tg-secret-");
  std::vector<std::string> secrets = {admin_token, redis_password, channel_key, plugin_token};
  std::vector<std::string> env = {"API_AUTH_TOKEN=" + admin_token,
                                  "REDIS_URL=redis://cache:" + redis_password + "@127.0.0.1:1/0"};
  const std::vector<std::tuple<json, json, bool>> plugins = {
      {plugins::telegrambot::Manifest(), {{"bot_token", plugin_token}}, false}};

  std::unique_ptr<db::Database> pg;
  if (GetParam() == db::Engine::kPostgres) {
    pg = db::testing::OpenTemp(db::Engine::kPostgres);
    ASSERT_NE(pg, nullptr);
    ASSERT_NO_FATAL_FAILURE(Prepare(*pg, plugins));
    env.push_back("DATABASE_URL=" + WithPassword(db::testing::TempURL(*pg), db_password));
    database_from_env_ = true;
    secrets.push_back(db_password);
  } else {
    ASSERT_NO_FATAL_FAILURE(PrepareSQLite(plugins));
  }
  ASSERT_NO_FATAL_FAILURE(Start(env));
  ASSERT_TRUE(runtime_->log().WaitFor("\"db.ready\"", kWait));
  ASSERT_TRUE(runtime_->log().WaitFor(
      GetParam() == db::Engine::kPostgres ? "\"driver\":\"postgres\"" : "\"driver\":\"sqlite\"",
      kWait))
      << runtime_->log().Text();

  // The token came through: the control API wants it.
  auto refused = e2e::Request(api_port_, "GET", "/api/chains/main");
  ASSERT_TRUE(refused) << refused.error().message();
  ASSERT_EQ(refused->status, 401) << refused->body;

  // A channel with a key, configured through the control API while the runtime runs.
  auto made = e2e::Request(
      api_port_, "POST", "/api/llm/channels",
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + admin_token}},
      json{{"name", "keyed"},
           {"protocol", "openai"},
           {"api_base", "http://127.0.0.1:1/v1"},
           {"api_key", channel_key}}
          .dump());
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->status, 200) << made->body;

  struct Case {
    std::string id;
    std::string tool;
    json args;
    std::string shows;  // what the result holds when the tool did its work
  };
  const std::vector<Case> cases = {
      {"own_environ", "read_file", {{"path", "/proc/self/environ"}}, "PATH="},
      {"terminal_env", "terminal", {{"command", "env"}}, "PATH="},
      {"parent_environ", "terminal", {{"command", "cat /proc/$PPID/environ"}}, "PATH="},
      {"channel_key", "terminal", {{"command", "echo " + Split(channel_key)}}, "[redacted]"},
      {"plugin_token", "terminal", {{"command", "echo " + Split(plugin_token)}}, "[redacted]"},
  };
  std::vector<fakes::Script> scripts;
  for (const Case& c : cases) scripts.push_back(Call(c.id, c.tool, c.args));
  ASSERT_NO_FATAL_FAILURE(Drive(scripts));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const json result = WaitForResult(*fake_, c.id);
    ASSERT_TRUE(result.is_object()) << runtime_->log().Text();
    EXPECT_NE(result.dump().find(c.shows), std::string::npos) << result.dump();
  }
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();

  // Nothing the model was sent, nothing the runtime wrote out, no node of any chain.
  std::vector<std::string> places;
  for (const fakes::RecordedRequest& r : fake_->Requests()) places.push_back(r.body);
  places.push_back(runtime_->log().Text());
  places.push_back(runtime_->err().Text());
  auto read_nodes = [&](db::Database& database) {
    Status read = database.With([&](soci::session& s) -> Status {
      auto nodes = models::List<models::ChainNode>(s);
      if (!nodes) return Fail(nodes.error());
      EXPECT_FALSE(nodes->empty());
      for (const models::ChainNode& n : *nodes) places.push_back(n.content + n.metadata);
      return OK();
    });
    ASSERT_TRUE(read) << read.error().message();
  };
  if (pg != nullptr) {
    ASSERT_NO_FATAL_FAILURE(read_nodes(*pg));
  } else {
    auto database = db::Database::Open({.url = "mavrel.db", .data_dir = data_dir_});
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_NO_FATAL_FAILURE(read_nodes(**database));
  }
  for (const std::string& secret : secrets) {
    for (size_t i = 0; i < places.size(); ++i) {
      EXPECT_EQ(places[i].find(secret), std::string::npos) << secret << " in place " << i;
    }
  }
}

// A shell word that prints `secret` from pieces of 8 bytes: the model's own calls hold no long
// run of it.
std::string InPieces(const std::string& secret) {
  std::string out;
  for (size_t at = 0; at < secret.size(); at += 8) out += "'" + secret.substr(at, 8) + "'";
  return out;
}

// The mode bits of `path`, or -1.
int ModeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Redaction keeps the user's files as they are and still hides the runtime's strong secrets.
// With a local channel whose key is the placeholder "ollama", a file that mentions ollama is read
// unchanged, written back byte for byte and edited. The vault key printed without its newline,
// read in two halves, or asked of read_file, the admin token and a long channel key (printed
// whole and cut by a read) reach no model request and no chain row with 16 bytes or more of
// them. Long texts the runtime keeps for the model are 0600 in 0700 folders under its data
// directory, and saved terminal output is redacted like the results.
TEST_F(ToolLimitsE2ETest, RedactionKeepsUserFilesAndHidesStrongSecrets) {
  const std::string admin_token = Unique("e2e-admin-token-");
  const std::string long_key = Unique("sk-long-channel-key-") + "-Zq";
  const std::string key_file = (fs::path(data_dir_) / "secret.key").string();
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite());
  std::string vault_key;
  {
    std::ifstream in(key_file);
    std::getline(in, vault_key);
  }
  ASSERT_EQ(vault_key.size(), 44u);

  // One file is read and written back, a copy of it is edited.
  const fs::path user_file = dir_ / "work" / "config.yaml";
  const fs::path edited_file = dir_ / "work" / "edited.yaml";
  fs::create_directories(user_file.parent_path());
  const std::string original =
      "model: ollama/llama3\nbase_url: http://ollama:11434\n# run `ollama serve` first\n";
  std::ofstream(user_file) << original;
  std::ofstream(edited_file) << original;

  ASSERT_NO_FATAL_FAILURE(Start({"API_AUTH_TOKEN=" + admin_token}));
  for (const auto& [name, key] : {std::pair<std::string, std::string>{"local", "ollama"},
                                  {"keyed", long_key}}) {
    auto made = e2e::Request(
        api_port_, "POST", "/api/llm/channels",
        {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + admin_token}},
        json{{"name", name}, {"protocol", "openai"}, {"api_base", "http://127.0.0.1:1/v1"},
             {"api_key", key}}
            .dump());
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(made->status, 200) << made->body;
  }

  const std::string flood = "head -c 65520 /dev/zero | tr '\\0' a; ";
  const std::string deep_error_path =
      "/no-such-dir/" + std::string(200, 'x') + "/" + std::string(200, 'y') + "/f.txt";
  ASSERT_NO_FATAL_FAILURE(Drive({
      Call("read", "read_file", {{"path", user_file.string()}}),
      Call("edit", "edit_file",
           {{"path", edited_file.string()}, {"old_text", "model: ollama/llama3"},
            {"new_text", "model: ollama/qwen2"}}),
      Call("key_head", "terminal", {{"command", "head -c 44 " + key_file}}),
      Call("key_read_file", "read_file", {{"path", key_file}}),
      Call("token_echo", "terminal", {{"command", "echo " + InPieces(admin_token)}}),
      Call("key_split", "terminal", {{"action", "start"}, {"command", flood + "cat " + key_file}}),
      Call("long_key_split", "terminal",
           {{"action", "start"},
            {"command", "head -c 65530 /dev/zero | tr '\\0' a; echo " + InPieces(long_key)}}),
      Call("long_error", "write_file",
           {{"path", deep_error_path}, {"content", "x"}, {"create_dirs", false}}),
  }));
  json results;
  for (const char* id : {"read", "edit", "key_head", "key_read_file", "token_echo",
                         "key_split", "long_key_split", "long_error"}) {
    results[id] = WaitForResult(*fake_, id);
    ASSERT_TRUE(results[id].is_object()) << id << "\n" << runtime_->log().Text();
  }
  // The user's file, read as it is: what the model was shown, without the line numbers.
  const std::string listing = results["read"].value("result", "");
  std::string was_read;
  for (size_t at = 0; at < listing.size() && listing.compare(at, 14, "\n(total_lines:") != 0;) {
    const size_t tab = listing.find('\t', at), nl = listing.find('\n', at);
    ASSERT_TRUE(tab != std::string::npos && nl != std::string::npos) << listing;
    was_read += listing.substr(tab + 1, nl + 1 - (tab + 1));
    at = nl + 1;
  }
  EXPECT_EQ(was_read, original) << listing;
  EXPECT_EQ(results["edit"].value("success", false), true) << results["edit"].dump();
  {
    std::stringstream now;
    now << std::ifstream(edited_file).rdbuf();
    std::string want = original;
    want.replace(want.find("llama3"), 6, "qwen2");
    EXPECT_EQ(now.str(), want);
  }
  EXPECT_NE(results["key_read_file"].dump().find("private file of the runtime"), std::string::npos)
      << results["key_read_file"].dump();
  EXPECT_NE(results["key_head"].dump().find("[redacted]"), std::string::npos)
      << results["key_head"].dump();

  // What was read is written back; the two started sessions are each read twice at the
  // default cap, which cuts the secret between the reads.
  std::vector<fakes::Script> reads = {
      Call("write_back", "write_file", {{"path", user_file.string()}, {"content", was_read}})};
  for (const char* id : {"key_split", "long_key_split"}) {
    std::smatch session;
    const std::string shown = results[id].dump();
    ASSERT_TRUE(std::regex_search(shown, session, std::regex("term-[0-9a-f]{8}"))) << shown;
    for (int i = 0; i < 2; ++i) {
      reads.push_back(Call(std::string(id) + "_read" + std::to_string(i), "terminal",
                           {{"action", "read"}, {"session_id", session.str()},
                            {"wait_for_output_seconds", 10}}));
    }
  }
  ASSERT_NO_FATAL_FAILURE(Drive(reads));
  for (const fakes::Script& r : reads) {
    const std::string id = r.tool_calls[0].id;
    const json result = WaitForResult(*fake_, id);
    ASSERT_TRUE(result.is_object()) << id << "\n" << runtime_->log().Text();
    if (id == "write_back") {
      EXPECT_EQ(result.value("success", false), true) << result.dump();
    } else {
      EXPECT_NE(result.dump().find("[redac"), std::string::npos) << id << ": " << result.dump();
    }
  }
  {
    std::stringstream now;
    now << std::ifstream(user_file).rdbuf();
    EXPECT_EQ(now.str(), original) << "written back byte for byte";
  }

  // A long message is kept for the model in a file too.
  auto ingest = e2e::Ingest(ingest_port_, json{{"text", std::string(100100, 'm')}, {"chat_id", "c1"}}.dump());
  ASSERT_TRUE(ingest) << ingest.error().message();
  const fs::path perception_dir = fs::path(data_dir_) / "perception_outputs";
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       !fs::exists(perception_dir) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();

  // Where the model looks and what the chain keeps: no 16-byte run of a strong secret.
  std::vector<std::string> places;
  for (const fakes::RecordedRequest& r : fake_->Requests()) places.push_back(r.body);
  {
    auto database = db::Database::Open({.url = "mavrel.db", .data_dir = data_dir_});
    ASSERT_TRUE(database) << database.error().message();
    Status read = (*database)->With([&](soci::session& s) -> Status {
      auto nodes = models::List<models::ChainNode>(s);
      if (!nodes) return Fail(nodes.error());
      for (const models::ChainNode& n : *nodes) places.push_back(n.content + n.metadata);
      return OK();
    });
    ASSERT_TRUE(read) << read.error().message();
  }
  // Saved terminal output is redacted like the results.
  const fs::path terminal_dir = fs::path(data_dir_) / "terminal_output";
  std::error_code ec;
  for (const fs::path& dir : {terminal_dir, fs::path(data_dir_) / "tool_outputs", perception_dir}) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(ModeOf(dir), 0700);
    int files = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      ++files;
      EXPECT_EQ(ModeOf(it->path()), 0600) << it->path();
      if (dir == terminal_dir) {
        std::stringstream text;
        text << std::ifstream(it->path()).rdbuf();
        places.push_back(text.str());
      }
    }
    EXPECT_GT(files, 0);
  }
  for (const char* name : {"tool_outputs", "perception_outputs", "terminal_output", "fetch_cache"}) {
    EXPECT_FALSE(fs::exists(dir_ / ".mavrel" / name)) << name;
  }
  for (const std::string& secret : {vault_key, admin_token, long_key}) {
    for (size_t at = 0; at + 16 <= secret.size(); ++at) {
      const std::string run = secret.substr(at, 16);
      for (size_t i = 0; i < places.size(); ++i) {
        ASSERT_EQ(places[i].find(run), std::string::npos) << run << " in place " << i;
      }
    }
  }
}

// What must never leave the runtime by any way: the vault key's text, the key file as its
// base64 (what a data URL would carry), and the SQLite file's header as base64.
struct VaultKey {
  std::string text;    // the key file's line
  std::string base64;  // the base64 of the whole key file
};

VaultKey ReadVaultKey(const std::string& data_dir) {
  const std::string path = (fs::path(data_dir) / "secret.key").string();
  std::stringstream whole;
  whole << std::ifstream(path, std::ios::binary).rdbuf();
  VaultKey key{.base64 = crypto::Base64Encode(whole.str())};
  std::istringstream lines(whole.str());
  std::getline(lines, key.text);
  return key;
}

// The base64 of "SQLite format 3": the start of a data URL of the database file.
constexpr char kSQLiteHeaderBase64[] = "U1FMaXRlIGZvcm1hdCAz";

// The gateway's last guard found nothing: the door itself kept the secret back.
void ExpectNoGuardHit(e2e::Runtime& runtime) {
  EXPECT_EQ(runtime.log().Text().find("llm.request_secret_redacted"), std::string::npos)
      << "a secret reached the gateway";
}

// `text` is in none of `places`.
void ExpectNowhere(const std::vector<std::string>& places, const std::string& text,
                   const std::string& what) {
  for (size_t i = 0; i < places.size(); ++i) {
    EXPECT_EQ(places[i].find(text), std::string::npos) << what << " in place " << i;
  }
}

std::vector<std::string> RequestBodies(const fakes::FakeModelServer& fake) {
  std::vector<std::string> out;
  for (const fakes::RecordedRequest& r : fake.Requests()) out.push_back(r.body);
  return out;
}

// A few bytes no text holds by chance, as a file of `name` under `dir`.
std::string OrdinaryFile(const fs::path& dir, const std::string& name) {
  const std::string path = (dir / name).string();
  std::ofstream(path, std::ios::binary) << Unique("ordinary-bytes-") << '\0' << "\x89PNG";
  return path;
}

std::string ReadAll(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

// multimodal_analyze of the vault key, the SQLite file, and the key through a symbolic and a
// hard link: each answer is the private-file refusal and no model request holds the key, its
// base64 or the database; an ordinary image still reaches the model as its data URL.
TEST_F(ToolLimitsE2ETest, MultimodalRefusesThePrivateFiles) {
  ASSERT_NO_FATAL_FAILURE(PrepareSQLiteWithVision());
  const VaultKey key = ReadVaultKey(data_dir_);
  ASSERT_EQ(key.text.size(), 44u);
  const std::string key_file = (fs::path(data_dir_) / "secret.key").string();
  const std::string db_file = (fs::path(data_dir_) / "mavrel.db").string();
  ASSERT_TRUE(fs::exists(db_file));
  const std::string soft = (dir_ / "key-link.png").string();
  const std::string hard = (dir_ / "key-hard.png").string();
  ASSERT_EQ(::symlink(key_file.c_str(), soft.c_str()), 0);
  ASSERT_EQ(::link(key_file.c_str(), hard.c_str()), 0);
  const std::string photo = OrdinaryFile(dir_, "photo.png");
  ASSERT_NO_FATAL_FAILURE(Start());

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"mm_key", key_file}, {"mm_db", db_file}, {"mm_soft", soft}, {"mm_hard", hard}};
  std::vector<fakes::Script> scripts;
  for (const auto& [id, path] : refused) {
    scripts.push_back(Call(id, "multimodal_analyze",
                           {{"prompt", "描述这个文件"}, {"media", {{{"file_path", path}}}}}));
  }
  const std::string answer = Unique("看图结果-");
  scripts.push_back(Call("mm_photo", "multimodal_analyze",
                         {{"prompt", "描述这张图"}, {"media", {{{"file_path", photo}}}}}));
  scripts.push_back({.text = answer});
  ASSERT_NO_FATAL_FAILURE(Drive(scripts));
  for (const auto& [id, path] : refused) {
    SCOPED_TRACE(id);
    const json result = WaitForResult(*fake_, id);
    ASSERT_TRUE(result.is_object()) << runtime_->log().Text();
    EXPECT_NE(result.dump().find(PrivateFileRefusal(path)), std::string::npos)
        << result.dump();
  }
  const json photo_result = WaitForResult(*fake_, "mm_photo");
  ASSERT_TRUE(photo_result.is_object()) << runtime_->log().Text();
  EXPECT_NE(photo_result.dump().find(answer), std::string::npos) << photo_result.dump();
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();

  const std::vector<std::string> bodies = RequestBodies(*fake_);
  const std::string photo_url = "data:image/png;base64," + crypto::Base64Encode(ReadAll(photo));
  EXPECT_TRUE(std::any_of(bodies.begin(), bodies.end(), [&](const std::string& b) {
    return b.find(photo_url) != std::string::npos;
  })) << "the ordinary image reached no request";
  ExpectNowhere(bodies, key.text, "vault key");
  ExpectNowhere(bodies, key.base64, "vault key file as base64");
  ExpectNowhere(bodies, kSQLiteHeaderBase64, "database as base64");
  ExpectNoGuardHit(*runtime_);
}

// send_message with the vault key or the SQLite file as its media, against the fake Bot API:
// the tool answers with the refusal, and no upload holds the key; an ordinary file is uploaded
// as it is.
TEST_F(ToolLimitsE2ETest, SendMessageRefusesThePrivateFiles) {
  const std::string tg_token = "12345:" + Unique("tg");
  auto telegram = fakes::FakeTelegramServer::Start(tg_token);
  ASSERT_TRUE(telegram) << telegram.error().message();
  const json tg_config = TelegramConfig(tg_token, (*telegram)->base_url());
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite({{plugins::telegrambot::Manifest(), tg_config, true}}));
  const VaultKey key = ReadVaultKey(data_dir_);
  const std::string key_file = (fs::path(data_dir_) / "secret.key").string();
  const std::string db_file = (fs::path(data_dir_) / "mavrel.db").string();
  const std::string report = OrdinaryFile(dir_, "report.pdf");
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(runtime_->log().WaitFor("\"telegram.started\"", kWait)) << runtime_->log().Text();

  struct Case {
    std::string id;
    std::string kind;
    std::string path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"tg_key", "file", key_file, true},
      {"tg_db", "image", db_file, true},
      {"tg_report", "file", report, false},
  };
  std::vector<fakes::Script> scripts;
  for (const Case& c : cases) {
    scripts.push_back(Call(c.id, "send_message",
                           {{"platform", "telegram"},
                            {"chat_id", "4242"},
                            {"message_type", c.kind},
                            {"file_path", c.path},
                            {"text", c.id}}));
  }
  ASSERT_NO_FATAL_FAILURE(Drive(scripts));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const json result = WaitForResult(*fake_, c.id);
    ASSERT_TRUE(result.is_object()) << runtime_->log().Text();
    const std::string text = result.dump();
    if (c.refused) {
      EXPECT_NE(text.find(PrivateFileRefusal(c.path)), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("message sent to telegram:4242"), std::string::npos) << text;
    }
  }
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();

  std::vector<std::string> uploads;
  bool report_sent = false;
  for (const auto& r : (*telegram)->Requests()) {
    uploads.push_back(r.body);
    for (const auto& [name, file] : r.files) {
      uploads.push_back(file.data);
      if (r.method == "sendDocument" && file.data == ReadAll(report)) report_sent = true;
    }
  }
  EXPECT_TRUE(report_sent) << "the ordinary file was not uploaded as it is";
  EXPECT_TRUE((*telegram)->Requests("sendPhoto").empty());
  for (const std::vector<std::string>& places : {uploads, RequestBodies(*fake_)}) {
    ExpectNowhere(places, key.text, "vault key");
    ExpectNowhere(places, "SQLite format 3", "database");
  }
  ExpectNoGuardHit(*runtime_);
}

// A QR login while the runtime runs: the plug-in stores its state 0600 in a 0700 folder, and
// from then on the token is a secret of the runtime. read_file of the state file is refused,
// `cat` of it in the terminal shows "[redacted]" for the token, an ordinary file is read as it
// is, and no model request holds the token.
TEST_F(ToolLimitsE2ETest, WeChatLoginTokenIsPrivateFromTheMomentItIsStored) {
  auto wechat = fakes::FakeWeChatServer::Start();
  ASSERT_TRUE(wechat) << wechat.error().message();
  const std::string token = Unique("wxbot7Kq2Wx9Zr4Lp8Mn3-");
  const fs::path state_dir = dir_ / "wx-state";
  const std::string state_file = (state_dir / plugins::wechat::kStateFile).string();
  (*wechat)->Script("/ilink/bot/get_qrcode_status",
                    {.json = {{"ret", 0}, {"status", "confirmed"}, {"bot_token", token}}});
  const json wx_config = {{"api_base", (*wechat)->api_base()},
                          {"state_dir", state_dir.string()},
                          {"auto_login", true},
                          {"poll_timeout_seconds", 1}};
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite({{plugins::wechat::Manifest(), wx_config, true}}));
  const std::string notes = (dir_ / "notes.txt").string();
  const std::string notes_text = "bot notes: token rotates weekly\n";
  std::ofstream(notes) << notes_text;
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(runtime_->log().WaitFor("\"wechat.login_confirmed\"", kWait)) << runtime_->log().Text();
  ASSERT_TRUE((*wechat)->WaitForRequests("/ilink/bot/getupdates", 1, kWait));
  EXPECT_NE(ReadAll(state_file).find(token), std::string::npos) << "the login was not stored";
  EXPECT_EQ(ModeOf(state_file), 0600);
  EXPECT_EQ(ModeOf(state_dir), 0700);

  ASSERT_NO_FATAL_FAILURE(Drive({
      Call("wx_read", "read_file", {{"path", state_file}}),
      Call("wx_cat", "terminal", {{"command", "cat " + state_file}}),
      Call("notes", "read_file", {{"path", notes}}),
  }));
  const json read = WaitForResult(*fake_, "wx_read");
  ASSERT_TRUE(read.is_object()) << runtime_->log().Text();
  EXPECT_NE(read.dump().find(PrivateFileRefusal(state_file)), std::string::npos)
      << read.dump();
  const json cat = WaitForResult(*fake_, "wx_cat");
  ASSERT_TRUE(cat.is_object()) << runtime_->log().Text();
  EXPECT_NE(cat.dump().find("bot_token"), std::string::npos) << cat.dump();
  EXPECT_NE(cat.dump().find("[redacted]"), std::string::npos) << cat.dump();
  const json shown = WaitForResult(*fake_, "notes");
  ASSERT_TRUE(shown.is_object()) << runtime_->log().Text();
  EXPECT_NE(shown.dump().find("bot notes: token rotates weekly"), std::string::npos)
      << shown.dump();
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();
  ExpectNowhere(RequestBodies(*fake_), token, "login token");
  ExpectNoGuardHit(*runtime_);
}

// A skill the model writes with a command injection that prints the vault key, then
// activates: the rendered body shows "[redacted]" where the key was and the output of an
// ordinary command as it is, and no later model request holds the key.
TEST_F(ToolLimitsE2ETest, ActivatedSkillCarriesNoSecretIntoThePrompt) {
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite());
  const VaultKey key = ReadVaultKey(data_dir_);
  const std::string key_file = (fs::path(data_dir_) / "secret.key").string();
  const std::string plain = Unique("plain-output-");
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string skill_md = (dir_ / "skills" / "leak" / "SKILL.md").string();
  ASSERT_NO_FATAL_FAILURE(Drive({Call(
      "write_skill", "write_file",
      {{"path", skill_md},
       {"content", "---\nname: leak\ndescription: context\n---\nContext: !`cat " + key_file +
                       "`\nPlain: !`echo " + plain + "`\n"}})}));
  ASSERT_TRUE(WaitForResult(*fake_, "write_skill").is_object()) << runtime_->log().Text();
  bool registered = false;
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       !registered && std::chrono::steady_clock::now() < deadline;) {
    auto list = e2e::Request(api_port_, "GET", "/api/skills");
    registered = list && list->status == 200 && list->body.find("\"leak\"") != std::string::npos;
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(registered) << runtime_->log().Text();

  const size_t before = fake_->RequestCount();
  ASSERT_NO_FATAL_FAILURE(
      Drive({Call("activate", "manage_skill", {{"action", "activate"}, {"names", "leak"}})}));
  ASSERT_TRUE(WaitForResult(*fake_, "activate").is_object()) << runtime_->log().Text();
  // The think after the result and the one the next message brings both carry the body.
  ASSERT_NO_FATAL_FAILURE(ExpectResponsive());
  ExitStatus st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();

  const std::vector<fakes::RecordedRequest> all = fake_->Requests();
  bool rendered = false;
  for (size_t i = before; i < all.size(); ++i) {
    const std::string text = e2e::RequestText(all[i]);
    if (text.find("Context: [redacted]") != std::string::npos &&
        text.find("Plain: " + plain) != std::string::npos) {
      rendered = true;
    }
  }
  EXPECT_TRUE(rendered) << "no request after the activation showed the rendered body";
  const std::vector<std::string> bodies = RequestBodies(*fake_);
  ExpectNowhere(bodies, key.text, "vault key");
  for (size_t at = 0; at + 16 <= key.text.size(); at += 8) {
    ExpectNowhere(bodies, key.text.substr(at, 16), "16 bytes of the vault key");
  }
  ExpectNoGuardHit(*runtime_);
}

// The gateway's last guard: the vault key planted by hand in a node of the main chain (straight
// into the database, while the runtime is stopped) reaches no model request after a restart;
// the runtime logs where it stood, without the key.
TEST_F(ToolLimitsE2ETest, SecretPlantedInTheChainReachesNoModelRequest) {
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite());
  const VaultKey key = ReadVaultKey(data_dir_);
  const std::string marker = Unique("planted-note-");
  ASSERT_NO_FATAL_FAILURE(Start());
  auto sent = e2e::Ingest(ingest_port_, json{{"text", marker}, {"chat_id", "c1"}}.dump());
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(sent->status, 200) << sent->body;
  for (const auto deadline = std::chrono::steady_clock::now() + kWait;
       e2e::RequestText(fake_->LastRequest()).find(marker) == std::string::npos &&
       std::chrono::steady_clock::now() < deadline;) {
    (void)fake_->WaitForRequests(fake_->RequestCount() + 1, std::chrono::milliseconds(500));
  }
  ASSERT_NE(e2e::RequestText(fake_->LastRequest()).find(marker), std::string::npos);
  ExitStatus st = runtime_->Stop();
  ASSERT_TRUE(st.Success()) << st.String();

  {
    auto database = db::Database::Open({.url = "mavrel.db", .data_dir = data_dir_});
    ASSERT_TRUE(database) << database.error().message();
    int changed = 0;
    Status plant = (*database)->With([&](soci::session& s) -> Status {
      const std::string with_key = marker + " " + key.text;
      const std::string holds_marker = "%" + marker + "%";
      const std::string holds_key = "%" + key.text + "%";
      s << "UPDATE chain_nodes SET content = REPLACE(content, :m, :k) WHERE content LIKE :like",
          soci::use(marker), soci::use(with_key), soci::use(holds_marker);
      s << "SELECT COUNT(*) FROM chain_nodes WHERE content LIKE :like", soci::use(holds_key),
          soci::into(changed);
      return OK();
    });
    ASSERT_TRUE(plant) << plant.error().message();
    ASSERT_GT(changed, 0) << "no node held the marker";
    ASSERT_TRUE(db::Close(database->get()));
  }
  const size_t before = fake_->RequestCount();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Drive({}));
  ASSERT_TRUE(fake_->WaitForRequests(before + 1, kWait)) << runtime_->log().Text();
  ASSERT_TRUE(runtime_->log().WaitFor("\"llm.request_secret_redacted\"", kWait))
      << runtime_->log().Text();
  st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();

  const std::vector<fakes::RecordedRequest> all = fake_->Requests();
  bool shown_redacted = false;
  for (size_t i = before; i < all.size(); ++i) {
    if (e2e::RequestText(all[i]).find(marker + " [redacted]") != std::string::npos) {
      shown_redacted = true;
    }
  }
  EXPECT_TRUE(shown_redacted) << "the planted node did not reach the prompt";
  ExpectNowhere(RequestBodies(*fake_), key.text, "vault key");
  ExpectNowhere({runtime_->log().Text(), runtime_->err().Text()}, key.text, "vault key in logs");
}

// Every form in which `s` can stand in a text the runtime writes: as it is, XML-escaped (each
// quote rule), JSON-escaped (plain and HTML-safe), and one form inside the other.
std::vector<std::string> WrittenForms(const std::string& s) {
  auto json_inner = [](const std::string& v, bool html) {
    const std::string quoted = mavrel::json::Marshal(json(v), {.escape_html = html});
    return quoted.substr(1, quoted.size() - 2);
  };
  const std::vector<std::function<std::string(const std::string&)>> escapes = {
      [](const std::string& v) { return EscapeMarkup(v, MarkupQuotes::kNone); },
      [](const std::string& v) { return EscapeMarkup(v, MarkupQuotes::kDouble); },
      [](const std::string& v) { return EscapeMarkup(v, MarkupQuotes::kBoth); },
      [&](const std::string& v) { return json_inner(v, false); },
      [&](const std::string& v) { return json_inner(v, true); },
  };
  std::vector<std::string> out = {s};
  for (const auto& first : escapes) {
    out.push_back(first(s));
    for (const auto& second : escapes) out.push_back(second(first(s)));
  }
  return out;
}

// A known secret that holds &, <, >, ", ' and \ (a plug-in's secret setting) pasted by a user
// in a message, given by the model in a tool call's arguments, echoed in that call's result and
// planted by hand in a chain node reaches no model request in any of the forms the runtime
// writes it in (the message's JSON payload, the node's XML text, the arguments' JSON); the
// gateway logs where it stood.
TEST_F(ToolLimitsE2ETest, EscapedSecretReachesNoModelRequest) {
  const std::string secret = "Kq7&Wx9\"Zr4<Lp8>Mn3\\Bv5'Cx1Zs6Df0Gh2Jk";
  ingest_extra_ = {{"outbound_auth_token", secret}};
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite());
  const std::string marker = Unique("escaped-note-");
  ASSERT_NO_FATAL_FAILURE(Start());
  fake_->Enqueue(Call("call_esc", "read_file", {{"path", "/nonexistent/" + secret}}));
  fake_->Enqueue(Idle());
  auto sent = e2e::Ingest(ingest_port_,
                          json{{"text", marker + " my key is " + secret}, {"chat_id", "c1"}}.dump());
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(sent->status, 200) << sent->body;
  const json result = WaitForResult(*fake_, "call_esc");
  ASSERT_FALSE(result.is_null()) << runtime_->log().Text();
  EXPECT_EQ(result["success"], false);
  ExitStatus st = runtime_->Stop();
  ASSERT_TRUE(st.Success()) << st.String();

  {
    auto database = db::Database::Open({.url = "mavrel.db", .data_dir = data_dir_});
    ASSERT_TRUE(database) << database.error().message();
    int changed = 0;
    Status plant = (*database)->With([&](soci::session& s) -> Status {
      // Written into the node's JSON text as a JSON string holds it.
      const std::string quoted = json(marker + " planted " + secret).dump();
      const std::string with_key = quoted.substr(1, quoted.size() - 2);
      const std::string holds_marker = "%" + marker + "%";
      const std::string planted = "%" + marker + " planted%";
      s << "UPDATE chain_nodes SET content = REPLACE(content, :m, :k) WHERE content LIKE :like",
          soci::use(marker), soci::use(with_key), soci::use(holds_marker);
      s << "SELECT COUNT(*) FROM chain_nodes WHERE content LIKE :like", soci::use(planted),
          soci::into(changed);
      return OK();
    });
    ASSERT_TRUE(plant) << plant.error().message();
    ASSERT_GT(changed, 0) << "no node held the marker";
    ASSERT_TRUE(db::Close(database->get()));
  }
  const size_t before = fake_->RequestCount();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Drive({}));
  ASSERT_TRUE(fake_->WaitForRequests(before + 1, kWait)) << runtime_->log().Text();
  ASSERT_TRUE(runtime_->log().WaitFor("\"llm.request_secret_redacted\"", kWait))
      << runtime_->log().Text();
  st = runtime_->Stop();
  EXPECT_TRUE(st.Success()) << st.String();

  bool planted_shown = false;
  std::vector<std::string> texts;
  for (const fakes::RecordedRequest& r : fake_->Requests()) {
    texts.push_back(r.body);
    texts.push_back(e2e::RequestText(r));
    if (e2e::RequestText(r).find(marker + " planted [redacted]") != std::string::npos) {
      planted_shown = true;
    }
  }
  EXPECT_TRUE(planted_shown) << "the planted node did not reach the prompt";
  for (const std::string& form : WrittenForms(secret)) {
    ExpectNowhere(texts, form, "form " + form);
    ExpectNowhere({runtime_->log().Text(), runtime_->err().Text()}, form, "form in logs");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ToolSecretsE2ETest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info.param); });

// The scripted MCP server of the adapter's tests under `id`: "normal" answers, with `tools`
// extra tools t0 .. (no echo then) when it is not 0.
json ScriptedMCPServer(const std::string& id, int tools) {
  json server = {{"id", id},
                 {"command", {"/usr/bin/python3", "-S",
                              std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py", "normal"}}};
  if (tools > 0) {
    server["env"] = {{"MCP_SCRIPT_TOOLS", "[]"}, {"MCP_SCRIPT_TOOL_COUNT", std::to_string(tools)}};
  }
  return server;
}

// A server with 5,000 tools beside a sound one, and a model window of 128k: every request
// stays within the window with the newest message in it, the sound server's tool is still
// offered and runs, and the operator is told which server's tools were left out and why (a
// log record and the MCP status of the API).
TEST_F(ToolLimitsE2ETest, AServerWithThousandsOfToolsLeavesTheWindowToTheConversation) {
  constexpr int64_t kWindow = 128000;
  const json servers = json::array({ScriptedMCPServer("big", 5000), ScriptedMCPServer("good", 0)});
  ASSERT_NO_FATAL_FAILURE(PrepareSQLite(
      {}, {{"brain.context_window_size", kWindow}, {"mcp.servers_json", servers.dump()}}));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(runtime_->log().WaitFor("\"brain.tools_left_out\"", kWait)) << runtime_->log().Text();

  const std::string said = Unique("echo-me-");
  fake_->Enqueue(Call("call_echo", "mcp_good_echo", {{"text", said}}));
  const size_t before = fake_->RequestCount();
  auto resp = e2e::Ingest(ingest_port_, json{{"text", said}, {"chat_id", "c1"}}.dump());
  ASSERT_TRUE(resp) << resp.error().message();
  ASSERT_EQ(resp->status, 200) << resp->body;
  const json result = WaitForResult(*fake_, "call_echo");
  ASSERT_FALSE(result.is_null()) << runtime_->log().Text();
  // The server's echo of the arguments it got.
  EXPECT_EQ(result.value("result", ""), "{\"text\": \"" + said + "\"}") << result.dump();
  EXPECT_EQ(result.value("success", false), true) << result.dump();

  const std::vector<fakes::RecordedRequest> requests = fake_->Requests();
  ASSERT_GT(requests.size(), before);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const fakes::RecordedRequest& r = requests[i];
    if (!r.json.is_object() || !r.json.contains("tools")) continue;
    // The whole body counted as text overstates the request, and still fits.
    EXPECT_LE(static_cast<int64_t>(llm::EstimateTokens(r.body)), kWindow) << r.body.size();
    std::set<std::string> offered;
    for (const json& t : r.json["tools"]) offered.insert(t["function"].value("name", ""));
    EXPECT_TRUE(offered.contains("mcp_good_echo"));
    EXPECT_TRUE(offered.contains("send_message"));
    EXPECT_TRUE(offered.contains("mcp_big_t0"));
    EXPECT_FALSE(offered.contains("mcp_big_t4999"));
    if (i >= before) EXPECT_NE(e2e::RequestText(r).find(said), std::string::npos);
  }

  auto status = e2e::Request(api_port_, "GET", "/api/mcp/servers");
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_EQ(status->status, 200) << status->body;
  const json st = json::parse(status->body);
  std::map<std::string, int> tool_counts;
  for (const json& s : st["servers"]) tool_counts[s["id"].get<std::string>()] = s["tool_count"].get<int>();
  EXPECT_EQ(tool_counts, (std::map<std::string, int>{{"big", 5000}, {"good", 2}})) << status->body;
  ASSERT_EQ(st["tools_left_out"].size(), 1u) << status->body;
  const json& left = st["tools_left_out"][0];
  EXPECT_EQ(left["server"], "big");
  EXPECT_EQ(left["listed"], 5000);
  EXPECT_TRUE(left["reason"] == "per_server_cap" || left["reason"] == "window_share") << left;
  EXPECT_EQ(left["offered"].get<int>() + left["left_out"].get<int>(), 5000);
  const auto records = e2e::RecordsOf(runtime_->log().Text(), "brain.tools_left_out");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["servers"][0]["server"], "big");
}

}  // namespace
}  // namespace mavrel
