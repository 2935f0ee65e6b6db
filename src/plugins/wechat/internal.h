// Helpers shared by the WeChat plug-in's sources: the common request form of the iLink API,
// bounded file reads and private file writes. Not part of the plug-in's interface.
#ifndef MAVREL_PLUGINS_WECHAT_INTERNAL_H_
#define MAVREL_PLUGINS_WECHAT_INTERNAL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/plugins/wechat/plugin.h"

namespace mavrel::plugins::wechat::internal {

// `text` with every occurrence of `secret` replaced by kTokenMask.
std::string MaskSecret(std::string text, std::string_view secret);
Result<std::shared_ptr<HttpClient>> NewClient(std::chrono::milliseconds total, size_t max_body);
// mkdir -p; a directory it creates last (the leaf) is private to the owner.
Status MakeDirs(const std::string& dir);
std::string JoinPath(const std::string& dir, const std::string& name);
// Writes through "<path>.tmp" (0600, links not followed), renamed into place.
Status WritePrivateFile(const std::string& path, std::string_view data);
// Performs a request; a status of 400 or above is "http %d: %s"; a non-blank body below 400
// goes to `decode` (when given), whose failure, like a parse failure, is
// "decode json: %w body=%s".
Status DoJSON(const Context& ctx, HttpClient& client, const HttpRequest& req,
              const std::function<Status(const nlohmann::json&)>& decode);
// base without trailing "/" + "/" + path without leading "/".
std::string APIURL(const std::string& base, std::string_view path);
// The authorised POST form of every iLink call but the two login calls.
Status APIPost(const Context& ctx, HttpClient& client, const std::string& token,
               std::string_view path, const RuntimeConfig& cfg, const nlohmann::ordered_json& body,
               const std::function<Status(const nlohmann::json&)>& decode);
nlohmann::ordered_json BaseInfo(const RuntimeConfig& cfg);

}  // namespace mavrel::plugins::wechat::internal

#endif  // MAVREL_PLUGINS_WECHAT_INTERNAL_H_
