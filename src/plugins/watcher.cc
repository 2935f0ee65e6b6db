// The plug-in directory watcher of Manager.
#include <filesystem>
#include <system_error>

#include "src/plugins/manager.h"

namespace mavrel::plugins {

namespace fs = std::filesystem;

namespace {

// Trimmed, blanks dropped, lexically cleaned, first occurrence kept, order kept.
std::vector<std::string> NormalizePluginDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& raw : dirs) {
    std::string t = Trim(raw);
    if (t.empty()) continue;
    std::string clean = fs::path(t).lexically_normal().string();
    while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    // Appended rather than assigned: g++ 12 takes assigning a literal to a string just
    // shortened for an overlapping copy (-Wrestrict).
    if (clean.empty()) clean.push_back('.');
    bool seen = false;
    for (const auto& o : out) seen = seen || o == clean;
    if (!seen) out.push_back(clean);
  }
  return out;
}

// The directory whose tree is watched for `path`: the path itself, or its parent when it is a
// file; none when it does not exist yet.
Result<std::optional<std::string>> WatchRoot(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return Fail(Errorf("stat {}: {}", path, ec.message()));
    }
    return std::optional<std::string>();
  }
  if (!fs::is_directory(st)) return std::optional<std::string>(fs::path(path).parent_path().string());
  return std::optional<std::string>(path);
}

}  // namespace

Status Manager::StartWatcher(const Context& ctx, const std::vector<std::string>& dirs) {
  std::lock_guard<std::mutex> lock(watcher_mu_);
  if (watcher_ != nullptr) return OK();
  MAVREL_ASSIGN_OR_RETURN(
      auto watcher,
      FileWatcher::Create({.recursive = true,
                           .on_event = [this](const FileEvent& e) { OnWatchEvent(e); },
                           .on_error = [this](const Error& err) {
                             log_.Warn("plugins.watcher.error", {{"err", err}});
                           }}));
  std::vector<std::string> normalized = NormalizePluginDirs(dirs);
  for (const auto& dir : normalized) {
    auto root = WatchRoot(dir);
    Status st = root ? OK() : Status(Fail(root.error()));
    // A folder that is not there yet (a fresh tree has no plugins/builtin) is watched from the
    // moment it is made, so that a plug-in copied into it loads without a restart.
    if (st) st = root->has_value() ? watcher->Add(**root) : watcher->AddWhenCreated(dir);
    if (!st) log_.Warn("plugins.watcher.add_failed", {{"dir", dir}, {"err", st.error()}});
  }
  MAVREL_RETURN_IF_ERROR(watcher->Start());
  {
    std::lock_guard<std::mutex> rl(rescan_mu_);
    watcher_stopping_ = false;
    rescan_pending_ = false;
  }
  watcher_ = std::move(watcher);
  watcher_dirs_ = normalized;
  watcher_loop_ = std::thread([this, ctx] { WatchLoop(ctx); });
  log_.Info("plugins.watcher.started", {{"dirs", normalized}});
  return OK();
}

void Manager::StopWatcher() {
  std::unique_ptr<FileWatcher> watcher;
  std::thread loop;
  {
    std::lock_guard<std::mutex> lock(watcher_mu_);
    watcher = std::move(watcher_);
    loop = std::move(watcher_loop_);
    watcher_dirs_.clear();
  }
  // The notifier first, so that no event schedules anything once the loop has ended.
  if (watcher != nullptr) watcher->Stop();
  {
    std::lock_guard<std::mutex> rl(rescan_mu_);
    watcher_stopping_ = true;
    rescan_pending_ = false;
  }
  rescan_cv_.notify_all();
  if (loop.joinable()) loop.join();
}

WatcherStats Manager::Watcher() const {
  WatcherStats st;
  {
    std::lock_guard<std::mutex> lock(watcher_mu_);
    st.running = watcher_ != nullptr;
  }
  std::lock_guard<std::mutex> rl(rescan_mu_);
  st.qualifying_events = watch_events_;
  st.rescans = rescans_;
  return st;
}

void Manager::OnWatchEvent(const FileEvent& e) {
  const bool qualifies = (e.kind == FileEventKind::kCreated && e.is_dir) ||
                         fs::path(e.path).filename() == "manifest.json" ||
                         e.kind == FileEventKind::kRemoved || e.kind == FileEventKind::kRenamed;
  if (!qualifies) return;
  {
    std::lock_guard<std::mutex> rl(rescan_mu_);
    if (watcher_stopping_) return;
    ++watch_events_;
    rescan_pending_ = true;
    rescan_path_ = e.path;
    rescan_due_ = std::chrono::steady_clock::now() + watcher_debounce_;
  }
  rescan_cv_.notify_all();
}

void Manager::WatchLoop(Context ctx) {
  // The cancellation of the start handle ends the loop as a stop would.
  uint64_t cb = ctx.OnCancel([this] {
    {
      std::lock_guard<std::mutex> rl(rescan_mu_);
      watcher_stopping_ = true;
      rescan_pending_ = false;
    }
    rescan_cv_.notify_all();
  });
  std::unique_lock<std::mutex> rl(rescan_mu_);
  for (;;) {
    rescan_cv_.wait(rl, [this] { return watcher_stopping_ || rescan_pending_; });
    if (watcher_stopping_) break;
    // Quiet time: every new event moves the due time on.
    while (rescan_pending_ && !watcher_stopping_ &&
           std::chrono::steady_clock::now() < rescan_due_) {
      rescan_cv_.wait_until(rl, rescan_due_);
    }
    if (watcher_stopping_) break;
    if (!rescan_pending_) continue;
    rescan_pending_ = false;
    std::string path = rescan_path_;
    ++rescans_;
    rl.unlock();
    std::vector<std::string> dirs;
    {
      std::lock_guard<std::mutex> lock(watcher_mu_);
      dirs = watcher_dirs_;
    }
    log_.Info("plugins.hot_reload", {{"path", path}});
    if (auto st = ScanAndRegister(dirs); !st) {
      log_.Warn("plugins.hot_reload.scan_failed", {{"err", st.error()}});
    } else if (auto ld = LoadEnabled(ctx); !ld) {
      log_.Warn("plugins.hot_reload.load_failed", {{"err", ld.error()}});
    }
    rl.lock();
  }
  rl.unlock();
  ctx.RemoveCallback(cb);
}

}  // namespace mavrel::plugins
