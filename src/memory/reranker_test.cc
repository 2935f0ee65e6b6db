/*
 * Drives the reranker against a fake model server and checks the requests it sends, the order and
 * scores it returns, and what is left when the service is off or fails. The fixture stores its
 * settings in a temporary SQLite database; tests change them between calls, which works because
 * each call reads them anew. Scripted answers are used up in the order they are queued, so a
 * test's first script meets the endpoint tried first. Expected scores are written as 0.75 times
 * the stored score plus 0.25 times the model's. The last test calls the parsing and clean-up
 * helpers without a server.
 */
#include "src/memory/reranker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/memory/memory_test_support.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using json = nlohmann::json;

// The id, the content and vector_score all follow from the index, so a result can be traced back
// to its input position after sorting.
std::vector<Rerankable> Candidates(std::vector<double> scores) {
  std::vector<Rerankable> out;
  for (size_t i = 0; i < scores.size(); ++i) {
    Rerankable r;
    r.result.id = "m" + std::to_string(i);
    r.result.content = "d" + std::to_string(i);
    r.result.score = scores[i];
    r.vector_score = 0.1 * static_cast<double>(i);
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> Order(const std::vector<Rerankable>& v) {
  std::vector<std::string> out;
  for (const auto& r : v) out.push_back(r.result.id);
  return out;
}

std::vector<double> Scores(const std::vector<Rerankable>& v) {
  std::vector<double> out;
  for (const auto& r : v) out.push_back(r.result.score);
  return out;
}

class RerankerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_unique<testing::TestSettings>(database_.get());
    auto f = fakes::FakeModelServer::Start();
    ASSERT_TRUE(f.has_value());
    fake_ = std::move(*f);
    settings_->Set("memory.reranker.enabled", true);
    settings_->Set("memory.reranker.api_key", "rk-secret");
    settings_->Set("memory.reranker.api_base", fake_->BaseURL() + "/v1");
    // This name does not contain "reranker", so the chat endpoint is tried first unless a test
    // sets another model.
    settings_->Set("memory.reranker.model", "gpt-4o-mini");
    reranker_ = std::make_unique<MemoryRerankerLLM>(settings_->manager.get());
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) out.push_back(r.path);
    return out;
  }

  // Members are destroyed in reverse order, so the reranker goes before the settings whose manager
  // it points to, and the settings go before the database they were built on.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<testing::TestSettings> settings_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<MemoryRerankerLLM> reranker_;
};

TEST_F(RerankerTest, RequestBodiesAndTheSystemPrompt) {
  const std::string long_doc(5000, 'a');
  auto c = Candidates({0.5, 0.4});
  // 5000 bytes exceed both limits, so the chat request must show 2000 of them and the rerank
  // request 4000.
  c[1].result.content = long_doc;
  fake_->Enqueue({.status = 500});  // chat first for this model; then the rerank endpoint
  auto out = reranker_->ApplyRerank("the query", c);
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].headers.GetOr("Authorization"), "Bearer rk-secret");
  EXPECT_EQ(reqs[0].headers.GetOr("Content-Type"), "application/json");
  // Plain json sorts its keys, and here the sorted order (documents before query, index before
  // text) equals the order the reranker writes, so the two strings can be compared.
  const std::string user = json({{"documents", json::array({{{"index", 0}, {"text", "d0"}},
                                                            {{"index", 1}, {"text", std::string(2000, 'a')}}})},
                                 {"query", "the query"}})
                               .dump();
  // Compared as text, so the order of the fields counts as well. The inner dump turns the user
  // object's string into a JSON string, which matches the double serialisation in the request.
  EXPECT_EQ(reqs[0].body,
            std::string(R"({"model":"gpt-4o-mini","temperature":0,"response_format":{"type":"json_object"},)") +
                R"("messages":[{"role":"system","content":)" + json(std::string(kRerankerSystemPrompt)).dump() +
                R"(},{"role":"user","content":)" + json(user).dump() + "}]}");
  // The prompt is spelled out again because the comparison above uses the constant itself and
  // would not notice a change to it.
  EXPECT_EQ(reqs[0].json["messages"][0]["content"],
            "你是检索重排器。根据 query 给每条 document 打相关性分数（0到1），并返回 JSON：{\"scores\": "
            "[float,...]}，顺序必须与输入 document 顺序一致。");
  EXPECT_EQ(reqs[1].path, "/v1/rerank");
  EXPECT_EQ(reqs[1].body, R"({"model":"gpt-4o-mini","query":"the query","documents":["d0",")" +
                              std::string(4000, 'a') + R"("],"top_n":2,"return_documents":false})");
  // The fake's rerank answer 1 - i/n ranks d0 (1.0) before d1 (0.5).
  EXPECT_THAT(Order(out), ElementsAre("m0", "m1"));
  // The expected values are 0.375 + 0.25 = 0.625 and, below, 0.3 + 0.125 = 0.425.
  EXPECT_NEAR(out[0].result.score, 0.75 * 0.5 + 0.25 * 1.0, 1e-12);
  EXPECT_NEAR(out[1].result.score, 0.75 * 0.4 + 0.25 * 0.5, 1e-12);
  // Reranking changes result.score only; the vector score of the second candidate is still 0.1 *
  // 1.
  EXPECT_EQ(out[1].vector_score, 0.1);
}

