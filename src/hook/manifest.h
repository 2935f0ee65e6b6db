// The hook manifest form: the "hooks" value of the hooks manifest, of a plug-in manifest and of
// a SKILL.md front matter, either a list of entries or a mapping from an event name to one entry
// or a list of entries. The readers turn it into HookSpecs with scope "global" and the given
// source; owners may replace both when they register the specs.
// Thread-safe (pure functions).
//
//   hooks:
//     - event: tool.pre_execute
//       handler: {type: inline, ref: builtin.destructive_command_check}
//     - event: tool.post_execute
//       handler: {type: command, command: "logger ${EVENT}"}
//       async: true
#ifndef MAVREL_HOOK_MANIFEST_H_
#define MAVREL_HOOK_MANIFEST_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "src/base/error.h"
#include "src/hook/hook.h"

namespace mavrel::hook {

// Reads a decoded "hooks" value (list or mapping; anything else gives no specs). The first
// entry that fails (no event pattern: "<source>: missing event") fails the whole value.
Result<std::vector<HookSpec>> ParseHookSpecsValue(const nlohmann::json& value,
                                                  std::string_view source);

// Reads a YAML "hooks" node; an absent or null node gives no specs.
Result<std::vector<HookSpec>> ParseHookSpecsNode(std::string_view source, const YAML::Node& node);

// A YAML node as a generic value: plain scalars are resolved to null, booleans, whole and
// floating numbers the way YAML 1.2 core does; quoted scalars stay texts. Read within the
// limits of src/base/yaml.h: a node that contains itself through an alias, too deep a nesting
// or too large an expansion fails ("yaml: alias cycle at line 1, column 8").
Result<nlohmann::json> YamlToJson(const YAML::Node& node);

namespace internal {

// The value rules of manifest entries.
std::string TrimString(const nlohmann::json* value);
std::chrono::nanoseconds DurationValue(const nlohmann::json* value, std::chrono::nanoseconds def);
Action ActionValue(const nlohmann::json* value, Action def);
int IntValue(const nlohmann::json* value, int def);
bool BoolValue(const nlohmann::json* value, bool def);
nlohmann::json MapValue(const nlohmann::json* value);
std::string GeneratedHookID(std::string_view source, std::string_view pattern, size_t index);

}  // namespace internal

}  // namespace mavrel::hook

#endif  // MAVREL_HOOK_MANIFEST_H_
