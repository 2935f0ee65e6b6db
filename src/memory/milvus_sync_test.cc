// The vector-database store's sync state and export against both engines, the fake server and
// the fake embedding endpoint.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/logging/log_capture.h"
#include "src/memory/embedding.h"
#include "src/memory/memory_test_support.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "src/models/schema.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/milvus/fake_milvus_server.h"

namespace mavrel::memory {
namespace {

using ::testing::HasSubstr;
using vectorstore::MilvusVectorStore;

// The store and the fake embedding endpoints are both given this width, so the vectors produced
// fit the collections.
constexpr int kDim = 4;
const models::Time kBase = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

using testing::WaitUntil;

using testing::Ticker;

// Sets up the whole export path: database rows, an embedding service talking to a fake endpoint,
// and a fake vector server. The background sync does not run on a clock here; between steps it
// blocks in ticker_ until a test calls Tick(), which lets a test look at the state after one step.
// Members are destroyed in reverse order, so embed_ goes before the settings it reads, and stores,
// being locals of the tests, go before all of them.
class MilvusSyncTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_unique<testing::TestSettings>(database_.get());
    // This helper ends with SetUp. Moving its fake server into model_ keeps the endpoint alive for
    // the rest of the test.
    testing::FakeEmbeddingEndpoint endpoint(*settings_, kDim);
    ASSERT_NE(endpoint.fake, nullptr);
    model_ = std::move(endpoint.fake);
    // The wait hook returns at once instead of sleeping, so waits inside the service cost no time.
    // It still reports false once the context is done, so cancellation keeps working.
    embed_ = std::make_unique<OpenAIEmbeddingService>(
        settings_->manager.get(),
        OpenAIEmbeddingOptions{.wait = [](const Context& c, std::chrono::nanoseconds) { return !c.Done(); }});
    auto fake = fakes::FakeMilvusServer::Start();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
  }

  // The store holds a callback that uses this fixture's ticker_, so it must not outlive the
  // fixture. With no pause between batches, a step runs through all its batches without delay.
  std::unique_ptr<MilvusVectorStore> Store(const std::string& fingerprint = "fp-1") {
    vectorstore::MilvusConnectConfig c;
    c.uri = fake_->base_url();
    c.index_poll = std::chrono::milliseconds(1);
    auto s = std::make_unique<MilvusVectorStore>(c, kDim, fingerprint);
    s->SetSyncOptions({.wait_next = [this](const Context& ctx) { return ticker_.Wait(ctx); },
                       .batch_pause = std::chrono::milliseconds(0)});
    EXPECT_TRUE(s->Connect(ctx_));
    return s;
  }

  // A store whose collections existed before it connected (so none counts as created here).
  std::unique_ptr<MilvusVectorStore> StoreOnExisting(const std::string& fingerprint = "fp-1") {
    // This first store is a temporary that makes the collections and is gone at the end of the
    // statement. Its result is not checked here, because the second store's EnsureCollections is.
    Store(fingerprint)->EnsureCollections(ctx_);
    auto s = Store(fingerprint);
    EXPECT_TRUE(s->EnsureCollections(ctx_));
    return s;
  }

