/*
 * Runs the edit tool end to end on real files: the fixture writes a file into a temporary
 * directory, makes one call with JSON arguments, and the test compares the error, the data and the
 * bytes on disk. One table covers how a match is selected and how several edits combine; separate
 * tests cover the report, the guards, paths, permission bits, links and a concurrent reader. A new
 * tool object is built for each call, so what one step leaves for the next is the file itself, and
 * several tests chain edits that way.
 */
#include "src/tools/file_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/temp_dir.h"
#include "src/tools/file_tools.h"

namespace mavrel::tools {
namespace {

using nlohmann::json;

// GoogleTest constructs a fresh fixture for each test, so each one starts with its own directory
// and files never leak between tests.
class FileEditorTest : public ::testing::Test {
 protected:
  // Binary mode keeps CRLF input byte for byte. The stream is a temporary, closed at the end of
  // its statement, so the content has reached the file before the path is returned. Calling it
  // twice with the default name overwrites the first file.
  std::string Put(const std::string& content, const std::string& name = "f.txt") {
    const std::string p = dir_.path() + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    return p;
  }
  // Dereferences the result unchecked, so the file must exist and fit within the edit size limit.
  static std::string Slurp(const std::string& p) {
    return ReadFileBytes(Context(), p, kFileEditMaxBytes)->bytes;
  }
  // The tool gets no private files here, so no path is refused on that ground. Execute must
  // deliver its result at once, since it is dereferenced directly.
  ToolResult Edit(json args, const ToolContext& tc = {}) {
    FileEditorTool tool;
    return *tool.Execute(Context(), args, tc).result;
  }
  TempDir dir_{"file-editor"};
};

// One call per row, each on a freshly written file, so rows don't depend on their order.
TEST_F(FileEditorTest, SelectionCountAndOverlapTexts) {
  // "dup" at lines 4 and 9 of a twelve-line file, "pair" on lines 8 and 12, "tri" on 7 and 12.
  std::string lines[13];
  // Slot 0 stays unused so that an index equals the line number quoted in the errors.
  for (int i = 1; i <= 12; ++i) lines[i] = "line" + std::to_string(i);
  lines[4] = "dup";
  lines[9] = "dup";
  lines[8] = "pair";
  lines[12] = "pair tri";
  lines[7] = "tri";
  std::string body;
  for (int i = 1; i <= 12; ++i) body += lines[i] + "\n";
  // Matches may overlap when they are counted: "aa" in "aaa" is found at 0 and at 1, and the spans
  // [0,2) and [1,3) share byte 1, which is refused. Spans that only touch are fine, as [0,5) and
  // [5,9) in "helloworld" show.
  struct Case {
    const char* name;
    std::string content;
    json args;
    // An empty string asks only for success and a correct hash. "line12 TRI" and "D@9" are
    // markers, not contents; the loop below gives them their own checks, so a new marker needs a
    // branch there.
    std::string want;  // file afterwards, or "ERR " + the error
  } cases[] = {
      {"unique", body, {{"old_text", "line3"}, {"new_text", "L3"}}, ""},
      {"several without a selector", body, {{"old_text", "dup"}, {"new_text", "x"}},
       "ERR edits[0]: old_text matches 2 times (must be unique; matches at lines 4, 9; provide "
       "line_number, occurrence, or replace_all)"},
      {"replace_all with too many expected", body,
       {{"old_text", "dup"}, {"new_text", "x"}, {"replace_all", true}, {"expected_replacements", 3}},
       "ERR edits[0]: expected 3 replacement(s) but found 2 (matches at lines 4, 9)"},
      {"line_number tie", body, {{"old_text", "pair"}, {"new_text", "x"}, {"line_number", 10}},
       "ERR edits[0]: old_text matches 2 times near line 10 (ambiguous; matches at lines 8, 12; "
       "provide occurrence)"},
      {"line_number nearest", body, {{"old_text", "tri"}, {"new_text", "TRI"}, {"line_number", 10}},
       "line12 TRI"},
      {"occurrence wins over line_number", body,
       {{"old_text", "dup"}, {"new_text", "D"}, {"occurrence", 2}, {"line_number", 1}}, "D@9"},
      {"occurrence out of range", body, {{"old_text", "dup"}, {"new_text", "x"}, {"occurrence", 3}},
       "ERR edits[0]: occurrence 3 out of range (2 match(es) at lines 4, 9)"},
      {"replace_all with occurrence", body,
       {{"old_text", "dup"}, {"new_text", "x"}, {"replace_all", true}, {"occurrence", 1}},
       "ERR edits[0]: replace_all cannot be combined with line_number or occurrence"},
      {"replace_all with zero anchors", body,
       {{"old_text", "dup"}, {"new_text", "x"}, {"replace_all", true}, {"occurrence", 0},
        {"line_number", 0}},
       ""},
      {"expected 2 with line_number", body,
       {{"old_text", "dup"}, {"new_text", "x"}, {"expected_replacements", 2}, {"line_number", 5}},
       "ERR edits[0]: expected 2 replacement(s) but found 1 (matches at lines 4)"},
      {"expected 2 alone", body, {{"old_text", "dup"}, {"expected_replacements", 2}},
       "ERR edits[0]: expected_replacements=2 requires replace_all=true (or occurrence/line_number "
       "for a single match)"},
      {"expected 0", body, {{"old_text", "dup"}, {"expected_replacements", 0}},
       "ERR edits[0]: expected_replacements must be a positive integer"},
      // Counts past int64 are refused as too many, not converted out of range.
      {"expected 1e300", body,
       {{"old_text", "dup"}, {"new_text", "x"}, {"replace_all", true}, {"expected_replacements", 1e300}},
       "ERR edits[0]: expected 9223372036854775807 replacement(s) but found 2 (matches at lines 4, 9)"},
      {"expected -1e300", body, {{"old_text", "dup"}, {"expected_replacements", -1e300}},
       "ERR edits[0]: expected_replacements must be a positive integer"},
      {"overlap inside replace_all", "aaa", {{"old_text", "aa"}, {"new_text", "b"}, {"replace_all", true}},
       "ERR edits[0] and edits[0] overlap (spans [0,2) and [1,3))"},
      {"adjacent spans", "helloworld",
       {{"edits", {{{"old_text", "hello"}, {"new_text", "A"}}, {{"old_text", "worl"}, {"new_text", "B"}}}}},
       "ABd"},
      {"second edit fails, nothing applied", "abc",
       {{"edits", {{{"old_text", "a"}, {"new_text", "x"}}, {{"old_text", "zz"}, {"new_text", "y"}}}}},
       "ERR edits[1]: old_text not found (searched for \"zz\")"},
      {"edits wins over old_text", "abc",
       {{"old_text", "a"}, {"new_text", "q"}, {"edits", {{{"old_text", "b"}, {"new_text", "B"}}}}},
       "aBc"},
      {"edits null falls back", "abc", {{"old_text", "a"}, {"new_text", "q"}, {"edits", nullptr}}, "qbc"},
      {"no new_text deletes", "abc", {{"old_text", "b"}}, "ac"},
      {"edits not a list", "abc", {{"edits", "x"}}, "ERR edits must be an array of objects"},
      {"edits empty", "abc", {{"edits", json::array()}}, "ERR edits array is empty"},
      {"element not an object", "abc", {{"edits", {1}}},
       "ERR edits[0]: must be an object with old_text/new_text"},
      {"element with empty old_text", "abc", {{"edits", {{{"new_text", "x"}}}}},
       "ERR edits[0]: old_text is empty"},
      {"single form without old_text", "abc", {{"new_text", "x"}}, "ERR old_text (or edits) is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = Put(c.content);
    json args = c.args;
    // The path is added to a copy, as it is known only once the file has been written.
    args["path"] = p;
    ToolResult r = Edit(args);
    if (c.want.starts_with("ERR ")) {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, c.want.substr(4));
      EXPECT_EQ(Slurp(p), c.content) << "a failed edit leaves the file alone";
      continue;
    }
    ASSERT_TRUE(r.success) << r.error;
    const std::string now = Slurp(p);
    if (c.want == "line12 TRI") {
      EXPECT_NE(now.find("pair TRI\n"), std::string::npos);
      EXPECT_NE(now.find("\ntri\n"), std::string::npos);
    } else if (c.want == "D@9") {
      EXPECT_EQ(r.data["edits"][0]["start_line"], 9);
    } else if (!c.want.empty()) {
      EXPECT_EQ(now, c.want);
    }
    // The reported hash must describe the bytes on disk, because a caller can pass it as the guard
    // of its next edit.
    EXPECT_EQ(r.data["after_hash"], crypto::Sha256Hex(now));
  }
}

// The search text uses bare line feeds while the file uses CRLF: it must still match, and the
// replacement must take over the file's line endings.
TEST_F(FileEditorTest, ReportOfASuccessfulCall) {
  const std::string p = Put("one\r\ntwo\r\nthree\r\n");
  ToolResult r = Edit({{"path", p}, {"old_text", "two\nthree\n"}, {"new_text", "2\n3\n"}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(Slurp(p), "one\r\n2\r\n3\r\n");
  EXPECT_EQ(r.output, "applied 1 edit(s) (1 replacement(s)) to " + p);
  EXPECT_EQ(r.data["edits"], (json{{{"index", 0},
                                    {"start_line", 2},
                                    {"end_line", 3},
                                    {"replacements", 1},
                                    {"before", "two\r\nthree\r\n"},
                                    {"after", "2\r\n3\r\n"}}}));
  EXPECT_EQ(r.data["before_hash"], crypto::Sha256Hex("one\r\ntwo\r\nthree\r\n"));
  // The reader's hash and time must equal the editor's exactly, since values from either tool may
  // be fed to the guards.
  FileReaderTool reader("", kFileReaderMaxBytes);
  ToolResult read = *reader.Execute(Context(), {{"path", p}}, {}).result;
  EXPECT_EQ(read.data["content_hash"], r.data["after_hash"]);
  EXPECT_EQ(read.data["mtime"], r.data["after_mtime"]);
  // Previews are cut at 80 bytes, never inside a character.
  const std::string wide = Put(std::string(79, 'a') + "é" + "tail");
  ToolResult w = Edit({{"path", wide}, {"old_text", "tail"}, {"new_text", "x"}});
  ASSERT_TRUE(w.success);
  EXPECT_EQ(w.data["edits"][0]["before"], "tail");
  // Works on the file left by the previous edit. The old text is 81 bytes, as "é" takes two; a cut
  // at 80 would keep half of it, so the preview stops after 79 bytes and adds the dots.
  const std::string long_old = std::string(79, 'a') + "é";
  ToolResult w2 = Edit({{"path", wide}, {"old_text", long_old}, {"new_text", "y"}});
  ASSERT_TRUE(w2.success) << w2.error;
  EXPECT_EQ(w2.data["edits"][0]["before"], std::string(79, 'a') + "...");
}

TEST_F(FileEditorTest, Guards) {
  const std::string p = Put("abc");
  const std::string hash = crypto::Sha256Hex("abc");
  FileReaderTool reader("", kFileReaderMaxBytes);
  const std::string mtime = reader.Execute(Context(), {{"path", p}}, {}).result->data["mtime"];
  std::string upper = hash;
  // An upper-case copy for the later check that hash comparison ignores case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));

  // Both guards are wrong, and the time cannot even be parsed; the hash error shows which one is
  // looked at first. The message shortens hashes to 12 digits, while the data carries them whole.
  ToolResult bad = Edit({{"path", p}, {"old_text", "a"}, {"expected_hash", "deadbeef00112233"},
                         {"expected_mtime", "not a time"}});
  EXPECT_EQ(bad.error, "content hash mismatch: expected deadbeef0011…, actual " +
                           hash.substr(0, 12) +
                           "… (file changed since last read; re-read before editing)")
      << "the hash guard runs first";
  EXPECT_EQ(bad.data, (json{{"path", p},
                            {"expected_hash", "deadbeef00112233"},
                            {"actual_hash", hash},
                            {"mtime", mtime},
                            {"size", 3}}));

  ToolResult invalid = Edit({{"path", p}, {"old_text", "a"}, {"expected_mtime", "yesterday"}});
  EXPECT_TRUE(invalid.error.starts_with("invalid expected_mtime \"yesterday\": ")) << invalid.error;
  EXPECT_TRUE(invalid.error.ends_with(" (use RFC3339 / RFC3339Nano from read_file)"));

  // Give the file a time with a fraction, then compare whole seconds.
  struct timespec times[2] = {{1772600767, 250000000}, {1772600767, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  // The time is accepted with a space instead of "T", but it stands for exactly :07, and the
  // file's extra 0.25 s is enough to refuse the edit.
  ToolResult cut = Edit({{"path", p}, {"old_text", "a"}, {"expected_mtime", "2026-03-04 05:06:07Z"}});
  EXPECT_EQ(cut.error,
            "mtime mismatch: expected 2026-03-04T05:06:07Z, actual 2026-03-04T05:06:07.25Z (file "
            "changed since last read; re-read before editing)");
  EXPECT_EQ(cut.data["actual_hash"], hash);

  // 07:06:07.250 at +02:00 is the same instant as 05:06:07.25Z, so times are compared as instants,
  // not as text. The hash passes with an upper-case prefix, a space and upper-case digits.
  ToolResult ok = Edit({{"path", p}, {"old_text", "a"}, {"new_text", "A"},
                        {"expected_hash", "SHA256: " + upper},
                        {"expected_mtime", "2026-03-04T07:06:07.250+02:00"}});
  ASSERT_TRUE(ok.success) << ok.error;
  EXPECT_EQ(ok.data["before_mtime"], "2026-03-04T05:06:07.25Z");
  ToolResult bare = Edit({{"path", p}, {"old_text", "A"}, {"new_text", "a"}, {"expected_hash", "sha256:"}});
  EXPECT_TRUE(bare.success) << "a bare prefix disables the check";
}

TEST_F(FileEditorTest, PathsAndFailures) {
  EXPECT_EQ(Edit({{"old_text", "a"}}).error, "path is required");
  EXPECT_EQ(Edit({{"path", dir_.path()}, {"old_text", "a"}}).error,
            "path is a directory: " + dir_.path());
  EXPECT_FALSE(Edit({{"path", dir_.path() + "/none"}, {"old_text", "a"}}).success);
  // The name is relative to the directory in the tool context, not to that of the test process.
  Put("abc", "rel");
  ToolResult rel = Edit({{"path", "rel"}, {"old_text", "b"}, {"new_text", "B"}},
                        {.working_directory = dir_.path()});
  ASSERT_TRUE(rel.success) << rel.error;
  EXPECT_EQ(Slurp(dir_.path() + "/rel"), "aBc");
}

TEST_F(FileEditorTest, ModesAndLinks) {
  const std::string p = Put("x");
  ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_TRUE(Edit({{"path", p}, {"old_text", "x"}, {"new_text", "y"}}).success);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The edit before replaced the file, so the bit is set on the new one; 04755 must come out as
  // 0755.
  ASSERT_EQ(::chmod(p.c_str(), 04755), 0);
  ASSERT_TRUE(Edit({{"path", p}, {"old_text", "y"}, {"new_text", "z"}}).success);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "set-user-id dropped";

  const std::string target = Put("target", "t.txt");
  const std::string link = dir_.path() + "/link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // The rename replaces the link's own directory entry: the link becomes a regular file with the
  // new text and its former target stays as it was. lstat is needed below, since stat would follow
  // a surviving link and report a regular file as well.
  ASSERT_TRUE(Edit({{"path", link}, {"old_text", "target"}, {"new_text", "edited"}}).success);
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Slurp(link), "edited");
  EXPECT_EQ(Slurp(target), "target");
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".mavrel-edit-"));
  }
}

// One thread reads without pause while the other swaps the whole content 40 times; a mixture of
// both contents would hash to neither known value.
TEST_F(FileEditorTest, ReaderSeesOldOrNewOnly) {
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  const std::string p = Put(a);
  const std::string ha = crypto::Sha256Hex(a), hb = crypto::Sha256Hex(b);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      Result<RegularFile> got = ReadFileBytes(Context(), p, kFileEditMaxBytes);
      // A failed read is tried again and counts neither as good nor as bad.
      if (!got) continue;
      const std::string h = crypto::Sha256Hex(got->bytes);
      if (h != ha && h != hb) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    const bool to_b = i % 2 == 0;
    // Even rounds turn a into b and odd rounds b into a, so each edit finds exactly the text the
    // last one left.
    ASSERT_TRUE(Edit({{"path", p}, {"old_text", to_b ? a : b}, {"new_text", to_b ? b : a}}).success);
  }
  // Must precede the join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // Without a single finished read, the zero above would prove nothing.
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace mavrel::tools
