/*
 * Runs HTTP exchanges over libcurl on the calling thread, with pooled connections, its own phase
 * time limits and redirects kept to one origin. Do() is a body-collecting wrapper over Stream(),
 * which loops over StreamOnce(), one exchange per hop, until an answer is not a redirect to
 * follow. StreamOnce() borrows a Slot from the Pool, drives it with a perform and poll loop, and
 * gives it back before it judges the outcome. The libcurl callbacks report into a Call on that
 * function's stack, which carries progress times, the response head and any error that stopped the
 * transfer. The Pool's mutex guards the idle list alone; a borrowed Slot belongs to one call.
 * StreamLines() puts an SseLineSplitter behind the chunk hook and flushes it after the transfer
 * has succeeded.
 */
#include "src/base/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <mutex>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace mavrel {

namespace {

// Puts the kind into the payload, so a call-specific error that wraps the sentinel still yields it
// through As<HttpErrorInfo>().
Error MakeSentinel(const char* text, HttpErrorKind kind) {
  return Error::WithPayload(text, HttpErrorInfo{kind});
}

}  // namespace

const Error kHttpConnectFailed = MakeSentinel("connection failed", HttpErrorKind::kConnectFailed);
const Error kHttpConnectTimeout = MakeSentinel("connect timeout", HttpErrorKind::kConnectTimeout);
const Error kHttpFirstByteTimeout =
    MakeSentinel("first byte timeout", HttpErrorKind::kFirstByteTimeout);
const Error kHttpReadIdleTimeout =
    MakeSentinel("read idle timeout", HttpErrorKind::kReadIdleTimeout);
// The total limit is a deadline, so it also reads as kDeadlineExceeded (no payload: a node of
// the chain holds either a payload or a cause; HttpErrorKindOf() knows it by identity).
const Error kHttpTotalTimeout = Error::Wrapped("total timeout", kDeadlineExceeded);
const Error kHttpBodyTooLarge =
    MakeSentinel("response body too large", HttpErrorKind::kBodyTooLarge);
const Error kHttpTooManyRedirects =
    MakeSentinel("too many redirects", HttpErrorKind::kTooManyRedirects);
const Error kHttpRedirectRefused =
    MakeSentinel("redirect to another origin refused", HttpErrorKind::kRedirectRefused);
const Error kHttpTransport = MakeSentinel("transport error", HttpErrorKind::kTransport);

bool HttpErrorInfo::timeout() const {
  return kind == HttpErrorKind::kConnectTimeout || kind == HttpErrorKind::kFirstByteTimeout ||
         kind == HttpErrorKind::kReadIdleTimeout || kind == HttpErrorKind::kTotalTimeout;
}

// The payload is tried first; the total timeout carries none and is matched by identity. A bare
// kDeadlineExceeded that does not wrap kHttpTotalTimeout therefore gives nullopt.
std::optional<HttpErrorKind> HttpErrorKindOf(const Error& err) {
  if (const HttpErrorInfo* info = err.As<HttpErrorInfo>()) return info->kind;
  if (Is(err, kHttpTotalTimeout)) return HttpErrorKind::kTotalTimeout;
  return std::nullopt;
}

// ---- HttpHeaders ----

bool HeaderNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 127 can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Set(std::string name, std::string value) {
  // Del() has to run before the name is moved from. The new field goes to the end of the list, not
  // to the place of the one it replaces.
  Del(name);
  Add(std::move(name), std::move(value));
}

void HttpHeaders::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return HeaderNameEquals(f.first, name); });
}

