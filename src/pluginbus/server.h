// Server: the host's side of the plug-in bus for many connections. It keeps the subject
// handlers, attaches connections and runs their read loops, dispatches every incoming REQUEST
// and EVENT to its subject's handler (each in a task of its own), answers REQUESTs, performs
// the built-in handshake "system.hello" and admits subjects per connection by the capability
// patterns granted at the handshake.
//
// Thread safety: all methods are safe for concurrent use; handlers, the authorizer and the
// disconnect callbacks run outside the server's lock, concurrently with each other. The server
// owns the tasks it starts: destroying it aborts every attached connection and joins them.
// Dispatch threads are reused from envelope to envelope (WorkerPool), never shared between
// servers, and shared fairly between the connections (ServerOptions); they also read the
// connections in turn, and the one that read a request runs its handler (see Conn's reading).
// The handshake of a connection never waits behind requests, its own or others'.
#ifndef MAVREL_PLUGINBUS_SERVER_H_
#define MAVREL_PLUGINBUS_SERVER_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/lifeline.h"
#include "src/base/task.h"
#include "src/logging/logging.h"
#include "src/pluginbus/conn.h"
#include "src/pluginbus/envelope.h"
#include "src/pluginbus/payload.h"
#include "src/pluginbus/worker_pool.h"

