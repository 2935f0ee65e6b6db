/*
 * Tests installing and deleting skills through a Registry on real temporary directories, with zip
 * archives built in memory, and then the name and path helpers on their own. The fixture points
 * TMPDIR at a directory of its own and checks at the end of a test that it is empty again, so a
 * leaked extraction fails the test. Some tests replace the copy step to fail or to look at the
 * registry midway, and others use a hook dispatcher to record the events a rescan sends.
 */
#include <algorithm>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/hook/dispatcher.h"
#include "src/skills/install_internal.h"
#include "src/skills/registry.h"
#include "src/skills/test_util.h"

namespace mavrel::skills {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ReadFile;
using ::mavrel::TempDir;
using testing::WriteFile;
using testing::Dir;
using testing::Entry;
using testing::Link;
using testing::MakeZip;
using testing::PatchSize;

// `extra` goes inside the front matter, so it has to be whole lines that end in a newline, like
// "version: '2'\n".
std::string SkillMD(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: d\n" + extra + "---\nBody\n";
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Gives each test a registry over `skills_`, whose `external_` subdirectory receives the installs.
// Since TMPDIR belongs to the whole process, SetUp changes it and TearDown must put it back.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keep the installer's temporary directories where the test can see them.
    const char* old = ::getenv("TMPDIR");
    // Stays without a value when TMPDIR wasn't set, so TearDown knows to unset it rather than set
    // it to an empty text.
    if (old != nullptr) old_tmpdir_ = old;
    // temp_directory_path gives an error when TMPDIR names no directory, and the installer would
    // then use /tmp, where TearDown doesn't look.
    fs::create_directories(tmp_.path());
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    skills_ = root_.path() + "/skills";
    external_ = skills_ + "/external";
    MakeRegistry({});
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << "an install left its temporary directory";
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // Replaces the registry but not the files, so a test can install with one set of options and
  // reinstall with another.
  void MakeRegistry(RegistryOptions options) {
    reg_ = std::make_unique<Registry>(std::vector<std::string>{skills_}, std::move(options));
    reg_->SetHooks(&dispatcher_);
  }

  std::string Abs(const std::string& p) { return fs::absolute(p).lexically_normal().string(); }

  TempDir root_;
  TempDir tmp_;
  std::optional<std::string> old_tmpdir_;
  std::string skills_, external_;
  // Declared before `reg_`, which is given a pointer to it, so the registry is destroyed first.
  hook::Dispatcher dispatcher_;
  std::unique_ptr<Registry> reg_;
};

TEST_F(InstallTest, InstallsOnlyTheSkillDirectoryWithSafeModes) {
  // The skill sits two levels down beside an unrelated directory, and one path has a ".." that
  // stays inside the archive: "pkg/pdf/sub/../notes.txt" must come out as "notes.txt" next to
  // SKILL.md.
  std::string zip = MakeZip({
      Dir("pkg/"),
      Dir("pkg/pdf/"),
      {"pkg/pdf/SKILL.md", SkillMD("pdf")},
      {"pkg/pdf/scripts/run.sh", "#!/bin/sh\necho hi\n", 0100775},
      {"pkg/pdf/ref.md", "secret-ish", 0100600},
      {"pkg/pdf/sub/../notes.txt", "n", 0104777},
      {"pkg/other/junk.txt", "junk"},
  });
  Result<std::string> path = reg_->InstallZip("  pdf  ", zip);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, Abs(external_ + "/pdf"));
  EXPECT_EQ(ReadFile(*path + "/SKILL.md"), SkillMD("pdf"));
  EXPECT_EQ(ReadFile(*path + "/scripts/run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(ModeOf(*path + "/scripts/run.sh"), 0755u);
  EXPECT_EQ(ModeOf(*path + "/ref.md"), 0644u);
  EXPECT_EQ(ModeOf(*path + "/notes.txt"), 0755u);  // setuid and group/other write dropped
  // The installed directory began as a mkdtemp directory of mode 0700, so this shows that its mode
  // was widened.
  EXPECT_EQ(ModeOf(*path), 0755u);
  EXPECT_EQ(ModeOf(*path + "/scripts"), 0755u);
  EXPECT_FALSE(fs::exists(external_ + "/junk.txt"));
  EXPECT_FALSE(fs::exists(external_ + "/other"));
  // No staging directory is left beside the skill.
  std::vector<std::string> names;
  // The iterator also yields names that begin with a dot, so a forgotten staging directory would
  // appear here.
  for (const auto& e : fs::directory_iterator(external_)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("pdf"));

  auto rec = reg_->Get("pdf");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->source, kSourceExternal);
  EXPECT_EQ(rec->path, external_ + "/pdf/SKILL.md");
}

TEST_F(InstallTest, ReinstallReplacesTheWholeDirectory) {
  ASSERT_TRUE(reg_->InstallZip("pdf", MakeZip({{"pdf/SKILL.md", SkillMD("pdf")},
                                               {"pdf/old.txt", "old"}}))
                  .has_value());
  std::vector<std::string> events;
  // Subscribed after the first install, so the list holds the events of the reinstall alone.
  dispatcher_.On("skill.*", {}, [&](const Context&, const hook::Event& e) {
    events.push_back(e.name);
    return hook::AllowDecision();
  });
  Result<std::string> path =
      reg_->InstallZip("pdf", MakeZip({{"pdf/SKILL.md", SkillMD("pdf", "version: '2'\n")},
                                       {"pdf/new.txt", "new"}}));
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_FALSE(fs::exists(*path + "/old.txt"));
  EXPECT_EQ(ReadFile(*path + "/new.txt"), "new");
  EXPECT_EQ(reg_->Get("pdf")->version, "2");
  // One change and one reload: the swap isn't seen as a removal followed by an addition.
  EXPECT_THAT(events, ElementsAre("skill.changed", "skill.reload"));
}

// A synchronous skill hook that installs or deletes a skill on the installing thread itself.
TEST_F(InstallTest, AHookThatInstallsOrDeletesASkillRunsToItsEnd) {
  std::vector<std::string> events;
  dispatcher_.On("skill.*", {}, [&](const Context&, const hook::Event& e) {
    events.push_back(e.name + ":" + e.payload.value("name", ""));
    // Handlers run inside the rescan of the install that raised the event, so the calls nest:
    // installing "first" installs "second", whose event deletes "first". Each nested call takes
    // install_mu_ itself and relies on the outer one having let go of it.
    if (e.name == "skill.added" && e.payload.value("name", "") == "first") {
      EXPECT_TRUE(reg_->InstallZip("second", MakeZip({{"second/SKILL.md", SkillMD("second")}})));
    }
    if (e.name == "skill.added" && e.payload.value("name", "") == "second") {
      EXPECT_TRUE(reg_->DeleteExternal("first"));
    }
    return hook::AllowDecision();
  });
  ASSERT_TRUE(reg_->InstallZip("first", MakeZip({{"first/SKILL.md", SkillMD("first")}})));
  // The outer install succeeded, yet its skill is gone by the time it returns, because the nested
  // deletion ran to its end.
  EXPECT_EQ(reg_->Get("first"), nullptr);
  EXPECT_NE(reg_->Get("second"), nullptr);
  EXPECT_THAT(events, ::testing::Contains("skill.removed:first"));
}

TEST_F(InstallTest, FailedReinstallLeavesTheOldSkillWhole) {
  ASSERT_TRUE(reg_->InstallZip("pdf", MakeZip({{"pdf/SKILL.md", SkillMD("pdf")},
                                               {"pdf/old.txt", "old"}}))
                  .has_value());
  MakeRegistry({.copy_skill_dir = [](const std::string& from, const std::string& to) -> Status {
    // Copy part of the tree, then fail, as a full disk would.
    MAVREL_RETURN_IF_ERROR(internal::CopySkillDir(from, to));
    // The staging copy is complete here, but the installer must go by the returned status and not
    // swap it in.
    return Fail("write: no space left on device");
  }});
  Result<std::string> path =
      reg_->InstallZip("pdf", MakeZip({{"pdf/SKILL.md", SkillMD("pdf", "version: '2'\n")}}));
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "write: no space left on device");
  EXPECT_EQ(ReadFile(external_ + "/pdf/old.txt"), "old");
  EXPECT_EQ(ReadFile(external_ + "/pdf/SKILL.md"), SkillMD("pdf"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(external_)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("pdf"));
}

TEST_F(InstallTest, ScanDuringAStagedReinstallKeepsTheInstalledSkill) {
  ASSERT_TRUE(reg_->InstallZip("pdf", MakeZip({{"pdf/SKILL.md", SkillMD("pdf")},
                                               {"pdf/old.txt", "old"}}))
                  .has_value());
  std::shared_ptr<const SkillRecord> seen;
  MakeRegistry({.copy_skill_dir = [&](const std::string& from, const std::string& to) -> Status {
    // The new SKILL.md is in the staging copy, the rest is not yet: a rescan now (a file
    // event, another install) must not register the half copy.
    WriteFile(to + "/SKILL.md", ReadFile(from + "/SKILL.md"));
    // This runs on the thread that holds install_mu_, so the scan must not wait for that lock.
    EXPECT_TRUE(reg_->ScanAndRegister().has_value());
    seen = reg_->Get("pdf");
    return internal::CopySkillDir(from, to);
  }});
  Result<std::string> path = reg_->InstallZip(
      "pdf", MakeZip({{"pdf/SKILL.md", SkillMD("pdf", "version: '2'\n")}, {"pdf/new.txt", "new"}}));
  ASSERT_TRUE(path.has_value()) << path.error().message();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->path, external_ + "/pdf/SKILL.md");
  // The first archive gave no version and the staged one says '2', so an empty version shows that
  // the record came from the installed copy.
  EXPECT_EQ(seen->version, "");
  EXPECT_EQ(reg_->Get("pdf")->version, "2");
  EXPECT_EQ(reg_->Get("pdf")->path, external_ + "/pdf/SKILL.md");
  EXPECT_EQ(ReadFile(*path + "/new.txt"), "new");
}

