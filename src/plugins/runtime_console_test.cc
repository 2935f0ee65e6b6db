/*
 * Checks the console's trimming, cutting and list bounds, then the masking and rendering of
 * envelopes. The console gets a null event bus, so Append skips publishing.
 */
#include "src/plugins/runtime_console.h"

#include <gtest/gtest.h>

#include "src/plugins/manifest.h"

namespace mavrel::plugins {
namespace {

TEST(RuntimeConsoleTest, AppendLimitsAndList) {
  RuntimeConsole console(nullptr);
  EXPECT_EQ(console.Append({.plugin_id = "  ", .content = "x"}).sequence, 0u);
  auto e = console.Append({.plugin_id = " p ", .stream = " ", .content = std::string(12001, 'a')});
  EXPECT_EQ(e.plugin_id, "p");
  EXPECT_EQ(e.stream, "system");
  EXPECT_EQ(e.content, std::string(12000, 'a') + "\n... [truncated]");
  // Exactly at the limit: no cut and no marker.
  EXPECT_EQ(console.Append({.plugin_id = "p", .content = std::string(12000, 'b')}).content.size(), 12000u);
  // The 501 notes "0" to "500" overflow the ring by one, so "0" is dropped and "1" is the oldest.
  for (int i = 0; i < 501; ++i) console.System("q", std::to_string(i));
  auto all = console.List("q", 0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().content, "1");
  auto three = console.List("q", 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.back().content, "500");
  // 501 is out of range and falls back to 500; "p" has two entries because the blank id stored
  // nothing.
  EXPECT_EQ(console.List("p", 501).size(), 2u);
}

TEST(RuntimeConsoleTest, SensitiveKeys) {
  for (const char* k : {"max_tokens", "X-Api-Key", "Set-Cookie", "client.secret", "Authorization"}) {
    EXPECT_TRUE(IsSensitiveRuntimeKey(k)) << k;
  }
  // "key" alone is not a listed part, so these stay readable.
  for (const char* k : {"idem_key", "keyboard", "plugin_id"}) EXPECT_FALSE(IsSensitiveRuntimeKey(k)) << k;
}

TEST(RuntimeConsoleTest, EnvelopeRendering) {
  pluginbus::Envelope env;
  env.id = "1";
  env.kind = "REQUEST";
  env.method = "plugin.storage.put";
  env.params = nlohmann::json{{"value", {{"a", 1}}}, {"Bot_Key", "k"}, {"note", "<b>"}};
  std::string text = FormatRuntimeEnvelope(env, {{"bot_key", {{"secret", true}}}});
  EXPECT_NE(text.find("\"value\": \"" + std::string(kSecretMask) + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"Bot_Key\": \"" + std::string(kSecretMask) + "\""), std::string::npos);
  EXPECT_NE(text.find("\\u003cb\\u003e"), std::string::npos);
  // Without the storage method "value" is no longer masked, and its nested content shows.
  env.method = "other";
  EXPECT_NE(FormatRuntimeEnvelope(env, {}).find("\"a\": 1"), std::string::npos);
  // JSON has no form for NaN, so the rendering falls back.
  env.params = nlohmann::json{{"x", std::nan("")}};
  EXPECT_EQ(FormatRuntimeEnvelope(env, {}), "REQUEST other");
}

}  // namespace
}  // namespace mavrel::plugins
