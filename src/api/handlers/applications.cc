// Application routes: the catalogue, search, instances and their console, each application's
// settings, install, open and close, each forwarding to the application manager. Secret members
// of application configurations leave masked and come back masked without losing what is
// stored.
#include <climits>

#include "src/api/handlers/internal.h"
#include "src/applications/manager.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/plugins/manifest.h"

namespace mavrel::handlers {

namespace internal {

// Walks `incoming` and `stored` side by side and returns a copy of `incoming` in which a masked
// member or element takes the stored value found at the same place. The result has the shape of
// `incoming`: a member that only `stored` has is not added, so keeping it is up to the code that
// merges the result. For example {"k": mask, "x": 1} over {"k": "s", "y": 2} gives {"k": "s", "x":
// 1}. Masks are looked for in members and elements, so a bare mask passed as the whole value comes
// back unchanged.
nlohmann::json RestoreMaskedValues(const nlohmann::json& incoming, const nlohmann::json& stored) {
  if (incoming.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
      // Stays null when `stored` is no object or lacks the key; otherwise it points into `stored`,
      // so nothing is copied until a mask needs the value.
      const nlohmann::json* old = nullptr;
      if (stored.is_object()) {
        if (auto s = stored.find(it.key()); s != stored.end()) old = &*s;
      }
      // Tested before the recursion, which would return the mask as an ordinary text and let it
      // replace the real secret.
      if (plugins::IsSecretMask(*it)) {
        if (old != nullptr) out[it.key()] = *old;  // nothing stored there: the member goes
        continue;
      }
      // With nothing stored here a null value is passed down, so the lookups below find nothing
      // and masks at any depth are dropped instead of being kept as text.
      out[it.key()] = RestoreMaskedValues(*it, old != nullptr ? *old : nlohmann::json());
    }
    return out;
  }
  if (incoming.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (size_t i = 0; i < incoming.size(); ++i) {
      // Elements are paired by position alone. With one stored element and two incoming ones, the
      // second has no partner and is restored against null.
      const nlohmann::json* old = stored.is_array() && i < stored.size() ? &stored[i] : nullptr;
      const nlohmann::json& v = incoming[i];
      if (plugins::IsSecretMask(v)) {
        // A mask without a partner is left out, which makes `out` shorter than `incoming`; `i`
        // goes on counting the places of both inputs, so the later pairs stay matched.
        if (old != nullptr) out.push_back(*old);
        continue;
      }
      out.push_back(RestoreMaskedValues(v, old != nullptr ? *old : nlohmann::json()));
    }
    return out;
  }
  return incoming;
}

}  // namespace internal

namespace {

using Json = nlohmann::ordered_json;
using internal::HandlerFactory;

// The text of the 503 replies below. The two plain listings do not use it: without a manager they
// answer 200 with an empty array.
constexpr std::string_view kNoApplications = "application manager unavailable";

// Not-found is 404; any other failure of a settings operation is the caller's (400).
void WriteApplicationMutationError(ServerResponse& resp, const Error& err) {
  if (Is(err, applications::kErrApplicationNotFound)) {
    return WriteJSONError(resp, 404, "application not found");
  }
  WriteJSONError(resp, 400, err.message());
}

// Works on its own copy: `value` is taken by value, its `config` member is masked in place, and
// the result is handed on. An object without `config` passes through as it is.
Json MaskedConfigOf(Json value) {
  if (auto it = value.find("config"); it != value.end()) internal::MaskSensitiveMembers(*it);
  return value;
}

// The ordered type keeps the members in the order they are assigned, so the reply text reads
// application_id, enabled, config. Masking touches only the JSON built here; `s` keeps its real
// secrets.
Json SettingsJSON(const applications::Settings& s) {
  Json j;
  j["application_id"] = s.application_id;
  j["enabled"] = s.enabled;
  j["config"] = mavrel::json::ToOrdered(s.config);
  return MaskedConfigOf(std::move(j));
}

// The request body as an object; an empty body is a decoding failure like any other.
Result<nlohmann::json> BodyObject(std::string_view text) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json body, mavrel::json::Parse(text));
  // Callers look members up by name, so a valid text of another kind is refused here: the body [1]
  // fails with "json: cannot unmarshal array into the request".
  if (!body.is_object()) {
    return Fail("json: cannot unmarshal " + std::string(body.type_name()) + " into the request");
  }
  return body;
}

// The text member `key` of `body`: absent or null is empty, another kind fails.
Result<std::string> TextMember(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into field " + key +
                " of type string");
  }
  return it->get<std::string>();
}

