/*
 * Checks the assessor in two layers. The free functions run through tables of input and expected
 * output. AssessChain runs against each engine that Engines() lists, on a temporary database with
 * a real chain store, while a ScriptedCompleter plays the model: its reply function sees the
 * prompt and returns a text or an error. Tests move the shared simulated clock by hand, so
 * cooldown and reassessment need no waiting. Results are read in three places: the table rows, the
 * chain store's visible list and the recorded prompts.
 */
#include "src/context/assessor.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/context/chain_store.h"
#include "src/db/testing.h"
#include "src/models/record.h"

namespace mavrel::context {
namespace {

using nlohmann::json;

TEST(ParseAssessmentResponseTest, Table) {
  struct Case {
    std::string name, text;
    std::map<int64_t, double> want;
    std::string error;  // empty: success
  };
  // Two ways to fail are kept apart: a reply without a "[" before a "]" does not reach the JSON
  // parser, while the "unmarshal: " cases have both brackets and fail on their content.
  const std::vector<Case> cases = {
      {"prose around the array",
       "好的，结果如下：\n[{\"seq\": 3, \"importance\": 0.8}]\n以上。", {{3, 0.8}}, ""},
      {"later duplicate wins", R"([{"seq":1,"importance":0.2},{"seq":1,"importance":0.9}])",
       {{1, 0.9}}, ""},
      {"names in any case", R"([{"SEQ":2,"Importance":0.4}])", {{2, 0.4}}, ""},
      {"missing importance reads 0", R"([{"seq":4}])", {{4, 0}}, ""},
      {"integer importance", R"([{"seq":5,"importance":1}])", {{5, 1}}, ""},
      {"other members ignored", R"([{"seq":6,"importance":0.5,"why":"x"}])", {{6, 0.5}}, ""},
      {"no closing bracket", R"([{"seq":1,"importance":0.5})", {}, "no JSON array found in response"},
      {"no array at all", "nothing here", {}, "no JSON array found in response"},
      {"bracket order reversed", "] then [", {}, "no JSON array found in response"},
      {"seq as text", R"([{"seq":"1","importance":0.5}])", {}, "unmarshal: "},
      {"seq with a fraction", R"([{"seq":1.5,"importance":0.5}])", {}, "unmarshal: "},
      {"element not an object", R"([1])", {}, "unmarshal: "},
      {"importance as text", R"([{"seq":1,"importance":"high"}])", {}, "unmarshal: "},
      {"broken JSON", R"([{"seq":1,,}])", {}, "unmarshal: "},
  };
  for (const auto& c : cases) {
    auto got = ParseAssessmentResponse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << c.name << ": "
                                                             << got.error().message();
    }
  }
}

TEST(NodeContentPreviewTest, Table) {
  const std::string a300(300, 'a');
  struct Case {
    std::string name, content, want;
  };
  // The expected texts fix the default form of ToString as well: 1234567 turns into exponent
  // notation, and an object prints as map[...] with its keys sorted. Without a known key the
  // object is printed as JSON instead, keys sorted and angle brackets escaped.
  const std::vector<Case> cases = {
      {"text first", R"({"summary":"s","text":"t"})", "t"},
      {"summary before content", R"({"content":"c","summary":"s"})", "s"},
      {"null shows nil", R"({"text":null,"summary":"s"})", "<nil>"},
      {"number in default form", R"({"content":1234567})", "1.234567e+06"},
      {"object in bracketed form", R"({"content":{"b":[1,2],"a":"x"}})", "map[a:x b:[1 2]]"},
      {"whole object without a known key", R"({"z":"<1>","a":2})", R"({"a":2,"z":"\u003c1\u003e"})"},
      {"long text cut to 200 bytes", "{\"text\":\"" + a300 + "\"}", std::string(200, 'a') + "..."},
      {"not an object", "[1,2]", ""},
      {"not JSON", "{", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeContentPreview(c.content), c.want) << c.name;
  // A cut inside a character keeps the preview within 200 bytes before "...".
  std::string wide;
  // The character takes 3 bytes in UTF-8, so the text has 300 bytes and the limit of 200 falls
  // inside the 67th character; the cut goes back to 66 * 3 = 198.
  for (int i = 0; i < 100; ++i) wide += "中";
  std::string got = NodeContentPreview("{\"text\":\"" + wide + "\"}");
  EXPECT_EQ(got, std::string(wide, 0, 198) + "...");
}

TEST(AssessorConfigTest, Table) {
  struct BoolCase {
    std::string value;
    bool fallback, want;
  };
  // Where the value must decide, the fallback is the opposite of the wanted result, so a
  // conversion that just returned the fallback would fail. "yes" comes with both fallbacks to show
  // that it decides nothing.
  const std::vector<BoolCase> bools = {
      {"null", true, true},     {"false", true, false},  {"0", true, false},
      {"2.5", false, true},     {R"(" T ")", false, true}, {R"("False")", true, false},
      {R"("yes")", true, true}, {R"("yes")", false, false}, {"[]", true, true},
  };
  for (const auto& c : bools) {
    EXPECT_EQ(AssessorConfigBool(json::parse(c.value), c.fallback), c.want) << c.value;
  }
  struct IntCase {
    std::string value;
    int64_t fallback, want;
  };
  // A wanted 7 means that the fallback was used, as no value here converts to 7. The number 12.9
  // is truncated, but the text "4.5" is refused, and so is the boolean.
  const std::vector<IntCase> ints = {
      {"null", 7, 7},        {"12", 7, 12},         {"12.9", 7, 12},     {"-3.7", 7, -3},
      {R"(" 42 ")", 7, 42},  {R"("-5")", 7, -5},    {R"("4.5")", 7, 7},  {R"("x")", 7, 7},
      {"true", 7, 7},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(AssessorConfigInt(json::parse(c.value), c.fallback), c.want) << c.value;
  }
}

models::ChainNode Row(int64_t seq, std::string type, std::string role, std::string content) {
  models::ChainNode r;
  r.sequence = seq;
  r.node_type = std::move(type);
  r.role = std::move(role);
  r.content = std::move(content);
  return r;
}

TEST(AssessmentPromptTest, WholeText) {
  const std::string a300(300, 'a');
  // Each row covers one rule of the node line. Row 1 counts characters, 2 for 6 bytes; row 2 has
  // no known preview key and shows its whole object of 31 characters plus the mark; row 3 gets no
  // mark, as its success is not a boolean; row 4 counts the 200 kept letters and three dots; row 5
  // shows a null text.
  std::vector<models::ChainNode> rows = {
      Row(1, "perception", "user", R"({"content":"你好"})"),
      Row(2, "tool_result", "tool", R"({"output":"ok","success":false})"),
      Row(3, "tool_result", "tool", R"({"output":"ok","success":"yes"})"),
      Row(4, "thinking", "assistant", "{\"text\":\"" + a300 + "\"}"),
      Row(5, "system", "system", R"({"text":null})"),
  };
  // Written out instead of built from the two constants, so a change to the instructions fails
  // here until this copy follows.
  const std::string want =
      "你是一个上下文重要性评估器。以下是思维链中的若干节点，每个节点包含序号、类型、角色、字数、是否成功和内容摘要。\n"
      "请从以下三个维度评估每个节点的重要性，综合输出 0.0-1.0 的分数。\n\n"
      "评分维度：\n"
      "1. 信息密度（0.0-1.0）：单位字数内的有效信息量。高=关键数据/决策结论/用户明确指令/唯一来源的事实；低=冗余描述/重复信息/格式化噪声/空泛思考。\n"
      "2. 不可替代性（0.0-1.0）：该节点信息能否从其他节点或外部来源恢复。高=用户原始输入/不可重复的实验结果/唯一的错误诊断/LLM生成的思考决策；低=可重新读取的文件内容（压缩时保留路径即可）/可重新访问的网页（保留URL即可）/可重新运行的命令输出（保留命令即可）/常识性推理。\n"
      "3. 对后续决策的价值（0.0-1.0）：该节点对当前任务后续步骤的指导意义。高=关键路径决策/成功的工具结果/任务状态变更；低=已完成的中间步骤/被后续结果覆盖的尝试。\n\n"
      "综合分数 = 信息密度×0.3 + 不可替代性×0.4 + 决策价值×0.3\n\n"
      "评分参考：0.9-1.0=用户指令/关键决策/不可替代的实验结果；0.7-0.8=有价值的思考/成功的工具调用/重要感知；0.4-0.6=一般性思考/辅助性工具结果/可恢复的信息；0.1-0.3=失败的工具调用/重复信息/低密度调试思考；0.0=纯噪声。\n"
      "注意：分数是相对的，请在同批次内做比较排序。\n\n"
      "[seq=1 type=perception role=user chars=2] 你好\n"
      "[seq=2 type=tool_result role=tool chars=31 success=false] {\"output\":\"ok\",\"success\":false}\n"
      "[seq=3 type=tool_result role=tool chars=31] {\"output\":\"ok\",\"success\":\"yes\"}\n"
      "[seq=4 type=thinking role=assistant chars=203] " + std::string(200, 'a') + "...\n"
      "[seq=5 type=system role=system chars=5] <nil>\n"
      "\n请返回 JSON 数组，格式：[{\"seq\": <序号>, \"importance\": <0.0-1.0>}, ...]";
  EXPECT_EQ(AssessmentPrompt(rows), want);
}

// Replies through a function of the prompt; records prompts and options.
class ScriptedCompleter : public Completer {
 public:
  // Must be set before the first model call; calling an empty std::function throws.
  std::function<Result<std::string>(const std::string& prompt)> reply;
  std::mutex mu;
  std::vector<std::string> prompts;
  std::vector<double> temperatures;

  Result<llm::ModelResponse> Complete(const Context&, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& opts) override {
    EXPECT_EQ(purpose, "importance_assessment");
    const std::string prompt = *messages.at(0).TextContent();
    {
      std::lock_guard lock(mu);
      prompts.push_back(prompt);
      temperatures.push_back(llm::ApplyCallOptions(opts).temperature.value_or(-1));
    }
    MAVREL_ASSIGN_OR_RETURN(std::string text, reply(prompt));
    llm::ModelResponse r;
    r.content = std::move(text);
    return r;
  }
  size_t calls() {
    std::lock_guard lock(mu);
    return prompts.size();
  }
};

// The sequences shown in an assessment prompt.
std::vector<int64_t> ShownSeqs(const std::string& prompt) {
  std::vector<int64_t> out;
  // The newline in the search text ties the match to the start of a line; the first node line has
  // one before it too, because the instructions end with an empty line. The search text is 6 long,
  // so p + 6 is the first digit, and stoll stops at the blank after the number.
  for (size_t p = prompt.find("\n[seq="); p != std::string::npos; p = prompt.find("\n[seq=", p + 1)) {
    out.push_back(std::stoll(prompt.substr(p + 6)));
  }
  return out;
}

// Scores every shown node with `score`.
std::function<Result<std::string>(const std::string&)> ScoreAll(double score) {
  // The score is captured by value, since the returned function is called after ScoreAll has
  // ended.
  return [score](const std::string& prompt) -> Result<std::string> {
    json arr = json::array();
    for (int64_t s : ShownSeqs(prompt)) arr.push_back(json{{"seq", s}, {"importance", score}});
    return arr.dump();
  };
}

class AssessorTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    chains_ = NewChainManager(database_.get(), NewInProcessNodeCache(), &clock_);
    auto chain = chains_->CreateChain(ctx_, {.is_main = true});
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    chain_id_ = chain->id;
    assessor_ = std::make_unique<ImportanceAssessor>(database_.get(), &llm_, chains_.get(), &clock_);
  }

