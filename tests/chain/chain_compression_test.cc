// A 2,000-node chain on a real database, compressed through the real gateway (an OpenAI-format
// channel on the fake model server) in rounds until its context is under the trigger, with the
// importance assessor scoring the nodes between two compression calls.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/context/assessor.h"
#include "src/context/chain_store.h"
#include "src/context/compressor.h"
#include "src/context/context_builder.h"
#include "src/context/node_cache.h"
#include "src/db/testing.h"
#include "src/llm/call_path_testing.h"
#include "src/llm/manager.h"
#include "src/models/chain.h"
#include "src/models/record.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::context {
namespace {

using nlohmann::json;

// Original nodes take sequences 1 to kNodes, so a summary, which is appended later, gets a
// sequence above kNodes.
constexpr int kNodes = 2000;
constexpr std::string_view kSummaryText = "早前步骤的摘要：读取了配置并与默认值核对。";
// The nodes the assessor's model scores low; every other node scores high.
constexpr int64_t kLowFirst = 1201;
// The block starts beyond the reach of the first compression call: 8 rounds of 3 spans of at most
// 40 nodes fold at most 960 nodes. It also ends well before the five protected recent nodes, so
// all of it can still be folded once it has been scored.
constexpr int64_t kLowLast = 1500;

// The compressor's and assessor's model calls over the gateway.
class GatewayCompleter final : public Completer {
 public:
  explicit GatewayCompleter(llm::LLMManager* llm) : llm_(llm) {}
  Result<llm::ModelResponse> Complete(const Context& ctx, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& options) override {
    return llm_->Complete(ctx, purpose, messages, options);
  }

