/*
 * Turns JSON request bodies into typed inputs, lays channel and channel model inputs over new or
 * stored rows, and renders view structs back to JSON. The Decode functions check the body size,
 * parse, and hand over to the matching FromJSON function, which pulls fields through a Reader and
 * returns the input only if Done reports no error. ChannelFromInput and ChannelModelFromInput then
 * normalize text, fill defaults and raise low numbers; groups and routes are only decoded here.
 * The ToJSON overloads mostly start from the row's own JSON and append the view's extra keys. The
 * legacy helpers derive a repeatable credential reference and channel name from a model config. No
 * state is kept between calls.
 */
#include "src/llm/control_plane.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/json.h"
#include "src/llm/text_util.h"
#include "src/models/record.h"

namespace mavrel::llm {
namespace {

using Json = nlohmann::json;

// Reads the members of one input object; the first type error is kept and returned by Done.
class Reader {
 public:
  Reader(const Json& j, std::string_view record) : j_(j), record_(record) {
    // A non-object is recorded as an error here rather than thrown, so callers can run all their
    // reads and check once through Done.
    if (!j_.is_object()) err_ = Errorf("decode {}: not a JSON object", record_);
  }

  // nullptr when the key is absent or null.
  const Json* Find(std::string_view key) const {
    // Once an error is held every lookup misses, so later reads do nothing and the first error is
    // the one reported.
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(std::string(key));
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Text(std::string_view key, std::string& out) {
    if (const Json* v = Find(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else Bad(key, "want a text");
    }
  }
  // Reads through an optional so that an absent or null key leaves the caller's default in out
  // untouched.
  void Bool(std::string_view key, bool& out) {
    std::optional<bool> b;
    OptBool(key, b);
    if (b) out = *b;
  }
  void OptBool(std::string_view key, std::optional<bool>& out) {
    if (const Json* v = Find(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else Bad(key, "want a boolean");
    }
  }
  void Int(std::string_view key, int64_t& out) {
    if (const Json* v = Find(key)) {
      // A number written with a fraction, such as 3.0, is held as a float and is rejected here,
      // while Float accepts whole numbers too.
      if (v->is_number_integer()) out = v->get<int64_t>();
      else Bad(key, "want an integer");
    }
  }
  void Float(std::string_view key, double& out) {
    std::optional<double> d;
    OptFloat(key, d);
    if (d) out = *d;
  }
  void OptFloat(std::string_view key, std::optional<double>& out) {
    if (const Json* v = Find(key)) {
      if (v->is_number()) out = v->get<double>();
      else Bad(key, "want a number");
    }
  }
  void Object(std::string_view key, std::optional<Json>& out) {
    if (const Json* v = Find(key)) {
      if (v->is_object()) out = *v;
      else Bad(key, "want an object");
    }
  }
  // An absent or null key leaves out unset, while an empty list sets it to an empty vector, so
  // callers can tell "not given" from "none".
  void Ids(std::string_view key, std::optional<std::vector<int64_t>>& out) {
    if (const Json* v = Find(key)) {
      if (!v->is_array()) return Bad(key, "want a list");
      std::vector<int64_t> ids;
      for (const Json& e : *v) {
        // The second test admits non-negative values held as signed integers, which occur in JSON
        // built in code rather than parsed from text.
        if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<int64_t>() >= 0)) {
          return Bad(key, "want unsigned integers");
        }
        ids.push_back(e.get<int64_t>());
      }
      // Assigned only after every element has passed, so a bad list never leaves a partial result.
      out = std::move(ids);
    }
  }
  // Accepts an id as a number or as text. It does its own lookup because Find hides null, whereas
  // here a null must reach DecodeFlexUint and reset out to unset; only an absent key leaves out as
  // it was.
  void Flex(std::string_view key, FlexUint& out) {
    if (err_ || !j_.is_object()) return;
    auto it = j_.find(std::string(key));
    if (it == j_.end()) return;
    auto f = DecodeFlexUint(*it);
    if (!f) {
      // This error comes straight from DecodeFlexUint, so unlike those from Bad it names neither
      // the record nor the key.
      err_ = f.error();
      return;
    }
    out = *f;
  }
  void Bad(std::string_view key, std::string_view why) {
    if (!err_) err_ = Errorf("decode {}: {}: {}", record_, key, why);
  }
  bool ok() const { return !err_.has_value(); }
  // Lets an outer reader take over the error of a nested one, again keeping whichever came first.
  void SetError(Error e) {
    if (!err_) err_ = std::move(e);
  }
  Status Done() const {
    if (err_) return Fail(*err_);
    return OK();
  }

 private:
  // Held by reference, as record_ is held by view, so both the JSON value and the record name must
  // outlive the reader.
  const Json& j_;
  std::string_view record_;
  std::optional<Error> err_;
};

Result<Json> ParseBody(std::string_view body) {
  // Checked before parsing so that an oversized body costs no parse work; a body of exactly the
  // limit is still accepted.
  if (body.size() > kMaxControlInputBytes) {
    return Fail(Errorf("request body larger than {} bytes", kMaxControlInputBytes));
  }
  return mavrel::json::Parse(body);
}

// A host name of an address with a scheme (or "//"), without user, port or brackets.
std::string HostOf(std::string_view base) {
  size_t start = base.find("://");
  if (start != std::string_view::npos) {
    start += 3;
  } else if (base.starts_with("//")) {
    start = 2;
  } else {
    return "";
  }
  std::string_view auth = base.substr(start);
  // The path, query and fragment are cut off first, so an '@' or ':' further along cannot be taken
  // for a user or port separator. An authority of u@h:80 ends up as h.
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons itself, so it must be handled before the port is split
  // off at the first colon. A missing closing bracket gives an empty host.
  if (auth.starts_with("[")) {
    size_t close = auth.find(']');
    return close == std::string_view::npos ? "" : std::string(auth.substr(1, close - 1));
  }
  return std::string(auth.substr(0, auth.find(':')));
}

// Leaves the key out altogether when there is no runtime, rather than writing null.
void PutRuntime(nlohmann::ordered_json& out, const char* key, const auto& runtime) {
  if (runtime) out[key] = models::ToJSON(*runtime);
}

}  // namespace

// Folds the accepted spellings into two canonical names after trimming and lower-casing. Any other
// value is passed on in that cleaned form, not rejected, and blank input stays empty, which
// ChannelFromInput refuses.
std::string NormalizeProtocol(std::string_view protocol) {
  std::string p = AsciiLower(TrimSpace(protocol));
  if (p == "openai" || p == "openai_chat" || p == "openai-compatible" ||
      p == "openai_compatible") {
    return "openai";
  }
  if (p == "openai_responses" || p == "openai-responses" || p == "responses") {
    return "openai_responses";
  }
  return p;
}

// Trims whitespace, then all trailing slashes, so "base//" becomes "base". Input made only of
// slashes becomes empty and fails the required check in ChannelFromInput.
std::string CleanAPIBase(std::string_view base) {
  std::string_view b = TrimSpace(base);
  while (b.ends_with('/')) b.remove_suffix(1);
  return std::string(b);
}

std::string ChannelCredentialRef(int64_t channel_id) {
  return fmt::format("llm.channel.{}.api_key", channel_id);
}

// Drops zeros and duplicates and returns the rest in ascending order, not input order: {3, 0, 1,
// 3} gives {1, 3}.
std::vector<int64_t> UniqueUintValues(const std::vector<int64_t>& ids) {
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (id != 0) seen.insert(id);
  }
  return {seen.begin(), seen.end()};
}

std::optional<int64_t> FlexUint::Ptr() const {
  if (!value) return std::nullopt;
  // The cast loses nothing for values from DecodeFlexUint, which refuses anything above INT64_MAX.
  return static_cast<int64_t>(*value);
}

// Null, an empty string and a string of only quotes all mean unset, while 0 is a set value.
// Numbers go through their JSON text, so 7 and "7" both give 7, but -1, 1.5, true and " 7" are
// errors.
Result<FlexUint> DecodeFlexUint(const nlohmann::json& raw) {
  if (raw.is_null()) return FlexUint{};
  std::string text = raw.is_string() ? raw.get<std::string>() : raw.dump();
  std::string_view t = text;
  while (t.starts_with('"')) t.remove_prefix(1);
  while (t.ends_with('"')) t.remove_suffix(1);
  if (t.empty()) return FlexUint{};
  uint64_t v = 0;
  bool digits = std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed without overflow, and the result must also fit a signed 64-bit
  // integer because ids are carried as int64_t elsewhere.
  if (!digits || ec != std::errc() || ptr != t.data() + t.size() ||
      v > static_cast<uint64_t>(INT64_MAX)) {
    return Fail(Errorf("invalid uint value: {}", t));
  }
  return FlexUint{.value = v};
}

// Checks types only; required fields and minimum intervals are enforced later by ChannelFromInput.
Result<ChannelInput> ChannelInputFromJSON(const nlohmann::json& j) {
  ChannelInput in;
  Reader r(j, "channel");
  r.Text("name", in.name);
  r.Text("provider", in.provider);
  r.Text("protocol", in.protocol);
  r.Text("api_base", in.api_base);
  r.Text("api_key", in.api_key);
  r.OptBool("enabled", in.enabled);
  r.OptBool("auto_health_enabled", in.auto_health_enabled);
  r.Int("health_check_interval_seconds", in.health_check_interval_seconds);
  r.Int("health_check_timeout_seconds", in.health_check_timeout_seconds);
  r.Object("extra", in.extra);
  r.Ids("group_ids", in.group_ids);
  MAVREL_RETURN_IF_ERROR(r.Done());
  return in;
}

Result<ChannelModelInput> ChannelModelInputFromJSON(const nlohmann::json& j) {
  ChannelModelInput in;
  Reader r(j, "channel model");
  r.Text("upstream_model_id", in.upstream_model_id);
  r.Text("model_key", in.model_key);
  r.Text("display_name", in.display_name);
  r.Bool("supports_tools", in.supports_tools);
  r.OptBool("supports_vision", in.supports_vision);
  r.OptBool("supports_streaming", in.supports_streaming);
  r.Int("context_window", in.context_window);
  r.Int("max_output_tokens", in.max_output_tokens);
  r.OptFloat("connect_timeout_seconds", in.connect_timeout_seconds);
  r.OptFloat("first_token_timeout_seconds", in.first_token_timeout_seconds);
  r.OptFloat("read_idle_timeout_seconds", in.read_idle_timeout_seconds);
  r.OptFloat("total_timeout_seconds", in.total_timeout_seconds);
  r.OptBool("enabled", in.enabled);
  r.Object("extra", in.extra);
  MAVREL_RETURN_IF_ERROR(r.Done());
  return in;
}

Result<GroupInput> GroupInputFromJSON(const nlohmann::json& j) {
  GroupInput in;
  Reader r(j, "group");
  r.Text("name", in.name);
  r.Text("description", in.description);
  r.OptBool("enabled", in.enabled);
  if (const Json* members = r.Find("members")) {
    if (!members->is_array()) {
      r.Bad("members", "want a list");
    } else {
      for (const Json& m : *members) {
        GroupMemberInput mi;
        // Each member gets its own reader so that errors name the member record; an element that
        // is not an object fails here as well.
        Reader mr(m, "group member");
        int64_t channel = 0;
        mr.Int("channel_id", channel);
        // Int accepts negative numbers, so the sign is checked separately. An absent channel_id
        // passes as 0.
        if (channel < 0) mr.Bad("channel_id", "want an unsigned integer");
        mi.channel_id = channel;
        mr.Int("priority", mi.priority);
        mr.Int("weight", mi.weight);
        mr.OptBool("enabled", mi.enabled);
        if (Status st = mr.Done(); !st) {
          // The nested error must be moved to the outer reader, otherwise Done below would succeed
          // with a shortened member list.
          r.SetError(st.error());
          break;
        }
        in.members.push_back(mi);
      }
    }
  }
  MAVREL_RETURN_IF_ERROR(r.Done());
  return in;
}

Result<RouteInput> RouteInputFromJSON(const nlohmann::json& j) {
  RouteInput in;
  Reader r(j, "route");
  r.Bool("use_streaming", in.use_streaming);
  r.Int("max_attempts", in.max_attempts);
  r.Float("total_budget_seconds", in.total_budget_seconds);
  r.OptFloat("hedge_delay_seconds", in.hedge_delay_seconds);
  // OptFloat treats an absent key and null alike, so the difference is recorded here: absent sets
  // this flag, while an explicit null leaves it false with no delay given.
  in.keep_hedge_delay = j.is_object() && !j.contains("hedge_delay_seconds");
  r.Text("all_cooling_policy", in.all_cooling_policy);
  r.OptBool("enabled", in.enabled);
  if (const Json* cands = r.Find("candidates")) {
    if (!cands->is_array()) {
      r.Bad("candidates", "want a list");
    } else {
      for (const Json& c : *cands) {
        RouteCandidateInput ci;
        Reader cr(c, "route candidate");
        cr.Text("target_type", ci.target_type);
        // The three ids go through Flex, so each may arrive as a number, a numeric string or null.
        cr.Flex("group_id", ci.group_id);
        cr.Flex("channel_id", ci.channel_id);
        cr.Flex("channel_model_id", ci.channel_model_id);
        cr.Text("model_key", ci.model_key);
        if (Status st = cr.Done(); !st) {
          r.SetError(st.error());
          break;
        }
        in.candidates.push_back(std::move(ci));
      }
    }
  }
  MAVREL_RETURN_IF_ERROR(r.Done());
  return in;
}

// The size limit applies only on this text path; ChannelInputFromJSON takes an already parsed
// value and does not check it.
Result<ChannelInput> DecodeChannelInput(std::string_view body) {
  MAVREL_ASSIGN_OR_RETURN(Json j, ParseBody(body));
  return ChannelInputFromJSON(j);
}
Result<ChannelModelInput> DecodeChannelModelInput(std::string_view body) {
  MAVREL_ASSIGN_OR_RETURN(Json j, ParseBody(body));
  return ChannelModelInputFromJSON(j);
}
Result<GroupInput> DecodeGroupInput(std::string_view body) {
  MAVREL_ASSIGN_OR_RETURN(Json j, ParseBody(body));
  return GroupInputFromJSON(j);
}
Result<RouteInput> DecodeRouteInput(std::string_view body) {
  MAVREL_ASSIGN_OR_RETURN(Json j, ParseBody(body));
  return RouteInputFromJSON(j);
}

// Builds a new row when stored is null, otherwise updates a copy and leaves the original alone.
// Name, provider, protocol and base are always replaced, while the other fields change only when
// given. The input's api_key and group_ids are not read here, so the caller has to deal with them.
Result<models::LLMChannel> ChannelFromInput(const ChannelInput& in,
                                            const models::LLMChannel* stored) {
  models::LLMChannel c;
  if (stored != nullptr) {
    c = *stored;
  } else {
    c.enabled = true;
    c.health_check_interval_seconds = 300;
    c.health_check_timeout_seconds = 15;
    c.extra = "{}";
  }
  c.name = std::string(TrimSpace(in.name));
  c.provider = TrimSpace(in.provider).empty() ? "custom" : in.provider;
  c.protocol = NormalizeProtocol(in.protocol);
  c.api_base = CleanAPIBase(in.api_base);
  // Tested after cleaning, so a name of spaces or a base of "/" counts as missing.
  if (c.name.empty() || c.protocol.empty() || c.api_base.empty()) {
    return Fail(std::string(kErrChannelRequired));
  }
  if (in.enabled) c.enabled = *in.enabled;
  if (in.auto_health_enabled) c.auto_health_enabled = *in.auto_health_enabled;
  // Zero or less means not given and keeps the stored or default interval. Positive values are
  // raised to at least 10: 5 becomes 10, 60 stays 60.
  if (in.health_check_interval_seconds > 0) {
    c.health_check_interval_seconds = std::max<int64_t>(in.health_check_interval_seconds, 10);
  }
  // Same rule with a floor of 3, so 1 becomes 3 and 0 keeps the current timeout.
  if (in.health_check_timeout_seconds > 0) {
    c.health_check_timeout_seconds = std::max<int64_t>(in.health_check_timeout_seconds, 3);
  }
  if (in.extra) c.extra = mavrel::json::Marshal(*in.extra);
  return c;
}

// For a stored row the channel_id argument is ignored, and the row keeps its own channel and
// source.
Result<models::LLMChannelModel> ChannelModelFromInput(int64_t channel_id,
                                                      const ChannelModelInput& in,
                                                      const models::LLMChannelModel* stored) {
  models::LLMChannelModel m;
  if (stored != nullptr) {
    m = *stored;
  } else {
    m.channel_id = channel_id;
    m.source = std::string(kSourceManualModel);
    m.enabled = true;
    m.extra = "{}";
  }
  m.upstream_model_id = std::string(TrimSpace(in.upstream_model_id));
  std::string key(TrimSpace(in.model_key));
  // Fallbacks chain from upstream id to model key to display name, so this order matters: with
  // only the id "m1" given, all three become "m1".
  m.model_key = key.empty() ? m.upstream_model_id : key;
  std::string display(TrimSpace(in.display_name));
  m.display_name = display.empty() ? m.model_key : display;
  if (m.upstream_model_id.empty()) return Fail(std::string(kErrModelRequired));
  // From here to the timeouts the input replaces the stored values even when unset, so an update
  // that omits a timeout clears it. Only enabled and extra below survive omission.
  m.supports_tools = in.supports_tools;
  m.supports_vision = in.supports_vision;
  m.supports_streaming = in.supports_streaming;
  // Negative limits are stored as 0.
  m.context_window = std::max<int64_t>(in.context_window, 0);
  m.max_output_tokens = std::max<int64_t>(in.max_output_tokens, 0);
  m.connect_timeout_seconds = in.connect_timeout_seconds;
  m.first_token_timeout_seconds = in.first_token_timeout_seconds;
  m.read_idle_timeout_seconds = in.read_idle_timeout_seconds;
  m.total_timeout_seconds = in.total_timeout_seconds;
  if (in.enabled) m.enabled = *in.enabled;
  if (in.extra) m.extra = mavrel::json::Marshal(*in.extra);
  return m;
}

nlohmann::ordered_json ToJSON(const ChannelView& v) {
  nlohmann::ordered_json out = models::ToJSON(v.row);
  out["credential_configured"] = v.credential_configured;
  out["model_count"] = v.model_count;
  if (v.group_ids) {
    out["group_ids"] = *v.group_ids;
  } else {
    // This key is always present, as null when the groups are not set, unlike runtime and
    // recent_success_rate, which are left out.
    out["group_ids"] = nullptr;
  }
  PutRuntime(out, "runtime", v.runtime);
  if (v.recent_success_rate) out["recent_success_rate"] = *v.recent_success_rate;
  return out;
}

nlohmann::ordered_json ToJSON(const ChannelModelView& v) {
  nlohmann::ordered_json out = models::ToJSON(v.row);
  out["channel_name"] = v.channel_name;
  out["protocol"] = v.protocol;
  out["channel_state"] = v.channel_state;
  PutRuntime(out, "runtime", v.runtime);
  return out;
}

nlohmann::ordered_json ToJSON(const GroupView& v) {
  nlohmann::ordered_json out = models::ToJSON(v.row);
  // Created up front so that a group without members yields an empty list instead of lacking the
  // key.
  out["members"] = nlohmann::ordered_json::array();
  for (const auto& m : v.members) out["members"].push_back(models::ToJSON(m));
  return out;
}

nlohmann::ordered_json ToJSON(const RouteView& v) {
  nlohmann::ordered_json out = models::ToJSON(v.row);
  out["recent_hedges"] = v.recent_hedges;
  out["candidates"] = nlohmann::ordered_json::array();
  for (const auto& c : v.candidates) out["candidates"].push_back(models::ToJSON(c));
  return out;
}

nlohmann::ordered_json ToJSON(const HealthModelView& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["channel_model_id"] = v.channel_model_id;
  out["channel_id"] = v.channel_id;
  out["channel_name"] = v.channel_name;
  out["model_key"] = v.model_key;
  out["upstream_model_id"] = v.upstream_model_id;
  out["auto_health"] = v.auto_health;
  // The two states nest under separate keys, so equal field names in them cannot overwrite each
  // other.
  out["channel_state"] = models::ToJSON(v.channel_state);
  out["model_state"] = models::ToJSON(v.model_state);
  return out;
}

nlohmann::ordered_json ToJSON(const HealthEventView& v) {
  nlohmann::ordered_json out = models::ToJSON(v.event);
  out["channel_name"] = v.channel_name;
  // Unset model fields are omitted rather than written as null.
  if (v.model_key) out["model_key"] = *v.model_key;
  if (v.upstream_model_id) out["upstream_model_id"] = *v.upstream_model_id;
  return out;
}

// The figures are copied as they arrive; nothing is summed, averaged or rounded here.
nlohmann::ordered_json ToJSON(const OverviewView& v) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["channels"] = v.channels;
  out["models"] = v.models;
  out["routes"] = v.routes;
  out["healthy_models"] = v.healthy_models;
  out["cooling_models"] = v.cooling_models;
  out["calls_24h"] = v.calls_24h;
  out["success_24h"] = v.success_24h;
  out["avg_latency_ms_24h"] = v.avg_latency_ms_24h;
  return out;
}

