/*
 * Pulls tool calls and plain text out of replies in which a model wrapped its answer in JSON.
 * UnwrapResponseEnvelope peels one layer at a time: it loads the text as JSON, asks
 * ExtractResponseEnvelopePayload for text and calls, and goes on with that text. Call objects of
 * several shapes are read by ReadCallObject and become ToolCall values numbered from one counter
 * per reply. Their arguments stay raw text until ParseArgs decodes them.
 */
#include "src/llm/call_objects.h"

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/llm/lenient.h"
#include "src/llm/text_util.h"

namespace mavrel::llm {

using nlohmann::json;

namespace {

// The value under `key` when present and not null.
const json* Present(const json& obj, std::string_view key) {
  // find on a value that is not an object gives end(), so such input counts as absent.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The order of the keys decides when several are present. A null value counts as missing and the
// next key is tried.
const json* FirstPresent(const json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const json* v = Present(obj, k)) return v;
  }
  return nullptr;
}

// Reads one call object; false when it gives no call.
bool ReadCallObject(const json& obj, const AllowedSet* allowed, std::string_view default_group,
                    ParsedToolCall* out) {
  // The group is read from the outer object, even when name and arguments sit in a nested function
  // object.
  const json* group = FirstPresent(obj, {"parallel_group", "group", "execution_group"});
  const json* name = nullptr;
  const json* args = nullptr;
  // Stands in for the name when a nested object has none, so the string check below refuses the
  // call instead of a later shape being tried.
  static const json kNull;
  if (auto it = obj.find("function"); it != obj.end() && it->is_object()) {
    name = &kNull;
    if (auto n = it->find("name"); n != it->end()) name = &*n;
    args = FirstPresent(*it, {"arguments"});
  } else if (auto fc = obj.find("function_call"); fc != obj.end() && fc->is_object()) {
    name = &kNull;
    if (auto n = fc->find("name"); n != fc->end()) name = &*n;
    args = FirstPresent(*fc, {"arguments"});
  } else if (auto n = obj.find("name"); n != obj.end()) {
    // A name that is present but null still selects this shape and then gives no call, while null
    // values of tool, toolName and action are skipped.
    name = &*n;
    args = FirstPresent(obj, {"arguments", "args", "parameters"});
  } else if (const json* t = FirstPresent(obj, {"tool", "toolName", "action"})) {
    name = t;
    args = FirstPresent(obj, {"arguments", "args", "parameters", "params", "input", "payload"});
  } else if (auto tn = obj.find("tool_name"); tn != obj.end()) {
    name = &*tn;
    args = FirstPresent(obj, {"arguments", "args", "parameters", "params"});
  } else {
    return false;
  }
  // out is written after these checks, so a refused object leaves it untouched. The trimmed name
  // is what gets compared with the allowed set; a null set admits any plausible name.
  if (!name->is_string()) return false;
  std::string trimmed(TrimSpace(name->get_ref<const std::string&>()));
  if (!IsPlausibleToolName(trimmed)) return false;
  if (allowed != nullptr && !allowed->contains(trimmed)) return false;
  out->name = std::move(trimmed);
  // A blank or non-string group leaves the default in place.
  out->parallel_group = std::string(default_group);
  if (group != nullptr && group->is_string()) {
    std::string_view g = TrimSpace(group->get_ref<const std::string&>());
    if (!g.empty()) out->parallel_group = std::string(g);
  }
  out->arguments_json = NormalizeArguments(args);
  return true;
}

std::string TypeOf(const json& item) {
  return AsciiLower(TrimSpace(ValueTextForm(Present(item, "type"))));
}

// The Go %v form of maps and lists, and the shortest form of numbers.
std::string Printed(const json& v) { return gofmt::FormatValue(v); }

}  // namespace

