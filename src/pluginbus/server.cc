#include "src/pluginbus/server.h"

#include <algorithm>
#include <exception>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "src/base/gofmt.h"

namespace mavrel::pluginbus {

using nlohmann::json;

void DecodeFields(FieldReader& r, HelloRequest* req) {
  r.Read("plugin_id", &req->plugin_id);
  r.Read("name", &req->name);
  r.Read("version", &req->version);
  r.Read("protocol_version", &req->protocol_version);
  r.Read("transport", &req->transport);
  r.Read("caps_want", &req->caps_wanted);
  r.Read("caps_provides", &req->caps_provides);
}

json ToJSON(const HelloRequest& req) {
  json j = json::object();
  j["plugin_id"] = req.plugin_id;
  if (!req.name.empty()) j["name"] = req.name;
  if (!req.version.empty()) j["version"] = req.version;
  if (req.protocol_version != 0) j["protocol_version"] = req.protocol_version;
  if (!req.transport.empty()) j["transport"] = req.transport;
  if (!req.caps_wanted.empty()) j["caps_want"] = req.caps_wanted;
  if (!req.caps_provides.empty()) j["caps_provides"] = req.caps_provides;
  return j;
}

void DecodeFields(FieldReader& r, HelloResponse* resp) {
  r.Read("protocol_version", &resp->protocol_version);
  r.Read("server_version", &resp->server_version);
  r.Read("server_time", &resp->server_time);
  r.Read("caps_granted", &resp->caps_granted);
  r.Read("heartbeat_interval", &resp->heartbeat_interval);
  r.Read("max_frame_bytes", &resp->max_frame_bytes);
}

json ToJSON(const HelloResponse& resp) {
  json j = json::object();
  j["protocol_version"] = resp.protocol_version;
  j["server_version"] = resp.server_version;
  j["server_time"] = resp.server_time;
  j["caps_granted"] = resp.caps_granted;
  j["heartbeat_interval"] = resp.heartbeat_interval;
  j["max_frame_bytes"] = resp.max_frame_bytes;
  return j;
}

bool MatchGlob(std::string_view pattern, std::string_view text) {
  size_t i = 0, j = 0;
  size_t star = std::string_view::npos, mark = 0;
  while (i < text.size()) {
    if (j < pattern.size() && pattern[j] == text[i]) {
      ++i;
      ++j;
    } else if (j < pattern.size() && pattern[j] == '*') {
      star = j;
      mark = i;
      ++j;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      ++mark;
      i = mark;
      j = star + 1;
    }
  }
  while (j < pattern.size() && pattern[j] == '*') ++j;
  return j == pattern.size();
}

bool MatchGrant(std::string_view pattern, std::string_view text) {
  return MatchGlob(pattern, text);
}

namespace {

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The list without empty entries and repeats, first occurrences kept in order.
std::vector<std::string> Normalize(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& c : in) {
    if (c.empty() || !seen.insert(c).second) continue;
    out.push_back(c);
  }
  return out;
}

Envelope Answer(const Envelope& req, std::string_view kind) {
  Envelope a;
  a.kind = std::string(kind);
  a.id = req.id;
  a.method = req.method;
  return a;
}

Envelope ErrorAnswerFor(const Envelope& req, std::string_view code, std::string message,
                        bool retryable) {
  Envelope a = Answer(req, kKindError);
  a.error = EnvelopeErrorPayload{std::string(code), std::move(message), retryable, std::nullopt};
  return a;
}

}  // namespace

std::unique_ptr<Server> Server::New(ServerOptions options) {
  return std::unique_ptr<Server>(new Server(std::move(options)));
}

// The dispatch state of one connection.
struct Server::Lane {
  // The server's stop ends the attach handle as long as a handler of the connection may run,
  // which is after its reading has ended too: the lane goes with the last of its jobs.
  ~Lane() { stopping.RemoveCallback(stop_cb); }
  std::weak_ptr<Conn> conn;
  Context ctx;                 // the attach handle
  Context stopping;            // the server's task group, whose end ends ctx
  uint64_t stop_cb = 0;        // on stopping
  size_t running = 0;          // envelopes running under the shares
  bool hello_running = false;  // a handshake running outside the shares
  bool active = false;         // counted in active_lanes_
  bool waiting = false;        // listed in waiting_
  size_t held_bytes = 0;       // of the envelopes running under the shares and waiting
  struct Waiting {
    Envelope env;
    size_t bytes;
    SubjectHandler handler;
  };
  std::deque<Waiting> queue;  // waiting for a place in the share
};

