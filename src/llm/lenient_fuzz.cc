// libFuzzer target: the lenient JSON and XML readers must never crash or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/llm/call_objects.h"
#include "src/llm/lenient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input need not end in a zero byte, so the view takes its length from size.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace mavrel::llm;
  (void)TryLoadJSON(text);
  (void)AutoCloseJSON(text);
  (void)EscapeUnescapedControlChars(text);
  // One budget serves every bracket in the input, so the scanning grows with its length and not
  // with its square: 100 bytes allow 64 * 100 + 4096 = 10496 scanned bytes in all.
  ScanBudget budget{64 * size + 4096};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{' || text[i] == '[') (void)RawDecodeJSON(text, i, &budget);
  }
  (void)DecodeHTMLEntities(text);
  (void)StripXMLTags(text);
  (void)ParseArgumentsText(text);
  (void)ParseXMLArgumentsFragment(text);
  (void)ParseToolArgumentsJSON(text);
  (void)UnwrapResponseEnvelope(text, nullptr);
  if (auto doc = ParseXMLDocument(text)) {
    (void)CollectXMLText(doc->root);
    (void)FindXMLElement(doc->root, {"arguments", "name"});
  }
  return 0;
}
