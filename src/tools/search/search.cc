/*
 * Picks a search service from the settings for each call, sends it one HTTP request and turns the
 * JSON answer into numbered text plus structured data. Control runs from Execute, which settles
 * the count, category and language, to a provider's Search and then to BuildSearchResult. Each
 * Search reads its settings anew, so a changed key, address or proxy takes effect on the next
 * call. The providers share the helpers in the unnamed namespace: Send picks the client, ListAt
 * finds an array and Collect copies its entries. Failures travel as Result values until Execute
 * turns them into a failed ToolResult.
 */
#include "src/tools/search/search.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "src/base/clock.h"
#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/tools/builtin.h"

namespace mavrel::tools::search {

namespace {

// Applies to the base client and to a proxied one alike, so setting a proxy does not change how
// long a call may wait.
constexpr std::chrono::seconds kTimeout{30};
// Must stay in lower case: NormalizeCategory lowers its input and then compares for equality.
constexpr std::array<std::string_view, 5> kCategories = {"general", "images", "news", "science",
                                                         "files"};

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The client of one call: the base client, or a proxied one.
Result<std::shared_ptr<HttpClient>> ClientFor(const std::shared_ptr<HttpClient>& base,
                                              std::string_view proxy) {
  // A proxy setting of blanks only counts as unset.
  if (utf8::TrimSpace(proxy).empty()) return base;
  return web::ClientWithProxy(proxy, kTimeout);
}

// The client is chosen before anything is sent, so a proxy that yields no client ends the call
// with that error and never falls back to a direct connection.
Result<HttpResponse> Send(const std::shared_ptr<HttpClient>& base, std::string_view proxy,
                          const Context& ctx, const HttpRequest& req) {
  // The local shared_ptr keeps a proxied client alive until the request is done.
  MAVREL_ASSIGN_OR_RETURN(std::shared_ptr<HttpClient> client, ClientFor(base, proxy));
  return web::DoLenient(*client, ctx, req);
}

// Gives, for example, "brave 503: short". A body longer than 400 bytes is cut and ends in "...",
// which keeps a large error page out of the tool's answer.
Error StatusError(std::string_view name, const HttpResponse& resp) {
  return Errorf("{} {}: {}", name, resp.status, web::CutBody(resp.body, 400, "..."));
}

// A text member of a result object; absent and null read as "".
Result<std::string> TextMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  // Other types are not converted: a numeric title, say, fails the whole search through Collect.
  if (!it->is_string()) return Fail(Errorf("decode: member {:?} is not a text", key));
  return it->get<std::string>();
}

// The list at `path` inside `doc` (absent or null: an empty list).
Result<const nlohmann::json*> ListAt(const nlohmann::json& doc, const char* key) {
  // Static, because the function returns a pointer to it. The other pointer returned here points
  // into `doc`, so the caller must keep `doc` alive and unchanged while it reads the list.
  static const nlohmann::json kEmpty = nlohmann::json::array();
  // find() on a JSON value that is not an object gives end(), so without this check an answer such
  // as [1] would read as an empty list.
  if (!doc.is_object()) return Fail("decode: answer is not an object");
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return &kEmpty;
  if (!it->is_array()) return Fail(Errorf("decode: member {:?} is not a list", key));
  return &*it;
}

// Results of a list of objects with a title, a URL member and a snippet member, at most `n`
// (0: all).
Status Collect(const nlohmann::json& list, const char* url_key, const char* snippet_key,
               size_t n, std::vector<SearchResult>* out) {
  // Appends to `out`, and `n` limits its total size, not the number added by this call. With n = 8
  // and six results already there, two more are taken. ZhipuProvider relies on this to fill one
  // list from several.
  for (const nlohmann::json& item : list) {
    // Tested before the entry is looked at, so a malformed entry past the limit does no harm.
    if (n > 0 && out->size() >= n) break;
    // Results appended earlier stay in `out` on an error; the callers return the error and drop
    // them.
    if (!item.is_object()) return Fail("decode: a result is not an object");
    SearchResult r;
    MAVREL_ASSIGN_OR_RETURN(r.title, TextMember(item, "title"));
    MAVREL_ASSIGN_OR_RETURN(r.url, TextMember(item, url_key));
    MAVREL_ASSIGN_OR_RETURN(r.snippet, TextMember(item, snippet_key));
    out->push_back(std::move(r));
  }
  return OK();
}

// Never gives 0, which Collect would take as "all", and raises a negative count to 1 before the
// cast, where it would turn into a huge unsigned number.
size_t Wanted(const SearchOpts& opts) {
  return static_cast<size_t>(std::max<int64_t>(opts.num_results, 1));
}

// A client passed in is kept as it is, with its own time-out.
std::shared_ptr<HttpClient> OrBase(std::shared_ptr<HttpClient> http) {
  return http != nullptr ? std::move(http) : web::BaseClient(kTimeout);
}

}  // namespace

