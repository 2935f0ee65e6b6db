/*
 * Checks how cognition memory stores nodes, links them, adjusts them by reinforcement and gathers
 * search context. Nodes enter through Add or AddWithEdges, the stored rows are read back with Node
 * and Edges, and search results are compared with worked numbers and exact text. Tests that need
 * vectors use the fixture's cog_ and must set a text's vector at the fake endpoint before the text
 * is embedded. The others build a CognitionMemoryPG with a null embedder and store over the same
 * database, which leaves explicit edges and keyword search.
 */
#include "src/memory/cognition.h"

#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/uuid.h"
#include "src/db/testing.h"
#include "src/memory/memory_test_support.h"
#include "src/memory/model_test_support.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"

namespace mavrel::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vectorstore::InProcessVectorStore;

constexpr int kCognitionDim = 2;

using testing::UnitAt;

class CognitionTest : public testing::CognitionFixture<kCognitionDim> {
 protected:
  // Title and content of the node embed to the same vector.
  std::string AddAt(const std::string& title, double cos, std::string type = "fact") {
    // Must come before Add, which embeds the text during the call.
    endpoint_->fake->SetEmbedding(title, UnitAt(cos));
    auto id = cog_->Add(ctx_, type, title, title, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    // Gives the next node a later time, so that ordering by creation time is definite.
    clock_.Advance(std::chrono::seconds(1));
    return id ? *id : "";
  }
  std::vector<models::CognitiveEdge> Edges() { return Rows<models::CognitiveEdge>("\"created_at\", \"weight\""); }
  // n is filled inside the callback: when no row has this id the lookup returns early, the
  // expectation fails and the caller gets a default node.
  models::CognitiveNode Node(const std::string& id) {
    models::CognitiveNode n;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(n, models::First<models::CognitiveNode>(s, {.where = "\"id\" = ?", .args = {id}}));
      return OK();
    }));
    return n;
  }
  // Loads the row and writes it back, so fields not named here, strength among them, keep the
  // values loaded. Counters left out of the call are set to 0.
  void SetNode(const std::string& id, double confidence, int64_t successes = 0, int64_t failures = 0) {
    models::CognitiveNode n = Node(id);
    n.confidence = confidence;
    n.success_count = successes;
    n.failure_count = failures;
    EXPECT_TRUE(database_->With([&](soci::session& s) { return models::Update(s, n); }));
  }
};

// With the new node at 1.0, the cos given to each other node is its similarity to the new one:
// 0.95, 0.5 and -0.9. This is why the expected edge weights are the numbers passed to AddAt.
TEST_P(CognitionTest, AutomaticLinksGoToTheThreeNearestTitlesOtherThanItself) {
  const std::string a = AddAt("alpha", 0.95);
  const std::string b = AddAt("beta", 0.5);
  AddAt("gamma", -0.9);  // the farthest: not among the three nearest of the new node
  // The new node's own title is the nearest hit; the links go to the other two.
  const std::string n = AddAt("new", 1.0);
  std::vector<models::CognitiveEdge> mine;
  for (auto& e : Edges()) {
    if (e.source_id == n) mine.push_back(e);
  }
  ASSERT_EQ(mine.size(), 2u);
  std::map<std::string, double> weight;
  for (auto& e : mine) {
    EXPECT_EQ(e.relation, "similar_to");
    weight[e.target_id] = e.weight;
  }
  EXPECT_NEAR(weight[a], 0.95, 1e-6);
  EXPECT_NEAR(weight[b], 0.5, 1e-6);
}

// The first node finds no neighbour, so the second insert makes the one edge. Its weight is the
// raw cosine -0.6, whereas an explicit edge of weight -2 is stored as 0.5.
TEST_P(CognitionTest, AutomaticLinkWeightsAreNotClamped) {
  const std::string far = AddAt("far", -0.6);
  const std::string n = AddAt("near", 1.0);
  auto edges = Edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].source_id, n);
  EXPECT_EQ(edges[0].target_id, far);
  EXPECT_NEAR(edges[0].weight, -0.6, 1e-6);
}

