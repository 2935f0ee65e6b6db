/*
 * Tests the application manager against real temporary directories and, in the parameterized
 * tests, against a database for each engine under test. A fixture writes packages as directories
 * with an application.json, a Manager is built from options that point at those roots, and Scan
 * turns what is on disk into the catalogue that listing, lookup, settings and search then read.
 * Edits on disk need another Scan to show, so the tests alternate between changing files and
 * scanning. Installation is the other way into the catalogue and is checked through both the
 * listing and the files it leaves. Search is driven by a fake embedder that records what it was
 * asked to embed, so the tests can tell reused vectors from recomputed ones.
 */
#include "src/applications/manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/db/database.h"
#include "src/db/testing.h"
#include "src/logging/log_capture.h"
#include "src/memory/embedding.h"
#include "src/models/application.h"
#include "src/models/record.h"

namespace mavrel::applications {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two roots on disk ("builtin" first, "user" second) and helpers to put packages into them.
class CatalogueFixture {
 public:
  // Both roots exist from the start, so a test that wants a missing root has to name one itself.
  CatalogueFixture() {
    fs::create_directories(builtin());
    fs::create_directories(user());
  }
  fs::path builtin() const { return fs::path(tmp_.path()) / "builtin"; }
  fs::path user() const { return fs::path(tmp_.path()) / "user"; }

  // The directory name and the id are separate arguments, so two directories can claim one id. A
  // second call for the same directory rewrites its manifest, which is how a test edits a package.
  void Put(const fs::path& root, const std::string& dir, const std::string& id,
           const std::string& name = "App") {
    fs::create_directories(root / dir);
    // The temporary stream closes at the end of the statement, so the manifest is complete on disk
    // when a scan follows. The command becomes a JSON array, because its two elements are plain
    // strings and not key/value pairs.
    std::ofstream(root / dir / "application.json")
        << json{{"id", id}, {"name", name}, {"description", "does " + id},
                {"command", {"python3", "main.py"}}}
               .dump();
  }

  // Root order matters: for an id found in both roots the later one, user, wins. The options are
  // returned by value, so a test can alter its copy without affecting the next manager. With no
  // database, settings and index have no stored rows.
  ManagerOptions Options(db::Database* database = nullptr) const {
    ManagerOptions o;
    o.db = database;
    o.roots = {{builtin().string(), "builtin"}, {user().string(), "user"}};
    o.user_root = user().string();
    return o;
  }

 private:
  TempDir tmp_;
};

// Joins id, name and source into one string per entry, so one comparison checks the order, the
// contents and which copy of a duplicated id won.
std::vector<std::string> Names(const std::vector<Info>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.id + "/" + i.name + "/" + i.source);
  return out;
}

