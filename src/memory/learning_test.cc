/*
 * Checks how chains of learning nodes become episodic memories and cognition nodes, from the text
 * helpers up to stored rows. The first tests call pure functions and need no fixture. The rest use
 * a fixture that joins a learning engine to a database, an in-process vector store, a simulated
 * clock and a fake chat model that replays queued answers. Such a test queues an answer, passes
 * nodes to the engine, then reads back the request body, the rows and the per-chain cursors. An
 * answer has to be queued before the call that consumes it, and the fixture tests run once per
 * database engine.
 */
#include "src/memory/learning.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/json.h"
#include "src/base/uuid.h"
#include "src/db/testing.h"
#include "src/memory/memory_test_support.h"
#include "src/memory/model_test_support.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"

namespace mavrel::memory {
namespace {

using ::testing::HasSubstr;
using vectorstore::InProcessVectorStore;

// The fixture and the vector store are both sized by this constant, so embeddings and index agree.
// Two dimensions are enough to put one unit vector at a chosen cosine to another, as (s, sqrt(1 -
// s*s)) does against (1, 0).
constexpr int kLearningDim = 2;

using testing::UnitAt;

// Builds a user-side node. The content is free-form JSON because the tests vary the keys that
// carry the message and the user's identity. Ids are fresh on each call, so a test identifies
// nodes by the sequence it passes in.
LearningNode Perception(int64_t seq, nlohmann::json content) {
  return LearningNode{.id = NewUUID(), .sequence = seq, .node_type = "perception", .role = "user",
                      .content = std::move(content), .created_at = "2025-01-01T00:00:00Z"};
}
// Builds an assistant-side node with its text under the "text" key. It carries no user
// information, which the tests use to get memories without an owner.
LearningNode Thinking(int64_t seq, std::string text) {
  return LearningNode{.id = NewUUID(), .sequence = seq, .node_type = "thinking", .role = "assistant",
                      .content = {{"text", std::move(text)}}, .created_at = "2025-01-01T00:00:01Z"};
}

// Pure helpers: the view, the node rendering and the lenient readers.
TEST(LearningView, CountAndByteBudgets) {
  std::vector<LearningNode> nodes;
  // Each node renders to 11 prefix bytes plus 600 letters, 611 in all, so the 800-byte text limit
  // below cuts nothing and only the count limit of 40 is at work.
  for (int i = 1; i <= 100; ++i) nodes.push_back(Thinking(i, std::string(600, 'a')));
  auto last40 = CompactLearningViewBudget(nodes, 800, 40, 0);
  ASSERT_EQ(last40.size(), 40u);
  // The count limit keeps the newest nodes in ascending order: 100 - 40 + 1 = 61 comes first. The
  // byte budget of 0 in this call means no limit, just as the count of 0 does in the next one.
  EXPECT_EQ(last40[0]["sequence"], 61);
  EXPECT_EQ(last40[39]["sequence"], 100);

  // 480-byte texts under a 1000-byte budget: two whole, the third cut to 40 bytes, then stop.
  auto budget = CompactLearningViewBudget(nodes, 480, 0, 1000);
  // The budget is spent on cut texts: 480 + 480 = 960 leaves 40 bytes for the third, and nothing
  // remains for a fourth.
  ASSERT_EQ(budget.size(), 3u);
  EXPECT_EQ(budget[0]["text"].get<std::string>().size(), 480u);
  EXPECT_EQ(budget[1]["text"].get<std::string>().size(), 480u);
  EXPECT_EQ(budget[2]["text"].get<std::string>().size(), 40u);
  // The "[thinking] " label counts toward the text limit, so a 480-byte text holds 11 bytes of
  // label and 469 of content.
  EXPECT_EQ(budget[0]["text"].get<std::string>().substr(0, 11), "[thinking] ");
}

TEST(LearningView, RenderByNodeType) {
  struct Case {
    std::string type;
    nlohmann::json content;
    std::string want;
  };
  // Where content offers several keys, the row shows which one wins: "error" is printed for a
  // failed or successful tool result when present, and "summary" beats "content". A tool result
  // with no "success" key renders as success=false, and the string "TRUE" counts as true.
  const std::vector<Case> cases = {
      {"thinking", {{"content", "c"}}, "[thinking] c"},
      {"tool_call", {{"name", "fetch"}, {"args", {{"url", "u"}}}}, "[tool_call] fetch {\"url\":\"u\"}"},
      {"perception", {{"message", "hi"}}, "[perception] hi"},
      {"tool_result", {{"tool_name", "t"}, {"success", "TRUE"}, {"error", "e"}}, "[tool_result] t success=true e"},
      {"tool_result", {{"tool_name", "t"}, {"output", "o"}}, "[tool_result] t success=false o"},
      {"transmission", {{"text", "sent"}}, "[transmission] sent"},
      {"summary", {{"summary", "s"}, {"content", "c"}}, "[summary] s"},
  };
  for (const Case& c : cases) {
    // Only the type and content are filled in; the rendered text must not depend on the id,
    // sequence or role.
    EXPECT_EQ(RenderLearningNode({.node_type = c.type, .content = c.content}), c.want) << c.type;
  }
}

TEST(LenientReaders, ParseJSONObject) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The reader accepts an object wrapped in a code fence or in prose. A bare array, an unclosed
  // brace and blank text give no value instead of throwing.
  const std::vector<Case> cases = {
      {"```json\n{\"a\":1}\n```", true}, {"here: {\"a\":1} done", true}, {"```\n{\"a\":1}```", true},
      {"[1,2]", false},                   {"{broken", false},            {"  ", false},
      {"x [ {\"a\":1} ] y", true},  // the braces' span holds an object
  };
  for (const Case& c : cases) {
    auto got = ParseJSONObject(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ((*got)["a"], 1) << c.text;
    }
  }
}

TEST(LenientReaders, ScalarsAndTimes) {
  struct Bool {
    nlohmann::json v;
    bool want;
  };
  // Numbers are true when non-zero, and 0.5 shows they are not truncated to an integer first.
  // Among strings, "TRUE" and "1" are true while "yes" is not, so this is no general truthiness
  // test.
  for (const Bool& b : std::vector<Bool>{{"TRUE", true}, {1, true}, {0.5, true}, {"1", true},
                                         {"yes", false}, {"0", false}, {0, false}, {nullptr, false}}) {
    EXPECT_EQ(BoolAny(b.v), b.want) << b.v.dump();
  }
  EXPECT_EQ(StringAny(nullptr), "");
  EXPECT_EQ(StringAny(3), "3");
  EXPECT_EQ(StringAny(2.5), "2.5");
  EXPECT_EQ(StringAny(true), "true");
  // A blank string counts as absent, so the lookup moves on from "a" to "b" and returns the number
  // there as text.
  EXPECT_EQ(FirstString({{"a", "  "}, {"b", 7}}, {"a", "b"}), "7");
  EXPECT_EQ(JSONString(nullptr), "");
  // Keys come out sorted, whatever order they were written in, and "<" is escaped. The json
  // library's own dump leaves "<" as it is, so replacing JSONString with dump() would change this
  // text.
  EXPECT_EQ(JSONString({{"b", 1}, {"a", "<"}}), "{\"a\":\"\\u003c\",\"b\":1}");
  // The fallback lies years away from the parsed dates, so a parse that quietly fell back would be
  // noticed.
  const models::Time now = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
  EXPECT_EQ(ParseTimeAny("2025-02-03T04:05:06Z", now),
            std::chrono::sys_days{std::chrono::year{2025} / 2 / 3} + std::chrono::hours(4) +
                std::chrono::minutes(5) + std::chrono::seconds(6));
  // The offset is subtracted to reach UTC: 04:05:06.250 at +01:00 becomes 03:05:06.250, with the
  // milliseconds kept.
  EXPECT_EQ(ParseTimeAny("2025-02-03T04:05:06.250+01:00", now),
            std::chrono::sys_days{std::chrono::year{2025} / 2 / 3} + std::chrono::hours(3) +
                std::chrono::minutes(5) + std::chrono::seconds(6) + std::chrono::milliseconds(250));
  // Text that is no timestamp and values that are not strings both give the fallback, without an
  // error.
  EXPECT_EQ(ParseTimeAny("yesterday", now), now);
  EXPECT_EQ(ParseTimeAny(12, now), now);
  // Case and surrounding spaces are ignored, and an unknown name maps to "legacy". The cursor test
  // relies on this when it passes names such as "whatever".
  EXPECT_EQ(NormalizeLearningType(" Cognition "), "cognition");
  EXPECT_EQ(NormalizeLearningType("EPISODIC"), "episodic");
  EXPECT_EQ(NormalizeLearningType("other"), "legacy");
}

// Wires a learning engine to fakes for each test, with helpers to script the model, run one kind
// of learning and read back what was stored. The template argument gives the fixture the same
// embedding width as the vector store.
class LearningTest : public testing::EngineFixture<kLearningDim> {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A fatal assertion inside the base SetUp returns only from that function. Without this check
    // the lines below would go on to use a database or settings object that may never have been
    // created.
    if (HasFatalFailure()) return;
    gw_ = std::make_unique<testing::GatewayWithFake>(database_.get());
    ASSERT_NE(gw_->fake, nullptr);
    embed_ = std::make_unique<OpenAIEmbeddingService>(settings_->manager.get());
    store_ = std::make_unique<InProcessVectorStore>(kLearningDim);
    ASSERT_TRUE(store_->Connect(ctx_));
    episodic_ = std::make_unique<EpisodicMemoryPG>(database_.get(), embed_.get(), store_.get(), nullptr,
                                                   settings_->manager.get(), EpisodicOptions{.clock = &clock_});
    cognition_ = std::make_unique<CognitionMemoryPG>(database_.get(), embed_.get(), store_.get());
    // The engine and the episodic memory share clock_, so a test that sets the clock controls the
    // times both of them use.
    engine_ = std::make_unique<LearningEngine>(database_.get(), gw_->model(), settings_->manager.get(),
                                               episodic_.get(), cognition_.get(),
                                               LearningOptions{.clock = &clock_});
    chain_ = NewUUID();
  }
  // Queues a JSON value as the model's reply text. Replies that are blank or not JSON have to be
  // queued directly on the fake.
  void Answer(const nlohmann::json& answer) { gw_->fake->Enqueue({.text = answer.dump()}); }
  // Sets the window kind, the selected learning system and the cursor type from one string so that
  // they agree. The engine refuses options that select both systems, select neither, or pair a
  // system with the other's cursor, so tests of those errors build their options by hand.
  LearnEpisodeOutcome Learn(const std::string& kind, std::vector<LearningNode> nodes) {
    LearnEpisodeOptions o{.window = {.learning_kind = kind}, .learn_episodic = kind == "episodic",
                          .learn_cognition = kind == "cognition", .cursor_learning_type = kind};
    return engine_->LearnEpisode(ctx_, chain_, nodes, o);
  }
  std::vector<models::EpisodicMemoryRecord> Memories() {
    return Rows<models::EpisodicMemoryRecord>("\"created_at\", \"content\"");
  }
  // Sorted by title, which lets a test address nodes by index when its titles sort in creation
  // order.
  std::vector<models::CognitiveNode> Nodes() { return Rows<models::CognitiveNode>("\"title\""); }
  std::vector<models::CognitiveEdge> Edges() { return Rows<models::CognitiveEdge>(); }
  // A failed read is reported as a test failure and returned as -1. Negative marks are recorded as
  // 0, so -1 cannot be mistaken for a stored cursor.
  int64_t Cursor(const std::string& type) {
    auto v = engine_->GetLastLearnedSequence(ctx_, chain_, type);
    EXPECT_TRUE(v) << v.error().message();
    return v ? *v : -1;
  }

