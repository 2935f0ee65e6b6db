// Test support of the memory package: a settings manager over a test database with the
// registered defaults, a fake embedding endpoint, and a capture of the log records written while it lives.
#ifndef MAVREL_MEMORY_MEMORY_TEST_SUPPORT_H_
#define MAVREL_MEMORY_MEMORY_TEST_SUPPORT_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/config/defaults.h"
#include "src/config/manager.h"
#include "src/logging/log_capture.h"
#include "src/db/database.h"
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
