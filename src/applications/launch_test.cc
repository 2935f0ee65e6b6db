/*
 * Checks how an instance's command, working directory and environment are derived from a manifest,
 * and how its standard error is split into console entries. The command tests run against a real
 * directory tree, because the choice depends on which files exist. Platform and instance number
 * are passed in explicitly, so the expected commands do not depend on the host. The standard-error
 * test feeds a real pipe from a second thread and compares what the console then lists.
 */
#include "src/applications/launch.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"

namespace mavrel::applications {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Gives each test a fresh application directory with a few one-byte files and a directory named
// like a binary. The files get no execute bit, which is enough because the launch code only asks
// whether they are regular files.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() : dir_((fs::path(tmp_.path()) / "app").string()) {
    fs::create_directories(fs::path(dir_) / "bin");
    fs::create_directories(fs::path(dir_) / "src");
    fs::create_directories(fs::path(dir_) / "bin" / "app-dir");
    for (const char* f : {"bin/app-linux", "bin/app", "bin/app-plain", "src/app.js", "tool"}) {
      std::ofstream(fs::path(dir_) / f) << "x";
    }
  }
  Manifest Base() const {
    Manifest m;
    m.id = "notes";
    m.path = dir_;
    return m;
  }
  std::string At(const std::string& rel) const { return dir_ + "/" + rel; }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ is
  // built from this path.
  TempDir tmp_;
  std::string dir_;
};

TEST_F(LaunchTest, CommandChoice) {
  struct Case {
    const char* label;
    void (*edit)(Manifest&);
    Argv want;  // "@" at the front of an element stands for the application directory
  } cases[] = {
      {"platform binary wins over command",
       [](Manifest& m) {
         m.platform_binaries = {{"linux-amd64", "bin/app-linux"}, {"default", "bin/app"}};
         m.command = {"python3", "main.py"};
       },
       {"@/bin/app-linux"}},
      {"os alone", [](Manifest& m) { m.platform_binaries = {{"linux", "bin/app-plain"}, {"default", "bin/app"}}; },
       {"@/bin/app-plain"}},
      {"missing and directory entries skipped",
       [](Manifest& m) {
         // The first key names a missing file and the second a directory, so "default" is reached;
         // its "./bin//app" also shows that the chosen path is cleaned.
         m.platform_binaries = {{"linux-amd64", "bin/none"}, {"linux", "bin/app-dir"}, {"default", "./bin//app"}};
       },
       {"@/bin/app"}},
      {"placeholders in a binary path", [](Manifest& m) { m.platform_binaries = {{"default", "bin/app-${OS}"}}; },
       {"@/bin/app-linux"}},
      {"command when no binary is usable",
       [](Manifest& m) {
         m.platform_binaries = {{"default", "bin/none"}};
         // "src/app.js" exists and is joined, while "src/none.js" does not and stays relative.
         // "$INSTANCE" is untouched because only the braced form is a placeholder, and
         // "linux-amd64" has no slash to make it a path.
         m.command = {"python3", "src/app.js", "src/none.js", "${INSTANCE}", "$INSTANCE", "${APP_DIR}/x",
                      "$APP_DIR", "${OS}-${ARCH}"};
         m.binary = "bin/app";
       },
       {"python3", "@/src/app.js", "src/none.js", "3", "$INSTANCE", "@/x", "@", "linux-amd64"}},
      {"first part joined even when missing", [](Manifest& m) { m.command = {"./run.sh", "a"}; },
       {"@/run.sh", "a"}},
      {"absolute first part kept", [](Manifest& m) { m.command = {"/bin/true"}; }, {"/bin/true"}},
      {"binary when no command", [](Manifest& m) { m.binary = "bin/app"; m.entry_point = "tool"; }, {"@/bin/app"}},
      {"binary on the search path", [](Manifest& m) { m.binary = "mytool"; }, {"mytool"}},
      {"typescript any case", [](Manifest& m) { m.runtime = "TypeScript"; m.entry_point = "src/app.js"; },
       {"node", "@/src/app.js"}},
      {"node entry missing stays", [](Manifest& m) { m.runtime = "node"; m.entry_point = "src/none.js"; },
       {"node", "src/none.js"}},
      {"go", [](Manifest& m) { m.runtime = "go"; m.entry_point = "server.go"; }, {"go", "run", "server.go"}},
      {"python", [](Manifest& m) { m.runtime = "Python"; m.entry_point = "main.py"; }, {"python3", "main.py"}},
      {"no runtime", [](Manifest& m) { m.entry_point = "tool"; }, {"@/tool"}},
      {"other runtime absolute", [](Manifest& m) { m.runtime = "ruby"; m.entry_point = "/opt/x"; }, {"/opt/x"}},
  };
  for (const auto& c : cases) {
    Manifest m = Base();
    c.edit(m);
    auto argv = BuildApplicationCommandForPlatform(3, "linux", "amd64", m);
    ASSERT_TRUE(argv.has_value()) << c.label << ": " << argv.error().message();
    Argv want;
    // The temporary directory's name is known only at run time, so "@/bin/app" becomes dir_ plus
    // "/bin/app" here.
    for (const auto& w : c.want) want.push_back(w.starts_with("@") ? dir_ + w.substr(1) : w);
    EXPECT_EQ(*argv, want) << c.label;
  }
}