  // The default score of 0.9 differs from the scores the replies in these tests give, so an
  // untouched node can be told by it.
  Node Append(std::string type, json content, double importance = 0.9) {
    AppendNodeRequest req{.chain_id = chain_id_, .node_type = type, .role = "assistant",
                          .content = std::move(content), .metadata = nullptr,
                          .importance_score = importance};
    auto node = chains_->AppendNode(ctx_, req);
    EXPECT_TRUE(node.has_value());
    return node.value_or(Node{});
  }

  // Reads the table itself, past the chain store, so a test sees what was written and not a cached
  // list.
  std::vector<models::ChainNode> Rows() {
    std::vector<models::ChainNode> rows;
    Status st = database_->With(ctx_, [&](soci::session& s) -> Status {
      models::Query q;
      q.where = "\"chain_id\" = ?";
      q.args = {models::Value{chain_id_}};
      q.order_by = "\"sequence\" ASC";
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::ChainNode>(s, q));
      return OK();
    });
    EXPECT_TRUE(st.has_value());
    return rows;
  }

  // A key missing from the map gives the caller's fallback, so Settings() runs the assessor on its
  // defaults. The map is copied into the returned function and stays valid after this call.
  AssessorSettingsGetter Settings(std::map<std::string, json> values = {}) {
    return [values](const Context&, std::string_view key, const json& fallback) {
      auto it = values.find(std::string(key));
      return it == values.end() ? fallback : it->second;
    };
  }

  // Members are destroyed from last to first, so the assessor goes before the completer, chain
  // store, database and clock it points to. Keep assessor_ last.
  Context ctx_ = Context::Background();
  SimulatedClock clock_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<ChainManager> chains_;
  std::string chain_id_;
  ScriptedCompleter llm_;
  std::unique_ptr<ImportanceAssessor> assessor_;
};

