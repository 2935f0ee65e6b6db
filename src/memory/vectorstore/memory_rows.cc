#include "src/memory/vectorstore/memory_rows.h"

#include <cmath>
#include <optional>
#include <utility>

#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/memory/vectorstore/text.h"
#include "src/models/record.h"
#include "src/models/schema.h"

namespace mavrel::vectorstore {
namespace {

constexpr int64_t kZeroTimeUnix = -62135596800;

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
  models::Query q{.where = synced + " = ?", .args = {false},
                  .order_by = created + " ASC, " + id + " ASC", .limit = limit};
  if (after) {
    // The same order as "created > t OR (created = t AND id > x)", written so that the engine
    // starts its index range at the cursor instead of walking every earlier row.
    q.where += " AND " + created + " >= ? AND (" + created + " > ? OR " + id + " > ?)";
    q.args.push_back(after->first);
    q.args.push_back(after->first);
    q.args.push_back(after->second);
  }
  return q;
}

}  // namespace

Status MarkVectorSynced(const Context& ctx, db::Database* database, MemoryTable table,
                        const std::vector<std::string>& ids, bool synced) {
  if (ids.empty()) return OK();
  std::string sql = "UPDATE " + models::QuoteIdent(TableName(table)) + " SET " +
                    models::QuoteIdent("vector_synced") + " = ? WHERE " + models::QuoteIdent("id") +
                    " IN (";
  std::vector<models::Value> args{synced};
  for (size_t i = 0; i < ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(ids[i]);
  }
  sql += ")";
  return database->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, sql, args));
    (void)n;
    return OK();
  });
}

