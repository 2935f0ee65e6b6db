/*
 * Implements a chat client with one websocket for live events and outgoing envelopes, plus REST
 * calls over HTTP, and the JSON decoding both rely on. Connect dials, then starts a read thread
 * and a heartbeat thread; ReadLoop decodes a frame, advances last_seq_, updates identities and
 * routes, and hands the event to handlers run as tasks. A lost connection is signalled by emptying
 * conn_, after which the read thread alone redials. Websocket sends funnel through SendEnvelope
 * and need a successful Connect first; REST calls work without it.
 */
#include "src/plugins/mavrelim/imsdk/client.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <utility>

#include "src/base/crypto.h"
#include "src/base/files.h"
#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::plugins::mavrelim::imsdk {

using namespace ::mavrel::utf8;  // NOLINT

// DecodeReply wraps this sentinel, so a caller can tell a reply refused by its status or success
// flag from a transport or decode error.
const Error kHTTPRequestFailed{"mavrelim: http request failed"};
// SendEnvelope returns this when there is no current connection, and also when the task group is
// gone or does not start the writer.
const Error kNotConnected{"mavrelim: websocket is not connected"};

namespace {

using nlohmann::json;

// host_ has no trailing slash and the paths given to DoAPI begin with one, so this prefix starts
// with a slash and ends without.
constexpr char kAPIPrefix[] = "/api/v1/mavrel-api";

// ---- JSON field readers: an absent or null member keeps the zero value ----

const json* Member(const json& o, const char* key) {
  // The returned pointer points into o, so it holds only while o is alive and unchanged.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// Reports the key and the JSON type name but not the value, which keeps field contents out of
// error text.
Error FieldError(const char* key, const char* want, const json& got) {
  return Errorf("mavrelim: decode {}: want {}, got {}", key, want, got.type_name());
}

// The parser stores 7 as unsigned and -7 as signed. The signed branch accepts non-negative numbers
// that were built in code from signed integers; -7, 7.0 and "7" all fail.
Status ReadU64(const json& o, const char* key, uint64_t* out) {
  const json* v = Member(o, key);
  if (v == nullptr) return OK();
  if (v->is_number_unsigned()) {
    *out = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    return Fail(FieldError(key, "unsigned integer", *v));
  }
  return OK();
}

Status ReadI64(const json& o, const char* key, int64_t* out) {
  const json* v = Member(o, key);
  if (v == nullptr) return OK();
  if (!v->is_number_integer()) return Fail(FieldError(key, "integer", *v));
  // is_number_integer is also true for unsigned values, so 9223372036854775808, one past
  // INT64_MAX, gets through the check above and would turn negative in the int64_t conversion.
  if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(FieldError(key, "integer", *v));
  }
  *out = v->get<int64_t>();
  return OK();
}

Status ReadStr(const json& o, const char* key, std::string* out) {
  const json* v = Member(o, key);
  if (v == nullptr) return OK();
  if (!v->is_string()) return Fail(FieldError(key, "string", *v));
  *out = v->get<std::string>();
  return OK();
}

Status ReadBool(const json& o, const char* key, bool* out) {
  const json* v = Member(o, key);
  if (v == nullptr) return OK();
  if (!v->is_boolean()) return Fail(FieldError(key, "boolean", *v));
  *out = v->get<bool>();
  return OK();
}

// Keeps "not given" apart from zero: with no "online" member the optional stays unset, while an
// explicit false gives a set optional holding false. out is written only after read has succeeded.
template <typename T, typename Fn>
Status ReadOpt(const json& o, const char* key, std::optional<T>* out, Fn read) {
  if (Member(o, key) == nullptr) return OK();
  T value{};
  MAVREL_RETURN_IF_ERROR(read(o, key, &value));
  *out = std::move(value);
  return OK();
}

// A missing or null time leaves *out unset, but text that does not parse as RFC 3339 fails the
// whole decode, with the key named in the wrapped error.
Status ReadTime(const json& o, const char* key, std::optional<TimePoint>* out) {
  const json* v = Member(o, key);
  if (v == nullptr) return OK();
  if (!v->is_string()) return Fail(FieldError(key, "time text", *v));
  auto t = gofmt::ParseRFC3339(v->get<std::string>());
  if (!t) return Fail(Wrapf(t.error(), "mavrelim: decode {}", key));
  *out = *t;
  return OK();
}

// Decoders call this before reading fields because nlohmann's find returns end() on a non-object.
// Without it an array or a string would decode without error into a struct of default values.
Status WantObject(const json& v, const char* what) {
  if (!v.is_object()) return Fail(Errorf("mavrelim: decode {}: want object, got {}", what, v.type_name()));
  return OK();
}

// No field is required, so {} decodes to an Actor with default values. The first field of the
// wrong type ends the decode with an error; the other struct decoders here work the same way.
Result<Actor> DecodeActor(const json& v) {
  MAVREL_RETURN_IF_ERROR(WantObject(v, "actor"));
  Actor a;
  MAVREL_RETURN_IF_ERROR(ReadU64(v, "id", &a.id));
  MAVREL_RETURN_IF_ERROR(ReadI64(v, "type", &a.type));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "name", &a.name));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "avatar", &a.avatar));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "subtitle", &a.subtitle));
  MAVREL_RETURN_IF_ERROR(ReadOpt<bool>(v, "online", &a.online, ReadBool));
  MAVREL_RETURN_IF_ERROR(ReadOpt<int64_t>(v, "role", &a.role, ReadI64));
  return a;
}

// A null actor leaves *out unset, whereas {} sets it to an Actor of default values.
Status ReadActor(const json& o, const char* key, std::optional<Actor>* out) {
  const json* v = Member(o, key);
  if (v == nullptr) return OK();
  MAVREL_ASSIGN_OR_RETURN(*out, DecodeActor(*v));
  return OK();
}

Result<MavrelIdentity> DecodeIdentity(const json& v) {
  MAVREL_RETURN_IF_ERROR(WantObject(v, "mavrel identity"));
  MavrelIdentity i;
  MAVREL_RETURN_IF_ERROR(ReadU64(v, "id", &i.id));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "name", &i.name));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "avatar", &i.avatar));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "description", &i.description));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "routing_key", &i.routing_key));
  return i;
}

Status ReadIdentity(const json& o, const char* key, std::optional<MavrelIdentity>* out) {
  const json* v = Member(o, key);
  if (v == nullptr) return OK();
  MAVREL_ASSIGN_OR_RETURN(*out, DecodeIdentity(*v));
  return OK();
}

// success stays unset when the sender gave no outcome, which differs from an explicit false; a
// missing cleared just keeps its default.
Result<ConversationStatus> DecodeStatus(const json& v) {
  MAVREL_RETURN_IF_ERROR(WantObject(v, "conversation status"));
  ConversationStatus s;
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "conversation_id", &s.conversation_id));
  MAVREL_RETURN_IF_ERROR(ReadActor(v, "actor", &s.actor));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "kind", &s.kind));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "tool_name", &s.tool_name));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "text", &s.text));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "detail", &s.detail));
  MAVREL_RETURN_IF_ERROR(ReadOpt<bool>(v, "success", &s.success, ReadBool));
  MAVREL_RETURN_IF_ERROR(ReadTime(v, "updated_at", &s.updated_at));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "cleared", &s.cleared));
  return s;
}

