// manage_skill on real SKILL.md fixtures, the real skill registry and the real hook dispatcher;
// the chain's run state is a table of the test.
#include "src/tools/skill_manager.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/hook/dispatcher.h"
#include "src/skills/registry.h"

namespace mavrel::tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One chain's run state as the tool sees it.
struct FakeChain {
  std::map<std::string, std::string> skills;
  std::map<std::string, SkillsExecutionPolicy> policies;
  std::vector<std::string> seen_ids;
};

// Each test starts with four skills on disk, a registry that has scanned them and an empty state
// table. The tool reaches the chains only through the getter made in MakeTool, so tests can both
// seed and inspect chains_ directly.
class SkillManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A directory named "builtin" holds skills whose shell injections run.
    root_ = dir_.File("builtin");
    // Two hooks and a shell injection: the rendered body is "Alpha body injected" only if the
    // command has really run.
    Skill("alpha", "---\nname: alpha\ndescription: First skill\nallowed-tools: [shell]\nmodel: m1\n"
                   "hooks:\n  - event: tool.pre_execute\n    handler: {type: command, command: 'true'}\n"
                   "  - event: tool.post_execute\n    handler: {type: command, command: 'true'}\n"
                   "---\nAlpha body !`printf injected`\n");
    // guide.txt is named in related_files and notes.md is not, yet both are expected as must-read;
    // data.csv is expected among the other resources only.
    Skill("beta", "---\nname: beta\ndescription: Second skill\nrelated_files: [guide.txt]\n---\nBeta body\n");
    std::ofstream(root_ + "/beta/guide.txt") << "read me";
    std::ofstream(root_ + "/beta/notes.md") << "# notes";
    std::ofstream(root_ + "/beta/data.csv") << "a,b";
    // The body is nothing but blanks, which Activate does not take for an active skill.
    Skill("blank", "---\nname: blank\ndescription: Nothing inside\n---\n   \n");
    // The capital in "Fork" checks that the context is compared without regard to case.
    Skill("forky", "---\nname: forky\ndescription: Runs apart\nwhen_to_use: on big jobs\ncontext: Fork\n"
                   "allowed-tools: [read_file]\n---\nFork body\n");
    // The scan has to come after the files are written, and MakeTool after the registry exists,
    // since the tool keeps the raw pointer.
    registry_ = skills::Registry::New({root_});
    ASSERT_TRUE(registry_->ScanAndRegister());
    MakeTool();
  }

  void Skill(const std::string& name, const std::string& text) {
    fs::create_directories(root_ + "/" + name);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // registry scans.
    std::ofstream(root_ + "/" + name + "/SKILL.md") << text;
  }

  void MakeTool(bool with_state = true) {
    SkillStateGetter getter;
    if (with_state) {
      getter = [this](const std::string& id) -> std::optional<SkillsChainStateView> {
        // The setters below keep this reference after the getter returns. That holds because
        // std::map does not move its elements when others are added.
        FakeChain& c = chains_[id.empty() ? "main" : id];
        c.seen_ids.push_back(id);
        // active_skills is copied, so what `set` writes is not seen in the view of the same call.
        // This is the condition under which the tool needs its own running copy.
        return SkillsChainStateView{
            .active_skills = c.skills,
            .set = [&c](const std::string& n, const std::string& b) { c.skills[n] = b; },
            .del = [&c](const std::string& n) { c.skills.erase(n); },
            .set_policy = [&c](const std::string& n, const SkillsExecutionPolicy& p) { c.policies[n] = p; },
            .del_policy = [&c](const std::string& n) { c.policies.erase(n); }};
      };
    }
    tool_ = std::make_unique<SkillManagerTool>(
        registry_.get(), getter,
        [this](const Context&, std::string_view key, const json& def) {
          auto it = settings_.find(std::string(key));
          // A key missing from the table returns the caller's default, so the tool's own defaults
          // apply unless a test fills settings_.
          return it == settings_.end() ? def : it->second;
        },
        SkillHooksFromDispatcher(&hooks_));
  }

  // Also checks on each call that bad arguments show up as a failed result and not as an error of
  // the outcome. The empty fallback keeps a missing result from being dereferenced.
  ToolResult Run(const json& args, const std::string& chain = "chain-1") {
    auto out = tool_->Execute(Context::Background(), args, {.chain_id = chain});
    EXPECT_TRUE(out.result);
    EXPECT_FALSE(out.error);
    return out.result ? *out.result : ToolResult{};
  }

  // Reads the dispatcher's own list, so it shows what is really registered and not what the tool
  // has recorded.
  std::vector<hook::HookSpec> SpecsOfScope(const std::string& scope) {
    std::vector<hook::HookSpec> out;
    for (auto& s : hooks_.Specs()) {
      if (s.scope == scope) out.push_back(s);
    }
    return out;
  }

  // Members are destroyed in reverse order: the tool goes first, then the tables, dispatcher and
  // registry it points to, and the directory last.
  TempDir dir_;
  std::string root_;
  std::unique_ptr<skills::Registry> registry_;
  hook::Dispatcher hooks_;
  std::map<std::string, json> settings_;
  std::map<std::string, FakeChain> chains_;
  std::unique_ptr<SkillManagerTool> tool_;
};

