/*
 * Turns the text a hook answers with into a Decision, folds several decisions into one, tells
 * whether a hook's conditions hold for an event, and writes events, decisions and specs as JSON. A
 * reply goes through DecodeDecisionBody, which caps its size, then ParseDecisionJSON, which cuts
 * out the leading object, parses it and picks the action word. MergeDecision combines decisions
 * one at a time, and their order matters. MatchEvent checks the id conditions before PayloadMatch,
 * which uses MatchPattern for text and SameKindEqual for other values. No state is kept between
 * calls.
 */
#include "src/hook/hook.h"

#include <string>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/json.h"
#include "src/base/utf8.h"

namespace mavrel::hook {

std::string_view PhaseName(Phase phase) { return phase == Phase::kAfter ? "after" : "before"; }

std::string_view ActionName(Action action) {
  switch (action) {
    case Action::kAllow:
      return "allow";
    case Action::kDeny:
      return "deny";
    case Action::kAbort:
      return "abort";
    case Action::kDefer:
      return "defer";
    case Action::kModify:
      return "modify";
  }
  return "allow";
}

std::optional<Action> ActionFromName(std::string_view word) {
  if (word == "allow") return Action::kAllow;
  if (word == "deny") return Action::kDeny;
  if (word == "abort") return Action::kAbort;
  if (word == "defer") return Action::kDefer;
  if (word == "modify") return Action::kModify;
  return std::nullopt;
}

std::string ValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return gofmt::FormatValue(value);
}

std::string FirstDecisionString(std::initializer_list<const nlohmann::json*> values) {
  for (const nlohmann::json* v : values) {
    if (v == nullptr || v->is_null()) continue;
    std::string s(utf8::TrimSpace(ValueText(*v)));
    // Null was skipped above, so this catches the literal text "<nil>", which would otherwise
    // count as an unknown word and become an allow.
    if (!s.empty() && s != "<nil>") return s;
  }
  return "";
}

namespace {

// The first JSON object at the start of `text`, through its closing brace; whatever follows
// it is left unread. Empty when `text` does not begin with an object (no decision can be in
// it). An object that never closes is returned whole for the parser to refuse.
std::string_view FirstObject(std::string_view text) {
  if (text.empty() || text.front() != '{') return {};
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped byte, so in "b\"{" the inner quote does not end the string and the
      // brace is not counted.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      // The first byte raised depth to 1 and reaching 0 returns, so the unsigned counter cannot
      // wrap. Braces and brackets share it without being paired; a mismatch is left to the parser.
      return text.substr(0, i + 1);
    }
  }
  return text;
}

// Absent, non-object and empty members all become null, so a malformed "modify" is dropped without
// rejecting the decision.
nlohmann::json NonEmptyObjectOrNull(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object() || it->empty()) return nullptr;
  return *it;
}

}  // namespace

std::optional<Decision> ParseDecisionJSON(std::string_view text) {
  std::string_view trimmed = utf8::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  // Through the bounded parser: a decision nested beyond its depth limit is no decision, and
  // nothing deeper than that limit is ever copied or merged.
  const std::string_view object = FirstObject(trimmed);
  if (object.empty()) return std::nullopt;
  Result<nlohmann::json> v = mavrel::json::Parse(object);
  if (!v || !v->is_object()) return std::nullopt;
  const nlohmann::json& obj = *v;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  // "decision" outranks "action" only when it has usable text: an empty "decision" with
  // "action":"defer" gives defer, but "MODIFY" beside "deny" gives modify.
  std::string word = FirstDecisionString({member("decision"), member("action")});
  if (word.empty()) return std::nullopt;
  Decision d;
  // ActionFromName compares exactly, so "Deny" is lowered first. An unknown word such as "block"
  // still yields a decision, unlike a missing word, which yields nullopt.
  d.action = ActionFromName(utf8::ToLower(utf8::TrimSpace(word))).value_or(Action::kAllow);
  if (const nlohmann::json* r = member("reason"); r != nullptr && !r->is_null()) {
    d.reason = std::string(utf8::TrimSpace(ValueText(*r)));
  }
  d.modify = NonEmptyObjectOrNull(obj, "modify");
  d.metadata = NonEmptyObjectOrNull(obj, "metadata");
  return d;
}

