// read_file and write_file: plain access to local files. read_file returns a file's text with
// line numbers, whole, as a range of lines or as a range of characters; write_file creates,
// overwrites or appends to a file in place. Both report the file's content hash and
// modification time, which edit_file takes back as guards against a file that changed after it
// was read.
//
// Both tools hold only their name (and the reader its size cap) and are safe for concurrent
// calls. Every failure is a result with success false; Execute never returns an error.
#ifndef MAVREL_TOOLS_FILE_TOOLS_H_
#define MAVREL_TOOLS_FILE_TOOLS_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/files.h"
#include "src/tools/private_files.h"
#include "src/tools/tool.h"

namespace mavrel::tools {

// The size cap the application gives both file readers.
inline constexpr int64_t kFileReaderMaxBytes = 1048576;
// The most edit_file reads to edit, and write_file reads back to hash what it wrote.
inline constexpr int64_t kFileEditMaxBytes = 64 << 20;

// The SHA-256 of `content` as 64 lower-case hex digits.
std::string ContentSHA256Hex(std::string_view content);
// The modification time of `st` in UTC, RFC 3339 with up to nine fraction digits (trailing
// zeros dropped) and "Z".
std::string ModTimeText(const struct stat& st);
// The file-system failure text of an operation: "<op> <path>: <reason>".
std::string FileErrorText(std::string_view op, std::string_view path, int err);
// The regular file at `path` whole, read with ReadRegularFile: at most `max_bytes`, ended by
// `ctx`, anything but a regular file refused ("not a regular file: <path>"). Open and read
// failures read as FileErrorText; the error keeps the FileReadFailure.
Result<RegularFile> ReadFileBytes(const Context& ctx, const std::string& path, int64_t max_bytes);
// A failed result that carries `data`.
ToolResult FailedWith(std::string error, nlohmann::json data);
// Number of lines of `content`: its line feeds, plus one when it does not end with one.
int64_t CountLines(std::string_view content);

class FileReaderTool final : public Tool {
 public:
  // An empty name is "read_file". The `private_files`, when given, are refused.
  FileReaderTool(std::string name, int64_t max_bytes,
                 std::shared_ptr<const PrivateFiles> private_files = nullptr);
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

 private:
  std::string name_;
  int64_t max_bytes_;
  std::shared_ptr<const PrivateFiles> private_;
};

class FileWriterTool final : public Tool {
 public:
  // An empty name is "write_file". The `private_files`, when given, are refused.
  explicit FileWriterTool(std::string name,
                          std::shared_ptr<const PrivateFiles> private_files = nullptr);
  ToolDefinition Definition() const override;
  Outcome Execute(const Context& ctx, const Args& args, const ToolContext& tc) override;

 private:
  std::string name_;
  std::shared_ptr<const PrivateFiles> private_;
};

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_FILE_TOOLS_H_
