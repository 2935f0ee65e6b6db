// HttpServer: the runtime's HTTP server (control API, ingest, platform callbacks, test fakes).
//
// A server listens on one address (on each address of a host name, all on one port; "localhost"
// is the loopback address of each family) and runs handlers on a pool of threads. Handlers are plain
// synchronous functions that fill a ServerResponse; a handler may instead stream its body in
// chunks (server-sent events), or take the connection over as a WebSocket. HttpRouter maps
// method and path patterns to handlers and runs a middleware chain around them.
//
//   HttpRouter router;
//   router.Get("/api/chains/{id}", [](ServerRequest& req, ServerResponse& resp) {
//     WriteJSON(resp, 200, {{"id", req.Param("id")}});
//   });
//   MAVREL_ASSIGN_OR_RETURN(auto server, HttpServer::New({.port = 0}, router.Handler()));
//   MAVREL_RETURN_IF_ERROR(server->Start());
//   ... server->port() ...
//   server->Stop(std::chrono::seconds(5));
//
// Thread safety: HttpServer's methods are safe from any thread. A router is set up before the
// server starts and only read afterwards. ServerRequest and ServerResponse belong to the one
// handler call; ServerResponse::Write may also be called from other threads while the handler
// runs. WebSocketSession is safe for concurrent use.
#ifndef MAVREL_BASE_HTTP_SERVER_H_
#define MAVREL_BASE_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"  // HttpHeaders

namespace mavrel {

class WebSocketSession;

// One request as a handler sees it.
struct ServerRequest {
  std::string method;
  std::string path;       // percent-decoded
  std::string raw_query;  // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  HttpHeaders headers;
  std::string body;
  std::string remote_address;  // "ip:port"
  std::map<std::string, std::string, std::less<>> params;  // from the route pattern
  // Cancelled when the server stops and the grace time has run out; long handlers wait on it.
  Context context = Context::Background();

  // The route parameter, or "".
  std::string Param(std::string_view name) const;
  // The first value of the query parameter, or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  std::vector<std::string> QueryValues(std::string_view name) const;
  // True for a WebSocket upgrade request (GET with "Upgrade: websocket").
  bool IsWebSocketUpgrade() const;
};

namespace http_internal {
class ResponseSink;
}

// What a handler answers. Either fill status, headers and body and return (the server writes
// it after the handler returns), or stream: StartStream() sends status and headers at once and
// each Write() sends one chunk; the response ends when the handler returns.
class ServerResponse {
 public:
  int status = 200;
  HttpHeaders headers;
  std::string body;

  // Sends status and headers now (chunked transfer); later bytes go out through Write().
  Status StartStream();
  // Sends one chunk at once (starting the stream if needed). Fails once the peer is gone.
  Status Write(std::string_view chunk);
  // Drops the connection without ending the response (a fake peer that dies mid-stream).
  void Abort();
  bool streaming() const;

  // Takes the connection over as a WebSocket once the handler returns (the request must be an
  // upgrade request); `on_open` runs with the session before any message is read.
  void AcceptWebSocket(std::function<void(std::shared_ptr<WebSocketSession>)> on_open);

 private:
  friend class http_internal::ResponseSink;
  http_internal::ResponseSink* sink_ = nullptr;
  std::function<void(std::shared_ptr<WebSocketSession>)> ws_open_;
};

using HttpHandler = std::function<void(ServerRequest&, ServerResponse&)>;
// A middleware runs around the rest of the chain; it calls `next` to go on, or answers itself.
using HttpMiddleware =
    std::function<void(ServerRequest&, ServerResponse&, const HttpHandler& next)>;

// What Send and SendBinary answer when the peer has left more than the server's
// websocket_send_queue_bytes waiting: the frames still queued are dropped and the session closes
// with 1013 "send queue full".
extern const Error kWebSocketQueueFull;  // "websocket send queue full"
// What StartStream answers beyond the server's max_streams ("too many open streams"); the
// client is then answered 503 with that text, whatever the handler wrote.
extern const Error kTooManyStreams;

// The server side of a WebSocket connection. Send, SendBinary and Close queue the frame and
// return at once; frames go out in order. The queue is bounded (kWebSocketQueueFull). Callbacks
// run on the connection's own thread, one at a time; set them in the open callback.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  // Fails once the session is closed or closing (kWebSocketClosed), and on the frame that
  // overflows the queue (kWebSocketQueueFull).
  virtual Status Send(std::string text) = 0;
  virtual Status SendBinary(std::string data) = 0;
  // Sends a close frame after the frames already queued.
  virtual void Close(int code = 1000, std::string reason = "") = 0;
  // `binary` tells a binary message from a text one.
  virtual void OnMessage(std::function<void(std::string_view data, bool binary)> fn) = 0;
  // Runs once when the connection has ended, whichever side ended it.
  virtual void OnClose(std::function<void()> fn) = 0;
  virtual bool closed() const = 0;
  virtual const std::string& remote_address() const = 0;
};