std::optional<Decision> DecodeDecisionBody(std::string_view body) {
  // The cut may fall inside the object; it then stays unclosed, the parse fails and the result is
  // nullopt.
  if (body.size() > kMaxDecisionBodyBytes) body = body.substr(0, kMaxDecisionBodyBytes);
  return ParseDecisionJSON(body);
}

nlohmann::json& DeepMergeMap(nlohmann::json* dst, const nlohmann::json& src) {
  // Runs before `src` is examined, so a scalar or array in `*dst` is lost even when `src` adds
  // nothing. `dst` itself must not be null.
  if (!dst->is_object()) *dst = nlohmann::json::object();
  if (!src.is_object()) return *dst;
  for (auto it = src.begin(); it != src.end(); ++it) {
    auto existing = dst->find(it.key());
    if (existing != dst->end() && existing->is_object() && it->is_object()) {
      DeepMergeMap(&*existing, *it);
    } else {
      (*dst)[it.key()] = *it;
    }
  }
  return *dst;
}

Decision MergeDecision(const Decision& current, const Decision& next) {
  Decision out = current;
  switch (next.action) {
    case Action::kDeny:
    case Action::kAbort:
      // Replaces even an earlier deny or abort, and takes the reason even when empty: allow "fine"
      // followed by deny "" ends with no reason from the allow.
      out.action = next.action;
      out.reason = next.reason;
      break;
    case Action::kDefer:
      if (out.action == Action::kAllow) out.action = Action::kDefer;
      break;
    case Action::kModify:
      // The action changes only from allow, but the map is merged regardless: defer followed by
      // modify {"a":1} stays defer and carries {"a":1}.
      if (out.action == Action::kAllow) out.action = Action::kModify;
      DeepMergeMap(&out.modify, next.modify);
      break;
    case Action::kAllow:
      break;
  }
  // Otherwise the earliest non-empty reason stays. A deny without one can pick up the reason of a
  // later allow while remaining a deny.
  if (out.reason.empty() && !next.reason.empty()) out.reason = next.reason;
  return out;
}

// Scans left to right and remembers only the latest star: `star` is its place in the pattern,
// `star_n` the end of the run it covers so far. On a mismatch that run grows by one byte and
// matching resumes after the star. For "a*b*c" and "aXbYc", the first star grows over X, the
// second over Y, and both strings end together.
bool MatchPattern(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p;
      star_n = n;
      ++p;
    } else if (star == std::string_view::npos) {
      return false;
    } else {
      star_n++;
      n = star_n;
      p = star + 1;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The name is used up and trailing stars match nothing, so any other byte left means failure:
  // "tool.*" accepts "tool." but not "tool".
  return p == pattern.size();
}

namespace {

// Equality that also requires the same kind: a whole number never equals a floating one.
bool SameKindEqual(const nlohmann::json& a, const nlohmann::json& b) {
  // is_number_integer also holds for unsigned values, so 5 and 5u go on to be compared by value
  // while 5 and 5.0 stop here.
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!(a_int && b_int)) return false;
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when both are the same non-negative value.
    const auto& u = a.is_number_unsigned() ? a : b;
    const auto& s = a.is_number_unsigned() ? b : a;
    const int64_t sv = s.get<int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest uint64_t and could
    // make it equal to that value.
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  // Containers are walked by hand because the library's == treats 1 and 1.0 as equal; recursion
  // carries the kind rule inward, so [1, 2] differs from [1.0, 2].
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameKindEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Keys are unique and the sizes agree, so finding each member of `a` in `b` is enough.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameKindEqual(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool PayloadTextEquals(const nlohmann::json& payload, const char* key, const std::string& want) {
  if (!payload.is_object()) return false;
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == want;
}

}  // namespace

bool PayloadMatch(const nlohmann::json& filter, const nlohmann::json& payload) {
  if (!filter.is_object() || filter.empty()) return true;
  // Comes after the empty-filter test: a null payload passes when there is no filter but fails any
  // other, even {"tool_name":"*"}.
  if (!payload.is_object()) return false;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    auto value = payload.find(it.key());
    if (value == payload.end()) return false;
    if (it->is_string()) {
      const std::string text = value->is_string() ? value->get<std::string>() : std::string();
      if (!MatchPattern(it->get_ref<const std::string&>(), text)) return false;
    } else if (!SameKindEqual(*it, *value)) {
      return false;
    }
  }
  return true;
}

