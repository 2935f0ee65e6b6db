/*
 * Describes the settings to a client, judges new values for them and carries changed settings into
 * the running services. ConfigSchema walks the registered defaults and groups them by the part of
 * the key before its first dot. ValidateConfigFieldValue picks the checks for a key: a registered
 * setting goes through its rule, its list checks and its relation to other settings, while a free
 * setting goes through its own rule or the schema of its plug-in. The checks answer with an
 * optional text, where no text means no objection and the first objection ends the check.
 * ApplyRuntimeConfigChange reads the setting back from the config manager, so it has to run after
 * the new value is stored.
 */
#include "src/api/handlers/config_schema.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <soci/soci.h>

#include "src/base/duration.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/process.h"
#include "src/base/utf8.h"
#include "src/brain/brain.h"
#include "src/brain/time_zone.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/llm/default_routes.h"
#include "src/mcpadapter/adapter.h"
#include "src/models/llm.h"
#include "src/plugins/manager.h"
#include "src/plugins/manifest.h"
#include "src/tools/builtin.h"
#include "src/tools/registry.h"

namespace mavrel::handlers {

namespace {

using Json = nlohmann::ordered_json;

// The views point at string literals, which live as long as the program, so rows can be handed out
// by pointer.
struct ModuleRow {
  std::string_view module, title, description;
};

// A module without a row still works: ConfigModuleTitle makes a title from its name and
// ConfigModuleDescription returns an empty text, which ConfigSchema leaves out. "general", the
// group of keys without a module part, is such a case.
constexpr ModuleRow kModules[] = {
    {"applications", "Applications", "控制 应用运行时、语义搜索和实例生命周期。"},
    {"brain", "Brain", "控制主思考循环、运行状态、上下文压缩、记忆召回和子链行为。"},
    {"hook", "Hooks", "控制 钩子执行策略。"},
    {"llm", "LLM", "控制模型调用日志、裁剪和保留策略。"},
    {"mcp", "MCP", "控制外部 MCP server 的连接和工具注册。"},
    {"memory", "Memory", "控制情景记忆、认知记忆、学习任务、向量嵌入、Milvus 和重排。"},
    {"skill", "Skills", "控制 技能注入、shell 执行限制和运行态激活记录。"},
    {"spine", "Spine", "控制运行时协调组件的后端。当前仅支持进程内实现。"},
    {"tools", "Tools", "控制内置工具的启停、搜索/抓取后端和终端执行限制。"},
    {"vector_store", "Vector Store", "选择记忆向量索引的后端实现。"},
};

// Returns a pointer into the static table, so the caller does not own it, and null for a module
// without a row.
const ModuleRow* FindModule(std::string_view module) {
  for (const ModuleRow& r : kModules) {
    if (r.module == module) return &r;
  }
  return nullptr;
}

struct TitleRow {
  std::string_view key, title;
};

// Titles are looked up by the whole key. The four keys ending in ".brain_thinking" show why:
// ConfigFieldTitle falls back on the last part of the key, which would name all four "Brain
// Thinking".
constexpr TitleRow kTitles[] = {
    {"brain.llm_connect_timeout_seconds", "全局连接超时"},
    {"brain.llm_first_token_timeout_seconds", "全局首响应超时"},
    {"brain.llm_read_idle_timeout_seconds", "全局读取空闲超时"},
    {"brain.llm_total_timeout_seconds", "全局单模型总超时"},
    {"brain.llm_connect_timeout_seconds.brain_thinking", "大脑思考连接超时覆盖"},
    {"brain.llm_first_token_timeout_seconds.brain_thinking", "大脑思考首响应超时覆盖"},
    {"brain.llm_read_idle_timeout_seconds.brain_thinking", "大脑思考读取空闲超时覆盖"},
    {"brain.llm_total_timeout_seconds.brain_thinking", "大脑思考单模型总超时覆盖"},
    {"brain.tool_definitions_window_ratio", "MCP 工具定义占窗口比例"},
    {"brain.tools_offered_per_server", "每个 MCP 服务提供的工具数上限"},
    {"mcp.handshake_timeout_seconds", "握手超时（秒）"},
    {"mcp.max_tools_per_server", "每个服务注册的工具数上限"},
    {"mcp.max_shown_schema_bytes", "展示给模型的参数结构上限（字节）"},
    {"spine.node_cache_max_nodes", "节点缓存上限（节点数）"},
    {"brain.tool_result_visible_chars", "工具结果可见预算（字符）"},
    {"brain.tool_result_visible_ratio", "工具结果可见预算（窗口占比）"},
    {"brain.perception_visible_chars", "感知内容可见预算（字符）"},
    {"brain.perception_visible_ratio", "感知内容可见预算（窗口占比）"},
    {"brain.tool_error_visible_chars", "工具错误可见预算（字符）"},
};

// Being listed here removes a setting from ConfigSchema and nothing more. The validators do not
// look at this list, and ApplyRuntimeConfigChange still acts on brain.idle_chain_states.
constexpr std::string_view kHidden[] = {
    "brain.auto_recall.mode", "brain.idle_chain_states", "skill.active_chain_skills",
    "brain.child_chain_max_consecutive_errors", "brain.force_think_after_no_thinking_seconds"};

// Joins with single spaces inside brackets, so the values a and b read as "[a b]" in an error
// message.
std::string ListText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? " " : "") + values[i];
  return out + "]";
}

