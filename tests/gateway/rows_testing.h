// Test support for the gateway's end-to-end tests: the stored rows of one table, read straight
// from the test database. For tests only.
#ifndef MAVREL_TESTS_GATEWAY_ROWS_TESTING_H_
#define MAVREL_TESTS_GATEWAY_ROWS_TESTING_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/db/database.h"
#include "src/models/record.h"

namespace mavrel::llm::testing {

// The rows of R that match `where` (every row when empty), in the order of `order_by`; a
// failed read fails the test.
template <typename R>
std::vector<R> AllRows(db::Database& database, std::string where = "",
                       std::vector<models::Value> args = {}, std::string order_by = "1") {
  std::vector<R> rows;
  Status st = database.With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(
        rows, models::List<R>(s, {.where = where, .args = args, .order_by = order_by}));
    return OK();
  });
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return rows;
}

}  // namespace mavrel::llm::testing

#endif  // MAVREL_TESTS_GATEWAY_ROWS_TESTING_H_
