/*
 * Speaks to a Milvus server through JSON POST requests under "/v2/vectordb/". OpenMilvusRESTClient
 * normalises the address, builds the HTTP client and hands both to a RESTClient. Every server
 * operation ends in PostText, which adds the credentials, sends the body and turns a transport
 * failure, a status other than 200, unparsable JSON or a non-zero "code" into an error, else
 * returns the "data" member. Small bodies are built as json values and marshalled by Post, while
 * Upsert and Search write their vectors as text straight into the body. Upsert uses a buffer kept
 * per thread, which PostText borrows and gives back.
 */
#include "src/memory/vectorstore/milvus_client.h"

#include <charconv>
#include <cmath>
#include <thread>

#include "src/base/http_client.h"
#include "src/base/json.h"

namespace mavrel::vectorstore {
namespace {

using nlohmann::json;

// Members of a server's answer, read without trusting their type: a member of another type
// reads as absent instead of throwing.
std::string AnswerText(const json& j, std::string_view key) {
  // The type is checked first because nlohmann's value getters throw on a mismatch. An empty
  // result therefore means absent, of another type, or really empty; callers that need to tell
  // these apart must look at the member themselves.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Only a JSON true counts: the string "true" or the number 1 reads as false.
bool AnswerFlag(const json& j, std::string_view key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// 64 MiB, handed to the HTTP client as its limit on a response body.
constexpr size_t kMaxResponseBytes = 64 << 20;

// Drops the answer's data and keeps the error, for operations where success is all the caller
// needs.
Status Void(const Result<json>& r) {
  if (!r) return Fail(r.error());
  return OK();
}

std::string Quote(std::string_view s) { return mavrel::json::Marshal(json(std::string(s))); }

// Appends `s` as a JSON string. Printable ASCII that needs no escape (most ids and names) goes
// as it is; anything else through the marshaller, whose escapes the server expects.
void AppendQuoted(std::string_view s, std::string* out) {
  // The loop only inspects and writes nothing until the whole text has passed, so the switch to
  // Quote never leaves half a string in `out`.
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      *out += Quote(s);
      return;
    }
  }
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

// The longest shortest form of a float32 ("-1.17549435e-38") with room to spare.
constexpr size_t kFloatTextBytes = 24;

// Writes the shortest text of `f` at `at`, which has kFloatTextBytes free; returns the end.
Result<char*> PutFloat(float f, char* at) {
  // JSON has no form for NaN or infinity, and to_chars would write "nan" or "inf" and spoil the
  // body, so such values are refused here for scalar and vector fields alike.
  if (!std::isfinite(f)) return Fail("milvus: a float value is not finite");
  // Without a precision, to_chars gives the shortest text that reads back as the same float: 0.1f
  // becomes "0.1" and 1.0f becomes "1". It writes no terminating null, so callers must use the
  // returned end.
  auto [end, ec] = std::to_chars(at, at + kFloatTextBytes, f);
  if (ec != std::errc()) return Fail("milvus: cannot format a float value");
  return end;
}

Status AppendFloat(float f, std::string* out) {
  char buf[kFloatTextBytes];
  MAVREL_ASSIGN_OR_RETURN(char* end, PutFloat(f, buf));
  out->append(buf, end);
  return OK();
}

// Vectors are most of an upsert body, so their texts are written straight into the body's own
// bytes rather than appended piece by piece.
Status AppendVector(const std::vector<float>& v, std::string* out) {
  const size_t start = out->size();
  // Room for the worst case: two brackets, and per element 24 bytes of text plus a comma, so 3
  // elements reserve 2 + 3 * 25 = 77 bytes. The resize must come before `at` is taken, since it
  // may move the buffer; nothing below grows it again.
  out->resize(start + 2 + v.size() * (kFloatTextBytes + 1));
  char* at = out->data() + start;
  *at++ = '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) *at++ = ',';
    auto end = PutFloat(v[i], at);
    if (!end) {
      // Cuts `out` back to its length on entry, so a failed call leaves no partial vector behind.
      out->resize(start);
      return Fail(end.error());
    }
    at = *end;
  }
  *at++ = ']';
  // Trims the unused room: {0.5, 1, -2} ends as the 10 bytes "[0.5,1,-2]".
  out->resize(static_cast<size_t>(at - out->data()));
  return OK();
}

// Upsert bodies run to tens of kilobytes a batch. Built in a fresh string each time, the freed
// body let the allocator hand the memory back to the system and fault it in again on the next
// batch, which cost more than writing the body. Each thread keeps its body buffer between calls
// instead, unless a call left it larger than this.
constexpr size_t kKeptBodyBytes = 4 << 20;

// The reference is to the calling thread's own string, so threads do not share a body, but one
// thread can build only one body in it at a time.
std::string& UpsertBodyBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// The address without "user:password@", which never goes into a request line or a log.
std::string StripUserInfo(std::string_view uri) {
  size_t scheme = uri.find("://");
  size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t host_end = uri.find_first_of("/?#", host_start);
  std::string_view authority = uri.substr(host_start, host_end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : host_end - host_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, host_start)) + std::string(uri.substr(host_start + at + 1));
}

// Turns an array of row objects into one column per member name, in the order in which the names
// are first met. An answer that is not an array gives no columns.
std::vector<MilvusResultColumn> RowsToColumns(const json& rows) {
  std::vector<MilvusResultColumn> cols;
  std::map<std::string, size_t> index;
  if (!rows.is_array()) return cols;
  for (size_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].is_object()) continue;
    for (const auto& [k, v] : rows[r].items()) {
      auto [it, inserted] = index.try_emplace(k, cols.size());
      // A name first seen in row `r` gets `r` nulls for the rows before it: for {"a":1} then
      // {"a":2,"b":3}, column "b" starts as [null] and becomes [null, 3].
      if (inserted) cols.push_back({k, std::vector<json>(r, json())});
      cols[it->second].values.push_back(v);
    }
    // Pads the columns that this row has no member for with a null.
    for (auto& c : cols) c.values.resize(r + 1);
  }
  return cols;
}

