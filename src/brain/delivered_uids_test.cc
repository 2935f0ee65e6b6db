// Seeding the perception hub's de-duplication from the perceptions stored on SQLite: a client
// that re-sends a message after the process restarted does not get it stored twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/db/testing.h"
#include "src/perception/perception_manager.h"

namespace mavrel::brain {
namespace {

using namespace std::chrono_literals;

perception::IncomingMessage Message(const std::string& uid, const std::string& text) {
  return {.platform = "fake",
          .platform_user_id = "u1",
          .platform_chat_id = "c1",
          .message_type = "text",
          .content = {.parts = {perception::TextPart{.text = text}}},
          .message_uid = uid};
}

// One process: a hub whose main handler is the brain's ingest over the chain store.
struct Process {
  // The member order matters: `brain` is built from `builder`'s pointer, and destruction runs
  // backwards, so the hub goes before the brain its handler calls. The handler captures `this`, so
  // a Process must stay where it was built.
  Process(context::ChainManager* chains, const models::Chain& main, SimulatedClock* clock)
      : builder(context::NewContextBuilder(4096)),
        brain(BrainOptions{.chains = chains, .builder = builder.get(), .clock = clock}),
        hub(perception::PerceptionManagerOptions{.router = nullptr, .clock = clock}) {
    brain.SetMainChain(main);
    hub.SetMainHandler([this](const Context& ctx, const perception::IncomingMessage& m) {
      return brain.IngestPerception(ctx, m);
    });
  }
  std::unique_ptr<context::ContextBuilder> builder;
  Brain brain;
  perception::PerceptionManager hub;
};

TEST(DeliveredUIDsTest, ARestartedHubDropsResentMessagesOfTheLastWindow) {
  auto database = db::testing::OpenTemp(db::Engine::kSQLite);
  ASSERT_NE(database, nullptr);
  SimulatedClock clock;
  auto chains = context::NewChainManager(database.get(), nullptr, &clock);
  auto main = chains->CreateChain(Context::Background(), {.is_main = true});
  ASSERT_TRUE(main) << main.error().message();
  auto child =
      chains->CreateChain(Context::Background(), {.parent_id = main->id, .is_main = false});
  ASSERT_TRUE(child);
  auto perceptions = [&] {
    int n = 0;
    auto nodes = chains->GetRawNodes(Context::Background(), main->id, 0, 0);
    EXPECT_TRUE(nodes);
    for (const auto& node : *nodes) n += node.node_type == "perception";
    return n;
  };

  {
    // The inner scope destroys this Process before the second is built, while the chain store and
    // clock live on; what the second hub learns of earlier messages must therefore come from
    // stored nodes.
    Process first(chains.get(), *main, &clock);
    ASSERT_TRUE(first.hub.Emit(Context::Background(), Message("old", "四十秒前")));
    clock.Advance(30s);
    ASSERT_TRUE(first.hub.Emit(Context::Background(), Message("recent", "十秒前")));
    // A routed perception of a child chain, and a buffered event's node, carry their uids too.
    ASSERT_TRUE(chains->AppendNode(Context::Background(),
                                   {.chain_id = child->id,
                                    .node_type = "perception",
                                    .role = "user",
                                    .content = {{"message_uid", "routed"}, {"content", "子链"}}}));
    ASSERT_TRUE(chains->AppendNode(Context::Background(),
                                   {.chain_id = main->id,
                                    .node_type = "perception",
                                    .role = "user",
                                    .content = {{"uid", "buffered"}, {"text", "缓冲"}}}));
    // This node has a uid but the wrong node type, so the reader must skip it; its uid is then
    // accepted as new further down.
    ASSERT_TRUE(chains->AppendNode(Context::Background(),
                                   {.chain_id = main->id,
                                    .node_type = "thinking",
                                    .role = "assistant",
                                    .content = {{"message_uid", "not-a-perception"}}}));
  }
  // Three on the main chain: "old", "recent" and "buffered". "routed" sits on the child chain, and
  // the thinking node is not counted.
  ASSERT_EQ(perceptions(), 3);
  clock.Advance(10s);  // the crash and the restart

  Process second(chains.get(), *main, &clock);
  // The clock now stands 40s after the start: "old" is 40s old and falls outside the window, while
  // the other three perceptions are 10s old and fall inside.
  auto delivered = RecentPerceptionUIDs(Context::Background(), *chains,
                                        clock.Now() - perception::kInboundDedupWindow);
  ASSERT_TRUE(delivered) << delivered.error().message();
  std::vector<std::string> uids;
  for (const auto& d : *delivered) uids.push_back(d.uid);
  // Uids come out chain by chain and newest first within a chain, so sorting frees the comparison
  // from the order in which chains are listed.
  std::sort(uids.begin(), uids.end());
  EXPECT_EQ(uids, (std::vector<std::string>{"buffered", "recent", "routed"}));
  second.hub.RememberDeliveredUIDs(*delivered);

  // Emit must report success for a dropped resend as well, so the node count is what tells the
  // outcomes apart: 3 plus "not-a-perception" and "old" makes 5.
  for (const char* uid : {"recent", "buffered", "routed", "not-a-perception", "old"}) {
    ASSERT_TRUE(second.hub.Emit(Context::Background(), Message(uid, "重发")));
  }
  EXPECT_EQ(perceptions(), 5) << "only the messages outside the window are stored again";
  // It is now 31s since "recent" was stored and 21s since its dropped resend, so the uid is taken
  // as new and the count goes from 5 to 6.
  clock.Advance(21s);  // past the window of "recent"
  ASSERT_TRUE(second.hub.Emit(Context::Background(), Message("recent", "很久以后")));
  EXPECT_EQ(perceptions(), 6);
}

// A chain longer than one page is walked back until its nodes are older than the window.
TEST(DeliveredUIDsTest, WalksBackOverManyRecentNodes) {
  auto database = db::testing::OpenTemp(db::Engine::kSQLite);
  ASSERT_NE(database, nullptr);
  SimulatedClock clock;
  auto chains = context::NewChainManager(database.get(), nullptr, &clock);
  auto main = chains->CreateChain(Context::Background(), {.is_main = true});
  ASSERT_TRUE(main);
  // With pages of 200 the walk reads 200 new nodes, 200 more, then the 50 remaining new ones, and
  // stops at the first old one. An exact count of 450 also shows that no new node is skipped or
  // repeated where pages meet.
  constexpr int kOld = 50, kRecent = 450;
  for (int i = 0; i < kOld + kRecent; ++i) {
    // The jump leaves the old nodes 60s back and the rest at the present time, so the 30s cutoff
    // below falls between the two groups.
    if (i == kOld) clock.Advance(60s);
    ASSERT_TRUE(chains->AppendNode(
        Context::Background(),
        {.chain_id = main->id,
         .node_type = "perception",
         .role = "user",
         .content = {{"message_uid", (i < kOld ? "old-" : "new-") + std::to_string(i)}}}));
  }
  auto delivered = RecentPerceptionUIDs(Context::Background(), *chains, clock.Now() - 30s);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(delivered->size(), static_cast<size_t>(kRecent));
  for (const auto& d : *delivered) EXPECT_EQ(d.uid.rfind("new-", 0), 0u) << d.uid;
}

}  // namespace
}  // namespace mavrel::brain
