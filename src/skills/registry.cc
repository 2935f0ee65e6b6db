/*
 * Builds a table of skills from the SKILL.md files on disk, serves look-ups from it and keeps it
 * current. A scan walks the scan directories in order, parses what it finds into records and lets
 * Add settle name clashes. The finished table then replaces the old one, and the difference
 * between the two goes out as hook events, followed by the reload callback. File events reach the
 * same scan by a longer path: OnFileEvent sets a deadline and DebounceLoop rescans once it has
 * passed. Separate locks order the rescans, guard the published table and guard the pending file
 * event.
 */
#include "src/skills/registry.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "src/base/duration.h"
#include "src/base/utf8.h"
#include "src/platform/platform.h"
#include "src/skills/install_internal.h"
#include "src/skills/skill_internal.h"

namespace mavrel::skills {

namespace fs = std::filesystem;

// These constants can be used from other files because the header declares them extern; a
// namespace-scope const without such a declaration would be local to this file.
const Error kInvalidSkillName("invalid skill name");
const Error kInvalidSkillArchive("invalid skill archive");
const Error kOnlyExternalModifiable("only external skills can be modified");
const Error kSkillRegistryUnavailable("skill registry unavailable");

namespace {

// The source of every skill found under a scan directory, from the directory's whole path.
SkillSource SourceForDir(std::string_view dir) {
  // The words are looked for as substrings of the lower-cased path, so a parent directory counts
  // as much as the last element.
  const std::string p = utf8::ToLower(dir);
  auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
  // The order of the tests decides when a path holds several of the words: "BuiltIn-personal" is
  // builtin and "external/personal" is external. A path with none of them, such as "skills", falls
  // through to external.
  if (has("builtin")) return kSourceBuiltin;
  if (has("self-developed") || has("self_developed")) return kSourceSelfDeveloped;
  if (has("external")) return kSourceExternal;
  if (has("personal")) return kSourcePersonal;
  if (has("project")) return kSourceProject;
  return kSourceExternal;
}

std::string_view BaseName(std::string_view path) {
  // A path that ends in a slash gives an empty name, and a path without a slash is returned whole.
  // The result is a view into the argument and must not outlive it.
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last path element, from its last dot ("" when it has none).
std::string_view Ext(std::string_view path) {
  // Searching only the last element keeps a dot in a directory name from counting: "a.b/run" has
  // no extension.
  std::string_view base = BaseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

}  // namespace

nlohmann::json SkillResourceList::ToJSON() const {
  // Wrapping the vectors in json makes an empty list come out as [] in the object.
  return nlohmann::json{{"path", path},
                        {"must_read", nlohmann::json(must_read)},
                        {"other", nlohmann::json(other)}};
}

Registry::Registry(std::vector<std::string> scan_dirs, RegistryOptions options)
    : scan_dirs_(std::move(scan_dirs)),
      options_(options),
      log_(logging::Component("skills")) {}

std::unique_ptr<Registry> Registry::New(std::vector<std::string> scan_dirs,
                                        RegistryOptions options) {
  return std::make_unique<Registry>(std::move(scan_dirs), options);
}

// The watcher callbacks and the debounce task hold a bare this pointer, so they have to end before
// the fields are destroyed.
Registry::~Registry() { Stop(); }

void Registry::SetHooks(hook::Dispatcher* dispatcher) {
  std::unique_lock lock(mu_);
  hooks_ = dispatcher;
}

void Registry::SetOnReload(std::function<void()> callback) {
  std::unique_lock lock(mu_);
  on_reload_ = std::move(callback);
}

// Copies the names and shared pointers but not the records, so the caller can go on reading its
// copy without the lock after a later swap.
Registry::Table Registry::Snapshot() const {
  std::shared_lock lock(mu_);
  return records_;
}

void Registry::Add(Table& table, std::shared_ptr<const SkillRecord> record) {
  auto it = table.find(record->name);
  if (it == table.end()) {
    // The key is a copy taken before record is moved into the table.
    std::string name = record->name;
    table.emplace(std::move(name), std::move(record));
    return;
  }
  // Only a strictly higher rank replaces the holder of a name. Between equal ranks the first one
  // found stays, so the order of the scan directories and of the walk matters.
  if (SourceRank(record->source) > SourceRank(it->second->source)) it->second = std::move(record);
}

std::chrono::nanoseconds InjectionTimeout(double seconds) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also gives
  // zero. 0.5 gives zero too, while 2.7 passes and is cut to 2 by the cast below.
  if (!(seconds >= 1)) return std::chrono::nanoseconds(0);
  // The upper bound lies just under the largest int64_t, about 9.22e18, because casting a larger
  // double would be undefined.
  return CountToDuration(static_cast<int64_t>(std::min(seconds, 9.2e18)), std::chrono::seconds(1));
}

void Registry::ClearStaleStaging() {
  // A later rescan must not clean again, because by then a staging directory may belong to an
  // install in progress. Callers that arrive during the first run wait for it to end.
  std::call_once(stale_staging_once_, [this] {
    const std::string external = ExternalDir();
    std::error_code ec;
    fs::directory_iterator it(external, ec);
    if (ec) return;
    // The directories are collected first and changed afterwards, so nothing is renamed or removed
    // while the iterator is still reading the parent.
    std::vector<fs::path> stale;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!internal::IsStagingName(it->path().filename().string())) continue;
      std::error_code type_ec;
      // symlink_status does not follow links, so a symbolic link with a staging name is left
      // alone.
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) stale.push_back(it->path());
    }
    // A run that stopped between the two renames of a reinstall left the replaced copy and no
    // skill: the replaced copy goes back in place (before the leftovers go), so the skill
    // installed before survives.
    for (fs::path& dir : stale) {
      const std::string name = internal::ReplacedSkillName(dir.filename().string());
      if (name.empty()) continue;
      const fs::path target = dir.parent_path() / name;
      std::error_code exists_ec;
      // A skill already in place wins over the replaced copy, which then goes with the leftovers
      // below. If two replaced copies name the same skill, the first one restored blocks the
      // second.
      if (fs::exists(fs::symlink_status(target, exists_ec))) continue;
      std::error_code rename_ec;
      fs::rename(dir, target, rename_ec);
      if (rename_ec) continue;
      log_.Warn("skills.install.replaced_copy_restored", {{"path", target.string()}});
      // An emptied path marks the directory as restored, and the removal loop skips it.
      dir.clear();
    }
    for (const fs::path& dir : stale) {
      if (dir.empty()) continue;
      std::error_code remove_ec;
      fs::remove_all(dir, remove_ec);
      if (remove_ec) {
        log_.Warn("skills.install.leftover_removed", {{"path", dir.string()}, {"err", remove_ec.message()}});
      } else {
        log_.Warn("skills.install.leftover_removed", {{"path", dir.string()}});
      }
    }
  });
}

