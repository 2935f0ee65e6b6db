/*
 * Checks the route table and the API's small helpers by serving requests through an in-process
 * HttpRouter, without a network listener for the API itself. The table tests swap the real
 * handlers for stubs that answer their own name, so they show which row a path reaches and nothing
 * about the handler's work. The status test goes through Register with services left null, which
 * also covers the answers given when little is wired. Its update part points two process-wide
 * environment variables at a temporary directory and a fake registry, and must clear them again
 * before other tests run.
 */
#include "src/api/handlers/handlers.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/api/handlers/internal.h"
#include "src/base/temp_dir.h"
#include "src/buildinfo/buildinfo.h"
#include "tests/fakes/webhook_sink.h"

namespace mavrel::handlers {
namespace {

// A router whose every route answers its handler's name, with a console catch-all behind.
struct NamedRouter {
  // Makes one stub factory for each handler name in the table. A name used by several rows, such
  // as "listDirectories", simply writes the same map entry again. The catch-all is registered for
  // GET alone, which is why an unknown path gives the console on GET but 405 on POST.
  NamedRouter() {
    std::map<std::string, internal::HandlerFactory, std::less<>> named;
    for (const Route& r : Routes()) {
      std::string name(r.handler);
      named[name] = [name](const AppDeps&) -> HttpHandler {
        return [name](ServerRequest& req, ServerResponse& resp) {
          nlohmann::ordered_json v;
          v["handler"] = name;
          // The matched path parameters are echoed next to the name, so a body also shows what the
          // router captured.
          for (const auto& [k, p] : req.params) v[k] = p;
          handlers::WriteJSON(resp, 200, v);
        };
      };
    }
    internal::RegisterWith(router, AppDeps{}, named);
    router.Get("/*", [](ServerRequest&, ServerResponse& resp) {
      resp.status = 200;
      resp.body = "console";
    });
  }
  ServerResponse Serve(std::string method, std::string path) {
    ServerRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    ServerResponse resp;
    router.Serve(req, resp);
    return resp;
  }
  HttpRouter router;
};

// Turns a route pattern into a path that can be requested: "/api/chains/{id}" becomes
// "/api/chains/p1". On '{' the index jumps to the matching '}' and the loop's own step moves past
// it, so each '{' in a pattern needs its '}'.
std::string Fill(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      i = pattern.find('}', i);
      out += "p1";
    } else {
      out += pattern[i];
    }
  }
  return out;
}

TEST(RouteTableTest, EveryRowReachesItsHandlerAndOtherMethodsAre405) {
  const auto& routes = Routes();
  // The size is pinned, so adding or removing a route means changing this number, and the first
  // and last rows below pin the ends of the order.
  ASSERT_EQ(routes.size(), 120u);
  EXPECT_EQ(routes.front().path, "/api/health");
  EXPECT_EQ(routes.back().path, "/ws/brain");
  NamedRouter nr;
  for (const Route& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + std::string(r.path));
    std::string path = Fill(r.path);
    // Rows with a parameter may share their filled path with a literal row ("/api/chains/p1"
    // never collides with "main"), so the filled path reaches exactly this row.
    ServerResponse resp = nr.Serve(std::string(r.method), path);
    // An ASSERT, because the checks below parse the body and would say little about a row that was
    // never reached.
    ASSERT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers.GetOr("Content-Type"), "application/json");
    ASSERT_FALSE(resp.body.empty());
    EXPECT_EQ(resp.body.back(), '\n');
    auto body = nlohmann::json::parse(resp.body);
    EXPECT_EQ(body["handler"], std::string(r.handler));

    // A method that no row offers on this path: 405 naming the ones that exist.
    ServerResponse other = nr.Serve("PATCH", path);
    // Works only while no row in the table uses PATCH; a first PATCH route needs another method
    // here.
    EXPECT_EQ(other.status, 405);
    EXPECT_TRUE(other.headers.Get("Allow").has_value());
  }
}

