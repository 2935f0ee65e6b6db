// ChainManager: the chain store. Keeps thought chains (table chains) and their nodes (table
// chain_nodes) and is the only writer of nodes. Sequences are handed out inside each append's
// transaction by one atomic update of the chain row, so concurrent appends to one chain get
// distinct, gap-free sequences in commit order. The all-visible read is served from an optional
// NodeCache once loaded.
//
// Thread-safe. Concurrent appends are committed in groups: a thread of the manager commits the
// appends queued at that moment (a few at most) in one transaction, with one counter update per
// chain, while their callers wait for their result; the priority chain's appends are committed
// by their own callers. When the database refuses one append of a group, each is committed
// again on its own so that only that one fails. No other lock is held around database work.
// The database handle must outlive the manager; the cache is shared with the composition root.
//
// Every node list returned is in ascending sequence order. Ids are UUID texts in any accepted
// form; an id that is not a UUID names no row. Limits of 0 or less mean 500.
#ifndef MAVREL_CONTEXT_CHAIN_STORE_H_
#define MAVREL_CONTEXT_CHAIN_STORE_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/context/chain_node.h"
#include "src/context/node_cache.h"
#include "src/context/owed.h"
#include "src/db/database.h"
#include "src/models/chain.h"

namespace mavrel::spine {
class EventBus;
}

namespace mavrel::context {

// Refusals of DeleteChain, recognised with Is().
inline const Error kChainNotFound{"chain not found"};
inline const Error kMainChainCannotBeDeleted{"main chain cannot be deleted"};
inline const Error kChainHasChildren{"chain has child chains"};

// Announces an appended node; an error is only logged.
using NodePublisher = std::function<Status(const Context&, const Node&)>;

// The publisher that puts each node on `bus` as "agent.chain.node.appended"; a null bus
// publishes nothing. The bus must outlive the publisher.
NodePublisher NodeEventPublisher(spine::EventBus* bus);

class ChainManager {
 public:
  // `cache` may be null (no caching); `clock` (may be null: real time) stamps new rows.
  ChainManager(db::Database* db, std::shared_ptr<NodeCache> cache, const Clock* clock = nullptr);

  // Waits for the appends queued then to be committed.
  ~ChainManager();

  ChainManager(const ChainManager&) = delete;
  ChainManager& operator=(const ChainManager&) = delete;

  void SetEventPublisher(NodePublisher publisher);
  // Appends to this chain (the main chain) commit ahead of other chains' queued appends, in
  // a group of their own, so that many busy chains do not delay it; empty: none. The order of
  // one chain's appends is unchanged.
  void SetPriorityChain(const std::string& chain_id);
  // Appends waiting for their group's commit, and whether a group is committing (for tests).
  size_t queued_appends() const;
  bool committing_appends() const;

  // Errors: "create chain: %w".
  Result<models::Chain> CreateChain(const Context& ctx, const CreateChainRequest& req);
  // db::kRecordNotFound when there is no such chain.
  Result<models::Chain> GetChain(const Context& ctx, const std::string& chain_id);
  // The first main chain by id; db::kRecordNotFound when there is none.
  Result<models::Chain> GetMainChain(const Context& ctx);
  // Newest first; only chains of that status when it is not empty.
  Result<std::vector<models::Chain>> ListChains(const Context& ctx, const std::string& status);
  // Oldest first.
  Result<std::vector<models::Chain>> ListChildChains(const Context& ctx,
                                                     const std::string& parent_id);
  // No error when no chain matches.
  Status SetStatus(const Context& ctx, const std::string& chain_id, const std::string& status);
  Status SetPurpose(const Context& ctx, const std::string& chain_id, const std::string& purpose);

  // Stores a node at the chain's next sequence and returns it as stored. Fails with
  // db::kRecordNotFound (inserting nothing) when the chain does not exist; "marshal content: %w"
  // and "marshal metadata: %w" before anything is written. The cache and the publisher see the
  // node only after the commit. A context that has ended by the time the append's group is
  // committed fails the append with its error; once the commit has begun it runs to the end.
  // A failure of the database itself (not of the input, a missing chain or the caller's
  // cancellation) keeps its text and is recognised by IsStoreUnavailable.
  Result<Node> AppendNode(const Context& ctx, const AppendNodeRequest& req);
  // Whether the store can write now: one write on the chain's row that changes nothing. Its
  // failure is recognised as AppendNode's is.
  Status CheckWritable(const Context& ctx, const std::string& chain_id);

  Result<std::vector<Node>> GetVisibleNodes(const Context& ctx, const std::string& chain_id,
                                            int64_t after_seq, int limit);
  // The same nodes, shared with the node cache when it holds the chain's list (no node is
  // copied), else read as GetVisibleNodes reads them.
  Result<SharedNodes> GetVisibleNodesShared(const Context& ctx, const std::string& chain_id,
                                            int64_t after_seq, int limit);
  Result<std::vector<Node>> GetLatestVisibleNodes(const Context& ctx, const std::string& chain_id,
                                                  int limit);
  Result<std::vector<Node>> GetLatestRawNodes(const Context& ctx, const std::string& chain_id,
                                              int limit);
  Result<std::vector<Node>> GetRawNodes(const Context& ctx, const std::string& chain_id,
                                        int64_t after_seq, int limit);
  // The newest nodes with sequence at most `sequence`.
  Result<std::vector<Node>> GetRawNodesBefore(const Context& ctx, const std::string& chain_id,
                                              int64_t sequence, int limit);
  Result<Node> GetNode(const Context& ctx, const std::string& node_id);
  Result<int64_t> GetNodeCount(const Context& ctx, const std::string& chain_id);
  Result<int64_t> GetLastSequence(const Context& ctx, const std::string& chain_id);
  // 0 when the chain has no node of that type.
  Result<int64_t> GetLatestNodeSequence(const Context& ctx, const std::string& chain_id,
                                        const std::string& node_type);

