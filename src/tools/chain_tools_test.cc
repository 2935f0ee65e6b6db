/*
 * Runs the chain tools against an in-memory brain and compares both the exact text they return and
 * the exact sequence of brain calls they make. The table tests hand their rows to RunCases, which
 * builds a new FakeBrain per row, picks the tool by its defined name and executes it directly, so
 * the tool's own tolerance for odd arguments shows. The last test sends its calls through a
 * Registry instead, where a schema check stands in front of the tool. Because call lists are
 * compared whole and in order, reordering a tool's checks can fail a row even when its error text
 * stays the same.
 */
#include "src/tools/chain_tools.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/temp_dir.h"
#include "src/tools/builtin.h"

namespace mavrel::tools {
namespace {

using nlohmann::json;

// FakeBrain.ChainInfo knows these three ids and reports just this one as main; any other id gives
// "chain not found". Several rows and expected JSON texts spell the same ids out as literals, so a
// change here must be repeated there.
constexpr char kMain[] = "11111111-1111-4111-8111-111111111111";
constexpr char kChild[] = "22222222-2222-4222-8222-222222222222";
constexpr char kOther[] = "33333333-3333-4333-8333-333333333333";

// Answers from tables and records each call as one line.
class FakeBrain final : public BrainAccessor {
 public:
  // The return type needs its full path because, inside this class, the plain name ChainInfo finds
  // this method and not the struct.
  Result<::mavrel::tools::ChainInfo> ChainInfo(const Context&, const std::string& id) override {
    // Recorded before the lookup, so a failed lookup leaves its line too; the "close unknown" row
    // expects exactly that.
    calls.push_back("ChainInfo " + id);
    if (id == kMain) return ::mavrel::tools::ChainInfo{id, true, "active"};
    if (id == kChild || id == kOther) return ::mavrel::tools::ChainInfo{id, false, "active"};
    return Fail("chain not found");
  }
  // Succeeds for any id, so the refusals in the close rows come from checks made before this call.
  // An empty reason would leave a trailing space in the record.
  Status CloseChain(const Context&, const std::string& id, const std::string& reason) override {
    calls.push_back("CloseChain " + id + " " + reason);
    return OK();
  }
  Status FinishChain(const Context&, const std::string& id, const std::string& summary) override {
    calls.push_back("FinishChain " + id + " " + summary);
    // Empty text and text of spaces alone both give npos here and fail. The call is already
    // recorded by then, so a row can prove that the blank summary got as far as the brain: a
    // summary of two spaces shows as three spaces after the id.
    if (summary.find_first_not_of(' ') == std::string::npos) return Fail("summary is required");
    return OK();
  }
  // Gives the same answer for any id; RunCases sets it from the row before the tool runs.
  PendingWork HasPendingWork(const std::string& id) override {
    calls.push_back("HasPendingWork " + id);
    return pending;
  }
  // Ignores top_k when answering, so how the tool bounds the count can be read from the recorded
  // line but not from the number of nodes returned.
  Result<std::vector<ChainNodeSummary>> InspectChainNodes(const Context&, const std::string& id,
                                                          int top_k,
                                                          const std::string& order) override {
    calls.push_back("InspectChainNodes " + id + " " + std::to_string(top_k) + " " + order);
    return nodes;
  }
  // Hands over the chains unfiltered, which means that status, scope and limit filtering seen in
  // the output is the tool's work.
  Result<std::vector<ChainSummary>> InspectChains(const Context&) override {
    calls.push_back("InspectChains");
    return chains;
  }
  // Leaves no line in calls, so the expected lists don't show when a tool asks for the main chain.
  std::string MainChainID() override { return kMain; }
  Status ResumeChain(const Context&, const std::string& id) override {
    calls.push_back("ResumeChain " + id);
    return OK();
  }
  Result<json> RoutePerceptionToChain(const Context&, const std::string& src,
                                      const std::string& dst, const json& perception,
                                      const std::string& reason) override {
    // dump() without an argument writes compact JSON, which is why the expected lines contain
    // {"a":1} with no spaces.
    calls.push_back("Route " + src + " " + dst + " " + perception.dump() + " " + reason);
    return json{{"chain_id", dst}, {"node_id", "n9"}, {"sequence", 4}};
  }
  Result<json> SendMessageToChain(const Context&, const std::string& src, const std::string& dst,
                                  const std::string& message, const std::string& type) override {
    calls.push_back("SendMessage " + src + " " + dst + " " + message + " " + type);
    return json{{"chain_id", dst}, {"node_id", "n8"}, {"sequence", 3}};
  }
  // Unlike the other calls that act on a chain, this one is not recorded.
  Status SendToChain(const Context&, const std::string&, const json&) override { return OK(); }
  Status SetIdleMode(const Context&, const std::string& id, bool enabled,
                     const std::string& reason, std::chrono::seconds d) override {
    // The duration is written as a plain count of seconds. An empty reason leaves two spaces in a
    // row, as in "true  10", and those are significant in the expected lines.
    calls.push_back("SetIdleMode " + id + " " + (enabled ? "true" : "false") + " " + reason + " " +
                    std::to_string(d.count()));
    return OK();
  }
  Result<std::string> SpawnChildChain(const Context&, const std::string& parent,
                                      const std::string& purpose) override {
    calls.push_back("Spawn " + parent + " " + purpose);
    // A fixed id that the spawn rows repeat in their expected output. ChainInfo above does not
    // know it.
    return std::string("44444444-4444-4444-8444-444444444444");
  }

