/*
 * Builds chains of nodes by hand or from a seeded generator, renders them through ContextBuilder,
 * and compares the resulting messages, token totals and window figures with fixed text or with a
 * second builder set up differently. The small helpers make the input: MakeNode fills one node
 * from JSON text, and FixtureChain and FixtureOptions together produce the text stored in
 * kGoldenUser. Token checks take a count over the finished messages as the reference. Cached,
 * parallel and partly assembled builds are checked against a plain build of the same nodes.
 * Further tests cover projection, integer parsing and the rendering of a single node directly.
 */
#include "src/context/context_builder.h"

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/llm/tokens.h"

namespace mavrel::context {
namespace {

using nlohmann::json;

// The id is derived from seq, so nodes with different seq get different ids, and a test that needs
// two nodes at one sequence must change the id itself. The seconds in created_at wrap at 60: seq
// 33 gives 08:00:33, and seq 201 gives 08:00:21. Malformed JSON in content or metadata throws
// here, before the code under test runs.
Node MakeNode(int64_t seq, std::string type, std::string role, const std::string& content,
              const std::string& metadata = "{}") {
  Node n;
  n.id = fmt::format("00000000-0000-4000-8000-{:012}", seq);
  n.chain_id = "11111111-1111-4111-8111-111111111111";
  n.sequence = seq;
  n.node_type = std::move(type);
  n.role = std::move(role);
  n.content = json::parse(content);
  n.metadata = json::parse(metadata);
  n.importance_score = 0.5;
  n.created_at = fmt::format("2025-03-01T08:00:{:02}.000Z", seq % 60);
  return n;
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again. The searched text must not be empty: an empty match is found at every
// position, and the loop would not end.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
    s.replace(p, from.size(), to);
  }
  return s;
}

// Every node type the system writes, a plug-in type, nested and odd summaries, hidden nodes.
std::vector<Node> FixtureChain() {
  std::vector<Node> nodes;
  // Expected to lose the unknown key and everything in raw_data except message_uid, while the
  // remaining keys come out in sorted order.
  Node p = MakeNode(1, "perception", "user",
                    R"({"source":"feishu","user_id":"u-1","content":"你好 <world> & \"friends\"",
                        "raw_data":{"message_uid":"m1","secret":"x"},"unknown":"dropped"})");
  // The padding must be gone from the created_at attribute in the golden text.
  p.created_at = " 2025-03-01T08:00:01.000Z ";
  nodes.push_back(p);
  // Takes sequence 2 but is compressed, so its text must not show. The golden node with seq 2 is
  // the summary stored at sequence 30, whose span starts there.
  Node hidden = MakeNode(2, "thinking", "assistant", R"({"text":"folded"})");
  hidden.is_compressed = true;
  nodes.push_back(hidden);
  nodes.push_back(MakeNode(9, "thinking", "assistant", R"({"text":"思考：先读文件 a<b && c>d"})"));
  // Blank text is not worth a text element, so this node falls back to the JSON payload form. It
  // still counts as shown because its content object is not empty.
  nodes.push_back(MakeNode(10, "thinking", "assistant", R"({"text":"   "})"));
  // The group is trimmed to g1, the argument keys are sorted, and call_id does not appear in the
  // rendered call.
  nodes.push_back(MakeNode(11, "tool_call", "assistant",
                           R"({"call_id":"c1","tool_name":"read_file","parallel_group":"  g1 ",
                               "arguments":{"path":"/tmp/a&b.txt","n":3}})"));
  // Uses the alternative keys: name and args stand in when tool_name and arguments are absent.
  nodes.push_back(MakeNode(12, "tool_call", "assistant", R"({"name":"shell","args":["ls","-la"]})"));
  // An empty tool_name that is present still blocks the fallback to name, so no tool_name element
  // is expected. A null arguments value is written out as null.
  nodes.push_back(MakeNode(13, "tool_call", "assistant",
                           R"({"tool_name":"","name":"ignored","arguments":null})"));
  // In the payload, output is renamed to result and data to data_summary.
  nodes.push_back(MakeNode(14, "tool_result", "tool",
                           R"({"call_id":"c1","tool_name":"read_file","success":false,
                               "output":"line1\nline2","error":"not found","data":{"size":12}})"));
  // The payload keeps content and leaves out text and format.
  nodes.push_back(MakeNode(15, "transmission", "assistant",
                           R"({"platform":"telegram","chat_id":"42","content":"发送的消息",
                               "text":"dup","format":"html"})"));
  nodes.push_back(MakeNode(16, "system", "system",
                           R"({"event":"child_chain_spawned","child":"abc","purpose":"p"})"));
  // A type without special handling keeps its whole content, nested objects included. The number
  // 1e21 is written back as 1e+21.
  nodes.push_back(MakeNode(17, "weather.report", "plugin",
                           R"({"city":"Zürich","temps":[1.5,2,1e21],"nested":{"deep":{"deeper":true}}})"));
  // Empty content hides a node, so the golden text goes from seq 17 straight to seq 19.
  nodes.push_back(MakeNode(18, "system", "system", "{}"));
  // Type and role land in attributes, where the quote and the angle brackets must be escaped. The
  // blank created_at leaves that attribute out altogether.
  Node odd = MakeNode(19, "odd\"type", "sys<x>", R"({"k":"v"})");
  odd.created_at = "   ";
  nodes.push_back(odd);
  Node inner = MakeNode(20, "summary", "system",
                        R"({"summary":"inner","span_start_sequence":2,"span_end_sequence":3})");
  inner.is_compressed = true;
  nodes.push_back(inner);
  // Span bounds may be floating-point numbers. The summary moves to seq 2, the start of its span,
  // but keeps its own created_at of 08:00:30.
  nodes.push_back(MakeNode(30, "summary", "system",
                           R"({"summary":"我总结了第 2 到 5 步 <ok>","span_start_sequence":2.0,
                               "span_end_sequence":5.0,"span_node_count":3})"));
  // The start is a padded string and the end lies before it. The span element prints both as
  // given, 6 and 4, and the node is placed at 6. Times are trimmed, but the summary text keeps its
  // outer blanks.
  nodes.push_back(MakeNode(31, "summary", "system",
                           R"({"summary_text":"  带空白的摘要  ","span_start_sequence":" 6 ",
                               "span_end_sequence":4,"span_start_time":" 2025-03-01T08:00:00Z ",
                               "span_end_time":"\"q\""})"));
  // A span found only in the metadata still places the node, here at seq 7, but yields no
  // summary_span element.
  nodes.push_back(MakeNode(32, "summary", "system", R"({"summary":"元数据中的范围"})",
                           R"({"span_start_sequence":7,"span_end_sequence":8})"));
  // With neither a span nor a text it stays at its own sequence, 33, and renders as a node with an
  // empty body.
  nodes.push_back(MakeNode(33, "summary", "system", R"({"span_node_count":1})"));
  return nodes;
}

