// CognitionGraph: the cognition tables held in memory for the searches of one store. A walk at
// depth 2 over a graph of 10k nodes reaches about 1,500 nodes and 7,500 edges; read from the
// database that is tens of milliseconds per search, from memory well under one.
//
// Of every node it keeps what a search shows or scores (type, title, content, confidence,
// counts, creation time); of every edge its id, ends, relation and creation time (weights,
// flags and chains stay in the database); and per node its edges in the order the walk follows
// them (creation time, then id). Ids are kept as 16 bytes; the rare id or edge end that is no
// UUID keeps its text.
//
// The tables are read at the first search and kept exact by the store's own writes, which
// report each row once it is committed. Every writer of the tables counts its changes in one
// count per database; a graph that finds the count moved past a change it did not apply (a
// write of another store object on the same database, a data reset, an import) reads the
// tables again before its next answer.
//
// Thread safety: safe for concurrent use. Readers share a lock; a change or a load holds it
// alone, so no reader sees a change half applied.
#ifndef MAVREL_MEMORY_COGNITION_GRAPH_H_
#define MAVREL_MEMORY_COGNITION_GRAPH_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/memory/cognition.h"
#include "src/models/memory.h"

namespace mavrel::db {
class Database;
}

namespace mavrel::memory {

class CognitionGraph {
 public:
  explicit CognitionGraph(db::Database* database);
  CognitionGraph(const CognitionGraph&) = delete;
  CognitionGraph& operator=(const CognitionGraph&) = delete;
  ~CognitionGraph();

  // What seed scoring reads of a node.
  struct NodeFacts {
    std::string title;
    std::string node_type;
    double confidence = 0;
  };
  // Per id (canonical text) its node, nullopt when there is none. Error: the tables could not
  // be read.
  Result<std::vector<std::optional<NodeFacts>>> Nodes(const Context& ctx,
                                                      const std::vector<std::string>& ids);

  struct Walk {
    std::vector<CognitionSearchNode> nodes;  // by id
    std::vector<CognitionSearchEdge> edges;  // by created_at text, then id
    std::vector<InlineText> visit_order;
    std::vector<uint8_t> from_start;  // per visit-order entry: 1 for one of the start ids
  };
  // Breadth first from `start` along edges in both directions, `depth` (clamped to 1..5) hops
  // at most: every id reached in the order first listed, the nodes of those that exist, and
  // every edge touching one of them. Error: the tables could not be read.
  Result<Walk> Traverse(const Context& ctx, const std::vector<std::string>& start, int depth);

  // A node row inserted or saved, an edge row inserted, as committed.
  void NodeStored(const models::CognitiveNode& row);
  void EdgeStored(const models::CognitiveEdge& row);

  // The bytes the graph holds (containers and texts), for the benchmark.
  size_t MemoryBytes() const;
  // How often the tables were read.
  int64_t Loads() const { return loads_.load(); }

 private:
  struct Data;

  // Holds the shared lock over a graph that is exact as of the last change it knows of,
  // reading the tables first when needed.
  Result<std::shared_lock<std::shared_mutex>> ReadLocked(const Context& ctx);
  Status Load(const Context& ctx);
  // Counts one change; true when it is the graph's next, so that applying it keeps it exact.
  bool NextChange();

  db::Database* const db_;
  const std::shared_ptr<std::atomic<uint64_t>> changes_;
  mutable std::shared_mutex mu_;
  bool loaded_ = false;  // guarded by mu_
  uint64_t seen_ = 0;    // the change count the graph is exact at; guarded by mu_
  std::unique_ptr<Data> data_;
  std::atomic<int64_t> loads_{0};
};

}  // namespace mavrel::memory

#endif  // MAVREL_MEMORY_COGNITION_GRAPH_H_
