// The vector back ends on a running application: the switch between the in-process store and
// the vector database both ways, the carry-over of memories kept only on the vector database,
// a failed switch, and the application search on the vector database.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "src/app/application_internal.h"
#include "src/app/log_records_testing.h"
#include "src/applications/manager.h"
#include "src/base/uuid.h"
#include "src/brain/brain.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/lifecycle/lifecycle.h"
#include "src/logging/logging.h"
#include "src/memory/memory_system.h"
#include "src/memory/vectorstore/inproc_store.h"
#include "src/memory/vectorstore/milvus_records.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/models/memory.h"
#include "src/models/record.h"
#include "tests/fakes/fake_model_server.h"
#include "tests/fakes/milvus/fake_milvus_server.h"

namespace mavrel::app::internal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kDim = 8;

using app::testing::Records;

// Stores a setting under its module (the key's first part).
Status Store(config::Manager& cfg, const Context& ctx, std::string_view key, const json& value) {
  return cfg.Set(ctx, key, value, key.substr(0, key.find('.')));
}

// Polls `done` for up to 30 s.
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Every phase up to "watcher" on a fresh database, with embeddings from the fake model server
// and the brain running, as Run leaves them.
class MemoryReloadTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mavrel-reload-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    if (GetParam() == db::Engine::kPostgres) {
      keep_ = db::testing::OpenTemp(db::Engine::kPostgres, {.migrate = false});
      ASSERT_NE(keep_, nullptr);
      url_ = db::testing::TempURL(*keep_);
    } else {
      url_ = "mavrel.db";
    }
    auto models = fakes::FakeModelServer::Start();
    ASSERT_TRUE(models);
    models_ = std::move(*models);
    models_->SetEmbeddingDimensions(kDim);
    auto milvus = fakes::FakeMilvusServer::Start();
    ASSERT_TRUE(milvus);
    milvus_ = std::move(*milvus);
  }

  void TearDown() override {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Stop() {
    if (started_) (void)lm_->Shutdown(Context::Background());
    started_ = false;
    cancel_();
    core_.reset();
    lm_.reset();
  }

  // Starts the phases on the test's database (kept across a Stop).
  void Start(const std::function<void(config::Bootstrap&)>& boot_edit = nullptr) {
    config::Bootstrap b = config::DefaultBootstrap();
    b.database_url = url_;
    b.data_dir = (dir_ / "data").string();
    b.log_format = "json";
    b.hooks_config = "";
    b.skills_dir = (dir_ / "skills").string();
    b.plugins_dir = (dir_ / "plugins").string();
    b.applications_dir = (dir_ / "applications" / "builtin").string();
    b.user_applications_dir = (dir_ / "applications" / "user").string();
    b.milvus_uri = "";
    if (boot_edit) boot_edit(b);
    core_ = std::make_unique<AppCore>(b);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    core_->run_ctx = ctx;
    lm_ = std::make_unique<lifecycle::Manager>();
    RegisterCorePhases(*core_, *lm_);
    // The embedding settings go in after "config" and before "memory" reads them.
    lm_->OnStartup("test.settings", [this](const Context& c) -> Status {
      MAVREL_RETURN_IF_ERROR(Store(*core_->config, c, "memory.embedding.api_base", models_->BaseURL() + "/v1"));
      MAVREL_RETURN_IF_ERROR(Store(*core_->config, c, "memory.embedding.model", "embed-test"));
      MAVREL_RETURN_IF_ERROR(Store(*core_->config, c, "memory.embedding.api_key", "test-key"));
      return Store(*core_->config, c, "memory.embedding.dimensions", kDim);
    });
    RegisterServicePhases(*core_, *lm_);
    Status st = lm_->Startup(ctx);
    ASSERT_TRUE(st) << st.error().message();
    started_ = true;
    auto brain = core_->brain->Start(ctx);
    ASSERT_TRUE(brain) << brain.error().message();
  }

  void Set(const std::string& key, const json& value) {
    ASSERT_TRUE(Store(*core_->config, ctx_, key, value));
  }

  // The fingerprint of the back-end record `backend`, "" when there is none.
  std::string Recorded(const std::string& backend) {
    std::string out;
    EXPECT_TRUE(core_->db->With(ctx_, [&](soci::session& s) -> Status {
      auto got = models::Get<models::VectorSyncState>(s, {backend});
      out = got ? got->fingerprint : "";
      return OK();
    }));
    return out;
  }
  std::string Active() { return Recorded("active"); }
  // The state of the in-process index ("pending", "current").
  std::string IndexRecord() { return Recorded("in-process-index"); }
  std::string Remember(const std::string& text) {
    auto id = core_->memory->Backends()->Episodic->Store(ctx_, text, "", "", 0.8, {}, std::nullopt);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Whether the memory facade's store finds each of `texts` as its own best hit.
  bool Searchable(const std::vector<std::string>& ids, const std::vector<std::string>& texts) {
    auto b = core_->memory->Backends();
    if (b->Vec == nullptr || !b->Vec->Ready()) return false;
    for (size_t i = 0; i < texts.size(); ++i) {
      auto hits = b->Vec->Search(ctx_, vectorstore::kEpisodicCollection,
                                 fakes::FakeModelServer::HashVector(texts[i], kDim), 1, "memory_vector", "", {});
      if (!hits || hits->empty() || hits->front().id != ids[i]) return false;
    }
    return true;
  }

  std::vector<models::EpisodicMemoryRecord> Rows() {
    std::vector<models::EpisodicMemoryRecord> out;
    EXPECT_TRUE(core_->db->With(ctx_, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(out, models::List<models::EpisodicMemoryRecord>(s));
      return OK();
    }));
    return out;
  }

  // A record of a memory that only the vector database holds.
  std::string PutRecordOnlyInMilvus(const std::string& text) {
    models::EpisodicMemoryRecord r;
    r.id = NewUUID();
    r.content = text;
    r.importance_score = 0.7;
    r.created_at = r.updated_at = r.event_time = std::chrono::system_clock::now();
    auto row = vectorstore::MemoryPayloadRow(vectorstore::kRecordEpisodic, r.id, r.updated_at,
                                             vectorstore::EpisodicPayload(r));
    milvus_->PutRows(vectorstore::kMemoryRecordsCollection,
                     {{{"record_key", row.record_key}, {"record_type", row.record_type},
                       {"payload", json::parse(row.payload)}, {"updated_timestamp", row.updated_timestamp},
                       {"payload_vector", {1.0, 0.0}}}});
    return r.id;
  }

  Context ctx_ = Context::Background();
  std::filesystem::path dir_;
  std::string url_;
  std::unique_ptr<db::Database> keep_;
  std::unique_ptr<fakes::FakeModelServer> models_;
  std::unique_ptr<fakes::FakeMilvusServer> milvus_;
  std::unique_ptr<AppCore> core_;
  std::unique_ptr<lifecycle::Manager> lm_;
  CancelFunc cancel_;
  bool started_ = false;
};

