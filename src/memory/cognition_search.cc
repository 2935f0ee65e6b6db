// Recall from the cognition graph: seeds by vectors or keywords, then a breadth-first walk.
#include <algorithm>
#include <map>
#include <unordered_map>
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

// These limits shorten the text lines alone. The ids, nodes and edges of the answer are returned
// in full.
constexpr size_t kRelatedLines = 8;
constexpr size_t kRelationLines = 12;
// Counts bytes, not characters, so Chinese text is cut after far fewer characters than English.
constexpr int kSeedContentBytes = 240;
const std::vector<std::string> kHitFields = {"node_id", "title", "node_type"};

double ClampUnit(double v) { return std::clamp(v, 0.0, 1.0); }

// The parts of a seed's score. Its keys are built in place, in their order.
std::map<std::string, double> Breakdown(double similarity, double confidence) {
  std::map<std::string, double> b;
  b.emplace_hint(b.end(), "confidence_component", confidence);
  b.emplace_hint(b.end(), "rerank_component", 0);
  b.emplace_hint(b.end(), "similarity_component", similarity);
  return b;
}

// Gives an empty view both for a missing key and for a value that is no string. The view points
// into fields and must not outlive them.
std::string_view FieldView(const vectorstore::Fields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return {};
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return {};
}

}  // namespace

// Tries vector seeds first and falls back to keywords when they give none: no vector setup, a
// failed or unusable embedding, failed scans, or hits whose nodes have no row. Failures are not
// reported; the caller gets a smaller or empty context.
CognitionContext CognitionMemoryPG::SearchCognition(const Context& ctx, std::string_view query,
                                                    int top_k, int max_depth) {
  if (db_ == nullptr) return {};
  if (top_k <= 0) top_k = 5;
  if (max_depth <= 0) max_depth = 2;
  std::vector<Seed> seeds;
  if (VecReady()) {
    auto q = embedder_->Embed(ctx, query);
    if (q && embedder_->IsValid(*q)) {
      // Each scan asks for more than top_k, since both may find the same nodes: top_k 5 asks for
      // 20, top_k 1 for the minimum of 10. The merged seeds are not cut back to top_k.
      const int n = std::max(4 * top_k, 10);
      // Both start as empty successes and are filled by reference from the two scans, so the scans
      // must be finished before the merge below reads them.
      Result<std::vector<vectorstore::VectorHit>> by_node = std::vector<vectorstore::VectorHit>{};
      Result<std::vector<vectorstore::VectorHit>> by_title = std::vector<vectorstore::VectorHit>{};
      // The two scans are independent: side by side, not one after the other.
      searches_.RunPair(
          [&] { by_node = store_->Search(ctx, vectorstore::kCognitionCollection, *q, n, "node_vector", "", kHitFields); },
          [&] { by_title = store_->Search(ctx, vectorstore::kCognitionCollection, *q, n, "title_vector", "", kHitFields); });
      // Each node once, in first-hit order so that equal scores keep a fixed order, with the
      // weighted similarities of its hits summed. Titles and types are read from the graph.
      std::vector<MergedSeed> merged;
      std::unordered_map<std::string_view, size_t> index;  // views into the hits
      // A failed scan adds nothing, and the hits of the other still count.
      auto add = [&](const Result<std::vector<vectorstore::VectorHit>>& hits, double weight) {
        if (!hits) return;
        for (const vectorstore::VectorHit& hit : *hits) {
          const std::string_view id = FieldView(hit.fields, "node_id");
          if (id.empty()) continue;
          // The map holds a node's position in merged. A new id gets the position that push_back
          // is about to fill; a known id leads to its existing entry.
          auto [it, fresh] = index.emplace(id, merged.size());
          if (fresh) merged.push_back({.id = std::string(id)});
          // The value is used as a similarity, larger being better. A node with 0.9 by content
          // vector and 0.5 by title gets 0.72 + 0.10 = 0.82; one found by title alone at 0.5 gets
          // 0.10.
          merged[it->second].similarity += hit.distance * weight;
        }
      };
      add(by_node, 0.8);
      add(by_title, 0.2);
      seeds = SeedListFromMerged(ctx, std::move(merged));
    }
  }
  if (seeds.empty()) seeds = KeywordSeedScores(ctx, query, top_k);
  if (seeds.empty()) return {};
  return WalkGraph(ctx, std::move(seeds), max_depth);
}

