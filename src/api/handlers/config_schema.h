// The settings schema shown by the console: modules, titles, descriptions, widget hints and
// bounds of each registered setting, and the checks a new value must pass. Pure functions,
// except the validators, which read current settings through the settings manager.
#ifndef MAVREL_API_HANDLERS_CONFIG_SCHEMA_H_
#define MAVREL_API_HANDLERS_CONFIG_SCHEMA_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/api/handlers/handlers.h"

namespace mavrel::handlers {

std::string ConfigModuleName(std::string_view key);
std::string ConfigModuleTitle(std::string_view module);
std::string ConfigModuleDescription(std::string_view module);
std::string ConfigFieldTitle(std::string_view key);
// The fixed description of a key, else a fallback by what the key names, else empty.
std::string ConfigFieldDescription(std::string_view key);
// How many keys have a fixed description.
size_t ConfigDescriptionCount();
std::string NormalizeConfigValueType(std::string_view type);
// "textarea" or empty.
std::string ConfigFieldFormat(std::string_view key, std::string_view registered_type);
// The allowed values in their order; none for most keys.
std::optional<std::vector<std::string>> ConfigFieldEnum(std::string_view key);
std::optional<double> ConfigFieldMinimum(std::string_view key);
std::optional<double> ConfigFieldMaximum(std::string_view key);
std::optional<double> ConfigFieldStep(std::string_view key);
// The keys the schema leaves out; they stay readable and writable one by one.
bool ConfigFieldHidden(std::string_view key);
// Whether a secret holds a value: a non-blank text, or any other non-null value.
bool HasSecretValue(const nlohmann::json& value);
// Each word of `text` (split at runs of white space) with its first letter upper-cased.
std::string TitleWords(std::string_view text);

// Keys without a registered default that the runtime reads all the same, so that storing one
// has an effect: the per-purpose model-call limits, the HTTP API plug-in's fallbacks and the
// like. Any other unregistered key names no setting.
bool FreeSettingKey(std::string_view key);

// The first failing check of a new value for a registered key (type, bounds, allowed values,
// the form of an address or of the MCP server list), then of the settings it must agree with;
// nothing when it passes or the key is not registered.
std::optional<std::string> ValidateConfigFieldValue(const Context& ctx, const AppDeps& deps,
                                                    std::string_view key,
                                                    const nlohmann::json& value);
std::optional<std::string> ValidateRelatedConfigValues(const Context& ctx, const AppDeps& deps,
                                                       std::string_view key,
                                                       const nlohmann::json& value);

// The settings schema reply.
nlohmann::ordered_json ConfigSchema(const Context& ctx, const AppDeps& deps);

// Applies a stored change to the running services: through the application's applier when one
// is wired, else the few keys the routes can apply themselves.
Status ApplyRuntimeConfigChange(const Context& ctx, const AppDeps& deps, std::string_view key);

}  // namespace mavrel::handlers

#endif  // MAVREL_API_HANDLERS_CONFIG_SCHEMA_H_
