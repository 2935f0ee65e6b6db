/*
 * Checks how commands are built, which interpreter is chosen, how output is cut and when pip runs
 * again. The command cases work from manifests alone and start no process. The environment test
 * uses real files in a temporary folder, with a shell script in place of Python. Its steps share
 * that folder and one call log and must keep their order, since each expected count is the running
 * total.
 */
#include "src/plugins/command.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;

Manifest Make(nlohmann::json raw, const std::string& dir) {
  // A null `raw`, as Make({}, "/p") passes, becomes an object on this assignment. The result below
  // is dereferenced unchecked, so each manifest given here must normalise.
  raw["id"] = "echo";
  return *NormalizeManifest(raw, dir);
}

TEST(CommandTest, BuildsCommands) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    nlohmann::json raw;
    std::string dir;
    std::vector<std::string> want;
  } cases[] = {
      {{{"command", {"python", "main.py"}}, {"runtime", "python"}},
       "plugins/echo",
       {cwd + "/plugins/echo/.mavrel-plugin-venv/bin/python", "main.py"}},
      {{{"command", {"python3", "main.py"}}, {"runtime", "python"}}, "plugins/echo", {"python3", "main.py"}},
      {{{"entry_point", "run.py"}}, "/p", {"/p/.mavrel-plugin-venv/bin/python", "/p/run.py"}},
      {{{"binary", "bin"}, {"entry_point", "run.py"}}, "/p", {"bin"}},
      {{{"command", {"${PLUGIN_DIR}/run.sh", "$PLUGIN_DIRX", "--out=logs/a.txt"}}},
       "/p",
       {"/p/run.sh", "/pX", "/p/--out=logs/a.txt"}},
      {{{"command", {"./bin/server", "plugins/echo/bin/server"}}},
       "plugins/echo",
       {cwd + "/plugins/echo/bin/server", cwd + "/plugins/echo/bin/server"}},
  };
  for (const auto& c : cases) {
    auto got = BuildPluginCommand(Make(c.raw, c.dir));
    ASSERT_TRUE(got.has_value()) << c.raw.dump();
    EXPECT_EQ(*got, c.want) << c.raw.dump();
  }
  // "$PYTHON_NOT" begins with "$PYTHON", so only that part is replaced and "_NOT" remains: the
  // command is not blank.
  auto empty = BuildPluginCommand(Make({{"command", {"$PYTHON_NOT"}}, {"venv_dir", " "}}, ""));
  EXPECT_TRUE(empty.has_value());
  // With no plug-in folder the placeholder expands to nothing, which the check after expansion
  // refuses.
  auto blank = BuildPluginCommand(Make({{"command", {"${PLUGIN_DIR}"}}}, ""));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "plugin echo has empty command");
}

TEST(CommandTest, BootstrapAndCut) {
  auto m = Make({}, "/p");
  EXPECT_EQ(PythonBootstrapCommandForGOOS("linux", nullptr, m), std::vector<std::string>{"python3"});
  EXPECT_EQ(PythonBootstrapCommandForGOOS("windows", [](std::string_view) { return true; }, m),
            (std::vector<std::string>{"py", "-3"}));
  EXPECT_EQ(PythonBootstrapCommandForGOOS("windows", [](std::string_view) { return false; }, m),
            std::vector<std::string>{"python"});
  EXPECT_EQ(CutSetupOutput(std::string(2001, 'a')), std::string(2000, 'a') + "...");
  EXPECT_EQ(CutSetupOutput(std::string(2000, 'a')), std::string(2000, 'a'));
}

TEST(CommandTest, SetupFailureKeepsCause) {
  // The blank folder means "." and the null logger is allowed. The echoed "out" must not show up
  // in the error text.
  auto st = RunSetupCommand(Context::Background(), nullptr, "", "/bin/sh", {"-c", "echo out; exit 3"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 3");
}

// A requirements change reruns pip; an unchanged one does not (the environment's pip is
// replaced by a recorder so that no network is ever needed).
TEST(CommandTest, PythonEnvironmentInstallsOnlyOnChange) {
  // The process id keeps parallel runs apart; leftovers under the same name are cleared first.
  fs::path dir = fs::temp_directory_path() / ("host-venv-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "venv/bin");
  const fs::path log = dir / "calls.log";
  {
    std::ofstream py(dir / "venv/bin/python");
    // Each call appends its arguments as one line and succeeds, so the number of lines is the
    // number of pip runs.
    py << "#!/bin/sh\necho \"$@\" >> " << log.string() << "\n";
  }
  // The script must be executable to stand in for the interpreter. As it already exists, no
  // environment is created and no such call is logged.
  fs::permissions(dir / "venv/bin/python", fs::perms::owner_all);
  {
    std::ofstream req(dir / "requirements.txt");
    req << "demo==1\n";
  }
  auto m = Make({{"runtime", "python"}, {"venv_dir", "venv"}, {"requirements", {"a.whl"}}}, dir.string());
  auto count = [&]() {
    std::ifstream in(log);
    int n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  };
  ASSERT_TRUE(EnsurePythonEnvironment(Context::Background(), nullptr, m).has_value());
  EXPECT_EQ(count(), 2);  // the list, then requirements.txt
  ASSERT_TRUE(EnsurePythonEnvironment(Context::Background(), nullptr, m).has_value());
  EXPECT_EQ(count(), 2);
  {
    std::ofstream req(dir / "requirements.txt");
    req << "demo==2\n";
  }
  ASSERT_TRUE(EnsurePythonEnvironment(Context::Background(), nullptr, m).has_value());
  // Changing the file alone reruns both installs, because the list and the file share one hash: 2
  // + 2 = 4.
  EXPECT_EQ(count(), 4);

  // A stamp that is no regular file counts as none: the installs run again, and the stamp
  // written afterwards is honoured.
  const fs::path stamp = dir / "venv" / kRequirementsStamp;
  ASSERT_TRUE(fs::exists(stamp));
  fs::remove(stamp);
  // Nothing writes to this FIFO, so a plain blocking read of it would hang the test.
  ASSERT_EQ(::mkfifo(stamp.c_str(), 0600), 0);
  fs::path req = dir / "requirements.txt";
  ASSERT_TRUE(EnsurePythonEnvironment(Context::Background(), nullptr, m).has_value());
  EXPECT_EQ(count(), 6);

  // A requirements file that is a FIFO, a device or too large fails at once; nothing runs.
  fs::remove(req);
  ASSERT_EQ(::mkfifo(req.c_str(), 0600), 0);
  Status fifo = EnsurePythonEnvironment(Context::Background(), nullptr, m);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "read requirements file: not a regular file: " + req.string());
  fs::remove(req);
  // Read to its end, /dev/zero would never finish; the error names the link, not its target.
  fs::create_symlink("/dev/zero", req);
  Status device = EnsurePythonEnvironment(Context::Background(), nullptr, m);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(),
            "read requirements file: not a regular file: " + req.string());
  fs::remove(req);
  // The limit is 1 << 20 = 1048576 bytes, so 1048577 is the smallest size refused.
  std::ofstream(req) << std::string((1 << 20) + 1, '#');
  Status large = EnsurePythonEnvironment(Context::Background(), nullptr, m);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(),
            "read requirements file: file too large: 1048577 bytes (max 1048576)");
  // Still 6: the three refusals came before pip was started.
  EXPECT_EQ(count(), 6);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mavrel::plugins
