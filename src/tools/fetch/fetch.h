// fetch: lets the agent retrieve one URL and read it as text. Two providers serve it behind one
// interface: "local" makes the HTTP request itself and turns the body into text by its kind
// (HTML, JSON, XML, text, PDF, binary), "tavily" asks a Tavily-compatible extract service for
// the page as markdown. The provider is a setting; a failing non-local provider is retried with
// "local" unless a setting says otherwise. The model gets a short summary with a head-and-tail
// preview; by default the whole extracted text is also saved under the fetch cache.
//
// Thread safety: FetchTool and both providers are safe for concurrent calls. The only state
// that outlives a call is the Tavily key counter (one atomic) and the files of the cache.
#ifndef MAVREL_TOOLS_FETCH_FETCH_H_
#define MAVREL_TOOLS_FETCH_FETCH_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/http_client.h"
#include "src/tools/tool.h"
#include "src/tools/web_args.h"

namespace mavrel::tools::fetch {

// Options of one fetch, filled by FetchTool::Execute.
struct FetchOpts {
  std::string method;                          // empty: "GET"
  std::map<std::string, std::string> headers;  // request headers
  std::map<std::string, std::string> query;    // query parameters set on the URL
  std::string body;                            // raw request body
  std::optional<nlohmann::json> json_body;     // an object or a list; wins over `body`
  int64_t max_length = 0;                      // byte cut of the content; <= 0: no cut
  std::string save_dir;                        // empty: no saving
  std::string user_agent;                      // empty: none set by the tool
  std::string extract_mode;                    // empty: "auto"
  std::string binary_handling;                 // empty: "metadata"
  bool include_response_headers = false;
  bool save = false;
  int64_t max_redirects = 0;  // <= 0: the provider's own policy (ten requests, then an error)
  std::chrono::nanoseconds timeout{0};  // <= 0: 30 s
  std::string proxy_url;                // proxy for the Tavily provider
};

struct FetchResult {
  std::string url;
  std::string title;
  std::string content;
  std::string content_type;
  std::string content_kind;
  std::string extract_mode;
  std::vector<std::string> images;
  std::map<std::string, std::string> response_headers;
  std::string saved_path;
  int status_code = 0;
  int64_t total_size = 0;
  std::string source;
};

class FetchProvider {
 public:
  virtual ~FetchProvider() = default;
  // Releases provider resources; both providers hold none.
  virtual Status Cleanup() { return OK(); }
  virtual Result<FetchResult> Fetch(const Context& ctx, const std::string& url,
                                    const FetchOpts& opts) = 0;
  virtual std::string Name() const = 0;
};

// Requests made along a redirect chain when FetchOpts::max_redirects is 0 or less; a chain
// that needs more fails with "stopped after 10 redirects".
inline constexpr int kDefaultRedirectLimit = 10;
// Body bytes read when the content has no cut.
inline constexpr int64_t kUncutReadLimit = 8 << 20;

// Makes the request itself, following redirects by its own rules: 301, 302 and 303 go on as GET
// without body (HEAD stays HEAD), 307 and 308 keep method and body, and Authorization and
// Cookie are not sent on to another host.
class LocalProvider final : public FetchProvider {
 public:
  // `http` must not follow redirects itself (redirect limit 0); null: a client of its own that
  // honours the environment's proxy variables.
  explicit LocalProvider(std::shared_ptr<HttpClient> http = nullptr);
  Result<FetchResult> Fetch(const Context& ctx, const std::string& url,
                            const FetchOpts& opts) override;
  std::string Name() const override { return "local"; }
  HttpClient& http() { return *http_; }

 private:
  std::shared_ptr<HttpClient> http_;
};

class TavilyProvider final : public FetchProvider {
 public:
  // null `http`: a client of its own with a 30-second time-out.
  explicit TavilyProvider(web::SettingsGetter settings, std::shared_ptr<HttpClient> http = nullptr);
  Result<FetchResult> Fetch(const Context& ctx, const std::string& url,
                            const FetchOpts& opts) override;
  std::string Name() const override { return "tavily"; }

 private:
  web::SettingsGetter settings_;
  std::shared_ptr<HttpClient> http_;
  std::atomic<uint64_t> idx_{0};
};

class FetchTool final : public Tool {
 public:
  FetchTool(std::map<std::string, std::shared_ptr<FetchProvider>> providers,
            web::SettingsGetter settings);
  ToolDefinition Definition() const override;
  // Never returns an error.
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

 private:
  std::map<std::string, std::shared_ptr<FetchProvider>> providers_;
  web::SettingsGetter settings_;
};

// The tool with its two providers, each with its own client.
std::shared_ptr<FetchTool> NewFetchTool(web::SettingsGetter settings);

// ---- extraction ----

// "pdf", "json", "html", "xml", "text" or "binary".
std::string ClassifyContentType(std::string_view content_type, std::string_view url,
                                std::string_view body);
// The content of `body` in the given mode ("auto" or empty chooses by kind), cut to `max` bytes.
std::string ExtractContent(std::string_view body, std::string_view content_type,
                           std::string_view url, int64_t max, std::string_view mode,
                           std::string_view handling);
std::string ExtractHTML(std::string_view body, int64_t max, bool markdown);
std::string ExtractJSON(std::string_view body, int64_t max);
std::string ExtractXML(std::string_view body, int64_t max);
std::string ExtractBinary(std::string_view body, std::string_view content_type, int64_t max,
                          std::string_view handling);
// Script, style and noscript blocks dropped, tags removed, spaces collapsed.
std::string HtmlToText(std::string_view html);
std::string StripTagBlock(std::string_view text, std::string_view tag);
// The first position of `needle` with A-Z folded to a-z; 0 for an empty needle, -1 when absent.
int64_t IndexASCIIInsensitive(std::string_view text, std::string_view needle);
std::string StripTags(std::string_view text);
std::string CollapseWhitespace(std::string_view text);
std::string ExtractTitle(std::string_view text);

// The first, in sorted order, of the extensions the system's MIME table lists for the type
// (".txt" when it lists none or the type does not parse).
std::string ExtensionForType(std::string_view content_type);
// The cache file name of `url`: the URL escaped as a path segment, cut to 80 bytes (then "-" and
// 12 hex digits of the URL's SHA-256 keep long URLs apart), and the extension of the type.
std::string CacheFileName(std::string_view url, std::string_view content_type);
// Writes `content` to CacheFileName in `dir` (created with its parents); the path.
Result<std::string> SaveContent(const std::string& dir, std::string_view url,
                                std::string_view content, std::string_view content_type);

}  // namespace mavrel::tools::fetch

#endif  // MAVREL_TOOLS_FETCH_FETCH_H_