TEST_P(MemoryReloadTest, SwitchesToTheVectorDatabaseAndBack) {
  Records records;
  Start();
  ASSERT_EQ(Active(), "in-process");
  std::vector<std::string> texts = {"tea at dawn", "a walk by the river", "the blue bicycle"};
  std::vector<std::string> ids;
  for (const auto& t : texts) ids.push_back(Remember(t));
  ASSERT_TRUE(Eventually([&] { return Searchable(ids, texts); }));

  // In-process to the vector database: the brain restarts, the memories are exported there.
  Set("vector_store.backend", "milvus");
  Set("memory.milvus.uri", milvus_->base_url());
  Status st = ReloadMemoryBackends(*core_, ctx_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(core_->brain->IsRunning());
  EXPECT_EQ(Active(), "milvus");
  ASSERT_NE(dynamic_cast<vectorstore::MilvusVectorStore*>(core_->memory->Backends()->Vec.get()), nullptr);
  ASSERT_TRUE(Eventually([&] { return Searchable(ids, texts); }));
  EXPECT_TRUE(Eventually([&] { return milvus_->RowCount(vectorstore::kMemoryRecordsCollection) >= 3; }));

  // Written while on the vector database, and one memory kept there alone.
  texts.push_back("a letter from the harbour");
  ids.push_back(Remember(texts.back()));
  ASSERT_TRUE(Eventually([&] { return Searchable(ids, texts); }));
  const std::string only_there = PutRecordOnlyInMilvus("the lighthouse keeper");

  // Back to in-process: the records are imported, the index rebuilt from the database.
  Set("vector_store.backend", "in-process");
  st = ReloadMemoryBackends(*core_, ctx_);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(core_->brain->IsRunning());
  EXPECT_EQ(Active(), "in-process");
  ASSERT_NE(dynamic_cast<vectorstore::InProcessVectorStore*>(core_->memory->Backends()->Vec.get()), nullptr);
  bool imported = false;
  for (const auto& r : Rows()) imported = imported || r.id == only_there;
  EXPECT_TRUE(imported);
  ASSERT_FALSE(records.With("milvus.import_to_db.done").empty());
  auto scheduled = records.With("app.vector.background_sync_scheduled");
  ASSERT_FALSE(scheduled.empty());
  EXPECT_EQ(scheduled.back().value("mode", ""), "rebuild+compensate");
  texts.push_back("the lighthouse keeper");
  ids.push_back(only_there);
  EXPECT_TRUE(Eventually([&] { return Searchable(ids, texts); }));
}

// A switch that cannot complete leaves memory where it was, the record unchanged and the brain
// running.
TEST_P(MemoryReloadTest, FailedSwitchKeepsTheOldBackEnd) {
  Start();
  auto before = core_->memory->Backends()->Vec;
  milvus_->RefuseConnections();
  Set("vector_store.backend", "milvus");
  Set("memory.milvus.uri", milvus_->base_url());
  Status st = ReloadMemoryBackends(*core_, ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("ensure vector collections: ")) << st.error().message();
  EXPECT_EQ(core_->memory->Backends()->Vec, before);
  EXPECT_TRUE(before->Ready());
  EXPECT_TRUE(core_->brain->IsRunning());
  EXPECT_EQ(Active(), "in-process");
}

// The in-process store after a run on the vector database takes the memories kept there, and
// without a configured vector database says so and keeps the record.
TEST_P(MemoryReloadTest, InProcessAfterARunOnTheVectorDatabase) {
  Records records;
  Start();
  // The running store's own rebuild ends before the test's stores start theirs, so the index
  // record seen "current" below is theirs, not a late word from the running store.
  ASSERT_TRUE(Eventually([&] { return IndexRecord() == "current"; }));
  auto mark_milvus = [&] {
    models::VectorSyncState active{.backend = "active", .fingerprint = "milvus"};
    ASSERT_TRUE(core_->db->With(ctx_, [&](soci::session& s) { return models::Upsert(s, active); }));
  };
  auto fresh_store = [&] {
    vectorstore::InProcessOptions o;
    o.path = (dir_ / "data" / "fresh").string();
    return std::make_shared<vectorstore::InProcessVectorStore>(kDim, o);
  };
  auto embed = core_->memory->Backends()->Embed;
  const std::string remembered = Remember("a remembered walk");

  mark_milvus();
  {
    // No vector database to import from: the in-process store still serves, the warning says
    // what was not imported, and the record keeps asking for the import.
    auto first = fresh_store();
    Status st = PrepareVectorBackend(*core_, ctx_, first.get(), embed.get(), false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(first->Ready());
    auto warned = records.With("app.vector.import_failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].value("err", ""), "previous memory backend was Milvus but no Milvus connection is configured");
    EXPECT_EQ(Active(), "milvus");
    // Its rebuild is done.
    ASSERT_TRUE(Eventually([&] { return IndexRecord() == "current" && first->LoadedRowCount() > 0; }));
    (void)first->Close();
  }
  {
    // The index that rebuild made is kept while the import is still pending: a later start
    // does not embed every memory again.
    auto again = fresh_store();
    Status st = PrepareVectorBackend(*core_, ctx_, again.get(), embed.get(), false);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(records.With("app.vector.import_failed").size(), 2u);
    EXPECT_EQ(records.With("app.vector.background_sync_scheduled").back().value("mode", ""), "incremental");
    EXPECT_TRUE(Searchable({remembered}, {"a remembered walk"}));
    EXPECT_EQ(Active(), "milvus");
    (void)again->Close();
  }

  Set("memory.milvus.uri", milvus_->base_url());
  ASSERT_TRUE(milvus_->AddCollection(vectorstore::kMemoryRecordsCollection,
                                     {{"autoID", false},
                                      {"fields",
                                       {{{"fieldName", "record_key"}, {"dataType", "VarChar"}, {"isPrimary", true},
                                         {"elementTypeParams", {{"max_length", 80}}}},
                                        {{"fieldName", "record_type"}, {"dataType", "VarChar"},
                                         {"elementTypeParams", {{"max_length", 32}}}},
                                        {{"fieldName", "payload"}, {"dataType", "JSON"}},
                                        {{"fieldName", "updated_timestamp"}, {"dataType", "Int64"}},
                                        {{"fieldName", "payload_vector"}, {"dataType", "FloatVector"},
                                         {"elementTypeParams", {{"dim", 2}}}}}}}));
  const std::string only_there = PutRecordOnlyInMilvus("an old song");
  auto store = fresh_store();
  Status st = PrepareVectorBackend(*core_, ctx_, store.get(), embed.get(), false);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Active(), "in-process");
  bool imported = false;
  for (const auto& r : Rows()) imported = imported || r.id == only_there;
  EXPECT_TRUE(imported);
  auto scheduled = records.With("app.vector.background_sync_scheduled");
  ASSERT_FALSE(scheduled.empty());
  EXPECT_EQ(scheduled.back().value("mode", ""), "rebuild+compensate");
  (void)store->Close();
}

// The application search moves to the vector database on "MILVUS" with an address, stays on
// the built-in index without one, and falls back to it (one warning) when the server cannot be
// reached at start.
TEST_P(MemoryReloadTest, ApplicationSearchOnTheVectorDatabase) {
  {
    Records records;
    Start();
    ASSERT_NE(core_->applications, nullptr);
    Set("applications.search.backend", "MILVUS");
    Status st = ReloadApplicationSearchWithEmbedding(*core_, ctx_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(milvus_->RequestsTo("collections/create").empty());
    EXPECT_TRUE(milvus_->RequestsTo("collections/has").empty());

    Set("memory.milvus.uri", milvus_->base_url());
    st = ReloadApplicationSearchWithEmbedding(*core_, ctx_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(milvus_->HasCollection(vectorstore::kApplicationsCollection));
    auto found = core_->applications->SearchForChain(ctx_, "", "weather", 3);
    ASSERT_TRUE(found) << found.error().message();
    bool searched = false;
    for (const auto& r : milvus_->RequestsTo("entities/search")) {
      searched = searched || r.body.value("collectionName", "") == vectorstore::kApplicationsCollection;
    }
    EXPECT_TRUE(searched);

    // Back to the built-in index: no store any more.
    Set("applications.search.backend", "builtin");
    milvus_->ClearRequests();
    ASSERT_TRUE(ReloadApplicationSearchWithEmbedding(*core_, ctx_));
    ASSERT_TRUE(core_->applications->SearchForChain(ctx_, "", "weather", 3));
    EXPECT_TRUE(milvus_->RequestsTo("entities/search").empty());
    EXPECT_TRUE(records.With("app.applications.vector_fallback").empty());

    // The next start finds the vector database unreachable.
    Set("applications.search.backend", "milvus");
    Set("memory.milvus.uri", "");
  }
  Stop();
  Records records;
  auto unreachable = fakes::FakeMilvusServer::Start();
  ASSERT_TRUE(unreachable);
  const std::string dead = (*unreachable)->base_url();
  (*unreachable)->RefuseConnections();
  Start([&](config::Bootstrap& b) { b.milvus_uri = dead; });
  EXPECT_EQ(records.With("app.applications.vector_fallback").size(), 1u);
  ASSERT_NE(core_->applications, nullptr);
  EXPECT_TRUE(core_->applications->SearchForChain(ctx_, "", "weather", 3));
}

INSTANTIATE_TEST_SUITE_P(Engines, MemoryReloadTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info.param); });

}  // namespace
}  // namespace mavrel::app::internal
