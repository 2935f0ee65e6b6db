/*
 * Runs a Telegram bot as a chat plug-in: a background task long-polls for updates and passes those
 * from admitted chats to the perception manager, while SendMessage and DownloadFileByID serve the
 * other direction. An update travels from GetUpdates through ProcessUpdates and HandleUpdate to
 * Emit, and the offset moves past it only once it has been handed over, deliberately dropped or
 * given up as undecodable. Start parses the stored settings and must succeed before messages can
 * be sent or files fetched; Stop ends the polling. mu_ guards the state shared by these threads,
 * and network calls work on a Snapshot taken under that lock, so that a slow request does not hold
 * it.
 */
#include "src/plugins/telegrambot/plugin.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <utility>

#include <fmt/format.h>

#include "src/base/files.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/task.h"
#include "src/plugins/rpc_pt.h"
#include "src/plugins/telegrambot/html.h"

namespace mavrel::plugins::telegrambot {

using nlohmann::json;
namespace pc = perception;

namespace {

// The offset file holds one small JSON object.
constexpr size_t kMaxOffsetFileBytes = 4096;

// Telegram leaves chat_member out of getUpdates unless it is asked for by name, so the list is
// spelled out. Each kind here has a branch in HandleUpdate; a new kind needs both.
constexpr const char* kAllowedUpdates[] = {
    "message",        "edited_message",       "channel_post",   "edited_channel_post",
    "callback_query", "chat_join_request",    "chat_member",    "my_chat_member",
    "inline_query",   "chosen_inline_result", "shipping_query", "pre_checkout_query",
    "poll_answer",    "poll"};

// The pointer refers into settings and is good only while that object lives unchanged. A key
// holding JSON null still gives a non-null pointer, so callers must deal with null values
// themselves.
const json* Setting(const json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  auto it = settings.find(key);
  if (it == settings.end()) return nullptr;
  return &*it;
}

// A missing key gives an empty string, which lets BuildRuntimeConfig treat "not set" and "set to
// blank" alike.
std::string SettingText(const json& settings, const char* key) {
  const json* v = Setting(settings, key);
  return v == nullptr ? "" : ToString(*v);
}

// Parses a chat id given as a number or as decimal text; nullopt when it is neither.
std::optional<int64_t> ParseChatID(const json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Only whole numbers can name a chat, so 100.0 passes and 100.5 does not. The bound 9.2e18
    // lies just below 2^63, about 9.223e18; casting a larger double to int64_t would be undefined
    // behaviour.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      return static_cast<int64_t>(d);
    }
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  std::string text = TrimSpace(value.get<std::string>());
  if (text.empty()) return std::nullopt;
  // strtoll reports overflow only through errno and does not clear it on success, so an old value
  // would look like a failure here.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno == 0 && end != nullptr && *end == '\0') return static_cast<int64_t>(v);
  // Text that is no plain integer gets a second try as a double. For "100.0" strtoll stops at the
  // point, strtod reads it all and the float branch yields 100. For "100abc" strtod also yields
  // 100, but end then points at "a" and the lambda rejects it. The lambda must read end after
  // strtod has run, hence the capture by reference.
  return ParseChatID(json(std::strtod(text.c_str(), &end))).and_then(
      [&](int64_t id) -> std::optional<int64_t> {
        if (end != nullptr && *end == '\0') return id;
        return std::nullopt;
      });
}

// The part before the colon is the bot's public id, so "123:abc" gives "123" and the secret part
// stays out of the offset file's name. A token with no colon, or with nothing before it, is
// represented by a hash instead.
std::string BotID(std::string_view token) {
  size_t colon = token.find(':');
  if (colon != std::string_view::npos && colon > 0) return std::string(token.substr(0, colon));
  return ShortHash(token);
}

// A directory that already ends in a slash gets no second one, so "/" and "a" give "/a". An empty
// directory leaves the name relative.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

json SettingSchema(const char* type, json def, const char* description, bool required = false) {
  return json{{"type", type}, {"default", std::move(def)}, {"description", description},
              {"required", required}};
}

pc::SendResult Failure(std::string error) {
  pc::SendResult r;
  r.error = std::move(error);
  return r;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

namespace internal {

// Reads a number leniently and gives the fallback for null, blank, overflowing or partly numeric
// input. Unlike ParseChatID it truncates floats, so 1.9 becomes 1, yet the string "1.9" gives the
// fallback because strtoll stops at the point.
int64_t ToInt(const json* value, int64_t fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    // Out-of-range and non-finite values must be caught before the cast, which is undefined for
    // them.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fallback;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value->is_string()) {
    std::string text = TrimSpace(value->get<std::string>());
    if (text.empty()) return fallback;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return fallback;
    return v;
  }
  return fallback;
}

// Gives names one form for comparison: " @Bob " becomes "bob". Both the ignore list and the
// sender's name must pass through here, or UserIgnored would miss matches. Only one leading @ is
// removed.
std::string NormalizeUsername(std::string_view name) {
  std::string n = ToLowerASCII(TrimSpace(name));
  if (!n.empty() && n.front() == '@') n.erase(0, 1);
  return n;
}

// Accepts a JSON array or comma-separated text and keeps the first occurrence of each entry in
// input order. With normalizing on, "@Ann, ann,,Bob" gives "ann" and "bob": the second is a
// duplicate and the blank piece is dropped. A null pointer or a value of another type gives an
// empty list.
std::vector<std::string> StringSet(const json* value, bool normalize_username) {
  std::vector<std::string> out;
  auto add = [&](std::string_view s) {
    std::string t = TrimSpace(s);
    if (normalize_username) t = NormalizeUsername(t);
    if (t.empty()) return;
    // A linear search keeps the input order without a second container; it suits short,
    // hand-written lists.
    for (const auto& e : out) {
      if (e == t) return;
    }
    out.push_back(std::move(t));
  };
  if (value == nullptr) return out;
  if (value->is_array()) {
    for (const json& e : *value) add(ToString(e));
  } else if (value->is_string()) {
    std::string text = value->get<std::string>();
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      // After the last comma the length is npos, which makes substr take the rest of the text, so
      // the final piece is added before the loop ends.
      add(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

}  // namespace internal

// The defaults shown here are only declared, not applied: BuildRuntimeConfig has its own fallbacks
// of 60, 30, 1 and 30 seconds and "markdown". Change both places together, or the settings will
// show one value while the plug-in uses another.
json Manifest() {
  json schema = {
      {"bot_token", SettingSchema("string", "", "Telegram Bot Token (from @BotFather)", true)},
      {"api_base", SettingSchema("string", "",
                                 "自定义 Telegram API 地址（留空使用默认 https://api.telegram.org）")},
      {"proxy_url",
       SettingSchema("string", "", "HTTP/SOCKS5 代理地址（例如 http://127.0.0.1:7890）")},
      {"request_timeout_seconds",
       SettingSchema("integer", 60, "Telegram 请求超时秒数（<=0 时回退默认 60）")},
      {"poll_timeout_seconds",
       SettingSchema("integer", 30, "getUpdates 长轮询 timeout 秒数（<=0 时回退默认 30）")},
      {"polling_retry_base_seconds", SettingSchema("integer", 1, "轮询失败后重试基础退避秒数")},
      {"polling_retry_max_seconds", SettingSchema("integer", 30, "轮询失败后重试最大退避秒数")},
      {"download_dir", SettingSchema("string", kDefaultDownloadDir,
                                     "接收 Telegram 文件的默认下载目录（服务器路径）")},
      {"state_dir", SettingSchema("string", kDefaultStateDir,
                                  "保存轮询进度（update offset）的目录（服务器路径）")},
      {"allowed_chat_ids", SettingSchema("array", json::array(),
                                         "允许交互的 Chat ID 列表（为空则拒绝所有；填 * 允许所有）")},
      {"ignore_usernames",
       SettingSchema("array", json::array(),
                     "忽略感知的 Telegram 用户名列表（支持 @name，大小写不敏感）")},
      {"outbound_parse_mode",
       SettingSchema("string", "markdown",
                     "出站文本默认 parse_mode：plain/MarkdownV2/Markdown/html（markdown 会渲染为 "
                     "Telegram HTML，自动转义保留字符）")},
  };
  // SettingSchema fills only the keys common to each setting, so the extra marks are added
  // afterwards, before the schema is moved into the manifest.
  schema["bot_token"]["secret"] = true;
  schema["download_dir"]["format"] = "directory";
  schema["state_dir"]["format"] = "directory";
  return json{
      {"id", kPluginID},
      {"name", kPluginID},
      {"version", "0.1.0"},
      {"description", "Telegram Bot 感知与发送插件"},
      {"author", "Mavrel"},
      {"type", "pt"},
      {"mode", "managed"},
      {"transport", "stdio"},
      {"trust", "builtin"},
      {"capabilities",
       {{"wants", {"perception.emit", "transmission.send"}}, {"provides", {"platform.telegram"}}}},
      {"config_schema", std::move(schema)},
      {"permissions", {"network", "events"}},
      {"supports_hot_reload", true},
  };
}

// Tries to build a client from the configuration as it stands before any settings arrive. A
// failure is not reported and leaves client_ null, which is why users of a Snapshot test the
// client; Start installs the real one.
Plugin::Plugin(PluginOptions options)
    : options_(std::move(options)), log_(logging::Component("plugin.telegram-bot")) {
  auto client = NewHTTPClient(cfg_);
  if (client) client_ = *client;
}

// The object must be owned by a shared_ptr, because registering with the managers calls
// shared_from_this, which throws std::bad_weak_ptr without an owner.
std::shared_ptr<Plugin> Plugin::NewInProcess(PluginOptions options) {
  return std::shared_ptr<Plugin>(new Plugin(std::move(options)));
}

// The polling lambda holds a plain this pointer, so its threads have to be joined before the
// members go away. tasks_ also covers a task that outlived a Stop which timed out.
Plugin::~Plugin() {
  std::vector<std::shared_ptr<LoopTask>> tasks;
  {
    std::lock_guard<std::mutex> l(mu_);
    tasks.swap(tasks_);
    poll_.reset();
  }
  // Joined only after the lock is released: the loop takes mu_ in GetUpdates and NotePoll, so
  // waiting for it while holding mu_ would deadlock.
  CancelAndJoinAll(std::move(tasks));
}

json Plugin::Manifest() const { return telegrambot::Manifest(); }

std::string Plugin::Platform() const { return kPlatform; }

// Only stores the settings; they take effect at the next Start. A value that is no object becomes
// an empty one, with which Start then fails for want of a bot_token.
void Plugin::SetRuntimeConfig(const json& settings) {
  std::lock_guard<std::mutex> l(mu_);
  runtime_cfg_ = settings.is_object() ? settings : json::object();
}

// Takes mu_ itself, and std::mutex is not recursive, so it must not be called with the lock held.
int64_t Plugin::offset() const {
  std::lock_guard<std::mutex> l(mu_);
  return offset_;
}

// Turns the stored settings into a complete configuration. Only a missing token is an error; blank
// or unusable values elsewhere leave a default in place. The settings are copied under the lock
// and parsed outside it.
Result<RuntimeConfig> Plugin::BuildRuntimeConfig() const {
  json s;
  {
    std::lock_guard<std::mutex> l(mu_);
    s = runtime_cfg_;
  }
  RuntimeConfig cfg;
  cfg.bot_token = TrimSpace(SettingText(s, "bot_token"));
  if (cfg.bot_token.empty()) return Fail("telegram-bot: bot_token is required");
  if (std::string base = TrimSpace(SettingText(s, "api_base")); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    cfg.api_base = base;
  }
  cfg.proxy_url = TrimSpace(SettingText(s, "proxy_url"));
  if (std::string dir = TrimSpace(SettingText(s, "download_dir")); !dir.empty()) {
    cfg.download_dir = dir;
  }
  if (std::string dir = TrimSpace(SettingText(s, "state_dir")); !dir.empty()) cfg.state_dir = dir;
  std::string mode = SettingText(s, "outbound_parse_mode");
  // Blank has to become "markdown" before normalizing, so that an unset mode matches the default
  // declared in the manifest.
  cfg.outbound_mode = NormalizeParseMode(Blank(mode) ? "markdown" : mode);
  // Zero, negative and unreadable values all end up at the default: "0" and "abc" both give 60 for
  // request_timeout_seconds.
  auto positive = [&](const char* key, int64_t def) {
    int64_t v = internal::ToInt(Setting(s, key), def);
    return v <= 0 ? def : v;
  };
  cfg.request_timeout = std::chrono::seconds(positive("request_timeout_seconds", 60));
  cfg.poll_timeout_sec = positive("poll_timeout_seconds", 30);
  cfg.retry_base = std::chrono::seconds(positive("polling_retry_base_seconds", 1));
  cfg.retry_max = std::chrono::seconds(positive("polling_retry_max_seconds", 30));
  // Keeps the ceiling from lying below the first delay: a base of 60 with a maximum of 30 makes
  // both 60.
  if (cfg.retry_max < cfg.retry_base) cfg.retry_max = cfg.retry_base;
  // Chat ids are compared as numbers, so "100", 100 and 100.0 name the same chat.
  if (const json* list = Setting(s, "allowed_chat_ids")) {
    std::vector<json> entries;
    if (list->is_array()) {
      entries.assign(list->begin(), list->end());
    } else {
      for (auto& e : internal::StringSet(list, false)) entries.emplace_back(e);
    }
    for (const json& e : entries) {
      // The wildcard is tested first because it is no number and ParseChatID would drop it. Other
      // entries that cannot be read are skipped, so a list holding only such entries admits no
      // chat.
      if (e.is_string() && TrimSpace(e.get<std::string>()) == "*") {
        cfg.allow_all_chats = true;
      } else if (auto id = ParseChatID(e)) {
        cfg.allowed_chats.insert(*id);
      }
    }
  }
  for (auto& u : internal::StringSet(Setting(s, "ignore_usernames"), true)) {
    cfg.ignored_users.insert(u);
  }
  return cfg;
}

// The caller must hold mu_. The copy of client_ shares ownership, so a request in progress keeps
// its client even if Start installs another one meanwhile.
Plugin::Snapshot Plugin::TakeSnapshotLocked() const {
  return Snapshot{client_, perception_, started_, cfg_};
}

// Takes the lock itself; code already holding mu_ has to use TakeSnapshotLocked.
Plugin::Snapshot Plugin::TakeSnapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return TakeSnapshotLocked();
}

RuntimeConfig Plugin::CurrentConfig() const {
  std::lock_guard<std::mutex> l(mu_);
  return cfg_;
}

// Needs mu_ held. It runs on every successful Start and on a Wire while started, so a repeated
// call has to be expected.
void Plugin::RegisterManagersLocked() {
  // The hubs hold one proxy per platform name; this one replaces whichever held "telegram".
  if (perception_ != nullptr) perception_->RegisterPlugin(shared_from_this());
  if (transmission_ != nullptr) transmission_->RegisterPlugin(shared_from_this());
  // Remembers that at least one entry was made, so that UnregisterManagersLocked knows whether
  // there is anything to remove.
  registered_ = perception_ != nullptr || transmission_ != nullptr;
}

void Plugin::UnregisterManagersLocked() {
  // Only the entries this plug-in made are removed, never another plug-in's of the same name.
  if (!registered_) return;
  // Cleared first, which makes a second call do nothing until the next registration.
  registered_ = false;
  UnregisterPlatformProxy(perception_, transmission_, shared_from_this());
}

void Plugin::StartPollingLocked() {
  // Reap the threads of earlier tasks that have ended.
  ReapFinished(&tasks_);
  // A failure noted by an earlier run must not be reported as the state of the new one.
  condition_ = {};
  // The task refers to this without owning it, so polling does not keep the plug-in alive; the
  // destructor joins the thread instead.
  auto task = LoopTask::Start("plugin.telegram-bot.poll", [this](const Context& ctx) { PollLoop(ctx); });
  // poll_ marks the current loop, and callers test it to avoid starting a second one. tasks_ keeps
  // a reference for joining even after Stop has given up poll_.
  poll_ = task;
  tasks_.push_back(std::move(task));
}

// May come before or after Start. Before it, the pointers are only stored and Start does the
// registering; after it, this call registers and starts the polling that Start had to leave out
// for want of a perception manager.
void Plugin::Wire(pc::PerceptionManager* perception, pc::TransmissionManager* transmission) {
  std::lock_guard<std::mutex> l(mu_);
  perception_ = perception;
  transmission_ = transmission;
  if (!started_) return;
  RegisterManagersLocked();
  // At most one loop is started at a time, as Telegram answers overlapping getUpdates calls for
  // one bot with a conflict error.
  if (perception_ != nullptr && poll_ == nullptr) StartPollingLocked();
}

void Plugin::SetToolRegistry(tools::Registry* registry) {
  std::lock_guard<std::mutex> l(mu_);
  tool_registry_ = registry;
  // If the plug-in is not started yet, Start registers the tool later. The tool gets a weak
  // pointer, so the registry does not keep the plug-in alive.
  if (started_ && registry != nullptr) {
    (void)registry->Register(std::make_shared<DownloadTelegramFileTool>(weak_from_this()));
  }
}

// Needs mu_ held. Selects the offset file for the token and, when the token is new, reads its
// saved position; a missing file is a normal first run and leaves 0 without a warning.
void Plugin::LoadOffsetLocked(const RuntimeConfig& cfg) {
  // Set before the early return, so that a changed state_dir applies even with the same token: the
  // offset in memory stays, and the next advance writes it to the new place.
  offset_file_ = JoinPath(cfg.state_dir, "offset-" + BotID(cfg.bot_token) + ".json");
  // Update ids count per bot: another token's offset would confirm, and so drop, the pending
  // updates of this one. A new token starts from what was saved for it, else from 0.
  if (offset_token_ == cfg.bot_token) return;
  offset_token_ = cfg.bot_token;
  offset_ = 0;
  undecodable_tries_.clear();
  std::ifstream in(offset_file_);
  if (!in) return;
  std::string text;
  // One byte more than the limit is requested, so that a file of exactly 4096 bytes can be told
  // from a longer one: reading 4097 bytes means it is too large.
  text.resize(kMaxOffsetFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  auto j = text.size() > kMaxOffsetFileBytes ? Result<json>(Fail("offset file too large"))
                                              : mavrel::json::Parse(text);
  if (j && j->is_object() && j->contains("offset") && (*j)["offset"].is_number_integer()) {
    // Telegram reads a negative offset as counting back from the end of the queue and forgets the
    // updates before it, so a negative value is raised to 0.
    offset_ = std::max<int64_t>(0, (*j)["offset"].get<int64_t>());
  } else {
    log_.Warn("telegram.offset_unreadable", {{"path", offset_file_}});
  }
}

// Can be called again while running to apply new settings. Then the configuration and client are
// swapped, the running loop picks them up from its next snapshot, and the tool registration and
// start messages are not repeated.
Status Plugin::Start(const Context& ctx) {
  (void)ctx;
  // Everything that can fail is done before the lock and before any member changes, so a bad
  // configuration leaves a running plug-in as it was.
  MAVREL_ASSIGN_OR_RETURN(RuntimeConfig cfg, BuildRuntimeConfig());
  MAVREL_ASSIGN_OR_RETURN(std::shared_ptr<TelegramClient> client, NewHTTPClient(cfg));
  bool fresh_start = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    cfg_ = cfg;
    client_ = client;
    // Done in the same locked section as the change of cfg_ and client_, so that GetUpdates cannot
    // pair the new token with the old bot's offset.
    LoadOffsetLocked(cfg);
    if (!started_) {
      fresh_start = true;
      started_ = true;
      if (tool_registry_ != nullptr) {
        (void)tool_registry_->Register(std::make_shared<DownloadTelegramFileTool>(weak_from_this()));
      }
    }
    RegisterManagersLocked();
    if (perception_ != nullptr && poll_ == nullptr) StartPollingLocked();
  }
  if (fresh_start) {
    log_.Info("telegram.started", {{"api_base", cfg.api_base}});
    if (cfg.allow_all_chats) {
      log_.Warn("telegram.all_chats_allowed",
                {{"hint", "allowed_chat_ids is \"*\": every chat that finds the bot can use it"}});
    } else if (cfg.allowed_chats.empty()) {
      log_.Warn("telegram.no_chats_allowed",
                {{"hint", "allowed_chat_ids is empty: every chat is refused"}});
    }
  }
  return OK();
}

// Marks the plug-in as stopped and withdraws its registrations first, then waits for the loop. On
// a timeout it is therefore already stopped, and a second call returns OK without waiting; the
// unfinished task remains in tasks_ to be joined later.
Status Plugin::Stop(const Context& ctx) {
  std::shared_ptr<LoopTask> task;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!started_) {
      // Registrations are withdrawn even when not started; this does nothing if none are recorded.
      UnregisterManagersLocked();
      return OK();
    }
    task = std::move(poll_);
    poll_.reset();
    started_ = false;
    UnregisterManagersLocked();
    if (tool_registry_ != nullptr) tool_registry_->Unregister(kDownloadToolName);
  }
  if (task != nullptr) {
    // The wait happens without mu_, which the loop needs in order to finish its current round. If
    // it fails, the caller's own cancellation is reported in preference to the stop timeout.
    if (!task->CancelAndWait(ctx, options_.stop_timeout)) {
      if (auto err = ctx.Err()) return Fail(*err);
      return Fail("telegram-bot stop timeout");
    }
  }
  log_.Info("telegram.stopped");
  return OK();
}

// False means the wait was cut short, and the poll loop then ends. A sleep function in the options
// replaces the real wait.
bool Plugin::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (options_.sleep) return options_.sleep(ctx, d);
  return ctx.WaitFor(std::chrono::duration_cast<Context::Duration>(d));
}

