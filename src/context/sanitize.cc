/*
 * Reduces node content to a smaller JSON value or text by keeping chosen keys, clipping strings
 * and cutting lists and nesting. SanitizePayload picks the reducer by node type and passes other
 * types through unchanged; NodeText builds on it with the default limits and turns the result into
 * text. The reducers share two clippers, one keeping the head and one keeping head and tail, and
 * SummarizeJSON for values of unknown shape. Lengths are counted in runes, not bytes. The
 * functions keep no state between calls and return new values, leaving their input as it was.
 */
#include "src/context/sanitize.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/markup.h"
#include "src/base/utf8.h"

namespace mavrel::context {
namespace {

using nlohmann::json;

// Both clippers raise a smaller limit to this, so a limit of 0 or below still leaves up to 32
// runes.
constexpr int kMinClip = 32;

// Null counts as not set here, while HasMember counts it as present; the choice between the two
// decides whether a null reaches the output.
bool IsSet(const json& obj, std::string_view key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

bool HasMember(const json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

// The value under `key`, or null when absent.
const json& MemberOrNull(const json& obj, std::string_view key) {
  // Static so that the returned reference stays valid after the call. Otherwise the reference
  // points into `obj`, which must outlive its use.
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// One element per code point, so the clippers can cut at an index without splitting a UTF-8
// sequence.
std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8::Decoded d = utf8::DecodeRune(s);
    out.push_back(d.rune);
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

std::string Encode(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) utf8::AppendRune(r, &out);
  return out;
}

// Values are copied whole, with no clipping, and a missing or null key leaves no trace in `to`.
void CopySet(const json& from, json& to, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (IsSet(from, k)) to[std::string(k)] = from.at(std::string(k));
  }
}

json StringArray(const std::vector<std::string>& items) {
  json arr = json::array();
  for (const auto& s : items) arr.push_back(s);
  return arr;
}

// Writes nested values in the style of Go's default print form, with strings unquoted:
// {"a":[1,"x"]} becomes map[a:[1 x]]. ToString handles a top-level null itself, so through it
// <nil> shows up only for nested nulls.
void AppendDefaultForm(std::string* out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out->append("<nil>");
      return;
    case json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return;
    case json::value_t::string:
      out->append(v.get_ref<const std::string&>());
      return;
    case json::value_t::number_integer:
      // Decoded contents carry every number as a 64-bit float.
      gofmt::AppendFloat(out, static_cast<double>(v.get<int64_t>()), 'g', -1);
      return;
    case json::value_t::number_unsigned:
      gofmt::AppendFloat(out, static_cast<double>(v.get<uint64_t>()), 'g', -1);
      return;
    case json::value_t::number_float:
      gofmt::AppendFloat(out, v.get<double>(), 'g', -1);
      return;
    case json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(' ');
        first = false;
        AppendDefaultForm(out, e);
      }
      out->push_back(']');
      return;
    }
    case json::value_t::object: {
      out->append("map[");
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(k);
        out->push_back(':');
        AppendDefaultForm(out, e);
      }
      out->push_back(']');
      return;
    }
    case json::value_t::binary:
      out->append("[]");
      return;
  }
}

// Entries of at most `max` object elements of `array`, each reduced to `keys` (null when
// missing); null when the array holds no object.
json CompactObjects(const json& array, size_t max,
                    const std::function<json(const json&)>& compact) {
  json out = json::array();
  for (const auto& e : array) {
    if (out.size() >= max) break;
    // Skipped elements do not use up `max`, which counts the objects kept.
    if (!e.is_object()) continue;
    out.push_back(compact(e));
  }
  if (out.empty()) return nullptr;
  return out;
}

// Unlike CopySet, this gives the result each asked key, with null for a missing one, so the
// entries of a list all have the same shape.
json PickKeys(const json& obj, std::initializer_list<std::string_view> keys) {
  json out = json::object();
  for (std::string_view k : keys) out[std::string(k)] = MemberOrNull(obj, k);
  return out;
}

}  // namespace

