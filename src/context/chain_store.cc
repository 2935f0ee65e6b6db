#include "src/context/chain_store.h"

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <soci/soci.h>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/logging/logging.h"
#include "src/models/record.h"
#include "src/spine/agent_events.h"

namespace mavrel::context {
namespace {

using models::Chain;
using models::ChainNode;
using models::Query;
using models::Value;

constexpr int kDefaultLimit = 500;
// Ids per statement when marking nodes; well inside both engines' limits on bound values.
constexpr size_t kIdsPerStatement = 500;

int EffectiveLimit(int limit) { return limit <= 0 ? kDefaultLimit : limit; }

std::optional<std::string> Canonical(const std::string& id) {
  Result<std::string> parsed = ParseUUID(id);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Removes NUL from every text value at any depth (keys stay as they are) and refuses the
// numbers that have no JSON form.
Status CleanValue(nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: {
      auto& s = v.get_ref<std::string&>();
      std::erase(s, '\0');
      return OK();
    }
    case nlohmann::json::value_t::number_float: {
      const double f = v.get<double>();
      if (!std::isfinite(f)) return Fail("json: unsupported value: " + gofmt::FormatFloat(f));
      return OK();
    }
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (auto& item : v) MAVREL_RETURN_IF_ERROR(CleanValue(item));
      return OK();
    default:
      return OK();
  }
}

// Marks the database's failure under a write so that callers can tell it from a refusal of
// what they wrote; the text stays the database's.
struct StoreUnavailable {};

Error StoreFailure(const Error& err) {
  if (err.Is(db::kRecordNotFound) || err.Is(kCanceled) || err.Is(kDeadlineExceeded)) return err;
  return Error::WithPayload(err.message(), StoreUnavailable{}, err);
}

Result<std::string> EncodeMap(const nlohmann::json& in, std::string_view what) {
  nlohmann::json v = in.is_null() ? nlohmann::json::object() : in;
  if (!v.is_object()) return Fail(fmt::format("marshal {}: {} is not a JSON object", what, what));
  if (auto st = CleanValue(v); !st) return Fail(Wrapf(st.error(), "marshal {}", what));
  return mavrel::json::Marshal(v);
}

// The two statements of every append, prepared once per connection: building and parsing them
// again for every node took most of an append's time while the writer connection was held, and
// every other append waited for it. Each holds the values it binds and reads.
struct ReserveStatement {
  long long count = 0, seq = 0;
  std::string stamp, chain_id;
  soci::indicator seq_ind = soci::i_null;
  std::unique_ptr<soci::statement> st;
};

struct InsertNodeStatement {
  std::string id, chain_id, node_type, role, content, metadata, created;
  long long sequence = 0;
  double importance = 0;
  std::unique_ptr<soci::statement> st;
};

// The statement of `T` kept on the connection behind `s` under `key`; `prepare` binds it to the
// values of a new T the first time.
template <typename T, typename Prepare>
std::shared_ptr<T> KeptStatement(soci::session& s, std::string_view key, const Prepare& prepare) {
  return db::ConnectionObject<T>(s, key, [&] {
    auto r = std::make_unique<T>();
    r->st = std::make_unique<soci::statement>(prepare(*r));
    return r.release();
  });
}

// The update counts the nodes, records the last sequence and stamps the chain's update time in
// the same statement that advances the counter.
std::shared_ptr<ReserveStatement> KeptReserveStatement(soci::session& s) {
  return KeptStatement<ReserveStatement>(s, "chain_store.reserve", [&](ReserveStatement& r) {
    return (s.prepare << "UPDATE chains SET next_sequence = next_sequence + :n, "
                         "node_count = node_count + :n2, last_sequence = next_sequence + :n3, "
                         "updated_at = :now WHERE id = :id RETURNING next_sequence",
            soci::use(r.count), soci::use(r.count), soci::use(r.count), soci::use(r.stamp),
            soci::use(r.chain_id), soci::into(r.seq, r.seq_ind));
  });
}

// The columns an append writes; the others (assessment, compression, parent) keep their
// defaults, as the row mapping's insert leaves them.
std::shared_ptr<InsertNodeStatement> KeptInsertStatement(soci::session& s) {
  return KeptStatement<InsertNodeStatement>(s, "chain_store.insert_node",
                                            [&](InsertNodeStatement& r) {
    return (s.prepare << "INSERT INTO chain_nodes (id, chain_id, sequence, node_type, role, "
                         "content, metadata, importance_score, created_at) VALUES (:id, :c, "
                         ":seq, :t, :r, :content, :metadata, :importance, :created)",
            soci::use(r.id), soci::use(r.chain_id), soci::use(r.sequence), soci::use(r.node_type),
            soci::use(r.role), soci::use(r.content), soci::use(r.metadata), soci::use(r.importance),
            soci::use(r.created));
  });
}

// A text cut to its column's bounded length in characters, as the row mapping stores it.
std::string CutToColumn(std::string_view column, const std::string& text) {
  const models::Column* c = ChainNode::Schema().table().Find(column);
  if (c == nullptr || c->size <= 0 || text.size() <= static_cast<size_t>(c->size)) return text;
  return utf8::TruncateRunes(text, static_cast<size_t>(c->size));
}

// Advances the chain's counter by `count` and returns the last sequence so reserved (the first
// is that minus count-1); db::kRecordNotFound when the chain has no row. All of it stays inside
// the caller's transaction, so a failed insert undoes the count with the sequences and no gap
// is left. A statement that throws leaves the transaction to fail with its error.
Result<int64_t> ReserveSequences(soci::session& s, const std::string& chain_id, int64_t count,
                                 models::Time now) {
  const models::Dialect d = models::DialectOf(s);
  std::shared_ptr<ReserveStatement> r = KeptReserveStatement(s);
  r->count = count;
  r->stamp = models::FormatStoredTime(models::TruncateForDialect(now, d), d);
  r->chain_id = chain_id;
  r->seq_ind = soci::i_null;
  r->st->execute(false);
  bool found = r->st->fetch() && r->seq_ind != soci::i_null;
  const int64_t seq = r->seq;
  // Read on to the end: a statement left mid-result would keep the transaction from committing.
  while (r->st->fetch()) {
  }
  if (!found) return Fail(db::kRecordNotFound);
  return seq;
}

// Appends committed together at most. It bounds how long a priority append waits for the
// group in front of it; past a few appends a larger group no longer raises the throughput
// much (with its statements prepared, a group of 4 commits in about a quarter millisecond),
// while every append of it adds to that wait.
constexpr size_t kMaxAppendsPerCommit = 4;

std::vector<Node> RowsToNodes(const std::vector<ChainNode>& rows) {
  std::vector<Node> out;
  out.reserve(rows.size());
  for (const ChainNode& row : rows) out.push_back(NodeFromRow(row));
  return out;
}

}  // namespace

NodePublisher NodeEventPublisher(spine::EventBus* bus) {
  return [bus](const Context& ctx, const Node& node) -> Status {
    return spine::PublishAgentNodeEvent(bus, ctx, ToAgentNode(node));
  };
}

ChainManager::ChainManager(db::Database* db, std::shared_ptr<NodeCache> cache, const Clock* clock)
    : db_(db), cache_(std::move(cache)), clock_(clock != nullptr ? clock : Clock::Real()) {}

std::unique_ptr<ChainManager> NewChainManager(db::Database* db, std::shared_ptr<NodeCache> cache,
                                              const Clock* clock) {
  return std::make_unique<ChainManager>(db, std::move(cache), clock);
}

void ChainManager::SetEventPublisher(NodePublisher publisher) {
  std::unique_lock lock(publisher_mu_);
  publisher_ = std::move(publisher);
}

size_t ChainManager::queued_appends() const {
  std::lock_guard lock(append_mu_);
  return append_queue_.size();
}

bool ChainManager::committing_appends() const {
  std::lock_guard lock(append_mu_);
  return append_committing_;
}

void ChainManager::SetPriorityChain(const std::string& chain_id) {
  std::optional<std::string> id = Canonical(chain_id);
  std::lock_guard lock(append_mu_);
  priority_chain_ = id.value_or("");
}

Result<Chain> ChainManager::CreateChain(const Context& ctx, const CreateChainRequest& req) {
  Chain chain;
  if (req.parent_id) {
    Result<std::string> parent = ParseUUID(*req.parent_id);
    if (!parent) return Fail(Wrap(parent.error(), "create chain"));
    chain.parent_chain_id = std::move(*parent);
  }
  chain.is_main = req.is_main;
  chain.status = "active";
  if (!req.purpose.empty()) chain.purpose = req.purpose;
  Status st = db_->With(ctx, [&](soci::session& s) { return models::Insert(s, chain, clock_); });
  if (!st) return Fail(Wrap(st.error(), "create chain"));
  return chain;
}

Result<Chain> ChainManager::GetChain(const Context& ctx, const std::string& chain_id) {
  std::optional<std::string> id = Canonical(chain_id);
  if (!id) return Fail(db::kRecordNotFound);
  Chain chain;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(chain, models::Get<Chain>(s, {Value{*id}}));
    return OK();
  }));
  return chain;
}

