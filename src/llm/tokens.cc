/*
 * Turns text, messages and tool definitions into token counts by summing Estimate over their text
 * fields and adding a fixed amount per item. Estimate gets its tokenizer from Encoder(), which
 * builds it on the first call and settles there whether the counter works with tokens or bytes.
 * The free functions at the end share one counter.
 */
#include "src/llm/tokens.h"

#include "src/base/json.h"

namespace mavrel::llm {

TokenCounter::TokenCounter() : TokenCounter([](Encoding e) { return BPETokenizer::Create(e); }) {}

TokenCounter::TokenCounter(Factory factory) : factory_(std::move(factory)) {}

const BPETokenizer* TokenCounter::Encoder() const {
  // Concurrent first callers wait here, so encoder_ and error_ can be read afterwards without a
  // lock. Returning with an error also completes the once, so the factory is not asked again.
  std::call_once(once_, [this] {
    auto primary = factory_(Encoding::kO200kBase);
    if (primary) {
      encoder_ = std::move(*primary);
      return;
    }
    auto fallback = factory_(Encoding::kCl100kBase);
    if (fallback) {
      encoder_ = std::move(*fallback);
      return;
    }
    error_ = Wrap(fallback.error(), "make token encoder");
  });
  return error_ ? nullptr : encoder_.get();
}

std::optional<Error> TokenCounter::creation_error() const {
  // Forces the creation attempt; without it error_ could be read before anything had been tried.
  Encoder();
  return error_;
}

size_t TokenCounter::Estimate(std::string_view text) const {
  if (const BPETokenizer* enc = Encoder()) return enc->Count(text);
  // Rounds down: 7 bytes give 1, 3 bytes give 0.
  return text.size() / 4;
}

std::string MessageContentString(const ModelMessage& message) {
  if (const auto* s = std::get_if<std::string>(&message.content)) return *s;
  if (const auto* parts = std::get_if<std::vector<ContentPart>>(&message.content)) {
    std::string out;
    for (const auto& p : *parts) out += p.text;
    return out;
  }
  return "";
}

size_t TokenCounter::EstimateMessages(const std::vector<ModelMessage>& messages) const {
  size_t total = 0;
  for (const auto& m : messages) {
    total += Estimate(m.role) + Estimate(MessageContentString(m)) + 4;
    for (const auto& c : m.tool_calls) total += Estimate(c.name) + Estimate(c.args_raw);
  }
  return total;
}

size_t TokenCounter::EstimateTools(const std::vector<ToolDefinition>& tools) const {
  size_t total = 0;
  for (const auto& t : tools) {
    total += Estimate(t.name) + Estimate(t.description);
    // Absent parameters count as the text "null": by bytes, an empty definition is 4 / 4 + 8 = 9.
    total += Estimate(t.parameters ? mavrel::json::Marshal(*t.parameters) : std::string("null"));
    total += 8;
  }
  return total;
}

namespace {

const TokenCounter& ProcessCounter() {
  // Never deleted, so estimates still work while other static objects are being destroyed.
  static const TokenCounter* counter = new TokenCounter();
  return *counter;
}

}  // namespace

size_t EstimateTokens(std::string_view text) { return ProcessCounter().Estimate(text); }
size_t EstimateMessages(const std::vector<ModelMessage>& messages) {
  return ProcessCounter().EstimateMessages(messages);
}
size_t EstimateTools(const std::vector<ToolDefinition>& tools) {
  return ProcessCounter().EstimateTools(tools);
}

}  // namespace mavrel::llm