  // Inserts memories "c-0", "c-1" and so on, and nodes "t-0", "t-1" and so on, each a second later
  // than the one before. The first insert that fails ends the lambda, and its message appears in
  // the assertion.
  void AddRows(int episodic, int nodes, bool synced) {
    Status st = database_->With([&](soci::session& s) -> Status {
      for (int i = 0; i < episodic; ++i) {
        models::EpisodicMemoryRecord r;
        r.id = models::NewUUID();
        r.content = "c-" + std::to_string(i);
        r.user_id = "u";
        r.importance_score = 0.5;
        r.vector_synced = synced;
        r.created_at = kBase + std::chrono::seconds(i);
        MAVREL_RETURN_IF_ERROR(models::Insert(s, r));
      }
      for (int i = 0; i < nodes; ++i) {
        models::CognitiveNode n;
        n.node_type = "fact";
        n.title = "t-" + std::to_string(i);
        n.content = "k-" + std::to_string(i);
        n.vector_synced = synced;
        n.created_at = kBase + std::chrono::seconds(i);
        MAVREL_RETURN_IF_ERROR(models::Insert(s, n));
      }
      return OK();
    });
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // Puts n bare entities on the server, just enough to be counted. Their keys, "e-0" onwards,
  // match no database row, and the name of the key field depends on the collection. The comparison
  // goes through std::string so that it compares text and not pointers.
  void PutEntities(const char* collection, int n) {
    std::vector<nlohmann::json> rows;
    const char* key = std::string(collection) == vectorstore::kEpisodicCollection ? "memory_id" : "node_id";
    for (int i = 0; i < n; ++i) rows.push_back({{key, "e-" + std::to_string(i)}});
    fake_->PutRows(collection, rows);
  }

  // Counts the rows marked as synced, memories first and nodes second; all expected pairs below
  // use that order.
  std::pair<int64_t, int64_t> Synced() {
    int64_t e = 0, c = 0;
    models::Query q{.where = models::QuoteIdent("vector_synced") + " = ?", .args = {true}};
    Status st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(e, models::Count<models::EpisodicMemoryRecord>(s, q));
      MAVREL_ASSIGN_OR_RETURN(c, models::Count<models::CognitiveNode>(s, q));
      return OK();
    });
    EXPECT_TRUE(st.has_value());
    return {e, c};
  }

  // The status is dropped, so a missing row and a failed read both give an empty string. Comparing
  // with a non-empty fingerprint therefore fails in either case.
  std::string RecordedFingerprint() {
    std::string fp;
    (void)database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(auto row, models::Get<models::VectorSyncState>(s, {std::string("milvus")}));
      fp = row.fingerprint;
      return OK();
    });
    return fp;
  }

  // Plays the part of an earlier run that left its fingerprint behind. As an upsert it works
  // whether or not the row is already there.
  void Record(const std::string& fingerprint) {
    models::VectorSyncState row{.backend = "milvus", .fingerprint = fingerprint};
    ASSERT_TRUE(database_->With([&](soci::session& s) -> Status { return models::Upsert(s, row); }));
  }

  const Context ctx_ = Context::Background();
  Ticker ticker_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<testing::TestSettings> settings_;
  std::unique_ptr<fakes::FakeModelServer> model_;
  std::unique_ptr<OpenAIEmbeddingService> embed_;
  std::unique_ptr<fakes::FakeMilvusServer> fake_;
};

// A recorded fingerprint that differs from the store's own empties both vector collections and
// unmarks every row, since the old vectors no longer fit the configuration. A missing row does not
// count as a difference. The record collection survives a reset, and in each case the store's own
// fingerprint is the one recorded afterwards.
TEST_P(MilvusSyncTest, PrepareComparesTheFingerprint) {
  struct Case {
    std::string name;
    std::string recorded;  // empty: no row
    bool reset;
  } cases[] = {
      {"first start without a row", "", false},
      {"same fingerprint", "fp-1", false},
      {"another configuration", "fp-0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so rows and the recorded fingerprint from the previous case
    // have to go first.
    ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DELETE FROM " + models::QuoteIdent("episodic_memories"), {}));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DELETE FROM " + models::QuoteIdent("cognitive_nodes"), {}));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DELETE FROM " + models::QuoteIdent("vector_sync_states"), {}));
      return OK();
    }));
    if (!c.recorded.empty()) Record(c.recorded);
    auto s = StoreOnExisting();
    // Rows and entities agree, 3 with 3 and 2 with 2, so the count check finds nothing to correct
    // and the fingerprint alone decides the outcome.
    AddRows(3, 2, true);
    PutEntities(vectorstore::kEpisodicCollection, 3);
    PutEntities(vectorstore::kCognitionCollection, 2);
    fake_->PutRows(vectorstore::kMemoryRecordsCollection, {{{"record_key", "k"}}});
    ASSERT_TRUE(s->PrepareSyncState(ctx_, database_.get()));
    EXPECT_EQ(fake_->RowCount(vectorstore::kEpisodicCollection), c.reset ? 0u : 3u);
    EXPECT_EQ(fake_->RowCount(vectorstore::kCognitionCollection), c.reset ? 0u : 2u);
    EXPECT_EQ(fake_->RowCount(vectorstore::kMemoryRecordsCollection), 1u);
    using Pair = std::pair<int64_t, int64_t>;
    EXPECT_EQ(Synced(), c.reset ? Pair(0, 0) : Pair(3, 2));
    EXPECT_EQ(RecordedFingerprint(), "fp-1");
    fake_->PutRows(vectorstore::kMemoryRecordsCollection, {});
  }
}

