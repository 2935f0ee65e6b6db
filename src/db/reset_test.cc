/*
 * Checks reset and seeding against real databases, once per available engine, and then the JSON
 * keys and the advisory lock on their own. The fixture opens a fresh database for each test, fills
 * tables through the model descriptions and counts rows afterwards. Failures are provoked by
 * dropping a table, so that the next statement on it goes wrong. The lock test needs a PostgreSQL
 * server and takes no part in the engine parameter.
 */
#include "src/db/reset.h"

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "src/db/testing.h"
#include "src/models/application.h"
#include "src/models/config_entry.h"
#include "src/models/llm.h"
#include "src/models/memory.h"
#include "src/models/plugin.h"
#include "src/models/routing.h"
#include "src/models/tables.h"

namespace mavrel::db {
namespace {

// The parameter is the engine. Each test has its own database, so dropping a table in one cannot
// disturb another.
class ResetTest : public ::testing::TestWithParam<Engine> {
 protected:
  // OpenTemp has already recorded the cause when it returns null. The fatal assertion here keeps
  // the test body from running with a null db_.
  void SetUp() override {
    db_ = testing::OpenTemp(GetParam());
    ASSERT_NE(db_, nullptr);
  }

  // Puts one row into every table.
  void FillAll() {
    // Rows are built from the column descriptions, so a table added to AllTables() is filled with
    // no change here.
    ASSERT_TRUE(db_->With([](soci::session& s) -> Status {
      for (const models::Table* t : models::AllTables()) {
        models::Row row = models::EmptyRow(*t);
        // Give every text key and not-null column a value the engines accept.
        for (size_t i = 0; i < t->columns().size(); ++i) {
          const models::Column& c = t->columns()[i];
          if (!c.stored) continue;
          if (c.type == models::ColumnType::kUuid && !c.optional) row[i] = models::NewUUID();
          // The text is the same on every call, so a table keyed by text must be emptied before
          // FillAll runs again, or the key would be a duplicate.
          if (c.type == models::ColumnType::kText && (c.primary_key || c.not_null)) row[i] = std::string("x");
          if (c.type == models::ColumnType::kJSON && c.not_null) row[i] = std::string("{}");
        }
        MAVREL_RETURN_IF_ERROR(models::InsertRow(s, *t, row));
      }
      return OK();
    }));
  }

  // Returns -1 when the count fails, which matches neither 0 nor 1 in the callers' checks. The
  // name must be one that FindTable knows, because its result is dereferenced at once.
  int64_t Rows(const std::string& table) {
    int64_t n = -1;
    EXPECT_TRUE(db_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(n, models::CountRows(s, *models::FindTable(table), {}));
      return OK();
    }));
    return n;
  }

  std::unique_ptr<Database> db_;
};