// A stopped plug-in reports the empty condition, whatever its last poll did.
plugins::RuntimeCondition Plugin::Condition() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!started_) return {};
  return condition_;
}

// A null pointer stands for a successful poll and clears the state, so failures counts consecutive
// failures only.
void Plugin::NotePoll(const Error* failure) {
  std::lock_guard<std::mutex> l(mu_);
  if (failure == nullptr) {
    condition_ = {};
    return;
  }
  condition_.state = "connection_failing";
  // Bot API URLs contain the token, and a transport error may quote the URL, so the text is masked
  // before it is kept for display.
  condition_.last_error = MaskToken(failure->message(), cfg_.bot_token);
  ++condition_.failures;
}

// Fetches and hands over batches until cancelled. With a base of 1 s and a maximum of 30 s,
// repeated failures wait 1, 2, 4, 8, 16, 30 and then 30 s each time; a batch handled in full sets
// the delay back to the base. Failing to fetch and failing to hand over share this delay.
void Plugin::PollLoop(const Context& ctx) {
  RuntimeConfig cfg = CurrentConfig();
  std::chrono::nanoseconds backoff = cfg.retry_base;
  auto next_backoff = [&] {
    // Read again so that limits changed by a later Start apply without restarting the loop.
    cfg = CurrentConfig();
    std::chrono::nanoseconds max = cfg.retry_max;
    if (backoff < max) backoff = std::min<std::chrono::nanoseconds>(backoff * 2, max);
  };
  while (!ctx.Done()) {
    auto updates = GetUpdates(ctx);
    if (updates) {
      // Only the connection is judged here: a fetch that worked clears the condition even if
      // handing the batch over then fails.
      NotePoll(nullptr);
      cfg = CurrentConfig();
      if (ProcessUpdates(ctx, *updates)) {
        backoff = cfg.retry_base;
        // A server that answers empty polls at once would otherwise make this loop spin; the short
        // pause bounds the request rate.
        if (updates->updates.empty() && !Sleep(ctx, std::chrono::milliseconds(100))) break;
        continue;
      }
      // The hand-over failed. The Bot API would hand the same update back at once, so ask
      // again only after the back-off.
      if (!Sleep(ctx, backoff)) break;
      next_backoff();
      continue;
    }
    // An error caused by cancelling the request is part of stopping and must not be noted as a
    // connection failure.
    if (ctx.Done()) break;
    NotePoll(&updates.error());
    if (!Sleep(ctx, backoff)) break;
    next_backoff();
    log_.Warn("telegram.poll_error",
              {{"err", MaskToken(updates.error().message(), cfg.bot_token)}, {"retry", backoff}});
  }
}