TEST(ManagerScanTest, PrecedenceSkipsAndFailures) {
  CatalogueFixture f;
  // The same id in both roots: the user copy is expected to hide the built-in one.
  f.Put(f.builtin(), "notes", "notes", "Builtin notes");
  f.Put(f.user(), "notes", "notes", "User notes");
  // Two directories in one root share the id twin. The later directory name wins, so "from b" is
  // listed and "from a" is not.
  f.Put(f.builtin(), "a", "twin", "from a");
  f.Put(f.builtin(), "b", "twin", "from b");
  f.Put(f.builtin(), "notes.bak", "old", "backup");
  f.Put(f.builtin(), ".hidden", "hidden");
  // A directory without a manifest adds nothing to the catalogue, while the one below has a
  // manifest that lacks a name and is logged as invalid. Neither makes the scan fail.
  fs::create_directories(f.builtin() / "empty");
  fs::create_directories(f.builtin() / "broken");
  std::ofstream(f.builtin() / "broken" / "application.json") << R"({"id":"broken"})";
  // Were this link followed, twin would come from the user root as "from a". The expected listing
  // still has "from b" from builtin, which shows that linked directories are skipped.
  fs::create_directory_symlink(f.builtin() / "a", f.user() / "linked");
  std::ofstream(f.builtin() / "stray.txt") << "not a package";

  Manager m(f.Options());
  // Capture starts before the scan, since the skipped and invalid packages are visible only in its
  // log messages.
  logging::LogCapture logs;
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  EXPECT_EQ(Names(m.ListAll()),
            (std::vector<std::string>{"notes/User notes/user", "twin/from b/builtin"}));
  std::string text = logs.Text();
  EXPECT_NE(text.find("applications.scan_skip_backup_dir"), std::string::npos);
  EXPECT_NE(text.find("notes.bak"), std::string::npos);
  EXPECT_NE(text.find("applications.manifest_invalid"), std::string::npos);
  EXPECT_NE(text.find("name is required"), std::string::npos);
  EXPECT_NE(text.find("applications.scanned"), std::string::npos);

  // Removing the user copy brings the built-in one back.
  fs::remove_all(f.user() / "notes");
  // The catalogue is built anew from disk, so the built-in notes returns without having been
  // touched.
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  EXPECT_EQ(Names(m.ListAll()),
            (std::vector<std::string>{"notes/Builtin notes/builtin", "twin/from b/builtin"}));
  // Lookup trims spaces around the id.
  ASSERT_TRUE(m.Lookup(" notes ").has_value());
  EXPECT_EQ(m.Lookup("notes")->path, (f.builtin() / "notes").string());

  // A missing root is no error; a root that names a file is, after the other roots were read.
  ManagerOptions o = f.Options();
  // The stray file written earlier now serves as a root that is not a directory.
  std::string file_root = (f.builtin() / "stray.txt").string();
  // The unusable root stands before the good one, so finding packages afterwards proves that the
  // scan went on past it.
  o.roots = {{(f.builtin() / "missing").string(), "x"}, {file_root, "x"},
             {f.builtin().string(), "builtin"}};
  Manager bad(o);
  auto st = bad.Scan(Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(file_root + ": ")) << st.error().message();
  // The failed scan still publishes what it could read: notes and twin from the builtin root.
  EXPECT_EQ(bad.ListAll().size(), 2u);
}

TEST(ManagerRuntimeConfigTest, DefaultsAndSwitch) {
  // Zero or negative timeouts fall back to 30 s for opening and 120 s for tools, while the
  // instance TTL is kept as given, even at -1 s. The limit must lie in 1 to 50: 0 and 51 become 5,
  // while 1 and 50 stay.
  struct Case {
    RuntimeConfig in;
    std::chrono::nanoseconds open, tool, ttl;
    int limit;
  } cases[] = {
      {{true, {}, {}, {}, 0}, std::chrono::seconds(30), std::chrono::seconds(120), {}, 5},
      {{true, -std::chrono::seconds(1), -std::chrono::seconds(1), -std::chrono::seconds(1), 51},
       std::chrono::seconds(30), std::chrono::seconds(120), -std::chrono::seconds(1), 5},
      {{true, std::chrono::seconds(3), std::chrono::seconds(4), std::chrono::seconds(5), 50},
       std::chrono::seconds(3), std::chrono::seconds(4), std::chrono::seconds(5), 50},
      {{true, {}, {}, {}, 1}, std::chrono::seconds(30), std::chrono::seconds(120), {}, 1},
  };
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  Manager m(f.Options());
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  // One manager takes all the cases in turn, so the last one also shows that values do not linger:
  // its empty open timeout gives 30 s, not the 3 s set just before.
  for (const auto& c : cases) {
    m.ApplyRuntimeConfig(Context::Background(), c.in);
    RuntimeConfig got = m.CurrentRuntimeConfig();
    EXPECT_EQ(got.open_timeout, c.open);
    EXPECT_EQ(got.tool_timeout, c.tool);
    EXPECT_EQ(got.instance_ttl, c.ttl);
    EXPECT_EQ(got.default_limit, c.limit);
  }
  EXPECT_EQ(m.ListAll().size(), 1u);
  // Switching off empties the listings, although the packages were scanned and are still on disk.
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = false});
  EXPECT_FALSE(m.IsEnabled());
  EXPECT_TRUE(m.ListAll().empty());
  EXPECT_TRUE(m.ListForChain("c1").empty());
  // Settings work while switched off.
  EXPECT_TRUE(m.GetSettings("notes").has_value());

  // The option makes a manager start switched off, with no runtime configuration applied.
  ManagerOptions off = f.Options();
  off.disabled = true;
  EXPECT_FALSE(Manager(off).IsEnabled());
}

