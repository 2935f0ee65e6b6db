/*
 * Reads a decoded JSON body leniently and builds a typed message from it, and does the reverse for
 * outbound sends. PayloadToIncoming drives the inbound path: it collects the parts first, then
 * settles user, chat, type, time and uid, and last assembles the raw data and the visible payload
 * from those values. Many unreadable fields end in a default, while missing content, a missing
 * address or a bad part end in a Rejection that is returned and not thrown. The functions share no
 * mutable state.
 */
#include "src/plugins/httpapi/ingest.h"

#include <openssl/crypto.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"
#include "src/plugins/message_codec.h"

namespace mavrel::plugins::httpapi::internal {
namespace {

using nlohmann::json;
using perception::MessagePart;

// The pointer refers into `object`, so it holds only while that value lives unchanged. A
// non-object, such as a null body, behaves like an object without keys. A key that is present with
// a JSON null gives a non-null pointer, so callers that treat null as absent have to test for it.
const json* Member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// The generic value form of a decoded value; every number is a float.
void AppendValue(const json& v, std::string* out) {
  switch (v.type()) {
    case json::value_t::null:
      out->append("<nil>");
      return;
    case json::value_t::string:
      out->append(v.get_ref<const std::string&>());
      return;
    case json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      out->append(gofmt::FormatFloatV(v.get<double>()));
      return;
    case json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const json& e : v) {
        if (!first) out->push_back(' ');
        first = false;
        AppendValue(e, out);
      }
      out->push_back(']');
      return;
    }
    case json::value_t::object: {
      out->append("map[");
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // keys are sorted
        if (!first) out->push_back(' ');
        first = false;
        out->append(it.key());
        out->push_back(':');
        AppendValue(it.value(), out);
      }
      out->push_back(']');
      return;
    }
    default:
      out->append(gofmt::FormatValue(v));
      return;
  }
}

// Absent, null and "" all come back as "", which lets callers try one key after another by testing
// for empty.
std::string Str(const json& object, std::string_view key) { return ToStr(Member(object, key)); }

std::string StrOr(const json& object, std::string_view key, std::string_view fallback) {
  std::string s = Str(object, key);
  return s.empty() ? std::string(fallback) : s;
}

std::optional<int64_t> Int(const json& object, std::string_view key) {
  return OptionalInt(Member(object, key));
}

// Reads a whole decimal integer (optional sign, digits only, no blanks).
std::optional<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t magnitude = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tested before the multiplication, so the magnitude cannot pass the limit. For a positive
    // text with 922337203685477580 read so far, a last digit 7 gives (limit - 7) / 10 =
    // 922337203685477580 and passes, while 8 gives 922337203685477579 and is refused.
    if (magnitude > (limit - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  // 2^63 has no positive int64_t form, so the smallest value is returned directly and not by
  // negating.
  if (negative) return magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                        : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// Reads a decimal float as a whole text (no blanks around it).
std::optional<double> ParseFloat(std::string_view s) {
  // strtod would skip leading blanks by itself; refusing them here keeps the text strict at both
  // ends, as trailing blanks fail the end test below.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed. This also refuses a text with an embedded NUL, where strtod
  // stops before size() is reached.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Out of range is an error too, except for values that merely underflow toward zero.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  // strtod also reads hexadecimal floats and "nan"/"inf" words; decimal only.
  for (char c : text) {
    // Neither letter occurs in a decimal float, while "inf", "infinity" and "nan" contain an n and
    // hexadecimal forms an x.
    if (c == 'x' || c == 'X' || c == 'n' || c == 'N') return std::nullopt;
  }
  return v;
}

std::optional<int64_t> Truncate(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // 2^63 is exact as a double but one above the largest int64_t, hence >= here; -2^63 is itself a
  // valid result, hence the strict < on the next line.
  if (t >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(t);
}

}  // namespace

std::string ToStr(const json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  std::string out;
  AppendValue(*v, &out);
  return out;
}

std::optional<std::string> OptionalStr(const json* v) {
  std::string s = utf8::TrimSpaceCopy(ToStr(v));
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<int64_t> OptionalInt(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) return Truncate(v->get<double>());
  // Text is held to whole digits: the number 1.5 gives 1, but the text "1.5" gives nullopt.
  if (v->is_string()) return ParseInt(v->get_ref<const std::string&>());
  return std::nullopt;
}

double ToFloat(const json* v, double fallback) {
  if (v == nullptr) return fallback;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return ParseFloat(v->get_ref<const std::string&>()).value_or(fallback);
  return fallback;
}

std::chrono::system_clock::time_point ParseTimestamp(const json* v,
                                                     std::chrono::system_clock::time_point now) {
  using std::chrono::system_clock;
  if (v == nullptr) return now;
  if (v->is_number()) {
    // The fraction of a numeric time is dropped: 1700000123.9 becomes 1700000123 seconds.
    std::optional<int64_t> secs = v->is_number_float() ? Truncate(v->get<double>())
                                                       : OptionalInt(v);
    if (!secs) return now;
    // Keep within what a nanosecond time point can hold.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
    // The bound is 9223372036 seconds. A time given in milliseconds, such as 1700000000000, lies
    // beyond it and is replaced by `now`; without the test the conversion to nanoseconds in
    // ResolveMessageUID could overflow.
    if (*secs > kMaxSeconds || *secs < -kMaxSeconds) return now;
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::seconds(*secs)));
  }
  if (!v->is_string()) return now;
  std::string text = utf8::TrimSpaceCopy(v->get_ref<const std::string&>());
  if (text.empty()) return now;
  if (text.back() == 'Z') text = text.substr(0, text.size() - 1) + "+00:00";
  auto parsed = gofmt::ParseRFC3339(text);
  if (!parsed) return now;
  return *parsed;
}