std::string ClipText(std::string_view s, int limit) {
  s = utf8::TrimSpace(s);
  const size_t n = static_cast<size_t>(std::max(limit, kMinClip));
  if (utf8::RuneCount(s) <= n) return std::string(s);
  std::u32string runes = Runes(s);
  // One rune is held back for the ellipsis, so the result stays within n: 50 runes at limit 40
  // become 39 and the mark.
  runes.resize(n - 1);
  // Drops white space left at the cut so the ellipsis follows text directly; the result may then
  // be shorter than n.
  while (!runes.empty()) {
    char32_t r = runes.back();
    if (r != U' ' && r != U'\t' && r != U'\r' && r != U'\n') break;
    runes.pop_back();
  }
  std::string out = Encode(runes);
  out.append("…");
  return out;
}

// Keeps the start and the end of a long text with a marker between them that tells how many runes
// were left out. `tail_share` is the part of the kept runes given to the end, held within 0 and 1.
std::string ClipTextHeadTail(std::string_view s, int limit, double tail_share) {
  s = utf8::TrimSpace(s);
  const int64_t n = std::max(limit, kMinClip);
  const int64_t c = static_cast<int64_t>(utf8::RuneCount(s));
  if (c <= n) return std::string(s);
  double r = tail_share;
  if (!(r >= 0)) r = 0;  // also NaN
  if (r > 1) r = 1;
  // The marker's length is measured with the full count c. The number finally printed, c - k, is
  // smaller and so has no more digits, which keeps the result within n.
  const int64_t m =
      static_cast<int64_t>(utf8::RuneCount(fmt::format(fmt::runtime(kHeadTailMarkerFormat), c)));
  const int64_t k = n - m;
  // The marker alone would fill the limit, so only the head is kept, with an ellipsis.
  if (k <= 0) return ClipText(s, limit);
  // Rounds to the nearest rune. If the marker took 20 of 100 runes, k would be 80, and a share of
  // 0.4 would give a tail of 32 and a head of 48; a text of 500 runes would then report 420 left
  // out.
  const int64_t tail = std::min<int64_t>(k, static_cast<int64_t>(static_cast<double>(k) * r + 0.5));
  const int64_t head = k - tail;
  std::u32string runes = Runes(s);
  std::u32string_view view(runes);
  std::string out = Encode(view.substr(0, static_cast<size_t>(head)));
  out.append(fmt::format(fmt::runtime(kHeadTailMarkerFormat), c - k));
  // Head and tail cannot overlap, since together they are k, which is less than c. A tail of 0
  // starts at the very end, which substr accepts and answers with nothing. The offset relies on
  // Runes yielding as many runes as RuneCount counted.
  out.append(Encode(view.substr(static_cast<size_t>(c - tail))));
  return out;
}

void AppendEscapedXML(std::string* out, std::string_view s) {
  AppendEscapedMarkup(*out, s, MarkupQuotes::kNone);
}

std::string EscapeXML(std::string_view s) { return EscapeMarkup(s, MarkupQuotes::kNone); }

// Differs from EscapeXML in asking for double quotes to be escaped too, as a value placed between
// double quotes needs.
std::string EscapeXMLAttr(std::string_view s) { return EscapeMarkup(s, MarkupQuotes::kDouble); }

std::string JSONString(const nlohmann::json& value) {
  try {
    return mavrel::json::Marshal(value);
  } catch (...) {
    // A value that cannot be marshalled still gives callers parseable JSON, at the price of its
    // content.
    return "{}";
  }
}

std::string ToString(const nlohmann::json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  AppendDefaultForm(&out, value);
  return out;
}

// The first key that is not null wins even when its string is empty; NodeText, in contrast, moves
// on past empty strings.
std::string FirstString(const nlohmann::json& object,
                        std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (IsSet(object, k)) return ToString(object.at(std::string(k)));
  }
  return "";
}

std::vector<std::string> StringifyList(const nlohmann::json& array, size_t max) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  // A null element becomes an empty string and still takes one of the `max` places.
  for (size_t i = 0; i < array.size() && i < max; ++i) out.push_back(ToString(array[i]));
  return out;
}

