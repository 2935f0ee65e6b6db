/*
 * Turns the hooks part of a manifest into HookSpec values in two stages: the YAML tree becomes
 * JSON, then specs are read from the JSON. Plain scalars get their type from their text in the
 * first stage, so the field readers of the second can go by JSON type. Those readers are lenient
 * and fall back to a default when a field is absent or of an unusable kind. An entry with no event
 * is an error instead, and it ends the parse without returning the specs already read.
 */
#include "src/hook/manifest.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/base/yaml.h"

namespace mavrel::hook {

namespace {

// Takes no sign, so the caller strips it first; empty text is not a number.
bool IsDecimalDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A plain scalar resolved by the YAML 1.2 core rules.
nlohmann::json ResolvePlainScalar(const std::string& s) {
  // Only the listed spellings count: "yes" is not a boolean here, nor is "nULL" a null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  // The sign is split off for the integer forms only; the float check further down gets the whole
  // text. For example "-0x1F" gives neg, base 16 and digits "1F", so -31, while "0o17" is 15 and
  // "010" is decimal 10.
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 0;
  std::string_view digits;
  if (IsDecimalDigits(body)) {
    base = 10;
    digits = body;
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    base = body[1] == 'x' ? 16 : 8;
    digits = body.substr(2);
  }
  if (base != 0 && !digits.empty()) {
    const std::string d(digits);
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // reject a good number.
    errno = 0;
    const unsigned long long u = std::strtoull(d.c_str(), &end, base);
    // Text not consumed to its end, such as the 8 in "0o18", or a value beyond 64 bits goes on to
    // the float check and, failing that, stays a string.
    if (errno == 0 && end == d.c_str() + d.size()) {
      if (!neg && u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
      // 9223372036854775807 is the last value kept signed; 9223372036854775808 and up become
      // unsigned.
      if (!neg) return static_cast<uint64_t>(u);
      if (u <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1ULL) {
        // Negated in unsigned arithmetic, because the magnitude 9223372036854775808 has no
        // positive int64_t; it ends as the smallest int64_t without signed overflow.
        return static_cast<int64_t>(0 - u);
      }
    }
  }
  if (yaml::LooksLikeFloat(s)) return std::strtod(s.c_str(), nullptr);
  return s;
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// yaml-cpp gives a quoted scalar the tag "!", so "100" in quotes stays text while a bare 100
// becomes a number. Other tags have no effect here: the text is resolved as if plain.
nlohmann::json ResolveScalarNode(const YAML::Node& node) {
  if (!node.IsScalar()) return nullptr;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == std::string(kTagPrefix) + "str") return nlohmann::json(node.Scalar());
  return ResolvePlainScalar(node.Scalar());
}

}  // namespace

// yaml::ToJson walks the tree and hands the scalars to ResolveScalarNode.
Result<nlohmann::json> YamlToJson(const YAML::Node& node) {
  Result<nlohmann::json> v = yaml::ToJson(node, {.scalar = ResolveScalarNode});
  if (!v) return Fail(Errorf("yaml: {}", v.error().message()));
  return v;
}

namespace internal {

// A missing key and an explicit null both give "", which callers take as unset. Values that are
// not strings are turned into text by ValueText instead of being dropped.
std::string TrimString(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return "";
  return std::string(utf8::TrimSpace(ValueText(*value)));
}

// Numbers are seconds and strings are duration text; a number that is zero or negative gives
// `def`, and one too large is capped at the maximum.
std::chrono::nanoseconds DurationValue(const nlohmann::json* value,
                                       std::chrono::nanoseconds def) {
  if (value == nullptr) return def;
  // Tested first because is_number_integer is also true for unsigned values, and reading a large
  // one as int64_t would wrap.
  if (value->is_number_unsigned()) {
    const uint64_t s = value->get<uint64_t>();
    if (s == 0) return def;
    // 9223372036 whole seconds still fit in nanoseconds; one more would overflow the conversion.
    const uint64_t max_s = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1000000000);
    return s > max_s ? std::chrono::nanoseconds::max() : std::chrono::seconds(s);
  }
  if (value->is_number_integer()) {
    const int64_t s = value->get<int64_t>();
    if (s <= 0) return def;
    const int64_t max_s = std::chrono::nanoseconds::max().count() / 1000000000;
    return s > max_s ? std::chrono::nanoseconds::max() : std::chrono::seconds(s);
  }
  if (value->is_number_float()) {
    const double s = value->get<double>();
    // Written as a negation so that NaN, which fails every comparison, also gives the default.
    if (!(s > 0)) return def;
    const double ns = std::trunc(s * 1e9);
    // As a double the maximum rounds up to 2^63, which int64_t can't hold, so equality has to be
    // capped too. A value of 1.5 passes and becomes 1500000000 ns.
    if (ns >= static_cast<double>(std::chrono::nanoseconds::max().count())) {
      return std::chrono::nanoseconds::max();
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
  }
  if (value->is_string()) {
    Result<std::chrono::nanoseconds> d = gofmt::ParseDuration(value->get<std::string>());
    return d ? *d : def;
  }
  return def;
}

// Case and outer blanks don't matter; an empty or unknown name gives `def`.
Action ActionValue(const nlohmann::json* value, Action def) {
  return ActionFromName(utf8::ToLower(TrimString(value))).value_or(def);
}

// Out-of-range numbers are clamped, not wrapped: 3000000000 becomes 2147483647. Fractions are cut
// toward zero, so -7.9 is -7. A quoted number is a string and gives `def`.
int IntValue(const nlohmann::json* value, int def) {
  if (value == nullptr) return def;
  constexpr int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
  if (value->is_number_unsigned()) {
    const uint64_t u = value->get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int>(u);
  }
  if (value->is_number_integer()) {
    const int64_t i = value->get<int64_t>();
    return i < kMin ? kMin : i > kMax ? kMax : static_cast<int>(i);
  }
  if (value->is_number_float()) {
    const double f = std::trunc(value->get<double>());
    // NaN would pass both range checks below and reach a cast whose result is undefined.
    if (std::isnan(f)) return def;
    return f < kMin ? kMin : f > kMax ? kMax : static_cast<int>(f);
  }
  return def;
}

// Strict on type: the number 1 or a quoted "true" gives `def`.
bool BoolValue(const nlohmann::json* value, bool def) {
  if (value == nullptr || !value->is_boolean()) return def;
  return value->get<bool>();
}

// Returns an object in each case, so a filter of another kind becomes an empty one.
nlohmann::json MapValue(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return nlohmann::json::object();
  return *value;
}

// Builds a repeatable ID, so an unchanged entry keeps it across reloads; moving the entry within
// its list changes it. Replacing ':' inside the parts keeps the joining colons distinct:
// "/etc/h.yaml", "tool.x" and 0 give "_etc_h.yaml:tool.x:0".
std::string GeneratedHookID(std::string_view source, std::string_view pattern, size_t index) {
  auto clean = [](std::string_view part) {
    std::string s(utf8::TrimSpace(part));
    for (char& c : s) {
      if (c == ' ' || c == '\t' || c == '/' || c == '\\' || c == ':') c = '_';
    }
    return s;
  };
  return clean(source) + ":" + clean(pattern) + ":" + clean(std::to_string(index));
}

}  // namespace internal

namespace {

using namespace internal;

// The pointer refers into `obj` and is good only while that value lives unchanged. Null means the
// key is absent; a key set to null gives a pointer to a JSON null.
const nlohmann::json* Member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

Result<HookSpec> ParseHookSpec(const nlohmann::json& entry, std::string_view source,
                               std::string_view event_name, size_t index) {
  // The entry's own "event" wins, then "event_pattern", then the mapping key it was listed under,
  // which is empty for the plain list form.
  std::string pattern = TrimString(Member(entry, "event"));
  if (pattern.empty()) pattern = TrimString(Member(entry, "event_pattern"));
  if (pattern.empty()) pattern = std::string(utf8::TrimSpace(event_name));
  if (pattern.empty()) return Fail(Errorf("{}: missing event", source));

  HookSpec spec;
  spec.event_pattern = pattern;
  spec.id = TrimString(Member(entry, "id"));
  if (spec.id.empty()) spec.id = GeneratedHookID(source, pattern, index);
  spec.priority = IntValue(Member(entry, "priority"), 100);
  spec.async = BoolValue(Member(entry, "async"), false);
  spec.timeout = DurationValue(Member(entry, "timeout"), kDefaultHookTimeout);
  spec.on_timeout = ActionValue(Member(entry, "on_timeout"), Action::kAllow);
  spec.on_error = ActionValue(Member(entry, "on_error"), Action::kAllow);
  spec.enabled = BoolValue(Member(entry, "enabled"), true);

  spec.match.payload_filter = MapValue(Member(entry, "match"));
  spec.match.chain_id = TrimString(Member(entry, "chain_id"));
  spec.match.scope = TrimString(Member(entry, "scope"));
  if (spec.match.scope.empty()) spec.match.scope = kScopeGlobal;
  spec.match.skill_name = TrimString(Member(entry, "skill_name"));
  spec.match.plugin_id = TrimString(Member(entry, "plugin_id"));

  const nlohmann::json* handler = Member(entry, "handler");
  if (handler != nullptr && handler->is_object()) {
    spec.handler.type = TrimString(Member(*handler, "type"));
    // Copied because the entry is const; "type" is then removed so that the config holds only the
    // handler's own settings.
    nlohmann::json config = *handler;
    config.erase("type");
    spec.handler.config = std::move(config);
  } else {
    // Without a handler mapping, the type may stand directly in the entry, and the config is
    // empty.
    spec.handler.type = TrimString(Member(entry, "handler_type"));
    spec.handler.config = nlohmann::json::object();
  }
  if (spec.handler.type.empty()) spec.handler.type = kHandlerInline;

  // Fixed for all specs parsed here. The entry's "scope" key goes to match.scope instead and does
  // not change this.
  spec.scope = kScopeGlobal;
  spec.source = std::string(source);
  return spec;
}

}  // namespace

// Accepts a list of entries, or a mapping from event name to one entry or a list of them. Another
// kind of value gives no specs and no error.
Result<std::vector<HookSpec>> ParseHookSpecsValue(const nlohmann::json& value,
                                                  std::string_view source) {
  std::vector<HookSpec> out;
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      // A skipped element still uses up its index: in [5, {event: x}] the entry gets index 1 in
      // its generated ID.
      if (!value[i].is_object()) continue;
      MAVREL_ASSIGN_OR_RETURN(HookSpec spec, ParseHookSpec(value[i], source, "", i));
      out.push_back(std::move(spec));
    }
  } else if (value.is_object()) {
    // nlohmann::json keeps object keys sorted, so specs come out in key order and not in the order
    // of the file.
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it->is_object()) {
        MAVREL_ASSIGN_OR_RETURN(HookSpec spec, ParseHookSpec(*it, source, it.key(), 0));
        out.push_back(std::move(spec));
      } else if (it->is_array()) {
        // The index starts again at 0 under each key; the key, passed as the fallback event,
        // normally keeps the generated IDs apart.
        for (size_t i = 0; i < it->size(); ++i) {
          if (!(*it)[i].is_object()) continue;
          MAVREL_ASSIGN_OR_RETURN(HookSpec spec, ParseHookSpec((*it)[i], source, it.key(), i));
          out.push_back(std::move(spec));
        }
      }
    }
  }
  return out;
}

Result<std::vector<HookSpec>> ParseHookSpecsNode(std::string_view source, const YAML::Node& node) {
  // An absent or empty "hooks" key is a valid manifest with no hooks. IsDefined goes first because
  // yaml-cpp can throw when the node of a missing key is asked for its type.
  if (!node.IsDefined() || node.IsNull()) return std::vector<HookSpec>{};
  MAVREL_ASSIGN_OR_RETURN(nlohmann::json value, YamlToJson(node));
  return ParseHookSpecsValue(value, source);
}

}  // namespace mavrel::hook
