// Recall from the cognition graph: seeds by vectors or keywords, then a breadth-first walk.
#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "src/base/utf8.h"
#include "src/db/database.h"
#include "src/memory/cognition.h"
#include "src/memory/episodic.h"
#include "src/models/record.h"

namespace mavrel::memory {
namespace {

constexpr int kMaxWalkDepth = 5;
constexpr size_t kRelatedLines = 8;
constexpr size_t kRelationLines = 12;
constexpr int kSeedContentBytes = 240;
// Bound parameters per IN list, well inside the limits of both engines.
constexpr size_t kIDsPerQuery = 100;
const std::vector<std::string> kHitFields = {"node_id", "title", "node_type"};

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::string FieldText(const vectorstore::Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

std::string InList(size_t n) {
  std::string s = "(";
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ", ?";
  return s + ")";
}

// The columns of the graph tables a search reads. A walk loads thousands of rows, so the
// columns it never shows (strength, flags, chain, update time, weight) stay in the database.
const models::Mapping<models::CognitiveNode>& SearchNodeColumns() {
  using R = models::CognitiveNode;
  using models::Col;
  using T = models::ColumnType;
  static const models::Mapping<R> m(std::string(R::Schema().table().name()),
                                    {{Col("id", T::kUuid).PrimaryKey(), &R::id},
                                     {Col("node_type", T::kText), &R::node_type},
                                     {Col("title", T::kText), &R::title},
                                     {Col("content", T::kText), &R::content},
                                     {Col("confidence", T::kFloat), &R::confidence},
                                     {Col("success_count", T::kInteger), &R::success_count},
                                     {Col("failure_count", T::kInteger), &R::failure_count},
                                     {Col("created_at", T::kTimestamp), &R::created_at}});
  return m;
}

const models::Mapping<models::CognitiveEdge>& SearchEdgeColumns() {
  using R = models::CognitiveEdge;
  using models::Col;
  using T = models::ColumnType;
  static const models::Mapping<R> m(std::string(R::Schema().table().name()),
                                    {{Col("id", T::kUuid).PrimaryKey(), &R::id},
                                     {Col("source_id", T::kUuid), &R::source_id},
                                     {Col("target_id", T::kUuid), &R::target_id},
                                     {Col("relation", T::kText), &R::relation},
                                     {Col("created_at", T::kTimestamp), &R::created_at}});
  return m;
}

template <typename R>
Result<std::vector<R>> ListColumns(soci::session& s, const models::Mapping<R>& m,
                                   const models::Query& q) {
  MAVREL_ASSIGN_OR_RETURN(std::vector<models::Row> rows, models::SelectRows(s, m.table(), q));
  std::vector<R> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) m.FromRow(rows[i], &out[i]);
  return out;
}

// The seeds of the two vector searches, merged in first-hit order so that equal scores keep
// a fixed order.
class SeedMerge {
 public:
  void Add(const vectorstore::VectorHit& hit, bool from_node_vector, double weight) {
    std::string id = FieldText(hit.fields, "node_id");
    if (id.empty()) return;
    const double contribution = hit.distance * weight;
    auto [it, fresh] = index_.emplace(id, seeds_.size());
    if (fresh) {
      CognitionHit h{id, FieldText(hit.fields, "title"), FieldText(hit.fields, "node_type"),
                     contribution};
      CognitionSeedScore s{.score = contribution,
                           .similarity = contribution,
                           .confidence_score = 0,
                           .score_breakdown = {{"similarity_component", contribution},
                                               {"confidence_component", 0},
                                               {"rerank_component", 0}}};
      seeds_.push_back({std::move(h), std::move(s)});
      return;
    }
    auto& [h, s] = seeds_[it->second];
    h.similarity += contribution;
    s.similarity += contribution;
    s.score += contribution;
    s.score_breakdown["similarity_component"] += contribution;
    if (from_node_vector) {
      h.title = FieldText(hit.fields, "title");
      h.node_type = FieldText(hit.fields, "node_type");
    }
  }
  const std::vector<std::pair<CognitionHit, CognitionSeedScore>>& seeds() const { return seeds_; }

