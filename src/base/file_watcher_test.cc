/*
 * Drives a FileWatcher against a real temporary directory and checks what it reports. The
 * callbacks append to a Recorder while the test thread changes the tree and then waits until the
 * expected path, kind and directory flag turn up. Where a test checks that something inside a live
 * tree is not reported, it first waits for a later change, so the check leans on events coming in
 * order. The fixture owns the directory, a recorder and a watcher, though some tests build their
 * own watcher to set other callbacks. Tests that wait for events add their first directory before
 * Start and make the awaited change after it.
 */
#include "src/base/file_watcher.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"

namespace mavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used by Recorder::Dump for failure messages. The return after the switch covers a value that is
// none of the enumerators.
const char* KindName(FileEventKind k) {
  switch (k) {
    case FileEventKind::kCreated:
      return "created";
    case FileEventKind::kModified:
      return "modified";
    case FileEventKind::kRemoved:
      return "removed";
    case FileEventKind::kRenamed:
      return "renamed";
  }
  return "?";
}

// Records events and lets a test wait for a particular one. The wait is bounded only to turn
// a missing event into a failure instead of a hang; no test depends on how fast events come.
class Recorder {
 public:
  // Called from the watcher's callback while the test thread may be waiting in WaitFor, hence the
  // lock and the wake-up.
  void Record(const FileEvent& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Wakes nobody, since WaitFor looks at events alone; tests read the errors after an awaited
  // event or after Stop.
  void RecordError(const Error& e) {
    std::lock_guard<std::mutex> lock(mu_);
    errors_.push_back(e.message());
  }

  // Looks at what has arrived so far and does not wait. A false result means something only once a
  // later event has been waited for.
  bool Saw(const std::string& path, FileEventKind kind, bool is_dir) {
    std::lock_guard<std::mutex> lock(mu_);
    return FindLocked(path, kind, is_dir);
  }
  // True once the event arrived (`times` times); false (test failure) after a long bound.
  bool WaitFor(const std::string& path, FileEventKind kind, bool is_dir, size_t times = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate runs with mu_ held, so it must use CountLocked; Saw would lock mu_ a second
    // time. Events recorded before the call count too, so a repeat of an earlier event needs
    // `times` = 2, or the old one satisfies the wait at once.
    return cv_.wait_for(lock, 20s, [&] { return CountLocked(path, kind, is_dir) >= times; });
  }
  // Compares plain text, not path components: "sub/" leaves out the directory "sub" itself, while
  // "noise" would also match "noise2".
  bool SawAnyUnder(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : events_) {
      if (e.path.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  std::string Dump() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const auto& e : events_) {
      out += std::string(KindName(e.kind)) + (e.is_dir ? " dir " : " ") + e.path + "\n";
    }
    return out;
  }
  // Returns a copy, so the caller can go through it without the lock while callbacks still append.
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  bool FindLocked(const std::string& path, FileEventKind kind, bool is_dir) {
    return CountLocked(path, kind, is_dir) > 0;
  }
  // The caller holds mu_. Path, kind and directory flag must all be equal for an event to count.
  size_t CountLocked(const std::string& path, FileEventKind kind, bool is_dir) {
    size_t n = 0;
    for (const auto& e : events_) {
      if (e.path == path && e.kind == kind && e.is_dir == is_dir) ++n;
    }
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // In order of arrival and never cleared, so counts run over the whole life of the recorder.
  std::vector<FileEvent> events_;
  std::vector<std::string> errors_;
};

class FileWatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the name inside this buffer, so it has to be a writable string; root_ then
    // takes a copy.
    std::string tmpl = TempDirPattern("mavrel_watch_test");
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // The watcher goes first, before the tree it watches is taken apart.
    watcher_.reset();
    fs::remove_all(root_);
  }

