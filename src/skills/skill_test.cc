/*
 * Checks how a SKILL.md becomes a SkillRecord, from the split of the text to the JSON form. Tests
 * of whole files go through Parse, which writes a real file below a TempDir and runs ParseSkillMD
 * on it, while the rules for splitting, lists, hashes and directory names are also tested directly
 * through the internal functions. Each test that needs the disk makes its own TempDir, so no test
 * depends on the files of another.
 */
#include "src/skills/skill.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/yaml_testing.h"
#include "src/skills/skill_internal.h"
#include "src/skills/test_util.h"

namespace mavrel::skills {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using ::mavrel::TempDir;
using testing::WriteFile;

// Writes `text` as <root>/<dir>/SKILL.md and parses it as an external skill.
SkillRecord Parse(const TempDir& root, std::string_view text, const std::string& dir = "pdf") {
  // Calls with the same `dir` share one path, so a test that parses several texts in turn relies
  // on WriteFile replacing the earlier content.
  const std::string path = root.path() + "/" + dir + "/SKILL.md";
  WriteFile(path, text);
  Result<SkillRecord> r = ParseSkillMD(path, kSourceExternal);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // EXPECT_TRUE does not stop the test. The empty record lets the caller's own checks fail instead
  // of reading a value that is not there.
  return r.value_or(SkillRecord{});
}

TEST(SkillFormatTest, FileWithoutFrontMatterTakesDefaults) {
  TempDir root;
  const std::string text = "# PDF\nUse the tools.\n";
  SkillRecord r = Parse(root, text);
  EXPECT_EQ(r.name, "pdf");
  EXPECT_EQ(r.description, "");
  EXPECT_EQ(r.status, kStatusOK);
  EXPECT_TRUE(r.user_invocable);
  EXPECT_FALSE(r.disable_model_invocation);
  EXPECT_EQ(r.model, "inherit");
  EXPECT_EQ(r.context, "main");
  EXPECT_EQ(r.shell, "bash");
  EXPECT_EQ(r.raw_body, text);
  EXPECT_EQ(r.source, kSourceExternal);
  EXPECT_EQ(r.path, root.path() + "/pdf/SKILL.md");
  // Without front matter the body and the hashed bytes are the same text.
  EXPECT_EQ(r.hash, internal::ContentHash(text));
  // The default clock is the real one, so the test can ask no more than that a time was set.
  EXPECT_NE(r.loaded_at, std::chrono::system_clock::time_point{});
}

TEST(SkillFormatTest, SplitFrontMatterCases) {
  struct Case {
    const char* text;
    bool has;
    const char* fm;
    const char* body;
  };
  // The rows show that the front matter begins with the newline of its opening line, that the rest
  // of the closing line falls to the body, and that a byte order mark before the dashes hides the
  // block. An empty block still counts as front matter.
  const Case cases[] = {
      {"---\nname: a\n---\nbody\n", true, "\nname: a", "body\n"},
      {"---\nname: a\nno close\n", false, "", "---\nname: a\nno close\n"},
      {"---\nname: a\n---\r\nbody", true, "\nname: a", "\r\nbody"},
      {"---\nname: a\n----\nbody", true, "\nname: a", "-\nbody"},
      {"---\nname: a\n--- trailing\nbody", true, "\nname: a", " trailing\nbody"},
      {"\xEF\xBB\xBF---\nname: a\n---\nb", false, "", "\xEF\xBB\xBF---\nname: a\n---\nb"},
      {"---\n---\nbody", true, "", "body"},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    internal::SplitText s = internal::SplitFrontMatter(c.text);
    EXPECT_EQ(s.has_front_matter, c.has);
    EXPECT_EQ(s.front_matter, c.fm);
    EXPECT_EQ(s.body, c.body);
  }
}

TEST(SkillFormatTest, FrontMatterFields) {
  TempDir root;
  // The values differ from the defaults, so a key that is not read shows up. The argument-hint is
  // quoted because a bare [file] would be a sequence and fail the decoding; "arguments" and
  // "unknown_key" are there to be ignored.
  SkillRecord r = Parse(root,
                        "---\n"
                        "name: pdf-tools\n"
                        "description: Work with PDF files\n"
                        "when_to_use: when a PDF is attached\n"
                        "version: 1.2\n"
                        "author: Ann\n"
                        "license: MIT\n"
                        "compatibility: linux\n"
                        "disable-model-invocation: true\n"
                        "user-invocable: false\n"
                        "allowed-tools: Bash(git status), Read\n"
                        "disallowed-tools: Write Edit\n"
                        "model: fast\n"
                        "effort: high\n"
                        "context: fork\n"
                        "agent: helper\n"
                        "paths: ['docs/**', '', {x: 1}, ' src/** ']\n"
                        "shell: zsh\n"
                        "trigger_keywords: [pdf, 合同]\n"
                        "related_files: [reference.md]\n"
                        "usage_logic: first read, then act\n"
                        "argument-hint: '[file]'\n"
                        "arguments: [a, b]\n"
                        "unknown_key: {deep: [1, 2]}\n"
                        "---\n"
                        "Body here\n");
  EXPECT_EQ(r.status, kStatusOK) << r.load_error;
  EXPECT_EQ(r.name, "pdf-tools");
  EXPECT_EQ(r.description, "Work with PDF files");
  EXPECT_EQ(r.when_to_use, "when a PDF is attached");
  // The text of the scalar is kept as written, although YAML would read it as a number.
  EXPECT_EQ(r.version, "1.2");
  EXPECT_EQ(r.author, "Ann");
  EXPECT_EQ(r.license, "MIT");
  EXPECT_EQ(r.compatibility, "linux");
  EXPECT_TRUE(r.disable_model_invocation);
  EXPECT_FALSE(r.user_invocable);
  // Commas split first, so a blank inside parentheses stays.
  EXPECT_THAT(r.allowed_tools, ElementsAre("Bash(git status)", "Read"));
  EXPECT_THAT(r.disallowed_tools, ElementsAre("Write", "Edit"));
  EXPECT_EQ(r.model, "fast");
  EXPECT_EQ(r.effort, "high");
  EXPECT_EQ(r.context, "fork");
  EXPECT_EQ(r.agent, "helper");
  // The empty item and the mapping are dropped, and the blanks around the last item are trimmed.
  EXPECT_THAT(r.paths, ElementsAre("docs/**", "src/**"));
  EXPECT_EQ(r.shell, "zsh");
  EXPECT_THAT(r.trigger_keywords, ElementsAre("pdf", "合同"));
  // No reference.md was written: an entry has to lie inside the directory, not exist.
  EXPECT_THAT(r.required_files, ElementsAre("reference.md"));
  // The comma rule applies to prose as well, so one sentence becomes two entries.
  EXPECT_THAT(r.usage_logic, ElementsAre("first read", "then act"));
  EXPECT_EQ(r.raw_body, "Body here\n");
}

TEST(SkillFormatTest, ListRule) {
  struct Case {
    const char* yaml;
    std::optional<std::vector<std::string>> want;
  };
  // The quoted row of commas does enter comma mode, but leaves no piece after trimming and so
  // gives nullopt, like the row of blanks.
  const Case cases[] = {
      {"Read Grep Glob", std::vector<std::string>{"Read", "Grep", "Glob"}},
      {"Read, Write", std::vector<std::string>{"Read", "Write"}},
      {"'  , ,  '", std::nullopt},
      {"'   '", std::nullopt},
      {"[' a ', '', [x], {k: v}, b]", std::vector<std::string>{"a", "b"}},
      {"{k: v}", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(internal::ToStringSlice(YAML::Load(c.yaml)), c.want);
  }
}

TEST(SkillFormatTest, UserInvocableKeyPresentWithoutValueIsTrue) {
  TempDir root;
  // A null value leaves the flag unset, and unset means true for this key.
  EXPECT_TRUE(Parse(root, "---\nuser-invocable:\n---\n").user_invocable);
  EXPECT_FALSE(Parse(root, "---\nuser-invocable: false\n---\n").user_invocable);
}

TEST(SkillFormatTest, EmptyOrMissingNameUsesTheDirectory) {
  TempDir root;
  // An empty name has to behave like a missing one, or the skill would have no name at all.
  EXPECT_EQ(Parse(root, "---\nname: ''\n---\n", "docx").name, "docx");
  EXPECT_EQ(Parse(root, "---\ndescription: x\n---\n", "xlsx").name, "xlsx");
}

TEST(SkillFormatTest, MetadataRule) {
  TempDir root;
  struct Case {
    const char* front;
    nlohmann::json want;
  };
  // In the first row the mapping is text inside a quoted scalar and is parsed a second time. An
  // empty mapping gives null by itself, yet a homepage next to it creates the object. Where both
  // places name a homepage, the one inside the metadata stays.
  const Case cases[] = {
      {"metadata: '{\"a\": 1, \"b\": {\"c\": \"d\"}}'",
       nlohmann::json{{"a", 1}, {"b", {{"c", "d"}}}}},
      {"metadata: {}", nullptr},
      {"metadata: {}\nhomepage: https://example.org", nlohmann::json{{"homepage", "https://example.org"}}},
      {"metadata: {homepage: mine, n: [1, two]}\nhomepage: theirs",
       nlohmann::json{{"homepage", "mine"}, {"n", {1, "two"}}}},
      {"metadata: plain text", nullptr},
      {"metadata: ~", nullptr},
      {"metadata: [1, 2]", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.front);
    SkillRecord r = Parse(root, std::string("---\n") + c.front + "\n---\n");
    EXPECT_EQ(r.status, kStatusOK) << r.load_error;
    EXPECT_EQ(r.metadata, c.want);
  }
}

TEST(SkillFormatTest, FrontMatterThatDoesNotDecodeGivesAnErrorRecord) {
  TempDir root;
  // Each row fails for its own reason: a list or a mapping for a text key, a word and a quoted
  // string for a boolean key, a document that is not a mapping, and YAML that does not parse.
  const char* bad[] = {
      "description: [a, b]",
      "name: {x: 1}",
      "disable-model-invocation: maybe",
      "user-invocable: 'true'",
      "just a scalar",
      "name: [unclosed",
  };
  for (const char* front : bad) {
    SCOPED_TRACE(front);
    SkillRecord r = Parse(root, std::string("---\n") + front + "\n---\nThe body\n", "broken");
    EXPECT_EQ(r.status, kStatusError);
    EXPECT_THAT(r.load_error, StartsWith("frontmatter: "));
    EXPECT_EQ(r.name, "broken");
    // The body is split off before the YAML is decoded, so it survives the error.
    EXPECT_EQ(r.raw_body, "The body\n");
    EXPECT_FALSE(r.user_invocable);
    // An error record is not given the usual defaults, so the model is empty here and not
    // "inherit".
    EXPECT_EQ(r.hash, "");
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.loaded_at, std::chrono::system_clock::time_point{});
    EXPECT_EQ(r.source, kSourceExternal);
  }
}

TEST(SkillFormatTest, HostileFrontMatterIsAnErrorOfThatSkillOnly) {
  TempDir root;
  struct Case {
    std::string name, front, error;
  };
  const std::vector<Case> cases = {
      {"metadata that holds itself", "name: loop\nmetadata: &a {k: *a}\n",
       "frontmatter: yaml: alias cycle at line 3, column 11"},
      {"hooks that hold themselves", "hooks: &h [*h]\n",
       "frontmatter: yaml: alias cycle at line 2, column 8"},
      {"cycle in an unknown key", "other: &o [*o]\n", "frontmatter: yaml: alias cycle"},
      {"deep through aliases", yaml::testing::AliasChainDoc("metadata", 600),
       "frontmatter: yaml: expands to more than 100000 nodes"},
      {"deeper than the parser goes", yaml::testing::NestedDoc("metadata", 600),
       "frontmatter: yaml: yaml-cpp"},
      {"alias bomb", yaml::testing::AliasBombDoc("metadata"),
       "frontmatter: yaml: expands to more than 100000 nodes"},
      {"text bomb", yaml::testing::TextBombDoc("hooks"),
       "frontmatter: yaml: expands to more than 16777216 bytes of text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each `front` has to end in a newline, since the closing dashes are recognised only after
    // one.
    SkillRecord r = Parse(root, "---\n" + c.front + "---\nThe body\n", "hostile");
    EXPECT_EQ(r.status, kStatusError);
    // Some rows give just the beginning of the message, so the start is compared and not the
    // whole.
    EXPECT_THAT(r.load_error, StartsWith(c.error));
    EXPECT_EQ(r.name, "hostile");
    EXPECT_EQ(r.raw_body, "The body\n");
  }
  // Metadata written as text is parsed on its own, within the same limits.
  SkillRecord text = Parse(root, "---\nmetadata: \"{a: &x [*x]}\"\n---\n");
  // For the outer document the cycle is mere text inside a string, so the check of the front
  // matter passes and only the metadata is lost.
  EXPECT_EQ(text.status, kStatusOK) << text.load_error;
  EXPECT_TRUE(text.metadata.is_null());
}

TEST(SkillFormatTest, HooksAreReadInTheManifestFormAndBadOnesDropped) {
  TempDir root;
  SkillRecord r = Parse(root,
                        "---\nhooks:\n  - event: tool.pre_execute\n"
                        "    handler: {type: command, command: 'echo hi'}\n---\n");
  // ASSERT ends the test on a wrong count, because the next lines index the list.
  ASSERT_EQ(r.hooks.size(), 1u);
  EXPECT_EQ(r.hooks[0].event_pattern, "tool.pre_execute");
  // The path of the SKILL.md is recorded as the origin of its hooks.
  EXPECT_EQ(r.hooks[0].source, root.path() + "/pdf/SKILL.md");

  // This hook names no event. It is dropped, while the skill itself stays usable.
  SkillRecord dropped = Parse(root, "---\nhooks:\n  - handler: {type: command}\n---\n");
  EXPECT_EQ(dropped.status, kStatusOK);
  EXPECT_THAT(dropped.hooks, IsEmpty());
}

TEST(SkillFormatTest, ResourceFiles) {
  TempDir root;
  const std::string dir = root.path() + "/pdf";
  WriteFile(dir + "/SKILL.md", "x");
  WriteFile(dir + "/reference.md", "r");
  WriteFile(dir + "/.hidden", "h");
  WriteFile(dir + "/cache.pyc", "c");
  WriteFile(dir + "/scripts/run.py", "p");
  WriteFile(dir + "/scripts/SKILL.md", "nested");
  WriteFile(dir + "/.git/config", "g");
  WriteFile(dir + "/B.txt", "b");
  // Writes SKILL.md again with the same text, then scans the files made above.
  SkillRecord r = Parse(root, "x");
  // Names are in byte order, so "." comes before "B" and capitals before small letters. The file
  // in .git is listed because the rule for hidden names looks at the file's own name, not at its
  // directories.
  EXPECT_THAT(r.resource_files,
              ElementsAre(".git/config", "B.txt", "reference.md", "scripts/run.py"));
}

TEST(SkillFormatTest, RelatedFilesThatEscapeTheSkillAreDropped) {
  TempDir root;
  const std::string dir = root.path() + "/pdf";
  // The target really exists, so a refusal cannot come from a missing file.
  WriteFile(root.path() + "/outside/secret.txt", "s");
  fs::create_directories(dir);
  // By its text "link/secret.txt" lies inside the skill; resolving the link shows that it leads
  // out.
  fs::create_symlink(root.path() + "/outside", dir + "/link");
  WriteFile(dir + "/docs/ok.md", "ok");
  SkillRecord r = Parse(root,
                        "---\nrelated_files: [docs/ok.md, ../outside/secret.txt, /etc/passwd, "
                        "link/secret.txt, docs/../docs/ok.md, missing.md]\n---\n");
  // Entries come back as they were written, so the detour through ".." is still there, and the
  // missing file is kept.
  EXPECT_THAT(r.required_files, ElementsAre("docs/ok.md", "docs/../docs/ok.md", "missing.md"));
}

TEST(SkillFormatTest, HashRule) {
  // With no bytes to mix in, the result is the start value itself in hexadecimal.
  EXPECT_EQ(internal::ContentHash(""), "14650fb0739d0383");
  EXPECT_EQ(internal::ContentHash("abc"), "e16801510db89efd");
  TempDir root;
  const std::string text = "---\nname: a\n---\nbody text\n";
  const std::string h = Parse(root, text).hash;
  std::string changed = text;
  // Changes the last letter before the final newline from "t" to "T", so the two texts have the
  // same length and differ in one byte of the body.
  changed[changed.size() - 2] = 'T';
  EXPECT_NE(Parse(root, changed).hash, h);
}

TEST(SkillFormatTest, UnreadableFileIsAnError) {
  TempDir root;
  Result<SkillRecord> r = ParseSkillMD(root.path() + "/nope/SKILL.md", kSourceExternal);
  ASSERT_FALSE(r.has_value());
  // The rest of the message is the system's text for the error, which this test leaves open.
  EXPECT_THAT(r.error().message(), StartsWith("read " + root.path() + "/nope/SKILL.md: "));
}

// Only a regular SKILL.md of a sane size is read: a FIFO without a writer, a device or a
// directory by that name is refused at once, not waited on or read for ever.
TEST(SkillFormatTest, OnlyARegularFileOfASaneSizeIsRead) {
  TempDir root;
  const std::string missing = root.path() + "/nope/SKILL.md";
  const std::string fifo = root.path() + "/fifo/SKILL.md";
  std::filesystem::create_directories(root.path() + "/fifo");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = root.path() + "/dir/SKILL.md";
  std::filesystem::create_directories(dir);
  const std::string big = root.path() + "/big/SKILL.md";
  // The filler alone is exactly the limit of 4194304 bytes; the 18 bytes of front matter push the
  // file over it.
  WriteFile(big, "---\nname: big\n---\n" + std::string(4u << 20, 'x'));
  struct Case {
    std::string path;
    std::string error;
  };
  // The path appears twice in the refusals of the FIFO, the directory and the device: once from
  // the "read" prefix and once from the wrapped message.
  for (const Case& c : std::vector<Case>{
           {missing, "read " + missing + ": No such file or directory"},
           {fifo, "read " + fifo + ": not a regular file: " + fifo},
           {dir, "read " + dir + ": not a regular file: " + dir},
           {"/dev/zero", "read /dev/zero: not a regular file: /dev/zero"},
           {big, "read " + big + ": file too large: " +
                     std::to_string(std::filesystem::file_size(big)) + " bytes (max 4194304)"},
       }) {
    Result<SkillRecord> r = ParseSkillMD(c.path, kSourceExternal);
    // Must stop here on success, as the next line reads the error.
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // An ordinary file under the same root still parses after the refusals.
  EXPECT_EQ(Parse(root, "---\nname: fine\n---\nbody\n").name, "fine");
}

TEST(SkillFormatTest, DirName) {
  EXPECT_EQ(internal::DirName("skills/pdf/SKILL.md"), "pdf");
  // A bare file name has no directory to take a name from, so the result is "." and not an empty
  // string.
  EXPECT_EQ(internal::DirName("SKILL.md"), ".");
  EXPECT_EQ(internal::DirName("/abs/x/SKILL.md"), "x");
}

TEST(SkillFormatTest, SourceRanks) {
  EXPECT_EQ(SourceRank("builtin"), 1);
  EXPECT_EQ(SourceRank("plugin"), 3);
  // Project and external share a rank on purpose of the rule, as do personal and self-developed.
  EXPECT_EQ(SourceRank("project"), 4);
  EXPECT_EQ(SourceRank("external"), 4);
  EXPECT_EQ(SourceRank("personal"), 5);
  EXPECT_EQ(SourceRank("self-developed"), 5);
  EXPECT_EQ(SourceRank("other"), 0);
}

TEST(SkillFormatTest, JSONForm) {
  TempDir root;
  SkillRecord r = Parse(root, "---\nname: n\ndescription: d\n---\nbody");
  nlohmann::ordered_json j = SkillRecordToJSON(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The exact list checks the order and also what is left out: empty texts and lists, null
  // metadata and the body. There is no resource_files key because the directory holds nothing but
  // SKILL.md.
  EXPECT_THAT(keys, ElementsAre("name", "description", "path", "disable_model_invocation",
                                "user_invocable", "model", "context", "shell", "hash",
                                "loaded_at", "source", "status"));
  EXPECT_EQ(j["model"], "inherit");

  SkillRecord bad = Parse(root, "---\nname: [x\n---\n");
  nlohmann::ordered_json jb = SkillRecordToJSON(bad);
  // An error record has no load time, so the fixed zero date is written.
  EXPECT_EQ(jb["loaded_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(jb["status"], "error");
  EXPECT_THAT(jb["load_error"].get<std::string>(), HasSubstr("frontmatter: "));
}

}  // namespace
}  // namespace mavrel::skills
