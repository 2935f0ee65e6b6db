/*
 * Serves memory requests from the plug-in bus by turning JSON params into calls on the memory
 * services and their results back into JSON. RegisterMemoryBusHandlers wraps each subject's body
 * in a common step that takes a snapshot of the parts and refuses the request if the needed one is
 * absent. The body then decodes the params into a shared record, trims and checks them, and makes
 * its service call after those checks, so a refused request changes nothing. Handlers keep no
 * state between requests; what they share is the parts holder, which must outlive them.
 */
#include "src/plugins/memory_bus.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/uuid.h"
#include "src/plugins/bus_util.h"
#include "src/plugins/manifest.h"

namespace mavrel::plugins {

using nlohmann::json;
using pluginbus::Conn;
using pluginbus::Envelope;

namespace {

// Used as an edge's source when the request names none, because the new node's id is not known
// until AddWithEdges returns it.
constexpr char kZeroUUID[] = "00000000-0000-0000-0000-000000000000";

// Forwards to a buffer it does not own. The buffer must outlive the adapter, and a running request
// can keep the adapter alive through its snapshot after the holder has moved on to new parts.
class SensoryAdapter : public SensoryMemoryService {
 public:
  explicit SensoryAdapter(memory::SensoryMemory* s) : s_(s) {}
  void Push(const Context& ctx, std::string_view key, memory::SensoryEvent e) override {
    s_->Push(ctx, key, std::move(e));
  }
  std::vector<memory::SensoryEvent> CheckBuffer(const Context& ctx, std::string_view key) const override {
    return s_->CheckBuffer(ctx, key);
  }

 private:
  memory::SensoryMemory* s_;
};

// The same ownership rule holds here: the UserManager must outlast the last snapshot that refers
// to this adapter.
class UserAdapter : public UserMemoryService {
 public:
  explicit UserAdapter(memory::UserManager* u) : u_(u) {}
  Result<memory::ResolvedUser> Resolve(const Context& ctx, std::string_view p,
                                       std::string_view id) override {
    return u_->Resolve(ctx, p, id);
  }
  Status SetUserName(const Context& ctx, std::string_view id, std::string_view name) override {
    return u_->SetUserName(ctx, id, name);
  }
  Status LinkIdentity(const Context& ctx, std::string_view id, std::string_view p,
                      std::string_view pid) override {
    return u_->LinkIdentity(ctx, id, p, pid);
  }

