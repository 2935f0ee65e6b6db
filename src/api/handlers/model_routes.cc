// The older per-model configuration routes, forwarding to the gateway's legacy model API, and
// the persona routes over the persona store.
#include <cmath>
#include <optional>

#include "src/api/handlers/internal.h"
#include "src/base/json.h"
#include "src/llm/manager.h"
#include "src/models/llm.h"
#include "src/persona/manager.h"

namespace mavrel::handlers {

namespace {

using Json = nlohmann::ordered_json;
using internal::HandlerFactory;

// Words the error in the style of Go's JSON decoder, with Go type names. A text given for
// `priority` yields "json: cannot unmarshal string into field priority of type int64".
Error WrongType(const nlohmann::json& v, std::string_view field, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), field, type);
}

// A body that must be one JSON object; null counts as an empty one.
Result<nlohmann::json> BodyObject(std::string_view body, std::string_view what) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json v, mavrel::json::Parse(body));
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal {} into {}", v.type_name(), what));
  return v;
}

// The member `key` when present and not null.
const nlohmann::json* Present(const nlohmann::json& obj, const char* key) {
  // The result points into `obj`, so it is valid only while that object lives unchanged. A null
  // member gives the same nullptr as a missing one, which makes null mean "not given" for all the
  // readers below.
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Leaves `out` as it was when the member is missing, so a value set beforehand acts as the
// default. The caller can't tell a missing member from an empty text.
Status Text(const nlohmann::json& obj, const char* key, std::string& out) {
  if (const auto* v = Present(obj, key)) {
    if (!v->is_string()) return Fail(WrongType(*v, key, "string"));
    out = v->get<std::string>();
  }
  return OK();
}

// The optional keeps "not given" apart from false. That matters for `enabled`, which becomes true
// when it is left out.
Status Flag(const nlohmann::json& obj, const char* key, std::optional<bool>& out) {
  if (const auto* v = Present(obj, key)) {
    if (!v->is_boolean()) return Fail(WrongType(*v, key, "bool"));
    out = v->get<bool>();
  }
  return OK();
}

// Goes by how the number is written: 3 is accepted, but 3.0 is parsed as a floating-point value
// and refused.
Status Integer(const nlohmann::json& obj, const char* key, std::optional<int64_t>& out) {
  if (const auto* v = Present(obj, key)) {
    if (!v->is_number_integer()) return Fail(WrongType(*v, key, "int64"));
    out = v->get<int64_t>();
  }
  return OK();
}

// Unlike Integer, takes whole numbers too, so both 30 and 30.5 will do for a time-out.
Status Number(const nlohmann::json& obj, const char* key, std::optional<double>& out) {
  if (const auto* v = Present(obj, key)) {
    if (!v->is_number()) return Fail(WrongType(*v, key, "float64"));
    out = v->get<double>();
  }
  return OK();
}

// Appends to `out` and stops at the first element that is not an integer. A null inside the list
// is refused, although a null in place of the whole list counts as missing.
Status IntegerList(const nlohmann::json& obj, const char* key, std::vector<int64_t>& out) {
  if (const auto* v = Present(obj, key)) {
    if (!v->is_array()) return Fail(WrongType(*v, key, "[]int64"));
    for (const auto& e : *v) {
      if (!e.is_number_integer()) return Fail(WrongType(e, key, "int64"));
      out.push_back(e.get<int64_t>());
    }
  }
  return OK();
}

// The position of a name is also its index in AddModelReq::timeouts, and ToModelConfig assigns by
// that index. Reordering one without the other would swap time-outs silently.
constexpr const char* kTimeoutFields[] = {"connect_timeout_seconds", "first_token_timeout_seconds",
                                          "read_idle_timeout_seconds", "total_timeout_seconds"};

// The decoded body of both the add and the update route. Optional members remember whether they
// were given until ToModelConfig fills in the defaults.
struct AddModelReq {
  std::string provider, model_id, api_base, api_key;
  std::optional<bool> supports_tools, enabled;
  std::optional<int64_t> priority;
  std::optional<double> timeouts[4];
  std::optional<std::string> extra;  // encoded

  // The JSON name of a present time-out that is negative or not finite, else empty.
  std::string InvalidTimeoutField() const {
    // Zero passes, and so does a missing time-out. With several bad values the first in table
    // order is named: if both the first-token and the total time-out are -1, the error speaks of
    // first_token_timeout_seconds.
    for (size_t i = 0; i < 4; ++i) {
      if (timeouts[i] && (!std::isfinite(*timeouts[i]) || *timeouts[i] < 0)) return kTimeoutFields[i];
    }
    return "";
  }

  // Applies the defaults: no tool support, priority 0, enabled. An update goes through here as
  // well, so leaving out `enabled` hands the manager true, not the value stored so far.
  models::ModelConfig ToModelConfig() const {
    models::ModelConfig c;
    c.provider = provider;
    c.model_id = model_id;
    c.api_base = api_base;
    c.api_key = api_key;
    c.supports_tools = supports_tools.value_or(false);
    c.priority = priority.value_or(0);
    // The time-outs stay optional, which lets the manager tell 0 from not given.
    c.connect_timeout_seconds = timeouts[0];
    c.first_token_timeout_seconds = timeouts[1];
    c.read_idle_timeout_seconds = timeouts[2];
    c.total_timeout_seconds = timeouts[3];
    c.extra = extra.value_or("");
    c.enabled = enabled.value_or(true);
    return c;
  }
};

// Reads the members in a fixed order and returns the first type error. Members with other names
// are ignored, not refused.
Result<AddModelReq> DecodeModelReq(std::string_view body) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json v, BodyObject(body, "the model request"));
  AddModelReq r;
  MAVREL_RETURN_IF_ERROR(Text(v, "provider", r.provider));
  MAVREL_RETURN_IF_ERROR(Text(v, "model_id", r.model_id));
  MAVREL_RETURN_IF_ERROR(Text(v, "api_base", r.api_base));
  MAVREL_RETURN_IF_ERROR(Text(v, "api_key", r.api_key));
  MAVREL_RETURN_IF_ERROR(Flag(v, "supports_tools", r.supports_tools));
  MAVREL_RETURN_IF_ERROR(Flag(v, "enabled", r.enabled));
  MAVREL_RETURN_IF_ERROR(Integer(v, "priority", r.priority));
  for (size_t i = 0; i < 4; ++i) MAVREL_RETURN_IF_ERROR(Number(v, kTimeoutFields[i], r.timeouts[i]));
  // Checked only for being an object, then kept as encoded text. An empty object is therefore kept
  // as text of its own, while a missing one ends up as an empty string.
  if (const auto* e = Present(v, "extra")) {
    if (!e->is_object()) return Fail(WrongType(*e, "extra", "map[string]interface {}"));
    r.extra = mavrel::json::Marshal(*e);
  }
  return r;
}

