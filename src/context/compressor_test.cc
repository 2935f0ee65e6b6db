/*
 * Checks how old chain nodes are chosen, summarised and folded, first on hand-made node lists,
 * then end to end on a real chain store in a temporary SQLite database. The pure planning
 * functions are driven by tables of importances and expected runs or spans. The end-to-end tests
 * append nodes through the chain manager, call the compressor with a small context window so that
 * folding is needed, and read the raw chain back to see what was folded and into what. Model and
 * settings are fakes, and a wrapper round the store counts reads and injects failures. Several
 * tests plan the spans themselves first, which predicts what the first round will ask for and so
 * which sequence to make fail.
 */
#include "src/context/compressor.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "src/context/chain_store.h"
#include "src/context/sanitize.h"
#include "src/db/testing.h"

namespace mavrel::context {
namespace {

using nlohmann::json;

// Settings held in memory. GetBool ignores its key, so `enabled` answers each boolean setting
// alike; GetInt returns the caller's fallback for a key missing from `ints`.
class FakeSettings : public CompressorSettings {
 public:
  // The transparent comparator lets GetInt look up a string_view without building a string. Tests
  // overwrite entries before calling the compressor; nothing here is locked.
  std::map<std::string, int64_t, std::less<>> ints = {
      {"brain.compression_min_nodes", 10},       {"brain.max_compression_rounds", 8},
      {"brain.compression_protected_recent", 5}, {"brain.compression_max_span_nodes", 40},
      {"brain.compression_min_span_nodes", 4},   {"brain.compression_max_parallel_spans", 3}};
  bool enabled = true;

  bool GetBool(const Context&, std::string_view, bool) override { return enabled; }
  int64_t GetInt(const Context&, std::string_view key, int64_t fallback) override {
    auto it = ints.find(key);
    return it == ints.end() ? fallback : it->second;
  }
};

// Answers each prompt with a short summary naming the sequences it was shown; can fail, return
// nothing or throw for prompts that show a chosen sequence.
class FakeCompleter : public Completer {
 public:
  // Guards `prompts` and `options`, since the spans of one round are summarised in parallel tasks.
  // The other fields are set before the call and only read during it.
  std::mutex mu;
  std::vector<std::string> prompts;
  std::vector<std::vector<llm::CallOption>> options;
  std::string reply_override;  // used when not empty-marked
  bool empty_reply = false;
  std::set<int64_t> fail_when_shown;
  std::set<int64_t> throw_when_shown;
  std::function<void()> on_call;  // run at every call, before the answer

  // Recovers the sequences from the "[seq=N type=" labels in prompt order. FindAndConsume moves
  // `in` past each match, so the loop ends when no label is left. A folded summary shows up under
  // its logical start, not its own sequence.
  static std::vector<int64_t> ShownSeqs(const std::string& prompt) {
    std::vector<int64_t> seqs;
    re2::StringPiece in(prompt);
    int64_t seq = 0;
    static const re2::RE2 kLine(R"(\[seq=(-?\d+) type=)");
    while (re2::RE2::FindAndConsume(&in, kLine, &seq)) seqs.push_back(seq);
    return seqs;
  }

  Result<llm::ModelResponse> Complete(const Context&, std::string_view purpose,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>& opts) override {
    EXPECT_EQ(purpose, "context_compression");
    EXPECT_EQ(messages.size(), 1u);
    // Copied out of the message because the sequences are parsed from it and it is recorded for
    // the test to read afterwards.
    const std::string prompt = *messages.at(0).TextContent();
    std::vector<int64_t> seqs = ShownSeqs(prompt);
    {
      // The prompt is recorded before any failure is decided, so the recorded count includes calls
      // that fail or throw. The lock is released before `on_call`, which keeps the hook from
      // running under it.
      std::lock_guard lock(mu);
      prompts.push_back(prompt);
      options.push_back(opts);
    }
    if (on_call) on_call();
    // One chosen sequence anywhere in the prompt is enough to fail the whole call. If a sequence
    // is in both sets, the throw wins.
    for (int64_t s : seqs) {
      if (throw_when_shown.count(s)) throw std::runtime_error("model exploded");
      if (fail_when_shown.count(s)) return Fail(Errorf("model down"));
    }
    llm::ModelResponse r;
    // With `empty_reply` the call still succeeds but its content stays unset, which is a different
    // path from a model error. Otherwise the text carries the node count and the first and last
    // shown sequence, e.g. 31, 1 and 31, and the long-chain test uses that text to match a summary
    // to its prompt.
    if (!empty_reply) {
      r.content = fmt::format("我处理了 {} 个节点（{} 到 {}）", seqs.size(),
                              seqs.empty() ? 0 : seqs.front(), seqs.empty() ? 0 : seqs.back());
    }
    return r;
  }
};

// The chain store with counted reads and injectable failures.
class CountingStore : public CompressorChainStore {
 public:
  // Only calls through this wrapper are counted or failed. The fixture's own reads go straight to
  // the chain manager, so they do not disturb `reads`.
  explicit CountingStore(ChainManager* chains) : inner_(ChainStoreView(chains)) {}
  std::atomic<int> reads{0};
  std::atomic<bool> fail_reads{false};
  // Number of reads that succeed before the rest fail; a negative value turns this off.
  std::atomic<int> fail_reads_after{-1};
  std::atomic<bool> fail_marks{false};
  std::set<int64_t> fail_append_for_start;  // span start sequences

