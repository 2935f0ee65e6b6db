// The LLM platform routes: every configuration route forwards to one gateway operation and
// answers every gateway failure with 400; the call-log, statistics and dashboard routes read the
// call and usage tables themselves, every filter value bound.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <vector>

#include <soci/soci.h>

#include "src/api/handlers/internal.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/db/database.h"
#include "src/llm/control_plane.h"
#include "src/llm/control_sql.h"
#include "src/llm/errors.h"
#include "src/llm/manager.h"
#include "src/models/llm.h"
#include "src/models/record.h"

namespace mavrel::handlers::internal {

namespace {

// The body as one JSON value converted by `from`; false after answering 400.
template <typename T, typename F>
bool DecodeLLMBody(const ServerRequest& req, ServerResponse& resp, F from, T& out) {
  // Decoding has two stages, syntax and then the shape that `from` demands, each answering with
  // its own message. `out` is written only after both succeed, so a caller that gets false has
  // nothing to undo and must just return.
  Result<nlohmann::json> v = mavrel::json::Parse(req.body);
  if (!v) {
    WriteJSONError(resp, 400, v.error().message());
    return false;
  }
  Result<T> r = from(*v);
  if (!r) {
    WriteJSONError(resp, 400, r.error().message());
    return false;
  }
  out = std::move(*r);
  return true;
}

// Chooses the form of the answer at compile time: a result that has begin() becomes an array of
// its converted elements, anything else one converted value. An empty list is therefore written as
// [] and not as null. A new result type needs an llm::ToJSON overload for itself or for its
// elements.
template <typename T>
void WriteLLMResult(ServerResponse& resp, const Result<T>& r) {
  if (!r) return WriteJSONError(resp, 400, r.error().message());
  if constexpr (requires { r->begin(); }) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& v : *r) list.push_back(llm::ToJSON(v));
    handlers::WriteJSON(resp, 200, list);
  } else {
    handlers::WriteJSON(resp, 200, llm::ToJSON(*r));
  }
}

// For operations that return no value: success is {"ok": true}, failure the gateway's message with
// 400.
void WriteOK(ServerResponse& resp, const Status& st) {
  if (!st) return WriteJSONError(resp, 400, st.error().message());
  nlohmann::ordered_json j;
  j["ok"] = true;
  handlers::WriteJSON(resp, 200, j);
}

// The path "id"; `message` empty: the number parser's own text. False after answering 400.
bool PathID(const ServerRequest& req, ServerResponse& resp, std::string_view message, int64_t& out) {
  // ParseUint takes digits only, so an empty id, "-1" or "abc" is answered here and the gateway is
  // not called.
  Result<uint64_t> id = ParseUint(req.Param("id"));
  if (!id) {
    WriteJSONError(resp, 400, message.empty() ? id.error().message() : std::string(message));
    return false;
  }
  out = static_cast<int64_t>(*id);
  return true;
}

using Body = std::function<void(const AppDeps&, ServerRequest&, ServerResponse&)>;

// Wraps a gateway route so that its body may use d.llm without testing it. The test runs on each
// request, not at registration, so the route exists either way and answers 503 without a gateway.
// The closure keeps its own copy of AppDeps; the services behind its pointers are not owned and
// must outlive the router.
HandlerFactory WithLLM(Body body) {
  return [body](const AppDeps& d) -> HttpHandler {
    return [d, body](ServerRequest& req, ServerResponse& resp) {
      if (d.llm == nullptr) return WriteJSONError(resp, 503, "llm manager unavailable");
      body(d, req, resp);
    };
  };
}

constexpr std::string_view kBadChannel = "invalid channel id";

// Models probed one after another until one answers; a model that answers nothing moves the
// test on to the next, any other failure ends it.
llm::HealthProber::ProbeReport ProbeChannelModels(const Context& ctx, llm::LLMManager& gateway,
                                                  const std::vector<llm::ChannelModelView>& all) {
  // Holds pointers into `all`, which the caller keeps alive for the whole test. Only enabled
  // models that are not stale are tried at first.
  std::vector<const llm::ChannelModelView*> order;
  for (const auto& m : all) {
    if (m.row.enabled && !m.row.stale) order.push_back(&m);
  }
  // With no usable model the test falls back to every model, so a channel whose models are all
  // disabled can still be tested. With one enabled and two disabled models, only the enabled one
  // is probed.
  if (order.empty()) {
    for (const auto& m : all) order.push_back(&m);
  }
  llm::HealthProber::ProbeReport last;
  for (const llm::ChannelModelView* m : order) {
    // Each round overwrites the report, so when every model answers nothing the caller sees the
    // empty-response error of the last one. The caller passes a non-empty list; an empty one would
    // return a report that no probe filled.
    last = gateway.prober().ProbeModel(ctx, m->row.id);
    if (!last.error || !Is(*last.error, llm::ErrEmptyResponse)) return last;
  }
  return last;
}