Result<Chain> ChainManager::GetMainChain(const Context& ctx) {
  Chain chain;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    Query q;
    q.where = "\"is_main\" = ?";
    q.args = {Value{true}};
    q.order_by = "\"id\" ASC";
    MAVREL_ASSIGN_OR_RETURN(chain, models::First<Chain>(s, q));
    return OK();
  }));
  return chain;
}

Result<std::vector<Chain>> ChainManager::ListChains(const Context& ctx, const std::string& status) {
  std::vector<Chain> chains;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    Query q;
    if (!status.empty()) {
      q.where = "\"status\" = ?";
      q.args = {Value{status}};
    }
    q.order_by = "\"created_at\" DESC";
    MAVREL_ASSIGN_OR_RETURN(chains, models::List<Chain>(s, q));
    return OK();
  }));
  return chains;
}

Result<std::vector<Chain>> ChainManager::ListChildChains(const Context& ctx,
                                                         const std::string& parent_id) {
  std::optional<std::string> id = Canonical(parent_id);
  if (!id) return std::vector<Chain>{};
  std::vector<Chain> chains;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    Query q;
    q.where = "\"parent_chain_id\" = ?";
    q.args = {Value{*id}};
    q.order_by = "\"created_at\" ASC";
    MAVREL_ASSIGN_OR_RETURN(chains, models::List<Chain>(s, q));
    return OK();
  }));
  return chains;
}

