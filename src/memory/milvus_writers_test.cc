// The episodic and cognition stores over the vector database: each change of a row also writes
// its record copy, and the row's flag is set only when that copy was taken.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/memory/cognition.h"
#include "src/memory/episodic.h"
#include "src/memory/model_test_support.h"
#include "src/memory/vectorstore/milvus_records.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "tests/fakes/milvus/fake_milvus_server.h"

namespace mavrel::memory {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Both the fake embedding endpoint and the vector store are built with this size, and it matches
// the two components UnitAt returns.
constexpr int kWritersDim = 2;

// Puts the real episodic and cognition stores over a fake Milvus server, so a test can compare a
// database row with the record copy the server holds.
class MilvusWritersTest : public testing::EngineFixture<kWritersDim> {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function; without this check the code
    // below would go on with a null database or endpoint.
    if (HasFatalFailure()) return;
    auto fake = fakes::FakeMilvusServer::Start();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    vectorstore::MilvusConnectConfig c;
    c.uri = fake_->base_url();
    c.index_poll = std::chrono::milliseconds(1);
    store_ = std::make_unique<vectorstore::MilvusVectorStore>(c, kWritersDim, "fp-1");
    ASSERT_TRUE(store_->Connect(ctx_));
    ASSERT_TRUE(store_->EnsureCollections(ctx_));
    embed_ = std::make_unique<OpenAIEmbeddingService>(settings_->manager.get());
    episodic_ = std::make_unique<EpisodicMemoryPG>(database_.get(), embed_.get(), store_.get(), nullptr,
                                                   settings_->manager.get());
    cog_ = std::make_unique<CognitionMemoryPG>(database_.get(), embed_.get(), store_.get());
  }

  // The payload of the record under `key`; null when there is none.
  json Record(const std::string& key) {
    // Scans the whole collection and takes the first match; a row without a record_key reads as ""
    // and so matches no real key.
    for (const json& r : fake_->Rows(vectorstore::kMemoryRecordsCollection)) {
      if (r.value("record_key", "") == key) return r["payload"];
    }
    // Becomes a JSON null, which is why tests assert is_object() before they look at single
    // fields.
    return nullptr;
  }

  // A missing row or a failed query is reported through EXPECT_TRUE, and the caller then gets a
  // default-built R instead of a crash.
  template <typename R>
  R Row(const std::string& id) {
    R r;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(r, models::First<R>(s, {.where = "\"id\" = ?", .args = {id}}));
      return OK();
    }));
    return r;
  }

  // Registers the same vector, about [0.6, 0.8], for each title before the node is added, so nodes
  // made here are near each other. On failure the test is marked failed and "" comes back.
  std::string AddNode(const std::string& title) {
    endpoint_->fake->SetEmbedding(title, testing::UnitAt(0.6));
    auto id = cog_->Add(ctx_, "fact", title, title, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Members are destroyed from the bottom up: the two memory stores go before the embedding
  // service and vector store they point to, and the fake server goes last.
  std::unique_ptr<fakes::FakeMilvusServer> fake_;
  std::unique_ptr<vectorstore::MilvusVectorStore> store_;
  std::unique_ptr<OpenAIEmbeddingService> embed_;
  std::unique_ptr<EpisodicMemoryPG> episodic_;
  std::unique_ptr<CognitionMemoryPG> cog_;
};

TEST_P(MilvusWritersTest, EachChangedRowIsCopiedAndMarked) {
  // The vector must be registered before Store asks the endpoint for it; UnitAt(1) is [1, 0].
  endpoint_->fake->SetEmbedding("the kettle whistles", testing::UnitAt(1));
  auto memory = episodic_->Store(ctx_, "the kettle whistles", "", "Ann", 0.7, {}, std::nullopt);
  ASSERT_TRUE(memory);
  json m = Record("episodic:" + *memory);
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m["content"], "the kettle whistles");
  EXPECT_EQ(m["user_name"], "Ann");
  // The flag is checked on both sides: the copy carries it as true, and the row read back from the
  // database must agree.
  EXPECT_EQ(m["vector_synced"], true);
  EXPECT_TRUE(Row<models::EpisodicMemoryRecord>(*memory).vector_synced);

  // A recall counts the access; the copy follows and the row is marked again.
  endpoint_->fake->SetEmbedding("kettle", testing::UnitAt(1));
  ASSERT_EQ(episodic_->Recall(ctx_, "kettle", 3).size(), 1u);
  // The access is counted apart from Recall's return, so reading the record without this wait
  // could still see the old count.
  episodic_->TEST_WaitForBumps();
  EXPECT_EQ(Record("episodic:" + *memory)["access_count"], 1);
  EXPECT_TRUE(Row<models::EpisodicMemoryRecord>(*memory).vector_synced);

  const std::string a = AddNode("boil water first");
  const std::string b = AddNode("tea needs hot water");
  ASSERT_TRUE(Record("cognitive_node:" + a).is_object());
  ASSERT_TRUE(cog_->Reinforce(ctx_, a, true));
  json node = Record("cognitive_node:" + a);
  EXPECT_EQ(node["success_count"], 1);
  EXPECT_DOUBLE_EQ(node["confidence"].get<double>(), 0.54);
  EXPECT_EQ(node["vector_synced"], true);
  EXPECT_TRUE(Row<models::CognitiveNode>(a).vector_synced);

  // The second node linked itself to the first; an explicit link adds an edge of its own.
  ASSERT_TRUE(cog_->LinkNodes(ctx_, a, b, "before", 0.9));
  // Sorting by creation time, then id, gives the loop below a fixed order even when both edges
  // share a timestamp.
  auto edges = Rows<models::CognitiveEdge>("\"created_at\", \"id\"");
  ASSERT_EQ(edges.size(), 2u);
  // Both the automatic edge and the explicit one are checked. Edges name their flag milvus_synced,
  // where memories and nodes have vector_synced.
  for (const auto& e : edges) {
    SCOPED_TRACE(e.relation);
    json copy = Record("cognitive_edge:" + e.id);
    ASSERT_TRUE(copy.is_object());
    EXPECT_EQ(copy["relation"], e.relation);
    EXPECT_EQ(copy["milvus_synced"], true);
    EXPECT_TRUE(e.milvus_synced);
  }
}

