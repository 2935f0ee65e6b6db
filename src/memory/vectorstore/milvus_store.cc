/*
 * Manages the connection to a Milvus server and the collections kept there, and passes row writes,
 * searches and deletes to the client. Connect must succeed first; the ensure calls then create or
 * verify, index and load each collection according to its CollectionSpec. Ready and changed flags
 * per collection, the client pointer and the connection flag share one mutex, which is released
 * before calls to the server. The reset calls drop collections, clear their ready flags and go
 * through the same ensure path to build them again.
 */
#include "src/memory/vectorstore/milvus_store.h"

#include <charconv>
#include <type_traits>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/memory/vectorstore/text.h"

namespace mavrel::vectorstore {
namespace {

const Error kNotConnected = Error("milvus not connected");
constexpr int kNlist = 128;

// The helpers fill MilvusFieldSchema by position: name, type, primary key, maximum length,
// dimension. The last two are 0 where the type has no use for them.
MilvusFieldSchema Text(std::string name, int64_t max, bool primary = false) {
  return {std::move(name), "VarChar", primary, max, 0};
}
MilvusFieldSchema Int(std::string name) { return {std::move(name), "Int64", false, 0, 0}; }
MilvusFieldSchema Float32(std::string name) { return {std::move(name), "Float", false, 0, 0}; }
MilvusFieldSchema Vec(std::string name, int64_t dim) {
  return {std::move(name), "FloatVector", false, 0, dim};
}

}  // namespace

// An empty `opener` is replaced by the REST client's, so Connect can call opener_ without testing
// it.
MilvusVectorStore::MilvusVectorStore(MilvusConnectConfig config, int dim, std::string fingerprint,
                                     MilvusClientOpener opener)
    : config_(std::move(config)),
      dim_(dim),
      fingerprint_(std::move(fingerprint)),
      opener_(opener ? std::move(opener) : MilvusClientOpener(OpenMilvusRESTClient)),
      log_(logging::Component("vectorstore.milvus")) {}

// Close ends the background sync before the members it uses are destroyed. Its status is dropped
// because a destructor has no one to return it to, and a second Close after an explicit one finds
// no client and does nothing more.
MilvusVectorStore::~MilvusVectorStore() { (void)Close(); }

std::unique_ptr<MilvusVectorStore> NewMilvusVectorStore(std::string uri, std::string username,
                                                        std::string password, std::string api_key,
                                                        std::string db_name, bool tls, int dim,
                                                        std::string fingerprint) {
  MilvusConnectConfig config;
  config.uri = std::move(uri);
  config.username = std::move(username);
  config.password = std::move(password);
  config.api_key = std::move(api_key);
  config.db_name = std::move(db_name);
  config.tls = tls;
  return std::make_unique<MilvusVectorStore>(std::move(config), dim, std::move(fingerprint));
}

// In each spec the list after the fields names the vectors whose size is checked against dim_. The
// two flags after it say whether creation marks the collection as changed and whether an index
// failure aborts the setup.
MilvusVectorStore::CollectionSpec MilvusVectorStore::EpisodicSpec() const {
  return {kEpisodicCollection,
          {Text("memory_id", 36, true), Text("user_id", 36), Text("user_name", 200),
           Int("created_timestamp"), Int("event_timestamp"), Float32("importance_score"),
           Text("content", 8192), Vec("memory_vector", dim_), Vec("user_name_vector", dim_)},
          {"memory_vector", "user_name_vector"},
          true,
          false};
}
MilvusVectorStore::CollectionSpec MilvusVectorStore::CognitionSpec() const {
  return {kCognitionCollection,
          {Text("node_id", 36, true), Text("node_type", 50), Text("title", 500),
           Int("event_timestamp"), Vec("node_vector", dim_), Vec("title_vector", dim_)},
          {"node_vector", "title_vector"},
          true,
          false};
}
// The compared list is empty on purpose: "payload_vector" has a fixed size of 2, so comparing it
// with a dim_ of 768 would report a mismatch and drop the stored records. The key limit of 80
// leaves room, as "cognitive_node:" and a 36-character id make 51.
MilvusVectorStore::CollectionSpec MilvusVectorStore::MemoryRecordsSpec() const {
  return {kMemoryRecordsCollection,
          {Text("record_key", 80, true), Text("record_type", 32),
           {"payload", "JSON", false, 0, 0}, Int("updated_timestamp"), Vec("payload_vector", 2)},
          {},
          true,
          true};
}
// The first flag is false because this collection holds no memory, so creating it never sets a
// changed flag. The second makes an index failure an error of the whole step.
MilvusVectorStore::CollectionSpec MilvusVectorStore::ApplicationsSpec() const {
  return {kApplicationsCollection,
          {Text("application_id", 128, true), Text("search_text", 8192),
           Vec("application_vector", dim_)},
          {"application_vector"},
          false,
          true};
}

bool MilvusVectorStore::Ready() const {
  std::lock_guard<std::mutex> l(state_mu_);
  return ready_;
}

bool MilvusVectorStore::Changed(const std::string& collection) const {
  std::lock_guard<std::mutex> l(state_mu_);
  auto it = changed_.find(collection);
  return it != changed_.end() && it->second;
}

bool MilvusVectorStore::CollectionReady(const std::string& collection) const {
  std::lock_guard<std::mutex> l(state_mu_);
  auto it = coll_ready_.find(collection);
  return it != coll_ready_.end() && it->second;
}

// Hands out a shared copy, so a request already running keeps its client object alive when Close
// clears client_. It takes state_mu_ itself, and that mutex is not recursive, so calling it with
// the lock held would deadlock.
std::shared_ptr<MilvusClient> MilvusVectorStore::client() const {
  std::lock_guard<std::mutex> l(state_mu_);
  return ready_ ? client_ : nullptr;
}

Status MilvusVectorStore::Connect(const Context& ctx) {
  if (Ready()) return OK();
  if (config_.uri.empty()) return Fail("milvus uri is empty");
  if (dim_ <= 0) return Fail("milvus dimension must be > 0");
  // Log lines use this form of the address, since a URI may carry credentials.
  std::string shown = RedactMilvusURI(config_.uri);
  auto opened = opener_(ctx, config_);
  if (!opened) {
    log_.Warn("milvus.connect_failed", {{"uri", shown}, {"err", opened.error()}});
    return Fail(opened.error());
  }
  {
    // The opener has run without the lock, so a slow server does not block Ready or client().
    // Pointer and flag are set together, so no reader sees a ready store without a client.
    std::lock_guard<std::mutex> l(state_mu_);
    client_ = std::shared_ptr<MilvusClient>(std::move(*opened));
    ready_ = true;
  }
  log_.Info("milvus.connected", {{"uri", shown}, {"dim", dim_}});
  return OK();
}

Status MilvusVectorStore::Close() {
  // The sync task works through this store, so it is stopped before the client is taken away, and
  // without state_mu_ held, which the task's own calls need.
  StopSync();
  std::shared_ptr<MilvusClient> c;
  {
    std::lock_guard<std::mutex> l(state_mu_);
    ready_ = false;
    // Moving the pointer out leaves client_ null, and the network close then runs outside the
    // lock.
    c = std::move(client_);
  }
  if (c) return c->Close();
  return OK();
}

Status MilvusVectorStore::EnsureCollections(const Context& ctx) {
  if (!Ready()) return Fail(kNotConnected);
  std::vector<std::string> failures;
  struct Step {
    CollectionSpec spec;
    const char* key;
  };
  Step steps[] = {{EpisodicSpec(), "milvus.ensure_episodic_failed"},
                  {CognitionSpec(), "milvus.ensure_cognition_failed"},
                  {MemoryRecordsSpec(), "milvus.ensure_memory_records_failed"}};
  // A failure does not end the loop: the other collections are still set up, and the messages come
  // back joined by newlines in one error.
  for (const Step& s : steps) {
    Status st = EnsureCollection(ctx, s.spec);
    if (!st) {
      log_.Warn(s.key, {{"err", st.error()}});
      failures.push_back(st.error().message());
    }
  }
  if (failures.empty()) return OK();
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "\n") + f;
  return Fail(joined);
}

Status MilvusVectorStore::EnsureApplicationCollection(const Context& ctx) {
  if (!Ready()) return Fail(kNotConnected);
  return EnsureCollection(ctx, ApplicationsSpec());
}

// The order is create, index, load, then mark ready. The ready flag comes last, so a failure on
// the way leaves it unset and the next call goes through the steps again; once it is set, later
// calls return without asking the server.
Status MilvusVectorStore::EnsureCollection(const Context& ctx, const CollectionSpec& spec) {
  if (CollectionReady(spec.name)) return OK();
  std::shared_ptr<MilvusClient> c = client();
  if (!c) return Fail(kNotConnected);
  MAVREL_ASSIGN_OR_RETURN(bool created, CheckOrCreate(ctx, *c, spec));
  if (spec.memory && created) {
    std::lock_guard<std::mutex> l(state_mu_);
    // Recorded before the index and load steps, which may fail. A retry would find the collection
    // already there and get `created` false, so the fact that it started out empty would be lost.
    changed_[spec.name] = true;
  }
  // Also runs for a collection that already existed, so an index that failed on an earlier attempt
  // is asked for again.
  for (const MilvusFieldSchema& f : spec.fields) {
    if (f.data_type != "FloatVector") continue;
    Status st = c->CreateIndex(ctx, spec.name, f.name, kNlist);
    if (st) continue;
    if (spec.index_failure_fatal) return st;
    log_.Warn("milvus.index_failed",
              {{"collection", spec.name}, {"field", f.name}, {"err", st.error()}});
  }
  if (Status st = c->LoadCollection(ctx, spec.name); !st) {
    return Fail(Wrapf(st.error(), "load Milvus collection {}", spec.name));
  }
  std::lock_guard<std::mutex> l(state_mu_);
  coll_ready_[spec.name] = true;
  return OK();
}

// Returns true only when the collection was created by this call, false when a matching one was
// kept. On a mismatch the old collection and its contents are dropped before the new one is
// created.
Result<bool> MilvusVectorStore::CheckOrCreate(const Context& ctx, MilvusClient& client,
                                              const CollectionSpec& spec) {
  MAVREL_ASSIGN_OR_RETURN(bool exists, client.HasCollection(ctx, spec.name));
  if (exists) {
    if (VerifySchema(ctx, client, spec)) return false;
    log_.Warn("milvus.schema_mismatch", {{"collection", spec.name}, {"expected_dim", dim_}});
    MAVREL_RETURN_IF_ERROR(client.DropCollection(ctx, spec.name));
  }
  MAVREL_RETURN_IF_ERROR(client.CreateCollection(ctx, spec.name, spec.fields, 1));
  log_.Info("milvus.collection_created", {{"collection", spec.name}});
  return true;
}

// Compares the number of fields, their names and the size of the vectors listed in the spec. With
// dim_ 768, a described "dim" of "1024" gives false, and CheckOrCreate then drops the collection.
bool MilvusVectorStore::VerifySchema(const Context& ctx, MilvusClient& client,
                                     const CollectionSpec& spec) {
  auto described = client.DescribeCollection(ctx, spec.name);
  // A server that cannot describe keeps its collection: dropping data on a guess is worse.
  if (!described) return true;
  if (described->size() != spec.fields.size()) return false;
  for (const MilvusFieldSchema& want : spec.fields) {
    const MilvusFieldInfo* have = nullptr;
    for (const MilvusFieldInfo& f : *described) {
      if (f.name == want.name) have = &f;
    }
    if (!have) return false;
    bool compared = std::find(spec.compared_vectors.begin(), spec.compared_vectors.end(),
                              want.name) != spec.compared_vectors.end();
    if (!compared) continue;
    auto dim = have->params.find("dim");
    // A field described without a size is not taken as a mismatch, for the same reason as a failed
    // describe.
    if (dim == have->params.end()) continue;
    int64_t n = 0;
    const std::string& t = dim->second;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // Only text that is a number from start to end can cause a mismatch; an unreadable size is
    // ignored.
    if (ec == std::errc() && p == t.data() + t.size() && n != dim_) return false;
  }
  return true;
}

// Turns rows into columns, using only the field names of the first row: a field that first appears
// in a later row is not sent.
std::vector<MilvusColumn> MilvusVectorStore::RowsToColumns(const std::vector<VectorRow>& rows,
                                                           int dim) {
  std::vector<MilvusColumn> out;
  if (rows.empty()) return out;
  std::vector<std::string> names;
  // Puts the key column first, whichever of the three names the first row has. The loop over the
  // row's fields below then skips that name so that it is not sent twice.
  for (const char* key : {"memory_id", "node_id", "application_id"}) {
    if (rows[0].contains(key)) {
      names.push_back(key);
      break;
    }
  }
  for (const auto& [name, v] : rows[0]) {
    if (names.empty() || name != names[0]) names.push_back(name);
  }
  for (const std::string& name : names) {
    const FieldValue* first = nullptr;
    for (const VectorRow& r : rows) {
      auto it = r.find(name);
      if (it != r.end()) {
        first = &it->second;
        break;
      }
    }
    if (!first) continue;
    MilvusColumn col;
    col.name = name;
    // The variant's index picks the branch: 0 text, 1 int64, 2 float, 3 double, 4 float vector.
    // Doubles are narrowed, so kinds 2 and 3 both end up as kFloat columns.
    size_t kind = first->index();
    for (const VectorRow& r : rows) {
      auto it = r.find(name);
      const FieldValue* v = it == r.end() ? nullptr : &it->second;
      if (kind == 0) {  // text: every row
        col.kind = MilvusColumn::Kind::kVarChar;
        const std::string* s = v ? std::get_if<std::string>(v) : nullptr;
        // A row without this field, or with another type in it, still adds an empty string, which
        // keeps the column as long as the row list.
        col.texts.push_back(s ? SanitizeUTF8(*s) : std::string());
      } else if (kind == 1) {
        col.kind = MilvusColumn::Kind::kInt64;
        if (v && v->index() == 1) col.ints.push_back(std::get<int64_t>(*v));
      } else if (kind == 2) {
        col.kind = MilvusColumn::Kind::kFloat;
        if (v && v->index() == 2) col.floats.push_back(std::get<float>(*v));
      } else if (kind == 3) {
        col.kind = MilvusColumn::Kind::kFloat;
        if (v && v->index() == 3) col.floats.push_back(static_cast<float>(std::get<double>(*v)));
      } else if (kind == 4) {
        col.kind = MilvusColumn::Kind::kFloatVector;
        const auto* vec = v ? std::get_if<std::vector<float>>(v) : nullptr;
        col.vectors.push_back(vec ? *vec : std::vector<float>());
      } else {
        // Leaves only the loop over rows; the `kind <= 4` test further down then discards the
        // column.
        break;  // other lists are not sent
      }
    }
    if (kind == 4) {
      const auto& v0 = std::get<std::vector<float>>(*first);
      // The first value sets the column's size, and the store's dimension stands in when that
      // vector is empty.
      col.dim = v0.empty() ? dim : static_cast<int>(v0.size());
    }
    if (kind <= 4) out.push_back(std::move(col));
  }
  return out;
}

Status MilvusVectorStore::Upsert(const Context& ctx, std::string_view collection,
                                 const std::vector<VectorRow>& rows) {
  std::shared_ptr<MilvusClient> c = client();
  // The connection is tested before the empty case, so even an empty batch fails on an unconnected
  // store.
  if (!c) return Fail(kNotConnected);
  if (rows.empty()) return OK();
  return c->Upsert(ctx, std::string(collection), "", RowsToColumns(rows, dim_));
}

Result<std::vector<VectorHit>> MilvusVectorStore::Search(
    const Context& ctx, std::string_view collection, const std::vector<float>& query, int top_k,
    std::string_view vector_field, std::string_view filter,
    const std::vector<std::string>& output_fields) {
  std::shared_ptr<MilvusClient> c = client();
  if (!c) return Fail(kNotConnected);
  std::string coll(collection);
  MilvusSearchRequest req;
  req.vector = query;
  req.anns_field = std::string(vector_field);
  req.top_k = top_k > 0 ? top_k : 5;
  req.filter = std::string(filter);
  req.output_fields = output_fields;
  req.nprobe = 16;
  // Each known collection has its own primary key name, which must match the key field in its
  // spec; other collections fall back to "id".
  req.key_field = coll == kEpisodicCollection      ? "memory_id"
                  : coll == kCognitionCollection   ? "node_id"
                  : coll == kApplicationsCollection ? "application_id"
                  : coll == kMemoryRecordsCollection ? "record_key"
                                                     : "id";
  auto res = c->Search(ctx, coll, req);
  if (!res) {
    log_.Warn("milvus.search_error", {{"collection", coll}, {"err", res.error()}});
    return Fail(res.error());
  }
  std::vector<VectorHit> hits;
  // The result is held as parallel arrays: hit i joins ids[i], scores[i] and value i of each field
  // column. A missing score becomes 0, and a column that is too short just leaves its field out of
  // the hit.
  for (size_t i = 0; i < res->ids.size(); ++i) {
    VectorHit h;
    const nlohmann::json& id = res->ids[i];
    if (id.is_string()) {
      h.id = id.get<std::string>();
    } else if (id.is_number_integer()) {
      h.id = std::to_string(id.get<int64_t>());
    }
    h.distance = i < res->scores.size() ? static_cast<double>(res->scores[i]) : 0;
    for (const MilvusResultColumn& col : res->fields) {
      if (i >= col.values.size()) continue;
      const nlohmann::json& v = col.values[i];
      if (v.is_string()) {
        h.fields[col.name] = v.get<std::string>();
      } else if (v.is_number_integer()) {
        h.fields[col.name] = v.get<int64_t>();
      } else if (v.is_number()) {
        h.fields[col.name] = v.get<double>();
      } else {
        // Everything else, such as objects, arrays, booleans and null, is kept as its JSON text.
        h.fields[col.name] = mavrel::json::Marshal(v);
      }
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

Status MilvusVectorStore::Delete(const Context& ctx, std::string_view collection,
                                 std::string_view id_field, const std::vector<std::string>& ids) {
  std::shared_ptr<MilvusClient> c = client();
  // Unlike Upsert, a missing connection counts as success here, as does an empty id list, which
  // would otherwise build a filter with nothing in it.
  if (!c || ids.empty()) return OK();
  std::string list;
  // Quoting keeps quote marks inside an id from ending the literal early. For ids a and b with
  // id_field "memory_id" the filter reads memory_id in ["a","b"].
  for (const std::string& id : ids) list += (list.empty() ? "" : ",") + gofmt::Quote(id);
  return c->Delete(ctx, std::string(collection), "", fmt::format("{} in [{}]", id_field, list));
}

Status MilvusVectorStore::DropForReset(const Context& ctx, const std::vector<std::string>& names,
                                       bool stop_on_error) {
  std::shared_ptr<MilvusClient> c = client();
  if (!c) return Fail(kNotConnected);
  for (const std::string& name : names) {
    auto exists = c->HasCollection(ctx, name);
    if (!exists) {
      if (stop_on_error) return Fail(exists.error());
      continue;
    }
    if (*exists) {
      if (Status st = c->DropCollection(ctx, name); !st) {
        if (stop_on_error) return st;
        log_.Warn("milvus.drop_failed", {{"collection", name}, {"err", st.error()}});
      }
    }
    // The guard lives for one pass of the loop only, so it is released before EnsureCollections,
    // which takes the same mutex.
    std::lock_guard<std::mutex> l(state_mu_);
    // Without this, EnsureCollection would return early on the old ready flag and the dropped
    // collection would not be created again.
    coll_ready_[name] = false;
    changed_[name] = true;
  }
  // Covers all three memory collections, also those not in `names`; the ones still marked ready
  // return at once.
  return EnsureCollections(ctx);
}

Status MilvusVectorStore::Reset(const Context& ctx) {
  // A store that is not connected cannot clear the server, and reporting success here would let
  // a data reset leave records behind that a later switch imports again.
  if (!Ready()) return Fail(kNotConnected);
  return DropForReset(ctx, {kEpisodicCollection, kCognitionCollection, kMemoryRecordsCollection},
                      false);
}

// Leaves the record collection and its JSON copies alone, and unlike Reset stops at the first
// collection that cannot be checked or dropped.
Status MilvusVectorStore::ResetVectorCollections(const Context& ctx) {
  return DropForReset(ctx, {kEpisodicCollection, kCognitionCollection}, true);
}

}  // namespace mavrel::vectorstore
