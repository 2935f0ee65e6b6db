#include "src/plugins/manager.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sdk/pluginsdk/manifest.h"
#include "src/db/testing.h"
#include "src/logging/logging.h"
#include "src/models/record.h"
#include "src/plugins/manifest.h"
#include "src/plugins/supervisor.h"
#include "src/secret/cipher.h"

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An in-process plug-in whose start can be made to fail for a given configuration.
class FakePlugin : public RuntimePlugin {
 public:
  explicit FakePlugin(json manifest) : manifest_(std::move(manifest)) {}
  json Manifest() const override { return manifest_; }
  void SetRuntimeConfig(const json& config) override { config_ = config; }
  Status Start(const Context&) override {
    ++starts;
    if (fail_start || (config_.contains("bad") && config_["bad"] == true)) return Fail("start failed");
    return OK();
  }
  Status Stop(const Context&) override {
    ++stops;
    return OK();
  }
  json config_;
  int starts = 0, stops = 0;
  bool fail_start = false;

 private:
  json manifest_;
};

class ManagerTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    manager_ = Manager::New({.database = database_.get()});
  }
  models::PluginState Row(const std::string& id) { return *manager_->State(Context::Background(), id); }
  // The reason of the catalogue's refusal of a directory holding `id`, or empty.
  std::string RefusalOf(const std::string& id) {
    for (const auto& r : manager_->CatalogueErrors()) {
      if (r.id == id) return r.error;
    }
    return "";
  }

  std::unique_ptr<db::Database> database_;
  std::unique_ptr<Manager> manager_;
};

TEST_P(ManagerTest, InProcessLifeCycle) {
  Context ctx;
  FakePlugin p({{"id", "fake"}, {"trust", "builtin"},
                {"config_schema", {{"token", {{"secret", true}, {"default", "t0"}}}, {"n", {{"type", "integer"}}}}}});
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&p).has_value());
  auto row = Row("fake");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.status, "unloaded");
  EXPECT_EQ(ConfigMap(row.config), json({{"token", "t0"}}));

  ASSERT_TRUE(manager_->LoadEnabled(ctx).has_value());
  EXPECT_EQ(Row("fake").status, "loaded");
  auto cfg = manager_->Config(ctx, "fake");
  EXPECT_EQ((*cfg)["config"]["token"], std::string(kSecretMask));
  EXPECT_EQ((*cfg)["runtime_io"], false);

  // A masked value keeps the stored secret; a start failure rolls back to the old config.
  ASSERT_TRUE(manager_->UpdateConfig(ctx, "fake", {{"token", std::string(kSecretMask)}, {"n", 2}}).has_value());
  EXPECT_EQ(ConfigMap(Row("fake").config), json({{"token", "t0"}, {"n", 2}}));
  auto bad = manager_->UpdateConfig(ctx, "fake", {{"bad", true}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "start failed");
  EXPECT_EQ(Row("fake").status, "loaded");
  EXPECT_EQ(ConfigMap(Row("fake").config), json({{"token", "t0"}, {"n", 2}}));
  EXPECT_FALSE(p.config_.contains("bad"));

  ASSERT_TRUE(manager_->Disable(ctx, "fake").has_value());
  row = Row("fake");
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.status, "unloaded");
  int starts = p.starts;
  ASSERT_TRUE(manager_->LoadEnabled(ctx).has_value());
  EXPECT_EQ(p.starts, starts);  // disabled plug-ins are skipped
  p.fail_start = true;
  auto en = manager_->Enable(ctx, "fake");
  ASSERT_FALSE(en.has_value());
  row = Row("fake");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.status, "error");
  EXPECT_EQ(row.error_msg, "start failed");
  auto all = manager_->LoadEnabled(ctx);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "plugin load errors: start failed");
  auto logs = *manager_->RuntimeLogs(ctx, "fake", 0);
  EXPECT_EQ(logs.back().content, "plugin load failed: start failed");
  p.fail_start = false;
  ASSERT_TRUE(manager_->Shutdown(ctx).has_value());
  EXPECT_EQ(Row("fake").status, "unloaded");

  for (auto st : {manager_->Disable(ctx, "nope"), manager_->Enable(ctx, "nope"), manager_->Reload(ctx, "nope")}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), db::kRecordNotFound));
  }
}

