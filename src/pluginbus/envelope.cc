#include "src/pluginbus/envelope.h"

#include <cmath>
#include <string>
#include <vector>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/json_bounded.h"

namespace mavrel::pluginbus {

using Json = nlohmann::json;

Error NewEnvelopeError(std::string_view code, std::string_view message, bool retryable) {
  EnvelopeError e{std::string(code), std::string(message), retryable};
  std::string text = e.Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

namespace {

// The first value that JSON cannot represent, as the encoder names it, or empty.
std::string Unencodable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) return "json: unsupported value: " + gofmt::FormatFloatV(d);
      return {};
    }
    case Json::value_t::array:
    case Json::value_t::object:
      for (const auto& item : v) {
        if (std::string bad = Unencodable(item); !bad.empty()) return bad;
      }
      return {};
    default:
      return {};
  }
}

void AppendString(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  out += mavrel::json::Marshal(Json(std::string(value)));
}

void AppendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

void AppendFlags(std::string& out, const Flags& f) {
  out += '{';
  bool first = true;
  auto flag = [&](std::string_view key, bool on) {
    if (!on) return;
    if (!first) out += ',';
    first = false;
    AppendKey(out, key);
    out += "true";
  };
  flag("one_way", f.one_way);
  flag("needs_ack", f.needs_ack);
  flag("compress", f.compress);
  flag("urgent", f.urgent);
  out += '}';
}

void AppendMeta(std::string& out, const Meta& m) {
  out += '{';
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    sep();
    AppendString(out, key, v);
  };
  text("plugin_id", m.plugin_id);
  text("trace_id", m.trace_id);
  if (m.seq != 0) {
    sep();
    AppendKey(out, "seq");
    out += std::to_string(m.seq);
  }
  text("deadline", m.deadline);
  if (!m.caps.empty()) {
    sep();
    AppendKey(out, "caps");
    out += mavrel::json::Marshal(Json(m.caps));
  }
  text("idem_key", m.idem_key);
  out += '}';
}

bool Present(const std::optional<Json>& v) { return v.has_value() && !v->is_null(); }

}  // namespace

Result<std::string> EncodeEnvelope(const Envelope& env) {
  for (const auto* v : {&env.result, &env.params}) {
    if (Present(*v)) {
      if (std::string bad = Unencodable(**v); !bad.empty()) {
        return Fail("encode envelope: " + bad);
      }
    }
  }
  if (env.error && env.error->details) {
    if (std::string bad = Unencodable(*env.error->details); !bad.empty()) {
      return Fail("encode envelope: " + bad);
    }
  }
  std::string out;
  out.reserve(128);
  out += "{\"jsonrpc\":\"2.0\"";
  if (!env.id.empty()) {
    out += ',';
    AppendString(out, "id", env.id);
  }
  if (!env.reply_to.empty()) {
    out += ',';
    AppendString(out, "reply_to", env.reply_to);
  }
  out += ',';
  AppendString(out, "kind", env.kind);
  if (!env.method.empty()) {
    out += ',';
    AppendString(out, "method", env.method);
  }
  if (Present(env.result)) {
    out += ',';
    AppendKey(out, "result");
    out += mavrel::json::Marshal(*env.result);
  }
  if (env.error) {
    const EnvelopeErrorPayload& e = *env.error;
    out += ",\"error\":{";
    AppendString(out, "code", e.code);
    out += ',';
    AppendString(out, "message", e.message);
    out += ",\"retryable\":";
    out += e.retryable ? "true" : "false";
    if (e.details && e.details->is_object() && !e.details->empty()) {
      out += ',';
      AppendKey(out, "details");
      out += mavrel::json::Marshal(*e.details);
    }
    out += '}';
  }
  if (Present(env.params)) {
    out += ',';
    AppendKey(out, "params");
    out += mavrel::json::Marshal(*env.params);
  }
  out += ',';
  AppendKey(out, "flags");
  AppendFlags(out, env.flags);
  out += ',';
  AppendKey(out, "meta");
  AppendMeta(out, env.meta);
  out += '}';
  return out;
}

namespace {

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

Error TypeError(const Json& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", TypeName(v), field,
                           want));
}

Status ReadText(const Json& obj, const char* key, std::string_view field, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OK();
  if (!it->is_string()) return Fail(TypeError(*it, field, "string"));
  *out = it->get<std::string>();
  return OK();
}

Status ReadBool(const Json& obj, const char* key, std::string_view field, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return OK();
  if (!it->is_boolean()) return Fail(TypeError(*it, field, "bool"));
  *out = it->get<bool>();
  return OK();
}

Status DecodeFlags(const Json& v, Flags* f) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError(v, "flags", "object"));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "one_way", "flags.one_way", &f->one_way));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "needs_ack", "flags.needs_ack", &f->needs_ack));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "compress", "flags.compress", &f->compress));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "urgent", "flags.urgent", &f->urgent));
  return OK();
}

