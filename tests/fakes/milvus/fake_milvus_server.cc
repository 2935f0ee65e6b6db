/*
 * Imitates the Milvus REST API in memory, checking requests strictly enough that a client's
 * malformed schema, row or filter is answered with an error code. Handle records a call, applies
 * the stall, failure, token and database checks, and passes the rest to Dispatch, which runs the
 * operation on collections_. Filters go through FilterParser into a Filter that Matches tests row
 * by row. Handle holds mu_ until its answer is written, so Dispatch works on the shared state
 * without locking and must not call the public accessors, which lock mu_ themselves.
 */
#include "tests/fakes/milvus/fake_milvus_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>
#include <set>

#include "src/base/json.h"

namespace mavrel::fakes {
namespace {

using nlohmann::json;

constexpr char kPrefix[] = "/v2/vectordb/";

// Errors other than the unknown-path 404 travel with HTTP status 200, so a client has to look at
// `code`; 0 means success.
json Err(int code, std::string message) { return {{"code", code}, {"message", std::move(message)}}; }
json Ok(json data) { return {{"code", 0}, {"data", std::move(data)}}; }

// A key as stored: texts as they are, integers shifted and zero-padded so that text order is
// numeric order.
std::string KeyText(const json& v, bool is_int) {
  if (!is_int) return v.get<std::string>();
  int64_t n = v.get<int64_t>();
  // Flipping the top bit maps the signed range onto the unsigned one in order: -1 becomes
  // 9223372036854775807 and 0 becomes 9223372036854775808. Without it, negative keys would sort
  // after positive ones.
  uint64_t u = static_cast<uint64_t>(n) ^ (uint64_t{1} << 63);
  std::string s = std::to_string(u);
  // The largest unsigned 64-bit value has 20 digits, so the padding length cannot go below zero.
  return std::string(20 - s.size(), '0') + s;
}

// One comparison of a filter expression.
struct Filter {
  std::string field;
  std::string op;  // "", "==", "in", ">"
  std::vector<json> values;
};

// Reads one comparison: `field == value`, `field > value` or `field in [v, ...]`. It only views
// the text, which must outlive Parse; the Filter it returns owns its strings and values.
class FilterParser {
 public:
  explicit FilterParser(std::string_view s) : s_(s) {}

  Result<Filter> Parse() {
    Filter f;
    Skip();
    // A blank filter is valid and leaves `op` empty, which Matches takes as "every row". Callers
    // that need a real condition check `op` themselves.
    if (pos_ == s_.size()) return f;
    // isalnum is undefined for negative values, which a plain char may hold for non-ASCII bytes,
    // hence the cast.
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
      f.field += s_[pos_++];
    }
    if (f.field.empty()) return Fail("cannot parse expression: " + std::string(s_));
    Skip();
    if (s_.substr(pos_, 2) == "==") {
      f.op = "==";
      pos_ += 2;
    } else if (s_.substr(pos_, 2) == "in") {
      f.op = "in";
      pos_ += 2;
    } else if (s_.substr(pos_, 1) == ">") {
      f.op = ">";
      pos_ += 1;
    } else {
      return Fail("cannot parse expression: " + std::string(s_));
    }
    Skip();
    if (f.op == "in") {
      if (pos_ >= s_.size() || s_[pos_] != '[') return Fail("cannot parse expression: " + std::string(s_));
      ++pos_;
      Skip();
      // `[]` gives no values, so the filter matches no row. A comma is skipped if present, so a
      // trailing one is accepted.
      while (pos_ < s_.size() && s_[pos_] != ']') {
        MAVREL_ASSIGN_OR_RETURN(json v, Value());
        f.values.push_back(std::move(v));
        Skip();
        if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
        Skip();
      }
      if (pos_ >= s_.size()) return Fail("cannot parse expression: " + std::string(s_));
      ++pos_;
    } else {
      MAVREL_ASSIGN_OR_RETURN(json v, Value());
      f.values.push_back(std::move(v));
    }
    Skip();
    // Text after the comparison is an error, so `a == 1 && b == 2` is refused instead of being cut
    // down to its first half.
    if (pos_ != s_.size()) return Fail("cannot parse expression: " + std::string(s_));
    return f;
  }

