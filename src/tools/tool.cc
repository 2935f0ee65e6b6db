/*
 * Builds tool results and turns tool records into JSON for two audiences. The ToJSON functions
 * give the records' own form, with keys in insertion order and unset optional parts left out; a
 * definition nests the form of each of its parameters. ParametersSchema instead gathers the
 * parameters into one JSON Schema object, which ToLLMDefinition hands to the model side. No state
 * is kept between calls, so the functions can run in any order.
 */
#include "src/tools/tool.h"

#include <utility>

namespace mavrel::tools {

namespace {

// Scalars count as present even when they are 0, false or an empty string; only null, {} and []
// are treated as absent.
bool Present(const nlohmann::json& v) {
  if (v.is_null()) return false;
  if ((v.is_object() || v.is_array()) && v.empty()) return false;
  return true;
}

}  // namespace

ToolResult Succeeded(std::string output, nlohmann::json data) {
  return ToolResult{.success = true, .output = std::move(output), .data = std::move(data)};
}

ToolResult Failed(std::string error) {
  return ToolResult{.success = false, .error = std::move(error)};
}

nlohmann::ordered_json ToolResultToJSON(const ToolResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["success"] = result.success;
  if (!result.output.empty()) out["output"] = result.output;
  if (Present(result.data)) out["data"] = result.data;
  if (!result.error.empty()) out["error"] = result.error;
  if (result.token_hint) out["token_hint"] = *result.token_hint;
  return out;
}

nlohmann::ordered_json ToolParameterToJSON(const ToolParameter& param) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = param.name;
  out["type"] = param.type;
  out["description"] = param.description;
  out["required"] = param.required;
  if (!param.enum_values.empty()) out["enum"] = param.enum_values;
  if (param.default_value) out["default"] = *param.default_value;
  if (Present(param.items)) out["items"] = param.items;
  if (Present(param.properties)) out["properties"] = param.properties;
  return out;
}

nlohmann::ordered_json ToolDefinitionToJSON(const ToolDefinition& def) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = def.name;
  out["description"] = def.description;
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  for (const ToolParameter& p : def.parameters) params.push_back(ToolParameterToJSON(p));
  out["parameters"] = std::move(params);
  if (def.parallel_group) out["parallel_group"] = *def.parallel_group;
  if (!def.source.empty()) out["source"] = def.source;
  return out;
}

nlohmann::json ParametersSchema(const std::vector<ToolParameter>& params) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const ToolParameter& p : params) {
    // A provider's own schema replaces the built property whole: the parameter's type,
    // description, enum and default are not merged into it. The required flag still comes from the
    // parameter, because JSON Schema lists required names beside the properties, not inside them.
    if (p.schema.is_object()) {
      properties[p.name] = p.schema;
      if (p.required) required.push_back(p.name);
      continue;
    }
    nlohmann::json prop = {{"type", p.type}, {"description", p.description}};
    if (!p.enum_values.empty()) prop["enum"] = p.enum_values;
    if (p.default_value) prop["default"] = *p.default_value;
    if (Present(p.items)) prop["items"] = p.items;
    if (Present(p.properties)) prop["properties"] = p.properties;
    properties[p.name] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  return nlohmann::json{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

llm::ToolDefinition ToLLMDefinition(const ToolDefinition& def) {
  // The parallel group is not passed on even when `def` has one, while `internal` is, although the
  // JSON form omits it.
  return llm::ToolDefinition{.name = def.name,
                             .description = def.description,
                             .parameters = ParametersSchema(def.parameters),
                             .parallel_group = std::nullopt,
                             .internal = def.internal};
}

}  // namespace mavrel::tools