namespace {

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

template <typename R>
Result<int64_t> SyncRows(const Context& ctx, MemoryTable table, db::Database* database,
                         RebuildEmbedder* embedder, const SyncPassOptions& o) {
  const std::string key = o.log_prefix + ".sync." + TableWord(table);
  const char* collection = table == MemoryTable::kEpisodic ? kEpisodicCollection : kCognitionCollection;
  int64_t processed = 0;
  int64_t invalid = 0;
  std::string first_invalid;
  int64_t refused = 0;
  std::string first_refused;
  std::optional<Error> refusal;
  std::optional<std::pair<models::Time, std::string>> cursor;
  auto report_invalid = [&] {
    if (invalid > 0) {
      o.log.Warn(key + ".invalid_embeddings", {{"count", invalid}, {"first_id", first_invalid}});
    }
    if (refused > 0) {
      o.log.Warn(key + ".refused_embeddings",
                 {{"count", refused}, {"first_id", first_refused}, {"err", *refusal}});
    }
  };
  for (;;) {
    if (ctx.Done()) {
      report_invalid();
      return Fail(ctx.Err().value_or(kCanceled));
    }
    Result<std::vector<R>> batch = ReadBatch<R>(ctx, database, UnsyncedQuery(cursor, o.batch_size));
    if (!batch) {
      report_invalid();
      return Fail(batch.error());
    }
    if (batch->empty()) {
      if (processed > 0) o.log.Info(key + ".done", {{"processed", processed}});
      report_invalid();
      return processed;
    }
    std::vector<std::string> texts;
    texts.reserve(batch->size() * 2);
    for (const R& r : *batch) {
      std::vector<std::string> two;
      if constexpr (std::is_same_v<R, models::EpisodicMemoryRecord>) {
        two = EpisodicTexts(r);
      } else {
        two = CognitionTexts(r);
      }
      texts.push_back(std::move(two[0]));
      texts.push_back(std::move(two[1]));
    }
    // Rows refused one after another from a batch's start, none through: the endpoint is down.
    constexpr size_t kRefusalsBeforeOutage = 3;
    Result<std::vector<std::vector<float>>> vecs = embedder->EmbedBatch(ctx, texts);
    std::vector<bool> row_refused(batch->size(), false);
    if (!vecs && !ctx.Done()) {
      // One text the endpoint refuses must not hold back the rows after it: each row is asked
      // for alone, and a row refused on its own is skipped (a later pass asks again). A batch
      // none of whose rows goes through is the endpoint failing, which ends the pass.
      std::vector<std::vector<float>> each(texts.size());
      std::vector<bool> alone_refused(batch->size(), false);
      std::optional<Error> first_error;
      size_t through = 0;
      for (size_t k = 0; k < batch->size() && !ctx.Done(); ++k) {
        Result<std::vector<std::vector<float>>> one =
            embedder->EmbedBatch(ctx, {texts[2 * k], texts[2 * k + 1]});
        if (one && !one->empty()) {
          each[2 * k] = std::move((*one)[0]);
          if (one->size() > 1) each[2 * k + 1] = std::move((*one)[1]);
          ++through;
          continue;
        }
        alone_refused[k] = true;
        if (!first_error) first_error = one ? Error("empty embedding answer") : one.error();
        if (through == 0 && k + 1 >= kRefusalsBeforeOutage) break;  // the endpoint, not a row
      }
      if (through > 0 && !ctx.Done()) {
        vecs = std::move(each);
        row_refused = std::move(alone_refused);
        for (size_t k = 0; k < row_refused.size(); ++k) {
          if (!row_refused[k]) continue;
          if (refused++ == 0) {
            first_refused = (*batch)[k].id;
            refusal = first_error;
          }
        }
      }
    }
    if (!vecs) {
      report_invalid();
      return Fail(vecs.error());
    }
    const int dim = embedder->Dimensions();
    cursor = std::make_pair(batch->back().created_at, batch->back().id);
    // The batch's rows and vectors are not needed after this loop, so they are moved, not copied.
    std::vector<VectorRow> rows;
    std::vector<std::string> ids;
    std::vector<R> stored;
    rows.reserve(batch->size());
    ids.reserve(batch->size());
    stored.reserve(batch->size());
    for (size_t k = 0; k < batch->size(); ++k) {
      R& r = (*batch)[k];
      if (row_refused[k]) continue;
      std::vector<float>* content = 2 * k < vecs->size() ? &(*vecs)[2 * k] : nullptr;
      if (content == nullptr || !ValidEmbedding(*content, dim)) {
        if (invalid++ == 0) first_invalid = r.id;
        continue;
      }
      std::vector<float>* second = 2 * k + 1 < vecs->size() ? &(*vecs)[2 * k + 1] : nullptr;
      std::vector<float> name =
          second != nullptr && ValidEmbedding(*second, dim) ? std::move(*second) : *content;
      if constexpr (std::is_same_v<R, models::EpisodicMemoryRecord>) {
        rows.push_back(EpisodicVectorRow(r, std::move(*content), std::move(name), true));
      } else {
        rows.push_back(CognitionVectorRow(r, std::move(*content), std::move(name)));
      }
      ids.push_back(r.id);
      r.vector_synced = true;
      stored.push_back(std::move(r));
    }
    if (!rows.empty()) {
      Status up = o.upsert(ctx, collection, rows);
      if constexpr (std::is_same_v<R, models::EpisodicMemoryRecord>) {
        if (up && o.episodic_stored) up = o.episodic_stored(ctx, stored);
      } else {
        if (up && o.cognition_stored) up = o.cognition_stored(ctx, stored);
      }
      if (up) up = MarkVectorSynced(ctx, database, table, ids);
      if (!up) {
        report_invalid();
        return Fail(up.error());
      }
      processed += static_cast<int64_t>(rows.size());
      o.log.Info(key + ".progress", {{"processed", processed}});
    }
    Status paused = SleepContext(ctx, o.pause);
    if (!paused) {
      report_invalid();
      return Fail(paused.error());
    }
  }
}

}  // namespace

int64_t UnixSeconds(models::Time t) {
  if (t == models::Time{}) return kZeroTimeUnix;
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool HasNonZero(const std::vector<float>& v) {
  for (float x : v) {
    if (x != 0 || std::isnan(x)) return true;
  }
  return false;
}

bool ValidEmbedding(const std::vector<float>& v, int dimension) {
  return !v.empty() && static_cast<int64_t>(v.size()) == dimension && HasNonZero(v);
}

std::string EpisodicNameText(const models::EpisodicMemoryRecord& r) {
  if (r.user_name && !r.user_name->empty()) return *r.user_name;
  return r.content;
}

std::vector<std::string> EpisodicTexts(const models::EpisodicMemoryRecord& r) {
  return {r.content, TruncateString(EpisodicNameText(r), kUserNameBytes)};
}

std::vector<std::string> CognitionTexts(const models::CognitiveNode& n) {
  return {n.content, n.title};
}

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

Result<int64_t> SyncUnsyncedTable(const Context& ctx, MemoryTable table, db::Database* database,
                                  RebuildEmbedder* embedder, const SyncPassOptions& options) {
  if (table == MemoryTable::kEpisodic) {
    return SyncRows<models::EpisodicMemoryRecord>(ctx, table, database, embedder, options);
  }
  return SyncRows<models::CognitiveNode>(ctx, table, database, embedder, options);
}

}  // namespace mavrel::vectorstore
