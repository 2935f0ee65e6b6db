/*
 * Exercises DeleteChain against a real temporary database, once per available engine. The fixture
 * builds a chain manager with its own cache and simulated clock, fills chains with dependent rows,
 * and counts those rows per table before and after a delete. The tests cover refusals, a full
 * delete beside an untouched neighbour, a chain without dependent rows, and a failure forced at
 * each step by a database trigger. Comparing whole footprints lets one check cover the chain row
 * and its dependent tables together.
 */
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/json.h"
#include "src/context/chain_store.h"
#include "src/db/testing.h"
#include "src/models/llm.h"
#include "src/models/memory.h"
#include "src/models/persona.h"
#include "src/models/record.h"
#include "src/models/routing.h"

namespace mavrel::context {
namespace {

using models::Value;

// How many rows of each dependent table refer to one chain.
using Footprint = std::map<std::string, int64_t>;

// Each test gets a fresh database, cache, manager and main chain from SetUp; the parameter selects
// the engine.
class ChainDeletionTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    database_ = db::testing::OpenTemp(GetParam());
    ASSERT_NE(database_, nullptr);
    cache_ = NewInProcessNodeCache();
    manager_ = NewChainManager(database_.get(), cache_, &clock_);
    main_ = NewChain(std::nullopt, true);
  }

  models::Chain NewChain(std::optional<std::string> parent, bool is_main = false) {
    // Moves the simulated clock on, so no two chains are created at the same instant.
    clock_.Advance(std::chrono::seconds(1));
    auto chain = manager_->CreateChain(ctx_, {std::move(parent), is_main, ""});
    // A non-fatal check, since ASSERT macros cannot be used in a function that returns a value. On
    // failure the caller gets an empty chain.
    EXPECT_TRUE(chain) << chain.error().message();
    return chain ? *chain : models::Chain{};
  }

  // Writes the row directly, bypassing the manager. A failed ASSERT leaves only this helper; the
  // calling test carries on.
  template <typename R>
  void Insert(R row) {
    auto st = database_->With([&](soci::session& s) { return models::Insert(s, row, &clock_); });
    ASSERT_TRUE(st) << st.error().message();
  }

  // Gives the chain rows in every table that refers to it: `n` of each kind.
  void Populate(const std::string& chain_id, int n) {
    for (int i = 0; i < n; ++i) {
      // Nodes are appended through the manager rather than inserted, so they take the same path as
      // in real use.
      AppendNodeRequest req;
      req.chain_id = chain_id;
      req.node_type = "thinking";
      ASSERT_TRUE(manager_->AppendNode(ctx_, req));

      models::LLMCallLog log;
      log.purpose = "chat";
      log.chain_id = chain_id;
      Insert(log);

      models::SensoryBufferEntry entry;
      entry.chain_id = chain_id;
      // Keys differ within a chain: k0, k1 and so on.
      entry.key = "k" + std::to_string(i);
      entry.content = "c";
      Insert(entry);

      models::EpisodicMemoryRecord memory;
      memory.content = "remembered";
      memory.source_chain_id = chain_id;
      Insert(memory);

      models::CognitiveNode cognition;
      cognition.node_type = "concept";
      cognition.source_chain_id = chain_id;
      Insert(cognition);

      models::PersonaVersion persona;
      persona.name = "Ada";
      persona.traits = persona.speaking_style = persona.values = "x";
      persona.changed_by = "test";
      persona.source_chain_id = chain_id;
      Insert(persona);

      models::RoutingEntry route;
      // Holds both the chain id and the index, so neither a second round nor a second chain
      // repeats a key.
      route.key = "telegram:" + chain_id + ":" + std::to_string(i);
      route.chain_id = chain_id;
      Insert(route);
    }
    // Written once, outside the loop: Populate(id, 2) gives two rows of the other kinds but a
    // single learning state.
    models::MemoryLearningState state;
    state.chain_id = chain_id;
    state.last_learned_sequence = n;
    Insert(state);
  }