std::string NormalizePath(std::string_view value, std::string_view fallback) {
  std::string path = utf8::TrimSpaceCopy(value.empty() ? fallback : value);
  if (path.empty()) path = std::string(fallback);
  // The empty test guards path[0] and turns an empty value with an empty fallback into "/". A
  // trailing slash is kept, so "/api/" stays as it is.
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return path;
}

std::string ClientHost(std::string_view remote) {
  if (remote.empty()) return "";
  if (remote.front() == '[') {
    const size_t close = remote.find(']');
    // Splits only when a colon follows the bracket directly and no further colon comes after it.
    // For "[::1]:5555" the bracket closes at index 4 and substr(1, 3) gives "::1"; "[::1]" without
    // a port is returned whole, brackets included.
    if (close != std::string_view::npos && close + 1 < remote.size() && remote[close + 1] == ':' &&
        remote.find(':', close + 2) == std::string_view::npos) {
      return std::string(remote.substr(1, close - 1));
    }
    return std::string(remote);
  }
  const size_t colon = remote.find(':');
  // With two or more colons the text may be a bare IPv6 address, which a cut at the first colon
  // would destroy; "::1" comes back whole.
  if (colon == std::string_view::npos || remote.find(':', colon + 1) != std::string_view::npos) {
    return std::string(remote);
  }
  return std::string(remote.substr(0, colon));
}

bool IsLoopbackHost(std::string_view raw) {
  std::string host = utf8::TrimSpaceCopy(raw);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  // "localhost" is matched as a word, in lower case, because inet_pton reads numeric addresses
  // only. No name is looked up, so other host names give false.
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&v6, &kLoopback, sizeof v6) == 0) return true;
    // An IPv4-mapped address counts as its IPv4 form.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6.s6_addr, kMapped, sizeof kMapped) == 0) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string PresentedToken(const HttpHeaders& headers) {
  std::string auth = headers.GetOr("Authorization");
  std::string_view rest = auth;
  // `rest` views `auth`, which must stay alive until the trimmed copy is made. A text without the
  // exact prefix is kept whole, so "Basic abc" is itself the presented token and the second header
  // is not consulted.
  if (rest.starts_with("Bearer ")) rest.remove_prefix(7);
  std::string token = utf8::TrimSpaceCopy(rest);
  if (token.empty()) token = utf8::TrimSpaceCopy(headers.GetOr("X-Mavrel-Token"));
  return token;
}

bool TokenEquals(std::string_view presented, std::string_view expected) {
  // Digests of equal size, so the comparison time says nothing about either length.
  const std::string a = crypto::Sha256(presented);
  const std::string b = crypto::Sha256(expected);
  const bool same_digest = CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  return same_digest && presented.size() == expected.size();
}

