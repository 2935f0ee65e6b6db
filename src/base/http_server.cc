#include "src/base/http_server.h"

#include <openssl/evp.h>
#include <sys/resource.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "src/base/json.h"
#include "src/base/websocket_client.h"  // kWebSocketClosed

namespace mavrel {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

const Error kWebSocketQueueFull{"websocket send queue full"};
const Error kTooManyStreams{"too many open streams"};
using tcp = net::ip::tcp;

// ---- ServerRequest ----

std::string ServerRequest::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string ServerRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return {};
}

bool ServerRequest::HasQuery(std::string_view name) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == name; });
}

std::vector<std::string> ServerRequest::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query) {
    if (k == name) out.push_back(v);
  }
  return out;
}

namespace {

bool ContainsToken(std::string_view header, std::string_view token) {
  size_t pos = 0;
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view part =
        header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (HeaderNameEquals(part, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

bool ServerRequest::IsWebSocketUpgrade() const {
  if (method != "GET") return false;
  for (const auto& v : headers.Values("Upgrade")) {
    if (ContainsToken(v, "websocket")) return true;
  }
  return false;
}

// ---- ServerResponse ----

namespace http_internal {

// The connection side of a response: how streamed bytes reach the socket.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual Status Start(ServerResponse& r) = 0;
  virtual Status WriteChunk(std::string_view chunk) = 0;
  virtual void Abort() = 0;
  virtual bool started() const = 0;

  static void Attach(ServerResponse& r, ResponseSink* s) { r.sink_ = s; }
  static std::function<void(std::shared_ptr<WebSocketSession>)>& WsOpen(ServerResponse& r) {
    return r.ws_open_;
  }
};

}  // namespace http_internal

Status ServerResponse::StartStream() {
  if (sink_ == nullptr) return Fail("http response: streaming needs a server connection");
  if (sink_->started()) return OK();
  return sink_->Start(*this);
}

Status ServerResponse::Write(std::string_view chunk) {
  MAVREL_RETURN_IF_ERROR(StartStream());
  return sink_->WriteChunk(chunk);
}

void ServerResponse::Abort() {
  if (sink_ != nullptr) sink_->Abort();
}

bool ServerResponse::streaming() const { return sink_ != nullptr && sink_->started(); }

void ServerResponse::AcceptWebSocket(
    std::function<void(std::shared_ptr<WebSocketSession>)> on_open) {
  ws_open_ = std::move(on_open);
}

// ---- helpers ----

void WriteJSON(ServerResponse& resp, int status, const nlohmann::json& value) {
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json; charset=utf-8");
  resp.body = mavrel::json::Marshal(value);
}

namespace {

struct HiddenWords {
  std::mutex mu;
  std::vector<std::string> words;  // GUARDED_BY(mu); longest first
};

HiddenWords& Hidden() {
  static auto* h = new HiddenWords();
  return *h;
}

// What the database drivers say when the server cannot be reached or drops the connection;
// their texts go on to name the server's address.
constexpr std::string_view kUnreachableMarks[] = {
    "Cannot establish connection",    "connection to server",
    "could not connect to server",    "server closed the connection",
    "no connection to the server",    "terminating connection",
    "could not translate host name",  "SSL SYSCALL error",
    "password authentication failed",
};

}  // namespace

void SetHiddenFromCallers(std::vector<std::string> words) {
  std::erase_if(words, [](const std::string& w) { return w.size() < 3; });
  std::sort(words.begin(), words.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  HiddenWords& h = Hidden();
  std::lock_guard lock(h.mu);
  h.words = std::move(words);
}

std::string ErrorTextForCaller(int status, std::string_view text) {
  if (status < 500) return std::string(text);
  for (std::string_view mark : kUnreachableMarks) {
    if (text.find(mark) != std::string_view::npos) return "database unavailable";
  }
  std::string out(text);
  HiddenWords& h = Hidden();
  std::lock_guard lock(h.mu);
  for (const std::string& w : h.words) {
    for (size_t at = out.find(w); at != std::string::npos; at = out.find(w, at + 10)) {
      out.replace(at, w.size(), "[redacted]");
    }
  }
  return out;
}

void WriteError(ServerResponse& resp, int status, std::string_view text) {
  resp.status = status;
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = ErrorTextForCaller(status, text) + "\n";
}

Result<nlohmann::json> ReadJSON(const ServerRequest& req) {
  // The bounded parser: a hostile body cannot nest deeper than the rest of the system reads.
  auto v = mavrel::json::Parse(req.body);
  if (!v) return Fail("invalid JSON body");
  return std::move(*v);
}

// ---- router ----

HttpRouter::HttpRouter() {
  not_found_ = [](ServerRequest&, ServerResponse& resp) {
    WriteError(resp, 404, "404 page not found");
  };
  method_not_allowed_ = [](ServerRequest&, ServerResponse& resp) {
    WriteError(resp, 405, "Method Not Allowed");
  };
}

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      break;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

}  // namespace

void HttpRouter::Handle(std::string method, std::string_view pattern, HttpHandler handler) {
  Route r;
  r.method = std::move(method);
  r.handler = std::move(handler);
  auto parts = SplitPath(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool last = i + 1 == parts.size();
    if (last && p == "*") {
      r.segments.push_back({Segment::kWildcard, "*"});
    } else if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view name = p.substr(1, p.size() - 2);
      if (last && name.ends_with("...")) {
        name.remove_suffix(3);
        r.segments.push_back({Segment::kWildcard, std::string(name)});
      } else {
        r.segments.push_back({Segment::kParam, std::string(name)});
      }
    } else {
      r.segments.push_back({Segment::kLiteral, std::string(p)});
    }
  }
  routes_.push_back(std::move(r));
}

void HttpRouter::HandleWebSocket(
    std::string_view pattern,
    std::function<void(const ServerRequest&, std::shared_ptr<WebSocketSession>)> on_open) {
  Get(pattern, [on_open = std::move(on_open)](ServerRequest& req, ServerResponse& resp) {
    if (!req.IsWebSocketUpgrade()) {
      WriteError(resp, 400, "websocket upgrade required");
      return;
    }
    resp.AcceptWebSocket([on_open, req](std::shared_ptr<WebSocketSession> s) {
      on_open(req, std::move(s));
    });
  });
}

void HttpRouter::Use(HttpMiddleware middleware) { middlewares_.push_back(std::move(middleware)); }
void HttpRouter::SetNotFound(HttpHandler handler) { not_found_ = std::move(handler); }
void HttpRouter::SetMethodNotAllowed(HttpHandler handler) {
  method_not_allowed_ = std::move(handler);
}

void HttpRouter::Serve(ServerRequest& req, ServerResponse& resp) const { RunChain(0, req, resp); }

HttpHandler HttpRouter::Handler() const {
  return [this](ServerRequest& req, ServerResponse& resp) { Serve(req, resp); };
}

void HttpRouter::RunChain(size_t i, ServerRequest& req, ServerResponse& resp) const {
  if (i == middlewares_.size()) {
    Dispatch(req, resp);
    return;
  }
  HttpHandler next = [this, i](ServerRequest& r, ServerResponse& s) { RunChain(i + 1, r, s); };
  middlewares_[i](req, resp, next);
}

void HttpRouter::Dispatch(ServerRequest& req, ServerResponse& resp) const {
  auto parts = SplitPath(req.path);
  const Route* best = nullptr;
  std::vector<int> best_rank;
  std::map<std::string, std::string, std::less<>> best_params;
  std::set<std::string> allowed;
  bool path_matched = false;
  for (const Route& r : routes_) {
    std::vector<int> rank;
    std::map<std::string, std::string, std::less<>> params;
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size() && ok; ++i) {
      const Segment& s = r.segments[i];
      if (s.kind == Segment::kWildcard) {
        std::string rest;
        for (size_t j = i; j < parts.size(); ++j) {
          if (j > i) rest += '/';
          rest += parts[j];
        }
        params[s.text] = std::move(rest);
        rank.push_back(1);
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
      } else if (s.kind == Segment::kLiteral) {
        ok = parts[i] == s.text;
        rank.push_back(3);
      } else {
        ok = !parts[i].empty();  // a parameter takes a whole, non-empty segment
        params[s.text] = std::string(parts[i]);
        rank.push_back(2);
      }
    }
    if (!ok || i != parts.size()) continue;
    path_matched = true;
    bool method_ok = r.method.empty() || r.method == req.method ||
                     (req.method == "HEAD" && r.method == "GET");
    if (!method_ok) {
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
      continue;
    }
    // An exact method beats the GET route serving HEAD at equal rank.
    if (best == nullptr || rank > best_rank ||
        (rank == best_rank && best->method != req.method && r.method == req.method)) {
      best = &r;
      best_rank = std::move(rank);
      best_params = std::move(params);
    }
  }
  if (best != nullptr) {
    req.params = std::move(best_params);
    best->handler(req, resp);
    return;
  }
  if (path_matched) {
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    resp.headers.Set("Allow", allow);
    method_not_allowed_(req, resp);
    return;
  }
  not_found_(req, resp);
}

// ---- static files ----

namespace {

std::string ContentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},            {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},     {".svg", "image/svg+xml"},
      {".png", "image/png"},                   {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},                 {".gif", "image/gif"},
      {".webp", "image/webp"},                 {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},                {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},           {".pdf", "application/pdf"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [e, t] : kTypes) {
      if (e == ext) return std::string(t);
    }
  }
  return "application/octet-stream";
}

