// The memory-record copies of the vector-database store: the single-row writers, the back-fill
// of a new record collection from the database, and the import of the records (or of the
// older layout's vector collections) back into the database.
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/memory/vectorstore/milvus_records.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/models/record.h"
#include "src/models/schema.h"

namespace mavrel::vectorstore {
namespace {

// Single-row writers and back-fills turn model rows into payload rows and pass them to
// UpsertMemoryRecords, which hands them to the client as columns. In the other direction
// ImportRecordsToDB reads the record collection through IterateCollection, gathers decoded rows in
// memory and merges them by update time. If that collection does not exist,
// ImportLegacyCollections rebuilds partial rows from the older collections and inserts those whose
// ids are missing. The Result helpers at the top turn server cells into typed values or errors,
// and both import paths rely on them to tolerate unreadable cells.
constexpr int kPage = 500;

// The names to ask for, in request order; LegacyFields drops those the collection does not have.
// memory_id must survive that, since it is the key the paging runs on.
const std::vector<std::string> kLegacyEpisodicFields = {
    "memory_id", "user_id", "user_name", "created_timestamp", "event_timestamp", "importance_score", "content"};
// node_id plays the same part here: it is both the row's id and the paging key.
const std::vector<std::string> kLegacyCognitionFields = {"node_id", "node_type", "title", "event_timestamp"};

// The pointer refers into `cols` and lives only as long as that answer does. Null means the server
// sent no column of that name, which callers turn into an error.
const MilvusResultColumn* FindColumn(const std::vector<MilvusResultColumn>& cols, std::string_view name) {
  for (const MilvusResultColumn& c : cols) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Looks the column up by name and checks the row against that column's own length, since the row
// count callers use comes from the answer's first column. A shorter column therefore gives an
// error for its missing rows instead of a read past the end.
Result<const nlohmann::json*> Cell(const std::vector<MilvusResultColumn>& cols, std::string_view field,
                                   size_t row) {
  const MilvusResultColumn* c = FindColumn(cols, field);
  if (c == nullptr) return Fail(Errorf("missing Milvus field {}", field));
  if (row >= c->values.size()) return Fail(Errorf("Milvus field {} has no row {}", field, row));
  return &c->values[row];
}

// Integers are accepted as well and rendered in decimal, so a cell holding 42 gives "42". Null,
// floats, booleans, arrays and objects are errors.
Result<std::string> ResultValueString(const std::vector<MilvusResultColumn>& cols, std::string_view field,
                                      size_t row) {
  MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* v, Cell(cols, field, row));
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  return Fail(Errorf("Milvus field {} is not text", field));
}

// Takes a JSON integer or a text holding nothing but one, so the import works with both ways the
// server may send 64-bit values. Floats are refused, not rounded.
Result<int64_t> ResultValueInt64(const std::vector<MilvusResultColumn>& cols, std::string_view field,
                                 size_t row) {
  MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* v, Cell(cols, field, row));
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_string()) {
    // Without the int64 header the server sends 64-bit integers as texts.
    const std::string& t = v->get_ref<const std::string&>();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be consumed: "1700" gives 1700, while "1700s" stops early at the "s" and
    // fails. An empty text or a value beyond the int64 range sets `ec` and fails too.
    if (ec == std::errc() && p == t.data() + t.size()) return n;
  }
  return Fail(Errorf("Milvus field {} is not an integer", field));
}

// Any JSON number will do, so an integer cell 1 gives 1.0. Numbers sent as text are not parsed
// here, unlike in ResultValueInt64.
Result<double> ResultValueFloat64(const std::vector<MilvusResultColumn>& cols, std::string_view field,
                                  size_t row) {
  MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* v, Cell(cols, field, row));
  if (v->is_number()) return v->get<double>();
  return Fail(Errorf("Milvus field {} is not a number", field));
}

// A payload may arrive as a text or as an already parsed object. The object is serialized again so
// that both shapes go through the same unwrapping; null, arrays and plain numbers are refused with
// their type name.
Result<std::string> ResultValueBytes(const std::vector<MilvusResultColumn>& cols, std::string_view field,
                                     size_t row) {
  MAVREL_ASSIGN_OR_RETURN(const nlohmann::json* v, Cell(cols, field, row));
  if (v->is_string()) return UnwrapJSONPayload(v->get_ref<const std::string&>());
  if (v->is_object()) return UnwrapJSONPayload(v->dump());
  return Fail(Errorf("unexpected Milvus JSON type {}", v->type_name()));
}

