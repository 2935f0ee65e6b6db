// The executors of the "command", "http", "agent" and "mcp" handler types.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "src/base/gofmt.h"
#include "src/base/http_client.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/utf8.h"
#include "src/hook/dispatcher.h"
#include "src/hook/executors_internal.h"
#include "src/platform/platform.h"

namespace mavrel::hook {

namespace internal {

std::string Truncate(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  std::string out(s.substr(0, limit));
  out += "...";
  return out;
}

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

nlohmann::json LookupPayload(const nlohmann::json& payload, std::string_view path) {
  const nlohmann::json* current = &payload;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string_view segment =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!current->is_object()) return "";
    auto it = current->find(segment);
    if (it == current->end()) return "";
    if (!it->is_object()) return *it;
    current = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return *current;
}

std::string PlaceholderText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  if (value.is_number_float()) return gofmt::FormatFloat(value.get<double>(), 'f', -1);
  return mavrel::json::Marshal(value);
}

std::string SubstituteVars(std::string_view command, const Event& event) {
  static constexpr std::string_view kEvent = "${EVENT}";
  static constexpr std::string_view kChain = "${CHAIN_ID}";
  static constexpr std::string_view kPayload = "${PAYLOAD:";
  std::string out;
  out.reserve(command.size());
  size_t i = 0;
  while (i < command.size()) {
    const std::string_view rest = command.substr(i);
    if (rest.starts_with(kEvent)) {
      out += ShellQuote(event.name);
      i += kEvent.size();
    } else if (rest.starts_with(kChain)) {
      out += ShellQuote(event.chain_id);
      i += kChain.size();
    } else if (rest.starts_with(kPayload)) {
      const size_t close = rest.find('}', kPayload.size());
      if (close == std::string_view::npos) {
        out += rest;
        break;
      }
      const std::string_view path = rest.substr(kPayload.size(), close - kPayload.size());
      out += ShellQuote(PlaceholderText(LookupPayload(event.payload, path)));
      i += close + 1;
    } else {
      out += command[i];
      ++i;
    }
  }
  return out;
}

namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

}  // namespace internal