void WriteProbe(ServerResponse& resp, const llm::HealthProber::ProbeReport& r) {
  // A failed probe is told by its error alone; a 200 always carries "ok": true.
  if (r.error) return WriteJSONError(resp, 400, r.error->message());
  handlers::WriteJSON(resp, 200, r.result);
}

// One row of an aggregate select: its leading text column, then its numbers.
struct LabelledRow {
  // Empty for NULL as well, so rows with a missing label and rows with an empty one look alike to
  // the callers.
  std::string label;
  // In select order and without the label: the second selected column is numbers[0].
  std::vector<double> numbers;
};

// Runs `sql` (parameters ":a1", ":a2", ... bound from `args` as texts) and reads a text column
// followed by `numbers` numeric columns of each row; NULL reads as "" or 0.
Result<std::vector<LabelledRow>> SelectLabelled(soci::session& s, const std::string& sql,
                                                size_t numbers,
                                                const std::vector<std::string>& args) {
  try {
    std::string label;
    soci::indicator label_ind = soci::i_ok;
    // Both vectors get their final size here because the statement keeps references to their
    // elements; growing them after the exchange calls would leave it writing to freed memory.
    std::vector<double> values(numbers, 0);
    std::vector<soci::indicator> inds(numbers, soci::i_ok);
    // The statement refers to these strings until it has executed, so they live in a local copy
    // beside it.
    std::vector<std::string> bound = args;
    soci::statement st(s);
    st.alloc();
    st.prepare(sql);
    st.exchange(soci::into(label, label_ind));
    for (size_t k = 0; k < numbers; ++k) st.exchange(soci::into(values[k], inds[k]));
    // Bound by position, so `args` must be in the order in which the placeholders appear in the
    // text. Filter::Add keeps that order by itself.
    for (auto& a : bound) st.exchange(soci::use(a));
    st.define_and_bind();
    // With false no row is fetched yet. Fetching here would use up the first row before the loop
    // below asks for it, and the result would lack it.
    st.execute(false);
    std::vector<LabelledRow> rows;
    while (st.fetch()) {
      LabelledRow row{label_ind == soci::i_ok ? label : std::string(),
                      std::vector<double>(numbers, 0)};
      // The indicator decides, not the buffer, since on NULL the buffer may still hold the
      // previous row's number. SUM gives NULL when it has nothing to add.
      for (size_t k = 0; k < numbers; ++k) row.numbers[k] = inds[k] == soci::i_ok ? values[k] : 0;
      rows.push_back(std::move(row));
    }
    return rows;
  } catch (const std::exception& e) {
    // SOCI reports failures by throwing; they are turned into an error value here so that callers
    // handle a single kind of failure.
    return Fail(models::ErrorFromException(e));
  }
}

// A WHERE clause built from fragments written here; every value is a bound parameter.
struct Filter {
  std::string where;
  std::vector<std::string> args;

  // The value is stored first, so the size of `args` is its 1-based placeholder number. Starting
  // from a preset condition without parameters, adding purpose and then channel gives `... AND
  // "purpose" = :a1 AND "channel_id" = :a2`. `column_condition` goes into the SQL as it stands and
  // must be a constant from this code, never request text.
  void Add(std::string_view column_condition, std::string value) {
    args.push_back(std::move(value));
    if (!where.empty()) where += " AND ";
    where += std::string(column_condition) + " :a" + std::to_string(args.size());
  }
  // Without conditions there is no WHERE at all, so the result can be put between FROM and GROUP
  // BY in either case. The leading space belongs to it.
  std::string Clause() const { return where.empty() ? std::string() : " WHERE " + where; }
};

// COALESCE keeps the calls that have no trigger: NULL <> 'health_probe' is NULL in SQL, and WHERE
// would drop those rows.
constexpr std::string_view kNotProbe = "COALESCE(\"trigger\", '') <> 'health_probe'";
// A CASE is used because a boolean column cannot be summed on PostgreSQL. A NULL "success" counts
// as 0.
constexpr std::string_view kSuccessCount = "SUM(CASE WHEN \"success\" THEN 1 ELSE 0 END)";

