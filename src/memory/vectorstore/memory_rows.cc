/*
 * Turns database records into vector store rows, and keeps the two in step in batches. A pass
 * reads a batch, sets aside the rows whose refusal still holds, embeds the texts of the rest,
 * upserts the vectors and records the outcome in the table. The synchronisation walks only
 * unsynced rows, by cursor; the rebuild walks the whole table, by offset. They meet in the
 * vector_synced column: the synchronisation sets it only after the vectors are stored, and the
 * rebuild clears it for whatever it could not index, which hands those rows over.
 */
#include "src/memory/vectorstore/memory_rows.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/memory/vectorstore/text.h"
#include "src/models/record.h"
#include "src/models/schema.h"

namespace mavrel::vectorstore {
namespace {

constexpr int64_t kZeroTimeUnix = -62135596800;

// An id that does not parse as a UUID is kept as it is, so such rows still get a usable key.
std::string CanonicalID(const std::string& id) {
  Result<std::string> parsed = ParseUUID(id);
  return parsed ? *parsed : id;
}

std::string TableName(MemoryTable t) {
  return t == MemoryTable::kEpisodic ? "episodic_memories" : "cognitive_nodes";
}

std::string TableWord(MemoryTable t) {
  return t == MemoryTable::kEpisodic ? "episodic" : "cognition";
}

// The unsynced rows after the cursor, oldest first.
models::Query UnsyncedQuery(const std::optional<std::pair<models::Time, std::string>>& after,
                            int limit) {
  const std::string synced = models::QuoteIdent("vector_synced");
  const std::string created = models::QuoteIdent("created_at");
  const std::string id = models::QuoteIdent("id");
  // The arguments are bound by position, so the false for vector_synced comes first and those of
  // the cursor are appended in the order of their placeholders.
  models::Query q{.where = synced + " = ?", .args = {false},
                  .order_by = created + " ASC, " + id + " ASC", .limit = limit};
  if (after) {
    // The same order as "created > t OR (created = t AND id > x)", written so that the engine
    // starts its index range at the cursor instead of walking every earlier row.
    q.where += " AND " + created + " >= ? AND (" + created + " > ? OR " + id + " > ?)";
    // With the cursor at (5, b): (5, a) fails both halves of the OR, (5, c) passes by id, (6, a)
    // passes by time, and (4, z) is already cut off by the >= test.
    q.args.push_back(after->first);
    q.args.push_back(after->first);
    q.args.push_back(after->second);
  }
  return q;
}

// Runs one UPDATE statement.
Status ExecUpdate(const Context& ctx, db::Database* database, const std::string& sql,
                  const std::vector<models::Value>& args) {
  // The number of changed rows is dropped, so an update that matches nothing, say because the row
  // was deleted meanwhile, is a success.
  return database->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, sql, args));
    (void)n;
    return OK();
  });
}

}  // namespace

// Sets or clears the flag for the given ids in one statement. An empty list returns early, since
// it would leave an IN clause with nothing in it.
Status MarkVectorSynced(const Context& ctx, db::Database* database, MemoryTable table,
                        const std::vector<std::string>& ids, bool synced) {
  if (ids.empty()) return OK();
  std::string sql = "UPDATE " + models::QuoteIdent(TableName(table)) + " SET " +
                    models::QuoteIdent("vector_synced") + " = ?";
  // Success wipes the record of earlier refusals. Clearing the flag leaves that record alone, so a
  // running back-off stays in force.
  if (synced) {
    sql += ", " + models::QuoteIdent("vector_refused") + " = NULL, " +
           models::QuoteIdent("vector_retry_at") + " = NULL, " +
           models::QuoteIdent("vector_refused_key") + " = NULL, " +
           models::QuoteIdent("vector_refusals") + " = 0";
  }
  sql += " WHERE " + models::QuoteIdent("id") + " IN (";
  std::vector<models::Value> args{synced};
  // Two ids give "IN (?, ?)". The ids are bound after the flag, which matches the order of the
  // placeholders.
  for (size_t i = 0; i < ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(ids[i]);
  }
  sql += ")";
  return ExecUpdate(ctx, database, sql, args);
}

