/*
 * Checks that the application's adapters carry calls correctly between the outer layers and the
 * subsystems behind them. The first test follows a chat message from the tool registry through
 * MessageSenderAdapter and a transmission hub to a recording platform. The others put the episodic
 * and cognition adapters over a real MemorySystem and have a separate plug-in process call the
 * memory subjects, so parameters and answers cross the bus as JSON. The fixture builds that chain
 * from the database outwards to the peer and takes it down starting with the peer.
 */
#include "src/app/adapters.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/uuid.h"
#include "src/db/testing.h"
#include "src/memory/memory_test_support.h"
#include "src/perception/message.h"
#include "src/perception/plugin_proxy.h"
#include "src/tools/registry.h"
#include "tests/plugins/bus_peer.h"

namespace mavrel::app::internal {
namespace {

// A platform that records what reaches it.
class RecordingProxy final : public perception::PTPluginProxy {
 public:
  std::string Platform() const override { return "fake"; }
  Result<std::optional<perception::SendResult>> SendMessage(
      const Context&, const perception::TransmissionTarget& target,
      const perception::UnifiedMessage& message) override {
    // Both vectors grow under one lock, so the same index in `targets` and `texts` belongs to the
    // same message.
    std::lock_guard<std::mutex> lock(mu);
    targets.push_back(target);
    texts.push_back(perception::PlainText(message));
    return std::optional<perception::SendResult>(
        perception::SendResult{.success = true, .platform_message_id = "m1"});
  }

  std::mutex mu;
  std::vector<perception::TransmissionTarget> targets;
  std::vector<std::string> texts;
};

// send_message from the tool registry through the adapter and the transmission hub to a
// platform: the message and its target arrive whole, and a repeat inside the window is not
// sent again.
TEST(MessageSenderAdapterTest, SendMessageReachesThePlatformThroughTheHub) {
  // The test does not move this clock between the two sends, so both fall at one moment and the
  // second is a repeat whatever the length of the window.
  SimulatedClock clock;
  perception::TransmissionManager hub({.clock = &clock});
  auto proxy = std::make_shared<RecordingProxy>();
  hub.RegisterPlugin(proxy);
  MessageSenderAdapter sender(&hub);
  tools::Registry registry;
  ASSERT_TRUE(registry.Register(std::make_shared<tools::SendMessageTool>(&sender)));

  tools::Args args = {{"platform", "fake"}, {"chat_id", "c1"}, {"text", "你好 **world**"}};
  auto first = registry.Execute(Context::Background(), "send_message", args, {});
  ASSERT_TRUE(first.result.has_value());
  EXPECT_TRUE(first.result->success) << first.result->error;

  // Same platform, chat and text as the first call. The caller of a repeat still gets success, so
  // only the platform's record can show that nothing was sent twice.
  tools::Args again = {{"platform", "fake"}, {"chat_id", "c1"}, {"text", "你好 **world**"}};
  auto second = registry.Execute(Context::Background(), "send_message", again, {});
  ASSERT_TRUE(second.result.has_value());
  EXPECT_TRUE(second.result->success) << second.result->error;

  std::lock_guard<std::mutex> lock(proxy->mu);
  // One entry after two successful calls means the repeat stopped before the platform. ASSERT
  // guards the reads of element 0 below.
  ASSERT_EQ(proxy->texts.size(), 1u);
  EXPECT_EQ(proxy->texts[0], "你好 **world**");
  EXPECT_EQ(proxy->targets[0].platform, "fake");
  EXPECT_EQ(proxy->targets[0].platform_chat_id, std::optional<std::string>("c1"));
}

// The bus's memory subjects over the real facade (SQLite, no vector store, so the stores fall
// back to keywords), called by a real plug-in process: what one call stores the next finds.
class MemoryBusOverFacadeTest : public ::testing::Test {
 protected:
  // Each step needs the one before it: the settings and the memory system work on the open
  // database, the adapters on the memory system, and the handlers on the holder. The peer comes
  // last, so the handlers are registered before it can call them.
  void SetUp() override {
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_unique<memory::testing::TestSettings>(database_.get());
    auto m = memory::MemorySystem::New(Context::Background(), database_.get(), nullptr,
                                       settings_->manager.get(), nullptr, nullptr);
    ASSERT_TRUE(m) << m.error().message();
    memory_ = std::move(*m);
    auto parts = std::make_shared<plugins::MemoryParts>();
    parts->episodic = std::make_shared<EpisodicServiceAdapter>(memory_.get());
    parts->cognition = std::make_shared<CognitionServiceAdapter>(memory_.get());
    holder_.Set(parts);
    server_ = pluginbus::Server::New();
    plugins::RegisterMemoryBusHandlers(server_.get(), &holder_);
    // The peer announces `memory.*`, the prefix shared by the subjects that the tests call through
    // it.
    auto peer = testplugins::StartBusPeer({"normal", "--id", "mem", "--caps", "memory.*"}, "mem");
    ASSERT_TRUE(peer) << peer.error().message();
    peer_ = std::move(*peer);
    server_->AttachConn(Context::Background(), peer_.conn);
    // The tests make calls only after the peer's hello. The limit of twenty seconds turns a peer
    // that never says hello into a failure instead of a hang.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    ASSERT_TRUE(peer_.conn->WaitHello(ctx));
    cancel();
  }
  // Runs even when an ASSERT has cut SetUp short, hence the null checks. The peer goes first, then
  // the server with its handlers, and the memory system last, because the adapters behind those
  // handlers were built on a plain pointer to it.
  void TearDown() override {
    if (peer_.process != nullptr) {
      (void)peer_.conn->Close();
      peer_.process->Kill();
      peer_.process->Wait();
    }
    server_.reset();
    if (memory_ != nullptr) (void)memory_->Close();
  }

