// RequestTimeoutController: the connect, first-token and read-idle limits of one provider
// request, enforced with one-shot timers. On expiry it cancels the request context it made
// (a child of the caller's context) with a "timeout" LLMError that carries what was seen of
// the request (TimeoutDiagnostics), so the transfer in progress fails at once and its error
// normalises to that cause. The total limit is the deadline of the caller's context.
//
// Thread-safe: the HTTP client's connection notification, the reading thread and the shared
// timer thread (SharedTimer) all call in; every field is guarded by mu_. Shared by the request's
// pieces through a shared_ptr. The three limits share one timer entry, no later than the
// earliest of them, which holds the controller weakly and which the destructor removes. A limit
// that moves later (a read-idle restart, the first-token limit after the connect one) leaves the
// entry as it is: when it comes and nothing is due, it waits again for the earliest limit. So a
// request costs one entry, and a stream's chunks cost no timer work.
#ifndef MAVREL_LLM_PROVIDER_TIMEOUT_CONTROLLER_H_
#define MAVREL_LLM_PROVIDER_TIMEOUT_CONTROLLER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/timer.h"
#include "src/llm/errors.h"

namespace mavrel::llm::provider {

class RequestTimeoutController : public std::enable_shared_from_this<RequestTimeoutController> {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // Starts the connect timer (when the connect limit is positive). The request must be sent
  // under context().
  static std::shared_ptr<RequestTimeoutController> New(const Context& parent,
                                                       const LLMTimeoutConfig& config);
  ~RequestTimeoutController();
  RequestTimeoutController(const RequestTimeoutController&) = delete;
  RequestTimeoutController& operator=(const RequestTimeoutController&) = delete;

  // The request context: cancelled with the time-out error when a limit runs out.
  const Context& context() const { return ctx_; }

  // A connection was obtained (new or from the pool): stops the connect timer, starts the
  // first-token timer.
  void MarkConnected();
  // The first answer bytes (or, for a stream, the first data line) arrived: stops the connect
  // and first-token timers and starts the read-idle timer. Also marks the request connected.
  void MarkFirstResponse();
  // `n` body bytes were read; once the first response is in, restarts the read-idle timer.
  void MarkReadActivity(int64_t n);
  // Disarms every timer; later marks and expiries are ignored.
  void Stop();

  // The provider error for a failure of this request (NormalizeRequestError), with the
  // current diagnostics attached to a time-out error (the limit recorded at expiry stays).
  Error NormalizeError(const Error& err) const;

  // What has been seen so far; `limit` gives TimeoutMs (0 when none).
  TimeoutDiagnostics Diagnostics(std::chrono::nanoseconds limit) const;

  // The three timers, for tests.
  enum class TimerKind { kConnect, kFirstToken, kReadIdle };
  bool TEST_Armed(TimerKind kind) const;
  // Runs an expiry as if the timer of `kind` with `generation` had fired.
  void TEST_Expire(TimerKind kind, uint64_t generation);
  uint64_t TEST_IdleGeneration() const;

 private:
  struct Timer {
    bool armed = false;
    SteadyClock::time_point at;
    uint64_t generation = 0;
  };

  RequestTimeoutController(const Context& parent, const LLMTimeoutConfig& config);
  void StartTimerLocked(Timer& t, std::chrono::nanoseconds limit, uint64_t generation);
  void ResetIdleTimerLocked();
  void DisarmAllLocked();
  // Keeps the one SharedTimer entry no later than the earliest armed limit.
  void UpdateEntryLocked();
  void Fire(uint64_t entry_seq);
  void Expire(TimerKind kind, uint64_t generation);
  TimeoutDiagnostics DiagnosticsLocked(std::chrono::nanoseconds limit) const;

  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  const LLMTimeoutConfig config_;
  const SteadyClock::time_point started_;

  mutable std::mutex mu_;
  bool stopped_ = false;         // GUARDED_BY(mu_)
  bool connected_ = false;       // GUARDED_BY(mu_)
  bool first_received_ = false;  // GUARDED_BY(mu_)
  std::optional<SteadyClock::time_point> connected_at_;       // GUARDED_BY(mu_)
  std::optional<SteadyClock::time_point> first_received_at_;  // GUARDED_BY(mu_)
  std::optional<SteadyClock::time_point> last_activity_at_;   // GUARDED_BY(mu_)
  int64_t received_bytes_ = 0;   // GUARDED_BY(mu_)
  uint64_t idle_generation_ = 0;  // GUARDED_BY(mu_)
  Timer connect_timer_;          // GUARDED_BY(mu_)
  Timer first_timer_;            // GUARDED_BY(mu_)
  Timer idle_timer_;             // GUARDED_BY(mu_)
  SharedTimer::Key entry_;       // GUARDED_BY(mu_): when some timer is armed
  uint64_t entry_seq_ = 0;       // GUARDED_BY(mu_): which entry is the current one
};

// Turns a transport or context failure into the error a provider call reports: the context's
// time-out, cancellation or deadline cause when it has ended; a bare deadline as phase "total";
// a network time-out as phase "transport"; an LLMError unchanged; anything else as a retryable
// "provider_unavailable" error.
Error NormalizeRequestError(const Context& ctx, const Error& err);

}  // namespace mavrel::llm::provider

#endif  // MAVREL_LLM_PROVIDER_TIMEOUT_CONTROLLER_H_
