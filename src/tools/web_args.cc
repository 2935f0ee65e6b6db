/*
 * Converts loosely typed JSON arguments to texts and numbers, takes URL queries apart and rebuilds
 * them, and makes the HTTP clients and reads that web calls need. Argument conversion reports no
 * errors: a missing or null value becomes an empty text, and a value that is not a number becomes
 * zero or the caller's fallback. A query can be edited by running RawQueryOf, ParseQuery,
 * EncodeQuery and WithRawQuery in turn; the map between them sorts the keys but keeps the order of
 * values under one key. The functions share no state.
 */
#include "src/tools/web_args.h"

#include <cmath>
#include <limits>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::tools::web {

// Calling an empty std::function throws std::bad_function_call, so a caller that stores this
// result can call it without a check.
SettingsGetter OrFallback(SettingsGetter getter) {
  if (getter) return getter;
  return [](const Context&, std::string_view, const nlohmann::json& fallback) { return fallback; };
}

std::string StrVal(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return mavrel::json::Marshal(value);
}

std::string StrArg(const Args& args, std::string_view key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return "";
  if (it->is_string()) return std::string(utf8::TrimSpace(it->get_ref<const std::string&>()));
  return mavrel::json::Marshal(*it);
}

namespace {

// Nullopt means "not a number", which lets IntArg and IntVal each supply their own default. Texts
// are not parsed, so "5" gives nullopt too.
std::optional<int64_t> IntOf(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::numeric_limits<int64_t>::max();
    }
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    // Truncation turns 2.9 into 2 and -2.9 into -2. NaN has to be caught before the range checks:
    // both comparisons are false for it, and the cast below would then be undefined.
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return 0;
    // The bound is 2^63, one above the int64_t maximum, which a double cannot hold exactly. The >=
    // keeps 2^63 itself away from the cast, where it would be out of range.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One malformed escape fails the whole text; no partial result is returned. The decoded bytes are
// not checked for being UTF-8.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the text. For "%4" at i = 0 the test 2 >= 2 holds and decoding
      // fails; for "%41" it is 2 >= 3, so decoding goes on.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigit(s[i + 1]);
      const int lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47, the byte '/'. The step of two
      // below and the loop's ++i together pass the escape.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool TokenChar(unsigned char c) {
  if (Unreserved(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '^':
    case '`': case '|':
      return true;
    default:
      return false;
  }
}

}  // namespace

int64_t IntArg(const Args& args, std::string_view key, int64_t fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  return IntOf(*it).value_or(fallback);
}

int64_t IntVal(const nlohmann::json& value) { return IntOf(value).value_or(0); }

double FloatVal(const nlohmann::json& value) {
  if (value.is_number()) return value.get<double>();
  return 0;
}

std::map<std::string, std::string> NormalizeStringMap(const nlohmann::json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = StrVal(it.value());
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  size_t start = 0;
  // For "a=1&b=2" (7 bytes) the pieces start at 0 and 4; then start becomes 8 and the loop ends.
  // Empty pieces, as in "a=1&&b=2", are skipped.
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view piece = raw.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    // Only the first '=' splits, so "a=b=c" gives the value "b=c". Without one, substr with npos
    // takes the whole piece as the key, so "a" and "a=" read alike.
    const size_t eq = piece.find('=');
    std::optional<std::string> key = QueryUnescape(piece.substr(0, eq));
    std::optional<std::string> val =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !val) continue;
    out[*key].push_back(std::move(*val));
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned char so that those above 0x7F format as two hex digits and not
  // as negative numbers: the UTF-8 bytes of "é" become "%C3%A9".
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = QueryEscape(key);
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string WithRawQuery(std::string_view url, std::string_view encoded) {
  // The fragment is split off first, because a '?' after '#' belongs to the fragment. "/p?a=1#x?y"
  // with "b=2" becomes "/p?b=2#x?y".
  const size_t hash = url.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : url.substr(hash);
  std::string_view head = url.substr(0, hash);
  if (size_t q = head.find('?'); q != std::string_view::npos) head = head.substr(0, q);
  std::string out(head);
  if (!encoded.empty()) {
    out.push_back('?');
    out.append(encoded);
  }
  out.append(fragment);
  return out;
}

std::string RawQueryOf(std::string_view url) {
  std::string_view head = url.substr(0, url.find('#'));
  const size_t q = head.find('?');
  if (q == std::string_view::npos) return "";
  return std::string(head.substr(q + 1));
}

Status CheckURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return Fail(Errorf("parse {}: {}", mavrel::json::Marshal(nlohmann::json(std::string(url))),
                       parsed.error().message()));
  }
  return OK();
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!TokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // Set at the start and after each '-', so "x-API-key" becomes "X-Api-Key".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string CutBody(std::string_view body, size_t limit, std::string_view marker) {
  if (body.size() <= limit) return std::string(body);
  // The marker is added on top of the limit, so a cut result can be longer than `limit` bytes.
  return utf8::CutBytes(body, limit) + std::string(marker);
}

Result<std::shared_ptr<HttpClient>> ClientWithProxy(std::string_view proxy,
                                                    std::chrono::milliseconds timeout) {
  HttpClientOptions opts;
  opts.total_timeout = timeout;
  opts.use_environment_proxy = true;
  // parse_uri demands a scheme, so a relative text such as "proxy/path" is ignored without an
  // error.
  if (!proxy.empty() && boost::urls::parse_uri(proxy)) opts.proxy = std::string(proxy);
  MAVREL_ASSIGN_OR_RETURN(std::unique_ptr<HttpClient> client, HttpClient::New(std::move(opts)));
  return std::shared_ptr<HttpClient>(std::move(client));
}

std::shared_ptr<HttpClient> BaseClient(std::chrono::milliseconds timeout, int redirect_limit) {
  HttpClientOptions opts;
  opts.total_timeout = timeout;
  opts.use_environment_proxy = true;
  opts.redirect_limit = redirect_limit;
  // Only a negative redirect limit or a bad default header fails, and neither is set here.
  auto client = HttpClient::New(std::move(opts));
  return client ? std::shared_ptr<HttpClient>(std::move(*client)) : nullptr;
}

Result<HttpResponse> DoLenient(HttpClient& client, const Context& ctx, const HttpRequest& req) {
  std::string body;
  std::optional<HttpResponse> head;
  HttpCallHooks hooks;
  hooks.on_headers = [&head](const HttpResponse& h) -> Status {
    head = h;
    return OK();
  };
  hooks.on_chunk = [&body](std::string_view chunk) -> Status {
    body.append(chunk);
    return OK();
  };
  Result<HttpResponse> resp = client.Stream(ctx, req, std::move(hooks));
  if (!resp) {
    // Whether headers arrived decides the outcome. Without them the error goes back; with them it
    // is dropped, and the caller gets the saved head with a body that may be short.
    if (!head) return resp;
    resp = std::move(*head);
  }
  resp->body = std::move(body);
  return resp;
}

}  // namespace mavrel::tools::web
