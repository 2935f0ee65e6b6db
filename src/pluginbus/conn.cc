#include "src/pluginbus/conn.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "src/base/process.h"
#include "src/base/uuid.h"

namespace mavrel::pluginbus {

namespace {
// The connection whose reading task runs on this thread.
thread_local const Conn* reading_conn = nullptr;
// Set when this thread handed its reading role to a follower during the last turn.
thread_local bool handed_off = false;
// The turn of the role at which this thread left it in place to run a handler.
thread_local uint64_t deferred_at = 0;
// How long the reading role is left to the threads that pass it on among themselves before
// the loop looks in again (see ReadLoop).
constexpr auto kRoleMoment = std::chrono::microseconds(200);
// How long a caller that reads its own answer looks for it before it sleeps, on a connection
// whose last answer came within that time: such an answer then costs no wake-up of the caller,
// and an answer that takes longer costs at most this much in vain. Each look in vain leaves
// the next calls without one, twice as many each time up to kMaxSpinPause (where the peer
// shares its cores with others, a look may only keep it from running).
constexpr auto kAnswerSpin = std::chrono::microseconds(50);
constexpr int kMaxSpinPause = 64;
}  // namespace

const Error kConnClosed{"pluginbus: connection closed"};
const Error kNilConn{"pluginbus: nil connection"};
const Error kHelloUnavailable{"pluginbus: hello readiness unavailable"};
const Error kSendQueueFull{"pluginbus: send queue full"};
const Error kConnCut{"pluginbus: connection cut"};

bool CallbackGate::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void CallbackGate::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (--inside_ == 0) cv_.notify_all();
}

void CallbackGate::Close() {
  std::unique_lock<std::mutex> lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] { return inside_ == 0; });
}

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
  // The reading role: handed to this waiter (set under Conn::mu_ as well), and the stream that
  // the waiter reads while it holds the role, from its own thread.
  bool lead = false;              // GUARDED_BY(m)
  ByteStream* reading = nullptr;  // GUARDED_BY(m)
  std::thread::id reader;         // GUARDED_BY(m)

  // Puts the answer without waiting; false when the slot already holds one. The waiter is
  // woken after the lock is released, so that it does not wake only to block on it; callers
  // hold a reference, so the slot outlives the wake-up.
  bool Put(std::optional<Envelope> a) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (filled) return false;
      filled = true;
      answer = std::move(a);
      WakeReadingLocked();
    }
    cv.notify_all();
    return true;
  }
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(m);
      woken = true;
      WakeReadingLocked();
    }
    cv.notify_all();
  }
  // A waiter that reads the stream waits there, not on `cv`: the stream wakes it. Its own
  // thread needs no wake-up (it sees the answer when the turn ends).
  void WakeReadingLocked() {
    if (reading != nullptr && reader != std::this_thread::get_id()) reading->WakeReader();
  }
};

std::shared_ptr<Conn> Conn::New(std::string id, std::unique_ptr<ByteStream> stream,
                                IncomingCallback on_incoming, ConnOptions options) {
  std::shared_ptr<Conn> c(
      new Conn(std::move(id), std::move(stream), std::move(on_incoming), std::move(options)));
  c->self_ = c;
  // The writer exists from the start: a peer that stops reading must never need a thread to be
  // created to be written to or cut, when threads may be what has run out.
  try {
    c->writer_ = std::thread([raw = c.get()] { raw->WriterLoop(); });
  } catch (const std::exception& e) {
    c->log_.Warn("conn.writer_unavailable", {{"err", e.what()}});
    (void)c->Close();
  }
  return c;
}