Result<PlatformBinding> DecodeBinding(const json& v) {
  MAVREL_RETURN_IF_ERROR(WantObject(v, "platform binding"));
  PlatformBinding b;
  MAVREL_RETURN_IF_ERROR(ReadU64(v, "id", &b.id));
  MAVREL_RETURN_IF_ERROR(ReadU64(v, "mavrel_instance_id", &b.mavrel_instance_id));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "platform_token", &b.platform_token));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "callback_url", &b.callback_url));
  MAVREL_RETURN_IF_ERROR(ReadI64(v, "status", &b.status));
  MAVREL_RETURN_IF_ERROR(ReadTime(v, "created_at", &b.created_at));
  MAVREL_RETURN_IF_ERROR(ReadTime(v, "updated_at", &b.updated_at));
  return b;
}

Result<User> DecodeUser(const json& v) {
  MAVREL_RETURN_IF_ERROR(WantObject(v, "user"));
  User u;
  MAVREL_RETURN_IF_ERROR(ReadU64(v, "id", &u.id));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "username", &u.username));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "email", &u.email));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "nickname", &u.nickname));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "avatar", &u.avatar));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "bio", &u.bio));
  MAVREL_RETURN_IF_ERROR(ReadOpt<int64_t>(v, "status", &u.status, ReadI64));
  MAVREL_RETURN_IF_ERROR(ReadTime(v, "last_login_at", &u.last_login_at));
  MAVREL_RETURN_IF_ERROR(ReadTime(v, "created_at", &u.created_at));
  return u;
}

// The type string picks which alternative of EventData is filled, and ApplyEventState later goes
// by that alternative, not by the string. Empty or null data yields a default EventData whatever
// the type, so a handler must check the alternative before using it.
Result<EventData> DecodeEventData(const std::string& type, std::string_view raw) {
  std::string_view trimmed = TrimSpace(raw);
  if (trimmed.empty() || trimmed == "null") return EventData{};
  // The parser needs its fully qualified name here because plain json names the nlohmann type in
  // this namespace.
  MAVREL_ASSIGN_OR_RETURN(json v, ::mavrel::json::Parse(trimmed));
  if (type == "connected") {
    MAVREL_RETURN_IF_ERROR(WantObject(v, "connected"));
    ConnectedEvent e;
    MAVREL_RETURN_IF_ERROR(ReadActor(v, "actor", &e.actor));
    MAVREL_RETURN_IF_ERROR(ReadIdentity(v, "mavrel_identity", &e.mavrel_identity));
    if (const json* clones = Member(v, "clone_identities")) {
      MAVREL_RETURN_IF_ERROR(WantObject(*clones, "clone_identities"));
      // The keys are conversation ids; ApplyEventState uses them to index clones_. One malformed
      // identity fails the whole event.
      for (const auto& [id, ident] : clones->items()) {
        MAVREL_ASSIGN_OR_RETURN(e.clone_identities[id], DecodeIdentity(ident));
      }
    }
    return EventData{std::move(e)};
  }
  // This routing_key belongs to the event and is separate from the one inside clone_identity.
  // ApplyEventState takes the route from the event's own key.
  if (type == "chain.bind") {
    MAVREL_RETURN_IF_ERROR(WantObject(v, "chain.bind"));
    ChainBindEvent e;
    MAVREL_RETURN_IF_ERROR(ReadStr(v, "conversation_id", &e.conversation_id));
    MAVREL_RETURN_IF_ERROR(ReadStr(v, "purpose", &e.purpose));
    MAVREL_RETURN_IF_ERROR(ReadStr(v, "routing_key", &e.routing_key));
    MAVREL_RETURN_IF_ERROR(ReadIdentity(v, "clone_identity", &e.clone_identity));
    return EventData{std::move(e)};
  }
  if (type == "typing") {
    MAVREL_RETURN_IF_ERROR(WantObject(v, "typing"));
    TypingEvent e;
    MAVREL_RETURN_IF_ERROR(ReadStr(v, "conversation_id", &e.conversation_id));
    MAVREL_RETURN_IF_ERROR(ReadActor(v, "actor", &e.actor));
    return EventData{std::move(e)};
  }
  // New and updated messages both arrive as a Message, so a handler that serves the two must look
  // at the envelope's type to tell them apart.
  if (type == "message.new" || type == "message.update") {
    MAVREL_ASSIGN_OR_RETURN(Message m, DecodeMessage(v));
    return EventData{std::move(m)};
  }
  if (type == "message.ack") {
    MAVREL_RETURN_IF_ERROR(WantObject(v, "message.ack"));
    MessageAck e;
    MAVREL_RETURN_IF_ERROR(ReadU64(v, "message_id", &e.message_id));
    MAVREL_RETURN_IF_ERROR(ReadU64(v, "seq", &e.seq));
    return EventData{e};
  }
  if (type == "message.read.sync") {
    MAVREL_RETURN_IF_ERROR(WantObject(v, "message.read.sync"));
    ReadState e;
    MAVREL_RETURN_IF_ERROR(ReadStr(v, "conversation_id", &e.conversation_id));
    MAVREL_RETURN_IF_ERROR(ReadU64(v, "last_read_msg_id", &e.last_read_msg_id));
    return EventData{std::move(e)};
  }
  if (type == "skill.activate" || type == "skill.deactivate") {
    MAVREL_RETURN_IF_ERROR(WantObject(v, "skill command"));
    SkillCommand e;
    MAVREL_RETURN_IF_ERROR(ReadStr(v, "name", &e.name));
    MAVREL_RETURN_IF_ERROR(ReadStr(v, "routing_key", &e.routing_key));
    return EventData{std::move(e)};
  }
  if (type == "platform.binding") {
    MAVREL_ASSIGN_OR_RETURN(PlatformBinding b, DecodeBinding(v));
    return EventData{std::move(b)};
  }
  if (type == "mavrel.status") {
    MAVREL_ASSIGN_OR_RETURN(ConversationStatus s, DecodeStatus(v));
    return EventData{std::move(s)};
  }
  if (type == "mavrel.error") {
    MAVREL_RETURN_IF_ERROR(WantObject(v, "mavrel.error"));
    ErrorPayload e;
    MAVREL_RETURN_IF_ERROR(ReadStr(v, "message", &e.message));
    return EventData{std::move(e)};
  }
  if (type == "conversation.update") {
    MAVREL_RETURN_IF_ERROR(WantObject(v, "conversation.update"));
    // This event type comes in several shapes. One of these members marks a full conversation;
    // contains tests presence alone, so "owner_id": null also selects this branch.
    if (v.contains("owner_id") || v.contains("members") || v.contains("last_message")) {
      MAVREL_ASSIGN_OR_RETURN(Conversation c, DecodeConversation(v));
      return EventData{std::move(c)};
    }
    // A lone id such as {"conversation_id":"c1"} becomes a ConversationRef. With a second member,
    // say name, the object goes on as raw JSON below, so the extra member is not dropped.
    if (v.size() == 1 && v.contains("conversation_id")) {
      ConversationRef r;
      MAVREL_RETURN_IF_ERROR(ReadStr(v, "conversation_id", &r.conversation_id));
      return EventData{std::move(r)};
    }
    return EventData{std::move(v)};
  }
  // Types not handled above, "pong" among them, pass through as raw JSON as long as the data is an
  // object. An array or string is an error, and ReadLoop then drops the frame.
  MAVREL_RETURN_IF_ERROR(WantObject(v, "event data"));
  return EventData{std::move(v)};
}

