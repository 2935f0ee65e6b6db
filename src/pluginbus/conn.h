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
// Writes: Send() writes on the caller's thread. Enqueue()/Notify() hand an envelope to the
// connection's own bounded queue and writer thread and never block, so that event deliveries
// never wait on a slow peer; a full queue closes the connection. Any failed stream write closes
// the connection.
#ifndef MAVREL_PLUGINBUS_CONN_H_
#define MAVREL_PLUGINBUS_CONN_H_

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
// "pluginbus: event queue full": Enqueue() on a connection whose queue is full (the connection
// is closed).
extern const Error kEventQueueFull;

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

struct ConnOptions {
  // Places of the queue behind Enqueue()/Notify(); a full queue closes the connection.
  size_t event_queue_capacity = 1024;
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

  // Writes one envelope as one frame on the caller's thread, then shows it to the observer
  // ("out"). A failed stream write closes the connection.
  Status Send(const Envelope& env);

  // Runs once, on the writing thread, when this end cuts the connection because the peer does
  // not keep up with it: a write that stalled (kWriteStalled) or a full event queue
  // (kEventQueueFull). It must not block.
  void SetOnCut(std::function<void(const Error&)> fn);

  // Queues an envelope for the connection's writer thread without blocking. kConnClosed on an
  // ended connection; kEventQueueFull (and the connection is closed) when the queue is full.
  Status Enqueue(Envelope env);
  // Enqueue() of an EVENT with the method, the params and the one_way flag.
  Status Notify(std::string method, std::optional<nlohmann::json> params);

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
  // included); then ends the connection (pending calls fail with kConnClosed) and closes the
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

 private:
  struct Pending;
  Conn(std::string id, std::unique_ptr<ByteStream> stream, IncomingCallback on_incoming,
       ConnOptions options);
  void Deliver(Envelope env);
  void EndConnection();
  void WriterLoop();
  void Observe(EnvelopeDirection d, const Envelope& env);
  Status WriteOut(const Envelope& env);
  // Closes the connection as cut (see SetOnCut), with a warning.
  void Cut(const Error& why);

  const std::string id_;
  const std::unique_ptr<ByteStream> stream_;
  FrameReader reader_;
  FrameWriter writer_;
  logging::Logger log_;
  const size_t queue_capacity_;

  mutable std::mutex mu_;
  std::string plugin_id_;                                       // GUARDED_BY(mu_)
  std::map<std::string, std::shared_ptr<Pending>> pending_;     // GUARDED_BY(mu_)
  std::map<std::string, ChunkCallback> streaming_;              // GUARDED_BY(mu_)
  std::map<std::string, CancelFunc> on_cancel_;                 // GUARDED_BY(mu_)
  bool closed_ = false;                                         // GUARDED_BY(mu_)
  IncomingCallback on_incoming_;                                // GUARDED_BY(mu_)
  std::function<void(const Error&)> on_cut_;                    // GUARDED_BY(mu_)
  std::optional<HelloInfo> hello_;                              // GUARDED_BY(mu_)
  bool hello_ready_ = false;                                    // GUARDED_BY(mu_)
  mutable std::condition_variable hello_cv_;
  std::deque<Envelope> queue_;                                  // GUARDED_BY(mu_)
  std::condition_variable queue_cv_;
  bool writer_started_ = false;                                 // GUARDED_BY(mu_)

  std::mutex close_mu_;

  mutable std::shared_mutex observer_mu_;
  EnvelopeObserver observer_;  // GUARDED_BY(observer_mu_)

  std::thread queue_writer_;  // the queue's writer, started on the first Enqueue()
};

// WaitHello on a connection that may be missing: kNilConn for nullptr.
Status WaitHello(const Conn* conn, const Context& ctx);

}  // namespace mavrel::pluginbus

#endif  // MAVREL_PLUGINBUS_CONN_H_
