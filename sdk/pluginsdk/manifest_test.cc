/*
 * Checks manifest decoding, the validation rules and the file reader. The rule and decode tests
 * work on JSON text in memory, while the file tests build real files, links and a FIFO in a
 * temporary directory. Expected results are mostly complete message lists, so an extra, missing or
 * reordered message fails a case, and a change of wording in the validator has to be repeated
 * here.
 */
#include "sdk/pluginsdk/manifest.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mavrel::pluginsdk {
namespace {

namespace fs = std::filesystem;

// Reduces errors to their texts, in the same order, so that whole lists can be compared and
// printed.
std::vector<std::string> Messages(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const Error& e : errs) out.push_back(e.message());
  return out;
}

// Decodes and validates one text. A decode failure comes back as a single entry starting with
// "decode: ", so a case that unexpectedly fails to decode shows the cause in its diff instead of
// passing for a rule violation.
std::vector<std::string> Check(const std::string& text) {
  Result<Manifest> m = DecodeManifest(text);
  if (!m) return {"decode: " + m.error().message()};
  return Messages(m->ValidateAll());
}

TEST(ValidateTest, Rules) {
  using V = std::vector<std::string>;
  // The two sides of the length limit: 128 characters are the longest id accepted, 129 the
  // shortest refused for length.
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  struct Case {
    std::string name;
    std::string json;
    V want;
  };
  // Many cases set trust to "builtin" because that lifts the need for a command, binary or entry
  // point, leaving just the rule under test to speak. Lists with several messages must be written
  // in sorted order, as ValidateAll returns them.
  std::vector<Case> cases = {
      {"builtin with only an id", R"({"id":"x","trust":"builtin"})", {}},
      {"only an id: trust defaults to external",
       R"({"id":"x"})",
       {"managed plugins require command, binary, or entry_point"}},
      {"managed with a command", R"({"id":"x","command":["./run"]})", {}},
      {"blank binary and entry point do not count",
       R"({"id":"x","binary":"  ","entry_point":"\t"})",
       {"managed plugins require command, binary, or entry_point"}},
      {"missing id", R"({"trust":"builtin"})", {"id is required"}},
      {"blank id", R"({"id":"  ","trust":"builtin"})", {"id is required"}},
      {"id of 128 letters", R"({"id":")" + id128 + R"(","trust":"builtin"})", {}},
      {"id of 129 letters",
       R"({"id":")" + id129 + R"(","trust":"builtin"})",
       {"id \"" + id129 + "\" must match ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$"}},
      {"id starting with a dot",
       R"({"id":".hidden","trust":"builtin"})",
       {"id \".hidden\" must match ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$"}},
      {"id trimmed before the pattern", R"({"id":" a.b-c_d ","trust":"builtin"})", {}},
      {"id with a quote is escaped",
       R"({"id":"a\"b","trust":"builtin"})",
       {"id \"a\\\"b\" must match ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$"}},
      {"type with a blank around it",
       R"({"id":"x","trust":"builtin","type":" tool"})",
       {"type must be \"tool\" or \"pt\""}},
      {"bad mode",
       R"({"id":"x","trust":"builtin","mode":"embedded"})",
       {"mode must be \"managed\" or \"connecting\""}},
      {"managed over tcp",
       R"({"id":"x","trust":"builtin","transport":"tcp"})",
       {"managed plugins currently require transport \"stdio\""}},
      {"managed over an unknown transport",
       R"({"id":"x","trust":"builtin","transport":"pipe"})",
       {"managed plugins currently require transport \"stdio\"",
        "transport must be one of \"stdio\", \"tcp\", \"unix\""}},
      {"connecting without address",
       R"({"id":"x","mode":"connecting","transport":"tcp"})",
       {"connecting plugins require address or socket"}},
      {"connecting with a socket",
       R"({"id":"x","mode":"connecting","transport":"unix","socket":"/run/x.sock"})",
       {}},
      {"bad trust",
       R"({"id":"x","trust":"system","command":["a"]})",
       {"trust must be one of \"builtin\", \"community\", \"external\""}},
      {"runtime blank is set",
       R"({"id":"x","trust":"builtin","runtime":" "})",
       {"runtime must be \"go\" or \"python\" when set"}},
      {"runtime python", R"({"id":"x","trust":"builtin","runtime":"python"})", {}},
      {"pt without platform",
       R"({"id":"x","trust":"builtin","type":"pt"})",
       {"pt plugins should declare platform or capabilities.provides"}},
      {"pt with provides",
       R"({"id":"x","trust":"builtin","type":"pt","capabilities":{"provides":["platform.x"]}})",
       {}},
      {"pt with platform", R"({"id":"x","trust":"builtin","type":"pt","platform":"x"})", {}},
      {"blank want",
       R"({"id":"x","trust":"builtin","capabilities":{"wants":["a"," ","b"]}})",
       {"capabilities.wants[1] is empty"}},
      {"config schema types",
       R"({"id":"x","trust":"builtin","config_schema":{"token":{"type":"string","secret":true},
           "n":{"type":"int"},"m":{},"  ":{"type":"boolean"}}})",
       {"config_schema contains an empty key", "config_schema.m.type is invalid: \"\"",
        "config_schema.n.type is invalid: \"int\""}},
      {"several problems sorted by text",
       R"({"id":".x","type":"x","config_schema":{"k":{"type":"bad"}}})",
       {"config_schema.k.type is invalid: \"bad\"",
        "id \".x\" must match ^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$",
        "managed plugins require command, binary, or entry_point",
        "type must be \"tool\" or \"pt\""}},
      {"null top level", "null", {"id is required", "managed plugins require command, binary, or entry_point"}},
      {"unknown keys ignored", R"({"id":"x","trust":"builtin","source":"mcp","mcp":{"a":1}})", {}},
      {"nulls leave fields empty",
       R"({"id":"x","trust":"builtin","name":null,"command":null,"env":{"A":null},"hooks":[null]})",
       {}},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide those after it; the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(Check(c.json), c.want) << c.name;
}

// The manifest breaks three rules: the config type, the empty id and the missing command. Their
// messages start with "config_schema", "id" and "managed", so sorting puts the config one first
// although the id is checked before it.
TEST(ValidateTest, ValidateReturnsTheFirstSortedProblem) {
  Result<Manifest> m = DecodeManifest(R"({"id":"","config_schema":{"k":{"type":"x"}}})");
  ASSERT_TRUE(m);
  Status st = m->Validate();
  // Must be fatal, since the next line reads the error, which exists only on failure.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "config_schema.k.type is invalid: \"x\"");
  Result<Manifest> ok = DecodeManifest(R"({"id":"ok","trust":"builtin"})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Validate());
}

// First decodes a manifest that sets the known keys together and samples the results, then feeds
// texts that must be refused.
TEST(DecodeTest, EveryFieldAndStrictTypes) {
  Result<Manifest> m = DecodeManifest(R"({
    "id":"echo","name":"Echo","version":"1.0","type":"pt","mode":"managed","transport":"stdio",
    "address":"a","socket":"s","trust":"community","description":"d","author":"me",
    "entry_point":"main.py","class_name":"C","command":["python","main.py"],"env":{"K":"V"},
    "runtime":"python","language":"python","binary":"b","workdir":"w","platform":"echo",
    "python":"python3","venv_dir":".venv","requirements":["x==1"],"requirements_file":"r.txt",
    "install_project":true,"capabilities":{"wants":["event.publish"],"provides":["platform.echo"],
    "secrets":["s1"],"secret_names":["n1"]},"restart_policy":{"max":3},"auth":{"k":"v"},
    "config_schema":{"token":{"type":"string","description":"t","required":true,"default":"x",
    "secret":true,"format":"password","enum":["a","b"],"minimum":1,"maximum":2.5}},
    "permissions":["net"],"supports_hot_reload":true,"hooks":[{"event":"x"}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, "echo");
  EXPECT_EQ(m->name, "Echo");
  EXPECT_EQ(m->command, (std::vector<std::string>{"python", "main.py"}));
  EXPECT_EQ(m->env.at("K"), "V");
  EXPECT_EQ(m->requirements_file, "r.txt");
  EXPECT_TRUE(m->install_project);
  EXPECT_EQ(m->capabilities.secret_names, std::vector<std::string>{"n1"});
  // The object is kept as raw JSON, so its members are reached by key and not through a typed
  // field.
  EXPECT_EQ(m->restart_policy["max"], 3);
  const ConfigField& f = m->config_schema.at("token");
  EXPECT_TRUE(f.required && f.secret);
  EXPECT_EQ(f.default_value, "x");
  EXPECT_EQ(f.enum_values, (std::vector<std::string>{"a", "b"}));
  // The text has the integer 1, stored as a double. An unset optional never equals a number, so
  // this also proves that the bound was set.
  EXPECT_EQ(f.minimum, 1.0);
  EXPECT_EQ(f.maximum, 2.5);
  EXPECT_TRUE(m->supports_hot_reload);
  ASSERT_EQ(m->hooks.size(), 1u);
  // The sample is valid as well: it is managed over stdio with a command, and as a "pt" it names a
  // platform. Its address and socket do no harm, as no rule forbids them in managed mode.
  EXPECT_TRUE(m->ValidateAll().empty());

  // Most of these put a wrong JSON type at a different depth: a top-level key, a map value, a list
  // element, a nested field. The last two are a root that is an array and a text cut off after a
  // comma.
  for (const std::string& bad : std::vector<std::string>{
           R"({"id":5})",
           R"({"id":"x","env":{"PORT":8080}})",
           R"({"id":"x","hooks":{"tool.pre":{"command":"x"}}})",
           R"({"id":"x","command":"run"})",
           R"({"id":"x","command":["a",3]})",
           R"({"id":"x","install_project":"yes"})",
           R"({"id":"x","capabilities":{"wants":"all"}})",
           R"({"id":"x","auth":[]})",
           R"({"id":"x","config_schema":{"k":{"minimum":"1"}}})",
           R"({"id":"x","config_schema":{"k":"string"}})",
           R"([1,2])",
           R"({"id":"x",)",
       }) {
    EXPECT_FALSE(DecodeManifest(bad)) << bad;
  }
}

// Gives each test its own new directory, so files of the same name in different tests cannot meet.
class ManifestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a literal pointer, because mkdtemp replaces the six X characters in
    // place.
    char tmpl[] = "/tmp/mavrel_manifest_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes links themselves and not what they point to, so the link to /dev/zero does no harm
  // here.
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary that ends with its statement, which flushes and closes the file
  // before the path is handed out. A caller can therefore read the full text at once.
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(ManifestFileTest, ReadDecodeAndValidate) {
  EXPECT_TRUE(ValidateManifestFile(Write("ok.json", R"({"id":"ok","command":["./x"]})")).empty());

  std::string missing = (dir_ / "missing.json").string();
  // The wording is the system's own text for the error with its first letter lowered, so this
  // comparison expects the English messages.
  EXPECT_EQ(Messages(ValidateManifestFile(missing)),
            std::vector<std::string>{"open " + missing + ": no such file or directory"});

  // The reader does not look for a manifest.json inside a directory; the command line adds that
  // name before it calls the validator.
  EXPECT_EQ(Messages(ValidateManifestFile(dir_.string())),
            std::vector<std::string>{"read " + dir_.string() + ": is a directory"});

  // The field path must lead to the entry, env.A, and not just to env.
  std::vector<std::string> bad_env =
      Messages(ValidateManifestFile(Write("env.json", R"({"id":"x","env":{"A":1}})")));
  ASSERT_EQ(bad_env.size(), 1u);
  EXPECT_EQ(bad_env[0], "parse manifest: cannot unmarshal number into field env.A of type string");

  std::vector<std::string> bad_json = Messages(ValidateManifestFile(Write("bad.json", "{")));
  ASSERT_EQ(bad_json.size(), 1u);
  // Only the prefix is fixed; the rest is the JSON parser's wording.
  EXPECT_EQ(bad_json[0].rfind("parse manifest: ", 0), 0u) << bad_json[0];

  // Shows that broken rules come back as separate errors without the "parse manifest" prefix,
  // unlike the decode failures above.
  EXPECT_EQ(Messages(ValidateManifestFile(Write("two.json", R"({"type":"pt","trust":"builtin"})"))),
            (std::vector<std::string>{"id is required",
                                      "pt plugins should declare platform or capabilities.provides"}));
}

// A FIFO would block the read for ever and a link to /dev/zero read until memory runs out: only
// regular files of at most 1 MiB are read, and each refusal names the path.
TEST_F(ManifestFileTest, OnlySmallRegularFilesAreRead) {
  // Nothing opens the writing end, so a blocking open would hang the test at this file.
  std::string fifo = (dir_ / "fifo.json").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = (dir_ / "zero.json").string();
  fs::create_symlink("/dev/zero", zero);
  // The spaces alone fill the limit, so the JSON around them takes the file over it. Blanks
  // between members are legal JSON, which leaves the size as the only reason to refuse the file.
  const std::string big_text =
      R"({"id":"big","command":["./x"],)" + std::string(kMaxManifestBytes, ' ') + R"("k":1})";
  std::string big = Write("big.json", big_text);
  // Exactly the limit: 12 characters of opening text, 1048576 - 13 = 1048563 spaces and the
  // closing brace make 1048576.
  std::string edge =
      Write("edge.json", R"({"id":"edge")" + std::string(kMaxManifestBytes - 13, ' ') + "}");
  std::string linked = (dir_ / "linked.json").string();
  // The inner Write runs first, so the target exists when the link to it is made. Links as such
  // are accepted; what counts is the file behind them.
  fs::create_symlink(Write("ok.json", R"({"id":"ok","command":["./x"]})"), linked);
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {fifo, {"read " + fifo + ": not a regular file"}},
      {zero, {"read " + zero + ": not a regular file"}},
      {big, {"read " + big + ": larger than 1048576 bytes"}},
      {linked, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Messages(ValidateManifestFile(c.path)), c.want) << c.path;
  // Read without validation, because this manifest names no command and would be reported for
  // that. The size check then shows that a file at the limit is returned whole.
  auto text = ReadManifestFile(edge);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(text->size(), kMaxManifestBytes);
}

}  // namespace
}  // namespace mavrel::pluginsdk
