/*
 * Exercises the WebSocket client against a real HttpServer on the loopback interface, so both ends
 * of each exchange are checked together. Most cases share a fixture whose route greets every new
 * connection, echoes what it receives and closes on request; tests therefore read the greeting
 * before anything else they expect. Server callbacks run on other threads and pass results to the
 * test body through a mutex and condition variable. Separate tests build their own server for
 * send-queue overflow and for a session held past its server's end. Proxy and TLS paths go through
 * a fake CONNECT proxy and a small in-process TLS forwarder.
 */
#include "src/base/websocket_client.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/http_server.h"
#include "tests/fakes/connect_proxy.h"

namespace mavrel {
namespace {

using namespace std::chrono_literals;

// Runs one echo server per test. The handler stores the session, installs its callbacks and then
// sends "hello <room> <X-Token>", with nothing after the last space when the client sent no such
// header.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.HandleWebSocket("/ws/{room}", [this](const ServerRequest& req,
                                                 std::shared_ptr<WebSocketSession> s) {
      {
        std::lock_guard<std::mutex> l(mu_);
        session_ = s;
      }
      // The message callback belongs to the session, so capturing the shared_ptr in it would make
      // the session own itself and keep it alive. The weak_ptr is locked for each message instead.
      std::weak_ptr<WebSocketSession> weak = s;
      s->OnMessage([weak](std::string_view data, bool binary) {
        auto s = weak.lock();
        if (!s) return;
        // The text is compared before the binary flag is looked at, so a binary frame holding
        // these bytes closes the session too.
        if (data == "close-me") {
          s->Close(4000, "bye");
        } else if (binary) {
          (void)s->SendBinary(std::string(data));
        } else {
          (void)s->Send(std::string(data));
        }
      });
      // The callback uses the fixture's mutex and condition variable, so the server must have
      // stopped before the fixture is destroyed.
      s->OnClose([this] {
        std::lock_guard<std::mutex> l(mu_);
        server_saw_close_ = true;
        cv_.notify_all();
      });
      (void)s->Send("hello " + req.Param("room") + " " + req.headers.GetOr("X-Token"));
    });
    // Port 0 lets the system pick a free port, which is why url_ is built from port() after
    // Start().
    auto srv = HttpServer::New({.port = 0}, router_.Handler());
    ASSERT_TRUE(srv.has_value());
    server_ = std::move(*srv);
    ASSERT_TRUE(server_->Start().has_value());
    url_ = fmt::format("ws://127.0.0.1:{}/ws/lobby", server_->port());
  }
  // Members are destroyed in reverse order, so mu_ and cv_ go before server_. Stopping here ends
  // the sessions while what their close callback touches still exists.
  void TearDown() override { server_->Stop(0ms); }

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
  // void. On failure the caller gets nullptr and has to check for it before going on.
  std::unique_ptr<WebSocketClient> Dial(const Context& ctx = Context::Background(),
                                        WebSocketOptions o = {}) {
    auto c = WebSocketClient::Connect(ctx, url_, std::move(o));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }

  HttpRouter router_;
  std::unique_ptr<HttpServer> server_;
  std::string url_;
  // Guards session_ and server_saw_close_, which the server's callbacks write while the test body
  // reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  // The session of the latest connection: a second Dial() in the same test replaces the first
  // one's.
  std::shared_ptr<WebSocketSession> session_;
  bool server_saw_close_ = false;
};

