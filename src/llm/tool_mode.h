// How tools reach a model in one attempt (native function calling or the text protocol) and
// the cleaning of every answer: native calls normalised and filtered against the offered tools,
// calls hidden in malformed native calls recovered, envelopes unwrapped, and calls written
// into the text parsed out of it. Thread-safe (pure functions over the given readers).
#ifndef MAVREL_LLM_TOOL_MODE_H_
#define MAVREL_LLM_TOOL_MODE_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/llm/call_objects.h"
#include "src/llm/settings_reader.h"
#include "src/llm/types.h"

namespace mavrel::llm {

inline constexpr std::string_view kToolCallArgumentsFormatKey = "brain.tool_call_arguments_format";

struct ToolMode {
  bool text_mode = false;
  std::string arguments_format = "json";  // "json" or "xml"
  std::string tool_format = "native";     // "native", "json" or "xml"
  bool operator==(const ToolMode&) const = default;
};

// The mode of one attempt. `requested` is compared exactly ("json", "xml", "native");
// otherwise the setting decides the format and the model's tool support the mode.
ToolMode ResolveToolMode(const std::vector<ToolDefinition>& tools, std::string_view requested,
                         bool supports_tools, const SettingsReader& settings);

// True when every name matches ^[A-Za-z0-9_-]{1,64}$ (true for no tools).
bool NativeToolNamesCompatible(const std::vector<ToolDefinition>& tools);

// Trimmed, non-empty names of the offered tools; nullopt when there are none.
std::optional<AllowedSet> AllowedToolSet(const std::vector<ToolDefinition>& tools);

// Zero, one or several calls for one native call: the call itself when it names an offered
// tool, else the calls of offered tools hidden in its arguments, else the call as written
// (its name trimmed) so that it fails as an unknown tool; none for a call without a name.
std::vector<ToolCall> NormalizeNativeToolCall(const AllowedSet* allowed, const ToolCall& call);

// Cleans `answer` in place for a call that offered `tools`; nullptr stays nullptr.
void PostProcess(ModelResponse* answer, const std::vector<ToolDefinition>& tools);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_TOOL_MODE_H_
