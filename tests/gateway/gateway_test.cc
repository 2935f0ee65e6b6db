// The gateway end to end: real provider adapters against the fake model server on 127.0.0.1,
// routes and health on a real database, keys from the vault.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/http_server.h"
#include "src/base/json.h"
#include "src/base/markup.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/llm/stream_path.h"
#include "src/logging/log_capture.h"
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
  // Every channel's probes get `seconds` (before the manager starts).
  void SetHealthCheckLimit(int64_t seconds) {
    ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
      auto n = models::Exec(s, "UPDATE \"llm_channels\" SET \"health_check_timeout_seconds\" = ?",
                            {seconds});
      if (!n) return Fail(n.error());
      return OK();
    }));
  }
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
       R"({"first_token_timeout_seconds":0.3})", true, "model", "timeout", "timeout",
       "first_token"},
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

// The brain sizes each think's prompt with ContextWindowForPurpose and then calls: a 3:1
// group gets 3:1 of the calls, and each prompt is sized for the model that takes the call.
TEST_P(GatewayTest, WeightedGroupSharesHoldWhenEachCallIsSizedFirst) {
  Channel heavy = AddChannel("heavy", "openai", true, R"({"context_window":64000})");
  Channel light = AddChannel("light", "openai", true, R"({"context_window":8000})");
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    models::LLMChannelGroup g{.name = "thinkers"};
    MAVREL_RETURN_IF_ERROR(models::Insert(s, g));
    for (auto [channel, weight] : {std::pair{heavy.id, 3}, std::pair{light.id, 1}}) {
      models::LLMChannelGroupMembership m{.group_id = g.id, .channel_id = channel, .weight = weight};
      MAVREL_RETURN_IF_ERROR(models::Insert(s, m));
    }
    models::LLMPurposeRoute r{.purpose = "brain_thinking", .max_attempts = 8};
    MAVREL_RETURN_IF_ERROR(models::Insert(s, r));
    models::LLMRouteCandidate c{.purpose_route_id = r.id, .position = 0, .target_type = "group",
                                .group_id = g.id};
    return models::Insert(s, c);
  }));
  fake_->SetDefault({.text = "ok"});
  Start();

  constexpr int kThinks = 400;
  int to_heavy = 0;
  int sized_for_another = 0;
  for (int i = 0; i < kThinks; ++i) {
    const int64_t window = manager_->ContextWindowForPurpose(Context::Background(), "brain_thinking", 1);
    ASSERT_TRUE(manager_->Call(Context::Background(), "brain_thinking", Hello())) << i;
    const std::string path = fake_->Requests().back().path;
    const bool heavy_call = path.starts_with(heavy.path + "/");
    to_heavy += heavy_call ? 1 : 0;
    if (window != (heavy_call ? 64000 : 8000)) ++sized_for_another;
  }
  EXPECT_NEAR(to_heavy, kThinks * 3 / 4, kThinks / 50) << "calls to the weight-3 member";
  EXPECT_EQ(sized_for_another, 0);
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

// A stand-in for the runtime's own control API on another port of 127.0.0.1: it counts what
// reaches it.
class Listener {
 public:
  Listener() {
    router_.Handle("", "/*", [this](ServerRequest&, ServerResponse& resp) {
      ++hits_;
      resp.body = R"({"ok":true,"token":"new-admin-token"})";
    });
    auto s = HttpServer::New({.port = 0, .threads = 2}, router_.Handler());
    EXPECT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    EXPECT_TRUE(server_->Start());
  }
  ~Listener() { server_->Stop(std::chrono::seconds(1)); }
  std::string URL(std::string_view path) const { return server_->URL() + std::string(path); }
  int hits() const { return hits_.load(); }

 private:
  std::atomic<int> hits_{0};
  HttpRouter router_;
  std::unique_ptr<HttpServer> server_;
};

// A provider base that answers every request with `status` and a Location elsewhere.
class Redirector {
 public:
  explicit Redirector(std::string target) : target_(std::move(target)) {
    router_.Handle("", "/*", [this](ServerRequest&, ServerResponse& resp) {
      resp.status = status_.load();
      resp.headers.Set("Location", target_);
    });
    auto s = HttpServer::New({.port = 0, .threads = 2}, router_.Handler());
    EXPECT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    EXPECT_TRUE(server_->Start());
  }
  ~Redirector() { server_->Stop(std::chrono::seconds(1)); }
  void Answer(int status) { status_ = status; }
  std::string URL() const { return server_->URL(); }

 private:
  const std::string target_;
  std::atomic<int> status_{307};
  HttpRouter router_;
  std::unique_ptr<HttpServer> server_;
};

// A provider that redirects to another origin gets no request through, whatever the status:
// the attempt fails naming the target and the route's second candidate answers. Discovery and
// a health probe refuse it the same way; a redirect within the provider's origin still works.
TEST_P(GatewayTest, RedirectsToAnotherOriginReachNothingAndFailOver) {
  Listener control;
  const std::string target = control.URL("/api/reset-data");
  Redirector redirector(target);
  Channel a = AddChannel("a", "openai");
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    auto n = models::Exec(s, "UPDATE \"llm_channels\" SET \"api_base\" = ? WHERE \"id\" = ?",
                          {redirector.URL() + "/v1", a.id});
    if (!n) return Fail(n.error());
    return OK();
  }));
  Channel b = AddChannel("b", "openai");
  Route("brain_thinking", {a, b});
  Channel moved = AddChannel("moved", "openai");
  Route("moved", {moved});
  Start();
  fake_->SetDefault({.text = "second answers"});

  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    redirector.Answer(status);
    ASSERT_TRUE(manager_->prober().ClearCooldown(Context::Background(), a.model));
    auto r = manager_->Complete(Context::Background(), "brain_thinking", Hello());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, "second answers");
    EXPECT_EQ(StateOf(manager_->health().ChannelState(a.id)), "cooling");
  }
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 10u);
  for (const auto& row : rows) {
    if (row.channel_id == b.id) {
      EXPECT_TRUE(row.success);
      continue;
    }
    EXPECT_EQ(row.channel_id, a.id);
    EXPECT_EQ(row.error_code, "provider_unavailable");
    EXPECT_NE(row.error.value_or("").find(target), std::string::npos) << row.error.value_or("");
    EXPECT_EQ(row.response_raw.find("new-admin-token"), std::string::npos);
  }

  models::LLMChannel channel{.protocol = "openai", .api_base = redirector.URL() + "/v1"};
  auto ids = manager_->DiscoverModelIDs(Context::Background(), kKey, channel);
  ASSERT_FALSE(ids);
  EXPECT_NE(ids.error().message().find(target), std::string::npos) << ids.error().message();

  ASSERT_TRUE(manager_->prober().ClearCooldown(Context::Background(), a.model));
  auto probe = manager_->prober().ProbeModel(Context::Background(), a.model);
  ASSERT_TRUE(probe.error.has_value());
  EXPECT_NE(probe.error->message().find(target), std::string::npos) << probe.error->message();
  EXPECT_EQ(control.hits(), 0);

  // Within the provider's own origin a redirect is followed, with the key.
  fake_->Enqueue({.status = 307, .headers = {{"Location", "/moved/v2/chat/completions"}}});
  fake_->Enqueue({.text = "answered where it moved"});
  auto r = manager_->Complete(Context::Background(), "moved", Hello());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "answered where it moved");
  EXPECT_EQ(fake_->LastRequest().path, "/moved/v2/chat/completions");
  EXPECT_EQ(fake_->LastRequest().headers.GetOr("Authorization"), std::string("Bearer ") + kKey);
}

// Requests for "a" on the fake server.
size_t RequestsTo(const fakes::FakeModelServer& fake, const Channel& c) {
  size_t n = 0;
  for (const auto& r : fake.Requests()) n += r.path.starts_with(c.path + "/") ? 1 : 0;
  return n;
}

