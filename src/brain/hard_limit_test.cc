// Hard truncation of a think's context over a chain of 3,000 nodes in the chain store on SQLite.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/brain/brain.h"
#include "src/context/chain_store.h"
#include "src/context/context_builder.h"
#include "src/db/testing.h"
#include "src/models/chain.h"
#include "src/models/rows.h"

namespace mavrel::brain {
namespace {

constexpr int kNodes = 3000;
constexpr int kProtected = 5;  // the default of "brain.compression_protected_recent"

class HardLimitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = db::testing::OpenTemp(db::Engine::kSQLite).release();
    ASSERT_NE(db_, nullptr);
    chains_ = context::NewChainManager(db_, nullptr).release();
    auto main = chains_->CreateChain(Context::Background(), {.is_main = true});
    ASSERT_TRUE(main) << main.error().message();
    chain_id_ = new std::string(main->id);
    for (int i = 0; i < kNodes; ++i) {
      bool perception = i % 2 == 0;
      ASSERT_TRUE(chains_->AppendNode(
          Context::Background(),
          {.chain_id = *chain_id_,
           .node_type = perception ? "perception" : "thinking",
           .role = perception ? "user" : "assistant",
           .content = {{"text", fmt::format("第{}条：今天的天气不错，我们聊聊别的话题吧。", i)}}}));
    }
  }
  static void TearDownTestSuite() {
    delete chain_id_;
    delete chains_;
    delete db_;
  }

  // Each case starts from the whole chain visible again.
  void SetUp() override {
    ASSERT_TRUE(db_->With([](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(int64_t n,
                              models::UpdateColumns(s, models::ChainNode::Schema().table(),
                                                    {{"is_compressed", models::Value{false}},
                                                     {"compressed_by", models::Value{}}},
                                                    models::Query{}));
      (void)n;
      return OK();
    }));
    auto all = chains_->GetVisibleNodes(Context::Background(), *chain_id_, 0, kNodes + 1);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), static_cast<size_t>(kNodes));
    nodes_ = *all;
    id_ = *chain_id_;
    builder_ = context::NewContextBuilder(4096);
    brain_ = std::make_unique<Brain>(BrainOptions{.chains = chains_, .builder = builder_.get()});
  }

  context::BuildOptions Options(int64_t window) const {
    context::BuildOptions o;
    o.system_prompt = "系统提示";
    o.final_user_context = "输出要求";
    o.window_size = window;
    o.tool_result_limit = 3000;
    o.tool_error_limit = 400;
    o.perception_limit = 100000;
    return o;
  }

  static int64_t Limit(int64_t window) {
    return static_cast<int64_t>(static_cast<double>(window) * 0.95);
  }

  // The ids the chain store holds compressed on this case's chain.
  std::vector<std::string> MarkedIDs(const std::vector<context::Node>& of) {
    std::vector<std::string> out;
    for (const auto& n : of) {
      auto stored = chains_->GetNode(Context::Background(), n.id);
      if (stored && stored->is_compressed) out.push_back(n.id);
    }
    return out;
  }

  static inline db::Database* db_ = nullptr;
  static inline context::ChainManager* chains_ = nullptr;
  static inline std::string* chain_id_ = nullptr;
  std::string id_;
  std::vector<context::Node> nodes_;
  std::unique_ptr<context::ContextBuilder> builder_;
  std::unique_ptr<Brain> brain_;
};

