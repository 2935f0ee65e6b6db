// Runs the built mavrel binary as a child process and checks its texts and exit statuses.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/temp_dir.h"
#include "src/db/database.h"
#include "src/models/plugin.h"
#include "src/models/record.h"
#include "src/plugins/wechat/plugin.h"
#include "tests/e2e/harness.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;

// The runtime form starts every phase: on a loaded machine that takes longer than the usual
// wait.
constexpr auto kStartWait = std::chrono::seconds(120);

// Compared whole against standard error, so the final newline counts. It also forms the tail of
// the "unknown plugin command" message.
const std::string kUsage = "usage: mavrel plugin validate <plugin-dir|manifest.json>\n";

// A code of -1 means the child could not be spawned. The tests expect 0, 1 or 2, so a failed spawn
// cannot pass for a real exit status.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

class CliTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing X characters of tmpl in place, so dir_ may be set only after the
  // call. GoogleTest builds a new fixture for each test, which gives every test its own directory.
  void SetUp() override {
    std::string tmpl = TempDirPattern("mavrel_cli_test");
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Takes the arguments without the program name and blocks until the child has closed its outputs
  // and ended. It sets no time limit, so it suits only commands that end by themselves; a runtime
  // that keeps going has to be started through e2e::Runtime.
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), MAVREL_BINARY);
    // HOME and the working directory both lie in the test's directory, so a relative path such as
    // the default config/config.yaml is looked up there and not where the tests were started.
    SpawnOptions opts{.argv = args,
                      .env = std::vector<std::string>{"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"},
                      .working_dir = dir_.string(),
                      .stdout_mode = StdioMode::kPipe,
                      .stderr_mode = StdioMode::kPipe};
    Result<std::unique_ptr<Process>> p = Process::Spawn(opts);
    // ASSERT_TRUE would not compile here, as it returns without a value; hence the EXPECT followed
    // by an explicit return.
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return {};
    RunResult r;
    // The outputs are short: reading one stream to its end before the other cannot block.
    auto out = (*p)->stdout_pipe()->ReadAll(1 << 20);
    auto err = (*p)->stderr_pipe()->ReadAll(1 << 20);
    if (out) r.out = out->data;
    if (err) r.err = err->data;
    // Waiting comes after both reads: a child blocked on a full pipe would never exit if it were
    // waited for first.
    r.code = (*p)->Wait().ExitCode();
    return r;
  }

  // Returns the path as text, ready to be an argument and part of an expected message. The
  // temporary stream is destroyed at the end of its statement, so the file is flushed and closed
  // before a child can read it.
  std::string Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(CliTest, PluginCommandUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Exactly one path is accepted after "validate": none and two both give the bare usage. An
  // unknown command is echoed quoted and escaped, so the five characters a, tab, b, quote, c come
  // back with the tab as \t and the quote as \".
  for (const Case& c : std::vector<Case>{
           {{"plugin"}, kUsage},
           {{"plugin", "check"}, "unknown plugin command \"check\"\n" + kUsage},
           {{"plugin", "a\tb\"c"}, "unknown plugin command \"a\\tb\\\"c\"\n" + kUsage},
           {{"plugin", "validate"}, kUsage},
           {{"plugin", "validate", "a", "b"}, kUsage},
       }) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.size();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CliTest, PluginValidate) {
  fs::path good_dir = dir_ / "plugins" / "echo";
  // The ./echo named here is never created, so the manifest counts as valid without its program
  // being present.
  Write(good_dir / "manifest.json", R"({"id":"echo","command":["./echo"]})");
  std::string bad = Write(dir_ / "bad.json", R"({"type":"pt","config_schema":{"k":{"type":"int"}}})");
  // Well-formed JSON with a number where a string is needed: decoding itself fails, so one parse
  // error is expected instead of a list of rule violations.
  std::string undecodable = Write(dir_ / "env.json", R"({"id":"x","env":{"A":1}})");
  std::string missing = (dir_ / "nope" / "manifest.json").string();

  // Given a directory, the command checks the manifest.json inside it and names that file, so the
  // output equals that of the run below, which passes the file itself.
  RunResult ok = Run({"plugin", "validate", good_dir.string()});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, (good_dir / "manifest.json").string() + " is valid\n");
  EXPECT_EQ(ok.err, "");

  RunResult file_ok = Run({"plugin", "validate", (good_dir / "manifest.json").string()});
  EXPECT_EQ(file_ok.code, 0);
  EXPECT_EQ(file_ok.out, (good_dir / "manifest.json").string() + " is valid\n");

  RunResult invalid = Run({"plugin", "validate", bad});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.out, "");
  // All four problems are reported in one run, not just the first, and the comparison fixes their
  // order too.
  EXPECT_EQ(invalid.err, bad + " is invalid:\n"
                               "  - config_schema.k.type is invalid: \"int\"\n"
                               "  - id is required\n"
                               "  - managed plugins require command, binary, or entry_point\n"
                               "  - pt plugins should declare platform or capabilities.provides\n");

  RunResult parse = Run({"plugin", "validate", undecodable});
  EXPECT_EQ(parse.code, 1);
  EXPECT_EQ(parse.err, undecodable + " is invalid:\n  - parse manifest: cannot unmarshal number "
                                     "into field env.A of type string\n");

  RunResult gone = Run({"plugin", "validate", missing});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err,
            missing + " is invalid:\n  - open " + missing + ": no such file or directory\n");

  // A directory without a manifest names the joined path.
  fs::create_directories(dir_ / "empty");
  RunResult empty = Run({"plugin", "validate", (dir_ / "empty").string()});
  EXPECT_EQ(empty.code, 1);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the reason
  // that follows is left open.
  EXPECT_EQ(empty.err.rfind((dir_ / "empty" / "manifest.json").string() + " is invalid:\n", 0), 0u)
      << empty.err;
}

