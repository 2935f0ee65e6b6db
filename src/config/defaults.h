// The registered defaults of every setting, one table per module, each declared with the rule a
// new value must pass, and the free keys the readers read without a default. Each call builds a
// new table; the settings manager keeps the registered copies. Pure functions, thread-safe.
#ifndef MAVREL_CONFIG_DEFAULTS_H_
#define MAVREL_CONFIG_DEFAULTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavrel::config {

// The form a setting's value must have beyond its value type.
enum class SettingForm {
  kPlain,
  kHTTPURL,        // an http or https URL with a host; an empty text leaves it unset
  kProxyURL,       // a URL of any scheme with a host; an empty text connects directly
  kMilvusAddress,  // an http or https URL, or host:port; an empty text leaves it unset
  kJSONObject,     // a JSON object
  kServerList,     // the MCP server list as JSON text; an empty text lists none
  kDuration,       // a span of time in the unit its key names, never negative
  kTimeZone,       // a zone name of the time-zone database, such as Asia/Shanghai
  kToolList,       // names of tools the runtime has, separated by commas
};

// The longest text a setting takes when its declaration names no other limit, in characters.
inline constexpr size_t kDefaultMaxTextChars = 2000;
// The largest count or size a setting takes when its declaration names no smaller one: the
// readers keep these in an int.
inline constexpr double kMaxCount = 2147483647;
// The largest JSON value (as compact text) that the settings route stores.
inline constexpr size_t kMaxJSONBytes = 256 * 1024;

// What a new value of a setting must satisfy: its bounds (inclusive), its allowed values (none:
// any), its form. A span in seconds must fit the clock, except where a span past its range
// means the same as 0, "no limit".
struct SettingRule {
  std::optional<double> minimum, maximum, step;
  std::vector<std::string> allowed;
  SettingForm form = SettingForm::kPlain;
  bool seconds = false;  // a duration counted in seconds
  bool past_range_is_no_limit = false;
  // The longest text, in characters, of a "string" setting; the text must also be valid UTF-8
  // without NUL.
  size_t max_chars = kDefaultMaxTextChars;

  bool operator==(const SettingRule&) const = default;
};

// One registered default: its value, its value type ("boolean", "integer", "number", "string",
// "json"; empty means "infer from the value"), whether the value is a credential, the rule a
// new value must pass, and the source folder of the component that reads it (a setting nobody
// reads would be stored and do nothing, so every declared one names its reader). The builders
// below declare a setting in one expression, so that a new key is one entry of its module's
// table.
struct ConfigDefault {
  nlohmann::json value;
  std::string value_type;
  bool is_secret = false;
  SettingRule rule;
  std::string_view reader;

  bool operator==(const ConfigDefault&) const = default;

  ConfigDefault Min(double v) && {
    rule.minimum = v;
    return std::move(*this);
  }
  ConfigDefault Max(double v) && {
    rule.maximum = v;
    return std::move(*this);
  }
  ConfigDefault Step(double v) && {
    rule.step = v;
    return std::move(*this);
  }
  ConfigDefault Range(double min, double max) && { return std::move(*this).Min(min).Max(max); }
  ConfigDefault OneOf(std::vector<std::string> values) && {
    rule.allowed = std::move(values);
    return std::move(*this);
  }
  ConfigDefault Form(SettingForm form) && {
    rule.form = form;
    return std::move(*this);
  }
  ConfigDefault MaxChars(size_t n) && {
    rule.max_chars = n;
    return std::move(*this);
  }
  // `dir` is the source folder of the component that reads the setting, such as "src/brain".
  ConfigDefault ReadBy(std::string_view dir) && {
    reader = dir;
    return std::move(*this);
  }
  // Past the longest span the clock can wait, a value means no limit, as 0 does.
  ConfigDefault PastRangeIsNoLimit() && {
    rule.past_range_is_no_limit = true;
    return std::move(*this);
  }
};

// Builders of defaults: the value type follows the builder. A "number" default stays a
// floating-point value even when it is whole. The duration builders declare a span that is
// never negative; the seconds ones must also fit the clock.
ConfigDefault BoolSetting(bool v);
ConfigDefault IntSetting(int64_t v);
ConfigDefault NumSetting(double v);
ConfigDefault StrSetting(std::string_view v);
ConfigDefault SecretSetting(std::string_view v);
ConfigDefault JSONSetting(nlohmann::json v);
ConfigDefault SecondsSetting(double v);      // "number", seconds
ConfigDefault IntSecondsSetting(int64_t v);  // "integer", seconds
ConfigDefault SpanSetting(int64_t v);        // "integer", milliseconds, minutes or hours

// What fills the part of a free key after its stem.
enum class FreeMember {
  kNone,           // nothing: the stem is the whole key
  kPurpose,        // "." and a model purpose that exists
  kPluginSetting,  // "." and a setting that the plug-in `plugin` names in its schema
};

// A key without a registered default that a reader reads all the same, or a family of such
// keys. `value` declares the type and the rule of the family's values (its value is the
// readers' fallback); a plug-in's setting is checked by that plug-in's schema instead. A value
// that fails the rule is refused with `refusal` when it is set, else with the rule's own text.
struct FreeSetting {
  std::string_view stem;
  FreeMember member = FreeMember::kNone;
  ConfigDefault value;
  std::string_view plugin;
  std::string_view refusal;
};

// The free keys and families, in the order they are matched.
const std::vector<FreeSetting>& FreeSettings();

// The free setting that `key` belongs to, with the member part of the key (empty for kNone);
// nullptr when the key is of none.
const FreeSetting* FindFreeSetting(std::string_view key, std::string_view* member);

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
