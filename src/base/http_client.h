// HttpClient: the one way the runtime makes outbound HTTP calls (libcurl underneath).
//
// A client keeps its own pool of idle connections (at most 20 in all, 10 per host, each closed
// after 90 s of idleness) and may be shared by any number of threads. Every call runs on the
// calling thread and waits with curl_multi_poll, so a Context cancel (or its deadline) wakes the
// wait at once and aborts the transfer. Time limits per phase (connect, first byte, read idle,
// total) are enforced by the client itself, so a failure says which phase ran out.
//
//   MAVREL_ASSIGN_OR_RETURN(auto client, HttpClient::New({.connect_timeout = 10s}));
//   MAVREL_ASSIGN_OR_RETURN(HttpResponse r, client->Do(ctx, {.method = "GET", .url = u}));
//   if (r.status != 200) ...
//
// Redirects: a client follows 301, 302, 303, 307 and 308 answers only within the origin of the
// request (scheme, host and port), up to redirect_limit hops. A redirect to any other origin
// (another port of the same host included) is refused with kHttpRedirectRefused, whose text
// names the status and the target, and nothing is sent there: the peers of the runtime are API
// services, and a peer must not be able to point the runtime at a third party or at the
// runtime's own listeners. A caller that follows redirects by its own rules sets
// redirect_limit to 0 and gets the redirect answer itself.
//
// Errors: every failure is an Error for which Is() matches one of the sentinels below (or, for
// a cancelled Context, the context's cause: kCanceled, kDeadlineExceeded or the error given to
// the cancel function); HttpErrorKindOf() gives the kind for the sentinel ones.
#ifndef MAVREL_BASE_HTTP_CLIENT_H_
#define MAVREL_BASE_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"

namespace mavrel {

// An ordered list of header fields; names compare case-insensitively, a name may repeat.
// Used by the client and the server alike. Not synchronised.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields);

  // Appends a field (keeps earlier ones of the same name).
  void Add(std::string name, std::string value);
  // Replaces every field of this name with one field.
  void Set(std::string name, std::string value);
  // Removes every field of this name.
  void Del(std::string_view name);
  // The first value of the name, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  // The first value of the name, or "".
  std::string GetOr(std::string_view name, std::string_view fallback = "") const;
  bool Has(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// True when the two names are equal ignoring ASCII case.
bool HeaderNameEquals(std::string_view a, std::string_view b);

// The kind of an HTTP client failure.
enum class HttpErrorKind {
  kConnectFailed,     // refused, unreachable, name not resolved
  kConnectTimeout,    // no connection within the connect limit
  kFirstByteTimeout,  // connected and sent, but no response byte within the first-byte limit
  kReadIdleTimeout,   // no byte for the read-idle limit after the response began
  kTotalTimeout,      // the total limit or the Context deadline ran out
  kBodyTooLarge,      // the body passed max_body_bytes
  kTooManyRedirects,  // more redirects than redirect_limit
  kRedirectRefused,   // a redirect to another origin
  kTransport,         // any other transport failure (TLS, protocol, reset, ...)
};

// The typed payload of the sentinels (all but kHttpTotalTimeout, which wraps
// kDeadlineExceeded instead); As<HttpErrorInfo>() finds it through wrapping.
struct HttpErrorInfo {
  HttpErrorKind kind;
  // True for the four time-out kinds.
  bool timeout() const;
};

extern const Error kHttpConnectFailed;     // "connection failed"
extern const Error kHttpConnectTimeout;    // "connect timeout"
extern const Error kHttpFirstByteTimeout;  // "first byte timeout"
extern const Error kHttpReadIdleTimeout;   // "read idle timeout"
extern const Error kHttpTotalTimeout;      // "total timeout"; wraps kDeadlineExceeded
extern const Error kHttpBodyTooLarge;      // "response body too large"
extern const Error kHttpTooManyRedirects;  // "too many redirects"
extern const Error kHttpRedirectRefused;   // "redirect to another origin refused"
extern const Error kHttpTransport;         // "transport error"

// The failure kind of `err`, or nullopt (success of a callback, a cancelled Context, ...).
std::optional<HttpErrorKind> HttpErrorKindOf(const Error& err);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
};

// Settings of one client. Zero durations switch a limit off.
struct HttpClientOptions {
  // From the start of the call until a connection is obtained (new or from the pool).
  std::chrono::milliseconds connect_timeout{0};
  // From the moment the connection is obtained until the first byte of the response.
  std::chrono::milliseconds first_byte_timeout{0};
  // Between two received chunks once the response has begun; re-armed on every read.
  std::chrono::milliseconds read_idle_timeout{0};
  // The whole call; a Context deadline that comes earlier applies as well.
  std::chrono::milliseconds total_timeout{0};
  // Proxy URL ("http://host:port"); empty means no proxy (environment variables are ignored
  // unless use_environment_proxy is set).
  std::string proxy;
  // With no proxy above, follow the process environment's proxy variables (http_proxy,
  // https_proxy, all_proxy, no_proxy) as the platform's default transport does.
  bool use_environment_proxy = false;
  // Redirects followed within the request's origin; 0 returns the redirect response itself.
  int redirect_limit = 10;
  // Largest response body accepted; 0 means no limit. A larger body fails with kBodyTooLarge.
  size_t max_body_bytes = 0;
  // Sent on every request before the request's own headers (unless the request sets the name).
  HttpHeaders default_headers;
  // Pool limits.
  int max_idle_connections = 20;
  int max_idle_per_host = 10;
  std::chrono::seconds idle_connection_timeout{90};
};

// Per-call hooks; every one is optional and runs on the calling thread.
struct HttpCallHooks {
  // Called once when a connection has been obtained (new or reused), before the request is sent.
  std::function<void()> on_connected;
  // Called once with the status and headers of the final response, before its first body chunk.
  // An error aborts the call, which returns that error.
  std::function<Status(const HttpResponse& head)> on_headers;
  // Called with each body chunk as it arrives; an error aborts the call, which returns it.
  std::function<Status(std::string_view chunk)> on_chunk;
};

// A reusable HTTP client with its own connection pool. Thread-safe.
class HttpClient {
 public:
  static Result<std::unique_ptr<HttpClient>> New(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body into the response.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req,
                          const std::function<void()>& on_connected = nullptr);