TEST_P(ResetTest, EachGroupEmptiesItsTablesOnly) {
  struct Case {
    const char* name;
    ResetTargets targets;
  } cases[] = {
      {"chains", {.chains = true}},   {"memory", {.memory = true}},   {"runtime", {.runtime = true}},
      {"persona", {.persona = true}}, {"config", {.config = true}},   {"models", {.models = true}},
      {"plugins", {.plugins = true}}, {"none", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves one row in each table outside its group. Without this step FillAll
    // would add a second row or repeat a key, and the expected count of 1 would be wrong.
    ASSERT_TRUE(db_->With([](soci::session& s) -> Status {
      for (const models::Table* t : models::AllTables()) {
        MAVREL_RETURN_IF_ERROR(models::DeleteRows(s, *t, {}));
      }
      return OK();
    }));
    FillAll();
    auto emptied = ResetTables(c.targets);
    ASSERT_TRUE(ResetPersistentState(Context::Background(), *db_, c.targets));
    for (const models::Table* t : models::AllTables()) {
      // The expectation comes from ResetTables itself, so this loop proves that the deletes match
      // the list, not that the list is right. For "none" the list is empty and each table must
      // keep its row.
      bool chosen = std::find(emptied.begin(), emptied.end(), t->name()) != emptied.end();
      EXPECT_EQ(Rows(t->name()), chosen ? 0 : 1) << t->name();
    }
  }
  // Every table but users, user_identities, application_states and application_index is in
  // some group.
  ResetTargets all{true, true, true, true, true, true, true};
  auto tables = ResetTables(all);
  std::set<std::string> covered(tables.begin(), tables.end());
  // The groups name 3 + 5 + 2 + 1 + 1 + 14 + 2 = 28 tables; sensory_buffer appears twice, so the
  // set holds 27.
  EXPECT_EQ(covered.size(), 27u);
  for (const char* kept : {"users", "user_identities", "application_states", "application_index"}) {
    EXPECT_FALSE(covered.count(kept)) << kept;
  }
}

TEST_P(ResetTest, OrderAndTheDoubleSensoryBuffer) {
  auto tables = ResetTables({.memory = true, .runtime = true});
  EXPECT_EQ(tables, (std::vector<std::string>{"episodic_memories", "cognitive_edges", "cognitive_nodes",
                                              "vector_sync_states", "sensory_buffer", "sensory_buffer",
                                              "perception_routes"}));
  // Declared before db, so it outlives the handle whose log callback writes into it.
  std::vector<std::string> deletes;
  testing::TempOptions opts;
  opts.log_statements = true;
  opts.log = [&](std::string_view, std::string_view, const LogAttrs& attrs) {
    for (auto& [k, v] : attrs) {
      // "DELETE FROM " is 12 characters long, so substr(12) leaves the bare table name.
      if (k == "sql" && v.starts_with("DELETE FROM ")) deletes.push_back(v.substr(12));
    }
  };
  // A second database, because the fixture's own was opened without statement logging. Its tables
  // can stay empty: the statements are compared, not the rows.
  auto db = testing::OpenTemp(GetParam(), opts);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(ResetPersistentState(Context::Background(), *db, {.memory = true, .runtime = true}));
  // Comparing whole lists checks the order and also that the repeated table is sent twice, seven
  // statements in all.
  EXPECT_EQ(deletes, tables);
}

// Drops one table and then a second, to see that the loop goes on and how one and two causes are
// reported.
TEST_P(ResetTest, AFailingTableDoesNotStopTheOthers) {
  FillAll();
  ASSERT_TRUE(db_->With([](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE cognitive_edges"));
    return OK();
  }));
  auto st = ResetPersistentState(Context::Background(), *db_, {.memory = true, .plugins = true});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("reset errors: cognitive_edges: ")) << st.error().message();
  // One failed table means no separator. This also relies on the engine's own message not
  // containing "; ".
  EXPECT_EQ(st.error().message().find("; "), std::string::npos);
  // episodic_memories comes before the dropped table and the others after it, the plugin tables
  // even in a later group, so zero rows everywhere shows that the loop went past the failure.
  for (const char* t : {"episodic_memories", "cognitive_nodes", "vector_sync_states", "sensory_buffer",
                        "plugin_storage", "plugin_states"}) {
    EXPECT_EQ(Rows(t), 0) << t;
  }
  // Two failures are joined in execution order.
  ASSERT_TRUE(db_->With([](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE plugin_states"));
    return OK();
  }));
  st = ResetPersistentState(Context::Background(), *db_, {.memory = true, .plugins = true});
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  // cognitive_edges is still missing, so this run has two causes. The separator directly before
  // the table name shows where the second begins.
  size_t sep = msg.find("; plugin_states: ");
  EXPECT_NE(sep, std::string::npos) << msg;
  EXPECT_TRUE(msg.starts_with("reset errors: cognitive_edges: ")) << msg;
}

// Covers the three states seeding can meet: an empty database, one already seeded, and one whose
// chains and personas were reset.
TEST_P(ResetTest, SeedCreatesOnceThenReads) {
  auto first = SeedDefaults(Context::Background(), *db_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->main_chain.is_main);
  EXPECT_EQ(first->main_chain.status, "active");
  EXPECT_EQ(first->main_chain.purpose, std::optional<std::string>("main"));
  EXPECT_FALSE(first->main_chain.parent_chain_id.has_value());
  EXPECT_EQ(first->main_chain.node_count, 0);
  const models::PersonaVersion& p = first->persona;
  EXPECT_EQ(p.name, "Mavrel");
  EXPECT_EQ(p.traits, "温暖、真诚、好奇、可靠的朋友");
  EXPECT_EQ(p.speaking_style, "自然、亲切、简明，像熟人聊天");
  EXPECT_EQ(p.values, "尊重用户、保护隐私、诚实、乐于助人");
  EXPECT_EQ(p.changed_by, "bootstrap");
  // SeedDefaults sets neither extra_traits nor profile; these values are visible because it reads
  // the new row back from the table.
  EXPECT_EQ(p.extra_traits, "{}");
  EXPECT_EQ(p.profile, "{}");
  EXPECT_FALSE(p.change_reason || p.source_chain_id || p.source_tool_call_id || p.supersedes_persona_id);
  EXPECT_NE(p.created_at, models::Time{});

  auto second = SeedDefaults(Context::Background(), *db_);
  ASSERT_TRUE(second);
  // Equal ids and a single row in each table show that the second call took the lookup path and
  // inserted nothing.
  EXPECT_EQ(second->main_chain.id, first->main_chain.id);
  EXPECT_EQ(second->persona.id, first->persona.id);
  EXPECT_EQ(Rows("chains"), 1);
  EXPECT_EQ(Rows("persona_versions"), 1);
  EXPECT_EQ(Rows("mavrel_config"), 0);
  EXPECT_EQ(Rows("llm_purpose_routes"), 0);

  // After a reset of chains and persona the seed makes new rows.
  ASSERT_TRUE(ResetPersistentState(Context::Background(), *db_, {.chains = true, .persona = true}));
  auto third = SeedDefaults(Context::Background(), *db_);
  ASSERT_TRUE(third);
  EXPECT_NE(third->main_chain.id, first->main_chain.id);
}