// With no limit set anywhere, the built-in limits end a provider that accepts and never
// answers, and a stream that stops after its first chunk. The limits are small here (the real
// ones are minutes); what is shown is which limit ends the attempt and who answers next.
TEST_P(GatewayTest, AtTheDefaultLimitsAStalledProviderCostsOneLimitThenTheNextAnswers) {
  const LLMTimeoutConfig limits{.connect_timeout_seconds = 5,
                                .first_token_timeout_seconds = 1,
                                .read_idle_timeout_seconds = 1,
                                .total_timeout_seconds = 30};
  // The stalled candidates keep the 1-s defaults for the phase they stall in, which a stall
  // reaches whatever the machine's speed; every other wait has a limit of its own far above
  // what a slow, sanitized build needs.
  const std::string roomy =
      R"({"first_token_timeout_seconds": 60, "read_idle_timeout_seconds": 60})";
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai", true, roomy);
  Route("plain", {a, b});
  Channel sa = AddChannel("sa", "openai", true, R"({"first_token_timeout_seconds": 60})");
  Channel sb = AddChannel("sb", "openai", true, roomy);
  Route("streamed", {sa, sb}, /*streaming=*/true);
  StartManager({.cipher = cipher_.get(), .default_limits = limits});
  fake_->SetDefault({.text = "the next answers"});
  auto starts_with = [](const std::string& prefix) {
    return [prefix](const fakes::RecordedRequest& r) { return r.path.starts_with(prefix); };
  };

  // Accepts and never answers: the first-response limit, then the second candidate, in the
  // same call.
  fake_->EnqueueWhen(starts_with(a.path + "/"), {.stall_before_headers = true});
  auto r = manager_->Complete(Context::Background(), "plain", Hello());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "the next answers");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].timeout_phase, "first_token");
  EXPECT_EQ(rows[0].timeout_ms, 1000);
  EXPECT_EQ(rows[1].channel_id, b.id);
  // The next message goes to the second at once: the first is cooling after its time-out.
  ASSERT_TRUE(manager_->Complete(Context::Background(), "plain", Hello()));
  EXPECT_EQ(RequestsTo(*fake_, a), 1u);
  EXPECT_EQ(RequestsTo(*fake_, b), 2u);
  EXPECT_EQ(StateOf(manager_->health().ModelState(a.model)), "cooling");

  // A stream that stops after its first chunk: the call ends with the read-idle time-out,
  // the retry goes to the second candidate, and so does the message after it.
  fake_->EnqueueWhen(starts_with(sa.path + "/"),
                     {.text = "one two", .text_chunks = {"one ", "two"}, .stall_after_lines = 2});
  auto broken = manager_->Complete(Context::Background(), "streamed", Hello());
  ASSERT_FALSE(broken);
  EXPECT_EQ(TimeoutPhaseOf(broken.error()), "read_idle") << broken.error().message();
  for (int i = 0; i < 2; ++i) {
    auto next = manager_->Complete(Context::Background(), "streamed", Hello());
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->raw_model_id, "model-sb");
  }
  EXPECT_EQ(RequestsTo(*fake_, sa), 1u);
}

// A stream that breaks after its first chunk ends its call; the retry goes to the second
// candidate first, and so does the message after it while the first cools. A break that cools
// nothing (an error event the service calls a bad request) moves the first candidate back for
// the one call after it only: the demotion alone sends that retry to the second.
TEST_P(GatewayTest, AStreamBrokenAfterItsFirstChunkIsAnsweredByTheNextOnTheRetry) {
  struct Case {
    std::string name;
    Script script;
    std::string phase;  // the time-out that ended the first call, if one did
    bool cools;
  };
  const std::vector<Case> cases = {
      {"stalled past its read-idle limit",
       {.text = "half an answer", .text_chunks = {"half ", "an answer"}, .stall_after_lines = 3},
       "read_idle", true},
      {"broken off by an error that cools nothing",
       {.raw_lines = std::vector<std::string>{
            "event: message_start",
            R"(data: {"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","model":"model-a","content":[],"usage":{"input_tokens":1,"output_tokens":0}}})",
            "event: content_block_start",
            R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
            "event: content_block_delta",
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"half "}})",
            "event: error",
            R"(data: {"type":"error","error":{"type":"invalid_request_error","message":"broke off"}})"}},
       "", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    if (i > 0) {
      TearDown();
      SetUp();
    }
    Channel a = AddChannel("a", "anthropic", true, R"({"read_idle_timeout_seconds":5})");
    Channel b = AddChannel("b", "openai");
    Route("brain_thinking", {a, b}, /*streaming=*/true);
    Start();
    fake_->Enqueue(tc.script);
    fake_->SetDefault({.text = "answered"});
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    auto first = manager_->Complete(ctx, "brain_thinking", Hello());
    ASSERT_FALSE(first);
    if (!tc.phase.empty()) {
      EXPECT_EQ(TimeoutPhaseOf(first.error()), tc.phase) << first.error().message();
    }
    ASSERT_EQ(RequestsTo(*fake_, a), 1u);
    EXPECT_EQ(StateOf(manager_->health().ModelState(a.model)) == "cooling", tc.cools);
    const size_t to_b = RequestsTo(*fake_, b);
    auto retry = manager_->Complete(ctx, "brain_thinking", Hello());
    ASSERT_TRUE(retry) << retry.error().message();
    EXPECT_EQ(RequestsTo(*fake_, a), 1u) << "the retry waited on the broken candidate again";
    EXPECT_EQ(RequestsTo(*fake_, b), to_b + 1);
    auto next = manager_->Complete(ctx, "brain_thinking", Hello());
    ASSERT_TRUE(next) << next.error().message();
    // Cooling keeps the first out; without that it is first again.
    EXPECT_EQ(RequestsTo(*fake_, a), tc.cools ? 1u : 2u);
    cancel();
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].timeout_phase, tc.phase);
    EXPECT_TRUE(rows[0].response_started);
  }
}

// A stream cut at the size cap and a stream that is not made of events are charged like the
// same failures of a plain answer (the channel cools) and answered through the second
// candidate in the same call. The cap is 1 MiB here (32 MiB in the runtime), so that the
// sanitized build does not spend a minute on each oversize stream.
TEST_P(GatewayTest, OversizeAndNonEventStreamsFailOverInTheSameCall) {
  constexpr size_t kCap = size_t{1} << 20;
  struct Case {
    std::string name;
    Script script;
    std::string error_part;
  };
  Script oversize;
  oversize.text_chunks.assign(20, std::string(kCap / 16, 'x'));  // 1.25 MiB
  oversize.text = "";
  for (const auto& c : oversize.text_chunks) oversize.text += c;
  const std::vector<Case> cases = {
      {"oversize", oversize, "response body too large"},
      {"html", {.raw_lines = std::vector<std::string>{"<html>", "<body>busy</body>", "</html>"}},
       "no server-sent event"},
      {"json without data lines", {.raw_lines = std::vector<std::string>{R"({"error":"x"})"}},
       "no server-sent event"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    Channel a = AddChannel("a", "openai");
    Channel b = AddChannel("b", "openai");
    Route("brain_thinking", {a, b}, /*streaming=*/true);
    StartManager({.cipher = cipher_.get(), .max_answer_bytes = kCap});
    fake_->Enqueue(tc.script);
    fake_->SetDefault({.text = "b answers"});
    auto r = manager_->Complete(Context::Background(), "brain_thinking", Hello());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, "b answers");
    EXPECT_EQ(StateOf(manager_->health().ChannelState(a.id)), "cooling");
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_FALSE(rows[0].success);
    EXPECT_NE(rows[0].error.value_or("").find(tc.error_part), std::string::npos)
        << rows[0].error.value_or("");
    EXPECT_EQ(fake_->RequestCount(), 2u);
  }
}

// The runtime's known secrets never stay in what an answer leaves behind: the answer itself,
// the call-log row (request and raw answer included), the error and the health record.
TEST_P(GatewayTest, KnownSecretsLeaveNoTraceOfAnAnswer) {
  const std::string secret = "admin-token-0123456789abcdef";
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai");
  Route("brain_thinking", {a, b});
  // A placeholder key is no secret that can be told from words: answers naming it stay as
  // they are.
  StartManager({.cipher = cipher_.get(),
                .secrets = [&] { return std::vector<std::string>{secret, "ollama"}; }});
  fake_->Enqueue({.status = 500, .error_body = R"({"error":{"message":"echo )" + secret + R"("}})"});
  fake_->Enqueue({.text = "the token is " + secret + ". model: ollama/llama3",
                  .tool_calls = {{"call_1", "lookup", R"({"q":")" + secret + R"("})"}}});
  std::vector<ModelMessage> messages = Hello();
  messages.push_back({.role = "user", .content = "remember " + secret});
  auto r = manager_->Call(Context::Background(), "brain_thinking", messages,
                          std::vector<CallOption>{WithTools({Lookup()})});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "the token is [redacted]. model: ollama/llama3");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].args_raw.find(secret), std::string::npos);
  EXPECT_EQ(r->raw_response.find(secret), std::string::npos);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    for (const std::string& column :
         {row.error.value_or(""), row.request_messages, row.response_content.value_or(""),
          row.response_tool_calls, row.response_raw}) {
      EXPECT_EQ(column.find(secret), std::string::npos) << column;
    }
  }
  EXPECT_NE(rows[0].error.value_or("").find("[redacted]"), std::string::npos);
  auto state = manager_->health().ChannelState(a.id);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_error.find(secret), std::string::npos) << state->last_error;
}

