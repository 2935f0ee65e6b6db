// The directory watcher: every root is watched with its subdirectories, and a change that can
// add, remove or alter a package re-arms one rescan timer, so that copying a package of many
// files into a root costs one scan after the last change.
#include <filesystem>

#include "src/applications/manager.h"
#include "src/base/notifier.h"

namespace mavrel::applications {

namespace fs = std::filesystem;

namespace {

bool TriggersRescan(const FileEvent& e) {
  if (fs::path(e.path).filename() == kManifestFile) return true;
  return e.kind == FileEventKind::kCreated || e.kind == FileEventKind::kRemoved ||
         e.kind == FileEventKind::kRenamed;
}

}  // namespace

Status Manager::StartWatcher(const Context& ctx) {
  auto watcher = FileWatcher::Create(
      {.recursive = true,
       .on_event =
           [this](const FileEvent& e) {
             if (!TriggersRescan(e)) return;
             {
               std::lock_guard lock(watch_mu_);
               rescan_path_ = e.path;
               rescan_at_ = std::chrono::steady_clock::now() + rescan_delay_;
             }
             watch_wake_.Notify();
           },
       .on_error =
           [this](const Error& err) {
             log_.Warn("applications.watcher_error", {{"err", err.message()}});
           }});
  if (!watcher) return Fail(watcher.error());
  for (const Root& root : roots_) {
    std::error_code ec;
    // Only a root made here gets its mode; an existing one keeps what its owner gave it.
    const bool made = fs::create_directories(root.path, ec);
    if (!ec && made) {
      fs::permissions(root.path, fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec,
                      fs::perm_options::replace, ec);
      ec.clear();
    }
    if (ec && root.source == "user") return Fail(Errorf("create {}: {}", root.path, ec.message()));
    (void)(*watcher)->Add(root.path);
  }
  MAVREL_RETURN_IF_ERROR((*watcher)->Start());
  auto [wctx, wcancel] = WithCancel(ctx);
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      wcancel();
      return OK();
    }
    watcher_ = std::move(*watcher);
    watch_cancel_ = wcancel;
  }
  tasks_.GoSafe("applications.watch", [this, wctx](const Context&) { WatchLoop(wctx); });
  return OK();
}

void Manager::WatchLoop(const Context& ctx) {
  while (!ctx.Done()) {
    std::optional<std::chrono::steady_clock::time_point> at;
    {
      std::lock_guard lock(watch_mu_);
      at = rescan_at_;
    }
    if (!at) {
      watch_wake_.Wait(ctx);
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now < *at) {
      watch_wake_.WaitFor(ctx, *at - now);
      continue;
    }
    std::string path;
    {
      std::lock_guard lock(watch_mu_);
      if (rescan_at_ != at) continue;  // re-armed meanwhile
      path = rescan_path_;
      rescan_at_.reset();
    }
    tasks_.GoSafe("applications.hot_scan", [this, path](const Context&) {
      if (Status st = Scan(Context::Background()); !st) {
        log_.Warn("applications.hot_scan_failed", {{"path", path}, {"err", st.error().message()}});
      }
    });
  }
}

}  // namespace mavrel::applications
