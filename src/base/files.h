// Small file-system steps that several packages take the same way. Thread-safe (no state).
#ifndef MAVREL_BASE_FILES_H_
#define MAVREL_BASE_FILES_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"

namespace mavrel {

// Creates `dir` and every missing parent, each with rwxr-xr-x less the umask; an existing
// directory is no error. Errors read "mkdir <path>: <reason>" for the step that failed, or
// "mkdir <dir>: not a directory" when `dir` exists as something else.
Status MakeDirs(const std::string& dir);
// MakeDirs for the runtime's own folders: the missing ones are made rwx------ (less the umask);
// folders that exist keep their mode, which is the operator's to choose.
Status MakePrivateDirs(const std::string& dir);
// Writes all of `data` to `fd`, retrying short and interrupted writes: 0, or the errno of the
// write that failed.
int WriteFully(int fd, std::string_view data);
// Writes `data` whole to `path` (replacing a file there, following no link at the last step)
// with mode rw-------. Errors read "open|write|close <path>: <reason>".
Status WritePrivateFile(const std::string& path, std::string_view data);

// Why ReadRegularFile refused or failed; the payload of its errors (Error::As).
struct FileReadFailure {
  enum class Kind {
    kOpen,        // stat or open failed; `err` holds errno (ENOENT: the path does not exist)
    kNotRegular,  // a directory, device, FIFO, socket or terminal
    kTooLarge,    // more than the cap
    kRead,        // read failed; `err` holds errno
    kCanceled,    // the context ended the read
  };
  Kind kind;
  int err = 0;
};

// A regular file read whole: its bytes and the status of the open file.
struct RegularFile {
  std::string bytes;
  struct stat st {};
};

// Reads the regular file at `path` (links followed) whole, with at most `max_bytes` bytes. This
// is the one way to read a file whose path comes from outside (the model, a chat user, a
// peer): anything but a regular file is refused before it is read, the open never blocks (a
// FIFO without a writer, a terminal), the cap holds for files whose size says nothing (/proc,
// a file that grows) and `ctx` ends a read between chunks. Errors carry a FileReadFailure and
// read:
//   "open <path>: <reason>" / "stat <path>: <reason>"  (kOpen)
//   "not a regular file: <path>"                       (kNotRegular)
//   "file too large: <n> bytes (max <max>)"            (kTooLarge; "more than <max> bytes"
//                                                       when the size shows only while reading)
//   "read <path>: <reason>"                            (kRead, kCanceled with the context's error)
// Thread-safe.
Result<RegularFile> ReadRegularFile(const Context& ctx, const std::string& path, size_t max_bytes);

}  // namespace mavrel

#endif  // MAVREL_BASE_FILES_H_
