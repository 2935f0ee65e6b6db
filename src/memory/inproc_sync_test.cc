// The in-process store's database jobs against both engines, with the real embedding client
// and the fake model server.
#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/db/testing.h"
#include "src/memory/embedding.h"
#include "src/memory/episodic.h"
#include "src/memory/memory_test_support.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/memory/vectorstore/memory_rows.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "src/models/schema.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::memory {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vectorstore::InProcessVectorStore;

// The store, the fake endpoint and the query vector in the first test all use this one size, so
// their vectors are comparable.
constexpr int kSyncDim = 4;
// A fixed instant on a whole second, so creation times built from it are the same in each run and
// lose nothing when cast to seconds.
const models::Time kSyncBase = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

using testing::WaitUntil;

// The episodic memories (else the cognition nodes) that `q` selects.
int64_t CountRows(db::Database* database, bool episodic, const models::Query& q) {
  // Stays 0 if the query fails. A caller that expects 0 rows would then see the right number, so
  // the status check below is what exposes the failure.
  int64_t n = 0;
  Status st = database->With([&](soci::session& s) -> Status {
    if (episodic) {
      MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::EpisodicMemoryRecord>(s, q));
    } else {
      MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::CognitiveNode>(s, q));
    }
    return OK();
  });
  EXPECT_TRUE(st.has_value());
  return n;
}

