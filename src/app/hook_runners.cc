// The runners of "agent" and "mcp" hooks, and the application's MCP servers: the list from the
// settings and the plug-in directories, the adapter's start, reload and stop.
#include <chrono>
#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/app/application_internal.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/config/manager.h"
#include "src/hook/dispatcher.h"
#include "src/hook/hook.h"
#include "src/llm/manager.h"
#include "src/llm/types.h"
#include "src/mcpadapter/adapter.h"
#include "src/plugins/manager.h"
#include "src/tools/registry.h"

namespace mavrel::app::internal {

namespace {

// The model gets this text word for word as the system message. The test file keeps its own copy
// and compares the two exactly, so a change of wording has to be made in both places.
constexpr char kAgentSystemPrompt[] =
    "You are a Mavrel hook decision agent. Return only JSON with fields decision, reason, modify, "
    "metadata. Valid decision values: allow, deny, modify, defer, abort.";
constexpr char kAgentDefaultInstruction[] = "Analyze this hook event and return only JSON decision.";

// A config that is no object, a missing key and a value of another type all give "", so callers
// handle a malformed setting like an absent one: "purpose: 5" ends up as the default purpose.
std::string ConfigString(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return "";
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : "";
}

hook::Decision OnErrorDecision(const hook::HookSpec& spec, std::string reason) {
  return hook::Decision{.action = spec.on_error, .reason = std::move(reason)};
}

// Works on decoded runes, not bytes, so a space outside ASCII counts as a blank too.
bool HasBlank(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::DecodeRune(s);
    if (utf8::IsSpace(d.rune)) return true;
    // Moves on by at least one byte, so the loop ends even if the decoder reports a size of 0.
    s.remove_prefix(static_cast<size_t>(std::max(d.size, 1)));
  }
  return false;
}

}  // namespace

// The runner holds only the bare pointer, so the core must outlive it. The gateway is looked up at
// each call, so a runner installed before the gateway exists starts using it once it is there.
hook::HookRunner AgentHookRunner(AppCore* a) {
  return [a](const Context& ctx, const hook::HookSpec& spec,
             const hook::Event& event) -> Result<hook::Decision> {
    // The gateway comes with phase "llm"; hooks that fire before it allow.
    llm::LLMManager* gateway = a->llm.get();
    if (gateway == nullptr) return hook::AllowDecision();
    const nlohmann::json& config = spec.handler.config;
    // "prompt_template" wins over "prompt". Both are trimmed first, so a template of blanks alone
    // falls through to the next choice.
    std::string instruction(utf8::TrimSpace(ConfigString(config, "prompt_template")));
    if (instruction.empty()) instruction = std::string(utf8::TrimSpace(ConfigString(config, "prompt")));
    if (instruction.empty()) instruction = kAgentDefaultInstruction;
    std::string event_json = hook::EventJSON(event);
    // Parses with the key order kept and indents the text for the model. If the event does not
    // parse, its text goes out unchanged.
    if (auto parsed = mavrel::json::ParseOrdered(event_json)) event_json = mavrel::json::MarshalIndent(*parsed, "", "  ");
    std::vector<llm::ModelMessage> messages = {
        {.role = "system", .content = std::string(kAgentSystemPrompt)},
        {.role = "user", .content = instruction + "\n\nEvent JSON:\n" + event_json},
    };
    std::string purpose = ConfigString(config, "purpose");
    // The purpose is not trimmed, so a blank at either end also counts: " hook_check" is called as
    // "default", just like "two words".
    if (purpose.empty() || HasBlank(purpose)) purpose = "default";
    Result<llm::ModelResponse> answer =
        gateway->Complete(ctx, purpose, messages,
                          {llm::WithTemperature(0), llm::WithMaxTokens(512),
                           llm::WithChainContext(event.chain_id, "")});
    // A failed call becomes a decision, not an error result, so the hook's own on_error setting
    // settles what happens to the event.
    if (!answer) return OnErrorDecision(spec, answer.error().message());
    if (std::optional<hook::Decision> d = hook::ParseDecisionJSON(answer->content)) return *d;
    hook::Decision allow = hook::AllowDecision();
    allow.metadata = {{"agent_output", answer->content}};
    return allow;
  };
}