bool MatchEvent(const Match& match, const Event& event) {
  if (!match.chain_id.empty() && event.chain_id != match.chain_id) return false;
  // Adds something only when `match.chain_id` is empty: the event must then have no chain id
  // either. Other scopes set no condition here.
  if (match.scope == kScopeChain && event.chain_id != match.chain_id) return false;
  if (!match.skill_name.empty() &&
      !PayloadTextEquals(event.payload, "skill_name", match.skill_name)) {
    return false;
  }
  if (!match.plugin_id.empty() &&
      !PayloadTextEquals(event.payload, "plugin_id", match.plugin_id)) {
    return false;
  }
  return PayloadMatch(match.payload_filter, event.payload);
}

// Assembled piece by piece because nlohmann::json sorts members by key, which would put chain_id
// before name. Every value still passes through Marshal, which does the quoting and escaping.
std::string EventJSON(const Event& event) {
  std::string out = "{\"name\":";
  out += mavrel::json::Marshal(nlohmann::json(event.name));
  out += ",\"phase\":";
  out += mavrel::json::Marshal(nlohmann::json(std::string(PhaseName(event.phase))));
  out += ",\"payload\":";
  out += mavrel::json::Marshal(event.payload);
  if (!event.chain_id.empty()) {
    out += ",\"chain_id\":";
    out += mavrel::json::Marshal(nlohmann::json(event.chain_id));
  }
  if (!event.trace_id.empty()) {
    out += ",\"trace_id\":";
    out += mavrel::json::Marshal(nlohmann::json(event.trace_id));
  }
  out += ",\"time\":";
  out += mavrel::json::Marshal(nlohmann::json(gofmt::FormatRFC3339Nano(event.time)));
  out += "}";
  return out;
}

nlohmann::ordered_json DecisionToJSON(const Decision& decision) {
  nlohmann::ordered_json j;
  j["action"] = ActionName(decision.action);
  if (!decision.reason.empty()) j["reason"] = decision.reason;
  if (decision.modify.is_object() && !decision.modify.empty()) j["modify"] = decision.modify;
  if (decision.metadata.is_object() && !decision.metadata.empty()) {
    j["metadata"] = decision.metadata;
  }
  return j;
}

nlohmann::ordered_json HookSpecToJSON(const HookSpec& spec) {
  // Made an object explicitly, so a hook without conditions is written with "match":{} and not
  // null.
  nlohmann::ordered_json match = nlohmann::ordered_json::object();
  const Match& m = spec.match;
  if (m.payload_filter.is_object() && !m.payload_filter.empty()) {
    match["payload_filter"] = m.payload_filter;
  }
  if (!m.chain_id.empty()) match["chain_id"] = m.chain_id;
  if (!m.scope.empty()) match["scope"] = m.scope;
  if (!m.skill_name.empty()) match["skill_name"] = m.skill_name;
  if (!m.plugin_id.empty()) match["plugin_id"] = m.plugin_id;

  nlohmann::ordered_json handler;
  handler["type"] = spec.handler.type;
  if (spec.handler.config.is_object() && !spec.handler.config.empty()) {
    handler["config"] = spec.handler.config;
  }

  nlohmann::ordered_json j;
  j["id"] = spec.id;
  j["event_pattern"] = spec.event_pattern;
  j["match"] = std::move(match);
  j["handler"] = std::move(handler);
  j["priority"] = spec.priority;
  j["async"] = spec.async;
  // A plain count of nanoseconds: ten seconds is written as 10000000000.
  j["timeout"] = static_cast<int64_t>(spec.timeout.count());
  j["on_timeout"] = ActionName(spec.on_timeout);
  j["on_error"] = ActionName(spec.on_error);
  j["scope"] = spec.scope;
  j["enabled"] = spec.enabled;
  if (!spec.source.empty()) j["source"] = spec.source;
  return j;
}

}  // namespace mavrel::hook
