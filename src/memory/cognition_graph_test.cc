/*
 * Compares searches answered from a long-lived in-memory graph with the rows in the database, on
 * the engines the suite is instantiated for. Two tests write through the fixture's store and then
 * set its full JSON answers against those of a newly made store, while the graph's load count
 * shows whether a write was applied in memory or made the tables be read again. A search has to
 * come before the writes, so that the graph is loaded and later loads can be counted. The last
 * test inserts rows directly and works out the expected order of a large walk itself.
 */
#include "src/memory/cognition_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "src/base/clock.h"
#include "src/base/uuid.h"
#include "src/db/testing.h"
#include "src/memory/cognition.h"
#include "src/memory/memory_test_support.h"
#include "src/memory/model_test_support.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"

namespace mavrel::memory {
namespace {

using vectorstore::InProcessVectorStore;

constexpr int kDim = 2;

using testing::UnitAt;

// Everything a search answers, in one document.
nlohmann::ordered_json Answer(const CognitionContext& c) {
  // The ordered document keeps keys and arrays in the order they were filled, so two answers with
  // the same nodes or edges in another order count as different.
  nlohmann::ordered_json j;
  j["context_lines"] = c.context_lines;
  j["node_ids"] = c.node_ids;
  j["seed_node_ids"] = c.seed_node_ids;
  for (const auto& [id, s] : c.seed_scores) j["seed_scores"][id] = ToJSON(s);
  // Set to an array up front, so that an answer without nodes prints [] and not null.
  j["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : c.nodes) j["nodes"].push_back(ToJSON(n));
  j["edges"] = nlohmann::ordered_json::array();
  for (const auto& e : c.edges) j["edges"].push_back(ToJSON(e));
  return j;
}

// Holds the store under test, whose graph lives through a whole test, and the helpers that write
// to it and compare it. Runs once per database engine.
class CognitionGraphTest : public testing::CognitionFixture<kDim> {
 protected:
  void SetUp() override {
    CognitionFixture::SetUp();
    // A fatal failure in the base SetUp returns from that call alone, so it is checked here before
    // the endpoint is used.
    if (HasFatalFailure()) return;
    // "start" has no usable vector: its searches take keyword seeds, the node titled so.
    endpoint_->fake->SetEmbedding("start", {0, 0});
    // A unit vector is usable, so "probe" takes its seeds from the vector scans and covers the
    // other way into the walk.
    endpoint_->fake->SetEmbedding("probe", UnitAt(1));
  }
  // Returns the new node's id, or an empty string after recording a failure. The clock moves 300
  // ms per node, so about three nodes in a row share a second and their edges' order depends on
  // finer time or on ids.
  std::string Add(const std::string& title, std::vector<CognitiveEdgeInput> edges = {}) {
    auto id = cog_->AddWithEdges(ctx_, "fact", title, "content of " + title, std::nullopt, edges);
    EXPECT_TRUE(id) << id.error().message();
    clock_.Advance(std::chrono::milliseconds(300));
    return id ? *id : "";
  }
  // Runs SQL past the store, so the graph learns nothing of the change. A caller that alters the
  // cognition tables has to follow it with CognitionTablesChanged.
  void Exec(const std::string& sql) {
    ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, sql, {}));
      (void)n;
      return OK();
    }));
  }
  // The searches of the store under test against those of a store that reads the rows now.
  void ExpectSameAsRows(const std::string& label) {
    // A new store starts with an unloaded graph and so reads the tables at its first query. It
    // shares the embedder and vector store with the one under test, which leaves the graph as the
    // difference between the two.
    CognitionMemoryPG fresh(database_.get(), embed_.get(), store_.get());
    struct Query {
      std::string text;
      int top_k, depth;
    };
    // Depths 1, 2 and 5 cover a single hop, a walk through a neighbour and the largest depth the
    // walk allows. "probe" adds seeds found by vector.
    for (const Query& q :
         std::vector<Query>{{"start", 5, 1}, {"start", 5, 2}, {"start", 5, 5}, {"probe", 1, 2}}) {
      EXPECT_EQ(Answer(cog_->SearchCognition(ctx_, q.text, q.top_k, q.depth)).dump(2),
                Answer(fresh.SearchCognition(ctx_, q.text, q.top_k, q.depth)).dump(2))
          << label << ": " << q.text << " at depth " << q.depth;
    }
  }
};

