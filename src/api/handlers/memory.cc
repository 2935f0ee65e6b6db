// Memory routes: counts, a recall run as the agent would run it, pages of episodic memories
// and cognition nodes and edges, and the cognition graph whole or around one node. Nothing here
// writes memory; every read is a bound query.
#include <chrono>
#include <set>

#include <soci/soci.h>

#include "src/api/handlers/internal.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/config/manager.h"
#include "src/db/database.h"
#include "src/memory/memory_system.h"
#include "src/memory/recall_result.h"
#include "src/memory/sensory_buffer.h"
#include "src/models/memory.h"
#include "src/models/value.h"
#include "src/tools/registry.h"

namespace mavrel::handlers {

namespace {

using Json = nlohmann::ordered_json;
using internal::HandlerFactory;

// A size in bytes, tested before the body is parsed; a body of exactly 65536 bytes still passes.
constexpr size_t kRecallBodyLimit = 65536;
// Compared with the length of the trimmed query in bytes, so text outside ASCII reaches it with
// fewer than 2000 characters.
constexpr size_t kRecallQueryLimit = 2000;
constexpr double kStrengthDecayPerDay = 0.01;

// The strength is worked out for the moment `now` at each read and not taken from a field of the
// record. A caller that shows several rows passes the same `now` for all of them, so that their
// strengths can be compared.
Json EpisodicMemoryInfo(const models::EpisodicMemoryRecord& r, models::Time now) {
  Json j;
  j["id"] = r.id;
  // An absent user gives JSON null, so the key is present in every view.
  j["user_id"] = r.user_id ? Json(*r.user_id) : Json(nullptr);
  j["user_name"] = r.user_name ? Json(*r.user_name) : Json(nullptr);
  j["content"] = r.content;
  j["event_time"] = models::FormatRFC3339Nano(r.event_time);
  j["importance_score"] = r.importance_score;
  j["strength"] = memory::CalculateStrength(r.created_at, r.access_count, now, r.importance_score,
                                            kStrengthDecayPerDay);
  j["access_count"] = r.access_count;
  j["created_at"] = models::FormatRFC3339Nano(r.created_at);
  return j;
}

// Three members are constants here: `event_time` and `last_accessed_at` are null and `metadata` is
// an empty object, whatever the node holds. The node's `confidence` goes out under the name
// `confidence_score`.
Json CognitiveNodeInfo(const models::CognitiveNode& n) {
  Json j;
  j["id"] = n.id;
  j["node_type"] = n.node_type;
  j["title"] = n.title;
  j["content"] = n.content;
  j["event_time"] = nullptr;
  j["success_count"] = n.success_count;
  j["failure_count"] = n.failure_count;
  j["confidence_score"] = n.confidence;
  j["last_accessed_at"] = nullptr;
  j["metadata"] = Json::object();
  j["created_time"] = models::FormatRFC3339Nano(n.created_at);
  j["updated_time"] = models::FormatRFC3339Nano(n.updated_at);
  return j;
}

// Each end goes out under two names, `source` and `source_node_id`, `target` and `target_node_id`.
// The members of a pair have to carry the same id.
Json CognitiveEdgeInfo(const models::CognitiveEdge& e) {
  Json j;
  j["id"] = e.id;
  j["source"] = e.source_id;
  j["target"] = e.target_id;
  j["source_node_id"] = e.source_id;
  j["target_node_id"] = e.target_id;
  j["relation_name"] = e.relation;
  j["created_at"] = models::FormatRFC3339Nano(e.created_at);
  return j;
}

template <typename R, typename F>
Json Views(const std::vector<R>& rows, F view) {
  // Starting from an array makes an empty result read as [] and not as null.
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(view(r));
  return list;
}

// The table of R with only the named columns, so that a read selects nothing more.
template <typename R>
models::Table Projection(std::initializer_list<std::string_view> names) {
  // The columns come out in the order of `names`, and readers of the rows address them by that
  // position, so a change in the order at a call has to be matched where its rows are read. Each
  // name must be a column of R, since the result of Find is dereferenced at once.
  const models::Table& full = R::Schema().table();
  std::vector<models::Column> cols;
  for (std::string_view n : names) cols.push_back(*full.Find(n));
  return models::Table(full.name(), std::move(cols));
}

// Placeholders for n bound values: 3 gives "(?, ?, ?)". For 0 it would give "()", so callers deal
// with an empty list before they build the condition.
std::string InList(size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out + ")";
}

// "%text%" for a LIKE over lower-cased columns; the text's own "%" and "_" stay wildcards.
std::string ContainsPattern(std::string_view lowered) { return "%" + std::string(lowered) + "%"; }

// A parameter of nothing but white space comes out empty, and the handlers treat that as a filter
// that was not given.
std::string Trimmed(const ServerRequest& req, std::string_view key) {
  return std::string(utf8::TrimSpace(req.Query(key)));
}

// The memory system's database; answers 500 and gives null when there is none.
db::Database* MemoryDB(const AppDeps& d, ServerResponse& resp) {
  if (d.memory == nullptr || d.memory->DB == nullptr) {
    WriteJSONError(resp, 500, "memory not available");
    return nullptr;
  }
  return d.memory->DB;
}

// The offset and clamped limit of a paged list.
models::Query Page(const ServerRequest& req, int64_t fallback, int64_t maximum) {
  models::Query q;
  // A negative offset is raised to 0.
  q.offset = std::max<int64_t>(0, IntQuery(req, "offset", 0));
  q.limit = internal::ClampLimit(IntQuery(req, "limit", fallback), 1, maximum, fallback);
  return q;
}

// Adds `cond` to the query's conditions with AND, with one bound value per "?".
void AndWhere(models::Query& q, std::string_view cond, std::initializer_list<std::string> values) {
  // Conditions are joined without parentheses of their own. AND binds tighter than OR, so a `cond`
  // that contains OR must bring its own parentheses or it would loosen the filters before it.
  if (!q.where.empty()) q.where += " AND ";
  q.where += cond;
  // Values are appended in the order of the calls, which keeps them in step with the "?" marks in
  // `where`.
  for (const auto& v : values) q.args.emplace_back(v);
}

// Runs `fn` in a session and keeps its value in `out`, so the answer is written only after
// db->With has returned. An error from `fn`, or from With itself, becomes a 500 with its message,
// and nothing of a half-built value is sent.
template <typename Fn>
void ReadAndAnswer(db::Database* db, ServerRequest& req, ServerResponse& resp, Fn fn) {
  Json out;
  Status st = db->With(req.context, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(out, fn(s));
    return OK();
  });
  if (!st) return WriteJSONError(resp, 500, st.error().message());
  handlers::WriteJSON(resp, 200, out);
}

// Answers the rows of R that `q` selects, newest first by `order_by`, as views.
template <typename R, typename V>
void AnswerRows(db::Database* db, ServerRequest& req, ServerResponse& resp, models::Query q,
                const char* order_by, V view) {
  // The callers end their order with "id" to settle ties. Without it, rows with equal times could
  // change places between two requests, and a row could show up on two pages or on none.
  q.order_by = order_by;
  ReadAndAnswer(db, req, resp, [&](soci::session& s) -> Result<Json> {
    MAVREL_ASSIGN_OR_RETURN(auto rows, models::List<R>(s, q));
    return Views(rows, view);
  });
}

// A column that is null or holds another type reads as an empty string. The index is not checked,
// so it has to lie within the selected columns.
std::string Text(const models::Row& row, size_t i) {
  const std::string* s = std::get_if<std::string>(&row[i]);
  return s != nullptr ? *s : "";
}

// The limit holds for each table by itself, so the list can reach 40 rows.
constexpr int64_t kRefusedRowsShown = 20;

// The rows the embedding endpoint refuses and that are therefore in no vector index: counts
// per table and the first of them by the time they are asked for again, with the reason.
Result<Json> RefusedRows(soci::session& s) {
  // The counts and the lists share this condition and its one bound value, false, so that both
  // speak of the same rows.
  const std::string where = "\"vector_refused\" IS NOT NULL AND \"vector_synced\" = ?";
  const models::Query q{.where = where, .args = {false}, .order_by = "\"vector_retry_at\", \"id\"",
                        .limit = kRefusedRowsShown};
  Json out;
  Json rows = Json::array();
  // Reads the columns by position: id, reason, retry time, number of refusals. Both projections
  // below must keep that order. Rows are appended table by table, so the joint list is sorted by
  // retry time only within each table.
  auto add = [&](const char* table, const std::vector<models::Row>& found) {
    for (const auto& r : found) {
      Json j;
      j["table"] = table;
      j["id"] = Text(r, 0);
      j["reason"] = Text(r, 1);
      const models::Time* at = std::get_if<models::Time>(&r[2]);
      // A row without a retry time shows null here, while a missing refusal count below shows 0.
      j["retry_at"] = at != nullptr ? Json(models::FormatRFC3339Nano(*at)) : Json(nullptr);
      const int64_t* n = std::get_if<int64_t>(&r[3]);
      j["refusals"] = n != nullptr ? *n : 0;
      rows.push_back(std::move(j));
    }
  };
  // Static, so the projection is built at the first call and shared by later ones.
  static const models::Table kEpisodic = Projection<models::EpisodicMemoryRecord>(
      {"id", "vector_refused", "vector_retry_at", "vector_refusals"});
  static const models::Table kNodes =
      Projection<models::CognitiveNode>({"id", "vector_refused", "vector_retry_at", "vector_refusals"});
  // Counted without the limit: with 50 refused rows in a table the count says 50 while the list
  // holds 20 of them.
  MAVREL_ASSIGN_OR_RETURN(int64_t episodic, models::CountRows(s, kEpisodic, {.where = where, .args = {false}}));
  MAVREL_ASSIGN_OR_RETURN(int64_t nodes, models::CountRows(s, kNodes, {.where = where, .args = {false}}));
  MAVREL_ASSIGN_OR_RETURN(auto episodic_rows, models::SelectRows(s, kEpisodic, q));
  add("episodic", episodic_rows);
  MAVREL_ASSIGN_OR_RETURN(auto node_rows, models::SelectRows(s, kNodes, q));
  add("cognition", node_rows);
  out["cognitive_nodes"] = nodes;
  out["episodic"] = episodic;
  out["rows"] = std::move(rows);
  return out;
}

HttpHandler MemoryStats(const AppDeps& d) {
  // The dependencies are captured by value because the handler runs after this factory has
  // returned.
  return [d](ServerRequest& req, ServerResponse& resp) {
    db::Database* db = MemoryDB(d, resp);
    // MemoryDB has already written the 500 when it gives null, so the handler must return without
    // a second answer.
    if (db == nullptr) return;
    // The first read that fails ends the whole answer with a 500; no partial counts are sent.
    ReadAndAnswer(db, req, resp, [&](soci::session& s) -> Result<Json> {
      MAVREL_ASSIGN_OR_RETURN(int64_t episodic, models::Count<models::EpisodicMemoryRecord>(s));
      MAVREL_ASSIGN_OR_RETURN(int64_t nodes, models::Count<models::CognitiveNode>(s));
      MAVREL_ASSIGN_OR_RETURN(int64_t edges, models::Count<models::CognitiveEdge>(s));
      Json j;
      j["cognitive_edge_count"] = edges;
      j["cognitive_node_count"] = nodes;
      j["episodic_count"] = episodic;
      // This number comes from the memory system's sensory buffer; the others are read through the
      // session.
      j["sensory_pending"] = d.memory->Sensory().CheckBuffer(req.context, "main").size();
      MAVREL_ASSIGN_OR_RETURN(j["vector_refused"], RefusedRows(s));
      return j;
    });
  };
}

// The recall request; members outside its shape are refused.
Result<nlohmann::json> DecodeRecallRequest(std::string_view body) {
  // Tested before parsing, so an oversized body costs no parse.
  if (body.size() > kRecallBodyLimit) return Fail("http: request body too large");
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json v, mavrel::json::Parse(body));
  if (!v.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into the recall request", v.type_name()));
  }
  static const std::set<std::string, std::less<>> kMembers = {
      "query", "mode", "scope", "target_user", "start_time", "end_time", "category", "result_mode"};
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!kMembers.contains(it.key())) return Fail(Errorf("json: unknown field \"{}\"", it.key()));
    // Null is let through for a known member. Member later reads it as an empty string, the same
    // as a member left out.
    if (!it->is_string() && !it->is_null()) {
      return Fail(Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(),
                         it.key()));
    }
  }
  return v;
}