// An in-process plug-in that stays loaded while its background work fails.
class ConditionPlugin : public FakePlugin, public RuntimeConditionReportingPlugin {
 public:
  using FakePlugin::FakePlugin;
  RuntimeCondition Condition() const override { return condition; }
  RuntimeCondition condition;
};

// The list tells a loaded plug-in that keeps failing in the background from one that works: its
// state and its last error, which a loaded row's stored error never holds.
TEST_P(ManagerTest, ListShowsWhatALoadedPluginIsDoing) {
  Context ctx;
  ConditionPlugin p({{"id", "cond"}, {"trust", "builtin"}});
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&p).has_value());
  ASSERT_TRUE(manager_->LoadEnabled(ctx).has_value());
  auto shown = [&]() -> json {
    auto all = manager_->List(ctx);
    EXPECT_TRUE(all.has_value());
    for (const Info& i : *all) {
      if (i.id == "cond") return json::parse(InfoToJSON(i).dump());
    }
    return nullptr;
  };
  struct Case {
    const char* what;
    RuntimeCondition condition;
    json condition_json, error_json, failures_json;
  } cases[] = {
      {"working", {}, nullptr, nullptr, nullptr},
      {"waiting for a login", {.state = "logging_in"}, "logging_in", nullptr, 0},
      {"a login that keeps failing",
       {.state = "login_failing", .last_error = "Could not resolve host: ilink.example", .failures = 4},
       "login_failing", "Could not resolve host: ilink.example", 4},
      {"polls that keep failing",
       {.state = "connection_failing", .last_error = "connection refused", .failures = 1},
       "connection_failing", "connection refused", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p.condition = c.condition;
    json row = shown();
    EXPECT_EQ(row["status"], "loaded");
    EXPECT_EQ(row.value("condition", json()), c.condition_json);
    EXPECT_EQ(row.value("error_msg", json()), c.error_json);
    EXPECT_EQ(row.value("condition_failures", json()), c.failures_json);
  }
  // A disabled plug-in does nothing in the background, whatever it last said.
  ASSERT_TRUE(manager_->Disable(ctx, "cond").has_value());
  json row = shown();
  EXPECT_EQ(row["status"], "unloaded");
  EXPECT_FALSE(row.contains("condition"));
  EXPECT_FALSE(row.contains("error_msg"));
  ASSERT_TRUE(manager_->Shutdown(ctx).has_value());
}

TEST_P(ManagerTest, ScanKeepsFirstDirectory) {
  fs::path root = fs::temp_directory_path() / ("host-scan-" + std::to_string(::getpid()) + db::testing::EngineName(GetParam()));
  fs::remove_all(root);
  auto write = [&](const fs::path& dir, const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json") << text;
  };
  write(root / "a/one", R"({"id":"one","version":"1","config_schema":{"k":{"default":1}}})");
  write(root / "a/broken", "{not json");
  write(root / "a/noid", R"({"name":"x"})");
  write(root / "b/one", R"({"id":"one","version":"2"})");
  write(root / "b/two", R"({"id":"two"})");
  fs::create_directory_symlink(root / "b", root / "a/link");
  ASSERT_TRUE(manager_->ScanAndRegister({(root / "a").string(), (root / "missing").string(),
                                         (root / "b").string()}).has_value());
  auto list = *manager_->List(Context::Background());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "one");
  EXPECT_EQ(list[0].version, "1");
  EXPECT_EQ(list[0].config, json({{"k", 1}}));
  EXPECT_EQ(list[0].trust, "external");
  EXPECT_FALSE(list[0].runtime_io);  // no bus: inert
  EXPECT_NE(RefusalOf("one"), "");
  // A rescan of the same directories changes nothing.
  ASSERT_TRUE(manager_->ScanAndRegister({(root / "a").string(), (root / "b").string()}).has_value());
  EXPECT_EQ(manager_->List(Context::Background())->at(0).version, "1");
  ASSERT_TRUE(manager_->Reload(Context::Background(), "two").has_value());
  EXPECT_EQ(Row("two").status, "unloaded");

  // A renamed directory takes its id along at the next scan; the old entry is gone from disk.
  fs::rename(root / "a/one", root / "a/one-renamed");
  write(root / "a/one-renamed", R"({"id":"one","version":"3"})");
  ASSERT_TRUE(manager_->ScanAndRegister({(root / "a").string(), (root / "b").string()}).has_value());
  EXPECT_EQ(manager_->List(Context::Background())->at(0).version, "3");
  // b/one is still refused, now as a duplicate of the renamed directory.
  EXPECT_NE(RefusalOf("one").find("a/one-renamed"), std::string::npos) << RefusalOf("one");
  fs::remove_all(root);
}

