// What the web fetch and web search tools share: the settings getter they are built with, their
// own argument conversions (they differ from the shared ones of args.h: texts are trimmed, other
// values read as their JSON text, and an integer never comes from a text), query-string
// handling in the form encoding, canonical header names, the HTTP clients of one call and the
// byte cut of quoted error bodies.
// Thread-safe (pure functions; the clients are safe for concurrent use).
#ifndef MAVREL_TOOLS_WEB_ARGS_H_
#define MAVREL_TOOLS_WEB_ARGS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/tools/tool.h"

namespace mavrel::tools::web {

// Reads a setting: the stored value of `key`, else its registered default, else `fallback`.
// Must be safe for concurrent use.
using SettingsGetter = std::function<nlohmann::json(const Context& ctx, std::string_view key,
                                                    const nlohmann::json& fallback)>;
// `getter`, or one that always answers the fallback when `getter` is empty.
SettingsGetter OrFallback(SettingsGetter getter);

// The member `key`: "" when missing or null, a text trimmed of surrounding white space, any
// other value as its compact JSON text.
std::string StrArg(const Args& args, std::string_view key);
// One value: "" for null, a text unchanged, any other value as its compact JSON text.
std::string StrVal(const nlohmann::json& value);
// The member `key` as an integer: integers as they are, doubles truncated toward zero (clamped
// to the 64-bit range), `fallback` for a missing key, texts and every other kind.
int64_t IntArg(const Args& args, std::string_view key, int64_t fallback);
// One value as IntArg reads it, with 0 as the fallback.
int64_t IntVal(const nlohmann::json& value);
// Numbers as their value; 0 for everything else.
double FloatVal(const nlohmann::json& value);
// An object as a map of texts: text members unchanged, null as "", other members as their JSON
// text. Anything but an object gives an empty map.
std::map<std::string, std::string> NormalizeStringMap(const nlohmann::json& value);

// Query parameters by key, each key with its values in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
// Decodes a raw query ("a=1&b=x+y"): pieces split at "&", "+" read as a space, percent escapes
// decoded; a piece whose escapes don't decode is dropped.
QueryValues ParseQuery(std::string_view raw);
// The form encoding of `values`, keys in sorted order ("a=x&b=2"); spaces as "+".
std::string EncodeQuery(const QueryValues& values);
// Form escaping of one key or value.
std::string QueryEscape(std::string_view text);
// `url` with its query replaced by `encoded` (none when empty); the fragment is kept.
std::string WithRawQuery(std::string_view url, std::string_view encoded);
// The query of `url` without "?" and without the fragment ("" when it has none).
std::string RawQueryOf(std::string_view url);
// An error when `url` is not a URI reference: "parse \"<url>\": <reason>".
Status CheckURL(std::string_view url);

// The canonical form of a header name ("content-type" -> "Content-Type"); a name holding a
// byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The first `limit` bytes of `body` (ending at the code-point boundary at or below the limit)
// followed by `marker` when the body is longer; else the body unchanged.
std::string CutBody(std::string_view body, size_t limit, std::string_view marker);

// A client for one proxied call: the given time-out, the proxy when it is not empty (a value
// that does not parse as a URL leaves the environment's proxy variables in force).
Result<std::shared_ptr<HttpClient>> ClientWithProxy(std::string_view proxy,
                                                    std::chrono::milliseconds timeout);
// The base client of a provider: the given time-out and the environment's proxy variables.
std::shared_ptr<HttpClient> BaseClient(std::chrono::milliseconds timeout, int redirect_limit = 10);

// Reads the body of `req` to its end; a read failure after the headers keeps what arrived.
// Errors only for failures before a response began.
Result<HttpResponse> DoLenient(HttpClient& client, const Context& ctx, const HttpRequest& req);

}  // namespace mavrel::tools::web

#endif  // MAVREL_TOOLS_WEB_ARGS_H_
