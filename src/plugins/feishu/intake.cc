/*
 * Turns a raw event into an IncomingMessage, with the steps before it (decryption, token check,
 * challenge) as separate functions that share no mutable state. EventToIncoming ties most of the
 * rest together: it asks EventTypeOf for the type, applies the chat rule and then the ignored
 * senders, has FeishuMessageParts split the content, and derives a display text from those parts.
 * Fields are read through lists of alternative places, the first non-empty one winning, so the
 * order of names in such a list is part of the behavior. The profile helpers at the end filter and
 * merge user records.
 */
#include "src/plugins/feishu/intake.h"

#include <charconv>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::plugins::feishu {

using nlohmann::json;
namespace pc = perception;

namespace {

// A missing member reads as "" and a number as its digits, so the callers can treat absent and
// empty alike and pass the results to FirstNonEmpty.
std::string Str(const json& object, std::string_view key) { return ToString(Member(object, key)); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is not secret; the bytes are compared without an early exit.
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of all byte pairs; it stays zero only when every pair was equal,
  // and the loop runs the same number of times wherever the first difference lies.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

// The list of keys FeishuUserProfileMap copies. A member of the user record that isn't named here
// is dropped, so a new profile field has to be added to this table to get through.
constexpr const char* kProfileKeys[] = {
    "union_id",       "user_id",         "open_id",
    "name",           "en_name",         "nickname",
    "email",          "mobile",          "mobile_visible",
    "gender",         "avatar_key",      "avatar",
    "status",         "department_ids",  "leader_user_id",
    "city",           "country",         "work_station",
    "join_time",      "is_tenant_manager", "employee_no",
    "employee_type",  "positions",       "orders",
    "custom_attrs",   "enterprise_email", "idp_type",
    "time_zone",      "description",     "job_title",
    "need_send_notification", "notification_option", "is_frozen",
    "geo",            "job_level_id",    "job_family_id",
    "subscription_ids", "assign_info",   "department_path",
    "dotted_line_leader_user_ids"};

}  // namespace

Result<std::string> Pkcs7Unpad(std::string_view data, size_t block_size) {
  if (data.empty() || block_size == 0 || data.size() % block_size != 0) {
    return Fail("invalid padding size");
  }
  // The last byte tells how many bytes to remove: a 7-byte text in a 16-byte block ends in nine
  // bytes of value 9, and 16 - 9 gives the 7 back. The cast matters where char is signed, since a
  // byte of 0x80 or more would turn negative and then into a huge size_t.
  size_t n = static_cast<unsigned char>(data.back());
  if (n == 0 || n > block_size || n > data.size()) return Fail("invalid padding");
  // All n trailing bytes must hold n, not just the last one; otherwise data that happens to end in
  // a small byte would be cut short.
  for (size_t i = data.size() - n; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != n) return Fail("invalid padding");
  }
  return std::string(data.substr(0, data.size() - n));
}

Result<std::string> DecryptEventPayload(std::string_view encrypt_key, std::string_view encrypted) {
  // The digest is 32 bytes long whatever the length of the configured key, which is the key size
  // AES-256 needs.
  std::string key = crypto::Sha256(encrypt_key);
  MAVREL_ASSIGN_OR_RETURN(std::string cipher, crypto::Base64Decode(encrypted));
  if (cipher.size() < 16) return Fail("cipher too short");
  // Exactly 16 bytes is an IV with nothing after it. Beyond that the rest must be whole blocks: 40
  // bytes leave 24, which is refused.
  if (cipher.size() == 16 || (cipher.size() - 16) % 16 != 0) {
    return Fail("invalid ciphertext length");
  }
  // Asks for no padding handling, so the plaintext comes back even when its padding is broken and
  // the brace search below still has something to work on.
  MAVREL_ASSIGN_OR_RETURN(
      std::string plain,
      crypto::AesCbcDecrypt(key, std::string_view(cipher).substr(0, 16),
                            std::string_view(cipher).substr(16), crypto::Padding::kNone));
  if (auto unpadded = Pkcs7Unpad(plain, 16)) return *unpadded;
  // Reached only when unpadding failed. The outermost braces cut off stray bytes on both sides, so
  // xx{"b":2}yyy gives {"b":2}; whether the cut is valid JSON is left to whoever parses it.
  size_t open = plain.find('{');
  size_t close = plain.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return Fail("invalid decrypted event payload");
  }
  return plain.substr(open, close - open + 1);
}

