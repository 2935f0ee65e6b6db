// The memory-record copies on the vector database against both engines and the fake server:
// the single-row writers, the back-fill of a new record collection, and the import back into
// the database with its merge rule, paging and the older layout.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/logging/log_capture.h"
#include "src/memory/vectorstore/milvus_records.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "tests/fakes/milvus/fake_milvus_server.h"

namespace mavrel::memory {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using vectorstore::MilvusVectorStore;

// Both Store() and the memory_vector field of the older-layout schema use this width. The record
// collection does not depend on it: its payload_vector has two dimensions.
constexpr int kRecordsDim = 4;
// Midnight UTC on 1 May 2024, so a whole number of seconds. The older-layout test relies on that:
// it casts this time to seconds and later expects created_at to equal it exactly.
const models::Time kRecordsBase = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

// Gives the unit in which updated_timestamp is compared: nanoseconds since the epoch, as a signed
// 64-bit number.
int64_t Nanos(models::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Describes one collection field. isPrimary and elementTypeParams are left out altogether when
// they do not apply, so no false or null is sent for them.
json Field(const std::string& name, const std::string& type, json params = nullptr, bool primary = false) {
  json f = {{"fieldName", name}, {"dataType", type}};
  if (primary) f["isPrimary"] = true;
  if (!params.is_null()) f["elementTypeParams"] = std::move(params);
  return f;
}

// Lets a test put the record collection on the server before a store looks for it. autoID is off,
// so rows must bring their own record_key. The longest keys built here are "cognitive_node:" or
// "cognitive_edge:" plus a 36-character id, 51 characters in all, well within the limit of 80.
json RecordsSchema() {
  return {{"autoID", false},
          {"fields",
           {Field("record_key", "VarChar", {{"max_length", 80}}, true),
            Field("record_type", "VarChar", {{"max_length", 32}}), Field("payload", "JSON"),
            Field("updated_timestamp", "Int64"), Field("payload_vector", "FloatVector", {{"dim", 2}})}}};
}

// Runs each test once per database engine, with a temporary database and a fake server of its own.
// Stores are locals of the tests, so they are destroyed before the server they talk to and before
// the database. Tests either write through a store and inspect the fake's rows, or fill the fake
// and inspect the database after an import.
class MilvusRecordsTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  // ImportReadsEveryPage also calls this by hand for each of its cases. Assigning the two pointers
  // then drops the previous database and server, so this has to keep working when it runs
  // repeatedly on one fixture.
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    auto fake = fakes::FakeMilvusServer::Start();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
  }

  // Returns a store that is connected but has not been asked to set up collections; a test that
  // needs them calls EnsureCollections itself. The check is EXPECT because ASSERT can only be used
  // in functions returning void, so a failed connect is reported and the store is still returned.
  std::unique_ptr<MilvusVectorStore> Store() {
    vectorstore::MilvusConnectConfig c;
    c.uri = fake_->base_url();
    c.index_poll = std::chrono::milliseconds(1);
    auto s = std::make_unique<MilvusVectorStore>(c, kRecordsDim, "fp-1");
    EXPECT_TRUE(s->Connect(ctx_));
    return s;
  }

  // Takes the row by value and hands it back after the insert. Callers must go on with the
  // returned row: the back-fill test leaves the ids of its node and edges empty and builds its
  // expected keys from what comes back.
  template <typename R>
  R Insert(R r) {
    EXPECT_TRUE(database_->With([&](soci::session& s) { return models::Insert(s, r); }));
    return r;
  }

