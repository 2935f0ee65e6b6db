// Runs the built mavrel executable and ends it with SIGTERM while something is still inside the
// agent: a child chain's finish_chain held by a slow "chain.finish.pre" or "chain.finished"
// command hook, signalled at moments that put the hook's end before, during and past the
// brain's wait at shutdown. Every run exits 0 without a crash, the finish is in the database
// whole or not at all, and no process of the hook outlives the runtime.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <soci/soci.h>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/temp_dir.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/models/chain.h"
#include "src/models/record.h"
#include "src/plugins/httpapi/plugin.h"
#include "src/plugins/telegrambot/plugin.h"
#include "src/plugins/wechat/plugin.h"
#include "src/secret/cipher.h"
#include "tests/e2e/harness.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using e2e::kWait;
using nlohmann::json;

constexpr char kPurpose[] = "finish-under-sigterm";

// One runtime in a folder of its own, with its own fake model and ports.
class Row {
 public:
  Row() { Open(); }
  ~Row() {
    runtime_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Open() {
    std::string tmpl = TempDirPattern("mavrel_shutdown");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_dir_ = (dir_ / "data").string();
    for (const char* sub : {"data", "plugins", "skills", "applications", "user_applications"}) {
      fs::create_directories(dir_ / sub);
    }
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    fake_->SetDefault({.text = "空闲。",
                       .tool_calls = {{"call_idle", "idle_mode", R"({"enabled":true})"}}});
    // The child's think (its prompt names its purpose) finishes it.
    fake_->EnqueueWhen(
        [](const fakes::RecordedRequest& r) { return r.body.find(kPurpose) != std::string::npos; },
        {.text = "做完了。",
         .tool_calls = {{"call_finish", "finish_chain", R"({"result_summary":"子链的结果"})"}}});
    api_port_ = e2e::FreePort();
    ASSERT_GT(api_port_, 0);
  }

  // The fake model, every messaging plug-in off, and a hooks file whose synchronous command on
  // `event` notes its process group, marks that it began and then sleeps `hold`.
  void Prepare(const std::string& event, const std::string& hold) {
    auto database = db::Init(Context::Background(), "mavrel.db", "INFO", data_dir_);
    ASSERT_TRUE(database) << database.error().message();
    models::LLMChannel channel;
    models::LLMChannelModel model;
    ASSERT_NO_FATAL_FAILURE(
        e2e::PutFakeModel(**database, fake_->BaseURL() + "/v1", true, &channel, &model));
    for (const char* purpose : {"brain_thinking", "default"}) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutRoute(**database, purpose, channel.id, model.id, 2));
    }
    for (const json& m : {plugins::httpapi::Manifest(), plugins::wechat::Manifest(),
                          plugins::telegrambot::Manifest()}) {
      ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, m, json::object(), false));
    }
    ASSERT_TRUE(db::Close(database->get()));
    std::ofstream(dir_ / "hooks.yaml")
        << "hooks:\n"
        << "  - event: " << event << "\n"
        << "    timeout: 120\n"
        << "    handler:\n"
        << "      type: command\n"
        << "      command: \"echo $$ > " << (dir_ / "hook-group").string() << "; touch "
        << (dir_ / "hook-began").string() << "; sleep " << hold << "\"\n";
  }

  void Start() {
    const std::string config = e2e::WriteBootstrapFile(
        dir_, {.api_port = api_port_, .data_dir = data_dir_, .hooks_config = true});
    runtime_ = e2e::Runtime::Start(dir_.string(), config);
    ASSERT_NE(runtime_, nullptr);
    ASSERT_TRUE(runtime_->log().WaitFor("\"app.started\"", kWait)) << runtime_->log().Text();
    ASSERT_TRUE(fake_->WaitForRequests(1, kWait)) << runtime_->log().Text();
  }

  // Spawns the child, sends SIGTERM `signal_after` seconds into its hook, and checks the end.
  void Run(const std::string& event, const std::string& hold, double signal_after, bool whole) {
    ASSERT_NO_FATAL_FAILURE(Prepare(event, hold));
    ASSERT_NO_FATAL_FAILURE(Start());
    auto [status, body] = e2e::CallAPI(api_port_, "POST", "/api/chains/spawn",
                                       json{{"purpose", kPurpose}}.dump());
    ASSERT_EQ(status, 200) << body.dump();
    const std::string child = body.value("chain_id", "");
    ASSERT_FALSE(child.empty()) << body.dump();
    ASSERT_TRUE(WaitHookBegan()) << runtime_->log().Text();
    std::this_thread::sleep_for(std::chrono::duration<double>(signal_after));

    ASSERT_TRUE(runtime_->Signal(SIGTERM));
    ExitStatus st = runtime_->Wait();
    const std::string log = runtime_->log().Text();
    EXPECT_TRUE(st.Success()) << st.String() << "\n" << log << runtime_->err().Text();
    EXPECT_FALSE(fs::exists(fs::path(data_dir_) / "mavrel.crash.log")) << log;
    EXPECT_EQ(log.find("database is closed"), std::string::npos) << log;
    EXPECT_TRUE(e2e::RecordsOf(log, "brain.stop_tasks_left").empty()) << log;
    // The hook ran in a process group of its own (its shell's pid): nothing of it is left,
    // although a hook that was cut short would still be sleeping.
    pid_t group = 0;
    std::ifstream(dir_ / "hook-group") >> group;
    ASSERT_GT(group, 0);
    EXPECT_TRUE(GroupGone(group)) << "a process of the hook outlived the runtime\n" << log;

    const Finish f = ReadFinish(child);
    if (whole) {
      EXPECT_EQ(f.own, 1) << log;
      EXPECT_EQ(f.report, 1) << log;
      EXPECT_EQ(f.status, "completed");
      ASSERT_TRUE(f.result.is_object()) << log;
      EXPECT_EQ(f.result["success"], true) << f.result.dump();
    } else {
      EXPECT_EQ(f.own, 0) << log;
      EXPECT_EQ(f.report, 0) << log;
      EXPECT_EQ(f.status, "active");
      ASSERT_TRUE(f.result.is_object()) << "the cancellation was not recorded\n" << log;
      EXPECT_EQ(f.result["success"], false) << f.result.dump();
      EXPECT_NE(f.result.value("error", "").find("cancelled"), std::string::npos)
          << f.result.dump();
    }
  }

 private:
  // Whether no process of `group` is left; waits (bounded) for the killed ones to be reaped.
  static bool GroupGone(pid_t group) {
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
      if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits (bounded) for the hook's mark.
  bool WaitHookBegan() {
    for (const auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline;) {
      if (fs::exists(dir_ / "hook-began")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // What the database holds of the child's finish: its own node, the parent's report, its
  // status, and the finish call's result (null when there is none).
  struct Finish {
    int own = 0;
    int report = 0;
    std::string status;
    json result;
  };
  Finish ReadFinish(const std::string& child) {
    Finish f;
    auto database = db::Database::Open({.url = "mavrel.db", .data_dir = data_dir_});
    EXPECT_TRUE(database) << database.error().message();
    if (!database) return f;
    Status read = (*database)->With([&](soci::session& s) -> Status {
      auto nodes = models::List<models::ChainNode>(s);
      if (!nodes) return Fail(nodes.error());
      for (const models::ChainNode& n : *nodes) {
        json c = json::parse(n.content, nullptr, false);
        if (!c.is_object()) continue;
        if (c.value("event", "") == "chain.finished") {
          (n.chain_id == child ? f.own : f.report) += 1;
        }
        if (n.node_type == "tool_result" && c.value("call_id", "") == "call_finish") f.result = c;
      }
      auto chains = models::List<models::Chain>(s);
      if (!chains) return Fail(chains.error());
      for (const models::Chain& c : *chains) {
        if (c.id == child) f.status = c.status;
      }
      return OK();
    });
    EXPECT_TRUE(read) << read.error().message();
    return f;
  }

  fs::path dir_;
  std::string data_dir_;
  int api_port_ = 0;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<e2e::Runtime> runtime_;
};

// SIGTERM while finish_chain waits for its hook. The hook sleeps `hold` seconds and the signal
// comes half a second after it began: its end falls before the signal, among the first
// shutdown steps, well inside the brain's wait (10 s) or past it. Every run exits 0, writes no
// crash log, never writes into a closed database, and records the finish whole (own node,
// report, "completed", a successful result) or not at all (the child stays "active" and the
// call's result says it was cancelled). A "chain.finished" hook runs once the finish is
// written, so the finish is whole however it ends; one that holds past the wait is cancelled
// there all the same. No hook's process is left after the exit. The rows run side by side,
// each its own runtime.
TEST(ShutdownE2ETest, SIGTERMDuringAFinishHeldByItsHook) {
  struct Case {
    std::string event;
    std::string hold;
    bool whole;
  };
  const std::vector<Case> cases = {
      {"chain.finish.pre", "0.2", true},   // the hook ended before the signal
      {"chain.finish.pre", "0.6", true},   // it ends among the first shutdown steps
      {"chain.finish.pre", "3", true},     // well inside the brain's wait
      {"chain.finish.pre", "60", false},   // past it: cancelled
      {"chain.finished", "3", true},       // the after-hook ends inside the wait
      {"chain.finished", "60", true},      // past it: cancelled, the finish already written
  };
  std::vector<std::thread> rows;
  for (const Case& c : cases) {
    rows.emplace_back([c] {
      SCOPED_TRACE(c.event + " hold " + c.hold);
      Row row;
      row.Run(c.event, c.hold, 0.5, c.whole);
    });
  }
  for (std::thread& t : rows) t.join();
}

}  // namespace
}  // namespace mavrel