// A directory whose manifest names a built-in plug-in is refused: the built-in keeps its
// manifest, and with it its schema (what is masked and sealed) and its hooks.
TEST_P(ManagerTest, ScanRefusesTheIdOfABuiltInPlugIn) {
  FakePlugin p({{"id", "fake"}, {"trust", "builtin"},
                {"config_schema", {{"token", {{"secret", true}, {"default", "t0"}}}}}});
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&p).has_value());
  fs::path root = fs::temp_directory_path() / ("host-reserved-" + std::to_string(::getpid()) + db::testing::EngineName(GetParam()));
  fs::remove_all(root);
  fs::create_directories(root / "fake");
  std::ofstream(root / "fake" / "manifest.json") << R"({"id":"fake","version":"9"})";
  ASSERT_TRUE(manager_->ScanAndRegister({root.string()}).has_value());
  auto list = manager_->List(Context::Background());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_NE(list->at(0).version, "9");
  EXPECT_TRUE(list->at(0).config_schema.contains("token"));
  EXPECT_NE(RefusalOf("fake").find("reserved for a built-in plugin"), std::string::npos)
      << RefusalOf("fake");
  auto cfg = manager_->Config(Context::Background(), "fake");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["config"]["token"], std::string(kSecretMask));
  fs::remove_all(root);
}

// The platforms of messaging plug-ins are theirs, however the name is written; other plug-ins
// declare none.
TEST_P(ManagerTest, PlatformClaimedByMessagingPlugInsOnly) {
  FakePlugin pt({{"id", "chat"}, {"type", "pt"}, {"platform", "tg"}, {"trust", "builtin"}});
  FakePlugin peek({{"id", "peek-chat"}, {"type", "pt"}, {"platform", " Peek"}, {"trust", "builtin"}});
  FakePlugin tool({{"id", "helper"}, {"type", "tool"}, {"trust", "builtin"}});
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&pt).has_value());
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&peek).has_value());
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&tool).has_value());
  for (const auto& [platform, claimed] : std::vector<std::pair<std::string, bool>>{
           {"tg", true}, {"TG", true}, {" tg\t", true}, {"peek", true}, {"peek ", true},
           {"Peek", true}, {"PEEK", true}, {"peeks", false}, {"pe ek", false},
           {"helper", false}, {"rpc", false}, {"", false}, {"  ", false}}) {
    EXPECT_EQ(manager_->PlatformClaimed(platform), claimed) << platform;
  }
}