// ---- URL pieces ----

bool Unreserved(unsigned char c) {
  // The ranges are spelled out rather than left to isalnum, whose answer can change with the
  // locale. These are the characters that URLs carry unescaped everywhere.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Percent-encodes for a query value or for one path segment. "a b/c+d" gives "a+b%2Fc%2Bd" with
// query set and "a%20b%2Fc+d" without.
std::string Escape(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool keep = Unreserved(c);
    if (!query && !keep) {
      // These characters may stand as they are inside a path segment. '/', '?' and '#' are left
      // out of the list on purpose of the rule: an id containing them must remain one segment.
      keep = c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // c is unsigned, so c >> 4 stays within 0 to 15; a signed char above 0x7F would give a
      // negative index. Byte 0xE9 becomes "%E9".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes Escape in query mode: "%41+b" becomes "A b". BuildWSURL uses it on the base URL's own
// parameters so that escaping them again does not encode them twice.
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both hex digits must lie inside s. For "%4" the sum i + 2 is 2, equal to the size, so it
      // fails; "%41" has size 3 and passes.
      if (i + 2 >= s.size()) return Fail(Errorf("invalid URL escape"));
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Errorf("invalid URL escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// ---- public decoders and encoders ----

Result<Message> DecodeMessage(const json& v) {
  MAVREL_RETURN_IF_ERROR(WantObject(v, "message"));
  Message m;
  MAVREL_RETURN_IF_ERROR(ReadU64(v, "id", &m.id));
  MAVREL_RETURN_IF_ERROR(ReadU64(v, "sequence", &m.sequence));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "conversation_id", &m.conversation_id));
  MAVREL_RETURN_IF_ERROR(ReadI64(v, "type", &m.type));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "content", &m.content));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "file_id", &m.file_id));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "media_url", &m.media_url));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "file_name", &m.file_name));
  MAVREL_RETURN_IF_ERROR(ReadI64(v, "file_size", &m.file_size));
  MAVREL_RETURN_IF_ERROR(ReadI64(v, "duration", &m.duration));
  // The optional keeps "no reply" apart from a reply to id 0, and MessageBody makes the same
  // distinction when sending.
  MAVREL_RETURN_IF_ERROR(ReadOpt<uint64_t>(v, "reply_to_id", &m.reply_to_id, ReadU64));
  MAVREL_RETURN_IF_ERROR(ReadTime(v, "recalled_at", &m.recalled_at));
  MAVREL_RETURN_IF_ERROR(ReadTime(v, "created_at", &m.created_at));
  MAVREL_RETURN_IF_ERROR(ReadActor(v, "sender", &m.sender));
  return m;
}

Result<Conversation> DecodeConversation(const json& v) {
  MAVREL_RETURN_IF_ERROR(WantObject(v, "conversation"));
  Conversation c;
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "id", &c.id));
  MAVREL_RETURN_IF_ERROR(ReadI64(v, "type", &c.type));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "name", &c.name));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "avatar", &c.avatar));
  MAVREL_RETURN_IF_ERROR(ReadU64(v, "owner_id", &c.owner_id));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "announcement", &c.announcement));
  MAVREL_RETURN_IF_ERROR(ReadTime(v, "updated_at", &c.updated_at));
  if (const json* lm = Member(v, "last_message")) {
    MAVREL_ASSIGN_OR_RETURN(c.last_message, DecodeMessage(*lm));
  }
  MAVREL_RETURN_IF_ERROR(ReadI64(v, "unread_count", &c.unread_count));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "pinned", &c.pinned));
  MAVREL_RETURN_IF_ERROR(ReadBool(v, "muted", &c.muted));
  if (const json* members = Member(v, "members")) {
    // Iterating a nlohmann object walks its member values, so without this check {"a":{}} would be
    // taken for a list of one actor.
    if (!members->is_array()) return Fail(FieldError("members", "list", *members));
    for (const json& a : *members) {
      MAVREL_ASSIGN_OR_RETURN(Actor actor, DecodeActor(a));
      c.members.push_back(std::move(actor));
    }
  }
  if (const json* statuses = Member(v, "statuses")) {
    if (!statuses->is_array()) return Fail(FieldError("statuses", "list", *statuses));
    for (const json& s : *statuses) {
      MAVREL_ASSIGN_OR_RETURN(ConversationStatus st, DecodeStatus(s));
      c.statuses.push_back(std::move(st));
    }
  }
  return c;
}

Result<UploadedFile> DecodeUploadedFile(const json& v) {
  MAVREL_RETURN_IF_ERROR(WantObject(v, "uploaded file"));
  UploadedFile f;
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "file_id", &f.file_id));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "url", &f.url));
  // An upload reply spells this key "filename", while messages use "file_name".
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "filename", &f.file_name));
  MAVREL_RETURN_IF_ERROR(ReadI64(v, "size", &f.size));
  MAVREL_RETURN_IF_ERROR(ReadStr(v, "mime_type", &f.mime_type));
  return f;
}

// Fails on the first bad part and returns no partial event, so ReadLoop sees either a whole
// envelope or an error. A missing type or seq keeps its default.
Result<EventEnvelope> DecodeEventEnvelope(std::string_view frame) {
  MAVREL_ASSIGN_OR_RETURN(json env, ::mavrel::json::Parse(frame));
  MAVREL_RETURN_IF_ERROR(WantObject(env, "envelope"));
  EventEnvelope ev;
  MAVREL_RETURN_IF_ERROR(ReadStr(env, "type", &ev.type));
  MAVREL_RETURN_IF_ERROR(ReadU64(env, "seq", &ev.seq));
  std::string raw;
  // DecodeEventData takes text, so the parsed member is written out again. A missing data leaves
  // raw empty, which decodes the same way as null.
  if (auto it = env.find("data"); it != env.end()) raw = it->dump();
  MAVREL_ASSIGN_OR_RETURN(ev.data, DecodeEventData(ev.type, raw));
  return ev;
}

// Writes the keys that DecodeActor reads. Unset optionals are left out, so they come back unset
// and not as false or 0.
json ActorToJSON(const Actor& a) {
  json o = {{"id", a.id}, {"type", a.type}, {"name", a.name}, {"avatar", a.avatar},
            {"subtitle", a.subtitle}};
  if (a.online) o["online"] = *a.online;
  if (a.role) o["role"] = *a.role;
  return o;
}

