/*
 * Turns manifest JSON into a Manifest and collects the rules it breaks. A file passes through
 * three stages: a size-capped read, a strict decode built from one small reader per JSON shape,
 * and validation of the decoded values. The readers share a contract: null succeeds and leaves the
 * target as it was, while a wrong JSON type fails with the path of the field and ends the decode.
 * Validation gathers its findings instead, so a failed read or decode yields one error where a
 * decoded manifest may yield several.
 */
#include "sdk/pluginsdk/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::pluginsdk {

namespace {

using nlohmann::json;

// Names a JSON type for error texts. nlohmann stores signed, unsigned and floating-point numbers
// as three separate types; the default branch folds them together, so 5 and 2.5 are both "number".
std::string KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Builds the text shared by the readers: the value 1 under key A of env gives "cannot unmarshal
// number into field env.A of type string". `want` is only printed, so the caller has to make the
// type check itself.
Error TypeError(std::string_view field, const json& v, std::string_view want) {
  return Errorf("cannot unmarshal {} into field {} of type {}", KindName(v), field, want);
}

// Sets the pattern for the readers below: null returns success without touching *out, and *out is
// written only once the type check has passed.
Status ReadString(const json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return OK();
  if (!v.is_string()) return Fail(TypeError(field, v, "string"));
  *out = v.get<std::string>();
  return OK();
}

// Takes only JSON true and false: the string "yes" or the number 1 is an error, not a truthy
// value.
Status ReadBool(const json& v, std::string_view field, bool* out) {
  if (v.is_null()) return OK();
  if (!v.is_boolean()) return Fail(TypeError(field, v, "bool"));
  *out = v.get<bool>();
  return OK();
}

// On null the optional stays unset, which keeps a bound that was not given distinct from a bound
// of 0. Integers pass too and are converted, so 1 becomes 1.0.
Status ReadNumber(const json& v, std::string_view field, std::optional<double>* out) {
  if (v.is_null()) return OK();
  if (!v.is_number()) return Fail(TypeError(field, v, "number"));
  *out = v.get<double>();
  return OK();
}

Status ReadStringList(const json& v, std::string_view field, std::vector<std::string>* out) {
  if (v.is_null()) return OK();
  if (!v.is_array()) return Fail(TypeError(field, v, "[]string"));
  out->clear();
  for (size_t i = 0; i < v.size(); ++i) {
    // Starts empty for each element, so a null element becomes an empty string in its own slot
    // instead of being skipped. Positions then match the file, which the index in
    // "capabilities.wants[1] is empty" relies on.
    std::string s;
    MAVREL_RETURN_IF_ERROR(ReadString(v[i], fmt::format("{}[{}]", field, i), &s));
    out->push_back(std::move(s));
  }
  return OK();
}

// Copies the object whole without looking at its members. The Manifest fields read this way start
// as an empty object, so null leaves them as {} and not as JSON null.
Status ReadObject(const json& v, std::string_view field, json* out) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError(field, v, "object"));
  *out = v;
  return OK();
}

// Values must be strings: {"PORT":8080} fails, {"PORT":"8080"} passes. A null value keeps its key,
// with an empty string.
Status ReadEnv(const json& v, std::map<std::string, std::string>* out) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError("env", v, "map[string]string"));
  for (const auto& [k, value] : v.items()) {
    std::string s;
    MAVREL_RETURN_IF_ERROR(ReadString(value, "env." + k, &s));
    (*out)[k] = std::move(s);
  }
  return OK();
}

Status ReadCapabilities(const json& v, Capabilities* out) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError("capabilities", v, "object"));
  for (const auto& [k, value] : v.items()) {
    // The macro is the body of an unbraced if that an else follows, so it must expand to a single
    // statement that takes the semicolon.
    if (k == "wants") MAVREL_RETURN_IF_ERROR(ReadStringList(value, "capabilities.wants", &out->wants));
    else if (k == "provides") {
      MAVREL_RETURN_IF_ERROR(ReadStringList(value, "capabilities.provides", &out->provides));
    } else if (k == "secrets") {
      MAVREL_RETURN_IF_ERROR(ReadStringList(value, "capabilities.secrets", &out->secrets));
    } else if (k == "secret_names") {
      MAVREL_RETURN_IF_ERROR(
          ReadStringList(value, "capabilities.secret_names", &out->secret_names));
    }
  }
  return OK();
}