TEST_F(SkillManagerTest, DefinitionAndBadCalls) {
  ToolDefinition def = tool_->Definition();
  EXPECT_EQ(def.name, "manage_skill");
  EXPECT_TRUE(def.internal);
  EXPECT_EQ(def.source, "in-process");
  ASSERT_EQ(def.parameters.size(), 2u);
  EXPECT_EQ(def.parameters[0].enum_values, (std::vector<std::string>{"list", "activate", "deactivate"}));
  EXPECT_TRUE(def.parameters[0].required);
  EXPECT_NE(def.parameters[1].description.find("\"weather-visualizer\""), std::string::npos);

  // " Remove " comes back as "remove", which shows trimming and lower-casing; the two blanks given
  // as names are trimmed to nothing and count as missing.
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {{{"action", " Remove "}}, "unknown action: remove. Use 'list', 'activate', or 'deactivate'."},
      {{{"action", "activate"}}, "names is required for activate action."},
      {{{"action", "deactivate"}, {"names", "  "}}, "names is required for deactivate action."},
  };
  for (const Case& c : cases) {
    ToolResult r = Run(c.args);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
  }
  // With every collaborator missing, activate has to fail on the registry while list still
  // succeeds. The name "a" is needed because empty names are rejected before the registry is
  // looked at.
  SkillManagerTool bare(nullptr, nullptr, nullptr, nullptr);
  auto none = bare.Execute(Context::Background(), {{"action", "activate"}, {"names", "a"}}, {});
  EXPECT_EQ(none.result->error, "skill registry unavailable");
  auto list = bare.Execute(Context::Background(), {{"action", "list"}}, {});
  EXPECT_TRUE(list.result->success);
  EXPECT_EQ(list.result->output, "当前没有已注册的技能。");
}

