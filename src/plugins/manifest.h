// The host's reading of a plug-in manifest: a forgiving normaliser that trims, fills defaults
// and ignores values of the wrong JSON type, the values derived from a manifest that the process
// supervisor uses (command, environment, Python environment, platform name), and the loose list
// readers shared with the grant logic. Plain values and pure functions: thread-safe.
#ifndef MAVREL_PLUGINS_MANIFEST_H_
#define MAVREL_PLUGINS_MANIFEST_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/hook/hook.h"

namespace mavrel::plugins {

// The mask shown in place of secret values on every route: eight U+2022 BULLET characters.
inline constexpr std::string_view kSecretMask =
    "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Whether `v` is a mask sent back in place of a secret: the mask above, or one of the two
// that earlier versions showed ("***" and "****"), which clients may still hold. A mask is
// never a value: where one comes back, the stored secret stays.
inline bool IsSecretMask(std::string_view v) {
  return v == kSecretMask || v == "***" || v == "****";
}
inline bool IsSecretMask(const nlohmann::json& v) {
  return v.is_string() && IsSecretMask(std::string_view(v.get_ref<const std::string&>()));
}

// The "format" of a configuration field that names an address the plug-in connects to: a
// new value must be an http or https URL with a host (an empty text leaves it unset).
inline constexpr std::string_view kURLSettingFormat = "url";

// The default directory of a Python plug-in's virtual environment, inside its directory.
inline constexpr std::string_view kDefaultVenvDir = ".mavrel-plugin-venv";

struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::string type;
  std::string mode;
  std::string transport;
  std::string address;
  std::string socket;
  std::string trust;
  std::string description;
  std::string author;
  std::string entry_point;
  std::string class_name;
  std::vector<std::string> command;
  nlohmann::json env = nlohmann::json::object();  // values of any JSON type
  std::string runtime;
  std::string language;
  std::string binary;
  std::string workdir;
  std::string platform;
  std::string python;
  std::string venv_dir;
  std::vector<std::string> requirements;
  std::string requirements_file;
  bool install_project = false;
  nlohmann::json capabilities = nlohmann::json::object();
  nlohmann::json restart_policy = nlohmann::json::object();
  nlohmann::json auth = nlohmann::json::object();
  nlohmann::json config_schema = nlohmann::json::object();
  std::vector<std::string> permissions;
  bool supports_hot_reload = true;
  std::vector<hook::HookSpec> hooks;
  std::string path;  // the plug-in's directory; empty for an in-process plug-in

  // A command, a binary or an entry point is named.
  bool HasCommand() const;
  // Runtime or language is "python" (any case, that word only).
  bool IsPython() const;
  std::string VenvDir() const;
  std::string VenvPython() const;
  // The requirements file to install, or "" when there is none.
  std::string RequirementsFile() const;
  // "MAVREL_PLUGIN_ID=...", "MAVREL_PLUGIN_DIR=..." and the manifest's env entries; a whole
  // number is written as an integer, other numbers in their shortest form.
  std::vector<std::string> EnvStrings() const;
  // The platform, else the first "platform.X" of capabilities.provides (as X), else the id.
  std::string PlatformName() const;
  // Every platform name the plug-in declares: the platform, each "platform.X" it provides, and
  // the id when it declares none of them.
  std::vector<std::string> ProvidedPlatforms() const;
};

// The trust level of a manifest without one (the validator reads it the same way).
inline constexpr std::string_view kDefaultTrust = "external";

// Error of a manifest without id.
extern const Error kMissingID;  // "missing id"

// Normalises a decoded manifest object (or an in-process plug-in's manifest map). `in_process`
// selects the list reading of lists handed over by an in-process plug-in.
Result<Manifest> NormalizeManifest(const nlohmann::json& raw, std::string_view dir,
                                   bool in_process = false);

// The manifest in its JSON form as stored in the state row.
nlohmann::ordered_json ManifestToJSON(const Manifest& m);

// A JSON list as trimmed, non-blank texts (numbers and booleans written out), order and repeats
// kept; `sorted_unique` drops repeats and sorts (lists of an in-process plug-in). Other values
// give an empty list.
std::vector<std::string> StringSliceFromAny(const nlohmann::json& value, bool sorted_unique = false);

// The first value whose trimmed form is not empty, untrimmed; "" when none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// Trimmed copy (ASCII and Unicode white space).
std::string Trim(std::string_view s);
std::string ToLowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The default text form of a JSON value: texts unchanged, booleans, numbers in their shortest
// form (1e+06 from one million), other values as compact JSON.
std::string ValueText(const nlohmann::json& value);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_MANIFEST_H_
