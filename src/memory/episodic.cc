/*
 * Keeps memories as database rows with a copy of each in a vector store, and finds them again by
 * meaning or by keyword. A write inserts the row first and then tries the vectors, so a vector
 * failure costs only the sync flag. A recall embeds the query, merges the store's hits into one
 * candidate per memory, and ranks them from freshly read rows, since the database and not the
 * store decides what exists and who owns it. When no usable store or query vector is there, a
 * keyword search over the rows answers instead. Ranked results are counted as accesses by a
 * background task, which shares the object's database, store and clock and so has to end before
 * the object does.
 */
#include "src/memory/episodic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/memory/vectorstore/memory_rows.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/memory/vectorstore/text.h"
#include "src/models/record.h"
#include "src/models/schema.h"

namespace mavrel::memory {
namespace {

// Rate of the exponential ageing in a memory's strength. At importance 0.1, with no accesses, 60
// days leave 0.1 * exp(-0.6), about 0.055.
constexpr double kDecayPerDay = 0.01;
// Merge reads just memory_id from these. What a caller gets to see is taken from the database row.
const std::vector<std::string> kOutputFields = {"memory_id", "user_id", "user_name", "content",
                                                "importance_score", "created_timestamp",
                                                "event_timestamp"};

// In 64 bits: a caller's k may be anything an int holds.
int SearchSize(int k) {
  // Asks for four times as many hits as wanted, because Rank drops deleted, foreign and faded
  // memories afterwards. k = 5 asks for 20; k = 2 would ask for 8 and is raised to 10, as is any k
  // of 0 or less.
  return static_cast<int>(std::clamp<int64_t>(int64_t{4} * k, 10, std::numeric_limits<int>::max()));
}

// Fractional days, so 36 hours give 1.5. A creation time ahead of the clock counts as age 0, which
// keeps the recency term in Rank at or below its full value.
double AgeDays(models::Time created, models::Time now) {
  double days = std::chrono::duration<double, std::ratio<3600>>(now - created).count() / 24;
  return days < 0 ? 0 : days;
}

// Splits on white space alone: punctuation stays attached, so "pie," and "pie" are different
// words, and repeated words are kept. Keyword uses it for both the query and the content, and the
// two must be split alike to match.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  while (!text.empty()) {
    utf8::Decoded d = utf8::DecodeRune(text);
    if (utf8::IsSpace(d.rune)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it has to be cleared before the next word
      // is collected.
      cur.clear();
    } else {
      cur.append(text.substr(0, static_cast<size_t>(d.size)));
    }
    text.remove_prefix(static_cast<size_t>(d.size));
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Builds the placeholders for an SQL IN list: 3 gives "(?, ?, ?)". n must be at least 1, which
// Rank and StartBump ensure by returning early when they have no ids.
std::string InList(size_t n) {
  std::string s = "(";
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s + ")";
}

// The fields of a result that come from the memory's row.
MemoryRecallResult ResultOf(const models::EpisodicMemoryRecord& row) {
  MemoryRecallResult r;
  r.id = NormalizeUUID(row.id);
  r.content = row.content;
  // A NULL owner or name in the row becomes an empty string in the result.
  r.user_id = row.user_id.value_or("");
  r.user_name = row.user_name.value_or("");
  r.importance_score = row.importance_score;
  return r;
}

// Highest score first. The sort is stable so that equal scores keep the order they came in, which
// in Keyword is newest first.
void SortByScore(std::vector<MemoryRecallResult>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
}

}  // namespace

bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // The dashes split the text into groups of 8, 4, 4, 4 and 12 digits. Upper-case digits fail
    // the test below, which sends such ids through the parser to be rewritten.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string NormalizeUUID(std::string_view text) {
  // Ids read back from the database are canonical already; a graph walk normalises thousands.
  if (IsCanonicalUUID(text)) return std::string(text);
  // Other spellings, such as upper case or braces, are rewritten by the parser. A parse failure
  // becomes "", which callers take to mean that there is no usable id.
  Result<std::string> id = ParseUUID(utf8::TrimSpace(text));
  return id ? *id : std::string();
}