  PendingWork pending;
  std::vector<ChainSummary> chains;
  std::vector<ChainNodeSummary> nodes;
  // Grows in call order. A test that keeps one brain for several calls has to clear it between
  // them.
  std::vector<std::string> calls;
};

// One row of a table test. An empty call list is a real expectation, that no recorded brain call
// happens, and not a skipped check.
struct Case {
  const char* name;
  const char* tool;
  std::string caller;  // the tool context's chain id
  // Rows write this as nested braces: nlohmann::json turns a list of pairs that each start with a
  // string into an object. An object without members has to be written json::object(), since empty
  // braces would give null.
  json args;
  std::string want;    // output on success, "ERR " + error text otherwise
  std::vector<std::string> calls;
  // The default lets rows that don't care about unfinished work leave this out; both flags are
  // then whatever PendingWork starts with.
  PendingWork pending = {};
};

// Executes each row on its own brain and tool. The ASSERT lines return from this function, so a
// row that trips one also ends the rows after it, while a failed EXPECT lets the table go on.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row so that calls and pending work cannot carry over. It is declared
    // before the tool that was given its address, and so is destroyed after it.
    FakeBrain brain;
    brain.pending = c.pending;
    std::shared_ptr<Tool> tool;
    for (auto& t : ChainTools(&brain)) {
      // Copying the shared pointer keeps the tool alive once the list returned by ChainTools is
      // gone at the end of the loop.
      if (t->Definition().name == c.tool) tool = t;
    }
    ASSERT_NE(tool, nullptr);
    // Goes straight to the tool, with no schema check. That is why "spawn from nowhere" can omit
    // its purpose here, while the registry test below refuses a spawn without one.
    Tool::Outcome out = tool->Execute(Context(), c.args, ToolContext{.chain_id = c.caller});
    // A refusal is expected as a result with success unset and an error text, not through
    // out.error, so both checks hold for the ERR rows as well.
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.error);
    EXPECT_EQ(out.result->success ? out.result->output : "ERR " + out.result->error, c.want);
    EXPECT_EQ(brain.calls, c.calls);
  }
}

