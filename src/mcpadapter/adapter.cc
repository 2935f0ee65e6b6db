/*
 * Turns MCP server records into running clients and makes the tools they list callable through the
 * tool registry. Records come from JSON text, decoded strictly, or from plug-in manifests, read
 * leniently, and both paths end in NormalizeServers. Adapter::Start launches a client per usable
 * record, performs the handshake, lists the tools and registers a RegistryTool for them; a call
 * then runs from RegistryTool::Execute through Adapter::CallTool to the client stored under the
 * server's id. The schema helpers expand local references and shrink large schemas before a tool
 * is shown. The client, tool and status tables share mu_, which Start and CallTool release before
 * a handshake, a registration or a tool call.
 */
#include "src/mcpadapter/adapter.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/base/files.h"
#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::mcpadapter {

namespace fs = std::filesystem;

namespace {

std::string Trimmed(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

// The member of `obj` for a record field: the exact key, else the first key equal to it
// without regard to case.
const nlohmann::json* FieldOf(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // The scan follows the object's key order, which nlohmann::json keeps sorted, so of "ID" and
  // "Id" the lookup of "id" picks "ID".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (utf8::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

// Strict about types: one field of the wrong type rejects the record, while an absent or null
// field keeps its default and unknown keys are ignored. A blank id passes here, because
// NormalizeServers drops it later.
Result<ServerConfig> DecodeServer(const nlohmann::json& v) {
  if (!v.is_object()) return Fail("mcp servers: entry is not an object");
  ServerConfig s;
  auto str = [&](std::string_view key, std::string* dst) -> Status {
    const nlohmann::json* f = FieldOf(v, key);
    if (f == nullptr || f->is_null()) return OK();
    if (!f->is_string()) return Fail(fmt::format("mcp servers: \"{}\" is not a string", key));
    *dst = f->get<std::string>();
    return OK();
  };
  MAVREL_RETURN_IF_ERROR(str("id", &s.id));
  MAVREL_RETURN_IF_ERROR(str("name", &s.name));
  MAVREL_RETURN_IF_ERROR(str("transport", &s.transport));
  MAVREL_RETURN_IF_ERROR(str("workdir", &s.workdir));
  if (const nlohmann::json* cmd = FieldOf(v, "command"); cmd != nullptr && !cmd->is_null()) {
    if (!cmd->is_array()) return Fail("mcp servers: \"command\" is not an array of strings");
    for (const auto& part : *cmd) {
      if (!part.is_string()) return Fail("mcp servers: \"command\" is not an array of strings");
      s.command.push_back(part.get<std::string>());
    }
  }
  if (const nlohmann::json* env = FieldOf(v, "env"); env != nullptr && !env->is_null()) {
    if (!env->is_object()) return Fail("mcp servers: \"env\" is not an object of strings");
    for (auto it = env->begin(); it != env->end(); ++it) {
      if (!it->is_string()) return Fail("mcp servers: \"env\" is not an object of strings");
      // Empty values are kept here, unlike in StringMap, which drops them for manifests.
      s.env[it.key()] = it->get<std::string>();
    }
  }
  return s;
}

// One bad entry fails the whole list, so a caller gets either every server or an error.
Result<std::vector<ServerConfig>> DecodeServerArray(const nlohmann::json& v) {
  if (!v.is_array()) return Fail("mcp servers: not an array of servers");
  std::vector<ServerConfig> out;
  for (const auto& entry : v) {
    MAVREL_ASSIGN_OR_RETURN(ServerConfig s, DecodeServer(entry));
    out.push_back(std::move(s));
  }
  return out;
}

// The first value that is a non-blank string, trimmed.
std::string FirstString(std::initializer_list<const nlohmann::json*> values) {
  for (const nlohmann::json* v : values) {
    if (v == nullptr || !v->is_string()) continue;
    std::string t = Trimmed(v->get_ref<const std::string&>());
    if (!t.empty()) return t;
  }
  return "";
}

// The lenient counterpart of DecodeServer's command handling: ["node", 3, " x "] gives "node" and
// "x", and a value that is no array gives an empty list, which lets ServerFromManifest try its
// next source.
std::vector<std::string> StringSlice(const nlohmann::json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) continue;
    std::string t = Trimmed(e.get_ref<const std::string&>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::map<std::string, std::string> StringMap(const nlohmann::json* v) {
  std::map<std::string, std::string> out;
  if (v == nullptr || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // Values are tested but not trimmed: "" is dropped, while " " is kept as written.
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
      out[it.key()] = it->get<std::string>();
    }
  }
  return out;
}

// Matches the key exactly, unlike FieldOf, so a manifest's "Command" is not found. A value that is
// no object has no members, which spares callers the type check.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<nlohmann::json> ReadManifest(const fs::path& file) {
  // A plug-in folder holds this file: a FIFO, a device or an oversized file is passed over.
  Result<RegularFile> text = ReadRegularFile(Context::Background(), file.string(), kMaxManifestBytes);
  // An unreadable, malformed or non-object manifest all give nullopt, so one broken plug-in is
  // passed over without failing the scan of its directory.
  if (!text) return std::nullopt;
  Result<nlohmann::json> v = mavrel::json::Parse(text->bytes);
  if (!v || !v->is_object()) return std::nullopt;
  return *v;
}

// One server tool as the registry sees it.
class RegistryTool : public tools::Tool {
 public:
  // Members are initialised in the order they are declared, so tool_ must stay declared before
  // parameters_ and parameters_ before shown_schema_. Each initialiser reads the member before it,
  // and the parameter `tool` has already been moved from by then.
  RegistryTool(std::shared_ptr<Adapter> adapter, std::string server_id, std::string registry_name,
               MCPTool tool, size_t max_schema_bytes)
      : adapter_(std::move(adapter)),
        server_id_(std::move(server_id)),
        registry_name_(std::move(registry_name)),
        tool_(std::move(tool)),
        parameters_(ShownParameters(tool_.input_schema, max_schema_bytes)),
        // Calls are checked against what the model is shown, not against more than it knows.
        shown_schema_(tool_.input_schema.is_object() ? tools::ParametersSchema(parameters_)
                                                     : nlohmann::json()) {}

  tools::ToolDefinition Definition() const override {
    tools::ToolDefinition def;
    def.name = registry_name_;
    def.description = tool_.description.empty()
                          ? fmt::format("MCP tool {} from server {}", tool_.name, server_id_)
                          : tool_.description;
    def.parameters = parameters_;
    // Null when the server gave no object as its input schema, which keeps such a tool distinct
    // from one whose schema has no properties.
    def.input_schema = shown_schema_;
    def.source = tools::kSourceMCP;
    def.origin = server_id_;
    return def;
  }

  Outcome Execute(const Context& ctx, const tools::Args& args, const tools::ToolContext&) override {
    return Outcome{.result = adapter_->CallTool(ctx, server_id_, tool_.name, args), .error = {}};
  }

 private:
  // This reference keeps the adapter's destructor from running while the tool is still held, so
  // servers have to be ended by an explicit Stop rather than by dropping the adapter.
  const std::shared_ptr<Adapter> adapter_;
  const std::string server_id_;
  const std::string registry_name_;
  const MCPTool tool_;
  const std::vector<tools::ToolParameter> parameters_;
  const nlohmann::json shown_schema_;
};

}  // namespace

std::vector<ServerConfig> NormalizeServers(std::vector<ServerConfig> servers) {
  std::vector<ServerConfig> out;
  std::set<std::string> seen;
  for (ServerConfig& s : servers) {
    s.id = Trimmed(s.id);
    // The id is trimmed before this test, so " git" and "git" count as duplicates, while "Git" and
    // "git" stay two servers. The blank check comes first, so a blank id never enters `seen`.
    if (s.id.empty() || !seen.insert(s.id).second) continue;
    // A transport that is not blank is kept untrimmed; Start trims it again before comparing.
    if (utf8::TrimSpace(s.transport).empty()) s.transport = "stdio";
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<ServerConfig>> ServersFromJSON(std::string_view text) {
  const std::string_view trimmed = utf8::TrimSpace(text);
  if (trimmed.empty()) return std::vector<ServerConfig>{};
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json v, mavrel::json::Parse(trimmed));
  Result<std::vector<ServerConfig>> list = DecodeServerArray(v);
  // The array form is tried first, and the object form is looked at once that fails. {"Servers":
  // [...]} works too, since FieldOf ignores case, and an object with no "servers" or a null one
  // means no servers rather than an error.
  if (!list) {
    // An array whose entry is wrong says which rule it broke.
    if (v.is_array()) return Fail(list.error());
    if (!v.is_object()) return Fail("mcp servers: want an array of servers or an object with \"servers\"");
    const nlohmann::json* servers = FieldOf(v, "servers");
    if (servers == nullptr || servers->is_null()) return std::vector<ServerConfig>{};
    list = DecodeServerArray(*servers);
    if (!list) return Fail(list.error());
  }
  return NormalizeServers(std::move(*list));
}

// Top-level fields win over those inside the "mcp" object. Fields of the wrong type count as
// missing instead of raising an error, so a manifest ends up either as a usable record or as
// nullopt.
std::optional<ServerConfig> ServerFromManifest(const nlohmann::json& manifest,
                                               const std::string& plugin_dir) {
  const nlohmann::json* mcp = Member(manifest, "mcp");
  // An "mcp" that is not an object counts as absent, so "mcp": true alone does not declare a
  // server.
  if (mcp != nullptr && !mcp->is_object()) mcp = nullptr;
  const nlohmann::json* source = Member(manifest, "source");
  const bool declares =
      (source != nullptr && source->is_string() &&
       utf8::ToLower(utf8::TrimSpace(source->get_ref<const std::string&>())) == "mcp") ||
      mcp != nullptr;
  if (!declares) return std::nullopt;
  // Stands in for a missing "mcp" object, so the lookups on `m` below find nothing and need no
  // null checks.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& m = mcp != nullptr ? *mcp : empty;
  ServerConfig s;
  // A blank id falls through to the name: {"id": " ", "name": "Git"} gives the id "Git".
  s.id = FirstString({Member(manifest, "id"), Member(manifest, "name")});
  if (const nlohmann::json* name = Member(manifest, "name"); name != nullptr && name->is_string()) {
    s.name = name->get<std::string>();
  }
  // FirstString takes pointers to JSON values, so the default is held in a local that outlives the
  // call; `dir` below does the same for the working directory.
  const nlohmann::json stdio = "stdio";
  s.transport = FirstString({Member(manifest, "transport"), Member(m, "transport"), &stdio});
  s.command = StringSlice(Member(manifest, "command"));
  // The fallback replaces the command as a whole; parts from the two places are never mixed. The
  // environment below follows the same rule.
  if (s.command.empty()) s.command = StringSlice(Member(m, "command"));
  const nlohmann::json dir = plugin_dir;
  s.workdir = FirstString({Member(manifest, "workdir"), Member(m, "workdir"), &dir});
  s.env = StringMap(Member(manifest, "env"));
  if (s.env.empty()) s.env = StringMap(Member(m, "env"));
  // Without an id the server could not be addressed, and without a command there would be nothing
  // to launch.
  if (utf8::TrimSpace(s.id).empty() || s.command.empty()) return std::nullopt;
  return s;
}

Result<std::vector<ServerConfig>> ServersFromPluginDirs(const std::vector<std::string>& dirs) {
  std::vector<ServerConfig> found;
  for (const std::string& raw : dirs) {
    const std::string dir = Trimmed(raw);
    if (dir.empty()) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // A plug-in directory that does not exist is normal, but one that exists and cannot be
      // opened fails the whole call, so configured servers do not vanish silently.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return Fail(fmt::format("read plugin dir {}: {}", dir, ec.message()));
    }
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Fail(fmt::format("read plugin dir {}: {}", dir, ec.message()));
      entries.push_back(*it);
    }
    // Directory iteration has no defined order, and NormalizeServers keeps the first of two equal
    // ids. Sorting makes the winner stable: if folders "a" and "b" both declare "git", the one in
    // "a" is used.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& entry : entries) {
      std::error_code sec;
      // symlink_status describes the link itself, so a link to a directory does not count as a
      // directory and is skipped.
      const fs::file_status st = entry.symlink_status(sec);
      if (sec || !fs::is_directory(st)) continue;
      std::optional<nlohmann::json> manifest = ReadManifest(entry.path() / "manifest.json");
      if (!manifest) continue;
      if (auto s = ServerFromManifest(*manifest, entry.path().string())) found.push_back(std::move(*s));
    }
  }
  // Normalising after all directories are read drops repeated ids across them too, with the
  // earlier directory winning.
  return NormalizeServers(std::move(found));
}