Status Registry::ScanAndRegister() {
  // The table is built and swapped under the scan lock; its events go out after it, so that a
  // hook that installs or deletes a skill (and so rescans) waits for no one.
  std::unique_lock scan(scan_mu_);
  ClearStaleStaging();
  // Cleaned because the walk compares it with parent paths as plain text.
  const std::string external = platform::CleanPath(ExternalDir());
  // Taken under scan_mu_, so no other rescan can swap the table between this copy and the swap
  // below, and the diff compares two consecutive tables.
  Table before = Snapshot();
  Table fresh;
  for (const std::string& dir : scan_dirs_) {
    const SkillSource source = SourceForDir(dir);
    (void)internal::Walk(dir, /*strict=*/false, [&](const internal::WalkEntry& e) -> Status {
      // The scan root itself is exempt through the "." test, whatever its name is. Other
      // directories return OK and are walked, which is how a skill nested inside another skill is
      // found.
      if (e.kind == internal::EntryKind::kDir) {
        // An install's copy in progress, or the copy it is replacing: never a skill.
        if (e.rel != "." && internal::IsStagingName(BaseName(e.path)) &&
            internal::DirOf(e.path) == external) {
          return Fail(internal::kSkipDir);
        }
        return OK();
      }
      if (BaseName(e.path) != kSkillFileName) return OK();
      Result<SkillRecord> parsed = ParseSkillMD(e.path, source, options_.clock);
      // A file that yields no record is logged and left out, and OK lets the walk go on to the
      // other skills.
      if (!parsed) {
        log_.Warn("skills.parse_error", {{"path", e.path}, {"err", parsed.error()}});
        return OK();
      }
      // A record with a load error is still added, so the skill stays visible in look-ups with its
      // error status.
      if (parsed->status == kStatusError) {
        log_.Warn("skills.load_error", {{"skill", parsed->name}, {"err", parsed->load_error}});
      }
      Add(fresh, std::make_shared<const SkillRecord>(std::move(*parsed)));
      return OK();
    });
  }
  log_.Info("skills.scanned", {{"count", fresh.size()}});
  {
    std::unique_lock lock(mu_);
    // Copied rather than moved, because the diff below still reads fresh.
    records_ = fresh;
  }
  scan.unlock();
  PublishReloadDiff(before, fresh);
  return OK();
}