// For spawn, the rows fix how the parent is chosen: a valid parent_chain_id is used, an unreadable
// one such as "nope" falls back to the calling chain, and with neither a caller nor an argument
// the main chain is the parent. A missing purpose reaches the brain as empty text, hence the
// trailing space in those expected lines.
TEST(ChainTools, SpawnCloseFinishResume) {
  // Holds the same text as kChild. The "close forced" row passes the id as a literal and expects
  // it back in the output in this form.
  const std::string upper_child = "22222222-2222-4222-8222-222222222222";
  // Closing checks the caller first, then the target id, then whether the target is main, then
  // pending work; each expected call list ends where its refusal falls. With both flags set, the
  // perceptions text wins. A forced close still asks for pending work but ignores the answer.
  // Finishing is stopped by perceptions and not by a follow-up alone, and a missing summary is
  // noticed after the pending check, so HasPendingWork is in that row's list. Resuming looks up
  // caller and target but never asks about pending work, and its reason is not passed on.
  RunCases({
      {"spawn from child", "spawn_chain", kChild, {{"purpose", "dig"}},
       "spawned child chain 44444444-4444-4444-8444-444444444444", {std::string("Spawn ") + kChild + " dig"}},
      {"spawn bad parent", "spawn_chain", kChild, {{"parent_chain_id", "nope"}},
       "spawned child chain 44444444-4444-4444-8444-444444444444", {std::string("Spawn ") + kChild + " "}},
      {"spawn given parent", "spawn_chain", "", {{"parent_chain_id", kOther}, {"purpose", "p"}},
       "spawned child chain 44444444-4444-4444-8444-444444444444", {std::string("Spawn ") + kOther + " p"}},
      {"spawn from nowhere", "spawn_chain", "", json::object(),
       "spawned child chain 44444444-4444-4444-8444-444444444444", {std::string("Spawn ") + kMain + " "}},
      {"close from child", "close_chain", kChild, {{"chain_id", kOther}},
       "ERR only main chain can close child chains", {std::string("ChainInfo ") + kChild}},
      {"close without caller", "close_chain", "", {{"chain_id", kOther}}, "ERR source chain not found", {}},
      {"close bad caller", "close_chain", "x", {{"chain_id", kOther}}, "ERR invalid source chain_id", {}},
      {"close bad target", "close_chain", kMain, {{"chain_id", "x"}}, "ERR invalid chain_id",
       {std::string("ChainInfo ") + kMain}},
      {"close main", "close_chain", kMain, {{"chain_id", kMain}}, "ERR cannot close main chain",
       {std::string("ChainInfo ") + kMain, std::string("ChainInfo ") + kMain}},
      {"close unknown", "close_chain", kMain, {{"chain_id", "55555555-5555-4555-8555-555555555555"}},
       "ERR chain not found",
       {std::string("ChainInfo ") + kMain, "ChainInfo 55555555-5555-4555-8555-555555555555"}},
      {"close with perceptions", "close_chain", kMain, {{"chain_id", kChild}},
       "ERR 子链有未处理的感知消息，不应在此时关闭。如果确实需要强制关闭，请设置 force=true。",
       {std::string("ChainInfo ") + kMain, std::string("ChainInfo ") + kChild,
        std::string("HasPendingWork ") + kChild},
       {.perceptions = true, .follow_up = true}},
      {"close with follow-up", "close_chain", kMain, {{"chain_id", kChild}},
       "ERR 子链正在执行任务（有待处理的工具调用结果），不应在此时关闭。如果确实需要强制关闭，请设置 force=true。",
       {std::string("ChainInfo ") + kMain, std::string("ChainInfo ") + kChild,
        std::string("HasPendingWork ") + kChild},
       {.perceptions = false, .follow_up = true}},
      {"close forced", "close_chain", kMain,
       {{"chain_id", "22222222-2222-4222-8222-222222222222"}, {"force", "yes"}, {"reason", "done"}},
       "closed chain " + upper_child,
       {std::string("ChainInfo ") + kMain, std::string("ChainInfo ") + kChild,
        std::string("HasPendingWork ") + kChild, std::string("CloseChain ") + kChild + " done"},
       {.perceptions = true, .follow_up = false}},
      {"finish main", "finish_chain", kMain, {{"result_summary", "s"}},
       "ERR main chain cannot call finish_chain; this tool is for child chains only",
       {std::string("ChainInfo ") + kMain}},
      {"finish with perceptions", "finish_chain", kChild, {{"result_summary", "s"}},
       "ERR 当前有未处理的感知消息，请先处理完再决定是否退出。如果暂时不需要处理，请使用 set_idle_mode 进入等待状态。",
       {std::string("ChainInfo ") + kChild, std::string("HasPendingWork ") + kChild},
       {.perceptions = true}},
      {"finish with follow-up only", "finish_chain", kChild, {{"summary", "old name"}},
       std::string("finished chain ") + kChild,
       {std::string("ChainInfo ") + kChild, std::string("HasPendingWork ") + kChild,
        std::string("FinishChain ") + kChild + " old name"},
       {.follow_up = true}},
      {"finish blank summary reaches brain", "finish_chain", kChild, {{"result_summary", "  "}},
       "ERR summary is required",
       {std::string("ChainInfo ") + kChild, std::string("HasPendingWork ") + kChild,
        std::string("FinishChain ") + kChild + "   "}},
      {"finish no summary", "finish_chain", kChild, json::object(), "ERR result_summary is required",
       {std::string("ChainInfo ") + kChild, std::string("HasPendingWork ") + kChild}},
      {"finish by argument", "finish_chain", "", {{"chain_id", kChild}, {"result_summary", "r"}},
       std::string("finished chain ") + kChild,
       {std::string("ChainInfo ") + kChild, std::string("HasPendingWork ") + kChild,
        std::string("FinishChain ") + kChild + " r"}},
      {"finish bad id", "finish_chain", "zz", json::object(), "ERR invalid chain_id", {}},
      {"resume from child", "resume_chain", kChild, {{"chain_id", kOther}},
       "ERR only main chain can resume child chains", {std::string("ChainInfo ") + kChild}},
      {"resume main", "resume_chain", kMain, {{"chain_id", kMain}}, "ERR cannot resume main chain",
       {std::string("ChainInfo ") + kMain, std::string("ChainInfo ") + kMain}},
      {"resume", "resume_chain", kMain, {{"chain_id", kChild}, {"reason", "unused"}},
       std::string("resumed chain ") + kChild,
       {std::string("ChainInfo ") + kMain, std::string("ChainInfo ") + kChild,
        std::string("ResumeChain ") + kChild}},
  });
}

