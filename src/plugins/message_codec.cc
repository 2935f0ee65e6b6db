/*
 * Incoming messages run down one path: IncomingFromMap passes the content to UnifiedFromAny, which
 * calls PartFromMap for the objects in its list, and then settles ids, type, time and platform.
 * The small converters below it take a pointer and treat a null pointer and a JSON null alike, so
 * the result of Member can be passed straight in. A field that does not convert falls back to a
 * default, while an unknown part type, no content, no id or a conflicting platform fails the whole
 * message. UnifiedToMap goes the other way, and SendResultFromAny reads the reply to a send.
 */
#include "src/plugins/message_codec.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/plugins/manifest.h"

namespace mavrel::plugins {

using nlohmann::json;
using namespace perception;

namespace {

bool Missing(const json* v) { return v == nullptr || v->is_null(); }

// True for anything that is not an object, so one check covers both the null that MapAny gives and
// a plain {}.
bool EmptyObject(const json& v) { return !v.is_object() || v.empty(); }

// First non-blank of the text forms of the keys; "" when none.
std::string FirstKey(const json& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    std::string s = ToStr(Member(obj, k));
    // The test is on the trimmed text but the untrimmed one is returned. A blank value falls
    // through to the next alias: {"platform": " ", "source": "x"} gives "x" for the keys platform,
    // source.
    if (!Trim(s).empty()) return s;
  }
  return "";
}

std::string Or(std::string s, std::string_view def) {
  return Trim(s).empty() ? std::string(def) : s;
}

// A peer's number cut to a whole number and held within int64 (NaN is 0): a cast of a value
// beyond that range would be undefined.
int64_t TruncatedInt64(double d) {
  if (std::isnan(d)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact as a double
  // The largest int64, 2^63 - 1, has no exact double, so the upper test is against 2^63 itself and
  // includes equality. The lower limit -2^63 is exact and fits, so only values below it are held
  // back.
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d < -kTwo63) return std::numeric_limits<int64_t>::min();
  // Cuts towards zero, so -2.9 becomes -2 and not -3.
  return static_cast<int64_t>(std::trunc(d));
}

// Unix seconds that a nanosecond time point holds (about the years 1678 to 2262).
constexpr double kMaxUnixSeconds = 9.2e9;

}  // namespace

// The pointer leads into obj, so it is valid only while obj lives and that member is not replaced
// or erased. A null member counts as absent, which lets callers test one thing.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Returns a copy, so the result may be changed or outlive the source. Lists, texts and numbers
// give null, not an error.
json MapAny(const json* value) {
  if (Missing(value)) return nullptr;
  if (value->is_object()) return *value;
  return nullptr;
}

std::string ToStr(const json* value) {
  if (Missing(value)) return "";
  return ValueText(*value);
}

// Unlike ToStr this trims, and a blank text counts as no value.
std::optional<std::string> OptionalString(const json* value) {
  std::string s = Trim(ToStr(value));
  if (s.empty()) return std::nullopt;
  return s;
}

// Only JSON flags and the eight words below decide, after trimming and lower-casing, so " Yes " is
// true. Anything else, the number 1 included, gives def.
bool BoolValueDefault(const json* value, bool def) {
  if (Missing(value)) return def;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) {
    std::string s = ToLowerASCII(Trim(value->get<std::string>()));
    if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
    if (s == "0" || s == "no" || s == "off" || s == "false") return false;
  }
  return def;
}

double FloatValueDefault(const json* value, double def) {
  if (Missing(value)) return def;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    std::string s = Trim(value->get<std::string>());
    double d = 0;
    // sscanf needs only a leading number and ignores what follows, so "12kb" gives 12. It also
    // reads the texts "inf" and "nan", so the result may not be finite; callers that need a whole
    // number test for that.
    if (std::sscanf(s.c_str(), "%lf", &d) == 1) return d;
  }
  return def;
}

// Keeps "not given" apart from "not readable": a missing value is nullopt, while a present one
// such as "abc" is 0. Infinity is also 0, whereas a finite number that is too large is held at the
// limit.
std::optional<int64_t> CountValue(const json* value) {
  if (Missing(value)) return std::nullopt;
  double d = FloatValueDefault(value, 0);
  if (!std::isfinite(d)) return 0;
  return TruncatedInt64(d);
}

