/*
 * Loads the start-up settings from defaults, one YAML file and the environment, and later removes
 * the secret ones from the environment. LoadBootstrap decodes the document twice: DecodeRecord
 * fills the record by exact key, and EnvValuesFromYAML turns the paired keys into text for the
 * environment. Only when both have succeeded are the variables set, and ApplyEnvironment then
 * reads them back over the record. WipeSecretVariables belongs after that, because it unsets
 * variables that LoadBootstrap reads; it keeps their values in a map under a mutex for
 * SecretVariableAtStart.
 */
#include "src/config/bootstrap.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "src/base/context.h"
#include "src/base/files.h"
#include "src/base/gofmt.h"
#include "src/base/process.h"
#include "src/base/utf8.h"
#include "src/base/yaml.h"
#include "src/platform/platform.h"

namespace mavrel::config {

namespace {

// The keys that pair with an environment variable, in the order the environment is applied.
struct EnvPair {
  // Must be in lower case, because EnvValuesFromYAML compares it with a key that it has lowered.
  std::string_view key;
  const char* variable;
};
// ApplyEnvironment matches these entries to its field list by index, so a new or moved entry needs
// the same change there.
constexpr std::array<EnvPair, 9> kEnvPairs = {{
    {"database_url", "DATABASE_URL"},
    {"redis_url", "REDIS_URL"},
    {"milvus_uri", "MILVUS_URI"},
    {"searxng_url", "SEARXNG_URL"},
    {"log_format", "MAVREL_LOG_FORMAT"},
    {"log_level", "MAVREL_LOG_LEVEL"},
    {"api_host", "API_HOST"},
    {"api_port", "API_PORT"},
    {"api_auth_token", "API_AUTH_TOKEN"},
}};

// The bootstrap config is a short YAML file; anything larger is not one.
constexpr size_t kMaxBootstrapBytes = 1 << 20;

// Reads the config file whole; nullopt when it does not exist. Anything but a regular file (a
// directory, a FIFO, a device) is refused without blocking.
Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  Result<RegularFile> file = ReadRegularFile(Context::Background(), path, kMaxBootstrapBytes);
  if (!file) {
    const FileReadFailure* why = file.error().As<FileReadFailure>();
    // Only a missing file counts as "no config". A file that exists but cannot be opened, for
    // example for lack of permission, stays an error instead of quietly giving the defaults.
    if (why != nullptr && why->kind == FileReadFailure::Kind::kOpen && why->err == ENOENT) {
      return std::optional<std::string>();
    }
    return Fail(file.error());
  }
  return std::optional<std::string>(std::move(file->bytes));
}

// A plain scalar resolved the way the YAML core schema reads it.
using Resolved = std::variant<std::monostate, bool, int64_t, double, std::string>;

// Reads the whole text as an integer or gives nullopt. A leading zero alone does not mean octal:
// "010" is 10, while "0o10" is 8 and "0x10" is 16. The sign comes off before the prefix is looked
// for, so "-0x10" is -16.
std::optional<int64_t> ParseYAMLInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Trailing characters and values past 64 bits both end here. ResolvePlain can then still try the
  // text as a float, which is how 18446744073709551616 becomes about 1.8e19.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // with a minus sign and refused without. Negating in unsigned arithmetic avoids signed
    // overflow at that value.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

Resolved ResolvePlain(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return std::monostate{};
  // Integers go before floats so that 16 keeps its integer type; only text that does not fit an
  // int64 goes on to the float test.
  if (auto i = ParseYAMLInt(s)) return *i;
  if (yaml::LooksLikeFloat(s)) return std::strtod(s.c_str(), nullptr);
  static const std::set<std::string> kInf = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static const std::set<std::string> kNegInf = {"-.inf", "-.Inf", "-.INF"};
  if (kInf.count(s)) return HUGE_VAL;
  if (kNegInf.count(s)) return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  // Whatever matched none of the forms above is text, so this function has no failure case.
  return s;
}

// True for a scalar written without quotes or a tag, whose type the core schema decides.
bool IsPlain(const YAML::Node& n) { return n.Tag() == "?" || n.Tag().empty(); }

Resolved ResolveScalar(const YAML::Node& n) {
  if (n.IsNull()) return std::monostate{};
  // A quoted or tagged scalar stays text whatever it looks like, so "007" in quotes keeps its
  // zeros while a plain 007 resolves to 7.
  if (!IsPlain(n)) return n.Scalar();
  return ResolvePlain(n.Scalar());
}

// Gives the type in the tag form used by the error messages: a plain 9000 is !!int, a quoted one
// is !!str.
std::string KindName(const YAML::Node& n) {
  if (n.IsMap()) return "!!map";
  if (n.IsSequence()) return "!!seq";
  Resolved r = ResolveScalar(n);
  if (std::holds_alternative<bool>(r)) return "!!bool";
  if (std::holds_alternative<int64_t>(r)) return "!!int";
  if (std::holds_alternative<double>(r)) return "!!float";
  return "!!str";
}

Error UnmarshalError(const YAML::Node& n, std::string_view into) {
  std::string shown = n.IsScalar() ? fmt::format(" `{}`", n.Scalar()) : "";
  return Errorf("yaml: line {}: cannot unmarshal {}{} into {}", n.Mark().line + 1, KindName(n),
                shown, into);
}

// Takes the scalar exactly as written, without resolving its type, so a plain 0x10 stays "0x10"
// here. A null leaves *out alone, which is how a key without a value keeps its default; an empty
// quoted text does replace it.
Status DecodeText(const YAML::Node& n, std::string* out) {
  if (n.IsNull()) return OK();
  if (!n.IsScalar()) return Fail(UnmarshalError(n, "string"));
  *out = n.Scalar();
  return OK();
}

Status DecodeInt(const YAML::Node& n, int* out) {
  if (n.IsNull()) return OK();
  if (!n.IsScalar()) return Fail(UnmarshalError(n, "int"));
  Resolved r = ResolveScalar(n);
  if (const auto* i = std::get_if<int64_t>(&r)) {
    // A number outside the range of int drops out of the branches to the error at the end instead
    // of being narrowed.
    if (*i >= INT_MIN && *i <= INT_MAX) {
      *out = static_cast<int>(*i);
      return OK();
    }
  } else if (const auto* f = std::get_if<double>(&r)) {
    // A float is accepted when it is a whole number, so 9e3 gives 9000 and 9000.5 is an error. The
    // range is checked before the cast because converting an out-of-range double to int is
    // undefined behaviour.
    if (std::isfinite(*f) && *f == std::trunc(*f) && *f >= INT_MIN && *f <= INT_MAX) {
      *out = static_cast<int>(*f);
      return OK();
    }
  }
  return Fail(UnmarshalError(n, "int"));
}

// Passed to yaml::ToJson so that scalars inside a list or mapping follow the same rules as
// top-level ones.
nlohmann::json ScalarToJSON(const YAML::Node& n) {
  Resolved r = ResolveScalar(n);
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        // The empty alternative has no JSON form of its own and must be mapped to null by hand.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      r);
}

// The text of a top-level value as it goes into the environment; nullopt for null.
Result<std::optional<std::string>> EnvText(const YAML::Node& n) {
  if (n.IsNull()) return std::nullopt;
  // Lists and mappings get here only under a key spelt with capitals, since DecodeRecord has
  // already refused them under the exact key. The list [0x10, ~, 1.5] becomes the text "[16 <nil>
  // 1.5]".
  if (!n.IsScalar()) {
    Result<nlohmann::json> v =
        yaml::ToJson(n, {.scalar = ScalarToJSON, .non_scalar_keys_as_empty = true});
    if (!v) return Fail(Errorf("yaml: {}", v.error().message()));
    return gofmt::FormatValue(*v);
  }
  Resolved r = ResolveScalar(n);
  if (std::holds_alternative<std::monostate>(r)) return std::nullopt;
  if (const auto* b = std::get_if<bool>(&r)) return std::string(*b ? "true" : "false");
  if (const auto* i = std::get_if<int64_t>(&r)) return std::to_string(*i);
  // Written without an exponent and with as many digits as the value needs, so 1e3 becomes "1000"
  // and 1.5 stays "1.5".
  if (const auto* f = std::get_if<double>(&r)) return gofmt::FormatFloat(*f, 'f', -1);
  return std::get<std::string>(r);
}

// Decodes the document into the record. Keys match exactly; unknown keys are ignored.
Status DecodeRecord(const YAML::Node& root, Bootstrap* b) {
  // An empty document, or one holding only comments, is valid and changes nothing.
  if (root.IsNull()) return OK();
  if (!root.IsMap()) return Fail(UnmarshalError(root, "config.Bootstrap"));
  std::set<std::string> seen;
  for (auto it = root.begin(); it != root.end(); ++it) {
    YAML::Node key_node = it->first;
    if (!key_node.IsScalar()) continue;
    const std::string key = key_node.Scalar();
    // Checked before the key is looked up, so an unknown key given twice is an error too.
    // Spellings that differ in case are different keys here.
    if (!seen.insert(key).second) {
      return Fail(Errorf("yaml: line {}: mapping key \"{}\" already defined", key_node.Mark().line + 1,
                         key));
    }
    YAML::Node v = it->second;
    if (key == "database_url") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->database_url));
    else if (key == "redis_url") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->redis_url));
    else if (key == "milvus_uri") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->milvus_uri));
    else if (key == "searxng_url") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->searxng_url));
    else if (key == "log_format") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->log_format));
    else if (key == "log_level") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->log_level));
    else if (key == "api_host") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->api_host));
    else if (key == "api_port") MAVREL_RETURN_IF_ERROR(DecodeInt(v, &b->api_port));
    else if (key == "api_auth_token") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->api_auth_token));
    else if (key == "plugins_dir") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->plugins_dir));
    else if (key == "skills_dir") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->skills_dir));
    else if (key == "applications_dir") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->applications_dir));
    else if (key == "user_applications_dir") {
      MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->user_applications_dir));
    } else if (key == "data_dir") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->data_dir));
    else if (key == "hooks_config") MAVREL_RETURN_IF_ERROR(DecodeText(v, &b->hooks_config));
    else if (key == "database_wait_seconds") {
      MAVREL_RETURN_IF_ERROR(DecodeInt(v, &b->database_wait_seconds));
      // A negative wait is turned into 0, which means no waiting, rather than reported.
      if (b->database_wait_seconds < 0) b->database_wait_seconds = 0;
    } else if (key == "vector_store") {
      // A bare "vector_store:" keeps the default backend, as a null does for the text keys.
      if (v.IsNull()) continue;
      if (!v.IsMap()) return Fail(UnmarshalError(v, "config.BootstrapVector"));
      for (auto vit = v.begin(); vit != v.end(); ++vit) {
        YAML::Node vkey = vit->first;
        if (vkey.IsScalar() && vkey.Scalar() == "backend") {
          MAVREL_RETURN_IF_ERROR(DecodeText(YAML::Node(vit->second), &b->vector_store.backend));
        }
      }
    }
  }
  return OK();
}

