// Token estimates for prompts, the same for every model: a byte-pair-encoding count
// (o200k_base, else cl100k_base) or, when no encoding can be made, bytes divided by 4 for the
// life of the counter. Thread-safe: the encoder is made once, on first use, then shared.
#ifndef MAVREL_LLM_TOKENS_H_
#define MAVREL_LLM_TOKENS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/llm/bpe.h"
#include "src/llm/types.h"

namespace mavrel::llm {

class TokenCounter {
 public:
  // Makes an encoder for an encoding; the real one reads the built-in rank files.
  using Factory = std::function<Result<std::unique_ptr<BPETokenizer>>(Encoding)>;

  TokenCounter();
  explicit TokenCounter(Factory factory);

  size_t Estimate(std::string_view text) const;
  size_t EstimateMessages(const std::vector<ModelMessage>& messages) const;
  size_t EstimateTools(const std::vector<ToolDefinition>& tools) const;

  // The error recorded when both encodings failed, once the encoder was first needed.
  std::optional<Error> creation_error() const;

 private:
  const BPETokenizer* Encoder() const;

  Factory factory_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<BPETokenizer> encoder_;  // set once under once_
  mutable std::optional<Error> error_;             // set once under once_
};

// The process-wide counter's estimates.
size_t EstimateTokens(std::string_view text);
size_t EstimateMessages(const std::vector<ModelMessage>& messages);
size_t EstimateTools(const std::vector<ToolDefinition>& tools);

// The text of a message's content that estimates count: the text itself, or the texts of all
// parts joined without separator.
std::string MessageContentString(const ModelMessage& message);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_TOKENS_H_
