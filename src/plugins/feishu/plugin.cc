/*
 * Connects Feishu to the perception and transmission hubs, taking events either from an HTTP
 * callback server or from a WebSocket receiver on its own thread. Start builds the new pieces
 * first, then swaps them in under mu_, which guards configuration, client, server, receiver and
 * hub pointers; Stop and the destructor move the pieces out under that lock and end them after
 * releasing it. A callback event is size-checked, parsed, decrypted if need be, token-checked,
 * converted to a message, enriched with the sender's profile and emitted. The tenant token and the
 * profile cache have their own locks, and Start resets both.
 */
#include "src/plugins/feishu/plugin.h"

#include <utility>

#include "src/base/json.h"
#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/logging/http_shed.h"
#include "src/plugins/feishu/intake.h"
#include "src/plugins/feishu/receiver.h"
#include "src/plugins/rpc_pt.h"

namespace mavrel::plugins::feishu {

using nlohmann::json;
namespace pc = perception;

namespace {

// This is 2,097,152 bytes. A body of 3 MiB still reaches HandleEvent, which answers it with a JSON
// 400.
constexpr size_t kMaxEventBytes = 2 << 20;
// The server itself refuses larger bodies; between the two limits the handler answers.
constexpr size_t kServerBodyLimit = 4 << 20;
// A cached token is reused only while more than this much of its life remains, so a request does
// not set out with a token about to expire.
constexpr auto kTokenMargin = std::chrono::seconds(120);
constexpr auto kDefaultTokenLife = std::chrono::seconds(5400);
// One budget for the whole profile lookup: if fetching the token takes 3 seconds, the contact
// request has 2 left.
constexpr auto kProfileBudget = std::chrono::seconds(5);
constexpr auto kStopGrace = std::chrono::seconds(5);

void WriteJSONReply(ServerResponse& resp, int status, const json& value) {
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = mavrel::json::Marshal(value) + "\n";
}

}  // namespace

// Owns one run of the WebSocket receiver. End must run before a task with a live thread is
// destroyed, because destroying a joinable std::thread terminates the process.
struct Plugin::ReceiverTask {
  std::shared_ptr<WebSocketReceiver> receiver;
  CancelFunc cancel;
  std::thread thread;

  // Ends the receiver and waits for its thread.
  void End() {
    // Cancelling comes before the join, so the run sees its context done and a resulting error is
    // not logged as a start failure. Joining may block, so callers do not hold mu_ here.
    cancel();
    receiver->Stop();
    if (thread.joinable()) thread.join();
  }
};

Plugin::Plugin(PluginOptions options)
    : options_(std::move(options)), log_(logging::Component("plugin.feishu")) {
  // This client uses the default timeout of cfg_ until Start replaces it. If it cannot be made,
  // client_ stays null and LookupFeishuProfile answers with null.
  auto client = HttpClient::New({.total_timeout = cfg_.request_timeout});
  if (client) client_ = std::shared_ptr<HttpClient>(std::move(*client));
  cfg_.download_dir.clear();  // Start fills it
}

std::shared_ptr<Plugin> Plugin::NewInProcess(PluginOptions options) {
  if (options.clock == nullptr) options.clock = Clock::Real();
  // The object has to live in a shared_ptr from the start, since registration calls
  // shared_from_this and the server handler and the download tool take weak pointers.
  return std::shared_ptr<Plugin>(new Plugin(std::move(options)));
}

Plugin::~Plugin() {
  std::unique_ptr<ReceiverTask> task;
  std::unique_ptr<HttpServer> server;
  {
    // The pieces are moved out under the lock but ended outside it: the receiver was given a raw
    // pointer to this object, so its thread must be joined while the object still exists, and must
    // not find mu_ held by the joiner.
    std::lock_guard<std::mutex> l(mu_);
    task = std::move(receiver_);
    server = std::move(server_);
  }
  if (task) task->End();
  if (server) server->Stop(std::chrono::milliseconds(0));
}

json Plugin::Manifest() const { return feishu::Manifest(); }

std::string Plugin::Platform() const { return kPlatform; }

void Plugin::SetRuntimeConfig(const json& settings) {
  std::lock_guard<std::mutex> l(mu_);
  // The settings are only stored here; a running plug-in keeps its current configuration until the
  // next Start. Anything but an object counts as empty settings.
  runtime_cfg_ = settings.is_object() ? settings : json::object();
}

Result<RuntimeConfig> Plugin::BuildRuntimeConfig() const {
  json settings;
  {
    // Copies the settings so that they are interpreted without holding mu_.
    std::lock_guard<std::mutex> l(mu_);
    settings = runtime_cfg_;
  }
  return feishu::BuildRuntimeConfig(settings);
}

bool Plugin::Wait(const Context& ctx, std::chrono::nanoseconds d, WaitKind kind) const {
  // A wait function in the options replaces the real wait entirely; the kind is passed to it alone
  // and does not affect the context wait.
  if (options_.wait) return options_.wait(ctx, d, kind);
  return ctx.WaitFor(std::chrono::duration_cast<Context::Duration>(d));
}

// Copies everything a request needs in one step, so it works with a matching configuration and
// client even if Start swaps them midway. The shared client pointer keeps the old client alive
// until that request ends. The caller must hold mu_.
Plugin::Snapshot Plugin::TakeSnapshotLocked() const {
  return Snapshot{cfg_, client_, started_, perception_};
}

Plugin::Snapshot Plugin::TakeSnapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return TakeSnapshotLocked();
}