// A run that died between the two renames of a reinstall: the replaced copy is the skill again
// at the next scan, the new copy is dropped.
TEST_F(InstallTest, AReinstallCutBetweenItsRenamesKeepsTheSkill) {
  // Laid out by hand under the names InstallZip would use: the replaced copy and the new copy of
  // "pdf" both exist, but no "pdf" directory does, as after the first rename.
  WriteFile(external_ + "/.pdf.install-AbC123.old/SKILL.md", SkillMD("pdf"));
  WriteFile(external_ + "/.pdf.install-AbC123.old/old.txt", "old");
  WriteFile(external_ + "/.pdf.install-AbC123/SKILL.md", SkillMD("pdf", "version: '2'\n"));
  // A replaced copy whose skill is in place is a leftover like the others.
  WriteFile(external_ + "/doc/SKILL.md", SkillMD("doc"));
  WriteFile(external_ + "/.doc.install-XyZ789.old/SKILL.md", SkillMD("doc", "version: '0'\n"));
  ASSERT_TRUE(reg_->ScanAndRegister().has_value());
  ASSERT_NE(reg_->Get("pdf"), nullptr);
  EXPECT_EQ(reg_->Get("pdf")->path, external_ + "/pdf/SKILL.md");
  EXPECT_EQ(reg_->Get("pdf")->version, "");
  EXPECT_EQ(ReadFile(external_ + "/pdf/old.txt"), "old");
  // "doc" was in place, so its ".old" copy with version '0' must not be brought back over it.
  EXPECT_EQ(reg_->Get("doc")->version, "");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(external_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_THAT(left, ElementsAre("doc", "pdf"));
}

// Runs InstallZip on input it must refuse and checks the sentinel, the message and that the
// external directory wasn't even created. The cases share one registry, so that last check depends
// on the cases before having installed nothing.
TEST_F(InstallTest, Refusals) {
  struct Case {
    const char* name;
    std::string requested;
    std::string archive;
    const Error* sentinel;
    std::string message;  // whole text, or a prefix when `prefix`
    bool prefix = false;
  };
  std::string too_big_declared = MakeZip({{"pdf/SKILL.md", SkillMD("pdf")}, {"pdf/big.bin", "x"}});
  // Changes the declared size and not the data: one real byte is declared as 134217729 bytes, so
  // the refusal rests on the declared size.
  PatchSize(too_big_declared, "pdf/big.bin", (128u << 20) + 1);
  // The first entry really holds 70 MiB; the second declares as much and is refused unread.
  std::string total_too_big = MakeZip({{"pdf/SKILL.md", SkillMD("pdf")},
                                       {"pdf/a.bin", std::string(70u << 20, '\0'), 0100644, true},
                                       {"pdf/b.bin", "b"}});
  // 70 MiB stays under the limit for one file, but 70 + 70 = 140 MiB in total doesn't, so this
  // case needs the running total and not just the check of a single size.
  PatchSize(total_too_big, "pdf/b.bin", 70u << 20);
  std::string longer = MakeZip({{"pdf/SKILL.md", SkillMD("pdf")}, {"pdf/x.txt", "0123456789"}});
  // Ten bytes declared as four here, four declared as ten below. Just the message prefix is
  // compared for both, as either libzip or the installer's own size comparison may notice the
  // mismatch first.
  PatchSize(longer, "pdf/x.txt", 4);
  std::string shorter = MakeZip({{"pdf/SKILL.md", SkillMD("pdf")}, {"pdf/x.txt", "0123"}});
  PatchSize(shorter, "pdf/x.txt", 10);

  // A SKILL.md at the top of the archive without a declared name takes the name of its directory,
  // the installer's "extract", and so fails the name comparison. Bad requested names are paired
  // with a well-formed archive, and the refusal comes before it is opened.
  const Case cases[] = {
      {"empty archive", "pdf", "", &kInvalidSkillArchive,
       "invalid skill archive: archive size exceeds limit"},
      {"archive one byte too large", "pdf", std::string(kMaxArchiveBytes + 1, 'x'),
       &kInvalidSkillArchive, "invalid skill archive: archive size exceeds limit"},
      {"not a zip", "pdf", "this is not a zip file", &kInvalidSkillArchive,
       "invalid skill archive: ", true},
      {"no SKILL.md", "pdf", MakeZip({{"pdf/README.md", "r"}, {"pdf/skill.md", "lower case"}}),
       &kInvalidSkillArchive, "invalid skill archive: SKILL.md not found"},
      {"bad front matter", "pdf", MakeZip({{"pdf/SKILL.md", "---\nname: [x\n---\n"}}),
       &kInvalidSkillArchive, "invalid skill archive: frontmatter: ", true},
      {"declared name differs", "pdf", MakeZip({{"pdf/SKILL.md", SkillMD("other \"one\"")}}),
       &kInvalidSkillName, "invalid skill name: archive declares skill \"other \\\"one\\\"\""},
      {"top-level SKILL.md without a name", "pdf", MakeZip({{"SKILL.md", "no front matter"}}),
       &kInvalidSkillName, "invalid skill name: archive declares skill \"extract\""},
      {"symlink entry", "pdf",
       MakeZip({{"pdf/SKILL.md", SkillMD("pdf")}, Link("pdf/passwd", "/etc/passwd")}),
       &kInvalidSkillArchive, "invalid skill archive: symlink entry"},
      {"parent path", "pdf", MakeZip({{"pdf/SKILL.md", SkillMD("pdf")}, {"../evil.txt", "e"}}),
       &kInvalidSkillArchive, "invalid skill archive: unsafe path"},
      {"climbing path", "pdf",
       MakeZip({{"pdf/SKILL.md", SkillMD("pdf")}, {"pdf/../../evil.txt", "e"}}),
       &kInvalidSkillArchive, "invalid skill archive: unsafe path"},
      {"absolute path", "pdf", MakeZip({{"pdf/SKILL.md", SkillMD("pdf")}, {"/tmp/evil.txt", "e"}}),
       &kInvalidSkillArchive, "invalid skill archive: unsafe path"},
      {"dot entry", "pdf", MakeZip({{"pdf/SKILL.md", SkillMD("pdf")}, Dir("./")}),
       &kInvalidSkillArchive, "invalid skill archive: unsafe path"},
      {"declared size above the limit", "pdf", too_big_declared, &kInvalidSkillArchive,
       "invalid skill archive: extracted size exceeds limit"},
      {"declared total above the limit", "pdf", total_too_big, &kInvalidSkillArchive,
       "invalid skill archive: extracted size exceeds limit"},
      {"data longer than declared", "pdf", longer, &kInvalidSkillArchive,
       "invalid skill archive: ", true},
      {"data shorter than declared", "pdf", shorter, &kInvalidSkillArchive,
       "invalid skill archive: ", true},
      {"name with a slash", "a/b", MakeZip({{"a/SKILL.md", SkillMD("a")}}), &kInvalidSkillName,
       "invalid skill name"},
      {"name with a blank inside", "a b", MakeZip({{"a/SKILL.md", SkillMD("a")}}),
       &kInvalidSkillName, "invalid skill name"},
      {"three dots", "...", MakeZip({{"a/SKILL.md", SkillMD("a")}}), &kInvalidSkillName,
       "invalid skill name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = reg_->InstallZip(c.requested, c.archive);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), *c.sentinel)) << r.error().message();
    if (c.prefix) {
      EXPECT_THAT(r.error().message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    // Nothing was installed; refusals before the copy leave the external directory untouched.
    EXPECT_FALSE(fs::exists(external_)) << r.error().message();
    EXPECT_EQ(reg_->Get("pdf"), nullptr);
  }
}

TEST_F(InstallTest, ArchiveOfExactlyTheSizeLimitPassesTheSizeCheck) {
  // Equal to the limit is allowed; the bytes are no zip, so the failure has to come from opening
  // them. Together with the refused case one byte larger this fixes the boundary.
  Result<std::string> r = reg_->InstallZip("pdf", std::string(kMaxArchiveBytes, 'x'));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kInvalidSkillArchive));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("archive size exceeds limit")));
}

