#include "src/tools/arg_check.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::tools {
namespace {

using nlohmann::json;

// A schema as an MCP server declares it: its "type" (also a list of types, the types of
// "anyOf"/"oneOf" branches and OpenAPI's "nullable"), "required", "properties" and "items" are
// followed into nested objects and arrays; what the check does not know admits every value. A
// present null is told apart from a missing argument, a blank text for an optional argument
// that takes no text is absent, and a number or truth value is no text.
TEST(ArgsCheck, DeclaredSchemaOfItsOwn) {
  const json schema = json::parse(R"({
    "type": "object",
    "required": ["query", "note", "when"],
    "properties": {
      "query": {"type": "string"},
      "note": {"type": ["string", "null"]},
      "when": {"type": "string", "nullable": true},
      "count": {"type": ["integer", "null"]},
      "either": {"oneOf": [{"type": "integer"}, {"type": "null"}]},
      "open": {"anyOf": [{"type": "string"}, {"description": "anything"}]},
      "flag": {"type": "boolean"},
      "limit": {"type": "integer", "minimum": 1},
      "ratio": {"type": "number"},
      "anything": {"description": "no type: every value"},
      "choice": {"anyOf": [{"type": "string"}, {"type": "integer"}]},
      "odd": {"type": "thing"},
      "filter": {
        "type": "object",
        "required": ["field"],
        "properties": {"field": {"type": "string"}, "exact": {"type": "boolean"}}
      },
      "tags": {"type": "array", "items": {"type": "string"}},
      "points": {"type": "array", "items": {"type": "object", "required": ["x"],
                                            "properties": {"x": {"type": "integer"}}}}
    }
  })");
  const auto check = ArgsCheck::ForDefinition(ToolDefinition{.name = "t", .input_schema = schema});
  struct Case {
    const char* name;
    json args;
    std::vector<std::string> want;
  };
  const json base = {{"query", "q"}, {"note", nullptr}, {"when", nullptr}};
  auto with = [&](json extra) {
    json a = base;
    a.update(extra);
    return a;
  };
  const std::vector<Case> cases = {
      {"fits", with({{"limit", 3}, {"ratio", "0.5"}, {"anything", {{"a", 1}}}, {"choice", 7},
                     {"count", nullptr}, {"either", "5"}, {"open", {{"k", 1}}}, {"flag", "on"},
                     {"odd", json::array()}, {"filter", {{"field", "f"}, {"exact", "on"}}},
                     {"tags", {"a", "b"}}, {"points", json::array({{{"x", "4"}}})}}),
       {}},
      {"null allowed by its type or nullable counts as present", base, {}},
      {"a present null is not a missing argument",
       {{"query", nullptr}, {"note", "n"}, {"when", "w"}},
       {"argument \"query\" must not be null"}},
      {"all required missing", json::object(),
       {"missing required argument \"query\"", "missing required argument \"note\"",
        "missing required argument \"when\""}},
      {"a blank text for an optional argument that takes no text is absent",
       with({{"limit", ""}, {"ratio", "  "}, {"flag", ""}, {"count", ""}, {"either", " "}}), {}},
      {"a blank text stays a text where one goes", with({{"query", ""}, {"note", " "}}), {}},
      {"a number or truth value is no text",
       with({{"query", 12345}, {"note", true}, {"when", 1.5}}),
       {"argument \"note\" must be a string or null, got a boolean",
        "argument \"query\" must be a string, got an integer",
        "argument \"when\" must be a string or null, got a number"}},
      {"a branch's kinds", with({{"choice", false}, {"either", {{"a", 1}}}}),
       {"argument \"choice\" must be a string or an integer, got a boolean",
        "argument \"either\" must be an integer or null, got an object"}},
      {"nested required and kind", with({{"filter", {{"exact", 3}}}}),
       {"missing required argument \"filter.field\"",
        "argument \"filter.exact\" must be a boolean, got an integer"}},
      {"an element of a list", with({{"tags", {"a", 2, {{"k", 1}}}}}),
       {"argument \"tags[1]\" must be a string, got an integer",
        "argument \"tags[2]\" must be a string, got an object"}},
      {"a member of an element", with({{"points", json::array({{{"x", 1}}, json::object()})}}),
       {"missing required argument \"points[1].x\""}},
      {"a list where an object goes", with({{"filter", json::array()}}),
       {"argument \"filter\" must be an object, got an array"}},
      {"a text where a list goes", with({{"tags", "a,b"}}),
       {"argument \"tags\" must be an array, got a string"}},
      {"a number text that is not one", with({{"ratio", "1.5x"}}),
       {"argument \"ratio\" must be a number, got a string"}},
      {"an object where text or null goes", with({{"note", {{"a", 1}}}}),
       {"argument \"note\" must be a string or null, got an object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check->Faults(c.args), c.want);
  }

  // The tool sees a blank optional argument that takes no text as absent, and the rest as given.
  json blank = with({{"limit", " "}, {"flag", ""}, {"query", ""}});
  check->DropBlankOptionals(&blank);
  EXPECT_EQ(blank, with({{"query", ""}}));

  // A flood of faults is cut, so that the answer to the model stays short.
  json many = base;
  many["tags"] = json::array();
  for (int i = 0; i < 100; ++i) many["tags"].push_back({{"k", i}});
  EXPECT_EQ(check->Faults(many).size(), ArgsCheck::kMaxFaults);
}

// A schema nested deeper than the check follows is taken as it stands down to that depth.
TEST(ArgsCheck, DeepSchemaAndDeepArguments) {
  json schema = {{"type", "string"}};
  json args = "leaf";
  for (int i = 0; i < 200; ++i) {
    schema = {{"type", "object"}, {"properties", {{"a", schema}}}};
    args = {{"a", args}};
  }
  const auto check = ArgsCheck::ForDefinition(ToolDefinition{.name = "t", .input_schema = schema});
  EXPECT_TRUE(check->Faults(args).empty());
  json wrong = json::array();
  for (int i = 0; i < 200; ++i) wrong = {{"a", wrong}};
  EXPECT_TRUE(check->Faults(wrong).empty());
  EXPECT_EQ(check->Faults({{"a", 1}}), (std::vector<std::string>{"argument \"a\" must be an object, got an integer"}));
}

}  // namespace
}  // namespace mavrel::tools
