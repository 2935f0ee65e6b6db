/*
 * Runs the WeChat bot as a long-lived loop that logs in by QR code when it has no token and
 * otherwise polls for messages and hands them on. Start builds the configuration and HTTP clients,
 * loads the state file, registers with the hubs and starts MainLoop, which calls EnsureLogin or
 * PollOnce until Stop cancels it. The token, update cursor and context tokens are guarded by mu_
 * and saved to the state file. Methods whose names end in Locked need mu_ held; network calls run
 * without it, on copies from TakeSnapshot.
 */
#include "src/plugins/wechat/plugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/task.h"
#include "src/base/utf8.h"
#include "src/plugins/rpc_pt.h"
#include "src/plugins/wechat/internal.h"
#include "src/plugins/wechat/qr.h"

namespace mavrel::plugins::wechat {

using nlohmann::json;
using nlohmann::ordered_json;
namespace pc = perception;

namespace {

// Key of "state.json" under which a configured token found expired is set aside.
constexpr char kExpiredSettingKey[] = "expired_setting_token_sha256";
constexpr auto kLoginDeadline = std::chrono::seconds(180);
constexpr auto kStatusInterval = std::chrono::milliseconds(1500);
// Wait before MainLoop looks again when it may not log in: auto_login is off, or the state file is
// still unread.
constexpr auto kNoLoginWait = std::chrono::seconds(2);
constexpr auto kStatusClientTimeout = std::chrono::seconds(45);
constexpr auto kDownloadClientTimeout = std::chrono::seconds(30);

// Gives a pointer into settings, or null when the key is absent or settings is no object; the
// converters below take null as the absent value. The pointer is valid only while settings is
// unchanged.
const json* Setting(const json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  if (it == settings.end()) return nullptr;
  return &*it;
}

std::string SettingText(const json& settings, const char* key) {
  return std::string(utf8::TrimSpace(internal::ToString(Setting(settings, key))));
}

json SettingSchema(const char* type, json def, std::string description) {
  return json{{"type", type}, {"description", std::move(description)}, {"required", false},
              {"default", std::move(def)}};
}

// Marks the failure of handing a message over, which says nothing about the session.
struct InboundFailure {};

}  // namespace

// ---- converters and small helpers ----

namespace internal {

std::string ToString(const json* v) {
  // A JSON null is the absent value.
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  return gofmt::FormatValue(*v);
}

bool ToBool(const json* v, bool fallback) {
  if (v == nullptr || v->is_null()) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  if (v->is_number_float()) return v->get<double>() != 0;  // NaN counts as true
  if (v->is_string()) {
    std::string t = utf8::ToLower(utf8::TrimSpace(v->get<std::string>()));
    if (t == "true" || t == "1" || t == "yes") return true;
    if (t == "false" || t == "0" || t == "no") return false;
  }
  return fallback;
}

std::optional<int64_t> AsInt(const json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Unsigned values come before the integer branch because is_number_integer accepts them too, and
  // a value above INT64_MAX would turn negative there.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Casting a double outside the int64 range is undefined; the bound sits just under 2^63, which
    // is about 9.223e18.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (v->is_string()) {
    std::string text(utf8::TrimSpace(v->get<std::string>()));
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return std::nullopt;
    return static_cast<int64_t>(n);
  }
  return std::nullopt;
}

int64_t ToInt(const json* v, int64_t fallback) { return AsInt(v).value_or(fallback); }

// Works on the message text, so it depends on the format PollOnce gives its errors: "getupdates
// ret=-14 errcode=0" matches. Other texts count when they speak of both a token and expiry, in
// either order and any letter case.
bool IsAuthExpired(const Error& err) {
  std::string t = utf8::ToLower(err.message());
  if (t.find("errcode=-14") != std::string::npos || t.find("ret=-14") != std::string::npos) {
    return true;
  }
  return t.find("token") != std::string::npos && t.find("expir") != std::string::npos;
}

// Draws a fresh 32-bit number for each request and returns base64 of its decimal text: the bytes
// 00 00 01 02 give 258 and then "MjU4". Without random bytes the number is 0.
std::string RandomWechatUIN() {
  Result<std::string> b = crypto::RandomBytes(4);
  if (!b || b->size() != 4) return crypto::Base64Encode("0");
  uint32_t n = 0;
  for (unsigned char c : *b) n = (n << 8) | c;
  return crypto::Base64Encode(std::to_string(n));
}

// Query-form escaping by bytes: unreserved characters stay, a space becomes "+" and the rest %XX,
// so "a b+/" gives "a+b%2B%2F". Base64 parameters need it, because a bare "+" would be read as a
// space.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string CutBody(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return utf8::CutBytes(text, max_bytes) + "...";
}

std::string MaskSecret(std::string text, std::string_view secret) {
  // An empty secret would match at every position and the loop would never end.
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) {
    text.replace(pos, secret.size(), kTokenMask);
    pos += sizeof(kTokenMask) - 1;
  }
  return text;
}

Result<std::shared_ptr<HttpClient>> NewClient(std::chrono::milliseconds total, size_t max_body) {
  MAVREL_ASSIGN_OR_RETURN(std::unique_ptr<HttpClient> c,
                          HttpClient::New({.total_timeout = total, .max_body_bytes = max_body}));
  return std::shared_ptr<HttpClient>(std::move(c));
}

// Walks dir segment by segment and creates what is missing: "/a/b/" tries "/a" and then "/a/b".
// Doubled and trailing slashes give empty segments, which are skipped. An empty dir stands for the
// current directory, as in JoinPath, and needs nothing.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return OK();
  std::string path;
  if (dir.front() == '/') path = "/";
  size_t start = 0;
  bool created_leaf = false;
  while (start <= dir.size()) {
    size_t slash = dir.find('/', start);
    std::string seg = dir.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!seg.empty()) {
      if (!path.empty() && path.back() != '/') path += "/";
      path += seg;
      // Intermediate directories are ordinary; the state directory itself is private.
      bool leaf = dir.find_first_not_of('/', slash == std::string::npos ? dir.size() : slash) ==
                  std::string::npos;
      if (::mkdir(path.c_str(), leaf ? 0700 : 0755) == 0) {
        created_leaf = leaf;
      } else if (errno != EEXIST) {
        return Fail(Errorf("mkdir {}: {}", path, std::strerror(errno)));
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // EEXIST also comes back when a plain file has the name, so the end result is checked once more.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("mkdir {}: not a directory", dir));
  }
  if (created_leaf) (void)::chmod(dir.c_str(), 0700);
  return OK();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // The mode given to open applies only to a file it creates, so the fchmod narrows a .tmp left
  // from an earlier run, and O_TRUNC empties it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", tmp, std::strerror(errno)));
  (void)::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Errorf("write {}: {}", tmp, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  // rename replaces the target in one step, so a reader of path sees the old or the new content,
  // not a mixture. If close fails, rename is not tried and the old file stays.
  if (::close(fd) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Errorf("write {}: {}", path, std::strerror(e)));
  }
  return OK();
}

