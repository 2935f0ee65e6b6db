// The record of what a chain owes: the rules by which a message stops waiting, table-driven
// over node lists, and the chain store keeping it from the whole chain across appends,
// compression and a new store over the same rows.
#include "src/context/owed.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "src/context/chain_store.h"
#include "src/db/testing.h"

namespace mavrel::context {
namespace {

using nlohmann::json;

Node MakeNode(int64_t seq, std::string type, json content, json meta = json::object()) {
  Node n;
  n.id = fmt::format("n{}", seq);
  n.sequence = seq;
  n.node_type = std::move(type);
  n.content = std::move(content);
  n.metadata = std::move(meta);
  return n;
}
Node From(int64_t seq, const std::string& chat, const std::string& platform = "tg") {
  return MakeNode(seq, "perception", {{"platform", platform}, {"chat_id", chat}, {"text", "hi"}});
}
// A completed think that saw through `through` and called a tool (it is at work).
Node Busy(int64_t seq, int64_t through) {
  return MakeNode(seq, "thinking",
                  {{"text", "t"}, {"tool_calls", json::array({{{"name", "terminal"}}})}},
                  {{kSeenSequenceKey, through}});
}
// A completed think that saw through `through` and called no tool: the agent rests.
Node Rest(int64_t seq, int64_t through) {
  return MakeNode(seq, "thinking", {{"text", "t"}, {"tool_calls", json::array()}},
                  {{kSeenSequenceKey, through}});
}
Node Sent(int64_t seq, json content) { return MakeNode(seq, "transmission", std::move(content)); }
Node Idle(int64_t seq, bool enabled = true) {
  return MakeNode(seq, "tool_call", {{"name", "idle_mode"}, {"args", {{"enabled", enabled}}}});
}

std::set<std::string> WaitingAfter(const std::vector<Node>& nodes) {
  OwedLedger ledger;
  for (const Node& n : nodes) ledger.Apply(n);
  return ledger.Snapshot().WaitingIds();
}

TEST(OwedLedgerTest, AMessageStopsWaitingOnAFact) {
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"not seen by a completed think", {From(1, "a"), Busy(2, 0)}, {"n1"}},
      {"seen by thinks at work on it, however many",
       {From(1, "a"), Busy(2, 1), Busy(3, 2), Busy(4, 3), Busy(5, 4), Busy(6, 5), Busy(7, 6),
        Busy(8, 7), Busy(9, 8), Busy(10, 9), Busy(11, 10)},
       {"n1"}},
      {"seen and answered in its chat",
       {From(1, "a"), Busy(2, 1), Sent(3, {{"platform", "tg"}, {"chat_id", "a"}})},
       {}},
      {"answered by target",
       {From(1, "a"), Busy(2, 1), Sent(3, {{"platform", "tg"}, {"target", "a"}})},
       {}},
      {"an answer to another chat or platform does not count",
       {From(1, "a"), From(2, "b"), Busy(3, 2), Sent(4, {{"platform", "tg"}, {"chat_id", "b"}}),
        Sent(5, {{"platform", "wx"}, {"chat_id", "a"}})},
       {"n1"}},
      {"an answer before the message does not count",
       {Sent(1, {{"platform", "tg"}, {"chat_id", "a"}}), From(2, "a"), Busy(3, 2)},
       {"n2"}},
      {"an answer from a think that had not seen the message does not count",
       {From(1, "a"), Busy(2, 1), From(3, "a"), Sent(4, {{"platform", "tg"}, {"chat_id", "a"}})},
       {"n3"}},
      {"seen, with nowhere to answer",
       {MakeNode(1, "perception", {{"text", "event"}}), Busy(2, 1)},
       {}},
      {"let pass: a think that saw it answered without a tool",
       {From(1, "a"), From(2, "b"), Rest(3, 2)},
       {}},
      {"a rest covers only what its think saw", {From(1, "a"), From(2, "b"), Rest(3, 1)}, {"n2"}},
      {"let pass: idle after a think that saw it",
       {From(1, "a"), Busy(2, 1), Idle(3), From(4, "a")},
       {"n4"}},
      {"leaving idle is no rest", {From(1, "a"), Busy(2, 1), Idle(3, false)}, {"n1"}},
      {"a think without a seen mark saw what came before it",
       {From(1, "a"), From(2, "b"), MakeNode(3, "thinking", {{"text", "t"}})},
       {}},
      {"a think that showed part of a backlog saw only that part",
       {From(1, "a"), From(2, "b"), From(3, "c"), Busy(4, 1),
        Sent(5, {{"platform", "tg"}, {"chat_id", "a"}}), Rest(6, 2)},
       {"n3"}},
      {"new since the last think, though its chat was answered",
       {From(1, "a"), Busy(2, 1), Sent(3, {{"platform", "tg"}, {"chat_id", "a"}}), From(4, "a")},
       {"n4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitingAfter(c.nodes), c.want) << c.name;
    // Taking every node twice, or the perceptions again at the end, changes nothing.
    std::vector<Node> twice = c.nodes;
    twice.insert(twice.end(), c.nodes.begin(), c.nodes.end());
    EXPECT_EQ(WaitingAfter(twice), c.want) << c.name << " (twice)";
  }
}

TEST(OwedLedgerTest, SnapshotSaysWhoWaitsSinceWhen) {
  OwedLedger ledger;
  Node a = From(3, "a");
  a.created_at = "2026-01-02T03:04:05.006Z";
  ledger.Apply(a);
  ledger.Apply(MakeNode(4, "perception", {{"source", "wx"}, {"sender", "u9"}, {"text", "x"}}));
  ledger.Apply(Busy(5, 3));
  const OwedSnapshot s = ledger.Snapshot();
  ASSERT_EQ(s.waiting.size(), 2u);
  EXPECT_EQ(s.waiting[0].from.Key(), "tg\na");
  EXPECT_EQ(s.waiting[0].since, "2026-01-02T03:04:05.006Z");
  EXPECT_EQ(s.waiting[1].from.Key(), "wx\nu9");
  EXPECT_EQ(s.seen_through, 3);
  EXPECT_TRUE(s.Waits(3));
  EXPECT_TRUE(s.Waits(4));
  EXPECT_FALSE(s.Waits(5));
}

TEST(SeenThroughTest, Table) {
  auto thinking = [](int64_t seq, json meta) {
    return MakeNode(seq, "thinking", {{"text", "x"}}, meta);
  };
  struct Case {
    std::string name;
    std::vector<Node> nodes;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"no think yet", {From(1, "a")}, 0},
      {"a think without the key saw what came before it", {thinking(5, json::object())}, 4},
      {"the newest seen sequence wins",
       {thinking(5, {{kSeenSequenceKey, 3}}), From(6, "a"), thinking(9, {{kSeenSequenceKey, 7}})},
       7},
      {"a value that is no sequence counts as missing",
       {thinking(8, {{kSeenSequenceKey, "x"}})},
       7},
      {"a sequence in floating form", {thinking(8, {{kSeenSequenceKey, 3.0}})}, 3},
      {"only thinking nodes count", {MakeNode(4, "tool_result", {{"text", "x"}})}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SeenThrough(c.nodes), c.want) << c.name;
}

TEST(ProtectedRecentTest, OneFloorFromTheDeclaration) {
  EXPECT_EQ(ProtectedRecentDefault(), 5);
  EXPECT_EQ(ProtectedRecentFloor(), 1);
  EXPECT_EQ(BoundProtectedRecent(-3), 1);
  EXPECT_EQ(BoundProtectedRecent(0), 1);
  EXPECT_EQ(BoundProtectedRecent(7), 7);
}

// The store's record is the whole chain's: kept up to date by the appends, unchanged when the
// nodes that settled it are folded, and the same when a new store reads it from the rows.
TEST(ChainStoreOwedTest, KeptFromTheWholeChainAcrossAppendsAndFolds) {
  auto db = db::testing::OpenTemp(db::Engine::kSQLite);
  ASSERT_NE(db, nullptr);
  auto chains = NewChainManager(db.get(), nullptr);
  const Context ctx = Context::Background();
  auto chain = chains->CreateChain(ctx, {.is_main = true});
  ASSERT_TRUE(chain);
  ASSERT_TRUE(chains->Owed(ctx, chain->id));  // read now, then kept by the appends
  std::vector<std::string> ids;
  auto append = [&](const Node& n) {
    auto r = chains->AppendNode(ctx, {.chain_id = chain->id,
                                      .node_type = n.node_type,
                                      .role = "user",
                                      .content = n.content,
                                      .metadata = n.metadata});
    ASSERT_TRUE(r) << r.error().message();
    ids.push_back(r->id);
  };
  // Messages 1-4 from chats a and b; a think at work saw them and a was answered; then a new
  // message in b, and a think that saw through 6 rests: b's older messages were let pass.
  for (const Node& n : {From(1, "a"), From(2, "b"), From(3, "a"), From(4, "b"), Busy(5, 4),
                        Sent(6, {{"platform", "tg"}, {"chat_id", "a"}})}) {
    ASSERT_NO_FATAL_FAILURE(append(n));
  }
  auto live = chains->Owed(ctx, chain->id);
  ASSERT_TRUE(live);
  std::vector<int64_t> seqs;
  for (const auto& w : live->waiting) seqs.push_back(w.sequence);
  EXPECT_EQ(seqs, (std::vector<int64_t>{2, 4}));
  // Folding the think and the answer changes nothing: the record is not of what is shown.
  ASSERT_TRUE(chains->MarkNodesCompressedWithoutSummary(ctx, chain->id, {ids[4], ids[5]}));
  ASSERT_NO_FATAL_FAILURE(append(From(7, "b")));
  ASSERT_NO_FATAL_FAILURE(append(Rest(8, 6)));
  {
    auto owed = chains->Owed(ctx, chain->id);
    ASSERT_TRUE(owed);
    ASSERT_EQ(owed->waiting.size(), 1u);
    EXPECT_EQ(owed->waiting[0].sequence, 7);
    EXPECT_EQ(owed->waiting[0].node_id, ids[6]);
  }
  auto fresh = NewChainManager(db.get(), nullptr);
  auto owed = fresh->Owed(ctx, chain->id);
  ASSERT_TRUE(owed);
  EXPECT_EQ(owed->WaitingIds(), std::set<std::string>{ids[6]});
  EXPECT_FALSE(chains->Owed(ctx, "not-a-uuid"));
}

}  // namespace
}  // namespace mavrel::context