struct Server::Job {
  std::shared_ptr<Lane> lane;
  std::shared_ptr<Conn> conn;
  Envelope env;
  bool hello = false;  // runs outside the shares
  size_t bytes = 0;    // counted in the lane's held_bytes
  SubjectHandler handler;  // found, and the subject admitted, when submitted
  bool on_reader = false;  // may run on the connection's reading task
};

Server::Server(ServerOptions options)
    : clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      log_(options.log ? *options.log : logging::Component("pluginbus.server")),
      max_dispatchers_(std::max<size_t>(1, options.max_dispatchers)),
      reserved_per_conn_(std::max<size_t>(1, options.reserved_dispatchers_per_conn)),
      max_queued_per_conn_(options.max_queued_per_conn),
      max_held_bytes_per_conn_(options.max_held_bytes_per_conn),
      handler_wait_(std::max(std::chrono::milliseconds(1), options.handler_wait)),
      // The shares bound the threads; the pool only reuses them.
      dispatchers_("pluginbus.dispatch", options.max_parked_dispatchers) {
  handlers_[std::string(kSubjectHello)] = [this](const Context& ctx,
                                                 const std::shared_ptr<Conn>& conn,
                                                 const Envelope& env) {
    return HandleHello(ctx, conn, env);
  };
}

Server::~Server() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    for (auto& [id, c] : conns_) conns.push_back(c);
  }
  // Reading tasks block on their streams: end them so that the task group can be joined.
  for (auto& c : conns) c->Abort();
  tasks_.Stop();
  // The reading tasks have ended, so nothing is submitted any more; drop what waits and wait
  // for the handlers still running (their handles ended with the task group's context).
  {
    std::lock_guard<std::mutex> lock(dispatch_mu_);
    dispatch_stopped_ = true;
    for (auto& [c, lane] : lanes_) lane->queue.clear();
    lanes_.clear();
    waiting_.clear();
  }
  handlers_life_->Close(handler_wait_, [this](const std::string& inside, int64_t waited_ms) {
    log_.Warn("pluginbus.handlers_running", {{"inside", inside}, {"waited_ms", waited_ms}});
  });
  dispatchers_.Stop();
  std::unique_lock<std::shared_mutex> lock(mu_);
  for (auto& [id, c] : conns_) {
    c->SetIncoming(nullptr);
    c->SetDispatch(nullptr);
  }
  conns_.clear();
}

void Server::Handle(std::string key, SubjectHandler handler) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  on_reader_.erase(key);
  handlers_[std::move(key)] = std::move(handler);
}

void Server::HandleOnReader(std::string subject, SubjectHandler handler) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  on_reader_.insert(subject);
  handlers_[std::move(subject)] = std::move(handler);
}

void Server::HandleInline(std::string subject, InlineHandler handler) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  inline_handlers_[std::move(subject)] = std::move(handler);
}

void Server::SetAuthorizer(CapabilityAuthorizer authorizer) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  authorizer_ = std::move(authorizer);
}

void Server::OnDisconnect(DisconnectCallback callback) {
  if (!callback) return;
  std::unique_lock<std::shared_mutex> lock(mu_);
  on_disconnect_.push_back(std::move(callback));
}

std::vector<std::string> Server::Conns() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, c] : conns_) ids.push_back(id);
  return ids;
}

std::shared_ptr<Conn> Server::GetConn(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

void Server::DetachConn(const std::string& id) {
  std::shared_ptr<Conn> conn;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    conn = it->second;
    conns_.erase(it);
  }
  (void)conn->Close();
}

void Server::AttachConn(const Context& ctx, const std::shared_ptr<Conn>& conn) {
  if (!conn) return;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    conns_[conn->ID()] = conn;
  }
  // Handlers see the attach handle, also ended when the server stops.
  auto [conn_ctx, conn_cancel] = WithCancel(ctx);
  std::weak_ptr<Conn> weak = conn;
  auto lane = std::make_shared<Lane>();
  lane->conn = weak;
  lane->ctx = conn_ctx;
  lane->stopping = tasks_.context();
  lane->stop_cb = lane->stopping.OnCancel(conn_cancel);
  {
    std::lock_guard<std::mutex> lock(dispatch_mu_);
    lanes_[conn.get()] = lane;
  }
  conn->SetDispatch(
      [this, lane](Envelope env, size_t bytes) { Submit(lane, std::move(env), bytes); });
  conn->SetFollowers(
      [this](std::function<void()> read) { return dispatchers_.Run(std::move(read)); });
  conn->SetIntercept([this, lane](const Envelope& env) { return Intercept(lane, env); },
                     [this](std::string_view, std::string_view method) {
                       std::shared_lock<std::shared_mutex> lock(mu_);
                       return inline_handlers_.find(method) != inline_handlers_.end();
                     });
  // When the attach handle ends, the connection is closed: pending calls fail, the peer's
  // input ends.
  const uint64_t close_cb = conn_ctx.OnCancel([weak] {
    if (auto c = weak.lock()) (void)c->Close();
  });
  tasks_.GoSafe("pluginbus.conn.read", [this, conn, conn_ctx, close_cb](const Context&) {
    (void)conn->ReadLoop(conn_ctx);
    FireDisconnect(conn);
    conn_ctx.RemoveCallback(close_cb);
  });
}

