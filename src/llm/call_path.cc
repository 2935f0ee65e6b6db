#include "src/llm/call_path.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "src/base/http_client.h"
#include "src/base/json.h"
#include "src/base/uuid.h"
#include "src/llm/call_end.h"
#include "src/llm/manager.h"
#include "src/llm/race.h"
#include "src/llm/request_guard.h"
#include "src/llm/stream_path.h"
#include "src/llm/text_util.h"
#include "src/llm/tool_mode.h"
#include "src/llm/tool_prompt.h"

namespace mavrel::llm {
namespace {

// Streams of one Complete call that may be cut at the size cap before it gives up.
constexpr int kMaxOversizeStreamRounds = 3;

constexpr std::array<std::string_view, 15> kInternalExtraKeys = {
    "vision",
    "streaming",
    "contextWindow",
    "context_window",
    "supportsVision",
    "supports_vision",
    "supportsStreaming",
    "supportsMultimodal",
    "supports_streaming",
    "supports_multimodal",
    "total_timeout_seconds",
    "connect_timeout_seconds",
    "request_timeout_seconds",
    "read_idle_timeout_seconds",
    "first_token_timeout_seconds",
};

std::optional<nlohmann::json> ParseObject(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto j = mavrel::json::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

bool PartNeedsVision(const ContentPart& p) {
  return p.type == "image_url" || p.type == "video_url" || p.type == "file_url" ||
         p.image_url.has_value() || p.file_url.has_value();
}

}  // namespace

bool IsInternalModelExtra(std::string_view key) {
  return std::find(kInternalExtraKeys.begin(), kInternalExtraKeys.end(), key) !=
         kInternalExtraKeys.end();
}

nlohmann::json MergeExtra(std::string_view model_extra_json, const nlohmann::json& call_extra) {
  nlohmann::json out = nlohmann::json::object();
  if (std::optional<nlohmann::json> model = ParseObject(model_extra_json)) {
    for (auto it = model->begin(); it != model->end(); ++it) {
      if (!IsInternalModelExtra(it.key())) out[it.key()] = it.value();
    }
  }
  if (call_extra.is_object()) {
    for (auto it = call_extra.begin(); it != call_extra.end(); ++it) {
      if (!IsInternalModelExtra(it.key())) out[it.key()] = it.value();
    }
  }
  return out;
}

std::optional<bool> BoolValue(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v == 0) return false;
    if (v == 1) return true;
    return std::nullopt;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == 0) return false;
    if (d == 1) return true;
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string s = AsciiLower(TrimSpace(v.get<std::string>()));
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    if (s == "0" || s == "false" || s == "no" || s == "off") return false;
  }
  return std::nullopt;
}

std::optional<int64_t> PositiveInt(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    if (i > 0) return i;
    return std::nullopt;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u == 0) return std::nullopt;
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d > 0) || !std::isfinite(d)) return std::nullopt;
    if (d >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    std::string s(TrimSpace(v.get<std::string>()));
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end != s.c_str() + s.size() || n <= 0) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  return std::nullopt;
}

std::optional<bool> DeclaredFlag(std::string_view extra_json,
                                 std::initializer_list<std::string_view> keys) {
  std::optional<nlohmann::json> extra = ParseObject(extra_json);
  if (!extra) return std::nullopt;
  for (std::string_view key : keys) {
    auto it = extra->find(std::string(key));
    if (it != extra->end()) return BoolValue(*it);
  }
  return std::nullopt;
}

std::optional<bool> ModelSupportsVision(const models::ModelConfig& candidate) {
  return DeclaredFlag(candidate.extra, {"supports_vision", "supportsVision", "vision",
                                        "supports_multimodal", "supportsMultimodal"});
}

std::optional<bool> ModelSupportsStreaming(const models::ModelConfig& candidate) {
  return DeclaredFlag(candidate.extra, {"supports_streaming", "supportsStreaming", "streaming"});
}

std::optional<int64_t> ModelContextWindow(const models::ModelConfig& candidate) {
  std::optional<nlohmann::json> extra = ParseObject(candidate.extra);
  if (!extra) return std::nullopt;
  for (const char* key : {"context_window", "contextWindow"}) {
    auto it = extra->find(key);
    if (it == extra->end()) continue;
    if (std::optional<int64_t> n = PositiveInt(*it)) return n;
  }
  return std::nullopt;
}

bool RequestNeedsVision(std::string_view purpose, const std::vector<ModelMessage>& messages) {
  if (purpose == kPurposeToolMultimodal) return true;
  for (const auto& m : messages) {
    const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content);
    if (parts == nullptr) continue;
    if (std::any_of(parts->begin(), parts->end(), PartNeedsVision)) return true;
  }
  return false;
}

