// Recall from the cognition graph: seeds by vectors or keywords, then a breadth-first walk.
#include <algorithm>
#include <map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "src/base/utf8.h"
#include "src/db/database.h"
#include "src/memory/cognition.h"
#include "src/memory/cognition_graph.h"
#include "src/memory/episodic.h"
#include "src/models/record.h"

namespace mavrel::memory {
namespace {

constexpr size_t kRelatedLines = 8;
constexpr size_t kRelationLines = 12;
constexpr int kSeedContentBytes = 240;
const std::vector<std::string> kHitFields = {"node_id", "title", "node_type"};

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

std::string FieldText(const vectorstore::Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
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
  for (const Seed& s : merged) ids.push_back(NormalizeUUID(s.hit.id));
  auto rows = graph_->Nodes(ctx, ids);
  if (!rows) return {};  // the tables could not be read: no rows found
  std::vector<Seed> out;
  for (size_t i = 0; i < merged.size(); ++i) {
    const Seed& m = merged[i];
    if (ids[i].empty() || !(*rows)[i]) continue;
    const CognitionGraph::NodeFacts& row = *(*rows)[i];
    const double sim = m.score.similarity;
    const double c = Clamp01(row.confidence);
    Seed s;
    s.hit = CognitionHit{ids[i], row.title, row.node_type, sim};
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
  // Asked for every id reached: hashed, and viewing the seed ids, which stay put.
  std::unordered_set<std::string_view> seed_set;
  for (const Seed& s : seeds) {
    if (s.hit.id.empty()) continue;
    if (seed_set.insert(s.hit.id).second) out.seed_node_ids.push_back(s.hit.id);
    out.seed_scores.emplace(s.hit.id, s.score);
  }
  CognitionGraph::Walk walk;
  if (auto w = graph_->Traverse(ctx, out.seed_node_ids, depth)) {
    walk = std::move(*w);
  } else {
    // The tables could not be read: the seeds are listed and lead nowhere.
    walk.visit_order.assign(out.seed_node_ids.begin(), out.seed_node_ids.end());
  }
  // The nodes are ordered by id: found by halving, with no index to build over thousands.
  auto reached = [&](std::string_view id) -> const CognitionSearchNode* {
    auto it = std::lower_bound(walk.nodes.begin(), walk.nodes.end(), id,
                               [](const CognitionSearchNode& n, std::string_view x) { return n.id < x; });
    return it != walk.nodes.end() && it->id == id ? &*it : nullptr;
  };

  for (const std::string& id : out.seed_node_ids) {
    const CognitionSearchNode* n = reached(id);
    if (n == nullptr) continue;
    const CognitionSeedScore& s = out.seed_scores[id];
    out.context_lines.push_back(fmt::format("核心概念: [{}] {} (score={:.3f}, conf={:.2f})",
                                            n->node_type, n->title, s.score, s.confidence_score));
    std::string head = TruncateStr(n->content, kSeedContentBytes);
    if (!head.empty()) out.context_lines.push_back("- " + head);
  }
  size_t related = 0;
  for (const InlineText& id : walk.visit_order) {
    if (related >= kRelatedLines) break;
    if (seed_set.contains(id)) continue;
    const CognitionSearchNode* n = reached(id);
    if (n == nullptr) continue;
    out.context_lines.push_back(fmt::format("相关概念: [{}] {}", n->node_type, n->title));
    ++related;
  }
  auto end_name = [&](std::string_view id) -> std::string_view {
    const CognitionSearchNode* n = reached(id);
    if (n == nullptr || n->title.empty()) return id;
    return n->title;
  };
  for (size_t i = 0; i < walk.edges.size() && i < kRelationLines; ++i) {
    const CognitionSearchEdge& e = walk.edges[i];
    out.context_lines.push_back(fmt::format("关系: {} --[{}]--> {}", end_name(e.source_node_id),
                                            e.relation_name, end_name(e.target_node_id)));
  }
  // The seeds are distinct and so is the visit order: the seeds first, then the other ids
  // of the walk.
  out.node_ids.reserve(out.seed_node_ids.size() + walk.visit_order.size());
  out.node_ids.assign(out.seed_node_ids.begin(), out.seed_node_ids.end());
  for (const InlineText& id : walk.visit_order) {
    if (!seed_set.contains(id)) out.node_ids.push_back(id);
  }
  out.nodes = std::move(walk.nodes);
  out.edges = std::move(walk.edges);
  return out;
}

}  // namespace mavrel::memory
