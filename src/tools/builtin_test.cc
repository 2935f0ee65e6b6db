#include "src/tools/builtin.h"

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/tools/terminal_session.h"

namespace mavrel::tools {
namespace {

// Both operations fail, which does no harm here: a non-null store is what gets
// "update_self_persona" built, and no test calls it.
class NoPersona final : public PersonaStore {
 public:
  Result<models::PersonaVersion> GetCurrent(const Context&) override { return Fail("none"); }
  Result<models::PersonaVersion> CreateNewVersion(const Context&,
                                                  const persona::NewVersionParams&) override {
    return Fail("none");
  }
};

TEST(BuiltinToolsTest, ListsTheHandsFirstInOrder) {
  TempDir dir("builtin");
  NoPersona persona;
  const BuiltinToolDeps deps{.terminal = {.save_dir = dir.path(), .preview_chars = 77},
                             .persona = &persona};
  std::vector<std::string> names;
  std::vector<std::shared_ptr<Tool>> tools = BuiltinTools(deps);
  for (const auto& t : tools) names.push_back(t->Definition().name);
  EXPECT_EQ(names, (std::vector<std::string>{"terminal", "read_file", "file_reader", "write_file",
                                             "file_writer", "edit_file", "multimodal_analyze",
                                             "update_self_persona", "fetch", "search"}));
  // The cast is needed because Config() belongs to the concrete type; index 0 relies on "terminal"
  // coming first.
  auto* term = dynamic_cast<TerminalSessionTool*>(tools[0].get());
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->Config().preview_chars, 77);
  EXPECT_EQ(term->Config().save_dir, dir.path());

  Registry registry;
  ASSERT_TRUE(RegisterBuiltinTools(registry, deps));
  for (const std::string& name : names) EXPECT_TRUE(registry.IsEnabled(name)) << name;
}

// The multimodal purpose is read once when the tools are built; a stored empty text, a value
// that is no text, and no value at all give the default purpose.
TEST(BuiltinToolsTest, MultimodalPurposeComesFromTheSetting) {
  struct Case {
    std::string name;
    // nullopt means nothing is stored, which differs from a stored JSON null; both are cases
    // below.
    std::optional<nlohmann::json> stored;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "tool_multimodal"},
      {"empty", nlohmann::json(""), "tool_multimodal"},
      {"null", nlohmann::json(nullptr), "tool_multimodal"},
      {"set", nlohmann::json("vision_team"), "vision_team"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    BuiltinToolDeps deps;
    // Captures tc by reference, so the getter must stay within this iteration, as deps and
    // registry do.
    deps.settings = [&](const Context&, std::string_view key, const nlohmann::json& fallback) {
      if (key == kMultimodalPurposeKey && tc.stored) return *tc.stored;
      return fallback;
    };
    Registry registry;
    ASSERT_TRUE(RegisterBuiltinTools(registry, deps));
    auto* tool = dynamic_cast<MultimodalAnalyzeTool*>(registry.Get("multimodal_analyze").get());
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->purpose(), tc.want);
    EXPECT_NE(registry.Get("fetch"), nullptr);
    EXPECT_NE(registry.Get("search"), nullptr);
    // deps.persona was left null, so the tool is left out.
    EXPECT_EQ(registry.Get("update_self_persona"), nullptr);
  }
}

}  // namespace
}  // namespace mavrel::tools
