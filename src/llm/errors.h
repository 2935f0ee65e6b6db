// LLMError: the one error type of every model-call failure, with a short machine code and a
// retryable flag, plus the time-out errors and their diagnostics. An LLMError travels inside a
// mavrel::Error as its payload (found with AsLLMError through any wrapping); its text is
// "llm error <code>: <message>" and its cause stays reachable for Is().
// Thread-safe: values are immutable once made.
#ifndef MAVREL_LLM_ERRORS_H_
#define MAVREL_LLM_ERRORS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace mavrel::llm {

inline constexpr std::string_view kCodeTimeout = "timeout";
inline constexpr std::string_view kCodeRateLimit = "rate_limit";
inline constexpr std::string_view kCodeServer = "server";
inline constexpr std::string_view kCodeAuth = "auth";
inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kCodeContextLength = "context_length";
inline constexpr std::string_view kCodeHTTP = "http";
inline constexpr std::string_view kCodeProviderUnavailable = "provider_unavailable";
inline constexpr std::string_view kCodeNoModel = "no_model";
inline constexpr std::string_view kCodeNoCompatible = "no_compatible";
inline constexpr std::string_view kCodeNoHealthyCandidate = "no_healthy_candidate";
inline constexpr std::string_view kCodeEmptyResponse = "empty_response";
// An attempt cancelled because another candidate of its call brought content first; it wraps
// the cancellation and charges nothing.
inline constexpr std::string_view kCodeRaceLost = "race_lost";

// Time-out phases of a "timeout" error.
inline constexpr std::string_view kPhaseConnect = "connect";
inline constexpr std::string_view kPhaseFirstToken = "first_token";
inline constexpr std::string_view kPhaseReadIdle = "read_idle";
inline constexpr std::string_view kPhaseTotal = "total";
inline constexpr std::string_view kPhaseTransport = "transport";

// What was seen of a request that timed out.
struct TimeoutDiagnostics {
  int64_t timeout_ms = 0;  // the limit that ran out; 0 = not known
  bool connected = false;
  std::optional<int64_t> connect_ms;
  bool response_started = false;
  std::optional<int64_t> first_response_ms;
  std::optional<int64_t> last_activity_ms;
  int64_t received_bytes = 0;

  // {"timeout_ms"?, "connected", "connect_ms"?, "response_started", "first_response_ms"?,
  //  "last_activity_ms"?, "received_bytes"} in this order.
  nlohmann::ordered_json ToJSON() const;
  bool operator==(const TimeoutDiagnostics&) const = default;
};

struct LLMError {
  std::string code;
  std::string message;
  bool retryable = false;
  int status_code = 0;
  std::string phase;                          // code "timeout" only
  std::optional<TimeoutDiagnostics> timeout;  // code "timeout" only
  std::optional<Error> cause;

  // "llm error <code>: <message>".
  std::string Text() const;
  // {"code","message","retryable","status_code","phase"?,"timeout"?}.
  nlohmann::ordered_json ToJSON() const;
};

// Wraps an LLMError into an Error whose text is LLMError::Text() and whose cause (when set) is
// reachable through Is().
Error MakeLLMError(LLMError e);
Error MakeLLMError(std::string_view code, std::string message, bool retryable, int status_code,
                   std::optional<Error> cause = std::nullopt);

// The first LLMError in the chain of `err`, or nullptr.
const LLMError* AsLLMError(const Error& err);

// The most an answer may hold: a whole body, or the text and tool arguments gathered from a
// stream.
inline constexpr size_t kMaxAnswerBytes = size_t{32} << 20;
// What one tool call counts against kMaxAnswerBytes besides its texts: its record, so that
// calls with empty fields are not free.
inline constexpr size_t kToolCallCost = 64;
// The retryable "provider_unavailable" failure of an answer past kMaxAnswerBytes; its cause is
// the HTTP client's kHttpBodyTooLarge.
Error AnswerTooLarge(size_t limit = kMaxAnswerBytes);

