// The gateway end to end: real provider adapters against the fake model server on 127.0.0.1,
// routes and health on a real database, keys from the vault.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/llm/stream_path.h"
#include "src/secret/cipher.h"
#include "src/secret/vault.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::llm {
namespace {

using Json = nlohmann::json;
using fakes::Script;
using testing::Hello;

constexpr char kKey[] = "sk-gateway-test-key-0123456789";

ToolDefinition Lookup() {
  return {.name = "lookup",
          .description = "find a thing",
          .parameters = Json({{"type", "object"},
                              {"properties", {{"q", {{"type", "string"}}}}}})};
}

struct Channel {
  int64_t id = 0;
  int64_t model = 0;
  std::string path;  // the base path on the fake server
};

class GatewayTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    if (HasFatalFailure()) return;
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
    auto cipher = secret::Cipher::FromKey(std::string(32, 'k'));
    ASSERT_TRUE(cipher);
    cipher_ = std::move(*cipher);
  }
  void TearDown() override {
    if (manager_) manager_->Shutdown();
    manager_.reset();
    if (fake_) fake_->Stop();
  }

  // A channel of `protocol` on the fake server under "/<name>" with one model.
  Channel AddChannel(const std::string& name, const std::string& protocol,
                     bool supports_tools = true, std::string model_extra = "{}") {
    testing::Seeder seed(database_.get());
    Channel c;
    c.path = "/" + name;
    std::string base = fake_->BaseURL() + c.path + (protocol == "anthropic" ? "" : "/v1");
    c.id = seed.Channel(name, protocol, base);
    std::string ref = "llm.channel." + std::to_string(c.id) + ".api_key";
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      auto n = models::Exec(
          s, "UPDATE \"llm_channels\" SET \"credential_ref\" = ? WHERE \"id\" = ?", {ref, c.id});
      if (!n) return Fail(n.error());
      return OK();
    }));
    secret::Vault vault(database_.get(), cipher_.get());
    EXPECT_TRUE(vault.Set(Context::Background(), ref, kKey));
    c.model = seed.Model(c.id, "model-" + name, supports_tools, std::move(model_extra));
    EXPECT_FALSE(seed.error().has_value());
    return c;
  }
  void Route(const std::string& purpose, const std::vector<Channel>& channels,
             bool streaming = false) {
    testing::Seeder seed(database_.get());
    int64_t route = seed.Route(purpose, streaming);
    for (size_t i = 0; i < channels.size(); ++i) {
      seed.Candidate(route, static_cast<int64_t>(i), channels[i].id, channels[i].model);
    }
    ASSERT_FALSE(seed.error().has_value());
  }
  void Start() { StartManager({.cipher = cipher_.get()}); }
  std::string StateOf(std::optional<models::LLMChannelRuntimeState> s) {
    return s ? s->state : "";
  }
  std::string StateOf(std::optional<models::LLMModelRuntimeState> s) { return s ? s->state : ""; }

  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<secret::Cipher> cipher_;  // TearDown ends the manager before it goes
};