Conn::Conn(std::string id, std::unique_ptr<ByteStream> stream, IncomingCallback on_incoming,
           ConnOptions options)
    : id_(std::move(id)),
      stream_(std::move(stream)),
      reader_(stream_.get(), kFrameBufferBytes, options.frame_bounds),
      log_((options.log ? *options.log : logging::Component("pluginbus.conn")).With("conn", id_)),
      queue_frames_(std::max<size_t>(1, options.send_queue_frames != 0
                                            ? options.send_queue_frames
                                            : std::max<size_t>(1, options.send_queue_bytes) /
                                                  kQueuedFrameCost)),
      queue_bytes_(std::max<size_t>(1, options.send_queue_bytes)),
      on_incoming_(std::move(on_incoming)),
      log_per_interval_(options.log_records_per_interval),
      log_interval_(options.log_interval) {}

Conn::~Conn() {
  EndConnection();
  // A write blocked on the peer ends with the stream's writing side.
  (void)stream_->Close();
  if (writer_.joinable()) {
    if (writer_.get_id() == std::this_thread::get_id()) {
      writer_.detach();
    } else {
      writer_.join();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  ReportSuppressedLocked(std::exchange(log_suppressed_, 0));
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

std::optional<bool> Conn::GrantAllows(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!hello_) return std::nullopt;
  for (const auto& pattern : hello_->caps_granted) {
    if (pattern == "*" || pattern == method || MatchGrant(pattern, method)) return true;
  }
  return false;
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

std::optional<Error> Conn::CutError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cut_;
}

void Conn::SetDispatch(Dispatch dispatch) {
  std::lock_guard<std::mutex> lock(mu_);
  dispatch_ = std::move(dispatch);
}

void Conn::SetIntercept(Intercept intercept, InterceptWants wants) {
  std::shared_ptr<const Intercept> shared;
  std::shared_ptr<const InterceptWants> shared_wants;
  if (intercept) shared = std::make_shared<const Intercept>(std::move(intercept));
  if (shared && wants) shared_wants = std::make_shared<const InterceptWants>(std::move(wants));
  std::lock_guard<std::mutex> lock(mu_);
  intercept_ = std::move(shared);
  intercept_wants_ = std::move(shared_wants);
}

int Conn::InterceptedHead(EnvelopeHeadReader& head, bool* consumed) {
  std::shared_ptr<const Intercept> intercept;
  std::shared_ptr<const InterceptWants> wants;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An ended connection's frames go the usual way, to be dropped there.
    if (closed_ || intercept_wants_ == nullptr) return -1;
    intercept = intercept_;
    wants = intercept_wants_;
  }
  std::string_view kind, method;
  if (!head.ReadKindAndMethod(&kind, &method)) return -1;
  if (kind != kKindRequest && kind != kKindEvent) return -1;
  if (!(*wants)(kind, method)) return -1;
  const std::string wanted_kind(kind), wanted_method(method);
  *consumed = true;
  std::optional<Envelope> env = head.Finish();
  if (!env) return -1;
  // A repeated key may have changed what was wanted: the last one holds.
  if (env->kind != wanted_kind || env->method != wanted_method) {
    if (env->kind != kKindRequest && env->kind != kKindEvent) return -1;
    if (!(*wants)(env->kind, env->method)) return -1;
  }
  return (*intercept)(*env) ? 1 : 0;
}

bool Conn::Intercepted(const Envelope& env) {
  if (env.kind != kKindRequest && env.kind != kKindEvent) return false;
  std::shared_ptr<const Intercept> intercept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    intercept = intercept_;
  }
  return intercept != nullptr && (*intercept)(env);
}

bool Conn::Cut(const Error& why) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One cut, whoever meets the cause first; a connection that ended otherwise is not cut.
    if (closed_ || cut_) return false;
    cut_ = why;
  }
  // Said aloud: the peer's subscriptions and calls end with the connection.
  log_.Warn("conn.cut", {{"err", why}, {"plugin_id", PluginID()}});
  (void)Close();
  // The owner hears of it on the writer thread, which wakes for the end of the connection; a
  // connection without one tells it here.
  if (!writer_.joinable()) RunOnCut();
  return true;
}