// Asks for the updates from the current offset on. The batch carries the token it was fetched
// with, because Start may change the token while the request is waiting.
Result<Plugin::Batch> Plugin::GetUpdates(const Context& ctx) {
  Snapshot snap;
  int64_t offset;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Snapshot and offset are read under one lock. Read separately, a Start in between could pair
    // one bot's token with another's offset and so confirm updates nobody has seen.
    snap = TakeSnapshotLocked();
    offset = offset_;
  }
  if (!snap.started || snap.client == nullptr) return Fail(kCanceled);
  // Sending an offset confirms all updates with smaller ids to Telegram, which then drops them.
  // The timeout is the number of seconds the server may hold the request open when nothing is
  // pending.
  json payload = {{"offset", offset},
                  {"timeout", snap.cfg.poll_timeout_sec},
                  {"allowed_updates", kAllowedUpdates}};
  json result;
  MAVREL_RETURN_IF_ERROR(CallTelegramJSON(ctx, *snap.client, "getUpdates", payload, &result, snap.cfg));
  Batch batch{snap.cfg.bot_token, {}};
  if (result.is_null()) return batch;
  if (!result.is_array()) {
    return Fail(Errorf("decode updates: want array, got {}", result.type_name()));
  }
  batch.updates.assign(result.begin(), result.end());
  return batch;
}

