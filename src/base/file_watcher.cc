#include "src/base/file_watcher.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "src/base/task.h"

namespace mavrel {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                           IN_EXCL_UNLINK;

Error ErrnoError(std::string_view what, int err) {
  return Errorf("{}: {}", what, std::strerror(err));
}

std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

bool IsUnder(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

bool IsDir(const std::string& path) {
  struct stat sb;
  return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// The paths from the top down to `dir`, `dir` last: "a", "a/b" for "a/b"; "/", "/a" for "/a".
std::vector<std::string> StepsTo(const std::string& dir) {
  std::vector<std::string> out;
  std::filesystem::path acc;
  for (const auto& part : std::filesystem::path(dir)) {
    acc /= part;
    out.push_back(acc.string());
  }
  return out;
}

// Arming gives up after this many rounds of directories that vanish as they are watched.
constexpr int kMaxArmRounds = 16;

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::Create(FileWatcherOptions options) {
  if (!options.on_event) return Fail("file watcher: no event callback");
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Fail(ErrnoError("inotify_init1", errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(in);
    return Fail(ErrnoError("eventfd", err));
  }
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(options), in, wake));
}

FileWatcher::FileWatcher(FileWatcherOptions options, int inotify_fd, int wake_fd)
    : options_(std::move(options)), inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

FileWatcher::~FileWatcher() {
  Stop();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

Status FileWatcher::Add(const std::string& dir) {
  std::vector<FileEvent> unused;
  std::vector<Error> errors;
  Status st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st = AddWatchLocked(dir, /*root=*/true);
    if (st && options_.recursive) AddTreeLocked(dir, /*report=*/false, &unused, &errors);
  }
  if (options_.on_error) {
    for (const auto& e : errors) options_.on_error(e);
  }
  return st;
}

Status FileWatcher::AddWatchLocked(const std::string& dir, bool root) {
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
  if (wd < 0) return Fail(ErrnoError(fmt::format("watch {}", dir), errno));
  auto it = by_wd_.find(wd);
  if (it != by_wd_.end()) {
    // The same directory under another name (or again): the newest name wins.
    by_path_.erase(it->second.path);
    it->second.path = dir;
    it->second.root = it->second.root || root;
    it->second.anchor = false;
  } else {
    by_wd_[wd] = Watch{dir, root};
  }
  by_path_[dir] = wd;
  return OK();
}

Result<int> FileWatcher::AddAnchorLocked(const std::string& dir) {
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kMask);
  if (wd < 0) return Fail(ErrnoError(fmt::format("watch {}", dir), errno));
  if (by_wd_.find(wd) == by_wd_.end()) {
    by_wd_[wd] = Watch{.path = dir, .root = false, .anchor = true};
    by_path_[dir] = wd;
  }
  return wd;
}

Status FileWatcher::AddWhenCreated(const std::string& dir) {
  std::string clean = std::filesystem::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean.empty()) clean = ".";
  std::vector<FileEvent> unused;
  std::vector<Error> errors;
  Status st;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Awaited a{.dir = clean, .steps = StepsTo(clean)};
    st = ArmLocked(a, /*report=*/false, &unused, &errors);
    if (st) awaited_.push_back(std::move(a));
  }
  if (options_.on_error) {
    for (const auto& e : errors) options_.on_error(e);
  }
  return st;
}