// An empty or nil source stands for the new node; a nil target drops the edge but not the node.
// Explicit weights of 0 or less become 0.5 and those above 1 become 1, so 0.3 stays and 1.7 gives
// 1. A relation is cut to 64 bytes, and a blank one becomes related_to.
TEST_P(CognitionTest, ExplicitEdgesAndLinkNodes) {
  CognitionMemoryPG plain(database_.get(), nullptr, nullptr);  // no vectors: no automatic links
  auto t = plain.Add(ctx_, "fact", "target", "t", std::nullopt);
  ASSERT_TRUE(t);
  struct Case {
    std::string name;
    CognitiveEdgeInput in;
    bool stored;
    std::string relation;
    double weight;
  };
  const std::string rel70(70, 'r');
  const std::vector<Case> cases = {
      {"nil source links the new node", {kNilUUID, *t, "depends_on", 0.3}, true, "depends_on", 0.3},
      {"nil target is dropped", {"", kNilUUID, "x", 0.3}, false, "", 0},
      {"blank relation", {"", *t, "   ", 0.4}, true, "related_to", 0.4},
      {"70-byte relation", {"", *t, rel70, 0.4}, true, std::string(64, 'r'), 0.4},
      {"weight 0", {"", *t, "w0", 0}, true, "w0", 0.5},
      {"weight -2", {"", *t, "wm2", -2}, true, "wm2", 0.5},
      {"weight 1.7", {"", *t, "w17", 1.7}, true, "w17", 1},
  };
  for (const Case& c : cases) {
    auto id = plain.AddWithEdges(ctx_, "fact", c.name, "c", std::nullopt, {c.in});
    ASSERT_TRUE(id) << c.name;
    std::vector<models::CognitiveEdge> mine;
    for (auto& e : Edges()) {
      if (e.source_id == *id) mine.push_back(e);
    }
    if (!c.stored) {
      EXPECT_TRUE(mine.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(mine.size(), 1u) << c.name;
    EXPECT_EQ(mine[0].target_id, *t) << c.name;
    EXPECT_EQ(mine[0].relation, c.relation) << c.name;
    EXPECT_DOUBLE_EQ(mine[0].weight, c.weight) << c.name;
  }

  // Find-or-create keeps the first weight; nil ids store nothing.
  auto s = plain.Add(ctx_, "fact", "source", "s", std::nullopt);
  ASSERT_TRUE(s);
  const size_t before = Edges().size();
  ASSERT_TRUE(plain.LinkNodes(ctx_, *s, *t, "leads_to", 0.2));
  ASSERT_TRUE(plain.LinkNodes(ctx_, *s, *t, "leads_to", 0.9));
  EXPECT_TRUE(plain.LinkNodes(ctx_, kNilUUID, *t, "leads_to", 0.9));
  EXPECT_TRUE(plain.LinkNodes(ctx_, *s, "", "leads_to", 0.9));
  // Nil and empty ids are accepted and do nothing, but malformed text is an error.
  EXPECT_FALSE(plain.LinkNodes(ctx_, "not-a-uuid", *t, "leads_to", 0.9));
  auto edges = Edges();
  ASSERT_EQ(edges.size(), before + 1);
  for (auto& e : edges) {
    if (e.relation == "leads_to") {
      EXPECT_DOUBLE_EQ(e.weight, 0.2);
    }
  }
}

// Node t exists, so the single edge also shows that no automatic link was made without a ready
// store. The explicit edge needs the database alone.
TEST_P(CognitionTest, NodeWithoutReadyStoreKeepsItsEdgesAndStaysUnsynced) {
  InProcessVectorStore closed(kCognitionDim);  // never connected: not ready
  CognitionMemoryPG cog(database_.get(), embed_.get(), &closed);
  auto t = cog.Add(ctx_, "fact", "t", "t", std::nullopt);
  ASSERT_TRUE(t);
  auto n = cog.AddWithEdges(ctx_, "fact", std::string(600, 'x'), "c", std::nullopt, {{"", *t, "part_of", 0.5}});
  ASSERT_TRUE(n);
  EXPECT_EQ(Node(*n).title, std::string(500, 'x'));
  EXPECT_FALSE(Node(*n).vector_synced);
  auto edges = Edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].relation, "part_of");
}