  // The host's answer envelope to a call the plug-in makes.
  nlohmann::json Call(const std::string& subject, nlohmann::json params) {
    // One call here is two on the bus: the test asks the peer to run `test.call_host`, and the
    // peer in turn calls `subject` on the host. The host's envelope comes back inside the peer's
    // own result under "answer".
    auto r = peer_.conn->Call(Context::Background(), "test.call_host",
                              nlohmann::json{{"method", subject}, {"params", std::move(params)}},
                              std::chrono::seconds(30));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r || !r->result) return nullptr;
    return r->result->value("answer", nlohmann::json());
  }
  // Unwraps the result of a call that must succeed. It uses EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  nlohmann::json Ok(const std::string& subject, nlohmann::json params) {
    nlohmann::json answer = Call(subject, std::move(params));
    EXPECT_EQ(answer.value("kind", ""), "RESPONSE") << subject << ": " << answer.dump();
    return answer.value("result", nlohmann::json());
  }

  // Members are destroyed in reverse order, so the database outlives the settings and the memory
  // system, which were both built on a plain pointer to it.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<memory::testing::TestSettings> settings_;
  std::unique_ptr<memory::MemorySystem> memory_;
  plugins::MemoryPartsHolder holder_;
  std::unique_ptr<pluginbus::Server> server_;
  testplugins::BusPeer peer_;
};

