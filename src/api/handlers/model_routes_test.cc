/*
 * Drives the model and persona routes in process over a temporary database, with the suite
 * repeated for each engine the database test helper lists. SetUp builds the database, the cipher
 * and the two managers, then registers the handlers on one router; the tests send requests through
 * Call and compare status, decoded JSON and, in places, the exact bytes of the reply. State builds
 * up within a test: later checks count on the models, assignments and persona versions that
 * earlier requests left behind, so the requests cannot be reordered freely. The fixture is built
 * anew for each test, so nothing carries over between them.
 */
#include <gtest/gtest.h>

#include "src/api/handlers/handlers.h"
#include "src/api/handlers/route_testing.h"
#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/db/reset.h"
#include "src/db/testing.h"
#include "src/llm/manager.h"
#include "src/persona/manager.h"
#include "src/secret/cipher.h"

namespace mavrel::handlers {
namespace {

using testing::Serve;
using Json = nlohmann::json;

class ModelPersonaRoutesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // The managers are handed raw pointers to objects built before them, so the order of these steps
  // is fixed. Each ASSERT ends SetUp at once, which leaves the later members null.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    ASSERT_TRUE(db::SeedDefaults(Context::Background(), *database_));
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'p')));
    // An hour is far longer than a test takes, so the health tick's period does not elapse while
    // one runs.
    llm_ = llm::LLMManager::NewManager(
        database_.get(), nullptr, {.cipher = cipher_.get(), .health_tick = std::chrono::hours(1)});
    ASSERT_TRUE(llm_->Initialize(Context::Background()));
    persona_ = persona::NewManager(database_.get());
    AppDeps d;
    d.llm = llm_.get();
    d.persona = persona_.get();
    Register(router_, d);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, and llm_ is still null when
    // that failure came before it was built.
    if (llm_) llm_->Shutdown();
  }
  // Serve also expects the JSON content type and a closing newline, so each request sent through
  // here checks those reply conventions as well.
  testing::Reply Call(std::string method, std::string target, std::string body = "") {
    return Serve(router_, std::move(method), std::move(target), std::move(body));
  }
  // Stores a model and returns its id, or 0 when the reply object has none. The key "sk-hidden" is
  // a marker that ModelConfigurations searches for in the listing. The status check is an EXPECT
  // because a fatal ASSERT cannot be used in a function that returns a value.
  int64_t AddModel(const std::string& model) {
    auto r = Call("POST", "/api/models",
                  R"({"provider":"openai","api_base":"http://127.0.0.1:9/v1","api_key":"sk-hidden","model_id":")" +
                      model + "\"}");
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("id", int64_t{0});
  }
  // The model ids assigned to `purpose`, first candidate first.
  std::vector<int64_t> Assigned(const std::string& purpose) {
    std::vector<int64_t> out;
    // Rows are kept in the order the route lists them, which is what lets a test compare {a, b}
    // with {b, a}.
    for (const auto& a : Call("GET", "/api/models/assignments").body) {
      if (a["purpose"] == purpose) out.push_back(a["model_config_id"]);
    }
    return out;
  }

  // Members are destroyed in reverse order of declaration: the router and the managers go before
  // the cipher and the database they point to. Keep that order when adding a member.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<llm::LLMManager> llm_;
  std::unique_ptr<persona::Manager> persona_;
  HttpRouter router_;
};

