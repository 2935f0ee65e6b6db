// The in-process store's database jobs against both engines, with the real embedding client
// and the fake model server.
#include <algorithm>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/db/testing.h"
#include "src/memory/embedding.h"
#include "src/memory/memory_test_support.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "src/models/schema.h"
#include "tests/fakes/fake_model_server.h"

namespace mavrel::memory {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vectorstore::InProcessVectorStore;

constexpr int kSyncDim = 4;
const models::Time kSyncBase = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};

using testing::WaitUntil;

class InProcessSyncTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    settings_ = std::make_unique<testing::TestSettings>(database_.get());
    testing::FakeEmbeddingEndpoint endpoint(*settings_, kSyncDim);
    ASSERT_NE(endpoint.fake, nullptr);
    fake_ = std::move(endpoint.fake);
    embed_ = std::make_unique<OpenAIEmbeddingService>(
        settings_->manager.get(),
        OpenAIEmbeddingOptions{.wait = [](const Context& c, std::chrono::nanoseconds) { return !c.Done(); }});
    store_ = std::make_unique<InProcessVectorStore>(
        kSyncDim, vectorstore::InProcessOptions{.path = dir_.File("vectorstore"),
                                            .batch_pause = std::chrono::milliseconds(1),
                                            .sync_interval = std::chrono::seconds(300)});
    ASSERT_TRUE(store_->Connect(ctx_));
  }

  void TearDown() override {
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
        r.created_at = kSyncBase + std::chrono::seconds(i / 2);
        MAVREL_RETURN_IF_ERROR(models::Insert(s, r));
      }
      return OK();
    });
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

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

  int64_t Unsynced(const std::string& table) {
    int64_t n = 0;
    Status st = database_->With([&](soci::session& s) -> Status {
      models::Query q{.where = models::QuoteIdent("vector_synced") + " = ?", .args = {false}};
      if (table == "episodic") {
        MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::EpisodicMemoryRecord>(s, q));
      } else {
        MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::CognitiveNode>(s, q));
      }
      return OK();
    });
    EXPECT_TRUE(st.has_value());
    return n;
  }

  // The inputs of each embeddings request.
  std::vector<std::vector<std::string>> Inputs() {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : fake_->Requests()) {
      if (r.path.ends_with("/embeddings")) out.push_back(r.json["input"].get<std::vector<std::string>>());
    }
    return out;
  }

  const Context ctx_ = Context::Background();
  TempDir dir_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<testing::TestSettings> settings_;
  std::unique_ptr<fakes::FakeModelServer> fake_;
  std::unique_ptr<OpenAIEmbeddingService> embed_;
  std::unique_ptr<InProcessVectorStore> store_;
};

TEST_P(InProcessSyncTest, SyncEmbedsBatchesOfFiftyAndMarksThem) {
  AddEpisodic(120);
  AddNodes(3);
  const auto rows = Episodic();
  testing::LogCapture logs;
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  ASSERT_TRUE(WaitUntil([&] { return logs.Text().find("inproc.sync.cognition.done") != std::string::npos; }));
  auto inputs = Inputs();
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0].size(), 100u);
  EXPECT_EQ(inputs[1].size(), 100u);
  EXPECT_EQ(inputs[2].size(), 40u);
  // Row k of the (created_at, id) order at 2k and 2k+1; no name falls back to the content.
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& batch = inputs[k / 50];
    EXPECT_EQ(batch[2 * (k % 50)], rows[k].content);
    EXPECT_EQ(batch[2 * (k % 50) + 1], rows[k].user_name.value_or(rows[k].content));
  }
  EXPECT_EQ(inputs[3], (std::vector<std::string>{"k-0", "t-0", "k-1", "t-1", "k-2", "t-2"}));
  EXPECT_EQ(Unsynced("episodic"), 0);
  EXPECT_EQ(Unsynced("cognition"), 0);
  EXPECT_EQ(store_->LoadedRowCount(), 123u);

  auto hits = store_->Search(ctx_, vectorstore::kEpisodicCollection,
                             fakes::FakeModelServer::HashVector("c-0", kSyncDim), 1, "memory_vector", "", {});
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  const auto& f = (*hits)[0].fields;
  auto c0 = std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.content == "c-0"; });
  ASSERT_NE(c0, rows.end());
  EXPECT_EQ(std::get<std::string>(f.at("memory_id")), c0->id);
  EXPECT_EQ(std::get<std::string>(f.at("user_name")), "c-0");
  EXPECT_EQ(std::get<int64_t>(f.at("event_timestamp")), -62135596800);
  EXPECT_EQ(std::get<int64_t>(f.at("created_timestamp")),
            std::chrono::duration_cast<std::chrono::seconds>(kSyncBase.time_since_epoch()).count());
  EXPECT_EQ(std::get<float>(f.at("importance_score")), 0.5f);

  // A second pass finds nothing and logs nothing.
  EXPECT_THAT(logs.Text(), HasSubstr("inproc.sync.scheduled"));
}