std::string Plugin::ListenAddress() const {
  std::lock_guard<std::mutex> l(mu_);
  return listen_;
}

bool Plugin::PlatformTakenLocked() const {
  if (perception_ == nullptr) return false;
  std::shared_ptr<pc::PTPluginProxy> held = perception_->Plugin(kPlatform);
  // Finding this very object under the name is no conflict, which lets a running plug-in be
  // started again.
  return held != nullptr && held.get() != static_cast<const pc::PTPluginProxy*>(this);
}

void Plugin::RegisterManagersLocked() {
  // The hubs know this plug-in under "feishu" only; a name another plug-in holds stays its own.
  if (Status st = RegisterPlatformProxy(perception_, transmission_, shared_from_this()); !st) {
    log_.Warn("feishu.platform_conflict", {{"err", st.error()}});
  } else {
    // Stays false when there is no hub at all or the name was refused, so that
    // UnregisterManagersLocked knows whether there is anything to take back.
    registered_ = perception_ != nullptr || transmission_ != nullptr;
  }
  // The tool is registered even after a platform conflict. It gets a weak pointer, so the registry
  // does not keep the plug-in alive.
  if (tool_registry_ != nullptr) {
    (void)tool_registry_->Register(std::make_shared<DownloadFeishuFileTool>(weak_from_this()));
  }
}

void Plugin::UnregisterManagersLocked() {
  // Without this check, a plug-in that lost the name to another would try to withdraw a
  // registration it never made.
  if (registered_) {
    registered_ = false;
    UnregisterPlatformProxy(perception_, transmission_, shared_from_this());
  }
  if (tool_registry_ != nullptr) tool_registry_->Unregister(kDownloadToolName);
}

void Plugin::Wire(pc::PerceptionManager* perception, pc::TransmissionManager* transmission) {
  std::lock_guard<std::mutex> l(mu_);
  perception_ = perception;
  transmission_ = transmission;
  // Wiring may come before or after Start: if before, the pointers are just stored and Start
  // registers.
  if (started_) RegisterManagersLocked();
}

void Plugin::SetToolRegistry(tools::Registry* registry) {
  std::lock_guard<std::mutex> l(mu_);
  tool_registry_ = registry;
  if (started_ && registry != nullptr) {
    (void)registry->Register(std::make_shared<DownloadFeishuFileTool>(weak_from_this()));
  }
}

