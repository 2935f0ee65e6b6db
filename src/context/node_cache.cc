#include "src/context/node_cache.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace mavrel::context {

SharedNodes::SharedNodes(std::vector<Node> nodes) {
  auto own = std::make_shared<const std::vector<Node>>(std::move(nodes));
  nodes_ = std::span<const Node>(*own);
  owner_ = std::move(own);
}

namespace {

using NodeList = std::vector<Node>;

// One chain's cached state. `mu` guards every other member.
//
// Views handed out by ShareVisibleNodes share `visible` (they hold its owner) and show a range
// of its nodes. So while a view may be out, the list only grows in place at its end within its
// capacity, which moves no node; any other change is made to a fresh list that replaces it, and
// the views keep the old one. A list nobody views is changed in place.
struct ChainEntry {
  std::shared_mutex mu;
  std::shared_ptr<NodeList> visible;  // null: not loaded
  bool sorted = true;                 // `visible` is in ascending sequence order
  int64_t count = 0;                  // 0: not known
  int64_t last_seq = 0;
  uint64_t generation = 0;
  size_t counted = 0;              // nodes of `visible` in the cache's total
  std::atomic<uint64_t> used{0};   // the cache's tick when the list was last read or loaded
};

// Whether a view of the entry's list may be out. Caller holds entry.mu for writing, so no view
// is taken meanwhile; one dropped meanwhile only makes this answer true once too often.
bool Viewed(const ChainEntry& entry) {
  if (entry.visible.use_count() > 1) return true;
  // The count fell to one through the release of the last view; this pairs with it, so that
  // what that view's holder read happens before the caller's writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  return false;
}

// A new list holding the nodes [first, last), with room to grow in place for a while beyond
// `size` nodes (at least the ones it holds).
std::shared_ptr<NodeList> FreshList(NodeList::const_iterator first, NodeList::const_iterator last,
                                    size_t size = 0) {
  auto list = std::make_shared<NodeList>();
  const size_t n = std::max(size, static_cast<size_t>(last - first));
  list->reserve(n + n / 2 + 64);
  list->insert(list->end(), first, last);
  return list;
}

bool SortedBySequence(const NodeList& nodes) {
  return std::is_sorted(nodes.begin(), nodes.end(),
                        [](const Node& a, const Node& b) { return a.sequence < b.sequence; });
}

class InProcessNodeCache final : public NodeCache {
 public:
  explicit InProcessNodeCache(size_t max_nodes) : max_nodes_(std::max<size_t>(max_nodes, 1)) {}

  Status AddNode(const Context&, const std::string& chain_id, const Node& node) override {
    if (node.is_compressed) return OK();
    auto entry = Find(chain_id);
    AddLocked(*entry, node);
    Trim(entry);
    return OK();
  }

  Result<CachedCount> GetNodeCount(const Context&, const std::string& chain_id) override {
    auto entry = Find(chain_id);
    std::shared_lock lock(entry->mu);
    return CachedCount{entry->count, entry->count != 0};
  }

 private:
  void AddLocked(ChainEntry& e, const Node& node) {
    ChainEntry* const entry = &e;
    std::unique_lock lock(entry->mu);
    Bump(*entry);
    if (entry->visible) {
      NodeList& list = *entry->visible;
      for (const Node& n : list) {
        if (n.id == node.id) return;
      }
      // Appends usually arrive in order: search the place from the end.
      auto pos = list.end();
      while (pos != list.begin() && std::prev(pos)->sequence > node.sequence) --pos;
      const bool grows_in_place = pos == list.end() && list.size() < list.capacity();
      if (grows_in_place || !Viewed(*entry)) {
        list.insert(pos, node);
      } else {
        auto fresh = FreshList(list.begin(), pos, list.size() + 1);
        fresh->push_back(node);
        fresh->insert(fresh->end(), pos, list.end());
        entry->visible = std::move(fresh);
      }
    }
    if (entry->count != 0) ++entry->count;
    if (node.sequence > entry->last_seq) entry->last_seq = node.sequence;
    Recount(*entry);
  }

 public:

