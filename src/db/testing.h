// Test support for every package that stores rows: the engines to run on and a fresh,
// migrated database per test that is removed afterwards.
//
//   class StoreTest : public ::testing::TestWithParam<db::Engine> {};
//   TEST_P(StoreTest, Saves) {
//     auto database = db::testing::OpenTemp(GetParam());
//     ASSERT_NE(database, nullptr);
//     ...
//   }
//   INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::ValuesIn(db::testing::Engines()),
//                            db::testing::EngineName);
//
// SQLite always runs (a temporary file). PostgreSQL runs when MAVREL_TEST_PG_URL is set, each
// database in a schema of its own so tests can run in parallel; under CI=true a missing URL
// makes the PostgreSQL cases fail instead of disappearing.
#ifndef MAVREL_DB_TESTING_H_
#define MAVREL_DB_TESTING_H_

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/db/database.h"

namespace mavrel::db::testing {

std::vector<Engine> Engines();
// "SQLite" or "Postgres", for parameterised test names.
std::string EngineName(const ::testing::TestParamInfo<Engine>& info);
std::string EngineName(Engine engine);

// The PostgreSQL server for tests ("" when MAVREL_TEST_PG_URL is unset).
std::string PostgresURL();

struct TempOptions {
  bool migrate = true;
  bool log_statements = false;
  LogFunc log;
};

// A fresh database, migrated unless asked otherwise; dropped when the handle is destroyed.
// On failure the test gets a failure and nullptr is returned.
std::unique_ptr<Database> OpenTemp(Engine engine, const TempOptions& options = {});
// The same without gtest reporting.
Result<std::unique_ptr<Database>> OpenTempResult(Engine engine, const TempOptions& options = {});

// The URL that the last OpenTemp of this engine connected with (for tests that need to open a
// second handle on the same database); valid while that handle lives.
std::string TempURL(const Database& database);

}  // namespace mavrel::db::testing

#endif  // MAVREL_DB_TESTING_H_