std::string QuoteIdent(const char* name) { return models::QuoteIdent(name); }

// 0 gives the clock's epoch, which is also what the older-layout import stores when a timestamp
// cannot be read, as its `integer` helper falls back to 0.
models::Time FromUnixSeconds(int64_t s) {
  return models::Time(std::chrono::duration_cast<models::Time::duration>(std::chrono::seconds(s)));
}

// Every row of a table, by canonical id.
template <typename R>
Result<std::unordered_map<std::string, models::Time>> UpdatedByID(soci::session& s) {
  // Loads the whole table in one go, so memory grows with the table and not with the number of
  // imported rows.
  MAVREL_ASSIGN_OR_RETURN(std::vector<R> rows, models::List<R>(s));
  std::unordered_map<std::string, models::Time> out;
  out.reserve(rows.size());
  for (const R& r : rows) {
    Result<std::string> id = ParseUUID(r.id);
    // An id that does not parse as a UUID is kept under its raw text, so the row still counts as
    // present.
    out[id ? *id : r.id] = r.updated_at;
  }
  return out;
}

// Writes the imported rows that are not older than their database rows, in one transaction:
// on an existing id every column but the id and the creation time is replaced.
template <typename R>
Status MergeRows(const Context& ctx, db::Database* database, std::vector<R> imported) {
  if (imported.empty()) return OK();
  return database->Transaction(ctx, [&](soci::session& s) -> Status {
    // The update times are read inside the same transaction as the writes below, and an error from
    // any row ends the transaction's callback with that error.
    MAVREL_ASSIGN_OR_RETURN(auto existing, UpdatedByID<R>(s));
    for (R& r : imported) {
      auto it = existing.find(r.id);
      // A database row changed after the copy was taken wins; on equal times the copy does.
      if (it != existing.end() && it->second > r.updated_at) continue;
      MAVREL_RETURN_IF_ERROR(models::Upsert(s, r));
    }
    return OK();
  });
}

// Inserts the rows whose id the table does not have yet; existing rows always win. The
// storage layer stamps the write time as the update time on insert, so the row's own update
// time is put back afterwards with a single-column update.
template <typename R>
Status InsertMissing(soci::session& s, std::vector<R>& rows) {
  if (rows.empty()) return OK();
  MAVREL_ASSIGN_OR_RETURN(auto existing, UpdatedByID<R>(s));
  std::set<std::string> seen;
  for (auto& [id, t] : existing) seen.insert(id);
  for (R& r : rows) {
    // The set starts with the table's ids and grows with each row taken, so a second imported row
    // with the same id is skipped as well: the first one wins.
    if (!seen.insert(r.id).second) continue;
    // Saved before the insert because Insert takes the row itself and the stamped time would
    // otherwise be the only one left to write back.
    const models::Time updated = r.updated_at;
    MAVREL_RETURN_IF_ERROR(models::Insert(s, r));
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::UpdateColumns(s, R::Schema().table(), {{"updated_at", updated}},
                                                             {.where = "\"id\" = ?", .args = {r.id}}));
    (void)n;
    r.updated_at = updated;
  }
  return OK();
}

}  // namespace

// The connection is checked before the row count, so an empty batch still fails when the store is
// not connected. The local shared pointer keeps the client alive until the upsert returns.
Status MilvusVectorStore::UpsertMemoryRecords(const Context& ctx, const std::vector<MemoryRecordRow>& rows) {
  std::shared_ptr<MilvusClient> c = client();
  if (!c) return Fail("milvus not connected");
  if (rows.empty()) return OK();
  return c->Upsert(ctx, kMemoryRecordsCollection, "", MemoryRecordColumns(rows));
}

// The record is taken by value: the synced flag is set on this copy and goes into the payload,
// while the caller's record and the database row keep theirs. A record that was never updated is
// stamped with its creation time.
Status MilvusVectorStore::UpsertEpisodicRecord(const Context& ctx, models::EpisodicMemoryRecord r) {
  if (!Ready()) return Fail("milvus not connected");
  r.vector_synced = true;
  const models::Time stamp = r.updated_at != models::Time{} ? r.updated_at : r.created_at;
  return UpsertMemoryRecords(ctx, {MemoryPayloadRow(kRecordEpisodic, r.id, stamp, EpisodicPayload(r))});
}