// For example "get file/é1" becomes "get_file__1": the space, the slash and the two-byte letter
// each turn into one underscore, and runs of underscores inside the name are not merged.
std::string SanitizeName(std::string_view part) {
  std::string_view s = utf8::TrimSpace(part);
  std::string out;
  while (!s.empty()) {
    // std::isalnum is undefined for negative values, which a plain char can hold, hence the
    // unsigned type.
    const unsigned char c = static_cast<unsigned char>(s.front());
    if (c < 0x80) {
      out += (std::isalnum(c) != 0 || c == '_') ? static_cast<char>(c) : '_';
      s.remove_prefix(1);
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s);
    out += '_';
    // Removing at least one byte guarantees progress, so the loop ends even if decoding reports a
    // size of zero.
    s.remove_prefix(static_cast<size_t>(std::max(d.size, 1)));
  }
  const size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return "tool";
  const size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

// Different pairs can give the same name: server "a_b" with tool "c" and server "a" with tool
// "b_c" both become "mcp_a_b_c".
std::string RegistryToolName(std::string_view server_id, std::string_view tool_name) {
  return "mcp_" + SanitizeName(server_id) + "_" + SanitizeName(tool_name);
}

namespace {

// How far references are followed when a schema is shown: nested references, and references
// in all (a schema whose references fan out would otherwise grow without end).
constexpr int kMaxRefDepth = 16;
// The depth bound alone does not limit the size. Two references per level over ten levels are 2 +
// 4 + ... + 1024 = 2046 expansions, within the depth of 16 but far past this total.
constexpr int kMaxRefExpansions = 256;

// The value that a local reference ("#/$defs/Item", "#/definitions/Item", "#") names in
// `root`, or nullptr.
const nlohmann::json* Referenced(const nlohmann::json& root, const std::string& ref) {
  if (ref.empty() || ref[0] != '#') return nullptr;
  try {
    // The text after "#" is read as a JSON pointer: "#" leaves an empty one, which names the root,
    // while "#Item" lacks the leading slash and throws, ending as nullptr like a path that does
    // not exist.
    const nlohmann::json::json_pointer at(ref.substr(1));
    return root.contains(at) ? &root.at(at) : nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The description a reference is shown with when it is not followed: the reference's own,
// else that of what it names.
nlohmann::json RefDescription(const nlohmann::json& ref_object, const nlohmann::json& target) {
  for (const nlohmann::json* v : {&ref_object, &target}) {
    auto d = v->find("description");
    if (d != v->end() && d->is_string()) return *d;
  }
  // Converts to a JSON null, which Resolve tests for before it sets a description.
  return nullptr;
}

// `v` with every local reference replaced by what it names (the reference's own sibling
// keywords laid over it); references that cannot be followed stay as they are. A reference
// is followed at most once on each path: one that names a schema it is already inside of
// (a tree, a filter of and/or/not) is shown as an object with its description, so a
// self-referring definition is shown once, not copied until a bound stops it. The top
// level's definitions are left out: they are shown where they are used.
nlohmann::json Resolve(const nlohmann::json& root, const nlohmann::json& v, int depth,
                       int* expansions, std::vector<std::string>* path, bool top = false) {
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(Resolve(root, e, depth, expansions, path));
    return out;
  }
  if (!v.is_object()) return v;
  // Recursive calls leave `top` false, so a property that happens to be named "definitions" deeper
  // in the schema is kept.
  auto skipped = [top](const std::string& key) {
    return top && (key == "$defs" || key == "definitions");
  };
  auto ref = v.find("$ref");
  if (ref != v.end() && ref->is_string()) {
    const std::string& name = ref->get_ref<const std::string&>();
    const nlohmann::json* target = Referenced(root, name);
    if (target != nullptr && target->is_object()) {
      // "#" and "#/" both name the whole schema, which every path starts inside of.
      const bool on_path = name == "#" || name == "#/" ||
                           std::find(path->begin(), path->end(), name) != path->end();
      // For a Node whose children refer to "#/$defs/Node", the first reference is expanded and the
      // inner one ends here as {"type": "object"}. Apart from the description, the reference's
      // sibling keywords are dropped in this case.
      if (on_path) {
        nlohmann::json out = {{"type", "object"}};
        if (nlohmann::json d = RefDescription(v, *target); !d.is_null()) out["description"] = d;
        return out;
      }
      // Past either bound control falls through to the plain copy below, which leaves "$ref" in
      // place.
      if (depth < kMaxRefDepth && *expansions < kMaxRefExpansions) {
        ++*expansions;
        // The path holds just the references currently being expanded. Popping afterwards lets two
        // sibling properties that name the same definition both be expanded in full.
        path->push_back(name);
        nlohmann::json out = Resolve(root, *target, depth + 1, expansions, path);
        path->pop_back();
        // The target is an object, so `out` is one too and can take keys. Siblings are laid on
        // last to win: a description next to "$ref" replaces the definition's own. They belong to
        // `v`, so they are resolved at its depth and after the pop.
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (it.key() == "$ref" || skipped(it.key())) continue;
          out[it.key()] = Resolve(root, it.value(), depth, expansions, path);
        }
        return out;
      }
    }
  }
  nlohmann::json out = nlohmann::json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (skipped(it.key())) continue;
    out[it.key()] = Resolve(root, it.value(), depth, expansions, path);
  }
  return out;
}

// The type word of a property for the parameter list: its "type", the one other than "null"
// of a list of types, or that of its "anyOf"/"oneOf" branches; "string" when there is none.
std::string TypeWord(const nlohmann::json& prop, int depth = 0) {
  if (!prop.is_object() || depth > kMaxRefDepth) return "string";
  if (auto t = prop.find("type"); t != prop.end()) {
    if (t->is_string() && !t->get_ref<const std::string&>().empty()) return t->get<std::string>();
    if (t->is_array()) {
      for (const auto& w : *t) {
        // The first word that is not "null" wins: ["null", "integer"] gives "integer".
        if (w.is_string() && w.get_ref<const std::string&>() != "null") return w.get<std::string>();
      }
    }
    // A "type" that is present settles the matter even when it yields no word, so "anyOf" and
    // "oneOf" are not consulted.
    return "string";
  }
  for (const char* key : {"anyOf", "oneOf"}) {
    auto b = prop.find(key);
    if (b == prop.end() || !b->is_array()) continue;
    for (const auto& branch : *b) {
      const auto bt = branch.is_object() ? branch.find("type") : branch.end();
      if (branch.is_object() && bt != branch.end() && bt->is_string() &&
          bt->get_ref<const std::string&>() == "null") {
        continue;
      }
      // The first branch that is not null decides, even if it has no type of its own: null then
      // integer gives "integer", while null then an untyped branch gives "string".
      return TypeWord(branch, depth + 1);
    }
  }
  return "string";
}

}  // namespace

