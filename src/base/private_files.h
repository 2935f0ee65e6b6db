// The runtime's own private files (its vault key, the files of an embedded database, the admin
// token it wrote, the login state a plug-in keeps), which no tool opens on the model's behalf:
// not to show it, send it to a peer, copy it into a package or change it. The key would open
// every stored secret, a login token lets whoever holds it speak as the agent, and a model that
// rewrites them could lock the operator out. The terminal can still print them; redaction
// (redaction.h) keeps what it prints out of what the model and the chain see.
//
// Immutable after construction and safe for concurrent use (the source of more paths must be
// safe to call from any thread).
#ifndef MAVREL_BASE_PRIVATE_FILES_H_
#define MAVREL_BASE_PRIVATE_FILES_H_

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mavrel {

class PrivateFiles {
 public:
  // `paths` may name files that do not exist yet (a database's journal). `more`, when given,
  // names private files that change while the runtime runs (a plug-in's state folder comes
  // from its settings); it is asked at every check.
  explicit PrivateFiles(std::vector<std::string> paths,
                        std::function<std::vector<std::string>()> more = nullptr);

  // The refusal text when `path`, or the file already opened for it (`opened`, when given),
  // is one of the private files, by name or, through any link, by identity; nullopt otherwise.
  std::optional<std::string> Refusal(const std::string& path,
                                     const struct stat* opened = nullptr) const;

 private:
  std::vector<std::string> paths_;      // as given
  std::vector<std::string> canonical_;  // resolved as far as they exist
  std::function<std::vector<std::string>()> more_;
};

// The refusal text for `path`: it says which file was refused and why. Every tool that refuses
// a private file answers with this text.
std::string PrivateFileRefusal(const std::string& path);

}  // namespace mavrel

#endif  // MAVREL_BASE_PRIVATE_FILES_H_
