// libFuzzer target: the tool-call parser must never crash, and its work stays bounded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/llm/tool_parser.h"

// Feeds arbitrary bytes to the full parse and then to both cleanup functions.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> kAllowed = {"send_message", "search", "fetch", "a.b"};
  mavrel::llm::ParsedReply r = mavrel::llm::ParseToolCallsFull(text, kAllowed);
  for (const auto& c : r.calls) {
    // A call without a name or id breaks what the parser promises; the trap makes libFuzzer report
    // the input as a crash.
    if (c.name.empty() || c.id.empty()) __builtin_trap();
  }
  // Called directly because the full parse hands them only leftovers.
  mavrel::llm::AllowedSet allowed{"search"};
  (void)mavrel::llm::SanitizeCleanContent(text, &allowed);
  (void)mavrel::llm::NormalizeThinkingXML(text);
  return 0;
}