  // Marks the nodes compressed (by the summary node) and drops the chain's cached list.
  Status MarkNodesCompressed(const Context& ctx, const std::string& chain_id,
                             const std::vector<std::string>& node_ids,
                             const std::string& summary_node_id);
  Status MarkNodesCompressedWithoutSummary(const Context& ctx, const std::string& chain_id,
                                           const std::vector<std::string>& node_ids);

  // What the chain owes (see owed.h): read from the whole chain, folded nodes included, the
  // first time it is asked for, and brought up to date by every append since.
  Result<OwedSnapshot> Owed(const Context& ctx, const std::string& chain_id);

  // Brings importance scores written to the rows elsewhere (by sequence) into the cached list.
  void RefreshCachedImportance(const Context& ctx, const std::string& chain_id,
                               const std::map<int64_t, double>& scores);

  // Deletes a child chain with its nodes, call logs, learning state, sensory entries and routes,
  // and detaches the memories and persona versions made from it, in one transaction. Refusals:
  // kChainNotFound, kMainChainCannotBeDeleted, kChainHasChildren ("chain has child chains: N").
  // On failure nothing changes and the result is all zeros.
  Result<DeleteChainResult> DeleteChain(const Context& ctx, const std::string& chain_id);

 private:
  struct PendingAppend;
  // Writes one text column of a chain's row (no error when no chain matches).
  Status SetColumn(const Context& ctx, const std::string& chain_id, const char* column,
                   const std::string& value);
  // The committing thread: commits the queued appends of other chains than the priority one.
  void CommitQueued();
  // REQUIRES: `lock` holds append_mu_ and this thread set append_committing_. Commits the first
  // `n` queued appends without the lock, then finishes their group.
  void CommitFirstQueued(std::unique_lock<std::mutex>& lock, size_t n);
  // REQUIRES: append_mu_ held. Marks a committed group done and wakes the next committer.
  void FinishGroup(const std::vector<PendingAppend*>& batch);
  // Commits `batch` in one transaction, setting each entry's result.
  void CommitAppends(const std::vector<PendingAppend*>& batch);
  Status StoreAppends(soci::session& s, const std::vector<PendingAppend*>& group);

  Status MarkCompressed(const Context& ctx, const std::string& chain_id,
                        const std::vector<std::string>& node_ids,
                        const std::optional<std::string>& summary_node_id);
  Result<std::vector<Node>> ReadNodes(const Context& ctx, const std::string& chain_id,
                                      const std::string& where, std::vector<models::Value> args,
                                      bool descending, int limit);
  // The visible-nodes read from the database, filling the cache under the chain's `key` when it
  // read the whole list.
  Result<std::vector<Node>> ReadVisibleNodes(const Context& ctx, const std::string& chain_id,
                                             const std::string& key, int64_t after_seq,
                                             int limit);

  // One chain's record of what it owes. Appends that come while it is first read from the
  // rows wait in `pending` and are taken in after the read.
  struct OwedEntry {
    std::mutex load_mu;  // held by the one reading the rows
    std::mutex mu;
    bool loaded = false;        // guarded by mu
    std::vector<Node> pending;  // guarded by mu
    OwedLedger ledger;
  };
  void NoteOwed(const Node& node);

  db::Database* const db_;
  const std::shared_ptr<NodeCache> cache_;
  std::mutex owed_mu_;
  std::map<std::string, std::shared_ptr<OwedEntry>> owed_;  // guarded by owed_mu_
  const Clock* const clock_;
  std::shared_mutex publisher_mu_;
  NodePublisher publisher_;  // guarded by publisher_mu_

  mutable std::mutex append_mu_;
  // Guarded by append_mu_: the priority chain's appends first, each part in arrival order.
  std::vector<PendingAppend*> append_queue_;
  bool append_committing_ = false;            // guarded by append_mu_
  std::string priority_chain_;                // guarded by append_mu_; canonical, or empty
  bool stopping_ = false;                     // guarded by append_mu_
  std::condition_variable committer_cv_;     // wakes the committing thread
  std::thread committer_;                     // started by the first queued append
};

// The chain store over `db` and `cache` (may be null).
std::unique_ptr<ChainManager> NewChainManager(db::Database* db, std::shared_ptr<NodeCache> cache,
                                              const Clock* clock = nullptr);

// Whether a chain store write failed because the database could not take it (it is away, or
// refuses every write): the same write may succeed later.
bool IsStoreUnavailable(const Error& err);

}  // namespace mavrel::context

#endif  // MAVREL_CONTEXT_CHAIN_STORE_H_
