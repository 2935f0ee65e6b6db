// FileWatcher: reports changes inside watched directories (inotify), one event per change,
// on the watcher's own thread. Nothing is coalesced or debounced: a save that writes a file in
// three steps gives three events; users debounce.
//
// With `recursive`, every subdirectory of an added directory is watched too, including ones
// created (or moved in) later; for such a new directory the entries already inside it when its
// watch is set are reported as created, since they may have appeared before the watch.
//
// AddWhenCreated() watches a directory that may not exist yet: until it does, the nearest
// existing directory above it is watched (none of its own events are reported) and followed
// down as the missing directories appear; the directory is reported as created once it is there
// and watched from then on as by Add(), and awaited again should it go away. It may come as a
// directory, as a symbolic link to one, or moved into place; while it is a link, the directory
// holding the link stays watched, so that the link removed or pointed elsewhere is reported as
// the directory removed (and the new target as created).
//
// After an event queue overflow, events were lost: every added directory is walked again and
// what is in it reported as created (it may have appeared during the loss), an added directory
// that is gone is reported as removed, and the awaited directories are looked for again. The
// overflow still goes to on_error.
//
// Add(), AddWhenCreated() and Stop() are safe to call from any thread, the first two also from
// the callbacks. Stop() must not be called from a callback (it joins the thread that runs them).
//
//   auto w = FileWatcher::Create({.recursive = true,
//                                 .on_event = [](const FileEvent& e) { ... }});
//   (*w)->Add("/path/to/skills");  (*w)->Start();  ...  (*w)->Stop();
#ifndef MAVREL_BASE_FILE_WATCHER_H_
#define MAVREL_BASE_FILE_WATCHER_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/base/error.h"

namespace mavrel {

enum class FileEventKind {
  kCreated,   // created, or moved in from elsewhere
  kModified,  // contents written or attributes changed
  kRemoved,   // deleted (also an added directory itself)
  kRenamed,   // moved away under `path` (its new name, if inside, comes as kCreated)
};

struct FileEvent {
  std::string path;  // the added directory's path joined with the entry's name
  FileEventKind kind = FileEventKind::kModified;
  bool is_dir = false;
};

struct FileWatcherOptions {
  // Watch subdirectories, also those that appear later. Default false.
  bool recursive = false;
  // Called for every event on the watcher's thread. Required.
  std::function<void(const FileEvent&)> on_event;
  // Called for watcher errors (event queue overflow, a subdirectory that cannot be watched),
  // on the thread that met them. Optional.
  std::function<void(const Error&)> on_error;
};

class FileWatcher {
 public:
  static Result<std::unique_ptr<FileWatcher>> Create(FileWatcherOptions options);
  ~FileWatcher();  // calls Stop()
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches directory `dir` (and, when recursive, its subdirectories). Fails when `dir` is not
  // a directory or cannot be watched; a subdirectory that cannot be watched goes to on_error.
  Status Add(const std::string& dir);
  // Watches `dir` (lexically cleaned) as Add() does once it exists, and at once when it exists
  // now. When it appears later it is reported as created (a directory), and with `recursive`
  // so is each entry already inside it. Fails when `dir` exists and is not a directory or cannot
  // be watched, or when no directory above it can be watched.
  Status AddWhenCreated(const std::string& dir);

  // Starts the watcher's thread. Fails when already started or stopped.
  Status Start();
  // Stops and joins the watcher's thread; no callback runs once it returns. Idempotent.
  void Stop();

 private:
  FileWatcher(FileWatcherOptions options, int inotify_fd, int wake_fd);
  void Loop();
  // Walks the added directories again after events were lost. REQUIRES mu_ held.
  void RecheckLocked(std::vector<FileEvent>* events, std::vector<Error>* errors);
  // Handles one batch read from inotify; fills the events and errors to deliver.
  void HandleBatch(const char* buf, size_t len, std::vector<FileEvent>* events,
                   std::vector<Error>* errors);
  // Sets a watch on `dir`; REQUIRES mu_ held.
  Status AddWatchLocked(const std::string& dir, bool root);
  // Sets a watch on `dir` that reports nothing, unless it is watched already; its descriptor.
  // REQUIRES mu_ held.
  Result<int> AddAnchorLocked(const std::string& dir);
  // A directory awaited by AddWhenCreated.
  struct Awaited {
    std::string dir;                 // cleaned
    std::vector<std::string> steps;  // the paths from the top down to `dir`, `dir` last
    size_t next = 0;                 // index of the first missing step while awaited
    // The watch above steps[next] while awaited; once `dir` is there and a symbolic link, the
    // watch of the directory holding the link; else -1.
    int anchor_wd = -1;
    int dir_wd = -1;                 // the watch of `dir` once it is there, else -1
    dev_t dev = 0;                   // the directory found at `dir` while dir_wd >= 0
    ino_t ino = 0;
    bool failing = false;            // the last arming failed and was reported
  };
  // Watches `a.dir` when it is there, else the nearest directory above it; with `report`, a
  // directory found there is reported as created. REQUIRES mu_ held.
  Status ArmLocked(Awaited& a, bool report, std::vector<FileEvent>* events,
                   std::vector<Error>* errors);
  // Arms again each awaited directory that appeared, or whose watch is gone; then drops the
  // watches above them that no longer serve. REQUIRES mu_ held.
  void ReviewAwaitedLocked(std::vector<FileEvent>* events, std::vector<Error>* errors);
  // Watches the subdirectories below `dir`; with `report` also yields a created event per
  // entry found. REQUIRES mu_ held.
  void AddTreeLocked(const std::string& dir, bool report, std::vector<FileEvent>* events,
                     std::vector<Error>* errors);
  // Forgets `dir` and every watched directory below it. REQUIRES mu_ held.
  void ForgetTreeLocked(const std::string& dir);

  const FileWatcherOptions options_;
  const int inotify_fd_;
  const int wake_fd_;

  std::mutex stop_mu_;  // serializes Stop()
  std::mutex mu_;
  struct Watch {
    std::string path;
    bool root = false;
    bool anchor = false;  // only there to see an awaited directory appear; reports nothing
  };
  std::map<int, Watch> by_wd_;         // GUARDED_BY(mu_)
  std::map<std::string, int> by_path_; // GUARDED_BY(mu_)
  std::vector<Awaited> awaited_;       // GUARDED_BY(mu_)
  bool started_ = false;               // GUARDED_BY(mu_)
  bool stopped_ = false;               // GUARDED_BY(mu_)
  std::thread thread_;  // set by Start(), joined by Stop() under stop_mu_
};

}  // namespace mavrel

#endif  // MAVREL_BASE_FILE_WATCHER_H_