// Secret-flagged values are sealed in the row; plug-ins get them plain; a value stored plain
// before sealing existed is still read, and sealed at the row's next write.
TEST_P(ManagerTest, SecretConfigValuesAreSealedAtRest) {
  Context ctx;
  auto cipher = secret::Cipher::FromKey(std::string(secret::kKeySize, 'k'));
  ASSERT_TRUE(cipher.has_value());
  manager_ = Manager::New({.database = database_.get(), .cipher = cipher->get()});
  FakePlugin p({{"id", "sealed"}, {"trust", "builtin"},
                {"config_schema", {{"token", {{"secret", true}, {"default", "t0-secret"}}},
                                   {"pin", {{"secret", true}}},
                                   {"empty", {{"secret", true}, {"default", ""}}},
                                   {"mode", {{"default", "plain"}}}}}});
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&p).has_value());
  auto stored = [&] { return ConfigMap(Row("sealed").config); };
  auto opened = [&](const json& v) {
    if (!v.is_string()) {
      ADD_FAILURE() << "not sealed: " << v.dump();
      return json();
    }
    auto plain = (*cipher)->Open(v.get<std::string>());
    EXPECT_TRUE(plain.has_value());
    return plain ? json::parse(*plain) : json();
  };

  json row = stored();
  ASSERT_TRUE(row["token"].is_string());
  EXPECT_TRUE(row["token"].get<std::string>().starts_with("enc:v1:")) << row.dump();
  EXPECT_EQ(Row("sealed").config.find("t0-secret"), std::string::npos);
  EXPECT_EQ(opened(row["token"]), "t0-secret");
  EXPECT_EQ(row["empty"], "");  // nothing to hide
  EXPECT_EQ(row["mode"], "plain");

  ASSERT_TRUE(manager_->LoadEnabled(ctx).has_value());
  EXPECT_EQ(p.config_, json({{"token", "t0-secret"}, {"empty", ""}, {"mode", "plain"}}));
  EXPECT_EQ((*manager_->Config(ctx, "sealed"))["config"]["token"], std::string(kSecretMask));

  // A number is sealed too and comes back as a number; the mask keeps the stored token.
  ASSERT_TRUE(manager_->UpdateConfig(ctx, "sealed", {{"token", std::string(kSecretMask)}, {"pin", 1234}}).has_value());
  row = stored();
  EXPECT_EQ(opened(row["token"]), "t0-secret");
  EXPECT_EQ(opened(row["pin"]), 1234);
  EXPECT_EQ(p.config_["pin"], 1234);
  EXPECT_EQ(p.config_["token"], "t0-secret");

  // A row written before sealing: read plain, sealed on the next write.
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    auto r = models::Get<models::PluginState>(s, {std::string("sealed")});
    if (!r) return Fail(r.error());
    r->config = R"({"token":"legacy-token","mode":"plain"})";
    return models::Update(s, *r);
  }).has_value());
  ASSERT_TRUE(manager_->Reload(ctx, "sealed").has_value());
  EXPECT_EQ(p.config_["token"], "legacy-token");
  EXPECT_EQ((*manager_->Config(ctx, "sealed"))["config"]["token"], std::string(kSecretMask));
  ASSERT_TRUE(manager_->UpdateConfig(ctx, "sealed", {{"mode", "fast"}}).has_value());
  row = stored();
  EXPECT_EQ(opened(row["token"]), "legacy-token");
  EXPECT_EQ(row["mode"], "fast");
  EXPECT_EQ(Row("sealed").config.find("legacy-token"), std::string::npos);

  // A sealed value that does not open (another key) is handed on as stored, never dropped.
  auto other = secret::Cipher::FromKey(std::string(secret::kKeySize, 'o'));
  ASSERT_TRUE(other.has_value());
  const std::string foreign = *(*other)->Seal("\"x\"");
  ASSERT_TRUE(manager_->UpdateConfig(ctx, "sealed", {{"token", foreign}}).has_value());
  EXPECT_EQ(stored()["token"], foreign);
  EXPECT_EQ(p.config_["token"], foreign);
  ASSERT_TRUE(manager_->Shutdown(ctx).has_value());
}

// The secret-flagged values of every plug-in, plain and trimmed, whether it runs or not; a
// configuration written later is in the next list, a value that does not open is not.
TEST_P(ManagerTest, SecretValuesFollowTheRows) {
  Context ctx;
  auto cipher = secret::Cipher::FromKey(std::string(secret::kKeySize, 'k'));
  ASSERT_TRUE(cipher.has_value());
  manager_ = Manager::New({.database = database_.get(), .cipher = cipher->get()});
  FakePlugin p({{"id", "keyed"},
                {"trust", "builtin"},
                {"config_schema",
                 {{"token", {{"secret", true}, {"default", "t0-first-token"}}},
                  {"pin", {{"secret", true}}},
                  {"mode", {{"default", "plain-mode-value"}}}}}});
  FakePlugin off(
      {{"id", "off"},
       {"trust", "builtin"},
       {"config_schema", {{"key", {{"secret", true}, {"default", "  off-plugin-key "}}}}}});
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&p).has_value());
  ASSERT_TRUE(manager_->RegisterRuntimePlugin(&off).has_value());
  ASSERT_TRUE(manager_->Disable(ctx, "off").has_value());
  using Values = std::vector<std::string>;
  EXPECT_EQ(manager_->SecretValues(ctx), (Values{"off-plugin-key", "t0-first-token"}));

  ASSERT_TRUE(manager_->UpdateConfig(ctx, "keyed", {{"token", "t1-later-token"}, {"pin", 987654}})
                  .has_value());
  EXPECT_EQ(manager_->SecretValues(ctx), (Values{"987654", "off-plugin-key", "t1-later-token"}));

  auto other = secret::Cipher::FromKey(std::string(secret::kKeySize, 'o'));
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(
      manager_->UpdateConfig(ctx, "keyed", {{"token", *(*other)->Seal("\"x\"")}}).has_value());
  EXPECT_EQ(manager_->SecretValues(ctx), (Values{"987654", "off-plugin-key"}));
  ASSERT_TRUE(manager_->Shutdown(ctx).has_value());
}

