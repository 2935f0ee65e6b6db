#include "tests/fakes/fake_model_server.h"

#include <thread>

#include <gtest/gtest.h>

#include "src/base/http_client.h"

namespace mavrel::fakes {
namespace {

class FakeModelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeModelServer::Start();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
    auto c = HttpClient::New();
    ASSERT_TRUE(c.has_value());
    http_ = std::move(*c);
  }
  Result<HttpResponse> Post(const std::string& path, const std::string& body) {
    HttpRequest req{.method = "POST", .url = fake_->BaseURL() + path, .body = body};
    req.headers.Set("X-Test", "1");
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto r = http_->Do(ctx, req);
    cancel();
    return r;
  }
  std::unique_ptr<FakeModelServer> fake_;
  std::unique_ptr<HttpClient> http_;
};

TEST_F(FakeModelServerTest, RecordsRequestsAndFollowsTheQueue) {
  fake_->SetDefault({.text = "default"});
  fake_->Enqueue({.text = "first"});
  auto r1 = Post("/v1/chat/completions", R"({"model":"m"})");
  auto r2 = Post("/v1/chat/completions", R"({"model":"m"})");
  auto missing = Post("/v1/unknown", "{}");
  ASSERT_TRUE(r1 && r2 && missing);
  EXPECT_NE(r1->body.find("\"first\""), std::string::npos);
  EXPECT_NE(r2->body.find("\"default\""), std::string::npos);
  EXPECT_EQ(missing->status, 404);
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].headers.GetOr("X-Test"), "1");
  EXPECT_EQ(reqs[0].json["model"], "m");
  fake_->Reset();
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_F(FakeModelServerTest, StopEndsAStallAndDropsTheConnection) {
  fake_->Enqueue({.stall_before_headers = true, .max_stall = std::chrono::minutes(5)});
  std::thread stopper([this] {
    ASSERT_TRUE(fake_->WaitForRequests(1, std::chrono::seconds(20)));
    fake_->Stop();
  });
  auto r = Post("/v1/messages", R"({"model":"m"})");
  stopper.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(Post("/v1/messages", "{}").has_value());  // the port now refuses
}

}  // namespace
}  // namespace mavrel::fakes
