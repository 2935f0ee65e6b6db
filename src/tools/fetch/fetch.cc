/*
 * Fetches one URL through a configurable provider and turns the answer into a short preview plus
 * structured data. Execute converts loosely typed arguments and settings into FetchOpts, picks a
 * provider, and may retry with the local one when another fails. The local path follows redirects
 * itself, reads a bounded part of the body and passes it to the extraction functions; the Tavily
 * path posts the URL to an extract service and reads the first result. Both can save the final
 * text to the cache, and a failed save does not fail the fetch. Options and results are local to
 * each call; the key counter is the only member that a fetch changes.
 */
#include "src/tools/fetch/fetch.h"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/platform/platform.h"
#include "src/tools/args.h"
#include "src/tools/builtin.h"

namespace mavrel::tools::fetch {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr seconds kDefaultTimeout{30};

// The sentinel by which the reader stops a transfer once the read cap is reached.
const Error kReadCapReached("fetch: read cap reached");

// Trims first, then folds only a-z, so the result does not depend on the locale. A blank input
// gives "", which the callers turn into "GET".
std::string Upper(std::string_view s) {
  std::string out(utf8::TrimSpace(s));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

nanoseconds OrDefault(nanoseconds t) {
  return t.count() > 0 ? t : std::chrono::duration_cast<nanoseconds>(kDefaultTimeout);
}

// Other 3xx codes, such as 300 and 304, count as final answers even when they carry a Location
// header.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host of `url` in lower case, without port; "" when it does not parse.
std::string HostOf(std::string_view url) {
  // parse_uri accepts only absolute URIs, so a relative reference also yields "". The host is
  // compared in its percent-encoded form.
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  std::string host(u->encoded_host().data(), u->encoded_host().size());
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host;
}

// `location` resolved against `base`; the location itself when either does not parse.
std::string Resolve(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::string(location);
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::string(location);
  return std::string(out.buffer());
}

// What SendCapped gathered from one response. The body is filled from the stream's chunks and may
// be just the beginning of what the server had to send.
struct Received {
  HttpResponse head;
  std::string body;
};

// One request; at most `cap` body bytes are kept and the transfer stops once they are in.
Result<Received> SendCapped(HttpClient& client, const Context& ctx, const HttpRequest& req,
                            size_t cap) {
  Received got;
  bool have_head = false;
  HttpCallHooks hooks;
  hooks.on_headers = [&](const HttpResponse& h) -> Status {
    // The head is kept here because a transfer stopped by the cap returns an error instead of a
    // response, and the status and headers would otherwise be lost.
    got.head = h;
    have_head = true;
    return OK();
  };
  hooks.on_chunk = [&](std::string_view chunk) -> Status {
    // This cannot wrap below zero: a chunk that fills the remaining room ends the transfer, so the
    // body is shorter than cap whenever another chunk arrives. With cap 10 and 7 bytes held, room
    // is 3, and a chunk of exactly 3 bytes already stops the stream.
    const size_t room = cap - got.body.size();
    if (chunk.size() >= room) {
      got.body.append(chunk.substr(0, room));
      return Fail(kReadCapReached);
    }
    got.body.append(chunk);
    return OK();
  };
  Result<HttpResponse> resp = client.Stream(ctx, req, std::move(hooks));
  if (!resp) {
    // The stop requested by on_chunk counts as success. Any other error is passed on and the
    // partial body is dropped.
    if (!have_head || !Is(resp.error(), kReadCapReached)) return Fail(resp.error());
    return got;
  }
  got.head = std::move(*resp);
  return got;
}

}  // namespace

// ---- local ----

LocalProvider::LocalProvider(std::shared_ptr<HttpClient> http) : http_(std::move(http)) {
  // The second zero is the redirect limit, which must stay 0 because Fetch handles redirects
  // itself. The time limit comes from the context made for each call.
  if (http_ == nullptr) http_ = web::BaseClient(milliseconds(0), 0);
}

// Builds the request once, then repeats it along the redirect chain while changing method, body
// and headers in place. A change made for one hop therefore holds for all later hops.
Result<FetchResult> LocalProvider::Fetch(const Context& ctx, const std::string& url,
                                         const FetchOpts& opts) {
  std::string method = Upper(opts.method);
  if (method.empty()) method = "GET";

  std::string target = url;
  if (!opts.query.empty()) {
    MAVREL_RETURN_IF_ERROR(web::CheckURL(url));
    web::QueryValues values = web::ParseQuery(web::RawQueryOf(url));
    // Replaces every value the URL already has for that name and keeps the other parameters:
    // "?a=1&a=2&b=3" with a=9 ends up with one a=9 and b=3. Without query options the URL is sent
    // exactly as given.
    for (const auto& [k, v] : opts.query) values[k] = {v};
    target = web::WithRawQuery(url, web::EncodeQuery(values));
  }

  std::string body;
  if (opts.json_body) {
    body = mavrel::json::Marshal(*opts.json_body);
  } else {
    body = opts.body;
  }

  HttpHeaders headers;
  // Order matters in these three steps: a User-Agent among the caller's headers overrides the
  // configured one, and a JSON body overrides the caller's Content-Type.
  if (!opts.user_agent.empty()) headers.Set("User-Agent", opts.user_agent);
  for (const auto& [k, v] : opts.headers) headers.Set(web::CanonicalHeaderKey(k), v);
  if (opts.json_body) headers.Set("Content-Type", "application/json");

  // Reads more than the requested length because extraction drops markup: a max_length of 20000
  // allows 44096 bytes. Limiting the value to kUncutReadLimit before doubling keeps the arithmetic
  // from overflowing and bounds the read at 16 MiB plus 4096 bytes.
  const size_t cap = opts.max_length > 0
                         ? static_cast<size_t>(std::min<int64_t>(opts.max_length, kUncutReadLimit)) *
                                   2 +
                               4096
                         : static_cast<size_t>(kUncutReadLimit);
  // One deadline covers the whole redirect chain, not each request.
  auto [call_ctx, cancel] = WithTimeout(ctx, OrDefault(opts.timeout));

  const std::string first_host = HostOf(target);
  // The limit counts requests, the first one included, so a limit of 5 follows at most four
  // redirects.
  const int64_t limit = opts.max_redirects > 0 ? opts.max_redirects : kDefaultRedirectLimit;
  std::string current = target;
  Received got;
  for (int64_t requests = 1;; ++requests) {
    HttpRequest req{.method = method, .url = current, .headers = headers, .body = body};
    Result<Received> r = SendCapped(*http_, call_ctx, req, cap);
    if (!r) {
      cancel();
      return Fail(r.error());
    }
    got = std::move(*r);
    std::optional<std::string> location = got.head.headers.Get("Location");
    // A redirect status without a Location header ends the loop and is treated as the final
    // response.
    if (!IsRedirect(got.head.status) || !location) break;
    if (requests >= limit) {
      if (opts.max_redirects > 0) break;  // the redirect response itself is the answer
      cancel();
      return Fail(Errorf("{} {}: stopped after {} redirects", method, current, limit));
    }
    // Resolved against the current hop, not the original URL, so a relative Location works after
    // earlier redirects.
    const std::string next = Resolve(current, *location);
    const int status = got.head.status;
    if ((status == 301 || status == 302 || status == 303) && method != "HEAD") {
      method = "GET";
      body.clear();
      // With the body gone, the headers describing it must go too, or the GET would announce
      // content it does not carry.
      headers.Del("Content-Type");
      headers.Del("Content-Length");
    }
    // The comparison is with the first host, not the previous one. Once removed, these headers
    // stay off, even if the chain later returns to the first host.
    if (HostOf(next) != first_host) {
      headers.Del("Authorization");
      headers.Del("Cookie");
    }
    current = next;
  }
  // The body is in memory by now, so the deadline can be released before extraction starts.
  cancel();

  FetchResult out;
  // Reports the URL as requested, without the added query and without the redirect target. The
  // same string serves for the PDF suffix check and for the cache file name.
  out.url = url;
  out.content_type = got.head.headers.GetOr("Content-Type");
  out.extract_mode = opts.extract_mode.empty() ? "auto" : opts.extract_mode;
  const std::string handling = opts.binary_handling.empty() ? "metadata" : opts.binary_handling;
  out.content =
      ExtractContent(got.body, out.content_type, url, opts.max_length, out.extract_mode, handling);
  if (opts.include_response_headers) {
    for (const auto& [name, value] : got.head.headers.fields()) {
      // Repeated headers share one slot and are joined in order, so values "a" and "b" become "a,
      // b". Canonical names also merge spellings that differ only in case.
      std::string& slot = out.response_headers[web::CanonicalHeaderKey(name)];
      if (!slot.empty()) slot += ", ";
      slot += value;
    }
  }
  // The title must come from the raw body, since extraction may already have removed the tags it
  // looks for.
  out.title = ExtractTitle(got.body);
  out.content_kind = ClassifyContentType(out.content_type, url, got.body);
  out.status_code = got.head.status;
  // Counts the body bytes actually read, which the cap bounds; it is neither the length of the
  // extracted text nor the Content-Length.
  out.total_size = static_cast<int64_t>(got.body.size());
  out.source = "local";
  if (opts.save && !opts.save_dir.empty()) {
    // Saves the extracted and already cut text. On failure saved_path stays empty, which is how
    // Execute knows that there is no file to mention.
    if (Result<std::string> path = SaveContent(opts.save_dir, url, out.content, out.content_type)) {
      out.saved_path = std::move(*path);
    }
  }
  return out;
}

// ---- tavily ----

TavilyProvider::TavilyProvider(web::SettingsGetter settings, std::shared_ptr<HttpClient> http)
    : settings_(web::OrFallback(std::move(settings))), http_(std::move(http)) {
  if (http_ == nullptr) http_ = web::BaseClient(kDefaultTimeout);
}

// Asks the service to fetch the page, so the method, headers, query and body in opts have no
// effect here. The extract mode is only copied into the result, because the content arrives as
// markdown.
Result<FetchResult> TavilyProvider::Fetch(const Context& ctx, const std::string& url,
                                          const FetchOpts& opts) {
  nanoseconds timeout = OrDefault(opts.timeout);
  std::string base = web::StrVal(settings_(ctx, "tools.fetch.tavily_base_url", ""));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return Fail("tavily base url not configured");
  const std::vector<std::string> keys =
      SplitConfigCSV(web::StrVal(settings_(ctx, "tools.fetch.tavily_api_key", "")));
  const std::string proxy = web::StrVal(settings_(ctx, "tools.fetch.tavily_proxy", opts.proxy_url));
  // The setting takes precedence over opts.timeout, which is only its default, in whole seconds. A
  // result of 0 or less leaves the timeout unchanged; that keeps a 500 ms option, which rounds
  // down to 0, at 500 ms.
  const double secs = web::FloatVal(settings_(
      ctx, "tools.fetch.timeout_seconds",
      std::chrono::duration_cast<seconds>(timeout).count()));
  if (secs > 0) timeout = nanoseconds(static_cast<int64_t>(secs * 1e9));

  HttpRequest req{.method = "POST",
                  .url = base + "/extract",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = mavrel::json::Marshal(nlohmann::json{{"urls", {url}}})};
  if (!keys.empty()) {
    // The atomic counter spreads concurrent calls over the keys in turn: with three keys,
    // successive calls use 0, 1, 2 and then 0 again.
    const std::string& key = keys[idx_.fetch_add(1) % keys.size()];
    if (!key.empty()) req.headers.Set("Authorization", "Bearer " + key);
  }

  // A local pointer, so a proxy client made for this call never replaces the shared http_ that
  // other calls may be using.
  std::shared_ptr<HttpClient> client = http_;
  if (!utf8::TrimSpace(proxy).empty()) {
    MAVREL_ASSIGN_OR_RETURN(client, web::ClientWithProxy(proxy, milliseconds(0)));
  }
  auto [call_ctx, cancel] = WithTimeout(ctx, timeout);
  Result<HttpResponse> resp = web::DoLenient(*client, call_ctx, req);
  cancel();
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    return Fail(Errorf("tavily extract {}: {}", resp->status,
                       web::CutBody(resp->body, 400, "...(truncated)")));
  }
  Result<nlohmann::json> doc = mavrel::json::Parse(resp->body);
  if (!doc) return Fail(Wrap(doc.error(), "decode tavily"));
  // Must come before the value() calls below, which throw on anything but an object.
  if (!doc->is_object()) return Fail("decode tavily: answer is not an object");
  // A missing list becomes an empty one, but a key that is present with another type, null
  // included, is rejected below.
  const nlohmann::json results = doc->value("results", nlohmann::json::array());
  const nlohmann::json failed = doc->value("failed_results", nlohmann::json::array());
  if (!results.is_array() || !failed.is_array()) {
    return Fail("decode tavily: results and failed_results must be lists");
  }
  if (results.empty()) {
    if (!failed.empty()) {
      const nlohmann::json& first = failed.front();
      // The is_object test protects value() from throwing; a failure entry of another type gives
      // an empty reason.
      return Fail(Errorf("tavily extract failed: {}",
                         first.is_object() ? web::StrVal(first.value("error", nlohmann::json()))
                                           : std::string()));
    }
    return Fail("tavily extract returned no results");
  }
  // One URL was sent, so only the first result is read.
  const nlohmann::json& first = results.front();
  if (!first.is_object()) return Fail("decode tavily: a result is not an object");
  // A missing or non-string field reads as "", so incomplete results do not fail the fetch.
  auto text = [&](const char* key) -> std::string {
    auto it = first.find(key);
    return it != first.end() && it->is_string() ? it->get<std::string>() : "";
  };
  FetchResult out;
  out.content = text("raw_content");
  if (opts.max_length > 0 && out.content.size() > static_cast<size_t>(opts.max_length)) {
    out.content = utf8::CutBytes(out.content, static_cast<size_t>(opts.max_length));
  }
  // Taken from the service's answer, not from the argument; it also determines the cache file name
  // below.
  out.url = text("url");
  out.title = text("title");
  if (auto it = first.find("images"); it != first.end() && it->is_array()) {
    for (const auto& img : *it) {
      if (img.is_string()) out.images.push_back(img.get<std::string>());
    }
  }
  out.content_type = "text/markdown";
  out.content_kind = "markdown";
  out.extract_mode = opts.extract_mode.empty() ? "auto" : opts.extract_mode;
  // The status of the extract call, which has to be 200 to get here; it says nothing about the
  // page's own status.
  out.status_code = 200;
  // Measured after the cut, whereas the local provider counts raw body bytes.
  out.total_size = static_cast<int64_t>(out.content.size());
  out.source = "tavily";
  if (opts.save && !opts.save_dir.empty()) {
    if (Result<std::string> path =
            SaveContent(opts.save_dir, out.url, out.content, "text/markdown")) {
      out.saved_path = std::move(*path);
    }
  }
  return out;
}

