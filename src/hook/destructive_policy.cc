/*
 * Judges the command line of a tool call and answers with an allow or deny decision. The text is
 * taken out of the event payload, compared in lower case with a few literal phrases, and then run
 * through a table of regular expressions; the first hit supplies the reason and the rest are not
 * tried. An event that yields no command text is allowed. The literal pass covers forms that the
 * table does not, such as a plain "kill 0", so the two stages belong together.
 */
#include "src/hook/destructive_policy.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "src/base/utf8.h"

namespace mavrel::hook {

namespace {

constexpr char kReasonBulkKill[] =
    "禁止按进程名批量杀死 python/mavrel/tmux 相关进程。请先查出目标 PID，排除自身与宿主进程后再精确 kill <pid>。";
constexpr char kReasonTmux[] = "禁止执行 tmux kill-server / kill-session。";
constexpr char kReasonFuser[] = "禁止使用 fuser -k/--kill 按端口批量杀进程。";
constexpr char kReasonBroadcast[] = "禁止使用 kill 0 / kill -1 广播信号。";
constexpr char kReasonTaskkill[] =
    "禁止使用 taskkill 批量或按高风险进程名终止进程。请先查出目标 PID 并精确终止。";
constexpr char kReasonStopProcess[] =
    "禁止使用 Stop-Process 批量或按高风险进程名终止进程。请先查出目标 PID 并精确终止。";
constexpr char kReasonRecursiveDelete[] = "禁止递归删除系统根目录、用户目录或 Windows 关键目录。";
constexpr char kReasonFormat[] = "禁止格式化磁盘分区。";
constexpr char kReasonShutdown[] = "禁止通过 shutdown 关闭、重启或注销系统。";

struct Rule {
  // RE2 objects cannot be copied, so the pointer lets a Rule move when the vector grows.
  std::unique_ptr<RE2> re;
  const char* reason;
};

// The rules in the order they are tried. The recursive-delete rule has a second expression
// that takes any short-flag cluster of rm holding r or R ("-rf", "-fR") as the recursive flag.
const std::vector<Rule>& Rules() {
  // Built on the first call and never freed, so no exit-time destructor can take the table from a
  // thread still matching.
  static const std::vector<Rule>* rules = [] {
    struct Source {
      const char* pattern;
      const char* reason;
    };
    // The gap [^\n;&|]* cannot cross a command separator, so flag and target must stand in the
    // same command: "rm -r build; ls /" does not match, while "rm -r /tmp/x" does.
    static constexpr Source kSources[] = {
        {R"re((?i)(?:pkill|killall)\s.*?(?:python|mavrel|tmux))re", kReasonBulkKill},
        {R"re((?i)\btmux\s+kill-(?:server|session)\b)re", kReasonTmux},
        {R"re((?i)\bfuser\b[^\n;&|]*(?:--kill|\s-[^\s;&|]*k[^\s;&|]*))re", kReasonFuser},
        {R"re((?i)\bkill\b(?:\s+-[A-Za-z0-9]+\s+)?(?:0|-1|--\s+-1|--\s+0)\b)re", kReasonBroadcast},
        {R"re((?i)\btaskkill\b[^\n;&|]*\s/(?:f|im|pid)\b[^\n;&|]*(?:mavrel|python|cmd\.exe|powershell\.exe|pwsh\.exe|\*))re",
         kReasonTaskkill},
        {R"re((?i)\bstop-process\b[^\n;&|]*(?:-name\s+(?:mavrel|python|powershell|pwsh|\*)|-id\s+\*))re",
         kReasonStopProcess},
        {R"re((?i)\b(?:remove-item|rm|del|erase|rmdir|rd)\b[^\n;&|]*(?:-recurse|-r|/s)\b[^\n;&|]*(?:[A-Za-z]:\\|/|\\|%USERPROFILE%|%WINDIR%|\$env:USERPROFILE|\$env:WINDIR))re",
         kReasonRecursiveDelete},
        {R"re((?i)\brm\b[^\n;&|]*\s-[a-z]*r[a-z]*\b[^\n;&|]*(?:[A-Za-z]:\\|/|\\|%USERPROFILE%|%WINDIR%|\$env:USERPROFILE|\$env:WINDIR))re",
         kReasonRecursiveDelete},
        {R"re((?i)\bformat(?:\.com)?\b\s+[A-Za-z]:)re", kReasonFormat},
        {R"re((?i)\bshutdown\b[^\n;&|]*(?:/s|/r|/l|/p))re", kReasonShutdown},
    };
    auto* out = new std::vector<Rule>();
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const Source& s : kSources) {
      auto re = std::make_unique<RE2>(s.pattern, opts);
      // A rule that does not compile ends the process at the first use of the table; going on
      // would leave its commands allowed.
      if (!re->ok()) {
        std::fprintf(stderr, "destructive command rule does not compile: %s: %s\n", s.pattern,
                     re->error().c_str());
        std::abort();
      }
      out->push_back(Rule{std::move(re), s.reason});
    }
    return out;
  }();
  return *rules;
}

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// True when `needle` occurs in `text` as whole words: neither end touches a word character,
// so "kill -15" is not taken for "kill -1".
bool ContainsWords(std::string_view text, std::string_view needle) {
  // Moving on by one byte after a rejected hit finds a later good one: in "skill -1; kill -1" the
  // hit at 1 fails on the "s" before it and the one at 10 passes. The needle must not be empty,
  // since its first and last bytes are read.
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + 1)) {
    const size_t end = pos + needle.size();
    const bool starts = pos == 0 || !IsWordByte(text[pos - 1]) || !IsWordByte(needle.front());
    const bool ends = end == text.size() || !IsWordByte(text[end]) || !IsWordByte(needle.back());
    if (starts && ends) return true;
  }
  return false;
}

Decision Deny(const char* reason, const std::string& command) {
  return Decision{.action = Action::kDeny, .reason = reason, .metadata = {{"command", command}}};
}

}  // namespace

std::string CommandFromEvent(const Event& event) {
  if (!event.payload.is_object()) return "";
  auto args = event.payload.find("args");
  if (args == event.payload.end() || !args->is_object()) return "";
  if (auto c = args->find("command"); c != args->end() && c->is_string()) {
    return c->get<std::string>();
  }
  // A "command" that is not a string does not end the search, so {"command": 7, "cmd": "kill 0"}
  // yields "kill 0".
  if (auto c = args->find("cmd"); c != args->end() && !c->is_null()) return ValueText(*c);
  return "";
}

Decision DestructiveCommandPolicy(const Context& /*ctx*/, const Event& event) {
  const std::string command = CommandFromEvent(event);
  if (command.empty()) return AllowDecision();
  const std::string lowered = utf8::ToLower(utf8::TrimSpace(command));
  for (std::string_view s : {"tmux kill-server", "tmux kill-session"}) {
    if (ContainsWords(lowered, s)) return Deny(kReasonTmux, command);
  }
  for (std::string_view s : {"kill -1", "kill 0", "kill -- -1", "kill -- 0"}) {
    if (ContainsWords(lowered, s)) return Deny(kReasonBroadcast, command);
  }
  for (const Rule& rule : Rules()) {
    // The command can be matched as it came, because every pattern carries (?i).
    if (RE2::PartialMatch(command, *rule.re)) return Deny(rule.reason, command);
  }
  return AllowDecision();
}

}  // namespace mavrel::hook
