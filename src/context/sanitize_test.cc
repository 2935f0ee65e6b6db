/*
 * Pins down how node contents are shortened for the prompt, mostly through tables of inputs and
 * expected outputs. The early tests cover the text clips, the escapes and the two text forms of
 * JSON values; the later ones cover the reducers for whole payloads. Where a case gives its JSON
 * as text, both sides are parsed before they are compared, so key order and blanks in those
 * literals do not matter.
 */
#include "src/context/sanitize.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/utf8.h"

namespace mavrel::context {
namespace {

using nlohmann::json;

// `n` counts units, not bytes: Repeat("中", 40) is 40 characters but 120 bytes, which lets a case
// tell a limit in code points from one in bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(unit);
  return out;
}

// Digits 0-9 repeated, so head and tail are recognisable.
std::string Digits(size_t n) {
  // Position i holds the digit i % 10, and one digit is one byte, so substr offsets on the result
  // equal character counts.
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + i % 10));
  return out;
}

TEST(ClipTextTest, Table) {
  struct Case {
    std::string name, in;
    int limit;
    std::string want;
  };
  const std::string a32 = Repeat("a", 32);
  // In the blanks case the text has 28 + 4 + 8 = 40 characters. A cut to 31 leaves 28 letters and
  // three blanks, and those blanks go before the ellipsis is added.
  const std::vector<Case> cases = {
      {"fits", "hello", 100, "hello"},
      {"trims", "  hello \n", 100, "hello"},
      {"only blanks", " \t\n ", 100, ""},
      {"limit raised to 32, exact 32 kept", a32, 10, a32},
      {"33 becomes 31 and ellipsis", a32 + "b", 10, Repeat("a", 31) + "…"},
      {"trailing blanks before cut dropped", Repeat("a", 28) + "  \t\n" + "bbbbbbbb", 32,
       Repeat("a", 28) + "…"},
      {"counts code points", Repeat("中", 40), 32, Repeat("中", 31) + "…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClipText(c.in, c.limit), c.want) << c.name;
  }
}

TEST(ClipTextHeadTailTest, TenThousandAtThreeThousand) {
  const std::string s = Digits(10000);
  const std::string got = ClipTextHeadTail(s, 3000, 0.4);
  // The marker is first measured with the full length, 10000, which takes 21 characters and leaves
  // 2979 for text. The tail gets round(2979 * 0.4) = 1192 and the head 1787. The count finally
  // written, 7021, is one digit shorter than the measured one, so the total is 2999 and not 3000.
  const std::string marker = "\n……[中间省略 7021 字符]……\n";
  EXPECT_EQ(got, s.substr(0, 1787) + marker + s.substr(10000 - 1192));
  EXPECT_EQ(utf8::RuneCount(got), 2999u);
}

TEST(ClipTextHeadTailTest, Table) {
  struct Case {
    std::string name, in;
    int limit;
    double share;
    std::string want;
  };
  // A share outside 0 to 1 is pulled to the nearer end: 7.0 gives all 380 characters to the tail,
  // -1.0 gives them all to the head.
  const std::string e1000 = Digits(1000);
  // Marker measured with 1000 (4 digits): 20 characters; k = 380; tail round(228) = 228.
  const std::vector<Case> cases = {
      {"error share 0.6", e1000, 400, 0.6,
       e1000.substr(0, 152) + "\n……[中间省略 620 字符]……\n" + e1000.substr(1000 - 228)},
      {"fits after trim", "  abc  ", 400, 0.4, "abc"},
      {"share clamped above 1", e1000, 400, 7.0,
       "\n……[中间省略 620 字符]……\n" + e1000.substr(1000 - 380)},
      {"share clamped below 0", e1000, 400, -1.0,
       e1000.substr(0, 380) + "\n……[中间省略 620 字符]……\n"},
      // Limit 10 acts as 32: marker of 100000 is 22 characters, k = 10, tail 4.
      {"small limit", Digits(100000), 10, 0.4,
       Digits(6) + "\n……[中间省略 99990 字符]……\n" + Digits(100000).substr(100000 - 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClipTextHeadTail(c.in, c.limit, c.share), c.want) << c.name;
  }
}

TEST(ClipTextHeadTailTest, NeverLongerThanLimit) {
  for (size_t n : {33u, 50u, 100u, 1000u, 123456u}) {
    for (int limit : {32, 40, 99, 1000}) {
      const std::string got = ClipTextHeadTail(Repeat("é", n), limit, 0.5);
      EXPECT_LE(utf8::RuneCount(got), static_cast<size_t>(limit)) << n << " " << limit;
    }
  }
}

TEST(EscapeTest, Table) {
  EXPECT_EQ(EscapeXML(R"(a<b>&"c"'d)"), R"(a&lt;b&gt;&amp;"c"'d)");
  EXPECT_EQ(EscapeXMLAttr(R"(a<b>&"c"'d)"), R"(a&lt;b&gt;&amp;&quot;c&quot;'d)");
  // An ampersand is escaped even where it already begins an entity, so a text must pass through
  // the escape once only.
  EXPECT_EQ(EscapeXML("&lt;"), "&amp;lt;");
}

TEST(JSONStringTest, Table) {
  struct Case {
    json in;
    std::string want;
  };
  // The byte 0xff is not valid UTF-8 and becomes the escaped replacement character instead of an
  // error. Its literal is split in two because the hex escape would otherwise take in the b as a
  // further hex digit.
  const std::vector<Case> cases = {
      {json{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {json("<x>&"), R"("\u003cx\u003e\u0026")"},
      {json(12.0), "12"},
      {json(0.7), "0.7"},
      {json(1e21), "1e+21"},
      {json(1e-7), "1e-7"},
      {json(nullptr), "null"},
      {json("\xe2\x80\xa8"), R"("\u2028")"},
      {json(std::string("a\xff" "b")), R"("a\ufffdb")"},
  };
  for (const auto& c : cases) {
    // The default dump throws on invalid UTF-8, and one case holds such a byte; the replace
    // handler lets a failing case print its input.
    EXPECT_EQ(JSONString(c.in), c.want) << c.in.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

TEST(ToStringTest, Table) {
  struct Case {
    json in;
    std::string want;
  };
  // Floats switch to exponent form between 123456 and 1e6, and between 0.0001 and 0.00001, with
  // two exponent digits here where JSONString writes 1e-7. A null is empty on its own but visible
  // inside an array.
  const std::vector<Case> cases = {
      {json(nullptr), ""},
      {json("text"), "text"},
      {json(12.0), "12"},
      {json(12), "12"},
      {json(0.7), "0.7"},
      {json(1e6), "1e+06"},
      {json(123456.0), "123456"},
      {json(1234567.0), "1.234567e+06"},
      {json(0.0001), "0.0001"},
      {json(0.00001), "1e-05"},
      {json(true), "true"},
      {json::array({1, "a", nullptr}), "[1 a <nil>]"},
      {json{{"b", 2}, {"a", json::array({1, 2})}}, "map[a:[1 2] b:2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.in), c.want) << c.in.dump();
}

TEST(FirstStringTest, FirstSetKeyDecides) {
  // An empty string is a set value and ends the search, so a blank tool_name hides name, while a
  // null lets the search go on.
  EXPECT_EQ(FirstString(json{{"tool_name", ""}, {"name", "x"}}, {"tool_name", "name"}), "");
  EXPECT_EQ(FirstString(json{{"tool_name", nullptr}, {"name", "x"}}, {"tool_name", "name"}), "x");
  EXPECT_EQ(FirstString(json{{"name", 3.0}}, {"tool_name", "name"}), "3");
  EXPECT_EQ(FirstString(json::object(), {"a"}), "");
  EXPECT_EQ(FirstString(json("not an object"), {"a"}), "");
}

TEST(SummarizeJSONTest, Table) {
  struct Case {
    std::string name, in;
    int width, depth, limit;
    std::string want;
  };
  // Depth counts container levels from the top: at depth 2 the outer object and the one under a
  // are shown, and the array under b is replaced. The cut-off notice comes on top of the width, so
  // ten members at width 8 give nine entries.
  const std::vector<Case> cases = {
      {"array over width", "[0,1,2,3,4,5,6,7,8,9]", 8, 2, 120,
       R"([0,1,2,3,4,5,6,7,"<truncated>"])"},
      {"object over width",
       R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9})", 8, 2, 120,
       R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"_truncated":true})"},
      {"depth 0 object", R"({"a":1})", 8, 0, 120, R"("<trimmed>")"},
      {"depth 0 number", "5", 8, 0, 120, "5"},
      {"depth 0 text clipped", "\"" + Repeat("x", 40) + "\"", 8, 0, 32,
       "\"" + Repeat("x", 31) + "…\""},
      {"grandchildren trimmed", R"({"a":{"b":[1],"c":"t"}})", 8, 2, 120,
       R"({"a":{"b":"<trimmed>","c":"t"}})"},
      {"null stays", "null", 8, 2, 120, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SummarizeJSON(json::parse(c.in), c.width, c.depth, c.limit), json::parse(c.want))
        << c.name;
  }
}

TEST(SanitizePerceptionTest, Table) {
  struct Case {
    std::string name, in, want;
  };
  const std::string p130 = Repeat("p", 130), p119 = Repeat("p", 119);
  // The presence of the content key decides, not its value, so a null content still hides text.
  // Null keys vanish at the top level, while a null reply_to inside raw_data stays. The source is
  // matched without regard to case or outer blanks but shown as written; the telegram match lets
  // raw_data through past the depth at which chat_context is trimmed.
  const std::vector<Case> cases = {
      {"content wins over text", R"({"content":"c","text":"t","source":"x"})",
       R"({"content":"c","source":"x"})"},
      {"text shown as content", R"({"text":" t "})", R"({"content":"t"})"},
      {"null content hides text", R"({"content":null,"text":"t"})", "{}"},
      {"unknown keys dropped, null keys not copied", R"({"foo":1,"user_id":"u","chat_id":null})",
       R"({"user_id":"u"})"},
      {"number content as text", R"({"content":12.0})", R"({"content":"12"})"},
      {"telegram raw data whole", R"({"source":" TeleGram_bot ","raw_data":{"x":{"y":{"z":1}}}})",
       R"({"source":" TeleGram_bot ","raw_data":{"x":{"y":{"z":1}}}})"},
      {"other raw data compacted",
       R"({"source":"feishu","raw_data":{"file_name":"f","reply_to":null,"secret":"s",
           "sender_profile":{"name":"N","x":1},"chat_context":{"a":{"b":{"c":1}}}}})",
       R"({"source":"feishu","raw_data":{"file_name":"f","reply_to":null,
           "sender_profile":{"name":"N"},"chat_context":{"a":{"b":"<trimmed>"}}}})"},
      {"raw data without known keys disappears", R"({"source":"feishu","raw_data":{"secret":"s"}})",
       R"({"source":"feishu"})"},
      {"raw data not an object ignored", R"({"raw_data":"text"})", "{}"},
      {"sender profile text clipped", R"({"sender_profile":")" + p130 + R"("})",
       R"({"sender_profile":")" + p119 + R"(…"})"},
      {"sender profile without known keys summarised", R"({"sender_profile":{"zz":{"deep":1}}})",
       R"({"sender_profile":{"zz":"<trimmed>"}})"},
      {"parts summarised", R"({"content_parts":[{"a":{"b":1}}]})",
       R"({"content_parts":[{"a":"<trimmed>"}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizePerceptionPayload(json::parse(c.in), kDefaultPerceptionLimit),
              json::parse(c.want))
        << c.name;
  }
}