 private:
  memory::UserManager* u_;
};

struct Request {
  std::string query;
  int64_t top_k = 0;
  int64_t max_depth = 0;
  std::string user_id;
  std::string user_name;
  // Filled for TextContent requests, while the JSON member content is filled for AnyContent; the
  // other one stays empty.
  std::string content_text;
  double importance = 0;
  std::string source_chain_id;
  std::string node_type;
  std::string title;
  std::string node_id;
  bool success = false;
  json edges;
  std::string key;
  json content;
  std::string platform, sender_id, chat_id, message_uid, message_type, platform_user_id, name;
  json visible_payload;
};

// The plug-in's 64-bit "top_k" as the stores take it: out of the int range it is the nearest
// end of it, not the low bits (which turned 4294967297 into 1).
int TopK(int64_t v) {
  // The clamp runs in 64 bits before the cast, so 4294967297 becomes 2147483647. Zero and negative
  // values within the int range pass unchanged.
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Each subject has its own record in the protocol; one record serves them all here, with the
// key "content" read as a text where the subject says so.
void DecodeCommon(pluginbus::FieldReader& r, Request* q) {
  r.Read("query", &q->query);
  r.Read("top_k", &q->top_k);
  r.Read("max_depth", &q->max_depth);
  r.Read("user_id", &q->user_id);
  r.Read("user_name", &q->user_name);
  r.Read("importance", &q->importance);
  r.Read("source_chain_id", &q->source_chain_id);
  r.Read("node_type", &q->node_type);
  r.Read("title", &q->title);
  r.Read("node_id", &q->node_id);
  r.Read("success", &q->success);
  r.Read("edges", &q->edges);
  r.Read("key", &q->key);
  r.Read("platform", &q->platform);
  r.Read("sender_id", &q->sender_id);
  r.Read("chat_id", &q->chat_id);
  r.Read("message_uid", &q->message_uid);
  r.Read("message_type", &q->message_type);
  r.Read("platform_user_id", &q->platform_user_id);
  r.Read("name", &q->name);
  r.Read("visible_payload", &q->visible_payload);
  // Null edges are accepted and later give an empty list. Another non-array value is refused here,
  // whichever subject was called, because both record types decode through this function.
  if (q->edges.is_null()) return;
  if (!q->edges.is_array()) r.Fail("edges", "cannot unmarshal a non-array into a list");
}
// Adds no fields; the separate type selects the DecodeFields overload that reads "content" as a
// text.
struct TextContent : Request {};
void DecodeFields(pluginbus::FieldReader& r, TextContent* q) {
  DecodeCommon(r, q);
  r.Read("content", &q->content_text);
}
// Keeps "content" as raw JSON, since a sensory push may send an object, a string or another value.
struct AnyContent : Request {};
void DecodeFields(pluginbus::FieldReader& r, AnyContent* q) {
  DecodeCommon(r, q);
  r.Read("content", &q->content);
  // SensoryEventFromRequest uses this payload just when it is an object, so another type is
  // refused rather than silently ignored.
  if (!q->visible_payload.is_null() && !q->visible_payload.is_object()) {
    r.Fail("visible_payload", "cannot unmarshal a non-object into an object");
  }
}

// Null and a missing member both give "", which lets callers treat them as blank. Numbers are
// accepted as text, so an id sent as a number is still read.
std::string ToText(const json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return Trim(v->get<std::string>());
  if (v->is_number()) return gofmt::FormatFloatV(v->get<double>());
  return Trim(gofmt::FormatValue(*v));
}

// A string counts if the whole of it, once trimmed, is a number: " 0.7 " gives 0.7, while "0.7x",
// an empty string and an out-of-range "1e999" give the default.
double FloatFromAny(const json* v, double def) {
  if (v == nullptr) return def;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    std::string t = Trim(v->get<std::string>());
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) return d;
  }
  return def;
}

// The pointer leads into `o`, so it is valid while that object lives unchanged.
const json* MemberAt(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

// Unlike a plain lookup, this skips keys whose value is null or blank, so an empty first name does
// not hide a filled alias. The result is trimmed.
std::string FirstNonBlankOf(const json& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    std::string t = ToText(MemberAt(o, k));
    if (!t.empty()) return t;
  }
  return "";
}

// Three outcomes: a blank text succeeds with nullopt, meaning no source; a valid UUID gives its
// parsed form; anything else is a validation error.
Result<std::optional<std::string>> SourceChain(const std::string& raw) {
  std::string t = Trim(raw);
  if (t.empty()) return std::optional<std::string>();
  auto id = ParseUUID(t);
  if (!id) return Fail(ValidationError("invalid source_chain_id"));
  return std::optional<std::string>(*id);
}

// Keeps "no list" apart from "nothing found": nullopt is written as null and an empty list as [].
json RecallItems(const std::optional<std::vector<memory::MemoryRecallResult>>& items) {
  if (!items) return json();
  json out = json::array();
  for (const auto& r : *items) out.push_back(json(memory::ToJSON(r)));
  return out;
}

json UserObject(const models::User& u) {
  return json{{"id", u.id},
              {"name", u.name ? json(*u.name) : json()},
              {"created_at", gofmt::FormatRFC3339Nano(u.created_at)},
              {"updated_at", gofmt::FormatRFC3339Nano(u.updated_at)}};
}

// Sender and text go out under two keys each, matching the input side, where user_id can supply
// the sender and content the text.
json SensoryItem(const memory::SensoryEvent& e) {
  return json{{"platform", e.platform},
              {"sender_id", e.sender_id},
              {"user_id", e.sender_id},
              {"chat_id", e.chat_id},
              {"text", e.text},
              {"content", e.text},
              {"message_uid", e.message_uid},
              {"message_type", e.message_type},
              {"timestamp", gofmt::FormatRFC3339Nano(e.timestamp)},
              {"visible_payload", e.visible_payload ? *e.visible_payload : json()}};
}

// Builds the event from whichever form the caller sent. The payload is the first of a non-empty
// visible_payload, a non-empty content object, and one made from the text. So "hi" gives
// {"content":"hi","text":"hi"}, while {"text":"hi","lang":"en"} is kept whole and its text is
// "hi".
memory::SensoryEvent SensoryEventFromRequest(const AnyContent& q) {
  json visible;
  if (q.visible_payload.is_object() && !q.visible_payload.empty()) visible = q.visible_payload;
  std::string text;
  const json& c = q.content;
  if (c.is_object()) {
    if (visible.is_null() && !c.empty()) visible = c;
    // A string under "text" wins even when empty; "content" is consulted when "text" is missing or
    // not a string.
    if (auto t = c.find("text"); t != c.end() && t->is_string()) {
      text = t->get<std::string>();
    } else if (auto t2 = c.find("content"); t2 != c.end() && t2->is_string()) {
      text = t2->get<std::string>();
    }
  } else if (c.is_string()) {
    text = c.get<std::string>();
  } else if (!c.is_null()) {
    // Numbers, booleans and arrays are turned into their text form, so 5 gives "5".
    text = ToText(&c);
  }
  // A text of blanks makes no payload, so that such a push is refused as empty.
  if (visible.is_null() && !Trim(text).empty()) visible = json{{"content", text}, {"text", text}};
  memory::SensoryEvent e;
  e.platform = Trim(q.platform);
  // user_id is the fallback for callers that send no sender_id.
  e.sender_id = FirstNonBlank({Trim(q.sender_id), Trim(q.user_id)});
  e.chat_id = Trim(q.chat_id);
  e.text = text;
  e.message_uid = Trim(q.message_uid);
  e.message_type = Trim(q.message_type);
  if (e.message_type.empty()) e.message_type = "text";
  // The time of receipt; the request has no say in it.
  e.timestamp = std::chrono::system_clock::now();
  // Shared as const, so copies of the event can point to one payload that nobody changes.
  // `visible` is moved from here and must not be read afterwards.
  if (!visible.is_null()) e.visible_payload = std::make_shared<const json>(std::move(visible));
  return e;
}

using Body = std::function<BusResult(const Context&, const MemoryParts&, const Envelope&)>;

}  // namespace