// The config and the base address are set at construction and only read afterwards; the HTTP
// client is owned here and shared by all the calls.
class RESTClient : public MilvusClient {
 public:
  RESTClient(MilvusConnectConfig config, std::string base, std::unique_ptr<HttpClient> http)
      : config_(std::move(config)), base_(std::move(base)), http_(std::move(http)) {}

  Status Close() override {
    http_->CloseIdleConnections();
    return OK();
  }

  Result<bool> HasCollection(const Context& ctx, const std::string& name) override {
    MAVREL_ASSIGN_OR_RETURN(json data, Post(ctx, "collections/has", Body(name)));
    return data.is_object() && AnswerFlag(data, "has");
  }

  Result<std::vector<MilvusFieldInfo>> DescribeCollection(const Context& ctx,
                                                          const std::string& name) override {
    MAVREL_ASSIGN_OR_RETURN(json data, Post(ctx, "collections/describe", Body(name)));
    std::vector<MilvusFieldInfo> out;
    // An answer without a field list is an error, not an empty schema, so a caller cannot mistake
    // it for a collection that has no fields.
    if (!data.is_object() || !data.contains("fields") || !data["fields"].is_array()) {
      return Fail("milvus describe " + name + ": answer without fields");
    }
    for (const json& f : data["fields"]) {
      if (!f.is_object()) continue;
      MilvusFieldInfo info{AnswerText(f, "name"), AnswerText(f, "type"), {}};
      for (const json& p : f.value("params", json::array())) {
        if (!p.is_object() || !p.contains("key")) continue;
        // Parameter values are brought to text whatever their JSON type: "768" and 768 both give
        // "768". An entry with a key but no value reads as "null".
        const json& v = p.value("value", json());
        info.params[AnswerText(p, "key")] = v.is_string() ? v.get<std::string>() : v.dump();
      }
      out.push_back(std::move(info));
    }
    return out;
  }

  Status CreateCollection(const Context& ctx, const std::string& name,
                          const std::vector<MilvusFieldSchema>& fields, int shards) override {
    json body = Body(name);
    json jf = json::array();
    for (const MilvusFieldSchema& f : fields) {
      json e = {{"fieldName", f.name}, {"dataType", f.data_type}, {"isPrimary", f.primary}};
      // Each type parameter goes only with its own type: "max_length" with VarChar, "dim" with
      // FloatVector.
      if (f.data_type == "VarChar") e["elementTypeParams"] = {{"max_length", f.max_length}};
      if (f.data_type == "FloatVector") e["elementTypeParams"] = {{"dim", f.dim}};
      jf.push_back(std::move(e));
    }
    // With autoID off, the writer must supply the primary key of every row; with dynamic fields
    // off, rows may carry only the fields declared here.
    body["schema"] = {{"autoID", false}, {"enableDynamicField", false}, {"fields", jf}};
    body["params"] = {{"shardsNum", shards}};
    return Void(Post(ctx, "collections/create", body));
  }

