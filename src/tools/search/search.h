// search: lets the agent search the web and get back a numbered list of titles, URLs and
// snippets. Four back ends serve it, chosen per call by a setting: a SearXNG instance, the Brave
// Search API, a Tavily-compatible search service (keys in rotation) and the Zhipu
// web-search-pro tool (a short-lived signed token per call). A configured name that matches no
// back end falls back to SearXNG; a failing back end is not replaced.
//
// Thread safety: the tool and the back ends are safe for concurrent calls; the only mutable
// state is the Tavily key counter (one atomic).
#ifndef MAVREL_TOOLS_SEARCH_SEARCH_H_
#define MAVREL_TOOLS_SEARCH_SEARCH_H_

#include <atomic>
#include <cstdint>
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
#include "src/tools/web_args.h"

namespace mavrel::tools::search {

struct SearchOpts {
  int64_t num_results = 0;
  std::string categories;
  std::string language;
  bool exact = false;
};

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  virtual std::string Name() const = 0;
  virtual Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                                   const SearchOpts& opts) = 0;
};

// The hosts of the hosted back ends; tests point them at loopback.
inline constexpr char kBraveHost[] = "https://api.search.brave.com";
inline constexpr char kZhipuHost[] = "https://open.bigmodel.cn";

// What every back end is built with. A null client: one of its own with a 30-second time-out
// that follows the environment's proxy variables.
struct ProviderDeps {
  web::SettingsGetter settings;
  std::shared_ptr<HttpClient> http;
};

class SearXNGProvider final : public SearchProvider {
 public:
  explicit SearXNGProvider(ProviderDeps deps);
  std::string Name() const override { return "searxng"; }
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                           const SearchOpts& opts) override;

 private:
  web::SettingsGetter settings_;
  std::shared_ptr<HttpClient> http_;
};

class BraveProvider final : public SearchProvider {
 public:
  explicit BraveProvider(ProviderDeps deps, std::string host = kBraveHost);
  std::string Name() const override { return "brave"; }
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                           const SearchOpts& opts) override;

 private:
  web::SettingsGetter settings_;
  std::shared_ptr<HttpClient> http_;
  std::string host_;
};

class TavilyProvider final : public SearchProvider {
 public:
  explicit TavilyProvider(ProviderDeps deps);
  std::string Name() const override { return "tavily"; }
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                           const SearchOpts& opts) override;

 private:
  web::SettingsGetter settings_;
  std::shared_ptr<HttpClient> http_;
  std::atomic<uint64_t> idx_{0};
};

class ZhipuProvider final : public SearchProvider {
 public:
  explicit ZhipuProvider(ProviderDeps deps, std::string host = kZhipuHost);
  std::string Name() const override { return "zhipu"; }
  Result<std::vector<SearchResult>> Search(const Context& ctx, const std::string& query,
                                           const SearchOpts& opts) override;

 private:
  web::SettingsGetter settings_;
  std::shared_ptr<HttpClient> http_;
  std::string host_;
};

class SearchTool final : public Tool {
 public:
  SearchTool(std::map<std::string, std::shared_ptr<SearchProvider>> providers,
             web::SettingsGetter settings);
  ToolDefinition Definition() const override;
  // Never returns an error.
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

 private:
  std::map<std::string, std::shared_ptr<SearchProvider>> providers_;
  web::SettingsGetter settings_;
};

// The hosts of the Brave and Zhipu back ends (defaults: the public services).
struct Hosts {
  std::string brave = kBraveHost;
  std::string zhipu = kZhipuHost;
};
// The tool with its four back ends, each with its own client.
std::shared_ptr<SearchTool> NewSearchTool(web::SettingsGetter settings, Hosts hosts = {});

// The valid categories: "general", "images", "news", "science", "files".
std::string NormalizeCategory(std::string_view value, std::string_view fallback);
ToolResult BuildSearchResult(std::string_view query, std::string_view provider,
                             const std::vector<SearchResult>& results);
// A JSON Web Token (HS256) for a Zhipu key "id.secret", valid for `lifetime_seconds` from
// `now_seconds`. Error: "invalid zhipu api key" for a key without a dot.
Result<std::string> GenerateZhipuToken(std::string_view api_key, int64_t lifetime_seconds,
                                       int64_t now_seconds);

}  // namespace mavrel::tools::search

#endif  // MAVREL_TOOLS_SEARCH_SEARCH_H_
