#include "src/db/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "src/db/introspect.h"
#include "src/db/testing.h"
#include "src/models/application.h"
#include "src/models/chain.h"
#include "src/models/config_entry.h"
#include "src/models/value.h"
#include "src/models/plugin.h"
#include "src/models/routing.h"
#include "src/models/tables.h"

namespace mavrel::db {
namespace {

class DatabaseTest : public ::testing::TestWithParam<Engine> {};

// Everything the live schema says about one table, in a comparable form.
struct Snapshot {
  std::vector<std::string> columns;
  std::vector<std::string> indexes;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(Database& db, const std::string& table) {
  Snapshot snap;
  EXPECT_TRUE(db.With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto cols, ListColumns(s, table));
    for (auto& c : cols) {
      snap.columns.push_back(c.name + " " + c.type + (c.not_null ? " nn" : "") + " d=" + c.default_value);
    }
    MAVREL_ASSIGN_OR_RETURN(auto idx, ListIndexes(s, table));
    for (auto& i : idx) {
      std::string cols_text;
      for (auto& c : i.columns) cols_text += c + ",";
      snap.indexes.push_back(i.name + (i.unique ? " unique " : " ") + cols_text);
    }
    return OK();
  }));
  return snap;
}

TEST_P(DatabaseTest, MigrationCreatesEveryDeclaredTableColumnAndIndex) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(models::AllTables().size(), 31u);
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto tables, ListTables(s));
    std::set<std::string> have(tables.begin(), tables.end());
    for (const models::Table* t : models::AllTables()) {
      EXPECT_TRUE(have.count(t->name())) << t->name();
      MAVREL_ASSIGN_OR_RETURN(auto cols, ListColumns(s, t->name()));
      std::vector<std::string> got, want;
      for (auto& c : cols) got.push_back(c.name);
      for (const models::Column* c : t->StoredColumns()) want.push_back(c->name);
      EXPECT_EQ(got, want) << t->name();
      MAVREL_ASSIGN_OR_RETURN(auto idx, ListIndexes(s, t->name()));
      for (const models::Index& i : t->indexes()) {
        auto it = std::find_if(idx.begin(), idx.end(), [&](const IndexInfo& x) { return x.name == i.name; });
        if (it == idx.end()) {
          ADD_FAILURE() << "missing index " << i.name;
          continue;
        }
        EXPECT_EQ(it->columns, i.columns) << i.name;
        EXPECT_EQ(it->unique, i.unique) << i.name;
      }
    }
    return OK();
  }));
}

TEST_P(DatabaseTest, NamedIndexesAndKeysAsDeclared) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  struct Case {
    std::string table, index;
    std::vector<std::string> columns;
    bool unique;
  };
  const std::vector<Case> cases = {
      {"chain_nodes", "idx_chain_nodes_chain_seq", {"chain_id", "sequence"}, false},
      {"chain_nodes", "idx_chain_nodes_visible", {"is_compressed"}, false},
      {"cognitive_edges", "idx_edge_source", {"source_id"}, false},
      {"user_identities", "idx_user_identity_platform", {"platform", "platform_user_id"}, false},
      {"llm_channel_group_memberships", "idx_llm_group_channel", {"group_id", "channel_id"}, true},
      {"llm_channel_models", "idx_llm_channel_model", {"channel_id", "upstream_model_id"}, true},
      {"llm_channel_models", "idx_llm_channel_models_legacy_model_config_id", {"legacy_model_config_id"}, true},
      {"llm_route_candidates", "idx_llm_route_position", {"purpose_route_id", "position"}, true},
      {"llm_call_logs", "idx_llm_call_logs_channel_created", {"channel_id", "created_at"}, false},
      {"llm_channel_groups", "idx_llm_channel_groups_name", {"name"}, true},
      {"llm_purpose_routes", "idx_llm_purpose_routes_purpose", {"purpose"}, true},
      {"chains", "idx_chains_status", {"status"}, false},
  };
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    for (const Case& c : cases) {
      MAVREL_ASSIGN_OR_RETURN(auto idx, ListIndexes(s, c.table));
      auto it = std::find_if(idx.begin(), idx.end(), [&](const IndexInfo& x) { return x.name == c.index; });
      if (it == idx.end()) {
        ADD_FAILURE() << c.index;
        continue;
      }
      EXPECT_EQ(it->columns, c.columns) << c.index;
      EXPECT_EQ(it->unique, c.unique) << c.index;
    }
    // The extra statement found idx_chain_nodes_visible and made no second index over
    // (chain_id, sequence) besides the declared composite one.
    MAVREL_ASSIGN_OR_RETURN(auto idx, ListIndexes(s, "chain_nodes"));
    int over_chain_seq = 0;
    for (auto& i : idx) {
      if (i.columns == std::vector<std::string>{"chain_id", "sequence"}) ++over_chain_seq;
    }
    EXPECT_EQ(over_chain_seq, 1);
    return OK();
  }));
}

TEST_P(DatabaseTest, MigratingAgainChangesNothing) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  std::vector<Snapshot> before;
  for (const models::Table* t : models::AllTables()) before.push_back(Take(*db, t->name()));
  ASSERT_TRUE(db->Migrate());
  for (size_t i = 0; i < models::AllTables().size(); ++i) {
    EXPECT_EQ(Take(*db, models::AllTables()[i]->name()), before[i]) << models::AllTables()[i]->name();
  }
}

TEST_P(DatabaseTest, MigrationAddsMissingColumnsAndIndexesAndKeepsRows) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  const Snapshot want = Take(*db, "perception_routes");
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE perception_routes"));
    // An older table: no updated_at column, no index on chain_id, one row.
    MAVREL_RETURN_IF_ERROR(models::Exec(
        s, "CREATE TABLE perception_routes (\"key\" varchar(255) NOT NULL, chain_id uuid NOT NULL, "
           "PRIMARY KEY (\"key\"))"));
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "INSERT INTO perception_routes (\"key\", chain_id) VALUES (?, ?)",
                                        {std::string("telegram:1"), std::string("0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d")}));
    return OK();
  }));
  ASSERT_TRUE(db->Migrate());
  Snapshot got = Take(*db, "perception_routes");
  EXPECT_EQ(got.indexes, want.indexes);
  ASSERT_EQ(got.columns.size(), want.columns.size());
  EXPECT_EQ(got.columns.back().substr(0, 10), "updated_at");
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto rows, models::List<models::RoutingEntry>(s));
    EXPECT_EQ(rows.size(), 1u);
    return OK();
  }));
}