 private:
  void Skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  Result<json> Value() {
    if (pos_ < s_.size() && s_[pos_] == '"') {
      ++pos_;
      std::string out;
      while (pos_ < s_.size() && s_[pos_] != '"') {
        // A backslash is dropped and the next character is taken as it stands, so an escaped quote
        // does not end the string.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) ++pos_;
        out += s_[pos_++];
      }
      if (pos_ >= s_.size()) return Fail("unterminated string in expression");
      ++pos_;
      return json(out);
    }
    size_t start = pos_;
    while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                s_[pos_] == '.' || s_[pos_] == 'e')) {
      ++pos_;
    }
    std::string num(s_.substr(start, pos_ - start));
    if (num.empty()) return Fail("cannot parse expression value");
    // Without a point or exponent the text becomes an integer: `12` is an integer, `1.5` a double.
    // Compare treats both as numbers.
    if (num.find_first_of(".e") == std::string::npos) return json(std::stoll(num));
    return json(std::stod(num));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool Compare(const json& have, const json& want, const std::string& op) {
  // Numbers compare by value whatever their JSON kind, so 1 equals 1.0. Strings compare byte by
  // byte, and a number never matches a string.
  if (have.is_number() && want.is_number()) {
    double a = have.get<double>(), b = want.get<double>();
    return op == ">" ? a > b : a == b;
  }
  if (have.is_string() && want.is_string()) {
    return op == ">" ? have.get<std::string>() > want.get<std::string>() : have == want;
  }
  return false;
}

bool Matches(const Filter& f, const json& row) {
  if (f.op.empty()) return true;
  auto it = row.find(f.field);
  if (it == row.end()) return false;
  for (const json& v : f.values) {
    // The values are alternatives, so one hit is enough. "in" is a series of equality tests, while
    // "==" and ">" have a single value here.
    if (Compare(*it, v, f.op == "in" ? "==" : f.op)) return true;
  }
  return false;
}

// Cosine similarity, where a higher result is closer: [1, 0] against [1, 1] gives 1 / (1 × 1.414),
// about 0.707.
double Cosine(const json& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < b.size() && i < a.size(); ++i) {
    double x = a[i].get<double>();
    dot += x * b[i];
    na += x * x;
    nb += b[i] * b[i];
  }
  // A zero vector has no direction. Returning 0 avoids a division by zero, whose NaN would break
  // the ordering in the search sort.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The pointer leads into `fields` and is valid only while that array is unchanged; null means the
// schema has no such field.
const json* FieldDef(const json& fields, const std::string& name) {
  for (const json& f : fields) {
    if (f.value("fieldName", "") == name) return &f;
  }
  return nullptr;
}

// Takes the parameter as a number or as text, so 128 and "128" are equal. A missing or unreadable
// one gives -1, which callers reject with a `<= 0` test or a failed size comparison.
int64_t Param(const json& f, const char* key) {
  const json& p = f.value("elementTypeParams", json::object());
  auto it = p.find(key);
  if (it == p.end()) return -1;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return -1;
    }
  }
  return -1;
}

// A field's value for the answer: Int64 as a string unless the client accepts int64 numbers,
// JSON as an object or a string holding it.
json OutValue(const json& def, const json& v, bool int64_ok, bool json_as_string) {
  std::string type = def.value("dataType", "");
  if (type == "Int64" && !int64_ok && v.is_number_integer()) return std::to_string(v.get<int64_t>());
  // Upsert stores JSON fields parsed, so this text is written anew from the value and need not
  // equal what the client sent.
  if (type == "JSON" && json_as_string) return mavrel::json::Marshal(v);
  return v;
}

}  // namespace