// Every message of this chain has been seen and has no chat to answer, so all is settled: the
// tool work (here the thinking nodes) goes first, oldest first, then the messages, never the
// protected newest nodes, and no more than the window needs; a window that fits is unchanged.
TEST_F(HardLimitTest, DropsSettledNodesWorkFirstUntilTheWindowFits) {
  const int64_t whole = builder_->Build(nodes_, Options(1 << 30)).total_tokens;
  struct Case {
    std::string name;
    int64_t window;
    bool messages_go_too;  // the thinking nodes alone are not enough
    bool protected_stop;
  };
  const std::vector<Case> cases = {
      {"thinking nodes are enough", whole * 2 / 3, false, false},
      {"then the oldest messages", whole / 20, true, false},
      {"protected_nodes_alone_too_large", 200, true, true},
      {"fits", whole * 2, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetUp();
    const auto opts = Options(tc.window);
    auto full = builder_->Build(nodes_, opts);
    auto out = brain_->TEST_HardLimitContext(Context::Background(), full, nodes_, id_, opts);
    if (full.total_tokens <= Limit(tc.window)) {
      EXPECT_EQ(out.total_tokens, full.total_tokens);
      EXPECT_TRUE(MarkedIDs(nodes_).empty());
      continue;
    }
    std::vector<bool> marked(nodes_.size());
    std::vector<context::Node> rest;
    size_t thinking_dropped = 0, messages_dropped = 0;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      auto s = chains_->GetNode(Context::Background(), nodes_[i].id);
      ASSERT_TRUE(s);
      marked[i] = s->is_compressed;
      if (!marked[i]) rest.push_back(nodes_[i]);
      (nodes_[i].node_type == "thinking" ? thinking_dropped : messages_dropped) += marked[i];
    }
    for (size_t i = nodes_.size() - kProtected; i < nodes_.size(); ++i) EXPECT_FALSE(marked[i]);
    // Within each kind, the oldest go first.
    for (const char* type : {"thinking", "perception"}) {
      bool kept_one = false;
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].node_type != type) continue;
        if (!marked[i]) kept_one = true;
        EXPECT_FALSE(kept_one && marked[i]) << type << " " << i;
      }
    }
    auto want = builder_->Build(rest, opts);
    EXPECT_EQ(out.total_tokens, want.total_tokens);
    ASSERT_EQ(out.messages.size(), want.messages.size());
    for (size_t i = 0; i < out.messages.size(); ++i) {
      EXPECT_EQ(*out.messages[i].TextContent(), *want.messages[i].TextContent());
    }
    EXPECT_GT(thinking_dropped, 0u);
    EXPECT_EQ(messages_dropped > 0, tc.messages_go_too);
    if (tc.messages_go_too) {
      // Every thinking node outside the protected tail went before the first message.
      EXPECT_GE(thinking_dropped, static_cast<size_t>(kNodes / 2 - kProtected));
    }
    if (tc.protected_stop) {
      EXPECT_EQ(rest.size(), static_cast<size_t>(kProtected));
      EXPECT_GT(out.total_tokens, Limit(tc.window));
    } else {
      EXPECT_LE(out.total_tokens, Limit(tc.window));
    }
  }
}

// Messages that wait for their answer are never dropped: with only they left, the newest of
// them wait in the chain, untouched, for later thinks, and the request says how many and from
// which chats; the oldest are shown.
TEST_F(HardLimitTest, WaitingMessagesAreHeldBackNeverDropped) {
  auto chain = chains_->CreateChain(Context::Background(), {});
  ASSERT_TRUE(chain);
  std::vector<context::Node> nodes;
  for (int i = 0; i < 200; ++i) {
    auto n = chains_->AppendNode(
        Context::Background(),
        {.chain_id = chain->id,
         .node_type = i % 4 == 3 ? "tool_result" : "perception",
         .role = "user",
         .content = {{"platform", "tg"},
                     {"chat_id", fmt::format("c{}", i % 2)},
                     {"text", fmt::format("等待{}：今天的天气不错，我们聊聊别的话题吧。", i)}}});
    ASSERT_TRUE(n);
    nodes.push_back(*n);
  }
  const int64_t whole = builder_->Build(nodes, Options(1 << 30)).total_tokens;
  const auto opts = Options(whole / 3);
  auto out = brain_->TEST_HardLimitContext(Context::Background(), builder_->Build(nodes, opts),
                                           nodes, chain->id, opts);
  size_t marked_messages = 0, marked_results = 0;
  for (const auto& n : nodes) {
    auto s = chains_->GetNode(Context::Background(), n.id);
    ASSERT_TRUE(s);
    (n.node_type == "perception" ? marked_messages : marked_results) += s->is_compressed;
  }
  EXPECT_EQ(marked_messages, 0u);
  EXPECT_GT(marked_results, 0u);
  EXPECT_LE(out.total_tokens, Limit(whole / 3));
  const std::string text = *out.messages.back().TextContent();
  EXPECT_NE(text.find("等待0："), std::string::npos);    // the oldest is shown
  EXPECT_EQ(text.find("等待198："), std::string::npos);  // the newest waits
  EXPECT_NE(text.find("条消息在等待回复"), std::string::npos);
  EXPECT_NE(text.find("tg/c0"), std::string::npos);
  EXPECT_NE(text.find("tg/c1"), std::string::npos);
  auto owed = chains_->Owed(Context::Background(), chain->id);
  ASSERT_TRUE(owed);
  EXPECT_EQ(owed->waiting.size(), 150u);
}