  Result<std::vector<Node>> GetVisibleNodes(const Context& ctx, const std::string& chain_id,
                                            int64_t after_seq, int limit) override {
    // `n` is the count before this read, so the first read has n = 0. With fail_reads_after = 1 it
    // passes, and the second, with n = 1, fails.
    int n = reads++;
    if (fail_reads || (fail_reads_after >= 0 && n >= fail_reads_after)) {
      return Fail(Errorf("disk on fire"));
    }
    return inner_->GetVisibleNodes(ctx, chain_id, after_seq, limit);
  }
  Result<Node> AppendNode(const Context& ctx, const AppendNodeRequest& req) override {
    // Only summary nodes are inspected, and `at` throws if one lacks its span start, so a summary
    // must carry that field. The set is filled before compression starts because parallel spans
    // may read it at once.
    if (req.node_type == "summary" &&
        fail_append_for_start.count(req.content.at("span_start_sequence").get<int64_t>())) {
      return Fail(Errorf("append refused"));
    }
    return inner_->AppendNode(ctx, req);
  }
  Status MarkNodesCompressed(const Context& ctx, const std::string& chain_id,
                             const std::vector<std::string>& node_ids,
                             const std::string& summary_node_id) override {
    if (fail_marks) return Fail(Errorf("mark refused"));
    return inner_->MarkNodesCompressed(ctx, chain_id, node_ids, summary_node_id);
  }
  Result<OwedSnapshot> Owed(const Context& ctx, const std::string& chain_id) override {
    return inner_->Owed(ctx, chain_id);
  }