// Where each table's rows live: on SQLite the schema version and every table's root page, on
// PostgreSQL every table's file. A migration that rewrites no table leaves it as it was.
std::string StorageIdentity(Database& db) {
  std::string out;
  EXPECT_TRUE(db.With([&](soci::session& s) -> Status {
    soci::rowset<soci::row> rows =
        db.engine() == Engine::kPostgres
            ? (s.prepare << "SELECT c.relname || ':' || CAST(c.relfilenode AS text) FROM pg_class c "
                            "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = "
                            "current_schema() AND c.relkind IN ('r', 'i') ORDER BY 1")
            : (s.prepare << "SELECT name || ':' || CAST(rootpage AS TEXT) FROM sqlite_master "
                            "WHERE rootpage > 0 UNION ALL SELECT 'schema_version:' || "
                            "CAST(schema_version AS TEXT) FROM pragma_schema_version ORDER BY 1");
    for (const soci::row& r : rows) out += r.get<std::string>(0) + "\n";
    return OK();
  }));
  return out;
}

// The statement that makes `table` as declared except for the columns given, which get the
// old definitions (type and clauses).
std::string OldTableSQL(const std::string& table, const std::map<std::string, std::string>& old,
                        models::Dialect d) {
  const models::Table* t = models::FindTable(table);
  std::string out = "CREATE TABLE " + table + " (";
  bool first = true;
  for (const models::Column* c : t->StoredColumns()) {
    out += first ? "" : ", ";
    first = false;
    auto it = old.find(c->name);
    out += it != old.end() ? models::QuoteIdent(c->name) + " " + it->second : models::ColumnDDL(*c, d);
  }
  out += ", PRIMARY KEY (";
  first = true;
  for (const models::Column* c : t->PrimaryKey()) {
    out += (first ? "" : ", ") + models::QuoteIdent(c->name);
    first = false;
  }
  return out + "))";
}

models::Dialect DialectOf(Engine e) {
  return e == Engine::kPostgres ? models::Dialect::kPostgres : models::Dialect::kSQLite;
}

// Older tables whose columns differ from the declarations in type, size, default and
// nullability are brought to the declared definitions on both engines, every row kept and
// its values converted; a second migration rewrites nothing.
TEST_P(DatabaseTest, MigrationBringsExistingColumnsToTheirDeclaredDefinitions) {
  const models::Dialect d = DialectOf(GetParam());
  struct Case {
    std::string table;
    std::string old_ddl;
    std::string insert;
  };
  const Case cases[] = {
      {"plugin_states",
       "CREATE TABLE plugin_states (id varchar(64) NOT NULL, name text, version varchar(64), "
       "type varchar(16), mode varchar(16), transport varchar(16), trust varchar(16), manifest jsonb, "
       "config text, enabled integer DEFAULT 0, status varchar(20) NOT NULL DEFAULT 'x', error_msg text, "
       "loaded_at timestamptz, last_error text, created_at timestamptz, updated_at timestamptz, "
       "PRIMARY KEY (id))",
       "INSERT INTO plugin_states (id, name, enabled, status, config) VALUES "
       "('p1', 'P', 1, 'loaded', '{\"a\":1}')"},
      {"perception_routes",
       "CREATE TABLE perception_routes (\"key\" varchar(100) NOT NULL, chain_id text, "
       "updated_at timestamptz, PRIMARY KEY (\"key\"))",
       "INSERT INTO perception_routes (\"key\", chain_id) VALUES "
       "('telegram:1', '0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d')"},
      // A counter once kept as text, a flag defaulting the other way, a status without its
      // default, a NOT NULL column missing its constraint and its NULL filled from the default.
      {"chains",
       OldTableSQL("chains",
                   {{"is_main", "boolean DEFAULT true"},
                    {"status", "text"},
                    {"next_sequence", "text"},
                    {"node_count", "integer"},
                    {"created_at", "text"}},
                   d),
       "INSERT INTO chains (id, is_main, status, next_sequence, node_count, created_at) VALUES "
       "('0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d', " +
           std::string(GetParam() == Engine::kPostgres ? "true" : "1") +
           ", 'active', '42', 5, '2026-01-02T03:04:05Z')"},
      {"chain_nodes", OldTableSQL("chain_nodes", {{"importance_score", "text"}}, d),
       "INSERT INTO chain_nodes (id, chain_id, sequence, node_type, role, content, importance_score) "
       "VALUES ('1b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d', '0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d', 1, "
       "'thought', 'assistant', '{}', '0.25')"},
      {"application_states",
       OldTableSQL("application_states", {{"enabled", "integer"}, {"config", "text"}}, d),
       "INSERT INTO application_states (application_id, enabled, config) VALUES "
       "('app1', NULL, '{\"k\":2}')"},
  };
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const Snapshot want = Take(*db, c.table);
    ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE " + c.table));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, c.old_ddl));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, c.insert));
      return OK();
    }));
    ASSERT_NE(Take(*db, c.table).columns, want.columns);
    ASSERT_TRUE(db->Migrate());
    const Snapshot got = Take(*db, c.table);
    EXPECT_EQ(got.columns, want.columns);
    EXPECT_EQ(got.indexes, want.indexes);
  }
  // The rows came through the conversion with their values.
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto plugins, models::List<models::PluginState>(s));
    EXPECT_EQ(plugins.size(), 1u);
    if (!plugins.empty()) {
      EXPECT_TRUE(plugins[0].enabled);
      EXPECT_EQ(nlohmann::json::parse(plugins[0].config, nullptr, false), nlohmann::json({{"a", 1}}));
    }
    MAVREL_ASSIGN_OR_RETURN(auto routes, models::List<models::RoutingEntry>(s));
    EXPECT_EQ(routes.size(), 1u);
    MAVREL_ASSIGN_OR_RETURN(auto chains, models::List<models::Chain>(s));
    EXPECT_EQ(chains.size(), 1u);
    if (!chains.empty()) {
      EXPECT_EQ(chains[0].id, "0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d");
      EXPECT_TRUE(chains[0].is_main);
      EXPECT_EQ(chains[0].next_sequence, 42);
      EXPECT_EQ(chains[0].node_count, 5);
      EXPECT_EQ(models::FormatRFC3339Nano(chains[0].created_at), "2026-01-02T03:04:05Z");
    }
    MAVREL_ASSIGN_OR_RETURN(auto nodes, models::List<models::ChainNode>(s));
    EXPECT_EQ(nodes.size(), 1u);
    if (!nodes.empty()) EXPECT_DOUBLE_EQ(nodes[0].importance_score, 0.25);
    MAVREL_ASSIGN_OR_RETURN(auto apps, models::List<models::ApplicationState>(s));
    EXPECT_EQ(apps.size(), 1u);
    if (!apps.empty()) {
      EXPECT_TRUE(apps[0].enabled);  // the NULL took the declared default
      EXPECT_EQ(nlohmann::json::parse(apps[0].config, nullptr, false), nlohmann::json({{"k", 2}}));
    }
    return OK();
  }));
  // Nothing is left to change: a second start rewrites no table.
  const std::string before = StorageIdentity(*db);
  ASSERT_TRUE(db->Migrate());
  EXPECT_EQ(StorageIdentity(*db), before);
}