// Turns merged hits into scored seeds, best first. ids, rows and merged run in parallel, so an
// entry that is to be dropped is skipped in the loop and not erased.
std::vector<CognitionMemoryPG::Seed> CognitionMemoryPG::SeedListFromMerged(
    const Context& ctx, std::vector<MergedSeed> merged) {
  if (merged.empty()) return {};
  std::vector<std::string> ids;
  ids.reserve(merged.size());
  for (MergedSeed& m : merged) {
    // The graph looks nodes up by canonical text. After the move m.id must not be read again; the
    // loop below takes the id from ids and the similarity from merged.
    ids.push_back(IsCanonicalUUID(m.id) ? std::move(m.id) : NormalizeUUID(m.id));
  }
  auto rows = graph_->Nodes(ctx, ids);
  if (!rows) return {};  // the tables could not be read: no rows found
  std::vector<Seed> out;
  out.reserve(merged.size());
  for (size_t i = 0; i < merged.size(); ++i) {
    // Drops hits whose id normalizes to nothing or has no node in the graph, such as a vector
    // whose row is gone.
    if (ids[i].empty() || !(*rows)[i]) continue;
    const CognitionGraph::NodeFacts& row = *(*rows)[i];
    const double sim = merged[i].similarity;
    const double c = ClampUnit(row.confidence);
    Seed s;
    s.hit = CognitionHit{std::move(ids[i]), row.title, row.node_type, sim};
    s.score.similarity = sim;
    s.score.confidence_score = c;
    // Similarity 0.82 with confidence 0.5 gives 0.656 + 0.1 = 0.756. The sum is clamped because
    // the similarity itself is not.
    s.score.score = ClampUnit(0.8 * sim + 0.2 * c);
    s.score.score_breakdown = Breakdown(0.8 * sim, 0.2 * c);
    out.push_back(std::move(s));
  }
  // A stable sort keeps equal scores in first-hit order, so the same hits give the same answer.
  std::stable_sort(out.begin(), out.end(),
                   [](const Seed& a, const Seed& b) { return a.score.score > b.score.score; });
  return out;
}

// Finds nodes whose title or content contains one of the words. It asks the database and not the
// graph, because the rows are ranked by strength, which the graph does not hold.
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
      // The length is in bytes: a lone ASCII letter is dropped as too common, while a single
      // Chinese character takes three bytes in UTF-8 and is kept.
      if (cur.size() >= 2) words.push_back(cur);
      cur.clear();
    } else {
      cur.append(rest.substr(0, static_cast<size_t>(d.size)));
    }
    rest.remove_prefix(static_cast<size_t>(d.size));
  }
  // The last word has no space after it to end it in the loop.
  if (cur.size() >= 2) words.push_back(cur);

  // When no word is long enough the condition stays empty, and the strongest nodes up to the limit
  // become the seeds.
  models::Query q{.order_by = models::QuoteIdent("strength") + " DESC", .limit = limit};
  for (const auto& w : words) {
    if (!q.where.empty()) q.where += " OR ";
    q.where += "LOWER(" + models::QuoteIdent("title") + ") LIKE ? OR LOWER(" +
               models::QuoteIdent("content") + ") LIKE ?";
    // One argument for the title and one for the content, matching the two placeholders added
    // above; two words make four of each.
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
    const double c = ClampUnit(row.confidence);
    Seed s;
    s.hit = CognitionHit{NormalizeUUID(row.id), row.title, row.node_type, 0};
    s.score.similarity = 0;
    s.score.confidence_score = c;
    // With no similarity to go by, the score stays near the middle: confidence 0 gives 0.25, 0.5
    // gives 0.5 and 1 gives 0.75. The seeds keep the order by strength and are not sorted by this
    // score.
    s.score.score = ClampUnit(0.5 + 0.5 * (c - 0.5));
    s.score.score_breakdown = Breakdown(0, 0.2 * c);
    out.push_back(std::move(s));
  }
  return out;
}