// The last guard: a known secret anywhere in a request's texts (system prompt, a user text, a
// text part, a tool result, the arguments of an earlier tool call) leaves for no provider, on
// the plain and the streamed path and on each attempt of a fail-over; ordinary texts go out as
// they are. Each call logs the hit once, naming the places and not the secret.
TEST_P(GatewayTest, KnownSecretsLeaveInNoRequest) {
  const std::string secret = "vault-key-Kq7Wx9Zr4Lp8Mn3Bv5Cx1Zs6Df0Gh2Jk";
  const std::string ordinary = "model: ollama/llama3 at 127.0.0.1:11434";
  std::vector<ModelMessage> messages = {
      {.role = "system", .content = "You are the agent. " + secret},
      {.role = "user", .content = ordinary},
      {.role = "user",
       .content = std::vector<ContentPart>{{.type = "text", .text = "part " + secret}}},
      {.role = "assistant",
       .tool_calls = {{.id = "call_1", .name = "read", .args_raw = R"({"q":")" + secret + R"("})"}}},
      {.role = "tool", .content = "the file says " + secret, .tool_call_id = "call_1"},
  };
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    // A fresh gateway each time: the failed first attempt leaves its channel cooling.
    TearDown();
    SetUp();
    Channel a = AddChannel("a", "openai");
    Channel b = AddChannel("b", "openai");
    Route("guarded", {a, b}, streamed);
    StartManager({.cipher = cipher_.get(),
                  .secrets = [&] { return std::vector<std::string>{secret, "ollama"}; }});
    logging::LogCapture log;
    // The first candidate fails: the second attempt is guarded as well.
    fake_->Enqueue({.status = 500, .error_body = R"({"error":{"message":"down"}})"});
    fake_->SetDefault({.text = "ok"});
    auto r = manager_->Complete(Context::Background(), "guarded", messages);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(fake_->RequestCount(), 2u);
    for (const fakes::RecordedRequest& req : fake_->Requests()) {
      EXPECT_EQ(req.body.find(secret), std::string::npos) << req.body;
      EXPECT_NE(req.body.find("[redacted]"), std::string::npos);
      EXPECT_NE(req.body.find(ordinary), std::string::npos) << req.body;
    }
    const std::string text = log.Text();
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    size_t hits = 0;
    for (size_t at = text.find("llm.request_secret_redacted"); at != std::string::npos;
         at = text.find("llm.request_secret_redacted", at + 1)) {
      ++hits;
    }
    EXPECT_EQ(hits, 1u) << text;
    for (const char* place : {"messages[0] system prompt", "messages[2] user message",
                              "messages[3] tool call arguments", "messages[4] tool result (call_1)"}) {
      EXPECT_NE(text.find(place), std::string::npos) << place << "\n" << text;
    }
    EXPECT_EQ(text.find("messages[1]"), std::string::npos) << text;
  }
  // The caller's messages are its own: the guard redacts the request, not them.
  EXPECT_NE(std::get<std::string>(messages[0].content).find(secret), std::string::npos);
}

// Every form in which `s` can stand in a text the runtime writes: as it is, XML-escaped (each
// quote rule), JSON-escaped (plain and HTML-safe), and one form inside the other.
std::vector<std::string> WrittenForms(const std::string& s) {
  auto json_inner = [](const std::string& v, bool html) {
    const std::string quoted = mavrel::json::Marshal(Json(v), {.escape_html = html});
    return quoted.substr(1, quoted.size() - 2);
  };
  std::vector<std::function<std::string(const std::string&)>> escapes = {
      [](const std::string& v) { return EscapeMarkup(v, MarkupQuotes::kNone); },
      [](const std::string& v) { return EscapeMarkup(v, MarkupQuotes::kDouble); },
      [](const std::string& v) { return EscapeMarkup(v, MarkupQuotes::kBoth); },
      [&](const std::string& v) { return json_inner(v, false); },
      [&](const std::string& v) { return json_inner(v, true); },
  };
  std::vector<std::string> out = {s};
  for (const auto& first : escapes) {
    out.push_back(first(s));
    for (const auto& second : escapes) out.push_back(second(first(s)));
  }
  return out;
}

// The last guard knows a secret in the forms the runtime writes it: a secret holding &, <, >,
// " or \ and written into a request the way the runtime writes chain nodes (XML text), a user's
// pasted message (a perception's HTML-safe JSON payload), a tool result (JSON) and earlier
// tool-call arguments (JSON text and decoded) reaches the provider in none of its forms, and
// an ordinary text that holds the same entities and escapes goes out unchanged.
TEST_P(GatewayTest, EscapedSecretsLeaveInNoRequest) {
  struct Case {
    std::string name;
    std::string secret;
  };
  const std::vector<Case> cases = {
      {"ampersand", "Kq7&Wx9Zr4Lp8Mn3Bv5"},
      {"angle brackets", "Zr4<Lp8>Mn3Bv5Cx1Zs6"},
      {"double quote", "Wx9\"Zr4Lp8Mn3Bv5Q"},
      {"backslash", "Lp8\\Mn3Bv5Cx1Zs6"},
      {"all of them, long", "Kq7&Wx9\"Zr4<Lp8>Mn3\\Bv5'Cx1Zs6Df0Gh2Jk"},
  };
  const std::string ordinary =
      "a &amp;&amp; b &lt;tag&gt; \\\"q\\\" \\u0026 &#39;x&apos; and {\"k\":\"v\\\\w\"}";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    Channel a = AddChannel("a", "openai");
    Route("guarded", {a});
    StartManager({.cipher = cipher_.get(),
                  .secrets = [&] { return std::vector<std::string>{tc.secret}; }});
    logging::LogCapture log;
    fake_->SetDefault({.text = "ok"});
    const std::string args_raw = mavrel::json::Marshal(Json{{"password", tc.secret}});
    std::vector<ModelMessage> messages = {
        {.role = "system", .content = "You are the agent. " + ordinary},
        {.role = "user",
         .content = "<node type=\"thinking\">note " +
                    EscapeMarkup(tc.secret, MarkupQuotes::kNone) + " end</node>"},
        {.role = "user",
         .content = mavrel::json::Marshal(Json{{"type", "perception"},
                                               {"text", "my key is " + tc.secret}})},
        {.role = "user",
         .content = std::vector<ContentPart>{
             {.type = "text",
              .text = "<a v=\"" + EscapeMarkup(tc.secret, MarkupQuotes::kDouble) + "\"/>"}}},
        {.role = "assistant",
         .tool_calls = {{.id = "call_1",
                         .name = "lookup",
                         .args = Json{{"password", tc.secret}},
                         .args_raw = args_raw}}},
        {.role = "tool",
         .content = mavrel::json::Marshal(
             Json{{"call_id", "call_1"}, {"output", "config: " + args_raw}}),
         .tool_call_id = "call_1"},
        {.role = "user", .content = Json{{"pasted", {{"key", tc.secret}}}}},
    };
    auto r = manager_->Complete(Context::Background(), "guarded", messages);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(fake_->RequestCount(), 1u);
    const fakes::RecordedRequest req = fake_->Requests()[0];
    // The body as sent, and each of its texts as the provider reads it.
    std::vector<std::string> texts = {req.body};
    std::function<void(const Json&)> collect = [&](const Json& v) {
      if (v.is_string()) texts.push_back(v.get<std::string>());
      if (v.is_structured()) {
        for (const auto& e : v) collect(e);
      }
    };
    collect(req.json);
    for (const std::string& form : WrittenForms(tc.secret)) {
      for (const std::string& text : texts) {
        EXPECT_EQ(text.find(form), std::string::npos) << "form " << form << " in " << text;
      }
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), "You are the agent. " + ordinary),
              texts.end())
        << req.body;
    const std::string logged = log.Text();
    for (const char* place :
         {"messages[1] user message", "messages[2] user message", "messages[3] user message",
          "messages[4] tool call arguments", "messages[5] tool result (call_1)",
          "messages[6] user message"}) {
      EXPECT_NE(logged.find(place), std::string::npos) << place << "\n" << logged;
    }
    EXPECT_EQ(logged.find("messages[0]"), std::string::npos) << logged;
  }
}

// --- A candidate that stalls ------------------------------------------------------------

