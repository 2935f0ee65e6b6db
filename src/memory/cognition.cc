/*
 * Stores cognition nodes and the edges between them as database rows, and finds nodes by the
 * similarity of embedded text. A write goes to the database first, then to the graph object, then
 * to the vector store, so neither of the later two hears of a row that was not saved. Adding or
 * reinforcing a node succeeds once its row is saved; a vector or copy that fails afterwards is
 * logged or dropped, and the row stays without its synced mark. Without a database, writes do
 * nothing and report success; without a ready store and an embedder, searches find nothing.
 */
#include "src/memory/cognition.h"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/db/database.h"
#include "src/memory/cognition_graph.h"
#include "src/memory/episodic.h"
#include "src/memory/vectorstore/memory_rows.h"
#include "src/memory/vectorstore/milvus_store.h"
#include "src/models/record.h"

namespace mavrel::memory {
namespace {

// Counted in bytes of UTF-8 and not in characters.
constexpr int kRelationBytes = 64;
// The number of hits asked for and not of links made: the new node can be among its own hits,
// which leaves two.
constexpr int kAutoLinks = 3;

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Reinforcements of one node read, change and save its row; those of one id take turns so
// that concurrent workers add up. Striped, and shared by every store object, since the facade
// builds new stores on every reload.
std::mutex& ReinforceLock(std::string_view id) {
  // Ids whose hashes agree modulo 64 share a mutex, which costs no more than some waiting. A
  // thread must not hold two of these at once: a second id may fall on the same stripe, and a
  // std::mutex cannot be locked twice by one thread.
  static std::array<std::mutex, 64> stripes;
  return stripes[std::hash<std::string_view>{}(id) % stripes.size()];
}

// Gives the form in which relation names are stored and compared. FindOrCreateEdge looks for an
// exact match, so " uses " and "uses" must become the same text here to find the same edge.
std::string EdgeRelation(std::string_view relation) {
  std::string_view r = utf8::TrimSpace(relation);
  if (r.empty()) return kRelationRelatedTo;
  return TruncateStr(r, kRelationBytes);
}

// Zero and negative weights count as not given: 0 and -2 become 0.5, 0.2 stays, and 1.7 becomes 1.
// A weight of exactly 0 therefore cannot be asked for.
double EdgeWeight(double weight) { return Clamp01(weight <= 0 ? 0.5 : weight); }

// The canonical id of `text`, "" for the nil UUID or an empty text, nullopt for a text that
// is no UUID.
std::optional<std::string> OptionalID(std::string_view text) {
  if (utf8::TrimSpace(text).empty()) return std::string();
  std::string id = NormalizeUUID(text);
  // NormalizeUUID answers "" for a text that is no UUID. This has to become nullopt here, since ""
  // from this function means that no id was given.
  if (id.empty()) return std::nullopt;
  if (id == kNilUUID) return std::string();
  return id;
}

// A missing field and one that holds something other than a string both read as "", which the
// searches take for a hit without an id.
std::string FieldText(const vectorstore::Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

}  // namespace

// A default Time stands for one that was never set. It becomes "", and the ToJSON functions leave
// such a field out.
std::string CognitionTimeText(models::Time t) {
  return t == models::Time{} ? std::string() : gofmt::FormatRFC3339(t);
}

// The ordered JSON type keeps keys in the order they are added here. The breakdown is written even
// when it has no entries, as an empty object.
nlohmann::ordered_json ToJSON(const CognitionSeedScore& s) {
  nlohmann::ordered_json breakdown = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s.score_breakdown) breakdown[k] = v;
  return {{"score", s.score},
          {"similarity", s.similarity},
          {"confidence_score", s.confidence_score},
          {"score_breakdown", std::move(breakdown)}};
}

// Times that are not set, and metadata that is empty or no object, are left out and not written as
// null. The counts and the confidence are written even at 0.
nlohmann::ordered_json ToJSON(const CognitionSearchNode& n) {
  nlohmann::ordered_json j = {{"id", n.id}, {"node_type", n.node_type}, {"title", n.title},
                              {"content", n.content}};
  if (!n.event_time.empty()) j["event_time"] = n.event_time;
  j["success_count"] = n.success_count;
  j["failure_count"] = n.failure_count;
  j["confidence_score"] = n.confidence_score;
  if (!n.last_accessed_at.empty()) j["last_accessed_at"] = n.last_accessed_at;
  if (n.metadata.is_object() && !n.metadata.empty()) j["metadata"] = n.metadata;
  return j;
}

nlohmann::ordered_json ToJSON(const CognitionSearchEdge& e) {
  nlohmann::ordered_json j = {{"id", e.id},
                              {"source_node_id", e.source_node_id},
                              {"target_node_id", e.target_node_id},
                              {"relation_name", e.relation_name}};
  if (!e.created_at.empty()) j["created_at"] = e.created_at;
  return j;
}

// An id that is no UUID is passed on as it stands, so the node still shows up. The event time is
// the row's creation time, and a stored confidence outside 0 to 1 is brought into that range.
CognitionSearchNode CognitionNodeFromModel(const models::CognitiveNode& n) {
  CognitionSearchNode out;
  out.id = NormalizeUUID(n.id);
  if (out.id.empty()) out.id = n.id;
  out.node_type = n.node_type;
  out.title = n.title;
  out.content = n.content;
  out.event_time = CognitionTimeText(n.created_at);
  out.success_count = n.success_count;
  out.failure_count = n.failure_count;
  out.confidence_score = Clamp01(n.confidence);
  return out;
}

CognitionSearchEdge CognitionEdgeFromModel(const models::CognitiveEdge& e) {
  // Follows the same rule as CognitionNodeFromModel, so that the two ends of an edge compare equal
  // to the ids of the nodes they name.
  auto canon = [](const std::string& s) {
    std::string id = NormalizeUUID(s);
    return id.empty() ? s : id;
  };
  return CognitionSearchEdge{.id = canon(e.id),
                             .source_node_id = canon(e.source_id),
                             .target_node_id = canon(e.target_id),
                             .relation_name = e.relation,
                             .created_at = CognitionTimeText(e.created_at)};
}

// The database, embedder and store are kept as given and must outlive this object; each of them
// may be null. The graph exists only together with a database, so public writers have to return on
// a null db_ before they touch graph_.
CognitionMemoryPG::CognitionMemoryPG(db::Database* database, EmbeddingService* embedder,
                                     vectorstore::VectorStore* store, CognitionOptions options)
    : db_(database),
      embedder_(embedder),
      store_(store),
      clock_(options.clock != nullptr ? options.clock : Clock::Real()),
      log_(logging::Component("memory.cognition")),
      graph_(database != nullptr ? std::make_unique<CognitionGraph>(database) : nullptr) {}

// Defined here, where cognition_graph.h is included, because destroying the owned graph needs its
// full type.
CognitionMemoryPG::~CognitionMemoryPG() = default;

// Both parts are needed, as a query text must be embedded before the store can be searched. Asked
// anew by each user, since a store may become ready later.
bool CognitionMemoryPG::VecReady() const {
  return store_ != nullptr && store_->Ready() && embedder_ != nullptr;
}

Result<std::string> CognitionMemoryPG::Add(const Context& ctx, std::string_view node_type,
                                           std::string_view title, std::string_view content,
                                           std::optional<std::string> source_chain_id) {
  return AddWithEdges(ctx, node_type, title, content, std::move(source_chain_id), {});
}

Result<std::string> CognitionMemoryPG::AddWithEdges(const Context& ctx, std::string_view node_type,
                                                    std::string_view title,
                                                    std::string_view content,
                                                    std::optional<std::string> source_chain_id,
                                                    const std::vector<CognitiveEdgeInput>& edges) {
  // An empty id together with success means that nothing was stored, so callers must not take it
  // for the id of a node.
  if (db_ == nullptr) return std::string();
  models::CognitiveNode node;
  node.id = NewUUID();
  node.node_type = std::string(node_type);
  node.title = TruncateStr(title, vectorstore::kTitleBytes);
  node.content = std::string(content);
  // New nodes start in the middle of the range; Reinforce moves both values from there.
  node.strength = 0.5;
  node.confidence = 0.5;
  if (source_chain_id) {
    // A chain id that is no UUID is dropped without an error, and the node is stored without one.
    std::string chain = NormalizeUUID(*source_chain_id);
    if (!chain.empty()) node.source_chain_id = chain;
  }
  // The last step that can fail the call. From here on the node exists, and an error would invite
  // the caller to add it a second time.
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) { return models::Insert(s, node, clock_); }));
  graph_->NodeStored(node);

  UpsertNodeVector(ctx, node);

  if (VecReady()) {
    for (const CognitionHit& hit : FindTopNSimilarNodes(ctx, title, "title_vector", kAutoLinks)) {
      // The node's own vector was stored just above, so the search can return the node itself,
      // which must not be linked to itself.
      if (NormalizeUUID(hit.id) == node.id || hit.id == node.id) continue;
      std::string target = NormalizeUUID(hit.id);
      if (target.empty()) continue;
      // StoreEdge inserts without looking for an existing edge. That is enough here, because the
      // source id was made in this call and no earlier call can have linked from it.
      models::CognitiveEdge edge;
      edge.id = NewUUID();
      edge.source_id = node.id;
      edge.target_id = target;
      edge.relation = kRelationSimilarTo;
      edge.weight = hit.similarity;  // as the store reports it
      (void)StoreEdge(ctx, edge);
    }
  }

  for (const CognitiveEdgeInput& in : edges) {
    std::optional<std::string> source = OptionalID(in.source_id);
    std::optional<std::string> target = OptionalID(in.target_id);
    // An edge with a malformed id on either side, or with no target, is skipped without an error,
    // and the others are still tried.
    if (!source || !target || target->empty()) continue;
    models::CognitiveEdge edge;
    edge.id = NewUUID();
    // An empty source stands for the new node, whose id the caller could not know. A given source
    // A with target B links A to B and leaves the new node out.
    edge.source_id = source->empty() ? node.id : *source;
    edge.target_id = *target;
    edge.relation = EdgeRelation(in.relation);
    edge.weight = EdgeWeight(in.weight);
    // If the edge already exists, FindOrCreateEdge replaces this one with the stored row, so the
    // copy sent on carries the stored id and weight. A failure ends the work on this edge only.
    if (FindOrCreateEdge(ctx, edge)) (void)SyncEdgePayload(ctx, edge);
  }
  return node.id;
}

