#include "src/llm/tiktoken_data.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// MAVREL_TIKTOKEN_DIR is the folder of the rank files, given by the build as a string literal.
__asm__(
    ".pushsection .rodata.mavrel_tiktoken,\"a\",@progbits\n"
    ".balign 16\n"
    "mavrel_o200k_base_begin:\n"
    ".incbin \"" MAVREL_TIKTOKEN_DIR "/o200k_base.tiktoken\"\n"
    "mavrel_o200k_base_end:\n"
    ".balign 16\n"
    "mavrel_cl100k_base_begin:\n"
    ".incbin \"" MAVREL_TIKTOKEN_DIR "/cl100k_base.tiktoken\"\n"
    "mavrel_cl100k_base_end:\n"
    ".popsection\n");

extern "C" {
extern const char mavrel_o200k_base_begin[];
extern const char mavrel_o200k_base_end[];
extern const char mavrel_cl100k_base_begin[];
extern const char mavrel_cl100k_base_end[];
}

namespace mavrel::llm::internal {

std::string_view O200kBaseRanks() {
  return std::string_view(mavrel_o200k_base_begin,
                          static_cast<size_t>(mavrel_o200k_base_end - mavrel_o200k_base_begin));
}

std::string_view Cl100kBaseRanks() {
  return std::string_view(mavrel_cl100k_base_begin,
                          static_cast<size_t>(mavrel_cl100k_base_end - mavrel_cl100k_base_begin));
}

void ReleaseRanks(std::string_view ranks) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(ranks.data());
  // Only whole pages inside the text: its first and last pages are shared with other data.
  const uintptr_t first = (begin + page - 1) & ~(page - 1);
  const uintptr_t last = (begin + ranks.size()) & ~(page - 1);
  if (last > first) {
    // Advice only: when refused, the pages just stay resident.
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

}  // namespace mavrel::llm::internal