namespace mavrel::pluginbus {

inline constexpr std::string_view kSubjectHello = "system.hello";
inline constexpr std::string_view kServerVersion = "mavrel-core";
inline constexpr int kProtocolVersion = 1;
inline constexpr int kHeartbeatIntervalSeconds = 30;

// Serves one subject. `conn` may be nullptr only in direct calls from tests. The value (may be
// nullopt: the RESPONSE then has no "result") becomes the answer's result; an error with an
// EnvelopeError in its chain answers with that code, any other error with "INTERNAL".
using SubjectHandler = std::function<Result<std::optional<nlohmann::json>>(
    const Context& ctx, const std::shared_ptr<Conn>& conn, const Envelope& env)>;

// Params of "system.hello".
struct HelloRequest {
  std::string plugin_id;
  std::string name;
  std::string version;
  int64_t protocol_version = 0;
  Transport transport;
  std::vector<std::string> caps_wanted;    // "caps_want"
  std::vector<std::string> caps_provides;  // decoded and ignored
};
void DecodeFields(FieldReader& r, HelloRequest* req);
// The JSON form (as a peer sends it): plugin_id always, the rest only when not empty.
nlohmann::json ToJSON(const HelloRequest& req);

// Result of "system.hello".
struct HelloResponse {
  int64_t protocol_version = kProtocolVersion;
  std::string server_version = std::string(kServerVersion);
  std::string server_time;  // UTC RFC 3339 with up to nine fraction digits
  std::vector<std::string> caps_granted;
  int64_t heartbeat_interval = kHeartbeatIntervalSeconds;
  int64_t max_frame_bytes = kMaxFrameBytes;
};
void DecodeFields(FieldReader& r, HelloResponse* resp);
nlohmann::json ToJSON(const HelloResponse& resp);

// Decides the grant of a connection at its handshake: the capability patterns granted, or an
// error that refuses the handshake (an EnvelopeError keeps its code, others answer "INTERNAL").
using CapabilityAuthorizer = std::function<Result<std::vector<std::string>>(
    const Context& ctx, const HelloRequest& req, const std::shared_ptr<Conn>& conn)>;

using DisconnectCallback = std::function<void(const std::shared_ptr<Conn>& conn)>;

// Runs on a connection's reading task before an envelope of its subject is shown to the
// connection's observer and dispatched, for what can be answered at once without a dispatch
// thread (a request past a peer's share, say), once the subject is known to have a handler and
// to be granted to the peer: a value answers a REQUEST with it and ends there (an EVENT just
// ends), neither the envelope nor its answer being shown to the observer, so that it costs
// little more than its frame; nullopt shows and dispatches the envelope as usual. It must
// return promptly and never wait. It decides from the subject, the ids, the metadata and the
// connection: the envelope it is given may be read from the frame's head alone, without its
// params (see Conn::SetIntercept), and then the frame is decoded only if it declines.
using InlineHandler = std::function<std::optional<std::optional<nlohmann::json>>(
    const std::shared_ptr<Conn>& conn, const Envelope& env)>;

// True when `pattern` covers the whole of `text`; "*" stands for any run of characters. A "*"
// in the text is first taken as an ordinary character where the pattern has one.
bool MatchGlob(std::string_view pattern, std::string_view text);

struct ServerOptions {
  // Source of the handshake's server time. Not owned; default Clock::Real().
  Clock* clock = nullptr;
  // Default logging::Component("pluginbus.server").
  std::optional<logging::Logger> log;
  // Dispatch threads kept parked between envelopes; this only bounds how many idle threads
  // wait for the next envelope.
  size_t max_parked_dispatchers = 16;
  // Dispatch threads shared by the connections. A connection may run at most its fair share of
  // them at once: this cap divided by the number of connections that have envelopes running or
  // waiting, but never less than `reserved_dispatchers_per_conn`, which every connection may
  // always run, even when the shared threads are all taken by others.
  size_t max_dispatchers = 256;
  size_t reserved_dispatchers_per_conn = 4;
  // Envelopes beyond a connection's share wait in its own queue of this many places; beyond
  // that a request is answered at once with "OVERLOADED" "busy" (retryable) and an event is
  // dropped. One connection's load thus never refuses another's.
  size_t max_queued_per_conn = 256;
  // What a connection's envelopes, running and waiting, may hold in memory at once (see
  // FrameMemoryBytes, from the frame's length and its count of values). Beyond it a request is
  // answered at once with "OVERLOADED" and a text that names the bound (retryable), and an event
  // is dropped; one envelope is always taken when the connection holds none (the frame bounds
  // of the connection bound that one).
  size_t max_held_bytes_per_conn = size_t{64} << 20;
  // How long the destructor waits for cancelled handlers before it says which are still
  // running; it goes on waiting after that.
  std::chrono::milliseconds handler_wait = std::chrono::seconds(10);
};

class Server {
 public:
  // A server whose handler table already holds "system.hello".
  static std::unique_ptr<Server> New(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers a handler under an exact subject or a pattern with "*"; replaces an earlier one.
  void Handle(std::string key, SubjectHandler handler);
  // Registers the handler of an exact subject that the connection's reading task runs itself,
  // without a hop to a dispatch thread: for handlers that answer from what they hold, never
  // block and never wait for a peer. Everything else is as for Handle (the grant, the
  // observer, the connection's shares: a request beyond them waits and runs on a dispatch
  // thread). Replaces an earlier handler of the subject.
  void HandleOnReader(std::string subject, SubjectHandler handler);
  // Registers the inline step of an exact subject (see InlineHandler); replaces an earlier one.
  void HandleInline(std::string subject, InlineHandler handler);
  // Installs or replaces the authorizer; an empty one switches to open mode (every subject
  // before the handshake, and the handshake grants what the peer asks for).
  void SetAuthorizer(CapabilityAuthorizer authorizer);
  // Attaches `conn` and starts its reading task. When `ctx` ends the connection is closed.
  void AttachConn(const Context& ctx, const std::shared_ptr<Conn>& conn);
  // Removes the connection with that id and closes it; nothing for an unknown id.
  void DetachConn(const std::string& id);
  // Appends a callback run (in registration order) when an attached connection's read loop
  // ends; an empty callback is ignored.
  void OnDisconnect(DisconnectCallback callback);
  // The ids of the attached connections, in no particular order.
  std::vector<std::string> Conns() const;
  // The attached connection with that id, or nullptr.
  std::shared_ptr<Conn> GetConn(const std::string& id) const;

  // Whether `conn` may call the envelope's subject (see the handshake's grant rules).
  bool Authorized(const Envelope* env, const Conn* conn) const;
  // Dispatches one incoming envelope as the reading task would (answers go to `conn`).
  void TEST_Dispatch(const Context& ctx, const std::shared_ptr<Conn>& conn, const Envelope& env);

 private:
  struct Lane;
  struct Job;
  explicit Server(ServerOptions options);
  // Runs the envelope now, queues it in its connection's lane, or refuses it (the lane's queue
  // is full): never blocks the reading task.
  void Submit(const std::shared_ptr<Lane>& lane, Envelope env, size_t bytes);
  // Starts `job` on a dispatch thread; undoes its accounting when no thread can take it.
  void Start(Job job);
  // The dispatch thread's loop: runs a job, then the next one that may start, if any.
  void RunJobs(Job job);
  // Runs a job on the connection's reading task; what may start after it goes to threads.
  void RunOnReader(Job job);
  // Ends the accounting of a job that has run; the jobs that may start now go to `more`, the
  // first of them to `next` when it is given.
  void Finished(const Job& job, std::optional<Job>* next, std::vector<Job>* more);
  bool CanStartLocked(const Lane& lane) const;
  void CountStartLocked(Lane& lane);
  void UpdateActiveLocked(Lane& lane);
  std::optional<Job> NextJobLocked();
  void DropLane(const Conn* conn);
  // The inline step of the connection's reading task (see InlineHandler); true when it took
  // the envelope.
  bool Intercept(const std::shared_ptr<Lane>& lane, const Envelope& env);
  // `on_reader` (when given) tells whether the reading task runs the handler itself.
  std::optional<SubjectHandler> Lookup(const std::string& subject, bool* on_reader = nullptr) const;
  void Dispatch(const Context& ctx, const std::shared_ptr<Conn>& conn, const Envelope& env);
  // Dispatch with the subject's handler already found and the subject admitted.
  void Run(const Context& ctx, const std::shared_ptr<Conn>& conn, const Envelope& env,
           const SubjectHandler& handler, bool on_reader = false);
  // A warning caused by one of the connection's envelopes, within the peer's share of the log.
  void PeerWarn(const std::shared_ptr<Conn>& conn, std::string_view message,
                std::vector<logging::Attr> attrs);
  void FireDisconnect(const std::shared_ptr<Conn>& conn);
  Result<std::optional<nlohmann::json>> HandleHello(const Context& ctx,
                                                    const std::shared_ptr<Conn>& conn,
                                                    const Envelope& env);

  Clock* const clock_;
  const logging::Logger log_;

  mutable std::shared_mutex mu_;
  std::map<std::string, SubjectHandler> handlers_;        // GUARDED_BY(mu_)
  std::set<std::string, std::less<>> on_reader_;          // GUARDED_BY(mu_): exact subjects
  std::map<std::string, InlineHandler, std::less<>> inline_handlers_;  // GUARDED_BY(mu_)
  std::map<std::string, std::shared_ptr<Conn>> conns_;    // GUARDED_BY(mu_)
  std::vector<DisconnectCallback> on_disconnect_;         // GUARDED_BY(mu_)
  CapabilityAuthorizer authorizer_;                       // GUARDED_BY(mu_)

  const size_t max_dispatchers_;
  const size_t reserved_per_conn_;
  const size_t max_queued_per_conn_;
  const size_t max_held_bytes_per_conn_;
  // Dispatch state: per connection its lane, the lanes with waiting envelopes in the order in
  // which they are served, and the counts the fair share is taken from.
  std::mutex dispatch_mu_;
  std::map<const Conn*, std::shared_ptr<Lane>> lanes_;  // GUARDED_BY(dispatch_mu_)
  std::deque<std::shared_ptr<Lane>> waiting_;          // GUARDED_BY(dispatch_mu_)
  size_t running_ = 0;        // GUARDED_BY(dispatch_mu_): envelopes running under the shares
  size_t active_lanes_ = 0;   // GUARDED_BY(dispatch_mu_): lanes with envelopes running or waiting
  bool dispatch_stopped_ = false;  // GUARDED_BY(dispatch_mu_)

  // The handlers running now, each under its subject: the destructor, having cancelled them,
  // waits for them (saying past its bound which ones are still inside) before anything they
  // may reach goes away.
  const std::shared_ptr<Lifeline> handlers_life_ = Lifeline::Make();
  std::chrono::milliseconds handler_wait_;
  // Reading tasks, and the dispatch threads of incoming envelopes. Both are stopped by the
  // destructor before the fields their tasks use go away.
  TaskGroup tasks_;
  WorkerPool dispatchers_;
};

}  // namespace mavrel::pluginbus

#endif  // MAVREL_PLUGINBUS_SERVER_H_
