/*
 * Offers a blocking WebSocket client on top of Boost.Asio and Beast coroutines. Connect parses the
 * URL, creates an Impl with its own io_context and thread, chooses a plain or a TLS stream and
 * runs the handshake; later calls hand a coroutine to that thread through RunSync and wait for the
 * result. Writes and reads have separate mutexes, so one of each can be under way together.
 * Closing the socket is the one way to interrupt a pending operation, and both cancellation and
 * destruction use it. Blocking calls must not be made on the I/O thread, which would then wait for
 * itself.
 */
#include "src/base/websocket_client.h"

#include "src/base/crypto.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace mavrel {

// ConnT::Closed wraps this error for an orderly close and for a lost connection alike; the message
// carries the difference.
const Error kWebSocketClosed{"websocket closed"};

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

struct Target {
  bool tls = false;
  std::string host;         // for resolution and SNI, without brackets
  std::string port;
  std::string host_header;  // "host[:port]"
  std::string path;         // path and query
};

Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Fail(Errorf("websocket: invalid URL: {}", u.error().message()));
  Target t;
  std::string scheme(u->scheme());
  if (scheme == "wss" || scheme == "https") {
    t.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return Fail(Errorf("websocket: unsupported scheme {:?}", scheme));
  }
  t.host = u->host_address();
  if (t.host.empty()) return Fail("websocket: URL without host");
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  std::string host_text =
      u->host_type() == boost::urls::host_type::ipv6 ? "[" + t.host + "]" : t.host;
  t.host_header = u->has_port() ? host_text + ":" + t.port : host_text;
  auto path = u->encoded_path();
  t.path.assign(path.data(), path.size());
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) {
    auto q = u->encoded_query();
    t.path += "?" + std::string(q.data(), q.size());
  }
  return t;
}

// The proxy of a Target: host and port to connect to, and the credentials of its URL.
struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." or empty
};

// Also serves WebSocketProxyFromEnvironment as the test of whether a setting is usable.
Result<ProxyTarget> ParseProxy(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "http" || u->host_address().empty()) {
    return Fail("websocket: proxy must be an http:// URL with a host");
  }
  ProxyTarget p;
  p.host = u->host_address();
  p.port = u->has_port() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) {
    // These accessors undo percent-escapes, so "a%40b" in the URL is sent as "a@b" inside the
    // Base64 text.
    std::string user = u->user();
    std::string pass = u->password();
    p.authorization = "Basic " + crypto::Base64Encode(user + ":" + pass);
  }
  return p;
}

