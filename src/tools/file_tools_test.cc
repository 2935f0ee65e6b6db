#include "src/tools/file_tools.h"
#include "src/tools/file_editor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/temp_dir.h"

namespace mavrel::tools {
namespace {

using nlohmann::json;

class FileToolsTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& content) {
    const std::string p = dir_.path() + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string Slurp(const std::string& p) {
    return ReadFileBytes(Context(), p, kFileEditMaxBytes)->bytes;
  }
  ToolResult Read(const json& args, const ToolContext& tc = {}) {
    FileReaderTool tool("", kFileReaderMaxBytes);
    return *tool.Execute(Context(), args, tc).result;
  }
  ToolResult Write(const json& args, const ToolContext& tc = {}) {
    FileWriterTool tool("");
    return *tool.Execute(Context(), args, tc).result;
  }
  TempDir dir_{"file-tools"};
};

TEST_F(FileToolsTest, DefinitionsKeepTheirNames) {
  EXPECT_EQ(FileReaderTool("", 1).Definition().name, "read_file");
  EXPECT_EQ(FileReaderTool("file_reader", 1).Definition().name, "file_reader");
  EXPECT_EQ(FileWriterTool("").Definition().name, "write_file");
  EXPECT_EQ(FileWriterTool("file_writer").Definition().name, "file_writer");
  const ToolDefinition w = FileWriterTool("").Definition();
  ASSERT_EQ(w.parameters.size(), 4u);
  EXPECT_EQ(w.parameters[2].default_value, json(true));
}

TEST_F(FileToolsTest, WholeFileListingAndData) {
  const std::string p = Put("a.txt", "alpha\nbeta\n");
  ToolResult r = Read({{"path", p}});
  ASSERT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "     1\talpha\n     2\tbeta\n\n(total_lines: 2, total_chars: 11)");
  EXPECT_EQ(r.data["path"], p);
  EXPECT_EQ(r.data["size"], 11);
  EXPECT_EQ(r.data["content_hash"], crypto::Sha256Hex("alpha\nbeta\n"));
  EXPECT_FALSE(r.data.contains("start_line"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(r.data["mtime"], ModTimeText(st));
}

TEST_F(FileToolsTest, RangesAndTheirTexts) {
  // Ten lines "l1\n".."l10\n", then a multi-byte file.
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "l" + std::to_string(i) + "\n";
  const std::string p = Put("ten.txt", ten);
  const std::string u = Put("u.txt", "héllo wörld");
  const std::string empty = Put("empty.txt", "");
  const std::string nofinal = Put("nofinal.txt", "a\nb");
  struct Case {
    const char* name;
    std::string path;
    json args;
    std::string want;  // output before the footer, or "ERR " + the error
    json data;         // range keys expected in data (subset), may be null
  } cases[] = {
      {"start and end", p, {{"start_line", 2}, {"end_line", 3}}, "     2\tl2\n     3\tl3\n",
       {{"start_line", 2}, {"end_line", 3}, {"returned_lines", 2}}},
      {"start 0 reads from 1, end cut", p, {{"start_line", 0}, {"end_line", 99}}, "", 
       {{"start_line", 1}, {"end_line", 10}, {"returned_lines", 10}}},
      {"start beyond the end", p, {{"start_line", 12}}, "ERR start_line (12) > end_line (10)", nullptr},
      {"offset and limit", p, {{"offset", 9}, {"limit", 2}}, "     9\tl9\n    10\tl10\n",
       {{"start_line", 9}, {"end_line", 10}}},
      {"limit alone", p, {{"limit", 1}}, "     1\tl1\n", {{"end_line", 1}}},
      {"limit 0 alone", p, {{"limit", 0}}, "ERR start_line (1) > end_line (0)", nullptr},
      {"start_line wins over offset", p, {{"start_line", 3}, {"offset", 7}, {"end_line", 3}},
       "     3\tl3\n", nullptr},
      {"text and fraction count as integers", p, {{"start_line", "5"}, {"end_line", 5.9}},
       "     5\tl5\n", nullptr},
      {"both modes", p, {{"start_line", 1}, {"start_char", 0}},
       "ERR 不能同时使用行范围和字符范围，请只指定其中一种", nullptr},
      {"start_char alone", u, {{"start_char", 2}}, "llo wörld",
       {{"start_char", 2}, {"end_char", 11}, {"returned_chars", 9}}},
      {"end_char beyond", u, {{"start_char", 6}, {"end_char", 100}}, "wörld", nullptr},
      {"negative end_char", u, {{"end_char", -1}}, "ERR start_char (0) > end_char (-1)", nullptr},
      {"start_char at the end", u, {{"start_char", 11}}, "", {{"returned_chars", 0}}},
      {"empty file whole", empty, json::object(), "", nullptr},
      {"empty file start_line", empty, {{"start_line", 1}}, "ERR start_line (1) > end_line (0)",
       nullptr},
      {"no final line feed", nofinal, json::object(), "     1\ta\n     2\tb", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json args = c.args;
    args["path"] = c.path;
    ToolResult r = Read(args);
    if (c.want.starts_with("ERR ")) {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, c.want.substr(4));
      EXPECT_TRUE(r.data.contains("content_hash")) << "the data map rides on range failures";
      continue;
    }
    ASSERT_TRUE(r.success) << r.error;
    if (!c.want.empty() || c.path == empty) {
      EXPECT_EQ(r.output.substr(0, r.output.rfind("\n(total_lines")), c.want);
    }
    if (c.data.is_object()) {
      for (auto& [k, v] : c.data.items()) EXPECT_EQ(r.data[k], v) << k;
    }
  }
  ToolResult u8 = Read({{"path", u}});
  EXPECT_EQ(u8.data["total_chars"], 11);
  EXPECT_EQ(u8.data["size"], 13);
  EXPECT_EQ(Read({{"path", nofinal}}).data["total_lines"], 2);
}

TEST_F(FileToolsTest, FailuresAndTheCap) {
  const std::string exact = Put("exact", std::string(kFileReaderMaxBytes, 'x'));
  const std::string over = Put("over", std::string(kFileReaderMaxBytes + 1, 'x'));
  EXPECT_TRUE(Read({{"path", exact}}).success);
  ToolResult r = Read({{"path", over}});
  EXPECT_EQ(r.error, "file too large: 1048577 bytes (max 1048576)");
  EXPECT_EQ(Read(json::object()).error, "path is required");
  EXPECT_EQ(Read({{"path", dir_.path()}}).error, "not a file: " + dir_.path());
  ToolResult missing = Read({{"path", dir_.path() + "/none"}});
  EXPECT_FALSE(missing.success);
  EXPECT_NE(missing.error.find("no such file or directory"), std::string::npos) << missing.error;
  EXPECT_TRUE(missing.data.is_null());
}

// Devices, FIFOs and /proc files say nothing true in their size: each is refused at once with
// its path, or held to the cap, by every tool that reads a model-chosen path.
TEST_F(FileToolsTest, NonRegularPathsAreRefusedAtOnce) {
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zero_link = dir_.path() + "/zero";
  ASSERT_EQ(::symlink("/dev/zero", zero_link.c_str()), 0);
  FileEditorTool editor;
  struct Case {
    std::string tool;
    std::string path;
    std::string error;
  } cases[] = {
      {"read", "/dev/zero", "not a regular file: /dev/zero"},
      {"read", fifo, "not a regular file: " + fifo},
      {"read", zero_link, "not a regular file: " + zero_link},
      {"edit", "/dev/zero", "not a regular file: /dev/zero"},
      {"edit", fifo, "not a regular file: " + fifo},
      {"write", "/dev/zero", "not a regular file: /dev/zero"},
      {"write", fifo, "not a regular file: " + fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.path);
    ToolResult r;
    if (c.tool == "read") r = Read({{"path", c.path}});
    if (c.tool == "write") r = Write({{"path", c.path}, {"content", "x"}});
    if (c.tool == "edit") {
      r = *editor.Execute(Context(), {{"path", c.path}, {"old_text", "a"}, {"new_text", "b"}}, {})
               .result;
    }
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, c.error);
  }
  // /proc files report size 0; the cap holds while reading.
  FileReaderTool small("", 64);
  ToolResult proc = *small.Execute(Context(), {{"path", "/proc/self/status"}}, {}).result;
  EXPECT_FALSE(proc.success);
  EXPECT_EQ(proc.error, "file too large: more than 64 bytes (max 64)");
  // The call's deadline ends a read.
  const std::string f = Put("f", "data");
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  FileReaderTool reader("", kFileReaderMaxBytes);
  ToolResult late = *reader.Execute(ended, {{"path", f}}, {}).result;
  EXPECT_EQ(late.error, "read " + f + ": context canceled");
}

// A huge limit reads to the end instead of overflowing the last line's number.
TEST_F(FileToolsTest, HugeLimitReadsToTheEnd) {
  const std::string p = Put("lines", "a\nb\nc\n");
  for (const json& limit : {json(INT64_MAX), json(1e300), json("9223372036854775807")}) {
    SCOPED_TRACE(limit.dump());
    ToolResult r = Read({{"path", p}, {"offset", 2}, {"limit", limit}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.data["start_line"], 2);
    EXPECT_EQ(r.data["end_line"], 3);
  }
}

TEST_F(FileToolsTest, PathsResolveAgainstWorkdirAndHome) {
  Put("rel.txt", "x");
  EXPECT_TRUE(Read({{"path", "rel.txt"}}, {.working_directory = dir_.path()}).success);
  const char* old_home = ::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir_.path().c_str(), 1);
  ::mkdir((dir_.path() + "/proj").c_str(), 0755);
  Put("proj/n.txt", "n");
  EXPECT_TRUE(Read({{"path", "~/rel.txt"}}).success);
  ToolResult r = Read({{"path", "n.txt"}}, {.working_directory = "~/proj"});
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.data["path"], dir_.path() + "/proj/n.txt");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(FileToolsTest, WriteActionsCountsAndHashes) {
  const std::string p = dir_.path() + "/new/deep/f.txt";
  ToolResult created = Write({{"path", p}, {"content", "héllo"}});
  ASSERT_TRUE(created.success) << created.error;
  EXPECT_EQ(created.output, "File created: " + p + " (6 chars, 1 lines)");
  EXPECT_EQ(created.data["chars"], 6);
  EXPECT_EQ(created.data["lines"], 1);

  ToolResult appended = Write({{"path", p}, {"content", "\nab\n"}, {"append", true}});
  EXPECT_EQ(appended.data["action"], "appended");
  EXPECT_EQ(appended.data["lines"], 2);
  EXPECT_EQ(appended.data["size"], 10);
  EXPECT_EQ(appended.data["content_hash"], crypto::Sha256Hex("héllo\nab\n"));
  // The hash matches what the reader reports for the same file.
  EXPECT_EQ(Read({{"path", p}}).data["content_hash"], appended.data["content_hash"]);
  EXPECT_EQ(Read({{"path", p}}).data["mtime"], appended.data["mtime"]);

  ToolResult over = Write({{"path", p}, {"content", ""}});
  EXPECT_EQ(over.data["action"], "overwritten");
  EXPECT_EQ(over.data["chars"], 0);
  EXPECT_EQ(over.data["lines"], 0);
  EXPECT_EQ(Slurp(p), "");

  ToolResult append_new = Write({{"path", dir_.path() + "/n2"}, {"content", "x"}, {"append", "yes"}});
  EXPECT_EQ(append_new.data["action"], "created");

  ToolResult no_dirs =
      Write({{"path", dir_.path() + "/missing/f"}, {"content", "x"}, {"create_dirs", false}});
  EXPECT_FALSE(no_dirs.success);
  EXPECT_TRUE(no_dirs.error.starts_with("open ")) << no_dirs.error;
  EXPECT_EQ(Write({{"content", "x"}}).error, "path is required");
}

// The runtime's private files are refused by every file tool, by their own path and through
// a symbolic or a hard link, and are left as they were; other files are served as usual.
TEST_F(FileToolsTest, PrivateFilesAreRefused) {
  const std::string key = Put("secret.key", "pZXyFFYksWuIvY/oG1r5l7Tz+DmIyOsJPl6xFENDTfo=\n");
  const std::string db = dir_.path() + "/mavrel.db";
  const std::string sym = dir_.path() + "/innocent.txt";
  const std::string hard = dir_.path() + "/hard.txt";
  ASSERT_EQ(::symlink(key.c_str(), sym.c_str()), 0);
  ASSERT_EQ(::link(key.c_str(), hard.c_str()), 0);
  const std::string ordinary = Put("notes.txt", "a\n");
  auto files = std::make_shared<const PrivateFiles>(
      std::vector<std::string>{key, db, db + "-wal", dir_.path() + "/api_auth_token"});
  FileReaderTool reader("read_file", kFileReaderMaxBytes, files);
  FileWriterTool writer("write_file", files);
  FileEditorTool editor(files);
  for (const std::string& path : {key, sym, hard, db + "-wal", dir_.path() + "/./api_auth_token"}) {
    SCOPED_TRACE(path);
    const json args = {{"path", path}, {"content", "x"}, {"old_text", "p"}, {"new_text", "q"}};
    for (Tool* tool : std::initializer_list<Tool*>{&reader, &writer, &editor}) {
      ToolResult r = *tool->Execute(Context(), args, {}).result;
      EXPECT_FALSE(r.success) << tool->Definition().name;
      EXPECT_EQ(r.error, PrivateFileRefusal(path)) << tool->Definition().name;
    }
  }
  EXPECT_EQ(Slurp(key), "pZXyFFYksWuIvY/oG1r5l7Tz+DmIyOsJPl6xFENDTfo=\n");
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_TRUE(reader.Execute(Context(), {{"path", ordinary}}, {}).result->success);
  EXPECT_TRUE(
      writer.Execute(Context(), {{"path", ordinary}, {"content", "b\n"}}, {}).result->success);
  EXPECT_EQ(Slurp(ordinary), "b\n");
}

}  // namespace
}  // namespace mavrel::tools
