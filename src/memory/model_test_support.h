// Test support of the cognition graph, learning, recall summary and facade tests: a fixture with
// a fresh database of the engine under test, the memory settings and a fake embedding endpoint;
// the real gateway with the four memory purposes routed to a fake model server (scripted
// answers, bodies captured).
#ifndef MAVREL_MEMORY_MODEL_TEST_SUPPORT_H_
#define MAVREL_MEMORY_MODEL_TEST_SUPPORT_H_

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/json.h"
#include "src/db/testing.h"
#include "src/memory/memory_test_support.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/memory/cognition.h"
#include "src/memory/embedding.h"
#include "src/memory/learning.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/models/llm.h"
#include "src/models/record.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::memory::testing {

// A unit vector of two dimensions at `cos` similarity to [1, 0] (the upper half-plane).
inline std::vector<float> UnitAt(double cos) {
  return {static_cast<float>(cos), static_cast<float>(std::sqrt(std::max(0.0, 1 - cos * cos)))};
}

template <int kDimensions>
class EngineFixture : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_unique<TestSettings>(database_.get());
    endpoint_ = std::make_unique<FakeEmbeddingEndpoint>(*settings_, kDimensions);
    ASSERT_NE(endpoint_->fake, nullptr);
  }
  // Every row of a table, in the given order.
  template <typename R>
  std::vector<R> Rows(std::string order_by = "") {
    std::vector<R> rows;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<R>(s, {.order_by = order_by}));
      return OK();
    }));
    return rows;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<TestSettings> settings_;
  std::unique_ptr<FakeEmbeddingEndpoint> endpoint_;
};

// A cognition store over the fixture's database, the fake embedding endpoint and an in-process
// vector store, on a simulated clock.
template <int kDimensions>
class CognitionFixture : public EngineFixture<kDimensions> {
 protected:
  void SetUp() override {
    EngineFixture<kDimensions>::SetUp();
    if (this->HasFatalFailure()) return;
    embed_ = std::make_unique<OpenAIEmbeddingService>(this->settings_->manager.get());
    store_ = std::make_unique<vectorstore::InProcessVectorStore>(kDimensions);
    ASSERT_TRUE(store_->Connect(this->ctx_));
    cog_ = std::make_unique<CognitionMemoryPG>(this->database_.get(), embed_.get(), store_.get(),
                                               CognitionOptions{.clock = &clock_});
  }

  SimulatedClock clock_;
  std::unique_ptr<OpenAIEmbeddingService> embed_;
  std::unique_ptr<vectorstore::InProcessVectorStore> store_;
  std::unique_ptr<CognitionMemoryPG> cog_;
};

inline const std::vector<std::string> kMemoryPurposes = {
    "memory_episode_extractor", "memory_cognition_extractor", "tool_param_validator",
    "recall_memory_summary"};

struct GatewayWithFake {
  explicit GatewayWithFake(db::Database* database) : db(database) {
    auto f = fakes::FakeModelServer::Start();
    EXPECT_TRUE(f.has_value());
    if (!f) return;
    fake = std::move(*f);
    llm::testing::Seeder seed(database);
    const int64_t channel = seed.Channel("fake", "openai", fake->BaseURL() + "/fake/v1");
    const int64_t model = seed.Model(channel, "model-memory");
    for (const auto& p : kMemoryPurposes) seed.Candidate(seed.Route(p), 0, channel, model);
    EXPECT_FALSE(seed.error().has_value());
    gateway = llm::LLMManager::NewManager(database, &settings, {.health_tick = std::chrono::hours(1)});
    EXPECT_TRUE(gateway->Initialize(Context::Background()));
    model_ = ModelFromManager(gateway.get());
  }
  ~GatewayWithFake() {
    if (gateway) gateway->Shutdown();
    if (fake) fake->Stop();
  }
  LearningModel* model() { return model_.get(); }
  // Chat requests only (the fake also answers embeddings for other tests).
  std::vector<fakes::RecordedRequest> Chats() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fake->Requests()) {
      if (r.path.ends_with("/chat/completions")) out.push_back(r);
    }
    return out;
  }
  // The call log after every queued row was written (stops the gateway).
  std::vector<models::LLMCallLog> CallLog() {
    gateway->Shutdown();
    std::vector<models::LLMCallLog> rows;
    EXPECT_TRUE(db->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::LLMCallLog>(s));
      return OK();
    }));
    return rows;
  }

  db::Database* db;
  llm::testing::MapSettings settings;
  std::unique_ptr<fakes::FakeModelServer> fake;
  std::unique_ptr<llm::LLMManager> gateway;
  std::unique_ptr<LearningModel> model_;
};

// The user message of a recorded chat request, parsed.
inline nlohmann::json UserPayload(const fakes::RecordedRequest& r) {
  const auto& m = r.json.at("messages");
  auto parsed = mavrel::json::Parse(m.at(1).at("content").get<std::string>());
  return parsed ? *parsed : nlohmann::json();
}

}  // namespace mavrel::memory::testing

#endif  // MAVREL_MEMORY_MODEL_TEST_SUPPORT_H_