void Server::FireDisconnect(const std::shared_ptr<Conn>& conn) {
  std::vector<DisconnectCallback> callbacks;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    callbacks = on_disconnect_;
  }
  DropLane(conn.get());
  for (const auto& cb : callbacks) {
    RunGuarded("pluginbus.disconnect", [&] { cb(conn); });
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto it = conns_.find(conn->ID());
  if (it != conns_.end() && it->second == conn) conns_.erase(it);
}

// ---- dispatch threads

bool Server::CanStartLocked(const Lane& lane) const {
  if (lane.running < reserved_per_conn_) return true;
  if (running_ >= max_dispatchers_) return false;
  const size_t active = std::max<size_t>(1, active_lanes_ + (lane.active ? 0 : 1));
  return lane.running < std::max(reserved_per_conn_, max_dispatchers_ / active);
}

void Server::UpdateActiveLocked(Lane& lane) {
  const bool active = lane.running > 0 || !lane.queue.empty();
  if (active == lane.active) return;
  lane.active = active;
  if (active) {
    ++active_lanes_;
  } else {
    --active_lanes_;
  }
}

void Server::CountStartLocked(Lane& lane) {
  ++lane.running;
  ++running_;
  UpdateActiveLocked(lane);
}

std::optional<Server::Job> Server::NextJobLocked() {
  // Round robin over the connections with waiting envelopes: the one served goes to the back.
  for (size_t n = waiting_.size(); n > 0; --n) {
    std::shared_ptr<Lane> lane = std::move(waiting_.front());
    waiting_.pop_front();
    std::shared_ptr<Conn> conn = lane->conn.lock();
    if (conn == nullptr || lane->queue.empty()) {
      lane->waiting = false;
      lane->queue.clear();
      UpdateActiveLocked(*lane);
      continue;
    }
    if (!CanStartLocked(*lane)) {
      waiting_.push_back(std::move(lane));
      continue;
    }
    auto& w = lane->queue.front();
    Job job{lane, std::move(conn), std::move(w.env), false, w.bytes, std::move(w.handler)};
    lane->queue.pop_front();
    CountStartLocked(*lane);
    if (lane->queue.empty()) {
      lane->waiting = false;
    } else {
      waiting_.push_back(std::move(lane));
    }
    return job;
  }
  return std::nullopt;
}