// Ends in a blank line, so after substitution the summary text starts two lines below the notice,
// although kGoldenUser shows both on one line.
constexpr std::string_view kNotice =
    "【\u2139\uFE0F系统提示：以下为早前对话与思考的压缩摘要，代表这些事件均已在过去被处理和回复过。"
    "请仅将其作为历史上下文参考，切勿对其中的信息进行二次重复回复。】\n\n";

const char* const kGoldenUser = R"(<chain_context>
  <node seq="1" type="perception" role="user" created_at="2025-03-01T08:00:01.000Z">
    <payload>{"content":"你好 \u003cworld\u003e \u0026 \"friends\"","raw_data":{"message_uid":"m1"},"source":"feishu","user_id":"u-1"}</payload>
  </node>
  <node seq="2" type="summary" role="system" created_at="2025-03-01T08:00:30.000Z">
    <summary_text>{NOTICE}我总结了第 2 到 5 步 &lt;ok&gt;</summary_text>
    <summary_span seq_start="2" seq_end="5" />
  </node>
  <node seq="6" type="summary" role="system" created_at="2025-03-01T08:00:31.000Z">
    <summary_text>{NOTICE}  带空白的摘要  </summary_text>
    <summary_span seq_start="6" seq_end="4" time_start="2025-03-01T08:00:00Z" time_end="&quot;q&quot;" />
  </node>
  <node seq="7" type="summary" role="system" created_at="2025-03-01T08:00:32.000Z">
    <summary_text>{NOTICE}元数据中的范围</summary_text>
  </node>
  <node seq="9" type="thinking" role="assistant" created_at="2025-03-01T08:00:09.000Z">
    <text>思考：先读文件 a&lt;b &amp;&amp; c&gt;d</text>
  </node>
  <node seq="10" type="thinking" role="assistant" created_at="2025-03-01T08:00:10.000Z">
    <payload>{"text":"   "}</payload>
  </node>
  <node seq="11" type="tool_call" role="assistant" created_at="2025-03-01T08:00:11.000Z">
    <tool_name>read_file</tool_name>
    <parallel_group>g1</parallel_group>
    <arguments>{"n":3,"path":"/tmp/a\u0026b.txt"}</arguments>
  </node>
  <node seq="12" type="tool_call" role="assistant" created_at="2025-03-01T08:00:12.000Z">
    <tool_name>shell</tool_name>
    <arguments>["ls","-la"]</arguments>
  </node>
  <node seq="13" type="tool_call" role="assistant" created_at="2025-03-01T08:00:13.000Z">
    <arguments>null</arguments>
  </node>
  <node seq="14" type="tool_result" role="tool" created_at="2025-03-01T08:00:14.000Z">
    <payload>{"call_id":"c1","data_summary":{"size":12},"error":"not found","result":"line1\nline2","success":false,"tool_name":"read_file"}</payload>
  </node>
  <node seq="15" type="transmission" role="assistant" created_at="2025-03-01T08:00:15.000Z">
    <payload>{"chat_id":"42","content":"发送的消息","platform":"telegram"}</payload>
  </node>
  <node seq="16" type="system" role="system" created_at="2025-03-01T08:00:16.000Z">
    <payload>{"child":"abc","event":"child_chain_spawned","purpose":"p"}</payload>
  </node>
  <node seq="17" type="weather.report" role="plugin" created_at="2025-03-01T08:00:17.000Z">
    <payload>{"city":"Zürich","nested":{"deep":{"deeper":true}},"temps":[1.5,2,1e+21]}</payload>
  </node>
  <node seq="19" type="odd&quot;type" role="sys&lt;x&gt;">
    <payload>{"k":"v"}</payload>
  </node>
  <node seq="33" type="summary" role="system" created_at="2025-03-01T08:00:33.000Z">
  </node>