using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// How a provider may stall a call. The stall lasts longer than anything the tests wait for
// (the provider drops the connection only when its request is given up).
struct StallKind {
  std::string name;
  Script plain;
  Script stream;
  bool after_content = false;  // some of the answer was sent before the stall
};

std::vector<StallKind> StallKinds() {
  const milliseconds hold = seconds(30);
  return {
      {"no status line", {.stall_before_headers = true, .max_stall = hold},
       {.stall_before_headers = true, .max_stall = hold}},
      {"headers then nothing", {.stall_after_lines = 0, .max_stall = hold},
       {.stall_after_lines = 0, .max_stall = hold}},
      {"keep-alive only",
       {.raw_body = std::string("{ "), .stall_after_lines = 1, .trickle = " ",
        .trickle_every = milliseconds(200), .max_stall = hold},
       {.stall_after_lines = 0, .trickle = ": keep-alive\n\n", .trickle_every = milliseconds(200),
        .max_stall = hold}},
      {"stall after the first chunk", {.stall_after_lines = 1, .max_stall = hold},
       {.text = "half an answer", .text_chunks = {"half ", "an answer"}, .stall_after_lines = 2,
        .max_stall = hold},
       /*after_content=*/true},
  };
}

// One message as the brain sends it: a think, and when it failed, the think that follows it.
struct Message {
  Result<ModelResponse> answer;
  steady::duration took;
  bool retried = false;
};
// What a think sends (a probe sends "hello").
const char kThink[] = "what is the plan";
std::vector<ModelMessage> Think() { return {{.role = "user", .content = std::string(kThink)}}; }

// Requests to the channel that were thinks, not probes.
size_t ThinksTo(const fakes::FakeModelServer& fake, const Channel& c) {
  size_t n = 0;
  for (const auto& r : fake.Requests()) {
    n += r.path.starts_with(c.path + "/") && r.body.find(kThink) != std::string::npos ? 1 : 0;
  }
  return n;
}

Message Send(LLMManager& m, const std::string& purpose) {
  const auto start = steady::now();
  Message out{m.Complete(Context::Background(), purpose, Think()), {}};
  if (!out.answer) {
    out.retried = true;
    out.answer = m.Complete(Context::Background(), purpose, Think());
  }
  out.took = steady::now() - start;
  return out;
}

// A route [A, B] per stall kind and route mode, A stalling as the kind says and B sound.
struct StallCase {
  std::string name;
  std::string purpose;
  Script script;
  bool streaming = false;
  bool after_content = false;  // a stream that stalls after its content
  Channel a, b;
};

// Stalls are timed on one engine: the engine plays no part in how a stall is cut short or
// raced, and one run keeps the suite short.
class StallTest : public GatewayTest {
 protected:
  // Every stall kind on a plain and on a streamed route, each its own route and channels,
  // under a total budget of `budget_seconds` (0: none); B answers "b answers".
  std::vector<StallCase> AddStallCases(double budget_seconds) {
    fake_->SetDefault({.text = "b answers"});
    std::vector<StallCase> cases;
    for (const StallKind& k : StallKinds()) {
      for (bool streaming : {false, true}) {
        const std::string tag = std::to_string(cases.size());
        StallCase c{.name = k.name + (streaming ? ", streamed" : ", plain"),
                    .purpose = "p" + tag,
                    .script = streaming ? k.stream : k.plain,
                    .streaming = streaming,
                    .after_content = k.after_content && streaming,
                    .a = AddChannel("a" + tag, "openai"),
                    .b = AddChannel("b" + tag, "openai")};
        testing::Seeder seed(database_.get());
        int64_t route = seed.Route(c.purpose, streaming, 8, budget_seconds);
        seed.Candidate(route, 0, c.a.id, c.a.model);
        seed.Candidate(route, 1, c.b.id, c.b.model);
        EXPECT_FALSE(seed.error().has_value());
        cases.push_back(std::move(c));
      }
    }
    return cases;
  }
  // A stalls the case's next call; the first message of the case and the one after it.
  std::pair<Message, Message> SendTwo(const StallCase& c) {
    fake_->EnqueueWhen([path = c.a.path](const fakes::RecordedRequest& r) {
      return r.path.starts_with(path + "/");
    }, c.script);
    Message first = Send(*manager_, c.purpose);
    Message next = Send(*manager_, c.purpose);
    return {std::move(first), std::move(next)};
  }
  static void ExpectFromB(const Message& m) {
    ASSERT_TRUE(m.answer) << m.answer.error().message();
    EXPECT_EQ(m.answer->content, "b answers");
  }
  // The message after the stall went straight to B: A is not asked again by it.
  void ExpectPassedBy(const StallCase& c, const Message& next) {
    ExpectFromB(next);
    EXPECT_FALSE(next.retried);
    EXPECT_LT(next.took, seconds(5));
    EXPECT_EQ(ThinksTo(*fake_, c.a), 1u);
  }
  // The same, A being cooling for its time-out.
  void ExpectCooledAndPassedBy(const StallCase& c, const Message& next) {
    auto a_state = manager_->health().ModelState(c.a.model);
    ASSERT_TRUE(a_state);
    EXPECT_EQ(a_state->state, "cooling");
    EXPECT_EQ(a_state->last_error_code, "timeout");
    ExpectPassedBy(c, next);
  }
};

// Route [A, B] with a total budget and every other setting at its default: A's attempt gets
// half the budget, its end is A's time-out, and B answers the message; the next message goes
// to B at once, since A is cooling. The budget leaves B three seconds, well above what a slow
// machine needs for an answer at once.
TEST_P(StallTest, AStallWithinARouteBudgetIsChargedAndTheSecondCandidateAnswers) {
  constexpr double kBudget = 6;
  const std::vector<StallCase> cases = AddStallCases(kBudget);
  Start();
  for (const StallCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [first, next] = SendTwo(tc);
    ExpectFromB(first);
    EXPECT_LT(first.took, seconds(static_cast<int>(kBudget) + 3));
    ExpectCooledAndPassedBy(tc, next);
  }
}

// Route [A, B] with every setting at its default (the limits and the hedge delay made short
// here): an attempt that sends no content is raced by B after the hedge delay, within the same
// call, and counted as a hedge; a stream that stalls after its content ends at its read-idle
// limit and the next think goes to B. The message after it goes to B at once.
TEST_P(StallTest, AStallAtTheDefaultSettingsCostsOneHedgeDelayOrOneReadIdleLimit) {
  const milliseconds hedge(1000);
  const LLMTimeoutConfig limits{.connect_timeout_seconds = 5,
                                .first_token_timeout_seconds = 20,
                                .read_idle_timeout_seconds = 3,
                                .total_timeout_seconds = 60};
  const std::vector<StallCase> cases = AddStallCases(0);
  StartManager({.cipher = cipher_.get(), .default_limits = limits, .default_hedge_delay = hedge});
  for (const StallCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [first, next] = SendTwo(tc);
    ExpectFromB(first);
    if (tc.after_content) {
      EXPECT_TRUE(first.retried);
      EXPECT_LT(first.took, milliseconds(3000) + seconds(10));
      ExpectCooledAndPassedBy(tc, next);
    } else {
      EXPECT_FALSE(first.retried);
      EXPECT_LT(first.took, hedge + seconds(5));
      // A lost the race: not cooled, only asked after B for a while.
      EXPECT_NE(StateOf(manager_->health().ModelState(tc.a.model)), "cooling");
      EXPECT_TRUE(manager_->pace().Demoted(tc.purpose, tc.a.model));
      ExpectPassedBy(tc, next);
    }
  }

  // What the call log and the route view say of the hedges: B's attempt beside A counts, and
  // A's attempt was cancelled as a lost race.
  auto rows = Rows();
  auto routes = manager_->ListRoutes(Context::Background());
  ASSERT_TRUE(routes) << routes.error().message();
  for (const StallCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    int hedges = 0;
    for (const auto& row : rows) {
      if (row.purpose != tc.purpose) continue;
      if (row.trigger == "hedge") {
        ++hedges;
        EXPECT_EQ(row.channel_id, tc.b.id);
        EXPECT_TRUE(row.success);
      }
      if (row.channel_id == tc.a.id && !tc.after_content && row.trigger == "traffic" &&
          row.request_messages.find(kThink) != std::string::npos) {
        EXPECT_EQ(row.outcome, "canceled");
        EXPECT_EQ(row.error_code, "race_lost");
      }
    }
    EXPECT_EQ(hedges, tc.after_content ? 0 : 1);
    for (const RouteView& v : *routes) {
      if (v.row.purpose == tc.purpose) EXPECT_EQ(v.recent_hedges, hedges);
    }
  }
}