  // Reads a whole table in id order. If the read fails, the failure is recorded and the vector
  // comes back empty, so an empty result alone does not prove an empty table.
  template <typename R>
  std::vector<R> All() {
    std::vector<R> out;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(out, models::List<R>(s, {.order_by = "\"id\""}));
      return OK();
    }));
    return out;
  }

  // Searches a fresh read of the table, so it sees what the last import or preparation left there.
  // The result is a copy and does not follow later changes. Callers that dereference it directly
  // must know that the row exists.
  template <typename R>
  std::optional<R> Find(const std::string& id) {
    for (R& r : All<R>()) {
      if (r.id == id) return r;
    }
    return std::nullopt;
  }

  // Builds a memory without storing it. All three times are set to the same moment, so a test that
  // cares about one of them overrides just that one.
  models::EpisodicMemoryRecord Episodic(const std::string& content, models::Time at) {
    models::EpisodicMemoryRecord r;
    r.id = models::NewUUID();
    r.content = content;
    r.importance_score = 0.6;
    r.event_time = r.created_at = r.updated_at = at;
    return r;
  }

  // Puts record rows straight into the fake (the record collection is made when missing).
  void PutRecords(const std::vector<vectorstore::MemoryRecordRow>& rows, bool payload_as_text = false) {
    // The merge test calls this twice, once for each payload form, and only the first call makes
    // the collection.
    if (!fake_->HasCollection(vectorstore::kMemoryRecordsCollection)) {
      ASSERT_TRUE(fake_->AddCollection(vectorstore::kMemoryRecordsCollection, RecordsSchema()));
    }
    std::vector<json> out;
    for (const auto& r : rows) {
      // As text, the payload becomes a JSON string that contains JSON; otherwise it is parsed into
      // an object. The last argument turns parse exceptions off, so invalid text gives a discarded
      // value, which the next line replaces with the raw string.
      json payload = payload_as_text ? json(r.payload) : json::parse(r.payload, nullptr, false);
      if (payload.is_discarded()) payload = r.payload;
      out.push_back({{"record_key", r.record_key}, {"record_type", r.record_type}, {"payload", payload},
                     {"updated_timestamp", r.updated_timestamp}, {"payload_vector", {1.0, 0.0}}});
    }
    fake_->PutRows(vectorstore::kMemoryRecordsCollection, out);
  }

  const Context ctx_ = Context::Background();
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<fakes::FakeMilvusServer> fake_;
};

// Sends one row through each writer call and compares the fake's rows with a table of
// expectations. A key is the type, a colon and the id in lower case. The stamp is the update time,
// or the creation time when there is no update time or, for the edge, just a creation time. The
// sync flag reads true in the copy even though the source row has it off.
TEST_P(MilvusRecordsTest, SingleRowWritersCopyTheRowWithItsFlagSet) {
  auto store = Store();
  ASSERT_TRUE(store->EnsureCollections(ctx_));
  // Upper case on purpose: both the record key and the id inside the payload must come out in
  // lower case.
  const std::string upper_id = "0A1B2C3D-0000-4000-8000-00000000000A";
  models::EpisodicMemoryRecord fresh = Episodic("first light", kRecordsBase);
  fresh.id = upper_id;
  // Nine different digits below the second show any loss of precision: a copy cut to microseconds
  // would end in .123456. The row is never stored in the database, so the engine's own time
  // precision plays no part.
  fresh.updated_at = kRecordsBase + std::chrono::nanoseconds(123456789);
  models::EpisodicMemoryRecord unstamped = Episodic("no update time", kRecordsBase + std::chrono::seconds(5));
  // With no update time, the stamp falls back to created_at, five seconds after the base, while
  // the payload still carries updated_at as the year-one zero time.
  unstamped.updated_at = {};
  unstamped.user_name = "Ann";
  models::CognitiveNode node;
  node.id = models::NewUUID();
  node.node_type = "fact";
  node.title = "t";
  node.content = "c";
  node.created_at = kRecordsBase;
  node.updated_at = kRecordsBase + std::chrono::seconds(9);
  models::CognitiveEdge edge;
  edge.id = models::NewUUID();
  edge.source_id = node.id;
  edge.target_id = node.id;
  edge.relation = "related";
  edge.weight = 0.5;
  edge.created_at = kRecordsBase + std::chrono::seconds(2);

  ASSERT_TRUE(store->UpsertEpisodicRecord(ctx_, fresh));
  ASSERT_TRUE(store->UpsertEpisodicRecord(ctx_, unstamped));
  ASSERT_TRUE(store->UpsertCognitiveNode(ctx_, node));
  ASSERT_TRUE(store->UpsertCognitiveEdge(ctx_, edge));
  EXPECT_FALSE(fresh.vector_synced);  // the caller's row stays as it was

  struct Case {
    std::string key;
    std::string type;
    int64_t stamp;
    std::string flag;
    std::string zero_key;  // a payload member that must read as the unset time
  } cases[] = {
      {"episodic:0a1b2c3d-0000-4000-8000-00000000000a", "episodic", Nanos(fresh.updated_at), "vector_synced", ""},
      {"episodic:" + unstamped.id, "episodic", Nanos(unstamped.created_at), "vector_synced", "updated_at"},
      {"cognitive_node:" + node.id, "cognitive_node", Nanos(node.updated_at), "vector_synced", ""},
      {"cognitive_edge:" + edge.id, "cognitive_edge", Nanos(edge.created_at), "milvus_synced", ""},
  };
  auto rows = fake_->Rows(vectorstore::kMemoryRecordsCollection);
  ASSERT_EQ(rows.size(), 4u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Points into rows, which must stay unchanged while the pointer is in use. The size check
    // above together with four distinct expected keys rules out a duplicate key hiding behind the
    // last match.
    const json* row = nullptr;
    for (const json& r : rows) {
      if (r.value("record_key", "") == c.key) row = &r;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((*row)["record_type"], c.type);
    EXPECT_EQ((*row)["updated_timestamp"].get<int64_t>(), c.stamp);
    EXPECT_EQ((*row)["payload_vector"], json({1.0, 0.0}));
    const json& payload = (*row)["payload"];
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload[c.flag], true);
    if (!c.zero_key.empty()) {
      EXPECT_EQ(payload[c.zero_key], "0001-01-01T00:00:00Z");
    }
  }
  // Keys in column order, optional ones only when set, times with their nanoseconds.
  json first;
  for (const json& r : rows) {
    if (r["record_key"] == cases[0].key) first = r["payload"];
  }
  EXPECT_EQ(first["id"], "0a1b2c3d-0000-4000-8000-00000000000a");
  EXPECT_FALSE(first.contains("user_name"));
  EXPECT_EQ(first["updated_at"], "2024-05-01T00:00:00.123456789Z");

  // This store has an address but Connect was never called, so the writer has to return an error.
  auto idle = std::make_unique<MilvusVectorStore>(vectorstore::MilvusConnectConfig{.uri = fake_->base_url()}, kRecordsDim, "");
  Status st = idle->UpsertCognitiveEdge(ctx_, edge);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "milvus not connected");
}

// A record collection made by this connection is filled from the database during the sync's
// preparation: every memory and node as stored, and every edge, the unsynced ones then marked.
TEST_P(MilvusRecordsTest, BackfillOfANewRecordCollection) {
  // Memories and edges each appear with their sync flag on and off, because the back-fill has to
  // copy both kinds and not just the rows still waiting for export.
  auto synced = Episodic("kept", kRecordsBase);
  synced.vector_synced = true;
  synced = Insert(synced);
  auto unsynced = Insert(Episodic("pending", kRecordsBase + std::chrono::seconds(1)));
  models::CognitiveNode node;
  node.node_type = "fact";
  node.title = "title";
  node.content = "content";
  node = Insert(node);
  models::CognitiveEdge marked;
  marked.source_id = marked.target_id = node.id;
  marked.relation = "a";
  marked.milvus_synced = true;
  marked = Insert(marked);
  models::CognitiveEdge open;
  open.source_id = open.target_id = node.id;
  open.relation = "b";
  open = Insert(open);

  auto store = Store();
  // The order matters: the back-fill depends on this very store having made the record collection,
  // so EnsureCollections has to run before PrepareSyncState.
  ASSERT_TRUE(store->EnsureCollections(ctx_));
  ASSERT_TRUE(store->PrepareSyncState(ctx_, database_.get()));
  std::map<std::string, json> by_key;
  for (const json& r : fake_->Rows(vectorstore::kMemoryRecordsCollection)) by_key[r["record_key"]] = r["payload"];
  // Two memories, one node and two edges make five.
  ASSERT_EQ(by_key.size(), 5u);
  // The episodic flags are copied as the preparation left them (it marks rows for export).
  EXPECT_TRUE(by_key.contains("episodic:" + synced.id));
  EXPECT_EQ(by_key["episodic:" + unsynced.id]["content"], "pending");
  EXPECT_EQ(by_key["cognitive_node:" + node.id]["title"], "title");
  EXPECT_EQ(by_key["cognitive_edge:" + marked.id]["milvus_synced"], true);
  EXPECT_EQ(by_key["cognitive_edge:" + open.id]["milvus_synced"], true);
  // The edge went in with its flag off, so this shows that the database row was updated as well as
  // the copy.
  EXPECT_TRUE(Find<models::CognitiveEdge>(open.id)->milvus_synced);

  // A store that finds the collection in place copies nothing again.
  fake_->ClearRequests();
  // The same server now holds the collections from the first store, so this one creates none.
  // Upserts to other collections would be allowed; only those to the record collection count as a
  // second back-fill.
  auto again = Store();
  ASSERT_TRUE(again->EnsureCollections(ctx_));
  ASSERT_TRUE(again->PrepareSyncState(ctx_, database_.get()));
  for (const auto& r : fake_->RequestsTo("entities/upsert")) {
    EXPECT_NE(r.body.value("collectionName", ""), vectorstore::kMemoryRecordsCollection);
  }
}

// The import keeps a database row that changed after the copy and takes the copy otherwise;
// it adds what only the server holds and passes over what it cannot read.
TEST_P(MilvusRecordsTest, ImportMergesByUpdateTime) {
  auto same = Insert(Episodic("database text", kRecordsBase));
  auto newer = Insert(Episodic("database wins", kRecordsBase));
  // The stored times, as the engine keeps them.
  same = *Find<models::EpisodicMemoryRecord>(same.id);
  newer = *Find<models::EpisodicMemoryRecord>(newer.id);

  auto same_copy = same;
  // The copy keeps the stored update time, which makes this the tie case: with equal times the
  // copy replaces the database row.
  same_copy.content = "import wins";
  auto older_copy = newer;
  older_copy.content = "stale copy";
  // One nanosecond is the smallest possible lead. With the stored row at T and the copy at T - 1
  // ns, the database row is strictly later and stays.
  older_copy.updated_at = newer.updated_at - std::chrono::nanoseconds(1);
  auto only_there = Episodic("only on the server", kRecordsBase + std::chrono::seconds(3));
  models::CognitiveNode node;
  node.id = models::NewUUID();
  node.node_type = "fact";
  node.title = "quoted";
  node.content = "payload stored as a string";
  node.created_at = node.updated_at = kRecordsBase;
  models::CognitiveEdge edge;
  edge.id = models::NewUUID();
  edge.source_id = edge.target_id = node.id;
  edge.relation = "self";
  edge.created_at = kRecordsBase;
  using vectorstore::MemoryPayloadRow;
  PutRecords({
      MemoryPayloadRow("episodic", same.id, same_copy.updated_at, vectorstore::EpisodicPayload(same_copy)),
      MemoryPayloadRow("episodic", newer.id, older_copy.updated_at, vectorstore::EpisodicPayload(older_copy)),
      MemoryPayloadRow("episodic", only_there.id, only_there.updated_at, vectorstore::EpisodicPayload(only_there)),
      MemoryPayloadRow("cognitive_edge", edge.id, edge.created_at, vectorstore::CognitiveEdgePayload(edge)),
      // Passed over: an unknown type, a payload that does not decode, the nil id.
      {"other:1", "other", R"({"id":"11111111-1111-4111-8111-111111111111"})", 1},
      {"episodic:bad", "episodic", R"({"id":"11111111-1111-4111-8111-111111111112","access_count":"x"})", 1},
      {"episodic:nil", "episodic", R"({"id":"00000000-0000-0000-0000-000000000000","content":"x"})", 1},
  });
  // Goes into the same collection, but with the payload as a string, so the import has to decode
  // that string before it can read the node.
  PutRecords({MemoryPayloadRow("cognitive_node", node.id, node.updated_at, vectorstore::CognitiveNodePayload(node))},
             /*payload_as_text=*/true);

  // Has to exist before the import runs, or the summary line checked below would not be captured.
  logging::LogCapture logs;
  auto store = Store();
  ASSERT_TRUE(store->ImportRecordsToDB(ctx_, database_.get()));
  EXPECT_EQ(Find<models::EpisodicMemoryRecord>(same.id)->content, "import wins");
  EXPECT_EQ(Find<models::EpisodicMemoryRecord>(newer.id)->content, "database wins");
  ASSERT_TRUE(Find<models::EpisodicMemoryRecord>(only_there.id).has_value());
  EXPECT_EQ(Find<models::EpisodicMemoryRecord>(only_there.id)->content, "only on the server");
  ASSERT_TRUE(Find<models::CognitiveNode>(node.id).has_value());
  EXPECT_EQ(Find<models::CognitiveNode>(node.id)->content, "payload stored as a string");
  ASSERT_TRUE(Find<models::CognitiveEdge>(edge.id).has_value());
  // The rows are same, newer and only_there. The undecodable payload and the nil id added nothing.
  EXPECT_EQ(All<models::EpisodicMemoryRecord>().size(), 3u);
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.import_to_db.done"));
  // The memory count includes the row where the database won, so it tells how many copies were
  // readable, not how many were written. The three rows passed over are not in any of the counts.
  EXPECT_THAT(logs.Text(), HasSubstr("episodic=3 cognition=1 edges=1"));

  // Without a database or a connection there is nothing to do.
  auto idle = std::make_unique<MilvusVectorStore>(vectorstore::MilvusConnectConfig{.uri = fake_->base_url()}, kRecordsDim, "");
  EXPECT_TRUE(idle->ImportRecordsToDB(ctx_, database_.get()));
  EXPECT_TRUE(store->ImportRecordsToDB(ctx_, nullptr));
}

// Pages of 500 by key; a page of exactly 500 is followed by one more query, and pages the
// server does not order skip nothing.
TEST_P(MilvusRecordsTest, ImportReadsEveryPage) {
  // With 501 records the first query returns 500 and the second returns 1; that short page ends
  // the import, which makes two queries. With none, the first page is already short, so one query
  // is enough.
  struct Case {
    int records;
    bool unordered;
    size_t queries;
  } cases[] = {{500, false, 2}, {501, true, 2}, {0, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    // A new database and server for each case, so the table size and the query count belong to
    // that case alone.
    SetUp();
    // Made even for the case without records. Otherwise the server would have no record collection
    // and the import would turn to the older layout instead of reading one empty page.
    ASSERT_TRUE(fake_->AddCollection(vectorstore::kMemoryRecordsCollection, RecordsSchema()));
    std::vector<vectorstore::MemoryRecordRow> rows;
    for (int i = 0; i < c.records; ++i) {
      auto r = Episodic("memory " + std::to_string(i), kRecordsBase + std::chrono::seconds(i));
      rows.push_back(vectorstore::MemoryPayloadRow("episodic", r.id, r.updated_at, vectorstore::EpisodicPayload(r)));
    }
    if (!rows.empty()) PutRecords(rows);
    fake_->SetUnorderedPages(c.unordered);
    logging::LogCapture logs;
    auto store = Store();
    // Drops the requests made while connecting, so that the count below covers the import alone.
    fake_->ClearRequests();
    ASSERT_TRUE(store->ImportRecordsToDB(ctx_, database_.get()));
    // Each record has its own id, so a row lost between two pages shows up as a smaller table.
    EXPECT_EQ(All<models::EpisodicMemoryRecord>().size(), static_cast<size_t>(c.records));
    EXPECT_EQ(fake_->RequestsTo("entities/query").size(), c.queries);
    EXPECT_THAT(logs.Text(), HasSubstr("milvus.import_to_db.done"));
  }
}

// A server without the record collection is read through its two vector collections; rows the
// database already has win, and the import says it was partial.
TEST_P(MilvusRecordsTest, OlderLayoutImport) {
  auto existing = Insert(Episodic("database copy", kRecordsBase));
  // Only the memory collection of the older layout is made here, with none for nodes, so the
  // import also has to cope when one of the two is absent.
  json schema = {{"autoID", false},
                 {"fields",
                  {Field("memory_id", "VarChar", {{"max_length", 36}}, true),
                   Field("user_name", "VarChar", {{"max_length", 200}}),
                   Field("created_timestamp", "Int64"), Field("event_timestamp", "Int64"),
                   Field("importance_score", "Float"), Field("content", "VarChar", {{"max_length", 8192}}),
                   Field("memory_vector", "FloatVector", {{"dim", kRecordsDim}})}}};
  ASSERT_TRUE(fake_->AddCollection(vectorstore::kEpisodicCollection, schema));
  const std::string legacy_id = models::NewUUID();
  // The older layout keeps its times in whole seconds, unlike the nanoseconds of the record
  // collection. The 60 added to the event time below must therefore come back as one minute.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(kRecordsBase.time_since_epoch()).count();
  // The first row is complete and new, the second has the id of a row already in the database, and
  // the third has an id that is not a UUID and must be dropped.
  fake_->PutRows(vectorstore::kEpisodicCollection,
                 {{{"memory_id", legacy_id}, {"user_name", "the start of its content"}, {"created_timestamp", secs},
                   {"event_timestamp", secs + 60}, {"importance_score", 0.25}, {"content", "the start of its content"}},
                  {{"memory_id", existing.id}, {"content", "older layout copy"}},
                  {{"memory_id", "not-a-uuid"}, {"content", "skipped"}}});
  logging::LogCapture logs;
  auto store = Store();
  ASSERT_TRUE(store->ImportRecordsToDB(ctx_, database_.get()));
  EXPECT_EQ(Find<models::EpisodicMemoryRecord>(existing.id)->content, "database copy");
  auto legacy = Find<models::EpisodicMemoryRecord>(legacy_id);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->user_name, "the start of its content");
  EXPECT_FALSE(legacy->user_id.has_value());
  EXPECT_DOUBLE_EQ(legacy->importance_score, 0.25);
  // The row comes from the vector collection itself, so it arrives already marked as synced.
  EXPECT_TRUE(legacy->vector_synced);
  EXPECT_EQ(legacy->created_at, kRecordsBase);
  EXPECT_EQ(legacy->updated_at, kRecordsBase);  // not the time of the import
  EXPECT_EQ(legacy->event_time, kRecordsBase + std::chrono::seconds(60));
  // The existing row and the new one; the row with the malformed id was not added.
  EXPECT_EQ(All<models::EpisodicMemoryRecord>().size(), 2u);
  EXPECT_TRUE(All<models::CognitiveNode>().empty());
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.legacy_import.partial"));
  // The count is 2 although only one row was added: the memory that the database already had is
  // counted too, the malformed one is not.
  EXPECT_THAT(logs.Text(), HasSubstr("episodic=2 cognition=0"));

  // Once the server has a record collection, even an empty one, the older layout is not read.
  ASSERT_TRUE(fake_->AddCollection(vectorstore::kMemoryRecordsCollection, RecordsSchema()));
  // The same store is used again, so the choice between the layouts has to be made at each import
  // and not remembered from the first.
  fake_->ClearRequests();
  // A separate capture, because the first one already holds the lines of the earlier import.
  logging::LogCapture second;
  ASSERT_TRUE(store->ImportRecordsToDB(ctx_, database_.get()));
  for (const auto& r : fake_->RequestsTo("entities/query")) {
    EXPECT_EQ(r.body.value("collectionName", ""), vectorstore::kMemoryRecordsCollection);
  }
  EXPECT_THAT(second.Text(), HasSubstr("episodic=0 cognition=0 edges=0"));
}

// Without this the parameterized tests above would have no engine to run on. The second argument
// puts the engine's name into each test name.
INSTANTIATE_TEST_SUITE_P(Engines, MilvusRecordsTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
