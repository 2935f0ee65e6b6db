/*
 * Runs the HTTP client against a real server on the loopback interface, so each check covers both
 * ends of the wire. A test registers routes, starts the server on a port picked by the kernel,
 * builds a client with the options it needs, and then compares the answer or the error with what
 * the route did. Routes must be in place before the server starts, because its threads read them
 * without a lock. The line splitter tests need no server and feed byte chunks straight into the
 * splitter.
 */
#include "src/base/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/http_server.h"

namespace mavrel {
namespace {

using namespace std::chrono_literals;

// A loopback server driven by a router, for the client to talk to.
class ClientTest : public ::testing::Test {
 protected:
  // An ASSERT here returns from this helper alone, so the calling test carries on after a failed
  // start. Port 0 lets the kernel pick a free port, which is why Url gives a usable address only
  // after this call.
  void StartServer() {
    auto s = HttpServer::New({.port = 0, .threads = 4}, router_.Handler());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    auto st = server_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // A grace of 0ms makes Stop cancel the context that handlers wait on at once, so one blocked in
  // WaitFor(10s) returns early instead of holding up the join of the server threads. The null
  // check covers a test that has already dropped its server.
  void TearDown() override {
    if (server_) server_->Stop(0ms);
  }
  // EXPECT is used because the ASSERT macros need a function that returns void.
  std::unique_ptr<HttpClient> Client(HttpClientOptions o = {}) {
    auto c = HttpClient::New(std::move(o));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  // The path must start with a slash, since the server's URL ends right after the port. It reads
  // server_, so it must not be called before StartServer or after a reset.
  std::string Url(std::string_view path) const { return server_->URL() + std::string(path); }

  // Declared before server_ so that it is destroyed after it: the handler given to the server
  // holds a plain pointer to this router.
  HttpRouter router_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(ClientTest, GetAndPostCarryHeadersAndBodies) {
  router_.Get("/hello", [](ServerRequest& req, ServerResponse& resp) {
    resp.headers.Add("X-Seen", req.headers.GetOr("X-Custom"));
    // Two Add calls make two fields, and the server inserts them one by one, so the client must
    // keep both values in order and not join or overwrite them.
    resp.headers.Add("Set-Cookie", "a=1");
    resp.headers.Add("Set-Cookie", "b=2");
    // Sends back how many X-Default fields arrived. A default that was added next to the request's
    // own field, not replaced by it, would show as 2.
    resp.headers.Add("X-Defaults", fmt::format("{}", req.headers.Values("X-Default").size()));
    resp.headers.Add("X-Expect", req.headers.Has("Expect") ? "sent" : "none");
    // The server decodes the query before the handler sees it, so w%20x in the URL comes back as
    // "w x".
    resp.body = "hi " + req.Query("name");
  });
  router_.Post("/echo", [](ServerRequest& req, ServerResponse& resp) {
    resp.status = 201;
    // Must be echoed by hand: the server labels a non-empty body without a type as text/plain, and
    // the check on the client side would then fail.
    resp.headers.Set("Content-Type", req.headers.GetOr("Content-Type"));
    resp.headers.Set("X-Expect", req.headers.Has("Expect") ? "sent" : "none");
    resp.body = req.method + ":" + req.body;
  });
  StartServer();
  HttpClientOptions o;
  o.default_headers.Add("X-Default", "d");
  auto client = Client(o);

  HttpRequest get{.method = "GET", .url = Url("/hello?name=w%20x")};
  get.headers.Add("X-Custom", "v1");
  auto r = client->Do(Context::Background(), get);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi w x");
  // The route wrote "X-Seen"; both spellings find it because header names compare without regard
  // to case.
  EXPECT_EQ(r->headers.GetOr("x-seen"), "v1");
  EXPECT_EQ(r->headers.GetOr("X-SEEN"), "v1");
  EXPECT_EQ(r->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(r->headers.GetOr("X-Defaults"), "1");
  // No "Expect" goes out at all, not even an empty one, which some servers answer with 417.
  EXPECT_EQ(r->headers.GetOr("X-Expect"), "none");

  // A request's own field replaces the default of the same name.
  get.headers.Add("x-default", "mine");
  // The default was set as "X-Default" and the request now has "x-default", so a count of 1 also
  // shows that the replacement ignores case.
  r = client->Do(Context::Background(), get);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headers.GetOr("X-Defaults"), "1");

  std::string big(3 << 20, 'z');  // larger than any curl upload buffer and "Expect" threshold
  HttpRequest post{.method = "POST", .url = Url("/echo"), .body = big};
  post.headers.Add("Content-Type", "application/json");
  // The body is 3 << 20 = 3,145,728 bytes and is echoed whole, so it crosses many socket reads and
  // writes in both directions. The server's body limit has to lie above that, or the answer would
  // be 413.
  r = client->Do(Context::Background(), post);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(r->body, "POST:" + big);
  EXPECT_EQ(r->headers.GetOr("X-Expect"), "none");
}

TEST_F(ClientTest, OtherMethodsAndHead) {
  // An empty method makes the route match whatever method the request has, so one handler serves
  // the whole test.
  router_.Handle("", "/any", [](ServerRequest& req, ServerResponse& resp) {
    resp.body = req.method + ":" + req.body;
  });
  StartServer();
  auto client = Client();
  for (std::string m : {"PUT", "PATCH", "DELETE"}) {
    auto r = client->Do(Context::Background(), {.method = m, .url = Url("/any"), .body = "b"});
    ASSERT_TRUE(r.has_value()) << m << ": " << r.error().message();
    EXPECT_EQ(r->body, m + ":b");
  }
  // For HEAD the server runs the handler, announces the size of the body it built, and sends the
  // head alone. The client must therefore finish without waiting for the five announced bytes.
  auto r = client->Do(Context::Background(), {.method = "HEAD", .url = Url("/any")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->headers.GetOr("Content-Length"), "5");  // "HEAD:"
}

TEST_F(ClientTest, ConnectionsAreReusedFromThePool) {
  router_.Get("/peer", [](ServerRequest& req, ServerResponse& resp) {
    // The address includes the client's port, so the body tells which connection carried the
    // request.
    resp.body = req.remote_address;
  });
  std::atomic<int> connected{0};
  StartServer();
  auto client = Client();
  auto hook = [&] { connected++; };
  auto a = client->Do(Context::Background(), {.url = Url("/peer")}, hook);
  auto b = client->Do(Context::Background(), {.url = Url("/peer")}, hook);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->body, b->body);  // same client port: one connection
  EXPECT_EQ(connected.load(), 2);  // the hook fires for a reused connection too
  // Both calls have returned, so their one shared connection is back in the pool.
  EXPECT_EQ(client->TEST_IdleCount(), 1u);
  client->CloseIdleConnections();
  EXPECT_EQ(client->TEST_IdleCount(), 0u);
  // With the pool emptied this call has to open a new socket, and the check relies on the kernel
  // giving it a different port.
  auto c = client->Do(Context::Background(), {.url = Url("/peer")});
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->body, a->body);
}

TEST_F(ClientTest, PoolKeepsAtMostTheIdleLimitPerHost) {
  router_.Get("/slow", [](ServerRequest& req, ServerResponse& resp) {
    // Holds each request long enough for the calls to overlap. If they ran one after another they
    // could share a connection, and fewer than three would be left in the pool.
    req.context.WaitFor(100ms);
    resp.body = "ok";
  });
  StartServer();
  // The total of 20 is well above the six calls, so the limit of 3 per host is the one that
  // decides the count.
  auto client = Client({.max_idle_connections = 20, .max_idle_per_host = 3});
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      auto r = client->Do(Context::Background(), {.url = Url("/slow")});
      if (r && r->body == "ok") ok++;
    });
  }
  // The pool is counted only after every call has returned and given up its connection.
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(client->TEST_IdleCount(), 3u);
}

TEST_F(ClientTest, TimeoutsNameTheirPhase) {
  router_.Get("/stall-headers", [](ServerRequest& req, ServerResponse& resp) {
    // The handler runs on a server thread and isn't told when the client leaves, so it occupies
    // that thread until the server stops or ten seconds pass. The server has four threads; adding
    // more stalling cases to the table could use them all up.
    req.context.WaitFor(10s);
  });
  router_.Get("/stall-body", [](ServerRequest& req, ServerResponse& resp) {
    (void)resp.Write("first");
    req.context.WaitFor(10s);
  });
  router_.Get("/trickle", [](ServerRequest& req, ServerResponse& resp) {
    // Ends when a write fails because the client has gone, or when the wait is cut short by the
    // server stopping. The 20ms gap is far below the 200ms idle limit, so about twenty bytes fit
    // into the total limit of 400ms.
    while (resp.Write("x") && req.context.WaitFor(20ms)) {
    }
  });
  StartServer();
  struct Case {
    const char* name;
    HttpClientOptions opts;
    const char* path;
    const Error* want;
  };
  const Case cases[] = {
      {"first byte", {.first_byte_timeout = 200ms}, "/stall-headers", &kHttpFirstByteTimeout},
      {"read idle", {.read_idle_timeout = 200ms}, "/stall-body", &kHttpReadIdleTimeout},
      // Each byte re-arms the idle limit, so only the total limit ends this one.
      {"total", {.read_idle_timeout = 200ms, .total_timeout = 400ms}, "/trickle",
       &kHttpTotalTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client(c.opts);
    bool connected = false;
    auto r = client->Do(Context::Background(), {.url = Url(c.path)}, [&] { connected = true; });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().message();
    ASSERT_TRUE(HttpErrorKindOf(r.error()).has_value());
    // Shows that the limit ran out after the connection was made, so the error can't stem from the
    // connect phase.
    EXPECT_TRUE(connected);
  }
}

TEST_F(ClientTest, ContextDeadlineIsTheTotalLimit) {
  router_.Get("/stall", [](ServerRequest& req, ServerResponse&) { req.context.WaitFor(10s); });
  StartServer();
  auto client = Client();
  // The 200ms limit comes from the context alone; no timeout is set in the client's options.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = client->Do(ctx, {.url = Url("/stall")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kHttpTotalTimeout)) << r.error().message();
  // The same error must match both the HTTP timeout and the general deadline error, so callers can
  // test for either.
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  EXPECT_EQ(HttpErrorKindOf(r.error()), HttpErrorKind::kTotalTimeout);
}

TEST_F(ClientTest, ConnectionRefused) {
  StartServer();
  // Taken while the server still exists, because Url reads it. Stop closes the listener before it
  // returns, which leaves a port that was valid a moment ago and now refuses connections.
  std::string url = Url("/");
  server_->Stop(0ms);
  server_.reset();
  auto client = Client({.connect_timeout = 2s});
  bool connected = false;
  auto r = client->Do(Context::Background(), {.url = url}, [&] { connected = true; });
  ASSERT_FALSE(r.has_value());
  // A refusal comes back at once, well inside the 2s limit, and must be reported as a failed
  // connect and not as a connect timeout.
  EXPECT_TRUE(Is(r.error(), kHttpConnectFailed)) << r.error().message();
  EXPECT_FALSE(connected);
}

TEST_F(ClientTest, ConnectTimeoutWhenTheListenQueueIsFull) {
  // A listener that never accepts, with its queue filled, leaves new handshakes unanswered.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks one, and getsockname writes the chosen port back into addr for
  // the fillers and the client to use.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Linux still lets a connection wait in the queue with a backlog of 0, so several fillers are
  // needed to use it up.
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because a connect that finds the queue full would otherwise hang the test
    // itself.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    fillers.push_back(fd);
  }
  // Gives the fillers' handshakes time to take up the queue before the client tries.
  std::this_thread::sleep_for(100ms);
  auto client = Client({.connect_timeout = 300ms});
  auto r = client->Do(Context::Background(),
                      {.url = fmt::format("http://127.0.0.1:{}/", ntohs(addr.sin_port))});
  // The sockets are closed before the assertions, since a failing ASSERT returns from the test and
  // would leave them open.
  for (int fd : fillers) ::close(fd);
  ::close(lfd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kHttpConnectTimeout)) << r.error().message();
}

