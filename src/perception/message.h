// The platform-neutral message that every messaging plug-in hands to the core and that the core
// hands back to a plug-in for sending: the inbound envelope IncomingMessage, the body
// UnifiedMessage with its typed parts (MessagePart, eleven kinds), the chat description
// ChatContext and the routing request RoutingHint; and the pure functions that read such a
// message: its plain text, the visible payload that becomes the content of a perception node,
// and the content-derived message uid.
//
// Every type is a plain value (copies are independent); every function is pure and safe to call
// from any thread.
//
// JSON maps of any value (metadata, raw data, visible payload, structured data) are held as
// nlohmann::json: null stands for an absent map, an object for a present one (possibly empty).
//
//   UnifiedMessage msg{.parts = {TextPart{.text = "hi"}, ImagePart{.caption = "cat"}}};
//   PlainText(msg);  // "hicat"
//   std::string uid = BuildMessageUID("telegram", "42", "7", "text", std::nullopt, msg, now);
#ifndef MAVREL_PERCEPTION_MESSAGE_H_
#define MAVREL_PERCEPTION_MESSAGE_H_

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/error.h"

namespace mavrel::perception {

// A text; `format` is "plain", "markdown" or "html" when set.
struct TextPart {
  std::string text;
  std::string format;
  static constexpr std::string_view kPartType = "text";
};

struct ImagePart {
  std::string url;
  std::string base64;     // inline image data
  std::string file_path;  // a local file
  std::string file_id;    // the platform's own file reference
  std::string mime_type;
  std::string caption;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  static constexpr std::string_view kPartType = "image";
};

struct AudioPart {
  std::string url;
  std::string file_path;
  std::string file_id;
  std::string mime_type;
  std::optional<int64_t> duration;  // seconds
  std::string caption;
  bool is_voice_note = false;
  static constexpr std::string_view kPartType = "audio";
};

struct VideoPart {
  std::string url;
  std::string file_path;
  std::string file_id;
  std::string mime_type;
  std::optional<int64_t> duration;  // seconds
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::string caption;
  static constexpr std::string_view kPartType = "video";
};

struct FilePart {
  std::string url;
  std::string file_path;
  std::string file_id;
  std::string file_name;
  std::string mime_type;
  std::optional<int64_t> file_size;  // bytes
  std::string caption;
  static constexpr std::string_view kPartType = "file";
};

struct LocationPart {
  double latitude = 0;
  double longitude = 0;
  std::optional<double> horizontal_accuracy;
  std::optional<int64_t> live_period;
  std::optional<int64_t> heading;
  std::optional<int64_t> proximity_alert_radius;
  std::string title;
  std::string address;
  static constexpr std::string_view kPartType = "location";
};

struct ContactPart {
  std::string phone_number;
  std::string first_name;
  std::string last_name;
  std::string user_id;
  std::string vcard;
  static constexpr std::string_view kPartType = "contact";
};

struct PollPart {
  std::string question;
  std::optional<std::vector<std::string>> options;  // written as null when absent
  bool is_anonymous = false;
  std::string poll_type;
  bool allows_multiple_answers = false;
  std::optional<int64_t> total_voter_count;
  bool is_closed = false;
  std::optional<int64_t> correct_option_id;
  std::string explanation;
  static constexpr std::string_view kPartType = "poll";
};

struct DicePart {
  std::string emoji;
  int64_t value = 0;
  static constexpr std::string_view kPartType = "dice";
};

struct StickerPart {
  std::string file_id;
  std::string emoji;
  std::string set_name;
  static constexpr std::string_view kPartType = "sticker";
};

// A plug-in's own payload; `kind` is the plug-in's name for it, `text` a readable rendering.
struct StructuredDataPart {
  std::string kind;
  std::string text;
  nlohmann::json data;  // object, or null when absent
  static constexpr std::string_view kPartType = "structured";
};

// One typed part of a message, held by value.
using MessagePart = std::variant<TextPart, ImagePart, AudioPart, VideoPart, FilePart, LocationPart,
                                 ContactPart, PollPart, DicePart, StickerPart, StructuredDataPart>;

// The kind text of a part ("text", "image", ..., "structured").
std::string_view PartType(const MessagePart& part);

// The body of every inbound and outbound message.
struct UnifiedMessage {
  std::vector<MessagePart> parts;
  // Free per-message settings between the core and a plug-in; object, or null when absent.
  nlohmann::json metadata;
};

// What the plug-in knows of the conversation.
struct ChatContext {
  std::string chat_id;
  std::string chat_type;  // the platform's own word, such as private or group
  std::string chat_title;
  std::string chat_username;
  bool is_group_chat = false;
  std::string thread_id;
  bool is_topic_message = false;
  std::string sender_chat_id;  // a message sent on behalf of a channel or group
  std::string sender_chat_title;
};

// A plug-in's request that the message go to a particular chain instead of the main chain.
struct RoutingHint {
  std::string routing_key;      // stable key mapped to a chain id by the routing table
  std::string target_chain_id;  // a chain id in UUID text form
  bool create_chain_if_missing = false;
  std::string chain_purpose;  // purpose text of a chain created for the key
};

// One inbound message as a plug-in delivers it to the perception hub.
struct IncomingMessage {
  std::string platform;  // the name under which the plug-in registers
  std::string platform_user_id;
  std::string platform_chat_id;
  std::string message_type;  // the plug-in's kind of event ("text", "callback_query", ...)
  UnifiedMessage content;
  // The platform's message id, else BuildMessageUID; empty disables de-duplication.
  std::string message_uid;
  std::optional<ChatContext> chat_context;
  nlohmann::json raw_data;  // the platform's raw event; object, or null when absent
  // A payload the plug-in prepared itself; a non-empty object replaces the built one.
  nlohmann::json visible_payload;
  std::optional<std::string> reply_to;  // platform id of the message this one answers
  // The epoch (the default) is the zero time: the hub fills in the current time.
  std::chrono::system_clock::time_point timestamp{};
  std::optional<RoutingHint> routing_hint;
};

// JSON forms: members in declared order, members "omitted when empty" left out. A part's form
// has no kind member. Timestamps are RFC 3339 with up to nine fraction digits
// ("0001-01-01T00:00:00Z" for the zero time).
nlohmann::ordered_json PartToJSON(const MessagePart& part);
nlohmann::ordered_json UnifiedMessageToJSON(const UnifiedMessage& message);
nlohmann::ordered_json ChatContextToJSON(const ChatContext& chat);
nlohmann::ordered_json RoutingHintToJSON(const RoutingHint& hint);
nlohmann::ordered_json IncomingMessageToJSON(const IncomingMessage& message);

// Reads a part back from a JSON object that carries its kind under "type" beside the members of
// its JSON form (the form MessagePartsToMaps writes). Unknown members are ignored; a missing
// member keeps its zero value. Fails on an unknown or missing kind and on a member of the wrong
// JSON type.
Result<MessagePart> MessagePartFromMap(const nlohmann::json& map);
// Reads a unified message record: an object with "parts" (a list of such part objects, null or
// absent for none) and optionally "metadata" (an object or null).
Result<UnifiedMessage> UnifiedMessageFromJSON(const nlohmann::json& value);

// The message's text: the texts of text parts, the captions of image, video, file and audio
// parts and the texts of structured parts, in order, joined with no separator.
std::string PlainText(const UnifiedMessage& message);

// The visible payload of the message (an object): a clone of the plug-in's own payload when that
// has an entry, otherwise the map built from the message's fields.
nlohmann::json VisiblePayloadForMessage(const IncomingMessage& message);

// The members every visible payload built from a message's fields begins with: "source" and
// "platform"; the sender as "sender", "user_id" and "platform_user_id"; the chat as "chat_id"
// and "platform_chat_id"; the type as "type" and "message_type"; the plain text as "text" and
// "content"; and "message_uid".
nlohmann::json VisiblePayloadBase(const std::string& platform, const std::string& user_id,
                                  const std::string& chat_id, const std::string& message_type,
                                  const std::string& text, const std::string& message_uid);

// Each part as a JSON object with its kind under "type"; parts that cannot be encoded (a
// non-finite number) are skipped.
std::vector<nlohmann::json> MessagePartsToMaps(const std::vector<MessagePart>& parts);

// The chat context as a map without its empty texts (the two flags always stay); null when
// absent.
nlohmann::json ChatContextToMap(const std::optional<ChatContext>& chat);

// A deep copy through JSON; null in, null out. A map with no JSON form (a non-finite number)
// is copied as it is.
nlohmann::json CloneJSONMap(const nlohmann::json& map);

// The content-derived uid: "<platform>:<chat id>:" and the first 16 lower-case hex digits of the
// SHA-256 of "platform|chat|user|type|unix nanos|reply-to or <nil>" followed directly by the
// content's JSON form. Equal inputs give equal uids.
std::string BuildMessageUID(std::string_view platform, std::string_view chat_id,
                            std::string_view user_id, std::string_view message_type,
                            const std::optional<std::string>& reply_to,
                            const UnifiedMessage& content,
                            std::chrono::system_clock::time_point timestamp);

namespace internal {
// Compact JSON text of `value`, or nullopt when it holds a non-finite number (which has no JSON
// form).
std::optional<std::string> MarshalStrict(const nlohmann::ordered_json& value);
}  // namespace internal

}  // namespace mavrel::perception

#endif  // MAVREL_PERCEPTION_MESSAGE_H_
