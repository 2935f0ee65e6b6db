// Capability grants, secret-name rules and configuration masking of plug-ins: the pure parts of
// the plug-in manager's access decisions. Thread-safe (pure functions).
#ifndef MAVREL_PLUGINS_GRANTS_H_
#define MAVREL_PLUGINS_GRANTS_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/plugins/manifest.h"
#include "src/secret/cipher.h"

namespace mavrel::plugins {

// Glob of the bus: equality first, then "*" alone, then "*" as any run of characters over the
// whole text (so "a*" does not match the text "a*b" only by equality).
bool MatchCapGlob(std::string_view pattern, std::string_view text);

// Trimmed, without blanks and duplicates, sorted.
std::vector<std::string> NormalizeCaps(const std::vector<std::string>& caps);
// As NormalizeCaps, after removing a leading "secret:" and then a leading "secret.".
std::vector<std::string> NormalizeSecretNames(const std::vector<std::string>& names);

// capabilities.wants, else .want, else .caps_want, normalised.
std::vector<std::string> ManifestCapabilityWants(const Manifest& m);
// capabilities.secrets / secret_names, else auth.secrets / secret_names, normalised.
std::vector<std::string> ManifestSecretNames(const Manifest& m);
bool IsBuiltinTrust(const Manifest& m);

bool CapAllowed(std::string_view cap, const std::vector<std::string>& patterns);
std::vector<std::string> IntersectCaps(const std::vector<std::string>& requested,
                                       const std::vector<std::string>& allowed);
// Drops "*" and every pattern that could reach "secret." or "chain.node." subjects.
std::vector<std::string> FilterCommunityCaps(const std::vector<std::string>& caps);

// The runtime's own secrets (the admin API token, the gateway's "llm." names): never reached
// through a glob.
bool IsRuntimeSecretName(std::string_view name);

// Whether plug-in `m` may read secret `name` (already trimmed, not blank).
bool SecretReadAllowed(const Manifest& m, std::string_view name);

// True when the schema descriptor of `key` has "secret": true.
bool IsSecretKey(const nlohmann::json& schema, const std::string& key);
// A copy of `config` with present, non-null, non-"" secret values replaced by the mask.
nlohmann::json MaskSecrets(const nlohmann::json& config, const nlohmann::json& schema);
// A copy of `config` in its stored form: every secret value that MaskSecrets would mask is
// sealed by the cipher (the "enc:v1:" text of its JSON form). A text that already carries an
// encryption marker is left as it is, so nothing is sealed twice.
Result<nlohmann::json> SealSecrets(const nlohmann::json& config, const nlohmann::json& schema,
                                   const secret::Cipher& cipher);
// The plain form of a stored configuration: every top-level text that opens under the cipher is
// replaced by its value. Plain values, kept from before values were sealed, pass unchanged; so
// does a marked text that does not open, whose key is added to `unreadable` (when given).
nlohmann::json OpenSecrets(const nlohmann::json& config, const secret::Cipher& cipher,
                           std::vector<std::string>* unreadable = nullptr);
// `stored` with the patch applied; the mask text under a secret key keeps the stored value.
nlohmann::json MergePluginConfig(const nlohmann::json& stored, const nlohmann::json& patch,
                                 const nlohmann::json& schema);
// The schema defaults: every key whose descriptor is an object with "default".
nlohmann::json SchemaDefaults(const nlohmann::json& schema);

}  // namespace mavrel::plugins

#endif  // MAVREL_PLUGINS_GRANTS_H_
