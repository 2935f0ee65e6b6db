/*
 * Runs a small HTTP server that turns posted JSON into messages for the perception side, and posts
 * replies to a configured webhook. Start reads the settings, claims the platform name, opens the
 * server and fixes the routes; Serve then picks a handler for each request, and Stop undoes this.
 * Ingest requests pass through Authorized and a JSON check before the message is emitted, while
 * SendMessage works in the other direction and needs no running server. Server threads and host
 * calls share the fields under mu_, so calls that may take long or come back into the plug-in are
 * made after copying what they need and releasing it.
 */
#include "src/plugins/httpapi/plugin.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "src/base/json.h"
#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/config/manager.h"
#include "src/logging/http_shed.h"
#include "src/plugins/httpapi/docs_page.h"
#include "src/plugins/manifest.h"
#include "src/plugins/rpc_pt.h"

namespace mavrel::plugins::httpapi {
namespace {

using nlohmann::json;

// These defaults serve twice, in the manifest's schema and as the fallbacks of the Config readers,
// so both places stay in step. The loopback host matters to Authorized: with no token set, a
// listener on another kind of address admits nobody.
constexpr char kDefaultHost[] = "127.0.0.1";
constexpr int64_t kDefaultPort = 8787;
constexpr char kDefaultIngestPath[] = "/ingest";
constexpr char kDefaultHealthPath[] = "/healthz";
constexpr char kDocsPath[] = "/docs";
constexpr char kNoWebhookError[] = "未配置 outbound_webhook_url";
// The longest webhook time-out the clock can wait: a hundred years.
constexpr double kMaxOutboundTimeoutSeconds = 3153600000;

// The plug-in's JSON answers: one line of JSON (with "<", ">", "&" escaped) and a newline.
void WriteJSONLine(ServerResponse& resp, int status, const json& value) {
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = mavrel::json::Marshal(value);
  resp.body.push_back('\n');
}

// The text first goes through ErrorTextForCaller together with the status, so the reply carries
// that function's result and not necessarily the words given here.
void WriteJSONError(ServerResponse& resp, int status, std::string_view text) {
  WriteJSONLine(resp, status, json{{"error", ErrorTextForCaller(status, text)}});
}

// True for "application/json", with or without parameters, in any letter case.
bool IsJSONContentType(std::string_view value) {
  // Without a ";" find returns npos and substr keeps the whole value. "Application/JSON ;
  // charset=utf-8" is cut to "Application/JSON ", then trimmed and lowered to a match.
  const size_t semi = value.find(';');
  std::string media = utf8::ToLower(utf8::TrimSpaceCopy(value.substr(0, semi)));
  return media == "application/json";
}

// A route pattern matches its path exactly, or every path below it when it ends in "/".
bool Matches(std::string_view pattern, std::string_view path) {
  // "/docs/" takes "/docs/" and "/docs/x" but not "/docs", which is why the docs page is
  // registered under both patterns.
  if (!pattern.empty() && pattern.back() == '/') return path.starts_with(pattern);
  return path == pattern;
}

// Strips the brackets of an IPv6 literal for the socket: "[::1]" becomes "::1". Only the bind
// address changes; Start keeps the bracketed form for its messages, where a port follows the host.
// The size test also keeps front() and back() off an empty string.
std::string HostForBind(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

// Builds the description of the plug-in and the schema of its settings. A key added here has
// effect only once a Config reader asks for the same name.
json Manifest() {
  auto setting = [](const char* type, json fallback, bool secret = false) {
    json entry = {{"type", type}, {"default", std::move(fallback)}};
    // The "secret" key is written only when true, so ordinary settings do not carry it at all.
    if (secret) entry["secret"] = true;
    return entry;
  };
  // Takes the entry by value and returns it with one more key, so calls can be nested. The
  // listen_port entry grows this way from type and default 8787 to minimum 0 and maximum 65535.
  auto with = [](json entry, const char* name, json value) {
    entry[name] = std::move(value);
    return entry;
  };
  // Where the replies are posted: an http or https URL, or empty for none.
  auto address = [&] { return with(setting("string", ""), "format", kURLSettingFormat); };
  // nlohmann::json reads a braced list as an object only if each element is a pair that starts
  // with a string. One entry of another shape would turn its whole level into an array.
  return json{
      {"id", kPluginID},
      {"name", kPluginID},
      {"version", "0.1.0"},
      {"type", "pt"},
      {"mode", "managed"},
      {"transport", "stdio"},
      {"trust", "builtin"},
      {"capabilities",
       {{"wants", json::array({"perception.emit", "transmission.send"})},
        {"provides", json::array({std::string("platform.") + kPlatform})}}},
      {"config_schema",
       {{"listen_host", setting("string", kDefaultHost)},
        {"listen_port",
         with(with(setting("integer", kDefaultPort), "minimum", 0), "maximum", 65535)},
        {"ingest_path", setting("string", kDefaultIngestPath)},
        {"health_path", setting("string", kDefaultHealthPath)},
        {"auth_token", setting("string", "", true)},
        {"outbound_webhook_url", address()},
        {"outbound_typing_webhook_url", address()},
        {"outbound_auth_token", setting("string", "", true)},
        // 0 keeps the built-in limit; a span is never negative.
        {"outbound_timeout_seconds",
         with(with(setting("number", 15), "minimum", 0), "maximum", kMaxOutboundTimeoutSeconds)},
        {"enable_docs", setting("boolean", false)}}}};
}

std::shared_ptr<Plugin> Plugin::NewInProcess(config::Bootstrap boot, ConfigGetter getter,
                                             PluginOptions options) {
  return std::shared_ptr<Plugin>(new Plugin(std::move(boot), std::move(getter), options));
}

Plugin::Plugin(config::Bootstrap boot, ConfigGetter getter, PluginOptions options)
    : boot_(std::move(boot)),
      getter_(std::move(getter)),
      options_(options),
      log_(logging::Component("plugin.http-api")) {
  // A client that cannot be made does not fail construction: outbound_ stays null and SendMessage
  // reports it on each send to a configured webhook. Only the connect time is bounded here; the
  // limit on the whole call is set per send.
  auto client = HttpClient::New({.connect_timeout = std::chrono::seconds(10)});
  if (client) outbound_ = std::move(*client);
}

// Covers an owner that drops the plug-in without calling Stop. The names are not unregistered
// here, because that needs shared_from_this(), which no longer works in a destructor. The server
// is stopped outside mu_, since running handlers may be waiting for that lock.
Plugin::~Plugin() {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (server) server->Stop(std::chrono::milliseconds(0));
}

// The namespace qualifier is needed: a bare Manifest() would find this method again and recurse.
json Plugin::Manifest() const { return httpapi::Manifest(); }

std::string Plugin::Platform() const { return kPlatform; }

// Replaces all settings at once; anything but an object counts as no settings. The tokens, webhook
// URLs and time-out are read again on use, so a change to them applies at once, while the address
// and routes being served stay as Start read them.
void Plugin::SetRuntimeConfig(const json& settings) {
  std::lock_guard lock(mu_);
  runtime_cfg_ = settings.is_object() ? settings : json::object();
}

void Plugin::SetConfig(config::Manager* manager) {
  std::lock_guard lock(mu_);
  cfg_mgr_ = manager;
}

// May come before or after Start. Before it, the pointers are only stored and Start registers
// them; after it, they are registered here. A name conflict at this point is only logged, and the
// HTTP server keeps running.
void Plugin::Wire(perception::PerceptionManager* perception,
                  perception::TransmissionManager* transmission) {
  std::lock_guard lock(mu_);
  perception_ = perception;
  transmission_ = transmission;
  if (!started_) return;
  if (Status st = RegisterManagersLocked(); !st) {
    log_.Warn("http-api.platform_conflict", {{"err", st.error()}});
  }
}

// The caller must hold mu_, which guards both manager pointers. shared_from_this() also requires
// that a shared_ptr already owns the plug-in, as NewInProcess arranges, so this cannot be called
// from the constructor.
Status Plugin::RegisterManagersLocked() {
  return RegisterPlatformProxy(perception_, transmission_, shared_from_this());
}

void Plugin::UnregisterManagersLocked() {
  UnregisterPlatformProxy(perception_, transmission_, shared_from_this());
}

// Finds the manager through the getter on first need. The getter runs without mu_, so it may call
// back into the plug-in. Two threads can both reach it; the second null check keeps whichever
// pointer was stored first, including one from SetConfig. A null result is not final, as the next
// call asks again.
config::Manager* Plugin::ConfigManager() {
  {
    std::lock_guard lock(mu_);
    if (cfg_mgr_ != nullptr || !getter_) return cfg_mgr_;
  }
  config::Manager* manager = getter_();
  std::lock_guard lock(mu_);
  if (cfg_mgr_ == nullptr) cfg_mgr_ = manager;
  return cfg_mgr_;
}

// Returns a copy, so the caller can use the value after the lock is gone. A missing key gives
// nullopt, while a key stored as null gives a JSON null.
std::optional<json> Plugin::RuntimeValue(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = runtime_cfg_.find(std::string(key));
  if (it == runtime_cfg_.end()) return std::nullopt;
  return *it;
}

// The plug-in's configuration (what the host hands over, from the plug-in's row, which both
// the plug-in route and the settings route write) is the one store of its settings; a setting
// it does not hold takes the schema default.
std::string Plugin::ConfigString(std::string_view key, std::string_view fallback) {
  if (auto v = RuntimeValue(key)) {
    std::string s = utf8::TrimSpaceCopy(internal::ToStr(&*v));
    // A value that is blank after trimming counts as unset if there is a real fallback: "  " for
    // listen_host gives 127.0.0.1. With an empty fallback the blank is returned as it is.
    if (!s.empty() || fallback.empty()) return s;
  }
  return std::string(fallback);
}

// Accepts a number or a numeric string, so " 9000 " should read like 9000 once trimmed. Booleans,
// null and values that OptionalInt refuses give the fallback. The range is not checked here; Start
// does that for the port.
int64_t Plugin::ConfigInt(std::string_view key, int64_t fallback) {
  if (auto v = RuntimeValue(key)) {
    if (v->is_string()) {
      json text = utf8::TrimSpaceCopy(v->get<std::string>());
      if (auto n = internal::OptionalInt(&text)) return *n;
    } else if (v->is_number()) {
      if (auto n = internal::OptionalInt(&*v)) return *n;
    }
  }
  return fallback;
}

bool Plugin::ConfigBool(std::string_view key, bool fallback) {
  // Only a real JSON boolean counts: the string "true" gives the fallback.
  if (auto v = RuntimeValue(key); v && v->is_boolean()) return v->get<bool>();
  return fallback;
}

double Plugin::ConfigFloat(std::string_view key, double fallback) {
  if (auto v = RuntimeValue(key)) return internal::ToFloat(&*v, fallback);
  return fallback;
}

Plugin::OutboundConfig Plugin::ReadOutbound() {
  OutboundConfig cfg;
  cfg.webhook_url = ConfigString("outbound_webhook_url", "");
  cfg.typing_webhook_url = ConfigString("outbound_typing_webhook_url", "");
  cfg.auth_token = ConfigString("outbound_auth_token", "");
  // With no outbound token of its own, the webhook is sent the same token that callers of the
  // ingest route must present.
  if (cfg.auth_token.empty()) cfg.auth_token = ConfigString("auth_token", "");
  cfg.timeout_seconds = ConfigFloat("outbound_timeout_seconds", kDefaultOutboundTimeoutSeconds);
  // Written as a negated comparison so that NaN falls back to the default as well as 0 and
  // negative values.
  if (!(cfg.timeout_seconds > 0)) cfg.timeout_seconds = kDefaultOutboundTimeoutSeconds;
  return cfg;
}

// Rereads the settings for each send, so a changed webhook needs no restart. Without a config
// manager it returns the copy left by Start or by an earlier refresh.
Plugin::OutboundConfig Plugin::RefreshOutbound() {
  if (ConfigManager() == nullptr) {
    std::lock_guard lock(mu_);
    return outbound_cfg_;
  }
  OutboundConfig cfg = ReadOutbound();
  std::lock_guard lock(mu_);
  outbound_cfg_ = cfg;
  return cfg;
}

// Settings are read before mu_ is taken, since ConfigManager and the Config readers lock it
// themselves. A second Start on a running plug-in returns OK and applies none of the new values.
Status Plugin::Start(const Context& ctx) {
  (void)ctx;
  if (ConfigManager() == nullptr) return Fail("http-api: config manager not set");
  const std::string host = ConfigString("listen_host", kDefaultHost);
  const int64_t port = ConfigInt("listen_port", kDefaultPort);
  Routes routes{
      .ingest_path = internal::NormalizePath(ConfigString("ingest_path", kDefaultIngestPath),
                                             kDefaultIngestPath),
      .health_path = internal::NormalizePath(ConfigString("health_path", kDefaultHealthPath),
                                             kDefaultHealthPath),
      .enable_docs = false};
  const OutboundConfig outbound = ReadOutbound();
  routes.enable_docs = ConfigBool("enable_docs", false);

  // Held until the end. A request that arrives as soon as the server opens waits at its first use
  // of mu_, and so sees listen_host_ and started_ already set.
  std::lock_guard lock(mu_);
  if (started_) return OK();

  // Two routes on one pattern would leave one of them unreachable.
  std::vector<std::string> patterns = {routes.health_path, routes.ingest_path};
  // The docs patterns are reserved only while the page is on; otherwise a configured route may use
  // "/docs" itself.
  if (routes.enable_docs) {
    patterns.push_back(kDocsPath);
    patterns.push_back(std::string(kDocsPath) + "/");
  }
  for (size_t i = 0; i < patterns.size(); ++i) {
    for (size_t j = i + 1; j < patterns.size(); ++j) {
      if (patterns[i] == patterns[j]) {
        return Fail(Errorf("http-api: route {} is configured twice", patterns[i]));
      }
    }
  }

  // Checked on the 64-bit value, before the cast to int could change it. 0 passes, which is why
  // the start log takes the port from the server and not from the setting.
  if (port < 0 || port > 65535) {
    return Fail(Errorf("http-api listen {}:{}: invalid port", host, port));
  }
  HttpServerOptions server_options{
      .host = HostForBind(host),
      .port = static_cast<int>(port),
      .threads = options_.server_threads,
      .max_header_bytes = 64 << 10,
      .max_body_bytes = kMaxIngestBodyBytes,
      // The server's own bounds on slow clients and on connections at once hold here too.
      .on_shed = logging::HttpShedLogger(log_),
  };
  // Routes are captured by value, so requests read them without a lock and new paths take effect
  // at the next Start.
  HttpHandler handler = [this, routes](ServerRequest& req, ServerResponse& resp) {
    const bool ok = RunGuarded("plugin.http-api.serve", [&] { Serve(routes, req, resp); });
    if (!ok) {
      // The handler may have set headers or part of a body before it failed, so the answer is
      // rebuilt from nothing.
      resp = ServerResponse();
      WriteJSONError(resp, 500, "internal error");
    }
  };
  // A platform name that another plug-in holds stays with it, and this one does not start.
  if (Status st = RegisterManagersLocked(); !st) return Fail(Wrap(st.error(), "http-api"));
  auto server = HttpServer::New(server_options, std::move(handler));
  if (!server) {
    UnregisterManagersLocked();
    return Fail(Wrapf(server.error(), "http-api listen {}:{}", host, port));
  }
  if (Status st = (*server)->Start(); !st) {
    UnregisterManagersLocked();
    return Fail(Wrapf(st.error(), "http-api listen {}:{}", host, port));
  }
  // The server is stored only once it runs, so a failed Start leaves server_ and started_ as they
  // were and can be tried again.
  server_ = std::shared_ptr<HttpServer>(std::move(*server));
  listen_host_ = host;
  outbound_cfg_ = outbound;
  started_ = true;
  log_.Info("http-api.started",
            {{"host", host}, {"port", static_cast<int64_t>(server_->port())},
             {"ingest", routes.ingest_path}});
  return OK();
}

// State is cleared under mu_, but the server is stopped after the lock is released, because
// handlers still finishing may need it. A repeated call finds started_ false and returns OK.
Status Plugin::Stop(const Context& ctx) {
  std::shared_ptr<HttpServer> server;
  {
    std::lock_guard lock(mu_);
    UnregisterManagersLocked();
    if (!started_) return OK();
    started_ = false;
    server = std::move(server_);
    listen_host_.clear();
  }
  if (!server) return OK();
  auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownGrace);
  if (auto deadline = ctx.Deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    // The caller's deadline can only shorten the grace period. If it has already passed, the time
    // left is negative and becomes 0.
    grace = std::clamp(left, std::chrono::milliseconds(0), grace);
  }
  if (ctx.Done()) grace = std::chrono::milliseconds(0);
  Status stopped = server->Stop(grace);
  // The context's error takes precedence over the server's own result, but by now the server has
  // been told to stop in either case.
  if (auto err = ctx.Err()) return Fail(*err);
  return stopped;
}

int Plugin::TEST_Port() const {
  std::lock_guard lock(mu_);
  return server_ ? server_->port() : 0;
}

// The schema's maximum of 3153600000 seconds is about 3.15e18 nanoseconds, which still fits a
// signed 64-bit count with its limit near 9.22e18.
std::chrono::nanoseconds Plugin::TEST_OutboundTimeout() const {
  std::lock_guard lock(mu_);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(outbound_cfg_.timeout_seconds));
}

void Plugin::Serve(const Routes& routes, ServerRequest& req, ServerResponse& resp) {
  // The longest matching pattern wins.
  const std::string& path = req.path;
  size_t best = 0;
  int chosen = -1;  // 0 health, 1 ingest, 2 docs
  auto consider = [&](const std::string& pattern, int which) {
    // If ingest were "/" and health "/healthz", a request for "/healthz" would match both, and
    // length 8 beats length 1. Two different patterns of equal length cannot match the same path,
    // and Start refuses equal ones, so the order of the calls below does not matter.
    if (Matches(pattern, path) && (chosen < 0 || pattern.size() > best)) {
      best = pattern.size();
      chosen = which;
    }
  };
  consider(routes.health_path, 0);
  consider(routes.ingest_path, 1);
  if (routes.enable_docs) {
    consider(kDocsPath, 2);
    consider(std::string(kDocsPath) + "/", 2);
  }
  switch (chosen) {
    case 0:
      HandleHealth(resp);
      return;
    case 1:
      HandleIngest(req, resp);
      return;
    case 2:
      HandleDocs(resp);
      return;
    default:
      WriteError(resp, 404, "404 page not found");
      return;
  }
}

// Stop clears started_ before it shuts the server down, so a probe answered in between reports
// "started" as false with status 200.
void Plugin::HandleHealth(ServerResponse& resp) {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    started = started_;
  }
  WriteJSONLine(resp, 200, json{{"ok", true}, {"platform", kPlatform}, {"started", started}});
}