// Lets a client tell a secret that is set from one that is not without showing it: a set one gives
// the fixed mask, and null or blank text gives an empty string.
Json MaskedSecret(const nlohmann::json& value) {
  return HasSecretValue(value) ? Json(plugins::kSecretMask) : Json("");
}

// What keeps a text from being a setting's value: bytes that are not UTF-8, a NUL (a reader
// in C would see the text end there), or more than `max_chars` characters.
std::optional<std::string> TextError(std::string_view key, std::string_view text,
                                     size_t max_chars) {
  // The encoding is checked first because the character count below has a clear meaning for valid
  // UTF-8 alone.
  if (!utf8::ValidUTF8(text)) return fmt::format("{} must be valid UTF-8 text", key);
  if (text.find('\0') != std::string_view::npos) {
    return fmt::format("{} must not contain a NUL character", key);
  }
  // The limit counts characters, not bytes: two Chinese characters take six bytes in UTF-8 but
  // count as 2 here.
  if (const size_t n = utf8::RuneCount(text); n > max_chars) {
    return fmt::format("{} must be at most {} characters long (it has {})", key, max_chars, n);
  }
  return std::nullopt;
}

// Whether `text` reads as "scheme://host..." with a scheme from `schemes` (any scheme when
// empty), a non-empty host and no white space.
bool LooksLikeURL(std::string_view text, std::initializer_list<std::string_view> schemes) {
  // The loop variable is unsigned because std::isspace is undefined for negative values, which the
  // bytes of non-ASCII text would give where char is signed.
  for (unsigned char c : text) {
    if (std::isspace(c) || c < 0x20) return false;
  }
  const size_t sep = text.find("://");
  // A separator at position 0 means an empty scheme, and refusing it here keeps scheme[0] below on
  // a real character.
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme(text.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  // Checks and lower-cases the scheme in place through the reference, so "HTTPS" matches "https".
  // The entries of `schemes` must therefore be written in lower case.
  for (char& c : scheme) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    c = static_cast<char>(std::tolower(u));
  }
  if (schemes.size() > 0 && std::ranges::find(schemes, scheme) == schemes.end()) return false;
  std::string_view authority = text.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the user part, since a password may hold one too: "user:p@ss@host:80" leaves
  // "host:80".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    // An IPv6 address has colons of its own, so the host runs to the closing bracket: "[::1]:8080"
    // gives "[::1]". Without a closing bracket the host becomes empty and the text is refused.
    host = host.substr(0, host.find(']') == std::string_view::npos ? 0 : host.find(']') + 1);
  } else {
    // Without a colon, find returns npos and substr keeps the whole authority as the host.
    host = host.substr(0, host.find(':'));
  }
  return !host.empty() && host != "[]";
}