  Status DropCollection(const Context& ctx, const std::string& name) override {
    return Void(Post(ctx, "collections/drop", Body(name)));
  }

  Status LoadCollection(const Context& ctx, const std::string& name) override {
    return Void(Post(ctx, "collections/load", Body(name)));
  }

  // Returns only when the index is built, not when the server has accepted the request: after the
  // create call it polls the index state until it is finished or failed, the wait runs out or the
  // context ends. The index takes the field's name, which is also how the poll finds it.
  Status CreateIndex(const Context& ctx, const std::string& collection, const std::string& field,
                     int nlist) override {
    json body = Body(collection);
    body["indexParams"] = json::array({{{"fieldName", field},
                                        {"indexName", field},
                                        {"metricType", "COSINE"},
                                        {"indexType", "IVF_FLAT"},
                                        {"params", {{"nlist", nlist}}}}});
    MAVREL_RETURN_IF_ERROR(Void(Post(ctx, "indexes/create", body)));
    json describe = Body(collection);
    describe["indexName"] = field;
    auto deadline = std::chrono::steady_clock::now() + config_.index_wait;
    while (true) {
      MAVREL_ASSIGN_OR_RETURN(json data, Post(ctx, "indexes/describe", describe));
      // The description may come as an array, of which the first entry is read, or as a bare
      // object. Any other shape gives an empty state, which counts as still building.
      json first = data.is_array() && !data.empty() ? data[0] : data;
      std::string state = first.is_object() ? AnswerText(first, "indexState") : "";
      if (state == "Finished") return OK();
      if (state == "Failed") {
        return Fail(Errorf("milvus index on {}.{} failed: {}", collection, field,
                      AnswerText(first, "failReason")));
      }
      // Checked after the state, so even a zero `index_wait` looks at the index once before giving
      // up.
      if (std::chrono::steady_clock::now() >= deadline) {
        return Fail(Errorf("milvus index on {}.{} not built within {} s", collection, field,
                      std::chrono::duration_cast<std::chrono::seconds>(config_.index_wait).count()));
      }
      if (!ctx.WaitFor(config_.index_poll)) return Fail(ctx.Err().value_or(Error("milvus index wait cancelled")));
    }
  }

  Status Upsert(const Context& ctx, const std::string& collection, const std::string& partition,
                const std::vector<MilvusColumn>& columns) override {
    if (columns.empty()) return Fail("milvus upsert: no columns");
    size_t n = columns[0].size();
    // The loops below index every column by the same row number without further checks, so unequal
    // lengths have to be refused before anything is written.
    for (const MilvusColumn& c : columns) {
      if (c.size() != n) {
        return Fail(Errorf("milvus upsert: column {} has {} values, column {} has {}", c.name,
                      c.size(), columns[0].name, n));
      }
    }
    // Batches of vectors make bodies of many kilobytes: the member names are quoted once, and
    // the body is sized from the first row, so it is not copied as it grows.
    std::vector<std::string> keys;
    keys.reserve(columns.size());
    // Starts at 2 for the braces of a row object; each column then adds its quoted name with the
    // colon, a comma and a guess at its value.
    size_t row_bytes = 2;
    for (const MilvusColumn& c : columns) {
      keys.push_back(Quote(c.name) + ":");
      row_bytes += keys.back().size() + 1;
      switch (c.kind) {
        case MilvusColumn::Kind::kVarChar:
        case MilvusColumn::Kind::kJSON: row_bytes += n > 0 ? c.texts[0].size() + 8 : 0; break;
        // 12 bytes an element fits a text such as "-0.12345678" with its comma. This is an
        // estimate for the reserve below, not a limit.
        case MilvusColumn::Kind::kFloatVector: row_bytes += n > 0 ? 2 + 12 * c.vectors[0].size() : 0; break;
        default: row_bytes += 24; break;
      }
    }
    std::string& body = UpsertBodyBuffer();
    body.clear();
    body.reserve(64 + collection.size() + config_.db_name.size() + partition.size() + n * row_bytes);
    // The buffer is emptied however the call ends, and let go when it grew too large to keep.
    struct Release {
      std::string& body;
      ~Release() {
        body.clear();
        if (body.capacity() > kKeptBodyBytes) std::string().swap(body);
      }
    } release{body};
    body += "{\"collectionName\":" + Quote(collection);
    if (!config_.db_name.empty()) body += ",\"dbName\":" + Quote(config_.db_name);
    if (!partition.empty()) body += ",\"partitionName\":" + Quote(partition);
    body += ",\"data\":[";
    for (size_t r = 0; r < n; ++r) {
      if (r > 0) body.push_back(',');
      body.push_back('{');
      for (size_t i = 0; i < columns.size(); ++i) {
        const MilvusColumn& c = columns[i];
        if (i > 0) body.push_back(',');
        body += keys[i];
        switch (c.kind) {
          case MilvusColumn::Kind::kVarChar: AppendQuoted(c.texts[r], &body); break;
          case MilvusColumn::Kind::kInt64: body += std::to_string(c.ints[r]); break;
          case MilvusColumn::Kind::kFloat: MAVREL_RETURN_IF_ERROR(AppendFloat(c.floats[r], &body)); break;
          // The text is pasted in unquoted, so it must be valid JSON by itself or it would break
          // the whole body. An empty text stands for null.
          case MilvusColumn::Kind::kJSON:
            if (c.texts[r].empty()) {
              body += "null";
            } else if (!mavrel::json::Valid(c.texts[r])) {
              return Fail(Errorf("milvus upsert: field {} of row {} is not JSON", c.name, r));
            } else {
              body += c.texts[r];
            }
            break;
          case MilvusColumn::Kind::kFloatVector:
            MAVREL_RETURN_IF_ERROR(AppendVector(c.vectors[r], &body));
            break;
        }
      }
      body.push_back('}');
    }
    body += "]}";
    return Void(PostText(ctx, "entities/upsert", body));
  }

