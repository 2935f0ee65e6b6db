// Loader: reads the hooks manifest (one YAML file, or a directory of "*.yaml"/"*.yml" files read
// in byte order of their paths) into the dispatcher's global specs, and watches it by polling
// modification times. A manifest that fails to load leaves the previous global specs in place.
//
// Thread safety: Load may run on any thread at the same time as the watch task; the loader's
// mutex guards only the remembered path, and each replacement of the global specs is one step
// of the dispatcher. The watch task is owned by the loader; it ends with the context given to
// Watch or when the loader is destroyed.
//
//   hook::Loader loader(dispatcher);
//   if (auto st = loader.Load(path); !st) log.Warn("app.hooks.load", ...);
//   loader.Watch(run_ctx, std::chrono::seconds(2));
#ifndef MAVREL_HOOK_LOADER_H_
#define MAVREL_HOOK_LOADER_H_

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/task.h"
#include "src/hook/dispatcher.h"
#include "src/hook/hook.h"
#include "src/logging/logging.h"

namespace mavrel::hook {

// The specs of a manifest path: none when the path does not exist; a file read whole; a
// directory's "*.yaml"/"*.yml" entries (no subdirectories) in byte order of their paths.
Result<std::vector<HookSpec>> ReadHookSpecs(const std::string& path);
// The specs of one manifest file ("hooks" of its top-level mapping); none when it is missing.
Result<std::vector<HookSpec>> ReadHookSpecsFromFile(const std::string& path);
// The modification time of a file, or the latest among a directory's entries (the zero time
// for an empty directory).
Result<std::chrono::system_clock::time_point> LatestHookStamp(const std::string& path);

class Loader {
 public:
  // `dispatcher` may be null (then Load and Watch do nothing). Not owned, must outlive.
  explicit Loader(Dispatcher* dispatcher);
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Reads `path` and replaces the dispatcher's global specs; remembers the path on success.
  // A blank path does nothing. On failure the global specs stay as they were.
  Status Load(std::string_view path);

  // Starts the polling task over the remembered path (nothing when no Load has succeeded). The
  // first tick reloads once; later ticks reload when the stamp advances. A failed reload is
  // logged once per stamp and retried on every tick. Interval <= 0 means 2 s.
  void Watch(const Context& ctx, std::chrono::nanoseconds interval);

  // The path of the last successful Load, or "".
  std::string Path() const;

 private:
  void WatchLoop(const Context& ctx, std::string path, std::chrono::nanoseconds interval);

  Dispatcher* const dispatcher_;
  const logging::Logger log_;

  mutable std::mutex mu_;
  std::string config_path_;  // GUARDED_BY(mu_)

  // Last member: the watch task stops before the fields it uses go away.
  TaskGroup tasks_;
};

}  // namespace mavrel::hook

#endif  // MAVREL_HOOK_LOADER_H_
