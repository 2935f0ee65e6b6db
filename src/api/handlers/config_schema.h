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
// The keys the schema leaves out; they stay readable and writable one by one.
bool ConfigFieldHidden(std::string_view key);
// Whether a secret holds a value: a non-blank text, or any other non-null value.
bool HasSecretValue(const nlohmann::json& value);
// Each word of `text` (split at runs of white space) with its first letter upper-cased.
std::string TitleWords(std::string_view text);

// Why `key` names no setting: it has no registered default and is none of the free keys and
// families the readers read (config::FreeSettings), or its free part names no purpose or
// plug-in setting that exists. Nothing when the key is known, or no settings manager is wired.
std::optional<std::string> UnknownSettingError(const Context& ctx, const AppDeps& deps,
                                               std::string_view key);

// Whether the value of `key` is a credential, never shown: a key of the secret store
// ("secret."), a registered secret, or a plug-in's fallback that its schema marks secret.
bool IsSecretSetting(const Context& ctx, const AppDeps& deps, std::string_view key);

// The first rule a new value of `key` breaks, from the key's declaration alone: for a
// registered key its type, bounds, allowed values and form (an address, a JSON object, the MCP
// server list, a span of time), then the settings it must agree with; for a free key its
// family's rule, a plug-in's fallback by that plug-in's schema. Nothing when it passes or the
// key is unknown.
std::optional<std::string> ValidateConfigFieldValue(const Context& ctx, const AppDeps& deps,
                                                    std::string_view key,
                                                    const nlohmann::json& value);
std::optional<std::string> ValidateRelatedConfigValues(const Context& ctx, const AppDeps& deps,
                                                       std::string_view key,
                                                       const nlohmann::json& value);

// What keeps `value` from being a value of the plug-in setting `name` whose schema entry is
// `entry`: its "type" (read as leniently as the plug-ins read it), "enum", "minimum",
// "maximum" and, for the format "url", an http or https address. Null passes (back to the
// default). The message begins with `name`.
std::optional<std::string> PluginSettingError(std::string_view name, const nlohmann::json& entry,
                                              const nlohmann::json& value);

// The settings schema reply.
nlohmann::ordered_json ConfigSchema(const Context& ctx, const AppDeps& deps);

// Applies a stored change to the running services: through the application's applier when one
// is wired, else the few keys the routes can apply themselves.
Status ApplyRuntimeConfigChange(const Context& ctx, const AppDeps& deps, std::string_view key);

}  // namespace mavrel::handlers

#endif  // MAVREL_API_HANDLERS_CONFIG_SCHEMA_H_
