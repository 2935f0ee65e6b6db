// Failure decisions of the model-call path and the cool-down arithmetic behind them: which
// failures move a call on to its next candidate, which are charged to the whole channel or to
// one channel model, how long a charged failure cools, and when the probe worker may try again.
// Pure functions; safe for concurrent use.
#ifndef MAVREL_LLM_FAILURE_H_
#define MAVREL_LLM_FAILURE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"

namespace mavrel::llm {

// State texts of a channel's or a channel model's runtime record.
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateHealthy = "healthy";
inline constexpr std::string_view kStateCooling = "cooling";
inline constexpr std::string_view kStateProbing = "probing";
// Shown for a cooled record whose cool-down has run out without auto-health.
inline constexpr std::string_view kStateDegraded = "degraded";
// Shown for a record cooled for a call's time-out: only a probe's answer lets traffic in.
inline constexpr std::string_view kStateBlocked = "blocked";

// Who caused a health change.
inline constexpr std::string_view kSourceTraffic = "traffic";
inline constexpr std::string_view kSourceScheduler = "scheduler";
inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceDiscovery = "discovery";

// The call-log trigger of an attempt started beside another that had sent no content yet.
inline constexpr std::string_view kTriggerHedge = "hedge";

// What a charged failure cools.
inline constexpr std::string_view kScopeChannel = "channel";
inline constexpr std::string_view kScopeModel = "model";

// Decision codes that are no LLMError code.
inline constexpr std::string_view kDecisionCanceled = "canceled";
inline constexpr std::string_view kDecisionTransport = "transport";

// What to do after one failed attempt.
struct FailureDecision {
  bool failover = false;  // the call may go on to its next candidate
  bool cooldown = false;  // the failure is charged to `scope`
  std::string scope;      // kScopeChannel, kScopeModel or empty
  std::string code;       // recorded as the record's last_error_code

  bool operator==(const FailureDecision&) const = default;
};

// The decision for `err` seen under `ctx` (nullopt: no error, an empty decision). A done
// context decides "canceled" whatever the error; time-outs fail over without cooling; LLM
// errors by their code; any other error is a "transport" failure of the channel.
FailureDecision DecideFailure(const Context& ctx, const std::optional<Error>& err);

// The cool-down after a charged failure that raised the streak to `streak`:
// 1 -> 30 s, 2 -> 2 min, 3 -> 10 min, 4 and more -> 30 min.
std::chrono::seconds CooldownFor(int64_t streak);

// The cool-down of a channel model after a call's attempt on it timed out, by the model's
// failure streak after it was raised: 30 s, doubling with each repeat, at most 5 min. Short,
// since a slow answer is no broken model, but long enough that the next calls of a purpose ask
// another candidate first.
std::chrono::seconds TimeoutCooldownFor(int64_t streak);
// The same ladder from another first rung: `first`, doubling with each repeat, at most ten
// times `first`.
std::chrono::milliseconds TimeoutCooldownFor(int64_t streak, std::chrono::milliseconds first);

// The delay to the next probe. With auto-health: 15 s times the streak capped at 8 (1 or less
// counts as 1) plus `jitter` (callers draw it uniformly from [0, 4999] ms); without it, the
// cool-down ladder (no probe follows; the value is only stored).
std::chrono::milliseconds ProbeDelay(bool auto_health, int64_t streak,
                                     std::chrono::milliseconds jitter);
// The same with a jitter drawn from the process's random source.
std::chrono::milliseconds ProbeDelay(bool auto_health, int64_t streak);

// Why a record keeps traffic away, as a value: the stored record carries it as its state and
// last error code, and this is the one place that reads them for it.
enum class Hold {
  kNone,     // not cooling nor being probed
  // An ordinary cool-down: over at its end (without auto-health) or at a probe's answer.
  kCooling,
  // A call timed out: only a probe's answer lets traffic back, with or without auto-health.
  kTimeout,
};
Hold HoldOf(std::string_view state, std::string_view last_error_code);

// The state as shown to the operator: "blocked" when `state` is "cooling" or "probing" and
// `last_error_code` is "timeout" (a call's time-out cooled it: it waits for a probe's answer);
// "degraded" when `state` is "cooling", auto-health is off and `now` is after
// `cooldown_until`; otherwise the state text trimmed.
std::string HealthStatusLabel(
    std::string_view state,
    const std::optional<std::chrono::system_clock::time_point>& cooldown_until,
    bool auto_health, std::chrono::system_clock::time_point now,
    std::string_view last_error_code = {});

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_FAILURE_H_