// Missing, null and empty all give "", so callers need a single test.
std::string Member(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// A value outside `allowed` is replaced by the fallback without an error. The comparison is exact
// after trimming: for the mode, " episodic " gives "episodic", while "Episodic" gives "hybrid".
std::string RecallOption(std::string_view value, std::initializer_list<std::string_view> allowed,
                         std::string_view fallback) {
  std::string_view v = utf8::TrimSpace(value);
  for (std::string_view a : allowed) {
    if (a == v) return std::string(v);
  }
  return std::string(fallback);
}

HttpHandler RecallMemory(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    // The state of the tool is settled before the body is looked at, so a disabled tool answers
    // 409 even to a malformed request.
    if (d.tools == nullptr) return WriteJSONError(resp, 503, "tool registry not available");
    if (d.tools->Get("recall_memory") == nullptr) {
      return WriteJSONError(resp, 503, "recall_memory tool not available");
    }
    if (!d.tools->IsEnabled("recall_memory")) {
      return WriteJSONError(resp, 409, "recall_memory tool is disabled");
    }
    Result<nlohmann::json> body = DecodeRecallRequest(req.body);
    if (!body) return WriteJSONError(resp, 400, "invalid request body: " + body.error().message());
    // Trimmed first, so a query of blanks is refused as missing and outer blanks do not count
    // towards the length limit.
    std::string query(utf8::TrimSpace(Member(*body, "query")));
    if (query.empty()) return WriteJSONError(resp, 400, "query is required");
    if (query.size() > kRecallQueryLimit) return WriteJSONError(resp, 400, "query is too long");

    tools::Args args = nlohmann::json::object();
    args["query"] = query;
    args["mode"] =
        RecallOption(Member(*body, "mode"), {"hybrid", "episodic", "social", "cognition"}, "hybrid");
    args["scope"] = RecallOption(Member(*body, "scope"), {"self", "social", "all"}, "self");
    args["result_mode"] =
        RecallOption(Member(*body, "result_mode"), {"config", "pruned", "llm_summary"}, "config");
    // These go to the tool as plain text and only when they hold something; their content is not
    // checked here. Leaving out an empty one lets the tool see it as absent and not as an empty
    // value.
    for (const char* key : {"target_user", "start_time", "end_time", "category"}) {
      std::string v(utf8::TrimSpace(Member(*body, key)));
      if (!v.empty()) args[key] = v;
    }
    // The order of the argument object as the tool is given it.
    Json shown;
    // `shown` keeps its members in the order they are inserted, so this list decides the order in
    // the answer. An argument added above must be added here too, or the answer will not show it.
    for (const char* key : {"query", "mode", "scope", "result_mode", "target_user", "start_time",
                            "end_time", "category"}) {
      if (args.contains(key)) shown[key] = args[key];
    }

    tools::ToolContext tc;
    // Both ids are repeated in the answer, so that a caller can tie it to this one run.
    tc.call_id = NewUUID();
    tc.trace_id = NewUUID();
    // A steady clock, so a change of the system time during the run cannot distort the duration.
    auto started = std::chrono::steady_clock::now();
    tc.chain_id = d.MainChain().id;
    tc.caller = "admin-ui";
    // The summary's model call takes at least 10 s and must end before the console's request
    // does; the declaration holds those bounds.
    int64_t timeout = 90;
    if (d.config != nullptr) {
      timeout = d.config->GetDeclaredInt(req.context, "memory.recall.summary.timeout_seconds");
    }
    tc.timeout = timeout;
    tools::Tool::Outcome out = d.tools->Execute(req.context, "recall_memory", args, tc);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // An error of the call itself gives a 500. A tool that ran and reports failure still answers
    // 200, with `success` false and its `error` in the body, so clients have to look at `success`.
    if (out.error) return WriteJSONError(resp, 500, out.error->message());
    if (!out.result) return WriteJSONError(resp, 500, "recall_memory returned no result");
    const tools::ToolResult& r = *out.result;
    Json j;
    j["tool"] = "recall_memory";
    j["call_id"] = tc.call_id;
    j["trace_id"] = tc.trace_id;
    j["duration_ms"] = elapsed.count();
    j["arguments"] = std::move(shown);
    j["success"] = r.success;
    // Empty parts are left out, so `output`, `data` and `error` may each be missing; data of {} or
    // [] counts as empty.
    if (!r.output.empty()) j["output"] = r.output;
    if (!r.data.is_null() && !r.data.empty()) j["data"] = Json(r.data);
    if (!r.error.empty()) j["error"] = r.error;
    handlers::WriteJSON(resp, 200, j);
  };
}