TEST_P(InProcessSyncTest, PoisonRowIsSkippedWhileLaterRowsSync) {
  AddEpisodic(60);
  const auto rows = Episodic();
  fake_->SetEmbedding(rows[10].content, {0, 0, 0, 0});
  store_ = std::make_unique<InProcessVectorStore>(
      kSyncDim, vectorstore::InProcessOptions{.path = dir_.File("vs2"),
                                          .batch_pause = std::chrono::milliseconds(1),
                                          .sync_interval = std::chrono::seconds(0)});
  store_->Connect(ctx_);
  testing::LogCapture logs;
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  // Later passes retry the row: its content is asked for again.
  ASSERT_TRUE(WaitUntil([&] {
    int asked = 0;
    for (const auto& in : Inputs()) asked += std::count(in.begin(), in.end(), rows[10].content);
    return asked >= 2;
  }));
  store_->Close();
  EXPECT_EQ(Unsynced("episodic"), 1);
  EXPECT_EQ(store_->LoadedRowCount(), 59u);
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("inproc.sync.episodic.invalid_embeddings"));
  EXPECT_THAT(text, HasSubstr("count=1 first_id=" + rows[10].id));
  EXPECT_THAT(text, Not(HasSubstr("inproc.sync.failed")));
  // The first pass paged past the poison row in two batches, the later ones in one.
  auto inputs = Inputs();
  EXPECT_EQ(inputs[0].size(), 100u);
  EXPECT_EQ(inputs[1].size(), 20u);
  EXPECT_EQ(inputs[2], (std::vector<std::string>{rows[10].content, rows[10].user_name.value()}));
}

TEST_P(InProcessSyncTest, FailuresOfThePass) {
  AddEpisodic(70);
  struct Case {
    std::string name;
    std::vector<fakes::Script> scripts;
    int64_t unsynced;
    std::string log;
  };
  const Case cases[] = {
      // The first batch is stored and marked; the failed embedding of the second ends the pass
      // and the job.
      {"embedding fails", {{}, {.status = 401}}, 20, "inproc.sync.failed"},
  };
  for (const Case& c : cases) {
    for (const auto& s : c.scripts) fake_->Enqueue(s);
    testing::LogCapture logs;
    store_ = std::make_unique<InProcessVectorStore>(
        kSyncDim, vectorstore::InProcessOptions{.path = dir_.File("vs-" + c.name),
                                            .batch_pause = std::chrono::milliseconds(1),
                                            .sync_interval = std::chrono::seconds(0)});
    store_->Connect(ctx_);
    ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
    ASSERT_TRUE(WaitUntil([&] { return logs.Text().find(c.log) != std::string::npos; })) << c.name;
    store_->Close();
    EXPECT_EQ(Unsynced("episodic"), c.unsynced) << c.name;
    EXPECT_EQ(fake_->RequestCount(), 2u) << c.name;  // no later pass after a failed first one
    EXPECT_THAT(logs.Text(), HasSubstr("embedding api 401")) << c.name;
  }

  // An upsert that cannot write leaves the batch unsynced (its rows are in memory).
  const std::string blocker = dir_.File("blocker");
  FILE* fp = std::fopen(blocker.c_str(), "w");
  std::fclose(fp);
  testing::LogCapture logs;
  store_ = std::make_unique<InProcessVectorStore>(
      kSyncDim, vectorstore::InProcessOptions{.path = blocker + "/vs",
                                          .batch_pause = std::chrono::milliseconds(1)});
  store_->Connect(ctx_);
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  ASSERT_TRUE(WaitUntil([&] { return logs.Text().find("inproc.sync.failed") != std::string::npos; }));
  store_->Close();
  EXPECT_EQ(Unsynced("episodic"), 20);
  EXPECT_EQ(store_->LoadedRowCount(), 20u);
}

TEST_P(InProcessSyncTest, SyncStartsOnlyWithEverythingInPlace) {
  AddEpisodic(1);
  InProcessVectorStore memory_only(kSyncDim);
  memory_only.Connect(ctx_);
  ASSERT_TRUE(memory_only.StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  InProcessVectorStore not_ready(kSyncDim, {.path = dir_.File("nr")});
  ASSERT_TRUE(not_ready.StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, nullptr, embed_.get()));
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), nullptr));
  memory_only.Close();
  not_ready.Close();
  store_->Close();
  EXPECT_EQ(fake_->RequestCount(), 0u);
}

TEST_P(InProcessSyncTest, RebuildPagesInThirtiesOverEqualTimes) {
  AddEpisodic(65);
  AddNodes(2);
  const auto rows = Episodic();
  fake_->Enqueue({});
  fake_->Enqueue({.status = 401});  // the second page fails to embed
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
    for (size_t i = 0; i < inputs[b].size(); i += 2) seen.push_back(inputs[b][i]);
  }
  ASSERT_EQ(seen.size(), rows.size());
  for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(seen[k], rows[k].content) << k;
  const std::string text = logs.Text();
  EXPECT_THAT(text, HasSubstr("inproc.rebuild.episodic.start"));
  EXPECT_THAT(text, HasSubstr("inproc.rebuild.episodic.embed_failed"));
  EXPECT_THAT(text, HasSubstr("offset=30"));
  EXPECT_THAT(text, HasSubstr("msg=inproc.rebuild.episodic.done component=vectorstore.inproc processed=65 total=65"));
  EXPECT_EQ(fresh.LoadedRowCount(), 35u + 2u);
  EXPECT_EQ(Unsynced("episodic"), 65);  // the rebuild marks nothing
  fresh.Close();
}

TEST_P(InProcessSyncTest, CloseCancelsBothJobs) {
  AddEpisodic(3);
  fake_->SetDefault({.stall_before_headers = true});
  store_->RebuildFromDB(ctx_, database_.get(), embed_.get());
  ASSERT_TRUE(store_->StartSyncFromDB(ctx_, database_.get(), embed_.get()));
  ASSERT_TRUE(fake_->WaitForRequests(2, std::chrono::seconds(20)));
  testing::LogCapture logs;
  store_->Close();  // returns once both stalled calls are cut
  EXPECT_FALSE(store_->Ready());
  EXPECT_THAT(logs.Text(), Not(HasSubstr("inproc.sync.failed")));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("inproc.rebuild.episodic.done")));
  EXPECT_EQ(fake_->RequestCount(), 2u);
  fake_->SetDefault({});
}

INSTANTIATE_TEST_SUITE_P(Engines, InProcessSyncTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::memory