  // Sends the request and hands the response over as it arrives: `on_headers` once, then
  // `on_chunk` per body chunk. Returns the response with status and headers (body empty).
  // Redirects followed on the way (see the file comment) reach no hook but `on_connected`.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req, HttpCallHooks hooks);

  // Closes every idle pooled connection; the client stays usable.
  void CloseIdleConnections();

  const HttpClientOptions& options() const { return options_; }

  // Number of idle pooled connections (for tests).
  size_t TEST_IdleCount() const;

  class Pool;

 private:
  explicit HttpClient(HttpClientOptions options);
  // One exchange without following redirects; a redirect answer to follow is reported in
  // `*location` (its body is not read). `start` is when the first hop began.
  Result<HttpResponse> StreamOnce(const Context& ctx, const HttpRequest& req,
                                  HttpCallHooks& hooks, bool follow,
                                  std::chrono::steady_clock::time_point start,
                                  std::optional<std::string>* location);
  HttpClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Splits a byte stream into lines ending in LF or CRLF and hands each line, without its line
// end, to `on_line`. A final line without a line end is handed over by Finish(). For reading
// server-sent events: the caller looks at the "data:" lines. Not synchronised.
class SseLineSplitter {
 public:
  explicit SseLineSplitter(std::function<Status(std::string_view line)> on_line)
      : on_line_(std::move(on_line)) {}
  // Feeds a chunk; stops at and returns the first error of `on_line`.
  Status Feed(std::string_view chunk);
  // Hands over a pending last line without a line end, if any.
  Status Finish();

 private:
  std::function<Status(std::string_view)> on_line_;
  std::string pending_;
};

// Streams the response of `req` line by line (see SseLineSplitter); `on_headers` may be empty.
// The last line is handed over even when the body ends without a line end.
Result<HttpResponse> StreamLines(HttpClient& client, const Context& ctx, const HttpRequest& req,
                                 std::function<Status(const HttpResponse& head)> on_headers,
                                 std::function<Status(std::string_view line)> on_line,
                                 std::function<void()> on_connected = nullptr);

}  // namespace mavrel

#endif  // MAVREL_BASE_HTTP_CLIENT_H_
