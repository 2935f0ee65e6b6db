/*
 * Feeds small YAML documents through the hook manifest readers and checks the resulting HookSpecs:
 * defaults, generated ids, the leniency rules for odd values, and the failures. Most tests go
 * through ParseYAML, which loads a text and hands its "hooks" node to ParseHookSpecsNode; One
 * builds on it for tests that vary the fields of a single entry. The last two tests cover the YAML
 * to JSON step, calling YamlToJson directly for scalar types and going through the reader for
 * documents that must be refused.
 */
#include "src/hook/manifest.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/yaml_testing.h"

namespace mavrel::hook {
namespace {

using ::testing::ElementsAre;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr char kSource[] = "config/hooks.yaml";

// Malformed YAML throws from YAML::Load instead of giving a failed Result, so the texts here must
// be well-formed. Without a "hooks" key the reader gets an undefined node, which counts as absent.
Result<std::vector<HookSpec>> ParseYAML(const std::string& text) {
  YAML::Node doc = YAML::Load(text);
  return ParseHookSpecsNode(kSource, doc["hooks"]);
}

// The given lines continue the mapping that "- event: e" opens, so they must be indented by four
// spaces to become keys of that same entry.
HookSpec One(const std::string& entry_yaml) {
  auto specs = ParseYAML("hooks:\n  - event: e\n" + entry_yaml);
  EXPECT_TRUE(specs) << (specs ? "" : specs.error().message());
  EXPECT_EQ(specs ? specs->size() : 0u, 1u);
  // The expectations above do not stop the test, so a failed parse falls back to a default spec
  // rather than reading a missing value.
  return specs && !specs->empty() ? specs->front() : HookSpec{};
}

TEST(Manifest, MappingEntryDefaults) {
  auto specs = ParseYAML(R"(
hooks:
  tool.pre_execute:
    handler:
      type: command
      command: ./check.sh
      shell: /bin/bash
)");
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 1u);
  const HookSpec& s = specs->front();
  // The id is source, pattern and index joined by colons; the slash in the source becomes an
  // underscore.
  EXPECT_EQ(s.id, "config_hooks.yaml:tool.pre_execute:0");
  EXPECT_EQ(s.event_pattern, "tool.pre_execute");
  EXPECT_EQ(s.match.scope, "global");
  EXPECT_EQ(s.scope, "global");
  EXPECT_EQ(s.source, kSource);
  EXPECT_EQ(s.priority, 100);
  EXPECT_EQ(s.timeout, seconds(10));
  EXPECT_EQ(s.on_timeout, Action::kAllow);
  EXPECT_EQ(s.on_error, Action::kAllow);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.async);
  EXPECT_EQ(s.handler.type, "command");
  // "type" is lifted out into handler.type, and only the remaining keys stay in the config.
  EXPECT_EQ(s.handler.config, json({{"command", "./check.sh"}, {"shell", "/bin/bash"}}));
}

TEST(Manifest, PatternsAndGeneratedIds) {
  auto specs = ParseYAML(R"(
hooks:
  - not a mapping
  - event_pattern: "tool.*"
  - event: " a b:c "
    id: "  given  "
)");
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 2u);
  EXPECT_EQ((*specs)[0].id, "config_hooks.yaml:tool.*:1");  // skipped items count
  EXPECT_EQ((*specs)[1].event_pattern, "a b:c");
  EXPECT_EQ((*specs)[1].id, "given");
  // The source is trimmed first, then its space, backslash and colon each turn into an underscore,
  // as does the space in the pattern.
  EXPECT_EQ(internal::GeneratedHookID(" my dir\\x:y ", "a b", 3), "my_dir_x_y:a_b:3");

  // Under an event name, the key serves as the pattern for list items that name no event of their
  // own.
  specs = ParseYAML(R"(
hooks:
  tool.pre_execute:
    - event: tool.post_execute
    - priority: 1
)");
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 2u);
  EXPECT_EQ((*specs)[0].event_pattern, "tool.post_execute");  // "event" wins over the key
  EXPECT_EQ((*specs)[0].id, "config_hooks.yaml:tool.post_execute:0");
  EXPECT_EQ((*specs)[1].event_pattern, "tool.pre_execute");
  EXPECT_EQ((*specs)[1].id, "config_hooks.yaml:tool.pre_execute:1");
}