// The current local time moved back by `days` calendar days (a day across a clock change is
// not 24 hours).
models::Time LocalDaysBack(int64_t days) {
  // time_t carries whole seconds, so the fraction is split off here and added again at the end.
  const auto now = std::chrono::system_clock::now();
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  std::time_t t = std::chrono::system_clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Far enough for any stored row; keeps the day count inside what mktime can carry.
  tm.tm_mday -= static_cast<int>(std::min<int64_t>(days, 1'000'000));
  // Lets mktime find out whether summer time holds on the target day. Keeping today's flag would
  // shift the result by an hour when the clocks changed in between.
  tm.tm_isdst = -1;
  // mktime brings an out-of-range day back into the calendar: the 3rd of March less 7 days is day
  // -4, which becomes the 24th of February in a common year.
  std::time_t back = std::mktime(&tm);
  // mktime reports failure with -1; the bound then becomes the zero time.
  if (back == static_cast<std::time_t>(-1)) return models::Time{};
  return std::chrono::system_clock::from_time_t(back) + (now - whole);
}

// A fraction from 0 to 1 when the part lies within the whole: 18 of 20 gives 0.9. An empty whole
// gives 0, as a division by zero would yield NaN, which JSON cannot express.
double Ratio(double part, double whole) { return whole > 0 ? part / whole : 0; }

// The selects return counts and ids as doubles. These are exact up to 2^53, and the cast cuts off
// any fraction.
int64_t Whole(double v) { return static_cast<int64_t>(v); }

// The members the group rows share, read from `n` at `at`: calls, input, output and cached
// tokens, the reasoning tokens when `reasoning`, then `cost`, the success rate (from the
// success count that follows) when `success`, and the cache hit rate.
void UsageMembers(nlohmann::ordered_json& row, const std::vector<double>& n, size_t at,
                  bool reasoning, double cost, bool success) {
  // The select list and the flags have to agree, because columns are found by counting. For the
  // model rows `at` is 1: calls to cached tokens are n[1] to n[4], reasoning tokens n[5] and the
  // success count n[6]. The declarators below are evaluated from left to right, so the repeated
  // k++ is well defined.
  size_t k = at;
  const double calls = n[k++], input = n[k++], output = n[k++], cached = n[k++];
  row["calls"] = Whole(calls);
  row["input_tokens"] = Whole(input);
  row["output_tokens"] = Whole(output);
  row["cached_tokens"] = Whole(cached);
  // Also moves `k` on. If the select has this column and the flag is false, the success rate below
  // would be computed from the reasoning tokens.
  if (reasoning) row["reasoning_tokens"] = Whole(n[k++]);
  row["cost"] = cost;
  if (success) row["success_rate"] = Ratio(n[k], calls);
  row["cache_hit_rate"] = Ratio(cached, input);
}

// The dashboard's query: the filters as given, the numeric ones checked before any query runs.
struct DashboardQuery {
  // A value below 1 drops the time bound, and all stored rows count.
  int64_t days = 7;
  std::string purpose;
  // Compared with "channel_model_id" in the call log and with "model_config_id" in the usage log.
  std::string model_id;
  // Used by the call-log selections only; the usage selections take no channel condition.
  std::string channel_id;
  std::string granularity;
};

// The bucket expression of the trend for the engine and granularity; "day" for any other.
std::string BucketExpression(bool postgres, std::string_view granularity) {
  // The result is SQL text chosen from fixed strings, so the requested granularity never enters a
  // statement. The labels run from year to minute with fixed widths, which makes their text order
  // the time order. A call at 14:37 falls into the bucket ending in "14:00" for "hour" and "14:37"
  // for "minute".
  if (granularity == "hour") {
    return postgres ? "TO_CHAR(\"created_at\", 'YYYY-MM-DD HH24:00')"
                    : "strftime('%Y-%m-%d %H:00', \"created_at\")";
  }
  if (granularity == "minute") {
    return postgres ? "TO_CHAR(\"created_at\", 'YYYY-MM-DD HH24:MI')"
                    : "strftime('%Y-%m-%d %H:%M', \"created_at\")";
  }
  return postgres ? "TO_CHAR(\"created_at\", 'YYYY-MM-DD')"
                  : "strftime('%Y-%m-%d', \"created_at\")";
}

