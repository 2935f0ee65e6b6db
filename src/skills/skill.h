// The skill package: a directory holding a file named exactly "SKILL.md" (YAML front matter
// between "---" lines, then Markdown instructions) and any resource files below it.
// ParseSkillMD turns one SKILL.md into an immutable SkillRecord.
//
// Thread safety: the functions are safe to call concurrently; they touch only the file system
// and their own data. A SkillRecord is never changed after parsing, so one record may be shared
// by any number of readers.
//
//   MAVREL_ASSIGN_OR_RETURN(SkillRecord r, ParseSkillMD("skills/pdf/SKILL.md", kSourceExternal));
//   if (r.status == kStatusError) log(r.load_error);
#ifndef MAVREL_SKILLS_SKILL_H_
#define MAVREL_SKILLS_SKILL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/hook/hook.h"

namespace mavrel::skills {

// Where a skill came from; decides which of two skills of one name wins (SourceRank).
using SkillSource = std::string;
inline constexpr char kSourceBuiltin[] = "builtin";
inline constexpr char kSourcePlugin[] = "plugin";
inline constexpr char kSourceProject[] = "project";
inline constexpr char kSourceExternal[] = "external";
inline constexpr char kSourcePersonal[] = "personal";
inline constexpr char kSourceSelfDeveloped[] = "self-developed";

// builtin 1, plugin 3, project 4, external 4, personal 5, self-developed 5, anything else 0.
int SourceRank(std::string_view source);

// Whether the front matter decoded.
using SkillStatus = std::string;
inline constexpr char kStatusOK[] = "ok";
inline constexpr char kStatusError[] = "error";

// The file name that makes a directory a skill (compared byte for byte).
inline constexpr char kSkillFileName[] = "SKILL.md";

// One parsed skill.
struct SkillRecord {
  std::string name;         // front matter "name", else the directory's name
  std::string description;
  std::string when_to_use;
  std::vector<std::string> trigger_keywords;
  std::string version;
  std::string author;
  std::string path;         // the SKILL.md path as given to the parser
  bool disable_model_invocation = false;
  bool user_invocable = true;
  std::vector<std::string> allowed_tools;
  std::vector<std::string> disallowed_tools;
  std::string model;        // default "inherit"
  std::string effort;
  std::string context;      // default "main"
  std::string agent;
  std::vector<std::string> paths;
  std::string shell;        // default "bash"
  std::vector<std::string> resource_files;  // relative to the skill directory
  // Front matter "related_files", each inside the skill directory (escaping entries dropped).
  std::vector<std::string> required_files;
  std::vector<std::string> usage_logic;
  std::vector<hook::HookSpec> hooks;
  nlohmann::json metadata;  // an object, or null for none
  std::string license;
  std::string compatibility;
  std::string raw_body;     // the Markdown body; never serialised
  std::string hash;         // 16 lower-case hex digits of the whole file
  std::chrono::system_clock::time_point loaded_at{};  // zero for a record with status "error"
  SkillSource source;
  SkillStatus status;
  std::string load_error;   // "frontmatter: ..." when status is "error"
};

// Reads and parses one SKILL.md. Fails only when the file cannot be read ("read <path>: ...");
// a front matter that does not decode gives a record with status "error" and no error.
Result<SkillRecord> ParseSkillMD(const std::string& path, std::string_view source,
                                 const Clock* clock = Clock::Real());

// The JSON form of a record: keys in field order, empty optional members left out, the body
// never written, loaded_at in RFC 3339 with nanoseconds.
nlohmann::ordered_json SkillRecordToJSON(const SkillRecord& record);

}  // namespace mavrel::skills

#endif  // MAVREL_SKILLS_SKILL_H_
