// The tool contract: every tool of the system describes itself with a ToolDefinition and runs
// one call with Execute on a JSON argument object and a ToolContext, returning a ToolResult.
//
// A tool reports an ordinary failure (bad argument, missing file, refused operation) as a
// result with success false and an error text and returns no error; an error return is for
// failures of the call itself.
//
// The records here are plain values. A Tool implementation must be safe for concurrent calls of
// both methods (the registry runs calls of one parallel group together); Definition must be
// cheap and must not call registry operations.
#ifndef MAVREL_TOOLS_TOOL_H_
#define MAVREL_TOOLS_TOOL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/llm/types.h"

namespace mavrel::tools {

// Values of ToolDefinition::source.
inline constexpr char kSourceInProcess[] = "in-process";
inline constexpr char kSourceMCP[] = "mcp";
inline constexpr char kSourceApplication[] = "application";
inline constexpr char kSourceRPC[] = "rpc";

// One argument of a tool.
struct ToolParameter {
  std::string name;
  std::string type;  // "string", "integer", "number", "boolean", "array", "object"
  std::string description;
  bool required = false;
  std::vector<std::string> enum_values;       // JSON "enum", left out when empty
  std::optional<nlohmann::json> default_value;  // JSON "default", left out when absent
  nlohmann::json items;       // object or null; JSON "items", left out when null or empty
  nlohmann::json properties;  // object or null; JSON "properties", left out when null or empty
  // Undeclared names the tool also reads in this one's place (never part of the JSON form): a
  // call that gives one of them is not refused for lacking this argument or for its kind.
  std::vector<std::string> aliases;
  // The argument's JSON Schema as the tool's provider declared it (an MCP server's property),
  // shown to the model as it is in place of the fields above, so that what a type word cannot
  // say (a list of types, "anyOf") reaches the model; null for every other tool.
  nlohmann::json schema;
};

// A parameter that has only a name, a type, a description and whether it is required.
inline ToolParameter Param(std::string name, std::string type, std::string description,
                           bool required = false) {
  return ToolParameter{.name = std::move(name),
                       .type = std::move(type),
                       .description = std::move(description),
                       .required = required};
}

// `p` with the undeclared names its tool also reads in its place.
inline ToolParameter WithAliases(ToolParameter p, std::vector<std::string> aliases) {
  p.aliases = std::move(aliases);
  return p;
}

// A tool's description; `name` is the registry key.
struct ToolDefinition {
  std::string name;
  std::string description;
  std::vector<ToolParameter> parameters;  // declaration order
  std::optional<std::string> parallel_group;
  bool internal = false;           // not serialised
  std::string source;              // left out when empty
  // Who provides it within its source (an MCP tool's server id); empty otherwise. Not
  // serialised.
  std::string origin;
  bool cleanup_supported = false;  // not serialised
  // The JSON Schema of the arguments as the tool's provider declared it (an MCP server's
  // "inputSchema"), when the parameters are only a reading of it; the registry checks calls
  // against it. Null for tools whose parameters are their whole declaration. Not serialised.
  nlohmann::json input_schema;
};

// Who calls and on whose behalf; passed by value to every call.
struct ToolContext {
  std::string chain_id;  // UUID text or empty
  std::string caller;    // "brain", "admin-ui", ...
  int64_t timeout = 0;   // seconds; 0 or less: no deadline
  std::string working_directory;
  std::string node_id;
  std::string call_id;
  std::string trace_id;
  std::string tool_format;
};

// The outcome of one call.
struct ToolResult {
  bool success = false;
  std::string output;
  nlohmann::json data;  // object or null; left out of the JSON form when null or empty
  std::string error;
  std::optional<int64_t> token_hint;
};

// A successful result with `output` (and optional data).
ToolResult Succeeded(std::string output, nlohmann::json data = nullptr);
// A failed result with `error`.
ToolResult Failed(std::string error);

// The JSON form of a result: "success" always, then "output", "data", "error", "token_hint"
// when set.
nlohmann::ordered_json ToolResultToJSON(const ToolResult& result);
// The JSON form of a definition ("name", "description", "parameters", "parallel_group" when
// set, "source" when not empty).
nlohmann::ordered_json ToolDefinitionToJSON(const ToolDefinition& def);
nlohmann::ordered_json ToolParameterToJSON(const ToolParameter& param);

// The argument schema of a definition: exactly {"type": "object", "properties": {...},
// "required": [...]}; "required" is an empty array when nothing is required. A later
// parameter of the same name replaces an earlier one in "properties".
nlohmann::json ParametersSchema(const std::vector<ToolParameter>& params);

// The model-facing form: name and description unchanged, the schema above as parameters.
llm::ToolDefinition ToLLMDefinition(const ToolDefinition& def);

// Arguments of a call: a JSON object of name -> value, or null for none.
using Args = nlohmann::json;

// What every tool implements.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolDefinition Definition() const = 0;
  // `result` may be nullopt only together with an error, or from tools that have nothing to
  // say; the registry passes both through unchanged.
  struct Outcome {
    std::optional<ToolResult> result;
    std::optional<Error> error;
    // The call did nothing: refused before it could act (unknown or disabled tool, a hook's
    // deny, arguments that break the schema) or by the tool itself. A caller that repeats
    // refused calls makes no progress and is paced for it.
    bool refused = false;
  };
  virtual Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) = 0;
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_TOOL_H_