// What keeps `value` from being an address of `form`; an empty text leaves the address unset.
std::optional<std::string> URLError(std::string_view key, config::SettingForm form,
                                    const nlohmann::json& value) {
  // A value that is not a string gets no objection here, because the type is for RuleError to
  // judge before it calls this.
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = utf8::TrimSpace(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  switch (form) {
    case config::SettingForm::kHTTPURL:
      if (LooksLikeURL(text, {"http", "https"})) return std::nullopt;
      return fmt::format("{} must be an http or https URL, such as https://host/v1", key);
    case config::SettingForm::kProxyURL:
      if (LooksLikeURL(text, {})) return std::nullopt;
      return fmt::format("{} must be a proxy URL, such as http://host:port", key);
    case config::SettingForm::kMilvusAddress:
      // Without a scheme the client puts one in front.
      if (text.find("://") == std::string_view::npos) {
        if (LooksLikeURL(fmt::format("http://{}", text), {"http"})) return std::nullopt;
      } else if (LooksLikeURL(text, {"http", "https"})) {
        return std::nullopt;
      }
      return fmt::format("{} must be an http or https URL or host:port", key);
    default:
      return std::nullopt;
  }
}

// The member `name` of a JSON object, or the first whose name equals it without regard to case,
// as the server list is read.
const nlohmann::json* MemberFolded(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over one that differs in case, even if the other comes first in the
  // object.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (utf8::EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// A text that reads as a number, as the plug-ins read their numeric settings.
std::optional<double> NumberOf(const nlohmann::json& v) {
  // A JSON number is returned as it is; the parsing and the finite check below apply to text.
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string text(utf8::TrimSpace(v.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  double out = 0;
  // The whole text has to be used up, so "1e3" gives 1000 while "12px" gives nothing.
  // std::from_chars also reads "inf" and "nan", which is why the result must be finite as well.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) {
    return std::nullopt;
  }
  return out;
}

// Whether the server's program can be started: a name without "/" is looked up on PATH, as the
// start does; a path is taken under the server's working directory when it is relative.
std::optional<std::string> ProgramError(const mcpadapter::ServerConfig& s) {
  // Needs a command with at least one entry, which ServersError makes sure of before it calls
  // this.
  const std::string& program = s.command.front();
  if (program.find('/') == std::string::npos) {
    if (LookPath(program)) return std::nullopt;
    return fmt::format("program \"{}\": executable file not found in $PATH", program);
  }
  std::string path = program;
  // With the working directory "/srv/a" the program "bin/run" is looked for at "/srv/a/bin/run".
  // Without a working directory, a relative path is resolved against the current directory of this
  // process.
  if (!program.starts_with('/') && !utf8::TrimSpace(s.workdir).empty()) {
    path = s.workdir + "/" + program;
  }
  struct stat st;
  // The regular-file test is needed next to the access test, because a directory that may be
  // searched also passes X_OK.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0) {
    return std::nullopt;
  }
  return fmt::format("program \"{}\" is not an executable file", path);
}

// What keeps the server list from starting: text that is not a list of servers, a server
// without an id of its own, without a command or with a program that is not there, or a
// transport other than stdio.
std::optional<std::string> ServersError(std::string_view key, const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  Result<std::vector<mcpadapter::ServerConfig>> servers = mcpadapter::ServersFromJSON(text);
  if (!servers) return fmt::format("{}: {}", key, json::WithoutInputEcho(servers.error().message()));
  // Blank and repeated ids are dropped by the reader; count what was written.
  size_t written = 0;
  if (Result<nlohmann::json> v = mavrel::json::Parse(utf8::TrimSpace(text)); v) {
    // The list may be the whole document or sit under a "servers" member in any letter case. Both
    // shapes have to be counted, or a valid list would seem to have lost entries.
    const nlohmann::json* list = v->is_array() ? &*v : MemberFolded(*v, "servers");
    if (list != nullptr && list->is_array()) written = list->size();
  }
  // Three written entries of which two share an id come back as two servers, and 3 != 2 gives this
  // error.
  if (written != servers->size()) {
    return fmt::format("{}: every server needs an \"id\" of its own", key);
  }
  for (const mcpadapter::ServerConfig& s : *servers) {
    // This test has to come before ProgramError, which takes the first entry of the command
    // without looking whether there is one.
    if (s.command.empty() || utf8::TrimSpace(s.command.front()).empty()) {
      return fmt::format("{}: server \"{}\" has no \"command\" (the program and its arguments)",
                         key, s.id);
    }
    if (!utf8::EqualFold(utf8::TrimSpace(s.transport), "stdio")) {
      return fmt::format("{}: server \"{}\": unsupported transport \"{}\" (only stdio)", key, s.id,
                         s.transport);
    }
    if (auto bad = ProgramError(s)) return fmt::format("{}: server \"{}\": {}", key, s.id, *bad);
  }
  return std::nullopt;
}
}  // namespace

std::string ConfigModuleName(std::string_view key) {
  // This key has no dot, so without the special case it would be grouped under "general".
  if (key == "disable_hook_shell_execution") return "hook";
  size_t dot = key.find('.');
  // A leading dot is treated like a missing one, since the part before it would be an empty module
  // name.
  if (dot == std::string_view::npos || dot == 0) return "general";
  return std::string(key.substr(0, dot));
}

std::string ConfigModuleTitle(std::string_view module) {
  // The table wins. Otherwise the name itself is turned into words, so a module "web_push" would
  // be titled "Web Push".
  if (const ModuleRow* r = FindModule(module)) return std::string(r->title);
  std::string spaced(module);
  std::ranges::replace(spaced, '_', ' ');
  return TitleWords(spaced);
}

std::string ConfigModuleDescription(std::string_view module) {
  const ModuleRow* r = FindModule(module);
  return r ? std::string(r->description) : "";
}

std::string ConfigFieldTitle(std::string_view key) {
  for (const TitleRow& r : kTitles) {
    if (r.key == key) return std::string(r.title);
  }
  // Without a table entry the part after the last dot gives the title: "a.b.max_depth" becomes
  // "Max Depth". A key without a dot is used whole.
  size_t dot = key.rfind('.');
  std::string last(dot == std::string_view::npos ? key : key.substr(dot + 1));
  std::ranges::replace(last, '_', ' ');
  return TitleWords(last);
}

// Folds the spellings of registered types into the names the schema uses, with an empty type read
// as a string. Other names pass unchanged, and RuleError handles whatever is not a number,
// integer, string or boolean as JSON.
std::string NormalizeConfigValueType(std::string_view type) {
  if (type.empty()) return "string";
  if (type == "int" || type == "int64") return "integer";
  if (type == "bool") return "boolean";
  if (type == "float" || type == "float64") return "number";
  if (type == "object") return "json";
  return std::string(type);
}

std::string ConfigFieldFormat(std::string_view key, std::string_view registered_type) {
  // The two named keys get the large input box whatever their registered type; other settings get
  // it when their type is JSON.
  if (NormalizeConfigValueType(registered_type) == "json" || key == "mcp.servers_json" ||
      key == "brain.idle_condition_prompt") {
    return "textarea";
  }
  return "";
}

bool ConfigFieldHidden(std::string_view key) {
  for (std::string_view h : kHidden) {
    if (h == key) return true;
  }
  return false;
}

// Null and text of white space alone count as not set. Other JSON values count as set, including
// 0, false and an empty object.
bool HasSecretValue(const nlohmann::json& value) {
  if (value.is_null()) return false;
  if (value.is_string()) {
    for (unsigned char c : value.get<std::string>()) {
      if (!std::isspace(c)) return true;
    }
    return false;
  }
  return true;
}

// Splits at white space and joins the words with one space, so runs of spaces collapse. The first
// byte of a word is upper-cased and the rest is kept: "max llm calls" becomes "Max Llm Calls".
std::string TitleWords(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // White space at the end of the text leaves no further word; stopping here keeps an empty one
    // from being added.
    if (start == i) break;
    std::string word(text.substr(start, i - start));
    word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

namespace {

// The first rule of `def` that `value` breaks: its type, bounds, allowed values and form (the
// server list aside, which is checked against the programs it names).
std::optional<std::string> RuleError(std::string_view key, const config::ConfigDefault& def,
                                     const nlohmann::json& value) {
  // The type is settled first, because the steps after it read the value as that type. Allowed
  // values, time zone and address form follow, in that order.
  const config::SettingRule& rule = def.rule;
  const std::string type = NormalizeConfigValueType(def.value_type);
  if (type == "number" || type == "integer") {
    // The test for a number has to come first, since get<double> throws on a value that is not a
    // number.
    if (!value.is_number() || !std::isfinite(value.get<double>())) {
      return fmt::format("{} must be a finite number", key);
    }
    double v = value.get<double>();
    // What counts is the value, not how it is written: 3.0 passes as an integer and 3.5 does not.
    if (type == "integer" && std::trunc(v) != v) return fmt::format("{} must be an integer", key);
    // A bound of a count reads as the whole number it is.
    auto bound = [&](double b) {
      return type == "integer" ? fmt::format("{}", static_cast<int64_t>(b))
                               : gofmt::FormatFloatV(b);
    };
    // Both bounds are inclusive, and a bound that is not set does not limit the value.
    if (rule.minimum && v < *rule.minimum) {
      return fmt::format("{} must be greater than or equal to {}", key, bound(*rule.minimum));
    }
    if (rule.maximum && v > *rule.maximum) {
      return fmt::format("{} must be less than or equal to {}", key, bound(*rule.maximum));
    }
    // Seconds past the longest span the runtime waits cannot become a time limit; only where
    // 0 already means "no limit" does such a value mean the same.
    if (rule.seconds && !rule.past_range_is_no_limit && !SecondsFit(v)) {
      const double longest = std::chrono::duration<double>(kForever).count();
      // The sign tells at which end the value left the range, so the message can name the matching
      // limit.
      if (v > 0) {
        return fmt::format("{} must be less than or equal to {}", key,
                           gofmt::FormatFloatV(longest));
      }
      return fmt::format("{} must be greater than or equal to {}", key,
                         gofmt::FormatFloatV(-longest));
    }
  } else if (type == "string") {
    if (!value.is_string()) return fmt::format("{} must be a string", key);
    if (auto bad = TextError(key, value.get_ref<const std::string&>(), rule.max_chars)) {
      return bad;
    }
  } else if (type == "boolean") {
    if (!value.is_boolean()) return fmt::format("{} must be a boolean", key);
  } else {
    // The object shape is demanded by this form alone; under other forms a JSON setting may be a
    // list or a plain value.
    if (rule.form == config::SettingForm::kJSONObject && !value.is_object()) {
      return fmt::format("{} must be a JSON object", key);
    }
    // The limit applies to the value as serialized, counted in bytes, unlike the character limit
    // of text settings.
    if (const size_t n = mavrel::json::Marshal(value).size(); n > config::kMaxJSONBytes) {
      return fmt::format("{} must be at most {} bytes of JSON (it has {})", key,
                         config::kMaxJSONBytes, n);
    }
    // Every text inside is read as a text of its own.
    std::optional<std::string> bad;
    // A lambda cannot name itself, so it is passed in as `self` to recurse. The first objection is
    // kept in `bad`, and later calls return at once.
    auto walk = [&](auto&& self, const nlohmann::json& v) -> void {
      if (bad) return;
      if (v.is_string()) {
        bad = TextError(key, v.get_ref<const std::string&>(), config::kMaxJSONBytes);
      } else if (v.is_structured()) {
        for (auto it = v.begin(); it != v.end(); ++it) {
          // Member names are checked as well as values. The object test is needed because key() of
          // a JSON iterator throws for arrays.
          if (v.is_object()) {
            if ((bad = TextError(key, it.key(), config::kMaxJSONBytes))) return;
          }
          self(self, *it);
        }
      }
    };
    walk(walk, value);
    if (bad) return bad;
  }
  if (!rule.allowed.empty()) {
    // The comparison is made on the value's text form, so allowed values can be listed as text for
    // a setting that is not a string.
    std::string text = gofmt::FormatValue(value);
    if (std::ranges::find(rule.allowed, text) == rule.allowed.end()) {
      return fmt::format("{} must be one of {}", key, ListText(rule.allowed));
    }
  }
  if (rule.form == config::SettingForm::kTimeZone && value.is_string()) {
    const std::string& zone = value.get_ref<const std::string&>();
    // Asking for the zone's offset now serves as the test whether the zone exists; the offset
    // itself is not used.
    if (!brain::ZoneOffset(zone, std::chrono::system_clock::now())) {
      return fmt::format(
          "{} must be a zone name of the time-zone database, such as Asia/Shanghai or UTC", key);
    }
  }
  // Can be called for every form, as URLError has no objection to those that are not addresses.
  return URLError(key, rule.form, value);
}

// The names in a tool list that name no tool the runtime has: none of the registry's (built-in,
// chain, application and MCP tools alike), none already in the stored list, whose tools
// may be away for a while (an MCP server that is starting), and none of a server that
// mcp.servers_json configures ("mcp_<server>_<tool>"), whose tools are known once it runs.
std::optional<std::string> ToolListError(const Context& ctx, const AppDeps& deps,
                                         std::string_view key, const nlohmann::json& value) {
  // Without a registry there is nothing to compare names with, so the list passes.
  if (!value.is_string() || deps.tools == nullptr) return std::nullopt;
  std::set<std::string, std::less<>> known;
  for (const auto& [def, enabled] : deps.tools->ListAll()) known.insert(def.name);
  for (const std::string& name : deps.tools->DisabledNames()) known.insert(name);
  if (deps.config != nullptr) {
    // With "a,b" stored and the tool b away, "a,b" can be saved again, while "a,c" is refused if c
    // is unknown everywhere else.
    if (auto stored = deps.config->GetExplicitOK(ctx, key); stored && stored->is_string()) {
      for (std::string& name : tools::SplitConfigCSV(stored->get<std::string>())) {
        known.insert(std::move(name));
      }
    }
  }
  std::vector<std::string> server_prefixes;
  if (deps.config != nullptr) {
    // The servers come from the setting in force now. A new server therefore has to be saved
    // before the names under its prefix are accepted on that ground.
    const std::string servers = deps.config->GetString(ctx, mcpadapter::kServersJSONKey, "");
    if (auto parsed = mcpadapter::ServersFromJSON(servers)) {
      for (const mcpadapter::ServerConfig& server : mcpadapter::NormalizeServers(*parsed)) {
        // The id goes through SanitizeName before it is put in the prefix; an id it leaves as
        // "web" gives "mcp_web_".
        server_prefixes.push_back("mcp_" + mcpadapter::SanitizeName(server.id) + "_");
      }
    }
  }
  auto of_a_server = [&](std::string_view name) {
    return std::ranges::any_of(server_prefixes, [&](const std::string& prefix) {
      // The name has to be longer than the prefix, so "mcp_web_" with no tool name after it does
      // not count.
      return name.size() > prefix.size() && name.starts_with(prefix);
    });
  };
  std::vector<std::string> unknown;
  for (std::string& name : tools::SplitConfigCSV(value.get<std::string>())) {
    // A name that occurs twice in the list is reported once.
    if (!known.contains(name) && !of_a_server(name) &&
        std::ranges::find(unknown, name) == unknown.end()) {
      unknown.push_back(std::move(name));
    }
  }
  if (unknown.empty()) return std::nullopt;
  std::string names;
  for (const std::string& n : unknown) names += (names.empty() ? "\"" : ", \"") + n + "\"";
  return fmt::format("{}: no tool is named {}", key, names);
}

// Whether `purpose` is one the gateway is called with: a built-in one, one with a route of its
// own, or the multimodal tool's.
bool PurposeExists(const Context& ctx, const AppDeps& deps, std::string_view purpose) {
  // The checks that need no database come first, so a built-in purpose is accepted even when no
  // database is wired.
  if (std::ranges::find(llm::kBuiltinPurposes, purpose) != llm::kBuiltinPurposes.end()) return true;
  if (deps.config != nullptr &&
      deps.config->GetString(ctx, "tools.multimodal.purpose", "") == purpose) {
    return true;
  }
  if (deps.db == nullptr) return false;
  bool found = false;
  Status st = deps.db->With([&](soci::session& s) -> Status {
    // On a failed query the macro returns the error from the lambda, `found` stays false, and the
    // purpose counts as missing. One row is enough, since only its existence matters.
    MAVREL_ASSIGN_OR_RETURN(
        std::vector<models::LLMPurposeRoute> routes,
        models::List<models::LLMPurposeRoute>(
            s, {.where = "\"purpose\" = ?", .args = {std::string(purpose)}, .limit = 1}));
    found = !routes.empty();
    return OK();
  });
  return st && found;
}

// The schema entry of the setting `name` of plug-in `plugin`, or why there is none.
Result<nlohmann::json> PluginSettingEntry(const Context& ctx, const AppDeps& deps,
                                          std::string_view key, std::string_view plugin,
                                          std::string_view name) {
  // A missing plug-in manager is turned into a failure, so it ends in the same message as a
  // plug-in whose configuration cannot be read.
  Result<nlohmann::json> current = deps.plugins != nullptr
                                       ? deps.plugins->Config(ctx, std::string(plugin))
                                       : Result<nlohmann::json>(Fail("no plug-in manager"));
  if (!current) {
    return Fail(fmt::format("{} is not a known setting: no plug-in \"{}\" reads it", key, plugin));
  }
  // `schema` refers either into `current` or to this object without copying, so both have to stay
  // alive until the function returns.
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& schema =
      current->contains("config_schema") && (*current)["config_schema"].is_object()
          ? (*current)["config_schema"]
          : empty;
  auto entry = schema.find(std::string(name));
  if (entry == schema.end()) {
    std::string names;
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      names += (names.empty() ? "\"" : ", \"") + it.key() + "\"";
    }
    return Fail(
        fmt::format("{} is not a known setting: \"{}\" is not one of the settings of the "
                    "plug-in \"{}\" ({})",
                    key, name, plugin, names));
  }
  // An entry that is not an object is replaced by an empty one. Callers can then read members with
  // value(), which throws on anything but an object, and PluginSettingError finds no rule to
  // apply.
  return entry->is_object() ? *entry : nlohmann::json::object();
}

}  // namespace

std::optional<std::string> UnknownSettingError(const Context& ctx, const AppDeps& deps,
                                               std::string_view key) {
  // A registered key is known without further checks. Without a config manager nothing can be said
  // about the key, so there is no objection.
  if (deps.config == nullptr || deps.config->IsRegistered(key)) return std::nullopt;
  std::string_view member;
  // Fills `member` with the variable part of the key, which the cases below look up as a purpose
  // or as a setting of the plug-in.
  const config::FreeSetting* free = config::FindFreeSetting(key, &member);
  if (free == nullptr) return fmt::format("{} is not a known setting", key);
  switch (free->member) {
    case config::FreeMember::kNone:
      return std::nullopt;
    case config::FreeMember::kPurpose:
      if (PurposeExists(ctx, deps, member)) return std::nullopt;
      return fmt::format(
          "{} is not a known setting: \"{}\" is not a model purpose (a built-in one or one with "
          "a route)",
          key, member);
    case config::FreeMember::kPluginSetting: {
      Result<nlohmann::json> entry = PluginSettingEntry(ctx, deps, key, free->plugin, member);
      if (!entry) return entry.error().message();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool IsSecretSetting(const Context& ctx, const AppDeps& deps, std::string_view key) {
  // The prefix alone decides, before the manager is asked, so such keys count as secret even when
  // no config manager is wired.
  if (key.starts_with("secret.")) return true;
  if (deps.config == nullptr) return false;
  if (deps.config->IsSecret(key)) return true;
  std::string_view member;
  const config::FreeSetting* free = config::FindFreeSetting(key, &member);
  // For a registered key the manager's answer above is final. The plug-in's schema is asked just
  // for free keys that belong to a plug-in.
  if (free == nullptr || free->member != config::FreeMember::kPluginSetting ||
      deps.config->IsRegistered(key)) {
    return false;
  }
  Result<nlohmann::json> entry = PluginSettingEntry(ctx, deps, key, free->plugin, member);
  return entry && entry->value("secret", false) == true;
}

std::optional<std::string> ValidateConfigFieldValue(const Context& ctx, const AppDeps& deps,
                                                    std::string_view key,
                                                    const nlohmann::json& value) {
  if (deps.config == nullptr) return std::nullopt;
  // A registered setting is judged in steps: its own rule, then the lists that need programs on
  // disk or the tool registry, then its relation to other stored settings.
  if (std::optional<config::ConfigDefault> def = deps.config->DefaultOf(key)) {
    if (auto bad = RuleError(key, *def, value)) return bad;
    if (def->rule.form == config::SettingForm::kServerList) {
      if (auto bad = ServersError(key, value)) return bad;
    }
    if (def->rule.form == config::SettingForm::kToolList) {
      if (auto bad = ToolListError(ctx, deps, key, value)) return bad;
    }
    return ValidateRelatedConfigValues(ctx, deps, key, value);
  }
  std::string_view member;
  const config::FreeSetting* free = config::FindFreeSetting(key, &member);
  // A key that matches no setting gets no objection here; UnknownSettingError is the function that
  // reports it.
  if (free == nullptr) return std::nullopt;
  if (free->member == config::FreeMember::kPluginSetting) {
    Result<nlohmann::json> entry = PluginSettingEntry(ctx, deps, key, free->plugin, member);
    if (!entry) return entry.error().message();
    return PluginSettingError(key, *entry, value);
  }
  if (auto bad = RuleError(key, free->value, value)) {
    // A refusal text of the free setting replaces the detailed reason from RuleError.
    return free->refusal.empty() ? *bad : fmt::format("{}: {}", key, free->refusal);
  }
  return std::nullopt;
}

std::optional<std::string> PluginSettingError(std::string_view name, const nlohmann::json& entry,
                                              const nlohmann::json& v) {
  // Null passes whatever the declared type is, and an entry that is not an object has no rules to
  // break.
  if (v.is_null() || !entry.is_object()) return std::nullopt;
  const std::string type =
      entry.contains("type") && entry["type"].is_string() ? entry["type"].get<std::string>() : "";
  // As leniently as the plug-ins read them: a number may come as its text, a list as one
  // text of comma-separated entries.
  std::optional<double> number = NumberOf(v);
  // Starts as true so that a missing or unfamiliar type accepts the value, leaving just the checks
  // further down.
  bool fits = true;
  std::string_view want;
  if (type == "integer") {
    // The text "3.0" reads as 3 and fits, while "3.5" and "three" do not.
    fits = number && std::trunc(*number) == *number;
    want = "an integer";
  } else if (type == "number") {
    fits = number.has_value();
    want = "a number";
  } else if (type == "string") {
    // Numbers and booleans are accepted for a string setting too; lists and objects are not. The
    // length limit below applies to real strings.
    fits = !v.is_array() && !v.is_object();
    want = "a string";
    if (fits && v.is_string()) {
      if (auto bad =
              TextError(name, v.get_ref<const std::string&>(), config::kDefaultMaxTextChars)) {
        return bad;
      }
    }
  } else if (type == "boolean") {
    // As text, just the exact lower-case words count, so "True" is refused.
    fits = v.is_boolean() || (v.is_string() && (v == "true" || v == "false"));
    want = "a boolean";
  } else if (type == "array") {
    fits = v.is_array() || v.is_string();
    want = "a list";
  } else if (type == "object") {
    fits = v.is_object();
    want = "an object";
  }
  if (!fits) return fmt::format("{} must be {}", name, want);
  if (auto allowed = entry.find("enum");
      allowed != entry.end() && allowed->is_array() && !allowed->empty()) {
    // Value and choices are compared as text, so the number 5 matches a listed "5" and the other
    // way round.
    const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    bool listed = false;
    std::string list;
    for (const auto& a : *allowed) {
      const std::string one = a.is_string() ? a.get<std::string>() : a.dump();
      listed = listed || one == text;
      list += (list.empty() ? "" : " ") + one;
    }
    if (!listed) return fmt::format("{} must be one of [{}]", name, list);
  }
  // The bounds use the parsed number, so the text "12" is held to them just like the number 12.
  // The type test matters because a string setting may also hold text that reads as a number.
  if (number && (type == "integer" || type == "number")) {
    if (auto min = entry.find("minimum");
        min != entry.end() && min->is_number() && *number < min->get<double>()) {
      return fmt::format("{} must be greater than or equal to {}", name, min->dump());
    }
    if (auto max = entry.find("maximum");
        max != entry.end() && max->is_number() && *number > max->get<double>()) {
      return fmt::format("{} must be less than or equal to {}", name, max->dump());
    }
  }
  // An address the plug-in connects to: an http or https URL with a host; an empty text leaves
  // it unset.
  if (entry.value("format", "") == plugins::kURLSettingFormat && v.is_string()) {
    const std::string_view text = utf8::TrimSpace(v.get_ref<const std::string&>());
    if (!text.empty() && !LooksLikeURL(text, {"http", "https"})) {
      return fmt::format("{} must be an http or https URL, such as https://host/hook", name);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ValidateRelatedConfigValues(const Context& ctx, const AppDeps& deps,
                                                       std::string_view key,
                                                       const nlohmann::json& value) {
  // A value that is not a number has no relation to check here.
  if (deps.config == nullptr || !value.is_number()) return std::nullopt;
  double v = value.get<double>();
  config::Manager& cfg = *deps.config;
  // The new value is compared with the other ratio as it is stored now, so the order of two
  // changes matters. To go from 0.6 and 0.8 to 0.85 and 0.95, the hard limit has to be raised
  // first, because 0.85 >= 0.8 is refused. Equal ratios are refused as well.
  if (key == "brain.compression_trigger_ratio") {
    double hard = cfg.GetDeclaredFloat(ctx, "brain.compression_hard_limit_ratio");
    if (v >= hard) {
      return fmt::format("brain.compression_trigger_ratio must be less than hard_limit_ratio ({})",
                         gofmt::FormatFloatV(hard));
    }
  } else if (key == "brain.compression_hard_limit_ratio") {
    double trigger = cfg.GetDeclaredFloat(ctx, "brain.compression_trigger_ratio");
    if (v <= trigger) {
      return fmt::format(
          "brain.compression_hard_limit_ratio must be greater than trigger_ratio ({})",
          gofmt::FormatFloatV(trigger));
    }
  } else if (key.starts_with("memory.cognition.dedup.threshold_")) {
    // All three stored thresholds are read, then the one being changed is replaced by the new
    // value, so the check sees the set as it would be after the change.
    double reject = cfg.GetDeclaredFloat(ctx, "memory.cognition.dedup.threshold_reject");
    double merge = cfg.GetDeclaredFloat(ctx, "memory.cognition.dedup.threshold_merge");
    double similar = cfg.GetDeclaredFloat(ctx, "memory.cognition.dedup.threshold_similar");
    if (key == "memory.cognition.dedup.threshold_reject") {
      reject = v;
    } else if (key == "memory.cognition.dedup.threshold_merge") {
      merge = v;
    } else if (key == "memory.cognition.dedup.threshold_similar") {
      similar = v;
    } else {
      // Other keys may share the prefix; they take no part in this ordering.
      return std::nullopt;
    }
    // With reject 0.95, merge 0.85 and similar 0.7, a new merge of 0.97 is refused because it
    // exceeds reject. Equal values are allowed.
    if (merge > reject || similar > merge) {
      return "cognition dedup thresholds must satisfy reject >= merge >= similar";
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json ConfigSchema(const Context& ctx, const AppDeps& deps) {
  Json out;
  out["modules"] = Json::array();
  // Without a config manager the answer still has its "modules" member, as an empty list.
  if (deps.config == nullptr) return out;
  config::DefaultMap defaults = deps.config->Defaults();  // ordered by key
  std::map<std::string, nlohmann::json> current = deps.config->All(ctx);
  std::map<std::string, Json> modules;
  for (const auto& [key, def] : defaults) {
    if (ConfigFieldHidden(key)) continue;
    std::string name = ConfigModuleName(key);
    // The module's header is written when its first visible key turns up. Hidden keys are skipped
    // before this, so a module with nothing but hidden keys does not appear at all.
    auto [mod, created] = modules.try_emplace(name);
    if (created) {
      Json& m = mod->second;
      m["module"] = name;
      if (std::string t = ConfigModuleTitle(name); !t.empty()) m["title"] = t;
      if (std::string d = ConfigModuleDescription(name); !d.empty()) m["description"] = d;
      m["fields"] = Json::array();
    }
    Json f;
    f["key"] = key;
    f["type"] = NormalizeConfigValueType(def.value_type);
    if (std::string t = ConfigFieldTitle(key); !t.empty()) f["title"] = t;
    if (std::string d = ConfigFieldDescription(key); !d.empty()) f["description"] = d;
    f["required"] = false;
    f["secret"] = def.is_secret;
    f["default"] = def.is_secret ? MaskedSecret(def.value) : Json(def.value);
    if (!def.rule.allowed.empty()) f["enum"] = def.rule.allowed;
    if (def.rule.minimum) f["minimum"] = *def.rule.minimum;
    if (def.rule.maximum) f["maximum"] = *def.rule.maximum;
    if (def.rule.step) f["step"] = *def.rule.step;
    if (std::string fmt = ConfigFieldFormat(key, def.value_type); !fmt.empty()) f["format"] = fmt;
    auto cur = current.find(key);
    // A key without a current value shows its default, so "value" is present for each field.
    nlohmann::json value = cur != current.end() ? cur->second : def.value;
    // The current value has to be masked as well as the default above, or the schema would show
    // the secret itself.
    f["value"] = def.is_secret ? MaskedSecret(value) : Json(value);
    mod->second["fields"].push_back(std::move(f));
  }
  // std::map hands the modules over sorted by name. They are moved out, so `modules` must not be
  // read afterwards.
  for (auto& [name, m] : modules) out["modules"].push_back(std::move(m));
  return out;
}

Status ApplyRuntimeConfigChange(const Context& ctx, const AppDeps& deps, std::string_view key) {
  // A wired runtime takes over the whole change, and nothing below runs.
  if (deps.runtime != nullptr) return deps.runtime->ApplyConfigChange(ctx, key);
  // The reduced set, each only when its service is wired.
  if (deps.config == nullptr) return OK();
  config::Manager& cfg = *deps.config;
  // Pairs a setting with the module name that SetModule expects for it.
  static constexpr std::pair<std::string_view, const char*> kModuleKeys[] = {
      {"brain.maintenance_enabled", "maintenance"},
      {"memory.periodic_learning.episodic_enabled", "episodic_learning"},
      {"memory.periodic_learning.cognition_enabled", "cognition_learning"},
  };
  for (const auto& [module_key, module] : kModuleKeys) {
    if (key != module_key) continue;
    // The switch's own result is not an answer of the settings route.
    if (deps.brain != nullptr) (void)deps.brain->SetModule(module, cfg.GetBool(ctx, key, false));
    // A key from the table ends here even when no brain is wired.
    return OK();
  }
  if (key == "brain.enabled" && deps.brain != nullptr) {
    // An unset switch counts as on. Restart gets a background context instead of the caller's, so
    // the brain is not bound to the one call that changed the setting. A failed restart is the one
    // error this reduced set reports.
    if (cfg.GetBool(ctx, key, true)) {
      Result<bool> r = deps.brain->Restart(Context::Background());
      if (!r) return Fail(r.error());
    } else {
      deps.brain->Stop();
    }
  } else if (key == "brain.main_paused" && deps.brain != nullptr) {
    // Unlike brain.enabled, an unset value here counts as false, which resumes the main loop.
    if (cfg.GetBool(ctx, key, false)) {
      deps.brain->SetMainPaused(true);
    } else {
      deps.brain->ResumeMain(ctx);
    }
  } else if (key == "brain.idle_chain_states" && deps.brain != nullptr) {
    deps.brain->RestorePersistedIdleStates(ctx);
  } else if (key == "tools.disabled_tools" && deps.tools != nullptr) {
    // The full list is read back from the stored setting and handed over, not just the names that
    // changed.
    deps.tools->SetDisabled(tools::SplitConfigCSV(cfg.GetString(ctx, key, "")));
  }
  // A key with no immediate effect, or one whose service is not wired, also ends here as a
  // success.
  return OK();
}

}  // namespace mavrel::handlers
