// Bootstrap settings: what must be known before the database opens, read once at process entry
// from one YAML file and the environment, then handed to the application as one record.
//
// Precedence per field: a non-empty environment variable, then the YAML value, then the
// built-in default. LoadBootstrap also copies the YAML values of the nine environment-paired
// keys into the process environment (when the variable is not present), so that child
// processes inherit them. LoadBootstrap changes the process environment and must run before
// other threads exist; a loaded Bootstrap is a plain value.
#ifndef MAVREL_CONFIG_BOOTSTRAP_H_
#define MAVREL_CONFIG_BOOTSTRAP_H_

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace mavrel::config {

// The mapping "vector_store" of the bootstrap file.
struct BootstrapVector {
  std::string backend = "in-process";  // "backend"
};

// One field per key of the bootstrap file; each field is named after its YAML key.
struct Bootstrap {
  std::string database_url = "mavrel.db";            // DATABASE_URL
  std::string redis_url;                             // REDIS_URL
  std::string milvus_uri;                            // MILVUS_URI
  std::string searxng_url;                           // SEARXNG_URL
  std::string log_format = "console";                // MAVREL_LOG_FORMAT
  std::string log_level = "INFO";                    // MAVREL_LOG_LEVEL
  std::string api_host = "0.0.0.0";                  // API_HOST
  int api_port = 8000;                               // API_PORT
  std::string api_auth_token;                        // API_AUTH_TOKEN
  BootstrapVector vector_store;                      //
  std::string plugins_dir = "plugins/builtin";       //
  std::string skills_dir = "skills";                 //
  std::string applications_dir = "applications/builtin";
  std::string user_applications_dir;  // default: the data root's "applications"
  std::string data_dir;               // default: the data root's "data"
  std::string hooks_config = "config/hooks.yaml";
  // How long a start waits for a database that cannot be reached before it gives up; 0 does
  // not wait.
  int database_wait_seconds = 300;

  // The control API's listen address: "host:port".
  std::string APIAddr() const;
};

// Every default, with the data-root paths computed now (they follow $HOME).
Bootstrap DefaultBootstrap();

// Reads the YAML file at `path` (a missing file or an empty path gives the defaults), copies the
// environment-paired YAML values into the environment, then applies the environment.
// Errors: "read bootstrap config <path>: <cause>", "parse bootstrap config <path>: <cause>";
// on either the process environment is left untouched.
Result<Bootstrap> LoadBootstrap(std::string_view path);

// Takes the runtime's secret variables (API_AUTH_TOKEN, DATABASE_URL, MILVUS_URI, REDIS_URL)
// out of its own environment once they are read: unset, and their values overwritten where
// they sit in the block the process started with, which is what /proc/<pid>/environ shows to
// anything the model runs. Their values stay known to SecretVariableAtStart. Call once after
// LoadBootstrap, before other threads start (it changes the environment).
void WipeSecretVariables();
// The value `name` had when WipeSecretVariables ran ("" when unset or never wiped).
std::string SecretVariableAtStart(std::string_view name);

}  // namespace mavrel::config

#endif  // MAVREL_CONFIG_BOOTSTRAP_H_
