/*
 * Runs the registry against real directories: each test writes SKILL.md files, most of them under
 * a temporary root, scans them and checks the records, paths, listing text or hook events that
 * result. Skill builds the file contents and EventLog collects what a dispatcher delivers, so a
 * test can compare the events of one rescan at a time. Most tests call ScanAndRegister themselves
 * and need no waiting; the watcher test depends on a background thread and polls through
 * Eventually.
 */
#include "src/skills/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/yaml_testing.h"
#include "src/hook/dispatcher.h"
#include "src/skills/test_util.h"

namespace mavrel::skills {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::mavrel::TempDir;
using testing::WriteFile;

// Builds a SKILL.md whose body names the skill. The values go into the YAML unquoted, and extra
// must end with a line break or the closing "---" would join its last line.
std::string Skill(std::string_view name, std::string_view description, std::string_view extra = "") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n" +
         std::string(extra) + "---\nBody of " + std::string(name) + "\n";
}

// Records the skill events a dispatcher delivers.
class EventLog {
 public:
  // The handler keeps this, so the log must outlive every event sent to the dispatcher. The tests
  // declare the registry after the log, so the registry is destroyed first.
  explicit EventLog(hook::Dispatcher* d) {
    d->On("skill.*", {}, [this](const Context&, const hook::Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      return hook::AllowDecision();
    });
  }
  std::vector<hook::Event> Take() {
    std::lock_guard lock(mu_);
    // Taking empties the log, so each call returns only the events since the one before.
    return std::exchange(events_, {});
  }
  static std::vector<std::string> Names(const std::vector<hook::Event>& events) {
    std::vector<std::string> out;
    // One event becomes "skill.added:a", with an empty name when the payload has none.
    for (const auto& e : events) out.push_back(e.name + ":" + e.payload.value("name", ""));
    return out;
  }

 private:
  // Needed because the watcher's rescans deliver events on another thread than the test's.
  std::mutex mu_;
  std::vector<hook::Event> events_;
};

TEST(RegistryTest, SourcesAndRanks) {
  TempDir root;
  const std::string builtin = root.path() + "/builtin";
  const std::string personal = root.path() + "/personal";
  WriteFile(builtin + "/dup/SKILL.md", Skill("dup", "from builtin"));
  WriteFile(personal + "/dup/SKILL.md", Skill("dup", "from personal"));
  WriteFile(builtin + "/only/SKILL.md", Skill("only", "b"));
  // Both orders of the directories must give the same winner, which shows that rank decides and
  // not the position in the list.
  for (const auto& dirs : {std::vector<std::string>{builtin, personal},
                           std::vector<std::string>{personal, builtin}}) {
    Registry reg(dirs);
    ASSERT_TRUE(reg.ScanAndRegister().has_value());
    ASSERT_NE(reg.Get("dup"), nullptr);
    EXPECT_EQ(reg.Get("dup")->description, "from personal");
    EXPECT_EQ(reg.Get("dup")->source, kSourcePersonal);
    EXPECT_EQ(reg.Get("only")->source, kSourceBuiltin);
  }

  // Equal ranks (external and project are both 4): the first found stays.
  const std::string ext = root.path() + "/a-external";
  const std::string proj = root.path() + "/b-project";
  WriteFile(ext + "/same/SKILL.md", Skill("same", "external one"));
  WriteFile(proj + "/same/SKILL.md", Skill("same", "project one"));
  Registry first_ext({ext, proj});
  (void)first_ext.ScanAndRegister();
  EXPECT_EQ(first_ext.Get("same")->description, "external one");
  // The same two directories in the other order give the other record, so on a tie the position
  // decides.
  Registry first_proj({proj, ext});
  (void)first_proj.ScanAndRegister();
  EXPECT_EQ(first_proj.Get("same")->description, "project one");
}

