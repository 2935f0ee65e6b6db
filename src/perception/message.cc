/*
 * Turns the message types into JSON and back, and derives plain text, visible payload and uid from
 * a message. The VisitFields lists drive both directions: ToJSON walks them with an ObjectWriter,
 * ReadPart with a MemberReader. A part's kind is not in those lists; MessagePartsToMaps adds it
 * under "type", and MessagePartFromMap picks the type to read from it. The order of the lists
 * matters too, because BuildMessageUID hashes the ordered text of the content. Non-finite numbers
 * are looked for before text is made, and the caller then skips the part, copies the map as it
 * stands or hashes without the content.
 */
#include "src/perception/message.h"

#include <fmt/format.h>

#include <cmath>
#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"

namespace mavrel::perception {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// How a member holding an empty value (an empty text, false, an absent optional or map, an empty
// map) is written: kKeep writes it, an absent optional or map as null; kOmit leaves it out.
// Numbers are always written.
enum class Empty { kKeep, kOmit };
constexpr Empty kKeep = Empty::kKeep;
constexpr Empty kOmit = Empty::kOmit;

// Builds a record's JSON object member by member, in the order of the calls.
class ObjectWriter {
 public:
  ObjectWriter& Field(const char* key, const std::string& v, Empty empty) {
    if (empty == kKeep || !v.empty()) out_[key] = v;
    return *this;
  }
  ObjectWriter& Field(const char* key, bool v, Empty empty) {
    if (empty == kKeep || v) out_[key] = v;
    return *this;
  }
  // The unused parameter keeps the signature equal to the other overloads, so the one generic
  // lambda in ToJSON can call them all. A zero stays visible: a DicePart with value 0 is written
  // with "value": 0.
  ObjectWriter& Field(const char* key, int64_t v, Empty /*empty*/) {
    out_[key] = v;
    return *this;
  }
  ObjectWriter& Field(const char* key, double v, Empty /*empty*/) {
    out_[key] = v;
    return *this;
  }
  template <typename T>
  ObjectWriter& Field(const char* key, const std::optional<T>& v, Empty empty) {
    // Presence decides, not the value: a width holding 0 is written as 0 even under kOmit, while
    // an absent width leaves no member.
    if (v.has_value()) {
      out_[key] = *v;
    } else if (empty == kKeep) {
      out_[key] = nullptr;
    }
    return *this;
  }
  // A map member; null stands for an absent map.
  ObjectWriter& Field(const char* key, const json& v, Empty empty) {
    // Under kOmit both null and {} disappear; under kKeep they stay distinct, null as null and {}
    // as {}.
    const bool is_empty = v.is_null() || (v.is_object() && v.empty());
    if (empty == kOmit && is_empty) return *this;
    out_[key] = mavrel::json::ToOrdered(v);
    return *this;
  }
  // Takes a finished JSON value with no test for emptiness, so a message without parts still gets
  // "parts": [].
  ObjectWriter& Raw(const char* key, ordered_json v) {
    out_[key] = std::move(v);
    return *this;
  }
  // Moves the object out, which ends the use of this writer; returning by value lets a chain on a
  // temporary writer end here.
  ordered_json Take() { return std::move(out_); }

 private:
  ordered_json out_ = ordered_json::object();
};

// The members of each part, in the order of its JSON form: `visit(key, field, empty)` once per
// member. The JSON writer and the reader both walk these lists, so a member is named only here.
// `P` is the part type, const for writing.
template <typename P, typename Part>
concept PartRef = std::same_as<std::remove_const_t<P>, Part>;

// P is deduced as const TextPart when ToJSON calls and as plain TextPart when ReadPart does;
// PartRef accepts both and rules out the other kinds, so one overload matches per part type. A new
// part type needs its own overload, or ToJSON and ReadPart do not compile for it.
template <PartRef<TextPart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("text", p.text, kKeep);
  visit("format", p.format, kOmit);
}