// Works like UpsertEpisodicRecord: the flag is set on the copy only, and the creation time stands
// in for an unset update time.
Status MilvusVectorStore::UpsertCognitiveNode(const Context& ctx, models::CognitiveNode n) {
  if (!Ready()) return Fail("milvus not connected");
  n.vector_synced = true;
  const models::Time stamp = n.updated_at != models::Time{} ? n.updated_at : n.created_at;
  return UpsertMemoryRecords(ctx, {MemoryPayloadRow(kRecordCognitiveNode, n.id, stamp, CognitiveNodePayload(n))});
}

// Edges have no update time, so the creation time is the record's stamp. The database flag is not
// touched here; BackfillEdgePayloads is what sets it.
Status MilvusVectorStore::UpsertCognitiveEdge(const Context& ctx, models::CognitiveEdge e) {
  if (!Ready()) return Fail("milvus not connected");
  e.milvus_synced = true;
  return UpsertMemoryRecords(ctx, {MemoryPayloadRow(kRecordCognitiveEdge, e.id, e.created_at, CognitiveEdgePayload(e))});
}

// Copies episodic rows, then nodes, then edges, and stops at the first error. Pages already sent
// stay in the collection, and a new call starts again from the first row.
Status MilvusVectorStore::BackfillAllPayloadsFromDB(const Context& ctx, db::Database* database) {
  // The id breaks ties between rows created at the same moment. Without it, rows with equal times
  // could change places between two page queries, and offset paging would miss some and repeat
  // others.
  const std::string order = QuoteIdent("created_at") + " ASC, " + QuoteIdent("id") + " ASC";
  // Episodic memories and nodes: every row, as stored, page by page.
  auto whole_table = [&](auto tag, const char* type, auto payload) -> Status {
    using R = typename decltype(tag)::type;
    // With 1200 rows the offsets are 0, 500 and 1000, and the third page's 200 rows end the loop.
    // With exactly 1000 rows the third page is empty and ends it instead.
    for (int64_t offset = 0;; offset += kPage) {
      std::vector<R> page;
      // The session is used for the read alone; building the payloads and the upsert to the server
      // happen after With has returned.
      MAVREL_RETURN_IF_ERROR(database->With(ctx, [&](soci::session& s) -> Status {
        MAVREL_ASSIGN_OR_RETURN(page, models::List<R>(s, {.order_by = order, .limit = kPage, .offset = offset}));
        return OK();
      }));
      if (page.empty()) return OK();
      std::vector<MemoryRecordRow> rows;
      rows.reserve(page.size());
      for (const R& r : page) rows.push_back(MemoryPayloadRow(type, r.id, r.updated_at, payload(r)));
      MAVREL_RETURN_IF_ERROR(UpsertMemoryRecords(ctx, rows));
      if (page.size() < static_cast<size_t>(kPage)) return OK();
    }
  };
  MAVREL_RETURN_IF_ERROR(whole_table(std::type_identity<models::EpisodicMemoryRecord>{}, kRecordEpisodic,
                                     [](const models::EpisodicMemoryRecord& r) { return EpisodicPayload(r); }));
  MAVREL_RETURN_IF_ERROR(whole_table(std::type_identity<models::CognitiveNode>{}, kRecordCognitiveNode,
                                     [](const models::CognitiveNode& n) { return CognitiveNodePayload(n); }));
  return BackfillEdgePayloads(ctx, database, /*all=*/true);
}

