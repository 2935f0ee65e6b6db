// Test support for the gateway's call paths: a map-backed settings reader, the settings
// manager seen as a settings reader with a store that counts its reads, the seeding of
// channels, channel models, routes and candidates, a scripted in-process ModelClient, and a
// fixture with a manager over a fresh database of each engine.
// For tests only. FakeClient is safe for concurrent calls; the rest is used from one thread.
#ifndef MAVREL_LLM_CALL_PATH_TESTING_H_
#define MAVREL_LLM_CALL_PATH_TESTING_H_

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/config/counting_store.h"
#include "src/config/manager.h"
#include "src/config/store.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/llm/manager.h"
#include "src/llm/routing_test_util.h"
#include "src/llm/settings_reader.h"
#include "src/llm/types.h"
#include "src/models/llm.h"
#include "src/models/record.h"

namespace mavrel::llm::testing {

class MapSettings : public SettingsReader {
 public:
  void Set(std::string key, nlohmann::json v) {
    std::lock_guard<std::mutex> l(mu_);
    values_[std::move(key)] = std::move(v);
  }
  std::optional<nlohmann::json> Get(std::string_view key) const override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<nlohmann::json> GetExplicit(std::string_view key) const override {
    return Get(key);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> values_;
};

// The settings manager as the gateway reads it (the composition root adapts it the same way).
class ConfigSettings : public SettingsReader {
 public:
  explicit ConfigSettings(config::Manager* config) : config_(config) {}
  std::optional<nlohmann::json> Get(std::string_view key) const override {
    nlohmann::json v = config_->Get(Context::Background(), key);
    if (v.is_null()) return std::nullopt;
    return v;
  }
  std::optional<nlohmann::json> GetExplicit(std::string_view key) const override {
    return config_->GetStoredOK(Context::Background(), key);
  }

 private:
  config::Manager* config_;
};

using CountingStore = config::CountingStore;

// Rows of the routing tables; each Add returns the new id (0 on failure, with the error kept).
class Seeder {
 public:
  explicit Seeder(db::Database* database) : db_(database) {}

  int64_t Channel(std::string name, std::string protocol, std::string api_base,
                  std::string credential_ref = "", bool auto_health = false) {
    models::LLMChannel c = llm::testing::Channel(std::move(name), auto_health,
                                                 std::move(protocol), std::move(api_base));
    c.credential_ref = std::move(credential_ref);
    Put(c);
    return c.id;
  }
  int64_t Model(int64_t channel_id, std::string upstream, bool supports_tools = true,
                std::string extra = "{}") {
    models::LLMChannelModel m = llm::testing::Model(channel_id, upstream);
    m.display_name = std::move(upstream);
    m.supports_tools = supports_tools;
    m.extra = std::move(extra);
    Put(m);
    return m.id;
  }
  int64_t Route(std::string purpose, bool streaming = false, int64_t max_attempts = 8,
                double budget_seconds = 0) {
    models::LLMPurposeRoute r;
    r.purpose = std::move(purpose);
    r.use_streaming = streaming;
    r.max_attempts = max_attempts;
    r.total_budget_seconds = budget_seconds;
    Put(r);
    return r.id;
  }
  int64_t Candidate(int64_t route_id, int64_t position, int64_t channel_id,
                    int64_t channel_model_id) {
    models::LLMRouteCandidate c = ModelCandidate(route_id, position, channel_model_id);
    c.channel_id = channel_id;
    Put(c);
    return c.id;
  }

  std::optional<Error> error() const { return error_; }

 private:
  template <typename R>
  void Put(R& r) {
    Status st = db_->With([&](soci::session& s) { return models::Insert(s, r); });
    if (!st) error_ = st.error();
  }

