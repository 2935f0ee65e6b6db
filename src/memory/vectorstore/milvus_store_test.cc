#include "src/memory/vectorstore/milvus_store.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/http_client.h"
#include "src/base/http_server.h"
#include "src/base/json.h"
#include "src/logging/log_capture.h"
#include "src/memory/vectorstore/milvus_client.h"
#include "tests/fakes/milvus/fake_milvus_server.h"

namespace mavrel::vectorstore {
namespace {

using fakes::FakeMilvusServer;
using nlohmann::json;
using ::testing::HasSubstr;
using logging::LogCapture;

constexpr int kDim = 4;

class MilvusStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = FakeMilvusServer::Start();
    ASSERT_TRUE(fake) << fake.error().message();
    fake_ = std::move(*fake);
  }

  MilvusConnectConfig Config() {
    MilvusConnectConfig c;
    c.uri = fake_->base_url();
    c.index_poll = std::chrono::milliseconds(1);
    return c;
  }

  std::unique_ptr<MilvusVectorStore> Store(MilvusConnectConfig config, int dim = kDim) {
    return std::make_unique<MilvusVectorStore>(
        std::move(config), dim, "fp", [this](const Context& ctx, const MilvusConnectConfig& c) {
          ++opens_;
          return OpenMilvusRESTClient(ctx, c);
        });
  }

  std::unique_ptr<MilvusVectorStore> Connected(int dim = kDim) {
    auto s = Store(Config(), dim);
    EXPECT_TRUE(s->Connect(ctx_));
    return s;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<FakeMilvusServer> fake_;
  std::atomic<int> opens_{0};
};

TEST_F(MilvusStoreTest, ConnectChecksSettingsAndOpensOnce) {
  struct Case {
    std::string uri;
    int dim;
    std::string want;
  } cases[] = {
      {"", 0, "milvus uri is empty"},
      {"", kDim, "milvus uri is empty"},
      {"127.0.0.1:1", 0, "milvus dimension must be > 0"},
      {"127.0.0.1:1", -3, "milvus dimension must be > 0"},
  };
  for (const Case& c : cases) {
    MilvusConnectConfig cfg = Config();
    cfg.uri = c.uri;
    auto s = Store(cfg, c.dim);
    Status st = s->Connect(ctx_);
    ASSERT_FALSE(st) << c.uri;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(s->Ready());
  }
  EXPECT_EQ(opens_, 0);

  auto s = Connected();
  EXPECT_TRUE(s->Ready());
  EXPECT_TRUE(s->Connect(ctx_));
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(s->BackendName(), "milvus");
  EXPECT_TRUE(IsPersistent(s.get()));
  EXPECT_TRUE(s->Close());
  EXPECT_FALSE(s->Ready());
}

TEST_F(MilvusStoreTest, ConnectLogsTheAddressWithoutUserInfo) {
  LogCapture logs;
  MilvusConnectConfig cfg = Config();
  cfg.uri = "ftp://alice:hunter2@127.0.0.1:1";
  auto s = Store(cfg);
  Status st = s->Connect(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.connect_failed"));
  EXPECT_THAT(logs.Text() + st.error().message(), ::testing::Not(HasSubstr("hunter2")));

  cfg.uri = fake_->base_url().replace(0, 7, "http://alice:hunter2@");
  auto ok = Store(cfg);
  ASSERT_TRUE(ok->Connect(ctx_));
  ASSERT_TRUE(ok->EnsureCollections(ctx_));
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.connected"));
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr("hunter2")));
}

