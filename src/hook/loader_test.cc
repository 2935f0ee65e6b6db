/*
 * Runs the hooks loader against real files in a temporary directory, with a real Dispatcher whose
 * specs are read back to see what each load did. The tests go from single loads and directory
 * order, through refused file kinds and the stamp that drives polling, to the watch task itself.
 * The watch task reloads only when the stamp advances, so manifests are written through one helper
 * that sets the modification time. Watch tests poll for what must happen and sleep a fixed time
 * for what must not. The dispatcher is declared before the loader, so the loader's task stops
 * while the dispatcher still exists.
 */
#include "src/hook/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/logging/logging.h"
#include "src/base/temp_dir.h"
#include "src/base/yaml_testing.h"

namespace mavrel::hook {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Writes `text` and moves the file's modification time `age_offset` seconds from now, so that
// each rewrite carries a strictly later stamp whatever the file system's time granularity.
void Write(const std::string& path, const std::string& text, int age_offset = 0) {
  // The temporary stream is flushed and closed at the end of this statement, so no later write can
  // disturb the time set below.
  std::ofstream(path, std::ios::trunc) << text;
  // Shared by all tests in the process: two calls in a row with offset 0 get now + 1 s and then
  // now + 2 s.
  static int bump = 0;
  const auto t = fs::file_time_type::clock::now() + std::chrono::seconds(age_offset + ++bump);
  fs::last_write_time(path, t);
}

// The event is pasted in unquoted, so it has to be text that YAML reads as a plain scalar.
std::string Manifest(const std::string& event) {
  return "hooks:\n  - event: " + event + "\n    handler:\n      type: command\n"
         "      command: \"true\"\n";
}

// Keeps the order in which Specs returns them, so ElementsAre checks order as well as content.
std::vector<std::string> Patterns(const Dispatcher& d) {
  std::vector<std::string> out;
  for (const HookSpec& s : d.Specs()) out.push_back(s.event_pattern);
  return out;
}

// Polls `cond` every 50 ms for up to 15 s.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 300; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A last look, for a condition that came true during the final sleep.
  return cond();
}

TEST(Loader, LoadsAFileAndKeepsSpecsOnFailure) {
  TempDir dir;
  const std::string path = dir.File("hooks.yaml");
  Write(path, Manifest("tool.pre_execute"));
  Dispatcher d;
  Loader loader(&d);
  // The blanks around the path are trimmed before it is used, and the trimmed form is what Path
  // returns.
  ASSERT_TRUE(loader.Load("  " + path + " "));
  EXPECT_EQ(loader.Path(), path);
  ASSERT_EQ(d.Specs().size(), 1u);
  EXPECT_EQ(d.Specs()[0].source, path);
  // The manifest names no scope; the parser sets this one itself.
  EXPECT_EQ(d.Specs()[0].scope, "global");

  struct Case {
    std::string name;
    std::string text;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"syntax", "hooks: [\n  - {event: x\n", "yaml"},
      {"top level list", "- a\n- b\n", "not a mapping"},
      {"missing event", "hooks:\n  - priority: 1\n", dir.File("bad.yaml") + ": missing event"},
      // Documents whose walk would never end or never fit in memory.
      {"list that holds itself", "hooks: &h [*h]\n",
       "parse " + dir.File("bad.yaml") + ": yaml: alias cycle at line 1, column 8"},
      {"entry that holds itself", "hooks:\n  - &e {event: x, match: {m: *e}}\n",
       "yaml: alias cycle at line 2, column 5"},
      {"cycle outside hooks", "other: &o {k: *o}\n" + Manifest("x"), "yaml: alias cycle"},
      {"deep through aliases", yaml::testing::AliasChainDoc("hooks", 600), "yaml: expands to more than"},
      {"deeper than the parser goes", yaml::testing::NestedDoc("hooks", 600), "yaml: yaml-cpp"},
      {"alias bomb", yaml::testing::AliasBombDoc("hooks"), "yaml: expands to more than"},
      {"text bomb", yaml::testing::TextBombDoc("hooks"), "yaml: expands to more than"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same bad file, whose name the expected messages contain. The good
    // manifest is a separate file, so Path must go on naming it after each failure.
    const std::string bad = dir.File("bad.yaml");
    Write(bad, c.text);
    Status st = loader.Load(bad);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr(c.error_part)) << c.name;
    EXPECT_THAT(Patterns(d), ElementsAre("tool.pre_execute")) << c.name;
    EXPECT_EQ(loader.Path(), path) << c.name;
  }
  EXPECT_TRUE(loader.Load("   "));  // a blank path does nothing
  EXPECT_THAT(Patterns(d), ElementsAre("tool.pre_execute"));
  // Without a dispatcher Load returns OK before it reads anything.
  Loader no_dispatcher(nullptr);
  EXPECT_TRUE(no_dispatcher.Load(path));
}