  // Members are destroyed in reverse order of declaration, so the engine goes first, then the two
  // memories, and only then the store, embedding service, gateway and clock whose raw pointers
  // they were given. Keep that order when adding a member.
  SimulatedClock clock_;
  std::unique_ptr<testing::GatewayWithFake> gw_;
  std::unique_ptr<OpenAIEmbeddingService> embed_;
  std::unique_ptr<InProcessVectorStore> store_;
  std::unique_ptr<EpisodicMemoryPG> episodic_;
  std::unique_ptr<CognitionMemoryPG> cognition_;
  std::unique_ptr<LearningEngine> engine_;
  std::string chain_;
};

// A chain has an episodic, a cognition and a legacy cursor, all 0 until marked. Legacy never reads
// below the larger of the other two.
TEST_P(LearningTest, Cursors) {
  EXPECT_EQ(Cursor("episodic"), 0);
  EXPECT_EQ(Cursor("cognition"), 0);
  EXPECT_EQ(Cursor("legacy"), 0);
  struct Step {
    int64_t seq;
    std::string type;
    bool force;
    int64_t episodic, cognition, legacy;
  };
  // The rows run against one chain and build on each other; the last three columns give the state
  // after the mark, not the change. For instance, cognition at 70 leaves episodic at 30 and lifts
  // legacy from 50 to 70.
  const std::vector<Step> steps = {
      {50, "episodic", false, 50, 0, 50},
      {30, "episodic", false, 50, 0, 50},   // an unforced mark never moves back
      {30, "episodic", true, 30, 0, 50},    // forced: exact; legacy keeps the largest
      {70, " Cognition ", false, 30, 70, 70},
      {20, "other", true, 30, 70, 70},      // legacy forced down is raised again at once
      {-5, "episodic", true, 0, 70, 70},    // negative records 0
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(engine_->MarkLastLearnedSequence(ctx_, chain_, s.seq, s.type, s.force)) << s.seq;
    EXPECT_EQ(Cursor("episodic"), s.episodic) << s.seq << s.type;
    // Reading through an oddly cased and an unknown name shows that lookups normalise the type in
    // the same way as marks do.
    EXPECT_EQ(Cursor("COGNITION"), s.cognition) << s.seq << s.type;
    EXPECT_EQ(Cursor("whatever"), s.legacy) << s.seq << s.type;
  }
  // The nil chain is accepted but nothing is recorded for it, so it still reads 0 after a mark of
  // 5. A chain id that is not a UUID is an error instead.
  EXPECT_TRUE(engine_->MarkLastLearnedSequence(ctx_, kNilUUID, 5, "episodic", false));
  auto nil = engine_->GetLastLearnedSequence(ctx_, kNilUUID, "episodic");
  ASSERT_TRUE(nil);
  EXPECT_EQ(*nil, 0);
  EXPECT_FALSE(engine_->MarkLastLearnedSequence(ctx_, "not-a-chain", 5, "episodic", false));
}