void Server::Submit(const std::shared_ptr<Lane>& lane, Envelope env, size_t bytes) {
  // A CANCEL has been fired by the connection already, and nothing answers an ACK.
  if (env.method.empty() || env.kind == kKindCancel || env.kind == kKindAck) return;
  if (env.kind != kKindRequest && env.kind != kKindEvent) return;
  std::shared_ptr<Conn> conn = lane->conn.lock();
  // Nothing is answered on an ended connection: what a cut peer still sends costs no more.
  if (conn == nullptr || conn->closed()) return;
  const bool request = env.kind == kKindRequest;
  // What is refused is refused here, on the reading task, without a dispatch thread.
  bool on_reader = false;
  auto handler = Lookup(env.method, &on_reader);
  if (!handler) {
    if (request) {
      (void)conn->Send(ErrorAnswerFor(env, kCodeSubjectNotFound, "unknown subject: " + env.method,
                                      false));
    }
    return;
  }
  if (!Authorized(&env, conn.get())) {
    if (request) {
      (void)conn->Send(ErrorAnswerFor(env, kCodeUnauthorized,
                                      "unauthorized subject: " + env.method, false));
    }
    return;
  }
  Job job{lane, conn, std::move(env)};
  job.handler = std::move(*handler);
  if (bytes == 0) bytes = ApproxEnvelopeBytes(job.env);
  std::string refusal;
  {
    std::lock_guard<std::mutex> lock(dispatch_mu_);
    if (dispatch_stopped_) return;
    const bool hello = job.env.method == kSubjectHello && !lane->hello_running;
    if (!hello && lane->held_bytes > 0 && lane->held_bytes + bytes > max_held_bytes_per_conn_) {
      // What waits or runs is held in memory whatever the count: a connection keeps to its
      // bytes as it keeps to its places.
      refusal = fmt::format("busy: this connection's requests in progress hold more than {} bytes",
                            max_held_bytes_per_conn_);
    } else if (hello) {
      // The handshake waits for nobody: a connection that is still to be granted anything
      // would otherwise be held up by the load of the others.
      lane->hello_running = true;
      job.hello = true;
    } else if (lane->queue.empty() && CanStartLocked(*lane)) {
      CountStartLocked(*lane);
      lane->held_bytes += bytes;
      job.bytes = bytes;
      job.on_reader = on_reader;
    } else if (lane->queue.size() < max_queued_per_conn_) {
      lane->queue.push_back(Lane::Waiting{std::move(job.env), bytes, std::move(job.handler)});
      lane->held_bytes += bytes;
      if (!lane->waiting) {
        lane->waiting = true;
        waiting_.push_back(lane);
      }
      UpdateActiveLocked(*lane);
      return;
    } else {
      refusal = "busy";
    }
  }
  if (!refusal.empty()) {
    // A request still gets its answer, so that the peer need not wait for its own time-out.
    if (job.env.kind == kKindRequest) {
      (void)conn->Send(ErrorAnswerFor(job.env, kCodeOverloaded, std::move(refusal), true));
    }
    return;
  }
  if (job.on_reader) {
    RunOnReader(std::move(job));
    return;
  }
  // A dispatch thread that reads runs the handler itself: the request needs no hop to another
  // thread, and the connection's loop takes the reading over if the handler runs on.
  if (conn->HandOffReading() == Conn::HandOff::kHandedFromFollower) {
    RunJobs(std::move(job));
    return;
  }
  Start(std::move(job));
}

bool Server::Intercept(const std::shared_ptr<Lane>& lane, const Envelope& env) {
  if (env.method.empty()) return false;
  InlineHandler inline_handler;
  bool handled = false;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = inline_handlers_.find(env.method);
    if (it == inline_handlers_.end()) return false;
    inline_handler = it->second;
    handled = handlers_.contains(env.method) ||
              std::any_of(handlers_.begin(), handlers_.end(),
                          [&](const auto& h) { return MatchGlob(h.first, env.method); });
  }
  // An unknown or refused subject is answered by the dispatch, as any other.
  if (!handled) return false;
  std::shared_ptr<Conn> conn = lane->conn.lock();
  if (conn == nullptr || conn->closed() || !Authorized(&env, conn.get())) return false;
  std::optional<std::optional<json>> answered = inline_handler(conn, env);
  if (!answered) return false;
  if (env.kind == kKindRequest) {
    Envelope resp = Answer(env, kKindResponse);
    resp.result = std::move(*answered);
    (void)conn->SendUnobserved(resp);
  }
  return true;
}

void Server::Start(Job job) {
  auto run = std::make_shared<Job>(std::move(job));
  if (dispatchers_.Run([this, run] { RunJobs(std::move(*run)); })) return;
  // No thread for it (the server stops, or none can be started).
  {
    std::lock_guard<std::mutex> lock(dispatch_mu_);
    if (run->hello) {
      run->lane->hello_running = false;
    } else {
      --run->lane->running;
      --running_;
      run->lane->held_bytes -= run->bytes;
      UpdateActiveLocked(*run->lane);
    }
  }
  if (run->env.kind == kKindRequest) {
    (void)run->conn->Send(ErrorAnswerFor(run->env, kCodeOverloaded, "busy", true));
  }
}

void Server::Finished(const Job& job, std::optional<Job>* next, std::vector<Job>* more) {
  std::lock_guard<std::mutex> lock(dispatch_mu_);
  if (job.hello) {
    job.lane->hello_running = false;
  } else {
    --job.lane->running;
    --running_;
    job.lane->held_bytes -= job.bytes;
    UpdateActiveLocked(*job.lane);
  }
  if (dispatch_stopped_) return;
  if (next != nullptr) {
    *next = NextJobLocked();
    if (!*next) return;
  }
  // A connection's reserved places do not depend on the shared ones: whatever may start now
  // starts, on threads of its own.
  while (std::optional<Job> further = NextJobLocked()) more->push_back(std::move(*further));
}