// Each early return leaves the row unmarked, so a row never counts as synced before all its writes
// have succeeded.
void CognitionMemoryPG::UpsertNodeVector(const Context& ctx, const models::CognitiveNode& node) {
  if (!VecReady()) return;
  auto vecs = embedder_->EmbedBatch(ctx, vectorstore::CognitionTexts(node));
  // A vector of the wrong length is turned away before it reaches the collection. Element 0
  // belongs to the content and element 1, if there is one, to the title.
  if (!vecs || vecs->empty() || static_cast<int>((*vecs)[0].size()) != embedder_->Dimensions() ||
      !embedder_->IsValid((*vecs)[0])) {
    // An unconfigured embedder answers empty vectors without an error: "err" stays empty.
    std::string err = vecs ? std::string() : vecs.error().message();
    log_.Warn("cognition.embedding_failed", {{"node_id", node.id}, {"err", err}});
    return;
  }
  std::vector<float> content = (*vecs)[0];
  // Without a valid title vector the content vector takes its place, so the node can still be
  // found by a search on either field.
  std::vector<float> title =
      vecs->size() > 1 && embedder_->IsValid((*vecs)[1]) ? (*vecs)[1] : content;
  Status up = store_->Upsert(ctx, vectorstore::kCognitionCollection,
                             {vectorstore::CognitionVectorRow(node, std::move(content), std::move(title))});
  if (!up) {
    log_.Warn("cognition.vector_upsert_failed", {{"node_id", node.id}, {"err", up.error()}});
    return;
  }
  // The cast gives null for any other kind of store, which keeps no copy of the row and goes
  // straight on to the mark.
  if (auto* milvus = dynamic_cast<vectorstore::MilvusVectorStore*>(store_); milvus != nullptr) {
    if (Status copied = milvus->UpsertCognitiveNode(ctx, node); !copied) {
      log_.Warn("cognition.payload_upsert_failed", {{"node_id", node.id}, {"err", copied.error()}});
      return;
    }
  }
  if (vectorstore::IsPersistent(store_)) {
    (void)vectorstore::MarkVectorSynced(ctx, db_, vectorstore::MemoryTable::kCognition, {node.id});
  }
}

