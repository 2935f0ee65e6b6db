// The agent's six application tools: thin adapters that check their one required argument, ask
// the application catalogue on behalf of the calling chain and turn its answer into a result.
// The catalogue (the application manager) lives above this package and is handed in as the
// interface below. The tools keep no state: any number of calls may run at once.
#ifndef MAVREL_TOOLS_APPLICATION_TOOLS_H_
#define MAVREL_TOOLS_APPLICATION_TOOLS_H_

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/tools/tool.h"

namespace mavrel::tools {

// What the application tools need of the application manager. Values are the records the
// tools write out as JSON (members in the order given).
class ApplicationCatalog {
 public:
  virtual ~ApplicationCatalog() = default;
  virtual Tool::Outcome AgentCall(const Context& ctx, std::string_view chain_id,
                                  std::string_view name, const Args& args,
                                  const ToolContext& tc) = 0;
  virtual Result<nlohmann::ordered_json> AgentClose(const Context& ctx, std::string_view chain_id,
                                                    std::string_view instance_id) = 0;
  virtual Result<nlohmann::ordered_json> AgentInstall(const Context& ctx,
                                                      std::string_view path) = 0;
  virtual Result<nlohmann::ordered_json> AgentList(const Context& ctx,
                                                   std::string_view chain_id) = 0;
  virtual Result<nlohmann::ordered_json> AgentOpen(const Context& ctx, std::string_view chain_id,
                                                   std::string_view application,
                                                   const std::optional<nlohmann::json>& config) = 0;
  virtual Result<nlohmann::ordered_json> AgentSearch(const Context& ctx,
                                                     std::string_view chain_id,
                                                     std::string_view query, int limit) = 0;
};

// The names of the six tools, in their registration order.
inline constexpr std::string_view kApplicationToolNames[] = {
    "ListApplications", "SearchApplications",  "InstallApplication",
    "OpenApplication",  "CallApplicationTool", "CloseApplication"};

// The six tools over `catalog` (may be null: every call then fails with "application catalog
// unavailable"), in registration order. The catalogue must outlive the tools.
std::vector<std::shared_ptr<Tool>> NewApplicationTools(ApplicationCatalog* catalog);

// The result of a catalogue answer: the error's text as a failure, else the value as indented
// JSON text with data {"result": value}.
ToolResult ApplicationControlResult(const Result<nlohmann::ordered_json>& value);

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_APPLICATION_TOOLS_H_