// Each failure class on the first of three candidates: whether the call moves on, which scope
// cools, and what the first attempt's row says.
TEST_P(GatewayTest, FailureClassesFailOverAndCoolTheRightScope) {
  struct Case {
    std::string name;
    std::string protocol;
    Script script;
    std::string model_extra;
    bool failover;
    std::string cooled;  // "channel", "model" or ""
    std::string outcome, code, phase;
  };
  std::string too_long =
      R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 250000 tokens > 200000 maximum context length"}})";
  const std::vector<Case> cases = {
      {"server", "openai", {.status = 500}, "{}", true, "channel", "error", "server", ""},
      {"rate_limit", "openai", {.status = 429}, "{}", true, "channel", "error", "rate_limit", ""},
      {"auth", "openai_responses", {.status = 401}, "{}", true, "channel", "error", "auth", ""},
      {"not_found", "openai", {.status = 404}, "{}", true, "model", "error", "http", ""},
      {"first_token", "openai", {.stall_before_headers = true},
       R"({"first_token_timeout_seconds":0.3})", true, "", "timeout", "timeout", "first_token"},
      {"transport", "ollama", {.close_after_lines = 0}, "{}", true, "channel", "error", "", ""},
      {"context_length", "anthropic", {.status = 400, .error_body = too_long}, "{}", true, "",
       "error", "context_length", ""},
      {"bad_request", "openai", {.status = 400}, "{}", false, "", "error", "bad_request", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    Channel a = AddChannel("a", tc.protocol, true, tc.model_extra);
    Channel b = AddChannel("b", "openai");
    Channel c = AddChannel("c", "openai");
    Route("brain_thinking", {a, b, c});
    Start();
    fake_->Enqueue(tc.script);
    fake_->Enqueue({.text = "second answers"});
    auto r = manager_->Complete(Context::Background(), "brain_thinking", Hello());
    auto rows = Rows();
    if (tc.failover) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->content, "second answers");
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[1].attempt_number, 2);
      EXPECT_EQ(rows[1].outcome, "success");
      EXPECT_EQ(rows[0].route_call_id, rows[1].route_call_id);
      EXPECT_EQ(rows[1].channel_id, b.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(fake_->RequestCount(), 1u);
      ASSERT_EQ(rows.size(), 1u);
    }
    EXPECT_TRUE(rows[0].route_call_id.has_value());
    EXPECT_EQ(rows[0].attempt_number, 1);
    EXPECT_EQ(rows[0].channel_id, a.id);
    EXPECT_EQ(rows[0].outcome, tc.outcome);
    if (!tc.code.empty()) {
      EXPECT_EQ(rows[0].error_code, tc.code);
    }
    EXPECT_EQ(rows[0].timeout_phase, tc.phase);
    EXPECT_FALSE(rows[0].success);
    ASSERT_TRUE(rows[0].error.has_value());
    EXPECT_EQ(rows[0].error->rfind("model " + tc.protocol + "/model-a failed: ", 0), 0u)
        << *rows[0].error;
    std::string channel_state = StateOf(manager_->health().ChannelState(a.id));
    std::string model_state = StateOf(manager_->health().ModelState(a.model));
    EXPECT_EQ(channel_state == "cooling", tc.cooled == "channel") << channel_state;
    EXPECT_EQ(model_state == "cooling", tc.cooled == "model") << model_state;
    for (const auto& row : rows) {
      EXPECT_EQ(row.error.value_or("").find(kKey), std::string::npos);
      EXPECT_EQ(row.response_raw.find(kKey), std::string::npos);
    }
  }
}

TEST_P(GatewayTest, KeysTravelInHeadersOnly) {
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "anthropic");
  Route("p", {a});
  Route("q", {b});
  Start();
  ASSERT_TRUE(manager_->Call(Context::Background(), "p", Hello()));
  ASSERT_TRUE(manager_->Call(Context::Background(), "q", Hello()));
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.GetOr("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(reqs[1].headers.GetOr("x-api-key"), kKey);
  for (const auto& r : reqs) EXPECT_EQ(r.body.find(kKey), std::string::npos);
}

TEST_P(GatewayTest, StreamFailsOverUntilFirstContentThenDeliversTheRest) {
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "anthropic");
  Route("chat", {a, b}, /*streaming=*/true);
  Start();
  fake_->Enqueue({.status = 503});
  fake_->Enqueue({.text = "streamed from b", .text_chunks = {"streamed ", "from ", "b"}});
  auto q = manager_->Stream(Context::Background(), "chat", Hello());
  ASSERT_TRUE(q) << q.error().message();
  std::vector<StreamChunk> chunks;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  while (auto c = (*q)->Pop(ctx)) chunks.push_back(std::move(*c));
  cancel();
  ASSERT_GE(chunks.size(), 2u);
  std::string text;
  for (const auto& c : chunks) text += c.content;
  EXPECT_EQ(text, "streamed from b");
  EXPECT_TRUE(chunks.back().done);
  EXPECT_FALSE(chunks.back().err.has_value());
  EXPECT_EQ(chunks.back().model_id, "model-b");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].request_mode, "stream");
  EXPECT_EQ(rows[0].error_code, "server");
  EXPECT_EQ(rows[1].outcome, "success");
  EXPECT_EQ(rows[1].response_content, "streamed from b");
  EXPECT_EQ(rows[0].route_call_id, rows[1].route_call_id);

  // Complete on a streaming route goes through the collector.
  fake_->Enqueue({.text = "collected"});
  auto r = manager_->Complete(Context::Background(), "chat", Hello());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "collected");
  EXPECT_EQ(r->raw_model_id, "model-b");  // channel "a" is cooling after its 503
}