TEST_P(CognitionTest, TitleCutsOnACharacterBoundary) {
  std::string title;
  while (title.size() < 600) title += "知";  // 3 bytes each
  const std::string id = AddAt(title, 0.3);
  // The limit of 500 bytes falls inside a character: 166 characters take 498 bytes and the 167th
  // would end at 501, so the cut goes back to 498.
  EXPECT_EQ(Node(id).title, std::string(title, 0, 498));
}

TEST_P(CognitionTest, UnconfiguredEmbedderLogsAndFallsBackToKeywords) {
  settings_->Set("memory.embedding.api_base", "");  // unconfigured: empty vectors, no error
  CognitionMemoryPG& cog = *cog_;
  testing::LogCapture logs;
  auto id = cog.Add(ctx_, "fact", "keyword title", "body", std::nullopt);
  ASSERT_TRUE(id);
  EXPECT_THAT(logs.Text(), HasSubstr("cognition.embedding_failed"));
  EXPECT_FALSE(Node(*id).vector_synced);
  EXPECT_TRUE(Edges().empty());
  // Similarity search has no keyword fallback: without a query vector it succeeds with an empty
  // list. SearchCognition does fall back and finds the node.
  auto similar = cog.SearchSimilarNodes(ctx_, "keyword title", 3, "");
  ASSERT_TRUE(similar);
  EXPECT_TRUE(similar->empty());
  CognitionContext got = cog.SearchCognition(ctx_, "keyword", 5, 2);
  ASSERT_EQ(got.seed_node_ids.size(), 1u);
  EXPECT_EQ(got.seed_node_ids[0], *id);
  // Keyword scores fit 0.25 + 0.5 * confidence; a new node has confidence 0.5, hence 0.25 + 0.25 =
  // 0.5.
  EXPECT_DOUBLE_EQ(got.seed_scores[*id].score, 0.5);
}

// The expected numbers fit these rules: success moves confidence by 0.08 of its distance to 1,
// failure multiplies it by 0.96, and strength is (successes + 0.5) / (successes + failures + 1).
// Success then failure gives 0.5 + 0.08 * 0.5 = 0.54, then 0.54 * 0.96 = 0.5184. With 2 successes
// and 5 failures strength is 2.5 / 8 = 0.3125.
TEST_P(CognitionTest, ReinforceNumbers) {
  struct Case {
    std::string name;
    double confidence;
    int64_t successes, failures;
    std::vector<bool> steps;
    double want_confidence, want_strength;
  };
  const std::vector<Case> cases = {
      {"one success", 0.5, 0, 0, {true}, 0.54, 0.75},
      {"success then failure", 0.5, 0, 0, {true, false}, 0.5184, 0.5},
      {"three successes", 0.5, 0, 0, {true, true, true}, 0.610656, 0.875},
      {"confidence 1 on success", 1, 0, 0, {true}, 1, 0.75},
      {"confidence 1 on failure", 1, 0, 0, {false}, 0.96, 0.25},
      {"2 successes 5 failures", 0.5, 2, 4, {false}, 0.48, 0.3125},
  };
  CognitionMemoryPG plain(database_.get(), nullptr, nullptr);
  for (const Case& c : cases) {
    auto id = plain.Add(ctx_, "fact", c.name, "c", std::nullopt);
    ASSERT_TRUE(id);
    SetNode(*id, c.confidence, c.successes, c.failures);
    for (bool s : c.steps) ASSERT_TRUE(plain.Reinforce(ctx_, *id, s)) << c.name;
    models::CognitiveNode n = Node(*id);
    EXPECT_NEAR(n.confidence, c.want_confidence, 1e-9) << c.name;
    EXPECT_NEAR(n.strength, c.want_strength, 1e-9) << c.name;
  }
  Status missing = plain.Reinforce(ctx_, NewUUID(), true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), db::kRecordNotFound));
}

