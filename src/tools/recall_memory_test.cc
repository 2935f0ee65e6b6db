// recall_memory on the real memory facade and chain store, with the real gateway and recall
// summariser over the fake model server.
#include "src/tools/recall_memory.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/context/chain_store.h"
#include "src/db/testing.h"
#include "src/memory/memory_system.h"
#include "src/memory/model_test_support.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::tools {
namespace {

using memory::testing::UnitAt;
using nlohmann::json;

// The base fixture and the vector store both take this dimension, so the two cannot drift apart.
constexpr int kDim = 2;

// Wires a RecallMemoryTool to a real memory system and chain manager, while the model's replies
// and the embeddings are scripted per test. Remember fills the episodic store, Run calls the tool,
// and gateway_->Chats() then shows whether the model was asked and with what.
class RecallMemoryToolTest : public memory::testing::EngineFixture<kDim> {
 protected:
  void SetUp() override {
    // Must come first: the steps below use the base's database_ and settings_.
    EngineFixture::SetUp();
    gateway_ = std::make_unique<memory::testing::GatewayWithFake>(database_.get());
    ASSERT_NE(gateway_->fake, nullptr);
    auto store = std::make_shared<vectorstore::InProcessVectorStore>(kDim);
    ASSERT_TRUE(store->Connect(ctx_));
    auto mem = memory::MemorySystem::New(ctx_, database_.get(), gateway_->gateway.get(),
                                         settings_->manager.get(), store,
                                         std::make_shared<memory::OpenAIEmbeddingService>(settings_->manager.get()));
    ASSERT_TRUE(mem);
    memory_ = std::move(*mem);
    chains_ = context::NewChainManager(database_.get(), nullptr);
    reader_ = ChainNodeReaderOf(chains_.get());
    config::Manager* cfg = settings_->manager.get();
    // The tool is given raw pointers to memory_ and reader_, and the lambda captures one to the
    // settings manager, so the tool must not outlive any of them.
    tool_ = std::make_unique<RecallMemoryTool>(
        memory_.get(), reader_.get(),
        [cfg](const Context& c, std::string_view key, const json& def) { return cfg->Get(c, key, def); });
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, so memory_ may still be null
    // here.
    if (memory_) (void)memory_->Close();
  }

  // A stored memory whose vector is the query's, so that every such memory is recalled.
  void Remember(const std::string& content, const std::string& query) {
    endpoint_->fake->SetEmbedding(content, UnitAt(1.0));
    endpoint_->fake->SetEmbedding(query, UnitAt(1.0));
    auto b = memory_->Backends();
    // A failed ASSERT only leaves Remember; the calling test goes on.
    ASSERT_TRUE(b->Episodic->Store(ctx_, content, "", "", 0.9, {}, std::nullopt));
    b->Episodic->TEST_WaitForBumps();
  }

  // Uses EXPECT because ASSERT needs a function returning void, and hands back an empty ToolResult
  // when there is none to dereference. A refusal by the tool does not count as out.error: it
  // arrives as a result with success false.
  ToolResult Run(const json& args, const ToolContext& tc = {}) {
    auto out = tool_->Execute(ctx_, args, tc);
    EXPECT_FALSE(out.error.has_value());
    EXPECT_TRUE(out.result.has_value());
    memory_->Backends()->Episodic->TEST_WaitForBumps();
    return out.result ? *out.result : ToolResult{};
  }

  // Each object is declared after those it points to. Members are destroyed in reverse, so tool_
  // goes first and gateway_ last.
  std::unique_ptr<memory::testing::GatewayWithFake> gateway_;
  std::unique_ptr<memory::MemorySystem> memory_;
  std::unique_ptr<context::ChainManager> chains_;
  std::unique_ptr<ChainNodeReader> reader_;
  std::unique_ptr<RecallMemoryTool> tool_;
};

TEST_P(RecallMemoryToolTest, RefusesABlankQueryAndAMissingMemorySystem) {
  ToolResult r = Run({{"query", "   "}});
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "query 参数不能为空");
  // Executed directly because Run is tied to tool_. With all three dependencies null, the tool has
  // to answer before it touches the reader or the config function.
  RecallMemoryTool bare(nullptr, nullptr, nullptr);
  auto out = bare.Execute(ctx_, {{"query", "x"}}, {});
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->error, "memory system unavailable");
}