// A variable that is set but empty counts as unset, and the upper-case name wins.
const char* Getenv2(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return nullptr;
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimBlank(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  // A non-blank character is known to exist by now, so this search succeeds and `e` is not before
  // `b`.
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

Error FromCode(const beast::error_code& ec, std::string_view what) {
  return Errorf("websocket: {}: {}", what, ec.message());
}

// The operations the client needs from a plain or a TLS WebSocket stream. Every method runs
// on the client's single I/O thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // Must succeed before any of the operations below is used. The coroutines keep references and
  // views to their arguments, so the caller has to keep those alive until the result is in;
  // RunSync does so by blocking.
  virtual net::awaitable<Status> Handshake(const Target& t, const WebSocketOptions& o) = 0;
  virtual net::awaitable<Result<WebSocketMessage>> ReadOne() = 0;
  virtual net::awaitable<Status> WriteOne(bool text, std::string_view data) = 0;
  virtual net::awaitable<Status> PingOne(std::string_view payload) = 0;
  virtual net::awaitable<Status> CloseOne(int code, std::string_view reason,
                                          std::chrono::milliseconds limit) = 0;
  // Closes the socket: every pending operation fails at once.
  virtual void Shutdown() = 0;
  // The close frame received from the peer, if any (any thread).
  virtual std::optional<WebSocketCloseInfo> close_info() const = 0;
};

// Stream is the whole stack of layers, a WebSocket over TCP or over TLS over TCP. The constructor
// passes on what that stack needs: the executor and, for TLS, the context.
template <typename Stream>
class ConnT : public Conn {
 public:
  template <typename... Args>
  explicit ConnT(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  // Works outwards layer by layer: resolve, connect, open the proxy tunnel if there is one, TLS,
  // then the WebSocket upgrade. redirect_error puts failures into `ec` instead of throwing, so
  // each step has to check it before the next overwrites it.
  net::awaitable<Status> Handshake(const Target& t, const WebSocketOptions& o) override {
    beast::error_code ec;
    auto& tcp_layer = beast::get_lowest_layer(ws_);
    tcp::resolver resolver(co_await net::this_coro::executor);
    // Set once and not renewed, so connecting, the proxy exchange and the TLS handshake share one
    // deadline. The upgrade gets its own limit further down.
    tcp_layer.expires_after(o.handshake_timeout);
    std::optional<ProxyTarget> proxy;
    if (!o.proxy.empty()) {
      auto p = ParseProxy(o.proxy);
      if (!p) co_return Fail(p.error());
      proxy = std::move(*p);
    }
    // With a proxy only the proxy's name is resolved here; the target's name goes to the proxy as
    // text.
    const std::string& dial_host = proxy ? proxy->host : t.host;
    const std::string& dial_port = proxy ? proxy->port : t.port;
    auto results = co_await resolver.async_resolve(dial_host, dial_port,
                                                   net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return Fail(FromCode(ec, "resolve " + dial_host));
    co_await tcp_layer.async_connect(results, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return Fail(FromCode(ec, proxy ? "connect proxy " + dial_host : "connect " + t.host_header));
    // Small frames should leave at once rather than wait to be merged. Failing to set this costs
    // only latency, so `ec` is not checked.
    tcp_layer.socket().set_option(tcp::no_delay(true), ec);
    if (proxy) {
      // A tunnel to the target; TLS and the upgrade then run through it.
      std::string authority = (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host) +
                              ":" + t.port;
      // CONNECT needs an explicit port, so this is "h:443" even where host_header is just "h".
      bhttp::request<bhttp::empty_body> req(bhttp::verb::connect, authority, 11);
      req.set(bhttp::field::host, authority);
      if (!proxy->authorization.empty()) {
        req.set(bhttp::field::proxy_authorization, proxy->authorization);
      }
      co_await bhttp::async_write(tcp_layer, req, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return Fail(FromCode(ec, "proxy CONNECT"));
      beast::flat_buffer buf;
      bhttp::response_parser<bhttp::empty_body> parser;
      // Tells the parser to expect no body whatever the header fields say, because what follows
      // the header belongs to the tunnel.
      parser.skip(true);
      co_await bhttp::async_read_header(tcp_layer, buf, parser,
                                        net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return Fail(FromCode(ec, "proxy CONNECT"));
      if (parser.get().result_int() != 200) {
        co_return Fail(Errorf("websocket: proxy CONNECT answered {}", parser.get().result_int()));
      }
      // Bytes left in `buf` would be lost, since the layers above read from the socket. In both
      // TLS and the WebSocket upgrade the client speaks first, so nothing is due yet.
      if (buf.size() != 0) co_return Fail("websocket: proxy sent data before the tunnel opened");
    }
    // The branch is discarded for the plain stream, whose next layer has no TLS handle and would
    // not compile here.
    if constexpr (!std::is_same_v<Stream, websocket::stream<beast::tcp_stream>>) {
      auto& tls = ws_.next_layer();
      // The name travels in the first TLS message, so it has to be set before the handshake.
      if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str())) {
        co_return Fail("websocket: cannot set TLS server name");
      }
      if (o.insecure_skip_verify) {
        tls.set_verify_mode(ssl::verify_none);
      } else {
        // The certificate chain must verify and the name must match the target's host, not the
        // proxy's, since TLS runs through the tunnel to the target.
        tls.set_verify_mode(ssl::verify_peer);
        tls.set_verify_callback(ssl::host_name_verification(t.host));
      }
      co_await tls.async_handshake(ssl::stream_base::client,
                                   net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return Fail(FromCode(ec, "TLS handshake"));
    }
    // The WebSocket layer runs its own timers from here on; a deadline left on the TCP layer would
    // cut off the open connection.
    tcp_layer.expires_never();
    websocket::stream_base::timeout to =
        websocket::stream_base::timeout::suggested(beast::role_type::client);
    to.handshake_timeout = o.handshake_timeout;
    ws_.set_option(to);
    // A message over this size fails the read instead of growing the buffer further.
    ws_.read_message_max(o.max_message_bytes);
    HttpHeaders headers = o.headers;
    // The stream keeps the decorator, so the headers are captured by value. Since set() replaces,
    // the last of several fields with the same name is the one sent.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [n, v] : headers.fields()) req.set(n, v);
    }));
    if (o.on_pong) {
      auto cb = o.on_pong;
      // Runs on the I/O thread and only while incoming frames are being read, so pongs go
      // unnoticed unless a Read is pending. The callback must be quick and must not call Send,
      // Ping or Read, which would wait for the thread it occupies.
      ws_.control_callback([cb](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) cb(std::string_view(payload.data(), payload.size()));
      });
    }
    websocket::response_type res;
    co_await ws_.async_handshake(res, t.host_header, t.path,
                                 net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // The server answered with ordinary HTTP instead of upgrading. The status goes along as a
      // payload, so a caller can act on a 401, say, without parsing the message.
      if (ec == websocket::error::upgrade_declined) {
        co_return Fail(Error::WithPayload(
            fmt::format("websocket: handshake declined with status {}", res.result_int()),
            WebSocketHandshakeStatus{static_cast<int>(res.result_int())}));
      }
      co_return Fail(FromCode(ec, "handshake"));
    }
    co_return OK();
  }

  net::awaitable<Result<WebSocketMessage>> ReadOne() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    co_await ws_.async_read(buf, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return Fail(Closed(ec));
    WebSocketMessage m;
    // got_binary describes the message just read, so it has to be asked before another read
    // starts.
    m.type = ws_.got_binary() ? WebSocketMessageType::kBinary : WebSocketMessageType::kText;
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }

  net::awaitable<Status> WriteOne(bool text, std::string_view data) override {
    beast::error_code ec;
    // The message type is a setting of the stream, not an argument of the write, so setting it and
    // writing must not interleave with another sender. Send holds write_mu for this.
    ws_.text(text);
    co_await ws_.async_write(net::buffer(data.data(), data.size()),
                             net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return Fail(Closed(ec));
    co_return OK();
  }

  net::awaitable<Status> PingOne(std::string_view payload) override {
    beast::error_code ec;
    // ping_data holds at most 125 bytes and throws beyond that; WebSocketClient::Ping checks the
    // length first.
    co_await ws_.async_ping(websocket::ping_data(payload.data(), payload.size()),
                            net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return Fail(Closed(ec));
    co_return OK();
  }

  net::awaitable<Status> CloseOne(int code, std::string_view reason,
                                  std::chrono::milliseconds limit) override {
    beast::error_code ec;
    websocket::close_reason cr(static_cast<websocket::close_code>(code));
    // A control frame carries at most 125 bytes, and the close code takes two of them.
    cr.reason = websocket::reason_string(reason.data(), std::min<size_t>(reason.size(), 123));
    // The whole close handshake, including waiting for the peer's frame, is bounded.
    beast::get_lowest_layer(ws_).expires_after(limit);
    co_await ws_.async_close(cr, net::redirect_error(net::use_awaitable, ec));
    if (ws_.reason().code != websocket::close_code::none) {
      std::lock_guard<std::mutex> l(close_mu_);
      close_info_ = WebSocketCloseInfo{static_cast<int>(ws_.reason().code),
                                       std::string(ws_.reason().reason.data(),
                                                   ws_.reason().reason.size())};
    }
    // The socket is closed whether or not the close handshake worked, which also ends a pending
    // read.
    Shutdown();
    // Peers often drop TCP right after the close frames, without a TLS close_notify.
    if (ec == ssl::error::stream_truncated && ws_.reason().code != websocket::close_code::none) {
      ec = {};
    }
    // A connection that the peer had already closed, or that was shut down meanwhile, is as closed
    // as the caller wanted, so these errors count as success.
    if (ec && ec != websocket::error::closed && ec != net::error::operation_aborted) {
      co_return Fail(FromCode(ec, "close"));
    }
    co_return OK();
  }

  // Errors are dropped because the socket may be closed already; a second call does no harm.
  void Shutdown() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  // Must run on the I/O thread, as it reads the stream's close reason; close_mu_ guards only the
  // copy that other threads ask for.
  Error Closed(const beast::error_code& ec) {
    // A peer that closes its socket right after its close frame fails the answer to that
    // frame, yet it did close the connection the proper way, with a code.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      const auto& r = ws_.reason();
      std::lock_guard<std::mutex> l(close_mu_);
      close_info_ = WebSocketCloseInfo{static_cast<int>(r.code),
                                       std::string(r.reason.data(), r.reason.size())};
      // Code 1001 with reason "bye" reads "websocket closed: 1001 bye".
      return Error::Wrapped(fmt::format("{}: {} {}", kWebSocketClosed.message(),
                                        close_info_->code, close_info_->reason),
                            kWebSocketClosed);
    }
    return Error::Wrapped(fmt::format("{}: {}", kWebSocketClosed.message(), ec.message()),
                          kWebSocketClosed);
  }

 public:
  std::optional<WebSocketCloseInfo> close_info() const override {
    std::lock_guard<std::mutex> l(close_mu_);
    return close_info_;
  }

 private:
  mutable std::mutex close_mu_;
  std::optional<WebSocketCloseInfo> close_info_;
  Stream ws_;
};

}  // namespace

// Returns "" for a direct connection, the form Handshake takes as no proxy. Loopback hosts come
// first, then the exclusion list, then the variable for the scheme, and last ALL_PROXY.
std::string WebSocketProxyFromEnvironment(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string scheme = Lower(std::string(u->scheme()));
  std::string host = Lower(u->host_address());
  if (host.empty() || host == "localhost" || host == "::1" || host.starts_with("127.")) return "";
  if (const char* no_proxy = Getenv2("NO_PROXY", "no_proxy")) {
    std::string_view list = no_proxy;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string entry = Lower(TrimBlank(list.substr(0, comma)));
      // The list moves on before any `continue` below, otherwise an empty entry would loop
      // forever.
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (entry.empty()) continue;
      if (entry == "*") return "";
      // A port in an entry is dropped, so "example.com:8080" excludes the host on all ports.
      if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.front() != '[') {
        entry.resize(colon);
      }
      if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
      // ".example.com" and "example.com" mean the same by now. The dot added here lets
      // "api.example.com" match but not "badexample.com".
      if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return "";
    }
  }
  bool secure = scheme == "wss" || scheme == "https";
  const char* proxy = secure ? Getenv2("HTTPS_PROXY", "https_proxy")
                             : Getenv2("HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) proxy = Getenv2("ALL_PROXY", "all_proxy");
  if (proxy == nullptr) return "";
  std::string p = TrimBlank(proxy);
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return ParseProxy(p) ? p : "";
}