TEST_F(MilvusStoreTest, EnsureCreatesTheFourSchemasIndexedAndLoaded) {
  auto s = Connected();
  ASSERT_TRUE(s->EnsureCollections(ctx_));
  EXPECT_FALSE(fake_->HasCollection(kApplicationsCollection));
  ASSERT_TRUE(s->EnsureApplicationCollection(ctx_));

  auto vc = [](const char* n, int max, bool primary = false) {
    return json{{"fieldName", n}, {"dataType", "VarChar"}, {"isPrimary", primary},
                {"elementTypeParams", {{"max_length", max}}}};
  };
  auto plain = [](const char* n, const char* type) {
    return json{{"fieldName", n}, {"dataType", type}, {"isPrimary", false}};
  };
  auto vec = [](const char* n, int dim) {
    return json{{"fieldName", n}, {"dataType", "FloatVector"}, {"isPrimary", false},
                {"elementTypeParams", {{"dim", dim}}}};
  };
  std::map<std::string, json> want = {
      {kEpisodicCollection,
       {vc("memory_id", 36, true), vc("user_id", 36), vc("user_name", 200),
        plain("created_timestamp", "Int64"), plain("event_timestamp", "Int64"),
        plain("importance_score", "Float"), vc("content", 8192), vec("memory_vector", kDim),
        vec("user_name_vector", kDim)}},
      {kCognitionCollection,
       {vc("node_id", 36, true), vc("node_type", 50), vc("title", 500),
        plain("event_timestamp", "Int64"), vec("node_vector", kDim), vec("title_vector", kDim)}},
      {kMemoryRecordsCollection,
       {vc("record_key", 80, true), vc("record_type", 32), plain("payload", "JSON"),
        plain("updated_timestamp", "Int64"), vec("payload_vector", 2)}},
      {kApplicationsCollection,
       {vc("application_id", 128, true), vc("search_text", 8192),
        vec("application_vector", kDim)}},
  };
  for (const auto& [name, fields] : want) {
    EXPECT_EQ(fake_->Schema(name), fields) << name;
    EXPECT_TRUE(fake_->Loaded(name)) << name;
    EXPECT_TRUE(s->CollectionReady(name)) << name;
  }
  EXPECT_TRUE(s->Changed(kEpisodicCollection));
  EXPECT_FALSE(s->Changed(kApplicationsCollection));

  auto creates = fake_->RequestsTo("collections/create");
  ASSERT_EQ(creates.size(), 4u);
  for (const auto& r : creates) {
    EXPECT_EQ(r.body["schema"]["autoID"], false);
    EXPECT_EQ(r.body["schema"]["enableDynamicField"], false);
    EXPECT_EQ(r.body["params"]["shardsNum"], 1);
  }
  // Every vector field is indexed, the placeholder included.
  auto indexes = fake_->RequestsTo("indexes/create");
  ASSERT_EQ(indexes.size(), 6u);
  EXPECT_EQ(indexes[0].body["indexParams"][0],
            (json{{"fieldName", "memory_vector"}, {"indexName", "memory_vector"},
                  {"metricType", "COSINE"}, {"indexType", "IVF_FLAT"},
                  {"params", {{"nlist", 128}}}}));

  // Ensured collections are skipped.
  fake_->ClearRequests();
  ASSERT_TRUE(s->EnsureCollections(ctx_));
  ASSERT_TRUE(s->EnsureApplicationCollection(ctx_));
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(MilvusStoreTest, ExistingCollectionsAreVerified) {
  struct Case {
    std::string name;
    std::function<void(json&)> edit;  // of the episodic schema as this store creates it
    bool fail_describe;
    bool recreated;
  } cases[] = {
      {"dim differs", [](json& f) { f[7]["elementTypeParams"]["dim"] = kDim + 1; }, false, true},
      {"extra field",
       [](json& f) { f.push_back({{"fieldName", "extra"}, {"dataType", "Int64"}}); }, false, true},
      {"field missing", [](json& f) { f.erase(f.begin() + 2); }, false, true},
      {"max_length differs", [](json& f) { f[6]["elementTypeParams"]["max_length"] = 100; }, false,
       false},
      {"describe fails", [](json& f) { f[7]["elementTypeParams"]["dim"] = kDim + 1; }, true, false},
      {"same", [](json&) {}, false, false},
  };
  json base;
  {
    auto s = Connected();
    ASSERT_TRUE(s->EnsureCollections(ctx_));
    base = fake_->Schema(kEpisodicCollection);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fields = base;
    c.edit(fields);
    ASSERT_TRUE(fake_->AddCollection(kEpisodicCollection, {{"fields", fields}}));
    fake_->PutRows(kEpisodicCollection, {{{"memory_id", "m1"}}});
    fake_->SetFailDescribe(c.fail_describe);
    LogCapture logs;
    auto s = Connected();
    ASSERT_TRUE(s->EnsureCollections(ctx_));
    EXPECT_EQ(s->Changed(kEpisodicCollection), c.recreated);
    EXPECT_EQ(fake_->RowCount(kEpisodicCollection), c.recreated ? 0u : 1u);
    EXPECT_EQ(fake_->Schema(kEpisodicCollection), c.recreated ? base : fields);
    EXPECT_EQ(logs.Text().find("milvus.schema_mismatch") != std::string::npos, c.recreated);
    fake_->SetFailDescribe(false);
  }
}

TEST_F(MilvusStoreTest, IndexFailureRules) {
  auto s = Connected();
  fake_->SetFailIndex(true);
  LogCapture logs;
  Status st = s->EnsureCollections(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "milvus indexes/create: index create failed");
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.index_failed"));
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.ensure_memory_records_failed"));
  // The episodic and cognition collections are ensured and loaded regardless.
  EXPECT_TRUE(s->CollectionReady(kEpisodicCollection));
  EXPECT_TRUE(fake_->Loaded(kEpisodicCollection));
  EXPECT_TRUE(s->CollectionReady(kCognitionCollection));
  EXPECT_FALSE(s->CollectionReady(kMemoryRecordsCollection));
  EXPECT_FALSE(s->EnsureApplicationCollection(ctx_));

  fake_->SetFailIndex(false);
  fake_->ClearRequests();
  ASSERT_TRUE(s->EnsureCollections(ctx_));
  for (const auto& r : fake_->Requests()) EXPECT_EQ(r.body["collectionName"], kMemoryRecordsCollection);
  EXPECT_TRUE(s->CollectionReady(kMemoryRecordsCollection));

  // An index reported "Failed", or one that never finishes, fails the wait.
  MilvusConnectConfig cfg = Config();
  cfg.index_wait = std::chrono::milliseconds(30);
  for (int never : {0, 1}) {
    fake_->SetIndexStateFailed(never == 0);
    fake_->SetIndexNeverDone(never == 1);
    auto t = Store(cfg);
    ASSERT_TRUE(t->Connect(ctx_));
    Status app = t->EnsureApplicationCollection(ctx_);
    ASSERT_FALSE(app);
    std::string want = never ? "not built within" : "mavrel_applications.application_vector failed";
    std::string got = app.error().message();
    EXPECT_THAT(got, HasSubstr(want));
  }
}

TEST_F(MilvusStoreTest, NotConnectedOperations) {
  auto s = Store(Config());
  std::string nc = "milvus not connected";
  EXPECT_EQ(s->EnsureCollections(ctx_).error().message(), nc);
  EXPECT_EQ(s->EnsureApplicationCollection(ctx_).error().message(), nc);
  EXPECT_EQ(s->Upsert(ctx_, kEpisodicCollection, {{{"memory_id", "a"}}}).error().message(), nc);
  EXPECT_EQ(s->Upsert(ctx_, kEpisodicCollection, {}).error().message(), nc);
  EXPECT_EQ(s->Search(ctx_, kEpisodicCollection, {1, 0, 0, 0}, 3, "memory_vector", "", {})
                .error()
                .message(),
            nc);
  EXPECT_EQ(s->Reset(ctx_).error().message(), nc);
  EXPECT_TRUE(s->Delete(ctx_, kEpisodicCollection, "memory_id", {"a"}));
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(MilvusStoreTest, UpsertConvertsRowsToColumns) {
  std::string bad_utf8 = "ok\xff\xfe text";
  std::vector<VectorRow> rows = {
      {{"memory_id", std::string("m1")},
       {"user_id", std::string("u1")},
       {"user_name", std::string("Ann")},
       {"created_timestamp", int64_t{1700000000}},
       {"event_timestamp", int64_t{1700000001}},
       {"importance_score", 0.1},  // 64-bit: narrowed
       {"content", bad_utf8},
       {"memory_vector", std::vector<float>{}},  // empty first vector: the store's dimension
       {"user_name_vector", std::vector<float>{0, 1, 0, 0}},
       {"ignored_list", std::vector<double>{1, 2}}},
      {{"memory_id", std::string("m2")},
       {"user_id", std::string("u1")},
       {"user_name", std::string("Ann")},
       {"created_timestamp", int64_t{1}},
       {"event_timestamp", int64_t{2}},
       {"importance_score", 0.5},
       {"content", std::string("second")},
       {"memory_vector", std::vector<float>{1, 0, 0, 0}},
       {"user_name_vector", std::vector<float>{0, 1, 0, 0}}},
  };
  auto cols = MilvusVectorStore::RowsToColumns(rows, kDim);
  ASSERT_FALSE(cols.empty());
  EXPECT_EQ(cols[0].name, "memory_id");
  ASSERT_EQ(cols.size(), 9u);  // the list of doubles is not sent
  for (const auto& c : cols) {
    if (c.name == "memory_vector") {
      EXPECT_EQ(c.dim, kDim);
    }
    if (c.name == "content") {
      EXPECT_EQ(c.texts[0], "ok text");
    }
    if (c.name == "importance_score") {
      EXPECT_EQ(c.kind, MilvusColumn::Kind::kFloat);
    }
  }

  // Against the server: the empty vector makes the server refuse (its dim is checked).
  auto s = Connected();
  ASSERT_TRUE(s->EnsureCollections(ctx_));
  fake_->ClearRequests();
  ASSERT_TRUE(s->Upsert(ctx_, kEpisodicCollection, {}));
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_FALSE(s->Upsert(ctx_, kEpisodicCollection, rows));
  rows[0]["memory_vector"] = std::vector<float>{0.1f, 0, 0, 0};
  rows[0].erase("ignored_list");
  ASSERT_TRUE(s->Upsert(ctx_, kEpisodicCollection, rows));
  auto stored = fake_->Rows(kEpisodicCollection);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["content"], "ok text");
  EXPECT_EQ(stored[0]["created_timestamp"], 1700000000);
  // Floats travel in their shortest 32-bit form.
  std::string body = fake_->RequestsTo("entities/upsert").back().body.dump();
  EXPECT_THAT(body, HasSubstr("\"importance_score\":0.1,"));
  EXPECT_THAT(body, HasSubstr("\"memory_vector\":[0.1,0,0,0]"));

  // Upsert replaces by key; unequal columns are refused by the client.
  rows[1]["content"] = std::string("replaced");
  ASSERT_TRUE(s->Upsert(ctx_, kEpisodicCollection, {rows[1]}));
  EXPECT_EQ(fake_->Rows(kEpisodicCollection)[1]["content"], "replaced");
  rows[1]["created_timestamp"] = 3.0;  // a double where the first row had an integer
  Status unequal = s->Upsert(ctx_, kEpisodicCollection, rows);
  ASSERT_FALSE(unequal);
  EXPECT_THAT(unequal.error().message(), HasSubstr("column created_timestamp has 1 values"));

  // Texts arrive as they were, whether they need escapes or not.
  const std::string texts[] = {"plain words 123", "a \"quote\" and a \\ slash", "tab\there\nnewline",
                               "<b>&amp;</b>", "中文 text", "line\u2028sep", "", "del\x7f"};
  int key = 10;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    VectorRow row = rows[1];
    row["memory_id"] = "m" + std::to_string(key++);
    row["content"] = text;
    row["user_name"] = text;
    ASSERT_TRUE(s->Upsert(ctx_, kEpisodicCollection, {row}));
    const nlohmann::json sent = fake_->RequestsTo("entities/upsert").back().body["data"][0];
    EXPECT_EQ(sent["content"], text);
    EXPECT_EQ(sent["user_name"], text);
  }
}