// Checks JSON types only: whether `type` names a known type is left to ValidateAll, and `default`
// is taken with whatever JSON type it has. A null entry leaves *out in its initial state, with an
// empty type.
Status ReadConfigField(const json& v, const std::string& name, ConfigField* out) {
  std::string field = "config_schema." + name;
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError(field, v, "object"));
  for (const auto& [k, value] : v.items()) {
    std::string f = field + "." + k;
    if (k == "type") MAVREL_RETURN_IF_ERROR(ReadString(value, f, &out->type));
    else if (k == "description") MAVREL_RETURN_IF_ERROR(ReadString(value, f, &out->description));
    else if (k == "required") MAVREL_RETURN_IF_ERROR(ReadBool(value, f, &out->required));
    else if (k == "default") out->default_value = value;
    else if (k == "secret") MAVREL_RETURN_IF_ERROR(ReadBool(value, f, &out->secret));
    else if (k == "format") MAVREL_RETURN_IF_ERROR(ReadString(value, f, &out->format));
    else if (k == "enum") MAVREL_RETURN_IF_ERROR(ReadStringList(value, f, &out->enum_values));
    else if (k == "minimum") MAVREL_RETURN_IF_ERROR(ReadNumber(value, f, &out->minimum));
    else if (k == "maximum") MAVREL_RETURN_IF_ERROR(ReadNumber(value, f, &out->maximum));
  }
  return OK();
}

Status ReadConfigSchema(const json& v, std::map<std::string, ConfigField>* out) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(TypeError("config_schema", v, "object"));
  for (const auto& [k, value] : v.items()) {
    // A fresh field for each key, so nothing carries over between entries. A null entry is still
    // inserted below, and its empty type is then reported by validation.
    ConfigField f;
    MAVREL_RETURN_IF_ERROR(ReadConfigField(value, k, &f));
    (*out)[k] = std::move(f);
  }
  return OK();
}

Status ReadHooks(const json& v, std::vector<json>* out) {
  if (v.is_null()) return OK();
  if (!v.is_array()) return Fail(TypeError("hooks", v, "[]object"));
  out->clear();
  for (size_t i = 0; i < v.size(); ++i) {
    // A null hook passes and is stored as null, so code that walks the hooks cannot take each
    // element to be an object.
    if (!v[i].is_null() && !v[i].is_object()) {
      return Fail(TypeError(fmt::format("hooks[{}]", i), v[i], "object"));
    }
    out->push_back(v[i]);
  }
  return OK();
}

// Fills *m key by key and stops at the first mismatch, leaving *m partly filled. Which error is
// reported follows the order here, text fields first, and not the order in the file. A null root
// succeeds with *m unchanged.
Status DecodeInto(const json& root, Manifest* m) {
  if (root.is_null()) return OK();
  if (!root.is_object()) return Fail(Errorf("cannot unmarshal {} into manifest", KindName(root)));
  struct TextField {
    const char* key;
    std::string Manifest::*field;
  };
  // Pairs each plain text key with the member it fills. A new text field needs a row here, or its
  // key is ignored like an unknown one.
  static const TextField kText[] = {
      {"id", &Manifest::id},
      {"name", &Manifest::name},
      {"version", &Manifest::version},
      {"type", &Manifest::type},
      {"mode", &Manifest::mode},
      {"transport", &Manifest::transport},
      {"address", &Manifest::address},
      {"socket", &Manifest::socket},
      {"trust", &Manifest::trust},
      {"description", &Manifest::description},
      {"author", &Manifest::author},
      {"entry_point", &Manifest::entry_point},
      {"class_name", &Manifest::class_name},
      {"runtime", &Manifest::runtime},
      {"language", &Manifest::language},
      {"binary", &Manifest::binary},
      {"workdir", &Manifest::workdir},
      {"platform", &Manifest::platform},
      {"python", &Manifest::python},
      {"venv_dir", &Manifest::venv_dir},
      {"requirements_file", &Manifest::requirements_file},
  };
  for (const TextField& f : kText) {
    auto it = root.find(f.key);
    if (it != root.end()) MAVREL_RETURN_IF_ERROR(ReadString(*it, f.key, &(m->*f.field)));
  }
  // Returns null for an absent key; otherwise the pointer refers into root and is valid while root
  // lives unmodified.
  auto get = [&root](const char* key) -> const json* {
    auto it = root.find(key);
    return it == root.end() ? nullptr : &*it;
  };
  if (const json* v = get("command")) MAVREL_RETURN_IF_ERROR(ReadStringList(*v, "command", &m->command));
  if (const json* v = get("env")) MAVREL_RETURN_IF_ERROR(ReadEnv(*v, &m->env));
  if (const json* v = get("requirements")) {
    MAVREL_RETURN_IF_ERROR(ReadStringList(*v, "requirements", &m->requirements));
  }
  if (const json* v = get("install_project")) {
    MAVREL_RETURN_IF_ERROR(ReadBool(*v, "install_project", &m->install_project));
  }
  if (const json* v = get("capabilities")) MAVREL_RETURN_IF_ERROR(ReadCapabilities(*v, &m->capabilities));
  if (const json* v = get("restart_policy")) {
    MAVREL_RETURN_IF_ERROR(ReadObject(*v, "restart_policy", &m->restart_policy));
  }
  if (const json* v = get("auth")) MAVREL_RETURN_IF_ERROR(ReadObject(*v, "auth", &m->auth));
  if (const json* v = get("config_schema")) MAVREL_RETURN_IF_ERROR(ReadConfigSchema(*v, &m->config_schema));
  if (const json* v = get("permissions")) {
    MAVREL_RETURN_IF_ERROR(ReadStringList(*v, "permissions", &m->permissions));
  }
  if (const json* v = get("supports_hot_reload")) {
    MAVREL_RETURN_IF_ERROR(ReadBool(*v, "supports_hot_reload", &m->supports_hot_reload));
  }
  if (const json* v = get("hooks")) MAVREL_RETURN_IF_ERROR(ReadHooks(*v, &m->hooks));
  return OK();
}