  // Adds `dir` before starting, so a change made after this returns falls under the watch. The
  // callbacks hold `this` and write to rec_, which must outlive the watcher; the order of the
  // fields below sees to that.
  void StartWatcher(bool recursive, const std::string& dir) {
    auto w = FileWatcher::Create({
        .recursive = recursive,
        .on_event = [this](const FileEvent& e) { rec_.Record(e); },
        .on_error = [this](const Error& e) { rec_.RecordError(e); },
    });
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher_ = std::move(*w);
    ASSERT_TRUE(watcher_->Add(dir).has_value());
    ASSERT_TRUE(watcher_->Start().has_value());
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // Opens for appending, which creates a missing file and lengthens an existing one. The stream is
  // a temporary, so the file is flushed and closed by the end of the statement.
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
  }

  std::string root_;
  Recorder rec_;
  std::unique_ptr<FileWatcher> watcher_;
};

// Each step is waited for before the next, so no later change can hide or merge with an earlier
// one.
TEST_F(FileWatcherTest, CreateModifyRenameRemove) {
  StartWatcher(false, root_);
  // One write to a missing file gives two events: the file appears, then its content changes.
  Write(P("a.txt"), "one");
  ASSERT_TRUE(rec_.WaitFor(P("a.txt"), FileEventKind::kCreated, false)) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitFor(P("a.txt"), FileEventKind::kModified, false)) << rec_.Dump();
  // A rename is seen as two events: kRenamed under the old name and kCreated under the new one.
  fs::rename(P("a.txt"), P("b.txt"));
  ASSERT_TRUE(rec_.WaitFor(P("a.txt"), FileEventKind::kRenamed, false)) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitFor(P("b.txt"), FileEventKind::kCreated, false)) << rec_.Dump();
  fs::remove(P("b.txt"));
  ASSERT_TRUE(rec_.WaitFor(P("b.txt"), FileEventKind::kRemoved, false)) << rec_.Dump();
  fs::create_directory(P("d"));
  ASSERT_TRUE(rec_.WaitFor(P("d"), FileEventKind::kCreated, true)) << rec_.Dump();
  fs::remove(P("d"));
  ASSERT_TRUE(rec_.WaitFor(P("d"), FileEventKind::kRemoved, true)) << rec_.Dump();
  EXPECT_TRUE(rec_.errors().empty());
}

TEST_F(FileWatcherTest, NonRecursiveIgnoresSubdirectories) {
  fs::create_directory(P("sub"));
  StartWatcher(false, root_);
  Write(P("sub/inner.txt"), "x");
  // The marker is written after the inner file. Once it has been reported, an event for the inner
  // file would have been recorded already, so its absence can be checked without sleeping.
  Write(P("marker"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("marker"), FileEventKind::kCreated, false)) << rec_.Dump();
  EXPECT_FALSE(rec_.SawAnyUnder(P("sub/"))) << rec_.Dump();
}

TEST_F(FileWatcherTest, RecursiveWatchesExistingAndNewSubdirectories) {
  // Made before the start, so these directories are found by walking the tree and not through
  // creation events.
  fs::create_directories(P("old/deep"));
  StartWatcher(true, root_);
  Write(P("old/deep/f"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("old/deep/f"), FileEventKind::kCreated, false)) << rec_.Dump();

  fs::create_directory(P("new"));
  ASSERT_TRUE(rec_.WaitFor(P("new"), FileEventKind::kCreated, true)) << rec_.Dump();
  Write(P("new/g"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("new/g"), FileEventKind::kCreated, false)) << rec_.Dump();

  // A whole tree made at once: entries that came before their directory's watch are still
  // reported, and the deepest directory is watched.
  fs::create_directories(P("x/y/z"));
  // Nothing is waited for between making the tree and this write, so the file may be there before
  // "x/y" is watched.
  Write(P("x/y/early"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("x/y/z"), FileEventKind::kCreated, true)) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitFor(P("x/y/early"), FileEventKind::kCreated, false)) << rec_.Dump();
  Write(P("x/y/z/late"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("x/y/z/late"), FileEventKind::kCreated, false)) << rec_.Dump();
}