json IdentityToJSON(const MavrelIdentity& i) {
  return json{{"id", i.id},
              {"name", i.name},
              {"avatar", i.avatar},
              {"description", i.description},
              {"routing_key", i.routing_key}};
}

// Builds the body for both websocket and REST sends. A type of 0 counts as not given and becomes
// 1, the code SendText uses.
json MessageBody(std::string_view conversation_id, const SendMessageRequest& req) {
  json body = {{"conversation_id", conversation_id},
               {"type", req.type == 0 ? 1 : req.type},
               {"content", req.content}};
  // Empty strings and non-positive sizes or durations count as not given and are left out.
  // reply_to_id is tested for being set, so a set value of 0 is still sent.
  if (!req.file_id.empty()) body["file_id"] = req.file_id;
  if (!req.media_url.empty()) body["media_url"] = req.media_url;
  if (!req.file_name.empty()) body["file_name"] = req.file_name;
  if (req.file_size > 0) body["file_size"] = req.file_size;
  if (req.duration > 0) body["duration"] = req.duration;
  if (req.reply_to_id) body["reply_to_id"] = *req.reply_to_id;
  return body;
}

// Unlike MessageBody, this sends empty strings too; only success is left out when unset.
json StatusBody(std::string_view conversation_id, const ConversationStatusUpdate& u) {
  json body = {{"conversation_id", conversation_id},
               {"kind", u.kind},
               {"tool_name", u.tool_name},
               {"text", u.text},
               {"detail", u.detail}};
  if (u.success) body["success"] = *u.success;
  return body;
}

// ---- the client ----

struct MavrelClient::Conn {
  // A Conn is shared: conn_ holds one reference, while ReadLoop and running writer tasks hold
  // their own, so ws stays alive after CloseConn until the last of them lets go.
  std::unique_ptr<WebSocketClient> ws;
  CancelFunc cancel;  // closes the connection
};

MavrelClient::MavrelClient(std::string base_url, std::string token, ClientOptions options)
    : host_([&] {
        // Trailing slashes go because the API prefix begins with one; a base path of "/im//" is
        // kept as "/im".
        std::string h = std::move(base_url);
        while (!h.empty() && h.back() == '/') h.pop_back();
        return h;
      }()),
      token_(std::move(token)),
      options_(std::move(options)) {
  auto http = HttpClient::New({.total_timeout = options_.request_timeout,
                               .max_body_bytes = options_.max_reply_bytes});
  // If the HTTP client cannot be made, http_ stays empty and REST calls return an error, while the
  // websocket side can still be used.
  if (http) http_ = std::move(*http);
}

// Both threads and the tasks use this object's members, so Close has to end them before any member
// is destroyed.
MavrelClient::~MavrelClient() { (void)Close(); }

// Adds to the handlers already registered for the type. Dispatch works on a copy of the list, so a
// handler added while an event is being dispatched may first run for the next one.
void MavrelClient::On(const std::string& event_type, EventHandler handler) {
  std::unique_lock l(h_mu_);
  handlers_[event_type].push_back(std::move(handler));
}

// There is a single observer: a new one replaces the old.
void MavrelClient::SetReceiveObserver(ReceiveObserver observer) {
  std::unique_lock l(h_mu_);
  observer_ = std::move(observer);
}

// Returns a copy taken under the lock. It is unset until a "connected" event has brought an
// identity, and is kept across reconnects.
std::optional<MavrelIdentity> MavrelClient::GetMavrelIdentity() const {
  std::shared_lock l(i_mu_);
  return identity_;
}

// An identity bound to this conversation wins over the client's general one, which may itself
// still be unset.
std::optional<MavrelIdentity> MavrelClient::GetSelfIdentity(const std::string& conversation_id) const {
  std::shared_lock l(i_mu_);
  if (auto it = clones_.find(conversation_id); it != clones_.end()) return it->second;
  return identity_;
}

// Without a stored route the conversation id serves as its own key, so the result for an unbound
// "c1" is "c1".
std::string MavrelClient::GetRoutingKey(const std::string& conversation_id) const {
  std::shared_lock l(i_mu_);
  if (auto it = routes_.find(conversation_id); it != routes_.end() && !it->second.empty()) {
    return it->second;
  }
  return conversation_id;
}

// Derives the websocket URL from the base URL: the scheme is mapped, the base path and query are
// kept, and the token and last_seq are added. ReadLoop moves last_seq_ forward, so the URL is
// rebuilt for each dial.
Result<std::string> MavrelClient::BuildWSURL() const {
  std::string_view rest = host_;
  std::string scheme;
  if (size_t p = rest.find("://"); p != std::string_view::npos) {
    scheme = ToLower(rest.substr(0, p));
    rest.remove_prefix(p + 3);
  }
  // The fragment is cut first, then the query, then the path. In this order a '?' inside a
  // fragment or a '/' inside a query value cannot be mistaken for a separator.
  if (size_t h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest, path;
  if (size_t s = rest.find('/'); s != std::string_view::npos) {
    authority = rest.substr(0, s);
    path = rest.substr(s);
  }
  if (authority.empty()) return Fail(Errorf("mavrelim: parse base url: missing host"));
  for (char c : authority) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return Fail(Errorf("mavrelim: parse base url: invalid host"));
    }
  }
  // "https" maps to "wss" and an explicit "ws" or "wss" is kept; "http", no scheme at all and
  // anything else end up as "ws".
  std::string ws_scheme = "ws";
  if (scheme == "ws" || scheme == "wss") {
    ws_scheme = scheme;
  } else if (scheme == "https") {
    ws_scheme = "wss";
  }
  // A base path is extended, not replaced: "/im" gives "/im/ws/mavrel".
  std::string p(path);
  while (!p.empty() && p.back() == '/') p.pop_back();
  p += "/ws/mavrel";

  // Keys sorted; the values of one key keep their order.
  std::map<std::string, std::vector<std::string>> params;
  size_t start = 0;
  // start may equal the size after a trailing '&'. For "a=1&" the second round takes an empty pair
  // at position 4, skips it and stops.
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      auto k = QueryUnescape(pair.substr(0, eq));
      // A parameter without '=' is kept with an empty value, so "debug" is written back as
      // "debug=".
      auto v = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!k || !v) return Fail(Errorf("mavrelim: parse base url: invalid query"));
      params[*k].push_back(*v);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  // Assignment, not push_back, so a token or last_seq already in the base URL's query is replaced
  // and each is sent once.
  params["token"] = {token_};
  params["last_seq"] = {std::to_string(last_seq_.load())};
  std::string q;
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      if (!q.empty()) q += '&';
      q += Escape(k, true) + "=" + Escape(v, true);
    }
  }
  return ws_scheme + "://" + std::string(authority) + p + "?" + q;
}