std::string ContentETag(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  out += '"';
  return out;
}

bool ETagListMatches(std::string_view list, std::string_view etag) {
  auto strip_weak = [](std::string_view t) {
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view t =
        list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t == "*" || strip_weak(t) == strip_weak(etag)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

bool ParseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// One byte range of a body of `size` bytes. nullopt: ignore the header (serve everything);
// {false,..}: unsatisfiable.
struct ByteRange {
  bool satisfiable;
  uint64_t start, end;  // inclusive
};
std::optional<ByteRange> ParseRange(std::string_view h, uint64_t size) {
  if (!h.starts_with("bytes=")) return std::nullopt;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return std::nullopt;  // several ranges: send all
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return ByteRange{false, 0, 0};
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t x = 0, y = 0;
  if (a.empty()) {
    if (!ParseU64(b, y) || y == 0 || size == 0) return ByteRange{false, 0, 0};
    if (y > size) y = size;
    return ByteRange{true, size - y, size - 1};
  }
  if (!ParseU64(a, x) || x >= size) return ByteRange{false, 0, 0};
  if (b.empty()) return ByteRange{true, x, size - 1};
  if (!ParseU64(b, y) || y < x) return ByteRange{false, 0, 0};
  return ByteRange{true, x, std::min(y, size - 1)};
}

}  // namespace

HttpHandler StaticFiles(const EmbeddedFiles* files, StaticFileOptions options) {
  // Each file's tag is hashed when the file is first asked for, not here: a server starts
  // without reading its whole tree (megabytes that would also stay resident for good).
  struct LazyETag {
    std::once_flag once;
    std::string value;
  };
  auto etags = std::make_shared<std::map<std::string, LazyETag, std::less<>>>();
  for (const auto& entry : *files) etags->try_emplace(entry.first);
  return [files, etags, options = std::move(options)](ServerRequest& req, ServerResponse& resp) {
    if (req.method != "GET" && req.method != "HEAD") {
      resp.headers.Set("Allow", "GET, HEAD");
      WriteError(resp, 405, "Method Not Allowed");
      return;
    }
    std::string_view path = req.path;
    if (!options.strip_prefix.empty()) {
      if (!path.starts_with(options.strip_prefix)) {
        WriteError(resp, 404, "404 page not found");
        return;
      }
      path.remove_prefix(options.strip_prefix.size());
    }
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string name(path);
    if (name.empty() || name.back() == '/') name += options.index;
    auto it = files->find(name);
    if (it == files->end()) it = files->find(name + "/" + options.index);
    if (it == files->end() && options.spa_fallback) it = files->find(options.index);
    if (it == files->end()) {
      WriteError(resp, 404, "404 page not found");
      return;
    }
    const EmbeddedFile& f = it->second;
    LazyETag& tag = etags->at(it->first);
    std::call_once(tag.once, [&] { tag.value = ContentETag(f.data); });
    const std::string& etag = tag.value;
    resp.headers.Set("ETag", etag);
    resp.headers.Set("Accept-Ranges", "bytes");
    resp.headers.Set("Content-Type",
                     f.content_type.empty() ? ContentTypeFor(it->first) : f.content_type);
    if (auto inm = req.headers.Get("If-None-Match"); inm && ETagListMatches(*inm, etag)) {
      resp.headers.Del("Content-Type");
      resp.status = 304;
      return;
    }
    std::optional<ByteRange> range;
    if (auto rh = req.headers.Get("Range")) {
      auto if_range = req.headers.Get("If-Range");
      if (!if_range || *if_range == etag) range = ParseRange(*rh, f.data.size());
    }
    if (range && !range->satisfiable) {
      resp.status = 416;
      resp.headers.Set("Content-Range", fmt::format("bytes */{}", f.data.size()));
      resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
      resp.body = "invalid range\n";
      return;
    }
    if (range) {
      resp.status = 206;
      resp.headers.Set("Content-Range",
                       fmt::format("bytes {}-{}/{}", range->start, range->end, f.data.size()));
      resp.body = std::string(f.data.substr(range->start, range->end - range->start + 1));
      return;
    }
    resp.status = 200;
    resp.body = std::string(f.data);
  };
}

// ---- server ----

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string NoNewlines(std::string_view v) {
  std::string s(v);
  for (char& c : s) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return s;
}

void SetExpiry(beast::tcp_stream& s, std::chrono::milliseconds d) {
  if (d.count() > 0) {
    s.expires_after(d);
  } else {
    s.expires_never();
  }
}

// How long a stopping server waits for a WebSocket peer to answer its close frame.
constexpr std::chrono::milliseconds kWebSocketStopWait{1000};
// How long a closing connection reads and drops what its peer still sends.
constexpr std::chrono::milliseconds kLingerLimit{2000};

struct Frame {
  enum Kind { kText, kBinary, kClose } kind;
  std::string data;
  int code = 1000;
};

class ServerWebSocket : public WebSocketSession,
                        public std::enable_shared_from_this<ServerWebSocket> {
 public:
  ServerWebSocket(beast::tcp_stream stream, std::string remote, size_t max_message,
                  size_t max_queue)
      : remote_(std::move(remote)), max_queue_(max_queue) {
    ws_.emplace(std::move(stream));
    close_timer_.emplace(ws_->get_executor());
    cut_timer_.emplace(ws_->get_executor());
    ws_->read_message_max(max_message);
  }

  net::awaitable<void> Run(bhttp::request<bhttp::string_body> req,
                           std::function<void(std::shared_ptr<WebSocketSession>)> on_open) {
    beast::get_lowest_layer(*ws_).expires_never();
    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    beast::error_code ec;
    co_await ws_->async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      MarkClosed();
      co_return;
    }
    if (on_open) on_open(shared_from_this());
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
      StartWriterLocked();
    }
    beast::flat_buffer buf;
    for (;;) {
      co_await ws_->async_read(buf, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      std::string data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      bool binary = ws_->got_binary();
      std::function<void(std::string_view, bool)> cb;
      {
        std::lock_guard<std::mutex> l(mu_);
        cb = on_message_;
      }
      if (cb) cb(data, binary);
    }
    MarkClosed();
    close_timer_->cancel();
    cut_timer_->cancel();
  }

  Status Send(std::string text) override { return Enqueue({Frame::kText, std::move(text)}); }
  Status SendBinary(std::string data) override {
    return Enqueue({Frame::kBinary, std::move(data)});
  }
  void Close(int code, std::string reason) override {
    (void)Enqueue({Frame::kClose, std::move(reason), code});
  }
  void OnMessage(std::function<void(std::string_view, bool)> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    on_message_ = std::move(fn);
  }
  void OnClose(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(mu_);
    on_close_ = std::move(fn);
  }
  bool closed() const override {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  const std::string& remote_address() const override { return remote_; }

  // Sends a close frame after the frames already queued and closes the connection `wait`
  // later whether the peer has answered the close or not: a peer that does not read would
  // otherwise keep the session open until its own time-outs.
  void CloseAndCut(int code, std::chrono::milliseconds wait) {
    Close(code, "");
    auto self = shared_from_this();
    net::post(ws_->get_executor(), [self, wait] {
      if (self->closed()) return;
      self->cut_timer_->expires_after(wait);
      self->cut_timer_->async_wait([self](beast::error_code ec) {
        if (!ec && !self->closed()) self->CloseSocket();
      });
    });
  }

  // Once the server's loop has stopped for good (no thread runs it). An owner may hold the
  // session longer than the server lives, but its socket and timers belong to the loop and
  // must go first: the session ends and drops them now, and later calls fail as on any closed
  // session.
  void Detach() {
    MarkClosed();
    std::lock_guard<std::mutex> l(mu_);
    close_timer_.reset();
    cut_timer_.reset();
    ws_.reset();
  }

  // Closes the socket once the session has ended (on the connection's strand).
  void CloseSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  // What a queued frame holds on to: its payload and the queue's own share.
  static size_t Cost(const Frame& f) { return f.data.size() + 64; }

  Status Enqueue(Frame f) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || close_queued_) return Fail(kWebSocketClosed);
    if (f.kind == Frame::kClose) {
      close_queued_ = true;
    } else if (!queue_.empty() && queued_bytes_ + Cost(f) > max_queue_) {
      // The peer reads slower than it is sent to: what waits is dropped (the stream has a gap
      // either way) and the peer is told to come back later. A peer that does not read at all
      // never takes the close frame, so its socket is closed once writing stops moving.
      queue_.clear();
      queued_bytes_ = 0;
      queue_.push_back({Frame::kClose, std::string(kQueueFullReason), 1013});
      close_queued_ = true;
      auto self = shared_from_this();
      const uint64_t seen = writes_done_;
      net::post(ws_->get_executor(), [self, seen] { self->WatchStalledClose(seen); });
      StartWriterLocked();
      return Fail(kWebSocketQueueFull);
    }
    queued_bytes_ += f.kind == Frame::kClose ? 0 : Cost(f);
    queue_.push_back(std::move(f));
    StartWriterLocked();
    return OK();
  }

  // On the strand: closes the socket when no write has finished for a grace time since
  // `seen` writes had.
  void WatchStalledClose(uint64_t seen) {
    auto self = shared_from_this();
    close_timer_->expires_after(kQueueFullCloseGrace);
    close_timer_->async_wait([self, seen](beast::error_code ec) {
      if (ec) return;
      uint64_t now = 0;
      {
        std::lock_guard<std::mutex> l(self->mu_);
        if (self->closed_) return;
        now = self->writes_done_;
      }
      if (now != seen) return self->WatchStalledClose(now);
      self->CloseSocket();
    });
  }

  void StartWriterLocked() {
    if (!open_ || writing_ || queue_.empty()) return;
    writing_ = true;
    auto self = shared_from_this();
    net::post(ws_->get_executor(), [self] {
      net::co_spawn(self->ws_->get_executor(), self->WriteLoop(), net::detached);
    });
  }

  net::awaitable<void> WriteLoop() {
    auto self = shared_from_this();
    for (;;) {
      Frame f;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (queue_.empty() || closed_) {
          writing_ = false;
          co_return;
        }
        f = std::move(queue_.front());
        queue_.pop_front();
        if (f.kind != Frame::kClose) queued_bytes_ -= Cost(f);
      }
      beast::error_code ec;
      if (f.kind == Frame::kClose) {
        websocket::close_reason reason(static_cast<websocket::close_code>(f.code));
        reason.reason = f.data;
        co_await ws_->async_close(reason, net::redirect_error(net::use_awaitable, ec));
      } else {
        ws_->text(f.kind == Frame::kText);
        co_await ws_->async_write(net::buffer(f.data),
                                  net::redirect_error(net::use_awaitable, ec));
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        if (ec) {
          writing_ = false;
          queue_.clear();
          queued_bytes_ = 0;
          co_return;
        }
        ++writes_done_;
      }
    }
  }

  void MarkClosed() {
    std::function<void()> cb;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      cb = std::move(on_close_);
      on_message_ = nullptr;
    }
    if (cb) cb();
  }

  static constexpr std::string_view kQueueFullReason = "send queue full";
  static constexpr std::chrono::seconds kQueueFullCloseGrace{5};

  const std::string remote_;
  const size_t max_queue_;
  // Bound to the server's loop; emptied by Detach before the loop goes. Set from construction
  // until then.
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  std::optional<net::steady_timer> close_timer_;  // used on the connection's strand only
  std::optional<net::steady_timer> cut_timer_;    // the same; see CloseAndCut
  mutable std::mutex mu_;
  bool open_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool close_queued_ = false;
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;  // Cost() of the data frames in queue_
  uint64_t writes_done_ = 0;
  std::function<void(std::string_view, bool)> on_message_;
  std::function<void()> on_close_;
};

}  // namespace

