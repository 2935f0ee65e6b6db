/*
 * Receives platform events over a WebSocket and turns them into messages for the perception hub.
 * Run repeats ConnectAndServe, which fetches an address, dials, starts a ping thread and reads
 * until the connection fails. Binary messages go to HandleFrame, which filters duplicates, joins
 * fragments, passes the payload to HandleEventPayload and acknowledges through the writer it was
 * given. An id is remembered only after successful handling, so a failed event can be delivered
 * again. The read loop and the ping thread share connection state under mu_ and take write_mu_ to
 * send.
 */
#include "src/plugins/feishu/receiver.h"

#include <charconv>
#include <thread>

#include <boost/url/parse.hpp>

#include "src/base/json.h"
#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/plugins/feishu/intake.h"
#include "src/plugins/feishu/plugin.h"

namespace mavrel::plugins::feishu {

using nlohmann::json;
namespace pc = perception;
using std::chrono::seconds;

namespace {

constexpr auto kMaxReconnectDelay = seconds(120);
// Counted from the first fragment to arrive; later fragments do not extend it.
constexpr auto kFragmentLife = seconds(10);
constexpr auto kDuplicateWindow = seconds(30);
constexpr auto kEmitBudget = seconds(10);
constexpr auto kHandshakeTimeout = seconds(45);

// Reads the id that pings must carry from the query of the connection address. The whole value has
// to be a number that fits 32 bits: service_id=42 gives 42, while 42x, an empty value, an overflow
// or a missing parameter gives 0.
int32_t ServiceIDOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return 0;
  auto params = u->params();
  auto it = params.find("service_id");
  if (it == params.end()) return 0;
  std::string v = (*it).value;
  int32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

}  // namespace

WebSocketReceiver::WebSocketReceiver(Plugin* plugin, std::shared_ptr<HttpClient> client,
                                     RuntimeConfig cfg)
    : plugin_(plugin),
      client_(std::move(client)),
      cfg_(std::move(cfg)),
      log_(plugin->log().With("transport", "websocket")) {}

WebSocketReceiver::~WebSocketReceiver() { Stop(); }

std::chrono::seconds WebSocketReceiver::ping_interval() const {
  std::lock_guard<std::mutex> l(mu_);
  return ping_interval_;
}

std::chrono::seconds WebSocketReceiver::reconnect_interval() const {
  std::lock_guard<std::mutex> l(mu_);
  return reconnect_interval_;
}

// Cancelling makes the Read in ConnectAndServe return. The members are taken under mu_ but the
// cancel runs after the lock is released, so nothing it wakes has to wait for this thread to let
// go of mu_. While Run's own context is alive, Run treats this like a lost connection and dials
// again after its delay.
void WebSocketReceiver::Stop() {
  std::shared_ptr<WebSocketClient> conn;
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> l(mu_);
    conn = std::move(conn_);
    conn_.reset();
    cancel = conn_cancel_;
    conn_cancel_ = CancelFunc();
  }
  // Closing without a closing handshake: cancelling the dial context drops the socket.
  cancel();
}

// With the default interval the delays run 5, 10, 20, 40, 80 and then 120 s, since doubling 80
// would pass the cap. A starting interval already above the cap is kept as it is.
Status WebSocketReceiver::Run(const Context& ctx) {
  seconds delay = reconnect_interval();
  if (delay <= seconds(0)) delay = seconds(5);
  for (;;) {
    if (ctx.Done()) return Fail(*ctx.Err());
    Status st = ConnectAndServe(ctx);
    // Forgets the finished connection before the delay, so conn_ does not keep a dead socket alive
    // while waiting.
    Stop();
    if (ctx.Done()) return Fail(*ctx.Err());
    if (!st) {
      log_.Warn("feishu.websocket.disconnected", {{"err", st.error()}, {"retry_in", delay}});
    }
    if (!plugin_->Wait(ctx, delay, WaitKind::kReconnect)) return Fail(*ctx.Err());
    // Never reset, not even after a connection that worked.
    if (delay < kMaxReconnectDelay) delay = std::min<seconds>(delay * 2, kMaxReconnectDelay);
  }
}

