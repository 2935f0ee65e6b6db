// Conn: one end of the plug-in bus over one byte stream. It reads frames in a loop, matches
// answers to the calls this end made, feeds streamed parts to the calls that take them, fires
// the cancellations the peer sends, and hands every other incoming envelope to one callback
// (the server's dispatch). It also records who the peer is: the bound plug-in id and the
// handshake record with the granted capabilities.
//
// Thread safety: every method is safe for concurrent use. ReadLoop runs on one task; chunk
// callbacks and the "in" observer run on that task and must return promptly (never wait for an
// answer on the same connection). No lock is held while a callback, the observer or a
// cancellation runs. Conns are shared (std::shared_ptr); the connection owns its stream.
//
// Writes: every envelope this end sends (answers, events, calls) is encoded on the caller's
// thread and handed to the connection's one writer: it is written at once when the stream takes
// it without waiting, else queued for the connection's writer thread (started with the
// connection). No caller ever waits on the peer's reading. The queue is bounded by what it
// holds, in bytes; a peer past that bound, or one whose stream takes nothing for the write-stall
// time, is cut: once, by whichever thread meets it first (see SetOnCut). A count of frames
// guards only against floods of empty frames, far above any real burst. What the reading task
// sends while further frames of the peer already wait in its buffer (answers it gives itself)
// is held and written with the answers to those frames, in one write, before the reading task
// next waits for the stream: the peer is woken once for a burst, and no answer waits for
// anything but the frames that had arrived with it.
//
// Reading: one thread at a time reads the stream, the one that holds the reading role. While a
// ReadLoop runs, a caller waiting in Call takes the role and reads until its own answer is in,
// so that the answer needs no hop from another thread; the loop's thread gives the role up
// between frames when a caller asks for it, and takes it back when no caller wants it. A
// caller reading delivers every frame that arrives meanwhile exactly as the loop would (the
// answers of other calls, the peer's requests to the dispatch), and hands the role on to the
// next waiting caller, or back to the loop, the moment its own call is over. Where the owner
// lends threads (SetFollowers), the loop hands the reading to one of them at the first request
// it dispatches; such a thread runs a request's handler itself and reads on after it. While the
// role keeps moving between such threads and callers, the loop only looks in once a moment
// (well under a millisecond), and takes the reading over when nobody has read for that long:
// a handler that blocks, or the end of the calls, holds up the frames behind it no longer.
// While the answers on a connection come within some tens of microseconds, a caller that reads
// looks for its answer that long before it sleeps, so that a quick answer costs no wake-up; a
// look that comes to nothing pauses the looks of the next calls. Only a waiting caller looks.
#ifndef MAVREL_PLUGINBUS_CONN_H_
#define MAVREL_PLUGINBUS_CONN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/logging/logging.h"
#include "src/pluginbus/envelope.h"
#include "src/pluginbus/frame.h"
#include "src/pluginbus/stream.h"