std::vector<std::string> ClipAnyStringList(const nlohmann::json& array, size_t max, int limit) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (size_t i = 0; i < array.size() && i < max; ++i) {
    out.push_back(ClipText(ToString(array[i]), limit));
  }
  return out;
}

// Each object or array entered costs one level of `depth`, and `width` limits the entries of each
// one separately. At depth 1, {"a":1,"b":{"c":2}} becomes {"a":1,"b":"<trimmed>"}.
nlohmann::json SummarizeJSON(const nlohmann::json& value, int width, int depth, int text_limit) {
  if (value.is_null() || value.is_boolean() || value.is_number()) return value;
  if (value.is_string()) return ClipText(value.get_ref<const std::string&>(), text_limit);
  // Tested after the scalars and strings, so those still show at depth 0 and only containers are
  // replaced.
  if (depth <= 0) return "<trimmed>";
  // A negative width has to become 0 before the cast, or it would turn into a huge size and lift
  // the limit.
  const size_t w = static_cast<size_t>(std::max(width, 0));
  if (value.is_object()) {
    json out = json::object();
    size_t i = 0;
    // Members come in key order, so the names decide which survive the cut, not the order they
    // were added in.
    for (const auto& [k, v] : value.items()) {
      if (i++ >= w) break;
      out[k] = SummarizeJSON(v, width, depth - 1, text_limit);
    }
    // The mark comes on top of the width: ten members at width 8 give eight and this one.
    if (value.size() > w) out["_truncated"] = true;
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (size_t i = 0; i < value.size() && i < w; ++i) {
      out.push_back(SummarizeJSON(value[i], width, depth - 1, text_limit));
    }
    if (value.size() > w) out.push_back("<truncated>");
    return out;
  }
  // Only binary and discarded values get this far.
  return ClipText(ToString(value), text_limit);
}

nlohmann::json CompactSenderProfile(const nlohmann::json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (std::string_view k :
         {"name", "sender_name", "user_name", "en_name", "email", "employee_no", "user_id",
          "open_id", "union_id", "platform_user_id", "department", "department_ids",
          "tenant_key"}) {
      if (IsSet(value, k)) out[std::string(k)] = SummarizeJSON(value.at(std::string(k)), 8, 1, 120);
    }
    if (!out.empty()) return out;
  }
  // Reached when the value is no object or has none of the known keys set, so an unfamiliar
  // profile still shows something. The object itself uses up the one level here, so a list inside
  // it becomes "<trimmed>", whereas a known key's list above keeps up to eight items.
  return SummarizeJSON(value, 8, 1, 120);
}

nlohmann::json SanitizePerceptionPayload(const nlohmann::json& content, int perception_limit) {
  json out = json::object();
  CopySet(content, out,
          {"source", "type", "user_id", "user_name", "sender_name", "platform", "sender",
           "platform_user_id", "chat_id", "platform_chat_id", "message_uid", "message_type",
           "reply_to", "timestamp", "file_path", "content_file_path", "content_saved",
           "content_total_chars"});
  if (IsSet(content, "sender_profile")) {
    out["sender_profile"] = CompactSenderProfile(content.at("sender_profile"));
  }
  // The presence of `content` decides, even when it is null: {"content":null,"text":"hi"} does not
  // fall back to `text`. Either source ends up under "content".
  const json& text = HasMember(content, "content") ? MemberOrNull(content, "content") : MemberOrNull(content, "text");
  if (!text.is_null()) {
    out["content"] = ClipTextHeadTail(ToString(text), perception_limit, 0.4);
  }
  for (std::string_view k : {"content_parts", "content_metadata", "chat_context"}) {
    if (IsSet(content, k)) out[std::string(k)] = SummarizeJSON(content.at(std::string(k)), 8, 2, 120);
  }
  const json& raw = MemberOrNull(content, "raw_data");
  if (!raw.is_object()) return out;
  std::string source = utf8::ToLower(utf8::TrimSpace(ToString(MemberOrNull(content, "source"))));
  // Sources with this prefix, whatever their case, keep raw_data whole, with none of the limits
  // below.
  if (source.starts_with("telegram")) {
    out["raw_data"] = raw;
    return out;
  }
  json compact = json::object();
  for (std::string_view k :
       {"message_uid", "reply_to", "platform_chat_id", "platform_user_id", "chat_context",
        "sender_name", "downloaded_files", "download_dir", "media_url", "file_name", "file_id",
        "file_size", "duration"}) {
    // HasMember lets a null through, so a known key sent as null stays visible in the compact
    // form.
    if (HasMember(raw, k)) compact[std::string(k)] = SummarizeJSON(raw.at(std::string(k)), 8, 2, 120);
  }
  if (IsSet(raw, "sender_profile")) {
    compact["sender_profile"] = CompactSenderProfile(raw.at("sender_profile"));
  }
  // With no known key found, raw_data is left out rather than shown as an empty object.
  if (!compact.empty()) out["raw_data"] = std::move(compact);
  return out;
}

