/*
 * Checks how recalled memories, cognition nodes and edges, and nearby chain nodes become one JSON
 * document, and how a model is then asked to summarise it. The payload tests call
 * BuildRecallSummaryPayload directly and look at its text, its character count and its truncation
 * flag. The failure tests put a canned model in place of the gateway, so no server or database is
 * needed. The gateway test runs once per database engine and follows a request from Summarize
 * through a fake server to the call log.
 */
#include "src/memory/recall_summary.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/db/testing.h"
#include "src/memory/model_test_support.h"

namespace mavrel::memory {
namespace {

using ::testing::HasSubstr;

// The scores are binary fractions such as 0.25 and 0.75, which are held exactly and print in short
// form, so the golden text can spell them out. Tests that need other scores overwrite them
// afterwards.
MemoryRecallResult Mem(std::string id, std::string content, std::string user = "") {
  MemoryRecallResult m;
  m.id = std::move(id);
  m.content = std::move(content);
  m.user_name = std::move(user);
  m.event_time = "2025-01-02T03:04:05Z";
  m.score = 0.5;
  m.similarity = 0.25;
  m.importance_score = 0.75;
  m.strength = 1;
  return m;
}

// Built so that the order of the output differs from the order of the input: n1 is listed first,
// but only n2 is a seed, so n2 becomes C1 and n1 becomes C2.
CognitionContext Fixture() {
  CognitionContext c;
  c.nodes = {{.id = "n1", .node_type = "fact", .title = "T1", .content = "c1", .event_time = "2025-01-01T00:00:00Z",
              .confidence_score = 0.5},
             {.id = "n2", .node_type = "skill", .title = "T2", .content = "c2", .confidence_score = 1}};
  c.seed_node_ids = {"n2"};
  // The zero values are deliberate input: the golden document expects them written out, not
  // dropped.
  c.seed_scores["n2"] = {.score = 0.75, .similarity = 0, .confidence_score = 1,
                         .score_breakdown = {{"similarity_component", 0}, {"confidence_component", 0.2},
                                             {"rerank_component", 0}}};
  // e1 joins two known nodes and comes out as R1. The target of e2 is not among the nodes, so that
  // edge must vanish from the document.
  c.edges = {{.id = "e1", .source_node_id = "n2", .target_node_id = "n1", .relation_name = "part_of"},
             {.id = "e2", .source_node_id = "n2", .target_node_id = "gone", .relation_name = "x"}};
  // This line is not expected anywhere in the golden document, which carries nodes and edges only.
  c.context_lines = {"核心概念: [skill] T2 (score=0.750, conf=1.00)"};
  return c;
}

TEST(RecallSummaryPayload, GoldenDocument) {
  CognitionContext cog = Fixture();
  // The query has blanks on both sides that must be trimmed. Of the three nearby entries only the
  // first may survive, reduced to its sequence and text; one without either key and a null one are
  // dropped.
  auto p = BuildRecallSummaryPayload(
      "  where <is> it?  ", {Mem("m1", "first & only", "Ann")}, {Mem("m2", "social")}, &cog,
      {{{"sequence", 7}, {"text", "hi"}, {"ignored", 1}}, {{"ignored", 1}}, nullptr}, 24000);
  ASSERT_TRUE(p);
  // The comparison is on the exact text, so it also pins the sorted keys, the escaping of <, > and
  // &, an empty event_time that stays present, and a seed_score that appears on the seed node
  // alone.
  const std::string want =
      R"({"cognition_edges":[{"ref":"R1","relation":"part_of","source_ref":"C1","target_ref":"C2"}],)"
      R"("cognition_nodes":[{"confidence_score":1,"content":"c2","event_time":"","node_id":"n2","node_type":"skill",)"
      R"("ref":"C1","seed_score":{"confidence_score":1,"score":0.75,"score_breakdown":{"confidence_component":0.2,)"
      R"("rerank_component":0,"similarity_component":0},"similarity":0},"title":"T2"},)"
      R"({"confidence_score":0.5,"content":"c1","event_time":"2025-01-01T00:00:00Z","node_id":"n1","node_type":"fact",)"
      R"("ref":"C2","title":"T1"}],)"
      R"("episodic":[{"content":"first \u0026 only","event_time":"2025-01-02T03:04:05Z","importance_score":0.75,)"
      R"("memory_id":"m1","ref":"E1","score":0.5,"similarity":0.25,"strength":1,"user_name":"Ann"}],)"
      R"("input_truncated":false,"nearby_chain_nodes":[{"sequence":7,"text":"hi"}],)"
      R"("query":"where \u003cis\u003e it?",)"
      R"("social":[{"content":"social","event_time":"2025-01-02T03:04:05Z","importance_score":0.75,)"
      R"("memory_id":"m2","ref":"S1","score":0.5,"similarity":0.25,"strength":1,"user_name":""}]})";
  EXPECT_EQ(p->document, want);
  EXPECT_EQ(p->characters, static_cast<int64_t>(utf8::RuneCount(want)));
  EXPECT_FALSE(p->truncated);
}

// Each field has its own limit: 1200 for a memory's content, 2000 for the query, 360 for a nearby
// text. The ellipsis is added on top, so cut content is 1201 characters long. The Han character
// takes three bytes in UTF-8, which shows that the limit counts characters and not bytes. The
// large budget keeps the overall limit out of play.
TEST(RecallSummaryPayload, Cuts) {
  std::string long_content;
  for (int i = 0; i < 1500; ++i) long_content += "记";
  auto p = BuildRecallSummaryPayload(std::string(2100, 'q'), {Mem("m", long_content)}, {}, nullptr,
                                     {{{"text", std::string(400, 't')}}}, 120000);
  ASSERT_TRUE(p);
  auto doc = mavrel::json::Parse(p->document);
  ASSERT_TRUE(doc);
  std::string want_content;
  for (int i = 0; i < 1200; ++i) want_content += "记";
  EXPECT_EQ((*doc)["episodic"][0]["content"], want_content + "…");
  EXPECT_EQ((*doc)["query"], std::string(2000, 'q') + "…");
  EXPECT_EQ((*doc)["nearby_chain_nodes"][0]["text"], std::string(360, 't') + "…");
}

TEST(RecallSummaryPayload, TruncationEndsASectionOnly) {
  const std::vector<MemoryRecallResult> episodic = {Mem("a", std::string(1000, 'a')), Mem("b", std::string(1000, 'b')),
                                                    Mem("c", std::string(1000, 'c'))};
  const std::vector<MemoryRecallResult> social = {Mem("s", "short")};
  // Measures the document with two episodic items first, so the budget below follows the real size
  // and needs no number that would go stale when the format changes.
  auto two = BuildRecallSummaryPayload("q", {episodic[0], episodic[1]}, social, nullptr, {}, 100000);
  ASSERT_TRUE(two);
  // Room for E1, E2 and S1, not for E3.
  auto p = BuildRecallSummaryPayload("q", episodic, social, nullptr, {},
                                     static_cast<int>(two->characters) + 5);
  ASSERT_TRUE(p);
  auto doc = mavrel::json::Parse(p->document);
  ASSERT_TRUE(doc);
  // The five spare characters cannot hold a third item of 1000 letters, so the episodic list ends
  // at E2. The short social item must still get in: one full section does not close the ones after
  // it.
  ASSERT_EQ((*doc)["episodic"].size(), 2u);
  EXPECT_EQ((*doc)["episodic"][1]["ref"], "E2");
  ASSERT_EQ((*doc)["social"].size(), 1u);
  EXPECT_EQ((*doc)["social"][0]["ref"], "S1");
  EXPECT_EQ((*doc)["input_truncated"], true);
  EXPECT_TRUE(p->truncated);

  // An edge from a seed to a node left out for the budget is not sent.
  CognitionContext cog = Fixture();
  // Even after the cut to 1200 characters this content is larger than the whole budget of 700, so
  // only the seed n2 fits and edge e1 loses its target.
  cog.nodes[0].content = std::string(1400, 'z');  // n1, not a seed: comes second
  auto seeds_only = BuildRecallSummaryPayload("q", {}, {}, &cog, {}, 700);
  ASSERT_TRUE(seeds_only);
  auto d = mavrel::json::Parse(seeds_only->document);
  ASSERT_TRUE(d);
  ASSERT_EQ((*d)["cognition_nodes"].size(), 1u);
  EXPECT_EQ((*d)["cognition_nodes"][0]["node_id"], "n2");
  EXPECT_TRUE((*d)["cognition_edges"].empty());
  // A budget below the empty document still sends the query with empty lists.
  auto tiny = BuildRecallSummaryPayload("q", episodic, {}, nullptr, {}, 10);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->document,
            R"({"cognition_edges":[],"cognition_nodes":[],"episodic":[],"input_truncated":true,"nearby_chain_nodes":[],"query":"q","social":[]})");
}

TEST(RecallSummaryPayload, CountsCodePointsOfTheEscapedText) {
  auto plain = BuildRecallSummaryPayload("a", {}, {}, nullptr, {}, 24000);
  auto lt = BuildRecallSummaryPayload("<", {}, {}, nullptr, {}, 24000);
  auto han = BuildRecallSummaryPayload("汉", {}, {}, nullptr, {}, 24000);
  ASSERT_TRUE(plain && lt && han);
  EXPECT_EQ(lt->characters - plain->characters, 5);  // "\u003c" is 6 characters
  // One Han character is three bytes but counts as one, the same as the letter "a".
  EXPECT_EQ(han->characters, plain->characters);
}

// Builds random input and calls the builder twice with the same arguments except the last. Text,
// count and truncation flag must agree in every round, wherever the budget happens to cut.
TEST(RecallSummaryPayload, RunningCountEqualsReserialising) {
  std::mt19937 rng(7);
  // These pieces are chosen because their bytes, code points and escaped lengths differ: quotes, a
  // backslash, control characters, multi-byte letters, and a byte that is not valid UTF-8.
  const std::vector<std::string> pieces = {"a", "<", ">", "&", "汉", "\"", "\\", "\n", "é", " ", "\x01", "\xff"};
  auto text = [&](int max) {
    std::string s;
    // Zero is possible, so empty texts are covered too.
    int n = std::uniform_int_distribution<int>(0, max)(rng);
    for (int i = 0; i < n; ++i) s += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<MemoryRecallResult> episodic, social;
    for (int i = 0; i < 12; ++i) {
      MemoryRecallResult m = Mem(NewUUID(), text(300), text(5));
      m.score = std::uniform_real_distribution<double>(0, 1)(rng);
      (i % 3 == 0 ? social : episodic).push_back(std::move(m));
    }
    CognitionContext cog;
    for (int i = 0; i < 8; ++i) {
      cog.nodes.push_back({.id = "n" + std::to_string(i), .node_type = text(4), .title = text(20), .content = text(200),
                           .confidence_score = 0.1 * i});
    }
    // n5 is a seed without an entry in seed_scores, while n3 has one, so both kinds of seed are
    // exercised.
    cog.seed_node_ids = {"n3", "n5"};
    cog.seed_scores["n3"] = {.score = 0.3};
    // The edges form a chain from n0 to n7, so leaving out a node for the budget also affects the
    // edges that touch it.
    for (int i = 0; i + 1 < 8; ++i) {
      cog.edges.push_back({.id = "e" + std::to_string(i), .source_node_id = "n" + std::to_string(i),
                           .target_node_id = "n" + std::to_string(i + 1), .relation_name = text(6)});
    }
    std::vector<nlohmann::json> nearby = {{{"text", text(50)}, {"sequence", round}}};
    const int budget = std::uniform_int_distribution<int>(200, 6000)(rng);
    const std::string query = text(30);
    auto fast = BuildRecallSummaryPayload(query, episodic, social, &cog, nearby, budget, false);
    auto slow = BuildRecallSummaryPayload(query, episodic, social, &cog, nearby, budget, true);
    ASSERT_TRUE(fast && slow);
    EXPECT_EQ(fast->document, slow->document) << round;
    EXPECT_EQ(fast->characters, slow->characters) << round;
    EXPECT_EQ(fast->truncated, slow->truncated) << round;
  }
}

TEST(RecallSummaryPayload, Clamps) {
  struct Case {
    int in, chars, tokens;
  };
  // Zero and negative input select the defaults, 24000 characters and 700 tokens. Other values are
  // held to 4000..120000 and 128..4096, so 1000 is raised to 4000 as characters but kept as
  // tokens.
  for (const Case& c : std::vector<Case>{{0, 24000, 700}, {-3, 24000, 700}, {50, 4000, 128}, {1000, 4000, 1000},
                                         {10000, 10000, 4096}, {500000, 120000, 4096}}) {
    EXPECT_EQ(RecallSummaryInputChars(c.in), c.chars) << c.in;
    EXPECT_EQ(RecallSummaryOutputTokens(c.in), c.tokens) << c.in;
  }
}

// A model that answers one fixed text.
class FixedModel : public LearningModel {
 public:
  explicit FixedModel(std::string text) : text_(std::move(text)) {}
  Result<llm::ModelResponse> Complete(const Context&, std::string_view, const std::vector<llm::ModelMessage>&,
                                      const std::vector<llm::CallOption>&) override {
    // Counted so that a test can prove that the model was not asked.
    ++calls;
    return llm::ModelResponse{.content = text_};
  }
  int calls = 0;

