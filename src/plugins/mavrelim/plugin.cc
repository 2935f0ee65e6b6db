// The plug-in object: manifest, settings, the state file and its legacy form, and the life cycle.
#include "src/plugins/mavrelim/plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/perception/perception_manager.h"
#include "src/perception/transmission_manager.h"
#include "src/platform/platform.h"

namespace mavrel::plugins::mavrelim {

using namespace ::mavrel::utf8;  // NOLINT

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// 16 MiB, or 16,777,216 bytes. ReadSmallFile checks the size on disk before reading, so an
// oversized state file, current or legacy, fails with an error instead of being loaded; a file of
// exactly this size is still accepted.
constexpr size_t kMaxStateBytes = 16 << 20;

// `def` is a json value, so one helper serves both text and boolean settings. Manifest adds extra
// keys such as "secret" and "format" to the returned object afterwards.
json SchemaEntry(const char* type, const char* description, bool required, json def) {
  return json{{"type", type}, {"description", description}, {"required", required},
              {"default", std::move(def)}};
}

// $NAME and ${NAME} replaced by the variable's value (empty when unset).
std::string ExpandEnv(std::string_view s) {
  // One pass from left to right: a substituted value goes straight to `out` and is not scanned
  // again, so a "$" inside a variable's value stays literal.
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (s[j] == '{') {
      size_t close = s.find('}', j);
      if (close == std::string_view::npos) {
        // Without a closing brace only the "$" is copied here, and the loop goes on with the brace
        // as plain text: "${A" comes out unchanged.
        out.push_back(s[i]);
        continue;
      }
      name = std::string(s.substr(j + 1, close - j - 1));
      i = close;
    } else {
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      // No name character follows the "$", as in "$/x", so the "$" is kept as ordinary text.
      if (j == i + 1) {
        out.push_back(s[i]);
        continue;
      }
      name = std::string(s.substr(i + 1, j - i - 1));
      // `i` is left on the last character of the name because the loop adds one. For "$HOME/x", j
      // stops at 5, the name is the four characters from 1, i becomes 4 and the next turn copies
      // the "/".
      i = j - 1;
    }
    if (const char* v = std::getenv(name.c_str())) out += v;
  }
  return out;
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise "~/x" would turn into "/x" at the root of the file
  // system.
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home);
}

// A relative path is resolved against the process's working directory. A caller that wants another
// base must prefix it first, as NormalizePath does with the Mavrel directory.
Result<std::string> AbsClean(const std::string& p) {
  std::string path = p;
  if (!path.starts_with("/")) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Fail(Error(ec.message()));
    path = cwd.string() + "/" + path;
  }
  return platform::CleanPath(path);
}

// Creates `dir` with its parents; only a directory made here gets `perms`.
Status MakeDir(const std::string& dir, fs::perms perms) {
  std::error_code ec;
  // This has to be asked before create_directories, after which a new directory and an old one
  // look alike. An existing directory keeps the mode its owner gave it, and parents made on the
  // way keep the default mode.
  bool existed = fs::exists(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) return Fail(Errorf("create directory {}: {}", dir, ec.message()));
  if (!existed) {
    fs::permissions(dir, perms, fs::perm_options::replace, ec);
    if (ec) return Fail(Errorf("set permissions of {}: {}", dir, ec.message()));
  }
  return OK();
}

