/*
 * Drives the embedding service against a local fake model server and checks the request sent, the
 * vectors or error returned, the pauses and the log. SetUp puts the server's address, a key, a
 * model and the dimensions into settings over a temporary SQLite database, and the service reads
 * them from there. Its wait hook records the pause and returns at once, so the retry tests take no
 * real time; the cancellation test builds its own service with real waits.
 */
#include "src/memory/embedding.h"

#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/memory/memory_test_support.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Distinct enough to be searched for in logs and error messages, where it must not appear.
constexpr char kKey[] = "sk-embed-secret-123";

class EmbeddingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_unique<testing::TestSettings>(database_.get());
    auto f = fakes::FakeModelServer::Start();
    ASSERT_TRUE(f.has_value());
    fake_ = std::move(*f);
    fake_->SetEmbeddingDimensions(4);
    // The trailing slash is there to be stripped; the first test checks the resulting request
    // path.
    settings_->Set(kEmbeddingAPIBaseKey, fake_->BaseURL() + "/v1/");
    settings_->Set(kEmbeddingAPIKeyKey, kKey);
    settings_->Set(kEmbeddingModelKey, "embed-m");
    settings_->Set(kEmbeddingDimensionsKey, 4);
    service_ = std::make_unique<OpenAIEmbeddingService>(
        settings_->manager.get(),
        OpenAIEmbeddingOptions{.wait = [this](const Context&, std::chrono::nanoseconds d) {
          std::lock_guard l(mu_);
          waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
          // true means the full pause has passed, so the service goes on to the next attempt.
          return true;
        }});
  }

  std::vector<int64_t> Waits() {
    std::lock_guard l(mu_);
    return waits_;
  }

  const Context ctx_ = Context::Background();
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<testing::TestSettings> settings_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  // Declared after settings_, so it is destroyed first; the service keeps a raw pointer to the
  // manager.
  std::unique_ptr<OpenAIEmbeddingService> service_;
  std::mutex mu_;
  std::vector<int64_t> waits_;
};

TEST_F(EmbeddingTest, SendsTheRequestAndReadsTheVectorsInOrder) {
  fake_->SetEmbedding("a", {1, 0, 0, 0});
  testing::LogCapture logs;
  auto v = service_->EmbedBatch(ctx_, {"a", "b"});
  ASSERT_TRUE(v.has_value()) << v.error().message();
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[0], std::vector<float>({1, 0, 0, 0}));
  // No vector was set for "b", so the fake derives one from the text; the pair also shows that the
  // two answers are not swapped.
  EXPECT_EQ((*v)[1], fakes::FakeModelServer::HashVector("b", 4));
  ASSERT_EQ(fake_->RequestCount(), 1u);
  auto req = fake_->LastRequest();
  EXPECT_EQ(req.path, "/v1/embeddings");  // trailing "/" of the base removed
  // An exact comparison: it fixes the order of the fields and shows that the dimensions are not
  // sent.
  EXPECT_EQ(req.body, R"({"input":["a","b"],"model":"embed-m"})");
  EXPECT_EQ(req.headers.GetOr("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.headers.GetOr("Content-Type"), "application/json");

  auto one = service_->Embed(ctx_, "a");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, std::vector<float>({1, 0, 0, 0}));
  auto none = service_->EmbedBatch(ctx_, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fake_->RequestCount(), 2u);  // no request for no texts
  EXPECT_THAT(logs.Text(), Not(HasSubstr(kKey)));
}