 private:
  std::string text_;
};

TEST(RecallSummary, ErrorsWithoutTheGateway) {
  auto ctx = Context::Background();
  RecallMemorySummary none(nullptr);
  auto a = none.Summarize(ctx, "q", {Mem("m", "c")}, {}, nullptr, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "recall summary LLM is unavailable");
  // An answer of white space only must be treated like an empty one.
  FixedModel blank("  \n ");
  RecallMemorySummary s(&blank);
  // The context is given but holds nothing, and a nearby chain node alone does not count as a
  // reference, so the call must fail before it reaches the model.
  CognitionContext nothing;
  auto b = s.Summarize(ctx, "q", {}, {}, &nothing, {.nearby_chain_nodes = {{{"text", "near"}}}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "recall summary has no references");
  EXPECT_EQ(blank.calls, 0);
  auto c = s.Summarize(ctx, "q", {Mem("m", "c")}, {}, nullptr, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "recall summary LLM returned empty content");
}

class RecallSummaryGatewayTest : public ::testing::TestWithParam<db::Engine> {};

TEST_P(RecallSummaryGatewayTest, RequestAndResult) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_NE(database, nullptr);
  testing::GatewayWithFake gw(database.get());
  ASSERT_NE(gw.fake, nullptr);
  RecallMemorySummary s(gw.model());
  const std::string chain = NewUUID(), node = NewUUID();
  // The padded text must come back trimmed, and the model name reported by the server must become
  // the result's model_id.
  gw.fake->Enqueue({.text = "  Ann likes tea [E1]  ", .model = "served-model"});
  // Context lines without nodes count as a reference.
  CognitionContext lines{.context_lines = {"关系: a --[r]--> b"}};
  auto r = s.Summarize(Context::Background(), "tea?", {Mem("m1", "Ann likes tea")}, {}, &lines,
                       {.max_output_tokens = 50, .chain_id = chain, .node_id = node});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "Ann likes tea [E1]");
  EXPECT_EQ(r->purpose, "recall_memory_summary");
  EXPECT_EQ(r->model_id, "served-model");
  EXPECT_FALSE(r->input_truncated);
  auto chats = gw.Chats();
  ASSERT_EQ(chats.size(), 1u);
  const nlohmann::json& body = chats[0].json;
  EXPECT_EQ(body["temperature"], 0.1);
  // The requested 50 tokens are raised to the lower bound of 128.
  EXPECT_EQ(body["max_tokens"], 128);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"], RecallSummarySystemPrompt());
  const std::string doc = body["messages"][1]["content"];
  EXPECT_EQ(static_cast<int64_t>(utf8::RuneCount(doc)), r->input_characters);
  EXPECT_THAT(doc, HasSubstr(R"("cognition_nodes":[])"));
  EXPECT_THAT(doc, HasSubstr(R"("ref":"E1")"));
  const std::string& prompt = RecallSummarySystemPrompt();
  // Eight line breaks make nine lines: the opening sentence, a blank line, the heading and six
  // numbered rules, with no break at the end.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 8);
  EXPECT_TRUE(prompt.starts_with("你是 Mavrel 的记忆召回总结器。请把检索到的记忆整理成对当前 query 真正有用的答案。\n\n要求：\n1. "));
  EXPECT_TRUE(prompt.ends_with("6. 不要输出 JSON，不要描述你的推理过程。"));

  gw.fake->Enqueue({.status = 400});
  auto failed = s.Summarize(Context::Background(), "tea?", {Mem("m1", "x")}, {}, nullptr, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("recall summary LLM call: ")) << failed.error().message();

  auto log = gw.CallLog();
  ASSERT_FALSE(log.empty());
  // The first entry belongs to the successful call, the only one that passed chain and node ids.
  // With value_or a missing id shows up as a failed comparison.
  EXPECT_EQ(log[0].purpose, "recall_memory_summary");
  EXPECT_EQ(log[0].chain_id.value_or(""), chain);
  EXPECT_EQ(log[0].node_id.value_or(""), node);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecallSummaryGatewayTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
