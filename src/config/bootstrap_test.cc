/*
 * Runs LoadBootstrap on small YAML files in a temporary directory and compares both of its
 * results: the returned record and the process environment. The fixture saves, clears and restores
 * the variables around each test, because a load changes them for the whole process. Most tests
 * are tables whose rows reset the environment first when an earlier row could have left values
 * behind. The test for wiping secrets works differently: it starts this test program again as a
 * child, whose start environment it can choose.
 */
#include "src/config/bootstrap.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/process.h"
#include "src/base/temp_dir.h"
#include "src/base/yaml_testing.h"

namespace mavrel::config {
namespace {

namespace fs = std::filesystem;

// The same nine names as in the table that LoadBootstrap uses. A variable missing here would be
// neither cleared nor restored, and would carry values from one test to the next.
const char* const kVars[] = {"DATABASE_URL",      "REDIS_URL", "MILVUS_URI",
                             "SEARXNG_URL",       "MAVREL_LOG_FORMAT", "MAVREL_LOG_LEVEL",
                             "API_HOST",          "API_PORT",  "API_AUTH_TOKEN"};

using EnvMap = std::map<std::string, std::optional<std::string>>;

// Gives each test a clean set of the nine variables and a known HOME, and restores them after.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything is saved before anything is unset; in the other order the saved values would be
    // lost.
    for (const char* v : kVars) Save(v);
    Save("HOME");
    for (const char* v : kVars) unsetenv(v);
    // The default data paths follow the home directory, so a fixed one makes them predictable:
    // /home/tester/.mavrel/data.
    setenv("HOME", "/home/tester", 1);
    std::string tmpl = TempDirPattern("mavrel_bootstrap_test");
    // mkdtemp writes the final name into the buffer it is given, so tmpl holds the real directory
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before must be unset again. Setting it to "" would differ, since
      // LoadBootstrap fills in only variables that are not present.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }
  // Keeps "unset" apart from "set but empty", which TearDown needs.
  void Save(const char* name) {
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  // Clears the nine variables and then sets those given. An entry without a value stays unset.
  void ResetEnv(const EnvMap& env) {
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [name, value] : env) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
    }
  }
  // Each call replaces the previous config.yaml, so a test that needs two files at once must write
  // the other one itself.
  std::string Write(const std::string& text) {
    fs::path p = dir_ / "config.yaml";
    std::ofstream(p) << text;
    return p.string();
  }
  static std::optional<std::string> Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  // Removed with its contents in TearDown.
  fs::path dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(BootstrapTest, DefaultsWithoutAFile) {
  std::string empty_file = Write("");
  std::string comment_only = Write("# nothing here\n");
  for (const std::string& path : {std::string(), (dir_ / "missing.yaml").string(), empty_file,
                                  comment_only}) {
    Result<Bootstrap> b = LoadBootstrap(path);
    ASSERT_TRUE(b) << path << ": " << b.error().message();
    EXPECT_EQ(b->database_url, "mavrel.db");
    EXPECT_EQ(b->redis_url, "");
    EXPECT_EQ(b->log_format, "console");
    EXPECT_EQ(b->log_level, "INFO");
    EXPECT_EQ(b->api_host, "0.0.0.0");
    EXPECT_EQ(b->api_port, 8000);
    EXPECT_EQ(b->APIAddr(), "0.0.0.0:8000");
    EXPECT_EQ(b->vector_store.backend, "in-process");
    EXPECT_EQ(b->plugins_dir, "plugins/builtin");
    EXPECT_EQ(b->skills_dir, "skills");
    EXPECT_EQ(b->applications_dir, "applications/builtin");
    EXPECT_EQ(b->user_applications_dir, "/home/tester/.mavrel/applications");
    EXPECT_EQ(b->data_dir, "/home/tester/.mavrel/data");
    EXPECT_EQ(b->hooks_config, "config/hooks.yaml");
    EXPECT_EQ(b->database_wait_seconds, 300);
    // Defaults are not copied into the environment; only values that come from the file are.
    for (const char* v : kVars) EXPECT_FALSE(Env(v).has_value()) << v;
  }
}

// Gives every key a value other than its default, so a key that is not decoded shows up. The
// unknown key at the end must not cause an error.
TEST_F(BootstrapTest, EveryKeyFromTheFile) {
  std::string path = Write(R"(database_url: postgres://db/x
redis_url: redis://r
milvus_uri: http://milvus:19530
searxng_url: http://searx
log_format: json
log_level: DEBUG
api_host: 127.0.0.1
api_port: 9000
api_auth_token: s3cret
vector_store:
  backend: milvus
plugins_dir: /p
skills_dir: /s
applications_dir: /a
user_applications_dir: /ua
data_dir: /d
hooks_config: /h.yaml
database_wait_seconds: 7
unknown_key: ignored
)");
  Result<Bootstrap> b = LoadBootstrap(path);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->database_url, "postgres://db/x");
  EXPECT_EQ(b->redis_url, "redis://r");
  EXPECT_EQ(b->milvus_uri, "http://milvus:19530");
  EXPECT_EQ(b->searxng_url, "http://searx");
  EXPECT_EQ(b->log_format, "json");
  EXPECT_EQ(b->log_level, "DEBUG");
  // Covers api_host and api_port together, as the address is put together from the two.
  EXPECT_EQ(b->APIAddr(), "127.0.0.1:9000");
  EXPECT_EQ(b->api_auth_token, "s3cret");
  EXPECT_EQ(b->vector_store.backend, "milvus");
  EXPECT_EQ(b->plugins_dir, "/p");
  EXPECT_EQ(b->skills_dir, "/s");
  EXPECT_EQ(b->applications_dir, "/a");
  EXPECT_EQ(b->user_applications_dir, "/ua");
  EXPECT_EQ(b->data_dir, "/d");
  EXPECT_EQ(b->hooks_config, "/h.yaml");
  EXPECT_EQ(b->database_wait_seconds, 7);
  // The nine paired values were copied into the environment.
  std::map<std::string, std::string> want = {
      {"DATABASE_URL", "postgres://db/x"}, {"REDIS_URL", "redis://r"},
      {"MILVUS_URI", "http://milvus:19530"}, {"SEARXNG_URL", "http://searx"},
      {"MAVREL_LOG_FORMAT", "json"},         {"MAVREL_LOG_LEVEL", "DEBUG"},
      {"API_HOST", "127.0.0.1"},             {"API_PORT", "9000"},
      {"API_AUTH_TOKEN", "s3cret"}};
  // API_PORT is compared as text, since the number from the file is written out again for the
  // environment.
  for (const auto& [var, value] : want) EXPECT_EQ(Env(var.c_str()), value) << var;
}

TEST_F(BootstrapTest, PrecedenceOfEnvironmentFileAndDefaults) {
  struct Case {
    std::string name;
    std::string yaml;
    EnvMap env_before;
    std::string database_url;
    int api_port;
    std::string log_level;
    // Lists only the variables a row cares about. An entry without a value demands that the
    // variable is unset, and a variable left out of the map is not checked.
    EnvMap env_after;
  };
  std::vector<Case> cases = {
      {"env beats file", "database_url: file.db\napi_port: 9000\n",
       {{"DATABASE_URL", "env.db"}, {"API_PORT", "7001"}}, "env.db", 7001, "INFO",
       {{"DATABASE_URL", "env.db"}, {"API_PORT", "7001"}}},
      {"empty env keeps file value and is not overwritten", "database_url: file.db\n",
       {{"DATABASE_URL", ""}}, "file.db", 8000, "INFO", {{"DATABASE_URL", ""}}},
      {"port abc ignored", "api_port: 9000\n", {{"API_PORT", "abc"}}, "mavrel.db", 9000, "INFO",
       {{"API_PORT", "abc"}}},
      {"port 0 ignored", "", {{"API_PORT", "0"}}, "mavrel.db", 8000, "INFO", {{"API_PORT", "0"}}},
      {"port -5 ignored", "", {{"API_PORT", "-5"}}, "mavrel.db", 8000, "INFO", {{"API_PORT", "-5"}}},
      {"port with plus sign", "", {{"API_PORT", "+7002"}}, "mavrel.db", 7002, "INFO", {}},
      {"file port 0 accepted", "api_port: 0\n", {}, "mavrel.db", 0, "INFO", {{"API_PORT", "0"}}},
      {"file port copied", "api_port: 9000\n", {}, "mavrel.db", 9000, "INFO",
       {{"API_PORT", "9000"}}},
      {"capitalised paired key works through the environment", "LOG_LEVEL: debug\n", {},
       "mavrel.db", 8000, "debug", {{"MAVREL_LOG_LEVEL", "debug"}}},
      {"exact key wins over a case variant", "Log_Level: warn\nlog_level: error\n", {},
       "mavrel.db", 8000, "error", {{"MAVREL_LOG_LEVEL", "error"}}},
      {"null value keeps default and copies nothing", "database_url:\nlog_level: ~\n", {},
       "mavrel.db", 8000, "INFO", {{"DATABASE_URL", std::nullopt}, {"MAVREL_LOG_LEVEL", std::nullopt}}},
      {"empty text copies nothing", "database_url: \"\"\n", {}, "", 8000, "INFO",
       {{"DATABASE_URL", std::nullopt}}},
  };
  for (const Case& c : cases) {
    // Needed for every row, because the load before it may have copied its values into the
    // environment, where they would beat the next file.
    ResetEnv(c.env_before);
    Result<Bootstrap> b = LoadBootstrap(Write(c.yaml));
    ASSERT_TRUE(b) << c.name << ": " << b.error().message();
    EXPECT_EQ(b->database_url, c.database_url) << c.name;
    EXPECT_EQ(b->api_port, c.api_port) << c.name;
    EXPECT_EQ(b->log_level, c.log_level) << c.name;
    // The comparison is between optionals, so an unset variable and an empty one are not equal.
    for (const auto& [var, value] : c.env_after) EXPECT_EQ(Env(var.c_str()), value) << c.name << " " << var;
  }
}