TEST_F(MilvusStoreTest, SearchAsksTheServerAndReadsHits) {
  auto s = Connected();
  ASSERT_TRUE(s->EnsureCollections(ctx_));
  std::vector<VectorRow> rows;
  for (int i = 0; i < 7; ++i) {
    rows.push_back({{"node_id", "n" + std::to_string(i)},
                    {"node_type", std::string(i % 2 ? "odd" : "even")},
                    {"title", "title " + std::to_string(i)},
                    {"event_timestamp", int64_t{100 + i}},
                    {"node_vector", std::vector<float>{1, static_cast<float>(i), 0, 0}},
                    {"title_vector", std::vector<float>{0, 0, 1, 0}}});
  }
  ASSERT_TRUE(s->Upsert(ctx_, kCognitionCollection, rows));
  fake_->ClearRequests();
  auto hits = s->Search(ctx_, kCognitionCollection, {1, 0, 0, 0}, 0, "node_vector", "",
                        {"title", "event_timestamp", "not_there"});
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 5u);
  EXPECT_EQ((*hits)[0].id, "n0");
  EXPECT_NEAR((*hits)[0].distance, 1.0, 1e-6);
  EXPECT_EQ(std::get<std::string>((*hits)[1].fields.at("title")), "title 1");
  EXPECT_EQ(std::get<int64_t>((*hits)[1].fields.at("event_timestamp")), 101);
  EXPECT_FALSE((*hits)[0].fields.contains("not_there"));
  json req = fake_->RequestsTo("entities/search").at(0).body;
  EXPECT_EQ(req["limit"], 5);
  EXPECT_EQ(req["annsField"], "node_vector");
  EXPECT_EQ(req["searchParams"], (json{{"metricType", "COSINE"}, {"params", {{"nprobe", 16}}}}));
  EXPECT_EQ(req["data"], json::array({json::array({1.0, 0.0, 0.0, 0.0})}));

  auto odd = s->Search(ctx_, kCognitionCollection, {1, 0, 0, 0}, 10, "node_vector",
                       "node_type == \"odd\"", {});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->size(), 3u);

  // An integer key comes back as its decimal text.
  ASSERT_TRUE(fake_->AddCollection(
      "ints", {{"fields",
                {{{"fieldName", "id"}, {"dataType", "Int64"}, {"isPrimary", true}},
                 {{"fieldName", "v"}, {"dataType", "FloatVector"}, {"elementTypeParams", {{"dim", 4}}}}}}}));
  fake_->PutRows("ints", {{{"id", -42}, {"v", {1, 0, 0, 0}}}});
  auto ints = s->Search(ctx_, "ints", {1, 0, 0, 0}, 3, "v", "", {});
  ASSERT_TRUE(ints);
  ASSERT_EQ(ints->size(), 1u);
  EXPECT_EQ((*ints)[0].id, "-42");

  LogCapture logs;
  EXPECT_FALSE(s->Search(ctx_, "missing", {1, 0, 0, 0}, 3, "v", "", {}));
  EXPECT_THAT(logs.Text(), HasSubstr("milvus.search_error"));
}

