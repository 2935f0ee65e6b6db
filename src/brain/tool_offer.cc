/*
 * Picks the tool definitions one request carries by their estimated tokens, and reports which
 * servers had tools left over. OfferTools works on indices into the given list: sorting and
 * filling only set flags, and a last pass over those flags copies the picks out in the caller's
 * order. The board keeps the latest report per chain behind a mutex, and the JSON helper renders
 * such a report.
 */
#include "src/brain/tool_offer.h"

#include <algorithm>
#include <map>
#include <utility>

#include "src/llm/tokens.h"

namespace mavrel::brain {

int64_t ToolOfferTokens(const tools::ToolDefinition& def) {
  const auto schema = static_cast<int64_t>(llm::EstimateTools({tools::ToLLMDefinition(def)}));
  // The system prompt lists each tool by name and description in two of its sections.
  const auto line = static_cast<int64_t>(llm::EstimateTokens(def.name) +
                                         llm::EstimateTokens(def.description) + 4);
  return schema + 2 * line;
}

ToolOffer OfferTools(const std::vector<tools::ToolDefinition>& defs, int64_t mcp_budget_tokens,
                     size_t per_server) {
  // Tools are taken strictly from the front, so `next` is also the number offered so far; the cap
  // check and the report both rely on that.
  struct Server {
    std::vector<size_t> tools;  // into defs, in name order
    size_t next = 0;            // tools[next] is the first not yet offered
    bool capped = false;
  };
  std::vector<bool> take(defs.size(), false);
  // Counted when first needed: a server past its cap has most of its tools never looked at.
  std::vector<int64_t> counted(defs.size(), -1);
  auto cost = [&](size_t i) {
    if (counted[i] < 0) counted[i] = ToolOfferTokens(defs[i]);
    return counted[i];
  };
  std::map<std::string, Server> servers;
  int64_t used = 0;
  for (size_t i = 0; i < defs.size(); ++i) {
    if (defs[i].source == tools::kSourceMCP) {
      servers[defs[i].origin].tools.push_back(i);
      continue;
    }
    take[i] = true;
    used += cost(i);
  }
  for (auto& [id, s] : servers) {
    std::stable_sort(s.tools.begin(), s.tools.end(),
                     [&](size_t a, size_t b) { return defs[a].name < defs[b].name; });
  }
  // Offers the server's next tools while they fit `part`; returns what they cost.
  auto fill = [&](Server& s, int64_t part) {
    int64_t spent = 0;
    while (s.next < s.tools.size()) {
      // `next` carries over between passes, so the cap holds for both together. A server listing
      // exactly the cap leaves the loop first and is not marked capped.
      if (per_server > 0 && s.next >= per_server) {
        s.capped = true;
        break;
      }
      const size_t i = s.tools[s.next];
      // Stops at the first tool that does not fit, even if a later one is smaller, so the offered
      // tools stay a prefix in name order.
      if (spent + cost(i) > part) break;
      spent += cost(i);
      take[i] = true;
      ++s.next;
    }
    return spent;
  };
  int64_t mcp_used = 0;
  if (!servers.empty()) {
    const int64_t rest = std::max<int64_t>(mcp_budget_tokens, 0);
    const int64_t part = rest / static_cast<int64_t>(servers.size());
    int64_t spent = 0;
    for (auto& [id, s] : servers) spent += fill(s, part);
    int64_t left = rest - spent;
    // With a budget of 20, tools costing 1 each, and servers a (30 tools) and b (1), each part is
    // 10: the first pass spends 10 + 1, and a then takes the 9 left, ending at 19. The remainder
    // of the division is in `left` too.
    for (auto& [id, s] : servers) left -= fill(s, left);
    mcp_used = rest - left;
  }
  ToolOffer out;
  out.tokens = used + mcp_used;
  out.mcp_tokens = mcp_used;
  for (size_t i = 0; i < defs.size(); ++i) {
    if (take[i]) out.offered.push_back(defs[i]);
  }
  for (const auto& [id, s] : servers) {
    if (s.next >= s.tools.size()) continue;
    out.left_out.push_back({.server = id,
                            .listed = s.tools.size(),
                            .offered = s.next,
                            .left_out = s.tools.size() - s.next,
                            .reason = s.capped ? kLeftOutPerServerCap : kLeftOutWindowShare});
  }
  return out;
}

bool ToolsLeftOutBoard::Update(const std::string& chain_id, std::vector<ServerToolsLeftOut> now) {
  std::lock_guard lock(mu_);
  auto it = current_.find(chain_id);
  if (it == current_.end()) {
    if (now.empty()) return false;
    current_.emplace(chain_id, std::move(now));
    return true;
  }
  // Compares whole entries in order, so a changed count or reason is also a change.
  if (now == it->second) return false;
  if (now.empty()) {
    current_.erase(it);
  } else {
    it->second = std::move(now);
  }
  return true;
}

std::vector<ServerToolsLeftOut> ToolsLeftOutBoard::Snapshot(const std::string& chain_id) const {
  std::lock_guard lock(mu_);
  auto it = current_.find(chain_id);
  return it != current_.end() ? it->second : std::vector<ServerToolsLeftOut>{};
}

nlohmann::json ToolsLeftOutJSON(const std::vector<ServerToolsLeftOut>& left_out) {
  // Starts as an array so that an empty report renders as [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const ServerToolsLeftOut& s : left_out) {
    out.push_back({{"server", s.server},
                   {"listed", s.listed},
                   {"offered", s.offered},
                   {"left_out", s.left_out},
                   {"reason", s.reason}});
  }
  return out;
}

}  // namespace mavrel::brain
