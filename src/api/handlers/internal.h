// Shared by the handler files of this package and its tests.
#ifndef MAVREL_API_HANDLERS_INTERNAL_H_
#define MAVREL_API_HANDLERS_INTERNAL_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <vector>

#include "src/api/handlers/handlers.h"
#include "src/db/reset.h"
#include "src/mcpadapter/adapter.h"

namespace mavrel::handlers {
std::vector<std::string> ResetSelectedTargets(const db::ResetTargets& t);
std::string ResetMessage(const std::vector<std::string>& names, bool delete_files);
}  // namespace mavrel::handlers

namespace mavrel::handlers::internal {

using HandlerFactory = std::function<HttpHandler(const AppDeps&)>;

// Handler name to factory, for the handlers that exist; each group adds its own.
void AddAuthHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddStatusHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddBrainHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddLLMHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddChainHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddSettingsHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddMemoryHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddModelPersonaHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddExtensionHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddDirectoryHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddSkillHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);
void AddApplicationHandlers(std::map<std::string, HandlerFactory, std::less<>>& out);

// A limit below `minimum` gives `fallback`, one above `maximum` gives `maximum`.
int64_t ClampLimit(int64_t value, int64_t minimum, int64_t maximum, int64_t fallback);
// Each text trimmed, blank ones dropped, the rest in ascending byte order.
std::vector<std::string> SortedStrings(std::vector<std::string> list);

// Every member at any depth whose key is sensitive and whose value is set, shown as the mask.
void MaskSensitiveMembers(nlohmann::ordered_json& value);
// `incoming` with every value that is exactly the mask replaced by the value of `stored` at the
// same place (same member names and list positions from the top), or left out when nothing is
// stored there: a masked configuration sent back unchanged keeps its secrets.
nlohmann::json RestoreMaskedValues(const nlohmann::json& incoming, const nlohmann::json& stored);
// The "limit" of a runtime-log route: 300 when absent, else 1 to 500.
Result<int> RuntimeLogLimit(const ServerRequest& req);

// The "config" object of a configuration update body; a missing or null member is the empty
// object. Fails on a body that does not decode or is no object, and on a "config" of another
// kind.
Result<nlohmann::json> ConfigFromBody(std::string_view body);

// Serialises the requests that find or make the chain of one routing key (held from the look-up
// to the binding), so that two requests for one new key make one chain.
std::shared_ptr<std::mutex> RoutingKeyLock(const std::string& key);
// Binds `key` to the chain just made for it. When that fails, the chain (which no key would lead
// to) is closed and archived and the binding error is returned.
Status BindNewChain(const Context& ctx, const AppDeps& d, const std::string& key,
                    const std::string& chain_id);

// One MCP server as its last start went: "id", "state", "tool_count", "error" and "stderr"
// (null when empty).
nlohmann::ordered_json MCPServerStatusJSON(const mcpadapter::ServerStatus& s);

// Register with a given set of factories; a route whose handler has none answers 501.
void RegisterWith(HttpRouter& router, const AppDeps& deps,
                  const std::map<std::string, HandlerFactory, std::less<>>& factories);

// The answer of a route whose handler is not built yet.
void NotImplemented(ServerRequest& req, ServerResponse& resp);

}  // namespace mavrel::handlers::internal

#endif  // MAVREL_API_HANDLERS_INTERNAL_H_
