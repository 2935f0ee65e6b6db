#include "src/pluginbus/conn.h"

#include <utility>

#include "src/base/uuid.h"

namespace mavrel::pluginbus {

const Error kConnClosed{"pluginbus: connection closed"};
const Error kNilConn{"pluginbus: nil connection"};
const Error kHelloUnavailable{"pluginbus: hello readiness unavailable"};
const Error kEventQueueFull{"pluginbus: event queue full"};

std::string_view DirectionName(EnvelopeDirection d) {
  return d == EnvelopeDirection::kIn ? "in" : "out";
}

// A one-slot wake-up shared between a waiting thread and the callbacks that wake it (a
// cancellation callback may run after the waiter has gone, hence shared ownership).
struct Conn::Pending {
  std::mutex m;
  std::condition_variable cv;
  bool filled = false;                 // GUARDED_BY(m)
  bool woken = false;                  // GUARDED_BY(m)
  std::optional<Envelope> answer;      // GUARDED_BY(m); nullopt with filled: no answer
  ChunkCallback on_chunk;              // set before registration, then read-only
  int chunk_calls = 0;                 // GUARDED_BY(Conn::mu_): chunk callbacks running

  // Puts the answer without waiting; false when the slot already holds one. The waiter is
  // woken after the lock is released, so that it does not wake only to block on it; callers
  // hold a reference, so the slot outlives the wake-up.
  bool Put(std::optional<Envelope> a) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (filled) return false;
      filled = true;
      answer = std::move(a);
    }
    cv.notify_all();
    return true;
  }
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(m);
      woken = true;
    }
    cv.notify_all();
  }
};

std::shared_ptr<Conn> Conn::New(std::string id, std::unique_ptr<ByteStream> stream,
                                IncomingCallback on_incoming, ConnOptions options) {
  return std::shared_ptr<Conn>(
      new Conn(std::move(id), std::move(stream), std::move(on_incoming), std::move(options)));
}

Conn::Conn(std::string id, std::unique_ptr<ByteStream> stream, IncomingCallback on_incoming,
           ConnOptions options)
    : id_(std::move(id)),
      stream_(std::move(stream)),
      reader_(stream_.get()),
      writer_(stream_.get()),
      log_((options.log ? *options.log : logging::Component("pluginbus.conn")).With("conn", id_)),
      queue_capacity_(options.event_queue_capacity == 0 ? 1 : options.event_queue_capacity),
      on_incoming_(std::move(on_incoming)) {}

Conn::~Conn() {
  EndConnection();
  if (queue_writer_.joinable()) {
    if (queue_writer_.get_id() == std::this_thread::get_id()) {
      queue_writer_.detach();
    } else {
      queue_writer_.join();
    }
  }
}

void Conn::SetPluginID(std::string plugin_id) {
  std::lock_guard<std::mutex> lock(mu_);
  plugin_id_ = std::move(plugin_id);
}

std::string Conn::PluginID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return plugin_id_;
}

void Conn::SetHelloInfo(HelloInfo info) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!info.plugin_id.empty()) plugin_id_ = info.plugin_id;
  hello_ = std::move(info);
  if (!hello_ready_) {
    hello_ready_ = true;
    hello_cv_.notify_all();
  }
}

std::optional<HelloInfo> Conn::Hello() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hello_;
}

void Conn::SetCapsGranted(std::vector<std::string> caps) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!hello_) hello_.emplace();
  hello_->caps_granted = std::move(caps);
}

std::vector<std::string> Conn::CapsGranted() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!hello_) return {};
  return hello_->caps_granted;
}

Status Conn::WaitHello(const Context& ctx) const {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hello_ready_) return OK();
  }
  // The cancellation callback may outlive this call (it can be running when we return), so it
  // only touches state it shares ownership of.
  struct Waker {
    std::mutex m;
    bool fired = false;
    std::condition_variable* cv = nullptr;
    std::mutex* conn_mu = nullptr;
  };
  auto waker = std::make_shared<Waker>();
  waker->cv = &hello_cv_;
  waker->conn_mu = &mu_;
  uint64_t cb = ctx.OnCancel([waker] {
    std::lock_guard<std::mutex> l(waker->m);
    if (waker->cv == nullptr) return;
    std::lock_guard<std::mutex> lock(*waker->conn_mu);
    waker->fired = true;
    waker->cv->notify_all();
  });
  Status result = OK();
  {
    std::unique_lock<std::mutex> lock(mu_);
    hello_cv_.wait(lock, [&] { return hello_ready_ || ctx.Done(); });
    if (!hello_ready_) result = Fail(*ctx.Err());
  }
  ctx.RemoveCallback(cb);
  {
    // From here a late callback does nothing: the connection may go away after we return.
    std::lock_guard<std::mutex> l(waker->m);
    waker->cv = nullptr;
  }
  return result;
}

