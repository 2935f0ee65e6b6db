// The pure parts of recall: when the before-think recall is skipped, its query and user, and
// the texts and clamps of auto-recall.
#include <gtest/gtest.h>

#include "src/brain/brain.h"
#include "src/memory/cognition.h"
#include "src/memory/recall_result.h"

namespace mavrel::brain {
namespace {

using Nodes = std::vector<context::Node>;

// The id follows from the sequence, so N(3, ...) is node "n3". Fields not set here keep their
// defaults.
context::Node N(int64_t seq, std::string type, nlohmann::json content) {
  return {.id = "n" + std::to_string(seq),
          .sequence = seq,
          .node_type = std::move(type),
          .content = std::move(content)};
}

TEST(BeforeThinkRecallTest, Suppression) {
  // Each text is judged as the newest perception, behind a thinking node that must not affect the
  // result. Twelve runes ("exactly12run") still count as short and skip recall, while an empty
  // text does not skip it.
  struct Case {
    const char* text;
    bool skip;
  } cases[] = {
      {"好的", true},                                    // two runes
      {"上次我们说到哪", false},                          // short, but asks about the past
      {"你现在能帮我查一下明天北京的天气情况吗谢谢", true},  // long, but about the present
      {"Do you remember what we said last time about it", false},
      {"Please tell me the colour of the old teapot", false},
      {"exactly12run", true},
      {"", false},
  };
  for (const auto& c : cases) {
    // All cases share one expectation, so the trace is what names the text that failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SuppressBeforeThinkMemory(Nodes{N(1, "thinking", {{"text", "x"}}),
                                         N(2, "perception", {{"content", c.text}})}),
              c.skip);
  }
  // This text is even shorter than the two-rune one that skips above, but it sits in a thinking
  // node: without a perception nothing is suppressed.
  EXPECT_FALSE(SuppressBeforeThinkMemory(Nodes{N(1, "thinking", {{"text", "好"}})}));
  // "content" is empty, so "text" is the perception's text.
  EXPECT_TRUE(SuppressBeforeThinkMemory(Nodes{N(1, "perception", {{"content", ""}, {"text", "hi"}})}));
}

TEST(BeforeThinkRecallTest, QueryAndUser) {
  const std::string uid = "3f2b8a9e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";
  // Nodes 3 and 4 are newer than "t-old" yet stay out of the query, one for its system prefix and
  // one for its maintenance phrase. Node 7 is of a type the query does not use.
  std::vector<context::Node> nodes = {
      N(1, "perception", {{"content", "p1"}, {"user_id", "someone"}}),
      N(2, "thinking", {{"text", "t-old"}}),
      N(3, "thinking", {{"text", "[系统] internal"}}),
      N(4, "thinking", {{"text", "定期维护 now"}}),
      N(5, "transmission", {{"content", "sent-1"}}),
      N(6, "perception", {{"text", "p2"}, {"user_id", uid}}),
      N(7, "tool_result", {{"output", "ignored"}}),
      N(8, "thinking", {{"text", "t-new"}}),
  };
  // Perceptions first, then transmissions, then thinking, each oldest first, five at most.
  EXPECT_EQ(BuildRecallQuery(nodes), "p1 p2 sent-1 t-old t-new");
  // Node 6 is the newest perception, so its id wins over the one in node 1.
  EXPECT_EQ(ExtractRecentUserID(nodes), uid);
  // A malformed id in the newest perception yields an empty result; there is no fall back to the
  // valid id in node 6.
  nodes.push_back(N(9, "perception", {{"content", "p3"}, {"user_id", "not-a-uuid"}}));
  EXPECT_EQ(ExtractRecentUserID(nodes), "");
  // The walk stops once five perception and transmission texts are held.
  std::vector<context::Node> many;
  // Of seven perceptions the oldest two, m1 and m2, are lost, and the five kept still read oldest
  // first.
  for (int i = 1; i <= 7; ++i) many.push_back(N(i, "perception", {{"content", "m" + std::to_string(i)}}));
  EXPECT_EQ(BuildRecallQuery(many), "m3 m4 m5 m6 m7");
  EXPECT_EQ(BuildRecallQuery({}), "");
  EXPECT_EQ(BuildRecallQuery(Nodes{N(1, "perception", {{"content", std::string(300, 'a')}})}),
            std::string(200, 'a'));
}

