/*
 * Turns Telegram Bot API JSON into typed structs, and those structs into platform-neutral
 * IncomingMessage values. DecodeUpdate and DecodeFile walk the JSON through small Dec functions
 * that write to one shared error string, and any recorded mismatch rejects the whole value. The
 * ToIncoming converters then combine a decoded struct with the raw JSON to fill in content parts,
 * a message UID, chat context, a raw_data record and a visible payload. Ordinary messages go
 * through MessageParts and NativeMessageUID, while callbacks, join requests, membership changes
 * and other updates meet in EventMessage. The code here keeps no state between calls.
 */
#include "src/plugins/telegrambot/update.h"

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "src/base/clock.h"
#include "src/base/crypto.h"
#include "src/base/gofmt.h"

namespace mavrel::plugins::telegrambot {

using nlohmann::json;
using perception::AudioPart;
using perception::ChatContext;
using perception::ContactPart;
using perception::DicePart;
using perception::FilePart;
using perception::ImagePart;
using perception::IncomingMessage;
using perception::LocationPart;
using perception::MessagePart;
using perception::PollPart;
using perception::StickerPart;
using perception::StructuredDataPart;
using perception::TextPart;
using perception::UnifiedMessage;
using perception::VideoPart;

namespace {

// Timestamps made up locally, for updates without a usable date, come from here, so they share one
// clock source.
std::chrono::system_clock::time_point Now() { return Clock::Real()->Now(); }

// Reads members of one JSON object, keeping the first type mismatch.
class Reader {
 public:
  Reader(const json& obj, std::string where, std::string* error)
      : obj_(obj), where_(std::move(where)), error_(error) {
    // Null is accepted as an empty object: Find then returns nullptr for each key and the target
    // keeps its defaults. Other non-object values, such as an array, are recorded as an error
    // here, and reading still carries on harmlessly because Find checks the type again.
    if (!obj_.is_object() && !obj_.is_null() && error_->empty()) {
      *error_ = fmt::format("decode {}: want object, got {}", where_, obj_.type_name());
    }
  }
  // Returns nullptr for an absent key and for an explicit null alike, so callers can't tell the
  // two apart. The pointer refers into the JSON document and lasts only as long as that document
  // does.
  const json* Find(const char* key) const {
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // The emptiness test is what preserves the first error. Nested readers are handed the same
  // string, so a bad field deep inside the tree also blocks later messages from replacing it.
  void Mismatch(const char* key, const json& v, const char* type) {
    if (error_->empty()) {
      *error_ = fmt::format("decode {}: field {}: want {}, got {}", where_, key, type,
                            v.type_name());
    }
  }
  // Accepts only JSON integers: 5 is stored, while 5.0 or "5" is a mismatch and leaves the target
  // unchanged. The other scalar readers follow the same pattern.
  void Int(const char* key, int64_t* out) {
    if (const json* v = Find(key)) {
      if (v->is_number_integer()) *out = v->get<int64_t>();
      else Mismatch(key, *v, "integer");
    }
  }
  // Looser than Int on purpose of the type: any JSON number will do, so a latitude sent as 52
  // decodes to 52.0.
  void Double(const char* key, double* out) {
    if (const json* v = Find(key)) {
      if (v->is_number()) *out = v->get<double>();
      else Mismatch(key, *v, "number");
    }
  }
  void Str(const char* key, std::string* out) {
    if (const json* v = Find(key)) {
      if (v->is_string()) *out = v->get<std::string>();
      else Mismatch(key, *v, "string");
    }
  }
  void Bool(const char* key, bool* out) {
    if (const json* v = Find(key)) {
      if (v->is_boolean()) *out = v->get<bool>();
      else Mismatch(key, *v, "boolean");
    }
  }
  // The optional is set only when the key holds an object, so later presence tests such as "if
  // (m.poll)" mean that Telegram sent that member. An empty object {} still counts as present,
  // with default fields.
  template <typename T, typename F>
  void Obj(const char* key, std::optional<T>* out, F decode) {
    if (const json* v = Find(key)) {
      if (!v->is_object()) {
        Mismatch(key, *v, "object");
        return;
      }
      // Value-initialised: a decoder that fails leaves no indeterminate field behind.
      T t{};
      // The nested decoder gets the same error string rather than one of its own. The result is
      // stored even if that decoder reported a mismatch; the top-level decoder discards everything
      // in that case.
      decode(*v, &t, error_);
      *out = std::move(t);
    }
  }
  // Appends to the vector without clearing it, so it expects a fresh target. Elements are not
  // filtered: one that fails to decode is still pushed, and the recorded error is what stops the
  // list from being used.
  template <typename T, typename F>
  void List(const char* key, std::vector<T>* out, F decode) {
    if (const json* v = Find(key)) {
      if (!v->is_array()) {
        Mismatch(key, *v, "array");
        return;
      }
      for (const json& e : *v) {
        T t{};
        decode(e, &t, error_);
        out->push_back(std::move(t));
      }
    }
  }

 private:
  // Held by reference, so a Reader must not outlive the JSON value it was built on.
  const json& obj_;
  std::string where_;
  // Owned by the outermost decode function and shared by the readers below it. Empty means that no
  // mismatch has been seen so far.
  std::string* error_;
};

void DecUser(const json& j, TelegramUser* u, std::string* err) {
  Reader r(j, "telegramUser", err);
  r.Int("id", &u->id);
  r.Bool("is_bot", &u->is_bot);
  r.Str("first_name", &u->first_name);
  r.Str("last_name", &u->last_name);
  r.Str("username", &u->username);
}
void DecChat(const json& j, TelegramChat* c, std::string* err) {
  Reader r(j, "telegramChat", err);
  r.Int("id", &c->id);
  r.Str("type", &c->type);
  r.Str("title", &c->title);
  r.Str("username", &c->username);
  r.Str("first_name", &c->first_name);
  r.Str("last_name", &c->last_name);
}
void DecPhoto(const json& j, TelegramPhoto* p, std::string* err) {
  Reader r(j, "telegramPhoto", err);
  r.Str("file_id", &p->file_id);
  r.Int("width", &p->width);
  r.Int("height", &p->height);
}
void DecSticker(const json& j, TelegramSticker* s, std::string* err) {
  Reader r(j, "telegramSticker", err);
  r.Str("file_id", &s->file_id);
  r.Str("emoji", &s->emoji);
  r.Str("set_name", &s->set_name);
}
// Shared by video, animation, voice and audio. Voice and audio objects have no width or height, so
// these stay at zero there.
void DecMedia(const json& j, TelegramMedia* m, std::string* err) {
  Reader r(j, "telegramMedia", err);
  r.Str("file_id", &m->file_id);
  r.Str("mime_type", &m->mime_type);
  r.Int("duration", &m->duration);
  r.Int("width", &m->width);
  r.Int("height", &m->height);
}
void DecVideoNote(const json& j, TelegramVideoNote* v, std::string* err) {
  Reader r(j, "telegramVideoNote", err);
  r.Str("file_id", &v->file_id);
  r.Int("duration", &v->duration);
  r.Int("length", &v->length);
}
void DecDocument(const json& j, TelegramDocument* d, std::string* err) {
  Reader r(j, "telegramDocument", err);
  r.Str("file_id", &d->file_id);
  r.Str("file_name", &d->file_name);
  r.Str("mime_type", &d->mime_type);
  r.Int("file_size", &d->file_size);
}
void DecLocation(const json& j, TelegramLocation* l, std::string* err) {
  Reader r(j, "telegramLocation", err);
  r.Double("latitude", &l->latitude);
  r.Double("longitude", &l->longitude);
  r.Double("horizontal_accuracy", &l->horizontal_accuracy);
  r.Int("live_period", &l->live_period);
  r.Int("heading", &l->heading);
  r.Int("proximity_alert_radius", &l->proximity_alert_radius);
}
// The location is optional in the struct, and MessageParts emits a venue part only if it was
// present.
void DecVenue(const json& j, TelegramVenue* v, std::string* err) {
  Reader r(j, "telegramVenue", err);
  r.Obj("location", &v->location, DecLocation);
  r.Str("title", &v->title);
  r.Str("address", &v->address);
}
void DecContact(const json& j, TelegramContact* c, std::string* err) {
  Reader r(j, "telegramContact", err);
  r.Str("phone_number", &c->phone_number);
  r.Str("first_name", &c->first_name);
  r.Str("last_name", &c->last_name);
  r.Int("user_id", &c->user_id);
  r.Str("vcard", &c->vcard);
}
void DecPoll(const json& j, TelegramPoll* p, std::string* err) {
  Reader r(j, "telegramPoll", err);
  r.Str("id", &p->id);
  r.Str("question", &p->question);
  // Each option arrives as an object, and only its "text" member is kept, so options becomes a
  // plain list of strings in the order Telegram sent them. [{"text":"Yes"},{"text":"No"}] gives
  // "Yes", "No".
  r.List("options", &p->options, [](const json& e, std::string* t, std::string* er) {
    Reader(e, "telegramPollOption", er).Str("text", t);
  });
  r.Bool("is_anonymous", &p->is_anonymous);
  r.Str("type", &p->type);
  r.Bool("allows_multiple_answers", &p->allows_multiple_answers);
  r.Int("total_voter_count", &p->total_voter_count);
  r.Bool("is_closed", &p->is_closed);
  r.Int("correct_option_id", &p->correct_option_id);
  r.Str("explanation", &p->explanation);
}
void DecDice(const json& j, TelegramDice* d, std::string* err) {
  Reader r(j, "telegramDice", err);
  r.Str("emoji", &d->emoji);
  r.Int("value", &d->value);
}

// Declared ahead because DecMessage and DecNested call each other. The default depth belongs to
// this declaration, so outside callers start at 0 and only DecNested passes a larger value.
void DecMessage(const json& j, TelegramMessage* m, std::string* err, int depth = 0);

// Decodes a message held inside another message. The result goes on the heap behind a shared_ptr,
// since a struct can't contain an object of its own type by value.
void DecNested(Reader& r, const json& j, const char* key, std::shared_ptr<TelegramMessage>* out,
               std::string* err, int depth) {
  std::optional<TelegramMessage> nested;
  // Bot API nesting is shallow (a reply's own reply is never sent); bound it anyway.
  if (depth > 8) return;
  r.Obj(key, &nested, [depth](const json& e, TelegramMessage* t, std::string* er) {
    DecMessage(e, t, er, depth + 1);
  });
  (void)j;
  // Without the key, or with null, nested stays empty and the pointer remains null, which is how
  // callers test for a reply or a pinned message.
  if (nested) *out = std::make_shared<TelegramMessage>(std::move(*nested));
}

// Fills whichever members are present and makes no check that they fit together. Deciding what
// kind of message this is falls to DetectMessageType, which works from the presence of these
// fields.
void DecMessage(const json& j, TelegramMessage* m, std::string* err, int depth) {
  Reader r(j, "telegramMessage", err);
  r.Int("message_id", &m->message_id);
  r.Int("message_thread_id", &m->message_thread_id);
  r.Obj("from", &m->from, DecUser);
  r.Obj("sender_chat", &m->sender_chat, DecChat);
  r.Int("date", &m->date);
  r.Int("edit_date", &m->edit_date);
  r.Obj("chat", &m->chat, DecChat);
  r.Str("text", &m->text);
  r.Str("caption", &m->caption);
  r.List("photo", &m->photo, DecPhoto);
  r.Obj("sticker", &m->sticker, DecSticker);
  r.Obj("video", &m->video, DecMedia);
  r.Obj("animation", &m->animation, DecMedia);
  r.Obj("voice", &m->voice, DecMedia);
  r.Obj("audio", &m->audio, DecMedia);
  r.Obj("video_note", &m->video_note, DecVideoNote);
  r.Obj("document", &m->document, DecDocument);
  r.Obj("location", &m->location, DecLocation);
  r.Obj("venue", &m->venue, DecVenue);
  r.Obj("contact", &m->contact, DecContact);
  r.Obj("poll", &m->poll, DecPoll);
  r.Obj("dice", &m->dice, DecDice);
  DecNested(r, j, "reply_to_message", &m->reply_to_message, err, depth);
  r.Bool("is_topic_message", &m->is_topic_message);
  r.List("new_chat_members", &m->new_chat_members, DecUser);
  r.Obj("left_chat_member", &m->left_chat_member, DecUser);
  r.Str("new_chat_title", &m->new_chat_title);
  DecNested(r, j, "pinned_message", &m->pinned_message, err, depth);
}

void DecChatMember(const json& j, TelegramChatMember* c, std::string* err) {
  Reader r(j, "telegramChatMember", err);
  r.Str("status", &c->status);
  r.Obj("user", &c->user, DecUser);
}

// One shape serves several update kinds. The sender may sit under "from" or "user", so both are
// read and FromUser picks between them.
void DecUserEvent(const json& j, TelegramUserEvent* e, std::string* err) {
  Reader r(j, "telegramUserEvent", err);
  r.Str("id", &e->id);
  r.Obj("from", &e->from, DecUser);
  r.Obj("user", &e->user, DecUser);
}

// Zero is the default for an id that was not sent, so it maps to an empty string, which the
// converters treat as "no id". Negative ids, which Telegram uses for groups, are kept with their
// sign.
std::string IDText(int64_t id) { return id == 0 ? std::string() : std::to_string(id); }

// A missing user becomes {} rather than null, so the from_user, actor and target_user entries in
// raw_data are objects in both cases.
json UserMap(const std::optional<TelegramUser>& u) {
  if (!u) return json::object();
  return json{{"id", u->id}, {"first_name", u->first_name}, {"last_name", u->last_name},
              {"username", u->username}};
}

json ChatMap(const std::optional<TelegramChat>& c) {
  if (!c) return json::object();
  return json{{"id", c->id},           {"type", c->type},
              {"title", c->title},     {"username", c->username},
              {"first_name", c->first_name}, {"last_name", c->last_name}};
}

// Finds the event's own JSON inside the update. If the key is absent, the whole object is
// returned, so a caller may also pass the bare event. A raw value that is not an object gives {}.
// The result is a copy, independent of raw.
json RawValue(const json& raw, std::string_view key) {
  if (raw.is_object()) {
    auto it = raw.find(std::string(key));
    if (it != raw.end()) return *it;
    return raw;
  }
  return json::object();
}

std::string RawEventID(const json& raw, std::string_view key) {
  json v = RawValue(raw, key);
  // A key that is present but null or a scalar comes back from RawValue as it is, so the type must
  // be checked before looking for "id".
  if (!v.is_object()) return "";
  auto it = v.find("id");
  if (it == v.end()) return "";
  // The id may be a string or a number in the JSON, and ToString gives text for both; a null id
  // becomes an empty string.
  return ToString(*it);
}

// Zero or a negative value counts as "no date", and the current time stands in. The returned time
// is thus never the epoch, the value TelegramVisiblePayload reads as unset.
std::chrono::system_clock::time_point EventTimeFromUnix(int64_t seconds) {
  if (seconds > 0) return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  return Now();
}

ChatContext ChatContextFromChat(const std::optional<TelegramChat>& chat) {
  ChatContext cc;
  if (chat) {
    cc.chat_id = chat->IDString();
    // A blank type falls back to "private", the same value used when there is no chat. A type with
    // real content is kept exactly as received, without trimming.
    cc.chat_type = TrimSpace(chat->type).empty() ? "private" : chat->type;
    cc.chat_title = chat->title;
    cc.chat_username = chat->username;
  } else {
    cc.chat_type = "private";
  }
  // Must run after chat_type is settled. The comparison is exact, so "group" and "supergroup"
  // count as groups, while "channel" and "private" do not.
  cc.is_group_chat = cc.chat_type == "group" || cc.chat_type == "supergroup";
  return cc;
}

ChatContext MessageChatContext(const TelegramMessage& m) {
  ChatContext cc = ChatContextFromChat(m.chat);
  // Thread id 0 means that none was sent and becomes an empty string.
  cc.thread_id = m.message_thread_id != 0 ? std::to_string(m.message_thread_id) : "";
  cc.is_topic_message = m.is_topic_message;
  // sender_chat is the chat a message was posted on behalf of, which can differ from the chat it
  // appeared in, so it is recorded separately.
  if (m.sender_chat) {
    cc.sender_chat_id = m.sender_chat->IDString();
    cc.sender_chat_title = m.sender_chat->title;
  }
  return cc;
}

// Optional entries are left out instead of being written as null or empty: chat_context, raw_data,
// reply_to and timestamp appear only when there is a value for them.
json TelegramVisiblePayload(const std::string& chat_id, const std::string& user_id,
                            const std::string& message_type, const std::string& uid,
                            const std::optional<ChatContext>& chat, const UnifiedMessage& content,
                            const json& raw_data, const std::optional<std::string>& reply_to,
                            std::chrono::system_clock::time_point time) {
  json p = perception::VisiblePayloadBase("telegram", user_id, chat_id, message_type,
                                          perception::PlainText(content), uid);
  p["content_parts"] = perception::MessagePartsToMaps(content.parts);
  if (chat) p["chat_context"] = perception::ChatContextToMap(chat);
  if (!raw_data.is_null()) p["raw_data"] = raw_data;
  if (reply_to && !reply_to->empty()) p["reply_to"] = *reply_to;
  // A default-constructed time_point, the epoch, is the marker for "no time".
  if (time != std::chrono::system_clock::time_point{}) {
    p["timestamp"] = gofmt::FormatRFC3339Nano(time, /*utc=*/false);
  }
  return p;
}

// One service notice. MessageParts turns it into a structured part, using kind and data, and a
// text part with the same text.
struct ServiceSummary {
  std::string kind, text;
  json data;
};

// Collects the service notices a message carries. The tests are independent, so one message can
// give several entries, in the same order DetectMessageType checks these fields. The kind strings
// match the ones it returns.
std::vector<ServiceSummary> ServiceSummaries(const TelegramMessage& m) {
  std::vector<ServiceSummary> out;
  if (!m.new_chat_members.empty()) {
    std::vector<std::string> names;
    std::string joined;
    // Keeps the names both as a list for the data and joined for the text: Ann and Bob give
    // ["Ann","Bob"] and "Ann, Bob".
    for (const auto& u : m.new_chat_members) {
      names.push_back(u.DisplayName());
      if (!joined.empty()) joined += ", ";
      joined += names.back();
    }
    out.push_back({"new_chat_members", "[系统] 新成员加入: " + joined, json{{"members", names}}});
  }
  if (m.left_chat_member) {
    const auto& u = *m.left_chat_member;
    out.push_back({"left_chat_member", "[系统] 成员离开: " + u.DisplayName(),
                   json{{"id", u.id}, {"first_name", u.first_name}, {"last_name", u.last_name},
                        {"username", u.username}}});
  }
  if (!m.new_chat_title.empty()) {
    out.push_back({"new_chat_title", "[系统] 群标题已修改: " + m.new_chat_title,
                   json{{"title", m.new_chat_title}}});
  }
  if (m.pinned_message) {
    out.push_back({"pinned_message", "[系统] 有新置顶消息",
                   json{{"message_id", m.pinned_message->message_id}}});
  }
  return out;
}

// Decoded integers default to zero when Telegram leaves them out, so zero is turned into "no
// value" for the optional fields of the message parts.
std::optional<int64_t> NonZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// Only a missing or blank type is replaced; otherwise the sender's value passes through untouched,
// even with spaces around it.
std::string MimeOr(const std::string& mime, const char* fallback) {
  return TrimSpace(mime).empty() ? std::string(fallback) : mime;
}

// Used for both videos and animations, which share TelegramMedia.
VideoPart VideoFrom(const TelegramMedia& v, const std::string& caption) {
  VideoPart p;
  p.file_id = v.file_id;
  p.mime_type = MimeOr(v.mime_type, "video/mp4");
  p.duration = NonZero(v.duration);
  p.width = NonZero(v.width);
  p.height = NonZero(v.height);
  p.caption = caption;
  return p;
}

// The two parts of an event: a structured part and the same text as a text part.
std::vector<MessagePart> EventParts(const std::string& kind, const std::string& text, json data) {
  // data is moved into the first part, while text is copied because both parts need it.
  return {StructuredDataPart{.kind = kind, .text = text, .data = std::move(data)},
          TextPart{.text = text}};
}

// Common last step for updates that are not ordinary messages. These have no chat-and-message id
// pair to build a UID from, so the UID comes from BuildMessageUID, and they carry no reply target.
IncomingMessage EventMessage(const std::string& kind, const std::string& chat_id,
                             const std::string& user_id, ChatContext cc, const std::string& text,
                             json data, json raw_data, std::chrono::system_clock::time_point time) {
  IncomingMessage in;
  in.platform = "telegram";
  in.platform_user_id = user_id;
  in.platform_chat_id = chat_id;
  in.message_type = kind;
  in.content.parts = EventParts(kind, text, std::move(data));
  // Needs in.content, so the parts must be assigned first. The visible payload below in turn needs
  // this UID.
  in.message_uid = perception::BuildMessageUID("telegram", chat_id, user_id, kind, std::nullopt,
                                               in.content, time);
  in.chat_context = std::move(cc);
  in.raw_data = std::move(raw_data);
  // Reads the context and raw data back from "in", because the parameters were moved from just
  // above and no longer hold usable values.
  in.visible_payload = TelegramVisiblePayload(chat_id, user_id, kind, in.message_uid,
                                              in.chat_context, in.content, in.raw_data,
                                              std::nullopt, time);
  in.timestamp = time;
  return in;
}

}  // namespace

std::string TelegramUser::IDString() const { return IDText(id); }
std::string TelegramChat::IDString() const { return IDText(id); }
std::string TelegramContact::UserIDString() const { return IDText(user_id); }

// Tries the full name, then the username, then the number. First name "Ann" with no last name
// makes "Ann ", trimmed to "Ann"; with no name but username "ann" the result is "@ann". The last
// step uses to_string, so even id 0 gives "0" and the result is not empty.
std::string TelegramUser::DisplayName() const {
  std::string name = TrimSpace(first_name + " " + last_name);
  if (!name.empty()) return name;
  if (!username.empty()) return "@" + username;
  return std::to_string(id);
}

// The user takes precedence over sender_chat. If "from" is present its id is the answer, even when
// that is an empty string for id 0.
std::string TelegramMessage::SenderID() const {
  if (from) return from->IDString();
  if (sender_chat) return sender_chat->IDString();
  return "";
}

// A reply whose message_id is missing or zero is reported as no reply, since there would be
// nothing to refer to.
std::optional<std::string> TelegramMessage::ReplyToID() const {
  if (reply_to_message && reply_to_message->message_id != 0) {
    return std::to_string(reply_to_message->message_id);
  }
  return std::nullopt;
}

std::chrono::system_clock::time_point TelegramMessage::Timestamp() const {
  return EventTimeFromUnix(date);
}

std::string TelegramCallbackQuery::ChatID() const {
  if (!message || !message->chat) return "";
  return message->chat->IDString();
}

// Prefers the user from the new membership record and falls back to the old one. Both normally
// describe the same person, so this only matters when one record lacks its user.
std::optional<TelegramUser> TelegramChatMemberUpdate::TargetUser() const {
  if (new_chat_member && new_chat_member->user) return new_chat_member->user;
  if (old_chat_member && old_chat_member->user) return old_chat_member->user;
  return std::nullopt;
}

std::optional<TelegramUser> TelegramUserEvent::FromUser() const { return from ? from : user; }

// Takes the name of the folder that directly holds the file: "photos/file_1.jpg" gives "photos"
// and "a/b/c.ogg" gives "b". A path with no folder, such as "c.ogg" or "/c.ogg", and an empty path
// give "file".
std::string TelegramFile::FileKind() const {
  std::filesystem::path dir = std::filesystem::path(file_path).parent_path();
  std::string d = dir.string();
  if (d.empty() || d == "." || d == "/") return "file";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  std::string last = std::filesystem::path(d).filename().string();
  return last.empty() ? "file" : last;
}

Result<TelegramUpdate> DecodeUpdate(const json& value) {
  std::string err;
  TelegramUpdate u;
  Reader r(value, "telegramUpdate", &err);
  r.Int("update_id", &u.update_id);
  // Obj calls its decoder with three arguments. DecMessage takes four, and a default argument is
  // lost when a function is passed as a pointer, so this wrapper supplies the call with depth 0.
  auto msg = [](const json& j, TelegramMessage* m, std::string* e) { DecMessage(j, m, e); };
  r.Obj("message", &u.message, msg);
  r.Obj("edited_message", &u.edited_message, msg);
  r.Obj("channel_post", &u.channel_post, msg);
  r.Obj("edited_channel_post", &u.edited_channel_post, msg);
  r.Obj("callback_query", &u.callback_query,
        [](const json& j, TelegramCallbackQuery* q, std::string* e) {
          Reader rr(j, "telegramCallbackQuery", e);
          rr.Str("id", &q->id);
          rr.Obj("from", &q->from, DecUser);
          rr.Obj("message", &q->message,
                 [](const json& jj, TelegramMessage* m, std::string* ee) { DecMessage(jj, m, ee); });
          rr.Str("data", &q->data);
        });
  r.Obj("chat_join_request", &u.chat_join_request,
        [](const json& j, TelegramChatJoinRequest* q, std::string* e) {
          Reader rr(j, "telegramChatJoinRequest", e);
          rr.Obj("chat", &q->chat, DecChat);
          rr.Obj("from", &q->from, DecUser);
          rr.Int("date", &q->date);
        });
  auto member = [](const json& j, TelegramChatMemberUpdate* q, std::string* e) {
    Reader rr(j, "telegramChatMemberUpdate", e);
    rr.Obj("chat", &q->chat, DecChat);
    rr.Obj("from", &q->from, DecUser);
    rr.Int("date", &q->date);
    rr.Obj("old_chat_member", &q->old_chat_member, DecChatMember);
    rr.Obj("new_chat_member", &q->new_chat_member, DecChatMember);
    // The value is discarded, but reading it still checks its type: a via_join_request that is not
    // a boolean makes the whole update fail.
    bool via = false;
    rr.Bool("via_join_request", &via);
  };
  r.Obj("chat_member", &u.chat_member, member);
  r.Obj("my_chat_member", &u.my_chat_member, member);
  r.Obj("inline_query", &u.inline_query, DecUserEvent);
  r.Obj("chosen_inline_result", &u.chosen_inline_result, DecUserEvent);
  r.Obj("shipping_query", &u.shipping_query, DecUserEvent);
  r.Obj("pre_checkout_query", &u.pre_checkout_query, DecUserEvent);
  r.Obj("poll_answer", &u.poll_answer, [](const json& j, TelegramPollAnswer* a, std::string* e) {
    Reader rr(j, "telegramPollAnswer", e);
    rr.Str("poll_id", &a->poll_id);
    rr.Obj("user", &a->user, DecUser);
    rr.Obj("voter_chat", &a->voter_chat, DecChat);
    // Elements are bare numbers, not objects, so no Reader can be built on them and the
    // first-error rule is repeated by hand. A null element is an error here, unlike a null object
    // member, which is skipped.
    rr.List("option_ids", &a->option_ids, [](const json& v, int64_t* out, std::string* ee) {
      if (v.is_number_integer()) *out = v.get<int64_t>();
      else if (ee->empty()) *ee = "decode telegramPollAnswer: field option_ids: want integers";
    });
  });
  r.Obj("poll", &u.poll, DecPoll);
  // Must come after the last field is read and before raw is set, so a partly decoded update is
  // never returned.
  if (!err.empty()) return Fail(Error(err));
  // Keeps a full copy of the source JSON. The one other value that decodes without error is null,
  // and raw is then left at its default.
  if (value.is_object()) u.raw = value;
  return u;
}

// Follows the same scheme as DecodeUpdate: absent fields keep their defaults, and a field of the
// wrong type rejects the file.
Result<TelegramFile> DecodeFile(const json& value) {
  std::string err;
  TelegramFile f;
  Reader r(value, "telegramFile", &err);
  r.Str("file_id", &f.file_id);
  r.Str("file_unique_id", &f.file_unique_id);
  r.Int("file_size", &f.file_size);
  r.Str("file_path", &f.file_path);
  if (!err.empty()) return Fail(Error(err));
  return f;
}

// Names one type per message, so the order of the tests is the priority when several fields are
// set. A null pointer gives "unknown", and "text" is the fallback even when the text itself is
// empty.
std::string DetectMessageType(const TelegramMessage* m) {
  if (m == nullptr) return "unknown";
  if (m->poll) return "poll";
  if (m->contact) return "contact";
  // Must stay ahead of the location test: the Bot API also sets location on venue messages, and
  // they would otherwise be reported as "location".
  if (m->venue) return "venue";
  if (m->location) return "location";
  if (m->dice) return "dice";
  if (m->sticker) return "sticker";
  if (!m->photo.empty()) return "image";
  // Must stay ahead of the document test, because the Bot API also fills in document for
  // animations.
  if (m->animation) return "animation";
  if (m->video_note) return "video_note";
  if (m->video) return "video";
  if (m->voice || m->audio) return "audio";
  if (m->document) return "file";
  if (!m->new_chat_members.empty()) return "new_chat_members";
  if (m->left_chat_member) return "left_chat_member";
  if (!m->new_chat_title.empty()) return "new_chat_title";
  if (m->pinned_message) return "pinned_message";
  return "text";
}

// Builds the content by adding a part for each field found, unlike DetectMessageType, which stops
// at the first match. One message can therefore give several parts, with text coming first. The
// result is never empty.
std::vector<MessagePart> MessageParts(const TelegramMessage& m) {
  std::vector<MessagePart> parts;
  const std::string& caption = m.caption;
  // Text wins over the caption if both are set. The caption becomes a text part here and is also
  // copied to most media parts below, so plain-text consumers see it without looking into the
  // media.
  if (!m.text.empty()) {
    parts.push_back(TextPart{.text = m.text});
  } else if (!caption.empty()) {
    parts.push_back(TextPart{.text = caption});
  }
  if (!m.photo.empty()) {
    // photo holds one picture in several sizes, and the Bot API lists them from small to large, so
    // the last is the one with the most detail. back() is valid because of the emptiness test
    // above.
    const TelegramPhoto& p = m.photo.back();
    ImagePart img;
    img.file_id = p.file_id;
    img.caption = caption;
    img.width = NonZero(p.width);
    img.height = NonZero(p.height);
    parts.push_back(std::move(img));
  }
  if (m.sticker) {
    parts.push_back(StickerPart{.file_id = m.sticker->file_id, .emoji = m.sticker->emoji,
                                .set_name = m.sticker->set_name});
  }
  if (m.video) parts.push_back(VideoFrom(*m.video, caption));
  if (m.animation) parts.push_back(VideoFrom(*m.animation, caption));
  if (m.video_note) {
    VideoPart v;
    v.file_id = m.video_note->file_id;
    v.mime_type = "video/mp4";
    v.duration = NonZero(m.video_note->duration);
    // Video notes are square, so Telegram sends a single length and it serves as both width and
    // height.
    v.width = NonZero(m.video_note->length);
    v.height = NonZero(m.video_note->length);
    parts.push_back(std::move(v));
  }
  // At most one audio part is made, and voice comes first. The flag and the fallback type tell the
  // two apart later: Ogg for voice notes, MPEG for audio files.
  if (m.voice) {
    AudioPart a;
    a.file_id = m.voice->file_id;
    a.mime_type = MimeOr(m.voice->mime_type, "audio/ogg");
    a.duration = NonZero(m.voice->duration);
    a.is_voice_note = true;
    parts.push_back(std::move(a));
  } else if (m.audio) {
    AudioPart a;
    a.file_id = m.audio->file_id;
    a.mime_type = MimeOr(m.audio->mime_type, "audio/mpeg");
    a.duration = NonZero(m.audio->duration);
    a.caption = caption;
    parts.push_back(std::move(a));
  }
  if (m.document) {
    FilePart f;
    f.file_id = m.document->file_id;
    f.file_name = m.document->file_name;
    f.mime_type = MimeOr(m.document->mime_type, "application/octet-stream");
    f.file_size = NonZero(m.document->file_size);
    f.caption = caption;
    parts.push_back(std::move(f));
  }
  if (m.location) {
    LocationPart l;
    l.latitude = m.location->latitude;
    l.longitude = m.location->longitude;
    // Zero means that the accuracy was not sent, so the optional is left unset. This is the
    // floating-point counterpart of NonZero.
    if (m.location->horizontal_accuracy != 0) l.horizontal_accuracy = m.location->horizontal_accuracy;
    l.live_period = NonZero(m.location->live_period);
    l.heading = NonZero(m.location->heading);
    l.proximity_alert_radius = NonZero(m.location->proximity_alert_radius);
    parts.push_back(std::move(l));
  }
  // A venue without coordinates adds nothing here, because a location part is built around its
  // latitude and longitude.
  if (m.venue && m.venue->location) {
    LocationPart l;
    l.latitude = m.venue->location->latitude;
    l.longitude = m.venue->location->longitude;
    l.title = m.venue->title;
    l.address = m.venue->address;
    parts.push_back(std::move(l));
  }
  if (m.contact) {
    parts.push_back(ContactPart{.phone_number = m.contact->phone_number,
                                .first_name = m.contact->first_name,
                                .last_name = m.contact->last_name,
                                .user_id = m.contact->UserIDString(),
                                .vcard = m.contact->vcard});
  }
  if (m.poll) {
    PollPart p;
    p.question = m.poll->question;
    p.options = m.poll->options;
    p.is_anonymous = m.poll->is_anonymous;
    p.poll_type = m.poll->type;
    p.allows_multiple_answers = m.poll->allows_multiple_answers;
    p.total_voter_count = NonZero(m.poll->total_voter_count);
    p.is_closed = m.poll->is_closed;
    p.correct_option_id = NonZero(m.poll->correct_option_id);
    p.explanation = m.poll->explanation;
    parts.push_back(std::move(p));
  }
  if (m.dice) parts.push_back(DicePart{.emoji = m.dice->emoji, .value = m.dice->value});
  for (auto& s : ServiceSummaries(m)) {
    parts.push_back(StructuredDataPart{.kind = s.kind, .text = s.text, .data = s.data});
    parts.push_back(TextPart{.text = s.text});
  }
  // Guarantees at least one part. For example, a message holding only a venue without a location
  // yields "[不支持的消息类型] venue", with message_type "venue" in the data.
  if (parts.empty()) {
    std::string type = DetectMessageType(&m);
    std::string text = "[不支持的消息类型] " + type;
    parts = EventParts("unknown", text, json{{"message_type", type}});
  }
  return parts;
}

// Builds a UID from Telegram's own ids: chat -100 and message 7 give "telegram:-100:7". An edit
// made at 1700000000 gives "telegram:-100:7:edited:1700000000", so it doesn't collide with the
// original. If either id is missing the result is empty, and the caller must supply another UID.
std::string NativeMessageUID(std::string_view chat_id, int64_t message_id, bool edited,
                             int64_t edit_date) {
  if (chat_id.empty() || message_id == 0) return "";
  std::string uid = fmt::format("telegram:{}:{}", chat_id, message_id);
  if (!edited) return uid;
  if (edit_date != 0) return uid + ":edited:" + std::to_string(edit_date);
  // An edit without a date has nothing stable to identify it, so the current time in nanoseconds
  // is hashed. Calling this again for the same edit gives a different UID.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Now().time_since_epoch()).count();
  return uid + ":edited:" + ShortHash(std::to_string(ns));
}

// Converts new, edited and channel messages alike; edited affects only the UID and the is_edited
// flag. The timestamp comes from the message's date, for edits too.
IncomingMessage MessageToIncoming(const TelegramMessage& m, const json& raw, int64_t update_id,
                                  bool edited) {
  IncomingMessage in;
  in.content.parts = MessageParts(m);
  std::string type = DetectMessageType(&m);
  std::string chat_id = m.chat ? m.chat->IDString() : "";
  std::string user_id = m.SenderID();
  std::optional<std::string> reply_to = m.ReplyToID();
  auto time = m.Timestamp();
  std::string uid = NativeMessageUID(chat_id, m.message_id, edited, m.edit_date);
  // Happens when the chat or the message id is missing. The fallback takes the content as input,
  // so the parts have to be in place before this point.
  if (uid.empty()) {
    uid = perception::BuildMessageUID("telegram", chat_id, user_id, type, reply_to, in.content,
                                      time);
  }
  ChatContext cc = MessageChatContext(m);
  json chat = json::object();
  if (m.chat) {
    chat = json{{"id", m.chat->id},       {"type", m.chat->type},
                {"title", m.chat->title}, {"username", m.chat->username},
                {"thread_id", m.message_thread_id}};
  } else {
    // Writes the same keys with empty values, so readers of raw_data can rely on the shape of
    // "chat" even when the message had none.
    chat = json{{"id", 0}, {"type", ""}, {"title", ""}, {"username", ""},
                {"thread_id", m.message_thread_id}};
  }
  json raw_data = {
      {"update_id", update_id},
      {"message_id", m.message_id},
      {"from_user", UserMap(m.from)},
      {"chat", chat},
      {"chat_context",
       {{"is_group_chat", cc.is_group_chat},
        {"is_topic_message", cc.is_topic_message},
        {"thread_id", cc.thread_id}}},
      {"is_edited", edited},
      {"raw_update", raw},
  };
  in.platform = "telegram";
  in.platform_user_id = user_id;
  in.platform_chat_id = chat_id;
  in.message_type = type;
  in.message_uid = uid;
  in.chat_context = cc;
  in.raw_data = std::move(raw_data);
  // Uses in.raw_data because the local raw_data was moved from just above.
  in.visible_payload = TelegramVisiblePayload(chat_id, user_id, type, uid, in.chat_context,
                                              in.content, in.raw_data, reply_to, time);
  in.reply_to = reply_to;
  in.timestamp = time;
  return in;
}

IncomingMessage CallbackToIncoming(const TelegramCallbackQuery& q, const json& raw,
                                   int64_t update_id) {
  std::string user_id = q.from ? q.from->IDString() : "";
  std::string chat_id = q.ChatID();
  // Callbacks can arrive without an accompanying message or chat. The user's id then serves as the
  // chat id, which matches how Telegram numbers private chats.
  if (chat_id.empty()) chat_id = user_id;
  ChatContext cc;
  // The user is taken from q.from, the person who pressed the button. The attached message
  // supplies only the chat and thread details.
  if (q.message) {
    cc = MessageChatContext(*q.message);
  } else {
    cc.chat_id = chat_id;
    cc.chat_type = "private";
  }
  // Shows the button's data, or the query id if the data is blank, or nothing if both are.
  std::string label = !TrimSpace(q.data).empty() ? q.data : (!TrimSpace(q.id).empty() ? q.id : "");
  std::string text = "[回调按钮] " + label;
  // The contains test is required: operator[] on a const json object must not be called with an
  // absent key. Without the member this is null, whereas RawValue would have returned the whole
  // object.
  json member = raw.is_object() && raw.contains("callback_query") ? raw["callback_query"] : json();
  json raw_data = {{"update_id", update_id}, {"callback_query", member}, {"raw_update", raw}};
  // The callback struct has no date of its own, so the time of conversion is used.
  return EventMessage("callback_query", chat_id, user_id, std::move(cc), text,
                      json{{"id", q.id}, {"data", q.data}}, std::move(raw_data), Now());
}

IncomingMessage JoinRequestToIncoming(const TelegramChatJoinRequest& r, const json& raw,
                                      int64_t update_id) {
  std::string chat_id = r.chat ? r.chat->IDString() : "";
  std::string user_id = r.from ? r.from->IDString() : "";
  ChatContext cc = ChatContextFromChat(r.chat);
  // Prefers the title and falls back to the chat id, so the text reads like "[入群申请] Ann 请求加入
  // Club", or ends in "-100" for a chat without a title.
  std::string where = !TrimSpace(cc.chat_title).empty() ? cc.chat_title : cc.chat_id;
  std::string text = "[入群申请] " + (r.from ? r.from->DisplayName() : std::string("unknown")) +
                     " 请求加入 " + where;
  json v = RawValue(raw, "chat_join_request");
  // The same JSON is stored as join_request, the message type used here, and as chat_join_request,
  // Telegram's own name.
  json raw_data = {{"update_id", update_id}, {"join_request", v},         {"chat_join_request", v},
                   {"from_user", UserMap(r.from)}, {"chat", ChatMap(r.chat)}, {"raw_update", raw}};
  return EventMessage("join_request", chat_id, user_id, std::move(cc), text, json{{"value", v}},
                      std::move(raw_data), EventTimeFromUnix(r.date));
}

// Serves updates that differ only in kind, the message type to report, and raw_key, the member of
// the raw update to copy.
IncomingMessage ChatMemberToIncoming(const TelegramChatMemberUpdate& u, std::string_view kind,
                                     std::string_view raw_key, const json& raw,
                                     int64_t update_id) {
  std::optional<TelegramUser> target = u.TargetUser();
  std::string chat_id = u.chat ? u.chat->IDString() : "";
  // The message is attributed to the member whose status changed, not to the person who changed
  // it. That person is used only if there is no target, and is recorded as "actor" below.
  std::string user_id = target ? target->IDString() : (u.from ? u.from->IDString() : "");
  auto status = [](const std::optional<TelegramChatMember>& m) {
    if (m && !TrimSpace(m->status).empty()) return m->status;
    return std::string("unknown");
  };
  // A user Ann who joins gives "[成员状态变更] Ann: left -> member". A missing record or blank status is
  // shown as "unknown".
  std::string text = "[成员状态变更] " +
                     (target ? target->DisplayName() : std::string("unknown")) + ": " +
                     status(u.old_chat_member) + " -> " + status(u.new_chat_member);
  json v = RawValue(raw, raw_key);
  json raw_data = {{"update_id", update_id},        {std::string(kind), v},
                   {"actor", UserMap(u.from)},       {"target_user", UserMap(target)},
                   {"chat", ChatMap(u.chat)},        {"raw_update", raw},
                   {std::string(raw_key), v}};
  return EventMessage(std::string(kind), chat_id, user_id, ChatContextFromChat(u.chat), text,
                      json{{"value", v}}, std::move(raw_data), EventTimeFromUnix(u.date));
}

// Catch-all for updates without a dedicated converter. An empty text and an epoch time are the
// caller's way of asking for the defaults.
IncomingMessage GenericUpdateToIncoming(std::string_view kind, std::string_view raw_key,
                                        const json& raw, int64_t update_id,
                                        const std::optional<TelegramChat>& chat,
                                        const std::optional<TelegramUser>& user, std::string text,
                                        std::chrono::system_clock::time_point time) {
  std::string k(kind);
  std::string user_id = user ? user->IDString() : "";
  std::string chat_id;
  ChatContext cc;
  if (chat && chat->id != 0) {
    chat_id = chat->IDString();
    cc = ChatContextFromChat(chat);
  } else {
    // Without a usable chat, the chat id is the user's id, then the event's own id, then the kind.
    // A "poll" update with no user and {"id":"55"} under its key gets "55"; without that id it
    // gets "poll".
    if (!TrimSpace(user_id).empty()) chat_id = user_id;
    else if (std::string id = RawEventID(raw, raw_key); !TrimSpace(id).empty()) chat_id = id;
    else chat_id = k;
    cc.chat_id = chat_id;
    cc.chat_type = "private";
  }
  if (text.empty()) text = "[Telegram 事件] " + k;
  if (time == std::chrono::system_clock::time_point{}) time = Now();
  json v = RawValue(raw, raw_key);
  json raw_data = {{"update_id", update_id}, {k, v},
                   {"from_user", UserMap(user)}, {"chat", ChatMap(chat)},
                   {"raw_update", raw}};
  return EventMessage(k, chat_id, user_id, std::move(cc), text, json{{"value", v}},
                      std::move(raw_data), time);
}

IncomingMessage PollAnswerToIncoming(const TelegramPollAnswer& a, const json& raw,
                                     int64_t update_id) {
  std::string text = a.user ? "[投票回答] " + a.user->DisplayName()
                            : std::string("[Telegram 事件] poll_answer");
  if (!a.option_ids.empty()) {
    text += " -> ";
    // Indexes of the chosen options, so 0 is a real choice: {0, 2} appends " -> 0,2". With no
    // options chosen, as when a vote is retracted, the arrow is left out as well.
    for (size_t i = 0; i < a.option_ids.size(); ++i) {
      if (i > 0) text += ",";
      text += std::to_string(a.option_ids[i]);
    }
  }
  // A voter_chat with a non-zero id becomes the chat of the message; otherwise the fallbacks in
  // GenericUpdateToIncoming apply, starting with the user's id.
  return GenericUpdateToIncoming("poll_answer", "poll_answer", raw, update_id, a.voter_chat,
                                 a.user, text, Now());
}

std::string ToString(const json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return gofmt::FormatValue(value);
}

// Keeps 12 of the 40 hex digits, that is 48 bits. This is enough for a short label, but not a
// guarantee that two texts differ.
std::string ShortHash(std::string_view text) { return crypto::Sha1Hex(text).substr(0, 12); }

// Returns a new string, so the result stays valid after the input is gone. Input made only of
// whitespace gives an empty string, which is how callers test for blank values. The cast to
// unsigned char is needed because isspace is undefined for negative values, and UTF-8 bytes can be
// negative as plain char.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // As in TrimSpace, the cast keeps bytes above 127 within the range tolower accepts.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reduces text to a single path element and strips dots and spaces from its ends: "docs/a.txt/"
// gives "a.txt" and ".env" gives "env". An empty result means that no usable name was left, and
// the caller has to choose one.
std::string SafeFileName(std::string_view text) {
  std::string t = TrimSpace(text);
  // The last element of the path (trailing separators ignored).
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  // A lone "/" is kept here, since cutting after the slash would leave nothing. It is the one case
  // in which a slash reaches the loop below, which turns it into "_".
  if (size_t slash = t.rfind('/'); slash != std::string::npos && t != "/") t = t.substr(slash + 1);
  if (t.empty()) t = ".";
  for (char& c : t) {
    if (c == '/') c = '_';
  }
  size_t b = 0, e = t.size();
  while (b < e && (t[b] == '.' || t[b] == ' ')) ++b;
  while (e > b && (t[e - 1] == '.' || t[e - 1] == ' ')) --e;
  t = t.substr(b, e - b);
  // Input such as "", "." or ".." has been trimmed to nothing by now, so these all end up here as
  // an empty result.
  if (t.empty() || t == "." || t == "..") return "";
  return t;
}

}  // namespace mavrel::plugins::telegrambot
