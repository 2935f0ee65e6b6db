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

int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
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
        int64_t elapsed_ms = MsSince(a.start);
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
  if (models) prober_->ProbeNow(*models);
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

LLMTimeoutConfig LLMManager::TrafficLimitsOf(const models::ModelConfig& candidate) const {
  NamedLimits named;
  const LLMTimeoutConfig resolved = ResolveTimeout(settings(), "", &named);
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

Status LLMManager::TryCandidates(const Context& ctx, std::string_view purpose,
                                 const ResolvedRoute& route,
                                 const std::vector<ModelMessage>& messages, bool stream,
                                 CallOptions& opts, const OpenFn& open, const WinFn& win) {
  using steady = std::chrono::steady_clock;
  NamedLimits named;
  const LLMTimeoutConfig resolved = ResolveTimeout(settings(), purpose, &named);
  const std::vector<models::ModelConfig> candidates = pace_->Order(purpose, route.candidates);
  opts.route_call_id = NewUUID();
  opts.trigger = std::string(kSourceTraffic);
  const std::chrono::nanoseconds hedge_delay = route.hedge_delay.value_or(
      std::chrono::duration_cast<std::chrono::nanoseconds>(default_hedge_delay_));

  auto [budget_ctx, end_budget] = CallContext(ctx, route.budget);

  // The attempts started so far, in start order; each one that runs on a task writes its
  // result under race->mu, and every task has written it before this function returns.
  struct Running {
    Attempt a;
    std::optional<std::expected<Opened, FailedAttempt>> result;  // GUARDED_BY(race->mu)
    bool handled = false;
    std::chrono::nanoseconds delay{0};  // its race delay; 0: never raced
    size_t slot = 0;                    // its number in race->policy
    bool overtaken = false;  // started before the attempt that won and ended for it
  };
  std::list<Running> running;
  auto race = std::make_shared<Race>(CallRace::Options{.ask_every = kProbeNowInterval});
  size_t next = 0;
  int attempts = 0;
  std::optional<Error> last;
  bool watching = false;
  struct Unwatch {
    LLMManager* m;
    const std::shared_ptr<Race>& race;
    bool& watching;
    ~Unwatch() {
      if (!watching) return;
      std::lock_guard l(m->watch_mu_);
      std::erase(m->watchers_, race);
    }
  } unwatch{this, race, watching};

  auto finished = [&](Running& r) {
    std::lock_guard l(race->mu);
    return r.result.has_value();
  };
  auto unhandled = [&] {
    return std::any_of(running.begin(), running.end(), [](const Running& r) {
      return !r.handled;
    });
  };
  // Candidates from `from` on that are available now.
  auto available_from = [&](size_t from) {
    size_t n = 0;
    for (size_t i = from; i < candidates.size(); ++i) {
      n += health_->ModelConfigAvailable(candidates[i]) ? 1 : 0;
    }
    return n;
  };
  // A failed attempt: the failure decision under the caller's context, then the call log. An
  // attempt that ended without content because it was cancelled or ran out of time continues
  // its model's silence on the purpose.
  auto failed = [&](Running& r, FailedAttempt& f) {
    // An error text may quote what the provider sent back; no known secret leaves with it.
    f.error = ScrubError(f.error, KnownSecrets());
    FailureDecision d =
        SettleCall(*health_, *pace_, ctx, purpose, r.a.candidate,
                   {.kind = CallEnd::kFailed, .error = f.error, .start = r.a.start,
                    .end = steady::now(), .gap = r.delay / 2})
            .decision;
    Error wrapped = ModelCallError(f.error, r.a.candidate);
    LogCall(purpose, f.answer ? &*f.answer : nullptr, wrapped, r.a.options, r.a.candidate,
            r.a.request, f.elapsed_ms);
    return std::pair{d, wrapped};
  };
  // An attempt that lost the race: logged as cancelled, nothing charged. One that was
  // overtaken (it started before the winner) was silent all that time: the winner is tried
  // first for a while, and a probe under the model's traffic limits learns how long it takes.
  auto lost = [&](Running& r, const FailedAttempt& f) {
    LogCall(purpose, nullptr, ModelCallError(f.error, r.a.candidate), r.a.options,
            r.a.candidate, r.a.request, f.elapsed_ms);
    const CallSettled settled =
        SettleCall(*health_, *pace_, ctx, purpose, r.a.candidate,
                   {.kind = CallEnd::kLostRace, .overtaken = r.overtaken, .start = r.a.start,
                    .end = steady::now(), .gap = r.delay / 2});
    if (!settled.measure) return;
    const int64_t id = r.a.candidate.channel_model_id;
    if (std::shared_ptr<const RoutingSnapshot> snap = router_->Current()) {
      if (auto it = snap->models.find(id); it != snap->models.end()) {
        prober_->ProbeNow({it->second}, HealthProber::Why::kMeasure, purpose);
      }
    }
  };
  // Ends every attempt still running (`winner` aside), waits for their tasks, and logs each.
  // With a winner, they lost its race: cancelled without a charge, unless their own limits or
  // their share of the budget ended them first. Without one the call is over and they are
  // cancelled.
  auto settle_others = [&](const Running* winner) {
    bool before_winner = winner != nullptr;
    for (Running& r : running) {
      if (&r == winner) {
        before_winner = false;
        continue;
      }
      if (r.handled || finished(r)) continue;
      r.overtaken = before_winner;
      r.a.end_attempt(winner != nullptr ? RaceLostError() : kCanceled);
    }
    {
      std::unique_lock l(race->mu);
      race->cv.wait(l, [&] {
        return std::all_of(running.begin(), running.end(),
                           [](const Running& r) { return r.handled || r.result.has_value(); });
      });
    }
    for (Running& r : running) {
      if (r.handled || &r == winner) continue;
      r.handled = true;
      if (!*r.result) {
        if (winner != nullptr && IsRaceLost(r.result->error().error)) {
          lost(r, r.result->error());
        } else {
          failed(r, r.result->error());
        }
        continue;
      }
      Opened& o = **r.result;
      if (o.answer) {
        // Answered in the same moment as the winner: a success all the same.
        SettleCall(*health_, *pace_, ctx, purpose, r.a.candidate,
                   {.kind = CallEnd::kAnswered, .took = std::chrono::milliseconds(o.elapsed_ms)});
        LogCall(purpose, &*o.answer, std::nullopt, r.a.options, r.a.candidate, r.a.request,
                o.elapsed_ms);
      } else {
        r.a.end_attempt();
        if (winner != nullptr) {
          SettleCall(*health_, *pace_, ctx, purpose, r.a.candidate, {.kind = CallEnd::kLostRace});
        }
        LogCall(purpose, nullptr,
                ModelCallError(winner != nullptr ? RaceLostError() : kCanceled, r.a.candidate),
                r.a.options, r.a.candidate, r.a.request, o.elapsed_ms);
      }
    }
  };
  auto others_running = [&](const Running& self) {
    return std::any_of(running.begin(), running.end(), [&](const Running& r) {
      return &r != &self && !r.handled;
    });
  };
  // Starts an attempt on candidates[i] (`others`: candidates available after it). It runs on
  // a task when another attempt runs or may be started beside it; otherwise here, to its end.
  // False when the call must end with `last` (a candidate without client that allows no
  // fail-over).
  auto launch = [&](size_t i, bool hedge, size_t others) -> bool {
    const models::ModelConfig& c = candidates[i];
    ++attempts;
    ++opts.attempt_number;
    opts.candidate_position = static_cast<int>(c.route_candidate_position);
    LLMTimeoutConfig limits = AttemptLimits(resolved, c, opts.timeout, named, default_limits_);

    std::shared_ptr<ModelClient> client = GetOrCreateClient(c);
    if (client == nullptr) {
      Error err = Errorf("no provider {}", c.provider);
      FailureDecision d =
          SettleCall(*health_, *pace_, ctx, purpose, c, {.kind = CallEnd::kFailed, .error = err})
              .decision;
      Error wrapped = ModelCallError(err, c);
      last = wrapped;
      return d.failover;
    }

    // With another candidate left, one attempt may not use up the whole remaining budget:
    // each gets an equal share of what is left.
    std::chrono::nanoseconds total = limits.TotalTimeout();
    if (std::optional<Context::TimePoint> end = budget_ctx.Deadline(); end && others > 0) {
      auto share = std::chrono::duration_cast<std::chrono::nanoseconds>(*end - steady::now()) /
                   static_cast<int64_t>(others + 1);
      if (share.count() > 0 && (total.count() <= 0 || share < total)) total = share;
    }
    bool text_mode = false;
    CompleteRequest req = BuildRequest(c, messages, opts, limits, stream, &text_mode);
    auto [attempt_ctx, end_attempt] = CallContext(budget_ctx, total);
    CallOptions attempt_opts = opts;
    if (hedge) attempt_opts.trigger = std::string(kTriggerHedge);
    const steady::time_point start = steady::now();
    Running& r = running.emplace_back(Running{
        .a = Attempt{.candidate = c,
                     .options = std::move(attempt_opts),
                     .client = std::move(client),
                     .request = std::move(req),
                     .text_mode = text_mode,
                     .ctx = attempt_ctx,
                     .end_attempt = end_attempt,
                     .end_budget = end_budget,
                     .start = start}});
    r.delay = pace_->RaceDelay(purpose, c.channel_model_id, hedge_delay);
    {
      // Its silence counts from the start of its model's silence on the purpose, which the
      // attempts its callers cancelled do not end.
      const steady::time_point quiet_from =
          r.delay.count() > 0
              ? pace_->SilenceAnchor(purpose, c.channel_model_id, start, r.delay / 2)
              : start;
      std::lock_guard l(race->mu);
      r.slot = race->policy.Started(i, quiet_from, r.delay);
    }
    // Work that comes before the answer (reasoning, tool-call arguments on their way) keeps
    // the attempt from being raced for its race delay after each piece.
    r.a.worked = [race, slot = r.slot] {
      std::lock_guard l(race->mu);
      race->policy.Worked(slot, steady::now());
    };
    const bool beside = others_running(r) || (hedge_delay.count() > 0 && others > 0);
    if (beside) {
      Running* rp = &r;
      const bool started =
          attempts_.GoSafe("llm.attempt", [race, rp, &open](const Context& task_ctx) {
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
      if (started) return true;
    }
    std::expected<Opened, FailedAttempt> res = open(r.a);
    std::lock_guard l(race->mu);
    r.result = std::move(res);
    race->policy.Ended(r.slot);
    return true;
  };
  // The next available candidate from `next` on, started beside the others; false when the
  // call must end with `last`.
  auto launch_next = [&](bool hedge) -> std::optional<bool> {
    while (next < candidates.size() && !health_->ModelConfigAvailable(candidates[next])) ++next;
    if (next >= candidates.size()) return std::nullopt;
    const size_t i = next++;
    return launch(i, hedge, available_from(next));
  };

  auto budget_error = [&]() -> Status {
    settle_others(nullptr);
    end_budget();
    std::optional<Error> e = NormalizeContextError(budget_ctx, budget_ctx.Err());
    return Fail(e ? *e : kCanceled);
  };

  while (true) {
    // Results first, in start order: the first attempt with content wins.
    for (Running& r : running) {
      if (r.handled || !finished(r)) continue;
      r.handled = true;
      if (*r.result) {
        settle_others(&r);
        // A stream's answer is whole only at its end, which settles its records then.
        SettleCall(*health_, *pace_, ctx, purpose, r.a.candidate,
                   {.kind = CallEnd::kAnswered,
                    .took = std::chrono::milliseconds((*r.result)->elapsed_ms),
                    .whole = !stream});
        win(r.a, **r.result);
        return OK();
      }
      auto [d, wrapped] = failed(r, r.result->error());
      if (!d.failover) {
        settle_others(nullptr);
        end_budget();
        return Fail(wrapped);
      }
      last = wrapped;
    }

    if (!unhandled()) {
      if (budget_ctx.Done()) return budget_error();
      std::optional<bool> ok = launch_next(/*hedge=*/false);
      if (!ok) break;
      if (!*ok) {
        end_budget();
        return Fail(*last);
      }
      continue;
    }

    // The race decides: start the next candidate beside the others, wait, or, with every
    // attempt gone its race delay and none left to start, ask for probes of the route's models
    // and start a new attempt on the first one that answers (a provider that recovered gets a
    // fresh request, while the ones it holds may never be answered). Once the budget has
    // ended there is nothing to start: the attempts it cancelled report.
    const bool live = hedge_delay.count() > 0 && !budget_ctx.Done();
    CallRace::Step step;
    {
      std::lock_guard l(race->mu);
      step = race->policy.Decide(steady::now(), live && available_from(next) > 0, live);
    }
    if (step.start_next) {
      std::optional<bool> ok = launch_next(/*hedge=*/true);
      if (ok && !*ok) {
        settle_others(nullptr);
        end_budget();
        return Fail(*last);
      }
      continue;
    }
    if (step.stalled && !watching) {
      std::lock_guard l(watch_mu_);
      watchers_.push_back(race);
      watching = true;
    }
    if (step.ask_probes) {
      if (Result<std::vector<RuntimeModel>> models = router_->RouteModels(ctx, purpose)) {
        prober_->ProbeNow(*models, HealthProber::Why::kStalled);
      }
    }
    std::set<int64_t> probe_answers;
    {
      std::unique_lock l(race->mu);
      auto woken = [&] {
        return (step.stalled && !race->answered.empty()) ||
               std::any_of(running.begin(), running.end(), [](const Running& r) {
                 return !r.handled && r.result.has_value();
               });
      };
      if (step.wake_at) {
        race->cv.wait_until(l, *step.wake_at, woken);
      } else {
        race->cv.wait(l, woken);
      }
      if (step.stalled) probe_answers.swap(race->answered);
    }
    if (budget_ctx.Done() || probe_answers.empty()) continue;
    std::vector<size_t> back;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (probe_answers.contains(candidates[i].channel_model_id) &&
          health_->ModelConfigAvailable(candidates[i])) {
        back.push_back(i);
      }
    }
    {
      std::lock_guard l(race->mu);
      back = race->policy.Restart(back);
    }
    for (size_t i : back) {
      if (!launch(i, /*hedge=*/true, available_from(next))) {
        settle_others(nullptr);
        end_budget();
        return Fail(*last);
      }
    }
  }
  end_budget();
  if (attempts == 0 || !last) return Fail(Errorf("all models failed for purpose {}", purpose));
  return Fail(*last);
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