Status MergeJSONObject(std::string_view text, json* payload) {
  MAVREL_ASSIGN_OR_RETURN(json decoded, mavrel::json::Parse(text));
  if (!decoded.is_object()) {
    return Fail(Errorf("cannot unmarshal {} into an object", decoded.type_name()));
  }
  // The payload is changed only after the parse and the object check have passed, so a failure
  // leaves it as it was. Members are replaced whole: a nested object takes the place of the old
  // one and isn't merged into it.
  for (auto& [k, v] : decoded.items()) (*payload)[k] = std::move(v);
  return OK();
}

bool VerifyToken(const json& payload, std::string_view configured) {
  if (configured.empty()) return true;
  std::string token = Str(payload, "token");
  // A non-empty top-level token settles the matter: if it is wrong, a correct token in the header
  // isn't consulted.
  if (!token.empty()) return ConstantTimeEquals(token, configured);
  std::string header_token = Str(ObjectMember(payload, "header"), "token");
  return !header_token.empty() && ConstantTimeEquals(header_token, configured);
}

std::string ChallengeValue(const json& payload) {
  // A declared url_verification returns its challenge directly, even when there is an event beside
  // it.
  if (Str(payload, "type") == "url_verification") return Str(payload, "challenge");
  std::string challenge = Str(payload, "challenge");
  const json* event = Member(payload, "event");
  // Without that type, a challenge counts only if there is no event object; with one, the payload
  // is an ordinary event and must go on to the mapping.
  if (!challenge.empty() && (event == nullptr || !event->is_object())) return challenge;
  return "";
}

std::string EventTypeOf(const json& payload) {
  const json& header = ObjectMember(payload, "header");
  const json& event = ObjectMember(payload, "event");
  // The header's type comes first and the payload's own "type" last, because that outermost field
  // can also name the kind of envelope, as "url_verification" does in ChallengeValue.
  return FirstNonEmpty({Str(header, "event_type"), Str(event, "type"), Str(event, "event_type"),
                        Str(payload, "event_type"), Str(payload, "type")});
}

bool IsMessageReceiveEvent(std::string_view type) {
  // The match ignores case and surrounding blanks. The substring tests admit variants such as
  // "x.message.receive", while "im.message.message_read_v1" contains neither substring and stays
  // out.
  std::string t = LowerASCII(TrimText(type));
  return t == "im.message.receive_v1" || t == "message" ||
         t.find("message.receive") != std::string::npos ||
         t.find("message_receive") != std::string::npos;
}

std::chrono::system_clock::time_point ParseFeishuTime(std::string_view text,
                                                      std::chrono::system_clock::time_point now) {
  std::string t = TrimText(text);
  if (t.empty()) return now;
  int64_t n = 0;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, n);
  // The whole text must be a number. "2024-01-02T03:04:05Z" parses as 2024 and stops at the dash,
  // so p isn't at the end and the RFC 3339 parser gets its turn.
  if (ec == std::errc() && p == end) {
    // The size of the number picks the unit: 1700000000 is read as seconds, 1700000000123 as
    // milliseconds, and both name a moment in November 2023.
    if (n <= 1'000'000'000'000LL) return std::chrono::system_clock::time_point(std::chrono::seconds(n));
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(n));
  }
  if (auto parsed = gofmt::ParseRFC3339(t)) return *parsed;
  return now;
}

std::string ExtractTextContent(std::string_view content, std::string_view message_type) {
  std::string t = TrimText(content);
  if (t.empty()) return "";
  auto decoded = mavrel::json::Parse(t);
  // Anything that isn't a JSON object, plain words or a JSON array alike, is itself the text.
  if (!decoded || !decoded->is_object()) return t;
  if (std::string text = Str(*decoded, "text"); !text.empty()) return text;
  if (std::string title = Str(*decoded, "title"); !title.empty()) return title;
  // An object with neither text nor title yields "" when the type is known, which lets
  // EventToIncoming go on to its own fallbacks; without a type the JSON itself is returned.
  return message_type.empty() ? t : "";
}