TEST(Loader, DirectoryReadsYamlFilesInPathOrder) {
  TempDir dir;
  // Written out of order, so the expected order can come only from sorting the paths.
  Write(dir.File("b.yaml"), Manifest("from.b"));
  Write(dir.File("a.yml"), Manifest("from.a"));
  // Left out because the suffix match is case-sensitive.
  Write(dir.File("c.YAML"), Manifest("from.c"));
  Write(dir.File("notes.txt"), Manifest("from.txt"));
  // The name has a manifest suffix, but the entry is a directory, so it is skipped and the file
  // inside it is not reached.
  fs::create_directory(dir.File("d.yaml"));
  Write(dir.File("d.yaml/inner.yaml"), Manifest("from.inner"));
  Dispatcher d;
  Loader loader(&d);
  ASSERT_TRUE(loader.Load(dir.path()));
  EXPECT_THAT(Patterns(d), ElementsAre("from.a", "from.b"));
  EXPECT_EQ(d.Specs()[0].source, dir.File("a.yml"));
}

// Only regular files of a sane size are read, whether named directly or found in a hooks
// directory: a FIFO or a device is refused at once instead of blocking or filling memory.
TEST(Loader, RefusesWhatIsNotAManifestFile) {
  TempDir dir;
  const std::string fifo = dir.File("hooks.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.File("big.yaml");
  // The padding alone is 4 << 20 = 4194304 bytes, the whole limit, so the manifest text in front
  // pushes the file over it. It sits in a YAML comment, which leaves size as the only reason to
  // refuse the file.
  Write(big, Manifest("big") + "# " + std::string(4 << 20, 'x') + "\n");
  fs::create_directory(dir.File("with_fifo"));
  // The suffix lets this FIFO past the directory's name filter, so the refusal comes from reading
  // it. One refused entry fails the whole directory.
  const std::string inner_fifo = dir.File("with_fifo/a.yaml");
  ASSERT_EQ(::mkfifo(inner_fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {fifo, "not a regular file: " + fifo},
           {"/dev/zero", "not a regular file: /dev/zero"},
           {dir.File("with_fifo"), "not a regular file: " + inner_fifo},
           {big, "read " + big + ": file too large: " + std::to_string(fs::file_size(big)) +
                     " bytes (max 4194304)"},
       }) {
    Result<std::vector<HookSpec>> specs = ReadHookSpecs(c.path);
    ASSERT_FALSE(specs) << c.path;
    // Compared in full: only the size error gets a "read <path>: " prefix, since the other refusal
    // already names the path.
    EXPECT_EQ(specs.error().message(), c.error);
  }
  // Unlike ReadHookSpecs, this function does not list a directory but treats it as one more thing
  // that is not a regular file.
  Result<std::vector<HookSpec>> of_dir = ReadHookSpecsFromFile(dir.path());
  ASSERT_FALSE(of_dir);
  EXPECT_EQ(of_dir.error().message(), "not a regular file: " + dir.path());

  // A missing file counts as a manifest with no hooks, not as an error.
  Result<std::vector<HookSpec>> missing = ReadHookSpecsFromFile(dir.File("missing.yaml"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->empty());
  const std::string ok = dir.File("ok.yaml");
  Write(ok, Manifest("ok"));
  Result<std::vector<HookSpec>> fine = ReadHookSpecsFromFile(ok);
  ASSERT_TRUE(fine) << fine.error().message();
  ASSERT_EQ(fine->size(), 1u);
  EXPECT_EQ((*fine)[0].event_pattern, "ok");
}

TEST(Loader, StampOfADirectoryIgnoresItsOwnTime) {
  TempDir dir;
  auto empty = LatestHookStamp(dir.path());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::chrono::system_clock::time_point::min());
  // Both entries are dated well before the directory itself, so counting the directory's own time
  // would change the result. The removed entry is the older one, about 2000 s back against 1000 s,
  // so the maximum must stay the same.
  Write(dir.File("a.yaml"), Manifest("x"), -1000);
  Write(dir.File("gone.yaml"), Manifest("y"), -2000);
  auto before = LatestHookStamp(dir.path());
  ASSERT_TRUE(before);
  fs::remove(dir.File("gone.yaml"));  // changes the directory's time, not an entry's
  auto after = LatestHookStamp(dir.path());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  // A missing path is an error here, although ReadHookSpecs accepts it; the watch loop skips such
  // a tick.
  EXPECT_FALSE(LatestHookStamp(dir.File("missing")));
}

TEST(Loader, WatchReloadsAChangedManifest) {
  TempDir dir;
  const std::string path = dir.File("hooks.yaml");
  Write(path, Manifest("first"));
  Dispatcher d;
  Loader loader(&d);
  ASSERT_TRUE(loader.Load(path));
  auto [ctx, cancel] = WithCancel(Context::Background());
  loader.Watch(ctx, std::chrono::nanoseconds(0));  // the default 2 s interval
  // Whether this lands before or after the first tick, the specs end as "second", because its
  // stamp is later than the first version's.
  Write(path, Manifest("second"));
  EXPECT_TRUE(Eventually([&] { return Patterns(d) == std::vector<std::string>{"second"}; }));
  cancel();
}

TEST(Loader, WatchReloadsOnceAtStartThenOnlyOnChange) {
  TempDir dir;
  const std::string path = dir.File("hooks.yaml");
  Write(path, Manifest("first"));
  Dispatcher d;
  Loader loader(&d);
  ASSERT_TRUE(loader.Load(path));
  // Emptied behind the loader's back, so that seeing "first" again proves a reload took place.
  d.ReplaceGlobalSpecs({});
  loader.Watch(Context::Background(), std::chrono::milliseconds(100));
  // The remembered stamp starts at zero: the first tick reloads.
  EXPECT_TRUE(Eventually([&] { return Patterns(d) == std::vector<std::string>{"first"}; }));
  d.ReplaceGlobalSpecs({});
  // Long enough for several 100 ms ticks, each of which finds the stamp it already loaded.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(d.Specs().empty());  // no change, no reload
  Write(path, Manifest("second"));
  EXPECT_TRUE(Eventually([&] { return Patterns(d) == std::vector<std::string>{"second"}; }));
}

TEST(Loader, FailedReloadKeepsSpecsLogsOnceAndRetries) {
  // Declared ahead of the loader so that they outlive its watch task. The mutex is needed because
  // records can arrive while the test thread reads them.
  std::mutex mu;
  std::vector<std::string> records;
  logging::TEST_SetSink([&](std::string_view r) {
    std::lock_guard lock(mu);
    if (r.find("hook.loader.reload_failed") != std::string_view::npos) records.emplace_back(r);
  });
  TempDir dir;
  const std::string path = dir.File("hooks.yaml");
  Write(path, Manifest("good"));
  Dispatcher d;
  Loader loader(&d);
  ASSERT_TRUE(loader.Load(path));
  loader.Watch(Context::Background(), std::chrono::milliseconds(100));
  // An entry with no event fails to parse on each tick, and the stamp stays the same between
  // ticks.
  Write(path, "hooks:\n  - priority: 1\n");
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !records.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several more failing ticks
  {
    std::lock_guard lock(mu);
    // The failed stamp is remembered once reported, so the retries that follow stay silent.
    EXPECT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0], HasSubstr("missing event"));
  }
  EXPECT_THAT(Patterns(d), ElementsAre("good"));
  Write(path, Manifest("fixed"));
  EXPECT_TRUE(Eventually([&] { return Patterns(d) == std::vector<std::string>{"fixed"}; }));
  logging::TEST_SetSink(nullptr);
}