TEST_P(GatewayTest, StreamCutAfterFirstChunkEndsWithoutFailover) {
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai");
  Route("chat", {a, b}, /*streaming=*/true);
  Start();
  fake_->Enqueue({.text = "one two three", .text_chunks = {"one ", "two ", "three"},
                  .close_after_lines = 2});
  auto r = manager_->Complete(Context::Background(), "chat", Hello());
  ASSERT_FALSE(r);
  EXPECT_EQ(fake_->RequestCount(), 1u);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].success);
  EXPECT_TRUE(rows[0].response_started);
}

TEST_P(GatewayTest, StreamTextModePassesOnlyTheFinalChunk) {
  Channel a = AddChannel("a", "openai", /*supports_tools=*/false);
  Route("chat", {a}, /*streaming=*/true);
  Start();
  std::string reply = "好的。\n{\"name\": \"lookup\", \"arguments\": {\"q\": \"x\"}}";
  fake_->Enqueue({.text = reply});
  auto q = manager_->Stream(Context::Background(), "chat", Hello(),
                            std::vector<CallOption>{WithTools({Lookup()})});
  ASSERT_TRUE(q) << q.error().message();
  std::vector<StreamChunk> chunks;
  while (auto c = (*q)->Pop(Context::Background())) chunks.push_back(std::move(*c));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].done);
  EXPECT_EQ(chunks[0].content.find("arguments"), std::string::npos) << chunks[0].content;
  ASSERT_EQ(chunks[0].tool_calls.size(), 1u);
  EXPECT_EQ(chunks[0].tool_calls[0].name, "lookup");
  auto sent = fake_->LastRequest().json;
  EXPECT_FALSE(sent.contains("tools"));
}

// Native and text-protocol tool calls come back parsed through every adapter.
TEST_P(GatewayTest, ToolCallsComeBackParsedForEachAdapter) {
  const std::vector<std::string> protocols = {"openai", "openai_responses", "anthropic",
                                              "ollama"};
  std::vector<Channel> native, text;
  for (const auto& p : protocols) {
    native.push_back(AddChannel("n_" + p, p, true));
    text.push_back(AddChannel("t_" + p, p, false));
    Route("native_" + p, {native.back()});
    Route("text_" + p, {text.back()});
  }
  Start();
  auto args_of = [](const ToolCall& c) {
    if (!c.args.is_null()) return c.args;
    auto parsed = mavrel::json::Parse(c.args_raw);
    return parsed ? *parsed : Json();
  };
  for (const auto& p : protocols) {
    SCOPED_TRACE(p);
    fake_->Enqueue({.text = "", .tool_calls = {{"call_1", "lookup", R"({"q":"native"})"}}});
    auto r = manager_->Call(Context::Background(), "native_" + p, Hello(),
                            std::vector<CallOption>{WithTools({Lookup()})});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->tool_calls.size(), 1u);
    EXPECT_EQ(r->tool_calls[0].name, "lookup");
    EXPECT_EQ(args_of(r->tool_calls[0]), Json({{"q", "native"}}));
    EXPECT_TRUE(fake_->LastRequest().json.contains("tools"));

    fake_->Enqueue({.text = "我查一下。\n{\"name\": \"lookup\", \"arguments\": {\"q\": \"text\"}}"});
    r = manager_->Call(Context::Background(), "text_" + p, Hello(),
                       std::vector<CallOption>{WithTools({Lookup()})});
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->tool_calls.size(), 1u);
    EXPECT_EQ(r->tool_calls[0].name, "lookup");
    EXPECT_EQ(args_of(r->tool_calls[0]), Json({{"q", "text"}}));
    EXPECT_EQ(r->content.find("arguments"), std::string::npos);
    EXPECT_FALSE(fake_->LastRequest().json.contains("tools"));
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.success);
    EXPECT_FALSE(row.response_tool_calls.empty());
    if (row.purpose.rfind("text_", 0) == 0) {
      EXPECT_NE(row.tool_format, "native");
      EXPECT_TRUE(row.request_tools.empty());
    } else {
      EXPECT_EQ(row.tool_format, "native");
      EXPECT_FALSE(row.request_tools.empty());
    }
  }
}

TEST_P(GatewayTest, InitializeStartsAndShutdownStopsPromptly) {
  Channel a = AddChannel("a", "openai");
  (void)a;
  Start();
  ASSERT_TRUE(manager_->EnsureDefaultAssignments(Context::Background()));
  auto r = manager_->Complete(Context::Background(), "default", Hello());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(manager_->CachedClientCount(), 1u);
  manager_->Shutdown();
  EXPECT_EQ(manager_->CachedClientCount(), 0u);
  EXPECT_EQ(Rows().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, GatewayTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::llm