</chain_context>

## 当前时间
2025-03-01 16:00 (UTC+8)

## 记忆上下文（仅供参考）
以下是自动召回的候选记忆，可能与当前话题无关或已经过期。当前 <chain_context> 中越靠后的节点优先级越高；除非最新用户消息明确指向这些记忆，否则不要因为它们切换话题。

- 记忆一

请继续。)";

BuildOptions FixtureOptions() {
  BuildOptions o;
  o.system_prompt = "你是助手";
  o.current_time_context = "2025-03-01 16:00 (UTC+8)";
  o.memory_context = "- 记忆一";
  // The outer blanks must be trimmed, since the golden text ends right after the full stop.
  o.final_user_context = "  请继续。 \n ";
  return o;
}

TEST(ContextBuilderTest, FixtureChainRendersToGoldenText) {
  // Both settings must give the same text, so one golden string serves for the two.
  for (bool cached : {true, false}) {
    ContextBuilder builder(4096, cached);
    ContextWindow w = builder.Build(FixtureChain(), FixtureOptions());
    ASSERT_EQ(w.messages.size(), 2u);
    EXPECT_EQ(w.messages[0].role, "system");
    EXPECT_EQ(*w.messages[0].TextContent(), "你是助手");
    EXPECT_EQ(w.messages[1].role, "user");
    EXPECT_EQ(*w.messages[1].TextContent(), Replace(kGoldenUser, "{NOTICE}", kNotice));
    for (const auto& m : w.messages) {
      EXPECT_TRUE(m.name.empty());
      EXPECT_TRUE(m.tool_call_id.empty());
      EXPECT_TRUE(m.tool_calls.empty());
    }
    EXPECT_EQ(w.total_tokens, static_cast<int64_t>(llm::EstimateMessages(w.messages)));
  }
}

TEST(ContextBuilderTest, EmptyInputGivesNoMessages) {
  ContextBuilder builder(4096);
  BuildOptions o;
  // Whitespace alone counts as no final text, unlike a blank time or memory text, which still
  // opens a block.
  o.final_user_context = " \t\n";
  ContextWindow w = builder.Build({}, o);
  EXPECT_TRUE(w.messages.empty());
  EXPECT_EQ(w.total_tokens, 0);
  EXPECT_FALSE(w.compression_needed);
  EXPECT_EQ(w.context_window_size, 200000);
  // The whole window less the reserve given to the constructor: 200000 - 4096 = 195904.
  EXPECT_EQ(w.available_tokens, 195904);
}

