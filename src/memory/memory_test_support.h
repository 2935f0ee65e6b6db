// Test support of the memory package: a settings manager over a test database with the
// registered defaults, a fake embedding endpoint, and a capture of the log records written while it lives.
#ifndef MAVREL_MEMORY_MEMORY_TEST_SUPPORT_H_
#define MAVREL_MEMORY_MEMORY_TEST_SUPPORT_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/defaults.h"
#include "src/config/manager.h"
#include "src/logging/log_capture.h"
#include "src/base/http_server.h"
#include "src/db/database.h"
#include "src/models/value.h"
#include "src/logging/logging.h"
#include "src/secret/cipher.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::memory::testing {

// Settings with every module's registered defaults, over `database` (not owned).
struct TestSettings {
  explicit TestSettings(db::Database* database) {
    auto c = secret::Cipher::FromKey(std::string(32, 'k'));
    EXPECT_TRUE(c.has_value());
    if (c) cipher = std::move(*c);
    manager = config::Manager::New(database, cipher.get());
    EXPECT_TRUE(manager->RegisterDefaults(Context::Background(), "memory", config::MemoryDefaults()));
  }
  void Set(const std::string& key, const nlohmann::json& value) {
    EXPECT_TRUE(manager->Set(Context::Background(), key, value, "memory")) << key;
  }
  std::unique_ptr<secret::Cipher> cipher;
  std::unique_ptr<config::Manager> manager;
};

// A fake model server that the settings name as the embedding endpoint (key "k", model "m").
struct FakeEmbeddingEndpoint {
  FakeEmbeddingEndpoint(TestSettings& settings, int dimensions) {
    auto f = fakes::FakeModelServer::Start();
    EXPECT_TRUE(f.has_value());
    if (!f) return;
    fake = std::move(*f);
    fake->SetEmbeddingDimensions(dimensions);
    settings.Set("memory.embedding.api_base", fake->BaseURL() + "/v1");
    settings.Set("memory.embedding.api_key", "k");
    settings.Set("memory.embedding.model", "m");
    settings.Set("memory.embedding.dimensions", dimensions);
  }
  std::unique_ptr<fakes::FakeModelServer> fake;
};

// An embeddings endpoint on 127.0.0.1 in the OpenAI wire format that refuses, with 400 and an
// error object, every request whose inputs hold a chosen text, and that can be taken down (its
// port then refuses connections) and brought back on the same port. Vectors are
// FakeModelServer::HashVector of each input. Every request that reached it is recorded.
class RefusingEmbeddingEndpoint {
 public:
  RefusingEmbeddingEndpoint(TestSettings& settings, int dimensions) : dim_(dimensions) {
    Up();
    settings.Set("memory.embedding.api_base", BaseURL() + "/v1");
    settings.Set("memory.embedding.api_key", "k");
    settings.Set("memory.embedding.model", "m");
    settings.Set("memory.embedding.dimensions", dimensions);
  }
  ~RefusingEmbeddingEndpoint() { Down(); }