std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (HeaderNameEquals(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::string HttpHeaders::GetOr(std::string_view name, std::string_view fallback) const {
  auto v = Get(name);
  return v ? *v : std::string(fallback);
}

bool HttpHeaders::Has(std::string_view name) const { return Get(name).has_value(); }

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (HeaderNameEquals(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// ---- connection pool ----

namespace {

using SteadyClock = std::chrono::steady_clock;

// One pooled transfer slot: an easy handle and the multi handle whose connection cache keeps
// (at most) one live connection for it between calls.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string host_key;
  SteadyClock::time_point idle_since;

  // The null checks let a slot whose handle creation failed halfway be destroyed like a complete
  // one.
  ~Slot() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static makes curl_global_init run exactly once, even when several threads
// create their first client together. New() calls it before any handle exists.
void EnsureCurlGlobal() {
  static CurlGlobal once;
  (void)once;
}

// "scheme://host:port" of a URL, lower-cased, used as pool key and in error texts.
std::string OriginOf(std::string_view url) {
  // Parsing with flags 0 refuses a URL without a scheme, and the result is then an empty string,
  // which callers take as a bad URL. CURLU_DEFAULT_PORT fills in a port the URL leaves out, so
  // scheme HTTPS with host API and no port gives https, api and 443, the same key as with an
  // explicit 443.
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    out = fmt::format("{}://{}:{}", scheme ? scheme : "", host ? host : "", port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Accepts visible ASCII without separators. StreamOnce() also applies it to the request method, so
// a method with a space or line break cannot reach the request line.
bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (c <= 32 || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '<' || c == '>' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '"' ||
        c == '/' || c == '?' || c == '=' || c == '{' || c == '}') {
      return false;
    }
  }
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it. Refusing CR and LF keeps one value from becoming two header lines.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // CR and LF are stripped at the back as well, because libcurl hands over header lines with their
  // line end: " text/html\r\n" becomes "text/html".
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Keeps idle slots keyed by origin. Get() takes a slot out of the list and Put() brings it back,
// so a slot in use is not in idle_ and is touched by neither Clear() nor expiry.
class HttpClient::Pool {
 public:
  explicit Pool(const HttpClientOptions& o) : opts_(o) {}

  // Returns an idle slot for the key, or a new one, or nullptr when libcurl cannot create a
  // handle. The list is searched from the newest end, since the most recently used connection is
  // the likeliest to be still open.
  std::shared_ptr<Slot> Get(const std::string& host_key) {
    {
      std::lock_guard<std::mutex> l(mu_);
      DropExpiredLocked();
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->host_key == host_key) {
          std::shared_ptr<Slot> s = *it;
          // A reverse iterator's base() points one element past the one it denotes, so the
          // iterator is advanced first to erase exactly the match. The slot was copied out before,
          // as erasing drops the list's reference.
          idle_.erase(std::next(it).base());
          return s;
        }
      }
    }
    auto s = std::make_shared<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    // One cached connection per multi handle makes a slot equal a connection, so the pool's counts
    // of slots bound the idle connections too.
    curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
    s->host_key = host_key;
    return s;
  }

  // Files a slot as the newest idle one, or lets it go when a limit forbids keeping it. A slot not
  // kept is closed when its last reference drops, which for StreamOnce() is on its own return,
  // after the lock is released.
  void Put(std::shared_ptr<Slot> s, std::string host_key) {
    std::shared_ptr<Slot> evicted;  // closed outside the lock
    std::lock_guard<std::mutex> l(mu_);
    DropExpiredLocked();
    s->host_key = std::move(host_key);
    s->idle_since = SteadyClock::now();
    int same_host = 0;
    for (const auto& e : idle_) same_host += e->host_key == s->host_key ? 1 : 0;
    // With a limit of 2 and two idle slots for this origin, the returned slot is dropped and the
    // two stay. A limit of 0 or less switches this check off, whereas max_idle_connections of 0 or
    // less keeps nothing at all.
    if (opts_.max_idle_per_host > 0 && same_host >= opts_.max_idle_per_host) return;
    if (opts_.max_idle_connections <= 0) return;
    if (static_cast<int>(idle_.size()) >= opts_.max_idle_connections) {
      // The total limit works the other way round: the oldest slot of whatever origin makes room
      // for the new one. It moves into a variable declared before the lock, so it is destroyed
      // after the unlock.
      evicted = std::move(idle_.front());
      idle_.pop_front();
    }
    idle_.push_back(std::move(s));
  }

  void Clear() {
    // Declared before the lock guard so that it is destroyed after it; closing connections can
    // take time and must not block other calls.
    std::deque<std::shared_ptr<Slot>> old;
    std::lock_guard<std::mutex> l(mu_);
    old.swap(idle_);
  }

  size_t IdleCount() const {
    std::lock_guard<std::mutex> l(mu_);
    return idle_.size();
  }

 private:
  // The caller must hold mu_. Runs from Get() and Put() and not from a timer, so an expired slot
  // stays in the list until the next such call. A timeout of zero or less turns expiry off.
  void DropExpiredLocked() {
    if (opts_.idle_connection_timeout.count() <= 0) return;
    auto cutoff = SteadyClock::now() - opts_.idle_connection_timeout;
    std::erase_if(idle_, [&](const auto& s) { return s->idle_since < cutoff; });
  }

  // Refers to the client's options_, which is declared before pool_ and so is built before the
  // pool and destroyed after it.
  const HttpClientOptions& opts_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<Slot>> idle_;  // oldest first
};

// ---- one call ----

namespace {

// Ends a transfer whose answer is a redirect to follow; never leaves the client.
const Error kRedirectSeen("redirect seen");

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// State of one exchange, reached by the libcurl callbacks through their user pointer. The
// callbacks run inside curl_multi_perform on the calling thread, so it needs no lock. A callback
// that stops the transfer leaves the reason in abort_error, because libcurl itself reports no more
// than a write error.
struct Call {
  const HttpClientOptions* opts = nullptr;
  HttpCallHooks* hooks = nullptr;
  // Set when redirects are followed: a redirect answer's Location lands here instead of in
  // the hooks, and its body is not read.
  std::optional<std::string>* location = nullptr;
  HttpResponse head;
  bool headers_delivered = false;
  size_t body_bytes = 0;
  bool connected = false;
  bool first_byte = false;
  SteadyClock::time_point connected_at;
  SteadyClock::time_point last_read;
  std::optional<Error> abort_error;

  // Called at the first body chunk and again after the transfer, which covers answers without a
  // body; the flag makes the second call a no-op. On false, abort_error is set. A redirect status
  // with a missing or blank Location is not followed and goes to the hooks as an ordinary
  // response.
  bool DeliverHeaders() {
    if (headers_delivered) return true;
    headers_delivered = true;
    if (location != nullptr && IsRedirectStatus(head.status)) {
      std::optional<std::string> target = head.headers.Get("Location");
      if (target && !TrimOWS(*target).empty()) {
        *location = std::string(TrimOWS(*target));
        abort_error = kRedirectSeen;
        return false;
      }
    }
    if (hooks->on_headers) {
      Status st = hooks->on_headers(head);
      if (!st) {
        abort_error = st.error();
        return false;
      }
    }
    return true;
  }

  void MarkRead() {
    first_byte = true;
    last_read = SteadyClock::now();
  }
};

// Called by libcurl once per header line. Returning anything but the full length would abort the
// transfer. Trailer fields come through here too, so the head returned at the end can hold fields
// that on_headers did not see.
size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  size_t len = size * n;
  call->MarkRead();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response begins (1xx, redirect or final): forget the fields of the last one.
    call->head.headers = HttpHeaders();
    call->head.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      // For "HTTP/1.1 200 OK" the first space is at index 8 and the three characters after it give
      // 200. If they are not a number, the status stays 0.
      std::string_view code = line.substr(sp + 1, 3);
      int v = 0;
      std::from_chars(code.data(), code.data() + code.size(), v);
      call->head.status = v;
    }
    return len;
  }
  // The blank line that ends the head has no colon and is skipped here, as are lines that begin
  // with a space or tab.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0 && line.front() != ' ' &&
      line.front() != '\t') {
    call->head.headers.Add(std::string(line.substr(0, colon)),
                           std::string(TrimOWS(line.substr(colon + 1))));
  }
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<Call*>(user);
  size_t len = size * n;
  call->MarkRead();
  if (!call->DeliverHeaders()) return CURL_WRITEFUNC_ERROR;
  // The count is checked before the chunk is handed on, so a hook never sees the chunk that
  // crosses the limit. With a limit of 1000 and chunks of 600 bytes, the first is delivered and
  // the second, reaching 1200, ends the call; exactly 1000 bytes pass.
  call->body_bytes += len;
  if (call->opts->max_body_bytes > 0 && call->body_bytes > call->opts->max_body_bytes) {
    call->abort_error = Error::Wrapped(
        fmt::format("{} (limit {} bytes)", kHttpBodyTooLarge.message(),
                    call->opts->max_body_bytes),
        kHttpBodyTooLarge);
    return CURL_WRITEFUNC_ERROR;
  }
  if (call->hooks->on_chunk) {
    Status st = call->hooks->on_chunk(std::string_view(data, len));
    if (!st) {
      call->abort_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// libcurl calls this once a connection is ready, new or reused, and before it sends the request.
// That moment ends the connect phase and starts the first-byte clock.
int PrereqCallback(void* user, char*, char*, int, int) {
  auto* call = static_cast<Call*>(user);
  if (!call->connected) {
    call->connected = true;
    call->connected_at = SteadyClock::now();
    if (call->hooks->on_connected) call->hooks->on_connected();
  }
  return CURL_PREREQFUNC_OK;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Whole seconds are shortened: 2000 ms reads "2s", 1500 ms reads "1500ms".
std::string FormatLimit(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

}  // namespace

// ---- HttpClient ----

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>(options_)) {}

// Defined here, where Pool is a complete type, as the unique_ptr<Pool> member needs for deletion.
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::New(HttpClientOptions options) {
  EnsureCurlGlobal();
  for (const auto& [name, value] : options.default_headers.fields()) {
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      return Fail(Errorf("http client: invalid default header field {:?}", name));
    }
  }
  if (options.redirect_limit < 0) return Fail("http client: negative redirect limit");
  // The constructor is private, so std::make_unique cannot be used.
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(options)));
}

void HttpClient::CloseIdleConnections() { pool_->Clear(); }

size_t HttpClient::TEST_IdleCount() const { return pool_->IdleCount(); }

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req,
                                    const std::function<void()>& on_connected) {
  std::string body;
  HttpCallHooks hooks;
  hooks.on_connected = on_connected;
  // Capturing the local body by reference is sound because Stream() runs its hooks before it
  // returns. When Stream() fails, the part read so far is discarded.
  hooks.on_chunk = [&body](std::string_view chunk) -> Status {
    body.append(chunk);
    return OK();
  };
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, Stream(ctx, req, std::move(hooks)));
  resp.body = std::move(body);
  return resp;
}