Status Plugin::Start(const Context& ctx) {
  MAVREL_ASSIGN_OR_RETURN(RuntimeConfig cfg, BuildRuntimeConfig());
  // ServeCallback tests the event path first, so with equal paths the health endpoint could never
  // be reached.
  if (cfg.receive_mode == kModeCallback && cfg.event_path == cfg.health_path) {
    return Fail("feishu: event_path and health_path must differ");
  }
  MAVREL_ASSIGN_OR_RETURN(std::unique_ptr<HttpClient> made,
                          HttpClient::New({.total_timeout = cfg.request_timeout}));
  std::shared_ptr<HttpClient> client(std::move(made));
  const std::string address = cfg.ListenAddress();
  bool keep_server = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Checked before anything is swapped, so on a conflict a running plug-in goes on with its old
    // configuration.
    if (PlatformTakenLocked()) {
      return Fail(Errorf("platform {} is already registered by another plugin", kPlatform));
    }
    // A restart on the same address must reuse the running server, because a second one would try
    // to bind a port this plug-in still holds. With a changed address the new server is started
    // before the old one is stopped, so a failure to listen leaves the old one running.
    keep_server = cfg.receive_mode == kModeCallback && started_ && server_ != nullptr &&
                  server_address_ == address;
  }

  std::unique_ptr<HttpServer> server;
  if (cfg.receive_mode == kModeCallback && !keep_server) {
    // One handler that reads the paths of the configuration in force, so a server kept across
    // a restart serves the new paths.
    std::weak_ptr<Plugin> weak = weak_from_this();
    // The plug-in owns the server and the handler holds only a weak pointer; a shared one would
    // form a cycle and neither would be freed.
    auto made_server = HttpServer::New(
        {.host = cfg.listen_host,
         .port = static_cast<int>(cfg.listen_port),
         .max_body_bytes = kServerBodyLimit,
         .on_shed = logging::HttpShedLogger(log_)},
        [weak](ServerRequest& req, ServerResponse& resp) {
          if (auto p = weak.lock()) p->ServeCallback(req, resp);
        });
    if (!made_server) return Fail(Wrapf(made_server.error(), "listen {}", address));
    server = std::move(*made_server);
    if (Status st = server->Start(); !st) return Fail(Wrapf(st.error(), "listen {}", address));
  }

  std::unique_ptr<ReceiverTask> task;
  if (cfg.receive_mode == kModeWebSocket) {
    task = std::make_unique<ReceiverTask>();
    // Only the object is made here. Its thread starts further down, once the previous receiver has
    // ended and the new configuration is in place.
    task->receiver = std::make_shared<WebSocketReceiver>(this, client, cfg);
  }

  std::unique_ptr<ReceiverTask> old_task;
  std::unique_ptr<HttpServer> old_server;
  {
    std::unique_lock<std::mutex> l(mu_);
    if (started_) {
      old_task = std::move(receiver_);
      if (!keep_server) old_server = std::move(server_);
      // Cleared before the lock is released, so an event that a kept server delivers during the
      // changeover gets a 503 instead of being handled half configured.
      started_ = false;
      UnregisterManagersLocked();
      // Released for the shutdown because callback handlers take mu_ themselves; stopping the
      // server while holding it could leave both sides waiting for each other.
      l.unlock();
      if (old_task) old_task->End();
      if (old_server) old_server->Stop(kStopGrace);
      l.lock();
    }
    cfg_ = cfg;
    client_ = client;
    // Three cases: a new server is installed, a kept server leaves address and listen text as they
    // are, and otherwise, as in WebSocket mode, all three are cleared.
    if (server) {
      server_ = std::move(server);
      server_address_ = address;
      std::string url = server_->URL();
      listen_ = url.starts_with("http://") ? url.substr(7) : url;
    } else if (!keep_server) {
      server_.reset();
      server_address_.clear();
      listen_.clear();
    }
    if (task) {
      // The receiver outlives the Start call's context: only Stop ends it.
      auto [rctx, cancel] = WithCancel(WithoutCancel(ctx));
      task->cancel = cancel;
      std::shared_ptr<WebSocketReceiver> receiver = task->receiver;
      logging::Logger log = log_;
      // The thread captures its own shared pointer to the receiver and a copy of the logger, so it
      // does not depend on the task object, which is moved into receiver_ below. mu_ is still
      // held, so whatever in the run needs it waits until the swap is complete.
      task->thread = std::thread([receiver, rctx = rctx, log] {
        RunGuarded("plugin.feishu.websocket", [&] {
          Status st = receiver->Run(rctx);
          // Once the context is done the run was ended on purpose, and its error is not reported.
          if (!st && !rctx.Done()) log.Error("feishu.websocket.start_error", {{"err", st.error()}});
        });
      });
      receiver_ = std::move(task);
    }
    started_ = true;
    {
      // Token and profiles belong to the previous app credentials and API base, so neither may
      // carry over. token_mu_ and profile_mu_ are taken inside mu_ here; code holding either must
      // therefore not take mu_, or the two orders could deadlock.
      std::lock_guard<std::mutex> tl(token_mu_);
      token_.clear();
      token_exp_ = {};
    }
    {
      std::lock_guard<std::mutex> pl(profile_mu_);
      profile_cache_.clear();
    }
    RegisterManagersLocked();
  }
  // Logged after the block above because ListenAddress locks mu_, which is not recursive.
  if (cfg.receive_mode == kModeCallback) {
    log_.Info("feishu.started", {{"mode", cfg.receive_mode},
                                 {"listen", ListenAddress()},
                                 {"event_path", cfg.event_path}});
  } else {
    log_.Info("feishu.started", {{"mode", cfg.receive_mode}});
  }
  // A "*" setting and an empty list are opposites: the first admits every chat, the second none.
  // Neither stops the start, so both are logged as warnings.
  if (cfg.allow_all_chats) {
    log_.Warn("feishu.all_chats_allowed",
              {{"hint", "allowed_chat_ids is \"*\": every chat that finds the bot can use it"}});
  } else if (cfg.allowed_chats.empty()) {
    log_.Warn("feishu.no_chats_allowed",
              {{"hint", "allowed_chat_ids is empty: every chat is refused"}});
  }
  return OK();
}