// Only regular files of at most 1 MiB are read as manifests: a FIFO would block the start for
// ever, a link to /dev/zero would read until memory runs out. Each is refused with its path and
// the other plug-ins of the directory load.
TEST_P(ManagerTest, ScanRefusesManifestsThatAreNotSmallRegularFiles) {
  fs::path root = fs::temp_directory_path() /
                  ("host-hostile-" + std::to_string(::getpid()) + db::testing::EngineName(GetParam()));
  fs::remove_all(root);
  for (const char* d : {"a-fifo", "b-zero", "c-big", "d-good"}) fs::create_directories(root / d);
  ASSERT_EQ(::mkfifo((root / "a-fifo/manifest.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root / "b-zero/manifest.json");
  std::ofstream(root / "c-big/manifest.json")
      << R"({"id":"big",)" << std::string(pluginsdk::kMaxManifestBytes, ' ') << R"("x":1})";
  std::ofstream(root / "d-good/manifest.json") << R"({"id":"good"})";

  std::mutex mu;
  std::string logs;
  logging::TEST_SetSink([&](std::string_view record) {
    std::lock_guard lock(mu);
    logs += record;
  });
  Status st = manager_->ScanAndRegister({root.string()});
  logging::TEST_SetSink(nullptr);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto list = *manager_->List(Context::Background());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "good");
  for (const std::string& want :
       {"read " + (root / "a-fifo/manifest.json").string() + ": not a regular file",
        "read " + (root / "b-zero/manifest.json").string() + ": not a regular file",
        "read " + (root / "c-big/manifest.json").string() + ": larger than 1048576 bytes"}) {
    EXPECT_NE(logs.find(want), std::string::npos) << want << "\n" << logs;
  }
  fs::remove_all(root);
}

// Once the child is reaped its pid, and so the id of its process group, may name other
// processes: a stop never signals a reaped child nor its group. The child here leaves a member
// in its group and exits before the handshake; the stop that follows must not kill that member.
TEST(SupervisorTest, StopNeverSignalsTheGroupOfAReapedChild) {
  fs::path dir = fs::temp_directory_path() / ("host-reaped-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The member is re-parented to this process, so its end can be read here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto bus = pluginbus::Server::New();
  RuntimeConsole console(nullptr);
  SupervisorTimeouts timeouts;
  timeouts.unload = std::chrono::milliseconds(500);
  timeouts.stop_grace = std::chrono::milliseconds(500);
  pid_t member = 0;
  {
    ManagedSupervisor sup(bus.get(), &console, timeouts);
    auto m = NormalizeManifest(
        {{"id", "orphan"}, {"trust", "builtin"},
         {"command", {"/bin/sh", "-c", "sleep 60 & echo $! > member.pid; exit 0"}}},
        dir.string());
    ASSERT_TRUE(m.has_value());
    Status st = sup.Start(Context::Background(), *m, json::object());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().message().starts_with("wait hello for plugin orphan: process exited"))
        << st.error().message();
    std::ifstream(dir / "member.pid") >> member;
    ASSERT_GT(member, 0);
    pid_t child = 0;
    for (const auto& e : console.List("orphan", 0)) {
      if (e.content.starts_with("process started (pid ")) child = std::stoi(e.content.substr(21));
    }
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(member) + "/stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0, group = 0;
    fields >> state >> ppid >> group;
    EXPECT_EQ(group, child) << "the fixture's member must share the child's group";
    ::kill(member, SIGTERM);  // also ends the standard-error reader of the supervisor
  }
  int status = 0;
  ASSERT_EQ(::waitpid(member, &status, 0), member);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM) << "the stop signalled the group of a reaped child";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Engines, ManagerTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::plugins