TEST_F(ClientTest, Redirects) {
  router_.Get("/loop", [](ServerRequest&, ServerResponse& resp) {
    resp.status = 302;
    // Points back to itself, so following it runs past whatever limit the client has.
    resp.headers.Set("Location", "/loop");
  });
  router_.Get("/hop", [](ServerRequest&, ServerResponse& resp) {
    resp.status = 301;
    resp.headers.Set("Location", "/target");
  });
  router_.Get("/target", [](ServerRequest&, ServerResponse& resp) { resp.body = "arrived"; });
  router_.Get("/to-file", [](ServerRequest&, ServerResponse& resp) {
    resp.status = 302;
    resp.headers.Set("Location", "file:///etc/passwd");
  });
  StartServer();

  auto follow = Client({.redirect_limit = 3});
  auto r = follow->Do(Context::Background(), {.url = Url("/loop")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kHttpTooManyRedirects)) << r.error().message();

  r = follow->Do(Context::Background(), {.url = Url("/hop")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "arrived");

  // Another scheme is another origin.
  r = follow->Do(Context::Background(), {.url = Url("/to-file")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kHttpRedirectRefused)) << r.error().message();

  // A limit of 0 turns following off: the 301 is handed over as an ordinary answer with its
  // Location, not reported as too many redirects.
  auto no_follow = Client({.redirect_limit = 0});
  r = no_follow->Do(Context::Background(), {.url = Url("/hop")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->headers.GetOr("Location"), "/target");
}

// A redirect is followed only within the request's origin: one to another port of the same
// host reaches nothing there, whatever the status, and the error names the target. Within
// the origin 307 and 308 keep the method, body and headers; 303 turns into a GET.
TEST_F(ClientTest, RedirectsStayWithinTheOrigin) {
  HttpRouter other_router;
  std::atomic<int> other_hits{0};
  // Matches any method and any path, so whatever request reached this server would be counted.
  other_router.Handle("", "/*", [&](ServerRequest&, ServerResponse& resp) {
    ++other_hits;
    resp.body = "reached";
  });
  auto other = HttpServer::New({.port = 0, .threads = 2}, other_router.Handler());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->Start().has_value());
  const std::string elsewhere = (*other)->URL() + "/api/reset-data";

  // The handlers read this on server threads without a lock, so change it only between calls,
  // while no request is under way.
  int status_asked = 0;
  router_.Post("/away", [&](ServerRequest&, ServerResponse& resp) {
    resp.status = status_asked;
    resp.headers.Set("Location", elsewhere);
  });
  router_.Post("/here", [&](ServerRequest&, ServerResponse& resp) {
    resp.status = status_asked;
    resp.headers.Set("Location", "/landing?x=1");
  });
  // Registered for both POST and GET, as the redirect status decides which of them arrives. The
  // answer repeats method, credentials and body, so one string shows what survived the redirect.
  auto landing = [](ServerRequest& req, ServerResponse& resp) {
    resp.body = req.method + " " + req.headers.GetOr("Authorization") + " " + req.body;
  };
  router_.Post("/landing", landing);
  router_.Get("/landing", landing);
  StartServer();
  auto client = Client();

  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    status_asked = status;
    HttpRequest req{.method = "POST", .url = Url("/away"), .body = "{\"x\":1}"};
    req.headers.Set("Authorization", "Bearer k");
    auto r = client->Do(Context::Background(), req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kHttpRedirectRefused)) << r.error().message();
    EXPECT_EQ(HttpErrorKindOf(r.error()), HttpErrorKind::kRedirectRefused);
    EXPECT_NE(r.error().message().find(elsewhere), std::string::npos) << r.error().message();
    // The message must name the status as well as the target, so that a refused redirect can be
    // understood from the error alone.
    EXPECT_NE(r.error().message().find(std::to_string(status)), std::string::npos);

    // The same request is sent again with only its URL changed, so method, header and body start
    // out equal in both halves.
    req.url = Url("/here");
    r = client->Do(Context::Background(), req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    // 301 and 302 fall on the same side as 303 here: the POST becomes a GET and loses its body,
    // which leaves the trailing space after the credentials. The Authorization header stays in all
    // five cases because the origin is the same.
    const bool keeps = status == 307 || status == 308;
    EXPECT_EQ(r->body, keeps ? "POST Bearer k {\"x\":1}" : "GET Bearer k ");
  }
  EXPECT_EQ(other_hits.load(), 0);
  (*other)->Stop(0ms);
}

