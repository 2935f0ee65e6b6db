// A byte-pair-encoding tokenizer for the o200k_base and cl100k_base encodings: the encoding's
// pre-split pattern (PCRE2 with JIT) cuts the text into pieces, each piece is looked up in the
// rank table or merged pair by pair in rank order. Special-token texts are ordinary text here.
// Thread-safe after creation: Encode and Count may run on any number of threads at once
// (each thread keeps its own small cache of piece counts).
#ifndef MAVREL_LLM_BPE_H_
#define MAVREL_LLM_BPE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace mavrel::llm {

enum class Encoding { kO200kBase, kCl100kBase };

class BPETokenizer {
 public:
  // Builds the tokenizer from the built-in rank file of `encoding`.
  static Result<std::unique_ptr<BPETokenizer>> Create(Encoding encoding);
  // Builds a tokenizer from a rank file in the ".tiktoken" text form and a pre-split pattern.
  static Result<std::unique_ptr<BPETokenizer>> FromRanks(std::string_view tiktoken_text,
                                                         std::string_view pattern);
  ~BPETokenizer();
  BPETokenizer(const BPETokenizer&) = delete;
  BPETokenizer& operator=(const BPETokenizer&) = delete;

  std::vector<uint32_t> Encode(std::string_view text) const;
  size_t Count(std::string_view text) const;
  size_t vocabulary_size() const;

 private:
  struct Impl;
  explicit BPETokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The pre-split patterns of the two encodings.
std::string_view PatternOf(Encoding encoding);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_BPE_H_
