// Records of the plug-in host: installed plug-ins and their key-value storage.
#ifndef MAVREL_MODELS_PLUGIN_H_
#define MAVREL_MODELS_PLUGIN_H_

#include "src/models/record.h"

namespace mavrel::models {

// Table plugin_states: one installed plug-in.
struct PluginState {
  std::string id;
  std::string name;
  std::string version;
  std::string type;
  std::string mode;
  std::string transport;
  std::string trust;     // default "builtin"
  std::string manifest;  // JSON
  std::string config;    // JSON, default {}
  bool enabled = false;
  std::string status;  // default "unloaded"
  std::optional<std::string> error_msg;
  std::optional<Time> loaded_at;
  std::optional<std::string> last_error;
  Time created_at{};
  Time updated_at{};

  static const Mapping<PluginState>& Schema();
};

// Table plugin_storage: one entry, keyed by (plugin_id, namespace, key).
struct PluginStorageEntry {
  std::string plugin_id;
  std::string namespace_;  // column "namespace"
  std::string key;
  std::string value;  // JSON
  Time created_at{};
  Time updated_at{};

  static const Mapping<PluginStorageEntry>& Schema();
};

}  // namespace mavrel::models

#endif  // MAVREL_MODELS_PLUGIN_H_