TEST_F(InstallTest, Delete) {
  ASSERT_TRUE(reg_->InstallZip("web", MakeZip({{"web/SKILL.md", SkillMD("web")}})).has_value());
  WriteFile(skills_ + "/local/SKILL.md", SkillMD("local"));
  // This skill's own directory is the external directory itself, so deleting it would take "web"
  // along.
  WriteFile(external_ + "/SKILL.md", SkillMD("flat"));
  const std::string builtin = root_.path() + "/builtin";
  WriteFile(builtin + "/core/SKILL.md", SkillMD("core"));
  // A new registry is needed to add the builtin root. The skills written by hand reach it through
  // the scan, and no hooks are attached.
  reg_ = std::make_unique<Registry>(std::vector<std::string>{skills_, builtin});
  (void)reg_->ScanAndRegister();
  // Without this record the deletion of "flat" below would be refused as "skill not found", for
  // the wrong reason.
  ASSERT_NE(reg_->Get("flat"), nullptr);

  struct Case {
    const char* name;
    std::string message;
  };
  const Case refused[] = {
      {"core", "only external skills can be modified: core"},
      {"local", "only external skills can be modified: local"},  // outside the external dir
      {"flat", "only external skills can be modified: flat"},    // the external dir itself
  };
  // What the listing tells about a skill agrees with what the deletion does to it.
  ASSERT_NE(reg_->Get("web"), nullptr);
  EXPECT_TRUE(reg_->Installed(*reg_->Get("web")));
  EXPECT_TRUE(reg_->Deletable(*reg_->Get("web")));
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(reg_->Installed(*reg_->Get(c.name)));
    EXPECT_FALSE(reg_->Deletable(*reg_->Get(c.name)));
    Result<std::string> r = reg_->DeleteExternal(c.name);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kOnlyExternalModifiable));
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_NE(reg_->Get(c.name), nullptr);
  }
  Result<std::string> missing = reg_->DeleteExternal("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "skill not found: nope");

  Result<std::string> removed = reg_->DeleteExternal("  web ");
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_EQ(*removed, Abs(external_ + "/web"));
  EXPECT_FALSE(fs::exists(*removed));
  EXPECT_EQ(reg_->Get("web"), nullptr);
}