std::vector<pc::MessagePart> FeishuMessageParts(const std::string& type,
                                                const std::string& content) {
  // Stays an empty object when the content is empty, not JSON or not an object, so the lookups in
  // the branches below find nothing and need no checks of their own.
  json o = json::object();
  if (!content.empty()) {
    if (auto decoded = mavrel::json::Parse(content); decoded && decoded->is_object()) {
      o = std::move(*decoded);
    }
  }
  std::vector<pc::MessagePart> parts;
  // Drops empty texts, so a post without a title or an element without text leaves no empty part
  // behind.
  auto text = [&](std::string t, const char* format) {
    if (!t.empty()) parts.emplace_back(pc::TextPart{.text = std::move(t), .format = format});
  };
  if (type == "text") {
    // Raw content is taken as the text only if it isn't JSON. JSON without a "text" member gives
    // no part here, and EventToIncoming then supplies a placeholder.
    if (std::string t = Str(o, "text"); !t.empty()) {
      text(t, "plain");
    } else if (!content.empty() && !IsJSON(content)) {
      text(content, "plain");
    }
  } else if (type == "post") {
    const json* block = nullptr;
    // The first language that holds an object wins, and the other isn't read, so a post in both
    // languages isn't doubled.
    for (const char* lang : {"zh_cn", "en_us"}) {
      const json* b = Member(o, lang);
      if (b != nullptr && b->is_object()) {
        block = b;
        break;
      }
    }
    if (block == nullptr) return parts;
    text(Str(*block, "title"), "plain");
    const json* paragraphs = Member(*block, "content");
    if (paragraphs == nullptr || !paragraphs->is_array()) return parts;
    for (const json& paragraph : *paragraphs) {
      if (!paragraph.is_array()) continue;
      // Parts keep the order of the elements, but paragraph breaks aren't recorded. Tags not
      // handled below, such as "at", add nothing, and a link contributes its text without its
      // address.
      for (const json& e : paragraph) {
        if (!e.is_object()) continue;
        std::string tag = Str(e, "tag");
        if (tag == "text" || tag == "a") {
          text(Str(e, "text"), "plain");
        } else if (tag == "md") {
          text(Str(e, "text"), "markdown");
        } else if (tag == "img" || tag == "image") {
          if (std::string key = Str(e, "image_key"); !key.empty()) {
            parts.emplace_back(pc::ImagePart{.file_id = key});
          }
        }
      }
    }
  } else if (type == "image") {
    if (std::string key = Str(o, "image_key"); !key.empty()) {
      parts.emplace_back(pc::ImagePart{.file_id = key});
    }
  } else if (type == "file") {
    if (std::string key = Str(o, "file_key"); !key.empty()) {
      parts.emplace_back(pc::FilePart{.file_id = key, .file_name = Str(o, "file_name")});
    }
  } else if (type == "audio") {
    if (std::string key = Str(o, "file_key"); !key.empty()) {
      parts.emplace_back(pc::AudioPart{.file_id = key});
    }
  } else if (type == "video") {
    if (std::string key = Str(o, "file_key"); !key.empty()) {
      parts.emplace_back(pc::VideoPart{.file_id = key});
    }
  } else if (type == "sticker") {
    if (std::string key = Str(o, "file_key"); !key.empty()) {
      parts.emplace_back(pc::StickerPart{.file_id = key});
    }
  } else {
    // Other types, for example "interactive", are reduced to their text or title.
    text(ExtractTextContent(content, type), "plain");
  }
  return parts;
}

// Labels the parts that aren't text. EventToIncoming uses the result when a message has no words
// of its own, so text parts are passed over here.
std::string DescribeParts(const std::vector<pc::MessagePart>& parts) {
  std::vector<std::string> labels;
  for (const auto& part : parts) {
    if (std::holds_alternative<pc::VideoPart>(part)) {
      labels.emplace_back("[视频]");
    } else if (auto* img = std::get_if<pc::ImagePart>(&part)) {
      if (!img->file_id.empty()) labels.emplace_back("[图片]");
    } else if (auto* f = std::get_if<pc::FilePart>(&part)) {
      // The file key stands in for a missing name; with neither, the file gets no label.
      std::string name = !f->file_name.empty() ? f->file_name : f->file_id;
      if (!name.empty()) labels.push_back(fmt::format("[文件: {}]", name));
    } else if (std::holds_alternative<pc::AudioPart>(part)) {
      labels.emplace_back("[语音]");
    } else if (std::holds_alternative<pc::StickerPart>(part)) {
      labels.emplace_back("[贴纸]");
    }
  }
  std::string out;
  for (const auto& l : labels) out += (out.empty() ? "" : " ") + l;
  return out;
}

