// Settings routes: every setting, one setting, the schema, and the write path with its
// validation, run-time application and roll-back.
#include <fmt/format.h>

#include "src/api/handlers/config_schema.h"
#include "src/api/handlers/internal.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/plugins/manager.h"
#include "src/plugins/manifest.h"

namespace mavrel::handlers {

namespace {

using Json = nlohmann::ordered_json;
using internal::HandlerFactory;

// The largest body of a setting's change. The longest value a setting takes, the MCP server
// list of 65,536 characters, fits it however it is written (12 bytes a character at most, as
// an escaped pair); a larger body is refused before it is read.
constexpr size_t kMaxSetBodyBytes = 1 << 20;

// A plug-in's setting named under a prefix of the settings route ("http_api.auth_token"): the
// plug-in's own configuration is its one store, so the route reads and writes that, and both
// routes show the same value.
struct PluginSettingKey {
  std::string plugin;  // the plug-in's id
  std::string name;    // the setting's name in its schema
};

std::optional<PluginSettingKey> PluginSettingOf(std::string_view key) {
  std::string_view member;
  const config::FreeSetting* free = config::FindFreeSetting(key, &member);
  if (free == nullptr || free->member != config::FreeMember::kPluginSetting) return std::nullopt;
  return PluginSettingKey{std::string(free->plugin), std::string(member)};
}

// The plug-in's configuration as its route shows it (secrets masked), each setting of its
// schema filled with the default where the stored configuration has none.
std::optional<nlohmann::json> ShownPluginConfig(const Context& ctx, const AppDeps& d,
                                                const std::string& plugin) {
  if (d.plugins == nullptr) return std::nullopt;
  Result<nlohmann::json> current = d.plugins->Config(ctx, plugin);
  if (!current) return std::nullopt;
  nlohmann::json out = current->contains("config") && (*current)["config"].is_object()
                           ? (*current)["config"]
                           : nlohmann::json::object();
  if (current->contains("config_schema") && (*current)["config_schema"].is_object()) {
    for (const auto& [name, entry] : (*current)["config_schema"].items()) {
      if (!out.contains(name) && entry.is_object() && entry.contains("default")) {
        out[name] = entry["default"];
      }
    }
  }
  return out;
}

HttpHandler GetAllConfig(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    nlohmann::json out = nlohmann::json::object();  // keys in ascending order
    if (d.config != nullptr) {
      for (auto& [key, value] : d.config->All(req.context)) {
        // Rows an earlier version stored under a plug-in's prefix were never read; the
        // plug-in's configuration below stands in their place.
        if (PluginSettingOf(key)) continue;
        const bool secret = IsSecretSetting(req.context, d, key);
        out[key] = secret ? nlohmann::json(plugins::kSecretMask) : std::move(value);
      }
      for (const config::FreeSetting& free : config::FreeSettings()) {
        if (free.member != config::FreeMember::kPluginSetting) continue;
        auto shown = ShownPluginConfig(req.context, d, std::string(free.plugin));
        if (!shown) continue;
        for (auto& [name, value] : shown->items()) {
          out[fmt::format("{}.{}", free.stem, name)] = value;
        }
      }
    }
    handlers::WriteJSON(resp, 200, out);
  };
}

HttpHandler GetConfigSchema(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    handlers::WriteJSON(resp, 200, ConfigSchema(req.context, d));
  };
}

HttpHandler GetConfig(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    std::string key = req.Param("key");
    Json out;
    if (auto plugin = PluginSettingOf(key)) {
      auto shown = ShownPluginConfig(req.context, d, plugin->plugin);
      out[key] = shown && shown->contains(plugin->name) ? Json((*shown)[plugin->name]) : Json();
    } else if (IsSecretSetting(req.context, d, key)) {
      out[key] = plugins::kSecretMask;
    } else {
      out[key] = d.config != nullptr ? Json(d.config->Get(req.context, key)) : Json(nullptr);
    }
    handlers::WriteJSON(resp, 200, out);
  };
}

struct SetRequest {
  nlohmann::json value;
  bool has_value = false;
  std::string module;
  std::vector<std::string> other_members;  // names besides "value" and "module"
};

Result<SetRequest> DecodeSetRequest(std::string_view body) {
  if (body.size() > kMaxSetBodyBytes) {
    return Fail(fmt::format("the body has {} bytes; a setting takes at most {}", body.size(),
                            kMaxSetBodyBytes));
  }
  // The reader would put U+FFFD in place of bytes that are not UTF-8: a value other than the
  // one sent would be stored.
  if (!utf8::ValidUTF8(body)) return Fail("the body is not valid UTF-8");
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json v, mavrel::json::Parse(body));
  if (!v.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into the setting request", v.type_name()));
  }
  SetRequest r;
  if (auto it = v.find("value"); it != v.end()) {
    r.value = *it;
    r.has_value = true;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "value" && it.key() != "module") r.other_members.push_back(it.key());
  }
  // Numbers arrive as floating-point values, as every JSON number is one.
  if (r.value.is_number()) r.value = r.value.get<double>();
  if (auto it = v.find("module"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(Errorf("json: cannot unmarshal {} into field module of type string",
                         it->type_name()));
    }
    r.module = it->get<std::string>();
  }
  return r;
}

