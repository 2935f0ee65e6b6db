// Fake web peers for the fetch and search tools, each an HttpServer on 127.0.0.1 that records
// every request and answers either the next scripted reply (Enqueue, first in first out,
// whatever the path) or its own built-in answer:
// - StartWebSite: pages of every kind the fetch tool tells apart (see the paths below), a 404
//   page, chained and scripted redirects, an echo of the request and large bodies;
// - StartForwardProxy: a plain-HTTP forward proxy that passes each request on to the host it
//   names and marks the answer with "X-Fake-Proxy: forwarded";
// - StartTavily: "/extract" and "/search" of a Tavily-compatible service (under any base path);
// - StartSearxng: "/search" of a SearXNG instance (format=json, under any base path);
// - StartBrave: "/res/v1/web/search" of the Brave Search API, gzip-coded when asked;
// - StartZhipu: "/api/paas/v4/tools", which answers 401 unless the bearer token is an HS256 JSON
//   Web Token of the configured key with its members in order and "exp" - "timestamp" = 300.
//
//   MAVREL_ASSIGN_OR_RETURN(auto site, fakes::StartWebSite());
//   ... fetch site->BaseURL() + "/page.html" ...
//   site->LastRequest().headers.GetOr("User-Agent")
//
// Thread-safe: every method may be called from any thread while requests are served.
#ifndef MAVREL_TESTS_FAKES_WEB_WEB_PEERS_H_
#define MAVREL_TESTS_FAKES_WEB_WEB_PEERS_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/base/http_server.h"

namespace mavrel::fakes {

// A request as received.
struct WebRequest {
  std::string method;
  std::string path;
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  HttpHeaders headers;
  std::string body;
  // The first value of the query parameter, or "".
  std::string Query(std::string_view name) const;
};

// One answer.
struct WebReply {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  // Compress the body with gzip and say so in "Content-Encoding".
  bool gzip = false;
  // Send in chunks (no Content-Length, and no Content-Type unless one is set).
  bool stream = false;
};

class WebPeer {
 public:
  using Handler = std::function<WebReply(const WebRequest&)>;

  // Binds 127.0.0.1 on a free port and serves with `handler` for unscripted calls.
  static Result<std::unique_ptr<WebPeer>> Start(Handler handler);
  ~WebPeer();
  WebPeer(const WebPeer&) = delete;
  WebPeer& operator=(const WebPeer&) = delete;

  void Stop();
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  int port() const { return port_; }

  // The next call gets `reply`, whatever its path.
  void Enqueue(WebReply reply);
  std::vector<WebRequest> Requests() const;
  size_t RequestCount() const;
  // REQUIRES: RequestCount() > 0.
  WebRequest LastRequest() const;
  // Drops the recorded requests and the scripted replies.
  void Reset();

 private:
  WebPeer() = default;
  void Serve(ServerRequest& req, ServerResponse& resp);

  mutable std::mutex mu_;
  std::deque<WebReply> queue_;        // GUARDED_BY(mu_)
  std::vector<WebRequest> requests_;  // GUARDED_BY(mu_)
  Handler handler_;
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
};

// The gzip form of `data`.
std::string Gzip(std::string_view data);

// ---- the web site ----
// "/page.html"     text/html: kSiteHTML
// "/data.json"     application/json: kSiteJSON
// "/ld.json"       application/ld+json: kSiteJSON
// "/feed.xml"      application/xml: kSiteXML
// "/rss"           application/rss+xml: kSiteRSS
// "/image.svg"     image/svg+xml: kSiteSVG
// "/xhtml"         application/xhtml+xml: kSiteHTML
// "/doc.pdf"       application/pdf: kSitePDF
// "/REPORT.PDF"    text/plain: kSitePDF
// "/magic"         application/octet-stream: kSitePDF
// "/notype"        no Content-Type: kSiteBinary
// "/text"          text/plain; charset=utf-8: kSiteText
// "/missing"       404, text/html: kSite404
// "/redirect/{n}"  302 to "/redirect/{n-1}"; "/redirect/0" is a text page "arrived"
// "/to?url=U&status=S"  a redirect with status S (default 302) to U
// "/echo"          application/json: {"method", "path", "query" (object of first values),
//                  "headers" (object, names lower-cased, values joined by ", "), "body"}
// "/large?bytes=N&type=T"  N bytes of "0123456789" repeated, type T (default text/plain),
//                  streamed
inline constexpr char kSiteHTML[] =
    "<!DOCTYPE html>\n<html>\n<head>\n<TITLE> Fake  Site &amp; Co </TITLE>\n"
    "<style>body { color: red; }</style>\n<script type=\"text/javascript\">var x = 1 < 2;</script>\n"
    "</head>\n<body>\n<h1>Hello   world</h1>\n\n\n\n<p>First <b>bold</b> para.</p>\n"
    "<noscript>enable js</noscript>\n<p>Last &lt;para&gt;</p>\n</body>\n</html>\n";
inline constexpr char kSiteJSON[] =
    R"({"b":[1,2.5,{"z":true,"a":null}],"a":"x<y & z","n":12345678901234567890})";
inline constexpr char kSiteXML[] = "<?xml version=\"1.0\"?><root><item id=\"1\">one</item><item>two</item></root>";
inline constexpr char kSiteRSS[] =
    "<rss version=\"2.0\"><channel><title>Feed</title><item><title>A</title></item></channel></rss>";
inline constexpr char kSiteSVG[] = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"1\"/></svg>";
inline constexpr char kSitePDF[] = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n%%EOF\n";
inline constexpr char kSiteBinary[] = "\x01\x02\x03" "binary\xff";
inline constexpr char kSiteText[] = "plain text line one\nline two\n";
inline constexpr char kSite404[] = "<html><head><title>Not Found</title></head><body>no such page</body></html>";

Result<std::unique_ptr<WebPeer>> StartWebSite();
Result<std::unique_ptr<WebPeer>> StartForwardProxy();

// ---- search and extract services ----
// Tavily "/extract": for {"urls": [u]} a result {"url": u, "title": "Title of " + u,
// "raw_content": "# Extracted\n\nbody of " + u, "images": ["https://img.test/1.png"]}.
// Tavily "/search", SearXNG "/search", Brave and Zhipu: `results` results numbered from 1,
// titles "Result <i>", URLs "https://r<i>.test/", snippets "snippet <i>".
Result<std::unique_ptr<WebPeer>> StartTavily(int results = 7);
Result<std::unique_ptr<WebPeer>> StartSearxng(int results = 30);
Result<std::unique_ptr<WebPeer>> StartBrave(int results = 25);
Result<std::unique_ptr<WebPeer>> StartZhipu(std::string key_id, std::string secret,
                                            int results = 12);

}  // namespace mavrel::fakes

#endif  // MAVREL_TESTS_FAKES_WEB_WEB_PEERS_H_