TEST_P(CognitionGraphTest, EveryKindOfWriteKeepsTheSearchesAsTheRowsGiveThem) {
  // A chain from "start" with automatic links besides (each new node links the three nearest
  // titles), read by a first search.
  std::vector<std::string> ids = {Add("start")};
  // The arguments of Add are evaluated before push_back changes the list, so ids.back() is the
  // previous node: node 1 names "start", node 2 names node 1.
  for (int i = 1; i < 12; ++i)
    ids.push_back(Add("node " + std::to_string(i), {{"", ids.back(), "leads_to", 0.7}}));
  // This search loads the graph. Without it the first case would load the tables and its count
  // would be one too high.
  ASSERT_FALSE(cog_->SearchCognition(ctx_, "start", 5, 2).nodes.empty());
  ASSERT_EQ(cog_->TEST_Graph()->Loads(), 1);

  struct Case {
    std::string name;
    std::function<void()> write;
    bool reads_again;  // a change the store did not make: the tables are read again
  };
  // The cases run in this order on the same rows, each on top of what the earlier ones left. The
  // data reset has to stay last, since the others link nodes by their place in ids. The lambdas
  // capture by reference and so see ids as it is when they run.
  const std::vector<Case> cases = {
      {"a node with explicit edges and automatic links",
       [&] {
         // The three inputs differ in shape: one leaves its first id empty, one its second, and
         // one names two older nodes with an empty relation and a zero.
         ids.push_back(Add(
             "extra",
             {{"", ids[3], "part_of", 0.4}, {ids[5], "", "ignored", 1}, {ids[7], ids[1], "", 0}}));
       },
       false},
      {"a link between existing nodes",
       [&] { ASSERT_TRUE(cog_->LinkNodes(ctx_, ids[0], ids[9], "depends_on", 1)); }, false},
      {"a link that exists already",
       [&] { ASSERT_TRUE(cog_->LinkNodes(ctx_, ids[0], ids[9], "depends_on", 0.2)); }, false},
      {"a self link", [&] { ASSERT_TRUE(cog_->LinkNodes(ctx_, ids[2], ids[2], "reinforces", 1)); },
       false},
      {"a success", [&] { ASSERT_TRUE(cog_->Reinforce(ctx_, ids[0], true)); }, false},
      {"a failure", [&] { ASSERT_TRUE(cog_->Reinforce(ctx_, ids[1], false)); }, false},
      {"links through an id that has no row",
       [&] {
         // The ghost has edges but no node row. The path from ids[0] through it to ids[11] takes
         // two hops, so the deeper queries have to walk through an id that yields no node.
         const std::string ghost = NewUUID();
         ASSERT_TRUE(cog_->LinkNodes(ctx_, ids[0], ghost, "example_of", 1));
         ASSERT_TRUE(cog_->LinkNodes(ctx_, ghost, ids[11], "example_of", 1));
       },
       false},
      {"links within one second, ordered by id",
       [&] {
         // The clock stands still in this loop, so the five edges share one creation time and
         // their ids alone decide the order.
         for (int i = 3; i < 8; ++i)
           ASSERT_TRUE(cog_->LinkNodes(ctx_, ids[0], ids[i], "same_second", 1));
       },
       false},
      {"a link stamped before the newest (the clock set back)",
       [&] {
         const auto now = clock_.Now();
         // One hour is far more than the few seconds the test has advanced, so this edge sorts
         // before the existing ones and cannot just be appended to a node's list.
         clock_.Set(now - std::chrono::hours(1));
         ASSERT_TRUE(cog_->LinkNodes(ctx_, ids[1], ids[10], "older", 1));
         clock_.Set(now);
       },
       false},
      {"a node and a link of another store object on the same database",
       [&] {
         // This object has a graph of its own but counts its changes in the same count per
         // database. Its three writes together cost the graph under test one reload, at its next
         // search. The title contains "start", so the new node also matches the keyword query.
         CognitionMemoryPG other(database_.get(), nullptr, nullptr);
         auto id = other.Add(ctx_, "skill", "start elsewhere", "c", std::nullopt);
         ASSERT_TRUE(id);
         ASSERT_TRUE(other.LinkNodes(ctx_, *id, ids[4], "related_to", 1));
         ASSERT_TRUE(other.Reinforce(ctx_, ids[4], true));
       },
       true},
      {"rows removed outside the store and announced",
       [&] {
         Exec("DELETE FROM " + models::QuoteIdent("cognitive_edges") + " WHERE " +
              models::QuoteIdent("relation") + " = 'leads_to'");
         // The announcement moves the change count. Without it the graph would go on answering
         // with the deleted edges.
         CognitionTablesChanged(database_.get());
       },
       true},
      {"a data reset, announced",
       [&] {
         Exec("DELETE FROM " + models::QuoteIdent("cognitive_edges"));
         Exec("DELETE FROM " + models::QuoteIdent("cognitive_nodes"));
         CognitionTablesChanged(database_.get());
       },
       true},
  };
  for (const Case& c : cases) {
    // Taken before the write. The comparison then runs four queries on the store under test: a
    // needed reload happens at the first and serves the other three, so the count grows by exactly
    // one or not at all.
    const int64_t loads = cog_->TEST_Graph()->Loads();
    c.write();
    clock_.Advance(std::chrono::seconds(1));
    ExpectSameAsRows(c.name);
    EXPECT_EQ(cog_->TEST_Graph()->Loads(), loads + (c.reads_again ? 1 : 0)) << c.name;
  }
  // "start" takes keyword seeds, and with the node table empty there are none, so the answer is
  // empty.
  EXPECT_TRUE(cog_->SearchCognition(ctx_, "start", 5, 2).nodes.empty());
}