// Every refusal in this table expects an empty call list: the tools must settle ids, message and
// perception before they touch the brain. The self checks compare ids after parsing, so an id in
// braces equals the plain one.
TEST(ChainTools, SendAndRoute) {
  // For send_to_chain, a missing message_type means info, and the names are case-sensitive, so
  // "Info" is refused. The older argument names chain_id and text stand in for target_chain_id and
  // message. With type perception the call goes to RoutePerceptionToChain, with the message as its
  // reason, and a null perception_data is refused. For route_perception_to_chain, a missing target
  // and an unreadable one have different texts, and an empty object is an acceptable perception.
  RunCases({
      {"self", "send_to_chain", kChild, {{"target_chain_id", kChild}, {"message", "m"}},
       "ERR cannot send message to self", {}},
      // The same chain written another way is still the calling chain.
      {"self in braces", "send_to_chain", kChild,
       {{"target_chain_id", "{22222222-2222-4222-8222-222222222222}"}, {"message", "m"}},
       "ERR cannot send message to self", {}},
      {"bad target", "send_to_chain", kChild, {{"target_chain_id", "t"}, {"message", "m"}},
       "ERR invalid chain_id", {}},
      {"bad source", "send_to_chain", "s", {{"target_chain_id", kMain}, {"message", "m"}},
       "ERR invalid source chain_id", {}},
      {"no message", "send_to_chain", kChild, {{"target_chain_id", kMain}},
       "ERR message is required", {}},
      {"type case", "send_to_chain", kChild, {{"target_chain_id", kMain}, {"message", "m"}, {"message_type", "Info"}},
       "ERR invalid message_type: Info, must be info/request/perception", {}},
      {"info by old names", "send_to_chain", kChild, {{"chain_id", kMain}, {"text", "hello"}},
       std::string("message sent to chain ") + kMain,
       {std::string("SendMessage ") + kChild + " " + kMain + " hello info"}},
      {"request", "send_to_chain", kMain, {{"target_chain_id", kChild}, {"message", "do"}, {"message_type", "request"}},
       std::string("message sent to chain ") + kChild,
       {std::string("SendMessage ") + kMain + " " + kChild + " do request"}},
      {"perception without data", "send_to_chain", kMain,
       {{"target_chain_id", kChild}, {"message", "why"}, {"message_type", "perception"}, {"perception_data", nullptr}},
       "ERR perception_data must be an object when message_type is perception", {}},
      {"perception", "send_to_chain", kMain,
       {{"target_chain_id", kChild}, {"message", "why"}, {"message_type", "perception"}, {"perception_data", {{"a", 1}}}},
       std::string("perception routed to chain ") + kChild,
       {std::string("Route ") + kMain + " " + kChild + " {\"a\":1} why"}},
      {"route bad source", "route_perception_to_chain", "", {{"target_chain_id", kChild}},
       "ERR invalid source chain_id", {}},
      {"route no target", "route_perception_to_chain", kMain, json::object(),
       "ERR target_chain_id is required", {}},
      {"route bad target", "route_perception_to_chain", kMain, {{"target_chain_id", "q"}},
       "ERR invalid target_chain_id", {}},
      {"route to self", "route_perception_to_chain", kMain,
       {{"target_chain_id", kMain}, {"perception", json::object()}},
       "ERR cannot route perception to self", {}},
      {"route to self in braces", "route_perception_to_chain", kMain,
       {{"target_chain_id", "{11111111-1111-4111-8111-111111111111}"}, {"perception", json::object()}},
       "ERR cannot route perception to self", {}},
      {"route not object", "route_perception_to_chain", kMain, {{"target_chain_id", kChild}, {"perception", "x"}},
       "ERR perception must be an object", {}},
      {"route", "route_perception_to_chain", kMain,
       {{"target_chain_id", kChild}, {"perception", json::object()}, {"reason", "r"}},
       std::string("perception routed to chain ") + kChild,
       {std::string("Route ") + kMain + " " + kChild + " {} r"}},
  });
}