TEST_F(MilvusStoreTest, DeleteQuotesIds) {
  auto s = Connected();
  ASSERT_TRUE(s->EnsureApplicationCollection(ctx_));
  std::vector<VectorRow> rows;
  for (std::string id : {"plain", "with \"quote\"", "back\\slash"}) {
    rows.push_back({{"application_id", id}, {"search_text", std::string("t")},
                    {"application_vector", std::vector<float>{1, 0, 0, 0}}});
  }
  ASSERT_TRUE(s->Upsert(ctx_, kApplicationsCollection, rows));
  fake_->ClearRequests();
  ASSERT_TRUE(s->Delete(ctx_, kApplicationsCollection, "application_id", {}));
  EXPECT_TRUE(fake_->Requests().empty());
  ASSERT_TRUE(s->Delete(ctx_, kApplicationsCollection, "application_id",
                        {"with \"quote\"", "back\\slash"}));
  EXPECT_EQ(fake_->RequestsTo("entities/delete").at(0).body["filter"],
            "application_id in [\"with \\\"quote\\\"\",\"back\\\\slash\"]");
  auto left = fake_->Rows(kApplicationsCollection);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["application_id"], "plain");
}

TEST_F(MilvusStoreTest, ResetDropsMemoryCollectionsAndSparesApplications) {
  auto s = Connected();
  ASSERT_TRUE(s->EnsureCollections(ctx_));
  ASSERT_TRUE(s->EnsureApplicationCollection(ctx_));
  VectorRow app = {{"application_id", std::string("a")}, {"search_text", std::string("t")},
                   {"application_vector", std::vector<float>{1, 0, 0, 0}}};
  ASSERT_TRUE(s->Upsert(ctx_, kApplicationsCollection, {app}));
  fake_->PutRows(kEpisodicCollection, {{{"memory_id", "m"}}});
  ASSERT_TRUE(s->Reset(ctx_));
  EXPECT_EQ(fake_->RowCount(kEpisodicCollection), 0u);
  EXPECT_TRUE(fake_->HasCollection(kMemoryRecordsCollection));
  EXPECT_EQ(fake_->RowCount(kApplicationsCollection), 1u);
  for (const auto& r : fake_->RequestsTo("collections/drop")) {
    EXPECT_NE(r.body["collectionName"], kApplicationsCollection);
  }
  EXPECT_TRUE(s->Changed(kMemoryRecordsCollection));
}

