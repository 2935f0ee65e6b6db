/*
 * Decides who may use the control API and serves the console's pages. A request runs through the
 * middleware in the order UseAPIMiddlewares installs it, ending at APIAuthMiddleware, which picks
 * one of two regimes: without a live token the request must name a local Host and a matching
 * Origin, with one the guarded paths must present it. The token sits in an APIAuthHolder that is
 * read anew for each request, so a change needs no restart. MountFrontend adds the catch-all GET
 * route behind the same stack.
 */
#include "src/app/api_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"

namespace mavrel::app::internal {

namespace {

std::string_view Trim(std::string_view s) { return utf8::TrimSpace(s); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7f would be where char is signed.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsLoopbackIP(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(buf, buf + 16, kLoop)) return true;
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(buf, buf + 12, kMapped) && buf[12] == 127;
  }
  return false;
}

// Host and port of an authority ("h", "h:p", "[v6]", "[v6]:p"); the port is "" when absent.
// "host", "host:port", "[v6]" or "[v6]:port" and nothing else: a port of digits only, a host
// of name or address characters only. Anything else (user info, paths, a second colon) is no
// authority at all.
std::optional<std::pair<std::string, std::string>> ParseAuthority(std::string_view a) {
  auto digits = [](std::string_view p) {
    return !p.empty() && p.size() <= 5 &&
           std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view host = a;
  std::string_view port;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:80" `close` is 4, so the host is the three characters "::1" and `rest` is ":80".
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':') || !digits(rest.substr(1))) return std::nullopt;
      port = rest.substr(1);
    }
    // Only lower-case letters are accepted, here and in the name check below, so callers lower the
    // text first.
    if (host.empty() || host.find_first_not_of("0123456789abcdef:.") != std::string_view::npos) {
      return std::nullopt;
    }
    return std::pair{std::string(host), std::string(port)};
  }
  // Splits at the first colon. "h:80:1" leaves "80:1" as the port, which is not all digits, and a
  // bare "::1" fails in the same way.
  if (size_t colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    if (!digits(port)) return std::nullopt;
  }
  if (host.empty() ||
      host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(host), std::string(port)};
}

void WriteUnauthorized(ServerResponse& resp) {
  resp.status = 401;
  resp.headers.Set("Content-Type", "application/json");
  resp.headers.Set("WWW-Authenticate", "Bearer realm=\"mavrel-api\"");
  resp.body = R"({"error":"unauthorized"})";
}

}  // namespace

// Either condition is enough: a token permits any bind host, and a loopback host needs no token.
Status ValidateAPIAuthConfig(std::string_view host, std::string_view token) {
  if (!token.empty() || IsLoopbackBindHost(host)) return OK();
  return Fail(Errorf(
      "api_auth_token is required when api_host {} is not loopback-only; set API_AUTH_TOKEN or "
      "bind 127.0.0.1/localhost/::1",
      gofmt::Quote(host)));
}

// Empty text and the wildcards are refused first, since they bind more than loopback. One pair of
// brackets is then removed; an unbalanced one stays and makes the address parse fail. Names are
// compared case-sensitively, so "LOCALHOST" is not loopback.
bool IsLoopbackBindHost(std::string_view host_in) {
  std::string_view host = Trim(host_in);
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]" || host == "*") {
    return false;
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  return IsLoopbackIP(host);
}

bool RequiresAPIAuth(const ServerRequest& req) {
  if (req.method == "OPTIONS") return false;
  const std::string& p = req.path;
  // Exact matches, tested before the prefixes below because "/api/health" would otherwise be
  // guarded. "/api" without a final slash matches no prefix and needs no token.
  if (p == "/health" || p == "/api/health" || p == "/api/status/health") return false;
  return p.starts_with("/api/") || p.starts_with("/ws/");
}

// The first source that is not blank wins: the bearer header, X-Mavrel-Token, then the two query
// parameters. Another scheme, such as "Basic abc", falls through to the next source. The query
// forms serve clients that cannot set headers, as with a browser's WebSocket.
std::string ExtractAPIAuthToken(const ServerRequest& req) {
  std::string auth = std::string(Trim(req.headers.GetOr("Authorization")));
  if (auth.size() >= 7 && Lower(std::string_view(auth).substr(0, 7)) == "bearer ") {
    std::string_view rest = Trim(std::string_view(auth).substr(7));
    if (!rest.empty()) return std::string(rest);
  }
  std::string v(Trim(req.headers.GetOr("X-Mavrel-Token")));
  if (!v.empty()) return v;
  v = std::string(Trim(req.Query("token")));
  if (!v.empty()) return v;
  return std::string(Trim(req.Query("access_token")));
}