// Masks the token in the message text and wraps err, so the original error remains attached as the
// cause. If nothing matched, err is returned as it came.
Error MavrelClient::Redact(const Error& err) const {
  // An empty needle matches at every position, so without this return the loop below would insert
  // asterisks throughout the text.
  if (token_.empty()) return err;
  std::string text = err.message();
  bool changed = false;
  // Error text may quote the token as typed or as it stands in the URL: "a+b" appears there as
  // "a%2Bb".
  for (const std::string& needle : {token_, Escape(token_, true)}) {
    // Searching on from p + 3 steps over the inserted asterisks, so a token that itself consists
    // of asterisks cannot keep matching its own replacement.
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 3)) {
      text.replace(p, needle.size(), "***");
      changed = true;
    }
  }
  return changed ? Error::Wrapped(text, err) : err;
}

bool MavrelClient::Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
  if (options_.sleep) return options_.sleep(ctx, d);
  return ctx.WaitFor(d);
}

Result<std::shared_ptr<MavrelClient::Conn>> MavrelClient::Dial(const Context& ctx) {
  MAVREL_ASSIGN_OR_RETURN(std::string url, BuildWSURL());
  // The connection lives until CloseConn (or the end of `ctx`); the dial itself also ends with
  // `ctx`.
  auto [conn_ctx, cancel] = WithCancel(ctx);
  WebSocketOptions wo;
  wo.handshake_timeout = options_.handshake_timeout;
  wo.max_message_bytes = options_.max_frame_bytes;
  wo.proxy = WebSocketProxyFromEnvironment(url);
  auto ws = WebSocketClient::Connect(conn_ctx, url, std::move(wo));
  if (!ws) {
    // No Conn takes over cancel on this path, so the derived context has to be ended here.
    cancel();
    // Only a copy for display is masked. Redact then handles the rest of the message, since the
    // websocket error may quote the URL as well.
    std::string shown = url;
    if (!token_.empty()) {
      std::string needle = "token=" + Escape(token_, true);
      if (size_t p = shown.find(needle); p != std::string::npos) {
        shown.replace(p, needle.size(), "token=***");
      }
    }
    return Fail(Redact(Error::Wrapped(
        fmt::format("mavrelim: dial {}: {}", shown, ws.error().message()), ws.error())));
  }
  auto conn = std::make_shared<Conn>();
  conn->ws = std::move(*ws);
  conn->cancel = cancel;
  return conn;
}

// Dials on the caller's thread and starts the two loops only after success, so a failed call
// leaves the client stopped and can be repeated. life_mu_ keeps Connect and Close from
// overlapping, and a second Connect while running does nothing.
Status MavrelClient::Connect(const Context& ctx) {
  std::lock_guard life(life_mu_);
  if (running_.load()) return OK();
  // done comes from Background and not from ctx, so the connection and both loops outlive this
  // call and are ended by Close through done_cancel_.
  auto [done, done_cancel] = WithCancel(Context::Background());
  // The caller's context bounds the dial only.
  uint64_t watch = ctx.OnCancel([c = done_cancel] { c(); });
  auto conn = Dial(done);
  // Left registered, the callback would tear down the running client when the caller's context
  // ended later on.
  if (watch != 0) ctx.RemoveCallback(watch);
  if (!conn) {
    done_cancel();
    // When the caller's context caused the failure, its own error says more than the aborted
    // dial's.
    if (ctx.Done()) return Fail(*ctx.Err());
    return Fail(conn.error());
  }
  // ctx may have ended after the dial succeeded but before the callback was removed. done may then
  // be cancelled already, so the new connection is given up.
  if (ctx.Done()) {
    done_cancel();
    return Fail(*ctx.Err());
  }
  // Outgoing numbers continue from the last received one: with last_seq_ at 41, the first envelope
  // sent carries 42.
  send_seq_.store(last_seq_.load());
  SetConn(*conn);
  // Starts the heartbeat clock afresh; a time left over from an earlier session could make the new
  // connection look stale at once.
  MarkPong();
  manual_close_.store(false);
  running_.store(true);
  done_cancel_ = done_cancel;
  {
    std::unique_lock l(tasks_mu_);
    // The group has to exist before the read thread starts, because Dispatch drops events for
    // handlers while tasks_ is null.
    tasks_ = std::make_unique<TaskGroup>();
  }
  // done is copied into the thread since it is a local of Connect. The captured this stays valid
  // because Close joins the thread.
  read_thread_ = std::thread([this, done] {
    RunGuarded("mavrelim.read", [&] { ReadLoop(done); });
  });
  heartbeat_thread_ = std::thread([this, done] {
    RunGuarded("mavrelim.heartbeat", [&] { HeartbeatLoop(done); });
  });
  return OK();
}

// Does nothing if the client is not running. last_seq_, identities and routes are kept, so a later
// Connect carries on from the same sequence number.
Status MavrelClient::Close() {
  std::lock_guard life(life_mu_);
  if (!running_.load()) return OK();
  // Set before the cancel, so that when Read fails as a result, ReadLoop sees a wanted close and
  // leaves instead of redialling.
  manual_close_.store(true);
  // Contexts of connections dialled by Reconnect derive from done, so this also ends one being
  // opened at this moment.
  done_cancel_();
  CloseConn();
  if (read_thread_.joinable()) read_thread_.join();
  if (heartbeat_thread_.joinable()) heartbeat_thread_.join();
  std::unique_ptr<TaskGroup> tasks;
  {
    std::unique_lock l(tasks_mu_);
    // The group is taken out under the lock but stopped after it is released. A handler still
    // sending can then get tasks_mu_, finds tasks_ null and receives kNotConnected.
    tasks = std::move(tasks_);
  }
  if (tasks) tasks->Stop();
  running_.store(false);
  return OK();
}

std::shared_ptr<MavrelClient::Conn> MavrelClient::GetConn() const {
  std::shared_lock l(conn_mu_);
  return conn_;
}

// Does not cancel the connection it replaces, which is why ReadLoop calls CloseConn before
// Reconnect.
void MavrelClient::SetConn(std::shared_ptr<Conn> c) {
  std::unique_lock l(conn_mu_);
  conn_ = std::move(c);
}

// Emptying conn_ makes new sends fail with kNotConnected and a repeated call a no-op. cancel runs
// outside the lock, and a thread still using the Conn keeps its own reference.
void MavrelClient::CloseConn() {
  std::shared_ptr<Conn> c;
  {
    std::unique_lock l(conn_mu_);
    c = std::move(conn_);
  }
  if (c) c->cancel();
}

// The time is an atomic nanosecond count because the read thread writes it while the heartbeat
// thread reads it. It is refreshed on "connected" and "pong" events and after each successful
// dial.
void MavrelClient::MarkPong() {
  Clock* clock = options_.clock != nullptr ? options_.clock : Clock::Real();
  last_pong_at_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          clock->Now().time_since_epoch())
                          .count());
}

// A timeout of zero or less turns the check off. With a timeout of 60 s, a pong exactly 60 s old
// still counts as fresh and one 61 s old does not.
bool MavrelClient::HeartbeatStale() const {
  int64_t last = last_pong_at_.load();
  if (options_.heartbeat_timeout.count() <= 0 || last <= 0) return false;
  Clock* clock = options_.clock != nullptr ? options_.clock : Clock::Real();
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now().time_since_epoch()).count();
  return now - last > options_.heartbeat_timeout.count();
}

