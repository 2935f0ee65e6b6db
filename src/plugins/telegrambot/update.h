// The Bot API records of one update and the converters that turn an accepted update into the
// perception hub's IncomingMessage; also the small text helpers the plug-in shares.
//
// Records are plain values decoded from the JSON of the Bot API; every member is optional and
// an absent member keeps its empty value. All functions are pure and thread-safe.
#ifndef MAVREL_PLUGINS_TELEGRAMBOT_UPDATE_H_
#define MAVREL_PLUGINS_TELEGRAMBOT_UPDATE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"
#include "src/perception/message.h"

namespace mavrel::plugins::telegrambot {

// Ids across these records default to 0, which also stands for an absent id. DisplayName prefers
// the full name, then the username with an @, then the id: first "A" and last "B" give "A B",
// username "bee" alone gives "@bee", and a bare id 3 gives "3".
struct TelegramUser {
  int64_t id = 0;
  bool is_bot = false;
  std::string first_name, last_name, username;
  std::string IDString() const;
  std::string DisplayName() const;
};

struct TelegramChat {
  // Group ids are negative, such as -100, so a sign test cannot tell a missing id; 0 does that.
  int64_t id = 0;
  std::string type, title, username, first_name, last_name;
  std::string IDString() const;
};

struct TelegramPhoto {
  std::string file_id;
  int64_t width = 0, height = 0;
};
struct TelegramSticker {
  std::string file_id, emoji, set_name;
};
// Shared by video, animation, voice and audio; width and height stay 0 for the sound-only kinds.
struct TelegramMedia {
  std::string file_id, mime_type;
  int64_t duration = 0, width = 0, height = 0;
};
struct TelegramVideoNote {
  std::string file_id;
  // A video note is square, so length serves as both width and height: 240 becomes a 240 by 240
  // video part.
  int64_t duration = 0, length = 0;
};
struct TelegramDocument {
  std::string file_id, file_name, mime_type;
  int64_t file_size = 0;
};
struct TelegramLocation {
  double latitude = 0, longitude = 0, horizontal_accuracy = 0;
  int64_t live_period = 0, heading = 0, proximity_alert_radius = 0;
};
struct TelegramVenue {
  // Separate from the message's own location. When a message carries both, MessageParts yields two
  // location parts, while the message type is "venue".
  std::optional<TelegramLocation> location;
  std::string title, address;
};
struct TelegramContact {
  std::string phone_number, first_name, last_name;
  int64_t user_id = 0;
  std::string vcard;
  std::string UserIDString() const;
};
struct TelegramPoll {
  std::string id;
  std::string question;
  std::vector<std::string> options;  // option texts
  bool is_anonymous = false;
  std::string type;
  bool allows_multiple_answers = false;
  int64_t total_voter_count = 0;
  bool is_closed = false;
  int64_t correct_option_id = 0;
  std::string explanation;
};
struct TelegramDice {
  std::string emoji;
  int64_t value = 0;
};

struct TelegramMessage {
  int64_t message_id = 0;
  int64_t message_thread_id = 0;
  std::optional<TelegramUser> from;
  std::optional<TelegramChat> sender_chat;
  // Unix time in seconds; 1700000000 converts to the time point 1700000000 s after the epoch.
  int64_t date = 0;
  // Becomes the last segment of an edited message's uid, so successive edits with different dates
  // get different uids.
  int64_t edit_date = 0;
  std::optional<TelegramChat> chat;
  std::string text, caption;
  std::vector<TelegramPhoto> photo;
  std::optional<TelegramSticker> sticker;
  std::optional<TelegramMedia> video, animation, voice, audio;
  std::optional<TelegramVideoNote> video_note;
  std::optional<TelegramDocument> document;
  std::optional<TelegramLocation> location;
  std::optional<TelegramVenue> venue;
  std::optional<TelegramContact> contact;
  std::optional<TelegramPoll> poll;
  std::optional<TelegramDice> dice;
  // Held by pointer because the struct is still incomplete here and std::optional needs a complete
  // type. Null means no reply, and copies of a message share the nested one, so changing it
  // through one copy shows in the others.
  std::shared_ptr<TelegramMessage> reply_to_message;
  bool is_topic_message = false;
  std::vector<TelegramUser> new_chat_members;
  std::optional<TelegramUser> left_chat_member;
  std::string new_chat_title;
  std::shared_ptr<TelegramMessage> pinned_message;

