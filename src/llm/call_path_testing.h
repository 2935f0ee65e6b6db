// Test support for the gateway's call paths: a map-backed settings reader, the seeding of
// channels, channel models, routes and candidates, and a scripted in-process ModelClient.
// For tests only. FakeClient is safe for concurrent calls; the rest is used from one thread.
#ifndef MAVREL_LLM_CALL_PATH_TESTING_H_
#define MAVREL_LLM_CALL_PATH_TESTING_H_

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/db/database.h"
#include "src/llm/manager.h"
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

// Rows of the routing tables; each Add returns the new id (0 on failure, with the error kept).
class Seeder {
 public:
  explicit Seeder(db::Database* database) : db_(database) {}

  int64_t Channel(std::string name, std::string protocol, std::string api_base,
                  std::string credential_ref = "", bool auto_health = false) {
    models::LLMChannel c;
    c.name = std::move(name);
    c.protocol = std::move(protocol);
    c.api_base = std::move(api_base);
    c.credential_ref = std::move(credential_ref);
    c.auto_health_enabled = auto_health;
    Put(c);
    return c.id;
  }
  int64_t Model(int64_t channel_id, std::string upstream, bool supports_tools = true,
                std::string extra = "{}") {
    models::LLMChannelModel m;
    m.channel_id = channel_id;
    m.upstream_model_id = upstream;
    m.model_key = upstream;
    m.display_name = upstream;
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
    models::LLMRouteCandidate c;
    c.purpose_route_id = route_id;
    c.position = position;
    c.target_type = "channel";
    c.channel_id = channel_id;
    c.channel_model_id = channel_model_id;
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
  std::vector<StreamChunk> chunks;            // Stream's chunks, then the queue closes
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
    if (!step.block_after_chunks || n < *step.block_after_chunks) q->Close();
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

}  // namespace mavrel::llm::testing

#endif  // MAVREL_LLM_CALL_PATH_TESTING_H_