namespace mavrel::pluginbus {

// "pluginbus: connection closed": a call on an ended connection, or one whose connection ended
// while it waited.
extern const Error kConnClosed;
// "pluginbus: nil connection".
extern const Error kNilConn;
// "pluginbus: hello readiness unavailable".
extern const Error kHelloUnavailable;
// "pluginbus: send queue full": the cause of the cut of a peer that does not keep up with what
// is sent to it (the error's text names the bound it passed).
extern const Error kSendQueueFull;
// "pluginbus: connection cut": a send on a connection that this end has cut.
extern const Error kConnCut;

// The peer's handshake record.
struct HelloInfo {
  std::string plugin_id;
  std::string name;
  std::string version;
  int protocol_version = 1;
  Transport transport;
  std::vector<std::string> caps_wanted;   // no empty entries, no repeats, the peer's order
  std::vector<std::string> caps_granted;  // sorted ascending
  std::chrono::seconds heartbeat_interval{30};  // announced, never used
  bool operator==(const HelloInfo&) const = default;
};

enum class EnvelopeDirection { kIn, kOut };
// "in" or "out".
std::string_view DirectionName(EnvelopeDirection d);
using EnvelopeObserver = std::function<void(EnvelopeDirection, const Envelope&)>;

using IncomingCallback = std::function<void(const Envelope&)>;
using ChunkCallback = std::function<void(const Envelope&)>;

// The payload of the error of a call answered with an ERROR: the answer itself, so that callers
// can read its code and retry flag (err.As<ErrorAnswer>()). Deliberately not an EnvelopeError:
// a handler that passes such an error on answers "INTERNAL" unless it wraps its own code.
struct ErrorAnswer {
  Envelope envelope;
};

// What a queued frame costs beyond its text (its string and its place in the queue), in bytes:
// the default frame guard lets no more frames wait than the byte bound would hold at this cost.
inline constexpr size_t kQueuedFrameCost = 64;

struct ConnOptions {
  // What may wait to be written to the peer: bytes (the frames' encoded text). A send past it
  // cuts the connection; one frame is always taken when nothing waits. The frame count is a
  // guard against floods of empty frames, whose bookkeeping costs more than their text: 0
  // sets it from the byte bound (one frame per kQueuedFrameCost bytes of it).
  size_t send_queue_bytes = size_t{32} << 20;
  size_t send_queue_frames = 0;
  // What one frame read from the peer may hold (see FrameReader).
  FrameBounds frame_bounds;
  // The records that one peer's envelopes may put in the process log: so many per interval
  // (the peer's "system.log" and the warnings its envelopes cause, together); the rest are
  // counted and reported as one "plugin.log_suppressed" when the next interval begins with a
  // record and when the connection ends.
  size_t log_records_per_interval = 20;
  std::chrono::nanoseconds log_interval = std::chrono::seconds(10);
  // The logger; default logging::Component("pluginbus.conn"). The "conn" attribute is added.
  std::optional<logging::Logger> log;
};

class Conn {
 public:
  // A connection over `stream` (owned from now on). Nothing is read or written yet.
  // `on_incoming` may be empty (the server sets it on attach).
  static std::shared_ptr<Conn> New(std::string id, std::unique_ptr<ByteStream> stream,
                                   IncomingCallback on_incoming = nullptr,
                                   ConnOptions options = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& ID() const { return id_; }

  void SetPluginID(std::string plugin_id);
  std::string PluginID() const;

  // Stores the handshake record (replacing any earlier one). A non-empty record id becomes the
  // bound id; the first record fires the readiness signal.
  void SetHelloInfo(HelloInfo info);
  // A copy of the record, or nullopt before the handshake.
  std::optional<HelloInfo> Hello() const;
  // Stores the granted capabilities; creates an empty record (without firing the readiness
  // signal) when there is none.
  void SetCapsGranted(std::vector<std::string> caps);
  std::vector<std::string> CapsGranted() const;
  // Whether the granted patterns cover `method` ("*" stands for any run of characters);
  // nullopt before the handshake.
  std::optional<bool> GrantAllows(std::string_view method) const;

  // Waits until the handshake is recorded, or until `ctx` ends (its error). The end of the
  // connection does not end the wait.
  Status WaitHello(const Context& ctx) const;

  void SetEnvelopeObserver(EnvelopeObserver observer);
  // Replaces the incoming callback (used by the server on attach).
  void SetIncoming(IncomingCallback on_incoming);

  // Registers the cancellation of a peer's request being handled; ignored for an empty id.
  void SetCancelHandler(const std::string& request_id, CancelFunc cancel);
  // Removes that registration (the handling ended).
  void RemoveCancelHandler(const std::string& request_id);

  // Encodes one envelope and hands it to the connection's writer (see the top of this file);
  // never waits on the peer. Then shows it to the observer ("out"). Errors: the encoding's and
  // the frame-too-large error (nothing sent), kConnClosed on an ended connection, kConnCut on
  // a cut one, or the bound passed (the send cuts the connection). A stream that fails later
  // ends the connection.
  Status Send(const Envelope& env);

  // Runs once when this end cuts the connection because the peer does not keep up with it: a
  // write that stalled (kWriteStalled) or a send past the queue's bounds (kSendQueueFull). It
  // runs on the connection's writer thread, after the connection has ended, and may take its
  // time (it holds up nothing but that thread); it must not wait for this connection's writer.
  void SetOnCut(std::function<void(const Error&)> fn);
  // The cause of the cut, once cut.
  std::optional<Error> CutError() const;

  // Send() of an envelope that the caller no longer needs.
  Status Enqueue(Envelope env);
  // Send() of an EVENT with the method, the params and the one_way flag.
  Status Notify(std::string method, std::optional<nlohmann::json> params);

  // The peer's share of the process log (ConnOptions): true when one more record may be
  // written now; false counts it as left out. AdmitRecord() consumes a place, RecordsLeft()
  // only looks (for a cheap refusal before any work).
  bool AdmitRecord();
  bool RecordsLeft();

  // Frames waiting for the writer and their bytes (for tests and reports).
  size_t QueuedFrames() const;
  size_t QueuedBytes() const;

  // Sends a REQUEST and waits for its answer. A timeout of zero or less adds no deadline.
  // Errors: kConnClosed; the write error; the context's error (a CANCEL is sent to the peer);
  // for an ERROR answer "<code>: <message>" with an ErrorAnswer payload.
  Result<Envelope> Call(const Context& ctx, std::string method,
                        std::optional<nlohmann::json> params,
                        std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));
  // As Call; streamed EVENTs whose "reply_to" is this call's id go to `on_chunk` (on the reading
  // task) and have all been delivered before it returns.
  Result<Envelope> CallStream(const Context& ctx, std::string method,
                              std::optional<nlohmann::json> params,
                              std::chrono::nanoseconds timeout, ChunkCallback on_chunk);

