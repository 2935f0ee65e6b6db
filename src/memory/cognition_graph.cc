#include "src/memory/cognition_graph.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "src/base/work_pool.h"
#include "src/db/database.h"
#include "src/memory/episodic.h"
#include "src/models/record.h"

namespace mavrel::memory {
namespace {

constexpr int kMaxWalkDepth = 5;
// Rows per read while loading, so that a large graph never sits in the database layer's rows
// all at once.
constexpr int64_t kLoadPage = 5000;

// One change count per database, shared by every graph over it and never dropped (a few bytes
// per database the process opens).
std::shared_ptr<std::atomic<uint64_t>> ChangeCount(const db::Database* database) {
  static std::mutex mu;
  static std::unordered_map<const db::Database*, std::shared_ptr<std::atomic<uint64_t>>> counts;
  std::lock_guard lock(mu);
  auto& c = counts[database];
  if (!c) c = std::make_shared<std::atomic<uint64_t>>(0);
  return c;
}

int HexDigit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The 16 lower-case hex digits of `v`, most significant first.
void PutHex(uint64_t v, char* to) {
  // Each half's nibbles spread to one byte each, the first digit in the lowest byte.
  auto spread = [](uint64_t x) {
    x = ((x & 0x00000000ffff0000ULL) >> 16) | ((x & 0x000000000000ffffULL) << 32);
    x = ((x & 0x0000ff000000ff00ULL) >> 8) | ((x & 0x000000ff000000ffULL) << 16);
    x = ((x & 0x00f000f000f000f0ULL) >> 4) | ((x & 0x000f000f000f000fULL) << 8);
    return x;
  };
  auto digits = [](uint64_t n) {
    // '0' + n, and 39 more for the ten to fifteen ('a' is '0' + 49).
    const uint64_t letters = ((n + 0x0606060606060606ULL) >> 4) & 0x0101010101010101ULL;
    return n + 0x3030303030303030ULL + letters * 39;
  };
  const uint64_t high = digits(spread(v >> 32));
  const uint64_t low = digits(spread(v & 0xffffffffULL));
  std::memcpy(to, &high, 8);
  std::memcpy(to + 8, &low, 8);
}

// The columns the graph keeps; weights, flags, chains and update times stay in the database.
const models::Mapping<models::CognitiveNode>& NodeColumns() {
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

const models::Mapping<models::CognitiveEdge>& EdgeColumns() {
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

// Every row of the mapping's table, in pages by id.
template <typename R>
Status ForEachRow(const Context& ctx, db::Database* database, const models::Mapping<R>& m,
                  const std::function<void(R&)>& each) {
  std::string after;
  for (;;) {
    std::vector<models::Row> rows;
    MAVREL_RETURN_IF_ERROR(database->With(ctx, [&](soci::session& s) -> Status {
      models::Query q{.order_by = models::QuoteIdent("id"), .limit = kLoadPage};
      if (!after.empty()) {
        q.where = models::QuoteIdent("id") + " > ?";
        q.args.emplace_back(after);
      }
      MAVREL_ASSIGN_OR_RETURN(rows, models::SelectRows(s, m.table(), q));
      return OK();
    }));
    for (const models::Row& row : rows) {
      R r;
      m.FromRow(row, &r);
      after = r.id;
      each(r);
    }
    if (static_cast<int64_t>(rows.size()) < kLoadPage) return OK();
  }
}

// The created_at text of a result ("" for an unset time, else whole seconds in UTC) orders as
// the whole seconds do over years 0 to 9999; outside them the texts are compared.
constexpr int64_t kYear0 = -62167219200;     // 0000-01-01T00:00:00Z
constexpr int64_t kYear9999 = 253402300799;  // 9999-12-31T23:59:59Z

struct TimeKey {
  int64_t seconds = std::numeric_limits<int64_t>::min();  // min: unset
  models::Time t{};
};

TimeKey KeyOf(models::Time t) {
  if (t == models::Time{}) return {};
  return {std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(), t};
}

int CompareTimeText(const TimeKey& a, const TimeKey& b) {
  const bool plain = (a.seconds == std::numeric_limits<int64_t>::min() ||
                      (a.seconds >= kYear0 && a.seconds <= kYear9999)) &&
                     (b.seconds == std::numeric_limits<int64_t>::min() ||
                      (b.seconds >= kYear0 && b.seconds <= kYear9999));
  if (plain) return a.seconds < b.seconds ? -1 : a.seconds > b.seconds ? 1 : 0;
  const std::string x =
      a.seconds == std::numeric_limits<int64_t>::min() ? "" : CognitionTimeText(a.t);
  const std::string y =
      b.seconds == std::numeric_limits<int64_t>::min() ? "" : CognitionTimeText(b.t);
  return x.compare(y);
}

// The last time text made, for runs of equal seconds.
struct LastTime {
  int64_t second = 0;
  bool set = false;
  InlineText text;
  const InlineText& Of(models::Time t) {
    const int64_t s = KeyOf(t).seconds;
    if (!set || s != second) {
      text = CognitionTimeText(t);
      second = s;
      set = true;
    }
    return text;
  }
};

// Entries of an answer made by one call of a text block.
constexpr size_t kTextBlock = 32;
// How many entries ahead a text block asks for the rows it reads: they lie scattered over the
// graph, and waiting for each in turn is most of the block's time.
constexpr size_t kTextAhead = 6;

// Threads that make the texts of large answers, shared by every graph (stores come and go
// with each reload of the back ends). A busy machine only slows them: the searching thread
// takes blocks too.
WorkPool& TextPool() {
  static WorkPool pool(static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u)) -
                       1);
  return pool;
}

}  // namespace

void CognitionTablesChanged(const db::Database* database) { ChangeCount(database)->fetch_add(1); }

struct CognitionGraph::Data {
  struct Id {
    uint64_t hi = 0, lo = 0;
    auto operator<=>(const Id&) const = default;
  };
  struct IdHash {
    size_t operator()(const Id& id) const {
      return static_cast<size_t>(id.hi ^ (id.lo * 0x9e3779b97f4a7c15ULL));
    }
  };
  // What a walk reads of every vertex it reaches comes first, within one cache line.
  struct Vertex {
    Id id;
    bool exists = false;  // a row of cognitive_nodes; else only named by edges
    uint32_t node_type = 0;
    std::vector<uint32_t> edges;  // by created_at, then id
    double confidence = 0;
    int64_t success_count = 0;
    int64_t failure_count = 0;
    models::Time created_at{};
    std::string title;
    std::string content;
  };
  // An edge end or edge id that is no UUID: kText | index into texts.
  static constexpr uint32_t kText = 0x80000000u;
  static constexpr uint32_t kNone = 0xffffffffu;
  // The ends' ids are kept beside their vertices so that listing thousands of edges reads the
  // edges alone.
  struct Edge {
    Id id;
    Id source_id, target_id;          // of UUID ends
    uint32_t source = 0, target = 0;  // vertices, or kText | text
    uint32_t relation = 0;            // into words
    uint32_t text_id = kNone;         // kText | text when the id is no UUID
    models::Time created_at{};
  };

  std::vector<Vertex> vertices;
  std::unordered_map<Id, uint32_t, IdHash> index;
  // In the order of a search's result (created_at text, then id), so that the edges of a walk
  // are ordered by sorting their positions.
  std::vector<Edge> edges;
  // The ends of each edge by position: all a walk reads of the edges it follows, kept apart
  // so that following thousands of them stays within a few cache lines each.
  struct Ends {
    uint32_t source = 0, target = 0;
  };
  std::vector<Ends> ends;
  std::vector<std::string> texts;  // ids and ends that are no UUIDs
  std::vector<std::string> words;  // node types and relations
  std::unordered_map<std::string, uint32_t> word_index;

  // The id of canonical text `c` (36 characters, lower case).
  static Id Parse(std::string_view c) {
    Id id;
    int n = 0;
    for (char ch : c) {
      if (ch == '-') continue;
      uint64_t& half = n < 16 ? id.hi : id.lo;
      half = (half << 4) | static_cast<uint64_t>(HexDigit(ch));
      ++n;
    }
    return id;
  }
  // Writes the canonical text of `id` into `to`, which has room for 36 bytes.
  static void WriteText(const Id& id, char* to) {
    // Eight hex digits at a time: the texts of a large answer are made by the ten thousand.
    char hex[32];
    PutHex(id.hi, hex);
    PutHex(id.lo, hex + 16);
    std::memcpy(to, hex, 8);
    to[8] = '-';
    std::memcpy(to + 9, hex + 8, 4);
    to[13] = '-';
    std::memcpy(to + 14, hex + 12, 4);
    to[18] = '-';
    std::memcpy(to + 19, hex + 16, 4);
    to[23] = '-';
    std::memcpy(to + 24, hex + 20, 12);
  }
  static void SetText(const Id& id, InlineText* out) { WriteText(id, out->Reset(36)); }

