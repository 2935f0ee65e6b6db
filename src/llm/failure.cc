#include "src/llm/failure.h"

#include <algorithm>
#include <random>

#include "src/base/http_client.h"
#include "src/llm/errors.h"
#include "src/llm/text_util.h"

namespace mavrel::llm {

// Lives apart from errors.cc, which the fuzz targets build without the HTTP client.
Error AnswerTooLarge(size_t limit) {
  std::string text =
      kHttpBodyTooLarge.message() + " (limit " + std::to_string(limit) + " bytes)";
  return MakeLLMError(kCodeProviderUnavailable, text, true, 0,
                      Error::Wrapped(text, kHttpBodyTooLarge));
}

namespace {

FailureDecision Decision(std::string_view code, bool failover, bool cooldown,
                         std::string_view scope) {
  return FailureDecision{.failover = failover,
                         .cooldown = cooldown,
                         .scope = std::string(scope),
                         .code = std::string(code)};
}

}  // namespace

FailureDecision DecideFailure(const Context& ctx, const std::optional<Error>& err) {
  if (!err) return {};
  if (ctx.Done()) return Decision(kDecisionCanceled, false, false, "");
  if (TimeoutPhaseOf(*err).has_value() || err->Is(kDeadlineExceeded)) {
    return Decision(kCodeTimeout, true, false, "");
  }
  if (err->Is(kCanceled)) return Decision(kDecisionCanceled, false, false, "");
  if (const LLMError* e = AsLLMError(*err)) {
    const std::string& c = e->code;
    if (c == kCodeContextLength) return Decision(c, true, false, "");
    if (c == kCodeBadRequest) return Decision(c, false, false, "");
    if (c == kCodeAuth || c == kCodeRateLimit || c == kCodeServer ||
        c == kCodeProviderUnavailable) {
      return Decision(c, true, true, kScopeChannel);
    }
    if (c == kCodeEmptyResponse) return Decision(c, true, false, "");
    if (e->status_code == 404 || e->retryable) return Decision(c, true, true, kScopeModel);
    return Decision(c, false, false, "");
  }
  return Decision(kDecisionTransport, true, true, kScopeChannel);
}

std::chrono::seconds CooldownFor(int64_t streak) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  if (streak <= 1) return seconds(30);
  if (streak == 2) return minutes(2);
  if (streak == 3) return minutes(10);
  return minutes(30);
}

std::chrono::seconds TimeoutCooldownFor(int64_t streak) {
  return std::chrono::duration_cast<std::chrono::seconds>(
      TimeoutCooldownFor(streak, std::chrono::seconds(30)));
}

std::chrono::milliseconds TimeoutCooldownFor(int64_t streak, std::chrono::milliseconds first) {
  const int64_t base = std::max<int64_t>(first.count(), 1);
  const int64_t n = std::clamp<int64_t>(streak, 1, 5);
  return std::chrono::milliseconds(std::min(base << (n - 1), base * 10));
}

std::chrono::milliseconds ProbeDelay(bool auto_health, int64_t streak,
                                     std::chrono::milliseconds jitter) {
  if (!auto_health) return CooldownFor(streak);
  int64_t n = std::clamp<int64_t>(streak, 1, 8);
  return std::chrono::seconds(15 * n) + jitter;
}

std::chrono::milliseconds ProbeDelay(bool auto_health, int64_t streak) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, 4999);
  return ProbeDelay(auto_health, streak, std::chrono::milliseconds(dist(rng)));
}

Hold HoldOf(std::string_view state, std::string_view last_error_code) {
  if (state != kStateCooling && state != kStateProbing) return Hold::kNone;
  return last_error_code == kCodeTimeout ? Hold::kTimeout : Hold::kCooling;
}

std::string HealthStatusLabel(
    std::string_view state,
    const std::optional<std::chrono::system_clock::time_point>& cooldown_until, bool auto_health,
    std::chrono::system_clock::time_point now, std::string_view last_error_code) {
  if (HoldOf(state, last_error_code) == Hold::kTimeout) return std::string(kStateBlocked);
  if (state == kStateCooling && !auto_health && cooldown_until.has_value() &&
      now > *cooldown_until) {
    return std::string(kStateDegraded);
  }
  return std::string(TrimSpace(state));
}

}  // namespace mavrel::llm