  db::Database* db_;
  std::optional<Error> error_;
};

// What one call of FakeClient does.
struct FakeStep {
  std::optional<Error> error;                 // Complete/Stream fails with it
  ModelResponse response;                     // Complete's answer
  // Stream's chunks, then (unless the last one is Done) a bare Done chunk, as every provider
  // ends its streams, and the queue closes.
  std::vector<StreamChunk> chunks;
  bool cut = false;                           // Stream: close the queue without a Done chunk
  bool block_until_done = false;              // wait for the context to end (either call)
  std::optional<size_t> block_after_chunks;   // Stream: after this many chunks, wait
};

class FakeClient : public ModelClient {
 public:
  void Enqueue(FakeStep step) {
    std::lock_guard<std::mutex> l(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<CompleteRequest> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  int closes() const {
    std::lock_guard<std::mutex> l(mu_);
    return closes_;
  }

  Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    ++closes_;
    return OK();
  }

  Result<ModelResponse> Complete(const Context& ctx, const CompleteRequest& req) override {
    FakeStep step = Next(req);
    if (step.block_until_done) {
      ctx.Wait();
      return Fail(ctx.Err().value_or(kCanceled));
    }
    if (step.error) return Fail(*step.error);
    return step.response;
  }

  Result<std::shared_ptr<ChunkQueue>> Stream(const Context& ctx,
                                             const CompleteRequest& req) override {
    FakeStep step = Next(req);
    if (step.error) return Fail(*step.error);
    auto q = std::make_shared<ChunkQueue>(64);
    if (step.block_until_done) return q;  // never written, never closed
    size_t n = 0;
    for (auto& c : step.chunks) {
      if (step.block_after_chunks && n == *step.block_after_chunks) return q;
      q->TryPush(std::move(c));
      ++n;
    }
    if (step.block_after_chunks && n >= *step.block_after_chunks) return q;
    if (!step.cut && (step.chunks.empty() || !step.chunks.back().done)) {
      StreamChunk done;
      done.done = true;
      q->TryPush(std::move(done));
    }
    q->Close();
    return q;
  }

 private:
  FakeStep Next(const CompleteRequest& req) {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(req);
    if (steps_.empty()) {
      FakeStep ok;
      ok.response.content = "ok";
      StreamChunk c;
      c.content = "ok";
      ok.chunks = {c};
      return ok;
    }
    FakeStep s = std::move(steps_.front());
    steps_.pop_front();
    return s;
  }

  mutable std::mutex mu_;
  std::deque<FakeStep> steps_;
  std::vector<CompleteRequest> requests_;
  int closes_ = 0;
};

// Provider lookup for protocol "fake": hands every channel's requests to the FakeClient registered for its base address.
class FakeProviders {
 public:
  std::shared_ptr<FakeClient> For(const std::string& base) {
    std::lock_guard<std::mutex> l(mu_);
    auto& c = clients_[base];
    if (!c) c = std::make_shared<FakeClient>();
    return c;
  }
  ProviderLookup Lookup() {
    return [this](std::string_view protocol) -> ProviderFactory {
      if (protocol != "fake") return nullptr;
      return [this](const std::string& base, const std::string&, const nlohmann::json&) {
        return std::unique_ptr<ModelClient>(new Forward(For(base)));
      };
    };
  }

 private:
  class Forward : public ModelClient {
   public:
    explicit Forward(std::shared_ptr<FakeClient> c) : c_(std::move(c)) {}
    Status Close() override { return c_->Close(); }
    Result<ModelResponse> Complete(const Context& ctx, const CompleteRequest& r) override {
      return c_->Complete(ctx, r);
    }
    Result<std::shared_ptr<ChunkQueue>> Stream(const Context& ctx,
                                               const CompleteRequest& r) override {
      return c_->Stream(ctx, r);
    }

   private:
    std::shared_ptr<FakeClient> c_;
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeClient>> clients_;
};

// The one user message "hello".
inline std::vector<ModelMessage> Hello() {
  ModelMessage m;
  m.role = "user";
  m.content = std::string("hello");
  return {m};
}

// A test on each database engine: SetUp opens a fresh database, StartManager puts a manager
// over it, Rows reads what the manager logged. The fixture owns everything the manager uses,
// so a derived fixture's own collaborators must outlive the manager themselves (reset
// manager_ in TearDown).
class ManagerFixture : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
  }
  // Makes and initialises manager_ with `options` and, unless they name another, an hour-long
  // health tick (no health pass runs during a test).
  void StartManager(LLMManager::Options options) {
    if (options.health_tick == LLMManager::Options{}.health_tick) {
      options.health_tick = std::chrono::hours(1);
    }
    manager_ = LLMManager::NewManager(database_.get(), &settings_, std::move(options));
    ASSERT_TRUE(manager_->Initialize(Context::Background()));
  }
  // The call log in attempt order, once the queued rows are written.
  std::vector<models::LLMCallLog> Rows() {
    manager_->call_log().Flush(Context::Background());
    std::vector<models::LLMCallLog> rows;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::LLMCallLog>(
                                        s, {.order_by = "\"attempt_number\""}));
      return OK();
    }));
    return rows;
  }
  // The call log once it holds `n` rows, or as it is after a minute: a streamed call whose
  // caller gave up returns at once, and its stream's forwarder logs it when it has ended.
  std::vector<models::LLMCallLog> RowsOnceThereAre(size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::vector<models::LLMCallLog> rows = Rows();
    while (rows.size() < n && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rows = Rows();
    }
    return rows;
  }

  std::unique_ptr<db::Database> database_;
  MapSettings settings_;
  FakeProviders fakes_;  // protocol "fake", for StartManager({.providers = fakes_.Lookup()})
  std::unique_ptr<LLMManager> manager_;
};

}  // namespace mavrel::llm::testing

#endif  // MAVREL_LLM_CALL_PATH_TESTING_H_
