#include "src/tools/redaction.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/temp_dir.h"
#include "src/tools/terminal_output.h"
#include "src/tools/terminal_session.h"

namespace mavrel::tools {
namespace {

using nlohmann::json;

// A key as the vault writes it: the base64 text of 32 bytes.
const std::string kVaultKey = "pZXyFFYksWuIvY/oG1r5l7Tz+DmIyOsJPl6xFENDTfo=";
const std::string kToken = "adm-7Fq2-Zr81-Kp4w";  // 18 bytes, a real if short key

// A long key whose first 16-byte parts are not protectable alone.
const std::string kWeakStartKey = "aaaaaaaaaaaaaaaaaaaaKq7Wx9Zr4Lp8Mn3B";

const std::vector<std::string>& Configured() {
  static const std::vector<std::string> secrets = {
      "ollama", "lm-studio", "postgres", "internationalization", "Kx9-abcdefghij1234",
      kVaultKey, kToken, "  " + std::string("Tok3n-in-a-longer-value") + " with words  ",
      kWeakStartKey};
  return secrets;
}

// Which configured values the rule protects: only those that cannot be ordinary words.
TEST(Redaction, RuleTellsKeysFromWords) {
  struct Case {
    std::string value;
    bool protectable;
  };
  const Case cases[] = {
      {"ollama", false},                    // a placeholder key
      {"postgres", false},                  // the stock password
      {"internationalization", false},      // a long word
      {"Internationalization", false},      // two classes, no digit
      {"correct-horse-battery", false},     // words and dashes
      {"my password is 1234567890", false}, // white space: judged by pieces elsewhere
      {"这是一个很长的中文句子没有空格", false},  // prose without spaces
      {"aaaaaaaaaaaaaaa1", false},          // too few distinct bytes
      {"Short1x", false},                   // too short
      {"Kx9-abcdefghij1234", true},
      {"3f5a9c0e7b2d4f6a8c1e3b5d7f9a0c2e", true},  // hex
      {"MySecretPassword!", true},          // three classes
      {kVaultKey, true},
      {std::string("\x01\x9f\x33\xfe\x10\x80\x7a\xc4\x05\x66\xd2\x99\x3b\xe1\x42\x0c", 16), true},
      {std::string(16, '\x01'), false},     // binary, but no variety
  };
  for (const Case& c : cases) EXPECT_EQ(ProtectableSecret(c.value), c.protectable) << c.value;
}

// What is and is not redacted from one text.
TEST(Redaction, TableOfTexts) {
  const SecretMatcher m(Configured());
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  const std::string half1 = kVaultKey.substr(0, 22), half2 = kVaultKey.substr(22);
  const Case cases[] = {
      {"a short key stays", "model: ollama/llama3\nurl: http://lm-studio:1234",
       "model: ollama/llama3\nurl: http://lm-studio:1234"},
      {"a dictionary word stays", "internationalization (i18n)", "internationalization (i18n)"},
      {"a weak key that begins a longer word stays", "postgresql://postgres@db/postgres",
       "postgresql://postgres@db/postgres"},
      {"a key inside a longer word goes", "X=Kx9-abcdefghij1234more", "X=[redacted]more"},
      {"a whole key goes", "TOKEN=" + kToken + "\n", "TOKEN=[redacted]\n"},
      {"the vault key without its newline goes", "head: " + kVaultKey, "head: [redacted]"},
      {"the first half of a long key, alone", "aaaa" + half1, "aaaa[redacted]"},
      {"the second half of a long key, alone", half2 + "\n", "[redacted]\n"},
      {"a long key's run of 16 goes", "..." + kVaultKey.substr(10, 16) + "...",
       "...[redacted]..."},
      {"less than 16 bytes of a long key stay", "x" + kVaultKey.substr(3, 12) + "x",
       "x" + kVaultKey.substr(3, 12) + "x"},
      {"a piece of a value with words goes, its words stay", "Tok3n-in-a-longer-value with words",
       "[redacted] with words"},
      {"two keys side by side", kToken + kVaultKey, "[redacted]"},
      {"a long key with a weak start goes whole", "k=" + kWeakStartKey + ";", "k=[redacted];"},
      {"a long key cut at its weak start", kWeakStartKey.substr(5), "[redacted]"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(m.Redact(c.text), c.want) << c.what;
}

// A key is found wherever it stands in a text, and a long key's part wherever the text cuts it.
TEST(Redaction, EveryPlaceInAText) {
  const SecretMatcher m(Configured());
  for (const std::string& key : {kToken, kVaultKey, kWeakStartKey}) {
    for (size_t before = 0; before <= 17; ++before) {
      const std::string pad(before, ' ');
      EXPECT_EQ(m.Redact(pad + key + pad), pad + "[redacted]" + pad) << key << " at " << before;
    }
  }
  for (size_t cut = 0; cut + kMinSecretBytes <= kVaultKey.size(); ++cut) {
    EXPECT_EQ(m.Redact(kVaultKey.substr(cut) + " end"), "[redacted] end") << "head cut " << cut;
    EXPECT_EQ(m.Redact("start " + kVaultKey.substr(0, kVaultKey.size() - cut)), "start [redacted]")
        << "tail cut " << cut;
  }
}

// A summary is the start of a longer output: cut in the middle of a key, what shows of it goes;
// not cut at all, its end is left alone even when it looks like the start of a key.
TEST(Redaction, SummaryCuts) {
  const SecretMatcher m(Configured());
  struct Case {
    const char* what;
    std::string output;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"cut in the middle of a key", std::string(20, '0') + kVaultKey + " tail", 25,
       std::string(20, '0') + "[redacted]"},
      {"cut in the middle of a short key", "T=" + kToken + " tail", 6, "T=[redacted]"},
      {"not cut, ending like a key begins", "T=" + kToken.substr(0, 5), 500,
       "T=" + kToken.substr(0, 5)},
      {"not cut, ending in a weak key's start", "the password is pos", 500,
       "the password is pos"},
      {"cut after a whole key", "T=" + kToken + " tail", 21, "T=[redacted] "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactedPrefix(OutputView::Literal(c.output), c.limit, m), c.want) << c.what;
  }
}

// Views are searched in blocks: a key across a block's edge is found, and slices of a view see
// the bytes around them.
TEST(Redaction, ViewsAndSlices) {
  const SecretMatcher m(Configured());
  const size_t edge = size_t{1} << 20;
  std::string text(edge - 20, 'a');
  text += kVaultKey + std::string(100, 'b');
  const OutputView view = OutputView::Literal(text);
  EXPECT_EQ(FindInView(view, m), (std::vector<TextRange>{{edge - 20, edge - 20 + kVaultKey.size()}}));
  const OutputView red = RedactedView(view, m);
  EXPECT_EQ(red.Size(), text.size() - kVaultKey.size() + kRedactedMark.size());
  EXPECT_EQ(red.Read(edge - 22, 14), "aa[redacted]bb");
  // Every 8-byte slice of the key is masked, whatever order it is read in.
  std::string shown;
  for (uint64_t at = edge - 20 + 40; at + 8 > edge - 20; at -= 8) {
    shown += RedactedSlice(view, at, 8, m).ReadAll();
  }
  EXPECT_EQ(shown.find(kVaultKey.substr(0, 4)), std::string::npos) << shown;
  EXPECT_EQ(shown.find(kVaultKey.substr(40, 4)), std::string::npos) << shown;
  EXPECT_EQ(RedactedSlice(view, 0, 10, m).ReadAll(), std::string(10, 'a'));
  EXPECT_EQ(RedactedSlice(view, text.size(), 10, m).ReadAll(), "");
}

// A secret holding the characters that the runtime escapes is found in every form it is written
// in: XML entities, JSON escapes (plain and HTML-safe) and the two one inside the other; a long
// one also by the escaped form of a 16-byte part. Texts that only hold the same entities and
// escapes, and a short secret's escaped form cut short, stay as they are.
TEST(Redaction, EscapedFormsOfASecret) {
  const std::string amp = "Kq7&Wx9Zr4Lp8Mn3Bv5";           // 19 bytes: found whole only
  const std::string lt_gt = "Zr4<Lp8>Mn3Bv5Cx1";           // 17
  const std::string quote = "Wx9\"Zr4Lp8Mn3Bv5Q";          // 17
  const std::string backslash = "Lp8\\Mn3Bv5Cx1Zs6";        // 17
  const std::string apos = "Mn3'Bv5Cx1Zs6Df0";             // 16
  const std::string all = "Kq7&Wx9\"Zr4<Lp8>Mn3\\Bv5'Cx1Zs6Df0Gh2Jk";  // long: found in parts
  const SecretMatcher m({amp, lt_gt, quote, backslash, apos, all, "ollama"});
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"&amp;", "a Kq7&amp;Wx9Zr4Lp8Mn3Bv5 b", "a [redacted] b"},
      {"&lt; &gt;", "<p>Zr4&lt;Lp8&gt;Mn3Bv5Cx1</p>", "<p>[redacted]</p>"},
      {"&quot;", "k=\"Wx9&quot;Zr4Lp8Mn3Bv5Q\"", "k=\"[redacted]\""},
      {"&#39;", "Mn3&#39;Bv5Cx1Zs6Df0", "[redacted]"},
      {"&apos;", "Mn3&apos;Bv5Cx1Zs6Df0", "[redacted]"},
      {"\\\"", R"({"k":"Wx9\"Zr4Lp8Mn3Bv5Q"})", R"({"k":"[redacted]"})"},
      {"\\\\", R"({"k":"Lp8\\Mn3Bv5Cx1Zs6"})", R"({"k":"[redacted]"})"},
      {"\\u0026", R"({"k":"Kq7\u0026Wx9Zr4Lp8Mn3Bv5"})", R"({"k":"[redacted]"})"},
      {"\\u003c \\u003e", R"(["Zr4\u003cLp8\u003eMn3Bv5Cx1"])", R"(["[redacted]"])"},
      {"JSON inside XML", "<payload>{&quot;k&quot;:&quot;Wx9\\&quot;Zr4Lp8Mn3Bv5Q&quot;}</payload>",
       "<payload>{&quot;k&quot;:&quot;[redacted]&quot;}</payload>"},
      {"XML inside JSON", R"({"text":"Kq7&amp;Wx9Zr4Lp8Mn3Bv5"})", R"({"text":"[redacted]"})"},
      {"XML inside HTML-safe JSON", R"({"text":"Kq7\u0026amp;Wx9Zr4Lp8Mn3Bv5"})",
       R"({"text":"[redacted]"})"},
      {"entities escaped twice", "Kq7&amp;amp;Wx9Zr4Lp8Mn3Bv5", "[redacted]"},
      {"a long one whole, XML", "x Kq7&amp;Wx9\"Zr4&lt;Lp8&gt;Mn3\\Bv5'Cx1Zs6Df0Gh2Jk y",
       "x [redacted] y"},
      {"a long one whole, JSON", R"("Kq7\u0026Wx9\"Zr4\u003cLp8\u003eMn3\\Bv5'Cx1Zs6Df0Gh2Jk")",
       R"("[redacted]")"},
      {"a 16-byte part of a long one, escaped", "..." + std::string("Mn3\\\\Bv5'Cx1Zs6Df0") + "..",
       "...[redacted].."},
      {"a short one's escaped form cut short stays", "Kq7&amp;Wx9Zr4Lp8Mn3",
       "Kq7&amp;Wx9Zr4Lp8Mn3"},
      {"ordinary markup stays", "a &amp;&amp; b &lt;tag&gt; \\\"q\\\" \\u0026 &#39;x&apos;",
       "a &amp;&amp; b &lt;tag&gt; \\\"q\\\" \\u0026 &#39;x&apos;"},
      {"ordinary JSON stays", R"({"url":"http://lm-studio:1234/?a=1\u0026b=2","q":"\"ollama\""})",
       R"({"url":"http://lm-studio:1234/?a=1\u0026b=2","q":"\"ollama\""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(m.Redact(c.text), c.want) << c.what;
  // A piece of the escaped form shorter than what a plain part needs stays.
  const std::string short_part = "Wx9&quot;Zr4&lt;";
  EXPECT_EQ(m.Redact(short_part), short_part);
}

TEST(Redaction, JSONKeysAndValues) {
  const SecretMatcher m(Configured());
  json v = {{"env", {kToken, "ollama"}}, {kToken, {{"k", "x" + kVaultKey}}}, {"n", 3}};
  m.RedactJSON(&v);
  EXPECT_EQ(v, json({{"env", {"[redacted]", "ollama"}}, {"[redacted]", {{"k", "x[redacted]"}}},
                     {"n", 3}}));
}

// The terminal hides a key across the reads of one session, at any cursor and in pieces of any
// size, and in the file it saves a long output to.
class TerminalRedactionTest : public ::testing::Test {
 protected:
  TerminalRedactionTest() : dir_("term-redact") {
    tool_ = std::make_unique<TerminalSessionTool>(TerminalSessionConfig{
        .save_dir = (std::filesystem::path(dir_.path()) / "saved").string(),
        .quick_wait = std::chrono::seconds(20)});
    tool_->SetSecretSource([] { return Configured(); });
  }
  ToolResult Run(const json& args) { return *tool_->Execute(Context(), args, {}).result; }

