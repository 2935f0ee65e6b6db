// The memory services with a real plug-in process: the real sensory buffer and registry of
// people (SQLite), stand-ins for the episodic and cognition stores, checks and answers as
// tables, and parts swapped while the bus serves.
#include <climits>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/base/uuid.h"
#include "src/plugins/manifest.h"
#include "src/plugins/memory_bus.h"
#include "tests/host/bus_fixture.h"

namespace mavrel::plugins {
namespace {

using nlohmann::json;

// Logs the arguments as the handler passed them, after its trimming and defaults, so tests can
// check what reaches the store as well as what the plug-in is told.
class FakeEpisodic : public EpisodicMemoryService {
 public:
  std::optional<std::vector<memory::MemoryRecallResult>> Recall(const Context&, std::string_view q,
                                                                int top_k) override {
    std::lock_guard lock(mu);
    calls.push_back(json{{"op", "recall"}, {"q", q}, {"top_k", top_k}});
    return std::vector<memory::MemoryRecallResult>{{.id = "m1", .content = "remembered"}};
  }
  std::optional<std::vector<memory::MemoryRecallResult>> SearchEpisodic(const Context&, std::string_view user,
                                                                        std::string_view, int) override {
    // No value and an empty list are different results: a user that is not a UUID gives the first,
    // an empty or valid one the second. The answers table checks that the bus keeps them apart as
    // null and [].
    if (!user.empty() && !IsValidUUID(Trim(user))) return std::nullopt;
    return std::vector<memory::MemoryRecallResult>{};
  }
  Result<std::string> Store(const Context&, std::string_view content, std::string_view user,
                            std::string_view name, double importance, models::Time,
                            std::optional<std::string> source) override {
    std::lock_guard lock(mu);
    // An absent source is logged as null. The time is not logged.
    calls.push_back(json{{"op", "store"}, {"content", content}, {"user", user}, {"name", name},
                         {"importance", importance}, {"source", source ? json(*source) : json()}});
    return std::string("00000000-0000-4000-8000-000000000042");
  }
  std::mutex mu;
  std::vector<json> calls;
};

class FakeCognition : public CognitionMemoryService {
 public:
  Result<std::optional<CognitionContextView>> SearchCognition(const Context&, std::string_view q, int,
                                                              int) override {
    // The query "nothing" selects the case of no context at all; every other query gets a view
    // with its node ids left unset.
    if (q == "nothing") return std::optional<CognitionContextView>();
    return std::optional<CognitionContextView>(CognitionContextView{.context_lines = std::vector<std::string>{"a"}});
  }
  Result<std::string> AddWithEdges(const Context&, std::string_view type, std::string_view title,
                                   std::string_view, std::optional<std::string>,
                                   const std::vector<CognitiveEdgeInput>& e) override {
    // Only the latest call is kept, unlike the growing list in FakeEpisodic.
    std::lock_guard lock(mu);
    last = json{{"type", type}, {"title", title}};
    edges = e;
    return std::string("00000000-0000-4000-8000-000000000007");
  }
  Status Reinforce(const Context&, const std::string& id, bool) override {
    // This id is well formed, so it passes the handler's check and fails in the store. That is how
    // the checks table reaches INTERNAL where a malformed id gives VALIDATION_ERROR.
    if (id == "00000000-0000-4000-8000-000000000099") return Fail("record not found");
    return OK();
  }
  std::mutex mu;
  json last;
  std::vector<CognitiveEdgeInput> edges;
};

class MemoryBusTest : public testhost::BusFixture {
 protected:
  // The parts and handlers are in place before the peer starts, so its first call already finds
  // them.
  void SetUp() override {
    BusFixture::SetUp();
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    auto users = memory::UserManager::New(Context::Background(), database_.get());
    ASSERT_TRUE(users);
    users_ = std::move(*users);
    auto parts = std::make_shared<MemoryParts>();
    parts->episodic = episodic_;
    parts->cognition = cognition_;
    // The sensory and user services are built from plain pointers to members of this fixture, so
    // those members must live as long as the parts are in use.
    parts->sensory = SensoryServiceOf(&sensory_);
    parts->users = UserServiceOf(users_.get());
    holder_.Set(parts);
    RegisterMemoryBusHandlers(server_.get(), &holder_);
    // The address stays good if a test starts more peers, because the base keeps them in a deque
    // and adding at its end does not move the others.
    peer_ = &Start("mem-peer");
  }
  json Call(const std::string& s, json p) { return HostCall(*peer_, s, std::move(p)); }