TEST_F(MilvusStoreTest, WireCarriesCredentialsAndDatabase) {
  struct Case {
    std::string user, password, api_key, db;
    std::string want_auth;
  } cases[] = {
      {"", "", "key-1", "", "Bearer key-1"},
      {"root", "pw", "key-2", "db1", "Bearer key-2"},
      {"root", "pw", "", "db1", "Bearer root:pw"},
  };
  for (const Case& c : cases) {
    fake_->SetToken(c.want_auth.substr(7));
    fake_->SetDbName(c.db);
    MilvusConnectConfig cfg = Config();
    cfg.username = c.user;
    cfg.password = c.password;
    cfg.api_key = c.api_key;
    cfg.db_name = c.db;
    auto s = Store(cfg);
    ASSERT_TRUE(s->Connect(ctx_));
    fake_->ClearRequests();
    ASSERT_TRUE(s->EnsureApplicationCollection(ctx_)) << c.want_auth;
    auto r = fake_->Requests().at(0);
    EXPECT_EQ(r.headers.GetOr("Authorization"), c.want_auth);
    EXPECT_EQ(r.headers.GetOr("Accept-Type-Allow-Int64"), "true");
    EXPECT_EQ(r.body.contains("dbName"), !c.db.empty());
    ASSERT_TRUE(fake_->AddCollection(kApplicationsCollection, {{"fields", fake_->Schema(kApplicationsCollection)}}));
  }
  // A wrong key: the server's message, and no secret in it.
  fake_->SetToken("other");
  MilvusConnectConfig cfg = Config();
  cfg.api_key = "secret-key";
  cfg.db_name = "db1";
  auto s = Store(cfg);
  ASSERT_TRUE(s->Connect(ctx_));
  Status st = s->EnsureApplicationCollection(ctx_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("user hasn't authenticated"));
  EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("secret-key")));
}

