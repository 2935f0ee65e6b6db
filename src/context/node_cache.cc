#include "src/context/node_cache.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace mavrel::context {
namespace {

// One chain's cached state. `mu` guards every other member.
struct ChainEntry {
  std::shared_mutex mu;
  std::optional<std::vector<Node>> visible;  // nullopt: not loaded
  int64_t count = 0;                         // 0: not known
  int64_t last_seq = 0;
  uint64_t generation = 0;
};

class InProcessNodeCache final : public NodeCache {
 public:
  Status AddNode(const Context&, const std::string& chain_id, const Node& node) override {
    if (node.is_compressed) return OK();
    auto entry = Find(chain_id);
    std::unique_lock lock(entry->mu);
    Bump(*entry);
    if (entry->visible) {
      std::vector<Node>& list = *entry->visible;
      for (const Node& n : list) {
        if (n.id == node.id) return OK();
      }
      // Appends usually arrive in order: search the place from the end.
      auto pos = list.end();
      while (pos != list.begin() && std::prev(pos)->sequence > node.sequence) --pos;
      list.insert(pos, node);
    }
    if (entry->count != 0) ++entry->count;
    if (node.sequence > entry->last_seq) entry->last_seq = node.sequence;
    return OK();
  }

  Result<CachedCount> GetNodeCount(const Context&, const std::string& chain_id) override {
    auto entry = Find(chain_id);
    std::shared_lock lock(entry->mu);
    return CachedCount{entry->count, entry->count != 0};
  }

  Result<CachedNodes> GetRecentNodes(const Context&, const std::string& chain_id,
                                     int n) override {
    auto entry = Find(chain_id);
    std::shared_lock lock(entry->mu);
    if (!entry->visible) return CachedNodes{};
    const std::vector<Node>& list = *entry->visible;
    const size_t keep = std::min(list.size(), static_cast<size_t>(std::max(n, 0)));
    return CachedNodes{std::vector<Node>(list.end() - static_cast<std::ptrdiff_t>(keep), list.end()),
                       true};
  }

  Result<CachedNodes> GetVisibleNodes(const Context&, const std::string& chain_id,
                                      int64_t after_seq, int limit) override {
    auto entry = Find(chain_id);
    std::shared_lock lock(entry->mu);
    if (!entry->visible) return CachedNodes{};
    CachedNodes out{{}, true};
    for (const Node& n : *entry->visible) {
      if (limit > 0 && static_cast<int>(out.nodes.size()) >= limit) break;
      if (n.sequence > after_seq) out.nodes.push_back(n);
    }
    return out;
  }

  Status InvalidateVisible(const Context&, const std::string& chain_id) override {
    auto entry = Find(chain_id);
    std::unique_lock lock(entry->mu);
    Bump(*entry);
    entry->visible.reset();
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
    std::unique_lock lock(entry->mu);
    entry->visible = nodes;
    return OK();
  }

  Status RemoveChain(const Context&, const std::string& chain_id) override {
    std::unique_lock lock(mu_);
    chains_.erase(chain_id);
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
      std::erase_if(*entry->visible, [&](const Node& n) { return drop.contains(n.id); });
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
    std::unique_lock lock(entry->mu);
    if (entry->generation != generation) return false;
    entry->visible = nodes;
    return true;
  }

  Status PatchImportance(const Context&, const std::string& chain_id,
                         const std::map<int64_t, double>& scores) override {
    if (scores.empty()) return OK();
    auto entry = Find(chain_id);
    std::unique_lock lock(entry->mu);
    Bump(*entry);
    if (entry->visible) {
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

  uint64_t NextGeneration() { return next_generation_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Caller holds entry.mu for writing.
  void Bump(ChainEntry& entry) { entry.generation = NextGeneration(); }

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<ChainEntry>> chains_;  // guarded by mu_
  std::atomic<uint64_t> next_generation_{0};
};

}  // namespace

std::shared_ptr<NodeCache> NewInProcessNodeCache() {
  return std::make_shared<InProcessNodeCache>();
}

}  // namespace mavrel::context