TEST_P(LearningTest, EpisodicRequestBodyAndCallLog) {
  // An empty array is a valid answer meaning that nothing was worth keeping, so learning succeeds.
  // A missing array is an error, as EpisodicAnswers shows.
  Answer({{"memories", nlohmann::json::array()}});
  auto out = Learn("episodic", {Thinking(3, "thought"), Perception(4, {{"content", "hello"}})});
  ASSERT_TRUE(out.status) << out.status.error().message();
  auto chats = gw_->Chats();
  ASSERT_EQ(chats.size(), 1u);
  const nlohmann::json& body = chats[0].json;
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 2200);
  EXPECT_EQ(body["response_format"], nlohmann::json({{"type", "json_object"}}));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][0]["content"],
            "你是 Mavrel 的情景记忆提取器。积极提取有用细节，尽量拆成短而完整的事实条目；只排除纯过程噪声，不要因为保守而漏记。只返回 JSON。");
  nlohmann::json payload = testing::UserPayload(chats[0]);
  EXPECT_EQ(payload["chain_id"], chain_);
  ASSERT_EQ(payload["target_nodes"].size(), 2u);
  // Nodes reach the model in their rendered form, label included, not as raw content.
  EXPECT_EQ(payload["target_nodes"][1]["text"], "[perception] hello");
  EXPECT_EQ(payload["learning_window"]["learning_kind"], "episodic");
  const std::string instruction = payload["instruction"];
  EXPECT_TRUE(instruction.starts_with("积极提取未来对对话或任务仍有帮助的第一人称情景记忆，最多 10 条。\n"));
  // Eight line breaks mean nine lines, so adding or dropping an instruction line fails here even
  // though only the first line is compared word for word.
  EXPECT_EQ(std::count(instruction.begin(), instruction.end(), '\n'), 8);
  auto log = gw_->CallLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].purpose, "memory_episode_extractor");
  // The id is normalised before comparing, because the spelling read from a database need not
  // match the one in chain_.
  EXPECT_EQ(NormalizeUUID(log[0].chain_id.value_or("")), chain_);
  EXPECT_FALSE(log[0].node_id.has_value());
}

