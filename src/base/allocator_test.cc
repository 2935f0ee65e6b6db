#include "src/base/allocator.h"

#include <optional>

#include <gtest/gtest.h>

namespace mavrel::allocator {
namespace {

// The operator's own arena count, in either of the two places glibc reads it, stands; the
// runtime's limit applies only where none was given.
TEST(ArenaLimitForTest, OperatorsChoiceStandsElseTheRuntimesLimit) {
  struct Case {
    const char* arena_max;
    const char* tunables;
    std::optional<int> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, kDefaultArenas},
      {"", nullptr, kDefaultArenas},
      {"8", nullptr, std::nullopt},
      {"1", "glibc.malloc.tcache_count=0", std::nullopt},
      {nullptr, "glibc.malloc.arena_max=4", std::nullopt},
      {nullptr, "glibc.malloc.trim_threshold=131072:glibc.malloc.arena_max=3", std::nullopt},
      {nullptr, "glibc.malloc.tcache_count=0", kDefaultArenas},
      {nullptr, "glibc.malloc.arena_test=4:glibc.malloc.arena_maxx=9", kDefaultArenas},
      {nullptr, "", kDefaultArenas},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ArenaLimitFor(c.arena_max, c.tunables), c.want)
        << (c.arena_max ? c.arena_max : "(unset)") << " / " << (c.tunables ? c.tunables : "(unset)");
  }
}

}  // namespace
}  // namespace mavrel::allocator
