/*
 * Converts episodic memories, cognition nodes and edges to JSON payloads and back, and lays
 * finished payloads out as rows and server columns. On the way out, a payload function builds the
 * text, MemoryPayloadRow gives it a key and a stamp, and MemoryRecordColumns turns the rows into
 * parallel columns. On the way back, UnwrapJSONPayload strips the server's wrapping and a Decode
 * function reads the members through a PayloadReader, which remembers the first error. The member
 * names in each payload function and its Decode partner must stay in step, because a renamed
 * member would read back as missing, not as an error.
 */
#include "src/memory/vectorstore/milvus_records.h"

#include <cctype>
#include <chrono>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/uuid.h"

namespace mavrel::vectorstore {
namespace {

using ojson = nlohmann::ordered_json;

constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

// Text that does not parse as a UUID is passed through unchanged, so encoding has no failure path;
// a bad "id" is only refused when the payload is decoded.
std::string Canonical(std::string_view id) {
  Result<std::string> parsed = ParseUUID(id);
  return parsed ? *parsed : std::string(id);
}

std::string TimeText(models::Time t) {
  // The unset time has no place on the clock's range; it is written as the calendar's first
  // instant, as the records of other writers carry it.
  if (t == models::Time{}) return kZeroTime;
  return gofmt::FormatRFC3339Nano(t);
}

// An empty optional writes no member at all, not a null. OptText turns the missing member back
// into nullopt, so null and "" stay distinct over a round trip.
void PutOptional(ojson& out, const char* key, const std::optional<std::string>& v, bool uuid = false) {
  if (v) out[key] = uuid ? Canonical(*v) : *v;
}

// Reads the members of a payload object, failing on the first member of the wrong type.
class PayloadReader {
 public:
  // Holds a reference, not a copy: the JSON object must outlive the reader. The Decode functions
  // declare `obj` before `in` for this reason.
  explicit PayloadReader(const nlohmann::json& obj) : obj_(obj) {}

  // The accessors return placeholder values after an error and carry on, so a caller must check
  // this once after its last read and before it uses the record.
  const std::optional<Error>& error() const { return err_; }

  std::string Text(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return "";
    // The comma expression records the error first and then yields the placeholder that is
    // returned; the other accessors use the same form.
    if (!it->is_string()) return Bad(key), "";
    return it->get<std::string>();
  }
  // Unlike Text, keeps a missing or null member apart from an empty string: the first gives
  // nullopt, the second "".
  std::optional<std::string> OptText(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return Bad(key), std::nullopt;
    return it->get<std::string>();
  }
  double Number(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return 0;
    if (!it->is_number()) return Bad(key), 0;
    return it->get<double>();
  }
  int64_t Integer(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return 0;
    // Stricter than Number: a value held as floating point, such as 3.5, is refused instead of
    // being cut to 3, while Number accepts integers as well.
    if (!it->is_number_integer()) return Bad(key), 0;
    return it->get<int64_t>();
  }
  bool Bool(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return false;
    if (!it->is_boolean()) return Bad(key), false;
    return it->get<bool>();
  }
  models::Time Time(const char* key) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return {};
    if (!it->is_string()) return Bad(key), models::Time{};
    const std::string& s = it->get_ref<const std::string&>();
    // Undoes TimeText's text for the unset time before the parser sees it. Matching only the
    // prefix means that a fraction or another zone suffix on that same second also reads as unset.
    if (s.starts_with("0001-01-01T00:00:00")) return {};
    auto t = gofmt::ParseRFC3339(s);
    if (!t) return Bad(key), models::Time{};
    return *t;
  }
  // The canonical id; fails when it is missing, no UUID or the nil UUID.
  std::string ID(const char* key) {
    std::string raw = Text(key);
    Result<std::string> id = ParseUUID(raw);
    // A missing member arrives here as "" and fails the parse. When Text has already recorded a
    // wrong type, the guard below keeps that more exact message.
    if (!id || *id == kNilUUID) {
      if (!err_) err_ = Error(std::string("payload has no usable ") + key);
      return "";
    }
    return *id;
  }

