// The skill glue through the running application: an agent-aware in-process plug-in runs
// manage_skill with the executor it is handed; the persisted state is restored by a second run.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/app/application.h"
#include "src/app/application_internal.h"
#include "src/app/log_records_testing.h"
#include "src/base/temp_dir.h"
#include "src/base/utf8.h"
#include "src/config/manager.h"
#include "src/context/chain_store.h"
#include "src/logging/logging.h"
#include "src/plugins/runtime_plugin.h"
#include "src/tools/registry.h"
#include "src/tools/skill_manager.h"
#include "src/tools/tool.h"

namespace mavrel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using app::testing::Records;

// Keeps what the brain phase hands an agent-aware plug-in.
class AgentPeek final : public plugins::RuntimePTPlugin,
                        public plugins::RuntimeAgentAwarePlugin,
                        public plugins::RuntimeToolAwarePlugin {
 public:
  json Manifest() const override {
    return {{"id", "agentpeek"}, {"name", "AgentPeek"}, {"version", "1.0.0"}, {"type", "pt"}};
  }
  // The configuration and life-cycle hooks do nothing; the plug-in exists only to receive what the
  // two wiring calls below hand over.
  void SetRuntimeConfig(const json&) override {}
  Status Start(const Context&) override { return OK(); }
  Status Stop(const Context&) override { return OK(); }
  void Wire(perception::PerceptionManager*, perception::TransmissionManager*) override {}
  // Keeps the raw pointers without owning them, so the tests use them only inside WithRunningApp's
  // body, while the application is still running.
  void WireAgentRuntime(context::ChainManager* c, spine::RoutingTable*, plugins::ChildChainSpawner* s,
                        spine::EventBus*, plugins::InProcessRuntimeCapabilities caps) override {
    chains = c;
    spawner = s;
    skill_manager = caps.skill_manager;
  }
  // For calls whose executor must succeed. That is separate from the tool's own success flag,
  // which the caller checks. On an error the expectation fails and a default result is returned,
  // so the test goes on.
  tools::ToolResult Skill(const json& args, const std::string& chain_id) {
    auto r = skill_manager(Context::Background(), args, tools::ToolContext{.chain_id = chain_id});
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : tools::ToolResult{};
  }
  void SetToolRegistry(tools::Registry* r) override { registry = r; }
  tools::Registry* registry = nullptr;
  context::ChainManager* chains = nullptr;
  plugins::ChildChainSpawner* spawner = nullptr;
  plugins::SkillManagerExecutor skill_manager;
};

// Both runs of a test share this fixture's directory and bootstrap, which is how the second run
// finds what the first one stored.
class SkillGlueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boot_ = config::DefaultBootstrap();
    boot_.database_url = "mavrel.db";
    boot_.data_dir = dir_.File("data");
    boot_.log_format = "json";
    boot_.hooks_config = "";
    boot_.skills_dir = dir_.File("skills-builtin");
    boot_.plugins_dir = dir_.File("plugins");
    boot_.api_host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel test runs don't collide.
    boot_.api_port = 0;
    Skill("alpha", "---\nname: alpha\ndescription: First\n---\nAlpha body\n");
    Skill("beta", "---\nname: beta\ndescription: Second\n---\nBeta body\n");
    // The "context: fork" line is what sets this skill apart from the other two: activating it
    // starts a child chain.
    Skill("forky", "---\nname: forky\ndescription: Apart\ncontext: fork\n---\nFork body\n");
  }
  void Skill(const std::string& name, const std::string& text) {
    fs::create_directories(boot_.skills_dir + "/" + name);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // an application reads it.
    std::ofstream(boot_.skills_dir + "/" + name + "/SKILL.md") << text;
  }

  // Runs the application until `body` returns.
  void WithRunningApp(Records& records, const std::function<void(Application&, AgentPeek&)>& body) {
    auto peek = std::make_shared<AgentPeek>();
    auto app = Application::New(boot_);
    app->RegisterRuntimePTPlugin(peek);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Status result;
    // The runner gets its own copy of the context. It alone writes result, which is read only
    // after the join.
    std::thread runner([&, c = ctx] { result = app->Run(c); });
    bool started = records.WaitFor("app.started");
    EXPECT_TRUE(started);
    // The body is skipped when startup failed, but cancel and join still run: destroying a
    // joinable thread would end the whole test program. A failed ASSERT in the body returns only
    // from that lambda, so it gets here too.
    if (started && peek->skill_manager) body(*app, *peek);
    cancel();
    runner.join();
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }

  // The null default tells a key that was not set from an object that became empty, which the test
  // compares with {}.
  json Persisted(Application& app) {
    return app.ConfigPlaceholder()()->Get(Context::Background(), "skill.active_chain_skills", json());
  }

  TempDir dir_;
  config::Bootstrap boot_;
};

