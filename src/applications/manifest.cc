/*
 * Turns the JSON text of an application package into a checked Manifest, and normalises the paths
 * and directory names used to find packages. LoadManifest ties the loading together: it rules out
 * a missing file, reads the text, lets DecodeManifest check the JSON types, fills in the
 * directory, runs Validate for the content rules and trims the id last. Decoding stops at the
 * first wrong type and validation at the first broken rule, so a failed load reports one problem.
 */
#include "src/applications/manifest.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "sdk/pluginsdk/manifest.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/platform/platform.h"

namespace mavrel::applications {

namespace fs = std::filesystem;

namespace {

bool Blank(std::string_view s) { return utf8::TrimSpace(s).empty(); }

// Explicit ranges do not depend on the C locale and are defined for negative char values, so the
// bytes of non-ASCII letters are refused.
bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || IsDigitASCII(c); }

// One leading character from `first`, then up to 47 from letters, digits, '_' and '-'.
template <typename First>
bool MatchesIdent(std::string_view s, First first) {
  // The empty test must come before s[0] is read. The limit of 48 bytes is the one leading
  // character plus the 47 that may follow.
  if (s.empty() || s.size() > 48 || !first(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!(IsAlpha(c) || IsDigitASCII(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

bool AllLowerAlnum(std::string_view s) {
  // Refusing an empty part is what rejects platform keys such as "linux-" and "-amd64" once they
  // are split at the hyphen.
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsLowerAlnum(c)) return false;
  }
  return true;
}

// The decoder's view of one key: absent and null both read as "not given".
const nlohmann::json* Field(const nlohmann::json& raw, const char* key) {
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return nullptr;
  // The pointer refers into `raw`, so it is usable only while that JSON value lives unchanged.
  return &*it;
}

std::unexpected<Error> TypeError(const char* key, const char* want) {
  return Fail(Errorf("key {}: expected {}", gofmt::Quote(key), want));
}

Status ReadText(const nlohmann::json& raw, const char* key, std::string* out) {
  const nlohmann::json* v = Field(raw, key);
  // An absent key leaves *out untouched, so the default value of the Manifest member stands.
  if (!v) return OK();
  if (!v->is_string()) return TypeError(key, "a string");
  *out = v->get<std::string>();
  return OK();
}

Status ReadTexts(const nlohmann::json& v, const char* key, std::vector<std::string>* out) {
  if (!v.is_array()) return TypeError(key, "a list of strings");
  for (const auto& item : v) {
    if (!item.is_string()) return TypeError(key, "a list of strings");
    // Items are appended as they are checked, so a bad third item leaves two in *out;
    // DecodeManifest then returns the error and drops the half-filled Manifest.
    out->push_back(item.get<std::string>());
  }
  return OK();
}

Status ReadTextList(const nlohmann::json& raw, const char* key, std::vector<std::string>* out) {
  const nlohmann::json* v = Field(raw, key);
  if (!v) return OK();
  return ReadTexts(*v, key, out);
}

Status ReadObject(const nlohmann::json& raw, const char* key, nlohmann::json* out) {
  const nlohmann::json* v = Field(raw, key);
  // Returning early keeps the member's default empty object, so an absent "env" does not turn into
  // a JSON null.
  if (!v) return OK();
  if (!v->is_object()) return TypeError(key, "an object");
  *out = *v;
  return OK();
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  // Building a std::string from a null pointer is undefined, so an unset HOME is mapped to "", the
  // same result as an empty one.
  return home ? std::string(home) : std::string();
}

}  // namespace

bool MatchesIDPattern(std::string_view s) {
  // An underscore may lead but a digit may not: "_x" passes and "9x" fails, the reverse of the
  // name pattern.
  return MatchesIdent(s, [](char c) { return IsAlpha(c) || c == '_'; });
}

bool MatchesNamePattern(std::string_view s) {
  return MatchesIdent(s, [](char c) { return IsAlpha(c) || IsDigitASCII(c); });
}

bool MatchesPlatformKeyPattern(std::string_view s) {
  if (s == "default") return true;
  size_t dash = s.find('-');
  if (dash == std::string_view::npos) return AllLowerAlnum(s);
  // Only the first hyphen splits the key, so "linux-x86-64" gives "linux" and "x86-64", and the
  // hyphen left in the second part fails it.
  return AllLowerAlnum(s.substr(0, dash)) && AllLowerAlnum(s.substr(dash + 1));
}

Result<Manifest> DecodeManifest(std::string_view text) {
  auto raw = mavrel::json::Parse(text);
  if (!raw) return Fail(raw.error());
  if (!raw->is_object()) return Fail(Error("expected a JSON object"));
  Manifest m;
  MAVREL_RETURN_IF_ERROR(ReadText(*raw, "id", &m.id));
  MAVREL_RETURN_IF_ERROR(ReadText(*raw, "name", &m.name));
  MAVREL_RETURN_IF_ERROR(ReadText(*raw, "version", &m.version));
  MAVREL_RETURN_IF_ERROR(ReadText(*raw, "description", &m.description));
  MAVREL_RETURN_IF_ERROR(ReadTextList(*raw, "keywords", &m.keywords));
  MAVREL_RETURN_IF_ERROR(ReadTextList(*raw, "use_cases", &m.use_cases));
  MAVREL_RETURN_IF_ERROR(ReadText(*raw, "runtime", &m.runtime));
  MAVREL_RETURN_IF_ERROR(ReadTextList(*raw, "command", &m.command));
  MAVREL_RETURN_IF_ERROR(ReadText(*raw, "binary", &m.binary));
  if (const nlohmann::json* v = Field(*raw, "platform_binaries")) {
    if (!v->is_object()) return TypeError("platform_binaries", "an object of strings");
    for (const auto& [key, value] : v->items()) {
      // Null is not read as absent inside this object: {"linux": null} is an error, while a null
      // "platform_binaries" is skipped.
      if (!value.is_string()) return TypeError("platform_binaries", "an object of strings");
      m.platform_binaries[key] = value.get<std::string>();
    }
  }
  MAVREL_RETURN_IF_ERROR(ReadText(*raw, "entry_point", &m.entry_point));
  MAVREL_RETURN_IF_ERROR(ReadText(*raw, "workdir", &m.workdir));
  MAVREL_RETURN_IF_ERROR(ReadObject(*raw, "env", &m.env));
  MAVREL_RETURN_IF_ERROR(ReadObject(*raw, "config", &m.config));
  if (const nlohmann::json* caps = Field(*raw, "capabilities")) {
    if (!caps->is_object()) return TypeError("capabilities", "an object");
    if (const nlohmann::json* wants = Field(*caps, "wants")) {
      // ReadTexts is called directly because the list sits one level down; the dotted name is used
      // just for the error text.
      MAVREL_RETURN_IF_ERROR(ReadTexts(*wants, "capabilities.wants", &m.wants));
    }
  }
  return m;
}

Status Manifest::Validate() const {
  // The trimmed id is tested but the message quotes it as written, so " notes " passes here and
  // stays untrimmed until LoadManifest changes it.
  if (!MatchesIDPattern(utf8::TrimSpace(id))) {
    return Fail(Errorf("id {} must match {}", gofmt::Quote(id), kIDPattern));
  }
  if (Blank(name)) return Fail(Error("name is required"));
  if (Blank(description)) return Fail(Error("description is required"));
  // A blank binary or entry point counts as not given, while a command or platform map counts as
  // soon as it has an element; the loops below check those elements.
  if (command.empty() && Blank(binary) && Blank(entry_point) && platform_binaries.empty()) {
    return Fail(Error("command, binary, platform_binaries, or entry_point is required"));
  }
  for (size_t i = 0; i < command.size(); ++i) {
    if (Blank(command[i])) return Fail(Errorf("command[{}] is empty", i));
  }
  // The map iterates in key order, so with several bad keys the reported one does not depend on
  // their order in the JSON.
  for (const auto& [key, value] : platform_binaries) {
    if (!MatchesPlatformKeyPattern(key)) {
      return Fail(Errorf("platform_binaries key {} must be default, goos, or goos-goarch",
                         gofmt::Quote(key)));
    }
    if (Blank(value)) return Fail(Errorf("platform_binaries[{}] is empty", gofmt::Quote(key)));
  }
  return OK();
}

std::string Manifest::DiscoveryText() const {
  auto join = [](const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += sep;
      out += items[i];
    }
    return out;
  };
  std::string text = "Application: " + name + "\nID: " + id + "\nDescription: " + description;
  // Each optional line brings its own leading newline, so the text never gains a trailing one when
  // a list is empty.
  if (!keywords.empty()) text += "\nKeywords: " + join(keywords, ", ");
  if (!use_cases.empty()) text += "\nUse cases: " + join(use_cases, "; ");
  return text;
}

Result<Manifest> LoadManifest(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow a final link, so a dangling link counts as present and goes on
  // to the reader instead of being reported as a missing manifest. The error_code overload keeps
  // other failures from throwing.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) {
    return Fail(Error::Wrapped("open " + path + ": no such file or directory", kManifestNotExist));
  }
  auto text = pluginsdk::ReadManifestFile(path);
  if (!text) return Fail(text.error());
  auto m = DecodeManifest(*text);
  if (!m) return Fail(Wrapf(m.error(), "parse {}", path));
  size_t slash = path.rfind('/');
  // The slash is kept in the substring so that a file directly under the root yields "/" and not
  // an empty path.
  m->path = slash == std::string::npos ? "." : platform::CleanPath(path.substr(0, slash + 1));
  auto valid = m->Validate();
  if (!valid) return Fail(Wrapf(valid.error(), "validate {}", path));
  m->id = std::string(utf8::TrimSpace(m->id));
  return m;
}

std::string NormalizeApplicationPath(std::string_view raw) {
  std::string_view path = utf8::TrimSpace(raw);
  // Only a bare "~" or one followed by a separator is expanded; "~bob/x" is treated as an ordinary
  // relative path.
  bool tilde = path == "~" || path.starts_with("~/") || path.starts_with("~\\");
  if (!tilde) return platform::CleanPath(path);
  std::string home = HomeDir();
  if (home.empty()) return platform::CleanPath(path);
  if (path == "~") return platform::CleanPath(home);
  std::string rest(path.substr(2));
  // Extra separators are dropped so the rest is joined as a relative path: "~//apps\x" leaves
  // "apps\x", which the loop below turns into "apps/x".
  size_t lead = rest.find_first_not_of("/\\");
  rest = lead == std::string::npos ? "" : rest.substr(lead);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return platform::JoinPath({home, rest});
}

std::vector<Root> NormalizeRoots(const std::vector<Root>& roots) {
  std::vector<Root> out;
  for (const Root& r : roots) {
    if (Blank(r.path)) continue;
    std::string path = NormalizeApplicationPath(r.path);
    bool seen = false;
    // Comparison uses normalised paths, so "/r/a/" and "/r/./a" are one root.
    for (const Root& kept : out) seen = seen || kept.path == path;
    if (seen) continue;
    out.push_back({path, Blank(r.source) ? "user" : r.source});
  }
  return out;
}

bool ShouldSkipApplicationDir(std::string_view raw) {
  std::string name = utf8::ToLower(utf8::TrimSpace(raw));
  // ".bak" counts at the end or before another dot, so "tool.bak.1" is skipped and "bakery" is
  // kept; lowercasing first makes "Backup.BAK" match.
  return name.empty() || name.find(".backup") != std::string::npos || name.ends_with(".bak") ||
         name.find(".bak.") != std::string::npos || name.starts_with(".");
}

}  // namespace mavrel::applications