  Result<MilvusSearchResult> Search(const Context& ctx, const std::string& collection,
                                    const MilvusSearchRequest& req) override {
    json head = Body(collection);
    head["annsField"] = req.anns_field;
    head["limit"] = req.top_k;
    head["filter"] = req.filter;
    head["outputFields"] = req.output_fields;
    head["searchParams"] = {{"metricType", "COSINE"}, {"params", {{"nprobe", req.nprobe}}}};
    std::string body = mavrel::json::Marshal(head);
    // Takes off the closing '}' of the marshalled head so that "data" can be appended as one more
    // member; this relies on Marshal ending its text with that brace. "data" is a list of query
    // vectors, here holding one.
    body.pop_back();
    body += ",\"data\":[";
    MAVREL_RETURN_IF_ERROR(AppendVector(req.vector, &body));
    body += "]}";
    MAVREL_ASSIGN_OR_RETURN(json data, PostText(ctx, "entities/search", body));
    MilvusSearchResult out;
    if (!data.is_array()) return out;
    // Fields follow the order of `output_fields`. Each accepted hit then adds one id, one score
    // and one value per field, so index i means the same hit in all of them; missing members
    // become null, and a missing distance 0.
    for (const std::string& f : req.output_fields) out.fields.push_back({f, {}});
    for (const json& hit : data) {
      if (!hit.is_object()) continue;
      out.ids.push_back(hit.value(req.key_field, json()));
      const json& d = hit.value("distance", json());
      out.scores.push_back(d.is_number() ? d.get<float>() : 0.0f);
      for (MilvusResultColumn& c : out.fields) c.values.push_back(hit.value(c.name, json()));
    }
    // Drops a field that no hit carries, so that its column of nulls is not taken for stored
    // values. With no hits, every field goes.
    std::erase_if(out.fields, [&](const MilvusResultColumn& c) {
      for (const json& hit : data) {
        if (hit.is_object() && hit.contains(c.name)) return false;
      }
      return true;
    });
    return out;
  }

  Result<std::vector<MilvusResultColumn>> Query(const Context& ctx, const std::string& collection,
                                                const std::string& filter,
                                                const std::vector<std::string>& output_fields,
                                                int64_t limit) override {
    json body = Body(collection);
    body["filter"] = filter;
    body["outputFields"] = output_fields;
    // A limit of zero or less is left out of the request instead of being sent.
    if (limit > 0) body["limit"] = limit;
    // Strong consistency makes the query see writes completed before it; Search sends no level.
    body["consistencyLevel"] = "Strong";
    MAVREL_ASSIGN_OR_RETURN(json data, Post(ctx, "entities/query", body));
    return RowsToColumns(data);
  }

