// Registry: the process's one table of skills. It scans its directories for SKILL.md packages,
// keeps one record per name (the higher-ranked source wins), renders the skills listing for the
// agent's system prompt, answers look-ups, renders a skill's body with its command injections,
// installs skills from zip archives and deletes installed ones, and rescans itself when files
// under its directories change. Every rescan is reported as after-phase hook events
// ("skill.added", "skill.changed", "skill.reload", "skill.removed") and through a reload
// callback.
//
// Thread safety: every method is safe for concurrent use. A read-write lock guards the table and
// the hook and callback fields; it is never held while files are read, commands run, hooks run
// or the callback runs, so those may call back into the registry. Rescans are serialised and
// build the new table aside, so readers see either the old table or the new one. Records are
// immutable and shared: a caller may keep one after the table changed.
//
// The dispatcher passed to SetHooks is not owned and must outlive the registry. Stop() (also run
// by the destructor) ends the watcher; the registry cannot be restarted.
//
//   Registry reg({"skills"});
//   reg.SetHooks(&dispatcher);
//   reg.SetOnReload([&] { brain.SetSkillsListing(reg.ListingText()); });
//   (void)reg.ScanAndRegister();
//   if (auto st = reg.StartWatcher(); !st) log(st.error());
#ifndef MAVREL_SKILLS_REGISTRY_H_
#define MAVREL_SKILLS_REGISTRY_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/clock.h"
#include "src/base/error.h"
#include "src/base/file_watcher.h"
#include "src/base/task.h"
#include "src/hook/dispatcher.h"
#include "src/logging/logging.h"
#include "src/skills/skill.h"

namespace mavrel::skills {

// Sentinels of the installer, recognised with Is() through wrapping.
extern const Error kInvalidSkillName;         // "invalid skill name"
extern const Error kInvalidSkillArchive;      // "invalid skill archive"
extern const Error kOnlyExternalModifiable;   // "only external skills can be modified"
// The error of InstallZip and DeleteExternal on an absent registry.
extern const Error kSkillRegistryUnavailable;  // "skill registry unavailable"

// The byte cap of the listing text.
inline constexpr size_t kListingCap = 1536;
// Archive and extraction limits of InstallZip.
inline constexpr size_t kMaxArchiveBytes = 64u << 20;
inline constexpr uint64_t kMaxExtractedBytes = 128u << 20;

// Settings that callers of RenderBody read and pass in.
inline constexpr char kInjectionTimeoutSecondsKey[] = "skill.injection_timeout_seconds";
inline constexpr char kInjectionMaxOutputBytesKey[] = "skill.injection_max_output_bytes";
inline constexpr char kDisableShellExecutionKey[] = "skill.disable_shell_execution";

// The "skill.injection_timeout_seconds" value as RenderArgs::shell_timeout: a whole number of
// seconds, the fraction dropped; zero (rendering's default of 10 s) for what is below one
// second or not a number. Every caller reads the setting through this, so a skill gets the same
// time-out however it is activated.
std::chrono::nanoseconds InjectionTimeout(double seconds);

// The options of one rendering.
struct RenderArgs {
  // The skill's directory; empty means the directory of its SKILL.md.
  std::string skill_dir;
  // Working directory of injected commands; empty means the skill directory.
  std::string workdir;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> variables;
  // Time-out of each injected command; zero or less means 10 s.
  std::chrono::nanoseconds shell_timeout{0};
  // Output cap of each injected command in bytes; zero or less means 8192.
  int64_t max_output_bytes = 0;
  // Switches injection off for skills whose source is neither "builtin" nor "self-developed".
  bool disable_shell_execution = false;
};

// Where a skill's files are: the skill directory, the files to read first (Markdown resources
// and the declared related files) and the other resources, all as full paths.
struct SkillResourceList {
  std::string path;
  std::vector<std::string> must_read;
  std::vector<std::string> other;

  // {"must_read": [...], "other": [...], "path": "..."}; the lists are never null.
  nlohmann::json ToJSON() const;
};

struct RegistryOptions {
  // Time of the records' loaded_at. Not owned, must outlive the registry. Default: real clock.
  const Clock* clock = Clock::Real();
  // Quiet time after the last file event before a rescan. Default 150 ms.
  std::chrono::milliseconds debounce{150};
  // Copies an unpacked skill directory into place during InstallZip (from, to). Default (empty):
  // the package's own copy. Tests inject failures here.
  std::function<Status(const std::string& from, const std::string& to)> copy_skill_dir;
  // The runtime's known secrets, asked at every rendering: a rendered body (what its commands
  // printed included) holds none of them, so none reaches a prompt or a chain. Default: none.
  std::function<std::vector<std::string>()> secrets;
};

class Registry {
 public:
  // An empty registry over `scan_dirs` (kept in the given order). Reads nothing from disk.
  explicit Registry(std::vector<std::string> scan_dirs, RegistryOptions options = {});
  static std::unique_ptr<Registry> New(std::vector<std::string> scan_dirs,
                                       RegistryOptions options = {});
  ~Registry();  // calls Stop()
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The dispatcher that receives the skill change events (nullptr: none).
  void SetHooks(hook::Dispatcher* dispatcher);
  // Run after every rescan, outside the registry's lock.
  void SetOnReload(std::function<void()> callback);

