/*
 * Tests the control API's access rules at three levels. The first tests call the token functions
 * directly, APIServerTest sends real HTTP requests through the whole middleware stack, and
 * APITokenLifeTest runs APIAuth over a settings table on each database engine. In the server tests
 * `holder_` is the shared switch: it starts empty, so the local-only rule applies until a test
 * stores a token. The life tests compare the live token with the stored one after seeding,
 * regeneration, a failed store and changes made at once.
 */
#include "src/app/api_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "src/app/application_internal.h"
#include "src/base/http_client.h"
#include "src/base/temp_dir.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/models/config_entry.h"
#include "src/secret/cipher.h"

namespace mavrel::app::internal {
namespace {

TEST(APITokenRulesTest, LoopbackBindHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"", false},          {"0.0.0.0", false},    {"::", false},         {"[::]", false},
      {"*", false},         {"localhost", true},   {" localhost ", true}, {"LOCALHOST", false},
      {"127.0.0.1", true},  {"127.8.9.10", true},  {"::1", true},         {"[::1]", true},
      {"::ffff:127.0.0.1", true}, {"10.0.0.1", false}, {"example.com", false},
      {"[127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackBindHost(c.host), c.loopback) << c.host;

  // A token makes any host acceptable and a loopback host makes a missing token acceptable; only
  // the lack of both fails.
  EXPECT_TRUE(ValidateAPIAuthConfig("0.0.0.0", "tok"));
  EXPECT_TRUE(ValidateAPIAuthConfig("127.0.0.1", ""));
  Status st = ValidateAPIAuthConfig("0.0.0.0", "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "api_auth_token is required when api_host \"0.0.0.0\" is not loopback-only; set "
            "API_AUTH_TOKEN or bind 127.0.0.1/localhost/::1");
}

TEST(APITokenRulesTest, TokenSourcesAndMasks) {
  struct Case {
    const char* authorization;
    const char* header;
    const char* token;
    const char* access_token;
    const char* want;
  };
  // Rows with several sources show the precedence from left to right. "Bearer " loses its blank in
  // trimming, no longer matches the scheme with its space, and so gives way to "hdr".
  const Case cases[] = {
      {"Bearer abc", "", "", "", "abc"},
      {"bearer  abc ", "", "", "", "abc"},
      {"Basic abc", "hdr", "", "", "hdr"},
      {"Bearer ", "hdr", "q", "", "hdr"},
      {"", "hdr", "q", "a", "hdr"},
      {"", "", " q ", "a", "q"},
      {"", "", "", " a ", "a"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    ServerRequest req;
    // An empty field means that the header or parameter is absent, not that it is sent empty.
    if (*c.authorization) req.headers.Set("Authorization", c.authorization);
    if (*c.header) req.headers.Set("X-Mavrel-Token", c.header);
    if (*c.token) req.query.emplace_back("token", c.token);
    if (*c.access_token) req.query.emplace_back("access_token", c.access_token);
    EXPECT_EQ(ExtractAPIAuthToken(req), c.want) << c.authorization << "|" << c.header;
  }
  // Eight characters is the longest token that is hidden completely; the ten of the next line show
  // the first and last four.
  EXPECT_EQ(MaskAPIAuthToken("12345678"), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(MaskAPIAuthToken("abcdefghij"), "abcd\u2026ghij");
  auto t = GenerateAPIAuthToken();
  ASSERT_TRUE(t);
  // 32 random bytes written as two hexadecimal digits each.
  EXPECT_EQ(t->size(), 64u);
  EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ListenAddress("::1", 80), "[::1]:80");
  // A host already in brackets must not be bracketed twice.
  EXPECT_EQ(ListenAddress("[::1]", 80), "[::1]:80");
  EXPECT_EQ(ListenAddress("127.0.0.1", 80), "127.0.0.1:80");
}

// A server with the API's middleware stack, a guarded route, an open route and the console.
class APIServerTest : public ::testing::Test {
 protected:
  // Starts without a live token. The middleware is installed ahead of the routes and the console's
  // catch-all goes in last, as in the real start-up phase.
  void SetUp() override {
    holder_ = std::make_shared<APIAuthHolder>();
    UseAPIMiddlewares(router_, holder_, logging::Component("api_test"));
    router_.Get("/api/health", [](ServerRequest&, ServerResponse& r) { r.body = "health"; });
    router_.Get("/api/chains", [](ServerRequest&, ServerResponse& r) { r.body = "chains"; });
    router_.Get("/ws/brain", [](ServerRequest&, ServerResponse& r) { r.body = "ws"; });
    ASSERT_TRUE(MountFrontend(router_, &FrontendDist()));
    // Port 0 lets the system choose a free port, so tests can run side by side. The real number is
    // known only after Start.
    auto s = HttpServer::New({.port = 0}, router_.Handler());
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    ASSERT_TRUE(server_->Start());
    auto c = HttpClient::New();
    ASSERT_TRUE(c);
    client_ = std::move(*c);
  }
  void TearDown() override { server_->Stop(std::chrono::seconds(1)); }

  HttpResponse Do(std::string method, std::string path, HttpHeaders headers = {}) {
    auto r = client_->Do(Context::Background(),
                         {.method = std::move(method), .url = server_->URL() + path,
                          .headers = std::move(headers)});
    // A transport failure is recorded here and answered with an empty response, so the caller's
    // checks go on and fail without reading a missing value.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : HttpResponse{};
  }

  // Reverse destruction order takes the client and the server away before the router whose handler
  // the server runs.
  std::shared_ptr<APIAuthHolder> holder_;
  HttpRouter router_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(APIServerTest, GuardedPathsNeedTheLiveToken) {
  holder_->Store("secret-token");
  struct Case {
    const char* method;
    const char* path;
    const char* token;  // presented through Authorization, "" for none
    int status;
  };
  // "wrong-token!" has the same twelve characters as the real token, so it is the comparison of
  // bytes that refuses it and not the length check. "/api/nothing" has no route and still gives
  // 401, because authentication comes before the 404. "/api" lacks the final slash of the guarded
  // prefix and gets the console's index.
  const Case cases[] = {
      {"GET", "/api/chains", "", 401},
      {"GET", "/api/chains", "wrong-token!", 401},
      {"GET", "/api/chains", "secret-token", 200},
      {"GET", "/ws/brain", "", 401},
      {"GET", "/ws/brain?token=secret-token", "", 200},
      {"GET", "/api/health", "", 200},
      {"GET", "/api/nothing", "", 401},
      {"GET", "/llm/logs", "", 200},
      {"GET", "/api", "", 200},
      {"OPTIONS", "/api/chains", "", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    HttpHeaders h;
    if (*c.token) h.Set("Authorization", std::string("Bearer ") + c.token);
    // A foreign Host does not matter once a token is live.
    h.Set("Host", "example.com");
    HttpResponse r = Do(c.method, c.path, h);
    EXPECT_EQ(r.status, c.status);
    // Holds for the refusals too, because the CORS middleware lies outside authentication.
    EXPECT_EQ(r.headers.GetOr("Access-Control-Allow-Origin"), "*");
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\"}");
      // The exact size shows that this body has no final newline, unlike the 403 body in the next
      // test.
      EXPECT_EQ(r.body.size(), 24u);
      EXPECT_EQ(r.headers.GetOr("WWW-Authenticate"), "Bearer realm=\"mavrel-api\"");
      EXPECT_EQ(r.headers.GetOr("Content-Type"), "application/json");
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers.GetOr("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
      EXPECT_EQ(r.headers.GetOr("Access-Control-Allow-Headers"),
                "Content-Type,Authorization,X-Mavrel-Token");
    }
  }
  // A new live token is in force for the next request; the old one is refused.
  holder_->Store("other-token");
  HttpHeaders old;
  old.Set("X-Mavrel-Token", "secret-token");
  EXPECT_EQ(Do("GET", "/api/chains", old).status, 401);
  HttpHeaders fresh;
  fresh.Set("X-Mavrel-Token", "other-token");
  EXPECT_EQ(Do("GET", "/api/chains", fresh).status, 200);
}

TEST_F(APIServerTest, WithoutATokenOnlyLocalHostsAndOwnOriginsPass) {
  std::string port = std::to_string(server_->port());
  struct Case {
    std::string host;    // "" : what the client sends itself
    std::string origin;  // "" : none
    int status;
  };
  const Case cases[] = {
      {"", "", 200},
      {"localhost:" + port, "", 200},
      {"[::1]:" + port, "", 200},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"localhost", "http://localhost", 200},
      {"evil.example:" + port, "", 403},
      {"10.1.2.3:" + port, "", 403},
      {"127.0.0.1:" + port, "http://evil.example", 403},
      {"127.0.0.1:" + port, "http://127.0.0.1:1", 403},
      {"127.0.0.1:" + port, "null", 403},
      // Only a host and an optional port of digits count: anything after is no local host.
      {"127.0.0.1:" + port + "@evil.example", "", 403},
      {"localhost:" + port + "/x", "", 403},
      {"127.0.0.1:" + port + ":1", "", 403},
      {"[::1]:" + port + "x", "", 403},
      {"[::1]evil", "", 403},
      {"local host", "", 403},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port + "@evil.example", 403},
  };
  // Without a token the console's own page is held to the same rule as the API and socket paths,
  // whereas with a live token console pages are open.
  for (const std::string path : {"/api/chains", "/ws/brain", "/"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(path + " host=" + c.host + " origin=" + c.origin);
      HttpHeaders h;
      if (!c.host.empty()) h.Set("Host", c.host);
      if (!c.origin.empty()) h.Set("Origin", c.origin);
      HttpResponse r = Do("GET", path, h);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(r.body, "{\"error\":\"forbidden\"}\n");
      }
    }
  }
}

// The first embedded file under <dir> with the extension <ext>: names carry content hashes.
std::string EmbeddedPath(std::string_view dir, std::string_view ext) {
  // Embedded names have no leading slash, so one is added to make a request path. When nothing
  // matches, the result names a file such as "/static/css/none.css", which is answered with 404
  // and fails the caller's status check.
  for (const auto& [path, file] : FrontendDist()) {
    if (path.starts_with(dir) && path.ends_with(ext)) return "/" + path;
  }
  return "/" + std::string(dir) + "none" + std::string(ext);
}

TEST_F(APIServerTest, ConsoleServingRules) {
  const std::string css_path = EmbeddedPath("static/css/", ".css");
  const std::string js_path = EmbeddedPath("static/js/", ".js");
  struct Case {
    std::string path;
    int status;
    const char* cache;
    bool index;  // the body is index.html
  };
  // No token is stored and the client's own Host is local, so all of these pass authentication and
  // only the serving rules decide. "/health" has no route of its own in this fixture and therefore
  // gets the index like any other page name.
  const Case cases[] = {
      {"/", 200, "no-store, max-age=0", true},
      {"/index.html", 200, "no-store, max-age=0", true},
      {"/llm/logs", 200, "no-store, max-age=0", true},
      {"/health", 200, "no-store, max-age=0", true},
      {css_path, 200, "public, max-age=31536000, immutable", false},
      {js_path, 200, "public, max-age=31536000, immutable", false},
      {"/static/js/missing.js", 404, "no-store", false},
      {"/api/unknown", 404, "", false},
      {"/ws/unknown", 404, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResponse r = Do("GET", c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.GetOr("X-Content-Type-Options"), "nosniff");
    // An empty expectation means that the header is absent: the 404 for API and socket paths sets
    // no caching rule.
    EXPECT_EQ(r.headers.GetOr("Cache-Control"), c.cache);
    if (c.index) {
      EXPECT_EQ(r.headers.GetOr("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.headers.GetOr("Pragma"), "no-cache");
      EXPECT_NE(r.body.find("<html"), std::string::npos);
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
  HttpResponse css = Do("GET", css_path);
  std::string etag = css.headers.GetOr("ETag");
  ASSERT_FALSE(etag.empty());
  HttpHeaders cond;
  cond.Set("If-None-Match", etag);
  // Sending the ETag back must give 304, which lets a browser go on using its copy.
  EXPECT_EQ(Do("GET", css_path, cond).status, 304);
  HttpHeaders range;
  // Both ends of a byte range are included, so 0-3 is four bytes and equals substr(0, 4).
  range.Set("Range", "bytes=0-3");
  HttpResponse part = Do("GET", css_path, range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, css.body.substr(0, 4));
  // The catch-all is registered for GET alone, so another method on a known pattern is 405 and not
  // 404.
  EXPECT_EQ(Do("POST", "/anything").status, 405);
}

// The token's life over a real settings table.
class APITokenLifeTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // Builds an application core with only the database and the cipher filled in. The loopback host
  // makes running without a token acceptable, which the tests with an empty boot token rely on.
  std::unique_ptr<AppCore> NewCore(std::string boot_token) {
    config::Bootstrap b;
    b.api_host = "127.0.0.1";
    b.api_auth_token = std::move(boot_token);
    auto core = std::make_unique<AppCore>(b);
    core->db = db::testing::OpenTemp(GetParam());
    auto cipher = secret::Cipher::LoadOrCreate(dir_.path());
    // EXPECT is used because an ASSERT cannot leave a function that returns a value.
    EXPECT_TRUE(cipher);
    core->cipher = std::move(*cipher);
    return core;
  }
  // Holds the cipher's files. gtest makes a new fixture for each test, so no key is shared between
  // tests, and the directory outlives the core created in the test body.
  TempDir dir_{"api_token"};
};

TEST_P(APITokenLifeTest, SeedStoreRegenerateAndFailedStore) {
  // The blanks around the token must be gone once it is live.
  auto core = NewCore(" boot-token ");
  ASSERT_TRUE(core->api_auth->ResolveAndSeedAPIAuthToken(Context::Background()));
  EXPECT_EQ(core->api_token->Load(), "boot-token");
  auto st = core->api_auth->APIAuthStatus(true);
  ASSERT_TRUE(st);
  // The source is already "db" because seeding wrote the start-up token to the settings table.
  EXPECT_EQ((*st)["source"], "db");
  EXPECT_EQ((*st)["configured"], true);
  EXPECT_EQ((*st)["token"], "boot-token");

  // The stored token wins over another bootstrap token.
  core->boot.api_auth_token = "different";
  // The live token is changed as well, so getting "boot-token" back can only come from the table.
  core->api_token->Store("different");
  ASSERT_TRUE(core->api_auth->ResolveAndSeedAPIAuthToken(Context::Background()));
  EXPECT_EQ(core->api_token->Load(), "boot-token");

  auto regen = core->api_auth->RegenerateAPIAuthToken();
  ASSERT_TRUE(regen);
  std::string fresh = (*regen)["token"];
  EXPECT_EQ(fresh.size(), 64u);
  // The token has 64 characters, so substr(60) is its last four.
  EXPECT_EQ((*regen)["token_preview"], fresh.substr(0, 4) + "\u2026" + fresh.substr(60));
  EXPECT_EQ((*regen)["persisted"], true);
  EXPECT_EQ(core->api_token->Load(), fresh);
  auto loaded = core->api_auth->LoadPersistedAPIAuthToken(Context::Background());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first, fresh);

  // A store that fails leaves the token the operator holds in force.
  ASSERT_TRUE(core->db->With([](soci::session& s) -> Status {
    s << "DROP TABLE " + models::ConfigEntry::Schema().table().name();
    return OK();
  }));
  auto failed = core->api_auth->RegenerateAPIAuthToken();
  ASSERT_FALSE(failed);
  // The prefix shows that the failure came from the storing step and not from creating the token.
  EXPECT_TRUE(failed.error().message().starts_with("persist api auth token: "));
  EXPECT_EQ(core->api_token->Load(), fresh);
}

TEST_P(APITokenLifeTest, NoTokenAnywhere) {
  auto core = NewCore("");
  ASSERT_TRUE(core->api_auth->ResolveAndSeedAPIAuthToken(Context::Background()));
  auto st = core->api_auth->APIAuthStatus(false);
  ASSERT_TRUE(st);
  // Compares the whole text, so the order of the keys counts too. A token is not required here
  // because the host is loopback.
  EXPECT_EQ(st->dump(), R"({"configured":false,"required":false,"bind_host":"127.0.0.1","source":"none","persist_available":true})");
  // Blanks count as clearing the token, which must be refused once the bind host is reachable from
  // elsewhere.
  core->boot.api_host = "0.0.0.0";
  EXPECT_FALSE(core->api_auth->SetAPIAuthToken(Context::Background(), "  "));
}

// Status requests read the start-up token's text (to tell a "yaml" token) while regenerations
// replace it, each under that text's lock: neither touches the text while the lock is held
// elsewhere. Same-length tokens written in place would show no fault to a sanitizer, so the
// test holds the lock itself: a status read that reached the text, and a regeneration that has
// made its token live, wait for it. Released, both complete, and they run side by side.
TEST_P(APITokenLifeTest, StatusAndRegenerateRunSideBySide) {
  auto core = NewCore("boot-token");
  {
    std::unique_lock held(core->boot_token_mu);
    // Nothing stored yet: the source is told by the start-up token's text.
    auto status =
        std::async(std::launch::async, [&] { return core->api_auth->APIAuthStatus(false); });
    // A timeout is the expected result, so a slow machine cannot make this check fail. It has to
    // be an EXPECT: returning here would run the future's destructor, which waits for a task that
    // needs the lock still held.
    EXPECT_EQ(status.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
        << "the status read the token's text without its lock";
    // Released before get(), which would otherwise wait for ever on a task that is waiting for the
    // lock.
    held.unlock();
    auto st = status.get();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ((*st)["source"], "yaml");
  }
  {
    std::unique_lock held(core->boot_token_mu);
    auto regen =
        std::async(std::launch::async, [&] { return core->api_auth->RegenerateAPIAuthToken(); });
    bool live = false;
    // Polls for up to 30 seconds, 3000 rounds of 10 ms. The token goes live before its text is
    // written, so the change is visible while the lock is still held.
    for (int i = 0; i < 3000 && !live; ++i) {
      live = core->api_auth->APIAuthToken() != "boot-token";
      if (!live) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(live) << "the regeneration never made its token live";
    // Without a live token the regeneration may not have come as far as the text, and its waiting
    // would prove nothing.
    if (live) {
      EXPECT_EQ(regen.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
          << "the regeneration wrote the token's text without its lock";
    }
    held.unlock();
    auto r = regen.get();
    ASSERT_TRUE(r) << r.error().message();
  }
  std::atomic<bool> stop{false};
  // Reads the status without pause while the main thread regenerates fifty times, which gives a
  // race detector real overlap to examine.
  std::thread reader([&] {
    while (!stop.load()) {
      auto st = core->api_auth->APIAuthStatus(false);
      EXPECT_TRUE(st);
    }
  });
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(core->api_auth->RegenerateAPIAuthToken());
  stop.store(true);
  // The thread uses `core` and `stop` by reference, so it must end before they go out of scope.
  reader.join();
}

// Regenerations at once (a double click, two consoles): whichever lands last, the token in
// force is the one a restart loads, so the operator holding it is not locked out then.
TEST_P(APITokenLifeTest, RegenerationsAtOnceLeaveTheLiveTokenStored) {
  auto core = NewCore("boot-token");
  ASSERT_TRUE(core->api_auth->ResolveAndSeedAPIAuthToken(Context::Background()));
  constexpr int kThreads = 12;
  for (int round = 0; round < 10; ++round) {
    // One slot for each thread, sized beforehand, so the threads write without a lock and nothing
    // is moved under them.
    std::vector<std::string> answered(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread reports in and then spins until all twelve have, so the regenerations start
        // as close together as possible.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        auto regen = core->api_auth->RegenerateAPIAuthToken();
        ASSERT_TRUE(regen) << regen.error().message();
        answered[i] = (*regen)["token"].get<std::string>();
      });
    }
    for (auto& t : threads) t.join();
    const std::string live = core->api_auth->APIAuthToken();
    // Any of the twelve may win, but the live token has to be one that some caller was given.
    EXPECT_NE(std::find(answered.begin(), answered.end(), live), answered.end()) << "round " << round;
    auto stored = core->api_auth->LoadPersistedAPIAuthToken(Context::Background());
    ASSERT_TRUE(stored) << stored.error().message();
    // Checked after every round, since a mismatch left by one round could be covered by the next.
    ASSERT_EQ(stored->first, live) << "round " << round;
  }
}

// Runs each test of the suite once for every engine listed and adds the engine's name to the
// test's name.
INSTANTIATE_TEST_SUITE_P(Engines, APITokenLifeTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::app::internal