std::string FeishuMentionName(const json& mentions, std::string_view user_id) {
  if (user_id.empty() || !mentions.is_array() || mentions.empty()) return "";
  for (const json& m : mentions) {
    if (!m.is_object()) continue;
    std::string name = TrimText(Str(m, "name"));
    // An entry without a name is skipped rather than ending the search, so a later entry for the
    // same user can still supply one.
    if (name.empty()) continue;
    std::string id = FirstNonEmpty({Str(m, "key"), Str(m, "user_id")});
    if (const json* inner = Member(m, "id"); inner != nullptr && inner->is_object()) {
      // The ids inside the "id" object go before the outer key, so an entry with key "@_user_1"
      // and open_id "ou_a" is found under "ou_a" and not under its key.
      id = FirstNonEmpty(
          {Str(*inner, "open_id"), Str(*inner, "user_id"), Str(*inner, "union_id"), id});
    }
    if (id == user_id) return name;
  }
  return "";
}

Intake EventToIncoming(const json& p, const RuntimeConfig& cfg,
                       std::chrono::system_clock::time_point now) {
  Intake out;
  std::string type = EventTypeOf(p);
  // An event without any type passes and is judged by its shape; only a type that names something
  // else is turned away.
  if (!type.empty() && !IsMessageReceiveEvent(type)) return out;
  const json* event_value = Member(p, "event");
  if (event_value == nullptr || !event_value->is_object()) return out;
  const json& e = *event_value;
  const json& header = ObjectMember(p, "header");
  const json* message_value = Member(e, "message");
  // When there is no "message" object the event itself takes its place, so events that carry the
  // message fields directly are read by the same lookups.
  const json& m = message_value != nullptr && message_value->is_object() ? *message_value : e;
  const json& sender = ObjectMember(e, "sender");
  const json& sender_id = ObjectMember(sender, "sender_id");

  json mentions = json::array();
  // An empty list in the message doesn't hide the event's list.
  if (const json* mm = Member(m, "mentions"); mm != nullptr && mm->is_array() && !mm->empty()) {
    mentions = *mm;
  } else if (const json* em = Member(e, "mentions"); em != nullptr && em->is_array()) {
    mentions = *em;
  }

  std::string chat_id = FirstNonEmpty(
      {Str(m, "chat_id"), Str(m, "open_chat_id"), Str(e, "chat_id"), Str(e, "open_chat_id")});
  // Set before the rule is applied, so a refused event still tells which chat it came from. The
  // returns above this line leave it empty.
  out.chat_id = chat_id;
  if (!cfg.allow_all_chats && (chat_id.empty() || !cfg.allowed_chats.contains(chat_id))) {
    out.chat_refused = true;
    return out;
  }
  std::string sender_key =
      FirstNonEmpty({Str(sender_id, "open_id"), Str(sender_id, "user_id"),
                     Str(sender_id, "union_id"), Str(e, "open_id"), Str(e, "user_id"),
                     Str(e, "union_id"), Str(e, "sender_id")});
  // Only the one id chosen above is compared: with an open_id present, listing the sender's
  // union_id has no effect. This return leaves chat_refused false, which tells an ignored sender
  // from a refused chat.
  if (!sender_key.empty() && cfg.ignored_users.contains(sender_key)) return out;
  std::string user_id = sender_key.empty() ? "feishu-unknown" : sender_key;
  std::string sender_name = FirstNonEmpty({Str(sender, "name"), Str(sender, "sender_name")});
  // A sender who is also mentioned in the message can be named from the mention list.
  if (sender_name.empty()) sender_name = FeishuMentionName(mentions, user_id);

  json profile = {{"platform_user_id", user_id}};
  for (const char* key : {"open_id", "user_id", "union_id"}) {
    if (std::string v = Str(sender_id, key); !v.empty()) profile[key] = v;
  }
  if (std::string v = Str(sender, "sender_type"); !v.empty()) profile["sender_type"] = v;
  if (!sender_name.empty()) {
    profile["name"] = sender_name;
    profile["sender_name"] = sender_name;
  }

  std::string message_type = FirstNonEmpty(
      {Str(m, "message_type"), Str(e, "message_type"), Str(e, "msg_type"), "text"});
  std::string content;
  if (const json* raw = FirstNonEmptyRaw({Member(m, "content"), Member(e, "content")})) {
    // Content usually arrives as a string that itself holds JSON. A direct object is written back
    // to text, so FeishuMessageParts has one form to parse.
    content = raw->is_string() ? raw->get<std::string>() : mavrel::json::Marshal(*raw);
  }
  std::string message_id = FirstNonEmpty({Str(m, "message_id"), Str(e, "message_id"),
                                          Str(e, "open_message_id"), Str(header, "event_id")});
  pc::UnifiedMessage body{.parts = FeishuMessageParts(message_type, content),
                          .metadata = json{{"feishu_message_type", message_type}}};
  // The text falls through four sources: the text parts, a plain "text" field, the labels of the
  // parts, and a marker with the type. An image gives "[图片]" and a post in no known language
  // "[Feishu message] post", so the text is non-empty from here on.
  std::string text = pc::PlainText(body);
  if (text.empty()) text = FirstNonEmpty({Str(m, "text"), Str(e, "text")});
  if (text.empty()) text = DescribeParts(body.parts);
  if (text.empty()) text = "[Feishu message] " + message_type;
  // Gives the body at least one part. A message with parts, such as an image, keeps them unchanged
  // even when its text is only a label.
  if (body.parts.empty()) body.parts.emplace_back(pc::TextPart{.text = text, .format = "plain"});

  auto timestamp = ParseFeishuTime(FirstNonEmpty({Str(m, "create_time"), Str(e, "create_time"),
                                                  Str(header, "create_time"), Str(p, "ts")}),
                                   now);
  // Only "p2p" makes a one-to-one chat; a missing or different type counts as a group.
  std::string given_chat_type = FirstNonEmpty({Str(m, "chat_type"), Str(e, "chat_type")});
  pc::ChatContext chat{.chat_id = chat_id,
                       .chat_type = given_chat_type.empty() ? "group" : given_chat_type,
                       .is_group_chat = given_chat_type != "p2p"};

  // Must be built before body is moved into the message below, since content_parts reads
  // body.parts.
  json visible = {{"source", kPlatform},
                  {"platform", kPlatform},
                  {"sender", user_id},
                  {"user_id", user_id},
                  {"platform_user_id", user_id},
                  {"chat_id", chat_id},
                  {"platform_chat_id", chat_id},
                  {"type", message_type},
                  {"message_type", message_type},
                  {"sender_name", sender_name},
                  {"user_name", sender_name},
                  {"sender_profile", profile},
                  {"text", text},
                  {"content", text},
                  {"message_uid", message_id},
                  {"content_parts", pc::MessagePartsToMaps(body.parts)}};

  out.message = pc::IncomingMessage{.platform = kPlatform,
                                    .platform_user_id = user_id,
                                    .platform_chat_id = chat_id,
                                    .message_type = message_type,
                                    .content = std::move(body),
                                    .message_uid = message_id,
                                    .chat_context = std::move(chat),
                                    .raw_data = p,
                                    .visible_payload = std::move(visible),
                                    .timestamp = timestamp};
  return out;
}