// Three forms give three treatments. A list of texts alone is kept as it is, blanks included; a
// mixed list is converted, trimmed and stripped of blanks, so ["a ", 5, ""] gives "a" and "5"; a
// text is split at commas. An empty list gives an empty vector, but an empty text gives nullopt.
std::optional<std::vector<std::string>> StringSliceAny(const json* value) {
  if (Missing(value)) return std::nullopt;
  if (value->is_array()) {
    bool all_text = true;
    for (const auto& v : *value) all_text = all_text && v.is_string();
    std::vector<std::string> out;
    if (all_text) {
      for (const auto& v : *value) out.push_back(v.get<std::string>());
      return out;
    }
    for (const auto& v : *value) {
      std::string s = Trim(ToStr(&v));
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  }
  if (value->is_string() && !value->get_ref<const std::string&>().empty()) {
    std::vector<std::string> out;
    std::string_view s = value->get_ref<const std::string&>();
    size_t start = 0;
    // The bound includes s.size() so that the piece after the last comma is looked at too. For
    // "a," the second round starts at 2, finds an empty piece, drops it and moves start to 3,
    // which ends the loop.
    while (start <= s.size()) {
      size_t comma = s.find(',', start);
      if (comma == std::string_view::npos) comma = s.size();
      std::string piece = Trim(s.substr(start, comma - start));
      if (!piece.empty()) out.push_back(std::move(piece));
      start = comma + 1;
    }
    return out;
  }
  return std::nullopt;
}

// The epoch stands for "no time" here, so a stamp of exactly 0 cannot be told from a missing one.
// IncomingFromMap relies on this to put in the current time.
std::chrono::system_clock::time_point TimeFromAny(const json* value) {
  if (Missing(value)) return {};
  if (value->is_string()) {
    auto t = gofmt::ParseRFC3339(value->get<std::string>());
    return t ? *t : std::chrono::system_clock::time_point{};
  }
  // Numbers are read as seconds. A stamp in milliseconds such as 1700000000000 lies far above
  // kMaxUnixSeconds and so counts as none.
  if (value->is_number()) {
    double d = value->get<double>();
    // A time the clock cannot hold counts as none given.
    if (!std::isfinite(d) || std::fabs(d) > kMaxUnixSeconds) return {};
    // The range check above keeps both the cast and the change to clock ticks from overflowing.
    // Fractions of a second are dropped.
    return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(d)));
  }
  return {};
}

std::optional<ChatContext> ChatContextFromAny(const json* value) {
  json m = MapAny(value);
  // Only a non-empty object yields a context. One that has just unknown keys still does, with
  // empty texts and false flags.
  if (EmptyObject(m)) return std::nullopt;
  ChatContext c;
  c.chat_id = ToStr(Member(m, "chat_id"));
  c.chat_type = ToStr(Member(m, "chat_type"));
  c.chat_title = ToStr(Member(m, "chat_title"));
  c.chat_username = ToStr(Member(m, "chat_username"));
  c.thread_id = ToStr(Member(m, "thread_id"));
  c.sender_chat_id = ToStr(Member(m, "sender_chat_id"));
  c.sender_chat_title = ToStr(Member(m, "sender_chat_title"));
  c.is_group_chat = BoolValueDefault(Member(m, "is_group_chat"), false);
  c.is_topic_message = BoolValueDefault(Member(m, "is_topic_message"), false);
  return c;
}

std::optional<RoutingHint> RoutingHintFromAny(const json* value) {
  json m = MapAny(value);
  if (EmptyObject(m)) return std::nullopt;
  RoutingHint h;
  h.routing_key = ToStr(Member(m, "routing_key"));
  h.target_chain_id = ToStr(Member(m, "target_chain_id"));
  h.chain_purpose = ToStr(Member(m, "chain_purpose"));
  h.create_chain_if_missing = BoolValueDefault(Member(m, "create_chain_if_missing"), false);
  return h;
}