// Blanks and case are ignored, so " NEWS " gives "news". An unknown value such as "music" gives
// the fallback, which is returned as it stands without being checked against the list.
std::string NormalizeCategory(std::string_view value, std::string_view fallback) {
  const std::string v = utf8::ToLower(utf8::TrimSpace(value));
  for (std::string_view c : kCategories) {
    if (v == c) return v;
  }
  return std::string(fallback);
}

ToolResult BuildSearchResult(std::string_view query, std::string_view provider,
                             const std::vector<SearchResult>& results) {
  // Each entry is three lines and a blank one, numbered from 1. The trim below removes what trails
  // the last entry, so a single result with only a title "T" reads "1. T".
  std::string text;
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    text += fmt::format("{}. {}\n   {}\n   {}\n\n", i + 1, r.title, r.url, r.snippet);
    list.push_back({{"title", r.title}, {"url", r.url}, {"snippet", r.snippet}});
  }
  std::string output(utf8::TrimSpace(text));
  // Each entry contributes at least its number, so the text is empty only when there are no
  // results. That case still counts as a success, with a count of 0.
  if (output.empty()) output = "No results found.";
  return Succeeded(std::move(output), {{"query", std::string(utf8::TrimSpace(query))},
                                       {"provider", std::string(provider)},
                                       {"count", results.size()},
                                       {"results", std::move(list)}});
}

Result<std::string> GenerateZhipuToken(std::string_view api_key, int64_t lifetime_seconds,
                                       int64_t now_seconds) {
  // Splits at the first dot, so the secret may hold dots itself: "id.se.cret" gives the id "id"
  // and the secret "se.cret".
  const size_t dot = api_key.find('.');
  if (dot == std::string_view::npos) return Fail("invalid zhipu api key");
  const std::string id(api_key.substr(0, dot));
  const std::string_view secret = api_key.substr(dot + 1);
  // ordered_json writes the members in the order given here, which keeps the signed text
  // predictable.
  nlohmann::ordered_json header = {{"alg", "HS256"}, {"sign_type", "SIGN"}, {"typ", "JWT"}};
  // Both times are in seconds: 1700000000 with a lifetime of 300 gives an "exp" of 1700000300.
  nlohmann::ordered_json claims = {
      {"api_key", id}, {"exp", now_seconds + lifetime_seconds}, {"timestamp", now_seconds}};
  using crypto::Base64Encoding;
  // Tokens of this kind use the URL alphabet of Base64 without padding. The signature covers
  // exactly this text, so it must go into the token unchanged.
  const std::string input = crypto::Base64Encode(mavrel::json::Marshal(header), Base64Encoding::kRawURL) +
                            "." +
                            crypto::Base64Encode(mavrel::json::Marshal(claims), Base64Encoding::kRawURL);
  // The secret is the HMAC key and `input` the message; the raw digest is encoded, not a
  // hexadecimal form of it.
  return input + "." +
         crypto::Base64Encode(crypto::HmacSha256(secret, input), Base64Encoding::kRawURL);
}

// ---- SearXNG ----

SearXNGProvider::SearXNGProvider(ProviderDeps deps)
    : settings_(web::OrFallback(std::move(deps.settings))), http_(OrBase(std::move(deps.http))) {}

Result<std::vector<SearchResult>> SearXNGProvider::Search(const Context& ctx,
                                                          const std::string& query,
                                                          const SearchOpts& opts) {
  // The address may hold a path of its own: a setting ending in "/sx//" leads to "/sx/search".
  const std::string base =
      TrimSlashes(web::StrVal(settings_(ctx, "tools.search.searxng_url", "")));
  const std::string proxy = web::StrVal(settings_(ctx, "tools.search.searxng_proxy", ""));
  if (base.empty()) return Fail("searxng url not configured");
  const std::string url = base + "/search";
  // Refuses an unusable address before a client is chosen or a request is built.
  MAVREL_RETURN_IF_ERROR(web::CheckURL(url));
  // The assignments below replace a parameter of the same name instead of adding a second value.
  web::QueryValues values = web::ParseQuery(web::RawQueryOf(url));
  values["q"] = {query};
  values["format"] = {"json"};
  values["categories"] = {opts.categories};
  // "auto" is sent as it is here, while BraveProvider leaves it out.
  if (!opts.language.empty()) values["language"] = {opts.language};
  HttpRequest req{.method = "GET", .url = web::WithRawQuery(url, web::EncodeQuery(values))};
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, Send(http_, proxy, ctx, req));
  // Only 200 counts as an answer; any other status, another 2xx included, becomes an error.
  if (resp.status != 200) return Fail(StatusError("searxng", resp));
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json doc, mavrel::json::Parse(resp.body));
  MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* list, ListAt(doc, "results"));
  std::vector<SearchResult> out;
  // The request carries no count, so the limit is applied only here, to whatever the service
  // returned.
  MAVREL_RETURN_IF_ERROR(Collect(*list, "url", "content", Wanted(opts), &out));
  return out;
}

