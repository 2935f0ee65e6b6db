// The search tool and its four back ends against fake SearXNG, Brave, Tavily and Zhipu services
// on 127.0.0.1.
#include "src/tools/search/search.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/json.h"
#include "tests/fakes/web/web_peers.h"

namespace mavrel::tools::search {
namespace {

using Json = nlohmann::json;

// Settings held in memory that a test can change between calls. The getter captures `this`, so the
// object must outlive each tool built with it.
class Settings {
 public:
  void Set(const std::string& key, Json v) {
    std::lock_guard<std::mutex> l(mu_);
    values_[key] = std::move(v);
  }
  web::SettingsGetter Getter() {
    // Returns a copy, made while the lock is held, so the value stays valid after a later Set. An
    // absent key gives the caller's fallback, which lets the tests see the defaults built into the
    // tool.
    return [this](const Context&, std::string_view key, const Json& fallback) {
      std::lock_guard<std::mutex> l(mu_);
      auto it = values_.find(std::string(key));
      return it == values_.end() ? fallback : it->second;
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, Json> values_;
};

constexpr char kZhipuID[] = "zid";
// The dots check where the key is split: a split at the last dot would give the id "zid.zs.with"
// and the wrong secret.
constexpr char kZhipuSecret[] = "zs.with.dots";

// Runs the whole path, from tool arguments to an HTTP request and back, with a fresh peer for each
// service and fresh settings in each test.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sx = fakes::StartSearxng();
    auto brave = fakes::StartBrave();
    auto tavily = fakes::StartTavily();
    auto zhipu = fakes::StartZhipu(kZhipuID, kZhipuSecret);
    // Checked before the results are dereferenced; a fatal failure in SetUp also keeps the test
    // body from running.
    ASSERT_TRUE(sx && brave && tavily && zhipu);
    searxng_ = std::move(*sx);
    brave_ = std::move(*brave);
    tavily_ = std::move(*tavily);
    zhipu_ = std::move(*zhipu);
    // The path and the doubled slash are there to test the trimming: requests must arrive at
    // "/sx/search".
    settings_.Set("tools.search.searxng_url", searxng_->BaseURL() + "/sx//");
    settings_.Set("tools.search.tavily_base_url", tavily_->BaseURL() + "/v1");
    settings_.Set("tools.search.zhipu_api_key", std::string(kZhipuID) + "." + kZhipuSecret);
    // The providers ask the getter on each call, so a test may still change settings after the
    // tool is built.
    tool_ = NewSearchTool(settings_.Getter(),
                          {.brave = brave_->BaseURL(), .zhipu = zhipu_->BaseURL()});
  }
  // Also checks for each call that Execute reports failures inside the result. value_or keeps a
  // missing result from being dereferenced.
  ToolResult Run(Json args) {
    Tool::Outcome out = tool_->Execute(Context::Background(), args, {});
    EXPECT_FALSE(out.error.has_value());
    return out.result.value_or(ToolResult{});
  }