TEST_P(RecallMemoryToolTest, SummarisesHitsWithTheNearbyChainNodes) {
  Remember("the user likes green tea", "green tea");
  auto chain = chains_->CreateChain(ctx_, {.purpose = "work"});
  ASSERT_TRUE(chain);
  ASSERT_TRUE(chains_->AppendNode(ctx_, {.chain_id = chain->id, .node_type = "thinking",
                                        .content = {{"text", "what does the user drink?"}}}));
  // This node's id is passed as node_id below, and it marks the end of the context: of the three
  // nodes appended, the later one must stay out, which gives a count of 2.
  auto call = chains_->AppendNode(ctx_, {.chain_id = chain->id, .node_type = "tool_call",
                                         .content = {{"tool_name", "recall_memory"},
                                                     {"args", {{"query", "green tea"}}}}});
  ASSERT_TRUE(call);
  ASSERT_TRUE(chains_->AppendNode(ctx_, {.chain_id = chain->id, .node_type = "thinking",
                                        .content = {{"text", "after the call"}}}));
  gateway_->fake->Enqueue({.text = "The user likes green tea [E1]."});

  // No result_mode is passed, so this also pins llm_summary as the default. The padded query has
  // to come back trimmed, in the form under which Remember registered its embedding.
  ToolResult r = Run({{"query", " green tea "}}, {.chain_id = chain->id, .node_id = call->id});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "The user likes green tea [E1].");
  EXPECT_EQ(r.data["result_mode"], "llm_summary");
  EXPECT_EQ(r.data["result_mode_effective"], "llm_summary");
  EXPECT_EQ(r.data["query"], "green tea");
  const json& s = r.data["summary"];
  EXPECT_EQ(s["generated"], true);
  EXPECT_EQ(s["requested"], true);
  EXPECT_EQ(s["fallback"], false);
  EXPECT_EQ(s["model_id"], "model-memory");
  EXPECT_EQ(s["nearby_chain_nodes"], 2);  // up to the call itself
  EXPECT_TRUE(s["usage"].is_object());
  // A generated summary leaves these fields out, whereas the empty, pruned and fallback results in
  // the tests below carry memory_ids.
  for (const char* key : {"time_range", "reference_counts", "memory_ids", "node_ids"}) {
    EXPECT_FALSE(r.data.contains(key)) << key;
  }

  auto chats = gateway_->Chats();
  ASSERT_EQ(chats.size(), 1u);
  json payload = memory::testing::UserPayload(chats[0]);
  const json& nearby = payload["nearby_chain_nodes"];
  ASSERT_EQ(nearby.size(), 2u) << payload.dump();
  EXPECT_EQ(nearby[0]["text"], "[thinking] what does the user drink?");
  // The arguments object is flattened to map[key:value] text for the model.
  EXPECT_EQ(nearby[1]["text"], "[tool_call] recall_memory map[query:green tea]");
  EXPECT_EQ(nearby[1]["node_type"], "tool_call");
  EXPECT_EQ(nearby[1]["sequence"], call->sequence);
}

