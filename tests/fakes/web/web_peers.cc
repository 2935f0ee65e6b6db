/*
 * Runs loopback HTTP servers that play a web site, a forward proxy and four search services.
 * WebPeer::Serve copies an incoming request into a WebRequest, records it under mu_ and takes its
 * reply from the script queue or, when that is empty, from the handler passed to Start; it then
 * applies gzip and streaming as the reply asks. The handlers keep no changing state of their own,
 * since several server threads may run them at once outside the lock. The Start functions at the
 * end differ in the handler they install.
 */
#include "tests/fakes/web/web_peers.h"

#include <zlib.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/base/crypto.h"
#include "src/base/json.h"

namespace mavrel::fakes {

namespace {

// An empty `type` leaves Content-Type unset instead of sending an empty value; "/notype" depends
// on this.
WebReply Page(int status, std::string type, std::string body) {
  WebReply r;
  r.status = status;
  if (!type.empty()) r.headers.Set("Content-Type", std::move(type));
  r.body = std::move(body);
  return r;
}

WebReply JSONReply(int status, const nlohmann::json& value) {
  return Page(status, "application/json", mavrel::json::Marshal(value));
}

nlohmann::json Results(int n, const char* url_key, const char* snippet_key) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 1; i <= n; ++i) {
    list.push_back({{"title", fmt::format("Result {}", i)},
                    {url_key, fmt::format("https://r{}.test/", i)},
                    {snippet_key, fmt::format("snippet {}", i)}});
  }
  return list;
}

WebReply Redirect(int status, std::string location) {
  WebReply r;
  r.status = status;
  r.headers.Set("Location", std::move(location));
  return r;
}

WebReply SiteAnswer(const WebRequest& req) {
  const std::string& p = req.path;
  if (p == "/page.html") return Page(200, "text/html; charset=utf-8", kSiteHTML);
  if (p == "/xhtml") return Page(200, "application/xhtml+xml", kSiteHTML);
  if (p == "/data.json") return Page(200, "application/json", kSiteJSON);
  if (p == "/ld.json") return Page(200, "application/ld+json", kSiteJSON);
  if (p == "/feed.xml") return Page(200, "application/xml", kSiteXML);
  if (p == "/rss") return Page(200, "application/rss+xml", kSiteRSS);
  if (p == "/image.svg") return Page(200, "image/svg+xml", kSiteSVG);
  if (p == "/doc.pdf") return Page(200, "application/pdf", kSitePDF);
  if (p == "/REPORT.PDF") return Page(200, "text/plain", kSitePDF);
  if (p == "/magic") return Page(200, "application/octet-stream", kSitePDF);
  if (p == "/text") return Page(200, "text/plain; charset=utf-8", kSiteText);
  if (p == "/missing") return Page(404, "text/html", kSite404);
  if (p == "/notype") {
    // The explicit length keeps the bytes as they are and drops the literal's closing NUL: 3 + 6 +
    // 1 = 10 bytes.
    WebReply r = Page(200, "", std::string(kSiteBinary, sizeof(kSiteBinary) - 1));
    r.stream = true;
    return r;
  }
  if (p.starts_with("/redirect/")) {
    // The prefix is 10 characters long, so "/redirect/3" yields 3 and takes three redirects before
    // "arrived". atoi gives 0 for text that is not a number, which ends the chain at once.
    const int n = std::atoi(p.substr(10).c_str());
    if (n <= 0) return Page(200, "text/plain", "arrived");
    return Redirect(302, fmt::format("/redirect/{}", n - 1));
  }
  if (p == "/to") {
    const std::string s = req.Query("status");
    return Redirect(s.empty() ? 302 : std::atoi(s.c_str()), req.Query("url"));
  }
  if (p == "/echo") {
    nlohmann::json query = nlohmann::json::object();
    for (const auto& [k, v] : req.query) {
      // Keeps the first value of a repeated parameter, as WebRequest::Query does: "?a=1&a=2"
      // echoes {"a": "1"}.
      if (!query.contains(k)) query[k] = v;
    }
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : req.headers.fields()) {
      std::string lower = name;
      // std::tolower is undefined for negative values other than EOF, so a char must pass through
      // unsigned char first.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Names are joined after lower-casing, so "X-A: 1" followed by "x-a: 2" echoes as "x-a": "1,
      // 2". An empty earlier value adds no separator.
      std::string joined = headers.value(lower, "");
      headers[lower] = joined.empty() ? value : joined + ", " + value;
    }
    return JSONReply(200, {{"method", req.method},
                           {"path", req.path},
                           {"raw_query", req.raw_query},
                           {"query", query},
                           {"headers", headers},
                           {"body", req.body}});
  }
  if (p == "/large") {
    const size_t n = static_cast<size_t>(std::atoll(req.Query("bytes").c_str()));
    std::string body;
    body.reserve(n);
    while (body.size() < n) body.append("0123456789");
    // The loop appends ten bytes at a time and can overshoot by up to nine: bytes=25 grows to 30
    // and is cut back here. Without a "bytes" parameter, n is 0 and the body is empty.
    body.resize(n);
    const std::string type = req.Query("type");
    WebReply r = Page(200, type.empty() ? "text/plain" : type, std::move(body));
    r.stream = true;
    return r;
  }
  return Page(404, "text/plain", "not found");
}