std::variant<MessagePart, Rejection> BuildPart(const json& object) {
  std::string kind = utf8::TrimSpaceCopy(Str(object, "type"));
  // "_type" stands in only when "type" is absent, null or empty. A "type" of blanks does not reach
  // for it: it trims to "" and ends as kErrMissingType below.
  if (Str(object, "type").empty()) kind = utf8::TrimSpaceCopy(Str(object, "_type"));
  kind = utf8::ToLower(kind);
  if (kind == "text") {
    std::string text = Str(object, "text");
    if (text.empty()) return Rejection{kErrEmptyText};
    return perception::TextPart{.text = std::move(text), .format = StrOr(object, "format", "plain")};
  }
  if (kind == "image") {
    return perception::ImagePart{.url = Str(object, "url"),
                                 .base64 = Str(object, "base64"),
                                 .file_path = Str(object, "file_path"),
                                 .file_id = Str(object, "file_id"),
                                 .mime_type = StrOr(object, "mime_type", "image/png"),
                                 .caption = Str(object, "caption"),
                                 .width = Int(object, "width"),
                                 .height = Int(object, "height")};
  }
  if (kind == "audio") {
    return perception::AudioPart{.url = Str(object, "url"),
                                 .file_path = Str(object, "file_path"),
                                 .file_id = Str(object, "file_id"),
                                 .mime_type = StrOr(object, "mime_type", "audio/mp3"),
                                 .duration = Int(object, "duration"),
                                 .caption = Str(object, "caption"),
                                 .is_voice_note = false};
  }
  if (kind == "video") {
    return perception::VideoPart{.url = Str(object, "url"),
                                 .file_path = Str(object, "file_path"),
                                 .file_id = Str(object, "file_id"),
                                 .mime_type = StrOr(object, "mime_type", "video/mp4"),
                                 .duration = Int(object, "duration"),
                                 .width = Int(object, "width"),
                                 .height = Int(object, "height"),
                                 .caption = Str(object, "caption")};
  }
  if (kind == "file") {
    return perception::FilePart{.url = Str(object, "url"),
                                .file_path = Str(object, "file_path"),
                                .file_id = Str(object, "file_id"),
                                .file_name = Str(object, "file_name"),
                                .mime_type = StrOr(object, "mime_type", "application/octet-stream"),
                                .file_size = Int(object, "file_size"),
                                .caption = Str(object, "caption")};
  }
  if (kind == "location") {
    const json* lat = Member(object, "latitude");
    const json* lon = Member(object, "longitude");
    // Presence is what counts here. A coordinate that is given but does not read as a number, such
    // as "abc", passes and becomes 0 below.
    if (lat == nullptr || lat->is_null() || lon == nullptr || lon->is_null()) {
      return Rejection{kErrLocation};
    }
    return perception::LocationPart{.latitude = ToFloat(lat, 0),
                                    .longitude = ToFloat(lon, 0),
                                    .title = Str(object, "title"),
                                    .address = Str(object, "address")};
  }
  if (kind == "contact") {
    return perception::ContactPart{.phone_number = Str(object, "phone_number"),
                                   .first_name = Str(object, "first_name"),
                                   .last_name = Str(object, "last_name"),
                                   .user_id = Str(object, "user_id"),
                                   .vcard = Str(object, "vcard")};
  }
  if (kind == "poll") {
    perception::PollPart poll{.question = Str(object, "question")};
    const json* options = Member(object, "options");
    // Options that are not an array leave poll.options unset, while an empty array sets it to an
    // empty list. Elements are turned into text, so ["a", 2] gives "a" and "2".
    if (options != nullptr && options->is_array()) {
      std::vector<std::string> texts;
      for (const json& o : *options) texts.push_back(ToStr(&o));
      poll.options = std::move(texts);
    }
    return poll;
  }
  if (kind == "dice") {
    // Read as a float and then truncated, so 5.9 and the text "5.9" both give 5, where OptionalInt
    // would refuse the text. An absent, null or unreadable value counts as 1.
    const double value = ToFloat(Member(object, "value"), 1);
    return perception::DicePart{.emoji = StrOr(object, "emoji", "🎲"),
                                .value = Truncate(value).value_or(0)};
  }
  if (kind == "sticker") {
    return perception::StickerPart{.file_id = Str(object, "file_id"),
                                   .emoji = Str(object, "emoji"),
                                   .set_name = Str(object, "set_name")};
  }
  if (kind == "structured" || kind == "structured_data") {
    // Data of another kind is replaced by an empty object, not rejected: [1] becomes {}.
    const json* data = Member(object, "data");
    return perception::StructuredDataPart{
        .kind = StrOr(object, "kind", "structured"),
        .text = Str(object, "text"),
        .data = data != nullptr && data->is_object() ? *data : json::object()};
  }
  if (kind.empty()) return Rejection{kErrMissingType};
  return Rejection{fmt::format("unsupported message part type: {}", kind)};
}