// The newer row is inserted first, so choosing by insertion order would give "old". The timestamps
// lie 100 seconds apart, and the later one must win.
TEST_P(ResetTest, SeedReturnsTheNewestPersona) {
  ASSERT_TRUE(db_->With([](soci::session& s) -> Status {
    models::PersonaVersion older{.name = "old", .traits = "t", .speaking_style = "s", .values = "v",
                                 .changed_by = "x", .created_at = models::Time(std::chrono::seconds(1700000000))};
    models::PersonaVersion newer{.name = "new", .traits = "t", .speaking_style = "s", .values = "v",
                                 .changed_by = "x", .created_at = models::Time(std::chrono::seconds(1700000100))};
    MAVREL_RETURN_IF_ERROR(models::Insert(s, newer));
    MAVREL_RETURN_IF_ERROR(models::Insert(s, older));
    return OK();
  }));
  auto seeded = SeedDefaults(Context::Background(), *db_);
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->persona.name, "new");
  // Still two rows: any existing version, whoever made it, stops the bootstrap persona from being
  // inserted.
  EXPECT_EQ(Rows("persona_versions"), 2);
}

// Without its table the persona lookup fails with something other than "not found", so
// SeedDefaults returns that error after the chain has been copied out.
TEST_P(ResetTest, SeedErrorAfterTheChainStillGivesTheChain) {
  ASSERT_TRUE(db_->With([](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE persona_versions"));
    return OK();
  }));
  models::Chain chain;
  auto seeded = SeedDefaults(Context::Background(), *db_, &chain);
  ASSERT_FALSE(seeded);
  EXPECT_TRUE(chain.is_main);
  // A UUID in text form has 32 hex digits and 4 hyphens, so the caller received a real id and not
  // a default Chain.
  EXPECT_EQ(chain.id.size(), 36u);
}

// With no PostgreSQL URL and outside CI, Engines() gives SQLite alone and each TEST_P runs once.
INSTANTIATE_TEST_SUITE_P(Engines, ResetTest, ::testing::ValuesIn(testing::Engines()),
                         [](const auto& info) { return testing::EngineName(info); });

// "persona" holds a string and so stays false, and "other" matches no group and is ignored.
TEST(ResetTargets, JSONKeys) {
  auto t = ResetTargetsFromJSON(nlohmann::json::parse(
      R"({"chains":true,"memory":false,"runtime":true,"persona":"yes","config":true,"models":true,"plugins":true,"other":true})"));
  EXPECT_TRUE(t.chains);
  EXPECT_FALSE(t.memory);
  EXPECT_TRUE(t.runtime);
  EXPECT_FALSE(t.persona);
  EXPECT_TRUE(t.config && t.models && t.plugins);
  // nlohmann::json keeps object keys sorted, so the text is alphabetical and not in group order.
  EXPECT_EQ(ResetTargetsToJSON({.chains = true}).dump(),
            R"({"chains":true,"config":false,"memory":false,"models":false,"persona":false,"plugins":false,"runtime":false})");
}

TEST(AdvisoryLock, SecondHolderIsRefused) {
  const std::string url = testing::PostgresURL();
  if (url.empty()) {
    const char* ci = std::getenv("CI");
    // Under CI a missing server must show up as a failure; elsewhere the test is skipped.
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "MAVREL_TEST_PG_URL is not set";
    GTEST_SKIP() << "MAVREL_TEST_PG_URL is not set";
  }
  // A key of this test's own, so that parallel tests of the real lock are not disturbed.
  const std::string key = "advisory-lock-test-" + models::NewUUID();
  auto first = AcquireAdvisoryLock(url, key);
  ASSERT_TRUE(first) << first.error().message();
  auto second = AcquireAdvisoryLock(url, key);
  ASSERT_FALSE(second);
  // The exact error matters: a connection failure would also leave second empty.
  EXPECT_TRUE(Is(second.error(), kAdvisoryLockHeld));
  // Gives the lock up while the test still runs, so the third attempt must succeed.
  first->reset();
  auto third = AcquireAdvisoryLock(url, key);
  EXPECT_TRUE(third) << third.error().message();
  // A file path is no PostgreSQL URL, so no lock can be taken on it.
  EXPECT_FALSE(AcquireAdvisoryLock("/tmp/x.db"));
}

}  // namespace
}  // namespace mavrel::db
