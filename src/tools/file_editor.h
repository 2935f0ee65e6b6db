// edit_file: changes parts of an existing file by search and replace, once or as a list of
// edits, all or nothing. Every edit is located in the file as read (through the tiers of
// edit_match.h), the locations are checked against each other, and only then are the
// replacements applied and the file replaced atomically with its permission bits (without the
// set-user-id, set-group-id and sticky bits). Optional hash and time guards refuse an edit of a
// file that changed since the model read it.
//
// Stateless and safe for concurrent calls; two calls on one file are not serialised (the last
// rename wins). Every failure is a result with success false and leaves the file unchanged.
#ifndef MAVREL_TOOLS_FILE_EDITOR_H_
#define MAVREL_TOOLS_FILE_EDITOR_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/tools/private_files.h"
#include "src/tools/tool.h"

namespace mavrel::tools {

// Writes `data` to a new ".mavrel-edit-*" file (0600) in the directory of `path`, gives it
// `mode`'s permission bits without the special ones, flushes it to disk and renames it over
// `path`. On failure the temporary file is removed and `path` is untouched.
Status WriteFileAtomicPreserveMode(const std::string& path, std::string_view data, mode_t mode);

class FileEditorTool final : public Tool {
 public:
  // The `private_files`, when given, are refused.
  explicit FileEditorTool(std::shared_ptr<const PrivateFiles> private_files = nullptr)
      : private_(std::move(private_files)) {}
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

 private:
  std::shared_ptr<const PrivateFiles> private_;
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_FILE_EDITOR_H_