// `err` with every credential its texts quote (RedactCredentials) replaced, the LLMError codes,
// flags and causes kept; `err` itself when nothing in its chain quotes one.
Error RedactError(const Error& err, std::string_view key);
// `err` with every one of `secrets` its texts quote replaced (RedactSecrets), codes and
// diagnostics kept.
Error RedactErrorSecrets(const Error& err, const std::vector<std::string>& secrets);

// Shared error values, one per code; returned as they are so that Is() recognises them.
inline const Error ErrRateLimit = MakeLLMError(kCodeRateLimit, "rate limited", true, 429);
inline const Error ErrServer = MakeLLMError(kCodeServer, "server error", true, 500);
inline const Error ErrAuth = MakeLLMError(kCodeAuth, "authentication failed", false, 401);
inline const Error ErrBadRequest = MakeLLMError(kCodeBadRequest, "bad request", false, 400);
inline const Error ErrContextLength =
    MakeLLMError(kCodeContextLength, "context length exceeded", false, 400);
inline const Error ErrProviderUnavailable =
    MakeLLMError(kCodeProviderUnavailable, "provider unavailable", true, 0);
inline const Error ErrNoModel = MakeLLMError(kCodeNoModel, "no model assigned for purpose", false, 0);
inline const Error ErrNoCompatible =
    MakeLLMError(kCodeNoCompatible, "no compatible model found", false, 0);
inline const Error ErrNoHealthyCandidate =
    MakeLLMError(kCodeNoHealthyCandidate, "all assigned models are disabled or cooling", false, 0);
inline const Error ErrEmptyResponse =
    MakeLLMError(kCodeEmptyResponse, "model returned neither content nor tool calls", true, 0);

// A "timeout" error: message "request timed out" for an empty phase, else "<phase> timeout";
// " after <duration>" appended when `limit` is positive (TimeoutMs = limit in whole ms).
Error NewTimeoutError(std::string_view phase, std::chrono::nanoseconds limit,
                      std::optional<Error> cause = std::nullopt);

// The phase of the first "timeout" LLMError in the chain.
std::optional<std::string> TimeoutPhaseOf(const Error& err);
// A copy of the diagnostics of the first "timeout" LLMError in the chain (all empty when it has
// none); nullopt when the chain holds no time-out error.
std::optional<TimeoutDiagnostics> TimeoutDiagnosticsOf(const Error& err);
// The inner time-out error (not its wrappers) with `diag` as its diagnostics; a TimeoutMs of 0
// keeps the previous one. Any other error comes back unchanged.
Error WithTimeoutDiagnostics(const Error& err, const TimeoutDiagnostics& diag);

// Classifies an HTTP failure status and body (used by model discovery).
Error ClassifyHTTP(int status, std::string_view body);

// True when `part` is empty or occurs in `text`, folding only A-Z to a-z.
bool ContainsCI(std::string_view text, std::string_view part);
// True when the body speaks of an exceeded context length.
bool LooksLikeContextLength(std::string_view body);

// The four time limits of one attempt, in seconds; 0 or less means no limit.
struct LLMTimeoutConfig {
  double connect_timeout_seconds = 0;
  double first_token_timeout_seconds = 0;
  double read_idle_timeout_seconds = 0;
  double total_timeout_seconds = 0;

  // Each positive value of `other` replaces this one's.
  LLMTimeoutConfig Merged(const LLMTimeoutConfig& other) const;
  std::chrono::nanoseconds ConnectTimeout() const;
  std::chrono::nanoseconds FirstTokenTimeout() const;
  std::chrono::nanoseconds ReadIdleTimeout() const;
  std::chrono::nanoseconds TotalTimeout() const;
  bool operator==(const LLMTimeoutConfig&) const = default;
};

// Seconds as a duration: 0 for values of 0 or less, else truncated toward zero.
std::chrono::nanoseconds TimeoutDuration(double seconds);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_ERRORS_H_