// Runs each test once per database engine, with a real store and embedding client talking to a
// fake model server. The tests fill the tables, start a job, wait for a log line or a request
// count, then compare the requests the server saw with the rows and their sync flags.
class InProcessSyncTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_unique<testing::TestSettings>(database_.get());
    // The helper is local to SetUp, so its server is moved into fake_ below; otherwise it would
    // end with this scope while the tests still need it.
    testing::FakeEmbeddingEndpoint endpoint(*settings_, kSyncDim);
    ASSERT_NE(endpoint.fake, nullptr);
    fake_ = std::move(endpoint.fake);
    // The wait hook ignores the duration it is given and returns at once, so pauses the client
    // asks for cost no test time. It returns false once the context is done, which lets a
    // cancelled call stop instead of going on.
    embed_ = std::make_unique<OpenAIEmbeddingService>(
        settings_->manager.get(),
        OpenAIEmbeddingOptions{.wait = [](const Context& c, std::chrono::nanoseconds) { return !c.Done(); }});
    // The five-minute interval keeps a further periodic pass from adding requests while a test is
    // counting them, and the one-millisecond pause keeps the batches of a pass close together.
    store_ = std::make_unique<InProcessVectorStore>(
        kSyncDim, vectorstore::InProcessOptions{.path = dir_.File("vectorstore"),
                                            .batch_pause = std::chrono::milliseconds(1),
                                            .sync_interval = std::chrono::seconds(300)});
    ASSERT_TRUE(store_->Connect(ctx_));
  }

  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the store may not exist
    // yet. Closing it ends the background jobs before the objects they use are destroyed.
    if (store_) store_->Close();
  }

  // Episodic rows "c-<i>", two at a time created in the same second (so that the id decides
  // their order), the first without a user name and without an event time.
  void AddEpisodic(int n, int first = 0) {
    Status st = database_->With([&](soci::session& s) -> Status {
      for (int i = first; i < first + n; ++i) {
        models::EpisodicMemoryRecord r;
        r.id = models::NewUUID();
        r.content = "c-" + std::to_string(i);
        if (i != 0) r.user_name = "n-" + std::to_string(i);
        r.user_id = "u";
        r.importance_score = 0.5;
        r.event_time = i == 0 ? models::Time{} : kSyncBase;
        // Integer division makes the pairs: rows 0 and 1 get the base time, rows 2 and 3 one
        // second more. Ids are fresh UUIDs, so the order inside a pair differs from run to run and
        // tests must read it back with Episodic().
        r.created_at = kSyncBase + std::chrono::seconds(i / 2);
        MAVREL_RETURN_IF_ERROR(models::Insert(s, r));
      }
      return OK();
    });
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // Titles and contents have different prefixes, so a request shows which text came first, and
  // creation times one second apart give the nodes a single possible order.
  void AddNodes(int n) {
    Status st = database_->With([&](soci::session& s) -> Status {
      for (int i = 0; i < n; ++i) {
        models::CognitiveNode node;
        node.node_type = "fact";
        node.title = "t-" + std::to_string(i);
        node.content = "k-" + std::to_string(i);
        node.created_at = kSyncBase + std::chrono::seconds(i);
        MAVREL_RETURN_IF_ERROR(models::Insert(s, node));
      }
      return OK();
    });
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // Reads the rows back in the order the jobs are expected to process them. The id has to be the
  // second key: pairs share a creation time, and without it their order would be up to the engine.
  std::vector<models::EpisodicMemoryRecord> Episodic() {
    std::vector<models::EpisodicMemoryRecord> out;
    Status st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(
          out, models::List<models::EpisodicMemoryRecord>(
                   s, {.order_by = models::QuoteIdent("created_at") + " ASC, " + models::QuoteIdent("id") + " ASC"}));
      return OK();
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }

  // Only the exact name "episodic" selects the episodic table; any other string counts cognition
  // nodes.
  int64_t Unsynced(const std::string& table) {
    return CountRows(database_.get(), table == "episodic",
                     {.where = models::QuoteIdent("vector_synced") + " = ?", .args = {false}});
  }

  // The inputs of each embeddings request.
  std::vector<std::vector<std::string>> Inputs() {
    // Keeps the order in which the server recorded the requests, so index b is the b-th embeddings
    // call. Requests to other paths are left out.
    std::vector<std::vector<std::string>> out;
    for (const auto& r : fake_->Requests()) {
      if (r.path.ends_with("/embeddings")) out.push_back(r.json["input"].get<std::vector<std::string>>());
    }
    return out;
  }

  // Nothing in the tests cancels this context, so a job that has to stop early is stopped by
  // Close.
  const Context ctx_ = Context::Background();
  TempDir dir_;
  // Members are destroyed in reverse order, so the store goes before the client, server, settings
  // and database below which it works. Keep store_ last when adding members.
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<testing::TestSettings> settings_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<OpenAIEmbeddingService> embed_;
  std::unique_ptr<InProcessVectorStore> store_;
};

// Each episodic row sends two texts, so 50 rows make 100 inputs. The 120 rows split into 50, 50
// and 20, giving requests of 100, 100 and 40 inputs, and the three nodes add a fourth request of
// 6.
TEST_P(InProcessSyncTest, SyncEmbedsBatchesOfFiftyAndMarksThem) {
  AddEpisodic(120);
  AddNodes(3);
  const auto rows = Episodic();
  // Capture starts before the job does, or its first lines could be missed.
  testing::LogCapture logs;
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  // The nodes are synchronised after the episodic rows, so this line marks the end of the whole
  // pass.
  ASSERT_TRUE(WaitUntil([&] { return logs.Text().find("inproc.sync.cognition.done") != std::string::npos; }));
  auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0].size(), 100u);
  EXPECT_EQ(inputs[1].size(), 100u);
  EXPECT_EQ(inputs[2].size(), 40u);
  // Row k of the (created_at, id) order at 2k and 2k+1; no name falls back to the content.
  for (size_t k = 0; k < rows.size(); ++k) {
    // Dividing by 50 picks the request and the remainder the place in it: row 73 is in request 1,
    // with its content at 46 and its name at 47.
    const auto& batch = inputs[k / 50];
    EXPECT_EQ(batch[2 * (k % 50)], rows[k].content);
    EXPECT_EQ(batch[2 * (k % 50) + 1], rows[k].user_name.value_or(rows[k].content));
  }
  // Nodes also send two texts each, the content before the title.
  EXPECT_EQ(inputs[3], (std::vector<std::string>{"k-0", "t-0", "k-1", "t-1", "k-2", "t-2"}));
  EXPECT_EQ(Unsynced("episodic"), 0);
  EXPECT_EQ(Unsynced("cognition"), 0);
  EXPECT_EQ(store_->LoadedRowCount(), 123u);

  // The fake server derives a vector from the text alone, so hashing "c-0" gives the very vector
  // stored for that row's content, and a limit of one must return it.
  auto hits = store_->Search(ctx_, vectorstore::kEpisodicCollection,
                             fakes::FakeModelServer::HashVector("c-0", kSyncDim), 1, "memory_vector", "", {});
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  const auto& f = (*hits)[0].fields;
  // Row "c-0" shares its creation time with "c-1", so it may be first or second in the list and
  // has to be looked up by content.
  auto c0 = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.content == "c-0"; });
  ASSERT_NE(c0, rows.end());
  EXPECT_EQ(std::get<std::string>(f.at("memory_id")), c0->id);
  EXPECT_EQ(std::get<std::string>(f.at("user_name")), "c-0");
  // This row was inserted with a default-constructed event time; the index holds this number of
  // seconds for it.
  EXPECT_EQ(std::get<int64_t>(f.at("event_timestamp")), -62135596800);
  EXPECT_EQ(std::get<int64_t>(f.at("created_timestamp")),
            std::chrono::duration_cast<std::chrono::seconds>(kSyncBase.time_since_epoch()).count());
  // 0.5 has an exact float representation, so narrowing from the record's value leaves an exact
  // comparison valid.
  EXPECT_EQ(std::get<float>(f.at("importance_score")), 0.5f);

  // A second pass finds nothing and logs nothing.
  EXPECT_THAT(logs.Text(), HasSubstr("inproc.sync.scheduled"));
}