nlohmann::json SanitizeTransmissionPayload(const nlohmann::json& content) {
  json out = json::object();
  CopySet(content, out,
          {"target", "source", "user_id", "user_name", "platform", "platform_user_id", "chat_id",
           "platform_chat_id"});
  if (IsSet(content, "content")) out["content"] = ClipText(ToString(content.at("content")), 1200);
  return out;
}

nlohmann::json SanitizeToolResultPayload(const nlohmann::json& content, int tool_result_limit,
                                         int tool_error_limit) {
  json out = json::object();
  CopySet(content, out, {"call_id", "tool_name", "parallel_group", "success"});
  // Same rule as for perceptions: `output` is read only when the key `result` is absent.
  const json& result = HasMember(content, "result") ? MemberOrNull(content, "result") : MemberOrNull(content, "output");
  if (!result.is_null()) {
    out["result"] = ClipTextHeadTail(ToString(result), tool_result_limit, 0.4);
  }
  if (IsSet(content, "error")) {
    // Errors give 0.6 of the kept runes to the end, where results give 0.4.
    out["error"] = ClipTextHeadTail(ToString(content.at("error")), tool_error_limit, 0.6);
  }
  const json& ids = MemberOrNull(content, "knowledge_node_ids");
  if (ids.is_array()) out["knowledge_node_ids"] = StringArray(StringifyList(ids, 12));
  const json& data = MemberOrNull(content, "data");
  if (data.is_null()) return out;
  if (data.is_object()) {
    // Recall results have a known shape and keep it under "data"; other objects get a generic
    // summary under "data_summary", so the key tells which form a reader has.
    if (ToString(MemberOrNull(content, "tool_name")) == "recall_memory") {
      out["data"] = CompactRecallData(data);
    } else {
      out["data_summary"] = SummarizeJSON(data, 8, 3, 200);
    }
  } else {
    out["data_summary"] = ClipText(ToString(data), 200);
  }
  return out;
}

nlohmann::json CompactRecallData(const nlohmann::json& data) {
  json out = json::object();
  for (std::string_view k : {"mode", "scope", "query", "target_user", "result_mode"}) {
    // Copied as they are, nulls included, without clipping.
    if (HasMember(data, k)) out[std::string(k)] = data.at(std::string(k));
  }
  if (HasMember(data, "time_range")) {
    out["time_range"] = SummarizeJSON(data.at("time_range"), 4, 2, 200);
  }
  for (std::string_view k : {"memory_ids", "node_ids"}) {
    const json& v = MemberOrNull(data, k);
    if (v.is_array()) out[std::string(k)] = StringArray(StringifyList(v, 12));
  }
  for (std::string_view k : {"episodic", "social"}) {
    const json& v = MemberOrNull(data, k);
    if (!v.is_array()) continue;
    // An array holding no object gives null under its key, while a value that is no array leaves
    // the key out. Fields of an entry that are not picked are dropped.
    out[std::string(k)] = CompactObjects(v, 8, [](const json& e) {
      return PickKeys(e, {"memory_id", "user_name", "event_time", "created_at", "score",
                          "similarity"});
    });
  }
  if (MemberOrNull(data, "cognition").is_object()) {
    out["cognition"] = CompactCognitionRecall(data.at("cognition"));
  }
  if (MemberOrNull(data, "summary").is_object()) out["summary"] = CompactRecallSummary(data.at("summary"));
  return out;
}