HttpHandler ListEpisodicMemories(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    db::Database* db = MemoryDB(d, resp);
    if (db == nullptr) return;
    models::Query q = Page(req, 50, 200);
    if (std::string user = Trimmed(req, "user_id"); !user.empty()) {
      // Checked before the database is read, so a malformed id gives a 400 and not an empty page.
      if (!IsValidUUID(user)) return WriteJSONError(resp, 400, "Invalid user_id");
      AndWhere(q, "\"user_id\" = ?", {user});
    }
    // Lower-cased because the column is compared through LOWER: "Tea" becomes "%tea%" and finds
    // "Green TEA".
    if (std::string search = utf8::ToLower(Trimmed(req, "search")); !search.empty()) {
      AndWhere(q, "LOWER(\"content\") LIKE ?", {ContainsPattern(search)});
    }
    // Taken once for the page, so every row's strength is measured at the same moment.
    auto now = std::chrono::system_clock::now();
    AnswerRows<models::EpisodicMemoryRecord>(
        db, req, resp, std::move(q), "\"created_at\" DESC, \"id\"",
        [now](const models::EpisodicMemoryRecord& r) { return EpisodicMemoryInfo(r, now); });
  };
}

HttpHandler GetEpisodicMemory(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    db::Database* db = MemoryDB(d, resp);
    if (db == nullptr) return;
    Result<std::string> id = ParseUUID(req.Param("id"));
    if (!id) return WriteJSONError(resp, 400, "Invalid memory_id");
    std::optional<models::EpisodicMemoryRecord> row;
    Status st = db->With(req.context, [&](soci::session& s) -> Status {
      auto r = models::Get<models::EpisodicMemoryRecord>(s, {*id});
      if (r) row = std::move(*r);
      // A record that is not there is no failure of the read: the status stays OK, `row` stays
      // empty, and the handler answers 404 below. Other errors go out as a 500.
      if (!r && !Is(r.error(), db::kRecordNotFound)) return Fail(r.error());
      return OK();
    });
    if (!st) return WriteJSONError(resp, 500, st.error().message());
    if (!row) return WriteJSONError(resp, 404, "Memory not found");
    handlers::WriteJSON(resp, 200, EpisodicMemoryInfo(*row, std::chrono::system_clock::now()));
  };
}