  // Reads and delivers frames until the stream ends or fails (a malformed or oversize frame
  // included; a frame refused for its bounds is answered, when it is a request, with a
  // "VALIDATION_ERROR" that names the bound, and reading goes on); then ends the connection (pending calls fail with kConnClosed) and closes the
  // writing side of the stream. `ctx` is not consulted. Returns the read error, or OK at a
  // clean end of stream.
  Status ReadLoop(const Context& ctx);

  // Ends the connection and closes the stream's writing side (reading goes on until the peer
  // ends). Idempotent; returns the stream's close error.
  Status Close();
  // Close() and, in addition, stops a running ReadLoop (used when the owner goes away).
  void Abort();

  // True once the connection has ended.
  bool closed() const;

  // Replaces the incoming callback by one that takes the envelope by value with an estimate of
  // the memory it holds (the frame's bytes and its values); used by the server's dispatch.
  using Dispatch = std::function<void(Envelope env, size_t bytes)>;
  void SetDispatch(Dispatch dispatch);

  // Runs on the reading task for every incoming REQUEST and EVENT before the observer sees it;
  // true takes the envelope (answered with SendUnobserved, or dropped): it is neither shown to
  // the observer nor delivered, and costs no more than its frame. Used by the server for what it
  // answers at once (a request past the peer's share of the log). Must return promptly.
  using Intercept = std::function<bool(const Envelope& env)>;
  // With `wants`, a frame whose kind and subject it wants is first offered to the intercept as
  // read from the frame's head (EnvelopeHeadReader: without params and result), before the
  // frame is decoded: what it takes costs a look over the frame's text and no more. `wants`
  // must be cheap; a frame it does not want, or whose head cannot be read alone, is decoded
  // and offered whole, as without it.
  using InterceptWants = std::function<bool(std::string_view kind, std::string_view method)>;
  void SetIntercept(Intercept intercept, InterceptWants wants = nullptr);
  // Send() without showing the envelope to the observer: the answer to an envelope an intercept
  // took, which the observer did not see either.
  Status SendUnobserved(const Envelope& env);