bool Plugin::OffsetBelongsTo(const std::string& token) const {
  std::lock_guard<std::mutex> l(mu_);
  return offset_token_ == token;
}

// Records that everything below next is done. It moves only forward and only for the token the
// offset belongs to, so late or repeated calls change nothing.
void Plugin::AdvanceOffset(const std::string& token, int64_t next) {
  std::string path;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (offset_token_ != token || next <= offset_) return;
    offset_ = next;
    // Try counts for ids below next are no longer needed: advancing to 43 removes those up to 42
    // and keeps 43 and above.
    undecodable_tries_.erase(undecodable_tries_.begin(), undecodable_tries_.lower_bound(next));
    // The path is copied so that the disk work below runs without mu_. If saving fails, the offset
    // in memory still counts, and only a restart would see older updates again.
    path = offset_file_;
  }
  if (path.empty()) return;
  // Persisted so that a restart does not hand the last batch over again.
  std::string dir = std::filesystem::path(path).parent_path().string();
  Status st = dir.empty() ? OK() : MakePrivateDirs(dir);
  if (st) {
    // Written beside the target and then renamed over it. On POSIX systems the rename replaces the
    // file in one step, so a crash while writing leaves the previous offset readable.
    std::string tmp = path + ".tmp";
    st = WritePrivateFile(tmp, json{{"offset", next}}.dump() + "\n");
    if (st && std::rename(tmp.c_str(), path.c_str()) != 0) {
      st = Fail(Errorf("rename {}: {}", path, std::strerror(errno)));
    }
  }
  if (!st) log_.Warn("telegram.offset_save_failed", {{"err", st.error()}});
}