// The environment values that the YAML document supplies for the paired keys.
Result<std::vector<std::pair<const char*, std::string>>> EnvValuesFromYAML(const YAML::Node& root) {
  std::vector<std::pair<const char*, std::string>> out;
  if (!root.IsMap()) return out;
  // Following the table instead of the document fixes the order of the result and gives at most
  // one value per variable.
  for (const EnvPair& pair : kEnvPairs) {
    std::optional<YAML::Node> found;
    for (auto it = root.begin(); it != root.end(); ++it) {
      YAML::Node key_node = it->first;
      if (key_node.IsScalar() && key_node.Scalar() == pair.key) {
        found = YAML::Node(it->second);
        break;
      }
    }
    // The second pass ignores case and runs only when no exact key exists. With Log_Level: warn
    // before log_level: error the result is "error", although the other spelling comes first;
    // among several case variants the first one wins.
    if (!found) {
      for (auto it = root.begin(); it != root.end(); ++it) {
        YAML::Node key_node = it->first;
        if (key_node.IsScalar() && utf8::ToLower(key_node.Scalar()) == pair.key) {
          found = YAML::Node(it->second);
          break;
        }
      }
    }
    if (!found) continue;
    MAVREL_ASSIGN_OR_RETURN(std::optional<std::string> text, EnvText(*found));
    // An empty text is not passed on, so the variable stays unset rather than being created empty.
    if (!text || text->empty()) continue;
    out.emplace_back(pair.variable, std::move(*text));
  }
  return out;
}