TEST_P(AssessorTest, DisabledDoesNothing) {
  Append("thinking", json{{"text", "t"}});
  llm_.reply = ScoreAll(0.1);
  auto n = assessor_->AssessChain(ctx_, chain_id_,
                                  Settings({{"brain.importance_assessment_enabled", "false"}}));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(llm_.calls(), 0u);
}

TEST_P(AssessorTest, ScoresAreStoredClampedAndReachTheCache) {
  // Sequences 1 to 6 are open for assessment. The summary and the compressed node appended after
  // them must not show up in a prompt.
  for (int i = 0; i < 6; ++i) Append("thinking", json{{"text", fmt::format("step {}", i)}});
  Append("summary", json{{"summary", "s"}, {"span_start_sequence", 1}});
  Node folded = Append("thinking", json{{"text", "folded"}});
  ASSERT_TRUE(chains_->MarkNodesCompressedWithoutSummary(ctx_, chain_id_, {folded.id}).has_value());
  // Load the cached visible list before the scores change.
  ASSERT_TRUE(chains_->GetVisibleNodes(ctx_, chain_id_, 0, 10000).has_value());

  // Each entry stands for one rule: 1 and 2 lie outside 0.0-1.0 and are clamped, 3 has no
  // importance and reads 0, the second entry for 4 wins, and 99 is not in the batch and is
  // dropped.
  llm_.reply = [](const std::string&) -> Result<std::string> {
    return std::string(
        "评估如下：[{\"seq\":1,\"importance\":1.4},{\"seq\":2,\"importance\":-0.1},"
        "{\"seq\":3},{\"seq\":4,\"importance\":0.2},{\"seq\":4,\"importance\":0.3},"
        "{\"seq\":99,\"importance\":0.5}] 完毕");
  };
  auto n = assessor_->AssessChain(ctx_, chain_id_, Settings());
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // All four come from the first batch. The same reply to the later batches names none of the
  // sequences shown there, so they add nothing.
  EXPECT_EQ(*n, 4);
  // Seqs 5 and 6 are left out of every answer, so each later batch asks for them again.
  ASSERT_EQ(llm_.calls(), 3u);
  EXPECT_EQ(ShownSeqs(llm_.prompts[0]), (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ShownSeqs(llm_.prompts[1]), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(ShownSeqs(llm_.prompts[2]), (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(llm_.temperatures[0], 0.2);

  std::map<int64_t, double> want = {{1, 1.0}, {2, 0.0}, {3, 0.0}, {4, 0.3}};
  for (const auto& row : Rows()) {
    auto it = want.find(row.sequence);
    if (it != want.end()) {
      EXPECT_DOUBLE_EQ(row.importance_score, it->second) << row.sequence;
      EXPECT_TRUE(row.assessed_at.has_value()) << row.sequence;
    } else {
      EXPECT_FALSE(row.assessed_at.has_value()) << row.sequence;
    }
  }
  // The list was loaded before the run, so it shows the new scores only if the assessor brought
  // them into the cache.
  auto visible = chains_->GetVisibleNodes(ctx_, chain_id_, 0, 10000);
  ASSERT_TRUE(visible.has_value());
  for (const Node& node : *visible) {
    auto it = want.find(node.sequence);
    double expected = it != want.end() ? it->second : 0.9;
    EXPECT_DOUBLE_EQ(node.importance_score, expected) << node.sequence;
  }
}

TEST_P(AssessorTest, CooldownAndReassessment) {
  for (int i = 0; i < 3; ++i) Append("thinking", json{{"text", "t"}});
  llm_.reply = ScoreAll(0.4);
  auto first = assessor_->AssessChain(ctx_, chain_id_, Settings());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 3);
  EXPECT_EQ(llm_.calls(), 1u);

  clock_.Advance(std::chrono::minutes(9));
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, Settings()).value_or(-1), 0);
  EXPECT_EQ(llm_.calls(), 1u);

  // Past the cooldown, but every node was assessed within six hours: nothing to select.
  clock_.Advance(std::chrono::minutes(2));
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, Settings()).value_or(-1), 0);
  EXPECT_EQ(llm_.calls(), 1u);

  clock_.Advance(std::chrono::hours(7));
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, Settings()).value_or(-1), 3);
  EXPECT_EQ(llm_.calls(), 2u);

  // Cooldown 0: no pause (nothing left to assess, but no model call is made either way).
  auto no_pause = Settings({{"brain.importance_assessment_cooldown_minutes", 0},
                            {"brain.importance_reassess_hours", 0}});
  // With reassess at 0 the cutoff is the current time, and a row must be strictly older to be
  // selected. The second that passes makes all three nodes eligible again, and each run makes one
  // call: after it the rows carry the cutoff time itself and drop out.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, no_pause).value_or(-1), 3);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, no_pause).value_or(-1), 3);
  EXPECT_EQ(llm_.calls(), 4u);
}