// Handles updates in order and returns false at the first one to be tried again. For ids 10, 11
// and 12 with a failure at 11, the offset stands at 11, so the next fetch brings 11 and 12 again
// and the order is kept.
bool Plugin::ProcessUpdates(const Context& ctx, const Batch& batch) {
  for (const json& raw : batch.updates) {
    // A batch fetched for a token that has since been replaced is left to that bot: nothing of
    // it is handed over or confirmed.
    if (!OffsetBelongsTo(batch.token)) return true;
    const json* id_value = raw.is_object() && raw.contains("update_id") ? &raw["update_id"] : nullptr;
    // Without an id there is nothing to confirm, so the offset stays; it passes this entry when a
    // later update with a higher id is confirmed.
    if (id_value == nullptr || !id_value->is_number_integer()) {
      log_.Error("telegram.update_skipped", {{"err", "update without a readable update_id"}});
      continue;
    }
    int64_t update_id = id_value->get<int64_t>();
    // Guards against handing over an update twice if the server repeats one that is already done.
    if (update_id < offset()) continue;
    auto update = DecodeUpdate(raw);
    if (!update) {
      int tries;
      {
        std::lock_guard<std::mutex> l(mu_);
        tries = ++undecodable_tries_[update_id];
      }
      // An update that never decodes would block all later ones, so it is given up after this many
      // tries. The counts live in memory only and start again after a restart.
      if (tries >= kMaxUndecodableTries) {
        log_.Error("telegram.update_skipped",
                   {{"update_id", update_id}, {"err", update.error()}, {"tries", tries}});
        AdvanceOffset(batch.token, update_id + 1);
        continue;
      }
      log_.Warn("telegram.update_retry", {{"update_id", update_id}, {"err", update.error()}});
      return false;
    }
    // Unlike decoding, a failed hand-over has no limit on tries: the update stays first in line
    // until it succeeds.
    auto st = HandleUpdate(ctx, *update);
    if (!st) {
      log_.Warn("telegram.update_retry",
                {{"update_id", update_id},
                 {"err", MaskToken(st.error().message(), CurrentConfig().bot_token)}});
      return false;
    }
    // Confirmed only after the hand-over. A crash between the two repeats the update instead of
    // losing it.
    AdvanceOffset(batch.token, update_id + 1);
  }
  return true;
}

// Decides by chat alone and logs a refusal. A chat_id of 0 means that the update names no chat:
// with only 100 on the list, 100 passes and 0 does not. Callers answer a refusal with OK, so the
// update is confirmed and does not return.
bool Plugin::Admit(const RuntimeConfig& cfg, int64_t update_id, int64_t chat_id) {
  // An allow list names chats; an update that names none (inline and shipping queries, polls,
  // a poll answer without a voter chat) cannot be on it, so only "*" lets it through.
  bool ok = cfg.allow_all_chats || (chat_id != 0 && cfg.allowed_chats.contains(chat_id));
  if (!ok) {
    log_.Info("telegram.chat_refused",
              {{"chat_id", chat_id == 0 ? std::string() : std::to_string(chat_id)},
               {"update_id", update_id}});
  }
  return ok;
}

namespace {

// A sender without a username cannot be matched and is not ignored. The list was normalized when
// the configuration was built, so only the sender's name is converted here.
bool UserIgnored(const RuntimeConfig& cfg, const std::optional<TelegramUser>& user) {
  if (cfg.ignored_users.empty() || !user || user->username.empty()) return false;
  return cfg.ignored_users.contains(internal::NormalizeUsername(user->username));
}

// Maps a missing chat to 0, the value Admit takes as "no chat named".
int64_t ChatIDOf(const std::optional<TelegramChat>& chat) { return chat ? chat->id : 0; }

}  // namespace