  TempDir dir_;
  std::unique_ptr<TerminalSessionTool> tool_;
};

TEST_F(TerminalRedactionTest, ReadsInPiecesShowNoPartOfTheKey) {
  const std::string key_file = (std::filesystem::path(dir_.path()) / "secret.key").string();
  std::ofstream(key_file) << kVaultKey << "\n";
  ToolResult started = Run({{"action", "start"},
                            {"command", "head -c 65520 /dev/zero | tr '\\0' a; cat " + key_file}});
  ASSERT_TRUE(started.success) << started.error;
  const std::string id = started.data["session_id"];
  for (int i = 0; i < 500; ++i) {
    if (Run({{"action", "status"}, {"session_id", id}}).data["status"]["finished"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Two reads at the default cap: the key is cut between them.
  std::string both;
  for (int i = 0; i < 2; ++i) {
    ToolResult r = Run({{"action", "read"}, {"session_id", id}, {"max_output_bytes", 65536}});
    ASSERT_TRUE(r.success) << r.error;
    both += r.data.dump() + r.output;
  }
  // Reads of 6 bytes over the key, in order and from the end backwards.
  std::string pieces;
  for (int64_t at = 65520 - 6; at < 65520 + 48; at += 6) {
    ToolResult r = Run({{"action", "read"}, {"session_id", id}, {"cursor", at},
                        {"max_output_bytes", 6}});
    pieces += r.output + "|";
  }
  for (int64_t at = 65520 + 48; at >= 65520 - 6; at -= 5) {
    ToolResult r = Run({{"action", "read"}, {"session_id", id}, {"cursor", at},
                        {"max_output_bytes", 5}});
    pieces += r.output + "|";
  }
  for (const std::string& shown : {both, pieces}) {
    for (size_t at = 0; at + 4 <= kVaultKey.size(); ++at) {
      ASSERT_EQ(shown.find(kVaultKey.substr(at, 4)), std::string::npos)
          << kVaultKey.substr(at, 4) << " in " << shown.substr(shown.size() > 400 ? shown.size() - 400 : 0);
    }
  }
  // Pieces smaller than the mark show its start, cut by the same byte cap.
  EXPECT_NE(pieces.find("[redac"), std::string::npos) << pieces;
}

TEST_F(TerminalRedactionTest, SavedOutputIsRedactedAndPrivate) {
  ToolResult r = Run({{"command", "printf '%03000d' 0; echo " + kToken.substr(0, 5) + "'" +
                                      kToken.substr(5) + "'; echo ollama serve"}});
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_TRUE(r.data.contains("file_path")) << r.data.dump();
  const std::string path = r.data["file_path"];
  std::stringstream saved;
  saved << std::ifstream(path).rdbuf();
  EXPECT_EQ(saved.str(), std::string(3000, '0') + "[redacted]\nollama serve\n");
  EXPECT_EQ(r.output.find(kToken), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace mavrel::tools
