// Pieces of the plain call path: the vision filter over a route's candidates, the merge of a
// model's and a call's extra request settings, the key of the provider-client cache, the
// per-model wrapping of a failed attempt and the reading of capability flags from a model's
// extra settings. Thread-safe (pure functions).
#ifndef MAVREL_LLM_CALL_PATH_H_
#define MAVREL_LLM_CALL_PATH_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/llm/errors.h"
#include "src/llm/timeouts.h"
#include "src/llm/types.h"
#include "src/models/llm.h"

namespace mavrel::llm {

// The purpose that always needs a vision-capable model.
inline constexpr std::string_view kPurposeToolMultimodal = "tool_multimodal";

// One of the fifteen extra keys that belong to the gateway and are never sent to a service.
bool IsInternalModelExtra(std::string_view key);

// The request's extra map: the model's extra object (skipped when it is no JSON object) and
// then the call's extra map, gateway keys left out, later entries replacing earlier ones.
nlohmann::json MergeExtra(std::string_view model_extra_json, const nlohmann::json& call_extra);

// A flag as the extra settings may hold it: true/false, 0/1, or a trimmed, lower-cased text
// "1","true","yes","on" / "0","false","no","off"; nullopt otherwise.
std::optional<bool> BoolValue(const nlohmann::json& v);
// A positive integer: integers > 0, floats > 0 (truncated), trimmed decimal texts > 0.
std::optional<int64_t> PositiveInt(const nlohmann::json& v);

// The flag of the first present key among `keys` in the extra JSON object; nullopt when no key
// is present, its value is no readable flag, or the extra is no JSON object.
std::optional<bool> DeclaredFlag(std::string_view extra_json,
                                 std::initializer_list<std::string_view> keys);
std::optional<bool> ModelSupportsVision(const models::ModelConfig& candidate);
std::optional<bool> ModelSupportsStreaming(const models::ModelConfig& candidate);
// The first of "context_window", "contextWindow" that reads as a positive integer.
std::optional<int64_t> ModelContextWindow(const models::ModelConfig& candidate);

// True for the purpose "tool_multimodal" or a message with an image, video or file part.
bool RequestNeedsVision(std::string_view purpose, const std::vector<ModelMessage>& messages);
// The candidates that may serve the call (see the vision rules); "no_compatible" when every
// candidate declared it cannot see.
Result<std::vector<models::ModelConfig>> FilterVision(
    std::string_view purpose, const std::vector<ModelMessage>& messages,
    std::vector<models::ModelConfig> candidates);

// Lower-case hex of the credential's first four bytes.
std::string HashKey(std::string_view api_key);
// "channel:%d|%s|%s|%s" with a channel id, else "%s|%s|%s".
std::string ClientCacheKey(const models::ModelConfig& candidate);

// "model %s/%s failed: %w" (protocol or "unknown"; upstream id or "#<id>").
Error ModelCallError(const Error& err, const models::ModelConfig& candidate);

// Milliseconds from `start` to now on `clock`'s monotonic time line.
int64_t MsSince(const Clock& clock, std::chrono::steady_clock::time_point start);

// The attempt's four limits: the model's columns and extra over `resolved` (of which the
// settings named `named`), then the call's own positive limits, then `defaults` for each limit
// that is no limit and that nothing named.
LLMTimeoutConfig AttemptLimits(const LLMTimeoutConfig& resolved,
                               const models::ModelConfig& candidate,
                               const std::optional<LLMTimeoutConfig>& call,
                               const NamedLimits& named = {},
                               const std::optional<LLMTimeoutConfig>& defaults = std::nullopt);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_CALL_PATH_H_