TEST_F(FileWatcherTest, RecursiveFollowsDirectoryRenames) {
  fs::create_directories(P("a/inner"));
  // A sibling of root_: outside the watched tree, yet under the same parent, so that a plain
  // rename can reach it. TearDown does not cover it, hence the removal at the end of the test.
  const std::string outside = root_ + "_outside";
  StartWatcher(true, P("a"));
  fs::create_directory(P("a/moving"));
  ASSERT_TRUE(rec_.WaitFor(P("a/moving"), FileEventKind::kCreated, true)) << rec_.Dump();

  // Renamed inside the tree: events come under the new name.
  fs::rename(P("a/moving"), P("a/moved"));
  ASSERT_TRUE(rec_.WaitFor(P("a/moving"), FileEventKind::kRenamed, true)) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitFor(P("a/moved"), FileEventKind::kCreated, true)) << rec_.Dump();
  Write(P("a/moved/f"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("a/moved/f"), FileEventKind::kCreated, false)) << rec_.Dump();

  // Moved out of the tree: no longer watched, and nothing is reported under a stale name.
  fs::rename(P("a/inner"), outside);
  ASSERT_TRUE(rec_.WaitFor(P("a/inner"), FileEventKind::kRenamed, true)) << rec_.Dump();
  Write(outside + "/escaped", "x");
  // Written after the escaped file, so that its arrival shows the earlier write has had its chance
  // to be reported.
  Write(P("a/marker"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("a/marker"), FileEventKind::kCreated, false)) << rec_.Dump();
  // The closing slash matters: "a/inner" itself was reported as renamed and would match without
  // it.
  EXPECT_FALSE(rec_.SawAnyUnder(P("a/inner/"))) << rec_.Dump();
  EXPECT_FALSE(rec_.SawAnyUnder(outside)) << rec_.Dump();
  fs::remove_all(outside);
}

TEST_F(FileWatcherTest, RemovingTheAddedDirectoryIsReported) {
  fs::create_directory(P("w"));
  // The watched directory itself is removed here, and its parent root_ was never added. The event
  // carries the added path, marked as a directory.
  StartWatcher(false, P("w"));
  fs::remove(P("w"));
  ASSERT_TRUE(rec_.WaitFor(P("w"), FileEventKind::kRemoved, true)) << rec_.Dump();
}

TEST_F(FileWatcherTest, AddFromTheCallbackWatchesNewDirectories) {
  // The pattern of a user that walks its own tree: non-recursive, adding each new directory.
  FileWatcher* self = nullptr;
  auto w = FileWatcher::Create({
      .on_event =
          [this, &self](const FileEvent& e) {
            // Add comes before Record. When WaitFor returns for "n", the directory is therefore
            // already watched and the write to "n/f" cannot slip in ahead of the watch.
            if (e.kind == FileEventKind::kCreated && e.is_dir) {
              EXPECT_TRUE(self->Add(e.path).has_value());
            }
            rec_.Record(e);
          },
  });
  ASSERT_TRUE(w.has_value());
  watcher_ = std::move(*w);
  // The callback is built before the watcher exists and reaches it through `self`, which must be
  // set before Start lets events in. Moving the unique_ptr leaves the watcher at the same address.
  self = watcher_.get();
  ASSERT_TRUE(watcher_->Add(root_).has_value());
  ASSERT_TRUE(watcher_->Start().has_value());
  fs::create_directory(P("n"));
  ASSERT_TRUE(rec_.WaitFor(P("n"), FileEventKind::kCreated, true));
  Write(P("n/f"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("n/f"), FileEventKind::kCreated, false)) << rec_.Dump();
}

// A directory that does not exist yet is watched from its creation on, however many of the
// directories above it are missing; nothing is reported of the directories above it, and once
// it is gone it is awaited again.
TEST_F(FileWatcherTest, AwaitedDirectoryIsWatchedFromItsCreationOn) {
  auto w = FileWatcher::Create({
      .recursive = true,
      .on_event = [this](const FileEvent& e) { rec_.Record(e); },
      .on_error = [this](const Error& e) { rec_.RecordError(e); },
  });
  ASSERT_TRUE(w.has_value());
  watcher_ = std::move(*w);
  const std::string awaited = P("a/b/c");
  // Given with a closing slash, but the events are expected under the path without it.
  ASSERT_TRUE(watcher_->AddWhenCreated(awaited + "/").has_value());
  ASSERT_TRUE(watcher_->Start().has_value());

  // The two noise files lie in directories that are merely waited through on the way to "a/b/c",
  // so neither may be reported.
  Write(P("noise"), "x");
  fs::create_directories(P("a/b"));
  Write(P("a/b/noise"), "x");
  fs::create_directories(awaited + "/early");
  Write(awaited + "/early/f", "x");
  ASSERT_TRUE(rec_.WaitFor(awaited, FileEventKind::kCreated, true)) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitFor(awaited + "/early/f", FileEventKind::kCreated, false)) << rec_.Dump();
  Write(awaited + "/late", "x");
  ASSERT_TRUE(rec_.WaitFor(awaited + "/late", FileEventKind::kCreated, false)) << rec_.Dump();
  EXPECT_FALSE(rec_.SawAnyUnder(P("noise"))) << rec_.Dump();
  EXPECT_FALSE(rec_.SawAnyUnder(P("a/b/noise"))) << rec_.Dump();
  EXPECT_FALSE(rec_.Saw(P("a/b"), FileEventKind::kCreated, true)) << rec_.Dump();

  // Takes away the parents "a" and "a/b" as well, so the wait has to begin again from root_.
  fs::remove_all(P("a"));
  ASSERT_TRUE(rec_.WaitFor(awaited, FileEventKind::kRemoved, true)) << rec_.Dump();
  fs::create_directories(awaited);
  // The first creation is still in the recorder; only a count of two proves the second one.
  ASSERT_TRUE(rec_.WaitFor(awaited, FileEventKind::kCreated, true, 2)) << rec_.Dump();
  Write(awaited + "/again", "x");
  ASSERT_TRUE(rec_.WaitFor(awaited + "/again", FileEventKind::kCreated, false)) << rec_.Dump();
  EXPECT_TRUE(rec_.errors().empty());
}