  // Declared first and therefore destroyed last, because the getter held by `tool_` points to it.
  Settings settings_;
  std::unique_ptr<fakes::WebPeer> searxng_, brave_, tavily_, zhipu_;
  std::shared_ptr<SearchTool> tool_;
};

TEST_F(SearchTest, OutputAndData) {
  // The blanks around the query disappear from the data, and the text ends without the blank line
  // that separates entries.
  ToolResult r = BuildSearchResult("  q ", "brave", {{"A", "https://a/", "sa"}, {"B", "u", "sb"}});
  EXPECT_EQ(r.output, "1. A\n   https://a/\n   sa\n\n2. B\n   u\n   sb");
  EXPECT_EQ(r.data, (Json{{"query", "q"},
                          {"provider", "brave"},
                          {"count", 2},
                          {"results", {{{"title", "A"}, {"url", "https://a/"}, {"snippet", "sa"}},
                                       {{"title", "B"}, {"url", "u"}, {"snippet", "sb"}}}}}));
  // Finding nothing is a success with a count of 0, not a failure.
  ToolResult none = BuildSearchResult("q", "searxng", {});
  EXPECT_TRUE(none.success);
  EXPECT_EQ(none.output, "No results found.");
  EXPECT_EQ(none.data["count"], 0);

  // A missing query and one of blanks only give the same error.
  for (Json args : {Json::object(), Json{{"query", " \t"}}}) {
    EXPECT_EQ(Run(args).error, "query is required");
  }
  // With no providers at all there is no SearXNG to fall back to, which is the one way to reach
  // this error.
  SearchTool empty({}, settings_.Getter());
  settings_.Set("tools.search.provider", "nothing");
  EXPECT_EQ(empty.Execute(Context::Background(), {{"query", "x"}}, {}).result->error,
            "no search provider: nothing");
}

TEST_F(SearchTest, SearxngRequestCountsAndCategories) {
  struct Case {
    std::string name;
    Json args;
    // Without a value the setting stays as the case before left it, so the order of the cases
    // matters. The first two run with no setting and show the built-in cap of 20.
    std::optional<int> cap;
    std::string want_query;
    size_t results;
  };
  // The expected queries list their parameters by name in sorted order, with a space as "+" and
  // "&" as "%26". The case without a cap gets 30 results although it asks for 50, because the
  // service has no more. 2.9 is cut to 2, and the text "3" is not read as a number, so the default
  // of 10 applies.
  const std::vector<Case> cases = {
      {"defaults", {{"query", "cats & dogs"}}, std::nullopt,
       "categories=general&format=json&language=auto&q=cats+%26+dogs", 10},
      {"capped to 20", {{"query", "x"}, {"num_results", 50}}, std::nullopt,
       "categories=general&format=json&language=auto&q=x", 20},
      {"no cap", {{"query", "x"}, {"num_results", 50}}, 0,
       "categories=general&format=json&language=auto&q=x", 30},
      {"a category in capitals", {{"query", "x"}, {"categories", " NEWS "}, {"language", "zh"}}, 20,
       "categories=news&format=json&language=zh&q=x", 10},
      {"an unknown category", {{"query", "x"}, {"categories", "music"}, {"num_results", 2.9}}, 20,
       "categories=general&format=json&language=auto&q=x", 2},
      {"a count as text", {{"query", "x"}, {"num_results", "3"}}, 20,
       "categories=general&format=json&language=auto&q=x", 10},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.cap) settings_.Set("tools.search.max_num_results", *tc.cap);
    ToolResult r = Run(tc.args);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["provider"], "searxng");
    EXPECT_EQ(r.data["count"], tc.results);
    const fakes::WebRequest got = searxng_->LastRequest();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, "/sx/search");
    // Compares the whole query, so an extra or missing parameter fails as well.
    EXPECT_EQ(got.raw_query, tc.want_query);
  }
  // A name that matches no back end searches with SearXNG and says so.
  settings_.Set("tools.search.provider", "bing");
  ToolResult r = Run({{"query", "x"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["provider"], "searxng");
}

TEST_F(SearchTest, StatusErrorsAreCutAt400Bytes) {
  struct Case {
    std::string provider;
    fakes::WebPeer* peer;
    std::string prefix;
  };
  // The three-byte character fills bytes 399 to 401, so a plain cut at 400 would split it. The cut
  // has to fall back to 398.
  const std::string body = std::string(398, 'x') + "\xe4\xb8\xad" + std::string(600, 'y');
  // The prefix is not always the provider's name: Tavily's errors begin with "tavily search".
  for (const Case& tc : {Case{"searxng", searxng_.get(), "searxng 502: "},
                         Case{"brave", brave_.get(), "brave 502: "},
                         Case{"tavily", tavily_.get(), "tavily search 502: "},
                         Case{"zhipu", zhipu_.get(), "zhipu 502: "}}) {
    SCOPED_TRACE(tc.provider);
    settings_.Set("tools.search.provider", tc.provider);
    // The queued answer serves the next request in place of the usual results.
    tc.peer->Enqueue({.status = 502, .body = body});
    ToolResult r = Run({{"query", "x"}});
    EXPECT_FALSE(r.success);
    // The cut ends at the code point that would cross byte 400.
    EXPECT_EQ(r.error, tc.prefix + std::string(398, 'x') + "...");
    tc.peer->Enqueue({.status = 503, .body = "short"});
    // Drops the last five characters of the prefix, "502: ", and puts the new status there: "brave
    // 502: " becomes "brave 503: short". A body this short carries no "...".
    EXPECT_EQ(Run({{"query", "x"}}).error, tc.prefix.substr(0, tc.prefix.size() - 5) + "503: short");
    tc.peer->Enqueue({.status = 200, .body = "not json"});
    // rfind with position 0 tests for a prefix; the rest of the parser's message is left open.
    EXPECT_EQ(Run({{"query", "x"}}).error.rfind("parse json: ", 0), 0u);
  }
}

TEST_F(SearchTest, BraveRequestAndGzip) {
  settings_.Set("tools.search.provider", "brave");
  struct Case {
    std::string name;
    Json args;
    std::optional<int> cap;
    std::string want_query;
    size_t results;
  };
  // In the last case the cap is off and 50 are wanted: the request still says count=20, yet all 25
  // entries of the answer are kept. This shows that the request limit and the cut of the answer
  // are separate.
  const std::vector<Case> cases = {
      {"auto language is not sent", {{"query", "a b"}}, std::nullopt, "count=10&q=a+b", 10},
      {"a language is sent", {{"query", "x"}, {"language", "zh"}, {"num_results", 3}}, std::nullopt,
       "count=3&q=x&search_lang=zh", 3},
      {"Brave asks at most 20", {{"query", "x"}, {"num_results", 50}}, 0, "count=20&q=x", 25},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.cap) settings_.Set("tools.search.max_num_results", *tc.cap);
    ToolResult r = Run(tc.args);
    ASSERT_TRUE(r.success) << r.error;
    // The answer came gzip-coded and reads the same as a plain one.
    EXPECT_EQ(r.data["count"], std::min<size_t>(tc.results, 50));
    EXPECT_EQ(r.data["results"][0]["snippet"], "snippet 1");
    const fakes::WebRequest got = brave_->LastRequest();
    EXPECT_EQ(got.path, "/res/v1/web/search");
    EXPECT_EQ(got.raw_query, tc.want_query);
    EXPECT_EQ(got.headers.GetOr("Accept"), "application/json");
    EXPECT_EQ(got.headers.GetOr("Accept-Encoding"), "gzip");
    // Presence is tested apart from the value, since an unset key is still sent as an empty
    // header.
    ASSERT_TRUE(got.headers.Has("X-Subscription-Token"));
    EXPECT_EQ(got.headers.GetOr("X-Subscription-Token"), "");
  }
  settings_.Set("tools.search.brave_api_key", "bk");
  // The one result has neither a URL nor a description. Both read as empty text, and the final
  // trim leaves only the title line.
  brave_->Enqueue({.body = mavrel::json::Marshal(Json{{"web", {{"results", {{{"title", "T"}}}}}}})});
  ToolResult plain = Run({{"query", "x"}});
  ASSERT_TRUE(plain.success) << plain.error;
  EXPECT_EQ(plain.output, "1. T");
  EXPECT_EQ(brave_->LastRequest().headers.GetOr("X-Subscription-Token"), "bk");
}