Result<MessagePart> PartFromMap(const json& p) {
  // "type" is tried before "_type", and case and outer blanks do not matter: " Voice " is read as
  // "voice".
  std::string kind = ToLowerASCII(Trim(FirstKey(p, {"type", "_type"})));
  auto s = [&](const char* k) { return ToStr(Member(p, k)); };
  if (kind.empty()) {
    // A part without a type passes as text if it has any; one with only a url, say, is refused.
    if (s("text").empty()) return Fail("message part is missing type");
    kind = "text";
  }
  if (kind == "text") {
    return MessagePart(TextPart{.text = s("text"), .format = Or(FirstKey(p, {"format"}), "plain")});
  }
  if (kind == "image") {
    return MessagePart(ImagePart{.url = s("url"), .base64 = s("base64"), .file_path = s("file_path"),
                                 .file_id = s("file_id"), .mime_type = s("mime_type"),
                                 .caption = s("caption")});
  }
  if (kind == "audio" || kind == "voice") {
    AudioPart a{.url = s("url"), .file_path = s("file_path"), .file_id = s("file_id"),
                .mime_type = s("mime_type"), .duration = CountValue(Member(p, "duration")),
                .caption = s("caption")};
    // The type "voice" decides alone, even against an explicit is_voice_note of false.
    a.is_voice_note = kind == "voice" ? true : BoolValueDefault(Member(p, "is_voice_note"), false);
    return MessagePart(a);
  }
  if (kind == "video") {
    return MessagePart(VideoPart{.url = s("url"), .file_path = s("file_path"),
                                 .file_id = s("file_id"), .mime_type = s("mime_type"),
                                 .duration = CountValue(Member(p, "duration")),
                                 .width = CountValue(Member(p, "width")),
                                 .height = CountValue(Member(p, "height")),
                                 .caption = s("caption")});
  }
  if (kind == "file") {
    return MessagePart(FilePart{.url = s("url"), .file_path = s("file_path"),
                                .file_id = s("file_id"), .file_name = s("file_name"),
                                .mime_type = s("mime_type"),
                                .file_size = CountValue(Member(p, "file_size")),
                                .caption = s("caption")});
  }
  if (kind == "location") {
    LocationPart l;
    // A missing or unreadable coordinate becomes 0 and does not fail the part.
    l.latitude = FloatValueDefault(Member(p, "latitude"), 0);
    l.longitude = FloatValueDefault(Member(p, "longitude"), 0);
    l.title = s("title");
    l.address = s("address");
    return MessagePart(l);
  }
  if (kind == "contact") {
    return MessagePart(ContactPart{.phone_number = s("phone_number"), .first_name = s("first_name"),
                                   .last_name = s("last_name"), .user_id = s("user_id"),
                                   .vcard = s("vcard")});
  }
  if (kind == "poll") {
    PollPart poll;
    poll.question = s("question");
    // Options may come as a list or as one text: "yes, no" gives two options.
    poll.options = StringSliceAny(Member(p, "options"));
    poll.is_anonymous = BoolValueDefault(Member(p, "is_anonymous"), false);
    poll.allows_multiple_answers = BoolValueDefault(Member(p, "allows_multiple_answers"), false);
    return MessagePart(poll);
  }
  if (kind == "dice") {
    // A missing or unreadable value gives 1, 3.9 gives 3, and a value that is not finite gives 0.
    double v = FloatValueDefault(Member(p, "value"), 1);
    return MessagePart(DicePart{.emoji = Or(FirstKey(p, {"emoji"}), "\xF0\x9F\x8E\xB2"),
                                .value = std::isfinite(v) ? TruncatedInt64(v) : 0});
  }
  if (kind == "sticker") {
    return MessagePart(StickerPart{.file_id = s("file_id"), .emoji = s("emoji"),
                                   .set_name = s("set_name")});
  }
  // Both names lead to the same part type. Data that is not an object, a list for instance, is
  // stored as null.
  if (kind == "structured" || kind == "structured_data") {
    return MessagePart(StructuredDataPart{.kind = Or(FirstKey(p, {"kind"}), "structured"),
                                          .text = s("text"),
                                          .data = MapAny(Member(p, "data"))});
  }
  return Fail("unsupported message part type: " + kind);
}