// A route whose hedge delay is 0 races nothing: A's attempt runs to its own limit.
TEST_P(StallTest, AHedgeDelayOfZeroLeavesTheAttemptItsOwnLimits) {
  Channel a = AddChannel("a", "openai");
  // B's answer gets a limit of its own far above what a slow machine needs.
  Channel b = AddChannel("b", "openai", true, R"({"first_token_timeout_seconds": 60})");
  Route("brain_thinking", {a, b});
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    auto n = models::Exec(s, "UPDATE \"llm_purpose_routes\" SET \"hedge_delay_seconds\" = 0", {});
    if (!n) return Fail(n.error());
    return OK();
  }));
  StartManager({.cipher = cipher_.get(),
                .default_limits = {.first_token_timeout_seconds = 1},
                .default_hedge_delay = milliseconds(100)});
  fake_->EnqueueWhen([&](const fakes::RecordedRequest& r) { return r.path.starts_with(a.path); },
                     {.stall_before_headers = true, .max_stall = seconds(30)});
  fake_->SetDefault({.text = "b answers"});
  auto r = manager_->Complete(Context::Background(), "brain_thinking", Hello());
  ASSERT_TRUE(r) << r.error().message();
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].channel_id, a.id);
  EXPECT_EQ(rows[0].timeout_phase, "first_token");
  EXPECT_EQ(rows[0].timeout_ms, 1000);
  EXPECT_EQ(rows[1].trigger, "traffic");
}

// A stalls every think and answers every probe at once. Each race it loses puts it behind B
// for a while (1 s, then 2 s, 4 s: short here) without cooling it; each time it is first again
// it costs one hedge delay. Over messages every half second, every message is answered within
// the hedge delay and a little, none waits A's own first-token limit.
TEST_P(StallTest, AModelThatKeepsStallingCostsOneHedgeDelayEachTimeItIsFirstAgain) {
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai");
  Route("brain_thinking", {a, b});
  const LLMTimeoutConfig limits{.connect_timeout_seconds = 5,
                                .first_token_timeout_seconds = 8,
                                .read_idle_timeout_seconds = 8,
                                .total_timeout_seconds = 30};
  StartManager({.cipher = cipher_.get(),
                .health_tick = milliseconds(200),
                .default_limits = limits,
                .default_hedge_delay = milliseconds(400),
                .timeout_cooldown = seconds(1)});
  fake_->SetDefault({.text = "ok"});
  const std::string think = "what is the plan";
  auto is_think_to_a = [&](const fakes::RecordedRequest& r) {
    return r.path.starts_with(a.path + "/") && r.body.find(think) != std::string::npos;
  };
  for (int i = 0; i < 40; ++i) {
    fake_->EnqueueWhen(is_think_to_a, {.stall_before_headers = true, .max_stall = seconds(10)});
  }
  std::vector<ModelMessage> messages = {{.role = "user", .content = think}};
  steady::duration longest{};
  const auto end = steady::now() + seconds(9);
  int sent = 0;
  while (steady::now() < end) {
    const auto start = steady::now();
    auto r = manager_->Complete(Context::Background(), "brain_thinking", messages);
    ASSERT_TRUE(r) << sent << ": " << r.error().message();
    longest = std::max(longest, steady::now() - start);
    ++sent;
    std::this_thread::sleep_for(milliseconds(500));
  }
  EXPECT_LT(longest, seconds(static_cast<int>(limits.first_token_timeout_seconds)));
  size_t thinks_to_a = 0, probes_to_a = 0;
  for (const auto& r : fake_->Requests()) {
    if (!r.path.starts_with(a.path + "/")) continue;
    (r.body.find(think) != std::string::npos ? thinks_to_a : probes_to_a) += 1;
  }
  // A was first again after at least two of its times behind B, and each race it lost in a
  // row kept it behind B longer. A lost race has it probed, but probes are spaced by the one
  // probe rule (kProbeSpacing after one that was answered), not one per lost race. It was
  // never cooled.
  EXPECT_GE(thinks_to_a, 3u) << sent << " messages";
  EXPECT_GE(probes_to_a, 1u);
  EXPECT_LE(probes_to_a, 1u + static_cast<size_t>(seconds(9) / kProbeSpacing));
  EXPECT_GE(manager_->pace().LostRaces("brain_thinking", a.model), 3);
  EXPECT_NE(StateOf(manager_->health().ModelState(a.model)), "cooling");
}

// Both candidates stall until the thinks find none available; then both are sound again. A
// think that finds no candidate has the cooled ones probed as soon as their probe is due
// (one rung of the ladder after the last unanswered one), so the agent answers soon after
// the providers recover, long before the cool-downs (30 s) end.
TEST_P(StallTest, AfterAnOutageOfEveryCandidateTheFirstThinkAfterRecoveryIsAnswered) {
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai");
  Route("brain_thinking", {a, b});
  StartManager({.cipher = cipher_.get(),
                .default_limits = {.connect_timeout_seconds = 5,
                                   .first_token_timeout_seconds = 1,
                                   .read_idle_timeout_seconds = 1,
                                   .total_timeout_seconds = 10},
                .timeout_cooldown = seconds(4)});
  fake_->SetDefault({.stall_before_headers = true, .max_stall = seconds(40)});
  auto first = manager_->Complete(Context::Background(), "brain_thinking", Hello());
  ASSERT_FALSE(first);
  auto unavailable = manager_->Complete(Context::Background(), "brain_thinking", Hello());
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(Is(unavailable.error(), ErrNoHealthyCandidate)) << unavailable.error().message();
  std::this_thread::sleep_for(seconds(2));

  fake_->SetDefault({.text = "back"});
  const auto recovered = steady::now();
  std::optional<steady::duration> answered_after;
  while (steady::now() - recovered < seconds(40)) {
    auto r = manager_->Complete(Context::Background(), "brain_thinking", Hello());
    if (r) {
      EXPECT_EQ(r->content, "back");
      answered_after = steady::now() - recovered;
      break;
    }
    std::this_thread::sleep_for(milliseconds(500));
  }
  ASSERT_TRUE(answered_after.has_value()) << "no answer 40 s after the providers recovered";
  EXPECT_LT(*answered_after, seconds(20));
}

// --- A slow model, a model at work, a user who keeps writing --------------------------------

// A is sound but slower than the hedge delay at everything, calls and probes alike; B answers
// at once. A loses its first race (nothing is known of it yet) and is not charged for it; its
// probe learns its pace; once it is first again it is raced only after a delay that fits it,
// answers, and keeps the traffic. It is never held back for a time-out.
TEST_P(StallTest, ASlowSoundModelFirstOnAPlainRouteIsNeverBlockedAndTakesTrafficAgain) {
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai");
  Route("brain_thinking", {a, b});
  // Slower than the hedge delay, within the race delay's cap (kRaceDelayCap hedge delays): a
  // model slower than the cap is raced at the cap and answers nothing while B is sound.
  const milliseconds hedge(600), slow(1000), rung(1000);
  static_assert(kRaceDelayCap * 600 > 1000 + 100);
  StartManager({.cipher = cipher_.get(),
                .health_tick = milliseconds(200),
                .default_limits = {.connect_timeout_seconds = 5,
                                   .first_token_timeout_seconds = 20,
                                   .read_idle_timeout_seconds = 20,
                                   .total_timeout_seconds = 30},
                .default_hedge_delay = hedge,
                .timeout_cooldown = rung});
  fake_->SetDefault({.text = "b answers"});
  fake_->SetDefaultWhen(
      [path = a.path](const fakes::RecordedRequest& r) { return r.path.starts_with(path + "/"); },
      {.text = "a answers", .latency = slow});
  auto label_of_a = [&] {
    auto views = manager_->ListChannelModels(Context::Background(), a.id);
    return views && !views->empty() && (*views)[0].runtime ? (*views)[0].runtime->state
                                                           : std::string();
  };

  auto first = manager_->Complete(Context::Background(), "brain_thinking", Think());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->content, "b answers");
  std::optional<steady::duration> back_after;
  const auto start = steady::now();
  // The ladder's whole length (ten first rungs) bounds the wait; the first rung is enough.
  while (steady::now() - start < rung * 10 + seconds(5)) {
    EXPECT_NE(label_of_a(), "blocked");
    EXPECT_NE(StateOf(manager_->health().ModelState(a.model)), "cooling");
    auto r = manager_->Complete(Context::Background(), "brain_thinking", Think());
    ASSERT_TRUE(r) << r.error().message();
    if (r->content == "a answers") {
      back_after = steady::now() - start;
      break;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_TRUE(back_after.has_value()) << "A took no traffic again";
  EXPECT_LE(manager_->pace().TypicalAnswer("brain_thinking", a.model), slow + seconds(2));
  EXPECT_GE(manager_->pace().TypicalAnswer("brain_thinking", a.model), slow);

  auto rows = Rows();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].channel_id, a.id);
  EXPECT_EQ(rows[0].outcome, "canceled");
  EXPECT_EQ(rows[0].error_code, "race_lost");
  EXPECT_FALSE(rows[0].success);
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const models::LLMCallLog& row) {
    return row.channel_id == a.id && row.success;
  }));
  for (const auto& row : rows) EXPECT_NE(row.outcome, "timeout") << row.channel_id;
}

