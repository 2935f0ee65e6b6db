// For tests that a process's memory stays bounded: what this process holds allocated now, and
// the resident size of a process.
#ifndef MAVREL_BASE_MEMORY_TESTING_H_
#define MAVREL_BASE_MEMORY_TESTING_H_

#include <malloc.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAVREL_MEMORY_TESTING_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MAVREL_MEMORY_TESTING_ASAN 1
#endif
#ifdef MAVREL_MEMORY_TESTING_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace mavrel::memory_testing {

// A memory figure of a process from /proc/<pid>/status ("VmRSS", "VmHWM") in bytes; pid 0 is
// this process. 0 when it cannot be read.
inline uint64_t StatusBytes(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// VmRSS of a process (0: this one) in bytes, 0 when it cannot be read.
inline uint64_t RSSOf(pid_t pid = 0) { return StatusBytes(pid, "VmRSS"); }

// The bytes this process holds allocated on its heap now: blocks freed are not counted, however
// the allocator keeps them (the address sanitizer keeps them for a while, glibc in its arenas),
// so the figure moves with what the program keeps and not with the allocator's reserves.
inline uint64_t HeldBytes() {
#ifdef MAVREL_MEMORY_TESTING_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace mavrel::memory_testing

#endif  // MAVREL_BASE_MEMORY_TESTING_H_