class HttpServer::Impl {
 public:
  class Conn;

  Impl(HttpServerOptions o, HttpHandler h) : opts(std::move(o)), handler(std::move(h)) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    stop_ctx = ctx;
    stop_cancel = cancel;
  }

  // Counts of connections lost against their clients' will, for HttpShedReport.
  struct ShedCounts {
    size_t shed = 0;
    size_t timed_out = 0;
    size_t accept_failed = 0;
    size_t streams_refused = 0;
    bool empty() const {
      return shed == 0 && timed_out == 0 && accept_failed == 0 && streams_refused == 0;
    }
  };

  // A place for one more long-lived stream (WebSocket session or streamed answer) of `client`
  // (see StreamClient): false when max_streams are open, or the client's share of them. Every
  // true is matched by one CloseStream with the same client.
  bool TryOpenStream(const std::string& client) {
    std::lock_guard<std::mutex> l(mu);
    if (streams >= max_streams) return false;
    auto it = client_streams.find(client);
    if (it != client_streams.end() && it->second >= max_client_streams) return false;
    ++streams;
    if (it == client_streams.end()) {
      client_streams.emplace(client, 1);
    } else {
      ++it->second;
    }
    return true;
  }
  void CloseStream(const std::string& client) {
    std::lock_guard<std::mutex> l(mu);
    --streams;
    auto it = client_streams.find(client);
    if (it != client_streams.end() && --it->second == 0) client_streams.erase(it);
  }

  Status Start();
  void StopTaking();
  Status Stop(std::chrono::milliseconds grace);
  net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor);
  // Opens a listener on each of `eps`, all on one port; false with `ec` set when one of them
  // cannot be had. Listeners opened before the failure are closed again.
  bool Listen(const std::vector<tcp::endpoint>& eps, beast::error_code& ec);
  // Makes room for one more connection when the limit is reached: false when the new one
  // must be refused instead.
  bool Admit(const std::shared_ptr<Conn>& conn);
  // Adds to the counts of the next report, and reports now when the last report is old enough.
  void NoteShed(ShedCounts add);
  void FlushShedReport();
  // The time allowed to move a body or an answer of `bytes` bytes.
  std::chrono::milliseconds TransferBound(uint64_t bytes) const;
  void Unregister(Conn* c) {
    {
      std::lock_guard<std::mutex> l(mu);
      conns.erase(c);
    }
    cv.notify_all();
  }
  void AddSession(const std::shared_ptr<ServerWebSocket>& ws) {
    std::lock_guard<std::mutex> l(mu);
    std::erase_if(sessions, [](const auto& w) { return w.expired(); });
    sessions.push_back(ws);
  }

  const HttpServerOptions opts;
  const HttpHandler handler;
  Context stop_ctx = Context::Background();
  CancelFunc stop_cancel;
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool taking = true;  // false once StopTaking has run
  bool stopped = false;
  std::set<Conn*> conns;
  // Every WebSocket session handed out, to detach from the loop in Stop (see Detach).
  std::vector<std::weak_ptr<ServerWebSocket>> sessions;
  int port = 0;
  std::string host_text;
  size_t max_connections = 0;  // set by Start
  size_t max_streams = 0;      // set by Start
  size_t max_client_streams = 0;  // set by Start
  size_t streams = 0;          // GUARDED_BY(mu): streams open
  std::map<std::string, size_t> client_streams;  // GUARDED_BY(mu): streams open by client

  std::mutex shed_mu;
  ShedCounts shed_pending;                         // GUARDED_BY(shed_mu)
  std::chrono::steady_clock::time_point shed_last;  // GUARDED_BY(shed_mu); of the last report
  bool shed_reported = false;                      // GUARDED_BY(shed_mu); one report was made
  bool shed_flush_armed = false;                   // GUARDED_BY(shed_mu)

  // Declared last so that it goes first: the pending coroutines it destroys refer to the
  // fields above.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::strand<net::io_context::executor_type> accept_strand{net::make_strand(ioc)};
  // One per address of the listen host (a name stands for every address it has).
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::optional<net::steady_timer> shed_timer;  // on accept_strand
  std::vector<std::thread> threads;
};

