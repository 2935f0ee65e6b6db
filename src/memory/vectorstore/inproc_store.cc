/*
 * Keeps vector rows in memory by collection, then vector field, then list position, and ranks them
 * against a query by cosine similarity. Upsert, Delete and Reset edit rows_ under mu_, advance
 * generation_ and hand the new number to Flush once the lock is released. Flush lets one thread at
 * a time copy the row pointers and write the snapshot, then meta.json, and records the generation
 * that reached both in durable_. Connect goes the other way through Load, which checks meta.json
 * before it opens the snapshot. Where mu_ and write_mu_ are held together, as in Load, mu_ is
 * taken first.
 */
#include "src/memory/vectorstore/inproc_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "src/base/json.h"
#include "src/base/work_pool.h"
#include "src/memory/vectorstore/filter.h"
#include "src/memory/vectorstore/similarity.h"
#include "src/memory/vectorstore/snapshot_file.h"

namespace mavrel::vectorstore {
namespace {

constexpr size_t kMaxMetaBytes = 1 << 20;
// Fields of at least this many float elements are scanned in parallel chunks.
constexpr size_t kParallelScanElements = size_t{1} << 21;
// Divides the scan's elements into a thread count: 3,000 candidates of 1,536 floats are 4,608,000
// elements, which gives 4 threads. The parallel threshold is twice this value, so a parallel scan
// starts at two.
constexpr size_t kElementsPerThread = size_t{1} << 20;

// Reads errno, so call it before close, unlink or anything else that may overwrite it.
Error SysError(std::string_view what, std::string_view path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

// Creates each prefix of the path in turn: for "/a/b" the empty prefix before the first slash is
// skipped, then "/a" and "/a/b" are made. Directories that already exist are accepted.
Status MkdirAll(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(SysError("mkdir", partial));
    }
    // EEXIST only says that the name is taken, possibly by a plain file. stat follows symbolic
    // links, so a link to a directory passes.
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return Fail(SysError("stat", partial));
    if (!S_ISDIR(st.st_mode)) {
      // stat succeeded, so errno is set by hand for SysError to report a meaningful reason.
      errno = ENOTDIR;
      return Fail(SysError("mkdir", partial));
    }
  }
  return OK();
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", path));
    // write may accept only part of the data; the loop continues with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OK();
}

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> ReadSmallFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(SysError("open", path));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close, which could change errno.
      Error e = SysError("read", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so memory use passes the limit by at most one 8192-byte buffer. A
    // file of exactly limit bytes is accepted.
    if (out.size() > limit) {
      ::close(fd);
      return Fail(Errorf("read {}: file larger than {} bytes", path, limit));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

struct Meta {
  // Stays 0 when meta.json has no "dimension", which Load and HasSnapshot then treat as a mismatch
  // for a store of any other dimension.
  int64_t dimension = 0;
  std::optional<std::string> embedding;
};

Result<Meta> ParseMeta(const std::string& text) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json j, mavrel::json::Parse(text));
  if (!j.is_object()) return Fail("parse meta.json: not an object");
  Meta m;
  if (j.contains("dimension")) {
    const auto& d = j["dimension"];
    if (!d.is_number_integer()) return Fail("parse meta.json: dimension is not an integer");
    m.dimension = d.get<int64_t>();
  }
  if (j.contains("embedding")) {
    if (!j["embedding"].is_string()) return Fail("parse meta.json: embedding is not a text");
    m.embedding = j["embedding"].get<std::string>();
  }
  return m;
}

// The first key present decides, even when its value is not text: the result is then empty and
// later keys are not tried. A row with memory_id "m1" and id "7" gets "m1". Rows that end up with
// an empty id share it, so within one field list they replace each other.
std::string RowID(const VectorRow& row) {
  for (const char* key : {"memory_id", "node_id", "application_id", "id"}) {
    auto it = row.find(key);
    if (it == row.end()) continue;
    const std::string* s = std::get_if<std::string>(&it->second);
    return s != nullptr ? *s : std::string();
  }
  return "";
}

struct Cand {
  double sim;
  uint32_t pos;  // in the field's list
};

// The most threads one scan uses, the searching thread included.
size_t MaxScanThreads() {
  // hardware_concurrency may return 0 when the count is unknown; max turns that into one thread.
  return std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 8);
}

// Similarity descending, list position ascending; NaN ranks below every number.
bool Better(const Cand& a, const Cand& b) {
  // NaN compares false with everything, which would break the strict ordering that the sort
  // algorithms require, so it is ranked explicitly. The position tie-break makes the order total,
  // so the unstable sorts still give one fixed result.
  const bool an = std::isnan(a.sim), bn = std::isnan(b.sim);
  if (an != bn) return bn;
  if (!an && a.sim != b.sim) return a.sim > b.sim;
  return a.pos < b.pos;
}

}  // namespace

void InProcessVectorStore::FieldList::Put(RowPtr row) {
  const StoredVector& v = *row->vec;
  // The pointer refers to the StoredVector's own buffer, which does not move when the RowPtr is
  // moved. The entry and the index key are both taken before row is moved from.
  const ScanEntry entry{.data = v.data.data(), .size = v.data.size(), .sum_squares = v.sum_squares};
  // When the id is known, emplace inserts nothing and returns the existing position. Putting a, b,
  // then a again leaves the new a at 0 and b at 1.
  auto [it, fresh] = index.emplace(row->id, rows.size());
  if (fresh) {
    rows.push_back(std::move(row));
    scan.push_back(entry);
  } else {
    rows[it->second] = std::move(row);
    scan[it->second] = entry;
  }
}

// Removing a row shifts those after it, so index and scan are rebuilt from scratch: dropping b
// from a, b, c moves c from position 2 to 1. The ids in kept must be distinct, as they are when it
// is a subset of rows.
void InProcessVectorStore::FieldList::Assign(std::vector<RowPtr> kept) {
  rows = std::move(kept);
  index.clear();
  scan.clear();
  scan.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    index.emplace(rows[i]->id, i);
    const StoredVector& v = *rows[i]->vec;
    scan.push_back(ScanEntry{.data = v.data.data(), .size = v.data.size(), .sum_squares = v.sum_squares});
  }
}

// A null store, or one that does not implement BackendDescriptor, makes the cast yield null and
// counts as not persistent.
bool IsPersistent(const VectorStore* store) {
  const auto* d = dynamic_cast<const BackendDescriptor*>(store);
  return d != nullptr && d->Persistent();
}

// Members initialise in declaration order, so path_ copies options.path before options is moved
// into options_. The pool has one thread fewer than the maximum because the searching thread scans
// as well.
InProcessVectorStore::InProcessVectorStore(int dimension, InProcessOptions options)
    : dim_(dimension),
      path_(options.path),
      options_(std::move(options)),
      log_(logging::Component("vectorstore.inproc")),
      scan_pool_(std::make_unique<WorkPool>(static_cast<int>(MaxScanThreads()) - 1)),
      jobs_(std::make_unique<TaskGroup>()) {}

// The group is moved out and stopped after jobs_mu_ is released, so the lock is not held during
// the wait. Unlike Close, this writes nothing to disk.
InProcessVectorStore::~InProcessVectorStore() {
  std::unique_ptr<TaskGroup> jobs;
  {
    std::lock_guard l(jobs_mu_);
    sync_cancel_();
    rebuild_cancel_();
    jobs = std::move(jobs_);
  }
  if (jobs) jobs->Stop();
}

Status InProcessVectorStore::Connect(const Context&) {
  std::unique_lock l(mu_);
  if (!path_.empty()) {
    Status loaded = Load();
    if (!loaded) {
      log_.Warn("inproc.load_failed", {{"path", path_}, {"err", loaded.error()}});
      // Clearing does not advance generation_, so a failed load does not by itself make the store
      // dirty; the files stay as they are until a change is flushed.
      rows_.clear();
    }
  }
  ready_ = true;
  log_.Info("inproc.connected", {{"dim", dim_}, {"path", path_}, {"persistent", !path_.empty()}});
  return OK();
}

// Runs with mu_ held exclusively by Connect. Rows are collected in a local map and moved into
// rows_ only at the end, so an error on the way leaves rows_ untouched.
Status InProcessVectorStore::Load() {
  MAVREL_ASSIGN_OR_RETURN(std::optional<std::string> meta_text,
                          ReadSmallFile(Join(path_, kMetaFile), kMaxMetaBytes));
  // Without meta.json the directory counts as having no snapshot, even if a snapshot file is
  // there.
  if (!meta_text) return OK();
  MAVREL_ASSIGN_OR_RETURN(Meta meta, ParseMeta(*meta_text));
  if (meta.dimension != dim_) {
    return Fail(Errorf("snapshot dim {} != store dim {}", meta.dimension, dim_));
  }
  if (!options_.embedding_key.empty() && meta.embedding &&
      *meta.embedding != options_.embedding_key) {
    return Fail(Errorf("snapshot embedding {} != store embedding {}", *meta.embedding,
                       options_.embedding_key));
  }
  const std::string snap_path = Join(path_, kSnapshotFile);
  int fd = ::open(snap_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OK();
    return Fail(SysError("open", snap_path));
  }
  Result<internal::PersistedSnapshot> snap = internal::ReadSnapshot(fd);
  ::close(fd);
  if (!snap) return Fail(snap.error());
  // A snapshot that reports dimension 0 is let through; any other value has to equal the store's.
  if (snap->dimension != 0 && snap->dimension != dim_) {
    return Fail(Errorf("snapshot data dim {} != store dim {}", snap->dimension, dim_));
  }
  RowMap rows;
  for (auto& [collection, fields] : snap->rows) {
    Collection& c = rows[collection];
    for (auto& [field, list] : fields) {
      FieldList& fl = c[field];
      for (internal::PersistedRow& pr : list) {
        auto vec = std::make_shared<StoredVector>();
        vec->data = std::move(pr.vec);
        // The sum is computed again from the loaded floats, so it always agrees with the vector it
        // belongs to.
        vec->sum_squares = SumSquares(vec->data.data(), vec->data.size());
        auto row = std::make_shared<Row>(Row{.id = pr.id, .vec = std::move(vec), .fields = nullptr});
        row->fields = std::make_shared<const Fields>(std::move(pr.fields));
        // A repeated id keeps its first place and its last value, as a replacing upsert would.
        fl.Put(std::move(row));
      }
    }
  }
  const size_t collections = rows.size();
  rows_ = std::move(rows);
  {
    std::lock_guard w(write_mu_);
    // Memory now equals the files, so the current generation counts as written and Dirty does not
    // ask for a rewrite.
    durable_ = generation_;
  }
  log_.Info("inproc.loaded", {{"path", path_}, {"collections", collections}});
  return OK();
}

Status InProcessVectorStore::Close() {
  std::unique_ptr<TaskGroup> jobs;
  {
    std::lock_guard l(jobs_mu_);
    sync_cancel_();
    rebuild_cancel_();
    sync_cancel_ = CancelFunc();
    rebuild_cancel_ = CancelFunc();
    // A fresh group takes the old one's place, so jobs_ stays non-null after Close.
    jobs = std::exchange(jobs_, std::make_unique<TaskGroup>());
  }
  jobs->Stop();
  uint64_t generation = 0;
  {
    std::shared_lock l(mu_);
    // Read after the jobs have stopped, so that their last changes are covered by the flush.
    generation = generation_;
  }
  if (Dirty()) (void)Flush(generation);
  std::unique_lock l(mu_);
  ready_ = false;
  return OK();
}

bool InProcessVectorStore::Ready() const {
  std::shared_lock l(mu_);
  return ready_;
}

bool InProcessVectorStore::Dirty() const {
  if (path_.empty()) return false;
  uint64_t generation = 0;
  {
    std::shared_lock l(mu_);
    generation = generation_;
  }
  std::lock_guard w(write_mu_);
  return durable_ < generation;
}

Status InProcessVectorStore::EnsureCollections(const Context&) { return OK(); }

// Files each row once under every vector field it has; a row with two such fields lands in two
// lists under the same id. A row without a vector is skipped, though the call still advances the
// generation and flushes.
Status InProcessVectorStore::Upsert(const Context&, std::string_view collection,
                                    const std::vector<VectorRow>& rows) {
  uint64_t generation = 0;
  {
    std::unique_lock l(mu_);
    for (const VectorRow& in : rows) {
      std::shared_ptr<const Fields> fields;  // one immutable copy shared by the row's listings
      std::string id;
      bool id_known = false;
      for (const auto& [name, value] : in) {
        const auto* vec = std::get_if<std::vector<float>>(&value);
        if (vec == nullptr) continue;
        // The id and the shared field copy are made on the first vector found, so a row without
        // one costs neither.
        if (!id_known) {
          id = RowID(in);
          fields = std::make_shared<const Fields>(in);
          id_known = true;
        }
        auto stored = std::make_shared<StoredVector>();
        stored->data = *vec;
        stored->sum_squares = SumSquares(stored->data.data(), stored->data.size());
        auto row = std::make_shared<const Row>(Row{.id = id, .vec = std::move(stored), .fields = fields});
        // Looks up by string_view first, so a key string is built only for a new collection.
        auto cit = rows_.find(collection);
        if (cit == rows_.end()) cit = rows_.emplace(std::string(collection), Collection{}).first;
        auto fit = cit->second.find(name);
        if (fit == cit->second.end()) fit = cit->second.emplace(name, FieldList{}).first;
        fit->second.Put(std::move(row));
      }
    }
    generation = ++generation_;
  }
  return Flush(generation);
}

Result<std::vector<VectorHit>> InProcessVectorStore::Search(
    const Context&, std::string_view collection, const std::vector<float>& query, int top_k,
    std::string_view vector_field, std::string_view filter,
    const std::vector<std::string>& output_fields) {
  // Parsed before the lock is taken and before the lookup, so a malformed filter is an error even
  // when the collection does not exist.
  MAVREL_ASSIGN_OR_RETURN(std::optional<EqualityFilter> eq, ParseFilter(filter));
  std::shared_lock l(mu_);
  std::vector<VectorHit> hits;
  auto cit = rows_.find(collection);
  if (cit == rows_.end()) return hits;
  auto fit = cit->second.find(vector_field);
  if (fit == cit->second.end()) return hits;
  const std::vector<RowPtr>& rows = fit->second.rows;
  const std::vector<ScanEntry>& scan = fit->second.scan;

  // Without a filter every row is a candidate at its own position, and the scan threads fill
  // the list themselves.
  std::vector<Cand> cands;
  if (eq) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i]->fields == nullptr || !FilterMatches(*eq, *rows[i]->fields)) continue;
      // Holds only the row's position for now; score fills in the similarity.
      cands.push_back(Cand{.sim = 0, .pos = static_cast<uint32_t>(i)});
    }
  } else {
    cands.resize(rows.size());
  }
  const bool filtered = eq.has_value();
  const double q_squares = SumSquares(query.data(), query.size());
  // The query is widened to double once here instead of again for every row.
  const std::vector<double> wide(query.begin(), query.end());
  // Each row's vector is a heap block of its own, so the next one is fetched while this one is
  // summed; within a row the hardware follows the stream.
  auto score = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const size_t pos = filtered ? cands[i].pos : i;
      // The bound is to, not the end of the list, because the slot at to may belong to a block
      // another thread is writing.
      if (i + 1 < to) {
        const char* next = reinterpret_cast<const char*>(scan[filtered ? cands[i + 1].pos : i + 1].data);
        // Covers the first 256 bytes, or 64 floats. A prefetch is only a hint and does not fault
        // on an address past the end of a shorter vector.
        for (int line = 0; line < 4; ++line) __builtin_prefetch(next + 64 * line);
      }
      const ScanEntry& e = scan[pos];
      double sim = 0;
      // A row of another length, or an empty query, scores 0 but stays in the ranking, ahead of
      // rows with negative similarity.
      if (e.size == query.size() && !query.empty()) {
        sim = CosineFromSums(DotWidened(wide.data(), e.data, query.size()), q_squares, e.sum_squares);
      }
      cands[i] = Cand{.sim = sim, .pos = static_cast<uint32_t>(pos)};
    }
  };
  // Counts candidates rather than stored rows, so a narrow filter over a large field stays on one
  // thread.
  const size_t elements = cands.size() * query.size();
  size_t max_threads = MaxScanThreads();
  // A snapshot write keeps a core busy; a scan on every core would have one of its threads
  // preempted by it and then wait for that thread's share, so it leaves the writer one.
  if (max_threads > 1 && snapshot_writes_.load(std::memory_order_relaxed) > 0) --max_threads;
  // For 1,536 floats, 1,365 candidates make 2,096,640 elements and stay on one thread; 1,366 make
  // 2,098,176 and may use two.
  const size_t threads = elements >= kParallelScanElements
                             ? std::min(max_threads, elements / kElementsPerThread)
                             : 1;
  if (threads <= 1) {
    score(0, cands.size());
  } else {
    // Blocks of rows from the store's own threads, started once: a thread started per search
    // costs as much as the scan on a busy machine. The searching thread takes blocks too.
    const size_t blocks = threads * WorkPool::kChunk * 4;
    // Rounded up so that the blocks cover every candidate. If there were 128 blocks for 3,000
    // candidates, each would take 24, and blocks 125 to 127 would start at 3,000 or later; the min
    // calls turn those into empty ranges.
    const size_t per_block = (cands.size() + blocks - 1) / blocks;
    scan_pool_->Run(blocks, [&](size_t b) {
      const size_t from = std::min(cands.size(), b * per_block);
      score(from, std::min(cands.size(), from + per_block));
    }, threads - 1);
  }

  size_t keep = cands.size();
  // Only the first top_k places need ordering, so the rest is left unsorted when there are more
  // candidates than that.
  if (top_k > 0 && static_cast<size_t>(top_k) < cands.size()) {
    keep = static_cast<size_t>(top_k);
    std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(keep), cands.end(), Better);
  } else {
    std::sort(cands.begin(), cands.end(), Better);
  }
  hits.reserve(keep);
  for (size_t i = 0; i < keep; ++i) {
    const Row& row = *rows[cands[i].pos];
    // distance carries the cosine similarity, so a larger value means a closer row.
    VectorHit hit{.id = row.id, .distance = cands[i].sim, .fields = {}};
    if (row.fields != nullptr) {
      if (output_fields.empty()) {
        hit.fields = *row.fields;
      } else {
        for (const std::string& name : output_fields) {
          auto it = row.fields->find(name);
          // Requested names the row does not have are left out of the hit without an error.
          if (it != row.fields->end()) hit.fields.emplace(name, it->second);
        }
      }
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

// Drops a row from every field list of the collection when ids contains either its own id or the
// value of its id_field.
Status InProcessVectorStore::Delete(const Context&, std::string_view collection,
                                    std::string_view id_field, const std::vector<std::string>& ids) {
  uint64_t generation = 0;
  {
    std::unique_lock l(mu_);
    auto cit = rows_.find(collection);
    // An unknown collection returns early, with no new generation and no write.
    if (cit == rows_.end()) return OK();
    const std::unordered_set<std::string> set(ids.begin(), ids.end());
    for (auto& [name, fl] : cit->second) {
      std::vector<RowPtr> kept;
      kept.reserve(fl.rows.size());
      for (RowPtr& row : fl.rows) {
        bool drop = set.contains(row->id);
        if (!drop && row->fields != nullptr) {
          auto it = row->fields->find(id_field);
          if (it != row->fields->end()) {
            const std::string* s = std::get_if<std::string>(&it->second);
            // An id_field that is present but not text is compared as the empty string, so it
            // matches only if ids contains one.
            drop = set.contains(s != nullptr ? *s : std::string());
          }
        }
        if (!drop) kept.push_back(std::move(row));
      }
      // The surviving pointers were moved out of fl.rows, leaving nulls behind; Assign must
      // replace the list before the lock is released.
      fl.Assign(std::move(kept));
    }
    generation = ++generation_;
  }
  return Flush(generation);
}

Status InProcessVectorStore::Reset(const Context&) {
  uint64_t generation = 0;
  {
    std::unique_lock l(mu_);
    rows_.clear();
    generation = ++generation_;
    log_.Info("inproc.reset");
  }
  return Flush(generation);
}

// Takes no lock, since it uses only the file and members that are const. An unreadable or
// malformed meta.json gives false, not an error.
bool InProcessVectorStore::HasSnapshot() const {
  if (path_.empty()) return false;
  Result<std::optional<std::string>> text = ReadSmallFile(Join(path_, kMetaFile), kMaxMetaBytes);
  if (!text || !*text) return false;
  Result<Meta> meta = ParseMeta(**text);
  if (!meta || meta->dimension != dim_) return false;
  return options_.embedding_key.empty() || !meta->embedding ||
         *meta->embedding == options_.embedding_key;
}

size_t InProcessVectorStore::LoadedRowCount() const {
  std::shared_lock l(mu_);
  // A row with several vector fields sits in several lists, so ids are collected in a set to count
  // it once.
  std::unordered_set<std::string> ids;
  for (const auto& [cname, c] : rows_) {
    for (const auto& [fname, fl] : c) {
      for (const RowPtr& r : fl.rows) ids.insert(r->id);
    }
  }
  return ids.size();
}

void InProcessVectorStore::TEST_SetWriteBarrier(std::function<void()> barrier) {
  std::lock_guard w(write_mu_);
  barrier_ = std::move(barrier);
}

// Copies pointers, not vectors, so the read lock is held briefly. Generation and rows are read
// under the same lock; otherwise durable_ could claim a change the file lacks.
InProcessVectorStore::Capture InProcessVectorStore::CaptureRows() const {
  std::shared_lock l(mu_);
  Capture c;
  c.generation = generation_;
  for (const auto& [cname, coll] : rows_) {
    for (const auto& [fname, fl] : coll) c.lists.emplace_back(cname, fname, fl.rows);
  }
  return c;
}

Status InProcessVectorStore::Flush(uint64_t generation) {
  if (path_.empty()) return OK();
  std::unique_lock w(write_mu_);
  for (;;) {
    // An earlier write may already have captured this change, in which case there is nothing left
    // to do.
    if (durable_ >= generation) return OK();
    if (!writing_) {
      writing_ = true;
      // Copied under write_mu_, because TEST_SetWriteBarrier may replace it while the write runs
      // unlocked.
      std::function<void()> barrier = barrier_;
      // Released before CaptureRows takes mu_: Load holds mu_ while it takes write_mu_, and the
      // opposite nesting here could deadlock.
      w.unlock();
      snapshot_writes_.fetch_add(1, std::memory_order_relaxed);
      Capture capture = CaptureRows();
      Status st = WriteFiles(capture);
      if (st && barrier) barrier();
      // meta.json goes last because Load ignores a snapshot without it. The barrier runs between
      // the two, after the snapshot has been renamed into place.
      if (st) st = WriteMeta();
      snapshot_writes_.fetch_sub(1, std::memory_order_relaxed);
      w.lock();
      writing_ = false;
      ++attempts_;
      attempted_ = capture.generation;
      attempt_result_ = st;
      // A failed write leaves durable_ behind, so the store stays dirty and a later Flush tries
      // again.
      if (st) durable_ = std::max(durable_, capture.generation);
      write_cv_.notify_all();
      return st;
    }
    const uint64_t seen = attempts_;
    // Waits on the counter, not on writing_, since another thread may start the next write before
    // this one wakes and it would then miss the finish.
    write_cv_.wait(w, [&] { return attempts_ != seen; });
    // The finished write may have captured its rows before this change. If change 5 waited on a
    // write of generation 4, the loop goes round; the next write may capture generation 6 and so
    // answer the callers of both 5 and 6. A failure that covered this change is returned, not
    // retried.
    if (attempted_ >= generation) return attempt_result_;
  }
}

Status InProcessVectorStore::WriteFiles(const Capture& capture) {
  MAVREL_RETURN_IF_ERROR(MkdirAll(path_));
  const std::string final_path = Join(path_, kSnapshotFile);
  const std::string tmp = final_path + ".tmp";
  // O_TRUNC discards what an interrupted write may have left. The fixed name does not clash within
  // one store, as writing_ admits a single writer.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("create", tmp));
  auto fail = [&](Error e) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  internal::SnapshotWriter writer(fd);
  Status st = writer.Begin(dim_);
  for (const auto& [cname, fname, rows] : capture.lists) {
    for (const RowPtr& r : rows) {
      // Leaves only the inner loop; the remaining lists then stop at their first row, and st keeps
      // the first error.
      if (!st) break;
      st = writer.AddRow(cname, fname, r->id, r->vec->data, r->fields.get());
    }
  }
  if (st) st = writer.End();
  if (!st) return fail(Wrapf(st.error(), "write {}", tmp));
  // The data is synced before the rename, so the final name does not come to refer to contents
  // still waiting to reach the disk.
  if (::fsync(fd) != 0) return fail(SysError("fsync", tmp));
  int closed = ::close(fd);
  // Marks the descriptor as closed so that fail does not close it again, even when close itself
  // reported an error.
  fd = -1;
  if (closed != 0) return fail(SysError("close", tmp));
  // The temporary file is in the same directory, so rename replaces the old snapshot in one step
  // and a reader sees either the old file or the new one.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return fail(SysError("rename", tmp));
  return OK();
}

Status InProcessVectorStore::WriteMeta() {
  nlohmann::ordered_json meta = {{"version", 1}, {"dimension", dim_}, {"backend", kInProcessBackend}};
  // With no key configured the entry is left out, and a later Load then has nothing to compare.
  if (!options_.embedding_key.empty()) meta["embedding"] = options_.embedding_key;
  const std::string text = mavrel::json::MarshalIndent(meta, "", "  ");
  const std::string final_path = Join(path_, kMetaFile);
  const std::string tmp = final_path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("create", tmp));
  Status st = WriteAll(fd, text, tmp);
  // close runs even after a failed write, and its own error is reported only if the write
  // succeeded.
  if (::close(fd) != 0 && st) st = Fail(SysError("close", tmp));
  MAVREL_RETURN_IF_ERROR(st);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    Error e = SysError("rename", tmp);
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  return OK();
}

}  // namespace mavrel::vectorstore