  std::shared_ptr<FakeEpisodic> episodic_ = std::make_shared<FakeEpisodic>();
  std::shared_ptr<FakeCognition> cognition_ = std::make_shared<FakeCognition>();
  memory::SensoryMemory sensory_;
  // Members are destroyed in reverse order, so the holder goes first, then the user registry, and
  // the database it was created with after that.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<memory::UserManager> users_;
  MemoryPartsHolder holder_;
  testplugins::BusPeer* peer_ = nullptr;
};

// The code appears twice because Err puts it before the message, and the message of these errors
// begins with it as well.
const std::string kMemV = "VALIDATION_ERROR|VALIDATION_ERROR: ";

TEST_F(MemoryBusTest, ChecksAsATable) {
  struct Case {
    const char* subject;
    json params;
    // Compared as a prefix, so a decoding error can be listed without its detailed ending.
    std::string want;  // "ok" or "<code>|<message>"
  };
  // Rows with several faults fix the order of the checks. An edge with source "x" and target "y"
  // is refused for its source, so that is looked at first. An empty edge is refused only for its
  // missing target, so the source is optional.
  const Case cases[] = {
      {"memory.episodic.recall", {{"query", "  "}}, kMemV + "query is required"},
      {"memory.episodic.recall", {{"query", 5}}, kMemV + "decode payload: "},
      {"memory.episodic.search", {{"query", ""}}, kMemV + "query is required"},
      {"memory.episodic.store", {{"content", " "}}, kMemV + "content is required"},
      {"memory.episodic.store", {{"content", "x"}, {"source_chain_id", "nope"}}, kMemV + "invalid source_chain_id"},
      {"memory.cognitive.search", json::object(), kMemV + "query is required"},
      {"memory.cognitive.add", {{"content", ""}}, kMemV + "content is required"},
      {"memory.cognitive.add", {{"content", "c"}, {"edges", {"bare"}}}, kMemV + "edges items must be objects"},
      {"memory.cognitive.add", {{"content", "c"}, {"edges", {{{"source_id", "x"}, {"node_id", "y"}}}}},
       kMemV + "invalid edge source_id"},
      {"memory.cognitive.add", {{"content", "c"}, {"edges", {json::object()}}}, kMemV + "edge target_id is required"},
      {"memory.cognitive.add", {{"content", "c"}, {"edges", {{{"target_id", "y"}}}}}, kMemV + "invalid edge target_id"},
      {"memory.cognitive.reinforce", {{"node_id", "n"}}, kMemV + "invalid node_id"},
      {"memory.cognitive.reinforce", {{"node_id", "00000000-0000-4000-8000-000000000099"}}, "INTERNAL|record not found"},
      {"memory.sensory.push", {{"content", "   "}}, kMemV + "content or visible_payload is required"},
      {"memory.users.resolve", {{"platform", "tg"}}, kMemV + "platform and platform_user_id are required"},
      {"memory.users.set_name", {{"user_id", "u"}, {"name", "n"}}, kMemV + "invalid user_id"},
      {"memory.users.set_name", {{"user_id", "00000000-0000-4000-8000-000000000001"}, {"name", " "}},
       kMemV + "name is required"},
      {"memory.users.link_identity", {{"user_id", "00000000-0000-4000-8000-000000000001"}},
       kMemV + "platform and platform_user_id are required"},
  };
  for (const auto& c : cases) {
    // Subjects repeat in the table, so the params are needed to tell which row failed.
    SCOPED_TRACE(std::string(c.subject) + " " + c.params.dump());
    EXPECT_THAT(Err(Call(c.subject, c.params)), ::testing::StartsWith(c.want));
  }
}

TEST_F(MemoryBusTest, AnswersAsATable) {
  EXPECT_EQ(Ok(Call("memory.episodic.recall", {{"query", " moon "}}))["items"][0]["content"], "remembered");
  // The query arrives trimmed, and a top_k that was not given arrives as 0.
  EXPECT_EQ(episodic_->calls.back(), (json{{"op", "recall"}, {"q", "moon"}, {"top_k", 0}}));
  // A top_k out of the int range is its nearest end, not its low bits.
  for (const auto& [asked, got] : std::vector<std::pair<json, int>>{
           {4294967297LL, INT_MAX}, {2147483648LL, INT_MAX}, {-4294967297LL, INT_MIN}, {7, 7}}) {
    // 4294967297 is 2^32 + 1, whose low 32 bits would give 1, and 2147483648 is one more than
    // INT_MAX and would wrap to INT_MIN. Both must arrive as INT_MAX, while 7 passes unchanged.
    Ok(Call("memory.episodic.recall", {{"query", "moon"}, {"top_k", asked}}));
    EXPECT_EQ(episodic_->calls.back()["top_k"], got) << asked;
  }
  // The fake returns no value for this user, which becomes null; the search below returns an empty
  // list, which becomes [].
  EXPECT_TRUE(Ok(Call("memory.episodic.search", {{"query", "q"}, {"user_id", "not-a-uuid"}}))["items"].is_null());
  EXPECT_EQ(Ok(Call("memory.episodic.search", {{"query", "q"}}))["items"], json::array());
  EXPECT_EQ(Ok(Call("memory.episodic.store", {{"content", " fact "}, {"importance", 0}}))["id"],
            "00000000-0000-4000-8000-000000000042");
  EXPECT_EQ(episodic_->calls.back()["content"], "fact");
  // An explicit importance of 0 must reach the store and not be replaced by a default.
  EXPECT_EQ(episodic_->calls.back()["importance"], 0.0);

  // With no context both lists are empty arrays. When there is a view, as in the next check, a
  // list it leaves unset is null.
  EXPECT_EQ(Ok(Call("memory.cognitive.search", {{"query", "nothing"}})),
            (json{{"context_lines", json::array()}, {"node_ids", json::array()}}));
  EXPECT_EQ(Ok(Call("memory.cognitive.search", {{"query", "x"}})),
            (json{{"context_lines", {"a"}}, {"node_ids", nullptr}}));
  const std::string target = "00000000-0000-4000-8000-0000000000aa";
  // The three edges cover "node_id" standing in for "target_id", a weight written as a string, and
  // a weight of the wrong type.
  EXPECT_EQ(Ok(Call("memory.cognitive.add",
                    {{"content", "  first line  \nsecond"},
                     {"edges", {{{"node_id", target}}, {{"target_id", target}, {"weight", "0.9"}},
                                {{"target_id", target}, {"weight", true}, {"relation_name", "r"}}}}}))["node_id"],
            "00000000-0000-4000-8000-000000000007");
  // The type was not given and becomes "fact"; the title is the first line of the content with its
  // spaces trimmed.
  EXPECT_EQ(cognition_->last, (json{{"type", "fact"}, {"title", "first line"}}));
  ASSERT_EQ(cognition_->edges.size(), 3u);
  // The first edge named only its target, so source, relation and weight here are all the
  // handler's defaults.
  EXPECT_EQ(cognition_->edges[0], (CognitiveEdgeInput{.source_id = "00000000-0000-0000-0000-000000000000",
                                                      .target_id = target, .relation = "related_to", .weight = 0.5}));
  // The string "0.9" is read as a number, but true is not taken as 1 and falls back to 0.5.
  EXPECT_EQ(cognition_->edges[1].weight, 0.9);
  EXPECT_EQ(cognition_->edges[2].weight, 0.5);
  EXPECT_EQ(cognition_->edges[2].relation, "r");
  // A line of 200 characters is cut to the limit of 120.
  EXPECT_EQ(FirstLine(std::string(200, 'x'), 120).size(), 120u);

  // The sensory buffer: text content, an object whose "text" wins, a number, sender fallback.
  Ok(Call("memory.sensory.push", {{"content", "hello"}}));
  // The empty "text" must win over "c" because it is present, and the blank sender must give way
  // to the user id.
  Ok(Call("memory.sensory.push", {{"key", "k"}, {"content", {{"text", ""}, {"content", "c"}}},
                                  {"sender_id", " "}, {"user_id", "u7"}}));
  Ok(Call("memory.sensory.push", {{"key", "k"}, {"content", 42}}));
  json main = Ok(Call("memory.sensory.check", {{"key", "main"}}))["items"];
  // The first push named no key and is found under "main", without the two entries pushed under
  // "k".
  ASSERT_EQ(main.size(), 1u);
  EXPECT_EQ(main[0]["text"], "hello");
  EXPECT_EQ(main[0]["message_type"], "text");
  // Plain text is stored under both names, whereas an object payload is kept as it was sent.
  EXPECT_EQ(main[0]["visible_payload"], (json{{"content", "hello"}, {"text", "hello"}}));
  json k = Ok(Call("memory.sensory.check", {{"key", "k"}}))["items"];
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0]["text"], "");
  EXPECT_EQ(k[0]["sender_id"], "u7");
  EXPECT_EQ(k[0]["user_id"], "u7");
  EXPECT_EQ(k[0]["visible_payload"], (json{{"text", ""}, {"content", "c"}}));
  EXPECT_EQ(k[1]["text"], "42");
  // Without a key the check covers the whole buffer: one entry under "main" and two under "k".
  EXPECT_EQ(Ok(Call("memory.sensory.check", json::object()))["items"].size(), 3u);
  EXPECT_EQ(Ok(Call("memory.sensory.check", json::object()))["items"].size(), 3u);  // nothing consumed