// Each change fails at the record write: the row keeps its flag unset for the sync pass.
TEST_P(MilvusWritersTest, FailedCopyLeavesTheFlagUnset) {
  // Both nodes are added before any failure is armed, so their own server calls don't use up the
  // count in fail_call.
  const std::string reinforced = AddNode("reinforced later");
  const std::string other = AddNode("a second node");
  struct Case {
    std::string name;
    // With 2 the first call of the change succeeds and the second, the record write, fails; with 1
    // the record write is already the first call.
    int fail_call;  // counted from the change's first call to the server
    std::function<bool()> change_and_flag;  // the flag after the change
    std::string warning;
  } cases[] = {
      {"stored memory", 2,
       [&] {
         endpoint_->fake->SetEmbedding("lost copy", testing::UnitAt(1));
         auto id = episodic_->Store(ctx_, "lost copy", "", "", 0.5, {}, std::nullopt);
         // Store still succeeds when only the copy is lost. This check also keeps a failed Store
         // from passing as "flag unset", since the return below is false in that case too.
         EXPECT_TRUE(id);
         return id && Row<models::EpisodicMemoryRecord>(*id).vector_synced;
       },
       "episodic.payload_upsert_failed"},
      {"new node", 2,
       [&] {
         std::string id = AddNode("node without copy");
         return Row<models::CognitiveNode>(id).vector_synced;
       },
       "cognition.payload_upsert_failed"},
      {"reinforced node", 1,
       [&] {
         EXPECT_TRUE(cog_->Reinforce(ctx_, reinforced, false));
         return Row<models::CognitiveNode>(reinforced).vector_synced;
       },
       "cognition.payload_refresh_failed"},
      {"new edge", 1,
       [&] {
         Status st = cog_->LinkNodes(ctx_, reinforced, other, "unlucky", 0.5);
         // Unlike the other changes, a link reports the lost copy to its caller, yet the edge row
         // stays in the database. That is why this case has no warning to look for.
         EXPECT_FALSE(st);
         for (const auto& e : Rows<models::CognitiveEdge>()) {
           // The nodes may have linked themselves as well, so the edge is picked by its relation
           // and not by position.
           if (e.relation == "unlucky") return e.milvus_synced;
         }
         ADD_FAILURE() << "edge not stored";
         // Returns true so that the EXPECT_FALSE in the loop fails too, rather than taking a
         // missing edge for an unset flag.
         return true;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a warning logged by an earlier case from satisfying a
    // later one.
    testing::LogCapture logs;
    // Armed right before the change, because the count starts with the next call to the server.
    fake_->FailCallN(c.fail_call);
    EXPECT_FALSE(c.change_and_flag());
    if (!c.warning.empty()) {
      EXPECT_THAT(logs.Text(), HasSubstr(c.warning));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MilvusWritersTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