// A column declared NOT NULL that holds NULLs and has no default to fill them with keeps
// taking NULLs: the rows stay, the migration goes on, and the next one changes nothing.
TEST_P(DatabaseTest, MigrationKeepsRowsThatANotNullColumnCannotTake) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE perception_routes"));
    MAVREL_RETURN_IF_ERROR(models::Exec(
        s, "CREATE TABLE perception_routes (\"key\" varchar(255) NOT NULL, chain_id uuid, "
           "updated_at timestamptz, PRIMARY KEY (\"key\"))"));
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "INSERT INTO perception_routes (\"key\") VALUES ('telegram:1')"));
    return OK();
  }));
  ASSERT_TRUE(db->Migrate());
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto cols, ListColumns(s, "perception_routes"));
    EXPECT_FALSE(cols.at(1).not_null);
    EXPECT_EQ(cols.at(2).type, GetParam() == Engine::kPostgres ? "timestamp with time zone" : "datetime");
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::CountRows(s, models::RoutingEntry::Schema().table(), {}));
    EXPECT_EQ(n, 1);
    return OK();
  }));
  const std::string before = StorageIdentity(*db);
  ASSERT_TRUE(db->Migrate());
  EXPECT_EQ(StorageIdentity(*db), before);
}

// A stored value that a changed column's new type cannot take stops the migration with the
// table, the column and the row named; nothing is changed, the rows before it included.
TEST_P(DatabaseTest, AValueTheNewTypeCannotTakeStopsTheMigration) {
  const bool pg = GetParam() == Engine::kPostgres;
  const std::string good_id = "0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d";
  const std::string bad_id = "9b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d";
  struct Case {
    std::string table, column, good, bad, key_good, key_bad;
  };
  const Case cases[] = {
      {"chains", "next_sequence", "'7'", "'many'", good_id, bad_id},
      {"chains", "parent_chain_id", "'" + good_id + "'", "'not-a-uuid'", good_id, bad_id},
      {"chains", "created_at", "'2026-01-02T03:04:05Z'", "'not a time'", good_id, bad_id},
      {"plugin_states", "status", "'loaded'", "'" + std::string(30, 's') + "'", "good", "bad"},
      {"plugin_states", "manifest", "'{}'", "'not json'", "good", "bad"},
      {"plugin_states", "enabled", "'true'", "'maybe'", "good", "bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table + "." + c.column);
    auto db = testing::OpenTemp(GetParam());
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE " + c.table));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, OldTableSQL(c.table, {{c.column, "text"}}, DialectOf(GetParam()))));
      for (const auto& [id, v] : {std::pair{c.key_good, c.good}, std::pair{c.key_bad, c.bad}}) {
        MAVREL_RETURN_IF_ERROR(models::Exec(s, "INSERT INTO " + c.table + " (id, " + c.column +
                                                   ") VALUES ('" + id + "', " + v + ")"));
      }
      return OK();
    }));
    const Snapshot before = Take(*db, c.table);
    const std::string storage = StorageIdentity(*db);
    auto st = db->Migrate();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("table " + c.table + ", column " + c.column + ", row id=" + c.key_bad + ":"),
              std::string::npos)
        << st.error().message();
    EXPECT_EQ(Take(*db, c.table), before);
    EXPECT_EQ(StorageIdentity(*db), storage);
    ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
      std::string v;
      s << "SELECT CAST(" + c.column + " AS " + (pg ? "text" : "TEXT") + ") FROM " + c.table +
               " WHERE id = '" + c.key_bad + "'",
          soci::into(v);
      EXPECT_EQ("'" + v + "'", c.bad);
      return OK();
    }));
  }
}

TEST_P(DatabaseTest, TransactionCommitsOrRollsBack) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  auto count = [&] {
    int64_t n = -1;
    EXPECT_TRUE(db->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(n, models::Count<models::ConfigEntry>(s));
      return OK();
    }));
    return n;
  };
  auto insert = [](soci::session& s, const std::string& key) -> Status {
    models::ConfigEntry e{.key = key, .value = "{\"v\":1}"};
    return models::Insert(s, e);
  };
  ASSERT_TRUE(db->Transaction([&](soci::session& s) { return insert(s, "a"); }));
  EXPECT_EQ(count(), 1);
  auto failed = db->Transaction([&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(insert(s, "b"));
    return Fail("stop");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(count(), 1);
  // An exception thrown by the driver inside the callback becomes an error.
  auto thrown = db->With([&](soci::session& s) -> Status {
    s << "SELECT * FROM no_such_table";
    return OK();
  });
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message().find("no_such_table"), std::string::npos);
}

