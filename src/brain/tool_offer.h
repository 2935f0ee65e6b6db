// Which tools one model request offers. The tools of MCP servers have a share of the model's
// window of their own, on every window; the rule is:
//   1. every tool that does not come from an MCP server (built-in, plug-in, application and
//      chain tools) is offered, and counted apart from the share;
//   2. the MCP servers, in id order, share the MCP budget equally: each offers its tools in
//      name order while they fit its part and it has offered fewer than the per-server cap;
//   3. what its part left unused goes to the servers in id order once more, still under the
//      cap.
// A server with tools left out is named with how many and why, for the log and the API.
#ifndef MAVREL_BRAIN_TOOL_OFFER_H_
#define MAVREL_BRAIN_TOOL_OFFER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/tools/tool.h"

namespace mavrel::brain {

// The settings of the rule, with their defaults.
inline constexpr char kToolWindowRatioKey[] = "brain.tool_definitions_window_ratio";
inline constexpr double kDefaultToolWindowRatio = 0.2;
inline constexpr char kToolsPerServerKey[] = "brain.tools_offered_per_server";
inline constexpr int64_t kDefaultToolsPerServer = 128;

// Why a server's tools were left out.
inline constexpr char kLeftOutPerServerCap[] = "per_server_cap";
inline constexpr char kLeftOutWindowShare[] = "window_share";

struct ServerToolsLeftOut {
  std::string server;   // the MCP server's id
  size_t listed = 0;    // its tools the chain may use
  size_t offered = 0;   // of them in the request
  size_t left_out = 0;
  std::string reason;   // kLeftOutPerServerCap or kLeftOutWindowShare
  bool operator==(const ServerToolsLeftOut&) const = default;
};

struct ToolOffer {
  std::vector<tools::ToolDefinition> offered;  // in the order given
  int64_t tokens = 0;                          // of the offered ones
  int64_t mcp_tokens = 0;                      // of the offered MCP servers' tools
  std::vector<ServerToolsLeftOut> left_out;    // by server id
};

// The tokens a tool adds to a request: its definition and its lines of the system prompt.
int64_t ToolOfferTokens(const tools::ToolDefinition& def);

// The tools of `defs` that a request offers with `mcp_budget_tokens` for the MCP servers'
// tools, by the rule above. `per_server` 0 means no count cap.
ToolOffer OfferTools(const std::vector<tools::ToolDefinition>& defs, int64_t mcp_budget_tokens,
                     size_t per_server);

// Each chain's last offer's servers with tools left out, for the API; Update says whether
// they changed for that chain, so the log names a change once rather than every think. A
// chain whose offer left nothing out holds no entry.
class ToolsLeftOutBoard {
 public:
  bool Update(const std::string& chain_id, std::vector<ServerToolsLeftOut> now);
  std::vector<ServerToolsLeftOut> Snapshot(const std::string& chain_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<ServerToolsLeftOut>> current_;  // GUARDED_BY(mu_)
};

// {"server", "listed", "offered", "left_out", "reason"} of each entry.
nlohmann::json ToolsLeftOutJSON(const std::vector<ServerToolsLeftOut>& left_out);

}  // namespace mavrel::brain

#endif  // MAVREL_BRAIN_TOOL_OFFER_H_
