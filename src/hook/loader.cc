#include "src/hook/loader.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "src/base/context.h"
#include "src/base/files.h"
#include "src/base/utf8.h"
#include "src/base/yaml.h"
#include "src/hook/manifest.h"

namespace mavrel::hook {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// A hooks manifest is a short YAML file; a few MiB is far beyond any real one, and the YAML
// checks bound what its aliases expand to.
constexpr size_t kMaxManifestBytes = 4u << 20;

// The "zero time": earlier than every real modification time.
constexpr TimePoint kZeroTime = TimePoint::min();

Error ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

TimePoint MTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool HasManifestSuffix(std::string_view name) {
  return name.ends_with(".yaml") || name.ends_with(".yml");
}

// The names of a directory's entries ("." and ".." left out).
Result<std::vector<std::string>> DirEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(ErrnoError("open", dir, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

Result<std::vector<HookSpec>> ReadHookSpecsFromFile(const std::string& path) {
  // Only a regular file is read: a FIFO or a device named here (or left in the hooks
  // directory) is refused rather than blocking the loader or filling memory.
  Result<RegularFile> file = ReadRegularFile(Context::Background(), path, kMaxManifestBytes);
  if (!file) {
    const FileReadFailure* why = file.error().As<FileReadFailure>();
    if (why != nullptr && why->kind == FileReadFailure::Kind::kOpen && why->err == ENOENT) {
      return std::vector<HookSpec>{};
    }
    if (why != nullptr && why->kind == FileReadFailure::Kind::kTooLarge) {
      return Fail(Wrapf(file.error(), "read {}", path));
    }
    return Fail(file.error());
  }

  Result<YAML::Node> loaded = yaml::Load(file->bytes);
  if (!loaded) return Fail(Errorf("parse {}: yaml: {}", path, loaded.error().message()));
  const YAML::Node& doc = *loaded;
  // The whole document is checked, not only "hooks": a node that contains itself or expands
  // beyond reason makes the file unusable, and the file is refused as a whole.
  if (Status st = yaml::Check(doc); !st) {
    return Fail(Errorf("parse {}: yaml: {}", path, st.error().message()));
  }
  if (!doc.IsDefined() || doc.IsNull()) return std::vector<HookSpec>{};
  if (!doc.IsMap()) return Fail(Errorf("parse {}: the top level is not a mapping", path));
  YAML::Node hooks;
  try {
    hooks = doc["hooks"];
  } catch (const YAML::Exception& e) {
    return Fail(Errorf("parse {}: yaml: {}", path, e.what()));
  }
  return ParseHookSpecsNode(path, hooks);
}

Result<std::vector<HookSpec>> ReadHookSpecs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<HookSpec>{};
    return Fail(ErrnoError("stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return ReadHookSpecsFromFile(path);

  MAVREL_ASSIGN_OR_RETURN(std::vector<std::string> names, DirEntries(path));
  std::vector<std::string> files;
  for (const std::string& name : names) {
    if (!HasManifestSuffix(name)) continue;
    const std::string full = JoinDir(path, name);
    struct stat est {};
    // Entries are judged by themselves (a link is not followed), as a directory listing does.
    if (::lstat(full.c_str(), &est) != 0 || S_ISDIR(est.st_mode)) continue;
    files.push_back(full);
  }
  std::sort(files.begin(), files.end());
  std::vector<HookSpec> out;
  for (const std::string& file : files) {
    MAVREL_ASSIGN_OR_RETURN(std::vector<HookSpec> specs, ReadHookSpecsFromFile(file));
    std::move(specs.begin(), specs.end(), std::back_inserter(out));
  }
  return out;
}

Result<TimePoint> LatestHookStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return MTime(st);
  MAVREL_ASSIGN_OR_RETURN(std::vector<std::string> names, DirEntries(path));
  TimePoint latest = kZeroTime;
  for (const std::string& name : names) {
    struct stat est {};
    if (::lstat(JoinDir(path, name).c_str(), &est) != 0) continue;
    latest = std::max(latest, MTime(est));
  }
  return latest;
}

Loader::Loader(Dispatcher* dispatcher)
    : dispatcher_(dispatcher), log_(logging::Component("hook")) {}

Loader::~Loader() { tasks_.Stop(); }

std::string Loader::Path() const {
  std::lock_guard lock(mu_);
  return config_path_;
}

Status Loader::Load(std::string_view path) {
  const std::string trimmed(utf8::TrimSpace(path));
  if (dispatcher_ == nullptr || trimmed.empty()) return OK();
  MAVREL_ASSIGN_OR_RETURN(std::vector<HookSpec> specs, ReadHookSpecs(trimmed));
  {
    std::lock_guard lock(mu_);
    config_path_ = trimmed;
  }
  dispatcher_->ReplaceGlobalSpecs(std::move(specs));
  return OK();
}

void Loader::Watch(const Context& ctx, std::chrono::nanoseconds interval) {
  if (dispatcher_ == nullptr) return;
  std::string path = Path();
  if (path.empty()) return;
  if (interval.count() <= 0) interval = std::chrono::seconds(2);
  tasks_.GoSafe("hook.loader.watch", [this, ctx, path = std::move(path),
                                      interval](const Context& group_ctx) {
    try {
      // The loop ends with the caller's context or when the loader stops.
      auto [wctx, cancel] = WithCancel(group_ctx);
      const uint64_t cb = ctx.OnCancel([cancel] { cancel(); });
      WatchLoop(wctx, path, interval);
      ctx.RemoveCallback(cb);
      cancel();
    } catch (...) {
      logging::ReportPanic("hook.loader.watch", std::current_exception());
    }
  });
}

void Loader::WatchLoop(const Context& ctx, std::string path, std::chrono::nanoseconds interval) {
  TimePoint stamp = kZeroTime;
  // The stamp whose failure was reported last; kZeroTime, which no stamp seen here can be
  // (each is later than `stamp`), for none.
  TimePoint reported_failure = kZeroTime;
  while (ctx.WaitFor(std::chrono::duration_cast<Context::Duration>(interval))) {
    Result<TimePoint> now = LatestHookStamp(path);
    if (!now || *now <= stamp) continue;
    Status st = Load(path);
    if (st) {
      stamp = *now;
      reported_failure = kZeroTime;
      continue;
    }
    // Retried on every tick; reported once per change of the manifest.
    if (reported_failure != *now) {
      log_.Warn("hook.loader.reload_failed", {{"err", st.error()}, {"path", path}});
      reported_failure = *now;
    }
  }
}

}  // namespace mavrel::hook