 private:
  // Borrowed, not owned: the fixture declares the manager before this completer so that the
  // manager is destroyed after it.
  llm::LLMManager* llm_;
};

// The registered defaults of the compression settings.
class DefaultSettings final : public CompressorSettings {
 public:
  bool GetBool(const Context&, std::string_view, bool fallback) override { return fallback; }
  int64_t GetInt(const Context&, std::string_view key, int64_t fallback) override {
    // Built once on first use. The string_view keys stay valid because they point at string
    // literals.
    static const std::map<std::string_view, int64_t> kDefaults = {
        {"brain.compression_min_nodes", 10},       {"brain.max_compression_rounds", 8},
        {"brain.compression_protected_recent", 5}, {"brain.compression_max_span_nodes", 40},
        {"brain.compression_min_span_nodes", 4},   {"brain.compression_max_parallel_spans", 3},
    };
    auto it = kDefaults.find(key);
    // A key missing from the table gets the caller's own fallback, as every boolean setting does.
    return it == kDefaults.end() ? fallback : it->second;
  }
};

AppendNodeRequest NodeRequest(const std::string& chain_id, int i) {
  AppendNodeRequest r;
  r.chain_id = chain_id;
  // The same score for every node, so importance cannot separate them in the first compression
  // plan.
  r.importance_score = 0.9;
  // The step number makes each text different, while the file name repeats every 37 steps: steps 1
  // and 38 both name 1.yaml.
  const std::string text = fmt::format(
      "第 {} 步：检查 /srv/app/config/{}.yaml 的加载顺序，then compare it with the defaults "
      "registered at start-up.",
      i, i % 37);
  // Steps start at 1, so the chain opens with a thinking node, and each group of four steps holds
  // one node of each kind.
  switch (i % 4) {
    case 0:
      r.node_type = "perception";
      r.role = "user";
      r.content = {{"source", "feishu"}, {"user_id", "u-1"}, {"content", text}};
      break;
    case 1:
      r.node_type = "thinking";
      r.content = {{"text", text}};
      break;
    case 2:
      r.node_type = "tool_call";
      r.content = {{"call_id", fmt::format("c{}", i)}, {"tool_name", "read_file"},
                   {"arguments", {{"path", fmt::format("/srv/app/config/{}.yaml", i % 37)}}}};
      break;
    default:
      r.node_type = "tool_result";
      r.role = "tool";
      // The result answers the call one step earlier, so it reuses that step's id: step 6 is the
      // call c6 and step 7 its result, also c6.
      r.content = {{"call_id", fmt::format("c{}", i - 1)}, {"tool_name", "read_file"},
                   {"success", true}, {"output", text + "\nkey = value\n"}};
  }
  return r;
}

// The prompt text of a recorded chat completions request.
std::string PromptOf(const fakes::RecordedRequest& r) {
  const json& messages = r.json.value("messages", json::array());
  // The order of these tests matters: messages[0] must not be read on an empty array, nor the
  // content key before it is known to exist. A request that fails any of them gives an empty
  // prompt.
  if (messages.empty() || !messages[0].contains("content") || !messages[0]["content"].is_string()) {
    return "";
  }
  return messages[0]["content"].get<std::string>();
}

// The "[seq=N type=T]" heads of a summariser prompt's node lines.
std::vector<std::pair<int64_t, std::string>> PromptLines(const std::string& prompt) {
  std::vector<std::pair<int64_t, std::string>> out;
  // The leading newline in the search text ties a match to the start of a line, so a similar
  // marker in the middle of a node's text is not counted.
  for (size_t p = prompt.find("\n[seq="); p != std::string::npos;
       p = prompt.find("\n[seq=", p + 1)) {
    // Both markers are six characters long. For a line "[seq=12 type=tool_call]", start lands on
    // the 1 of 12 and space + 6 on the t of tool_call, which gives the pair (12, "tool_call").
    const size_t start = p + 6;
    const size_t space = prompt.find(" type=", start);
    const size_t close = prompt.find(']', space);
    if (space == std::string::npos || close == std::string::npos) break;
    out.emplace_back(std::stoll(prompt.substr(start, space - start)),
                     prompt.substr(space + 6, close - space - 6));
  }
  return out;
}

class ChainCompressionTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    // A fatal failure in SetUp skips the test body but not TearDown, so TearDown can meet members
    // that are still null.
    ASSERT_NE(database_, nullptr);
    auto fake = fakes::FakeModelServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);

    llm::testing::Seeder seed(database_.get());
    const int64_t channel = seed.Channel("fake", "openai", fake_->BaseURL() + "/fake/v1");
    const int64_t model = seed.Model(channel, "model-chain");
    // Both purposes are routed to the same model on the same fake server, so compression and
    // assessment requests end up in one log, which the test later splits by position and by
    // prompt.
    for (std::string_view purpose : {kCompressionPurpose, kAssessmentPurpose}) {
      seed.Candidate(seed.Route(std::string(purpose)), 0, channel, model);
    }
    ASSERT_FALSE(seed.error().has_value()) << seed.error()->message();
    gateway_ = llm::LLMManager::NewManager(database_.get(), &gateway_settings_,
                                           {.health_tick = std::chrono::hours(1)});
    ASSERT_TRUE(gateway_->Initialize(Context::Background()));
    completer_ = std::make_unique<GatewayCompleter>(gateway_.get());

    chains_ = NewChainManager(database_.get(), NewInProcessNodeCache());
    view_ = ChainStoreView(chains_.get());
    builder_ = NewContextBuilder(kDefaultReserveForOutput);
    compressor_ = std::make_unique<ContextCompressor>(view_.get(), builder_.get(),
                                                      completer_.get(), &settings_);
    assessor_ = std::make_unique<ImportanceAssessor>(database_.get(), completer_.get(),
                                                     chains_.get());
  }
  void TearDown() override {
    // The gateway goes down first, while the server it sends requests to is still running.
    if (gateway_) gateway_->Shutdown();
    if (fake_) fake_->Stop();
  }

  std::vector<Node> Visible() {
    auto nodes = chains_->GetVisibleNodes(Context::Background(), chain_id_, 0, 100000);
    EXPECT_TRUE(nodes) << nodes.error().message();
    // A failed read is recorded by the expectation above and then yields an empty list, so the
    // caller carries on without dereferencing an error.
    return nodes ? *nodes : std::vector<Node>{};
  }
  std::vector<Node> Raw() {
    // Unlike the visible list, this one still holds the nodes that were folded into summaries,
    // which the span checks need.
    auto nodes = chains_->GetRawNodes(Context::Background(), chain_id_, 0, 100000);
    EXPECT_TRUE(nodes) << nodes.error().message();
    return nodes ? *nodes : std::vector<Node>{};
  }
  std::vector<models::ChainNode> Rows() {
    std::vector<models::ChainNode> rows;
    // Reads the table directly, not through the chain manager and its node cache, so the checks
    // see what the assessor really stored.
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(
          rows, models::List<models::ChainNode>(s, {.where = "\"chain_id\" = ?",
                                                   .args = {models::Value{chain_id_}},
                                                   .order_by = "\"sequence\" ASC"}));
      return OK();
    }));
    return rows;
  }
  // Compression calls as the brain makes them, while a build says so; the number of calls.
  int CompressUntilUnderTrigger(const BuildOptions& options, int max_calls) {
    int calls = 0;
    while (calls < max_calls) {
      // Read again on each pass, because the previous call replaced nodes with summaries.
      std::vector<Node> visible = Visible();
      if (!builder_->Build(visible, options).compression_needed) break;
      CompressResult r = compressor_->CompressIfNeeded(Context::Background(), chain_id_, visible,
                                                       options);
      EXPECT_TRUE(r.status) << r.status.error().message();
      ++calls;
      // A call that folds nothing would leave the next pass with the same input, so stop here.
      // That call is still included in the returned count.
      if (!r.compressed) break;
    }
    return calls;
  }

  // Declaration order matters here: members are destroyed in reverse, and the objects that hold
  // raw pointers to others, such as the compressor and the assessor, come after what they point
  // to.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  llm::testing::MapSettings gateway_settings_;
  std::unique_ptr<llm::LLMManager> gateway_;
  std::unique_ptr<GatewayCompleter> completer_;
  std::unique_ptr<ChainManager> chains_;
  std::unique_ptr<CompressorChainStore> view_;
  std::unique_ptr<ContextBuilder> builder_;
  DefaultSettings settings_;
  std::unique_ptr<ContextCompressor> compressor_;
  std::unique_ptr<ImportanceAssessor> assessor_;
  // Set by the test body once the chain exists; the read helpers and the compression loop above
  // depend on it.
  std::string chain_id_;
};