// Without nodes there is no chain_context element at all, and the user message starts with the
// first block present. The system prompt and the time and memory texts are passed on untrimmed.
TEST(ContextBuilderTest, BlocksWithoutChain) {
  struct Case {
    std::string name;
    BuildOptions options;
    std::vector<std::pair<std::string, std::string>> want;  // role, content
  };
  BuildOptions time_only;
  time_only.current_time_context = "t";
  BuildOptions with_system = time_only;
  with_system.system_prompt = "  sys  ";
  BuildOptions blank_memory;
  blank_memory.memory_context = " ";
  BuildOptions blank_time;
  blank_time.current_time_context = " ";
  blank_time.final_user_context = "f";
  const std::string header(kMemoryBlockHeader);
  const std::vector<Case> cases = {
      {"time only", time_only, {{"user", "## 当前时间\nt"}}},
      {"system first, unchanged", with_system, {{"system", "  sys  "}, {"user", "## 当前时间\nt"}}},
      {"blank memory still a block", blank_memory, {{"user", header + " "}}},
      {"blank time still a block", blank_time, {{"user", "## 当前时间\n \n\nf"}}},
  };
  ContextBuilder builder(4096);
  for (const auto& c : cases) {
    ContextWindow w = builder.Build({}, c.options);
    ASSERT_EQ(w.messages.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(w.messages[i].role, c.want[i].first) << c.name;
      EXPECT_EQ(*w.messages[i].TextContent(), c.want[i].second) << c.name;
    }
  }
}

// With no blocks after the chain the text ends at the closing tag, without a trailing newline, and
// default options add no system message.
TEST(ContextBuilderTest, ChainWithoutTail) {
  ContextBuilder builder(4096);
  ContextWindow w = builder.Build({MakeNode(1, "system", "system", R"({"a":1})")}, {});
  ASSERT_EQ(w.messages.size(), 1u);
  EXPECT_EQ(*w.messages[0].TextContent(),
            "<chain_context>\n"
            "  <node seq=\"1\" type=\"system\" role=\"system\" created_at=\"2025-03-01T08:00:01.000Z\">\n"
            "    <payload>{\"a\":1}</payload>\n"
            "  </node>\n"
            "</chain_context>");
}

TEST(ContextBuilderTest, WindowArithmetic) {
  ContextBuilder builder(4096);
  BuildOptions o;
  o.final_user_context = "请继续思考下一步，并总结当前的任务状态。";
  llm::ToolDefinition tool;
  tool.name = "read_file";
  tool.description = "Read a file";
  tool.parameters = json{{"type", "object"}};
  o.tool_defs = {tool};
  // Measured first because the window sizes below are derived from it. The total does not depend
  // on the window or the ratio.
  const int64_t total = builder.Build({}, o).total_tokens;
  ASSERT_GT(total, 0);

  // Defaults: usable 195904, trigger 137132.
  ContextWindow w = builder.Build({}, o);
  EXPECT_EQ(w.available_tokens, 195904 - total);
  ASSERT_EQ(w.tool_defs.size(), 1u);
  EXPECT_EQ(w.tool_defs[0].name, "read_file");

  // A window below the reserve is used whole; trigger = floor(window * ratio), strict compare.
  struct Case {
    int64_t window;
    double ratio;
    bool needed;
  };
  // With a ratio of 1.0 the trigger is the window itself, so a total equal to it does not need
  // compression and one token less of window does. For the 0.7 rows take a total of 10: the third
  // window is 15 + 1 = 16, trigger 11, not exceeded; the fourth is 14 - 2 = 12, trigger 8,
  // exceeded.
  const std::vector<Case> cases = {
      {total, 1.0, false},
      {total - 1, 1.0, true},
      {static_cast<int64_t>(std::ceil(static_cast<double>(total) / 0.7)) + 1, 0.7, false},
      {static_cast<int64_t>(static_cast<double>(total) / 0.7) - 2, 0.7, true},
  };
  for (const auto& c : cases) {
    o.window_size = c.window;
    o.trigger_ratio = c.ratio;
    ContextWindow cw = builder.Build({}, o);
    EXPECT_EQ(cw.context_window_size, c.window);
    EXPECT_EQ(cw.available_tokens, c.window - total) << c.window;
    EXPECT_EQ(cw.compression_needed, c.needed) << c.window << " " << c.ratio;
  }
  // The ratio only affects the trigger, so the available tokens stay window minus total even when
  // it is 0.
  o.window_size = 1000;
  o.trigger_ratio = 0;
  EXPECT_EQ(builder.Build({}, o).available_tokens, 1000 - total);
}