Status Plugin::Stop(const Context& ctx) {
  (void)ctx;
  std::unique_ptr<ReceiverTask> task;
  std::unique_ptr<HttpServer> server;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Runs even when the plug-in is not started, which also removes the download tool. A second
    // Stop then returns OK with nothing left to end.
    UnregisterManagersLocked();
    if (!started_) return OK();
    started_ = false;
    task = std::move(receiver_);
    server = std::move(server_);
    server_address_.clear();
    listen_.clear();
  }
  if (task) task->End();
  // The receiver is ended first and has no status to report, so the result is that of the server,
  // or OK when there was none.
  Status stopped = server ? server->Stop(kStopGrace) : OK();
  log_.Info("feishu.stopped");
  return stopped;
}

void Plugin::LogChatRefused(const std::string& chat_id) const {
  log_.Info("feishu.chat_refused", {{"chat_id", chat_id}});
}

// ---- callback endpoints

void Plugin::ServeCallback(ServerRequest& req, ServerResponse& resp) {
  // The paths are copied and mu_ released before dispatch, because both handlers lock it again.
  // Reading them on each request is what lets a kept server follow a changed configuration.
  std::string event_path, health_path;
  {
    std::lock_guard<std::mutex> l(mu_);
    event_path = cfg_.event_path;
    health_path = cfg_.health_path;
  }
  if (req.path == event_path) return HandleEvent(req, resp);
  if (req.path == health_path) return HandleHealth(req, resp);
  resp.status = 404;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.body = "404 page not found\n";
}