// The first attempt is immediate and waits come only between failures. Returning without a
// connection means done has ended or Sleep reported false; ReadLoop then decides whether to go on.
void MavrelClient::Reconnect(const Context& done) {
  std::chrono::nanoseconds delay = options_.reconnect_delay;
  while (!done.Done()) {
    auto conn = Dial(done);
    if (conn) {
      send_seq_.store(last_seq_.load());
      SetConn(*conn);
      MarkPong();
      return;
    }
    if (!Sleep(done, delay)) return;
    // The test precedes the doubling, so the delay can pass 10 s once: starting at 1 s, the waits
    // are 1, 2, 4, 8, 16 and then 16 s each time.
    if (delay < std::chrono::seconds(10)) delay *= 2;
  }
}

// Runs on the read thread and is the sole place that redials. The heartbeat thread merely closes a
// connection, which makes the Read here fail or the next GetConn return null.
void MavrelClient::ReadLoop(Context done) {
  while (!done.Done()) {
    std::shared_ptr<Conn> conn = GetConn();
    if (!conn) {
      Reconnect(done);
      continue;
    }
    auto msg = conn->ws->Read(done);
    if (!msg) {
      if (manual_close_.load()) break;
      CloseConn();
      Reconnect(done);
      continue;
    }
    auto ev = DecodeEventEnvelope(msg->data);
    // One frame that cannot be decoded is skipped without dropping the connection; it neither
    // advances last_seq_ nor counts as a pong.
    if (!ev) continue;
    // A seq of 0 stands for an unnumbered event and leaves the counter alone.
    if (ev->seq != 0) {
      uint64_t cur = last_seq_.load();
      // Keeps the highest number seen: with last_seq_ at 9, an event numbered 7 changes nothing. A
      // failed exchange reloads cur, so the comparison is made again with the current value.
      while (ev->seq > cur && !last_seq_.compare_exchange_weak(cur, ev->seq)) {
      }
    }
    if (ev->type == "connected" || ev->type == "pong") MarkPong();
    // State is updated before dispatch, so a handler for "connected" or "chain.bind" that asks for
    // an identity or routing key gets at least what its own event brought.
    ApplyEventState(*ev);
    Dispatch(*ev);
  }
}

void MavrelClient::HeartbeatLoop(Context done) {
  // The wait comes first, so the first ping goes out one interval after Connect. WaitFor returning
  // false ends the loop.
  while (done.WaitFor(options_.heartbeat_interval)) {
    if (HeartbeatStale()) {
      // Closing makes the blocked Read fail, and the read thread then reconnects.
      CloseConn();
      continue;
    }
    auto [ctx, cancel] = WithTimeout(done, std::chrono::seconds(5));
    // A ping that fails or takes longer than 5 s is treated as a dead connection. cancel then ends
    // the timeout context on either outcome.
    if (!SendEnvelope(ctx, "ping", json::object())) CloseConn();
    cancel();
  }
}

// Merges and never clears: a field missing from the event leaves the stored value, and entries for
// conversations not mentioned stay. Other event types change nothing.
void MavrelClient::ApplyEventState(const EventEnvelope& ev) {
  std::unique_lock l(i_mu_);
  if (const auto* c = std::get_if<ConnectedEvent>(&ev.data)) {
    if (c->mavrel_identity) identity_ = c->mavrel_identity;
    for (const auto& [conv, ident] : c->clone_identities) {
      clones_[conv] = ident;
      if (!ident.routing_key.empty()) routes_[conv] = ident.routing_key;
    }
  } else if (const auto* b = std::get_if<ChainBindEvent>(&ev.data)) {
    if (b->clone_identity) clones_[b->conversation_id] = *b->clone_identity;
    if (!b->routing_key.empty()) routes_[b->conversation_id] = b->routing_key;
  }
}

// Handlers and observer are copied under the lock and called without it, so they may call On or
// SetReceiveObserver without deadlocking.
void MavrelClient::Dispatch(const EventEnvelope& ev) {
  std::vector<EventHandler> list;
  ReceiveObserver observer;
  {
    std::shared_lock l(h_mu_);
    if (auto it = handlers_.find(ev.type); it != handlers_.end()) list = it->second;
    observer = observer_;
  }
  // The observer runs on the read thread, also for events that have no handler, so a slow one
  // delays the frames behind it. It must not call Close, which joins this very thread.
  if (observer) observer(ev, list.size());
  if (list.empty()) return;
  // The handlers share a single read-only copy, kept alive by the last task that holds it, because
  // ev itself belongs to ReadLoop and is gone after this round.
  auto shared = std::make_shared<const EventEnvelope>(ev);
  // Held while tasks are started so that Close cannot take the group away in between.
  std::shared_lock l(tasks_mu_);
  if (!tasks_) return;
  for (auto& h : list) {
    tasks_->GoSafe("mavrelim.handler." + ev.type,
                   [h = std::move(h), shared](const Context& ctx) { h(ctx, *shared); });
  }
}

// Writes one envelope and waits for the write, not for a server reply. The write runs as a
// separate task so that the caller can give up when ctx ends.
Status MavrelClient::SendEnvelope(const Context& ctx, const std::string& type, json data) {
  std::shared_ptr<Conn> conn = GetConn();
  if (!conn) return Fail(kNotConnected);
  // fetch_add returns the old value, hence the + 1. Each call draws its own number, even when
  // several threads send at once.
  json env = {{"type", type}, {"data", std::move(data)}, {"seq", send_seq_.fetch_add(1) + 1}};
  std::string text = ::mavrel::json::Marshal(env);
  auto result = std::make_shared<std::promise<Status>>();
  std::future<Status> fut = result->get_future();
  {
    std::shared_lock l(tasks_mu_);
    if (!tasks_) return Fail(kNotConnected);
    bool started = tasks_->GoSafe("mavrelim.writer", [this, conn, text = std::move(text),
                                                       result](const Context&) {
      // Lets one frame be written at a time. conn, text and result are captured by value, so the
      // task remains valid after the caller has returned early.
      std::lock_guard w(write_mu_);
      result->set_value(conn->ws->SendText(text));
    });
    if (!started) return Fail(kNotConnected);
  }
  // Wake on the caller's end as well as on the write's.
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // An error from here does not mean the message was not sent: the writer task carries on and
    // may still finish.
    if (ctx.Done()) return Fail(*ctx.Err());
    // Short waits bound how late the end of ctx is noticed, at about 5 ms.
    fut.wait_for(std::chrono::milliseconds(5));
  }
  Status st = fut.get();
  if (!st) return Fail(Redact(st.error()));
  return OK();
}

Status MavrelClient::SendTyping(const Context& ctx, const std::string& conversation_id) {
  return SendEnvelope(ctx, "typing", json{{"conversation_id", conversation_id}});
}