TEST(SanitizePerceptionTest, ContentClippedWithPerceptionLimit) {
  json got = SanitizePerceptionPayload(json{{"text", Digits(200)}}, 50);
  const std::string c = got.at("content");
  EXPECT_EQ(utf8::RuneCount(c), 50u);
  EXPECT_NE(c.find("中间省略"), std::string::npos);
}

TEST(SanitizeTransmissionTest, KeepsEightKeysAndClips) {
  // The keys text, format and result are not among the kept ones and must vanish. Content may hold
  // 1200 characters, so 1300 become 1199 and an ellipsis.
  json in{{"target", "t"}, {"platform", "p"}, {"text", "dropped"}, {"format", "html"},
          {"result", "r"}, {"content", Repeat("x", 1300)}};
  json want{{"target", "t"}, {"platform", "p"}, {"content", Repeat("x", 1199) + "…"}};
  EXPECT_EQ(SanitizeTransmissionPayload(in), want);
}

TEST(SanitizeToolResultTest, Table) {
  struct Case {
    std::string name, in, want;
  };
  // Plain data is summarised three levels deep, so the object under d is replaced. Data of
  // recall_memory has its own shape: time_range keeps four members, and a kept episodic entry
  // lists fixed keys with null for the missing ones. A list with no object in it becomes null, not
  // an empty array.
  const std::vector<Case> cases = {
      {"output shown as result", R"({"call_id":"c","tool_name":"t","success":true,"output":"o"})",
       R"({"call_id":"c","tool_name":"t","success":true,"result":"o"})"},
      {"result wins over output", R"({"result":"r","output":"o"})", R"({"result":"r"})"},
      {"error kept", R"({"error":" boom "})", R"({"error":"boom"})"},
      {"knowledge ids first 12 as texts",
       R"({"knowledge_node_ids":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19]})",
       R"({"knowledge_node_ids":["0","1","2","3","4","5","6","7","8","9","10","11"]})"},
      {"knowledge ids not an array", R"({"knowledge_node_ids":"x"})", "{}"},
      {"data object summarised", R"({"tool_name":"x","data":{"a":1,"b":{"c":{"d":{"e":1}}}}})",
       R"({"tool_name":"x","data_summary":{"a":1,"b":{"c":{"d":"<trimmed>"}}}})"},
      {"data number as text", R"({"data":5.0})", R"({"data_summary":"5"})"},
      {"data null ignored", R"({"data":null})", "{}"},
      {"recall data compacted",
       R"({"tool_name":"recall_memory","data":{"mode":"m","query":null,"other":1,
           "time_range":{"a":1,"b":2,"c":3,"d":4,"e":5},
           "memory_ids":[1,"x"],
           "summary":{"memory":"mem","followups":["f"]},
           "episodic":[1,{"memory_id":"e1","x":2}],
           "social":["no objects"]}})",
       R"({"tool_name":"recall_memory","data":{"mode":"m","query":null,
           "time_range":{"a":1,"b":2,"c":3,"d":4,"_truncated":true},
           "memory_ids":["1","x"],
           "summary":{"memory":"mem","insights":[],"followups":["f"]},
           "episodic":[{"memory_id":"e1","user_name":null,"event_time":null,"created_at":null,
                        "score":null,"similarity":null}],
           "social":null}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeToolResultPayload(json::parse(c.in), kDefaultToolResultLimit,
                                        kDefaultToolErrorLimit),
              json::parse(c.want))
        << c.name;
  }
}