 private:
  std::unique_ptr<CompressorChainStore> inner_;
};

// Builds an ordinary projected node whose logical bounds both equal its sequence. The id is "n"
// plus the sequence, which is how the waiting sets in the tables name a node: "n5" is sequence 5.
ProjectedNode Candidate(int64_t seq, double importance, std::string type = "thinking",
                        json content = json{{"text", "x"}}) {
  ProjectedNode p;
  p.node.id = fmt::format("n{}", seq);
  p.node.sequence = seq;
  p.node.node_type = std::move(type);
  p.node.role = "assistant";
  p.node.content = std::move(content);
  p.node.importance_score = importance;
  p.logical_start = p.logical_end = seq;
  return p;
}

// Importance 0.1 is well under the low limit of 0.68, so when this node stays out of a run it is
// for being a barrier and not for its importance.
ProjectedNode Barrier(int64_t seq) {
  return Candidate(seq, 0.1, "system", json{{"event_type", "chain_initialized"}});
}

// Sequences start at 1 while run positions start at 0: the node at position 0 has sequence 1.
std::vector<ProjectedNode> Candidates(const std::vector<double>& importances) {
  std::vector<ProjectedNode> out;
  for (size_t i = 0; i < importances.size(); ++i) {
    out.push_back(Candidate(static_cast<int64_t>(i + 1), importances[i]));
  }
  return out;
}

TEST(MergedLowPriorityRunsTest, Table) {
  struct Case {
    std::string name;
    std::vector<double> importances;
    std::vector<IndexRun> want;
  };
  // Two low nodes join across a gap only if the gap is at most 3 nodes and the average over the
  // whole run stays within 0.72. Three nodes of 0.9 between two of 0.5 give 3.7 / 5 = 0.74, so
  // they stay apart on the average. Four of 0.9 between two of 0.1 give 3.8 / 6 = 0.63, so there
  // the gap length alone separates them.
  const std::vector<Case> cases = {
      {"gap 1 average 0.63", {0.5, 0.9, 0.5}, {{0, 2}}},
      {"gap 2 average 0.7", {0.5, 0.9, 0.9, 0.5}, {{0, 3}}},
      {"gap 3 average 0.74", {0.5, 0.9, 0.9, 0.9, 0.5}, {{0, 0}, {4, 4}}},
      {"gap 4", {0.1, 0.9, 0.9, 0.9, 0.9, 0.1}, {{0, 0}, {5, 5}}},
      {"boundary 0.68 is low", {0.68, 0.68}, {{0, 1}}},
      {"nothing low", {0.9, 0.7}, {}},
      {"trailing high not included", {0.5, 0.5, 0.9}, {{0, 1}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergedLowPriorityRuns(Candidates(c.importances)), c.want) << c.name;
  }
  // Without the barrier these would merge: the gap is 1 and the average is about 0.37. The
  // expected result is two runs of one node each, with position 1 in neither.
  std::vector<ProjectedNode> barred = {Candidate(1, 0.5), Barrier(2), Candidate(3, 0.5)};
  EXPECT_EQ(MergedLowPriorityRuns(barred), (std::vector<IndexRun>{{0, 0}, {2, 2}}));
}

std::vector<size_t> SpanSizes(const std::vector<PlannedSpan>& spans) {
  std::vector<size_t> out;
  for (const auto& s : spans) out.push_back(s.nodes.size());
  return out;
}

TEST(PlanSpansTest, Table) {
  struct Case {
    std::string name;
    std::vector<ProjectedNode> projected;
    PlanSettings settings;
    std::vector<size_t> want_sizes;
    std::vector<int64_t> want_starts;
    std::set<std::string> waiting;
  };
  // The last 5 of the 105 nodes are the protected tail, which leaves 100 candidates. Three spans
  // of 31 reach sequence 93, and the limit of three parallel spans leaves 94 to 100 for a later
  // round.
  std::vector<ProjectedNode> hundred_low = Candidates(std::vector<double>(105, 0.3));
  // The low run has 2 nodes, fewer than the minimum of 4, and little text, so it is not folded by
  // itself. The fallback then takes all 8 candidates from sequence 1, whatever their importance.
  std::vector<ProjectedNode> two_low = Candidates({0.3, 0.3, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9});
  // Five extra nodes fill the protected tail, so that the nodes under test are all candidates. The
  // later lists do the same.
  for (int i = 0; i < 5; ++i) two_low.push_back(Candidate(100 + i, 0.9));
  std::vector<ProjectedNode> big_pair = Candidates({0.9, 0.3, 0.3, 0.9});
  const std::string long_text(4000, 'w');
  // Makes the low pair at sequences 2 and 3 exceed the small-span token limit, so it is worth
  // folding although it has only 2 nodes.
  for (auto& p : big_pair) p.node.content = json{{"text", long_text + " " + long_text}};
  for (int i = 0; i < 5; ++i) big_pair.push_back(Candidate(100 + i, 0.9));
  // Low nodes on both sides of a barrier at 5: a run that ignored it would give one span from 1 to
  // 9 instead of two spans of 4.
  std::vector<ProjectedNode> barred = Candidates({0.3, 0.3, 0.3, 0.3});
  barred.push_back(Barrier(5));
  for (int64_t s = 6; s <= 9; ++s) barred.push_back(Candidate(s, 0.3));
  for (int i = 0; i < 5; ++i) barred.push_back(Candidate(100 + i, 0.9));
  // Perceptions at 2 and 5 inside low runs; a think has seen through 4.
  std::vector<ProjectedNode> waiting = Candidates({0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3});
  // Importance 0.7 is just above the low limit, so these two are bridged as gaps. With nothing
  // waiting, the nine nodes average 3.5 / 9 = 0.39 and form one span.
  for (int64_t seq : {2, 5})
    waiting[static_cast<size_t>(seq - 1)] = Candidate(seq, 0.7, "perception");
  for (int i = 0; i < 5; ++i) waiting.push_back(Candidate(100 + i, 0.9));

  // Cases that leave out the last field have no waiting perceptions. When both n2 and n5 wait, the
  // pieces before them are sequence 1 alone and the pair 3 and 4, all under the minimum of 4, so
  // only 6 to 9 is folded.
  const std::vector<Case> cases = {
      {"only protected nodes", Candidates({0.1, 0.1, 0.1, 0.1, 0.1}), {5, 40, 4, 3}, {}, {}},
      {"long low run cut at the summariser's limit, parallel 3",
       hundred_low,
       {5, 31, 4, 3},
       {31, 31, 31},
       {1, 32, 63}},
      {"registered maximum 18", hundred_low, {5, 18, 4, 3}, {18, 18, 18}, {1, 19, 37}},
      {"short low run left to the fallback", two_low, {5, 31, 4, 3}, {8}, {1}},
      {"short run large in tokens", big_pair, {5, 31, 4, 1}, {2}, {2}},
      {"no span crosses a barrier", barred, {5, 31, 4, 3}, {4, 4}, {1, 6}},
      {"no perception waits: one run over both", waiting, {5, 31, 4, 3}, {9}, {1}},
      {"a waiting perception bars the run; the other is folded",
       waiting,
       {5, 31, 4, 3},
       {4, 4},
       {1, 6},
       {"n5"}},
      {"both wait: only the run past both", waiting, {5, 31, 4, 3}, {4}, {6}, {"n2", "n5"}},
  };
  for (const auto& c : cases) {
    std::vector<PlannedSpan> spans = PlanSpans(c.projected, c.settings, c.waiting);
    EXPECT_EQ(SpanSizes(spans), c.want_sizes) << c.name;
    std::vector<int64_t> starts;
    for (const auto& s : spans) starts.push_back(s.start_seq);
    EXPECT_EQ(starts, c.want_starts) << c.name;
    // Applied to each case whatever sizes it expects, so a new row is also checked for barriers
    // and waiting perceptions.
    for (const auto& s : spans) {
      for (const auto& n : s.nodes) {
        EXPECT_FALSE(IsBarrier(n)) << c.name;
        EXPECT_EQ(c.waiting.count(n.id), 0u) << c.name << " folds " << n.sequence;
      }
    }
  }
}

// The summary stands for 1 to 40 while the last ordinary node in the span is 4. The end must be
// the largest logical end, 40; taking it from the last node would lose 5 to 40 from the new
// summary's bounds.
TEST(PlanSpansTest, SummaryInsideSpanWidensIt) {
  std::vector<ProjectedNode> projected = Candidates({0.3, 0.3, 0.3, 0.3});
  ProjectedNode summary = Candidate(1, 0.6, "summary", json{{"summary", "s"}});
  summary.logical_start = 1;
  summary.logical_end = 40;
  summary.is_summary = true;
  projected.insert(projected.begin(), summary);
  for (int i = 0; i < 5; ++i) projected.push_back(Candidate(100 + i, 0.9));
  std::vector<PlannedSpan> spans = PlanSpans(projected, {5, 31, 4, 3});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start_seq, 1);
  EXPECT_EQ(spans[0].end_seq, 40);
  EXPECT_EQ(spans[0].nodes.size(), 5u);
}

// Compares the prompt character for character, including the escaping of "<" and the rewriting of
// a tool result's "output" as "result". Any change to the prompt or to node rendering has to be
// matched here.
TEST(SummaryPromptTest, WholeText) {
  std::vector<Node> nodes;
  for (const auto& p : {Candidate(3, 0.5, "thinking", json{{"text", "a<b"}}),
                        Candidate(4, 0.5, "tool_result", json{{"output", "ok"}})}) {
    nodes.push_back(p.node);
  }
  EXPECT_EQ(SummaryPrompt(nodes),
            "请用第一人称（\"我\"）简要总结以下思维链片段的关键信息。\n\n"
            "要求：\n"
            "1. 保留：用户指令、关键决策、文件路径、命令、错误信息、任务状态变更\n"
            "2. 省略：冗余描述、重复信息、格式化噪声\n"
            "3. 输出不超过 500 字，直接输出总结文本，不要额外解释\n\n"
            "[seq=3 type=thinking] a&lt;b\n"
            "[seq=4 type=tool_result] {\"result\":\"ok\"}\n");

  // One node over the limit of 31 drops the last node and adds the truncation marker; exactly 31
  // nodes must not show the marker.
  std::vector<Node> many;
  for (int i = 1; i <= 32; ++i) many.push_back(Candidate(i, 0.5).node);
  std::string prompt = SummaryPrompt(many);
  EXPECT_EQ(FakeCompleter::ShownSeqs(prompt).size(), 31u);
  EXPECT_TRUE(prompt.ends_with("[seq=31 type=thinking] x\n...(truncated)...\n"));
  many.pop_back();
  EXPECT_FALSE(SummaryPrompt(many).ends_with("...(truncated)...\n"));
}

class CompressorTest : public ::testing::Test {
 protected:
  // Each test gets its own database and one empty main chain. The store wraps the chain manager
  // and the compressor points at the store, so they are created in this order.
  void SetUp() override {
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    ASSERT_NE(database_, nullptr);
    chains_ = NewChainManager(database_.get(), NewInProcessNodeCache());
    auto chain = chains_->CreateChain(ctx_, {.is_main = true});
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    chain_id_ = chain->id;
    store_ = std::make_unique<CountingStore>(chains_.get());
    compressor_ = std::make_unique<ContextCompressor>(store_.get(), &builder_, &llm_, &settings_);
  }