  // People: resolve creates once, with and without a name; set_name and link_identity.
  json first = Ok(Call("memory.users.resolve", {{"platform", "tg"}, {"platform_user_id", "42"}}));
  EXPECT_EQ(first["created"], true);
  EXPECT_TRUE(first["user"]["name"].is_null());
  // The same platform identity finds the same person, and the name given this time fills the one
  // that was missing.
  json again = Ok(Call("memory.users.resolve", {{"platform", "tg"}, {"platform_user_id", "42"}, {"name", "Ann"}}));
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["user"]["id"], first["user"]["id"]);
  EXPECT_EQ(again["user"]["name"], "Ann");
  EXPECT_EQ(Ok(Call("memory.users.set_name", {{"user_id", first["user"]["id"]}, {"name", "Bo"}})), (json{{"ok", true}}));
  EXPECT_EQ(Ok(Call("memory.users.link_identity",
                    {{"user_id", first["user"]["id"]}, {"platform", "im"}, {"platform_user_id", "x"}})),
            (json{{"ok", true}}));
  // Resolving the new identity must lead back to the first person, which shows that the link was
  // saved and no second person was made.
  EXPECT_EQ(Ok(Call("memory.users.resolve", {{"platform", "im"}, {"platform_user_id", "x"}}))["user"]["id"],
            first["user"]["id"]);
}