TEST_F(InstallTest, AbsentRegistry) {
  // The free functions take a registry pointer, and null gives an error before the archive is
  // judged: "x" is no zip, yet the message is about the registry.
  Result<std::string> a = InstallZip(nullptr, "pdf", "x");
  Result<std::string> d = DeleteExternal(nullptr, "pdf");
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(a.error().message(), "skill registry unavailable");
  EXPECT_EQ(d.error().message(), "skill registry unavailable");
}

TEST(InstallInternalTest, SanitizeSkillName) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "..." passes the character check and becomes empty when its dots are stripped; "ü" fails
  // because its UTF-8 bytes aren't ASCII letters.
  const Case cases[] = {
      {"pdf", "pdf"},        {"  my_skill-1.0 ", "my_skill-1.0"}, {".hidden.", "hidden"},
      {"", ""},              {"   ", ""},                         {".", ""},
      {"..", ""},            {"...", ""},                         {"a/b", ""},
      {"a b", ""},           {"ü", ""},                           {"a\\b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::SanitizeSkillName(c.in), c.want);
  }
}

TEST(InstallInternalTest, StagingNames) {
  EXPECT_EQ(internal::StagingPrefix("pdf"), ".pdf.install-");
  EXPECT_EQ(internal::ReplacedSkillName(".pdf.install-AbC123.old"), "pdf");
  // The skill name may hold the mark itself, so the last one must be taken: the name is
  // "x.install-y", not "x".
  EXPECT_EQ(internal::ReplacedSkillName(".x.install-y.install-abcdef.old"), "x.install-y");
  EXPECT_EQ(internal::ReplacedSkillName(".pdf.install-AbC123"), "");
  EXPECT_EQ(internal::ReplacedSkillName("pdf.old"), "");
  for (const char* yes : {".pdf.install-AbC123", ".pdf.install-AbC123.old", ".a.install-000000",
                          ".x.install-y.install-abcdef"}) {
    EXPECT_TRUE(internal::IsStagingName(yes)) << yes;
  }
  // For ".install-AbC123" the mark is at 0 and for "..install-AbC123" at 1, which leaves no room
  // for a name after the dot. Five or seven random characters miss the fixed length, and ".new"
  // isn't stripped, so its tail is ten characters long.
  for (const char* no : {"pdf", "pdf.install-AbC123", ".install-AbC123", "..install-AbC123",
                         ".pdf.install-AbC12", ".pdf.install-AbC1234", ".pdf.install-AbC123.new",
                         ".hidden", ""}) {
    EXPECT_FALSE(internal::IsStagingName(no)) << no;
  }
}

TEST(InstallInternalTest, EnsureWithin) {
  EXPECT_TRUE(internal::EnsureWithin("/a/b", "/a/b").has_value());
  EXPECT_TRUE(internal::EnsureWithin("/a/b", "/a/b/c").has_value());
  // The trailing slash of the root and the inner ".." are cleaned before comparing, which leaves
  // "/a/b" and "/a/b/d".
  EXPECT_TRUE(internal::EnsureWithin("/a/b/", "/a/b/c/../d").has_value());
  Status out = internal::EnsureWithin("/a/b", "/a/bc");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "path escapes root");
  EXPECT_FALSE(internal::EnsureWithin("/a/b", "/a/b/../c").has_value());
}

}  // namespace
}  // namespace mavrel::skills