TEST_F(MilvusStoreTest, StalledOrRefusedServerEndsTheCall) {
  MilvusConnectConfig cfg = Config();
  cfg.first_byte_timeout = std::chrono::milliseconds(200);
  auto s = Store(cfg);
  ASSERT_TRUE(s->Connect(ctx_));
  fake_->SetStall(true);
  Status st = s->EnsureApplicationCollection(ctx_);
  fake_->SetStall(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(HttpErrorKindOf(st.error()), HttpErrorKind::kFirstByteTimeout) << st.error().message();

  fake_->RefuseConnections();
  st = s->EnsureApplicationCollection(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(HttpErrorKindOf(st.error()), HttpErrorKind::kConnectFailed) << st.error().message();
}

// A server whose answers hold members of unexpected types: the client reads them as absent
// and reports errors; it never throws.
TEST(MilvusClientAnswers, MembersOfAnotherTypeReadAsAbsent) {
  std::string answer;
  HttpRouter router;
  router.SetNotFound([&answer](ServerRequest&, ServerResponse& resp) {
    resp.status = 200;
    resp.headers.Set("Content-Type", "application/json");
    resp.body = answer;
  });
  auto server = HttpServer::New({.host = "127.0.0.1", .port = 0}, router.Handler());
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->Start());
  auto client = OpenMilvusRESTClient(Context::Background(), {.uri = (*server)->URL()});
  ASSERT_TRUE(client) << client.error().message();

  answer = R"({"code":0,"data":{"has":"yes"}})";
  auto has = (*client)->HasCollection(Context::Background(), "c");
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);

  answer = R"({"code":0,"data":{"fields":[{"name":5,"type":[],"params":[{"key":1,"value":2},3]}]}})";
  auto fields = (*client)->DescribeCollection(Context::Background(), "c");
  ASSERT_TRUE(fields) << fields.error().message();
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].name, "");
  EXPECT_EQ((*fields)[0].data_type, "");

  answer = R"({"code":3,"message":{"text":"no"}})";
  auto refused = (*client)->HasCollection(Context::Background(), "c");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "milvus collections/has: error code 3");
  (*server)->Stop(std::chrono::seconds(1));
}

}  // namespace
}  // namespace mavrel::vectorstore