// Takes either a bare list of parts or an object with "parts" and "metadata". Input of another
// shape gives an empty message and no error, so the caller must check for parts itself.
Result<UnifiedMessage> UnifiedFromAny(const json* value) {
  UnifiedMessage out;
  const json* list = nullptr;
  // Declared outside the branch because list may point into it. Moved into the else block, it
  // would be gone before the loop reads the parts.
  json holder;
  if (value != nullptr && value->is_array()) {
    list = value;
  } else {
    holder = MapAny(value);
    if (EmptyObject(holder)) return out;
    if (auto it = holder.find("parts"); it != holder.end() && it->is_array()) list = &*it;
    out.metadata = MapAny(Member(holder, "metadata"));
  }
  if (list != nullptr) {
    for (const auto& item : *list) {
      json m = MapAny(&item);
      // Numbers, texts, nulls and empty objects in the list are passed over, but a non-empty
      // object that PartFromMap refuses fails the whole message.
      if (EmptyObject(m)) continue;
      MAVREL_ASSIGN_OR_RETURN(auto part, PartFromMap(m));
      out.parts.push_back(std::move(part));
    }
  }
  return out;
}

namespace {

// Sets `key` of `obj` to the platform; returns the other platform it named under "platform".
void PinKey(json* obj, const char* key, std::string_view platform,
            std::optional<std::string>* other) {
  // Only "platform" can report a conflict, and only the first is kept; "source" is just
  // overwritten. The comparison is on trimmed text but minds case. It must come before the write
  // below, which destroys the old name.
  if (std::string_view(key) == "platform" && !*other) {
    std::string named = Trim(ToStr(Member(*obj, key)));
    if (!named.empty() && named != platform) *other = named;
  }
  (*obj)[key] = std::string(platform);
}

}  // namespace

std::optional<std::string> PinRawDataPlatform(json* raw, std::string_view platform) {
  std::optional<std::string> other;
  if (raw == nullptr || !raw->is_object()) return other;
  for (const char* key : {"platform", "source"}) {
    // Keys that are absent are not added, so raw data gains no members here.
    if (raw->contains(key)) PinKey(raw, key, platform, &other);
  }
  return other;
}

std::optional<std::string> PinPayloadPlatform(json* payload, std::string_view platform) {
  std::optional<std::string> other;
  if (payload == nullptr || !payload->is_object()) return other;
  for (const char* key : {"platform", "source"}) PinKey(payload, key, platform, &other);
  if (auto it = payload->find("raw_data"); it != payload->end()) {
    auto nested = PinRawDataPlatform(&*it, platform);
    // The payload's own conflict takes precedence over one in its nested raw data, but the nested
    // object is pinned in both cases.
    if (!other) other = std::move(nested);
  }
  return other;
}

