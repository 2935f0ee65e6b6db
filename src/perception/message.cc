#include "src/perception/message.h"

#include <fmt/format.h>

#include <cmath>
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

// Builds a record's JSON object member by member, in the order of the calls.
class ObjectWriter {
 public:
  ObjectWriter& Str(const char* key, const std::string& v, bool omit_empty) {
    if (!omit_empty || !v.empty()) out_[key] = v;
    return *this;
  }
  ObjectWriter& Bool(const char* key, bool v, bool omit_empty) {
    if (!omit_empty || v) out_[key] = v;
    return *this;
  }
  ObjectWriter& Int(const char* key, int64_t v) {
    out_[key] = v;
    return *this;
  }
  ObjectWriter& Num(const char* key, double v) {
    out_[key] = v;
    return *this;
  }
  template <typename T>
  ObjectWriter& Opt(const char* key, const std::optional<T>& v) {
    if (v.has_value()) out_[key] = *v;
    return *this;
  }
  // A map member: null when absent; with omit_empty left out when absent or empty.
  ObjectWriter& Map(const char* key, const json& v, bool omit_empty) {
    const bool empty = v.is_null() || (v.is_object() && v.empty());
    if (omit_empty && empty) return *this;
    out_[key] = internal::ToOrdered(v);
    return *this;
  }
  ObjectWriter& Raw(const char* key, ordered_json v) {
    out_[key] = std::move(v);
    return *this;
  }
  ordered_json Take() { return std::move(out_); }

 private:
  ordered_json out_ = ordered_json::object();
};

ordered_json ToJSON(const TextPart& p) {
  return ObjectWriter().Str("text", p.text, false).Str("format", p.format, true).Take();
}

ordered_json ToJSON(const ImagePart& p) {
  return ObjectWriter()
      .Str("url", p.url, true)
      .Str("base64", p.base64, true)
      .Str("file_path", p.file_path, true)
      .Str("file_id", p.file_id, true)
      .Str("mime_type", p.mime_type, true)
      .Str("caption", p.caption, true)
      .Opt("width", p.width)
      .Opt("height", p.height)
      .Take();
}

ordered_json ToJSON(const AudioPart& p) {
  return ObjectWriter()
      .Str("url", p.url, true)
      .Str("file_path", p.file_path, true)
      .Str("file_id", p.file_id, true)
      .Str("mime_type", p.mime_type, true)
      .Opt("duration", p.duration)
      .Str("caption", p.caption, true)
      .Bool("is_voice_note", p.is_voice_note, true)
      .Take();
}

ordered_json ToJSON(const VideoPart& p) {
  return ObjectWriter()
      .Str("url", p.url, true)
      .Str("file_path", p.file_path, true)
      .Str("file_id", p.file_id, true)
      .Str("mime_type", p.mime_type, true)
      .Opt("duration", p.duration)
      .Opt("width", p.width)
      .Opt("height", p.height)
      .Str("caption", p.caption, true)
      .Take();
}

ordered_json ToJSON(const FilePart& p) {
  return ObjectWriter()
      .Str("url", p.url, true)
      .Str("file_path", p.file_path, true)
      .Str("file_id", p.file_id, true)
      .Str("file_name", p.file_name, true)
      .Str("mime_type", p.mime_type, true)
      .Opt("file_size", p.file_size)
      .Str("caption", p.caption, true)
      .Take();
}

ordered_json ToJSON(const LocationPart& p) {
  return ObjectWriter()
      .Num("latitude", p.latitude)
      .Num("longitude", p.longitude)
      .Opt("horizontal_accuracy", p.horizontal_accuracy)
      .Opt("live_period", p.live_period)
      .Opt("heading", p.heading)
      .Opt("proximity_alert_radius", p.proximity_alert_radius)
      .Str("title", p.title, true)
      .Str("address", p.address, true)
      .Take();
}

ordered_json ToJSON(const ContactPart& p) {
  return ObjectWriter()
      .Str("phone_number", p.phone_number, true)
      .Str("first_name", p.first_name, true)
      .Str("last_name", p.last_name, true)
      .Str("user_id", p.user_id, true)
      .Str("vcard", p.vcard, true)
      .Take();
}