// Decodes the model body and checks its time-outs; false after answering 400.
bool ModelBody(const ServerRequest& req, ServerResponse& resp, AddModelReq& out) {
  Result<AddModelReq> r = DecodeModelReq(req.body);
  if (!r) {
    WriteJSONError(resp, 400, r.error().message());
    return false;
  }
  if (std::string bad = r->InvalidTimeoutField(); !bad.empty()) {
    WriteJSONError(resp, 400, bad + " must be a finite number greater than or equal to 0");
    return false;
  }
  // Reached only when both checks pass, so on a false return `out` is untouched and the reply is
  // already written; callers must simply return.
  out = std::move(*r);
  return true;
}

// Reads the id from the path; false means that a 400 has been written.
bool ModelID(const ServerRequest& req, ServerResponse& resp, int64_t& out) {
  Result<uint64_t> id = ParseUint(req.Param("id"));
  // The upper bound must be tested before the cast: 9223372036854775808 fits in uint64_t but not
  // in int64_t, and would turn into a negative id.
  if (!id || *id > static_cast<uint64_t>(INT64_MAX)) {
    WriteJSONError(resp, 400, "invalid model id");
    return false;
  }
  out = static_cast<int64_t>(*id);
  return true;
}

// Starts from an explicit array because a default-made JSON value is null; an empty list must
// reach the client as [].
template <typename R>
Json Rows(const std::vector<R>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(models::ToJSON(r));
  return list;
}

using Body = void (*)(const AppDeps&, ServerRequest&, ServerResponse&);

// A handler that answers 503 with `missing` when the service `present` tests for is absent.
HandlerFactory Needing(bool (*present)(const AppDeps&), std::string_view missing, Body body) {
  // Two stages: the outer function runs when a handler is built and the inner one on each request.
  // The inner one keeps its own copy of the dependencies, so the presence test looks at that copy.
  // `missing` is a view that is not copied, so it must point at text that outlives the handler, as
  // the string literals below do.
  return [present, missing, body](const AppDeps& d) -> HttpHandler {
    return [d, present, missing, body](ServerRequest& req, ServerResponse& resp) {
      if (!present(d)) return WriteJSONError(resp, 503, missing);
      body(d, req, resp);
    };
  };
}