Result<std::unique_ptr<FakeMilvusServer>> FakeMilvusServer::Start() {
  std::unique_ptr<FakeMilvusServer> fake(new FakeMilvusServer());
  FakeMilvusServer* self = fake.get();
  MAVREL_ASSIGN_OR_RETURN(
      fake->server_,
      HttpServer::New({.host = "127.0.0.1", .port = 0, .threads = 8},
                      [self](ServerRequest& req, ServerResponse& resp) { self->Handle(req, resp); }));
  MAVREL_RETURN_IF_ERROR(fake->server_->Start());
  // Port 0 lets the system choose, so the address is taken once the server runs. Keeping it in
  // url_ lets base_url answer after RefuseConnections has taken server_ away.
  fake->url_ = fake->server_->URL();
  return fake;
}

FakeMilvusServer::~FakeMilvusServer() { RefuseConnections(); }

std::string FakeMilvusServer::base_url() const { return url_; }

void FakeMilvusServer::SetToken(std::string token) {
  std::lock_guard<std::mutex> l(mu_);
  token_ = std::move(token);
}
void FakeMilvusServer::SetDbName(std::string db_name) {
  std::lock_guard<std::mutex> l(mu_);
  db_name_ = std::move(db_name);
}

// Also serves as the destructor's shutdown. The server is moved out under the lock, so a second
// call finds none and stops nothing.
void FakeMilvusServer::RefuseConnections() {
  std::unique_ptr<HttpServer> server;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    server = std::move(server_);
  }
  // Stalled handlers wake, see stopping_ and abort. Stop runs without mu_, because those handlers
  // need the lock to get out of their wait.
  stall_cv_.notify_all();
  if (server) server->Stop(std::chrono::milliseconds(200));
}

void FakeMilvusServer::SetStall(bool stall) {
  {
    std::lock_guard<std::mutex> l(mu_);
    stall_ = stall;
  }
  stall_cv_.notify_all();
}
void FakeMilvusServer::SetFailDescribe(bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  fail_describe_ = fail;
}
void FakeMilvusServer::SetFailIndex(bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  fail_index_ = fail;
}
void FakeMilvusServer::SetFailCount(bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  fail_count_ = fail;
}
void FakeMilvusServer::SetIndexNeverDone(bool never) {
  std::lock_guard<std::mutex> l(mu_);
  index_never_done_ = never;
}
void FakeMilvusServer::SetIndexStateFailed(bool failed) {
  std::lock_guard<std::mutex> l(mu_);
  index_failed_ = failed;
}
// Counts calls from now on: with 3, two calls pass and the third fails, after which the counter
// rests at 0 and injects nothing more.
void FakeMilvusServer::FailCallN(int n) {
  std::lock_guard<std::mutex> l(mu_);
  fail_call_n_ = n;
}
void FakeMilvusServer::SetUnorderedPages(bool unordered) {
  std::lock_guard<std::mutex> l(mu_);
  unordered_ = unordered;
}
void FakeMilvusServer::SetJSONAsString(bool as_string) {
  std::lock_guard<std::mutex> l(mu_);
  json_as_string_ = as_string;
}

// Checks the schema without touching shared state, so AddCollection can run it before locking and
// Dispatch while mu_ is held. On success there is exactly one primary key, of type VarChar or
// Int64, and field names are unique.
Result<FakeMilvusServer::Collection> FakeMilvusServer::BuildCollection(const json& schema) {
  static const std::set<std::string> kTypes = {"VarChar", "Int64", "Float", "Double",
                                               "Bool",    "JSON",  "FloatVector"};
  if (!schema.is_object() || !schema.contains("fields") || !schema["fields"].is_array() ||
      schema["fields"].empty()) {
    return Fail("schema has no fields");
  }
  if (schema.value("autoID", false)) return Fail("autoID is not supported by this server");
  Collection c;
  std::set<std::string> names;
  for (const json& f : schema["fields"]) {
    std::string name = f.value("fieldName", "");
    std::string type = f.value("dataType", "");
    if (name.empty() || !names.insert(name).second) return Fail("invalid field name: " + name);
    if (!kTypes.contains(type)) return Fail("invalid data type " + type + " of field " + name);
    if (type == "VarChar" && Param(f, "max_length") <= 0) {
      return Fail("type param(max_length) should be specified for varChar field " + name);
    }
    if (type == "FloatVector" && Param(f, "dim") <= 0) {
      return Fail("dim should be specified for vector field " + name);
    }
    if (f.value("isPrimary", false)) {
      if (!c.key_field.empty()) return Fail("there are more than one primary key");
      if (type != "VarChar" && type != "Int64") return Fail("invalid primary key type " + type);
      c.key_field = name;
      c.key_is_int = type == "Int64";
    }
  }
  if (c.key_field.empty()) return Fail("primary key is not specified");
  // The field definitions are kept as sent; FieldDef, Param and the describe answer read them from
  // here.
  c.fields = schema["fields"];
  return c;
}