// Eight workers make 50 calls each, 400 in all. The parity of w + i gives each worker 25 successes
// and 25 failures, hence 200 and 200. If one worker's update overwrote another's, the totals would
// be lower.
TEST_P(CognitionTest, ConcurrentReinforcementsOfOneNodeAddUp) {
  auto id = cog_->Add(ctx_, "fact", "busy", "c", std::nullopt);
  ASSERT_TRUE(id);
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // A store object per worker, as the facade's reloads give different ones.
      CognitionMemoryPG own(database_.get(), nullptr, nullptr);
      for (int i = 0; i < 50; ++i) {
        if (!own.Reinforce(ctx_, *id, (w + i) % 2 == 0)) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  models::CognitiveNode n = Node(*id);
  EXPECT_EQ(n.success_count, 200);
  EXPECT_EQ(n.failure_count, 200);
}

// The numbers fit a weight of 0.8 for content and 0.2 for title: 0.8 * 0.9 + 0.2 * 0.5 = 0.82. The
// score then adds 0.8 * 0.82 = 0.656 and 0.2 * 0.5 = 0.1 for confidence, which gives 0.756.
TEST_P(CognitionTest, VectorSeedScores) {
  // Content at 0.9 to the query, title at 0.5.
  endpoint_->fake->SetEmbedding("query", UnitAt(1));
  endpoint_->fake->SetEmbedding("node content", UnitAt(0.9));
  endpoint_->fake->SetEmbedding("node title", UnitAt(0.5));
  auto id = cog_->Add(ctx_, "concept", "node title", "node content", std::nullopt);
  ASSERT_TRUE(id);
  CognitionContext got = cog_->SearchCognition(ctx_, "query", 5, 2);
  ASSERT_EQ(got.seed_node_ids, std::vector<std::string>{*id});
  const CognitionSeedScore& s = got.seed_scores[*id];
  EXPECT_NEAR(s.similarity, 0.82, 1e-6);
  EXPECT_NEAR(s.score, 0.756, 1e-6);
  EXPECT_NEAR(s.confidence_score, 0.5, 1e-9);
  EXPECT_NEAR(s.score_breakdown.at("similarity_component"), 0.656, 1e-6);
  EXPECT_NEAR(s.score_breakdown.at("confidence_component"), 0.1, 1e-9);
  EXPECT_EQ(s.score_breakdown.at("rerank_component"), 0);
  ASSERT_FALSE(got.context_lines.empty());
  EXPECT_EQ(got.context_lines[0], "核心概念: [concept] node title (score=0.756, conf=0.50)");
}

// Without vectors the score is 0.75 at confidence 1 and 0.25 at confidence 0, and the
// confidence_component is 0.2 * confidence. The upper-case query finding lower-case titles shows
// that matching ignores case.
TEST_P(CognitionTest, KeywordSeedScoresFollowConfidence) {
  CognitionMemoryPG plain(database_.get(), nullptr, nullptr);
  auto sure = plain.Add(ctx_, "fact", "apple sure", "x", std::nullopt);
  auto unsure = plain.Add(ctx_, "fact", "apple unsure", "x", std::nullopt);
  ASSERT_TRUE(sure && unsure);
  SetNode(*sure, 1);
  SetNode(*unsure, 0);
  CognitionContext got = plain.SearchCognition(ctx_, "APPLE", 5, 1);
  ASSERT_EQ(got.seed_scores.size(), 2u);
  EXPECT_DOUBLE_EQ(got.seed_scores[*sure].score, 0.75);
  EXPECT_DOUBLE_EQ(got.seed_scores[*sure].score_breakdown["confidence_component"], 0.2);
  EXPECT_DOUBLE_EQ(got.seed_scores[*unsure].score, 0.25);
  EXPECT_DOUBLE_EQ(got.seed_scores[*unsure].score_breakdown["confidence_component"], 0);
  // One-byte words match every node; the topK strongest come back.
  SetNode(*sure, 1, 0, 0);
  CognitionContext all = plain.SearchCognition(ctx_, "a b", 1, 1);
  EXPECT_EQ(all.seed_node_ids.size(), 1u);
}

// On the line a node's index is its distance from n0. Depth d reaches n0 to nd, which is d + 1
// nodes, and also returns the edge from nd to the next node: depth 2 gives 3 nodes and 3 edges,
// the third one leading to n3.
TEST_P(CognitionTest, DepthClampsAndBothEdgeDirections) {
  CognitionMemoryPG plain(database_.get(), nullptr, nullptr, {.clock = &clock_});
  // A line n0 - n1 - ... - n7, edges alternating in direction.
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto id = plain.Add(ctx_, "fact", i == 0 ? "start" : "n" + std::to_string(i), "c", std::nullopt);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  for (int i = 0; i + 1 < 8; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    // Edges run n0 to n1, n2 to n1, n2 to n3 and so on; a walk along outgoing edges alone would
    // stop at n1.
    const bool forward = i % 2 == 0;
    ASSERT_TRUE(plain.LinkNodes(ctx_, forward ? ids[i] : ids[i + 1], forward ? ids[i + 1] : ids[i],
                                forward ? "leads_to" : "part_of", 1));
  }
  struct Case {
    int depth;
    size_t reached;
    size_t edges;
  };
  // Depth 0 is 2, 9 is 5; the edges hold those of the last ring to nodes not reached.
  for (const Case& c : std::vector<Case>{{0, 3, 3}, {1, 2, 2}, {2, 3, 3}, {9, 6, 6}, {5, 6, 6}}) {
    CognitionContext got = plain.SearchCognition(ctx_, "start", 1, c.depth);
    EXPECT_EQ(got.node_ids.size(), c.reached) << c.depth;
    EXPECT_EQ(got.nodes.size(), c.reached) << c.depth;
    EXPECT_EQ(got.edges.size(), c.edges) << c.depth;
    ASSERT_FALSE(got.node_ids.empty());
    EXPECT_EQ(got.node_ids[0], ids[0]);
    for (size_t i = 0; i < got.node_ids.size(); ++i) EXPECT_EQ(got.node_ids[i], ids[i]) << c.depth;
  }
}

// The text is capped while the data is not: content is cut to 240 bytes, and 8 related concepts
// and 12 relations are printed, but all 20 edges and 21 nodes are returned.
TEST_P(CognitionTest, GoldenContextLinesWithCaps) {
  CognitionMemoryPG plain(database_.get(), nullptr, nullptr, {.clock = &clock_});
  auto hub = plain.Add(ctx_, "skill", "hub", std::string(300, 'h'), std::nullopt);
  ASSERT_TRUE(hub);
  std::vector<std::string> spokes;
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    auto s = plain.Add(ctx_, "fact", "spoke" + std::to_string(i), "c", std::nullopt);
    ASSERT_TRUE(s);
    spokes.push_back(*s);
    ASSERT_TRUE(plain.LinkNodes(ctx_, *hub, *s, "part_of", 1));
  }
  CognitionContext got = plain.SearchCognition(ctx_, "hub", 1, 1);
  std::vector<std::string> want = {"核心概念: [skill] hub (score=0.500, conf=0.50)",
                                   "- " + std::string(240, 'h')};
  for (int i = 0; i < 8; ++i) want.push_back("相关概念: [fact] spoke" + std::to_string(i));
  for (int i = 0; i < 12; ++i) want.push_back("关系: hub --[part_of]--> spoke" + std::to_string(i));
  EXPECT_EQ(got.context_lines, want);
  EXPECT_EQ(got.edges.size(), 20u);
  EXPECT_EQ(got.nodes.size(), 21u);
  EXPECT_EQ(got.node_ids.size(), 21u);
  // nodes is sorted by id, and strictly rising ids also rule out duplicates; edges, checked next,
  // follow the order of creation instead.
  for (size_t i = 1; i < got.nodes.size(); ++i) EXPECT_LT(got.nodes[i - 1].id, got.nodes[i].id);
  for (size_t i = 0; i < got.edges.size(); ++i) {
    EXPECT_EQ(got.edges[i].target_node_id, spokes[i]);
    EXPECT_FALSE(got.edges[i].created_at.empty());
  }
  EXPECT_TRUE(got.nodes[0].metadata.empty());
  EXPECT_FALSE(ToJSON(got.nodes[0]).contains("metadata"));
}