// Serves two callers' needs: with `all` it walks the whole table by offset, otherwise it takes
// only edges not yet marked as synced. In both modes it marks the copied edges that were unmarked.
Status MilvusVectorStore::BackfillEdgePayloads(const Context& ctx, db::Database* database, bool all) {
  const std::string order = QuoteIdent("created_at") + " ASC, " + QuoteIdent("id") + " ASC";
  const std::string synced = QuoteIdent("milvus_synced");
  // The compensation pass copies edges 50 at a time, as it exports the other rows.
  const int64_t page_size = all ? kPage : 50;
  int64_t processed = 0;
  auto done = [&]() -> Status {
    if (!all && processed > 0) log().Info("milvus.sync.edges.done", {{"processed", processed}});
    return OK();
  };
  for (int64_t offset = 0;;) {
    std::vector<models::CognitiveEdge> page;
    models::Query q{.order_by = order, .limit = page_size};
    if (all) {
      // Advancing by offset is sound although the loop updates rows, because the flag it changes
      // is neither in the order nor, in this mode, in the selection.
      q.offset = offset;
    } else {
      // The marked rows leave the selection, so every page starts at the front.
      q.where = synced + " = ?";
      q.args = {false};
    }
    MAVREL_RETURN_IF_ERROR(database->With(ctx, [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(page, models::List<models::CognitiveEdge>(s, q));
      return OK();
    }));
    if (page.empty()) return done();
    std::vector<MemoryRecordRow> rows;
    std::vector<std::string> unsynced;
    for (models::CognitiveEdge e : page) {
      // The old flag must be noted before it is overwritten. The payload then already says synced,
      // and edges that were marked before are left out of the update below.
      if (!e.milvus_synced) unsynced.push_back(e.id);
      e.milvus_synced = true;
      rows.push_back(MemoryPayloadRow(kRecordCognitiveEdge, e.id, e.created_at, CognitiveEdgePayload(e)));
    }
    // The copy goes first and the marking after it. If the upsert fails, the edges stay unmarked
    // and a later compensation pass selects them again; the reverse order would lose them.
    MAVREL_RETURN_IF_ERROR(UpsertMemoryRecords(ctx, rows));
    if (!unsynced.empty()) {
      std::string sql = "UPDATE " + QuoteIdent("cognitive_edges") + " SET " + synced + " = ? WHERE " +
                        QuoteIdent("id") + " IN (";
      // The first argument fills the SET placeholder and the ids follow in order. Three ids give
      // "IN (?, ?, ?)" with four arguments. The list is never empty here, so the statement never
      // ends in "IN ()".
      std::vector<models::Value> args{true};
      for (size_t i = 0; i < unsynced.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        args.emplace_back(unsynced[i]);
      }
      sql += ")";
      MAVREL_RETURN_IF_ERROR(database->With(ctx, [&](soci::session& s) -> Status {
        MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, sql, args));
        (void)n;
        return OK();
      }));
    }
    processed += static_cast<int64_t>(page.size());
    // A short page is the last one. For 120 unmarked edges the compensation pass reads 50, 50 and
    // 20, then stops without another query.
    if (static_cast<int64_t>(page.size()) < page_size) return done();
    if (all) offset += page_size;
  }
}

// Pages by key instead of offset: each query after the first asks for keys greater than the
// cursor. `output_fields` must include `key_field`, and the handler gets the page's columns with
// the row count taken from the first column. An error from the handler ends the reading and is
// returned.
Status MilvusVectorStore::IterateCollection(
    const Context& ctx, const std::string& collection, const std::string& key_field,
    const std::vector<std::string>& output_fields,
    const std::function<Status(const std::vector<MilvusResultColumn>&, size_t)>& page_handler) {
  std::shared_ptr<MilvusClient> c = client();
  if (!c) return Fail("milvus not connected");
  std::optional<std::string> cursor;
  for (;;) {
    // The first query has an empty filter. Later ones compare against the key as a quoted literal,
    // with quotes and backslashes in it escaped, so the key field has to be a text field.
    std::string filter = cursor ? key_field + " > " + gofmt::Quote(*cursor) : std::string();
    MAVREL_ASSIGN_OR_RETURN(auto cols, c->Query(ctx, collection, filter, output_fields, kPage));
    const size_t n = cols.empty() ? 0 : cols.front().values.size();
    if (n == 0) return OK();
    MAVREL_RETURN_IF_ERROR(page_handler(cols, n));
    // Checked after the handler has run, so the handler sees the page even when the key column is
    // absent. Without the key no cursor can be formed, and the import ends with an error.
    if (FindColumn(cols, key_field) == nullptr) return Fail(Errorf("missing Milvus primary key {}", key_field));
    // The page's largest key, not its last row's: a server that does not order its pages
    // must not make the reading skip keys.
    std::optional<std::string> largest;
    for (size_t i = 0; i < n; ++i) {
      MAVREL_ASSIGN_OR_RETURN(std::string key, ResultValueString(cols, key_field, i));
      if (!largest || key > *largest) largest = std::move(key);
    }
    cursor = std::move(largest);
    if (n < static_cast<size_t>(kPage)) return OK();
  }
}