// The counts are those of Build: leaving out the oldest shown nodes lowers the total by exactly
// their counts, as long as one node stays shown; cached and fresh renderings count alike.
TEST(ContextBuilderTest, CountNodesMatchesBuildTotals) {
  const std::vector<Node> nodes = FixtureChain();
  BuildOptions o;
  o.system_prompt = "系统";
  o.final_user_context = "继续。";
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cached" : "uncached");
    ContextBuilder builder(4096, cache, 0);
    const std::vector<CountedNode> counted = builder.CountNodes(nodes, o);
    // Gives the expected nodes and their order: the counts must line up one to one with the
    // projection, hidden nodes left out.
    const std::vector<ProjectedNode> projected = ProjectVisibleNodes(nodes);
    ASSERT_EQ(counted.size(), projected.size());
    for (size_t i = 0; i < counted.size(); ++i) {
      EXPECT_EQ(counted[i].node->id, projected[i].node.id);
      EXPECT_GT(counted[i].tokens, 0);
    }
    const int64_t full = builder.Build(nodes, o).total_tokens;
    int64_t dropped_tokens = 0;
    std::set<std::string> dropped;
    // Stops one short of the end, because removing the last shown node would also remove the
    // tokens of the surrounding chain_context text, which belong to no node.
    for (size_t k = 0; k + 1 < counted.size(); ++k) {
      dropped.insert(counted[k].node->id);
      dropped_tokens += counted[k].tokens;
      std::vector<Node> rest;
      // Filters by id rather than by position or sequence, since a summary is shown at a different
      // place from the one it has in the input.
      for (const Node& n : nodes) {
        if (dropped.count(n.id) == 0) rest.push_back(n);
      }
      EXPECT_EQ(builder.Build(rest, o).total_tokens, full - dropped_tokens) << k;
    }
  }
}

// Build hands back the counted nodes of its own pass, and with assemble_up_to a window over it
// is counted exactly as the whole one but not assembled; one within it is the whole one.
TEST(ContextBuilderTest, CountedAndUnassembledBuildsAgreeWithTheWholeOne) {
  const std::vector<Node> nodes = FixtureChain();
  BuildOptions o;
  o.system_prompt = "系统";
  o.current_time_context = "现在";
  o.final_user_context = "继续。";
  ContextBuilder builder(4096, true, 0);
  const ContextWindow whole = builder.Build(nodes, o);
  std::vector<CountedNode> counted;
  (void)builder.Build(nodes, o, &counted);
  const std::vector<CountedNode> want = builder.CountNodes(nodes, o);
  ASSERT_EQ(counted.size(), want.size());
  for (size_t i = 0; i < counted.size(); ++i) {
    EXPECT_EQ(counted[i].node, want[i].node);
    EXPECT_EQ(counted[i].tokens, want[i].tokens);
  }
  // Covers a limit one token too small, a limit met exactly, and 0, which stands for no limit.
  for (int64_t up_to : {whole.total_tokens - 1, whole.total_tokens, int64_t{0}}) {
    SCOPED_TRACE(up_to);
    BuildOptions limited = o;
    limited.assemble_up_to = up_to;
    const ContextWindow w = builder.Build(nodes, limited);
    EXPECT_EQ(w.total_tokens, whole.total_tokens);
    EXPECT_EQ(w.available_tokens, whole.available_tokens);
    EXPECT_EQ(w.compression_needed, whole.compression_needed);
    // Only a positive limit below the total leaves the messages out; a total equal to the limit is
    // still assembled.
    const bool left_out = up_to > 0 && up_to < whole.total_tokens;
    EXPECT_EQ(w.messages_left_out, left_out);
    if (left_out) {
      EXPECT_TRUE(w.messages.empty());
      continue;
    }
    ASSERT_EQ(w.messages.size(), whole.messages.size());
    for (size_t i = 0; i < w.messages.size(); ++i) {
      EXPECT_EQ(*w.messages[i].TextContent(), *whole.messages[i].TextContent());
    }
  }
}