Error BodyError(const Error& err, size_t limit) {
  if (HttpErrorKindOf(err) == HttpErrorKind::kBodyTooLarge) {
    return Error::Wrapped(fmt::format("{} (limit {} bytes)", err.message(), limit), err);
  }
  return err;
}

Status DoJSON(const Context& ctx, HttpClient& client, const HttpRequest& req,
              const std::function<Status(const json&)>& decode) {
  Result<HttpResponse> resp = client.Do(ctx, req);
  if (!resp) return Fail(BodyError(resp.error(), client.options().max_body_bytes));
  if (resp->status >= 400) {
    return Fail(Errorf("http {}: {}", resp->status, CutBody(resp->body, 300)));
  }
  // For a blank body decode is not called and the result is still OK, so whatever the caller meant
  // to fill keeps its initial value.
  if (!decode || utf8::TrimSpace(resp->body).empty()) return OK();
  Result<json> parsed = mavrel::json::Parse(resp->body);
  Status st = parsed ? decode(*parsed) : Status(Fail(parsed.error()));
  if (!st) {
    return Fail(Error::Wrapped(
        fmt::format("decode json: {} body={}", st.error().message(), CutBody(resp->body, 300)),
        st.error()));
  }
  return OK();
}

std::string APIURL(const std::string& base, std::string_view path) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return b + "/" + std::string(path);
}

Status APIPost(const Context& ctx, HttpClient& client, const std::string& token,
               std::string_view path, const RuntimeConfig& cfg, const ordered_json& body,
               const std::function<Status(const json&)>& decode) {
  HttpRequest req;
  req.method = "POST";
  req.url = APIURL(cfg.api_base, path);
  req.body = mavrel::json::Marshal(body);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("AuthorizationType", "ilink_bot_token");
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("X-WECHAT-UIN", RandomWechatUIN());
  req.headers.Set("iLink-App-ClientVersion", "1");
  Status st = DoJSON(ctx, client, req, decode);
  // A server may echo the request in its answer, and DoJSON quotes the answer, so the token is
  // masked out of the text. The error is rebuilt only when the token occurs in it.
  if (!st && !token.empty() && st.error().message().find(token) != std::string::npos) {
    return Fail(Error::Wrapped(MaskSecret(st.error().message(), token), st.error()));
  }
  return st;
}

ordered_json BaseInfo(const RuntimeConfig& cfg) {
  return ordered_json{{"channel_version", cfg.channel_version}};
}

}  // namespace internal

using internal::JoinPath;

// ---- manifest and configuration ----

json Manifest() {
  // The numeric defaults are repeated in BuildRuntimeConfig, so a change has to be made in both
  // places.
  json schema = {
      {"bot_token",
       SettingSchema("string", "", "微信 iLink bot_token（扫码确认后自动写入，也可手动配置）")},
      {"api_base", SettingSchema("string", kDefaultAPIBase,
                                 std::string("iLink API 基址（留空使用") + kDefaultAPIBase + "）")},
      {"state_dir", SettingSchema("string", kDefaultStateDir, "token / context_token / 二维码状态目录")},
      {"request_timeout_seconds",
       SettingSchema("integer", 60, "HTTP 请求超时秒数（<=0 回退默认 60）")},
      {"poll_timeout_seconds",
       SettingSchema("integer", 35, "getupdates 长轮询超时秒数（<=0 回退默认 35）")},
      {"polling_retry_base_seconds", SettingSchema("integer", 1, "轮询失败后重试基础退避秒数")},
      {"polling_retry_max_seconds", SettingSchema("integer", 30, "轮询失败后重试最大退避秒数")},
      {"auto_login", SettingSchema("boolean", true, "无 bot_token 时自动发起扫码登录")},
      {"qr_notify_platform",
       SettingSchema("string", "feishu", "把登录二维码推送到的已在线平台（如 feishu / telegram）")},
      {"qr_notify_chat_id",
       SettingSchema("string", "",
                     "接收登录二维码的 chat_id（例如飞书群 oc_xxx）；缺省为空，未配置则不推送二维码")},
      {"channel_version", SettingSchema("string", "1.0.3", "iLink base_info.channel_version")},
      {"bot_type", SettingSchema("string", "3", "get_bot_qrcode 的 bot_type 参数")},
  };
  schema["bot_token"]["secret"] = true;
  schema["state_dir"]["format"] = "directory";
  return json{
      {"id", kPluginID},
      {"name", kPluginID},
      {"version", "0.1.0"},
      {"description", "微信 iLink 感知与发送插件（内置扫码绑定，二维码可推送到其他在线通道）"},
      {"author", "Mavrel"},
      {"type", "pt"},
      {"mode", "managed"},
      {"transport", "stdio"},
      {"trust", "builtin"},
      {"capabilities",
       {{"wants", {"perception.emit", "transmission.send"}}, {"provides", {"platform.wechat"}}}},
      {"config_schema", std::move(schema)},
  };
}