  void Refuse(std::string text) {
    std::lock_guard l(mu_);
    refused_.push_back(std::move(text));
  }
  void Accept(const std::string& text) {
    std::lock_guard l(mu_);
    std::erase(refused_, text);
  }
  // After `n` more requests, every request is answered 503 until Recover.
  void FailAfter(size_t n) {
    std::lock_guard l(mu_);
    fail_from_ = inputs_.size() + n;
  }
  void Recover() {
    std::lock_guard l(mu_);
    fail_from_ = SIZE_MAX;
  }
  // Stops listening; requests then fail to connect.
  void Down() {
    std::unique_ptr<HttpServer> s;
    {
      std::lock_guard l(mu_);
      s = std::move(server_);
    }
    if (s) s->Stop(std::chrono::seconds(1));
  }
  // Listens again, on the port of the first start.
  void Up() {
    if (!router_) {
      router_ = std::make_unique<HttpRouter>();  // the server's handler refers to it
      router_->Post("/v1/embeddings", [this](ServerRequest& req, ServerResponse& resp) { Serve(req, resp); });
    }
    auto made = HttpServer::New({.port = port_}, router_->Handler());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    ASSERT_TRUE((*made)->Start().has_value());
    std::lock_guard l(mu_);
    port_ = (*made)->port();
    server_ = std::move(*made);
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The inputs of each request, in arrival order.
  std::vector<std::vector<std::string>> Inputs() const {
    std::lock_guard l(mu_);
    return inputs_;
  }
  size_t RequestCount() const {
    std::lock_guard l(mu_);
    return inputs_.size();
  }
  // How many requests held `text` among their inputs.
  int Asked(const std::string& text) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& in : inputs_) n += std::find(in.begin(), in.end(), text) != in.end() ? 1 : 0;
    return n;
  }

 private:
  void Serve(ServerRequest& req, ServerResponse& resp) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::vector<std::string> in;
    if (body.is_object() && body["input"].is_array()) {
      for (const auto& t : body["input"]) in.push_back(t.is_string() ? t.get<std::string>() : t.dump());
    }
    std::lock_guard l(mu_);
    inputs_.push_back(in);
    if (inputs_.size() > fail_from_) {
      resp.status = 503;
      resp.body = R"({"error":{"message":"overloaded"}})";
      return;
    }
    for (const auto& t : in) {
      if (std::find(refused_.begin(), refused_.end(), t) == refused_.end()) continue;
      resp.status = 400;
      resp.body = R"({"error":{"message":"input refused by policy","type":"invalid_request_error"}})";
      return;
    }
    nlohmann::json data = nlohmann::json::array();
    for (size_t i = 0; i < in.size(); ++i) {
      data.push_back({{"object", "embedding"}, {"index", i},
                      {"embedding", fakes::FakeModelServer::HashVector(in[i], dim_)}});
    }
    resp.headers.Set("Content-Type", "application/json");
    resp.body = nlohmann::json{{"object", "list"}, {"data", data}}.dump();
  }

  const int dim_;
  std::unique_ptr<HttpRouter> router_;
  mutable std::mutex mu_;
  int port_ = 0;
  std::vector<std::string> refused_;              // GUARDED_BY(mu_)
  size_t fail_from_ = SIZE_MAX;                   // GUARDED_BY(mu_)
  std::vector<std::vector<std::string>> inputs_;  // GUARDED_BY(mu_)
  std::unique_ptr<HttpServer> server_;            // GUARDED_BY(mu_)
};

// A clock the tests move by hand.
struct ManualClock {
  models::Time Now() const {
    std::lock_guard l(mu);
    return now;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard l(mu);
    now += d;
  }
  mutable std::mutex mu;
  // Whole seconds, which every engine stores as they are.
  models::Time now = std::chrono::time_point_cast<models::Time::duration>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
};

// The wait between the passes of a background job, released by the test one pass at a time:
// give Wait as the job's wait for its next pass, Tick to let one more pass run, and wait for
// Waiting to see the pass done.
class Ticker {
 public:
  bool Wait(const Context& ctx) {
    std::unique_lock<std::mutex> l(mu_);
    ++waiting_;
    cv_.notify_all();
    while (ticks_ == 0 && !ctx.Done()) cv_.wait_for(l, std::chrono::milliseconds(10));
    --waiting_;
    if (ctx.Done()) return false;
    --ticks_;
    return true;
  }
  void Tick() {
    std::lock_guard<std::mutex> l(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  bool Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_ > 0 && ticks_ == 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ticks_ = 0;
  int waiting_ = 0;
};

using LogCapture = logging::LogCapture;


// Polls `pred` every 10 ms until it holds or `limit` has passed; the last answer.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace mavrel::memory::testing

#endif  // MAVREL_MEMORY_MEMORY_TEST_SUPPORT_H_