// An error can mean that the edge is stored and known to the graph while only its copy failed, so
// it does not tell the caller that the edge is absent.
Status CognitionMemoryPG::StoreEdge(const Context& ctx, models::CognitiveEdge& edge) {
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) { return models::Insert(s, edge, clock_); }));
  graph_->EdgeStored(edge);
  return SyncEdgePayload(ctx, edge);
}

// Only the vector database keeps edge copies; elsewhere an edge is complete once stored.
Status CognitionMemoryPG::SyncEdgePayload(const Context& ctx, models::CognitiveEdge& edge) {
  auto* milvus = dynamic_cast<vectorstore::MilvusVectorStore*>(store_);
  if (milvus == nullptr || !milvus->Ready()) return OK();
  // Copied before the flag is set: if the copy fails, the return here leaves the row marked as not
  // synced.
  MAVREL_RETURN_IF_ERROR(milvus->UpsertCognitiveEdge(ctx, edge));
  edge.milvus_synced = true;
  return db_->With(ctx, [&](soci::session& s) -> Status {
    // Updates this one column and not the whole row, so other values changed meanwhile are not
    // written over. The number of rows is ignored, so an edge that is gone by now is no error.
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::Exec(s, "UPDATE " + models::QuoteIdent("cognitive_edges") + " SET " +
                                                           models::QuoteIdent("milvus_synced") + " = ? WHERE " +
                                                           models::QuoteIdent("id") + " = ?",
                                                    {true, edge.id}));
    (void)n;
    return OK();
  });
}