Status FakeMilvusServer::AddCollection(const std::string& name, const json& schema) {
  MAVREL_ASSIGN_OR_RETURN(Collection c, BuildCollection(schema));
  for (const json& f : c.fields) {
    // Each vector field gets an index named after itself, and the collection is loaded below, so a
    // test can search it without the index and load calls.
    if (f.value("dataType", "") == "FloatVector") c.indexes[f["fieldName"]] = f["fieldName"];
  }
  c.loaded = true;
  std::lock_guard<std::mutex> l(mu_);
  // Replaces a collection of the same name together with its rows.
  collections_[name] = std::move(c);
  return OK();
}

void FakeMilvusServer::PutRows(const std::string& name, const std::vector<json>& rows) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = collections_.find(name);
  if (it == collections_.end()) return;
  // Rows are stored without a schema check. Each must hold the key field, since at() throws
  // without it, and the vector fields a test will search. A row with an existing key is replaced.
  for (const json& r : rows) it->second.rows[KeyText(r.at(it->second.key_field), it->second.key_is_int)] = r;
}

bool FakeMilvusServer::HasCollection(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  return collections_.contains(name);
}
json FakeMilvusServer::Schema(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = collections_.find(name);
  return it == collections_.end() ? json() : it->second.fields;
}
std::vector<json> FakeMilvusServer::Rows(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<json> out;
  auto it = collections_.find(name);
  if (it == collections_.end()) return out;
  for (const auto& [k, r] : it->second.rows) out.push_back(r);
  return out;
}
size_t FakeMilvusServer::RowCount(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = collections_.find(name);
  return it == collections_.end() ? 0 : it->second.rows.size();
}
bool FakeMilvusServer::Loaded(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = collections_.find(name);
  return it != collections_.end() && it->second.loaded;
}
std::vector<FakeMilvusServer::Request> FakeMilvusServer::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}
std::vector<FakeMilvusServer::Request> FakeMilvusServer::RequestsTo(const std::string& suffix) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Request> out;
  for (const Request& r : requests_) {
    if (r.path.ends_with(suffix)) out.push_back(r);
  }
  return out;
}
void FakeMilvusServer::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  requests_.clear();
}