 private:
  void Bad(const char* key) {
    // Only the first error is kept, so the message names the earliest bad member in reading order.
    if (!err_) err_ = Error(std::string("payload member ") + key + " has the wrong type");
  }
  const nlohmann::json& obj_;
  std::optional<Error> err_;
};

// Valid JSON is not enough: an array such as [1] parses but is refused here, since PayloadReader
// looks members up by name.
Result<nlohmann::json> PayloadObject(std::string_view payload) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json j, mavrel::json::Parse(payload));
  if (!j.is_object()) return Fail("payload is not a JSON object");
  return j;
}

}  // namespace

std::string EpisodicPayload(const models::EpisodicMemoryRecord& r) {
  // An ordered_json keeps members in insertion order, so the order of the assignments below is the
  // order in the stored text. A plain nlohmann::json would sort them by name.
  ojson out = ojson::object();
  out["id"] = Canonical(r.id);
  out["content"] = r.content;
  PutOptional(out, "user_id", r.user_id);
  PutOptional(out, "user_name", r.user_name);
  out["importance_score"] = r.importance_score;
  out["access_count"] = r.access_count;
  out["vector_synced"] = r.vector_synced;
  PutOptional(out, "source_chain_id", r.source_chain_id, true);
  PutOptional(out, "category", r.category);
  out["event_time"] = TimeText(r.event_time);
  out["created_at"] = TimeText(r.created_at);
  out["updated_at"] = TimeText(r.updated_at);
  return mavrel::json::Marshal(out);
}

std::string CognitiveNodePayload(const models::CognitiveNode& n) {
  ojson out = ojson::object();
  out["id"] = Canonical(n.id);
  out["node_type"] = n.node_type;
  out["title"] = n.title;
  out["content"] = n.content;
  out["strength"] = n.strength;
  out["confidence"] = n.confidence;
  out["success_count"] = n.success_count;
  out["failure_count"] = n.failure_count;
  out["vector_synced"] = n.vector_synced;
  PutOptional(out, "source_chain_id", n.source_chain_id, true);
  out["created_at"] = TimeText(n.created_at);
  out["updated_at"] = TimeText(n.updated_at);
  return mavrel::json::Marshal(out);
}

std::string CognitiveEdgePayload(const models::CognitiveEdge& e) {
  ojson out = ojson::object();
  out["id"] = Canonical(e.id);
  out["source_id"] = Canonical(e.source_id);
  out["target_id"] = Canonical(e.target_id);
  out["relation"] = e.relation;
  out["weight"] = e.weight;
  out["milvus_synced"] = e.milvus_synced;
  out["created_at"] = TimeText(e.created_at);
  return mavrel::json::Marshal(out);
}

Result<models::EpisodicMemoryRecord> DecodeEpisodicPayload(std::string_view payload) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json obj, PayloadObject(payload));
  PayloadReader in(obj);
  models::EpisodicMemoryRecord r;
  r.id = in.ID("id");
  r.content = in.Text("content");
  r.user_id = in.OptText("user_id");
  r.user_name = in.OptText("user_name");
  r.importance_score = in.Number("importance_score");
  r.access_count = in.Integer("access_count");
  r.vector_synced = in.Bool("vector_synced");
  r.source_chain_id = in.OptText("source_chain_id");
  r.category = in.OptText("category");
  r.event_time = in.Time("event_time");
  r.created_at = in.Time("created_at");
  r.updated_at = in.Time("updated_at");
  // Without this check a record holding placeholders for its bad members would be returned as if
  // it had been read in full.
  if (in.error()) return Fail(*in.error());
  return r;
}