TEST_P(ModelPersonaRoutesTest, ModelConfigurations) {
  int64_t a = AddModel("m-a");
  int64_t b = AddModel("m-b");
  auto list = Call("GET", "/api/models");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.size(), 2u);
  // The search runs over the raw text, so the key is found under whatever member it might appear.
  EXPECT_EQ(list.raw.find("sk-hidden"), std::string::npos);
  // AddModel sends no "enabled" member, so true here is the default for a new model.
  EXPECT_EQ(list.body[0]["enabled"], true);

  const std::string id = std::to_string(a);
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // empty: not checked
  };
  // Ids such as "abc" and -1 are refused as malformed with 400, while 987654 is well formed but
  // names no model and gives 404. For assignments, a string in place of the id list is a 400, but
  // a list of zeros has the right shape and ends in a 500. The rows without an error text check
  // the status only.
  const Case cases[] = {
      {"POST", "/api/models", R"({"model_id":"x","total_timeout_seconds":-1})", 400,
       "total_timeout_seconds must be a finite number greater than or equal to 0"},
      {"PUT", "/api/models/" + id, R"({"model_id":"m-a","connect_timeout_seconds":-0.5})", 400,
       "connect_timeout_seconds must be a finite number greater than or equal to 0"},
      {"POST", "/api/models", R"({"model_id":7})", 400,
       "json: cannot unmarshal number into field model_id of type string"},
      {"POST", "/api/models", "{nope", 400, ""},
      {"PUT", "/api/models/abc", "{}", 400, "invalid model id"},
      {"PUT", "/api/models/-1", "{}", 400, "invalid model id"},
      {"DELETE", "/api/models/abc", "", 400, "invalid model id"},
      {"PUT", "/api/models/987654", R"({"model_id":"z","provider":"openai"})", 404, ""},
      {"DELETE", "/api/models/987654", "", 404, ""},
      {"PUT", "/api/models/assignments/brain_thinking", "{}", 400,
       "model_config_id or model_config_ids is required"},
      {"PUT", "/api/models/assignments/brain_thinking", R"({"model_config_ids":[0,0]})", 500, ""},
      {"PUT", "/api/models/assignments/brain_thinking", R"({"model_config_ids":"1"})", 400, ""},
      {"POST", "/api/models/ensure", "", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto r = Call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }

  // Time-outs: 0 is kept, null is no override; "enabled" false stores the model disabled.
  auto updated = Call("PUT", "/api/models/" + id,
                      R"({"provider":"openai","model_id":"m-a","api_base":"http://127.0.0.1:9/v1",)"
                      R"("connect_timeout_seconds":0,"total_timeout_seconds":null,"enabled":false})");
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_EQ(updated.body["connect_timeout_seconds"], 0);
  EXPECT_TRUE(updated.body["total_timeout_seconds"].is_null());
  EXPECT_EQ(updated.body["enabled"], false);

  struct Assign {
    std::string body;
    std::vector<int64_t> want;
  };
  const std::string sa = std::to_string(a), sb = std::to_string(b);
  // Each PUT replaces the whole assignment, so every row starts afresh. A fallback equal to the
  // main model is dropped: a with fallback a gives {a}. When a single id and a list are both sent,
  // the list decides: a with [b, a] gives {b, a}. The last row shows that "candidate_ids" is
  // accepted in place of "model_config_ids".
  const Assign assigns[] = {
      {R"({"model_config_id":)" + sa + R"(,"fallback_id":)" + sa + "}", {a}},
      {R"({"model_config_id":)" + sa + R"(,"fallback_id":)" + sb + "}", {a, b}},
      {R"({"model_config_id":)" + sa + R"(,"model_config_ids":[)" + sb + "," + sa + "]}", {b, a}},
      {R"({"candidate_ids":[)" + sb + "]}", {b}},
  };
  for (const Assign& c : assigns) {
    SCOPED_TRACE(c.body);
    auto r = Call("PUT", "/api/models/assignments/summary", c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    // The whole text is compared, which fixes the order of the members and the closing newline
    // too.
    EXPECT_EQ(r.raw, "{\"status\":\"updated\",\"purpose\":\"summary\"}\n");
    EXPECT_EQ(Assigned("summary"), c.want);
  }
  // Model b is still the only candidate for "summary" at this point, so this also shows that an
  // assigned model can be deleted.
  auto deleted = Call("DELETE", "/api/models/" + sb);
  EXPECT_EQ(deleted.raw, "{\"status\":\"deleted\",\"id\":" + sb + "}\n");
}

TEST_P(ModelPersonaRoutesTest, PersonaVersions) {
  auto current = Call("GET", "/api/persona/current");
  ASSERT_EQ(current.status, 200);
  const std::string seeded = current.body["id"];
  EXPECT_EQ(current.body["name"], "Mavrel");

  // The members come without braces so that each request can add its own, such as "changed_by",
  // before closing the object.
  const std::string full = R"("name":"N","traits":"T","speaking_style":"S","values":"V")";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Only the first row is accepted, so the table adds one version to the history. Text of blanks
  // counts as missing, and the name is checked first: the third row lacks other fields too, but
  // the error names "name".
  const Case cases[] = {
      {"{" + full + "}", 200, ""},
      {"{" + full + R"(,"changed_by":"   "})", 400, "changed_by is required"},
      {R"({"name":" ","traits":"T"})", 400, "name is required"},
      {R"({"name":"N","traits":"T","speaking_style":"S"})", 400, "values is required"},
      {R"({"name":5})", 400, "json: cannot unmarshal number into field name of type string"},
      {"[]", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("PUT", "/api/persona/current", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body["error"], c.error);
    }
  }
  auto now = Call("GET", "/api/persona/current");
  // The accepted row named no author and no reason: the author falls back to "api", and the reason
  // is left out of the reply instead of being shown empty.
  EXPECT_EQ(now.body["changed_by"], "api");
  EXPECT_FALSE(now.body.contains("change_reason"));
  ASSERT_EQ(Call("PUT", "/api/persona/current", "{" + full + R"(,"reason":"why","changed_by":"me"})").status,
            200);
  EXPECT_EQ(Call("GET", "/api/persona/current").body["change_reason"], "why");

  // A limit that is zero, too large, unreadable or absent falls back to 50; 500 is not cut down to
  // some maximum. The total of 3 is the persona present at the start plus the two accepted PUTs.
  for (const char* q : {"?limit=0", "?limit=500", "?limit=x", ""}) {
    auto h = Call("GET", std::string("/api/persona/history") + q);
    EXPECT_EQ(h.body["limit"], 50) << q;
    EXPECT_EQ(h.body["total"], 3);
  }
  auto page = Call("GET", "/api/persona/history?offset=-2&limit=1");
  EXPECT_EQ(page.body["offset"], 0);
  EXPECT_EQ(page.body["items"].size(), 1u);
  // The newest version comes first: "me" made the last change.
  EXPECT_EQ(page.body["items"][0]["changed_by"], "me");

  // Rolling back adds a new version instead of making the old one current again, so the same
  // target works twice and gets a new id each time. That takes the total from 3 to 5.
  for (int i = 0; i < 2; ++i) {
    auto r = Call("POST", "/api/persona/rollback/" + seeded);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["status"], "rolled_back");
    EXPECT_EQ(r.body["target_persona_id"], seeded);
    EXPECT_NE(r.body["new_persona_id"], seeded);
  }
  EXPECT_EQ(Call("GET", "/api/persona/history").body["total"], 5);
  // The version just before this one came from the first rollback, yet the field holds the seeded
  // id: after a rollback it names the target, not the direct predecessor.
  EXPECT_EQ(Call("GET", "/api/persona/current").body["supersedes_persona_id"], seeded);
  // A well-formed id that names no persona is a 404, while text that is no UUID is refused as
  // invalid.
  EXPECT_EQ(Call("POST", "/api/persona/rollback/" + NewUUID()).status, 404);
  EXPECT_EQ(Call("POST", "/api/persona/rollback/nope").body["error"], "invalid persona id");
}

INSTANTIATE_TEST_SUITE_P(Engines, ModelPersonaRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::handlers