namespace {

// The request a redirect answer asks for: the target resolved against the request's URL; 303
// (and 301 or 302 after a POST) turns into a GET without a body. A target of another origin is
// refused, whatever its scheme.
Result<HttpRequest> RedirectedRequest(const HttpRequest& req, int status,
                                      std::string_view location, std::string_view what) {
  auto base = boost::urls::parse_uri(req.url);
  auto ref = boost::urls::parse_uri_reference(location);
  boost::urls::url next;
  if (!base || !ref || !boost::urls::resolve(*base, *ref, next)) {
    return Fail(Error::Wrapped(
        fmt::format("{}: {}: redirect to an unreadable location", what, kHttpTransport.message()),
        kHttpTransport));
  }
  std::string target(std::string_view(next.buffer()));
  // Both sides have lower case and an explicit port, so differences in spelling alone do not
  // count. The request's URL already passed StreamOnce() and has a non-empty origin, so a target
  // that OriginOf() cannot parse differs from it and is refused.
  if (OriginOf(target) != OriginOf(req.url)) {
    return Fail(Error::Wrapped(
        fmt::format("{}: {}: {} to {}", what, kHttpRedirectRefused.message(), status, target),
        kHttpRedirectRefused));
  }
  // Copying the whole request keeps its headers, credentials included, which relies on the origin
  // check above.
  HttpRequest out = req;
  out.url = std::move(target);
  const bool to_get =
      (status == 303 && req.method != "HEAD") || ((status == 301 || status == 302) && req.method == "POST");
  // A POST answered with 302 becomes a GET, and the fields describing the dropped body go with it.
  // A POST answered with 307, or a PUT answered with 301, is repeated unchanged, body included.
  if (to_get) {
    out.method = "GET";
    out.body.clear();
    out.headers.Del("Content-Type");
    out.headers.Del("Content-Length");
  }
  return out;
}

}  // namespace