  // Where the reading role may be handed to a thread of the owner's: `run` starts a job on one
  // (false when it cannot). Used by the server, whose dispatch threads read in turn.
  using RunFollower = std::function<bool(std::function<void()>)>;
  void SetFollowers(RunFollower run);
  // Called by the dispatch on the thread that reads (inside the delivery of an envelope), before
  // it runs a handler that may block. kHandedFromFollower: this thread is one the owner lent; it
  // may run the handler now, and reads on after it unless the loop has taken the reading over
  // meanwhile (see the top of this file). kHandedFromLoop: this thread is the ReadLoop's, which
  // must not block: the reading went to a new follower (SetFollowers), and the handler goes to
  // a thread as usual. kKept: nothing changed (no follower could be started, or a caller
  // reads).
  enum class HandOff { kKept, kHandedFromLoop, kHandedFromFollower };
  HandOff HandOffReading();

 private:
  struct Pending;
  // Who holds the reading role.
  // kDeferred: nobody reads; the dispatch thread that read last runs a handler and takes the
  // role up again after it, unless the loop or a caller has taken it.
  enum class Reader { kNone, kLoop, kFollower, kDeferred, kCaller };
  // What one turn of reading came to.
  enum class Turn { kDelivered, kWoken, kEnded };
  // Reads and delivers one frame as the holder of the reading role; at the end of the stream
  // ends the connection and records the result for the loop.
  Turn ReadTurn();
  // Reads, holding the role, until the call of `p` is over; then hands the role on. True when
  // its reads looked for input before they slept (see kAnswerSpin).
  bool ReadForCall(const std::shared_ptr<Pending>& p, const Context& ctx);
  // Hands the role to the first waiting caller, or frees it for the loop.
  void HandOnReadingLocked();
  // Reads as the follower that the role was handed to (see HandOffReading).
  void FollowRead();
  Conn(std::string id, std::unique_ptr<ByteStream> stream, IncomingCallback on_incoming,
       ConnOptions options);
  void Deliver(Envelope env, size_t bytes);
  void AnswerRefused(const Error& err);
  void EndConnection();
  void WriterLoop();
  void Observe(EnvelopeDirection d, const Envelope& env);
  bool Intercepted(const Envelope& env);
  // The frame offered from its head (see SetIntercept): 1 taken, 0 declined, -1 not offered.
  // `*consumed` tells whether `head` has been read to its end (else the decoding reads on).
  int InterceptedHead(EnvelopeHeadReader& head, bool* consumed);
  Status Push(std::string frame);
  // Writes what the reading task holds (see the top of this file).
  void FlushHeld();
  // A write of the stream failed: a stall cuts, a peer that has gone ends the connection.
  void WriteFailed(const Error& err);
  // Ends the connection as cut (see SetOnCut), with one warning. False when it had ended.
  bool Cut(const Error& why);
  void RunOnCut();
  void ReportSuppressedLocked(uint64_t records);

  const std::string id_;
  const std::unique_ptr<ByteStream> stream_;
  FrameReader reader_;
  logging::Logger log_;
  const size_t queue_frames_;
  const size_t queue_bytes_;
  std::weak_ptr<Conn> self_;