 private:
  std::vector<std::pair<CognitionHit, CognitionSeedScore>> seeds_;
  std::map<std::string, size_t> index_;
};

}  // namespace

std::vector<models::CognitiveNode> CognitionMemoryPG::NodesByID(const Context& ctx,
                                                                const std::vector<std::string>& ids) {
  std::vector<std::string> valid;
  for (const auto& id : ids) {
    if (std::string c = NormalizeUUID(id); !c.empty()) valid.push_back(std::move(c));
  }
  std::vector<models::CognitiveNode> rows;
  for (size_t from = 0; from < valid.size(); from += kIDsPerQuery) {
    const size_t n = std::min(kIDsPerQuery, valid.size() - from);
    std::vector<models::CognitiveNode> part;
    Status st = db_->With(ctx, [&](soci::session& s) -> Status {
      models::Query q{.where = models::QuoteIdent("id") + " IN " + InList(n)};
      for (size_t i = from; i < from + n; ++i) q.args.emplace_back(valid[i]);
      MAVREL_ASSIGN_OR_RETURN(part, ListColumns(s, SearchNodeColumns(), q));
      return OK();
    });
    if (!st) return {};
    for (auto& r : part) rows.push_back(std::move(r));
  }
  return rows;
}

CognitionContext CognitionMemoryPG::SearchCognition(const Context& ctx, std::string_view query,
                                                    int top_k, int max_depth) {
  if (db_ == nullptr) return {};
  if (top_k <= 0) top_k = 5;
  if (max_depth <= 0) max_depth = 2;
  std::vector<Seed> seeds;
  if (VecReady()) {
    auto q = embedder_->Embed(ctx, query);
    if (q && embedder_->IsValid(*q)) {
      const int n = std::max(4 * top_k, 10);
      SeedMerge merge;
      auto by_node = store_->Search(ctx, vectorstore::kCognitionCollection, *q, n, "node_vector", "", kHitFields);
      auto by_title = store_->Search(ctx, vectorstore::kCognitionCollection, *q, n, "title_vector", "", kHitFields);
      if (by_node) {
        for (const auto& h : *by_node) merge.Add(h, true, 0.8);
      }
      if (by_title) {
        for (const auto& h : *by_title) merge.Add(h, false, 0.2);
      }
      std::vector<Seed> merged;
      for (const auto& [h, s] : merge.seeds()) merged.push_back(Seed{h, s});
      seeds = SeedListFromMerged(ctx, merged);
    }
  }
  if (seeds.empty()) seeds = KeywordSeedScores(ctx, query, top_k);
  if (seeds.empty()) return {};
  return WalkGraph(ctx, seeds, max_depth);
}

std::vector<CognitionMemoryPG::Seed> CognitionMemoryPG::SeedListFromMerged(
    const Context& ctx, const std::vector<Seed>& merged) {
  if (merged.empty()) return {};
  std::vector<std::string> ids;
  for (const Seed& s : merged) ids.push_back(s.hit.id);
  std::map<std::string, models::CognitiveNode> rows;
  for (auto& r : NodesByID(ctx, ids)) {
    std::string id = NormalizeUUID(r.id);
    rows.emplace(std::move(id), std::move(r));
  }
  std::vector<Seed> out;
  for (const Seed& m : merged) {
    auto it = rows.find(NormalizeUUID(m.hit.id));
    if (it == rows.end()) continue;
    const models::CognitiveNode& row = it->second;
    const double sim = m.score.similarity;
    const double c = Clamp01(row.confidence);
    Seed s;
    s.hit = CognitionHit{it->first, row.title, row.node_type, sim};
    s.score.similarity = sim;
    s.score.confidence_score = c;
    s.score.score = Clamp01(0.8 * sim + 0.2 * c);
    s.score.score_breakdown = {{"similarity_component", 0.8 * sim},
                               {"confidence_component", 0.2 * c},
                               {"rerank_component", 0}};
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Seed& a, const Seed& b) { return a.score.score > b.score.score; });
  return out;
}

std::vector<CognitionMemoryPG::Seed> CognitionMemoryPG::KeywordSeedScores(const Context& ctx,
                                                                         std::string_view query,
                                                                         int limit) {
  std::string lowered = utf8::ToLower(query);
  std::vector<std::string> words;
  std::string_view rest = lowered;
  std::string cur;
  while (!rest.empty()) {
    utf8::Decoded d = utf8::DecodeRune(rest);
    if (utf8::IsSpace(d.rune)) {
      if (cur.size() >= 2) words.push_back(cur);
      cur.clear();
    } else {
      cur.append(rest.substr(0, static_cast<size_t>(d.size)));
    }
    rest.remove_prefix(static_cast<size_t>(d.size));
  }
  if (cur.size() >= 2) words.push_back(cur);

  models::Query q{.order_by = models::QuoteIdent("strength") + " DESC", .limit = limit};
  for (const auto& w : words) {
    if (!q.where.empty()) q.where += " OR ";
    q.where += "LOWER(" + models::QuoteIdent("title") + ") LIKE ? OR LOWER(" +
               models::QuoteIdent("content") + ") LIKE ?";
    q.args.emplace_back("%" + w + "%");
    q.args.emplace_back("%" + w + "%");
  }
  std::vector<models::CognitiveNode> rows;
  Status st = db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(rows, models::List<models::CognitiveNode>(s, q));
    return OK();
  });
  if (!st) return {};
  std::vector<Seed> out;
  for (const auto& row : rows) {
    const double c = Clamp01(row.confidence);
    Seed s;
    s.hit = CognitionHit{NormalizeUUID(row.id), row.title, row.node_type, 0};
    s.score.similarity = 0;
    s.score.confidence_score = c;
    s.score.score = Clamp01(0.5 + 0.5 * (c - 0.5));
    s.score.score_breakdown = {{"similarity_component", 0},
                               {"confidence_component", 0.2 * c},
                               {"rerank_component", 0}};
    out.push_back(std::move(s));
  }
  return out;
}