TEST_F(SkillManagerTest, ListMarksTheChainsActiveSkills) {
  // Written straight into the table, without an activation, so only the listing is under test.
  chains_["chain-1"].skills["beta"] = "";  // a blank body still counts as active here
  ToolResult r = Run({{"action", "LIST"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output,
            "- **alpha**: First skill\n  path: " + root_ + "/alpha/SKILL.md\n"
            "- **beta** ✅: Second skill\n  path: " + root_ + "/beta/SKILL.md\n"
            "- **blank**: Nothing inside\n  path: " + root_ + "/blank/SKILL.md\n"
            "- **forky**: Runs apart\n  path: " + root_ + "/forky/SKILL.md");
  EXPECT_EQ(r.data["total"], 4);
  EXPECT_EQ(r.data["skills"][1]["status"], "Active");
  EXPECT_EQ(r.data["skills"][0]["status"], "Inactive");
}

TEST_F(SkillManagerTest, ActivatesWithInjectionPolicyHooksAndMustReadLines) {
  // Splits into alpha, beta, alpha. The third finds the body stored by the first within the same
  // call, hence two activated entries and one already active.
  ToolResult r = Run({{"action", "activate"}, {"names", "alpha, beta,,alpha"}});
  ASSERT_TRUE(r.success) << r.output;
  FakeChain& c = chains_["chain-1"];
  EXPECT_EQ(c.skills["alpha"], "Alpha body injected\n");
  EXPECT_EQ(c.policies["alpha"].allowed_tools, (std::vector<std::string>{"shell"}));
  EXPECT_EQ(c.policies["alpha"].model, "m1");
  EXPECT_EQ(c.policies["alpha"].skill_name, "alpha");
  EXPECT_EQ(r.data["activated"].size(), 2u);
  ASSERT_EQ(r.data["already_active"].size(), 1u);
  // The length is that of the rendered body, 20 bytes with its newline, not of the text in
  // SKILL.md.
  EXPECT_EQ(r.data["already_active"][0],
            (json{{"name", "alpha"}, {"activated", false}, {"already_active", true},
                  {"body_length", std::string("Alpha body injected\n").size()}}));
  EXPECT_EQ(r.data["paths"]["beta"], root_ + "/beta");
  // alpha has no resource files and so adds no guidance. guide.txt appears twice because it stands
  // in both of beta's lists.
  const std::string want =
      "已激活: alpha, beta\n"
      "已处于激活状态，跳过重复激活: alpha\n"
      "技能 [beta] 包含以下文档，必须使用 file_reader 逐一读取后再执行任务：\n"
      "  - " + root_ + "/beta/notes.md\n"
      "  - " + root_ + "/beta/guide.txt\n"
      "技能 [beta] 的其他资源文件（按需使用）：\n"
      "  - " + root_ + "/beta/data.csv\n"
      "  - " + root_ + "/beta/guide.txt";
  EXPECT_EQ(r.output, want);

  // The skill's hooks are registered under its scope on this chain, and go with deactivate.
  auto specs = SpecsOfScope("skill:chain-1:alpha");
  // One for each hook in alpha's front matter; the second alpha in the call took the
  // already-active path and registered nothing.
  ASSERT_EQ(specs.size(), 2u);
  for (const auto& s : specs) {
    EXPECT_EQ(s.source, "skill:alpha");
    EXPECT_EQ(s.match.chain_id, "chain-1");
  }
  // Activating again after a deactivate replaces the hooks rather than adding a second set.
  ToolResult off = Run({{"action", "deactivate"}, {"names", "alpha"}});
  EXPECT_EQ(off.output, "停用 1 个技能");
  EXPECT_TRUE(SpecsOfScope("skill:chain-1:alpha").empty());
  EXPECT_FALSE(c.skills.contains("alpha"));
  EXPECT_FALSE(c.policies.contains("alpha"));
  // Deactivation removed the stored body, so this runs a full activation instead of the
  // already-active path.
  ASSERT_TRUE(Run({{"action", "activate"}, {"names", "alpha"}}).success);
  EXPECT_EQ(SpecsOfScope("skill:chain-1:alpha").size(), 2u);
}

TEST_F(SkillManagerTest, EdgeCasesOfActivation) {
  // A blank body is never already active; only commas gives nothing at all.
  EXPECT_TRUE(Run({{"action", "activate"}, {"names", "blank"}}).success);
  ToolResult again = Run({{"action", "activate"}, {"names", "blank"}});
  EXPECT_EQ(again.data["activated"].size(), 1u);
  EXPECT_TRUE(again.data["already_active"].empty());
  // Trimming leaves ", ,", which is not empty and so passes the check for missing names; splitting
  // then drops all three blank parts.
  ToolResult commas = Run({{"action", "activate"}, {"names", " , ,"}});
  EXPECT_TRUE(commas.success);
  EXPECT_EQ(commas.output, "");
  EXPECT_TRUE(commas.data["activated"].empty());

  // An unknown skill still meets the pre hook, then fails; the others go on.
  int pre = 0;
  // Returns a modify decision on purpose: only deny and abort may stop a name, so beta must still
  // be activated. The counter reaches 2, one for each name.
  hooks_.On("skill.activate.pre", {}, [&](const Context&, const hook::Event&) {
    ++pre;
    return hook::Decision{.action = hook::Action::kModify, .modify = {{"x", 1}}};
  });
  ToolResult unknown = Run({{"action", "activate"}, {"names", "ghost,beta"}});
  EXPECT_FALSE(unknown.success);
  EXPECT_EQ(pre, 2);
  EXPECT_EQ(unknown.data["errors"], json::array({"ghost: skill ghost not found"}));
  // Only the start is compared, because the guidance lines for beta's files follow.
  EXPECT_TRUE(unknown.output.starts_with("已激活: beta\n失败: ghost: skill ghost not found")) << unknown.output;

  // A deny stops that name only.
  hooks_.On("skill.activate.pre", {.payload_filter = {{"name", "alpha"}}},
            [](const Context&, const hook::Event&) { return hook::Decision{.action = hook::Action::kDeny, .reason = "not now"}; });
  ToolResult denied = Run({{"action", "activate"}, {"names", "alpha"}});
  EXPECT_FALSE(denied.success);
  EXPECT_EQ(denied.output, "失败: alpha: denied by hook: not now");
  // The denial has to come before anything is stored on the chain.
  EXPECT_FALSE(chains_["chain-1"].skills.contains("alpha"));

  // Deactivating a skill that is not active still counts it.
  EXPECT_EQ(Run({{"action", "deactivate"}, {"names", "never"}}).output, "停用 1 个技能");
}

TEST_F(SkillManagerTest, ACallWithoutChainUsesTheMainScope) {
  // Two mappings of the empty id meet here: SkillScope names the hook scope "main", and the
  // fixture's getter picks the "main" table.
  ASSERT_TRUE(Run({{"action", "activate"}, {"names", "alpha"}}, "").success);
  EXPECT_EQ(SpecsOfScope("skill:main:alpha").size(), 2u);
  EXPECT_EQ(chains_["main"].skills["alpha"], "Alpha body injected\n");
}

TEST_F(SkillManagerTest, ForkSkillsNeedTheRunnerAndLeaveTheCallingChainAlone) {
  // No runner has been set yet, so the fork is refused with an error instead of falling back to
  // activation on the calling chain.
  ToolResult without = Run({{"action", "activate"}, {"names", "forky"}});
  EXPECT_FALSE(without.success);
  EXPECT_EQ(without.data["errors"], json::array({"forky: context:fork requires brain fork runner"}));

  // The runner copies its arguments out, as they are references that need not outlive the call.
  std::string got_chain, got_name, got_purpose, got_body;
  json got_meta;
  tool_->SetForkRunner([&](const Context&, const std::string& chain, const std::string& name,
                           const std::string& purpose, const std::string& body,
                           const json& meta) -> Result<std::string> {
    got_chain = chain, got_name = name, got_purpose = purpose, got_body = body, got_meta = meta;
    return std::string("child-9");
  });
  ToolResult forked = Run({{"action", "activate"}, {"names", "forky"}});
  ASSERT_TRUE(forked.success) << forked.output;
  EXPECT_EQ(forked.data["activated"][0]["forked"], true);
  EXPECT_EQ(forked.data["activated"][0]["child_chain_id"], "child-9");
  EXPECT_EQ(got_chain, "chain-1");
  EXPECT_EQ(got_name, "forky");
  // forky has both texts; when_to_use is preferred to the description "Runs apart".
  EXPECT_EQ(got_purpose, "Forked skill forky: on big jobs");
  EXPECT_EQ(got_body, "Fork body\n");
  // Pins the number of metadata keys, so adding or dropping one in Activate has to be matched
  // here. The context keeps its capital, as only the comparison ignores case.
  EXPECT_EQ(got_meta.size(), 11u);
  EXPECT_EQ(got_meta["context"], "Fork");
  EXPECT_EQ(got_meta["allowed_tools"], json::array({"read_file"}));
  EXPECT_EQ(got_meta["skill_dir"], root_ + "/forky");
  // The body went to the runner only; an ordinary activation would have stored it in this table.
  EXPECT_TRUE(chains_["chain-1"].skills.empty());
  EXPECT_TRUE(SpecsOfScope("skill:chain-1:forky").empty());

  // Replaces the first runner, which shows that a later call picks up the new one. The runner's
  // message is reported behind the skill's name and the step that failed.
  tool_->SetForkRunner([](const Context&, const std::string&, const std::string&, const std::string&,
                          const std::string&, const json&) -> Result<std::string> {
    return Fail("brain unavailable");
  });
  ToolResult failed = Run({{"action", "activate"}, {"names", "forky"}});
  EXPECT_EQ(failed.data["errors"], json::array({"forky: fork child chain: brain unavailable"}));
}

}  // namespace
}  // namespace mavrel::tools