TEST_P(LearningTest, CognitionRequestBody) {
  settings_->Set("memory.cognition.extractor.node_text_limit", 100);
  settings_->Set("memory.cognition.extractor.max_input_tokens", 10);  // every budget becomes 40
  Answer({{"nodes", nlohmann::json::array()}});
  std::vector<LearningNode> nodes;
  // Each node renders to 11 + 90 = 101 bytes, well over the 40-byte budget, so the first one taken
  // uses up the whole budget and is itself cut to 40.
  for (int i = 1; i <= 3; ++i) nodes.push_back(Thinking(i, std::string(90, 'x')));
  auto out = Learn("cognition", nodes);
  ASSERT_TRUE(out.status) << out.status.error().message();
  auto chats = gw_->Chats();
  ASSERT_EQ(chats.size(), 1u);
  const nlohmann::json& body = chats[0].json;
  EXPECT_EQ(body["max_tokens"], 3200);
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["response_format"], nlohmann::json({{"type", "json_object"}}));
  EXPECT_EQ(body["messages"][0]["content"],
            "你是 Mavrel 的认知经验提取器。积极提取可复用方法与约束，尽量拆成短而完整的知识点；只排除纯过程噪声，不要因为保守而漏记。只返回 JSON。");
  nlohmann::json payload = testing::UserPayload(chats[0]);
  // The three lists are budgeted separately: each gets its own 40 bytes, and none is left empty
  // because another spent them.
  for (const char* key : {"target_nodes", "full_context", "dialogue"}) {
    ASSERT_EQ(payload[key].size(), 1u) << key;  // 40 bytes fit one node only
    EXPECT_EQ(payload[key][0]["text"].get<std::string>().size(), 40u) << key;
  }
  EXPECT_EQ(std::string(payload["instruction"]).find("积极提取能够改变未来决策或操作方式的可复用认知经验，最多 15 条。\n"), 0u);
  auto log = gw_->CallLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].purpose, "memory_cognition_extractor");
}

