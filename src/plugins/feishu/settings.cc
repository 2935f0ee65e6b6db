/*
 * Turns the plug-in's stored settings into a typed RuntimeConfig and builds the manifest whose
 * schema describes those settings. BuildRuntimeConfig looks a key up through Member, converts it
 * with Text, ToInt or StringSet, then applies a default and, for some keys, a normaliser, so a
 * missing or blank optional setting falls back instead of failing. Defaults are repeated between
 * Manifest, RuntimeConfig's initialisers and BuildRuntimeConfig and must be changed together. The
 * other helpers pick, trim, escape or shorten text and decode reply bodies. The only static object
 * is an empty JSON value that is handed out read-only.
 */
#include "src/plugins/feishu/settings.h"

#include <charconv>
#include <cmath>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::plugins::feishu {

using nlohmann::json;

namespace {

json Entry(const char* type, json def, const char* description, bool required = false) {
  return json{{"type", type}, {"description", description}, {"required", required},
              {"default", std::move(def)}};
}

// An absent key, a null and a blank text all come out as "", which is what lets callers test for
// "not set" with empty(). A number is accepted too: 123 reads as "123".
std::string Text(const json& settings, std::string_view key) {
  return TrimText(ToString(Member(settings, key)));
}

}  // namespace

std::string RuntimeConfig::ListenAddress() const {
  std::string port = std::to_string(listen_port);
  // A colon in the host can only come from an IPv6 literal, whose own colons would blur into the
  // port: "::1" with port 8790 becomes "[::1]:8790".
  if (listen_host.find(':') != std::string::npos) return "[" + listen_host + "]:" + port;
  return listen_host + ":" + port;
}

json Manifest() {
  json schema = {
      {"app_id", Entry("string", "", "飞书自建应用 App ID", true)},
      {"app_secret", Entry("string", "", "飞书自建应用 App Secret", true)},
      {"receive_mode",
       Entry("string", kModeWebSocket,
             "事件接收方式：websocket（飞书长连接）或 callback（HTTP 回调）")},
      {"verification_token", Entry("string", "", "飞书事件订阅 Verification Token")},
      {"encrypt_key", Entry("string", "", "飞书事件订阅 Encrypt Key（可选）")},
      {"api_base", Entry("string", kDefaultAPIBase, "飞书 OpenAPI 地址")},
      {"listen_host", Entry("string", "127.0.0.1", "事件回调监听地址")},
      {"listen_port", Entry("integer", 8790, "事件回调监听端口")},
      {"event_path", Entry("string", "/feishu/events", "事件回调路径")},
      {"health_path", Entry("string", "/healthz", "健康检查路径")},
      {"request_timeout_seconds", Entry("integer", 15, "OpenAPI 请求超时秒数")},
      {"default_receive_id_type",
       Entry("string", "open_id", "私聊发送默认 receive_id_type：open_id/user_id/union_id/email")},
      {"download_dir", Entry("string", kDefaultDownloadDir, "文件下载目录")},
      {"allowed_chat_ids",
       Entry("array", json::array(), "允许交互的 Chat ID 列表（为空则拒绝所有；填 * 允许所有）")},
      {"ignore_user_ids",
       Entry("array", json::array(), "忽略的飞书用户 ID 列表（open_id/user_id/union_id 均可）")},
  };
  // The flag must be the boolean true, since IsSecretKey ignores other types; it is what gets
  // these values masked and sealed. app_id stays readable.
  for (const char* key : {"app_secret", "verification_token", "encrypt_key"}) {
    schema[key]["secret"] = true;
  }
  schema["download_dir"]["format"] = "directory";
  return json{
      {"id", kPluginID},
      {"name", kPluginID},
      {"version", "0.1.0"},
      {"description", "飞书/Lark Bot 感知与发送插件"},
      {"author", "Mavrel"},
      {"type", "pt"},
      {"mode", "managed"},
      {"transport", "stdio"},
      {"trust", "builtin"},
      {"capabilities",
       {{"wants", {"perception.emit", "transmission.send"}}, {"provides", {"platform.feishu"}}}},
      {"config_schema", std::move(schema)},
      {"permissions", {"network", "events"}},
      {"supports_hot_reload", true},
  };
}