ordered_json ToJSON(const PollPart& p) {
  ordered_json options = nullptr;
  if (p.options.has_value()) options = *p.options;
  return ObjectWriter()
      .Str("question", p.question, false)
      .Raw("options", std::move(options))
      .Bool("is_anonymous", p.is_anonymous, false)
      .Str("poll_type", p.poll_type, true)
      .Bool("allows_multiple_answers", p.allows_multiple_answers, false)
      .Opt("total_voter_count", p.total_voter_count)
      .Bool("is_closed", p.is_closed, false)
      .Opt("correct_option_id", p.correct_option_id)
      .Str("explanation", p.explanation, true)
      .Take();
}

ordered_json ToJSON(const DicePart& p) {
  return ObjectWriter().Str("emoji", p.emoji, false).Int("value", p.value).Take();
}

ordered_json ToJSON(const StickerPart& p) {
  return ObjectWriter()
      .Str("file_id", p.file_id, false)
      .Str("emoji", p.emoji, true)
      .Str("set_name", p.set_name, true)
      .Take();
}

ordered_json ToJSON(const StructuredDataPart& p) {
  return ObjectWriter()
      .Str("kind", p.kind, false)
      .Str("text", p.text, true)
      .Map("data", p.data, false)
      .Take();
}

// The zero time is written the way the wire format has always written it.
std::string TimestampText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return gofmt::FormatRFC3339Nano(t, /*utc=*/true);
}

template <typename J>
bool AllFinite(const J& v) {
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
  explicit MemberReader(const json& object) : object_(object) {}

  void Str(const char* key, std::string* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Mismatch(key, "a string");
    *out = v->get<std::string>();
  }
  void Bool(const char* key, bool* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Mismatch(key, "a boolean");
    *out = v->get<bool>();
  }
  void Int(const char* key, int64_t* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (auto i = AsInt(*v)) {
      *out = *i;
    } else {
      Mismatch(key, "an integer");
    }
  }
  void Int(const char* key, std::optional<int64_t>* out) {
    int64_t value = 0;
    if (Find(key) == nullptr) return;
    Int(key, &value);
    if (!error_) *out = value;
  }
  void Num(const char* key, double* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_number()) return Mismatch(key, "a number");
    *out = v->get<double>();
  }
  void Num(const char* key, std::optional<double>* out) {
    double value = 0;
    if (Find(key) == nullptr) return;
    Num(key, &value);
    if (!error_) *out = value;
  }
  void Strings(const char* key, std::optional<std::vector<std::string>>* out) {
    const json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Mismatch(key, "a list of strings");
    std::vector<std::string> list;
    for (const json& item : *v) {
      if (!item.is_string()) return Mismatch(key, "a list of strings");
      list.push_back(item.get<std::string>());
    }
    *out = std::move(list);
  }
  void Map(const char* key, json* out) {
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
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static std::optional<int64_t> AsInt(const json& v) {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() &&
          v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
      }
      return v.get<int64_t>();
    }
    if (v.is_number_float()) {
      const double d = v.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 &&
          d < 9.2233720368547758e18) {
        return static_cast<int64_t>(d);
      }
    }
    return std::nullopt;
  }
  void Mismatch(const char* key, const char* want) {
    if (!error_) error_ = Errorf("message part member \"{}\" is not {}", key, want);
  }

  const json& object_;
  std::optional<Error> error_;
};