class HttpServer::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl* server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
    fd_ = stream_.socket().native_handle();
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_ = EndpointText(ep);
      auto addr = ep.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      peer_ip_ = addr.to_string();
      peer_loopback_ = addr.is_loopback();
    }
  }

  // Who a stream counts against for max_streams_per_client: the peer's address as the socket
  // has it (never a forwarding header, which the client writes itself). Every program on this
  // machine shares the loopback address, so there the client also is what it says of itself:
  // a browser's console and a script differ in "User-Agent" and "Origin". A local client that
  // varies them escapes its share, but not max_streams.
  std::string StreamClient(const ServerRequest& req) const {
    if (!peer_loopback_) return peer_ip_;
    constexpr size_t kMaxPart = 256;
    auto part = [&](std::string_view name) {
      std::string v = req.headers.GetOr(name);
      if (v.size() > kMaxPart) v.resize(kMaxPart);
      return v;
    };
    return peer_ip_ + "\n" + part("User-Agent") + "\n" + part("Origin");
  }

  net::awaitable<void> Run();
  net::any_io_executor executor() { return stream_.get_executor(); }

  // At the start of Stop: an idle connection is closed.
  void CloseIfIdle() {
    std::lock_guard<std::mutex> l(mu_);
    if (idle_ && fd_open_) ::shutdown(fd_, SHUT_RDWR);
  }
  // Then a WebSocket is told to go away.
  void SayGoodbye() {
    std::shared_ptr<ServerWebSocket> ws;
    {
      std::lock_guard<std::mutex> l(mu_);
      ws = ws_;
    }
    if (ws) ws->CloseAndCut(1001, kWebSocketStopWait);
  }

  // Since when the connection has waited for (the rest of) a request; nullopt while a
  // request runs, for a WebSocket, and once it is being shed.
  std::optional<std::chrono::steady_clock::time_point> WaitingSince() {
    std::lock_guard<std::mutex> l(mu_);
    if (shed_ || !fd_open_) return std::nullopt;
    // A connection whose last answer has reached its peer and which only waits for the peer's
    // close is the first to go: closing it costs its client nothing. One whose answer has not
    // all left this host is never shed: closing it under input still coming would reset the
    // answer away; it ends on its own within kLingerLimit. One whose answer is on its way but
    // not yet acknowledged (a peer's acknowledgement may wait a while) goes last.
    if (lingering_) {
      // The end of input sent on entering the linger counts one byte in either queue.
      int unsent = 0;
      if (::ioctl(fd_, SIOCOUTQNSD, &unsent) == 0 && unsent > 1) return std::nullopt;
      int unacked = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unacked) == 0 && unacked > 1) {
        return std::chrono::steady_clock::time_point::max();
      }
      return std::chrono::steady_clock::time_point{};
    }
    if (!waiting_) return std::nullopt;
    return waiting_since_;
  }

  bool lingering() {
    std::lock_guard<std::mutex> l(mu_);
    return lingering_;
  }

  // Makes room under the connection limit: the pending read fails at once.
  void Shed() {
    std::lock_guard<std::mutex> l(mu_);
    shed_ = true;
    if (fd_open_) ::shutdown(fd_, SHUT_RDWR);
  }

  // Turns the connection away before it is served: a short answer if the socket takes it
  // at once, then the close.
  void Refuse() {
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: 12\r\n\r\nserver busy\n";
    {
      std::lock_guard<std::mutex> l(mu_);
      if (fd_open_) (void)::send(fd_, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    Close();
  }

  bool is_websocket() const { return is_ws_.load(); }

  // After the grace time: every blocked read or write on the socket fails at once.
  void HardClose() {
    std::lock_guard<std::mutex> l(mu_);
    if (fd_open_) ::shutdown(fd_, SHUT_RDWR);
  }

  // Sync writes of a streamed response, from the handler's thread (or others while it runs).
  class Sink : public http_internal::ResponseSink {
   public:
    Sink(Conn* c, unsigned version, bool head, std::string client)
        : conn_(c), version_(version), head_(head), client_(std::move(client)) {}

    Status Start(ServerResponse& r) override {
      std::lock_guard<std::mutex> l(mu_);
      if (started_) return OK();
      if (aborted_) return Fail("http response: connection aborted");
      if (refused_) return Fail(kTooManyStreams);
      if (!conn_->server_->TryOpenStream(client_)) {
        refused_ = true;
        return Fail(kTooManyStreams);
      }
      counted_ = true;
      started_ = true;
      bhttp::response<bhttp::empty_body> res{static_cast<bhttp::status>(r.status), version_};
      for (const auto& [n, v] : r.headers.fields()) {
        if (HeaderNameEquals(n, "Content-Length")) continue;
        res.insert(n, NoNewlines(v));
      }
      res.chunked(true);
      res.keep_alive(false);
      bhttp::response_serializer<bhttp::empty_body> sr{res};
      beast::error_code ec;
      bhttp::write_header(conn_->stream_.socket(), sr, ec);
      if (ec) return Failed(ec);
      return OK();
    }

    Status WriteChunk(std::string_view chunk) override {
      std::lock_guard<std::mutex> l(mu_);
      if (failed_ || aborted_ || finished_) return Fail("http response: stream closed");
      if (chunk.empty() || head_) return OK();
      beast::error_code ec;
      net::write(conn_->stream_.socket(), bhttp::make_chunk(net::buffer(chunk)), ec);
      if (ec) return Failed(ec);
      return OK();
    }

    void Abort() override {
      std::lock_guard<std::mutex> l(mu_);
      aborted_ = true;
      conn_->HardClose();
    }

    bool started() const override {
      std::lock_guard<std::mutex> l(mu_);
      return started_;
    }

    // Ends a started stream; false when the connection cannot be kept.
    bool Finish() {
      std::lock_guard<std::mutex> l(mu_);
      finished_ = true;
      if (failed_ || aborted_) return false;
      beast::error_code ec;
      net::write(conn_->stream_.socket(), bhttp::make_chunk_last(), ec);
      return !ec;
    }

    bool aborted() const {
      std::lock_guard<std::mutex> l(mu_);
      return aborted_;
    }

    // The stream was refused a place under max_streams: the handler's answer is replaced.
    bool refused() const {
      std::lock_guard<std::mutex> l(mu_);
      return refused_;
    }

    // Gives the stream's place back once the handler has returned.
    void Release() {
      std::lock_guard<std::mutex> l(mu_);
      if (counted_) conn_->server_->CloseStream(client_);
      counted_ = false;
    }

   private:
    Status Failed(const beast::error_code& ec) {
      failed_ = true;
      return Fail(Errorf("http response: write: {}", ec.message()));
    }

    Conn* conn_;
    const unsigned version_;
    const bool head_;
    const std::string client_;
    mutable std::mutex mu_;
    bool started_ = false;
    bool failed_ = false;
    bool aborted_ = false;
    bool finished_ = false;
    bool refused_ = false;
    bool counted_ = false;  // holds a place under max_streams
  };

 private:
  net::awaitable<void> WriteSimple(int status, std::string_view text, unsigned version);
  net::awaitable<void> Linger();
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (!fd_open_) return;
    fd_open_ = false;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }
  bool BuildRequest(const bhttp::request<bhttp::string_body>& breq, ServerRequest& req);

  void SetWaiting(bool waiting) {
    std::lock_guard<std::mutex> l(mu_);
    waiting_ = waiting;
    if (waiting) waiting_since_ = std::chrono::steady_clock::now();
  }

  Impl* server_;
  beast::tcp_stream stream_;
  std::string remote_;
  std::string peer_ip_;
  bool peer_loopback_ = false;
  int fd_ = -1;
  std::mutex mu_;
  bool fd_open_ = true;
  bool idle_ = true;
  // Between requests and while one is read (not while it is handled): what Shed may close.
  bool waiting_ = true;
  bool lingering_ = false;  // GUARDED_BY(mu_)
  std::chrono::steady_clock::time_point waiting_since_ = std::chrono::steady_clock::now();
  bool shed_ = false;
  std::atomic<bool> is_ws_{false};
  std::shared_ptr<ServerWebSocket> ws_;
};

