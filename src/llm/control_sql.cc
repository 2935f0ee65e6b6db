/*
 * Builds placeholder lists and bound ids for SQL IN conditions, and runs aggregate selects through
 * a dynamically prepared SOCI statement. SelectNumbers does the database work and turns exceptions
 * into an error result; SelectIdNumbers calls it for two columns and reshapes each row into a
 * pair.
 */
#include "src/llm/control_sql.h"

#include <soci/soci.h>

#include "src/models/rows.h"

namespace mavrel::llm {

std::string Placeholders(size_t n) {
  // With n = 0 the loop adds nothing and the result is "()", hence the header's n >= 1.
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out + ")";
}

std::vector<models::Value> IdValues(const std::vector<int64_t>& ids) {
  return {ids.begin(), ids.end()};
}

Result<std::vector<std::vector<double>>> SelectNumbers(soci::session& s, const std::string& sql,
                                                       size_t columns,
                                                       const std::vector<std::string>& args) {
  try {
    std::vector<double> values(columns, 0);
    std::vector<soci::indicator> inds(columns, soci::i_ok);
    // SOCI keeps references to bound values, so these copies must stay in place until the
    // statement has run.
    std::vector<std::string> bound = args;
    soci::statement st(s);
    st.alloc();
    st.prepare(sql);
    for (size_t k = 0; k < columns; ++k) st.exchange(soci::into(values[k], inds[k]));
    for (auto& a : bound) st.exchange(soci::use(a));
    st.define_and_bind();
    st.execute(false);
    std::vector<std::vector<double>> rows;
    while (st.fetch()) {
      std::vector<double> row(columns, 0);
      for (size_t k = 0; k < columns; ++k) row[k] = inds[k] == soci::i_ok ? values[k] : 0;
      rows.push_back(std::move(row));
    }
    return rows;
  } catch (const std::exception& e) {
    return Fail(models::ErrorFromException(e));
  }
}

Result<std::vector<std::pair<int64_t, double>>> SelectIdNumbers(
    soci::session& s, const std::string& sql, const std::vector<std::string>& args) {
  MAVREL_ASSIGN_OR_RETURN(auto rows, SelectNumbers(s, sql, 2, args));
  std::vector<std::pair<int64_t, double>> out;
  out.reserve(rows.size());
  // The id travels as a double, which is exact for integers up to 2^53.
  for (const auto& r : rows) out.emplace_back(static_cast<int64_t>(r[0]), r[1]);
  return out;
}

}  // namespace mavrel::llm