TEST_P(CognitionGraphTest, ReadersDuringWritesEndWithTheRows) {
  std::vector<std::string> ids = {Add("start")};
  // Loads the graph before the threads start, so the final count of 1 means that no write forced a
  // reload.
  ASSERT_FALSE(cog_->SearchCognition(ctx_, "start", 5, 5).nodes.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        CognitionContext c = cog_->SearchCognition(ctx_, "start", 5, 5);
        // Every listed edge touches a listed node, whatever the writer was doing.
        for (const auto& e : c.edges) {
          // A walk lists edges that touch a reached id. An edge with neither end in node_ids would
          // mean the reader saw nodes and edges of different states.
          const bool touches =
              std::find(c.node_ids.begin(), c.node_ids.end(), e.source_node_id) !=
                  c.node_ids.end() ||
              std::find(c.node_ids.begin(), c.node_ids.end(), e.target_node_id) != c.node_ids.end();
          EXPECT_TRUE(touches) << e.id;
        }
        ++searches;
      }
    });
  }
  for (int i = 1; i < 25; ++i) {
    // Dividing the index by two gives a tree over nodes that already exist: node 1 names ids[0],
    // node 5 names ids[2], node 24 names ids[12]. The graph thus grows in depth as well as width
    // while it is read.
    ids.push_back(
        Add("node " + std::to_string(i), {{"", ids[static_cast<size_t>(i) / 2], "part_of", 1}}));
    ASSERT_TRUE(cog_->Reinforce(ctx_, ids[static_cast<size_t>(i) / 3], i % 2 == 0));
  }
  while (searches.load() < 6) std::this_thread::yield();
  // By now at least six searches have finished, so the readers have done real work even when the
  // writer was quick.
  stop = true;
  for (auto& t : readers) t.join();
  ExpectSameAsRows("after the race");
  EXPECT_EQ(cog_->TEST_Graph()->Loads(), 1);
}

