/*
 * Checks storing, vector recall, access counting and the keyword fallback of the episodic memory
 * against real temporary databases, once per engine. Embeddings come from a fake model server
 * whose vectors a test can set, and the clock is simulated, so scores and strengths can be
 * compared with worked-out numbers. A wrapper around the in-process store records each search and
 * can pose as persistent or as ignoring filters. Recalls bump access counts in the background, so
 * tests wait for the bumps before they look at what these change.
 */
#include "src/memory/episodic.h"

#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/temp_dir.h"
#include "src/base/uuid.h"
#include "src/db/testing.h"
#include "src/memory/memory_test_support.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "src/models/schema.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::memory {
namespace {

using ::testing::HasSubstr;
using vectorstore::InProcessVectorStore;

constexpr int kEpisodicDim = 4;
// A fixed noon, so that ages, and the strengths derived from them, come out the same on each run.
const models::Time kNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(12);

// Records the searches and can drop the filter, as a store that ignores filters would.
class RecordingStore : public vectorstore::VectorStore, public vectorstore::BackendDescriptor {
 public:
  // The inner store is not owned and must outlive the wrapper. `persistent` is what the wrapper
  // reports about itself, whatever the inner store is.
  explicit RecordingStore(vectorstore::VectorStore* inner, bool persistent)
      : inner_(inner), persistent_(persistent) {}
  struct Call {
    int top_k;
    std::string field, filter;
  };
  Status Close() override { return inner_->Close(); }
  Status Connect(const Context& c) override { return inner_->Connect(c); }
  Status Delete(const Context& c, std::string_view a, std::string_view b,
                const std::vector<std::string>& ids) override {
    return inner_->Delete(c, a, b, ids);
  }
  Status EnsureCollections(const Context& c) override { return inner_->EnsureCollections(c); }
  bool Ready() const override { return inner_->Ready(); }
  Status Reset(const Context& c) override { return inner_->Reset(c); }
  Result<std::vector<vectorstore::VectorHit>> Search(const Context& c, std::string_view coll,
                                                     const std::vector<float>& q, int k,
                                                     std::string_view field, std::string_view filter,
                                                     const std::vector<std::string>& out) override {
    {
      // Held only while the call is noted, not during the inner search.
      std::lock_guard l(mu_);
      // Notes the filter as the caller sent it, even when ignore_filter is about to drop it, so a
      // test can check the request and the result separately.
      calls.push_back({k, std::string(field), std::string(filter)});
    }
    return inner_->Search(c, coll, q, k, field, ignore_filter ? "" : filter, out);
  }
  Status Upsert(const Context& c, std::string_view coll, const std::vector<vectorstore::VectorRow>& rows) override {
    return inner_->Upsert(c, coll, rows);
  }
  std::string BackendName() const override { return "in-process"; }
  // Decides whether a stored row gets its synced flag, which lets one in-process store play both
  // kinds.
  bool Persistent() const override { return persistent_; }

  std::mutex mu_;
  std::vector<Call> calls;
  bool ignore_filter = false;