TEST_P(RecallMemoryToolTest, NothingFoundSkipsTheSummary) {
  // Nothing was remembered, so even an explicit llm_summary must stop before the model is asked.
  // The id lists are then present as empty arrays, not null or absent.
  ToolResult r = Run({{"query", "nothing stored"}, {"result_mode", "llm_summary"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, "(未检索到相关记忆)");
  EXPECT_EQ(r.data["summary"]["skipped"], "no_references");
  EXPECT_EQ(r.data["result_mode_effective"], "empty");
  EXPECT_EQ(r.data["memory_ids"], json::array());
  EXPECT_EQ(r.data["node_ids"], json::array());
  EXPECT_TRUE(gateway_->Chats().empty());
}

TEST_P(RecallMemoryToolTest, PrunedListsTwelveHitsCutOnCharacterBoundaries) {
  // Raised above 13 so that recall returns every stored memory and the limit of twelve can only
  // come from the listing.
  settings_->Set("brain.recall.episodic_top_k", 20);
  // 1 + 100 three-byte characters: the 240-byte cut falls inside the 80th character.
  std::string long_text = "a";
  for (int i = 0; i < 100; ++i) long_text += "中";
  std::vector<std::string> stored;
  for (int i = 0; i < 13; ++i) {
    // The remainder keeps the prefix at one byte, so each text is cut at the same place: digit, a
    // and 79 characters make 239 bytes, and the 80th would end at 242. A prefix of 10 would make
    // exactly 240 and split nothing. Entries 10 to 12 repeat the texts of 0 to 2, yet 13 ids are
    // expected, so equal texts count separately.
    stored.push_back(std::to_string(i % 10) + long_text);
    Remember(stored.back(), "tea");
  }
  // The capitalised mode, the scope nobody and the end time of bare digits are not refused; they
  // are reported as hybrid, self and null, while the valid start time is kept.
  ToolResult r = Run({{"query", "tea"}, {"result_mode", "pruned"}, {"mode", "Episodic"},
                      {"scope", "nobody"}, {"start_time", "2025-03-01T08:05:09Z"}, {"end_time", "1735689600"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.data["mode"], "hybrid");
  EXPECT_EQ(r.data["scope"], "self");
  EXPECT_EQ(r.data["result_mode_effective"], "pruned");
  EXPECT_EQ(r.data["time_range"], (json{{"start", "2025-03-01T08:05:09Z"}, {"end", nullptr}}));
  EXPECT_EQ(r.data["reference_counts"]["episodic"], 13);
  EXPECT_EQ(r.data["memory_ids"].size(), 13u);
  std::vector<std::string> lines;
  std::string rest = r.output;
  // Takes off one line per newline; the remainder is pushed afterwards because the output has no
  // final newline. A trailing one would add an empty line and break the count of 13.
  for (size_t p; (p = rest.find('\n')) != std::string::npos; rest.erase(0, p + 1)) lines.push_back(rest.substr(0, p));
  lines.push_back(rest);
  ASSERT_EQ(lines.size(), 13u) << r.output;  // the title and twelve hits
  EXPECT_EQ(lines[0], "[情景记忆]");
  std::string cut = long_text.substr(0, 1 + 79 * 3);  // 239 bytes: the whole 79th character
  for (size_t i = 1; i < lines.size(); ++i) {
    // Two bytes for the leading dash and space, 239 of text and three for the dots: 244 in all.
    EXPECT_EQ(lines[i].size(), 2u + 239 + 3) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(cut.substr(1) + "...")) << lines[i];
  }
  EXPECT_TRUE(gateway_->Chats().empty());
}

TEST_P(RecallMemoryToolTest, FailingModelFallsBackToThePrunedList) {
  Remember("the user likes green tea", "green tea");
  // Set as the default reply, not queued once, so a repeated request would fail as well.
  gateway_->fake->SetDefault({.status = 500});
  ToolResult r = Run({{"query", "green tea"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.output, "[情景记忆]\n- the user likes green tea");
  EXPECT_EQ(r.data["result_mode"], "llm_summary");
  // result_mode keeps what was asked for and the effective mode tells what was delivered. The call
  // still succeeds, since the list can stand in for the summary.
  EXPECT_EQ(r.data["result_mode_effective"], "pruned_fallback");
  EXPECT_EQ(r.data["summary"]["fallback"], true);
  EXPECT_EQ(r.data["summary"]["generated"], false);
  EXPECT_TRUE(r.data["summary"]["error"].get<std::string>().starts_with("recall summary LLM call: "))
      << r.data["summary"]["error"];
  EXPECT_EQ(r.data["memory_ids"].size(), 1u);
}

TEST_P(RecallMemoryToolTest, CategoryFiltersTheCognitionNodes) {
  auto b = memory_->Backends();
  for (const auto& [type, title] : std::vector<std::pair<std::string, std::string>>{
           {"preference", "green tea"}, {"fact", "tea grows in hills"}, {"preference", "tea at dawn"}}) {
    // The titles and the query share one vector, so all three nodes are recalled and only the
    // category can tell them apart.
    endpoint_->fake->SetEmbedding(title, UnitAt(1.0));
    ASSERT_TRUE(b->Cognition->Add(ctx_, type, title, title + " content", std::nullopt));
  }
  endpoint_->fake->SetEmbedding("tea", UnitAt(1.0));
  // Expected count and id list size per category. Padding is ignored, so " fact " finds its one
  // node. For absent the count drops to 0 but all 3 ids are still returned, so the two numbers
  // must be checked separately.
  struct Case {
    const char* category;
    int nodes;
    int node_ids;
  } cases[] = {{"", 3, 3}, {"preference", 2, 2}, {" fact ", 1, 1}, {"absent", 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    ToolResult r = Run({{"query", "tea"}, {"mode", "cognition"}, {"result_mode", "pruned"},
                        {"category", c.category}});
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.data["reference_counts"]["cognition_nodes"], c.nodes);
    EXPECT_EQ(r.data["node_ids"].size(), static_cast<size_t>(c.node_ids));
    EXPECT_TRUE(r.output.starts_with("[认知]\n")) << r.output;  // the lines are never filtered
  }
}

// Pins which content field supplies the text: a blank summary gives way to content, and a null
// output to error. name and arguments work like the tool_name and args used above, a number is
// printed as text, and an empty object leaves the tag with its trailing space.
TEST(ChainNodeLineTest, Table) {
  struct Case {
    const char* type;
    json content;
    const char* want;
  } cases[] = {
      {"summary", {{"summary", "  "}, {"content", "sum"}}, "[summary] sum"},
      {"thinking", {{"text", "t"}}, "[thinking] t"},
      {"tool_call", {{"name", "shell"}, {"arguments", {{"cmd", "ls"}, {"n", 2}}}}, "[tool_call] shell map[cmd:ls n:2]"},
      {"tool_result", {{"tool_name", "shell"}, {"output", nullptr}, {"error", "boom"}}, "[tool_result] shell boom"},
      {"perception", {{"message", 12}}, "[perception] 12"},
      {"transmission", {{"text", "hi"}}, "[transmission] hi"},
      {"note", {{"message", "m"}}, "[note] m"},
      {"thinking", json::object(), "[thinking] "},
  };
  for (const Case& c : cases) {
    // Only the type and content are set, so the line must not depend on other node fields.
    context::Node n{.node_type = c.type, .content = c.content};
    EXPECT_EQ(ChainNodeLine(n), c.want) << c.type;
  }
}

// Runs each TEST_P above once per database engine, with the engine's name as suffix;
// ChainNodeLineTest is a plain TEST and runs once.
INSTANTIATE_TEST_SUITE_P(Engines, RecallMemoryToolTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::tools