void Plugin::HandleHealth(ServerRequest& req, ServerResponse& resp) {
  (void)req;
  json body;
  {
    // All fields are read under one lock, so the reply shows a single state. During a restart on a
    // kept server it can report "started" as false, still with status 200.
    std::lock_guard<std::mutex> l(mu_);
    body = {{"ok", true},
            {"platform", kPlatform},
            {"started", started_},
            {"mode", cfg_.receive_mode},
            {"listen", listen_},
            {"event_path", cfg_.event_path}};
  }
  WriteJSONReply(resp, 200, body);
}

void Plugin::HandleEvent(ServerRequest& req, ServerResponse& resp) {
  if (req.method != "POST") return WriteJSONReply(resp, 405, {{"error", "POST required"}});
  Snapshot snap = TakeSnapshot();
  if (!snap.started) return WriteJSONReply(resp, 503, {{"error", "feishu plugin not started"}});
  if (req.body.size() > kMaxEventBytes) {
    return WriteJSONReply(resp, 400, {{"error", "http: request body too large"}});
  }
  auto parsed = mavrel::json::Parse(req.body);
  if (!parsed || !parsed->is_object()) {
    // A body that is valid JSON but not an object is refused too: "[]" gives "invalid JSON: cannot
    // unmarshal array into an object".
    std::string why = parsed ? Errorf("cannot unmarshal {} into an object", parsed->type_name()).message()
                             : parsed.error().message();
    return WriteJSONReply(resp, 400, {{"error", "invalid JSON: " + why}});
  }
  json payload = std::move(*parsed);
  // An encrypted event carries its real fields inside this one. They are merged into the payload,
  // so the steps below treat both kinds of event alike.
  if (std::string enc = TrimText(ToString(Member(payload, "encrypt"))); !enc.empty()) {
    if (snap.cfg.encrypt_key.empty()) {
      return WriteJSONReply(
          resp, 400, {{"error", "encrypted event received but encrypt_key is not configured"}});
    }
    auto plain = DecryptEventPayload(snap.cfg.encrypt_key, enc);
    if (!plain) {
      return WriteJSONReply(resp, 400, {{"error", "decrypt failed: " + plain.error().message()}});
    }
    if (Status st = MergeJSONObject(*plain, &payload); !st) {
      return WriteJSONReply(resp, 400,
                            {{"error", "decrypted JSON invalid: " + st.error().message()}});
    }
  }
  // Has to follow decryption, since the token of an encrypted event may be inside the ciphertext.
  // With no token configured every event is refused with 401.
  if (snap.cfg.verification_token.empty() || !VerifyToken(payload, snap.cfg.verification_token)) {
    return WriteJSONReply(resp, 401, {{"error", "verification token mismatch"}});
  }
  // Answered only after the token check, so a caller without the token gets no challenge echoed. A
  // challenge ends here and never becomes a message.
  if (std::string challenge = ChallengeValue(payload); !challenge.empty()) {
    log_.Info("feishu.callback.challenge");
    return WriteJSONReply(resp, 200, {{"challenge", challenge}});
  }
  Intake intake = EventToIncoming(payload, snap.cfg, options_.clock->Now());
  if (!intake.message) {
    // A refused chat and an event that yields no message both get the same 200 as an accepted one;
    // the difference shows only in the log.
    if (intake.chat_refused) {
      LogChatRefused(intake.chat_id);
    } else {
      log_.Debug("feishu.callback.event_ignored", {{"event_type", EventTypeOf(payload)}});
    }
    return WriteJSONReply(resp, 200, {{"ok", true}});
  }
  if (snap.perception == nullptr) {
    log_.Warn("feishu.callback.perception_not_ready");
    return WriteJSONReply(resp, 200, {{"ok", true}});
  }
  pc::IncomingMessage msg = std::move(*intake.message);
  EnrichIncomingMessage(req.context, &msg);
  // Copied for the log line below, because the message is moved into Emit.
  std::string uid = msg.message_uid;
  std::string chat = msg.platform_chat_id;
  if (Status st = snap.perception->Emit(req.context, std::move(msg)); !st) {
    return WriteJSONReply(resp, 500, {{"error", st.error().message()}});
  }
  log_.Debug("feishu.callback.perception_emitted", {{"message_uid", uid}, {"chat_id", chat}});
  WriteJSONReply(resp, 200, {{"ok", true}});
}

