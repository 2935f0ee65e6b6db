#include "src/llm/call_path.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "src/base/http_client.h"
#include "src/base/json.h"
#include "src/base/uuid.h"
#include "src/llm/manager.h"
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
        health_->RecordModelSuccess(kSourceTraffic, o.elapsed_ms, a.candidate);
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

namespace {

// What the attempts of one call report to its loop.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
};

// The error a raced attempt ends with when another candidate brought content first: it had
// none for the whole hedge delay, which counts as its first-token time-out.
Error OvertakenError(std::chrono::nanoseconds hedge_delay) {
  return NewTimeoutError(kPhaseFirstToken, hedge_delay,
                         Error("another candidate answered first"));
}

}  // namespace

Status LLMManager::TryCandidates(const Context& ctx, std::string_view purpose,
                                 const ResolvedRoute& route,
                                 const std::vector<ModelMessage>& messages, bool stream,
                                 CallOptions& opts, const OpenFn& open, const WinFn& win) {
  using steady = std::chrono::steady_clock;
  NamedLimits named;
  const LLMTimeoutConfig resolved = ResolveTimeout(settings(), purpose, &named);
  const std::vector<models::ModelConfig> candidates = TakeDemotion(purpose, route.candidates);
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
  };
  std::list<Running> running;
  auto race = std::make_shared<Race>();
  size_t next = 0;
  int attempts = 0;
  std::optional<Error> last;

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
  // A failed attempt: the failure decision under the caller's context, then the call log.
  auto failed = [&](Running& r, FailedAttempt& f) {
    // An error text may quote what the provider sent back; no known secret leaves with it.
    f.error = ScrubError(f.error, KnownSecrets());
    FailureDecision d = health_->HandleModelFailure(ctx, f.error, kSourceTraffic, r.a.candidate);
    Error wrapped = ModelCallError(f.error, r.a.candidate);
    LogCall(purpose, f.answer ? &*f.answer : nullptr, wrapped, r.a.options, r.a.candidate,
            r.a.request, f.elapsed_ms);
    return std::pair{d, wrapped};
  };
  // Ends every attempt still running (`winner` aside), waits for their tasks, and charges
  // and logs each. An attempt that started before the winner raced it and lost: its
  // silence is its time-out. One started after it was only a hedge and is cancelled.
  auto settle_others = [&](const Running* winner) {
    bool before_winner = winner != nullptr;
    for (Running& r : running) {
      if (&r == winner) {
        before_winner = false;
        continue;
      }
      if (r.handled || finished(r)) continue;
      r.a.end_attempt(before_winner ? OvertakenError(hedge_delay) : kCanceled);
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
        failed(r, r.result->error());
        continue;
      }
      Opened& o = **r.result;
      if (o.answer) {
        // Answered in the same moment as the winner: a success all the same.
        health_->RecordModelSuccess(kSourceTraffic, o.elapsed_ms, r.a.candidate);
        LogCall(purpose, &*o.answer, std::nullopt, r.a.options, r.a.candidate, r.a.request,
                o.elapsed_ms);
      } else {
        r.a.end_attempt();
        LogCall(purpose, nullptr, ModelCallError(kCanceled, r.a.candidate), r.a.options,
                r.a.candidate, r.a.request, o.elapsed_ms);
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
      FailureDecision d = health_->HandleModelFailure(ctx, err, kSourceTraffic, c);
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
    Running& r = running.emplace_back(Running{
        .a = Attempt{.candidate = c,
                     .options = std::move(attempt_opts),
                     .client = std::move(client),
                     .request = std::move(req),
                     .text_mode = text_mode,
                     .ctx = attempt_ctx,
                     .end_attempt = end_attempt,
                     .end_budget = end_budget,
                     .start = steady::now()}});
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
            race->cv.notify_all();
          });
      if (started) return true;
    }
    std::expected<Opened, FailedAttempt> res = open(r.a);
    std::lock_guard l(race->mu);
    r.result = std::move(res);
    return true;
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
      while (next < candidates.size() && !health_->ModelConfigAvailable(candidates[next])) {
        ++next;
      }
      if (next >= candidates.size()) break;
      const size_t i = next++;
      if (!launch(i, /*hedge=*/false, available_from(next))) {
        end_budget();
        return Fail(*last);
      }
      continue;
    }

    // Wait for a result, or until the newest attempt has gone the hedge delay without
    // content while another candidate is available.
    std::optional<steady::time_point> hedge_at;
    // Once the budget has ended there is nothing to start: the attempts it cancelled report.
    if (hedge_delay.count() > 0 && !budget_ctx.Done() && available_from(next) > 0) {
      for (const Running& r : running) {
        if (!r.handled) hedge_at = r.a.start + hedge_delay;
      }
    }
    bool hedge_now = false;
    {
      std::unique_lock l(race->mu);
      auto any_result = [&] {
        return std::any_of(running.begin(), running.end(), [](const Running& r) {
          return !r.handled && r.result.has_value();
        });
      };
      if (hedge_at) {
        hedge_now = !race->cv.wait_until(l, *hedge_at, any_result);
      } else {
        race->cv.wait(l, any_result);
      }
    }
    if (!hedge_now || budget_ctx.Done()) continue;
    while (next < candidates.size() && !health_->ModelConfigAvailable(candidates[next])) ++next;
    if (next >= candidates.size()) continue;
    const size_t i = next++;
    if (!launch(i, /*hedge=*/true, available_from(next))) {
      settle_others(nullptr);
      end_budget();
      return Fail(*last);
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
      TakeDemotion(purpose, std::move(route->candidates), /*keep=*/true);
  std::optional<int64_t> window = ModelContextWindow(ordered.front());
  return window && *window > 0 ? *window : fallback;
}

}  // namespace mavrel::llm