// The first kind present decides how the update is converted. Refused, ignored and unknown updates
// return OK, which lets the offset pass them; an error means "try again later" and holds back the
// updates behind it.
Status Plugin::HandleUpdate(const Context& ctx, const TelegramUpdate& u) {
  Snapshot snap = TakeSnapshot();
  const RuntimeConfig& cfg = snap.cfg;
  std::optional<pc::IncomingMessage> msg;
  // Serves as the event time for inline queries, polls and the other kinds passed to
  // GenericUpdateToIncoming.
  auto now = Clock::Real()->Now();
  const json& raw = u.raw;

  const TelegramMessage* m = nullptr;
  bool edited = false;
  if (u.message) m = &*u.message;
  else if (u.edited_message) m = &*u.edited_message, edited = true;
  else if (u.channel_post) m = &*u.channel_post;
  else if (u.edited_channel_post) m = &*u.edited_channel_post, edited = true;

  if (m != nullptr) {
    if (!Admit(cfg, u.update_id, ChatIDOf(m->chat)) || UserIgnored(cfg, m->from)) return OK();
    msg = MessageToIncoming(*m, raw, u.update_id, edited);
  } else if (u.callback_query) {
    const auto& q = *u.callback_query;
    // A callback from a message sent through inline mode comes without a message, hence without a
    // chat, and is admitted only under "*".
    int64_t chat = q.message ? ChatIDOf(q.message->chat) : 0;
    if (!Admit(cfg, u.update_id, chat) || UserIgnored(cfg, q.from)) return OK();
    msg = CallbackToIncoming(q, raw, u.update_id);
  } else if (u.chat_join_request) {
    const auto& r = *u.chat_join_request;
    if (!Admit(cfg, u.update_id, ChatIDOf(r.chat)) || UserIgnored(cfg, r.from)) return OK();
    msg = JoinRequestToIncoming(r, raw, u.update_id);
  } else if (u.chat_member || u.my_chat_member) {
    bool mine = !u.chat_member;
    const auto& c = mine ? *u.my_chat_member : *u.chat_member;
    // A membership change involves two people, and it is dropped if either the acting user or the
    // target is on the ignore list.
    if (!Admit(cfg, u.update_id, ChatIDOf(c.chat)) || UserIgnored(cfg, c.from) ||
        UserIgnored(cfg, c.TargetUser())) {
      return OK();
    }
    msg = mine ? ChatMemberToIncoming(c, "my_chat_member_update", "my_chat_member", raw, u.update_id)
               : ChatMemberToIncoming(c, "chat_member_update", "chat_member", raw, u.update_id);
  } else if (u.inline_query || u.chosen_inline_result || u.shipping_query ||
             u.pre_checkout_query) {
    const char* kind = u.inline_query           ? "inline_query"
                       : u.chosen_inline_result ? "chosen_inline_result"
                       : u.shipping_query       ? "shipping_query"
                                                : "pre_checkout_query";
    const TelegramUserEvent& e = u.inline_query           ? *u.inline_query
                                 : u.chosen_inline_result ? *u.chosen_inline_result
                                 : u.shipping_query       ? *u.shipping_query
                                                          : *u.pre_checkout_query;
    if (!Admit(cfg, u.update_id, 0) || UserIgnored(cfg, e.FromUser())) return OK();
    msg = GenericUpdateToIncoming(kind, kind, raw, u.update_id, std::nullopt, e.FromUser(), "", now);
  } else if (u.poll_answer) {
    const auto& a = *u.poll_answer;
    if (!Admit(cfg, u.update_id, ChatIDOf(a.voter_chat)) ||
        UserIgnored(cfg, a.user)) {
      return OK();
    }
    msg = PollAnswerToIncoming(a, raw, u.update_id);
  } else if (u.poll) {
    if (!Admit(cfg, u.update_id, 0)) return OK();
    std::string text = u.poll->question.empty() ? "[Telegram 事件] poll_update"
                                                : "[投票更新] " + u.poll->question;
    msg = GenericUpdateToIncoming("poll_update", "poll", raw, u.update_id, std::nullopt,
                                  std::nullopt, text, now);
  } else {
    // Returning an error for a kind without a branch would make the same update come back forever.
    return OK();
  }
  // Reported as an error so that the update stays pending until Wire supplies a manager. The
  // filters ran before this, so unwanted updates do not wait for one.
  if (snap.perception == nullptr) return Fail("perception manager not ready");
  // Each branch above either returned or filled msg, so the dereference is valid; a new branch
  // must do the same.
  return snap.perception->Emit(ctx, std::move(*msg));
}

// ---- sending ----

Result<std::optional<pc::SendResult>> Plugin::SendMessage(const Context& ctx,
                                                          const pc::TransmissionTarget& target,
                                                          const pc::UnifiedMessage& message) {
  // Sends the parts one after another and stops at the first failure. Problems are reported inside
  // a SendResult, not as a failed Result. One snapshot serves all parts, so a Start in between
  // cannot split a message between two bots.
  Snapshot snap = TakeSnapshot();
  if (!snap.started || snap.cfg.bot_token.empty() || snap.client == nullptr) {
    return Failure("Telegram bot not initialized");
  }
  std::string chat_id;
  // The chat wins over the user. The user id works as a substitute because a private chat with a
  // bot has the same id as the user.
  if (target.platform_chat_id && !Blank(*target.platform_chat_id)) {
    chat_id = *target.platform_chat_id;
  } else if (target.platform_user_id && !Blank(*target.platform_user_id)) {
    chat_id = *target.platform_user_id;
  } else {
    return Failure("Missing chat_id or user_id");
  }
  if (message.parts.empty()) return Failure("消息中没有可发送的 part 类型");
  std::optional<std::string> latest;
  std::vector<std::string> delivered_ids;
  size_t delivered = 0;
  for (const auto& part : message.parts) {
    auto id = SendPart(ctx, *snap.client, chat_id, part, snap.cfg, message);
    if (!id) {
      pc::SendResult r = Failure(MaskToken(id.error().message(), snap.cfg.bot_token));
      if (delivered > 0) {
        // Earlier parts reached the chat: say which, so the caller does not send them again.
        *r.error += fmt::format(" (delivered {} of {} parts before the failure", delivered,
                                message.parts.size());
        // If the third of three parts fails after messages 7 and 8, the text ends in " (delivered
        // 2 of 3 parts before the failure; message ids 7,8)".
        if (!delivered_ids.empty()) {
          std::string ids;
          for (const auto& d : delivered_ids) ids += (ids.empty() ? "" : ",") + d;
          *r.error += "; message ids " + ids;
        }
        *r.error += ")";
        r.platform_message_id = latest;
      }
      return r;
    }
    ++delivered;
    // A part may be accepted without an id coming back; it counts as delivered but cannot be
    // listed.
    if (!id->empty()) {
      latest = *id;
      delivered_ids.push_back(*id);
    }
  }
  pc::SendResult r;
  r.success = true;
  r.platform_message_id = latest;
  return r;
}