Status FileWatcher::ArmLocked(Awaited& a, bool report, std::vector<FileEvent>* events,
                              std::vector<Error>* errors) {
  for (int round = 0; round < kMaxArmRounds; ++round) {
    a.anchor_wd = -1;
    a.dir_wd = -1;
    size_t next = 0;
    while (next < a.steps.size() && IsDir(a.steps[next])) ++next;
    if (next == a.steps.size()) {
      Status st = AddWatchLocked(a.dir, /*root=*/true);
      if (!st) {
        if (!IsDir(a.dir)) continue;  // gone again: await it anew
        return st;
      }
      a.dir_wd = by_path_[a.dir];
      struct stat sb;
      if (::stat(a.dir.c_str(), &sb) == 0) {
        a.dev = sb.st_dev;
        a.ino = sb.st_ino;
      }
      // The watch follows a link to its target; only the directory holding the link sees the
      // link removed or replaced.
      if (::lstat(a.dir.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode)) {
        const std::string holder = a.steps.size() < 2 ? "." : a.steps[a.steps.size() - 2];
        if (Result<int> wd = AddAnchorLocked(holder); wd) {
          a.anchor_wd = *wd;
        } else {
          errors->push_back(wd.error());
        }
      }
      if (report) events->push_back({a.dir, FileEventKind::kCreated, true});
      if (options_.recursive) AddTreeLocked(a.dir, report, events, errors);
      return OK();
    }
    // Asked for a path that is there but no directory, as Add() it fails; found so later, the
    // path is awaited like a missing one, since it may be replaced.
    struct stat sb;
    if (!report && next + 1 == a.steps.size() && ::stat(a.dir.c_str(), &sb) == 0) {
      return Fail(ErrnoError(fmt::format("watch {}", a.dir), ENOTDIR));
    }
    const std::string above = next == 0 ? "." : a.steps[next - 1];
    Result<int> wd = AddAnchorLocked(above);
    if (!wd) {
      if (!IsDir(above)) continue;
      return Fail(wd.error());
    }
    // It may have appeared before the watch was set.
    if (IsDir(a.steps[next])) continue;
    a.next = next;
    a.anchor_wd = *wd;
    return OK();
  }
  return Fail(Errorf("watch {}: its directories keep changing", a.dir));
}

void FileWatcher::ReviewAwaitedLocked(std::vector<FileEvent>* events, std::vector<Error>* errors) {
  for (Awaited& a : awaited_) {
    bool again;
    if (a.dir_wd >= 0) {
      again = by_wd_.find(a.dir_wd) == by_wd_.end();
      struct stat sb;
      if (!again && (::stat(a.dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) ||
                     sb.st_dev != a.dev || sb.st_ino != a.ino)) {
        // Another directory (or none) is at the path now, as when a link was removed or
        // pointed elsewhere: what is watched is no longer the awaited directory.
        bool told = false;
        for (const FileEvent& e : *events) {
          told = told || (e.path == a.dir && e.kind == FileEventKind::kRemoved);
        }
        if (!told) events->push_back({a.dir, FileEventKind::kRemoved, true});
        ForgetTreeLocked(a.dir);
        again = true;
      }
    } else {
      again = by_wd_.find(a.anchor_wd) == by_wd_.end() || IsDir(a.steps[a.next]);
    }
    if (!again) continue;
    // A failure is reported once, not at every change of the directories above.
    Status st = ArmLocked(a, /*report=*/true, events, errors);
    if (!st && !a.failing) errors->push_back(st.error());
    a.failing = !st;
  }
  for (auto it = by_wd_.begin(); it != by_wd_.end();) {
    bool used = !it->second.anchor;
    for (const Awaited& a : awaited_) used = used || a.anchor_wd == it->first;
    if (used) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(inotify_fd_, it->first);
    if (auto pit = by_path_.find(it->second.path); pit != by_path_.end() && pit->second == it->first) {
      by_path_.erase(pit);
    }
    it = by_wd_.erase(it);
  }
}

void FileWatcher::AddTreeLocked(const std::string& dir, bool report,
                                std::vector<FileEvent>* events, std::vector<Error>* errors) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    // The directory may be gone already; that is not worth an error.
    if (ec != std::errc::no_such_file_or_directory) {
      errors->push_back(Errorf("scan {}: {}", dir, ec.message()));
    }
    return;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code sec;
    // Symbolic links are not followed: a link to a directory is reported as a file.
    const bool is_dir = entry.is_directory(sec) && !entry.is_symlink(sec);
    const std::string path = entry.path().string();
    if (is_dir) {
      // Watch before the iterator lists it, so that nothing created inside is missed.
      auto st = AddWatchLocked(path, /*root=*/false);
      if (!st) {
        errors->push_back(st.error());
        it.disable_recursion_pending();
      }
    }
    if (report) events->push_back({path, FileEventKind::kCreated, is_dir});
  }
}