// Each start lacks one thing: a directory, a connection, a database or an embedding client. All
// four still return success, and one unsynced row is waiting, so a job that did run would have
// something to send.
TEST_P(InProcessSyncTest, SyncStartsOnlyWithEverythingInPlace) {
  AddEpisodic(1);
  InProcessVectorStore memory_only(kSyncDim);
  memory_only.Connect(ctx_);
  ASSERT_TRUE(memory_only.StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  InProcessVectorStore not_ready(kSyncDim, {.path = dir_.File("nr")});
  ASSERT_TRUE(not_ready.StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, nullptr, embed_.get()));
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), nullptr));
  // The stores are closed before the count is read, so no job can add a request after the check.
  memory_only.Close();
  not_ready.Close();
  store_->Close();
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

// Sixty-five rows make pages of 30, 30 and 5, so the requests hold 60, 60 and 10 texts, followed
// by one for the two nodes. The contents must come out in (created_at, id) order with no row
// skipped or repeated.
TEST_P(InProcessSyncTest, RebuildPagesInThirtiesOverEqualTimes) {
  AddEpisodic(65);
  AddNodes(2);
  const auto rows = Episodic();
  testing::LogCapture logs;
  InProcessVectorStore fresh(kSyncDim);  // no directory, not connected: the rebuild still runs
  fresh.RebuildFromDB(ctx_, database_.get(), embed_.get());
  ASSERT_TRUE(WaitUntil([&] { return logs.Text().find("inproc.rebuild.complete") != std::string::npos; }));
  auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0].size(), 60u);
  EXPECT_EQ(inputs[1].size(), 60u);
  EXPECT_EQ(inputs[2].size(), 10u);
  std::vector<std::string> seen;
  for (size_t b = 0; b < 3; ++b) {
    // A step of two keeps the content of each pair and passes over the name.
    for (size_t i = 0; i < inputs[b].size(); i += 2) seen.push_back(inputs[b][i]);
  }
  // A fatal check, because the loop below indexes seen by the row count.
  ASSERT_EQ(seen.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(seen[k], rows[k].content) << k;
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("inproc.rebuild.episodic.start"));
  EXPECT_THAT(text, HasSubstr("msg=inproc.rebuild.episodic.done component=vectorstore.inproc processed=65 total=65"));
  EXPECT_EQ(fresh.LoadedRowCount(), 65u + 2u);
  EXPECT_EQ(Unsynced("episodic"), 65);  // the rebuild marks nothing synced
  fresh.Close();
}

// The server accepts requests but sends no reply, so both jobs hang in their first embedding call.
// Close has to interrupt them rather than wait for an answer.
TEST_P(InProcessSyncTest, CloseCancelsBothJobs) {
  AddEpisodic(3);
  fake_->SetDefault({.stall_before_headers = true});
  store_->RebuildFromDB(ctx_, database_.get(), embed_.get());
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  // Each job can have sent only its first request, so two requests mean that both are inside a
  // call. Closing earlier might stop a job before it reached the server.
  ASSERT_TRUE(fake_->WaitForRequests(2, std::chrono::seconds(20)));
  testing::LogCapture logs;
  store_->Close();  // returns once both stalled calls are cut
  EXPECT_FALSE(store_->Ready());
  EXPECT_THAT(logs.Text(), Not(HasSubstr("inproc.sync.failed")));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("inproc.rebuild.episodic.done")));
  // Still two: the cancelled calls were not tried again.
  EXPECT_EQ(fake_->RequestCount(), 2u);
  fake_->SetDefault({});
}