 private:
  vectorstore::VectorStore* inner_;
  bool persistent_;
};

class EpisodicTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // Builds the parts in order of need: the embedding service reads the settings that the fake
  // endpoint has been given, and the memory under test comes last. The fake server is moved out of
  // the local endpoint so that it lives as long as the fixture.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_unique<testing::TestSettings>(database_.get());
    testing::FakeEmbeddingEndpoint endpoint(*settings_, kEpisodicDim);
    ASSERT_NE(endpoint.fake, nullptr);
    fake_ = std::move(endpoint.fake);
    embed_ = std::make_unique<OpenAIEmbeddingService>(settings_->manager.get());
    inproc_ = std::make_unique<InProcessVectorStore>(kEpisodicDim);
    inproc_->Connect(ctx_);
    store_ = std::make_unique<RecordingStore>(inproc_.get(), true);
    Build(store_.get());
  }

  // Replaces the object under test, with no reranker, so final scores are exactly those of the
  // formulas. The old object is destroyed first, which waits for its bumps before a new one works
  // on the same database.
  void Build(vectorstore::VectorStore* store) {
    episodic_.reset();
    episodic_ = std::make_unique<EpisodicMemoryPG>(database_.get(), embed_.get(), store, nullptr,
                                                   settings_->manager.get(),
                                                   EpisodicOptions{.clock = &clock_});
  }

  // Stores with a zero event time, which becomes the simulated now. A failure is reported without
  // ending the test, and "" is returned.
  std::string MustStore(std::string content, std::string user_id = "", std::string name = "",
                        double importance = 0.5) {
    auto id = episodic_->Store(ctx_, content, user_id, name, importance, {}, std::nullopt);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
    return id ? *id : "";
  }

  // Reads the row straight from the database, past the class under test, to see the stored
  // columns.
  models::EpisodicMemoryRecord Row(const std::string& id) {
    models::EpisodicMemoryRecord r;
    Status st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(r, models::Get<models::EpisodicMemoryRecord>(s, {id}));
      return OK();
    });
    EXPECT_TRUE(st.has_value()) << id;
    return r;
  }

  const Context ctx_ = Context::Background();
  SimulatedClock clock_{kNow};
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<testing::TestSettings> settings_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<OpenAIEmbeddingService> embed_;
  std::unique_ptr<InProcessVectorStore> inproc_;
  std::unique_ptr<RecordingStore> store_;
  // Declared last and so destroyed first: its destructor waits for bumps that still use the
  // database, the store and the clock above.
  std::unique_ptr<EpisodicMemoryPG> episodic_;
};

// Stores one memory per case and compares the row. The cases cover the exact-zero rule for
// importance, the dropping and rewriting of user ids, and the trimming of names, where a blank
// name is stored as none.
TEST_P(EpisodicTest, StoreRules) {
  const std::string uid = NewUUID();
  std::string upper = uid;
  // The cast avoids undefined behaviour, as toupper takes values of unsigned char only.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::string user_id;
    std::string user_name;
    double importance;
    std::optional<std::string> want_user;
    std::optional<std::string> want_name;
    double want_importance;
  };
  const Case cases[] = {
      {"importance 0 becomes 0.5", uid, "Bob", 0, uid, "Bob", 0.5},
      {"importance 0.3 stays", "", "", 0.3, std::nullopt, std::nullopt, 0.3},
      {"negative stays", "", "", -0.2, std::nullopt, std::nullopt, -0.2},
      {"user id not a UUID is dropped", "user-7", " Ann ", 0.5, std::nullopt, "Ann", 0.5},
      {"upper-case and braced ids are canonical", "{" + upper + "}", "  ", 0.5, uid, std::nullopt, 0.5},
  };
  for (const Case& c : cases) {
    std::string id = MustStore("content " + c.name, c.user_id, c.user_name, c.importance);
    models::EpisodicMemoryRecord r = Row(id);
    EXPECT_EQ(r.user_id, c.want_user) << c.name;
    EXPECT_EQ(r.user_name, c.want_name) << c.name;
    EXPECT_EQ(r.importance_score, c.want_importance) << c.name;
    EXPECT_EQ(r.event_time, kNow) << c.name;  // zero event time: now
    EXPECT_EQ(r.access_count, 0) << c.name;
    EXPECT_TRUE(r.vector_synced) << c.name;  // persistent store
  }

  // Without a name the content is embedded in full and cut to 200 bytes.
  const std::string longtext(300, 'x');
  std::string id = MustStore(longtext);
  auto req = fake_->LastRequest();
  // Two texts go out in one batch: the content in full, and the text for the name vector, which is
  // the cut content when there is no name.
  EXPECT_EQ(req.json["input"], nlohmann::json({longtext, std::string(200, 'x')}));
  auto hits = inproc_->Search(ctx_, vectorstore::kEpisodicCollection,
                              fakes::FakeModelServer::HashVector(longtext, kEpisodicDim), 1, "memory_vector", "", {});
  ASSERT_TRUE(hits && hits->size() == 1u);
  // The store's name field holds the same cut text, although the database row has no name.
  EXPECT_EQ(std::get<std::string>((*hits)[0].fields.at("user_name")), std::string(200, 'x'));
  EXPECT_EQ(std::get<std::string>((*hits)[0].fields.at("memory_id")), id);
}