// Blank text leaves the default that RuntimeConfig starts with, except for bot_token and
// qr_notify_chat_id, where empty means none is configured. Zero and negative numbers fall back to
// their defaults. No shared state is touched, so Start can call this without the lock.
RuntimeConfig BuildRuntimeConfig(const json& s) {
  RuntimeConfig cfg;
  cfg.bot_token = SettingText(s, "bot_token");
  if (std::string base = SettingText(s, "api_base"); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    cfg.api_base = base;
  }
  if (std::string dir = SettingText(s, "state_dir"); !dir.empty()) cfg.state_dir = dir;
  auto positive = [&](const char* key, int64_t def) {
    int64_t v = internal::ToInt(Setting(s, key), def);
    return v <= 0 ? def : v;
  };
  cfg.request_timeout = std::chrono::seconds(positive("request_timeout_seconds", 60));
  cfg.poll_timeout_sec = positive("poll_timeout_seconds", 35);
  cfg.retry_base = std::chrono::seconds(positive("polling_retry_base_seconds", 1));
  cfg.retry_max = std::chrono::seconds(positive("polling_retry_max_seconds", 30));
  // The maximum is raised, not the base lowered: base 60 and maximum 30 give 60 for both, and the
  // backoff in MainLoop then stays constant.
  if (cfg.retry_max < cfg.retry_base) cfg.retry_max = cfg.retry_base;
  if (const json* v = Setting(s, "auto_login")) cfg.auto_login = internal::ToBool(v, true);
  if (std::string p = SettingText(s, "qr_notify_platform"); !p.empty()) cfg.qr_notify_platform = p;
  cfg.qr_notify_chat_id = SettingText(s, "qr_notify_chat_id");
  if (std::string v = SettingText(s, "channel_version"); !v.empty()) cfg.channel_version = v;
  if (std::string v = SettingText(s, "bot_type"); !v.empty()) cfg.bot_type = v;
  return cfg;
}

// ---- life cycle ----

Plugin::Plugin(PluginOptions options)
    : options_(std::move(options)), log_(logging::Component("plugin.wechat")) {
  // Clients with default settings, so a call before Start finds one; if creation fails the pointer
  // stays null, and the callers test for that. download_client_ is made only here, since it
  // depends on no setting.
  if (auto c = internal::NewClient(cfg_.request_timeout, kMaxAPIAnswerBytes)) client_ = *c;
  if (auto c = internal::NewClient(kDownloadClientTimeout, kMaxMediaBytes)) download_client_ = *c;
}

// The object must be owned by a shared_ptr, because registration hands out shared_from_this.
std::shared_ptr<Plugin> Plugin::NewInProcess(PluginOptions options) {
  if (options.clock == nullptr) options.clock = Clock::Real();
  return std::shared_ptr<Plugin>(new Plugin(std::move(options)));
}

// A loop captures this as a bare pointer, so loops still running have to be joined before the
// members go. The list is moved out under mu_ but joined without it, since a running loop takes
// mu_ itself and could otherwise never finish.
Plugin::~Plugin() {
  std::vector<std::shared_ptr<LoopTask>> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    tasks.swap(tasks_);
    loop_.reset();
  }
  CancelAndJoinAll(std::move(tasks));
}

json Plugin::Manifest() const { return wechat::Manifest(); }

std::string Plugin::Platform() const { return kPlatform; }

// Only stored: the settings take effect at the next Start. Anything but an object counts as no
// settings.
void Plugin::SetRuntimeConfig(const json& settings) {
  std::lock_guard<std::mutex> l(mu_);
  runtime_cfg_ = settings.is_object() ? settings : json::object();
}

RuntimeConfig Plugin::CurrentConfig() const {
  std::lock_guard<std::mutex> l(mu_);
  return cfg_;
}

// True while the configured token is the one a poll found expired. Only digests are compared; a
// newly configured token has another digest and is used again.
bool Plugin::SettingTokenSetAsideLocked() const {
  return !expired_setting_token_.empty() && !cfg_.bot_token.empty() &&
         crypto::Sha256Hex(cfg_.bot_token) == expired_setting_token_;
}

// Order of precedence: bot_token_, then the configured token unless it is set aside. An empty
// result sends MainLoop to the login.
std::string Plugin::CurrentTokenLocked() const {
  if (!bot_token_.empty()) return bot_token_;
  if (SettingTokenSetAsideLocked()) return "";
  return cfg_.bot_token;
}

std::string Plugin::CurrentToken() const {
  std::lock_guard<std::mutex> l(mu_);
  return CurrentTokenLocked();
}

std::vector<std::string> Plugin::HeldSecrets() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  out.reserve(context_tokens_.size() + 2);
  // The token of a QR login, and a configured one (also known from the settings).
  for (const std::string* t : {&bot_token_, &cfg_.bot_token}) {
    if (!t->empty()) out.push_back(*t);
  }
  // The newest peers' tokens only: every redaction looks for each secret, and the peers are
  // as many as write to the bot. An older peer's token is still kept out of the model's view
  // by the state file being private.
  std::vector<std::pair<uint64_t, const std::string*>> peers;
  peers.reserve(context_tokens_.size());
  for (const auto& [peer, token] : context_tokens_) {
    auto it = token_recorded_.find(peer);
    if (!token.empty()) peers.emplace_back(it != token_recorded_.end() ? it->second : 0, &token);
  }
  const size_t keep = std::min(peers.size(), kMaxHeldPeerTokens);
  // Only the first keep places need an order: with record numbers 3, 9 and 5 and room for two, the
  // tokens of 9 and 5 are returned.
  std::partial_sort(peers.begin(), peers.begin() + static_cast<std::ptrdiff_t>(keep), peers.end(),
                    [](const auto& x, const auto& y) { return x.first > y.first; });
  for (size_t i = 0; i < keep; ++i) out.push_back(*peers[i].second);
  return out;
}

// The .tmp name is the one WritePrivateFile uses, which holds the same content while a save runs;
// the two must stay in step.
std::vector<std::string> Plugin::SecretFiles() const {
  std::lock_guard<std::mutex> l(mu_);
  const std::string path = JoinPath(cfg_.state_dir, kStateFile);
  return {path, path + ".tmp"};
}

std::string Plugin::UpdatesCursor() const {
  std::lock_guard<std::mutex> l(mu_);
  return get_updates_buf_;
}

std::map<std::string, std::string> Plugin::ContextTokens() const {
  std::lock_guard<std::mutex> l(mu_);
  return context_tokens_;
}

// Copies what a network call needs in one locked step, so configuration, token and clients fit
// together even if Start or a login changes the members meanwhile. The clients are shared and live
// at least as long as the copy.
Plugin::Snapshot Plugin::TakeSnapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return Snapshot{cfg_,         client_,      poll_client_,         status_client_,
                  perception_,  transmission_, CurrentTokenLocked(), started_};
}

// Takes mu_, so it must be called without it. Both tokens are masked because bot_token_ from a QR
// login may differ from the configured one.
std::string Plugin::Mask(std::string text) const {
  std::string token, setting;
  {
    std::lock_guard<std::mutex> l(mu_);
    token = bot_token_;
    setting = cfg_.bot_token;
  }
  return internal::MaskSecret(internal::MaskSecret(std::move(text), token), setting);
}