Status MilvusVectorStore::ImportRecordsToDB(const Context& ctx, db::Database* database) {
  std::shared_ptr<MilvusClient> c = client();
  // Having no database or no ready connection counts as nothing to import, not as a failure.
  if (database == nullptr || !c || !Ready()) return OK();
  MAVREL_ASSIGN_OR_RETURN(bool has, c->HasCollection(ctx, kMemoryRecordsCollection));
  if (!has) return ImportLegacyCollections(ctx, database);
  MAVREL_RETURN_IF_ERROR(c->LoadCollection(ctx, kMemoryRecordsCollection));
  std::vector<models::EpisodicMemoryRecord> episodic;
  std::vector<models::CognitiveNode> nodes;
  std::vector<models::CognitiveEdge> edges;
  MAVREL_RETURN_IF_ERROR(IterateCollection(
      ctx, kMemoryRecordsCollection, "record_key", {"record_key", "record_type", "payload", "updated_timestamp"},
      [&](const std::vector<MilvusResultColumn>& cols, size_t n) -> Status {
        for (size_t i = 0; i < n; ++i) {
          auto type = ResultValueString(cols, "record_type", i);
          auto payload = ResultValueBytes(cols, "payload", i);
          // One unreadable row does not stop the import. A record type other than the three below
          // is passed over too.
          if (!type || !payload) continue;
          // Records that do not decode or carry no id are passed over.
          if (*type == kRecordEpisodic) {
            if (auto r = DecodeEpisodicPayload(*payload)) episodic.push_back(std::move(*r));
          } else if (*type == kRecordCognitiveNode) {
            if (auto r = DecodeCognitiveNodePayload(*payload)) nodes.push_back(std::move(*r));
          } else if (*type == kRecordCognitiveEdge) {
            if (auto r = DecodeCognitiveEdgePayload(*payload)) edges.push_back(std::move(*r));
          }
        }
        return OK();
      }));
  // Database writes begin only after the whole collection has been read, so a failed read changes
  // nothing. The three kinds are written in separate transactions: if the nodes fail, the episodic
  // rows already committed stay.
  MAVREL_RETURN_IF_ERROR(MergeRows(ctx, database, episodic));
  MAVREL_RETURN_IF_ERROR(MergeRows(ctx, database, nodes));
  if (!edges.empty()) {
    // Edges carry no update time: the copy always overwrites.
    MAVREL_RETURN_IF_ERROR(database->Transaction(ctx, [&](soci::session& s) -> Status {
      for (models::CognitiveEdge& e : edges) MAVREL_RETURN_IF_ERROR(models::Upsert(s, e));
      return OK();
    }));
  }
  // The counts are of decoded records, including those MergeRows left out because the database row
  // was newer. MergeRows works on its own copy of each vector, so the sizes are still right here.
  log().Info("milvus.import_to_db.done", {{"episodic", static_cast<int64_t>(episodic.size())},
                                          {"cognition", static_cast<int64_t>(nodes.size())},
                                          {"edges", static_cast<int64_t>(edges.size())}});
  return OK();
}

// An empty result means there is nothing to read: the collection does not exist or has none of the
// wanted fields. Otherwise the names come back in the order of `wanted`, and the load has been
// requested, so the caller can query directly.
Result<std::vector<std::string>> MilvusVectorStore::LegacyFields(const Context& ctx, const std::string& collection,
                                                                 const std::vector<std::string>& wanted) {
  std::shared_ptr<MilvusClient> c = client();
  if (!c) return Fail("milvus not connected");
  MAVREL_ASSIGN_OR_RETURN(bool has, c->HasCollection(ctx, collection));
  if (!has) return std::vector<std::string>{};
  MAVREL_ASSIGN_OR_RETURN(auto described, c->DescribeCollection(ctx, collection));
  std::set<std::string> present;
  for (const MilvusFieldInfo& f : described) present.insert(f.name);
  std::vector<std::string> kept;
  for (const std::string& w : wanted) {
    // Asking only for fields the collection has keeps the query from naming unknown ones. A
    // dropped field later has no column, and the import's helpers turn that into an empty value.
    if (present.contains(w)) kept.push_back(w);
  }
  if (kept.empty()) return kept;
  MAVREL_RETURN_IF_ERROR(c->LoadCollection(ctx, collection));
  return kept;
}