TEST_F(SearchTest, TavilyRequestKeysAndTopic) {
  settings_.Set("tools.search.provider", "tavily");
  // Has a blank and an empty entry on purpose; the rotation below must see exactly three keys.
  settings_.Set("tools.search.tavily_api_key", "k1, k2,,k3");
  struct Case {
    Json args;
    std::string body;
    std::string auth;
    size_t results;
  };
  // The cases must run in this order, since each request moves the rotation on by one key and the
  // fourth comes back to "k1". The second shows the quoted query and the news topic, the third
  // that the text "true" does not switch on exact search and that "science" is sent as "general".
  // An empty body skips the comparison.
  const std::vector<Case> cases = {
      {{{"query", "x"}},
       R"({"query":"x","max_results":10,"topic":"general","search_depth":"basic","include_answer":false})",
       "Bearer k1", 7},
      {{{"query", "x y"}, {"exact", true}, {"categories", "News"}, {"num_results", 3}},
       R"({"query":"\"x y\"","max_results":3,"topic":"news","search_depth":"basic","include_answer":false})",
       "Bearer k2", 3},
      {{{"query", "x"}, {"exact", "true"}, {"categories", "science"}},
       R"({"query":"x","max_results":10,"topic":"general","search_depth":"basic","include_answer":false})",
       "Bearer k3", 7},
      {{{"query", "x"}}, "", "Bearer k1", 7},
  };
  for (const Case& tc : cases) {
    ToolResult r = Run(tc.args);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["count"], tc.results);
    const fakes::WebRequest got = tavily_->LastRequest();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.path, "/v1/search");
    EXPECT_EQ(got.headers.GetOr("Content-Type"), "application/json");
    if (!tc.body.empty()) {
      // Compared as text, so the order of the members counts too.
      EXPECT_EQ(got.body, tc.body);
    }
    EXPECT_EQ(got.headers.GetOr("Authorization"), tc.auth);
  }
  // With the cap off, 500 reaches the provider, and its own limit of 100 shows in the request.
  settings_.Set("tools.search.max_num_results", 0);
  Run({{"query", "x"}, {"num_results", 500}});
  EXPECT_EQ(mavrel::json::Parse(tavily_->LastRequest().body)->at("max_results"), 100);
  settings_.Set("tools.search.tavily_api_key", "");
  Run({{"query", "x"}});
  // Without a key the header must be missing, not sent as an empty "Bearer ".
  EXPECT_FALSE(tavily_->LastRequest().headers.Has("Authorization"));
}