// However the awaited directory comes about, it is reported with what it holds and watched
// from then on; a link pointed elsewhere is the old directory removed and the new one created.
TEST_F(FileWatcherTest, AwaitedDirectoryIsSeenHoweverItIsMade) {
  enum class How { kMkdir, kSymlink, kMove };
  struct Case {
    const char* name;
    How how;
  };
  // Each case has its own base directory, recorder and watcher, so the counts start from zero. Not
  // even the base directory exists when the wait begins.
  for (const Case& c : std::vector<Case>{
           {"mkdir", How::kMkdir}, {"symlink", How::kSymlink}, {"move", How::kMove}}) {
    SCOPED_TRACE(c.name);
    // Declared before the watcher and so destroyed after it, because the callbacks refer to it.
    Recorder rec;
    auto w = FileWatcher::Create({
        .recursive = true,
        .on_event = [&rec](const FileEvent& e) { rec.Record(e); },
        .on_error = [&rec](const Error& e) { rec.RecordError(e); },
    });
    ASSERT_TRUE(w.has_value());
    const std::string base = P(c.name);
    const std::string awaited = base + "/a/b";
    ASSERT_TRUE((*w)->AddWhenCreated(awaited).has_value());
    ASSERT_TRUE((*w)->Start().has_value());

    // Made in all three cases, but used by the link and the move alone.
    fs::create_directories(base + "/staged");
    Write(base + "/staged/f", "x");
    fs::create_directories(base + "/a");
    switch (c.how) {
      case How::kMkdir:
        fs::create_directories(awaited);
        Write(awaited + "/f", "x");
        break;
      case How::kSymlink:
        // The link and the move bring "f" along already written, so it has to be found by looking
        // into the new directory. It is reported under the awaited path, not under "staged".
        fs::create_directory_symlink(base + "/staged", awaited);
        break;
      case How::kMove:
        fs::rename(base + "/staged", awaited);
        break;
    }
    ASSERT_TRUE(rec.WaitFor(awaited, FileEventKind::kCreated, true)) << rec.Dump();
    ASSERT_TRUE(rec.WaitFor(awaited + "/f", FileEventKind::kCreated, false)) << rec.Dump();
    Write(awaited + "/late", "x");
    ASSERT_TRUE(rec.WaitFor(awaited + "/late", FileEventKind::kCreated, false)) << rec.Dump();

    if (c.how == How::kSymlink) {
      fs::create_directories(base + "/other");
      Write(base + "/other/g", "x");
      fs::create_directory_symlink(base + "/other", base + "/a/next");
      // Renaming over the old link means the awaited path is never absent. The change must still
      // show up as a removal followed by a second creation.
      fs::rename(base + "/a/next", awaited);  // the link replaced in one step
      ASSERT_TRUE(rec.WaitFor(awaited, FileEventKind::kRemoved, true)) << rec.Dump();
      ASSERT_TRUE(rec.WaitFor(awaited, FileEventKind::kCreated, true, 2)) << rec.Dump();
      ASSERT_TRUE(rec.WaitFor(awaited + "/g", FileEventKind::kCreated, false)) << rec.Dump();
      Write(awaited + "/late2", "x");
      ASSERT_TRUE(rec.WaitFor(awaited + "/late2", FileEventKind::kCreated, false)) << rec.Dump();
      // The old target is no longer watched.
      Write(base + "/staged/stale", "x");
      fs::remove(awaited);
      // The second removal, after the one from the swapped link. It comes after the stale write,
      // so a watch still held on the old target would have reported that file by now.
      ASSERT_TRUE(rec.WaitFor(awaited, FileEventKind::kRemoved, true, 2)) << rec.Dump();
      EXPECT_FALSE(rec.Saw(awaited + "/stale", FileEventKind::kCreated, false)) << rec.Dump();
    }
    (*w)->Stop();
    // The message after << is evaluated only when the check fails, so front() is never called on
    // an empty list.
    EXPECT_TRUE(rec.errors().empty()) << rec.errors().front();
  }
}

// Events lost to a full kernel queue are made up for: the watched directories are walked
// again and an awaited directory that came meanwhile is found.
TEST_F(FileWatcherTest, AfterAQueueOverflowWhatCameMeanwhileIsFound) {
  long max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  // Stays 0 if the bound cannot be read. Above 1048576 the test would need too many calls to fill
  // the queue, so it is skipped.
  if (max_queued <= 0 || max_queued > (1 << 20)) GTEST_SKIP() << "queue bound " << max_queued;

  // The first event holds the watcher's thread, so that the kernel's queue fills behind it.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  auto w = FileWatcher::Create({
      .recursive = true,
      .on_event =
          [&](const FileEvent& e) {
            {
              std::unique_lock<std::mutex> lock(mu);
              if (!held) {
                // Set once, so later events pass straight through. Waiting releases `mu`, which
                // lets the test thread see `held` and later set `released`.
                held = true;
                cv.notify_all();
                cv.wait_for(lock, 20s, [&] { return released; });
              }
            }
            rec_.Record(e);
          },
      .on_error = [this](const Error& e) { rec_.RecordError(e); },
  });
  ASSERT_TRUE(w.has_value());
  watcher_ = std::move(*w);
  fs::create_directories(P("flood"));
  Write(P("flood/x"), "x");
  Write(P("flood/y"), "y");
  ASSERT_TRUE(watcher_->Add(P("flood")).has_value());
  const std::string awaited = P("late/plugins");
  ASSERT_TRUE(watcher_->AddWhenCreated(awaited).has_value());
  ASSERT_TRUE(watcher_->Start().has_value());

  Write(P("flood/first"), "x");
  {
    std::unique_lock<std::mutex> lock(mu);
    // The flood must not begin earlier: a watcher thread that is still running would drain the
    // queue as it fills.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return held; }));
  }
  // Alternate between two files: the kernel folds only an event equal to the last queued one.
  for (long i = 0; i < max_queued + 16; ++i) {
    ASSERT_EQ(::utimensat(AT_FDCWD, P(i % 2 ? "flood/x" : "flood/y").c_str(), nullptr, 0), 0);
  }
  // Everything from here to the release is made behind a full queue, so it has to be found by
  // walking the directories, not from its own events.
  fs::create_directories(P("flood/sub"));
  Write(P("flood/sub/after"), "x");
  fs::create_directories(P("late/target"));
  Write(P("late/target/f"), "x");
  fs::create_directory_symlink(P("late/target"), awaited);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();

  ASSERT_TRUE(rec_.WaitFor(awaited, FileEventKind::kCreated, true)) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitFor(awaited + "/f", FileEventKind::kCreated, false)) << rec_.Dump();
  ASSERT_TRUE(rec_.WaitFor(P("flood/sub/after"), FileEventKind::kCreated, false));
  // The subdirectory that came during the loss is watched from then on.
  Write(P("flood/sub/later"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("flood/sub/later"), FileEventKind::kCreated, false));
  // The loss is also told through on_error, although the files were found.
  const auto errors = rec_.errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front(), "file watcher: event queue overflow, events were lost");
}