TEST_F(ClientTest, BodyLimit) {
  router_.Get("/big", [](ServerRequest&, ServerResponse& resp) { resp.body.assign(5000, 'b'); });
  router_.Get("/big-stream", [](ServerRequest&, ServerResponse& resp) {
    // A streamed answer is chunked and declares no length, so the client has to count as it reads:
    // the fifth piece brings it to 5000 bytes, past the limit of 4096. The loop stops early once a
    // write fails.
    for (int i = 0; i < 10 && resp.Write(std::string(1000, 's')); ++i) {
    }
  });
  StartServer();
  auto client = Client({.max_body_bytes = 4096});
  for (const char* path : {"/big", "/big-stream"}) {
    auto r = client->Do(Context::Background(), {.url = Url(path)});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_TRUE(Is(r.error(), kHttpBodyTooLarge)) << r.error().message();
  }
  // The limit is inclusive: a body of exactly 5000 bytes passes with a limit of 5000.
  auto exact = Client({.max_body_bytes = 5000});
  auto r = exact->Do(Context::Background(), {.url = Url("/big")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body.size(), 5000u);
}

TEST_F(ClientTest, CancelMidStreamCarriesTheCause) {
  router_.Get("/events", [](ServerRequest& req, ServerResponse& resp) {
    while (resp.Write("data: tick\n\n") && req.context.WaitFor(30ms)) {
    }
  });
  StartServer();
  auto client = Client();
  const Error kStop("stop reading");
  for (bool with_cause : {false, true}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    int chunks = 0;
    // Joins when it goes out of scope at the end of each pass, so the thread is done before the
    // with_cause it refers to goes away.
    std::jthread canceller;
    HttpCallHooks hooks;
    hooks.on_headers = [](const HttpResponse& head) -> Status {
      EXPECT_EQ(head.status, 200);
      return OK();
    };
    hooks.on_chunk = [&](std::string_view) -> Status {
      // Waiting for the second chunk shows that the stream was really flowing, and the equality
      // test starts the thread just once however many chunks follow.
      if (++chunks == 2) {
        // From another thread, while the call waits on the socket.
        canceller = std::jthread([&, cancel = cancel] {
          if (with_cause) {
            cancel(kStop);
          } else {
            cancel();
          }
        });
      }
      // The callback itself reports success, so the context is the only thing that can end the
      // call.
      return OK();
    };
    auto r = client->Stream(ctx, {.url = Url("/events")}, std::move(hooks));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), with_cause ? kStop : kCanceled)) << r.error().message();
    // A cancellation is the caller's own decision, so it carries no HTTP error kind, unlike the
    // timeouts.
    EXPECT_FALSE(HttpErrorKindOf(r.error()).has_value());
  }
  // An already-cancelled context sends nothing.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool connected = false;
  auto r = client->Do(ctx, {.url = Url("/events")}, [&] { connected = true; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kCanceled));
  // The hook also fires for a pooled connection, so false rules out a reused one as well as a new
  // one.
  EXPECT_FALSE(connected);
}