// The jobs against an endpoint that refuses chosen texts for good and can go down: what it
// refuses is marked and waits for its back-off, what it takes is indexed, and an outage loses
// nothing.
class IndexRefusalTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // Time passes only when a test advances the manual clock, so an hour costs nothing and cannot
  // run out by accident.
  static constexpr std::chrono::seconds kBackoff = std::chrono::hours(1);

  // GoogleTest calls this before each test, and one test also calls it for each row of its table.
  // The counter in the directory name gives each new store an empty directory of its own.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_unique<testing::TestSettings>(database_.get());
    endpoint_ = std::make_unique<testing::RefusingEmbeddingEndpoint>(*settings_, kSyncDim);
    embed_ = std::make_unique<OpenAIEmbeddingService>(
        settings_->manager.get(),
        OpenAIEmbeddingOptions{.wait = [](const Context& c, std::chrono::nanoseconds) { return !c.Done(); }});
    // Instead of sleeping between passes the job blocks in ticker_.Wait, so the test decides when
    // the next pass runs. Back-off times are read from clock_, which is independent of the ticker:
    // a pass can run with no time gone by.
    store_ = std::make_unique<InProcessVectorStore>(
        kSyncDim, vectorstore::InProcessOptions{
                      .path = dir_.File("vectorstore-" + std::to_string(++stores_)),
                      .batch_pause = std::chrono::milliseconds(1),
                      .wait_next = [this](const Context& c) { return ticker_.Wait(c); },
                      .refusals = {.backoff = kBackoff, .now = [this] { return clock_.Now(); }}});
    ASSERT_TRUE(store_->Connect(ctx_));
  }

  void TearDown() override {
    if (store_) store_->Close();
  }

  // Episodic rows "memory <i>" (i from `first`), oldest first, created a minute apart in the
  // last hours (recent enough for recall); their ids in that order.
  std::vector<std::string> AddEpisodic(int n, bool synced, int first = 0) {
    // The flag is written to the table only; no vector is put into the index. Rows added as synced
    // therefore do not count in LoadedRowCount until a job embeds them.
    std::vector<std::string> ids;
    Status st = database_->With([&](soci::session& s) -> Status {
      for (int i = first; i < first + n; ++i) {
        models::EpisodicMemoryRecord r;
        r.id = models::NewUUID();
        r.content = Content(i);
        r.importance_score = 0.9;
        r.vector_synced = synced;
        r.event_time = clock_.Now();
        // Row 0 is six hours old and row 119 a little over four, so ascending i is also ascending
        // age order, oldest first.
        r.created_at = clock_.Now() - std::chrono::hours(6) + std::chrono::minutes(i);
        MAVREL_RETURN_IF_ERROR(models::Insert(s, r));
        ids.push_back(r.id);
      }
      return OK();
    });
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return ids;
  }
  static std::string Content(int i) { return "memory " + std::to_string(i); }

  void AddNodes(int n, bool synced) {
    Status st = database_->With([&](soci::session& s) -> Status {
      for (int i = 0; i < n; ++i) {
        models::CognitiveNode node{.node_type = "fact", .title = "t-" + std::to_string(i),
                                   .content = "k-" + std::to_string(i), .vector_synced = synced};
        MAVREL_RETURN_IF_ERROR(models::Insert(s, node));
      }
      return OK();
    });
    EXPECT_TRUE(st.has_value());
  }

  // Reads the database afresh, so the result is a snapshot; call it again after each pass. A
  // failed read records a test failure and returns a default record.
  models::EpisodicMemoryRecord Row(const std::string& id) {
    models::EpisodicMemoryRecord out;
    Status st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(out, models::Get<models::EpisodicMemoryRecord>(s, {id}));
      return OK();
    });
    EXPECT_TRUE(st.has_value());
    return out;
  }

  void SetSynced(const std::string& id, bool synced) {
    ASSERT_TRUE(vectorstore::MarkVectorSynced(ctx_, database_.get(), vectorstore::MemoryTable::kEpisodic,
                                              {id}, synced));
  }

  // As in the other fixture, any name but the exact episodic one selects the nodes; here that name
  // is "episodic_memories".
  int64_t Count(const std::string& table, const std::string& where, std::vector<models::Value> args) {
    return CountRows(database_.get(), table == "episodic_memories", {.where = where, .args = std::move(args)});
  }
  int64_t Unsynced(const std::string& table = "episodic_memories") {
    return Count(table, "\"vector_synced\" = ?", {false});
  }
  // A row counts as refused while it holds a refusal text, whatever its back-off says.
  int64_t RefusedRows() { return Count("episodic_memories", "\"vector_refused\" IS NOT NULL", {}); }

  // Whether recall, as the agent runs it, finds the memory among its best five for the query.
  bool Recalls(const std::string& query, const std::string& id) {
    EpisodicMemoryPG episodic(database_.get(), embed_.get(), store_.get(), nullptr, settings_->manager.get());
    for (const auto& r : episodic.Recall(ctx_, query, 5)) {
      if (r.id == id) return true;
    }
    return false;
  }

  // Starts the synchronisation and waits for its first pass.
  void StartSync() {
    // Once the job waits on the ticker its first pass has ended, so the flags and the index can be
    // checked without a race.
    ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
    ASSERT_TRUE(WaitUntil([&] { return ticker_.Waiting(); }));
  }
  // Lets one more pass run and waits for it.
  void NextPass() {
    // Needs StartSync first, since only a running job comes back to wait on the ticker.
    ticker_.Tick();
    ASSERT_TRUE(WaitUntil([&] { return ticker_.Waiting(); }));
  }

  const Context ctx_ = Context::Background();
  TempDir dir_;
  int stores_ = 0;
  // The store's hooks use the ticker and the clock through this fixture, so both are declared
  // before store_ and outlive it.
  testing::Ticker ticker_;
  testing::ManualClock clock_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<testing::TestSettings> settings_;
  std::unique_ptr<testing::RefusingEmbeddingEndpoint> endpoint_;
  std::unique_ptr<OpenAIEmbeddingService> embed_;
  std::unique_ptr<InProcessVectorStore> store_;
};