std::string TruncateStr(std::string_view text, int max_bytes) {
  return vectorstore::TruncateString(text, max_bytes);
}

EpisodicMemoryPG::EpisodicMemoryPG(db::Database* database, EmbeddingService* embedder,
                                   vectorstore::VectorStore* store,
                                   const MemoryRerankerLLM* reranker, config::Manager* settings,
                                   EpisodicOptions options)
    : db_(database),
      embedder_(embedder),
      store_(store),
      reranker_(reranker),
      settings_(settings),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      log_(logging::Component("memory.episodic")) {}

// Running bumps hold a plain pointer to this object and use its database, store, clock and logger,
// so they have to be finished before any member goes away.
EpisodicMemoryPG::~EpisodicMemoryPG() { bumps_.Stop(); }

models::Time EpisodicMemoryPG::Now() const { return clock_->Now(); }

void EpisodicMemoryPG::TEST_WaitForBumps() {
  while (bumps_.Running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Result<std::string> EpisodicMemoryPG::Store(const Context& ctx, std::string_view content,
                                            std::string_view user_id, std::string_view user_name,
                                            double importance, models::Time event_time,
                                            std::optional<std::string> source_chain_id) {
  if (db_ == nullptr) return Fail("episodic: database unavailable");
  models::EpisodicMemoryRecord row;
  row.id = NewUUID();
  row.content = std::string(content);
  // Stored in canonical form because the store's filter and the keyword query compare user ids as
  // plain text.
  if (std::string uid = NormalizeUUID(user_id); !uid.empty()) row.user_id = uid;
  if (std::string_view name = utf8::TrimSpace(user_name); !name.empty()) row.user_name = std::string(name);
  // Negative values are kept. Their strength works out as 0, which is below the minimum of every
  // recall.
  row.importance_score = importance == 0 ? 0.5 : importance;
  row.event_time = event_time == models::Time{} ? Now() : event_time;
  row.source_chain_id = std::move(source_chain_id);
  // The insert comes before any vector work, so a failure here returns with nothing written to the
  // store.
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) { return models::Insert(s, row, clock_); }));
  // From here on failures are only logged, and the caller still gets the id of the inserted row.
  WriteVectorRow(ctx, row);
  log_.Debug("episodic.stored", {{"memory_id", row.id}, {"has_vector", store_ != nullptr && store_->Ready()}});
  return row.id;
}

// Embeds the row, upserts its vectors, writes the record copy where the store has one, and marks
// the row synced last. The order matters: each early return leaves the flag unset, so a row is not
// marked while a part of its copy is missing.
void EpisodicMemoryPG::WriteVectorRow(const Context& ctx, const models::EpisodicMemoryRecord& row) {
  if (store_ == nullptr || !store_->Ready() || embedder_ == nullptr) return;
  auto vecs = embedder_->EmbedBatch(ctx, vectorstore::EpisodicTexts(row));
  // The content vector must exist, have the configured dimension and pass the embedder's own
  // check, otherwise nothing is upserted. The name vector is optional and is handled below.
  if (!vecs || vecs->empty() || static_cast<int>((*vecs)[0].size()) != embedder_->Dimensions() ||
      !embedder_->IsValid((*vecs)[0])) {
    Error err = !vecs ? vecs.error() : Error("embedding unavailable");
    log_.Warn("episodic.embedding_failed", {{"memory_id", row.id}, {"err", err}});
    return;
  }
  std::vector<float> content = (*vecs)[0];
  // A missing or all-zero name vector is replaced by the content vector, so the row always has
  // something to be searched by in both vector fields.
  std::vector<float> name =
      vecs->size() > 1 && vectorstore::HasNonZero((*vecs)[1]) ? (*vecs)[1] : content;
  Status up = store_->Upsert(ctx, vectorstore::kEpisodicCollection,
                             {vectorstore::EpisodicVectorRow(row, std::move(content), std::move(name), false)});
  if (!up) {
    log_.Warn("episodic.vector_upsert_failed", {{"memory_id", row.id}, {"err", up.error()}});
    return;
  }
  // Only the Milvus store also holds a copy of the whole record; for other stores the cast gives
  // null and the step is skipped.
  if (auto* milvus = dynamic_cast<vectorstore::MilvusVectorStore*>(store_); milvus != nullptr) {
    if (Status copied = milvus->UpsertEpisodicRecord(ctx, row); !copied) {
      log_.Warn("episodic.payload_upsert_failed", {{"memory_id", row.id}, {"err", copied.error()}});
      return;
    }
  }
  // A store that loses its vectors with the process leaves the flag false, since the row would
  // claim a copy that is gone after a restart.
  if (vectorstore::IsPersistent(store_)) {
    Status marked = vectorstore::MarkVectorSynced(ctx, db_, vectorstore::MemoryTable::kEpisodic, {row.id});
    if (!marked) log_.Warn("episodic.mark_synced_failed", {{"memory_id", row.id}, {"err", marked.error()}});
  }
}