// Gives "" both for an unset variable and for one set to nothing; ApplyEnvironment treats the two
// alike.
std::string EnvNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Atoi: decimal with an optional sign.
std::optional<long long> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The digits must fill the whole text, so "abc" and "80x" give nullopt and not a partial number.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

void ApplyEnvironment(Bootstrap* b) {
  // One slot for each entry of kEnvPairs, in the same order. The null at index 7 stands for
  // api_port, which is a number and is handled below the text case.
  std::string* text_fields[] = {&b->database_url, &b->redis_url,  &b->milvus_uri,
                                &b->searxng_url,  &b->log_format, &b->log_level,
                                &b->api_host,     nullptr,        &b->api_auth_token};
  for (size_t i = 0; i < kEnvPairs.size(); ++i) {
    std::string value = EnvNonEmpty(kEnvPairs[i].variable);
    if (value.empty()) continue;
    if (text_fields[i] != nullptr) {
      *text_fields[i] = value;
      continue;
    }
    std::optional<long long> port = ParseDecimal(value);
    // A port that does not parse or is not positive is ignored, and the value from the file or the
    // default stays. "+7002" is taken as 7002, while "0" and "-5" change nothing. No upper limit
    // but that of int is applied.
    if (port && *port > 0 && *port <= INT_MAX) b->api_port = static_cast<int>(*port);
  }
}

}  // namespace

std::string Bootstrap::APIAddr() const { return fmt::format("{}:{}", api_host, api_port); }

