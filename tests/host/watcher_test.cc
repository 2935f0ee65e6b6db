// The plug-in directory watcher over real directories: a burst of qualifying changes gives one
// rescan that registers and starts a new plug-in process; other files give none; a mode change
// of a manifest gives one; a pending rescan dies with the watcher.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/db/testing.h"
#include "src/plugins/manager.h"
#include "tests/host/bus_fixture.h"

namespace mavrel::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testhost::BusFixture;

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("watcher-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "alpha");
    std::ofstream(root_ / "alpha/manifest.json") << R"({"id":"alpha"})";
    database_ = db::testing::OpenTemp(db::Engine::kSQLite);
    server_ = pluginbus::Server::New();
    // A quiet time far longer than a burst takes, so that the burst is one whatever the load.
    manager_ = Manager::New({.database = database_.get(), .bus = server_.get(),
                             .watcher_debounce = std::chrono::milliseconds(1500)});
    ASSERT_TRUE(manager_->ScanAndRegister({root_.string()}));
  }
  void TearDown() override {
    ASSERT_TRUE(manager_->Shutdown(Context::Background()));
    EXPECT_FALSE(manager_->Watcher().running);
    manager_.reset();
    server_.reset();
    fs::remove_all(root_);
  }
  uint64_t Rescans() const { return manager_->Watcher().rescans; }
  uint64_t Events() const { return manager_->Watcher().qualifying_events; }

  fs::path root_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<pluginbus::Server> server_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(WatcherTest, BurstGivesOneRescanThatStartsANewPlugIn) {
  ASSERT_TRUE(manager_->StartWatcher(Context::Background(),
                                     {root_.string(), " ", (root_ / "missing").string(),
                                      root_.string() + "/"}));
  // A second start changes nothing.
  ASSERT_TRUE(manager_->StartWatcher(Context::Background(), {}));
  EXPECT_TRUE(manager_->Watcher().running);

  // A write to another file qualifies for nothing; the mode change of a manifest does, and the
  // events arrive in order, so once it is counted the other one was passed over.
  std::ofstream(root_ / "alpha/notes.txt") << "x";
  ASSERT_EQ(::chmod((root_ / "alpha/manifest.json").c_str(), 0600), 0);
  ASSERT_TRUE(BusFixture::WaitFor([&] { return Rescans() == 1; }));
  EXPECT_EQ(Events(), 1u);

  // Ten qualifying events in one burst: a new plug-in directory and its manifest, and mode
  // changes of the old one.
  const uint64_t before = Events();
  fs::create_directories(root_ / "beta");
  json beta = {{"id", "beta"},
               {"trust", "builtin"},
               {"command", {"python3", testplugins::BusPeerScript(), "normal"}}};
  std::ofstream(root_ / "beta/manifest.json") << beta.dump();
  for (int i = 0; Events() < before + 10 && i < 20; ++i) {
    ASSERT_EQ(::chmod((root_ / "alpha/manifest.json").c_str(), (i % 2) ? 0600 : 0644), 0);
    BusFixture::WaitFor([&] { return Events() > before + static_cast<uint64_t>(i); });
  }
  ASSERT_GE(Events(), before + 10);
  // The first rescan may still be scanning when "beta" appears and start it itself; the burst
  // still gives exactly one rescan of its own.
  ASSERT_TRUE(BusFixture::WaitFor([&] {
    auto st = manager_->State(Context::Background(), "beta");
    return st && st->status == "loaded" && manager_->supervisor()->Running("beta") && Rescans() >= 2;
  }));
  EXPECT_EQ(Rescans(), 2u);
  auto st = manager_->State(Context::Background(), "beta");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->enabled);
}

TEST_F(WatcherTest, PendingRescanIsCancelledByStop) {
  ASSERT_TRUE(manager_->StartWatcher(Context::Background(), {(root_ / "alpha/manifest.json").string()}));
  ASSERT_EQ(::chmod((root_ / "alpha/manifest.json").c_str(), 0600), 0);
  ASSERT_TRUE(BusFixture::WaitFor([&] { return Events() == 1; }));
  manager_->StopWatcher();
  EXPECT_FALSE(manager_->Watcher().running);
  EXPECT_EQ(Rescans(), 0u);
  manager_->StopWatcher();  // again: nothing
  // Started again, it watches again.
  ASSERT_TRUE(manager_->StartWatcher(Context::Background(), {root_.string()}));
  fs::remove(root_ / "alpha/manifest.json");
  ASSERT_TRUE(BusFixture::WaitFor([&] { return Rescans() == 1; }));
}

// A plug-in folder that is not there at the start (a fresh tree has no plugins/builtin) is
// watched from its creation on, whether it is made as a folder or as a link to one: a plug-in
// in it loads without a restart.
TEST_F(WatcherTest, FolderMadeAfterTheStartIsWatched) {
  struct Case {
    const char* id;
    bool as_link;
  };
  const std::vector<Case> cases = {{"gamma", false}, {"delta", true}};
  std::vector<std::string> dirs;
  for (const Case& c : cases) dirs.push_back((root_ / c.id / "builtin").string());
  ASSERT_TRUE(manager_->StartWatcher(Context::Background(), dirs));
  EXPECT_TRUE(manager_->Watcher().running);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const fs::path later = root_ / c.id / "builtin";
    const fs::path staged = root_ / "staged" / c.id / c.id;
    fs::create_directories(staged);
    json manifest = {{"id", c.id},
                     {"trust", "builtin"},
                     {"command", {"python3", testplugins::BusPeerScript(), "normal"}}};
    std::ofstream(staged / "manifest.json") << manifest.dump();
    fs::create_directories(later.parent_path());
    if (c.as_link) {
      fs::create_directory_symlink(staged.parent_path(), later);
    } else {
      fs::create_directories(later);
      fs::copy(staged, later / c.id, fs::copy_options::recursive);
    }
    ASSERT_TRUE(BusFixture::WaitFor([&] {
      auto st = manager_->State(Context::Background(), c.id);
      return st && st->status == "loaded" && manager_->supervisor()->Running(c.id);
    }));
  }
}

}  // namespace
}  // namespace mavrel::plugins
