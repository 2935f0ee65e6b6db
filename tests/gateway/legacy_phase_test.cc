// The start-up phase "llm" takes a seeded legacy model configuration over once: the whole
// runtime starts on a database that holds only the flat legacy tables' rows, and a second start
// changes nothing.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/app/application.h"
#include "src/config/bootstrap.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/llm/control_plane.h"
#include "src/logging/logging.h"
#include "src/models/llm.h"
#include "src/models/record.h"
#include "src/secret/cipher.h"
#include "src/secret/vault.h"

namespace mavrel {
namespace {

// Counts the "app.started" records of the process log.
class StartedSink {
 public:
  // The lambda holds `this`, so the sink must come out again before the object dies; the
  // destructor does that by setting a null sink. JSON is configured first because each record is
  // parsed as JSON.
  StartedSink() {
    logging::Configure("json", "INFO");
    logging::TEST_SetSink([this](std::string_view record) {
      // With exceptions turned off, a line that is not JSON comes back as a discarded value and is
      // skipped instead of throwing inside the logger.
      auto j = nlohmann::json::parse(record, nullptr, false);
      if (j.is_discarded() || j.value("msg", "") != "app.started") return;
      std::lock_guard<std::mutex> lock(mu_);
      ++started_;
      cv_.notify_all();
    });
  }
  ~StartedSink() { logging::TEST_SetSink(nullptr); }
  // The count is never reset, so n is the total over the sink's life: the first start waits for 1,
  // the second for 2. Returns false after 60 seconds.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return started_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
};

// Runs once per database engine. The fixture keeps its own handle on the database that Boot()
// names, so it can seed rows before a start and read them back after it.
class LegacyPhaseTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    // Process id plus clock ticks keep the directories of parallel or repeated runs apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("mavrel-legacy-phase-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_ / "data");
    if (GetParam() == db::Engine::kPostgres) {
      database_ = db::testing::OpenTemp(db::Engine::kPostgres);
      ASSERT_NE(database_, nullptr);
      url_ = db::testing::TempURL(*database_);
    } else {
      // A bare file name, resolved against dir_/data here; Boot() hands over the same name and
      // data directory, so both sides must change together to stay on one file.
      url_ = "mavrel.db";
      auto opened = db::Database::Open(
          {.url = db::SQLiteDSN(url_, (dir_ / "data").string()), .data_dir = ""});
      ASSERT_TRUE(opened) << opened.error().message();
      database_ = std::move(*opened);
      ASSERT_TRUE(database_->Migrate());
    }
  }
  void TearDown() override {
    // The handle is closed before its directory goes, since the SQLite file lies inside it. The
    // error_code overload keeps a failed removal from throwing.
    database_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  config::Bootstrap Boot() const {
    config::Bootstrap b = config::DefaultBootstrap();
    b.database_url = url_;
    b.data_dir = (dir_ / "data").string();
    b.log_format = "json";
    b.hooks_config = "";
    b.skills_dir = (dir_ / "skills").string();
    b.plugins_dir = (dir_ / "plugins").string();
  b.applications_dir = (dir_ / "applications" / "builtin").string();
  b.user_applications_dir = (dir_ / "applications" / "user").string();
    b.api_host = "127.0.0.1";  // no token: loopback only
    b.api_port = 0;            // any free port
    return b;
  }
  // Starts the application, waits for the nth start record in total, then cancels and joins. The
  // checks are EXPECT, not ASSERT: an early return would destroy a joinable thread and end the
  // process.
  void RunOnce(StartedSink& sink, int nth) {
    auto app = app::Application::New(Boot());
    auto [ctx, cancel] = WithCancel(Context::Background());
    Status result;
    // `result` is written on this thread and read only after join(), so it needs no lock.
    std::thread runner([&, c = ctx] { result = app->Run(c); });
    EXPECT_TRUE(sink.WaitFor(nth));
    cancel();
    runner.join();
    EXPECT_TRUE(result.has_value()) << result.error().message();
  }
  // The default order "1" sorts by the first column, and the indexed checks on `cms` rely on it. A
  // failed read is reported and yields an empty vector.
  template <typename R>
  std::vector<R> All(std::string order = "1") {
    std::vector<R> rows;
    EXPECT_TRUE(database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<R>(s, {.order_by = order}));
      return OK();
    }));
    return rows;
  }
  // Takes a mutable reference because the test reads the row's id after the insert. A failed
  // ASSERT leaves just this helper, not the calling test.
  template <typename R>
  void Put(R& row) {
    ASSERT_TRUE(database_->With([&](soci::session& s) { return models::Insert(s, row); }));
  }

  std::filesystem::path dir_;
  std::string url_;
  std::unique_ptr<db::Database> database_;
};