TEST(ManagerConsoleTest, RuntimeLogsOfCataloguedApplications) {
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  Manager m(f.Options());
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  // Entries are appended straight to the console, so no application process is needed.
  m.Console().Append({.application_id = "notes", .instance_id = "notes.1", .content = "one"});
  m.Console().Append({.application_id = "notes", .instance_id = "notes.2", .content = "two"});
  // Both ids are trimmed, and a limit of 0 does not mean zero entries: the one line of notes.2
  // comes back.
  auto logs = m.RuntimeLogs(" notes ", " notes.2 ", 0);
  ASSERT_TRUE(logs.has_value());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_EQ((*logs)[0].content, "two");
  // An empty instance id selects the lines of both instances.
  EXPECT_EQ(m.RuntimeLogs("notes", "", 10)->size(), 2u);
  // An id outside the catalogue is an error and not an empty log.
  auto missing = m.RuntimeLogs("ghost", "", 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kErrApplicationNotFound));
}

// Directory iteration has no fixed order, hence the sort. Dot-named entries are included, so a
// hidden temporary directory left by an install would show up too.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ManagerInstallTest, CopiesAndRefuses) {
  CatalogueFixture f;
  TempDir src_tmp;
  fs::path src = fs::path(src_tmp.path()) / "pkg";
  // The directory is called pkg but the id is notes; the copy must end up under the id.
  f.Put(src.parent_path(), "pkg", "notes", "Notes");
  fs::create_directories(src / "lib" / "deep");
  std::ofstream(src / "lib" / "deep" / "a.py") << "print(1)";
  std::ofstream(src / "run.sh") << "#!/bin/sh";
  // Modes are set explicitly so that the checks on the copy do not depend on the umask.
  fs::permissions(src / "run.sh", fs::perms(0750));
  fs::permissions(src / "lib", fs::perms(0700));
  // This user root does not exist yet, so the first install has to create it.
  fs::path user = f.user() / "nested";
  ManagerOptions o = f.Options();
  o.user_root = user.string();
  o.roots.push_back({user.string(), "user"});
  Manager m(o);

  auto info = m.InstallFromDirectory(Context::Background(), src.string());
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->id, "notes");
  EXPECT_EQ(info->source, "user");
  fs::path installed = user / "notes";
  EXPECT_EQ(Entries(user), std::vector<std::string>{"notes"});  // no temporary left
  EXPECT_EQ(Entries(installed), (std::vector<std::string>{"application.json", "lib", "run.sh"}));
  EXPECT_TRUE(fs::exists(installed / "lib" / "deep" / "a.py"));
  // The top directory of the installed package is expected to be 0700, while the file and the
  // subdirectory below it keep the modes set on the source.
  EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(installed / "run.sh").permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(installed / "lib").permissions() & fs::perms::all, fs::perms(0700));
  // This manager has never been scanned by the test; the install alone makes the package appear in
  // the listing.
  EXPECT_EQ(Names(m.ListAll()), std::vector<std::string>{"notes/Notes/user"});

  // An id that is already installed is refused, not overwritten.
  auto again = m.InstallFromDirectory(Context::Background(), src.string());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "application notes is already installed");

  // A link anywhere in the tree, the source itself included: refused, nothing left behind.
  f.Put(src_tmp.path(), "linked", "linked");
  fs::create_directories(fs::path(src_tmp.path()) / "linked" / "sub");
  // The refusal concerns the link itself and not its target, and the message gives its path
  // relative to the package, here sub/x.
  fs::create_symlink("/etc/hostname", fs::path(src_tmp.path()) / "linked" / "sub" / "x");
  // The alias leads to a package whose id is already installed, yet the expected message is about
  // the symlink, reported as "." because the source itself is the link.
  fs::create_directory_symlink(src, fs::path(src_tmp.path()) / "alias");
  f.Put(src_tmp.path(), "bad", "bad");
  // Overwrites the valid manifest from the line above with truncated JSON, so that parsing fails.
  std::ofstream(fs::path(src_tmp.path()) / "bad" / "application.json") << "{";
  // A FIFO in the package is refused at once rather than blocking the copy.
  f.Put(src_tmp.path(), "piped", "piped");
  const std::string pipe = (fs::path(src_tmp.path()) / "piped" / "pipe").string();
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a copy that
  // opened it plainly would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  struct Case {
    std::string source;
    std::string want;  // prefix of the message
  } cases[] = {
      {(fs::path(src_tmp.path()) / "linked").string(),
       "application packages may not contain symlinks: sub/x"},
      {(fs::path(src_tmp.path()) / "alias").string(), "application packages may not contain symlinks: ."},
      {(fs::path(src_tmp.path()) / "bad").string(), "parse "},
      {(fs::path(src_tmp.path()) / "piped").string(),
       "open " + pipe + ": not a regular file: " + pipe},
      // The source holds the user root: the copy would walk into its own temporary directory.
      {f.user().string(), "application source "},
      {f.user().parent_path().string(), "application source "},
  };
  // The last two need a manifest at the source.
  f.Put(f.user().parent_path(), "user", "holder");
  // Written by hand because Put adds a directory level and this manifest belongs in the fixture's
  // top directory. It also names a binary instead of a command.
  std::ofstream(f.user().parent_path() / "application.json")
      << json{{"id", "top"}, {"name", "T"}, {"description", "d"}, {"binary", "b"}}.dump();
  for (const auto& c : cases) {
    auto r = m.InstallFromDirectory(Context::Background(), c.source);
    ASSERT_FALSE(r.has_value()) << c.source;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.source << ": " << r.error().message();
    // Checked after each refusal, so a leftover is pinned to the source that caused it.
    EXPECT_EQ(Entries(user), std::vector<std::string>{"notes"}) << c.source;
  }

  // "." is the working directory.
  fs::path cwd = fs::current_path();
  f.Put(src_tmp.path(), "here", "here");
  // The working directory belongs to the whole process, so it is changed only around the one call.
  fs::current_path(fs::path(src_tmp.path()) / "here");
  auto here = m.InstallFromDirectory(Context::Background(), ".");
  // Restored before the assertion, because a failing ASSERT_TRUE returns from the test and would
  // leave later tests in the temporary directory.
  fs::current_path(cwd);
  ASSERT_TRUE(here.has_value()) << here.error().message();
  EXPECT_EQ(here->id, "here");

  ManagerOptions unset = f.Options();
  // A root of only spaces counts as not configured.
  unset.user_root = " ";
  auto none = Manager(unset).InstallFromDirectory(Context::Background(), src.string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "user application root is not configured");
  // The source is the notes package that is already installed, yet the error is the disabled one:
  // the switch takes precedence over the duplicate.
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = false});
  auto off = m.InstallFromDirectory(Context::Background(), src.string());
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(Is(off.error(), kErrApplicationsDisabled));
}

