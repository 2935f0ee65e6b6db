#include "src/llm/provider/timeout_controller.h"

#include <utility>

#include "src/base/duration.h"
#include "src/base/http_client.h"
#include "src/llm/timeouts.h"

namespace mavrel::llm::provider {

namespace {

int64_t MillisBetween(RequestTimeoutController::SteadyClock::time_point from,
                      RequestTimeoutController::SteadyClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

bool IsTimeoutLLMError(const Error& err) { return TimeoutPhaseOf(err).has_value(); }

}  // namespace

Error NormalizeRequestError(const Context& ctx, const Error& err) {
  Error e = err;
  if (ctx.Done()) {
    // A time-out cause set by the request's own controller is taken first: it wraps the
    // deadline error and must not be mistaken for the caller's total limit.
    std::optional<Error> cause = ctx.Cause();
    if (cause && IsTimeoutLLMError(*cause)) {
      e = *cause;
    } else if (std::optional<Error> n = NormalizeContextError(ctx, err)) {
      e = *n;
    }
  }
  if (IsTimeoutLLMError(e)) return e;
  if (Is(e, kDeadlineExceeded)) return NewTimeoutError(kPhaseTotal, std::chrono::nanoseconds(0), e);
  if (Is(e, kCanceled)) return e;
  if (const HttpErrorInfo* info = e.As<HttpErrorInfo>(); info != nullptr && info->timeout()) {
    return NewTimeoutError(kPhaseTransport, std::chrono::nanoseconds(0), e);
  }
  if (AsLLMError(e) != nullptr) return e;
  return MakeLLMError(kCodeProviderUnavailable, e.message(), true, 0, e);
}

std::shared_ptr<RequestTimeoutController> RequestTimeoutController::New(
    const Context& parent, const LLMTimeoutConfig& config) {
  std::shared_ptr<RequestTimeoutController> c(new RequestTimeoutController(parent, config));
  // The connection notification arrives through the HTTP client's hook (MarkConnected).
  std::lock_guard l(c->mu_);
  c->StartTimerLocked(TimerKind::kConnect, c->config_.ConnectTimeout(), 0);
  return c;
}

RequestTimeoutController::RequestTimeoutController(const Context& parent,
                                                   const LLMTimeoutConfig& config)
    : config_(config), started_(SteadyClock::now()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

RequestTimeoutController::~RequestTimeoutController() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
    DisarmAllLocked();
  }
  // Releases the request context from its parent; nothing uses it any more.
  cancel_();
}

RequestTimeoutController::Timer& RequestTimeoutController::TimerOf(TimerKind kind) {
  switch (kind) {
    case TimerKind::kConnect:
      return connect_timer_;
    case TimerKind::kFirstToken:
      return first_timer_;
    case TimerKind::kReadIdle:
      break;
  }
  return idle_timer_;
}

void RequestTimeoutController::StartTimerLocked(TimerKind kind, std::chrono::nanoseconds limit,
                                                uint64_t generation) {
  if (limit.count() <= 0) return;
  Timer& t = TimerOf(kind);
  t.armed = true;
  t.at = AddSaturating(SteadyClock::now(), limit);
  t.generation = generation;
  // An entry that comes no later than the limit serves: it waits again when it finds the limit
  // moved on.
  if (!t.entry.empty() && t.entry.at <= t.at) return;
  ScheduleLocked(kind, t);
}

void RequestTimeoutController::ScheduleLocked(TimerKind kind, Timer& t) {
  SharedTimer::Cancel(t.entry);
  const uint64_t seq = ++t.entry_seq;
  t.entry = SharedTimer::Schedule(t.at, [weak = weak_from_this(), kind, seq] {
    if (auto self = weak.lock()) self->Fire(kind, seq);
  });
}

void RequestTimeoutController::DisarmLocked(Timer& t) {
  t.armed = false;
  SharedTimer::Cancel(std::exchange(t.entry, SharedTimer::Key{}));
}

void RequestTimeoutController::ResetIdleTimerLocked() {
  if (config_.ReadIdleTimeout().count() <= 0) return;
  ++idle_generation_;
  StartTimerLocked(TimerKind::kReadIdle, config_.ReadIdleTimeout(), idle_generation_);
}

void RequestTimeoutController::DisarmAllLocked() {
  DisarmLocked(connect_timer_);
  DisarmLocked(first_timer_);
  DisarmLocked(idle_timer_);
}

void RequestTimeoutController::Fire(TimerKind kind, uint64_t entry_seq) {
  uint64_t generation = 0;
  {
    std::lock_guard l(mu_);
    Timer& t = TimerOf(kind);
    if (t.entry.empty() || t.entry_seq != entry_seq) return;  // an entry since replaced
    t.entry = SharedTimer::Key{};
    if (stopped_ || !t.armed) return;
    if (SteadyClock::now() < t.at) {
      ScheduleLocked(kind, t);  // the limit moved on since the entry was made
      return;
    }
    t.armed = false;
    generation = t.generation;
  }
  Expire(kind, generation);
}

void RequestTimeoutController::MarkConnected() {
  std::lock_guard l(mu_);
  if (stopped_ || connected_) return;
  connected_ = true;
  connected_at_ = SteadyClock::now();
  DisarmLocked(connect_timer_);
  StartTimerLocked(TimerKind::kFirstToken, config_.FirstTokenTimeout(), 0);
}

void RequestTimeoutController::MarkFirstResponse() {
  std::lock_guard l(mu_);
  if (stopped_ || first_received_) return;
  auto now = SteadyClock::now();
  if (!connected_) {
    connected_ = true;
    connected_at_ = now;
    DisarmLocked(connect_timer_);
  }
  first_received_ = true;
  first_received_at_ = now;
  last_activity_at_ = now;
  DisarmLocked(first_timer_);
  ResetIdleTimerLocked();
}

void RequestTimeoutController::MarkReadActivity(int64_t n) {
  std::lock_guard l(mu_);
  if (stopped_) return;
  if (n > 0) received_bytes_ += n;
  if (first_received_) {
    last_activity_at_ = SteadyClock::now();
    ResetIdleTimerLocked();
  }
}

void RequestTimeoutController::Stop() {
  std::lock_guard l(mu_);
  if (stopped_) return;
  stopped_ = true;
  DisarmAllLocked();
}

void RequestTimeoutController::Expire(TimerKind kind, uint64_t generation) {
  std::string_view phase;
  std::chrono::nanoseconds limit{0};
  TimeoutDiagnostics diag;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    switch (kind) {
      case TimerKind::kConnect:
        if (connected_) return;
        phase = kPhaseConnect;
        limit = config_.ConnectTimeout();
        break;
      case TimerKind::kFirstToken:
        if (first_received_) return;
        phase = kPhaseFirstToken;
        limit = config_.FirstTokenTimeout();
        break;
      case TimerKind::kReadIdle:
        if (generation != idle_generation_) return;
        phase = kPhaseReadIdle;
        limit = config_.ReadIdleTimeout();
        break;
    }
    diag = DiagnosticsLocked(limit);
    stopped_ = true;
    DisarmAllLocked();
  }
  Error cause = WithTimeoutDiagnostics(NewTimeoutError(phase, limit, kDeadlineExceeded), diag);
  cancel_(cause);
}