// Held by shared_ptr so that cancellation callbacks can keep a weak reference and do nothing once
// the client is gone.
class WebSocketClient::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(WebSocketOptions o) : opts(std::move(o)), work(ioc.get_executor()) {
    io_thread = std::thread([this] {
      // An exception thrown by a handler leaves run() but does not stop the context, so the loop
      // enters it again. A normal return means the context was stopped or ran out of work.
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (...) {
        }
      }
    });
  }

  // The order matters: Shutdown needs the loop still running to close the socket, and the thread
  // must be joined before the members it uses are destroyed. `conn` is declared after `ioc`, so
  // the sockets go before their context.
  ~Impl() {
    Shutdown();
    work.reset();
    ioc.stop();
    if (io_thread.joinable()) io_thread.join();
  }

  // Runs `a` on the I/O thread and waits for its result.
  template <typename T>
  T RunSync(net::awaitable<T> a) {
    // An exception from the coroutine comes out of get() and becomes an ordinary error here.
    try {
      return net::co_spawn(ioc, std::move(a), net::use_future).get();
    } catch (const std::exception& e) {
      return Fail(Errorf("websocket: {}", e.what()));
    }
  }

  void Shutdown() {
    std::promise<void> done;
    auto f = done.get_future();
    // Posted rather than called directly, so that the socket is not touched while the I/O thread
    // is working on it.
    net::post(ioc, [this, &done] {
      if (conn) conn->Shutdown();
      done.set_value();
    });
    if (std::this_thread::get_id() != io_thread.get_id()) f.wait();
  }

  Status Send(bool text, std::string_view data) {
    // Held until the write completes, so a slow peer also delays later senders, Ping and Close.
    std::lock_guard<std::mutex> l(write_mu);
    return RunSync(conn->WriteOne(text, data));
  }

  WebSocketOptions opts;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread io_thread;
  std::optional<ssl::context> tls_ctx;
  std::unique_ptr<Conn> conn;  // set once before any use from other threads
  std::mutex write_mu;  // one write (text, binary, ping, close) at a time
  std::mutex read_mu;   // one Read at a time

  // The Context given to Connect, kept so that Read can report its cause once it has ended the
  // connection.
  Context life = Context::Background();
  // 0 means that there is no callback to remove.
  uint64_t life_cb = 0;

  std::mutex recv_mu;
  std::thread receiver;
  std::optional<CancelFunc> recv_cancel;
};

