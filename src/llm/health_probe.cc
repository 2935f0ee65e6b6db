#include "src/llm/health_probe.h"

#include <algorithm>
#include <utility>

#include "src/base/http_client.h"
#include "src/llm/errors.h"
#include "src/llm/timeouts.h"

namespace mavrel::llm {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

template <typename R>
bool Due(const std::optional<R>& r, TimePoint now) {
  if (!r.has_value()) return false;
  if (r->state != kStateCooling && r->state != kStateProbing) return false;
  return !r->next_probe_at.has_value() || *r->next_probe_at <= now;
}

// The probe's total limit: the channel's health-check time-out, at least 5 s.
int64_t ProbeLimitSeconds(const RuntimeModel& model) {
  return std::max<int64_t>(model.channel.config.health_check_timeout_seconds, 5);
}

// A probe the model did not answer at all: it timed out, or its connection was refused.
bool NoAnswer(const Error& err) {
  return TimeoutPhaseOf(err).has_value() || Is(err, kDeadlineExceeded) ||
         Is(err, kHttpConnectFailed);
}

bool IsEmptyResponse(const Error& err) {
  const LLMError* e = AsLLMError(err);
  return e != nullptr && e->code == kCodeEmptyResponse;
}

}  // namespace

ProbeResult SettleProbe(HealthStore& health, PaceBoard& pace, const Context& ctx,
                        std::string_view source, const models::ModelConfig& candidate,
                        HealthStore::ProbeRecords before, const std::optional<Error>& error,
                        std::chrono::milliseconds elapsed,
                        std::optional<std::string_view> measured, TimePoint now) {
  const int64_t id = candidate.channel_model_id;
  if (!error) {
    health.RecordProbeSuccess(source, elapsed.count(), candidate);
    pace.ProbeEnded(id, ProbeResult::kAnswered, elapsed, measured);
    return ProbeResult::kAnswered;
  }
  const bool held_before = CooledForTimeout(before.model);
  FailureDecision d = health.HandleModelFailure(ctx, error, source, candidate);
  // A probe changes only what it measured: whatever a call charged while it ran stays.
  if (!d.cooldown) health.RestoreProbeState(source, candidate, std::move(before));
  ProbeResult result = ProbeResult::kRefused;
  if (NoAnswer(*error)) {
    result = ProbeResult::kMissed;
  } else if (d.code == kDecisionCanceled) {
    return ProbeResult::kStopped;  // stopped, not missed: nothing learnt
  }
  pace.ProbeEnded(id, result);
  if (result == ProbeResult::kMissed) {
    // The persisted record follows the ladder: a model that does not answer is asked again on
    // it, not at every pass.
    health.DeferProbe(candidate, now + pace.Rung(pace.ProbeMisses(id)));
  } else if (held_before) {
    // It answered, if not with a greeting: no longer a stall that only a probe can lift.
    health.ReleaseTimeoutBlock(source, candidate, d.code, error->message());
  }
  return result;
}

HealthProber::HealthProber(Options options)
    : router_(options.router),
      health_(options.health),
      clients_(std::move(options.clients)),
      merge_extra_(std::move(options.merge_extra)),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      tick_(options.tick.count() > 0 ? options.tick : std::chrono::milliseconds(5000)),
      own_pace_(options.pace != nullptr
                    ? nullptr
                    : std::make_unique<PaceBoard>(PaceBoard::Options{.clock = options.clock})),
      pace_(options.pace != nullptr ? options.pace : own_pace_.get()),
      traffic_limits_(std::move(options.traffic_limits)),
      on_answer_(std::move(options.on_answer)) {}

HealthProber::~HealthProber() { Stop(); }

std::chrono::steady_clock::time_point HealthProber::SteadyNow() const {
  return clock_->SteadyNow();
}

void HealthProber::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  worker_ = std::make_unique<TaskGroup>(ctx);
  worker_->GoSafe("llm.health", [this](const Context& c) { Loop(c); });
}

void HealthProber::Stop() {
  std::unique_ptr<TaskGroup> worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  if (worker) worker->Stop();
}

void HealthProber::Loop(const Context& ctx) {
  // A ticker: passes start on a fixed cadence; a pass that overruns leaves one tick waiting
  // and drops the rest.
  using steady = std::chrono::steady_clock;
  steady::time_point next = steady::now() + tick_;
  bool pending = false;
  while (!ctx.Done()) {
    if (!pending) {
      auto wait = next - steady::now();
      if (wait > steady::duration::zero() && !ctx.WaitFor(wait)) return;
      next += tick_;
    }
    pending = false;
    if (ctx.Done()) return;
    RunDueHealthChecks(ctx);
    const steady::time_point now = steady::now();
    if (next <= now) {
      pending = true;
      while (next <= now) next += tick_;
    }
  }
}