TEST_P(ChainCompressionTest, LongChainIsFoldedInRoundsUnderTheTrigger) {
  const Context ctx = Context::Background();
  auto chain = chains_->CreateChain(ctx, {.is_main = true, .purpose = "main"});
  ASSERT_TRUE(chain) << chain.error().message();
  chain_id_ = chain->id;
  for (int i = 1; i <= kNodes; ++i) {
    auto node = chains_->AppendNode(ctx, NodeRequest(chain_id_, i));
    ASSERT_TRUE(node) << node.error().message();
    // The later checks use the step number and the sequence interchangeably, so a mismatch ends
    // the test at once.
    ASSERT_EQ(node->sequence, i);
  }

  // A window whose trigger is about a third of the chain's context: one compression call (8
  // rounds of 3 spans) cannot get there, so the chain is folded over several calls.
  BuildOptions options;
  options.system_prompt = "你是一个长期运行的智能体。";
  options.final_user_context = "请继续。";
  const int64_t initial = builder_->Build(Visible(), options).total_tokens;
  // Solves the trigger formula for the window size. With a ratio of 0.75, say, and 90,000 initial
  // tokens, this gives 90,000 / 3 / 0.75 = 40,000 plus the reserve, and the trigger below comes
  // back as 30,000.
  options.window_size =
      static_cast<int64_t>(static_cast<double>(initial) / 3 / kDefaultTriggerRatio) +
      kDefaultReserveForOutput;
  // Computed from the finished window size instead of initial / 3, because the casts to integer
  // can drop a fraction.
  const int64_t trigger = static_cast<int64_t>(
      static_cast<double>(options.window_size - kDefaultReserveForOutput) * kDefaultTriggerRatio);
  ASSERT_TRUE(builder_->Build(Visible(), options).compression_needed);

  // First call: every node is important (0.9), so the spans are taken from the oldest nodes.
  fake_->SetDefault({.text = std::string(kSummaryText)});
  CompressResult first = compressor_->CompressIfNeeded(ctx, chain_id_, Visible(), options);
  ASSERT_TRUE(first.status) << first.status.error().message();
  ASSERT_TRUE(first.compressed);
  // The context must still be too large here, or the compression after the assessment would have
  // nothing to do.
  ASSERT_TRUE(builder_->Build(Visible(), options).compression_needed);
  // Also the index in the request log at which the assessment requests begin.
  const size_t first_call_requests = fake_->RequestCount();
  EXPECT_EQ(first_call_requests, 8u * 3u);  // every round planned the parallel limit of spans

  // The assessor: its model scores a block of later nodes low and the rest high.
  json scores = json::array();
  // One reply lists all 2,000 sequences, so it can serve every batch. It therefore also scores
  // nodes that are already folded, which must have no effect on them.
  for (int64_t seq = 1; seq <= kNodes; ++seq) {
    scores.push_back({{"seq", seq}, {"importance", seq >= kLowFirst && seq <= kLowLast ? 0.1 : 0.95}});
  }
  // The array sits between two lines of prose, so the assessor has to pick it out of the reply.
  fake_->SetDefault({.text = "评估结果如下：\n" + scores.dump() + "\n以上。"});
  const std::vector<Node> before_assessment = Visible();
  const auto unassessed = std::count_if(before_assessment.begin(), before_assessment.end(),
                                        [](const Node& n) { return n.node_type != "summary"; });
  auto assessed = assessor_->AssessChain(
      ctx, chain_id_, [](const Context&, std::string_view key, const json& fallback) -> json {
        if (key == "brain.importance_assessment_cooldown_minutes") return 0;
        if (key == "brain.importance_assessment_batch_size") return 100;
        // 40 batches of 100 leave room for 4,000 nodes, more than the chain holds, so the cap
        // cannot cut the assessment short.
        if (key == "brain.importance_assessment_max_batches") return 40;
        return fallback;
      });
  ASSERT_TRUE(assessed) << assessed.error().message();
  EXPECT_EQ(*assessed, unassessed);
  const size_t assessment_requests = fake_->RequestCount() - first_call_requests;
  // Rounds up to whole batches: 1,040 nodes, for example, need (1,040 + 99) / 100 = 11 requests.
  EXPECT_EQ(assessment_requests, static_cast<size_t>((unassessed + 99) / 100));
  for (const models::ChainNode& row : Rows()) {
    SCOPED_TRACE(row.sequence);
    if (row.is_compressed || row.node_type == "summary") {
      EXPECT_FALSE(row.assessed_at.has_value());
      continue;
    }
    ASSERT_TRUE(row.assessed_at.has_value());
    EXPECT_DOUBLE_EQ(row.importance_score,
                     row.sequence >= kLowFirst && row.sequence <= kLowLast ? 0.1 : 0.95);
  }

  // The next plan uses the scores: its first round folds the low block (besides summaries,
  // which are of low importance themselves), where without them it would take the oldest nodes.
  fake_->SetDefault({.text = std::string(kSummaryText)});
  // The fake model must be back on the summary text by now, otherwise the score list would be
  // stored as the summary.
  const int calls = CompressUntilUnderTrigger(options, 10);
  EXPECT_GE(calls, 1);
  const std::vector<fakes::RecordedRequest> requests = fake_->Requests();
  const size_t second_start = first_call_requests + assessment_requests;
  // Guards the indexing below, which takes the first three requests after the assessment as the
  // three parallel spans of round one. Their order among themselves does not matter.
  ASSERT_GE(requests.size(), second_start + 3);
  size_t low_lines = 0;
  for (size_t i = second_start; i < second_start + 3; ++i) {
    for (const auto& [seq, type] : PromptLines(PromptOf(requests[i]))) {
      if (type == "summary") continue;
      EXPECT_TRUE(seq >= kLowFirst && seq <= kLowLast) << "round 1 folded seq " << seq;
      ++low_lines;
    }
  }
  // Summary lines are skipped above, so without this minimum a round that folded only summaries
  // would pass unnoticed.
  EXPECT_GE(low_lines, static_cast<size_t>(kMaxSummaryLines));

  // Under the trigger now.
  const std::vector<Node> visible = Visible();
  const ContextWindow final_window = builder_->Build(visible, options);
  EXPECT_FALSE(final_window.compression_needed);
  EXPECT_LE(final_window.total_tokens, trigger);

  // Sequences stay 1..N with no gap or repeat, although summaries of one round were appended
  // at the same time.
  const std::vector<Node> raw = Raw();
  // These pointers, and those in the maps below, point into raw, which is const and outlives them.
  std::vector<const Node*> summaries;
  std::map<std::string, const Node*> by_id;
  for (size_t i = 0; i < raw.size(); ++i) {
    ASSERT_EQ(raw[i].sequence, static_cast<int64_t>(i + 1));
    by_id[raw[i].id] = &raw[i];
    if (raw[i].node_type == "summary") summaries.push_back(&raw[i]);
  }
  ASSERT_EQ(raw.size(), static_cast<size_t>(kNodes) + summaries.size());

  // Each summary: the model's text, importance by what it folded, and a span that is exactly
  // the logical extent of the nodes marked compressed by it.
  std::map<std::string, std::vector<const Node*>> folded;
  for (const Node& n : raw) {
    if (n.is_compressed) {
      ASSERT_TRUE(n.compressed_by.has_value()) << n.sequence;
      ASSERT_TRUE(by_id.count(*n.compressed_by)) << n.sequence;
      folded[*n.compressed_by].push_back(&n);
    }
  }
  bool summary_of_summaries = false;
  for (const Node* s : summaries) {
    SCOPED_TRACE(s->sequence);
    EXPECT_EQ(s->role, "system");
    EXPECT_EQ(s->content.value("summary", ""), kSummaryText);
    // Looking up a summary that folded nothing creates an empty list, which the next assertion
    // then catches.
    const auto& members = folded[s->id];
    ASSERT_FALSE(members.empty());
    // Counts direct members only: a summary of 40 nodes folded together with 3 plain nodes gives
    // 4, not 43.
    EXPECT_EQ(s->content.value("span_node_count", int64_t{0}),
              static_cast<int64_t>(members.size()));
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    bool has_summary = false;
    for (const Node* m : members) {
      // A folded summary counts by the range it stands for, not by its own place in the chain: one
      // stored at sequence 2001 for nodes 1 to 40 contributes 1 and 40.
      auto [start, end] = m->node_type == "summary" ? ExtractSpan(*m)
                                                      : std::pair{m->sequence, m->sequence};
      lo = std::min(lo, start);
      hi = std::max(hi, end);
      has_summary = has_summary || m->node_type == "summary";
      EXPECT_LT(m->sequence, s->sequence);  // only older nodes are folded
    }
    EXPECT_EQ(s->content.value("span_start_sequence", int64_t{0}), lo);
    EXPECT_EQ(s->content.value("span_end_sequence", int64_t{0}), hi);
    EXPECT_DOUBLE_EQ(s->importance_score,
                     has_summary ? kSummaryOfSummariesImportance : kSummaryImportance);
    summary_of_summaries = summary_of_summaries || has_summary;
  }
  // Makes sure that the case of a summary folded into another summary really occurred in this run.
  EXPECT_TRUE(summary_of_summaries);

  // What is shown: every original node once, by itself or inside exactly one visible summary's
  // span, and each visible summary at its span's start, in order.
  std::vector<int> cover(kNodes + 1, 0);
  for (const ProjectedNode& p : ProjectVisibleNodes(visible)) {
    for (int64_t seq = p.logical_start; seq <= p.logical_end; ++seq) {
      // Checked before the value is used as an index. The vector has one extra slot so that
      // sequences index it directly, and slot 0 stays unused.
      ASSERT_TRUE(seq >= 1 && seq <= kNodes) << seq;
      ++cover[static_cast<size_t>(seq)];
    }
  }
  // A count of 0 means a node was lost from view, and 2 means it is shown twice.
  for (int seq = 1; seq <= kNodes; ++seq) EXPECT_EQ(cover[static_cast<size_t>(seq)], 1) << seq;
  const std::string& user = *final_window.messages.back().TextContent();
  int64_t last_seq = 0;
  size_t shown_summaries = 0;
  for (size_t p = user.find("<node seq=\""); p != std::string::npos;
       p = user.find("<node seq=\"", p + 1)) {
    // The offset 11 skips the search text itself, and the conversion stops at the closing quote.
    const int64_t seq = std::stoll(user.substr(p + 11));
    EXPECT_GT(seq, last_seq);
    last_seq = seq;
    // The compared text includes the closing quote, so a longer type name that merely begins with
    // summary does not match.
    if (user.compare(user.find("type=\"", p) + 6, 8, "summary\"") == 0) {
      ++shown_summaries;
      const size_t span = user.find("<summary_span seq_start=\"", p);
      ASSERT_NE(span, std::string::npos);
      EXPECT_EQ(std::stoll(user.substr(span + 25)), seq);
    }
  }
  EXPECT_EQ(shown_summaries, static_cast<size_t>(std::count_if(
                                 visible.begin(), visible.end(),
                                 [](const Node& n) { return n.node_type == "summary"; })));

  // What the summariser was shown: one call per summary, every folded node in a line of the
  // call that folded it (a summary under the start of its span), the fixed temperature.
  size_t compression_calls = 0;
  std::set<std::pair<int64_t, std::string>> shown;
  for (const fakes::RecordedRequest& r : requests) {
    const std::string prompt = PromptOf(r);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. Any request that is not a compression call must then be an assessment.
    if (prompt.rfind(kCompressionPrompt, 0) != 0) {
      EXPECT_EQ(prompt.rfind(kAssessmentPromptHead, 0), 0u);
      EXPECT_DOUBLE_EQ(r.json.value("temperature", 0.0), kAssessmentTemperature);
      continue;
    }
    ++compression_calls;
    EXPECT_DOUBLE_EQ(r.json.value("temperature", 0.0), kCompressionTemperature);
    EXPECT_EQ(r.json.value("model", ""), "model-chain");
    EXPECT_EQ(prompt.find("...(truncated)..."), std::string::npos);
    for (auto& line : PromptLines(prompt)) shown.insert(line);
  }
  // Equality also rules out repeated requests and replies that never became a summary.
  EXPECT_EQ(compression_calls, summaries.size());
  for (const auto& [summary_id, members] : folded) {
    for (const Node* m : members) {
      // The type is part of the key because a summary shares its start with an original node: a
      // summary of nodes 1 to 40 is looked up as (1, "summary"), while node 1 itself is (1,
      // "thinking").
      const int64_t seq = m->node_type == "summary" ? ExtractSpan(*m).first : m->sequence;
      EXPECT_TRUE(shown.count({seq, m->node_type})) << "never shown: seq " << seq;
    }
  }
}

// Runs the whole scenario once per database engine, each time with a new database and a new fake
// server from SetUp.
INSTANTIATE_TEST_SUITE_P(Engines, ChainCompressionTest,
                         ::testing::ValuesIn(db::testing::Engines()),
                         [](const ::testing::TestParamInfo<db::Engine>& info) {
                           return db::testing::EngineName(info);
                         });

}  // namespace
}  // namespace mavrel::context
