// The writing side of the text tool-call protocol: the protocol explanation given to a model
// that does not use native tool calls, the list of offered tools, and the rewriting of earlier
// tool calls and tool results in the history into plain text.
// Thread-safe (pure functions).
#ifndef MAVREL_LLM_TOOL_PROMPT_H_
#define MAVREL_LLM_TOOL_PROMPT_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/llm/types.h"

namespace mavrel::llm {

inline constexpr std::string_view kToolsHeading = "### 可用工具";

// "json" or "xml": trimmed and lower-cased; anything else becomes "json".
std::string NormalizeToolArgumentsFormat(std::string_view format);

// The protocol header of a format, placeholders replaced.
std::string BuildToolSystemHeader(std::string_view format);
// Header and tool list; "" when there are no tools.
std::string BuildToolPrompt(const std::vector<ToolDefinition>& tools, std::string_view format);
// A new message list with the protocol in the system prompt and earlier calls and tool results
// as plain text. The list comes back unchanged for no tools or the exact format "native".
std::vector<ModelMessage> InjectToolsIntoMessages(const std::vector<ModelMessage>& messages,
                                                  const std::vector<ToolDefinition>& tools,
                                                  std::string_view format);

// The text form of one earlier call.
std::string RenderToolCallPayload(std::string_view name, const nlohmann::json& args,
                                  std::string_view group, std::string_view format);
std::string RenderXMLArguments(const nlohmann::json& args, std::string_view indent);
std::string XMLScalarText(const nlohmann::json& v);
std::string XMLEscape(std::string_view s);
// The system prompt without its "### 可用工具" section.
std::string StripExistingToolsSection(std::string_view prompt);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_TOOL_PROMPT_H_
