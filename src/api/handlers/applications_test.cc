/*
 * Exercises the application routes from HTTP request to reply, over a real manager, a temporary
 * database and fake applications run as child processes. The fixture writes one package, lets the
 * manager scan it and registers the routes; the tests then send requests and check status, body
 * and, where masking would hide the truth, the manager's own settings. The fixture tests run once
 * for each database engine. Two plain tests do without the fixture: one for routes that have no
 * manager, one that calls the mask restoring function directly.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/api/handlers/handlers.h"
#include "src/api/handlers/internal.h"
#include "src/api/handlers/route_testing.h"
#include "src/applications/manager.h"
#include "src/base/temp_dir.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/hook/dispatcher.h"
#include "src/plugins/manifest.h"
#include "src/tools/registry.h"

namespace mavrel::handlers {
namespace {

namespace fs = std::filesystem;
using testing::Serve;
using Json = nlohmann::json;

const std::string kMask(plugins::kSecretMask);
constexpr char kMain[] = "11111111-2222-3333-4444-555555555555";

// A package of the fake application (tests/fakes/applications) in `dir`/`id`.
void PutApplication(const fs::path& dir, const std::string& id) {
  // Must come first: opening the file for writing does not create the directories above it.
  fs::create_directories(dir / id);
  Json command = {"/usr/bin/python3", "-S", std::string(MAVREL_FAKE_APPLICATIONS_DIR) + "/fake_app.py",
                  "notes"};
  // The stream is a temporary, closed at the end of this statement, so the manifest is completely
  // written before anyone scans or installs the package.
  std::ofstream(dir / id / "application.json")
      << Json{{"id", id}, {"name", "Notes " + id}, {"description", "Keeps notes"},
              {"keywords", {"notes"}}, {"command", command}}
             .dump();
}

// The application routes over a real manager (settings stored in the test database) whose
// instances are fake applications started as child processes.
class ApplicationRoutesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // The order matters. The package must exist before the scan, and the manager pointer must be in
  // `d` before Register, because the handlers keep their own copy of the dependencies.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    root_ = fs::path(dir_.path()) / "apps";
    user_ = fs::path(dir_.path()) / "user";
    PutApplication(root_, "notes");
    applications::ManagerOptions o;
    o.db = database_.get();
    // The second text of a root is what an application later reports as its `source`: the install
    // test expects "user" for a package that was installed through the route.
    o.roots = {{root_.string(), "builtin"}, {user_.string(), "user"}};
    o.user_root = user_.string();
    o.tools = &registry_;
    o.hooks = &hooks_;
    o.open_timeout = std::chrono::seconds(20);
    manager_ = std::make_unique<applications::Manager>(std::move(o));
    ASSERT_TRUE(manager_->Scan(ctx_));
    AppDeps d;
    d.applications = manager_.get();
    d.SetMainChain(models::Chain{.id = kMain, .is_main = true});
    Register(router_, d);
  }
  void TearDown() override {
    // The manager is null when an assertion ended SetUp early. Otherwise it is shut down here,
    // while the database, registry and dispatcher it points to still exist.
    if (manager_) (void)manager_->Shutdown(ctx_);
  }
  testing::Reply Call(std::string method, std::string target, std::string body = "") {
    return Serve(router_, std::move(method), std::move(target), std::move(body));
  }

  // Members are destroyed in reverse order, so the declaration order is part of the fixture: the
  // router goes first, then the manager, then the dispatcher, registry and database the manager
  // uses, and the temporary directory after them.
  Context ctx_ = Context::Background();
  TempDir dir_;
  fs::path root_, user_;
  std::unique_ptr<db::Database> database_;
  tools::Registry registry_;
  hook::Dispatcher hooks_;
  std::unique_ptr<applications::Manager> manager_;
  HttpRouter router_;
};

TEST_P(ApplicationRoutesTest, SecretsLeaveMaskedAndComeBackKept) {
  const std::string path = "/api/applications/notes/config";
  // Secrets sit at three depths: at the top, in a nested object under a key with capitals and a
  // dash, and in an object inside an array. `colour` and `n` are there to show that ordinary
  // values stay readable.
  auto set = Call("PUT", path, R"({"config":{"api_key":"k-1","nested":{"Access-Token":"t-1","n":2},
                                   "servers":[{"password":"p-1"}],"colour":"blue","secret":""}})");
  ASSERT_EQ(set.status, 200) << set.raw;
  // Looks at the raw text, because parsing into `body` would lose the member order this checks.
  EXPECT_EQ(set.raw.find("{\"application_id\":\"notes\",\"enabled\":true,\"config\":"), 0u) << set.raw;
  auto got = Call("GET", path);
  ASSERT_EQ(got.status, 200);
  const Json masked = {{"api_key", kMask}, {"colour", "blue"}, {"nested", {{"Access-Token", kMask}, {"n", 2}}},
                       {"secret", ""}, {"servers", {{{"password", kMask}}}}};
  EXPECT_EQ(got.body["config"], masked);
  // The order of the last two rows matters: disable runs before enable, so the application is
  // enabled again for the rest of the test. Both replies carry the settings and must not leak a
  // secret either.
  for (const auto& [method, target] : {std::pair{"GET", "/api/applications"},
                                       {"GET", "/api/applications/search?q=notes"},
                                       {"POST", "/api/applications/notes/disable"},
                                       {"POST", "/api/applications/notes/enable"}}) {
    auto r = Call(method, target);
    ASSERT_EQ(r.status, 200) << target << r.raw;
    EXPECT_EQ(r.raw.find("k-1"), std::string::npos) << target;
    EXPECT_EQ(r.raw.find("t-1"), std::string::npos) << target;
  }
  EXPECT_EQ(Call("GET", "/api/applications").body[0]["config"]["api_key"], kMask);

  // The form sent back unchanged keeps every secret; a new text replaces one.
  ASSERT_EQ(Call("PUT", path, Json{{"config", got.body["config"]}}.dump()).status, 200);
  // Read from the manager, since the route would show the mask whether or not the secret had
  // survived.
  Json stored = manager_->GetSettings("notes")->config;
  EXPECT_EQ(stored["api_key"], "k-1");
  EXPECT_EQ(stored["nested"], (Json{{"Access-Token", "t-1"}, {"n", 2}}));
  EXPECT_EQ(stored["servers"], Json::array({{{"password", "p-1"}}}));
  // Sends only two members. That `colour` is still "blue" afterwards shows that the update merges
  // into the stored configuration and does not replace it.
  ASSERT_EQ(Call("PUT", path, Json{{"config", {{"api_key", "k-2"}, {"fresh_token", kMask}}}}.dump()).status, 200);
  stored = manager_->GetSettings("notes")->config;
  EXPECT_EQ(stored["api_key"], "k-2");
  EXPECT_FALSE(stored.contains("fresh_token"));  // a mask with nothing behind it is dropped
  EXPECT_EQ(stored["colour"], "blue");

  struct Case {
    std::string method, target, body;
    int status;
    std::string error;  // checked when not empty
  };
  // Each row is one request on its own. Settings and log routes answer 404 for the unknown "nope",
  // while opening it gives 400; an empty body fails for install and open, whereas {} passes
  // decoding and fails only on the application.
  const Case cases[] = {
      {"GET", "/api/applications/nope/config", "", 404, "application not found"},
      {"PUT", "/api/applications/nope/config", "{}", 404, "application not found"},
      {"POST", "/api/applications/nope/enable", "", 404, "application not found"},
      {"POST", "/api/applications/nope/disable", "", 404, "application not found"},
      {"GET", "/api/applications/nope/runtime/logs", "", 404, "application not found"},
      {"GET", "/api/applications/notes/runtime/logs?limit=0", "", 400, "limit must be between 1 and 500"},
      {"GET", "/api/applications/notes/runtime/logs", "", 200, ""},
      {"PUT", path, "{bad", 400, ""},
      {"PUT", path, R"({"config":"x"})", 400, ""},
      {"POST", "/api/applications/install", "", 400, ""},
      {"POST", "/api/applications/install", R"({"path":"/no/such/dir"})", 400, ""},
      {"POST", "/api/applications/notes/open", "", 400, ""},
      {"POST", "/api/applications/notes/open", R"({"config":[1]})", 400, ""},
      {"POST", "/api/applications/nope/open", "{}", 400, ""},
      {"POST", "/api/applications/instances/notes.9/close", "", 400,
       "application instance \"notes.9\" is not open"},
  };
  for (const Case& c : cases) {
    // Names the request in a failure message, as the checks below are the same lines for all rows.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
}

TEST_P(ApplicationRoutesTest, InstallOpenAndCloseOwnedInstances) {
  // Lies outside both scanned roots, so the manager can learn of "memo" only through the install
  // route.
  TempDir src;
  PutApplication(src.path(), "memo");
  auto installed = Call("POST", "/api/applications/install", Json{{"path", src.File("memo")}}.dump());
  ASSERT_EQ(installed.status, 201) << installed.raw;
  EXPECT_EQ(installed.body["id"], "memo");
  EXPECT_EQ(installed.body["source"], "user");

  // {} opens on the main chain; a named chain owns its own instance.
  auto opened = Call("POST", "/api/applications/notes/open", "{}");
  ASSERT_EQ(opened.status, 201) << opened.raw;
  // Instance ids are numbered for each application: this is "notes.1", and the first instance of
  // memo, opened after it, is "memo.1" and not "memo.2".
  EXPECT_EQ(opened.body["instance_id"], "notes.1");
  EXPECT_EQ(opened.body["chain_id"], kMain);
  auto other = Call("POST", "/api/applications/memo/open", R"({"chain_id":"chain-b","config":{"deny_tool":"x"}})");
  ASSERT_EQ(other.status, 201) << other.raw;
  auto listed = Call("GET", "/api/applications/instances");
  ASSERT_EQ(listed.body.size(), 2u);
  // memo.1 was opened second but is listed first, so the listing does not follow the order of
  // opening.
  EXPECT_EQ(listed.body[0]["instance_id"], "memo.1");
  // A search shows each application with the instances of the asking chain only.
  auto found = Call("GET", "/api/applications/search?q=notes&limit=x&chain_id=" + std::string(kMain));
  // Both packages match because PutApplication gives each the keyword "notes". The limit "x" is no
  // number, reads as 0 and so does not cut the list.
  ASSERT_EQ(found.body.size(), 2u) << found.raw;
  for (const auto& r : found.body) {
    if (r["id"] == "notes") {
      EXPECT_EQ(r["open_instances"][0]["instance_id"], "notes.1");
    } else {
      // memo does have an open instance, but it belongs to chain-b while the main chain is asking,
      // so the member is missing altogether.
      EXPECT_FALSE(r.contains("open_instances")) << r.dump();
    }
  }
  EXPECT_EQ(Call("GET", "/api/applications/notes/runtime/logs?instance=notes.1").body["items"][0]["instance_id"],
            "notes.1");

  // Only the owning chain closes; without a body that is the main chain.
  auto refused = Call("POST", "/api/applications/instances/memo.1/close");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "application instance memo.1 belongs to another chain");
  // A body that is no JSON counts as none, so the main chain asks, and it owns notes.1: the close
  // succeeds.
  auto closed = Call("POST", "/api/applications/instances/notes.1/close", "not json");
  ASSERT_EQ(closed.status, 200) << closed.raw;
  EXPECT_EQ(closed.body["status"], "closed");
  auto by_owner = Call("POST", "/api/applications/instances/memo.1/close", R"({"chain_id":"chain-b"})");
  ASSERT_EQ(by_owner.status, 200) << by_owner.raw;
  // Compares the raw text, which ends with the line break the JSON writer adds.
  EXPECT_EQ(Call("GET", "/api/applications/instances").raw, "[]\n");

  // Disabling closes what is open and refuses opening.
  ASSERT_EQ(Call("POST", "/api/applications/notes/open", "{}").status, 201);
  auto disabled = Call("POST", "/api/applications/notes/disable");
  ASSERT_EQ(disabled.status, 200);
  // The configuration is empty because this test never stored one; the fixture opens a new
  // database for each test.
  EXPECT_EQ(disabled.raw, "{\"application_id\":\"notes\",\"enabled\":false,\"config\":{}}\n");
  EXPECT_EQ(Call("GET", "/api/applications/instances").raw, "[]\n");
  EXPECT_EQ(Call("POST", "/api/applications/notes/open", "{}").status, 400);
}

// Runs every fixture test once per engine and puts the engine's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, ApplicationRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

TEST(ApplicationRoutesAbsentTest, MissingManager) {
  HttpRouter router;
  Register(router, AppDeps{});
  // The two listings are the exception: without a manager they succeed with an empty array.
  EXPECT_EQ(Serve(router, "GET", "/api/applications").raw, "[]\n");
  EXPECT_EQ(Serve(router, "GET", "/api/applications/instances").raw, "[]\n");
  // Several of these requests are also wrong in themselves, such as limit=0 or a missing body. The
  // expected 503 shows that the manager is checked before the request is read.
  for (auto [method, path] : {std::pair{"GET", "/api/applications/search?q=x"},
                              {"GET", "/api/applications/a/runtime/logs?limit=0"},
                              {"GET", "/api/applications/a/config"},
                              {"PUT", "/api/applications/a/config"},
                              {"POST", "/api/applications/a/enable"},
                              {"POST", "/api/applications/a/disable"},
                              {"POST", "/api/applications/install"},
                              {"POST", "/api/applications/a/open"},
                              {"POST", "/api/applications/instances/a.1/close"}}) {
    auto r = Serve(router, method, path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.body["error"], "application manager unavailable") << path;
  }
}

TEST(ApplicationRoutesAbsentTest, MaskedValuesRestoredFromTheStoredOnes) {
  struct Case {
    Json incoming, stored, want;
  };
  // Rows are incoming, stored, wanted. In the fourth, two masked elements meet one stored element:
  // the first gets "s0", the second loses its member and stays as an empty object. In the last,
  // the mask followed by a space is no mask, so it is kept as a new text.
  const Case cases[] = {
      {{{"k", kMask}}, {{"k", "s"}}, {{"k", "s"}}},
      {{{"k", kMask}}, Json::object(), Json::object()},
      {{{"a", {{"k", kMask}, {"x", 1}}}}, {{"a", {{"k", "s"}}}}, {{"a", {{"k", "s"}, {"x", 1}}}}},
      {{{"l", {{{"k", kMask}}, {{"k", kMask}}}}}, {{"l", {{{"k", "s0"}}}}}, {{"l", {{{"k", "s0"}}, Json::object()}}}},
      {{{"k", "new"}}, {{"k", "s"}}, {{"k", "new"}}},
      {{{"k", kMask + " "}}, {{"k", "s"}}, {{"k", kMask + " "}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::RestoreMaskedValues(c.incoming, c.stored), c.want) << c.incoming.dump();
  }
}

}  // namespace
}  // namespace mavrel::handlers