void Conn::RunOnCut() {
  std::function<void(const Error&)> notify;
  std::optional<Error> why;
  {
    std::lock_guard<std::mutex> lock(mu_);
    notify = std::move(on_cut_);
    on_cut_ = nullptr;
    why = cut_;
  }
  if (notify && why) notify(*why);
}

bool Conn::AdmitRecord() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (!log_window_started_ || now - log_window_start_ >= log_interval_) {
    // The interval that ended reports what it left out, before this record.
    ReportSuppressedLocked(std::exchange(log_suppressed_, 0));
    log_window_started_ = true;
    log_window_start_ = now;
    log_logged_ = 0;
  }
  if (log_logged_ < log_per_interval_) {
    ++log_logged_;
    return true;
  }
  ++log_suppressed_;
  return false;
}

bool Conn::RecordsLeft() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  return !log_window_started_ || now - log_window_start_ >= log_interval_ ||
         log_logged_ < log_per_interval_;
}

void Conn::ReportSuppressedLocked(uint64_t records) {
  if (records == 0) return;
  logging::Default().Warn("plugin.log_suppressed", {{"component", "plugin"},
                                                    {"plugin_id", plugin_id_.empty() ? id_ : plugin_id_},
                                                    {"conn", id_},
                                                    {"records", records}});
}

size_t Conn::QueuedFrames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

size_t Conn::QueuedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_bytes_;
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

Status Conn::Send(const Envelope& env) {
  MAVREL_RETURN_IF_ERROR(SendUnobserved(env));
  Observe(EnvelopeDirection::kOut, env);
  return OK();
}

Status Conn::SendUnobserved(const Envelope& env) {
  MAVREL_ASSIGN_OR_RETURN(std::string frame, EncodeEnvelopeFrame(env));
  return Push(std::move(frame));
}

Status Conn::Push(std::string frame) {
  if (reading_conn == this && hold_) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Fail(cut_ ? kConnCut : kConnClosed);
    }
    if (held_.empty()) {
      held_ = std::move(frame);
    } else {
      held_.append(frame);
    }
    if (held_.size() >= kFrameBufferBytes) FlushHeld();
    return OK();
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return Fail(cut_ ? kConnCut : kConnClosed);
  if (writing_ || !queue_.empty()) {
    const bool over_frames = queue_.size() >= queue_frames_;
    const bool over_bytes = queued_bytes_ > 0 && queued_bytes_ + frame.size() > queue_bytes_;
    if (over_frames || over_bytes) {
      // The peer does not keep up: cut it rather than hold what it does not read.
      Error why = Error::Wrapped(
          fmt::format("{}: {} frames of {} bytes wait (at most {} frames, {} bytes)",
                      kSendQueueFull.message(), queue_.size(), queued_bytes_, queue_frames_,
                      queue_bytes_),
          kSendQueueFull);
      lock.unlock();
      (void)Cut(why);
      return Fail(why);
    }
    queued_bytes_ += frame.size();
    queue_.push_back(std::move(frame));
    queue_cv_.notify_one();
    return OK();
  }
  // Nothing waits and nobody writes: as much as the stream takes now goes from this thread,
  // which never waits for the peer. The rest goes first to the writer thread.
  writing_ = true;
  lock.unlock();
  Result<size_t> put = stream_->TryWrite(frame);
  lock.lock();
  writing_ = false;
  if (put && *put < frame.size()) {
    frame.erase(0, *put);
    queued_bytes_ += frame.size();
    queue_.push_front(std::move(frame));
  }
  if (!queue_.empty()) queue_cv_.notify_one();
  lock.unlock();
  if (!put) {
    WriteFailed(put.error());
    return Fail(put.error());
  }
  return OK();
}

void Conn::FlushHeld() {
  hold_ = false;
  if (held_.empty()) return;
  std::string held;
  held.swap(held_);
  // The held frames' own sends have reported success; a failure now ends the connection.
  (void)Push(std::move(held));
}