void FileWatcher::RecheckLocked(std::vector<FileEvent>* events, std::vector<Error>* errors) {
  std::vector<std::string> roots;
  for (const auto& [wd, w] : by_wd_) {
    if (w.root) roots.push_back(w.path);
  }
  for (const std::string& root : roots) {
    if (!IsDir(root)) {
      events->push_back({root, FileEventKind::kRemoved, true});
      ForgetTreeLocked(root);
      continue;
    }
    if (Status st = AddWatchLocked(root, /*root=*/true); !st) {
      errors->push_back(st.error());
      continue;
    }
    if (options_.recursive) {
      AddTreeLocked(root, /*report=*/true, events, errors);
      continue;
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code sec;
      const bool is_dir = it->is_directory(sec) && !it->is_symlink(sec);
      events->push_back({it->path().string(), FileEventKind::kCreated, is_dir});
    }
  }
  // Watches whose removal was among the lost events, or whose path now names another
  // directory (its fresh watch replaced them in by_path_).
  for (auto it = by_wd_.begin(); it != by_wd_.end();) {
    auto pit = by_path_.find(it->second.path);
    if (pit != by_path_.end() && pit->second == it->first && IsDir(it->second.path)) {
      ++it;
      continue;
    }
    ::inotify_rm_watch(inotify_fd_, it->first);
    if (pit != by_path_.end() && pit->second == it->first) by_path_.erase(pit);
    it = by_wd_.erase(it);
  }
}

void FileWatcher::ForgetTreeLocked(const std::string& dir) {
  for (auto it = by_path_.begin(); it != by_path_.end();) {
    if (it->first == dir || IsUnder(it->first, dir)) {
      const int wd = it->second;
      ::inotify_rm_watch(inotify_fd_, wd);
      by_wd_.erase(wd);
      it = by_path_.erase(it);
    } else {
      ++it;
    }
  }
}

Status FileWatcher::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return Fail("file watcher: stopped");
  if (started_) return Fail("file watcher: already started");
  try {
    thread_ = std::thread([this] { RunGuarded("base.file_watcher", [this] { Loop(); }); });
  } catch (const std::system_error& e) {
    return Fail(Errorf("file watcher: cannot start thread: {}", e.what()));
  }
  started_ = true;
  return OK();
}

void FileWatcher::Stop() {
  // Held for the whole call, so that a second Stop() returns only after the join.
  std::lock_guard<std::mutex> stop_lock(stop_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  if (!thread_.joinable()) return;
  const uint64_t one = 1;
  ssize_t w = ::write(wake_fd_, &one, sizeof(one));
  (void)w;
  // From a callback (a misuse) the thread ends by itself once the callback returns; the
  // destructor, on another thread, joins it.
  if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void FileWatcher::Loop() {
  // Aligned for struct inotify_event; large enough for many events per read.
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (options_.on_error) options_.on_error(ErrnoError("file watcher: poll", errno));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(inotify_fd_, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (options_.on_error) options_.on_error(ErrnoError("file watcher: read", errno));
      return;
    }
    std::vector<FileEvent> events;
    std::vector<Error> errors;
    HandleBatch(buf, static_cast<size_t>(n), &events, &errors);
    if (options_.on_error) {
      for (const auto& e : errors) options_.on_error(e);
    }
    for (const auto& e : events) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
      }
      options_.on_event(e);
    }
  }
}

