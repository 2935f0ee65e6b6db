#include <gtest/gtest.h>

#include "src/api/handlers/handlers.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/llm/manager.h"
#include "src/secret/cipher.h"

namespace mavrel::handlers {
namespace {

class LLMRoutesTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    cipher_ = std::move(*secret::Cipher::FromKey(std::string(32, 'c')));
    manager_ = llm::LLMManager::NewManager(
        database_.get(), nullptr, {.cipher = cipher_.get(), .health_tick = std::chrono::hours(1)});
    ASSERT_TRUE(manager_->Initialize(Context::Background()));
    AppDeps d;
    d.db = database_.get();
    d.llm = manager_.get();
    Register(router_, d);
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
  }
  std::pair<int, nlohmann::json> Call(std::string method, std::string path, std::string body = "") {
    ServerRequest req;
    req.method = std::move(method);
    size_t q = path.find('?');
    if (q != std::string::npos) {
      std::string query = path.substr(q + 1);
      size_t eq = query.find('=');
      req.query.emplace_back(query.substr(0, eq), query.substr(eq + 1));
      path.resize(q);
    }
    req.path = std::move(path);
    req.body = std::move(body);
    ServerResponse resp;
    router_.Serve(req, resp);
    EXPECT_EQ(resp.headers.GetOr("Content-Type"), "application/json");
    EXPECT_TRUE(!resp.body.empty() && resp.body.back() == '\n');
    return {resp.status, nlohmann::json::parse(resp.body, nullptr, false)};
  }

  std::unique_ptr<db::Database> database_;
  std::unique_ptr<secret::Cipher> cipher_;
  std::unique_ptr<llm::LLMManager> manager_;
  HttpRouter router_;
};

TEST_P(LLMRoutesTest, ConfigurationRoutesAndIdTexts) {
  auto [st, created] = Call("POST", "/api/llm/channels",
                            R"({"name":"c1","protocol":"openai","api_base":"http://127.0.0.1:1","api_key":"sk-x"})");
  ASSERT_EQ(st, 200) << created.dump();
  int64_t channel = created["id"];
  EXPECT_FALSE(created.dump().find("sk-x") != std::string::npos);

  auto [lst, list] = Call("GET", "/api/llm/channels");
  EXPECT_EQ(lst, 200);
  EXPECT_EQ(list.size(), 1u);

  auto [mst, model] = Call("POST", "/api/llm/channels/" + std::to_string(channel) + "/models",
                           R"({"upstream_model_id":"m1","model_key":"m1"})");
  ASSERT_EQ(mst, 200) << model.dump();
  auto [ml, models] = Call("GET", "/api/llm/models?channel_id=" + std::to_string(channel));
  EXPECT_EQ(ml, 200);
  EXPECT_EQ(models.size(), 1u);

  auto [gst, group] = Call("POST", "/api/llm/groups", R"({"name":"g1"})");
  EXPECT_EQ(gst, 200) << group.dump();
  auto [gl, groups] = Call("GET", "/api/llm/groups");
  EXPECT_EQ(gl, 200);
  EXPECT_EQ(groups.size(), 1u);

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;  // nullptr: not checked
  };
  const Case cases[] = {
      {"PUT", "/api/llm/channels/x", "{}", 400, "invalid channel id"},
      {"DELETE", "/api/llm/channels/-1", "", 400, "invalid channel id"},
      {"POST", "/api/llm/channels/x/sync-models", "", 400, "invalid channel id"},
      {"POST", "/api/llm/channels/x/models", "{}", 400, "invalid channel id"},
      {"PUT", "/api/llm/models/x", "{}", 400, "invalid model id"},
      {"DELETE", "/api/llm/models/x", "", 400, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"PUT", "/api/llm/groups/x", "{}", 400, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"GET", "/api/llm/models?channel_id=x", "", 400, "invalid channel_id"},
      {"POST", "/api/llm/channels", "{broken", 400, nullptr},
      {"DELETE", "/api/llm/models/987654", "", 200, nullptr},
      {"GET", "/api/llm/overview", "", 200, nullptr},
      {"GET", "/api/llm/health", "", 200, nullptr},
      {"GET", "/api/llm/health/events?limit=abc", "", 200, nullptr},
      {"GET", "/api/llm/routes", "", 200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto [status, body] = Call(c.method, c.path, c.body);
    EXPECT_EQ(status, c.status) << body.dump();
    if (c.error != nullptr) {
      EXPECT_EQ(body["error"], c.error);
    }
  }

  auto [ds, deleted] = Call("DELETE", "/api/llm/channels/" + std::to_string(channel));
  EXPECT_EQ(ds, 200);
  EXPECT_EQ(deleted, nlohmann::json({{"ok", true}}));
}

TEST(LLMRoutesAbsentTest, NoGatewayIs503) {
  HttpRouter router;
  Register(router, AppDeps{});
  ServerRequest req;
  req.method = "GET";
  req.path = "/api/llm/channels";
  ServerResponse resp;
  router.Serve(req, resp);
  EXPECT_EQ(resp.status, 503);
}

INSTANTIATE_TEST_SUITE_P(Engines, LLMRoutesTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::handlers
