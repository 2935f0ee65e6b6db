// The MCP adapter: the tools of MCP servers as ordinary registry tools. Server lists come from
// the setting "mcp.servers_json" and from plug-in directories whose manifest declares a
// server; the adapter starts one client per server, registers each listed tool as
// "mcp_<server>_<tool>", routes calls to the server's client and stops every server.
//
// The adapter is held by shared pointer: every registered tool keeps the adapter it came
// from, so a call in flight outlives a reload that replaces the adapter. Thread-safe.
#ifndef MAVREL_MCPADAPTER_ADAPTER_H_
#define MAVREL_MCPADAPTER_ADAPTER_H_

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/mcpadapter/client.h"
#include "src/tools/registry.h"
#include "src/tools/tool.h"

namespace mavrel::mcpadapter {

// The settings of the module "mcp".
inline constexpr char kEnabledKey[] = "mcp.enabled";
inline constexpr char kServersJSONKey[] = "mcp.servers_json";
inline constexpr char kHandshakeTimeoutKey[] = "mcp.handshake_timeout_seconds";
inline constexpr char kMaxToolsPerServerKey[] = "mcp.max_tools_per_server";
inline constexpr char kMaxShownSchemaBytesKey[] = "mcp.max_shown_schema_bytes";

// Defaults of the settings above.
inline constexpr double kDefaultHandshakeTimeoutSeconds = 10;
inline constexpr int64_t kDefaultMaxToolsPerServer = 10000;
inline constexpr int64_t kDefaultMaxShownSchemaBytes = 8192;

// The longest manifest.json read from a plug-in directory.
inline constexpr size_t kMaxManifestBytes = size_t{1} << 20;

// The server list of the setting: a JSON array of server records, or an object whose
// "servers" holds one; blank text gives none. Normalised.
Result<std::vector<ServerConfig>> ServersFromJSON(std::string_view text);
// The servers declared by the "manifest.json" of each plug-in under the given directories
// (missing directories skipped, symbolic links never followed). Normalised.
Result<std::vector<ServerConfig>> ServersFromPluginDirs(const std::vector<std::string>& dirs);
// Trims ids, drops blank and repeated ids (the first wins), fills a blank transport with
// "stdio".
std::vector<ServerConfig> NormalizeServers(std::vector<ServerConfig> servers);
// A manifest object as a server: nullopt when it declares none or an incomplete one.
std::optional<ServerConfig> ServerFromManifest(const nlohmann::json& manifest,
                                               const std::string& plugin_dir);

// One part of a registry name: ASCII letters, digits and "_" kept, every other character one
// "_", outer "_" removed, "tool" when nothing is left.
std::string SanitizeName(std::string_view part);
// "mcp_" + SanitizeName(server id) + "_" + SanitizeName(tool name).
std::string RegistryToolName(std::string_view server_id, std::string_view tool_name);
// `schema` with its local references ("$ref": "#/...") followed, each replaced by what it
// names, and its top-level definitions left out; references that cannot be followed (remote,
// broken, or past a bound on depth and count) stay as they are.
nlohmann::json ShownInputSchema(const nlohmann::json& schema);
// A tool's input schema as registry parameters (one per property of ShownInputSchema), each
// carrying its property's schema as the server declares it, which is what the model is shown
// and what calls are checked against; the type word is the property's type, the one other
// than "null" of a list of types, or that of its first "anyOf"/"oneOf" branch that is not
// null, else "string".
std::vector<tools::ToolParameter> ParametersFromJSONSchema(const nlohmann::json& schema);
// The parameters a tool is shown with: ParametersFromJSONSchema while the schema they form
// stays within `max_bytes` of compact JSON; past it the plain parameter list (each property's
// name, type word, description, whether it is required, enum and default), so one tool never
// fills the model's window. Calls are checked against the schema these form.
std::vector<tools::ToolParameter> ShownParameters(const nlohmann::json& schema, size_t max_bytes);

struct AdapterOptions {
  // The bound of each server's handshake and tool listing at Start.
  std::chrono::nanoseconds handshake_timeout =
      std::chrono::seconds(static_cast<int64_t>(kDefaultHandshakeTimeoutSeconds));
  // A server listing more tools has only the first ones registered, and Start names it.
  size_t max_tools_per_server = kDefaultMaxToolsPerServer;
  // The largest schema a tool is shown with before it falls back to its parameter list.
  size_t max_shown_schema_bytes = kDefaultMaxShownSchemaBytes;
};

// How one server of the last Start went: "started" with the tools it gave, or "failed" with
// the reason (the tools registered before a failure stay counted).
struct ServerStatus {
  std::string id;
  std::string state;
  int64_t tool_count = 0;
  std::string error;
  // The last lines the server wrote to its standard error before it failed (Client's
  // StderrTail); empty for a server that runs or said nothing.
  std::string stderr_tail;
};

// Carried by the error of a Start that left servers out: how each of those went. The runtime
// could not use what was configured, so a change that led to it is refused rather than failed.
struct ServerRefusals {
  std::vector<ServerStatus> servers;
};

class Adapter : public std::enable_shared_from_this<Adapter> {
 public:
  static std::shared_ptr<Adapter> New(AdapterOptions options = {});
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  // Starts the servers one after the other and registers their tools; a failing server is
  // left out and its failure joined into the returned error ("; "), with the last lines of its
  // standard error when it wrote any; the error carries ServerRefusals. A null registry does
  // nothing.
  Status Start(const Context& ctx, const std::vector<ServerConfig>& servers,
               tools::Registry* registry);
  // Ends every server and empties both tables; tools are not unregistered (the owner first
  // unregisters RegisteredToolNames). Always OK.
  Status Stop();
  // The registry names of the tools registered from servers, in no fixed order.
  std::vector<std::string> RegisteredToolNames() const;
  // Routes a call to the server's client; "mcp server not connected: <id>" for an unknown one.
  tools::ToolResult CallTool(const Context& ctx, std::string_view server_id,
                             std::string_view tool_name, const nlohmann::json& arguments);
  // The process ids of the running servers (for tests that check none outlives Stop).
  std::vector<pid_t> ServerPIDs() const;
  // Each server given to Start, in its order, as it went; empty after Stop.
  std::vector<ServerStatus> ServerStatuses() const;

 private:
  explicit Adapter(AdapterOptions options) : options_(options) {}

  struct ToolRef {
    std::string server_id;
    MCPTool tool;
  };

  const AdapterOptions options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Client>> clients_;  // GUARDED_BY(mu_)
  std::map<std::string, ToolRef> tools_;                    // GUARDED_BY(mu_)
  std::vector<ServerStatus> statuses_;                      // GUARDED_BY(mu_)
};

// The adapter's CallTool, or a failed result "mcp adapter unavailable" without an adapter.
tools::ToolResult CallAdapterTool(Adapter* adapter, const Context& ctx, std::string_view server_id,
                                  std::string_view tool_name, const nlohmann::json& arguments);

}  // namespace mavrel::mcpadapter

#endif  // MAVREL_MCPADAPTER_ADAPTER_H_