void Plugin::SetLoopbackExposure(std::function<bool()> exposed) {
  std::lock_guard lock(mu_);
  loopback_exposed_ = std::move(exposed);
}

// Decides whether a request may post. With a token set, the presented one must equal it, whatever
// the address. With none, the listener must be on a loopback host and must not be reported as
// exposed. The token is read on each request, so a new one applies at once.
bool Plugin::Authorized(const ServerRequest& req) {
  const std::string expected = utf8::TrimSpaceCopy(ConfigString("auth_token", ""));
  if (expected.empty()) {
    std::function<bool()> exposed;
    {
      std::lock_guard lock(mu_);
      // Tests the host the server was started with, not the current setting, which may have
      // changed since.
      if (!internal::IsLoopbackHost(listen_host_)) return false;
      // Copied so that the callback runs outside mu_ and may itself call into the plug-in.
      exposed = loopback_exposed_;
    }
    // A tailnet peer reaches a loopback listener too: then only the token admits.
    return !exposed || !exposed();
  }
  return internal::TokenEquals(internal::PresentedToken(req.headers), expected);
}

// The checks run from cheap to costly, and each has its own status: method 405, token 401, content
// type 415, no manager yet 503. Only then is the body parsed, so callers without access never
// reach the parser.
void Plugin::HandleIngest(ServerRequest& req, ServerResponse& resp) {
  if (req.method != "POST") {
    WriteJSONError(resp, 405, "POST required");
    return;
  }
  if (!Authorized(req)) {
    WriteJSONError(resp, 401, "unauthorized");
    return;
  }
  // Only a JSON request: a browser cannot send one across sites without a preflight.
  if (!IsJSONContentType(req.headers.GetOr("Content-Type"))) {
    WriteJSONError(resp, 415, "Content-Type must be application/json");
    return;
  }
  // The pointer is used after mu_ is released, so the manager has to stay alive until Emit
  // returns.
  perception::PerceptionManager* hub = nullptr;
  {
    std::lock_guard lock(mu_);
    hub = perception_;
  }
  if (hub == nullptr) {
    WriteJSONError(resp, 503, "perception not ready");
    return;
  }
  auto body = mavrel::json::Parse(req.body);
  if (!body) {
    WriteJSONError(resp, 400, "invalid JSON: " + body.error().message());
    return;
  }
  // A bare null is let through to PayloadToIncoming like an object. A body of [1] is refused with
  // "cannot read a JSON array as an object".
  if (!body->is_object() && !body->is_null()) {
    WriteJSONError(resp, 400, fmt::format("invalid JSON: cannot read a JSON {} as an object",
                                          body->type_name()));
    return;
  }
  internal::RequestInfo info{.method = req.method,
                             .path = req.path,
                             .remote_address = req.remote_address,
                             .now = options_.clock->Now()};
  auto converted = internal::PayloadToIncoming(info, *body);
  // Here the JSON was readable but its content was not accepted, hence 422 where a parse error
  // gives 400.
  if (auto* rejected = std::get_if<internal::Rejection>(&converted)) {
    WriteJSONError(resp, 422, rejected->text);
    return;
  }
  perception::IncomingMessage message = std::move(std::get<perception::IncomingMessage>(converted));
  // Copied for the reply, because the message is moved into Emit below.
  const std::string uid = message.message_uid;
  const std::string type = message.message_type;
  if (Status st = hub->Emit(req.context, std::move(message)); !st) {
    WriteJSONError(resp, 500, st.error().message());
    return;
  }
  WriteJSONLine(resp, 200,
                json{{"ok", true}, {"message_uid", uid}, {"message_type", type},
                     {"platform", kPlatform}});
}