void Registry::PublishReloadDiff(const Table& before, const Table& after) {
  hook::Dispatcher* hooks = nullptr;
  {
    // Only the pointer is read under the lock. The handlers run without it, so they can call
    // methods that take mu_.
    std::shared_lock lock(mu_);
    hooks = hooks_;
  }
  if (hooks != nullptr) {
    for (const auto& [name, rec] : after) {
      auto old = before.find(name);
      if (old == before.end()) {
        EmitSkillEvent(hooks, "skill.added", *rec);
      } else if (old->second->hash != rec->hash || old->second->version != rec->version) {
        EmitSkillEvent(hooks, "skill.changed", *rec);
        EmitSkillEvent(hooks, "skill.reload", *rec);
      }
    }
    for (const auto& [name, rec] : before) {
      if (!after.contains(name)) EmitSkillEvent(hooks, "skill.removed", *rec);
    }
  }
  // Runs after the events, and also when there is no dispatcher or nothing changed.
  NotifyReload();
}

void Registry::EmitSkillEvent(hook::Dispatcher* hooks, std::string_view event,
                              const SkillRecord& record) const {
  if (hooks == nullptr) return;
  hook::Event ev;
  ev.name = std::string(event);
  ev.phase = hook::Phase::kAfter;
  ev.payload = nlohmann::json{{"name", record.name},
                              {"version", record.version},
                              {"hash", record.hash},
                              {"path", record.path}};
  // The event of a skill that failed to load keeps an empty chain_id.
  if (record.status == kStatusOK) ev.chain_id = "main";
  hooks->EmitAfter(Context::Background(), std::move(ev));
}

void Registry::NotifyReload() {
  std::function<void()> cb;
  {
    std::shared_lock lock(mu_);
    // Called through a copy, so the callback can use the registry or replace itself with
    // SetOnReload without blocking on mu_.
    cb = on_reload_;
  }
  if (cb) cb();
}

std::shared_ptr<const SkillRecord> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = records_.find(name);
  return it == records_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const SkillRecord>> Registry::ListAll() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const SkillRecord>> out;
  out.reserve(records_.size());
  // Copying the shared pointers keeps these records alive for the caller even if a rescan drops
  // them.
  for (const auto& [name, rec] : records_) out.push_back(rec);  // the map is in byte order
  return out;
}

std::string Registry::ListingText() const {
  std::string out = "\n## 可用技能\n";
  for (const auto& rec : ListAll()) {
    // An empty description still gets the separating space, so a skill with only when_to_use "w"
    // is listed as "- /beta:  w" with two spaces.
    std::string text = rec->description;
    if (!rec->when_to_use.empty()) text += " " + rec->when_to_use;
    if (!rec->trigger_keywords.empty()) {
      text += " 关键词: ";
      for (size_t i = 0; i < rec->trigger_keywords.size(); ++i) {
        if (i > 0) text += ", ";
        text += rec->trigger_keywords[i];
      }
    }
    // Each skill has to stay on one line, so line breaks inside its texts become spaces.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::string line = "- /" + rec->name + ": " + text + "\n";
    // Sizes are in bytes, and a total of exactly kListingCap still fits. The loop ends here rather
    // than trying shorter lines further on, so the listing is an unbroken run from the start of
    // the name order.
    if (out.size() + line.size() > kListingCap) break;
    out += line;
  }
  return out;
}

std::string Registry::SkillDir(std::string_view name) const {
  std::shared_ptr<const SkillRecord> rec = Get(name);
  return rec == nullptr ? std::string() : internal::DirOf(rec->path);
}

std::string Registry::ExternalDir() const {
  std::shared_lock lock(mu_);
  for (const std::string& dir : scan_dirs_) {
    // The lower-cased copy is used for the test only; the directory is returned as it was spelled.
    if (utf8::ToLower(dir).find("external") != std::string::npos) return dir;
  }
  if (!scan_dirs_.empty()) return platform::JoinPath({scan_dirs_.front(), "external"});
  return platform::JoinPath({"skills", "external"});
}

SkillResourceList Registry::SkillResources(std::string_view name) const {
  SkillResourceList out;
  std::shared_ptr<const SkillRecord> rec = Get(name);
  if (rec == nullptr) return out;
  out.path = internal::DirOf(rec->path);
  for (const std::string& f : rec->resource_files) {
    std::string full = platform::JoinPath({out.path, f});
    // The extension is compared without regard to case, so REF.MD is read first as well.
    if (utf8::EqualFold(Ext(f), ".md")) out.must_read.push_back(std::move(full));
    else out.other.push_back(std::move(full));
  }
  for (const std::string& f : rec->required_files) {
    std::string full = platform::JoinPath({out.path, f});
    // A declared file that is also a Markdown resource is already in the list and is not repeated.
    if (std::find(out.must_read.begin(), out.must_read.end(), full) == out.must_read.end()) {
      out.must_read.push_back(std::move(full));
    }
  }
  return out;
}