  // Appends n nodes of rotating types with importances from a fixed seed.
  void AppendNodes(int n, uint32_t seed = 1) {
    // A fixed seed makes text and importances repeat from run to run. Importances range from 0.1
    // to just under 0.9, so roughly 72 percent fall at or under 0.68 and low runs are frequent.
    std::mt19937 rng(seed);
    const std::vector<std::string> types = {"perception", "thinking", "tool_call", "tool_result",
                                            "system"};
    for (int i = 0; i < n; ++i) {
      const std::string& type = types[static_cast<size_t>(i) % types.size()];
      AppendNodeRequest req;
      req.chain_id = chain_id_;
      req.node_type = type;
      req.role = type == "perception" ? "user" : "assistant";
      std::string text = fmt::format("第 {} 步：读取文件 /srv/data/{}.txt 并检查结果", i, rng() % 1000);
      req.content = type == "tool_call"   ? json{{"tool_name", "read_file"}, {"arguments", {{"p", text}}}}
                    : type == "tool_result" ? json{{"output", text}, {"success", true}}
                                          : json{{"text", text}, {"content", text}};
      req.importance_score = 0.1 + 0.8 * static_cast<double>(rng() % 1000) / 1000.0;
      ASSERT_TRUE(chains_->AppendNode(ctx_, req).has_value());
    }
  }