CognitionContext CognitionMemoryPG::WalkGraph(const Context& ctx, const std::vector<Seed>& seeds,
                                              int depth) {
  CognitionContext out;
  std::set<std::string> seed_set;
  for (const Seed& s : seeds) {
    if (s.hit.id.empty()) continue;
    if (seed_set.insert(s.hit.id).second) out.seed_node_ids.push_back(s.hit.id);
    out.seed_scores.emplace(s.hit.id, s.score);
  }
  Walk walk = TraverseGraphDeep(ctx, out.seed_node_ids, depth);
  std::map<std::string, const CognitionSearchNode*> reached;
  for (const auto& n : walk.nodes) reached.emplace(n.id, &n);

  for (const std::string& id : out.seed_node_ids) {
    auto it = reached.find(id);
    if (it == reached.end()) continue;
    const CognitionSearchNode& n = *it->second;
    const CognitionSeedScore& s = out.seed_scores[id];
    out.context_lines.push_back(fmt::format("核心概念: [{}] {} (score={:.3f}, conf={:.2f})",
                                            n.node_type, n.title, s.score, s.confidence_score));
    std::string head = TruncateStr(n.content, kSeedContentBytes);
    if (!head.empty()) out.context_lines.push_back("- " + head);
  }
  size_t related = 0;
  for (const std::string& id : walk.visit_order) {
    if (related >= kRelatedLines) break;
    if (seed_set.contains(id)) continue;
    auto it = reached.find(id);
    if (it == reached.end()) continue;
    out.context_lines.push_back(fmt::format("相关概念: [{}] {}", it->second->node_type, it->second->title));
    ++related;
  }
  auto end_name = [&](const std::string& id) {
    auto it = reached.find(id);
    if (it == reached.end() || it->second->title.empty()) return id;
    return it->second->title;
  };
  for (size_t i = 0; i < walk.edges.size() && i < kRelationLines; ++i) {
    const CognitionSearchEdge& e = walk.edges[i];
    out.context_lines.push_back(fmt::format("关系: {} --[{}]--> {}", end_name(e.source_node_id),
                                            e.relation_name, end_name(e.target_node_id)));
  }
  std::set<std::string> listed;
  for (const auto& id : out.seed_node_ids) {
    if (listed.insert(id).second) out.node_ids.push_back(id);
  }
  for (const auto& id : walk.visit_order) {
    if (listed.insert(id).second) out.node_ids.push_back(id);
  }
  out.nodes = std::move(walk.nodes);
  out.edges = std::move(walk.edges);
  return out;
}

