/*
 * Turns one SKILL.md on disk into a SkillRecord, and a record into JSON. ParseSkillMD reads the
 * bytes, SplitFrontMatter cuts them in two, Decode fills a FrontMatter from the YAML half, and the
 * record is built from that plus a scan of the directory. A failed read is returned as an error,
 * while a decoding failure travels up as a DecodeError and ends in a record with status "error".
 * List-like keys stay YAML nodes until ToStringSlice sees them, so a wrong shape there costs the
 * list and not the skill.
 */
#include "src/skills/skill.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "src/base/context.h"
#include "src/base/files.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/yaml.h"
#include "src/hook/manifest.h"
#include "src/logging/logging.h"
#include "src/platform/platform.h"
#include "src/skills/skill_internal.h"

namespace mavrel::skills {

namespace fs = std::filesystem;

// A SKILL.md is instructions for the model, not data: a few MiB is far beyond any real one.
constexpr size_t kMaxSkillFileBytes = 4u << 20;

// Two sources can share a rank, such as project and external at 4, and this function does not
// break the tie. An unknown or empty source gets 0 and so ranks below the named ones.
int SourceRank(std::string_view source) {
  if (source == kSourceBuiltin) return 1;
  if (source == kSourcePlugin) return 3;
  if (source == kSourceProject || source == kSourceExternal) return 4;
  if (source == kSourcePersonal || source == kSourceSelfDeveloped) return 5;
  return 0;
}

namespace internal {

// Passes up through each level of Rec::Dir like an ordinary error and becomes success only at the
// end of Walk.
const Error kStopWalk("stop walk");
// Absorbed in the loop that called the callback. Returned for a file, or for the root itself, it
// ends the walk and reaches the caller as an error.
const Error kSkipDir("skip directory");

// "skills/pdf/SKILL.md" gives "skills/pdf". For "/SKILL.md" the part before the slash is empty, so
// the root needs its own case.
std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return platform::CleanPath(path.substr(0, slash));
}

std::string DirName(std::string_view path) {
  std::string dir = DirOf(path);
  if (dir == "/" || dir == ".") return dir;
  size_t slash = dir.rfind('/');
  return slash == std::string::npos ? dir : dir.substr(slash + 1);
}

// The cut is purely textual: three dashes at offset 0 open the block, and the first newline
// followed by three dashes closes it, whatever else stands on that line. A text without a close is
// all body, its opening dashes included.
SplitText SplitFrontMatter(std::string_view text) {
  SplitText out;
  if (text.substr(0, 3) != "---") {
    out.body = std::string(text);
    return out;
  }
  std::string_view rest = text.substr(3);
  // The search starts at the newline that ends the opening line, so "---\n---\nbody" matches at
  // offset 0 and has an empty front matter.
  size_t close = rest.find("\n---");
  if (close == std::string_view::npos) {
    out.body = std::string(text);
    return out;
  }
  out.has_front_matter = true;
  // The newline after the opening dashes stays in the front matter. It stands in for the first
  // line of the file, so line numbers reported by the YAML parser are also those of the file.
  out.front_matter = std::string(rest.substr(0, close));
  // Four bytes are the newline and the three dashes. What remains of the closing line belongs to
  // the body: "----" leaves "-", and a line ending in "\r\n" keeps both characters because just a
  // directly following "\n" is dropped.
  std::string_view body = rest.substr(close + 4);
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  out.body = std::string(body);
  return out;
}

namespace {

// strings.Fields: splits at runs of white space.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < s.size()) {
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // A decode of size 0 still moves on by one byte, so the loop is sure to end.
    size_t n = d.size == 0 ? 1 : d.size;
    if (utf8::IsSpace(d.rune)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value; clearing it makes it a valid empty word
      // again.
      cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> ToStringSlice(const YAML::Node& node) {
  std::vector<std::string> out;
  if (node.IsSequence()) {
    for (const YAML::Node& item : node) {
      // Nested lists, mappings and nulls are passed over without an error: [' a ', '', [x], {k:
      // v}, b] gives "a" and "b".
      if (!item.IsScalar()) continue;
      std::string_view v = utf8::TrimSpace(item.Scalar());
      if (!v.empty()) out.emplace_back(v);
    }
  } else if (node.IsScalar()) {
    std::string_view v = utf8::TrimSpace(node.Scalar());
    if (v.empty()) return std::nullopt;
    // One comma switches the whole scalar to comma mode, in which blanks inside a piece are kept.
    // "Bash(git status), Read" gives "Bash(git status)" and "Read", while "Write Edit" is split at
    // the blank.
    if (v.find(',') != std::string_view::npos) {
      size_t start = 0;
      while (true) {
        size_t comma = v.find(',', start);
        std::string_view piece = utf8::TrimSpace(v.substr(start, comma == std::string_view::npos
                                                                     ? std::string_view::npos
                                                                     : comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else {
      out = Fields(v);
    }
  } else {
    return std::nullopt;
  }
  // A list whose items were all dropped counts as no list, so "[]" and ", ," both give nullopt.
  if (out.empty()) return std::nullopt;
  return out;
}

// Each refusal gives JSON null instead of an error, and so does an exception from yaml-cpp, so
// unusable metadata leaves the status of the skill alone.
nlohmann::json ParseMetadata(const YAML::Node& node) {
  if (node.IsNull()) return nullptr;
  try {
    if (node.IsMap()) {
      Result<nlohmann::json> v = hook::YamlToJson(node);
      // An empty mapping counts as no metadata: {} gives null, not an empty object.
      if (v && v->is_object() && !v->empty()) return std::move(*v);
      return nullptr;
    }
    if (node.IsScalar()) {
      std::string_view text = utf8::TrimSpace(node.Scalar());
      // Text must open with a brace to be parsed at all, so "plain text" gives null here. The YAML
      // loader then also takes JSON, since a JSON object reads as a flow mapping.
      if (text.empty() || text.front() != '{') return nullptr;
      Result<YAML::Node> parsed = yaml::Load(text);
      if (!parsed || !parsed->IsMap()) return nullptr;
      Result<nlohmann::json> v = hook::YamlToJson(*parsed);
      if (v && v->is_object() && !v->empty()) return std::move(*v);
    }
  } catch (const YAML::Exception&) {
  }
  return nullptr;
}

// The callback sees a directory before its entries, and the entries are read only after that call
// succeeded, so it can refuse a subtree in time.
Status Walk(const std::string& root, bool strict,
            const std::function<Status(const WalkEntry& entry)>& fn) {
  struct Rec {
    static Status Dir(const std::string& dir, const std::string& rel, bool strict,
                      const std::function<Status(const WalkEntry&)>& fn) {
      // Names are gathered and sorted before the first visit, because directory_iterator promises
      // no order. It also means that a callback which changes the directory does not disturb a
      // running iteration.
      std::vector<std::string> names;
      std::error_code ec;
      fs::directory_iterator it(dir, ec);
      if (ec) {
        if (strict) return Fail(Errorf("open {}: {}", dir, ec.message()));
        return OK();
      }
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(it->path().filename().string());
      }
      // A failed increment turns the iterator into the end iterator, so the loop can finish with
      // `ec` set and it has to be tested again here. Without `strict` the names read so far are
      // still visited.
      if (ec && strict) return Fail(Errorf("read {}: {}", dir, ec.message()));
      std::sort(names.begin(), names.end());
      for (const std::string& name : names) {
        WalkEntry e;
        e.path = dir + "/" + name;
        e.rel = rel == "." ? name : rel + "/" + name;
        struct stat st;
        // lstat reports a link as a link. A link to a directory is therefore not entered, and one
        // that points to its own parent cannot make the recursion endless. An entry deleted since
        // the listing fails here too.
        if (::lstat(e.path.c_str(), &st) != 0) {
          if (strict) return Fail(Errorf("lstat {}: {}", e.path, std::strerror(errno)));
          continue;
        }
        if (S_ISLNK(st.st_mode)) e.kind = EntryKind::kSymlink;
        else if (S_ISDIR(st.st_mode)) e.kind = EntryKind::kDir;
        else if (S_ISREG(st.st_mode)) e.kind = EntryKind::kFile;
        else e.kind = EntryKind::kOther;
        Status visited = fn(e);
        // Must come before the general return below, which would end the whole walk on kSkipDir.
        if (!visited && e.kind == EntryKind::kDir && Is(visited.error(), kSkipDir)) continue;
        MAVREL_RETURN_IF_ERROR(visited);
        if (e.kind == EntryKind::kDir) MAVREL_RETURN_IF_ERROR(Dir(e.path, e.rel, strict, fn));
      }
      return OK();
    }
  };
  // The root itself is followed when it is a link; links below it are not.
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    if (strict) return Fail(Errorf("stat {}: {}", root, std::strerror(errno)));
    return OK();
  }
  WalkEntry top{.path = root, .rel = ".", .kind = EntryKind::kOther};
  if (S_ISLNK(st.st_mode)) top.kind = EntryKind::kSymlink;
  else if (S_ISDIR(st.st_mode)) top.kind = EntryKind::kDir;
  else if (S_ISREG(st.st_mode)) top.kind = EntryKind::kFile;
  Status s = fn(top);
  if (s && top.kind == EntryKind::kDir) s = Rec::Dir(root, ".", strict, fn);
  if (!s && Is(s.error(), kStopWalk)) return OK();
  return s;
}

// The walk is not strict, so an unreadable subdirectory shortens the list without a sign of it.
// Links are listed under their own name, even when they point to a directory.
std::vector<std::string> ScanResourceFiles(const std::string& dir) {
  std::vector<std::string> out;
  (void)Walk(dir, /*strict=*/false, [&](const WalkEntry& e) -> Status {
    if (e.rel == "." || e.kind == EntryKind::kDir) return OK();
    std::string_view name = e.rel;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // Only the last part of the path is tested: ".hidden" is left out, but ".git/config" is kept.
    // A SKILL.md in a subdirectory is left out as well.
    if (name.starts_with(".") || name.ends_with(".pyc") || name == kSkillFileName) return OK();
    out.push_back(e.rel);
    return OK();
  });
  return out;
}

std::string ContentHash(std::string_view data) {
  uint64_t h = 1469598103934665603ULL;
  // The bytes are taken as unsigned char, because a negative char would be sign-extended and flip
  // the upper bits of the hash. The multiplication wraps modulo 2^64, as unsigned arithmetic does.
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // The width of 16 keeps leading zeros, so the text has the same length for any input.
  return fmt::format("{:016x}", h);
}

bool ResolvesInside(const std::string& dir, std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::string clean = platform::CleanPath(rel);
  // This test works on the text alone: "../outside/x" is refused before the file system is
  // touched. Links are dealt with below.
  if (clean == ".." || clean.starts_with("../") || clean.front() == '/') return false;
  std::error_code ec;
  // Both paths have their links resolved, otherwise a skill directory that is itself reached
  // through a link would not be a prefix of its own files. weakly_canonical keeps the part that
  // does not exist as text, so a missing file can be judged too.
  fs::path base = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  fs::path full = fs::weakly_canonical(base / clean, ec);
  if (ec) return false;
  std::string b = base.string();
  std::string f = full.string();
  // The prefix has to end at a separator: with the base "/s/pdf", "/s/pdf/a" is inside and
  // "/s/pdf2/a" is not. The base "/" already ends in one, hence the test of its last character.
  return f == b || (f.size() > b.size() && f.compare(0, b.size(), b) == 0 &&
                    (b.back() == '/' || f[b.size()] == '/'));
}

}  // namespace internal

namespace {

using internal::ToStringSlice;

// Why the front matter did not decode; becomes "frontmatter: <text>".
struct DecodeError {
  std::string text;
};

const char* KindName(const YAML::Node& n) {
  if (n.IsSequence()) return "a sequence";
  if (n.IsMap()) return "a mapping";
  if (n.IsScalar()) return "a scalar";
  return "null";
}

std::string Where(const YAML::Node& n) {
  YAML::Mark m = n.Mark();
  if (m.line < 0) return "";
  return fmt::format("line {}: ", m.line + 1);
}

// A text key: any scalar's text; null gives "".
std::optional<DecodeError> TextValue(const YAML::Node& n, std::string_view key, std::string* out) {
  // A key without a value acts like a missing key, so the defaults in ParseSkillMD apply to it.
  if (n.IsNull()) {
    out->clear();
    return std::nullopt;
  }
  if (!n.IsScalar()) {
    return DecodeError{fmt::format("{}cannot decode {} into the text field \"{}\"", Where(n),
                                   KindName(n), key)};
  }
  *out = n.Scalar();
  return std::nullopt;
}

// A boolean key: a YAML boolean; null leaves `out` unset.
std::optional<DecodeError> BoolValue(const YAML::Node& n, std::string_view key,
                                     std::optional<bool>* out) {
  if (n.IsNull()) return std::nullopt;
  if (n.IsScalar()) {
    // The conversion to JSON decides the type: true is a boolean, but the quoted 'true' is a
    // string and is refused.
    Result<nlohmann::json> v = hook::YamlToJson(n);
    if (v && v->is_boolean()) {
      *out = v->get<bool>();
      return std::nullopt;
    }
    return DecodeError{fmt::format("{}cannot decode \"{}\" into the boolean field \"{}\"",
                                   Where(n), n.Scalar(), key)};
  }
  return DecodeError{fmt::format("{}cannot decode {} into the boolean field \"{}\"", Where(n),
                                 KindName(n), key)};
}

// The decoded front matter.
struct FrontMatter {
  // An empty string stands for both a missing key and an empty value.
  std::string name, description, license, compatibility, when_to_use, model, effort, context,
      agent, shell, version, author, homepage;
  // Unset is kept apart from false because the two keys have different defaults, false for this
  // one and true for user_invocable.
  std::optional<bool> disable_model_invocation;
  std::optional<bool> user_invocable;
  // Present only when the key was given.
  std::optional<YAML::Node> metadata, allowed_tools, disallowed_tools, paths, trigger_keywords,
      related_files, usage_logic, hooks;
};

// Returns nullopt on success. On an error `fm` may be half filled, since entries are handled in
// document order, and the caller must drop it.
std::optional<DecodeError> Decode(const std::string& text, FrontMatter* fm) {
  Result<YAML::Node> loaded = yaml::Load(text);
  if (!loaded) return DecodeError{"yaml: " + loaded.error().message()};
  const YAML::Node& root = *loaded;
  // Checked whole before any value is read: a front matter with a node that contains itself or
  // that expands beyond reason is an error of this skill, not of the process.
  if (Status st = yaml::Check(root); !st) return DecodeError{"yaml: " + st.error().message()};
  if (!root.IsDefined() || root.IsNull()) return std::nullopt;
  if (!root.IsMap()) {
    return DecodeError{
        fmt::format("{}cannot decode {} into the front matter", Where(root), KindName(root))};
  }
  struct TextKey {
    const char* key;
    std::string FrontMatter::*field;
  };
  static const TextKey kTextKeys[] = {
      {"name", &FrontMatter::name},
      {"description", &FrontMatter::description},
      {"license", &FrontMatter::license},
      {"compatibility", &FrontMatter::compatibility},
      {"when_to_use", &FrontMatter::when_to_use},
      {"model", &FrontMatter::model},
      {"effort", &FrontMatter::effort},
      {"context", &FrontMatter::context},
      {"agent", &FrontMatter::agent},
      {"shell", &FrontMatter::shell},
      {"version", &FrontMatter::version},
      {"author", &FrontMatter::author},
      {"homepage", &FrontMatter::homepage},
  };
  struct NodeKey {
    const char* key;
    std::optional<YAML::Node> FrontMatter::*field;
  };
  // These values are stored without a look at their shape. A mapping under "paths" later gives an
  // empty list, whereas a mapping under "name" makes the decoding fail.
  static const NodeKey kNodeKeys[] = {
      {"metadata", &FrontMatter::metadata},
      {"allowed-tools", &FrontMatter::allowed_tools},
      {"disallowed-tools", &FrontMatter::disallowed_tools},
      {"paths", &FrontMatter::paths},
      {"trigger_keywords", &FrontMatter::trigger_keywords},
      {"related_files", &FrontMatter::related_files},
      {"usage_logic", &FrontMatter::usage_logic},
      {"hooks", &FrontMatter::hooks},
  };
  try {
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;  // not a known key: collected and dropped
      const std::string& key = kv.first.Scalar();
      const YAML::Node& value = kv.second;
      bool known = false;
      for (const TextKey& t : kTextKeys) {
        if (key != t.key) continue;
        known = true;
        if (auto err = TextValue(value, key, &(fm->*t.field))) return err;
      }
      if (known) continue;
      for (const NodeKey& n : kNodeKeys) {
        // emplace makes a new handle, so a repeated key replaces the earlier value. Assigning to
        // an existing YAML::Node would instead write through to the node it refers to.
        if (key == n.key) (fm->*n.field).emplace(value);
      }
      if (key == "argument-hint") {
        std::string ignored;
        // The text is dropped but its type still counts: an unquoted [file] is a YAML sequence and
        // fails the whole front matter.
        if (auto err = TextValue(value, key, &ignored)) return err;
      } else if (key == "disable-model-invocation") {
        if (auto err = BoolValue(value, key, &fm->disable_model_invocation)) return err;
      } else if (key == "user-invocable") {
        if (auto err = BoolValue(value, key, &fm->user_invocable)) return err;
      }
    }
  } catch (const YAML::Exception& e) {
    return DecodeError{std::string("yaml: ") + e.what()};
  }
  return std::nullopt;
}

std::vector<std::string> ListOrEmpty(const std::optional<YAML::Node>& n) {
  if (!n) return {};
  return ToStringSlice(*n).value_or(std::vector<std::string>{});
}

// Keeps the related files that resolve inside the skill directory.
std::vector<std::string> InsideOnly(const std::string& path, const std::string& dir,
                                    std::vector<std::string> files) {
  std::vector<std::string> kept;
  for (std::string& f : files) {
    // A kept entry stays as written, not in its cleaned form, and the file need not exist.
    if (internal::ResolvesInside(dir, f)) {
      kept.push_back(std::move(f));
    } else {
      logging::Component("skills").Warn("skills.related_file_rejected",
                                        {{"path", path}, {"file", f}});
    }
  }
  return kept;
}

}  // namespace

// Once the file is read, the outcome is a record in either state. `clock` is used without a test
// and must not be null.
Result<SkillRecord> ParseSkillMD(const std::string& path, std::string_view source,
                                 const Clock* clock) {
  // A SKILL.md is read only when it is a regular file of a sane size: a FIFO, a device or a
  // directory by that name is refused at once.
  Result<RegularFile> file = ReadRegularFile(Context::Background(), path, kMaxSkillFileBytes);
  if (!file) {
    const FileReadFailure* why = file.error().As<FileReadFailure>();
    // A non-zero `err` is an errno value and gets the system's own text. Other refusals, such as a
    // file over the size limit, carry their own message and are wrapped.
    if (why != nullptr && why->err != 0) {
      return Fail(Errorf("read {}: {}", path, std::strerror(why->err)));
    }
    return Fail(Wrapf(file.error(), "read {}", path));
  }
  const std::string data = std::move(file->bytes);

  internal::SplitText split = internal::SplitFrontMatter(data);
  FrontMatter fm;
  // An empty block has nothing to decode and takes the defaults, just as a file without front
  // matter does.
  if (!split.front_matter.empty()) {
    if (std::optional<DecodeError> err = Decode(split.front_matter, &fm)) {
      // A new record is used so that nothing from the half-filled `fm` leaks into it. Its hash,
      // model and load time keep the values of the struct.
      SkillRecord bad;
      bad.name = internal::DirName(path);
      bad.path = path;
      bad.source = std::string(source);
      bad.status = kStatusError;
      bad.load_error = "frontmatter: " + err->text;
      bad.raw_body = std::move(split.body);
      // The struct's default is true, so it has to be turned off here.
      bad.user_invocable = false;
      return bad;
    }
  }

  const std::string dir = internal::DirOf(path);
  SkillRecord r;
  r.name = fm.name.empty() ? internal::DirName(path) : fm.name;
  r.description = fm.description;
  r.when_to_use = fm.when_to_use;
  r.trigger_keywords = ListOrEmpty(fm.trigger_keywords);
  r.version = fm.version;
  r.author = fm.author;
  r.path = path;
  r.disable_model_invocation = fm.disable_model_invocation.value_or(false);
  r.user_invocable = fm.user_invocable.value_or(true);
  r.allowed_tools = ListOrEmpty(fm.allowed_tools);
  r.disallowed_tools = ListOrEmpty(fm.disallowed_tools);
  r.model = fm.model.empty() ? "inherit" : fm.model;
  r.effort = fm.effort;
  r.context = fm.context.empty() ? "main" : fm.context;
  r.agent = fm.agent;
  r.paths = ListOrEmpty(fm.paths);
  r.shell = fm.shell.empty() ? "bash" : fm.shell;
  r.resource_files = internal::ScanResourceFiles(dir);
  r.required_files = InsideOnly(path, dir, ListOrEmpty(fm.related_files));
  r.usage_logic = ListOrEmpty(fm.usage_logic);
  if (fm.hooks) {
    Result<std::vector<hook::HookSpec>> specs = hook::ParseHookSpecsNode(path, *fm.hooks);
    // Hooks that do not parse leave the list empty, and the status stays "ok".
    if (specs) r.hooks = std::move(*specs);
  }
  r.metadata = fm.metadata ? internal::ParseMetadata(*fm.metadata) : nlohmann::json(nullptr);
  if (!fm.homepage.empty()) {
    // The homepage key is folded into the metadata, which may be null and then has to become an
    // object first. A homepage given inside the metadata wins over the separate key.
    if (!r.metadata.is_object()) r.metadata = nlohmann::json::object();
    if (!r.metadata.contains("homepage")) r.metadata["homepage"] = fm.homepage;
  }
  r.license = fm.license;
  r.compatibility = fm.compatibility;
  r.raw_body = std::move(split.body);
  // Covers the whole file, front matter included, which is why `data` is kept unchanged up to
  // here.
  r.hash = internal::ContentHash(data);
  r.loaded_at = clock->Now();
  r.source = std::string(source);
  r.status = kStatusOK;
  return r;
}

// ordered_json keeps the order of insertion, so the order of these statements is the order of the
// keys in the output.
nlohmann::ordered_json SkillRecordToJSON(const SkillRecord& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  j["name"] = r.name;
  j["description"] = r.description;
  text("when_to_use", r.when_to_use);
  list("trigger_keywords", r.trigger_keywords);
  text("version", r.version);
  text("author", r.author);
  j["path"] = r.path;
  j["disable_model_invocation"] = r.disable_model_invocation;
  j["user_invocable"] = r.user_invocable;
  list("allowed_tools", r.allowed_tools);
  list("disallowed_tools", r.disallowed_tools);
  text("model", r.model);
  text("effort", r.effort);
  text("context", r.context);
  text("agent", r.agent);
  list("paths", r.paths);
  text("shell", r.shell);
  list("resource_files", r.resource_files);
  list("required_files", r.required_files);
  list("usage_logic", r.usage_logic);
  if (!r.hooks.empty()) {
    nlohmann::ordered_json hooks = nlohmann::ordered_json::array();
    for (const hook::HookSpec& s : r.hooks) hooks.push_back(hook::HookSpecToJSON(s));
    j["hooks"] = std::move(hooks);
  }
  // The keys inside the metadata come out sorted, because a plain nlohmann::json object already
  // stores them that way.
  if (r.metadata.is_object() && !r.metadata.empty()) j["metadata"] = nlohmann::ordered_json(r.metadata);
  text("license", r.license);
  text("compatibility", r.compatibility);
  text("hash", r.hash);
  // The default time point marks a record without a load time and is written as a date in year 1,
  // not as the epoch of the clock.
  j["loaded_at"] = r.loaded_at == std::chrono::system_clock::time_point{}
                       ? std::string("0001-01-01T00:00:00Z")
                       : gofmt::FormatRFC3339Nano(r.loaded_at);
  j["source"] = r.source;
  j["status"] = r.status;
  text("load_error", r.load_error);
  return j;
}

}  // namespace mavrel::skills