TEST(RouteTableTest, LiteralSegmentsWinAndTrailingSlashIsAnotherPath) {
  NamedRouter nr;
  struct Case {
    const char* method;
    const char* path;
    const char* handler;  // "" : the console catch-all
    int status;
  };
  // The first rows hold a literal segment where a parameter could match too, and "abc" shows that
  // the parameter row still gets the rest. "/api/chains/" is not "/api/chains", so it falls
  // through to the console. The 405 rows have a path that some GET route matches, if only the
  // catch-all, but not the method asked for.
  const Case cases[] = {
      {"GET", "/api/chains/main", "mainChain", 200},
      {"GET", "/api/chains/tree", "chainTree", 200},
      {"GET", "/api/chains/enriched", "listEnrichedChains", 200},
      {"GET", "/api/chains/fs/directories", "listDirectories", 200},
      {"GET", "/api/tools/fs/directories", "listDirectories", 200},
      {"GET", "/api/plugins/fs/directories", "listDirectories", 200},
      {"GET", "/api/models/assignments", "listAssignments", 200},
      {"GET", "/api/applications/search", "searchApplications", 200},
      {"GET", "/api/applications/instances", "listApplicationInstances", 200},
      {"GET", "/api/config/schema", "getConfigSchema", 200},
      {"GET", "/api/chains/abc", "getChain", 200},
      {"GET", "/api/status/health", "health", 200},
      {"POST", "/api/status/brain/start", "brainStart", 200},
      {"GET", "/api/chains/", "", 200},
      {"GET", "/api/nothing/here", "", 200},
      {"POST", "/api/nothing/here", "", 405},
      {"DELETE", "/", "", 405},
      {"PUT", "/api/chains/main", "", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ServerResponse resp = nr.Serve(c.method, c.path);
    EXPECT_EQ(resp.status, c.status);
    // The body of a 405 is not compared; the status is the whole expectation.
    if (c.status != 200) continue;
    if (std::string(c.handler).empty()) {
      EXPECT_EQ(resp.body, "console");
    } else {
      EXPECT_EQ(nlohmann::json::parse(resp.body)["handler"], c.handler);
    }
  }
}

TEST(RouteTableTest, RoutesWithoutHandlersAnswer501AsJSON) {
  HttpRouter router;
  // No factories at all, so the answer does not depend on which groups are built.
  internal::RegisterWith(router, AppDeps{}, {});
  ServerRequest req;
  req.method = "GET";
  req.path = "/api/chains";
  ServerResponse resp;
  router.Serve(req, resp);
  EXPECT_EQ(resp.status, 501);
  EXPECT_EQ(resp.headers.GetOr("Content-Type"), "application/json");
  // Compared byte for byte, so the final line break and the absence of spaces are part of the
  // contract.
  EXPECT_EQ(resp.body, "{\"error\":\"not implemented\"}\n");
}

TEST(WriteJSONTest, EscapesMarkupAndEndsWithALineBreak) {
  ServerResponse resp;
  // The nested braces build an object with the one member "a", not an array, because the inner
  // pair starts with a string.
  handlers::WriteJSON(resp, 418, nlohmann::json{{"a", "<b>&"}});
  EXPECT_EQ(resp.status, 418);
  EXPECT_EQ(resp.headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(resp.body, "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");
}

TEST(QueryHelpersTest, IntQueryAndParseUint) {
  struct Case {
    const char* query;
    int64_t want;
  };
  // A value counts only when the whole text is a number in range: "1x" gives the fallback 7 and
  // not 1, and twenty nines do not fit int64_t. A plus sign is accepted, a leading space is not,
  // and the first of two equal keys wins.
  const Case cases[] = {
      {"", 7},          {"limit=", 7},     {"limit=12", 12},  {"limit=-3", -3},
      {"limit=+4", 4},  {"limit=1x", 7},   {"limit= 5", 7},   {"limit=abc", 7},
      {"limit=99999999999999999999", 7},  {"limit=5&limit=9", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ServerRequest req;
    std::string q = c.query;
    size_t pos = 0;
    // Splits the text into pairs as a server would, but without percent-decoding.
    // "limit=5&limit=9" gives two entries in that order, which the duplicate case depends on. A
    // part without '=' becomes a key with an empty value.
    while (!q.empty() && pos != std::string::npos) {
      size_t amp = q.find('&', pos);
      std::string part = q.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
      size_t eq = part.find('=');
      req.query.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
      pos = amp == std::string::npos ? amp : amp + 1;
    }
    EXPECT_EQ(IntQuery(req, "limit", 7), c.want);
  }

  EXPECT_EQ(*ParseUint("42"), 42u);
  // The largest uint64_t, 2^64 - 1; the last bad case below is one more and must fail as out of
  // range, not wrap to 0.
  EXPECT_EQ(*ParseUint("18446744073709551615"), 18446744073709551615u);
  struct Bad {
    const char* text;
    const char* err;
  };
  // The full message is compared because some routes send the parser's text to the client
  // unchanged.
  const Bad bad[] = {
      {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {" 1", "strconv.ParseUint: parsing \" 1\": invalid syntax"},
      {"18446744073709551616", "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const Bad& b : bad) {
    auto r = ParseUint(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().message(), b.err);
  }
  // The braces are dropped and the letters lowered, so differently written forms of one id compare
  // equal afterwards.
  EXPECT_EQ(*ParseUUID("{A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11}"), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_FALSE(ParseUUID("main"));
}

// Copying AppDeps copies the shared pointer and not the rows, so a write through one copy must
// show in the other. Handlers rely on this, since each closure holds its own copy.
TEST(AppDepsTest, CopiesShareTheReplacedRows) {
  AppDeps a;
  AppDeps b = a;
  models::Chain c;
  c.id = "chain-2";
  b.SetMainChain(c);
  EXPECT_EQ(a.MainChain().id, "chain-2");
}

ServerResponse ServeOnce(const HttpRouter& router, std::string method, std::string path) {
  ServerRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  ServerResponse resp;
  router.Serve(req, resp);
  return resp;
}

TEST(StatusRoutesTest, HealthStatusAndUpdate) {
  AppDeps d;
  models::Chain main;
  main.id = "11111111-2222-4333-8444-555555555555";
  d.SetMainChain(main);
  models::PersonaVersion pv;
  pv.name = "default";
  d.SetPersonaVer(pv);
  HttpRouter router;
  Register(router, d);

  ServerResponse h1 = ServeOnce(router, "GET", "/api/health");
  ServerResponse h2 = ServeOnce(router, "GET", "/api/status/health");
  EXPECT_EQ(h1.status, 200);
  // Both paths must give the same bytes, not merely equal members.
  EXPECT_EQ(h1.body, h2.body);
  auto health = nlohmann::json::parse(h1.body);
  EXPECT_EQ(health["main_chain"], main.id);
  EXPECT_EQ(health["version"], buildinfo::Current().version);

  ServerResponse st = ServeOnce(router, "GET", "/api/status");
  ASSERT_EQ(st.status, 200);
  auto status = nlohmann::ordered_json::parse(st.body);
  EXPECT_EQ(status["node_count"], 0);  // no chain manager wired
  EXPECT_EQ(status["persona"], "default");
  // Parsed as ordered JSON and compared as text, so the order of the three members is checked
  // along with their values.
  EXPECT_EQ(status["modules"].dump(),
            R"({"maintenance":false,"episodic_learning":false,"cognition_learning":false})");
  const auto& info = buildinfo::Current();
  // The commit is left out when it is empty or "unknown", so the expectation follows from how the
  // test binary was built.
  bool commit_known = !info.git_commit.empty() && info.git_commit != "unknown";
  EXPECT_EQ(status.contains("git_commit"), commit_known);
  EXPECT_EQ(status["components"].contains("git_commit"), commit_known);
  EXPECT_EQ(status["components"]["runtime"], info.version);

  // The update routes use a fresh default checker: installed.json under MAVREL_HOME, the
  // registry from the environment.
  TempDir home("handlers_home");
  auto sink = fakes::WebhookSink::Start();
  ASSERT_TRUE(sink);
  (*sink)->SetReply({.body = R"({"components":{"runtime":{"version":"v0.0.1-test"}}})"});
  ::setenv("MAVREL_HOME", home.path().c_str(), 1);
  ::setenv("MAVREL_REGISTRY_URL", (*sink)->URL().c_str(), 1);
  // Both requests have to run while the two variables are set, because the checker is made during
  // the request and not in Register.
  ServerResponse check = ServeOnce(router, "GET", "/api/update/check");
  ServerResponse apply = ServeOnce(router, "POST", "/api/update/apply");
  ::unsetenv("MAVREL_HOME");
  ::unsetenv("MAVREL_REGISTRY_URL");
  EXPECT_EQ(check.status, 200);
  auto c = nlohmann::json::parse(check.body);
  EXPECT_EQ(c["ok"], true);
  EXPECT_EQ(c["latest"], "v0.0.1-test");
  EXPECT_EQ(c["source"], "buildinfo");
  EXPECT_EQ(apply.status, 501);
  EXPECT_EQ(nlohmann::json::parse(apply.body)["supported"], false);
  // Two fetches over both requests: a result remembered between them would lower the count, a
  // retry would raise it.
  EXPECT_EQ((*sink)->Requests().size(), 2u);
}

}  // namespace
}  // namespace mavrel::handlers