  // The chain's own row is counted too, under its id, so a footprint also shows whether the chain
  // exists.
  Footprint Of(const std::string& chain_id) {
    Footprint f;
    auto st = database_->With([&](soci::session& s) -> Status {
      auto count = [&](const models::Table& t, const char* column) -> Status {
        models::Query q;
        q.where = models::QuoteIdent(column) + " = ?";
        q.args = {Value{chain_id}};
        // Results are keyed by table name, which lets two footprints be compared as whole maps.
        MAVREL_ASSIGN_OR_RETURN(f[t.name()], models::CountRows(s, t, q));
        return OK();
      };
      MAVREL_RETURN_IF_ERROR(count(models::Chain::Schema().table(), "id"));
      MAVREL_RETURN_IF_ERROR(count(models::ChainNode::Schema().table(), "chain_id"));
      MAVREL_RETURN_IF_ERROR(count(models::LLMCallLog::Schema().table(), "chain_id"));
      MAVREL_RETURN_IF_ERROR(count(models::MemoryLearningState::Schema().table(), "chain_id"));
      MAVREL_RETURN_IF_ERROR(count(models::SensoryBufferEntry::Schema().table(), "chain_id"));
      MAVREL_RETURN_IF_ERROR(count(models::RoutingEntry::Schema().table(), "chain_id"));
      MAVREL_RETURN_IF_ERROR(count(models::EpisodicMemoryRecord::Schema().table(), "source_chain_id"));
      MAVREL_RETURN_IF_ERROR(count(models::CognitiveNode::Schema().table(), "source_chain_id"));
      MAVREL_RETURN_IF_ERROR(count(models::PersonaVersion::Schema().table(), "source_chain_id"));
      return OK();
    });
    EXPECT_TRUE(st) << st.error().message();
    return f;
  }

  int64_t Total(const models::Table& t) {
    // Starts at -1, a value no count can have, so a failed query cannot pass for an empty table.
    int64_t n = -1;
    auto st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(n, models::CountRows(s, t, {}));
      return OK();
    });
    EXPECT_TRUE(st) << st.error().message();
    return n;
  }

  void Exec(const std::string& sql) {
    auto st = database_->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, sql));
      (void)n;
      return OK();
    });
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }

  // Makes every `event` ("UPDATE" or "DELETE") on `table` fail inside the database.
  void InjectFailure(const std::string& table, const std::string& event) {
    // PostgreSQL triggers must call a function, and OR REPLACE lets it be created again for each
    // case. SQLite takes the body inline. Both triggers fire per row, so a statement that matches
    // no rows would not fail.
    if (GetParam() == db::Engine::kPostgres) {
      Exec("CREATE OR REPLACE FUNCTION inject_failure() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE EXCEPTION 'injected failure'; END $$");
      Exec("CREATE TRIGGER inject BEFORE " + event + " ON " + table +
           " FOR EACH ROW EXECUTE FUNCTION inject_failure()");
    } else {
      Exec("CREATE TRIGGER inject BEFORE " + event + " ON " + table +
           " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }
  }
  void RemoveFailure(const std::string& table) {
    // PostgreSQL trigger names belong to a table and need ON; SQLite trigger names stand alone.
    // The name is reused, so the trigger has to go before the next one is injected.
    Exec(GetParam() == db::Engine::kPostgres ? "DROP TRIGGER inject ON " + table
                                             : std::string("DROP TRIGGER inject"));
  }

  const Context ctx_ = Context::Background();
  // The manager holds raw pointers to the clock and the database. Members are destroyed in reverse
  // order, so both must stay declared above manager_ to outlive it.
  SimulatedClock clock_;
  std::unique_ptr<db::Database> database_;
  std::shared_ptr<NodeCache> cache_;
  std::unique_ptr<ChainManager> manager_;
  models::Chain main_;
};

TEST_P(ChainDeletionTest, RefusalsChangeNothing) {
  const models::Chain parent = NewChain(main_.id);
  // Two children under the parent give the 2 in the expected message; the later chain under main_
  // must not be counted.
  NewChain(parent.id);
  NewChain(parent.id);
  NewChain(main_.id);
  Populate(parent.id, 1);
  const Footprint before = Of(parent.id);

  struct Case {
    std::string id;
    const Error* want;
    std::string text;
  };
  // The first id is well formed but unknown, while the second fails to parse; both must end in the
  // same error.
  const Case cases[] = {
      {"5b0e3a55-0000-4000-8000-00000000dead", &kChainNotFound, "chain not found"},
      {"not a uuid", &kChainNotFound, "chain not found"},
      {main_.id, &kMainChainCannotBeDeleted, "main chain cannot be deleted"},  // has children
      {parent.id, &kChainHasChildren, "chain has child chains: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = manager_->DeleteChain(ctx_, c.id);
    ASSERT_FALSE(r);
    // Checks the error's identity as well as its text, because callers match on the former.
    EXPECT_TRUE(Is(r.error(), *c.want));
    EXPECT_EQ(r.error().message(), c.text);
  }
  EXPECT_EQ(Of(parent.id), before);
  EXPECT_TRUE(manager_->GetChain(ctx_, main_.id));
}

TEST_P(ChainDeletionTest, DeletesOwnRowsDetachesLearnedOnesAndCountsEach) {
  const models::Chain doomed = NewChain(main_.id);
  const models::Chain other = NewChain(main_.id);
  Populate(doomed.id, 2);
  Populate(other.id, 1);
  const Footprint other_before = Of(other.id);
  // Reads through the manager first to fill the cache; otherwise the later check that the entry is
  // gone would prove nothing.
  ASSERT_TRUE(manager_->GetVisibleNodes(ctx_, doomed.id, 0, 10000));
  ASSERT_TRUE(cache_->GetVisibleNodes(ctx_, doomed.id, 0, 0)->loaded);

  auto r = manager_->DeleteChain(ctx_, doomed.id);
  ASSERT_TRUE(r) << r.error().message();
  // Compares the serialised text, which pins key names and order along with the counts. Two rounds
  // of Populate give 2 everywhere except the single learning state.
  EXPECT_EQ(mavrel::json::Marshal(DeleteChainResultToJSON(*r)),
            R"({"nodes_deleted":2,"llm_logs_deleted":2,"learning_states_deleted":1,)"
            R"("sensory_entries_deleted":2,"routes_deleted":2,"episodic_memories_detached":2,)"
            R"("cognitive_nodes_detached":2,"persona_versions_detached":2})");

  // Detached rows count as 0 here as well, since they no longer name the chain.
  for (const auto& [table, n] : Of(doomed.id)) EXPECT_EQ(n, 0) << table;
  EXPECT_EQ(Of(other.id), other_before);
  // What was learned stays, without its source.
  EXPECT_EQ(Total(models::EpisodicMemoryRecord::Schema().table()), 3);
  // Three is the two rows learned from the deleted chain plus one from the other.
  EXPECT_EQ(Total(models::CognitiveNode::Schema().table()), 3);
  EXPECT_EQ(Total(models::PersonaVersion::Schema().table()), 3);
  EXPECT_FALSE(cache_->GetVisibleNodes(ctx_, doomed.id, 0, 0)->loaded);
  auto gone = manager_->GetChain(ctx_, doomed.id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), db::kRecordNotFound));
}