TEST_F(EmbeddingTest, StatusHandlingAndRetries) {
  struct Case {
    std::string name;
    std::vector<fakes::Script> scripts;
    size_t requests;
    std::vector<int64_t> waits;
    std::string err;  // "" = success
    size_t vectors;
    std::string log;
  };
  const std::string short_data = R"({"data":[{"embedding":[1,2,3,4]}]})";
  // Scripts are used up one per request, and a request past the last script gets the fake's normal
  // answer. So "429 then 200" lists one script but expects two requests, one pause of 1000 ms and
  // three vectors. In "data not a list" the first answer fails to decode and the retry gets {}, a
  // success without vectors. "short data" passes on one vector for three texts.
  const Case cases[] = {
      {"401 is final", {{.status = 401}}, 1, {}, "embedding api 401", 0, "embedding.api_error"},
      {"503 thrice", {{.status = 503}, {.status = 503}, {.status = 503}}, 3, {1000, 2000},
       "embedding api 503", 0, "embedding.exhausted_retries"},
      {"429 then 200", {{.status = 429}}, 2, {1000}, "", 3, "embedding.api_retryable_error"},
      {"short data", {{.raw_body = short_data}}, 1, {}, "", 1, ""},
      {"bad json is retried", {{.raw_body = "{"}, {.raw_body = "{"}, {.raw_body = "[1"}}, 3,
       {1000, 2000}, "parse json", 0, "embedding.exhausted_retries"},
      {"data not a list", {{.raw_body = R"({"data":{}})"}, {.raw_body = "{}"}}, 2, {1000}, "", 0,
       ""},
      {"302 is final", {{.status = 302}}, 1, {}, "embedding api 302", 0, "embedding.api_error"},
  };
  for (const Case& c : cases) {
    fake_->Reset();
    {
      std::lock_guard l(mu_);
      waits_.clear();
    }
    for (const auto& s : c.scripts) fake_->Enqueue(s);
    testing::LogCapture logs;
    auto v = service_->EmbedBatch(ctx_, {"x", "y", "z"});
    EXPECT_EQ(fake_->RequestCount(), c.requests) << c.name;
    EXPECT_EQ(Waits(), c.waits) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().message();
      EXPECT_EQ(v->size(), c.vectors) << c.name;
    } else {
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_THAT(v.error().message(), HasSubstr(c.err)) << c.name;
      EXPECT_THAT(v.error().message(), Not(HasSubstr(kKey))) << c.name;
    }
    if (!c.log.empty()) {
      EXPECT_THAT(logs.Text(), HasSubstr(c.log)) << c.name;
    }
    EXPECT_THAT(logs.Text(), Not(HasSubstr(kKey))) << c.name;
  }
}

TEST_F(EmbeddingTest, CancelledDuringTheWaitGivesTheContextError) {
  OpenAIEmbeddingService service(settings_->manager.get());  // real waits
  // The 500 sends the service into its first pause of 1 s.
  fake_->Enqueue({.status = 500});
  auto [ctx, cancel] = WithCancel(ctx_);
  // Cancels once the request has arrived. Whether that falls within the request or the pause, the
  // wait before the second attempt ends the call, so the count stays 1.
  std::thread canceller([&] {
    fake_->WaitForRequests(1, std::chrono::seconds(10));
    cancel();
  });
  auto v = service.EmbedBatch(ctx, {"x"});
  // Joined before the assertions, because a failed ASSERT returns and destroying a joinable thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(Is(v.error(), kCanceled));
  EXPECT_EQ(fake_->RequestCount(), 1u);
}

TEST_F(EmbeddingTest, UnconfiguredGivesEmptyVectorsAndSettingsAreReadLive) {
  // Each round empties one setting and then restores all three, so a single missing value is
  // enough to stop requests.
  for (const char* key : {kEmbeddingAPIBaseKey, kEmbeddingAPIKeyKey, kEmbeddingModelKey}) {
    settings_->Set(key, "");
    auto v = service_->EmbedBatch(ctx_, {"a", "b", "c"});
    ASSERT_TRUE(v.has_value()) << key;
    EXPECT_THAT(*v, ElementsAre(::testing::IsEmpty(), ::testing::IsEmpty(), ::testing::IsEmpty()));
    auto one = service_->Embed(ctx_, "a");
    ASSERT_TRUE(one.has_value());
    EXPECT_TRUE(one->empty());
    EXPECT_EQ(fake_->RequestCount(), 0u) << key;
    settings_->Set(kEmbeddingAPIBaseKey, fake_->BaseURL() + "/v1");
    settings_->Set(kEmbeddingAPIKeyKey, kKey);
    settings_->Set(kEmbeddingModelKey, "embed-m");
  }
  settings_->Set(kEmbeddingModelKey, "other-model");
  settings_->Set(kEmbeddingDimensionsKey, 0);
  EXPECT_EQ(service_->Dimensions(), 1536);
  ASSERT_TRUE(service_->EmbedBatch(ctx_, {"a"}).has_value());
  EXPECT_EQ(fake_->LastRequest().json["model"], "other-model");

  // Without a settings manager: the built-in fallbacks and no key, so nothing is sent.
  OpenAIEmbeddingService bare(nullptr);
  EXPECT_EQ(bare.Dimensions(), 1536);
  auto v = bare.EmbedBatch(ctx_, {"a"});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)[0].empty());
}

TEST(EmbeddingValidTest, IsValid) {
  OpenAIEmbeddingService s(nullptr);
  EXPECT_FALSE(s.IsValid({}));
  // -0.0f equals 0, so it does not make a vector valid.
  EXPECT_FALSE(s.IsValid({0, 0, -0.0f}));
  EXPECT_TRUE(s.IsValid({0, 0.5f}));
  EXPECT_TRUE(s.IsValid({0, std::nanf("")}));
}

}  // namespace
}  // namespace mavrel::memory