// The two paths are set here and not in the struct because they are worked out from the home
// directory at run time.
Bootstrap DefaultBootstrap() {
  Bootstrap b;
  b.user_applications_dir = platform::MavrelPath({"applications"});
  b.data_dir = platform::MavrelPath({"data"});
  return b;
}

Result<Bootstrap> LoadBootstrap(std::string_view path_view) {
  Bootstrap b = DefaultBootstrap();
  std::string path(path_view);
  if (!path.empty()) {
    Result<std::optional<std::string>> data = ReadWholeFile(path);
    if (!data) return Fail(Wrapf(data.error(), "read bootstrap config {}", path));
    if (data->has_value()) {
      // Collected here and set only after the try block, so that no error return can leave the
      // environment half changed.
      std::vector<std::pair<const char*, std::string>> env_values;
      Result<YAML::Node> root = yaml::Load(**data);
      if (!root) return Fail(Wrapf(root.error(), "parse bootstrap config {}", path));
      // Walking yaml-cpp nodes can throw. The exception is turned into the same "parse bootstrap
      // config" error that the other failures give.
      try {
        // Goes before EnvValuesFromYAML, which relies on it to have refused duplicate keys and
        // values of the wrong type under the exact names.
        Status st = DecodeRecord(*root, &b);
        if (!st) return Fail(Wrapf(st.error(), "parse bootstrap config {}", path));
        auto values = EnvValuesFromYAML(*root);
        if (!values) return Fail(Wrapf(values.error(), "parse bootstrap config {}", path));
        env_values = std::move(*values);
      } catch (const YAML::Exception& e) {
        return Fail(Wrapf(Error(e.what()), "parse bootstrap config {}", path));
      }
      for (const auto& [variable, value] : env_values) {
        // Tests for presence, not for content: a variable that is set but empty is left as it is.
        // ApplyEnvironment then skips it, so the record still keeps the file's value.
        if (std::getenv(variable) == nullptr) ::setenv(variable, value.c_str(), 1);
      }
    }
  }
  // Runs even without a file. It also reads back what was just set, so a plain milvus_uri of 0x10
  // ends up as "16" in the record. A port of 0 in the file survives, since the "0" copied to
  // API_PORT is ignored here.
  ApplyEnvironment(&b);
  return b;
}

namespace {

// A function-local static is created at the first call, so the lock does not depend on the order
// in which globals are initialised.
std::mutex& WipedMu() {
  static std::mutex mu;
  return mu;
}

// Callers must hold WipedMu(). The transparent comparison lets find take a string_view without
// building a string.
std::map<std::string, std::string, std::less<>>& Wiped() {
  static std::map<std::string, std::string, std::less<>> values;
  return values;
}

// The address range of the environment block the process started with (fields env_start and
// env_end of /proc/self/stat); {0, 0} when unknown.
std::pair<uintptr_t, uintptr_t> StartEnvironmentBlock() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return {0, 0};
  // The second field is the program's name in parentheses and may itself contain spaces or
  // parentheses, so counting starts after the last closing one.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return {0, 0};
  std::istringstream rest(line.substr(close + 2));
  // The loop below reads and drops fields 3 to 49, 47 of them, which leaves the stream just before
  // the 50th.
  std::string field;
  // Fields from the third (state) on; env_start and env_end are the 50th and 51st.
  for (int n = 3; n < 50 && rest >> field; ++n) {
  }
  unsigned long long start = 0, end = 0;
  if (!(rest >> start >> end)) return {0, 0};
  return {static_cast<uintptr_t>(start), static_cast<uintptr_t>(end)};
}

}  // namespace

void WipeSecretVariables() {
  // Read before the loop, as every pointer is tested against it. With {0, 0} the range is empty,
  // and the variables are then saved and unset but not overwritten.
  const auto [start, end] = StartEnvironmentBlock();
  std::lock_guard<std::mutex> lock(WipedMu());
  for (std::string_view name : kScrubbedVariables) {
    const std::string key(name);
    char* value = std::getenv(key.c_str());
    if (value == nullptr) continue;
    // The copy has to come first, because the memory behind the pointer may be zeroed two lines
    // further on.
    Wiped()[key] = value;
    const auto at = reinterpret_cast<uintptr_t>(value);
    // Only memory inside the start block is overwritten. A value that was set later, as
    // LoadBootstrap does, lives elsewhere and is just unset. The length is taken from the value,
    // so the name and the neighbouring entries in the block stay as they were.
    if (at >= start && at < end) std::memset(value, 0, std::strlen(value));
    ::unsetenv(key.c_str());
  }
}

// Returns a copy made under the lock, so the caller holds nothing that depends on the map.
std::string SecretVariableAtStart(std::string_view name) {
  std::lock_guard<std::mutex> lock(WipedMu());
  auto it = Wiped().find(name);
  return it == Wiped().end() ? std::string() : it->second;
}

}  // namespace mavrel::config