// Hashes provider, base and key, so equal settings always give the same reference and a change to
// any of them gives another. Altering the field order or separators would change every reference.
std::string LegacyCredentialRef(const models::ModelConfig& record) {
  std::string material = record.provider;
  // The NUL separators keep field boundaries in the hash, so "ab" + "c" differs from "a" + "bc".
  // It must be a char, since appending the literal "\0" would add nothing.
  material += '\0';
  material += record.api_base;
  material += '\0';
  material += record.api_key;
  // Eight digest bytes become 16 hex digits, the length LegacyChannelName relies on.
  return "llm.legacy." + crypto::HexEncode(crypto::Sha256(material).substr(0, 8));
}

std::string LegacyChannelName(const models::ModelConfig& record) {
  std::string provider = TrimSpace(record.provider).empty() ? "custom" : record.provider;
  std::string host = HostOf(record.api_base);
  if (host.empty()) host = "default";
  std::string ref = LegacyCredentialRef(record);
  // The last 16 characters are the hash part of the reference, which tells apart records sharing
  // provider and host but not key. A blank provider and a base without a scheme give "custom",
  // "default" and those digits.
  return fmt::format("{} \u00b7 {} \u00b7 {}", provider, host, ref.substr(ref.size() - 16));
}

}  // namespace mavrel::llm