// A null buffer gives a null service rather than an adapter around null, so the presence check in
// RegisterMemoryBusHandlers answers "unavailable" instead of the call reaching a null pointer.
std::shared_ptr<SensoryMemoryService> SensoryServiceOf(memory::SensoryMemory* s) {
  return s == nullptr ? nullptr : std::make_shared<SensoryAdapter>(s);
}
std::shared_ptr<UserMemoryService> UserServiceOf(memory::UserManager* u) {
  return u == nullptr ? nullptr : std::make_shared<UserAdapter>(u);
}

// Trimming before the search keeps leading blank lines from yielding an empty result; the second
// trim drops blanks left before the line break. The cut adds no marker.
std::string FirstLine(std::string_view text, size_t max) {
  std::string t = Trim(text);
  if (auto nl = t.find('\n'); nl != std::string::npos) t = Trim(t.substr(0, nl));
  if (max > 0 && utf8::RuneCount(t) > max) t = utf8::TruncateRunes(t, max);
  return t;
}

// One bad item fails the whole list, so a node is not added with part of its edges. An item of
// just {"node_id": X} becomes an edge from the new node to X with relation "related_to" and weight
// 0.5.
Result<std::vector<CognitiveEdgeInput>> CognitiveEdgeInputs(const json& items) {
  std::vector<CognitiveEdgeInput> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (!item.is_object()) return Fail("edges items must be objects");
    CognitiveEdgeInput e;
    std::string source = FirstNonBlankOf(item, {"source_id", "source_node_id"});
    // A blank source is allowed and means the new node, but a source that is given and does not
    // parse is an error; it is not replaced by the default.
    if (source.empty()) {
      e.source_id = kZeroUUID;
    } else {
      auto id = ParseUUID(source);
      if (!id) return Fail("invalid edge source_id");
      e.source_id = *id;
    }
    // When several aliases are filled, the earliest in this list wins.
    std::string target = FirstNonBlankOf(item, {"target_id", "target_node_id", "node_id"});
    if (target.empty()) return Fail("edge target_id is required");
    auto tid = ParseUUID(target);
    if (!tid) return Fail("invalid edge target_id");
    e.target_id = *tid;
    e.relation = FirstNonBlankOf(item, {"relation", "relation_name"});
    if (e.relation.empty()) e.relation = "related_to";
    // An unreadable weight falls back to 0.5 without an error, and the value's range is not
    // checked here.
    e.weight = FloatFromAny(MemberAt(item, "weight"), 0.5);
    out.push_back(std::move(e));
  }
  return out;
}