TEST_F(FileWatcherTest, AddRejectsWhatIsNotADirectory) {
  auto w = FileWatcher::Create({.on_event = [](const FileEvent&) {}});
  ASSERT_TRUE(w.has_value());
  Write(P("file"), "x");
  struct Case {
    std::string path;
    std::string want;
  };
  // The two failures differ in their reason: the path is absent, or it is there as a plain file.
  for (const Case& c : std::vector<Case>{
           {P("missing"), "watch " + P("missing") + ": No such file or directory"},
           {P("file"), "watch " + P("file") + ": Not a directory"},
       }) {
    auto st = (*w)->Add(c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Awaiting a path that is there and no directory fails the same way.
  auto st = (*w)->AddWhenCreated(P("file"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "watch " + P("file") + ": Not a directory");
  EXPECT_FALSE(FileWatcher::Create({}).has_value());  // no callback
}

TEST_F(FileWatcherTest, StopJoinsAndNoEventFollows) {
  StartWatcher(false, root_);
  EXPECT_FALSE(watcher_->Start().has_value());  // already started
  Write(P("before"), "x");
  ASSERT_TRUE(rec_.WaitFor(P("before"), FileEventKind::kCreated, false));
  watcher_->Stop();
  // Taken after Stop has returned, so it is final. The file made and removed next would otherwise
  // add to it.
  const size_t n = rec_.count();
  Write(P("after"), "x");
  fs::remove(P("after"));
  // Nothing can arrive any more: the thread has been joined.
  EXPECT_EQ(rec_.count(), n);
  EXPECT_FALSE(rec_.Saw(P("after"), FileEventKind::kCreated, false));
  watcher_->Stop();  // idempotent
  // A stopped watcher cannot be started again; Start works once.
  EXPECT_FALSE(watcher_->Start().has_value());
}

TEST_F(FileWatcherTest, StopWithoutStartAndWhileIdle) {
  auto w = FileWatcher::Create({.on_event = [](const FileEvent&) {}});
  ASSERT_TRUE(w.has_value());
  (*w)->Stop();
  // The first watcher was stopped without ever being started; this one is started but gets no
  // event before Stop.
  auto w2 = FileWatcher::Create({.on_event = [](const FileEvent&) {}});
  ASSERT_TRUE(w2.has_value());
  ASSERT_TRUE((*w2)->Add(root_).has_value());
  ASSERT_TRUE((*w2)->Start().has_value());
  (*w2)->Stop();  // wakes a thread blocked in poll with no events at all
}

}  // namespace
}  // namespace mavrel