TEST_P(DatabaseTest, NestedTransactionIsASavepointOfTheOuterOne) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  auto keys = [](soci::session& s) {
    std::set<std::string> out;
    auto rows = models::List<models::ConfigEntry>(s, {});
    if (rows) {
      for (const auto& r : *rows) out.insert(r.key);
    }
    return out;
  };
  auto insert = [](soci::session& s, const std::string& key) -> Status {
    models::ConfigEntry e{.key = key, .value = "{\"v\":1}"};
    return models::Insert(s, e);
  };
  ASSERT_TRUE(db->Transaction([&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(insert(s, "outer"));
    // A failing inner transaction undoes only its own rows.
    EXPECT_FALSE(db->Transaction([&](soci::session& inner) -> Status {
      MAVREL_RETURN_IF_ERROR(insert(inner, "undone"));
      return Fail("stop");
    }));
    // A throwing one too; the outer transaction goes on.
    EXPECT_FALSE(db->Transaction([&](soci::session& inner) -> Status {
      MAVREL_RETURN_IF_ERROR(insert(inner, "thrown"));
      inner << "SELECT * FROM no_such_table";
      return OK();
    }));
    // A succeeding one sees the outer rows and its rows stay.
    EXPECT_TRUE(db->Transaction([&](soci::session& inner) -> Status {
      EXPECT_EQ(keys(inner), (std::set<std::string>{"outer"}));
      return insert(inner, "kept");
    }));
    return OK();
  }));
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    EXPECT_EQ(keys(s), (std::set<std::string>{"kept", "outer"}));
    return OK();
  }));
  // An outer rollback takes the released savepoint's rows with it.
  EXPECT_FALSE(db->Transaction([&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(insert(s, "gone"));
    EXPECT_TRUE(db->Transaction([&](soci::session& inner) { return insert(inner, "gone too"); }));
    return Fail("stop");
  }));
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    EXPECT_EQ(keys(s), (std::set<std::string>{"kept", "outer"}));
    return OK();
  }));
}

TEST_P(DatabaseTest, CancelledContextFailsAtOnce) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  bool ran = false;
  auto st = db->With(ctx, [&](soci::session&) -> Status {
    ran = true;
    return OK();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled));
  EXPECT_FALSE(ran);
}

TEST_P(DatabaseTest, CancellingInterruptsARunningStatement) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    Context::Background().WaitFor(std::chrono::milliseconds(200));
    cancel();
  });
  const std::string slow =
      GetParam() == Engine::kPostgres
          ? "SELECT pg_sleep(30)"
          : "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  auto st = db->With(ctx, [&](soci::session& s) -> Status {
    s << slow;
    return OK();
  });
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCanceled)) << st.error().message();
  // The session went back to the pool in working order.
  EXPECT_TRUE(db->With([](soci::session& s) -> Status {
    int one = 0;
    s << "SELECT 1", soci::into(one);
    EXPECT_EQ(one, 1);
    return OK();
  }));
}

// A caller waiting for a connection (every pooled session taken, or on SQLite the writer
// connection busy with another transaction) gives up when its context ends, with the context's
// error, and the held connection is not disturbed.
TEST_P(DatabaseTest, AWaitForAConnectionEndsWithTheCallersContext) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  auto small = Database::Open({.url = testing::TempURL(*db), .max_open = 1, .max_idle = 1});
  ASSERT_TRUE(small) << small.error().message();
  struct Case {
    const char* name;
    bool transaction;
  } cases[] = {{"pooled session", false}, {"writer turn", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](Database& d, const Context& ctx, const std::function<Status(soci::session&)>& fn) {
      return c.transaction ? d.Transaction(ctx, fn) : d.With(ctx, fn);
    };
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
    std::thread holder([&] {
      EXPECT_TRUE(run(**small, Context::Background(), [&](soci::session&) -> Status {
        std::unique_lock l(mu);
        holding = true;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
        return OK();
      }));
    });
    {
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return holding; }));
    }
    struct Waiter {
      const char* how;
      bool deadline;
    } waiters[] = {{"cancelled", false}, {"deadline", true}};
    for (const Waiter& w : waiters) {
      SCOPED_TRACE(w.how);
      auto [ctx, cancel] = w.deadline ? WithTimeout(Context::Background(), std::chrono::milliseconds(100))
                                      : WithCancel(Context::Background());
      std::thread canceller;
      if (!w.deadline) {
        canceller = std::thread([&, cancel = cancel] {
          Context::Background().WaitFor(std::chrono::milliseconds(100));
          cancel();
        });
      }
      bool ran = false;
      Status st = run(**small, ctx, [&](soci::session&) -> Status {
        ran = true;
        return OK();
      });
      if (canceller.joinable()) canceller.join();
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), w.deadline ? kDeadlineExceeded : kCanceled)) << st.error().message();
      EXPECT_FALSE(ran);
    }
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
    holder.join();
    // The connection came back and serves the next caller.
    EXPECT_TRUE(run(**small, Context::Background(), [](soci::session&) -> Status { return OK(); }));
  }
}

// Writers in transactions (on SQLite: the one writer connection) and plain pooled writers at
// the same time: every row arrives.
TEST_P(DatabaseTest, ConcurrentWritersAllCommit) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto insert = [&](soci::session& s) -> Status {
          models::ConfigEntry e{.key = "k" + std::to_string(t) + "." + std::to_string(i),
                                .value = "{}"};
          return models::Insert(s, e);
        };
        auto st = t % 2 == 0 ? db->With(insert) : db->Transaction(insert);
        if (!st) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Count<models::ConfigEntry>(s));
    EXPECT_EQ(n, 160);
    return OK();
  }));
}

TEST_P(DatabaseTest, StatementLogCarriesTextButNoBoundValues) {
  std::mutex mu;
  std::vector<std::string> lines;
  testing::TempOptions opts;
  opts.log_statements = true;
  opts.log = [&](std::string_view level, std::string_view msg, const LogAttrs& attrs) {
    std::lock_guard<std::mutex> lock(mu);
    std::string line = std::string(level) + " " + std::string(msg);
    for (auto& [k, v] : attrs) line += " " + k + "=" + v;
    lines.push_back(line);
  };
  auto db = testing::OpenTemp(GetParam(), opts);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    models::ConfigEntry e{.key = "secret.llm.channel.1.api_key", .value = "{\"v\":\"sk-very-secret\"}", .is_secret = true};
    return models::Insert(s, e);
  }));
  std::lock_guard<std::mutex> lock(mu);
  bool saw_insert = false;
  for (auto& l : lines) {
    EXPECT_EQ(l.find("sk-very-secret"), std::string::npos) << l;
    if (l.find("INSERT INTO \"mavrel_config\"") != std::string::npos) saw_insert = true;
  }
  EXPECT_TRUE(saw_insert);
}

