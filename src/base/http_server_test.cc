#include "src/base/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/http_client.h"
#include "src/base/websocket_client.h"

namespace mavrel {
namespace {

using namespace std::chrono_literals;

ServerResponse Serve(const HttpRouter& router, std::string method, std::string path,
                     HttpHeaders headers = {}) {
  ServerRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.headers = std::move(headers);
  ServerResponse resp;
  router.Serve(req, resp);
  return resp;
}

TEST(HttpRouterTest, MatchesTheMostSpecificRoute) {
  HttpRouter r;
  auto reply = [](std::string text) {
    return [text](ServerRequest& req, ServerResponse& resp) {
      resp.body = text;
      for (const auto& [k, v] : req.params) resp.body += fmt::format(" {}={}", k, v);
    };
  };
  r.Get("/", reply("root"));
  r.Get("/api/chains", reply("list"));
  r.Get("/api/chains/{id}", reply("one"));
  r.Get("/api/chains/latest", reply("latest"));
  r.Post("/api/chains/{id}", reply("post"));
  r.Get("/api/{kind}/{id}/nodes", reply("nodes"));
  r.Get("/static/{rest...}", reply("static"));
  r.Get("/files/*", reply("files"));
  r.Handle("", "/any", reply("any"));
  r.Handle("HEAD", "/head-only", reply("head"));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/api/chains", 200, "list"},
      {"GET", "/api/chains/latest", 200, "latest"},
      {"GET", "/api/chains/42", 200, "one id=42"},
      {"HEAD", "/api/chains/42", 200, "one id=42"},
      {"POST", "/api/chains/7", 200, "post id=7"},
      {"GET", "/api/chains/7/nodes", 200, "nodes id=7 kind=chains"},
      {"GET", "/static/js/app.js", 200, "static rest=js/app.js"},
      {"GET", "/static", 200, "static rest="},
      {"GET", "/files/a/b/c", 200, "files *=a/b/c"},
      {"PUT", "/any", 200, "any"},
      {"DELETE", "/any", 200, "any"},
      {"HEAD", "/head-only", 200, "head"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/api/chains/1/2", 404, "404 page not found\n"},
      {"GET", "/api/chains/", 404, "404 page not found\n"},
      {"DELETE", "/api/chains/7", 405, "Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    ServerResponse resp = Serve(r, c.method, c.path);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.body);
  }
  ServerResponse resp = Serve(r, "DELETE", "/api/chains/7");
  EXPECT_EQ(resp.headers.GetOr("Allow"), "GET, HEAD, POST");
}

TEST(HttpRouterTest, MiddlewaresRunInOrderAndMayAnswerThemselves) {
  HttpRouter r;
  std::vector<std::string> trace;
  r.Use([&](ServerRequest& req, ServerResponse& resp, const HttpHandler& next) {
    trace.push_back("outer>");
    next(req, resp);
    trace.push_back("<outer");
  });
  r.Use([&](ServerRequest& req, ServerResponse& resp, const HttpHandler& next) {
    if (req.headers.GetOr("Authorization") != "Bearer t") {
      trace.push_back("deny");
      WriteError(resp, 401, "unauthorized");
      return;
    }
    trace.push_back("auth>");
    next(req, resp);
    trace.push_back("<auth");
  });
  r.Get("/x", [&](ServerRequest&, ServerResponse& resp) {
    trace.push_back("handler");
    resp.body = "x";
  });
  r.SetNotFound([&](ServerRequest&, ServerResponse& resp) {
    trace.push_back("not found");
    resp.status = 404;
  });

  ServerResponse ok = Serve(r, "GET", "/x", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(ok.body, "x");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "auth>", "handler", "<auth", "<outer"}));

  trace.clear();
  ServerResponse denied = Serve(r, "GET", "/x");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(trace, (std::vector<std::string>{"outer>", "deny", "<outer"}));