bool AuthorizedAPIRequest(const ServerRequest& req, std::string_view token) {
  std::string presented = ExtractAPIAuthToken(req);
  // An empty presented token is refused, so an empty `token` can never match. Equal sizes also
  // keep the index below in range for both strings.
  if (presented.empty() || presented.size() != token.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    // Gathers the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell how many leading bytes were right.
    diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return diff == 0;
}

Result<std::string> GenerateAPIAuthToken() {
  Result<std::string> bytes = crypto::RandomBytes(32);
  if (!bytes) return Fail(Error::Wrapped("generate api auth token: " + bytes.error().message(), bytes.error()));
  return crypto::HexEncode(*bytes);
}

// Up to eight bytes are hidden completely, one bullet for each. Longer tokens show their ends:
// "abcdefghij" becomes "abcd…ghij".
std::string MaskAPIAuthToken(std::string_view token) {
  if (token.size() <= 8) {
    std::string out;
    for (size_t i = 0; i < token.size(); ++i) out += "\u2022";
    return out;
  }
  return std::string(token.substr(0, 4)) + "\u2026" + std::string(token.substr(token.size() - 4));
}

bool LocalRequestAllowed(const ServerRequest& req) {
  std::string host_header = Lower(Trim(req.headers.GetOr("Host")));
  std::optional<std::pair<std::string, std::string>> parsed = ParseAuthority(host_header);
  if (!parsed) return false;
  auto [host, port] = *parsed;
  // The Host's port is not compared with the listening port; it matters only against the Origin
  // below.
  if (host != "localhost" && !IsLoopbackIP(host)) return false;
  std::optional<std::string> origin = req.headers.Get("Origin");
  // Clients other than browsers usually send no Origin, and browsers leave it out of plain
  // same-origin GETs, so the Host check alone decides.
  if (!origin || Trim(*origin).empty()) return true;
  std::string o = Lower(Trim(*origin));
  size_t sep = o.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = o.substr(0, sep);
  std::string authority = o.substr(sep + 3);
  std::optional<std::pair<std::string, std::string>> origin_parsed = ParseAuthority(authority);
  if (!origin_parsed) return false;
  auto [ohost, oport] = *origin_parsed;
  std::string def = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  if (oport.empty()) oport = def;
  if (port.empty()) port = def;
  return ohost == host && oport == port;
}

HttpMiddleware RequestIDMiddleware() {
  return [](ServerRequest& req, ServerResponse& resp, const HttpHandler& next) {
    std::string id(Trim(req.headers.GetOr("X-Request-Id")));
    if (id.empty() || id.size() > 128) id = NewUUID();
    req.headers.Set("X-Request-Id", id);
    resp.headers.Set("X-Request-Id", id);
    next(req, resp);
  };
}

HttpMiddleware RealIPMiddleware() {
  return [](ServerRequest& req, ServerResponse& resp, const HttpHandler& next) {
    std::string ip(Trim(req.headers.GetOr("X-Real-IP")));
    if (ip.empty()) {
      // Kept in a named string because the view taken from it on the next line points into its
      // text.
      std::string fwd = req.headers.GetOr("X-Forwarded-For");
      ip = std::string(Trim(std::string_view(fwd).substr(0, fwd.find(','))));
    }
    if (!ip.empty()) req.remote_address = ip;
    next(req, resp);
  };
}

HttpMiddleware RecoverMiddleware(logging::Logger log) {
  return [log](ServerRequest& req, ServerResponse& resp, const HttpHandler& next) {
    try {
      next(req, resp);
    } catch (const std::exception& e) {
      log.Error("api.panic", {{"path", req.path}, {"err", e.what()}});
      // Starts from empty headers, so that what the failed handler had set, such as a
      // Content-Type, does not go out with the error.
      resp.headers = HttpHeaders();
      WriteError(resp, 500, "Internal Server Error");
    } catch (...) {
      log.Error("api.panic", {{"path", req.path}, {"err", "unknown exception"}});
      resp.headers = HttpHeaders();
      WriteError(resp, 500, "Internal Server Error");
    }
  };
}

// Does not interrupt a handler: the limit only ends the request's context, and the handler has to
// watch that context to stop early.
HttpMiddleware TimeoutMiddleware(std::chrono::milliseconds limit) {
  return [limit](ServerRequest& req, ServerResponse& resp, const HttpHandler& next) {
    auto [ctx, cancel] = WithTimeout(req.context, limit);
    Context outer = req.context;
    req.context = ctx;
    next(req, resp);
    // Must be read before cancel(), which would make every request look late. An outer context
    // that is done means the request ended for another reason, and that is no timeout.
    bool late = ctx.Done() && !outer.Done();
    req.context = outer;
    cancel();
    // A response that already has a body or is streaming keeps its status; 504 is only for a
    // handler that produced nothing.
    if (late && !resp.streaming() && resp.body.empty()) {
      resp.status = 504;
    }
  };
}

HttpMiddleware CorsMiddleware() {
  return [](ServerRequest& req, ServerResponse& resp, const HttpHandler& next) {
    // Set before the rest of the chain runs, so refusals from the inner middleware carry these
    // headers too and a page can read their status.
    resp.headers.Set("Access-Control-Allow-Origin", "*");
    resp.headers.Set("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
    resp.headers.Set("Access-Control-Allow-Headers", "Content-Type,Authorization,X-Mavrel-Token");
    // Preflights end here, before authentication, because browsers send them without the
    // Authorization header.
    if (req.method == "OPTIONS") {
      resp.status = 204;
      resp.body.clear();
      return;
    }
    next(req, resp);
  };
}

HttpMiddleware LoggingMiddleware(logging::Logger log) {
  return [log](ServerRequest& req, ServerResponse& resp, const HttpHandler& next) {
    auto start = std::chrono::steady_clock::now();
    next(req, resp);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    log.Info("request", {{"method", req.method},
                         {"path", req.path},
                         {"status", resp.status},
                         {"bytes", static_cast<int64_t>(resp.body.size())},
                         {"duration", took}});
  };
}

HttpMiddleware APIAuthMiddleware(std::shared_ptr<const APIAuthHolder> holder) {
  return [holder](ServerRequest& req, ServerResponse& resp, const HttpHandler& next) {
    // Loaded once, so the choice of regime and the comparison use the same token even if it is
    // replaced meanwhile. Without a token the local check covers every path, the console's pages
    // and the health routes included.
    std::string token = holder->Load();
    if (token.empty()) {
      if (!LocalRequestAllowed(req)) {
        handlers::WriteJSONError(resp, 403, "forbidden");
        return;
      }
      next(req, resp);
      return;
    }
    if (!RequiresAPIAuth(req) || AuthorizedAPIRequest(req, token)) {
      next(req, resp);
      return;
    }
    WriteUnauthorized(resp);
  };
}

// The order matters: exceptions are caught outside the timeout, CORS headers surround the
// refusals, and logging encloses authentication so that refused requests are logged as well.
void UseAPIMiddlewares(HttpRouter& router, std::shared_ptr<const APIAuthHolder> holder,
                       logging::Logger log) {
  router.Use(RequestIDMiddleware());
  router.Use(RealIPMiddleware());
  router.Use(RecoverMiddleware(log));
  router.Use(TimeoutMiddleware(kAPIRequestLimit));
  router.Use(CorsMiddleware());
  router.Use(LoggingMiddleware(log));
  router.Use(APIAuthMiddleware(std::move(holder)));
}

namespace {

void ServeIndex(ServerResponse& resp, const EmbeddedFiles& tree) {
  auto it = tree.find("index.html");
  if (it == tree.end()) return WriteError(resp, 404, "404 page not found");
  resp.status = 200;
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  // The static files are cached as immutable, so the index that refers to them must be fetched
  // afresh for a change of their names to be noticed.
  resp.headers.Set("Cache-Control", "no-store, max-age=0");
  resp.headers.Set("Pragma", "no-cache");
  resp.body = std::string(it->second.data);
}

bool StaticExists(const EmbeddedFiles& tree, const std::string& path) {
  return tree.contains(path) || tree.contains(path + "/index.html");
}

}  // namespace

Status MountFrontend(HttpRouter& router, const EmbeddedFiles* tree) {
  if (tree == nullptr) return Fail(Error("frontend_dist: no embedded tree"));
  HttpHandler files = StaticFiles(tree);
  router.Get("/*", [tree, files](ServerRequest& req, ServerResponse& resp) {
    resp.headers.Set("X-Content-Type-Options", "nosniff");
    // Unknown API paths get a real 404; the fallback below would answer an API client with an HTML
    // page and status 200.
    if (req.path.starts_with("/api/") || req.path.starts_with("/ws/")) {
      return WriteError(resp, 404, "404 page not found");
    }
    std::string_view p = req.path;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // An own copy is needed, since `p` points into req.path, which is moved from further down.
    std::string trimmed(p);
    if (trimmed.empty() || trimmed == "index.html") return ServeIndex(resp, *tree);
    bool under_static = trimmed == "static" || trimmed.starts_with("static/");
    if (StaticExists(*tree, trimmed)) {
      resp.headers.Set("Cache-Control",
                       under_static ? "public, max-age=31536000, immutable" : "no-cache");
      // The file handler gets the path without extra slashes, "//static/a.js/" as "/static/a.js".
      // The original is put back afterwards because the logging middleware reads it once the
      // handler returns.
      std::string original = std::move(req.path);
      req.path = "/" + trimmed;
      files(req, resp);
      req.path = std::move(original);
      return;
    }
    // An unknown page such as "/llm/logs" gets the index, whereas a missing asset is a 404 that
    // must not be cached, as the file may exist later.
    if (!under_static) return ServeIndex(resp, *tree);
    resp.headers.Set("Cache-Control", "no-store");
    WriteError(resp, 404, "404 page not found");
  });
  return OK();
}

// "::1" and 80 give "[::1]:80"; a host that already has brackets is not given a second pair.
std::string ListenAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace mavrel::app::internal