Status WaitHello(const Conn* conn, const Context& ctx) {
  if (conn == nullptr) return Fail(kNilConn);
  return conn->WaitHello(ctx);
}

void Conn::SetEnvelopeObserver(EnvelopeObserver observer) {
  std::unique_lock<std::shared_mutex> lock(observer_mu_);
  observer_ = std::move(observer);
}

void Conn::SetIncoming(IncomingCallback on_incoming) {
  std::lock_guard<std::mutex> lock(mu_);
  on_incoming_ = std::move(on_incoming);
}

void Conn::SetOnCut(std::function<void(const Error&)> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  on_cut_ = std::move(fn);
}

void Conn::Cut(const Error& why) {
  // Said aloud: the peer's subscriptions and calls end with the connection, and its process
  // may run on without a bus.
  log_.Warn("conn.cut", {{"err", why}, {"plugin_id", PluginID()}});
  std::function<void(const Error&)> notify;
  {
    std::lock_guard<std::mutex> lock(mu_);
    notify = std::move(on_cut_);
    on_cut_ = nullptr;
  }
  (void)Close();
  if (notify) notify(why);
}

void Conn::SetCancelHandler(const std::string& request_id, CancelFunc cancel) {
  if (request_id.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  on_cancel_[request_id] = std::move(cancel);
}

void Conn::RemoveCancelHandler(const std::string& request_id) {
  std::lock_guard<std::mutex> lock(mu_);
  on_cancel_.erase(request_id);
}

void Conn::Observe(EnvelopeDirection d, const Envelope& env) {
  EnvelopeObserver obs;
  {
    std::shared_lock<std::shared_mutex> lock(observer_mu_);
    obs = observer_;
  }
  if (obs) obs(d, env);
}

Status Conn::WriteOut(const Envelope& env) {
  Status st = writer_.WriteEnvelope(env);
  if (!st) {
    // A failed stream write may have left part of a frame behind: nothing may follow it.
    if (writer_.broken() && !closed()) {
      // A peer that has gone shows that by its end of stream already; one that stopped
      // reading is cut.
      if (Is(st.error(), kWriteStalled)) {
        Cut(st.error());
      } else {
        log_.Debug("conn.write_error", {{"err", st.error()}});
        (void)Close();
      }
    }
    return st;
  }
  Observe(EnvelopeDirection::kOut, env);
  return OK();
}

Status Conn::Send(const Envelope& env) { return WriteOut(env); }

Status Conn::Enqueue(Envelope env) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(kConnClosed);
    if (queue_.size() < queue_capacity_) {
      queue_.push_back(std::move(env));
      if (!writer_started_) {
        writer_started_ = true;
        queue_writer_ = std::thread([this] { WriterLoop(); });
      }
      queue_cv_.notify_one();
      return OK();
    }
  }
  // The peer does not keep up: drop it rather than let deliveries wait on it.
  log_.Warn("conn.event_queue_full", {{"capacity", queue_capacity_}});
  Cut(kEventQueueFull);
  return Fail(kEventQueueFull);
}

Status Conn::Notify(std::string method, std::optional<nlohmann::json> params) {
  Envelope env;
  env.kind = std::string(kKindEvent);
  env.method = std::move(method);
  env.params = std::move(params);
  env.flags.one_way = true;
  return Enqueue(std::move(env));
}

void Conn::WriterLoop() {
  for (;;) {
    Envelope env;
    {
      std::unique_lock<std::mutex> lock(mu_);
      queue_cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) {
        queue_.clear();
        return;
      }
      env = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto st = WriteOut(env); !st) {
      log_.Debug("conn.event_send_failed", {{"method", env.method}, {"err", st.error()}});
    }
  }
}

Result<Envelope> Conn::Call(const Context& ctx, std::string method,
                            std::optional<nlohmann::json> params,
                            std::chrono::nanoseconds timeout) {
  return CallStream(ctx, std::move(method), std::move(params), timeout, nullptr);
}

