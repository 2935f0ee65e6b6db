// The plug-in's settings: the manifest with its settings schema, the validated configuration
// built from the stored settings, and the small value conversions that reading settings and
// events share. Pure functions; safe from any thread.
#ifndef MAVREL_PLUGINS_FEISHU_SETTINGS_H_
#define MAVREL_PLUGINS_FEISHU_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::plugins::feishu {

inline constexpr char kPlatform[] = "feishu";
inline constexpr char kPluginID[] = "feishu";
inline constexpr char kDownloadToolName[] = "download_feishu_file";
inline constexpr char kDefaultAPIBase[] = "https://open.feishu.cn";
inline constexpr char kDefaultDownloadDir[] = "./data/feishu-downloads";
inline constexpr char kModeWebSocket[] = "websocket";
inline constexpr char kModeCallback[] = "callback";

// The validated configuration, a plain value copied whole wherever it is used.
struct RuntimeConfig {
  std::string app_id;
  std::string app_secret;
  std::string receive_mode = kModeWebSocket;
  std::string verification_token;
  std::string encrypt_key;
  std::string api_base = kDefaultAPIBase;  // without a trailing "/"
  std::string listen_host = "127.0.0.1";
  int64_t listen_port = 8790;
  std::string event_path = "/feishu/events";
  std::string health_path = "/healthz";
  std::chrono::seconds request_timeout{15};
  std::string default_receive_id_type = "open_id";
  // The chats the bot answers: none when empty and not allow_all_chats.
  std::set<std::string> allowed_chats;
  bool allow_all_chats = false;  // "*" in the list
  std::set<std::string> ignored_users;
  std::string download_dir = kDefaultDownloadDir;

  // "host:port", or "[host]:port" for an IPv6 literal.
  std::string ListenAddress() const;
};

// The manifest (a fresh object on every call).
nlohmann::json Manifest();

// The configuration of the stored settings; fails only without app id or app secret.
Result<RuntimeConfig> BuildRuntimeConfig(const nlohmann::json& settings);

// The default text form of a value: "" for absent or null, a text unchanged, anything else in
// its default print form (a whole number below 2^53 as an integer).
std::string ToString(const nlohmann::json* value);
std::string ToString(const nlohmann::json& value);
// A trimmed decimal text, a number (cut toward zero), else `fallback`.
int64_t ToInt(const nlohmann::json* value, int64_t fallback);
// A list's entries as trimmed texts, empty ones skipped; any other value gives the empty set.
std::set<std::string> StringSet(const nlohmann::json* value);
// The first text that is non-empty after trimming, trimmed; else "".
std::string FirstNonEmpty(std::initializer_list<std::string> texts);
// The first value that is present and not null and not a blank text; nullptr when none.
const nlohmann::json* FirstNonEmptyRaw(std::initializer_list<const nlohmann::json*> values);
// True when the trimmed text is non-empty and is one JSON value.
bool IsJSON(std::string_view text);
std::string NormalizePath(std::string_view text);
std::string NormalizeReceiveMode(std::string_view text);
std::string NormalizeReceiveIDType(std::string_view text);
// `text` without surrounding white space.
std::string TrimText(std::string_view text);
// ASCII letters of `text` in lower case.
std::string LowerASCII(std::string_view text);
// A reply body as error texts quote it: its first 300 bytes and "..." when longer.
std::string QuoteBody(std::string_view body);
// An open-platform reply as a JSON object (bounded in size and depth).
Result<nlohmann::json> DecodeReply(std::string_view body);
// A text as one escaped URL path segment (or query value).
std::string EscapePathSegment(std::string_view text);
// The member `key` of an object, or nullptr.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);
// The member `key` when it is an object, else an empty object.
const nlohmann::json& ObjectMember(const nlohmann::json& object, std::string_view key);

}  // namespace mavrel::plugins::feishu

#endif  // MAVREL_PLUGINS_FEISHU_SETTINGS_H_