TEST_F(RerankerTest, EndpointOrderAndBaseCleanUp) {
  struct Case {
    std::string model;
    std::string base;
    std::string first_path;
  };
  // The cases cover a chat model, a rerank model in mixed case, and a name with blanks around it.
  // The last base also carries blanks, two layers of quotes and a double slash, all of which must
  // be gone from the requested path.
  const Case cases[] = {
      {"gpt-4o-mini", fake_->BaseURL() + "/v1", "/v1/chat/completions"},
      {"BGE-ReRanker-v2", fake_->BaseURL() + "/v1", "/v1/rerank"},
      {" my-reranker ", "  \"'" + fake_->BaseURL() + "/api//'\"  ", "/api/rerank"},
  };
  for (const Case& c : cases) {
    // Without the reset, the first recorded request would still be the one from the case before.
    fake_->Reset();
    settings_->Set("memory.reranker.model", c.model);
    settings_->Set("memory.reranker.api_base", c.base);
    reranker_->ApplyRerank("q", Candidates({0.5, 0.4}));
    // Only the first endpoint matters here, so a second request is allowed.
    ASSERT_GE(fake_->RequestCount(), 1u) << c.model;
    EXPECT_EQ(fake_->Requests()[0].path, c.first_path) << c.model;
  }
}

