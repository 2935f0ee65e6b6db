/*
 * Checks manifest validation, search text, loading from disk, path and root normalisation and the
 * directory skip rule, mostly through tables of inputs and expected results. Validation cases edit
 * a fresh copy of one valid Manifest, while loading cases write real files below the fixture's
 * temporary directory. The tilde cases replace HOME through HomeEnv, which restores it on
 * destruction. HOME belongs to the whole process, so those cases must not overlap with other
 * threads that read or change it.
 */
#include "src/applications/manifest.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"

namespace mavrel::applications {
namespace {

namespace fs = std::filesystem;

// Meets every rule of Validate with few fields set, so a failure in a table case comes from that
// case's edit. A new rule must be satisfied here too, or the valid cases break.
Manifest Valid() {
  Manifest m;
  m.id = "notes";
  m.name = "Notes";
  m.description = "Keeps notes";
  m.command = {"python3", "app.py"};
  return m;
}

TEST(ManifestValidateTest, Rules) {
  // The pattern is spelled out instead of taken from kIDPattern, so a change to the constant shows
  // up as a failing message.
  const std::string id_msg_tail = " must match ^[A-Za-z_][A-Za-z0-9_-]{0,47}$";
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(Manifest&);
    std::string want;  // "" for valid
  } cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"id of 48", [](Manifest& m) { m.id = "_" + std::string(47, 'a'); }, ""},
      {"id trimmed for the test", [](Manifest& m) { m.id = " notes "; }, ""},
      {"id of 49", [](Manifest& m) { m.id = "_" + std::string(48, 'a'); },
       "id \"_" + std::string(48, 'a') + "\"" + id_msg_tail},
      {"id digit first", [](Manifest& m) { m.id = "1notes"; }, "id \"1notes\"" + id_msg_tail},
      {"id hyphen first", [](Manifest& m) { m.id = "-n"; }, "id \"-n\"" + id_msg_tail},
      {"id dot", [](Manifest& m) { m.id = "a.b"; }, "id \"a.b\"" + id_msg_tail},
      {"id slash", [](Manifest& m) { m.id = "a/b"; }, "id \"a/b\"" + id_msg_tail},
      {"id inner space", [](Manifest& m) { m.id = "a b"; }, "id \"a b\"" + id_msg_tail},
      {"id empty", [](Manifest& m) { m.id = ""; }, "id \"\"" + id_msg_tail},
      {"name blank before description", [](Manifest& m) { m.name = "  "; m.description = ""; },
       "name is required"},
      {"description blank", [](Manifest& m) { m.description = "\t"; }, "description is required"},
      {"no start information", [](Manifest& m) { m.command.clear(); m.binary = " "; },
       "command, binary, platform_binaries, or entry_point is required"},
      {"binary only", [](Manifest& m) { m.command.clear(); m.binary = "bin/app"; }, ""},
      {"entry point only", [](Manifest& m) { m.command.clear(); m.entry_point = "main.py"; }, ""},
      {"blank command element", [](Manifest& m) { m.command = {"python3", " ", ""}; },
       "command[1] is empty"},
      {"platform keys", [](Manifest& m) {
         // The command is cleared so that the platform map alone has to satisfy the rule about
         // start information.
         m.command.clear();
         m.platform_binaries = {{"default", "a"}, {"linux", "b"}, {"linux-amd64", "c"},
                                {"darwin-arm64", "d"}};
       }, ""},
      {"platform key capital", [](Manifest& m) { m.platform_binaries = {{"Linux", "a"}}; },
       "platform_binaries key \"Linux\" must be default, goos, or goos-goarch"},
      {"platform key underscore", [](Manifest& m) { m.platform_binaries = {{"linux_amd64", "a"}}; },
       "platform_binaries key \"linux_amd64\" must be default, goos, or goos-goarch"},
      {"platform key two hyphens", [](Manifest& m) { m.platform_binaries = {{"linux-x86-64", "a"}}; },
       "platform_binaries key \"linux-x86-64\" must be default, goos, or goos-goarch"},
      {"platform key empty", [](Manifest& m) { m.platform_binaries = {{"", "a"}}; },
       "platform_binaries key \"\" must be default, goos, or goos-goarch"},
      {"platform value blank", [](Manifest& m) { m.platform_binaries = {{"linux", " "}}; },
       "platform_binaries[\"linux\"] is empty"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so edits cannot pile up from one case to the next.
    Manifest m = Valid();
    c.edit(m);
    auto st = m.Validate();
    if (c.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not read
      // from a successful status.
      EXPECT_TRUE(st.has_value()) << c.label << ": " << st.error().message();
    } else {
      // ASSERT leaves the test at once, which keeps the next line from reading an error that is
      // not there; it also skips the remaining cases.
      ASSERT_FALSE(st.has_value()) << c.label;
      EXPECT_EQ(st.error().message(), c.want) << c.label;
    }
  }
}