TEST(ProjectVisibleNodesTest, PlacesSummariesAtTheirSpans) {
  std::vector<Node> nodes = {
      MakeNode(2, "thinking", "assistant", R"({"text":"a"})"),
      MakeNode(11, "thinking", "assistant", R"({"text":"b"})"),
      MakeNode(21, "summary", "system",
               R"({"summary":"s","span_start_sequence":3,"span_end_sequence":10})"),
      MakeNode(22, "summary", "system",
               R"({"summary":"s","span_start_sequence":11,"span_end_sequence":"11"})"),
      MakeNode(23, "summary", "system",
               R"({"summary":"s","span_start_sequence":12.9,"span_end_sequence":1})"),
  };
  std::vector<ProjectedNode> got = ProjectVisibleNodes(nodes);
  ASSERT_EQ(got.size(), 5u);
  struct Want {
    int64_t seq, start, end;
    bool summary;
  };
  // The span 3 to 10 puts node 21 between 2 and 11. Node 22 starts at 11 and ties with the
  // thinking node there, and the summary goes first. Node 23 starts at 12.9, cut to 12, and its
  // end of 1 is raised to the start, giving 12 to 12.
  const std::vector<Want> want = {
      {2, 2, 2, false}, {3, 3, 10, true}, {11, 11, 11, true}, {11, 11, 11, false},
      {12, 12, 12, true}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].node.sequence, want[i].seq) << i;
    EXPECT_EQ(got[i].logical_start, want[i].start) << i;
    EXPECT_EQ(got[i].logical_end, want[i].end) << i;
    EXPECT_EQ(got[i].is_summary, want[i].summary) << i;
  }
  // The copy is the node; the original keeps its own sequence.
  EXPECT_EQ(got[1].node.id, nodes[2].id);
  EXPECT_EQ(nodes[2].sequence, 21);
}

TEST(ProjectVisibleNodesTest, DropsCompressedAndEmptyKeepsInputOrderOnTies) {
  Node a = MakeNode(5, "system", "system", R"({"x":1})");
  // Same sequence, different id, so only the input order can decide which comes first. It is
  // passed in before the original and must come out before it.
  Node b = a;
  b.id = "other";
  Node compressed = MakeNode(6, "system", "system", R"({"x":1})");
  compressed.is_compressed = true;
  Node empty = MakeNode(7, "system", "system", "{}");
  // A JSON null counts as empty content, just as an empty object does.
  Node null_content = MakeNode(8, "system", "system", "null");
  std::vector<ProjectedNode> got = ProjectVisibleNodes({b, a, compressed, empty, null_content});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].node.id, "other");
  EXPECT_EQ(got[1].node.id, a.id);
}

TEST(ToInt64Test, Table) {
  struct Case {
    std::string json;
    std::optional<int64_t> want;
  };
  // Numbers are cut toward zero, so -12.9 gives -12. Strings may have outer blanks and a sign but
  // must otherwise be a whole integer, which is why "1.5" fails although 12.9 as a number passes.
  // Values outside the 64-bit range give no result instead of wrapping: one above INT64_MAX fails,
  // while INT64_MIN itself still fits.
  const std::vector<Case> cases = {
      {"12", 12},          {"12.9", 12},       {"-12.9", -12},       {R"(" 42 ")", 42},
      {R"("+7")", 7},      {R"("-7")", -7},    {R"("")", std::nullopt}, {R"("1.5")", std::nullopt},
      {R"("12abc")", std::nullopt},            {"true", std::nullopt}, {"null", std::nullopt},
      {"[1]", std::nullopt}, {"9223372036854775807", INT64_MAX},
      {R"("9223372036854775808")", std::nullopt}, {R"("-9223372036854775808")", INT64_MIN},
      {"1e300", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt64(json::parse(c.json)), c.want) << c.json;
}

// A varied chain: many scripts, long texts, JSON-heavy payloads.
std::vector<Node> RandomChain(int n, uint32_t seed) {
  // The standard fixes the output of this generator for a given seed, so a failing chain can be
  // built again from its n and seed.
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"hello", "世界", "  spaced  ", "a<b>&c", "emoji 😀",
                                          "\n\nnew\r\nlines\n", "1234567", "ÄÖÜ", "\t", "'s",
                                          "path/to/file.txt", "{\"k\":1}", "</node>", ">"};
  std::vector<Node> out;
  const std::vector<std::string> types = {"perception", "thinking",     "tool_call", "tool_result",
                                          "transmission", "system",     "plugin.x",  "summary"};
  for (int i = 1; i <= n; ++i) {
    std::string text;
    int len = static_cast<int>(rng() % 40);
    for (int k = 0; k < len; ++k) text += words[rng() % words.size()];
    const std::string& type = types[rng() % types.size()];
    json content;
    if (type == "tool_call") {
      content = json{{"tool_name", "t"}, {"arguments", json{{"q", text}}}};
    } else if (type == "tool_result") {
      content = json{{"output", text}, {"success", rng() % 2 == 0}};
    } else if (type == "summary") {
      // The added x keeps the text from being blank when no words or only whitespace were drawn.
      // The span covers just this node's own sequence, so summaries stay in place.
      content = json{{"summary", text + "x"}, {"span_start_sequence", i}, {"span_end_sequence", i}};
    } else {
      content = json{{"text", text + "x"}, {"content", text}};
    }
    // The content goes through text and is parsed again in MakeNode. Words are appended whole, so
    // the UTF-8 stays valid, which dump requires.
    Node node = MakeNode(i, type, type == "perception" ? "user" : "assistant", content.dump());
    out.push_back(std::move(node));
  }
  return out;
}