// The chain a request names, the main chain when the text is blank.
std::string ChainOrMain(const AppDeps& d, const std::string& chain_id) {
  // Trimming only decides whether the id is blank. A chain id with spaces around it is returned as
  // sent.
  if (utf8::TrimSpace(chain_id).empty()) return d.MainChain().id;
  return chain_id;
}

HttpHandler ListApplications(const AppDeps& d) {
  // The handler captures `d` by value because it runs long after the factory has returned. The
  // copy holds the same manager pointer, so the manager must outlive the router.
  return [d](ServerRequest&, ServerResponse& resp) {
    Json list = Json::array();
    if (d.applications != nullptr) {
      for (const auto& info : d.applications->ListAll()) list.push_back(MaskedConfigOf(info.ToOrderedJSON()));
    }
    handlers::WriteJSON(resp, 200, list);
  };
}

HttpHandler SearchApplications(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.applications == nullptr) return WriteJSONError(resp, 503, kNoApplications);
    // Anything that does not read as a whole number counts as 0: the manager's default.
    const int64_t raw = IntQuery(req, "limit", 0);
    // IntQuery yields 64 bits, and a bare cast would wrap: 4294967297 would turn into 1. Clamping
    // first makes it INT_MAX instead.
    const int limit = raw > INT_MAX ? INT_MAX : raw < INT_MIN ? INT_MIN : static_cast<int>(raw);
    // `q` is trimmed, while `chain_id` goes on as sent: ChainOrMain is not applied, so a search
    // without a chain is not taken as one from the main chain.
    auto results = d.applications->SearchForChain(req.context, req.Query("chain_id"),
                                                  utf8::TrimSpace(req.Query("q")), limit);
    if (!results) return WriteJSONError(resp, 400, results.error().message());
    Json list = Json::array();
    for (const auto& r : *results) list.push_back(MaskedConfigOf(r.ToOrderedJSON()));
    handlers::WriteJSON(resp, 200, list);
  };
}

HttpHandler ListInstances(const AppDeps& d) {
  return [d](ServerRequest&, ServerResponse& resp) {
    Json list = Json::array();
    if (d.applications != nullptr) {
      for (const auto& i : d.applications->Instances()) list.push_back(i.ToJSON());
    }
    handlers::WriteJSON(resp, 200, list);
  };
}

HttpHandler RuntimeLogs(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.applications == nullptr) return WriteJSONError(resp, 503, kNoApplications);
    // The limit is checked before the manager is asked, so a bad limit answers 400 even for an
    // application that does not exist.
    Result<int> limit = internal::RuntimeLogLimit(req);
    if (!limit) return WriteJSONError(resp, 400, limit.error().message());
    auto logs = d.applications->RuntimeLogs(req.Param("id"), req.Query("instance"), *limit);
    if (!logs) {
      if (Is(logs.error(), applications::kErrApplicationNotFound)) {
        return WriteJSONError(resp, 404, "application not found");
      }
      // Unlike the settings routes, which blame the caller with 400, a failure to read logs other
      // than an unknown id is a 500.
      return WriteJSONError(resp, 500, logs.error().message());
    }
    Json items = Json::array();
    for (const auto& l : *logs) items.push_back(applications::RuntimeLogToJSON(l));
    Json j;
    j["items"] = std::move(items);
    handlers::WriteJSON(resp, 200, j);
  };
}

HttpHandler GetConfig(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.applications == nullptr) return WriteJSONError(resp, 503, kNoApplications);
    auto s = d.applications->GetSettings(req.Param("id"));
    if (!s) return WriteApplicationMutationError(resp, s.error());
    handlers::WriteJSON(resp, 200, SettingsJSON(*s));
  };
}

HttpHandler UpdateConfig(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.applications == nullptr) return WriteJSONError(resp, 503, kNoApplications);
    Result<nlohmann::json> config = internal::ConfigFromBody(req.body);
    if (!config) return WriteJSONError(resp, 400, config.error().message());
    const std::string id = req.Param("id");
    // Read before the update because the client saw only masks: the real secrets have to come from
    // here. An unknown id already ends in 404 at this point, before anything is written.
    auto stored = d.applications->GetSettings(id);
    if (!stored) return WriteApplicationMutationError(resp, stored.error());
    auto s = d.applications->UpdateSettingsConfig(req.context, id,
                                                  internal::RestoreMaskedValues(*config, stored->config));
    if (!s) return WriteApplicationMutationError(resp, s.error());
    // Built from the settings the manager returned, not from the request, and masked again on the
    // way out.
    handlers::WriteJSON(resp, 200, SettingsJSON(*s));
  };
}