// Each case has 8 memories and 3 nodes, all marked as synced, and varies only the number of memory
// entities on the server. With 10 against 8 there are entities no row accounts for, so both
// collections are emptied even though the nodes agree at 3. With 5 against 8 only the memories are
// unmarked, and their 5 entities stay in place.
TEST_P(MilvusSyncTest, CountsAreReconciled) {
  struct Case {
    std::string name;
    int episodic_entities;
    std::pair<int64_t, int64_t> synced_after;
    size_t episodic_left, cognition_left;
  } cases[] = {
      // More entities than rows: both collections emptied, every row marked.
      {"10 entities for 8 rows", 10, {0, 0}, 0, 0},
      // Fewer entities than synced rows: that table marked, the other left alone.
      {"5 entities for 8 synced rows", 5, {0, 3}, 5, 3},
      {"counts agree", 8, {8, 3}, 8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fingerprint row is left alone. Each store here uses "fp-1", the value the earlier case
    // recorded, so no fingerprint reset mixes into the counts.
    ASSERT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DELETE FROM " + models::QuoteIdent("episodic_memories"), {}));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DELETE FROM " + models::QuoteIdent("cognitive_nodes"), {}));
      return OK();
    }));
    auto s = StoreOnExisting();
    ASSERT_TRUE(fake_->AddCollection(vectorstore::kEpisodicCollection,
                                     {{"fields", fake_->Schema(vectorstore::kEpisodicCollection)}}));
    ASSERT_TRUE(fake_->AddCollection(vectorstore::kCognitionCollection,
                                     {{"fields", fake_->Schema(vectorstore::kCognitionCollection)}}));
    AddRows(8, 3, true);
    PutEntities(vectorstore::kEpisodicCollection, c.episodic_entities);
    PutEntities(vectorstore::kCognitionCollection, 3);
    ASSERT_TRUE(s->PrepareSyncState(ctx_, database_.get()));
    EXPECT_EQ(Synced(), c.synced_after);
    EXPECT_EQ(fake_->RowCount(vectorstore::kEpisodicCollection), c.episodic_left);
    EXPECT_EQ(fake_->RowCount(vectorstore::kCognitionCollection), c.cognition_left);
  }
}

