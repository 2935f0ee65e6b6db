// Readers shared by the text tool-call protocol and the call path: recognising tool-call
// objects in decoded JSON whatever naming the model used, unwrapping replies that are
// themselves a provider's response envelope, and turning any call's arguments into a map.
// Thread-safe (pure functions).
#ifndef MAVREL_LLM_CALL_OBJECTS_H_
#define MAVREL_LLM_CALL_OBJECTS_H_

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/llm/types.h"

namespace mavrel::llm {

// Names of the offered tools; a null pointer stands for "no set" (any plausible name passes).
using AllowedSet = std::unordered_set<std::string>;

// One recognised call before it gets an id.
struct ParsedToolCall {
  std::string name;            // trimmed
  std::string arguments_json;  // compact JSON, or the trimmed text the model gave
  std::string parallel_group;
  bool operator==(const ParsedToolCall&) const = default;
};

// A letter or underscore, then letters, digits, "_", "." and "-" (after trimming).
bool IsPlausibleToolName(std::string_view name);
// The argument text of a decoded argument value: "{}" for none, trimmed text, or compact JSON.
std::string NormalizeArguments(const nlohmann::json* value);
// Tool calls in a decoded JSON value: an object, a list of objects, or {"tool_calls": [...]}.
std::vector<ParsedToolCall> TryParseCallData(const nlohmann::json& value, const AllowedSet* allowed,
                                             std::string_view default_group);

// Numbers calls "envelope_<n>" from *counter on, advancing it.
std::vector<ToolCall> ParsedToolCallsToToolCalls(const std::vector<ParsedToolCall>& calls,
                                                 int* counter);

struct EnvelopeResult {
  std::string text;
  std::vector<ToolCall> calls;
  bool is_envelope = false;
};

// Unwraps a reply whose text is a provider's response document (up to four levels).
EnvelopeResult UnwrapResponseEnvelope(std::string_view reply, const AllowedSet* allowed);

struct EnvelopePayload {
  std::string text;
  std::vector<ToolCall> calls;
  bool recognized = false;
};
EnvelopePayload ExtractResponseEnvelopePayload(const nlohmann::json& value,
                                               const AllowedSet* allowed, int* counter);
std::vector<ToolCall> ExtractEnvelopeToolCalls(const nlohmann::json& object,
                                               const AllowedSet* allowed, int* counter);
// The text of a content value: texts, lists of text parts, objects with a text field.
std::string ContentValueToText(const nlohmann::json* value);
// The text form of a value: "" for none, a text itself, else its printed form.
std::string ValueTextForm(const nlohmann::json* value);

// The arguments of a call as a map (never absent): decoded, unwrapped, or {"_raw": text}.
nlohmann::json ParseArgs(const ToolCall& call);
// Unwraps a single-key (or self-naming) wrapper around the real argument map.
nlohmann::json UnwrapArgsEnvelope(const nlohmann::json& map, std::string_view tool_name);
// Lenient decoding of an argument text, decoding JSON texts up to three more times.
std::optional<nlohmann::json> ParseToolArgumentsJSON(std::string_view text);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_CALL_OBJECTS_H_