// Three outcomes: an empty optional when the file does not exist, its text when it could be read,
// and an error for everything else. Callers rely on the difference, since a missing file means a
// first run but an unreadable one must not be taken for that.
Result<std::optional<std::string>> ReadSmallFile(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) return Fail(Errorf("stat {}: {}", path, ec.message()));
    return std::optional<std::string>();
  }
  auto size = fs::file_size(path, ec);
  if (ec) return Fail(Errorf("stat {}: {}", path, ec.message()));
  if (size > kMaxStateBytes) return Fail(Errorf("read {}: file larger than {} bytes", path, kMaxStateBytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot read", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::optional<std::string>(ss.str());
}

// The defaults describe a first run with nothing stored. `migrated` is set only when the data came
// from a legacy file, and makes Configure write it out in the current form at once.
struct LoadedState {
  uint64_t last_seq = 0;
  std::map<std::string, ConversationBinding> bindings;
  bool migrated = false;
};

// A missing or non-string member reads as empty text, so one odd field does not cost the whole
// binding.
std::string MemberText(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Missing and null both mean 0. A negative number, a fraction or a string is an error rather than
// 0, because starting over from 0 would lose the resume position without notice.
Result<uint64_t> SeqOf(const json& o) {
  auto it = o.find("last_seq");
  if (it == o.end() || it->is_null()) return uint64_t{0};
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return Fail(Errorf("last_seq: want unsigned integer, got {}", it->type_name()));
}

// Strict about structure and lenient about fields: a wrong container type fails the load, while a
// binding's text members fall back to empty. The map key, not the inner "conversation_id", decides
// under which id a binding is stored.
Result<LoadedState> ReadPluginState(const std::string& path) {
  LoadedState st;
  MAVREL_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadSmallFile(path));
  if (!text) return st;
  MAVREL_ASSIGN_OR_RETURN(json doc, ::mavrel::json::Parse(*text));
  if (!doc.is_object()) return Fail(Errorf("decode {}: want object", path));
  MAVREL_ASSIGN_OR_RETURN(st.last_seq, SeqOf(doc));
  auto b = doc.find("bindings");
  if (b != doc.end() && !b->is_null()) {
    if (!b->is_object()) return Fail(Errorf("decode {}: bindings: want object", path));
    for (const auto& [id, v] : b->items()) {
      if (!v.is_object()) return Fail(Errorf("decode {}: binding {}: want object", path, id));
      st.bindings[id] = ConversationBinding{.conversation_id = MemberText(v, "conversation_id"),
                                            .routing_key = MemberText(v, "routing_key"),
                                            .chain_id = MemberText(v, "chain_id"),
                                            .purpose = MemberText(v, "purpose")};
    }
  }
  return st;
}

// An existing current file settles the matter even when it cannot be parsed: the error is
// returned, and older legacy data does not take its place. Otherwise the first candidate that
// exists is used, and a broken one is an error, not a reason to try the next.
Result<LoadedState> ReadPluginStateWithLegacy(const std::string& path,
                                              const std::vector<std::string>& candidates) {
  std::error_code ec;
  if (fs::exists(path, ec)) return ReadPluginState(path);
  if (ec) return Fail(Errorf("stat {}: {}", path, ec.message()));
  for (const auto& cand : candidates) {
    MAVREL_ASSIGN_OR_RETURN(std::optional<std::string> text, ReadSmallFile(cand));
    if (!text) continue;
    auto legacy_err = [&](const Error& e) {
      return Error::Wrapped(fmt::format("read legacy Mavrel IM state {}: {}", cand, e.message()), e);
    };
    auto doc = ::mavrel::json::Parse(*text);
    if (!doc) return Fail(legacy_err(doc.error()));
    if (!doc->is_object()) return Fail(legacy_err(Error("want object")));
    LoadedState st;
    st.migrated = true;
    auto seq = SeqOf(*doc);
    if (!seq) return Fail(legacy_err(seq.error()));
    st.last_seq = *seq;
    json chains = doc->value("chain_bindings", json::object());
    json keys = doc->value("routing_keys", json::object());
    // A null "chain_bindings" passes as no bindings, but another non-object type is refused. Bad
    // "routing_keys" are merely dropped on the next line, since a binding can be kept without its
    // key.
    if (!chains.is_object() && !chains.is_null()) return Fail(legacy_err(Error("chain_bindings: want object")));
    if (!keys.is_object()) keys = json::object();
    if (chains.is_object()) {
      for (const auto& [raw_id, purpose] : chains.items()) {
        std::string id(TrimSpace(raw_id));
        if (id.empty()) continue;
        std::string key;
        // The lookup uses the id as it is spelled in the file, because both legacy maps are
        // searched by that spelling; only the stored id is trimmed. With " c1 " in both maps, the
        // key is found under " c1 " and the binding is saved under "c1".
        if (auto k = keys.find(raw_id); k != keys.end() && k->is_string()) key = k->get<std::string>();
        // The chain id is left empty because nothing is read for it from the legacy form.
        // Configure therefore adds no active conversation for such a binding.
        st.bindings[id] = ConversationBinding{
            .conversation_id = id,
            .routing_key = std::string(TrimSpace(key)),
            .chain_id = "",
            .purpose = purpose.is_string() ? std::string(TrimSpace(purpose.get<std::string>())) : ""};
      }
    }
    return st;
  }
  return LoadedState{};
}

}  // namespace