TEST(Loader, MissingPathEmptiesSpecsAndIsPickedUpLater) {
  TempDir dir;
  const std::string path = dir.File("later.yaml");
  Dispatcher d;
  // Seeds a spec, so that an empty list after Load shows a replacement and not just an untouched
  // dispatcher.
  d.ReplaceGlobalSpecs({HookSpec{.id = "old", .event_pattern = "old"}});
  Loader loader(&d);
  // Succeeds with no specs and remembers the path, which is what gives Watch something to poll.
  ASSERT_TRUE(loader.Load(path));
  EXPECT_TRUE(d.Specs().empty());
  loader.Watch(Context::Background(), std::chrono::milliseconds(100));
  // Until now each stamp lookup failed and the tick was skipped; the first real stamp is later
  // than the zero time and triggers the load.
  Write(path, Manifest("created"));
  EXPECT_TRUE(Eventually([&] { return Patterns(d) == std::vector<std::string>{"created"}; }));
}

TEST(Loader, NoWatchWithoutASuccessfulLoad) {
  TempDir dir;
  const std::string path = dir.File("hooks.yaml");
  Write(path, "hooks: [\n");
  Dispatcher d;
  Loader loader(&d);
  ASSERT_FALSE(loader.Load(path));
  // The failed Load left the remembered path empty, so this returns without starting a task.
  loader.Watch(Context::Background(), std::chrono::milliseconds(50));
  Write(path, Manifest("fixed"));
  // Eight intervals of 50 ms: a running task would have loaded the corrected file by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(d.Specs().empty());
}

}  // namespace
}  // namespace mavrel::hook
