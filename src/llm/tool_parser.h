// The reading side of the text tool-call protocol: tool calls that a model wrote into its
// reply text (JSON objects, <tool_call> blocks with XML arguments, <tool_group> parallel groups,
// diamond pairs, fenced blocks, chain nodes of type "tool_call", "name(...)" lines, provider
// envelopes) and the reply's clean content, reduced to the model's thinking where marked.
// Work per reply is bounded even on hostile text. Thread-safe (pure functions; shared
// compiled patterns are read-only).
#ifndef MAVREL_LLM_TOOL_PARSER_H_
#define MAVREL_LLM_TOOL_PARSER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/llm/call_objects.h"
#include "src/llm/lenient.h"
#include "src/llm/types.h"

namespace mavrel::llm {

struct ParsedReply {
  std::string content;  // clean content
  std::vector<ToolCall> calls;
};

// Tool calls and clean content of a reply. Only calls naming one of `allowed_names` are kept;
// an empty list admits no call.
ParsedReply ParseToolCallsFull(std::string_view reply, const std::vector<std::string>& allowed_names);

// A byte range [start, end) of a text.
using Span = std::pair<size_t, size_t>;

struct TextParse {
  std::string remaining;
  std::vector<ToolCall> calls;
};
// The text steps; calls are numbered "manual_<n>" from `first_number` on.
TextParse ParseToolCallsFromText(std::string_view text, int first_number, const AllowedSet* allowed,
                                 std::string_view default_group, ScanBudget* budget);

std::vector<ParsedToolCall> ExtractToolCallsFromXMLFragment(std::string_view fragment,
                                                            const AllowedSet* allowed,
                                                            std::string_view default_group);
std::vector<ParsedToolCall> ExtractPrefixedToolCall(std::string_view text, const AllowedSet* allowed,
                                                    std::string_view default_group);
std::vector<ParsedToolCall> ExtractToolCallsWithXMLDecoder(std::string_view fragment,
                                                           const AllowedSet* allowed,
                                                           std::string_view default_group);

struct InlineJSONCalls {
  std::vector<ToolCall> calls;
  std::vector<Span> spans;
  std::vector<std::string> thinking;
};
InlineJSONCalls ParseInlineJSONToolCalls(std::string_view text, int first_number,
                                         const AllowedSet* allowed, std::string_view default_group,
                                         ScanBudget* budget);

std::string ExtractThinkingFromJSON(const nlohmann::json& value);
std::string NormalizeThinkingXML(std::string_view text);
std::string SanitizeCleanContent(std::string_view text, const AllowedSet* allowed);
std::string RemoveSpans(std::string_view text, std::vector<Span> spans);
std::string ExtractXMLAttr(std::string_view attrs, const std::vector<std::string_view>& names);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_TOOL_PARSER_H_