TEST_F(MemoryBusOverFacadeTest, EpisodicStoreThenRecallAndSearch) {
  const std::string user = NewUUID();
  // The blanks around the content are deliberate: the recall below expects the text back without
  // them.
  nlohmann::json stored = Ok("memory.episodic.store", {{"content", "  the kettle whistles at dawn  "},
                                                       {"user_id", user},
                                                       {"user_name", "Ann"}});
  const std::string id = stored.value("id", "");
  ASSERT_TRUE(IsValidUUID(id)) << stored.dump();

  nlohmann::json recalled = Ok("memory.episodic.recall", {{"query", "kettle"}});
  ASSERT_TRUE(recalled["items"].is_array()) << recalled.dump();
  ASSERT_EQ(recalled["items"].size(), 1u) << recalled.dump();
  EXPECT_EQ(recalled["items"][0]["id"], id);
  EXPECT_EQ(recalled["items"][0]["content"], "the kettle whistles at dawn");
  EXPECT_EQ(recalled["items"][0]["user_name"], "Ann");

  struct Case {
    const char* name;
    nlohmann::json user_id;
    size_t want;      // items found
    bool want_null;   // "items" is null
  };
  // Two empty outcomes are kept apart. A well-formed id that owns nothing gives an empty array,
  // while text that is no UUID, blanks included, gives null. The nullptr row searches without
  // naming a user.
  const Case cases[] = {
      {"the owner", user, 1, false},
      {"everyone", nullptr, 1, false},
      {"someone else", NewUUID(), 0, false},
      {"no id", "not-a-uuid", 0, true},
      {"blanks", "   ", 0, true},
  };
  for (const Case& c : cases) {
    nlohmann::json params = {{"query", "kettle"}};
    // For "everyone" the key is left out altogether rather than sent as a JSON null.
    if (!c.user_id.is_null()) params["user_id"] = c.user_id;
    nlohmann::json found = Ok("memory.episodic.search", params);
    if (c.want_null) {
      EXPECT_TRUE(found["items"].is_null()) << c.name << ": " << found.dump();
      continue;
    }
    ASSERT_TRUE(found["items"].is_array()) << c.name << ": " << found.dump();
    EXPECT_EQ(found["items"].size(), c.want) << c.name;
  }
}

TEST_F(MemoryBusOverFacadeTest, CognitionAddThenSearchAndReinforce) {
  nlohmann::json first = Ok("memory.cognitive.add",
                            {{"content", "Tea steeps best below boiling\nwhite tea at 80 degrees"}});
  const std::string a = first.value("node_id", "");
  ASSERT_TRUE(IsValidUUID(a)) << first.dump();
  // The nested braces after "edges" build an array holding one object, [{"node_id": a}], so the
  // new node links to the first.
  nlohmann::json second = Ok("memory.cognitive.add", {{"node_type", "skill"},
                                                      {"title", "Kettle timing"},
                                                      {"content", "the kettle needs four minutes"},
                                                      {"edges", {{{"node_id", a}}}}});
  const std::string b = second.value("node_id", "");
  ASSERT_TRUE(IsValidUUID(b)) << second.dump();

  // The keyword seed reaches the linked node through the explicit edge.
  nlohmann::json found = Ok("memory.cognitive.search", {{"query", "kettle"}});
  ASSERT_TRUE(found["node_ids"].is_array()) << found.dump();
  std::vector<std::string> ids = found["node_ids"].get<std::vector<std::string>>();
  // Neither line of the first node's content contains "kettle", so its id can be here only because
  // of the link from the second node.
  EXPECT_NE(std::find(ids.begin(), ids.end(), a), ids.end()) << found.dump();
  EXPECT_NE(std::find(ids.begin(), ids.end(), b), ids.end()) << found.dump();
  ASSERT_TRUE(found["context_lines"].is_array());
  EXPECT_FALSE(found["context_lines"].empty());

  // A search without matches answers with an empty array, not null.
  nlohmann::json nothing = Ok("memory.cognitive.search", {{"query", "zebra"}});
  EXPECT_EQ(nothing["node_ids"], nlohmann::json::array()) << nothing.dump();

  EXPECT_EQ(Ok("memory.cognitive.reinforce", {{"node_id", b}, {"success", true}}),
            (nlohmann::json{{"ok", true}}));
  // Uses Call and not Ok, because a well-formed id that names no node must come back as an error
  // envelope.
  nlohmann::json missing = Call("memory.cognitive.reinforce", {{"node_id", NewUUID()}});
  EXPECT_EQ(missing.value("kind", ""), "ERROR") << missing.dump();
  EXPECT_EQ(missing["error"].value("code", ""), "INTERNAL") << missing.dump();
}

}  // namespace
}  // namespace mavrel::app::internal
