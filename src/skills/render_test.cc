/*
 * Exercises skill rendering end to end: tests write SKILL.md files under a temporary directory,
 * scan them into a registry and compare the rendered text. Nothing is mocked, so the commands run
 * in a real shell and need tools such as printf, head, tr and sleep. The RenderTest fixture
 * handles the writing and scanning, while the redaction test builds its own registry around a
 * changeable list of secrets. The last tests call the marker, quoting and time-out helpers
 * directly.
 */
#include <cmath>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/skills/registry.h"
#include "src/skills/render_internal.h"
#include "src/skills/test_util.h"

namespace mavrel::skills {
namespace {

using ::testing::HasSubstr;
using ::mavrel::TempDir;
using testing::WriteFile;

// A registry over an "external" and a "builtin" scan directory, one skill per test body.
class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These paths repeat the ones given to `reg_` below and must match them, or skills are written
    // where the registry does not scan.
    external_ = root_.path() + "/external";
    builtin_ = root_.path() + "/builtin";
  }

  // Registers `body` as the skill `name` in the given scan directory.
  void AddSkill(const std::string& name, const std::string& body, bool builtin = false) {
    WriteFile((builtin ? builtin_ : external_) + "/" + name + "/SKILL.md",
              "---\nname: " + name + "\n---\n" + body);
    (void)reg_.ScanAndRegister();
  }

  std::string Render(const std::string& name, const RenderArgs& args = {}) {
    Result<std::string> out = reg_.RenderBody(name, args);
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.value_or("<error>");
  }

  std::string SkillDir(const std::string& name) { return external_ + "/" + name; }

  // Has to be declared before `reg_`, whose initializer reads its path; members are initialized in
  // declaration order.
  TempDir root_;
  std::string external_, builtin_;
  Registry reg_{{root_.path() + "/external", root_.path() + "/builtin"}};
};

TEST_F(RenderTest, SubstitutionAndInjectionCases) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string want;
  };
  // In "no arguments", $1 has no value and stays, both in the text and inside the shell's single
  // quotes, while $ARGUMENTS vanishes. In the last case the shell receives $X and $1 itself and
  // expands them to 5 and nothing, hence "5--". In "variables", $names shows that a name matches
  // as a prefix: the value is followed by the leftover s.
  const Case cases[] = {
      {"plain", "No markers here.\n$HOME stays.\n", {}, {}, "No markers here.\n$HOME stays.\n"},
      {"no arguments", "[$ARGUMENTS][${ARGUMENTS}] $1 !`echo '$1' $ARGUMENTS`", {}, {},
       "[][] $1 $1"},
      {"two arguments", "all=$ARGUMENTS one=$1 two=$2 !`printf '<%s>' $ARGUMENTS` !`printf '<%s>' $2`",
       {"a b", "it's"}, {}, "all=a b it's one=a b two=it's <a b><it's> <it's>"},
      {"ten and beyond", "$10 $3", {"x"}, {}, "x0 $3"},
      {"argument holding a marker is text", "x $1 y", {"!`echo pwned`"}, {}, "x !`echo pwned` y"},
      {"argument cannot break out of a command", "!`printf '%s' $1`", {"'; echo owned; '"}, {},
       "'; echo owned; '"},
      {"output holding a marker is final", "```!\nprintf '!%secho hi%s' '`' '`'\n```", {}, {},
       "!`echo hi`"},
      {"block marker with blank lines", "A\n```!\n\n   echo block  \n\n```\nafter", {}, {},
       "A\nblock\nafter"},
      {"empty inline marker", "a!``b", {}, {}, "ab"},
      {"inline inside a block is the block's", "```!\necho '!`x`'\n``` !`echo in`", {}, {},
       "!`x` in"},
      {"variables", "Hi ${name} $name $names !`printf '%s|' $name ${name}`", {},
       {{"name", "Bob O'Neil"}}, "Hi Bob O'Neil Bob O'Neil Bob O'Neils Bob O'Neil|Bob O'Neil|"},
      {"dollars without a placeholder reach the shell", "!`X=5; echo $X-$1-`", {}, {}, "5--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the same skill and scans again, so the case depends on the scan
    // picking up the changed body.
    AddSkill("s", c.body);
    EXPECT_EQ(Render("s", {.arguments = c.args, .variables = c.vars}), c.want);
  }
}

