#include "src/platform/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace mavrel::platform {
namespace {

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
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
    ScopedEnv h("HOME", c.home);
    ScopedEnv t("TMPDIR", c.tmpdir);
    EXPECT_EQ(UserDir(), c.want);
  }
  ScopedEnv h("HOME", "");
  ScopedEnv t("TMPDIR", std::nullopt);
  EXPECT_EQ(MavrelDir(), "/tmp/.mavrel");
}

TEST(DataRootTest, MavrelPath) {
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
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"dir", "manifest.json"}), "dir/manifest.json");
  EXPECT_EQ(JoinPath({"/x/", "", "y"}), "/x/y");
}

TEST(ShellTest, ProgramAndFlag) {
  struct Case {
    std::string os, shell, program, flag;
  };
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
  Command cmd = ShellCommand("", "printf '%s' \"$0-ok\" > \"$OUT_FILE\"");
  EXPECT_EQ(cmd.program, "/bin/sh");
  ASSERT_EQ(cmd.args.size(), 2u);
  EXPECT_EQ(cmd.args[0], "-c");
  EXPECT_FALSE(cmd.context.has_value());

  char tmpl[] = "/tmp/mavrel_shell_test.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("OUT_FILE", tmpl, 1);
  std::vector<char*> argv;
  argv.push_back(cmd.program.data());
  for (std::string& a : cmd.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, cmd.program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  FILE* f = fopen(tmpl, "r");
  char buf[64] = {0};
  size_t n = fread(buf, 1, sizeof(buf) - 1, f);
  fclose(f);
  unlink(tmpl);
  unsetenv("OUT_FILE");
  EXPECT_EQ(std::string(buf, n), "/bin/sh-ok");

  auto [ctx, cancel] = WithCancel(Context::Background());
  Command bound = ShellCommandContext(ctx, "/bin/bash", "true");
  ASSERT_TRUE(bound.context.has_value());
  cancel();
  EXPECT_TRUE(bound.context->Done());
  EXPECT_EQ(bound.program, "/bin/bash");
}

}  // namespace
}  // namespace mavrel::platform