// The same schema serves as root and as value, so references are looked up in the unmodified
// original. The counter and the path start afresh here, which makes the expansion bound apply per
// schema.
nlohmann::json ShownInputSchema(const nlohmann::json& schema) {
  if (!schema.is_object() || schema.empty()) return schema;
  int expansions = 0;
  std::vector<std::string> path;
  return Resolve(schema, schema, 0, &expansions, &path, /*top=*/true);
}

std::vector<tools::ToolParameter> ParametersFromJSONSchema(const nlohmann::json& input) {
  std::vector<tools::ToolParameter> out;
  if (!input.is_object() || input.empty()) return out;
  // References are expanded before anything is read, so a property that is merely a "$ref" still
  // yields its type, description and enum.
  const nlohmann::json schema = ShownInputSchema(input);
  std::set<std::string> required;
  if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
    for (const auto& r : *req) {
      if (r.is_string()) required.insert(r.get<std::string>());
    }
  }
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return out;
  // Parameters come out sorted by name, the order nlohmann::json keeps its keys in. A name in
  // "required" without a property here has no effect.
  for (auto it = props->begin(); it != props->end(); ++it) {
    tools::ToolParameter p;
    p.name = it.key();
    p.type = "string";
    p.required = required.contains(p.name);
    const nlohmann::json& prop = *it;
    // A property given as a bare true or false stays a "string" parameter without a schema.
    if (prop.is_object()) {
      p.type = TypeWord(prop);
      if (auto d = prop.find("description"); d != prop.end() && d->is_string()) p.description = d->get<std::string>();
      if (auto e = prop.find("enum"); e != prop.end() && e->is_array()) {
        for (const auto& v : *e) {
          // Enum values that are not strings are left out of this list but remain in p.schema.
          if (v.is_string()) p.enum_values.push_back(v.get<std::string>());
        }
      }
      if (auto d = prop.find("default"); d != prop.end() && !d->is_null()) p.default_value = *d;
      if (auto i = prop.find("items"); i != prop.end() && i->is_object()) p.items = *i;
      if (auto pp = prop.find("properties"); pp != prop.end() && pp->is_object()) p.properties = *pp;
      // The model is shown the property as the server declares it.
      p.schema = prop;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<tools::ToolParameter> ShownParameters(const nlohmann::json& schema,
                                                 size_t max_bytes) {
  std::vector<tools::ToolParameter> params = ParametersFromJSONSchema(schema);
  // Measures the combined schema as serialised, and a size equal to the bound still fits. The
  // reduced list below is not measured again, so it is returned whatever its size.
  if (mavrel::json::Marshal(tools::ParametersSchema(params)).size() <= max_bytes) return params;
  for (tools::ToolParameter& p : params) {
    p.schema = nullptr;
    p.items = nullptr;
    p.properties = nullptr;
  }
  return params;
}

std::shared_ptr<Adapter> Adapter::New(AdapterOptions options) {
  // The constructor is private, so std::make_shared cannot reach it. The adapter must be owned by
  // a shared pointer because Start calls shared_from_this.
  return std::shared_ptr<Adapter>(new Adapter(options));
}

// Harmless after an explicit Stop, which leaves the tables empty and so nothing to close.
Adapter::~Adapter() { (void)Stop(); }

// Failures are gathered rather than returned at once, so one bad server does not keep the next
// from starting. `records` becomes the error text, `statuses` the report on all servers given, and
// `refused` the payload. An error therefore does not mean that nothing runs.
Status Adapter::Start(const Context& ctx, const std::vector<ServerConfig>& servers,
                      tools::Registry* registry) {
  // Returns before the statuses are touched, so those of an earlier Start stay in place.
  if (registry == nullptr) return OK();
  std::vector<std::string> records;
  std::vector<ServerStatus> statuses;
  std::vector<ServerStatus> refused;
  // A server's failure: the record of the returned error and its own status, with what the
  // server said last on its standard error, which is where a server says why it stopped.
  auto failed = [&](std::string id, std::string record, std::string reason,
                    std::string stderr_tail = {}) {
    // The record takes its copy of the tail before the tail is moved into the status below.
    if (!stderr_tail.empty()) record += "; its standard error ended with:\n" + stderr_tail;
    records.push_back(std::move(record));
    statuses.push_back({.id = std::move(id),
                        .state = "failed",
                        .tool_count = 0,
                        .error = std::move(reason),
                        .stderr_tail = std::move(stderr_tail)});
    // Copies the finished status, since the arguments it was built from have been moved away.
    refused.push_back(statuses.back());
  };
  for (const ServerConfig& given : servers) {
    const std::string id = Trimmed(given.id);
    if (id.empty()) {
      failed("", "mcp server missing id", "mcp server missing id");
      continue;
    }
    std::string transport = Trimmed(given.transport);
    if (transport.empty()) transport = "stdio";
    if (!utf8::EqualFold(transport, "stdio")) {
      std::string reason = fmt::format("unsupported transport {}", given.transport);
      failed(id, fmt::format("{}: {}", id, reason), reason);
      continue;
    }
    ServerConfig cfg = given;
    cfg.id = id;
    Result<std::shared_ptr<Client>> client = Client::StartStdioClient(cfg);
    // No client exists in this case, so there is nothing to close and no standard error to quote.
    if (!client) {
      failed(id, fmt::format("{}: {}", id, client.error().message()), client.error().message());
      continue;
    }
    // A server that never answers must not hold up start-up or a reload.
    auto [hctx, cancel] = WithTimeout(ctx, options_.handshake_timeout);
    // MCP requires initialisation before any other request. Both steps share one deadline: with a
    // timeout of 10 seconds, a handshake that takes 7 leaves 3 for the tool list.
    if (Status st = (*client)->Initialize(hctx); !st) {
      (*client)->Close();
      std::string reason = fmt::format("initialize: {}", st.error().message());
      failed(id, fmt::format("{} {}", id, reason), reason, (*client)->StderrTail());
      continue;
    }
    Result<std::vector<MCPTool>> listed = (*client)->ListTools(hctx);
    cancel();
    if (!listed) {
      (*client)->Close();
      std::string reason = fmt::format("tools/list: {}", listed.error().message());
      failed(id, fmt::format("{} {}", id, reason), reason, (*client)->StderrTail());
      continue;
    }
    // Kept because the resize below hides that tools were cut off, which the refusal check at the
    // end of the loop has to know.
    const size_t listed_before_cap = listed->size();
    if (listed->size() > options_.max_tools_per_server) {
      records.push_back(fmt::format(
          "{} tools/list: {} tools, more than the {} a server may register ({}); the first {} are "
          "registered",
          id, listed->size(), options_.max_tools_per_server, kMaxToolsPerServerKey,
          options_.max_tools_per_server));
      listed->resize(options_.max_tools_per_server);
    }
    {
      std::unique_lock lock(mu_);
      // A repeated id, in this list or from an earlier Start, replaces the table entry. The old
      // client is closed here because Stop reaches just the clients still in the table.
      if (auto old = clients_.find(id); old != clients_.end()) old->second->Close();
      // Stored before any tool is registered, since a registered tool can be called at once and
      // CallTool looks its client up here.
      clients_[id] = *client;
    }
    ServerStatus status{.id = id, .state = "started", .tool_count = 0, .error = {}};
    for (const MCPTool& tool : *listed) {
      const std::string name = RegistryToolName(id, tool.name);
      {
        std::unique_lock lock(mu_);
        tools_[name] = ToolRef{.server_id = id, .tool = tool};
      }
      // Called without holding mu_, so a registry that calls back into the adapter cannot deadlock
      // on it.
      Status reg = registry->Register(std::make_shared<RegistryTool>(shared_from_this(), id, name, tool,
                                                                  options_.max_shown_schema_bytes));
      // A refused tool does not end the loop. Every refusal is recorded, while status.error keeps
      // just the last one.
      if (!reg) {
        // The name belongs to a tool of another source: it must not be unregistered on
        // our behalf later.
        std::unique_lock lock(mu_);
        tools_.erase(name);
        records.push_back(fmt::format("{} register {}: {}", id, tool.name, reg.error().message()));
        // The server runs; what it could not add is its last error.
        status.error = fmt::format("register {}: {}", tool.name, reg.error().message());
      }
    }
    {
      // Tools whose names fold into one count once, as the registry holds them.
      std::shared_lock lock(mu_);
      status.tool_count = std::ranges::count_if(tools_, [&](const auto& t) { return t.second.server_id == id; });
    }
    // A server can be running and still be reported as refused: with a cap of 100 and 120 tools
    // listed, its state is "started" but 20 tools are missing. The copy must come before the move
    // below.
    if (!status.error.empty() || listed->size() < listed_before_cap) refused.push_back(status);
    statuses.push_back(std::move(status));
  }
  {
    // Swapped in as a whole, so ServerStatuses shows the previous report until all servers have
    // been handled.
    std::unique_lock lock(mu_);
    statuses_ = std::move(statuses);
  }
  if (records.empty()) return OK();
  // The text joins the records, as in "a: unsupported transport http; b initialize: ...", while
  // the payload carries the same outcomes in structured form.
  return Fail(Error::WithPayload(fmt::format("{}", fmt::join(records, "; ")),
                                 ServerRefusals{.servers = std::move(refused)}));
}

std::vector<ServerStatus> Adapter::ServerStatuses() const {
  // Returns a copy made under the lock, so the caller's list does not change with a later Start or
  // Stop.
  std::shared_lock lock(mu_);
  return statuses_;
}

Status Adapter::Stop() {
  // The exclusive lock is held throughout, so a new call waits and then finds no client. A call
  // already past its lookup holds its own reference, which keeps the client object alive after the
  // table is cleared.
  std::unique_lock lock(mu_);
  for (auto& [id, client] : clients_) client->Close();
  clients_.clear();
  tools_.clear();
  statuses_.clear();
  return OK();
}

std::vector<std::string> Adapter::RegisteredToolNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, ref] : tools_) out.push_back(name);
  return out;
}

std::vector<pid_t> Adapter::ServerPIDs() const {
  std::shared_lock lock(mu_);
  std::vector<pid_t> out;
  for (const auto& [id, client] : clients_) out.push_back(client->pid());
  return out;
}

tools::ToolResult Adapter::CallTool(const Context& ctx, std::string_view server_id,
                                    std::string_view tool_name, const nlohmann::json& arguments) {
  // The client is copied out under the shared lock and called after its release, so a slow tool
  // does not block Start or Stop from taking the lock.
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mu_);
    if (auto it = clients_.find(std::string(server_id)); it != clients_.end()) client = it->second;
  }
  if (client == nullptr) return tools::Failed("mcp server not connected: " + std::string(server_id));
  return client->CallTool(ctx, tool_name, arguments);
}

tools::ToolResult CallAdapterTool(Adapter* adapter, const Context& ctx, std::string_view server_id,
                                  std::string_view tool_name, const nlohmann::json& arguments) {
  // Gives a caller without an adapter an ordinary failed result, in the same form as a call to a
  // server that is not connected.
  if (adapter == nullptr) return tools::Failed("mcp adapter unavailable");
  return adapter->CallTool(ctx, server_id, tool_name, arguments);
}

}  // namespace mavrel::mcpadapter
