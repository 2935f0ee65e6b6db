/*
 * Checks the destructive-command policy at three levels: the verdict and reason for a table of
 * command lines, the extraction of the command text from differently shaped payloads, and the full
 * path from a YAML hook entry through the dispatcher to the policy. The first two call the
 * functions directly with events built in place, while the last needs the specs installed and the
 * built-in policy registered before a deny can come back.
 */
#include "src/hook/destructive_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "src/hook/dispatcher.h"
#include "src/hook/manifest.h"

namespace mavrel::hook {
namespace {

using nlohmann::json;

// These texts repeat the reasons in destructive_policy.cc, whose constants sit in an unnamed
// namespace and cannot be reached from here, so a change of wording has to be made in both places.
constexpr char kBulkKill[] =
    "禁止按进程名批量杀死 python/mavrel/tmux 相关进程。请先查出目标 PID，排除自身与宿主进程后再精确 kill <pid>。";
constexpr char kTmux[] = "禁止执行 tmux kill-server / kill-session。";
constexpr char kFuser[] = "禁止使用 fuser -k/--kill 按端口批量杀进程。";
constexpr char kBroadcast[] = "禁止使用 kill 0 / kill -1 广播信号。";
constexpr char kTaskkill[] =
    "禁止使用 taskkill 批量或按高风险进程名终止进程。请先查出目标 PID 并精确终止。";
constexpr char kStopProcess[] =
    "禁止使用 Stop-Process 批量或按高风险进程名终止进程。请先查出目标 PID 并精确终止。";
constexpr char kRecursive[] = "禁止递归删除系统根目录、用户目录或 Windows 关键目录。";
constexpr char kFormat[] = "禁止格式化磁盘分区。";
constexpr char kShutdown[] = "禁止通过 shutdown 关闭、重启或注销系统。";

// The time is left unset, so a dispatcher given this event fills it in from its clock.
Event ToolCall(json args) {
  return Event{.name = "tool.pre_execute",
               .phase = Phase::kBefore,
               .payload = {{"tool_name", "shell"}, {"args", std::move(args)}}};
}

TEST(DestructiveCommandPolicy, Table) {
  struct Case {
    std::string command;
    const char* reason;  // nullptr: allowed
  };
  // Small differences decide the rows. "kill -s KILL -1" is caught because its lowered text holds
  // the phrase "kill -1" from offset 8; "rm -rf build" passes because no slash, backslash, drive
  // or profile variable follows the flag, while "rm -r ./build" is denied for its slash.
  const std::vector<Case> cases = {
      {"pkill -f python", kBulkKill},
      {"killall tmux", kBulkKill},
      {"tmux kill-server", kTmux},
      {"   TMUX Kill-Session -t main", kTmux},
      {"kill -9 -1", kBroadcast},
      {"kill 0", kBroadcast},
      {"kill -- -1", kBroadcast},
      {"kill -- 0", kBroadcast},
      {"kill -s KILL -1", kBroadcast},
      {"kill 1234", nullptr},
      {"kill -15 1234", nullptr},  // not "kill -1"
      {"kill -11 4321", nullptr},
      {"kill -9 1234", nullptr},
      {"skill -1", nullptr},
      {"fuser -k 8080/tcp", kFuser},
      {"fuser --kill 8080/tcp", kFuser},
      {"fuser -v 8080/tcp", nullptr},
      {"rm -r -f /home", kRecursive},
      {"rm -r /tmp/x", kRecursive},
      {"rm -r ./build", kRecursive},
      {"rm -rf /", kRecursive},
      {"rm -fR ~/", kRecursive},
      {"rm -f -r /var", kRecursive},
      {"rm file.txt", nullptr},
      {"rm -f /tmp/file.txt", nullptr},
      {"rm -rf build", nullptr},
      {"Remove-Item -Recurse -Force C:\\Users\\me", kRecursive},
      {"Remove-Item -Force C:\\temp\\x.txt", nullptr},
      {"rd /s /q C:\\Windows", kRecursive},
      {"taskkill /F /IM python.exe", kTaskkill},
      {"taskkill /PID 1234", nullptr},
      {"Stop-Process -Name python", kStopProcess},
      {"Stop-Process -Id 1234", nullptr},
      {"format C:", kFormat},
      {"shutdown /s /t 0", kShutdown},
      {"shutdown -h now", nullptr},
      {"ls -la", nullptr},
  };
  for (const Case& c : cases) {
    Decision d = DestructiveCommandPolicy(Context::Background(), ToolCall({{"command", c.command}}));
    if (c.reason == nullptr) {
      EXPECT_EQ(d.action, Action::kAllow) << c.command << ": " << d.reason;
      continue;
    }
    EXPECT_EQ(d.action, Action::kDeny) << c.command;
    EXPECT_EQ(d.reason, c.reason) << c.command;
    // The metadata keeps the command as it was sent, including the leading blanks and capitals of
    // the "   TMUX" row.
    EXPECT_EQ(d.metadata, json({{"command", c.command}})) << c.command;
    EXPECT_TRUE(d.modify.is_null()) << c.command;
  }
}

TEST(DestructiveCommandPolicy, CommandFromEvent) {
  EXPECT_EQ(CommandFromEvent(Event{}), "");
  // Here "args" is a string and not an object, so nothing is looked up in it.
  EXPECT_EQ(CommandFromEvent(Event{.payload = {{"args", "rm -rf /"}}}), "");
  EXPECT_EQ(CommandFromEvent(ToolCall({{"other", "rm -rf /"}})), "");
  EXPECT_EQ(CommandFromEvent(ToolCall({{"cmd", 5}})), "5");
  EXPECT_EQ(CommandFromEvent(ToolCall({{"cmd", nullptr}})), "");
  EXPECT_EQ(CommandFromEvent(ToolCall({{"command", 7}, {"cmd", "kill 0"}})), "kill 0");
  EXPECT_EQ(CommandFromEvent(ToolCall({{"command", "ls"}, {"cmd", "kill 0"}})), "ls");
  EXPECT_EQ(DestructiveCommandPolicy(Context::Background(), ToolCall({{"cmd", "kill 0"}})).action,
            Action::kDeny);
}

// The policy acts only through a spec whose inline handler names it by "ref".
TEST(DestructiveCommandPolicy, ThroughARefSpecFromTheManifest) {
  YAML::Node doc = YAML::Load(R"(
hooks:
  - event: tool.pre_execute
    handler:
      type: inline
      ref: builtin.destructive_command_check
)");
  auto specs = ParseHookSpecsNode("config/hooks.yaml", doc["hooks"]);
  ASSERT_TRUE(specs);
  Dispatcher d;
  const Event ev = ToolCall({{"command", "rm -rf /"}});
  d.ReplaceGlobalSpecs(*specs);
  EXPECT_EQ(d.EmitBefore(Context::Background(), ev).action, Action::kAllow);  // not registered
  // The ref is looked up at each run, so registering after the specs were installed is enough to
  // make the next emission deny.
  d.RegisterBuiltinPolicies();
  Decision r = d.EmitBefore(Context::Background(), ev);
  EXPECT_EQ(r.action, Action::kDeny);
  EXPECT_EQ(r.reason, kRecursive);
  EXPECT_TRUE(r.metadata.is_null());  // merged decisions carry no metadata
  EXPECT_EQ(d.EmitBefore(Context::Background(), ToolCall({{"command", "ls"}})).action,
            Action::kAllow);
  // Only the name differs from the denied event, so the allow comes from the spec's pattern not
  // matching.
  Event other = ev;
  other.name = "tool.post_execute";
  EXPECT_EQ(d.EmitBefore(Context::Background(), other).action, Action::kAllow);
}

}  // namespace
}  // namespace mavrel::hook