TEST(ContextBuilderTest, TokenCountEqualsWholeMessageEstimate) {
  // The byte-pair encoder is in use (bytes / 4 would give 5).
  ASSERT_EQ(llm::EstimateTokens("hello world hello world"), 4u);
  // Byte-pair merges can run across the joint between two pieces of text, so a total added up from
  // separately counted pieces may differ from a count of the joined text. The words with leading
  // blanks, newlines and tags are there to make such joints likely.
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::vector<Node> nodes = RandomChain(300, seed);
    ContextBuilder builder(4096);
    ContextWindow w = builder.Build(nodes, FixtureOptions());
    EXPECT_EQ(w.total_tokens, static_cast<int64_t>(llm::EstimateMessages(w.messages))) << seed;
  }
}

TEST(ContextBuilderTest, IncrementalBuildMatchesFreshBuild) {
  std::vector<Node> nodes = RandomChain(200, 7);
  ContextBuilder cached(4096);
  ContextWindow first = cached.Build(nodes, {});
  // One rendering for each of the 200 nodes, as none of the generated nodes is hidden or empty.
  EXPECT_EQ(cached.cached_renderings(), 200u);

  nodes.push_back(MakeNode(201, "thinking", "assistant", R"({"text":"new"})"));
  ContextWindow second = cached.Build(nodes, {});
  // Only the added node gains an entry; the unchanged ones do not get a second.
  EXPECT_EQ(cached.cached_renderings(), 201u);

  ContextBuilder fresh(4096, false);
  ContextWindow want = fresh.Build(nodes, {});
  ASSERT_EQ(second.messages.size(), want.messages.size());
  EXPECT_EQ(*second.messages[0].TextContent(), *want.messages[0].TextContent());
  EXPECT_EQ(second.total_tokens, want.total_tokens);
  EXPECT_GT(second.total_tokens, first.total_tokens);

  // Other limits or a node shown at another sequence are rendered afresh.
  BuildOptions tight;
  // A rendering made under the default limits must not be reused here, or long tool results would
  // come out uncut.
  tight.tool_result_limit = 40;
  EXPECT_EQ(*cached.Build(nodes, tight).messages[0].TextContent(),
            *fresh.Build(nodes, tight).messages[0].TextContent());
  // The id stays as it was, so a lookup by id alone could return text carrying the old sequence
  // number.
  nodes[0].sequence = 0;
  EXPECT_EQ(*cached.Build(nodes, {}).messages[0].TextContent(),
            *fresh.Build(nodes, {}).messages[0].TextContent());
}

