#include "src/tools/builtin.h"

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/tools/terminal_session.h"

namespace mavrel::tools {
namespace {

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
                                             "file_writer", "edit_file", "update_self_persona"}));
  auto* term = dynamic_cast<TerminalSessionTool*>(tools[0].get());
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->Config().preview_chars, 77);
  EXPECT_EQ(term->Config().save_dir, dir.path());

  Registry registry;
  ASSERT_TRUE(RegisterBuiltinTools(registry, deps));
  for (const std::string& name : names) EXPECT_TRUE(registry.IsEnabled(name)) << name;
}

}  // namespace
}  // namespace mavrel::tools
