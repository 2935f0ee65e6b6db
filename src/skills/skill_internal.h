// Helpers of the skill package reader, exposed for the registry, the installer and tests.
#ifndef MAVREL_SKILLS_SKILL_INTERNAL_H_
#define MAVREL_SKILLS_SKILL_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "src/base/error.h"

namespace mavrel::skills::internal {

// The name of the directory that holds `path`'s file ("skills/pdf/SKILL.md" gives "pdf", a bare
// "SKILL.md" gives ".").
std::string DirName(std::string_view path);
// The directory part of `path`, cleaned ("." when there is none).
std::string DirOf(std::string_view path);

// A SKILL.md split into front matter and body; `has_front_matter` is false when the text does
// not open with "---" or has no closing line.
struct SplitText {
  bool has_front_matter = false;
  std::string front_matter;
  std::string body;
};
SplitText SplitFrontMatter(std::string_view text);

// The list rule: a sequence's trimmed non-empty scalar items; a scalar split at commas when it
// holds one, else at runs of white space; nullopt for anything else or an empty result.
std::optional<std::vector<std::string>> ToStringSlice(const YAML::Node& node);
// The metadata rule: a non-empty mapping, or a scalar holding a mapping written as text; null
// for anything else.
nlohmann::json ParseMetadata(const YAML::Node& node);

// Relative paths of the resource files below `dir`, in walk order.
std::vector<std::string> ScanResourceFiles(const std::string& dir);

// The content hash: the FNV-1a step and prime from the start value 1469598103934665603, as 16
// lower-case hex digits.
std::string ContentHash(std::string_view data);

// Kinds of walked entries; links are never followed.
enum class EntryKind { kDir, kFile, kSymlink, kOther };
struct WalkEntry {
  std::string path;  // the root joined with the relative path
  std::string rel;   // relative to the root ("." for the root itself)
  EntryKind kind = EntryKind::kOther;
};
// Returned by a walk callback to end the walk early; the walk then succeeds.
extern const Error kStopWalk;
// Returned by a walk callback for a directory below the root: the walk goes on without
// entering it.
extern const Error kSkipDir;
// Walks `root` depth first, the entries of each directory in byte order of their names, the
// root first. A callback error ends the walk and is returned (kStopWalk ends it with success,
// kSkipDir passes over the directory it was returned for).
// With `strict`, an entry or directory that cannot be read ends the walk with its error;
// otherwise it is skipped silently.
Status Walk(const std::string& root, bool strict,
            const std::function<Status(const WalkEntry& entry)>& fn);

// True when `path` stays inside `dir` once cleaned and with the symbolic links of its existing
// part resolved; false for absolute paths and paths that climb out.
bool ResolvesInside(const std::string& dir, std::string_view rel);

}  // namespace mavrel::skills::internal

#endif  // MAVREL_SKILLS_SKILL_INTERNAL_H_