TEST(RegistryTest, SourceOfAScanDirectoryComesFromItsWholePath) {
  TempDir root;
  struct Case {
    std::string dir;
    const char* want;
  };
  // Several paths hold two of the words or differ in case, which pins both the order of the tests
  // and the lower-casing.
  const Case cases[] = {
      {"skills", kSourceExternal},
      {"my-project/skills", kSourceProject},
      {"external/personal", kSourceExternal},
      {"Self_Developed", kSourceSelfDeveloped},
      {"BuiltIn-personal", kSourceBuiltin},
      {"personal", kSourcePersonal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    // The temporary root is part of the path that is examined, so these cases rely on it
    // containing none of the source words.
    const std::string dir = root.path() + "/" + c.dir;
    // The file lies several levels down to show that its source comes from the scan directory and
    // not from its own place below it.
    WriteFile(dir + "/deep/er/s/SKILL.md", Skill("s", "d"));
    Registry reg({dir});
    (void)reg.ScanAndRegister();
    ASSERT_NE(reg.Get("s"), nullptr);
    EXPECT_EQ(reg.Get("s")->source, c.want);
    fs::remove_all(dir);
  }
}

TEST(RegistryTest, DefaultLayoutScanAndLookups) {
  TempDir root;
  const std::string skills = root.path() + "/skills";
  WriteFile(skills + "/pdf/SKILL.md", Skill("pdf", "PDF", "related_files: [guide.txt, REF.MD]\n"));
  WriteFile(skills + "/pdf/REF.MD", "r");
  WriteFile(skills + "/pdf/tools/run.sh", "s");
  WriteFile(skills + "/pdf/inner/SKILL.md", Skill("inner", "nested skill"));
  WriteFile(skills + "/external/web/SKILL.md", Skill("web", "Web"));
  WriteFile(skills + "/twice/SKILL.md", Skill("web", "second web"));
  // The unclosed bracket makes the frontmatter unreadable. The skill is still registered, under
  // the name of its directory.
  WriteFile(skills + "/broken/SKILL.md", "---\ndescription: [x\n---\nbroken body\n");
  // The file name is matched exactly, so this skill must not turn up in the list below.
  WriteFile(skills + "/notskill/skill.md", Skill("lower", "case differs"));

  Registry reg({skills});
  ASSERT_TRUE(reg.ScanAndRegister().has_value());
  std::vector<std::string> names;
  for (const auto& r : reg.ListAll()) {
    names.push_back(r->name);
    EXPECT_EQ(r->source, kSourceExternal);
  }
  // Six files would qualify by content, but "web" is defined twice and the lower-case file is
  // passed over, which leaves four names.
  EXPECT_THAT(names, ElementsAre("broken", "inner", "pdf", "web"));
  // Walk order: "external" comes before "twice".
  EXPECT_EQ(reg.Get("web")->description, "Web");
  EXPECT_EQ(reg.Get("broken")->status, kStatusError);
  // Look-ups distinguish case, although the choice of a source does not.
  EXPECT_EQ(reg.Get("Web"), nullptr);

  EXPECT_EQ(reg.SkillDir("pdf"), skills + "/pdf");
  EXPECT_EQ(reg.SkillDir("nope"), "");
  // No scan directory has "external" in its path here, so the name is joined to the first one.
  EXPECT_EQ(reg.ExternalDir(), skills + "/external");

  SkillResourceList res = reg.SkillResources("pdf");
  EXPECT_EQ(res.path, skills + "/pdf");
  // REF.MD is both a Markdown resource and a declared file and appears once. guide.txt was never
  // written to disk; it is listed because the frontmatter declares it.
  EXPECT_THAT(res.must_read, ElementsAre(skills + "/pdf/REF.MD", skills + "/pdf/guide.txt"));
  EXPECT_THAT(res.other, ElementsAre(skills + "/pdf/tools/run.sh"));
  SkillResourceList none = reg.SkillResources("nope");
  EXPECT_EQ(none.ToJSON().dump(), R"({"must_read":[],"other":[],"path":""})");
}

TEST(RegistryTest, HostileSkillFilesAreErrorsAndTheRestLoads) {
  TempDir root;
  const std::string skills = root.path() + "/skills";
  WriteFile(skills + "/pdf/SKILL.md", Skill("pdf", "PDF"));
  // Both anchors contain an alias to themselves, so expanding them would never end.
  WriteFile(skills + "/loop/SKILL.md", "---\nmetadata: &a {k: *a}\nhooks: &h [*h]\n---\nloop\n");
  WriteFile(skills + "/bomb/SKILL.md", "---\n" + yaml::testing::AliasBombDoc("metadata") + "---\n");
  WriteFile(skills + "/deep/SKILL.md", "---\n" + yaml::testing::AliasChainDoc("hooks", 1500) + "---\n");

  Registry reg({skills});
  ASSERT_TRUE(reg.ScanAndRegister().has_value());
  std::vector<std::string> names;
  for (const auto& r : reg.ListAll()) names.push_back(r->name + ":" + r->status);
  // Each bad file ends as a record with an error status under its directory's name, and pdf loads
  // as usual beside them.
  EXPECT_THAT(names, ElementsAre("bomb:error", "deep:error", "loop:error", "pdf:ok"));
  EXPECT_EQ(reg.Get("loop")->load_error, "frontmatter: yaml: alias cycle at line 2, column 11");
  // A rescan meets the same files the same way.
  ASSERT_TRUE(reg.ScanAndRegister().has_value());
  EXPECT_EQ(reg.Get("pdf")->status, kStatusOK);
}

TEST(RegistryTest, InstallStagingIsNeverASkillAndLeftoversGoAtStart) {
  TempDir root;
  const std::string skills = root.path() + "/skills";
  const std::string external = skills + "/external";
  WriteFile(external + "/pdf/SKILL.md", Skill("pdf", "installed"));
  // What an install cut short by the end of the process leaves: its copy and the copy of the
  // skill it was replacing. Both sort before the installed directory.
  WriteFile(external + "/.pdf.install-AbC123/SKILL.md", Skill("pdf", "half copied"));
  WriteFile(external + "/.pdf.install-XyZ789.old/SKILL.md", Skill("pdf", "replaced"));
  // Only that form, and only in the external directory, is passed over.
  WriteFile(external + "/.hidden/SKILL.md", Skill("hidden", "a hidden skill"));
  // Five characters follow "install-" here, where the names that are treated as staging have six.
  WriteFile(external + "/.pdf.install-short/SKILL.md", Skill("short", "not the staging form"));
  WriteFile(skills + "/.web.install-AbC123/SKILL.md", Skill("web", "outside external"));

  Registry reg({skills});
  ASSERT_TRUE(reg.ScanAndRegister().has_value());
  ASSERT_NE(reg.Get("pdf"), nullptr);
  // The copies share one source, so the first one walked would win the name. As '.' sorts before
  // 'p', a staging copy would be found ahead of this one if it took part in the scan.
  EXPECT_EQ(reg.Get("pdf")->description, "installed");
  EXPECT_EQ(reg.Get("pdf")->path, external + "/pdf/SKILL.md");
  EXPECT_NE(reg.Get("hidden"), nullptr);
  EXPECT_NE(reg.Get("short"), nullptr);
  EXPECT_NE(reg.Get("web"), nullptr);
  EXPECT_FALSE(fs::exists(external + "/.pdf.install-AbC123"));
  // The replaced copy is removed and not put back, because external/pdf is still there.
  EXPECT_FALSE(fs::exists(external + "/.pdf.install-XyZ789.old"));
  EXPECT_TRUE(fs::exists(external + "/.pdf.install-short"));
  EXPECT_TRUE(fs::exists(skills + "/.web.install-AbC123"));

  // A staging directory that appears later (an install running now) is passed over, not removed.
  WriteFile(external + "/.pdf.install-Now456/SKILL.md", Skill("pdf", "being copied"));
  ASSERT_TRUE(reg.ScanAndRegister().has_value());
  // The clean-up runs once per registry, so on this second scan only the skip during the walk
  // keeps "being copied" out of the table.
  EXPECT_EQ(reg.Get("pdf")->description, "installed");
  EXPECT_TRUE(fs::exists(external + "/.pdf.install-Now456"));
}

TEST(RegistryTest, ExternalDirChoice) {
  // The match ignores case, but the path comes back as it was given, and the first match wins over
  // the exact "c/external".
  EXPECT_EQ(Registry({"a", "b/External-skills", "c/external"}).ExternalDir(), "b/External-skills");
  // The trailing slash must not lead to a doubled one in the joined path.
  EXPECT_EQ(Registry({"skills/", "x"}).ExternalDir(), "skills/external");
  EXPECT_EQ(Registry({}).ExternalDir(), "skills/external");
}

TEST(RegistryTest, MissingScanDirectoryGivesAnEmptyTable) {
  Registry reg({"/nonexistent/skills-dir"});
  // A missing directory counts as one without skills, not as a failure, and the listing is then
  // the heading alone.
  EXPECT_TRUE(reg.ScanAndRegister().has_value());
  EXPECT_THAT(reg.ListAll(), IsEmpty());
  EXPECT_EQ(reg.ListingText(), "\n## 可用技能\n");
}

TEST(RegistryTest, ListingText) {
  TempDir root;
  WriteFile(root.path() + "/a/SKILL.md",
            Skill("alpha", "Alpha", "when_to_use: use it\ntrigger_keywords: [x, 关键]\n"));
  // Without a description the text starts with the space put before when_to_use, hence the two
  // spaces in the expected line.
  WriteFile(root.path() + "/b/SKILL.md", "---\nname: beta\nwhen_to_use: w\n---\n");
  // YAML turns the escaped \n into a real line break, which the listing replaces with a space. The
  // disable-model-invocation setting does not take the skill out of the listing.
  WriteFile(root.path() + "/c/SKILL.md",
            "---\nname: gamma\ndescription: \"line1\\nline2\"\ndisable-model-invocation: true\n---\n");
  // The frontmatter does not parse, so the name inside it is lost and the skill is listed as "d",
  // after its directory.
  WriteFile(root.path() + "/d/SKILL.md", "---\nname: delta\ndescription: [bad\n---\n");
  Registry reg({root.path()});
  (void)reg.ScanAndRegister();
  // The lines follow the byte order of the names: "d" sorts before "gamma".
  EXPECT_EQ(reg.ListingText(),
            "\n## 可用技能\n"
            "- /alpha: Alpha use it 关键词: x, 关键\n"
            "- /beta:  w\n"
            "- /d: \n"
            "- /gamma: line1 line2\n");
}

TEST(RegistryTest, ListingStopsAtTheFirstLineThatPassesTheCap) {
  // Heading 17 bytes; a line is 6 + name + description bytes.
  struct Case {
    size_t second_desc;
    bool second_listed;
  };
  // The first line takes 6 + 2 + 992 = 1000 bytes, which makes 1017 with the heading. A second
  // description of 511 bytes adds 519 and lands exactly on 1536; one byte more gives 1537 and the
  // line is dropped.
  for (const Case c : {Case{511, true}, Case{512, false}}) {
    SCOPED_TRACE(c.second_desc);
    TempDir root;
    WriteFile(root.path() + "/1/SKILL.md", Skill("s1", std::string(992, 'a')));
    WriteFile(root.path() + "/2/SKILL.md", Skill("s2", std::string(c.second_desc, 'b')));
    // This line has 6 + 2 + 1 = 9 bytes, so after the first one it would bring the text to only
    // 1026.
    WriteFile(root.path() + "/3/SKILL.md", Skill("s3", "c"));
    Registry reg({root.path()});
    (void)reg.ScanAndRegister();
    const std::string text = reg.ListingText();
    const std::string line1 = "- /s1: " + std::string(992, 'a') + "\n";
    const std::string line2 = "- /s2: " + std::string(c.second_desc, 'b') + "\n";
    if (c.second_listed) {
      EXPECT_EQ(text.size(), kListingCap);
      EXPECT_EQ(text, "\n## 可用技能\n" + line1 + line2);
    } else {
      // s3 would fit, but the listing ends at the first line that does not.
      EXPECT_EQ(text, "\n## 可用技能\n" + line1);
    }
  }
}

TEST(RegistryTest, RescansReportChangesAsHookEvents) {
  TempDir root;
  hook::Dispatcher dispatcher;
  EventLog log(&dispatcher);
  Registry reg({root.path()});
  reg.SetHooks(&dispatcher);
  std::atomic<int> reloads{0};
  std::string listing_seen;
  reg.SetOnReload([&] {
    // Written without a lock, as the callback runs on the test's own thread inside
    // ScanAndRegister.
    ++reloads;
    listing_seen = reg.ListingText();  // the callback may call back into the registry
  });

  WriteFile(root.path() + "/a/SKILL.md", Skill("a", "first"));
  // The version is a YAML number here, but the payload below must carry it as the string "1".
  WriteFile(root.path() + "/b/SKILL.md", "---\nname: b\nversion: 1\n---\n");
  WriteFile(root.path() + "/bad/SKILL.md", "---\nname: [x\n---\n");
  (void)reg.ScanAndRegister();
  std::vector<hook::Event> first = log.Take();
  EXPECT_THAT(EventLog::Names(first),
              UnorderedElementsAre("skill.added:a", "skill.added:b", "skill.added:bad"));
  for (const auto& e : first) {
    EXPECT_EQ(e.phase, hook::Phase::kAfter);
    // A skill that failed to load is announced too, but its event belongs to no chain.
    EXPECT_EQ(e.chain_id, e.payload["name"] == "bad" ? "" : "main");
    EXPECT_TRUE(e.trace_id.empty());
    if (e.payload["name"] == "b") {
      EXPECT_EQ(e.payload, (nlohmann::json{{"name", "b"},
                                           {"version", "1"},
                                           {"hash", reg.Get("b")->hash},
                                           {"path", root.path() + "/b/SKILL.md"}}));
    }
  }
  EXPECT_EQ(reloads.load(), 1);
  EXPECT_EQ(listing_seen, reg.ListingText());

  // Nothing changed: no events, but the callback still runs.
  (void)reg.ScanAndRegister();
  EXPECT_THAT(log.Take(), IsEmpty());
  EXPECT_EQ(reloads.load(), 2);

  // Content change, removal, and a move with the same content (reports nothing).
  WriteFile(root.path() + "/a/SKILL.md", Skill("a", "second"));
  fs::remove_all(root.path() + "/bad");
  // The content, and so the hash, stays the same, and a change of path alone is not reported.
  fs::rename(root.path() + "/b", root.path() + "/b-moved");
  (void)reg.ScanAndRegister();
  // The order is fixed: the skills of the new table come first, in name order, and the removals
  // follow.
  EXPECT_THAT(EventLog::Names(log.Take()),
              ElementsAre("skill.changed:a", "skill.reload:a", "skill.removed:bad"));
  EXPECT_EQ(reg.Get("a")->description, "second");
  // The table follows the move even though no event told of it.
  EXPECT_EQ(reg.Get("b")->path, root.path() + "/b-moved/SKILL.md");
}

TEST(RegistryTest, ReadersDuringRescansNeverSeeAHalfTable) {
  TempDir root;
  for (int i = 0; i < 20; ++i) {
    WriteFile(root.path() + "/s" + std::to_string(i) + "/SKILL.md",
              Skill("s" + std::to_string(i), "d"));
  }
  Registry reg({root.path()});
  (void)reg.ScanAndRegister();
  std::atomic<bool> done{false};
  std::atomic<int> short_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Each rescan finds the same 20 files, so any other count would mean that a reader saw a
      // table being cleared or filled.
      if (reg.ListAll().size() != 20) ++short_reads;
    }
  });
  for (int i = 0; i < 20; ++i) (void)reg.ScanAndRegister();
  done = true;
  reader.join();
  EXPECT_EQ(short_reads.load(), 0);
}