// The two required credentials are checked before the rest is read, so a failure returns no
// partial configuration. Later steps do not fail; they replace what they cannot use with defaults.
Result<RuntimeConfig> BuildRuntimeConfig(const json& s) {
  RuntimeConfig cfg;
  cfg.app_id = Text(s, "app_id");
  cfg.app_secret = Text(s, "app_secret");
  if (cfg.app_id.empty() || cfg.app_secret.empty()) {
    return Fail("feishu: app_id and app_secret are required");
  }
  cfg.verification_token = Text(s, "verification_token");
  cfg.encrypt_key = Text(s, "encrypt_key");
  // An unset mode and an unknown one both end as websocket: the first through the default in this
  // list, the second inside NormalizeReceiveMode.
  cfg.receive_mode = NormalizeReceiveMode(FirstNonEmpty({Text(s, "receive_mode"), kModeWebSocket}));
  if (std::string base = Text(s, "api_base"); !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    cfg.api_base = base;
  }
  cfg.listen_host = FirstNonEmpty({Text(s, "listen_host"), "127.0.0.1"});
  cfg.listen_port = ToInt(Member(s, "listen_port"), 8790);
  cfg.event_path = NormalizePath(FirstNonEmpty({Text(s, "event_path"), "/feishu/events"}));
  cfg.health_path = NormalizePath(FirstNonEmpty({Text(s, "health_path"), "/healthz"}));
  int64_t timeout = ToInt(Member(s, "request_timeout_seconds"), 15);
  // Zero and negative values fall back to 15 seconds. ToInt cuts fractions first, so 0.5 becomes 0
  // and then 15, while 2.9 becomes 2.
  cfg.request_timeout = std::chrono::seconds(timeout <= 0 ? 15 : timeout);
  cfg.default_receive_id_type =
      NormalizeReceiveIDType(FirstNonEmpty({Text(s, "default_receive_id_type"), "open_id"}));
  // A bot whose tools act on the host must not answer a whole tenant unless told to: an empty
  // list admits nobody and "*" admits every chat.
  for (const std::string& id : StringSet(Member(s, "allowed_chat_ids"))) {
    // "*" only sets the flag and is not stored as an id. Ids listed beside it are still kept, so
    // ["*", "x"] gives the flag and a set holding "x".
    if (id == "*") {
      cfg.allow_all_chats = true;
    } else {
      cfg.allowed_chats.insert(id);
    }
  }
  cfg.ignored_users = StringSet(Member(s, "ignore_user_ids"));
  cfg.download_dir = FirstNonEmpty({Text(s, "download_dir"), kDefaultDownloadDir});
  return cfg;
}

// The pointer refers into `object`, so it is valid only while that object lives and is not
// changed. A key that holds null gives a non-null pointer to a null value, which callers have to
// tell apart from an absent key.
const json* Member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json& ObjectMember(const json& object, std::string_view key) {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction at exit.
  static const json* const kEmpty = new json(json::object());
  const json* v = Member(object, key);
  return v != nullptr && v->is_object() ? *v : *kEmpty;
}

std::string ToString(const json* value) { return value == nullptr ? "" : ToString(*value); }

std::string ToString(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return gofmt::FormatValue(value);
}