// Covers the limit of ten memories and the answers that are refused. An invalid item fails the
// whole batch: in "malformed third" the two good memories before it are not stored either.
TEST_P(LearningTest, EpisodicAnswers) {
  const std::string user = NewUUID();
  struct Case {
    std::string name;
    nlohmann::json answer;
    bool ok;
    std::string error;
    size_t stored;
  };
  nlohmann::json twelve = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back({{"memory", "m" + std::to_string(i)}, {"importance", 0.5}});
  const std::vector<Case> cases = {
      {"twelve keep ten", {{"memories", twelve}}, true, "", 10},
      {"malformed third",
       {{"memories", {{{"memory", "a"}}, {{"memory", "b"}}, "oops"}}},
       false, "episodic learning: extract episodic memories: malformed memory item", 0},
      {"empty item", {{"memories", {{{"memory", " "}}}}}, false, "extract episodic memories: empty memory item", 0},
      {"no array", {{"memories", "x"}}, false, "extract episodic memories: missing memories array", 0},
  };
  for (const Case& c : cases) {
    // Emptying the table before each case makes the stored count belong to that case alone, and
    // stops rows from an earlier case from being taken for duplicates.
    ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Delete<models::EpisodicMemoryRecord>(s, {.where = "1 = 1"}));
      (void)n;
      return OK();
    }));
    Answer(c.answer);
    // Every case reuses sequence 1, although the first success has already moved the cursor there.
    // LearnEpisode learns the nodes it is given and does not skip those at or below the cursor;
    // choosing the nodes is up to the caller.
    auto out = Learn("episodic", {Perception(1, {{"user_id", user}, {"content", "hi"}})});
    EXPECT_EQ(static_cast<bool>(out.status), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_THAT(out.status.error().message(), HasSubstr(c.error)) << c.name;
    }
    EXPECT_EQ(Memories().size(), c.stored) << c.name;
  }
  gw_->fake->Enqueue({.text = "   "});
  auto blank = Learn("episodic", {Thinking(1, "t")});
  ASSERT_FALSE(blank.status);
  // The gateway itself refuses a blank answer; either way nothing is stored.
  EXPECT_TRUE(blank.status.error().message().starts_with("episodic learning: extract episodic memories: "));
  gw_->fake->Enqueue({.text = "no json here"});
  auto invalid = Learn("episodic", {Thinking(1, "t")});
  ASSERT_FALSE(invalid.status);
  EXPECT_EQ(invalid.status.error().message(), "episodic learning: extract episodic memories: invalid JSON response");
}

TEST_P(LearningTest, EpisodicFieldsUserAndDuplicates) {
  const std::string user = NewUUID();
  // A fixed time makes the default event time predictable. It also differs from the nodes'
  // created_at of 2025-01-01, so the test can tell which of the two is used.
  clock_.Set(std::chrono::sys_days{std::chrono::year{2025} / 6 / 1});
  // Importance falls back to 0.7 when it is not a number ("high") and also when it is 0, and 1.5
  // is capped at 1. The memory text may come under "content" instead of "memory".
  Answer({{"memories",
           {{{"memory", "as text"}, {"importance", "high"}},
            {{"content", "from content"}, {"importance", 0}},
            {{"memory", "capped"}, {"importance", 1.5}, {"event_time", "2024-01-02T03:04:05Z"}}}}});
  // The user is found although the first node has none: the id comes from the perception's
  // "sender" with its spaces trimmed, and the name from the nested raw_data.
  auto out = Learn("episodic", {Thinking(1, "t"),
                                Perception(2, {{"sender", "  " + user + " "}, {"raw_data", {{"username", "Ann"}}}})});
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.stats.episodic_created, 3);
  std::map<std::string, models::EpisodicMemoryRecord> by;
  for (auto& m : Memories()) by[m.content] = m;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_DOUBLE_EQ(by["as text"].importance_score, 0.7);
  EXPECT_DOUBLE_EQ(by["from content"].importance_score, 0.7);
  EXPECT_DOUBLE_EQ(by["capped"].importance_score, 1);
  EXPECT_EQ(by["capped"].event_time, std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} +
                                         std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5));
  EXPECT_EQ(by["as text"].event_time, clock_.Now());
  EXPECT_EQ(by["as text"].user_id.value_or(""), user);
  EXPECT_EQ(by["as text"].user_name.value_or(""), "Ann");
  EXPECT_EQ(NormalizeUUID(by["as text"].source_chain_id.value_or("")), chain_);

  // The same batch again: the user id as written differs from the stored canonical one, and
  // every memory is still found.
  Answer({{"memories", {{{"memory", "as text"}}, {{"memory", "new one"}}}}});
  auto again = Learn("episodic", {Perception(3, {{"sender", user}})});
  ASSERT_TRUE(again.status);
  // "as text" already exists for this user, so only "new one" is added.
  EXPECT_EQ(again.stats.episodic_created, 1);

  // Without a perception the memories have no user, and the duplicate check looks for none.
  Answer({{"memories", {{{"memory", "as text"}}, {{"memory", "loner"}}}}});
  auto none = Learn("episodic", {Thinking(4, "t")});
  ASSERT_TRUE(none.status);
  // Duplicates are looked for per user. "as text" is stored again here because the existing row
  // belongs to a user and this batch has none.
  EXPECT_EQ(none.stats.episodic_created, 2);
  for (auto& m : Memories()) {
    if (m.content == "loner") {
      EXPECT_FALSE(m.user_id.has_value());
    }
  }
  Answer({{"memories", {{{"memory", "loner"}}}}});
  // A user id that is not a UUID is treated as no user at all, so "loner" matches the ownerless
  // row from the previous batch and nothing is created.
  auto repeat = Learn("episodic", {Perception(5, {{"user_id", "not-a-uuid"}})});
  ASSERT_TRUE(repeat.status);
  EXPECT_EQ(repeat.stats.episodic_created, 0);
}