// Exchanges the app credentials for a connection address. Success takes three things: HTTP status
// 200, a zero code in the reply and a non-empty URL; the HTTP status alone does not prove that the
// platform accepted the request.
Result<WebSocketReceiver::Endpoint> WebSocketReceiver::GetEndpoint(const Context& ctx) {
  std::string base = cfg_.api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest req{.method = "POST",
                  .url = base + "/callback/ws/endpoint",
                  .headers = {{"Content-Type", "application/json"},
                              {"locale", "zh"},
                              {"User-Agent", "mavrel-core-feishu-plugin"}},
                  .body = mavrel::json::Marshal(nlohmann::ordered_json{
                      {"AppID", cfg_.app_id}, {"AppSecret", cfg_.app_secret},
                      {"ClientAssertion", ""}})};
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, client_->Do(ctx, req));
  if (resp.status != 200) {
    return Fail(Errorf("websocket endpoint HTTP {}: {}", resp.status, QuoteBody(resp.body)));
  }
  MAVREL_ASSIGN_OR_RETURN(json reply, DecodeReply(resp.body));
  if (int64_t code = ToInt(Member(reply, "code"), 0); code != 0) {
    return Fail(Errorf("websocket endpoint failed code={} msg={}", code,
                       ToString(Member(reply, "msg"))));
  }
  const json* data = Member(reply, "data");
  std::string url = data != nullptr ? ToString(Member(*data, "URL")) : "";
  if (url.empty()) return Fail("websocket endpoint returned empty URL");
  // data cannot be null here, because a null data leaves url empty and has already returned.
  const json* cc = Member(*data, "ClientConfig");
  return Endpoint{url, cc != nullptr && cc->is_object() ? *cc : json(nullptr)};
}

// Runs for the endpoint reply and again for pongs. Absent, zero or negative intervals leave the
// current value in place, so neither interval can be set to zero from here.
void WebSocketReceiver::ApplyClientConfig(const json& cc) {
  if (!cc.is_object()) return;
  int64_t ping = ToInt(Member(cc, "PingInterval"), 0);
  int64_t reconnect = ToInt(Member(cc, "ReconnectInterval"), 0);
  std::lock_guard<std::mutex> l(mu_);
  if (ping > 0) ping_interval_ = seconds(ping);
  if (reconnect > 0) reconnect_interval_ = seconds(reconnect);
}

Status WebSocketReceiver::ConnectAndServe(const Context& ctx) {
  MAVREL_ASSIGN_OR_RETURN(Endpoint ep, GetEndpoint(ctx));
  ApplyClientConfig(ep.client_config);
  // A child context per connection lets Stop end this connection without ending Run.
  auto [conn_ctx, conn_cancel] = WithCancel(ctx);
  WebSocketOptions opts;
  opts.handshake_timeout = kHandshakeTimeout;
  opts.max_message_bytes = kMaxFrameBytes;
  opts.proxy = WebSocketProxyFromEnvironment(ep.url);
  auto dialed = WebSocketClient::Connect(conn_ctx, ep.url, std::move(opts));
  if (!dialed) {
    conn_cancel();
    // A refused handshake gets its HTTP status into the message; wrapping keeps the original error
    // reachable for callers.
    if (const auto* hs = dialed.error().As<WebSocketHandshakeStatus>()) {
      return Fail(Error::Wrapped(
          fmt::format("websocket dial HTTP {}: {}", hs->status, dialed.error().message()),
          dialed.error()));
    }
    return Fail(dialed.error());
  }
  std::shared_ptr<WebSocketClient> conn(std::move(*dialed));
  seconds interval;
  {
    std::lock_guard<std::mutex> l(mu_);
    conn_ = conn;
    conn_cancel_ = conn_cancel;
    service_id_ = ServiceIDOf(ep.url);
    // Copied once, so the ping thread keeps this interval for the life of the connection. An
    // interval brought by a pong takes effect with the next connection.
    interval = ping_interval_;
  }
  auto [ping_ctx, ping_cancel] = WithCancel(conn_ctx);
  std::thread pinger([this, pctx = ping_ctx, interval] {
    RunGuarded("plugin.feishu.websocket.ping", [&] { PingLoop(pctx, interval); });
  });
  log_.Info("feishu.websocket.ready");
  // The writer holds its own reference to the connection, so an acknowledgement can still use the
  // object after Stop has cleared conn_.
  Writer write = [this, conn](std::string_view frame) -> Status {
    std::lock_guard<std::mutex> l(write_mu_);
    return conn->SendBinary(frame);
  };
  Status result = OK();
  for (;;) {
    auto msg = conn->Read(conn_ctx);
    if (!msg) {
      // Tests the outer context, not conn_ctx: shutdown returns the context's error, while a Stop
      // or a network failure returns the read error and leads to a reconnect.
      result = ctx.Done() ? Status(Fail(*ctx.Err())) : Status(Fail(msg.error()));
      break;
    }
    if (msg->type != WebSocketMessageType::kBinary) {
      log_.Warn("feishu.websocket.unknown_message_type", {{"message_type", 1}});
      continue;
    }
    // A bad frame or a failed event is logged and reading goes on; only a failing Read ends the
    // connection.
    if (Status st = HandleFrame(msg->data, write); !st) {
      log_.Warn("feishu.websocket.frame_failed", {{"err", st.error()}});
    }
  }
  // The cancels must come before the join. PingLoop leaves only when its wait reports
  // cancellation, so joining first could block forever, and destroying an unjoined std::thread
  // terminates the process.
  conn_cancel();
  ping_cancel();
  pinger.join();
  return result;
}