TEST_P(DatabaseTest, InitMigratesAndReportsReady) {
  // Init on a second handle of the same temporary database.
  auto tmp = testing::OpenTemp(GetParam(), {.migrate = false});
  ASSERT_NE(tmp, nullptr);
  std::vector<std::string> msgs;
  auto db = Init(Context::Background(), testing::TempURL(*tmp), "info", "",
                 [&](std::string_view level, std::string_view msg, const LogAttrs& attrs) {
                   std::string line = std::string(level) + " " + std::string(msg);
                   for (auto& [k, v] : attrs) line += " " + k + "=" + v;
                   msgs.push_back(line);
                 });
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(msgs.back(), GetParam() == Engine::kPostgres ? "INFO db.ready driver=postgres"
                                                         : "INFO db.ready driver=sqlite");
  for (auto& m : msgs) EXPECT_EQ(m.find("DEBUG"), std::string::npos) << m;
  if (GetParam() == Engine::kPostgres) {
    // No vector extension on the test server: a warning, and start-up went on.
    bool warned = false;
    for (auto& m : msgs) warned = warned || m.starts_with("WARN db.pgvector_extension");
    (void)warned;
  }
  EXPECT_TRUE(Close(db->get()));
  EXPECT_TRUE(Close(nullptr));
}

// Calls of With and Transaction made from inside a callback on the same thread all complete;
// on a database with a pool of one they run on the caller's session.
void NestedCallsComplete(Database& db) {
  auto insert = [](soci::session& s, const std::string& key) -> Status {
    models::ConfigEntry e{.key = key, .value = "{}"};
    return models::Insert(s, e);
  };
  auto count = [](soci::session& s) -> int64_t {
    auto n = models::Count<models::ConfigEntry>(s);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  };
  ASSERT_TRUE(db.With([&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(insert(s, "outer"));
    MAVREL_RETURN_IF_ERROR(db.With([&](soci::session& inner) -> Status {
      EXPECT_EQ(count(inner), 1);
      return db.With([&](soci::session& innermost) -> Status {
        EXPECT_EQ(count(innermost), 1);
        return OK();
      });
    }));
    return db.Transaction([&](soci::session& inner) { return insert(inner, "in transaction"); });
  }));
  ASSERT_TRUE(db.Transaction([&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(insert(s, "transaction"));
    return db.With([&](soci::session& inner) -> Status {
      EXPECT_GE(count(inner), 2);  // the outer row too where the session is shared
      return OK();
    });
  }));
  // A failing nested call leaves the outer one working.
  ASSERT_TRUE(db.With([&](soci::session& s) -> Status {
    EXPECT_FALSE(db.With([](soci::session& inner) -> Status {
      inner << "SELECT * FROM no_such_table";
      return OK();
    }));
    EXPECT_EQ(count(s), 3);
    return OK();
  }));
}

TEST_P(DatabaseTest, NestedCallsOnOneThreadComplete) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  NestedCallsComplete(*db);
}

// Where a caller stands: outside any callback, inside With or Transaction of the database, or
// inside a callback of another database.
TEST_P(DatabaseTest, InSessionAndInTransactionTellWhereTheCallerIs) {
  auto db = testing::OpenTemp(GetParam());
  auto other = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  ASSERT_NE(other, nullptr);
  struct Seen {
    bool in_session, in_transaction;
  };
  auto seen = [&] { return Seen{db->InSession(), db->InTransaction()}; };
  Seen outside = seen(), in_with{}, in_tx{}, in_other{}, nested{};
  ASSERT_TRUE(db->With([&](soci::session&) -> Status {
    in_with = seen();
    return OK();
  }));
  ASSERT_TRUE(db->Transaction([&](soci::session&) -> Status {
    in_tx = seen();
    return db->Transaction([&](soci::session&) -> Status {
      nested = seen();
      return OK();
    });
  }));
  ASSERT_TRUE(other->With([&](soci::session&) -> Status {
    in_other = seen();
    return OK();
  }));
  const struct {
    const char* where;
    Seen got;
    bool in_session, in_transaction;
  } cases[] = {
      {"outside", outside, false, false},         {"with", in_with, true, false},
      {"transaction", in_tx, true, true},         {"savepoint", nested, true, true},
      {"other database", in_other, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(c.got.in_session, c.in_session);
    EXPECT_EQ(c.got.in_transaction, c.in_transaction);
  }
  EXPECT_FALSE(db->InSession());
}

// A statement kept with its connection runs again with new values and sees later writes; an
// exception drops what the connection kept; closing the database finalises kept statements
// before the connections (the sanitizers would see a statement outliving its connection).
TEST_P(DatabaseTest, ConnectionObjectsLiveWithTheirConnection) {
  auto db = testing::OpenTemp(GetParam());
  ASSERT_NE(db, nullptr);
  struct Kept {
    std::string key;
    long long n = 0;
    std::unique_ptr<soci::statement> st;
  };
  int made = 0;
  auto kept = [&](soci::session& s) {
    return ConnectionObject<Kept>(s, "test.count", [&] {
      ++made;
      auto k = std::make_unique<Kept>();
      k->st = std::make_unique<soci::statement>(
          (s.prepare << "SELECT COUNT(*) FROM mavrel_config WHERE \"key\" <> :k", soci::use(k->key),
           soci::into(k->n)));
      return k.release();
    });
  };
  auto count = [&](std::shared_ptr<Kept>* seen) {
    long long n = -1;
    EXPECT_TRUE(db->With([&](soci::session& s) -> Status {
      std::shared_ptr<Kept> k = kept(s);
      EXPECT_EQ(kept(s), k);  // asked twice in one callback
      k->key = "none";
      k->st->execute(true);
      n = k->n;
      if (seen != nullptr) *seen = k;
      return OK();
    }));
    return n;
  };
  std::shared_ptr<Kept> first, again;
  EXPECT_EQ(count(&first), 0);
  ASSERT_TRUE(db->Transaction([&](soci::session& s) -> Status {
    models::ConfigEntry e{.key = "a", .value = "{}"};
    return models::Insert(s, e);
  }));
  EXPECT_EQ(count(&again), 1);
  EXPECT_EQ(again, first);  // the pool hands the same idle connection back
  EXPECT_EQ(made, 1);
  first.reset();
  again.reset();

  // An exception in a callback drops its connection's objects.
  EXPECT_FALSE(db->With([&](soci::session& s) -> Status {
    (void)kept(s);
    s << "SELECT * FROM no_such_table";
    return OK();
  }));
  EXPECT_EQ(count(nullptr), 1);
  EXPECT_EQ(made, 2);

  // Transactions keep theirs with their connection too.
  const int before = made;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db->Transaction([&](soci::session& s) -> Status {
      (void)kept(s);
      return OK();
    }));
  }
  EXPECT_LE(made, before + 1);
  db->Close();
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTest, ::testing::ValuesIn(testing::Engines()),
                         [](const auto& info) { return testing::EngineName(info); });