// Maps method and path patterns to handlers. A pattern is a path of segments: a literal, a
// parameter "{name}" (one non-empty segment), or as last segment a wildcard "{name...}" or
// "*" (parameter "*") that takes the rest of the path (zero or more segments). The most specific match wins (literal
// before parameter before wildcard, segment by segment); HEAD is served by a GET route.
// Not synchronised: set it up before serving.
class HttpRouter {
 public:
  HttpRouter();
  // `method` empty matches every method.
  void Handle(std::string method, std::string_view pattern, HttpHandler handler);
  void Get(std::string_view pattern, HttpHandler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, HttpHandler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, HttpHandler h) { Handle("PUT", pattern, std::move(h)); }
  void Delete(std::string_view pattern, HttpHandler h) { Handle("DELETE", pattern, std::move(h)); }
  void Patch(std::string_view pattern, HttpHandler h) { Handle("PATCH", pattern, std::move(h)); }
  // A GET route that takes upgrade requests over as WebSockets; other requests get 400.
  void HandleWebSocket(
      std::string_view pattern,
      std::function<void(const ServerRequest&, std::shared_ptr<WebSocketSession>)> on_open);
  // Middlewares run in the order added, the first outermost, around every request (the
  // not-found and method-not-allowed answers included).
  void Use(HttpMiddleware middleware);
  // Defaults: 404 "404 page not found", 405 "Method Not Allowed" with an "Allow" header.
  void SetNotFound(HttpHandler handler);
  void SetMethodNotAllowed(HttpHandler handler);

  // Runs the middleware chain and the matching handler.
  void Serve(ServerRequest& req, ServerResponse& resp) const;
  // A handler that serves through this router, which must outlive it.
  HttpHandler Handler() const;

 private:
  struct Segment {
    enum Kind { kLiteral, kParam, kWildcard } kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    HttpHandler handler;
  };
  void Dispatch(ServerRequest& req, ServerResponse& resp) const;
  void RunChain(size_t i, ServerRequest& req, ServerResponse& resp) const;

  std::vector<Route> routes_;
  std::vector<HttpMiddleware> middlewares_;
  HttpHandler not_found_;
  HttpHandler method_not_allowed_;
};

// What a server reports when slow or surplus clients lost their connections.
struct HttpShedReport {
  std::string address;    // the listener, "host:port"
  size_t shed = 0;        // closed to make room beyond max_connections, or refused there
  size_t timed_out = 0;   // closed because their request's head or body did not come in time
  size_t accept_failed = 0;  // accepts that failed (out of descriptors and the like)
  size_t streams_refused = 0;  // streams answered 503 beyond max_streams
  size_t open = 0;        // connections open when reported
  size_t limit = 0;       // max_connections in force
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port (see HttpServer::port())
  // Pool threads. A handler holds its thread until it returns (a stalling fake peer too).
  int threads = 4;
  size_t max_header_bytes = 1 << 20;  // larger headers: 431
  size_t max_body_bytes = 32 << 20;   // larger bodies: 413
  // Time to read one request's head (also the idle time allowed between requests on a
  // kept-alive connection). A client that has not sent its head by then loses the
  // connection. Zero: no limit.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(5)};
  // Time to read a body, and to write an answer: this much, and one second more for each
  // `min_transfer_bytes_per_second` bytes of it (a chunked body counts as max_body_bytes, its
  // size being unknown up front). Zero: no limit.
  std::chrono::milliseconds read_body_timeout{std::chrono::seconds(10)};
  size_t min_transfer_bytes_per_second = 64 << 10;
  // Connections open at once, WebSocket sessions included. A new connection beyond it closes
  // the one that has waited longest for its request (half-sent or idle); when every
  // connection is busy, the new one is closed instead. Zero: a quarter of the process's soft
  // descriptor limit at Start (at least 16, at most 4096), so that a few listeners together
  // stay below it.
  size_t max_connections = 0;
  // Long-lived streams open at once: WebSocket sessions and streamed (chunked) answers. They
  // count as connections too but are never shed, so they may take only part of them; a stream
  // beyond this is answered 503 "too many open streams" (a WebSocket instead of its upgrade).
  // Zero: half of max_connections (at least 1).
  size_t max_streams = 0;
  // Of those, the streams one client may hold, so that a client that opens streams and never
  // reads them leaves the others room; beyond it, the same 503. A client is the peer's address
  // as the socket has it (forwarding headers are the client's own words); for a loopback peer,
  // which every program on this machine shares, it is also the request's "User-Agent" and
  // "Origin", which tell a browser's console from a script. (The control API's one token is
  // the same for both, so it would tell nothing.) Zero: a quarter of max_streams (at least 1).
  size_t max_streams_per_client = 0;
  // Hears of the connections closed against their clients' will (see HttpShedReport): at
  // most one call per `shed_report_interval`, with the counts since the last one, on one of
  // the server's threads. It must not block.
  std::function<void(const HttpShedReport&)> on_shed;
  std::chrono::milliseconds shed_report_interval{std::chrono::seconds(10)};
  // Bytes a WebSocket session may hold in frames not yet written (beyond the one being
  // written). A peer that falls further behind is closed with 1013; one that does not read the
  // close frame within 5 s loses the connection.
  size_t websocket_send_queue_bytes = 4 << 20;
};