bool HttpServer::Impl::Conn::BuildRequest(const bhttp::request<bhttp::string_body>& breq,
                                          ServerRequest& req) {
  req.method = std::string(breq.method_string());
  std::string_view target(breq.target().data(), breq.target().size());
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed) return false;
  req.path = parsed->path();
  if (req.path.empty()) req.path = "/";
  auto q = parsed->encoded_query();
  req.raw_query.assign(q.data(), q.size());
  for (const auto& p : parsed->params()) req.query.emplace_back(p.key, p.value);
  for (const auto& f : breq) {
    auto n = f.name_string();
    auto v = f.value();
    req.headers.Add(std::string(n.data(), n.size()), std::string(v.data(), v.size()));
  }
  req.body = breq.body();
  req.remote_address = remote_;
  req.context = server_->stop_ctx;
  return true;
}

net::awaitable<void> HttpServer::Impl::Conn::WriteSimple(int status, std::string_view text,
                                                         unsigned version) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::connection, "close");
  res.body() = std::string(text) + "\n";
  res.prepare_payload();
  SetExpiry(stream_, std::chrono::seconds(5));
  beast::error_code ec;
  co_await bhttp::async_write(stream_, res, net::redirect_error(net::use_awaitable, ec));
  if (!ec) co_await Linger();
}