Status Plugin::RegisterManagersLocked() {
  // Both hubs hold one proxy per platform name; taking over a name another plug-in registered
  // would hand its chats to this bot, so a held name is refused.
  MAVREL_RETURN_IF_ERROR(RegisterPlatformProxy(perception_, transmission_, shared_from_this()));
  registered_ = perception_ != nullptr || transmission_ != nullptr;
  return OK();
}

// registered_ makes a repeated call do nothing. This has to run before perception_ and
// transmission_ change, since it uses them to reach the hubs that hold the registration.
void Plugin::UnregisterManagersLocked() {
  if (!registered_) return;
  registered_ = false;
  UnregisterPlatformProxy(perception_, transmission_, shared_from_this());
}

// Finished loops are dropped first; one that Stop timed out on stays in tasks_, so the destructor
// can still join it.
void Plugin::StartLoopLocked() {
  ReapFinished(&tasks_);
  condition_ = {};
  // The loop outlives the caller's handle: only Stop ends it.
  auto task = LoopTask::Start("plugin.wechat.mainLoop", [this](const Context& ctx) { MainLoop(ctx); });
  loop_ = task;
  tasks_.push_back(std::move(task));
}

// Swaps the hubs while the plug-in may be running: it leaves the old ones, and joins the new ones
// only if started; before that, Start does the registering. A name conflict is logged because
// there is no result to return it in.
void Plugin::Wire(pc::PerceptionManager* perception, pc::TransmissionManager* transmission) {
  std::lock_guard<std::mutex> l(mu_);
  UnregisterManagersLocked();
  perception_ = perception;
  transmission_ = transmission;
  if (!started_) return;
  if (Status st = RegisterManagersLocked(); !st) {
    log_.Warn("wechat.platform_conflict", {{"err", st.error()}});
    return;
  }
  if (loop_ == nullptr) StartLoopLocked();
}

// Can be called again while running: configuration, clients and state are renewed, and the loop
// goes on and picks them up with its next snapshot. The clients are built before the lock is taken
// and before a member is changed, so a failure there leaves the plug-in as it was.
Status Plugin::Start(const Context& ctx) {
  (void)ctx;
  json settings;
  {
    std::lock_guard<std::mutex> l(mu_);
    settings = runtime_cfg_;
  }
  RuntimeConfig cfg = BuildRuntimeConfig(settings);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  MAVREL_ASSIGN_OR_RETURN(auto client, internal::NewClient(ms(cfg.request_timeout), kMaxAPIAnswerBytes));
  // The poll client waits 10 seconds longer than the configured poll time, 45 at the default of
  // 35, which gives the server time to end an empty long poll before the client gives up.
  MAVREL_ASSIGN_OR_RETURN(
      auto poll_client,
      internal::NewClient(ms(std::chrono::seconds(cfg.poll_timeout_sec + 10)), kMaxAPIAnswerBytes));
  MAVREL_ASSIGN_OR_RETURN(auto status_client,
                          internal::NewClient(ms(kStatusClientTimeout), kMaxAPIAnswerBytes));
  bool fresh = false;
  bool has_token = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (perception_ != nullptr) {
      // Tested before the configuration is replaced, so a refusal here keeps the current one.
      // Finding this very object is fine: an earlier Start or Wire registered it.
      std::shared_ptr<pc::PTPluginProxy> held = perception_->Plugin(kPlatform);
      if (held != nullptr && held.get() != static_cast<const pc::PTPluginProxy*>(this)) {
        return Fail(Errorf("platform {} is already registered by another plugin", kPlatform));
      }
    }
    cfg_ = cfg;
    client_ = client;
    poll_client_ = poll_client;
    status_client_ = status_client;
    // A state file that fails to load does not stop the plug-in; state_unread_ and
    // state_unreadable_ decide what later saves do with it. The configured token is applied after
    // loading, so it replaces the saved one unless it is set aside.
    if (Status st = LoadStateLocked(); !st) {
      log_.Warn("wechat.state_load_failed", {{"err", st.error()}, {"kept", state_unread_}});
    }
    ApplySettingTokenLocked();
    if (!started_) {
      fresh = true;
      started_ = true;
    }
    MAVREL_RETURN_IF_ERROR(RegisterManagersLocked());
    if (loop_ == nullptr) StartLoopLocked();
    has_token = !CurrentTokenLocked().empty();
  }
  if (fresh) log_.Info("wechat.started", {{"api_base", cfg.api_base}, {"has_token", has_token}});
  return OK();
}

// Takes the loop out and saves under the lock, then waits without it, since the loop needs mu_ to
// reach its end. On a timeout the task is still in tasks_, for the destructor to join.
Status Plugin::Stop(const Context& ctx) {
  std::shared_ptr<LoopTask> task;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      UnregisterManagersLocked();
      return OK();
    }
    task = std::move(loop_);
    loop_.reset();
    started_ = false;
    UnregisterManagersLocked();
    (void)SaveStateLocked();
  }
  if (task != nullptr) {
    if (!task->CancelAndWait(ctx, options_.stop_timeout)) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail("wechat stop timeout");
    }
  }
  log_.Info("wechat.stopped");
  return OK();
}

plugins::RuntimeCondition Plugin::Condition() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!started_) return {};
  return condition_;
}

// Masking comes before the lock because Mask takes mu_ too. A null failure ends the streak of
// failures; each real one adds to it.
void Plugin::NoteCondition(std::string state, const Error* failure) {
  std::string text = failure != nullptr ? Mask(failure->message()) : std::string();
  std::lock_guard<std::mutex> l(mu_);
  if (failure != nullptr) {
    condition_.last_error = std::move(text);
    ++condition_.failures;
  } else {
    condition_.last_error.clear();
    condition_.failures = 0;
  }
  condition_.state = std::move(state);
}

bool Plugin::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (options_.sleep) return options_.sleep(ctx, d);
  return ctx.WaitFor(std::chrono::duration_cast<Context::Duration>(d));
}

// ---- state file ----

void Plugin::ApplySettingTokenLocked() {
  if (cfg_.bot_token.empty()) return;
  // A setting that still names the token a poll found expired does not override.
  if (SettingTokenSetAsideLocked()) return;
  // A configured token replaces whatever a QR login or the state file left in bot_token_, and
  // clearing the digest ends an earlier set-aside.
  bot_token_ = cfg_.bot_token;
  expired_setting_token_.clear();
}

