/*
 * Checks the brain's helper functions and, through the TEST_ methods of Brain, the prompts, tool
 * lists and shortened outputs it produces. The helper tests pass literal inputs and compare
 * results, while the Brain tests fill an options struct with just the parts they need. Where the
 * expected text contains a time, a simulated clock supplies it. Skill policies are written into
 * the state that ChainState returns and then observed through the tool list of the same chain ID.
 * The last two tests use real threads: one counts how often each call runs, the other wakes an
 * idle chain from a second thread.
 */
#include "src/brain/brain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/base/clock.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/config/manager.h"
#include "src/db/testing.h"
#include "src/tools/registry.h"

namespace mavrel::brain {
namespace {

using namespace std::chrono_literals;

// The ID stays empty because the tests look at names, arguments and groups. An empty group means
// the call shares its group with no other, as the grouping test below expects for e and f.
llm::ToolCall Call(std::string name, nlohmann::json args, std::string group = "") {
  return {.id = "", .name = std::move(name), .args = std::move(args), .parallel_group = group};
}

TEST(BrainHelpersTest, DedupSendMessages) {
  // The first two calls agree in platform and chat_id and differ in text, so they count as
  // duplicates. The third goes to another chat and is kept.
  auto out = DedupSendMessages({Call("send_message", {{"platform", "p"}, {"chat_id", "1"}, {"text", "a"}}),
                                Call("send_message", {{"platform", "p"}, {"chat_id", "1"}, {"text", "b"}}),
                                Call("send_message", {{"platform", "p"}, {"chat_id", 2}, {"text", "c"}})});
  ASSERT_EQ(out.size(), 2u);
  // The first of the duplicates wins, so text "b" is the one dropped.
  EXPECT_EQ(out[0].args["text"], "a");
  // A numeric chat_id is accepted as well as a string, and it comes back as a number.
  EXPECT_EQ(out[1].args["chat_id"], 2);
}

TEST(BrainHelpersTest, GroupsAreConsecutiveRuns) {
  // The labels A A, B, A, none, none give five groups: {a, b}, {c}, {d}, {e} and {f}. Two
  // unlabelled neighbours are not merged.
  auto g = GroupToolCalls({Call("a", {}, "A"), Call("b", {}, "A"), Call("c", {}, "B"),
                           Call("d", {}, "A"), Call("e", {}), Call("f", {})});
  ASSERT_EQ(g.size(), 5u);
  EXPECT_EQ(g[0].size(), 2u);
  EXPECT_EQ(g[1][0].name, "c");
  // Call d carries the same label as the first group, but c lies between them. Joining it to that
  // group would run d ahead of c and change the order of the calls.
  EXPECT_EQ(g[2][0].name, "d");
}

TEST(BrainHelpersTest, ToolNameRecovery) {
  // Model text nested past the JSON readers' depth limit is refused like text that is not JSON.
  const std::string deep =
      std::string(20000, '[') + R"({"tool":"search"})" + std::string(20000, ']');
  // args is the parsed argument object and raw the unparsed text. Each row fills one and leaves
  // the other null or empty, so the source of a recovered name is clear.
  struct Case {
    nlohmann::json args;
    std::string raw;
    std::string want;
  } cases[] = {
      {{{"name", "read_file"}}, "", "read_file"},
      {{{"function", {{"name", "terminal"}}}}, "", "terminal"},
      {nullptr, R"({"tool_calls":[{"tool":"search"}]})", "search"},
      {{{"name", "tool_call"}}, "", ""},
      {{{"name", "bad name"}}, "", ""},
      {nullptr, R"({"tool_calls":[{"tool":"search"})", ""},
      {nullptr, deep, ""},
      {{{"arguments", deep}}, "", ""},
      {{{"arguments", R"({"tool":"search"})"}}, "", "search"},
  };
  // The name may sit at the top level, under "function", inside a "tool_calls" list or in an
  // "arguments" string that is itself JSON. The word "tool_call" and a name with a space are
  // refused, and so is raw text whose closing brackets are cut off; these give an empty string.
  for (const auto& c : cases) EXPECT_EQ(RecoverBrainToolName(c.args, c.raw), c.want) << c.args;
  // Letters and an underscore are not enough to make a name plausible, whereas dots, dashes and
  // digits do not rule one out.
  EXPECT_FALSE(IsPlausibleBrainToolName("Assistant_Turn"));
  EXPECT_TRUE(IsPlausibleBrainToolName("mcp.srv-x_1"));
}

TEST(BrainHelpersTest, DeduplicatedResult) {
  // The flag may arrive as text; it is trimmed and compared without regard to case, so " Yes "
  // counts as true.
  auto r = tools::Succeeded("ok", {{"deduplicated", " Yes "}});
  EXPECT_TRUE(IsDeduplicatedToolResult(r));
  r.data["deduplicated"] = false;
  EXPECT_FALSE(IsDeduplicatedToolResult(r));
  // An absent result is a valid argument and reads as not deduplicated.
  EXPECT_FALSE(IsDeduplicatedToolResult(std::nullopt));
}

TEST(BrainHelpersTest, SafeToolFileComponent) {
  // The slashes turn into underscores while the dots stay. Without a separator the ".." is just
  // part of one file name and no longer a step to the parent folder.
  EXPECT_EQ(SafeToolFileComponent("mcp_srv/../x"), "mcp_srv_.._x");
  // When no character of the name can be kept, a fixed word takes its place, so the component is
  // not empty.
  EXPECT_EQ(SafeToolFileComponent("工具"), "tool");
  // Sixty characters are cut to the limit of 48.
  EXPECT_EQ(SafeToolFileComponent(std::string(60, 'a')).size(), 48u);
}

TEST(BrainHelpersTest, CompactAndMaintenance) {
  // Lines are trimmed, the blank one is skipped and the rest are joined with a space. The third
  // text line, c, is left out.
  EXPECT_EQ(CompactThinkingText(" a \n\n b\r\nc"), "a b");
  EXPECT_TRUE(IsMaintenanceText("做定期维护"));
  // The limit is counted in runes rather than bytes, so a cut cannot fall inside a multi-byte
  // character.
  EXPECT_EQ(utf8::RuneCount(CompactThinkingText(std::string(200, 'x'))), 180u);
}

TEST(BrainHelpersTest, Similarity) {
  // Case and the closing punctuation do not count in the comparison.
  EXPECT_TRUE(SimilarThinkingText("I should reply to the user now!", "i should reply to the user now"));
  EXPECT_FALSE(SimilarThinkingText("short one", "short two"));
  // Punctuation is removed, not replaced by a space: "a.b" becomes "ab", which equals the other
  // text.
  EXPECT_TRUE(SimilarThinkingText("a.b", "ab"));
}

TEST(BrainHelpersTest, ErrorRecoveryDelay) {
  // A negative count is treated like zero, which gives the shortest delay.
  EXPECT_EQ(ErrorRecoveryDelay(-3), 1s);
  EXPECT_EQ(ErrorRecoveryDelay(0), 1s);
  EXPECT_EQ(ErrorRecoveryDelay(5), 32s);
  // The delay doubles with each failure, 2^n seconds, up to a cap: n = 5 gives 32 s, while n = 6
  // would give 64 s and is held at 60 s.
  EXPECT_EQ(ErrorRecoveryDelay(6), 60s);
  EXPECT_EQ(ErrorRecoveryDelay(10), 60s);
}

TEST(BrainHelpersTest, ErrorDelaysOfConsecutiveFailures) {
  // Entry n - 1 belongs to the n-th failure in a row, so the first failure already waits 2 s, not
  // 1 s.
  const std::chrono::seconds want[] = {2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (int n = 1; n <= 7; ++n) EXPECT_EQ(ErrorRecoveryDelay(n), want[n - 1]) << n;
}

TEST(BrainHelpersTest, ForkedSkillPolicyFromMetadata) {
  struct Case {
    std::string what;
    // The fallback name, used when the metadata has no skill_name or an empty one.
    std::string name;
    nlohmann::json meta;
    // Fields a row leaves out are expected to hold their defaults, so a value set by mistake also
    // fails the row.
    SkillExecutionPolicy want;
  };
  // Without metadata the name is kept as given, spaces included, and the context is "fork". A tool
  // list given as text is split on runs of spaces. In a JSON array empty and null entries are
  // dropped and the number 3 becomes "3". A value of another type, such as 5 for a list or 1 for
  // the flag, is ignored instead of converted.
  const std::vector<Case> cases = {
      {"no metadata", " sk ", nullptr, {.skill_name = " sk ", .context = "fork"}},
      {"blank text list",
       "sk",
       {{"allowed_tools", "read_file    terminal"}, {"disable_model_invocation", "  TRUE "}},
       {.skill_name = "sk",
        .allowed_tools = {"read_file", "terminal"},
        .disable_model_invocation = true,
        .context = "fork"}},
      {"mixed list",
       "sk",
       {{"skill_name", " named "},
        {"disallowed_tools", nlohmann::json::array({"a", "", nullptr, 3})},
        {"model", nullptr},
        {"effort", " high "},
        {"context", "inline"}},
       {.skill_name = "named",
        .effort = "high",
        .disallowed_tools = {"a", "3"},
        .context = "inline"}},
      {"other types",
       "sk",
       {{"allowed_tools", 5}, {"disable_model_invocation", 1}, {"skill_name", ""}},
       {.skill_name = "sk", .context = "fork"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = SkillExecutionPolicyFromMetadata(c.name, c.meta);
    // The fields are compared one by one so that a failure names the field that differs, with the
    // row named by the trace.
    EXPECT_EQ(got.skill_name, c.want.skill_name);
    EXPECT_EQ(got.model, c.want.model);
    EXPECT_EQ(got.effort, c.want.effort);
    EXPECT_EQ(got.allowed_tools, c.want.allowed_tools);
    EXPECT_EQ(got.disallowed_tools, c.want.disallowed_tools);
    EXPECT_EQ(got.disable_model_invocation, c.want.disable_model_invocation);
    EXPECT_EQ(got.context, c.want.context);
  }
}

TEST(BrainHelpersTest, NormalizeInjectedPerception) {
  // The empty message_type is replaced by "text", and type then follows message_type, so the
  // "image" given here does not survive.
  auto n = NormalizeInjectedPerceptionPayload({{"message_type", ""}, {"type", "image"}});
  EXPECT_EQ(n["type"], "text");
  EXPECT_EQ(n["message_type"], "text");
  EXPECT_EQ(n["source"], "routed");
  // Missing fields are filled in: content becomes an empty string and raw_data an object, so later
  // readers can use both without checking for null.
  EXPECT_EQ(n["content"], "");
  EXPECT_TRUE(n["raw_data"].is_object());
}

TEST(BrainPromptTest, CurrentTimeBlock) {
  // Late evening in UTC is chosen on purpose for the expected text: 23:08 on 5 May is 07:08 on 6
  // May at UTC+08:00, so a mix-up of the two zones would show in the date as well as the hour.
  SimulatedClock clock(std::chrono::sys_days{std::chrono::year{2024} / 5 / 5} + 23h + 8min + 9s +
                       10ms);
  // No configuration is given, so the block uses the default zone, Asia/Shanghai.
  Brain b({.clock = &clock});
  // The whole block is compared, including the three digits of milliseconds (010) and the absence
  // of a newline after the last line.
  EXPECT_EQ(b.TEST_CurrentTimeContext(Context::Background()),
            "- 本地时间：2024-05-06 07:08:09.010 Asia/Shanghai (UTC+08:00)，星期一\n"
            "- UTC 时间：2024-05-05 23:08:09.010 UTC\n"
            "- Unix 时间戳（秒）：1714950489\n"
            "- Unix 时间戳（毫秒）：1714950489010\n"
            "- ISO8601（本地）：2024-05-06T07:08:09.010+08:00\n"
            "- ISO8601（UTC）：2024-05-05T23:08:09.010Z");
}

// The local time follows each zone's daylight-saving rules, also past the last transition a
// zone file lists (2037 in full zone files); an unknown zone falls back to UTC.
TEST(BrainPromptTest, CurrentTimeFollowsTheZoneRules) {
  using std::chrono::sys_days;
  using std::chrono::year;
  // The configuration manager needs a database, and the zone is changed through it as a setting,
  // so a temporary one is opened.
  auto database = db::testing::OpenTemp(db::Engine::kSQLite);
  ASSERT_NE(database, nullptr);
  SimulatedClock clock;
  auto cfg = config::Manager::New(database.get(), nullptr, {.clock = &clock});
  ASSERT_NE(cfg, nullptr);
  // Brain and the manager receive plain pointers to the objects above. Locals are destroyed in
  // reverse order, so the declaration order keeps the database, clock and manager alive until the
  // Brain is gone.
  Brain b({.cfg = cfg.get(), .clock = &clock});
  struct Case {
    std::string zone;
    std::chrono::system_clock::time_point at;
    std::string local;  // the first line
    std::string iso;    // the local ISO line
  };
  // Most rows start from 12:00 UTC and differ in offset: Berlin shows 14:00 in July (+02:00) and
  // 13:00 in January (+01:00). Sydney is in summer time in January, so it shows 23:00 (+11:00). A
  // refused zone shows 12:00 and the label UTC, not the name that was set.
  const std::vector<Case> cases = {
      {"Europe/Berlin", sys_days{year{2024} / 7 / 15} + 12h,
       "- 本地时间：2024-07-15 14:00:00.000 Europe/Berlin (UTC+02:00)，星期一",
       "- ISO8601（本地）：2024-07-15T14:00:00.000+02:00"},
      {"Europe/Berlin", sys_days{year{2024} / 1 / 15} + 12h,
       "- 本地时间：2024-01-15 13:00:00.000 Europe/Berlin (UTC+01:00)，星期一",
       "- ISO8601（本地）：2024-01-15T13:00:00.000+01:00"},
      {"America/New_York", sys_days{year{2040} / 7 / 16} + 12h,
       "- 本地时间：2040-07-16 08:00:00.000 America/New_York (UTC-04:00)，星期一",
       "- ISO8601（本地）：2040-07-16T08:00:00.000-04:00"},
      {"America/New_York", sys_days{year{2040} / 1 / 16} + 12h,
       "- 本地时间：2040-01-16 07:00:00.000 America/New_York (UTC-05:00)，星期一",
       "- ISO8601（本地）：2040-01-16T07:00:00.000-05:00"},
      {"Australia/Sydney", sys_days{year{2040} / 1 / 15} + 12h,
       "- 本地时间：2040-01-15 23:00:00.000 Australia/Sydney (UTC+11:00)，星期日",
       "- ISO8601（本地）：2040-01-15T23:00:00.000+11:00"},
      {"Asia/Shanghai", sys_days{year{2100} / 7 / 15} + 12h,
       "- 本地时间：2100-07-15 20:00:00.000 Asia/Shanghai (UTC+08:00)，星期四",
       "- ISO8601（本地）：2100-07-15T20:00:00.000+08:00"},
      {"Nowhere/Atlantis", sys_days{year{2024} / 7 / 15} + 12h,
       "- 本地时间：2024-07-15 12:00:00.000 UTC (UTC+00:00)，星期一",
       "- ISO8601（本地）：2024-07-15T12:00:00.000+00:00"},
      {"../../etc/passwd", sys_days{year{2024} / 7 / 15} + 12h,
       "- 本地时间：2024-07-15 12:00:00.000 UTC (UTC+00:00)，星期一",
       "- ISO8601（本地）：2024-07-15T12:00:00.000+00:00"},
      // Names that would leave the zone folder or name a device: refused, never opened.
      {"../../../dev/zero", sys_days{year{2040} / 7 / 15} + 12h,
       "- 本地时间：2040-07-15 12:00:00.000 UTC (UTC+00:00)，星期日",
       "- ISO8601（本地）：2040-07-15T12:00:00.000+00:00"},
      {"/dev/zero", sys_days{year{2040} / 7 / 15} + 12h,
       "- 本地时间：2040-07-15 12:00:00.000 UTC (UTC+00:00)，星期日",
       "- ISO8601（本地）：2040-07-15T12:00:00.000+00:00"},
      {"/usr/share/zoneinfo/Europe/Berlin", sys_days{year{2040} / 7 / 15} + 12h,
       "- 本地时间：2040-07-15 12:00:00.000 UTC (UTC+00:00)，星期日",
       "- ISO8601（本地）：2040-07-15T12:00:00.000+00:00"},
      {"Europe/./Berlin", sys_days{year{2040} / 7 / 15} + 12h,
       "- 本地时间：2040-07-15 12:00:00.000 UTC (UTC+00:00)，星期日",
       "- ISO8601（本地）：2040-07-15T12:00:00.000+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + gofmt::FormatRFC3339Nano(c.at, true));
    clock.Set(c.at);
    // One Brain serves all rows, so a zone change must take effect at the next call; a zone
    // remembered from the row before would fail here.
    ASSERT_TRUE(cfg->Set(Context::Background(), "brain.timezone", c.zone, "test"));
    std::string block = b.TEST_CurrentTimeContext(Context::Background());
    // The text up to the first newline is the local time line with zone, offset and weekday.
    EXPECT_EQ(block.substr(0, block.find('\n')), c.local);
    // The added newline ties the match to the end of the line, so extra text after the offset
    // would not pass.
    EXPECT_NE(block.find(c.iso + "\n"), std::string::npos) << block;
  }
}

TEST(BrainPromptTest, ToolsListedTwiceAndChainRole) {
  Brain b({});
  // The child has no parent and no task, which makes the prompt print an unknown parent and an
  // empty task.
  models::Chain child{.id = "11111111-1111-1111-1111-111111111111", .is_main = false};
  std::vector<tools::ToolDefinition> defs = {
      {.name = "recall_memory", .description = " find\nthings ", .internal = true}};
  std::string p = b.TEST_BuildSystemPrompt(Context::Background(), defs, child);
  EXPECT_NE(p.find("### 你的链角色"), std::string::npos);
  EXPECT_NE(p.find("- 你的任务：\n- 父链 ID：未知\n"), std::string::npos);
  // An internal tool appears under the internal heading and again in the full list. Its
  // description is folded to one line, since a newline would break the "- name: description"
  // entry.
  EXPECT_NE(p.find("### 内部工具（大脑能力）\n- recall_memory: find things\n\n### 可用工具\n- recall_memory: find things"),
            std::string::npos);
  // The only tool is internal, so the heading for ordinary tools is left out instead of standing
  // over an empty list.
  EXPECT_EQ(p.find("### 普通工具"), std::string::npos);
  EXPECT_TRUE(p.starts_with("你是 Mavrel。\n\n"));
  // The role section is for child chains; a main chain gets none.
  models::Chain main{.id = "22222222-2222-2222-2222-222222222222", .is_main = true};
  EXPECT_EQ(b.TEST_BuildSystemPrompt(Context::Background(), {}, main).find("### 你的链角色"),
            std::string::npos);
}

TEST(BrainLimitsTest, LongToolOutputSavedWithHint) {
  // The process ID in the folder name keeps test processes running at the same time from sharing,
  // or removing, each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("brain_limits_" + std::to_string(::getpid()));
  Brain b({.tool_outputs_dir = dir.string()});
  std::string text;
  // Each character takes three bytes in UTF-8, so 5000 characters are 15000 bytes. The expected
  // total of 5000 shows that characters are counted.
  for (int i = 0; i < 5000; ++i) text += "字";
  // The tool name holds a slash, which could not stand unchanged within one file name.
  auto r = b.TEST_CacheToolResult(Context::Background(), "mcp/x", tools::Succeeded(text));
  EXPECT_TRUE(r.output.starts_with("输出过长（共 5000 字符），完整内容已自动保存到本地文件: "));
  ASSERT_TRUE(r.data.is_object());
  EXPECT_EQ(r.data["output_total_chars"], 5000);
  std::string path = r.data["output_file_path"];
  std::ifstream in(path);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, text);
  // The hint and the excerpt together must fit the limit, not the excerpt alone.
  EXPECT_LE(utf8::RuneCount(r.output), 3000u);
  // Exactly at the limit stays whole; read_file is never cached.
  std::string edge(3000, 'a');
  EXPECT_EQ(b.TEST_CacheToolResult(Context::Background(), "x", tools::Succeeded(edge)).output, edge);
  // Saving this output again would answer a read of a saved file with a pointer to yet another
  // file.
  EXPECT_EQ(b.TEST_CacheToolResult(Context::Background(), "read_file", tools::Succeeded(text)).output,
            text);
  std::filesystem::remove_all(dir);
}

TEST(BrainLimitsTest, PerceptionCutWhenSaveFails) {
  Brain b({.perception_outputs_dir = ""});
  std::string text(200000, 'y');
  // Both fields hold the same 200000 characters. Each has to be shortened, or the full text would
  // still reach a reader through the other one.
  auto p = b.TEST_CachePerceptionPayload(Context::Background(), {{"content", text}, {"text", text}});
  EXPECT_LE(utf8::RuneCount(p["content"].get<std::string>()), 100000u);
  EXPECT_EQ(p["content"], p["text"]);
}

// A tool that only has a name.
class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  tools::ToolDefinition Definition() const override {
    return {.name = name_, .description = "tool " + name_};
  }
  Outcome Execute(const Context&, const tools::Args&, const tools::ToolContext&) override {
    return {.result = tools::Succeeded("ok")};
  }

 private:
  std::string name_;
};

// The allow-lists of the active skills intersect; when they share no tool, no tool of the
// registry is allowed (not every one). An empty list of a single skill restricts nothing.
TEST(BrainSkillPolicyTest, AllowListsOfActiveSkillsIntersect) {
  // Declared before the Brain, which keeps a plain pointer to it.
  tools::Registry registry;
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(registry.Register(std::make_shared<NamedTool>(name)));
  }
  Brain b({.tools = &registry});
  const std::string chain = "44444444-4444-4444-8444-444444444444";
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<SkillExecutionPolicy> active;
    Names allowed;
  };
  // The lists {a, b} and {b, c} leave b; {a} and {c} leave nothing. A denial is taken off the
  // allowed set, so {a, b} without b leaves a. A list holding just a blank counts as no list and
  // allows all three.
  const std::vector<Case> cases = {
      {"no skill", {}, {"a", "b", "c"}},
      {"one list", {{.allowed_tools = {"a", "b"}}}, {"a", "b"}},
      {"overlapping lists", {{.allowed_tools = {"a", "b"}}, {.allowed_tools = {"b", "c"}}}, {"b"}},
      {"disjoint lists", {{.allowed_tools = {"a"}}, {.allowed_tools = {"c"}}}, {}},
      {"list and denial", {{.allowed_tools = {"a", "b"}}, {.disallowed_tools = {"b"}}}, {"a"}},
      {"blank list", {{.allowed_tools = {" "}}}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = b.ChainState(chain);
    // The rows share one chain ID and therefore one state. Without this, policies of the row
    // before would still take part in the intersection.
    state->ClearActiveSkills();
    for (size_t i = 0; i < c.active.size(); ++i) {
      // The index makes the keys differ; under one key the second policy would replace the first
      // and nothing would intersect.
      state->SetActiveSkillPolicy("skill" + std::to_string(i), c.active[i]);
    }
    Names shown;
    for (const auto& d : b.TEST_ToolDefsForChain(chain)) shown.push_back(d.name);
    // The order of the definitions is not part of what is tested, so they are sorted before the
    // comparison.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, c.allowed);
    for (const char* name : {"a", "b", "c"}) {
      const bool want = std::count(c.allowed.begin(), c.allowed.end(), name) != 0;
      // A returned value means refusal. The check made for a call has to agree with the list
      // shown, because a model can ask for a tool it was not offered.
      EXPECT_EQ(!b.TEST_CheckToolAllowed(name, chain).has_value(), want) << name;
    }
  }
}

// A parallel group runs on at most its bound of threads, every call exactly once; threads that
// cannot start leave their share to the others, and with none at all every call is refused.
TEST(BrainToolExecTest, ParallelGroupThreadsAreBounded) {
  struct Case {
    const char* name;
    size_t calls;
    size_t startable;  // threads that may start
    // The smallest of the call count, the bound and the number of threads that can start.
    size_t want_threads;
  };
  const std::vector<Case> cases = {
      {"many calls", kMaxParallelToolCalls + 20, 1000, kMaxParallelToolCalls},
      {"few calls", 3, 100, 3},
      {"some threads fail", 40, 2, 2},
      {"no thread", 5, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    // One counter per call index, so a call that is lost, run twice or both run and refused can be
    // told apart.
    std::vector<int> ran(c.calls, 0), refused(c.calls, 0);
    std::atomic<int> active{0}, peak{0};
    // The callbacks run a call, refuse a call and decide whether thread k may start. With
    // startable = 2, threads 0 and 1 start and k = 2 fails, so those two handle all 40 calls.
    size_t threads = RunParallelGroup(
        c.calls, kMaxParallelToolCalls,
        [&](size_t i) {
          int now = ++active;
          int seen = peak.load();
          // Raises the peak to now unless another thread has already stored more. A failed
          // exchange reloads seen, so the loop ends once the stored peak is at least now.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          // Offers the processor to other threads while this call still counts as active, which
          // makes an overlap more likely to be seen.
          std::this_thread::yield();
          --active;
          std::lock_guard l(mu);
          ++ran[i];
        },
        [&](size_t i, const std::string&) {
          std::lock_guard l(mu);
          ++refused[i];
        },
        [&](size_t k) { return k < c.startable; });
    EXPECT_EQ(threads, c.want_threads);
    // Just an upper bound: the scheduler may run the calls with less overlap, so an exact peak
    // cannot be expected.
    EXPECT_LE(static_cast<size_t>(peak.load()), std::max<size_t>(c.want_threads, 1));
    for (size_t i = 0; i < c.calls; ++i) {
      EXPECT_EQ(ran[i] + refused[i], 1) << i;
      // Refusal is for the case where no thread started; a single running thread is enough to take
      // every call.
      EXPECT_EQ(refused[i], c.want_threads == 0 ? 1 : 0) << i;
    }
  }
}

TEST(BrainIdleTest, IdleChainWithoutEndWaitsForWakeup) {
  Brain b({});
  models::Chain c{.id = "33333333-3333-3333-3333-333333333333", .is_main = false};
  // A duration of zero means idle without an end, so only a wakeup can finish the wait.
  b.ChainState(c.id)->SetIdle(true, "r", 0ns);
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    b.WakeupChain(c.id);
  });
  // Returns (without thinking) only once woken; it must not spin.
  EXPECT_TRUE(b.TEST_ThinkStep(Context::Background(), c));
  // The thread uses b and c by reference, so it has to finish before they are destroyed.
  // Destroying a thread that was not joined would also end the process.
  waker.join();
}

}  // namespace
}  // namespace mavrel::brain