WebSocketClient::WebSocketClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocketClient::~WebSocketClient() {
  // Teardown runs from the outside in: no more cancellation callbacks, then the receiver's
  // Context, then the socket. Only then can the receiver's blocked Read return and the join
  // finish. The join is needed because that thread uses `this`.
  if (impl_->life_cb != 0) impl_->life.RemoveCallback(impl_->life_cb);
  {
    std::lock_guard<std::mutex> l(impl_->recv_mu);
    if (impl_->recv_cancel) (*impl_->recv_cancel)();
  }
  impl_->Shutdown();
  if (impl_->receiver.joinable()) {
    // A callback may destroy the client on the receiver thread itself, and a thread cannot join
    // itself.
    if (impl_->receiver.get_id() == std::this_thread::get_id()) {
      impl_->receiver.detach();
    } else {
      impl_->receiver.join();
    }
  }
}

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::Connect(const Context& ctx,
                                                                  std::string_view url,
                                                                  WebSocketOptions options) {
  MAVREL_ASSIGN_OR_RETURN(Target target, ParseTarget(url));
  // Checked before any thread or socket exists, so an already cancelled Context costs nothing.
  if (ctx.Done()) return Fail(Wrap(*ctx.Cause(), "websocket: connect"));
  // A line break would end the field early and turn the rest into another header line, and a colon
  // in the name would shift where the value starts.
  for (const auto& [n, v] : options.headers.fields()) {
    if (n.empty() || n.find_first_of(":\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos) {
      return Fail(Errorf("websocket: invalid header field {:?}", n));
    }
  }
  auto impl = std::make_shared<Impl>(std::move(options));
  if (target.tls) {
    impl->tls_ctx.emplace(ssl::context::tls_client);
    beast::error_code ec;
    impl->tls_ctx->set_default_verify_paths(ec);
    impl->conn = std::make_unique<ConnT<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>(
        net::make_strand(impl->ioc), *impl->tls_ctx);
  } else {
    impl->conn = std::make_unique<ConnT<websocket::stream<beast::tcp_stream>>>(
        net::make_strand(impl->ioc));
  }
  // The Context ends the connection whenever it is cancelled: during the handshake or later.
  std::weak_ptr<Impl> weak = impl;
  impl->life = ctx;
  // Registered before the handshake starts, so that cancelling can interrupt it.
  impl->life_cb = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      net::post(s->ioc, [s]() mutable {
        if (s->conn) s->conn->Shutdown();
        // The owner may let go meanwhile; the last reference must not drop on the I/O thread,
        // which the destructor joins.
        std::thread([s = std::move(s)] {}).detach();
      });
    }
  });
  Status st = impl->RunSync(impl->conn->Handshake(target, impl->opts));
  if (!st) {
    // No WebSocketClient exists yet whose destructor would remove the callback.
    if (impl->life_cb != 0) ctx.RemoveCallback(impl->life_cb);
    // Cancelling shows up in the handshake as a plain socket error, so the Context's cause is
    // reported in its place.
    if (ctx.Done()) return Fail(Wrap(*ctx.Cause(), "websocket: connect"));
    return Fail(st.error());
  }
  return std::unique_ptr<WebSocketClient>(new WebSocketClient(std::move(impl)));
}