TEST_F(SkillGlueTest, PluginActivationsArePersistedAndRestored) {
  std::string main_id, other_id, child_id;
  {
    // The block ends the first run and its records before the second begins, so the later count of
    // log records starts from nothing.
    Records records;
    WithRunningApp(records, [&](Application& app, AgentPeek& peek) {
      main_id = peek.spawner->MainChainID();
      // Upper case names the same chain: the key is its canonical form.
      tools::ToolResult on = peek.Skill({{"action", "activate"}, {"names", "beta,alpha"}}, utf8::ToUpper(main_id));
      EXPECT_TRUE(on.success) << on.output;
      EXPECT_EQ(Persisted(app), (json{{main_id, {"alpha", "beta"}}}));
      // A tool failure still writes the chain's state of now.
      tools::ToolResult partly = peek.Skill({{"action", "activate"}, {"names", "ghost"}}, main_id);
      // The executor itself succeeded, as Skill checks; the failure is in the tool's result. This
      // is the path on which SkillManagerExecute still persists.
      EXPECT_FALSE(partly.success);
      EXPECT_EQ(Persisted(app), (json{{main_id, {"alpha", "beta"}}}));
      peek.Skill({{"action", "deactivate"}, {"names", "alpha,beta"}}, main_id);
      // The main chain's entry is erased, not left as an empty list.
      EXPECT_EQ(Persisted(app), json::object());

      // A fork skill runs in a real child chain of the calling one; the caller's skills do
      // not change.
      tools::ToolResult forked = peek.Skill({{"action", "activate"}, {"names", "forky"}}, main_id);
      ASSERT_TRUE(forked.success) << forked.output;
      child_id = forked.data["activated"][0].value("child_chain_id", "");
      auto child = peek.chains->GetChain(Context::Background(), child_id);
      ASSERT_TRUE(child) << child_id;
      EXPECT_EQ(child->parent_chain_id.value_or(""), main_id);
      // Both ordinary skills were deactivated above, so any tick here would come from the fork
      // having marked the caller. The empty id lists the main chain.
      tools::ToolResult listed = peek.Skill({{"action", "list"}}, "");
      EXPECT_EQ(listed.output.find("✅"), std::string::npos) << listed.output;

      // The model's own call without a chain forks under the main chain.
      tools::Args args = {{"action", "activate"}, {"names", "forky"}};
      // Goes to the registry directly, past SkillManagerExecute, so this call covers the fork
      // without the persist step. The empty tool context carries no chain id.
      auto direct = peek.registry->Execute(Context::Background(), "manage_skill", args, {});
      ASSERT_TRUE(direct.result && direct.result->success);
      auto child2 = peek.chains->GetChain(Context::Background(),
                                          direct.result->data["activated"][0].value("child_chain_id", ""));
      ASSERT_TRUE(child2);
      EXPECT_EQ(child2->parent_chain_id.value_or(""), main_id);

      // A chain id that is no UUID cannot be persisted.
      auto bad = peek.skill_manager(Context::Background(), {{"action", "activate"}, {"names", "alpha"}},
                                    tools::ToolContext{.chain_id = "not-a-chain"});
      EXPECT_FALSE(bad);

      other_id = child_id;
      // The state a restart will find: a single name as text, a key that is no UUID, and a
      // skill that no longer exists next to one that does.
      ASSERT_TRUE(app.ConfigPlaceholder()()->Set(
          Context::Background(), "skill.active_chain_skills",
          json{{main_id, "alpha"}, {"not-a-uuid", {"beta"}}, {other_id, {"ghost", "beta"}}}, "skill"));
    });
  }
  // Stops here if the first body did not run, as the ids compared below would be empty.
  ASSERT_FALSE(main_id.empty());
  Records records;
  WithRunningApp(records, [&](Application&, AgentPeek& peek) {
    auto failed = records.With("app.skills.restore_failed");
    // Exactly one record: "ghost" fails to render, while the key that is no UUID is skipped
    // silently and the bare text "alpha" is read as a list of one.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["skill"], "ghost");
    EXPECT_EQ(failed[0]["chain_id"], other_id);
    tools::ToolResult main_list = peek.Skill({{"action", "list"}}, main_id);
    EXPECT_NE(main_list.output.find("- **alpha** ✅"), std::string::npos) << main_list.output;
    // No tick before the colon means beta is known but not active here, so the "beta" under the
    // invalid key did not land on the main chain.
    EXPECT_NE(main_list.output.find("- **beta**: "), std::string::npos) << main_list.output;
    tools::ToolResult other_list = peek.Skill({{"action", "list"}}, other_id);
    // "ghost" stands before beta in the stored list, so this shows that a failed skill doesn't
    // stop the ones after it.
    EXPECT_NE(other_list.output.find("- **beta** ✅"), std::string::npos) << other_list.output;
    EXPECT_NE(other_list.output.find("- **alpha**: "), std::string::npos) << other_list.output;
    // An empty or invalid chain id means the main chain.
    tools::ToolResult fallback = peek.Skill({{"action", "list"}}, "");
    EXPECT_NE(fallback.output.find("- **alpha** ✅"), std::string::npos) << fallback.output;
  });
}

// The core is built but not run, so it has no live brain or tool registry. View, names, fork and
// executor must report that rather than crash.
TEST(SkillGlueWithoutBrainTest, ViewLookupAndForkNeedTheBrain) {
  internal::AppCore core(config::DefaultBootstrap());
  EXPECT_FALSE(internal::SkillStateView(core, "").has_value());
  auto names = internal::ActiveSkillNames(core, "");
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "brain unavailable");
  auto fork = internal::SkillForkRun(core, Context::Background(), "", "x", "p", "b", json::object());
  ASSERT_FALSE(fork);
  EXPECT_EQ(fork.error().message(), "brain unavailable");
  auto exec = internal::SkillManagerExecute(core, Context::Background(), {{"action", "list"}}, {});
  ASSERT_FALSE(exec);
  EXPECT_EQ(exec.error().message(), "tool registry unavailable");
  // Even "bad" succeeds, because the check for missing parts comes before the id is parsed. In the
  // running application above, an invalid id is an error.
  EXPECT_TRUE(internal::PersistPluginSkillState(core, Context::Background(), "bad"));
  EXPECT_TRUE(internal::RestoreActiveSkills(core, Context::Background()));
}

}  // namespace
}  // namespace mavrel::app