// A package that holds a private file of the runtime, by its own name or as a hard link to it,
// is refused with the private-file refusal and nothing is installed; the same package without
// it installs.
TEST(ManagerInstallTest, RefusesAPackageHoldingAPrivateFile) {
  CatalogueFixture f;
  TempDir src_tmp;
  const fs::path root(src_tmp.path());
  const fs::path key = root / "secret.key";
  std::ofstream(key) << "key";
  f.Put(root, "linked", "linked");
  // A hard link is the same inode under another name, so comparing paths would not find it. Both
  // names sit in one temporary directory because hard links cannot cross file systems.
  ASSERT_EQ(::link(key.c_str(), (root / "linked" / "key.txt").c_str()), 0);
  f.Put(root, "named", "named");
  // Placed one level down, so the check has to cover subdirectories and not only the top of the
  // package.
  const fs::path named_key = root / "named" / "data" / "secret.key";
  fs::create_directories(named_key.parent_path());
  std::ofstream(named_key) << "key";
  f.Put(root, "plain", "plain");
  std::ofstream(root / "plain" / "notes.txt") << "notes";
  ManagerOptions o = f.Options();
  o.private_files = std::make_shared<const PrivateFiles>(
      std::vector<std::string>{key.string(), named_key.string()});
  Manager m(o);

  for (const fs::path& refused : {root / "linked" / "key.txt", named_key}) {
    // Recovers the package directory from the file: linked/key.txt has its package as parent,
    // while named/data/secret.key needs one step more.
    const fs::path package = refused.parent_path().filename() == "data"
                                 ? refused.parent_path().parent_path()
                                 : refused.parent_path();
    auto r = m.InstallFromDirectory(Context::Background(), package.string());
    ASSERT_FALSE(r.has_value()) << package;
    // The message names the path inside the package; for the hard link that is key.txt, not the
    // secret.key it shares its content with.
    EXPECT_EQ(r.error().message(), PrivateFileRefusal(refused.string()));
    EXPECT_FALSE(fs::exists(f.user() / package.filename())) << package;
  }
  auto plain = m.InstallFromDirectory(Context::Background(), (root / "plain").string());
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_TRUE(fs::exists(f.user() / "plain" / "notes.txt"));
}