// Polls `cond` every 20 ms for at most 15 s.
template <typename F>
bool Eventually(F cond) {
  for (int i = 0; i < 750; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The condition gets one last try after the final sleep, so a change during that sleep still
  // counts.
  return cond();
}

TEST(RegistryTest, WatcherRescansAfterChanges) {
  TempDir root;
  const std::string skills = root.path() + "/skills";
  WriteFile(skills + "/w/SKILL.md", Skill("w", "v1"));
  hook::Dispatcher dispatcher;
  EventLog log(&dispatcher);
  Registry reg({skills});
  reg.SetHooks(&dispatcher);
  std::atomic<int> reloads{0};
  reg.SetOnReload([&] { ++reloads; });
  (void)reg.ScanAndRegister();
  EXPECT_THAT(EventLog::Names(log.Take()), ElementsAre("skill.added:w"));
  ASSERT_TRUE(reg.StartWatcher().has_value());

  // Editing a SKILL.md in place reports one change and one reload event. A slow machine
  // can spread the write's file events past the debounce and rescan twice; the second
  // rescan finds nothing new and reports nothing.
  WriteFile(skills + "/w/SKILL.md", Skill("w", "v2"));
  // The scan made above already counted one reload, so the second can only come from the watcher.
  ASSERT_TRUE(Eventually([&] { return reloads.load() >= 2; }));
  EXPECT_EQ(reg.Get("w")->description, "v2");
  // The callback runs after the events of its rescan, so by the time the second reload is counted
  // both events are in the log.
  EXPECT_THAT(EventLog::Names(log.Take()), ElementsAre("skill.changed:w", "skill.reload:w"));

  // A new directory starts a rescan and is watched from then on.
  const int before_dir = reloads.load();
  // Creating a directory must be enough to start a rescan, although its name is not SKILL.md and
  // it holds no skill yet.
  fs::create_directories(skills + "/fresh");
  ASSERT_TRUE(Eventually([&] { return reloads.load() > before_dir; }));
  // Written only after that rescan, so the file is found only if the new directory is being
  // watched.
  WriteFile(skills + "/fresh/SKILL.md", Skill("fresh", "new"));
  // The table is swapped before the events go out, so wait for the event itself.
  std::vector<std::string> seen;
  ASSERT_TRUE(Eventually([&] {
    // Take empties the log on every poll, so the names are gathered in seen; otherwise an event
    // fetched in one round would be gone in the next.
    for (std::string& n : EventLog::Names(log.Take())) seen.push_back(std::move(n));
    return std::find(seen.begin(), seen.end(), "skill.added:fresh") != seen.end();
  }));
  EXPECT_NE(reg.Get("fresh"), nullptr);

  reg.Stop();
  reg.Stop();  // idempotent
}

TEST(RegistryTest, WatcherOnAMissingDirectoryStillStarts) {
  Registry reg({"/nonexistent/skills-dir"});
  // A directory that cannot be watched is passed over, and the watcher starts without it.
  EXPECT_TRUE(reg.StartWatcher().has_value());
  reg.Stop();
}

}  // namespace
}  // namespace mavrel::skills