TEST_F(SearchTest, EmptyAddressesFailBeforeAnyRequest) {
  settings_.Set("tools.search.searxng_url", "");
  settings_.Set("tools.search.tavily_base_url", "");
  // No provider is set yet, so this runs the default, SearXNG.
  EXPECT_EQ(Run({{"query", "x"}}).error, "searxng url not configured");
  settings_.Set("tools.search.provider", "tavily");
  EXPECT_EQ(Run({{"query", "x"}}).error, "tavily base url not configured");
  // The messages alone would not prove that nothing was sent; the counts do.
  EXPECT_EQ(searxng_->RequestCount(), 0u);
  EXPECT_EQ(tavily_->RequestCount(), 0u);
}

TEST_F(SearchTest, ZhipuTokenAndResults) {
  settings_.Set("tools.search.provider", "zhipu");
  // Asks for 8 so that the list fills up in the middle of the second tool call.
  ToolResult r = Run({{"query", "天气"}, {"num_results", 8}});
  ASSERT_TRUE(r.success) << r.error;
  // Six results from the first tool call, two of the second.
  EXPECT_EQ(r.data["count"], 8);
  // The eighth entry shows that the order of the service is kept across tool calls.
  EXPECT_EQ(r.data["results"][7]["url"], "https://r8.test/");
  const fakes::WebRequest got = zhipu_->LastRequest();
  EXPECT_EQ(got.path, "/api/paas/v4/tools");
  EXPECT_EQ(got.headers.GetOr("Content-Type"), "application/json");
  // Compares the body as text: the query appears as plain UTF-8, without escapes.
  EXPECT_EQ(got.body,
            R"({"tool":"web-search-pro","messages":[{"role":"user","content":"天气"}],"stream":false})");

  // The token: header and claims in order, signed with the secret (which holds dots).
  auto token = GenerateZhipuToken("id.se.cret", 300, 1700000000);
  ASSERT_TRUE(token);
  using crypto::Base64Encoding;
  // The expected parts are built from literal JSON and a fixed time, so a change in member order,
  // spacing or the Base64 form fails here.
  const std::string head = crypto::Base64Encode(R"({"alg":"HS256","sign_type":"SIGN","typ":"JWT"})",
                                                Base64Encoding::kRawURL);
  const std::string claims = crypto::Base64Encode(
      R"({"api_key":"id","exp":1700000300,"timestamp":1700000000})", Base64Encoding::kRawURL);
  // The signature is made with "se.cret", the whole text after the first dot.
  EXPECT_EQ(*token, head + "." + claims + "." +
                        crypto::Base64Encode(crypto::HmacSha256("se.cret", head + "." + claims),
                                             Base64Encoding::kRawURL));

  for (const char* key : {"nodot", ""}) {
    SCOPED_TRACE(key);
    // Clears the earlier requests so that the count of 0 below speaks for this key alone.
    zhipu_->Reset();
    settings_.Set("tools.search.zhipu_api_key", key);
    EXPECT_EQ(Run({{"query", "x"}}).error, "invalid zhipu api key");
    EXPECT_EQ(zhipu_->RequestCount(), 0u);
  }
  // A wrong secret is refused by the service.
  settings_.Set("tools.search.zhipu_api_key", std::string(kZhipuID) + ".wrong");
  // Checks only the start, so the text of the refusal may vary.
  EXPECT_EQ(Run({{"query", "x"}}).error.rfind("zhipu 401: ", 0), 0u);
}

// Only the SearXNG proxy is set here; the other back ends read settings of their own.
TEST_F(SearchTest, ProxySettingSendsThroughTheProxy) {
  auto proxy = fakes::StartForwardProxy();
  ASSERT_TRUE(proxy);
  settings_.Set("tools.search.searxng_proxy", (*proxy)->BaseURL());
  ToolResult r = Run({{"query", "x"}});
  ASSERT_TRUE(r.success) << r.error;
  // One request at the proxy and one at the service together show that the call went through the
  // proxy and was passed on once, not sent directly or repeated.
  ASSERT_EQ((*proxy)->RequestCount(), 1u);
  EXPECT_EQ((*proxy)->LastRequest().path, "/sx/search");
  EXPECT_EQ(searxng_->RequestCount(), 1u);
}

}  // namespace
}  // namespace mavrel::tools::search
