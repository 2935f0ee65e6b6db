// The fetch tool against the fake web site, the fake Tavily service and the fake forward proxy
// on 127.0.0.1.
#include "src/tools/fetch/fetch.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/base/temp_dir.h"
#include "tests/fakes/web/web_peers.h"

namespace mavrel::tools::fetch {
namespace {

using Json = nlohmann::json;

// HTMLPageWithDefaults compares this byte for byte with the saved file, with the text after the
// preview marker and, by its size, with content_length. The runs of spaces and blank lines and the
// still escaped entities belong to the expectation, so tidying them up breaks that test.
constexpr char kHTMLMarkdown[] =
    "# Fake  Site &amp; Co\n\nFake Site &amp; Co \n\n\n\nHello world\n\n\nFirst bold para.\n\n"
    "Last &lt;para&gt;";

// Stored settings by key; everything else takes the caller's fallback.
class Settings {
 public:
  // Overwrites an earlier value and stays in force until the test ends, so in table tests a case
  // inherits what the cases before it have set.
  void Set(const std::string& key, Json v) {
    std::lock_guard<std::mutex> l(mu_);
    values_[key] = std::move(v);
  }
  // The returned function looks values up at call time, which is how a Set made after the tool was
  // built still reaches its next call. It captures this object by pointer, so the Settings must
  // outlive every tool that holds the getter.
  web::SettingsGetter Getter() {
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

// A file that can't be opened gives an empty string, so a page that was never saved shows up as a
// failed comparison with the expected text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// GoogleTest builds a new fixture for each test, so request counts, stored settings and the save
// directory start fresh. Most tests change settings_ first, call Run, then inspect both the result
// and what the fake peers recorded.
class FetchTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running with null peers. The Tavily address ends
  // in a slash on purpose: the requests are later expected at /v1/extract, with no doubled slash.
  void SetUp() override {
    auto site = fakes::StartWebSite();
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    auto tavily = fakes::StartTavily();
    ASSERT_TRUE(tavily);
    tavily_ = std::move(*tavily);
    settings_.Set("tools.fetch.default_save_dir", dir_.path());
    settings_.Set("tools.fetch.tavily_base_url", tavily_->BaseURL() + "/v1/");
    tool_ = NewFetchTool(settings_.Getter());
  }

  // Refused arguments and failed fetches are expected inside the ToolResult, so a set out.error
  // fails the test whatever the case was about. The check is an EXPECT because ASSERT needs a
  // function that returns void; value_or then gives the caller an empty result to go on with.
  ToolResult Run(Json args) {
    Tool::Outcome out = tool_->Execute(Context::Background(), args, {});
    EXPECT_FALSE(out.error.has_value());
    return out.result.value_or(ToolResult{});
  }
  std::string URL(const std::string& path) { return site_->BaseURL() + path; }

  // Members are destroyed in reverse order, so tool_ goes before settings_, which its getter
  // points into, and before the directory it saves to. Keep tool_ last.
  TempDir dir_{"fetch-test"};
  Settings settings_;
  std::unique_ptr<fakes::WebPeer> site_;
  std::unique_ptr<fakes::WebPeer> tavily_;
  std::shared_ptr<FetchTool> tool_;
};

TEST_F(FetchTest, MissingURLFails) {
  // An absent, a blank and a null url must all end in the same message.
  for (Json args : {Json::object(), Json{{"url", "   "}}, Json{{"url", nullptr}}}) {
    ToolResult r = Run(args);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "url is required");
  }
  // A tool built without providers. The url is valid this time, so the call gets past the url
  // check and fails at the provider lookup, which repeats the configured name.
  FetchTool none({}, settings_.Getter());
  settings_.Set("tools.fetch.provider", "odd");
  auto out = none.Execute(Context::Background(), {{"url", URL("/text")}}, {});
  EXPECT_EQ(out.result->error, "no fetch provider: odd");
}

TEST_F(FetchTest, HTMLPageWithDefaults) {
  const std::string url = URL("/page.html");
  ToolResult r = Run({{"url", url}});
  ASSERT_TRUE(r.success) << r.error;
  // The name is computed from the bare type although the response carries a charset parameter, so
  // the parameter must not change the file name.
  const std::string saved = dir_.path() + "/" + CacheFileName(url, "text/html");
  EXPECT_EQ(saved.substr(saved.size() - 4), ".htm");
  EXPECT_EQ(ReadFile(saved), kHTMLMarkdown);
  // Size counts the bytes of the HTML as served, while content_length further down counts the
  // Markdown made from it. The two differ, so swapping them would be noticed.
  const std::string want =
      "URL: " + url + "\nTitle: Fake  Site &amp; Co\nSource: local\nSize: " +
      std::to_string(std::string(fakes::kSiteHTML).size()) +
      "\n完整内容已保存到本地文件: " + saved +
      "\n可以用 read_file/file_reader 按行或字符范围读取，也可以用 terminal 对该文件进行 "
      "grep/sed/awk/jq/python 等预览、查找、搜索、数据处理。\n\n--- preview ---\n" +
      kHTMLMarkdown;
  EXPECT_EQ(r.output, want);
  const Json data = {{"url", url},
                     {"title", "Fake  Site &amp; Co"},
                     {"content_length", std::string(kHTMLMarkdown).size()},
                     {"saved_path", saved},
                     {"source", "local"},
                     {"content_type", "text/html; charset=utf-8"},
                     {"content_kind", "html"},
                     {"extract_mode", "auto"},
                     {"total_size", std::string(fakes::kSiteHTML).size()},
                     {"status_code", 200}};
  // Compares the whole object, so a key added to the tool's data fails here until it is added
  // above as well. Signed and unsigned JSON integers compare by value, so the size_t entries need
  // no cast.
  EXPECT_EQ(r.data, data);
  EXPECT_EQ(site_->LastRequest().headers.GetOr("User-Agent"), "Mavrel/0.1");
}

TEST_F(FetchTest, EveryKindOfPage) {
  struct Case {
    std::string path, kind, type;
    int status;
    std::string content_start;
  };
  // The reported type and the detected kind are separate. /REPORT.PDF is reported as text/plain
  // and /magic as application/octet-stream, yet both must be handled as pdf, and only the
  // description inside the content names application/pdf. /missing shows that a 404 still counts
  // as a successful fetch, with its page converted like any other.
  const std::vector<Case> cases = {
      {"/data.json", "json", "application/json", 200, "{\n  \"a\": \"x\\u003cy"},
      {"/ld.json", "json", "application/ld+json", 200, "{\n  \"a\""},
      {"/feed.xml", "xml", "application/xml", 200, "<?xml version=\"1.0\"?>\n<root>\n  <item"},
      {"/rss", "xml", "application/rss+xml", 200, "<rss version=\"2.0\">\n  <channel>"},
      {"/image.svg", "xml", "image/svg+xml", 200, "<svg xmlns"},
      {"/xhtml", "html", "application/xhtml+xml", 200, "# Fake  Site"},
      {"/doc.pdf", "pdf", "application/pdf", 200, "Binary content\nContent-Type: application/pdf\n"},
      {"/REPORT.PDF", "pdf", "text/plain", 200, "Binary content\nContent-Type: application/pdf\n"},
      {"/magic", "pdf", "application/octet-stream", 200,
       "Binary content\nContent-Type: application/pdf\n"},
      {"/notype", "binary", "", 200, "Binary content\nContent-Type: \nSize: 10\nSHA256: "},
      {"/text", "text", "text/plain; charset=utf-8", 200, fakes::kSiteText},
      {"/missing", "html", "text/html", 404, "# Not Found\n\nNot Foundno such page"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    ToolResult r = Run({{"url", URL(tc.path)}, {"save", false}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["content_kind"], tc.kind);
    EXPECT_EQ(r.data["content_type"], tc.type);
    EXPECT_EQ(r.data["status_code"], tc.status);
    EXPECT_EQ(r.data["saved_path"], "");
    // 16 is the length of the marker including its newline, so preview starts at the first
    // character of the content.
    const std::string preview = r.output.substr(r.output.find("--- preview ---\n") + 16);
    // Only the beginning is compared, since the binary descriptions go on with a digest and the
    // documents with the rest of their body.
    EXPECT_EQ(preview.substr(0, tc.content_start.size()), tc.content_start);
  }
  // The binary description offers the payload on request.
  ToolResult b64 = Run({{"url", URL("/notype")}, {"binary_handling", "base64"}, {"save", false}});
  EXPECT_NE(b64.output.find("Binary content (base64)"), std::string::npos);
  // Sixteen base64 characters with two of padding stand for ten bytes, which agrees with the Size:
  // 10 expected for /notype above.
  EXPECT_NE(b64.output.find("\n\nAQIDYmluYXJ5/w=="), std::string::npos);
  // Modes: an unknown one (letter case counts) gives the raw body; raw and text.
  ToolResult raw = Run({{"url", URL("/page.html")}, {"extract_mode", "Markdown"}, {"save", false}});
  // The mode is reported as the caller wrote it, even when it isn't a known one.
  EXPECT_EQ(raw.data["extract_mode"], "Markdown");
  EXPECT_NE(raw.output.find("<script type="), std::string::npos);
  ToolResult text = Run({{"url", URL("/page.html")}, {"extract_mode", "text"}, {"save", false}});
  EXPECT_NE(text.output.find("--- preview ---\nTitle: Fake  Site"), std::string::npos);
}

TEST_F(FetchTest, RedirectCapAndPolicy) {
  struct Case {
    std::string name;
    std::optional<int> max_redirects;
    std::string path;
    int status;
    size_t requests;
    std::string error;
  };
  // /redirect/6 needs seven requests: six redirects and the final 200. The default cap ends after
  // five requests and hands back the fifth response, a 302, as a success. A setting of 0 leaves
  // the decision to the client's own policy, which lets /redirect/6 through but turns /redirect/12
  // into an error after ten requests.
  const std::vector<Case> cases = {
      {"default cap returns the fifth response", std::nullopt, "/redirect/6", 302, 5, ""},
      {"cap 10 reaches the end", 10, "/redirect/6", 200, 7, ""},
      {"no cap: own policy reaches the end", 0, "/redirect/6", 200, 7, ""},
      {"no cap: own policy stops", 0, "/redirect/12", 0, 10, "stopped after 10 redirects"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The expected request counts are per case, so the count has to start again from zero.
    site_->Reset();
    // The value stays set for the following cases, so the case that relies on the default has to
    // come first.
    if (tc.max_redirects) settings_.Set("tools.fetch.max_redirects", *tc.max_redirects);
    ToolResult r = Run({{"url", URL(tc.path)}, {"save", false}});
    EXPECT_EQ(site_->RequestCount(), tc.requests);
    if (!tc.error.empty()) {
      EXPECT_FALSE(r.success);
      EXPECT_NE(r.error.find(tc.error), std::string::npos) << r.error;
      continue;
    }
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["status_code"], tc.status);
    // The result names the address that was asked for, not the one the redirects ended at.
    EXPECT_EQ(r.data["url"], URL(tc.path));
  }
}

TEST_F(FetchTest, RedirectMethodsBodiesAndCredentials) {
  // Reaches the same fake site under another host name. The client has to treat it as a different
  // host, while site_ still records both requests.
  const std::string other = "http://localhost:" + std::to_string(site_->port());
  struct Case {
    std::string name, method;
    int status;
    std::string target;
    std::string want_method, want_body;
    bool credentials;
  };
  // Three rules are covered: 302 and 303 turn the POST and the PUT into a GET without body, HEAD
  // stays HEAD, and 307 and 308 repeat both method and body. The last row repeats the 307 row with
  // only the host changed, so a difference in credentials can come from nothing else.
  const std::vector<Case> cases = {
      {"302 POST goes on as GET", "POST", 302, "/echo", "GET", "", true},
      {"303 PUT goes on as GET", "PUT", 303, "/echo", "GET", "", true},
      {"301 HEAD stays HEAD", "HEAD", 301, "/echo", "HEAD", "", true},
      {"307 keeps method and body", "POST", 307, "/echo", "POST", "payload", true},
      {"308 keeps method and body", "PATCH", 308, "/echo", "PATCH", "payload", true},
      {"another host gets no credentials", "POST", 307, other + "/echo", "POST", "payload", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    site_->Reset();
    // The target travels inside a query parameter and may be a full address, so it has to be
    // escaped to arrive whole.
    const std::string url = URL("/to?status=" + std::to_string(tc.status) +
                                "&url=" + web::QueryEscape(tc.target));
    ToolResult r = Run({{"url", url},
                        {"method", tc.method},
                        {"body", "payload"},
                        {"headers", {{"authorization", "Bearer s3"}, {"cookie", "c=1"},
                                     {"x-other", "kept"}}}});
    ASSERT_TRUE(r.success) << r.error;
    // This has to be an ASSERT, because the next lines index the first and the second request.
    ASSERT_EQ(site_->RequestCount(), 2u);
    const fakes::WebRequest first = site_->Requests()[0];
    const fakes::WebRequest second = site_->Requests()[1];
    EXPECT_EQ(first.method, tc.method);
    EXPECT_EQ(second.method, tc.want_method);
    EXPECT_EQ(second.body, tc.want_body);
    EXPECT_EQ(second.headers.Has("Authorization"), tc.credentials);
    EXPECT_EQ(second.headers.Has("Cookie"), tc.credentials);
    // Ordinary headers follow the redirect even to the other host; just Authorization and Cookie
    // are held back there.
    EXPECT_EQ(second.headers.GetOr("X-Other"), "kept");
  }
}

TEST_F(FetchTest, OnlyHTTPAndHTTPSAreReached) {
  // The third address is plain HTTP but redirects to a file: address, so the scheme has to be
  // checked for redirect targets too and not just for the url argument.
  for (const std::string& url :
       {std::string("file:///etc/hostname"), std::string("gopher://127.0.0.1:70/"),
        URL("/to?url=file%3A%2F%2F%2Fetc%2Fhostname")}) {
    SCOPED_TRACE(url);
    ToolResult r = Run({{"url", url}, {"save", false}});
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.error.empty());
  }
}

TEST_F(FetchTest, QueryHeadersAndBodies) {
  // The query argument replaces the b already in the address instead of adding a second one, and
  // the parameters go out sorted by name: b=1&a=x with b set to 2 becomes a=x&b=2. The reported
  // url stays as the caller gave it.
  ToolResult q = Run({{"url", URL("/echo?b=1&a=x")}, {"query", {{"b", 2}}}});
  ASSERT_TRUE(q.success) << q.error;
  EXPECT_EQ(q.data["url"], URL("/echo?b=1&a=x"));
  EXPECT_EQ(site_->LastRequest().raw_query, "a=x&b=2");

  struct Case {
    std::string name;
    Json args;
    std::string user_agent, content_type, body;
  };
  const std::vector<Case> cases = {
      {"the caller's user agent wins", {{"headers", {{"user-agent", "mine"}}}}, "mine", "", ""},
      {"a JSON body replaces the body and its type",
       {{"method", "post"},
        {"body", "raw"},
        {"json_body", {{"z", 1}, {"a", "<"}}},
        {"headers", {{"Content-Type", "text/plain"}}}},
       "Mavrel/0.1", "application/json", R"({"a":"\u003c","z":1})"},
      {"a JSON body that is a list", {{"method", "PUT"}, {"json_body", {1, 2}}}, "Mavrel/0.1",
       "application/json", "[1,2]"},
      {"a JSON body that is a text is ignored",
       {{"method", "POST"}, {"body", "raw"}, {"json_body", "x"}, {"headers", {{"content-type", "text/x"}}}},
       "Mavrel/0.1", "text/x", "raw"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Json args = tc.args;
    args["url"] = URL("/echo");
    ToolResult r = Run(args);
    ASSERT_TRUE(r.success) << r.error;
    const fakes::WebRequest got = site_->LastRequest();
    EXPECT_EQ(got.headers.GetOr("User-Agent"), tc.user_agent);
    EXPECT_EQ(got.headers.GetOr("Content-Type"), tc.content_type);
    EXPECT_EQ(got.body, tc.body);
  }
  settings_.Set("tools.fetch.default_user_agent", "");
  Run({{"url", URL("/echo")}});
  EXPECT_FALSE(site_->LastRequest().headers.Has("User-Agent"));

  ToolResult h = Run({{"url", URL("/text")}, {"include_response_headers", true}, {"save", false}});
  EXPECT_EQ(h.data["response_headers"]["Content-Type"], "text/plain; charset=utf-8");
  // The text "true" doesn't switch the headers on; the flag has to be a JSON boolean.
  ToolResult no_h = Run({{"url", URL("/text")}, {"include_response_headers", "true"}});
  EXPECT_FALSE(no_h.data.contains("response_headers"));
}

TEST_F(FetchTest, SaveFlagsAndPreview) {
  struct Case {
    Json save;
    bool saved;
  };
  // Only a JSON false turns saving off. The text "false" and null leave the default in place,
  // which is to save.
  for (const Case& tc : {Case{Json("false"), true}, Case{Json(nullptr), true},
                         Case{Json(true), true}, Case{Json(false), false}}) {
    SCOPED_TRACE(tc.save.dump());
    ToolResult r = Run({{"url", URL("/text")}, {"save", tc.save}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["saved_path"] != "", tc.saved);
    EXPECT_EQ(r.output.find("完整内容已保存到本地文件") != std::string::npos, tc.saved);
  }
  // The last case above didn't save, so the file read here comes from the cases before it.
  const std::string saved = dir_.path() + "/" + CacheFileName(URL("/text"), "text/plain");
  EXPECT_EQ(saved.substr(saved.size() - 4), ".brf");
  EXPECT_EQ(ReadFile(saved), fakes::kSiteText);

  // With a preview length of 0 the output must end right at the marker, whose 16 characters are
  // compared.
  settings_.Set("tools.fetch.default_preview_length", 0);
  ToolResult r = Run({{"url", URL("/text")}});
  EXPECT_EQ(r.output.substr(r.output.size() - 16), "--- preview ---\n");
  // Shortening the preview drops its middle but leaves the content alone: 5000 bytes are still
  // reported although about 40 are shown.
  settings_.Set("tools.fetch.default_preview_length", 40);
  r = Run({{"url", URL("/large?bytes=5000")}});
  EXPECT_NE(r.output.find("……[中间省略"), std::string::npos);
  EXPECT_EQ(r.data["content_length"], 5000);
}

TEST_F(FetchTest, ReadCapAndCut) {
  struct Case {
    std::string name;
    Json max_length;
    std::optional<int> setting;
    size_t bytes;
    int64_t read, content;
  };
  // The read column is twice the cut plus 4096: 2 * 1000 + 4096 = 6096, and for a setting of 100
  // it is 4296. The default of 44096 follows from a cut of 20000. A cut content is 14 longer than
  // its limit, as in 1014 and 114. A negative max_length removes the cut, and then reading stops
  // only at 8 MiB.
  const std::vector<Case> cases = {
      {"cap of twice the cut plus 4096", 1000, std::nullopt, 100000, 6096, 1014},
      {"zero takes the setting", 0, std::nullopt, 100000, 44096, 20014},
      {"a text takes the setting too", "50", 100, 100000, 4296, 114},
      {"no cut reads the whole body", -1, std::nullopt, 100000, 100000, 100000},
      {"no cut stops at 8 MiB", -1, std::nullopt, (9 << 20), 8 << 20, 8 << 20},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The setting made by the third case remains, so the zero case that needs the built-in default
    // must stay ahead of it. The later cases pass -1 and don't depend on it.
    if (tc.setting) settings_.Set("tools.fetch.default_max_length", *tc.setting);
    ToolResult r = Run({{"url", URL("/large?bytes=" + std::to_string(tc.bytes))},
                        {"max_length", tc.max_length},
                        {"save", false}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["total_size"], tc.read);
    EXPECT_EQ(r.data["content_length"], tc.content);
  }
}

TEST_F(FetchTest, TavilyProviderKeysAndFailures) {
  settings_.Set("tools.fetch.provider", "tavily");
  // The list is split at commas, with spaces trimmed and the empty entry dropped, which leaves
  // three keys. Successive calls take them in turn, so the fourth call is back at k1.
  settings_.Set("tools.fetch.tavily_api_key", "k1, k2,, k3 ");
  const std::string url = URL("/page.html");
  for (const char* want : {"Bearer k1", "Bearer k2", "Bearer k3", "Bearer k1"}) {
    // "# Extracted\n" is exactly 12 characters long, so a limit of 12 must leave it uncut;
    // total_size and the saved file confirm that.
    ToolResult r = Run({{"url", url}, {"max_length", 12}});
    ASSERT_TRUE(r.success) << r.error;
    const fakes::WebRequest got = tavily_->LastRequest();
    EXPECT_EQ(got.path, "/v1/extract");
    EXPECT_EQ(got.body, mavrel::json::Marshal(Json{{"urls", {url}}}));
    EXPECT_EQ(got.headers.GetOr("Content-Type"), "application/json");
    EXPECT_EQ(got.headers.GetOr("Authorization"), want);
    EXPECT_EQ(r.data["source"], "tavily");
    EXPECT_EQ(r.data["content_kind"], "markdown");
    EXPECT_EQ(r.data["content_type"], "text/markdown");
    EXPECT_EQ(r.data["images"], Json({"https://img.test/1.png"}));
    EXPECT_EQ(r.data["total_size"], 12);
    EXPECT_EQ(r.data["title"], "Title of " + url);
    const std::string saved = r.data["saved_path"];
    EXPECT_EQ(saved.substr(saved.size() - 9), ".markdown");
    EXPECT_EQ(ReadFile(saved), "# Extracted\n");
  }
  // With the Tavily provider the page address is only passed on in the request body; the site
  // itself must not be contacted.
  EXPECT_EQ(site_->RequestCount(), 0u);
  settings_.Set("tools.fetch.tavily_api_key", "");
  ASSERT_TRUE(Run({{"url", url}}).success);
  EXPECT_FALSE(tavily_->LastRequest().headers.Has("Authorization"));

  // Without this, a failing Tavily call would be answered by the local provider and the messages
  // below would never reach the result.
  settings_.Set("tools.fetch.fallback_to_local", false);
  struct Case {
    std::string name;
    fakes::WebReply reply;
    std::string error;
  };
  // The body is 1000 characters long so that the error has to shorten it to 400 and add the
  // truncation mark.
  fakes::WebReply big{.status = 500, .body = std::string(1000, 'e')};
  const std::vector<Case> cases = {
      {"status", big, "tavily extract 500: " + std::string(400, 'e') + "...(truncated)"},
      {"failed results",
       {.body = R"({"results":[],"failed_results":[{"url":"u","error":"boom"}]})"},
       "tavily extract failed: boom"},
      {"no results", {.body = R"({"results":[]})"}, "tavily extract returned no results"},
      {"not JSON", {.body = "<html>"}, "decode tavily: parse json: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Queues the reply that the next Run receives instead of the fake's normal answer.
    tavily_->Enqueue(tc.reply);
    ToolResult r = Run({{"url", url}});
    EXPECT_FALSE(r.success);
    // Compares just the beginning, because the decode error goes on with the parser's own text.
    EXPECT_EQ(r.error.substr(0, tc.error.size()), tc.error);
  }
  // With the fallback on, the local provider serves the call.
  settings_.Set("tools.fetch.fallback_to_local", true);
  tavily_->Enqueue(big);
  ToolResult r = Run({{"url", url}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["source"], "local");
  EXPECT_EQ(r.data["content_kind"], "html");
}

TEST_F(FetchTest, TavilyWithoutAddressFallsBackBeforeAnyRequest) {
  settings_.Set("tools.fetch.provider", "tavily");
  settings_.Set("tools.fetch.tavily_base_url", "");
  ToolResult r = Run({{"url", URL("/text")}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["source"], "local");
  settings_.Set("tools.fetch.fallback_to_local", false);
  r = Run({{"url", URL("/text")}});
  EXPECT_EQ(r.error, "tavily base url not configured");
  // Covers both calls above: the lack of an address is noticed before anything is sent, whether or
  // not the fallback then takes over.
  EXPECT_EQ(tavily_->RequestCount(), 0u);
}

// Saves and restores the proxy variables of the environment.
class ProxyEnv {
 public:
  // Clears the variables so that the proxy settings of the machine running the tests can't
  // influence the results. A variable that wasn't set is not recorded, and so stays unset after
  // the destructor.
  ProxyEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      if (v != nullptr) saved_[name] = v;
      ::unsetenv(name);
    }
  }
  ~ProxyEnv() {
    // Everything is removed first, since the test may have set a variable that didn't exist
    // before, as Proxies does with http_proxy.
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  // Both spellings are listed because programs differ in which one they read.
  static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy",
                                           "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                           "no_proxy", "NO_PROXY"};
  std::map<std::string, std::string> saved_;
};

TEST_F(FetchTest, Proxies) {
  // Declared before the proxy so that the environment is cleared first and restored last, also
  // when an ASSERT leaves the test early.
  ProxyEnv env;
  auto proxy = fakes::StartForwardProxy();
  ASSERT_TRUE(proxy);
  // The Tavily provider takes its proxy setting.
  settings_.Set("tools.fetch.provider", "tavily");
  settings_.Set("tools.fetch.tavily_proxy", (*proxy)->BaseURL());
  ToolResult r = Run({{"url", URL("/text")}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["source"], "tavily");
  ASSERT_EQ((*proxy)->RequestCount(), 1u);
  EXPECT_EQ((*proxy)->LastRequest().path, "/v1/extract");
  // Host names the Tavily service rather than the proxy, which shows that the request was really
  // meant to be forwarded.
  EXPECT_EQ((*proxy)->LastRequest().headers.GetOr("Host"),
            "127.0.0.1:" + std::to_string(tavily_->port()));

  // The local provider follows the environment's proxy variables.
  ::setenv("http_proxy", (*proxy)->BaseURL().c_str(), 1);
  settings_.Set("tools.fetch.provider", "local");
  // Built after http_proxy is set, so the test doesn't depend on whether the variable is read when
  // a tool is created or when it runs.
  auto fresh = NewFetchTool(settings_.Getter());
  auto out = fresh->Execute(Context::Background(), {{"url", URL("/text")}, {"save", false}}, {});
  ASSERT_TRUE(out.result && out.result->success) << out.result->error;
  // The count includes the Tavily request from the first half, so one more makes two.
  EXPECT_EQ((*proxy)->RequestCount(), 2u);
  EXPECT_EQ((*proxy)->LastRequest().path, "/text");
  EXPECT_EQ(site_->LastRequest().path, "/text");
  // A client that was not asked to follow them still goes direct.
  auto direct = HttpClient::New({});
  ASSERT_TRUE(direct);
  auto got = (*direct)->Do(Context::Background(), {.method = "GET", .url = URL("/text")});
  ASSERT_TRUE(got) << got.error().message();
  // http_proxy is still set here. The missing header and the unchanged count both have to show
  // that the proxy was left out.
  EXPECT_EQ(got->headers.GetOr("X-Fake-Proxy"), "");
  EXPECT_EQ((*proxy)->RequestCount(), 2u);
}

}  // namespace
}  // namespace mavrel::tools::fetch