namespace {

using internal::Truncate;

// A text member of a handler configuration, or "" when it is missing or not a text.
std::string ConfigText(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  if (it == config.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// True once the deadline of `ctx` has passed (also just before its timer has fired).
bool DeadlinePassed(const Context& ctx) {
  if (auto err = ctx.Err(); err && Is(*err, kDeadlineExceeded)) return true;
  auto deadline = ctx.Deadline();
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

std::chrono::nanoseconds EffectiveTimeout(const HookSpec& spec) {
  return spec.timeout.count() > 0 ? spec.timeout : kDefaultHookTimeout;
}

Decision Failed(Action action, std::string reason) {
  return Decision{.action = action, .reason = std::move(reason)};
}

// The operation word of a failed request as the error texts show it ("Post", "Get").
std::string RequestOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// Ends a streamed read early without it counting as a failure.
const Error kStopReading("stop reading");

}  // namespace

Decision Dispatcher::ExecuteCommand(const Context& ctx, const HookSpec& spec,
                                    const Event& event) {
  const nlohmann::json& config = spec.handler.config;
  const std::string command = ConfigText(config, "command");
  if (command.empty()) return AllowDecision();
  const std::string line = internal::SubstituteVars(command, event);

  const nlohmann::json disabled = ConfigValue(ctx, kDisableHookShellExecutionKey, false);
  if (disabled.is_boolean() && disabled.get<bool>()) {
    return Failed(spec.on_error, "hook shell execution disabled");
  }

  auto [cctx, cancel] = WithTimeout(ctx, EffectiveTimeout(spec));
  platform::Command cmd = platform::ShellCommandContext(cctx, ConfigText(config, "shell"), line);
  SpawnOptions options = std::move(cmd.options);
  options.env = ScrubbedEnvironment();
  options.working_dir = ConfigText(config, "workdir");
  options.new_process_group = true;

  Result<CommandResult> run =
      RunCommand(cctx, std::move(options), kMaxCommandOutputBytes, EventJSON(event));
  const bool timed_out = DeadlinePassed(cctx);
  cancel();

  if (timed_out) return Failed(spec.on_timeout, "command timeout");
  if (run && run->status.exited && run->status.code == 2) {
    std::string reason(utf8::TrimSpace(run->stderr_data));
    if (reason.empty()) reason = std::string(utf8::TrimSpace(run->stdout_data));
    if (reason.empty()) reason = "command hook denied";
    return Decision{.action = Action::kDeny,
                    .reason = Truncate(reason, 1000),
                    .metadata = {{"exit_code", 2}}};
  }
  if (!run || !run->status.Success()) {
    const std::string failure = run ? run->status.String() : run.error().message();
    const std::string output = run ? run->stdout_data + run->stderr_data : std::string();
    return Failed(spec.on_error,
                  fmt::format("command error: {}: {}", failure, Truncate(output, 300)));
  }
  if (auto d = ParseDecisionJSON(run->stdout_data)) return *d;
  return Decision{.metadata = {{"output", Truncate(run->stdout_data, 1024)}}};
}

Result<HttpClient*> Dispatcher::SharedHttpClient() {
  std::lock_guard lock(http_mu_);
  if (!http_client_) {
    MAVREL_ASSIGN_OR_RETURN(http_client_, HttpClient::New({.redirect_limit = 10}));
  }
  return http_client_.get();
}

Decision Dispatcher::ExecuteHTTP(const Context& ctx, const HookSpec& spec, const Event& event) {
  const nlohmann::json& config = spec.handler.config;
  const std::string url = ConfigText(config, "url");
  if (url.empty()) return AllowDecision();
  std::string method = ConfigText(config, "method");
  if (method.empty()) method = "POST";

  if (!internal::IsToken(method)) {
    return Failed(spec.on_error, fmt::format("net/http: invalid method {}", gofmt::Quote(method)));
  }
  if (auto parsed = boost::urls::parse_uri(url); !parsed) {
    return Failed(spec.on_error,
                  fmt::format("parse {}: {}", gofmt::Quote(url), parsed.error().message()));
  }

  HttpRequest req;
  req.method = method;
  req.url = url;
  req.body = mavrel::json::Marshal(nlohmann::json{
      {"chain_id", event.chain_id}, {"event", event.name}, {"payload", event.payload}});
  req.headers.Set("Content-Type", "application/json");
  if (auto headers = config.is_object() ? config.find("headers") : config.end();
      config.is_object() && headers != config.end() && headers->is_object()) {
    for (auto it = headers->begin(); it != headers->end(); ++it) {
      const std::string name = internal::CanonicalHeaderKey(it.key());
      const std::string value = ValueText(*it);
      if (!internal::IsToken(name)) {
        return Failed(spec.on_error,
                      fmt::format("net/http: invalid header field name {}", gofmt::Quote(name)));
      }
      if (!internal::ValidHeaderValue(value)) {
        return Failed(spec.on_error, fmt::format("net/http: invalid header field value for {}",
                                                 gofmt::Quote(name)));
      }
      req.headers.Set(name, value);
    }
  }

  Result<HttpClient*> client = SharedHttpClient();
  if (!client) return Failed(spec.on_error, client.error().message());

  // The spec's time-out bounds the whole exchange; a caller deadline that comes first holds.
  const auto limit = std::chrono::steady_clock::now() + EffectiveTimeout(spec);
  Context call_ctx = ctx;
  CancelFunc cancel;
  if (auto d = ctx.Deadline(); !d || *d > limit) {
    std::tie(call_ctx, cancel) = WithDeadline(ctx, limit);
  }

  int status = 0;
  std::string body;
  HttpCallHooks hooks;
  hooks.on_headers = [&](const HttpResponse& head) -> Status {
    status = head.status;
    if (status >= 400) return Fail(kStopReading);
    return OK();
  };
  hooks.on_chunk = [&](std::string_view chunk) -> Status {
    const size_t room = kMaxDecisionBodyBytes - body.size();
    body.append(chunk.substr(0, room));
    if (body.size() >= kMaxDecisionBodyBytes) return Fail(kStopReading);
    return OK();
  };
  Result<HttpResponse> r = (*client)->Stream(call_ctx, req, std::move(hooks));
  cancel();

  if (!r && !Is(r.error(), kStopReading)) {
    if (DeadlinePassed(ctx)) return Failed(spec.on_timeout, "http timeout");
    return Failed(spec.on_error, fmt::format("{} {}: {}", RequestOp(method), gofmt::Quote(url),
                                             r.error().message()));
  }
  if (status >= 400) return Failed(spec.on_error, fmt::format("http {}", status));
  return DecodeDecisionBody(body).value_or(AllowDecision());
}

}  // namespace mavrel::hook