  // Orders (id, vertex) pairs by id: spread over buckets by the top byte of the id, then each
  // bucket, a handful of pairs, sorted on its own. Far fewer comparisons than one sort.
  static void SortById(std::vector<std::pair<Id, uint32_t>>& rows) {
    constexpr size_t kBuckets = 256;
    if (rows.size() < 4 * kBuckets) {
      std::sort(rows.begin(), rows.end());
      return;
    }
    std::vector<uint32_t> start(kBuckets + 1, 0);
    for (const auto& r : rows) ++start[(r.first.hi >> 56) + 1];
    for (size_t b = 1; b <= kBuckets; ++b) start[b] += start[b - 1];
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    std::vector<std::pair<Id, uint32_t>> out(rows.size());
    for (const auto& r : rows) out[next[r.first.hi >> 56]++] = r;
    for (size_t b = 0; b < kBuckets; ++b) {
      std::sort(out.begin() + start[b], out.begin() + start[b + 1]);
    }
    rows = std::move(out);
  }

  uint32_t Word(const std::string& w) {
    auto [it, fresh] = word_index.emplace(w, static_cast<uint32_t>(words.size()));
    if (fresh) words.push_back(w);
    return it->second;
  }
  uint32_t VertexOf(const Id& id) {
    auto [it, fresh] = index.emplace(id, static_cast<uint32_t>(vertices.size()));
    if (fresh) vertices.push_back({.id = id});
    return it->second;
  }
  std::optional<uint32_t> Find(std::string_view text) const {
    Id id;
    if (IsCanonicalUUID(text)) {
      id = Parse(text);
    } else {
      const std::string c = NormalizeUUID(text);
      if (c.empty()) return std::nullopt;
      id = Parse(c);
    }
    auto it = index.find(id);
    if (it == index.end()) return std::nullopt;
    return it->second;
  }
  // The text of an edge end or id: kept, or made from its UUID.
  void SetEndText(uint32_t end, const Id& id, InlineText* out) const {
    if ((end & kText) != 0) {
      *out = texts[end & ~kText];
    } else {
      SetText(id, out);
    }
  }
  void SetIdText(const Edge& e, InlineText* out) const {
    if (e.text_id != kNone) {
      *out = texts[e.text_id & ~kText];
    } else {
      SetText(e.id, out);
    }
  }
  InlineText IdText(const Edge& e) const {
    InlineText out;
    SetIdText(e, &out);
    return out;
  }
  int CompareIds(const Edge& a, const Edge& b) const {
    if (a.text_id == kNone && b.text_id == kNone) return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
    return IdText(a).view().compare(IdText(b).view());
  }
  // The order of a node's edges: creation time, then id (the ids are unique).
  bool WalkLess(uint32_t x, uint32_t y) const {
    const Edge& a = edges[x];
    const Edge& b = edges[y];
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return CompareIds(a, b) < 0;
  }

  void SetNode(const models::CognitiveNode& row) {
    std::string c = NormalizeUUID(row.id);
    if (c.empty()) return;  // never reached: the walk follows UUIDs only
    Vertex& v = vertices[VertexOf(Parse(c))];
    v.exists = true;
    v.node_type = Word(row.node_type);
    v.confidence = row.confidence;
    v.success_count = row.success_count;
    v.failure_count = row.failure_count;
    v.created_at = row.created_at;
    v.title = row.title;
    v.content = row.content;
  }
  bool ResultLess(const Edge& a, const Edge& b) const {
    if (int c = CompareTimeText(KeyOf(a.created_at), KeyOf(b.created_at)); c != 0) return c < 0;
    return CompareIds(a, b) < 0;
  }

