// Plug-in, tool and hook routes: each forwards to its owner and shapes the answer; plug-in
// secrets are masked by the plug-in host, hook handler settings here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "src/api/handlers/config_schema.h"
#include "src/api/handlers/internal.h"
#include "src/base/json.h"
#include "src/brain/brain.h"
#include "src/base/utf8.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/hook/dispatcher.h"
#include "src/hook/hook.h"
#include "src/mcpadapter/adapter.h"
#include "src/plugins/manager.h"
#include "src/plugins/manifest.h"
#include "src/plugins/runtime_console.h"
#include "src/tools/registry.h"

namespace mavrel::handlers {

namespace internal {

void MaskSensitiveMembers(nlohmann::ordered_json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      bool present = !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
      if (plugins::IsSensitiveRuntimeKey(it.key()) && present) {
        *it = std::string(plugins::kSecretMask);
      } else {
        MaskSensitiveMembers(*it);
      }
    }
  } else if (value.is_array()) {
    for (auto& e : value) MaskSensitiveMembers(e);
  }
}

Result<nlohmann::json> ConfigFromBody(std::string_view text) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json body, mavrel::json::Parse(text));
  if (!body.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(body.type_name()) +
                " into the configuration request");
  }
  nlohmann::json config = nlohmann::json::object();
  if (auto it = body.find("config"); it != body.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                  " into field config of type object");
    }
    config = *it;
  }
  return config;
}

Result<int> RuntimeLogLimit(const ServerRequest& req) {
  std::string raw = req.Query("limit");
  std::string_view text = utf8::TrimSpace(raw);
  if (text.empty()) return 300;
  int limit = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (ec != std::errc() || end != text.data() + text.size() || limit < 1 || limit > 500) {
    return Fail("limit must be between 1 and 500");
  }
  return limit;
}

}  // namespace internal

namespace {

using Json = nlohmann::ordered_json;
using internal::HandlerFactory;

constexpr std::string_view kNoPlugins = "PluginManager not available";

void WritePluginMutationError(ServerResponse& resp, const Error& err) {
  if (Is(err, db::kRecordNotFound)) return WriteJSONError(resp, 404, "plugin not found");
  WriteJSONError(resp, 400, err.message());
}

void WritePluginReadError(ServerResponse& resp, const Error& err) {
  if (Is(err, db::kRecordNotFound)) return WriteJSONError(resp, 404, "plugin not found");
  WriteJSONError(resp, 500, err.message());
}

Json StatusReply(std::string_view status, std::string_view key, const std::string& id) {
  Json j;
  j["status"] = std::string(status);
  j[std::string(key)] = id;
  return j;
}

HttpHandler ListPlugins(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    Json list = Json::array();
    if (d.plugins != nullptr) {
      auto infos = d.plugins->List(req.context);
      if (!infos) return WriteJSONError(resp, 500, infos.error().message());
      std::map<std::string, size_t, std::less<>> row_of;  // id to its place in the list
      for (const auto& i : *infos) {
        row_of.emplace(i.id, list.size());
        list.push_back(plugins::InfoToJSON(i));
      }
      // Directories the catalogue refused are listed too, so that whoever dropped one in sees
      // why it does not run; one whose id already has a row (a built-in's, or another
      // directory's) is told in that row, under "refusals", so that each id has one row.
      for (const auto& r : d.plugins->CatalogueErrors()) {
        auto at = row_of.find(r.id);
        if (at == row_of.end()) {
          row_of.emplace(r.id, list.size());
          list.push_back(plugins::CatalogueRefusalToJSON(r));
          continue;
        }
        Json& row = list[at->second];
        Json refusal;
        refusal["dir"] = r.dir;
        refusal["error_msg"] = r.error;
        if (!row.contains("refusals")) row["refusals"] = Json::array();
        row["refusals"].push_back(std::move(refusal));
      }
    }
    handlers::WriteJSON(resp, 200, list);
  };
}

HttpHandler PluginRuntimeLogs(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.plugins == nullptr) return WriteJSONError(resp, 500, kNoPlugins);
    Result<int> limit = internal::RuntimeLogLimit(req);
    if (!limit) return WriteJSONError(resp, 400, limit.error().message());
    auto logs = d.plugins->RuntimeLogs(req.context, req.Param("id"), *limit);
    if (!logs) return WritePluginReadError(resp, logs.error());
    Json items = Json::array();
    for (const auto& l : *logs) items.push_back(plugins::RuntimeLogToJSON(l));
    Json j;
    j["items"] = std::move(items);
    handlers::WriteJSON(resp, 200, j);
  };
}

HttpHandler GetPluginConfig(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.plugins == nullptr) return WriteJSONError(resp, 500, kNoPlugins);
    auto cfg = d.plugins->Config(req.context, req.Param("id"));
    if (!cfg) return WritePluginReadError(resp, cfg.error());
    Json j;
    for (const char* key : {"plugin_id", "config", "config_schema", "runtime_io"}) {
      if (cfg->contains(key)) j[key] = (*cfg)[key];
    }
    handlers::WriteJSON(resp, 200, j);
  };
}

