#include "src/llm/errors.h"

#include <functional>

#include <array>
#include <cmath>

#include "src/base/duration.h"
#include "src/base/gofmt.h"
#include "src/llm/text_util.h"

namespace mavrel::llm {

nlohmann::ordered_json TimeoutDiagnostics::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (timeout_ms != 0) j["timeout_ms"] = timeout_ms;
  j["connected"] = connected;
  if (connect_ms) j["connect_ms"] = *connect_ms;
  j["response_started"] = response_started;
  if (first_response_ms) j["first_response_ms"] = *first_response_ms;
  if (last_activity_ms) j["last_activity_ms"] = *last_activity_ms;
  j["received_bytes"] = received_bytes;
  return j;
}

std::string LLMError::Text() const { return "llm error " + code + ": " + message; }

nlohmann::ordered_json LLMError::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = code;
  j["message"] = message;
  j["retryable"] = retryable;
  j["status_code"] = status_code;
  if (!phase.empty()) j["phase"] = phase;
  if (timeout) j["timeout"] = timeout->ToJSON();
  return j;
}

Error MakeLLMError(LLMError e) {
  std::string text = e.Text();
  if (e.cause) {
    Error cause = *e.cause;
    return Error::WithPayload(std::move(text), std::move(e), cause);
  }
  return Error::WithPayload(std::move(text), std::move(e));
}

Error MakeLLMError(std::string_view code, std::string message, bool retryable, int status_code,
                   std::optional<Error> cause) {
  LLMError e;
  e.code = std::string(code);
  e.message = std::move(message);
  e.retryable = retryable;
  e.status_code = status_code;
  e.cause = std::move(cause);
  return MakeLLMError(std::move(e));
}

const LLMError* AsLLMError(const Error& err) { return err.As<LLMError>(); }

namespace {

// The Error that carries the first LLMError of the chain, when that LLMError is a time-out.
const Error* FindTimeoutError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const LLMError* le = e->As<LLMError>();
    if (le == nullptr) return nullptr;
    const Error* next = e->cause();
    // As<> searches from e downwards; the payload sits on e itself when the rest differs.
    if (next != nullptr && next->As<LLMError>() == le) continue;
    return le->code == kCodeTimeout ? e : nullptr;
  }
  return nullptr;
}

// The chain of `err` with every text passed through `redact`; nullopt when nothing in it
// changes (so sentinel identities survive wherever nothing was replaced).
std::optional<Error> RedactChain(const Error& err,
                                 const std::function<std::string(std::string_view)>& redact) {
  const Error* cause = err.cause();
  std::optional<Error> redacted_cause;
  if (cause != nullptr) redacted_cause = RedactChain(*cause, redact);
  std::string text = redact(err.message());
  if (!redacted_cause && text == err.message()) return std::nullopt;
  const LLMError* own = err.As<LLMError>();
  if (own != nullptr && (cause == nullptr || cause->As<LLMError>() != own)) {
    LLMError copy = *own;
    copy.message = redact(own->message);
    if (redacted_cause) copy.cause = *redacted_cause;
    return MakeLLMError(std::move(copy));
  }
  if (cause == nullptr) return Error(std::move(text));
  return Error::Wrapped(std::move(text), redacted_cause ? *redacted_cause : *cause);
}

}  // namespace

Error RedactErrorSecrets(const Error& err, const std::vector<std::string>& secrets) {
  if (secrets.empty()) return err;
  std::optional<Error> redacted =
      RedactChain(err, [&](std::string_view t) { return RedactSecrets(t, secrets); });
  return redacted ? *redacted : err;
}

Error RedactError(const Error& err, std::string_view key) {
  std::optional<Error> redacted =
      RedactChain(err, [key](std::string_view t) { return RedactCredentials(t, key); });
  return redacted ? *redacted : err;
}