  Result<CachedNodes> GetRecentNodes(const Context&, const std::string& chain_id,
                                     int n) override {
    auto entry = Find(chain_id);
    std::shared_lock lock(entry->mu);
    if (!entry->visible) return CachedNodes{};
    const NodeList& list = *entry->visible;
    const size_t keep = std::min(list.size(), static_cast<size_t>(std::max(n, 0)));
    return CachedNodes{NodeList(list.end() - static_cast<std::ptrdiff_t>(keep), list.end()), true};
  }

  Result<CachedNodes> GetVisibleNodes(const Context& ctx, const std::string& chain_id,
                                      int64_t after_seq, int limit) override {
    MAVREL_ASSIGN_OR_RETURN(SharedCachedNodes shared,
                            ShareVisibleNodes(ctx, chain_id, after_seq, limit));
    return CachedNodes{shared.nodes.Copy(), shared.loaded};
  }

  Result<SharedCachedNodes> ShareVisibleNodes(const Context&, const std::string& chain_id,
                                              int64_t after_seq, int limit) override {
    auto entry = Find(chain_id);
    std::shared_lock lock(entry->mu);
    if (!entry->visible) return SharedCachedNodes{};
    Touch(*entry);
    const NodeList& list = *entry->visible;
    if (!entry->sorted) {
      // Only a list put in out of order: its nodes after after_seq are no range of it.
      NodeList out;
      for (const Node& n : list) {
        if (limit > 0 && static_cast<int>(out.size()) >= limit) break;
        if (n.sequence > after_seq) out.push_back(n);
      }
      return SharedCachedNodes{SharedNodes(std::move(out)), true};
    }
    auto first = std::partition_point(list.begin(), list.end(),
                                      [&](const Node& n) { return n.sequence <= after_seq; });
    auto size = static_cast<size_t>(list.end() - first);
    if (limit > 0) size = std::min(size, static_cast<size_t>(limit));
    return SharedCachedNodes{
        SharedNodes(entry->visible, std::span<const Node>(list.data() + (first - list.begin()), size)),
        true};
  }

  Status InvalidateVisible(const Context&, const std::string& chain_id) override {
    auto entry = Find(chain_id);
    std::unique_lock lock(entry->mu);
    Bump(*entry);
    entry->visible.reset();
    Recount(*entry);
    return OK();
  }

  Status PutMeta(const Context&, const std::string& chain_id, int64_t count,
                 int64_t last_seq) override {
    auto entry = Find(chain_id);
    std::unique_lock lock(entry->mu);
    entry->count = count;
    entry->last_seq = last_seq;
    return OK();
  }

  Status PutVisibleNodes(const Context&, const std::string& chain_id,
                         const std::vector<Node>& nodes) override {
    auto entry = Find(chain_id);
    {
      std::unique_lock lock(entry->mu);
      Load(*entry, nodes);
    }
    Trim(entry);
    return OK();
  }

  Status RemoveChain(const Context&, const std::string& chain_id) override {
    std::shared_ptr<ChainEntry> gone;
    {
      std::unique_lock lock(mu_);
      auto it = chains_.find(chain_id);
      if (it == chains_.end()) return OK();
      gone = std::move(it->second);
      chains_.erase(it);
    }
    std::unique_lock lock(gone->mu);
    gone->visible.reset();
    Recount(*gone);
    return OK();
  }

  Status RemoveNodes(const Context&, const std::string& chain_id,
                     const std::vector<std::string>& node_ids) override {
    if (node_ids.empty()) return OK();
    const std::unordered_set<std::string> drop(node_ids.begin(), node_ids.end());
    auto entry = Find(chain_id);
    std::unique_lock lock(entry->mu);
    Bump(*entry);
    if (entry->visible) {
      auto dropped = [&](const Node& n) { return drop.contains(n.id); };
      if (!Viewed(*entry)) {
        std::erase_if(*entry->visible, dropped);
      } else {
        auto kept = std::make_shared<NodeList>();
        kept->reserve(entry->visible->capacity());
        std::copy_if(entry->visible->begin(), entry->visible->end(), std::back_inserter(*kept),
                     [&](const Node& n) { return !dropped(n); });
        entry->visible = std::move(kept);
      }
      Recount(*entry);
    }
    return OK();
  }

  Status Stop() override { return OK(); }

  Result<uint64_t> Generation(const Context&, const std::string& chain_id) override {
    auto entry = Find(chain_id);
    std::shared_lock lock(entry->mu);
    return entry->generation;
  }