// A think whose context has ended (pre-emption, stop) gives up the truncation: nothing is
// marked, and the think itself ends with the cancellation instead of sending.
TEST_F(HardLimitTest, CancelledContextEndsTheTruncation) {
  const int64_t whole = builder_->Build(nodes_, Options(1 << 30)).total_tokens;
  const auto opts = Options(whole / 20);
  auto full = builder_->Build(nodes_, opts);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto out = brain_->TEST_HardLimitContext(ctx, full, nodes_, id_, opts);
  EXPECT_EQ(out.total_tokens, full.total_tokens);
  EXPECT_TRUE(MarkedIDs({nodes_.begin(), nodes_.begin() + 100}).empty());
}

// Answers with a fixed text or an error and notes whether the request showed the oldest node.
class RecordingModel final : public ThinkModel {
 public:
  RecordingModel(int64_t window, bool fail) : window_(window), fail_(fail) {}
  Result<llm::ModelResponse> Complete(const Context&, std::string_view,
                                      const std::vector<llm::ModelMessage>& messages,
                                      const std::vector<llm::CallOption>&) override {
    ++calls;
    for (const auto& m : messages) {
      if (m.TextContent() && m.TextContent()->find("第0条") != std::string::npos) shown_oldest = true;
    }
    if (fail_) return Fail("model unavailable");
    llm::ModelResponse r;
    r.content = "好的。";
    r.finish_reason = "stop";
    return r;
  }
  int64_t ContextWindowForPurpose(const Context&, std::string_view, int64_t) override {
    return window_;
  }
  Status LinkLatestCallLog(const Context&, std::string_view, std::string_view,
                           std::string_view) override {
    return OK();
  }
  int calls = 0;
  bool shown_oldest = false;

 private:
  int64_t window_;
  bool fail_;
};

// A think over the hard limit asks the model without the dropped nodes and has them marked,
// whether the call succeeded or failed.
TEST_F(HardLimitTest, ThinkMarksTheDroppedNodesWhateverTheAnswer) {
  const int64_t whole = builder_->Build(nodes_, Options(1 << 30)).total_tokens;
  // The answered call comes last: its thinking node lengthens the shared chain.
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "failed call" : "answered call");
    SetUp();
    RecordingModel model(whole / 3, fail);
    Brain brain(BrainOptions{.llm = &model, .chains = chains_, .builder = builder_.get()});
    auto chain = chains_->GetChain(Context::Background(), id_);
    ASSERT_TRUE(chain);
    (void)brain.TEST_ThinkStep(Context::Background(), *chain);
    ASSERT_EQ(model.calls, 1);
    EXPECT_FALSE(model.shown_oldest);
    const auto marked = MarkedIDs({nodes_.begin(), nodes_.begin() + 100});
    EXPECT_EQ(marked.size(), 100u);
    EXPECT_TRUE(MarkedIDs({nodes_.end() - kProtected, nodes_.end()}).empty());
  }
}

}  // namespace
}  // namespace mavrel::brain