nlohmann::json CompactCognitionRecall(const nlohmann::json& cognition) {
  json out = json::object();
  const json& ids = MemberOrNull(cognition, "node_ids");
  if (ids.is_array()) out["node_ids"] = StringArray(StringifyList(ids, 12));
  const json& nodes = MemberOrNull(cognition, "nodes");
  if (nodes.is_array()) {
    out["nodes"] = CompactObjects(nodes, 8, [](const json& e) {
      json n = json::object();
      // Falls back to `id` when node_id is missing or null, and is null when neither is there.
      n["node_id"] = IsSet(e, "node_id") ? e.at("node_id") : MemberOrNull(e, "id");
      n["node_type"] = MemberOrNull(e, "node_type");
      // Going through ToString makes a missing title an empty string, not null like the fields
      // around it.
      n["title"] = ClipText(ToString(MemberOrNull(e, "title")), 200);
      n["confidence_score"] = MemberOrNull(e, "confidence_score");
      n["event_time"] = MemberOrNull(e, "event_time");
      return n;
    });
  }
  const json& edges = MemberOrNull(cognition, "edges");
  if (edges.is_array()) {
    out["edges"] = CompactObjects(edges, 8, [](const json& e) {
      return PickKeys(e, {"source_node_id", "target_node_id", "relation_name"});
    });
  }
  const json& seeds = MemberOrNull(cognition, "seed_scores");
  if (seeds.is_object()) {
    json s = json::object();
    for (const auto& [k, v] : seeds.items()) {
      // Counts the entries kept, so values that are no objects do not use up the eight places.
      if (s.size() >= 8) break;
      if (!v.is_object()) continue;
      s[k] = PickKeys(v, {"score", "similarity", "confidence_score"});
    }
    out["seed_scores"] = std::move(s);
  }
  const json& truncated = MemberOrNull(cognition, "truncated");
  if (truncated.is_object()) out["truncated"] = SummarizeJSON(truncated, 6, 2, 64);
  return out;
}

// The three keys are present whatever the input holds: missing parts become an empty string or an
// empty array, so a reader need not test for them.
nlohmann::json CompactRecallSummary(const nlohmann::json& summary) {
  json out = json::object();
  out["memory"] = ClipText(ToString(MemberOrNull(summary, "memory")), 3000);
  for (std::string_view k : {"insights", "followups"}) {
    const json& v = MemberOrNull(summary, k);
    out[std::string(k)] = v.is_array() ? StringArray(ClipAnyStringList(v, 8, 200)) : json::array();
  }
  return out;
}

nlohmann::json SanitizePayload(std::string_view node_type, const nlohmann::json& content,
                               int tool_result_limit, int tool_error_limit, int perception_limit) {
  if (node_type == "perception") return SanitizePerceptionPayload(content, perception_limit);
  if (node_type == "tool_result") {
    return SanitizeToolResultPayload(content, tool_result_limit, tool_error_limit);
  }
  if (node_type == "transmission") return SanitizeTransmissionPayload(content);
  // Node types without a reducer come back whole, and the limits passed in have no effect on them.
  return content;
}

std::string NodeText(std::string_view node_type, const nlohmann::json& content) {
  if (content.is_null()) return "";
  if (node_type == "perception" || node_type == "transmission" || node_type == "tool_result") {
    return JSONString(SanitizePayload(node_type, content, kDefaultToolResultLimit,
                                      kDefaultToolErrorLimit, kDefaultPerceptionLimit));
  }
  // The first non-empty string wins, so {"text":"","summary":"done"} gives "done"; values of other
  // types are passed over.
  for (std::string_view k : {"text", "content", "summary", "summary_text"}) {
    const json& v = MemberOrNull(content, k);
    if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
      return EscapeXML(v.get_ref<const std::string&>());
    }
  }
  // Last resort, also for content that is no object: a bare string arrives here and is shown as
  // JSON, with its quotes.
  return EscapeXML(JSONString(content));
}

}  // namespace mavrel::context
