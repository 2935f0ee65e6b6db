// Helpers shared by the adapter tests: a fake model server per test, chunk collection and
// message builders. Test-only.
#ifndef MAVREL_LLM_PROVIDER_TESTING_INTERNAL_H_
#define MAVREL_LLM_PROVIDER_TESTING_INTERNAL_H_

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/types.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::llm::provider::testing {

// Reads the queue until it is closed (bounded by a generous deadline so a fault hangs no test).
inline std::vector<StreamChunk> Drain(const std::shared_ptr<ChunkQueue>& q,
                                      std::chrono::seconds bound = std::chrono::seconds(30)) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), bound);
  std::vector<StreamChunk> out;
  while (auto c = q->Pop(ctx)) out.push_back(std::move(*c));
  cancel();
  return out;
}

// The chunks that carry something of the answer; `working` learns how many only showed the
// model at work (StreamChunk::working), each with nothing else in it.
inline std::vector<StreamChunk> WithoutWork(std::vector<StreamChunk> chunks, size_t* working) {
  *working = 0;
  std::vector<StreamChunk> out;
  for (StreamChunk& c : chunks) {
    if (!c.working) {
      out.push_back(std::move(c));
      continue;
    }
    ++*working;
    EXPECT_TRUE(c.content.empty() && c.tool_calls.empty() && !c.done && !c.usage);
  }
  return out;
}

inline std::string JoinContent(const std::vector<StreamChunk>& chunks) {
  std::string s;
  for (const auto& c : chunks) s += c.content;
  return s;
}

inline ModelMessage Msg(std::string role, std::string text) {
  ModelMessage m;
  m.role = std::move(role);
  m.content = std::move(text);
  return m;
}

inline ToolCall Call(std::string id, std::string name, std::string raw) {
  ToolCall c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.args_raw = std::move(raw);
  return c;
}

inline ToolDefinition Tool(std::string name, std::string description,
                           std::optional<nlohmann::json> params = std::nullopt) {
  ToolDefinition t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = std::move(params);
  return t;
}

// A fake model server started for each test, and the clients a test made against it.
class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = fakes::FakeModelServer::Start();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
  }
  void TearDown() override {
    if (fake_) fake_->Stop();
  }
  // Keeps the new client until the test ends: destroying it would cancel its open streams.
  // nullptr (and a failure) when it could not be made.
  ModelClient* Keep(Result<std::unique_ptr<ModelClient>> made) {
    EXPECT_TRUE(made.has_value()) << made.error().message();
    if (!made) return nullptr;
    clients_.push_back(std::move(*made));
    return clients_.back().get();
  }

  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::vector<std::unique_ptr<ModelClient>> clients_;  // after fake_: they go first
};

}  // namespace mavrel::llm::provider::testing

#endif  // MAVREL_LLM_PROVIDER_TESTING_INTERNAL_H_
