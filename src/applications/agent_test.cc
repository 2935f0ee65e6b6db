/*
 * Exercises the manager's agent-facing operations against packages written to a temporary
 * directory, whose command is a Python script that plays the application. The fixture gives each
 * of its tests a fresh registry, hook dispatcher and manager, and scans the package root before
 * the test body runs. The tests then open, call and close instances, switch applications off to
 * check the refusals, and wait for the watcher to find a new package. A separate table test covers
 * whitespace folding without a manager.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/applications/manager.h"
#include "src/base/temp_dir.h"
#include "src/hook/dispatcher.h"
#include "src/tools/registry.h"

namespace mavrel::applications {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string FakeApp() { return std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/fake_app.py"; }

// Writes a package directory named after the id with its manifest inside. The packages share one
// script and differ in id, name and config. The unnamed stream closes at the end of the statement,
// so the manifest is complete on disk before a following Scan.
void PutApp(const fs::path& root, const std::string& id, const std::string& name,
            json config = json::object()) {
  fs::create_directories(root / id);
  std::ofstream(root / id / "application.json")
      << json{{"id", id},
              {"name", name},
              {"description", "keeps notes"},
              {"keywords", {"notes", "memo"}},
              {"command", {"/usr/bin/python3", "-S", FakeApp(), "notes"}},
              {"config", config}}
             .dump();
}

class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(tmp_.path()) / "apps";
    PutApp(root_, "notes", "Notes");
    ManagerOptions o;
    o.roots = {{root_.string(), "builtin"}};
    o.user_root = (fs::path(tmp_.path()) / "user").string();
    o.tools = &registry_;
    o.hooks = &hooks_;
    o.open_timeout = std::chrono::seconds(20);
    manager_ = std::make_unique<Manager>(std::move(o));
    ASSERT_TRUE(manager_->Scan(Context::Background()).has_value());
  }
  // Destroys the manager while the registry and the dispatcher, to which it holds raw pointers,
  // still exist. Its place as the last member gives the same order without this call.
  void TearDown() override { manager_.reset(); }

  TempDir tmp_;
  fs::path root_;
  tools::Registry registry_;
  hook::Dispatcher hooks_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(AgentFixture, PromptBlockAndVisibility) {
  Manager& m = *manager_;
  // With nothing open there is no heading either.
  EXPECT_EQ(m.ContextForChain("chain-a"), "");
  auto opened = m.AgentOpen(Context::Background(), "chain-a", "notes", std::nullopt);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ((*opened)["usage"],
            "The instance tool schemas will appear in the next dynamic context. Call them "
            "through CallApplicationTool using the full AppID.Instance.ToolName.");
  EXPECT_EQ((*opened)["instance"]["instance_id"], "notes.1");
  // The padded chain id must find the same instance, since ContextForChain trims it. The literal
  // also pins the order: notes.1.search comes before notes.1.state because the qualified names are
  // sorted.
  EXPECT_EQ(m.ContextForChain(" chain-a "),
            "## 已打开 App 实例工具\n\n"
            "以下 Schema 仅属于当前思维链。调用时必须使用 CallApplicationTool(name=完整工具名, "
            "arguments=参数对象)，不要把完整工具名当作顶层工具直接调用。\n\n"
            "### notes.1 (Notes)\n"
            "- notes.1.search: Application Notes instance 1: Search the notes. By text.\n"
            "  arguments_schema: {\"properties\":{\"query\":{\"description\":\"What to look "
            "for\",\"type\":\"string\"}},\"required\":[\"query\"],\"type\":\"object\"}\n"
            "- notes.1.state: Application Notes instance 1: What this instance saw.\n"
            "  arguments_schema: {\"properties\":{},\"required\":[],\"type\":\"object\"}");
  EXPECT_EQ(m.ContextForChain("chain-b"), "");

  // The rows run in order on one manager. The last one leaves applications off, which the check
  // after the loop relies on. OpenApplication appears with both settings to show that the switch
  // alone changes the answer, while read_file stays visible under both.
  struct Case {
    std::string name, source;
    bool on, want;
  } cases[] = {
      {"notes.1.search", tools::kSourceApplication, true, false},
      {"OpenApplication", tools::kSourceInProcess, true, true},
      {"read_file", tools::kSourceInProcess, true, true},
      {"OpenApplication", tools::kSourceInProcess, false, false},
      {"CallApplicationTool", tools::kSourceInProcess, false, false},
      {"read_file", tools::kSourceInProcess, false, true},
  };
  for (const auto& c : cases) {
    m.ApplyRuntimeConfig(Context::Background(), {.enabled = c.on});
    EXPECT_EQ(m.IsToolVisible("chain-a", {.name = c.name, .source = c.source}), c.want)
        << c.name << " " << c.on;
  }
  // Switching off closed the instance, and the block went with it.
  EXPECT_EQ(m.ContextForChain("chain-a"), "");
}

TEST_F(AgentFixture, CatalogueOperations) {
  // The key is set in the manifest and then overridden with a stored value; the listing must show
  // the mask in either case.
  PutApp(root_, "vault", "Vault", json{{"api_key", "k-1"}, {"colour", "blue"}});
  Manager& m = *manager_;
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  ASSERT_TRUE(m.UpdateSettingsConfig(Context::Background(), "vault", json{{"api_key", "stored"}}).has_value());
  auto list = m.AgentList(Context::Background(), "chain-a");
  ASSERT_TRUE(list.has_value());
  // The list is expected to put notes at index 0 and vault at index 1; the index checks below
  // depend on it.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1]["config"]["api_key"], "••••••••");

  ASSERT_TRUE(m.AgentOpen(Context::Background(), "chain-a", "notes", std::nullopt).has_value());
  // A limit of 0 must still return matches, so it does not mean "none".
  auto found = m.AgentSearch(Context::Background(), "chain-a", "notes", 0);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ((*found)[0]["id"], "notes");
  EXPECT_EQ((*found)[0]["open_instances"][0]["instance_id"], "notes.1");
  // The same application is found from another chain, but without open_instances, because
  // instances are shown only to the chain that opened them.
  auto other = m.AgentSearch(Context::Background(), "chain-b", "notes", 0);
  EXPECT_FALSE((*other)[0].contains("open_instances"));
  auto listed = m.AgentList(Context::Background(), "chain-a");
  EXPECT_EQ((*listed)[0]["open_instances"][0]["status"], "open");

  // The context carries a wrong chain id on purpose. The proxy would refuse it, so a successful
  // call shows that AgentCall puts its own chain argument in its place.
  auto call = [&](const std::string& chain, const std::string& name) {
    return m.AgentCall(Context::Background(), chain, name, json{{"query", "x"}},
                       {.chain_id = "ignored"});
  };
  EXPECT_EQ(call("chain-a", "notes.1.search").result->output, "found x");
  EXPECT_EQ(call("chain-a", "  ").result->error, "application tool name is required");
  EXPECT_EQ(call("chain-b", "notes.1.search").result->error,
            "application tool notes.1.search is not open for this chain");
  // A name that no instance owns is refused at the ownership check, before the registry is asked,
  // so it gets the same text as a foreign chain.
  EXPECT_EQ(call("chain-a", "read_file").result->error,
            "application tool read_file is not open for this chain");

  auto closed = m.AgentClose(Context::Background(), "chain-a", "notes.1");
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  EXPECT_EQ((*closed)["status"], "closed");
  EXPECT_EQ(m.ContextForChain("chain-a"), "");

  // Once off, the list is empty but still succeeds, while search, install, open, close and call
  // share one error text.
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = false});
  EXPECT_EQ(m.AgentList(Context::Background(), "chain-a")->size(), 0u);
  EXPECT_EQ(m.AgentSearch(Context::Background(), "chain-a", "notes", 0).error().message(),
            "applications are disabled");
  // The path is the package root and not a package, but the enabled check comes first, so the path
  // does not influence the error.
  EXPECT_EQ(m.AgentInstall(Context::Background(), root_.string()).error().message(),
            "applications are disabled");
  EXPECT_EQ(m.AgentOpen(Context::Background(), "chain-a", "notes", std::nullopt).error().message(),
            "applications are disabled");
  EXPECT_EQ(m.AgentClose(Context::Background(), "chain-a", "notes.1").error().message(),
            "applications are disabled");
  EXPECT_EQ(call("chain-a", "notes.1.search").result->error, "applications are disabled");
}

TEST_F(AgentFixture, WatcherCataloguesADroppedPackage) {
  Manager& m = *manager_;
  // An existing root keeps the mode its owner gave it.
  fs::permissions(root_, fs::perms(0700), fs::perm_options::replace);
  // Start must leave the mode of an existing root at the 0700 set above.
  ASSERT_TRUE(m.Start(Context::Background()).has_value());
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms(0700));
  // A package directory created first and filled afterwards.
  fs::create_directories(root_ / "late");
  PutApp(root_, "late", "Late");
  bool found = false;
  // Polls up to 200 times with 50 ms between tries, about 10 seconds at worst, and ends as soon as
  // the package is listed.
  for (int i = 0; i < 200 && !found; ++i) {
    for (const auto& info : m.ListAll()) found = found || info.id == "late";
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(found);
  ASSERT_TRUE(m.Shutdown(Context::Background()).has_value());
}

// The first row folds a newline with two spaces, and a tab, into single spaces; the second loses
// its outer whitespace; the last two must come back unchanged.
TEST(OneLineTextTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"a\n  b\tc", "a b c"}, {"  lead and trail \n", "lead and trail"}, {"", ""},
               {"one", "one"}};
  for (const auto& c : cases) EXPECT_EQ(OneLineApplicationText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace mavrel::applications