TEST_P(LearningTest, CognitionAnswers) {
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::string error;  // "" = success
  };
  // Node types are matched by exact case: "Fact" is refused while CognitionDedupByTitleSimilarity
  // stores "fact". The message quotes the type and escapes quotes inside it. As with memories, one
  // bad item means that no node of the batch is stored.
  const std::vector<Case> cases = {
      {"Fact is no node type", {{"nodes", {{{"node_type", "Fact"}, {"title", "t"}, {"content", "c"}}}}},
       "cognition learning: extract cognition nodes: unsupported node_type \"Fact\""},
      {"quoted type", {{"nodes", {{{"node_type", "a\"b"}, {"title", "t"}, {"content", "c"}}}}},
       "extract cognition nodes: unsupported node_type \"a\\\"b\""},
      {"empty content", {{"nodes", {{{"title", "t"}, {"content", " "}}}}}, "extract cognition nodes: empty title or content"},
      {"malformed", {{"nodes", {{{"title", "t"}, {"content", "c"}}, 5}}}, "extract cognition nodes: malformed node item"},
      {"no array", {{"edges", nlohmann::json::array()}}, "extract cognition nodes: missing nodes array"},
  };
  for (const Case& c : cases) {
    Answer(c.answer);
    auto out = Learn("cognition", {Thinking(1, "t")});
    ASSERT_FALSE(out.status) << c.name;
    EXPECT_THAT(out.status.error().message(), HasSubstr(c.error)) << c.name;
    EXPECT_TRUE(Nodes().empty()) << c.name;
  }
  EXPECT_EQ(Cursor("cognition"), 0);  // failures never move the cursor

  // Twenty nodes give the first fifteen; edges come from the whole array.
  nlohmann::json nodes = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) {
    // Starting at k100 keeps all titles three digits long, so sorting by title gives the order of
    // the array and index 0 is k100. Nodes without a node_type are stored as task_experience.
    nlohmann::json n = {{"title", "k" + std::to_string(100 + i)}, {"content", "c"}};
    if (i == 0) n["node_type"] = "skill";
    nodes.push_back(n);
  }
  // Only edges between two stored titles survive. k119 is the twentieth node, past the last stored
  // one, k114, so its edge is dropped, as are the unknown title and the item that is no object.
  // The unsupported relation "causes" becomes related_to, and a missing weight becomes 0.5.
  nlohmann::json edges = {
      {{"source_title", "k100"}, {"target_title", "k101"}, {"relation", "causes"}},
      {{"source_title", "k102"}, {"target_title", "k103"}, {"relation", "depends_on"}},
      {{"source_title", "nobody"}, {"target_title", "k101"}, {"relation", "part_of"}},
      {{"source_title", "k104"}, {"target_title", "k119"}, {"relation", "part_of"}},  // not stored
      "skipped",
  };
  settings_->Set("memory.embedding.api_base", "");  // no similarity: nothing is a near-duplicate
  Answer({{"nodes", nodes}, {"edges", edges}});
  auto out = Learn("cognition", {Thinking(7, "t")});
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.stats.created, 15);
  auto stored = Nodes();
  ASSERT_EQ(stored.size(), 15u);
  EXPECT_EQ(stored[0].node_type, "skill");
  EXPECT_EQ(stored[1].node_type, "task_experience");
  std::map<std::string, std::string> title;
  for (auto& n : stored) title[n.id] = n.title;
  // Edges are compared as a set of strings because their row order is not fixed. std::to_string
  // prints six decimals, hence 0.500000.
  std::set<std::string> links;
  for (auto& e : Edges()) links.insert(title[e.source_id] + ">" + title[e.target_id] + ":" + e.relation + ":" +
                                       std::to_string(e.weight));
  EXPECT_EQ(links, (std::set<std::string>{"k100>k101:related_to:0.500000", "k102>k103:depends_on:0.500000"}));
  EXPECT_EQ(Cursor("cognition"), 7);

  // The same answer again for the same chain: every node exists, nothing is added.
  Answer({{"nodes", nodes}});
  // Embeddings are still switched off here, so these repeats are recognised without any similarity
  // score.
  auto repeat = Learn("cognition", {Thinking(8, "t")});
  ASSERT_TRUE(repeat.status);
  EXPECT_EQ(repeat.stats.created, 0);
}