// The names of an object's members, quoted and joined for a message.
std::string QuotedNames(const nlohmann::json& obj) {
  std::string out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    out += (out.empty() ? "\"" : ", \"") + it.key() + "\"";
  }
  return out;
}

// The patch of a plug-in settings body: the object under "config" (null counts as empty). A body
// that carries anything else, the settings themselves without their "config" around them
// included, would change nothing and is refused, naming what it holds.
Result<nlohmann::json> PluginPatchFromBody(std::string_view id, std::string_view text) {
  // Bytes that are not UTF-8 would be read as U+FFFD and stored so.
  if (!utf8::ValidUTF8(text)) return Fail(fmt::format("{}: the body is not valid UTF-8", id));
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json body, mavrel::json::Parse(text));
  if (!body.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(body.type_name()) +
                " into the configuration request");
  }
  nlohmann::json others = nlohmann::json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (it.key() != "config") others[it.key()] = *it;
  }
  auto config = body.find("config");
  if (config == body.end() || !others.empty()) {
    std::string has = others.empty() ? "" : " (it has " + QuotedNames(others) + ")";
    return Fail(fmt::format("{}: the settings go inside \"config\", as {{\"config\": {{...}}}}{}",
                            id, has));
  }
  if (config->is_null()) return nlohmann::json::object();
  if (!config->is_object()) {
    return Fail("json: cannot unmarshal " + std::string(config->type_name()) +
                " into field config of type object");
  }
  return *config;
}

// The first member of `patch` that the plug-in's schema does not take: a key the schema does not
// name and the stored configuration does not hold, or a value of another kind than the schema's
// "type", outside its "enum", "minimum" or "maximum", or not of its "format" (an address).
// Null (back to the default), a stored value
// sent back unchanged and the mask sent back for a secret pass. A plug-in without a schema takes
// any key.
std::optional<std::string> PluginPatchError(std::string_view id, const nlohmann::json& current,
                                            const nlohmann::json& patch) {
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& schema =
      current.contains("config_schema") && current["config_schema"].is_object()
          ? current["config_schema"]
          : empty;
  const nlohmann::json& stored =
      current.contains("config") && current["config"].is_object() ? current["config"] : empty;
  if (schema.empty()) return std::nullopt;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = *it;
    auto entry = schema.find(key);
    if (entry == schema.end()) {
      if (stored.contains(key)) continue;
      return fmt::format("{}: \"{}\" is not one of its settings ({})", id, key,
                         QuotedNames(schema));
    }
    // What is stored already goes back unchanged, as the console's form sends it.
    if (v.is_null() || !entry->is_object() || (stored.contains(key) && stored[key] == v)) continue;
    const nlohmann::json& e = *entry;
    if (e.value("secret", false) == true && plugins::IsSecretMask(v)) {
      continue;
    }
    if (auto bad = PluginSettingError(key, e, v)) return fmt::format("{}: {}", id, *bad);
  }
  return std::nullopt;
}

HttpHandler UpdatePluginConfig(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.plugins == nullptr) return WriteJSONError(resp, 500, kNoPlugins);
    std::string id = req.Param("id");
    Result<nlohmann::json> config = PluginPatchFromBody(id, req.body);
    if (!config) return WriteJSONError(resp, 400, config.error().message());
    Result<nlohmann::json> current = d.plugins->Config(req.context, id);
    if (!current) return WritePluginMutationError(resp, current.error());
    if (auto bad = PluginPatchError(id, *current, *config)) return WriteJSONError(resp, 400, *bad);
    if (auto st = d.plugins->UpdateConfig(req.context, id, *config); !st) {
      return WritePluginMutationError(resp, st.error());
    }
    handlers::WriteJSON(resp, 200, StatusReply("updated", "plugin_id", id));
  };
}

enum class PluginOp { kEnable, kDisable, kReload };

HttpHandler PluginSwitch(const AppDeps& d, PluginOp op) {
  return [d, op](ServerRequest& req, ServerResponse& resp) {
    if (d.plugins == nullptr) return WriteJSONError(resp, 500, kNoPlugins);
    std::string id = req.Param("id");
    auto st = op == PluginOp::kEnable    ? d.plugins->Enable(req.context, id)
              : op == PluginOp::kDisable ? d.plugins->Disable(req.context, id)
                                         : d.plugins->Reload(req.context, id);
    if (!st) return WritePluginMutationError(resp, st.error());
    const char* status = op == PluginOp::kEnable    ? "enabled"
                         : op == PluginOp::kDisable ? "disabled"
                                                    : "reloaded";
    handlers::WriteJSON(resp, 200, StatusReply(status, "id", id));
  };
}

Json ToolDefinitionInfo(bool enabled, const tools::ToolDefinition& def) {
  Json j;
  j["name"] = def.name;
  j["description"] = def.description;
  if (def.parameters.empty()) {
    j["parameters"] = nullptr;
  } else {
    Json params = Json::array();
    for (const auto& p : def.parameters) params.push_back(tools::ToolParameterToJSON(p));
    j["parameters"] = std::move(params);
  }
  j["parallel_group"] = def.parallel_group ? Json(*def.parallel_group) : Json(nullptr);
  j["internal"] = def.internal;
  j["is_internal"] = def.internal;
  j["source"] = def.source;
  j["enabled"] = enabled;
  j["is_enabled"] = enabled;
  j["cleanup_supported"] = def.cleanup_supported;
  return j;
}

