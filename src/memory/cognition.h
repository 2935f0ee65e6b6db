// CognitionMemoryPG: the cognition graph, the agent's reusable knowledge. Typed nodes (title,
// content, confidence, strength, success and failure counts) in "cognitive_nodes", directed
// named edges in "cognitive_edges", and per node one entity of "mavrel_cognition_nodes" with a
// content and a title vector so that nodes can be found by meaning. A new node is linked
// automatically ("similar_to") to the nodes with the three nearest titles.
//
// SearchCognition turns a query into seeds (by vectors, else by keywords in the database),
// walks the graph breadth-first from them in both edge directions and returns the reached
// nodes and edges with ready prompt lines. Seed rows, the walk and its results are served by
// an in-memory copy of the two tables (CognitionGraph), read at the first search and kept
// exact by this store's writes; a change of the tables by anything else is noticed through
// the database's change count (see CognitionTablesChanged) and the copy is read again.
//
// Thread safety: safe for concurrent use. Reinforcements of one node id take turns (a
// read-modify-write of the row), across every store object of the process.
// The collaborators are not owned, may be absent (nullptr) and must outlive the store.
#ifndef MAVREL_MEMORY_COGNITION_H_
#define MAVREL_MEMORY_COGNITION_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/uuid.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/inline_text.h"
#include "src/base/work_pool.h"
#include "src/logging/logging.h"
#include "src/memory/embedding.h"
#include "src/memory/vectorstore/vector_store.h"
#include "src/models/memory.h"

namespace mavrel::db {
class Database;
}

namespace mavrel::memory {

using mavrel::kNilUUID;
inline constexpr char kRelationSimilarTo[] = "similar_to";
inline constexpr char kRelationRelatedTo[] = "related_to";

// An explicit edge for AddWithEdges. A source that is empty or the nil UUID stands for the node
// being added; an empty or nil target makes the entry ignored.
struct CognitiveEdgeInput {
  std::string source_id;
  std::string target_id;
  std::string relation;  // trimmed; empty becomes "related_to"; cut to 64 bytes
  double weight = 0;     // 0 or less becomes 0.5; then clamped to 0..1
};

// One hit of a title or content similarity search.
struct CognitionHit {
  std::string id;
  std::string title;
  std::string node_type;
  double similarity = 0;  // cosine similarity, higher is closer
};

struct CognitionSeedScore {
  double score = 0;
  double similarity = 0;
  double confidence_score = 0;
  // "similarity_component", "confidence_component", "rerank_component"
  std::map<std::string, double> score_breakdown;
};

// Ids and times are InlineText: a walk's answer holds thousands of them.
struct CognitionSearchNode {
  InlineText id;
  std::string node_type;
  std::string title;
  std::string content;
  InlineText event_time;  // RFC 3339, whole seconds; "" when unset
  int64_t success_count = 0;
  int64_t failure_count = 0;
  double confidence_score = 0;
  InlineText last_accessed_at;  // always empty
  // Always empty: null, which reads as an empty map and costs no allocation per node.
  nlohmann::json metadata;
};

struct CognitionSearchEdge {
  InlineText id;
  InlineText source_node_id;
  InlineText target_node_id;
  InlineText relation_name;
  InlineText created_at;  // RFC 3339, whole seconds; "" when unset
};

struct CognitionContext {
  std::vector<std::string> context_lines;
  std::vector<InlineText> node_ids;        // seeds, then every other id reached, each once
  std::vector<std::string> seed_node_ids;  // in seed order
  std::map<std::string, CognitionSeedScore> seed_scores;
  std::vector<CognitionSearchNode> nodes;  // by id
  std::vector<CognitionSearchEdge> edges;  // by created_at text, then id
};

// JSON forms with the keys of the records, in declared order ("event_time",
// "last_accessed_at", "metadata" and "created_at" left out when empty).
nlohmann::ordered_json ToJSON(const CognitionSeedScore& s);
nlohmann::ordered_json ToJSON(const CognitionSearchNode& n);
nlohmann::ordered_json ToJSON(const CognitionSearchEdge& e);

struct CognitionOptions {
  Clock* clock = nullptr;  // nullptr: the real clock
};

class CognitionGraph;

class CognitionMemoryPG {
 public:
  CognitionMemoryPG(db::Database* database, EmbeddingService* embedder,
                    vectorstore::VectorStore* store, CognitionOptions options = {});
  CognitionMemoryPG(const CognitionMemoryPG&) = delete;
  CognitionMemoryPG& operator=(const CognitionMemoryPG&) = delete;
  ~CognitionMemoryPG();