namespace {

// Marks unsynced the synced rows after the cursor (every synced row without one).
Status MarkUnsyncedAfter(const Context& ctx, db::Database* database, MemoryTable table,
                         const std::optional<std::pair<models::Time, std::string>>& after) {
  const std::string synced = models::QuoteIdent("vector_synced");
  const std::string created = models::QuoteIdent("created_at");
  const std::string id = models::QuoteIdent("id");
  std::string sql = "UPDATE " + models::QuoteIdent(TableName(table)) + " SET " + synced +
                    " = ? WHERE " + synced + " = ?";
  // The first value is the one being set and the second the one being looked for, so rows already
  // unsynced are not touched.
  std::vector<models::Value> args{false, true};
  if (after) {
    // Strictly after the cursor in (created_at, id) order, the order in which the rebuild reads,
    // so the cursor row itself keeps its flag.
    sql += " AND (" + created + " > ? OR (" + created + " = ? AND " + id + " > ?))";
    args.insert(args.end(), {after->first, after->first, after->second});
  }
  return ExecUpdate(ctx, database, sql, args);
}

template <typename R>
Result<std::vector<R>> ReadBatch(const Context& ctx, db::Database* database,
                                 const models::Query& q) {
  std::vector<R> out;
  MAVREL_RETURN_IF_ERROR(database->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(out, models::List<R>(s, q));
    return OK();
  }));
  return out;
}

constexpr char kProbeText[] = "probe";
constexpr size_t kReasonBytes = 300;

// Whether the endpoint can embed anything at all just now.
bool EndpointEmbeds(const Context& ctx, RebuildEmbedder* embedder, int dim) {
  // An answer alone is not enough: the probe has to yield a vector of the right length that is not
  // all zeros.
  Result<std::vector<std::vector<float>>> probe = embedder->EmbedBatch(ctx, {kProbeText});
  return probe && !probe->empty() && ValidEmbedding(probe->front(), dim);
}

// An answer that says no to this text: a status of 4xx other than 429. Anything else (no
// answer, 429, 5xx) may as well be the endpoint failing.
bool DefiniteRefusal(const Error& err) {
  // An error that carries no answer gives a null pointer here and so is no refusal.
  const EmbeddingAnswer* a = err.As<EmbeddingAnswer>();
  return a != nullptr && a->status >= 400 && a->status < 500 && a->status != 429;
}

std::string ReasonOf(const Error& err) {
  std::string out = err.message();
  if (const EmbeddingAnswer* a = err.As<EmbeddingAnswer>(); a != nullptr && !a->body.empty()) {
    out += ": " + a->body;
  }
  // The limit applies to message and body together, so a long body is what gets cut.
  return TruncateString(out, kReasonBytes);
}

constexpr char kNoUsableVector[] = "the endpoint answered no usable vector";

// Takes row k's vectors from an answer; false when its first vector is unusable.
bool TakeVectors(std::vector<std::vector<float>>& vecs, size_t first, int dim, RowEmbedding& row) {
  // The second text's vector is optional. When it is missing or unusable the row's first vector is
  // used for both, so a row with outcome kEmbedded has both vectors filled.
  if (first >= vecs.size() || !ValidEmbedding(vecs[first], dim)) return false;
  row.content = std::move(vecs[first]);
  // content was moved into the row just above, so the fallback copies from the row and not from
  // the emptied answer.
  row.second = first + 1 < vecs.size() && ValidEmbedding(vecs[first + 1], dim) ? std::move(vecs[first + 1])
                                                                               : row.content;
  row.outcome = RowEmbedding::Outcome::kEmbedded;
  return true;
}

