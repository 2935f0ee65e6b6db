// The uids of recently stored perceptions, read back at start.
#include <algorithm>

#include "src/base/gofmt.h"
#include "src/brain/brain.h"
#include "src/context/chain_store.h"

namespace mavrel::brain {

namespace {

// Nodes read per step while walking a chain back from its newest node.
constexpr int kPage = 200;

// The uid a perception node carries: its visible payload's "message_uid", or the "uid" of a
// node built from a buffered event.
std::string NodeUID(const context::Node& n) {
  if (!n.content.is_object()) return "";
  for (const char* key : {"message_uid", "uid"}) {
    auto it = n.content.find(key);
    if (it != n.content.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return "";
}

}  // namespace

Result<std::vector<perception::DeliveredUID>> RecentPerceptionUIDs(
    const Context& ctx, context::ChainManager& chains,
    std::chrono::system_clock::time_point since) {
  std::vector<perception::DeliveredUID> out;
  MAVREL_ASSIGN_OR_RETURN(auto all, chains.ListChains(ctx, ""));
  for (const auto& chain : all) {
    // Newest first, page by page, until a node older than `since` (sequences grow with time).
    MAVREL_ASSIGN_OR_RETURN(auto page, chains.GetLatestRawNodes(ctx, chain.id, kPage));
    bool older_seen = false;
    while (!page.empty() && !older_seen) {
      for (auto it = page.rbegin(); it != page.rend(); ++it) {
        auto at = gofmt::ParseRFC3339(it->created_at);
        if (at && *at < since) {
          older_seen = true;
          break;
        }
        if (it->node_type != "perception" || !at) continue;
        if (std::string uid = NodeUID(*it); !uid.empty()) out.push_back({std::move(uid), *at});
      }
      if (older_seen || page.size() < static_cast<size_t>(kPage)) break;
      int64_t oldest = page.front().sequence;
      for (const auto& n : page) oldest = std::min(oldest, n.sequence);
      if (oldest <= 1) break;
      MAVREL_ASSIGN_OR_RETURN(page, chains.GetRawNodesBefore(ctx, chain.id, oldest - 1, kPage));
    }
  }
  return out;
}

}  // namespace mavrel::brain