// Row 5 lies in the first page of 30 rows. Its refusal must cost only that row, not the 29 that
// share its request, which leaves 34 episodic rows and 2 nodes in the index.
TEST_P(IndexRefusalTest, RebuildIndexesEveryRowTheEndpointTakes) {
  // Every row starts marked synced, as after a change of the embedding model.
  const std::vector<std::string> ids = AddEpisodic(35, true);
  AddNodes(2, true);
  endpoint_->Refuse(Content(5));
  testing::LogCapture logs;
  // Atomic because the completion callback may run on the job's thread while the test polls the
  // flag.
  std::atomic<bool> complete = false;
  store_->RebuildFromDB(ctx_, database_.get(), embed_.get(), [&] { complete = true; });
  ASSERT_TRUE(WaitUntil([&] { return complete.load(); }));
  EXPECT_EQ(store_->LoadedRowCount(), 34u + 2u);
  for (int i = 0; i < 35; ++i) EXPECT_EQ(Row(ids[i]).vector_synced, i != 5) << i;
  const models::EpisodicMemoryRecord refused = Row(ids[5]);
  EXPECT_FALSE(refused.vector_synced);
  ASSERT_TRUE(refused.vector_refused.has_value());
  EXPECT_THAT(*refused.vector_refused, HasSubstr("embedding api 400"));
  EXPECT_THAT(*refused.vector_refused, HasSubstr("input refused by policy"));
  // The clock has not moved since the rebuild, so the retry time can be compared exactly.
  EXPECT_EQ(refused.vector_retry_at, clock_.Now() + kBackoff);
  EXPECT_THAT(logs.Text(), HasSubstr("inproc.rebuild.episodic.refused_embeddings"));
  EXPECT_EQ(Unsynced("cognitive_nodes"), 0);

  // The synchronisation leaves the refused row alone while its back-off runs.
  const int asked = endpoint_->Asked(Content(5));
  StartSync();
  EXPECT_EQ(endpoint_->Asked(Content(5)), asked);
  EXPECT_EQ(Unsynced(), 1);

  // Recall finds each memory the endpoint took (a recall marks what it finds unsynced, for its
  // access count, so it comes last).
  for (int i = 0; i < 35; ++i) {
    if (i != 5) EXPECT_TRUE(Recalls(Content(i), ids[i])) << i;
  }
}