// The first step fails while preparing, so nothing is exported and no row is marked. The
// background loop survives this and tries the preparation again on the next tick, then goes on to
// the export.
TEST_P(MilvusSyncTest, ServerDownFailsThePreparationUntilATickFindsItBack) {
  auto s = StoreOnExisting();
  AddRows(2, 0, false);
  fake_->SetFailCount(true);
  logging::LogCapture logs;
  // Succeeds although the server cannot count: the preparation runs in the background, and its
  // failure shows up in the log instead of the returned status.
  ASSERT_TRUE(s->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  // Once the loop is waiting on the ticker, the failed step is over, so the checks below look at a
  // settled state.
  ASSERT_TRUE(WaitUntil([&] { return ticker_.Waiting(); }));
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.sync.prepare_failed"));
  EXPECT_THAT(logs.Text(), HasSubstr("count failed"));
  EXPECT_TRUE(fake_->RequestsTo("entities/upsert").empty());
  EXPECT_EQ(Synced().first, 0);

  fake_->SetFailCount(false);
  ticker_.Tick();
  // The export runs on another thread, so its result has to be polled for.
  ASSERT_TRUE(WaitUntil([&] { return Synced().first == 2; }));
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.sync.background_started"));
  EXPECT_EQ(RecordedFingerprint(), "fp-1");
  // Closed while the database, the embedder and the server that the sync works with still exist.
  EXPECT_TRUE(s->Close());

  // Nothing starts without a database, an embedder or a connection.
  auto idle = Store();
  // Closing takes the connection away, which makes this the case of a store that is not connected.
  ASSERT_TRUE(idle->Close());
  fake_->ClearRequests();
  EXPECT_TRUE(idle->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  auto other = Store();
  EXPECT_TRUE(other->StartSyncFromDB(ctx_, nullptr, embed_.get()));
  EXPECT_TRUE(other->StartSyncFromDB(ctx_, database_.get(), nullptr));
  EXPECT_TRUE(other->Close());
  // Covers everything since ClearRequests, so connecting and closing the second store must not
  // have sent a recorded request either.
  EXPECT_TRUE(fake_->Requests().empty());
}

// 120 memories split into 50, 50 and 20, and the record copies follow the same split.
TEST_P(MilvusSyncTest, ExportSendsBatchesOfFifty) {
  auto s = StoreOnExisting();
  AddRows(120, 0, false);
  logging::LogCapture logs;
  // Leaves out the requests made while the collections were being set up.
  fake_->ClearRequests();
  ASSERT_TRUE(s->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  // The capture was opened before the sync started, so the line that ends the first export cannot
  // be missed.
  ASSERT_TRUE(WaitUntil([&] { return logs.Text().find("milvus.sync.initial_completed") != std::string::npos; }));
  // Each batch's vectors, then its record copies.
  std::vector<size_t> vectors, copies;
  for (const auto& r : fake_->RequestsTo("entities/upsert")) {
    // There are no nodes or edges in this test, so an upsert that does not go to the memory
    // collection can only carry record copies.
    auto& sizes = r.body.value("collectionName", "") == vectorstore::kEpisodicCollection ? vectors : copies;
    sizes.push_back(r.body["data"].size());
  }
  EXPECT_EQ(vectors, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(copies, (std::vector<size_t>{50, 50, 20}));
  EXPECT_EQ(fake_->RowCount(vectorstore::kEpisodicCollection), 120u);
  EXPECT_EQ(fake_->RowCount(vectorstore::kMemoryRecordsCollection), 120u);
  EXPECT_EQ(Synced().first, 120);
  EXPECT_TRUE(s->Close());
}

// A memory the endpoint refuses holds back neither the nodes nor the edge copies: the refused
// row is marked with the reason, everything else is exported in the same step.
TEST_P(MilvusSyncTest, ExportGoesOnPastARefusedMemory) {
  testing::RefusingEmbeddingEndpoint endpoint(*settings_, kDim);
  OpenAIEmbeddingService embed(settings_->manager.get(),
                               OpenAIEmbeddingOptions{.wait = [](const Context& c, std::chrono::nanoseconds) {
                                 return !c.Done();
                               }});
  auto s = StoreOnExisting();
  AddRows(1, 2, false);  // the only unsynced memory is the refused one
  // "c-0" is the content AddRows gives to its first memory, here the only one.
  endpoint.Refuse("c-0");
  ASSERT_TRUE(database_->With([&](soci::session& sess) -> Status {
    // Both ends are fresh ids that match no node, so the edge copy must not depend on its nodes
    // being present.
    models::CognitiveEdge e{.source_id = models::NewUUID(), .target_id = models::NewUUID(), .relation = "causes"};
    return models::Insert(sess, e);
  }));
  logging::LogCapture logs;
  ASSERT_TRUE(s->StartSyncFromDB(ctx_, database_.get(), &embed));
  // The loop waits only after a whole step, so by now the memories, the nodes and the edges have
  // all been handled.
  ASSERT_TRUE(WaitUntil([&] { return ticker_.Waiting(); }));
  EXPECT_EQ(fake_->RowCount(vectorstore::kCognitionCollection), 2u);
  EXPECT_EQ(fake_->RowCount(vectorstore::kEpisodicCollection), 0u);
  EXPECT_EQ(fake_->RowCount(vectorstore::kMemoryRecordsCollection), 3u);  // two nodes, one edge
  EXPECT_EQ(Synced(), (std::pair<int64_t, int64_t>(0, 2)));
  models::EpisodicMemoryRecord row;
  ASSERT_TRUE(database_->With([&](soci::session& sess) -> Status {
    // No ordering is needed, because the table holds a single memory.
    MAVREL_ASSIGN_OR_RETURN(row, models::First<models::EpisodicMemoryRecord>(sess));
    MAVREL_ASSIGN_OR_RETURN(int64_t unsynced_edges,
                            models::Count<models::CognitiveEdge>(
                                sess, {.where = models::QuoteIdent("milvus_synced") + " = ?", .args = {false}}));
    EXPECT_EQ(unsynced_edges, 0);
    return OK();
  }));
  // The reason is stored on the row itself, which stays unsynced, as the pair above shows.
  ASSERT_TRUE(row.vector_refused.has_value());
  EXPECT_THAT(*row.vector_refused, HasSubstr("embedding api 400"));
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.sync.episodic.refused_embeddings"));
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("milvus.sync.export_failed")));

  // The next step does not ask for it again before its back-off.
  const int asked = endpoint.Asked("c-0");
  ticker_.Tick();
  ASSERT_TRUE(WaitUntil([&] { return ticker_.Waiting(); }));
  EXPECT_EQ(endpoint.Asked("c-0"), asked);
  EXPECT_TRUE(s->Close());
}

// Pins the digest for one set of inputs and then changes one argument at a time. The fixed value
// matters because fingerprints are stored and compared at the next start: a different way of
// computing them would make every stored one look like a new configuration and cause the reset
// tested above.
TEST(MilvusFingerprintTest, KnownDigestAndWhatChangesIt) {
  using vectorstore::MilvusVectorFingerprint;
  const std::string base = MilvusVectorFingerprint(" http://m:19530 ", "db1 ", true, "http://e/v1//", "emb-3", 1536);
  EXPECT_EQ(base, "d09645b4afa19ca9964c955ccbfe4d2cde1ac9d586875810a89708d807bb58c6");
  // One entry for each argument, in the order of the parameters. A fingerprint that ignored one of
  // them would let vectors from another configuration pass as current.
  const std::string changed[] = {
      MilvusVectorFingerprint("http://m2:19530", "db1", true, "http://e/v1", "emb-3", 1536),
      MilvusVectorFingerprint("http://m:19530", "db2", true, "http://e/v1", "emb-3", 1536),
      MilvusVectorFingerprint("http://m:19530", "db1", false, "http://e/v1", "emb-3", 1536),
      MilvusVectorFingerprint("http://m:19530", "db1", true, "http://e/v2", "emb-3", 1536),
      MilvusVectorFingerprint("http://m:19530", "db1", true, "http://e/v1", "emb-4", 1536),
      MilvusVectorFingerprint("http://m:19530", "db1", true, "http://e/v1", "emb-3", 768),
  };
  for (const std::string& fp : changed) EXPECT_NE(fp, base);
}

// Only the fixture's tests run once per engine; the fingerprint test needs no database and runs
// once.
INSTANTIATE_TEST_SUITE_P(Engines, MilvusSyncTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