TEST_P(AssessorTest, BatchesAndLimits) {
  for (int i = 0; i < 30; ++i) Append("thinking", json{{"text", "t"}});
  llm_.reply = ScoreAll(0.5);
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, Settings()).value_or(-1), 30);
  ASSERT_EQ(llm_.calls(), 3u);
  EXPECT_EQ(ShownSeqs(llm_.prompts[0]).size(), 12u);
  EXPECT_EQ(ShownSeqs(llm_.prompts[1]).size(), 12u);
  EXPECT_EQ(ShownSeqs(llm_.prompts[2]).size(), 6u);

  for (int i = 0; i < 30; ++i) Append("thinking", json{{"text", "t"}});
  // 11 minutes end the cooldown but not the 6 hours, so only the 30 new nodes can be selected.
  clock_.Advance(std::chrono::minutes(11));
  // The text "5" is read as a number, while -1 is out of range and falls back to 3 batches, so 3 *
  // 5 = 15 of the 30 nodes are scored.
  auto settings = Settings({{"brain.importance_assessment_batch_size", "5"},
                            {"brain.importance_assessment_max_batches", -1}});
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, settings).value_or(-1), 15);
  EXPECT_EQ(llm_.calls(), 6u);
}

TEST_P(AssessorTest, FailedBatchStartsTheCooldown) {
  Append("thinking", json{{"text", "t"}});
  llm_.reply = [](const std::string&) -> Result<std::string> {
    return std::string(R"([{"seq":1,"importance":0.5})");
  };
  std::vector<std::string> records;
  logging::TEST_SetSink([&](std::string_view r) { records.emplace_back(r); });
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, Settings()).value_or(-1), 0);
  logging::TEST_SetSink(nullptr);
  bool logged = false;
  for (const auto& r : records) {
    // Both texts must be in the same record: the event name, and the cause with the step that
    // AssessBatch puts in front.
    if (r.find("assessor.batch_failed") != std::string::npos &&
        r.find("parse response: no JSON array found in response") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  for (const auto& row : Rows()) EXPECT_FALSE(row.assessed_at.has_value());

  // The model would answer now, so the 0 and the unchanged call count come from the cooldown that
  // the failed run started.
  llm_.reply = ScoreAll(0.5);
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, Settings()).value_or(-1), 0);
  EXPECT_EQ(llm_.calls(), 1u);

  // A failed model call is logged the same way.
  clock_.Advance(std::chrono::minutes(11));
  llm_.reply = [](const std::string&) -> Result<std::string> { return Fail(Errorf("down")); };
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, Settings()).value_or(-1), 0);
  EXPECT_EQ(llm_.calls(), 2u);
}