void Refuse(RowEmbedding& row, std::string reason) {
  row.outcome = RowEmbedding::Outcome::kRefused;
  row.reason = std::move(reason);
}

}  // namespace

// Embeds two texts per row and gives each row an outcome, in the order of the input. The work is
// to tell a refused text from a failing endpoint: a refusal belongs to one row, while an outage is
// set for the whole batch and leaves the undecided rows at kNotAsked. An outage can come together
// with rows already embedded, so callers store those first.
BatchEmbedding EmbedRows(const Context& ctx, RebuildEmbedder* embedder,
                         const std::vector<std::array<std::string, 2>>& texts) {
  BatchEmbedding out;
  out.rows.resize(texts.size());
  if (texts.empty()) return out;
  const int dim = embedder->Dimensions();
  // Cancellation is reported through the same outage field, with the context's error; callers that
  // must tell the two apart check the context themselves.
  auto cancelled = [&] {
    if (!ctx.Done()) return false;
    out.outage = ctx.Err().value_or(kCanceled);
    return true;
  };
  // The texts are laid out flat, two per row: row k's texts sit at 2k and 2k + 1, so row 3 takes
  // vectors 6 and 7.
  std::vector<std::string> flat;
  flat.reserve(texts.size() * 2);
  for (const auto& two : texts) flat.insert(flat.end(), two.begin(), two.end());
  Result<std::vector<std::vector<float>>> vecs = embedder->EmbedBatch(ctx, flat);
  if (cancelled()) return out;
  if (vecs) {
    bool any = false;
    // The call stands to the left of the || on purpose: the other way round, the first success
    // would short-circuit and the later rows would never take their vectors.
    for (size_t k = 0; k < texts.size(); ++k) any = TakeVectors(*vecs, 2 * k, dim, out.rows[k]) || any;
    // One usable vector proves that the endpoint works. With none, a probe decides between an
    // outage, where no row is blamed, and a refusal of every row.
    if (!any && !EndpointEmbeds(ctx, embedder, dim)) {
      if (!cancelled()) out.outage = Error(kNoUsableVector);
      return out;
    }
    for (RowEmbedding& row : out.rows) {
      if (row.outcome == RowEmbedding::Outcome::kNotAsked) Refuse(row, kNoUsableVector);
    }
    return out;
  }
  // The batch failed: the endpoint, or some of its texts. A probe tells which.
  if (!EndpointEmbeds(ctx, embedder, dim)) {
    // If the context ended during the probe, cancellation is the true cause, so it takes the place
    // of the batch's error.
    if (!cancelled()) out.outage = vecs.error();
    return out;
  }
  // This text was already asked on its own and the endpoint works, so asking again would tell
  // nothing new.
  if (texts.size() == 1) {
    Refuse(out.rows[0], ReasonOf(vecs.error()));
    return out;
  }
  // With several rows the culprit is unknown, so each is asked alone; one bad text then costs
  // extra requests but does not hold back its neighbours.
  for (size_t k = 0; k < texts.size(); ++k) {
    Result<std::vector<std::vector<float>>> one =
        embedder->EmbedBatch(ctx, {texts[k][0], texts[k][1]});
    if (cancelled()) return out;
    if (one) {
      if (!TakeVectors(*one, 0, dim, out.rows[k])) Refuse(out.rows[k], kNoUsableVector);
      continue;
    }
    // A definite refusal saves the probe. After any other error, say a 500, the probe decides: if
    // it succeeds, the failure is put down to this text, otherwise the pass stops here and the
    // rows after k stay unasked.
    if (!DefiniteRefusal(one.error()) && !EndpointEmbeds(ctx, embedder, dim)) {
      if (!cancelled()) out.outage = one.error();
      return out;
    }
    Refuse(out.rows[k], ReasonOf(one.error()));
  }
  return out;
}