  Status Delete(const Context& ctx, const std::string& collection, const std::string& partition,
                const std::string& expr) override {
    json body = Body(collection);
    body["filter"] = expr;
    // Without a partition name the filter is not confined to one partition.
    if (!partition.empty()) body["partitionName"] = partition;
    return Void(Post(ctx, "entities/delete", body));
  }

 private:
  json Body(const std::string& collection) const {
    json body = {{"collectionName", collection}};
    // An empty database name is left out rather than sent as "".
    if (!config_.db_name.empty()) body["dbName"] = config_.db_name;
    return body;
  }

  Result<json> Post(const Context& ctx, const std::string& op, const json& body) {
    std::string text = mavrel::json::Marshal(body);
    return PostText(ctx, op, text);
  }

  // `body` is lent to the request and handed back with its bytes when the call returns.
  Result<json> PostText(const Context& ctx, const std::string& op, std::string& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = base_ + "/v2/vectordb/" + op;
    req.headers.Set("Content-Type", "application/json");
    // Asks the server to write Int64 values as JSON numbers instead of strings.
    req.headers.Set("Accept-Type-Allow-Int64", "true");
    // An API key takes precedence; user name and password are joined as "user:password" only when
    // there is no key, and with neither no Authorization header is sent.
    if (!config_.api_key.empty()) {
      req.headers.Set("Authorization", "Bearer " + config_.api_key);
    } else if (!config_.username.empty()) {
      req.headers.Set("Authorization", "Bearer " + config_.username + ":" + config_.password);
    }
    req.body = std::move(body);
    auto resp = http_->Do(ctx, req);
    // Taken back before any of the returns below, so a failed request also leaves Upsert's thread
    // buffer with its storage.
    body = std::move(req.body);
    if (!resp) return Fail(Wrapf(resp.error(), "milvus {}", op));
    if (resp->status != 200) {
      return Fail(Errorf("milvus {}: HTTP status {}: {}", op, resp->status, resp->body.substr(0, 200)));
    }
    auto parsed = mavrel::json::Parse(resp->body);
    if (!parsed) return Fail(Wrapf(parsed.error(), "milvus {}", op));
    if (!parsed->is_object()) return Fail(Errorf("milvus {}: answer is not an object", op));
    // Status 200 alone does not mean success, as the server reports its own errors in "code". A
    // missing code counts as 0; one that is not an integer is treated as an error.
    const json& code = parsed->value("code", json(0));
    if (!code.is_number_integer() || code.get<int64_t>() != 0) {
      std::string message = AnswerText(*parsed, "message");
      if (message.empty()) message = "error code " + code.dump();
      return Fail(Errorf("milvus {}: {}", op, message));
    }
    return parsed->value("data", json());
  }

  MilvusConnectConfig config_;
  std::string base_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace

// Counts only the list that `kind` selects; values put in the other lists are ignored.
size_t MilvusColumn::size() const {
  switch (kind) {
    case Kind::kVarChar:
    case Kind::kJSON: return texts.size();
    case Kind::kInt64: return ints.size();
    case Kind::kFloat: return floats.size();
    case Kind::kFloatVector: return vectors.size();
  }
  return 0;
}

std::string RedactMilvusURI(std::string_view uri) { return StripUserInfo(uri); }

Result<std::unique_ptr<MilvusClient>> OpenMilvusRESTClient(const Context& ctx,
                                                           const MilvusConnectConfig& config) {
  if (ctx.Done()) return Fail(*ctx.Err());
  // Credentials written into the URI are dropped, not used: only the config's key or user name and
  // password authenticate.
  std::string base = StripUserInfo(config.uri);
  if (base.find("://") == std::string::npos) base = (config.tls ? "https://" : "http://") + base;
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return Fail(Errorf("milvus uri {}: scheme must be http or https", base));
  }
  while (base.ends_with('/')) base.pop_back();
  // Trailing slashes are gone by now, because PostText joins the base with a path that begins with
  // one.
  HttpClientOptions opts;
  opts.connect_timeout = config.connect_timeout;
  opts.first_byte_timeout = config.first_byte_timeout;
  opts.read_idle_timeout = config.read_idle_timeout;
  opts.redirect_limit = 0;
  opts.max_body_bytes = kMaxResponseBytes;
  MAVREL_ASSIGN_OR_RETURN(auto http, HttpClient::New(opts));
  return std::unique_ptr<MilvusClient>(new RESTClient(config, std::move(base), std::move(http)));
}

}  // namespace mavrel::vectorstore
