// The registered defaults of every setting, one table per module. Each call builds a new table;
// the settings manager keeps the registered copies. Pure functions, thread-safe.
#ifndef MAVREL_CONFIG_DEFAULTS_H_
#define MAVREL_CONFIG_DEFAULTS_H_

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mavrel::config {

// One registered default: its value, its value type ("boolean", "integer", "number", "string",
// "json"; empty means "infer from the value") and whether the value is a credential.
struct ConfigDefault {
  nlohmann::json value;
  std::string value_type;
  bool is_secret = false;

  bool operator==(const ConfigDefault&) const = default;
};

// Key to default. Ordered so that listings come out in key order.
using DefaultMap = std::map<std::string, ConfigDefault, std::less<>>;

// Addresses used as defaults for services the runtime connects to. The search and extract
// services have none built in: a guessed host would receive the query, or the key, of whoever
// forgot to configure one, so an empty address fails before any request.
inline constexpr std::string_view kDefaultSearxngURL = "";
inline constexpr std::string_view kDefaultTavilyBaseURL = "";
inline constexpr std::string_view kDefaultOpenAIAPIBase = "https://api.openai.com/v1";

// The module tables. `mavrel_dir` is where the runtime keeps its state (the application passes
// its data directory); the tools table places its two save directories under it.
DefaultMap BrainDefaults();
DefaultMap MemoryDefaults();
DefaultMap VectorStoreDefaults();
DefaultMap ToolsDefaults(std::string_view mavrel_dir);
DefaultMap LLMDefaults();
DefaultMap SpineDefaults();
DefaultMap SkillDefaults();
DefaultMap HookDefaults();
DefaultMap MCPDefaults();
DefaultMap ApplicationDefaults();

// The bootstrap values that replace three defaults (each only when not empty).
struct BootstrapDefaults {
  std::string vector_store_backend;  // bootstrap vector_store backend
  std::string milvus_uri;            // bootstrap "milvus_uri" (or MILVUS_URI)
  std::string searxng_url;           // bootstrap "searxng_url" (or SEARXNG_URL)
};

// The defaults taken from the bootstrap: plain strings, never secret. Empty when no value is set.
DefaultMap BootstrapDerivedDefaults(const BootstrapDefaults& bootstrap);

// `mavrel_dir` joined with `name`, cleaned lexically.
std::string UnderRoot(std::string_view mavrel_dir, std::string_view name);

}  // namespace mavrel::config

#endif  // MAVREL_CONFIG_DEFAULTS_H_
