// The rank files of the o200k_base and cl100k_base encodings, built into the binary in the
// ".tiktoken" text form (one "<base64 token> <rank>" line per token).
#ifndef MAVREL_LLM_TIKTOKEN_DATA_H_
#define MAVREL_LLM_TIKTOKEN_DATA_H_

#include <string_view>

namespace mavrel::llm::internal {

std::string_view O200kBaseRanks();
std::string_view Cl100kBaseRanks();

// Gives back the resident pages of a built-in rank text once its table is built: the text is
// read once, and its megabytes would otherwise stay in the process's resident set for good.
// The pages are part of the executable's read-only image, so a later read just faults them in
// again from the file.
void ReleaseRanks(std::string_view ranks);

}  // namespace mavrel::llm::internal

#endif  // MAVREL_LLM_TIKTOKEN_DATA_H_