void WriteSettingsOK(ServerResponse& resp) {
  Json j;
  j["ok"] = true;
  handlers::WriteJSON(resp, 200, j);
}

HttpHandler SetConfig(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    std::string key = req.Param("key");
    Result<SetRequest> body = DecodeSetRequest(req.body);
    if (!body) return WriteJSONError(resp, 400, fmt::format("{}: {}", key, body.error().message()));
    // Such a row, stored without the secret flag, would stand in for the administration token
    // or a model key: the secret store is written only by its owners.
    if (key.starts_with("secret.")) {
      return WriteJSONError(resp, 400, "secret settings cannot be changed through this route");
    }
    // A name that no part of the runtime reads would be stored and do nothing: a typo would
    // pass for a change.
    if (auto unknown = UnknownSettingError(req.context, d, key)) {
      return WriteJSONError(resp, 400, *unknown);
    }
    if (!body->has_value) {
      std::string got;
      for (const std::string& m : body->other_members) {
        got += (got.empty() ? "\"" : ", \"") + m + "\"";
      }
      return WriteJSONError(resp, 400,
                            fmt::format("{}: the body has no \"value\"{}; send {{\"value\": ...}}",
                                        key, got.empty() ? "" : " (it has " + got + ")"));
    }
    // A form saved unchanged sends the mask back; the secret it stands for stays.
    const bool secret = IsSecretSetting(req.context, d, key);
    if (secret && plugins::IsSecretMask(body->value)) return WriteSettingsOK(resp);
    if (auto bad = ValidateConfigFieldValue(req.context, d, key, body->value)) {
      return WriteJSONError(resp, 400, *bad);
    }
    if (auto plugin = PluginSettingOf(key)) {
      // The plug-in's configuration is changed as its own route changes it: applied to the
      // running plug-in (put back when it cannot start with it) and saved.
      if (body->value.is_null()) {
        return WriteJSONError(resp, 400, fmt::format("{} must not be null", key));
      }
      if (d.plugins == nullptr) return WriteJSONError(resp, 500, "PluginManager not available");
      nlohmann::json patch = nlohmann::json::object();
      patch[plugin->name] = body->value;
      if (Status st = d.plugins->UpdateConfig(req.context, plugin->plugin, patch); !st) {
        if (Is(st.error(), db::kRecordNotFound)) {
          return WriteJSONError(resp, 404, "plugin not found");
        }
        return WriteJSONError(resp, 400, fmt::format("{}: {}", key, st.error().message()));
      }
      return WriteSettingsOK(resp);
    }
    if (d.config == nullptr) return WriteJSONError(resp, 500, "config manager not available");
    std::optional<nlohmann::json> before = d.config->GetExplicitOK(req.context, key);
    std::string module = body->module.empty() ? "api" : body->module;
    auto store = [&](const Context& ctx, const nlohmann::json& value, std::string_view as) {
      return d.config->Set(ctx, key, value, as);
    };
    if (Status st = store(req.context, body->value, module); !st) {
      return WriteJSONError(resp, 500, st.error().message());
    }
    Status applied = ApplyRuntimeConfigChange(req.context, d, key);
    if (applied) return WriteSettingsOK(resp);

    Context detached = WithoutCancel(req.context);
    Status restored =
        before ? store(detached, *before, "rollback") : d.config->Unset(detached, key);
    if (restored) restored = ApplyRuntimeConfigChange(detached, d, key);
    Json j;
    j["error"] = applied.error().message();
    if (!restored) j["rollback_error"] = restored.error().message();
    // MCP servers that the new list names but that did not start (their process ended, or
    // the handshake failed) are the value's fault, not the runtime's: the change is refused
    // with what each server said, and the running list is the one from before.
    if (const auto* refused = applied.error().As<mcpadapter::ServerRefusals>()) {
      Json servers = Json::array();
      for (mcpadapter::ServerStatus s : refused->servers) {
        s.error = mavrel::json::WithoutInputEcho(s.error);
        servers.push_back(internal::MCPServerStatusJSON(s));
      }
      j["servers"] = std::move(servers);
      return handlers::WriteJSON(resp, 400, j);
    }
    handlers::WriteJSON(resp, 500, j);
  };
}

}  // namespace

namespace internal {

void AddSettingsHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["getAllConfig"] = GetAllConfig;
  out["getConfigSchema"] = GetConfigSchema;
  out["getConfig"] = GetConfig;
  out["setConfig"] = SetConfig;
}

}  // namespace internal

}  // namespace mavrel::handlers