TEST(AutoRecallTextTest, Nearby) {
  // Nodes 2, 3 and 8 give no line: a maintenance phrase, a system prefix and null content. Node 5
  // shows its result although it also has a tool name; node 4 has only the name and falls back to
  // "tool=search".
  std::vector<context::Node> nodes = {
      N(1, "perception", {{"content", "hello"}}),
      N(2, "thinking", {{"text", "cognition learning pass"}}),
      N(3, "thinking", {{"text", "[系统] skip"}}),
      N(4, "tool_result", {{"tool_name", "search"}}),
      N(5, "tool_result", {{"result", "found it"}, {"tool_name", "search"}}),
      N(6, "summary", {{"summary", "older things"}}),
      N(7, "system", {{"message", "msg"}}),
      N(8, "tool_call", {}),
  };
  EXPECT_EQ(FormatAutoRecallNearby(nodes),
            "[seq=1 type=perception] hello\n"
            "[seq=4 type=tool_result] tool=search\n"
            "[seq=5 type=tool_result] found it\n"
            "[seq=6 type=summary] older things\n"
            "[seq=7 type=system] msg");
  EXPECT_EQ(FormatAutoRecallNearby({}), "");
}

TEST(AutoRecallTextTest, HitsNumberingAndCaps) {
  std::vector<memory::MemoryRecallResult> ep(15);
  for (size_t i = 0; i < ep.size(); ++i) ep[i].content = "c" + std::to_string(i + 1);
  ep[0].user_name = "Ann";
  // A blank episode is left out but keeps its number, so E2 is followed by E4. The cap of twelve
  // counts positions, not printed lines: eleven lines appear, ending at E12.
  ep[2].content = "  ";
  memory::CognitionContext cc;
  // Fourteen lines go in and twelve come out, so the cognition part has its own cap.
  for (int i = 0; i < 14; ++i) cc.context_lines.push_back("l" + std::to_string(i + 1));
  std::string hits = FormatAutoRecallHits(ep, &cc);
  std::string want = "情景记忆：\n- [E1] @Ann c1\n- [E2] c2";
  for (int i = 4; i <= 12; ++i) want += "\n- [E" + std::to_string(i) + "] c" + std::to_string(i);
  want += "\n\n认知：";
  for (int i = 1; i <= 12; ++i) want += "\nl" + std::to_string(i);
  EXPECT_EQ(hits, want);
  EXPECT_EQ(FormatAutoRecallHits({}, nullptr), "");
  // substr counts bytes: three characters of three bytes each in UTF-8 plus the newline make 10.
  // With no episodes the text starts at this heading, without the blank line that otherwise
  // separates the parts.
  EXPECT_EQ(FormatAutoRecallHits({}, &cc).substr(0, 10), "认知：\n");
}

TEST(AutoRecallTextTest, Clamps) {
  using std::chrono::milliseconds;
  // One input feeds both clamps: 12 is raised to a 200 ms pause but stays 12 as a node limit,
  // while 2000 stays as a pause and drops to 50 nodes.
  struct Case {
    int64_t in;
    milliseconds pause;
    int nearby;
  } cases[] = {
      {50, milliseconds(200), 50}, {100000, milliseconds(60000), 50}, {0, milliseconds(200), 1},
      {-4, milliseconds(200), 1},  {2000, milliseconds(2000), 50},    {12, milliseconds(200), 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AutoRecallMinInterval(c.in), c.pause) << c.in;
    EXPECT_EQ(AutoRecallNearbyLimit(c.in), c.nearby) << c.in;
  }
}

}  // namespace
}  // namespace mavrel::brain