// Runs the whole table under both names, since the alias has to behave like the tool it stands
// for, error texts included.
TEST(ChainTools, IdleMode) {
  for (const char* name : {"set_idle_mode", "idle_mode"}) {
    // Nests around the trace of RunCases, so a failure names both the tool and the row.
    SCOPED_TRACE(name);
    // Durations are bounded and cut to whole seconds: 5 becomes 10, 100000 becomes 86400 and 99.9
    // becomes 99. A missing duration or one given as text, like "20", becomes 300. An enabled
    // value that is no known switch word, like "perhaps", gives way to the older argument idle.
    // Without a caller the main chain is meant. A child may name itself in chain_id but no other
    // chain, and that refusal comes before any recorded brain call.
    RunCases({
        {"short", name, kChild, {{"enabled", true}, {"duration_seconds", 5}},
         std::string("entered idle mode for chain ") + kChild,
         {std::string("SetIdleMode ") + kChild + " true  10"}},
        {"long, text switch", name, kChild, {{"enabled", "yes"}, {"duration_seconds", 100000}, {"reason", "r"}},
         std::string("entered idle mode for chain ") + kChild,
         {std::string("SetIdleMode ") + kChild + " true r 86400"}},
        {"old switch name, fraction", name, kMain, {{"enabled", "perhaps"}, {"idle", "on"}, {"duration_seconds", 99.9}},
         std::string("entered idle mode for chain ") + kMain,
         {std::string("SetIdleMode ") + kMain + " true  99"}},
        {"leave, text duration", name, "", {{"enabled", false}, {"duration_seconds", "20"}},
         std::string("exited idle mode for chain ") + kMain,
         {std::string("SetIdleMode ") + kMain + " false  300"}},
        {"main sets another chain", name, kMain, {{"enabled", true}, {"chain_id", kChild}},
         std::string("entered idle mode for chain ") + kChild,
         {std::string("SetIdleMode ") + kChild + " true  300"}},
        {"child sets another chain", name, kChild, {{"enabled", true}, {"chain_id", kOther}},
         "ERR only main chain can change the idle mode of other chains", {}},
        {"child names itself", name, kChild, {{"enabled", true}, {"chain_id", kChild}},
         std::string("entered idle mode for chain ") + kChild,
         {std::string("SetIdleMode ") + kChild + " true  300"}},
    });
  }
}