  // Reads past the counting wrapper, with a limit far above the longest chain used here, so that
  // no node is cut off. Raw does the same but also returns folded nodes.
  std::vector<Node> Visible() {
    auto v = chains_->GetVisibleNodes(ctx_, chain_id_, 0, 10000);
    EXPECT_TRUE(v.has_value());
    return v.value_or(std::vector<Node>{});
  }
  std::vector<Node> Raw() {
    auto v = chains_->GetRawNodes(ctx_, chain_id_, 0, 100000);
    EXPECT_TRUE(v.has_value());
    return v.value_or(std::vector<Node>{});
  }

  // The builder keeps 4096 tokens back from the window, so a window of 500 or less makes
  // compression needed for any chain used with it here.
  BuildOptions Tight(int64_t window) {
    BuildOptions o;
    o.window_size = window;
    return o;
  }

  // Members are destroyed in reverse order. The compressor holds pointers to the store, builder,
  // model and settings, the store points to the chain manager, and that to the database, so each
  // must be declared before its user.
  Context ctx_ = Context::Background();
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<ChainManager> chains_;
  std::string chain_id_;
  std::unique_ptr<CountingStore> store_;
  ContextBuilder builder_{4096};
  FakeCompleter llm_;
  FakeSettings settings_;
  std::unique_ptr<ContextCompressor> compressor_;
};

TEST_F(CompressorTest, DoesNothingWhenOffOrTooFewOrNotNeeded) {
  AppendNodes(20);
  std::vector<Node> nodes = Visible();

  // The three stages stop at successive checks. Switched off and a list of nine nodes, below the
  // minimum of 10, both end before the store is read. Default options get as far as one read, then
  // find the context small enough, so the model is not asked.
  settings_.enabled = false;
  CompressResult r = compressor_->CompressIfNeeded(ctx_, chain_id_, nodes, Tight(100));
  EXPECT_FALSE(r.compressed);
  EXPECT_EQ(store_->reads, 0);

  settings_.enabled = true;
  std::vector<Node> nine(nodes.begin(), nodes.begin() + 9);
  r = compressor_->CompressIfNeeded(ctx_, chain_id_, nine, Tight(100));
  EXPECT_FALSE(r.compressed);
  EXPECT_EQ(store_->reads, 0);

  r = compressor_->CompressIfNeeded(ctx_, chain_id_, nodes, {});
  EXPECT_FALSE(r.compressed);
  EXPECT_TRUE(r.status.has_value());
  EXPECT_EQ(store_->reads, 1);
  EXPECT_TRUE(llm_.prompts.empty());
}

TEST_F(CompressorTest, LongChainIsCompressedInRoundsUntilUnderTrigger) {
  AppendNodes(2000);
  // A round folds at most 3 spans of 31 nodes, 93 in all, so the usual 8 rounds could fold no more
  // than 744 of the 2000 nodes.
  settings_.ints["brain.max_compression_rounds"] = 200;
  const BuildOptions options = Tight(12000);  // usable 7904, trigger 5532
  ASSERT_TRUE(builder_.Build(Visible(), options).compression_needed);

  CompressResult r = compressor_->CompressIfNeeded(ctx_, chain_id_, Visible(), options);
  ASSERT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_TRUE(r.compressed);
  EXPECT_FALSE(builder_.Build(Visible(), options).compression_needed);

  // Every summary has its own sequence, its span covers exactly what it folded, and the model
  // was shown every node it folded.
  std::vector<Node> raw = Raw();
  // Points into `raw`, which must therefore stay unchanged for the rest of the test.
  std::map<std::string, const Node*> by_id;
  std::set<int64_t> seqs;
  for (const Node& n : raw) {
    by_id[n.id] = &n;
    EXPECT_TRUE(seqs.insert(n.sequence).second) << n.sequence;
  }
  std::map<std::string, std::vector<const Node*>> folded;
  for (const Node& n : raw) {
    if (n.is_compressed) {
      ASSERT_TRUE(n.compressed_by.has_value());
      folded[*n.compressed_by].push_back(&n);
    }
  }
  ASSERT_FALSE(folded.empty());
  std::map<std::string, std::vector<int64_t>> shown;  // summary text -> shown sequences
  for (const auto& p : llm_.prompts) {
    auto s = FakeCompleter::ShownSeqs(p);
    shown[fmt::format("我处理了 {} 个节点（{} 到 {}）", s.size(), s.front(), s.back())] = s;
  }
  int summaries_of_summaries = 0;
  for (const auto& [summary_id, nodes] : folded) {
    const Node& summary = *by_id.at(summary_id);
    EXPECT_EQ(summary.node_type, "summary");
    EXPECT_EQ(summary.role, "system");
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    bool has_summary = false;
    std::vector<int64_t> want_shown;
    for (const Node* n : nodes) {
      // An ordinary node covers just its own sequence. A folded summary covers its recorded span,
      // since its own sequence only says when it was appended.
      auto [s, e] = n->node_type == "summary" ? ExtractSpan(*n) : std::pair{n->sequence, n->sequence};
      lo = std::min(lo, s);
      hi = std::max(hi, e);
      has_summary |= n->node_type == "summary";
      want_shown.push_back(s);
    }
    // Both lists are sorted because nodes were collected in raw chain order, where a summary comes
    // after the nodes it replaced, while the prompt lists it at its logical start.
    std::sort(want_shown.begin(), want_shown.end());
    EXPECT_EQ(summary.content.at("span_start_sequence").get<double>(), lo);
    EXPECT_EQ(summary.content.at("span_end_sequence").get<double>(), hi);
    EXPECT_EQ(summary.content.at("span_node_count").get<double>(), nodes.size());
    EXPECT_DOUBLE_EQ(summary.importance_score, has_summary ? 0.75 : 0.6);
    summaries_of_summaries += has_summary;
    auto it = shown.find(summary.content.at("summary").get<std::string>());
    ASSERT_NE(it, shown.end());
    std::vector<int64_t> got_shown = it->second;
    std::sort(got_shown.begin(), got_shown.end());
    EXPECT_EQ(got_shown, want_shown);
  }
  // Guards the checks above: without a summary folded into another summary, the 0.75 importance
  // and the widened bounds would go untested.
  EXPECT_GT(summaries_of_summaries, 0);
  for (const auto& opts : llm_.options) {
    EXPECT_EQ(llm::ApplyCallOptions(opts).temperature, 0.3);
  }

  // The visible chain shows each summary at its span: spans of visible summaries do not overlap
  // and no visible ordinary node lies inside one.
  std::vector<ProjectedNode> projected = ProjectVisibleNodes(Visible());
  // The strict comparison covers both claims: after a summary of 1 to 31, the next shown node must
  // start at 32 or later.
  for (size_t i = 1; i < projected.size(); ++i) {
    EXPECT_GT(projected[i].logical_start, projected[i - 1].logical_end);
  }
}

// Answers without text fold nothing, and the spans are not asked again in later rounds: the
// plan would be the same.
TEST_F(CompressorTest, EmptyReplyFoldsNothing) {
  AppendNodes(40);
  llm_.empty_reply = true;
  settings_.ints["brain.max_compression_rounds"] = 20;
  const size_t planned =
      PlanSpans(ProjectVisibleNodes(Visible()), compressor_->ReadPlanSettings(ctx_)).size();
  // Without this, zero planned spans would match zero prompts and the test would pass without
  // asking the model. Repeated asking over the 20 rounds would show as a multiple of `planned`.
  ASSERT_GT(planned, 0u);
  CompressResult r = compressor_->CompressIfNeeded(ctx_, chain_id_, Visible(), Tight(500));
  EXPECT_FALSE(r.compressed);
  EXPECT_EQ(llm_.prompts.size(), planned);
  for (const Node& n : Raw()) {
    EXPECT_FALSE(n.is_compressed);
    EXPECT_NE(n.node_type, "summary");
  }
}

TEST_F(CompressorTest, FailedSpansAreSkippedOthersSucceed) {
  AppendNodes(100);
  // A single round keeps the plan computed below valid: a second round could fold the failed
  // spans' nodes differently and upset the counts.
  settings_.ints["brain.max_compression_rounds"] = 1;
  std::vector<PlannedSpan> plan =
      PlanSpans(ProjectVisibleNodes(Visible()), compressor_->ReadPlanSettings(ctx_));
  ASSERT_EQ(plan.size(), 3u);
  // One span's model call fails, one span's model call throws, the third succeeds.
  llm_.fail_when_shown.insert(plan[0].nodes.front().sequence);
  llm_.throw_when_shown.insert(plan[1].nodes.front().sequence);
  CompressResult r = compressor_->CompressIfNeeded(ctx_, chain_id_, Visible(), Tight(500));
  EXPECT_TRUE(r.compressed);
  int summaries = 0, compressed = 0;
  for (const Node& n : Raw()) {
    summaries += n.node_type == "summary";
    compressed += n.is_compressed;
  }
  EXPECT_EQ(summaries, 1);
  // Equality with the third span's size shows that neither failed span had any node marked.
  EXPECT_EQ(compressed, static_cast<int>(plan[2].nodes.size()));
}

TEST_F(CompressorTest, AppendAndMarkFailures) {
  AppendNodes(60);
  settings_.ints["brain.max_compression_rounds"] = 1;
  std::vector<PlannedSpan> plan =
      PlanSpans(ProjectVisibleNodes(Visible()), compressor_->ReadPlanSettings(ctx_));
  // Refuses the summary of each planned span, so nothing may be marked: a node is marked only with
  // the id of a summary already stored.
  for (const auto& s : plan) store_->fail_append_for_start.insert(s.start_seq);
  EXPECT_FALSE(compressor_->CompressIfNeeded(ctx_, chain_id_, Visible(), Tight(500)).compressed);
  for (const Node& n : Raw()) EXPECT_NE(n.node_type, "summary");

  // A failed mark leaves the summary beside the still-visible nodes.
  store_->fail_append_for_start.clear();
  store_->fail_marks = true;
  EXPECT_FALSE(compressor_->CompressIfNeeded(ctx_, chain_id_, Visible(), Tight(500)).compressed);
  int summaries = 0;
  for (const Node& n : Raw()) {
    summaries += n.node_type == "summary";
    EXPECT_FALSE(n.is_compressed);
  }
  // The first call changed nothing, so the second plans the same spans and stores one summary for
  // each. A stored summary alone does not count as compressed; the nodes must also be marked.
  EXPECT_EQ(summaries, static_cast<int>(plan.size()));
}

TEST_F(CompressorTest, ReadFailureIsReturnedWithEarlierResult) {
  AppendNodes(100);
  settings_.ints["brain.max_compression_rounds"] = 5;
  store_->fail_reads_after = 1;  // the first round reads, the second fails
  CompressResult r = compressor_->CompressIfNeeded(ctx_, chain_id_, Visible(), Tight(500));
  // The first round's success must survive the later error, so a caller has to look at both fields
  // and not treat an error as "nothing changed".
  EXPECT_TRUE(r.compressed);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "disk on fire");
}

// A compression cancelled while its first round's summaries are written (the runtime stopping
// during a long chain's first think) ends after that round instead of reading and measuring the
// chain round after round.
TEST_F(CompressorTest, ACancelledCompressionEndsAfterItsRound) {
  AppendNodes(100);
  settings_.ints["brain.max_compression_rounds"] = 200;
  auto [ctx, cancel] = WithCancel(ctx_);
  // The hook may run once per span, up to three times and from parallel tasks, so whatever is set
  // here must bear repeated calls. Only `ctx` is cancelled; the fixture's `ctx_` still works for
  // reading the chain.
  llm_.on_call = cancel;
  CompressResult r = compressor_->CompressIfNeeded(ctx, chain_id_, Visible(), Tight(500));
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(r.status.error().Is(kCanceled)) << r.status.error().message();
  EXPECT_EQ(store_->reads, 1);
  // An upper bound and not an exact count, since a span may see the cancellation before it asks
  // the model.
  EXPECT_LE(llm_.prompts.size(), 3u);  // one round of at most three spans
}

TEST_F(CompressorTest, ProtectedTailAndBarriersStay) {
  AppendNodes(30);
  AppendNodeRequest barrier{.chain_id = chain_id_, .node_type = "system", .role = "system",
                            .content = json{{"event_type", "chain_initialized"}},
                            .metadata = nullptr, .importance_score = 0.1};
  ASSERT_TRUE(chains_->AppendNode(ctx_, barrier).has_value());
  AppendNodes(30, 2);
  settings_.ints["brain.max_compression_rounds"] = 50;
  compressor_->CompressIfNeeded(ctx_, chain_id_, Visible(), Tight(200));
  std::vector<Node> raw = Raw();
  int64_t last_seq = 0;
  for (const Node& n : raw) {
    // Summaries are left out because they are appended after the ordinary nodes and would push the
    // tail too far. With 61 ordinary nodes the last sequence is 61, so 57 to 61 must remain.
    if (n.node_type != "summary") last_seq = std::max(last_seq, n.sequence);
  }
  for (const Node& n : raw) {
    if (IsBarrier(n)) {
      EXPECT_FALSE(n.is_compressed);
      continue;
    }
    if (n.node_type != "summary" && n.sequence > last_seq - 5) {
      EXPECT_FALSE(n.is_compressed);
    }
  }
  // No summary covers the barrier's sequence.
  for (const Node& n : raw) {
    if (n.node_type != "summary") continue;
    auto [s, e] = ExtractSpan(n);
    // The barrier is the 31st node appended. A summary spanning, say, 20 to 40 would hide it in
    // the logical order even if the barrier itself was never marked.
    EXPECT_FALSE(s <= 31 && 31 <= e) << s << "-" << e;
  }
}

}  // namespace
}  // namespace mavrel::context