// Reads the rows for a non-empty id list; the database must be present. SQL promises no order for
// IN, and ids without a row are simply absent, so callers have to match the rows by id and not by
// position.
Result<std::vector<models::EpisodicMemoryRecord>> EpisodicMemoryPG::RowsByID(
    const Context& ctx, const std::vector<std::string>& ids) {
  std::vector<models::EpisodicMemoryRecord> rows;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    models::Query q{.where = models::QuoteIdent("id") + " IN " + InList(ids.size())};
    for (const auto& id : ids) q.args.emplace_back(id);
    MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::EpisodicMemoryRecord>(s, q));
    return OK();
  }));
  return rows;
}

void EpisodicMemoryPG::Merge(CandidateMap& map, const std::vector<vectorstore::VectorHit>& hits,
                             double weight) {
  for (const auto& hit : hits) {
    std::string id;
    auto f = hit.fields.find("memory_id");
    if (f != hit.fields.end()) {
      if (const auto* s = std::get_if<std::string>(&f->second)) id = *s;
    }
    if (id.empty()) id = hit.id;
    if (id.empty()) continue;
    // The index holds positions and not pointers, because in_order may reallocate as it grows. For
    // a known id emplace changes nothing and returns the earlier position.
    auto [it, fresh] = map.index.emplace(id, map.in_order.size());
    if (fresh) {
      map.in_order.push_back(Candidate{id, hit.distance, hit.distance * weight});
      continue;
    }
    Candidate& c = map.in_order[it->second];
    c.vector_score += hit.distance * weight;
    if (hit.distance > c.similarity) c.similarity = hit.distance;
  }
}

std::vector<MemoryRecallResult> EpisodicMemoryPG::Recall(const Context& ctx, std::string_view query,
                                                         int top_k) {
  // An empty user id means memories of all users.
  return Common(ctx, "", query, top_k, 0.1);
}

std::vector<MemoryRecallResult> EpisodicMemoryPG::SearchEpisodic(const Context& ctx,
                                                                 std::string_view user_id,
                                                                 std::string_view query, int top_k) {
  return Common(ctx, user_id, query, top_k, 0.05);
}

std::vector<MemoryRecallResult> EpisodicMemoryPG::Common(const Context& ctx, std::string_view user_id,
                                                         std::string_view query, int top_k,
                                                         double min_strength) {
  const std::string uid = NormalizeUUID(user_id);
  // An id that was given but is malformed must not turn into the empty id, which would lift the
  // restriction and search everybody's memories.
  if (!user_id.empty() && uid.empty()) return {};
  const int k = top_k < 1 ? 5 : top_k;
  if (store_ != nullptr && store_->Ready() && embedder_ != nullptr) {
    auto q = embedder_->Embed(ctx, query);
    if (q && vectorstore::HasNonZero(*q)) {
      const std::string filter = uid.empty() ? "" : "user_id == " + gofmt::Quote(uid);
      auto hits = store_->Search(ctx, vectorstore::kEpisodicCollection, *q, SearchSize(k),
                                 "memory_vector", filter, kOutputFields);
      CandidateMap map;
      if (hits) Merge(map, *hits, 1);
      // Once the store has given candidates, Rank's answer is final: an empty list after filtering
      // does not lead on to the keyword search. That runs only when there was no usable vector or
      // no hit.
      if (!map.in_order.empty()) return Rank(ctx, map, query, k, min_strength, uid).value_or(
                                     std::vector<MemoryRecallResult>{});
    }
  }
  return Keyword(ctx, query, uid, k, min_strength).value_or(std::vector<MemoryRecallResult>{});
}