Status ChainManager::SetColumn(const Context& ctx, const std::string& chain_id,
                               const char* column, const std::string& value) {
  std::optional<std::string> id = Canonical(chain_id);
  if (!id) return OK();
  return db_->With(ctx, [&](soci::session& s) -> Status {
    Query where;
    where.where = "\"id\" = ?";
    where.args = {Value{*id}};
    MAVREL_ASSIGN_OR_RETURN(int64_t n, models::UpdateColumns(s, Chain::Schema().table(),
                                                             {{column, Value{value}}}, where,
                                                             clock_));
    (void)n;
    return OK();
  });
}

Status ChainManager::SetStatus(const Context& ctx, const std::string& chain_id,
                               const std::string& status) {
  return SetColumn(ctx, chain_id, "status", status);
}

Status ChainManager::SetPurpose(const Context& ctx, const std::string& chain_id,
                                const std::string& purpose) {
  return SetColumn(ctx, chain_id, "purpose", purpose);
}

// One append waiting for its group's commit.
struct ChainManager::PendingAppend {
  const Context* ctx;
  const AppendNodeRequest* req;
  std::string chain_id;
  std::string role;
  std::string content;
  std::string metadata;
  double importance = 0;
  bool priority = false;  // an append to the priority chain
  ChainNode row;
  Status result;
  bool done = false;            // guarded by append_mu_
  std::condition_variable cv;  // woken when done, or when it is first in line to commit
};