TEST_F(WebSocketTest, EchoTextBinaryPingAndClose) {
  // Atomic because on_pong runs on the client's I/O thread while the test body reads the count.
  std::atomic<int> pongs{0};
  WebSocketOptions o;
  o.headers.Add("X-Token", "t0k");
  o.on_pong = [&](std::string_view payload) {
    if (payload == "p1") pongs++;
  };
  auto ws = Dial(Context::Background(), o);
  ASSERT_NE(ws, nullptr);
  auto ctx = Context::Background();
  auto hello = ws->Read(ctx);
  ASSERT_TRUE(hello.has_value()) << hello.error().message();
  // "lobby" is the {room} part of url_ and "t0k" the header added above, so this shows that extra
  // handshake headers reach the server.
  EXPECT_EQ(hello->data, "hello lobby t0k");

  ASSERT_TRUE(ws->Ping("p1").has_value());
  ASSERT_TRUE(ws->SendText("text one").has_value());
  auto m = ws->Read(ctx);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, WebSocketMessageType::kText);
  EXPECT_EQ(m->data, "text one");
  EXPECT_EQ(pongs.load(), 1);  // the pong came before the echo and was seen while reading

  // The length is given because the first byte is NUL: built from a plain C string, the value
  // would be empty. The 0xff byte is not valid UTF-8, so these bytes could not travel as a text
  // message.
  std::string bin("\x00\x01\xff", 3);
  ASSERT_TRUE(ws->SendBinary(bin).has_value());
  m = ws->Read(ctx);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->type, WebSocketMessageType::kBinary);
  EXPECT_EQ(m->data, bin);

  // 1 MiB, well under the default max_message_bytes of 64 MiB, yet large enough to need many
  // socket reads and writes.
  std::string big(1 << 20, 'B');
  ASSERT_TRUE(ws->SendText(big).has_value());
  m = ws->Read(ctx);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, big);

  ASSERT_TRUE(ws->Close(1000, "done").has_value());
  // The server's close callback runs on another thread, so the test waits for the flag. The lock
  // stays held to the end of the body, which also covers the reads of session_ below.
  std::unique_lock<std::mutex> l(mu_);
  EXPECT_TRUE(cv_.wait_for(l, 10s, [&] { return server_saw_close_; }));
  EXPECT_TRUE(session_->closed());
  EXPECT_FALSE(session_->Send("late").has_value());
}

TEST_F(WebSocketTest, ServerCloseReachesTheReader) {
  auto ws = Dial();
  ASSERT_NE(ws, nullptr);
  ASSERT_TRUE(ws->Read(Context::Background()).has_value());
  ASSERT_TRUE(ws->SendText("close-me").has_value());
  // The greeting is already consumed, so the next thing to arrive is the close frame. It surfaces
  // as an error from Read(), and its code and reason are kept for PeerClose().
  auto m = ws->Read(Context::Background());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(Is(m.error(), kWebSocketClosed)) << m.error().message();
  ASSERT_TRUE(ws->PeerClose().has_value());
  EXPECT_EQ(ws->PeerClose()->code, 4000);
  EXPECT_EQ(ws->PeerClose()->reason, "bye");
  EXPECT_FALSE(ws->SendText("after").has_value());
}

TEST_F(WebSocketTest, ServerSendsFromOtherThreadsToAReceivingClient) {
  auto ws = Dial();
  ASSERT_NE(ws, nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::optional<Error> closed;
  ASSERT_TRUE(ws->StartReceiving(
                    [&](WebSocketMessage m) {
                      std::lock_guard<std::mutex> l(mu);
                      got.push_back(std::move(m.data));
                      cv.notify_all();
                    },
                    [&](const Error& e) {
                      std::lock_guard<std::mutex> l(mu);
                      closed = e;
                      cv.notify_all();
                    })
                  .has_value());
  std::shared_ptr<WebSocketSession> s;
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !got.empty(); }));  // the greeting
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // The pointer is copied under the fixture's lock; each sender thread then captures its own
    // shared_ptr and needs no lock to use the session.
    s = session_;
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([s, t] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(s->Send(fmt::format("{}-{}", t, i)).has_value());
    });
  }
  // Joining shows that all sends were accepted, not that they arrived, so the count is still
  // waited for below.
  for (auto& t : senders) t.join();
  {
    std::unique_lock<std::mutex> l(mu);
    // 101 is the greeting plus 4 threads times 25 messages.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return got.size() == 101; })) << got.size();
    // Each sender's frames arrive whole and in its own order.
    for (int t = 0; t < 4; ++t) {
      // Counts up only when the next expected number appears, ignoring other senders' messages in
      // between. If "2-1" came before "2-0", next would reach 1 and then look for "2-1" in vain,
      // ending below 25.
      int next = 0;
      for (const auto& g : got) {
        if (g == fmt::format("{}-{}", t, next)) ++next;
      }
      EXPECT_EQ(next, 25) << t;
    }
  }
  s->Close(1000, "");
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return closed.has_value(); }));
  EXPECT_TRUE(Is(*closed, kWebSocketClosed));
}

