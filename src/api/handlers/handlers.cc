/*
 * Turns the API's table of routes into registered handlers and supplies helpers that handlers
 * share. Each route carries a handler name; Register looks that name up among factories gathered
 * from the handler groups, builds the handler from the AppDeps, and falls back to a 501 reply
 * where there is none. Handlers answer through WriteJSON and WriteJSONError, and read numbers with
 * ParseUint, which reports bad input, or IntQuery, which replaces it with a default. The main
 * chain and persona version are shared between threads behind a single mutex, and AppDeps reads
 * and replaces them as whole values.
 */
#include "src/api/handlers/handlers.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "src/api/handlers/internal.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/uuid.h"

namespace mavrel::handlers {

// Returns a copy made under the lock, so the caller can use it freely but will not see a later
// SetMainChain. rows must be set, as it is used without a check.
models::Chain AppDeps::MainChain() const {
  std::lock_guard lock(rows->mu);
  return rows->main_chain;
}

// Uses the same mutex as MainChain but locks it separately. Calling both getters therefore gives
// no joint snapshot: a setter may run in between.
models::PersonaVersion AppDeps::PersonaVer() const {
  std::lock_guard lock(rows->mu);
  return rows->persona_ver;
}

// The chain is taken by value, so any copying happens before the lock is taken and only the move
// runs under it. The method can be const because it changes what rows points to and not the
// AppDeps itself.
void AppDeps::SetMainChain(models::Chain chain) const {
  std::lock_guard lock(rows->mu);
  rows->main_chain = std::move(chain);
}

void AppDeps::SetPersonaVer(models::PersonaVersion version) const {
  std::lock_guard lock(rows->mu);
  rows->persona_ver = std::move(version);
}

// The table is built once, on the first call, and the same reference is returned from then on. A
// handler name must match a factory key exactly, or the route answers 501.
const std::vector<Route>& Routes() {
  // Where a fixed path and a parameter could match the same request, the fixed one is listed
  // first, such as /api/chains/main ahead of /api/chains/{id}; keep to that when adding routes.
  // Several paths may share a handler name: /api/brain/start and /api/status/brain/start both lead
  // to brainStart.
  static const std::vector<Route> kRoutes = {
      {"GET", "/api/health", "health"},
      {"GET", "/api/status", "status"},
      {"GET", "/api/status/health", "health"},
      {"GET", "/api/update/check", "checkUpdate"},
      {"POST", "/api/update/apply", "applyUpdate"},
      {"GET", "/api/chains", "listChains"},
      {"POST", "/api/chains/ensure", "ensureChain"},
      {"POST", "/api/chains/spawn", "spawnChain"},
      {"GET", "/api/chains/enriched", "listEnrichedChains"},
      {"GET", "/api/chains/fs/directories", "listDirectories"},
      {"GET", "/api/chains/main", "mainChain"},
      {"GET", "/api/chains/tree", "chainTree"},
      {"GET", "/api/chains/{id}", "getChain"},
      {"GET", "/api/chains/{id}/nodes", "chainNodes"},
      {"GET", "/api/chains/{id}/nodes/{node_id}/llm-log", "nodeLLMLog"},
      {"GET", "/api/chains/{id}/llm-logs", "chainLLMLogs"},
      {"POST", "/api/chains/{id}/close", "closeChain"},
      {"POST", "/api/chains/{id}/resume", "resumeChain"},
      {"DELETE", "/api/chains/{id}/permanent", "permanentlyDeleteChain"},
      {"DELETE", "/api/chains/{id}", "archiveChain"},
      {"GET", "/api/models", "listModels"},
      {"POST", "/api/models", "addModel"},
      {"GET", "/api/models/assignments", "listAssignments"},
      {"PUT", "/api/models/assignments/{purpose}", "setAssignment"},
      {"POST", "/api/models/ensure", "ensureModels"},
      {"PUT", "/api/models/{id}", "updateModel"},
      {"DELETE", "/api/models/{id}", "deleteModel"},
      {"GET", "/api/llm/overview", "llmOverview"},
      {"GET", "/api/llm/channels", "llmListChannels"},
      {"POST", "/api/llm/channels", "llmCreateChannel"},
      {"PUT", "/api/llm/channels/{id}", "llmUpdateChannel"},
      {"DELETE", "/api/llm/channels/{id}", "llmDeleteChannel"},
      {"POST", "/api/llm/channels/{id}/sync-models", "llmSyncChannelModels"},
      {"POST", "/api/llm/channels/{id}/test", "llmTestChannel"},
      {"GET", "/api/llm/channels/{id}/stats", "llmChannelStats"},
      {"POST", "/api/llm/channels/{id}/models", "llmCreateChannelModel"},
      {"GET", "/api/llm/models", "llmListChannelModels"},
      {"PUT", "/api/llm/models/{id}", "llmUpdateChannelModel"},
      {"DELETE", "/api/llm/models/{id}", "llmDeleteChannelModel"},
      {"POST", "/api/llm/models/{id}/probe", "llmProbeModel"},
      {"POST", "/api/llm/models/{id}/clear-cooldown", "llmClearCooldown"},
      {"GET", "/api/llm/groups", "llmListGroups"},
      {"POST", "/api/llm/groups", "llmCreateGroup"},
      {"PUT", "/api/llm/groups/{id}", "llmUpdateGroup"},
      {"DELETE", "/api/llm/groups/{id}", "llmDeleteGroup"},
      {"GET", "/api/llm/routes", "llmListRoutes"},
      {"PUT", "/api/llm/routes/{purpose}", "llmSaveRoute"},
      {"GET", "/api/llm/health", "llmHealth"},
      {"GET", "/api/llm/health/events", "llmHealthEvents"},
      {"GET", "/api/llm/logs", "llmLogs"},
      {"GET", "/api/llm/dashboard", "llmDashboard"},
      {"GET", "/api/persona/current", "personaCurrent"},
      {"PUT", "/api/persona/current", "personaUpdate"},
      {"GET", "/api/persona/history", "personaHistory"},
      {"POST", "/api/persona/rollback/{id}", "personaRollback"},
      {"GET", "/api/config", "getAllConfig"},
      {"GET", "/api/config/schema", "getConfigSchema"},
      {"GET", "/api/config/{key}", "getConfig"},
      {"PUT", "/api/config/{key}", "setConfig"},
      {"GET", "/api/hooks", "listHooks"},
      {"GET", "/api/mcp/servers", "listMCPServers"},
      {"GET", "/api/auth/token", "getAPIAuthToken"},
      {"POST", "/api/auth/token/regenerate", "regenerateAPIAuthToken"},
      {"GET", "/api/memory/stats", "memoryStats"},
      {"POST", "/api/memory/recall", "recallMemory"},
      {"GET", "/api/memory/episodic", "listEpisodicMemories"},
      {"GET", "/api/memory/episodic/{id}", "getEpisodicMemory"},
      {"GET", "/api/memory/cognition/graph", "cognitionGraph"},
      {"GET", "/api/memory/cognition/nodes", "listCognitionNodes"},
      {"GET", "/api/memory/cognition/edges", "listCognitionEdges"},
      {"GET", "/api/memory/cognition/node/{id}", "getCognitionNode"},
      {"GET", "/api/tools", "listTools"},
      {"GET", "/api/tools/fs/directories", "listDirectories"},
      {"GET", "/api/tools/{name}", "getTool"},
      {"POST", "/api/tools/{name}/enable", "enableTool"},
      {"POST", "/api/tools/{name}/disable", "disableTool"},
      {"GET", "/api/plugins/fs/directories", "listDirectories"},
      {"GET", "/api/plugins", "listPlugins"},
      {"GET", "/api/plugins/{id}/runtime/logs", "getPluginRuntimeLogs"},
      {"GET", "/api/plugins/{id}/config", "getPluginConfig"},
      {"PUT", "/api/plugins/{id}/config", "updatePluginConfig"},
      {"POST", "/api/plugins/{id}/enable", "enablePlugin"},
      {"POST", "/api/plugins/{id}/disable", "disablePlugin"},
      {"POST", "/api/plugins/{id}/reload", "reloadPlugin"},
      {"GET", "/api/applications", "listApplications"},
      {"GET", "/api/applications/search", "searchApplications"},
      {"GET", "/api/applications/instances", "listApplicationInstances"},
      {"GET", "/api/applications/{id}/runtime/logs", "getApplicationRuntimeLogs"},
      {"GET", "/api/applications/{id}/config", "getApplicationConfig"},
      {"PUT", "/api/applications/{id}/config", "updateApplicationConfig"},
      {"POST", "/api/applications/{id}/enable", "enableApplication"},
      {"POST", "/api/applications/{id}/disable", "disableApplication"},
      {"POST", "/api/applications/install", "installApplication"},
      {"POST", "/api/applications/{id}/open", "openApplication"},
      {"POST", "/api/applications/instances/{instance}/close", "closeApplication"},
      {"GET", "/api/skills", "listSkills"},
      {"POST", "/api/skills/upload", "uploadSkill"},
      {"GET", "/api/skills/{name}", "getSkill"},
      {"POST", "/api/skills/{name}/activate", "activateSkill"},
      {"POST", "/api/skills/{name}/deactivate", "deactivateSkill"},
      {"DELETE", "/api/skills/{name}", "deleteSkill"},
      {"POST", "/api/brain/start", "brainStart"},
      {"POST", "/api/brain/stop", "brainStop"},
      {"POST", "/api/brain/restart", "brainRestart"},
      {"POST", "/api/brain/main-chain/pause", "brainPause"},
      {"POST", "/api/brain/main-chain/resume", "brainResume"},
      {"POST", "/api/reset-data", "resetData"},
      {"GET", "/api/modules", "modulesStatus"},
      {"POST", "/api/modules/{name}/start", "moduleStart"},
      {"POST", "/api/modules/{name}/stop", "moduleStop"},
      {"POST", "/api/status/brain/start", "brainStart"},
      {"POST", "/api/status/brain/stop", "brainStop"},
      {"POST", "/api/status/brain/restart", "brainRestart"},
      {"POST", "/api/status/brain/main-chain/pause", "brainPause"},
      {"POST", "/api/status/brain/main-chain/resume", "brainResume"},
      {"POST", "/api/status/reset-data", "resetData"},
      {"GET", "/api/status/modules", "modulesStatus"},
      {"POST", "/api/status/modules/{name}/start", "moduleStart"},
      {"POST", "/api/status/modules/{name}/stop", "moduleStop"},
      {"GET", "/ws/brain", "wsBrain"},
  };
  return kRoutes;
}

namespace {

using Factories = std::map<std::string, internal::HandlerFactory, std::less<>>;

// Collects the factories once, on first use. A new group of handlers has to be added to this list,
// or its routes are registered but answer 501. The map's std::less<> allows lookups by string view
// without building a std::string.
const Factories& AllFactories() {
  static const Factories kFactories = [] {
    Factories f;
    internal::AddAuthHandlers(f);
    internal::AddStatusHandlers(f);
    internal::AddBrainHandlers(f);
    internal::AddLLMHandlers(f);
    internal::AddChainHandlers(f);
    internal::AddSettingsHandlers(f);
    internal::AddMemoryHandlers(f);
    internal::AddModelPersonaHandlers(f);
    internal::AddExtensionHandlers(f);
    internal::AddDirectoryHandlers(f);
    internal::AddSkillHandlers(f);
    internal::AddApplicationHandlers(f);
    return f;
  }();
  return kFactories;
}

// A template so that each JSON type is written as it is: nlohmann::json puts its keys in sorted
// order, while ordered_json keeps the order of insertion.
template <typename J>
void WriteJSONBody(ServerResponse& resp, int status, const J& value) {
  resp.status = status;
  resp.headers.Set("Content-Type", "application/json");
  resp.body = mavrel::json::Marshal(value);
  // Bodies end in a newline, and the route tests compare raw replies with it included.
  resp.body += '\n';
}

}  // namespace

namespace internal {

// Stands in for a route that has no handler, so a client gets a clear 501 in the usual error form.
void NotImplemented(ServerRequest&, ServerResponse& resp) {
  WriteJSONError(resp, 501, "not implemented");
}

// Factories run here, once per route at registration and not per request. A name used by two
// routes therefore has its factory called twice, giving each route its own handler.
void RegisterWith(HttpRouter& router, const AppDeps& deps, const Factories& factories) {
  for (const Route& r : Routes()) {
    HttpHandler h;
    if (auto it = factories.find(r.handler); it != factories.end()) h = it->second(deps);
    // Covers two cases: no factory under that name, and a factory that returned an empty handler
    // for these deps.
    if (!h) h = internal::NotImplemented;
    router.Handle(std::string(r.method), r.path, std::move(h));
  }
}

}  // namespace internal

// deps must be filled in before this call, because the factories receive it before the call
// returns.
void Register(HttpRouter& router, const AppDeps& deps) {
  internal::RegisterWith(router, deps, AllFactories());
}

void WriteJSON(ServerResponse& resp, int status, const nlohmann::json& value) {
  WriteJSONBody(resp, status, value);
}

// A separate overload, because converting an ordered_json to nlohmann::json would sort its keys
// and lose the order the handler chose.
void WriteJSON(ServerResponse& resp, int status, const nlohmann::ordered_json& value) {
  WriteJSONBody(resp, status, value);
}

void WriteJSONError(ServerResponse& resp, int status, std::string_view message) {
  nlohmann::ordered_json body;
  // The message passes through ErrorTextForCaller together with the status, so the text the client
  // reads can differ from the one given here.
  body["error"] = ErrorTextForCaller(status, message);
  handlers::WriteJSON(resp, status, body);
}

// The mavrel:: prefix is essential: without it the name would resolve to this very function, which
// would then call itself without end.
Result<std::string> ParseUUID(std::string_view text) { return mavrel::ParseUUID(text); }

// Tells two failures apart: text that is not a plain number, and a number too large for 64 bits.
// So "", "+5" and " 5" are invalid syntax, while 18446744073709551616, one above the maximum, is
// out of range.
Result<uint64_t> ParseUint(std::string_view text) {
  // Decimal digits only: no sign, no blanks, no base prefix.
  bool digits = !text.empty();
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    return Fail(Errorf("strconv.ParseUint: parsing {}: invalid syntax", gofmt::Quote(text)));
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Only digits get this far, so a failure here means overflow, and the message can say so.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Errorf("strconv.ParseUint: parsing {}: value out of range", gofmt::Quote(text)));
  }
  return v;
}

// Reads an optional signed number from the query and never reports an error: a missing, malformed
// or overflowing value gives the fallback. Zero and negative numbers are returned as they are, so
// a caller that needs a range must check it.
int64_t IntQuery(const ServerRequest& req, std::string_view key, int64_t fallback) {
  std::string v = req.Query(key);
  if (v.empty()) return fallback;
  std::string_view digits = v;
  // Only the view loses its sign; v keeps it for the conversion below.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  // Reached with a lone "+" or "-", which has no digits to read.
  if (digits.empty()) return fallback;
  // Also stops a double sign. For "+-5" the view holds "-5" here and the minus is rejected;
  // without this loop the plus would be skipped below and the result would be -5.
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
  }
  const char* b = v.data();
  // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over while a
  // minus stays in place.
  if (*b == '+') ++b;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(b, v.data() + v.size(), out);
  // A value beyond the 64-bit range, such as 9223372036854775808, ends here and gives the
  // fallback, not the nearest limit.
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  return out;
}

}  // namespace mavrel::handlers