TEST(ManagerShutdownTest, SwitchesOffForGood) {
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  Manager m(f.Options());
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  ASSERT_TRUE(m.Shutdown(Context::Background()).has_value());
  // A second shutdown succeeds and changes nothing.
  ASSERT_TRUE(m.Shutdown(Context::Background()).has_value());
  EXPECT_FALSE(m.IsEnabled());
  // Runtime configuration can normally switch the manager on, but not after a shutdown.
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = true});
  EXPECT_FALSE(m.IsEnabled());
  EXPECT_TRUE(m.ListAll().empty());
  auto search = m.SearchForChain(Context::Background(), "", "notes", 1);
  ASSERT_FALSE(search.has_value());
  EXPECT_TRUE(Is(search.error(), kErrApplicationsDisabled));
  // A scan after shutdown changes nothing.
  f.Put(f.user(), "calc", "calc");
  // The scan reports success even though it leaves the new package out.
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  EXPECT_FALSE(m.Lookup("calc").has_value());
}

// With no database the settings live in memory only, so the second scan resets them to enabled
// with an empty JSON object.
TEST(ManagerSettingsTest, WithoutDatabaseLastUntilScan) {
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  Manager m(f.Options());
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  ASSERT_TRUE(m.Disable(Context::Background(), "notes").has_value());
  ASSERT_TRUE(m.UpdateSettingsConfig(Context::Background(), "notes", {{"a", 1}}).has_value());
  EXPECT_FALSE(m.GetSettings("notes")->enabled);
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  auto s = m.GetSettings("notes");
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->config, json::object());
}

// The parameter is the database engine; every TEST_P of this suite runs once for each engine
// listed at the end.
class ManagerStorageTest : public ::testing::TestWithParam<db::Engine> {};

TEST_P(ManagerStorageTest, SettingsRowsAndListing) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_NE(database, nullptr);
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  f.Put(f.user(), "calc", "calc");
  Manager m(f.Options(database.get()));
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());

  // The scan created a row per application.
  Status st = database->With([&](soci::session& s) -> Status {
    auto rows = models::List<models::ApplicationState>(s);
    if (!rows) return Fail(rows.error());
    // Non-fatal checks only: the ASSERT macros return void and would not compile in a lambda that
    // returns a Status.
    EXPECT_EQ(rows->size(), 2u);
    for (const auto& r : *rows) EXPECT_TRUE(r.enabled) << r.application_id;
    return OK();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();

  ASSERT_TRUE(m.UpdateSettingsConfig(Context::Background(), "notes",
                                     {{"a", 1}, {"b", 3}, {"n", {{"x", 1}, {"y", 2}}}})
                  .has_value());
  // The merge is shallow. Key a changes from 1 to 2, b stays 3, n is replaced whole so that x and
  // y are gone, and c is stored as null instead of being treated as a removal.
  auto merged = m.UpdateSettingsConfig(Context::Background(), " notes ",
                                       {{"a", 2}, {"n", {{"z", 3}}}, {"c", nullptr}});
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->config, (json{{"a", 2}, {"b", 3}, {"n", {{"z", 3}}}, {"c", nullptr}}));
  EXPECT_TRUE(merged->enabled);

  auto disabled = m.Disable(Context::Background(), "calc");
  ASSERT_TRUE(disabled.has_value());
  EXPECT_FALSE(disabled->enabled);
  // ListForChain leaves out disabled applications, while ListAll keeps them, with calc first
  // because the order is by id.
  EXPECT_EQ(Names(m.ListForChain("c1")), std::vector<std::string>{"notes/App/user"});
  auto all = m.ListAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].is_enabled);
  // calc was never given any configuration, so its JSON has no config key.
  EXPECT_FALSE(all[0].ToJSON().contains("config"));
  EXPECT_EQ(all[1].ToJSON()["config"]["a"], 2);

  // A fresh manager over the same rows sees the stored settings.
  Manager again(f.Options(database.get()));
  ASSERT_TRUE(again.Scan(Context::Background()).has_value());
  EXPECT_FALSE(again.GetSettings("calc")->enabled);
  EXPECT_EQ(again.GetSettings("notes")->config["b"], 3);
  auto enabled = again.Enable(Context::Background(), "calc");
  ASSERT_TRUE(enabled.has_value());
  EXPECT_TRUE(enabled->enabled);

  for (auto r : {again.GetSettings("nope"), again.Enable(Context::Background(), "nope"),
                 again.Disable(Context::Background(), "nope"),
                 again.UpdateSettingsConfig(Context::Background(), "nope", json::object())}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrApplicationNotFound));
  }
  // The patch must be a JSON object; an array is refused even for a known application, and even
  // when empty.
  EXPECT_FALSE(again.UpdateSettingsConfig(Context::Background(), "notes", json::array()));
}