Status WebSocketClient::SendText(std::string_view data) { return impl_->Send(true, data); }
Status WebSocketClient::SendBinary(std::string_view data) { return impl_->Send(false, data); }

Status WebSocketClient::Ping(std::string_view payload) {
  // The protocol limits control frames to 125 bytes. Success means only that the ping was sent;
  // the answer arrives through on_pong.
  if (payload.size() > 125) return Fail("websocket: ping payload over 125 bytes");
  std::lock_guard<std::mutex> l(impl_->write_mu);
  return impl_->RunSync(impl_->conn->PingOne(payload));
}

Result<WebSocketMessage> WebSocketClient::Read(const Context& ctx) {
  std::lock_guard<std::mutex> l(impl_->read_mu);
  // Checked after taking the lock, since the wait for another reader may have been long.
  if (ctx.Done()) return Fail(Wrap(*ctx.Cause(), "websocket: read"));
  std::weak_ptr<Impl> weak = impl_;
  // Cancelling a Read closes the whole connection, not just this call, so the client cannot be
  // used for more messages afterwards.
  uint64_t cb = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) {
      net::post(s->ioc, [s]() mutable {
        if (s->conn) s->conn->Shutdown();
        // The owner may let go meanwhile; the last reference must not drop on the I/O thread,
        // which the destructor joins.
        std::thread([s = std::move(s)] {}).detach();
      });
    }
  });
  Result<WebSocketMessage> r = impl_->RunSync(impl_->conn->ReadOne());
  if (cb != 0) ctx.RemoveCallback(cb);
  // A message that arrived is returned even if the Context was cancelled meanwhile. For a failure,
  // this call's Context is blamed first, then the one from Connect, and only then the stream.
  if (!r && ctx.Done()) return Fail(Wrap(*ctx.Cause(), "websocket: read"));
  if (!r && impl_->life.Done()) return Fail(Wrap(*impl_->life.Cause(), "websocket: read"));
  return r;
}

