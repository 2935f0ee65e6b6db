// The plug-in manifest ("manifest.json") as plug-in authors write it, and its validator.
//
// DecodeManifest reads the file strictly: a known key whose value has another JSON type makes the
// whole file fail to decode (unknown keys are ignored, null leaves a field empty). ValidateAll
// then reports every rule the manifest breaks, sorted by message. ValidateManifestFile does both
// for a file and is what the `mavrel plugin validate` command prints.
// Thread-safe (plain values and pure functions).
#ifndef MAVREL_SDK_PLUGINSDK_MANIFEST_H_
#define MAVREL_SDK_PLUGINSDK_MANIFEST_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::pluginsdk {

// The id pattern, as printed in its error message.
inline constexpr std::string_view kIDPattern = "^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$";

// "capabilities": what the plug-in asks for and offers.
struct Capabilities {
  std::vector<std::string> wants;         // "wants"
  std::vector<std::string> provides;      // "provides"
  std::vector<std::string> secrets;       // "secrets"
  std::vector<std::string> secret_names;  // "secret_names"
};

// One entry of "config_schema".
struct ConfigField {
  std::string type;                        // "type": string, integer, number, boolean, array, object
  std::string description;                 // "description"
  bool required = false;                   // "required"
  nlohmann::json default_value;            // "default" (null when absent)
  bool secret = false;                     // "secret"
  std::string format;                      // "format"
  std::vector<std::string> enum_values;    // "enum"
  std::optional<double> minimum;           // "minimum"
  std::optional<double> maximum;           // "maximum"
};

// The manifest; each field is named after its JSON key.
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
  std::map<std::string, std::string> env;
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
  Capabilities capabilities;
  nlohmann::json restart_policy = nlohmann::json::object();
  nlohmann::json auth = nlohmann::json::object();
  std::map<std::string, ConfigField> config_schema;
  std::vector<std::string> permissions;
  bool supports_hot_reload = false;
  std::vector<nlohmann::json> hooks;  // each an object

  // Every problem of the manifest, sorted by message; empty when it is valid.
  std::vector<Error> ValidateAll() const;
  // The first problem of ValidateAll(), or success.
  Status Validate() const;
};

// Decodes manifest JSON text strictly (see above).
Result<Manifest> DecodeManifest(std::string_view text);

// The largest manifest file that is read.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// The text of the manifest file at `path` (a link is followed). Only a regular file of at most
// kMaxManifestBytes is read; a FIFO, a device, a directory or a larger file is refused at once
// with the path in the error.
Result<std::string> ReadManifestFile(const std::string& path);

// Reads (as ReadManifestFile) and decodes the file at `path` and validates it. A read failure gives one error (the
// read error), a decoding failure one error "parse manifest: <cause>".
std::vector<Error> ValidateManifestFile(const std::string& path);

}  // namespace mavrel::pluginsdk

#endif  // MAVREL_SDK_PLUGINSDK_MANIFEST_H_