void HealthProber::RunDueHealthChecks(const Context& ctx) {
  std::shared_ptr<const RoutingSnapshot> snap = router_->Current();
  if (snap == nullptr) return;
  const TimePoint now = clock_->Now();
  for (const auto& [id, model] : snap->models) {
    if (ctx.Done()) return;
    auto model_state = health_->ModelState(id);
    const bool held = model_state && CooledForTimeout(*model_state);
    // Without auto-health, only a model held back for calls that timed out is probed: it has
    // no other way back.
    if (!model.channel.config.auto_health_enabled && !held) continue;
    auto channel_state = health_->ChannelState(model.channel.config.id);
    if (!Due(channel_state, now) && !Due(model_state, now)) continue;
    if (held) {
      // Its probe may take as long as its calls: it runs beside the pass, not in it.
      std::lock_guard lock(mu_);
      if (worker_ != nullptr) {
        LaunchLocked(model, {});
        continue;
      }
    }
    SpacedProbe(ctx, model, {});
  }
}

bool HealthProber::HeldForTimeout(const RuntimeModel& model) const {
  auto state = health_->ModelState(model.config.id);
  return state && CooledForTimeout(*state);
}

ProbeAsk HealthProber::AskFor(const RuntimeModel& model, const ProbeFor& why) const {
  if (why.by_operator) return {.force = true};
  if (!why.waiting) return {};
  // A waiting caller's model is tried kProbeSpacing apart at the longest: a try that has not
  // answered by then, or by the purpose's own limit when that is shorter, holds nothing back.
  return {.waiting = std::min<std::chrono::nanoseconds>(AnswerLimit(ProbeLimits(model, why)),
                                                        kProbeSpacing)};
}

void HealthProber::SpacedProbe(const Context& ctx, const RuntimeModel& model, const ProbeFor& why) {
  const ProbeTicket ticket = pace_->StartProbe(model.config.id, AskFor(model, why));
  if (ticket == 0) return;
  RunStartedProbe(ctx, model, why, ticket);
}

void HealthProber::RunStartedProbe(const Context& ctx, const RuntimeModel& model,
                                   const ProbeFor& why, ProbeTicket ticket) {
  // However the probe ends, the model may be probed again: a mark left behind would hold it
  // for good.
  struct Release {
    PaceBoard* pace;
    int64_t id;
    ProbeTicket ticket;
    ~Release() { pace->ProbeReleased(id, ticket); }
  } release{pace_, model.config.id, ticket};
  ProbePhysicalModel(ctx, kSourceScheduler, model, why);
}

void HealthProber::LaunchLocked(const RuntimeModel& model, const ProbeFor& why) {
  if (worker_ == nullptr) return;
  const ProbeTicket ticket = pace_->StartProbe(model.config.id, AskFor(model, why));
  if (ticket == 0) return;
  const bool started = worker_->GoSafe(
      "llm.health.probe_now",
      [this, model, why, ticket](const Context& c) { RunStartedProbe(c, model, why, ticket); });
  if (!started) pace_->ProbeReleased(model.config.id, ticket);
}

LLMTimeoutConfig HealthProber::ProbeLimits(const RuntimeModel& model, const ProbeFor& why) const {
  const models::ModelConfig candidate = LegacyModelView(0, kTargetChannel, 0, "", model);
  LLMTimeoutConfig out;
  const bool traffic = !why.by_operator && (!why.purpose.empty() || HeldForTimeout(model));
  if (!traffic) {
    out.total_timeout_seconds = static_cast<double>(ProbeLimitSeconds(model));
    return out;
  }
  const LLMTimeoutConfig t =
      traffic_limits_ ? traffic_limits_(candidate, why.purpose) : kDefaultLimits;
  out.connect_timeout_seconds = t.connect_timeout_seconds;
  out.first_token_timeout_seconds = t.first_token_timeout_seconds;
  out.read_idle_timeout_seconds = t.read_idle_timeout_seconds;
  // A probe always ends: with no total limit of its calls, the default one.
  out.total_timeout_seconds =
      t.TotalTimeout().count() > 0 ? t.total_timeout_seconds : kDefaultLimits.total_timeout_seconds;
  return out;
}

std::chrono::nanoseconds HealthProber::AnswerLimit(const LLMTimeoutConfig& limits) {
  const std::chrono::nanoseconds first = limits.FirstTokenTimeout();
  return first.count() > 0 ? first : limits.TotalTimeout();
}

