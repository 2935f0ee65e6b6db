// The thin call layer between the Telegram plug-in and the Bot API: one HTTP exchange per call,
// the response envelope decoded into a result or an error, file addresses and file downloads.
//
// Every function is stateless and safe to call from any number of threads at once; each works
// on the caller's copy of the configuration. Nothing is retried here. No error text that leaves
// this layer contains the bot token: where a text quotes a request address, the token is masked.
#ifndef MAVREL_PLUGINS_TELEGRAMBOT_API_H_
#define MAVREL_PLUGINS_TELEGRAMBOT_API_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"

namespace mavrel::plugins::telegrambot {

inline constexpr char kDefaultAPIBase[] = "https://api.telegram.org";
inline constexpr char kDefaultDownloadDir[] = "./data/telegram-downloads";
inline constexpr char kDefaultStateDir[] = "./data/telegram";
// What replaces the bot token in every log record and error text.
inline constexpr char kTokenMask[] = "<bot-token>";
// The largest local file an upload reads: the Bot API's own upload limit.
inline constexpr size_t kMaxUploadBytes = size_t{50} << 20;

// The configuration in force, parsed from the plug-in's settings (see BuildRuntimeConfig).
struct RuntimeConfig {
  std::string bot_token;  // secret: never logged
  std::string api_base = kDefaultAPIBase;
  std::string proxy_url;
  std::string download_dir = kDefaultDownloadDir;
  std::string state_dir = kDefaultStateDir;
  std::string outbound_mode = "markdown";
  std::chrono::seconds request_timeout{60};
  int64_t poll_timeout_sec = 30;
  std::chrono::seconds retry_base{1};
  std::chrono::seconds retry_max{30};
  // Chats allowed to interact, compared as numbers; `allow_all_chats` is the explicit "*".
  // With neither, no chat is admitted.
  std::set<int64_t> allowed_chats;
  bool allow_all_chats = false;
  std::set<std::string> ignored_users;  // normalised user names
};

// The HTTP client of one configuration plus the overall limit of one exchange. Shared by the
// poll task, the senders and the download tool; safe for concurrent use.
struct TelegramClient {
  std::shared_ptr<HttpClient> http;
  std::chrono::milliseconds request_timeout{60000};
  std::string proxy;  // the proxy in force ("" for none), for inspection
};

// Builds the client of `cfg`: `proxy_url` when it parses as a URL, else the proxy that the
// standard environment variables name for the API base (none for loopback hosts or hosts listed
// in NO_PROXY). Each exchange is bounded by `request_timeout`.
Result<std::shared_ptr<TelegramClient>> NewHTTPClient(const RuntimeConfig& cfg);

// The text with every occurrence of `token` replaced by kTokenMask (unchanged for an empty
// token).
std::string MaskToken(std::string_view text, std::string_view token);

// apiBase without trailing "/" + "/bot" + token + "/" + method.
std::string MethodURL(const RuntimeConfig& cfg, std::string_view method);

// Calls `method` with a JSON body; on success decodes "result" into `target` when given. The
// exchange is bounded by the client's request time-out, the long poll included.
Status CallTelegramJSON(const Context& ctx, const TelegramClient& client, std::string_view method,
                        const nlohmann::json& payload, nlohmann::json* target,
                        const RuntimeConfig& cfg);

// Calls `method` with a multipart form: the text fields, then the file at `file_path` under the
// form name `file_field`. The file is read with ReadRegularFile: only a regular file of at most
// kMaxUploadBytes, and `ctx` ends the read.
Status CallTelegramMultipart(const Context& ctx, const TelegramClient& client,
                             std::string_view method,
                             const std::map<std::string, std::string>& fields,
                             std::string_view file_field, std::string_view file_path,
                             nlohmann::json* target, const RuntimeConfig& cfg);

// The send wrappers: the message id of the result as decimal text ("" when absent or 0).
Result<std::string> CallSend(const Context& ctx, const TelegramClient& client,
                             std::string_view method, const nlohmann::json& payload,
                             const RuntimeConfig& cfg);
Result<std::string> CallSendMultipart(const Context& ctx, const TelegramClient& client,
                                      std::string_view method,
                                      const std::map<std::string, std::string>& fields,
                                      std::string_view file_field, std::string_view file_path,
                                      const RuntimeConfig& cfg);

// Reads a Bot API answer: "ok" with a status below 400 succeeds (decoding "result" into
// `target` when given and present); anything else fails with "telegram api error ...".
Status DecodeTelegramResponse(const HttpResponse& response, nlohmann::json* target);

// The download address of a Bot API file path.
std::string TelegramFileURL(std::string_view file_path, const RuntimeConfig& cfg);

// Streams the file into `dest_path` through "<dest_path>.tmp", renamed into place at the end.
// The destination's directory must exist.
Status DownloadTelegramFile(const Context& ctx, const TelegramClient& client,
                            std::string_view file_path, const std::string& dest_path,
                            const RuntimeConfig& cfg);

namespace internal {
// A multipart/form-data body: returns the body and sets `content_type`.
Result<std::string> BuildMultipartBody(const std::map<std::string, std::string>& fields,
                                       std::string_view file_field, std::string_view file_name,
                                       std::string_view file_bytes, std::string* content_type);
// The proxy the environment names for `url` ("" for none).
std::string ProxyFromEnvironment(std::string_view url);
}  // namespace internal

}  // namespace mavrel::plugins::telegrambot

#endif  // MAVREL_PLUGINS_TELEGRAMBOT_API_H_