TEST_P(LegacyPhaseTest, SeededLegacyRowsMigrateOnceInThePhase) {
  auto record = [](std::string base, std::string key, std::string model) {
    models::ModelConfig r;
    r.provider = "openai";
    r.api_base = std::move(base);
    r.api_key = std::move(key);
    r.model_id = std::move(model);
    r.supports_tools = true;
    r.extra = "{}";
    return r;
  };
  // Nothing listens on port 1: whatever the runtime calls at start fails at once.
  models::ModelConfig a = record("http://127.0.0.1:1/v1", "sk-phase-a", "first");
  // Same address and key as `a`, another model: the two rows are to become one channel with two
  // models.
  models::ModelConfig b = record("http://127.0.0.1:1/v1", "sk-phase-a", "second");
  Put(a);
  Put(b);
  // b gets 9 and a gets 3. The larger number is to come first in the route, so the expected order
  // is b, a, the reverse of the channel models' order.
  for (auto [model, priority] : std::vector<std::pair<int64_t, int64_t>>{{b.id, 9}, {a.id, 3}}) {
    models::ModelAssignment as;
    as.purpose = "brain_thinking";
    as.model_config_id = model;
    as.priority = priority;
    as.enabled = true;
    Put(as);
  }

  StartedSink sink;
  RunOnce(sink, 1);
  auto channels = All<models::LLMChannel>();
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_NE(channels[0].name.find(" \u00b7 127.0.0.1 \u00b7 "), std::string::npos)
      << channels[0].name;
  auto cms = All<models::LLMChannelModel>();
  ASSERT_EQ(cms.size(), 2u);
  EXPECT_EQ(cms[0].legacy_model_config_id, a.id);
  EXPECT_EQ(cms[1].legacy_model_config_id, b.id);
  auto migrations = All<models::LLMMigration>();
  ASSERT_EQ(migrations.size(), 1u);
  EXPECT_EQ(migrations[0].key, llm::kLegacyMigrationKey);
  auto routes = All<models::LLMPurposeRoute>();
  int64_t brain_route = 0;
  for (const auto& r : routes) {
    if (r.purpose == "brain_thinking") brain_route = r.id;
  }
  ASSERT_NE(brain_route, 0);
  std::vector<int64_t> order;
  // Sorting by position within a route lets the filter below keep the candidates in sequence. A
  // candidate without a channel model shows up as 0 and fails the comparison.
  for (const auto& c : All<models::LLMRouteCandidate>("\"purpose_route_id\", \"position\"")) {
    if (c.purpose_route_id == brain_route) order.push_back(c.channel_model_id.value_or(0));
  }
  EXPECT_EQ(order, (std::vector<int64_t>{cms[1].id, cms[0].id}));  // by priority
  // The cipher is loaded from the data directory the application ran on, so the vault can read
  // what was stored during the start.
  auto cipher = secret::Cipher::LoadOrCreate((dir_ / "data").string());
  ASSERT_TRUE(cipher);
  secret::Vault vault(database_.get(), cipher->get());
  EXPECT_EQ(vault.Get(Context::Background(), channels[0].credential_ref).value_or(""),
            "sk-phase-a");
  // Both legacy rows now hold a reference to the channel's one vault entry in place of the plain
  // key.
  for (const auto& r : All<models::ModelConfig>()) {
    EXPECT_EQ(r.api_key, "secret:" + channels[0].credential_ref);
  }

  // A second start finds the marker and changes nothing.
  size_t candidates = All<models::LLMRouteCandidate>().size();
  RunOnce(sink, 2);
  EXPECT_EQ(All<models::LLMChannel>().size(), 1u);
  EXPECT_EQ(All<models::LLMChannelModel>().size(), 2u);
  EXPECT_EQ(All<models::LLMRouteCandidate>().size(), candidates);
  auto again = All<models::LLMMigration>();
  ASSERT_EQ(again.size(), 1u);
  // An equal timestamp shows that the marker row was kept, not written anew.
  EXPECT_EQ(again[0].applied_at, migrations[0].applied_at);
}

INSTANTIATE_TEST_SUITE_P(Engines, LegacyPhaseTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel
