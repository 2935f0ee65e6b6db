/*
 * Reads and writes whole local files for two tools, and holds the hash, time and error text
 * helpers that go with them. A read resolves the path, asks whether it is private, reads within a
 * size limit, asks again about the file actually read, and then returns numbered lines or a range
 * of characters along with hash and time. A write opens the file without emptying it, checks the
 * open descriptor, and only then truncates and writes, before reading the file back for its hash.
 * The checks must stay ahead of the effects they guard. Neither Execute changes its object.
 */
#include "src/tools/file_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "src/base/crypto.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/tools/args.h"

namespace mavrel::tools {

namespace {

// Lines of `content`, each with its own terminator; no empty line after a final line feed.
std::vector<std::string_view> SplitLinesKeep(std::string_view content) {
  // The views point into the content, which must outlive them. "a\nb" gives "a\n" and "b", "a\n"
  // gives one line, and empty content gives none.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    lines.push_back(content.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string FormatLinesWithNumbers(const std::vector<std::string_view>& lines, int64_t first,
                                   int64_t last) {
  std::string out;
  for (int64_t n = first; n <= last && n <= static_cast<int64_t>(lines.size()); ++n) {
    if (n < 1) continue;
    // Numbers count from 1 and the index from 0. No line feed is added, since each line brings its
    // own, and a last line without one stays that way.
    fmt::format_to(std::back_inserter(out), "{:6d}\t{}", n, lines[n - 1]);
  }
  return out;
}

// The path of a file tool: resolved against the call's working directory, then "~" once more.
std::string ResolveFilePath(std::string_view path, const ToolContext& tc) {
  return ExpandUserPath(ResolveWorkdir(path, tc));
}

// Creates `dir` and its missing ancestors with mode 0755.
Status MakeDirs(const std::string& dir) {
  // A bare file name has an empty parent, and there is nothing to create.
  if (dir.empty()) return OK();
  std::string cur;
  size_t pos = 0;
  // Tries each prefix in turn: "/a/b" yields "", which is skipped, then "/a" and "/a/b". After the
  // last one pos is one past the size, which ends the loop.
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    pos = slash + 1;
    if (cur.empty()) continue;
    // An existing entry is fine here, whether it was there before or another process has just made
    // it.
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(FileErrorText("mkdir", cur, errno));
    }
  }
  struct stat st {};
  // mkdir also reports EEXIST for an entry that is no directory, so only this check tells whether
  // the path can hold files.
  if (::stat(dir.c_str(), &st) != 0) return Fail(FileErrorText("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(FileErrorText("mkdir", dir, ENOTDIR));
  return OK();
}

}  // namespace

std::string ContentSHA256Hex(std::string_view content) { return crypto::Sha256Hex(content); }

// The fraction is kept, so a file time of :07 plus 250000000 ns reads as :07.25. Both guards and
// reports depend on this text: dropping the fraction would make a time read here differ from the
// file's own.
std::string ModTimeText(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) +
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return gofmt::FormatRFC3339Nano(
      std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(since)),
      true);
}

// The error number is a parameter, so callers can save it before another call changes errno.
// ENOENT on "/x" with "open" reads "open /x: no such file or directory", the first letter being
// lowered.
std::string FileErrorText(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return fmt::format("{} {}: {}", op, path, reason);
}

Result<RegularFile> ReadFileBytes(const Context& ctx, const std::string& path,
                                  int64_t max_bytes) {
  // A negative limit becomes 0; cast directly, it would turn into a huge unsigned one.
  Result<RegularFile> r =
      ReadRegularFile(ctx, path, max_bytes < 0 ? 0 : static_cast<size_t>(max_bytes));
  if (r) return r;
  const FileReadFailure* f = r.error().As<FileReadFailure>();
  // Only failures to open or read carry a system error worth rewording; others pass through
  // unchanged. The operation is the first word of the original message, and the payload is
  // attached again so that callers can still test the kind, as the writer does.
  if (f != nullptr && (f->kind == FileReadFailure::Kind::kOpen ||
                       f->kind == FileReadFailure::Kind::kRead)) {
    const std::string& m = r.error().message();
    const std::string op = m.substr(0, m.find(' '));
    return Fail(Error::WithPayload(FileErrorText(op, path, f->err), *f));
  }
  return r;
}

