/*
 * Checks the path and shell helpers mostly through tables of inputs and expected results. The
 * data-root tests replace HOME and TMPDIR in the real process environment and rely on ScopedEnv to
 * put them back. One test starts an actual /bin/sh, so it needs a POSIX system.
 */
#include "src/platform/platform.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::platform {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, since setenv or unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left empty.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DataRootTest, UserDirFallbacks) {
  struct Case {
    std::optional<std::string> home, tmpdir;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/ann", "/var/tmp", "/home/ann"},
           {"", "/var/tmp", "/var/tmp"},
           {std::nullopt, "/var/tmp", "/var/tmp"},
           {"", std::nullopt, "/tmp"},
           {"", "", "/tmp"},
       }) {
    // Both guards end with each pass, so every case starts from the original environment.
    ScopedEnv h("HOME", c.home);
    ScopedEnv t("TMPDIR", c.tmpdir);
    EXPECT_EQ(UserDir(), c.want);
  }
  ScopedEnv h("HOME", "");
  ScopedEnv t("TMPDIR", std::nullopt);
  EXPECT_EQ(MavrelDir(), "/tmp/.mavrel");
}

TEST(DataRootTest, MavrelPath) {
  // The trailing slash makes a double one once ".mavrel" is joined, which cleaning must fold.
  ScopedEnv h("HOME", "/home/ann/");
  EXPECT_EQ(MavrelPath(), "/home/ann/.mavrel");
  EXPECT_EQ(MavrelPath({"code", "installed.json"}), "/home/ann/.mavrel/code/installed.json");
  EXPECT_EQ(MavrelPath({"", "data", ""}), "/home/ann/.mavrel/data");
  EXPECT_EQ(MavrelPath({"a/./b", "../c"}), "/home/ann/.mavrel/a/c");
}

TEST(PathTest, CleanAndJoin) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "."},
           {"/", "/"},
           {"a//b/", "a/b"},
           {"./a/./b", "a/b"},
           {"a/../..", ".."},
           {"/../a", "/a"},
           {"a/b/../../c", "c"},
           {"../../x", "../../x"},
       }) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
  // With nothing to join the result is "", whereas CleanPath turns an empty path into ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"dir", "manifest.json"}), "dir/manifest.json");
  EXPECT_EQ(JoinPath({"/x/", "", "y"}), "/x/y");
}

TEST(ShellTest, ProgramAndFlag) {
  struct Case {
    std::string os, shell, program, flag;
  };
  // The base name matters only on windows: "cmd.exe" on linux still gets "-c". There it is
  // compared without regard to case, after either kind of slash, while the program keeps its
  // spelling.
  for (const Case& c : std::vector<Case>{
           {"linux", "", "/bin/sh", "-c"},
           {"linux", "/bin/bash", "/bin/bash", "-c"},
           {"linux", "cmd.exe", "cmd.exe", "-c"},
           {"darwin", "zsh", "zsh", "-c"},
           {"windows", "", "cmd.exe", "/c"},
           {"windows", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.EXE",
            "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\PowerShell.EXE", "-Command"},
           {"windows", "pwsh", "pwsh", "-Command"},
           {"windows", "C:/Program Files/Git/bin/bash.exe", "C:/Program Files/Git/bin/bash.exe",
            "-c"},
           {"windows", "CMD", "CMD", "/c"},
       }) {
    auto [program, flag] = ShellArgsForOS(c.os, c.shell);
    EXPECT_EQ(program, c.program) << c.os << " " << c.shell;
    EXPECT_EQ(flag, c.flag) << c.os << " " << c.shell;
  }
}

// The prepared command runs the command line through the shell.
TEST(ShellTest, CommandRuns) {
  // With no argument after the command text, sh sets $0 to its own name, so the output proves
  // which shell ran.
  Command cmd = ShellCommand("", "printf '%s' \"$0-ok\"");
  EXPECT_EQ(cmd.options.argv,
            (std::vector<std::string>{"/bin/sh", "-c", "printf '%s' \"$0-ok\""}));
  EXPECT_FALSE(cmd.context.has_value());
  cmd.options.stdout_mode = StdioMode::kPipe;
  Result<std::unique_ptr<Process>> p = Process::Spawn(cmd.options);
  ASSERT_TRUE(p) << p.error().message();
  // Reads the output before waiting, as a child can block on a full pipe that nobody drains.
  auto out = (*p)->stdout_pipe()->ReadAll(1 << 16);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, "/bin/sh-ok");
  ExitStatus st = (*p)->Wait();
  EXPECT_TRUE(st.Success()) << st.String();

  auto [ctx, cancel] = WithCancel(Context::Background());
  Command bound = ShellCommandContext(ctx, "/bin/bash", "true");
  ASSERT_TRUE(bound.context.has_value());
  EXPECT_EQ(bound.options.argv, (std::vector<std::string>{"/bin/bash", "-c", "true"}));
  // Nothing is started here; cancelling only shows that the command carries the caller's context
  // and sees it end.
  cancel();
  EXPECT_TRUE(bound.context->Done());
}

}  // namespace
}  // namespace mavrel::platform