// The lock covers only the copying of the pointer. The caller's copy keeps the adapter alive if a
// reload drops the application's reference meanwhile.
std::shared_ptr<mcpadapter::Adapter> CurrentMCPAdapter(AppCore& a) {
  std::lock_guard<std::mutex> lock(a.mcp_mu);
  return a.mcp_adapter;
}

hook::HookRunner MCPHookRunner(AppCore* a) {
  return [a](const Context& ctx, const hook::HookSpec& spec,
             const hook::Event& event) -> Result<hook::Decision> {
    // The adapter comes with phase "plugins" and changes with every reload: the call keeps
    // the one it found.
    std::shared_ptr<mcpadapter::Adapter> adapter = CurrentMCPAdapter(*a);
    const nlohmann::json& config = spec.handler.config;
    const std::string server(utf8::TrimSpace(ConfigString(config, "server")));
    const std::string tool(utf8::TrimSpace(ConfigString(config, "tool")));
    // An incomplete config allows even when on_error is deny, because nothing was called that
    // could fail. A named server that is not connected does reach CallTool and takes the on_error
    // path.
    if (adapter == nullptr || server.empty() || tool.empty()) return hook::AllowDecision();
    nlohmann::json args = {{"event", event.name}, {"chain_id", event.chain_id}, {"payload", event.payload}};
    if (config.is_object()) {
      // Configured arguments replace the event as a whole and are not merged with it. An empty
      // object counts as none, so the tool still gets the event.
      if (auto it = config.find("args"); it != config.end() && it->is_object() && !it->empty()) args = *it;
    }
    tools::ToolResult result = adapter->CallTool(ctx, server, tool, args);
    // The output is tried before the success flag is looked at, so a tool that reports failure can
    // still decide. The error text is tried second.
    if (std::optional<hook::Decision> d = hook::ParseDecisionJSON(result.output)) return *d;
    if (!result.error.empty()) {
      if (std::optional<hook::Decision> d = hook::ParseDecisionJSON(result.error)) return *d;
    }
    if (result.success) {
      hook::Decision allow = hook::AllowDecision();
      allow.metadata = {{"mcp_output", result.output}, {"mcp_error", result.error}};
      return allow;
    }
    hook::Decision failed = OnErrorDecision(spec, result.error);
    failed.metadata = {{"mcp_output", result.output}};
    return failed;
  };
}

