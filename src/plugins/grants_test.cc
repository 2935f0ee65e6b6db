/*
 * Checks the grant rules, the secret-read rules and the mask-and-merge cycle of a plug-in's
 * configuration. The access tests are tables: a row gives the inputs and the expected answer, and
 * a loop passes them to IntersectCaps or SecretReadAllowed, using manifests built by MakeManifest.
 * Sealing and opening of secrets are not exercised here.
 */
#include "src/plugins/grants.h"

#include <gtest/gtest.h>

namespace mavrel::plugins {
namespace {

// Builds the manifest through NormalizeManifest instead of filling the struct, so the access rules
// see capabilities in the shape that function produces. The default id "demo" is what the own-id
// rows rely on.
Manifest MakeManifest(const std::string& trust, nlohmann::json caps, const std::string& id = "demo") {
  auto m = NormalizeManifest({{"id", id}, {"trust", trust}, {"capabilities", caps}}, "");
  EXPECT_TRUE(m.has_value());
  return *m;
}

// Rows cover an exact request under a wider grant, a pattern narrowed to the exact grants, "*" on
// both sides, and either list being empty.
TEST(GrantsTest, IntersectAndFilter) {
  struct Case {
    std::vector<std::string> requested, allowed, want;
  } cases[] = {
      {{"perception.emit", "llm.complete"}, {"perception.*"}, {"perception.emit"}},
      {{"perception.*"}, {"perception.emit", "perception.route"}, {"perception.emit", "perception.route"}},
      {{"*"}, {"*"}, {"*"}},
      {{}, {"*"}, {}},
      {{"a.b"}, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(IntersectCaps(c.requested, c.allowed), c.want);

  // "secr*", "chain.*" and "*x" are dropped because they could expand to a guarded subject.
  // "chain.nodes.list" stays, since the guarded prefix "chain.node." ends in a dot. The expected
  // list is in sorted order because the result is normalised.
  EXPECT_EQ(FilterCommunityCaps({"secret.get", "chain.node.append", "chain.nodes.list",
                                 "event.publish", "*", "chain.*", "*x", "secr*", "perception.*"}),
            (std::vector<std::string>{"chain.nodes.list", "event.publish", "perception.*"}));
  // The pattern is anchored at the start, so the leading "x" makes it fail.
  EXPECT_FALSE(MatchCapGlob("a*", "xa"));
  EXPECT_TRUE(MatchCapGlob("a*", "a*"));
  EXPECT_TRUE(MatchCapGlob("a*c", "abbc"));
}

TEST(GrantsTest, SecretReads) {
  // The rows come in pairs that differ in one respect: an exact name against a glob, builtin
  // against external trust, and "demo.token" against "demox", where the missing dot puts the name
  // outside the plug-in's own id.
  struct Case {
    std::string trust;
    nlohmann::json caps;
    std::string name;
    bool want;
  } cases[] = {
      {"builtin", {{"wants", {"secret.*"}}}, "telegram_token", true},
      // The runtime's own secrets are never reached through a glob.
      {"builtin", {{"wants", {"secret.*"}}}, "llm.channel.1.api_key", false},
      {"builtin", {{"wants", {"*"}}}, "api_auth_token", false},
      {"builtin", {{"secrets", {"*"}}}, "llm.legacy.0123456789abcdef", false},
      {"external", {{"secrets", {"llm.channel.1.api_key"}}}, "llm.channel.1.api_key", true},
      {"builtin", {{"secrets", {"secret:only"}}}, "only", true},
      {"builtin", {{"secrets", {"only"}}}, "other", false},
      {"external", {{"secrets", {"bot_*"}}}, "bot_key", true},
      {"external", {{"wants", {"secret.bot"}}}, "bot", false},  // wants count only for builtin
      {"external", nlohmann::json::object(), "demo.token", true},  // under its own id
      {"external", nlohmann::json::object(), "demox", false},
  };
  for (const auto& c : cases) {
    // The streamed trust, capabilities and name identify the failing row, as the loop carries on
    // after a mismatch.
    EXPECT_EQ(SecretReadAllowed(MakeManifest(c.trust, c.caps), c.name), c.want)
        << c.trust << " " << c.caps.dump() << " " << c.name;
  }
}

// A manifest picks its own id, so an id shaped like a runtime secret must open nothing of it;
// only an exact listing of the name does.
TEST(GrantsTest, OwnIdNeverOpensRuntimeSecrets) {
  // "LLM" checks that a change of case does not get round the rule. "api_auth_token.backup" is
  // readable because only the exact token name is a runtime secret, so the own-id rule applies.
  // "llmx" is refused simply because it lacks the dot after the id.
  struct Case {
    std::string id, trust;
    nlohmann::json caps;
    std::string name;
    bool want;
  } cases[] = {
      {"llm", "external", nlohmann::json::object(), "llm.channel.1.api_key", false},
      {"llm", "builtin", nlohmann::json::object(), "llm.legacy.0123456789abcdef", false},
      {"LLM", "external", nlohmann::json::object(), "LLM.channel.2.api_key", false},
      {"api_auth_token", "external", nlohmann::json::object(), "api_auth_token", false},
      {"api_auth_token", "builtin", nlohmann::json::object(), "api_auth_token", false},
      {"api_auth_token", "external", nlohmann::json::object(), "api_auth_token.backup", true},
      {"llm", "external", {{"secrets", {"llm.channel.1.api_key"}}}, "llm.channel.1.api_key", true},
      {"llm", "external", nlohmann::json::object(), "llmx", false},
      {"telegram", "external", nlohmann::json::object(), "telegram.bot_token", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecretReadAllowed(MakeManifest(c.trust, c.caps, c.id), c.name), c.want)
        << c.id << " " << c.trust << " " << c.caps.dump() << " " << c.name;
  }
}

TEST(GrantsTest, MaskAndMerge) {
  // "str_true" carries the text "true" instead of the boolean, so it must behave as an ordinary
  // key in both masking and merging.
  nlohmann::json schema = {{"token", {{"secret", true}}},
                           {"num", {{"secret", true}}},
                           {"str_true", {{"secret", "true"}}}};
  nlohmann::json stored = {{"token", "abc"}, {"num", 5}, {"str_true", "x"}, {"plain", "p"},
                           {"empty", ""}};
  stored["empty"] = "";
  schema["empty"] = {{"secret", true}};
  auto masked = MaskSecrets(stored, schema);
  EXPECT_EQ(masked["token"], std::string(kSecretMask));
  // The number 5 is masked by a text, so neither the value nor its type shows.
  EXPECT_EQ(masked["num"], std::string(kSecretMask));
  EXPECT_EQ(masked["str_true"], "x");
  EXPECT_EQ(masked["plain"], "p");
  // An empty secret is shown as it is, even though its key is flagged in the schema.
  EXPECT_EQ(masked["empty"], "");
  EXPECT_EQ(kSecretMask.size(), 24u);

  // Plays back an edited form: an untouched secret returns as the mask, a plain value is cleared
  // with null, and the mask arrives under a key that is not secret.
  auto merged = MergePluginConfig(
      stored, {{"token", std::string(kSecretMask)}, {"plain", nullptr}, {"str_true", std::string(kSecretMask)}},
      schema);
  // The real value survives the round trip; storing the mask here would destroy the token.
  EXPECT_EQ(merged["token"], "abc");
  EXPECT_TRUE(merged["plain"].is_null());
  EXPECT_EQ(merged["str_true"], std::string(kSecretMask));
  // Null overwrites the value but keeps the key, so the number of keys does not change.
  EXPECT_EQ(merged.size(), stored.size());
}

}  // namespace
}  // namespace mavrel::plugins