Result<std::vector<models::ModelConfig>> FilterVision(
    std::string_view purpose, const std::vector<ModelMessage>& messages,
    std::vector<models::ModelConfig> candidates) {
  if (!RequestNeedsVision(purpose, messages)) return candidates;
  std::vector<models::ModelConfig> capable;
  bool undeclared = false;
  for (const auto& c : candidates) {
    std::optional<bool> flag = ModelSupportsVision(c);
    if (!flag) undeclared = true;
    else if (*flag) capable.push_back(c);
  }
  if (!capable.empty()) return capable;
  if (undeclared) return candidates;
  return Fail(MakeLLMError(
      kCodeNoCompatible,
      fmt::format("no vision-capable model assigned for purpose {}; set extra.supports_vision="
                  "true on a model in this purpose's candidate list",
                  purpose),
      false, 0));
}

std::string HashKey(std::string_view api_key) {
  std::string_view head = api_key.substr(0, std::min<size_t>(4, api_key.size()));
  std::string out;
  for (unsigned char ch : head) out += fmt::format("{:02x}", ch);
  return out;
}

std::string ClientCacheKey(const models::ModelConfig& c) {
  if (c.channel_id != 0) {
    return fmt::format("channel:{}|{}|{}|{}", c.channel_id, c.provider, c.api_base,
                       HashKey(c.api_key));
  }
  return fmt::format("{}|{}|{}", c.provider, c.api_base, HashKey(c.api_key));
}

Error ModelCallError(const Error& err, const models::ModelConfig& c) {
  std::string protocol(TrimSpace(c.provider));
  if (protocol.empty()) protocol = "unknown";
  std::string model(TrimSpace(c.model_id));
  if (model.empty()) model = fmt::format("#{}", c.id);
  return Error::Wrapped(fmt::format("model {}/{} failed: {}", protocol, model, err.message()),
                        err);
}

int64_t MsSince(const Clock& clock, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow() - start).count();
}

LLMTimeoutConfig AttemptLimits(const LLMTimeoutConfig& resolved,
                               const models::ModelConfig& candidate,
                               const std::optional<LLMTimeoutConfig>& call,
                               const NamedLimits& named,
                               const std::optional<LLMTimeoutConfig>& defaults) {
  ModelTimeoutSource src{
      .connect_timeout_seconds = candidate.connect_timeout_seconds,
      .first_token_timeout_seconds = candidate.first_token_timeout_seconds,
      .read_idle_timeout_seconds = candidate.read_idle_timeout_seconds,
      .total_timeout_seconds = candidate.total_timeout_seconds,
      .extra_json = candidate.extra,
  };
  NamedLimits all = named;
  LLMTimeoutConfig limits = ModelTimeout(resolved, src, &all);
  if (call) limits = limits.Merged(*call);
  if (defaults) limits = WithDefaultLimits(limits, all, *defaults);
  return limits;
}

// --- LLMManager: the plain call -------------------------------------------------------------

Result<ResolvedRoute> LLMManager::ResolveCandidates(const Context& ctx, std::string_view purpose,
                                                    const std::vector<ModelMessage>& messages) {
  MAVREL_ASSIGN_OR_RETURN(ResolvedRoute route, router_->ResolveRoute(ctx, purpose));
  if (route.candidates.empty()) return Fail(ErrNoModel);
  MAVREL_ASSIGN_OR_RETURN(route.candidates,
                          FilterVision(purpose, messages, std::move(route.candidates)));
  return route;
}

CompleteRequest LLMManager::BuildRequest(const models::ModelConfig& c,
                                         const std::vector<ModelMessage>& messages,
                                         const CallOptions& opts, const LLMTimeoutConfig& limits,
                                         bool stream, bool* text_mode) const {
  ToolMode mode = ResolveToolMode(opts.tools, opts.tool_format, c.supports_tools, settings());
  CompleteRequest req;
  if (mode.text_mode) {
    req.messages = InjectToolsIntoMessages(messages, opts.tools, mode.arguments_format);
  } else {
    req.messages = messages;
    req.tools = opts.tools;
  }
  *text_mode = mode.text_mode && !opts.tools.empty();
  req.model_id = c.model_id;
  req.temperature = opts.temperature;
  req.max_tokens = opts.max_tokens;
  req.stop = opts.stop;
  req.stream = stream;
  req.timeout = limits;
  req.extra = MergeExtra(c.extra, opts.extra);
  req.tool_format = mode.tool_format;
  req.api_base = c.api_base;
  req.api_key = c.api_key;
  // The last guard: whatever door a secret passed into the prompt, it does not leave here.
  GuardRequest(&req, KnownSecrets(), opts, log_);
  return req;
}