TEST_P(ChainDeletionTest, AChainThatOwnsNothingGivesZeroCounts) {
  const models::Chain bare = NewChain(main_.id);
  auto r = manager_->DeleteChain(ctx_, bare.id);
  ASSERT_TRUE(r) << r.error().message();
  // The deleted chain row itself has no counter, so all fields stay zero.
  EXPECT_EQ(*r, DeleteChainResult{});
  EXPECT_FALSE(manager_->GetChain(ctx_, bare.id));
}

TEST_P(ChainDeletionTest, AFailureAtAnyStepRollsEverythingBack) {
  const models::Chain doomed = NewChain(main_.id);
  Populate(doomed.id, 1);
  const Footprint before = Of(doomed.id);
  // Every table needs at least one row, or the per-row trigger would not fire and the delete would
  // succeed.
  for (const auto& [table, n] : before) ASSERT_GT(n, 0) << table;

  struct Case {
    const char* table;
    const char* event;
    const char* prefix;
  };
  // Listed in the order DeleteChain runs its steps, so each later case has more finished work to
  // roll back. The prefix is the step name followed by the separator.
  const Case cases[] = {
      {"episodic_memories", "UPDATE", "detach episodic memories: "},
      {"cognitive_nodes", "UPDATE", "detach cognitive nodes: "},
      {"persona_versions", "UPDATE", "detach persona versions: "},
      {"llm_call_logs", "DELETE", "delete llm logs: "},
      {"memory_learning_state", "DELETE", "delete learning state: "},
      {"sensory_buffer", "DELETE", "delete sensory entries: "},
      {"perception_routes", "DELETE", "delete routing entries: "},
      {"chain_nodes", "DELETE", "delete chain nodes: "},
      {"chains", "DELETE", "delete chain: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    InjectFailure(c.table, c.event);
    auto r = manager_->DeleteChain(ctx_, doomed.id);
    // Removed before the assertions, so that a fatal one cannot leave the trigger behind.
    RemoveFailure(c.table);
    ASSERT_FALSE(r);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find("injected failure"), std::string::npos);
    EXPECT_EQ(Of(doomed.id), before);
  }
  // With no trigger left, the same chain can be deleted, so the earlier failures were due to the
  // injection alone.
  ASSERT_TRUE(manager_->DeleteChain(ctx_, doomed.id));
}

// Runs every test once per engine and puts the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ChainDeletionTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::context