// PLUGINS_DIR has no paired variable and is ignored like any unknown key. DATABASE_URL is found by
// the search that ignores case, and reaches the record only by way of the environment.
TEST_F(BootstrapTest, OnlyPairedKeysFoldCase) {
  Result<Bootstrap> b = LoadBootstrap(Write("PLUGINS_DIR: /x\nDATABASE_URL: upper.db\n"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->plugins_dir, "plugins/builtin");
  EXPECT_EQ(b->database_url, "upper.db");
  EXPECT_EQ(Env("DATABASE_URL"), "upper.db");
}

// The environment gets the resolved value, not the spelling in the file: a plain 0x10 becomes "16"
// and 1e3 becomes "1000", while the quoted "007" stays as it is.
TEST_F(BootstrapTest, ValuesCopiedAsText) {
  Result<Bootstrap> b = LoadBootstrap(Write(R"(api_host: 1.5
api_auth_token: true
milvus_uri: 0x10
searxng_url: "007"
log_format: 1e3
)"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(Env("API_HOST"), "1.5");
  EXPECT_EQ(Env("API_AUTH_TOKEN"), "true");
  EXPECT_EQ(Env("MILVUS_URI"), "16");
  EXPECT_EQ(Env("SEARXNG_URL"), "007");
  EXPECT_EQ(Env("MAVREL_LOG_FORMAT"), "1000");
  // The copied text comes back through the environment into the record.
  EXPECT_EQ(b->api_host, "1.5");
  // The record first held "0x10" as written; reading the variable back replaced it with "16".
  EXPECT_EQ(b->milvus_uri, "16");
}

// An empty quoted text is a value and replaces the default. A missing value, or a mapping without
// the key, leaves the default in place.
TEST_F(BootstrapTest, VectorStoreBackend) {
  struct Case {
    std::string yaml, want;
  };
  for (const Case& c : std::vector<Case>{
           {"vector_store:\n  backend: \"\"\n", ""},
           {"vector_store:\n  backend: milvus\n", "milvus"},
           {"vector_store:\n", "in-process"},
           {"vector_store: {other: 1}\n", "in-process"},
       }) {
    Result<Bootstrap> b = LoadBootstrap(Write(c.yaml));
    ASSERT_TRUE(b) << c.yaml << ": " << b.error().message();
    EXPECT_EQ(b->vector_store.backend, c.want) << c.yaml;
  }
}

// Most rows put a good database_url before the faulty part. It has been read by the time the error
// is found, so the check at the end shows that nothing is exported early. The quoted port fails
// because quotes make it text, even though it looks like a number.
TEST_F(BootstrapTest, DecodingFailuresLeaveTheEnvironmentAlone) {
  for (const std::string& yaml : std::vector<std::string>{
           "database_url: a.db\napi_port: abc\n",
           "database_url: a.db\napi_port: \"9000\"\n",
           "database_url: a.db\napi_port: true\n",
           "database_url: [a.db]\n",
           "- database_url\n- a.db\n",
           "just text\n",
           "database_url: a.db\nvector_store: milvus\n",
           "database_url: a.db\nredis_url: [\n",
           "database_url: a.db\ndatabase_url: b.db\n",
       }) {
    // Starts each row with none of the nine set, so a variable found afterwards must come from
    // this load.
    ResetEnv({});
    std::string path = Write(yaml);
    Result<Bootstrap> b = LoadBootstrap(path);
    ASSERT_FALSE(b) << yaml;
    // A search from position 0 matches only at the start, so this checks the prefix and leaves the
    // cause after it open.
    EXPECT_EQ(b.error().message().rfind("parse bootstrap config " + path + ": ", 0), 0u)
        << b.error().message();
    for (const char* v : kVars) EXPECT_FALSE(Env(v).has_value()) << yaml << " " << v;
  }
}

TEST_F(BootstrapTest, HostileValuesAreRefusedNotFollowed) {
  struct Case {
    std::string name, yaml, error;
  };
  // In the first two rows the capitals in the keys matter. DecodeRecord passes over such a key as
  // unknown, so the value is first walked when its text for the environment is made. In lower case
  // it would already be refused there as the wrong type.
  const std::vector<Case> cases = {
      {"list that holds itself", "DATABASE_URL: &a [*a]\n", "yaml: alias cycle at line 1, column 15"},
      {"mapping that holds itself", "Redis_URL: &m {k: {j: *m}}\n", "yaml: alias cycle"},
      {"alias bomb", yaml::testing::AliasBombDoc("REDIS_URL"), "yaml: expands to more than 100000"},
      {"deep through aliases", yaml::testing::AliasChainDoc("MILVUS_URI", 600), "yaml: nesting deeper than 512"},
      {"deeper than the parser goes", yaml::testing::NestedDoc("MILVUS_URI", 600), "yaml-cpp"},
  };
  for (const Case& c : cases) {
    ResetEnv({});
    const std::string path = Write(c.yaml);
    Result<Bootstrap> b = LoadBootstrap(path);
    ASSERT_FALSE(b) << c.name;
    EXPECT_EQ(b.error().message().rfind("parse bootstrap config " + path + ": ", 0), 0u)
        << b.error().message();
    // Looks for only a part of the message, as the prefix has been checked above and the rest may
    // hold positions.
    EXPECT_NE(b.error().message().find(c.error), std::string::npos) << b.error().message();
    for (const char* v : kVars) EXPECT_FALSE(Env(v).has_value()) << c.name << " " << v;
  }
  // A key nobody reads is never walked, as before.
  ResetEnv({});
  // The list under "other" holds itself, but that key is neither a setting nor a paired name, so
  // its value is not expanded and the load succeeds.
  Result<Bootstrap> b = LoadBootstrap(Write("other: &o [*o]\ndatabase_url: a.db\n"));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->database_url, "a.db");
}

TEST_F(BootstrapTest, ListsAndMapsOfPairedKeysKeepTheirScalarRules) {
  // Upper-case number prefixes and whole numbers past int64 read as this reader always read
  // them (the hook manifest reader differs on both).
  Result<Bootstrap> b = LoadBootstrap(
      Write("DATABASE_URL: [0X10, 18446744073709551616, '0x1', ~, 1.5]\n"
            "REDIS_URL: {b: 0o17, ? [k] : v}\n"));
  ASSERT_TRUE(b) << b.error().message();
  // 0X10 is 16. The second number is one past the largest unsigned 64-bit value, so it turns into
  // a float. The quoted '0x1' stays text and the null prints as <nil>.
  EXPECT_EQ(Env("DATABASE_URL"), "[16 1.8446744073709552e+19 0x1 <nil> 1.5]");
  // 0o17 is 1 * 8 + 7 = 15. The key [k] is not a scalar and is written as an empty name, which
  // leaves ":v".
  EXPECT_EQ(Env("REDIS_URL"), "map[:v b:15]");
}

// Only a regular file of a sane size is read: anything else is refused at once (a FIFO without
// a writer or a device would block or never end), and nothing of it reaches the environment.
TEST_F(BootstrapTest, UnreadableFile) {
  fs::create_directory(dir_ / "conf.d");
  const std::string dir_path = (dir_ / "conf.d").string();
  const std::string fifo = (dir_ / "config.fifo").string();
  // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would hang the
  // test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir_ / "big.yaml").string();
  // The file starts with a valid setting, so API_HOST would show if any of it were used. Its size
  // is 20 + 1048577 + 1 = 1048598 bytes, just over the limit of 1048576. The stream is a temporary
  // and is closed at the end of the statement, before the size is taken below.
  std::ofstream(big) << "api_host: 127.0.0.9\n" << std::string((1 << 20) + 1, '#') << "\n";
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {dir_path, "read bootstrap config " + dir_path + ": not a regular file: " + dir_path},
           {fifo, "read bootstrap config " + fifo + ": not a regular file: " + fifo},
           {"/dev/zero", "read bootstrap config /dev/zero: not a regular file: /dev/zero"},
           {big, "read bootstrap config " + big + ": file too large: " +
                     std::to_string(fs::file_size(big)) + " bytes (max 1048576)"},
       }) {
    Result<Bootstrap> b = LoadBootstrap(c.path);
    ASSERT_FALSE(b) << c.path;
    // Compares the whole message, including the path that appears both in the prefix and in the
    // cause.
    EXPECT_EQ(b.error().message(), c.message);
    // Matters mainly for the file that is too large, the only one here that contains a setting.
    EXPECT_FALSE(Env("API_HOST").has_value()) << c.path;
  }
}