namespace {

// One attachment and the request field it goes in. Of file_id, url and path one is enough; blank
// text counts as absent.
struct MediaSource {
  std::string field, file_id, url, path;
  bool Empty() const { return Blank(file_id) && Blank(url) && Blank(path); }
};

// Uses the first source that is set, in the order file_id, url, path. An id or a URL goes as plain
// JSON, since Telegram already has the file or fetches it itself; a local path has to be uploaded
// as multipart.
Result<std::string> SendMedia(const Context& ctx, const TelegramClient& client,
                              const std::string& method, const std::string& chat_id,
                              const std::string& caption, const RuntimeConfig& cfg,
                              const MediaSource& src, const pc::UnifiedMessage& message) {
  std::string text, mode;
  // Without a caption both strings stay empty, so neither caption nor parse_mode is sent.
  if (!caption.empty()) std::tie(text, mode) = OutboundText(caption, "", message.metadata, cfg.outbound_mode);
  if (!Blank(src.file_id) || !Blank(src.url)) {
    json payload = {{"chat_id", chat_id}, {src.field, !Blank(src.file_id) ? src.file_id : src.url}};
    if (!text.empty()) payload["caption"] = text;
    if (!mode.empty()) payload["parse_mode"] = mode;
    return CallSend(ctx, client, method, payload, cfg);
  }
  std::map<std::string, std::string> fields = {{"chat_id", chat_id}};
  if (!text.empty()) fields["caption"] = text;
  if (!mode.empty()) fields["parse_mode"] = mode;
  return CallSendMultipart(ctx, client, method, fields, src.field, src.path, cfg);
}

}  // namespace

// Chooses the Bot API method by the type of the part and returns the id of the sent message,
// possibly empty. Required values are checked before the request, so an incomplete part fails
// without network traffic.
Result<std::string> Plugin::SendPart(const Context& ctx, const TelegramClient& client,
                                     const std::string& chat_id, const pc::MessagePart& part,
                                     const RuntimeConfig& cfg, const pc::UnifiedMessage& message) {
  // Shared by the media types. Callers leave the first member of MediaSource empty because the
  // field name is filled in here.
  auto media = [&](const char* method, const char* field, const char* kind,
                   MediaSource src, const std::string& caption) -> Result<std::string> {
    src.field = field;
    if (src.Empty()) return Fail(Errorf("{} 需要 file_id/url/file_path 之一", kind));
    return SendMedia(ctx, client, method, chat_id, caption, cfg, src, message);
  };
  if (auto* t = std::get_if<pc::TextPart>(&part)) {
    // Tested for blankness first, as the text is trimmed below and Telegram rejects an empty
    // message.
    if (Blank(t->text)) return Fail("TextPart 需要 text");
    auto [text, mode] = OutboundText(TrimSpace(t->text), t->format, message.metadata, cfg.outbound_mode);
    json payload = {{"chat_id", chat_id}, {"text", text}};
    if (!mode.empty()) payload["parse_mode"] = mode;
    return CallSend(ctx, client, "sendMessage", payload, cfg);
  }
  if (auto* p = std::get_if<pc::ImagePart>(&part)) {
    return media("sendPhoto", "photo", "ImagePart", {"", p->file_id, p->url, p->file_path}, p->caption);
  }
  if (auto* p = std::get_if<pc::FilePart>(&part)) {
    return media("sendDocument", "document", "FilePart", {"", p->file_id, p->url, p->file_path},
                 p->caption);
  }
  if (auto* p = std::get_if<pc::AudioPart>(&part)) {
    // The same part type serves two methods: sendVoice shows a voice message, sendAudio a track in
    // the music player.
    if (p->is_voice_note) {
      return media("sendVoice", "voice", "AudioPart", {"", p->file_id, p->url, p->file_path},
                   p->caption);
    }
    return media("sendAudio", "audio", "AudioPart", {"", p->file_id, p->url, p->file_path},
                 p->caption);
  }
  if (auto* p = std::get_if<pc::VideoPart>(&part)) {
    return media("sendVideo", "video", "VideoPart", {"", p->file_id, p->url, p->file_path},
                 p->caption);
  }
  if (auto* p = std::get_if<pc::LocationPart>(&part)) {
    json payload = {{"chat_id", chat_id}, {"latitude", p->latitude}, {"longitude", p->longitude}};
    // Optional values are sent only when set, which leaves the defaults to Telegram.
    if (p->horizontal_accuracy) payload["horizontal_accuracy"] = *p->horizontal_accuracy;
    if (p->live_period) payload["live_period"] = *p->live_period;
    if (p->heading) payload["heading"] = *p->heading;
    if (p->proximity_alert_radius) payload["proximity_alert_radius"] = *p->proximity_alert_radius;
    return CallSend(ctx, client, "sendLocation", payload, cfg);
  }
  if (auto* p = std::get_if<pc::ContactPart>(&part)) {
    if (p->phone_number.empty() || p->first_name.empty()) {
      return Fail("ContactPart 需要 phone_number 和 first_name");
    }
    json payload = {{"chat_id", chat_id}, {"phone_number", p->phone_number},
                    {"first_name", p->first_name}};
    if (!p->last_name.empty()) payload["last_name"] = p->last_name;
    if (!p->vcard.empty()) payload["vcard"] = p->vcard;
    return CallSend(ctx, client, "sendContact", payload, cfg);
  }
  if (auto* p = std::get_if<pc::PollPart>(&part)) {
    // Two options are the least accepted here; the null test must come before options is
    // dereferenced.
    if (p->question.empty() || !p->options || p->options->size() < 2) {
      return Fail("PollPart 需要 question 且至少 2 个 options");
    }
    json payload = {{"chat_id", chat_id},
                    {"question", p->question},
                    {"options", *p->options},
                    {"is_anonymous", p->is_anonymous},
                    {"allows_multiple_answers", p->allows_multiple_answers}};
    if (!p->poll_type.empty()) payload["type"] = p->poll_type;
    if (p->is_closed) payload["is_closed"] = true;
    if (p->correct_option_id) payload["correct_option_id"] = *p->correct_option_id;
    if (!p->explanation.empty()) payload["explanation"] = p->explanation;
    return CallSend(ctx, client, "sendPoll", payload, cfg);
  }
  if (auto* p = std::get_if<pc::DicePart>(&part)) {
    json payload = {{"chat_id", chat_id}, {"emoji", Blank(p->emoji) ? "🎲" : p->emoji}};
    return CallSend(ctx, client, "sendDice", payload, cfg);
  }
  if (auto* p = std::get_if<pc::StickerPart>(&part)) {
    if (Blank(p->file_id)) return Fail("StickerPart 需要 file_id");
    return CallSend(ctx, client, "sendSticker", json{{"chat_id", chat_id}, {"sticker", p->file_id}},
                    cfg);
  }
  // Reached by part types without a branch above; the error names the type, and SendMessage stops
  // there.
  return Fail(Errorf("unsupported message part type: {}", pc::PartType(part)));
}