// Each statistic on its own read; a failed one reads as zero or empty.
Json GraphStats(soci::session& s) {
  int64_t nodes = models::Count<models::CognitiveNode>(s).value_or(0);
  int64_t edges = models::Count<models::CognitiveEdge>(s).value_or(0);
  double avg = 0;
  std::vector<std::string> types;
  // SOCI reports errors as exceptions. They are caught here, so a failed statistic does not cost
  // the caller the graph.
  try {
    // AVG over an empty table is NULL, and SOCI throws on a NULL fetched without an indicator.
    // With one, an empty table simply gives 0.
    soci::indicator ind = soci::i_ok;
    s << "SELECT AVG(\"confidence\") FROM \"cognitive_nodes\"", soci::into(avg, ind);
    if (ind != soci::i_ok) avg = 0;
  } catch (const std::exception&) {
    avg = 0;
  }
  try {
    soci::rowset<std::string> rs = (s.prepare << "SELECT DISTINCT \"node_type\" FROM \"cognitive_nodes\"");
    for (const auto& t : rs) types.push_back(t);
  } catch (const std::exception&) {
    // The read may fail after some rows have arrived; clearing the list avoids showing a part of
    // the types as if it were all of them.
    types.clear();
  }
  Json j;
  j["avg_confidence_score"] = avg;
  Json list = Json::array();
  // The SELECT names no order, so the types are sorted here to give a steady answer.
  for (auto& t : internal::SortedStrings(std::move(types))) list.push_back(std::move(t));
  j["node_types"] = std::move(list);
  j["total_edges"] = edges;
  j["total_nodes"] = nodes;
  return j;
}