// Three ways to end up unsynced, although each insert succeeds: a store that is not persistent, an
// embedder that gives no vector, and no store at all.
TEST_P(EpisodicTest, SyncedFlagFollowsTheStore) {
  RecordingStore memory_only(inproc_.get(), false);
  Build(&memory_only);
  EXPECT_FALSE(Row(MustStore("a")).vector_synced);

  settings_->Set(kEmbeddingAPIKeyKey, "");  // unconfigured embedder
  Build(store_.get());
  testing::LogCapture logs;
  EXPECT_FALSE(Row(MustStore("b")).vector_synced);
  EXPECT_THAT(logs.Text(), HasSubstr("episodic.embedding_failed"));

  Build(nullptr);
  EXPECT_FALSE(Row(MustStore("c")).vector_synced);
}

// One memory sits between the two minimum strengths, so the user search finds it and the general
// recall does not.
TEST_P(EpisodicTest, StrengthCutsAndHitsAsked) {
  const std::string uid = NewUUID();
  fake_->SetEmbedding("old memory", {1, 0, 0, 0});
  fake_->SetEmbedding("query", {1, 0.1f, 0, 0});
  // Storing under a clock set back 60 days gives the row its age; the clock then returns to now
  // for the searches.
  clock_.Set(kNow - std::chrono::hours(24 * 60));
  std::string old = MustStore("old memory", uid, "", 0.1);
  clock_.Set(kNow);
  auto found = episodic_->SearchEpisodic(ctx_, uid, "query", 2);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, old);
  EXPECT_NEAR(found[0].strength, 0.1 * std::exp(-0.6), 1e-9);
  EXPECT_NEAR(found[0].strength, 0.055, 0.001);
  // The first search's bump may already have run, but one access only raises the strength to about
  // 0.055 * (1 + ln 2) = 0.093, still below 0.1. The result is the same either way.
  EXPECT_TRUE(episodic_->Recall(ctx_, "query", 0).empty());
  episodic_->TEST_WaitForBumps();

  for (int i = 0; i < 8; ++i) MustStore("fresh " + std::to_string(i));
  auto five = episodic_->Recall(ctx_, "query", 0);
  // Eight fresh memories of strength 0.5 pass the cut, and a top k of 0 counts as 5.
  EXPECT_EQ(five.size(), 5u);
  episodic_->TEST_WaitForBumps();
  std::lock_guard l(store_->mu_);
  ASSERT_EQ(store_->calls.size(), 3u);
  EXPECT_EQ(store_->calls[0].top_k, 10);  // top k 2
  EXPECT_EQ(store_->calls[0].filter, "user_id == \"" + uid + "\"");
  // Four times 5; the first call would have asked for 8 and was raised to the minimum of 10.
  EXPECT_EQ(store_->calls[1].top_k, 20);  // top k 0 counts as 5
  EXPECT_EQ(store_->calls[1].filter, "");
  EXPECT_EQ(store_->calls[2].top_k, 20);
}