// A server whose sessions may hold little unwritten: clients that stop reading overflow it.
TEST(WebSocketSendQueueTest, AStalledReaderIsClosedWith1013AndOthersGoOn) {
  std::mutex mu;
  std::condition_variable cv;
  // Filled by the route handler and read by dial(), both under mu, as is the closes counter.
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  int closes = 0;
  HttpRouter router;
  router.HandleWebSocket("/ws", [&](const ServerRequest&, std::shared_ptr<WebSocketSession> s) {
    s->OnClose([&] {
      std::lock_guard<std::mutex> l(mu);
      ++closes;
      cv.notify_all();
    });
    std::lock_guard<std::mutex> l(mu);
    sessions.push_back(s);
    cv.notify_all();
  });
  // The limit is 262144 bytes. One flood payload is 16384 + 6 = 16390 bytes, so sixteen of them
  // (262240 bytes) are already more than the queue may hold.
  auto srv = HttpServer::New({.port = 0, .websocket_send_queue_bytes = 256 << 10},
                             router.Handler());
  ASSERT_TRUE(srv.has_value());
  ASSERT_TRUE((*srv)->Start().has_value());
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", (*srv)->port());
  // Connects a client and pairs it with its server-side session. The handler may run after
  // Connect() has returned, so it waits for the list to grow past its earlier size; the last entry
  // is then the right one because the test dials one client at a time.
  auto dial = [&]() -> std::pair<std::unique_ptr<WebSocketClient>, std::shared_ptr<WebSocketSession>> {
    size_t before = 0;
    {
      std::lock_guard<std::mutex> l(mu);
      before = sessions.size();
    }
    auto c = WebSocketClient::Connect(Context::Background(), url);
    EXPECT_TRUE(c.has_value());
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return sessions.size() > before; }));
    // Repeats the conditions because a failed EXPECT does not leave the function. Without this,
    // back() could be called on an empty list or return another client's session.
    if (!c || sessions.size() <= before) return {nullptr, nullptr};
    return {std::move(*c), sessions.back()};
  };
  // Sends numbered 16 KiB frames until the session refuses one; how many it took. The pause
  // lets the writer keep up, so that the queue fills only once the socket buffers are full.
  const std::string pad(16 << 10, 'x');
  auto flood = [&](WebSocketSession& s) -> int {
    // The kernel's socket buffers take some megabytes first; far fewer than this.
    for (int i = 0; i < 20000; ++i) {
      std::this_thread::sleep_for(1ms);
      // The fixed six-digit prefix lets the reader cut the number off with substr(0, 6), and
      // covers every index up to 19999.
      Status st = s.Send(fmt::format("{:06d}", i) + pad);
      if (!st) {
        EXPECT_TRUE(Is(st.error(), kWebSocketQueueFull)) << st.error().message();
        // Frames 0 to i - 1 were accepted and frame i was refused, so the index equals the number
        // accepted.
        return i;
      }
    }
    ADD_FAILURE() << "the send queue never filled";
    return -1;
  };

  // One client stops reading for a while, then reads what reached it.
  auto [late, late_session] = dial();
  ASSERT_NE(late, nullptr);
  const int accepted = flood(*late_session);
  // Rejects both -1, when the queue never filled, and 0, when not even the first frame was taken.
  ASSERT_GT(accepted, 0);
  // The overflow itself ends the session: the first refusal says the queue is full, and any later
  // send already reports the session closed.
  EXPECT_TRUE(Is(late_session->Send("after").error(), kWebSocketClosed));
  int next = 0;
  // Reads until the connection ends. The frames that had left the queue before the overflow come
  // first, then the close frame, which turns Read() into an error.
  for (;;) {
    auto m = late->Read(Context::Background());
    if (!m) break;
    ASSERT_EQ(m->data.substr(0, 6), fmt::format("{:06d}", next));  // a gapless prefix
    ++next;
  }
  EXPECT_LT(next, accepted);  // what waited in the queue was dropped
  ASSERT_TRUE(late->PeerClose().has_value());
  EXPECT_EQ(late->PeerClose()->code, 1013);
  EXPECT_EQ(late->PeerClose()->reason, "send queue full");

  // One never reads again: the server ends the connection without waiting for it.
  auto [stuck, stuck_session] = dial();
  ASSERT_NE(stuck, nullptr);
  ASSERT_GT(flood(*stuck_session), 0);
  {
    std::unique_lock<std::mutex> l(mu);
    // The first client's session accounts for one close, so the second must come from the stuck
    // client, which does not read and so cannot answer a close frame.
    EXPECT_TRUE(cv.wait_for(l, 60s, [&] { return closes >= 2; }));
  }
  EXPECT_TRUE(stuck_session->closed());

  // The server goes on serving a client that reads.
  auto [fresh, fresh_session] = dial();
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(fresh_session->Send("still here").has_value());
  // This route sends no greeting, so the first message is the one just sent.
  auto m = fresh->Read(Context::Background());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "still here");
  (*srv)->Stop(0ms);
  std::lock_guard<std::mutex> l(mu);
  sessions.clear();  // sessions do not outlive their server
}