Status DecodeMeta(const Json& v, Meta* m) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError(v, "meta", "object"));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "plugin_id", "meta.plugin_id", &m->plugin_id));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "trace_id", "meta.trace_id", &m->trace_id));
  if (auto it = v.find("seq"); it != v.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      m->seq = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      m->seq = static_cast<uint64_t>(it->get<int64_t>());
    } else {
      return Fail(TypeError(*it, "meta.seq", "uint64"));
    }
  }
  MAVREL_RETURN_IF_ERROR(ReadText(v, "deadline", "meta.deadline", &m->deadline));
  if (!m->deadline.empty() && !gofmt::ParseRFC3339(m->deadline)) {
    return Fail(Errorf("parsing time {} as RFC 3339 in field meta.deadline",
                       gofmt::Quote(m->deadline)));
  }
  if (auto it = v.find("caps"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(TypeError(*it, "meta.caps", "[]string"));
    for (const auto& c : *it) {
      if (!c.is_string()) return Fail(TypeError(c, "meta.caps", "string"));
      m->caps.push_back(c.get<std::string>());
    }
  }
  MAVREL_RETURN_IF_ERROR(ReadText(v, "idem_key", "meta.idem_key", &m->idem_key));
  return OK();
}

Status DecodeErrorPayload(const Json& v, std::optional<EnvelopeErrorPayload>* out) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError(v, "error", "object"));
  EnvelopeErrorPayload e;
  MAVREL_RETURN_IF_ERROR(ReadText(v, "code", "error.code", &e.code));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "message", "error.message", &e.message));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "retryable", "error.retryable", &e.retryable));
  if (auto it = v.find("details"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(TypeError(*it, "error.details", "object"));
    e.details = *it;
  }
  *out = std::move(e);
  return OK();
}

// Takes the payloads out of `v` (moved, not copied: they may be large).
Status DecodeObject(Json& v, Envelope* env) {
  if (!v.is_object()) return Fail(Errorf("cannot unmarshal {} into an envelope", TypeName(v)));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "jsonrpc", "jsonrpc", &env->jsonrpc));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "id", "id", &env->id));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "reply_to", "reply_to", &env->reply_to));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "kind", "kind", &env->kind));
  MAVREL_RETURN_IF_ERROR(ReadText(v, "method", "method", &env->method));
  if (auto it = v.find("result"); it != v.end() && !it->is_null()) env->result = std::move(*it);
  if (auto it = v.find("error"); it != v.end()) {
    MAVREL_RETURN_IF_ERROR(DecodeErrorPayload(*it, &env->error));
  }
  if (auto it = v.find("params"); it != v.end() && !it->is_null()) env->params = std::move(*it);
  if (auto it = v.find("flags"); it != v.end()) MAVREL_RETURN_IF_ERROR(DecodeFlags(*it, &env->flags));
  if (auto it = v.find("meta"); it != v.end()) MAVREL_RETURN_IF_ERROR(DecodeMeta(*it, &env->meta));
  return OK();
}

}  // namespace

Result<Envelope> DecodeEnvelope(std::string_view text) {
  auto parsed = mavrel::json::Parse(text);
  if (!parsed) return Fail(Wrap(parsed.error(), "decode envelope"));
  Envelope env;
  env.jsonrpc.clear();
  if (auto st = DecodeObject(*parsed, &env); !st) return Fail(Wrap(st.error(), "decode envelope"));
  return env;
}

Result<Envelope> DecodeEnvelopeBounded(std::string_view text, size_t max_values,
                                       size_t max_depth, size_t* values) {
  auto parsed = mavrel::json::ParseBounded(
      text, mavrel::json::ParseBounds{.max_depth = max_depth, .max_values = max_values}, values);
  if (!parsed) {
    if (Is(parsed.error(), mavrel::json::kParseBoundExceeded)) return Fail(parsed.error());
    return Fail(Wrap(parsed.error(), "decode envelope"));
  }
  Envelope env;
  env.jsonrpc.clear();
  if (auto st = DecodeObject(*parsed, &env); !st) return Fail(Wrap(st.error(), "decode envelope"));
  return env;
}

namespace {

// The memory of a JSON tree: a value slot for every value, the bytes of its texts, a map node
// with its key for every member, without recursion (payloads may nest deeply).
size_t ApproxJSONBytes(const nlohmann::json& root) {
  constexpr size_t kValue = sizeof(nlohmann::json);
  constexpr size_t kMember = 64;  // a map node beside its key and value
  size_t total = 0;
  std::vector<const nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    total += kValue;
    if (v->is_string()) {
      total += v->get_ref<const std::string&>().capacity();
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        total += kMember + it.key().size();
        todo.push_back(&*it);
      }
    } else if (v->is_array()) {
      for (const auto& e : *v) todo.push_back(&e);
    } else if (v->is_binary()) {
      total += v->get_binary().size();
    }
  }
  return total;
}

}  // namespace

size_t ApproxEnvelopeBytes(const Envelope& env) {
  size_t total = sizeof(Envelope) + env.id.size() + env.reply_to.size() + env.kind.size() +
                 env.method.size() + env.meta.plugin_id.size() + env.meta.trace_id.size() +
                 env.meta.deadline.size() + env.meta.idem_key.size();
  for (const auto& c : env.meta.caps) total += c.size();
  if (env.params) total += ApproxJSONBytes(*env.params);
  if (env.result) total += ApproxJSONBytes(*env.result);
  if (env.error) {
    total += env.error->code.size() + env.error->message.size();
    if (env.error->details) total += ApproxJSONBytes(*env.error->details);
  }
  return total;
}

}  // namespace mavrel::pluginbus