// Builds the answer section by section in one database call: totals, then the groups by purpose,
// model and channel, then the trend. The totals, the group counts and the trend are required, and
// a failure in one ends the whole dashboard with that error. The costs per group and the channel
// names are additions whose failure leaves zeros or substitute names.
Result<nlohmann::ordered_json> Dashboard(const Context& ctx, db::Database& database,
                                         const DashboardQuery& q) {
  const bool postgres = database.engine() == db::Engine::kPostgres;
  nlohmann::ordered_json out;
  MAVREL_RETURN_IF_ERROR(database.With(ctx, [&](soci::session& s) -> Status {
    const models::Dialect dialect = models::DialectOf(s);
    // Each selection takes the time bound afresh, as each aggregate starts from it anew.
    auto calls = [&] {
      // Starts from the probe condition, so health probes stay out of all call figures. The
      // condition has no parameter, so numbering still begins at :a1.
      Filter f;
      f.where = std::string(kNotProbe);
      if (q.days >= 1) {
        f.Add("\"created_at\" >=", models::FormatStoredTime(LocalDaysBack(q.days), dialect));
      }
      if (!q.purpose.empty()) f.Add("\"purpose\" =", q.purpose);
      if (!q.model_id.empty()) f.Add("\"channel_model_id\" =", q.model_id);
      if (!q.channel_id.empty()) f.Add("\"channel_id\" =", q.channel_id);
      return f;
    };
    // The counterpart for the usage log, which supplies the costs. It has no probe condition, so
    // with no filter and `days` below 1 it is empty and the whole table is summed.
    auto usage = [&] {
      Filter f;
      if (q.days >= 1) {
        f.Add("\"created_at\" >=", models::FormatStoredTime(LocalDaysBack(q.days), dialect));
      }
      if (!q.purpose.empty()) f.Add("\"purpose\" =", q.purpose);
      if (!q.model_id.empty()) f.Add("\"model_config_id\" =", q.model_id);
      return f;
    };
    const std::string kCallsFrom = " FROM \"llm_call_logs\"";
    const std::string kUsageFrom = " FROM \"token_usage_logs\"";
    const std::string kTokenSums =
        "SUM(\"input_tokens\"), SUM(\"output_tokens\"), SUM(\"cached_input_tokens\")";

    // `f` is reused for one query after another. It has to be assigned anew before each, since the
    // SQL text takes its clause and the binding its arguments from the same object.
    Filter f = calls();
    MAVREL_ASSIGN_OR_RETURN(
        auto totals,
        llm::SelectNumbers(s,
                           "SELECT COUNT(*), " + kTokenSums +
                               ", SUM(\"reasoning_tokens\"), SUM(\"input_tokens\" + "
                               "\"output_tokens\" + \"reasoning_tokens\"), "
                               "AVG(CAST(\"latency_ms\" AS DOUBLE PRECISION)), " +
                               std::string(kSuccessCount) + kCallsFrom + f.Clause(),
                           8, f.args));
    // The indexes follow the select list: 0 calls, 1 to 3 input, output and cached tokens, 4
    // reasoning tokens, 5 their total, 6 latency, 7 successes. A column added in the middle shifts
    // every index below and changes the count passed to the query.
    std::vector<double> t = totals.empty() ? std::vector<double>(8, 0) : totals[0];
    f = usage();
    MAVREL_ASSIGN_OR_RETURN(
        auto cost, llm::SelectNumbers(s, "SELECT SUM(\"cost\")" + kUsageFrom + f.Clause(), 1,
                                      f.args));
    // Unlike the costs per group further down, a failure of this query is returned and no
    // dashboard is built.
    const double total_cost = cost.empty() ? 0 : cost[0][0];
    nlohmann::ordered_json totals_json;
    totals_json["total_calls"] = Whole(t[0]);
    totals_json["total_input_tokens"] = Whole(t[1]);
    totals_json["total_output_tokens"] = Whole(t[2]);
    totals_json["total_cached_tokens"] = Whole(t[3]);
    totals_json["total_reasoning_tokens"] = Whole(t[4]);
    totals_json["total_tokens"] = Whole(t[5]);
    totals_json["total_cost"] = total_cost;
    totals_json["avg_latency_ms"] = t[6];
    totals_json["success_rate"] = Ratio(t[7], t[0]);
    totals_json["cache_hit_rate"] = Ratio(t[3], t[1]);
    out["totals"] = std::move(totals_json);

    // By purpose; costs of a failed cost query read 0.
    f = calls();
    MAVREL_ASSIGN_OR_RETURN(
        auto purposes,
        SelectLabelled(s,
                       "SELECT \"purpose\", COUNT(*), " + kTokenSums +
                           ", SUM(\"reasoning_tokens\"), " + std::string(kSuccessCount) +
                           kCallsFrom + f.Clause() +
                           " GROUP BY \"purpose\" ORDER BY COUNT(*) DESC, \"purpose\"",
                       6, f.args));
    // Keyed by the label as SelectLabelled reads it, so usage and calls without a purpose meet
    // under "".
    std::map<std::string, double> purpose_cost;
    f = usage();
    if (auto rows = SelectLabelled(s,
                                   "SELECT \"purpose\", SUM(\"cost\")" + kUsageFrom + f.Clause() +
                                       " GROUP BY \"purpose\"",
                                   1, f.args)) {
      for (const auto& r : *rows) purpose_cost[r.label] = r.numbers[0];
    }
    out["by_purpose"] = nlohmann::ordered_json::array();
    for (const auto& r : purposes) {
      const auto& n = r.numbers;
      nlohmann::ordered_json row;
      row["purpose"] = r.label;
      // The call rows decide which purposes are listed. One without usage rows costs 0, and a
      // purpose found only in the usage log does not appear.
      auto c = purpose_cost.find(r.label);
      UsageMembers(row, n, 0, true, c == purpose_cost.end() ? 0.0 : c->second, true);
      out["by_purpose"].push_back(std::move(row));
    }

    // By model; costs by the usage rows' model_config_id, a failed query reading 0.
    f = calls();
    MAVREL_ASSIGN_OR_RETURN(
        auto model_rows,
        SelectLabelled(s,
                       "SELECT \"model_name\", \"channel_model_id\", COUNT(*), " + kTokenSums +
                           ", SUM(\"reasoning_tokens\"), " + std::string(kSuccessCount) +
                           kCallsFrom + f.Clause() +
                           " GROUP BY \"model_name\", \"channel_model_id\" ORDER BY COUNT(*) "
                           "DESC, \"model_name\", \"channel_model_id\"",
                       7, f.args));
    std::map<int64_t, double> model_cost;
    f = usage();
    if (auto rows = llm::SelectIdNumbers(s,
                                         "SELECT \"model_config_id\", SUM(\"cost\")" +
                                             kUsageFrom + f.Clause() +
                                             " GROUP BY \"model_config_id\"",
                                         f.args)) {
      for (const auto& [id, c] : *rows) model_cost[id] = c;
    }
    out["by_model"] = nlohmann::ordered_json::array();
    for (const auto& r : model_rows) {
      const auto& n = r.numbers;
      nlohmann::ordered_json row;
      // A missing or empty model name is shown as "unknown"; the id still tells such rows apart.
      row["model_name"] = r.label.empty() ? "unknown" : r.label;
      row["channel_model_id"] = static_cast<uint64_t>(Whole(n[0]));
      auto c = model_cost.find(Whole(n[0]));
      // Starts at 1 because n[0] is the model id, selected ahead of the counts.
      UsageMembers(row, n, 1, true, c == model_cost.end() ? 0.0 : c->second, true);
      out["by_model"].push_back(std::move(row));
    }

    // By channel, named from llm_channels where the channel still exists.
    f = calls();
    MAVREL_ASSIGN_OR_RETURN(
        auto channel_rows,
        llm::SelectNumbers(s,
                           "SELECT \"channel_id\", COUNT(*), " + kTokenSums + ", " +
                               std::string(kSuccessCount) + kCallsFrom + f.Clause() +
                               " GROUP BY \"channel_id\" ORDER BY COUNT(*) DESC, \"channel_id\"",
                           6, f.args));
    std::vector<std::string> ids;
    for (const auto& r : channel_rows) {
      // Id 0 stands for calls without a channel here. It has no name to look up, so it stays out
      // of the list.
      if (Whole(r[0]) != 0) ids.push_back(std::to_string(Whole(r[0])));
    }
    std::map<int64_t, std::string> names;
    // With no ids the list would be "IN ()", which PostgreSQL rejects as a syntax error.
    if (!ids.empty()) {
      std::string marks;
      for (size_t i = 0; i < ids.size(); ++i) {
        // Three ids give ":a1, :a2, :a3", the order in which SelectLabelled binds them.
        marks += (i == 0 ? ":a" : ", :a") + std::to_string(i + 1);
      }
      // The name comes first because SelectLabelled expects the text column there; the id is then
      // the only number. If the query fails, `names` stays empty and the substitutes below are
      // used.
      if (auto rows = SelectLabelled(
              s, "SELECT \"name\", \"id\" FROM \"llm_channels\" WHERE \"id\" IN (" + marks + ")",
              1, ids)) {
        for (const auto& r : *rows) names[Whole(r.numbers[0])] = r.label;
      }
    }
    out["by_channel"] = nlohmann::ordered_json::array();
    for (const auto& n : channel_rows) {
      const int64_t id = Whole(n[0]);
      nlohmann::ordered_json row;
      row["channel_id"] = static_cast<uint64_t>(id);
      if (auto it = names.find(id); it != names.end() && !it->second.empty()) {
        row["channel_name"] = it->second;
      } else {
        // A deleted channel 7 is shown as "channel #7", and id 0 as "unknown".
        row["channel_name"] = id != 0 ? "channel #" + std::to_string(id) : std::string("unknown");
      }
      // The select has no reasoning column, hence the first false, and no cost is queried per
      // channel, so 0 is passed.
      UsageMembers(row, n, 1, false, 0.0, true);
      out["by_channel"].push_back(std::move(row));
    }

    // The trend in buckets of the chosen granularity.
    f = calls();
    // The same expression stands in the select, GROUP BY and ORDER BY, so that the selected label
    // is exactly what the rows are grouped by.
    const std::string bucket = BucketExpression(postgres, q.granularity);
    MAVREL_ASSIGN_OR_RETURN(
        auto trend,
        SelectLabelled(s,
                       "SELECT " + bucket + ", COUNT(*), " + kTokenSums + kCallsFrom + f.Clause() +
                           " GROUP BY " + bucket + " ORDER BY " + bucket + " ASC",
                       4, f.args));
    // The member is called "daily" for every granularity. Buckets without calls are not filled in,
    // so a quiet day is absent and not zero.
    out["daily"] = nlohmann::ordered_json::array();
    for (const auto& r : trend) {
      const auto& n = r.numbers;
      nlohmann::ordered_json row;
      row["date"] = r.label;
      // The last flag must stay false: the select yields four numbers and no success count, so
      // reading one would go past the end.
      UsageMembers(row, n, 0, false, 0.0, false);
      out["daily"].push_back(std::move(row));
    }
    return OK();
  }));
  return out;
}