WebReply ProxyAnswer(HttpClient* client, const WebRequest& req) {
  // The target is rebuilt from the Host header, the path and the raw query. The raw form is used
  // so that the query's original escaping reaches the target unchanged.
  const std::string host = req.headers.GetOr("Host");
  HttpRequest out{.method = req.method,
                  .url = "http://" + host + req.path +
                         (req.raw_query.empty() ? "" : "?" + req.raw_query),
                  .body = req.body};
  for (const auto& [name, value] : req.headers.fields()) {
    // The Proxy-* fields concern this hop and not the target, while Host and Content-Length are
    // already implied by the URL and body set above.
    if (HeaderNameEquals(name, "Host") || HeaderNameEquals(name, "Proxy-Connection") ||
        HeaderNameEquals(name, "Proxy-Authorization") || HeaderNameEquals(name, "Content-Length")) {
      continue;
    }
    out.headers.Add(name, value);
  }
  // The background context does not tie this call to the incoming request; its time limit is the
  // client's total_timeout, set in StartForwardProxy. A call that yields no response becomes a 502
  // carrying the error text.
  Result<HttpResponse> resp = client->Do(Context::Background(), out);
  if (!resp) return Page(502, "text/plain", "proxy: " + resp.error().message());
  WebReply r;
  r.status = resp->status;
  // Of the target's headers, just these two are passed back. Location has to be among them, or the
  // caller could not follow a redirect itself.
  for (const char* name : {"Content-Type", "Location"}) {
    if (auto v = resp->headers.Get(name)) r.headers.Set(name, *v);
  }
  r.headers.Set("X-Fake-Proxy", "forwarded");
  r.body = std::move(resp->body);
  return r;
}

// The payload of a base64url segment of a token, or "".
std::string Segment(std::string_view token, size_t index) {
  // Steps past `index` dots, then cuts at the next one. For "a.b.c" and index 1, start becomes 2
  // and end 3, giving "b"; the last segment has no dot after it and runs to the end. The result is
  // still encoded.
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = token.find('.', start);
    if (start == std::string_view::npos) return "";
    ++start;
  }
  size_t end = token.find('.', start);
  return std::string(token.substr(start, end == std::string_view::npos ? end : end - start));
}

// Why the token is refused, or "" when it is good.
std::string CheckZhipuToken(std::string_view auth, const std::string& id,
                            const std::string& secret) {
  if (!auth.starts_with("Bearer ")) return "no bearer token";
  const std::string_view token = auth.substr(7);
  const std::string h = Segment(token, 0), c = Segment(token, 1), s = Segment(token, 2);
  if (h.empty() || c.empty() || s.empty()) return "token is not three segments";
  using crypto::Base64Encoding;
  // The signature covers the encoded text "header.claims" exactly as received, so it is computed
  // over h and c before either is decoded.
  const std::string want_sig =
      crypto::Base64Encode(crypto::HmacSha256(secret, h + "." + c), Base64Encoding::kRawURL);
  if (s != want_sig) return "bad signature";
  auto header = crypto::Base64Decode(h, Base64Encoding::kRawURL);
  auto claims = crypto::Base64Decode(c, Base64Encoding::kRawURL);
  if (!header || !claims) return "segment is not base64url";
  // Compared byte for byte, so other spacing or another member order in the header is refused too.
  if (*header != R"({"alg":"HS256","sign_type":"SIGN","typ":"JWT"})") return "bad header";
  // The order-keeping parse matters: a plain nlohmann::json object sorts its keys, and api_key,
  // exp, timestamp is already sorted order, so misplaced members would go unnoticed. The size
  // check keeps the iterator steps below within the object.
  auto parsed = mavrel::json::ParseOrdered(*claims);
  if (!parsed || !parsed->is_object() || parsed->size() != 3) return "bad claims";
  auto it = parsed->begin();
  if (it.key() != "api_key" || *it != id) return "bad api_key";
  ++it;
  if (it.key() != "exp" || !it->is_number_integer()) return "bad exp";
  const int64_t exp = it->get<int64_t>();
  ++it;
  if (it.key() != "timestamp" || !it->is_number_integer()) return "bad timestamp";
  // Compares the two claims with each other and not with the clock: 1300 and 1000 pass at any
  // time, 1301 and 1000 do not.
  if (exp - it->get<int64_t>() != 300) return "exp is not timestamp + 300";
  return "";
}

}  // namespace