// Source, target and relation together identify an edge. When it exists, the caller's edge is
// overwritten with the stored row and the new id and weight are lost: a stored weight of 0.5 stays
// 0.5 when 0.9 is passed in.
Status CognitionMemoryPG::FindOrCreateEdge(const Context& ctx, models::CognitiveEdge& edge) {
  bool inserted = false;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    models::Query q{.where = models::QuoteIdent("source_id") + " = ? AND " +
                             models::QuoteIdent("target_id") + " = ? AND " +
                             models::QuoteIdent("relation") + " = ?",
                    .args = {edge.source_id, edge.target_id, edge.relation}};
    auto found = models::First<models::CognitiveEdge>(s, q);
    if (found) {
      edge = std::move(*found);
      return OK();
    }
    // Only a clean "not found" may lead to the insert. After any other error the edge might exist,
    // and inserting could store it twice.
    if (!Is(found.error(), models::kRecordNotFound)) return Fail(found.error());
    MAVREL_RETURN_IF_ERROR(models::Insert(s, edge, clock_));
    inserted = true;
    return OK();
  }));
  // Told after the database work has returned without error, and only for a new row, so the graph
  // does not get a found edge a second time.
  if (inserted) graph_->EdgeStored(edge);
  return OK();
}

Status CognitionMemoryPG::LinkNodes(const Context& ctx, std::string_view source_id,
                                    std::string_view target_id, std::string_view relation,
                                    double weight) {
  if (db_ == nullptr) return OK();
  std::optional<std::string> source = OptionalID(source_id);
  std::optional<std::string> target = OptionalID(target_id);
  // An end that is not given is checked before a malformed one, so an empty source with the target
  // "xyz" returns success and not an error.
  if ((source && source->empty()) || (target && target->empty())) return OK();
  if (!source) return Fail(Errorf("link nodes: invalid source id {}", gofmt::Quote(source_id)));
  if (!target) return Fail(Errorf("link nodes: invalid target id {}", gofmt::Quote(target_id)));
  models::CognitiveEdge edge;
  edge.id = NewUUID();
  edge.source_id = *source;
  edge.target_id = *target;
  edge.relation = EdgeRelation(relation);
  edge.weight = EdgeWeight(weight);
  // Unlike AddWithEdges, this reports failures to the caller. An edge that was found is copied
  // again as well, which makes up for a copy that failed earlier.
  MAVREL_RETURN_IF_ERROR(FindOrCreateEdge(ctx, edge));
  return SyncEdgePayload(ctx, edge);
}