  mutable std::mutex mu_;
  std::string plugin_id_;                                       // GUARDED_BY(mu_)
  std::map<std::string, std::shared_ptr<Pending>> pending_;     // GUARDED_BY(mu_)
  std::map<std::string, ChunkCallback> streaming_;              // GUARDED_BY(mu_)
  std::map<std::string, CancelFunc> on_cancel_;                 // GUARDED_BY(mu_)
  bool closed_ = false;                                         // GUARDED_BY(mu_)
  IncomingCallback on_incoming_;                                // GUARDED_BY(mu_)
  Dispatch dispatch_;                                           // GUARDED_BY(mu_)
  // Shared, so that each frame takes it with a count instead of a copy of the callback.
  std::shared_ptr<const Intercept> intercept_;                  // GUARDED_BY(mu_)
  std::shared_ptr<const InterceptWants> intercept_wants_;       // GUARDED_BY(mu_)
  std::function<void(const Error&)> on_cut_;                    // GUARDED_BY(mu_)
  std::optional<Error> cut_;                                    // GUARDED_BY(mu_)
  std::optional<HelloInfo> hello_;                              // GUARDED_BY(mu_)
  bool hello_ready_ = false;                                    // GUARDED_BY(mu_)
  mutable std::condition_variable hello_cv_;
  // The writer: encoded frames in order; the thread that holds `writing_` is the only one on
  // the stream's writing side. `queued_bytes_` counts a frame until it has been written.
  std::deque<std::string> queue_;                               // GUARDED_BY(mu_)
  size_t queued_bytes_ = 0;                                     // GUARDED_BY(mu_)
  bool writing_ = false;                                        // GUARDED_BY(mu_)
  std::condition_variable queue_cv_;
  // The peer's share of the log.
  const size_t log_per_interval_;
  const std::chrono::nanoseconds log_interval_;
  std::chrono::steady_clock::time_point log_window_start_{};    // GUARDED_BY(mu_)
  bool log_window_started_ = false;                             // GUARDED_BY(mu_)
  size_t log_logged_ = 0;                                       // GUARDED_BY(mu_)
  uint64_t log_suppressed_ = 0;                                 // GUARDED_BY(mu_)

  std::mutex close_mu_;

  mutable std::shared_mutex observer_mu_;
  EnvelopeObserver observer_;  // GUARDED_BY(observer_mu_)

  std::thread writer_;  // started by New()

  // Used by the holder of the reading role alone: whether it holds what it sends, and what it
  // holds.
  bool hold_ = false;
  std::string held_;

  // The reading role (see the top of this file).
  Reader reader_role_ = Reader::kNone;                // GUARDED_BY(mu_)
  bool loop_running_ = false;                         // GUARDED_BY(mu_)
  std::deque<std::shared_ptr<Pending>> role_wanted_;  // GUARDED_BY(mu_)
  std::optional<Status> read_end_;                    // GUARDED_BY(mu_)
  RunFollower run_follower_;                          // GUARDED_BY(mu_)
  bool role_moved_ = false;    // GUARDED_BY(mu_): freed by a caller, or left in place
  // while a handler runs, since the loop last looked
  bool loop_untimed_ = false;  // GUARDED_BY(mu_): the loop waits for a wake-up
  uint64_t role_gen_ = 0;      // GUARDED_BY(mu_): counts the times the role changed hands
  std::condition_variable role_cv_;
  // The count of role_wanted_, read by the loop between frames without the lock.
  std::atomic<size_t> role_wanted_count_{0};
  // Whether the last call's answer came quickly enough for the next caller to look for its
  // own before it sleeps.
  std::atomic<bool> answers_quick_{false};
  // After a look in vain: how many of the next calls go without one, and how many the last
  // pause held.
  std::atomic<int> spin_skips_{0};
  std::atomic<int> spin_pause_{0};
};

// Lets an owner end the callbacks it hands to connections (SetOnCut) before it goes away: they
// run on the connections' threads, which the owner does not join. Enter() is false once Close()
// was called; Close() waits for the callbacks inside. Shared (std::shared_ptr) with them.
class CallbackGate {
 public:
  bool Enter();
  void Leave();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // GUARDED_BY(mu_)
  int inside_ = 0;       // GUARDED_BY(mu_)
};

// True when `pattern` covers the whole of `text`; "*" stands for any run of characters (the
// server's MatchGlob).
bool MatchGrant(std::string_view pattern, std::string_view text);

// WaitHello on a connection that may be missing: kNilConn for nullptr.
Status WaitHello(const Conn* conn, const Context& ctx);

}  // namespace mavrel::pluginbus

#endif  // MAVREL_PLUGINBUS_CONN_H_