// The first page takes 30 rows; the request after it fails, leaving 5 rows and both nodes out.
// Since all rows began as synced, the rebuild has to clear their flags, or no later pass would
// pick them up.
TEST_P(IndexRefusalTest, RebuildCutShortByAnOutageLeavesTheRestToTheSync) {
  const std::vector<std::string> ids = AddEpisodic(35, true);
  AddNodes(2, true);
  endpoint_->FailAfter(1);  // the first page goes through, then every request fails
  testing::LogCapture logs;
  std::atomic<bool> complete = false;
  store_->RebuildFromDB(ctx_, database_.get(), embed_.get(), [&] { complete = true; });
  // The callback also runs when an outage cuts the rebuild short, so completion does not mean that
  // each row was indexed.
  ASSERT_TRUE(WaitUntil([&] { return complete.load(); }));
  EXPECT_EQ(store_->LoadedRowCount(), 30u);
  // What is not in the index is not marked synced; nothing counts as refused.
  EXPECT_EQ(Unsynced(), 5);
  for (int i = 30; i < 35; ++i) EXPECT_FALSE(Row(ids[i]).vector_synced) << i;
  EXPECT_EQ(Unsynced("cognitive_nodes"), 2);
  // An outage sets no refusal and so no back-off, which is why the first pass after recovery can
  // take these rows at once.
  EXPECT_EQ(RefusedRows(), 0);
  EXPECT_THAT(logs.Text(), HasSubstr("inproc.rebuild.episodic.embed_failed"));

  endpoint_->Recover();
  StartSync();
  EXPECT_EQ(Unsynced(), 0);
  EXPECT_EQ(Unsynced("cognitive_nodes"), 0);
  EXPECT_EQ(store_->LoadedRowCount(), 37u);
  for (int i = 30; i < 35; ++i) EXPECT_TRUE(Recalls(Content(i), ids[i])) << i;
}