Result<ModelResponse> LLMManager::Complete(const Context& ctx, std::string_view purpose,
                                           const std::vector<ModelMessage>& messages,
                                           const std::vector<CallOption>& options) {
  Result<bool> streaming = router_->UseStreamingForPurpose(ctx, purpose);
  if (!streaming) {
    return Fail(Error::Wrapped(fmt::format("resolve {} request mode: {}", purpose,
                                           streaming.error().message()),
                               streaming.error()));
  }
  if (!*streaming) return Call(ctx, purpose, messages, options);
  // Nothing of a collected stream has reached the caller yet, so a stream cut at the size cap
  // fails over like a plain answer of that size: its channel is cooling by now, and the
  // streams that follow start with the other candidates.
  for (int round = 0;; ++round) {
    MAVREL_ASSIGN_OR_RETURN(std::shared_ptr<ChunkQueue> queue,
                            Stream(ctx, purpose, messages, options));
    Result<ModelResponse> r = CollectStreamResponse(ctx, queue);
    if (r || round + 1 >= kMaxOversizeStreamRounds || ctx.Done() ||
        !Is(r.error(), kHttpBodyTooLarge)) {
      return r;
    }
  }
}

Result<ModelResponse> LLMManager::Call(const Context& ctx, std::string_view purpose,
                                       const std::vector<ModelMessage>& messages,
                                       const std::vector<CallOption>& options) {
  CallOptions opts = ApplyCallOptions(options);
  Result<ResolvedRoute> route = ResolveCandidates(ctx, purpose, messages);
  if (!route) {
    ProbeAfterNoCandidate(ctx, purpose, route.error());
    return Fail(route.error());
  }
  std::optional<ModelResponse> answer;
  MAVREL_RETURN_IF_ERROR(TryCandidates(
      ctx, purpose, *route, messages, /*stream=*/false, opts,
      [this](Attempt& a) -> std::expected<Opened, FailedAttempt> {
        Result<ModelResponse> r = a.client->Complete(a.ctx, a.request);
        int64_t elapsed_ms = MsSince(*clock_, a.start);
        std::optional<Error> err;
        if (!r) err = r.error();
        err = NormalizeContextError(a.ctx, err);
        a.end_attempt();
        if (err) return std::unexpected(FailedAttempt{*err, std::nullopt, elapsed_ms});
        PostProcess(&*r, a.options.tools);
        ScrubAnswer(&*r, KnownSecrets());
        if (!ValidateResponse(&*r)) {
          return std::unexpected(FailedAttempt{ErrEmptyResponse, std::move(*r), elapsed_ms});
        }
        return Opened{.answer = std::move(*r), .elapsed_ms = elapsed_ms};
      },
      [&](Attempt& a, Opened& o) {
        LogCall(purpose, &*o.answer, std::nullopt, a.options, a.candidate, a.request,
                o.elapsed_ms);
        a.end_budget();
        answer = std::move(*o.answer);
      }));
  return std::move(*answer);
}

void LLMManager::ProbeAfterNoCandidate(const Context& ctx, std::string_view purpose,
                                       const Error& err) {
  if (!Is(err, ErrNoHealthyCandidate)) return;
  Result<std::vector<RuntimeModel>> models = router_->RouteModels(ctx, purpose);
  if (models) prober_->ProbeNow(*models, HealthProber::Why::kUnavailable, purpose);
}

// What the attempts of one call report to its loop.
struct LLMManager::Race {
  explicit Race(CallRace::Options o) : policy(o) {}
  std::mutex mu;
  std::condition_variable cv;
  // When to start the next candidate, when the call is stalled and whom to restart.
  CallRace policy;  // GUARDED_BY(mu)
  // Models whose probe answered while the call watched (all its attempts silent).
  std::set<int64_t> answered;  // GUARDED_BY(mu)
};

void LLMManager::ProbeAnswered(int64_t channel_model_id) {
  std::lock_guard l(watch_mu_);
  for (const std::shared_ptr<Race>& race : watchers_) {
    std::lock_guard rl(race->mu);
    race->answered.insert(channel_model_id);
    race->cv.notify_all();
  }
}

LLMTimeoutConfig LLMManager::TrafficLimitsOf(const models::ModelConfig& candidate,
                                             std::string_view purpose) const {
  NamedLimits named;
  const LLMTimeoutConfig resolved = ResolveTimeout(settings(), purpose, &named);
  return AttemptLimits(resolved, candidate, std::nullopt, named, default_limits_);
}