json FeishuUserProfileMap(const json& user) {
  json out = json::object();
  if (!user.is_object()) return out;
  for (const char* key : kProfileKeys) {
    if (const json* v = Member(user, key); v != nullptr) out[key] = *v;
  }
  return out;
}

bool IsEmptyProfileValue(const json& v) {
  if (v.is_null()) return true;
  // A string of blanks counts as empty. Numbers and booleans don't, so 0 and false are kept by the
  // merge.
  if (v.is_string()) return utf8::TrimSpace(v.get_ref<const std::string&>()).empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

json MergeFeishuProfile(const json& base, const json& extra) {
  bool base_empty = !base.is_object() || base.empty();
  bool extra_empty = !extra.is_object() || extra.empty();
  if (base_empty && extra_empty) return nullptr;
  // A base that isn't an object is replaced by an empty one, so extra alone can form the result.
  json out = base.is_object() ? base : json::object();
  if (extra_empty) return out;
  for (const auto& [k, v] : extra.items()) {
    if (IsEmptyProfileValue(v)) continue;
    // Names already in base win, while any other non-empty member of extra replaces the one in
    // base.
    if (k == "name" || k == "sender_name") {
      const json* have = Member(out, k);
      if (have != nullptr && !IsEmptyProfileValue(*have)) continue;
    }
    out[k] = v;
  }
  return out;
}

}  // namespace mavrel::plugins::feishu
