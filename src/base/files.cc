/*
 * Makes directory chains, writes private files and reads regular files, turning failed system
 * calls into errors that name the step and the path. The two directory functions share one walker
 * and differ in the mode. Writing sets the mode before handing the bytes to a retry loop, so no
 * content lands in a file others may open. Reading checks the path, opens it, checks the open file
 * again and then takes chunks under a cap.
 */
#include "src/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace mavrel {

namespace {

// Makes one directory per non-empty segment, so doubled and closing slashes drop out: "/a//b/"
// makes "/a" and then "/a/b". Without a leading slash the path stays relative.
Status MakeDirsWithMode(const std::string& dir, mode_t mode) {
  std::string path;
  std::string_view rest = dir;
  if (!rest.empty() && rest.front() == '/') path = "/";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    std::string_view seg =
        rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!seg.empty()) {
      if (!path.empty() && path.back() != '/') path += "/";
      path += seg;
      // EEXIST also comes back for a plain file, so the type of the last step is settled by the
      // stat below. That stat follows links, and an empty `dir` fails there.
      if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(Errorf("mkdir {}: {}", path, std::strerror(errno)));
      }
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Errorf("mkdir {}: not a directory", dir));
  }
  return OK();
}

}  // namespace

Status MakeDirs(const std::string& dir) { return MakeDirsWithMode(dir, 0755); }

Status MakePrivateDirs(const std::string& dir) { return MakeDirsWithMode(dir, 0700); }

int WriteFully(int fd, std::string_view data) {
  // If the first write takes 4 of 10 bytes, the next starts at offset 4 with 6 left. Empty data
  // returns 0 without a call.
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  // The old content is gone once this succeeds, so a later failure leaves the file empty or partly
  // written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  // A file that was there before keeps its mode through O_CREAT: set it.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("open {}: {}", path, std::strerror(err)));
  }
  if (const int err = WriteFully(fd, data); err != 0) {
    ::close(fd);
    return Fail(Errorf("write {}: {}", path, std::strerror(err)));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return Fail(Errorf("close {}: {}", path, std::strerror(errno)));
  return OK();
}

namespace {

Error FileReadError(FileReadFailure::Kind kind, int err, std::string message) {
  return Error::WithPayload(std::move(message), FileReadFailure{.kind = kind, .err = err});
}

Error NotRegularError(const std::string& path) {
  return FileReadError(FileReadFailure::Kind::kNotRegular, 0, "not a regular file: " + path);
}

// Closes the descriptor when the read ends, whichever way.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

Result<RegularFile> ReadRegularFile(const Context& ctx, const std::string& path,
                                    size_t max_bytes) {
  using Kind = FileReadFailure::Kind;
  const auto too_large = [&](std::string size) {
    return FileReadError(Kind::kTooLarge, 0,
                         fmt::format("file too large: {} bytes (max {})", size, max_bytes));
  };
  RegularFile out;
  // Look before opening: opening a device can have effects of its own.
  if (::stat(path.c_str(), &out.st) != 0) {
    const int err = errno;
    return Fail(FileReadError(Kind::kOpen, err,
                              fmt::format("stat {}: {}", path, std::strerror(err))));
  }
  if (!S_ISREG(out.st.st_mode)) return Fail(NotRegularError(path));
  // Non-blocking and no controlling terminal, in case the path was swapped since the look.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return Fail(FileReadError(Kind::kOpen, err,
                              fmt::format("open {}: {}", path, std::strerror(err))));
  }
  FdCloser closer{fd};
  // Replaces the status from the first look with that of the file actually opened, which is what
  // the caller gets.
  if (::fstat(fd, &out.st) != 0) {
    const int err = errno;
    return Fail(FileReadError(Kind::kOpen, err,
                              fmt::format("stat {}: {}", path, std::strerror(err))));
  }
  if (!S_ISREG(out.st.st_mode)) return Fail(NotRegularError(path));
  if (out.st.st_size > 0 && static_cast<uintmax_t>(out.st.st_size) > max_bytes) {
    return Fail(too_large(std::to_string(out.st.st_size)));
  }
  // Comes after the cap check, so a huge file cannot cause a huge allocation.
  if (out.st.st_size > 0) out.bytes.reserve(static_cast<size_t>(out.st.st_size));
  char buf[65536];
  for (;;) {
    // Asked before each read, so an already ended context fails even for an empty file.
    if (std::optional<Error> done = ctx.Err()) {
      return Fail(Error::WithPayload(fmt::format("read {}: {}", path, done->message()),
                                     FileReadFailure{.kind = Kind::kCanceled}, *done));
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Fail(FileReadError(Kind::kRead, err,
                                fmt::format("read {}: {}", path, std::strerror(err))));
    }
    if (n == 0) break;
    // The bytes held never exceed the cap, so the subtraction cannot wrap. With a cap of 10 and 10
    // bytes held, one more byte is refused, while the end of the file passes.
    if (static_cast<size_t>(n) > max_bytes - out.bytes.size()) {
      return Fail(too_large(fmt::format("more than {}", max_bytes)));
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace mavrel