// The valid first entry is not returned: one bad entry fails the whole list.
TEST(Manifest, MissingEventFailsTheWholeValue) {
  auto specs = ParseYAML("hooks:\n  - event: ok\n  - priority: 3\n");
  ASSERT_FALSE(specs);
  EXPECT_EQ(specs.error().message(), "config/hooks.yaml: missing event");
}

TEST(Manifest, ValueRules) {
  struct TimeoutCase {
    const char* yaml;
    nanoseconds want;
  };
  // Numbers are seconds and must be positive, so 0 and -4 fall back to the 10 s default. Texts
  // need a unit, so "5" falls back too, yet the text "0" is a real zero and "-1s" keeps its sign.
  for (const TimeoutCase& c : std::vector<TimeoutCase>{
           {"2.5", milliseconds(2500)},
           {"500ms", milliseconds(500)},
           {"3", seconds(3)},
           {"0", seconds(10)},
           {"-4", seconds(10)},
           {"ten", seconds(10)},
           {"\"5\"", seconds(10)},
           {"\"0\"", nanoseconds(0)},
           {"-1s", seconds(-1)},
           {"1m30s", seconds(90)},
           {"[1]", seconds(10)},
       }) {
    EXPECT_EQ(One(std::string("    timeout: ") + c.yaml + "\n").timeout, c.want) << c.yaml;
  }
  struct PriorityCase {
    const char* yaml;
    int want;
  };
  // Fractions are cut toward zero (-7.9 gives -7, not -8); texts and booleans leave the default of
  // 100.
  for (const PriorityCase& c : std::vector<PriorityCase>{
           {"\"5\"", 100}, {"7.9", 7}, {"-7.9", -7}, {"3", 3}, {"true", 100}}) {
    EXPECT_EQ(One(std::string("    priority: ") + c.yaml + "\n").priority, c.want) << c.yaml;
  }
  struct ActionCase {
    const char* yaml;
    Action want;
  };
  // Action names are trimmed and matched without regard to case; unknown ones leave the default,
  // kAllow.
  for (const ActionCase& c : std::vector<ActionCase>{{"DENY", Action::kDeny},
                                                     {" Abort ", Action::kAbort},
                                                     {"block", Action::kAllow},
                                                     {"5", Action::kAllow}}) {
    EXPECT_EQ(One(std::string("    on_error: \"") + c.yaml + "\"\n").on_error, c.want) << c.yaml;
    EXPECT_EQ(One(std::string("    on_timeout: \"") + c.yaml + "\"\n").on_timeout, c.want);
  }
  EXPECT_FALSE(One("    enabled: false\n").enabled);
  EXPECT_TRUE(One("    enabled: \"no\"\n").enabled);
  EXPECT_TRUE(One("    async: true\n").async);
  // An unquoted yes is a text under YAML 1.2 core rules, not a boolean, so async keeps its default
  // of false.
  EXPECT_FALSE(One("    async: yes\n").async);
}

TEST(Manifest, MatchAndHandlerForms) {
  HookSpec s = One(R"(    match:
      tool_name: "run_*"
      count: 5
    chain_id: " c1 "
    scope: chain
    skill_name: 12
    plugin_id: p
    handler: inline
    handler_type: command
)");
  EXPECT_EQ(s.match.payload_filter, json({{"tool_name", "run_*"}, {"count", 5}}));
  // The JSON library compares 5 and 5.0 as equal, so the comparison above cannot tell them apart;
  // the number's type needs its own check.
  EXPECT_TRUE(s.match.payload_filter["count"].is_number_integer());
  EXPECT_EQ(s.match.chain_id, "c1");
  EXPECT_EQ(s.match.scope, "chain");
  // A bare number is accepted where a text is wanted and is written out as one.
  EXPECT_EQ(s.match.skill_name, "12");
  EXPECT_EQ(s.match.plugin_id, "p");
  EXPECT_EQ(s.handler.type, "command");  // "handler" is not a mapping: handler_type counts
  EXPECT_EQ(s.handler.config, json::object());

  // A handler mapping without a type is taken as inline.
  s = One("    handler:\n      ref: builtin.destructive_command_check\n");
  EXPECT_EQ(s.handler.type, "inline");
  EXPECT_EQ(s.handler.config, json({{"ref", "builtin.destructive_command_check"}}));
  s = One("    handler: {type: http, url: \"http://127.0.0.1:9/x\", headers: {a: 1}}\n");
  EXPECT_EQ(s.handler.type, "http");
  EXPECT_EQ(s.handler.config["headers"], json({{"a", 1}}));
  // A YAML whole number in a payload filter does not match a floating payload value.
  EXPECT_FALSE(PayloadMatch(One("    match: {n: 5}\n").match.payload_filter, {{"n", 5.0}}));
}