// Reads and drops what the peer still sends before the socket closes, so that closing with
// unread input doesn't reset the connection under the answer just written.
net::awaitable<void> HttpServer::Impl::Conn::Linger() {
  beast::error_code ec;
  {
    // Marked before the end of output goes: a client that has seen it may open its next
    // connection at once, and this one must then already count as one that may go first.
    std::lock_guard<std::mutex> l(mu_);
    lingering_ = true;
  }
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  char scratch[16384];
  size_t total = 0;
  const auto until = std::chrono::steady_clock::now() + kLingerLimit;
  while (!ec && total < (8u << 20)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    SetExpiry(stream_, std::min(left, std::chrono::milliseconds(500)));
    size_t n = co_await stream_.async_read_some(net::buffer(scratch),
                                                net::redirect_error(net::use_awaitable, ec));
    total += n;
  }
}

net::awaitable<void> HttpServer::Impl::Conn::Run() {
  auto self = shared_from_this();
  beast::flat_buffer buf;
  const HttpServerOptions& o = server_->opts;
  for (uint64_t served = 0;; ++served) {
    {
      std::lock_guard<std::mutex> l(mu_);
      idle_ = true;
    }
    SetWaiting(true);
    if (server_->stopping.load()) break;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
    parser.body_limit(o.max_body_bytes);
    SetExpiry(stream_, o.read_header_timeout);
    beast::error_code ec;
    co_await bhttp::async_read_header(stream_, buf, parser,
                                      net::redirect_error(net::use_awaitable, ec));
    {
      std::lock_guard<std::mutex> l(mu_);
      idle_ = false;
    }
    if (ec == bhttp::error::header_limit) {
      co_await WriteSimple(431, "431 Request Header Fields Too Large", 11);
      break;
    }
    if (ec == bhttp::error::body_limit) {
      co_await WriteSimple(413, "request body too large", 11);
      break;
    }
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await WriteSimple(400, "400 Bad Request", 11);
      }
      // A kept-alive connection that simply stays quiet is closed as a matter of course; one
      // that never sent a whole head is a slow or stalled client.
      if (ec == beast::error::timeout && (served == 0 || parser.got_some() || buf.size() > 0)) {
        server_->NoteShed({.timed_out = 1});
      }
      break;
    }
    {
      auto& h = parser.get();
      auto expect = h[bhttp::field::expect];
      if (HeaderNameEquals(std::string_view(expect.data(), expect.size()), "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, h.version()};
        co_await bhttp::async_write(stream_, cont, net::redirect_error(net::use_awaitable, ec));
        if (ec) break;
      }
    }
    if (!parser.is_done()) {
      // A large body may take longer than a small one, but every body comes at some least
      // pace: a client trickling it holds the connection no longer than that allows.
      const auto declared = parser.content_length();
      SetExpiry(stream_, server_->TransferBound(declared ? *declared : o.max_body_bytes));
      co_await bhttp::async_read(stream_, buf, parser,
                                 net::redirect_error(net::use_awaitable, ec));
      if (ec == bhttp::error::body_limit) {
        co_await WriteSimple(413, "request body too large", parser.get().version());
        break;
      }
      if (ec == beast::error::timeout) server_->NoteShed({.timed_out = 1});
      if (ec) break;
    }
    SetWaiting(false);
    stream_.expires_never();
    bhttp::request<bhttp::string_body> breq = parser.release();
    const unsigned version = breq.version();
    ServerRequest req;
    if (!BuildRequest(breq, req)) {
      co_await WriteSimple(400, "400 Bad Request", version);
      break;
    }
    const bool head = req.method == "HEAD";
    ServerResponse resp;
    const std::string client = StreamClient(req);
    Sink sink(this, version, head, client);
    http_internal::ResponseSink::Attach(resp, &sink);
    bool threw = false;
    try {
      server_->handler(req, resp);
    } catch (...) {
      threw = true;
    }
    http_internal::ResponseSink::Attach(resp, nullptr);
    if (sink.aborted()) {
      sink.Release();
      break;
    }
    if (sink.started()) {
      sink.Finish();
      sink.Release();
      break;  // streamed answers end the connection
    }
    if (sink.refused()) {
      server_->NoteShed({.streams_refused = 1});
      co_await WriteSimple(503, kTooManyStreams.message(), version);
      break;
    }
    if (threw) {
      resp = ServerResponse();
      WriteError(resp, 500, "Internal Server Error");
    }
    auto& ws_open = http_internal::ResponseSink::WsOpen(resp);
    if (ws_open && websocket::is_upgrade(breq) && !server_->TryOpenStream(client)) {
      server_->NoteShed({.streams_refused = 1});
      co_await WriteSimple(503, kTooManyStreams.message(), version);
      break;
    }
    if (ws_open && websocket::is_upgrade(breq)) {
      auto ws = std::make_shared<ServerWebSocket>(std::move(stream_), remote_, o.max_body_bytes,
                                                  o.websocket_send_queue_bytes);
      {
        std::lock_guard<std::mutex> l(mu_);
        ws_ = ws;
      }
      is_ws_.store(true);
      {
        // The stream's place is given back however the session ends, a throw included.
        struct StreamPlace {
          Impl* server;
          const std::string& client;
          ~StreamPlace() { server->CloseStream(client); }
        } place{server_, client};
        server_->AddSession(ws);
        if (server_->stopping.load()) ws->CloseAndCut(1001, kWebSocketStopWait);
        co_await ws->Run(std::move(breq), std::move(ws_open));
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        ws_.reset();
        fd_open_ = false;  // the session's stream owns the socket now
      }
      ws->CloseSocket();
      server_->Unregister(this);
      co_return;
    }

    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), version};
    for (const auto& [n, v] : resp.headers.fields()) {
      if (HeaderNameEquals(n, "Content-Length") || HeaderNameEquals(n, "Transfer-Encoding")) {
        continue;
      }
      res.insert(n, NoNewlines(v));
    }
    const bool no_body = resp.status < 200 || resp.status == 204 || resp.status == 304;
    if (!no_body && !resp.body.empty() && !resp.headers.Has("Content-Type")) {
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res.keep_alive(breq.keep_alive() && !server_->stopping.load());
    if (no_body) {
      // no body and no length
    } else if (head) {
      res.content_length(resp.body.size());
    } else {
      res.body() = std::move(resp.body);
      res.prepare_payload();
    }
    bhttp::response_serializer<bhttp::string_body> sr{res};
    // A client that does not read its answer holds the connection no longer than the answer's
    // size allows.
    SetExpiry(stream_, server_->TransferBound(head ? 0 : res.body().size()));
    if (head) sr.split(true);
    if (head) {
      co_await bhttp::async_write_header(stream_, sr, net::redirect_error(net::use_awaitable, ec));
    } else {
      co_await bhttp::async_write(stream_, sr, net::redirect_error(net::use_awaitable, ec));
    }
    if (ec || !res.keep_alive()) break;
  }
  Close();
  server_->Unregister(this);
}