ToolResult FailedWith(std::string error, nlohmann::json data) {
  ToolResult r = Failed(std::move(error));
  r.data = std::move(data);
  return r;
}

// Counts as SplitLinesKeep splits: "" is 0, "a" and "a\n" are 1, "a\nb" is 2.
int64_t CountLines(std::string_view content) {
  int64_t n = 0;
  for (char c : content) n += c == '\n';
  if (!content.empty() && content.back() != '\n') ++n;
  return n;
}

FileReaderTool::FileReaderTool(std::string name, int64_t max_bytes,
                               std::shared_ptr<const PrivateFiles> private_files)
    : name_(name.empty() ? "read_file" : std::move(name)),
      max_bytes_(max_bytes),
      private_(std::move(private_files)) {}

ToolDefinition FileReaderTool::Definition() const {
  return ToolDefinition{
      .name = name_,
      .description =
          "读取本地文件内容，支持按行范围或字符范围精确读取。支持绝对路径、相对路径和 ~ "
          "用户目录路径。Data 含 content_hash（sha256 hex）与 mtime（RFC3339Nano），可传给 "
          "edit_file 的 expected_hash / expected_mtime 做冲突检测。",
      .parameters = {Param("path", "string", "文件绝对或相对路径", true),
                     Param("start_line", "integer", "起始行号（1-based，含）"),
                     Param("end_line", "integer", "结束行号（1-based，含）"),
                     Param("start_char", "integer", "起始字符偏移（0-based，含）"),
                     Param("end_char", "integer", "结束字符偏移（0-based，不含）"),
                     Param("offset", "integer", "兼容别名：起始行号（1-based）"),
                     Param("limit", "integer", "兼容别名：最多读取行数")},
      .parallel_group = std::nullopt,
      .internal = false,
      .source = kSourceInProcess,
      .cleanup_supported = false};
}