// In the triangle each neighbour of a seed is itself a seed, already listed as a core concept, so
// no line repeats it as related.
TEST_P(CognitionTest, SeedsJoinedToEachOtherListNoRelatedLines) {
  CognitionMemoryPG plain(database_.get(), nullptr, nullptr, {.clock = &clock_});
  std::vector<std::string> ids;
  for (const char* t : {"tri one", "tri two", "tri three"}) {
    auto id = plain.Add(ctx_, "fact", t, "", std::nullopt);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  ASSERT_TRUE(plain.LinkNodes(ctx_, ids[0], ids[1], "r", 1));
  ASSERT_TRUE(plain.LinkNodes(ctx_, ids[1], ids[2], "r", 1));
  ASSERT_TRUE(plain.LinkNodes(ctx_, ids[2], ids[0], "r", 1));
  CognitionContext got = plain.SearchCognition(ctx_, "tri", 5, 2);
  int core = 0, related = 0;
  for (const auto& l : got.context_lines) {
    core += l.starts_with("核心概念") ? 1 : 0;
    related += l.starts_with("相关概念") ? 1 : 0;
  }
  EXPECT_EQ(core, 3);
  EXPECT_EQ(related, 0);
}

// The filter is trimmed, and a quote inside it is matched as an ordinary character. The node
// "other" is nearer at 0.9 than "quoted" at 0.8, so the filter and not the ranking picks the
// result. A blank filter lets both types through.
TEST_P(CognitionTest, TypeFilterWithAQuoteMatches) {
  const std::string quoted = AddAt("quoted", 0.8, "odd\"type");
  AddAt("other", 0.9, "fact");
  endpoint_->fake->SetEmbedding("probe", UnitAt(1));
  auto hits = cog_->SearchSimilarNodes(ctx_, "probe", 5, "  odd\"type ");
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, quoted);
  EXPECT_EQ((*hits)[0].node_type, "odd\"type");
  auto any = cog_->SearchSimilarNodes(ctx_, "probe", 5, " ");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->size(), 2u);
}

TEST_P(CognitionTest, DeletedNodeIsNoSeed) {
  endpoint_->fake->SetEmbedding("lookup", UnitAt(1));
  const std::string gone = AddAt("vanished", 0.99);
  // Deletes the row straight in the database, past cog_, so the vectors written by AddAt stay
  // behind. The search must drop a hit whose node no longer exists.
  ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Delete<models::CognitiveNode>(s, {.where = "\"id\" = ?", .args = {gone}}));
    (void)n;
    return OK();
  }));
  // No hit remains: the keyword search runs and finds nothing for this word.
  CognitionContext got = cog_->SearchCognition(ctx_, "lookup", 5, 2);
  EXPECT_TRUE(got.seed_node_ids.empty());
  EXPECT_TRUE(got.context_lines.empty());
}

// GoogleTest runs a TEST_P for the parameters instantiated here; the generator puts the engine
// into the test name, so a failure tells which engine it concerns.
INSTANTIATE_TEST_SUITE_P(Engines, CognitionTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
