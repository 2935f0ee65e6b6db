// Tables over the plug-in's pure parts: settings, paths, message parts, file names, masks and
// the timeline's status lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "src/plugins/mavrelim/plugin.h"

namespace mavrel::plugins::mavrelim::internal {
namespace {

using nlohmann::json;
namespace pc = perception;

// A middle dot (U+00B7 in UTF-8) between spaces; the expected status lines below use it to join a
// tool's name to its summary.
const std::string kDot = " \xC2\xB7 ";
// Appended after the cut, so it does not count towards the length limit: a 180-character cut gives
// 180 characters plus this suffix.
const std::string kCut = "\n\n[truncated]";

// A missing key and an explicit null both give the default. Text that is not recognised as true
// gives false instead of the default: "yes" turns a default of true into false. Text is trimmed
// first, and "T" counts as true.
TEST(SettingsTest, BoolConfig) {
  struct Case {
    std::string name;
    json settings;
    bool def, want;
  };
  const Case cases[] = {
      {"missing", json::object(), true, true},
      {"null", json{{"k", nullptr}}, true, true},
      {"flag", json{{"k", false}}, true, false},
      {"text yes", json{{"k", "yes"}}, true, false},
      {"text true with spaces", json{{"k", " true "}}, false, true},
      {"text T", json{{"k", "T"}}, false, true},
      {"number 1", json{{"k", 1}}, true, true},
      {"number 0", json{{"k", 0}}, false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(BoolConfig(c.settings, "k", c.def), c.want) << c.name;
  // Blank text counts as unset and gives the default, while a number is turned into its text form.
  EXPECT_EQ(StringConfig(json{{"k", "  "}}, "k", "d"), "d");
  EXPECT_EQ(StringConfig(json{{"k", 12}}, "k", "d"), "12");
  EXPECT_EQ(Int64Value(nullptr), 0);
  // Int64Value takes a pointer, so these values need names. Text is trimmed and parsed, 5.9 is
  // truncated to 5, and both null and unparsable text give 0, which a caller cannot tell from a
  // real 0.
  json five_text = " 5 ", five_float = 5.9, bad = "x";
  EXPECT_EQ(Int64Value(&five_text), 5);
  EXPECT_EQ(Int64Value(&five_float), 5);
  EXPECT_EQ(Int64Value(&bad), 0);
  // The prefix is added once, so normalising a key twice changes nothing, and a blank key stays
  // empty instead of becoming a bare prefix.
  EXPECT_EQ(NormalizeRoutingKey(" k "), "mavrel-im:k");
  EXPECT_EQ(NormalizeRoutingKey("mavrel-im:k"), "mavrel-im:k");
  EXPECT_EQ(NormalizeRoutingKey("  "), "");
}

// Points HOME at a made-up directory for each test, so that the expected paths do not depend on
// the account running them. HOME belongs to the whole process, hence the restore in TearDown.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = ::getenv("HOME");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    old_home_ = home != nullptr ? home : "";
    // The process id keeps test runs that share a temporary directory apart.
    home_ = ::testing::TempDir() + "mavrelim_home_" + std::to_string(::getpid());
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }
  std::string home_, old_home_;
};

TEST_F(PathTest, StateDirectory) {
  const std::string def = home_ + "/.mavrel/plugins/mavrel-im";
  struct Case {
    // The mark is stripped with substr(1) before the message is compared.
    std::string raw, want;  // want "!..." is an error text
  };
  // Blank input and the various spellings of data/mavrel-im all fold into the default directory,
  // even with leading "../" steps. Other relative paths land under .mavrel in the home directory,
  // not under the working directory. Variables are expanded and dot segments resolved, so
  // "${HOME}/t/../u" ends as u in the home directory. A "~" followed by a user name is an error.
  const Case cases[] = {
      {"", def},
      {"data/mavrel-im", def},
      {"./data/mavrel-im/", def},
      {"data\\mavrel-im", def},
      {"../../../data/mavrel-im", def},
      {"plugins/x", home_ + "/.mavrel/plugins/x"},
      {"$HOME/s", home_ + "/s"},
      {"${HOME}/t/../u", home_ + "/u"},
      {"~", home_},
      {"~/a\\b", home_ + "/a/b"},
      {"~bob/x", "!resolve Mavrel IM state directory: unsupported home path \"~bob/x\""},
      {"/abs/./x/../y/", "/abs/y"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeStateDir(c.raw);
    if (c.want.starts_with("!")) {
      // An assertion, not an expectation, because the next line reads error(), which needs a
      // failed result.
      ASSERT_FALSE(got) << c.raw;
      EXPECT_EQ(got.error().message(), c.want.substr(1));
    } else {
      ASSERT_TRUE(got) << c.raw << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.raw;
    }
  }
  // A blank setting takes the fallback passed as second argument, which resolves to a directory
  // inside the default state directory.
  auto dl = NormalizeMavrelPath("", kDefaultDownloadDir);
  ASSERT_TRUE(dl);
  EXPECT_EQ(*dl, def + "/downloads");
  EXPECT_EQ(NormalizeMavrelPath("~x", "").error().message(),
            "resolve Mavrel path: unsupported home path \"~x\"");

  std::string cwd = std::filesystem::current_path().string();
  // The resolved directory comes first. The raw spelling of data/mavrel-im adds a second
  // candidate, taken relative to the working directory; "plugins/x" adds none.
  auto cands = LegacyStateCandidates("./data/mavrel-im/", def);
  ASSERT_EQ(cands.size(), 2u);
  EXPECT_EQ(cands[0], def + "/mavrel-im.json");
  EXPECT_EQ(cands[1], cwd + "/data/mavrel-im/mavrel-im.json");
  EXPECT_EQ(LegacyStateCandidates("plugins/x", def).size(), 1u);
}

TEST(IncomingPartTest, ByMessageType) {
  // One message with every media field filled serves all the cases; only its type, and at the end
  // its content, changes between checks.
  imsdk::Message m{.content = "hello", .file_id = "f1", .media_url = "http://m/x",
                   .file_name = "x.bin", .file_size = 0, .duration = 3};
  struct Case {
    int64_t type;
    std::string kind, part_type;
  };
  // Kind and part type can differ: type 6 has the kind "markdown" but arrives as a text part, and
  // type 9 becomes a structured part.
  const Case cases[] = {{1, "text", "text"},   {2, "image", "image"}, {3, "file", "file"},
                        {4, "audio", "audio"}, {5, "video", "video"}, {6, "markdown", "text"},
                        {9, "system", "structured"}};
  for (const auto& c : cases) {
    m.type = c.type;
    auto [part, kind] = IncomingPart(m);
    EXPECT_EQ(kind, c.kind) << c.type;
    EXPECT_EQ(pc::PartType(part), c.part_type) << c.type;
  }
  m.type = 4;
  // std::get throws if the variant holds another part type, so this also checks which alternative
  // was chosen. The caption is the file name although the message has content.
  auto audio = std::get<pc::AudioPart>(IncomingPart(m).first);
  EXPECT_TRUE(audio.is_voice_note);
  EXPECT_EQ(audio.caption, "x.bin");
  EXPECT_EQ(audio.duration, 3);
  m.type = 3;
  EXPECT_EQ(std::get<pc::FilePart>(IncomingPart(m).first).file_size, 0);
  m.type = 6;
  EXPECT_EQ(std::get<pc::TextPart>(IncomingPart(m).first).format, "markdown");
  m.type = 9;
  auto s = std::get<pc::StructuredDataPart>(IncomingPart(m).first);
  EXPECT_EQ(s.kind, "mavrel_im_message");
  // The structured data carries just the message type; the content and file fields set above do
  // not appear in it.
  EXPECT_EQ(s.data, (json{{"type", 9}}));
  m.type = 2;
  // With blank content the image caption falls back to the file name.
  m.content = "  ";
  EXPECT_EQ(std::get<pc::ImagePart>(IncomingPart(m).first).caption, "x.bin");
}

// The result is laid out as directory, conversation, kind, file name. Each piece is cleaned
// separately, so neither a conversation id nor a file name can add path levels: "a/b" becomes
// "a_b", and "../../etc/passwd.txt" keeps its last segment.
TEST(DownloadPathTest, SanitisedNames) {
  std::string dir = ::testing::TempDir() + "mavrelim_dl_" + std::to_string(::getpid());
  struct Case {
    std::string name, conv, kind, file_name, url, want;
  };
  const std::string long_stem(300, 'a');
  // An empty file name becomes the kind and message id, as in image_17, without the URL's
  // extension, whereas a given name lacking one does borrow it, lowercased and without the query.
  // Stems are cut at 200 characters. Overlong or odd extensions are dropped while the stem stays.
  // An empty kind becomes "media", and a conversation of dots alone becomes "unknown".
  const Case cases[] = {
      {"no name, extension not taken", "c", "image", "", "http://h/p/photo.PNG", "c/image/image_17"},
      {"name without dot takes the URL's", "c", "image", "photo", "http://h/p/x.PNG?x=1", "c/image/photo.png"},
      {"traversal", "a/b", "file", "../../etc/passwd.txt", "", "a_b/file/passwd.txt"},
      {"long stem cut", "c", "file", long_stem + ".txt", "", "c/file/" + std::string(200, 'a') + ".txt"},
      {"long extension dropped", "c", "file", "x.abcdefghijklmnopq", "", "c/file/x"},
      {"odd extension dropped", "c", "file", "x.p-g", "", "c/file/x"},
      {"dots stripped", " ..c.. ", "", "..hidden", "", "c/media/media_17.hidden"},
      {"blank conversation", "...", "video", "v.MP4", "", "unknown/video/v.mp4"},
  };
  for (const auto& c : cases) {
    auto got = BuildDownloadPath(dir, c.conv, c.kind, c.file_name, 17, c.url);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, dir + "/" + c.want) << c.name;
  }
  // The test never creates this directory, so BuildDownloadPath must have done so, with access for
  // the owner alone.
  EXPECT_EQ(std::filesystem::status(dir + "/a_b/file").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0700));
  std::filesystem::remove_all(dir);
}

TEST(TextHelpersTest, MasksAndURLs) {
  // A short secret is starred out entirely, while the 20-letter one keeps its first and last four
  // characters.
  EXPECT_EQ(MaskSecret("abcdef"), "******");
  EXPECT_EQ(MaskSecret("abcdefghijklmnopqrst"), "abcd...qrst");
  EXPECT_EQ(MaskSecret(""), "");
  // User info, query and fragment are dropped; host, port and path stay.
  EXPECT_EQ(SafeURLForLog("https://user:pw@h:8/p/a.png?token=x#f"), "https://h:8/p/a.png");
  EXPECT_EQ(SafeURLForLog("not a url"), "[invalid-url]");
  // A chat id of spaces counts as absent, so the trimmed user id is used.
  EXPECT_EQ(TargetID({.platform_user_id = " u ", .platform_chat_id = "  "}), "u");
  EXPECT_EQ(TargetID({.platform_user_id = "u", .platform_chat_id = " c "}), "c");
  EXPECT_EQ(TargetID({}), "");
}

TEST(TimelineTest, StatusLines) {
  // The defaults must have all three mirror flags on, or the rows below that expect a status would
  // get none.
  PluginConfig all;
  const std::string a150(150, 'a'), b150(150, 'b'), o200(200, 'o');
  const std::string thought = a150 + "\n\n  " + b150;
  struct Case {
    std::string name, node_type;
    json content;
    // When false, no status is expected and the fields after it are not compared.
    bool some;
    std::string kind, tool, text, detail;
    std::optional<bool> success;
  };
  // The text is a one-line summary with whitespace collapsed and length limited. In the first row,
  // 150 + 1 + 69 characters make the limit of 220, while the detail keeps the whole thought. A
  // tool call shows its command or query if present, otherwise its arguments as JSON with secrets
  // masked. A result shows output, then error, then data, and counts as successful when the
  // success key is missing.
  const Case cases[] = {
      {"thinking cut at 220", "thinking", json{{"full_text", thought}, {"text", "short"}}, true,
       "thinking", "", a150 + " " + std::string(69, 'b') + kCut, thought},
      {"thinking from text", "thinking", json{{"full_text", " "}, {"text", " hm\tok "}}, true,
       "thinking", "", "hm ok", " hm\tok "},
      {"thinking without text", "thinking", json{{"full_text", ""}}, false},
      {"tool call with command", "tool_call",
       json{{"tool_name", "shell"}, {"args", {{"command", "ls  -la\n"}, {"cwd", "/"}}}}, true,
       "tool_call", "shell", "shell" + kDot + "ls -la", R"({"command":"ls -la\n","cwd":"/"})"},
      {"tool call query before url", "tool_call",
       json{{"name", "web"}, {"args", {{"url", "u"}, {"query", "q"}}}}, true, "tool_call", "web",
       "web" + kDot + "q", R"({"query":"q","url":"u"})"},
      {"tool call without known keys", "tool_call", json{{"name", "t"}, {"args", {{"x", 1}}}}, true,
       "tool_call", "t", "t" + kDot + R"({"x":1})", R"({"x":1})"},
      {"tool call without args", "tool_call", json{{"name", "t"}}, true, "tool_call", "t", "t", ""},
      {"tool call empty args", "tool_call", json{{"name", "t"}, {"args", json::object()}}, true,
       "tool_call", "t", "t", ""},
      {"tool call masked", "tool_call",
       json{{"tool_name", "login"}, {"args", {{"api_key", "sk-123"}, {"user", "bo"}}}}, true,
       "tool_call", "login",
       "login" + kDot + "{\"api_key\":\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\",\"user\":\"bo\"}",
       "{\"api_key\":\"\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\",\"user\":\"bo\"}"},
      {"tool call unknown name", "tool_call", json{{"tool_name", " "}}, true, "tool_call", "unknown",
       "unknown", ""},
      {"result failed without output", "tool_result", json{{"name", "t"}, {"success", false}}, true,
       "tool_result", "t", "t" + kDot + "执行失败", "", false},
      {"result without success key", "tool_result", json{{"name", "t"}}, true, "tool_result", "t",
       "t", "", true},
      {"result output cut at 180", "tool_result", json{{"name", "t"}, {"output", o200}}, true,
       "tool_result", "t", "t" + kDot + std::string(180, 'o') + kCut, o200, true},
      {"result error", "tool_result",
       json{{"name", "t"}, {"output", " "}, {"error", "boom"}, {"success", false}}, true,
       "tool_result", "t", "t" + kDot + "boom", "boom", false},
      {"result data", "tool_result", json{{"name", "t"}, {"data", {{"a", 1}}}}, true, "tool_result",
       "t", "t" + kDot + R"({"a":1})", R"({"a":1})", true},
      {"other node", "perception", json{{"text", "x"}}, false},
  };
  for (const auto& c : cases) {
    auto got = RenderTimelineStatus(c.node_type, c.content, all);
    // The presence check below must be an assertion, since the later lines dereference the
    // optional.
    ASSERT_EQ(got.has_value(), c.some) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.kind) << c.name;
    EXPECT_EQ(got->tool_name, c.tool) << c.name;
    EXPECT_EQ(got->text, c.text) << c.name;
    EXPECT_EQ(got->detail, c.detail) << c.name;
    EXPECT_EQ(got->success, c.success) << c.name;
  }
  // The content would produce a status for each of these node types under the default settings, so
  // an empty result here comes from the flags.
  PluginConfig quiet{.mirror_thinking = false, .mirror_tool_calls = false, .mirror_tool_results = false};
  for (const char* type : {"thinking", "tool_call", "tool_result"}) {
    EXPECT_FALSE(RenderTimelineStatus(type, json{{"text", "x"}, {"name", "t"}}, quiet)) << type;
  }
}

}  // namespace
}  // namespace mavrel::plugins::mavrelim::internal