// Serves both the enable and the disable route; `enable` is fixed when the handler is made, so a
// request cannot change it.
HttpHandler Switch(const AppDeps& d, bool enable) {
  return [d, enable](ServerRequest& req, ServerResponse& resp) {
    if (d.applications == nullptr) return WriteJSONError(resp, 503, kNoApplications);
    const std::string id = req.Param("id");
    auto s = enable ? d.applications->Enable(req.context, id) : d.applications->Disable(req.context, id);
    if (!s) return WriteApplicationMutationError(resp, s.error());
    handlers::WriteJSON(resp, 200, SettingsJSON(*s));
  };
}

HttpHandler Install(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.applications == nullptr) return WriteJSONError(resp, 503, kNoApplications);
    Result<nlohmann::json> body = BodyObject(req.body);
    if (!body) return WriteJSONError(resp, 400, body.error().message());
    // A missing or null path arrives as an empty text and is left to the manager to judge; only a
    // value of another kind, such as a number, fails here.
    Result<std::string> path = TextMember(*body, "path");
    if (!path) return WriteJSONError(resp, 400, path.error().message());
    auto info = d.applications->InstallFromDirectory(req.context, *path);
    if (!info) return WriteJSONError(resp, 400, info.error().message());
    handlers::WriteJSON(resp, 201, MaskedConfigOf(info->ToOrderedJSON()));
  };
}

HttpHandler Open(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.applications == nullptr) return WriteJSONError(resp, 503, kNoApplications);
    // Opening needs a JSON object, but {} is enough: it means the main chain and an empty
    // configuration.
    Result<nlohmann::json> body = BodyObject(req.body);
    if (!body) return WriteJSONError(resp, 400, body.error().message());
    Result<std::string> chain = TextMember(*body, "chain_id");
    if (!chain) return WriteJSONError(resp, 400, chain.error().message());
    // Starts as an empty object rather than null, so the manager receives an object also when
    // `config` is absent or null.
    nlohmann::json config = nlohmann::json::object();
    if (auto it = body->find("config"); it != body->end() && !it->is_null()) {
      if (!it->is_object()) {
        return WriteJSONError(resp, 400, "json: cannot unmarshal " + std::string(it->type_name()) +
                                             " into field config of type object");
      }
      config = *it;
    }
    auto info = d.applications->Open(req.context, req.Param("id"), ChainOrMain(d, *chain), config);
    // Unlike the settings routes, an unknown application is not told apart here: it gets 400 with
    // the manager's message.
    if (!info) return WriteJSONError(resp, 400, info.error().message());
    handlers::WriteJSON(resp, 201, info->ToJSON());
  };
}

HttpHandler Close(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    if (d.applications == nullptr) return WriteJSONError(resp, 503, kNoApplications);
    // The body is optional, and one that does not decode counts as empty.
    std::string chain;
    if (!utf8::TrimSpace(req.body).empty()) {
      if (Result<nlohmann::json> body = BodyObject(req.body)) {
        // A `chain_id` of the wrong kind is ignored in the same way: {"chain_id": 5} leaves
        // `chain` empty, and the main chain is the one that asks to close.
        if (Result<std::string> c = TextMember(*body, "chain_id")) chain = std::move(*c);
      }
    }
    auto info = d.applications->Close(req.context, req.Param("instance"), ChainOrMain(d, chain));
    if (!info) return WriteJSONError(resp, 400, info.error().message());
    handlers::WriteJSON(resp, 200, info->ToJSON());
  };
}

}  // namespace

namespace internal {

// Fills the table from operation names to factories; a factory yields the handler once it is given
// the dependencies. The two switch routes need a lambda because Switch takes a second argument. A
// name already in `out` is overwritten.
void AddApplicationHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["listApplications"] = ListApplications;
  out["searchApplications"] = SearchApplications;
  out["listApplicationInstances"] = ListInstances;
  out["getApplicationRuntimeLogs"] = RuntimeLogs;
  out["getApplicationConfig"] = GetConfig;
  out["updateApplicationConfig"] = UpdateConfig;
  out["enableApplication"] = [](const AppDeps& d) { return Switch(d, true); };
  out["disableApplication"] = [](const AppDeps& d) { return Switch(d, false); };
  out["installApplication"] = Install;
  out["openApplication"] = Open;
  out["closeApplication"] = Close;
}

}  // namespace internal

}  // namespace mavrel::handlers