// ---- tool ----

FetchTool::FetchTool(std::map<std::string, std::shared_ptr<FetchProvider>> providers,
                     web::SettingsGetter settings)
    : providers_(std::move(providers)), settings_(web::OrFallback(std::move(settings))) {}

std::shared_ptr<FetchTool> NewFetchTool(web::SettingsGetter settings) {
  std::map<std::string, std::shared_ptr<FetchProvider>> providers;
  providers["local"] = std::make_shared<LocalProvider>();
  // Settings are copied here and moved only on the next line; moving them first would hand the
  // provider an empty getter.
  providers["tavily"] = std::make_shared<TavilyProvider>(settings);
  return std::make_shared<FetchTool>(std::move(providers), std::move(settings));
}

// The defaults listed here only inform the caller of the tool. Execute applies its own fallbacks
// when an argument is missing, so a changed default has to be changed in both places.
ToolDefinition FetchTool::Definition() const {
  ToolParameter method = Param("method", "string", "HTTP method");
  method.enum_values = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  method.default_value = "GET";
  ToolParameter max_length = Param("max_length", "integer", "正文最大字符数（可选）");
  max_length.default_value = 20000;
  ToolParameter mode =
      Param("extract_mode", "string", "Extraction mode: auto, markdown, text, raw, json, xml, binary.");
  mode.enum_values = {"auto", "markdown", "text", "raw", "json", "xml", "binary"};
  mode.default_value = "auto";
  ToolParameter handling = Param("binary_handling", "string", "Binary output mode: metadata or base64");
  handling.enum_values = {"metadata", "base64"};
  handling.default_value = "metadata";
  ToolParameter headers_out = Param("include_response_headers", "boolean",
                                    "Whether to include response headers in output data");
  headers_out.default_value = false;
  ToolParameter save = Param("save", "boolean", "Whether to save fetched output locally");
  save.default_value = true;
  return ToolDefinition{
      .name = "fetch",
      .description = "抓取 URL 的内容（本地 HTTP 或 Tavily 提取，按配置切换）。返回正文与预览。",
      .parameters = {Param("url", "string", "要抓取的 URL", true), method,
                     Param("headers", "object", "Optional request headers object"),
                     Param("query", "object", "Optional query string parameters object"),
                     Param("body", "string", "Optional raw request body (for API calls)"),
                     Param("json_body", "object",
                           "Optional JSON request body object (preferred for APIs)"),
                     max_length, mode, handling, headers_out, save},
      .parallel_group = std::nullopt,
      .internal = false,
      .source = kSourceInProcess,
      .cleanup_supported = false};
}

