/*
 * Runs the self-persona tool against a real persona manager on a temporary database, once per
 * database engine, and checks its failure paths with a stub store that holds no persona. The
 * fixture writes one starting version; the tests then compare what the tool reports with what the
 * manager reads back as current. The tests without a database pin the tool's definition and
 * schema, its place in the built-in registration, and how the disabled-tools setting is parsed and
 * applied.
 */
#include "src/tools/persona_tool.h"

#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/tools/builtin.h"

namespace mavrel::tools {
namespace {

using nlohmann::json;

class PersonaToolTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    // A fatal failure in SetUp keeps the test body from running, so the tests use the manager and
    // the store without checking them.
    ASSERT_NE(database_, nullptr);
    manager_ = persona::NewManager(database_.get());
    store_ = PersonaStoreFor(manager_.get());
    // The version that merges build on. Its id is kept because the first update must report it as
    // the previous one and the table test rolls back to it.
    auto first = manager_->CreateNewVersion(Context(), {.name = "Mav",
                                                        .traits = "curious",
                                                        .speaking_style = "brief",
                                                        .values = "honesty",
                                                        .changed_by = "api"});
    ASSERT_TRUE(first);
    first_id_ = first->id;
  }
  // Dereferences the result unchecked, which relies on Execute reporting refusals inside the
  // result and not as an outcome error. A new tool per call is enough because the tool keeps no
  // state.
  ToolResult Run(const json& args) {
    SelfPersonaTool tool(store_.get());
    return *tool.Execute(Context(), args, ToolContext{}).result;
  }
  // Needs a current version to exist, which SetUp has made sure of; the result is dereferenced
  // without a check.
  models::PersonaVersion Current() { return *manager_->GetCurrent(Context()); }

  // Declared in order of dependence: the store uses the manager and the manager uses the database,
  // so destruction in reverse order frees each user before what it uses.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<persona::Manager> manager_;
  std::unique_ptr<PersonaStore> store_;
  std::string first_id_;
};

TEST_P(PersonaToolTest, MergeKeepsUnnamedFields) {
  ToolResult r = Run({{"traits", "bold"}});
  ASSERT_TRUE(r.success) << r.error;
  const models::PersonaVersion now = Current();
  EXPECT_EQ(r.output, "persona updated to version " + now.id);
  // Compares the whole object, so an extra member in the data fails the test as well as a wrong
  // one.
  EXPECT_EQ(r.data, (json{{"new_persona_id", now.id},
                          {"previous_persona_id", first_id_},
                          {"applied_mode", "merge"}}));
  EXPECT_EQ(now.name, "Mav");
  EXPECT_EQ(now.traits, "bold");
  EXPECT_EQ(now.speaking_style, "brief");
  EXPECT_EQ(now.values, "honesty");
  EXPECT_EQ(now.change_reason, "internal self persona update (merge)");
  EXPECT_EQ(now.changed_by, "tool:self_update_persona");
  // The new version points back to the one it was merged from, which keeps the chain of versions
  // traceable.
  EXPECT_EQ(now.supersedes_persona_id, first_id_);
}