void Conn::WriteFailed(const Error& err) {
  if (Is(err, kWriteStalled)) {
    (void)Cut(err);
    return;
  }
  // A failed write may have left part of a frame behind: nothing may follow it. A peer that
  // has gone shows that by its end of stream as well.
  if (!closed()) {
    log_.Debug("conn.write_error", {{"err", err}});
    (void)Close();
  }
}

Status Conn::Enqueue(Envelope env) { return Send(env); }

Status Conn::Notify(std::string method, std::optional<nlohmann::json> params) {
  Envelope env;
  env.kind = std::string(kKindEvent);
  env.method = std::move(method);
  env.params = std::move(params);
  env.flags.one_way = true;
  return Send(env);
}

void Conn::WriterLoop() {
  BlockSigpipeOnThisThread();
  for (;;) {
    std::string frame;
    {
      std::unique_lock<std::mutex> lock(mu_);
      queue_cv_.wait(lock, [&] { return closed_ || (!queue_.empty() && !writing_); });
      if (closed_) {
        queue_.clear();
        queued_bytes_ = 0;
        break;
      }
      writing_ = true;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    Status st = stream_->Write(frame);
    {
      std::lock_guard<std::mutex> lock(mu_);
      writing_ = false;
      queued_bytes_ -= std::min(queued_bytes_, frame.size());
      if (!queue_.empty()) queue_cv_.notify_one();
    }
    std::string().swap(frame);
    if (!st) WriteFailed(st.error());
  }
  // The owner hears of a cut here, on a thread that exists already, whatever thread met it.
  // The connection is kept alive meanwhile; when the owner drops it, it goes away as this
  // thread ends.
  std::shared_ptr<Conn> self = self_.lock();
  if (self == nullptr) return;
  RunOnCut();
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

  const auto sent_at = std::chrono::steady_clock::now();
  if (auto st = Send(req); !st) {
    unregister();
    cancel_timeout();
    return Fail(st.error());
  }

  uint64_t cb = call_ctx.OnCancel([pending] { pending->Wake(); });
  // While a reading loop runs, the caller reads its answer itself (see the top of conn.h): at
  // once when nobody reads, else once the role is handed to it. The reading task itself (a
  // handler on it that calls, against the rules) waits as before.
  bool lead = false;
  if (reading_conn != this && stream_->CanWakeReader()) {
    bool wake_loop = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (loop_running_ && !read_end_) {
        if (reader_role_ == Reader::kNone || reader_role_ == Reader::kDeferred) {
          reader_role_ = Reader::kCaller;
          ++role_gen_;
          lead = true;
        } else {
          role_wanted_.push_back(pending);
          role_wanted_count_.store(role_wanted_.size());
          // A caller reads on, to its own answer, and hands the role on at once then.
          wake_loop = reader_role_ != Reader::kCaller;
        }
      }
    }
    if (wake_loop) stream_->WakeReader();
  }
  std::optional<Envelope> answer;
  bool answered = false;
  bool spun = false;
  for (;;) {
    if (lead) {
      spun |= ReadForCall(pending, call_ctx);
      lead = false;
    }
    std::unique_lock<std::mutex> lock(pending->m);
    pending->cv.wait(lock, [&] {
      return pending->filled || pending->woken || call_ctx.Done() || pending->lead;
    });
    if (pending->lead && !pending->filled && !pending->woken && !call_ctx.Done()) {
      pending->lead = false;
      lead = true;
      continue;
    }
    if (pending->filled) {
      answered = true;
      answer = std::move(pending->answer);
    }
    break;
  }
  {
    // A waiter that is done gives back the role if it was handed to it meanwhile, or leaves
    // the queue of those who want it.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find(role_wanted_.begin(), role_wanted_.end(), pending);
    if (it != role_wanted_.end()) {
      role_wanted_.erase(it);
      role_wanted_count_.store(role_wanted_.size());
    } else {
      bool handed;
      {
        std::lock_guard<std::mutex> plock(pending->m);
        handed = std::exchange(pending->lead, false);
      }
      if (handed) HandOnReadingLocked();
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
  const bool quick = std::chrono::steady_clock::now() - sent_at <= kAnswerSpin;
  answers_quick_.store(quick, std::memory_order_relaxed);
  if (spun) {
    const int pause =
        quick ? 0 : std::clamp(2 * spin_pause_.load(std::memory_order_relaxed), 1, kMaxSpinPause);
    spin_pause_.store(pause, std::memory_order_relaxed);
    spin_skips_.store(pause, std::memory_order_relaxed);
  }
  if (answer->kind == kKindError && answer->error) {
    std::string text = answer->error->code + ": " + answer->error->message;
    return Fail(Error::WithPayload(std::move(text), ErrorAnswer{*answer}));
  }
  return std::move(*answer);
}

void Conn::Deliver(Envelope env, size_t bytes) {
  IncomingCallback incoming;
  Dispatch dispatch;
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
      if (!p) {
        incoming = on_incoming_;
        dispatch = dispatch_;
      }
    }
    if (p) {
      p->on_chunk(env);
      std::lock_guard<std::mutex> lock(mu_);
      if (--p->chunk_calls == 0) hello_cv_.notify_all();
      return;
    }
    if (dispatch) {
      dispatch(std::move(env), bytes);
    } else if (incoming) {
      incoming(env);
    }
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
      dispatch = dispatch_;
    }
    if (cancel) (*cancel)();
    if (dispatch) {
      dispatch(std::move(env), bytes);
    } else if (incoming) {
      incoming(env);
    }
    return;
  }
  if (env.kind == kKindRequest || env.kind == kKindAck) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      incoming = on_incoming_;
      dispatch = dispatch_;
    }
    if (dispatch) {
      dispatch(std::move(env), bytes);
    } else if (incoming) {
      incoming(env);
    }
  }
}