// Uses one brain throughout and changes its chains and nodes between calls, so the order of the
// statements matters.
TEST(ChainTools, InspectChains) {
  FakeBrain brain;
  // Chosen so that each filter has something to drop. Seen from kMain by default, kOther falls out
  // because its parent is kChild, and the archived chain falls out by status although its parent
  // is kMain. kChild stays, as "completed" passes the status filter, and kMain itself is listed
  // too. The two come out in the order they stand here.
  brain.chains = {
      {.id = kOther, .parent_chain_id = kChild, .status = "active", .purpose = "a<b>&c", .node_count = 3},
      {.id = kChild, .parent_chain_id = kMain, .status = "completed", .purpose = "kid", .node_count = 5, .children = 1},
      {.id = "55555555-5555-4555-8555-555555555555", .parent_chain_id = kMain, .status = "archived"},
      {.id = kMain, .is_main = true, .status = "active", .purpose = "", .node_count = 9, .children = 2},
  };
  // The content has "text" before "a" on purpose: the expected output lists the keys sorted.
  // content_text is what appears as content_preview.
  brain.nodes = {{.id = "n1", .chain_id = kChild, .sequence = 2, .node_type = "thinking", .role = "assistant",
                  .created_at = "2024-01-02T03:04:05.006Z", .content = {{"text", "hi"}, {"a", 1}},
                  .content_text = "hi"}};
  InspectChainsTool tool(&brain);
  // Clears the record first, so brain.calls afterwards describes the latest run alone. The result
  // is dereferenced unchecked, which requires Execute to set one even for a refusal. It is
  // returned by value and so outlives the temporary outcome.
  auto run = [&](const json& args, const std::string& caller) {
    brain.calls.clear();
    return *tool.Execute(Context(), args, ToolContext{.chain_id = caller}).result;
  };

  // With no arguments the mode is list_chains and the scope children_of_current, as the tail of
  // the expected text shows.
  ToolResult list = run(json::object(), kMain);
  EXPECT_TRUE(list.success);
  // Compared as text, so key order and the two-space indentation count. The main chain has no
  // parent and its entry leaves out parent_chain_id altogether, whereas zero counts and an empty
  // purpose are still written.
  EXPECT_EQ(list.output, std::string(R"({
  "chains": [
    {
      "id": "22222222-2222-4222-8222-222222222222",
      "parent_chain_id": "11111111-1111-4111-8111-111111111111",
      "is_main": false,
      "status": "completed",
      "purpose": "kid",
      "node_count": 5,
      "children": 1
    },
    {
      "id": "11111111-1111-4111-8111-111111111111",
      "is_main": true,
      "status": "active",
      "purpose": "",
      "node_count": 9,
      "children": 2
    }
  ],
  "mode": "list_chains",
  "scope": "children_of_current"
})"));
  // The structured data carries the same filtered list as the text.
  EXPECT_EQ(list.data["chains"].size(), 2u);

  // A limit of 0 is raised to 1: three chains have a status that passes, and just the first is
  // printed.
  ToolResult all = run({{"scope", "all"}, {"limit", 0}}, kChild);
  EXPECT_EQ(all.output, std::string(R"({
  "chains": [
    {
      "id": "33333333-3333-4333-8333-333333333333",
      "parent_chain_id": "22222222-2222-4222-8222-222222222222",
      "is_main": false,
      "status": "active",
      "purpose": "a\u003cb\u003e\u0026c",
      "node_count": 3,
      "children": 0
    }
  ],
  "mode": "list_chains",
  "scope": "all"
})"));
  // Lifting the status filter brings in the archived chain as well, giving all four, and scope
  // "all" works without a calling chain.
  EXPECT_EQ(run({{"scope", "all"}, {"include_all_statuses", true}}, "").data["chains"].size(), 4u);
  EXPECT_EQ(run({{"scope", "children"}}, kMain).error, "unsupported scope: children");
  // No chain passes the status filter: an empty list instead of the scope error.
  brain.chains = {{.id = kChild, .status = "archived"}};
  // The unsupported scope is echoed back unchanged, and the empty list is written as [] on one
  // line.
  EXPECT_EQ(run({{"scope", "children"}}, kMain).output,
            "{\n  \"chains\": [],\n  \"mode\": \"list_chains\",\n  \"scope\": \"children\"\n}");

  // A top_k given as the text "5" is not read as a number, and the default of 10 is used. It is
  // not a lower bound at work, because -4 further down gives 1.
  ToolResult nodes = run({{"mode", "get_top_nodes"}, {"chain_id", kChild}, {"top_k", "5"}}, kMain);
  EXPECT_EQ(brain.calls, std::vector<std::string>{std::string("InspectChainNodes ") + kChild + " 10 desc"});
  EXPECT_EQ(nodes.output, std::string(R"({
  "chain_id": "22222222-2222-4222-8222-222222222222",
  "mode": "get_top_nodes",
  "nodes": [
    {
      "id": "n1",
      "chain_id": "22222222-2222-4222-8222-222222222222",
      "sequence": 2,
      "node_type": "thinking",
      "role": "assistant",
      "created_at": "2024-01-02T03:04:05.006Z",
      "content_json": {
        "a": 1,
        "text": "hi"
      },
      "content_preview": "hi"
    }
  ]
})"));
  // Past the upper bound: 500.7 becomes 100. The order given is passed through to the brain.
  run({{"mode", "get_top_nodes"}, {"chain_id", kChild}, {"top_k", 500.7}, {"order", "asc"}}, kMain);
  EXPECT_EQ(brain.calls, std::vector<std::string>{std::string("InspectChainNodes ") + kChild + " 100 asc"});
  run({{"mode", "get_top_nodes"}, {"chain_id", kChild}, {"top_k", -4}}, kMain);
  EXPECT_EQ(brain.calls, std::vector<std::string>{std::string("InspectChainNodes ") + kChild + " 1 desc"});
  // With no nodes the call still succeeds and prints an empty list, rather than reporting an
  // error.
  brain.nodes.clear();
  EXPECT_EQ(run({{"mode", "get_top_nodes"}, {"chain_id", kChild}}, kMain).output,
            "{\n  \"chain_id\": \"22222222-2222-4222-8222-222222222222\",\n  \"mode\": "
            "\"get_top_nodes\",\n  \"nodes\": []\n}");

  // Mode and order are matched case-sensitively, so "DESC" and "List_chains" are refused, and the
  // unknown mode is repeated in its error text.
  struct Refusal {
    json args;
    std::string error;
  } refusals[] = {
      {{{"mode", "get_top_nodes"}}, "chain_id is required for get_top_nodes"},
      {{{"mode", "get_top_nodes"}, {"chain_id", "x"}}, "invalid chain_id"},
      {{{"mode", "get_top_nodes"}, {"chain_id", kChild}, {"order", "DESC"}}, "order must be asc or desc"},
      {{{"mode", "List_chains"}}, "unsupported mode: List_chains"},
  };
  // The loop has no SCOPED_TRACE; the dumped arguments tell which entry failed.
  for (const Refusal& r : refusals) EXPECT_EQ(run(r.args, kMain).error, r.error) << r.args.dump();
}