TEST_F(MemoryBusTest, MissingPartsAndSwappedParts) {
  auto only_sensory = std::make_shared<MemoryParts>();
  only_sensory->sensory = SensoryServiceOf(&sensory_);
  // The swap happens while the peer stays connected, and the next call must already see the new
  // parts.
  holder_.Set(only_sensory);
  struct Case {
    const char* subject;
    const char* text;
  };
  for (const Case& c : {Case{"memory.episodic.recall", "episodic memory unavailable"},
                        Case{"memory.cognitive.add", "cognitive memory unavailable"},
                        Case{"memory.users.resolve", "user memory unavailable"}}) {
    // These params would fail the checks of "add" and "resolve", which need a content and a
    // platform. Getting PLUGIN_UNAVAILABLE shows that the missing part is noticed first.
    json ans = Call(c.subject, {{"query", "x"}});
    EXPECT_EQ(Err(ans), std::string("PLUGIN_UNAVAILABLE|PLUGIN_UNAVAILABLE: ") + c.text);
    EXPECT_EQ(ans["error"]["retryable"], true);
  }
  // The part that remains keeps working, and an empty buffer answers [] and not null.
  EXPECT_EQ(Ok(Call("memory.sensory.check", nullptr))["items"], json::array());
  // A null set of parts is allowed and counts as having none, so the sensory call that just worked
  // is now refused.
  holder_.Set(nullptr);
  EXPECT_EQ(Err(Call("memory.sensory.check", nullptr)),
            "PLUGIN_UNAVAILABLE|PLUGIN_UNAVAILABLE: sensory memory unavailable");
}

}  // namespace
}  // namespace mavrel::plugins