Status WebSocketClient::StartReceiving(std::function<void(WebSocketMessage)> on_message,
                                       std::function<void(const Error&)> on_closed) {
  std::lock_guard<std::mutex> l(impl_->recv_mu);
  // A finished thread stays joinable until the destructor joins it, so a client can start
  // receiving only once, even after on_closed has run.
  if (impl_->receiver.joinable()) return Fail("websocket: already receiving");
  // This Context belongs to the loop alone and lets the destructor end a Read that is waiting for
  // a message.
  auto [ctx, cancel] = WithCancel(Context::Background());
  impl_->recv_cancel = cancel;
  impl_->receiver = std::thread([this, ctx = ctx, on_message = std::move(on_message),
                                 on_closed = std::move(on_closed)] {
    // Messages are delivered one at a time on this thread, so a slow on_message delays the next
    // read. on_closed is the last call, made once.
    for (;;) {
      auto m = Read(ctx);
      if (!m) {
        if (on_closed) on_closed(m.error());
        return;
      }
      if (on_message) on_message(std::move(*m));
    }
  });
  return OK();
}

std::optional<WebSocketCloseInfo> WebSocketClient::PeerClose() const {
  // Empty until a read, a write or the close handshake has noticed the peer's close frame.
  return impl_->conn->close_info();
}

Status WebSocketClient::Close(int code, std::string_view reason) {
  // Waits for a write in progress to finish; close_timeout starts counting only after that.
  std::lock_guard<std::mutex> l(impl_->write_mu);
  return impl_->RunSync(impl_->conn->CloseOne(code, reason, impl_->opts.close_timeout));
}

}  // namespace mavrel