std::variant<perception::UnifiedMessage, Rejection> ParseUnifiedMessage(const json& body) {
  perception::UnifiedMessage message;
  const json* parts = Member(body, "parts");
  // An array under "parts", even an empty one, settles the source; "content.parts" is looked at
  // only when "parts" is absent or no array.
  if (parts == nullptr || !parts->is_array()) {
    parts = nullptr;
    const json* content = Member(body, "content");
    if (content != nullptr && content->is_object()) {
      const json* inner = Member(*content, "parts");
      if (inner != nullptr && inner->is_array()) parts = inner;
    }
  }
  if (parts != nullptr) {
    for (const json& element : *parts) {
      // Elements that are not objects are passed over, but a rejected object ends the whole
      // message and discards the parts built before it.
      if (!element.is_object()) continue;
      auto part = BuildPart(element);
      if (auto* rejected = std::get_if<Rejection>(&part)) return std::move(*rejected);
      message.parts.push_back(std::move(std::get<MessagePart>(part)));
    }
  }
  // The short form "text" counts only when no part was built, so {"parts": [], "text": "x"} gives
  // one text part. Its format stays "" when none is given, unlike the "plain" of BuildPart.
  if (message.parts.empty()) {
    std::string text = Str(body, "text");
    if (!text.empty()) {
      message.parts.push_back(perception::TextPart{.text = std::move(text),
                                                   .format = Str(body, "format")});
    }
  }
  if (message.parts.empty()) return Rejection{kErrNoContent};
  const json* metadata = Member(body, "metadata");
  if (metadata != nullptr && metadata->is_object()) message.metadata = *metadata;
  return message;
}

std::string InferMessageType(const MessagePart& part) { return std::string(perception::PartType(part)); }

std::string ResolveMessageUID(const json& body, std::string_view chat, std::string_view user,
                              std::string_view type, const std::optional<std::string>& reply,
                              const perception::UnifiedMessage& content,
                              std::chrono::system_clock::time_point time) {
  // A uid from the caller is used without prefix or trimming. The chat takes part in the other two
  // forms, so one message id used in two chats gives two uids.
  std::string uid = Str(body, "message_uid");
  if (!uid.empty()) return uid;
  std::string external = Str(body, "external_message_id");
  if (external.empty()) external = Str(body, "message_id");
  if (!external.empty()) return fmt::format("{}:{}:{}", kPlatform, chat, external);

  // The digest text starts with fields joined by "|", with the time in nanoseconds. A message
  // without its own timestamp carries the time of reception, so the same body received at another
  // moment gets another uid.
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::string text = fmt::format("{}|{}|{}|{}|{}|{}", kPlatform, chat, user, type, nanos,
                                 reply ? *reply : std::string("<nil>"));
  // Ordered JSON keeps insertion order, parts before metadata. That order is part of the digested
  // text, so changing it would change the uid of equal messages. Empty metadata is left out and so
  // digests like absent metadata.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const MessagePart& part : content.parts) parts.push_back(perception::PartToJSON(part));
  record["parts"] = std::move(parts);
  if (content.metadata.is_object() && !content.metadata.empty()) {
    record["metadata"] = mavrel::json::ToOrdered(content.metadata);
  }
  if (auto encoded = perception::internal::MarshalStrict(record)) text += *encoded;
  const std::string digest = crypto::Sha256Hex(text);
  return fmt::format("{}:{}:{}", kPlatform, chat, digest.substr(0, 16));
}

