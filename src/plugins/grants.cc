/*
 * Decides which capabilities and secrets a plug-in gets, and converts its configuration between
 * plain, masked and sealed forms. Capability lists are cleaned by NormalizeCaps and compared with
 * the "*" glob of WildMatch, on which IntersectCaps, CapAllowed and SecretReadAllowed rest.
 * Configuration follows the schema's "secret" flag: MaskSecrets hides values for display,
 * MergePluginConfig takes an edited copy back without storing the mask over a secret, SealSecrets
 * encrypts for storage and OpenSecrets reverses that. Inputs are not modified; results are new
 * values, and OpenSecrets can also append to a caller's list.
 */
#include "src/plugins/grants.h"

#include <algorithm>

#include "src/base/json.h"

namespace mavrel::plugins {

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "*" matches any run of bytes; everything else literally; anchored at both ends.
bool WildMatch(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    // Tested before the literal case, so "*" in a pattern is always a wildcard. A "*" in the text
    // can then be matched only by a wildcard, which lets CapAllowed compare one pattern against
    // another.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::vector<std::string> ListAt(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return StringSliceFromAny(*it);
}

}  // namespace

bool MatchCapGlob(std::string_view pattern, std::string_view text) {
  if (pattern == text) return true;
  if (pattern == "*") return true;
  if (pattern.find('*') == std::string_view::npos) return false;
  return WildMatch(pattern, text);
}