  trace.clear();
  ServerResponse missing = Serve(r, "GET", "/y", {{"Authorization", "Bearer t"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(trace,
            (std::vector<std::string>{"outer>", "auth>", "not found", "<auth", "<outer"}));
}

TEST(StaticFilesTest, ServesTheTreeWithETagsAndRanges) {
  static const EmbeddedFiles files = {
      {"index.html", {"<html>home</html>", ""}},
      {"static/app.js", {"0123456789", ""}},
      {"docs/index.html", {"docs", ""}},
      {"data.bin", {"raw", "application/x-custom"}},
  };
  auto handler = StaticFiles(&files);
  auto get = [&](std::string method, std::string path, HttpHeaders h = {}) {
    ServerRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = std::move(h);
    ServerResponse resp;
    handler(req, resp);
    return resp;
  };

  ServerResponse js = get("GET", "/static/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "0123456789");
  EXPECT_EQ(js.headers.GetOr("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.headers.GetOr("Accept-Ranges"), "bytes");
  const std::string etag = js.headers.GetOr("ETag");
  ASSERT_EQ(etag.size(), 34u);
  EXPECT_NE(etag, get("GET", "/").headers.GetOr("ETag"));

  EXPECT_EQ(get("GET", "/").body, "<html>home</html>");
  EXPECT_EQ(get("GET", "/").headers.GetOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get("GET", "/docs").body, "docs");
  EXPECT_EQ(get("GET", "/docs/").body, "docs");
  EXPECT_EQ(get("GET", "/data.bin").headers.GetOr("Content-Type"), "application/x-custom");
  EXPECT_EQ(get("GET", "/missing.js").status, 404);
  EXPECT_EQ(get("POST", "/static/app.js").status, 405);

  struct Case {
    const char* name;
    HttpHeaders headers;
    int status;
    const char* body;
    const char* content_range;
  };
  const Case cases[] = {
      {"etag matches", {{"If-None-Match", etag}}, 304, "", ""},
      {"etag in list, weak", {{"If-None-Match", "\"other\", W/" + etag}}, 304, "", ""},
      {"star", {{"If-None-Match", "*"}}, 304, "", ""},
      {"etag differs", {{"If-None-Match", "\"other\""}}, 200, "0123456789", ""},
      {"range", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"open range", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"end past size", {{"Range", "bytes=8-100"}}, 206, "89", "bytes 8-9/10"},
      {"start past size", {{"Range", "bytes=10-"}}, 416, "invalid range\n", "bytes */10"},
      {"reversed", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", "bytes */10"},
      {"several ranges: whole body", {{"Range", "bytes=0-1,3-4"}}, 200, "0123456789", ""},
      {"if-range matches", {{"Range", "bytes=0-0"}, {"If-Range", etag}}, 206, "0",
       "bytes 0-0/10"},
      {"if-range stale", {{"Range", "bytes=0-0"}, {"If-Range", "\"old\""}}, 200, "0123456789",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerResponse r = get("GET", "/static/app.js", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.GetOr("Content-Range"), c.content_range);
    EXPECT_EQ(r.headers.GetOr("ETag"), etag);
  }
}

TEST(StaticFilesTest, SpaFallbackAndPrefix) {
  static const EmbeddedFiles files = {
      {"index.html", {"app", ""}},
      {"static/a.css", {"css", ""}},
  };
  auto spa = StaticFiles(&files, {.strip_prefix = "/ui", .spa_fallback = true});
  auto get = [&](std::string path) {
    ServerRequest req;
    req.method = "GET";
    req.path = std::move(path);
    ServerResponse resp;
    spa(req, resp);
    return resp;
  };
  EXPECT_EQ(get("/ui/static/a.css").body, "css");
  EXPECT_EQ(get("/ui/static/a.css").headers.GetOr("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(get("/ui/llm/channels").body, "app");
  EXPECT_EQ(get("/ui/llm/channels").headers.GetOr("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get("/ui").body, "app");
  EXPECT_EQ(get("/other").status, 404);
}

TEST(HttpJsonTest, WritesGoFormAndReads) {
  ServerResponse resp;
  WriteJSON(resp, 201, {{"b", "<&>"}, {"a", 1}});
  EXPECT_EQ(resp.status, 201);
  EXPECT_EQ(resp.headers.GetOr("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(resp.body, R"({"a":1,"b":"\u003c\u0026\u003e"})");

  ServerRequest req;
  req.body = R"({"x": [1, 2]})";
  auto v = ReadJSON(req);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["x"][1], 2);
  req.body = "{nope";
  EXPECT_FALSE(ReadJSON(req).has_value());
  // A body nested past the JSON reader's depth limit is refused, not parsed.
  req.body = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(ReadJSON(req).has_value());
}

// ---- over the network ----

class ServerTest : public ::testing::Test {
 protected:
  void Start(HttpServerOptions o = {}) {
    auto s = HttpServer::New(std::move(o), router_.Handler());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server_ = std::move(*s);
    auto st = server_->Start();
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto c = HttpClient::New({.total_timeout = 20s});
    ASSERT_TRUE(c.has_value());
    client_ = std::move(*c);
  }
  void TearDown() override {
    if (server_) server_->Stop(0ms);
  }
  Result<HttpResponse> Get(std::string_view path) {
    return client_->Do(Context::Background(), {.url = server_->URL() + std::string(path)});
  }
  // Sends raw bytes on a new connection and returns what the server answers until it closes.
  // A new connection to the server; a read on it gives up after 30 s.
  int Connect() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  }
  std::string Raw(std::string_view bytes, std::chrono::milliseconds pause_after = 0ms) {
    int fd = Connect();
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  HttpRouter router_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(ServerTest, RequestFieldsReachTheHandler) {
  router_.Get("/items/{name}", [](ServerRequest& req, ServerResponse& resp) {
    WriteJSON(resp, 200,
              {{"name", req.Param("name")},
               {"path", req.path},
               {"q", req.Query("q")},
               {"tags", req.QueryValues("tag")},
               {"raw", req.raw_query},
               {"has_empty", req.HasQuery("e")},
               {"remote_ok", req.remote_address.starts_with("127.0.0.1:")},
               {"ua", req.headers.GetOr("user-agent")}});
  });
  Start();
  HttpRequest req{.url = server_->URL() + "/items/a%20b?q=x+y&tag=1&tag=2&e"};
  req.headers.Add("User-Agent", "t/1");
  auto r = client_->Do(Context::Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto v = nlohmann::json::parse(r->body);
  EXPECT_EQ(v["name"], "a b");
  EXPECT_EQ(v["path"], "/items/a b");
  EXPECT_EQ(v["q"], "x y");
  EXPECT_EQ(v["tags"], nlohmann::json::array({"1", "2"}));
  EXPECT_EQ(v["raw"], "q=x+y&tag=1&tag=2&e");
  EXPECT_EQ(v["has_empty"], true);
  EXPECT_EQ(v["remote_ok"], true);
  EXPECT_EQ(v["ua"], "t/1");
}

TEST_F(ServerTest, LimitsAnswer413And431) {
  router_.Post("/upload", [](ServerRequest& req, ServerResponse& resp) {
    resp.body = fmt::format("{}", req.body.size());
  });
  Start({.max_header_bytes = 4096, .max_body_bytes = 1000});
  auto post = [&](size_t n) {
    return client_->Do(Context::Background(), {.method = "POST",
                                               .url = server_->URL() + "/upload",
                                               .body = std::string(n, 'p')});
  };
  auto ok = post(1000);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "1000");
  auto big = post(1001);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->status, 413);
  // Chunked bodies have no length up front; the limit still holds.
  std::string chunked =
      "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "7d0\r\n" + std::string(2000, 'c') + "\r\n0\r\n\r\n";
  EXPECT_TRUE(Raw(chunked).starts_with("HTTP/1.1 413")) << Raw(chunked);

  HttpRequest huge{.url = server_->URL() + "/upload"};
  huge.headers.Add("X-Big", std::string(8000, 'h'));
  auto r = client_->Do(Context::Background(), huge);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 431);
  // A broken request line gets 400.
  EXPECT_TRUE(Raw("NOT HTTP\r\n\r\n").starts_with("HTTP/1.1 400")) << Raw("NOT HTTP\r\n\r\n");
}

TEST_F(ServerTest, SlowHeadersAreCutOff) {
  router_.Get("/", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  Start({.read_header_timeout = 200ms});
  // Half a request, never finished: the server closes the connection without an answer.
  EXPECT_EQ(Raw("GET / HTTP/1.1\r\nHost: x\r\n"), "");
  auto r = Get("/");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  router_.Get("/", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  Start();
  std::string out = Raw(
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = out.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.find("HTTP/1.1 200", first + 1), std::string::npos) << out;
}

TEST_F(ServerTest, HeadAndExpectContinue) {
  router_.Get("/doc", [](ServerRequest&, ServerResponse& resp) { resp.body = "twelve bytes"; });
  router_.Post("/doc", [](ServerRequest& req, ServerResponse& resp) { resp.body = req.body; });
  Start();
  auto head = client_->Do(Context::Background(),
                          {.method = "HEAD", .url = server_->URL() + "/doc"});
  ASSERT_TRUE(head.has_value()) << head.error().message();
  EXPECT_EQ(head->headers.GetOr("Content-Length"), "12");
  EXPECT_EQ(head->body, "");
  HttpRequest post{.method = "POST", .url = server_->URL() + "/doc", .body = "payload"};
  post.headers.Add("Expect", "100-continue");
  auto r = client_->Do(Context::Background(), post);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "payload");
}

TEST_F(ServerTest, StreamedChunksLeaveAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_seen = false;
  router_.Get("/stream", [&](ServerRequest&, ServerResponse& resp) {
    resp.headers.Set("Content-Type", "text/event-stream");
    ASSERT_TRUE(resp.Write("data: one\n\n").has_value());
    {
      // The second chunk waits until the client has the first one.
      std::unique_lock<std::mutex> l(mu);
      cv.wait_for(l, 10s, [&] { return first_seen; });
    }
    ASSERT_TRUE(resp.Write("data: two\n\n").has_value());
  });
  Start();
  std::vector<std::string> chunks;
  HttpCallHooks hooks;
  hooks.on_chunk = [&](std::string_view c) -> Status {
    chunks.emplace_back(c);
    std::lock_guard<std::mutex> l(mu);
    first_seen = true;
    cv.notify_all();
    return OK();
  };
  auto r = client_->Stream(Context::Background(), {.url = server_->URL() + "/stream"},
                           std::move(hooks));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->headers.GetOr("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->headers.GetOr("Transfer-Encoding"), "chunked");
  EXPECT_EQ(chunks, (std::vector<std::string>{"data: one\n\n", "data: two\n\n"}));
}

TEST_F(ServerTest, HandlerThrowGives500) {
  router_.Get("/boom", [](ServerRequest&, ServerResponse& resp) {
    resp.body = "half";
    throw std::runtime_error("boom");
  });
  Start();
  auto r = Get("/boom");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
}

TEST_F(ServerTest, StopLetsRequestsFinishWithinGrace) {
  std::atomic<bool> in_handler{false};
  router_.Get("/slow", [&](ServerRequest&, ServerResponse& resp) {
    in_handler = true;
    std::this_thread::sleep_for(300ms);  // ignores the context on purpose
    resp.body = "finished";
  });
  Start();
  std::string url = server_->URL();
  std::jthread caller([&] {
    auto r = client_->Do(Context::Background(), {.url = url + "/slow"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "finished");
  });
  while (!in_handler) std::this_thread::sleep_for(5ms);
  Status stopped = server_->Stop(5s);
  EXPECT_TRUE(stopped) << stopped.error().message();
  caller.join();
  // A second stop has nothing left to do.
  EXPECT_TRUE(server_->Stop(5s));
  // The listener is closed now.
  auto after = client_->Do(Context::Background(), {.url = url + "/slow"});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), kHttpConnectFailed)) << after.error().message();
}

TEST_F(ServerTest, StopCancelsHandlersAfterGrace) {
  std::atomic<bool> in_handler{false};
  std::atomic<bool> saw_cancel{false};
  router_.Get("/wait", [&](ServerRequest& req, ServerResponse& resp) {
    in_handler = true;
    saw_cancel = !req.context.WaitFor(30s);
    resp.body = "late";
  });
  Start();
  std::jthread caller([&] { (void)Get("/wait"); });
  while (!in_handler) std::this_thread::sleep_for(5ms);
  // The request outlived the grace time: the stop says so.
  Status stopped = server_->Stop(100ms);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), kDeadlineExceeded)) << stopped.error().message();
  EXPECT_TRUE(saw_cancel.load());
}

// A client told the server goes away (a stream's close frame) may ask again at once: from the
// moment the server stops taking requests, every way in is closed, though it still runs.
TEST_F(ServerTest, OnceItStopsTakingNoRequestIsAnsweredWhileTheServerStillRuns) {
  std::atomic<bool> in_handler{false};
  std::atomic<bool> release{false};
  router_.Get("/ok", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  router_.Get("/hold", [&](ServerRequest&, ServerResponse& resp) {
    in_handler = true;
    while (!release) std::this_thread::sleep_for(5ms);
    resp.body = "held";
  });
  Start();
  // A kept-alive connection that has had its answer and waits for its next request.
  int idle = Connect();
  const std::string get_ok = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::send(idle, get_ok.data(), get_ok.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(get_ok.size()));
  std::string first;
  char buf[4096];
  while (first.find("\r\n\r\nok") == std::string::npos) {
    ssize_t n = ::recv(idle, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0) << "no answer on the kept-alive connection";
    first.append(buf, static_cast<size_t>(n));
  }
  std::string held;
  std::jthread caller([&] { held = Raw("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"); });
  while (!in_handler) std::this_thread::sleep_for(5ms);

  server_->StopTaking();
  EXPECT_EQ(::recv(idle, buf, sizeof(buf), 0), 0) << "the idle connection stays open";
  ::close(idle);
  auto fresh = Get("/ok");
  EXPECT_FALSE(fresh.has_value()) << "a new connection was answered: " << fresh->body;
  // The request that was running is answered, and its connection closed after it.
  release = true;
  caller.join();
  EXPECT_NE(held.find("held"), std::string::npos) << held;
  EXPECT_NE(held.find("Connection: close"), std::string::npos) << held;
  EXPECT_TRUE(server_->Stop(5s));
}

// A client that hears a stream's goodbye and asks at once on one of its kept-alive
// connections finds that connection closed: every idle connection is shut before any stream
// is told the server goes away, whatever order the server holds them in.
TEST_F(ServerTest, AClientThatHearsTheGoodbyeFindsItsKeptAliveConnectionsClosed) {
  router_.Get("/ok", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  std::mutex mu;
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  router_.HandleWebSocket("/ws", [&](const ServerRequest&, std::shared_ptr<WebSocketSession> s) {
    std::lock_guard<std::mutex> l(mu);
    sessions.push_back(std::move(s));
  });
  Start({.threads = 4, .max_connections = 256});
  const std::string get_ok = "GET /ok HTTP/1.1\r\nHost: t\r\n\r\n";
  char buf[4096];
  // Kept-alive connections opened before and after the stream, so that some come after it in
  // any order the server keeps.
  std::vector<int> idle;
  auto open_idle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      int fd = Connect();
      ASSERT_EQ(::send(fd, get_ok.data(), get_ok.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(get_ok.size()));
      std::string first;
      while (first.find("\r\n\r\nok") == std::string::npos) {
        ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        ASSERT_GT(got, 0) << "no answer on a kept-alive connection";
        first.append(buf, static_cast<size_t>(got));
      }
      idle.push_back(fd);
    }
  };
  open_idle(60);
  auto ws = WebSocketClient::Connect(
      Context::Background(), "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws");
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  open_idle(60);

  std::jthread stopper([&] { server_->StopTaking(); });
  auto m = (*ws)->Read(Context::Background());
  ASSERT_FALSE(m.has_value()) << "a message instead of the goodbye";
  // The goodbye is in: ask on every kept-alive connection at once, then see what came back.
  for (int fd : idle) (void)::send(fd, get_ok.data(), get_ok.size(), MSG_NOSIGNAL);
  size_t answered = 0;
  for (int fd : idle) {
    ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    if (got > 0 && std::string_view(buf, static_cast<size_t>(got)).starts_with("HTTP/1.1 200")) {
      ++answered;
    }
    ::close(fd);
  }
  EXPECT_EQ(answered, 0u) << "kept-alive connections answered after the goodbye";
  stopper.join();
  EXPECT_TRUE(server_->Stop(5s));
}

// Gathers what a server reports of the connections it closed against their clients' will.
class ShedReports {
 public:
  std::function<void(const HttpShedReport&)> Hook() {
    return [this](const HttpShedReport& r) {
      std::lock_guard<std::mutex> l(mu_);
      reports_.push_back(r);
      cv_.notify_all();
    };
  }
  // Waits until the reports add up to `shed` and `timed_out`; false when they do not within 30 s.
  bool WaitFor(size_t shed, size_t timed_out) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] {
      return Sum(&HttpShedReport::shed) >= shed && Sum(&HttpShedReport::timed_out) >= timed_out;
    });
  }
  std::vector<HttpShedReport> Reports() {
    std::lock_guard<std::mutex> l(mu_);
    return reports_;
  }

 private:
  size_t Sum(size_t HttpShedReport::*field) const {
    size_t n = 0;
    for (const auto& r : reports_) n += r.*field;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpShedReport> reports_;
};

// A raw connection to 127.0.0.1:port that has sent `bytes`.
int Dial(int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// Reads until the server closes the connection: what it sent, or nullopt when it is still
// open after 30 s.
std::optional<std::string> ReadToClose(int fd) {
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return out;
    if (n < 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Slow clients lose their connections once their time is up, and the server says so; a
// kept-alive connection that goes quiet after its answer is closed too, but is no slow client.
TEST_F(ServerTest, SlowClientsAreCutOffAndReported) {
  router_.Post("/up", [](ServerRequest& req, ServerResponse& resp) { resp.body = req.body; });
  router_.Get("/", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  ShedReports reports;
  Start({.read_header_timeout = 300ms,
         .read_body_timeout = 300ms,
         .min_transfer_bytes_per_second = 1000,
         .on_shed = reports.Hook(),
         .shed_report_interval = 50ms});
  struct Case {
    const char* name;
    std::string sent;
    bool slow;  // counted as a slow client
  };
  const Case cases[] = {
      {"nothing sent", "", true},
      {"half a head", "GET / HTTP/1.1\r\nHost: x\r\n", true},
      // 1000 bytes declared at 1000 bytes/s: 1.3 s in all, then the connection goes.
      {"a body that never comes", "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nab",
       true},
      {"quiet after an answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},
  };
  size_t slow = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(server_->port(), c.sent);
    std::optional<std::string> got = ReadToClose(fd);
    ::close(fd);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->starts_with("HTTP/1.1 200"), !c.slow) << *got;
    if (c.slow) ++slow;
    EXPECT_TRUE(reports.WaitFor(0, slow));
  }
  size_t timed_out = 0;
  for (const auto& r : reports.Reports()) {
    timed_out += r.timed_out;
    EXPECT_EQ(r.address, "127.0.0.1:" + std::to_string(server_->port()));
  }
  EXPECT_EQ(timed_out, slow);
  // A body within its bound still comes through.
  auto ok = client_->Do(Context::Background(),
                        {.method = "POST", .url = server_->URL() + "/up", .body = "payload"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "payload");
  (void)server_->Stop(5s);  // while `reports` still hears
}

// At the connection limit a new client is served: the connection that has waited longest for
// its request makes room. When every connection is busy, the new one is turned away. The
// reports come at most once per interval, with what happened in between.
TEST_F(ServerTest, AtTheConnectionLimitTheLongestWaitingMakesRoom) {
  std::mutex mu;
  std::condition_variable cv;
  int busy = 0;
  bool release = false;
  router_.Get("/", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  router_.Get("/hold", [&](ServerRequest&, ServerResponse& resp) {
    std::unique_lock<std::mutex> l(mu);
    ++busy;
    cv.notify_all();
    cv.wait_for(l, 30s, [&] { return release; });
    resp.body = "held";
  });
  ShedReports reports;
  // No head time-out to close them otherwise, and a report interval far longer than the
  // test: only the first report comes.
  Start({.read_header_timeout = 0ms,
         .max_connections = 3,
         .on_shed = reports.Hook(),
         .shed_report_interval = 1h});
  std::vector<int> half;
  for (int i = 0; i < 3; ++i) {
    half.push_back(Dial(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\n"));
    // Each is accepted before the next one comes, so that their order is known.
    std::this_thread::sleep_for(50ms);
  }
  for (int round = 0; round < 3; ++round) {
    {
      // A new connection each time (the client goes with its connection).
      auto c = HttpClient::New({.total_timeout = 30s});
      ASSERT_TRUE(c.has_value());
      auto r = (*c)->Do(Context::Background(), {.url = server_->URL() + "/"});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "ok");
    }
    // The oldest half-sent connection went for it.
    std::optional<std::string> got = ReadToClose(half[round]);
    ASSERT_TRUE(got.has_value()) << "round " << round;
    EXPECT_EQ(*got, "");
    // The listener is full of half-sent connections again.
    half.push_back(Dial(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(50ms);
  }
  auto first = reports.Reports();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].shed, 1u);
  EXPECT_EQ(first[0].limit, 3u);

  // Three requests running: a fourth client gets a short answer and the connection closes.
  std::vector<std::jthread> holders;
  for (int i = 0; i < 3; ++i) {
    holders.emplace_back([this] {
      auto c = HttpClient::New({.total_timeout = 30s});
      ASSERT_TRUE(c.has_value());
      auto r = (*c)->Do(Context::Background(), {.url = server_->URL() + "/hold"});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->body, "held");
    });
  }
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return busy == 3; }));
  }
  int fd = Dial(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<std::string> refused = ReadToClose(fd);
  ::close(fd);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->empty() || refused->starts_with("HTTP/1.1 503")) << *refused;
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  holders.clear();
  for (int fd : half) ::close(fd);
  EXPECT_EQ(reports.Reports().size(), 1u);
  // What the interval held back is reported at the stop: two rounds and the three holders
  // shed a half-sent connection each, one client was refused.
  (void)server_->Stop(5s);
  auto all = reports.Reports();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].shed, 6u);
}

// Counts held back by the interval are reported once it has passed.
TEST_F(ServerTest, ShedCountsHeldBackAreReportedAfterTheInterval) {
  router_.Get("/", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  ShedReports reports;
  Start({.max_connections = 1, .on_shed = reports.Hook(), .shed_report_interval = 200ms});
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) fds.push_back(Dial(server_->port(), "GET / HTTP/1.1\r\n"));
  // Each new connection made the one before it go.
  EXPECT_TRUE(reports.WaitFor(3, 0));
  size_t shed = 0;
  for (const auto& r : reports.Reports()) shed += r.shed;
  EXPECT_EQ(shed, 3u);
  for (int fd : fds) ::close(fd);
  (void)server_->Stop(5s);  // while `reports` still hears
}

// Long-lived streams, WebSocket sessions and streamed answers alike, have a cap of their own
// below the connection limit: the one past it is answered 503 "too many open streams", an
// ordinary request is still served, and a stream that ends gives its place back.
TEST_F(ServerTest, LongLivedStreamsHaveACapOfTheirOwn) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  router_.Get("/", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  router_.HandleWebSocket("/ws", [&](const ServerRequest&, std::shared_ptr<WebSocketSession> s) {
    std::lock_guard<std::mutex> l(mu);
    sessions.push_back(std::move(s));
  });
  router_.Get("/sse", [&](ServerRequest&, ServerResponse& resp) {
    resp.headers.Set("Content-Type", "text/event-stream");
    if (!resp.Write("data: hello\n\n")) return;
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 30s, [&] { return release; });
  });
  ShedReports reports;
  // One client here, given the whole cap: the cap of one client is the next test's.
  Start({.threads = 8, .max_connections = 8, .max_streams_per_client = 4, .on_shed = reports.Hook()});
  const std::string ws_url = "ws://127.0.0.1:" + std::to_string(server_->port()) + "/ws";
  const std::string sse_head = "GET /sse HTTP/1.1\r\nHost: x\r\n\r\n";
  // Half of the connections: two sessions and two streamed answers.
  std::vector<std::unique_ptr<WebSocketClient>> ws;
  for (int i = 0; i < 2; ++i) {
    auto c = WebSocketClient::Connect(Context::Background(), ws_url);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    ws.push_back(std::move(*c));
  }
  std::vector<int> sse;
  for (int i = 0; i < 2; ++i) {
    sse.push_back(Dial(server_->port(), sse_head));
    char buf[256];
    ASSERT_GT(::recv(sse.back(), buf, sizeof(buf), 0), 0);
  }
  struct Case {
    const char* name;
    bool websocket;
  };
  for (const Case& c : {Case{"websocket", true}, Case{"streamed answer", false}}) {
    SCOPED_TRACE(c.name);
    if (c.websocket) {
      auto refused = WebSocketClient::Connect(Context::Background(), ws_url);
      ASSERT_FALSE(refused.has_value());
      const WebSocketHandshakeStatus* st = refused.error().As<WebSocketHandshakeStatus>();
      ASSERT_NE(st, nullptr) << refused.error().message();
      EXPECT_EQ(st->status, 503);
    } else {
      int fd = Dial(server_->port(), sse_head);
      std::optional<std::string> got = ReadToClose(fd);
      ::close(fd);
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->starts_with("HTTP/1.1 503")) << *got;
      EXPECT_NE(got->find("too many open streams"), std::string::npos) << *got;
      EXPECT_EQ(got->find("hello"), std::string::npos) << *got;
    }
    auto plain = Get("/");
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(plain->body, "ok");
  }
  // Refused clients that keep their sockets open crowd out no request: a connection whose
  // answer is out and that only waits for its client's close goes first when room is needed,
  // and its going turns no client away.
  std::vector<int> kept;
  for (int i = 0; i < 6; ++i) {
    kept.push_back(Dial(server_->port(), sse_head));
    // Read to the server's end of output, not just to its first bytes: only a connection whose
    // answer is all out may go without cost, and the next one may need its place.
    std::optional<std::string> got = ReadToClose(kept.back());
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->starts_with("HTTP/1.1 503")) << *got;
  }
  {
    auto plain = Get("/");
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    EXPECT_EQ(plain->body, "ok");
  }
  for (int fd : kept) ::close(fd);
  // A session that ends makes room for the next one.
  ASSERT_TRUE(ws[0]->Close());
  ws.erase(ws.begin());
  std::unique_ptr<WebSocketClient> next;
  for (int attempt = 0; attempt < 300 && next == nullptr; ++attempt) {
    auto c = WebSocketClient::Connect(Context::Background(), ws_url);
    if (c.has_value()) {
      next = std::move(*c);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_NE(next, nullptr);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  for (int fd : sse) ::close(fd);
  (void)server_->Stop(5s);
  size_t refused = 0;
  size_t shed = 0;
  for (const auto& r : reports.Reports()) {
    refused += r.streams_refused;
    shed += r.shed;
  }
  EXPECT_GE(refused, 2u);
  EXPECT_EQ(shed, 0u);
}

// A raw connection from `source` (an address of this machine) to 127.0.0.1:port that has sent
// `bytes`; -1 when the connection cannot be made.
int DialFrom(const char* source, int port, std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// The status code of the answer's head, read up to its blank line; 0 when none comes.
int HeadStatus(int fd) {
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string head;
  char c;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return 0;
  return std::stoi(head.substr(9, 3));
}

// A client that opens streams and never reads them takes at most its share of the cap: the
// streams of other clients still open, whether they come from another address or, on this
// machine's shared loopback address, from another program (a browser's console). Both kinds of
// stream count against the share, and a stream that ends gives its place back.
TEST_F(ServerTest, OneClientTakesAtMostItsShareOfTheStreams) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::shared_ptr<WebSocketSession>> sessions;
  router_.HandleWebSocket("/ws", [&](const ServerRequest&, std::shared_ptr<WebSocketSession> s) {
    std::lock_guard<std::mutex> l(mu);
    sessions.push_back(std::move(s));
  });
  router_.Get("/sse", [&](ServerRequest&, ServerResponse& resp) {
    resp.headers.Set("Content-Type", "text/event-stream");
    if (!resp.Write("data: hello\n\n")) return;
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 30s, [&] { return release; });
  });
  // 16 streams, 4 a client.
  Start({.threads = 8, .max_connections = 64, .max_streams = 16});
  auto upgrade = [](std::string_view more) {
    return "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           std::string(more) + "\r\n";
  };
  const std::string script = upgrade("User-Agent: script/1\r\n");
  std::vector<int> fds;
  auto open = [&](const char* source, const std::string& bytes) {
    int fd = DialFrom(source, server_->port(), bytes);
    EXPECT_GE(fd, 0) << source;
    if (fd < 0) return 0;
    fds.push_back(fd);
    return HeadStatus(fd);
  };
  // The script opens twice the cap: its share is open, the rest refused.
  std::vector<int> statuses;
  for (int i = 0; i < 32; ++i) statuses.push_back(open("127.0.0.1", script));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 101), 4);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 503), 28);
  EXPECT_EQ(open("127.0.0.1", "GET /sse HTTP/1.1\r\nHost: x\r\nUser-Agent: script/1\r\n\r\n"), 503);

  struct Case {
    const char* name;
    const char* source;
    std::string bytes;
    int want;
  };
  const Case cases[] = {
      {"the console on this machine", "127.0.0.1",
       upgrade("User-Agent: Mozilla/5.0\r\nOrigin: http://127.0.0.1:8000\r\n"), 101},
      {"another address", "127.0.0.2", script, 101},
      {"a streamed answer of another address", "127.0.0.3",
       "GET /sse HTTP/1.1\r\nHost: x\r\nUser-Agent: script/1\r\n\r\n", 200},
      {"the script again", "127.0.0.1", script, 503},
  };
  for (const Case& c : cases) EXPECT_EQ(open(c.source, c.bytes), c.want) << c.name;

  // The script leaves one of its sessions: it has a place again.
  const auto first = std::find(statuses.begin(), statuses.end(), 101);
  ASSERT_NE(first, statuses.end());
  ::close(std::exchange(fds[static_cast<size_t>(first - statuses.begin())], -1));
  int reopened = 0;
  for (int attempt = 0; attempt < 300 && reopened != 101; ++attempt) {
    reopened = open("127.0.0.1", script);
    if (reopened != 101) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(reopened, 101);
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
    cv.notify_all();
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  (void)server_->Stop(5s);
}

// At the connection limit, a connection that lingers after an error answer goes first only
// once the answer has reached its client. Until then its client, still sending, would get a
// reset instead of the answer; an idle connection goes instead.
TEST_F(ServerTest, ALingeringAnswerIsShedOnlyOnceItHasReachedItsClient) {
  const std::string big(256 << 10, 'b');
  router_.Get("/big", [&](ServerRequest&, ServerResponse& resp) { resp.body = big; });
  router_.Get("/", [](ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  Start({.max_body_bytes = 1024, .read_header_timeout = 0ms, .max_connections = 2});

  // The client asks for a big answer it does not read yet (its receive buffer is small), then
  // sends a body past the limit and goes on sending: the server answers 413 behind the big
  // answer and lingers, reading what still comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string requests =
      "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n";
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));
  std::atomic<bool> sending{true};
  std::jthread sender([&] {
    const std::string chunk(1024, 'x');
    while (sending.load()) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
      std::this_thread::sleep_for(5ms);
    }
  });
  // Lets the server reach its 413 (this only makes the fault show; nothing waits on it).
  std::this_thread::sleep_for(200ms);
  int idle = Dial(server_->port(), "");
  std::this_thread::sleep_for(50ms);
  // At the limit: one of the two must go.
  {
    auto r = Get("/");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->body, "ok");
  }
  sending.store(false);
  sender.join();
  std::optional<std::string> got = ReadToClose(fd);
  ::close(fd);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->starts_with("HTTP/1.1 200")) << got->substr(0, 64);
  const size_t second = got->find("HTTP/1.1 413");
  ASSERT_NE(second, std::string::npos) << "answer lost; " << got->size() << " bytes came";
  EXPECT_NE(got->find("request body too large", second), std::string::npos);
  // The idle connection made room instead.
  std::optional<std::string> idle_got = ReadToClose(idle);
  ::close(idle);
  ASSERT_TRUE(idle_got.has_value());
  EXPECT_EQ(*idle_got, "");
}