void Conn::AnswerRefused(const Error& err) {
  const RefusedFrame* frame = err.As<RefusedFrame>();
  RefusedFrame peeked = frame != nullptr ? *frame : RefusedFrame{};
  if (AdmitRecord()) {
    log_.Warn("conn.frame_refused",
              {{"err", err}, {"plugin_id", PluginID()}, {"kind", peeked.kind},
               {"method", peeked.method}});
  }
  if (peeked.id.empty()) return;
  Envelope answer;
  answer.kind = std::string(kKindError);
  answer.id = peeked.id;
  answer.method = peeked.method;
  answer.error = EnvelopeErrorPayload{std::string(kCodeValidation), err.message(), false,
                                      std::nullopt};
  if (peeked.kind == kKindRequest) {
    // The peer learns why its request has no other answer.
    (void)Send(answer);
  } else if (peeked.kind == kKindResponse || peeked.kind == kKindError) {
    // A call of this end waiting for that answer fails now, not at its time-out.
    Deliver(std::move(answer), 0);
  }
}

Conn::Turn Conn::ReadTurn() {
  // Before the holder of the role may wait for the stream, what it holds goes out.
  if (reader_.FrameBuffered()) {
    hold_ = true;
  } else {
    FlushHeld();
  }
  size_t bytes = 0;
  Result<Envelope> env = Fail(kEndOfStream);
  bool offered = false;
  if (auto body = reader_.ReadFrame(); !body) {
    if (Is(body.error(), kReadWoken)) return Turn::kWoken;
    env = Fail(body.error());
  } else {
    // One look over the frame's head serves the intercept and the decoding both: what the
    // intercept did not take whole is read on from where it stopped.
    const FrameBounds& bounds = reader_.bounds();
    EnvelopeHeadReader head(*body, bounds.max_values, bounds.max_depth);
    bool consumed = false;
    const int taken = InterceptedHead(head, &consumed);
    if (taken == 1) return Turn::kDelivered;
    offered = taken == 0;
    env = reader_.Decode(*body, &bytes, consumed ? nullptr : &head);
  }
  if (!env && Is(env.error(), kFrameRefused)) {
    // The frame was read whole, so the stream is still in step: only this frame is lost.
    AnswerRefused(env.error());
    return Turn::kDelivered;
  }
  if (!env) {
    Status result = OK();
    if (!Is(env.error(), kEndOfStream)) {
      log_.Debug("conn.read_error", {{"err", env.error()}});
      result = Fail(env.error());
    }
    // A malformed or oversize frame ends the connection like the end of the stream; the
    // peer learns it from the end of its input.
    FlushHeld();
    (void)Close();
    std::lock_guard<std::mutex> lock(mu_);
    read_end_ = std::move(result);
    return Turn::kEnded;
  }
  // An ended connection has nobody to hand its peer's frames to: they are read and dropped,
  // at the cost of reading them, until the peer's output ends.
  if (closed()) return Turn::kDelivered;
  if (!offered && Intercepted(*env)) return Turn::kDelivered;
  Observe(EnvelopeDirection::kIn, *env);
  Deliver(std::move(*env), bytes);
  return Turn::kDelivered;
}