// ---- Brave ----

BraveProvider::BraveProvider(ProviderDeps deps, std::string host)
    : settings_(web::OrFallback(std::move(deps.settings))),
      http_(OrBase(std::move(deps.http))),
      host_(TrimSlashes(std::move(host))) {}

Result<std::vector<SearchResult>> BraveProvider::Search(const Context& ctx,
                                                        const std::string& query,
                                                        const SearchOpts& opts) {
  // An unset key is not an error here: the header below is then sent empty and the service
  // decides.
  const std::string key = web::StrVal(settings_(ctx, "tools.search.brave_api_key", ""));
  const std::string proxy = web::StrVal(settings_(ctx, "tools.search.brave_proxy", ""));
  const size_t n = Wanted(opts);
  web::QueryValues values;
  values["q"] = {query};
  // The request asks for 20 at most, but `n` itself stays as it was for Collect. With n = 50 the
  // query says count=20, and an answer of 25 entries is still kept whole.
  values["count"] = {std::to_string(std::min<size_t>(n, 20))};
  // "auto" means no language filter here, so the parameter is left out.
  if (!opts.language.empty() && opts.language != "auto") values["search_lang"] = {opts.language};
  HttpRequest req{.method = "GET",
                  .url = host_ + "/res/v1/web/search?" + web::EncodeQuery(values)};
  req.headers.Set("Accept", "application/json");
  // The client decodes a gzip answer itself, so the body arrives plain either way.
  req.headers.Set("Accept-Encoding", "gzip");
  req.headers.Set("X-Subscription-Token", key);
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, Send(http_, proxy, ctx, req));
  if (resp.status != 200) return Fail(StatusError("brave", resp));
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json doc, mavrel::json::Parse(resp.body));
  // contains() is false for anything but an object, so without this check an answer that is a list
  // would read as no results.
  if (!doc.is_object()) return Fail("decode: answer is not an object");
  static const nlohmann::json kNoWeb = nlohmann::json::object();
  // An answer without a "web" part means no results. Both arms are lvalues, so the reference binds
  // to `doc` or to the static object without a copy, and `doc` must outlive it.
  const nlohmann::json& web_part =
      doc.contains("web") && !doc["web"].is_null() ? doc["web"] : kNoWeb;
  MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* list, ListAt(web_part, "results"));
  std::vector<SearchResult> out;
  MAVREL_RETURN_IF_ERROR(Collect(*list, "url", "description", n, &out));
  return out;
}

// ---- Tavily ----

TavilyProvider::TavilyProvider(ProviderDeps deps)
    : settings_(web::OrFallback(std::move(deps.settings))), http_(OrBase(std::move(deps.http))) {}