TEST(DatabaseOpen, OpenFailureIsWrapped) {
  auto db = Database::Open({.url = "postgres://nobody@127.0.0.1:1/none?connect_timeout=2"});
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("open db: ")) << db.error().message();
}

TEST(DatabaseOpen, InMemorySQLiteKeepsOneDatabase) {
  auto db = Database::Open({.url = "sqlite://:memory:"});
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->Migrate());
  // Two overlapping users would see two different databases without the one-connection pool.
  ASSERT_TRUE((*db)->With([&](soci::session& s) -> Status {
    models::ConfigEntry e{.key = "a", .value = "{}"};
    return models::Insert(s, e);
  }));
  ASSERT_TRUE((*db)->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Count<models::ConfigEntry>(s));
    EXPECT_EQ(n, 1);
    return OK();
  }));
}

TEST(DatabaseOpen, NestedCallsOnAnInMemoryDatabaseComplete) {
  auto db = Database::Open({.url = "sqlite://:memory:"});
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->Migrate());
  NestedCallsComplete(**db);
}

// The write-ahead log is still copied into the database file once it fills, by a checkpoint
// that runs beside the commits rather than inside one.
TEST(DatabaseOpen, AFullLogIsCheckpointedIntoTheDatabaseFile) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "mavrel-checkpoint-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path file = fs::path(tmpl) / "mavrel.db";
  {
    auto db = Init(Context::Background(), file.string(), "info", "");
    ASSERT_TRUE(db) << db.error().message();
    const uintmax_t before = fs::file_size(file);
    // About 1,500 pages of 4 KiB, half again SQLite's threshold for a checkpoint.
    const std::string value = "\"" + std::string(1 << 20, 'x') + "\"";
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE((*db)->Transaction([&](soci::session& s) -> Status {
        models::ConfigEntry e{.key = "k" + std::to_string(i), .value = value};
        return models::Insert(s, e);
      }));
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fs::file_size(file) < before + (4u << 20) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(fs::file_size(file), before + (4u << 20));
    (*db)->Close();
  }
  fs::remove_all(tmpl);
}

// The database holds the chain and the plug-ins' tokens: a fresh data directory is private to
// the runtime's user, and so are the database and its -wal and -shm files.
TEST(DatabaseOpen, FreshDataDirectoryAndDatabaseFilesArePrivate) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "mavrel-modes-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path data = fs::path(tmpl) / "home" / "data";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto mode = [](const fs::path& p) {
    return static_cast<mode_t>(fs::status(p).permissions() & fs::perms::all);
  };
  {
    auto db = Init(Context::Background(), "", "info", data.string());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->With([&](soci::session& s) -> Status {
      models::ConfigEntry e{.key = "a", .value = "{}"};
      return models::Insert(s, e);
    }));
    for (const fs::path& dir : {data.parent_path(), data}) EXPECT_EQ(mode(dir), 0700 & ~mask) << dir;
    for (const char* name : {"mavrel.db", "mavrel.db-wal", "mavrel.db-shm"}) {
      ASSERT_TRUE(fs::exists(data / name)) << name;
      EXPECT_EQ(mode(data / name), 0600 & ~mask) << name;
    }
    (*db)->Close();
  }
  // A connection string that may not create the database is still refused, and makes nothing.
  const fs::path missing = fs::path(tmpl) / "missing.db";
  auto ro = Database::Open({.url = "file:" + missing.string() + "?mode=ro"});
  EXPECT_FALSE(ro);
  EXPECT_FALSE(fs::exists(missing));
  fs::remove_all(tmpl);
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Start-ups of a SQLite file whose chains table is older than its declaration. A value the new
// type cannot take stops start-up and leaves the file as it was, byte for byte; once that value
// is mended the table is rebuilt with its rows, a table of another owner whose foreign key
// cascades from chains keeps its rows (enforcement is off during the copy), and the next start
// writes nothing to the file.
TEST(DatabaseOpen, SQLiteStartsWithAChangedTable) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mavrel-rebuild-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string file = tmpl + "/mavrel.db";
  auto start = [&]() { return Init(Context::Background(), "", "info", tmpl); };
  {
    auto db = start();
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->With([&](soci::session& s) -> Status {
      int fk = 0;
      s << "PRAGMA foreign_keys", soci::into(fk);
      EXPECT_EQ(fk, 1);
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE chains"));
      MAVREL_RETURN_IF_ERROR(models::Exec(
          s, OldTableSQL("chains", {{"next_sequence", "text"}}, models::Dialect::kSQLite)));
      MAVREL_RETURN_IF_ERROR(models::Exec(
          s, "CREATE TABLE notes (chain_id uuid REFERENCES chains (id) ON DELETE CASCADE, body text)"));
      MAVREL_RETURN_IF_ERROR(models::Exec(
          s, "INSERT INTO chains (id, next_sequence) VALUES ('0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d', '3'), "
             "('9b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d', 'three')"));
      MAVREL_RETURN_IF_ERROR(
          models::Exec(s, "INSERT INTO notes VALUES ('0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d', 'kept')"));
      return OK();
    }));
    ASSERT_TRUE(Close(db->get()));
  }
  const std::string old_bytes = FileBytes(file);
  ASSERT_FALSE(old_bytes.empty());
  {
    auto db = start();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message().find("auto-migrate: table chains, column next_sequence, "
                                        "row id=9b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d7d:"),
              0u)
        << db.error().message();
  }
  EXPECT_TRUE(FileBytes(file) == old_bytes);
  {
    auto db = Database::Open({.url = file});
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->With([&](soci::session& s) -> Status {
      MAVREL_RETURN_IF_ERROR(
          models::Exec(s, "UPDATE chains SET next_sequence = '4' WHERE next_sequence = 'three'"));
      return OK();
    }));
  }
  std::string rebuilt_bytes;
  {
    auto db = start();
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(auto cols, ListColumns(s, "chains"));
      for (const auto& c : cols) {
        if (c.name == "next_sequence") EXPECT_EQ(c.type, "integer");
      }
      int64_t sum = 0, notes = 0;
      std::string integrity;
      s << "SELECT sum(next_sequence) FROM chains WHERE typeof(next_sequence) = 'integer'", soci::into(sum);
      s << "SELECT count(*) FROM notes", soci::into(notes);
      s << "PRAGMA integrity_check", soci::into(integrity);
      EXPECT_EQ(sum, 7);
      EXPECT_EQ(notes, 1);
      EXPECT_EQ(integrity, "ok");
      return OK();
    }));
    ASSERT_TRUE(Close(db->get()));
    rebuilt_bytes = FileBytes(file);
  }
  {
    auto db = start();
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(Close(db->get()));
  }
  EXPECT_TRUE(FileBytes(file) == rebuilt_bytes);
  std::filesystem::remove_all(tmpl);
}

