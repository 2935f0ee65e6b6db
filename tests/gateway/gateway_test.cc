// The gateway end to end: real provider adapters against the fake model server on 127.0.0.1,
// routes and health on a real database, keys from the vault.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/http_server.h"
#include "src/base/json.h"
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
  Channel a = AddChannel("a", "openai");
  Channel b = AddChannel("b", "openai");
  Route("plain", {a, b});
  Channel sa = AddChannel("sa", "openai");
  Channel sb = AddChannel("sb", "openai");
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

// With a read-idle limit of 5 s on the model, a stream that stalls after its first chunk is
// answered through the second candidate on the retry, within 20 s in all.
TEST_P(GatewayTest, AStreamStalledPastItsReadIdleLimitIsAnsweredByTheNextOnTheRetry) {
  Channel a = AddChannel("a", "anthropic", true, R"({"read_idle_timeout_seconds":5})");
  Channel b = AddChannel("b", "openai");
  Route("brain_thinking", {a, b}, /*streaming=*/true);
  Start();
  fake_->Enqueue({.text = "half an answer", .text_chunks = {"half ", "an answer"},
                  .stall_after_lines = 3});
  fake_->SetDefault({.text = "from b"});
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  auto first = manager_->Complete(ctx, "brain_thinking", Hello());
  ASSERT_FALSE(first);
  EXPECT_EQ(TimeoutPhaseOf(first.error()), "read_idle") << first.error().message();
  auto retry = manager_->Complete(ctx, "brain_thinking", Hello());
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_EQ(retry->content, "from b");
  auto next = manager_->Complete(ctx, "brain_thinking", Hello());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->content, "from b");
  cancel();
  EXPECT_EQ(RequestsTo(*fake_, a), 1u);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].timeout_phase, "read_idle");
  EXPECT_TRUE(rows[0].response_started);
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

INSTANTIATE_TEST_SUITE_P(Engines, GatewayTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::llm