  // AddWithEdges without explicit edges.
  Result<std::string> Add(const Context& ctx, std::string_view node_type, std::string_view title,
                          std::string_view content, std::optional<std::string> source_chain_id);
  // Inserts a node (title cut to 500 bytes), writes its vectors, links it to the nodes of the
  // three nearest titles and stores the explicit edges. Only the insert can fail the call;
  // vector and edge failures are logged or ignored. Returns the node id.
  Result<std::string> AddWithEdges(const Context& ctx, std::string_view node_type,
                                   std::string_view title, std::string_view content,
                                   std::optional<std::string> source_chain_id,
                                   const std::vector<CognitiveEdgeInput>& edges);
  // Stores one edge unless an edge with the same source, target and relation exists (which
  // keeps its weight). A nil or empty id stores nothing and succeeds; any other id that is no
  // UUID is refused. On the vector database the edge's record copy is written too; its failure
  // is returned, the edge then stays stored and unsynced.
  Status LinkNodes(const Context& ctx, std::string_view source_id, std::string_view target_id,
                   std::string_view relation, double weight);
  // Records one success or failure of a node: counts, confidence and strength move, the row is
  // saved whole. An id without a row fails with the storage layer's record-not-found error.
  // On the vector database the row's record copy follows; a failed copy is logged and leaves
  // the row unsynced.
  Status Reinforce(const Context& ctx, std::string_view node_id, bool success);

  // Never fails: every failure inside gives fewer or no results. top_k ≤ 0 means 5,
  // max_depth ≤ 0 means 2 (at most 5).
  CognitionContext SearchCognition(const Context& ctx, std::string_view query, int top_k,
                                   int max_depth);
  // The nodes whose title vectors are nearest to `text`, optionally of one node type (honoured
  // by stores that apply filters). Without vectors an empty list; the error is the search's.
  Result<std::vector<CognitionHit>> SearchSimilarNodes(const Context& ctx, std::string_view text,
                                                       int top_k, std::string_view node_type);

  // The in-memory tables of the searches (null without a database), for tests and benchmarks.
  const CognitionGraph* TEST_Graph() const { return graph_.get(); }

 private:
  struct Seed {
    CognitionHit hit;
    CognitionSeedScore score;
  };
  // A node the vector searches found, with the weighted similarities of its hits summed.
  struct MergedSeed {
    std::string id;
    double similarity = 0;
  };

  bool VecReady() const;
  void UpsertNodeVector(const Context& ctx, const models::CognitiveNode& node);
  Status StoreEdge(const Context& ctx, models::CognitiveEdge& edge);
  Status FindOrCreateEdge(const Context& ctx, models::CognitiveEdge& edge);
  Status SyncEdgePayload(const Context& ctx, models::CognitiveEdge& edge);
  std::vector<CognitionHit> FindTopNSimilarNodes(const Context& ctx, std::string_view text,
                                                 std::string_view vector_field, int n);
  std::vector<Seed> SeedListFromMerged(const Context& ctx, std::vector<MergedSeed> merged);
  std::vector<Seed> KeywordSeedScores(const Context& ctx, std::string_view query, int limit);
  CognitionContext WalkGraph(const Context& ctx, std::vector<Seed> seeds, int depth);

  db::Database* const db_;
  EmbeddingService* const embedder_;
  vectorstore::VectorStore* const store_;
  Clock* const clock_;
  const logging::Logger log_;
  // The tables in memory for the searches; null without a database.
  const std::unique_ptr<CognitionGraph> graph_;
  // The title search of a recall beside its content search.
  WorkPool searches_{1};
};

// Tells the searches of every store over `database` that rows of cognitive_nodes or
// cognitive_edges changed other than through a store (a data reset, an import): each reads the
// tables again before its next answer. Call once the change is committed (or has failed half
// way).
void CognitionTablesChanged(const db::Database* database);

// A time as the search records show it: RFC 3339 in whole seconds, "" when unset.
std::string CognitionTimeText(models::Time t);

// A CognitionSearchNode / CognitionSearchEdge from its row.
CognitionSearchNode CognitionNodeFromModel(const models::CognitiveNode& n);
CognitionSearchEdge CognitionEdgeFromModel(const models::CognitiveEdge& e);

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_COGNITION_H_