void Conn::HandOnReadingLocked() {
  if (!read_end_ && !role_wanted_.empty()) {
    std::shared_ptr<Pending> next = std::move(role_wanted_.front());
    role_wanted_.pop_front();
    role_wanted_count_.store(role_wanted_.size());
    reader_role_ = Reader::kCaller;
    ++role_gen_;
    {
      std::lock_guard<std::mutex> plock(next->m);
      next->lead = true;
    }
    next->cv.notify_all();
    return;
  }
  const bool from_caller = reader_role_ == Reader::kCaller;
  reader_role_ = Reader::kNone;
  if (from_caller && !read_end_) {
    role_moved_ = true;
    // A loop within its moment of grace sees the role free without a wake-up.
    if (loop_untimed_) role_cv_.notify_all();
    return;
  }
  role_cv_.notify_all();
}

void Conn::SetFollowers(RunFollower run) {
  std::lock_guard<std::mutex> lock(mu_);
  run_follower_ = std::move(run);
}

Conn::HandOff Conn::HandOffReading() {
  if (reading_conn != this) return HandOff::kKept;
  Reader was;
  RunFollower run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was = reader_role_;
    if ((was != Reader::kLoop && was != Reader::kFollower) || !run_follower_ || read_end_) {
      return HandOff::kKept;
    }
    run = run_follower_;
  }
  std::shared_ptr<Conn> self = self_.lock();
  if (self == nullptr) return HandOff::kKept;
  // What this turn holds goes out before another thread reads (and writes) in its place.
  FlushHeld();
  if (was == Reader::kFollower) {
    // A dispatch thread leaves the role where it is while it runs the handler, and takes it
    // up again after it: a quick handler costs no wake-up of another thread. The loop takes
    // the role over if the handler runs for longer than a moment (see ReadLoop), or a caller
    // takes it at once.
    std::lock_guard<std::mutex> lock(mu_);
    reader_role_ = Reader::kDeferred;
    deferred_at = ++role_gen_;
    role_moved_ = true;
    if (loop_untimed_) role_cv_.notify_all();
    reading_conn = nullptr;
    handed_off = true;
    return HandOff::kHandedFromFollower;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    reader_role_ = Reader::kFollower;
  }
  reading_conn = nullptr;
  if (!run([self] { self->FollowRead(); })) {
    reading_conn = this;
    std::lock_guard<std::mutex> lock(mu_);
    reader_role_ = was;
    return HandOff::kKept;
  }
  handed_off = true;
  return was == Reader::kFollower ? HandOff::kHandedFromFollower : HandOff::kHandedFromLoop;
}