TEST_F(RerankerTest, AnswersAndFailures) {
  struct Case {
    std::string name;
    std::vector<fakes::Script> scripts;  // chat first, then rerank
    std::vector<std::string> order;
    std::vector<double> scores;
    // One request means the chat answer was accepted; two mean it was rejected and the rerank
    // endpoint was asked as well.
    size_t requests;
  };
  const double s0 = 0.5, s1 = 0.4, s2 = 0.3;
  // Where both answers are unusable, the positional scores 1, 2/3 and 1/3 give 0.625, about 0.467
  // and about 0.308. In the code-fence case 1.7 is clamped to 1, so m2 gets 0.225 + 0.25 = 0.475
  // and passes m0 at 0.375. In the case with rerank scores for 2 and 0, -0.2 is clamped to 0 and
  // the unnamed m1 also counts as 0. In the last case index 1.9 is read as 1 and then replaced by
  // the element after it.
  const Case cases[] = {
      {"chat scores", {{.text = R"({"scores":[0.1,0.9,0.5]})"}}, {"m1", "m0", "m2"},
       {0.75 * s1 + 0.25 * 0.9, 0.75 * s0 + 0.25 * 0.1, 0.75 * s2 + 0.25 * 0.5}, 1},
      {"chat in a code fence after words",
       {{.text = "Here:\n```json\n{\"scores\": [0, 0, 1.7]}\n```"}}, {"m2", "m0", "m1"},
       {0.75 * s2 + 0.25, 0.75 * s0, 0.75 * s1}, 1},
      {"chat one score short, rerank scores 2 and 0",
       {{.text = R"({"scores":[0.1,0.9]})"},
        {.raw_body = R"({"results":[{"index":2,"relevance_score":0.8},{"index":0,"score":-0.2}]})"}},
       {"m2", "m0", "m1"}, {0.75 * s2 + 0.25 * 0.8, 0.75 * s0, 0.75 * s1}, 2},
      {"chat score as text, rerank without results",
       {{.text = R"({"scores":[0.1,"x",0.2]})"}, {.raw_body = R"({"data":[]})"}}, {"m0", "m1", "m2"},
       {0.75 * s0 + 0.25, 0.75 * s1 + 0.25 * (2.0 / 3), 0.75 * s2 + 0.25 * (1.0 / 3)}, 2},
      {"non-200 and undecodable", {{.status = 429}, {.raw_body = "{"}}, {"m0", "m1", "m2"},
       {0.75 * s0 + 0.25, 0.75 * s1 + 0.25 * (2.0 / 3), 0.75 * s2 + 0.25 * (1.0 / 3)}, 2},
      {"chat without choices, rerank with unusable elements",
       {{.raw_body = R"({"choices":[]})"},
        {.raw_body = R"({"results":[{"index":5,"score":1},{"index":"0","score":1},{"index":1}]})"}},
       {"m0", "m1", "m2"},
       {0.75 * s0 + 0.25, 0.75 * s1 + 0.25 * (2.0 / 3), 0.75 * s2 + 0.25 * (1.0 / 3)}, 2},
      {"a later element with the same index wins",
       {{.status = 500},
        {.raw_body = R"({"results":[{"index":1.9,"relevance_score":0.1},{"index":1,"relevance_score":1}]})"}},
       {"m1", "m0", "m2"}, {0.75 * s1 + 0.25, 0.75 * s0, 0.75 * s2}, 2},
  };
  for (const Case& c : cases) {
    fake_->Reset();
    for (const auto& s : c.scripts) fake_->Enqueue(s);
    auto out = reranker_->ApplyRerank("q", Candidates({s0, s1, s2}));
    EXPECT_EQ(Order(out), c.order) << c.name;
    auto got = Scores(out);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.scores.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.scores[i], 1e-12) << c.name << " " << i;
    EXPECT_EQ(fake_->RequestCount(), c.requests) << c.name;
  }
}

TEST_F(RerankerTest, OffUnconfiguredInvalidOrUnreachable) {
  // Switch on, empty key: sorted by the existing scores, unchanged, no request.
  settings_->Set("memory.reranker.api_key", "");
  auto out = reranker_->ApplyRerank("q", Candidates({0.2, 0.9, 0.5}));
  EXPECT_THAT(Order(out), ElementsAre("m1", "m2", "m0"));
  // Exact comparison is possible because nothing is blended on this path; a blended 0.9 would no
  // longer be 0.9.
  EXPECT_THAT(Scores(out), ElementsAre(0.9, 0.5, 0.2));
  settings_->Set("memory.reranker.api_key", "rk");
  settings_->Set("memory.reranker.enabled", false);
  out = reranker_->ApplyRerank("q", Candidates({0.2, 0.9}));
  EXPECT_THAT(Scores(out), ElementsAre(0.9, 0.2));
  settings_->Set("memory.reranker.enabled", true);
  // Covers both calls above: neither the empty key nor the switch may lead to a request.
  EXPECT_EQ(fake_->RequestCount(), 0u);

  // An ftp base: the positional ranking, blended.
  for (std::string base : {"ftp://127.0.0.1/v1", "", "not a url", "http://"}) {
    // Each base fails for its own reason: a scheme other than http or https, no text at all, text
    // that is not an absolute URL, and a URL without a host. The key is set again, so the call
    // gets past the first check and ends in the positional ranking.
    settings_->Set("memory.reranker.api_base", base);
    out = reranker_->ApplyRerank("q", Candidates({0.5, 0.4, 0.3}));
    EXPECT_THAT(Order(out), ElementsAre("m0", "m1", "m2")) << base;
    EXPECT_NEAR(out[0].result.score, 0.75 * 0.5 + 0.25, 1e-12) << base;
    EXPECT_NEAR(out[1].result.score, 0.75 * 0.4 + 0.25 * (2.0 / 3), 1e-12) << base;
    EXPECT_NEAR(out[2].result.score, 0.75 * 0.3 + 0.25 * (1.0 / 3), 1e-12) << base;
  }
  EXPECT_EQ(fake_->RequestCount(), 0u);

  // Unreachable: a single candidate gets the positional score 1.
  settings_->Set("memory.reranker.api_base", fake_->BaseURL() + "/v1");
  fake_->Stop();
  out = reranker_->ApplyRerank("q", Candidates({0.6}));
  ASSERT_EQ(out.size(), 1u);
  // With one document the positional score is 1 - 0/1 = 1, which gives 0.45 + 0.25 = 0.7.
  EXPECT_NEAR(out[0].result.score, 0.75 * 0.6 + 0.25, 1e-12);
  EXPECT_TRUE(reranker_->ApplyRerank("q", {}).empty());
  // Without a settings manager the switch stays at its default, off, so the candidates are only
  // sorted.
  MemoryRerankerLLM none(nullptr);
  EXPECT_THAT(Scores(none.ApplyRerank("q", Candidates({0.1, 0.3}))), ElementsAre(0.3, 0.1));
}