Result<Envelope> Conn::CallStream(const Context& ctx, std::string method,
                                  std::optional<nlohmann::json> params,
                                  std::chrono::nanoseconds timeout, ChunkCallback on_chunk) {
  Envelope req;
  req.kind = std::string(kKindRequest);
  req.id = NewUUID();
  req.method = std::move(method);
  req.params = std::move(params);
  auto pending = std::make_shared<Pending>();
  pending->on_chunk = std::move(on_chunk);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Fail(kConnClosed);
    req.meta.plugin_id = plugin_id_;
    if (hello_ && !hello_->caps_granted.empty()) req.meta.caps = hello_->caps_granted;
    pending_[req.id] = pending;
    if (pending->on_chunk) streaming_[req.id] = pending->on_chunk;
  }
  const std::string call_id = req.id;
  // Removes both registrations and waits out a chunk callback of this call that is running, so
  // that no callback runs after the call has returned.
  auto unregister = [&] {
    std::unique_lock<std::mutex> lock(mu_);
    pending_.erase(call_id);
    streaming_.erase(call_id);
    hello_cv_.wait(lock, [&] { return pending->chunk_calls == 0; });
  };

  Context call_ctx = ctx;
  CancelFunc cancel_timeout;
  if (timeout.count() > 0) {
    auto [c, cancel] = WithTimeout(ctx, std::chrono::duration_cast<Context::Duration>(timeout));
    call_ctx = c;
    cancel_timeout = cancel;
  }

  if (auto st = Send(req); !st) {
    unregister();
    cancel_timeout();
    return Fail(st.error());
  }

  uint64_t cb = call_ctx.OnCancel([pending] { pending->Wake(); });
  std::optional<Envelope> answer;
  bool answered = false;
  {
    std::unique_lock<std::mutex> lock(pending->m);
    pending->cv.wait(lock, [&] { return pending->filled || pending->woken || call_ctx.Done(); });
    if (pending->filled) {
      answered = true;
      answer = std::move(pending->answer);
    }
  }
  call_ctx.RemoveCallback(cb);
  unregister();

  if (!answered) {
    Error err = call_ctx.Err().value_or(kCanceled);
    cancel_timeout();
    Envelope cancel;
    cancel.kind = std::string(kKindCancel);
    cancel.id = call_id;
    cancel.reply_to = call_id;
    (void)Send(cancel);
    return Fail(err);
  }
  cancel_timeout();
  if (!answer) return Fail(kConnClosed);
  if (answer->kind == kKindError && answer->error) {
    std::string text = answer->error->code + ": " + answer->error->message;
    return Fail(Error::WithPayload(std::move(text), ErrorAnswer{*answer}));
  }
  return std::move(*answer);
}

void Conn::Deliver(Envelope env) {
  IncomingCallback incoming;
  if (env.kind == kKindResponse || env.kind == kKindError) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_.find(env.id);
      if (it != pending_.end()) p = it->second;
    }
    if (p) p->Put(std::move(env));
    return;
  }
  if (env.kind == kKindEvent) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!env.reply_to.empty() && streaming_.count(env.reply_to) != 0) {
        auto it = pending_.find(env.reply_to);
        if (it != pending_.end()) {
          p = it->second;
          ++p->chunk_calls;
        }
      }
      if (!p) incoming = on_incoming_;
    }
    if (p) {
      p->on_chunk(env);
      std::lock_guard<std::mutex> lock(mu_);
      if (--p->chunk_calls == 0) hello_cv_.notify_all();
      return;
    }
    if (incoming) incoming(env);
    return;
  }
  if (env.kind == kKindCancel) {
    std::optional<CancelFunc> cancel;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = on_cancel_.find(env.id);
      if (it != on_cancel_.end()) {
        cancel = std::move(it->second);
        on_cancel_.erase(it);
      }
      incoming = on_incoming_;
    }
    if (cancel) (*cancel)();
    if (incoming) incoming(env);
    return;
  }
  if (env.kind == kKindRequest || env.kind == kKindAck) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      incoming = on_incoming_;
    }
    if (incoming) incoming(env);
  }
}

Status Conn::ReadLoop(const Context& /*ctx*/) {
  for (;;) {
    auto env = reader_.ReadEnvelope();
    if (!env) {
      Status result = OK();
      if (!Is(env.error(), kEndOfStream)) {
        log_.Debug("conn.read_error", {{"err", env.error()}});
        result = Fail(env.error());
      }
      // A malformed or oversize frame ends the connection like the end of the stream; the
      // peer learns it from the end of its input.
      (void)Close();
      return result;
    }
    Observe(EnvelopeDirection::kIn, *env);
    Deliver(std::move(*env));
  }
}

void Conn::EndConnection() {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  std::map<std::string, std::shared_ptr<Pending>> drained;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    drained.swap(pending_);
    queue_cv_.notify_all();
  }
  for (auto& [id, p] : drained) p->Put(std::nullopt);
}

Status Conn::Close() {
  EndConnection();
  return stream_->Close();
}

void Conn::Abort() {
  (void)Close();
  stream_->Interrupt();
}

bool Conn::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

}  // namespace mavrel::pluginbus