TEST_F(CliTest, Options) {
  for (std::string_view help : {"-h", "-help", "--help"}) {
    RunResult r = Run({std::string(help)});
    EXPECT_EQ(r.code, 0) << help;
    // Help goes to standard error although the status is 0.
    EXPECT_NE(r.err.find("-config string\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("path to bootstrap config YAML (default \"config/config.yaml\")"),
              std::string::npos);
    // How long a start waits for an absent database, and what it does then.
    EXPECT_NE(r.err.find("database_wait_seconds"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("exits with status 1"), std::string::npos) << r.err;
  }
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // Messages name an option with one dash and without its value, so "--port=1" is reported as
  // "-port". Three dashes are a syntax error, even before a known name.
  for (const Case& c : std::vector<Case>{
           {{"-bogus"}, "flag provided but not defined: -bogus"},
           {{"--port=1"}, "flag provided but not defined: -port"},
           {{"-config"}, "flag needs an argument: -config"},
           {{"---config", "x"}, "bad flag syntax: ---config"},
       }) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 2) << c.first_line;
    // Without a newline find returns npos and substr yields the whole text, so a one-line message
    // is compared as well.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_NE(r.err.find("-config string"), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, BootstrapLoadFailures) {
  fs::create_directories(dir_ / "conf.d");
  std::string dir_path = (dir_ / "conf.d").string();
  std::string unreadable = "load config: read bootstrap config " + dir_path +
                           ": not a regular file: " + dir_path + "\n";
  // Every form of the option reaches the loader; "plugin" after the option is no sub-command.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-config", dir_path},
           {"-config=" + dir_path},
           {"--config", dir_path},
           {"--config=" + dir_path},
           {"-config", dir_path, "plugin", "validate", "x"},
       }) {
    RunResult r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, unreadable);
    EXPECT_EQ(r.out, "");
  }

  // A FIFO without a writer or a device is refused at once, not read for ever.
  const std::string fifo = (dir_ / "config.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    RunResult r = Run({"-config", path});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "load config: read bootstrap config " + path + ": not a regular file: " +
                         path + "\n");
  }

  std::string bad = Write(dir_ / "bad.yaml", "api_port: abc\n");
  RunResult r = Run({"-config", bad});
  EXPECT_EQ(r.code, 1);
  // Only the prefix is fixed, since the rest is the parser's own wording.
  EXPECT_EQ(r.err.rfind("load config: parse bootstrap config " + bad + ": ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// The runtime form: starts, ignores SIGHUP, refuses a second process on the same database,
// writes every record as JSON, and ends with status 0 after SIGTERM.
TEST_F(CliTest, RuntimeRunsUntilSIGTERM) {
  std::string config = Write(dir_ / "config.yaml",
                             "database_url: " + (dir_ / "m.db").string() + "\n" +
                                 "data_dir: " + (dir_ / "data").string() + "\n" +
                                 "log_format: json\n"
                                 "api_host: 127.0.0.1\n"
                                 "api_port: " + std::to_string(e2e::FreePort()) + "\n" +
                                 "plugins_dir: " + (dir_ / "plugins").string() + "\n" +
                                 "skills_dir: " + (dir_ / "skills").string() + "\n" +
                                 "applications_dir: " + (dir_ / "apps").string() + "\n" +
                                 "hooks_config: " + (dir_ / "hooks.yaml").string() + "\n");
  // The WeChat plug-in, on by default, would start a login against the platform's public
  // service; a saved state row that turns it off keeps the run on this machine.
  {
    // The row has to be written and the database closed before the runtime opens the same file.
    auto database = db::Init(Context::Background(), (dir_ / "m.db").string(), "INFO",
                             (dir_ / "data").string());
    ASSERT_TRUE(database) << database.error().message();
    // A fatal assertion inside a helper leaves only the helper; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(e2e::PutPluginState(**database, plugins::wechat::Manifest(),
                                                nlohmann::json::object(), false));
    ASSERT_TRUE(db::Close(database->get()));
  }
  auto runtime = e2e::Runtime::Start(dir_.string(), config);
  ASSERT_NE(runtime, nullptr);
  e2e::Output& out = runtime->log();
  ASSERT_TRUE(out.WaitFor("\"msg\":\"app.started\"", kStartWait))
      << "no app.started record; stdout:\n" << out.Text() << "\nstderr:\n" << runtime->err().Text();

  // By default SIGHUP ends a process, so it is sent only after app.started. That the runtime
  // survived shows below, where it still holds the instance lock and later ends with success.
  ASSERT_TRUE(runtime->Signal(SIGHUP));
  // The second process shares the API port as well, yet the lock must be the failure it reports.
  RunResult second = Run({"-config", config});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err.rfind("run: acquire instance lock: mavrel is already running for this "
                             "database: ",
                             0),
            0u)
      << second.err;

  ASSERT_TRUE(runtime->Signal(SIGTERM));
  ExitStatus st = runtime->Wait(kStartWait);
  EXPECT_TRUE(st.Success()) << st.String() << "\n" << runtime->err().Text();

  // Taken after the exit, so records written during the stop are checked too.
  std::string text = out.Text();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's size; start then moves one past it and the
    // loop stops. For "{}\n{}", of size 5, start goes 0, 3, 6.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // With exceptions off, a parse failure yields a discarded value. An empty line fails as well,
    // so blank lines in the log are not accepted.
    EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    start = end + 1;
  }
  EXPECT_NE(text.find("\"msg\":\"lifecycle.startup\""), std::string::npos);
}

}  // namespace
}  // namespace mavrel