TEST(Manifest, OtherValuesGiveNothing) {
  for (const char* text : {"hooks:\n", "hooks: 5\n", "hooks: text\n", "other: 1\n"}) {
    auto specs = ParseYAML(text);
    ASSERT_TRUE(specs) << text;
    EXPECT_TRUE(specs->empty()) << text;
  }
  // The colon in the source is replaced in the id, which keeps the colons there as separators; the
  // 5 is skipped without an error.
  auto specs = ParseHookSpecsValue(json::array({json{{"event", "x"}}, 5}), "plugin:demo");
  ASSERT_TRUE(specs);
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ(specs->front().id, "plugin_demo:x:0");
}

// Types are checked separately wherever equality alone would accept the wrong kind of number. By
// prefix, 0x10 is 16 and 0o17 is 1*8+7 = 15.
TEST(YamlToJson, ScalarResolution) {
  YAML::Node doc = YAML::Load(R"(
a: 5
b: "5"
c: 5.0
d: true
e: ~
f: 0x10
g: yes
h: -12
i: 1e3
j: ''
k: [1, two]
l: 0o17
m: 0X10
n: 18446744073709551615
o: -9223372036854775809
)");
  auto v = YamlToJson(doc);
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_EQ((*v)["b"], json("5"));
  EXPECT_TRUE((*v)["c"].is_number_float());
  EXPECT_EQ((*v)["d"], json(true));
  EXPECT_TRUE((*v)["e"].is_null());
  EXPECT_EQ((*v)["f"], json(16));
  EXPECT_EQ((*v)["g"], json("yes"));
  EXPECT_EQ((*v)["h"], json(-12));
  EXPECT_EQ((*v)["i"], json(1000.0));
  EXPECT_EQ((*v)["j"], json(""));
  EXPECT_EQ((*v)["k"], json::array({1, "two"}));
  EXPECT_EQ((*v)["l"], json(15));
  // Only lower-case prefixes are read as numbers; whole numbers past int64 stay whole while
  // they fit uint64.
  EXPECT_EQ((*v)["m"], json("0X10"));
  EXPECT_TRUE((*v)["n"].is_number_unsigned());
  EXPECT_EQ((*v)["n"].get<uint64_t>(), 18446744073709551615ULL);
  // One below the smallest int64, and negative, so uint64 cannot hold it either: it becomes a
  // floating number.
  EXPECT_TRUE((*v)["o"].is_number_float());
}

TEST(YamlToJson, HostileNodesFailInsteadOfExhaustingTheReader) {
  struct Case {
    std::string name, doc, error;
  };
  // In the first case the anchored list starts after the seven characters of "hooks: ", hence
  // column 8. The chain of 600 goes past the nesting limit of 512.
  const std::vector<Case> cases = {
      {"list that holds itself", "hooks: &h [*h]\n", "yaml: alias cycle at line 1, column 8"},
      {"mapping that holds itself", "hooks: &m {e: {event: x, m: *m}}\n", "yaml: alias cycle"},
      {"deep through aliases", yaml::testing::AliasChainDoc("hooks", 600), "yaml: nesting deeper than 512"},
      {"alias bomb", yaml::testing::AliasBombDoc("hooks"), "yaml: expands to more than 100000"},
  };
  for (const Case& c : cases) {
    auto specs = ParseYAML(c.doc);
    ASSERT_FALSE(specs) << c.name;
    EXPECT_THAT(specs.error().message(), ::testing::HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace mavrel::hook