// A model that streams only its reasoning (or tool-call arguments on their way) for longer
// than the hedge delay, though within its work bound, is at work: it is not raced, and its
// reasoning stays out of the answer.
TEST_P(StallTest, AModelStreamingItsWorkForLongerThanTheHedgeDelayIsNotRaced) {
  // The first piece of work comes at once; the rest take two hedge delays, the answer comes
  // well before kWorkRaceMultiple of them. A pause is well short of the hedge delay even when
  // a loaded machine delays each piece by a second or more.
  const milliseconds hedge(3000), pause(1200);
  struct Case {
    std::string name, protocol;
    std::vector<std::string> work;  // a line (with its blank line) repeated for the work
    std::vector<std::string> end;   // then these
    bool tool_call = false;
  };
  // One line per event, its blank line in it: the pause comes between events.
  auto sse = [](std::vector<std::string> events) {
    for (std::string& e : events) e += "\n";
    return events;
  };
  const std::vector<Case> cases = {
      {"reasoning_content", "openai",
       sse({R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"thinking it over"}}]})"}),
       sse({R"(data: {"choices":[{"index":0,"delta":{"content":"a answers"}}]})",
            R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
            "data: [DONE]"})},
      {"reasoning (ollama)", "ollama",
       sse({R"(data: {"choices":[{"index":0,"delta":{"reasoning":"thinking it over"}}]})"}),
       sse({R"(data: {"choices":[{"index":0,"delta":{"content":"a answers"}}]})",
            R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
            "data: [DONE]"})},
      {"tool-call arguments", "openai",
       sse({R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":" "}}]}}]})"}),
       sse({R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":\"x\"}"}}]}}]})",
            R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
            "data: [DONE]"}),
       true},
      {"responses reasoning", "openai_responses",
       sse({R"(data: {"type":"response.reasoning_summary_text.delta","delta":"thinking it over"})"}),
       sse({R"(data: {"type":"response.output_text.delta","delta":"a answers"})",
            R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":3,"output_tokens":2}}})"})},
      {"anthropic thinking", "anthropic",
       sse({R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"thinking it over"}})"}),
       // The text block opens with its first delta: a pause with neither work nor answer
       // longer than the hedge delay is raced.
       sse({R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"
            "\n\n"
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"a answers"}})",
            R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":2}})",
            R"(data: {"type":"message_stop"})"})},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    Channel a = AddChannel("a", tc.protocol);
    Channel b = AddChannel("b", "openai");
    Route("brain_thinking", {a, b}, /*streaming=*/true);
    StartManager({.cipher = cipher_.get(), .default_hedge_delay = hedge});
    std::vector<std::string> lines;
    if (tc.protocol == "anthropic") {
      lines.push_back(
          R"(data: {"type":"message_start","message":{"usage":{"input_tokens":3}}})"
          "\n\n"
          R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"
          "\n");
    }
    // Five pieces of work, `pause` apart: longer than the hedge delay in all.
    for (int k = 0; k < 5; ++k) lines.insert(lines.end(), tc.work.begin(), tc.work.end());
    lines.insert(lines.end(), tc.end.begin(), tc.end.end());
    fake_->EnqueueWhen(
        [path = a.path](const fakes::RecordedRequest& r) { return r.path.starts_with(path + "/"); },
        {.raw_lines = lines, .line_delay = pause});
    fake_->SetDefault({.text = "b answers"});
    std::vector<CallOption> options;
    if (tc.tool_call) options.push_back(WithTools({Lookup()}));
    auto r = manager_->Complete(Context::Background(), "brain_thinking", Think(), options);
    ASSERT_TRUE(r) << r.error().message();
    if (tc.tool_call) {
      ASSERT_EQ(r->tool_calls.size(), 1u);
      EXPECT_EQ(r->tool_calls[0].name, "lookup");
    } else {
      EXPECT_EQ(r->content, "a answers");  // no reasoning in it
    }
    EXPECT_EQ(RequestsTo(*fake_, b), 0u);
    auto rows = Rows();
    std::string seen;
    for (const auto& row : rows) {
      seen += row.trigger + " " + row.outcome + " " + row.error.value_or("") + "\n";
    }
    ASSERT_EQ(rows.size(), 1u) << seen;
    EXPECT_TRUE(rows[0].success);
  }
}

// The brain's pre-emption, as the gateway sees it: each new message cancels the running call
// and the next call starts on the same model. A never answers (a plain route; a streamed one
// that sends keep-alive comments), B is sound, a message comes every third of the hedge
// delay. A's silence outlives the cancelled calls, so the first message is answered within the
// hedge delay and one interval, and none waits longer.
TEST_P(StallTest, AUserWhoKeepsWritingIsAnsweredWithinTheHedgeDelayAndOneInterval) {
  const milliseconds hedge(1200), every(400);
  struct Case {
    std::string name;
    bool streaming;
    Script a;
  };
  const std::vector<Case> cases = {
      {"never answers, plain", false, {.stall_before_headers = true, .max_stall = seconds(30)}},
      {"keep-alive only, streamed", true,
       {.stall_after_lines = 0, .trickle = ": keep-alive\n\n", .trickle_every = milliseconds(100),
        .max_stall = seconds(30)}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    Channel a = AddChannel("a", "openai");
    Channel b = AddChannel("b", "openai");
    Route("brain_thinking", {a, b}, tc.streaming);
    StartManager({.cipher = cipher_.get(),
                  .default_limits = {.connect_timeout_seconds = 5,
                                     .first_token_timeout_seconds = 30,
                                     .read_idle_timeout_seconds = 30,
                                     .total_timeout_seconds = 60},
                  .default_hedge_delay = hedge});
    fake_->SetDefault({.text = "b answers"});
    fake_->SetDefaultWhen(
        [path = a.path](const fakes::RecordedRequest& r) { return r.path.starts_with(path + "/"); }, tc.a);

    const auto first_message = steady::now();
    std::optional<steady::duration> answered_after;
    for (int message = 0; message < 20 && !answered_after; ++message) {
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      Result<ModelResponse> r = Fail("not yet");
      std::thread think([&, ctx = ctx] {
        Result<ModelResponse> got = manager_->Complete(ctx, "brain_thinking", Think());
        std::lock_guard l(mu);
        r = std::move(got);
        done = true;
        cv.notify_all();
      });
      {
        std::unique_lock l(mu);
        cv.wait_for(l, every, [&] { return done; });
      }
      cancel();  // the next message pre-empts the think
      think.join();
      if (r) {
        EXPECT_EQ(r->content, "b answers");
        answered_after = steady::now() - first_message;
      }
    }
    ASSERT_TRUE(answered_after.has_value()) << "no answer while the user kept writing";
    EXPECT_LT(*answered_after, hedge + every + milliseconds(1500));
  }
}

// Both candidates stall; then both are sound again, while the call's attempts stay held (a
// provider that recovers does not answer what it swallowed). No new message comes: the call
// has the route's models probed and starts a new attempt on the first that answers.
TEST_P(StallTest, AfterBothStallAndRecoverThePendingMessageIsAnswered) {
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai");
  Route("brain_thinking", {a, b});
  // One probe per model at a time, each up to its 5-s health-check limit, the next one a rung
  // after one that went unanswered.
  SetHealthCheckLimit(5);
  StartManager({.cipher = cipher_.get(),
                .default_limits = {.connect_timeout_seconds = 5,
                                   .first_token_timeout_seconds = 60,
                                   .read_idle_timeout_seconds = 60,
                                   .total_timeout_seconds = 120},
                .default_hedge_delay = milliseconds(500),
                .timeout_cooldown = seconds(2)});
  fake_->SetDefault({.stall_before_headers = true, .max_stall = seconds(60)});
  std::optional<steady::time_point> answered_at;
  Result<ModelResponse> r = Fail("not yet");
  std::thread think([&] {
    r = manager_->Complete(Context::Background(), "brain_thinking", Think());
    answered_at = steady::now();
  });
  ASSERT_TRUE(fake_->WaitForRequests(2, seconds(10)));  // A, then B beside it
  std::this_thread::sleep_for(seconds(2));
  fake_->SetDefault({.text = "back"});
  const auto recovered = steady::now();
  think.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "back");
  ASSERT_TRUE(answered_at.has_value());
  EXPECT_LT(*answered_at - recovered, seconds(20));
  size_t hedges = 0;
  for (const auto& row : Rows()) hedges += row.trigger == "hedge" ? 1 : 0;
  EXPECT_GE(hedges, 2u);  // B beside A, then the new attempt
}