Result<models::CognitiveNode> DecodeCognitiveNodePayload(std::string_view payload) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json obj, PayloadObject(payload));
  PayloadReader in(obj);
  models::CognitiveNode n;
  n.id = in.ID("id");
  n.node_type = in.Text("node_type");
  n.title = in.Text("title");
  n.content = in.Text("content");
  n.strength = in.Number("strength");
  n.confidence = in.Number("confidence");
  n.success_count = in.Integer("success_count");
  n.failure_count = in.Integer("failure_count");
  n.vector_synced = in.Bool("vector_synced");
  n.source_chain_id = in.OptText("source_chain_id");
  n.created_at = in.Time("created_at");
  n.updated_at = in.Time("updated_at");
  if (in.error()) return Fail(*in.error());
  return n;
}

Result<models::CognitiveEdge> DecodeCognitiveEdgePayload(std::string_view payload) {
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json obj, PayloadObject(payload));
  PayloadReader in(obj);
  models::CognitiveEdge e;
  e.id = in.ID("id");
  // Only the edge's own id goes through ID. Its two ends are read as plain text, so a missing end
  // becomes "" and does not fail the decode.
  e.source_id = in.Text("source_id");
  e.target_id = in.Text("target_id");
  e.relation = in.Text("relation");
  e.weight = in.Number("weight");
  e.milvus_synced = in.Bool("milvus_synced");
  e.created_at = in.Time("created_at");
  if (in.error()) return Fail(*in.error());
  return e;
}

MemoryRecordRow MemoryPayloadRow(std::string_view record_type, std::string_view id,
                                 models::Time stamp, std::string payload) {
  // Unset is the same value that TimeText tests for, so a row without a usable time sorts by the
  // moment it was copied.
  if (stamp == models::Time{}) stamp = std::chrono::system_clock::now();
  MemoryRecordRow row;
  // Because the id is canonical, differently written forms of one UUID lead to the same key. For
  // type "episodic" the key is "episodic:" followed by the 36-character id.
  row.record_key = std::string(record_type) + ":" + Canonical(id);
  row.record_type = std::string(record_type);
  row.payload = std::move(payload);
  row.updated_timestamp =
      std::chrono::duration_cast<std::chrono::nanoseconds>(stamp.time_since_epoch()).count();
  return row;
}

std::vector<MilvusColumn> MemoryRecordColumns(const std::vector<MemoryRecordRow>& rows) {
  MilvusColumn key{.name = "record_key", .kind = MilvusColumn::Kind::kVarChar};
  MilvusColumn type{.name = "record_type", .kind = MilvusColumn::Kind::kVarChar};
  MilvusColumn payload{.name = "payload", .kind = MilvusColumn::Kind::kJSON};
  MilvusColumn stamp{.name = "updated_timestamp", .kind = MilvusColumn::Kind::kInt64};
  MilvusColumn vec{.name = "payload_vector", .kind = MilvusColumn::Kind::kFloatVector, .dim = 2};
  // Each row adds exactly one value to every column, so index i means the same row in all five. A
  // new column must keep this up for each row.
  for (const MemoryRecordRow& r : rows) {
    key.texts.push_back(r.record_key);
    type.texts.push_back(r.record_type);
    payload.texts.push_back(r.payload);
    stamp.ints.push_back(r.updated_timestamp);
    // The length must agree with `.dim = 2` above and with the size of "payload_vector" in the
    // collection's schema.
    vec.vectors.push_back({1.0F, 0.0F});
  }
  return {std::move(key), std::move(type), std::move(payload), std::move(stamp), std::move(vec)};
}

std::string UnwrapJSONPayload(std::string_view bytes) {
  while (!bytes.empty() && std::isspace(static_cast<unsigned char>(bytes.front()))) bytes.remove_prefix(1);
  while (!bytes.empty() && std::isspace(static_cast<unsigned char>(bytes.back()))) bytes.remove_suffix(1);
  // Handles a document that was encoded a second time as a string: "{\"a\":1}" with its outer
  // quotes becomes {"a":1}. If the text does not parse as a string, the trimmed bytes are returned
  // and the later decode reports the problem.
  if (bytes.starts_with('"')) {
    auto decoded = mavrel::json::Parse(bytes);
    if (decoded && decoded->is_string()) return decoded->get<std::string>();
  }
  return std::string(bytes);
}

}  // namespace mavrel::vectorstore