TEST_P(IndexRefusalTest, RefusedRowsLeaveTheOthersIndexedAndTheJobRunning) {
  // In the first case row 10 is the only unsynced one and is refused, so nothing is indexed. In
  // the second, rows 0 to 2 of eight are refused and the other five are indexed.
  struct Case {
    std::string name;
    int synced_before;           // rows already indexed, oldest
    std::vector<int> refused;    // positions among the unsynced rows that follow
    int unsynced;
  } cases[] = {
      {"the only unsynced row is refused", 10, {0}, 1},
      {"three refused rows at the head", 0, {0, 1, 2}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database and store for each case, so the counts start from zero.
    SetUp();
    std::vector<std::string> ids = AddEpisodic(c.synced_before, true);
    std::vector<std::string> fresh = AddEpisodic(c.unsynced, false, c.synced_before);
    // Positions count from the first unsynced row: position 0 after ten synced rows is "memory
    // 10".
    for (int k : c.refused) endpoint_->Refuse(Content(c.synced_before + k));
    testing::LogCapture logs;
    StartSync();
    EXPECT_EQ(Unsynced(), static_cast<int64_t>(c.refused.size()));
    EXPECT_EQ(RefusedRows(), static_cast<int64_t>(c.refused.size()));
    // The rows added as synced were never embedded here, so they are absent: 1 - 1 = 0 in the
    // first case, 8 - 3 = 5 in the second.
    EXPECT_EQ(store_->LoadedRowCount(), static_cast<size_t>(c.unsynced) - c.refused.size());
    EXPECT_THAT(logs.Text(), HasSubstr("inproc.sync.episodic.refused_embeddings"));
    EXPECT_THAT(logs.Text(), Not(HasSubstr("inproc.sync.failed")));

    // The job runs on: a row marked unsynced later is indexed by the next pass.
    const std::string later = c.synced_before > 0 ? ids[0] : fresh.back();
    const int later_content = c.synced_before > 0 ? 0 : c.synced_before + c.unsynced - 1;
    SetSynced(later, false);
    NextPass();
    EXPECT_TRUE(Row(later).vector_synced);
    EXPECT_EQ(Unsynced(), static_cast<int64_t>(c.refused.size()));
    EXPECT_TRUE(Recalls(Content(later_content), later));
    for (int k = 0; k < c.unsynced; ++k) {
      if (std::find(c.refused.begin(), c.refused.end(), k) != c.refused.end()) continue;
      EXPECT_TRUE(Recalls(Content(c.synced_before + k), fresh[k])) << k;
    }
    // Stops the job before the next SetUp replaces the database and client it uses. GoogleTest
    // calls TearDown once more after the last case, so the last store is closed twice.
    TearDown();
  }
}

// One batch of 50 gets through and 70 rows stay unsynced. They must be neither lost nor marked
// refused, and must be taken once the endpoint is back.
TEST_P(IndexRefusalTest, OutageInTheMiddleOfAPassLosesNothing) {
  const std::vector<std::string> ids = AddEpisodic(120, false);
  endpoint_->FailAfter(1);  // the first batch goes through, then every request fails
  testing::LogCapture logs;
  StartSync();
  EXPECT_EQ(Unsynced(), 70);
  EXPECT_EQ(store_->LoadedRowCount(), 50u);
  EXPECT_EQ(RefusedRows(), 0);
  EXPECT_THAT(logs.Text(), HasSubstr("inproc.sync.failed"));
  EXPECT_THAT(logs.Text(), HasSubstr("embedding api 503"));

  // Unreachable now: the next pass fails too, and the job still runs.
  endpoint_->Down();
  NextPass();
  EXPECT_EQ(Unsynced(), 70);
  EXPECT_EQ(RefusedRows(), 0);
  // A failure in a later pass is logged under another name than one in the first pass.
  EXPECT_THAT(logs.Text(), HasSubstr("inproc.sync.compensate_failed"));

  endpoint_->Up();
  endpoint_->Recover();
  NextPass();
  EXPECT_EQ(Unsynced(), 0);
  EXPECT_EQ(store_->LoadedRowCount(), 120u);
  // The samples sit on the edges: the first and last rows of the batch that got through, then the
  // first and last of those delayed by the outage.
  for (int i : {0, 49, 50, 119}) EXPECT_TRUE(Recalls(Content(i), ids[i])) << i;
}

TEST_P(IndexRefusalTest, ARefusedRowIsAskedAgainOnlyAfterItsBackOffOrASettingsChange) {
  const std::vector<std::string> ids = AddEpisodic(4, false);
  const std::string text = Content(2);
  endpoint_->Refuse(text);
  StartSync();
  EXPECT_EQ(endpoint_->Asked(text), 2);  // in the batch, then alone
  EXPECT_EQ(Row(ids[2]).vector_refusals, 1);

  // The asked number is a running total over all steps, while refusals is the row's count after
  // the step.
  struct Step {
    std::string name;
    std::function<void()> change;
    int asked;  // requests that held the text, so far
    int64_t refusals;
  };
  // The steps build on each other, so their order matters. The first refusal blocks the row for
  // one hour; after an hour and a second it is asked again and refused, which blocks it for two.
  // Another hour and a second is less than that, so nothing is sent. Changing the model lifts the
  // block at once and restarts the count at 1.
  const Step steps[] = {
      {"next pass", [] {}, 2, 1},
      {"back-off over", [&] { clock_.Advance(kBackoff + std::chrono::seconds(1)); }, 3, 2},
      {"next pass again", [] {}, 3, 2},
      // The second refusal waits twice as long.
      {"first back-off again", [&] { clock_.Advance(kBackoff + std::chrono::seconds(1)); }, 3, 2},
      {"another model", [&] { settings_->Set("memory.embedding.model", "m2"); }, 4, 1},
      {"endpoint takes it, model back", [&] {
         // Accepting the text is not enough: the refusal under the other model has just begun a
         // new back-off and the clock stands still. Changing the model back is what makes the next
         // pass ask again.
         endpoint_->Accept(text);
         settings_->Set("memory.embedding.model", "m");
       }, 5, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    NextPass();
    EXPECT_EQ(endpoint_->Asked(text), st.asked);
    EXPECT_EQ(Row(ids[2]).vector_refusals, st.refusals);
  }
  // Success clears the refusal text and the count as well as setting the flag, so a later refusal
  // would start from the first back-off.
  const models::EpisodicMemoryRecord done = Row(ids[2]);
  EXPECT_TRUE(done.vector_synced);
  EXPECT_FALSE(done.vector_refused.has_value());
  EXPECT_TRUE(Recalls(text, ids[2]));
}

// Each test in the suite runs once per engine returned by Engines(). GoogleTest requires the
// generated name suffixes to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, IndexRefusalTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

INSTANTIATE_TEST_SUITE_P(Engines, InProcessSyncTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