void FileWatcher::HandleBatch(const char* buf, size_t len, std::vector<FileEvent>* events,
                              std::vector<Error>* errors) {
  std::lock_guard<std::mutex> lock(mu_);
  // Whether the batch changed directories, which may bring an awaited directory about.
  bool structural = false;
  bool overflow = false;
  // Whether `wd` watches a directory on the way to an awaited one (or holding its link).
  auto leads_to_awaited = [this](int wd) {
    for (const Awaited& a : awaited_) {
      if (a.anchor_wd == wd) return true;
    }
    return false;
  };
  size_t off = 0;
  while (off + sizeof(struct inotify_event) <= len) {
    struct inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof(ev));
    const char* name_ptr = buf + off + sizeof(struct inotify_event);
    off += sizeof(struct inotify_event) + ev.len;
    if (off > len) break;
    const std::string_view name(name_ptr, ev.len == 0 ? 0 : ::strnlen(name_ptr, ev.len));

    if (ev.mask & IN_Q_OVERFLOW) {
      errors->push_back(Error("file watcher: event queue overflow, events were lost"));
      overflow = true;
      continue;
    }
    auto wit = by_wd_.find(ev.wd);
    if (wit == by_wd_.end()) continue;  // a watch we have already forgotten
    const std::string dir = wit->second.path;
    const bool root = wit->second.root;
    if (ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) structural = true;
    // Any kind of entry counts above an awaited directory: it may come as a symbolic link,
    // which is no directory to inotify.
    if ((ev.mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) &&
        ((ev.mask & IN_ISDIR) || leads_to_awaited(ev.wd))) {
      structural = true;
    }

    if (ev.mask & IN_IGNORED) {
      auto pit = by_path_.find(dir);
      if (pit != by_path_.end() && pit->second == ev.wd) by_path_.erase(pit);
      by_wd_.erase(wit);
      continue;
    }
    if (wit->second.anchor) {
      // Moved away, its path no longer leads to the awaited directory.
      // Only its own watch goes: the trees added below it are watched on their own.
      if (ev.mask & IN_MOVE_SELF) {
        ::inotify_rm_watch(inotify_fd_, ev.wd);
        auto pit = by_path_.find(dir);
        if (pit != by_path_.end() && pit->second == ev.wd) by_path_.erase(pit);
        by_wd_.erase(wit);
      }
      continue;
    }
    if (name.empty()) {
      // Events about a watched directory itself. Those of subdirectories are reported
      // through their parent; only an added directory reports its own.
      if (root && (ev.mask & IN_DELETE_SELF)) {
        events->push_back({dir, FileEventKind::kRemoved, true});
      } else if (root && (ev.mask & IN_MOVE_SELF)) {
        events->push_back({dir, FileEventKind::kRenamed, true});
        ForgetTreeLocked(dir);  // its path no longer names it
      }
      continue;
    }
    const std::string path = Join(dir, name);
    const bool is_dir = (ev.mask & IN_ISDIR) != 0;
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      events->push_back({path, FileEventKind::kCreated, is_dir});
      if (is_dir && options_.recursive) {
        auto st = AddWatchLocked(path, /*root=*/false);
        if (st) {
          AddTreeLocked(path, /*report=*/true, events, errors);
        } else {
          // Gone again before we could watch it: nothing to report.
          struct stat sb;
          if (::stat(path.c_str(), &sb) == 0) errors->push_back(st.error());
        }
      }
    } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
      events->push_back({path, FileEventKind::kModified, is_dir});
    } else if (ev.mask & IN_DELETE) {
      events->push_back({path, FileEventKind::kRemoved, is_dir});
      if (is_dir) ForgetTreeLocked(path);
    } else if (ev.mask & IN_MOVED_FROM) {
      events->push_back({path, FileEventKind::kRenamed, is_dir});
      if (is_dir) ForgetTreeLocked(path);
    }
  }
  if (overflow) RecheckLocked(events, errors);
  if ((structural || overflow) && !awaited_.empty()) ReviewAwaitedLocked(events, errors);
}

}  // namespace mavrel
