// Resolution of the four time limits of a model call (settings, then the channel model, then
// the call's own option) and the deadline contexts that carry the total limit.
// Thread-safe (pure functions over the given readers).
#ifndef MAVREL_LLM_TIMEOUTS_H_
#define MAVREL_LLM_TIMEOUTS_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/errors.h"
#include "src/llm/settings_reader.h"

namespace mavrel::llm {

inline constexpr std::string_view kConnectTimeoutKey = "brain.llm_connect_timeout_seconds";
inline constexpr std::string_view kFirstTokenTimeoutKey = "brain.llm_first_token_timeout_seconds";
inline constexpr std::string_view kReadIdleTimeoutKey = "brain.llm_read_idle_timeout_seconds";
inline constexpr std::string_view kTotalTimeoutKey = "brain.llm_total_timeout_seconds";
inline constexpr std::string_view kLegacyTimeoutKey = "brain.llm_timeout_seconds";

// The limits of an attempt for which no stored setting, no model column or extra key and no
// call option names a value (a stored 0, "no limit", is a value): long enough for any healthy
// provider (a reasoning model may think for minutes before the first byte of a plain answer),
// finite so that a provider that stalls ends its attempt and the next candidate is asked.
inline constexpr LLMTimeoutConfig kDefaultLimits{.connect_timeout_seconds = 30,
                                                 .first_token_timeout_seconds = 300,
                                                 .read_idle_timeout_seconds = 120,
                                                 .total_timeout_seconds = 900};

// Which of the four limits a stored setting or the model named, in the order of
// LLMTimeoutConfig.
struct NamedLimits {
  bool connect = false;
  bool first_token = false;
  bool read_idle = false;
  bool total = false;
};

// Each limit that is no limit and that nothing named, taken from `defaults`.
LLMTimeoutConfig WithDefaultLimits(const LLMTimeoutConfig& limits, const NamedLimits& named,
                                   const LLMTimeoutConfig& defaults);

// The time-out columns and extra settings of one channel model.
struct ModelTimeoutSource {
  std::optional<double> connect_timeout_seconds;
  std::optional<double> first_token_timeout_seconds;
  std::optional<double> read_idle_timeout_seconds;
  std::optional<double> total_timeout_seconds;
  std::string extra_json;  // the model's extra settings (a JSON object), may be empty
};

// A value that counts as a time-out: a number or a numeric text, not negative.
std::optional<double> NonNegativeFloat(const nlohmann::json& v);

// The settings part of the resolution for purpose `purpose`: global keys, stored per-purpose
// fallbacks, and the legacy total key. `named` (when given) learns which limits a stored row
// named.
LLMTimeoutConfig ResolveTimeout(const SettingsReader& settings, std::string_view purpose,
                                NamedLimits* named = nullptr);

// Applies a channel model's columns (or, for unset columns, its extra keys) to `config`;
// `named` (when given) learns which limits the model named.
LLMTimeoutConfig ModelTimeout(const LLMTimeoutConfig& config, const ModelTimeoutSource& model,
                              NamedLimits* named = nullptr);

// A child of `parent` whose deadline is `limit` from now; when it passes, the context's error
// normalises (NormalizeContextError) to NewTimeoutError("total", limit, deadline exceeded).
// A limit of 0 or less gives a cancellable child without deadline.
std::pair<Context, CancelFunc> CallContext(const Context& parent, std::chrono::nanoseconds limit);

// When `ctx` has ended and its cause is a time-out error made by CallContext, a cancellation or
// an expired deadline, that cause; otherwise `err` (which may be empty).
std::optional<Error> NormalizeContextError(const Context& ctx, std::optional<Error> err);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_TIMEOUTS_H_