// Separates two kinds of failure. With state_unread_ nothing is known about the content, and saves
// are held until a retry succeeds. With state_unreadable_ the content is unusable, so the next
// save renames the file aside and writes a new one. Values are parsed into locals first, so a bad
// file changes none of the members it would fill.
Status Plugin::LoadStateLocked() {
  MAVREL_RETURN_IF_ERROR(internal::MakeDirs(cfg_.state_dir));
  const std::string path = JoinPath(cfg_.state_dir, kStateFile);
  // Never blocks (a FIFO in its place) and never reads past the bound.
  Result<RegularFile> file = ReadRegularFile(Context::Background(), path, options_.max_state_bytes);
  if (!file) {
    const FileReadFailure* why = file.error().As<FileReadFailure>();
    if (why != nullptr && why->kind == FileReadFailure::Kind::kOpen && why->err == ENOENT) {
      state_unread_ = false;
      return OK();
    }
    if (why != nullptr && why->kind == FileReadFailure::Kind::kTooLarge) {
      // Read up to its bound, which no file this plug-in writes passes: invalid.
      state_unread_ = false;
      state_unreadable_ = true;
    } else {
      // Says nothing about what the file holds.
      state_unread_ = true;
    }
    return Fail(file.error());
  }
  state_unread_ = false;
  const std::string& text = file->bytes;
  // Ordered: the peers stand oldest first, as SaveStateLocked writes them.
  Result<ordered_json> parsed = mavrel::json::ParseOrdered(text);
  if (!parsed || !parsed->is_object()) state_unreadable_ = true;
  if (!parsed) return Fail(parsed.error());
  const ordered_json& st = *parsed;
  if (!st.is_object()) return Fail(Errorf("parse {}: not an object", path));
  auto text_of = [&](const char* key, std::string* out) -> Status {
    auto it = st.find(key);
    if (it == st.end() || it->is_null()) return OK();
    if (!it->is_string()) return Fail(Errorf("parse {}: {} is not a string", path, key));
    *out = it->get<std::string>();
    return OK();
  };
  std::string token, cursor, set_aside;
  // A file that holds the wrong types is not overwritten either.
  auto unreadable = [&](Status s) {
    if (!s) state_unreadable_ = true;
    return s;
  };
  MAVREL_RETURN_IF_ERROR(unreadable(text_of("bot_token", &token)));
  MAVREL_RETURN_IF_ERROR(unreadable(text_of("get_updates_buf", &cursor)));
  MAVREL_RETURN_IF_ERROR(unreadable(text_of(kExpiredSettingKey, &set_aside)));
  std::optional<std::vector<std::pair<std::string, std::string>>> tokens;
  if (auto it = st.find("context_tokens"); it != st.end() && !it->is_null()) {
    if (!it->is_object()) {
      return unreadable(Fail(Errorf("parse {}: context_tokens is not an object", path)));
    }
    // The optional tells a missing context_tokens key, which keeps what is in memory, from an
    // empty object, which clears it.
    tokens.emplace();
    for (const auto& [peer, value] : it->items()) {
      if (!value.is_string()) {
        return unreadable(Fail(Errorf("parse {}: context token of {} is not a string", path, peer)));
      }
      tokens->emplace_back(peer, value.get<std::string>());
    }
  }
  // From here on the content is known to be good, and the members are replaced together. A blank
  // bot_token in the file keeps the one in memory; cursor and digest are taken even when empty.
  state_unreadable_ = false;
  if (std::string t(utf8::TrimSpace(token)); !t.empty()) bot_token_ = t;
  get_updates_buf_ = cursor;
  expired_setting_token_ = set_aside;
  if (tokens) {
    context_tokens_.clear();
    token_recorded_.clear();
    // Recording in file order numbers the peers oldest first, so their order survives a restart.
    for (const auto& [peer, value] : *tokens) SetContextTokenLocked(peer, value);
  }
  return OK();
}

// The counter only grows, so a higher number means a later record; recording a known peer again
// makes it the newest.
void Plugin::SetContextTokenLocked(const std::string& peer, const std::string& token) {
  context_tokens_[peer] = token;
  token_recorded_[peer] = ++token_counter_;
}

// Reads the file again when earlier attempts said nothing about its content, and merges it with
// what was learnt since. Returns true when saving may go on, even if the file turned out invalid,
// which state_unreadable_ then covers.
bool Plugin::RetryStateLoadLocked() {
  if (!state_unread_) return true;
  const std::string token = bot_token_;
  const std::string cursor = get_updates_buf_;
  const std::string expired = expired_setting_token_;
  std::vector<std::pair<uint64_t, std::string>> peers;  // oldest first, as recorded
  for (const auto& [peer, tok] : context_tokens_) {
    auto it = token_recorded_.find(peer);
    peers.emplace_back(it != token_recorded_.end() ? it->second : 0, peer);
  }
  std::sort(peers.begin(), peers.end());
  std::vector<std::pair<std::string, std::string>> learnt;
  for (const auto& [at, peer] : peers) learnt.emplace_back(peer, context_tokens_.at(peer));
  Status st = LoadStateLocked();
  if (state_unread_) {
    // Tried again before every save and login: told once for as long as it stays unread.
    if (!state_unread_warned_) {
      state_unread_warned_ = true;
      log_.Warn("wechat.state_still_unread", {{"err", st.error()}, {"saves_held", true}});
    }
    return false;
  }
  state_unread_warned_ = false;
  if (!st) log_.Warn("wechat.state_load_failed", {{"err", st.error()}, {"kept", false}});
  // In the merge a bot token from the file wins over the one in memory, and a configured token
  // over both. Cursor, digest and context tokens go the other way, as what was learnt in this run
  // is newer. The digest is restored before ApplySettingTokenLocked, which would otherwise bring
  // the expired token back.
  if (bot_token_.empty()) bot_token_ = token;
  if (!expired.empty()) expired_setting_token_ = expired;
  ApplySettingTokenLocked();
  if (!cursor.empty()) get_updates_buf_ = cursor;
  // Recorded after the file's peers and in their old order, so they count as newer when a save has
  // to drop some.
  for (const auto& [peer, tok] : learnt) SetContextTokenLocked(peer, tok);
  log_.Info("wechat.state_loaded", {{"has_token", !CurrentTokenLocked().empty()}});
  return true;
}