// message_id goes out as last_read_msg_id, the key that "message.read.sync" events use as well.
Status MavrelClient::MarkRead(const Context& ctx, const std::string& conversation_id,
                              uint64_t message_id) {
  return SendEnvelope(ctx, "message.read",
                      json{{"conversation_id", conversation_id}, {"last_read_msg_id", message_id}});
}

Status MavrelClient::UpdateConversationStatus(const Context& ctx,
                                              const std::string& conversation_id,
                                              const ConversationStatusUpdate& update) {
  return SendEnvelope(ctx, "mavrel.status", StatusBody(conversation_id, update));
}

// Returns no message id or Message, since the call ends with the write; SendRestMessage gives back
// the message decoded from the reply.
Status MavrelClient::SendMessageWS(const Context& ctx, const std::string& conversation_id,
                                   const SendMessageRequest& req) {
  return SendEnvelope(ctx, "message.send", MessageBody(conversation_id, req));
}

// The typed senders from here on differ only in the type code and the fields they fill;
// MessageBody drops the ones left empty.
Status MavrelClient::SendText(const Context& ctx, const std::string& conversation_id,
                              const std::string& content, std::optional<uint64_t> reply_to) {
  return SendMessageWS(ctx, conversation_id,
                       SendMessageRequest{.type = 1, .content = content, .reply_to_id = reply_to});
}

// Same as SendText apart from type 6.
Status MavrelClient::SendMarkdown(const Context& ctx, const std::string& conversation_id,
                                  const std::string& content, std::optional<uint64_t> reply_to) {
  return SendMessageWS(ctx, conversation_id,
                       SendMessageRequest{.type = 6, .content = content, .reply_to_id = reply_to});
}

// An unknown file_name or file_size can be passed as "" or 0, and its key is then absent from the
// message.
Status MavrelClient::SendImage(const Context& ctx, const std::string& conversation_id,
                               const std::string& media_url, const std::string& caption,
                               const std::string& file_name, int64_t file_size,
                               std::optional<uint64_t> reply_to) {
  return SendMessageWS(ctx, conversation_id,
                       SendMessageRequest{.type = 2,
                                          .content = caption,
                                          .media_url = media_url,
                                          .file_name = file_name,
                                          .file_size = file_size,
                                          .reply_to_id = reply_to});
}

// Uses the same type as SendImage but refers to the file by id and sends no media_url. UploadFile
// returns such an id in its result.
Status MavrelClient::SendImageByFileID(const Context& ctx, const std::string& conversation_id,
                                       const std::string& file_id, const std::string& caption,
                                       std::optional<uint64_t> reply_to) {
  return SendMessageWS(
      ctx, conversation_id,
      SendMessageRequest{.type = 2, .content = caption, .file_id = file_id, .reply_to_id = reply_to});
}

Status MavrelClient::SendFile(const Context& ctx, const std::string& conversation_id,
                              const std::string& media_url, const std::string& caption,
                              const std::string& file_name, int64_t file_size,
                              std::optional<uint64_t> reply_to) {
  return SendMessageWS(ctx, conversation_id,
                       SendMessageRequest{.type = 3,
                                          .content = caption,
                                          .media_url = media_url,
                                          .file_name = file_name,
                                          .file_size = file_size,
                                          .reply_to_id = reply_to});
}

Status MavrelClient::SendFileByFileID(const Context& ctx, const std::string& conversation_id,
                                      const std::string& file_id, const std::string& caption,
                                      std::optional<uint64_t> reply_to) {
  return SendMessageWS(
      ctx, conversation_id,
      SendMessageRequest{.type = 3, .content = caption, .file_id = file_id, .reply_to_id = reply_to});
}

// There is no caption parameter, so content goes out as an empty string: MessageBody includes that
// key regardless. A duration of 0 is left out.
Status MavrelClient::SendVoice(const Context& ctx, const std::string& conversation_id,
                               const std::string& media_url, const std::string& file_name,
                               int64_t file_size, int64_t duration,
                               std::optional<uint64_t> reply_to) {
  return SendMessageWS(ctx, conversation_id,
                       SendMessageRequest{.type = 4,
                                          .media_url = media_url,
                                          .file_name = file_name,
                                          .file_size = file_size,
                                          .duration = duration,
                                          .reply_to_id = reply_to});
}

Status MavrelClient::SendVoiceByFileID(const Context& ctx, const std::string& conversation_id,
                                       const std::string& file_id, int64_t duration,
                                       std::optional<uint64_t> reply_to) {
  return SendMessageWS(
      ctx, conversation_id,
      SendMessageRequest{.type = 4, .file_id = file_id, .duration = duration, .reply_to_id = reply_to});
}

Status MavrelClient::SendVideo(const Context& ctx, const std::string& conversation_id,
                               const std::string& media_url, const std::string& caption,
                               const std::string& file_name, int64_t file_size, int64_t duration,
                               std::optional<uint64_t> reply_to) {
  return SendMessageWS(ctx, conversation_id,
                       SendMessageRequest{.type = 5,
                                          .content = caption,
                                          .media_url = media_url,
                                          .file_name = file_name,
                                          .file_size = file_size,
                                          .duration = duration,
                                          .reply_to_id = reply_to});
}

Status MavrelClient::SendVideoByFileID(const Context& ctx, const std::string& conversation_id,
                                       const std::string& file_id, const std::string& caption,
                                       int64_t duration, std::optional<uint64_t> reply_to) {
  return SendMessageWS(ctx, conversation_id,
                       SendMessageRequest{.type = 5,
                                          .content = caption,
                                          .file_id = file_id,
                                          .duration = duration,
                                          .reply_to_id = reply_to});
}

// ---- REST ----

Result<json> MavrelClient::DecodeReply(const HttpResponse& resp) {
  // A body that is not JSON fails here, before the status is looked at.
  MAVREL_ASSIGN_OR_RETURN(json env, ::mavrel::json::Parse(resp.body));
  if (!env.is_object()) {
    return Fail(Errorf("mavrelim: decode reply: want object, got {}", env.type_name()));
  }
  bool success = false;
  std::string detail;
  MAVREL_RETURN_IF_ERROR(ReadBool(env, "success", &success));
  MAVREL_RETURN_IF_ERROR(ReadStr(env, "error", &detail));
  // Both signs must agree. A 200 reply with {"success":false,"error":"x"} fails as "mavrelim: http
  // request failed: status=200 detail=x".
  if (resp.status >= 200 && resp.status <= 299 && success) {
    auto it = env.find("data");
    // Success without data comes back as JSON null, which the callers turn into a default struct
    // or an empty list.
    return it == env.end() ? json() : *it;
  }
  std::string text = detail.empty()
                         ? fmt::format("{}: status={}", kHTTPRequestFailed.message(), resp.status)
                         : fmt::format("{}: status={} detail={}", kHTTPRequestFailed.message(),
                                       resp.status, detail);
  return Fail(Error::Wrapped(std::move(text), kHTTPRequestFailed));
}