namespace {

// The policy's clock, when set, replaces the system clock, so back-offs can be driven without
// waiting.
models::Time Now(const RefusalPolicy& p) {
  return p.now ? p.now() : std::chrono::time_point_cast<models::Time::duration>(std::chrono::system_clock::now());
}

// The settings and texts a refusal is for.
std::string RefusalKey(const std::string& settings, const std::array<std::string, 2>& texts) {
  // A zero byte goes in front of each text, so that the pairs (ab, c) and (a, bc) do not give the
  // same key. Changed settings or an edited text change the key, which ends the back-off for that
  // row.
  std::string joined = settings;
  for (const std::string& t : texts) {
    joined.push_back('\0');
    joined += t;
  }
  return crypto::Sha256Hex(joined);
}

template <typename R>
std::array<std::string, 2> TextsOf(const R& r) {
  std::vector<std::string> two;
  if constexpr (std::is_same_v<R, models::EpisodicMemoryRecord>) {
    two = EpisodicTexts(r);
  } else {
    two = CognitionTexts(r);
  }
  return {std::move(two[0]), std::move(two[1])};
}

// Whether the row carries a refusal of these texts under these settings whose back-off runs.
template <typename R>
bool HeldBack(const R& r, const std::string& key, models::Time now) {
  // Every part has to hold. A row without a retry time is asked, and so is one whose retry time
  // equals now.
  return r.vector_refused && r.vector_refused_key == key && r.vector_retry_at && *r.vector_retry_at > now;
}

// Records a refusal of the row: unsynced, the reason, and when to ask again.
template <typename R>
Status MarkRefused(const Context& ctx, db::Database* database, MemoryTable table, const R& r,
                   const std::string& key, const std::string& reason, const RefusalPolicy& p) {
  // The count goes on only while the key is the same; a new text or new settings start again at 1.
  const int64_t refusals = (r.vector_refused_key == key ? r.vector_refusals : 0) + 1;
  auto wait = p.backoff;
  // Doubles once for each refusal after the first. With a back-off of 1 minute and a limit of 10,
  // the waits are 1, 2, 4, 8 and then 10, as the next line cuts 16 down. Stopping at the limit
  // also keeps a large count from overflowing the duration.
  for (int64_t i = 1; i < refusals && wait < p.max_backoff; ++i) wait *= 2;
  wait = std::min(wait, p.max_backoff);
  const std::string sql = "UPDATE " + models::QuoteIdent(TableName(table)) + " SET " +
                          models::QuoteIdent("vector_synced") + " = ?, " +
                          models::QuoteIdent("vector_refused") + " = ?, " +
                          models::QuoteIdent("vector_retry_at") + " = ?, " +
                          models::QuoteIdent("vector_refused_key") + " = ?, " +
                          models::QuoteIdent("vector_refusals") + " = ? WHERE " +
                          models::QuoteIdent("id") + " = ?";
  std::vector<models::Value> args{false, reason, Now(p) + wait, key, refusals, r.id};
  return ExecUpdate(ctx, database, sql, args);
}

// The rows of a batch that are asked for, the others held back by their refusal.
template <typename R>
struct AskPlan {
  std::vector<size_t> asked;  // positions in the batch
  // Runs parallel to asked and keys: entry i of all three belongs to the same row.
  std::vector<std::array<std::string, 2>> texts;
  std::vector<std::string> keys;  // per asked row
  std::vector<size_t> held;
};

// Splits a batch into rows to ask and rows to leave. With row 1 of three held back, asked is {0,
// 2} and held is {1}, so texts[1] belongs to row 2 of the batch; results have to go back through
// asked.
template <typename R>
AskPlan<R> PlanBatch(const std::vector<R>& batch, const std::string& settings, models::Time now) {
  AskPlan<R> plan;
  for (size_t k = 0; k < batch.size(); ++k) {
    std::array<std::string, 2> texts = TextsOf(batch[k]);
    std::string key = RefusalKey(settings, texts);
    if (HeldBack(batch[k], key, now)) {
      plan.held.push_back(k);
      continue;
    }
    plan.asked.push_back(k);
    plan.texts.push_back(std::move(texts));
    plan.keys.push_back(std::move(key));
  }
  return plan;
}

// Moves the vectors out of e, so it can be called once per row; the outcome stays readable. The
// cognition row has no user id and ignores the flag.
template <typename R>
VectorRow RowOf(const R& r, RowEmbedding& e, bool clean_user_id) {
  if constexpr (std::is_same_v<R, models::EpisodicMemoryRecord>) {
    return EpisodicVectorRow(r, std::move(e.content), std::move(e.second), clean_user_id);
  } else {
    return CognitionVectorRow(r, std::move(e.content), std::move(e.second));
  }
}

// Counts and names the refusals of one pass for its closing WARN.
struct RefusalReport {
  int64_t count = 0;
  std::string first_id;
  std::string first_reason;
  // Only the first refusal is kept in full; the rest are counted, which keeps the warning short
  // however many there are.
  void Add(const std::string& id, const std::string& reason) {
    if (count++ == 0) {
      first_id = id;
      first_reason = reason;
    }
  }
  void Log(const logging::Logger& log, const std::string& key) const {
    if (count == 0) return;
    log.Warn(key + ".refused_embeddings",
             {{"count", count}, {"first_id", first_id}, {"err", first_reason}});
  }
};

// Runs one pass over the unsynced rows and returns how many were stored. Work already marked stays
// done when a later batch fails; the error ends the pass, and the rows still unsynced are found
// again by the next one.
template <typename R>
Result<int64_t> SyncRows(const Context& ctx, MemoryTable table, db::Database* database,
                         RebuildEmbedder* embedder, const SyncPassOptions& o) {
  const std::string key = o.log_prefix + ".sync." + TableWord(table);
  const char* collection = table == MemoryTable::kEpisodic ? kEpisodicCollection : kCognitionCollection;
  int64_t processed = 0;
  RefusalReport refused;
  // Refused and held rows stay unsynced, so a query without a cursor would return them again and
  // again. An offset would not do either: rows marked synced drop out of the query, and it would
  // then skip others.
  std::optional<std::pair<models::Time, std::string>> cursor;
  // Every way out by error goes through here, so the refusals met so far are still reported.
  auto fail = [&](Error err) -> Result<int64_t> {
    refused.Log(o.log, key);
    return Fail(std::move(err));
  };
  for (;;) {
    if (ctx.Done()) return fail(ctx.Err().value_or(kCanceled));
    Result<std::vector<R>> batch = ReadBatch<R>(ctx, database, UnsyncedQuery(cursor, o.batch_size));
    if (!batch) return fail(batch.error());
    if (batch->empty()) {
      if (processed > 0) o.log.Info(key + ".done", {{"processed", processed}});
      refused.Log(o.log, key);
      return processed;
    }
    // Taken before the records are used, because those that embed are moved out of the batch
    // further down.
    cursor = std::make_pair(batch->back().created_at, batch->back().id);
    AskPlan<R> plan = PlanBatch(*batch, embedder->SettingsKey(), Now(o.refusals));
    if (plan.asked.empty()) continue;  // every row waits for its back-off: no request, no pause
    BatchEmbedding got = EmbedRows(ctx, embedder, plan.texts);
    std::vector<VectorRow> rows;
    std::vector<std::string> ids;
    std::vector<R> stored;
    for (size_t i = 0; i < plan.asked.size(); ++i) {
      R& r = (*batch)[plan.asked[i]];
      // The outcomes follow the order of the texts asked, not that of the batch, so i indexes got
      // and keys while asked[i] finds the record.
      RowEmbedding& e = got.rows[i];
      if (e.outcome == RowEmbedding::Outcome::kRefused) {
        if (Status st = MarkRefused(ctx, database, table, r, plan.keys[i], e.reason, o.refusals); !st) {
          return fail(st.error());
        }
        refused.Add(r.id, e.reason);
      }
      // Passes over the refused rows just recorded and those an outage left unasked; the latter
      // are written nowhere and simply stay unsynced.
      if (e.outcome != RowEmbedding::Outcome::kEmbedded) continue;
      rows.push_back(RowOf(r, e, true));
      ids.push_back(r.id);
      // Set on the copy in memory only, so that the stored hooks see the record as it will be. The
      // id is taken before the record is moved away.
      r.vector_synced = true;
      stored.push_back(std::move(r));
    }
    if (!rows.empty()) {
      // The order matters: store the vectors, then run the hook, then set the flag. If any step
      // fails the rows stay unsynced, and the next pass repeats them, where the upsert replaces
      // the vectors under the same ids.
      Status up = o.upsert(ctx, collection, rows);
      if constexpr (std::is_same_v<R, models::EpisodicMemoryRecord>) {
        if (up && o.episodic_stored) up = o.episodic_stored(ctx, stored);
      } else {
        if (up && o.cognition_stored) up = o.cognition_stored(ctx, stored);
      }
      if (up) up = MarkVectorSynced(ctx, database, table, ids);
      if (!up) return fail(up.error());
      processed += static_cast<int64_t>(rows.size());
      o.log.Info(key + ".progress", {{"processed", processed}});
    }
    // An outage ends the pass; the rows not asked stay unsynced for the next one.
    if (got.outage) return fail(*got.outage);
    Status paused = SleepContext(ctx, o.pause);
    if (!paused) return fail(paused.error());
  }
}

template <typename R>
int64_t CountAll(db::Database* database) {
  int64_t n = 0;
  Status st = database->With([&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(n, models::Count<R>(s));
    return OK();
  });
  return st ? n : 0;
}

// Walks the whole table, synced rows included, and embeds what is not held back. It only ever
// clears vector_synced. Failures to store or mark are logged and the walk goes on; cancellation
// and an outage end it early.
template <typename R>
RebuildEnd RebuildRows(const Context& ctx, MemoryTable table, db::Database* database,
                       RebuildEmbedder* embedder, const RebuildOptions& o) {
  const std::string& key = o.log_key;
  const int64_t total = CountAll<R>(database);
  if (total == 0) return RebuildEnd::kDone;
  o.log.Info(key + ".start", {{"total", total}});
  // An offset works here because the query has no condition on the flag: marking rows does not
  // change which rows it returns.
  int64_t offset = 0;
  int64_t processed = 0;
  RefusalReport refused;
  // What the rebuild could not index must not stay marked synced: the synchronisation indexes
  // it later. A failure to mark is logged; the row then waits for the next rebuild.
  auto unmark = [&](const std::vector<std::string>& ids) {
    if (Status st = MarkVectorSynced(ctx, database, table, ids, false); !st) {
      o.log.Warn(key + ".mark_failed", {{"offset", offset}, {"err", st.error()}});
    }
  };
  // Uses a background context, so that the rest still gets marked if the job is cancelled in the
  // meantime.
  auto unmark_rest = [&](const std::optional<std::pair<models::Time, std::string>>& after) {
    if (Status st = MarkUnsyncedAfter(Context::Background(), database, table, after); !st) {
      o.log.Warn(key + ".mark_failed", {{"offset", offset}, {"err", st.error()}});
    }
  };
  const std::string order =
      models::QuoteIdent("created_at") + " ASC, " + models::QuoteIdent("id") + " ASC";
  // Stays empty until a batch has been handled; an error on the very first read thus marks the
  // whole table unsynced.
  std::optional<std::pair<models::Time, std::string>> last;  // the last row handled
  for (;;) {
    Result<std::vector<R>> batch =
        ReadBatch<R>(ctx, database, {.order_by = order, .limit = o.batch_size, .offset = offset});
    if (!batch) {
      if (ctx.Done()) return RebuildEnd::kCancelled;
      o.log.Warn(key + ".query_failed", {{"offset", offset}, {"err", batch.error()}});
      unmark_rest(last);
      break;
    }
    if (batch->empty()) break;
    const int64_t n = static_cast<int64_t>(batch->size());
    AskPlan<R> plan = PlanBatch(*batch, embedder->SettingsKey(), Now(o.refusals));
    BatchEmbedding got = EmbedRows(ctx, embedder, plan.texts);
    // Cancellation also arrives as an outage, but is no reason to mark anything, so it is sorted
    // out first.
    if (got.outage && ctx.Done()) return RebuildEnd::kCancelled;
    std::vector<VectorRow> rows;
    std::vector<std::string> stored_ids;
    std::vector<std::string> left_ids;
    // Held rows get no vectors from this rebuild, so they must not go on counting as synced.
    for (size_t k : plan.held) left_ids.push_back((*batch)[k].id);
    for (size_t i = 0; i < plan.asked.size(); ++i) {
      const R& r = (*batch)[plan.asked[i]];
      RowEmbedding& e = got.rows[i];
      if (e.outcome == RowEmbedding::Outcome::kEmbedded) {
        // The user id goes in unchanged here, while the synchronisation sanitises it.
        rows.push_back(RowOf(r, e, false));
        stored_ids.push_back(r.id);
        continue;
      }
      // Refused rows and those never asked are both left for later. MarkRefused clears the flag as
      // well; listing the row here too covers the case where that update fails.
      left_ids.push_back(r.id);
      if (e.outcome != RowEmbedding::Outcome::kRefused) continue;
      if (Status st = MarkRefused(ctx, database, table, r, plan.keys[i], e.reason, o.refusals); !st) {
        o.log.Warn(key + ".mark_failed", {{"offset", offset}, {"err", st.error()}});
      }
      refused.Add(r.id, e.reason);
    }
    if (!rows.empty()) {
      // A failed upsert costs only this batch: its rows join the ones left over and the rebuild
      // goes on with the next.
      if (Status up = o.upsert(ctx, rows); !up) {
        o.log.Warn(key + ".upsert_failed", {{"offset", offset}, {"err", up.error()}});
        left_ids.insert(left_ids.end(), stored_ids.begin(), stored_ids.end());
      }
    }
    unmark(left_ids);
    last = std::make_pair(batch->back().created_at, batch->back().id);
    if (got.outage) {
      // The endpoint is down: what this rebuild has not reached is left to the synchronisation.
      o.log.Warn(key + ".embed_failed", {{"offset", offset}, {"err", *got.outage}});
      // The rows of this batch were dealt with just above, so only those after it still need
      // marking.
      unmark_rest(last);
      refused.Log(o.log, key);
      o.log.Info(key + ".done", {{"processed", processed}, {"total", total}});
      return RebuildEnd::kOutage;
    }
    // Counts the rows handled, with held and refused ones among them, so it can be set against
    // total.
    processed += n;
    o.log.Info(key + ".progress", {{"processed", processed}, {"total", total}});
    // A batch that is not full is the last one, which saves a query. When the table size is a
    // multiple of the batch size, the empty read at the top ends the loop.
    if (n < o.batch_size) break;
    offset += n;
    if (!SleepContext(ctx, o.pause)) return RebuildEnd::kCancelled;
  }
  refused.Log(o.log, key);
  o.log.Info(key + ".done", {{"processed", processed}, {"total", total}});
  return RebuildEnd::kDone;
}

}  // namespace

