/*
 * Turns the loosely typed JSON of a plug-in manifest into a Manifest, writes one back as ordered
 * JSON, and derives paths, environment strings and platform names from its fields.
 * NormalizeManifest comes first: it trims text, puts defaults in place of missing or wrongly typed
 * values, and records the directory in `path`, against which relative paths are later resolved.
 * The Manifest methods compute their answer from the fields at each call and change nothing.
 */
#include "src/plugins/manifest.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/hook/manifest.h"

namespace mavrel::plugins {

namespace fs = std::filesystem;

const Error kMissingID{"missing id"};

std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// Changes A to Z only; other bytes, including those of multi-byte UTF-8 characters, stay as they
// are, so the length is kept and no locale matters.
std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

// Strings come back without quotes, null as empty text, and arrays and objects as their JSON text.
// Numbers pass through double whatever their JSON type.
std::string ValueText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return gofmt::FormatFloatV(value.get<double>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "";
    default:
      return mavrel::json::Marshal(value);
  }
}

// Blank values are passed over, but the chosen one is returned untrimmed: "", "  ", " a " gives "
// a ".
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!utf8::TrimSpace(v).empty()) return std::string(v);
  }
  return "";
}

// Anything but an array gives an empty list, so a bare string is not taken as a list of one.
// Nulls, nested arrays, objects and blank texts are dropped; numbers and booleans become text.
std::vector<std::string> StringSliceFromAny(const nlohmann::json& value, bool sorted_unique) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (!(item.is_string() || item.is_number() || item.is_boolean())) continue;
    std::string s = Trim(ValueText(item));
    if (!s.empty()) out.push_back(std::move(s));
  }
  if (sorted_unique) {
    // std::unique removes only neighbouring equals, so the sort must come first: b, a, b becomes
    // a, b. Without sorted_unique, order and repeats survive, as command arguments need.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return out;
}

namespace {

// A value of another type counts as absent: an id of 7 reads as empty, not as "7".
std::string TextKey(const nlohmann::json& raw, const char* key) {
  auto it = raw.find(key);
  if (it == raw.end() || !it->is_string()) return "";
  return Trim(it->get<std::string>());
}

// The result is an object in every case, so later lookups and iteration need no check for null.
nlohmann::json ObjectKey(const nlohmann::json& raw, const char* key) {
  auto it = raw.find(key);
  if (it == raw.end() || !it->is_object()) return nlohmann::json::object();
  return *it;
}

// Only a JSON boolean counts; the string "true" or the number 1 yields the default.
bool BoolKey(const nlohmann::json& raw, const char* key, bool def) {
  auto it = raw.find(key);
  if (it == raw.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}

// An empty dir leaves rel unchanged rather than making it absolute.
std::string Join(std::string_view dir, std::string_view rel) {
  if (dir.empty()) return std::string(rel);
  return (fs::path(std::string(dir)) / std::string(rel)).string();
}

bool HasTextPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Fails only when raw is not an object or its id is missing, not a string or blank; other bad
// fields fall back, so a mode of 5 becomes "managed". in_process makes the lists sorted and free
// of repeats.
Result<Manifest> NormalizeManifest(const nlohmann::json& raw, std::string_view dir,
                                   bool in_process) {
  if (!raw.is_object()) return Fail(kMissingID);
  Manifest m;
  m.id = TextKey(raw, "id");
  if (m.id.empty()) return Fail(kMissingID);
  m.name = TextKey(raw, "name");
  if (m.name.empty()) m.name = m.id;
  m.version = TextKey(raw, "version");
  m.type = TextKey(raw, "type");
  if (m.type.empty()) m.type = "unknown";
  m.mode = TextKey(raw, "mode");
  if (m.mode.empty()) m.mode = "managed";
  m.transport = TextKey(raw, "transport");
  m.address = TextKey(raw, "address");
  m.socket = TextKey(raw, "socket");
  m.trust = TextKey(raw, "trust");
  if (m.trust.empty()) m.trust = std::string(kDefaultTrust);
  m.description = TextKey(raw, "description");
  m.author = TextKey(raw, "author");
  m.entry_point = TextKey(raw, "entry_point");
  m.class_name = TextKey(raw, "class_name");
  auto list = [&](const char* key) {
    auto it = raw.find(key);
    return it == raw.end() ? std::vector<std::string>{} : StringSliceFromAny(*it, in_process);
  };
  m.command = list("command");
  m.env = ObjectKey(raw, "env");
  m.runtime = TextKey(raw, "runtime");
  m.language = TextKey(raw, "language");
  m.binary = TextKey(raw, "binary");
  m.workdir = TextKey(raw, "workdir");
  m.platform = TextKey(raw, "platform");
  m.python = TextKey(raw, "python");
  m.venv_dir = TextKey(raw, "venv_dir");
  m.requirements = list("requirements");
  m.requirements_file = TextKey(raw, "requirements_file");
  m.install_project = BoolKey(raw, "install_project", false);
  m.capabilities = ObjectKey(raw, "capabilities");
  m.restart_policy = ObjectKey(raw, "restart_policy");
  m.auth = ObjectKey(raw, "auth");
  m.config_schema = ObjectKey(raw, "config_schema");
  m.permissions = list("permissions");
  m.supports_hot_reload = BoolKey(raw, "supports_hot_reload", true);
  if (auto it = raw.find("hooks"); it != raw.end()) {
    // With no directory, the id takes its place as the second argument. Hooks that fail to parse
    // leave the list empty and the manifest is still accepted.
    auto specs = hook::ParseHookSpecsValue(*it, dir.empty() ? std::string_view(m.id) : dir);
    if (specs) m.hooks = std::move(*specs);
  }
  m.path = std::string(dir);
  return m;
}

// Keys appear in the order they are set here. Empty texts, lists and objects are left out, except
// for the four texts marked as always present.
nlohmann::ordered_json ManifestToJSON(const Manifest& m) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v, bool always = false) {
    if (always || !v.empty()) out[key] = v;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) out[key] = v;
  };
  auto object = [&](const char* key, const nlohmann::json& v) {
    if (v.is_object() && !v.empty()) out[key] = mavrel::json::ToOrdered(v);
  };
  text("id", m.id, true);
  text("name", m.name, true);
  text("version", m.version, true);
  text("type", m.type, true);
  text("mode", m.mode);
  text("transport", m.transport);
  text("address", m.address);
  text("socket", m.socket);
  text("trust", m.trust);
  text("description", m.description);
  text("author", m.author);
  text("entry_point", m.entry_point);
  text("class_name", m.class_name);
  list("command", m.command);
  object("env", m.env);
  text("runtime", m.runtime);
  text("language", m.language);
  text("binary", m.binary);
  text("workdir", m.workdir);
  text("platform", m.platform);
  text("python", m.python);
  text("venv_dir", m.venv_dir);
  list("requirements", m.requirements);
  text("requirements_file", m.requirements_file);
  // Absent reads back as false, so only true needs writing.
  if (m.install_project) out["install_project"] = true;
  object("capabilities", m.capabilities);
  object("restart_policy", m.restart_policy);
  object("auth", m.auth);
  object("config_schema", m.config_schema);
  list("permissions", m.permissions);
  // Written even when false, because NormalizeManifest reads a missing key as true.
  out["supports_hot_reload"] = m.supports_hot_reload;
  if (!m.hooks.empty()) {
    nlohmann::ordered_json hooks = nlohmann::ordered_json::array();
    for (const auto& h : m.hooks) hooks.push_back(hook::HookSpecToJSON(h));
    out["hooks"] = std::move(hooks);
  }
  text("path", m.path);
  return out;
}