namespace {

// The error an attempt ends with when another candidate of its call brought content first:
// a cancellation, which charges nothing.
Error RaceLostError() {
  return MakeLLMError(kCodeRaceLost, "another candidate answered first", false, 0, kCanceled);
}

bool IsRaceLost(const Error& err) {
  const LLMError* e = AsLLMError(err);
  return e != nullptr && e->code == kCodeRaceLost;
}

}  // namespace

// The executor of one call's CallRace over HTTP: it starts the attempts the race asks for, each
// on a task of its own while another may run beside it, hands their results to the
// availability record (SettleCall) and the call log, and ends the call with the first answer
// or the last error. Lives for one TryCandidates; every attempt's task has written its result
// before it goes away.
class LLMManager::CandidateRun {
 public:
  CandidateRun(LLMManager& manager, const Context& ctx, std::string_view purpose,
               const ResolvedRoute& route, const std::vector<ModelMessage>& messages,
               bool stream, CallOptions& opts, const OpenFn& open, const WinFn& win);
  CandidateRun(const CandidateRun&) = delete;
  CandidateRun& operator=(const CandidateRun&) = delete;
  ~CandidateRun() { Unwatch(); }

  Status Run();

 private:
  using steady = std::chrono::steady_clock;
  // One attempt started so far. One that runs on a task writes its result under race_->mu.
  struct Running {
    Attempt a;
    std::optional<std::expected<Opened, FailedAttempt>> result;  // GUARDED_BY(race_->mu)
    bool handled = false;
    std::chrono::nanoseconds delay{0};  // its race delay; 0: never raced
    size_t slot = 0;                    // its number in race_->policy
    bool overtaken = false;  // started before the attempt that won and ended for it
    bool ended_by_call = false;  // cancelled by the call at its end, not for a winner
  };

  // --- The attempts ---
  // Starts an attempt on candidates_[i] (`others`: candidates available after it). It runs on
  // a task when another attempt runs or may be started beside it; otherwise here, to its end.
  // False when the call must end with last_ (a candidate without client that allows no
  // fail-over).
  bool Launch(size_t i, bool hedge, size_t others);
  // The next available candidate from next_ on, started beside the others; nullopt when none
  // is left, false when the call must end with last_.
  std::optional<bool> LaunchNext(bool hedge);
  // Runs the attempt on a task; false when no task could be started.
  bool LaunchBeside(Running& r);
  // With another candidate left, one attempt may not use up the whole remaining budget: each
  // gets an equal share of what is left.
  std::chrono::nanoseconds ShareOfBudget(std::chrono::nanoseconds total, size_t others) const;

  // --- Their results ---
  bool Finished(Running& r) const;
  bool Unhandled() const;
  bool OthersRunning(const Running& self) const;
  // Candidates from `from` on that are available now.
  size_t AvailableFrom(size_t from) const;
  // A failed attempt: settled under the caller's context, then the call log.
  std::pair<FailureDecision, Error> Failed(Running& r, FailedAttempt& f);
  // An attempt that lost the race: logged as cancelled, nothing charged; one overtaken is
  // measured by a probe under its model's traffic limits.
  void Lost(Running& r, const FailedAttempt& f);
  // Ends every attempt still running (`winner` aside), waits for their tasks, and settles and
  // logs each. With a winner, they lost its race: cancelled without a charge, unless their own
  // limits or their share of the budget ended them first. Without one the call is over and
  // they are cancelled, which charges nothing and continues no silence either.
  void SettleOthers(const Running* winner);
  void SettleOther(Running& r, const Running* winner);
  // Results in start order: the first attempt with content wins. The call's end when one
  // answered, or a failure allows no fail-over and no other attempt of the call runs.
  std::optional<Status> TakeResults();

  // --- The race ---
  // What the race decides now; the call's end when a start it asked for ends it.
  std::optional<Status> Decide(CallRace::Step* step);
  // A stalled call hears of the probes that answer (ProbeAnswered).
  void Watch();
  void Unwatch();
  // Waits for a result, the race's next time, or (stalled) a probe's answer; the models whose
  // probe answered.
  std::set<int64_t> Wait(const CallRace::Step& step);
  // Starts again, once per call, the candidates whose probe answered while the call was
  // stalled; the call's end when a start ends it.
  std::optional<Status> Restart(const std::set<int64_t>& probe_answers);

  // --- The call's end ---
  // Every attempt ended and the budget with them, with `err`.
  Status End(const Error& err);
  Status BudgetError();

  // The injected clock's time: every time the run decides on.
  steady::time_point Now() const { return m_.clock_->SteadyNow(); }