Result<HttpResponse> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                        HttpCallHooks hooks) {
  // Taken once for all hops, so that redirects share one total limit instead of each starting it
  // afresh.
  const auto start = SteadyClock::now();
  const bool follow = options_.redirect_limit > 0;
  HttpRequest current = req;
  for (int hop = 0;; ++hop) {
    std::optional<std::string> location;
    MAVREL_ASSIGN_OR_RETURN(HttpResponse resp,
                            StreamOnce(ctx, current, hooks, follow, start, &location));
    if (!location) return resp;
    const std::string what = fmt::format("{} {}", current.method, OriginOf(current.url));
    // With a limit of 10, hops 0 to 9 may each be followed. The request at hop 10 is the eleventh,
    // and another redirect there fails.
    if (hop >= options_.redirect_limit) {
      return Fail(Error::Wrapped(fmt::format("{}: {}: more than {}", what,
                                             kHttpTooManyRedirects.message(),
                                             options_.redirect_limit),
                                 kHttpTooManyRedirects));
    }
    MAVREL_ASSIGN_OR_RETURN(current, RedirectedRequest(current, resp.status, *location, what));
  }
}

// Checks the request, borrows a slot, sets the handle up, runs the transfer, returns the slot and
// then turns the outcome into a result. The order of the final checks decides which error wins
// when several are present.
Result<HttpResponse> HttpClient::StreamOnce(const Context& ctx, const HttpRequest& req,
                                            HttpCallHooks& hooks, bool follow,
                                            SteadyClock::time_point start,
                                            std::optional<std::string>* location) {
  const std::string origin = OriginOf(req.url);
  const std::string what = fmt::format("{} {}", req.method, origin.empty() ? "<bad url>" : origin);
  auto fail = [&](const Error& sentinel, std::string_view detail) {
    std::string text = fmt::format("{}: {}", what, sentinel.message());
    if (!detail.empty()) text += fmt::format(": {}", detail);
    return Fail(Error::Wrapped(std::move(text), sentinel));
  };
  if (origin.empty()) return fail(kHttpTransport, "invalid URL");
  if (req.method.empty() || !ValidHeaderName(req.method)) {
    return fail(kHttpTransport, "invalid method");
  }
  // Checked before a slot is taken, so a call whose context has already ended opens no connection.
  if (auto err = ctx.Err()) return Fail(Wrap(*ctx.Cause(), what));

  // Header list: the request's own fields, then defaults whose names the request doesn't set.
  curl_slist* raw = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> slist;
  auto add_line = [&](const std::string& line) {
    raw = curl_slist_append(raw, line.c_str());
    // curl_slist_append returns the same head when the list is not empty; without release(),
    // reset() would free the list that was just extended.
    slist.release();
    slist.reset(raw);
  };
  // "Name;" is curl's form of a field sent with an empty value.
  auto add_field = [&](const std::string& name, const std::string& value) {
    add_line(value.empty() ? name + ";" : name + ": " + value);
  };
  for (const auto& [name, value] : req.headers.fields()) {
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      return fail(kHttpTransport, fmt::format("invalid header field {:?}", name));
    }
    add_field(name, value);
  }
  for (const auto& [name, value] : options_.default_headers.fields()) {
    // The default fields are not validated again, since New() has refused bad ones. Has() ignores
    // case, so a request's "accept" suppresses a default "Accept".
    if (!req.headers.Has(name)) add_field(name, value);
  }
  // "Expect:" with nothing after it keeps curl from adding "Expect: 100-continue"; the "Expect;"
  // form of an empty field would send the header empty, which some servers refuse with 417.
  if (!req.headers.Has("Expect")) add_line("Expect:");

  std::shared_ptr<Slot> slot = pool_->Get(origin);
  if (slot == nullptr) return fail(kHttpTransport, "out of memory");
  CURL* easy = slot->easy;
  // Clears the options of the previous call, among them pointers to that call's local variables.
  // The live connection survives a reset.
  curl_easy_reset(easy);

  Call call;
  call.opts = &options_;
  call.hooks = &hooks;
  if (follow) call.location = location;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals, which are process-wide and unfit for a client shared by
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // After the reset libcurl reads the proxy variables itself; an empty text switches them off.
  if (!options_.proxy.empty() || !options_.use_environment_proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 64L * 1024L);
  if (options_.idle_connection_timeout.count() > 0) {
    // libcurl has an age limit of its own for reusing connections; setting it to the pool's value
    // keeps the two in step.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(options_.idle_connection_timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, slist.get());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &PrereqCallback);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &call);

  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // The explicit size lets the body contain NUL bytes. CURLOPT_POSTFIELDS does not copy, so
    // req.body must stay unchanged until the transfer ends. It also selects POST, hence the custom
    // method name for the others.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  std::optional<SteadyClock::time_point> total_deadline;
  if (options_.total_timeout.count() > 0) total_deadline = start + options_.total_timeout;
  std::optional<SteadyClock::time_point> ctx_deadline = ctx.Deadline();

  if (curl_multi_add_handle(slot->multi, easy) != CURLM_OK) {
    return fail(kHttpTransport, "cannot start transfer");
  }
  // curl_multi_wakeup may be called from another thread, and a wakeup sent before the poll begins
  // makes that poll return at once, so a cancel arriving between the check and the wait is not
  // lost. The captured shared_ptr keeps the multi handle alive for the callback.
  uint64_t cb = ctx.OnCancel([slot] { curl_multi_wakeup(slot->multi); });

  std::optional<Error> failure;
  CURLcode result = CURLE_OK;
  bool finished = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(slot->multi, &running);
    if (mc != CURLM_OK) {
      failure = fail(kHttpTransport, curl_multi_strerror(mc)).error();
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        finished = true;
        result = msg->data.result;
      }
    }
    // Tested before the context and the time limits, so a transfer that has completed counts as
    // completed even if a limit ran out in the same turn.
    if (finished) break;
    if (ctx.Done()) {
      std::optional<Error> cause = ctx.Cause();
      // A bare deadline is the total limit; any other cause (a cancel, or an error given to
      // the cancel function) is handed back wrapped so the caller can recognise it.
      if (cause->cause() == nullptr && Is(*cause, kDeadlineExceeded)) {
        failure = fail(kHttpTotalTimeout, "context deadline exceeded").error();
      } else {
        failure = Wrap(*cause, what);
      }
      break;
    }
    const auto now = SteadyClock::now();
    std::optional<SteadyClock::time_point> next;
    // Collects the earliest of the limits now in force, which bounds the poll below.
    auto consider = [&](SteadyClock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (total_deadline) {
      if (now >= *total_deadline) {
        failure = fail(kHttpTotalTimeout, "after " + FormatLimit(options_.total_timeout)).error();
        break;
      }
      consider(*total_deadline);
    }
    // Only shortens the wait; the failure for this deadline comes from the ctx.Done() check on a
    // later turn.
    if (ctx_deadline) consider(*ctx_deadline);
    if (!call.connected && !call.first_byte && options_.connect_timeout.count() > 0) {
      auto t = start + options_.connect_timeout;
      if (now >= t) {
        failure =
            fail(kHttpConnectTimeout, "after " + FormatLimit(options_.connect_timeout)).error();
        break;
      }
      consider(t);
    }
    if (call.connected && !call.first_byte && options_.first_byte_timeout.count() > 0) {
      auto t = call.connected_at + options_.first_byte_timeout;
      if (now >= t) {
        failure = fail(kHttpFirstByteTimeout, "after " + FormatLimit(options_.first_byte_timeout))
                      .error();
        break;
      }
      consider(t);
    }
    // Replaces the first-byte limit once anything has arrived. The callbacks refresh last_read on
    // every header line and body chunk, so a slow but steady response does not run out.
    if (call.first_byte && options_.read_idle_timeout.count() > 0) {
      auto t = call.last_read + options_.read_idle_timeout;
      if (now >= t) {
        failure =
            fail(kHttpReadIdleTimeout, "after " + FormatLimit(options_.read_idle_timeout)).error();
        break;
      }
      consider(t);
    }
    int wait_ms = 1000;
    if (next) {
      // Rounded up, because 0.4 ms rounded down to 0 would make the loop spin until the limit is
      // reached. A limit 300.2 ms away waits 301 ms; one 2500 ms away waits 1000 ms and is looked
      // at again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
    }
    mc = curl_multi_poll(slot->multi, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      failure = fail(kHttpTransport, curl_multi_strerror(mc)).error();
      break;
    }
  }
  // Done before the slot goes back to the pool, where another call may take it. An id of 0 is
  // treated as nothing to remove.
  if (cb != 0) ctx.RemoveCallback(cb);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  // The effective URL belongs to the easy handle, so the origin is computed while this call still
  // owns the slot. After Put() the handle must not be touched.
  std::string final_origin = effective ? OriginOf(effective) : origin;
  // Removing a handle whose transfer is unfinished makes libcurl close that connection, so a slot
  // returned after a failure or abort does not carry half a response into its next call.
  curl_multi_remove_handle(slot->multi, easy);
  pool_->Put(slot, final_origin);

  if (failure) return Fail(*failure);
  // Has to come before the abort_error check: a followed redirect with a body also sets
  // abort_error to kRedirectSeen, which is an internal marker.
  if (location->has_value()) return std::move(call.head);  // a redirect to follow
  if (call.abort_error) return Fail(*call.abort_error);
  if (result != CURLE_OK) {
    // The error buffer is usually more specific than the generic text for the code, but libcurl
    // may leave it empty.
    std::string detail = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(result);
    switch (result) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return fail(kHttpConnectFailed, detail);
      case CURLE_OPERATION_TIMEDOUT:
        // This code comes from libcurl's own timers, not from the limits enforced in the loop;
        // before a connection exists it is reported as a connect timeout.
        return fail(call.connected ? kHttpTransport : kHttpConnectTimeout, detail);
      case CURLE_FILESIZE_EXCEEDED:
        return fail(kHttpBodyTooLarge, detail);
      default:
        return fail(kHttpTransport, detail);
    }
  }
  if (status != 0) call.head.status = static_cast<int>(status);
  // Reached with headers still undelivered when the response had no body, such as a HEAD answer or
  // an empty redirect.
  if (!call.DeliverHeaders()) {
    if (location->has_value()) return std::move(call.head);
    return Fail(*call.abort_error);
  }
  return std::move(call.head);
}

