// Settings routes: every setting, one setting, the schema, and the write path with its
// validation, run-time application and roll-back.
#include <fmt/format.h>

#include "src/api/handlers/config_schema.h"
#include "src/api/handlers/internal.h"
#include "src/base/json.h"
#include "src/config/manager.h"

namespace mavrel::handlers {

namespace {

using Json = nlohmann::ordered_json;
using internal::HandlerFactory;

constexpr std::string_view kReadMask = "****";

HttpHandler GetAllConfig(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    nlohmann::json out = nlohmann::json::object();  // keys in ascending order
    if (d.config != nullptr) {
      for (auto& [key, value] : d.config->All(req.context)) {
        const bool secret = IsSecretSetting(req.context, d, key);
        out[key] = secret ? nlohmann::json(kReadMask) : std::move(value);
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
    if (IsSecretSetting(req.context, d, key)) {
      out[key] = kReadMask;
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
    if (!body) return WriteJSONError(resp, 400, body.error().message());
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
    if (secret && body->value.is_string() && (body->value == "***" || body->value == kReadMask)) {
      return WriteSettingsOK(resp);
    }
    if (auto bad = ValidateConfigFieldValue(req.context, d, key, body->value)) {
      return WriteJSONError(resp, 400, *bad);
    }
    if (d.config == nullptr) return WriteJSONError(resp, 500, "config manager not available");
    std::optional<nlohmann::json> before = d.config->GetExplicitOK(req.context, key);
    std::string module = body->module.empty() ? "api" : body->module;
    // A credential without a registered default (a plug-in's secret fallback) is sealed all
    // the same; a registered one is sealed by its default's flag.
    auto store = [&](const Context& ctx, const nlohmann::json& value, std::string_view as) {
      return secret && !d.config->IsSecret(key) ? d.config->SetSealed(ctx, key, value, as)
                                                : d.config->Set(ctx, key, value, as);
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