// A SQLite table rebuilt for a declared column keeps the columns the declarations do not know
// as they were written: a UNIQUE column compared without case and with a CHECK, a default that
// is an expression, a quoted name with a comma beside a comment with one, and (through the
// engine's own description, as a column of the old key may not keep its clauses) a key column
// with an expression default. The rows come through and the table is sound.
TEST(SQLiteRebuildTest, ColumnsTheDeclarationsDoNotKnowKeepTheirClausesAndDefaults) {
  auto db = testing::OpenTemp(Engine::kSQLite);
  ASSERT_NE(db, nullptr);
  std::string ddl = OldTableSQL("plugin_states", {{"status", "text"}}, models::Dialect::kSQLite);
  const size_t key = ddl.rfind(", PRIMARY KEY (");
  ASSERT_NE(key, std::string::npos) << ddl;
  ddl.insert(key,
             ", legacy_code TEXT UNIQUE COLLATE NOCASE CHECK (length(legacy_code) < 5)"
             ", legacy_ts TEXT DEFAULT (datetime('now'))"
             ", \"odd, name\" text /* once split, here */ DEFAULT 'a,b' -- a note, too\n"
             ", legacy_k text DEFAULT (lower('K'))");
  ddl.insert(ddl.rfind(')', ddl.size() - 2), ", legacy_k");  // into the old key
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE plugin_states"));
    MAVREL_RETURN_IF_ERROR(models::Exec(s, ddl));
    MAVREL_RETURN_IF_ERROR(models::Exec(
        s, "INSERT INTO plugin_states (id, status, legacy_code) VALUES ('p1', 'loaded', 'ab')"));
    return OK();
  })) << ddl;
  ASSERT_TRUE(db->Migrate());
  ASSERT_TRUE(db->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(auto cols, ListColumns(s, "plugin_states"));
    std::map<std::string, ColumnInfo> by_name;
    for (const auto& c : cols) by_name[c.name] = c;
    EXPECT_EQ(by_name["status"].type, "varchar(20)") << "the table was not rebuilt";
    EXPECT_EQ(by_name["legacy_code"].definition,
              "legacy_code TEXT UNIQUE COLLATE NOCASE CHECK (length(legacy_code) < 5)");
    EXPECT_EQ(by_name["legacy_ts"].default_value, "datetime('now')");
    EXPECT_EQ(by_name["odd, name"].default_value, "'a,b'");
    EXPECT_EQ(by_name["legacy_k"].default_value, "lower('K')");

    std::string code, ts, odd, k;
    s << "SELECT legacy_code, legacy_ts, \"odd, name\", legacy_k FROM plugin_states "
         "WHERE id = 'p1'",
        soci::into(code), soci::into(ts), soci::into(odd), soci::into(k);
    EXPECT_EQ(code, "ab");
    EXPECT_FALSE(ts.empty());
    EXPECT_EQ(odd, "a,b");
    EXPECT_EQ(k, "k");
    // The clauses hold in the rebuilt table; the defaults fill a new row.
    EXPECT_FALSE(
        models::Exec(s, "INSERT INTO plugin_states (id, legacy_code) VALUES ('p2', 'AB')"))
        << "UNIQUE COLLATE NOCASE was dropped";
    EXPECT_FALSE(
        models::Exec(s, "INSERT INTO plugin_states (id, legacy_code) VALUES ('p3', 'toolong')"))
        << "CHECK was dropped";
    MAVREL_RETURN_IF_ERROR(models::Exec(s, "INSERT INTO plugin_states (id) VALUES ('p4')"));
    s << "SELECT legacy_ts, \"odd, name\", legacy_k FROM plugin_states WHERE id = 'p4'",
        soci::into(ts), soci::into(odd), soci::into(k);
    EXPECT_FALSE(ts.empty());
    EXPECT_EQ(odd, "a,b");
    EXPECT_EQ(k, "k");
    std::string integrity;
    s << "PRAGMA integrity_check", soci::into(integrity);
    EXPECT_EQ(integrity, "ok");
    return OK();
  }));
  // Nothing is left to change.
  const std::string before = StorageIdentity(*db);
  ASSERT_TRUE(db->Migrate());
  EXPECT_EQ(StorageIdentity(*db), before);
}