void Server::RunJobs(Job job) {
  for (;;) {
    // Once the server is being torn down an envelope is not run: the peer is gone.
    if (Lifeline::Scope here(handlers_life_, job.env.method); here) {
      if (job.handler) {
        Run(job.lane->ctx, job.conn, job.env, job.handler);
      } else {
        Dispatch(job.lane->ctx, job.conn, job.env);
      }
    }
    // Its memory goes now, not when the next envelope takes its place.
    job.env = Envelope();
    job.handler = nullptr;
    std::optional<Job> next;
    std::vector<Job> more;
    Finished(job, &next, &more);
    for (auto& m : more) Start(std::move(m));
    if (!next) return;
    job = std::move(*next);
  }
}

void Server::RunOnReader(Job job) {
  Run(job.lane->ctx, job.conn, job.env, job.handler, /*on_reader=*/true);
  job.env = Envelope();
  job.handler = nullptr;
  // What waited behind it may block: it runs on dispatch threads, as always.
  std::vector<Job> more;
  Finished(job, nullptr, &more);
  for (auto& m : more) Start(std::move(m));
}

void Server::DropLane(const Conn* conn) {
  std::lock_guard<std::mutex> lock(dispatch_mu_);
  auto it = lanes_.find(conn);
  if (it == lanes_.end()) return;
  // What still waits is not run: the peer is gone.
  it->second->queue.clear();
  UpdateActiveLocked(*it->second);
  lanes_.erase(it);
}

std::optional<SubjectHandler> Server::Lookup(const std::string& subject, bool* on_reader) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (auto it = handlers_.find(subject); it != handlers_.end()) {
    if (on_reader != nullptr) *on_reader = on_reader_.contains(subject);
    return it->second;
  }
  for (const auto& [key, handler] : handlers_) {
    if (MatchGlob(key, subject)) return handler;
  }
  return std::nullopt;
}

bool Server::Authorized(const Envelope* env, const Conn* conn) const {
  if (env == nullptr || env->method.empty()) return false;
  if (env->method == kSubjectHello) return true;
  if (conn == nullptr) return false;
  std::optional<bool> granted = conn->GrantAllows(env->method);
  if (!granted) {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return !authorizer_;
  }
  return *granted;
}

void Server::TEST_Dispatch(const Context& ctx, const std::shared_ptr<Conn>& conn,
                           const Envelope& env) {
  Dispatch(ctx, conn, env);
}

namespace {

// Runs a handler; a throw becomes an "INTERNAL" failure (and is reported as a panic) instead
// of ending the task.
Result<std::optional<json>> RunHandler(const SubjectHandler& handler, const Context& ctx,
                                       const std::shared_ptr<Conn>& conn, const Envelope& env) {
  try {
    return handler(ctx, conn, env);
  } catch (const std::exception& e) {
    ReportPanic("pluginbus.handler", e.what());
  } catch (...) {
    ReportPanic("pluginbus.handler", "unknown exception");
  }
  return Fail(Errorf("handler for {} failed unexpectedly", env.method));
}

}  // namespace

void Server::Dispatch(const Context& ctx, const std::shared_ptr<Conn>& conn, const Envelope& env) {
  if (env.method.empty() || env.kind == kKindCancel) return;
  const bool request = env.kind == kKindRequest;
  auto handler = Lookup(env.method);
  if (!handler) {
    if (request && conn) {
      (void)conn->Send(ErrorAnswerFor(env, kCodeSubjectNotFound, "unknown subject: " + env.method,
                                      false));
    }
    return;
  }
  if (!Authorized(&env, conn.get())) {
    if (request && conn) {
      (void)conn->Send(ErrorAnswerFor(env, kCodeUnauthorized,
                                      "unauthorized subject: " + env.method, false));
    }
    return;
  }
  Run(ctx, conn, env, *handler);
}

void Server::PeerWarn(const std::shared_ptr<Conn>& conn, std::string_view message,
                      std::vector<logging::Attr> attrs) {
  // One peer's envelopes may cost the log no more than its own "system.log" may.
  if (conn != nullptr && !conn->AdmitRecord()) return;
  if (conn != nullptr) {
    // Built in place: a copied temporary Attr sends g++'s flow analysis through every
    // alternative of its value.
    logging::Attr& id = attrs.emplace_back();
    id.key = "plugin_id";
    id.value = logging::Value(conn->PluginID());
  }
  log_.Log(logging::Level::kWarn, message, std::span<const logging::Attr>(attrs));
}