// All vectors have length 1, so the products are easy to follow: the query matches the content at
// 0.8 and the asked name matches the stored one at 0.9.
TEST_P(EpisodicTest, SocialMemoriesWeighBothVectors) {
  fake_->SetEmbedding("memo", {1, 0, 0, 0});
  fake_->SetEmbedding("Alice", {0, 0, 1, 0});
  fake_->SetEmbedding("q", {0.8f, 0.6f, 0, 0});
  fake_->SetEmbedding("who", {0, 0, 0.9f, std::sqrt(1 - 0.81f)});
  auto none = episodic_->SearchSocialMemories(ctx_, "q", "who", 3, 0.6, 0.4);
  EXPECT_FALSE(none.has_value());  // no candidate at all
  std::string id = MustStore("memo", "", "Alice");
  auto got = episodic_->SearchSocialMemories(ctx_, "q", "who", 3, 0.6, 0.4);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  const auto& r = (*got)[0];
  EXPECT_EQ(r.id, id);
  // The better of 0.8 and 0.9, not their weighted sum.
  EXPECT_NEAR(r.similarity, 0.9, 1e-6);
  // The vector score is 0.4 * 0.8 + 0.6 * 0.9 = 0.86. Strength 0.5 and full recency belong to a
  // memory just stored, and the total is 0.748.
  EXPECT_NEAR(r.score, 0.55 * 0.86 + 0.35 * 0.5 + 0.1, 1e-6);
  EXPECT_EQ(r.user_name, "Alice");
  EXPECT_EQ(r.event_time, "2025-03-01T12:00:00Z");
  episodic_->TEST_WaitForBumps();
  // Found but too weak: an empty list, not none.
  Status st = database_->With([&](soci::session& s) -> Status {
    // Lowers the importance so far that even the access counted above leaves the strength near
    // 0.017, below the minimum of 0.05.
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, "UPDATE \"episodic_memories\" SET \"importance_score\" = 0.01"));
    (void)n;
    return OK();
  });
  ASSERT_TRUE(st.has_value());
  auto weak = episodic_->SearchSocialMemories(ctx_, "q", "who", 3, 0.6, 0.4);
  ASSERT_TRUE(weak.has_value());
  EXPECT_TRUE(weak->empty());
}

// Two users hold the same text, so both memories match equally well and only the owner can tell
// them apart.
TEST_P(EpisodicTest, UserRestrictionOnTheInProcessStore) {
  const std::string u1 = NewUUID(), u2 = NewUUID();
  std::string mine = MustStore("shared text", u1);
  MustStore("shared text", u2);
  fake_->SetEmbedding("shared", fakes::FakeModelServer::HashVector("shared text", kEpisodicDim));
  // With the filter honoured the store leaves out the other user's memory; with it ignored the
  // check against the database row has to do so.
  for (bool ignore : {false, true}) {
    store_->ignore_filter = ignore;
    auto got = episodic_->SearchEpisodic(ctx_, u1, "shared", 5);
    ASSERT_EQ(got.size(), 1u) << ignore;
    EXPECT_EQ(got[0].id, mine);
  }
  episodic_->TEST_WaitForBumps();
  const size_t before = store_->calls.size();
  EXPECT_TRUE(episodic_->SearchEpisodic(ctx_, "not-a-uuid", "shared", 5).empty());
  // The malformed id is turned away before any search is made.
  EXPECT_EQ(store_->calls.size(), before);
}

// Only the database row of one memory is deleted; its vector stays in the store and is still a
// candidate, so the ranking has to drop it.
TEST_P(EpisodicTest, DeletedRowsAreDroppedAndRecallsCountAccesses) {
  fake_->SetEmbedding("q", fakes::FakeModelServer::HashVector("kept", kEpisodicDim));
  std::string kept = MustStore("kept");
  std::string gone = MustStore("gone");
  Status st = database_->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Delete<models::EpisodicMemoryRecord>(
                                           s, {.where = "\"id\" = ?", .args = {gone}}));
    (void)n;
    return OK();
  });
  ASSERT_TRUE(st.has_value());
  for (int i = 0; i < 3; ++i) {
    auto got = episodic_->Recall(ctx_, "q", 5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, kept);
    // Waiting in each round means that all three bumps are done when the row is read.
    episodic_->TEST_WaitForBumps();
  }
  auto row = Row(kept);
  EXPECT_EQ(row.access_count, 3);
  // It was true after storing. The bump clears it, and since this store is not a Milvus store no
  // refresh sets it again.
  EXPECT_FALSE(row.vector_synced);
  EXPECT_EQ(row.updated_at, kNow);
}