// An HTTP/1.1 server on an Asio thread pool. Thread-safe.
class HttpServer {
 public:
  static Result<std::unique_ptr<HttpServer>> New(HttpServerOptions options, HttpHandler handler);
  // Stops with no grace time if still running.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address and starts serving; fails when the address cannot be bound.
  Status Start();
  // Closes the listener, lets requests in flight finish for up to `grace`, then cancels the
  // requests' contexts and closes every connection. WebSocket sessions are sent a close
  // frame (1001, going away) at once and their connections closed within a second, whether
  // the peer answers the close or not: an open stream does not hold the stop, and is not
  // counted as a request in flight. Returns once the pool threads have ended:
  // kDeadlineExceeded when connections were still open when the grace time ran out (they are
  // closed all the same), else OK; OK too when the server was not running.
  // REQUIRES: handlers return once their request context is cancelled; not called from a
  // handler (it waits for the pool threads).
  Status Stop(std::chrono::milliseconds grace);
  // The first step of Stop, for a caller with its own goodbyes to say before it waits: from
  // here on no request is taken (the listener closes, a connection waiting for its next
  // request is shut, one whose request runs is answered with "Connection: close") and
  // WebSocket sessions are sent their close frame. A client told that the server goes away
  // finds it gone when it looks. Does nothing when the server is not running.
  void StopTaking();

  // The bound port (after Start).
  int port() const;
  // "http://host:port" (after Start).
  std::string URL() const;

  class Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The words of the database's location and login (host, user, password, the URL itself), set
// once at start: an answer to a caller never carries them, though the log does.
void SetHiddenFromCallers(std::vector<std::string> words);
// The text of a failure answer (status 500 and above) as a caller may see it: a failure to
// reach the database becomes "database unavailable", and the words set above are replaced by
// "[redacted]". Texts of other statuses are returned as they are.
std::string ErrorTextForCaller(int status, std::string_view text);

// Writes `value` as the JSON body ("Content-Type: application/json; charset=utf-8").
void WriteJSON(ServerResponse& resp, int status, const nlohmann::json& value);
// Writes a plain-text error the usual way: "text/plain; charset=utf-8", the text and "\n".
void WriteError(ServerResponse& resp, int status, std::string_view text);
// Parses the request body as JSON.
Result<nlohmann::json> ReadJSON(const ServerRequest& req);

// One file of an embedded tree; `data` must outlive the handler (static storage).
struct EmbeddedFile {
  std::string_view data;
  std::string content_type;  // empty: guessed from the file name
};
// Path inside the tree, without a leading "/" ("index.html", "static/js/app.js").
using EmbeddedFiles = std::map<std::string, EmbeddedFile, std::less<>>;

struct StaticFileOptions {
  // Removed from the request path before the look-up ("/ui" serves "/ui/app.js" as "app.js").
  std::string strip_prefix;
  // The page of a directory.
  std::string index = "index.html";
  // Unknown paths are answered with the index page (single-page applications).
  bool spa_fallback = false;
};

// Serves GET and HEAD from an embedded tree with a content ETag (If-None-Match gives 304) and
// single byte ranges (206, 416). `files` is not owned and must outlive the handler.
HttpHandler StaticFiles(const EmbeddedFiles* files, StaticFileOptions options = {});

}  // namespace mavrel

#endif  // MAVREL_BASE_HTTP_SERVER_H_