TEST_P(ManagerStorageTest, UnreadableStoredConfigFailsScanAndKeepsCatalogue) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_NE(database, nullptr);
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes");
  Manager m(f.Options(database.get()));
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  Status st = database->With([&](soci::session& s) -> Status {
    // The row is stored before the calc package exists, so the next scan meets it as a saved
    // setting. Its config is valid JSON but an array, where settings need an object.
    models::ApplicationState row;
    row.application_id = "calc";
    row.config = "[1,2]";
    return models::Insert(s, row);
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  f.Put(f.user(), "calc", "calc");
  auto scan = m.Scan(Context::Background());
  ASSERT_FALSE(scan.has_value());
  EXPECT_TRUE(scan.error().message().starts_with("decode application calc settings: "))
      << scan.error().message();
  // Unlike a bad root, unreadable settings leave the previous catalogue in place: notes is still
  // listed and calc is not added.
  EXPECT_EQ(Names(m.ListAll()), std::vector<std::string>{"notes/App/user"});
}

// A deterministic embedder: the vector says which of a few marker words a text holds; it counts
// the texts it embedded and can be told to fail.
class MarkerEmbedder : public memory::EmbeddingService {
 public:
  // Needs at least two dimensions, since Vector writes slots 0 and 1 without checking.
  explicit MarkerEmbedder(int dims = 3) : dims_(dims) {}
  Status Close() override { return OK(); }
  int Dimensions() override { return dims_; }
  // Used for single texts such as a query and not recorded, so the embedded list holds only texts
  // that came through EmbedBatch.
  Result<std::vector<float>> Embed(const Context&, std::string_view text) override {
    if (fail) return Fail(Error("embedder down"));
    return Vector(text);
  }
  Result<std::vector<std::vector<float>>> EmbedBatch(
      const Context&, const std::vector<std::string>& texts) override {
    // Fails before recording anything, so a failed batch leaves no trace in the embedded list.
    if (fail) return Fail(Error("embedder down"));
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      // Cuts out the id between "ID: " and the line break before "Description". For "ID:
      // calc\nDescription" the id starts at 4 and has length 8 - 0 - 4 = 4, giving calc.
      embedded.push_back(t.substr(t.find("ID: ") + 4, t.find("\nDescription") - t.find("ID: ") - 4));
      out.push_back(Vector(t));
    }
    return out;
  }
  bool IsValid(const std::vector<float>& v) const override { return !v.empty(); }

  std::vector<std::string> embedded;  // ids of the texts embedded, in order
  bool fail = false;

 private:
  // Slot 0 marks "sum" and slot 1 marks "jot". The last slot always gains 0.01, so a text with
  // neither word still has a non-zero vector. With three dimensions "Calculator to sum" gives {1,
  // 0, 0.01} and "Zeta" gives {0, 0, 0.01}.
  std::vector<float> Vector(std::string_view t) const {
    std::vector<float> v(static_cast<size_t>(dims_), 0.0f);
    v[0] = t.find("sum") != std::string_view::npos ? 1.0f : 0.0f;
    v[1] = t.find("jot") != std::string_view::npos ? 1.0f : 0.0f;
    v[static_cast<size_t>(dims_) - 1] += 0.01f;
    return v;
  }
  int dims_;
};