Status CognitionMemoryPG::Reinforce(const Context& ctx, std::string_view node_id, bool success) {
  if (db_ == nullptr) return OK();
  std::string id = NormalizeUUID(node_id);
  // An id that is no UUID is looked up as it stands. The canonical form matters for the lock too:
  // two spellings of one UUID must pick the same stripe.
  if (id.empty()) id = std::string(node_id);
  // Taken before the row is read and held until return. If it covered the update alone, two
  // workers could read the same counts and one increment would be lost.
  std::lock_guard<std::mutex> turn(ReinforceLock(id));
  models::CognitiveNode node;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(node, models::First<models::CognitiveNode>(
                                      s, {.where = models::QuoteIdent("id") + " = ?", .args = {id}}));
    return OK();
  }));
  double c = node.confidence;
  if (success) {
    node.success_count += 1;
    // A success closes 8 % of the gap to 1 and a failure takes off 4 % of the value: 0.5 becomes
    // 0.54 or 0.48. Repeated steps therefore approach 1 or 0 more and more slowly.
    c = c + 0.08 * (1 - c);
  } else {
    node.failure_count += 1;
    c = 0.96 * c;
  }
  node.confidence = Clamp01(c);
  const int64_t total = node.success_count + node.failure_count;
  if (total > 0) {
    // Dividing by total + 1 keeps a short history from reaching the ends: one success gives 0.5 +
    // 0.5 * 1/2 = 0.75, and three successes with one failure give 0.5 + 0.5 * 2/5 = 0.7. Equal
    // counts give 0.5.
    node.strength = Clamp01(0.5 + 0.5 * static_cast<double>(node.success_count - node.failure_count) /
                                      static_cast<double>(total + 1));
  }
  // Cleared in the same update as the new values, so any return or failure further down leaves the
  // row marked as not synced.
  node.vector_synced = false;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) { return models::Update(s, node, clock_); }));
  graph_->NodeStored(node);  // inside the turn, so that the graph takes the saves in order
  // The vectors do not change (title and content stay); a persistent store still holds them.
  // The vector database's copy of the row must follow the new values first: a copy it could
  // not take (or a database not connected) leaves the row to its sync pass.
  if (auto* milvus = dynamic_cast<vectorstore::MilvusVectorStore*>(store_); milvus != nullptr) {
    if (!milvus->Ready()) return OK();
    if (Status copied = milvus->UpsertCognitiveNode(ctx, node); !copied) {
      log_.Warn("cognition.payload_refresh_failed", {{"node_id", node.id}, {"err", copied.error()}});
      return OK();
    }
  }
  if (vectorstore::IsPersistent(store_)) {
    Status marked = vectorstore::MarkVectorSynced(ctx, db_, vectorstore::MemoryTable::kCognition, {node.id});
    // Only logged, because the reinforcement itself is saved and the row simply stays marked as
    // not synced.
    if (!marked) {
      log_.Warn("cognition.payload_refresh_mark_failed", {{"node_id", node.id}, {"err", marked.error()}});
    }
  }
  return OK();
}

// Every failure ends in an empty list, so a caller cannot tell an error from no match.
// AddWithEdges can use it as it is, since automatic links are optional there.
std::vector<CognitionHit> CognitionMemoryPG::FindTopNSimilarNodes(const Context& ctx,
                                                                  std::string_view text,
                                                                  std::string_view vector_field,
                                                                  int n) {
  if (!VecReady()) return {};
  auto q = embedder_->Embed(ctx, text);
  if (!q || !embedder_->IsValid(*q)) return {};
  auto hits = store_->Search(ctx, vectorstore::kCognitionCollection, *q, n, vector_field, "",
                             {"node_id", "title", "node_type"});
  if (!hits) return {};
  std::vector<CognitionHit> out;
  for (const auto& h : *hits) {
    std::string id = FieldText(h.fields, "node_id");
    // Without an id there is nothing to link to, so the hit is dropped and the list may be shorter
    // than n.
    if (id.empty()) continue;
    out.push_back(CognitionHit{id, FieldText(h.fields, "title"), FieldText(h.fields, "node_type"),
                               h.distance});
  }
  return out;
}

// A text that cannot be embedded gives an empty list, while a failed search in the store is
// returned as an error, unlike in FindTopNSimilarNodes.
Result<std::vector<CognitionHit>> CognitionMemoryPG::SearchSimilarNodes(const Context& ctx,
                                                                        std::string_view text,
                                                                        int top_k,
                                                                        std::string_view node_type) {
  if (db_ == nullptr || !VecReady()) return std::vector<CognitionHit>{};
  auto q = embedder_->Embed(ctx, text);
  if (!q || !embedder_->IsValid(*q)) return std::vector<CognitionHit>{};
  std::string_view type = utf8::TrimSpace(node_type);
  // Quoting escapes quotation marks inside the type, so it stays one string in the filter: fact
  // becomes node_type == "fact". A blank type gives an empty filter and so does not narrow the
  // search.
  const std::string filter = type.empty() ? std::string() : "node_type == " + gofmt::Quote(type);
  // A top_k of zero or less asks for 5 hits.
  MAVREL_ASSIGN_OR_RETURN(auto hits, store_->Search(ctx, vectorstore::kCognitionCollection, *q,
                                                    top_k <= 0 ? 5 : top_k, "title_vector", filter,
                                                    {"node_id", "title", "node_type"}));
  std::vector<CognitionHit> out;
  for (const auto& h : hits) {
    std::string id = FieldText(h.fields, "node_id");
    if (id.empty()) continue;
    out.push_back(CognitionHit{id, FieldText(h.fields, "title"), FieldText(h.fields, "node_type"),
                               h.distance});
  }
  return out;
}

}  // namespace mavrel::memory