TEST_F(RenderTest, SkillDirectoryAndWorkingDirectory) {
  AddSkill("where", "${CLAUDE_SKILL_DIR}|!`pwd`|!`printf '%s' ${CLAUDE_SKILL_DIR}`");
  const std::string dir = SkillDir("where");
  EXPECT_EQ(Render("where"), dir + "|" + dir + "|" + dir);
  const std::string other = root_.path() + "/other dir";
  std::filesystem::create_directories(other);
  // The skill directory does not exist, which is fine because the commands start in `other`. Its
  // quote checks the quoting of the placeholder, and the space in "other dir" checks that the
  // working directory is not split into words.
  EXPECT_EQ(Render("where", {.skill_dir = "/x'y", .workdir = other}), "/x'y|" + other + "|/x'y");
}

TEST_F(RenderTest, OutputIsTrimmedAndCappedInBytes) {
  // 10000 bytes exceed the cap but not the cap plus the capture slack, so the size check makes the
  // cut here, not the capture limit.
  AddSkill("big", "!`head -c 10000 /dev/zero | tr '\\0' x`");
  EXPECT_EQ(Render("big"), std::string(8192, 'x') + "...(truncated)");
  EXPECT_EQ(Render("big", {.max_output_bytes = 10}), std::string(10, 'x') + "...(truncated)");
  AddSkill("trim", "[!`printf '  \\n hi \\n\\t'`]");
  EXPECT_EQ(Render("trim"), "[hi]");
  // The cut is in bytes and may split a character.
  AddSkill("utf8", "!`printf '\\344\\275\\240\\345\\245\\275'`");
  // Four bytes hold the three of the first character and \xe5, the first byte of the second.
  EXPECT_EQ(Render("utf8", {.max_output_bytes = 4}), "\xe4\xbd\xa0\xe5...(truncated)");
}

TEST_F(RenderTest, FailingCommandsShowInTheText) {
  // The failing command prints "out" first, and that output is discarded in favour of the message.
  // The second command still runs.
  AddSkill("fail", "a !`echo out; exit 3` b !`echo next`");
  EXPECT_EQ(Render("fail"),
            "a [shell command failed: \"echo out; exit 3\" — exit status 3] b next");
  // The second command sleeps in a background child of the shell, the case for which RunShell
  // starts a separate process group.
  AddSkill("slow", "!`sleep 30`|!`sh -c 'sleep 30' & wait`");
  EXPECT_EQ(Render("slow", {.shell_timeout = std::chrono::milliseconds(300)}),
            "[shell command failed: \"sleep 30\" — timeout after 300ms]|"
            "[shell command failed: \"sh -c 'sleep 30' & wait\" — timeout after 300ms]");
  AddSkill("nodir", "!`true`");
  // Only the start is compared, since the reason after the dash depends on how the missing
  // directory is reported.
  EXPECT_THAT(Render("nodir", {.workdir = root_.path() + "/missing"}),
              HasSubstr("[shell command failed: \"true\" — "));
}

TEST_F(RenderTest, CommandsGetTheScrubbedEnvironment) {
  ::setenv("API_AUTH_TOKEN", "secret-token", 1);
  // The name is not a placeholder, so the shell itself expands it. The brackets make an empty
  // result visible.
  AddSkill("env", "[!`printf '%s' \"$API_AUTH_TOKEN\"`]");
  EXPECT_EQ(Render("env"), "[]");
  ::unsetenv("API_AUTH_TOKEN");
}

TEST_F(RenderTest, DisableSwitchSparesBuiltinSkills) {
  AddSkill("ext", "x !`echo ran` ```!\necho block\n``` y");
  AddSkill("core", "!`echo ran`", /*builtin=*/true);
  EXPECT_EQ(Render("ext", {.disable_shell_execution = true}),
            "x [skill shell injection disabled] [skill shell injection disabled] y");
  EXPECT_EQ(Render("core", {.disable_shell_execution = true}), "ran");
  // The same skill runs normally without the switch, which therefore belongs to one call and
  // leaves the registry unchanged.
  EXPECT_EQ(Render("ext"), "x ran block y");
}