// An owner may keep a session after its server is gone, the client still connected when the
// server stops: the session has ended, refuses to send, and is let go later without the loop.
TEST(WebSocketSessionTest, AHeldSessionOutlivesItsServer) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<WebSocketSession> held;
  bool saw_close = false;
  HttpRouter router;
  router.HandleWebSocket("/ws", [&](const ServerRequest&, std::shared_ptr<WebSocketSession> s) {
    s->OnClose([&] {
      std::lock_guard<std::mutex> l(mu);
      saw_close = true;
    });
    std::lock_guard<std::mutex> l(mu);
    // OnClose has to be registered before this line, since the move leaves s empty.
    held = std::move(s);
    cv.notify_all();
  });
  auto srv = HttpServer::New({.port = 0}, router.Handler());
  ASSERT_TRUE(srv.has_value());
  ASSERT_TRUE((*srv)->Start().has_value());
  auto client =
      WebSocketClient::Connect(Context::Background(), fmt::format("ws://127.0.0.1:{}/ws",
                                                                  (*srv)->port()));
  ASSERT_TRUE(client.has_value()) << client.error().message();
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return held != nullptr; }));
  }
  ASSERT_TRUE(held->Send("hi").has_value());
  auto m = (*client)->Read(Context::Background());
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->data, "hi");

  // The arrow reaches the unique_ptr inside the Result, so this destroys the server itself, unlike
  // the (*srv)-> calls above, which go to the server's methods.
  srv->reset();
  EXPECT_TRUE(held->closed());
  {
    std::lock_guard<std::mutex> l(mu);
    // Checked without waiting: the close callback must have run by the time the server's
    // destructor returns.
    EXPECT_TRUE(saw_close);
  }
  EXPECT_TRUE(Is(held->Send("late").error(), kWebSocketClosed));
  held->Close(1000, "late");
  held.reset();  // the last owner lets go with the server's loop already destroyed
  EXPECT_FALSE((*client)->Read(Context::Background()).has_value());
}