// kReadNow tells MainLoop that a token may just have appeared, so it looks again instead of
// starting a login.
Plugin::StateRead Plugin::ReadStateIfUnread() {
  std::lock_guard<std::mutex> l(mu_);
  if (!state_unread_) return StateRead::kRead;
  return RetryStateLoadLocked() ? StateRead::kReadNow : StateRead::kUnread;
}

// Runs in a fixed order: read a file still unread, render the state within the size bound, move an
// invalid file aside, then write. A failure before the last step leaves the content on disk as it
// was found.
Status Plugin::SaveStateLocked() {
  // What could not be read is not written over: it may hold the bot token.
  if (!RetryStateLoadLocked()) return Fail("state file could not be read; it is kept as it is");
  MAVREL_RETURN_IF_ERROR(internal::MakeDirs(cfg_.state_dir));
  const std::string path = JoinPath(cfg_.state_dir, kStateFile);
  // The peers oldest first (a peer never recorded counts as oldest).
  std::vector<std::pair<uint64_t, std::string>> peers;
  peers.reserve(context_tokens_.size());
  for (const auto& [peer, token] : context_tokens_) {
    auto it = token_recorded_.find(peer);
    peers.emplace_back(it != token_recorded_.end() ? it->second : 0, peer);
  }
  std::sort(peers.begin(), peers.end());
  auto render = [&](size_t first_peer) {
    ordered_json st = ordered_json::object();
    if (!bot_token_.empty()) st["bot_token"] = bot_token_;
    if (!get_updates_buf_.empty()) st["get_updates_buf"] = get_updates_buf_;
    if (first_peer < peers.size()) {
      ordered_json tokens = ordered_json::object();
      for (size_t i = first_peer; i < peers.size(); ++i) {
        tokens[peers[i].second] = context_tokens_.at(peers[i].second);
      }
      st["context_tokens"] = std::move(tokens);
    }
    if (!expired_setting_token_.empty()) st[kExpiredSettingKey] = expired_setting_token_;
    st["updated_at"] = gofmt::FormatRFC3339Nano(options_.clock->Now(), false);
    return mavrel::json::MarshalIndent(st, "", "  ") + "\n";
  };
  // A file past the bound would not be read at the next start, and the bot token with it: the
  // oldest peers' tokens go until it fits.
  size_t first = 0;
  std::string text = render(first);
  while (text.size() > options_.max_state_bytes && first < peers.size()) {
    // Drops an eighth of the remaining peers per round, at least one, so few renderings are
    // needed: 100 peers go to 88, 77 and 68, while fewer than 16 go one at a time.
    first += std::max<size_t>(1, (peers.size() - first) / 8);
    first = std::min(first, peers.size());
    text = render(first);
  }
  // Even without peers the text may be too long, for example because of a long cursor; then
  // nothing is written and the peers stay in memory.
  if (text.size() > options_.max_state_bytes) {
    return Fail(Errorf("state file would hold {} bytes, more than {}", text.size(),
                       options_.max_state_bytes));
  }
  // The dropped peers leave memory too, so the next save does not render and drop them again.
  // SendMessage refuses a reply to such a peer until a context token is recorded for it again.
  if (first > 0) {
    for (size_t i = 0; i < first; ++i) {
      context_tokens_.erase(peers[i].second);
      token_recorded_.erase(peers[i].second);
    }
    log_.Warn("wechat.context_tokens_dropped", {{"peers", first}, {"kept", peers.size() - first}});
  }
  if (state_unreadable_) {
    // What could not be read is kept beside the new file, never overwritten.
    const std::string aside = path + ".unreadable-" +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 options_.clock->Now().time_since_epoch())
                                                 .count());
    // A file that is already gone needs no moving, hence ENOENT passes. Another failure stops the
    // save before the old content could be replaced.
    if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return Fail(Errorf("move unreadable state file aside: {}", std::strerror(errno)));
    }
    log_.Warn("wechat.state_set_aside", {{"path", aside}});
    state_unreadable_ = false;
  }
  return internal::WritePrivateFile(path, text);
}

// ---- login ----

Result<QRCodeResponse> Plugin::GetBotQRCode(const Context& ctx, const Snapshot& snap) {
  HttpRequest req;
  req.method = "GET";
  req.url = internal::APIURL(snap.cfg.api_base, "ilink/bot/get_bot_qrcode") +
            "?bot_type=" + internal::QueryEscape(snap.cfg.bot_type);
  req.headers.Set("iLink-App-ClientVersion", "1");
  QRCodeResponse qr;
  MAVREL_RETURN_IF_ERROR(internal::DoJSON(ctx, *snap.client, req, [&](const json& v) -> Status {
    MAVREL_ASSIGN_OR_RETURN(qr, DecodeQRCodeResponse(v));
    return OK();
  }));
  // An answer with ret 0 but no code is a failure as well, since EnsureLogin could not ask for its
  // status.
  if (qr.ret != 0 || utf8::TrimSpace(qr.qrcode).empty()) {
    return Fail(Errorf("get_bot_qrcode failed: ret={} errmsg={}", qr.ret, qr.errmsg));
  }
  return qr;
}

Result<QRStatusResponse> Plugin::GetQRCodeStatus(const Context& ctx, const Snapshot& snap,
                                                 const std::string& qrcode) {
  HttpRequest req;
  req.method = "GET";
  req.url = internal::APIURL(snap.cfg.api_base, "ilink/bot/get_qrcode_status") +
            "?qrcode=" + internal::QueryEscape(qrcode);
  req.headers.Set("iLink-App-ClientVersion", "1");
  QRStatusResponse st;
  HttpClient& client = snap.status_client != nullptr ? *snap.status_client : *snap.client;
  MAVREL_RETURN_IF_ERROR(internal::DoJSON(ctx, client, req, [&](const json& v) -> Status {
    MAVREL_ASSIGN_OR_RETURN(st, DecodeQRStatusResponse(v));
    return OK();
  }));
  // A status text outweighs ret: when one is present the answer is passed on and EnsureLogin
  // judges it.
  if (st.ret != 0 && utf8::TrimSpace(st.status).empty()) {
    return Fail(Errorf("get_qrcode_status failed: ret={} errmsg={}", st.ret, st.errmsg));
  }
  return st;
}