std::vector<std::string> Ids(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.info.id);
  return out;
}

TEST(ManagerSearchTest, WithoutDatabaseOrEmbedder) {
  CatalogueFixture f;
  f.Put(f.user(), "c", "c");
  f.Put(f.user(), "a", "a");
  f.Put(f.user(), "b", "b");
  Manager m(f.Options());
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  // Puts a disabled application in the catalogue, to show that search leaves it out.
  ASSERT_TRUE(m.Disable(Context::Background(), "b").has_value());
  // No index entries: every application scores 0 and comes back in id order.
  auto r = m.SearchForChain(Context::Background(), "c1", "anything", 5);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Ids(*r), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ((*r)[0].ToJSON()["score"], 0);

  auto blank = m.SearchForChain(Context::Background(), "c1", "   ", 5);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "query is required");
  m.ApplyRuntimeConfig(Context::Background(), {.enabled = false});
  // The blank query gets the disabled error as well, so the switch is checked before the query.
  for (const char* q : {"x", " "}) {
    auto off = m.SearchForChain(Context::Background(), "c1", q, 5);
    ASSERT_FALSE(off.has_value());
    EXPECT_TRUE(Is(off.error(), kErrApplicationsDisabled));
  }
}

TEST_P(ManagerStorageTest, IndexRebuildAndRanking) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_NE(database, nullptr);
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes", "Notes to jot");
  f.Put(f.user(), "calc", "calc", "Calculator to sum");
  f.Put(f.user(), "zeta", "zeta", "Zeta");
  f.Put(f.user(), "alpha", "alpha", "Alpha");
  MarkerEmbedder embedder;
  ManagerOptions o = f.Options(database.get());
  // The options hold a plain pointer, so the embedder is declared first and outlives the manager.
  o.embedding = &embedder;
  o.embedding_key = "base|model|3";
  {
    Manager m(o);
    ASSERT_TRUE(m.Scan(Context::Background()).has_value());
    // One text per application, embedded in id order whatever order the packages were written in.
    EXPECT_EQ(embedder.embedded, (std::vector<std::string>{"alpha", "calc", "notes", "zeta"}));

    // The query vector and the text agree on calc.
    auto r = m.SearchForChain(Context::Background(), "", "sum", 1);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(Ids(*r), std::vector<std::string>{"calc"});

    // A failing query embedding falls back to the text score alone; equal scores by id.
    embedder.fail = true;
    // Limit 0 selects the default of 5, enough for all four applications.
    r = m.SearchForChain(Context::Background(), "", "Zeta", 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Ids(*r), (std::vector<std::string>{"zeta", "alpha", "calc", "notes"}));
    EXPECT_DOUBLE_EQ((*r)[0].score, 1);
    embedder.fail = false;

    // Nothing changed: no embedding call. One description changed: that one alone.
    embedder.embedded.clear();
    ASSERT_TRUE(m.Scan(Context::Background()).has_value());
    EXPECT_TRUE(embedder.embedded.empty());
    // Put changes the manifest's name here, and that alone makes the indexed text differ from the
    // stored one.
    f.Put(f.user(), "zeta", "zeta", "Zeta to sum");
    fs::remove_all(f.user() / "alpha");
    // Disabling must not cost an embedding call or remove the index row; notes is only filtered
    // out when searching.
    ASSERT_TRUE(m.Disable(Context::Background(), "notes").has_value());
    ASSERT_TRUE(m.Scan(Context::Background()).has_value());
    EXPECT_EQ(embedder.embedded, std::vector<std::string>{"zeta"});
    r = m.SearchForChain(Context::Background(), "", "jot", 5);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(Ids(*r), (std::vector<std::string>{"calc", "zeta"}));  // notes disabled
  }
  Status st = database->With([&](soci::session& s) -> Status {
    auto rows = models::List<models::ApplicationIndexRecord>(s);
    if (!rows) return Fail(rows.error());
    std::vector<std::string> ids;
    for (const auto& row : *rows) {
      ids.push_back(row.application_id);
      EXPECT_EQ(row.dimensions, 3);
      // 12 bytes are 3 dimensions of 4 bytes each.
      EXPECT_EQ(row.embedding.size(), 12u);
      EXPECT_EQ(row.embedding_key, "base|model|3");
    }
    std::sort(ids.begin(), ids.end());
    // The row of the removed alpha package is gone, while disabled notes keeps its row.
    EXPECT_EQ(ids, (std::vector<std::string>{"calc", "notes", "zeta"}));
    return OK();
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();

  // A new embedding configuration re-embeds everything; a failed batch leaves rows without
  // vectors, which the next rebuild picks up again.
  MarkerEmbedder wider(4);
  wider.fail = true;
  o.embedding = &wider;
  o.embedding_key = "base|model|4";
  Manager m(o);
  logging::LogCapture logs;
  // A failing embedder does not fail the scan; it only leaves a log message.
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  EXPECT_NE(logs.Text().find("applications.index.embedding_failed"), std::string::npos);
  wider.fail = false;
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  // The texts did not change between the two scans, so all three appear here because their vectors
  // were still absent.
  EXPECT_EQ(wider.embedded, (std::vector<std::string>{"calc", "notes", "zeta"}));
}

TEST_P(ManagerStorageTest, ReloadSearchReembedsOnlyWhatTheNewKeyChanged) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_NE(database, nullptr);
  CatalogueFixture f;
  f.Put(f.user(), "notes", "notes", "Notes to jot");
  f.Put(f.user(), "calc", "calc", "Calculator to sum");
  Manager m(f.Options(database.get()));
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  // Without an embedder the ranking is the text score alone.
  auto r = m.SearchForChain(Context::Background(), "", "jot", 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Ids(*r), std::vector<std::string>{"notes"});

  MarkerEmbedder embedder;
  // Indexes the catalogue already in memory with the new embedder, without another Scan.
  ASSERT_TRUE(m.ReloadSearch(Context::Background(), &embedder, "base|model|3").has_value());
  EXPECT_EQ(embedder.embedded, (std::vector<std::string>{"calc", "notes"}));
  r = m.SearchForChain(Context::Background(), "", "sum", 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Ids(*r), std::vector<std::string>{"calc"});
  embedder.embedded.clear();
  // The same key and unchanged texts let the stored vectors be reused.
  ASSERT_TRUE(m.ReloadSearch(Context::Background(), &embedder, "base|model|3").has_value());
  EXPECT_TRUE(embedder.embedded.empty());

  ASSERT_TRUE(m.Shutdown(Context::Background()).has_value());
  auto closed = m.ReloadSearch(Context::Background(), &embedder, "other");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "application manager is shutting down");
}