// The steps build on each other: content gives the default message type, the platform must be
// known before the pinning, and the visible payload is built from the message once its other
// fields are set.
Result<IncomingMessage> IncomingFromMap(const json& m) {
  if (!m.is_object()) return Fail("message is required");
  IncomingMessage msg;
  const json* content = nullptr;
  for (const char* k : {"content", "message"}) {
    if (auto it = m.find(k); it != m.end()) {
      content = &*it;
      // The first key present wins even if its value is null: {"content": null, "message": {...}}
      // does not look at "message" and goes on to the "text" fallback.
      break;
    }
  }
  if (content != nullptr) {
    MAVREL_ASSIGN_OR_RETURN(msg.content, UnifiedFromAny(content));
  }
  if (msg.content.parts.empty()) {
    std::string text = ToStr(Member(m, "text"));
    if (!text.empty()) {
      msg.content.parts.push_back(
          TextPart{.text = text, .format = Or(FirstKey(m, {"format"}), "plain")});
      // Metadata that came with content without parts is dropped, as the message now consists of
      // the top-level text alone.
      msg.content.metadata = nullptr;
    }
  }
  if (msg.content.parts.empty()) return Fail("message must include content.parts or text");
  msg.platform = Or(FirstKey(m, {"platform", "source"}), "rpc");
  msg.platform_user_id = FirstKey(m, {"platform_user_id", "user_id", "sender_id"});
  msg.platform_chat_id = FirstKey(m, {"platform_chat_id", "chat_id", "conversation_id"});
  // One id may serve for both: with only chat_id "c", the user id becomes "c" too. After these two
  // lines the ids are either both set or both empty.
  if (msg.platform_chat_id.empty()) msg.platform_chat_id = msg.platform_user_id;
  if (msg.platform_user_id.empty()) msg.platform_user_id = msg.platform_chat_id;
  if (msg.platform_user_id.empty() && msg.platform_chat_id.empty()) {
    return Fail("message must include platform_user_id or platform_chat_id");
  }
  msg.message_type = FirstKey(m, {"message_type"});
  // Taking the front part relies on the check above that parts is not empty.
  if (msg.message_type.empty()) msg.message_type = std::string(PartType(msg.content.parts.front()));
  if (Trim(msg.message_type).empty()) msg.message_type = "text";
  msg.message_uid = FirstKey(m, {"message_uid", "uid"});
  msg.chat_context = ChatContextFromAny(Member(m, "chat_context"));
  msg.raw_data = MapAny(Member(m, "raw_data"));
  for (const char* k : {"visible_payload", "llm_payload", "perception_payload", "context_payload"}) {
    if (auto it = m.find(k); it != m.end()) {
      msg.visible_payload = MapAny(&*it);
      // As with the content, the first key present is the only one read. If it holds no object,
      // the payload stays empty and is built further down.
      break;
    }
  }
  msg.reply_to = OptionalString(Member(m, "reply_to"));
  msg.timestamp = TimeFromAny(Member(m, "timestamp"));
  msg.routing_hint = RoutingHintFromAny(Member(m, "routing_hint"));
  if (msg.timestamp == std::chrono::system_clock::time_point{}) {
    msg.timestamp = std::chrono::system_clock::now();
  }
  // Must come before the payload is built, since the built one carries a copy of the raw data. It
  // also makes a conflict in raw data show up under its own name in the error.
  if (auto other = PinRawDataPlatform(&msg.raw_data, msg.platform)) {
    return Fail("raw_data platform " + *other + " does not match message platform " + msg.platform);
  }
  if (EmptyObject(msg.visible_payload)) msg.visible_payload = VisiblePayloadForMessage(msg);
  if (auto other = PinPayloadPlatform(&msg.visible_payload, msg.platform)) {
    return Fail("visible_payload platform " + *other + " does not match message platform " +
                msg.platform);
  }
  return msg;
}

json UnifiedToMap(const UnifiedMessage& message) {
  json parts = json::array();
  for (const auto& part : message.parts) {
    json obj = mavrel::json::ToUnordered(PartToJSON(part));
    if (!obj.is_object()) obj = json::object();
    // The type is taken from the part itself and written last, so it replaces any "type" that
    // PartToJSON may have set.
    obj["type"] = std::string(PartType(part));
    parts.push_back(std::move(obj));
  }
  json out = json::object();
  out["parts"] = std::move(parts);
  // Metadata of {} and of null both go out as null.
  out["metadata"] = EmptyObject(message.metadata) ? json(nullptr) : message.metadata;
  return out;
}

SendResult SendResultFromAny(const json* value) {
  json m = MapAny(value);
  if (m.is_object()) {
    // A "result" wrapper replaces the outer object, whose other members are then ignored. MapAny
    // makes its copy before m is overwritten, which matters because the iterator points into m.
    if (auto it = m.find("result"); it != m.end()) m = MapAny(&*it);
  }
  SendResult r;
  // A reply that is missing, empty or not an object counts as success; only a "success" member
  // that reads as false changes that.
  r.success = true;
  if (EmptyObject(m)) return r;
  r.success = BoolValueDefault(Member(m, "success"), true);
  for (const char* k : {"platform_message_id", "message_id"}) {
    if (auto it = m.find(k); it != m.end()) {
      std::string id = ToStr(&*it);
      if (!id.empty()) r.platform_message_id = id;
      break;
    }
  }
  std::string err = ToStr(Member(m, "error"));
  if (!err.empty()) r.error = err;
  return r;
}

}  // namespace mavrel::plugins