// A rendering is dropped once the builds of its chain stop showing the node (compressed, cut
// or deleted), and all of a chain's go with ForgetChain; other chains keep theirs.
TEST(ContextBuilderTest, RenderingsOfNodesNoLongerShownAreDropped) {
  ContextBuilder cached(4096);
  std::vector<Node> nodes;
  for (int i = 1; i <= 6; ++i) nodes.push_back(MakeNode(i, "thinking", "assistant", R"({"text":"t"})"));
  std::vector<Node> other = {MakeNode(100, "thinking", "assistant", R"({"text":"o"})")};
  other[0].chain_id = "22222222-2222-4222-8222-222222222222";
  // Built once and not again, so that the later builds of the first chain can show that they do
  // not age another chain's renderings.
  cached.Build(other, {});
  cached.Build(nodes, {});
  ASSERT_EQ(cached.cached_renderings(), 7u);

  // Node 2 compressed, node 3 deleted (the store no longer returns it).
  nodes[1].is_compressed = true;
  nodes.erase(nodes.begin() + 2);
  // Starts at 1 and so makes one build fewer than the limit: the renderings of nodes 2 and 3 must
  // survive all of these, and the count stays at 7.
  for (uint64_t i = 1; i < ContextBuilder::kUnusedBuildsKept; ++i) cached.Build(nodes, {});
  EXPECT_EQ(cached.cached_renderings(), 7u) << "dropped before the builds in a row passed";
  // This build completes the run of builds that did not show nodes 2 and 3. Their two renderings
  // go, leaving four of this chain and one of the other.
  cached.Build(nodes, {});
  EXPECT_EQ(cached.cached_renderings(), 5u);

  // What stays cached still renders as a fresh builder does.
  ContextBuilder fresh(4096, false);
  EXPECT_EQ(*cached.Build(nodes, {}).messages[0].TextContent(),
            *fresh.Build(nodes, {}).messages[0].TextContent());

  cached.ForgetChain(nodes[0].chain_id);
  EXPECT_EQ(cached.cached_renderings(), 1u);
  cached.ForgetChain(other[0].chain_id);
  EXPECT_EQ(cached.cached_renderings(), 0u);
}

// Builds that render on the worker pool give exactly what one thread gives, on random chains
// of sizes around the point where the pool takes over, and when several threads build at once.
TEST(ContextBuilderTest, ParallelRenderingEqualsSequential) {
  for (int n : {1, 63, 64, 65, 200, 1500}) {
    for (uint32_t seed : {11u, 12u}) {
      SCOPED_TRACE(fmt::format("n={} seed={}", n, seed));
      std::vector<Node> nodes = RandomChain(n, seed);
      nodes[static_cast<size_t>(n) / 2].id.clear();  // a node without id is rendered afresh
      ContextBuilder sequential(4096, /*cache_renderings=*/false, /*render_workers=*/0);
      ContextBuilder parallel(4096, /*cache_renderings=*/false, /*render_workers=*/3);
      ContextBuilder cached(4096, /*cache_renderings=*/true, /*render_workers=*/3);
      const ContextWindow want = sequential.Build(nodes, FixtureOptions());
      // The caching builder comes twice: its first build fills the cache and its second one reads
      // from it.
      for (const ContextBuilder* b : {&parallel, &cached, &cached}) {
        const ContextWindow got = b->Build(nodes, FixtureOptions());
        ASSERT_EQ(got.messages.size(), want.messages.size());
        for (size_t i = 0; i < want.messages.size(); ++i) {
          EXPECT_EQ(*got.messages[i].TextContent(), *want.messages[i].TextContent());
        }
        EXPECT_EQ(got.total_tokens, want.total_tokens);
        EXPECT_EQ(got.compression_needed, want.compression_needed);
      }
      EXPECT_EQ(want.total_tokens, static_cast<int64_t>(llm::EstimateMessages(want.messages)));
    }
  }

  std::vector<Node> nodes = RandomChain(800, 21);
  ContextBuilder sequential(4096, false, 0);
  const int64_t want = sequential.Build(nodes, {}).total_tokens;
  ContextBuilder shared(4096, false, 2);
  // Sized before the threads start and not resized later, so each thread writes its own element
  // without a lock.
  std::vector<int64_t> got(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // The index is captured by value because the loop changes it while threads run. The rest is
    // captured by reference and outlives the threads, which are joined before the results are
    // read.
    threads.emplace_back([&, t] { got[t] = shared.Build(nodes, {}).total_tokens; });
  }
  for (auto& t : threads) t.join();
  for (int64_t g : got) EXPECT_EQ(g, want);
}

// Outer blanks and the inner line break survive in the text element; trimming may only serve to
// decide whether the text is blank. The \n in the raw literal is a JSON escape, which parsing
// turns into a real newline.
TEST(RenderNodeTest, ThinkingTextKeptUntrimmed) {
  Node n = MakeNode(3, "thinking", "assistant", R"({"text":"  a\nb  "})");
  // An empty created_at must leave the attribute out.
  n.created_at.clear();
  EXPECT_EQ(RenderNode(n, 3, {3000, 400, 100000}),
            "  <node seq=\"3\" type=\"thinking\" role=\"assistant\">\n"
            "    <text>  a\nb  </text>\n"
            "  </node>");
}

}  // namespace
}  // namespace mavrel::context
