/*
 * Enforces the connect, first-token and read-idle limits of one provider request and turns its
 * failures into provider errors. New arms the connect timer; MarkConnected and MarkFirstResponse
 * each hand over to the next timer, and MarkReadActivity pushes the idle limit on. The armed
 * timers share one scheduled entry, whose callback runs Fire and then Expire, which records the
 * diagnostics and cancels the request context with a time-out cause. After Stop or an expiry,
 * stopped_ makes later marks and callbacks do nothing. NormalizeError reads that cause back from
 * the context.
 */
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
  // A time-out that already names its phase passes through, so normalising twice keeps the phase.
  // The deadline test must come after this one, because a controller time-out wraps
  // kDeadlineExceeded and would otherwise turn into phase total.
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
  // Armed here and not in the constructor: scheduling uses weak_from_this, which is empty until a
  // shared_ptr owns the object.
  c->StartTimerLocked(c->connect_timer_, c->config_.ConnectTimeout(), 0);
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
    // With nothing armed, UpdateEntryLocked only cancels the entry and doesn't reach
    // weak_from_this.
    DisarmAllLocked();
  }
  // Releases the request context from its parent; nothing uses it any more.
  cancel_();
}

void RequestTimeoutController::StartTimerLocked(Timer& t, std::chrono::nanoseconds limit,
                                                uint64_t generation) {
  // A zero or negative limit means no limit, so the timer stays unarmed.
  if (limit.count() <= 0) return;
  t.armed = true;
  t.at = AddSaturating(SteadyClock::now(), limit);
  t.generation = generation;
  UpdateEntryLocked();
}

void RequestTimeoutController::UpdateEntryLocked() {
  std::optional<SteadyClock::time_point> earliest;
  for (const Timer* t : {&connect_timer_, &first_timer_, &idle_timer_}) {
    if (t->armed && (!earliest || t->at < *earliest)) earliest = t->at;
  }
  if (!earliest) {
    SharedTimer::Cancel(std::exchange(entry_, SharedTimer::Key{}));
    return;
  }
  // An entry that comes too early is harmless and is kept. With a 200 ms idle limit the entry
  // stands at 200; a chunk at 150 moves the limit to 350, 200 <= 350 returns here, and Fire at 200
  // finds nothing due and schedules 350.
  if (!entry_.empty() && entry_.at <= *earliest) return;
  SharedTimer::Cancel(entry_);
  // The number goes into the callback, so one already running when its entry is replaced fails the
  // check in Fire.
  const uint64_t seq = ++entry_seq_;
  entry_ = SharedTimer::Schedule(*earliest, [weak = weak_from_this(), seq] {
    if (auto self = weak.lock()) self->Fire(seq);
  });
}

void RequestTimeoutController::ResetIdleTimerLocked() {
  if (config_.ReadIdleTimeout().count() <= 0) return;
  ++idle_generation_;
  StartTimerLocked(idle_timer_, config_.ReadIdleTimeout(), idle_generation_);
}

void RequestTimeoutController::DisarmAllLocked() {
  connect_timer_.armed = false;
  first_timer_.armed = false;
  idle_timer_.armed = false;
  UpdateEntryLocked();
}

void RequestTimeoutController::Fire(uint64_t entry_seq) {
  TimerKind kind = TimerKind::kConnect;
  uint64_t generation = 0;
  {
    std::lock_guard l(mu_);
    if (entry_.empty() || entry_seq != entry_seq_) return;  // an entry since replaced
    // The entry is used up; clearing it first lets UpdateEntryLocked below schedule a new one
    // instead of keeping the past time.
    entry_ = SharedTimer::Key{};
    if (stopped_) return;
    const auto now = SteadyClock::now();
    struct Due {
      TimerKind kind;
      Timer* timer;
    };
    std::optional<Due> due;
    for (Due d : {Due{TimerKind::kConnect, &connect_timer_}, Due{TimerKind::kFirstToken, &first_timer_},
                  Due{TimerKind::kReadIdle, &idle_timer_}}) {
      if (d.timer->armed && d.timer->at <= now) {
        due = d;
        break;
      }
    }
    if (!due) {
      UpdateEntryLocked();  // the limits moved on since the entry was made
      return;
    }
    due->timer->armed = false;
    kind = due->kind;
    generation = due->timer->generation;
  }
  // Expire locks mu_ itself, and the mutex isn't recursive. A mark can slip in between, so Expire
  // checks the state again.
  Expire(kind, generation);
}

void RequestTimeoutController::MarkConnected() {
  std::lock_guard l(mu_);
  // Only the first notification counts; a repeated one doesn't restart the first-token limit.
  if (stopped_ || connected_) return;
  connected_ = true;
  connected_at_ = SteadyClock::now();
  connect_timer_.armed = false;
  StartTimerLocked(first_timer_, config_.FirstTokenTimeout(), 0);
}

void RequestTimeoutController::MarkFirstResponse() {
  std::lock_guard l(mu_);
  if (stopped_ || first_received_) return;
  auto now = SteadyClock::now();
  // Covers an answer seen before any connection notice: the connect time then equals the
  // first-response time.
  if (!connected_) {
    connected_ = true;
    connected_at_ = now;
    connect_timer_.armed = false;
  }
  first_received_ = true;
  first_received_at_ = now;
  last_activity_at_ = now;
  first_timer_.armed = false;
  ResetIdleTimerLocked();
}

void RequestTimeoutController::MarkReadActivity(int64_t n) {
  std::lock_guard l(mu_);
  if (stopped_) return;
  if (n > 0) received_bytes_ += n;
  // Bytes read before the first response is marked are counted but leave the first-token limit
  // running.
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
        // A read since Fire has raised the generation, say from 4 to 5, so an expiry carrying 4 is
        // out of date.
        if (generation != idle_generation_) return;
        phase = kPhaseReadIdle;
        limit = config_.ReadIdleTimeout();
        break;
    }
    diag = DiagnosticsLocked(limit);
    // Set in the same locked section as the snapshot, so at most one expiry cancels the request.
    stopped_ = true;
    DisarmAllLocked();
  }
  Error cause = WithTimeoutDiagnostics(NewTimeoutError(phase, limit, kDeadlineExceeded), diag);
  // Cancelled without mu_ held, so code woken by it can call NormalizeError, which locks mu_.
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
    // Zero adds no limit of its own; only the progress figures are brought up to date.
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
