/*
 * Exercises the scriptable model server over real loopback HTTP: each test starts its own server,
 * posts requests to it and checks the answers, the recorded requests or the failure. The fixture
 * holds the server and client for the tests of scripts, rules and stalls, while the embeddings and
 * rerank test builds its own pair. Scripts are enqueued before the posts that use them, because
 * each call takes its script on arrival.
 */
#include "tests/fakes/fake_model_server.h"

#include <thread>

#include <gtest/gtest.h>

#include "src/base/http_client.h"

namespace mavrel::fakes {
namespace {

// Gives each test a fresh server and client, so queued scripts and recorded requests never carry
// over. A failed assertion in SetUp skips the test body, which may therefore dereference both
// pointers.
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
  // Sends a blocking POST bounded at 20 seconds, so a server that never answers yields an error
  // instead of hanging the test. The "X-Test" header is there for the recording test to find
  // again.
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
  // A path with no handler gets a 404 but is still recorded, which is why three requests are
  // expected below.
  auto missing = Post("/v1/unknown", "{}");
  ASSERT_TRUE(r1 && r2 && missing);
  // The quotes are part of the search, so only a complete JSON string "first" matches, not a
  // longer text containing the word.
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

TEST_F(FakeModelServerTest, ARuleAnswersTheFirstMatchingRequestOnceBeforeTheQueue) {
  fake_->SetDefault({.text = "default"});
  fake_->Enqueue({.text = "queued"});
  fake_->EnqueueWhen(
      [](const RecordedRequest& r) { return r.json.value("model", "") == "wanted"; },
      {.text = "ruled"});
  // This model fails the rule, so the call takes the queued script and leaves the rule in place.
  // The next call uses up the rule, and the third finds both empty and gets the default.
  auto other = Post("/v1/chat/completions", R"({"model":"m"})");
  auto wanted = Post("/v1/chat/completions", R"({"model":"wanted"})");
  auto again = Post("/v1/chat/completions", R"({"model":"wanted"})");
  ASSERT_TRUE(other && wanted && again);
  EXPECT_NE(other->body.find("\"queued\""), std::string::npos) << other->body;
  EXPECT_NE(wanted->body.find("\"ruled\""), std::string::npos) << wanted->body;
  EXPECT_NE(again->body.find("\"default\""), std::string::npos) << again->body;
}

TEST_F(FakeModelServerTest, StopEndsAStallAndDropsTheConnection) {
  // The five-minute bound is far beyond the 20 seconds of Post, so the stall cannot run out by
  // itself during the test.
  fake_->Enqueue({.stall_before_headers = true, .max_stall = std::chrono::minutes(5)});
  // Post blocks this thread, so another one has to stop the server. Waiting for the recorded
  // request first makes sure that Stop meets a call already in progress.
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

namespace mavrel::fakes {
namespace {

TEST(FakeModelServerEmbeddingsTest, AnswersFromTheTableOrAHashVectorAndScoresRerank) {
  auto f = FakeModelServer::Start();
  ASSERT_TRUE(f.has_value());
  auto fake = std::move(*f);
  auto http = HttpClient::New();
  ASSERT_TRUE(http.has_value());
  // The table vector has two elements although the default length is set to 3: a table entry keeps
  // its own length, and only the hash vector for "other" follows the setting.
  fake->SetEmbedding("known", {1, 2});
  fake->SetEmbeddingDimensions(3);
  auto post = [&](const std::string& path, const std::string& body) {
    return (*http)->Do(Context::Background(),
                       {.method = "POST", .url = fake->BaseURL() + path, .body = body});
  };
  auto r = post("/v1/embeddings", R"({"input":["known","other"],"model":"m"})");
  ASSERT_TRUE(r.has_value());
  auto j = nlohmann::json::parse(r->body);
  ASSERT_EQ(j["data"].size(), 2u);
  EXPECT_EQ(j["data"][0]["embedding"], nlohmann::json({1.0, 2.0}));
  EXPECT_EQ(j["data"][1]["embedding"].size(), 3u);
  std::vector<float> again = FakeModelServer::HashVector("other", 3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(j["data"][1]["embedding"][i].get<float>(), again[i]);
  }
  // "dimensions" of the request wins; scripts apply as on the other paths.
  r = post("/embeddings", R"({"input":["x"],"dimensions":5})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(nlohmann::json::parse(r->body)["data"][0]["embedding"].size(), 5u);
  fake->Enqueue({.status = 503});
  // Scripts are taken in order, so the first post below gets the 503 and the second gets this
  // deliberately incomplete JSON unchanged.
  fake->Enqueue({.raw_body = "{"});
  EXPECT_EQ(post("/v1/embeddings", "{}")->status, 503);
  EXPECT_EQ(post("/v1/embeddings", "{}")->body, "{");

  fake->Enqueue({.rerank_scores = {0.2, 0.9}});
  r = post("/v1/rerank", R"({"documents":["a","b"],"query":"q"})");
  ASSERT_TRUE(r.has_value());
  j = nlohmann::json::parse(r->body);
  ASSERT_EQ(j["results"].size(), 2u);
  // Results stay in input order and are not sorted by score: the better document, with 0.9, is
  // still second.
  EXPECT_EQ(j["results"][1]["index"], 1);
  EXPECT_DOUBLE_EQ(j["results"][1]["relevance_score"].get<double>(), 0.9);
  // Two embeddings answers, two scripted ones and one rerank make five.
  EXPECT_EQ(fake->RequestCount(), 5u);
  EXPECT_EQ(fake->LastRequest().path, "/v1/rerank");
}

}  // namespace
}  // namespace mavrel::fakes