// Wants a letter or underscore first, then letters, digits, underscores, dots or dashes:
// "web.search-2" passes, "2fast" and "look up" do not. Outer spaces are ignored, so a caller that
// stores the name has to trim it itself.
bool IsPlausibleToolName(std::string_view name) {
  std::string_view t = TrimSpace(name);
  if (t.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(t[0])) return false;
  for (char c : t.substr(1)) {
    if (!(head(c) || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

// A string is taken as already encoded: it is trimmed but not parsed, so text that is not JSON
// goes through and is dealt with in ParseArgs. Missing, null and blank arguments become an empty
// object.
std::string NormalizeArguments(const json* value) {
  if (value == nullptr || value->is_null()) return "{}";
  if (value->is_string()) {
    std::string_view t = TrimSpace(value->get_ref<const std::string&>());
    return t.empty() ? std::string("{}") : std::string(t);
  }
  // Needs the qualified name because plain json here means the nlohmann type, not the namespace.
  return ::mavrel::json::Marshal(*value);
}

// An object with a tool_calls array is read as a list and its own name is ignored; another object
// is read as one call. Items that give no call are dropped, the rest keep their order, and a
// scalar gives an empty list.
std::vector<ParsedToolCall> TryParseCallData(const json& value, const AllowedSet* allowed,
                                             std::string_view default_group) {
  std::vector<ParsedToolCall> out;
  auto read_list = [&](const json& list) {
    for (const json& item : list) {
      if (!item.is_object()) continue;
      ParsedToolCall c;
      if (ReadCallObject(item, allowed, default_group, &c)) out.push_back(std::move(c));
    }
  };
  if (value.is_object()) {
    if (auto it = value.find("tool_calls"); it != value.end() && it->is_array()) {
      read_list(*it);
    } else {
      ParsedToolCall c;
      if (ReadCallObject(value, allowed, default_group, &c)) out.push_back(std::move(c));
    }
  } else if (value.is_array()) {
    read_list(value);
  }
  return out;
}

// Advances the caller's counter, so ids stay distinct across batches: from 0, two calls become
// envelope_0 and envelope_1 and the next batch starts at envelope_2.
std::vector<ToolCall> ParsedToolCallsToToolCalls(const std::vector<ParsedToolCall>& calls,
                                                 int* counter) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  for (const ParsedToolCall& p : calls) {
    ToolCall c;
    c.id = fmt::format("envelope_{}", (*counter)++);
    c.name = p.name;
    c.args_raw = p.arguments_json;
    c.parallel_group = p.parallel_group;
    out.push_back(std::move(c));
  }
  return out;
}

std::string ValueTextForm(const json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return value->get<std::string>();
  return Printed(*value);
}

// Text parts of an array are joined by newlines, and objects of another or no type are skipped:
// "a", a text part " b " and an image part give "a" and "b" on two lines.
std::string ContentValueToText(const json* value) {
  if (value == nullptr || value->is_null()) return "";
  if (value->is_string()) return std::string(TrimSpace(value->get_ref<const std::string&>()));
  if (value->is_array()) {
    std::string out;
    for (const json& item : *value) {
      std::string piece;
      if (item.is_object()) {
        std::string type = TypeOf(item);
        if (type != "text" && type != "input_text" && type != "output_text") continue;
        piece = std::string(TrimSpace(ValueTextForm(Present(item, "text"))));
      } else {
        piece = std::string(TrimSpace(ValueTextForm(&item)));
      }
      if (piece.empty()) continue;
      if (!out.empty()) out.push_back('\n');
      out += piece;
    }
    return std::string(TrimSpace(out));
  }
  if (value->is_object()) {
    // The first key with non-blank text wins. If none has any, the whole object is printed, so its
    // content is not lost.
    for (const char* key : {"text", "content", "output_text", "value"}) {
      std::string t(TrimSpace(ValueTextForm(Present(*value, key))));
      if (!t.empty()) return t;
    }
    return std::string(TrimSpace(Printed(*value)));
  }
  return std::string(TrimSpace(Printed(*value)));
}

// The tool_calls array comes first. If it yields no accepted call, the single-call keys are tried.
std::vector<ToolCall> ExtractEnvelopeToolCalls(const json& object, const AllowedSet* allowed,
                                               int* counter) {
  std::vector<ToolCall> out;
  if (!object.is_object()) return out;
  if (auto it = object.find("tool_calls"); it != object.end() && it->is_array()) {
    for (const json& item : *it) {
      if (!item.is_object()) continue;
      auto calls = ParsedToolCallsToToolCalls(TryParseCallData(item, allowed, ""), counter);
      for (auto& c : calls) out.push_back(std::move(c));
    }
    if (!out.empty()) return out;
  }
  for (const char* key : {"function_call", "tool_call"}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_object()) continue;
    json wrapper = json::object();
    // Puts both keys into the one nested shape that ReadCallObject knows, so the inner name and
    // arguments are read alike.
    wrapper["function_call"] = *it;
    out = ParsedToolCallsToToolCalls(TryParseCallData(wrapper, allowed, ""), counter);
    if (!out.empty()) return out;
  }
  return out;
}

// Tries the known shapes in order: choices, output, message, then a bare array. recognized tells
// the caller whether text and calls may be used. Of choices, the first entry alone is read, and
// its message or delta counts as recognized even when empty.
EnvelopePayload ExtractResponseEnvelopePayload(const json& value, const AllowedSet* allowed,
                                               int* counter) {
  EnvelopePayload p;
  auto append_text = [](std::string* acc, const std::string& t) {
    if (t.empty()) return;
    if (!acc->empty()) acc->push_back('\n');
    *acc += t;
  };
  if (value.is_object()) {
    if (auto ch = value.find("choices");
        ch != value.end() && ch->is_array() && !ch->empty() && (*ch)[0].is_object()) {
      const json& choice = (*ch)[0];
      if (auto m = choice.find("message"); m != choice.end() && m->is_object()) {
        p.text = ContentValueToText(Present(*m, "content"));
        if (p.text.empty()) p.text = ContentValueToText(Present(choice, "text"));
        p.calls = ExtractEnvelopeToolCalls(*m, allowed, counter);
        p.recognized = true;
        return p;
      }
      if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
        p.text = ContentValueToText(Present(*d, "content"));
        p.calls = ExtractEnvelopeToolCalls(*d, allowed, counter);
        p.recognized = true;
        return p;
      }
    }
    if (auto out = value.find("output"); out != value.end() && out->is_array() && !out->empty()) {
      std::string text;
      std::vector<ToolCall> calls;
      for (const json& item : *out) {
        if (!item.is_object()) continue;
        std::string type = TypeOf(item);
        if (type == "message") {
          append_text(&text, ContentValueToText(Present(item, "content")));
        } else if (type == "tool_call" || type == "function_call") {
          for (auto& c : ExtractEnvelopeToolCalls(item, allowed, counter)) {
            calls.push_back(std::move(c));
          }
        }
      }
      append_text(&text, std::string(TrimSpace(ValueTextForm(Present(value, "output_text")))));
      // A status is enough to recognize an output list that has neither text nor calls. Without
      // any of the three, the message shape is still tried.
      if (!text.empty() || !calls.empty() || !ValueTextForm(Present(value, "status")).empty()) {
        p.text = std::move(text);
        p.calls = std::move(calls);
        p.recognized = true;
        return p;
      }
    }
    if (auto m = value.find("message"); m != value.end() && m->is_object()) {
      p.text = ContentValueToText(Present(*m, "content"));
      p.calls = ExtractEnvelopeToolCalls(*m, allowed, counter);
      std::string reason(TrimSpace(ValueTextForm(Present(value, "finish_reason"))));
      if (reason.empty()) reason = std::string(TrimSpace(ValueTextForm(Present(value, "stop_reason"))));
      // An ordinary JSON answer may also have a message object, so text, a call or a stop reason
      // is required before it counts as an envelope.
      p.recognized = !p.text.empty() || !p.calls.empty() || !reason.empty();
      if (!p.recognized) {
        p.text.clear();
        p.calls.clear();
      }
      return p;
    }
    return p;
  }
  if (value.is_array()) {
    for (const json& item : value) {
      if (!item.is_object()) continue;
      std::string type = TypeOf(item);
      if (type == "message") {
        append_text(&p.text, ContentValueToText(Present(item, "content")));
      } else if (type == "tool_call" || type == "function_call") {
        for (auto& c : ParsedToolCallsToToolCalls(TryParseCallData(item, nullptr, ""), counter)) {
          p.calls.push_back(std::move(c));
        }
      }
    }
    p.recognized = !p.text.empty() || !p.calls.empty();
    return p;
  }
  return p;
}

// Takes off up to four layers. Calls gather across the layers, while the text is replaced by that
// of the layer inside.
EnvelopeResult UnwrapResponseEnvelope(std::string_view reply, const AllowedSet* allowed) {
  EnvelopeResult r;
  std::string current(TrimSpace(reply));
  if (current.empty()) return r;
  // Lives outside the loop so that calls from different layers do not share an id.
  int counter = 0;
  int passes = 0;
  for (; passes < 4; ++passes) {
    auto v = TryLoadJSON(current);
    if (!v) break;
    EnvelopePayload p = ExtractResponseEnvelopePayload(*v, allowed, &counter);
    if (p.recognized) {
      for (auto& c : p.calls) r.calls.push_back(std::move(c));
      std::string t(TrimSpace(p.text));
      // No text, or text equal to the input, means there is nothing further to unwrap, so the loop
      // ends here instead of repeating the same pass.
      if (t.empty() || t == current) {
        r.is_envelope = true;
        if (!t.empty()) {
          r.text = std::move(t);
        } else {
          // With calls but no text the reply text is empty. With neither, the JSON itself is kept
          // so that the reply does not vanish.
          r.text = r.calls.empty() ? current : std::string();
        }
        return r;
      }
      current = std::move(t);
      continue;
    }
    if (v->is_string()) {
      std::string t(TrimSpace(v->get_ref<const std::string&>()));
      if (!t.empty() && t != current) {
        current = std::move(t);
        continue;
      }
    }
    break;
  }
  r.text = std::move(current);
  // passes counts the layers already removed. If a choices envelope holds "hi" and "hi" contains
  // no further layer, the loop breaks at 1 and the reply counts as an envelope; a plain reply
  // breaks at 0.
  r.is_envelope = passes >= 1;
  return r;
}

// Arguments may be JSON encoded more than once, so a string result is decoded up to three more
// times. A string that does not load is returned as it is, so callers must check for an object.
std::optional<json> ParseToolArgumentsJSON(std::string_view text) {
  auto v = TryLoadJSON(text);
  if (!v) return std::nullopt;
  for (int i = 0; i < 3 && v->is_string(); ++i) {
    auto w = TryLoadJSON(v->get_ref<const std::string&>());
    if (!w) break;
    v = std::move(w);
  }
  return v;
}

// Unwraps only if the envelope key stands alone or name matches the tool. Otherwise input may be a
// real parameter: {"input":{"a":1},"limit":5} comes back whole, while {"input":{"a":1}} gives
// {"a":1}.
json UnwrapArgsEnvelope(const json& map, std::string_view tool_name) {
  if (!map.is_object()) return map;
  auto search = [&](json* out) {
    for (const char* key : {"arguments", "args", "parameters", "params", "input", "payload"}) {
      auto it = map.find(key);
      if (it == map.end()) continue;
      if (it->is_object()) {
        *out = *it;
        return true;
      }
      if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
        auto v = TryLoadJSON(it->get_ref<const std::string&>());
        if (v && v->is_object()) {
          *out = std::move(*v);
          return true;
        }
      }
    }
    return false;
  };
  json inner;
  if (map.size() == 1 && search(&inner)) return inner;
  if (auto n = map.find("name"); n != map.end() && n->is_string() &&
                                 n->get_ref<const std::string&>() == tool_name) {
    if (search(&inner)) return inner;
  }
  return map;
}

// The result is an object in every branch. Parsed args win over args_raw, and raw text that yields
// no object is kept under _raw so that it stays visible to the receiver.
json ParseArgs(const ToolCall& call) {
  if (call.args.is_object()) return UnwrapArgsEnvelope(call.args, call.name);
  if (!call.args_raw.empty()) {
    auto v = ParseToolArgumentsJSON(call.args_raw);
    if (v && v->is_object()) return UnwrapArgsEnvelope(*v, call.name);
    json raw = json::object();
    raw["_raw"] = call.args_raw;
    return raw;
  }
  return json::object();
}

}  // namespace mavrel::llm