// An absent parameter and one sent with an empty value look the same to callers.
std::string WebRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // A window of 15 bits is zlib's largest; adding 16 selects the gzip wrapper instead of the zlib
  // one, matching the "Content-Encoding: gzip" that Serve sets.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound needs the initialised stream. A buffer of at least that size lets the single
  // Z_FINISH call below complete without a loop.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::unique_ptr<WebPeer>> WebPeer::Start(Handler handler) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<WebPeer> peer(new WebPeer());
  peer->handler_ = std::move(handler);
  // The server callback holds a raw pointer. It stays valid when the unique_ptr is returned,
  // because the object itself does not move. handler_ is set before the server starts, as requests
  // may arrive from then on.
  WebPeer* self = peer.get();
  MAVREL_ASSIGN_OR_RETURN(
      peer->server_,
      HttpServer::New({.host = "127.0.0.1", .port = 0, .threads = 8},
                      [self](ServerRequest& req, ServerResponse& resp) { self->Serve(req, resp); }));
  MAVREL_RETURN_IF_ERROR(peer->server_->Start());
  // Port 0 asks for a free port, so the real number is read back once the server runs.
  peer->port_ = peer->server_->port();
  return peer;
}

// Server threads reach this object through the raw pointer from Start, so the server is stopped
// while the other members still exist.
WebPeer::~WebPeer() { Stop(); }

void WebPeer::Stop() {
  // server_ is null when HttpServer::New failed in Start and the half-built peer is being
  // destroyed.
  if (server_) server_->Stop(std::chrono::seconds(2));
}

std::string WebPeer::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void WebPeer::Enqueue(WebReply reply) {
  std::lock_guard<std::mutex> l(mu_);
  queue_.push_back(std::move(reply));
}

std::vector<WebRequest> WebPeer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  // Returns a copy, so the caller can read it while server threads go on appending.
  return requests_;
}

size_t WebPeer::RequestCount() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.size();
}

WebRequest WebPeer::LastRequest() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_.back();
}

// The handler and port stay as they were. A request that has already left the locked block in
// Serve still gets the reply it took.
void WebPeer::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  queue_.clear();
  requests_.clear();
}

void WebPeer::Serve(ServerRequest& req, ServerResponse& resp) {
  WebRequest rec{.method = req.method,
                 .path = req.path,
                 .raw_query = req.raw_query,
                 .query = req.query,
                 .headers = req.headers,
                 .body = req.body};
  std::optional<WebReply> scripted;
  {
    // Recording and taking the scripted reply share one lock, so with concurrent calls the first
    // one recorded also gets the first queued reply. The handler runs after the lock is released,
    // so a slow proxied call does not block Requests() or other calls.
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(rec);
    if (!queue_.empty()) {
      scripted = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  WebReply reply = scripted ? std::move(*scripted) : handler_(rec);
  // Compression comes before the streaming branch, so a reply with both flags set sends its
  // compressed bytes in chunks.
  if (reply.gzip) {
    reply.body = Gzip(reply.body);
    reply.headers.Set("Content-Encoding", "gzip");
  }
  resp.status = reply.status;
  resp.headers = std::move(reply.headers);
  if (reply.stream) {
    if (!resp.StartStream()) return;
    constexpr size_t kChunk = 64 * 1024;
    // A body of 150000 bytes goes out as 65536, 65536 and 18928, since substr shortens the last
    // piece. A failed write ends the reply early.
    for (size_t i = 0; i < reply.body.size(); i += kChunk) {
      if (!resp.Write(std::string_view(reply.body).substr(i, kChunk))) return;
    }
    return;
  }
  resp.body = std::move(reply.body);
}

Result<std::unique_ptr<WebPeer>> StartWebSite() { return WebPeer::Start(SiteAnswer); }

Result<std::unique_ptr<WebPeer>> StartForwardProxy() {
  MAVREL_ASSIGN_OR_RETURN(std::unique_ptr<HttpClient> client,
                          HttpClient::New({.total_timeout = std::chrono::seconds(20),
                                           .redirect_limit = 0}));
  // std::function needs a copyable callable, which a lambda owning a unique_ptr is not. The
  // shared_ptr also keeps the client alive as long as the handler.
  std::shared_ptr<HttpClient> shared(std::move(client));
  return WebPeer::Start(
      [shared](const WebRequest& req) { return ProxyAnswer(shared.get(), req); });
}

Result<std::unique_ptr<WebPeer>> StartTavily(int results) {
  return WebPeer::Start([results](const WebRequest& req) -> WebReply {
    // The body is checked before the path, so a non-JSON body gets 400 even on an unknown path.
    Result<nlohmann::json> body = mavrel::json::Parse(req.body);
    if (!body || !body->is_object()) return JSONReply(400, {{"detail", "body is not JSON"}});
    if (req.path.ends_with("/extract")) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& u : body->value("urls", nlohmann::json::array())) {
        // An entry that is not a string still produces a result, with an empty URL, so the result
        // count matches the input count.
        const std::string url = u.is_string() ? u.get<std::string>() : "";
        list.push_back({{"url", url},
                        {"title", "Title of " + url},
                        {"raw_content", "# Extracted\n\nbody of " + url},
                        {"images", {"https://img.test/1.png"}}});
      }
      return JSONReply(200, {{"results", list}, {"failed_results", nlohmann::json::array()}});
    }
    if (req.path.ends_with("/search")) {
      return JSONReply(200, {{"query", body->value("query", "")},
                             {"results", Results(results, "url", "content")}});
    }
    return JSONReply(404, {{"detail", "Not Found"}});
  });
}