// ---- profiles and the tenant token

std::optional<json> Plugin::CachedProfile(const std::string& user_id) const {
  std::string id = TrimText(user_id);
  if (id.empty()) return std::nullopt;
  std::lock_guard<std::mutex> l(profile_mu_);
  auto it = profile_cache_.find(id);
  if (it == profile_cache_.end()) return std::nullopt;
  // The copy is made while the lock is held, so the caller can change its profile without touching
  // the cache.
  return pc::CloneJSONMap(it->second);
}

void Plugin::StoreProfile(const std::string& user_id, const json& profile) {
  std::string id = TrimText(user_id);
  // Empty or non-object profiles are not stored, so the next message from that user triggers a new
  // lookup. The key is trimmed just as in CachedProfile; the two must stay alike or stored entries
  // would not be found.
  if (id.empty() || !profile.is_object() || profile.empty()) return;
  std::lock_guard<std::mutex> l(profile_mu_);
  profile_cache_[id] = pc::CloneJSONMap(profile);
}

// Adds the sender's profile and name to both raw_data and visible_payload. A failed lookup is only
// logged, and the message goes on with what the event itself holds. Without a user id the message
// is left unchanged.
void Plugin::EnrichIncomingMessage(const Context& ctx, pc::IncomingMessage* m) {
  std::string u = TrimText(m->platform_user_id);
  if (u.empty()) return;
  if (!m->raw_data.is_object()) m->raw_data = json::object();
  // Built before the lookup because the name search below falls back to names in this payload.
  if (!m->visible_payload.is_object() || m->visible_payload.empty()) {
    m->visible_payload = pc::VisiblePayloadForMessage(*m);
  }
  json profile;
  if (auto cached = CachedProfile(u)) {
    profile = std::move(*cached);
  } else {
    auto looked = LookupFeishuProfile(ctx, u);
    if (!looked) {
      log_.Debug("feishu.user_profile_lookup_failed", {{"open_id", u}, {"err", looked.error()}});
    } else if (looked->is_object() && !looked->empty()) {
      profile = std::move(*looked);
      StoreProfile(u, profile);
    }
  }
  // This refers into raw_data, so it is merged before raw_data is written to below.
  const json& event_profile = ObjectMember(m->raw_data, "sender_profile");
  json merged = MergeFeishuProfile(profile, event_profile);
  if (!merged.is_object()) merged = json::object();
  if (ToString(Member(merged, "platform_user_id")).empty()) merged["platform_user_id"] = u;
  // The first non-empty value wins: a merged profile with an empty "name" and "sender_name" "Ann"
  // gives "Ann", whatever the visible payload says. If all four are empty, no name field is
  // touched.
  std::string name =
      FirstNonEmpty({ToString(Member(merged, "name")), ToString(Member(merged, "sender_name")),
                     ToString(Member(m->visible_payload, "sender_name")),
                     ToString(Member(m->visible_payload, "user_name"))});
  if (!name.empty()) {
    merged["name"] = name;
    merged["sender_name"] = name;
    m->raw_data["sender_name"] = name;
    m->raw_data["user_name"] = name;
    m->visible_payload["sender_name"] = name;
    m->visible_payload["user_name"] = name;
  }
  m->raw_data["sender_profile"] = pc::CloneJSONMap(merged);
  m->visible_payload["sender_profile"] = pc::CloneJSONMap(merged);
}