CognitionMemoryPG::Walk CognitionMemoryPG::TraverseGraphDeep(const Context& ctx,
                                                             const std::vector<std::string>& start,
                                                             int depth) {
  const int max_depth = std::clamp(depth, 1, kMaxWalkDepth);
  struct Queued {
    std::string id;
    int depth;
  };
  std::deque<Queued> queue;
  for (const auto& id : start) {
    if (!id.empty()) queue.push_back({id, 0});
  }
  std::unordered_set<std::string> visited, listed;
  Walk walk;
  auto list = [&](const std::string& id) {
    if (listed.insert(id).second) walk.visit_order.push_back(id);
  };
  // The edges of the expanded nodes, each once, kept for the result: every one of them touches
  // a listed node, so the closing query need only ask for the nodes not expanded.
  std::vector<models::CognitiveEdge> loaded;
  std::unordered_set<std::string> loaded_ids;
  std::unordered_set<std::string> answered;  // expanded ids whose edges are all in `loaded`
  // Breadth first, one ring at a time: the edges of a whole ring come in one query per chunk
  // of ids rather than one per node. Each node follows its own edges in the order a query for
  // it alone would give (creation time, then id), taken from its own chunk's answer.
  while (!queue.empty()) {
    const int ring = queue.front().depth;
    std::vector<std::string> expand;
    while (!queue.empty() && queue.front().depth == ring) {
      Queued cur = std::move(queue.front());
      queue.pop_front();
      if (cur.id.empty() || visited.contains(cur.id) || cur.depth > max_depth) continue;
      visited.insert(cur.id);
      list(cur.id);
      if (cur.depth == max_depth) continue;
      std::string id = NormalizeUUID(cur.id);
      if (!id.empty()) expand.push_back(std::move(id));
    }
    for (EdgeChunk& chunk : EdgesTouching(ctx, expand)) {
      if (!chunk.ok) continue;  // a failed query: those nodes lead nowhere
      struct Link {
        std::string source, target;  // canonical
      };
      std::vector<Link> links;
      links.reserve(chunk.rows.size());
      std::unordered_map<std::string_view, std::vector<size_t>> by_node;
      for (const auto& e : chunk.rows) {
        links.push_back({NormalizeUUID(e.source_id), NormalizeUUID(e.target_id)});
      }
      for (size_t i = 0; i < links.size(); ++i) {
        by_node[links[i].source].push_back(i);
        if (links[i].target != links[i].source) by_node[links[i].target].push_back(i);
      }
      for (size_t k = chunk.from; k < chunk.from + chunk.count; ++k) {
        const std::string& id = expand[k];
        answered.insert(id);
        auto it = by_node.find(id);
        if (it == by_node.end()) continue;
        for (size_t i : it->second) {
          const std::string& neighbour = links[i].target == id ? links[i].source : links[i].target;
          if (neighbour.empty() || visited.contains(neighbour)) continue;
          queue.push_back({neighbour, ring + 1});
          list(neighbour);
        }
      }
      for (auto& e : chunk.rows) {
        if (loaded_ids.insert(e.id).second) loaded.push_back(std::move(e));
      }
    }
  }
  if (walk.visit_order.empty()) return walk;

  std::unordered_map<std::string, models::CognitiveNode> rows;
  for (auto& r : NodesByID(ctx, walk.visit_order)) {
    std::string id = NormalizeUUID(r.id);
    rows.emplace(std::move(id), std::move(r));
  }
  for (const auto& id : walk.visit_order) {
    auto it = rows.find(id);
    if (it != rows.end()) walk.nodes.push_back(CognitionNodeFromModel(it->second));
  }
  std::stable_sort(walk.nodes.begin(), walk.nodes.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });

  std::vector<std::string> rest;
  for (const auto& id : walk.visit_order) {
    std::string c = NormalizeUUID(id);
    if (!c.empty() && !answered.contains(c)) rest.push_back(std::move(c));
  }
  for (const auto& e : loaded) walk.edges.push_back(CognitionEdgeFromModel(e));
  for (EdgeChunk& chunk : EdgesTouching(ctx, rest)) {
    if (!chunk.ok) continue;  // a failed query drops that chunk's edges
    for (const auto& e : chunk.rows) {
      if (loaded_ids.insert(e.id).second) walk.edges.push_back(CognitionEdgeFromModel(e));
    }
  }
  std::stable_sort(walk.edges.begin(), walk.edges.end(), [](const auto& a, const auto& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.id < b.id;
  });
  return walk;
}

std::vector<CognitionMemoryPG::EdgeChunk> CognitionMemoryPG::EdgesTouching(
    const Context& ctx, const std::vector<std::string>& ids) {
  std::vector<EdgeChunk> out;
  for (size_t from = 0; from < ids.size(); from += kIDsPerQuery) {
    EdgeChunk& chunk = out.emplace_back();
    chunk.from = from;
    chunk.count = std::min(kIDsPerQuery, ids.size() - from);
    Status st = db_->With(ctx, [&](soci::session& s) -> Status {
      models::Query q{.where = models::QuoteIdent("source_id") + " IN " + InList(chunk.count) +
                               " OR " + models::QuoteIdent("target_id") + " IN " +
                               InList(chunk.count)};
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = from; i < from + chunk.count; ++i) q.args.emplace_back(ids[i]);
      }
      MAVREL_ASSIGN_OR_RETURN(chunk.rows, ListColumns(s, SearchEdgeColumns(), q));
      return OK();
    });
    chunk.ok = static_cast<bool>(st);
    if (!chunk.ok) chunk.rows.clear();
    // Ordered here, not in the statement: through the driver an ORDER BY over these rows read
    // several times the pages of the same query unsorted. The ids are unique, so the order is
    // the one "ORDER BY created_at, id" gives (stored times are fixed-width UTC texts).
    std::sort(chunk.rows.begin(), chunk.rows.end(), [](const auto& a, const auto& b) {
      if (a.created_at != b.created_at) return a.created_at < b.created_at;
      return a.id < b.id;
    });
  }
  return out;
}

}  // namespace mavrel::memory
