// NodeCache: per chain, the chain's whole list of visible nodes in memory, so that the chain
// store answers the frequent "all visible nodes" read without scanning rows. The database stays
// the truth: the cache holds only what the store put into it or added after a commit.
//
// Each chain entry carries a generation that moves on every add, removal, patch and
// invalidation. A reader that fills the cache from a database read takes the generation before
// the read and fills with PutVisibleNodesIfUnchanged, which refuses the list when anything moved
// meanwhile; AddNode inserts by sequence, so an append whose AddNode runs after such a fill still
// lands in its place. Together they keep appended nodes from going missing in a cached list.
//
// Implementations are safe for concurrent use. Lists are copied in, and copied out except by
// ShareVisibleNodes, which hands out a view of the cached nodes themselves: a reader of a long
// chain then pays for no copy, and the cache never changes a node that a view still shows.
#ifndef MAVREL_CONTEXT_NODE_CACHE_H_
#define MAVREL_CONTEXT_NODE_CACHE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/context/chain_node.h"

namespace mavrel::context {

// A cached list: `loaded` false means the cache knows nothing of the chain (no list).
struct CachedNodes {
  std::vector<Node> nodes;
  bool loaded = false;
};

// A read-only view of nodes that nothing changes, moves or frees while the view (or a copy of
// it) lives; copying a view copies no node. A view either shares a list kept elsewhere (the
// node cache's) or owns one of its own.
class SharedNodes {
 public:
  SharedNodes() = default;
  explicit SharedNodes(std::vector<Node> nodes);
  // Views `nodes`, which `owner` keeps alive and unchanged.
  SharedNodes(std::shared_ptr<const void> owner, std::span<const Node> nodes)
      : owner_(std::move(owner)), nodes_(nodes) {}

  std::span<const Node> view() const { return nodes_; }
  // Converts where a span is wanted, as a string does to a string_view.
  operator std::span<const Node>() const { return nodes_; }
  size_t size() const { return nodes_.size(); }
  bool empty() const { return nodes_.empty(); }
  const Node& operator[](size_t i) const { return nodes_[i]; }
  auto begin() const { return nodes_.begin(); }
  auto end() const { return nodes_.end(); }
  // A list of the viewed nodes that the caller owns.
  std::vector<Node> Copy() const { return {nodes_.begin(), nodes_.end()}; }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const Node> nodes_;
};

// A shared list: `loaded` false means the cache knows nothing of the chain (no list).
struct SharedCachedNodes {
  SharedNodes nodes;
  bool loaded = false;
};

// A cached node count: `known` false when no count was set (a count of 0 is not known).
struct CachedCount {
  int64_t count = 0;
  bool known = false;
};

class NodeCache {
 public:
  virtual ~NodeCache() = default;

  // Adds a visible node to a loaded list at its place by sequence; ignores compressed nodes and
  // an id already present. A list that is not loaded stays so.
  virtual Status AddNode(const Context& ctx, const std::string& chain_id, const Node& node) = 0;
  virtual Result<CachedCount> GetNodeCount(const Context& ctx, const std::string& chain_id) = 0;
  // The last n nodes of a loaded list.
  virtual Result<CachedNodes> GetRecentNodes(const Context& ctx, const std::string& chain_id,
                                             int n) = 0;
  // Nodes of a loaded list with sequence above after_seq, at most limit (no limit when <= 0).
  virtual Result<CachedNodes> GetVisibleNodes(const Context& ctx, const std::string& chain_id,
                                              int64_t after_seq, int limit) = 0;
  // The nodes GetVisibleNodes returns, shared instead of copied.
  virtual Result<SharedCachedNodes> ShareVisibleNodes(const Context& ctx,
                                                      const std::string& chain_id,
                                                      int64_t after_seq, int limit) = 0;
  virtual Status InvalidateVisible(const Context& ctx, const std::string& chain_id) = 0;
  virtual Status PutMeta(const Context& ctx, const std::string& chain_id, int64_t count,
                         int64_t last_seq) = 0;
  // Makes `nodes` the chain's loaded list unconditionally.
  virtual Status PutVisibleNodes(const Context& ctx, const std::string& chain_id,
                                 const std::vector<Node>& nodes) = 0;
  virtual Status RemoveChain(const Context& ctx, const std::string& chain_id) = 0;
  // Drops the given ids from a loaded list.
  virtual Status RemoveNodes(const Context& ctx, const std::string& chain_id,
                             const std::vector<std::string>& node_ids) = 0;
  virtual Status Stop() = 0;

  // The chain's current generation; take it before a database read meant to fill the cache.
  virtual Result<uint64_t> Generation(const Context& ctx, const std::string& chain_id) = 0;
  // Makes `nodes` the loaded list only when the chain's generation is still `generation`;
  // reports whether it did.
  virtual Result<bool> PutVisibleNodesIfUnchanged(const Context& ctx, const std::string& chain_id,
                                                  const std::vector<Node>& nodes,
                                                  uint64_t generation) = 0;
  // Sets the importance of cached nodes by sequence (new scores written to the rows by the
  // importance assessor); sequences not in a loaded list are ignored.
  virtual Status PatchImportance(const Context& ctx, const std::string& chain_id,
                                 const std::map<int64_t, double>& scores) = 0;
};

// The most nodes the in-process cache holds by default, all chains together.
inline constexpr size_t kDefaultNodeCacheMaxNodes = 20000;

// The in-process cache: empty at start, nothing saved. It holds at most `max_nodes` nodes (at
// least 1): past that, the lists read least recently are dropped whole, and their chains are
// read from the database again (a chain with more visible nodes than that is not kept).
std::shared_ptr<NodeCache> NewInProcessNodeCache(size_t max_nodes = kDefaultNodeCacheMaxNodes);

}  // namespace mavrel::context

#endif  // MAVREL_CONTEXT_NODE_CACHE_H_