TEST(ManifestPatternTest, NamePattern) {
  struct Case {
    std::string name;
    // The table covers both sides of the length limit, 48 and 49, and the first-character rule,
    // where "9lives" passes but "_x" fails.
    bool ok;
  } cases[] = {{"search", true}, {"9lives", true}, {"a_b-c", true}, {std::string(48, 'x'), true},
               {std::string(49, 'x'), false}, {"_x", false}, {"-x", false}, {"a.b", false},
               {"", false}, {"a b", false}};
  for (const auto& c : cases) EXPECT_EQ(MatchesNamePattern(c.name), c.ok) << c.name;
}

TEST(ManifestTest, DiscoveryText) {
  Manifest m = Valid();
  // With both lists empty there is neither a "Keywords" nor a "Use cases" label, and no newline at
  // the end.
  EXPECT_EQ(m.DiscoveryText(), "Application: Notes\nID: notes\nDescription: Keeps notes");
  m.keywords = {"a", "b"};
  EXPECT_EQ(m.DiscoveryText(),
            "Application: Notes\nID: notes\nDescription: Keeps notes\nKeywords: a, b");
  // Values are joined as written: the space after the label plus the one in " write " gives two
  // spaces, and its trailing space lands before the semicolon.
  m.use_cases = {" write ", "read"};
  EXPECT_EQ(m.DiscoveryText(), "Application: Notes\nID: notes\nDescription: Keeps notes\n"
                               "Keywords: a, b\nUse cases:  write ; read");
  // Use cases without keywords show that each optional line depends on its own list alone.
  m.keywords.clear();
  EXPECT_EQ(m.DiscoveryText(),
            "Application: Notes\nID: notes\nDescription: Keeps notes\nUse cases:  write ; read");
}

class LoadManifestTest : public ::testing::Test {
 protected:
  // Creates the package directory, writes its manifest and returns the full path, ready to pass to
  // LoadManifest.
  std::string Write(const std::string& dir, const std::string& text) {
    fs::create_directories(fs::path(tmp_.path()) / dir);
    std::string path = (fs::path(tmp_.path()) / dir / "application.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller loads it.
    std::ofstream(path) << text;
    return path;
  }
  // GoogleTest builds a new fixture object for each test, so this member is not shared between
  // tests.
  TempDir tmp_;
};

TEST_F(LoadManifestTest, Loads) {
  // Besides ordinary values, the text has a padded id, a null, an unknown nested key, and "Path"
  // and "source" keys that must not reach the members of similar name.
  std::string path = Write("notes", R"({
    "id": " notes ", "name": "Notes", "version": "1.0", "description": "Keeps notes",
    "keywords": ["memo"], "use_cases": ["jot"], "runtime": "python", "entry_point": "main.py",
    "workdir": "w", "env": {"N": 1000000, "S": "x"}, "config": {"api_key": "k"},
    "capabilities": {"wants": ["memory.read"]}, "platform_binaries": {"linux": "bin/l"},
    "binary": null, "unknown": {"deep": [1, 2]}, "Path": "/elsewhere", "source": "forged"})");
  auto m = LoadManifest(path);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->id, "notes");
  // The path comes from the file's location, without a trailing slash, and not from the "Path"
  // key.
  EXPECT_EQ(m->path, (fs::path(tmp_.path()) / "notes").string());
  // Decoding ignores the "source" key, so the label stays empty until something else sets it.
  EXPECT_EQ(m->source, "");
  EXPECT_EQ(m->version, "1.0");
  EXPECT_EQ(m->keywords, std::vector<std::string>{"memo"});
  EXPECT_EQ(m->use_cases, std::vector<std::string>{"jot"});
  EXPECT_EQ(m->runtime, "python");
  EXPECT_EQ(m->entry_point, "main.py");
  EXPECT_EQ(m->workdir, "w");
  // Values in env keep their JSON type, so the number is compared as a number and not as text.
  EXPECT_EQ(m->env["N"], 1000000);
  EXPECT_EQ(m->config["api_key"], "k");
  EXPECT_EQ(m->wants, std::vector<std::string>{"memory.read"});
  EXPECT_EQ(m->platform_binaries.at("linux"), "bin/l");
  // A null reads as absent, which leaves the default empty string and raises no type error.
  EXPECT_EQ(m->binary, "");
}