void Server::Run(const Context& ctx, const std::shared_ptr<Conn>& conn, const Envelope& env,
                 const SubjectHandler& handler, bool on_reader) {
  const bool request = env.kind == kKindRequest;
  if (env.kind == kKindEvent) {
    auto r = RunHandler(handler, ctx, conn, env);
    if (!r) PeerWarn(conn, "pluginbus.event_handler_error", {{"method", env.method}, {"err", r.error()}});
    return;
  }
  if (!request) return;

  // A handler on the reading task has ended before the next frame, a CANCEL among them, is
  // read: there is nothing to register for it.
  Context hctx = ctx;
  CancelFunc hcancel;
  if (!on_reader) {
    std::tie(hctx, hcancel) = WithCancel(ctx);
    if (conn) conn->SetCancelHandler(env.id, hcancel);
  }
  auto r = RunHandler(handler, hctx, conn, env);
  if (conn && !on_reader) conn->RemoveCancelHandler(env.id);
  if (conn) {
    if (!r) {
      std::string code(kCodeInternal);
      bool retryable = false;
      if (const EnvelopeError* e = AsEnvelopeError(r.error())) {
        code = e->code;
        retryable = e->retryable;
      }
      if (auto st = conn->Send(ErrorAnswerFor(env, code, r.error().message(), retryable)); !st) {
        PeerWarn(conn, "pluginbus.error_response_send_failed",
                 {{"method", env.method}, {"err", st.error()}});
      }
    } else {
      Envelope resp = Answer(env, kKindResponse);
      resp.result = std::move(*r);
      if (auto st = conn->Send(resp); !st) {
        PeerWarn(conn, "pluginbus.response_send_failed", {{"method", env.method}, {"err", st.error()}});
        // An ended connection takes nothing more.
        if (!conn->closed()) {
          (void)conn->Send(ErrorAnswerFor(env, kCodeInternal,
                                          "response could not be encoded or sent", false));
        }
      }
    }
  }
  hcancel();
}

Result<std::optional<json>> Server::HandleHello(const Context& ctx,
                                                const std::shared_ptr<Conn>& conn,
                                                const Envelope& env) {
  if (conn && conn->Hello()) {
    return Fail(NewEnvelopeError(kCodeUnauthorized,
                                 "system.hello has already completed for this connection", false));
  }
  HelloRequest req;
  if (auto st = DecodeEnvelopePayload(env.params, &req); !st) {
    return Fail(NewEnvelopeError(kCodeValidation, st.error().message(), false));
  }
  const std::string p = TrimSpace(req.plugin_id);
  const std::string m = TrimSpace(env.meta.plugin_id);
  const std::string b = conn ? TrimSpace(conn->PluginID()) : std::string();
  if (!p.empty() && !m.empty() && p != m) {
    return Fail(NewEnvelopeError(kCodeUnauthorized, "plugin_id does not match envelope metadata",
                                 false));
  }
  const std::string e = !p.empty() ? p : m;
  if (!b.empty() && !e.empty() && b != e) {
    return Fail(NewEnvelopeError(kCodeUnauthorized, "plugin_id does not match the bound connection",
                                 false));
  }
  req.plugin_id = !e.empty() ? e : b;
  if (req.protocol_version == 0) req.protocol_version = 1;

  CapabilityAuthorizer authorizer;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    authorizer = authorizer_;
  }
  std::vector<std::string> grant;
  if (authorizer) {
    MAVREL_ASSIGN_OR_RETURN(grant, authorizer(ctx, req, conn));
  } else {
    grant = Normalize(req.caps_wanted);
  }
  std::sort(grant.begin(), grant.end());

  if (conn) {
    HelloInfo info;
    info.plugin_id = req.plugin_id;
    info.name = req.name;
    info.version = req.version;
    info.protocol_version = static_cast<int>(req.protocol_version);
    info.transport = req.transport;
    info.caps_wanted = Normalize(req.caps_wanted);
    info.caps_granted = grant;
    info.heartbeat_interval = std::chrono::seconds(kHeartbeatIntervalSeconds);
    conn->SetHelloInfo(std::move(info));
  }
  HelloResponse resp;
  resp.server_time = gofmt::FormatRFC3339Nano(clock_->Now(), true);
  resp.caps_granted = std::move(grant);
  return std::optional<json>(ToJSON(resp));
}

}  // namespace mavrel::pluginbus