// A stopping server sends its sessions a close frame and does not wait for peers that do not
// answer it: the stop ends within its grace time and reports no request left over.
TEST_F(WebSocketTest, StopClosesSessionsWhetherThePeersAnswerOrNot) {
  auto reading = Dial();
  auto silent = Dial();
  ASSERT_NE(reading, nullptr);
  ASSERT_NE(silent, nullptr);
  ASSERT_TRUE(reading->Read(Context::Background()).has_value());
  ASSERT_TRUE(silent->Read(Context::Background()).has_value());
  // A pending Read() is what lets this client process the close frame and answer it while the
  // server stops. The silent client has no read running.
  std::jthread reader([&] { (void)reading->Read(Context::Background()); });
  Status stopped = server_->Stop(30s);
  EXPECT_TRUE(stopped) << stopped.error().message();
  // The join ensures the pending read has finished, so PeerClose() below has the close frame to
  // report.
  reader.join();
  // The silent peer finds the close frame when it reads at last.
  auto late = silent->Read(Context::Background());
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), kWebSocketClosed)) << late.error().message();
  for (WebSocketClient* c : {reading.get(), silent.get()}) {
    ASSERT_TRUE(c->PeerClose().has_value());
    EXPECT_EQ(c->PeerClose()->code, 1001);
  }
}

TEST_F(WebSocketTest, ContextCancellationClosesTheConnection) {
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto ws = Dial(ctx);
    ASSERT_NE(ws, nullptr);
    ASSERT_TRUE(ws->Read(Context::Background()).has_value());
    // The init-capture gives the thread its own copy of the cancel function. The jthread joins at
    // the end of the block, before ws and the context go away.
    std::jthread t([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    auto m = ws->Read(Context::Background());  // nothing more comes: only the cancel ends it
    ASSERT_FALSE(m.has_value());
    // The read's own context was not cancelled; the error carries the cause from the context given
    // to Connect(), which governs the connection for its whole life.
    EXPECT_TRUE(Is(m.error(), kCanceled)) << m.error().message();
    EXPECT_FALSE(ws->SendText("x").has_value());
  }
  {
    auto ws = Dial();
    ASSERT_NE(ws, nullptr);
    ASSERT_TRUE(ws->Read(Context::Background()).has_value());
    // Here the connection's context stays live and the read's own deadline ends the wait, so the
    // cause is kDeadlineExceeded rather than kCanceled.
    auto [rctx, rcancel] = WithTimeout(Context::Background(), 100ms);
    auto m = ws->Read(rctx);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(Is(m.error(), kDeadlineExceeded)) << m.error().message();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before dialling: Connect() must fail although the server is up and would accept.
    cancel();
    auto c = WebSocketClient::Connect(ctx, url_);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(Is(c.error(), kCanceled));
  }
}

TEST_F(WebSocketTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"no such route", fmt::format("ws://127.0.0.1:{}/nope", server_->port())},
      {"bad scheme", "ftp://127.0.0.1/ws"},
      {"not a url", "::"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = WebSocketClient::Connect(Context::Background(), c.url);
    EXPECT_FALSE(r.has_value());
  }
  WebSocketOptions o;
  // A CR LF inside a value would end the header line and let the rest pass as a further header, so
  // the handshake must not be sent.
  o.headers.Add("X-Bad", "a\r\nb");
  EXPECT_FALSE(WebSocketClient::Connect(Context::Background(), url_, o).has_value());
  // A plain GET on the WebSocket route is refused.
  auto http = HttpClient::New();
  ASSERT_TRUE(http.has_value());
  auto r = (*http)->Do(Context::Background(), {.url = server_->URL() + "/ws/lobby"});
  // The HTTP exchange itself succeeds; the refusal shows in the status code.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
}

TEST_F(WebSocketTest, DeclinedHandshakeCarriesTheStatus) {
  auto r = WebSocketClient::Connect(Context::Background(),
                                    fmt::format("ws://127.0.0.1:{}/nope", server_->port()));
  ASSERT_FALSE(r.has_value());
  // As<>() yields a null pointer when the error carries no such payload, hence the check before
  // the status is read.
  const auto* hs = r.error().As<WebSocketHandshakeStatus>();
  ASSERT_NE(hs, nullptr) << r.error().message();
  EXPECT_EQ(hs->status, 404);
}