std::optional<std::vector<MemoryRecallResult>> EpisodicMemoryPG::SearchSocialMemories(
    const Context& ctx, std::string_view query, std::string_view name, int top_k,
    double name_weight, double content_weight) {
  const std::string combined = std::string(query) + " " + std::string(name);
  if (store_ == nullptr || !store_->Ready() || embedder_ == nullptr) {
    // The keyword path has no name vector, so the name is searched as further words of the query.
    // top_k is passed on as it is, and a value of 0 or less means no cut.
    return Keyword(ctx, combined, "", top_k, 0.05);
  }
  auto vecs = embedder_->EmbedBatch(ctx, {std::string(query), std::string(name)});
  std::vector<float> qv, nv;
  if (vecs && !vecs->empty()) qv = (*vecs)[0];
  // Without a usable name vector the query vector searches the name field too. An unusable query
  // vector, however, sends the whole call to keywords below, even if the name was embedded.
  nv = vecs && vecs->size() > 1 && vectorstore::HasNonZero((*vecs)[1]) ? (*vecs)[1] : qv;
  if (!vectorstore::HasNonZero(qv)) return Keyword(ctx, combined, "", top_k, 0.05);
  CandidateMap map;
  auto by_content = store_->Search(ctx, vectorstore::kEpisodicCollection, qv, SearchSize(top_k),
                                   "memory_vector", "", kOutputFields);
  if (by_content) Merge(map, *by_content, content_weight);
  // Both searches feed the same map, so a memory found by content and by name gets both shares. A
  // failed search just adds nothing; if the map stays empty, Rank returns nullopt.
  auto by_name = store_->Search(ctx, vectorstore::kEpisodicCollection, nv, SearchSize(top_k),
                                "user_name_vector", "", kOutputFields);
  if (by_name) Merge(map, *by_name, name_weight);
  return Rank(ctx, map, query, top_k, 0.05, "");
}