// A default-constructed time means no time was set and gets a value of its own, where a plain
// conversion would give 0. Flooring keeps times before 1970 right: half a second before the epoch
// is -1, not 0.
int64_t UnixSeconds(models::Time t) {
  if (t == models::Time{}) return kZeroTimeUnix;
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An empty vector and one of zeros alone give false; NaN counts as non-zero.
bool HasNonZero(const std::vector<float>& v) {
  for (float x : v) {
    if (x != 0 || std::isnan(x)) return true;
  }
  return false;
}

// A vector of zeros has no direction and would score 0 against every query, so it is treated like
// a missing one.
bool ValidEmbedding(const std::vector<float>& v, int dimension) {
  return !v.empty() && static_cast<int64_t>(v.size()) == dimension && HasNonZero(v);
}

// A missing or empty user name falls back on the content, so the second vector still has a text to
// stand for.
std::string EpisodicNameText(const models::EpisodicMemoryRecord& r) {
  if (r.user_name && !r.user_name->empty()) return *r.user_name;
  return r.content;
}

// The order matters: the first text becomes memory_vector and the second user_name_vector. The
// content goes to the embedder whole, although the stored row keeps only a shortened copy.
std::vector<std::string> EpisodicTexts(const models::EpisodicMemoryRecord& r) {
  return {r.content, TruncateString(EpisodicNameText(r), kUserNameBytes)};
}

std::vector<std::string> CognitionTexts(const models::CognitiveNode& n) {
  return {n.content, n.title};
}

// The vectors must belong to the texts of EpisodicTexts for the same record. A record without a
// user id is stored with an empty one, so a filter on user_id finds the field present.
VectorRow EpisodicVectorRow(const models::EpisodicMemoryRecord& r, std::vector<float> content,
                            std::vector<float> name, bool clean_user_id) {
  std::string user_id = r.user_id.value_or("");
  if (clean_user_id) user_id = SanitizeUTF8(user_id);
  return VectorRow{
      {"memory_id", CanonicalID(r.id)},
      {"user_id", std::move(user_id)},
      {"user_name", TruncateString(EpisodicNameText(r), kUserNameBytes)},
      {"created_timestamp", UnixSeconds(r.created_at)},
      {"event_timestamp", UnixSeconds(r.event_time)},
      {"importance_score", static_cast<float>(r.importance_score)},
      {"content", TruncateString(r.content, kContentBytes)},
      {"memory_vector", std::move(content)},
      {"user_name_vector", std::move(name)},
  };
}

// Takes the vectors in the order of CognitionTexts, content first. The node's creation time serves
// as its event_timestamp.
VectorRow CognitionVectorRow(const models::CognitiveNode& n, std::vector<float> node,
                             std::vector<float> title) {
  return VectorRow{
      {"node_id", CanonicalID(n.id)},
      {"node_type", TruncateString(n.node_type, kNodeTypeBytes)},
      {"title", TruncateString(n.title, kTitleBytes)},
      {"event_timestamp", UnixSeconds(n.created_at)},
      {"node_vector", std::move(node)},
      {"title_vector", std::move(title)},
  };
}

// Picks the record type for the table. Type and table have to agree, since the type decides the
// columns read and the table the name used in the updates.
Result<int64_t> SyncUnsyncedTable(const Context& ctx, MemoryTable table, db::Database* database,
                                  RebuildEmbedder* embedder, const SyncPassOptions& options) {
  if (table == MemoryTable::kEpisodic) {
    return SyncRows<models::EpisodicMemoryRecord>(ctx, table, database, embedder, options);
  }
  return SyncRows<models::CognitiveNode>(ctx, table, database, embedder, options);
}

RebuildEnd RebuildTable(const Context& ctx, MemoryTable table, db::Database* database,
                        RebuildEmbedder* embedder, const RebuildOptions& options) {
  if (table == MemoryTable::kEpisodic) {
    return RebuildRows<models::EpisodicMemoryRecord>(ctx, table, database, embedder, options);
  }
  return RebuildRows<models::CognitiveNode>(ctx, table, database, embedder, options);
}

// Without a cursor every synced row is cleared. Recorded refusals stay, so rows still backing off
// are not asked any sooner.
Status MarkAllUnsynced(const Context& ctx, db::Database* database, MemoryTable table) {
  return MarkUnsyncedAfter(ctx, database, table, std::nullopt);
}

}  // namespace mavrel::vectorstore