TimeoutDiagnostics RequestTimeoutController::DiagnosticsLocked(
    std::chrono::nanoseconds limit) const {
  TimeoutDiagnostics d;
  if (limit.count() > 0) {
    d.timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  }
  d.connected = connected_;
  if (connected_at_) d.connect_ms = MillisBetween(started_, *connected_at_);
  d.response_started = first_received_;
  if (first_received_at_) d.first_response_ms = MillisBetween(started_, *first_received_at_);
  if (last_activity_at_) d.last_activity_ms = MillisBetween(started_, *last_activity_at_);
  d.received_bytes = received_bytes_;
  return d;
}

TimeoutDiagnostics RequestTimeoutController::Diagnostics(std::chrono::nanoseconds limit) const {
  std::lock_guard l(mu_);
  return DiagnosticsLocked(limit);
}

Error RequestTimeoutController::NormalizeError(const Error& err) const {
  Error out = NormalizeRequestError(ctx_, err);
  if (IsTimeoutLLMError(out)) {
    out = WithTimeoutDiagnostics(out, Diagnostics(std::chrono::nanoseconds(0)));
  }
  return out;
}

bool RequestTimeoutController::TEST_Armed(TimerKind kind) const {
  std::lock_guard l(mu_);
  switch (kind) {
    case TimerKind::kConnect:
      return connect_timer_.armed;
    case TimerKind::kFirstToken:
      return first_timer_.armed;
    case TimerKind::kReadIdle:
      return idle_timer_.armed;
  }
  return false;
}

void RequestTimeoutController::TEST_Expire(TimerKind kind, uint64_t generation) {
  Expire(kind, generation);
}

uint64_t RequestTimeoutController::TEST_IdleGeneration() const {
  std::lock_guard l(mu_);
  return idle_generation_;
}

}  // namespace mavrel::llm::provider