Tool::Outcome FileReaderTool::Execute(const Context& ctx, const Args& args,
                                      const ToolContext& tc) {
  const std::string given = StrArg(args, "path");
  if (given.empty()) return {.result = Failed("path is required")};
  const std::string path = ResolveFilePath(given, tc);
  if (private_ != nullptr) {
    // Asked by path first, so a refused file is not even examined with stat.
    if (std::optional<std::string> refused = private_->Refusal(path)) {
      return {.result = Failed(std::move(*refused))};
    }
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {.result = Failed(FileErrorText("stat", path, errno))};
  if (S_ISDIR(st.st_mode)) return {.result = Failed("not a file: " + path)};
  // Refuses by the reported size without reading anything. The same limit goes to the read below,
  // because the file can grow in between.
  if (st.st_size > max_bytes_) {
    return {.result = Failed(
                fmt::format("file too large: {} bytes (max {})", st.st_size, max_bytes_))};
  }
  Result<RegularFile> read = ReadFileBytes(ctx, path, max_bytes_);
  if (!read) return {.result = Failed(read.error().message())};
  const std::string& content = read->bytes;
  // From here on the status belongs to the bytes that were read, so the time reported with the
  // hash is not that of an earlier file at the same path.
  st = read->st;
  // Asked again of the file that was read: a link swapped in meanwhile is caught too.
  if (private_ != nullptr) {
    if (std::optional<std::string> refused = private_->Refusal(path, &st)) {
      return {.result = Failed(std::move(*refused))};
    }
  }

  const std::vector<std::string_view> lines = SplitLinesKeep(content);
  const int64_t total_lines = static_cast<int64_t>(lines.size());
  // Characters are code points while size is in bytes: "é" adds 1 to the one and 2 to the other.
  const int64_t total_chars = static_cast<int64_t>(utf8::RuneCount(content));
  nlohmann::json data = {{"path", path},
                         {"total_lines", total_lines},
                         {"total_chars", total_chars},
                         {"content_hash", ContentSHA256Hex(content)},
                         {"mtime", ModTimeText(st)},
                         {"size", static_cast<int64_t>(content.size())}};

  std::optional<int64_t> start = OptionalIntArg(args, "start_line");
  // The aliases count only where the main argument is absent; limit likewise gives way to
  // end_line.
  if (!start) start = OptionalIntArg(args, "offset");
  std::optional<int64_t> end = OptionalIntArg(args, "end_line");
  if (!end) {
    if (std::optional<int64_t> limit = OptionalIntArg(args, "limit")) {
      // Clamped so that a huge limit means "to the end" instead of overflowing.
      const int64_t first = start.value_or(1);
      end = *limit > std::numeric_limits<int64_t>::max() - first ? std::numeric_limits<int64_t>::max()
                                                                 : *limit + first - 1;
    }
  }
  const bool line_mode = start || end;
  const std::optional<int64_t> start_char = OptionalIntArg(args, "start_char");
  const std::optional<int64_t> end_char = OptionalIntArg(args, "end_char");
  const bool char_mode = start_char || end_char;
  if (line_mode && char_mode) {
    // The data goes along with a range error, so the caller learns the totals and can choose a
    // valid range.
    return {.result = FailedWith("不能同时使用行范围和字符范围，请只指定其中一种", data)};
  }

  std::string body;
  if (line_mode) {
    const int64_t s = start && *start >= 1 ? *start : 1;
    const int64_t e = end && *end <= total_lines ? *end : total_lines;
    if (e < s) {
      return {.result = FailedWith(fmt::format("start_line ({}) > end_line ({})", s, e), data)};
    }
    body = FormatLinesWithNumbers(lines, s, e);
    data["start_line"] = s;
    data["end_line"] = e;
    data["returned_lines"] = e - s + 1;
  } else if (char_mode) {
    const int64_t s = start_char && *start_char >= 0 ? *start_char : 0;
    const int64_t e = end_char && *end_char <= total_chars ? *end_char : total_chars;
    // The end is exclusive, so equal bounds are valid and return an empty text.
    if (e < s) {
      return {.result = FailedWith(fmt::format("start_char ({}) > end_char ({})", s, e), data)};
    }
    // Walk the code points once; the range is re-encoded, so an invalid byte becomes U+FFFD.
    int64_t index = 0;
    // index counts code points and i counts bytes. For "héllo" with s = 1 and e = 3, "h" is
    // skipped, then "é" at byte 1 and "l" at byte 3 are appended. Decoding starts at byte 0
    // whatever s is, as a character's position can't be computed.
    for (size_t i = 0; i < content.size() && index < e; ++index) {
      const utf8::Decoded d = utf8::DecodeRune(std::string_view(content).substr(i));
      if (index >= s) utf8::AppendRune(d.rune, &body);
      i += static_cast<size_t>(d.size);
    }
    data["start_char"] = s;
    data["end_char"] = e;
    data["returned_chars"] = e - s;
  } else {
    body = FormatLinesWithNumbers(lines, 1, total_lines);
  }
  // Starts with its own line feed, so the totals stand on a separate line even if the last line
  // has no terminator.
  body += fmt::format("\n(total_lines: {}, total_chars: {})", total_lines, total_chars);
  return {.result = Succeeded(std::move(body), std::move(data))};
}

FileWriterTool::FileWriterTool(std::string name, std::shared_ptr<const PrivateFiles> private_files)
    : name_(name.empty() ? "write_file" : std::move(name)), private_(std::move(private_files)) {}

ToolDefinition FileWriterTool::Definition() const {
  ToolParameter create_dirs =
      Param("create_dirs", "boolean", "是否自动创建不存在的父目录（默认 true）");
  create_dirs.default_value = true;
  return ToolDefinition{
      .name = name_,
      .description = "创建新文件或覆写已有文件。父目录不存在时可自动创建；局部修改请使用 "
                     "edit_file。成功后 Data 含 content_hash（整文件 sha256）与 mtime（RFC3339Nano）。",
      .parameters = {Param("path", "string", "文件路径", true),
                     Param("content", "string", "要写入的内容", true), create_dirs,
                     Param("append", "boolean", "兼容选项：是否追加（默认 false 覆盖）")},
      .parallel_group = std::nullopt,
      .internal = false,
      .source = kSourceInProcess,
      .cleanup_supported = false};
}

Tool::Outcome FileWriterTool::Execute(const Context& ctx, const Args& args,
                                      const ToolContext& tc) {
  const std::string given = StrArg(args, "path");
  const std::string content = StrArg(args, "content");
  const bool append = BoolArg(args, "append", false);
  if (given.empty()) return {.result = Failed("path is required")};
  const std::string path = ResolveFilePath(given, tc);
  if (private_ != nullptr) {
    if (std::optional<std::string> refused = private_->Refusal(path)) {
      return {.result = Failed(std::move(*refused))};
    }
  }

  if (BoolArg(args, "create_dirs", true)) {
    // Comes after the refusal, so a refused path leaves no new directories behind.
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (Status st = MakeDirs(parent); !st) return {.result = Failed(st.error().message())};
  }
  struct stat before {};
  const bool found = ::stat(path.c_str(), &before) == 0;
  // errno is looked at only when stat has failed. A failure other than ENOENT counts as existing,
  // so "created" is reported only for a path known to be absent.
  const bool existed = found || errno != ENOENT;
  // A device or FIFO is no file to write: writing could block for ever or never end.
  if (found && !S_ISREG(before.st_mode)) return {.result = Failed("not a regular file: " + path)};

  // Truncated only once the opened file is known to be an ordinary one of the user's.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (append ? O_APPEND : 0);
  // The mode applies only to a file created here, less the umask; an existing file keeps its own.
  // O_NONBLOCK keeps the open from waiting for a reader should a FIFO have taken the path since
  // the stat.
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return {.result = Failed(FileErrorText("open", path, errno))};
  // Looks at the open descriptor, so the answer holds for the file about to be written, whatever
  // the path names by now.
  if (struct stat opened {}; ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return {.result = Failed("not a regular file: " + path)};
  } else if (std::optional<std::string> refused =
                 private_ != nullptr ? private_->Refusal(path, &opened) : std::nullopt) {
    ::close(fd);
    return {.result = Failed(std::move(*refused))};
  }
  if (!append && ::ftruncate(fd, 0) != 0) {
    // Saved first, as close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return {.result = Failed(FileErrorText("truncate", path, err))};
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // WriteFully returns 0 or an error number. The file is written in place, not replaced by a
  // rename as in edit_file, so a symbolic link stays a link and its target gets the content.
  if (const int err = WriteFully(fd, content); err != 0) {
    ::close(fd);
    return {.result = Failed(FileErrorText("write", path, err))};
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return {.result = Failed(FileErrorText("close", path, errno))};

  // The read-back gives the hash edit_file checks against; a file grown past what edit_file
  // would read gets none, the write itself stands.
  Result<RegularFile> back = ReadFileBytes(ctx, path, kFileEditMaxBytes);
  const FileReadFailure* fault = back ? nullptr : back.error().As<FileReadFailure>();
  // Only a file that is too large is tolerated; any other failure, or one without a payload, fails
  // the call although the content is already written.
  if (!back && (fault == nullptr || fault->kind != FileReadFailure::Kind::kTooLarge)) {
    return {.result = Failed(back.error().message())};
  }
  const int64_t lines = CountLines(content);
  // Appending to an absent file counts as "created".
  const char* action = !existed ? "created" : append ? "appended" : "overwritten";
  // chars and lines describe the content passed in, not the resulting file, and chars is a byte
  // count here, unlike the reader's total_chars.
  nlohmann::json data = {{"path", path},
                         {"action", action},
                         {"chars", static_cast<int64_t>(content.size())},
                         {"lines", lines}};
  if (back) data["content_hash"] = ContentSHA256Hex(back->bytes);
  struct stat after {};
  if (::stat(path.c_str(), &after) == 0) {
    // Prefers the length of the bytes read back, so that size and hash describe the same content;
    // stat supplies it only when the file was too large to read.
    data["size"] = back ? static_cast<int64_t>(back->bytes.size()) : static_cast<int64_t>(after.st_size);
    data["mtime"] = ModTimeText(after);
  } else if (back) {
    data["size"] = static_cast<int64_t>(back->bytes.size());
  }
  return {.result = Succeeded(
              fmt::format("File {}: {} ({} chars, {} lines)", action, path, content.size(), lines),
              std::move(data))};
}

}  // namespace mavrel::tools