template <typename P>
Result<MessagePart> ReadPart(const json& map) {
  MemberReader r(map);
  P p;
  if constexpr (std::is_same_v<P, TextPart>) {
    r.Str("text", &p.text);
    r.Str("format", &p.format);
  } else if constexpr (std::is_same_v<P, ImagePart>) {
    r.Str("url", &p.url);
    r.Str("base64", &p.base64);
    r.Str("file_path", &p.file_path);
    r.Str("file_id", &p.file_id);
    r.Str("mime_type", &p.mime_type);
    r.Str("caption", &p.caption);
    r.Int("width", &p.width);
    r.Int("height", &p.height);
  } else if constexpr (std::is_same_v<P, AudioPart>) {
    r.Str("url", &p.url);
    r.Str("file_path", &p.file_path);
    r.Str("file_id", &p.file_id);
    r.Str("mime_type", &p.mime_type);
    r.Int("duration", &p.duration);
    r.Str("caption", &p.caption);
    r.Bool("is_voice_note", &p.is_voice_note);
  } else if constexpr (std::is_same_v<P, VideoPart>) {
    r.Str("url", &p.url);
    r.Str("file_path", &p.file_path);
    r.Str("file_id", &p.file_id);
    r.Str("mime_type", &p.mime_type);
    r.Int("duration", &p.duration);
    r.Int("width", &p.width);
    r.Int("height", &p.height);
    r.Str("caption", &p.caption);
  } else if constexpr (std::is_same_v<P, FilePart>) {
    r.Str("url", &p.url);
    r.Str("file_path", &p.file_path);
    r.Str("file_id", &p.file_id);
    r.Str("file_name", &p.file_name);
    r.Str("mime_type", &p.mime_type);
    r.Int("file_size", &p.file_size);
    r.Str("caption", &p.caption);
  } else if constexpr (std::is_same_v<P, LocationPart>) {
    r.Num("latitude", &p.latitude);
    r.Num("longitude", &p.longitude);
    r.Num("horizontal_accuracy", &p.horizontal_accuracy);
    r.Int("live_period", &p.live_period);
    r.Int("heading", &p.heading);
    r.Int("proximity_alert_radius", &p.proximity_alert_radius);
    r.Str("title", &p.title);
    r.Str("address", &p.address);
  } else if constexpr (std::is_same_v<P, ContactPart>) {
    r.Str("phone_number", &p.phone_number);
    r.Str("first_name", &p.first_name);
    r.Str("last_name", &p.last_name);
    r.Str("user_id", &p.user_id);
    r.Str("vcard", &p.vcard);
  } else if constexpr (std::is_same_v<P, PollPart>) {
    r.Str("question", &p.question);
    r.Strings("options", &p.options);
    r.Bool("is_anonymous", &p.is_anonymous);
    r.Str("poll_type", &p.poll_type);
    r.Bool("allows_multiple_answers", &p.allows_multiple_answers);
    r.Int("total_voter_count", &p.total_voter_count);
    r.Bool("is_closed", &p.is_closed);
    r.Int("correct_option_id", &p.correct_option_id);
    r.Str("explanation", &p.explanation);
  } else if constexpr (std::is_same_v<P, DicePart>) {
    r.Str("emoji", &p.emoji);
    r.Int("value", &p.value);
  } else if constexpr (std::is_same_v<P, StickerPart>) {
    r.Str("file_id", &p.file_id);
    r.Str("emoji", &p.emoji);
    r.Str("set_name", &p.set_name);
  } else if constexpr (std::is_same_v<P, StructuredDataPart>) {
    r.Str("kind", &p.kind);
    r.Str("text", &p.text);
    r.Map("data", &p.data);
  }
  MAVREL_RETURN_IF_ERROR(r.status());
  return MessagePart(std::move(p));
}

// Part kinds in the order of the variant, for reading a part back by its kind text.
template <size_t I = 0>
Result<MessagePart> ReadPartOfType(std::string_view type, const json& map) {
  if constexpr (I == std::variant_size_v<MessagePart>) {
    return Fail(Errorf("unknown message part type {}", gofmt::Quote(type)));
  } else {
    using P = std::variant_alternative_t<I, MessagePart>;
    if (type == P::kPartType) return ReadPart<P>(map);
    return ReadPartOfType<I + 1>(type, map);
  }
}

}  // namespace

namespace internal {

std::optional<std::string> MarshalStrict(const ordered_json& value) {
  if (!AllFinite(value)) return std::nullopt;
  return mavrel::json::Marshal(value);
}

ordered_json ToOrdered(const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      ordered_json out = ordered_json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = ToOrdered(it.value());
      return out;
    }
    case json::value_t::array: {
      ordered_json out = ordered_json::array();
      for (const json& item : value) out.push_back(ToOrdered(item));
      return out;
    }
    case json::value_t::string:
      return value.get_ref<const std::string&>();
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
      return value.get<int64_t>();
    case json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::binary:
      return ordered_json::binary(value.get_binary());
    default:
      return nullptr;
  }
}

json FromOrdered(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::object: {
      json out = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        out[it.key()] = FromOrdered(it.value());
      }
      return out;
    }
    case ordered_json::value_t::array: {
      json out = json::array();
      for (const ordered_json& item : value) out.push_back(FromOrdered(item));
      return out;
    }
    case ordered_json::value_t::string:
      return value.get_ref<const std::string&>();
    case ordered_json::value_t::boolean:
      return value.get<bool>();
    case ordered_json::value_t::number_integer:
      return value.get<int64_t>();
    case ordered_json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case ordered_json::value_t::number_float:
      return value.get<double>();
    case ordered_json::value_t::binary:
      return json::binary(value.get_binary());
    default:
      return nullptr;
  }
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
  return ObjectWriter()
      .Raw("parts", std::move(parts))
      .Map("metadata", message.metadata, true)
      .Take();
}