template <PartRef<ImagePart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("url", p.url, kOmit);
  visit("base64", p.base64, kOmit);
  visit("file_path", p.file_path, kOmit);
  visit("file_id", p.file_id, kOmit);
  visit("mime_type", p.mime_type, kOmit);
  visit("caption", p.caption, kOmit);
  visit("width", p.width, kOmit);
  visit("height", p.height, kOmit);
}

template <PartRef<AudioPart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("url", p.url, kOmit);
  visit("file_path", p.file_path, kOmit);
  visit("file_id", p.file_id, kOmit);
  visit("mime_type", p.mime_type, kOmit);
  visit("duration", p.duration, kOmit);
  visit("caption", p.caption, kOmit);
  visit("is_voice_note", p.is_voice_note, kOmit);
}

template <PartRef<VideoPart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("url", p.url, kOmit);
  visit("file_path", p.file_path, kOmit);
  visit("file_id", p.file_id, kOmit);
  visit("mime_type", p.mime_type, kOmit);
  visit("duration", p.duration, kOmit);
  visit("width", p.width, kOmit);
  visit("height", p.height, kOmit);
  visit("caption", p.caption, kOmit);
}

template <PartRef<FilePart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("url", p.url, kOmit);
  visit("file_path", p.file_path, kOmit);
  visit("file_id", p.file_id, kOmit);
  visit("file_name", p.file_name, kOmit);
  visit("mime_type", p.mime_type, kOmit);
  visit("file_size", p.file_size, kOmit);
  visit("caption", p.caption, kOmit);
}

template <PartRef<LocationPart> P, typename V>
void VisitFields(P& p, V&& visit) {
  // kKeep changes nothing for plain doubles, which are written in any case: a location at 0, 0
  // still carries both coordinates.
  visit("latitude", p.latitude, kKeep);
  visit("longitude", p.longitude, kKeep);
  visit("horizontal_accuracy", p.horizontal_accuracy, kOmit);
  visit("live_period", p.live_period, kOmit);
  visit("heading", p.heading, kOmit);
  visit("proximity_alert_radius", p.proximity_alert_radius, kOmit);
  visit("title", p.title, kOmit);
  visit("address", p.address, kOmit);
}

template <PartRef<ContactPart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("phone_number", p.phone_number, kOmit);
  visit("first_name", p.first_name, kOmit);
  visit("last_name", p.last_name, kOmit);
  visit("user_id", p.user_id, kOmit);
  visit("vcard", p.vcard, kOmit);
}

template <PartRef<PollPart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("question", p.question, kKeep);
  // An absent list is written as null and an empty one as []. The reader keeps the difference,
  // since Find treats null as missing and leaves the optional unset.
  visit("options", p.options, kKeep);
  visit("is_anonymous", p.is_anonymous, kKeep);
  visit("poll_type", p.poll_type, kOmit);
  visit("allows_multiple_answers", p.allows_multiple_answers, kKeep);
  visit("total_voter_count", p.total_voter_count, kOmit);
  visit("is_closed", p.is_closed, kKeep);
  visit("correct_option_id", p.correct_option_id, kOmit);
  visit("explanation", p.explanation, kOmit);
}

template <PartRef<DicePart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("emoji", p.emoji, kKeep);
  visit("value", p.value, kKeep);
}

template <PartRef<StickerPart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("file_id", p.file_id, kKeep);
  visit("emoji", p.emoji, kOmit);
  visit("set_name", p.set_name, kOmit);
}

template <PartRef<StructuredDataPart> P, typename V>
void VisitFields(P& p, V&& visit) {
  visit("kind", p.kind, kKeep);
  visit("text", p.text, kOmit);
  // Null data is written as null and reads back as null, because the reader skips null members and
  // leaves the default in place.
  visit("data", p.data, kKeep);
}

template <typename P>
ordered_json ToJSON(const P& p) {
  ObjectWriter w;
  // The static type of each field selects the ObjectWriter overload, so a field of a new type may
  // need a new Field and a matching Read.
  VisitFields(
      p, [&w](const char* key, const auto& field, Empty empty) { w.Field(key, field, empty); });
  return w.Take();
}

