// An application package as found on disk: its manifest "application.json", the rules that make
// a manifest usable, the search text derived from it, and the root directories that hold
// packages. Plain values and pure functions: thread-safe.
#ifndef MAVREL_APPLICATIONS_MANIFEST_H_
#define MAVREL_APPLICATIONS_MANIFEST_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::applications {

inline constexpr std::string_view kManifestFile = "application.json";

inline constexpr std::string_view kIDPattern = "^[A-Za-z_][A-Za-z0-9_-]{0,47}$";
inline constexpr std::string_view kPlatformKeyPattern = "^(default|[a-z0-9]+(?:-[a-z0-9]+)?)$";
inline constexpr std::string_view kNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,47}$";

// The identity of a manifest file that does not exist: the scan takes it to mean that a
// directory holds no application, and any other read failure for a broken package.
inline const Error kManifestNotExist{"no such file or directory"};

struct Manifest {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> keywords;
  std::vector<std::string> use_cases;
  std::string runtime;
  std::vector<std::string> command;
  std::string binary;
  std::map<std::string, std::string> platform_binaries;
  std::string entry_point;
  std::string workdir;
  nlohmann::json env = nlohmann::json::object();     // values of any JSON type
  nlohmann::json config = nlohmann::json::object();  // default configuration
  std::vector<std::string> wants;                    // capabilities.wants

  // Never read from or written to JSON: the directory holding the manifest and the label of
  // the root it was found in (set by the scan).
  std::string path;
  std::string source;

  // The first rule the manifest breaks, or success.
  Status Validate() const;
  // The text that search embeds and scores: name, id, description, then keywords and use cases
  // when there are any, one per line, values as written.
  std::string DiscoveryText() const;
};

// Decodes manifest JSON text. Unknown keys are ignored, null reads as absent, a value of the
// wrong JSON type is an error.
Result<Manifest> DecodeManifest(std::string_view text);

// Reads, decodes and validates the "application.json" at `path`. A missing file gives an error
// that Is() kManifestNotExist; other errors read "parse <path>: ..." or "validate <path>: ...".
// The id is kept trimmed.
Result<Manifest> LoadManifest(const std::string& path);

bool MatchesIDPattern(std::string_view s);
bool MatchesPlatformKeyPattern(std::string_view s);
bool MatchesNamePattern(std::string_view s);

struct Root {
  std::string path;
  std::string source;
};

// Trimmed, "~" expanded to the home directory ($HOME), lexically cleaned. Without a home
// directory a tilde path is only cleaned.
std::string NormalizeApplicationPath(std::string_view path);
// Blank paths dropped, paths normalised, later duplicates dropped (the first keeps its label),
// a blank label read as "user"; input order kept.
std::vector<Root> NormalizeRoots(const std::vector<Root>& roots);
// Hidden, blank and backup directory names are never taken for applications.
bool ShouldSkipApplicationDir(std::string_view name);

}  // namespace mavrel::applications

#endif  // MAVREL_APPLICATIONS_MANIFEST_H_