// Order is precedence: with " files " followed by "files", the first entry stays under the trimmed
// id "files" and the second is dropped. Entries with a blank id are dropped too.
std::vector<mcpadapter::ServerConfig> DedupeMCPServers(std::vector<mcpadapter::ServerConfig> servers) {
  std::vector<mcpadapter::ServerConfig> out;
  std::set<std::string> seen;
  for (auto& s : servers) {
    s.id = std::string(utf8::TrimSpace(s.id));
    if (s.id.empty() || !seen.insert(s.id).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// The settings' servers go in first, so they win over a plug-in's server with the same id. An
// error from either source fails the whole list.
Result<std::vector<mcpadapter::ServerConfig>> MCPServers(AppCore& a, const Context& ctx) {
  std::vector<mcpadapter::ServerConfig> all;
  if (a.config != nullptr) {
    MAVREL_ASSIGN_OR_RETURN(all, mcpadapter::ServersFromJSON(
                                     a.config->GetString(ctx, mcpadapter::kServersJSONKey, "")));
  }
  MAVREL_ASSIGN_OR_RETURN(std::vector<mcpadapter::ServerConfig> from_dirs,
                          mcpadapter::ServersFromPluginDirs(PluginDirs(a.boot.plugins_dir)));
  for (auto& s : from_dirs) {
    // An operator's disable of a plug-in also holds for the server it declares.
    if (a.plugin_manager != nullptr) {
      Result<models::PluginState> state = a.plugin_manager->State(ctx, s.id);
      // Only a state that was read and says disabled drops the server. When the lookup fails, the
      // server stays in the list.
      if (state && !state->enabled) {
        a.log.Info("app.mcp.plugin_disabled", {{"plugin", s.id}});
        continue;
      }
    }
    all.push_back(std::move(s));
  }
  return DedupeMCPServers(std::move(all));
}

namespace {

Status StartNewAdapter(AppCore& a, const Context& ctx, const std::vector<mcpadapter::ServerConfig>& servers) {
  if (servers.empty()) return OK();
  // Works on a copy, so values from the settings do not stick in mcp_options. A setting of zero or
  // less leaves the option as mcp_options has it.
  mcpadapter::AdapterOptions options = a.mcp_options;
  if (a.config != nullptr) {
    const double handshake = a.config->GetFloat(ctx, mcpadapter::kHandshakeTimeoutKey,
                                                mcpadapter::kDefaultHandshakeTimeoutSeconds);
    if (handshake > 0) {
      options.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(handshake));
    }
    const int64_t max_tools = a.config->GetInt(ctx, mcpadapter::kMaxToolsPerServerKey,
                                               mcpadapter::kDefaultMaxToolsPerServer);
    if (max_tools > 0) options.max_tools_per_server = static_cast<size_t>(max_tools);
    const int64_t max_schema = a.config->GetInt(ctx, mcpadapter::kMaxShownSchemaBytesKey,
                                                mcpadapter::kDefaultMaxShownSchemaBytes);
    if (max_schema > 0) options.max_shown_schema_bytes = static_cast<size_t>(max_schema);
  }
  std::shared_ptr<mcpadapter::Adapter> adapter = mcpadapter::Adapter::New(options);
  {
    // The adapter is published before Start, and the lock is released first, so hooks are not
    // blocked on the mutex while servers come up. If Start fails, the adapter stays published and
    // StopMCPAdapter can still find it.
    std::lock_guard<std::mutex> lock(a.mcp_mu);
    a.mcp_adapter = adapter;
  }
  return adapter->Start(ctx, servers, a.tools.get());
}

}  // namespace

Status StartMCPAdapter(AppCore& a, const Context& ctx) {
  if (a.config != nullptr && !a.config->GetBool(ctx, mcpadapter::kEnabledKey, true)) return OK();
  MAVREL_ASSIGN_OR_RETURN(std::vector<mcpadapter::ServerConfig> servers, MCPServers(a, ctx));
  return StartNewAdapter(a, ctx, servers);
}

namespace {

// Takes the adapter out of service: its tools leave the registry and the application forgets
// it. A call under way holds its tool, which holds the adapter, so the old servers close when
// the last such call ends (or at once when there is none).
std::shared_ptr<mcpadapter::Adapter> DetachMCPAdapter(AppCore& a) {
  std::shared_ptr<mcpadapter::Adapter> adapter;
  {
    std::lock_guard<std::mutex> lock(a.mcp_mu);
    adapter = std::move(a.mcp_adapter);
    a.mcp_adapter.reset();
  }
  if (adapter != nullptr && a.tools != nullptr) {
    for (const std::string& name : adapter->RegisteredToolNames()) a.tools->Unregister(name);
  }
  return adapter;
}

}  // namespace

// Calls Stop itself instead of leaving the end to the last holder, as a reload does. The tools
// leave the registry first, so no new call finds them there.
void StopMCPAdapter(AppCore& a) {
  std::shared_ptr<mcpadapter::Adapter> adapter = DetachMCPAdapter(a);
  if (adapter != nullptr) (void)adapter->Stop();
}

Status ReloadMCPAdapter(AppCore& a, const Context& ctx) {
  if (a.tools == nullptr) return OK();
  if (a.config != nullptr && !a.config->GetBool(ctx, mcpadapter::kEnabledKey, true)) {
    DetachMCPAdapter(a);
    return OK();
  }
  // A bad list leaves the running servers as they are.
  MAVREL_ASSIGN_OR_RETURN(std::vector<mcpadapter::ServerConfig> servers, MCPServers(a, ctx));
  // This has to come before the new start: StartNewAdapter puts its adapter in the same field, so
  // a later detach would take out the new one.
  DetachMCPAdapter(a);
  return StartNewAdapter(a, ctx, servers);
}

}  // namespace mavrel::app::internal