// ---- setting readers ----

namespace internal {

// Null and absent both give empty text. Other non-string values are formatted, so a number written
// without quotes still works as a text setting.
std::string StringValue(const json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return gofmt::FormatValue(*v);
}

// The default applies after trimming, so a setting of only spaces counts as not set.
std::string StringConfig(const json& settings, const char* key, std::string_view def) {
  const json* v = nullptr;
  if (settings.is_object()) {
    if (auto it = settings.find(key); it != settings.end()) v = &*it;
  }
  std::string s(TrimSpace(StringValue(v)));
  return s.empty() ? std::string(def) : s;
}

// The default covers a missing or null setting and types other than boolean and string. A string
// is always decided here: anything outside the list, "yes" included, is false even where the
// default is true.
bool BoolConfig(const json& settings, const char* key, bool def) {
  if (!settings.is_object()) return def;
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return def;
  std::string s(TrimSpace(it->get<std::string>()));
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  for (const char* t : kTrue) {
    if (s == t) return true;
  }
  return false;
}

// Reads a number from loosely typed JSON, with 0 for whatever cannot be read as one. A float loses
// its fraction: 3.9 gives 3.
int64_t Int64Value(const json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return static_cast<int64_t>(v->get<uint64_t>());
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  if (v->is_string()) {
    std::string s(TrimSpace(v->get<std::string>()));
    try {
      size_t used = 0;
      long long n = std::stoll(s, &used, 10);
      // The whole text must be consumed: "12x" stops after two of three characters and gives 0.
      // Empty or out-of-range text makes stoll throw, which also ends as 0.
      return used == s.size() ? n : 0;
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// The result is an object whatever comes in, so callers can look up keys without checking the type
// first.
json MapValue(const json* v) {
  if (v == nullptr) return json::object();
  if (v->is_object()) return *v;
  auto round = ::mavrel::json::Parse(::mavrel::json::Marshal(*v));
  if (round && round->is_object()) return *round;
  return json::object();
}

// Applying this twice changes nothing: "abc" becomes "mavrel-im:abc" and then stays so. An empty
// key stays empty and does not become a bare prefix.
std::string NormalizeRoutingKey(std::string_view key) {
  std::string k(TrimSpace(key));
  if (k.empty() || k.starts_with("mavrel-im:")) return k;
  return "mavrel-im:" + k;
}

// Compares text only and does not touch the disk. Backslashes are turned first, so
// "data\mavrel-im" matches too, while an absolute path to the same directory does not.
bool IsLegacyStateDir(std::string_view raw) {
  std::string s(TrimSpace(raw));
  std::replace(s.begin(), s.end(), '\\', '/');
  s = platform::CleanPath(s);
  return s == "data/mavrel-im" || s == "../../../data/mavrel-im";
}

namespace {
// Home, then the Mavrel directory, then cleaning. `what` opens each error text, so the message
// tells which setting failed.
Result<std::string> NormalizePath(std::string expanded, bool state_dir, const char* what) {
  if (expanded == "~" || expanded.starts_with("~/") || expanded.starts_with("~\\")) {
    auto home = HomeDir();
    if (!home) return Fail(Error::Wrapped(fmt::format("{}: {}", what, home.error().message()), home.error()));
    if (expanded == "~") {
      expanded = *home;
    } else {
      // Separators left at the front are stripped below, so "~//x" and "~/x" give the same path.
      // Only a state directory also has its inner backslashes turned: "~/a\b" becomes a/b under
      // home there, but keeps the backslash for other paths.
      std::string rest = expanded.substr(state_dir ? 2 : 1);
      size_t p = rest.find_first_not_of("/\\");
      rest = p == std::string::npos ? "" : rest.substr(p);
      if (state_dir) std::replace(rest.begin(), rest.end(), '\\', '/');
      expanded = *home + "/" + rest;
    }
  } else if (expanded.starts_with("~")) {
    // Forms such as "~bob/x" are refused; without this check they would be taken as a relative
    // path and create a directory literally named "~bob".
    return Fail(Errorf("{}: unsupported home path {}", what, gofmt::Quote(expanded)));
  }
  if (!expanded.starts_with("/")) expanded = platform::MavrelDir() + "/" + expanded;
  auto abs = AbsClean(expanded);
  if (!abs) return Fail(Error::Wrapped(fmt::format("{}: {}", what, abs.error().message()), abs.error()));
  return *abs;
}
}  // namespace

Result<std::string> NormalizeStateDir(std::string_view raw) {
  std::string s(TrimSpace(ExpandEnv(raw)));
  // The old relative location is redirected to the default directory. LegacyStateCandidates still
  // finds the file left there, because it is given the setting as written and not this result.
  if (s.empty() || IsLegacyStateDir(s)) s = kDefaultStateDir;
  return NormalizePath(std::move(s), true, "resolve Mavrel IM state directory");
}

Result<std::string> NormalizeMavrelPath(std::string_view raw, std::string_view def) {
  std::string s(TrimSpace(ExpandEnv(raw)));
  if (s.empty()) s = std::string(def);
  return NormalizePath(std::move(s), false, "resolve Mavrel path");
}

// The order is the priority: the old file name inside the new state directory first, then the old
// directory if the setting names it. With a working directory of /srv/app, "data/mavrel-im" adds
// /srv/app/data/mavrel-im/mavrel-im.json.
std::vector<std::string> LegacyStateCandidates(std::string_view raw, const std::string& state_dir) {
  std::vector<std::string> out = {platform::JoinPath({state_dir, "mavrel-im.json"})};
  std::string s(TrimSpace(ExpandEnv(raw)));
  if (!s.empty() && IsLegacyStateDir(s)) {
    std::string dir = s;
    std::replace(dir.begin(), dir.end(), '\\', '/');
    auto abs = AbsClean(dir);
    std::string cand = platform::JoinPath({abs ? *abs : platform::CleanPath(dir), "mavrel-im.json"});
    if (cand != out[0]) out.push_back(cand);
  }
  return out;
}

}  // namespace internal

// ---- the plug-in object ----

std::shared_ptr<Plugin> Plugin::NewInProcess(PluginOptions options) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, since
  // RegisterManagers and StartClient obtain pointers to the object from itself.
  return std::shared_ptr<Plugin>(new Plugin(std::move(options)));
}

Plugin::Plugin(PluginOptions options)
    : options_(std::move(options)), log_(logging::Logger().With("component", "plugin.mavrel-im")) {
  auto http = HttpClient::New({.total_timeout = std::chrono::seconds(30), .redirect_limit = 5});
  // A constructor cannot return a Status, so when the client cannot be built `http_` simply stays
  // null.
  if (http) http_ = std::move(*http);
}

Plugin::~Plugin() {
  // The hubs may be gone by now (the application drops them first): only our own work stops.
  {
    std::lock_guard life(lifecycle_mu_);
    (void)Unload(Context::Background());
  }
  std::vector<std::shared_ptr<Task>> rest;
  {
    std::unique_lock l(mu_);
    rest.swap(finished_tasks_);
  }
  for (auto& t : rest) {
    t->cancel();
    if (t->thread.joinable()) t->thread.join();
  }
}

// The defaults here repeat the fallbacks in Configure and must be changed together with them. The
// token is declared required, yet Configure accepts an empty one and StartClient then leaves the
// connection off.
json Plugin::Manifest() const {
  json secret = SchemaEntry("string", "Mavrel instance token issued by Mavrel IM Platform", true, "");
  secret["secret"] = true;
  json state_dir = SchemaEntry("string", "Mavrel IM 状态目录；相对路径基于 ~/.mavrel 解析", false,
                               kDefaultStateDir);
  state_dir["format"] = "directory";
  json download_dir = SchemaEntry(
      "string", "Mavrel IM 入站媒体下载目录；相对路径基于 ~/.mavrel 解析", false, kDefaultDownloadDir);
  download_dir["format"] = "directory";
  return json{
      {"id", kPluginID},
      {"name", "Mavrel IM"},
      {"version", "0.4.0"},
      {"description", "进程内 Mavrel IM 平台桥接、子链路由与 Agent 时间线同步"},
      {"author", "Mavrel"},
      {"type", "pt"},
      {"mode", "in_process"},
      {"trust", "builtin"},
      {"capabilities", {{"provides", {"platform.mavrel-im"}}}},
      {"config_schema",
       {{"im_base_url", SchemaEntry("string", "Mavrel IM Platform address", false, kDefaultBaseURL)},
        {"mavrel_token", secret},
        {"state_dir", state_dir},
        {"download_dir", download_dir},
        {"mirror_agent_timeline",
         SchemaEntry("boolean", "在绑定的 IM 会话顶部同步思考与工具活动状态", false, true)},
        {"mirror_thinking", SchemaEntry("boolean", "在会话顶部实时显示具体思考摘要", false, true)},
        {"mirror_tool_calls", SchemaEntry("boolean", "在会话顶部实时显示工具调用状态", false, true)},
        {"mirror_tool_results",
         SchemaEntry("boolean", "在会话顶部实时显示工具结果状态", false, true)}}},
      {"permissions", {"network", "filesystem", "events"}},
      {"supports_hot_reload", true},
  };
}

// Only stores the settings. Start takes a copy of them, so a change made while the plug-in runs
// takes effect after Stop and the next Start.
void Plugin::SetRuntimeConfig(const json& settings) {
  std::unique_lock l(mu_);
  runtime_cfg_ = settings.is_object() ? settings : json::object();
}

void Plugin::Wire(perception::PerceptionManager* perception,
                  perception::TransmissionManager* transmission) {
  std::shared_ptr<InProcessHost> host;
  bool started;
  {
    std::unique_lock l(mu_);
    perception_ = perception;
    transmission_ = transmission;
    host = in_process_host_;
    started = started_;
  }
  // The host is updated here because it may have been built before the hubs were known. A plug-in
  // that is already started registers now; otherwise Start does it.
  if (host) host->SetPerception(perception);
  if (started) RegisterManagers();
}

void Plugin::WireAgentRuntime(context::ChainManager* chains, spine::RoutingTable* routing,
                              ChildChainSpawner* spawner, spine::EventBus* events,
                              InProcessRuntimeCapabilities capabilities) {
  auto host = std::make_shared<InProcessHost>(chains, routing, spawner, events,
                                              std::move(capabilities), log_);
  std::unique_lock l(mu_);
  // Passes on the hub from an earlier Wire; a later Wire updates the host itself, so the two calls
  // can come in either order.
  host->SetPerception(perception_);
  in_process_host_ = host;
  host_ = host;
}

void Plugin::TEST_SetHost(std::shared_ptr<HostRuntime> host) {
  std::unique_lock l(mu_);
  host_ = std::move(host);
  // Null for a host of another type, and Wire then leaves that host alone.
  in_process_host_ = std::dynamic_pointer_cast<InProcessHost>(host_);
}

PluginConfig Plugin::config() const {
  std::shared_lock l(mu_);
  return config_;
}

std::map<std::string, ConversationBinding> Plugin::bindings() const {
  std::shared_lock l(mu_);
  return bindings_;
}

uint64_t Plugin::last_seq() const {
  std::shared_lock l(mu_);
  return last_seq_;
}

std::string Plugin::state_path() const {
  std::shared_lock l(mu_);
  return state_path_;
}

std::shared_ptr<HostRuntime> Plugin::Host() const {
  std::shared_lock l(mu_);
  return host_;
}

std::shared_ptr<IMClient> Plugin::Client() const {
  std::shared_lock l(mu_);
  return client_;
}

// Takes `mu_` through Host(), so it must not be called with that lock held. Without a host the
// event is dropped.
void Plugin::LogEvent(std::string_view level, std::string_view key, json fields) const {
  std::shared_ptr<HostRuntime> host = Host();
  if (!host) return;
  // A fresh context with its own five-second limit, so that an event can still be logged after the
  // caller's context has ended.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  host->Log(ctx, level, key, fields.is_object() ? fields : json::object());
  cancel();
}

Status Plugin::Start(const Context& ctx) {
  std::lock_guard life(lifecycle_mu_);
  json settings;
  std::shared_ptr<HostRuntime> host;
  {
    std::shared_lock l(mu_);
    // A second Start is a no-op. The flag is set by StartClient and cleared by StopClient, so it
    // is also true for a plug-in running without a token.
    if (started_) return OK();
    settings = runtime_cfg_;
    host = host_;
  }
  if (!host) return Fail("mavrel-im: agent runtime is not wired");
  // Load can fail halfway, with the timeline worker or the subscription already in place; Unload
  // takes back whatever exists. The hubs learn of the plug-in only after a full load, and before
  // the client begins to connect.
  if (Status st = Load(ctx, settings); !st) {
    (void)Unload(Context::Background());
    return st;
  }
  RegisterManagers();
  StartClient(ctx);
  return OK();
}

// The hubs drop the plug-in even when Unload fails, and that failure is still what the caller
// gets.
Status Plugin::Stop(const Context& ctx) {
  std::lock_guard life(lifecycle_mu_);
  Status st = Unload(ctx);
  UnregisterManagers();
  return st;
}

// The order matters: Configure installs the settings, client and bindings the later steps build
// on, and the worker starts before the subscription so that arriving events have a consumer. A
// failing step returns at once and leaves the cleanup to Start.
Status Plugin::Load(const Context& ctx, const json& settings) {
  MAVREL_RETURN_IF_ERROR(Configure(settings));
  StartTimelineWorker();
  MAVREL_RETURN_IF_ERROR(UpdateAgentSubscription(ctx));
  return RestoreBindings(ctx);
}

// Works on a plug-in that is loaded, half loaded or already unloaded, because each handle is moved
// out of its field and skipped when empty. Events are cut off first, then the worker is joined,
// then the client is stopped.
Status Plugin::Unload(const Context& ctx) {
  std::string sub;
  std::shared_ptr<Task> timeline;
  std::shared_ptr<HostRuntime> host;
  {
    std::unique_lock l(mu_);
    sub = std::move(agent_subscription_);
    // A moved-from string has an unspecified value; clearing it makes sure a second Unload sees no
    // subscription.
    agent_subscription_.clear();
    timeline = std::move(timeline_task_);
    host = host_;
  }
  if (!sub.empty() && host) host->UnsubscribeAgentEvents(ctx, sub);
  if (timeline) {
    timeline->cancel();
    // Joined without `mu_`, which the worker may need in order to finish.
    if (timeline->thread.joinable()) timeline->thread.join();
  }
  return StopClient();
}

// Everything that can fail on bad settings, paths or state files happens before the fields change,
// so such an error leaves the previous configuration in force.
Status Plugin::Configure(const json& settings) {
  PluginConfig cfg;
  cfg.base_url = internal::StringConfig(settings, "im_base_url", kDefaultBaseURL);
  cfg.token = internal::StringConfig(settings, "mavrel_token", "");
  std::string raw_state = internal::StringConfig(settings, "state_dir", kDefaultStateDir);
  std::string raw_download = internal::StringConfig(settings, "download_dir", kDefaultDownloadDir);
  cfg.mirror_timeline = internal::BoolConfig(settings, "mirror_agent_timeline", true);
  cfg.mirror_thinking = internal::BoolConfig(settings, "mirror_thinking", true);
  cfg.mirror_tool_calls = internal::BoolConfig(settings, "mirror_tool_calls", true);
  cfg.mirror_tool_results = internal::BoolConfig(settings, "mirror_tool_results", true);

  MAVREL_ASSIGN_OR_RETURN(cfg.state_dir, internal::NormalizeStateDir(raw_state));
  MAVREL_RETURN_IF_ERROR(MakeDir(cfg.state_dir, fs::perms(0755)));
  MAVREL_ASSIGN_OR_RETURN(cfg.download_dir,
                          internal::NormalizeMavrelPath(raw_download, kDefaultDownloadDir));
  MAVREL_RETURN_IF_ERROR(MakeDir(cfg.download_dir, fs::perms(0700)));
  std::string path = platform::JoinPath({cfg.state_dir, "state.json"});

  // The setting as the user gave it, without the default: an absent one stays empty and adds no
  // second legacy candidate.
  std::string raw_setting;
  if (settings.is_object()) {
    if (auto it = settings.find("state_dir"); it != settings.end()) {
      raw_setting = internal::StringValue(&*it);
    }
  }
  MAVREL_ASSIGN_OR_RETURN(
      LoadedState st,
      ReadPluginStateWithLegacy(path, internal::LegacyStateCandidates(raw_setting, cfg.state_dir)));

  std::shared_ptr<IMClient> client =
      options_.new_client ? options_.new_client(cfg.base_url, cfg.token)
                          : NewIMClient(cfg.base_url, cfg.token);
  if (client) {
    // Done before any connection attempt, so that the stream resumes after the stored position and
    // its first events already find their handlers.
    client->SetLastSeq(st.last_seq);
    RegisterIMHandlers(*client);
  }
  {
    // All fields change under one lock, so no reader sees the new client next to old bindings.
    std::unique_lock l(mu_);
    config_ = cfg;
    client_ = client;
    bindings_ = std::move(st.bindings);
    active_conversation_.clear();
    // Rebuilds the reverse map from chain to conversation. Bindings without a chain are skipped,
    // and if two share one, the last id in map order wins.
    for (const auto& [id, b] : bindings_) {
      if (!b.chain_id.empty()) active_conversation_[b.chain_id] = id;
    }
    conversation_types_.clear();
    self_actor_id_ = 0;
    last_seq_ = st.last_seq;
    state_path_ = path;
  }
  // Once state.json exists, legacy files are no longer looked at, so writing now makes the
  // migration a one-time step.
  if (st.migrated) MAVREL_RETURN_IF_ERROR(WriteState());
  return OK();
}

Status Plugin::WriteState() {
  // Held from the snapshot to the rename. Writers share one temporary file name, and without this
  // lock an older snapshot could also land on top of a newer one. `mu_` is taken inside it, so
  // callers must not hold `mu_`.
  std::lock_guard state(state_mu_);
  std::map<std::string, ConversationBinding> bindings;
  uint64_t seq;
  std::string path;
  {
    std::shared_lock l(mu_);
    bindings = bindings_;
    seq = last_seq_;
    path = state_path_;
  }
  // No path means Configure has not succeeded yet; there is nothing to save, and that is not an
  // error.
  if (path.empty()) return OK();
  nlohmann::ordered_json doc;
  doc["last_seq"] = seq;
  nlohmann::ordered_json b = nlohmann::ordered_json::object();
  for (const auto& [id, v] : bindings) {
    nlohmann::ordered_json one;
    one["conversation_id"] = v.conversation_id;
    one["routing_key"] = v.routing_key;
    one["chain_id"] = v.chain_id;
    one["purpose"] = v.purpose;
    b[id] = std::move(one);
  }
  doc["bindings"] = std::move(b);
  std::string text = ::mavrel::json::MarshalIndent(doc, "", "  ");
  // The temporary file sits beside the target, so the rename stays within one directory and
  // replaces the old file in a single step. A failed write leaves the old state untouched.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Fail(Errorf("write {}: cannot open", tmp));
    out << text;
    // Buffered data may only reach the disk on close, so the stream is checked again afterwards to
    // catch a full disk.
    out.close();
    if (!out) return Fail(Errorf("write {}: failed", tmp));
  }
  // The mode is narrowed before the rename, so the file does not appear under its final name with
  // wider access.
  if (::chmod(tmp.c_str(), 0600) != 0) return Fail(Errorf("chmod {}: failed", tmp));
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return Fail(Errorf("rename {}: {}", tmp, ec.message()));
  return OK();
}

void Plugin::OnEventReceived(const imsdk::EventEnvelope& ev, size_t) {
  std::unique_lock l(mu_);
  // Handlers run concurrently: the agent's own actor must be known before the messages that
  // follow "connected" are looked at, or its own words would come back to it.
  if (const auto* c = std::get_if<imsdk::ConnectedEvent>(&ev.data); c != nullptr && c->actor) {
    self_actor_id_ = c->actor->id;
  }
}

void Plugin::PersistLastSeq(uint64_t seq) {
  // Zero stands for no sequence: it cannot raise the mark, so the file is not rewritten.
  if (seq == 0) return;
  std::shared_ptr<IMClient> client;
  {
    std::unique_lock l(mu_);
    // Handlers may finish out of order: when 12 is done before 11, the mark stays at 12.
    last_seq_ = std::max(last_seq_, seq);
    client = client_;
  }
  if (client != nullptr) {
    // The client is asked without `mu_`, so another handler may raise the mark in between; hence
    // the second max. With seq 5 handled and 9 received, 9 is stored.
    if (const uint64_t received = client->LastSeq(); received > seq) {
      std::unique_lock l(mu_);
      last_seq_ = std::max(last_seq_, received);
    }
  }
  // A failed write is only logged. The mark stays in memory and goes out with the next successful
  // write.
  if (Status st = WriteState(); !st) {
    LogEvent("warn", "mavrel_im.state_write_failed", {{"error", st.error().message()}});
  }
}

void Plugin::RegisterManagers() {
  perception::PerceptionManager* p;
  perception::TransmissionManager* t;
  {
    std::shared_lock l(mu_);
    p = perception_;
    t = transmission_;
  }
  // The pointers are copied and the lock released before the hubs are called, so a hub that calls
  // back into the plug-in does not deadlock. A hub that was not wired is skipped.
  auto self = shared_from_this();
  if (p != nullptr) p->RegisterPlugin(self);
  if (t != nullptr) t->RegisterPlugin(self);
}

void Plugin::UnregisterManagers() {
  perception::PerceptionManager* p;
  perception::TransmissionManager* t;
  {
    std::shared_lock l(mu_);
    p = perception_;
    t = transmission_;
  }
  // Removal goes by platform name and needs no pointer to the plug-in itself.
  if (p != nullptr) p->UnregisterPlugin(kPlatform);
  if (t != nullptr) t->UnregisterPlugin(kPlatform);
}

void Plugin::StartClient(const Context& ctx) {
  std::shared_ptr<IMClient> client;
  std::string token;
  std::shared_ptr<Task> previous;
  auto task = std::make_shared<Task>();
  // Detached from the caller's cancellation: Start's context may end as soon as Start returns,
  // while connecting goes on until the task's own cancel is called.
  auto [task_ctx, cancel] = WithCancel(WithoutCancel(ctx));
  task->cancel = cancel;
  {
    std::unique_lock l(mu_);
    started_ = true;
    client = client_;
    token = config_.token;
    previous = std::move(connect_task_);
    // A leftover task is cancelled here but not joined, which would block under the lock.
    // StopClient collects it from `finished_tasks_` and joins it.
    if (previous) {
      previous->cancel();
      finished_tasks_.push_back(previous);
    }
    if (client && !token.empty()) connect_task_ = task;
  }
  if (!client || token.empty()) {
    LogEvent("warn", "mavrel_im.disabled", {{"reason", "mavrel_token is empty"}});
    return;
  }
  std::weak_ptr<Plugin> weak = weak_from_this();
  // The task is already visible in `connect_task_`, but its thread is not set yet. Start holds the
  // lifecycle lock throughout, and Stop and the destructor take the same lock, so they cannot see
  // it in between.
  task->thread = std::thread([weak, client, c = task_ctx] {
    RunGuarded("plugin.mavrel-im.connect", [&] {
      if (auto self = weak.lock()) self->ConnectWithRetry(c, client);
    });
  });
}

// Returns on the first success or when the context ends; there is no limit on attempts.
void Plugin::ConnectWithRetry(const Context& ctx, std::shared_ptr<IMClient> client) {
  std::chrono::nanoseconds delay = std::chrono::seconds(1);
  while (true) {
    Status st = client->Connect(ctx);
    if (st) {
      LogEvent("info", "mavrel_im.connected", json::object());
      return;
    }
    // Checked before logging, so a connection broken off by Stop is not reported as a failure.
    if (ctx.Done()) return;
    LogEvent("warn", "mavrel_im.connect_failed",
             {{"error", st.error().message()}, {"retry_in", gofmt::FormatDuration(delay)}});
    bool waited = options_.sleep ? options_.sleep(ctx, delay) : ctx.WaitFor(delay);
    if (!waited || ctx.Done()) return;
    // The test comes before the doubling, so the waits run 1, 2, 4, 8, 16 and 32 seconds and then
    // stay at 32.
    if (delay < std::chrono::seconds(30)) delay *= 2;
  }
}

Status Plugin::StopClient() {
  std::shared_ptr<Task> task;
  std::shared_ptr<IMClient> client;
  std::vector<std::shared_ptr<Task>> old;
  {
    std::unique_lock l(mu_);
    started_ = false;
    task = std::move(connect_task_);
    // Copied, not moved: the closed client stays in `client_` until the next Configure replaces
    // it.
    client = client_;
    old.swap(finished_tasks_);
  }
  if (task) old.push_back(task);
  for (auto& t : old) {
    t->cancel();
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
  }
  // Closed last, after the connect task has been cancelled and waited for, so that a retry does
  // not open the connection again.
  if (client) return client->Close();
  return OK();
}

}  // namespace mavrel::plugins::mavrelim