// Booleans, lists and objects give the fallback, as do texts that are not entirely a number. No
// range is enforced here; callers limit the result themselves, as the timeout does.
int64_t ToInt(const json* value, int64_t fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double d = value->get<double>();
    // Casting a double outside the int64_t range is undefined behaviour. The bound lies just below
    // 2^63 (about 9.22e18), so whatever passes can be cast; NaN and infinities are refused first.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fallback;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value->is_string()) {
    std::string text = TrimText(value->get<std::string>());
    int64_t n = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, n);
    // The whole text must be consumed: " 42 " gives 42 after trimming, but "42s" stops before the
    // end and gives the fallback. Overflow is reported through `ec` and ends the same way.
    if (text.empty() || ec != std::errc() || p != end) return fallback;
    return n;
  }
  return fallback;
}

std::set<std::string> StringSet(const json* value) {
  std::set<std::string> out;
  // A lone text is not treated as a list of one: allowed_chat_ids stored as "*" instead of ["*"]
  // gives an empty set and so admits nobody.
  if (value == nullptr || !value->is_array()) return out;
  for (const json& e : *value) {
    std::string t = TrimText(ToString(e));
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

std::string FirstNonEmpty(std::initializer_list<std::string> texts) {
  for (const std::string& t : texts) {
    std::string trimmed = TrimText(t);
    if (!trimmed.empty()) return trimmed;
  }
  return "";
}

// Only absent, null and blank-text values are passed over; false, 0 and empty lists count as
// present. The result is one of the given pointers, so it lives no longer than the value behind
// it.
const json* FirstNonEmptyRaw(std::initializer_list<const json*> values) {
  for (const json* v : values) {
    if (v == nullptr || v->is_null()) continue;
    if (v->is_string() && utf8::TrimSpace(v->get_ref<const std::string&>()).empty()) continue;
    return v;
  }
  return nullptr;
}

bool IsJSON(std::string_view text) {
  std::string t = TrimText(text);
  return !t.empty() && mavrel::json::Valid(t);
}

// "feishu/events" becomes "/feishu/events" and blank becomes "/". Trailing slashes are kept, so
// "/a" and "/a/" remain different paths.
std::string NormalizePath(std::string_view text) {
  std::string t = TrimText(text);
  if (t.empty()) return "/";
  if (t.front() != '/') t.insert(t.begin(), '/');
  return t;
}

std::string NormalizeReceiveMode(std::string_view text) {
  std::string t = LowerASCII(TrimText(text));
  if (t == "callback" || t == "http" || t == "webhook") return kModeCallback;
  return kModeWebSocket;
}

// An unknown type becomes "open_id" without an error, so a new type has to be added to this test
// before it can take effect.
std::string NormalizeReceiveIDType(std::string_view text) {
  std::string t = LowerASCII(TrimText(text));
  if (t == "user_id" || t == "union_id" || t == "email") return t;
  return "open_id";
}

Result<json> DecodeReply(std::string_view body) {
  constexpr size_t kMaxReplyBytes = 8 << 20;
  // Checked before parsing, so an oversized body costs no parse work. The limit is 8 << 20 =
  // 8388608 bytes, and a body of exactly that size still passes.
  if (body.size() > kMaxReplyBytes) {
    return Fail(Errorf("reply of {} bytes exceeds the limit of {}", body.size(), kMaxReplyBytes));
  }
  MAVREL_ASSIGN_OR_RETURN(json reply, mavrel::json::Parse(body));
  // Valid JSON that is a list, a number or a text is an error here, so callers may look up members
  // without checking the type.
  if (!reply.is_object()) return Fail(Errorf("cannot unmarshal {} into an object", reply.type_name()));
  return reply;
}

// Everything outside the unreserved set is escaped, so "a/b" becomes "a%2Fb" and cannot add a path
// level. "%" is escaped as well, so pass raw text, not text already escaped.
std::string EscapePathSegment(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string TrimText(std::string_view text) { return std::string(utf8::TrimSpace(text)); }

std::string LowerASCII(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // of non-ASCII text can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string QuoteBody(std::string_view body) {
  if (body.size() <= 300) return std::string(body);
  return std::string(body.substr(0, 300)) + "...";
}

}  // namespace mavrel::plugins::feishu