// The test converts to a plain function pointer, which works only as long as the lambda captures
// nothing.
HandlerFactory WithLLM(Body body) {
  return Needing([](const AppDeps& d) { return d.llm != nullptr; }, "llm manager unavailable", body);
}

HandlerFactory WithPersona(Body body) {
  return Needing([](const AppDeps& d) { return d.persona != nullptr; },
                 "persona manager unavailable", body);
}

void ListModels(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  auto rows = d.llm->ListModelConfigs(req.context);
  if (!rows) return WriteJSONError(resp, 500, rows.error().message());
  handlers::WriteJSON(resp, 200, Rows(*rows));
}

// ModelBody has already answered when it returns false. After that, any error from the manager is
// a 500, while update and delete report theirs as 404.
void AddModel(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  AddModelReq in;
  if (!ModelBody(req, resp, in)) return;
  auto row = d.llm->AddModelConfig(req.context, in.ToModelConfig());
  if (!row) return WriteJSONError(resp, 500, row.error().message());
  handlers::WriteJSON(resp, 200, models::ToJSON(*row));
}

// The id is checked before the body, so a request with both wrong hears about the id alone.
void UpdateModel(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  int64_t id = 0;
  if (!ModelID(req, resp, id)) return;
  AddModelReq in;
  if (!ModelBody(req, resp, in)) return;
  auto row = d.llm->UpdateModelConfig(req.context, id, in.ToModelConfig());
  if (!row) return WriteJSONError(resp, 404, row.error().message());
  handlers::WriteJSON(resp, 200, models::ToJSON(*row));
}

void DeleteModel(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  int64_t id = 0;
  if (!ModelID(req, resp, id)) return;
  if (Status st = d.llm->DeleteModelConfig(req.context, id); !st) {
    return WriteJSONError(resp, 404, st.error().message());
  }
  // This Json type keeps insertion order, so the members appear in the reply in the order they are
  // set here.
  Json j;
  j["status"] = "deleted";
  j["id"] = id;
  handlers::WriteJSON(resp, 200, j);
}

void ListAssignments(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  auto rows = d.llm->ListAssignments(req.context);
  if (!rows) return WriteJSONError(resp, 500, rows.error().message());
  handlers::WriteJSON(resp, 200, Rows(*rows));
}

// Holds two ways to name the models: a full list, under either of two names, or one model with an
// optional fallback. SetAssignment decides which of them counts.
struct AssignmentReq {
  std::optional<int64_t> model_config_id, fallback_id;
  std::vector<int64_t> model_config_ids, candidate_ids;
  std::optional<bool> use_streaming;
};

// Checks the type of every known member, even one that SetAssignment will pass over: a text in
// `fallback_id` fails the request although `model_config_ids` is given.
Result<AssignmentReq> DecodeAssignment(std::string_view body) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json v, BodyObject(body, "the assignment request"));
  AssignmentReq r;
  MAVREL_RETURN_IF_ERROR(Integer(v, "model_config_id", r.model_config_id));
  MAVREL_RETURN_IF_ERROR(Integer(v, "fallback_id", r.fallback_id));
  MAVREL_RETURN_IF_ERROR(IntegerList(v, "model_config_ids", r.model_config_ids));
  MAVREL_RETURN_IF_ERROR(IntegerList(v, "candidate_ids", r.candidate_ids));
  MAVREL_RETURN_IF_ERROR(Flag(v, "use_streaming", r.use_streaming));
  return r;
}

// Turns the request into one ordered list of model ids. `model_config_ids` wins over
// `candidate_ids`, and both win over the single pair. Model 3 with fallback 7 gives [3, 7]; with
// fallback 0 or 3 it gives [3].
void SetAssignment(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  Result<AssignmentReq> r = DecodeAssignment(req.body);
  if (!r) return WriteJSONError(resp, 400, r.error().message());
  std::string purpose = req.Param("purpose");
  std::vector<int64_t> list;
  // An empty list counts as not given and falls through to the next choice, so this route can't
  // clear an assignment: with nothing else in the body the answer is 400.
  if (!r->model_config_ids.empty()) {
    list = r->model_config_ids;
  } else if (!r->candidate_ids.empty()) {
    list = r->candidate_ids;
  } else {
    // An id of 0 is treated like a missing one.
    if (r->model_config_id.value_or(0) == 0) {
      return WriteJSONError(resp, 400, "model_config_id or model_config_ids is required");
    }
    list.push_back(*r->model_config_id);
    if (r->fallback_id && *r->fallback_id != 0 && *r->fallback_id != *r->model_config_id) {
      list.push_back(*r->fallback_id);
    }
  }
  // The streaming choice is passed on as an optional, so "not given" reaches the manager as such
  // and not as false.
  if (Status st = d.llm->SetAssignmentListWithStreaming(req.context, purpose, list, r->use_streaming);
      !st) {
    return WriteJSONError(resp, 500, st.error().message());
  }
  Json j;
  j["status"] = "updated";
  j["purpose"] = purpose;
  handlers::WriteJSON(resp, 200, j);
}