// Shows that near-duplicates are judged by embedding similarity: a candidate at 0.99 to the
// existing node is dropped, while those at 0.9 and 0.5 are stored. The cut-off therefore lies
// above 0.9 and at or below 0.99.
TEST_P(LearningTest, CognitionDedupByTitleSimilarity) {
  endpoint_->fake->SetEmbedding("existing", UnitAt(1));
  auto existing = cognition_->Add(ctx_, "fact", "existing", "existing", std::nullopt);
  ASSERT_TRUE(existing);
  struct Case {
    double sim;
    bool stored;
    bool linked;
  };
  for (const Case& c : std::vector<Case>{{0.99, false, false}, {0.9, true, true}, {0.5, true, false}}) {
    // The similarity in the title gives every case its own text, and so its own entry in the fake
    // embedding table. Title and content are the same string.
    const std::string t = "candidate " + std::to_string(c.sim);
    endpoint_->fake->SetEmbedding(t, UnitAt(c.sim));
    Answer({{"nodes", {{{"node_type", "fact"}, {"title", t}, {"content", t}}}}});
    auto out = Learn("cognition", {Thinking(1, "t")});
    ASSERT_TRUE(out.status) << out.status.error().message();
    EXPECT_EQ(out.stats.created, c.stored ? 1 : 0) << c.sim;
    std::string id;
    for (auto& n : Nodes()) {
      if (n.title == t) id = n.id;
    }
    EXPECT_EQ(!id.empty(), c.stored) << c.sim;
    // A dropped candidate has no id, so there are no edges to look for.
    if (!c.stored) continue;
    // The proposed link (weight s, clamped by the store) besides the store's automatic ones.
    int proposed = 0;
    for (auto& e : Edges()) {
      // The link runs from the new node to the existing one. Counting it, rather than just finding
      // it, catches a second copy of the same edge.
      if (e.source_id == id && e.target_id == *existing && e.relation == "similar_to") ++proposed;
    }
    EXPECT_EQ(proposed, 1) << c.sim;  // find-or-create: the automatic link is the same edge
  }
  // A node type filter keeps other types out of the comparison on stores that filter.
  auto hits = cognition_->SearchSimilarNodes(ctx_, "existing", 1, "skill");
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

TEST_P(LearningTest, SelectionErrorsComeBeforeAnyModelCall) {
  // The first three calls queue no answer: their options have to be rejected before the model is
  // asked, which the empty chat list below confirms.
  LearnEpisodeOptions both{.learn_episodic = true, .learn_cognition = true, .cursor_learning_type = "episodic"};
  auto a = engine_->LearnEpisode(ctx_, chain_, {Thinking(1, "t")}, both);
  ASSERT_FALSE(a.status);
  EXPECT_EQ(a.status.error().message(), "exactly one independent learning system must be selected");
  LearnEpisodeOptions neither{.cursor_learning_type = "episodic"};
  EXPECT_FALSE(engine_->LearnEpisode(ctx_, chain_, {Thinking(1, "t")}, neither).status);
  LearnEpisodeOptions mismatch{.learn_cognition = true, .cursor_learning_type = " Episodic"};
  auto m = engine_->LearnEpisode(ctx_, chain_, {Thinking(1, "t")}, mismatch);
  ASSERT_FALSE(m.status);
  // The double space is intended: the message repeats the cursor type as the caller wrote it,
  // leading space included.
  EXPECT_EQ(m.status.error().message(), "cognition learning cannot advance  Episodic cursor");
  EXPECT_TRUE(gw_->Chats().empty());
  // A batch whose highest sequence is 0 is learned, and no cursor moves.
  Answer({{"memories", {{{"memory", "zero"}}}}});
  auto zero = Learn("episodic", {Thinking(0, "t")});
  ASSERT_TRUE(zero.status);
  EXPECT_EQ(zero.stats.episodic_created, 1);
  EXPECT_EQ(Cursor("episodic"), 0);
  // Without a model.
  LearningEngine bare(database_.get(), nullptr, nullptr, episodic_.get(), cognition_.get());
  auto no = bare.LearnEpisode(ctx_, chain_, {Thinking(1, "t")},
                              {.learn_episodic = true, .cursor_learning_type = "episodic"});
  ASSERT_FALSE(no.status);
  EXPECT_EQ(no.status.error().message(), "episodic learning: episodic learning model is unavailable");
}

// Argument correction never fails towards its caller: when it is switched off, has no cognition
// context or gets an unusable reply, the original arguments come back. The first part shows the
// conditions that skip the model, the table shows how a reply is merged.
TEST_P(LearningTest, ArgumentCorrection) {
  CognitionContext cog{.context_lines = {"核心概念: [tool_usage] fetch needs a scheme"}};
  const nlohmann::json fetch_args = {{"url", "example.com"}};
  // Switched off (the default): no model call.
  EXPECT_EQ(engine_->CorrectActionParams(ctx_, "fetch", fetch_args, &cog, {}), fetch_args);
  // Null arguments become an empty object even on the path that makes no model call.
  EXPECT_EQ(engine_->CorrectActionParams(ctx_, "fetch", nullptr, &cog, {}), nlohmann::json::object());
  EXPECT_TRUE(gw_->Chats().empty());
  settings_->Set(kToolParamValidatorKey, true);
  CognitionContext empty;
  // With the validator switched on, a context without lines or a null context still skips the
  // call.
  EXPECT_EQ(engine_->CorrectActionParams(ctx_, "fetch", fetch_args, &empty, {}), fetch_args);
  EXPECT_EQ(engine_->CorrectActionParams(ctx_, "fetch", fetch_args, nullptr, {}), fetch_args);
  EXPECT_TRUE(gw_->Chats().empty());

  struct Case {
    std::string name, tool;
    nlohmann::json args;
    std::string answer;
    nlohmann::json want;
  };
  // A usable reply replaces the arguments, except for protected keys, which get their original
  // values back. For fetch the model's url is discarded but its max_length is kept. For
  // send_message, platform, target and text are restored, while "extra" is lost because the reply
  // left it out. For "other" nothing is protected, so {"a":1} becomes {"b":2}.
  const std::vector<Case> cases = {
      {"protected url kept, new argument added", "fetch", fetch_args,
       R"({"arguments":{"url":"https://x","max_length":100}})", {{"url", "example.com"}, {"max_length", 100}}},
      {"empty arguments object", "fetch", fetch_args, R"({"arguments":{}})", fetch_args},
      {"no arguments key: the whole answer", "other", {{"a", 1}}, R"(sure: {"b":2})", {{"b", 2}}},
      {"arguments not an object", "other", {{"a", 1}}, R"({"arguments":"x","c":3})", {{"arguments", "x"}, {"c", 3}}},
      {"send_message text restored, other dropped", "send_message",
       {{"platform", "p"}, {"target", "t"}, {"text", "hi"}, {"extra", 1}},
       R"({"platform":"q","target":"t2"})", {{"platform", "p"}, {"target", "t"}, {"text", "hi"}}},
      {"blank answer", "fetch", fetch_args, "  ", fetch_args},
      {"not JSON", "fetch", fetch_args, "nope", fetch_args},
  };
  for (const Case& c : cases) {
    gw_->fake->Enqueue({.text = c.answer});
    const nlohmann::json before = c.args;
    EXPECT_EQ(engine_->CorrectActionParams(ctx_, c.tool, c.args, &cog, {{"type", "object"}}), c.want) << c.name;
    EXPECT_EQ(c.args, before) << c.name;
  }
  auto chats = gw_->Chats();
  // Each case makes exactly one call, so a blank or unreadable reply is not retried.
  ASSERT_EQ(chats.size(), cases.size());
  const nlohmann::json& body = chats[0].json;
  EXPECT_EQ(body["temperature"], 0);
  // Unlike the two extractors, this request does not ask for JSON output, so replies wrapped in
  // prose such as "sure: {...}" have to be parsed leniently.
  EXPECT_FALSE(body.contains("response_format"));
  EXPECT_EQ(body["messages"][0]["content"], "你是工具参数校验器。只返回 JSON 对象，不要解释。");
  nlohmann::json payload = testing::UserPayload(chats[0]);
  // The whole payload is compared, so a key added to the request has to be added here too.
  EXPECT_EQ(payload, nlohmann::json({{"tool_name", "fetch"},
                                     {"arguments", fetch_args},
                                     {"schema", {{"type", "object"}}},
                                     {"cognition_context", cog.context_lines},
                                     {"instruction", "只在工具参数明显错误或缺失时返回修正后的 JSON 对象；不要改变用户意图。"}}));
  // A failing model call keeps the arguments.
  gw_->fake->Enqueue({.status = 400});
  EXPECT_EQ(engine_->CorrectActionParams(ctx_, "fetch", fetch_args, &cog, {}), fetch_args);
}

// Runs every LearningTest case once per database engine. The lambda puts the engine's name in the
// test name instead of an index, so a failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Engines, LearningTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