void WebSocketReceiver::PingLoop(const Context& ctx, seconds interval) {
  while (plugin_->Wait(ctx, interval, WaitKind::kPing)) {
    // The copy keeps the client alive if Stop runs meanwhile, and lets the send happen without
    // holding mu_, so a slow peer does not hold up Stop.
    std::shared_ptr<WebSocketClient> conn;
    int32_t service;
    {
      std::lock_guard<std::mutex> l(mu_);
      conn = conn_;
      service = service_id_;
    }
    // Stop has already taken the connection; the next wait ends the loop once the context is
    // cancelled.
    if (conn == nullptr) continue;
    Frame ping{.service = service, .method = kMethodControl, .headers = {{"type", "ping"}}};
    auto bytes = EncodeFrame(ping);
    if (!bytes) {
      log_.Warn("feishu.websocket.ping_marshal_failed", {{"err", bytes.error()}});
      continue;
    }
    std::lock_guard<std::mutex> l(write_mu_);
    if (Status st = conn->SendBinary(*bytes); !st) {
      log_.Warn("feishu.websocket.ping_failed", {{"err", st.error()}});
    }
  }
}

// Control frames and data frames of a type other than event are never acknowledged. For an event
// the handling result decides the status, 200 or 500, and a failure is returned to the caller
// after the acknowledgement has been written.
Status WebSocketReceiver::HandleFrame(std::string_view data, const Writer& write) {
  MAVREL_ASSIGN_OR_RETURN(Frame frame, DecodeFrame(data));
  if (frame.method == kMethodControl) {
    if (frame.Header("type") == "pong" && frame.payload && !frame.payload->empty()) {
      if (auto cc = mavrel::json::Parse(*frame.payload); cc && cc->is_object()) {
        ApplyClientConfig(*cc);
      }
    }
    return OK();
  }
  if (frame.method != kMethodData) return OK();
  if (frame.Header("type") != "event") return OK();
  std::string message_id = frame.Header("message_id");
  if (!message_id.empty() && SeenMessage(message_id)) {
    log_.Debug("feishu.websocket.duplicate_message", {{"message_id", message_id}});
    // Still acknowledged with 200, as the first delivery succeeded; leaving it unanswered would
    // tell the peer nothing.
    return WriteAck(frame, 200, 0, write);
  }
  std::string payload = frame.payload.value_or("");
  int64_t sum = frame.HeaderInt("sum");
  if (sum > 1) {
    auto joined = Combine(message_id, sum, frame.HeaderInt("seq"), payload);
    // An incomplete set gets no acknowledgement. The frame that completes it is the one
    // acknowledged, on behalf of the whole event.
    if (!joined) return OK();
    payload = std::move(*joined);
  }
  // The steady clock comes from the options, so a test can control the measured time.
  Clock* clock = plugin_->options().clock;
  auto started = clock->SteadyNow();
  Status handled = HandleEventPayload(payload);
  int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->SteadyNow() -
                                                                          started).count();
  int status = handled ? 200 : 500;
  // Marked before the acknowledgement is written: if that write fails and the event comes again,
  // it is answered but not handed on twice.
  if (handled) MarkSeen(message_id);
  MAVREL_RETURN_IF_ERROR(WriteAck(frame, status, elapsed, write));
  return handled;
}

// Collects the parts of one event by message id and returns the text once the last part is in.
// With sum 3, parts arriving as seq 2, 0, 1 return nothing twice and then the chunks joined as 0,
// 1, 2. Invalid numbering returns nothing and stores nothing.
std::optional<std::string> WebSocketReceiver::Combine(const std::string& message_id, int64_t sum,
                                                      int64_t seq, const std::string& data) {
  // An announced count above the limit would make the table allocate whatever a peer asks for.
  if (message_id.empty() || sum <= 1 || sum > kMaxFragments || seq < 0 || seq >= sum) {
    return std::nullopt;
  }
  auto now = plugin_->options().clock->SteadyNow();
  // Expired sets are swept on each valid fragment, which keeps abandoned events from piling up
  // without a timer.
  for (auto it = fragments_.begin(); it != fragments_.end();) {
    it = it->second.expires < now ? fragments_.erase(it) : std::next(it);
  }
  auto [it, fresh] = fragments_.try_emplace(message_id);
  Fragments& f = it->second;
  if (fresh) {
    f.chunks.resize(static_cast<size_t>(sum));
    f.expires = now + kFragmentLife;
  }
  // The table was sized by the first fragment's sum. A later one announcing a larger sum could
  // pass the range check above and still index past the end.
  if (static_cast<size_t>(seq) >= f.chunks.size()) return std::nullopt;
  std::string& slot = f.chunks[static_cast<size_t>(seq)];
  // Counts a slot only when it is first filled, so a repeated fragment replaces its text without
  // making the set look complete early.
  if (slot.empty() && !data.empty()) ++f.seen;
  slot = data;
  if (f.seen < static_cast<size_t>(sum)) return std::nullopt;
  std::string joined;
  for (const auto& c : f.chunks) joined += c;
  fragments_.erase(it);
  return joined;
}