// Reads both tables without a limit, which is why it selects a few columns only. Its nodes carry
// no content or times and its edges no id, so they are smaller than the views of the limited
// graph.
Result<Json> WholeGraph(soci::session& s) {
  static const models::Table kNodes =
      Projection<models::CognitiveNode>({"id", "node_type", "title", "confidence"});
  static const models::Table kEdges =
      Projection<models::CognitiveEdge>({"source_id", "target_id", "relation"});
  MAVREL_ASSIGN_OR_RETURN(auto nodes, models::SelectRows(s, kNodes, {}));
  MAVREL_ASSIGN_OR_RETURN(auto edges, models::SelectRows(s, kEdges, {}));
  Json j;
  // ordered_json keeps its members in a vector, so adding "edges" below can move "nodes" and leave
  // `ns` dangling. All nodes must be pushed before that line, as they are here.
  Json& ns = j["nodes"] = Json::array();
  for (const auto& r : nodes) {
    Json n;
    n["id"] = Text(r, 0);
    n["node_type"] = Text(r, 1);
    n["title"] = Text(r, 2);
    const double* c = std::get_if<double>(&r[3]);
    n["confidence_score"] = c != nullptr ? *c : 0.0;
    ns.push_back(std::move(n));
  }
  Json& es = j["edges"] = Json::array();
  for (const auto& r : edges) {
    Json e;
    e["source"] = Text(r, 0);
    e["target"] = Text(r, 1);
    e["relation_name"] = Text(r, 2);
    es.push_back(std::move(e));
  }
  return j;
}

