/*
 * Turns a Bot API method or file path into one HTTP exchange and its outcome into a value or an
 * error. The send wrappers sit on the JSON and multipart calls, which build a body, run it through
 * DoBounded, and let DecodeTelegramResponse split the envelope into result and failure. Downloads
 * take a separate streaming path that writes to a temporary file. The bot token is part of every
 * request address, so errors from the HTTP client pass through MaskError before they are returned.
 * The client comes from NewHTTPClient, which settles the proxy once, while address and token are
 * read from the configuration on each call.
 */
#include "src/plugins/telegrambot/api.h"
#include "src/plugins/telegrambot/update.h"  // TrimSpace

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/json.h"

namespace mavrel::plugins::telegrambot {
namespace {

// Lets an API base be configured with or without a trailing slash, since callers append a path
// that starts with one. Text made only of slashes becomes empty.
std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The status line text of a code: "404 Not Found".
std::string StatusText(int code) {
  static const std::map<int, std::string_view> kReasons = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
      {413, "Request Entity Too Large"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  // A code outside the table still gives readable text: 418 becomes "418 status code 418".
  if (it == kReasons.end()) return fmt::format("{} status code {}", code, code);
  return fmt::format("{} {}", code, it->second);
}

// An error whose text has the token masked, keeping the cause for identity tests.
Error MaskError(const Error& err, std::string_view token) {
  // An error that does not quote the token is returned as it is, so its type and cause stay
  // untouched; only a text that needs masking gets a wrapper.
  if (token.empty() || err.message().find(token) == std::string::npos) return err;
  return Error::Wrapped(MaskToken(err.message(), token), err);
}

Context::Duration ToDuration(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<Context::Duration>(d);
}

// Runs one exchange under a deadline derived from the caller's context. An HTTP error status is
// not a failure here: the response goes back to the caller, which decodes it. Only a transport
// failure becomes an error, masked because its text may quote the request address.
Result<HttpResponse> DoBounded(const Context& ctx, const TelegramClient& client,
                               const HttpRequest& req, std::chrono::milliseconds limit,
                               const RuntimeConfig& cfg) {
  Context call_ctx = ctx;
  CancelFunc cancel;
  if (limit.count() > 0) {
    auto pair = WithTimeout(ctx, ToDuration(limit));
    call_ctx = pair.first;
    cancel = pair.second;
  }
  auto resp = client.http->Do(call_ctx, req);
  cancel();
  if (!resp) return Fail(MaskError(resp.error(), cfg.bot_token));
  return resp;
}

// Resolves "." and ".." and duplicate separators, as a lexical clean.
std::string CleanPath(std::string_view path) {
  // For example "out//x/../a.png/" becomes "out/a.png". The trailing slash has to go because the
  // upload takes its file name from the last component, which would be empty after a slash. The
  // length test keeps the root "/" intact, and an empty path becomes ".".
  std::string cleaned = std::filesystem::path(std::string(path)).lexically_normal().string();
  if (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

// Expects the form SchemeAndHost returns: lower case, without a port, and with brackets kept
// around an IPv6 address.
bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// Scheme and host of a URL ("" when it has none).
std::pair<std::string, std::string> SchemeAndHost(std::string_view url) {
  size_t p = url.find("://");
  if (p == std::string_view::npos) return {"", ""};
  std::string scheme(url.substr(0, p));
  std::string_view rest = url.substr(p + 3);
  // The authority is cut off at the first "/", "?" or "#" before "@" is looked for, so an "@" in
  // the path or query cannot be taken for the end of the user part.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // A bracketed IPv6 host is full of colons, so it is cut after "]" and not at a colon: "[::1]:80"
  // gives "[::1]", while "API.example.org:8443" gives "api.example.org" once lower-cased below.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string lower;
  for (char c : host) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {scheme, lower};
}

// A proxy text is accepted when it reads as scheme://host.
bool ParsesAsProxyURL(std::string_view text) {
  auto [scheme, host] = SchemeAndHost(text);
  if (scheme.empty() || host.empty()) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  // Spaces, control characters and DEL are refused anywhere in the text, not just in the scheme.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is still tried.
const char* Getenv2(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lower);
  if (v != nullptr && *v != '\0') return v;
  return nullptr;
}

// Judges one byte inside a path segment. "/" is left out because TelegramFileURL splits on it
// first, and "%" is left out, so a literal percent sign is itself escaped. The unsigned parameter
// matters: isalnum is undefined for negative values.
bool IsPathSegmentSafe(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' ||
         c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

}  // namespace

std::string MaskToken(std::string_view text, std::string_view token) {
  // An empty token would match at every position without moving forward, so the loop below would
  // not end.
  if (token.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = text.find(token, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(kTokenMask);
    // The search resumes after the replaced token, so the inserted mask is not scanned again.
    pos = hit + token.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace internal {

// Decides in order: loopback hosts go direct, then the exclusion list is consulted, then the
// variable for the scheme, and last the one for all schemes. An empty result means a direct
// connection.
std::string ProxyFromEnvironment(std::string_view url) {
  auto [scheme, host] = SchemeAndHost(url);
  if (host.empty() || IsLoopbackHost(host)) return "";
  if (const char* no_proxy = Getenv2("NO_PROXY", "no_proxy")) {
    std::stringstream list(no_proxy);
    std::string entry;
    while (std::getline(list, entry, ',')) {
      entry = TrimSpace(entry);
      if (entry.empty()) continue;
      if (entry == "*") return "";
      // A port in an entry is dropped, so "example.org:443" excludes that host on every port.
      // Bracketed entries are left alone because their colons belong to the address.
      if (size_t colon = entry.rfind(':'); colon != std::string::npos && entry.front() != '[') {
        entry = entry.substr(0, colon);
      }
      for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (entry.front() == '.') entry.erase(0, 1);
      // The added dot makes the suffix match stop at a label border: "example.org" covers
      // "api.example.org" but not "myexample.org". With its leading dot removed above,
      // ".example.org" also covers the bare domain.
      if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return "";
    }
  }
  // Any scheme other than "https" uses the HTTP variable.
  const char* proxy = scheme == "https" ? Getenv2("HTTPS_PROXY", "https_proxy")
                                        : Getenv2("HTTP_PROXY", "http_proxy");
  if (proxy == nullptr) proxy = Getenv2("ALL_PROXY", "all_proxy");
  if (proxy == nullptr) return "";
  std::string p = TrimSpace(proxy);
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

Result<std::string> BuildMultipartBody(const std::map<std::string, std::string>& fields,
                                       std::string_view file_field, std::string_view file_name,
                                       std::string_view file_bytes, std::string* content_type) {
  // Thirty random bytes give 60 hex characters, within the 70 that the multipart format allows for
  // a boundary. The body is not searched for the boundary; its randomness is what makes a clash
  // with the content improbable.
  MAVREL_ASSIGN_OR_RETURN(std::string random, crypto::RandomBytes(30));
  std::string boundary = crypto::HexEncode(random);
  auto escape_quotes = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out.push_back('\\');
      // Line breaks are dropped because they would end the header line and let a file name start a
      // header of its own. Quotes and backslashes get a backslash in front, so a quote cannot
      // close the parameter early.
      if (c == '\r' || c == '\n') continue;
      out.push_back(c);
    }
    return out;
  };
  std::string body;
  // Text parts come out in the map's key order and the file part is last. Values are copied
  // unescaped, since the boundary alone delimits them.
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + escape_quotes(name) + "\"\r\n\r\n";
    body += value;
    body += "\r\n";
  }
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + escape_quotes(file_field) +
          "\"; filename=\"" + escape_quotes(file_name) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(file_bytes);
  // The two dashes after the boundary mark the end of the form. The content type set next carries
  // the same boundary, so it must be sent with exactly this body.
  body += "\r\n--" + boundary + "--\r\n";
  *content_type = "multipart/form-data; boundary=" + boundary;
  return body;
}

}  // namespace internal

Result<std::shared_ptr<TelegramClient>> NewHTTPClient(const RuntimeConfig& cfg) {
  HttpClientOptions opts;
  std::string proxy = TrimSpace(cfg.proxy_url);
  // A configured proxy that does not parse is passed over without an error and the environment
  // decides instead. The client's proxy field shows which one took effect.
  if (proxy.empty() || !ParsesAsProxyURL(proxy)) proxy = internal::ProxyFromEnvironment(cfg.api_base);
  opts.proxy = proxy;
  // The overall limit is applied per call, so the client's own total limit stays off.
  auto http = HttpClient::New(std::move(opts));
  if (!http) return Fail(http.error());
  auto client = std::make_shared<TelegramClient>();
  client->http = std::shared_ptr<HttpClient>(std::move(*http));
  client->request_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.request_timeout);
  client->proxy = proxy;
  return client;
}

// The result contains the token in plain text, so it must go through MaskToken before it reaches a
// log or an error.
std::string MethodURL(const RuntimeConfig& cfg, std::string_view method) {
  return TrimTrailingSlashes(cfg.api_base) + "/bot" + cfg.bot_token + "/" + std::string(method);
}

// Works in two stages: the envelope's fields are read and type-checked, then the outcome is
// judged. The target is written only on success. Error texts may quote the response body and are
// not masked here, so the callers in this layer mask them afterwards.
Status DecodeTelegramResponse(const HttpResponse& response, nlohmann::json* target) {
  nlohmann::json env;
  std::string decode_error;
  if (auto parsed = mavrel::json::Parse(response.body)) {
    env = std::move(*parsed);
  } else {
    decode_error = "decode envelope: " + parsed.error().message();
  }
  bool ok = false;
  std::string description;
  int64_t error_code = 0;
  nlohmann::json result;
  bool has_result = false;
  // Keeps only the first problem, so a later field of the wrong type does not hide the one found
  // earlier.
  auto field_error = [&](const char* field, const nlohmann::json& v, const char* want) {
    if (decode_error.empty()) {
      decode_error =
          fmt::format("decode envelope: field {}: want {}, got {}", field, want, v.type_name());
    }
  };
  if (decode_error.empty()) {
    if (!env.is_object()) {
      decode_error = fmt::format("decode envelope: want object, got {}", env.type_name());
    } else {
      // A null field is treated like a missing one, so a null "ok" stays false and the call counts
      // as failed.
      if (auto it = env.find("ok"); it != env.end() && !it->is_null()) {
        if (!it->is_boolean()) field_error("ok", *it, "boolean");
        else ok = it->get<bool>();
      }
      if (auto it = env.find("description"); it != env.end() && !it->is_null()) {
        if (!it->is_string()) field_error("description", *it, "string");
        else description = it->get<std::string>();
      }
      if (auto it = env.find("error_code"); it != env.end() && !it->is_null()) {
        if (!it->is_number_integer()) field_error("error_code", *it, "integer");
        else error_code = it->get<int64_t>();
      }
      // Unlike the other fields, a null "result" counts as present and overwrites the target with
      // null; a missing one leaves the target as it was.
      if (auto it = env.find("result"); it != env.end()) {
        result = *it;
        has_result = true;
      }
    }
  }
  // An unreadable envelope fails whatever the HTTP status was. The status goes into the text
  // because a gateway's HTML page, for instance, would otherwise show up only as a parse error.
  if (!decode_error.empty()) {
    return Fail(Error::Wrapped(fmt::format("telegram response {}: {}", response.status, decode_error),
                               Error(decode_error)));
  }
  // Both signs must agree: "ok" set to true with status 400 is still a failure.
  if (response.status < 400 && ok) {
    if (target != nullptr && has_result) *target = std::move(result);
    return OK();
  }
  // The description is preferred, and a blank one gives way to the raw body. With error code 400
  // and description "chat not found" the text reads "telegram api error 400: chat not found".
  std::string message;
  if (!TrimSpace(description).empty()) {
    message = description;
  } else if (std::string body = TrimSpace(response.body); !body.empty()) {
    message = body;
  } else {
    message = StatusText(response.status);
  }
  if (error_code != 0) return Fail(Errorf("telegram api error {}: {}", error_code, message));
  return Fail(Errorf("telegram api error: {}", message));
}

Status CallTelegramJSON(const Context& ctx, const TelegramClient& client, std::string_view method,
                        const nlohmann::json& payload, nlohmann::json* target,
                        const RuntimeConfig& cfg) {
  std::string body;
  // dump throws when a string holds invalid UTF-8. The exception is turned into an error so that
  // callers deal with a Status only.
  try {
    body = payload.dump();
  } catch (const std::exception& e) {
    return Fail(Error(MaskToken(e.what(), cfg.bot_token)));
  }
  HttpRequest req{.method = "POST", .url = MethodURL(cfg, method)};
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp,
                          DoBounded(ctx, client, req, client.request_timeout, cfg));
  auto st = DecodeTelegramResponse(resp, target);
  // DoBounded masked transport errors; this covers the texts that the decoder built from the
  // response.
  if (!st) return Fail(MaskError(st.error(), cfg.bot_token));
  return OK();
}

Status CallTelegramMultipart(const Context& ctx, const TelegramClient& client,
                             std::string_view method,
                             const std::map<std::string, std::string>& fields,
                             std::string_view file_field, std::string_view file_path,
                             nlohmann::json* target, const RuntimeConfig& cfg) {
  std::string path = CleanPath(file_path);
  std::string content_type;
  std::string body;
  {
    // The read comes before any network traffic, so a missing, oversized or irregular file fails
    // without a request. Only the last path component is sent as the file name, not the local
    // directory.
    MAVREL_ASSIGN_OR_RETURN(RegularFile file, ReadRegularFile(ctx, path, kMaxUploadBytes));
    MAVREL_ASSIGN_OR_RETURN(
        body, internal::BuildMultipartBody(fields, file_field,
                                           std::filesystem::path(path).filename().string(),
                                           file.bytes, &content_type));
  }  // the file's bytes go before the request is sent; only the body is held meanwhile
  HttpRequest req{.method = "POST", .url = MethodURL(cfg, method)};
  req.headers.Set("Content-Type", content_type);
  req.body = std::move(body);
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, DoBounded(ctx, client, req, client.request_timeout, cfg));
  auto st = DecodeTelegramResponse(resp, target);
  if (!st) return Fail(MaskError(st.error(), cfg.bot_token));
  return OK();
}

namespace {

// A missing result, a missing or null id and an id of 0 all give an empty string, which still
// means that the call succeeded.
Result<std::string> SentMessageID(const nlohmann::json& result) {
  if (result.is_null()) return std::string();
  // Methods that answer with a plain true or a list end up here as errors, so they belong on
  // CallTelegramJSON and not on the send wrappers.
  if (!result.is_object()) {
    return Fail(Errorf("decode sent message: want object, got {}", result.type_name()));
  }
  auto it = result.find("message_id");
  if (it == result.end() || it->is_null()) return std::string();
  if (!it->is_number_integer()) {
    return Fail(Errorf("decode sent message: field message_id: want integer, got {}",
                       it->type_name()));
  }
  int64_t id = it->get<int64_t>();
  return id == 0 ? std::string() : std::to_string(id);
}

}  // namespace

Result<std::string> CallSend(const Context& ctx, const TelegramClient& client,
                             std::string_view method, const nlohmann::json& payload,
                             const RuntimeConfig& cfg) {
  nlohmann::json result;
  MAVREL_RETURN_IF_ERROR(CallTelegramJSON(ctx, client, method, payload, &result, cfg));
  // A decoding error at this point comes after the API has reported success, so the message may
  // already be delivered and sending again could duplicate it.
  return SentMessageID(result);
}

Result<std::string> CallSendMultipart(const Context& ctx, const TelegramClient& client,
                                      std::string_view method,
                                      const std::map<std::string, std::string>& fields,
                                      std::string_view file_field, std::string_view file_path,
                                      const RuntimeConfig& cfg) {
  nlohmann::json result;
  MAVREL_RETURN_IF_ERROR(
      CallTelegramMultipart(ctx, client, method, fields, file_field, file_path, &result, cfg));
  return SentMessageID(result);
}

std::string TelegramFileURL(std::string_view file_path, const RuntimeConfig& cfg) {
  while (!file_path.empty() && file_path.front() == '/') file_path.remove_prefix(1);
  std::string escaped;
  size_t start = 0;
  while (true) {
    size_t slash = file_path.find('/', start);
    // Each segment is escaped separately and the slashes between them are kept: "photos/a b.jpg"
    // becomes "photos/a%20b.jpg".
    std::string_view seg = file_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    for (unsigned char c : seg) {
      if (IsPathSegmentSafe(c)) {
        escaped.push_back(static_cast<char>(c));
      } else {
        escaped += fmt::format("%{:02X}", c);
      }
    }
    if (slash == std::string_view::npos) break;
    escaped.push_back('/');
    start = slash + 1;
  }
  return TrimTrailingSlashes(cfg.api_base) + "/file/bot" + cfg.bot_token + "/" + escaped;
}

// The hooks share local state with the code after Stream: the status, the file descriptor and the
// start of an error body. That state tells which stage was reached, and so which error is reported
// and what has to be cleaned up.
Status DownloadTelegramFile(const Context& ctx, const TelegramClient& client,
                            std::string_view file_path, const std::string& dest_path,
                            const RuntimeConfig& cfg) {
  HttpRequest req{.method = "GET", .url = TelegramFileURL(file_path, cfg)};
  const std::string tmp = dest_path + ".tmp";
  int fd = -1;
  bool failed_status = false;
  int status = 0;
  std::string error_body;
  Status write_error = OK();
  Context call_ctx = ctx;
  CancelFunc cancel;
  if (client.request_timeout.count() > 0) {
    auto pair = WithTimeout(ctx, ToDuration(client.request_timeout));
    call_ctx = pair.first;
    cancel = pair.second;
  }
  HttpCallHooks hooks;
  hooks.on_headers = [&](const HttpResponse& head) -> Status {
    status = head.status;
    // With an error status no file is opened; the body that follows is error text and is collected
    // for the message.
    if (head.status >= 400) {
      failed_status = true;
      return OK();
    }
    // Truncation discards what an earlier interrupted download may have left under the temporary
    // name.
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      write_error = Fail(Errorf("open {}: {}", tmp, std::strerror(errno)));
      return write_error;
    }
    return OK();
  };
  hooks.on_chunk = [&](std::string_view chunk) -> Status {
    if (failed_status) {
      // Keeps at most 1024 bytes of error text: after a chunk of 700, only 324 bytes of the next
      // are taken. The rest is accepted and dropped.
      if (error_body.size() < 1024) error_body.append(chunk.substr(0, 1024 - error_body.size()));
      return OK();
    }
    // write may take only part of a chunk, so the loop goes on with the remainder and repeats a
    // call that a signal interrupted.
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = Fail(Errorf("write {}: {}", tmp, std::strerror(errno)));
        return write_error;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return OK();
  };
  auto resp = client.http->Stream(call_ctx, req, std::move(hooks));
  cancel();
  // The exchange failed before any headers arrived, so there is no file to remove.
  if (!resp && status == 0 && fd < 0) return Fail(MaskError(resp.error(), cfg.bot_token));
  // Tested before the stream's own result, so the HTTP status is reported even if the error body
  // broke off halfway.
  if (failed_status) {
    return Fail(Errorf("telegram file download {}: {}", status, TrimSpace(error_body)));
  }
  // The stream broke off, or the file could not be opened or written. The partial file is removed
  // and the destination keeps its earlier content.
  if (!resp) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(MaskError(resp.error(), cfg.bot_token));
  }
  // Some file systems report a failed write only on close, so its result is checked before the
  // file is moved into place.
  if (::close(fd) != 0) {
    Error err = Errorf("close {}: {}", tmp, std::strerror(errno));
    ::unlink(tmp.c_str());
    return Fail(err);
  }
  // Source and target share a directory, so the rename replaces an existing destination in one
  // step and a reader sees either the old file or the complete new one.
  if (std::rename(tmp.c_str(), dest_path.c_str()) != 0) {
    return Fail(Errorf("rename {} {}: {}", tmp, dest_path, std::strerror(errno)));
  }
  return OK();
}

}  // namespace mavrel::plugins::telegrambot