Error NewTimeoutError(std::string_view phase, std::chrono::nanoseconds limit,
                      std::optional<Error> cause) {
  LLMError e;
  e.code = std::string(kCodeTimeout);
  e.retryable = true;
  e.status_code = 0;
  e.phase = std::string(phase);
  e.cause = std::move(cause);
  TimeoutDiagnostics diag;
  if (limit.count() > 0) {
    diag.timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  }
  e.timeout = diag;
  e.message = phase.empty() ? std::string("request timed out") : std::string(phase) + " timeout";
  if (limit.count() > 0) e.message += " after " + gofmt::FormatDuration(limit);
  return MakeLLMError(std::move(e));
}

std::optional<std::string> TimeoutPhaseOf(const Error& err) {
  const Error* e = FindTimeoutError(err);
  if (e == nullptr) return std::nullopt;
  return e->As<LLMError>()->phase;
}

std::optional<TimeoutDiagnostics> TimeoutDiagnosticsOf(const Error& err) {
  const Error* e = FindTimeoutError(err);
  if (e == nullptr) return std::nullopt;
  const LLMError* le = e->As<LLMError>();
  return le->timeout.value_or(TimeoutDiagnostics{});
}

Error WithTimeoutDiagnostics(const Error& err, const TimeoutDiagnostics& diag) {
  const Error* e = FindTimeoutError(err);
  if (e == nullptr) return err;
  LLMError copy = *e->As<LLMError>();
  TimeoutDiagnostics next = diag;
  if (next.timeout_ms == 0 && copy.timeout) next.timeout_ms = copy.timeout->timeout_ms;
  copy.timeout = next;
  return MakeLLMError(std::move(copy));
}

bool ContainsCI(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < part.size() && fold(text[i + k]) == fold(part[k])) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

bool LooksLikeContextLength(std::string_view body) {
  static constexpr std::array<std::string_view, 6> kPhrases = {
      "context length", "context_length", "maximum context",
      "too long",       "token limit",    "reduce the length"};
  for (std::string_view p : kPhrases) {
    if (ContainsCI(body, p)) return true;
  }
  return false;
}

Error ClassifyHTTP(int status, std::string_view body) {
  std::string message = TruncateBytes(body, 500);
  if (status == 429) return MakeLLMError(kCodeRateLimit, std::move(message), true, status);
  if (status == 401 || status == 403) {
    return MakeLLMError(kCodeAuth, std::move(message), false, status);
  }
  if (status == 400 || status == 422) {
    std::string_view code = LooksLikeContextLength(body) ? kCodeContextLength : kCodeBadRequest;
    return MakeLLMError(code, std::move(message), false, status);
  }
  if (status < 500) return MakeLLMError(kCodeHTTP, std::move(message), false, status);
  return MakeLLMError(kCodeServer, std::move(message), true, status);
}

std::chrono::nanoseconds TimeoutDuration(double seconds) {
  if (!(seconds > 0)) return std::chrono::nanoseconds(0);
  // "inf" and values past the clock's range wait as long as the runtime ever waits.
  return SecondsToDuration(seconds);
}

LLMTimeoutConfig LLMTimeoutConfig::Merged(const LLMTimeoutConfig& other) const {
  LLMTimeoutConfig out = *this;
  if (other.connect_timeout_seconds > 0) out.connect_timeout_seconds = other.connect_timeout_seconds;
  if (other.first_token_timeout_seconds > 0) {
    out.first_token_timeout_seconds = other.first_token_timeout_seconds;
  }
  if (other.read_idle_timeout_seconds > 0) {
    out.read_idle_timeout_seconds = other.read_idle_timeout_seconds;
  }
  if (other.total_timeout_seconds > 0) out.total_timeout_seconds = other.total_timeout_seconds;
  return out;
}

std::chrono::nanoseconds LLMTimeoutConfig::ConnectTimeout() const {
  return TimeoutDuration(connect_timeout_seconds);
}
std::chrono::nanoseconds LLMTimeoutConfig::FirstTokenTimeout() const {
  return TimeoutDuration(first_token_timeout_seconds);
}
std::chrono::nanoseconds LLMTimeoutConfig::ReadIdleTimeout() const {
  return TimeoutDuration(read_idle_timeout_seconds);
}
std::chrono::nanoseconds LLMTimeoutConfig::TotalTimeout() const {
  return TimeoutDuration(total_timeout_seconds);
}

}  // namespace mavrel::llm
