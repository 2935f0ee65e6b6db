/*
 * Caps the number of glibc malloc arenas unless the environment already names one: the decision is
 * a pure function of two strings, and a thin wrapper reads the environment and applies the result.
 */
#include "src/base/allocator.h"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace mavrel::allocator {

std::optional<int> ArenaLimitFor(const char* malloc_arena_max, const char* glibc_tunables) {
  if (malloc_arena_max != nullptr && *malloc_arena_max != '\0') return std::nullopt;
  if (glibc_tunables != nullptr) {
    // "name=value" pairs joined by ':'.
    std::string_view rest(glibc_tunables);
    while (!rest.empty()) {
      const size_t end = rest.find(':');
      const std::string_view item = rest.substr(0, end);
      // The "=" is part of the match, so a longer name such as "glibc.malloc.arena_maxx" does not
      // count.
      if (item.starts_with("glibc.malloc.arena_max=")) return std::nullopt;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return kDefaultArenas;
}

int LimitArenas() {
  const std::optional<int> limit =
      ArenaLimitFor(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"));
  if (!limit) return 0;
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
  // mallopt returns 1 on success.
  return ::mallopt(M_ARENA_MAX, *limit) == 1 ? *limit : 0;
#else
  return 0;
#endif
}

}  // namespace mavrel::allocator