// Entries expire strictly after their time, so an id still counts as a duplicate at exactly 30 s.
// Duplicates do not renew the entry; the window runs from the successful handling.
bool WebSocketReceiver::SeenMessage(const std::string& id) {
  if (id.empty()) return false;
  auto now = plugin_->options().clock->SteadyNow();
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(recent_, [&](const auto& e) { return e.second < now; });
  return recent_.contains(id);
}

void WebSocketReceiver::MarkSeen(const std::string& id) {
  if (id.empty()) return;
  auto now = plugin_->options().clock->SteadyNow();
  std::lock_guard<std::mutex> l(mu_);
  std::erase_if(recent_, [&](const auto& e) { return e.second < now; });
  recent_[id] = now + kDuplicateWindow;
}

// The reply is a copy of the incoming frame, which keeps its ids and headers so the peer can match
// it. Only the handling time is appended and the payload replaced; a negative time adds no header.
Status WebSocketReceiver::WriteAck(const Frame& frame, int status, int64_t elapsed_ms,
                                   const Writer& write) {
  Frame ack = frame;
  if (elapsed_ms >= 0) ack.headers.emplace_back("biz_rt", std::to_string(elapsed_ms));
  ack.payload = fmt::format(R"({{"code":{},"headers":null,"data":null}})", status);
  MAVREL_ASSIGN_OR_RETURN(std::string bytes, EncodeFrame(ack));
  return write(bytes);
}

// Returning OK means the event is settled: HandleFrame answers 200 and remembers the id. That
// covers ignored events and refused chats as well as delivered messages, while an error leads to
// status 500 and leaves the id unmarked.
Status WebSocketReceiver::HandleEventPayload(std::string_view text) {
  auto parsed = mavrel::json::Parse(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "invalid event JSON"));
  if (!parsed->is_object()) {
    return Fail(Errorf("invalid event JSON: cannot unmarshal {} into an object", parsed->type_name()));
  }
  json payload = std::move(*parsed);
  if (std::string enc(utf8::TrimSpace(ToString(Member(payload, "encrypt")))); !enc.empty()) {
    if (cfg_.encrypt_key.empty()) {
      return Fail("encrypted event received but encrypt_key is not configured");
    }
    auto plain = DecryptEventPayload(cfg_.encrypt_key, enc);
    if (!plain) return Fail(Wrap(plain.error(), "decrypt failed"));
    // Merged into the outer object, so the checks below work on one payload whether or not the
    // event was encrypted.
    if (Status st = MergeJSONObject(*plain, &payload); !st) {
      return Fail(Wrap(st.error(), "decrypted JSON invalid"));
    }
  }
  // Must follow the merge, or a token carried inside the encrypted part would not be seen.
  if (!VerifyToken(payload, cfg_.verification_token)) return Fail("verification token mismatch");
  Intake intake = EventToIncoming(payload, cfg_, plugin_->options().clock->Now());
  if (!intake.message) {
    if (intake.chat_refused) {
      plugin_->LogChatRefused(intake.chat_id);
    } else {
      log_.Debug("feishu.websocket.event_ignored", {{"event_type", EventTypeOf(payload)}});
    }
    return OK();
  }
  pc::PerceptionManager* perception = plugin_->TakeSnapshot().perception;
  if (perception == nullptr) {
    log_.Warn("feishu.websocket.perception_not_ready");
    return OK();
  }
  // A fresh budget: the event must not die with the connection that carried it.
  auto [ectx, cancel] = WithTimeout(Context::Background(), kEmitBudget);
  pc::IncomingMessage msg = std::move(*intake.message);
  plugin_->EnrichIncomingMessage(ectx, &msg);
  // Copied before the move below, because the log line after Emit still needs both values.
  std::string uid = msg.message_uid;
  std::string chat = msg.platform_chat_id;
  Status st = perception->Emit(ectx, std::move(msg));
  // Runs before the status check so that the timeout context is released on failure too.
  cancel();
  MAVREL_RETURN_IF_ERROR(st);
  log_.Debug("feishu.websocket.perception_emitted", {{"message_uid", uid}, {"chat_id", chat}});
  return OK();
}

}  // namespace mavrel::plugins::feishu