  // The edge of a committed row, or nullopt when the walk can never reach it.
  std::optional<Edge> MakeEdge(const models::CognitiveEdge& row) {
    const std::string source_c = NormalizeUUID(row.source_id);
    const std::string target_c = NormalizeUUID(row.target_id);
    if (source_c.empty() && target_c.empty()) return std::nullopt;  // touches no node
    Edge e;
    if (std::string id_c = NormalizeUUID(row.id); !id_c.empty()) {
      e.id = Parse(id_c);
    } else {
      texts.push_back(row.id);
      e.text_id = kText | static_cast<uint32_t>(texts.size() - 1);
    }
    auto end = [&](const std::string& c, const std::string& text, Id* id) -> uint32_t {
      if (c.empty()) {
        texts.push_back(text);
        return kText | static_cast<uint32_t>(texts.size() - 1);
      }
      *id = Parse(c);
      return VertexOf(*id);
    };
    e.source = end(source_c, row.source_id, &e.source_id);
    e.target = end(target_c, row.target_id, &e.target_id);
    e.relation = Word(row.relation);
    e.created_at = row.created_at;
    return e;
  }
  void Link(uint32_t k, bool ordered) {
    const Edge& e = edges[k];
    auto link = [&](uint32_t end) {
      if ((end & kText) != 0) return;
      std::vector<uint32_t>& list = vertices[end].edges;
      if (!ordered) {
        list.push_back(k);
        return;
      }
      list.insert(std::upper_bound(list.begin(), list.end(), k,
                                   [&](uint32_t x, uint32_t y) { return WalkLess(x, y); }),
                  k);
    };
    link(e.source);
    if (e.target != e.source) link(e.target);
  }
  // Puts the edges in result order and builds every node's list anew.
  void Reorder() {
    std::sort(edges.begin(), edges.end(),
              [&](const Edge& a, const Edge& b) { return ResultLess(a, b); });
    for (auto& v : vertices) v.edges.clear();
    ends.clear();
    ends.reserve(edges.size());
    for (const Edge& e : edges) ends.push_back({e.source, e.target});
    for (uint32_t k = 0; k < edges.size(); ++k) Link(k, /*ordered=*/false);
    for (auto& v : vertices) {
      std::sort(v.edges.begin(), v.edges.end(),
                [&](uint32_t x, uint32_t y) { return WalkLess(x, y); });
    }
  }
  // While loading: the order comes once at the end (Reorder).
  void AddLoadedEdge(const models::CognitiveEdge& row) {
    if (auto e = MakeEdge(row)) edges.push_back(*e);
  }
  void AddEdge(const models::CognitiveEdge& row) {
    std::optional<Edge> e = MakeEdge(row);
    if (!e) return;
    // Stored before (the tables were read after the row was committed): nothing to add.
    for (uint32_t end : {e->source, e->target}) {
      if ((end & kText) != 0) continue;
      for (uint32_t k : vertices[end].edges) {
        if (CompareIds(edges[k], *e) == 0) return;
      }
      break;
    }
    const bool last = edges.empty() || ResultLess(edges.back(), *e);
    edges.push_back(*e);
    if (last) {
      ends.push_back({e->source, e->target});
      Link(static_cast<uint32_t>(edges.size() - 1), /*ordered=*/true);
    } else {
      Reorder();  // an edge older than the newest: rare (a clock set back)
    }
  }
};

CognitionGraph::CognitionGraph(db::Database* database)
    : db_(database), changes_(ChangeCount(database)), data_(std::make_unique<Data>()) {}

CognitionGraph::~CognitionGraph() = default;

bool CognitionGraph::NextChange() {
  const uint64_t now = changes_->fetch_add(1) + 1;
  if (loaded_ && seen_ + 1 == now) {
    seen_ = now;
    return true;
  }
  // Another writer's change came between: read the tables again rather than guess.
  loaded_ = false;
  return false;
}

void CognitionGraph::NodeStored(const models::CognitiveNode& row) {
  std::unique_lock lock(mu_);
  if (NextChange()) data_->SetNode(row);
}

void CognitionGraph::EdgeStored(const models::CognitiveEdge& row) {
  std::unique_lock lock(mu_);
  if (NextChange()) data_->AddEdge(row);
}

Status CognitionGraph::Load(const Context& ctx) {
  // The count is taken first: a change committed while the rows are read moves it on, and the
  // next read loads again (a store's own change is applied once the load is done).
  const uint64_t at = changes_->load();
  auto fresh = std::make_unique<Data>();
  Data& d = *fresh;
  MAVREL_RETURN_IF_ERROR(ForEachRow<models::CognitiveNode>(
      ctx, db_, NodeColumns(), [&](models::CognitiveNode& row) { d.SetNode(row); }));
  MAVREL_RETURN_IF_ERROR(ForEachRow<models::CognitiveEdge>(
      ctx, db_, EdgeColumns(), [&](models::CognitiveEdge& row) { d.AddLoadedEdge(row); }));
  d.Reorder();
  data_ = std::move(fresh);
  seen_ = at;
  loaded_ = true;
  ++loads_;
  return OK();
}

Result<std::shared_lock<std::shared_mutex>> CognitionGraph::ReadLocked(const Context& ctx) {
  for (;;) {
    std::shared_lock shared(mu_);
    if (loaded_ && seen_ == changes_->load()) return shared;
    shared.unlock();
    std::unique_lock alone(mu_);
    if (loaded_ && seen_ == changes_->load()) continue;
    MAVREL_RETURN_IF_ERROR(Load(ctx));
  }
}

Result<std::vector<std::optional<CognitionGraph::NodeFacts>>> CognitionGraph::Nodes(
    const Context& ctx, const std::vector<std::string>& ids) {
  MAVREL_ASSIGN_OR_RETURN(auto lock, ReadLocked(ctx));
  const Data& d = *data_;
  std::vector<std::optional<NodeFacts>> out(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    auto v = d.Find(ids[i]);
    if (!v || !d.vertices[*v].exists) continue;
    const auto& n = d.vertices[*v];
    out[i] =
        NodeFacts{.title = n.title, .node_type = d.words[n.node_type], .confidence = n.confidence};
  }
  return out;
}

Result<CognitionGraph::Walk> CognitionGraph::Traverse(const Context& ctx,
                                                      const std::vector<std::string>& start,
                                                      int depth) {
  MAVREL_ASSIGN_OR_RETURN(auto lock, ReadLocked(ctx));
  const Data& d = *data_;
  const int max_depth = std::clamp(depth, 1, kMaxWalkDepth);
  // Vertices by index. A start id that names none has no edges and no row; it is listed by
  // its text when its turn comes.
  constexpr uint32_t kOutside = 0x80000000u;
  std::vector<std::string> outside;
  std::set<std::string> outside_seen;
  std::vector<uint8_t> visited(d.vertices.size(), 0);
  std::vector<uint8_t> is_listed(d.vertices.size(), 0);
  std::vector<uint8_t> is_start(d.vertices.size(), 0);
  std::vector<uint32_t> listed;  // vertices in visit order
  std::vector<uint32_t> order;   // the visit order: vertices, or kOutside | outside text
  auto list = [&](uint32_t v) {
    if (is_listed[v] != 0) return;
    is_listed[v] = 1;
    listed.push_back(v);
    order.push_back(v);
  };
  struct Queued {
    uint32_t v;
    int depth;
  };
  std::vector<Queued> queue;  // first in, first out: `head` is the next
  size_t head = 0;
  for (const std::string& id : start) {
    if (id.empty()) continue;
    if (auto v = d.Find(id)) {
      queue.push_back({*v, 0});
      is_start[*v] = 1;
    } else {
      queue.push_back({kOutside | static_cast<uint32_t>(outside.size()), 0});
      outside.push_back(id);
    }
  }
  constexpr size_t kAhead = 16;
  while (head < queue.size()) {
    // The vertices next in turn lie scattered over the graph: asked for ahead.
    if (head + kAhead < queue.size() && (queue[head + kAhead].v & kOutside) == 0) {
      __builtin_prefetch(&d.vertices[queue[head + kAhead].v]);
    }
    if (head + kAhead / 2 < queue.size() && (queue[head + kAhead / 2].v & kOutside) == 0) {
      __builtin_prefetch(d.vertices[queue[head + kAhead / 2].v].edges.data());
    }
    const Queued cur = queue[head++];
    if ((cur.v & kOutside) != 0) {
      if (outside_seen.insert(outside[cur.v & ~kOutside]).second) order.push_back(cur.v);
      continue;
    }
    if (visited[cur.v] != 0 || cur.depth > max_depth) continue;
    visited[cur.v] = 1;
    list(cur.v);
    if (cur.depth == max_depth) continue;
    for (uint32_t k : d.vertices[cur.v].edges) {
      const Data::Ends e = d.ends[k];
      const uint32_t next = e.target == cur.v ? e.source : e.target;
      if ((next & Data::kText) != 0 || visited[next] != 0) continue;
      queue.push_back({next, cur.depth + 1});
      list(next);
    }
  }

  // The reached nodes that exist, by id, and every edge touching one of them, each once (the
  // edges are kept in result order). Thousands of vertices and their edge lists lie scattered
  // over the graph: each is asked for a few turns before it is read, so that the reads overlap
  // instead of waiting for memory one after the other.
  std::vector<std::pair<Data::Id, uint32_t>> rows;
  rows.reserve(listed.size());
  std::vector<uint8_t> taken(d.edges.size(), 0);
  size_t refs = 0;  // edges listed, counted once per reached end
  for (size_t i = 0; i < listed.size(); ++i) {
    if (i + kAhead < listed.size()) {
      const Data::Vertex& later = d.vertices[listed[i + kAhead]];
      __builtin_prefetch(&later);
      __builtin_prefetch(&later.edges);
    }
    if (i + kAhead / 2 < listed.size()) {
      __builtin_prefetch(d.vertices[listed[i + kAhead / 2]].edges.data());
    }
    const uint32_t v = listed[i];
    const Data::Vertex& vertex = d.vertices[v];
    if (vertex.exists) rows.emplace_back(vertex.id, v);
    for (uint32_t k : vertex.edges) taken[k] = 1;
    refs += vertex.edges.size();
  }
  Data::SortById(rows);
  // The marked edges in order.
  std::vector<uint32_t> touching;
  if (refs * 16 < taken.size()) {
    // A small share of the edges: gathered from the lists again and sorted.
    touching.reserve(refs);
    for (uint32_t v : listed) {
      for (uint32_t k : d.vertices[v].edges) {
        if (taken[k] == 1) {
          taken[k] = 2;
          touching.push_back(k);
        }
      }
    }
    std::sort(touching.begin(), touching.end());
  } else {
    // Reading every mark. Each edge is written over the last place unless it is marked, so
    // the pass has no branch to mispredict; at most `refs` marks are set.
    touching.resize(std::min(refs, taken.size()) + 1);
    size_t marked = 0;
    for (uint32_t k = 0; k < taken.size(); ++k) {
      touching[marked] = k;
      marked += taken[k];
    }
    touching.resize(marked);
  }

  // The records of the answer: at depth 2 on a large graph some 10,000, with 30,000 ids,
  // which cost more to make than the walk, so they are made in blocks over a few threads.
  Walk walk;
  walk.visit_order.resize(order.size());
  walk.from_start.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const uint32_t v = order[i];
    walk.from_start[i] = (v & kOutside) != 0 || is_start[v] != 0;
  }
  // Copies of an empty record, not value-initialised ones: those are zeroed whole first, one
  // short string instruction per record, which costs more than the copies.
  walk.nodes.resize(rows.size(), CognitionSearchNode{});
  walk.edges.resize(touching.size(), CognitionSearchEdge{});
  auto blocks = [](size_t n) { return (n + kTextBlock - 1) / kTextBlock; };
  const size_t visit_blocks = blocks(order.size());
  const size_t node_blocks = blocks(rows.size());
  auto make = [&](size_t block) {
    // Rows and edges are mostly stored in batches: many share a second, and so a time text.
    LastTime last;
    if (block < visit_blocks) {
      const size_t visit_end = std::min(order.size(), (block + 1) * kTextBlock);
      for (size_t i = block * kTextBlock; i < visit_end; ++i) {
        if (i + kTextAhead < visit_end && (order[i + kTextAhead] & kOutside) == 0) {
          __builtin_prefetch(&d.vertices[order[i + kTextAhead]].id);
        }
        const uint32_t v = order[i];
        if ((v & kOutside) != 0) {
          walk.visit_order[i] = outside[v & ~kOutside];
        } else {
          Data::SetText(d.vertices[v].id, &walk.visit_order[i]);
        }
      }
      return;
    }
    block -= visit_blocks;
    if (block < node_blocks) {
      const size_t node_end = std::min(rows.size(), (block + 1) * kTextBlock);
      for (size_t i = block * kTextBlock; i < node_end; ++i) {
        if (i + kTextAhead < node_end) {
          const char* later = reinterpret_cast<const char*>(&d.vertices[rows[i + kTextAhead].second]);
          __builtin_prefetch(later);
          __builtin_prefetch(later + 64);
          __builtin_prefetch(later + sizeof(Data::Vertex) - 1);
        }
        const Data::Vertex& n = d.vertices[rows[i].second];
        CognitionSearchNode& out = walk.nodes[i];
        Data::SetText(n.id, &out.id);
        out.node_type = d.words[n.node_type];
        out.title = n.title;
        out.content = n.content;
        out.event_time = last.Of(n.created_at);
        out.success_count = n.success_count;
        out.failure_count = n.failure_count;
        out.confidence_score = std::clamp(n.confidence, 0.0, 1.0);
      }
      return;
    }
    block -= node_blocks;
    const size_t edge_end = std::min(touching.size(), (block + 1) * kTextBlock);
    for (size_t i = block * kTextBlock; i < edge_end; ++i) {
      if (i + kTextAhead < edge_end) {
        const char* later = reinterpret_cast<const char*>(&d.edges[touching[i + kTextAhead]]);
        __builtin_prefetch(later);
        __builtin_prefetch(later + sizeof(Data::Edge) - 1);
      }
      const Data::Edge& e = d.edges[touching[i]];
      CognitionSearchEdge& out = walk.edges[i];
      d.SetIdText(e, &out.id);
      d.SetEndText(e.source, e.source_id, &out.source_node_id);
      d.SetEndText(e.target, e.target_id, &out.target_node_id);
      out.relation_name = d.words[e.relation];
      out.created_at = last.Of(e.created_at);
    }
  };
  const size_t total = visit_blocks + node_blocks + blocks(touching.size());
  if (total > WorkPool::kChunk) {
    TextPool().Run(total, make);
  } else {
    for (size_t b = 0; b < total; ++b) make(b);
  }
  return walk;
}

size_t CognitionGraph::MemoryBytes() const {
  std::shared_lock lock(mu_);
  const Data& d = *data_;
  auto text = [](const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; };
  size_t n = d.vertices.capacity() * sizeof(Data::Vertex) +
             d.edges.capacity() * sizeof(Data::Edge) + d.ends.capacity() * sizeof(Data::Ends);
  for (const auto& v : d.vertices)
    n += text(v.title) + text(v.content) + v.edges.capacity() * sizeof(uint32_t);
  // Hash nodes: the key, the value, a next pointer and the cached hash; one bucket pointer each.
  n += d.index.size() * (sizeof(Data::Id) + sizeof(uint32_t) + 2 * sizeof(void*)) +
       d.index.bucket_count() * sizeof(void*);
  for (const auto& s : d.texts) n += sizeof(std::string) + text(s);
  for (const auto& s : d.words) n += 2 * (sizeof(std::string) + text(s)) + 3 * sizeof(void*);
  return n;
}

}  // namespace mavrel::memory