  // Rebuilds the table from disk, reports the changes and runs the reload callback. Unreadable
  // files and missing directories are logged or skipped; always succeeds.
  Status ScanAndRegister();

  // The record of exactly `name`, or nullptr.
  std::shared_ptr<const SkillRecord> Get(std::string_view name) const;
  // Every record, sorted by name in byte order.
  std::vector<std::shared_ptr<const SkillRecord>> ListAll() const;
  // "\n## 可用技能\n" followed by one "- /<name>: <text>\n" line per skill, cut before the
  // first line that would pass kListingCap bytes.
  std::string ListingText() const;
  // The directory that holds the skill's SKILL.md, or "" for an unknown name.
  std::string SkillDir(std::string_view name) const;
  // Where archives are installed: the first scan directory whose lower-cased path contains
  // "external", else the first scan directory joined with "external", else "skills/external".
  std::string ExternalDir() const;
  // The skill's files; an unknown name gives an empty path and empty lists.
  SkillResourceList SkillResources(std::string_view name) const;

  // Watches every directory under the scan directories and rescans 150 ms after the last
  // change of a SKILL.md or creation of any entry. Fails when the notifier cannot be made.
  Status StartWatcher();
  // Ends the watcher and its pending rescan. Idempotent.
  void Stop();

  // The skill's body with placeholders filled in and command markers replaced by their
  // commands' output, every known secret (RegistryOptions::secrets) replaced by "[redacted]".
  // Fails only with "skill <name> not found"; failing commands show in the text. Commands run one after another, each in its own process group with the scrubbed
  // environment, killed as a group at the time-out.
  Result<std::string> RenderBody(std::string_view name, const RenderArgs& args) const;

  // Installs the skill packaged in the zip `archive` under `name` into ExternalDir() and
  // rescans; returns the absolute path of the installed directory. A skill installed before
  // under that name is replaced as a whole, and only once the new copy is complete.
  Result<std::string> InstallZip(std::string_view name, std::string_view archive);
  // Removes the directory of an installed ("external") skill and rescans; returns its
  // absolute path.
  Result<std::string> DeleteExternal(std::string_view name);
  // Whether the skill's directory lies inside ExternalDir(), where installs put it.
  bool Installed(const SkillRecord& record) const;
  // Whether DeleteExternal would remove the skill: installed, and of the source "external".
  bool Deletable(const SkillRecord& record) const;

 private:
  using Table = std::map<std::string, std::shared_ptr<const SkillRecord>, std::less<>>;

  Table Snapshot() const;
  // Stores `record` in `table` unless a record of a rank at least as high holds its name.
  static void Add(Table& table, std::shared_ptr<const SkillRecord> record);
  void PublishReloadDiff(const Table& before, const Table& after);
  // The cleaned absolute directory of the record when it lies inside ExternalDir(), else "".
  Result<std::string> InstalledDir(const SkillRecord& record) const;
  void EmitSkillEvent(hook::Dispatcher* hooks, std::string_view event,
                      const SkillRecord& record) const;
  void NotifyReload();
  void OnFileEvent(const FileEvent& event);
  void DebounceLoop();
  // Once per registry, before its first scan or install: removes the staging directories that
  // an install interrupted by the end of an earlier run left in the external directory.
  void ClearStaleStaging();

  const std::vector<std::string> scan_dirs_;
  const RegistryOptions options_;
  const logging::Logger log_;

  // Serialises rescans (recursive: a hook handler may install on the rescanning thread).
  std::recursive_mutex scan_mu_;
  // Serialises installs and deletes.
  std::mutex install_mu_;
  std::once_flag stale_staging_once_;

  mutable std::shared_mutex mu_;
  Table records_;                          // GUARDED_BY(mu_)
  hook::Dispatcher* hooks_ = nullptr;      // GUARDED_BY(mu_)
  std::function<void()> on_reload_;        // GUARDED_BY(mu_)

  std::mutex debounce_mu_;
  std::condition_variable debounce_cv_;
  bool pending_ = false;                                  // GUARDED_BY(debounce_mu_)
  std::string pending_path_;                              // GUARDED_BY(debounce_mu_)
  std::chrono::steady_clock::time_point deadline_;        // GUARDED_BY(debounce_mu_)
  bool stopping_ = false;                                 // GUARDED_BY(debounce_mu_)
  bool watching_ = false;                                 // GUARDED_BY(debounce_mu_)

  std::mutex watcher_mu_;
  std::unique_ptr<FileWatcher> watcher_;  // GUARDED_BY(watcher_mu_)
  TaskGroup tasks_;                        // last: stopped before the fields its task uses
};

// Null-safe forms for callers that may hold no registry: kSkillRegistryUnavailable then.
Result<std::string> InstallZip(Registry* registry, std::string_view name,
                               std::string_view archive);
Result<std::string> DeleteExternal(Registry* registry, std::string_view name);

}  // namespace mavrel::skills

#endif  // MAVREL_SKILLS_REGISTRY_H_
