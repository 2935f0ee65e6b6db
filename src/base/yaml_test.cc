#include "src/base/yaml.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/yaml_testing.h"

namespace mavrel::yaml {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

std::string Nested(int levels) { return testing::NestedDoc("v", levels); }

json Plain(const YAML::Node& n) { return n.IsScalar() ? json(n.Scalar()) : json(nullptr); }

TEST(YamlTest, HostileDocumentsAreRefused) {
  struct Case {
    std::string name, doc, error;
  };
  const std::vector<Case> cases = {
      {"mapping that holds itself", "metadata: &a {k: *a}\n", "alias cycle at line 1, column 11"},
      {"sequence that holds itself", "hooks: &h [*h]\n", "alias cycle at line 1, column 8"},
      {"cycle through a second node", "a: &a {b: &b [1, {c: *a}]}\n", "alias cycle"},
      {"cycle through a mapping key", "a: &a {? *a : 1}\n", "alias cycle"},
      {"deep through aliases", testing::AliasChainDoc("v", 600), "expands to more than 100000"},
      {"alias bomb", testing::AliasBombDoc("v"), "expands to more than 100000 nodes"},
      {"text bomb", testing::TextBombDoc("v"), "expands to more than 16777216 bytes of text"},
  };
  for (const Case& c : cases) {
    Result<YAML::Node> doc = Load(c.doc);
    ASSERT_TRUE(doc) << c.name << ": " << doc.error().message();
    Status st = Check(*doc);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr(c.error)) << c.name;
    // A complex key is not expanded by the conversion (it reads as "" or fails), so that cycle
    // shows only in the check.
    if (c.name == "cycle through a mapping key") continue;
    Result<json> v = ToJson(*doc, {.scalar = Plain, .non_scalar_keys_as_empty = true});
    ASSERT_FALSE(v) << c.name;
    EXPECT_THAT(v.error().message(), HasSubstr(c.error)) << c.name;
  }
}

TEST(YamlTest, NestingBeyondTheParsersOwnLimitIsAParseError) {
  Result<YAML::Node> doc = Load(Nested(600));
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().message(), HasSubstr("yaml-cpp"));
  doc = Load(Nested(5000));
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().message(), HasSubstr("yaml-cpp"));
  doc = Load("a: [1\n");
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().message(), HasSubstr("yaml-cpp: error at line"));
}

TEST(YamlTest, SharedNodesAndLimitsAtTheEdge) {
  // An alias met twice without a cycle is expanded each time.
  Result<YAML::Node> doc = Load("a: &x [1, {k: v}]\nb: *x\nc: [*x, *x]\n");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(Check(*doc));
  Result<json> v = ToJson(*doc, {.scalar = Plain});
  ASSERT_TRUE(v) << v.error().message();
  const json x = json::array({"1", {{"k", "v"}}});
  EXPECT_EQ(*v, json({{"a", x}, {"b", x}, {"c", json::array({x, x})}}));

  // Exactly at each limit passes; one more fails.
  doc = Load("[a, [b, c]]");  // five nodes, three bytes of text, two levels
  ASSERT_TRUE(doc);
  EXPECT_TRUE(Check(*doc, {.max_depth = 2, .max_nodes = 5, .max_text_bytes = 3}));
  EXPECT_FALSE(Check(*doc, {.max_depth = 1}));
  EXPECT_FALSE(Check(*doc, {.max_nodes = 4}));
  EXPECT_FALSE(Check(*doc, {.max_text_bytes = 2}));
}

// `levels` sequences, each holding the next, built in code as a reader's caller may.
YAML::Node BuiltNesting(int levels) {
  YAML::Node node(YAML::NodeType::Sequence);
  for (int i = 1; i < levels; ++i) {
    YAML::Node outer(YAML::NodeType::Sequence);
    outer.push_back(node);
    node.reset(outer);  // assignment would write into the node itself
  }
  return node;
}

TEST(YamlTest, DepthLimit) {
  // The parser stops a little under 500 levels, and an alias chain runs into the node limit
  // first, so only trees built in code or tighter limits reach the depth limit.
  EXPECT_TRUE(Check(BuiltNesting(512)));
  Status st = Check(BuiltNesting(513));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("nesting deeper than 512 levels"));
  Result<json> v = ToJson(BuiltNesting(513), {.scalar = Plain});
  ASSERT_FALSE(v);
  EXPECT_THAT(v.error().message(), HasSubstr("nesting deeper than 512 levels"));

  Result<YAML::Node> doc = Load(testing::AliasChainDoc("v", 10));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(Check(*doc, {.max_depth = 11}));
  st = Check(*doc, {.max_depth = 10});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nesting deeper than 10 levels at line 1, column 5");
}

TEST(YamlTest, ConversionKeysAndScalars) {
  Result<YAML::Node> doc = Load("n: ~\ns: text\nl: [1, x]\nd: 1\nd: 2\n? [k]\n: complex\n");
  ASSERT_TRUE(doc);
  auto scalar = [](const YAML::Node& n) -> json {
    if (n.IsNull()) return nullptr;
    return "<" + n.Scalar() + ">";
  };
  Result<json> v = ToJson(*doc, {.scalar = scalar, .non_scalar_keys_as_empty = true});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, json({{"n", nullptr},
                      {"s", "<text>"},
                      {"l", {"<1>", "<x>"}},
                      {"d", "<2>"},
                      {"", "<complex>"}}));
  v = ToJson(*doc, {.scalar = scalar});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "a mapping key is not a scalar");
}

TEST(YamlTest, LooksLikeFloat) {
  for (const char* yes : {"1.5", "-1.5", "+.5", "1.", "1e3", "1E-3", "0.5e+7", "7"}) {
    EXPECT_TRUE(LooksLikeFloat(yes)) << yes;
  }
  for (const char* no : {"", ".", "-", "1e", "e3", "1.5.5", "0x1", "1_000", " 1", ".inf"}) {
    EXPECT_FALSE(LooksLikeFloat(no)) << no;
  }
}

}  // namespace
}  // namespace mavrel::yaml