void RegisterMemoryBusHandlers(pluginbus::Server* server, const MemoryPartsHolder* parts) {
  if (server == nullptr) return;
  // The values index kTexts below, so the two orders must match.
  enum Part { kEpisodic, kCognition, kSensory, kUsers };
  auto add = [&](const char* subject, Part part, Body body) {
    // The handler outlives this function, so it captures parts, part and body by value; `parts`
    // itself is still a plain pointer.
    server->Handle(subject, [parts, part, body](const Context& ctx, const std::shared_ptr<Conn>&,
                                                const Envelope& env) -> BusResult {
      // Read once and held until the body returns, so a Set() during the request cannot free the
      // services in use or mix old parts with new.
      std::shared_ptr<const MemoryParts> p = parts == nullptr ? nullptr : parts->Get();
      static const char* const kTexts[] = {"episodic memory unavailable", "cognitive memory unavailable",
                                           "sensory memory unavailable", "user memory unavailable"};
      bool present = p != nullptr && ((part == kEpisodic && p->episodic) ||
                                      (part == kCognition && p->cognition) ||
                                      (part == kSensory && p->sensory) || (part == kUsers && p->users));
      // Checked before the params are decoded: a malformed request to an absent part is answered
      // "unavailable", not with a validation error.
      if (!present) return Fail(UnavailableError(kTexts[part]));
      return body(ctx, *p, env);
    });
  };

  // A blank query is refused before the memory is asked. "items" may be null, as RecallItems
  // explains.
  add("memory.episodic.recall", kEpisodic, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    std::string query = Trim(q.query);
    if (query.empty()) return Fail(ValidationError("query is required"));
    return std::optional<json>(
        json{{"items", RecallItems(p.episodic->Recall(ctx, query, TopK(q.top_k)))}});
  });
  // user_id is handed on as received, empty included; just the query is required.
  add("memory.episodic.search", kEpisodic, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    std::string query = Trim(q.query);
    if (query.empty()) return Fail(ValidationError("query is required"));
    return std::optional<json>(json{{"items", RecallItems(p.episodic->SearchEpisodic(
                                                  ctx, q.user_id, query, TopK(q.top_k)))}});
  });
  // The event time is the moment the request is handled. A bad source_chain_id is refused before
  // Store runs, so nothing is written for it.
  add("memory.episodic.store", kEpisodic, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    std::string content = Trim(q.content_text);
    if (content.empty()) return Fail(ValidationError("content is required"));
    MAVREL_ASSIGN_OR_RETURN(auto source, SourceChain(q.source_chain_id));
    MAVREL_ASSIGN_OR_RETURN(auto id, p.episodic->Store(ctx, content, Trim(q.user_id), Trim(q.user_name),
                                                       q.importance, std::chrono::system_clock::now(),
                                                       source));
    return std::optional<json>(json{{"id", id}});
  });
  add("memory.cognitive.search", kCognition, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    std::string query = Trim(q.query);
    if (query.empty()) return Fail(ValidationError("query is required"));
    MAVREL_ASSIGN_OR_RETURN(auto found, p.cognition->SearchCognition(ctx, query, TopK(q.top_k),
                                                                     static_cast<int>(q.max_depth)));
    // No context at all gives two empty arrays, whereas a context with an unset list gives null
    // for that list. Callers can therefore meet both forms.
    if (!found) return std::optional<json>(json{{"context_lines", json::array()}, {"node_ids", json::array()}});
    return std::optional<json>(
        json{{"context_lines", found->context_lines ? json(*found->context_lines) : json()},
             {"node_ids", found->node_ids ? json(*found->node_ids) : json()}});
  });
  // Type and title are optional: they default to "fact" and to the content's first line, cut to
  // 120 code points. Source and edges are both checked before the single AddWithEdges call.
  add("memory.cognitive.add", kCognition, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    std::string content = Trim(q.content_text);
    if (content.empty()) return Fail(ValidationError("content is required"));
    std::string type = Trim(q.node_type);
    if (type.empty()) type = "fact";
    std::string title = Trim(q.title);
    if (title.empty()) title = FirstLine(content, 120);
    MAVREL_ASSIGN_OR_RETURN(auto source, SourceChain(q.source_chain_id));
    auto edges = CognitiveEdgeInputs(q.edges);
    // CognitiveEdgeInputs returns a plain failure, so its text is wrapped here to reach the caller
    // as a validation error like the other refusals.
    if (!edges) return Fail(ValidationError(edges.error().message()));
    MAVREL_ASSIGN_OR_RETURN(auto id, p.cognition->AddWithEdges(ctx, type, title, content, source, *edges));
    return std::optional<json>(json{{"node_id", id}});
  });
  // The parsed id, not the caller's text, goes to Reinforce.
  add("memory.cognitive.reinforce", kCognition, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    auto id = ParseUUID(Trim(q.node_id));
    if (!id) return Fail(ValidationError("invalid node_id"));
    MAVREL_RETURN_IF_ERROR(p.cognition->Reinforce(ctx, *id, q.success));
    return std::optional<json>(json{{"ok", true}});
  });
  add("memory.sensory.push", kSensory, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    AnyContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    std::string key = Trim(q.key);
    // Pushes without a key share the buffer "main".
    if (key.empty()) key = "main";
    memory::SensoryEvent e = SensoryEventFromRequest(q);
    // Either part is enough. A content of "  " is refused, having neither text nor payload, but
    // {"text":" "} passes because the object itself becomes the payload.
    if (Trim(e.text).empty() && (e.visible_payload == nullptr || e.visible_payload->empty())) {
      return Fail(ValidationError("content or visible_payload is required"));
    }
    // Moves the event, so the check above has to come first. Push returns nothing, so "ok" means
    // that the event was handed over.
    p.sensory->Push(ctx, key, std::move(e));
    return std::optional<json>(json{{"ok", true}});
  });
  add("memory.sensory.check", kSensory, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    json items = json::array();
    // An empty buffer gives [], not null, because the array is created before the loop.
    for (const auto& e : p.sensory->CheckBuffer(ctx, Trim(q.key))) items.push_back(SensoryItem(e));
    return std::optional<json>(json{{"items", items}});
  });
  add("memory.users.resolve", kUsers, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    std::string platform = Trim(q.platform), pid = Trim(q.platform_user_id);
    if (platform.empty() || pid.empty()) {
      return Fail(ValidationError("platform and platform_user_id are required"));
    }
    // Comes before the naming because SetUserName needs the id found here. If the naming then
    // fails, the request fails although the user has already been resolved.
    MAVREL_ASSIGN_OR_RETURN(auto resolved, p.users->Resolve(ctx, platform, pid));
    if (std::string name = Trim(q.name); !name.empty()) {
      MAVREL_RETURN_IF_ERROR(p.users->SetUserName(ctx, resolved.user.id, name));
      // Puts the new name into the reply without a second lookup; updated_at is still the value
      // from Resolve.
      resolved.user.name = name;
    }
    return std::optional<json>(json{{"user", UserObject(resolved.user)}, {"created", resolved.created}});
  });
  // A blank name is an error here, while memory.users.resolve takes it to mean "leave the name
  // alone".
  add("memory.users.set_name", kUsers, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    auto id = ParseUUID(Trim(q.user_id));
    if (!id) return Fail(ValidationError("invalid user_id"));
    std::string name = Trim(q.name);
    if (name.empty()) return Fail(ValidationError("name is required"));
    MAVREL_RETURN_IF_ERROR(p.users->SetUserName(ctx, *id, name));
    return std::optional<json>(json{{"ok", true}});
  });
  // user_id has to be a UUID, whereas the platform's own id is free text and is just required not
  // to be blank.
  add("memory.users.link_identity", kUsers, [](const Context& ctx, const MemoryParts& p, const Envelope& env) -> BusResult {
    TextContent q;
    MAVREL_RETURN_IF_ERROR(DecodeParams(env.params, &q));
    auto id = ParseUUID(Trim(q.user_id));
    if (!id) return Fail(ValidationError("invalid user_id"));
    std::string platform = Trim(q.platform), pid = Trim(q.platform_user_id);
    if (platform.empty() || pid.empty()) {
      return Fail(ValidationError("platform and platform_user_id are required"));
    }
    MAVREL_RETURN_IF_ERROR(p.users->LinkIdentity(ctx, *id, platform, pid));
    return std::optional<json>(json{{"ok", true}});
  });
}

}  // namespace mavrel::plugins