TEST_P(ManagerStorageTest, SearchLimits) {
  auto database = db::testing::OpenTemp(GetParam());
  ASSERT_NE(database, nullptr);
  CatalogueFixture f;
  // 52 packages exceed the cap of 50, so a capped result can be told from one that simply ran out.
  // Only 11 ids contain "a1", so larger results also show that weak matches are returned.
  for (int i = 0; i < 52; ++i) f.Put(f.user(), "a" + std::to_string(i), "a" + std::to_string(i));
  Manager m(f.Options(database.get()));
  ASSERT_TRUE(m.Scan(Context::Background()).has_value());
  // A positive request is used up to 50, so 3 stays 3 and 80 becomes 50. Zero or less takes the
  // configured default, 7 in the second case, and an unset default means 5.
  struct Case {
    int limit, configured;
    size_t want;
  } cases[] = {{0, 0, 5}, {0, 7, 7}, {80, 0, 50}, {3, 0, 3}, {-1, 0, 5}};
  for (const auto& c : cases) {
    m.ApplyRuntimeConfig(Context::Background(), {.enabled = true, .default_limit = c.configured});
    auto r = m.SearchForChain(Context::Background(), "", "a1", c.limit);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), c.want) << c.limit;
  }
}

// The lambda names each instance after its engine, so a failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Engines, ManagerStorageTest, ::testing::ValuesIn(db::testing::Engines()),
                         [](const auto& info) { return db::testing::EngineName(info); });

}  // namespace
}  // namespace mavrel::applications