// Stores the registry's disabled names, sorted and joined, as "tools.disabled_tools".
Status PersistDisabledTools(const Context& ctx, const AppDeps& d) {
  if (d.config == nullptr || d.tools == nullptr) return OK();
  std::vector<std::string> names = d.tools->DisabledNames();
  std::ranges::sort(names);
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
  return d.config->Set(ctx, "tools.disabled_tools", joined, "api");
}

HttpHandler ListTools(const AppDeps& d) {
  return [d](ServerRequest&, ServerResponse& resp) {
    Json list = Json::array();
    if (d.tools != nullptr) {
      for (const auto& [def, enabled] : d.tools->ListAll()) list.push_back(ToolDefinitionInfo(enabled, def));
    }
    handlers::WriteJSON(resp, 200, list);
  };
}

// The configured MCP servers as they started: whether each runs, how many tools it gave, and
// its last error; and those whose tools the last model request left out, with why. "enabled" is
// the adapter's switch; the list is empty while it is off.
HttpHandler ListMCPServers(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    Json out;
    out["enabled"] = d.config == nullptr || d.config->GetBool(req.context, mcpadapter::kEnabledKey, true);
    Json list = Json::array();
    if (d.mcp_servers) {
      for (const mcpadapter::ServerStatus& s : d.mcp_servers()) {
        list.push_back(internal::MCPServerStatusJSON(s));
      }
    }
    out["servers"] = std::move(list);
    out["tools_left_out"] = brain::ToolsLeftOutJSON(
        d.brain != nullptr ? d.brain->ToolsLeftOut() : std::vector<brain::ServerToolsLeftOut>{});
    handlers::WriteJSON(resp, 200, out);
  };
}

HttpHandler GetTool(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    std::string name = req.Param("name");
    auto tool = d.tools != nullptr ? d.tools->Get(name) : nullptr;
    if (tool == nullptr) return WriteJSONError(resp, 404, "tool not found");
    handlers::WriteJSON(resp, 200, ToolDefinitionInfo(d.tools->IsEnabled(name), tool->Definition()));
  };
}

HttpHandler ToolSwitch(const AppDeps& d, bool enable) {
  return [d, enable](ServerRequest& req, ServerResponse& resp) {
    std::string name = req.Param("name");
    if (d.tools == nullptr || d.tools->Get(name) == nullptr) {
      return WriteJSONError(resp, 404, "tool not found");
    }
    if (enable) {
      d.tools->Enable(name);
    } else {
      d.tools->Disable(name);
    }
    if (auto st = PersistDisabledTools(req.context, d); !st) {
      return WriteJSONError(resp, 500, st.error().message());
    }
    handlers::WriteJSON(resp, 200, StatusReply(enable ? "enabled" : "disabled", "name", name));
  };
}

HttpHandler ListHooks(const AppDeps& d) {
  return [d](ServerRequest&, ServerResponse& resp) {
    Json list = Json::array();
    if (d.hooks != nullptr) {
      for (const auto& spec : d.hooks->Specs()) {
        Json j = hook::HookSpecToJSON(spec);
        if (auto h = j.find("handler"); h != j.end() && h->contains("config")) {
          internal::MaskSensitiveMembers((*h)["config"]);
        }
        list.push_back(std::move(j));
      }
    }
    handlers::WriteJSON(resp, 200, list);
  };
}

}  // namespace

namespace internal {

nlohmann::ordered_json MCPServerStatusJSON(const mcpadapter::ServerStatus& s) {
  Json j;
  j["id"] = s.id;
  j["state"] = s.state;
  j["tool_count"] = s.tool_count;
  j["error"] = s.error.empty() ? Json() : Json(s.error);
  j["stderr"] = s.stderr_tail.empty() ? Json() : Json(s.stderr_tail);
  return j;
}

void AddExtensionHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["listPlugins"] = ListPlugins;
  out["getPluginRuntimeLogs"] = PluginRuntimeLogs;
  out["getPluginConfig"] = GetPluginConfig;
  out["updatePluginConfig"] = UpdatePluginConfig;
  out["enablePlugin"] = [](const AppDeps& d) { return PluginSwitch(d, PluginOp::kEnable); };
  out["disablePlugin"] = [](const AppDeps& d) { return PluginSwitch(d, PluginOp::kDisable); };
  out["reloadPlugin"] = [](const AppDeps& d) { return PluginSwitch(d, PluginOp::kReload); };
  out["listTools"] = ListTools;
  out["getTool"] = GetTool;
  out["enableTool"] = [](const AppDeps& d) { return ToolSwitch(d, true); };
  out["disableTool"] = [](const AppDeps& d) { return ToolSwitch(d, false); };
  out["listHooks"] = ListHooks;
  out["listMCPServers"] = ListMCPServers;
}

}  // namespace internal

}  // namespace mavrel::handlers
