/*
 * Feeds literal JSON through NormalizeManifest and checks the resulting Manifest, the environment
 * and platform name derived from it, and its stored JSON form.
 */
#include "src/plugins/manifest.h"

#include <gtest/gtest.h>

namespace mavrel::plugins {
namespace {

TEST(ManifestTest, DefaultsAndTypes) {
  // A value of the wrong type counts as absent: the number 5 as type gives "unknown" and the text
  // "yes" leaves install_project false. The blank command entry is dropped, while 3 and true
  // become texts.
  auto m = NormalizeManifest({{"id", " echo "}, {"type", 5},
                              {"env", {{"N", 1000000}, {"P", 0.5}, {"Q", 1e21}, {"S", "1e6"}, {"T", true}}},
                              {"command", {"python", 3, " ", true}}, {"install_project", "yes"}},
                             "/p/echo");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, "echo");
  EXPECT_EQ(m->name, "echo");
  EXPECT_EQ(m->type, "unknown");
  EXPECT_EQ(m->mode, "managed");
  EXPECT_EQ(m->trust, "external");  // as the validator reads a missing trust
  EXPECT_TRUE(m->supports_hot_reload);
  EXPECT_FALSE(m->install_project);
  EXPECT_EQ(m->command, (std::vector<std::string>{"python", "3", "true"}));
  // The two fixed entries come first; the manifest's own follow in key order, since a JSON object
  // here is sorted by key.
  auto env = m->EnvStrings();
  EXPECT_EQ(env[0], "MAVREL_PLUGIN_ID=echo");
  EXPECT_EQ(env[1], "MAVREL_PLUGIN_DIR=/p/echo");
  // Whole numbers as integers, as the rest of the runtime prints them.
  EXPECT_EQ(std::vector<std::string>(env.begin() + 2, env.end()),
            (std::vector<std::string>{"N=1000000", "P=0.5", "Q=1e+21", "S=1e6", "T=true"}));

  EXPECT_FALSE(NormalizeManifest({{"id", "  "}}, "").has_value());
  EXPECT_FALSE(NormalizeManifest({{"name", "x"}}, "").has_value());
  // The last argument selects the in-process list reading, so b, a, b comes back sorted and
  // without the repeat.
  auto listed = NormalizeManifest({{"id", "x"}, {"permissions", {"b", "a", "b"}}}, "", true);
  EXPECT_EQ(listed->permissions, (std::vector<std::string>{"a", "b"}));
}

TEST(ManifestTest, PlatformName) {
  struct Case {
    nlohmann::json raw;
    std::string want;
  } cases[] = {
      {{{"id", "x"}, {"platform", "tg"}}, "tg"},
      {{{"id", "x"}, {"capabilities", {{"provides", {"tool.a", "platform.wx"}}}}}, "wx"},
      {{{"id", "x"}}, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeManifest(c.raw, "")->PlatformName(), c.want);
}

TEST(ManifestTest, JSONForm) {
  auto m = NormalizeManifest({{"id", "x"}, {"version", "1"}}, "/d");
  auto j = ManifestToJSON(*m);
  // Comparing the whole text pins the key order too, and shows that empty fields such as env and
  // command are left out.
  EXPECT_EQ(j.dump(),
            R"({"id":"x","name":"x","version":"1","type":"unknown","mode":"managed","trust":"external","supports_hot_reload":true,"path":"/d"})");
}

}  // namespace
}  // namespace mavrel::plugins