Result<Node> ChainManager::AppendNode(const Context& ctx, const AppendNodeRequest& req) {
  PendingAppend p{.ctx = &ctx, .req = &req};
  p.role = req.role.empty() ? "assistant" : req.role;
  p.importance = req.importance_score == 0 ? 0.5 : req.importance_score;
  MAVREL_ASSIGN_OR_RETURN(p.content, EncodeMap(req.content, "content"));
  MAVREL_ASSIGN_OR_RETURN(p.metadata, EncodeMap(req.metadata, "metadata"));
  std::optional<std::string> chain_id = Canonical(req.chain_id);
  if (!chain_id) return Fail(db::kRecordNotFound);
  p.chain_id = std::move(*chain_id);
  if (auto err = ctx.Err()) return Fail(*err);

  if (db_->InTransaction() || db_->InSession()) {
    // Inside the caller's own transaction the append belongs to it, not to a group; a caller
    // inside another callback of the database holds a session the commit may need (the only
    // one of an in-memory database), so it commits here too.
    CommitAppends({&p});
  } else {
    std::unique_lock lock(append_mu_);
    p.priority = !priority_chain_.empty() && p.chain_id == priority_chain_;
    if (!p.priority && !committer_.joinable()) {
      try {
        committer_ = std::thread([this] { CommitQueued(); });
      } catch (const std::system_error& e) {
        return Fail(std::string("start the append committer: ") + e.what());
      }
    }
    if (p.priority) {
      // Behind the priority appends already queued, ahead of every other chain's.
      auto at = std::find_if(append_queue_.begin(), append_queue_.end(),
                             [](const PendingAppend* q) { return !q->priority; });
      append_queue_.insert(at, &p);
    } else {
      append_queue_.push_back(&p);
    }
    if (!p.priority) {
      committer_cv_.notify_one();
      p.cv.wait(lock, [&] { return p.done; });
    }
    // Priority appends are committed by their own callers, in a group of their own (a small
    // group commits soonest): the caller is waiting for it anyway and is not delayed further by
    // the committer being woken.
    while (!p.done) {
      if (append_committing_) {
        p.cv.wait(lock);
        continue;
      }
      append_committing_ = true;
      const auto end = append_queue_.begin() +
                       static_cast<ptrdiff_t>(std::min(append_queue_.size(), kMaxAppendsPerCommit));
      const size_t n = static_cast<size_t>(
          std::find_if(append_queue_.begin(), end,
                       [](const PendingAppend* q) { return !q->priority; }) -
          append_queue_.begin());
      CommitFirstQueued(lock, n);
    }
  }
  if (!p.result) return Fail(StoreFailure(p.result.error()));
  const ChainNode& row = p.row;

  Node node = NodeFromRow(row);
  // Before the cache: whatever a think reads from the cache is already in the record.
  NoteOwed(node);
  if (cache_) (void)cache_->AddNode(ctx, node.chain_id, node);

  NodePublisher publisher;
  {
    std::shared_lock lock(publisher_mu_);
    publisher = publisher_;
  }
  if (publisher) {
    if (Status st = publisher(ctx, node); !st) {
      logging::Default().Warn("chain.node_event_publish_failed", {{"chain_id", node.chain_id},
                                                                  {"node_id", node.id},
                                                                  {"err", st.error()}});
    }
  }
  return node;
}

Status ChainManager::CheckWritable(const Context& ctx, const std::string& chain_id) {
  std::optional<std::string> id = Canonical(chain_id);
  if (!id) return Fail(db::kRecordNotFound);
  Status st = db_->Transaction(ctx, [&](soci::session& s) -> Status {
    s << "UPDATE chains SET next_sequence = next_sequence WHERE id = :id", soci::use(*id);
    return OK();
  });
  if (!st) return Fail(StoreFailure(st.error()));
  return OK();
}

ChainManager::~ChainManager() {
  {
    std::lock_guard lock(append_mu_);
    stopping_ = true;
  }
  committer_cv_.notify_all();
  if (committer_.joinable()) committer_.join();
}

// Other chains' appends are committed on a thread of their own rather than by one of their
// callers: a busy chain's thread, preempted while it held the database's writer for its group,
// kept every append behind it (the priority chain's too) waiting for as long as it waited for
// a processor again.
void ChainManager::CommitQueued() {
  std::unique_lock lock(append_mu_);
  for (;;) {
    if (append_committing_ || append_queue_.empty() || append_queue_.front()->priority) {
      if (stopping_ && append_queue_.empty()) return;
      committer_cv_.wait(lock);
      continue;
    }
    append_committing_ = true;
    CommitFirstQueued(lock, std::min(append_queue_.size(), kMaxAppendsPerCommit));
  }
}

void ChainManager::CommitFirstQueued(std::unique_lock<std::mutex>& lock, size_t n) {
  std::vector<PendingAppend*> batch(append_queue_.begin(), append_queue_.begin() + static_cast<ptrdiff_t>(n));
  append_queue_.erase(append_queue_.begin(), append_queue_.begin() + static_cast<ptrdiff_t>(n));
  lock.unlock();
  CommitAppends(batch);
  lock.lock();
  FinishGroup(batch);
}

void ChainManager::FinishGroup(const std::vector<PendingAppend*>& batch) {
  append_committing_ = false;
  for (PendingAppend* q : batch) {
    q->done = true;
    q->cv.notify_one();
  }
  // The priority appends that queued meanwhile go next, committed by their first caller.
  if (!append_queue_.empty() && append_queue_.front()->priority) {
    append_queue_.front()->cv.notify_one();
  } else {
    committer_cv_.notify_one();
  }
}

// Stores `group` inside the caller's transaction: one counter update per chain, then the
// inserts in arrival order. Appends to a chain without a row get db::kRecordNotFound and write
// nothing; any other failure fails the whole group (the caller rolls it back).
Status ChainManager::StoreAppends(soci::session& s, const std::vector<PendingAppend*>& group) {
  std::vector<bool> placed(group.size(), false);
  for (size_t first = 0; first < group.size(); ++first) {
    if (placed[first]) continue;
    std::vector<PendingAppend*> same_chain;
    for (size_t i = first; i < group.size(); ++i) {
      if (!placed[i] && group[i]->chain_id == group[first]->chain_id) {
        placed[i] = true;
        same_chain.push_back(group[i]);
      }
    }
    const int64_t count = static_cast<int64_t>(same_chain.size());
    Result<int64_t> last = ReserveSequences(s, group[first]->chain_id, count, clock_->Now());
    if (!last) {
      if (!Is(last.error(), db::kRecordNotFound)) return Fail(last.error());
      for (PendingAppend* p : same_chain) p->result = Fail(last.error());
      continue;
    }
    int64_t seq = *last - count;
    std::shared_ptr<InsertNodeStatement> insert = KeptInsertStatement(s);
    const models::Dialect d = models::DialectOf(s);
    for (PendingAppend* p : same_chain) {
      ChainNode& row = p->row;
      row = ChainNode{};
      row.id = NewUUID();
      row.chain_id = p->chain_id;
      row.sequence = ++seq;
      row.node_type = CutToColumn("node_type", p->req->node_type);
      row.role = CutToColumn("role", p->role);
      row.content = p->content;
      row.metadata = p->metadata;
      row.importance_score = p->importance;
      row.created_at = models::TruncateForDialect(clock_->Now(), d);
      insert->id = row.id;
      insert->chain_id = row.chain_id;
      insert->sequence = row.sequence;
      insert->node_type = row.node_type;
      insert->role = row.role;
      insert->content = row.content;
      insert->metadata = row.metadata;
      insert->importance = row.importance_score;
      insert->created = models::FormatStoredTime(row.created_at, d);
      insert->st->execute(true);
    }
  }
  return OK();
}

void ChainManager::CommitAppends(const std::vector<PendingAppend*>& batch) {
  std::vector<PendingAppend*> live;
  for (PendingAppend* p : batch) {
    if (auto err = p->ctx->Err()) {
      p->result = Fail(*err);
    } else {
      live.push_back(p);
    }
  }
  if (live.empty()) return;
  // The group's callers may end their contexts meanwhile; the commit is theirs together.
  const Context ctx = WithoutCancel(*live.front()->ctx);
  Status st = db_->Transaction(ctx, [&](soci::session& s) { return StoreAppends(s, live); });
  if (st) return;
  if (live.size() == 1) {
    live.front()->result = st;
    return;
  }
  // Something of the group was refused and nothing of it was stored: each append goes again
  // in a transaction of its own, so the one at fault fails alone.
  for (PendingAppend* p : live) {
    if (!p->result) continue;  // its chain is missing: already answered
    Status alone = db_->Transaction(ctx, [&](soci::session& s) { return StoreAppends(s, {p}); });
    if (!alone && p->result) p->result = alone;
  }
}

Result<std::vector<Node>> ChainManager::ReadNodes(const Context& ctx, const std::string& chain_id,
                                                  const std::string& where,
                                                  std::vector<Value> args, bool descending,
                                                  int limit) {
  std::optional<std::string> id = Canonical(chain_id);
  if (!id) return std::vector<Node>{};
  std::vector<ChainNode> rows;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    Query q;
    q.where = "\"chain_id\" = ?" + where;
    q.args.push_back(Value{*id});
    for (Value& v : args) q.args.push_back(std::move(v));
    q.order_by = descending ? "\"sequence\" DESC" : "\"sequence\" ASC";
    q.limit = EffectiveLimit(limit);
    MAVREL_ASSIGN_OR_RETURN(rows, models::List<ChainNode>(s, q));
    return OK();
  }));
  if (descending) std::reverse(rows.begin(), rows.end());
  return RowsToNodes(rows);
}

Result<std::vector<Node>> ChainManager::GetVisibleNodes(const Context& ctx,
                                                        const std::string& chain_id,
                                                        int64_t after_seq, int limit) {
  limit = EffectiveLimit(limit);
  const std::string key = Canonical(chain_id).value_or(chain_id);
  if (cache_) {
    Result<CachedNodes> cached = cache_->GetVisibleNodes(ctx, key, after_seq, limit);
    if (cached && cached->loaded) return std::move(cached->nodes);
  }
  return ReadVisibleNodes(ctx, chain_id, key, after_seq, limit);
}

Result<SharedNodes> ChainManager::GetVisibleNodesShared(const Context& ctx,
                                                        const std::string& chain_id,
                                                        int64_t after_seq, int limit) {
  limit = EffectiveLimit(limit);
  const std::string key = Canonical(chain_id).value_or(chain_id);
  if (cache_) {
    Result<SharedCachedNodes> cached = cache_->ShareVisibleNodes(ctx, key, after_seq, limit);
    if (cached && cached->loaded) return std::move(cached->nodes);
  }
  MAVREL_ASSIGN_OR_RETURN(std::vector<Node> nodes,
                          ReadVisibleNodes(ctx, chain_id, key, after_seq, limit));
  return SharedNodes(std::move(nodes));
}

Result<std::vector<Node>> ChainManager::ReadVisibleNodes(const Context& ctx,
                                                         const std::string& chain_id,
                                                         const std::string& key,
                                                         int64_t after_seq, int limit) {
  std::optional<uint64_t> generation;
  if (cache_) {
    // Taken before the read: a fill is refused when anything reached the chain's entry since.
    if (Result<uint64_t> g = cache_->Generation(ctx, key)) generation = *g;
  }
  MAVREL_ASSIGN_OR_RETURN(
      std::vector<Node> nodes,
      ReadNodes(ctx, chain_id, " AND \"is_compressed\" = ? AND \"sequence\" > ?",
                {Value{false}, Value{after_seq}}, /*descending=*/false, limit));
  if (cache_ && generation && after_seq <= 0 && static_cast<int>(nodes.size()) < limit) {
    (void)cache_->PutVisibleNodesIfUnchanged(ctx, key, nodes, *generation);
  }
  return nodes;
}

Result<std::vector<Node>> ChainManager::GetLatestVisibleNodes(const Context& ctx,
                                                              const std::string& chain_id,
                                                              int limit) {
  return ReadNodes(ctx, chain_id, " AND \"is_compressed\" = ?", {Value{false}},
                   /*descending=*/true, limit);
}

Result<std::vector<Node>> ChainManager::GetLatestRawNodes(const Context& ctx,
                                                          const std::string& chain_id, int limit) {
  return ReadNodes(ctx, chain_id, "", {}, /*descending=*/true, limit);
}

Result<std::vector<Node>> ChainManager::GetRawNodes(const Context& ctx, const std::string& chain_id,
                                                    int64_t after_seq, int limit) {
  return ReadNodes(ctx, chain_id, " AND \"sequence\" > ?", {Value{after_seq}},
                   /*descending=*/false, limit);
}

Result<std::vector<Node>> ChainManager::GetRawNodesBefore(const Context& ctx,
                                                          const std::string& chain_id,
                                                          int64_t sequence, int limit) {
  return ReadNodes(ctx, chain_id, " AND \"sequence\" <= ?", {Value{sequence}},
                   /*descending=*/true, limit);
}

Result<Node> ChainManager::GetNode(const Context& ctx, const std::string& node_id) {
  std::optional<std::string> id = Canonical(node_id);
  if (!id) return Fail(db::kRecordNotFound);
  ChainNode row;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    MAVREL_ASSIGN_OR_RETURN(row, models::Get<ChainNode>(s, {Value{*id}}));
    return OK();
  }));
  return NodeFromRow(row);
}

Result<int64_t> ChainManager::GetNodeCount(const Context& ctx, const std::string& chain_id) {
  MAVREL_ASSIGN_OR_RETURN(Chain chain, GetChain(ctx, chain_id));
  return chain.node_count;
}

Result<int64_t> ChainManager::GetLastSequence(const Context& ctx, const std::string& chain_id) {
  MAVREL_ASSIGN_OR_RETURN(Chain chain, GetChain(ctx, chain_id));
  return chain.last_sequence;
}

Result<int64_t> ChainManager::GetLatestNodeSequence(const Context& ctx,
                                                    const std::string& chain_id,
                                                    const std::string& node_type) {
  std::optional<std::string> id = Canonical(chain_id);
  if (!id) return int64_t{0};
  long long seq = 0;
  MAVREL_RETURN_IF_ERROR(db_->With(ctx, [&](soci::session& s) -> Status {
    try {
      soci::indicator ind = soci::i_ok;
      s << "SELECT COALESCE(MAX(sequence), 0) FROM chain_nodes WHERE chain_id = :c AND "
           "node_type = :t",
          soci::use(*id), soci::use(node_type), soci::into(seq, ind);
      if (ind == soci::i_null) seq = 0;
    } catch (const std::exception& e) {
      return Fail(models::ErrorFromException(e));
    }
    return OK();
  }));
  return static_cast<int64_t>(seq);
}

Status ChainManager::MarkNodesCompressed(const Context& ctx, const std::string& chain_id,
                                         const std::vector<std::string>& node_ids,
                                         const std::string& summary_node_id) {
  if (node_ids.empty()) return OK();
  MAVREL_ASSIGN_OR_RETURN(std::string summary, ParseUUID(summary_node_id));
  return MarkCompressed(ctx, chain_id, node_ids, summary);
}

Status ChainManager::MarkNodesCompressedWithoutSummary(const Context& ctx,
                                                       const std::string& chain_id,
                                                       const std::vector<std::string>& node_ids) {
  return MarkCompressed(ctx, chain_id, node_ids, std::nullopt);
}

Status ChainManager::MarkCompressed(const Context& ctx, const std::string& chain_id,
                                    const std::vector<std::string>& node_ids,
                                    const std::optional<std::string>& summary_node_id) {
  if (node_ids.empty()) return OK();
  std::vector<std::string> ids;
  ids.reserve(node_ids.size());
  for (const std::string& raw : node_ids) {
    // An id that is not a UUID names no row.
    if (std::optional<std::string> id = Canonical(raw)) ids.push_back(std::move(*id));
  }
  if (!ids.empty()) {
    const Value compressed_by = summary_node_id ? Value{*summary_node_id} : Value{};
    MAVREL_RETURN_IF_ERROR(db_->Transaction(ctx, [&](soci::session& s) -> Status {
      for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        const size_t end = std::min(ids.size(), start + kIdsPerStatement);
        Query where;
        where.where = "\"id\" IN (";
        for (size_t i = start; i < end; ++i) {
          where.where += i == start ? "?" : ", ?";
          where.args.push_back(Value{ids[i]});
        }
        where.where += ")";
        MAVREL_ASSIGN_OR_RETURN(
            int64_t n, models::UpdateColumns(s, ChainNode::Schema().table(),
                                             {{"is_compressed", Value{true}},
                                              {"compressed_by", compressed_by}},
                                             where, clock_));
        (void)n;
      }
      return OK();
    }));
  }
  if (cache_) {
    const std::string key = Canonical(chain_id).value_or(chain_id);
    (void)cache_->RemoveNodes(ctx, key, ids);
    (void)cache_->InvalidateVisible(ctx, key);
  }
  return OK();
}

void ChainManager::NoteOwed(const Node& node) {
  std::shared_ptr<OwedEntry> entry;
  {
    std::lock_guard lock(owed_mu_);
    auto it = owed_.find(node.chain_id);
    if (it == owed_.end()) return;  // read from the rows when first asked for
    entry = it->second;
  }
  std::lock_guard lock(entry->mu);
  if (entry->loaded) {
    entry->ledger.Apply(node);
  } else {
    entry->pending.push_back(node);
  }
}

Result<OwedSnapshot> ChainManager::Owed(const Context& ctx, const std::string& chain_id) {
  std::optional<std::string> id = Canonical(chain_id);
  if (!id) return Fail(db::kRecordNotFound);
  std::shared_ptr<OwedEntry> entry;
  {
    std::lock_guard lock(owed_mu_);
    auto& slot = owed_[*id];
    if (slot == nullptr) slot = std::make_shared<OwedEntry>();
    entry = slot;
  }
  {
    std::lock_guard lock(entry->mu);
    if (entry->loaded) return entry->ledger.Snapshot();
  }
  std::lock_guard load(entry->load_mu);
  {
    std::lock_guard lock(entry->mu);
    if (entry->loaded) return entry->ledger.Snapshot();
  }
  // Every row, in pages; an append committed meanwhile is either in a page or pending, and
  // taking a node twice changes nothing.
  constexpr int kPage = 5000;
  int64_t after = 0;
  while (true) {
    MAVREL_ASSIGN_OR_RETURN(std::vector<Node> page, GetRawNodes(ctx, *id, after, kPage));
    for (const Node& n : page) entry->ledger.Apply(n);
    if (page.size() < static_cast<size_t>(kPage)) break;
    after = page.back().sequence;
  }
  std::lock_guard lock(entry->mu);
  for (const Node& n : entry->pending) entry->ledger.Apply(n);
  entry->pending.clear();
  entry->pending.shrink_to_fit();
  entry->loaded = true;
  return entry->ledger.Snapshot();
}

void ChainManager::RefreshCachedImportance(const Context& ctx, const std::string& chain_id,
                                           const std::map<int64_t, double>& scores) {
  if (!cache_) return;
  (void)cache_->PatchImportance(ctx, Canonical(chain_id).value_or(chain_id), scores);
}

bool IsStoreUnavailable(const Error& err) { return err.As<StoreUnavailable>() != nullptr; }

}  // namespace mavrel::context