Result<std::vector<SearchResult>> TavilyProvider::Search(const Context& ctx,
                                                         const std::string& query,
                                                         const SearchOpts& opts) {
  const std::string base =
      TrimSlashes(web::StrVal(settings_(ctx, "tools.search.tavily_base_url", "")));
  // Several keys may be given, separated by commas; each request uses one of them.
  const std::vector<std::string> keys =
      SplitConfigCSV(web::StrVal(settings_(ctx, "tools.search.tavily_api_key", "")));
  const std::string proxy = web::StrVal(settings_(ctx, "tools.search.tavily_proxy", ""));
  if (base.empty()) return Fail("tavily base url not configured");
  const size_t n = Wanted(opts);
  // Only two topics are sent, so "images", "science" and "files" become "general".
  const std::string topic = utf8::EqualFold(opts.categories, "news") ? "news" : "general";
  // This is the one provider that reads `exact`: it puts the query in double quotes, which Marshal
  // then escapes. The count is held to 100 in the request, while `n` keeps its value for the cut
  // at the end.
  nlohmann::ordered_json body = {{"query", opts.exact ? "\"" + query + "\"" : query},
                                 {"max_results", std::min<size_t>(n, 100)},
                                 {"topic", topic},
                                 {"search_depth", "basic"},
                                 {"include_answer", false}};
  HttpRequest req{.method = "POST", .url = base + "/search", .body = mavrel::json::Marshal(body)};
  req.headers.Set("Content-Type", "application/json");
  // Guards the remainder below against a zero divisor. Without keys the request goes out with no
  // Authorization header.
  if (!keys.empty()) {
    // fetch_add returns the old value, so calls take turns from the first key on: three keys give
    // 0, 1, 2, 0. Each concurrent call draws its own number. The counter moves before the request
    // is sent, so a failed call also uses up its turn.
    const std::string& key = keys[idx_.fetch_add(1) % keys.size()];
    if (!key.empty()) req.headers.Set("Authorization", "Bearer " + key);
  }
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, Send(http_, proxy, ctx, req));
  if (resp.status != 200) return Fail(StatusError("tavily search", resp));
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json doc, mavrel::json::Parse(resp.body));
  MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* list, ListAt(doc, "results"));
  std::vector<SearchResult> out;
  // A limit of 0 reads all entries, so here a malformed entry beyond `n` does fail the search. The
  // list is cut afterwards.
  MAVREL_RETURN_IF_ERROR(Collect(*list, "url", "content", 0, &out));
  // The test keeps resize() from padding a short list with empty results.
  if (out.size() > n) out.resize(n);
  return out;
}

// ---- Zhipu ----

ZhipuProvider::ZhipuProvider(ProviderDeps deps, std::string host)
    : settings_(web::OrFallback(std::move(deps.settings))),
      http_(OrBase(std::move(deps.http))),
      host_(TrimSlashes(std::move(host))) {}

Result<std::vector<SearchResult>> ZhipuProvider::Search(const Context& ctx,
                                                        const std::string& query,
                                                        const SearchOpts& opts) {
  const std::string key = web::StrVal(settings_(ctx, "tools.search.zhipu_api_key", ""));
  const std::string proxy = web::StrVal(settings_(ctx, "tools.search.zhipu_proxy", ""));
  // The token carries calendar time, so this needs the system clock, not a steady one.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // A key without a dot, an empty one included, ends the call here before any request. The 300
  // seconds leave ample room over the 30-second request time-out.
  MAVREL_ASSIGN_OR_RETURN(std::string token, GenerateZhipuToken(key, 300, now));
  // The query goes out as the only message. Category, language and count are not sent; the count
  // is applied to the answer.
  nlohmann::ordered_json body = {
      {"tool", "web-search-pro"},
      {"messages", nlohmann::ordered_json::array({{{"role", "user"}, {"content", query}}})},
      {"stream", false}};
  HttpRequest req{.method = "POST", .url = host_ + "/api/paas/v4/tools",
                  .body = mavrel::json::Marshal(body)};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + token);
  MAVREL_ASSIGN_OR_RETURN(HttpResponse resp, Send(http_, proxy, ctx, req));
  if (resp.status != 200) return Fail(StatusError("zhipu", resp));
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json doc, mavrel::json::Parse(resp.body));
  // The results lie deep in the answer: choices, then message, then tool_calls, then
  // search_result. A missing or null step gives nothing, while one of the wrong type is an error.
  MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* choices, ListAt(doc, "choices"));
  const size_t n = Wanted(opts);
  std::vector<SearchResult> out;
  for (const nlohmann::json& choice : *choices) {
    // Stops before the next choice is checked, so what follows a full list cannot fail the search.
    if (out.size() >= n) break;
    if (!choice.is_object()) return Fail("decode: a choice is not an object");
    static const nlohmann::json kNone = nlohmann::json::object();
    // A choice without a message is read as an empty object and so has no tool calls.
    const nlohmann::json& message =
        choice.contains("message") && !choice["message"].is_null() ? choice["message"] : kNone;
    MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* calls, ListAt(message, "tool_calls"));
    for (const nlohmann::json& call : *calls) {
      if (out.size() >= n) break;
      MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* found, ListAt(call, "search_result"));
      // The URL member is called "link" here. `out` is shared by all the loops and `n` limits its
      // total, so the same `n` is right in each round.
      MAVREL_RETURN_IF_ERROR(Collect(*found, "link", "content", n, &out));
    }
  }
  return out;
}

// ---- tool ----

SearchTool::SearchTool(std::map<std::string, std::shared_ptr<SearchProvider>> providers,
                       web::SettingsGetter settings)
    : providers_(std::move(providers)), settings_(web::OrFallback(std::move(settings))) {}