  LLMManager& m_;
  const Context& ctx_;
  const std::string_view purpose_;
  const std::vector<ModelMessage>& messages_;
  const bool stream_;
  CallOptions& opts_;
  const OpenFn& open_;
  const WinFn& win_;
  NamedLimits named_;
  const LLMTimeoutConfig resolved_;
  const std::vector<models::ModelConfig> candidates_;
  const std::chrono::nanoseconds hedge_delay_;
  Context budget_ctx_;
  CancelFunc end_budget_;
  std::optional<steady::time_point> budget_end_;  // on the injected clock
  std::list<Running> running_;  // in start order
  const std::shared_ptr<Race> race_;
  size_t next_ = 0;
  int attempts_ = 0;
  std::optional<Error> last_;
  bool watching_ = false;
};

LLMManager::CandidateRun::CandidateRun(LLMManager& manager, const Context& ctx,
                                       std::string_view purpose, const ResolvedRoute& route,
                                       const std::vector<ModelMessage>& messages, bool stream,
                                       CallOptions& opts, const OpenFn& open, const WinFn& win)
    : m_(manager),
      ctx_(ctx),
      purpose_(purpose),
      messages_(messages),
      stream_(stream),
      opts_(opts),
      open_(open),
      win_(win),
      resolved_(ResolveTimeout(manager.settings(), purpose, &named_)),
      candidates_(manager.pace_->Order(purpose, route.candidates)),
      hedge_delay_(route.hedge_delay.value_or(
          std::chrono::duration_cast<std::chrono::nanoseconds>(manager.default_hedge_delay_))),
      race_(std::make_shared<Race>(CallRace::Options{.ask_every = kProbeNowInterval})) {
  opts_.route_call_id = NewUUID();
  opts_.trigger = std::string(kSourceTraffic);
  std::tie(budget_ctx_, end_budget_) = CallContext(ctx, route.budget);
  if (route.budget.count() > 0) budget_end_ = Now() + route.budget;
}

Status LLMManager::CandidateRun::Run() {
  while (true) {
    if (std::optional<Status> over = TakeResults()) return *over;

    if (!Unhandled()) {
      if (budget_ctx_.Done()) return BudgetError();
      std::optional<bool> ok = LaunchNext(/*hedge=*/false);
      if (!ok) break;
      if (!*ok) {
        end_budget_();
        return Fail(*last_);
      }
      continue;
    }

    CallRace::Step step;
    if (std::optional<Status> over = Decide(&step)) return *over;
    if (step.start_next) continue;
    std::set<int64_t> probe_answers = Wait(step);
    if (budget_ctx_.Done() || probe_answers.empty()) continue;
    if (std::optional<Status> over = Restart(probe_answers)) return *over;
  }
  end_budget_();
  if (attempts_ == 0 || !last_) {
    return Fail(Errorf("all models failed for purpose {}", purpose_));
  }
  return Fail(*last_);
}

std::optional<Status> LLMManager::CandidateRun::TakeResults() {
  for (Running& r : running_) {
    if (r.handled || !Finished(r)) continue;
    r.handled = true;
    if (*r.result) {
      SettleOthers(&r);
      // A stream's answer is whole only at its end, which settles its records then.
      SettleCall(*m_.health_, *m_.pace_, ctx_, purpose_, r.a.candidate,
                 {.kind = CallEnd::kAnswered,
                  .took = std::chrono::milliseconds((*r.result)->elapsed_ms),
                  .whole = !stream_});
      win_(r.a, **r.result);
      return OK();
    }
    auto [d, wrapped] = Failed(r, r.result->error());
    last_ = wrapped;
    // A failure that allows no fail-over ends the call only when nothing else of it runs: a
    // raced candidate that refuses the request takes itself out, not the one at work.
    if (!d.failover && !OthersRunning(r)) {
      end_budget_();
      return Fail(wrapped);
    }
  }
  return std::nullopt;
}

// The race decides: start the next candidate beside the others, wait, or, with every attempt
// gone its race delay and none left to start, ask for probes of the route's models and start a
// new attempt on the first one that answers (a provider that recovered gets a fresh request,
// while the ones it holds may never be answered). Once the budget has ended there is nothing
// to start: the attempts it cancelled report.
std::optional<Status> LLMManager::CandidateRun::Decide(CallRace::Step* step) {
  const bool live = hedge_delay_.count() > 0 && !budget_ctx_.Done();
  const steady::time_point now = Now();
  std::vector<std::pair<int64_t, steady::time_point>> stalled;
  {
    std::lock_guard l(race_->mu);
    *step = race_->policy.Decide(now, live && AvailableFrom(next_) > 0, live);
    if (step->start_next || step->stalled) {
      for (const Running& r : running_) {
        if (r.handled) continue;
        if (std::optional<steady::time_point> since = race_->policy.SilentSince(r.slot, now)) {
          stalled.emplace_back(r.a.candidate.channel_model_id, *since);
        }
      }
    }
  }
  // Silent past its race delay on this purpose: stalled on every purpose until it brings
  // content, so the next call of another purpose does not wait a race delay of its own.
  for (const auto& [model, since] : stalled) m_.pace_->Stalled(model, since);
  if (step->start_next) {
    std::optional<bool> ok = LaunchNext(/*hedge=*/true);
    // A candidate without a client beside the others leaves them running.
    if (ok && !*ok && !Unhandled()) return End(*last_);
    return std::nullopt;
  }
  if (step->stalled) Watch();
  if (step->ask_probes) {
    if (Result<std::vector<RuntimeModel>> models = m_.router_->RouteModels(ctx_, purpose_)) {
      m_.prober_->ProbeNow(*models, HealthProber::Why::kStalled, purpose_);
    }
  }
  return std::nullopt;
}