// Every edge with an end among `ids`, unbounded and unordered.
Result<std::vector<models::CognitiveEdge>> EdgesTouching(soci::session& s,
                                                         const std::vector<std::string>& ids) {
  // An empty list would produce "IN ()", which many databases reject as a syntax error.
  if (ids.empty()) return std::vector<models::CognitiveEdge>{};
  models::Query q;
  q.where = "\"source_id\" IN " + InList(ids.size()) + " OR \"target_id\" IN " + InList(ids.size());
  // The condition holds two lists, so the ids are bound twice, one full pass for each: ids a and b
  // make four "?" filled with a, b, a, b.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& id : ids) q.args.push_back(id);
  }
  return models::List<models::CognitiveEdge>(s, q);
}

HttpHandler CognitionGraph(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    db::Database* db = MemoryDB(d, resp);
    if (db == nullptr) return;
    bool all = Trimmed(req, "mode") == "all";
    // Has an effect only on the newest-nodes branch; mode "all" ignores it.
    int64_t limit = internal::ClampLimit(IntQuery(req, "limit", 200), 1, 1000, 200);
    ReadAndAnswer(db, req, resp, [&](soci::session& s) -> Result<Json> {
      // These figures cover the whole tables, so `total_nodes` can be larger than the number of
      // nodes in the answer.
      Json stats = GraphStats(s);
      Json out;
      if (all) {
        MAVREL_ASSIGN_OR_RETURN(out, WholeGraph(s));
      } else {
        MAVREL_ASSIGN_OR_RETURN(auto nodes,
                                models::List<models::CognitiveNode>(
                                    s, {.order_by = "\"created_at\" DESC, \"id\"", .limit = limit}));
        std::vector<std::string> ids;
        for (const auto& n : nodes) ids.push_back(n.id);
        // One end among the chosen nodes is enough, so an edge can name a node that is not in
        // `nodes`. Whoever draws the graph has to expect such ends.
        MAVREL_ASSIGN_OR_RETURN(auto edges, EdgesTouching(s, ids));
        out["nodes"] = Views(nodes, CognitiveNodeInfo);
        out["edges"] = Views(edges, CognitiveEdgeInfo);
      }
      out["stats"] = std::move(stats);
      return out;
    });
  };
}

HttpHandler ListCognitionNodes(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    db::Database* db = MemoryDB(d, resp);
    if (db == nullptr) return;
    models::Query q = Page(req, 50, 200);
    if (std::string type = Trimmed(req, "node_type"); !type.empty()) {
      AndWhere(q, "\"node_type\" = ?", {type});
    }
    if (std::string search = utf8::ToLower(Trimmed(req, "search")); !search.empty()) {
      // The parentheses keep the OR together when a node type is also given: type AND (title OR
      // content). The pattern is passed twice because there are two "?" marks.
      AndWhere(q, "(LOWER(\"title\") LIKE ? OR LOWER(\"content\") LIKE ?)",
               {ContainsPattern(search), ContainsPattern(search)});
    }
    AnswerRows<models::CognitiveNode>(db, req, resp, std::move(q), "\"updated_at\" DESC, \"id\"",
                                      CognitiveNodeInfo);
  };
}