// Tells "nothing to ask with" from "asked and failed": a blank id, a null client or missing
// credentials give a null JSON value, while transport, HTTP and API errors give a failure.
// EnrichIncomingMessage logs only the latter.
Result<json> Plugin::LookupFeishuProfile(const Context& ctx, const std::string& user_id) {
  std::string id = TrimText(user_id);
  if (id.empty()) return json(nullptr);
  Snapshot snap = TakeSnapshot();
  if (snap.client == nullptr || TrimText(snap.cfg.api_base).empty() || snap.cfg.app_id.empty() ||
      snap.cfg.app_secret.empty()) {
    return json(nullptr);
  }
  auto [lctx, cancel] = WithTimeout(ctx, kProfileBudget);
  MAVREL_ASSIGN_OR_RETURN(std::string token, TenantAccessToken(lctx, *snap.client, snap.cfg));
  std::string base = snap.cfg.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req{.method = "GET",
                  .url = base + "/open-apis/contact/v3/users/" + EscapePathSegment(id) +
                         "?user_id_type=open_id",
                  .headers = {{"Authorization", "Bearer " + token},
                              {"Content-Type", "application/json; charset=utf-8"}}};
  auto resp = snap.client->Do(lctx, req);
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status >= 400) {
    return Fail(Errorf("contact user get HTTP {}: {}", resp->status, QuoteBody(resp->body)));
  }
  MAVREL_ASSIGN_OR_RETURN(json reply, DecodeReply(resp->body));
  const json& data = ObjectMember(reply, "data");
  const json* user = Member(data, "user");
  int64_t code = ToInt(Member(reply, "code"), 0);
  // An API error can arrive with a good HTTP status, so the code in the body is checked too. A
  // missing code counts as 0, and then the user object must still be present.
  if (code != 0 || user == nullptr || user->is_null()) {
    return Fail(Errorf("contact user get failed code={} msg={}", code,
                       ToString(Member(reply, "msg"))));
  }
  return FeishuUserProfileMap(*user);
}

Result<std::string> Plugin::TenantAccessToken(const Context& ctx, HttpClient& client,
                                              const RuntimeConfig& cfg) {
  auto now = options_.clock->Now();
  {
    // The lock covers only the cache check, not the request that follows. Two callers that both
    // find the token stale each fetch one, and the later store wins.
    std::lock_guard<std::mutex> l(token_mu_);
    if (!token_.empty() && token_exp_ - now > kTokenMargin) return token_;
  }
  HttpRequest req{.method = "POST",
                  .url = cfg.api_base + "/open-apis/auth/v3/tenant_access_token/internal",
                  .headers = {{"Content-Type", "application/json; charset=utf-8"}},
                  .body = mavrel::json::Marshal(
                      json{{"app_id", cfg.app_id}, {"app_secret", cfg.app_secret}})};
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, client.Do(ctx, req));
  if (resp.status >= 400) {
    return Fail(Errorf("tenant_access_token HTTP {}: {}", resp.status, QuoteBody(resp.body)));
  }
  MAVREL_ASSIGN_OR_RETURN(json reply, DecodeReply(resp.body));
  int64_t code = ToInt(Member(reply, "code"), 0);
  std::string token = ToString(Member(reply, "tenant_access_token"));
  if (code != 0 || token.empty()) {
    return Fail(Errorf("tenant_access_token failed code={} msg={}", code,
                       ToString(Member(reply, "msg"))));
  }
  int64_t expire = ToInt(Member(reply, "expire"), 0);
  // Counted from the moment the reply is in. An "expire" of 7200 makes the token reusable for 7080
  // seconds after the 120-second margin; a missing or non-positive value falls back to 5400,
  // giving 5280.
  auto exp = options_.clock->Now() +
             (expire > 0 ? std::chrono::seconds(expire) : std::chrono::seconds(kDefaultTokenLife));
  std::lock_guard<std::mutex> l(token_mu_);
  token_ = token;
  token_exp_ = exp;
  return token;
}

}  // namespace mavrel::plugins::feishu