// Turns candidates into results: reads their rows, drops those without a row, of another user or
// too weak, scores the rest, reranks, cuts to k and starts the access bump. nullopt means there
// were no candidates; an empty list means none of them survived or their rows could not be read.
std::optional<std::vector<MemoryRecallResult>> EpisodicMemoryPG::Rank(
    const Context& ctx, const CandidateMap& map, std::string_view query, int k,
    double min_strength, const std::string& only_user) {
  if (map.in_order.empty()) return std::nullopt;
  std::vector<std::string> ids;
  for (const Candidate& c : map.in_order) {
    if (std::string id = NormalizeUUID(c.memory_id); !id.empty()) ids.push_back(std::move(id));
  }
  if (ids.empty() || db_ == nullptr) return std::vector<MemoryRecallResult>{};
  auto read = RowsByID(ctx, ids);
  if (!read) return std::vector<MemoryRecallResult>{};
  const std::vector<models::EpisodicMemoryRecord> rows = std::move(*read);
  std::map<std::string, const models::EpisodicMemoryRecord*> by_id;
  // The pointers stay valid because rows is const and outlives the map's use.
  for (const auto& r : rows) by_id[NormalizeUUID(r.id)] = &r;

  const models::Time now = Now();
  std::vector<Rerankable> survivors;
  for (const Candidate& c : map.in_order) {
    auto it = by_id.find(NormalizeUUID(c.memory_id));
    // The vector can outlive its row; a memory deleted from the database is dropped here.
    if (it == by_id.end()) continue;
    const models::EpisodicMemoryRecord& row = *it->second;
    // A store that ignores the filter must not show one user another's memories.
    if (!only_user.empty() && NormalizeUUID(row.user_id.value_or("")) != only_user) continue;
    double strength = CalculateStrength(row.created_at, row.access_count, now, row.importance_score, kDecayPerDay);
    if (strength < min_strength) continue;
    double days = AgeDays(row.created_at, now);
    MemoryRecallResult r = ResultOf(row);
    r.similarity = c.similarity;
    r.strength = strength;
    // Weighs match, strength and recency. For a new memory with vector score 0.86 and strength 0.5
    // that is 0.473 + 0.175 + 0.1 = 0.748. Recency fades slowly: at 30 days its share is 0.1 /
    // 3.4, about 0.029.
    r.score = 0.55 * c.vector_score + 0.35 * strength + 0.1 * (1.0 / (1.0 + 0.08 * days));
    if (row.event_time != models::Time{}) r.event_time = gofmt::FormatRFC3339(row.event_time);
    survivors.push_back(Rerankable{std::move(r), c.vector_score});
  }
  if (survivors.empty()) return std::vector<MemoryRecallResult>{};
  // By score, highest first, ties in first-hit order: the reranker's positional fall-back
  // then ranks by merit.
  std::stable_sort(survivors.begin(), survivors.end(),
                   [](const auto& a, const auto& b) { return a.result.score > b.result.score; });
  if (reranker_ != nullptr) survivors = reranker_->ApplyRerank(query, std::move(survivors));
  std::vector<MemoryRecallResult> out;
  for (auto& s : survivors) out.push_back(std::move(s.result));
  // Sorted again by the scores as they stand after reranking, so the order the reranker returned
  // matters only between equal scores. The cut follows, letting the reranker see every survivor
  // and not just the first k.
  SortByScore(out);
  if (k > 0 && out.size() > static_cast<size_t>(k)) out.resize(static_cast<size_t>(k));
  std::vector<std::string> bump;
  for (const auto& r : out) bump.push_back(r.id);
  // Started after the cut, so only memories the caller receives are counted.
  StartBump(std::move(bump));
  return out;
}

void EpisodicMemoryPG::StartBump(std::vector<std::string> ids) {
  if (ids.empty() || db_ == nullptr) return;
  // Runs with a background context, because the recall that started it may be over, or cancelled,
  // before the update is done.
  bumps_.GoSafe("episodic.access_bump", [this, ids = std::move(ids)](const Context&) {
    // The database does the adding, so two recalls bumping the same memory at once both count. The
    // flag is cleared in the same statement because the copy in the store now lags behind the row.
    const std::string sql = "UPDATE " + models::QuoteIdent("episodic_memories") + " SET " +
                            models::QuoteIdent("access_count") + " = " + models::QuoteIdent("access_count") +
                            " + 1, " + models::QuoteIdent("vector_synced") + " = ?, " +
                            models::QuoteIdent("updated_at") + " = ? WHERE " + models::QuoteIdent("id") +
                            " IN " + InList(ids.size());
    // The order must follow the placeholders: the flag, the time, then the ids.
    std::vector<models::Value> args{false, Now()};
    for (const auto& id : ids) args.emplace_back(id);
    Status st = db_->With(Context::Background(), [&](soci::session& s) -> Status {
      MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, sql, args));
      (void)n;
      return OK();
    });
    if (!st) {
      log_.Warn("episodic.access_count_increment_failed", {{"err", st.error()}});
      return;
    }
    RefreshRecordCopies(ids);
  });
}