void Plugin::HandleDocs(ServerResponse& resp) {
  const std::string host = ConfigString("listen_host", kDefaultHost);
  const int64_t port = ConfigInt("listen_port", kDefaultPort);
  const std::string ingest =
      internal::NormalizePath(ConfigString("ingest_path", kDefaultIngestPath), kDefaultIngestPath);
  const std::string health =
      internal::NormalizePath(ConfigString("health_path", kDefaultHealthPath), kDefaultHealthPath);
  resp.status = 200;
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  resp.body = internal::RenderDocsPage(fmt::format("http://{}:{}", host, port), health, ingest);
}

// Each outcome, including a missing URL or a failed connection, comes back as a SendResult with
// success set or not. The error side of Result is not used, so callers must look at the success
// field.
Result<std::optional<perception::SendResult>> Plugin::SendMessage(
    const Context& ctx, const perception::TransmissionTarget& target,
    const perception::UnifiedMessage& message) {
  const OutboundConfig cfg = RefreshOutbound();
  if (cfg.webhook_url.empty()) {
    return std::optional<perception::SendResult>(
        perception::SendResult{.success = false, .error = kNoWebhookError});
  }
  // A webhook that cannot be reached is a send that failed, reported like any other.
  auto failed = [](std::string error) {
    return std::optional<perception::SendResult>(
        perception::SendResult{.success = false, .error = std::move(error)});
  };
  if (outbound_ == nullptr) return failed("http-api: http client unavailable");
  HttpRequest request{.method = "POST",
                      .url = cfg.webhook_url,
                      .headers = {{"Content-Type", "application/json"}},
                      .body = internal::SerializeUnified(target, message)};
  if (!cfg.auth_token.empty()) request.headers.Set("Authorization", "Bearer " + cfg.auth_token);

  // The cast goes through a floating-point duration, so fractions of a second count: a setting of
  // 2.5 waits two and a half seconds.
  auto [call_ctx, cancel] = WithTimeout(
      ctx, std::chrono::duration_cast<Context::Duration>(
               std::chrono::duration<double>(cfg.timeout_seconds)));
  auto response = outbound_->Do(call_ctx, request);
  // Called before the response is examined, so the time-out is released on the failure path too.
  cancel();
  if (!response) return failed(response.error().message());

  // A 404 fails with "webhook returned 404". A 204 passes, and its empty body simply yields no
  // message id below.
  if (response->status >= 400) {
    return std::optional<perception::SendResult>(perception::SendResult{
        .success = false, .error = fmt::format("webhook returned {}", response->status)});
  }
  perception::SendResult result{.success = true};
  // The answer's body is optional: if it is not a JSON object the send still counts as done, just
  // without an id.
  if (auto answer = mavrel::json::Parse(response->body); answer && answer->is_object()) {
    for (const char* key : {"platform_message_id", "message_id"}) {
      auto it = answer->find(key);
      // Takes the first key that holds a non-empty string, so {"platform_message_id": "",
      // "message_id": "m1"} gives "m1". A numeric id is ignored.
      if (it != answer->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        result.platform_message_id = it->get<std::string>();
        break;
      }
    }
  }
  return std::optional<perception::SendResult>(std::move(result));
}

}  // namespace mavrel::plugins::httpapi