// ---- downloads ----

std::optional<std::string> Plugin::PrivateFileRefusal(const std::string& path) {
  tools::Registry* registry = nullptr;
  {
    std::lock_guard<std::mutex> l(mu_);
    registry = tool_registry_;
  }
  return registry == nullptr ? std::nullopt : registry->PrivateFileRefusal(path);
}

// Works in two requests: getFile turns the id into a server path, then the content is fetched from
// that path. Returns the local path written.
Result<std::string> Plugin::DownloadFileByID(const Context& ctx, std::string_view file_id_in,
                                             std::string_view save_dir,
                                             std::string_view file_name) {
  std::string file_id = TrimSpace(file_id_in);
  if (file_id.empty()) return Fail("file_id is required");
  Snapshot snap = TakeSnapshot();
  if (!snap.started || snap.cfg.bot_token.empty() || snap.client == nullptr) {
    return Fail("Telegram bot not initialized");
  }
  json result;
  MAVREL_RETURN_IF_ERROR(CallTelegramJSON(ctx, *snap.client, "getFile", json{{"file_id", file_id}},
                                          &result, snap.cfg));
  MAVREL_ASSIGN_OR_RETURN(TelegramFile file, DecodeFile(result));
  if (file.file_path.empty()) return Fail("telegram getFile returned empty file_path");
  std::string dir;
  // A given save_dir is used as it is; otherwise files are sorted by kind below download_dir, with
  // "file" as the folder when the kind gives no usable name.
  if (!Blank(save_dir)) {
    dir = std::string(save_dir);
  } else {
    std::string kind = SafeFileName(file.FileKind());
    dir = JoinPath(snap.cfg.download_dir, kind.empty() ? "file" : kind);
  }
  MAVREL_RETURN_IF_ERROR(MakeDirs(dir));
  // Derived from file_id, so fetching the same id again leads to the same fallback name.
  std::string fallback = "telegram_" + ShortHash(file_id);
  std::string name;
  if (!Blank(file_name)) {
    name = std::string(file_name);
  } else {
    // Keeps only the last component: "photos/file_1.jpg" gives "file_1.jpg".
    name = std::filesystem::path(file.file_path).filename().string();
    if (name.empty() || name == "." || name == "/") name = fallback;
  }
  // Applied to the caller's name as well as Telegram's, and it may leave nothing, hence the second
  // test for an empty name.
  name = SafeFileName(name);
  if (name.empty()) name = fallback;
  std::string dest = JoinPath(dir, name);
  // Asked only now because the answer concerns the final path, and before the download so that
  // nothing is written to a refused one.
  if (auto refusal = PrivateFileRefusal(dest)) return Fail(*refusal);
  MAVREL_RETURN_IF_ERROR(DownloadTelegramFile(ctx, *snap.client, file.file_path, dest, snap.cfg));
  return dest;
}

tools::ToolDefinition DownloadTelegramFileTool::Definition() const {
  tools::ToolDefinition def;
  def.name = kDownloadToolName;
  def.description =
      "通过 Telegram file_id 下载文件到服务器本地目录。默认使用 telegram-bot 插件配置 "
      "download_dir，也可以指定 save_dir/file_name。";
  def.source = tools::kSourceInProcess;
  def.parameters = {
      {.name = "file_id", .type = "string", .description = "Telegram file_id", .required = true},
      {.name = "save_dir",
       .type = "string",
       .description = "保存目录（可选，默认插件 download_dir 下按文件类型分目录）"},
      {.name = "file_name",
       .type = "string",
       .description = "保存文件名（可选，默认使用 Telegram file_path 的 basename）"},
  };
  return def;
}

tools::Tool::Outcome DownloadTelegramFileTool::Execute(const Context& ctx, const tools::Args& args,
                                                       const tools::ToolContext& tc) {
  (void)tc;
  // Taking a strong reference keeps the plug-in alive for the whole download; if it is already
  // gone, the tool reports a failure.
  std::shared_ptr<Plugin> plugin = plugin_.lock();
  if (plugin == nullptr) return {tools::Failed("telegram plugin unavailable"), std::nullopt};
  // A missing argument becomes an empty string, which DownloadFileByID reads as "use the default"
  // for save_dir and file_name and rejects for file_id.
  auto arg = [&](const char* key) -> std::string {
    if (!args.is_object()) return "";
    auto it = args.find(key);
    return it == args.end() ? "" : ToString(*it);
  };
  std::string file_id = arg("file_id");
  auto path = plugin->DownloadFileByID(ctx, file_id, arg("save_dir"), arg("file_name"));
  if (!path) return {tools::Failed(path.error().message()), std::nullopt};
  return {tools::Succeeded("文件已下载: " + *path, json{{"path", *path}, {"file_id", file_id}}),
          std::nullopt};
}

}  // namespace mavrel::plugins::telegrambot