// All cases share one database, so each successful one is rolled back before the next. Without
// that, the traits left by the extra traits object would still be there when the empty object case
// expects plain "curious".
TEST_P(PersonaToolTest, ModesExtraTraitsAndReasons) {
  // The mode is trimmed but matched by exact case: " replace " selects replace and is refused for
  // its missing traits, while "REPLACE" falls back to merge and keeps "curious". An empty extra
  // object adds nothing, but an empty list is still appended as "[]". A blank name is refused and
  // does not count as unnamed.
  struct Case {
    const char* name;
    json args;
    std::string traits;  // expected new traits, or "ERR " + the error
    std::string reason;
    std::string mode;
  } cases[] = {
      {"upper-case mode is merge", {{"mode", "REPLACE"}, {"reason", "mine"}}, "curious", "mine", "merge"},
      {"unknown mode", {{"mode", "swap"}}, "curious", "internal self persona update (merge)", "merge"},
      {"extra traits object", {{"extra_traits", {{"humor", "dry"}}}},
       "curious\n额外特征: {\"humor\":\"dry\"}", "internal self persona update (merge)", "merge"},
      {"empty extra object", {{"extra_traits", json::object()}}, "curious",
       "internal self persona update (merge)", "merge"},
      {"empty extra list", {{"extra_traits", json::array()}}, "curious\n额外特征: []",
       "internal self persona update (merge)", "merge"},
      {"blank name", {{"name", "   "}}, "ERR name is required", "", ""},
      {"replace needs every field", {{"mode", " replace "}, {"name", "N"}}, "ERR traits is required", "", ""},
      {"replace", {{"mode", "replace"}, {"name", "N"}, {"traits", "t"}, {"speaking_style", "s"},
                   {"values", "v"}}, "t", "internal self persona update (replace)", "replace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because earlier cases and their rollbacks have written to the same
    // store.
    const std::string before = Current().id;
    ToolResult r = Run(c.args);
    // The prefix marks a case that expects a refusal; the tool's error "name is required" is
    // compared as "ERR name is required". Reason and mode are not looked at for such cases.
    if (c.traits.starts_with("ERR ")) {
      EXPECT_FALSE(r.success);
      EXPECT_EQ("ERR " + r.error, c.traits);
      EXPECT_EQ(Current().id, before);  // nothing written
      continue;
    }
    ASSERT_TRUE(r.success) << r.error;
    const models::PersonaVersion now = Current();
    EXPECT_EQ(now.traits, c.traits);
    EXPECT_EQ(now.change_reason, c.reason);
    EXPECT_EQ(r.data["applied_mode"], c.mode);
    EXPECT_EQ(r.data["previous_persona_id"], before);
    // Reset to the first version's fields for the next case.
    ASSERT_TRUE(manager_->RollbackTo(Context(), first_id_, "test"));
  }
}

// The name generator puts the engine into each test name, so a failure shows which engine it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Engines, PersonaToolTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

// A store whose read fails and whose write marks the test as failed, which proves that the tool
// stops after an unsuccessful read.
class NoPersona final : public PersonaStore {
 public:
  Result<models::PersonaVersion> GetCurrent(const Context&) override { return Fail("record not found"); }
  Result<models::PersonaVersion> CreateNewVersion(const Context&,
                                                  const persona::NewVersionParams&) override {
    // ADD_FAILURE records the failure and carries on, so the method still has to return something.
    ADD_FAILURE() << "nothing may be written";
    return Fail("no");
  }
};

TEST(PersonaTool, FailuresWithoutAPersona) {
  EXPECT_EQ(SelfPersonaTool(nullptr).Execute(Context(), json::object(), {}).result->error,
            "persona manager unavailable");
  NoPersona none;
  EXPECT_EQ(SelfPersonaTool(&none).Execute(Context(), json::object(), {}).result->error,
            "record not found");
  EXPECT_EQ(CompactExtraTraits(nullptr), "");
  const json null_value;
  EXPECT_EQ(CompactExtraTraits(&null_value), "");
  const json html = {{"k", "<&>"}};
  EXPECT_EQ(CompactExtraTraits(&html), R"({"k":"\u003c\u0026\u003e"})");
}

TEST(PersonaTool, DefinitionAndBuiltinRegistration) {
  const ToolDefinition def = SelfPersonaTool(nullptr).Definition();
  EXPECT_EQ(def.name, "update_self_persona");
  EXPECT_TRUE(def.internal);
  EXPECT_EQ(def.description, "更新自己的名字与性格特征（内部工具，写入追加版本，支持 merge/replace）。");
  // The expected schema is parsed and dumped again, so its line breaks and member order in the
  // source do not matter, while the order inside arrays does.
  EXPECT_EQ(ParametersSchema(def.parameters).dump(),
            json::parse(R"({"type":"object","required":[],"properties":{
              "mode":{"type":"string","description":"更新模式：merge=部分更新，replace=全量替换核心字段",
                      "enum":["merge","replace"],"default":"merge"},
              "name":{"type":"string","description":"名字"},
              "traits":{"type":"string","description":"性格特征"},
              "speaking_style":{"type":"string","description":"说话风格"},
              "values":{"type":"string","description":"核心价值观"},
              "extra_traits":{"type":"object","description":"额外人格特征（兼容旧参数，会合并进 traits）"},
              "reason":{"type":"string","description":"更新原因（可选）"}}})").dump());

  // Without a persona store the tool is left out and registration goes on.
  Registry empty;
  ASSERT_TRUE(RegisterBuiltinTools(empty, {}));
  EXPECT_EQ(empty.Get("update_self_persona"), nullptr);
  // Registration asks only for a store that is not null; one without a persona will do.
  NoPersona store;
  Registry registry;
  ASSERT_TRUE(RegisterBuiltinTools(registry, {.persona = &store}));
  EXPECT_TRUE(registry.IsEnabled("update_self_persona"));

  // A registration error stops the built-in registration and is returned.
  class Squatter final : public Tool {
   public:
    // Claims the persona tool's name under a different source, so the name is already taken when
    // the built-in tools are registered.
    ToolDefinition Definition() const override {
      return {.name = "update_self_persona", .source = kSourceMCP};
    }
    Outcome Execute(const Context&, const Args&, const ToolContext&) override { return {}; }
  };
  Registry taken;
  ASSERT_TRUE(taken.Register(std::make_shared<Squatter>()));
  EXPECT_FALSE(RegisterBuiltinTools(taken, {.persona = &store}));
}

// Items are trimmed and blank ones dropped, but order and duplicates stay: "b,a,b" gives three
// items.
TEST(DisabledTools, SettingParsing) {
  struct Case {
    const char* setting;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" read_file , ,write_file,", {"read_file", "write_file"}},
      {",,,", {}},
      {"\tterminal\n", {"terminal"}},
      {"b,a,b", {"b", "a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitConfigCSV(c.setting), c.want) << c.setting;

  Registry r;
  // The registry holds no tools here, so names are recorded as disabled whether or not such a tool
  // is registered, and they are listed in sorted order.
  ApplyDisabledTools(r, " read_file , ,write_file, ghost");
  EXPECT_EQ(r.DisabledNames(), (std::vector<std::string>{"ghost", "read_file", "write_file"}));
  // Applying a setting replaces the earlier set and does not add to it, so an empty setting clears
  // the list.
  ApplyDisabledTools(r, "");
  EXPECT_TRUE(r.DisabledNames().empty());
}

}  // namespace
}  // namespace mavrel::tools