// Walks from the seeds and builds the answer: text lines first, then the ids, nodes and edges. The
// lines read the walk in place, so its parts are moved out only after they are written.
CognitionContext CognitionMemoryPG::WalkGraph(const Context& ctx, std::vector<Seed> seeds,
                                              int depth) {
  CognitionContext out;
  // Each seed id once; views of the seeds' ids, which stay put.
  std::unordered_set<std::string_view> seed_set;
  for (Seed& s : seeds) {
    if (s.hit.id.empty()) continue;
    // Two different spellings of an id can normalize to the same text. The first one is listed and
    // its score kept, as emplace leaves an existing entry alone.
    if (seed_set.insert(s.hit.id).second) out.seed_node_ids.push_back(s.hit.id);
    out.seed_scores.emplace(s.hit.id, std::move(s.score));
  }
  CognitionGraph::Walk walk;
  if (auto w = graph_->Traverse(ctx, out.seed_node_ids, depth)) {
    walk = std::move(*w);
  } else {
    // The tables could not be read: the seeds are listed and lead nowhere.
    walk.visit_order.assign(out.seed_node_ids.begin(), out.seed_node_ids.end());
    // Marking the ids as start ids keeps them from being added to node_ids a second time below.
    walk.from_start.assign(walk.visit_order.size(), 1);
  }
  // The nodes are ordered by id: found by halving, with no index to build over thousands.
  auto reached = [&](std::string_view id) -> const CognitionSearchNode* {
    // Depends on walk.nodes being sorted by id. The pointer leads into that vector and is good
    // until the vector is moved into the answer.
    auto it = std::lower_bound(walk.nodes.begin(), walk.nodes.end(), id,
                               [](const CognitionSearchNode& n, std::string_view x) { return n.id < x; });
    return it != walk.nodes.end() && it->id == id ? &*it : nullptr;
  };

  for (const std::string& id : out.seed_node_ids) {
    const CognitionSearchNode* n = reached(id);
    // A seed without a node gets no line but stays among the seed ids and scores.
    if (n == nullptr) continue;
    const CognitionSeedScore& s = out.seed_scores[id];
    out.context_lines.push_back(fmt::format("核心概念: [{}] {} (score={:.3f}, conf={:.2f})",
                                            n->node_type, n->title, s.score, s.confidence_score));
    std::string head = TruncateStr(n->content, kSeedContentBytes);
    if (!head.empty()) out.context_lines.push_back("- " + head);
  }
  size_t related = 0;
  // Counts lines written, not ids visited, so ids without a node do not use up the limit. The
  // visit order puts nearer nodes first.
  for (size_t i = 0; i < walk.visit_order.size() && related < kRelatedLines; ++i) {
    if (walk.from_start[i] != 0) continue;
    const CognitionSearchNode* n = reached(walk.visit_order[i]);
    if (n == nullptr) continue;
    out.context_lines.push_back(fmt::format("相关概念: [{}] {}", n->node_type, n->title));
    ++related;
  }
  auto end_name = [&](std::string_view id) -> std::string_view {
    const CognitionSearchNode* n = reached(id);
    // An end without a node or title is shown by its id, so the relation line is still complete.
    if (n == nullptr || n->title.empty()) return id;
    return n->title;
  };
  // The edges come ordered by creation time, so these are the oldest of the walk.
  for (size_t i = 0; i < walk.edges.size() && i < kRelationLines; ++i) {
    const CognitionSearchEdge& e = walk.edges[i];
    out.context_lines.push_back(fmt::format("关系: {} --[{}]--> {}", end_name(e.source_node_id),
                                            e.relation_name, end_name(e.target_node_id)));
  }
  // The seeds are distinct and so is the visit order: the seeds first, then the other ids
  // of the walk.
  out.node_ids.reserve(out.seed_node_ids.size() + walk.visit_order.size());
  out.node_ids.assign(out.seed_node_ids.begin(), out.seed_node_ids.end());
  for (size_t i = 0; i < walk.visit_order.size(); ++i) {
    // Moves the ids out of the visit order, which the loop over related nodes had to read first.
    if (walk.from_start[i] == 0) out.node_ids.push_back(std::move(walk.visit_order[i]));
  }
  out.nodes = std::move(walk.nodes);
  out.edges = std::move(walk.edges);
  return out;
}

}  // namespace mavrel::memory