TEST_F(WebSocketTest, ConnectsThroughAnHttpProxy) {
  fakes::ConnectProxy proxy;
  ASSERT_TRUE(proxy.Start());
  WebSocketOptions o;
  o.proxy = fmt::format("http://user:pw@127.0.0.1:{}", proxy.port);
  auto ws = Dial(Context::Background(), o);
  ASSERT_NE(ws, nullptr);
  auto hello = ws->Read(Context::Background());
  ASSERT_TRUE(hello.has_value()) << hello.error().message();
  // No X-Token is sent here, so the greeting ends in the space that precedes it.
  EXPECT_EQ(hello->data, "hello lobby ");
  EXPECT_TRUE(proxy.request.starts_with(
      fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\n", server_->port())))
      << proxy.request;
  EXPECT_NE(proxy.request.find("Proxy-Authorization: Basic dXNlcjpwdw=="), std::string::npos);
  ws.reset();

  fakes::ConnectProxy refusing;
  refusing.status = 407;
  ASSERT_TRUE(refusing.Start());
  o.proxy = fmt::format("http://127.0.0.1:{}", refusing.port);
  // Calls Connect() directly because Dial() would record the expected failure as a test failure.
  auto r = WebSocketClient::Connect(Context::Background(), url_, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("407"), std::string::npos) << r.error().message();
}

TEST(WebSocketProxyTest, FromEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"none", {}, "wss://open.example.com/ws", ""},
      {"https proxy for wss", {{"HTTPS_PROXY", "proxy:3128"}}, "wss://open.example.com/ws",
       "http://proxy:3128"},
      {"http proxy for ws", {{"http_proxy", "http://p:1"}, {"HTTPS_PROXY", "http://q:2"}},
       "ws://open.example.com/ws", "http://p:1"},
      {"all proxy", {{"ALL_PROXY", "http://p:1"}}, "wss://open.example.com/ws", "http://p:1"},
      {"loopback never", {{"HTTPS_PROXY", "http://p:1"}}, "ws://127.0.0.1:9/ws", ""},
      {"no_proxy suffix", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "x.org, .example.com"}},
       "wss://open.example.com/ws", ""},
      {"socks is not used", {{"HTTPS_PROXY", "socks5://p:1"}}, "wss://open.example.com/ws", ""},
  };
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                         "ALL_PROXY",   "all_proxy",   "NO_PROXY",   "no_proxy"};
  for (const Case& c : cases) {
    // Every variable is cleared before each case, so neither the machine's own settings nor the
    // previous case can affect the result.
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    EXPECT_EQ(WebSocketProxyFromEnvironment(c.url), c.want) << c.name;
  }
  for (const char* n : names) ::unsetenv(n);
}

// ---- wss: a TLS front with a self-signed certificate, forwarding to the plain server ----

struct TlsFront {
  // Owned here and freed in the destructor, as is the listening socket; that also covers the early
  // returns of Start().
  SSL_CTX* ctx = nullptr;
  int lfd = -1;
  int port = 0;
  int backend_port = 0;
  std::jthread thread;

  // Makes a fresh key and a certificate valid for one hour (3600 seconds), then listens on a
  // system-chosen loopback port and starts the serving thread. After a true result, port is what
  // clients connect to.
  bool Start(int backend) {
    backend_port = backend;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Using the subject as issuer and signing with the certificate's own key is what makes it
    // self-signed. The signature covers the other fields, so signing comes last.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx = SSL_CTX_new(TLS_server_method());
    bool ok = SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The SSL_CTX holds its own references to the certificate and key, so the local ones are
    // released whether or not installing them worked.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return false;
    lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return false;
    ::listen(lfd, 8);
    // The address was bound with port 0, so getsockname() is needed to learn the port actually
    // assigned.
    socklen_t len = sizeof(addr);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::jthread([this](std::stop_token st) { Loop(st); });
    return true;
  }