Result<std::unique_ptr<WebPeer>> StartSearxng(int results) {
  return WebPeer::Start([results](const WebRequest& req) -> WebReply {
    if (!req.path.ends_with("/search")) return Page(404, "text/plain", "not found");
    // A missing "format" is refused like a wrong one, with an HTML page instead of JSON.
    if (req.Query("format") != "json") return Page(403, "text/html", "<p>Forbidden</p>");
    return JSONReply(200, {{"query", req.Query("q")},
                           {"number_of_results", results},
                           {"results", Results(results, "url", "content")}});
  });
}

Result<std::unique_ptr<WebPeer>> StartBrave(int results) {
  return WebPeer::Start([results](const WebRequest& req) -> WebReply {
    if (req.path != "/res/v1/web/search") return Page(404, "text/plain", "not found");
    WebReply r = JSONReply(200, {{"type", "search"},
                                 {"query", {{"original", req.Query("q")}}},
                                 {"web", {{"type", "search"},
                                          {"results", Results(results, "url", "description")}}}});
    // Decided per request: "gzip, deflate" turns it on, a missing header leaves it off. Serve does
    // the compressing.
    r.gzip = req.headers.GetOr("Accept-Encoding").find("gzip") != std::string::npos;
    return r;
  });
}

Result<std::unique_ptr<WebPeer>> StartZhipu(std::string key_id, std::string secret, int results) {
  return WebPeer::Start([key_id, secret, results](const WebRequest& req) -> WebReply {
    if (req.path != "/api/paas/v4/tools") return Page(404, "text/plain", "not found");
    if (std::string why = CheckZhipuToken(req.headers.GetOr("Authorization"), key_id, secret);
        !why.empty()) {
      // The message carries the reason from CheckZhipuToken, so a failing test shows which check
      // refused the token.
      return JSONReply(401, {{"error", {{"code", "1000"}, {"message", why}}}});
    }
    // The results are split over two search_result entries after a search_intent entry, so a
    // client has to gather them from all entries. With 12 results the lists hold 1-6 and 7-12;
    // with 7 they hold 1-3 and 4-7.
    const int first = results / 2;
    nlohmann::json calls = nlohmann::json::array(
        {{{"type", "search_intent"}, {"search_intent", nlohmann::json::array()}},
         {{"type", "search_result"}, {"search_result", Results(first, "link", "content")}}});
    // Building the full list and erasing its head keeps the numbering running on from the first
    // part.
    nlohmann::json second = Results(results, "link", "content");
    second.erase(second.begin(), second.begin() + first);
    calls.push_back({{"type", "search_result"}, {"search_result", second}});
    return JSONReply(200, {{"id", "fake"},
                           {"choices", {{{"index", 0},
                                         {"message", {{"role", "tool"}, {"tool_calls", calls}}}}}}});
  });
}

}  // namespace mavrel::fakes