// --- Rows of the gateway's scenario table, over HTTP ------------------------------------------

// Both candidates stall, holding every request open, until the thinks find none available;
// then both answer new requests again (the held ones stay open). While the thinks wait, the
// held models are tried ten seconds apart under the thinks' own first-response limit, whatever
// the probe ladder (30 s, then 60 s) says, so the agent answers within about one spacing of
// the recovery; on the ladder it would have waited for its next rung.
TEST_P(StallTest, AfterAnOutageWithHeldRequestsTheWaitingThinkIsAnsweredWithinOneSpacing) {
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai");
  Route("brain_thinking", {a, b});
  settings_.Set(std::string(kFirstTokenTimeoutKey) + ".brain_thinking", 4);
  StartManager({.cipher = cipher_.get(), .default_hedge_delay = milliseconds(500)});
  fake_->SetDefault({.stall_before_headers = true, .max_stall = seconds(90)});
  const auto start = steady::now();
  // The brain's loop, with a shorter pause after a failed think.
  auto think_until = [&](steady::duration limit) -> std::optional<steady::time_point> {
    while (steady::now() - start < limit) {
      auto r = manager_->Complete(Context::Background(), "brain_thinking", Think());
      if (r) return steady::now();
      std::this_thread::sleep_for(seconds(1));
    }
    return std::nullopt;
  };
  ASSERT_FALSE(think_until(seconds(8)).has_value());
  EXPECT_FALSE(manager_->health().Available(a.id, a.model, /*auto_health=*/false));
  fake_->SetDefault({.text = "back"});
  const auto recovered = steady::now();
  std::optional<steady::time_point> answered = think_until(seconds(8) + seconds(40));
  ASSERT_TRUE(answered.has_value()) << "no answer 40 s after the providers recovered";
  // One spacing (10 s), a try under the 4-s limit and the loop's pause, with room for a slow
  // machine; the ladder's next rung came 30 s after the last unanswered probe.
  EXPECT_LT(*answered - recovered, seconds(22));
  EXPECT_EQ(ThinksTo(*fake_, a) + ThinksTo(*fake_, b), 3u);  // the stalled think's, and the answer
}

// A first model that answers in its own time and a second that refuses the request: the
// second, raced after the hedge delay, takes only itself out of the call, and the first
// answers it; the next call does the same, and the first is never charged or cancelled.
TEST_P(StallTest, ASlowFirstModelAnswersBesideASecondThatRefuses) {
  struct Case {
    std::string name;
    Script plain, stream;
  };
  const std::vector<Case> cases = {
      {"400", {.status = 400}, {.status = 400}},
      {"garbage",
       {.raw_body = std::string("<html>busy</html>")},
       {.raw_lines = std::vector<std::string>{"<html>busy</html>"}}},
  };
  std::vector<std::pair<Case, std::pair<Channel, Channel>>> routes;
  for (const Case& c : cases) {
    for (bool streaming : {false, true}) {
      const std::string tag = std::to_string(routes.size());
      Channel a = AddChannel("a" + tag, "openai");
      Channel b = AddChannel("b" + tag, "openai");
      Route("p" + tag, {a, b}, streaming);
      routes.push_back({c, {a, b}});
    }
  }
  StartManager({.cipher = cipher_.get(),
                .default_limits = {.connect_timeout_seconds = 30,
                                   .first_token_timeout_seconds = 60,
                                   .read_idle_timeout_seconds = 60,
                                   .total_timeout_seconds = 120},
                .default_hedge_delay = milliseconds(500)});
  fake_->SetDefault({.text = "a answers", .latency = milliseconds(3000)});
  for (size_t i = 0; i < routes.size(); ++i) {
    const auto& [c, ab] = routes[i];
    const auto& [a, b] = ab;
    const bool streamed = i % 2 == 1;
    SCOPED_TRACE(c.name + (streamed ? ", streamed" : ", plain"));
    for (int call = 0; call < 2; ++call) {
      fake_->EnqueueWhen(
          [path = b.path](const fakes::RecordedRequest& r) {
            return r.path.starts_with(path + "/");
          },
          streamed ? c.stream : c.plain);
    }
    for (int call = 0; call < 2; ++call) {
      auto r = manager_->Complete(Context::Background(), "p" + std::to_string(i), Think());
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->content, "a answers");
    }
    EXPECT_EQ(ThinksTo(*fake_, a), 2u);  // never cancelled and asked again
    EXPECT_GE(ThinksTo(*fake_, b), 1u);
    auto state = manager_->health().ModelState(a.model);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state, "healthy");
  }
}

// A stream of reasoning deltas without end: work alone is no answer, so A is raced once it has
// brought only work for kWorkRaceMultiple race delays, and B answers the call. A's attempt
// lost the race (cancelled, nothing charged) instead of running to its total limit, and its
// reasoning never reaches the answer.
TEST_P(StallTest, EndlessReasoningIsRacedAfterItsWorkBound) {
  const milliseconds hedge(500);
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai");
  Route("brain_thinking", {a, b}, /*streaming=*/true);
  StartManager({.cipher = cipher_.get(),
                .default_limits = {.connect_timeout_seconds = 5,
                                   .first_token_timeout_seconds = 30,
                                   .read_idle_timeout_seconds = 30,
                                   .total_timeout_seconds = 30},
                .default_hedge_delay = hedge});
  // A reasoning delta every 100 ms for longer than A's total limit.
  std::vector<std::string> lines;
  for (int k = 0; k < 400; ++k) {
    lines.push_back(
        R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"still thinking"}}]})"
        "\n");
  }
  fake_->EnqueueWhen(
      [path = a.path](const fakes::RecordedRequest& r) { return r.path.starts_with(path + "/"); },
      {.raw_lines = lines, .line_delay = milliseconds(100), .max_stall = seconds(60)});
  fake_->SetDefault({.text = "b answers"});
  Message m = Send(*manager_, "brain_thinking");
  ASSERT_NO_FATAL_FAILURE(ExpectFromB(m));
  EXPECT_EQ(m.answer->content.find("still thinking"), std::string::npos);
  EXPECT_FALSE(m.retried);
  auto rows = Rows();
  bool a_lost = false, b_hedged = false;
  for (const auto& row : rows) {
    if (row.request_messages.find(kThink) == std::string::npos) continue;
    if (row.channel_id == a.id) {
      EXPECT_EQ(row.outcome, "canceled");
      EXPECT_EQ(row.error_code, "race_lost");
      a_lost = true;
    }
    if (row.channel_id == b.id) b_hedged = row.trigger == "hedge" && row.success;
  }
  EXPECT_TRUE(a_lost);
  EXPECT_TRUE(b_hedged);
  EXPECT_NE(StateOf(manager_->health().ModelState(a.model)), "cooling");
  EXPECT_TRUE(manager_->pace().Demoted("brain_thinking", a.model));
}