// ---- lines ----

Status SseLineSplitter::Feed(std::string_view chunk) {
  pending_.append(chunk);
  size_t start = 0;
  Status st = OK();
  for (;;) {
    size_t nl = pending_.find('\n', start);
    if (nl == std::string::npos) break;
    size_t end = nl;
    // The end > start test keeps an empty line at the start of the buffer from reading before it.
    // Empty lines are handed over as empty views.
    if (end > start && pending_[end - 1] == '\r') --end;
    st = on_line_(std::string_view(pending_).substr(start, end - start));
    // Advanced before the error check, so a line that on_line rejected counts as consumed, while
    // the lines after it stay pending.
    start = nl + 1;
    if (!st) break;
  }
  pending_.erase(0, start);
  return st;
}

Status SseLineSplitter::Finish() {
  if (pending_.empty()) return OK();
  std::string last;
  // The buffer is emptied before the callback runs, so a second Finish() hands over nothing.
  last.swap(pending_);
  if (!last.empty() && last.back() == '\r') last.pop_back();
  return on_line_(last);
}

Result<HttpResponse> StreamLines(HttpClient& client, const Context& ctx, const HttpRequest& req,
                                 std::function<Status(const HttpResponse& head)> on_headers,
                                 std::function<Status(std::string_view line)> on_line,
                                 std::function<void()> on_connected) {
  // The line callback must not be empty, since the splitter calls it without a check. An error it
  // returns from within Feed() aborts the transfer and becomes the result of Stream().
  SseLineSplitter splitter(std::move(on_line));
  HttpCallHooks hooks;
  hooks.on_connected = std::move(on_connected);
  hooks.on_headers = std::move(on_headers);
  hooks.on_chunk = [&splitter](std::string_view chunk) { return splitter.Feed(chunk); };
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, client.Stream(ctx, req, std::move(hooks)));
  // Reached only after a successful transfer, so a line cut off by a failure is not handed over.
  // An error from on_line for the last line still fails the call, although the response was
  // complete.
  MAVREL_RETURN_IF_ERROR(splitter.Finish());
  return resp;
}

}  // namespace mavrel