bool Manifest::HasCommand() const {
  return !command.empty() || !binary.empty() || !entry_point.empty();
}

// Either field is enough, in any ASCII case: "Python" matches, "python3" does not.
bool Manifest::IsPython() const {
  return EqualFoldASCII(runtime, "python") || EqualFoldASCII(language, "python");
}

// An absolute venv_dir is used as it stands; a relative one is joined to the plug-in directory, so
// "env" under /p/x gives /p/x/env.
std::string Manifest::VenvDir() const {
  if (HasTextPrefix(venv_dir, "/")) return venv_dir;
  if (!venv_dir.empty()) return Join(path, venv_dir);
  return Join(path, kDefaultVenvDir);
}

std::string Manifest::VenvPython() const { return Join(VenvDir(), "bin/python"); }

// A declared file is returned without looking at the disk; only the default requirements.txt must
// exist. Empty means there is none.
std::string Manifest::RequirementsFile() const {
  if (HasTextPrefix(requirements_file, "/")) return requirements_file;
  if (!requirements_file.empty()) return Join(path, requirements_file);
  std::string def = Join(path, "requirements.txt");
  std::error_code ec;
  // The error_code overload turns a failed lookup into false instead of an exception.
  if (fs::exists(def, ec)) return def;
  return "";
}

std::vector<std::string> Manifest::EnvStrings() const {
  std::vector<std::string> out = {"MAVREL_PLUGIN_ID=" + id, "MAVREL_PLUGIN_DIR=" + path};
  if (env.is_object()) {
    // Whole numbers read as integers ("N=1000000"), as the rest of the runtime prints them.
    for (const auto& [k, v] : env.items()) {
      out.push_back(k + "=" + (v.is_number() ? gofmt::FormatValue(v) : ValueText(v)));
    }
  }
  return out;
}

// The explicit platform wins, then the first "platform." entry of capabilities.provides, then the
// id.
std::string Manifest::PlatformName() const {
  if (!platform.empty()) return platform;
  auto it = capabilities.find("provides");
  if (it != capabilities.end() && it->is_array()) {
    for (const auto& p : *it) {
      std::string s = ValueText(p);
      // The prefix is 9 characters long, so "platform.tg" gives "tg".
      if (HasTextPrefix(s, "platform.")) return s.substr(9);
    }
  }
  return id;
}

// Unlike PlatformName, this gathers the explicit platform and the provided ones together. The set
// sorts them and merges repeats; a bare "platform." adds nothing, and the id stands in only when
// no name was found.
std::vector<std::string> Manifest::ProvidedPlatforms() const {
  std::set<std::string> names;
  if (!platform.empty()) names.insert(platform);
  auto it = capabilities.find("provides");
  if (it != capabilities.end() && it->is_array()) {
    for (const auto& p : *it) {
      std::string s = ValueText(p);
      if (HasTextPrefix(s, "platform.") && s.size() > 9) names.insert(s.substr(9));
    }
  }
  if (names.empty()) names.insert(id);
  return {names.begin(), names.end()};
}

}  // namespace mavrel::plugins