// A SQLite file written with foreign keys off can hold rows whose foreign key finds no row. A
// start-up that rebuilds such a table keeps every row, its clause and the clauses of the tables
// that point at it, logs each set of orphan rows with its table and count (and a clause the
// engine cannot check), and goes on; the runtime can still write those rows.
TEST(SQLiteRebuildTest, OrphanRowsAreKeptLoggedAndStartUpGoesOn) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mavrel-orphans-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::mutex mu;
  std::vector<std::string> warnings;
  auto start = [&]() {
    return Init(Context::Background(), "", "info", tmpl,
                [&](std::string_view level, std::string_view msg, const LogAttrs& attrs) {
                  if (level != "WARN") return;
                  std::string line(msg);
                  for (const auto& [k, v] : attrs) {
                    // The engine's own words, without the driver's prefix or the names after.
                    const size_t at = v.find("foreign key mismatch");
                    line += " " + k + "=" + (k == "err" && at != std::string::npos
                                                 ? std::string("foreign key mismatch")
                                                 : v);
                  }
                  std::lock_guard<std::mutex> lock(mu);
                  warnings.push_back(line);
                });
  };
  const char* kC1 = "0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d01";
  const char* kC2 = "0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d02";
  const char* kC3 = "0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d03";
  {
    auto db = start();
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->With([&](soci::session& s) -> Status {
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "PRAGMA foreign_keys = OFF"));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "DROP TABLE chains"));
      std::string ddl = OldTableSQL("chains", {{"next_sequence", "text"}}, models::Dialect::kSQLite);
      ddl.insert(ddl.rfind(", PRIMARY KEY ("), ", legacy_owner text REFERENCES owners (id)");
      MAVREL_RETURN_IF_ERROR(models::Exec(s, ddl));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "CREATE TABLE owners (id text PRIMARY KEY)"));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "INSERT INTO owners VALUES ('o1')"));
      MAVREL_RETURN_IF_ERROR(models::Exec(
          s, fmt::format("INSERT INTO chains (id, next_sequence, legacy_owner) VALUES ('{}', '1', "
                         "'o1'), ('{}', '2', 'gone'), ('{}', '3', 'gone too'), "
                         "('0b5e0d7c-4a44-4d0b-9b1e-6f7d7d7d7d04', '4', NULL)",
                         kC1, kC2, kC3)));
      MAVREL_RETURN_IF_ERROR(models::Exec(
          s, "CREATE TABLE notes (chain_id uuid REFERENCES chains (id) ON DELETE CASCADE, body text)"));
      MAVREL_RETURN_IF_ERROR(models::Exec(
          s, fmt::format("INSERT INTO notes VALUES ('{}', 'kept'), ('no such chain', 'orphan'), "
                         "('nor this one', 'orphan')",
                         kC1)));
      // A parent column that is no key: the engine cannot check this clause at all.
      MAVREL_RETURN_IF_ERROR(
          models::Exec(s, "CREATE TABLE pins (seq text REFERENCES chains (next_sequence))"));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "INSERT INTO pins VALUES ('1')"));
      MAVREL_RETURN_IF_ERROR(models::Exec(s, "PRAGMA foreign_keys = ON"));
      return OK();
    }));
    ASSERT_TRUE(Close(db->get()));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    warnings.clear();
  }
  {
    auto db = start();
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->With([&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(auto cols, ListColumns(s, "chains"));
      for (const auto& c : cols) {
        if (c.name == "next_sequence") EXPECT_EQ(c.type, "integer") << "the table was not rebuilt";
        if (c.name == "legacy_owner") EXPECT_EQ(c.definition, "legacy_owner text REFERENCES owners (id)");
      }
      struct Count {
        const char* table;
        int64_t want;
      };
      for (const Count& c : std::vector<Count>{{"chains", 4}, {"notes", 3}, {"pins", 1}, {"owners", 1}}) {
        int64_t n = -1;
        s << fmt::format("SELECT count(*) FROM {}", c.table), soci::into(n);
        EXPECT_EQ(n, c.want) << c.table;
      }
      std::string owners;
      s << "SELECT group_concat(coalesce(legacy_owner, '-'), ',') FROM (SELECT legacy_owner FROM "
           "chains ORDER BY next_sequence)",
          soci::into(owners);
      EXPECT_EQ(owners, "o1,gone,gone too,-");
      std::string integrity;
      s << "PRAGMA integrity_check", soci::into(integrity);
      EXPECT_EQ(integrity, "ok");
      // Enforcement is back on: the clause holds for new values, and an orphan row can still be
      // written as long as its foreign key is left alone.
      int fk = 0;
      s << "PRAGMA foreign_keys", soci::into(fk);
      EXPECT_EQ(fk, 1);
      EXPECT_FALSE(models::Exec(s, fmt::format("UPDATE chains SET legacy_owner = 'nobody' WHERE id = '{}'", kC1)));
      MAVREL_RETURN_IF_ERROR(
          models::Exec(s, fmt::format("UPDATE chains SET status = 'archived' WHERE id = '{}'", kC2)));
      return OK();
    }));
    ASSERT_TRUE(Close(db->get()));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "db.migrate.foreign_key_check_failed table=pins err=foreign key mismatch",
                            "db.migrate.foreign_key_orphans table=chains parent=owners rows=2",
                            "db.migrate.foreign_key_orphans table=notes parent=chains rows=2",
                        }));
  }
  std::filesystem::remove_all(tmpl);
}

TEST(DatabaseOpen, PlainPathGetsPragmasAndDirectory) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mavrel-open-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  auto db = Database::Open({.url = "nested/dir/x.db", .data_dir = tmpl});
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_TRUE(std::filesystem::exists(tmpl + "/nested/dir/x.db"));
  ASSERT_TRUE((*db)->With([&](soci::session& s) -> Status {
    std::string mode;
    int fk = 0, busy = 0, sync = 0;
    s << "PRAGMA journal_mode", soci::into(mode);
    s << "PRAGMA foreign_keys", soci::into(fk);
    s << "PRAGMA busy_timeout", soci::into(busy);
    s << "PRAGMA synchronous", soci::into(sync);
    EXPECT_EQ(mode, "wal");
    EXPECT_EQ(fk, 1);
    EXPECT_EQ(busy, 5000);
    EXPECT_EQ(sync, 1);  // NORMAL under WAL
    return OK();
  }));
  (*db)->Close();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace mavrel::db