TEST_F(LoadManifestTest, Failures) {
  // Neither the directory nor the file exists, so the error must carry the identity that marks a
  // missing manifest.
  auto missing = LoadManifest((fs::path(tmp_.path()) / "none" / "application.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), kManifestNotExist));

  struct Case {
    const char* dir;
    std::string text;
    // The prefix tells which stage refused the text: wrong JSON or wrong types stop in parsing, a
    // blank command element in validation.
    std::string prefix;  // "parse" or "validate"
    // An empty tail matches any message, since every string ends with "", so the wording of parse
    // errors is left open.
    std::string tail;    // expected end of the message
  } cases[] = {
      {"badjson", "{", "parse", ""},
      {"array", "[]", "parse", ""},
      {"name type", R"({"id":"x","name":5,"description":"d","binary":"b"})", "parse", ""},
      {"keyword type", R"({"id":"x","name":"n","description":"d","binary":"b","keywords":[1]})",
       "parse", ""},
      {"env type", R"({"id":"x","name":"n","description":"d","binary":"b","env":[]})", "parse", ""},
      {"wants type", R"({"id":"x","name":"n","description":"d","binary":"b","capabilities":{"wants":"a"}})",
       "parse", ""},
      {"platform type", R"({"id":"x","name":"n","description":"d","platform_binaries":{"linux":1}})",
       "parse", ""},
      {"invalid", R"({"id":"x","name":"n","description":"d","command":["a"," "]})", "validate",
       ": command[1] is empty"},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.dir, c.text);
    auto m = LoadManifest(path);
    ASSERT_FALSE(m.has_value()) << c.dir;
    const std::string& msg = m.error().message();
    EXPECT_TRUE(msg.starts_with(c.prefix + " " + path + ": ")) << c.dir << ": " << msg;
    EXPECT_TRUE(msg.ends_with(c.tail)) << c.dir << ": " << msg;
    EXPECT_FALSE(Is(m.error(), kManifestNotExist)) << c.dir;
  }

  // A directory where the file should be is a broken package, not a missing one.
  fs::create_directories(fs::path(tmp_.path()) / "dirpkg" / "application.json");
  // The path exists as a directory, so the check for a missing file lets it through and the
  // failure has to come from reading it.
  auto dir = LoadManifest((fs::path(tmp_.path()) / "dirpkg" / "application.json").string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_FALSE(Is(dir.error(), kManifestNotExist));
}

// Sets HOME for the length of a scope, or unsets it when given a null pointer, and restores the
// earlier state afterwards.
class HomeEnv {
 public:
  explicit HomeEnv(const char* value) {
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      setenv("HOME", value, 1);
    } else {
      unsetenv("HOME");
    }
  }
  ~HomeEnv() {
    if (old_) {
      setenv("HOME", old_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Empty means HOME was unset before, which differs from being set to "", so the destructor
  // unsets it again.
  std::optional<std::string> old_;
};

TEST(NormalizePathTest, Paths) {
  // The trailing slash is deliberate input: "~" must still come out as "/home/u".
  HomeEnv home("/home/u/");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  /a//b/./c/../d/  ", "/a/b/d"}, {"", "."}, {"rel/./x/", "rel/x"},
      {"~", "/home/u"}, {" ~/apps ", "/home/u/apps"}, {"~//apps\\x", "/home/u/apps/x"},
      {"~\\apps\\y", "/home/u/apps/y"}, {"~bob/apps/../x", "~bob/x"}, {"~/", "/home/u"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeApplicationPath(c.in), c.want) << c.in;
}

TEST(NormalizePathTest, WithoutHome) {
  // The cast gives both elements the type const char*; a bare nullptr next to "" would stop the
  // list's type from being deduced.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    HomeEnv home(value);
    EXPECT_EQ(NormalizeApplicationPath("~"), "~");
    // Without a home directory the tilde stays as an ordinary path element and only the cleaning
    // applies.
    EXPECT_EQ(NormalizeApplicationPath("~/a//b/"), "~/a/b");
  }
}

TEST(NormalizeRootsTest, DropsBlankAndDuplicates) {
  // Five roots become three: the blank path goes, and "/r/./a" repeats "/r/a", so its label "x" is
  // lost.
  auto roots = NormalizeRoots({{" ", "x"}, {"/r/a/", " "}, {"/r/./a", "x"}, {"b", "builtin"},
                               {"/r/c", " lab "}});
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].path, "/r/a");
  EXPECT_EQ(roots[0].source, "user");
  EXPECT_EQ(roots[1].path, "b");
  EXPECT_EQ(roots[1].source, "builtin");
  EXPECT_EQ(roots[2].path, "/r/c");
  // Only a blank label is replaced; the spaces around any other label are kept.
  EXPECT_EQ(roots[2].source, " lab ");
}

TEST(SkipDirTest, Names) {
  struct Case {
    const char* name;
    // "my-backup" is kept because the rule looks for ".backup" with its dot, which "x.backup-2"
    // contains.
    bool skip;
  } cases[] = {{".git", true},   {"old.bak", true},  {"Backup.BAK", true}, {"tool.bak.1", true},
               {"x.backup-2", true}, {"   ", true}, {"", true}, {".tmp-install", true},
               {"bakery", false}, {"my-backup", false}, {"notes", false}, {" notes ", false}};
  for (const auto& c : cases) EXPECT_EQ(ShouldSkipApplicationDir(c.name), c.skip) << c.name;
}

}  // namespace
}  // namespace mavrel::applications
