/*
 * Checks how database URLs become an engine choice, a SQLite or PostgreSQL connection string and a
 * lock file path. Most tests run a table of inputs through one function and print the input when a
 * case fails. The lock path tests share a fixture that builds a temporary directory with a symlink
 * in it and makes it the working directory, because those results depend on the real file system.
 * Expected lock paths are therefore written in terms of the resolved root.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/db/database.h"
#include "src/db/dsn_internal.h"

namespace mavrel::db {
namespace {

constexpr const char* kPragmas =
    "?_pragma=busy_timeout%285000%29&_pragma=journal_mode%28WAL%29&_pragma=foreign_keys%28on%29";

// "postgres:/x" goes to SQLite because it has neither the double slash nor the dash that the
// prefixes need. The leading blank in one case shows that trimming is left to the caller.
TEST(EngineForURL, PrefixesAreCaseSensitiveAndUntrimmed) {
  struct Case {
    const char* url;
    Engine want;
  } cases[] = {
      {"postgres://u@h/db", Engine::kPostgres},
      {"postgresql://u@h/db", Engine::kPostgres},
      {"postgres-anything", Engine::kPostgres},
      {"Postgres://u@h/db", Engine::kSQLite},
      {" postgres://u@h/db", Engine::kSQLite},
      {"", Engine::kSQLite},
      {"data/x.db", Engine::kSQLite},
      {"postgres:/x", Engine::kSQLite},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineForURL(c.url), c.want) << c.url;
}

TEST(SQLiteDSN, ConnectionStringForms) {
  struct Case {
    const char* url;
    const char* data_dir;
    std::string want;
  } cases[] = {
      {"", "/d", std::string("/d/mavrel.db") + kPragmas},
      {"   ", "/d", std::string("/d/mavrel.db") + kPragmas},
      {"data/x.db", "", std::string("data/x.db") + kPragmas},
      {"x.db", "/srv/data/", std::string("/srv/data/x.db") + kPragmas},
      {"/abs/x.db", "/d", std::string("/abs/x.db") + kPragmas},
      {" /abs/x.db ", "/d", std::string("/abs/x.db") + kPragmas},
      {"file:/tmp/x.db?mode=ro", "/d", "file:/tmp/x.db?mode=ro"},
      {"file:x.db", "/d", "file:x.db"},
      {"/d/x.db?cache=shared", "/d", "/d/x.db?cache=shared"},
      {"sqlite:///tmp/x.db", "/d", "/tmp/x.db"},
      {"sqlite://:memory:", "/d", ":memory:"},
  };
  for (const auto& c : cases) EXPECT_EQ(SQLiteDSN(c.url, c.data_dir), c.want) << c.url;
}

// "/d/memory.db" makes sure that the bare word "memory" in a path is not enough; the upper-case
// forms show that case is ignored.
TEST(SQLiteDSN, MemoryForms) {
  struct Case {
    const char* dsn;
    bool memory;
  } cases[] = {
      {":memory:", true},       {":MEMORY:", true},  {"file::memory:?cache=shared", true},
      {"file:x?mode=memory", true}, {"file:x?MODE=Memory", true}, {"/d/memory.db", false},
      {"x.db?_pragma=busy_timeout%285000%29", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMemorySQLiteDSN(c.dsn), c.memory) << c.dsn;
}

TEST(SQLiteDSN, TranslatesToTheDriverForm) {
  struct Case {
    std::string dsn;
    std::string connect;
    std::vector<std::string> pragmas;
  } cases[] = {
      {std::string("/d/mavrel.db") + kPragmas, "db=\"/d/mavrel.db\"",
       {"busy_timeout(5000)", "journal_mode(WAL)", "foreign_keys(on)"}},
      {"file:/tmp/x.db?mode=ro", "db=\"file:/tmp/x.db?mode=ro\"", {}},
      {"/tmp/x.db?cache=shared&_pragma=foreign_keys%28on%29", "db=\"file:/tmp/x.db?cache=shared\"",
       {"foreign_keys(on)"}},
      {":memory:", "db=\":memory:\"", {}},
      {"/tmp/a b.db", "db=\"/tmp/a b.db\"", {}},
  };
  for (const auto& c : cases) {
    auto got = internal::ParseSQLiteDSN(c.dsn);
    // Must be an ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(got) << c.dsn;
    EXPECT_EQ(got->soci_connect, c.connect) << c.dsn;
    EXPECT_EQ(got->pragmas, c.pragmas) << c.dsn;
  }
  // A pragma parameter never becomes more than one plain statement.
  for (const char* bad : {"/x.db?_pragma=foo%3B%20DROP%20TABLE%20t", "/x.db?_pragma=a(b))",
                          "/x.db?_pragma=a(%27x%27)", "/x.db?_pragma="}) {
    // The first input decodes to "foo; DROP TABLE t" and fails on the semicolon, the second on its
    // extra ")", the third on a quote character and the last on an empty value.
    EXPECT_FALSE(internal::ParseSQLiteDSN(bad)) << bad;
  }
}

TEST(PostgresConnect, OnlyAddsAParameterWhenNoneIsThere) {
  // No "=" and no "?" in the URL, so the parameter is attached with "?". The next URL already has
  // a parameter and must come back untouched.
  EXPECT_EQ(internal::PostgresConnect("postgres://u@h:5432/db"),
            "postgres://u@h:5432/db?fallback_application_name=mavrel");
  EXPECT_EQ(internal::PostgresConnect("postgres://u@h/db?sslmode=disable"),
            "postgres://u@h/db?sslmode=disable");
  // "postgres-" selects the PostgreSQL engine but is not a URL scheme, so nothing is appended.
  EXPECT_EQ(internal::PostgresConnect("postgres-host=h"), "postgres-host=h");
}

// Gives each test its own directory with "data" and a symlink "link" to it, and runs the test from
// inside that directory.
class LockPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mavrel-lock-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the actual directory name only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The system's temporary directory may itself lie behind a symlink, and LockPath returns
    // resolved paths, so expectations use real_ while inputs use root_.
    real_ = std::filesystem::canonical(root_).string();
    std::filesystem::create_directories(root_ + "/data");
    std::filesystem::create_symlink(root_ + "/data", root_ + "/link");
    // Saved before the change so that TearDown can return to it. Relative inputs such as
    // "data/x.db" then resolve under root_.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override {
    // Leave the directory before it is deleted, or the process would be left with a working
    // directory that no longer exists.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(root_);
  }
  std::string root_, real_;
  std::filesystem::path old_cwd_;
};

// Inputs that go through "link" must give the same lock as those through "data", even though the
// database files themselves do not exist.
TEST_F(LockPathTest, Forms) {
  const std::string pg_hash_url = "postgres://u@h/db";
  struct Case {
    std::string url, data_dir, want;
  } cases[] = {
      // SQLite files: the canonical file path plus ".lock".
      {"", root_ + "/data", real_ + "/data/mavrel.db.lock"},
      {"", root_ + "/link", real_ + "/data/mavrel.db.lock"},
      {"data/x.db", "", real_ + "/data/x.db.lock"},
      {"link/x.db", "", real_ + "/data/x.db.lock"},
      {"./data/../data/x.db", "", real_ + "/data/x.db.lock"},
      {"file:" + root_ + "/link/y.db?mode=rwc", "", real_ + "/data/y.db.lock"},
      {"file:" + root_ + "/data/with%20space.db?mode=rwc", "", real_ + "/data/with space.db.lock"},
      {"sqlite://" + root_ + "/link/z.db", "", real_ + "/data/z.db.lock"},
      {root_ + "/missing/dir/x.db", "", real_ + "/missing/dir/x.db.lock"},
      // PostgreSQL: a hashed name in the data directory (or the working directory).
      {"postgres://u@h/db", root_ + "/link", ""},
  };
  for (const auto& c : cases) {
    auto got = LockPath(c.url, c.data_dir);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    if (c.url.starts_with("postgres")) {
      // The digest is checked below; here only the place and shape.
      EXPECT_TRUE(got->starts_with(real_ + "/data/.mavrel-")) << *got;
      // 16 hex digits plus the 5 characters of ".lock".
      EXPECT_EQ(got->size(), (real_ + "/data/.mavrel-").size() + 16 + 5) << *got;
    } else {
      EXPECT_EQ(*got, c.want) << c.url;
    }
  }
}

TEST_F(LockPathTest, PostgresAndMemoryNames) {
  // echo -n 'postgres://u@h/db' | sha256sum -> first 16 hex digits.
  auto a = LockPath("postgres://u@h/db", "");
  // Blanks around the URL and a blank data directory must lead to the same lock as the trimmed URL
  // and "".
  auto b = LockPath("  postgres://u@h/db \n", "  ");
  auto c = LockPath("postgres://u@h/db2", "");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(std::filesystem::path(*a).parent_path().string(), real_);
  auto name = std::filesystem::path(*a).filename().string();
  EXPECT_EQ(name, ".mavrel-" + std::string("199659faaaffd90b") + ".lock");

  for (const std::string url : {"sqlite://:memory:", "file::memory:?cache=shared"}) {
    auto m = LockPath(url, root_ + "/link");
    ASSERT_TRUE(m) << url;
    EXPECT_TRUE(m->starts_with(real_ + "/data/.mavrel-memory-")) << *m;
    EXPECT_TRUE(m->ends_with(".lock"));
    // Same shape as for PostgreSQL: prefix, 16 hex digits, then ".lock".
    EXPECT_EQ(std::filesystem::path(*m).filename().string().size(), std::string(".mavrel-memory-").size() + 16 + 5);
  }
  // The name depends on the text of the connection string, so two spellings of an in-memory
  // database get two locks.
  EXPECT_NE(*LockPath("sqlite://:memory:", ""), *LockPath("file::memory:?cache=shared", ""));
}

// Nothing stands between "file:" and "?", so there is no file to put a lock beside.
TEST_F(LockPathTest, EmptySQLitePathFails) {
  auto got = LockPath("file:?mode=rwc", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "resolve database lock path: empty SQLite path");
}

}  // namespace
}  // namespace mavrel::db