void LLMManager::CandidateRun::Watch() {
  if (watching_) return;
  std::lock_guard l(m_.watch_mu_);
  m_.watchers_.push_back(race_);
  watching_ = true;
}

void LLMManager::CandidateRun::Unwatch() {
  if (!watching_) return;
  std::lock_guard l(m_.watch_mu_);
  std::erase(m_.watchers_, race_);
  watching_ = false;
}

std::set<int64_t> LLMManager::CandidateRun::Wait(const CallRace::Step& step) {
  std::set<int64_t> probe_answers;
  std::unique_lock l(race_->mu);
  auto woken = [&] {
    return (step.stalled && !race_->answered.empty()) ||
           std::any_of(running_.begin(), running_.end(), [](const Running& r) {
             return !r.handled && r.result.has_value();
           });
  };
  m_.clock_->WaitUntil(race_->cv, l, step.wake_at.value_or(steady::time_point::max()), woken);
  if (step.stalled) probe_answers.swap(race_->answered);
  return probe_answers;
}

std::optional<Status> LLMManager::CandidateRun::Restart(const std::set<int64_t>& probe_answers) {
  std::vector<size_t> back;
  for (size_t i = 0; i < candidates_.size(); ++i) {
    if (probe_answers.contains(candidates_[i].channel_model_id) &&
        m_.health_->ModelConfigAvailable(candidates_[i])) {
      back.push_back(i);
    }
  }
  {
    std::lock_guard l(race_->mu);
    back = race_->policy.Restart(back);
  }
  for (size_t i : back) {
    if (!Launch(i, /*hedge=*/true, AvailableFrom(next_)) && !Unhandled()) return End(*last_);
  }
  return std::nullopt;
}

bool LLMManager::CandidateRun::Launch(size_t i, bool hedge, size_t others) {
  const models::ModelConfig& c = candidates_[i];
  ++attempts_;
  ++opts_.attempt_number;
  opts_.candidate_position = static_cast<int>(c.route_candidate_position);
  LLMTimeoutConfig limits = AttemptLimits(resolved_, c, opts_.timeout, named_, m_.default_limits_);

  std::shared_ptr<ModelClient> client = m_.GetOrCreateClient(c);
  if (client == nullptr) {
    Error err = Errorf("no provider {}", c.provider);
    FailureDecision d =
        SettleCall(*m_.health_, *m_.pace_, ctx_, purpose_, c,
                   {.kind = CallEnd::kFailed, .error = err})
            .decision;
    last_ = ModelCallError(err, c);
    return d.failover;
  }

  const std::chrono::nanoseconds total = ShareOfBudget(limits.TotalTimeout(), others);
  bool text_mode = false;
  CompleteRequest req = m_.BuildRequest(c, messages_, opts_, limits, stream_, &text_mode);
  auto [attempt_ctx, end_attempt] = CallContext(budget_ctx_, total);
  CallOptions attempt_opts = opts_;
  if (hedge) attempt_opts.trigger = std::string(kTriggerHedge);
  const steady::time_point start = Now();
  Running& r = running_.emplace_back(Running{
      .a = Attempt{.candidate = c,
                   .options = std::move(attempt_opts),
                   .client = std::move(client),
                   .request = std::move(req),
                   .text_mode = text_mode,
                   .ctx = attempt_ctx,
                   .end_attempt = end_attempt,
                   .end_budget = end_budget_,
                   .start = start}});
  r.delay = m_.pace_->RaceDelay(purpose_, c.channel_model_id, hedge_delay_);
  {
    // Its silence counts from the start of its model's silence on the purpose, which the
    // attempts its callers cancelled do not end.
    const steady::time_point quiet_from =
        r.delay.count() > 0
            ? m_.pace_->SilenceAnchor(purpose_, c.channel_model_id, start, r.delay / 2)
            : start;
    std::lock_guard l(race_->mu);
    r.slot = race_->policy.Started(i, quiet_from, r.delay);
  }
  // Work that comes before the answer (reasoning, tool-call arguments on their way) keeps
  // the attempt from being raced for its race delay after each piece.
  r.a.worked = [race = race_, slot = r.slot, clock = m_.clock_] {
    const steady::time_point at = clock->SteadyNow();
    std::lock_guard l(race->mu);
    race->policy.Worked(slot, at);
  };
  const bool beside = OthersRunning(r) || (hedge_delay_.count() > 0 && others > 0);
  if (beside && LaunchBeside(r)) return true;
  std::expected<Opened, FailedAttempt> res = open_(r.a);
  std::lock_guard l(race_->mu);
  r.result = std::move(res);
  race_->policy.Ended(r.slot);
  return true;
}

