// FileWatcher: reports changes inside watched directories (inotify), one event per change,
// on the watcher's own thread. Nothing is coalesced or debounced: a save that writes a file in
// three steps gives three events; users debounce.
//
// With `recursive`, every subdirectory of an added directory is watched too, including ones
// created (or moved in) later; for such a new directory the entries already inside it when its
// watch is set are reported as created, since they may have appeared before the watch.
//
// Add() and Stop() are safe to call from any thread, Add() also from the callbacks. Stop()
// must not be called from a callback (it joins the thread that runs them).
//
//   auto w = FileWatcher::Create({.recursive = true,
//                                 .on_event = [](const FileEvent& e) { ... }});
//   (*w)->Add("/path/to/skills");  (*w)->Start();  ...  (*w)->Stop();
#ifndef MAVREL_BASE_FILE_WATCHER_H_
#define MAVREL_BASE_FILE_WATCHER_H_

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

  // Starts the watcher's thread. Fails when already started or stopped.
  Status Start();
  // Stops and joins the watcher's thread; no callback runs once it returns. Idempotent.
  void Stop();

 private:
  FileWatcher(FileWatcherOptions options, int inotify_fd, int wake_fd);
  void Loop();
  // Handles one batch read from inotify; fills the events and errors to deliver.
  void HandleBatch(const char* buf, size_t len, std::vector<FileEvent>* events,
                   std::vector<Error>* errors);
  // Sets a watch on `dir`; REQUIRES mu_ held.
  Status AddWatchLocked(const std::string& dir, bool root);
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
  };
  std::map<int, Watch> by_wd_;         // GUARDED_BY(mu_)
  std::map<std::string, int> by_path_; // GUARDED_BY(mu_)
  bool started_ = false;               // GUARDED_BY(mu_)
  bool stopped_ = false;               // GUARDED_BY(mu_)
  std::thread thread_;  // set by Start(), joined by Stop() under stop_mu_
};

}  // namespace mavrel

#endif  // MAVREL_BASE_FILE_WATCHER_H_