// Turns arguments and settings into options, runs the chosen provider, and reports failures as a
// failed result instead of an error.
Tool::Outcome FetchTool::Execute(const Context& ctx, const Args& args, const ToolContext&) {
  const std::string url = web::StrArg(args, "url");
  if (url.empty()) return {.result = Failed("url is required")};

  FetchOpts opts;
  {
    // The presence test has to come first: reading a missing key from a const nlohmann::json with
    // [] is undefined.
    const bool has = args.is_object() && args.contains("method");
    opts.method = Upper(has ? web::StrVal(args["method"]) : "GET");
    if (opts.method.empty()) opts.method = "GET";
  }
  const std::string provider_name = web::StrVal(settings_(ctx, "tools.fetch.provider", "local"));
  std::shared_ptr<FetchProvider> provider;
  // An unknown provider name falls back to "local"; the call fails here only when that is absent
  // too.
  if (auto it = providers_.find(provider_name); it != providers_.end()) {
    provider = it->second;
  } else if (auto local = providers_.find("local"); local != providers_.end()) {
    provider = local->second;
  } else {
    return {.result = Failed(fmt::format("no fetch provider: {}", provider_name))};
  }

  opts.max_length = web::IntArg(args, "max_length", 0);
  // Zero, or no argument, selects the configured length. A negative value passes through and means
  // no cut.
  if (opts.max_length == 0) {
    opts.max_length = web::IntVal(settings_(ctx, "tools.fetch.default_max_length", 20000));
  }
  const int64_t preview_length =
      web::IntVal(settings_(ctx, "tools.fetch.default_preview_length", 2000));
  opts.save_dir = web::StrVal(
      settings_(ctx, "tools.fetch.default_save_dir", platform::MavrelPath({"fetch_cache"})));
  opts.user_agent = web::StrVal(settings_(ctx, "tools.fetch.default_user_agent", "Mavrel/0.1"));
  // Lives outside the lambda because member returns a reference to it for missing keys; a null
  // local to the lambda would dangle.
  const nlohmann::json none;
  auto member = [&](const char* key) -> const nlohmann::json& {
    if (!args.is_object()) return none;
    auto it = args.find(key);
    return it == args.end() ? none : *it;
  };
  opts.headers = web::NormalizeStringMap(member("headers"));
  opts.query = web::NormalizeStringMap(member("query"));
  opts.body = web::StrArg(args, "body");
  // Saving is on unless the argument is a real boolean false; values of other types are ignored.
  opts.save = member("save").is_boolean() ? member("save").get<bool>() : true;
  // A scalar json_body is ignored, and the raw body is then used.
  if (const nlohmann::json& jb = member("json_body"); jb.is_object() || jb.is_array()) {
    opts.json_body = jb;
  }
  // Only a missing key selects the default here. A present value goes through StrVal, and the
  // providers treat an empty result as "auto".
  opts.extract_mode = member("extract_mode").is_null() && !args.contains("extract_mode")
                          ? "auto"
                          : web::StrVal(member("extract_mode"));
  opts.binary_handling = member("binary_handling").is_null() && !args.contains("binary_handling")
                             ? "metadata"
                             : web::StrVal(member("binary_handling"));
  opts.include_response_headers = member("include_response_headers").is_boolean() &&
                                  member("include_response_headers").get<bool>();
  // A positive limit makes the local provider return the last redirect response once it is used
  // up, while 0 or less makes it fail after its own default limit.
  opts.max_redirects = web::IntVal(settings_(ctx, "tools.fetch.max_redirects", 5));
  const double secs = web::FloatVal(settings_(ctx, "tools.fetch.timeout_seconds", 30));
  opts.timeout = secs > 0 ? nanoseconds(static_cast<int64_t>(secs * 1e9))
                          : std::chrono::duration_cast<nanoseconds>(kDefaultTimeout);
  if (provider_name == "tavily") {
    opts.proxy_url = web::StrVal(settings_(ctx, "tools.fetch.tavily_proxy", ""));
  }

  Result<FetchResult> fetched = provider->Fetch(ctx, url, opts);
  if (!fetched && provider_name != "local") {
    const nlohmann::json fallback = settings_(ctx, "tools.fetch.fallback_to_local", true);
    auto local = providers_.find("local");
    if (fallback.is_boolean() && fallback.get<bool>() && local != providers_.end()) {
      // The retry uses the same options and starts a new deadline, so both attempts together can
      // take twice the timeout. Its outcome replaces the first error.
      fetched = local->second->Fetch(ctx, url, opts);
    }
  }
  if (!fetched) return {.result = Failed(fetched.error().message())};

  const FetchResult& r = *fetched;
  const std::string preview = TruncateHeadTail(r.content, preview_length, 0.4);
  std::string saved_note;
  if (!r.saved_path.empty()) {
    saved_note = fmt::format(
        "\n完整内容已保存到本地文件: {}\n可以用 read_file/file_reader "
        "按行或字符范围读取，也可以用 terminal 对该文件进行 grep/sed/awk/jq/python "
        "等预览、查找、搜索、数据处理。",
        r.saved_path);
  }
  std::string output = fmt::format("URL: {}\nTitle: {}\nSource: {}\nSize: {}{}\n\n--- preview ---\n{}",
                                   r.url, r.title, r.source, r.total_size, saved_note, preview);
  // Here content_length is the size of the extracted text in bytes, while total_size is the
  // provider's own count; the two can differ for local fetches.
  nlohmann::json data = {{"url", r.url},
                         {"title", r.title},
                         {"content_length", r.content.size()},
                         {"saved_path", r.saved_path},
                         {"source", r.source},
                         {"content_type", r.content_type},
                         {"content_kind", r.content_kind},
                         {"extract_mode", r.extract_mode},
                         {"total_size", r.total_size},
                         {"status_code", r.status_code}};
  if (opts.include_response_headers && !r.response_headers.empty()) {
    data["response_headers"] = r.response_headers;
  }
  if (!r.images.empty()) data["images"] = r.images;
  return {.result = Succeeded(std::move(output), std::move(data))};
}

}  // namespace mavrel::tools::fetch
