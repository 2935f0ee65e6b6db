// Small SQL helpers of the gateway's control plane and views: "IN" lists of bound ids and
// aggregate selects whose columns are numbers. The SQL texts are written in code; values are
// always bound. Thread-safe for distinct sessions.
#ifndef MAVREL_LLM_CONTROL_SQL_H_
#define MAVREL_LLM_CONTROL_SQL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"
#include "src/models/value.h"

namespace soci {
class session;
}

namespace mavrel::llm {

// "(?, ?, ?)" with `n` marks (n >= 1).
std::string Placeholders(size_t n);
std::vector<models::Value> IdValues(const std::vector<int64_t>& ids);

// Runs `sql` (its parameters written ":a1", ":a2", ... and bound from `args` as texts) and
// reads `columns` numeric columns of every row; NULL reads as 0.
Result<std::vector<std::vector<double>>> SelectNumbers(soci::session& s, const std::string& sql,
                                                       size_t columns,
                                                       const std::vector<std::string>& args);
// Rows of (id, number) from a two-column select.
Result<std::vector<std::pair<int64_t, double>>> SelectIdNumbers(
    soci::session& s, const std::string& sql, const std::vector<std::string>& args);

}  // namespace mavrel::llm

#endif  // MAVREL_LLM_CONTROL_SQL_H_