Status MilvusVectorStore::ImportLegacyCollections(const Context& ctx, db::Database* database) {
  std::vector<models::EpisodicMemoryRecord> episodic;
  std::vector<models::CognitiveNode> nodes;
  // Unreadable fields of the older layout give empty values.
  auto text = [](const std::vector<MilvusResultColumn>& cols, const char* f, size_t i) {
    auto v = ResultValueString(cols, f, i);
    return v ? *v : std::string();
  };
  auto integer = [](const std::vector<MilvusResultColumn>& cols, const char* f, size_t i) {
    auto v = ResultValueInt64(cols, f, i);
    return v ? *v : int64_t{0};
  };
  MAVREL_ASSIGN_OR_RETURN(auto efields, LegacyFields(ctx, kEpisodicCollection, kLegacyEpisodicFields));
  if (!efields.empty()) {
    MAVREL_RETURN_IF_ERROR(IterateCollection(
        ctx, kEpisodicCollection, "memory_id", efields,
        [&](const std::vector<MilvusResultColumn>& cols, size_t n) -> Status {
          for (size_t i = 0; i < n; ++i) {
            // An unreadable memory_id becomes an empty text, and any id that does not parse as a
            // UUID drops the row. Parsing also gives the canonical form that InsertMissing
            // compares with the table's ids.
            Result<std::string> id = ParseUUID(text(cols, "memory_id", i));
            if (!id) continue;
            models::EpisodicMemoryRecord r;
            r.id = *id;
            r.content = text(cols, "content", i);
            // An empty or unreadable user field leaves the model's own default in place instead of
            // overwriting it with an empty text.
            if (std::string u = text(cols, "user_id", i); !u.empty()) r.user_id = std::move(u);
            if (std::string u = text(cols, "user_name", i); !u.empty()) r.user_name = std::move(u);
            auto score = ResultValueFloat64(cols, "importance_score", i);
            r.importance_score = score ? *score : 0;
            r.vector_synced = true;
            r.event_time = FromUnixSeconds(integer(cols, "event_timestamp", i));
            r.created_at = FromUnixSeconds(integer(cols, "created_timestamp", i));
            // Only a creation time is available, so it serves as the update time too.
            // InsertMissing restores it after the insert, so the row does not look freshly
            // changed.
            r.updated_at = r.created_at;
            episodic.push_back(std::move(r));
          }
          return OK();
        }));
  }
  MAVREL_ASSIGN_OR_RETURN(auto nfields, LegacyFields(ctx, kCognitionCollection, kLegacyCognitionFields));
  if (!nfields.empty()) {
    MAVREL_RETURN_IF_ERROR(IterateCollection(
        ctx, kCognitionCollection, "node_id", nfields,
        [&](const std::vector<MilvusResultColumn>& cols, size_t n) -> Status {
          for (size_t i = 0; i < n; ++i) {
            Result<std::string> id = ParseUUID(text(cols, "node_id", i));
            if (!id) continue;
            models::CognitiveNode node;
            node.id = *id;
            node.node_type = text(cols, "node_type", i);
            node.title = text(cols, "title", i);
            node.content = node.title;  // the older layout kept no node content
            // The older fields include neither strength nor confidence, so each imported node gets
            // the same fixed 0.5 for both.
            node.strength = 0.5;
            node.confidence = 0.5;
            node.vector_synced = true;
            // The event timestamp is the only time among the node fields, so it stands for both
            // creation and update.
            node.created_at = FromUnixSeconds(integer(cols, "event_timestamp", i));
            node.updated_at = node.created_at;
            nodes.push_back(std::move(node));
          }
          return OK();
        }));
  }
  // Both collections have been read by now. Episodic rows and nodes are committed separately, so a
  // failure on the nodes does not undo the episodic rows.
  MAVREL_RETURN_IF_ERROR(database->Transaction(ctx, [&](soci::session& s) { return InsertMissing(s, episodic); }));
  MAVREL_RETURN_IF_ERROR(database->Transaction(ctx, [&](soci::session& s) { return InsertMissing(s, nodes); }));
  // Logged whenever rows were read, even if InsertMissing found them all in the table already; the
  // counts are rows read, not rows inserted.
  if (!episodic.empty() || !nodes.empty()) {
    log().Warn("milvus.legacy_import.partial",
               {{"episodic", static_cast<int64_t>(episodic.size())},
                {"cognition", static_cast<int64_t>(nodes.size())},
                {"reason", "legacy schema did not store the complete cognition payload or edges"}});
  }
  return OK();
}

}  // namespace mavrel::vectorstore