TEST_F(ClientTest, CallbackErrorsAbortTheCall) {
  router_.Get("/x", [](ServerRequest&, ServerResponse& resp) {
    resp.status = 503;
    resp.body = "busy";
  });
  StartServer();
  auto client = Client();
  const Error kReject("rejected");
  HttpCallHooks hooks;
  bool chunk_seen = false;
  hooks.on_headers = [&](const HttpResponse& head) -> Status {
    EXPECT_EQ(head.status, 503);
    // Fails before the body is delivered. The call must end with this very error and must not
    // invoke on_chunk afterwards.
    return Fail(kReject);
  };
  hooks.on_chunk = [&](std::string_view) -> Status {
    chunk_seen = true;
    return OK();
  };
  auto r = client->Stream(Context::Background(), {.url = Url("/x")}, std::move(hooks));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kReject));
  EXPECT_FALSE(chunk_seen);
  // The client is still usable afterwards.
  auto ok = client->Do(Context::Background(), {.url = Url("/x")});
  ASSERT_TRUE(ok.has_value());
  // A 503 is a normal result as far as the client is concerned: errors are for calls that got no
  // complete answer or were stopped.
  EXPECT_EQ(ok->status, 503);
  EXPECT_EQ(ok->body, "busy");
}

TEST_F(ClientTest, InvalidRequestsAreRefusedBeforeSending) {
  std::atomic<int> hits{0};
  router_.Get("/", [&](ServerRequest&, ServerResponse&) { hits++; });
  StartServer();
  auto client = Client();
  HttpRequest injected{.url = Url("/")};
  // Written out as it stands, this value would become two header lines, so the client has to
  // reject it and not pass it on.
  injected.headers.Add("X-A", "v\r\nX-Injected: 1");
  HttpRequest bad_name{.url = Url("/")};
  bad_name.headers.Add("Bad Name", "v");
  const HttpRequest cases[] = {
      injected,
      bad_name,
      {.method = "GET", .url = "not a url"},
      {.method = "GE T", .url = Url("/")},
      {.method = "GET", .url = "file:///etc/passwd"},
  };
  for (const auto& req : cases) {
    auto r = client->Do(Context::Background(), req);
    ASSERT_FALSE(r.has_value()) << req.url;
    EXPECT_TRUE(Is(r.error(), kHttpTransport)) << r.error().message();
  }
  // The cases with bad headers aim at a live route, so a request that slipped through would show
  // up as a hit.
  EXPECT_EQ(hits.load(), 0);
  // Default headers are checked when the client is built, before there is any request to attach
  // them to.
  EXPECT_FALSE(HttpClient::New({.default_headers = {{"X", "a\nb"}}}).has_value());
}

