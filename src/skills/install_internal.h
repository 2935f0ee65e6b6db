// The steps of skill archive installation, exposed for tests.
#ifndef MAVREL_SKILLS_INSTALL_INTERNAL_H_
#define MAVREL_SKILLS_INSTALL_INTERNAL_H_

#include <string>
#include <string_view>

#include <zip.h>

#include "src/base/error.h"

namespace mavrel::skills::internal {

// The name trimmed of white space and of leading and trailing dots, or "" when refused: empty,
// holding a "/", "." or "..", or holding a character other than an ASCII letter, digit, "-",
// "." or "_".
std::string SanitizeSkillName(std::string_view name);

// Extracts every entry of `archive` below `dest`: directories 0755, files 0644 (0755 when the
// entry is executable). Refuses symbolic links, entries that leave `dest`, declared sizes above
// the limits and data not of its declared size, with errors wrapping kInvalidSkillArchive.
Status ExtractSkillZip(zip_t* archive, const std::string& dest);

// The path of the first file named exactly SKILL.md below `dir` in walk order, or "" when there
// is none. Walk errors are returned.
Result<std::string> FindSkillMD(const std::string& dir);

// OK when the absolute form of `path` equals that of `root` or lies below it; otherwise
// "path escapes root".
Status EnsureWithin(const std::string& root, const std::string& path);

// The name of the directory a reinstall copies a skill into before swapping it in, beside the
// installed skills: "." + name + ".install-" + six random characters, and the same followed by
// ".old" for the copy it replaces. Skill names never begin with a dot, so no installed skill
// has such a name.
std::string StagingPrefix(std::string_view name);
// True for a directory name of that form. The registry's scan passes over such directories in
// the external directory (a copy there is incomplete or on its way out) and removes those left
// by an earlier run.
bool IsStagingName(std::string_view name);
// For the ".old" form of such a name, the name of the skill it was replaced from ("pdf" for
// ".pdf.install-AbC123.old"); "" for any other name.
std::string ReplacedSkillName(std::string_view name);

// Copies the tree `from` into `to` (created when missing): directories 0755, files 0644 or
// 0755 as their source is executable. A symbolic link fails the copy ("symlink file").
Status CopySkillDir(const std::string& from, const std::string& to);

}  // namespace mavrel::skills::internal

#endif  // MAVREL_SKILLS_INSTALL_INTERNAL_H_
