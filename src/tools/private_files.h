// The runtime's own private files (its vault key, the files of an embedded database, the admin
// token it wrote), which the file tools refuse to read or change: the key would open every
// stored secret, and a model that copies or rewrites them could lock the operator out. The
// terminal can still print them; redaction (redaction.h) keeps what it prints out of the chain.
//
// Immutable after construction and safe for concurrent use.
#ifndef MAVREL_TOOLS_PRIVATE_FILES_H_
#define MAVREL_TOOLS_PRIVATE_FILES_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace mavrel::tools {

class PrivateFiles {
 public:
  // `paths` may name files that do not exist yet (a database's journal).
  explicit PrivateFiles(std::vector<std::string> paths);

  // The refusal text when `path`, or the file already opened for it (`opened`, when given),
  // is one of the private files, by name or, through any link, by identity; nullopt otherwise.
  std::optional<std::string> Refusal(const std::string& path,
                                     const struct stat* opened = nullptr) const;

 private:
  std::vector<std::string> paths_;      // as given
  std::vector<std::string> canonical_;  // resolved as far as they exist
};

// The refusal text for `path`: it says which file was refused and why.
std::string PrivateFileRefusal(const std::string& path);

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_PRIVATE_FILES_H_
