// The memory allocator's set-up for a process that runs for weeks with many threads.
//
// glibc's allocator gives threads arenas of their own as they contend, up to eight per core.
// Each arena keeps the memory freed in it for its own later use, so a process whose threads
// come and go, each allocating a while in whichever arena it got, spreads its working set over
// dozens of arenas and its resident size climbs far above what it holds (the runtime held
// about 16 MB of heap while resident at 125 MB). A few arenas keep the freed memory where the
// next allocation finds it.
#ifndef MAVREL_BASE_ALLOCATOR_H_
#define MAVREL_BASE_ALLOCATOR_H_

#include <optional>

namespace mavrel::allocator {

// The arenas the runtime allows when the operator chose no number.
inline constexpr int kDefaultArenas = 2;

// The arena limit to set given the environment's MALLOC_ARENA_MAX and GLIBC_TUNABLES (either
// may be null): none when the operator set one there (MALLOC_ARENA_MAX, or
// "glibc.malloc.arena_max" among the tunables), whose choice the allocator has already taken.
std::optional<int> ArenaLimitFor(const char* malloc_arena_max, const char* glibc_tunables);

// Sets the limit ArenaLimitFor gives for this process's environment. Call it first thing in
// main, before any thread starts: arenas made before it stay. Returns the limit set, or 0 when
// the operator's choice stands (or the allocator is not glibc's).
int LimitArenas();

}  // namespace mavrel::allocator

#endif  // MAVREL_BASE_ALLOCATOR_H_