std::chrono::nanoseconds LLMManager::CandidateRun::ShareOfBudget(std::chrono::nanoseconds total,
                                                                  size_t others) const {
  if (!budget_end_ || others == 0) return total;
  auto share = std::chrono::duration_cast<std::chrono::nanoseconds>(*budget_end_ - Now()) /
               static_cast<int64_t>(others + 1);
  if (share.count() > 0 && (total.count() <= 0 || share < total)) return share;
  return total;
}

bool LLMManager::CandidateRun::LaunchBeside(Running& r) {
  Running* rp = &r;
  return m_.attempts_.GoSafe(
      "llm.attempt", [race = race_, rp, &open = open_](const Context& task_ctx) {
        // Stopping the manager ends the attempt.
        uint64_t hook = task_ctx.OnCancel([end = rp->a.end_attempt] { end(); });
        std::expected<Opened, FailedAttempt> res =
            std::unexpected(FailedAttempt{Error("attempt ended without a result")});
        try {
          res = open(rp->a);
        } catch (const std::exception& e) {
          rp->a.end_attempt();
          res = std::unexpected(FailedAttempt{Errorf("attempt failed: {}", e.what())});
        }
        task_ctx.RemoveCallback(hook);
        std::lock_guard l(race->mu);
        rp->result = std::move(res);
        race->policy.Ended(rp->slot);
        race->cv.notify_all();
      });
}

std::optional<bool> LLMManager::CandidateRun::LaunchNext(bool hedge) {
  while (next_ < candidates_.size() && !m_.health_->ModelConfigAvailable(candidates_[next_])) {
    ++next_;
  }
  if (next_ >= candidates_.size()) return std::nullopt;
  const size_t i = next_++;
  return Launch(i, hedge, AvailableFrom(next_));
}

bool LLMManager::CandidateRun::Finished(Running& r) const {
  std::lock_guard l(race_->mu);
  return r.result.has_value();
}

bool LLMManager::CandidateRun::Unhandled() const {
  return std::any_of(running_.begin(), running_.end(),
                     [](const Running& r) { return !r.handled; });
}

bool LLMManager::CandidateRun::OthersRunning(const Running& self) const {
  return std::any_of(running_.begin(), running_.end(),
                     [&](const Running& r) { return &r != &self && !r.handled; });
}

size_t LLMManager::CandidateRun::AvailableFrom(size_t from) const {
  size_t n = 0;
  for (size_t i = from; i < candidates_.size(); ++i) {
    n += m_.health_->ModelConfigAvailable(candidates_[i]) ? 1 : 0;
  }
  return n;
}

std::pair<FailureDecision, Error> LLMManager::CandidateRun::Failed(Running& r,
                                                                   FailedAttempt& f) {
  // An error text may quote what the provider sent back; no known secret leaves with it.
  f.error = m_.ScrubError(f.error, m_.KnownSecrets());
  FailureDecision d = SettleCall(*m_.health_, *m_.pace_, ctx_, purpose_, r.a.candidate,
                                 {.kind = CallEnd::kFailed,
                                  .error = f.error,
                                  .start = r.a.start,
                                  .end = Now(),
                                  .gap = r.delay / 2})
                          .decision;
  Error wrapped = ModelCallError(f.error, r.a.candidate);
  m_.LogCall(purpose_, f.answer ? &*f.answer : nullptr, wrapped, r.a.options, r.a.candidate,
             r.a.request, f.elapsed_ms);
  return std::pair{d, wrapped};
}