TEST_P(AssessorTest, FetchErrorReturnsAndRecordsNoCooldown) {
  Append("thinking", json{{"text", "t"}});
  llm_.reply = ScoreAll(0.5);
  // The cancelled context makes the database read fail before a model call is made.
  auto [cancelled, cancel] = WithCancel(ctx_);
  cancel();
  auto failed = assessor_->AssessChain(cancelled, chain_id_, Settings());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("fetch unassessed nodes: "))
      << failed.error().message();
  // No time has passed since the failure, so scoring the node proves that the failed run recorded
  // no time for the chain.
  EXPECT_EQ(assessor_->AssessChain(ctx_, chain_id_, Settings()).value_or(-1), 1);
}

TEST_P(AssessorTest, NextPlanUsesTheNewScores) {
  for (int i = 0; i < 20; ++i) Append("thinking", json{{"text", fmt::format("step {}", i)}});
  auto plan = [&] {
    auto visible = chains_->GetVisibleNodes(ctx_, chain_id_, 0, 10000);
    EXPECT_TRUE(visible.has_value());
    return PlanSpans(ProjectVisibleNodes(*visible), PlanSettings{5, 31, 4, 1});
  };
  ASSERT_EQ(plan().size(), 1u);
  EXPECT_EQ(plan()[0].start_seq, 1);  // nothing is low: the fallback starts at the front

  // Sequences 8 to 13 get a low score. With batches of 12 they lie across two prompts, 8 to 12 in
  // the first and 13 in the second, so the expected span needs the scores of both.
  llm_.reply = [](const std::string& prompt) -> Result<std::string> {
    json arr = json::array();
    for (int64_t s : ShownSeqs(prompt)) {
      arr.push_back(json{{"seq", s}, {"importance", s >= 8 && s <= 13 ? 0.1 : 0.95}});
    }
    return arr.dump();
  };
  ASSERT_EQ(assessor_->AssessChain(ctx_, chain_id_, Settings()).value_or(-1), 20);
  std::vector<PlannedSpan> spans = plan();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start_seq, 8);
  EXPECT_EQ(spans[0].end_seq, 13);
}

// Runs each TEST_P above once per engine; without an instantiation their bodies do not run.
INSTANTIATE_TEST_SUITE_P(Engines, AssessorTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::context