// The bump changed the rows and cleared their flags; on the vector database their copies are
// written again and the flags set back. Other stores leave the rows to their sync pass.
void EpisodicMemoryPG::RefreshRecordCopies(const std::vector<std::string>& ids) {
  auto* milvus = dynamic_cast<vectorstore::MilvusVectorStore*>(store_);
  if (milvus == nullptr || !milvus->Ready()) return;
  const Context ctx = Context::Background();
  auto rows = RowsByID(ctx, ids);
  if (!rows) {
    log_.Warn("episodic.payload_refresh_query_failed", {{"err", rows.error()}});
    return;
  }
  for (const auto& row : *rows) {
    if (Status copied = milvus->UpsertEpisodicRecord(ctx, row); !copied) {
      log_.Warn("episodic.payload_refresh_failed", {{"memory_id", row.id}, {"err", copied.error()}});
      // Stops before the flags are set, so after one failure all of these rows stay unsynced,
      // including those already copied.
      return;
    }
  }
  Status marked = vectorstore::MarkVectorSynced(ctx, db_, vectorstore::MemoryTable::kEpisodic, ids);
  if (!marked) log_.Warn("episodic.payload_refresh_mark_failed", {{"err", marked.error()}});
}

// Finds rows containing any of the query's words, then scores them by the share of query words
// they hold as whole words. nullopt means a blank query, no database, a failed read or no matching
// row. It starts no access bump.
std::optional<std::vector<MemoryRecallResult>> EpisodicMemoryPG::Keyword(
    const Context& ctx, std::string_view query, const std::string& user_id, int k,
    double min_strength) {
  const std::vector<std::string> words = Words(utf8::ToLower(query));
  if (words.empty() || db_ == nullptr) return std::nullopt;
  // Reads the newest rows first and more than needed, as weak ones are dropped later: at least 50,
  // and 100 for k = 20.
  models::Query q{.order_by = models::QuoteIdent("created_at") + " DESC",
                  .limit = std::max<int64_t>(int64_t{5} * k, 50)};
  std::string like;
  for (const auto& w : words) {
    // One-byte words would match almost any text, so they are left out of the SQL but still count
    // in the ratio below. If no longer word remains, there is no text condition and the newest
    // rows are scored.
    if (w.size() <= 1) continue;
    if (!like.empty()) like += " OR ";
    like += "LOWER(" + models::QuoteIdent("content") + ") LIKE ?";
    q.args.emplace_back("%" + w + "%");
  }
  // The parentheses keep the OR group together when the user condition is joined to it with AND.
  if (!like.empty()) q.where = "(" + like + ")";
  if (!user_id.empty()) {
    q.where = q.where.empty() ? models::QuoteIdent("user_id") + " = ?"
                              : models::QuoteIdent("user_id") + " = ? AND " + q.where;
    // The user's placeholder comes first in the condition, so its value has to go in front of the
    // words.
    q.args.insert(q.args.begin(), models::Value{user_id});
  }
  std::vector<models::EpisodicMemoryRecord> rows;
  Status read = db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::EpisodicMemoryRecord>(s, q));
    return OK();
  });
  if (!read || rows.empty()) return std::nullopt;
  const models::Time now = Now();
  std::vector<MemoryRecallResult> out;
  for (const auto& row : rows) {
    double strength = CalculateStrength(row.created_at, row.access_count, now, row.importance_score, kDecayPerDay);
    if (strength < min_strength) continue;
    std::vector<std::string> content_words = Words(utf8::ToLower(row.content));
    std::set<std::string> have(content_words.begin(), content_words.end());
    size_t hit = 0;
    // LIKE also finds parts of words, but only whole words count here. For the query "apple
    // banana", "pineapple split" is read yet has ratio 0, while "banana" has 0.5.
    for (const auto& w : words) hit += have.contains(w) ? 1 : 0;
    double ratio = static_cast<double>(hit) / static_cast<double>(words.size());
    MemoryRecallResult r = ResultOf(row);
    r.similarity = ratio;
    r.strength = strength;
    // A full match at strength 0.5 scores 0.55 + 0.225 = 0.775; with no whole word matched, the
    // strength share of 0.225 is left.
    r.score = 0.55 * ratio + 0.45 * strength;
    out.push_back(std::move(r));
  }
  SortByScore(out);
  if (k > 0 && out.size() > static_cast<size_t>(k)) out.resize(static_cast<size_t>(k));
  return out;
}

}  // namespace mavrel::memory
