// The rules of the skill routes that need no service: the persisted active skills as read back,
// the uploaded form's file, and the steps that turn an uploaded archive into an installed skill
// (bounded extraction that keeps every entry inside its directory, the skill's name, and the
// replacement of an installed skill of that name as a whole).
#ifndef MAVREL_API_HANDLERS_SKILL_UPLOAD_H_
#define MAVREL_API_HANDLERS_SKILL_UPLOAD_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/error.h"

namespace mavrel::handlers {

// An archive of more entries is refused before anything is written.
inline constexpr size_t kMaxSkillArchiveEntries = 10000;

// A list keeps its text items, trimmed, without blank ones and items of other kinds; a text,
// trimmed, is a one-item list unless blank; anything else is the empty list.
std::vector<std::string> ConfigStringList(const nlohmann::json& value);
// "skill.active_chain_skills" as chain id -> names: each member of an object through
// ConfigStringList; anything but an object is the empty map.
std::map<std::string, std::vector<std::string>> ActiveSkillConfigMap(const nlohmann::json& value);

// One file of a multipart form.
struct FormFile {
  std::string filename;  // its last path element
  std::string data;
};
// The first part of the multipart/form-data `body` named `field` that carries a file name.
// Fails when the content type is not such a form, the body does not parse, or there is no such
// part. Parts and part headers are bounded.
Result<FormFile> MultipartFile(std::string_view content_type, std::string_view body,
                               std::string_view field);

// The name of an uploaded skill, trimmed, its last path element with leading and trailing dots
// stripped; "" when nothing valid is left (also for a name holding a NUL byte).
std::string SanitizeSkillUploadName(std::string_view name);

// The name a skill whose SKILL.md lies in `skill_dir` is installed under: the directory's base
// name, or the uploaded file's base name without its extension when the SKILL.md lies at the
// top of the archive (a base name "." or "/" or one beginning "extract"); then sanitised.
std::string SkillUploadName(std::string_view skill_dir, std::string_view upload_filename);

// Extracts the zip `archive` below `dest`. Refuses ("Invalid zip file") an archive that does not
// open and an entry whose cleaned path leaves `dest`; refuses archives over the installer's size
// limits or kMaxSkillArchiveEntries entries, symbolic links and absolute entry names with the
// installer's errors.
Status UnzipSkillArchive(std::string_view archive, const std::string& dest);

// Copies the skill directory `source` to `external_dir`/`name` (creating `external_dir`),
// replacing a directory there as a whole once the copy is complete; returns the target's
// absolute path.
Result<std::string> InstallSkillDirectory(const std::string& source, const std::string& external_dir,
                                          const std::string& name);

}  // namespace mavrel::handlers

#endif  // MAVREL_API_HANDLERS_SKILL_UPLOAD_H_