// Leaves the code in the state directory as JSON and as a picture. A failed JSON write ends the
// call, while a failed picture is only logged. The picture encodes qrcode_img_content when that is
// given, else the bare code.
Status Plugin::PersistQRArtifacts(const QRCodeResponse& qr, const RuntimeConfig& cfg) {
  MAVREL_RETURN_IF_ERROR(internal::MakeDirs(cfg.state_dir));
  MAVREL_RETURN_IF_ERROR(internal::WritePrivateFile(
      JoinPath(cfg.state_dir, kQRJSONFile),
      mavrel::json::MarshalIndent(QRCodeResponseToJSON(qr), "", "  ") + "\n"));
  std::string content =
      !utf8::TrimSpace(qr.qrcode_img_content).empty() ? qr.qrcode_img_content : qr.qrcode;
  if (Status st = WriteQRCodePNG(JoinPath(cfg.state_dir, kQRPNGFile), content); !st) {
    log_.Warn("wechat.qr_png_failed", {{"err", st.error()}});
  }
  return OK();
}

Status Plugin::NotifyQR(const Context& ctx, pc::TransmissionManager* transmission,
                        const QRCodeResponse& qr, const RuntimeConfig& cfg) {
  std::string chat(utf8::TrimSpace(cfg.qr_notify_chat_id));
  if (chat.empty()) return Fail("qr_notify_chat_id is empty; set it so the QR can be pushed to you");
  if (transmission == nullptr) return Fail("transmission manager not ready");
  {
    // The code is noted under the lock before the sending, so the same code is not pushed twice in
    // a row, even if the first sending fails.
    std::lock_guard<std::mutex> l(mu_);
    if (last_qr_notified_ == qr.qrcode) return OK();
    last_qr_notified_ = qr.qrcode;
  }
  std::string text = "微信登录二维码已生成，请用微信扫码确认。\n";
  if (std::string link(utf8::TrimSpace(qr.qrcode_img_content)); !link.empty()) {
    text += "链接：" + link + "\n";
  }
  text += "扫成功后我会自动落盘 bot_token 并开始收消息。";
  pc::UnifiedMessage msg;
  const std::string png = JoinPath(cfg.state_dir, kQRPNGFile);
  struct stat st;
  // The picture is attached only when it is a regular file with content; the text follows in
  // either case, so the push does not depend on it.
  if (::stat(png.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    msg.parts.push_back(pc::ImagePart{.file_path = png, .caption = "微信扫码登录"});
  }
  msg.parts.push_back(pc::TextPart{.text = text, .format = "plain"});
  pc::TransmissionTarget target;
  target.platform = utf8::TrimSpace(cfg.qr_notify_platform).empty() ? "feishu" : cfg.qr_notify_platform;
  target.platform_chat_id = chat;
  pc::SendOutcome out = transmission->Send(ctx, target, std::move(msg));
  if (out.error) return Fail(*out.error);
  if (!out.result.success) {
    std::string e = out.result.error.value_or("");
    return Fail(e.empty() ? "qr notify send failed" : e);
  }
  return OK();
}

// One complete login attempt: fetch a code, store and announce it, then ask for its status until
// it is confirmed, expires or the deadline passes. Failing to store or announce it is only logged,
// since either way may be enough for a person to scan it. A failed status request ends the
// attempt, and MainLoop later starts another by asking for a code again.
Status Plugin::EnsureLogin(const Context& ctx) {
  Snapshot snap = TakeSnapshot();
  if (snap.client == nullptr) return Fail("wechat http client not ready");
  MAVREL_ASSIGN_OR_RETURN(QRCodeResponse qr, GetBotQRCode(ctx, snap));
  // The login service answered: what is left is a person scanning the code.
  NoteCondition("logging_in");
  if (Status st = PersistQRArtifacts(qr, snap.cfg); !st) {
    log_.Warn("wechat.qr_persist_failed", {{"err", st.error()}});
  }
  if (Status st = NotifyQR(ctx, snap.transmission, qr, snap.cfg); !st) {
    log_.Warn("wechat.qr_notify_failed", {{"err", Mask(st.error().message())}});
  } else {
    // The code itself lets whoever reads the log finish the login: only a digest is shown.
    log_.Info("wechat.qr_notified", {{"platform", snap.cfg.qr_notify_platform},
                                     {"chat_id", snap.cfg.qr_notify_chat_id},
                                     {"qrcode", crypto::Sha256Hex(qr.qrcode).substr(0, 12)}});
  }
  const auto deadline = options_.clock->SteadyNow() + kLoginDeadline;
  // The steady clock keeps the deadline independent of changes to the wall time. It is checked
  // between requests, so a slow status request can run past it.
  while (options_.clock->SteadyNow() < deadline) {
    if (auto err = ctx.Err()) return Fail(*err);
    MAVREL_ASSIGN_OR_RETURN(QRStatusResponse st, GetQRCodeStatus(ctx, snap, qr.qrcode));
    std::string status = utf8::ToLower(utf8::TrimSpace(st.status));
    if (status == "expired") return Fail("wechat qrcode expired");
    if (status == "confirmed") {
      std::string token(utf8::TrimSpace(st.bot_token));
      if (token.empty()) return Fail("wechat login confirmed but bot_token empty");
      {
        // Token and address are set in one locked step, so no snapshot pairs the new token with an
        // address the login has just replaced. A failed save is not a failed login: the token is
        // in memory and used from there.
        std::lock_guard<std::mutex> l(mu_);
        bot_token_ = token;
        if (std::string base(utf8::TrimSpace(st.baseurl)); !base.empty()) {
          while (!base.empty() && base.back() == '/') base.pop_back();
          cfg_.api_base = base;
        }
        (void)SaveStateLocked();
      }
      log_.Info("wechat.login_confirmed");
      return OK();
    }
    if (!Sleep(ctx, kStatusInterval)) return Fail(ctx.Err().value_or(kCanceled));
  }
  return Fail("wechat login timeout");
}

// ---- main loop ----

void Plugin::ClearExpiredToken(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  // Compared with the token that was polled, so one that replaced it in the meantime is kept.
  if (bot_token_ == token) bot_token_.clear();
  // A configured token that expired would otherwise come back as the current token at every
  // pass (and every Start), and the bot could never log in again by QR code.
  if (!cfg_.bot_token.empty() && cfg_.bot_token == token) {
    expired_setting_token_ = crypto::Sha256Hex(token);
  }
  (void)SaveStateLocked();
}

// Runs until ctx is canceled. The inner loop repeats after failures with a growing wait; a
// successful poll or login sets reset, which leaves it and starts again from retry_base. With base
// 1 and maximum 30 the waits are 1, 2, 4, 8, 16 and 30 seconds and then stay at 30.
void Plugin::MainLoop(const Context& ctx) {
  for (;;) {
    RuntimeConfig cfg = CurrentConfig();
    std::chrono::nanoseconds backoff = cfg.retry_base;
    auto grow = [&] {
      cfg = CurrentConfig();
      std::chrono::nanoseconds max = cfg.retry_max;
      if (backoff < max) backoff = std::min<std::chrono::nanoseconds>(backoff * 2, max);
    };
    bool reset = false;
    while (!reset) {
      if (ctx.Done()) return;
      std::string token = CurrentToken();
      if (!token.empty()) {
        Status st = PollOnce(ctx, token);
        if (st) {
          NoteCondition("");
          reset = true;
          continue;
        }
        // A poll broken off by cancellation is no failure, so it is neither noted nor logged.
        if (ctx.Done()) return;
        // A batch the runtime could not take in came over a connection that works.
        if (st.error().As<InboundFailure>() != nullptr) {
          NoteCondition("");
        } else {
          NoteCondition("connection_failing", &st.error());
        }
        log_.Warn("wechat.poll_error", {{"err", Mask(st.error().message())}, {"retry", backoff}});
        // A hand-over failure is left out because its text does not come from the poll and could
        // mention an expired token while the session is still good.
        if (st.error().As<InboundFailure>() == nullptr && internal::IsAuthExpired(st.error())) {
          ClearExpiredToken(token);
        }
        if (!Sleep(ctx, backoff)) return;
        grow();
        continue;
      }
      cfg = CurrentConfig();
      if (!cfg.auto_login) {
        if (!Sleep(ctx, kNoLoginWait)) return;
        continue;
      }
      // The token may well be in a state file that could not be read: no new login until it
      // has been read.
      if (const StateRead read = ReadStateIfUnread(); read != StateRead::kRead) {
        // Only kUnread waits; after kReadNow the next pass looks at once whether the file held a
        // token.
        if (read == StateRead::kUnread && !Sleep(ctx, kNoLoginWait)) return;
        continue;
      }
      // After a failure the row keeps saying so while the next try runs.
      if (Condition().failures == 0) NoteCondition("logging_in");
      Status st = EnsureLogin(ctx);
      if (st) {
        NoteCondition("");
        reset = true;
        continue;
      }
      if (ctx.Done()) return;
      NoteCondition("login_failing", &st.error());
      log_.Warn("wechat.login_error", {{"err", Mask(st.error().message())}, {"retry", backoff}});
      if (!Sleep(ctx, backoff)) return;
      grow();
    }
  }
}

// Fetches one batch from the current cursor, hands its messages over in order and then stores the
// new cursor. token is passed in, not taken from the snapshot, so the token that fails is the one
// ClearExpiredToken compares.
Status Plugin::PollOnce(const Context& ctx, const std::string& token) {
  Snapshot snap = TakeSnapshot();
  if (snap.client == nullptr || snap.poll_client == nullptr) {
    return Fail("wechat http client not ready");
  }
  std::string cursor;
  {
    std::lock_guard<std::mutex> l(mu_);
    cursor = get_updates_buf_;
    // emitted_ holds the digests of messages dealt with under one cursor; under a different cursor
    // they say nothing, so they are cleared.
    if (emitted_cursor_ != cursor) {
      emitted_cursor_ = cursor;
      emitted_.clear();
    }
  }
  ordered_json body = {{"get_updates_buf", cursor}, {"base_info", internal::BaseInfo(snap.cfg)}};
  GetUpdatesResponse resp;
  MAVREL_RETURN_IF_ERROR(internal::APIPost(
      ctx, *snap.poll_client, token, "ilink/bot/getupdates", snap.cfg, body,
      [&](const json& v) -> Status {
        MAVREL_ASSIGN_OR_RETURN(resp, DecodeGetUpdatesResponse(v));
        return OK();
      }));
  // Both codes must be 0. The wording of this error is what IsAuthExpired searches.
  if (resp.ret != 0 || resp.errcode != 0) {
    return Fail(Errorf("getupdates ret={} errcode={} errmsg={}", resp.ret, resp.errcode,
                       resp.errmsg));
  }
  // The cursor moves on only once every message of the answer was handed over or skipped, so
  // a failed hand-over gets the batch again; what was handed over already is not repeated.
  for (const json& raw : resp.msgs) {
    // The digest of the raw message identifies it within the batch. If A goes through and B fails,
    // the next poll from the same cursor skips A and tries B again. Two identical messages in one
    // batch count as one.
    std::string key = crypto::Sha256Hex(mavrel::json::Marshal(raw));
    {
      std::lock_guard<std::mutex> l(mu_);
      if (emitted_cursor_ == cursor && emitted_.contains(key)) continue;
    }
    Result<WeixinMessage> msg = DecodeWeixinMessage(raw);
    // A message that cannot be decoded is logged and counted as dealt with; failing on it would
    // bring the same batch back again and again.
    if (!msg) {
      log_.Error("wechat.message_skipped", {{"err", msg.error()}});
    } else if (Status st = HandleInbound(ctx, snap.perception, *msg); !st) {
      log_.Warn("wechat.inbound_error", {{"err", Mask(st.error().message())}});
      return Fail(Error::WithPayload("hand over message: " + st.error().message(),
                                     InboundFailure{}, st.error()));
    }
    std::lock_guard<std::mutex> l(mu_);
    if (emitted_cursor_ == cursor) emitted_.insert(key);
  }
  std::lock_guard<std::mutex> l(mu_);
  emitted_.clear();
  // The cursor moves only if it is still the one this poll started from; if Start reloaded the
  // state meanwhile, the loaded cursor stays. A blank cursor in the answer keeps the old one.
  if (!utf8::TrimSpace(resp.get_updates_buf).empty() && get_updates_buf_ == cursor) {
    get_updates_buf_ = resp.get_updates_buf;
    emitted_cursor_ = resp.get_updates_buf;
    (void)SaveStateLocked();
  }
  return OK();
}

}  // namespace mavrel::plugins::wechat
