/*
 * Checks the application tools against a fake catalogue that stores its latest call as JSON and
 * answers with a preset value or error. Tests build the tool list, pick a tool by name with Find,
 * execute it, then compare both the result and the recorded call. A table covers how arguments are
 * trimmed, defaulted, converted or refused, and separate tests cover the definitions, the output
 * format and a null catalogue.
 */
#include "src/tools/application_tools.h"

#include <gtest/gtest.h>

namespace mavrel::tools {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Records every call and answers with a fixed value or error.
class RecordingCatalog final : public ApplicationCatalog {
 public:
  // Records the chain id twice, from the parameter and from the context, so a test notices if only
  // one of them was trimmed.
  Tool::Outcome AgentCall(const Context&, std::string_view chain_id, std::string_view name,
                          const Args& args, const ToolContext& tc) override {
    last = {{"op", "call"}, {"chain", chain_id}, {"name", name}, {"args", args},
            {"tc_chain", tc.chain_id}};
    return {Succeeded("called"), std::nullopt};
  }
  Result<ordered_json> AgentClose(const Context&, std::string_view chain_id,
                                  std::string_view id) override {
    last = {{"op", "close"}, {"chain", chain_id}, {"instance", id}};
    return Answer();
  }
  Result<ordered_json> AgentInstall(const Context&, std::string_view path) override {
    last = {{"op", "install"}, {"path", path}};
    return Answer();
  }
  Result<ordered_json> AgentList(const Context&, std::string_view chain_id) override {
    last = {{"op", "list"}, {"chain", chain_id}};
    return Answer();
  }
  Result<ordered_json> AgentOpen(const Context&, std::string_view chain_id,
                                 std::string_view app, const std::optional<json>& config) override {
    // The text "absent" stands for an empty optional, which keeps it distinct from a config that
    // is an empty object.
    last = {{"op", "open"}, {"chain", chain_id}, {"application", app},
            {"config", config.value_or(json("absent"))}};
    return Answer();
  }
  Result<ordered_json> AgentSearch(const Context&, std::string_view chain_id,
                                   std::string_view query, int limit) override {
    last = {{"op", "search"}, {"chain", chain_id}, {"query", query}, {"limit", limit}};
    return Answer();
  }
  // The common answer of the methods that return a Result; AgentCall does not use it and succeeds
  // even when `fail` is set.
  Result<ordered_json> Answer() {
    if (fail) return Fail(Error("applications are disabled"));
    return value;
  }