std::variant<perception::IncomingMessage, Rejection> PayloadToIncoming(const RequestInfo& request,
                                                                       const json& body) {
  // Content is read before the address, so a body lacking both is answered with kErrNoContent.
  auto parsed = ParseUnifiedMessage(body);
  if (auto* rejected = std::get_if<Rejection>(&parsed)) return std::move(*rejected);
  perception::UnifiedMessage content = std::move(std::get<perception::UnifiedMessage>(parsed));

  std::string user;
  // The chat keys at the end let a message that names just a chat use it as its user.
  for (const char* key : {"platform_user_id", "user_id", "sender_id", "platform_chat_id", "chat_id"}) {
    user = Str(body, key);
    if (!user.empty()) break;
  }
  std::string chat;
  for (const char* key : {"platform_chat_id", "chat_id", "conversation_id"}) {
    chat = Str(body, key);
    if (!chat.empty()) break;
  }
  // After this line an empty chat implies an empty user. The copy in the other direction below is
  // needed for "conversation_id", which the user keys do not include.
  if (chat.empty()) chat = user;
  if (user.empty() && chat.empty()) return Rejection{kErrNoAddress};
  if (user.empty()) user = chat;

  std::string type = Str(body, "message_type");
  // front() is valid because ParseUnifiedMessage rejects a message without parts.
  if (type.empty()) type = InferMessageType(content.parts.front());
  if (type.empty()) type = "text";

  // Time and reply come before the uid, since both enter its digest.
  const auto time = ParseTimestamp(Member(body, "timestamp"), request.now);
  const std::optional<std::string> reply = OptionalStr(Member(body, "reply_to"));
  const std::string uid = ResolveMessageUID(body, chat, user, type, reply, content, time);

  const json* raw_in = Member(body, "raw_data");
  json raw = raw_in != nullptr && raw_in->is_object() ? *raw_in : json::object();
  // Set after the caller's raw data is copied, so an "http" key of the caller is replaced by the
  // facts of this request.
  raw["http"] = {{"method", request.method},
                 {"path", request.path},
                 {"client_host", ClientHost(request.remote_address)}};
  // A caller must not pass its message off as another platform's.
  (void)PinRawDataPlatform(&raw, kPlatform);

  json visible;
  // The first key that holds a non-empty object wins; {} is passed over, and keys after the winner
  // are not read.
  for (const char* key : {"visible_payload", "llm_payload", "perception_payload", "context_payload"}) {
    const json* v = Member(body, key);
    if (v != nullptr && v->is_object() && !v->empty()) {
      visible = *v;
      break;
    }
  }
  // `visible` is still null only when no ready-made payload was found. The default is built from
  // the settled values, and it copies `raw` after the platform was pinned there, so it carries the
  // pinned values.
  if (visible.is_null()) {
    visible = perception::VisiblePayloadBase(kPlatform, user, chat, type,
                                             perception::PlainText(content), uid);
    visible["content_parts"] = perception::MessagePartsToMaps(content.parts);
    visible["raw_data"] = raw;
    if (reply) visible["reply_to"] = *reply;
    visible["timestamp"] = gofmt::FormatRFC3339Nano(time);
  }
  (void)PinPayloadPlatform(&visible, kPlatform);

  perception::IncomingMessage message;
  message.platform = kPlatform;
  // The moves come after the last reads of user, chat, type and content above; moving earlier
  // would build the uid or the payload from emptied values.
  message.platform_user_id = std::move(user);
  message.platform_chat_id = std::move(chat);
  message.message_type = std::move(type);
  message.content = std::move(content);
  message.message_uid = uid;
  message.raw_data = std::move(raw);
  message.visible_payload = std::move(visible);
  message.reply_to = reply;
  message.timestamp = time;
  return message;
}

std::string SerializeUnified(const perception::TransmissionTarget& target,
                             const perception::UnifiedMessage& message) {
  // Created as an array so that a message without parts serializes as [] and not as null.
  json parts = json::array();
  for (json& part : perception::MessagePartsToMaps(message.parts)) parts.push_back(std::move(part));
  json body = {
      {"event", "send_message"},
      {"target",
       {{"platform", target.platform},
        {"platform_user_id", target.platform_user_id ? json(*target.platform_user_id) : json()},
        {"platform_chat_id", target.platform_chat_id ? json(*target.platform_chat_id) : json()}}},
      {"message",
       {{"parts", std::move(parts)},
        {"metadata", message.metadata.is_object() ? message.metadata : json()}}}};
  return mavrel::json::Marshal(body);
}

}  // namespace mavrel::plugins::httpapi::internal