HttpHandler ListCognitionEdges(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    db::Database* db = MemoryDB(d, resp);
    if (db == nullptr) return;
    models::Query q = Page(req, 100, 500);
    if (std::string rel = Trimmed(req, "relation"); !rel.empty()) {
      AndWhere(q, "\"relation\" = ?", {rel});
    }
    // The same word serves as the request parameter and as the column name. It comes from this
    // fixed list, so no text of the request enters the SQL; only the parsed id is bound. With both
    // given, only edges from that source to that target remain.
    for (const char* param : {"source_id", "target_id"}) {
      std::string v = Trimmed(req, param);
      if (v.empty()) continue;
      Result<std::string> id = ParseUUID(v);
      if (!id) return WriteJSONError(resp, 400, std::string("Invalid ") + param);
      AndWhere(q, "\"" + std::string(param) + "\" = ?", {*id});
    }
    AnswerRows<models::CognitiveEdge>(db, req, resp, std::move(q), "\"created_at\" DESC, \"id\"",
                                      CognitiveEdgeInfo);
  };
}

HttpHandler GetCognitionNode(const AppDeps& d) {
  return [d](ServerRequest& req, ServerResponse& resp) {
    db::Database* db = MemoryDB(d, resp);
    if (db == nullptr) return;
    Result<std::string> id = ParseUUID(req.Param("id"));
    if (!id) return WriteJSONError(resp, 400, "Invalid node_id");
    // Carries "not found" out of the session, since the status is kept for real failures.
    bool missing = false;
    Json out;
    Status st = db->With(req.context, [&](soci::session& s) -> Status {
      auto node = models::Get<models::CognitiveNode>(s, {*id});
      if (!node) {
        if (!Is(node.error(), db::kRecordNotFound)) return Fail(node.error());
        missing = true;
        return OK();
      }
      MAVREL_ASSIGN_OR_RETURN(auto edges, EdgesTouching(s, {*id}));
      std::vector<std::string> neighbours;
      std::set<std::string> seen;
      for (const auto& e : edges) {
        for (const std::string* end : {&e.source_id, &e.target_id}) {
          // Collects the other ends, each once, and skips the node itself. For node A with edges
          // A-B, B-A, A-A and C-A the result is B, C: the second edge repeats B and the loop adds
          // nothing.
          if (*end != *id && seen.insert(*end).second) neighbours.push_back(*end);
        }
      }
      std::vector<models::CognitiveNode> around;
      // Skipped for a node without neighbours, for which InList would give "()"; `around` then
      // stays empty and shows as [].
      if (!neighbours.empty()) {
        models::Query q;
        q.where = "\"id\" IN " + InList(neighbours.size());
        for (const auto& n : neighbours) q.args.push_back(n);
        // Read without an order, so the neighbours need not follow the order of the edges. An id
        // with no node row is simply missing from the list.
        MAVREL_ASSIGN_OR_RETURN(around, models::List<models::CognitiveNode>(s, q));
      }
      out["node"] = CognitiveNodeInfo(*node);
      out["neighbors"] = Views(around, CognitiveNodeInfo);
      out["edges"] = Views(edges, CognitiveEdgeInfo);
      return OK();
    });
    if (!st) return WriteJSONError(resp, 500, st.error().message());
    // Tested after the status, so a failed read is not reported as a missing node.
    if (missing) return WriteJSONError(resp, 404, "Node not found");
    handlers::WriteJSON(resp, 200, out);
  };
}

}  // namespace

namespace internal {

// Stores the factories and not finished handlers: each handler comes into being when its factory
// is called with the dependencies. Assignment through [] replaces an entry that already has the
// same name, so the names have to be unique across the whole map.
void AddMemoryHandlers(std::map<std::string, HandlerFactory, std::less<>>& out) {
  out["memoryStats"] = MemoryStats;
  out["recallMemory"] = RecallMemory;
  out["listEpisodicMemories"] = ListEpisodicMemories;
  out["getEpisodicMemory"] = GetEpisodicMemory;
  out["cognitionGraph"] = CognitionGraph;
  out["listCognitionNodes"] = ListCognitionNodes;
  out["listCognitionEdges"] = ListCognitionEdges;
  out["getCognitionNode"] = GetCognitionNode;
}

}  // namespace internal

}  // namespace mavrel::handlers