TEST(HttpServerNewTest, BadSettings) {
  auto h = [](ServerRequest&, ServerResponse&) {};
  EXPECT_FALSE(HttpServer::New({.port = 70000}, h).has_value());
  EXPECT_FALSE(HttpServer::New({}, nullptr).has_value());
  // A port in use cannot be bound twice.
  auto a = HttpServer::New({}, h);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE((*a)->Start().has_value());
  auto b = HttpServer::New({.port = (*a)->port()}, h);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE((*b)->Start().has_value());
}

// True when this machine can bind the IPv6 loopback address (some containers have no IPv6).
bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The first address the system's resolver gives for `name`, as text, or "".
std::string FirstResolved(const char* name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, "80", &hints, &res) != 0 || res == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text,
                sizeof(text));
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text,
                sizeof(text));
  }
  ::freeaddrinfo(res);
  return text;
}

// A listen host given as a name listens on every address of it, so that a client of either
// family reaches it whichever address the resolver puts first. The cases of names from a hosts
// file run where tests/setup/listen_hosts_test.sh has put one in place of /etc/hosts (in a
// mount namespace of its own): "localhost" with ::1 first, as Debian's hosts file has it.
TEST(ListenHostTest, ANameListensOnEveryAddressOfIt) {
  const bool v6 = HasIPv6Loopback();
  const bool hosts_file = std::getenv("MAVREL_TEST_HOSTS_FILE") != nullptr;
  if (hosts_file && v6) {
    ASSERT_EQ(FirstResolved("localhost"), "::1") << "the hosts file is not the test's";
  }
  struct Case {
    std::string host;
    bool v4, v6;
    bool needs_hosts_file = false;
  };
  const std::vector<Case> cases = {
      {"localhost", true, true},
      {"LocalHost.", true, true},
      {"127.0.0.1", true, false},
      {"::1", false, true},
      // From the test's hosts file: ::1 first, then 127.0.0.1; and a name with ::1 alone.
      {"mavrel-both.test", true, true, true},
      {"mavrel-v6.test", false, true, true},
  };
  auto client = HttpClient::New({.total_timeout = 20s});
  ASSERT_TRUE(client.has_value());
  HttpRouter router;
  router.Get("/", [](ServerRequest&, ServerResponse& resp) { WriteJSON(resp, 200, {"up"}); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.needs_hosts_file && !hosts_file) continue;
    if (!v6 && !c.v4) continue;
    auto server = HttpServer::New({.host = c.host, .port = 0}, router.Handler());
    ASSERT_TRUE(server.has_value());
    ASSERT_TRUE((*server)->Start().has_value());
    const std::string port = std::to_string((*server)->port());
    for (const auto& [url, want] : std::vector<std::pair<std::string, bool>>{
             {"http://127.0.0.1:" + port + "/", c.v4}, {"http://[::1]:" + port + "/", c.v6 && v6}}) {
      auto r = (*client)->Do(Context::Background(), {.url = url});
      EXPECT_EQ(r.has_value() && r->status == 200, want) << url;
    }
    (void)(*server)->Stop(0ms);
  }
}

// A name none of whose addresses can be had fails to start, saying which.
TEST(ListenHostTest, ANameWithoutAnAddressFails) {
  HttpRouter router;
  auto server = HttpServer::New({.host = "mavrel-no-such-host.invalid", .port = 0},
                                router.Handler());
  ASSERT_TRUE(server.has_value());
  auto st = (*server)->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("mavrel-no-such-host.invalid"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace mavrel