namespace mavrel::context {
namespace {

// Perceptions no completed think has seen stay shown however much compression is needed, and
// whatever their importance; once a think has seen them they may be folded like any node.
TEST_F(CompressorTest, WaitingPerceptionsAreNeverFolded) {
  AppendNodes(40);
  std::vector<std::string> waiting;
  // Their importance of 0.2 makes these prime candidates for folding. The protected tail covers
  // only the last 5, so the other 25 stay visible only because they are waiting.
  for (int i = 0; i < 30; ++i) {
    auto n = chains_->AppendNode(ctx_, {.chain_id = chain_id_,
                                        .node_type = "perception",
                                        .role = "user",
                                        .content = {{"text", fmt::format("第 {} 条消息", i)}},
                                        .importance_score = 0.2});
    ASSERT_TRUE(n.has_value());
    waiting.push_back(n->id);
  }
  settings_.ints["brain.max_compression_rounds"] = 20;
  // Reads the chain afresh on each call, so the same lambda serves before and after the second
  // compression.
  auto folded = [&] {
    std::set<std::string> out;
    for (const Node& n : Raw()) {
      if (n.is_compressed) out.insert(n.id);
    }
    return out;
  };
  CompressResult r = compressor_->CompressIfNeeded(ctx_, chain_id_, Visible(), Tight(500));
  EXPECT_TRUE(r.compressed);
  for (const auto& id : waiting) EXPECT_EQ(folded().count(id), 0u) << id;

  // A think that saw them all: now they are old nodes like the others.
  const int64_t last = Visible().back().sequence;
  ASSERT_TRUE(chains_->AppendNode(ctx_, {.chain_id = chain_id_,
                                         .node_type = "thinking",
                                         .content = {{"text", "都看到了"}},
                                         .metadata = {{kSeenSequenceKey, last}},
                                         .importance_score = 0.3}));
  r = compressor_->CompressIfNeeded(ctx_, chain_id_, Visible(), Tight(500));
  EXPECT_TRUE(r.compressed);
  size_t now_folded = 0;
  for (const auto& id : waiting) now_folded += folded().count(id);
  // Asks for some and not all 30, because the newest perceptions still sit in the protected tail
  // next to the appended think.
  EXPECT_GT(now_folded, 0u);
}

}  // namespace
}  // namespace mavrel::context