std::string Trim(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// An empty-after-trimming value takes the default; any other value is kept as written.
std::string OrDefault(const std::string& v, std::string_view def) {
  return Trim(v).empty() ? std::string(def) : v;
}

// Applies kIDPattern by hand; the pattern itself is only printed, so a change to one needs the
// same change in the other. The length is 1 to 128 bytes: one leading letter or digit plus up to
// 127 more characters. The empty test has to come before id[0] is read. ".hidden" fails on its
// first character, "a.b-c_d" passes.
bool ValidID(std::string_view id) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Lowers the first letter so the text reads on after a colon: 'N' is 78, plus 32 gives 110, 'n',
// and "No such file" becomes "no such file".
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

// On any failure the partly filled manifest is dropped and only the error leaves.
Result<Manifest> DecodeManifest(std::string_view text) {
  Result<json> root = mavrel::json::Parse(text);
  if (!root) return Fail(root.error());
  Manifest m;
  MAVREL_RETURN_IF_ERROR(DecodeInto(*root, &m));
  return m;
}

std::vector<Error> Manifest::ValidateAll() const {
  using gofmt::Quote;
  std::vector<std::string> msgs;

  // The rules look at the trimmed id, but the member keeps its blanks: " a.b-c_d " is valid and
  // stays padded for whoever reads it next.
  std::string trimmed_id = Trim(id);
  if (trimmed_id.empty()) {
    msgs.push_back("id is required");
  } else if (!ValidID(trimmed_id)) {
    msgs.push_back(fmt::format("id {} must match {}", Quote(trimmed_id), kIDPattern));
  }

  // Defaults serve the checks only and are not written back, so an omitted type is still empty in
  // a valid manifest. Since OrDefault keeps other values as written, " tool" is not "tool" and is
  // reported.
  const std::string t = OrDefault(type, "tool");
  const std::string md = OrDefault(mode, "managed");
  const std::string tr = OrDefault(transport, "stdio");
  const std::string tu = OrDefault(trust, "external");

  if (t != "tool" && t != "pt") {
    msgs.push_back(fmt::format("type must be {} or {}", Quote("tool"), Quote("pt")));
  }
  if (md != "managed" && md != "connecting") {
    msgs.push_back(fmt::format("mode must be {} or {}", Quote("managed"), Quote("connecting")));
  }
  // Overlaps the next rule on purpose of neither excluding the other: a managed plug-in with
  // transport "pipe" gets both messages, one with "tcp" only this one.
  if (md == "managed" && tr != "stdio") {
    msgs.push_back(fmt::format("managed plugins currently require transport {}", Quote("stdio")));
  }
  if (tr != "stdio" && tr != "tcp" && tr != "unix") {
    msgs.push_back(fmt::format("transport must be one of {}, {}, {}", Quote("stdio"), Quote("tcp"),
                               Quote("unix")));
  }
  // Trust "builtin" lifts this requirement. With trust omitted the default is "external", so a
  // manifest holding just an id is reported here.
  if (md == "managed" && tu != "builtin" && command.empty() && Trim(binary).empty() &&
      Trim(entry_point).empty()) {
    msgs.push_back("managed plugins require command, binary, or entry_point");
  }
  if (md == "connecting" && Trim(address).empty() && Trim(socket).empty()) {
    msgs.push_back("connecting plugins require address or socket");
  }
  if (tu != "builtin" && tu != "community" && tu != "external") {
    msgs.push_back(fmt::format("trust must be one of {}, {}, {}", Quote("builtin"),
                               Quote("community"), Quote("external")));
  }
  // Not trimmed, unlike the fields above: a runtime of " " counts as set and is refused.
  if (!runtime.empty() && runtime != "go" && runtime != "python") {
    msgs.push_back(fmt::format("runtime must be {} or {} when set", Quote("go"), Quote("python")));
  }
  if (t == "pt" && capabilities.provides.empty() && Trim(platform).empty()) {
    msgs.push_back("pt plugins should declare platform or capabilities.provides");
  }
  for (size_t i = 0; i < capabilities.wants.size(); ++i) {
    if (Trim(capabilities.wants[i]).empty()) {
      msgs.push_back(fmt::format("capabilities.wants[{}] is empty", i));
    }
  }
  static const char* const kFieldTypes[] = {"string", "integer", "number",
                                            "boolean", "array", "object"};
  for (const auto& [key, field] : config_schema) {
    if (Trim(key).empty()) msgs.push_back("config_schema contains an empty key");
    // An exact match, so a field without a type fails as well, its empty type printed as "".
    if (std::find(std::begin(kFieldTypes), std::end(kFieldTypes), field.type) ==
        std::end(kFieldTypes)) {
      msgs.push_back(fmt::format("config_schema.{}.type is invalid: {}", key, Quote(field.type)));
    }
  }

  // Sorting makes the result independent of the order of the checks above, and it decides which
  // problem Validate returns.
  std::stable_sort(msgs.begin(), msgs.end());
  std::vector<Error> errs;
  errs.reserve(msgs.size());
  for (std::string& m : msgs) errs.emplace_back(std::move(m));
  return errs;
}

Status Manifest::Validate() const {
  std::vector<Error> errs = ValidateAll();
  if (errs.empty()) return OK();
  return Fail(errs.front());
}

Result<std::string> ReadManifestFile(const std::string& path) {
  // Not blocking: opening a FIFO for reading would otherwise wait for a writer for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // errno is turned into text before the error is built and returned, so no later call can
  // overwrite it.
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  // Closes the descriptor on every return below, including the early refusals.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Examines the open descriptor, not the path again, so the file that was checked is the one that
  // gets read. Links have been followed by open, so the type is that of the target.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errorf("stat {}: {}", path, ErrnoText(errno)));
  // Opening a directory for reading succeeds, so the usual system text is produced here from
  // EISDIR.
  if (S_ISDIR(st.st_mode)) return Fail(Errorf("read {}: {}", path, ErrnoText(EISDIR)));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read {}: not a regular file", path));
  const Error too_large = Errorf("read {}: larger than {} bytes", path, kMaxManifestBytes);
  if (static_cast<uint64_t>(st.st_size) > kMaxManifestBytes) return Fail(too_large);
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal that interrupts the read before any data arrived is no failure; the read is
      // repeated.
      if (errno == EINTR) continue;
      return Fail(Errorf("read {}: {}", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    // The file may have grown since it was measured.
    if (data.size() + static_cast<size_t>(n) > kMaxManifestBytes) return Fail(too_large);
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// The read error is passed on as it is because it already names the path; a decode error does not,
// and gets a prefix naming the stage.
std::vector<Error> ValidateManifestFile(const std::string& path) {
  Result<std::string> text = ReadManifestFile(path);
  if (!text) return {text.error()};
  Result<Manifest> m = DecodeManifest(*text);
  if (!m) return {Wrap(m.error(), "parse manifest")};
  return m->ValidateAll();
}

}  // namespace mavrel::pluginsdk