// The zero time is written the way the wire format has always written it.
std::string TimestampText(std::chrono::system_clock::time_point t) {
  // The default time_point serves as "not set", so a message stamped exactly at the Unix epoch
  // cannot be told from one without a time.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return gofmt::FormatRFC3339Nano(t, /*utc=*/true);
}

template <typename J>
bool AllFinite(const J& v) {
  // Searches arrays and objects to any depth and stops at the first NaN or infinity. It is a
  // template because it runs on both json and ordered_json values. Without the check such a number
  // could be lost unnoticed, as nlohmann's own dump writes it as null.
  switch (v.type()) {
    case J::value_t::number_float:
      return std::isfinite(v.template get<double>());
    case J::value_t::array:
    case J::value_t::object:
      for (const auto& item : v) {
        if (!AllFinite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Reads members of one JSON object into a record's fields; the first type mismatch is kept.
class MemberReader {
 public:
  // Keeps a reference, not a copy: the JSON object must outlive the reader.
  explicit MemberReader(const json& object) : object_(object) {}

  // As in the other overloads, a missing or null member and a mismatch both leave the target
  // untouched; only the mismatch is remembered for status().
  void Read(const char* key, std::string* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, "a string");
    *out = v->get<std::string>();
  }
  void Read(const char* key, bool* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Mismatch(key, "a boolean");
    *out = v->get<bool>();
  }
  void Read(const char* key, int64_t* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (auto i = AsInt(*v)) {
      *out = *i;
    } else {
      Mismatch(key, "an integer");
    }
  }
  void Read(const char* key, double* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    // Integers are accepted too, so a latitude of 5 reads as 5.0.
    if (!v->is_number()) return Mismatch(key, "a number");
    *out = v->get<double>();
  }
  // An optional number: set only when the member is present and of the right type.
  template <typename T>
  void Read(const char* key, std::optional<T>* out) {
    T value{};
    if (Find(key) == nullptr) return;
    Read(key, &value);
    // An error from an earlier member also keeps this one unset. That does no harm, as ReadPart
    // discards the whole part once any error is held.
    if (!error_) *out = value;
  }
  // Overload resolution prefers this non-template over the optional template above, whose inner
  // Read has no overload for a list.
  void Read(const char* key, std::optional<std::vector<std::string>>* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(key, "a list of strings");
    // Filled aside and moved over at the end, so a bad item in the middle never leaves a partial
    // list in the record.
    std::vector<std::string> list;
    for (const json& item : *v) {
      if (!item.is_string()) return Mismatch(key, "a list of strings");
      list.push_back(item.get<std::string>());
    }
    *out = std::move(list);
  }
  // A map member.
  void Read(const char* key, json* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Mismatch(key, "an object");
    *out = *v;
  }

  Status status() const {
    if (error_) return Fail(*error_);
    return OK();
  }

 private:
  const json* Find(const char* key) const {
    auto it = object_.find(key);
    // A null member counts as missing, which lets the nulls written under kKeep be read back as
    // absent values.
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static std::optional<int64_t> AsInt(const json& v) {
    if (v.is_number_integer()) {
      // Values above the int64_t maximum are refused here, since get<int64_t> would wrap them to
      // negative numbers.
      if (v.is_number_unsigned() &&
          v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return v.get<int64_t>();
    }
    if (v.is_number_float()) {
      const double d = v.get<double>();
      // Accepts floats that hold a whole number in range: 3.0 gives 3, while 3.5 is refused. The
      // upper bound is exclusive because the literal rounds to 2^63, one more than int64_t can
      // hold, and casting it would be undefined behaviour.
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 &&
          d < 9.2233720368547758e18) {
        return static_cast<int64_t>(d);
      }
    }
    return std::nullopt;
  }
  void Mismatch(const char* key, const char* want) {
    // Later mismatches are dropped. Members are read in VisitFields order, so if both width and
    // height are wrong the error names width, wherever they stand in the JSON.
    if (!error_) error_ = Errorf("message part member \"{}\" is not {}", key, want);
  }

  const json& object_;
  std::optional<Error> error_;
};

template <typename P>
Result<MessagePart> ReadPart(const json& map) {
  MemberReader r(map);
  P p;
  // Every member is visited even after a mismatch; the status is checked once afterwards. The
  // Empty rule is ignored, so a missing kKeep member is no error.
  VisitFields(p, [&r](const char* key, auto& field, Empty /*empty*/) { r.Read(key, &field); });
  MAVREL_RETURN_IF_ERROR(r.status());
  return MessagePart(std::move(p));
}

// Part kinds in the order of the variant, for reading a part back by its kind text.
template <size_t I = 0>
Result<MessagePart> ReadPartOfType(std::string_view type, const json& map) {
  // Ends the recursion once all alternatives have been compared. It must be if constexpr:
  // variant_alternative_t with an index past the end would not compile.
  if constexpr (I == std::variant_size_v<MessagePart>) {
    return Fail(Errorf("unknown message part type {}", gofmt::Quote(type)));
  } else {
    using P = std::variant_alternative_t<I, MessagePart>;
    // Compares with each type's kPartType in turn. "audio" fails at index 0 (text) and 1 (image),
    // then matches at 2. If two types shared a kind text, the earlier would win.
    if (type == P::kPartType) return ReadPart<P>(map);
    return ReadPartOfType<I + 1>(type, map);
  }
}

}  // namespace

namespace internal {

std::optional<std::string> MarshalStrict(const ordered_json& value) {
  // Tested on the value beforehand, so the caller gets nullopt instead of text in which the number
  // has been altered.
  if (!AllFinite(value)) return std::nullopt;
  return mavrel::json::Marshal(value);
}

}  // namespace internal

std::string_view PartType(const MessagePart& part) {
  return std::visit([](const auto& p) { return std::decay_t<decltype(p)>::kPartType; }, part);
}

ordered_json PartToJSON(const MessagePart& part) {
  return std::visit([](const auto& p) { return ToJSON(p); }, part);
}

ordered_json UnifiedMessageToJSON(const UnifiedMessage& message) {
  ordered_json parts = ordered_json::array();
  for (const MessagePart& part : message.parts) parts.push_back(PartToJSON(part));
  // Empty metadata is left out just as null is, so both give the same JSON form and add nothing
  // different to the uid.
  return ObjectWriter()
      .Raw("parts", std::move(parts))
      .Field("metadata", message.metadata, kOmit)
      .Take();
}

ordered_json ChatContextToJSON(const ChatContext& c) {
  return ObjectWriter()
      .Field("chat_id", c.chat_id, kKeep)
      .Field("chat_type", c.chat_type, kKeep)
      .Field("chat_title", c.chat_title, kOmit)
      .Field("chat_username", c.chat_username, kOmit)
      .Field("is_group_chat", c.is_group_chat, kKeep)
      .Field("thread_id", c.thread_id, kOmit)
      .Field("is_topic_message", c.is_topic_message, kKeep)
      .Field("sender_chat_id", c.sender_chat_id, kOmit)
      .Field("sender_chat_title", c.sender_chat_title, kOmit)
      .Take();
}

ordered_json RoutingHintToJSON(const RoutingHint& h) {
  return ObjectWriter()
      .Field("routing_key", h.routing_key, kOmit)
      .Field("target_chain_id", h.target_chain_id, kOmit)
      .Field("create_chain_if_missing", h.create_chain_if_missing, kKeep)
      .Field("chain_purpose", h.chain_purpose, kOmit)
      .Take();
}

ordered_json IncomingMessageToJSON(const IncomingMessage& m) {
  ObjectWriter w;
  w.Field("platform", m.platform, kKeep)
      .Field("platform_user_id", m.platform_user_id, kKeep)
      .Field("platform_chat_id", m.platform_chat_id, kKeep)
      .Field("message_type", m.message_type, kKeep)
      .Raw("content", UnifiedMessageToJSON(m.content))
      .Field("message_uid", m.message_uid, kKeep);
  if (m.chat_context.has_value()) w.Raw("chat_context", ChatContextToJSON(*m.chat_context));
  w.Field("raw_data", m.raw_data, kOmit).Field("visible_payload", m.visible_payload, kOmit);
  // The guard drops an absent reply, while kKeep writes one that is present but empty as "".
  // Passing the optional itself with kKeep would write null for an absent one.
  if (m.reply_to.has_value()) w.Field("reply_to", *m.reply_to, kKeep);
  w.Field("timestamp", TimestampText(m.timestamp), kKeep);
  if (m.routing_hint.has_value()) w.Raw("routing_hint", RoutingHintToJSON(*m.routing_hint));
  return w.Take();
}

Result<MessagePart> MessagePartFromMap(const json& map) {
  if (!map.is_object()) return Fail("message part is not an object");
  auto it = map.find("type");
  if (it == map.end() || !it->is_string()) return Fail("message part has no type");
  return ReadPartOfType(it->get_ref<const std::string&>(), map);
}

Result<UnifiedMessage> UnifiedMessageFromJSON(const json& value) {
  if (!value.is_object()) return Fail("unified message is not an object");
  UnifiedMessage message;
  if (auto it = value.find("parts"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("unified message parts are not a list");
    for (const json& item : *it) {
      // The first part that cannot be read fails the whole message, unlike MessagePartsToMaps,
      // which skips a bad part and goes on.
      MAVREL_ASSIGN_OR_RETURN(MessagePart part, MessagePartFromMap(item));
      message.parts.push_back(std::move(part));
    }
  }
  if (auto it = value.find("metadata"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("unified message metadata is not an object");
    message.metadata = *it;
  }
  return message;
}

std::string PlainText(const UnifiedMessage& message) {
  std::string out;
  for (const MessagePart& part : message.parts) {
    std::visit(
        [&out](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          // Kinds without a branch, such as location or poll, add no text. A kind newly added to
          // the variant compiles here without one and stays silent in the same way.
          if constexpr (std::is_same_v<P, TextPart> || std::is_same_v<P, StructuredDataPart>) {
            out += p.text;
          } else if constexpr (std::is_same_v<P, ImagePart> || std::is_same_v<P, VideoPart> ||
                               std::is_same_v<P, FilePart> || std::is_same_v<P, AudioPart>) {
            out += p.caption;
          }
        },
        part);
  }
  return out;
}

nlohmann::json VisiblePayloadForMessage(const IncomingMessage& m) {
  // An empty object counts as no payload, so the built map is used for {} as well as for null.
  if (m.visible_payload.is_object() && !m.visible_payload.empty()) {
    return CloneJSONMap(m.visible_payload);
  }
  json out = VisiblePayloadBase(m.platform, m.platform_user_id, m.platform_chat_id,
                                m.message_type, PlainText(m.content), m.message_uid);
  // The test is on the source parts: if every one is skipped as not encodable, the member is still
  // there as an empty list.
  if (!m.content.parts.empty()) out["content_parts"] = MessagePartsToMaps(m.content.parts);
  // Only null is left out here; metadata of {} appears as {}, unlike in UnifiedMessageToJSON.
  if (!m.content.metadata.is_null()) out["content_metadata"] = CloneJSONMap(m.content.metadata);
  if (m.chat_context.has_value()) out["chat_context"] = ChatContextToMap(m.chat_context);
  if (!m.raw_data.is_null()) out["raw_data"] = CloneJSONMap(m.raw_data);
  if (m.reply_to.has_value() && !m.reply_to->empty()) out["reply_to"] = *m.reply_to;
  if (m.timestamp != std::chrono::system_clock::time_point{}) {
    out["timestamp"] = gofmt::FormatRFC3339Nano(m.timestamp, /*utc=*/true);
  }
  return out;
}

// All parameters are strings, so the compiler will not notice swapped arguments: the user id comes
// before the chat id.
nlohmann::json VisiblePayloadBase(const std::string& platform, const std::string& user_id,
                                  const std::string& chat_id, const std::string& message_type,
                                  const std::string& text, const std::string& message_uid) {
  json out = json::object();
  out["source"] = platform;
  out["platform"] = platform;
  out["sender"] = user_id;
  out["user_id"] = user_id;
  out["platform_user_id"] = user_id;
  out["chat_id"] = chat_id;
  out["platform_chat_id"] = chat_id;
  out["type"] = message_type;
  out["message_type"] = message_type;
  out["text"] = text;
  out["content"] = text;
  out["message_uid"] = message_uid;
  return out;
}

// Goes through text to turn the ordered form into plain json. "type" is set after parsing and
// would overwrite a member of that name, so no VisitFields list may use "type" as a key.
std::vector<json> MessagePartsToMaps(const std::vector<MessagePart>& parts) {
  std::vector<json> out;
  out.reserve(parts.size());
  for (const MessagePart& part : parts) {
    std::optional<std::string> text = internal::MarshalStrict(PartToJSON(part));
    if (!text) continue;
    Result<json> decoded = mavrel::json::Parse(*text);
    if (!decoded || !decoded->is_object()) continue;
    (*decoded)["type"] = std::string(PartType(part));
    out.push_back(std::move(*decoded));
  }
  return out;
}

json ChatContextToMap(const std::optional<ChatContext>& chat) {
  if (!chat.has_value()) return nullptr;
  // The empty texts the JSON form keeps (the chat id and type) go as well.
  json out = mavrel::json::ToUnordered(ChatContextToJSON(*chat));
  // The loop header has no increment because erase already returns the next element. With chat_id
  // "42", an empty chat_type and the rest at defaults, what remains is chat_id and the two false
  // flags.
  for (auto it = out.begin(); it != out.end();) {
    if (it->is_string() && it->get_ref<const std::string&>().empty()) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

json CloneJSONMap(const json& map) {
  if (map.is_null()) return nullptr;
  if (!AllFinite(map)) return map;
  Result<json> decoded = mavrel::json::Parse(mavrel::json::Marshal(map));
  // Falls back to a direct copy if the text does not parse or parses to null, so input that is not
  // null never comes back as null.
  if (!decoded || decoded->is_null()) return map;
  return std::move(*decoded);
}

std::string BuildMessageUID(std::string_view platform, std::string_view chat_id,
                            std::string_view user_id, std::string_view message_type,
                            const std::optional<std::string>& reply_to,
                            const UnifiedMessage& content,
                            std::chrono::system_clock::time_point timestamp) {
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(timestamp.time_since_epoch()).count();
  // The text hashed for the telegram chat 42, user 7, type text, time 0 and no reply starts
  // "telegram|42|7|text|0|<nil>" and goes on with {"parts":[{"text":"hi"}]} for a single text
  // part. An absent reply gives "<nil>" and an empty one gives nothing, so their uids differ. Any
  // change to this layout, or to member names, order or Empty rules in the lists above, changes
  // the uids of equal messages.
  std::string input =
      fmt::format("{}|{}|{}|{}|{}|{}", platform, chat_id, user_id, message_type, nanos,
                  reply_to.has_value() ? std::string_view(*reply_to) : std::string_view("<nil>"));
  // Content with a non-finite number is left out of the hash; the uid then rests on the envelope
  // fields alone.
  if (std::optional<std::string> body = internal::MarshalStrict(UnifiedMessageToJSON(content))) {
    input += *body;
  }
  return fmt::format("{}:{}:{}", platform, chat_id, crypto::Sha256Hex(input).substr(0, 16));
}

}  // namespace mavrel::perception