TEST(SseLineSplitterTest, SplitsOnLfAndCrlfAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // The expected lines come without their terminators, and blank lines are kept because they
    // mark the end of a server-sent event. In "a\r" followed by "\nb\n" the terminator is cut in
    // two, so the splitter can't settle the first line until the second chunk arrives.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"lf", {"data: a\n\ndata: b\n"}, {"data: a", "", "data: b"}},
      {"crlf", {"data: a\r\n\r\n"}, {"data: a", ""}},
      {"split inside line", {"da", "ta: x", "y\n"}, {"data: xy"}},
      {"split between cr and lf", {"a\r", "\nb\n"}, {"a", "b"}},
      {"no final newline", {"a\nlast"}, {"a", "last"}},
      {"bare cr stays", {"a\rb\n"}, {"a\rb"}},
      {"long line", {std::string(70000, 'L') + "\n"}, {std::string(70000, 'L')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    SseLineSplitter s([&](std::string_view line) -> Status {
      // Copied into a string, so that nothing here depends on the view staying valid after the
      // callback.
      got.emplace_back(line);
      return OK();
    });
    for (const auto& ch : c.chunks) ASSERT_TRUE(s.Feed(ch).has_value());
    // Delivers a last line that had no newline, such as "last" in "a\nlast". Input that did end in
    // a newline gets no extra empty line.
    ASSERT_TRUE(s.Finish().has_value());
    EXPECT_EQ(got, c.want);
  }
}

TEST(SseLineSplitterTest, StopsAtTheFirstError) {
  const Error kBad("bad line");
  int calls = 0;
  SseLineSplitter s([&](std::string_view line) -> Status {
    ++calls;
    if (line == "b") return Fail(kBad);
    return OK();
  });
  auto st = s.Feed("a\nb\nc\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kBad));
  // All three lines came in one chunk: "a" passes, "b" fails, and "c" must not be delivered any
  // more.
  EXPECT_EQ(calls, 2);
}

TEST_F(ClientTest, StreamLinesDeliversServerSentEvents) {
  router_.Get("/sse", [](ServerRequest&, ServerResponse& resp) {
    resp.headers.Set("Content-Type", "text/event-stream");
    // The pieces cut a line in the middle of its JSON and leave the last line without a newline,
    // so the lines come out right only if they are joined across writes and the rest is delivered
    // at the end.
    for (const char* part : {": comment\r\n", "event: x\r\ndata: {\"a\"", ":1}\r\n\r\n",
                             "data: [DONE]"}) {
      if (!resp.Write(part)) return;
    }
  });
  StartServer();
  auto client = Client();
  std::vector<std::string> lines;
  std::string content_type;
  auto r = StreamLines(
      *client, Context::Background(), {.url = Url("/sse")},
      [&](const HttpResponse& head) -> Status {
        content_type = head.headers.GetOr("content-type");
        return OK();
      },
      [&](std::string_view line) -> Status {
        lines.emplace_back(line);
        return OK();
      });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(content_type, "text/event-stream");
  // Comment lines and blank lines arrive as they are: the stream is split into lines, and making
  // sense of them as events is left to the caller.
  EXPECT_EQ(lines, (std::vector<std::string>{": comment", "event: x", "data: {\"a\":1}", "",
                                             "data: [DONE]"}));
}

TEST_F(ClientTest, AbortedStreamIsATransportError) {
  router_.Get("/die", [](ServerRequest&, ServerResponse& resp) {
    (void)resp.Write("partial");
    // Shuts the connection down without the closing chunk, which is how the client can tell a
    // broken stream from a finished one.
    resp.Abort();
  });
  StartServer();
  auto client = Client();
  std::string got;
  HttpCallHooks hooks;
  hooks.on_chunk = [&](std::string_view c) -> Status {
    got.append(c);
    return OK();
  };
  auto r = client->Stream(Context::Background(), {.url = Url("/die")}, std::move(hooks));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kHttpTransport)) << r.error().message();
  // Bytes that came in before the break still reach the callback, so a caller may hold partial
  // data when the call fails.
  EXPECT_EQ(got, "partial");
}

}  // namespace
}  // namespace mavrel