TEST(SanitizeToolResultTest, LimitsApply) {
  json got = SanitizeToolResultPayload(
      json{{"output", Digits(10000)}, {"error", Digits(1000)}}, 3000, 400);
  EXPECT_EQ(utf8::RuneCount(got.at("result").get<std::string>()), 2999u);
  // The error keeps more of its end than of its start, 228 characters against 152, which is the
  // split of tail share 0.6.
  EXPECT_EQ(got.at("error").get<std::string>(),
            Digits(1000).substr(0, 152) + "\n……[中间省略 620 字符]……\n" +
                Digits(1000).substr(1000 - 228));
}

TEST(CompactCognitionRecallTest, Shapes) {
  // The leading text is no object and must be skipped without using up one of the eight places; a
  // cap applied before the filter would leave seven nodes. The key aa_not_object, which sorts
  // before s0, tests the same for the seed scores.
  json nodes = json::array({"skip"});
  for (int i = 0; i < 10; ++i) {
    nodes.push_back(json{{"id", "n" + std::to_string(i)}, {"title", Repeat("t", 5)}});
  }
  json seeds = json::object();
  for (int i = 0; i < 10; ++i) seeds["s" + std::to_string(i)] = json{{"score", i}, {"x", 1}};
  seeds["aa_not_object"] = 3;
  json in{{"nodes", nodes},
          {"edges", json::array({1, 2})},
          {"seed_scores", seeds},
          {"truncated", json{{"a", Repeat("z", 70)}}},
          {"node_ids", json::array({"a", 1})}};
  json got = CompactCognitionRecall(in);
  ASSERT_EQ(got.at("nodes").size(), 8u);
  EXPECT_EQ(got.at("nodes")[0],
            (json{{"node_id", "n0"}, {"node_type", nullptr}, {"title", "ttttt"},
                  {"confidence_score", nullptr}, {"event_time", nullptr}}));
  EXPECT_TRUE(got.at("edges").is_null());
  EXPECT_EQ(got.at("seed_scores").size(), 8u);
  EXPECT_EQ(got.at("seed_scores").at("s0"),
            (json{{"score", 0}, {"similarity", nullptr}, {"confidence_score", nullptr}}));
  EXPECT_EQ(got.at("truncated").at("a"), Repeat("z", 63) + "…");
  EXPECT_EQ(got.at("node_ids"), json::array({"a", "1"}));
}

TEST(SanitizePayloadTest, OtherTypesUnchanged) {
  json content{{"anything", json{{"deep", json{{"deeper", 1}}}}}};
  EXPECT_EQ(SanitizePayload("system", content, 1, 1, 1), content);
  EXPECT_EQ(SanitizePayload("plugin_note", content, 1, 1, 1), content);
}

TEST(NodeTextTest, Table) {
  struct Case {
    std::string name, type;
    json content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"absent content", "thinking", json(nullptr), ""},
      {"thinking text escaped", "thinking", json{{"text", "a<b"}}, "a&lt;b"},
      {"summary key", "summary", json{{"summary", "s&"}}, "s&amp;"},
      {"empty text skipped", "system", json{{"text", ""}, {"content", "c"}}, "c"},
      {"falls back to escaped JSON", "system", json{{"event", "<e>"}},
       R"({"event":"\u003ce\u003e"})"},
      {"tool result sanitised, unescaped", "tool_result",
       json{{"output", "<o>"}, {"junk", 1}}, R"({"result":"\u003co\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(NodeText(c.type, c.content), c.want) << c.name;
}

}  // namespace
}  // namespace mavrel::context