// Pins what a client of the tool list can see: names, their order, flags and descriptions.
TEST(ChainTools, DefinitionsAndRegistrationOrder) {
  FakeBrain brain;
  std::vector<std::string> names;
  for (const auto& t : ChainTools(&brain)) {
    const ToolDefinition d = t->Definition();
    names.push_back(d.name);
    EXPECT_TRUE(d.internal) << d.name;
    EXPECT_EQ(d.source, "in-process");
    EXPECT_FALSE(d.parallel_group);
  }
  // Compared as a list, so a new tool has to be added here at its registered position, and the
  // count of 9 further down has to follow.
  EXPECT_EQ(names, (std::vector<std::string>{"spawn_chain", "close_chain", "finish_chain",
                                             "resume_chain", "send_to_chain",
                                             "route_perception_to_chain", "inspect_chains",
                                             "set_idle_mode", "idle_mode"}));
  IdleModeTool idle(&brain);
  IdleModeAliasTool alias(std::make_shared<IdleModeTool>(&brain));
  // The alias must equal the original in everything but its name. The expected side is built by a
  // lambda called on the spot, which copies the original definition, renames it and serialises it
  // the same way.
  EXPECT_EQ(ToolDefinitionToJSON(alias.Definition()).dump(),
            [&] {
              ToolDefinition d = idle.Definition();
              d.name = "idle_mode";
              return ToolDefinitionToJSON(d).dump();
            }());
  EXPECT_EQ(idle.Definition().description,
            "设置是否进入空闲模式（内部工具）。仅当管理员配置的空闲判定条件明确满足时才调用。");
  // Both sides are parsed JSON, so spacing and key order don't matter here, but the description
  // text and the default of 20 do.
  EXPECT_EQ(ParametersSchema(InspectChainsTool(&brain).Definition().parameters)["properties"]["limit"],
            json::parse(R"({"type":"integer","description":"list_chains 的返回数量上限（1-200）","default":20})"));

  Registry registry;
  RegisterChainTools(registry, &brain);
  EXPECT_EQ(registry.List().size(), 9u);
  // Both names are enabled straight after registration, with no further step.
  EXPECT_TRUE(registry.IsEnabled("idle_mode"));
  EXPECT_TRUE(registry.IsEnabled("set_idle_mode"));
}