void FakeMilvusServer::Handle(ServerRequest& req, ServerResponse& resp) {
  if (req.method != "POST" || !req.path.starts_with(kPrefix)) {
    WriteJSON(resp, 404, Err(404, "not found"));
    return;
  }
  // A body that does not parse is recorded as null and refused further down, so Requests() still
  // shows the call.
  auto parsed = mavrel::json::Parse(req.body);
  json body = parsed ? *parsed : json();
  std::unique_lock<std::mutex> l(mu_);
  requests_.push_back({req.path, req.headers, body});
  // Waiting releases mu_, so SetStall can get in. A cancelled request does not signal stall_cv_,
  // so its context is polled every 20 ms.
  while (stall_ && !stopping_ && !req.context.Done()) {
    stall_cv_.wait_for(l, std::chrono::milliseconds(20));
  }
  if (stopping_ || req.context.Done()) {
    // Cuts the connection instead of answering, so the client sees a transport error rather than
    // an error code.
    resp.Abort();
    return;
  }
  // Comes before the token and body checks, so calls that would fail those are counted too.
  if (fail_call_n_ > 0 && --fail_call_n_ == 0) {
    WriteJSON(resp, 200, Err(1100, "injected failure"));
    return;
  }
  if (!token_.empty() && req.headers.GetOr("Authorization") != "Bearer " + token_) {
    WriteJSON(resp, 200, Err(1800, "user hasn't authenticated"));
    return;
  }
  if (!parsed || !body.is_object()) {
    WriteJSON(resp, 200, Err(1801, "can only accept json format request"));
    return;
  }
  std::string db = body.value("dbName", "");
  std::string want_db = db_name_.empty() ? "default" : db_name_;
  // An absent or empty name means "default" on both sides, so a client that sends no `dbName` fits
  // a server with none set.
  if ((db.empty() ? "default" : db) != want_db) {
    WriteJSON(resp, 200, Err(800, "database not found[database=" + db + "]"));
    return;
  }
  bool int64_ok = req.headers.GetOr("Accept-Type-Allow-Int64") == "true";
  // Dispatch gets the path without the prefix: "/v2/vectordb/entities/query" arrives as
  // "entities/query".
  WriteJSON(resp, 200, Dispatch(req.path.substr(sizeof(kPrefix) - 1), body, int64_ok));
}

json FakeMilvusServer::Dispatch(const std::string& op, const json& body, bool int64_ok) {
  std::string name = body.value("collectionName", "");
  auto found = collections_.find(name);
  Collection* c = found == collections_.end() ? nullptr : &found->second;
  auto not_found = [&] { return Err(100, "collection not found[collection=" + name + "]"); };

  // "has" and "create" come before the missing-collection check, as they must work when `c` is
  // null. The operations below may use `c` freely.
  if (op == "collections/has") return Ok({{"has", c != nullptr}});
  if (op == "collections/create") {
    // An existing name is refused whatever its schema; the two are not compared.
    if (c) return Err(65535, "collection " + name + " already exists with a different schema");
    if (name.empty()) return Err(1100, "collection name is empty");
    auto built = BuildCollection(body.value("schema", json()));
    if (!built) return Err(1100, built.error().message());
    if (body.value("params", json::object()).value("shardsNum", 1) != 1) {
      return Err(1100, "this server runs one shard");
    }
    collections_[name] = std::move(*built);
    return Ok(json::object());
  }
  if (!c) return not_found();
  if (op == "collections/describe") {
    if (fail_describe_) return Err(65535, "describe failed");
    json fields = json::array();
    for (const json& f : c->fields) {
      json params = json::array();
      // A named copy, because items() only refers to the object and a temporary could be gone
      // while the loop runs.
      const json type_params = f.value("elementTypeParams", json::object());
      for (const auto& [k, v] : type_params.items()) {
        // Parameter values are reported as text: a `dim` of 4 comes back as {"key": "dim",
        // "value": "4"}.
        params.push_back({{"key", k}, {"value", v.is_string() ? v.get<std::string>() : v.dump()}});
      }
      fields.push_back({{"name", f["fieldName"]},
                        {"type", f["dataType"]},
                        {"primaryKey", f.value("isPrimary", false)},
                        {"params", params}});
    }
    return Ok({{"collectionName", name}, {"fields", fields}, {"shardsNum", 1}, {"autoId", false},
               {"enableDynamicField", false}});
  }
  if (op == "collections/drop") {
    // The erase leaves `c` dangling, so nothing may use it after this.
    collections_.erase(found);
    return Ok(json::object());
  }
  if (op == "collections/load") {
    c->loaded = true;
    return Ok(json::object());
  }
  if (op == "indexes/create") {
    if (fail_index_) return Err(65535, "index create failed");
    for (const json& p : body.value("indexParams", json::array())) {
      std::string field = p.value("fieldName", "");
      const json* def = FieldDef(c->fields, field);
      if (!def || (*def)["dataType"] != "FloatVector") return Err(1100, "cannot index field " + field);
      if (p.value("indexType", "") != "IVF_FLAT" || p.value("metricType", "") != "COSINE") {
        return Err(1100, "unexpected index type or metric");
      }
      c->indexes[field] = p.value("indexName", field);
    }
    return Ok(json::object());
  }
  if (op == "indexes/describe") {
    std::string index = body.value("indexName", "");
    // `indexes` maps a field to its index name, so finding an index by name needs a scan.
    for (const auto& [field, idx] : c->indexes) {
      if (idx != index) continue;
      // A failed state wins when both switches are set.
      std::string state = index_failed_ ? "Failed" : index_never_done_ ? "InProgress" : "Finished";
      return Ok(json::array({{{"indexName", idx}, {"fieldName", field}, {"indexState", state},
                              {"indexType", "IVF_FLAT"}, {"metricType", "COSINE"}}}));
    }
    return Err(700, "index not found[indexName=" + index + "]");
  }
  if (op == "entities/upsert") {
    const json& data = body.value("data", json::array());
    if (!data.is_array() || data.empty()) return Err(1100, "no data");
    // Rows are checked and collected here first and stored only when all have passed, so one bad
    // row leaves the collection as it was.
    std::vector<std::pair<std::string, json>> staged;
    // Copied on purpose: JSON fields sent as text are replaced by their parsed value below.
    for (json row : data) {
      if (!row.is_object()) return Err(1100, "row is not an object");
      for (const auto& [k, v] : row.items()) {
        if (!FieldDef(c->fields, k)) return Err(1100, "field " + k + " is not in the schema");
      }
      for (const json& f : c->fields) {
        std::string fname = f["fieldName"];
        std::string type = f["dataType"];
        if (!row.contains(fname)) return Err(1100, "missing field " + fname);
        json& v = row[fname];
        bool ok = true;
        if (type == "VarChar") {
          // The length is counted in bytes, so a character that takes three bytes in UTF-8 uses
          // three of `max_length`.
          ok = v.is_string() && static_cast<int64_t>(v.get<std::string>().size()) <= Param(f, "max_length");
          if (!ok) return Err(1100, "field " + fname + " is not a text or exceeds max length");
        } else if (type == "Int64") {
          ok = v.is_number_integer();
        } else if (type == "Float" || type == "Double") {
          ok = v.is_number();
        } else if (type == "Bool") {
          ok = v.is_boolean();
        } else if (type == "JSON") {
          if (v.is_string()) {
            auto inner = mavrel::json::Parse(v.get<std::string>());
            ok = inner.has_value();
            if (ok) v = *inner;
          }
        } else if (type == "FloatVector") {
          ok = v.is_array() && static_cast<int64_t>(v.size()) == Param(f, "dim") &&
               std::all_of(v.begin(), v.end(), [](const json& x) { return x.is_number(); });
        }
        if (!ok) return Err(1100, "invalid value of field " + fname);
      }
      // std::move is only a cast here. The row is emptied when the pair is built, after KeyText
      // has read the key from it.
      staged.emplace_back(KeyText(row[c->key_field], c->key_is_int), std::move(row));
    }
    json ids = json::array();
    for (auto& [k, r] : staged) {
      ids.push_back(r[c->key_field]);
      // If a batch repeats a key, the later row wins, while the count and ids in the answer
      // include both.
      c->rows[k] = std::move(r);
    }
    return Ok({{"upsertCount", staged.size()}, {"upsertIds", ids}});
  }
  if (op == "entities/delete") {
    // The filter text is a temporary that the parser only views. It lives to the end of this
    // statement, so building the parser and calling Parse must stay in one expression.
    auto f = FilterParser(body.value("filter", "")).Parse();
    if (!f) return Err(1100, f.error().message());
    // This also refuses an empty filter, which would match every row and clear the collection.
    if (f->op != "in" && f->op != "==") return Err(1100, "delete needs an in or == expression");
    for (auto it = c->rows.begin(); it != c->rows.end();) {
      it = Matches(*f, it->second) ? c->rows.erase(it) : std::next(it);
    }
    return Ok(json::object());
  }
  if (op != "entities/search" && op != "entities/query") return Err(404, "unknown call " + op);
  // Only search and query need a loaded collection; upsert and delete have returned by now.
  if (!c->loaded) return Err(101, "collection not loaded[collection=" + name + "]");
  auto f = FilterParser(body.value("filter", "")).Parse();
  if (!f) return Err(1100, f.error().message());
  std::vector<std::string> outputs;
  for (const json& o : body.value("outputFields", json::array())) outputs.push_back(o.get<std::string>());
  auto project = [&](const json& row) {
    json out = json::object();
    // The key is included even if not asked for. FieldDef cannot be null here, since
    // BuildCollection took key_field from these same fields.
    out[c->key_field] = OutValue(*FieldDef(c->fields, c->key_field), row[c->key_field], int64_ok,
                                 json_as_string_);
    for (const std::string& o : outputs) {
      const json* def = FieldDef(c->fields, o);
      if (def && row.contains(o)) out[o] = OutValue(*def, row[o], int64_ok, json_as_string_);
    }
    return out;
  };
  if (op == "entities/query") {
    // Handled before the limit rules, so a count works with an empty filter and covers all
    // matching rows.
    if (std::find(outputs.begin(), outputs.end(), "count(*)") != outputs.end()) {
      if (fail_count_) return Err(65535, "count failed");
      int64_t n = 0;
      for (const auto& [k, r] : c->rows) n += Matches(*f, r) ? 1 : 0;
      return Ok(json::array({{{"count(*)", n}}}));
    }
    int64_t limit = body.value("limit", int64_t{0});
    if (f->op.empty() && limit <= 0) return Err(1100, "empty expression should be used with limit");
    // A filtered query without a limit gets the maximum of 16384, and a larger one is cut to it.
    if (limit <= 0 || limit > 16384) limit = 16384;
    json page = json::array();
    for (const auto& [k, r] : c->rows) {
      if (static_cast<int64_t>(page.size()) >= limit) break;
      if (Matches(*f, r)) page.push_back(project(r));
    }
    // Reverses the finished page, so the same rows come back in another order: 1, 2, 3 as 3, 2, 1.
    // It shows whether a client relies on the order within a page.
    if (unordered_) std::reverse(page.begin(), page.end());
    return Ok(page);
  }
  // search
  std::string anns = body.value("annsField", "");
  const json* def = FieldDef(c->fields, anns);
  if (!def || (*def)["dataType"] != "FloatVector") return Err(1100, "annsField " + anns + " is not a vector field");
  const json& data = body.value("data", json::array());
  if (!data.is_array() || data.size() != 1 || !data[0].is_array()) return Err(1100, "one query vector expected");
  if (static_cast<int64_t>(data[0].size()) != Param(*def, "dim")) return Err(1100, "query vector has the wrong dim");
  std::vector<double> q;
  for (const json& x : data[0]) q.push_back(x.get<double>());
  int64_t limit = body.value("limit", int64_t{0});
  if (limit <= 0) return Err(1100, "limit must be > 0");
  // Pointers avoid copying rows that miss the limit. They stay valid because mu_ is held and rows
  // does not change during the search.
  std::vector<std::pair<double, const json*>> scored;
  for (const auto& [k, r] : c->rows) {
    if (Matches(*f, r)) scored.emplace_back(Cosine(r[anns], q), &r);
  }
  // Highest similarity first; the stable sort keeps equal scores in stored order, so results are
  // repeatable.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json hits = json::array();
  for (size_t i = 0; i < scored.size() && static_cast<int64_t>(i) < limit; ++i) {
    json h = project(*scored[i].second);
    // Set after project, so the score replaces an output field that is also called "distance".
    h["distance"] = scored[i].first;
    hits.push_back(std::move(h));
  }
  return Ok(hits);
}

}  // namespace mavrel::fakes