ordered_json ChatContextToJSON(const ChatContext& c) {
  return ObjectWriter()
      .Str("chat_id", c.chat_id, false)
      .Str("chat_type", c.chat_type, false)
      .Str("chat_title", c.chat_title, true)
      .Str("chat_username", c.chat_username, true)
      .Bool("is_group_chat", c.is_group_chat, false)
      .Str("thread_id", c.thread_id, true)
      .Bool("is_topic_message", c.is_topic_message, false)
      .Str("sender_chat_id", c.sender_chat_id, true)
      .Str("sender_chat_title", c.sender_chat_title, true)
      .Take();
}

ordered_json RoutingHintToJSON(const RoutingHint& h) {
  return ObjectWriter()
      .Str("routing_key", h.routing_key, true)
      .Str("target_chain_id", h.target_chain_id, true)
      .Bool("create_chain_if_missing", h.create_chain_if_missing, false)
      .Str("chain_purpose", h.chain_purpose, true)
      .Take();
}

ordered_json IncomingMessageToJSON(const IncomingMessage& m) {
  ObjectWriter w;
  w.Str("platform", m.platform, false)
      .Str("platform_user_id", m.platform_user_id, false)
      .Str("platform_chat_id", m.platform_chat_id, false)
      .Str("message_type", m.message_type, false)
      .Raw("content", UnifiedMessageToJSON(m.content))
      .Str("message_uid", m.message_uid, false);
  if (m.chat_context.has_value()) w.Raw("chat_context", ChatContextToJSON(*m.chat_context));
  w.Map("raw_data", m.raw_data, true).Map("visible_payload", m.visible_payload, true);
  if (m.reply_to.has_value()) w.Str("reply_to", *m.reply_to, false);
  w.Str("timestamp", TimestampText(m.timestamp), false);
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
  if (m.visible_payload.is_object() && !m.visible_payload.empty()) {
    return CloneJSONMap(m.visible_payload);
  }
  const std::string text = PlainText(m.content);
  json out = json::object();
  out["source"] = m.platform;
  out["platform"] = m.platform;
  out["sender"] = m.platform_user_id;
  out["user_id"] = m.platform_user_id;
  out["platform_user_id"] = m.platform_user_id;
  out["chat_id"] = m.platform_chat_id;
  out["platform_chat_id"] = m.platform_chat_id;
  out["type"] = m.message_type;
  out["message_type"] = m.message_type;
  out["text"] = text;
  out["content"] = text;
  out["message_uid"] = m.message_uid;
  if (!m.content.parts.empty()) out["content_parts"] = MessagePartsToMaps(m.content.parts);
  if (!m.content.metadata.is_null()) out["content_metadata"] = CloneJSONMap(m.content.metadata);
  if (m.chat_context.has_value()) out["chat_context"] = ChatContextToMap(m.chat_context);
  if (!m.raw_data.is_null()) out["raw_data"] = CloneJSONMap(m.raw_data);
  if (m.reply_to.has_value() && !m.reply_to->empty()) out["reply_to"] = *m.reply_to;
  if (m.timestamp != std::chrono::system_clock::time_point{}) {
    out["timestamp"] = gofmt::FormatRFC3339Nano(m.timestamp, /*utc=*/true);
  }
  return out;
}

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
  json out = internal::FromOrdered(ObjectWriter()
                                       .Str("chat_id", chat->chat_id, false)
                                       .Str("chat_type", chat->chat_type, false)
                                       .Str("chat_title", chat->chat_title, false)
                                       .Str("chat_username", chat->chat_username, false)
                                       .Bool("is_group_chat", chat->is_group_chat, false)
                                       .Str("thread_id", chat->thread_id, false)
                                       .Bool("is_topic_message", chat->is_topic_message, false)
                                       .Str("sender_chat_id", chat->sender_chat_id, false)
                                       .Str("sender_chat_title", chat->sender_chat_title, false)
                                       .Take());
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
  std::string input =
      fmt::format("{}|{}|{}|{}|{}|{}", platform, chat_id, user_id, message_type, nanos,
                  reply_to.has_value() ? std::string_view(*reply_to) : std::string_view("<nil>"));
  if (std::optional<std::string> body = internal::MarshalStrict(UnifiedMessageToJSON(content))) {
    input += *body;
  }
  return fmt::format("{}:{}:{}", platform, chat_id, crypto::Sha256Hex(input).substr(0, 16));
}

}  // namespace mavrel::perception