// Returns the data member of the reply, already unwrapped by DecodeReply. path must begin with a
// slash and have its variable parts escaped; a null body sends none, and a given one is only read
// during the call.
Result<json> MavrelClient::DoAPI(const Context& ctx, const std::string& method,
                                 const std::string& path, const json* body) {
  if (!http_) return Fail(Errorf("mavrelim: http client unavailable"));
  HttpRequest req{.method = method, .url = host_ + kAPIPrefix + path};
  if (body != nullptr) req.body = ::mavrel::json::Marshal(*body);
  req.headers.Set("Authorization", "Bearer " + token_);
  req.headers.Set("Content-Type", "application/json");
  auto resp = http_->Do(ctx, req);
  // A transport error may quote parts of the request, so the token is masked before the error
  // leaves the client.
  if (!resp) return Fail(Redact(resp.error()));
  return DecodeReply(*resp);
}

namespace {
// decode is called once per item, and one bad item fails the whole list, so a caller never gets a
// shortened list without an error.
template <typename T, typename Fn>
Result<std::vector<T>> DecodeList(const json& data, Fn decode) {
  std::vector<T> out;
  if (data.is_null()) return out;
  if (!data.is_array()) return Fail(Errorf("mavrelim: decode list: got {}", data.type_name()));
  for (const json& item : data) {
    MAVREL_ASSIGN_OR_RETURN(T v, decode(item));
    out.push_back(std::move(v));
  }
  return out;
}
}  // namespace

Result<Message> MavrelClient::SendRestMessage(const Context& ctx,
                                              const std::string& conversation_id,
                                              const SendMessageRequest& req) {
  json body = MessageBody(conversation_id, req);
  MAVREL_ASSIGN_OR_RETURN(json data, DoAPI(ctx, "POST", "/messages/send", &body));
  if (data.is_null()) return Message{};
  return DecodeMessage(data);
}

Result<std::vector<Message>> MavrelClient::GetMessages(const Context& ctx,
                                                       const std::string& conversation_id,
                                                       int limit) {
  // Zero or a negative limit asks for 30 messages.
  if (limit <= 0) limit = 30;
  MAVREL_ASSIGN_OR_RETURN(
      json data, DoAPI(ctx, "GET",
                       fmt::format("/messages?conversation_id={}&limit={}",
                                   Escape(conversation_id, true), limit),
                       nullptr));
  return DecodeList<Message>(data, DecodeMessage);
}

Result<std::vector<Conversation>> MavrelClient::GetConversations(const Context& ctx) {
  MAVREL_ASSIGN_OR_RETURN(json data, DoAPI(ctx, "GET", "/conversations", nullptr));
  return DecodeList<Conversation>(data, DecodeConversation);
}

// Path-mode Escape keeps the id a single segment: "a/b" is requested as "/conversations/a%2Fb". A
// null reply gives a default Conversation and no error.
Result<Conversation> MavrelClient::GetConversation(const Context& ctx,
                                                   const std::string& conversation_id) {
  MAVREL_ASSIGN_OR_RETURN(
      json data, DoAPI(ctx, "GET", "/conversations/" + Escape(conversation_id, false), nullptr));
  if (data.is_null()) return Conversation{};
  return DecodeConversation(data);
}

Result<std::vector<Actor>> MavrelClient::GetConversationMembers(
    const Context& ctx, const std::string& conversation_id) {
  MAVREL_ASSIGN_OR_RETURN(
      json data, DoAPI(ctx, "GET", "/conversations/" + Escape(conversation_id, false) + "/members",
                       nullptr));
  return DecodeList<Actor>(data, DecodeActor);
}

Result<User> MavrelClient::GetUser(const Context& ctx, uint64_t user_id) {
  MAVREL_ASSIGN_OR_RETURN(json data,
                          DoAPI(ctx, "GET", fmt::format("/users/{}", user_id), nullptr));
  if (data.is_null()) return User{};
  return DecodeUser(data);
}

Result<std::vector<PlatformBinding>> MavrelClient::GetPlatformBindings(const Context& ctx) {
  MAVREL_ASSIGN_OR_RETURN(json data, DoAPI(ctx, "GET", "/bindings", nullptr));
  return DecodeList<PlatformBinding>(data, DecodeBinding);
}

// Builds the multipart body by hand and bypasses DoAPI, which would send JSON with a JSON content
// type. The file bytes and the finished body are both in memory at once, so the peak is about
// twice the file size.
Result<UploadedFile> MavrelClient::UploadFile(const Context& ctx, const std::string& path,
                                              const std::string& mime_type) {
  if (!http_) return Fail(Errorf("mavrelim: http client unavailable"));
  // The message names the file: only a regular file within the cap is read, and a FIFO or a
  // device is refused at once instead of blocking the upload.
  const size_t cap = options_.max_upload_bytes > 0 ? static_cast<size_t>(options_.max_upload_bytes) : 0;
  // A limit of zero or less reaches the reader as 0, because a negative number cast to size_t
  // would become a huge cap.
  Result<RegularFile> file = ReadRegularFile(ctx, path, cap);
  if (!file) {
    // Open failures and oversized files get messages of their own that name the path; other
    // failures keep the reader's text behind a prefix.
    const FileReadFailure* why = file.error().As<FileReadFailure>();
    if (why != nullptr && why->kind == FileReadFailure::Kind::kOpen) {
      return Fail(Errorf("mavrelim: open {}: no such readable file", path));
    }
    if (why != nullptr && why->kind == FileReadFailure::Kind::kTooLarge) {
      return Fail(Errorf("mavrelim: upload {}: file larger than {} bytes", path,
                         options_.max_upload_bytes));
    }
    return Fail(Wrap(file.error(), "mavrelim"));
  }
  std::string bytes = std::move(file->bytes);
  // 30 random bytes make 60 hex digits, within the 70 characters multipart allows for a boundary,
  // and make it very unlikely that the boundary occurs in the file.
  MAVREL_ASSIGN_OR_RETURN(std::string random, crypto::RandomBytes(30));
  std::string boundary = crypto::HexEncode(random);
  // Only the last path component is sent, so local directory names stay out of the request.
  std::string name = std::filesystem::path(path).filename().string();
  std::string quoted;
  for (char c : name) {
    // A line break would end the header line early, so it is dropped. Quotes and backslashes get a
    // backslash in front: a"b.txt becomes a\"b.txt.
    if (c == '\r' || c == '\n') continue;
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  std::string body = "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quoted + "\"\r\n";
  body += "Content-Type: " + (mime_type.empty() ? std::string("application/octet-stream") : mime_type) +
          "\r\n\r\n";
  body += bytes;
  // The line break before the closing boundary belongs to the boundary and not to the file, so the
  // content arrives without extra bytes. The two final dashes mark the last part.
  body += "\r\n--" + boundary + "--\r\n";
  HttpRequest req{.method = "POST", .url = host_ + kAPIPrefix + "/upload", .body = std::move(body)};
  req.headers.Set("Authorization", "Bearer " + token_);
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(Redact(resp.error()));
  MAVREL_ASSIGN_OR_RETURN(json data, DecodeReply(*resp));
  if (data.is_null()) return UploadedFile{};
  return DecodeUploadedFile(data);
}

}  // namespace mavrel::plugins::mavrelim::imsdk