void LLMManager::CandidateRun::Lost(Running& r, const FailedAttempt& f) {
  m_.LogCall(purpose_, nullptr, ModelCallError(f.error, r.a.candidate), r.a.options,
             r.a.candidate, r.a.request, f.elapsed_ms);
  const CallSettled settled = SettleCall(*m_.health_, *m_.pace_, ctx_, purpose_, r.a.candidate,
                                         {.kind = CallEnd::kLostRace,
                                          .overtaken = r.overtaken,
                                          .start = r.a.start,
                                          .end = Now(),
                                          .gap = r.delay / 2});
  if (!settled.measure) return;
  const int64_t id = r.a.candidate.channel_model_id;
  if (std::shared_ptr<const RoutingSnapshot> snap = m_.router_->Current()) {
    if (auto it = snap->models.find(id); it != snap->models.end()) {
      m_.prober_->ProbeNow({it->second}, HealthProber::Why::kMeasure, purpose_);
    }
  }
}

void LLMManager::CandidateRun::SettleOthers(const Running* winner) {
  bool before_winner = winner != nullptr;
  for (Running& r : running_) {
    if (&r == winner) {
      before_winner = false;
      continue;
    }
    if (r.handled || Finished(r)) continue;
    r.overtaken = before_winner;
    r.ended_by_call = winner == nullptr;
    r.a.end_attempt(winner != nullptr ? RaceLostError() : kCanceled);
  }
  {
    std::unique_lock l(race_->mu);
    race_->cv.wait(l, [&] {
      return std::all_of(running_.begin(), running_.end(),
                         [](const Running& r) { return r.handled || r.result.has_value(); });
    });
  }
  for (Running& r : running_) {
    if (r.handled || &r == winner) continue;
    r.handled = true;
    SettleOther(r, winner);
  }
}

void LLMManager::CandidateRun::SettleOther(Running& r, const Running* winner) {
  if (!*r.result) {
    const Error& err = r.result->error().error;
    if (winner != nullptr && IsRaceLost(err)) {
      Lost(r, r.result->error());
    } else if (r.ended_by_call && !ctx_.Done() &&
               DecideFailure(ctx_, err).code == kDecisionCanceled) {
      // The call's own cancel at its end says nothing of the model: no charge, no silence.
      m_.LogCall(purpose_, nullptr, ModelCallError(err, r.a.candidate), r.a.options, r.a.candidate,
                 r.a.request, r.result->error().elapsed_ms);
    } else {
      Failed(r, r.result->error());
    }
    return;
  }
  Opened& o = **r.result;
  if (o.answer) {
    // Answered in the same moment as the winner: a success all the same.
    SettleCall(*m_.health_, *m_.pace_, ctx_, purpose_, r.a.candidate,
               {.kind = CallEnd::kAnswered, .took = std::chrono::milliseconds(o.elapsed_ms)});
    m_.LogCall(purpose_, &*o.answer, std::nullopt, r.a.options, r.a.candidate, r.a.request,
               o.elapsed_ms);
    return;
  }
  r.a.end_attempt();
  if (winner != nullptr) {
    SettleCall(*m_.health_, *m_.pace_, ctx_, purpose_, r.a.candidate,
               {.kind = CallEnd::kLostRace});
  }
  m_.LogCall(purpose_, nullptr,
             ModelCallError(winner != nullptr ? RaceLostError() : kCanceled, r.a.candidate),
             r.a.options, r.a.candidate, r.a.request, o.elapsed_ms);
}

Status LLMManager::CandidateRun::End(const Error& err) {
  SettleOthers(nullptr);
  end_budget_();
  return Fail(err);
}

Status LLMManager::CandidateRun::BudgetError() {
  SettleOthers(nullptr);
  end_budget_();
  std::optional<Error> e = NormalizeContextError(budget_ctx_, budget_ctx_.Err());
  return Fail(e ? *e : kCanceled);
}

Status LLMManager::TryCandidates(const Context& ctx, std::string_view purpose,
                                 const ResolvedRoute& route,
                                 const std::vector<ModelMessage>& messages, bool stream,
                                 CallOptions& opts, const OpenFn& open, const WinFn& win) {
  return CandidateRun(*this, ctx, purpose, route, messages, stream, opts, open, win).Run();
}

int64_t LLMManager::ContextWindowForPurpose(const Context& ctx, std::string_view purpose,
                                            int64_t fallback) {
  // A peek: the call that follows advances the rotation once and starts with this candidate
  // (after a pending demotion, as the call will order them), so the prompt is sized for the
  // model that takes it and weighted shares hold.
  Result<ResolvedRoute> route = router_->PeekRoute(ctx, purpose);
  if (!route || route->candidates.empty()) return fallback;
  std::vector<models::ModelConfig> ordered =
      pace_->Order(purpose, std::move(route->candidates), /*peek=*/true);
  std::optional<int64_t> window = ModelContextWindow(ordered.front());
  return window && *window > 0 ? *window : fallback;
}

}  // namespace mavrel::llm