std::shared_ptr<SearchTool> NewSearchTool(web::SettingsGetter settings, Hosts hosts) {
  std::map<std::string, std::shared_ptr<SearchProvider>> providers;
  // The map keys are the values that the setting "tools.search.provider" may take, and Execute
  // reports them as the provider.
  providers["searxng"] = std::make_shared<SearXNGProvider>(ProviderDeps{.settings = settings});
  providers["brave"] =
      std::make_shared<BraveProvider>(ProviderDeps{.settings = settings}, hosts.brave);
  providers["tavily"] = std::make_shared<TavilyProvider>(ProviderDeps{.settings = settings});
  providers["zhipu"] =
      std::make_shared<ZhipuProvider>(ProviderDeps{.settings = settings}, hosts.zhipu);
  // The getter is moved only here, after each provider has received its copy; an earlier move
  // would leave the later ones with an emptied getter.
  return std::make_shared<SearchTool>(std::move(providers), std::move(settings));
}

ToolDefinition SearchTool::Definition() const {
  // Built apart from the list below because its default value is set after Param returns.
  ToolParameter exact = Param("exact", "boolean", "是否按精确短语搜索");
  exact.default_value = false;
  // Only the query is marked with true: Execute refuses a call without it and has a default for
  // each of the others.
  return ToolDefinition{
      .name = "search",
      .description = "网络搜索（按配置选择 searxng/brave/tavily/zhipu 后端）。返回标题、URL、摘要列表。",
      .parameters = {Param("query", "string", "搜索关键词", true),
                     Param("num_results", "integer", "返回结果数（可选）"),
                     Param("categories", "string", "类别：general/images/news/science/files"),
                     Param("language", "string", "语言（如 zh/en/auto）"), exact},
      .parallel_group = std::nullopt,
      .internal = false,
      .source = kSourceInProcess,
      .cleanup_supported = false};
}

Tool::Outcome SearchTool::Execute(const Context& ctx, const Args& args, const ToolContext&) {
  const std::string query = web::StrArg(args, "query");
  // A query of blanks only also ends here, before any setting is read.
  if (query.empty()) return {.result = Failed("query is required")};
  const std::string name = web::StrVal(settings_(ctx, "tools.search.provider", "searxng"));
  const int64_t default_count =
      web::IntVal(settings_(ctx, "tools.search.default_num_results", 10));
  std::string category = web::StrVal(settings_(ctx, "tools.search.default_category", "general"));
  std::string language = web::StrVal(settings_(ctx, "tools.search.default_language", "auto"));
  // 0 stands for "not given". A fraction is cut, 2.9 to 2, and a number sent as text is not read,
  // so "3" leaves the default count in force.
  const int64_t requested = web::IntArg(args, "num_results", 0);
  if (const std::string c = web::StrArg(args, "categories"); !c.empty()) {
    // An unknown category from the caller falls back to the configured default instead of failing
    // the call.
    category = NormalizeCategory(c, category);
  }
  if (std::string l = web::StrArg(args, "language"); !l.empty()) language = std::move(l);
  // Only a JSON true counts; the text "true" does not. The test with contains() must come first,
  // because operator[] on a const object requires that the key exists.
  const bool exact = args.is_object() && args.contains("exact") && args["exact"].is_boolean() &&
                     args["exact"].get<bool>();
  const int64_t cap = web::IntVal(settings_(ctx, "tools.search.max_num_results", 20));
  int64_t n = requested > 0 ? requested : default_count;
  // Limits the default count as well as a requested one: 50 requested under a cap of 20 gives 20.
  // A cap of 0 or less turns the limit off.
  if (cap > 0 && cap < n) n = cap;
  // A count below 1 only comes from a default set below 1; every back end needs one at least.
  n = std::max<int64_t>(n, 1);

  // Names the back end that really runs, so the result data shows when the fallback below was
  // taken.
  std::string used = name;
  std::shared_ptr<SearchProvider> provider;
  if (auto it = providers_.find(name); it != providers_.end()) {
    provider = it->second;
  } else if (auto sx = providers_.find("searxng"); sx != providers_.end()) {
    provider = sx->second;
    used = "searxng";
  } else {
    // Reached only when the map holds neither the configured name nor "searxng".
    return {.result = Failed(fmt::format("no search provider: {}", name))};
  }
  Result<std::vector<SearchResult>> results = provider->Search(
      ctx, query, SearchOpts{.num_results = n, .categories = category, .language = language,
                             .exact = exact});
  // A back end's failure becomes a failed result with its message, for example "searxng url not
  // configured"; the outcome's error stays unset.
  if (!results) return {.result = Failed(results.error().message())};
  return {.result = BuildSearchResult(query, used, *results)};
}

}  // namespace mavrel::tools::search