void EnsureModels(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  if (Status st = d.llm->EnsureDefaultAssignments(req.context); !st) {
    return WriteJSONError(resp, 500, st.error().message());
  }
  Json j;
  j["ok"] = true;
  handlers::WriteJSON(resp, 200, j);
}

void PersonaCurrent(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  auto current = d.persona->GetCurrent(req.context);
  if (!current) return WriteJSONError(resp, 500, current.error().message());
  handlers::WriteJSON(resp, 200, models::ToJSON(*current));
}

// Decodes the text members, then asks the store for a new version. Errors from the store are
// answered with 400, like errors in the body.
void PersonaUpdate(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  Result<nlohmann::json> body = BodyObject(req.body, "the persona request");
  persona::NewVersionParams p;
  std::string reason;
  // Starts from the outcome of the parse. Each step below runs only while `st` is good, so the
  // first error is the one reported and `*body` is never read after a failed parse.
  Status st = body ? OK() : Status(Fail(body.error()));
  if (st) st = Text(*body, "name", p.name);
  if (st) st = Text(*body, "traits", p.traits);
  if (st) st = Text(*body, "speaking_style", p.speaking_style);
  if (st) st = Text(*body, "values", p.values);
  if (st) st = Text(*body, "reason", reason);
  if (st) st = Text(*body, "changed_by", p.changed_by);
  if (!st) return WriteJSONError(resp, 400, st.error().message());
  // Set even when no reason came, so a missing reason and an empty one look the same to the store.
  p.change_reason = reason;
  // An empty name counts as missing too; "api" is also what a rollback records.
  if (p.changed_by.empty()) p.changed_by = "api";
  auto created = d.persona->CreateNewVersion(req.context, p);
  if (!created) return WriteJSONError(resp, 400, created.error().message());
  Json j;
  j["status"] = "updated";
  j["new_persona_id"] = created->id;
  handlers::WriteJSON(resp, 200, j);
}

// Pages through the versions and sends back the offset and limit really used, which may differ
// from those asked for.
void PersonaHistory(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  int64_t offset = std::max<int64_t>(0, IntQuery(req, "offset", 0));
  int64_t limit = IntQuery(req, "limit", 50);
  // A limit out of range is replaced, not cut: 500 gives 50, not 200.
  if (limit < 1 || limit > 200) limit = 50;
  auto history = d.persona->ListHistory(req.context, offset, limit);
  if (!history) return WriteJSONError(resp, 500, history.error().message());
  Json j;
  j["items"] = Rows(history->versions);
  j["total"] = history->total;
  j["offset"] = offset;
  j["limit"] = limit;
  handlers::WriteJSON(resp, 200, j);
}

// A malformed id is a 400, and any failure of the rollback itself a 404. The reply names both the
// persona asked for and the one the store returned as the outcome.
void PersonaRollback(const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
  Result<std::string> id = ParseUUID(req.Param("id"));
  if (!id) return WriteJSONError(resp, 400, "invalid persona id");
  auto created = d.persona->RollbackTo(req.context, *id, "api");
  if (!created) return WriteJSONError(resp, 404, created.error().message());
  Json j;
  j["status"] = "rolled_back";
  j["new_persona_id"] = created->id;
  j["target_persona_id"] = *id;
  handlers::WriteJSON(resp, 200, j);
}

}  // namespace

namespace internal {

// Adds the handlers under their names. An entry already in the map under the same name is
// replaced, since operator[] assigns over it.
void AddModelPersonaHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["listModels"] = WithLLM(ListModels);
  out["addModel"] = WithLLM(AddModel);
  out["listAssignments"] = WithLLM(ListAssignments);
  out["setAssignment"] = WithLLM(SetAssignment);
  out["ensureModels"] = WithLLM(EnsureModels);
  out["updateModel"] = WithLLM(UpdateModel);
  out["deleteModel"] = WithLLM(DeleteModel);
  out["personaCurrent"] = WithPersona(PersonaCurrent);
  out["personaUpdate"] = WithPersona(PersonaUpdate);
  out["personaHistory"] = WithPersona(PersonaHistory);
  out["personaRollback"] = WithPersona(PersonaRollback);
}

}  // namespace internal

}  // namespace mavrel::handlers