TEST_F(RenderTest, BlockCommandsRunBeforeInlineOnes) {
  const std::string log = root_.path() + "/order.log";
  // The inline command stands first in the body, yet the log must start with "block". Both
  // commands append to one file, so its lines record the order of running.
  AddSkill("order", "!`echo inline >> '" + log + "'` ```!\necho block >> '" + log + "'\n```");
  (void)Render("order");
  EXPECT_EQ(testing::ReadFile(log), "block\ninline\n");
}

TEST_F(RenderTest, UnknownSkill) {
  Result<std::string> out = reg_.RenderBody("nope", {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "skill nope not found");
}

// A known secret that a command prints, or that the body or an argument holds, renders as
// "[redacted]"; the rest of the body and an ordinary output stay as they are. The secrets are
// asked for at each rendering, so one learnt later counts too.
TEST(RenderSecretsTest, KnownSecretsRenderRedacted) {
  TempDir root;
  const std::string key = "Kq7Wx9Zr4Lp8Mn3Bv5Cx1Zs6Df0Gh2Jk";
  const std::string later = "wxbot-T5rY8uI1oP4aS7dF0gH3jK6lZ9";
  std::vector<std::string> known = {key};
  // The lambda captures `known` by reference, so the later push_back reaches the registry without
  // building it again. `known` is declared first and so outlives `reg`.
  Registry reg({root.path()}, {.secrets = [&] { return known; }});
  WriteFile(root.path() + "/secret.key", key + "\n");
  WriteFile(root.path() + "/later.txt", later);
  // The ../ paths resolve because commands run in the skill's own directory, one level below the
  // two files.
  WriteFile(root.path() + "/leak/SKILL.md",
            "---\nname: leak\n---\nContext: !`cat ../secret.key`\nLater: !`cat ../later.txt`\n"
            "Plain: !`echo ordinary words`\nArgument: $1\n");
  ASSERT_TRUE(reg.ScanAndRegister());

  Result<std::string> first = reg.RenderBody("leak", {.arguments = {key}});
  ASSERT_TRUE(first) << first.error().message();
  // `later` is not in the list yet, so it appears in full here and is redacted only in the second
  // rendering.
  EXPECT_EQ(*first, "Context: [redacted]\nLater: " + later +
                        "\nPlain: ordinary words\nArgument: [redacted]\n");
  known.push_back(later);
  Result<std::string> second = reg.RenderBody("leak", {});
  ASSERT_TRUE(second) << second.error().message();
  // This call passes no arguments, so $1 stays as written.
  EXPECT_EQ(*second, "Context: [redacted]\nLater: [redacted]\nPlain: ordinary words\nArgument: $1\n");
}

TEST(RenderInternalTest, MarkersAndQuoting) {
  std::vector<internal::Marker> m = internal::FindMarkers("a !`x` ```!  \n y \n``` !`z`");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].command, "x");
  EXPECT_FALSE(m[0].block);
  EXPECT_EQ(m[1].command, "y");
  EXPECT_TRUE(m[1].block);
  EXPECT_EQ(m[2].command, "z");
  EXPECT_EQ(internal::ShellQuote("it's"), "'it'\\''s'");
  // No arguments produce no word at all, where a quoted empty string would hand the command one
  // empty argument.
  EXPECT_EQ(internal::SubstituteCommand("$ARGUMENTS", {}), "");
}

// The time-out setting is whole seconds wherever it is read: 0.5 gives rendering's default,
// not half a second for one caller and ten seconds for another.
TEST(InjectionTimeoutTest, WholeSecondsOfTheSetting) {
  using std::chrono::seconds;
  // Fractions are cut, not rounded, so 2.9 gives 2. Everything below one second, and NaN, gives
  // zero, which RunShell replaces with its ten-second default.
  const std::pair<double, std::chrono::nanoseconds> cases[] = {
      {10, seconds(10)}, {2.9, seconds(2)}, {1, seconds(1)}, {0.5, seconds(0)},
      {0, seconds(0)},   {-3, seconds(0)},  {std::nan(""), seconds(0)},
  };
  for (const auto& [setting, want] : cases) EXPECT_EQ(InjectionTimeout(setting), want) << setting;
  EXPECT_GT(InjectionTimeout(1e300), seconds(0));  // saturates, never wraps
}

}  // namespace
}  // namespace mavrel::skills
