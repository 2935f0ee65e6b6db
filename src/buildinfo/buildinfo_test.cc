/*
 * Checks the build identity from two sides. A table of made-up inputs drives Resolve through its
 * fallbacks, priorities and the dirty suffix, and a second test calls Current() from several
 * threads and looks at the values of the real build. The second test therefore depends on the
 * build passing in a version and a build time.
 */
#include "src/buildinfo/buildinfo.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::buildinfo {
namespace {

using internal::Embedded;
using internal::Fixed;

TEST(ResolveTest, FallbacksAndEmbeddedInformation) {
  // It is 40 characters long, so a row can tell a commit kept whole from one cut to 12 characters.
  const std::string rev40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string name;
    Fixed fixed;
    std::optional<Embedded> embedded;
    std::string version, commit, build_time;
  };
  std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, "dev", "unknown", "unknown"},
      {"blanks trimmed", {.version = "  ", .commit = "\t", .build_time = " "}, std::nullopt, "dev",
       "unknown", "unknown"},
      {"fixed values kept whole",
       {.version = " 1.2.3 ", .commit = rev40, .build_time = "2024-01-02T03:04:05Z"},
       Embedded{.main_version = "v9", .settings = {{"vcs.revision", "ffff"}}}, "1.2.3", rev40,
       "2024-01-02T03:04:05Z"},
      {"revision cut and dirty",
       {},
       Embedded{.main_version = "(devel)",
                .settings = {{"vcs.revision", rev40}, {"vcs.modified", "true"}}},
       "dev", "0123456789ab-dirty", "unknown"},
      {"module version and time",
       {},
       Embedded{.main_version = "v0.4.0",
                .settings = {{"vcs.revision", " "}, {"git_commit", " abc "},
                             {"build_time", " 2025 "}, {"vcs.modified", "false"}}},
       "v0.4.0", "abc", "2025"},
      {"vcs.time first",
       {},
       Embedded{.settings = {{"vcs.time", "t1"}, {"build_time", "t2"}}}, "dev", "unknown", "t1"},
      {"dirty needs a commit",
       {},
       Embedded{.settings = {{"vcs.modified", "true"}}}, "dev", "unknown", "unknown"},
      {"no second dirty",
       {.commit = "abc-dirty"},
       Embedded{.settings = {{"vcs.modified", "true"}}}, "dev", "abc-dirty", "unknown"},
      {"fixed commit gets dirty",
       {.commit = "abc"},
       Embedded{.settings = {{"vcs.modified", "true"}}}, "dev", "abc-dirty", "unknown"},
      {"modified must be exactly true",
       {},
       Embedded{.settings = {{"vcs.revision", "abc"}, {"vcs.modified", "TRUE"}}}, "dev", "abc",
       "unknown"},
  };
  // The row's name is added to each failure message, since all rows share the same three checks.
  for (const Case& c : cases) {
    Info info = internal::Resolve(c.fixed, c.embedded);
    EXPECT_EQ(info.version, c.version) << c.name;
    EXPECT_EQ(info.git_commit, c.commit) << c.name;
    EXPECT_EQ(info.build_time, c.build_time) << c.name;
  }
}

TEST(CurrentTest, ComputedOnceWithThisBuildsValues) {
  // The vector has its full size before the threads start. Each thread then writes only its own
  // element, so no lock is needed and nothing is reallocated under them.
  std::vector<const Info*> seen(8);
  {
    // The closing brace of this block destroys the jthreads, which joins them, so the slots are
    // all filled before the loop below reads them.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &Current(); });
  }
  // Equal addresses show that the callers share one object rather than equal copies.
  for (const Info* p : seen) EXPECT_EQ(p, &Current());
  const Info& info = Current();
  EXPECT_FALSE(info.version.empty());
  EXPECT_NE(info.version, "dev");  // the project version is passed in by the build
  EXPECT_FALSE(info.git_commit.empty());
  EXPECT_NE(info.build_time, "unknown");
#if defined(__clang__)
  const std::string compiler = "clang ";
#else
  const std::string compiler = "g++ ";
#endif
  // Searching backwards from position 0 can only match at the start, so a result of 0 means the
  // text begins with the compiler's name.
  EXPECT_EQ(info.toolchain_version.rfind(compiler, 0), 0u) << info.toolchain_version;
  EXPECT_EQ(info.platform.rfind("linux/", 0), 0u) << info.platform;
}

}  // namespace
}  // namespace mavrel::buildinfo
