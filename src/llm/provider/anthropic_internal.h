// Model-name rules and small codecs of the Anthropic messages adapter, for its tests.
// Not for use outside src/llm/provider. Pure functions.
#ifndef MAVREL_LLM_PROVIDER_ANTHROPIC_INTERNAL_H_
#define MAVREL_LLM_PROVIDER_ANTHROPIC_INTERNAL_H_

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::llm::provider::internal {

// The model takes cache_control marks (its lower-cased id names a caching family).
bool SupportsPromptCaching(std::string_view model);
// False for the models that refuse temperature, top_p and top_k.
bool SupportsSamplingParameters(std::string_view model);
bool IsSamplingParameter(std::string_view key);
// (media type, data) of a data: URL; "image/png" and the whole rest without ";base64,".
std::pair<std::string, std::string> SplitDataURL(std::string_view url);
// The "input" object of a tool_use block from a call's raw and parsed arguments.
nlohmann::json ParseInput(const std::string& raw, const nlohmann::json& parsed);
// The status error of a whole Anthropic answer.
Error ClassifyAnthropicError(int status, std::string_view body);

}  // namespace mavrel::llm::provider::internal

#endif  // MAVREL_LLM_PROVIDER_ANTHROPIC_INTERNAL_H_