// Walks through the three failure messages with one manifest: no source at all, binaries listed
// for another platform only, and binaries listed for this platform that are not regular files.
TEST_F(LaunchTest, NoWayToRun) {
  Manifest m = Base();
  auto none = BuildApplicationCommandForPlatform(1, "linux", "amd64", m);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "application notes has no command");

  m.platform_binaries = {{"darwin-arm64", "bin/app"}};
  auto other = BuildApplicationCommandForPlatform(1, "linux", "amd64", m);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "application notes has no prebuilt binary for linux-amd64 and no fallback command");

  // "linux-amd64" is tried before "default", and the message must list the paths in that order.
  m.platform_binaries = {{"linux-amd64", "bin/none"}, {"default", "bin/app-dir"}};
  auto checked = BuildApplicationCommandForPlatform(1, "linux", "amd64", m);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().message(),
            "application notes has no usable prebuilt binary for linux-amd64 (checked " + At("bin/none") +
                ", " + At("bin/app-dir") + ") and no fallback command");
}

TEST_F(LaunchTest, WorkdirAndEnv) {
  Manifest m = Base();
  EXPECT_EQ(ApplicationWorkdir(m), dir_);
  m.workdir = "  ";
  EXPECT_EQ(ApplicationWorkdir(m), dir_);
  m.workdir = "/srv/w";
  EXPECT_EQ(ApplicationWorkdir(m), "/srv/w");
  m.workdir = "data/../w";
  EXPECT_EQ(ApplicationWorkdir(m), At("w"));

  // The repeated MAVREL_APPLICATION_DIR is deliberate: ApplicationEnv keeps both entries, the
  // fixed one among the first five and the manifest's behind them. Dropping duplicates is left to
  // ApplicationProcessEnv.
  m.env = {{"BIG", 1000000}, {"HALF", 0.5}, {"ON", true}, {"S", "text"},
           {"MAVREL_APPLICATION_DIR", "/mine"}};
  auto env = ApplicationEnv(2, "notes.2", m);
  Argv head(env.begin(), env.begin() + 5);
  EXPECT_EQ(head, (Argv{"MAVREL_PLUGIN_ID=notes", "MAVREL_APPLICATION_ID=notes",
                        "MAVREL_APPLICATION_INSTANCE=2", "MAVREL_APPLICATION_INSTANCE_ID=notes.2",
                        "MAVREL_APPLICATION_DIR=" + dir_}));
  Argv tail(env.begin() + 5, env.end());
  // Sorted so that the check does not depend on the order in which the JSON object yields its
  // members.
  std::sort(tail.begin(), tail.end());
  EXPECT_EQ(tail, (Argv{"BIG=1000000", "HALF=0.5", "MAVREL_APPLICATION_DIR=/mine", "ON=true",
                        "S=text"}));
}

// Needs no files, so it does without the fixture. "$INSTANCE", "$OS" and "$ARCH" must survive: of
// the unbraced forms only "$APP_DIR" is replaced.
TEST(LaunchExpandTest, Placeholders) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"${APP_DIR}/a:$APP_DIR/b", "/d/a:/d/b"},
      {"${INSTANCE}-$INSTANCE-${OS}-$OS-${ARCH}-$ARCH", "7-$INSTANCE-linux-$OS-amd64-$ARCH"},
      {"plain", "plain"},
      {"${APP_DIR}${APP_DIR}", "/d/d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandApplicationCommandPart(c.in, "/d", 7, "linux", "amd64"), c.want) << c.in;
  }
}

TEST(LaunchStderrTest, LinesAndOverlongLine) {
  struct Case {
    const char* label;
    std::string input;
    std::vector<std::string> want;  // "stream:content"
  } cases[] = {
      {"lines and a last line without end", "one\r\ntwo\n\nlast",
       {"stderr:one", "stderr:two", "stderr:", "stderr:last"}},
      {"empty stream", "", {}},
      // 2 MiB in one line: reported, dropped, and the lines after it still arrive.
      {"overlong line", "a\n" + std::string(2 << 20, 'x') + "\nafter\n",
       {"stderr:a", "system:stderr read error: line longer than 1048576 bytes", "stderr:after"}},
      {"line of exactly the limit with its end", std::string(kMaxStderrLine - 1, 'y') + "\n", {"*"}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Pipe reader(fds[0]);
    // Writing needs its own thread: 2 MiB do not fit in a pipe's default buffer, so a write on
    // this thread would block before the reader started. Closing the descriptor at the end is what
    // lets the reader see the end of the stream.
    std::thread writer([fd = fds[1], data = c.input] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    RuntimeConsole console(nullptr);
    LogApplicationPipe(nullptr, &console, "notes", "notes.1", &reader);
    writer.join();
    std::vector<std::string> got;
    for (const auto& e : console.List("notes", "notes.1", 0)) {
      // Long content is shortened to "*" to keep a failure readable; the overlong-line report is
      // under 100 characters and is compared in full.
      got.push_back(e.stream + ":" + (e.content.size() > 100 ? "*" : e.content));
    }
    // Marks the limit case: 1048575 characters plus the newline are exactly 1048576 bytes, so the
    // line must arrive as one "stderr" entry and not as a report.
    if (c.want == std::vector<std::string>{"*"}) {
      ASSERT_EQ(got.size(), 1u) << c.label;
      EXPECT_EQ(got[0], "stderr:*") << c.label;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.label;
  }
}

}  // namespace
}  // namespace mavrel::applications