  // Null until a call arrives, so a null value proves that the tool stopped before reaching the
  // catalogue.
  json last;
  bool fail = false;
  // An empty array rather than null, so the default answer prints as "[]".
  ordered_json value = ordered_json::array();
};

// Returns null for an unknown name. The tests use the pointer unchecked, so they must pass a name
// from the list.
std::shared_ptr<Tool> Find(const std::vector<std::shared_ptr<Tool>>& all, std::string_view name) {
  for (const auto& t : all) {
    if (t->Definition().name == name) return t;
  }
  return nullptr;
}

// A null catalogue is enough here, because Definition() never touches it.
TEST(ApplicationToolsTest, DefinitionsInOrder) {
  auto all = NewApplicationTools(nullptr);
  ASSERT_EQ(all.size(), 6u);
  for (size_t i = 0; i < all.size(); ++i) {
    ToolDefinition d = all[i]->Definition();
    EXPECT_EQ(d.name, kApplicationToolNames[i]);
    EXPECT_EQ(d.source, kSourceInProcess);
    // Only the first two tools, ListApplications and SearchApplications, are internal, so this
    // line depends on the registration order too.
    EXPECT_EQ(d.internal, i < 2) << d.name;
  }
  EXPECT_EQ(Find(all, "CloseApplication")->Definition().description,
            "关闭当前思维链拥有的 App 实例，终止其隔离进程并立即从后续上下文移除该实例的全部工具。"
            "完成操作后应及时关闭无用实例。");
}

TEST(ApplicationToolsTest, ArgumentsTable) {
  RecordingCatalog catalog;
  auto all = NewApplicationTools(&catalog);
  // One row is one call. A row with an error sets `want` to null, since nothing should be
  // recorded. The rows pair accepted and ignored forms: a limit of "5" gives 0 while 2.7 gives 2,
  // and a config given as text is dropped while arguments given as text are parsed.
  struct Case {
    std::string tool;
    json args;
    std::string error;  // empty: the call reaches the catalogue
    json want;          // the recorded call
  } cases[] = {
      {"ListApplications", json::object(), "", {{"op", "list"}, {"chain", "c-1"}}},
      {"SearchApplications", {{"query", "  "}}, "query is required", nullptr},
      {"SearchApplications", {{"query", " notes "}, {"limit", "5"}}, "",
       {{"op", "search"}, {"chain", "c-1"}, {"query", "notes"}, {"limit", 0}}},
      {"SearchApplications", {{"query", "notes"}, {"limit", 2.7}}, "",
       {{"op", "search"}, {"chain", "c-1"}, {"query", "notes"}, {"limit", 2}}},
      {"InstallApplication", {{"path", "   "}}, "path is required", nullptr},
      {"InstallApplication", {{"path", " rel/dir "}}, "", {{"op", "install"}, {"path", "rel/dir"}}},
      {"OpenApplication", json::object(), "application is required", nullptr},
      {"OpenApplication", {{"application", "notes"}, {"config", "{\"a\":1}"}}, "",
       {{"op", "open"}, {"chain", "c-1"}, {"application", "notes"}, {"config", "absent"}}},
      {"OpenApplication", {{"application", "notes"}, {"config", {{"a", 1}}}}, "",
       {{"op", "open"}, {"chain", "c-1"}, {"application", "notes"}, {"config", {{"a", 1}}}}},
      {"CallApplicationTool", {{"name", " "}}, "name is required", nullptr},
      {"CallApplicationTool", {{"name", "notes.1.search"}, {"arguments", "{\"q\":\"x\"}"}}, "",
       {{"op", "call"}, {"chain", "c-1"}, {"name", "notes.1.search"}, {"args", {{"q", "x"}}},
        {"tc_chain", "c-1"}}},
      {"CallApplicationTool", {{"name", "notes.1.search"}, {"arguments", 7}}, "",
       {{"op", "call"}, {"chain", "c-1"}, {"name", "notes.1.search"}, {"args", json::object()},
        {"tc_chain", "c-1"}}},
      {"CloseApplication", {{"instance", ""}}, "instance is required", nullptr},
      {"CloseApplication", {{"instance", " notes.2 "}}, "",
       {{"op", "close"}, {"chain", "c-1"}, {"instance", "notes.2"}}},
  };
  for (const auto& c : cases) {
    // Clears the call of the previous row; otherwise a refused call would be judged by an old
    // record.
    catalog.last = nullptr;
    // The blanks around the chain id are deliberate: they show which tools pass it on untouched
    // and which one trims it.
    auto out = Find(all, c.tool)->Execute(Context::Background(), c.args, {.chain_id = " c-1 "});
    ASSERT_TRUE(out.result.has_value()) << c.tool;
    EXPECT_FALSE(out.error.has_value()) << c.tool;
    if (!c.error.empty()) {
      // A refused argument is reported in the result's error text, not in the outcome's `error`,
      // which was checked to be empty above.
      EXPECT_EQ(out.result->error, c.error) << c.tool;
      EXPECT_TRUE(catalog.last.is_null()) << c.tool;
      continue;
    }
    // A copy, because the row is const and its expected chain id may need the blanks put back. The
    // contains() test leaves the install row alone, as that call records no chain.
    json want = c.want;
    // Only CallApplicationTool trims the chain id; the others pass the context's as it is.
    if (c.tool != "CallApplicationTool" && want.contains("chain")) want["chain"] = " c-1 ";
    EXPECT_EQ(catalog.last, want) << c.tool << " " << c.args.dump();
  }
  // The text is valid JSON but an array, so this takes the path for a parsed value that is not an
  // object.
  auto bad = Find(all, "CallApplicationTool")
                 ->Execute(Context::Background(), {{"name", "n"}, {"arguments", "[1]"}}, {});
  // rfind with position 0 tests for a prefix, so the wording after it is left open.
  EXPECT_EQ(bad.result->error.rfind("arguments must be an object: ", 0), 0u) << bad.result->error;
}

TEST(ApplicationToolsTest, ResultsAndMissingCatalogue) {
  auto none = NewApplicationTools(nullptr);
  // The path is missing as well, yet the catalogue error is expected: that check runs before the
  // arguments are read.
  auto out = Find(none, "InstallApplication")->Execute(Context::Background(), json::object(), {});
  EXPECT_EQ(out.result->error, "application catalog unavailable");

  RecordingCatalog catalog;
  auto all = NewApplicationTools(&catalog);
  auto list = Find(all, "ListApplications")->Execute(Context::Background(), json::object(), {});
  EXPECT_TRUE(list.result->success);
  EXPECT_EQ(list.result->output, "[]");
  catalog.value = ordered_json::object();
  // "z" is added before "a" so that insertion order and sorted order differ, and the value holds
  // the three characters that the text output must escape.
  catalog.value["z"] = "<b>&";
  catalog.value["a"] = 1;
  list = Find(all, "ListApplications")->Execute(Context::Background(), json::object(), {});
  EXPECT_EQ(list.result->output, "{\n  \"z\": \"\\u003cb\\u003e\\u0026\",\n  \"a\": 1\n}");
  // The structured data holds the same value with its characters unescaped.
  EXPECT_EQ(list.result->data, (json{{"result", {{"a", 1}, {"z", "<b>&"}}}}));
  // From here the catalogue answers with an error, whose message must become the result's error
  // unchanged.
  catalog.fail = true;
  list = Find(all, "ListApplications")->Execute(Context::Background(), json::object(), {});
  EXPECT_FALSE(list.result->success);
  EXPECT_EQ(list.result->error, "applications are disabled");
}

}  // namespace
}  // namespace mavrel::tools