  Result<bool> PutVisibleNodesIfUnchanged(const Context&, const std::string& chain_id,
                                          const std::vector<Node>& nodes,
                                          uint64_t generation) override {
    auto entry = Find(chain_id);
    {
      std::unique_lock lock(entry->mu);
      if (entry->generation != generation) return false;
      Load(*entry, nodes);
    }
    Trim(entry);
    return true;
  }

  Status PatchImportance(const Context&, const std::string& chain_id,
                         const std::map<int64_t, double>& scores) override {
    if (scores.empty()) return OK();
    auto entry = Find(chain_id);
    std::unique_lock lock(entry->mu);
    Bump(*entry);
    if (entry->visible) {
      if (Viewed(*entry)) {
        entry->visible = FreshList(entry->visible->cbegin(), entry->visible->cend());
      }
      for (Node& n : *entry->visible) {
        auto it = scores.find(n.sequence);
        if (it != scores.end()) n.importance_score = it->second;
      }
    }
    return OK();
  }

 private:
  // The chain's entry, created when missing. The map's lock is released before the caller
  // takes the entry's lock, so the two are never nested.
  std::shared_ptr<ChainEntry> Find(const std::string& chain_id) {
    {
      std::shared_lock lock(mu_);
      auto it = chains_.find(chain_id);
      if (it != chains_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    auto& slot = chains_[chain_id];
    if (!slot) {
      slot = std::make_shared<ChainEntry>();
      // Generations come from one counter, so an entry made again after RemoveChain never
      // repeats a generation that a reader may still hold.
      slot->generation = NextGeneration();
    }
    return slot;
  }

  // Caller holds entry.mu for writing.
  void Load(ChainEntry& entry, const NodeList& nodes) {
    entry.visible = FreshList(nodes.begin(), nodes.end());
    entry.sorted = SortedBySequence(nodes);
    Touch(entry);
    Recount(entry);
  }

  void Touch(ChainEntry& entry) {
    entry.used.store(tick_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Brings the cache's total in line with the entry's list. Caller holds entry.mu for writing.
  void Recount(ChainEntry& entry) {
    const size_t now = entry.visible ? entry.visible->size() : 0;
    if (now >= entry.counted) {
      total_.fetch_add(now - entry.counted, std::memory_order_relaxed);
    } else {
      total_.fetch_sub(entry.counted - now, std::memory_order_relaxed);
    }
    entry.counted = now;
  }

  // When the cache holds more nodes than its bound, drops whole lists, the least recently used
  // first, until it fits again: such a chain's next read goes to the database and loads it
  // anew. `last` (the list just changed) goes last, and alone over the bound it is not kept.
  // Called with no lock held.
  void Trim(const std::shared_ptr<ChainEntry>& last) {
    if (total_.load(std::memory_order_relaxed) <= max_nodes_) return;
    std::vector<std::shared_ptr<ChainEntry>> loaded;
    {
      std::shared_lock lock(mu_);
      for (const auto& [id, e] : chains_) {
        if (e != last) loaded.push_back(e);
      }
    }
    std::sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) {
      return a->used.load(std::memory_order_relaxed) < b->used.load(std::memory_order_relaxed);
    });
    loaded.push_back(last);
    for (const auto& e : loaded) {
      if (total_.load(std::memory_order_relaxed) <= max_nodes_) return;
      std::unique_lock lock(e->mu);
      if (!e->visible) continue;
      Bump(*e);
      e->visible.reset();
      Recount(*e);
    }
  }

  uint64_t NextGeneration() { return next_generation_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Caller holds entry.mu for writing.
  void Bump(ChainEntry& entry) { entry.generation = NextGeneration(); }

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ChainEntry>> chains_;  // guarded by mu_
  std::atomic<uint64_t> next_generation_{0};
  const size_t max_nodes_;
  std::atomic<size_t> total_{0};  // nodes in all loaded lists
  std::atomic<uint64_t> tick_{0};
};

}  // namespace

std::shared_ptr<NodeCache> NewInProcessNodeCache(size_t max_nodes) {
  return std::make_shared<InProcessNodeCache>(max_nodes);
}

}  // namespace mavrel::context