void Conn::FollowRead() {
  reading_conn = this;
  handed_off = false;
  while (role_wanted_count_.load() == 0) {
    const Turn turn = ReadTurn();
    if (std::exchange(handed_off, false)) {
      // This thread has run a handler; it reads on unless another has taken the role.
      const uint64_t at = deferred_at;
      std::lock_guard<std::mutex> lock(mu_);
      if (reader_role_ != Reader::kDeferred || role_gen_ != at || read_end_) return;
      reader_role_ = Reader::kFollower;
      reading_conn = this;
      continue;
    }
    if (turn == Turn::kEnded) break;
  }
  FlushHeld();
  reading_conn = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  HandOnReadingLocked();
}

bool Conn::ReadForCall(const std::shared_ptr<Pending>& p, const Context& ctx) {
  const Conn* outer = std::exchange(reading_conn, this);
  {
    std::lock_guard<std::mutex> lock(p->m);
    p->reading = stream_.get();
    p->reader = std::this_thread::get_id();
  }
  bool spin = answers_quick_.load(std::memory_order_relaxed);
  if (spin && spin_skips_.load(std::memory_order_relaxed) > 0) {
    spin_skips_.fetch_sub(1, std::memory_order_relaxed);
    spin = false;
  }
  if (spin) stream_->SetReadSpin(kAnswerSpin);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(p->m);
      if (p->filled || p->woken) break;
    }
    if (ctx.Done()) break;
    if (ReadTurn() == Turn::kEnded) break;
  }
  // Whoever reads next, the loop or a dispatch thread, sleeps when nothing is there.
  stream_->SetReadSpin(std::chrono::nanoseconds(0));
  {
    std::lock_guard<std::mutex> lock(p->m);
    p->reading = nullptr;
  }
  FlushHeld();
  reading_conn = outer;
  std::lock_guard<std::mutex> lock(mu_);
  HandOnReadingLocked();
  return spin;
}

Status Conn::ReadLoop(const Context& /*ctx*/) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop_running_ = true;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // While the role keeps changing hands (callers that read their answers and call again,
      // dispatch threads that read a request and run its handler), it is left to them and the
      // loop only looks in once a moment; it takes the role back when a whole moment has passed
      // without a change and nobody reads: frames that arrive meanwhile, behind a handler that
      // blocks or after the last call, wait no longer than that. A reader that keeps the role
      // for longer is left alone until it wakes the loop.
      bool ticking = false;
      for (;;) {
        if (read_end_) break;
        const bool free = reader_role_ == Reader::kNone && role_wanted_.empty();
        // The role moved on while the loop did not wait (a follower it has just started may
        // already run a handler): it looks in within a moment, not only at a wake-up.
        if (!ticking && (std::exchange(role_moved_, false) || reader_role_ == Reader::kDeferred)) {
          ticking = true;
        }
        if (free && !ticking) break;
        if (ticking) {
          const uint64_t gen = role_gen_;
          role_cv_.wait_for(lock, kRoleMoment);
          if (read_end_ || role_gen_ != gen) continue;
          if ((reader_role_ == Reader::kNone && role_wanted_.empty()) ||
              reader_role_ == Reader::kDeferred) {
            break;
          }
          ticking = false;
          continue;
        }
        loop_untimed_ = true;
        role_cv_.wait(lock);
        loop_untimed_ = false;
      }
      if (read_end_) {
        loop_running_ = false;
        return *read_end_;
      }
      reader_role_ = Reader::kLoop;
    }
    reading_conn = this;
    handed_off = false;
    // Between frames the role goes to a caller that asks for it.
    while (role_wanted_count_.load() == 0) {
      const Turn turn = ReadTurn();
      if (std::exchange(handed_off, false)) break;
      if (turn == Turn::kEnded) break;
    }
    if (reading_conn == nullptr) continue;  // a follower reads now
    FlushHeld();
    reading_conn = nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    HandOnReadingLocked();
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
    ReportSuppressedLocked(std::exchange(log_suppressed_, 0));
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