std::vector<std::string> NormalizeCaps(const std::vector<std::string>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) {
    std::string t = Trim(c);
    if (!t.empty()) out.push_back(std::move(t));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> NormalizeSecretNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string t = Trim(n);
    // The two prefixes are removed once each and in this order: "secret:secret.x" gives "x", but
    // "secret.secret:x" gives "secret:x". Both are 7 characters long, and a name that is nothing
    // but a prefix is dropped below.
    if (HasPrefix(t, "secret:")) t = t.substr(7);
    if (HasPrefix(t, "secret.")) t = t.substr(7);
    if (!t.empty()) out.push_back(std::move(t));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> ManifestCapabilityWants(const Manifest& m) {
  for (const char* key : {"wants", "want", "caps_want"}) {
    auto l = ListAt(m.capabilities, key);
    if (!l.empty()) return NormalizeCaps(l);
  }
  return {};
}

std::vector<std::string> ManifestSecretNames(const Manifest& m) {
  // The first non-empty list wins and lists are not merged: names under `auth` are ignored as soon
  // as `capabilities` has some.
  for (const nlohmann::json* obj : {&m.capabilities, &m.auth}) {
    for (const char* key : {"secrets", "secret_names"}) {
      auto l = ListAt(*obj, key);
      if (!l.empty()) return NormalizeSecretNames(l);
    }
  }
  return {};
}

bool IsBuiltinTrust(const Manifest& m) { return EqualFoldASCII(m.trust, "builtin"); }

// `cap` may itself be a pattern and is then compared as plain text: "perception.*" is covered by
// "per*", while "*" is not covered by "perception.*". An empty pattern list allows nothing.
bool CapAllowed(std::string_view cap, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns) {
    if (p == cap || p == "*" || (p.find('*') != std::string::npos && WildMatch(p, cap))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> IntersectCaps(const std::vector<std::string>& requested,
                                       const std::vector<std::string>& allowed) {
  if (requested.empty() || allowed.empty()) return {};
  // With everything allowed, the request is returned as it came, neither sorted nor cleaned,
  // unlike the result at the end.
  if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) return requested;
  std::vector<std::string> out;
  for (const auto& r : requested) {
    if (CapAllowed(r, allowed)) {
      // A request wider than its grant is narrowed to the exact names it covers: "perception.*"
      // against "perception.emit" yields "perception.emit". Two patterns that merely overlap yield
      // nothing, so "a.*" against "a.b*" adds no entry.
      out.push_back(r);
    } else if (r.find('*') != std::string::npos) {
      for (const auto& a : allowed) {
        if (a.find('*') == std::string::npos && MatchCapGlob(r, a)) out.push_back(a);
      }
    }
  }
  return NormalizeCaps(out);
}

std::vector<std::string> FilterCommunityCaps(const std::vector<std::string>& caps) {
  static constexpr std::string_view kGuarded[] = {"secret.", "chain.node."};
  std::vector<std::string> out;
  for (const auto& c : caps) {
    if (c == "*") continue;
    bool drop = false;
    size_t star = c.find('*');
    for (std::string_view g : kGuarded) {
      if (star == std::string::npos) {
        drop = drop || HasPrefix(c, g);
      } else {
        std::string_view pre = std::string_view(c).substr(0, star);
        // Compares the text before the first "*" with the guarded prefix over the shorter of the
        // two lengths. "secr*" agrees on 4 characters and is dropped, "*x" agrees on 0 and is
        // dropped, "perception.*" differs and stays.
        size_t n = std::min(pre.size(), g.size());
        drop = drop || pre.substr(0, n) == g.substr(0, n);
      }
    }
    if (!drop) out.push_back(c);
  }
  return NormalizeCaps(out);
}

bool IsRuntimeSecretName(std::string_view name) {
  // Lower-cased first, so a spelling such as "LLM.x" gets the same protection as "llm.x".
  std::string lower = ToLowerASCII(Trim(name));
  return lower == "api_auth_token" || HasPrefix(lower, "llm.");
}

// Tries three grounds in turn: the plug-in's own id, the wants of a builtin plug-in, then the
// listed secret names at any trust level. For a runtime secret only an exact entry in the last two
// counts.
bool SecretReadAllowed(const Manifest& m, std::string_view name) {
  if (name.empty()) return false;
  // Decided before the own-id rule: a manifest may choose any id, "llm" or "api_auth_token"
  // included, so an id must never open the runtime's own secrets.
  const bool runtime_secret = IsRuntimeSecretName(name);
  // Secrets kept under the plug-in's own id.
  if (!runtime_secret && (name == m.id || HasPrefix(name, m.id + "."))) return true;
  const std::string qualified = "secret." + std::string(name);
  if (IsBuiltinTrust(m)) {
    for (const auto& w : ManifestCapabilityWants(m)) {
      // The exact comparison stands apart from the glob below because it also holds for runtime
      // secrets: "secret.api_auth_token" opens that token, "secret.*" does not.
      if (w == qualified) return true;
      if (!runtime_secret && CapAllowed(qualified, {w})) return true;
    }
  }
  for (const auto& n : ManifestSecretNames(m)) {
    if (n == name) return true;
    // Must stay between the exact comparison and the globs; moved lower, a listed "*" would open
    // the runtime's own secrets.
    if (runtime_secret) continue;
    if (n == "*" || MatchCapGlob(n, name) || MatchCapGlob(n, qualified)) return true;
  }
  return false;
}

bool IsSecretKey(const nlohmann::json& schema, const std::string& key) {
  if (!schema.is_object()) return false;
  auto it = schema.find(key);
  if (it == schema.end() || !it->is_object()) return false;
  auto s = it->find("secret");
  // Only a boolean true counts; the text "true" leaves the key unprotected by masking and sealing.
  return s != it->end() && s->is_boolean() && s->get<bool>();
}

nlohmann::json MaskSecrets(const nlohmann::json& config, const nlohmann::json& schema) {
  nlohmann::json out = nlohmann::json::object();
  if (!config.is_object()) return out;
  for (const auto& [k, v] : config.items()) {
    // Empty values stay visible, so a reader can tell an unset secret from a set one. HoldsSecret
    // repeats this test, and the two have to agree on what is hidden.
    bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
    if (IsSecretKey(schema, k) && !empty) {
      out[k] = std::string(kSecretMask);
    } else {
      out[k] = v;
    }
  }
  return out;
}

namespace {

// The values MaskSecrets hides: present, not null and not the empty text.
bool HoldsSecret(const nlohmann::json& schema, const std::string& key, const nlohmann::json& v) {
  bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
  return !empty && IsSecretKey(schema, key);
}

}  // namespace

Result<nlohmann::json> SealSecrets(const nlohmann::json& config, const nlohmann::json& schema,
                                   const secret::Cipher& cipher) {
  nlohmann::json out = config.is_object() ? config : nlohmann::json::object();
  // `v` refers to the element inside `out`, so assigning to it changes the copy. Values are
  // replaced but no key is added or removed, which keeps the iteration valid.
  for (auto& [k, v] : out.items()) {
    if (!HoldsSecret(schema, k, v)) continue;
    if (v.is_string() && secret::Cipher::IsSealed(v.get_ref<const std::string&>())) continue;
    // Sealing the JSON form keeps the type: the number 5 and the text "5" are sealed from
    // different texts and come back distinct from OpenSecrets. A failed Seal returns the error and
    // discards the partly sealed copy.
    MAVREL_ASSIGN_OR_RETURN(std::string sealed, cipher.Seal(mavrel::json::Marshal(v)));
    v = std::move(sealed);
  }
  return out;
}

// Works from the marker in the value, not from the schema, so a value is still opened after its
// key has lost the "secret" flag.
nlohmann::json OpenSecrets(const nlohmann::json& config, const secret::Cipher& cipher,
                           std::vector<std::string>* unreadable) {
  nlohmann::json out = config.is_object() ? config : nlohmann::json::object();
  for (auto& [k, v] : out.items()) {
    if (!v.is_string() || !secret::Cipher::IsSealed(v.get_ref<const std::string&>())) continue;
    std::optional<nlohmann::json> value;
    if (auto plain = cipher.Open(v.get_ref<const std::string&>())) {
      if (auto parsed = mavrel::json::Parse(*plain)) value = std::move(*parsed);
    }
    // Reached both when decryption fails and when the decrypted text is not JSON. The sealed text
    // stays in place, so saving the result again does not lose it.
    if (!value) {
      if (unreadable != nullptr) unreadable->push_back(k);
      continue;
    }
    v = std::move(*value);
  }
  return out;
}

// The merge is shallow: an object in the patch replaces the stored one whole. A null is stored as
// null and does not remove the key.
nlohmann::json MergePluginConfig(const nlohmann::json& stored, const nlohmann::json& patch,
                                 const nlohmann::json& schema) {
  nlohmann::json out = stored.is_object() ? stored : nlohmann::json::object();
  if (!patch.is_object()) return out;
  for (const auto& [k, v] : patch.items()) {
    // Both conditions are needed. The mask under an ordinary key is stored as normal text, and a
    // new value under a secret key replaces the old one.
    if (IsSecretKey(schema, k) && IsSecretMask(v)) {
      continue;
    }
    out[k] = v;
  }
  return out;
}

nlohmann::json SchemaDefaults(const nlohmann::json& schema) {
  nlohmann::json out = nlohmann::json::object();
  if (!schema.is_object()) return out;
  for (const auto& [k, v] : schema.items()) {
    if (v.is_object() && v.contains("default")) out[k] = v["default"];
  }
  return out;
}

}  // namespace mavrel::plugins