Status Registry::StartWatcher() {
  {
    std::lock_guard lock(debounce_mu_);
    if (stopping_) return Fail("skill registry stopped");
    if (watching_) return OK();
  }
  Result<std::unique_ptr<FileWatcher>> watcher = FileWatcher::Create({
      .recursive = true,
      .on_event = [this](const FileEvent& e) { OnFileEvent(e); },
      .on_error = [this](const Error& err) { log_.Warn("skills.watcher.error", {{"err", err}}); },
  });
  if (!watcher) return Fail(watcher.error());
  // The result is dropped so that a scan directory that cannot be watched does not keep the others
  // from being watched.
  for (const std::string& dir : scan_dirs_) (void)(*watcher)->Add(dir);
  MAVREL_RETURN_IF_ERROR((*watcher)->Start());
  {
    std::lock_guard lock(watcher_mu_);
    watcher_ = std::move(*watcher);
  }
  {
    std::lock_guard lock(debounce_mu_);
    watching_ = true;
  }
  // An event that arrives before the loop runs is not lost: it sets pending_, which the loop tests
  // before it waits.
  tasks_.GoSafe("skills.watcher", [this](const Context&) { DebounceLoop(); });
  log_.Info("skills.watcher.started");
  return OK();
}

void Registry::OnFileEvent(const FileEvent& e) {
  if (e.kind == FileEventKind::kCreated && e.is_dir) {
    // The recursive watcher has already put a watch on it.
    log_.Info("skills.watcher.new_dir", {{"path", e.path}});
  }
  // Creation of any entry passes, since a new directory may bring a skill with it. For other kinds
  // of event only SKILL.md counts.
  if (BaseName(e.path) != kSkillFileName && e.kind != FileEventKind::kCreated) return;
  {
    std::lock_guard lock(debounce_mu_);
    if (stopping_) return;
    pending_ = true;
    pending_path_ = e.path;
    // Each event moves the deadline, so a burst ends in one rescan: with 150 ms of debounce,
    // events at 0 and 100 ms lead to a rescan at about 250 ms. Only the last path is kept, and it
    // serves the log.
    deadline_ = std::chrono::steady_clock::now() + options_.debounce;
  }
  debounce_cv_.notify_all();
}

void Registry::DebounceLoop() {
  std::unique_lock lock(debounce_mu_);
  while (!stopping_) {
    if (!pending_) {
      debounce_cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < deadline_) {
      // Every wake-up returns to the top of the loop, which tests stopping_, pending_ and the
      // deadline afresh. Spurious wake-ups and moved deadlines need no other handling.
      debounce_cv_.wait_until(lock, deadline_);
      continue;
    }
    // Cleared before the scan, so an event that arrives during it sets the flag again and leads to
    // another rescan.
    pending_ = false;
    std::string path = std::move(pending_path_);
    // Scanning without the lock lets OnFileEvent record new events and Stop set its flag
    // meanwhile.
    lock.unlock();
    log_.Info("skills.hot_reload", {{"path", path}});
    (void)ScanAndRegister();
    lock.lock();
  }
}

void Registry::Stop() {
  {
    std::lock_guard lock(debounce_mu_);
    // Set before anything is shut down, so OnFileEvent drops further events and the loop ends at
    // its next test.
    stopping_ = true;
  }
  debounce_cv_.notify_all();
  std::unique_ptr<FileWatcher> watcher;
  {
    std::lock_guard lock(watcher_mu_);
    // Taking the pointer out under the lock leaves null behind, so a second Stop finds no watcher
    // to stop. The watcher is then stopped with no lock held.
    watcher = std::move(watcher_);
  }
  if (watcher) watcher->Stop();
  tasks_.Stop();
}

Result<std::string> InstallZip(Registry* registry, std::string_view name,
                               std::string_view archive) {
  // The test has to come first, because calling a member function through a null pointer is
  // undefined.
  if (registry == nullptr) return Fail(kSkillRegistryUnavailable);
  return registry->InstallZip(name, archive);
}

Result<std::string> DeleteExternal(Registry* registry, std::string_view name) {
  if (registry == nullptr) return Fail(kSkillRegistryUnavailable);
  return registry->DeleteExternal(name);
}

}  // namespace mavrel::skills