HealthProber::ProbeOutcome HealthProber::ProbePhysicalModel(const Context& ctx,
                                                            std::string_view source,
                                                            const RuntimeModel& model,
                                                            const ProbeFor& why) {
  const models::ModelConfig candidate = LegacyModelView(0, kTargetChannel, 0, "", model);
  const LLMTimeoutConfig limits = ProbeLimits(model, why);
  const std::optional<std::string_view> measured =
      why.measure && !why.purpose.empty() ? std::optional<std::string_view>(why.purpose)
                                          : std::nullopt;
  HealthStore::ProbeRecords before = health_->MarkProbing(source, candidate);

  ProbeOutcome out;
  std::shared_ptr<ModelClient> client = clients_ ? clients_(candidate) : nullptr;
  if (client == nullptr) {
    out.error = Errorf("no provider registered for protocol {}", candidate.provider);
    out.result = SettleProbe(*health_, *pace_, ctx, source, candidate, std::move(before),
                             out.error, {}, std::nullopt, clock_->Now());
    return out;
  }

  CompleteRequest req;
  req.messages.push_back(ModelMessage{.role = "user", .content = std::string("hello")});
  req.model_id = candidate.model_id;
  const std::chrono::nanoseconds limit = limits.TotalTimeout();
  req.timeout = limits;
  req.extra = merge_extra_ ? merge_extra_(candidate.extra) : nlohmann::json::object();
  req.api_base = candidate.api_base;
  req.api_key = candidate.api_key;

  const auto start = SteadyNow();
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The adapters leave the total limit to the caller's context.
    auto [attempt_ctx, cancel] = CallContext(ctx, limit);
    std::optional<Error> err;
    Result<ModelResponse> resp = client->Complete(attempt_ctx, req);
    if (!resp) {
      err = resp.error();
    } else if (Status valid = ValidateResponse(&*resp); !valid) {
      err = valid.error();
    }
    if (err) err = NormalizeContextError(attempt_ctx, err);
    cancel();
    out.error = std::move(err);
    if (!out.error || !IsEmptyResponse(*out.error) || ctx.Done()) break;
  }
  out.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyNow() - start);
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(out.elapsed);

  out.result = SettleProbe(*health_, *pace_, ctx, source, candidate, std::move(before),
                           out.error, elapsed_ms, measured, clock_->Now());
  if (out.result == ProbeResult::kAnswered && on_answer_) on_answer_(candidate.channel_model_id);
  return out;
}

void HealthProber::ProbeNow(const std::vector<RuntimeModel>& models, Why why,
                            std::string_view purpose) {
  std::lock_guard lock(mu_);
  if (worker_ == nullptr) return;
  for (const RuntimeModel& model : models) {
    const int64_t id = model.config.id;
    if (why == Why::kMeasure) {
      LaunchLocked(model, ProbeFor{.purpose = std::string(purpose), .measure = true});
      continue;
    }
    if (why == Why::kUnavailable &&
        health_->Available(model.channel.config.id, id,
                           model.channel.config.auto_health_enabled)) {
      continue;
    }
    // The caller waits: under its purpose's limits, spaced whatever the ladder says.
    LaunchLocked(model, ProbeFor{.purpose = std::string(purpose), .waiting = !purpose.empty()});
  }
}

std::pair<size_t, size_t> HealthProber::ProbeTasks() const {
  std::lock_guard lock(mu_);
  if (worker_ == nullptr) return {0, 0};
  const size_t running = worker_->Running();
  return {running > 0 ? running - 1 : 0, worker_->Finished()};
}

Status HealthProber::ClearCooldown(const Context& ctx, int64_t channel_model_id) {
  MAVREL_ASSIGN_OR_RETURN(std::shared_ptr<const RoutingSnapshot> snap, router_->Snapshot(ctx));
  auto it = snap->models.find(channel_model_id);
  if (it == snap->models.end()) {
    return Fail(Errorf("channel model {} not found", channel_model_id));
  }
  health_->RecordModelSuccess(kSourceManual, 0,
                              LegacyModelView(0, kTargetChannel, 0, "", it->second));
  return OK();
}

HealthProber::ProbeReport HealthProber::ProbeModel(const Context& ctx,
                                                   int64_t channel_model_id) {
  ProbeReport report;
  auto snap = router_->Snapshot(ctx);
  if (!snap) {
    report.error = snap.error();
    return report;
  }
  auto it = (*snap)->models.find(channel_model_id);
  if (it == (*snap)->models.end()) {
    report.error = Errorf("channel model {} not found", channel_model_id);
    return report;
  }
  // The operator waits for the answer: the health-check limit, whatever the model's calls take.
  // Calls meanwhile ask the others first: the probe's answer tells more than a call would
  // wait for.
  const ProbeFor why{.by_operator = true};
  const ProbeTicket ticket = pace_->StartProbe(channel_model_id, AskFor(it->second, why));
  ProbeOutcome outcome = ProbePhysicalModel(ctx, kSourceManual, it->second, why);
  pace_->ProbeReleased(channel_model_id, ticket);
  report.result = nlohmann::json::object();
  report.result["ok"] = !outcome.error.has_value();
  report.result["channel_model_id"] = channel_model_id;
  report.result["latency_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(outcome.elapsed).count();
  if (outcome.error) report.result["error"] = outcome.error->message();
  report.error = std::move(outcome.error);
  return report;
}

}  // namespace mavrel::llm