// A once slow, then silent; A reasoning once, then silent: B is asked within A's race delay
// (at most kRaceDelayCap hedge delays, from A's last chunk of work), not after 1.5 times A's
// slow answer nor after A's read-idle limit.
TEST_P(StallTest, ASilenceAfterASlowAnswerOrAfterReasoningIsRacedWithinTheCappedDelay) {
  const milliseconds hedge(1000);
  const seconds slow(6);
  const LLMTimeoutConfig limits{.connect_timeout_seconds = 5,
                                .first_token_timeout_seconds = 30,
                                .read_idle_timeout_seconds = 20,
                                .total_timeout_seconds = 60};
  struct Case {
    std::string name;
    bool streaming;
    Script silent;  // what A does on the message that is measured
  };
  const std::vector<Case> cases = {
      {"slow once, then silent", false, {.stall_before_headers = true, .max_stall = seconds(30)}},
      {"one reasoning delta, then nothing", true,
       {.raw_lines = std::vector<std::string>{
            R"(data: {"choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"thinking it over"}}]})",
            ""},
        .stall_after_lines = 2,
        .max_stall = seconds(30)}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TearDown();
    SetUp();
    Channel a = AddChannel("a", "openai");
    Channel b = AddChannel("b", "openai");
    Route("brain_thinking", {a, b}, tc.streaming);
    StartManager({.cipher = cipher_.get(), .default_limits = limits, .default_hedge_delay = hedge});
    auto to_a = [path = a.path](const fakes::RecordedRequest& r) {
      return r.path.starts_with(path + "/") && r.body.find(kThink) != std::string::npos;
    };
    auto to_b = [path = b.path](const fakes::RecordedRequest& r) {
      return r.path.starts_with(path + "/") && r.body.find(kThink) != std::string::npos;
    };
    if (!tc.streaming) {
      // The first message: A answers after `slow`, B (slower still) loses to it; probes get
      // no answer meanwhile, so no attempt is started again on their word.
      fake_->SetDefault({.stall_before_headers = true, .max_stall = seconds(30)});
      fake_->EnqueueWhen(to_a, {.text = "a answers", .latency = slow});
      fake_->EnqueueWhen(to_b, {.stall_before_headers = true, .max_stall = seconds(30)});
      Message first = Send(*manager_, "brain_thinking");
      ASSERT_TRUE(first.answer) << first.answer.error().message();
      ASSERT_EQ(first.answer->content, "a answers");
      EXPECT_GE(manager_->pace().TypicalAnswer("brain_thinking", a.model), slow);
    }
    fake_->EnqueueWhen(to_a, tc.silent);
    fake_->SetDefault({.text = "b answers"});
    Message m = Send(*manager_, "brain_thinking");
    ExpectFromB(m);
    EXPECT_FALSE(m.retried);
    // Well within 1.5 times the slow answer (9 s) and the read-idle limit (20 s).
    EXPECT_LT(m.took, hedge * kRaceDelayCap + seconds(4));
  }
}

// A probe of A is under way when a call's attempt on A times out; the probe then times out
// too. The call's charge stays: A is held for its time-out, its streak counts it, and the next
// time-out cools it longer.
TEST_P(StallTest, AChargeMadeWhileAProbeRanOutlivesTheProbe) {
  Channel a = AddChannel("a", "openai");
  Route("brain_thinking", {a});
  SetHealthCheckLimit(5);
  StartManager({.cipher = cipher_.get(),
                .default_limits = {.connect_timeout_seconds = 5,
                                   .first_token_timeout_seconds = 1,
                                   .read_idle_timeout_seconds = 1,
                                   .total_timeout_seconds = 10},
                .default_hedge_delay = milliseconds(0)});
  // Probes hold their request for their whole 5-s limit; calls for their 1-s limit.
  fake_->SetDefault({.stall_before_headers = true, .max_stall = seconds(20)});
  HealthProber::ProbeReport report;
  std::thread probe(
      [&] { report = manager_->prober().ProbeModel(Context::Background(), a.model); });
  ASSERT_TRUE(fake_->WaitForRequests(1, seconds(10)));
  auto call = manager_->Complete(Context::Background(), "brain_thinking", Think());
  ASSERT_FALSE(call);
  auto charged = manager_->health().ModelState(a.model);
  ASSERT_TRUE(charged);
  EXPECT_EQ(charged->last_error_code, "timeout");
  probe.join();
  EXPECT_FALSE(report.result.value("ok", true));
  auto after = manager_->health().ModelState(a.model);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->state, "cooling");
  EXPECT_EQ(after->last_error_code, "timeout");
  EXPECT_EQ(after->failure_streak, charged->failure_streak);
  EXPECT_FALSE(manager_->health().Available(a.id, a.model, /*auto_health=*/false));
}

// A, the route's only model, never answers; the agent keeps calling, every 200 ms. Each call
// that finds A held asks for a try of it, but A is tried only ten seconds apart, one try at a
// time (the ladder's rung, here 12 s, spaces only probes that nobody waits for): two or three
// in the watch, not one per call.
TEST_P(StallTest, AHeldModelOnABusyRouteIsTriedTenSecondsApart) {
  Channel a = AddChannel("a", "openai");
  Route("brain_thinking", {a});
  const seconds rung(12);
  StartManager({.cipher = cipher_.get(),
                .health_tick = milliseconds(200),
                .default_limits = {.connect_timeout_seconds = 5,
                                   .first_token_timeout_seconds = 1,
                                   .read_idle_timeout_seconds = 1,
                                   .total_timeout_seconds = 2},
                .timeout_cooldown = rung});
  fake_->SetDefault({.stall_before_headers = true, .max_stall = seconds(20)});
  const auto start = steady::now();
  while (steady::now() - start < rung * 2 + seconds(3)) {
    (void)manager_->Complete(Context::Background(), "brain_thinking", Think());
    std::this_thread::sleep_for(milliseconds(200));
  }
  size_t probes = 0;
  for (const auto& r : fake_->Requests()) {
    probes += r.path.starts_with(a.path + "/") && r.body.find(kThink) == std::string::npos ? 1 : 0;
  }
  EXPECT_GE(probes, 2u);
  EXPECT_LE(probes, 3u);
  EXPECT_GE(manager_->pace().ProbeMisses(a.model), 1);
  auto held = manager_->health().ModelState(a.model);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->last_error_code, "timeout");
  EXPECT_EQ(ThinksTo(*fake_, a), 1u);  // held: no call reached it after its time-out
}

// A caller's own deadline that ends a streamed answer is the caller's: the model is not
// charged, and the next call is answered by it.
TEST_P(GatewayTest, ACallersDeadlineEndingAStreamLeavesTheModelHealthy) {
  Channel a = AddChannel("a", "openai");
  Route("tool_multimodal", {a}, /*streaming=*/true);
  Start();
  fake_->SetDefault({.text = "answered"});
  // A first call has the route and the client ready, so that the deadline below falls inside
  // the stream however slow the machine is: 4 s, with a chunk every 1.5 s.
  ASSERT_TRUE(manager_->Complete(Context::Background(), "tool_multimodal", Hello()));
  Script slow{.text = "a slow and steady answer",
              .text_chunks = {"a ", "slow ", "and ", "steady ", "answer"},
              .line_delay = milliseconds(1500)};
  fake_->Enqueue(slow);
  auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(4));
  auto cut = manager_->Complete(ctx, "tool_multimodal", Hello());
  cancel();
  ASSERT_FALSE(cut);
  // The cut stream is settled and logged once its forwarder has seen the end.
  ASSERT_EQ(RowsOnceThereAre(2).size(), 2u);
  EXPECT_NE(StateOf(manager_->health().ModelState(a.model)), "cooling");
  EXPECT_NE(StateOf(manager_->health().ChannelState(a.id)), "cooling");
  auto next = manager_->Complete(Context::Background(), "tool_multimodal", Hello());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->content, "answered");
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.success; }), 2);
}

// After a stream that failed past its first chunk without cooling anything, the next call
// starts with the other candidate, and the prompt for it is sized for that model's window.
TEST_P(GatewayTest, AfterADemotionThePromptIsSizedForTheModelThatTakesTheCall) {
  Channel a = AddChannel("a", "openai", true, R"({"context_window":200000})");
  Channel b = AddChannel("b", "openai", true, R"({"context_window":16000})");
  Route("brain_thinking", {a, b}, /*streaming=*/true);
  Start();
  // Only a text-protocol call of a tool the call did not offer: the first chunk has content,
  // the answer is empty once the call is cut from its text.
  fake_->Enqueue({.text = R"(<tool_call>{"name":"not_offered","arguments":{}}</tool_call>)"});
  fake_->SetDefault({.text = "ok"});
  const std::vector<CallOption> tools{WithTools({Lookup()})};
  auto broken = manager_->Complete(Context::Background(), "brain_thinking", Hello(), tools);
  ASSERT_FALSE(broken);
  EXPECT_NE(StateOf(manager_->health().ModelState(a.model)), "cooling");
  EXPECT_EQ(manager_->ContextWindowForPurpose(Context::Background(), "brain_thinking", 1), 16000);
  auto r = manager_->Complete(Context::Background(), "brain_thinking", Hello(), tools);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->raw_model_id, "model-b");
  EXPECT_EQ(manager_->ContextWindowForPurpose(Context::Background(), "brain_thinking", 1), 200000);
}

INSTANTIATE_TEST_SUITE_P(Engines, GatewayTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });
INSTANTIATE_TEST_SUITE_P(Engines, StallTest, ::testing::Values(db::Engine::kSQLite),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::llm