TEST_F(RerankerTest, AStalledEndpointIsCutAtTheTimeout) {
  // The limit holds each call: the stalled one is cut at it, and the next must still be answered
  // within it on a loaded machine.
  settings_->Set("memory.reranker.timeout_seconds", 1.5);
  fake_->Enqueue({.stall_before_headers = true});  // chat stalls
  // This answer belongs to the second call. It lifts m1 to 0.3 + 0.225 = 0.525, above m0 at 0.375
  // + 0.025 = 0.4, so the order also proves that the rerank scores were used.
  fake_->Enqueue({.rerank_scores = {0.1, 0.9}});
  auto out = reranker_->ApplyRerank("q", Candidates({0.5, 0.4}));
  EXPECT_THAT(Paths(), ElementsAre("/v1/chat/completions", "/v1/rerank"));
  EXPECT_THAT(Order(out), ElementsAre("m1", "m0"));
  EXPECT_EQ(reranker_->LiveSettings(Context::Background()).timeout, std::chrono::milliseconds(1500));
  // Zero does not mean "no limit": it falls below the smallest accepted value and selects the
  // default.
  settings_->Set("memory.reranker.timeout_seconds", 0);
  EXPECT_EQ(reranker_->LiveSettings(Context::Background()).timeout, std::chrono::seconds(10));
}

TEST(RerankerHelpersTest, Helpers) {
  // The double quotes go first, then the single quotes, then the blanks inside them, and the slash
  // last. Removing the slash first would miss it, since it is hidden behind the quotes.
  EXPECT_EQ(NormalizeRerankerAPIBase("  \"' http://h/v1/ '\" "), "http://h/v1");
  EXPECT_EQ(NormalizeRerankerAPIBase("'\"'x'\"'"), "'x'");  // at most two layers
  EXPECT_TRUE(IsValidRerankerBase("HTTPS://h"));
  // This parses as a URI but has the wrong scheme.
  EXPECT_FALSE(IsValidRerankerBase("mailto:x@y"));
  EXPECT_TRUE(PreferNativeRerank(" Qwen3-RERANKER "));
  EXPECT_FALSE(PreferNativeRerank("gpt-4o-mini"));
  Ranking r = RankScores({0.5, 1.7, -0.2, 0.5});
  EXPECT_THAT(r.positions, ElementsAre(1, 0, 3, 2));
  EXPECT_THAT(r.scores, ElementsAre(1, 0.5, 0.5, 0));
  EXPECT_TRUE(ParseNativeScores(json::array(), 2).empty());
  // The answer does not name index 0, which therefore stays 0, and the score 2 is clamped to 1.
  EXPECT_THAT(ParseNativeScores(json::parse(R"({"results":[{"index":1,"score":2}]})"), 2),
              ElementsAreArray({0.0, 1.0}));
  // The content is a number and not a string, so the text to parse stays empty and yields no
  // scores.
  EXPECT_TRUE(ParseChatScores(json::parse(R"({"choices":[{"message":{"content":5}}]})"), 0).empty());
  // The invalid byte is dropped and does not use up the limit, so both "a" and "z" fit into two
  // bytes.
  EXPECT_THAT(TruncateDocuments({"a\xffz", "abc"}, 2), ElementsAre("az", "ab"));
}

}  // namespace
}  // namespace mavrel::memory
