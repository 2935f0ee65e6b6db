// The LLM services: the option list built from a request, and "llm.complete" and "llm.stream"
// with a real plug-in process against a gateway stand-in that records what it was given.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/plugins/llm_bus.h"
#include "tests/host/bus_fixture.h"

namespace mavrel::plugins {
namespace {

using nlohmann::json;

// Each row runs the handler's own path without a bus: the JSON is decoded into a request,
// LLMPurpose picks the purpose, and MakeLLMCallOptions builds an option list that ApplyCallOptions
// folds into one struct to inspect.
TEST(LLMOptionsTest, Table) {
  struct Case {
    const char* what;
    json params;
    std::string purpose;
    // May be null, in which case the row checks the purpose alone.
    std::function<void(const llm::CallOptions&)> check;
  };
  const Case cases[] = {
      {"absent", json(), "default",
       [](const llm::CallOptions& o) {
         // Fields the plug-in left out must stay unset, so that they can be told apart from an
         // explicit zero in the next row.
         EXPECT_FALSE(o.temperature);
         EXPECT_FALSE(o.max_tokens);
         EXPECT_FALSE(o.timeout);
         EXPECT_TRUE(o.extra.is_null());
         EXPECT_TRUE(o.tools.empty());
       }},
      {"zeros are passed", {{"temperature", 0}, {"max_tokens", 0}}, "default",
       [](const llm::CallOptions& o) {
         // An unset optional compares unequal to 0, so these two lines also prove that the value
         // was passed on.
         EXPECT_EQ(o.temperature, 0.0);
         EXPECT_EQ(o.max_tokens, 0);
       }},
      {"timeout 12.5", {{"timeout_seconds", 12.5}}, "default",
       [](const llm::CallOptions& o) {
         ASSERT_TRUE(o.timeout);
         EXPECT_EQ(o.timeout->total_timeout_seconds, 12.5);
         // Only the total comes from "timeout_seconds"; the connect bound keeps its 0.
         EXPECT_EQ(o.timeout->connect_timeout_seconds, 0);
       }},
      {"timeout 0 and negative", {{"timeout_seconds", -1}}, "default",
       [](const llm::CallOptions& o) { EXPECT_FALSE(o.timeout); }},
      {"empty extra counts, empty stop does not", {{"extra", json::object()}, {"stop", json::array()}},
       "default",
       [](const llm::CallOptions& o) {
         // An empty object still sets extra, which is null when absent, while an empty stop list
         // looks the same as none.
         EXPECT_EQ(o.extra, json::object());
         EXPECT_TRUE(o.stop.empty());
       }},
      {"chain without node", {{"chain_id", "not-a-uuid"}}, "default",
       [](const llm::CallOptions& o) { EXPECT_EQ(o.node_id, ""); }},
      {"blank purpose", {{"purpose", "   "}}, "default", nullptr},
      {"padded purpose kept", {{"purpose", " p "}, {"tool_format", "xml"}}, " p ",
       [](const llm::CallOptions& o) { EXPECT_EQ(o.tool_format, "xml"); }},
      {"tools", {{"tools", {{{"name", "t"}, {"parameters", {{"type", "object"}}}}}}}, "default",
       [](const llm::CallOptions& o) {
         ASSERT_EQ(o.tools.size(), 1u);
         EXPECT_EQ(o.tools[0].name, "t");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LLMCompleteRequest req;
    std::optional<json> params;
    // A null row becomes an empty optional, the form of an envelope with no params at all, and
    // must still decode.
    if (!c.params.is_null()) params = c.params;
    ASSERT_TRUE(pluginbus::DecodeEnvelopePayload(params, &req));
    EXPECT_EQ(LLMPurpose(req), c.purpose);
    if (c.check) c.check(llm::ApplyCallOptions(MakeLLMCallOptions(req)));
  }
  // Wrong types are refused, not converted: 1.5 is not truncated to 1, and a bare string is not
  // taken as a list of messages.
  LLMCompleteRequest bad;
  EXPECT_FALSE(pluginbus::DecodeEnvelopePayload(json{{"max_tokens", 1.5}}, &bad));
  EXPECT_FALSE(pluginbus::DecodeEnvelopePayload(json{{"messages", "hi"}}, &bad));
}

// Stands in for the gateway: answers with a fixed reply and streams the chunks it is given.
class FakeGateway : public LLMService {
 public:
  Result<llm::ModelResponse> Complete(const Context&, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    // Recording comes before the failure check, so a refused call leaves its arguments behind too.
    Record(purpose, messages, options);
    // The purpose is part of the text so that a test can read from the plug-in's error which
    // purpose the handler chose.
    if (fail_complete) return Fail("all models failed for purpose " + std::string(purpose));
    return llm::ModelResponse{.content = "hi there", .finish_reason = "stop",
                              .usage = llm::TokenUsage{.input_tokens = 3, .output_tokens = 2,
                                                       .total_tokens = 5},
                              .raw_model_id = "m1"};
  }
  Result<std::shared_ptr<llm::ChunkQueue>> Stream(const Context&, std::string_view purpose,
                                                  const std::vector<llm::ModelMessage>& messages,
                                                  const std::vector<llm::CallOption>& options) override {
    Record(purpose, messages, options);
    // The whole stream is queued and closed before the handler sees it, so no producer thread is
    // needed. Push results are ignored; keep the chunk lists well under 16.
    auto q = std::make_shared<llm::ChunkQueue>(16);
    for (auto& c : chunks) q->TryPush(c);
    q->Close();
    return q;
  }
  // Purposes pile up over calls, while the messages and options are those of the latest call only.
  // Tests read them after HostCall has returned, when the handler has already answered.
  void Record(std::string_view purpose, const std::vector<llm::ModelMessage>& messages,
              const std::vector<llm::CallOption>& options) {
    std::lock_guard lock(mu);
    purposes.emplace_back(purpose);
    last_messages = messages;
    last = llm::ApplyCallOptions(options);
  }
  std::mutex mu;
  std::vector<std::string> purposes;
  std::vector<llm::ModelMessage> last_messages;
  llm::CallOptions last;
  std::vector<llm::StreamChunk> chunks;
  bool fail_complete = false;
};

class LLMBusTest : public testhost::BusFixture {
 protected:
  void SetUp() override {
    BusFixture::SetUp();
    // The handlers keep a plain pointer to the gateway. TearDown resets the server before the
    // fixture's members are destroyed, so the gateway outlives its user.
    RegisterLLMBusHandlers(server_.get(), &gateway_);
  }
  // The peer's event list covers everything it has received so far, so chunks of earlier streams
  // are still in it. Matching "reply_to" with the answer's id picks out one stream.
  std::vector<json> Chunks(testplugins::BusPeer& p, const std::string& request_id) {
    std::vector<json> out;
    for (auto& e : PeerEvents(p)) {
      if (e.value("method", "") == "llm.stream.chunk" && e.value("reply_to", "") == request_id) {
        out.push_back(e);
      }
    }
    return out;
  }
  FakeGateway gateway_;
};

TEST_F(LLMBusTest, CompleteAnswersTheReply) {
  auto& p = Start("llm-peer");
  json ans = Ok(HostCall(p, "llm.complete",
                         {{"purpose", "summary"},
                          {"messages", {{{"role", "user"}, {"content", "hello"}}}},
                          {"temperature", 0}}));
  EXPECT_EQ(ans["content"], "hi there");
  EXPECT_EQ(ans["model_id"], "m1");
  EXPECT_EQ(ans["usage"]["total_tokens"], 5);
  // Stops the test here if nothing was recorded, since the next line indexes the list.
  ASSERT_EQ(gateway_.last_messages.size(), 1u);
  EXPECT_EQ(*gateway_.last_messages[0].TextContent(), "hello");
  EXPECT_EQ(gateway_.last.temperature, 0.0);
  // A null params value is left out of the request by HostCall, so this also shows that a request
  // without params gets the purpose "default".
  gateway_.fail_complete = true;
  EXPECT_EQ(Err(HostCall(p, "llm.complete", json())),
            "INTERNAL|all models failed for purpose default");
  // Only the start is compared, because the rest of the text describes the decoding failure in
  // detail.
  EXPECT_THAT(Err(HostCall(p, "llm.complete", {{"messages", 3}})),
              ::testing::StartsWith("VALIDATION_ERROR|VALIDATION_ERROR: decode payload: "));
}

TEST_F(LLMBusTest, StreamSendsChunksThenOk) {
  auto& p = Start("llm-peer");
  gateway_.chunks = {{.content = "he"}, {.content = "llo"},
                     {.model_id = "m1", .finish_reason = "stop", .done = true}};
  json ans = HostCall(p, "llm.stream", {{"messages", {{{"role", "user"}, {"content", "x"}}}}});
  EXPECT_EQ(Ok(ans), (json{{"ok", true}}));
  // There is no wait here: the chunks must have reached the plug-in before the final answer did.
  auto chunks = Chunks(p, ans["id"]);
  ASSERT_EQ(chunks.size(), 3u);
  // Comparing the whole object shows that unset fields such as the model id are left out of a
  // chunk.
  EXPECT_EQ(chunks[0]["params"], (json{{"content", "he"}}));
  EXPECT_EQ(chunks[1]["params"], (json{{"content", "llo"}}));
  EXPECT_EQ(chunks[2]["params"]["done"], true);
  EXPECT_EQ(chunks[2]["meta"]["plugin_id"], "llm-peer");
}

TEST_F(LLMBusTest, FailureAfterPiecesEndsInInternal) {
  auto& p = Start("llm-peer");
  struct Case {
    const char* what;
    llm::StreamChunk last;
    std::string want;
    bool retryable;
  };
  // When the last chunk has both an error value and a text, the value wins and "stream broke" is
  // not seen. A text alone is wrapped as an INTERNAL error, which adds the code to the message and
  // makes it retryable.
  const Case cases[] = {
      {"error value", {.done = true, .error = "stream broke", .err = Error("llm error x: broke")},
       "INTERNAL|llm error x: broke", false},
      {"error text only", {.done = true, .error = "stream broke"},
       "INTERNAL|INTERNAL: stream broke", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gateway_.chunks = {{.content = "part one"}, {.content = "part two"}, c.last};
    json ans = HostCall(p, "llm.stream", json::object());
    EXPECT_EQ(Err(ans), c.want);
    EXPECT_EQ(ans["error"]["retryable"], c.retryable);
    // The failing chunk is reported by the answer only, so two of the three queued chunks become
    // events.
    EXPECT_EQ(Chunks(p, ans["id"]).size(), 2u);
  }
}

TEST(LLMBusUnavailableTest, WithoutGatewayBothSubjectsAreUnavailable) {
  auto server = pluginbus::Server::New();
  // A null gateway still registers both subjects, so the plug-in gets a retryable answer.
  RegisterLLMBusHandlers(server.get(), nullptr);
  auto peer = testplugins::StartBusPeer({"normal", "--id", "x", "--caps", "*"}, "x");
  ASSERT_TRUE(peer);
  server->AttachConn(Context::Background(), peer->conn);
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
  ASSERT_TRUE(peer->conn->WaitHello(ctx));
  cancel();
  for (const char* subject : {"llm.complete", "llm.stream"}) {
    json ans = testhost::BusFixture::HostCall(*peer, subject, json::object());
    EXPECT_EQ(testhost::BusFixture::Err(ans),
              "PLUGIN_UNAVAILABLE|PLUGIN_UNAVAILABLE: llm manager unavailable");
    EXPECT_EQ(ans["error"]["retryable"], true);
  }
  (void)peer->conn->Close();
  // This test has no fixture to stop its peer, so it repeats the steps of BusFixture::Stop; Wait
  // collects the killed process.
  peer->process->Kill();
  peer->process->Wait();
}

}  // namespace
}  // namespace mavrel::plugins