namespace {

// "localhost" and the names below it, which always mean this machine's loopback.
bool IsLocalhostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto lower_equals = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
           });
  };
  if (lower_equals(host, "localhost")) return true;
  constexpr std::string_view kSuffix = ".localhost";
  return host.size() > kSuffix.size() &&
         lower_equals(host.substr(host.size() - kSuffix.size()), kSuffix);
}

}  // namespace

Status HttpServer::Impl::Start() {
  {
    std::lock_guard<std::mutex> l(mu);
    if (started) return Fail("http server: already started");
    started = true;
  }
  beast::error_code ec;
  const unsigned short want_port = static_cast<unsigned short>(opts.port);
  std::vector<tcp::endpoint> eps;
  auto addr = net::ip::make_address(opts.host.empty() ? "0.0.0.0" : opts.host, ec);
  if (!ec) {
    eps.emplace_back(addr, want_port);
  } else if (IsLocalhostName(opts.host)) {
    // "localhost" is the loopback address of each family, whatever order the hosts file gives
    // them in: a client of either reaches the listener.
    eps.emplace_back(net::ip::address_v4::loopback(), want_port);
    eps.emplace_back(net::ip::address_v6::loopback(), want_port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(opts.host, std::to_string(opts.port), ec);
    if (ec || results.empty()) {
      return Fail(Errorf("http server: resolve {}: {}", opts.host, ec.message()));
    }
    for (const auto& r : results) {
      tcp::endpoint ep = r.endpoint();
      if (std::find(eps.begin(), eps.end(), ep) == eps.end()) eps.push_back(ep);
    }
  }
  // A free port chosen for the first address may be taken on another one: another try.
  bool listening = false;
  for (int attempt = 0; attempt < 8 && !listening; ++attempt) {
    listening = Listen(eps, ec);
    if (!listening && !(opts.port == 0 && eps.size() > 1 && ec == net::error::address_in_use)) {
      break;
    }
  }
  if (!listening) {
    return Fail(Errorf("http server: listen {}:{}: {}", opts.host, opts.port, ec.message()));
  }
  const tcp::endpoint first = acceptors.front()->local_endpoint(ec);
  port = first.port();
  host_text = first.address().is_v6() ? "[" + first.address().to_string() + "]"
                                      : first.address().to_string();
  if (first.address().is_unspecified()) host_text = "127.0.0.1";
  max_connections = opts.max_connections;
  if (max_connections == 0) {
    // Each listener keeps to a share of the descriptors, so that slow clients of all of them
    // together still leave the process the descriptors it needs for its own work.
    rlimit nofile{};
    rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 ? nofile.rlim_cur : 1024;
    if (soft == RLIM_INFINITY) soft = 1 << 20;
    max_connections = std::clamp<size_t>(static_cast<size_t>(soft / 4), 16, 4096);
  }
  // Streams are never shed, so they may hold only part of the connections: the rest stays
  // for ordinary requests, and for the waiting connections that are shed to make room.
  max_streams = opts.max_streams != 0 ? opts.max_streams : std::max<size_t>(1, max_connections / 2);
  // One client that opens streams and never reads them leaves the others room.
  max_client_streams = opts.max_streams_per_client != 0 ? opts.max_streams_per_client
                                                         : std::max<size_t>(1, max_streams / 4);
  shed_timer.emplace(accept_strand);
  work.emplace(ioc.get_executor());
  for (auto& a : acceptors) net::co_spawn(accept_strand, AcceptLoop(*a), net::detached);
  int n = std::max(1, opts.threads);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (...) {
          // A throw out of a completion handler: keep the thread serving.
        }
      }
    });
  }
  return OK();
}

bool HttpServer::Impl::Listen(const std::vector<tcp::endpoint>& eps, beast::error_code& ec) {
  acceptors.clear();
  unsigned short chosen = 0;
  beast::error_code skipped;
  for (const tcp::endpoint& want : eps) {
    tcp::endpoint ep = want;
    if (chosen != 0) ep.port(chosen);
    auto a = std::make_unique<tcp::acceptor>(accept_strand);
    a->open(ep.protocol(), ec);
    // Each address has a listener of its own, so an IPv6 one takes no IPv4 connections.
    if (!ec && ep.address().is_v6() && eps.size() > 1) a->set_option(net::ip::v6_only(true), ec);
    if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(ep, ec);
    if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // A host without IPv6 (or IPv4) has no such address: the name's other addresses serve.
      if (eps.size() > 1 && (ec == boost::system::errc::address_not_available ||
                             ec == net::error::address_family_not_supported)) {
        skipped = ec;
        ec.clear();
        continue;
      }
      break;
    }
    if (chosen == 0) chosen = a->local_endpoint(ec).port();
    acceptors.push_back(std::move(a));
  }
  if (!ec && acceptors.empty()) ec = skipped;
  if (ec) {
    beast::error_code ignored;
    for (auto& a : acceptors) a->close(ignored);
    acceptors.clear();
    return false;
  }
  return true;
}