// Without a store each recall goes to the keywords. All memories are equally fresh and important,
// so the order depends on the share of query words found.
TEST_P(EpisodicTest, KeywordFallback) {
  Build(nullptr);
  const std::string u1 = NewUUID();
  std::string both = MustStore("Apple banana pie", u1);
  std::string inside = MustStore("pineapple split");
  std::string one = MustStore("banana");
  MustStore("other thing");
  auto got = episodic_->Recall(ctx_, "apple banana", 5);
  // "other thing" holds neither word, not even as part of another, so it is not read at all.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, both);
  EXPECT_DOUBLE_EQ(got[0].similarity, 1.0);
  EXPECT_DOUBLE_EQ(got[0].score, 0.55 + 0.45 * 0.5);
  EXPECT_EQ(got[1].id, one);
  EXPECT_DOUBLE_EQ(got[1].similarity, 0.5);
  EXPECT_EQ(got[2].id, inside);
  // "apple" is found inside "pineapple", which is enough to be read but does not count as a word.
  // The result is kept for its strength alone.
  EXPECT_DOUBLE_EQ(got[2].similarity, 0.0);
  EXPECT_EQ(got[0].event_time, "");

  auto mine = episodic_->SearchEpisodic(ctx_, u1, "banana", 5);
  ASSERT_EQ(mine.size(), 1u);
  // The other "banana" memory has no owner and is therefore not part of this user's memories.
  EXPECT_EQ(mine[0].id, both);
  EXPECT_TRUE(episodic_->Recall(ctx_, "   ", 5).empty());
  // The fallback counts no accesses.
  episodic_->TEST_WaitForBumps();
  EXPECT_EQ(Row(both).access_count, 0);
  auto social = episodic_->SearchSocialMemories(ctx_, "pie", "nobody", 0, 0.6, 0.4);
  ASSERT_TRUE(social.has_value());
  // "pie" is searched together with the name, and one matching word is enough. A top k of 0 does
  // not cut the list on this path.
  EXPECT_EQ(social->size(), 1u);
}

// Covers the strength formula at its edges: 2400 hours are 100 days and give a factor of exp(-1),
// a future creation counts as age 0, ten accesses are capped at 1, one access multiplies by 1 + ln
// 2, and a zero creation time or negative importance gives 0.
TEST(EpisodicHelpersTest, StrengthUUIDAndCuts) {
  const models::Time t = kNow;
  EXPECT_DOUBLE_EQ(CalculateStrength(t, 0, t, 0.5, 0.01), 0.5);
  EXPECT_NEAR(CalculateStrength(t - std::chrono::hours(2400), 0, t, 0.5, 0.01), 0.5 * std::exp(-1.0), 1e-12);
  EXPECT_DOUBLE_EQ(CalculateStrength(t + std::chrono::hours(48), 0, t, 0.5, 0.01), 0.5);
  EXPECT_DOUBLE_EQ(CalculateStrength(t, 10, t, 1, 0.01), 1.0);
  EXPECT_NEAR(CalculateStrength(t, 1, t, 0.5, 0.01), 0.5 * (1 + std::log(2.0)), 1e-12);
  EXPECT_EQ(CalculateStrength(models::Time{}, 0, t, 0.5, 0.01), 0);
  EXPECT_EQ(CalculateStrength(t, 0, t, -1, 0.01), 0);

  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Canonical texts take a short cut past the parser; near misses must still go through it.
  const std::vector<std::pair<std::string, std::string>> uuids = {
      {" 6BA7B810-9DAD-11D1-80B4-00C04FD430C8 ", canonical},
      {"6ba7b8109dad11d180b400c04fd430c8", canonical},
      {canonical, canonical},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430C8", canonical},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", canonical},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", ""},
      {"6ba7b810-9dad-11d1-80b400-c04fd430c8", ""},
      {"6ba7b810 9dad-11d1-80b4-00c04fd430c8", ""},
      {"nope", ""},
  };
  for (const auto& [in, want] : uuids) EXPECT_EQ(NormalizeUUID(in), want) << in;
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "\xe4\xb8\xad";
  // Each character takes three bytes, so 66 of them, 198 bytes, fit into 200; a cut at 200 would
  // split the next one.
  EXPECT_EQ(TruncateStr(chinese, 200).size(), 198u);
  EXPECT_EQ(TruncateStr("abc", 0), "");
}

// Runs each fixture test once per available database engine, with the engine's name in the test
// name.
INSTANTIATE_TEST_SUITE_P(Engines, EpisodicTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