  std::string SenderID() const;
  std::optional<std::string> ReplyToID() const;
  std::chrono::system_clock::time_point Timestamp() const;
};

struct TelegramCallbackQuery {
  std::string id;
  std::optional<TelegramUser> from;
  std::optional<TelegramMessage> message;
  std::string data;
  std::string ChatID() const;
};
struct TelegramChatJoinRequest {
  std::optional<TelegramChat> chat;
  std::optional<TelegramUser> from;
  int64_t date = 0;
};
struct TelegramChatMember {
  std::string status;
  std::optional<TelegramUser> user;
};
// A member record can lack its user, which is why TargetUser returns an optional.
// ChatMemberToIncoming then shows the name as "unknown" and reports the id of from as the platform
// user.
struct TelegramChatMemberUpdate {
  std::optional<TelegramChat> chat;
  std::optional<TelegramUser> from;
  int64_t date = 0;
  std::optional<TelegramChatMember> old_chat_member, new_chat_member;
  std::optional<TelegramUser> TargetUser() const;
};
struct TelegramUserEvent {
  std::string id;
  std::optional<TelegramUser> from, user;
  std::optional<TelegramUser> FromUser() const;
};
struct TelegramPollAnswer {
  std::string poll_id;
  std::optional<TelegramUser> user;
  std::optional<TelegramChat> voter_chat;
  // Indexes into the poll's options, counted from 0. Empty when the vote was retracted.
  std::vector<int64_t> option_ids;
};
struct TelegramFile {
  std::string file_id, file_unique_id;
  int64_t file_size = 0;
  std::string file_path;
  // The last directory element of file_path ("file" when it has none).
  std::string FileKind() const;
};

// The Bot API sets at most one of the optional members in an update, so a consumer has to test
// which one is present. New and edited messages and channel posts share one record type.
struct TelegramUpdate {
  int64_t update_id = 0;
  std::optional<TelegramMessage> message, edited_message, channel_post, edited_channel_post;
  std::optional<TelegramCallbackQuery> callback_query;
  std::optional<TelegramChatJoinRequest> chat_join_request;
  std::optional<TelegramChatMemberUpdate> chat_member, my_chat_member;
  // These four kinds keep just an id and a user. Their other fields remain reachable through raw.
  std::optional<TelegramUserEvent> inline_query, chosen_inline_result, shipping_query,
      pre_checkout_query;
  std::optional<TelegramPollAnswer> poll_answer;
  std::optional<TelegramPoll> poll;
  nlohmann::json raw;  // the whole update as an object; null when absent
};

// Decoders: fail when a member has the wrong JSON type.
Result<TelegramUpdate> DecodeUpdate(const nlohmann::json& value);
Result<TelegramFile> DecodeFile(const nlohmann::json& value);

// Converters into the hub's message.
perception::IncomingMessage MessageToIncoming(const TelegramMessage& message,
                                              const nlohmann::json& raw, int64_t update_id,
                                              bool edited);
// Without a message the chat id falls back to the id of the user who pressed the button, and the
// chat counts as "private". Blank data is replaced by the query id in the visible text.
perception::IncomingMessage CallbackToIncoming(const TelegramCallbackQuery& query,
                                               const nlohmann::json& raw, int64_t update_id);
perception::IncomingMessage JoinRequestToIncoming(const TelegramChatJoinRequest& request,
                                                  const nlohmann::json& raw, int64_t update_id);
// kind and raw_key are separate because they can differ: the kind "chat_member_update" goes with
// the update's JSON key "chat_member".
perception::IncomingMessage ChatMemberToIncoming(const TelegramChatMemberUpdate& update,
                                                 std::string_view kind, std::string_view raw_key,
                                                 const nlohmann::json& raw, int64_t update_id);
// With no voter_chat, the voter's own id doubles as the chat id.
perception::IncomingMessage PollAnswerToIncoming(const TelegramPollAnswer& answer,
                                                 const nlohmann::json& raw, int64_t update_id);
// With neither chat nor user, the chat id comes from the id of the object under raw_key, so
// {"poll": {"id": "P9"}} gives "P9"; if raw has no such object, a name such as "shipping_query"
// takes its place. An empty text becomes a label ending in kind.
perception::IncomingMessage GenericUpdateToIncoming(std::string_view kind, std::string_view raw_key,
                                                    const nlohmann::json& raw, int64_t update_id,
                                                    const std::optional<TelegramChat>& chat,
                                                    const std::optional<TelegramUser>& user,
                                                    std::string text,
                                                    std::chrono::system_clock::time_point time);

// Building blocks, exposed for tests.
std::vector<perception::MessagePart> MessageParts(const TelegramMessage& message);
// Takes a pointer so that null can be answered with "unknown". A message with no recognised
// content is "text".
std::string DetectMessageType(const TelegramMessage* message);
// Chat -100 and message 5 give "telegram:-100:5"; an edit appends ":edited:" and edit_date. The
// result depends on the arguments alone, so a redelivered update maps to the same uid.
std::string NativeMessageUID(std::string_view chat_id, int64_t message_id, bool edited,
                             int64_t edit_date);

// Text helpers.
std::string ToString(const nlohmann::json& value);  // "" for null; text as is; else %v
// Twelve digits keep 48 of the 160 bits, so use it as a short label and not as proof that two
// texts are equal.
std::string ShortHash(std::string_view text);       // 12 hex digits of SHA-1
// Keeps the last path element and strips dots and spaces at its ends. The result can be empty, as
// for "..", so a caller needs its own fallback name.
std::string SafeFileName(std::string_view text);
std::string TrimSpace(std::string_view text);
std::string ToLowerASCII(std::string_view text);

}  // namespace mavrel::plugins::telegrambot

#endif  // MAVREL_PLUGINS_TELEGRAMBOT_UPDATE_H_