// Through the registry, a call that lacks a required argument or gives one of the wrong kind is
// refused with a text that names it, and the tool does not run: the brain is not called and no
// file is written; a number where a text goes is no text (it would run as a command or open as
// a path). The text forms of the tool-call protocol ("yes", "60", the empty text of an empty
// element for an optional argument) still pass.
TEST(ToolArguments, CallsThatBreakTheSchemaRunNothing) {
  TempDir dir("argcheck");
  // The file that the write_file rows and the touch command would create. Its absence is checked
  // after each row, which is how a tool that ran despite a refusal would be noticed.
  const std::string file = dir.File("made.txt");
  const std::string touch = "touch " + file;
  struct ArgCase {
    const char* name;
    const char* tool;
    json args;
    std::string want;  // the error text; empty when the call is to run
    // Left empty for the refused rows, and compared all the same, so those rows also prove that
    // the brain was not called.
    std::vector<std::string> calls = {};
  };
  // The check and the tool read values separately. " 60 " passes as an integer, yet the tool takes
  // no text duration and uses 300, while 60.0 passes and stays 60. 99.5 is refused here, although
  // the tool itself would cut a fraction. An older name satisfies a required argument: "maybe"
  // alone is refused for enabled, but together with idle "off" the call runs with false. Null
  // arguments count as an empty object, and several faults are joined with "; " in one message.
  const std::vector<ArgCase> cases = {
      {"idle without its switch", "idle_mode", json::object(),
       "invalid arguments for idle_mode: missing required argument \"enabled\""},
      {"idle with a null switch", "set_idle_mode", {{"enabled", nullptr}},
       "invalid arguments for set_idle_mode: argument \"enabled\" must not be null"},
      {"idle with an empty optional duration", "idle_mode",
       {{"enabled", "true"}, {"duration_seconds", ""}}, "",
       {std::string("SetIdleMode ") + kMain + " true  300"}},
      {"inspect with a blank optional switch and count", "inspect_chains",
       {{"include_all_statuses", " "}, {"limit", ""}}, "", {"InspectChains"}},
      {"terminal with a number for its command", "terminal", {{"action", "run"}, {"command", 12345}},
       "invalid arguments for terminal: argument \"command\" must be a string, got an integer"},
      {"read with a number for its path", "read_file", {{"path", 42}},
       "invalid arguments for read_file: argument \"path\" must be a string, got an integer"},
      {"send with a number for its text", "send_to_chain",
       {{"target_chain_id", kChild}, {"message", 7}},
       "invalid arguments for send_to_chain: argument \"message\" must be a string, got an integer"},
      {"idle with no arguments at all", "idle_mode", nullptr,
       "invalid arguments for idle_mode: missing required argument \"enabled\""},
      {"idle with an unknown word", "idle_mode", {{"enabled", "maybe"}},
       "invalid arguments for idle_mode: argument \"enabled\" must be a boolean, got a string"},
      {"idle with a number for its switch", "idle_mode", {{"enabled", 1}},
       "invalid arguments for idle_mode: argument \"enabled\" must be a boolean, got an integer"},
      {"idle with a text duration", "idle_mode", {{"enabled", true}, {"duration_seconds", "soon"}},
       "invalid arguments for idle_mode: argument \"duration_seconds\" must be an integer, got a string"},
      {"idle with a fraction of a second", "idle_mode", {{"enabled", true}, {"duration_seconds", 99.5}},
       "invalid arguments for idle_mode: argument \"duration_seconds\" must be an integer, got a number"},
      {"idle in the text forms", "idle_mode", {{"enabled", "yes"}, {"duration_seconds", " 60 "}}, "",
       {std::string("SetIdleMode ") + kMain + " true  300"}},
      {"idle by the switch's old name", "idle_mode", {{"idle", true}}, "",
       {std::string("SetIdleMode ") + kMain + " true  300"}},
      {"idle with an unknown word and the old name", "idle_mode", {{"enabled", "maybe"}, {"idle", "off"}},
       "", {std::string("SetIdleMode ") + kMain + " false  300"}},
      {"send by the old names", "send_to_chain", {{"chain_id", kChild}, {"text", "hello"}}, "",
       {std::string("SendMessage ") + kMain + " " + kChild + " hello info"}},
      {"idle with a whole number as a float", "idle_mode", {{"enabled", "false"}, {"duration_seconds", 60.0}},
       "", {std::string("SetIdleMode ") + kMain + " false  60"}},
      {"spawn without a purpose", "spawn_chain", {{"parent_chain_id", kMain}},
       "invalid arguments for spawn_chain: missing required argument \"purpose\""},
      {"send with two faults", "send_to_chain", {{"message", json::array({"a"})}},
       "invalid arguments for send_to_chain: missing required argument \"target_chain_id\"; "
       "argument \"message\" must be a string, got an array"},
      {"inspect with wrong kinds", "inspect_chains", {{"limit", true}, {"include_all_statuses", 2}},
       "invalid arguments for inspect_chains: argument \"limit\" must be an integer, got a boolean; "
       "argument \"include_all_statuses\" must be a boolean, got an integer"},
      {"arguments that are no object", "inspect_chains", json::array({1}),
       "invalid arguments for inspect_chains: arguments must be an object, got an array"},
      {"route with a text where an object goes", "route_perception_to_chain",
       {{"target_chain_id", kChild}, {"perception", "hello"}},
       "ERR perception must be an object"},
      {"write without content", "write_file", {{"path", file}},
       "invalid arguments for write_file: missing required argument \"content\""},
      {"write with an object for content", "write_file", {{"path", file}, {"content", {{"a", 1}}}},
       "invalid arguments for write_file: argument \"content\" must be a string, got an object"},
      {"read without a path", "read_file", {{"limit", 5}},
       "invalid arguments for read_file: missing required argument \"path\""},
      {"terminal with an unknown switch", "terminal", {{"command", touch}, {"background", "later"}},
       "invalid arguments for terminal: argument \"background\" must be a boolean, got a string"},
      {"search without a query", "search", {{"exact", true}},
       "invalid arguments for search: missing required argument \"query\""},
  };
  // Shared by all rows, unlike in RunCases, so the record is cleared at the top of the loop.
  FakeBrain brain;
  Registry registry;
  // The rows use tools from both sets, such as terminal and write_file here and the chain tools
  // after it, so both go into one registry. The terminal's save directory is inside the temporary
  // directory.
  ASSERT_TRUE(RegisterBuiltinTools(registry, BuiltinToolDeps{.terminal = {.save_dir = dir.path()}}));
  RegisterChainTools(registry, &brain);
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    brain.calls.clear();
    json args = c.args;
    // The caller is the main chain in every row, which is why idle rows without a chain_id expect
    // kMain in their call line.
    Tool::Outcome out = registry.Execute(Context(), c.tool, args, ToolContext{.chain_id = kMain});
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.error);
    // The prefix has a different meaning here than in RunCases: it marks rows where the schema
    // check lets the call through and the tool itself refuses. Refusals by the check are written
    // without it.
    if (c.want.starts_with("ERR ")) {
      // The check passed it on; the tool refused it in its own words.
      EXPECT_EQ("ERR " + out.result->error, c.want);
    } else if (c.want.empty()) {
      EXPECT_TRUE(out.result->success) << out.result->error;
    } else {
      EXPECT_FALSE(out.result->success);
      EXPECT_EQ(out.result->error, c.want);
    }
    // Rows refused by the tool itself are left out, since there the tool did run; the rest must
    // match exactly, refused ones with an empty list.
    if (!c.want.starts_with("ERR ")) EXPECT_EQ(brain.calls, c.calls);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
}

}  // namespace
}  // namespace mavrel::tools