// A numeric filter of the query: "" when absent, else its digits; false after answering 400.
bool IdFilter(const ServerRequest& req, ServerResponse& resp, std::string_view key,
              std::string& out) {
  // Surrounding spaces are dropped, so a blank value counts as absent. The text is kept, not the
  // number, because Filter binds its values as texts.
  out = std::string(utf8::TrimSpace(req.Query(key)));
  if (out.empty()) return true;
  if (Result<uint64_t> id = ParseUint(out); !id) {
    WriteJSONError(resp, 400, "invalid " + std::string(key));
    return false;
  }
  return true;
}

using DBBody = std::function<void(db::Database&, ServerRequest&, ServerResponse&)>;

// The counterpart of WithLLM for the routes that read tables. The body gets only the database, so
// these routes work without a gateway.
HandlerFactory WithDB(DBBody body) {
  return [body](const AppDeps& d) -> HttpHandler {
    return [d, body](ServerRequest& req, ServerResponse& resp) {
      if (d.db == nullptr) return WriteJSONError(resp, 503, "database unavailable");
      body(*d.db, req, resp);
    };
  };
}

}  // namespace

// Fills in one entry per route, keyed by the handler name of the route table; a name that matches
// no row is never reached, and a row without an entry answers 501. The bodies check the path id
// first, then decode the request body, then call the gateway. Each helper that returns false has
// already written its answer, so the body must return at once.
void AddLLMHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["llmOverview"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->Overview(req.context));
  });
  out["llmListChannels"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->ListChannels(req.context));
  });
  out["llmCreateChannel"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    llm::ChannelInput in;
    if (!DecodeLLMBody(req, resp, llm::ChannelInputFromJSON, in)) return;
    WriteLLMResult(resp, d.llm->CreateChannel(req.context, in));
  });
  out["llmUpdateChannel"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, kBadChannel, id)) return;
    llm::ChannelInput in;
    if (!DecodeLLMBody(req, resp, llm::ChannelInputFromJSON, in)) return;
    WriteLLMResult(resp, d.llm->UpdateChannel(req.context, id, in));
  });
  out["llmDeleteChannel"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, kBadChannel, id)) return;
    WriteOK(resp, d.llm->DeleteChannel(req.context, id));
  });
  out["llmSyncChannelModels"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        int64_t id = 0;
        if (!PathID(req, resp, kBadChannel, id)) return;
        WriteLLMResult(resp, d.llm->SyncChannelModels(req.context, id));
      });
  out["llmCreateChannelModel"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        int64_t id = 0;
        if (!PathID(req, resp, kBadChannel, id)) return;
        llm::ChannelModelInput in;
        if (!DecodeLLMBody(req, resp, llm::ChannelModelInputFromJSON, in)) return;
        WriteLLMResult(resp, d.llm->CreateChannelModel(req.context, id, in));
      });
  out["llmListChannelModels"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        std::optional<int64_t> channel;
        // The value is not trimmed here, so " 5" is refused. Without the parameter the optional
        // stays empty and no channel is passed.
        if (std::string c = req.Query("channel_id"); !c.empty()) {
          Result<uint64_t> id = ParseUint(c);
          if (!id) return WriteJSONError(resp, 400, "invalid channel_id");
          channel = static_cast<int64_t>(*id);
        }
        WriteLLMResult(resp, d.llm->ListChannelModels(req.context, channel));
      });
  out["llmUpdateChannelModel"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        int64_t id = 0;
        if (!PathID(req, resp, "invalid model id", id)) return;
        llm::ChannelModelInput in;
        if (!DecodeLLMBody(req, resp, llm::ChannelModelInputFromJSON, in)) return;
        WriteLLMResult(resp, d.llm->UpdateChannelModel(req.context, id, in));
      });
  out["llmDeleteChannelModel"] =
      WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
        int64_t id = 0;
        // The empty message sends the parser's own text: "abc" answers `strconv.ParseUint: parsing
        // "abc": invalid syntax`.
        if (!PathID(req, resp, "", id)) return;
        WriteOK(resp, d.llm->DeleteChannelModel(req.context, id));
      });
  out["llmListGroups"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->ListGroups(req.context));
  });
  out["llmCreateGroup"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    llm::GroupInput in;
    if (!DecodeLLMBody(req, resp, llm::GroupInputFromJSON, in)) return;
    // Creating and updating share one gateway operation; the missing id is what marks a new group.
    WriteLLMResult(resp, d.llm->SaveGroup(req.context, std::nullopt, in));
  });
  out["llmUpdateGroup"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, "", id)) return;
    llm::GroupInput in;
    if (!DecodeLLMBody(req, resp, llm::GroupInputFromJSON, in)) return;
    WriteLLMResult(resp, d.llm->SaveGroup(req.context, id, in));
  });
  out["llmDeleteGroup"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, "", id)) return;
    WriteOK(resp, d.llm->DeleteGroup(req.context, id));
  });
  out["llmListRoutes"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->ListRoutes(req.context));
  });
  out["llmSaveRoute"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    llm::RouteInput in;
    if (!DecodeLLMBody(req, resp, llm::RouteInputFromJSON, in)) return;
    // The purpose comes from the path and is handed on as text, without the number check that ids
    // get.
    WriteLLMResult(resp, d.llm->SaveRoute(req.context, req.Param("purpose"), in));
  });
  out["llmHealth"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    WriteLLMResult(resp, d.llm->ListHealth(req.context));
  });
  out["llmHealthEvents"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    // Only the default is set here; a zero, negative or very large limit reaches the gateway as
    // given.
    WriteLLMResult(resp, d.llm->ListHealthEvents(req.context, IntQuery(req, "limit", 100)));
  });
  out["llmTestChannel"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, kBadChannel, id)) return;
    // The test depends on what the channel has. With listed models, one that answers proves it.
    // With none, there is nothing to probe, so the models are synchronised instead, and success of
    // that call is the proof.
    auto listed = d.llm->ListChannelModels(req.context, id);
    if (!listed) return WriteJSONError(resp, 400, listed.error().message());
    if (!listed->empty()) return WriteProbe(resp, ProbeChannelModels(req.context, *d.llm, *listed));
    auto found = d.llm->SyncChannelModels(req.context, id);
    if (!found) return WriteJSONError(resp, 400, found.error().message());
    nlohmann::ordered_json j;
    j["ok"] = true;
    // Present only on this path, and 0 is still a success: the synchronisation worked but found
    // nothing.
    j["discovered_models"] = found->size();
    handlers::WriteJSON(resp, 200, j);
  });
  out["llmProbeModel"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, "", id)) return;
    WriteProbe(resp, d.llm->prober().ProbeModel(req.context, id));
  });
  out["llmClearCooldown"] = WithLLM([](const AppDeps& d, ServerRequest& req, ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, "", id)) return;
    WriteOK(resp, d.llm->prober().ClearCooldown(req.context, id));
  });
  out["llmChannelStats"] = WithDB([](db::Database& database, ServerRequest& req,
                                     ServerResponse& resp) {
    int64_t id = 0;
    if (!PathID(req, resp, kBadChannel, id)) return;
    double total = 0;
    double success = 0;
    // A failing query reads as no calls: the statistics never fail after the id check.
    (void)database.With(req.context, [&](soci::session& s) -> Status {
      // The inner select takes the newest 200 calls that are not probes, and the outer one counts
      // them, so `total` is never above 200. LIMIT beside the aggregate would limit the single
      // result row and not the calls. PostgreSQL before version 16 also demands a name for the
      // inner select.
      MAVREL_ASSIGN_OR_RETURN(
          auto rows,
          llm::SelectNumbers(s,
                             "SELECT COUNT(*), " + std::string(kSuccessCount) +
                                 " FROM (SELECT \"success\" FROM \"llm_call_logs\" WHERE "
                                 "\"channel_id\" = :a1 AND " +
                                 std::string(kNotProbe) +
                                 " ORDER BY \"created_at\" DESC LIMIT 200) recent",
                             2, {std::to_string(id)}));
      if (!rows.empty()) {
        total = rows[0][0];
        success = rows[0][1];
      }
      return OK();
    });
    nlohmann::ordered_json j;
    j["channel_id"] = static_cast<uint64_t>(id);
    j["total"] = Whole(total);
    j["success"] = Whole(success);
    // A percentage, unlike the fractions of the dashboard: 150 successes in 200 calls give 75 here
    // and 0.75 there.
    j["success_rate"] = total > 0 ? success / total * 100 : 0.0;
    handlers::WriteJSON(resp, 200, j);
  });
  out["llmLogs"] = WithDB([](db::Database& database, ServerRequest& req, ServerResponse& resp) {
    int64_t limit = IntQuery(req, "limit", 100);
    // An out-of-range limit is replaced, not clamped: 900 gives 100 rows, not 500.
    if (limit < 1 || limit > 500) limit = 100;
    int64_t offset = IntQuery(req, "offset", 0);
    if (offset < 1) offset = 0;
    models::Query q{.order_by = "\"created_at\" DESC", .limit = limit, .offset = offset};
    // Adds a condition and its value together, so the nth "?" belongs to the nth argument. The
    // column name is written into the SQL and must come from this code.
    auto equal = [&q](std::string_view column, models::Value v) {
      if (!q.where.empty()) q.where += " AND ";
      q.where += "\"" + std::string(column) + "\" = ?";
      q.args.push_back(std::move(v));
    };
    for (std::string_view key : {"purpose", "outcome"}) {
      if (std::string v(utf8::TrimSpace(req.Query(key))); !v.empty()) equal(key, std::move(v));
    }
    std::string channel;
    if (!IdFilter(req, resp, "channel_id", channel)) return;
    // Reading the result without a test is allowed because IdFilter has just parsed the same text
    // successfully.
    if (!channel.empty()) equal("channel_id", static_cast<int64_t>(*ParseUint(channel)));
    std::vector<models::LLMCallLog> rows;
    Status st = database.With(req.context, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::LLMCallLog>(s, q));
      return OK();
    });
    if (!st) return WriteJSONError(resp, 400, st.error().message());
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : rows) list.push_back(models::ToJSON(r));
    handlers::WriteJSON(resp, 200, list);
  });
  out["llmDashboard"] = WithDB([](db::Database& database, ServerRequest& req,
                                  ServerResponse& resp) {
    DashboardQuery q;
    q.days = IntQuery(req, "days", 7);
    q.purpose = std::string(utf8::TrimSpace(req.Query("purpose")));
    q.granularity = std::string(utf8::TrimSpace(req.Query("granularity")));
    // An unknown word is not refused either; BucketExpression treats it as "day".
    if (q.granularity.empty()) q.granularity = "day";
    // Both ids are checked before the dashboard runs, so a malformed one costs no query.
    if (!IdFilter(req, resp, "model_id", q.model_id)) return;
    if (!IdFilter(req, resp, "channel_id", q.channel_id)) return;
    auto r = Dashboard(req.context, database, q);
    if (!r) return WriteJSONError(resp, 400, r.error().message());
    handlers::WriteJSON(resp, 200, *r);
  });
}

}  // namespace mavrel::handlers::internal
