/*
 * Chooses how tools are offered to the model, then reduces whatever the answer holds to one list
 * of tool calls. PostProcess sends native calls through NormalizeNativeToolCall first; when none
 * come out of that, it searches the content, unwrapping a response envelope before parsing calls
 * out of the text. The native and envelope steps filter by the set from AllowedToolSet, while the
 * text parser is given the plain list of names.
 */
#include "src/llm/tool_mode.h"

#include <fmt/format.h>

#include "src/llm/lenient.h"
#include "src/llm/text_util.h"
#include "src/llm/tool_parser.h"
#include "src/llm/tool_prompt.h"

namespace mavrel::llm {

namespace {

bool NativeName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    // Compares single bytes, so the locale plays no part and a non-ASCII letter fails.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool NativeToolNamesCompatible(const std::vector<ToolDefinition>& tools) {
  for (const auto& t : tools) {
    if (!NativeName(t.name)) return false;
  }
  return true;
}

ToolMode ResolveToolMode(const std::vector<ToolDefinition>& tools, std::string_view requested,
                         bool supports_tools, const SettingsReader& settings) {
  if (tools.empty()) return ToolMode{};
  if (requested == "json" || requested == "xml") {
    return ToolMode{true, std::string(requested), std::string(requested)};
  }
  // An explicit "native" wins over missing model support and unfit names, and the setting is not
  // read, so the format stays "json".
  if (requested == "native") return ToolMode{};
  std::string format = "json";
  if (auto v = settings.Get(kToolCallArgumentsFormatKey); v && v->is_string()) {
    format = NormalizeToolArgumentsFormat(v->get_ref<const std::string&>());
  }
  // One unfit name, such as "mcp.read", moves all the tools to text mode. The format is filled in
  // for native mode too, so an "xml" setting shows there as well.
  if (supports_tools && NativeToolNamesCompatible(tools)) return ToolMode{false, format, "native"};
  return ToolMode{true, format, format};
}

std::optional<AllowedSet> AllowedToolSet(const std::vector<ToolDefinition>& tools) {
  AllowedSet set;
  for (const auto& t : tools) {
    std::string n(TrimSpace(t.name));
    if (!n.empty()) set.insert(std::move(n));
  }
  // PostProcess turns nullopt into nullptr, which NormalizeNativeToolCall takes as no restriction;
  // an empty set would match no name.
  if (set.empty()) return std::nullopt;
  return set;
}

std::vector<ToolCall> NormalizeNativeToolCall(const AllowedSet* allowed, const ToolCall& call) {
  nlohmann::json args = call.args;
  // Decoded args take precedence over args_raw. Raw text that does not parse is kept as a JSON
  // string, so it is not lost.
  if (args.is_null() && !call.args_raw.empty()) {
    auto v = ParseToolArgumentsJSON(call.args_raw);
    args = v ? std::move(*v) : nlohmann::json(call.args_raw);
  }
  if (IsPlausibleToolName(call.name) && (allowed == nullptr || allowed->contains(call.name))) {
    ToolCall out = call;
    // Only args is unwrapped; args_raw keeps the model's text. {"arguments":{"q":1}} gives args
    // {"q":1}.
    out.args = args.is_object() ? UnwrapArgsEnvelope(args, call.name) : args;
    return {out};
  }
  std::vector<nlohmann::json> values;
  if (!args.is_null()) values.push_back(args);
  // The raw text is a second candidate for when args hides no call. The loop below stops at the
  // first candidate that yields calls, so a call present in both is not returned twice.
  if (!call.args_raw.empty()) {
    if (auto v = TryLoadJSON(call.args_raw)) values.push_back(std::move(*v));
  }
  for (const auto& v : values) {
    std::vector<ParsedToolCall> found = TryParseCallData(v, allowed, call.parallel_group);
    if (found.empty()) continue;
    std::vector<ToolCall> out;
    for (size_t i = 0; i < found.size(); ++i) {
      ToolCall c;
      c.name = found[i].name;
      c.args_raw = found[i].arguments_json;
      auto decoded = ParseToolArgumentsJSON(c.args_raw);
      c.args = decoded ? std::move(*decoded) : nlohmann::json(c.args_raw);
      c.parallel_group = found[i].parallel_group;
      // A lone recovered call takes over the native id. Several cannot share it, so they get a
      // suffix counted from 1: "x9" becomes "x9_1" and "x9_2".
      if (found.size() == 1) {
        c.id = call.id;
      } else if (!call.id.empty()) {
        c.id = fmt::format("{}_{}", call.id, i + 1);
      } else {
        c.id = fmt::format("recovered_{}", i + 1);
      }
      out.push_back(std::move(c));
    }
    return out;
  }
  // A call of a tool that was not offered, hiding none that was, is the model's mistake: kept
  // as it was written it fails as an unknown tool and the model is told so, where dropping it
  // could leave an empty answer that is charged to the model.
  const std::string_view name = TrimSpace(call.name);
  if (name.empty()) return {};
  ToolCall out = call;
  out.name = std::string(name);
  out.args = std::move(args);
  return {out};
}

void PostProcess(ModelResponse* answer, const std::vector<ToolDefinition>& tools) {
  if (answer == nullptr || tools.empty()) return;
  std::optional<AllowedSet> allowed = AllowedToolSet(tools);
  const AllowedSet* allowed_ptr = allowed ? &*allowed : nullptr;
  if (!answer->tool_calls.empty()) {
    std::vector<ToolCall> normalized;
    for (const ToolCall& c : answer->tool_calls) {
      for (auto& n : NormalizeNativeToolCall(allowed_ptr, c)) normalized.push_back(std::move(n));
    }
    // Native calls end the work here: the content stays as it is, even if it contains something
    // that looks like a call.
    if (!normalized.empty()) {
      answer->tool_calls = std::move(normalized);
      answer->finish_reason = "tool_calls";
      return;
    }
    answer->tool_calls.clear();
  }
  if (answer->content.empty()) return;
  std::string text = answer->content;
  std::vector<ToolCall> calls;
  EnvelopeResult env = UnwrapResponseEnvelope(text, allowed_ptr);
  if (env.is_envelope) {
    text = std::move(env.text);
    calls = std::move(env.calls);
  }
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.name);
  // Runs on the envelope's inner text if there was one, so calls from the envelope come first and
  // those written in the text follow.
  ParsedReply parsed = ParseToolCallsFull(text, names);
  for (auto& c : parsed.calls) calls.push_back(std::move(c));
  // Must be tested before calls is moved from. Without calls the reason stays, so "length" still
  // shows a cut-off answer.
  if (!calls.empty()) answer->finish_reason = "tool_calls";
  answer->tool_calls = std::move(calls);
  answer->content = std::move(parsed.content);
}

}  // namespace mavrel::llm