net::awaitable<void> HttpServer::Impl::AcceptLoop(tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(net::make_strand(ioc),
                                       net::redirect_error(net::use_awaitable, ec));
    if (stopping.load() || ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      NoteShed({.accept_failed = 1});
      net::steady_timer t(accept_strand, std::chrono::milliseconds(50));
      co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(this, std::move(socket));
    if (!Admit(conn)) {
      conn->Refuse();
      NoteShed({.shed = 1});
      continue;
    }
    auto ex = conn->executor();
    // The connection is registered from here on; the spawned function holds it until its run
    // has ended (and unregistered it).
    net::co_spawn(
        ex, [conn]() -> net::awaitable<void> { co_await conn->Run(); },
        [](std::exception_ptr) {});
  }
}

bool HttpServer::Impl::Admit(const std::shared_ptr<Conn>& conn) {
  bool shed_one = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (conns.size() >= max_connections) {
      // The connection that has waited longest for its request goes: a client that sends its
      // request at once is served even while half-sent ones fill the listener.
      Conn* victim = nullptr;
      std::chrono::steady_clock::time_point oldest;
      for (Conn* c : conns) {
        auto since = c->WaitingSince();
        if (since && (victim == nullptr || *since < oldest)) {
          victim = c;
          oldest = *since;
        }
      }
      if (victim == nullptr) return false;
      // Closing a lingering connection early turns no client away.
      shed_one = !victim->lingering();
      victim->Shed();
    }
    conns.insert(conn.get());
  }
  if (shed_one) NoteShed({.shed = 1});
  return true;
}

void HttpServer::Impl::NoteShed(ShedCounts add) {
  if (!opts.on_shed) return;
  {
    std::lock_guard<std::mutex> l(shed_mu);
    shed_pending.shed += add.shed;
    shed_pending.timed_out += add.timed_out;
    shed_pending.accept_failed += add.accept_failed;
    shed_pending.streams_refused += add.streams_refused;
    if (shed_flush_armed) return;
    const auto due = shed_last + opts.shed_report_interval;
    if (shed_reported && std::chrono::steady_clock::now() < due) {
      // Reported a moment ago: the counts wait for the end of the interval.
      shed_flush_armed = true;
      net::post(accept_strand, [this, due] {
        shed_timer->expires_at(due);
        shed_timer->async_wait([this](beast::error_code ec) {
          if (!ec) FlushShedReport();
        });
      });
      return;
    }
  }
  FlushShedReport();
}

void HttpServer::Impl::FlushShedReport() {
  ShedCounts counts;
  {
    std::lock_guard<std::mutex> l(shed_mu);
    shed_flush_armed = false;
    counts = std::exchange(shed_pending, ShedCounts{});
    if (counts.empty()) return;
    shed_reported = true;
    shed_last = std::chrono::steady_clock::now();
  }
  HttpShedReport report{.address = fmt::format("{}:{}", host_text, port),
                        .shed = counts.shed,
                        .timed_out = counts.timed_out,
                        .accept_failed = counts.accept_failed,
                        .streams_refused = counts.streams_refused,
                        .limit = max_connections};
  {
    std::lock_guard<std::mutex> l(mu);
    report.open = conns.size();
  }
  opts.on_shed(report);
}

std::chrono::milliseconds HttpServer::Impl::TransferBound(uint64_t bytes) const {
  if (opts.read_body_timeout.count() <= 0) return std::chrono::milliseconds(0);
  const double rate = static_cast<double>(std::max<size_t>(1, opts.min_transfer_bytes_per_second));
  // A day at most: past it the figure means no limit worth the name anyway.
  const double extra = std::min(static_cast<double>(bytes) / rate * 1000.0, 86400e3);
  return opts.read_body_timeout + std::chrono::milliseconds(static_cast<int64_t>(extra));
}

void HttpServer::Impl::StopTaking() {
  {
    std::lock_guard<std::mutex> l(mu);
    if (!started || !taking) return;
    taking = false;
  }
  stopping.store(true);
  net::post(accept_strand, [this] {
    beast::error_code ec;
    for (auto& a : acceptors) a->close(ec);
  });
  // Holding `mu` keeps a Conn from going away under us (Unregister takes it first). Every idle
  // connection is shut before the first goodbye leaves: a client that hears it and asks at
  // once on a kept-alive connection must find that one closed too.
  std::lock_guard<std::mutex> l(mu);
  for (Conn* c : conns) c->CloseIfIdle();
  for (Conn* c : conns) c->SayGoodbye();
}

Status HttpServer::Impl::Stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> l(mu);
    if (!started || stopped) return OK();
    stopped = true;
  }
  StopTaking();
  auto for_each_conn = [this](auto fn) {
    std::lock_guard<std::mutex> l(mu);
    for (Conn* c : conns) fn(c);
  };
  bool drained = false;
  {
    // WebSocket sessions end within kWebSocketStopWait of their close frame; what is still
    // open after the grace time beyond them are requests that outlasted it.
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, grace, [this] { return conns.empty(); });
    drained = std::none_of(conns.begin(), conns.end(),
                           [](Conn* c) { return !c->is_websocket(); });
  }
  stop_cancel();
  for_each_conn([](Conn* c) { c->HardClose(); });
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(10), [this] { return conns.empty(); });
  }
  work.reset();
  ioc.stop();
  for (auto& t : threads) t.join();
  threads.clear();
  // Counts held back for the end of an interval would otherwise never be reported.
  FlushShedReport();
  // Whoever still holds a session (a handler's owner, a callback, a list of peers) may let it
  // go after the loop is destroyed, on any thread: its socket and timers are released here
  // instead, while the loop they are registered with still exists.
  std::vector<std::weak_ptr<ServerWebSocket>> held;
  {
    std::lock_guard<std::mutex> l(mu);
    held.swap(sessions);
  }
  for (auto& w : held) {
    if (auto ws = w.lock()) ws->Detach();
  }
  // The posted close may not have run before the loop stopped; no thread runs now, so the
  // listening socket is closed here and the port is free once Stop returns.
  beast::error_code ec;
  for (auto& a : acceptors) a->close(ec);
  if (!drained) return Fail(kDeadlineExceeded);
  return OK();
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() { (void)Stop(std::chrono::milliseconds(0)); }

Result<std::unique_ptr<HttpServer>> HttpServer::New(HttpServerOptions options,
                                                    HttpHandler handler) {
  if (!handler) return Fail("http server: no handler");
  if (options.port < 0 || options.port > 65535) {
    return Fail(Errorf("http server: invalid port {}", options.port));
  }
  return std::unique_ptr<HttpServer>(
      new HttpServer(std::make_unique<Impl>(std::move(options), std::move(handler))));
}

Status HttpServer::Start() { return impl_->Start(); }
void HttpServer::StopTaking() { impl_->StopTaking(); }
Status HttpServer::Stop(std::chrono::milliseconds grace) { return impl_->Stop(grace); }
int HttpServer::port() const { return impl_->port; }
std::string HttpServer::URL() const {
  return fmt::format("http://{}:{}", impl_->host_text, impl_->port);
}

}  // namespace mavrel