  // Serves one connection at a time, which is all the tests need.
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{lfd, POLLIN, 0};
      // The 50 ms timeout bounds how long a stop request goes unnoticed while no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int cfd = ::accept(lfd, nullptr, nullptr);
      if (cfd < 0) continue;
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, cfd);
      if (SSL_accept(ssl) == 1) {
        Pump(ssl, cfd, st);
        // End as a TLS server should: close_notify, then wait for the client to finish before
        // the socket goes. Closing with the client's close_notify unread would answer it with a
        // reset, which can reach the client before it has read the last frames.
        SSL_shutdown(ssl);
        ::shutdown(cfd, SHUT_WR);
        char drain[4096];
        // With a silent client this gives up after 40 waits of 50 ms, about two seconds. It ends
        // sooner once recv() reports end of stream or an error.
        for (int i = 0; i < 40; ++i) {
          pollfd p{cfd, POLLIN, 0};
          if (::poll(&p, 1, 50) < 0) break;
          if (p.revents == 0) continue;
          if (::recv(cfd, drain, sizeof(drain), 0) <= 0) break;
        }
      }
      // SSL_set_fd() does not pass ownership of the descriptor, so the socket is closed
      // separately.
      SSL_free(ssl);
      ::close(cfd);
    }
  }

  // Copies decrypted bytes from the client to the plain server and encrypts the replies on the way
  // back, until either side ends, an error occurs or a stop is requested. The WebSocket frames
  // pass through unexamined.
  void Pump(SSL* ssl, int cfd, std::stop_token& st) {
    int bfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(backend_port));
    if (::connect(bfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      char buf[16384];
      while (!st.stop_requested()) {
        pollfd p[2] = {{cfd, POLLIN, 0}, {bfd, POLLIN, 0}};
        // Bytes OpenSSL has already decrypted are invisible to poll(), so waiting on the socket
        // could stall with data in hand. When some are pending, poll() is skipped, both revents
        // stay 0 and just the client-to-server branch runs.
        if (SSL_pending(ssl) == 0 && ::poll(p, 2, 50) <= 0) continue;
        if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP))) {
          int n = SSL_read(ssl, buf, sizeof(buf));
          if (n <= 0) break;
          // MSG_NOSIGNAL turns a write to a closed backend into an error instead of a SIGPIPE that
          // would kill the test process.
          if (::send(bfd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        if (p[1].revents & (POLLIN | POLLHUP)) {
          ssize_t n = ::recv(bfd, buf, sizeof(buf), 0);
          if (n <= 0) break;
          if (SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
        }
      }
    }
    ::close(bfd);
  }

  // The thread uses lfd and ctx, so it is joined before they are released. Leaving that to the
  // jthread member would be too late, because members are destroyed after this body has run.
  ~TlsFront() {
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
    if (lfd >= 0) ::close(lfd);
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

TEST_F(WebSocketTest, SecureWebSocketVerifiesCertificatesUnlessTold) {
  TlsFront front;
  ASSERT_TRUE(front.Start(server_->port()));
  std::string wss = fmt::format("wss://127.0.0.1:{}/ws/secure", front.port);

  // Default options verify the server, so the TLS handshake has to fail. The front then drops this
  // connection and goes back to accepting the next one.
  auto refused = WebSocketClient::Connect(Context::Background(), wss, {});
  ASSERT_FALSE(refused.has_value());  // self-signed: verification fails

  WebSocketOptions o;
  o.insecure_skip_verify = true;
  auto ws = WebSocketClient::Connect(Context::Background(), wss, o);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  auto hello = (*ws)->Read(Context::Background());
  ASSERT_TRUE(hello.has_value()) << hello.error().message();
  EXPECT_EQ(hello->data, "hello secure ");
  ASSERT_TRUE((*ws)->SendText("over tls").has_value());
  auto m = (*ws)->Read(Context::Background());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->data, "over tls");
  // Success means the peer's close frame made it back through the TLS front, so the closing
  // exchange is checked over wss as well.
  auto closed = (*ws)->Close();
  EXPECT_TRUE(closed.has_value()) << closed.error().message();
}

}  // namespace
}  // namespace mavrel