TEST_P(CognitionGraphTest, ALargeWalkListsTheRowsAsStored) {
  // A hub with 1,100 spokes, stored directly; edge times in runs of one second, so that equal
  // texts order by id. Large enough that the answer's texts are made on several threads and
  // its nodes are ordered by buckets. Beside it a pair of nodes whose walk takes one edge of
  // all those.
  const models::Time base = std::chrono::time_point_cast<models::Time::duration>(
      std::chrono::system_clock::from_time_t(1767225600));  // 2026-01-01T00:00:00Z
  // With the hub this makes 1,101 nodes, reached in one hop.
  constexpr size_t kSpokes = 1100;
  std::vector<models::CognitiveNode> nodes(kSpokes + 1);
  std::vector<models::CognitiveEdge> edges(kSpokes);
  std::vector<models::CognitiveNode> pair(2);
  models::CognitiveEdge bridge;
  // Direct inserts bypass the store and its change reports. That is fine here because the store
  // that searches is created afterwards and loads what was committed.
  ASSERT_TRUE(database_->Transaction([&](soci::session& s) -> Status {
    for (size_t i = 0; i < nodes.size(); ++i) {
      auto& n = nodes[i];
      n.id = NewUUID();
      n.node_type = i == 0 ? "skill" : "fact";
      n.title = i == 0 ? "hub" : "spoke " + std::to_string(i);
      n.content = "content " + std::to_string(i);
      n.confidence = static_cast<double>(i % 10 + 1) / 10;  // 0 would take the column default
      n.success_count = static_cast<int64_t>(i);
      n.failure_count = static_cast<int64_t>(i % 3);
      n.created_at = base + std::chrono::seconds(i);
      MAVREL_RETURN_IF_ERROR(models::Insert(s, n));
    }
    for (size_t i = 0; i < edges.size(); ++i) {
      auto& e = edges[i];
      e.id = NewUUID();
      // Even edges leave the hub and odd ones enter it: edge 3 runs from nodes[4] to the hub. The
      // walk finds all spokes only if it follows both directions.
      e.source_id = i % 2 == 0 ? nodes[0].id : nodes[i + 1].id;
      e.target_id = i % 2 == 0 ? nodes[i + 1].id : nodes[0].id;
      e.relation = "part_of";
      // Edges 0 to 6 fall in second 0 at 0 to 6 ms, and edge 7 opens second 1. Within a second the
      // walk follows the milliseconds, while the listed edges order by id, so the two orders can
      // differ.
      e.created_at = base + std::chrono::seconds(i / 7) + std::chrono::milliseconds(i % 7);
      MAVREL_RETURN_IF_ERROR(models::Insert(s, e));
    }
    for (size_t i = 0; i < pair.size(); ++i) {
      auto& n = pair[i];
      n.id = NewUUID();
      n.node_type = "fact";
      n.title = i == 0 ? "island" : "islet";
      n.content = "apart";
      n.confidence = 0.5;
      n.created_at = base;
      MAVREL_RETURN_IF_ERROR(models::Insert(s, n));
    }
    bridge.id = NewUUID();
    // The edge points at "island", so the search from there reaches "islet" against its direction.
    bridge.source_id = pair[1].id;
    bridge.target_id = pair[0].id;
    bridge.relation = "near";
    bridge.created_at = base;
    return models::Insert(s, bridge);
  }));
  // Without an embedder the seeds come from keywords, and "hub" occurs in one title and in no
  // content.
  CognitionMemoryPG plain(database_.get(), nullptr, nullptr);
  CognitionContext got = plain.SearchCognition(ctx_, "hub", 1, 1);

  std::vector<CognitionSearchNode> want_nodes;
  for (const auto& n : nodes) want_nodes.push_back(CognitionNodeFromModel(n));
  std::sort(want_nodes.begin(), want_nodes.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<CognitionSearchEdge> want_edges;
  for (const auto& e : edges) want_edges.push_back(CognitionEdgeFromModel(e));
  // Here created_at is the text of the answer, in which edges of the same second are equal, so the
  // id decides among them.
  std::sort(want_edges.begin(), want_edges.end(), [](const auto& a, const auto& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  ASSERT_EQ(got.nodes.size(), want_nodes.size());
  for (size_t i = 0; i < want_nodes.size(); ++i) {
    EXPECT_EQ(ToJSON(got.nodes[i]), ToJSON(want_nodes[i])) << i;
  }
  ASSERT_EQ(got.edges.size(), want_edges.size());
  for (size_t i = 0; i < want_edges.size(); ++i) {
    EXPECT_EQ(ToJSON(got.edges[i]), ToJSON(want_edges[i])) << i;
  }
  // The hub, then the spokes in the order of the hub's edges (creation time, then id).
  std::vector<models::CognitiveEdge> by_time = edges;
  // These are the full times of the rows, which differ for every edge, so the spokes come out in
  // insertion order.
  std::sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  std::vector<std::string> want_ids = {nodes[0].id};
  for (const auto& e : by_time)
    want_ids.push_back(e.source_id == nodes[0].id ? e.target_id : e.source_id);
  EXPECT_EQ(std::vector<std::string>(got.node_ids.begin(), got.node_ids.end()), want_ids);

  // The second hop from "islet" leads back to "island", which was visited already, so it adds
  // neither a node nor a second copy of the edge.
  CognitionContext apart = plain.SearchCognition(ctx_, "island", 1, 2);
  std::vector<CognitionSearchNode> want_pair = {CognitionNodeFromModel(pair[0]),
                                                CognitionNodeFromModel(pair[1])};
  // The ids are generated, so which of the two sorts first changes from run to run.
  if (want_pair[1].id < want_pair[0].id) std::swap(want_pair[0], want_pair[1]);
  ASSERT_EQ(apart.nodes.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(ToJSON(apart.nodes[i]), ToJSON(want_pair[i])) << i;
  ASSERT_EQ(apart.edges.size(), 1u);
  EXPECT_EQ(ToJSON(apart.edges[0]), ToJSON(CognitionEdgeFromModel(bridge)));
}

INSTANTIATE_TEST_SUITE_P(Engines, CognitionGraphTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