// The secret variables leave the environment block the process started with, which is what
// /proc/self/environ shows to a file tool or to a child reading its parent's. The check runs in
// a child started with the secrets in its initial environment.
TEST(WipeSecretVariablesTest, GoneFromTheStartEnvironment) {
  // Odd enough not to occur in the environment by chance, so finding one can only mean that the
  // value is still there.
  constexpr char kToken[] = "tok-wipe-7f3a91c2";
  constexpr char kPassword[] = "pw-wipe-55e0d1";
  // The same test plays both parts. This branch is the child's; the parent goes on below and never
  // wipes its own environment.
  if (std::getenv("MAVREL_WIPE_CHILD") != nullptr) {
    WipeSecretVariables();
    std::ifstream in("/proc/self/environ", std::ios::binary);
    // The entries in this file are separated by NUL bytes, so it is read whole as binary and
    // searched as one string.
    const std::string block((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(block.find(kToken), std::string::npos);
    EXPECT_EQ(block.find(kPassword), std::string::npos);
    // Also guards the two checks above, which would pass on an empty read.
    EXPECT_NE(block.find("MAVREL_WIPE_CHILD=1"), std::string::npos) << "others stay";
    EXPECT_EQ(std::getenv("API_AUTH_TOKEN"), nullptr);
    // Gone from the environment, but still there for the program itself.
    EXPECT_EQ(SecretVariableAtStart("API_AUTH_TOKEN"), kToken);
    // Without this return the child would go on to start a child of its own.
    return;
  }
  SpawnOptions options;
  // Runs this same test program, with a filter that selects just this test.
  options.argv = {"/proc/self/exe", "--gtest_filter=WipeSecretVariablesTest.*"};
  options.env = std::vector<std::string>{"MAVREL_WIPE_CHILD=1", "PATH=/usr/bin:/bin"};
  // These have to be in the environment the child is started with. Set later with setenv, they
  // would not be in the block that is checked.
  options.env->push_back(std::string("API_AUTH_TOKEN=") + kToken);
  options.env->push_back(std::string("DATABASE_URL=postgres://u:") + kPassword + "@h/db");
  options.allowed_secrets = {"API_AUTH_TOKEN", "DATABASE_URL"};
  options.stdout_mode = options.stderr_mode = StdioMode::kPipe;
  // Puts an end to the wait if the child hangs.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Result<CommandResult> r = RunCommand(ctx, options, 1 << 20);
  cancel();
  ASSERT_TRUE(r) << r.error().message();
  // A failed expectation in the child makes it exit with a code other than 0. Its output is added
  // here, because its own messages would otherwise be lost.
  EXPECT_EQ(r->exit_code, 0) << r->stdout_data << r->stderr_data;
  // The exit code alone is not enough, since a filter that matches no test can also end with 0.
  // This line shows that the child really ran one.
  EXPECT_NE(r->stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << r->stdout_data;
}

}  // namespace
}  // namespace mavrel::config
