/*
 * Runs shell commands as sessions that can outlive the tool call that started them, and serves
 * reads, input, signals and kills against them. Execute picks a handler by action; StartCommand
 * spawns the process, registers the session and hands it to a waiter task, where WaitForCommand
 * copies output into the session's buffers until the command ends, then marks it finished and may
 * send a notice. `mu_` guards the session map, the live list, the notifier and the shutdown flag,
 * while each session's `mu` guards its end state, cursor and chain. Where both are held, `mu_` is
 * taken first. Output is redacted before it is cut, saved or returned.
 */
#include "src/tools/terminal_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "src/base/crypto.h"
#include "src/base/duration.h"
#include "src/base/gofmt.h"
#include "src/base/utf8.h"
#include "src/platform/platform.h"
#include "src/tools/args.h"
#include "src/tools/terminal_session_internal.h"

namespace mavrel::tools {

namespace {

using nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::seconds;


// The cast keeps bytes above 0x7f from reaching isalnum as negative values, which it does not
// accept.
bool IsWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The same set as RE2's \s, so the hand-written rule 4 and the regex rules agree on what separates
// words; a vertical tab is in neither.
bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Rule 4: the word kill, white space, an optional option and white space, then the target 0
// or -1 (optionally after "--" and white space), ending at a word boundary.
bool MatchesKillBroadcast(std::string_view cmd) {
  // Lower-casing here does for rule 4 what (?i) does for the patterns.
  const std::string lower = utf8::ToLower(cmd);
  // Tests whether a broadcast target starts at `p`. `p` may equal the size, where compare sees an
  // empty rest, but must not pass it: compare would throw.
  auto target_at = [&](size_t p) {
    if (lower.compare(p, 2, "--") == 0) {
      size_t q = p + 2;
      // "--" is skipped only with white space behind it; otherwise `p` stays on the dashes and
      // both target tests fail, as for "--1".
      if (q < lower.size() && IsSpaceByte(lower[q])) {
        while (q < lower.size() && IsSpaceByte(lower[q])) ++q;
        p = q;
      }
    }
    size_t end;
    if (lower.compare(p, 2, "-1") == 0) {
      end = p + 2;
    } else if (p < lower.size() && lower[p] == '0') {
      end = p + 1;
    } else {
      return false;
    }
    // The word boundary tells "-1" from "-15" and "0" from "01": in "kill -15" the byte after "-1"
    // is '5', so this is no broadcast.
    return end == lower.size() || !IsWordByte(lower[end]);
  };
  // Every occurrence is tried, not just the first: in "skill; kill 0" the first hit sits inside
  // another word and the second one matches.
  for (size_t at = lower.find("kill"); at != std::string::npos; at = lower.find("kill", at + 1)) {
    if (at > 0 && IsWordByte(lower[at - 1])) continue;
    size_t p = at + 4;
    if (p < lower.size() && IsWordByte(lower[p])) continue;
    if (p >= lower.size() || !IsSpaceByte(lower[p])) continue;
    while (p < lower.size() && IsSpaceByte(lower[p])) ++p;
    // An option is a dash and a run of letters or digits. In "kill -9 -1" it is "-9", and the
    // target test then runs on "-1".
    if (p + 1 < lower.size() && lower[p] == '-' &&
        std::isalnum(static_cast<unsigned char>(lower[p + 1]))) {
      size_t q = p + 1;
      while (q < lower.size() && std::isalnum(static_cast<unsigned char>(lower[q]))) ++q;
      if (q < lower.size() && IsSpaceByte(lower[q])) {
        while (q < lower.size() && IsSpaceByte(lower[q])) ++q;
        if (target_at(q)) return true;
      }
    }
    // The option is optional, so the same place is also tried as the target itself. Without this
    // second try, "kill -1" would be read as an option with no target behind it.
    if (target_at(p)) return true;
  }
  return false;
}

// One reason to refuse a command. `message` goes back to the caller as the error text, so it also
// says what to do instead.
struct DangerRule {
  std::unique_ptr<RE2> pattern;  // null for rule 4
  const char* message;
};

// Built on first use, which C++ makes thread-safe for a local static, and never freed, so it stays
// usable while the process exits. The order counts: CheckDangerousCommand reports the first rule
// that hits.
const std::vector<DangerRule>& DangerRules() {
  static const std::vector<DangerRule>* rules = [] {
    auto* r = new std::vector<DangerRule>();
    auto add = [&](const char* pattern, const char* message) {
      r->push_back({pattern ? std::make_unique<RE2>(pattern) : nullptr, message});
    };
    // The dot does not match a newline, so the name must follow on the same line, but it may be
    // part of a longer word: "pkill -f my_python.py" is refused.
    add(R"((?i)(?:pkill|killall)\s.*?(?:python|mavrel|tmux))",
        "禁止按进程名批量杀死 python/mavrel/tmux 相关进程。请先查出目标 PID，排除自身与宿主进程后再精确 kill <pid>。");
    add(R"((?i)\btmux\s+kill-(?:server|session)\b)", "禁止执行 tmux kill-server / kill-session。");
    // Excluding newline, ';', '&' and '|' keeps the match within one simple command: "fuser -vk
    // 80/tcp" is refused, while in "fuser 80/tcp; ls -k" the -k belongs to another command and
    // does not count.
    add(R"((?i)\bfuser\b[^\n;&|]*(?:--kill|\s-[^\s;&|]*k[^\s;&|]*))",
        "禁止使用 fuser -k/--kill 按端口批量杀进程。");
    add(nullptr, "禁止使用 kill 0 / kill -1 广播信号。");
    // Needs both a switch and, after it, a listed name or a star: "taskkill /f /im python.exe" is
    // refused, "taskkill /f /pid 1234" is not.
    add(R"((?i)\btaskkill\b[^\n;&|]*\s/(?:f|im|pid)\b[^\n;&|]*(?:mavrel|python|cmd\.exe|powershell\.exe|pwsh\.exe|\*))",
        "禁止使用 taskkill 批量或按高风险进程名终止进程。请先查出目标 PID 并精确终止。");
    // Here the name must come directly after -name, and only a star counts after -id, so stopping
    // one process by its number passes.
    add(R"((?i)\bstop-process\b[^\n;&|]*(?:-name\s+(?:mavrel|python|powershell|pwsh|\*)|-id\s+\*))",
        "禁止使用 Stop-Process 批量或按高风险进程名终止进程。请先查出目标 PID 并精确终止。");
    add(R"((?i)\b(?:remove-item|rm|del|erase|rmdir|rd)\b[^\n;&|]*(?:-recurse|-r|/s)\b[^\n;&|]*(?:[A-Za-z]:\\|/|\\|%USERPROFILE%|%WINDIR%|\$env:USERPROFILE|\$env:WINDIR))",
        "禁止递归删除系统根目录、用户目录或 Windows 关键目录。");
    add(R"((?i)\bformat(?:\.com)?\b\s+[A-Za-z]:)", "禁止格式化磁盘分区。");
    add(R"((?i)\bshutdown\b[^\n;&|]*(?:/s|/r|/l|/p))", "禁止通过 shutdown 关闭、重启或注销系统。");
    return r;
  }();
  return *rules;
}

// Eight hex digits are 32 bits of the digest: enough for a short label in ids and file names, not
// a guarantee of uniqueness.
std::string ShortSha(std::string_view text) { return crypto::Sha256Hex(text).substr(0, 8); }

// Creates `dir` and its missing parents; the folder made for the output is the owner's alone.
void MakePrivateDirs(const std::string& dir, std::error_code& ec) {
  // create_directories returns true only when it made a directory, so a folder that already exists
  // keeps its mode. Parents made on the way get the default mode; only `dir` itself is restricted.
  if (std::filesystem::create_directories(dir, ec) && !ec) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
}

// Pump and WriteInput depend on this: with a blocking descriptor they would sit in read or write
// and not see a stop or a cancel. The current flags are read first so that the others survive the
// change. Failure is ignored.
void SetNonBlocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Copies `fd` into `buf` until end of stream, a read error (EIO on a pty master) or `stop`.
// Allocates nothing itself, and OutputBuffer::Append never throws: a reader thread cannot end
// the process however much a command writes.
void Pump(int fd, OutputBuffer* buf, const std::atomic<bool>& stop) {
  char chunk[64 * 1024];
  // Checked before each read, so even a command that never stops writing cannot hold the thread
  // once `stop` is set.
  while (!stop.load()) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf->Append(std::string_view(chunk, static_cast<size_t>(n)));
      continue;
    }
    // End of stream comes only when every process holding the write end has closed it, which may
    // be later than the exit of the shell.
    if (n == 0) return;
    if (errno == EINTR) continue;
    // EAGAIN means the descriptor is merely empty for now; any other error ends the copy.
    if (errno != EAGAIN) return;
    // The timeout bounds how long a stop goes unseen on a silent descriptor to about 100 ms. The
    // result of poll is not needed: the next read tells what happened.
    struct pollfd p {fd, POLLIN, 0};
    ::poll(&p, 1, 100);
  }
}

// The session id of `pid` from /proc, or -1.
pid_t SessionOf(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string line;
  if (!std::getline(in, line)) return -1;
  // The second field is the process name in parentheses, which may itself hold spaces and
  // parentheses, so the fields are counted from the last ')'. From "42 (a) b) S 1 42 40" this
  // reads state S, parent 1, group 42 and session 40.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, sid = 0;
  if (!(rest >> state >> ppid >> pgrp >> sid)) return -1;
  return static_cast<pid_t>(sid);
}

// Calls `kill_one` with the pid of every process in /proc, in rounds while it reports that it
// signalled one (a process may fork while the scan runs), at most three.
void KillInRounds(const std::function<bool(pid_t)>& kill_one) {
  for (int round = 0; round < 3; ++round) {
    bool found = false;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return;
    while (struct dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Entries that are not wholly a positive number, such as "self", are not processes.
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      // The call stands left of || on purpose: the other way round, the first hit would
      // short-circuit and the remaining processes would not be signalled in this round.
      found = kill_one(static_cast<pid_t>(pid)) || found;
    }
    ::closedir(dir);
    if (!found) return;
  }
}

// The group and terminal session ids of `pid` from /proc, and whether it still runs (not yet a
// zombie); false when it is gone.
bool GroupAndSessionOf(pid_t pid, pid_t* pgrp, pid_t* sid) {
  // Reads the same fields as SessionOf, from the last ')' on. The outputs are left untouched when
  // the entry cannot be read or parsed, but they are set for a zombie although the result is
  // false.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return false;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  long ppid = 0, group = 0, session = 0;
  if (!(rest >> state >> ppid >> group >> session)) return false;
  *pgrp = static_cast<pid_t>(group);
  *sid = static_cast<pid_t>(session);
  return state != "Z" && state != "X";
}

// Waits until no process of group `id` (or, with `session`, of terminal session `id`) runs any
// more, or `deadline` passes. A SIGKILL is delivered, not awaited: without this a killed
// command may still run for a moment after the runtime that killed it has exited.
void WaitUntilGone(pid_t id, bool session, std::chrono::steady_clock::time_point deadline) {
  // Scans at least once, even with a deadline already passed. If /proc cannot be opened nothing
  // counts as running and the wait ends at once.
  for (;;) {
    bool any = false;
    if (DIR* dir = ::opendir("/proc")) {
      while (struct dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0' || pid <= 0) continue;
        pid_t pgrp = 0, sid = 0;
        // Zombies do not count. A killed process keeps its entry until its parent reaps it, and
        // waiting for that could use up the whole deadline although nothing runs any more.
        if (GroupAndSessionOf(static_cast<pid_t>(pid), &pgrp, &sid) && (session ? sid : pgrp) == id) {
          any = true;
          break;
        }
      }
      ::closedir(dir);
    }
    if (!any || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// SIGKILL to every process of terminal session `sid` (jobs of a pty shell sit in groups of
// their own, so the leader's group does not reach them).
void KillTerminalSession(pid_t sid) {
  // A killed process can linger as a zombie that still shows its session, so the callback may
  // report a hit again in the next round; the round limit in KillInRounds is what ends this.
  KillInRounds([sid](pid_t pid) {
    // For a process that has gone SessionOf gives -1, which equals no real session id.
    if (SessionOf(fmt::format("/proc/{}/stat", pid)) != sid) return false;
    ::kill(pid, SIGKILL);
    return true;
  });
}

// Whether process `pid` holds one of `links` (as /proc/<pid>/fd names them) open for writing.
bool HoldsForWriting(pid_t pid, const std::vector<std::string>& links) {
  const std::string base = fmt::format("/proc/{}/", pid);
  DIR* dir = ::opendir((base + "fd").c_str());
  // The process is gone, or its descriptors may not be looked at; either way it counts as no
  // holder.
  if (dir == nullptr) return false;
  bool holds = false;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // The links looked for are short, such as "/dev/pts/3" or "pipe:[12345]", so a target too long
    // for this buffer is none of them. readlink adds no terminator, hence the view built with `n`.
    char target[128];
    const ssize_t n =
        ::readlink((base + "fd/" + e->d_name).c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    if (std::find(links.begin(), links.end(), std::string_view(target, static_cast<size_t>(n))) ==
        links.end()) {
      continue;
    }
    // The runtime's own read ends are copied into a child it forks for a moment; only a
    // writer is one of the session's processes.
    std::ifstream info(base + "fdinfo/" + e->d_name);
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      // The kernel prints the flags in octal, and strtol skips the tab after the colon. "0100001"
      // masked with O_ACCMODE gives 1, O_WRONLY, so that descriptor counts; a 0 there is a read
      // end and does not.
      const long flags = std::strtol(line.c_str() + 6, nullptr, 8);
      holds = (flags & O_ACCMODE) != O_RDONLY;
      break;
    }
    if (holds) break;
  }
  ::closedir(dir);
  return holds;
}

// SIGKILL to every other process that holds one of `links` open for writing: descendants of a
// session that left its group and its terminal session (setsid) still write to its output.
// Each is signalled through a pidfd taken before the check, so a pid that changed hands in
// between is never hit.
void KillOutputHolders(const std::vector<std::string>& links) {
  // No link is known when ptsname_r or fstat failed at the start; then there is nothing to look
  // for and the scan is skipped.
  if (links.empty()) return;
  const pid_t self = ::getpid();
  KillInRounds([&](pid_t pid) {
    // This first check only spares most processes a pidfd. The one that decides is the second,
    // made once the pidfd pins the process.
    if (pid == self || !HoldsForWriting(pid, links)) return false;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // Without a pidfd nothing is signalled; falling back to the bare pid would bring back the risk
    // of hitting a process that took over the number.
    if (pidfd < 0) return false;
    const bool killed = HoldsForWriting(pid, links) &&
                        ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
    ::close(pidfd);
    return killed;
  });
}

// The caller holds `s.mu`. While the command runs `return_code` is 0, so it means something only
// together with `finished`. `available_end` is on the same scale as the read cursor.
json StatusRecord(const TerminalSessionTool::Session& s) {
  const int code = s.exit ? s.exit->ExitCode() : 0;
  json rec = {{"session_id", s.id},
              {"command", s.command},
              {"cwd", s.cwd},
              {"running", !s.finished},
              {"return_code", s.finished ? code : 0},
              {"created_at", gofmt::FormatRFC3339Nano(s.started_at, true)},
              {"finished", s.finished},
              {"pty", s.pty},
              {"pty_requested", s.pty_requested},
              {"pty_fallback", false},
              {"available_end", s.OutputText().Size()}};
  if (s.pty) {
    rec["rows"] = s.rows;
    rec["cols"] = s.cols;
    rec["term"] = s.term;
  }
  return rec;
}

ToolResult ResultOf(bool success, std::string output, std::string error, json data) {
  ToolResult r;
  r.success = success;
  r.output = std::move(output);
  r.error = std::move(error);
  r.data = std::move(data);
  return r;
}

// How long Shutdown waits for the processes it killed to be gone.
constexpr std::chrono::seconds kShutdownKillWait{2};

// The two placeholders take the character count and the path, in that order. The filled-in header
// counts against `preview_chars`, so a longer text here leaves less room for the preview in
// OutputWithSavedFile.
constexpr char kSaveHeader[] =
    "输出过长（共 {} 字符），完整内容已保存到文件: {}\n必须先查看或处理完整输出后再回答：可以用 "
    "read_file/file_reader 按行或字符范围读取；也可以继续用 terminal 对该文件执行 "
    "grep/sed/awk/jq/python "
    "等预览、查找、过滤和数据处理。不要只根据下面的预览下结论。\n以下为输出预览（超长部分只保留开头与"
    "结尾，结尾含最终结果/报错）：\n\n";

}  // namespace

// Replaces each empty, zero or negative setting by its default. The constructor and UpdateConfig
// both pass through here, so code that reads the config may rely on positive limits and durations.
TerminalSessionConfig NormalizeTerminalSessionConfig(TerminalSessionConfig cfg) {
  if (cfg.save_dir.empty()) cfg.save_dir = platform::MavrelPath({"terminal_output"});
  if (cfg.preview_chars <= 0) cfg.preview_chars = 2000;
  if (cfg.max_output_bytes <= 0) cfg.max_output_bytes = 65536;
  if (cfg.session_ttl <= nanoseconds::zero()) cfg.session_ttl = std::chrono::minutes(30);
  if (cfg.default_timeout <= nanoseconds::zero()) cfg.default_timeout = seconds(120);
  if (cfg.quick_wait <= nanoseconds::zero()) cfg.quick_wait = seconds(10);
  return cfg;
}

// Returns the message of the first rule that matches anywhere in the command. nullopt says only
// that no rule matched.
std::optional<std::string> CheckDangerousCommand(std::string_view command) {
  for (const DangerRule& rule : DangerRules()) {
    const bool hit = rule.pattern ? RE2::PartialMatch(re2::StringPiece(command.data(), command.size()),
                                                      *rule.pattern)
                                  : MatchesKillBroadcast(command);
    if (hit) return std::string(rule.message);
  }
  return std::nullopt;
}

// A given `term` wins over the environment; an empty one leaves an existing TERM alone and adds
// the default only when there is none. With TERM=dumb in `env`, "vt100" gives TERM=vt100 and ""
// keeps TERM=dumb.
std::vector<std::string> EnsureTerminalEnv(std::vector<std::string> env, std::string_view term) {
  auto it = std::find_if(env.begin(), env.end(),
                         [](const std::string& e) { return e.starts_with("TERM="); });
  if (!term.empty()) {
    if (it != env.end()) {
      *it = "TERM=" + std::string(term);
    } else {
      env.push_back("TERM=" + std::string(term));
    }
  } else if (it == env.end()) {
    env.push_back("TERM=xterm-256color");
  }
  return env;
}

// The text that cursors, sizes and previews refer to. A pty has a single stream, so `out` is all
// of it; with pipes, standard error follows standard output under a marker: "a\n" and "b" give
// "a\n\n[stderr]\nb".
OutputView TerminalSessionTool::Session::OutputText() const {
  OutputView o = OutputView::Of(out);
  if (pty) return o;
  OutputView e = OutputView::Of(err);
  // Blank standard error adds nothing, not even the marker.
  if (e.Blank()) return o;
  OutputView text;
  if (!o.Blank()) {
    text = o;
    text.Append(OutputView::Literal("\n[stderr]\n"));
  } else {
    text = OutputView::Literal("[stderr]\n");
  }
  text.Append(e);
  return text;
}

// The flag falls before the lock is taken: a WriteInput stuck on a full pipe holds `input_mu` but
// looks at the flag each round, so it gives up and lets this call in.
void TerminalSessionTool::Session::CloseInput() {
  input_open = false;
  // The pty descriptor carries the output as well, so it must stay open here; WaitForCommand
  // closes it once its reader is done.
  if (pty) return;
  std::lock_guard<std::timed_mutex> lock(input_mu);
  if (Pipe* in = proc->stdin_pipe()) in->Close();
}

// Takes `mu` itself, so it must not be called with that lock held; holding `mu_` is fine and
// matches the lock order. Calling it again, or after the end, does no harm. The /proc scans run
// under the lock, so other users of the session wait meanwhile.
void TerminalSessionTool::Session::KillAll() {
  // Until finished the shell stays unreaped, so its pid names its group and its terminal
  // session and nothing else; once finished the ids may name another process, so nothing is
  // signalled. Holding `mu` keeps the waiter from finishing the session meanwhile.
  std::lock_guard<std::mutex> lock(mu);
  if (finished) return;
  if (pty) KillTerminalSession(proc->pid());
  (void)proc->Kill();
  // Last comes the search by open output, which finds what left both the group and the terminal
  // session.
  KillOutputHolders(output_links);
}

// Writes all of `data` or fails; on an error or a cancel, part of it may already have reached the
// command. `input_mu` is held for the whole text, so the input of two calls does not mix.
Status TerminalSessionTool::Session::WriteInput(const Context& ctx, std::string_view data) {
  // Another writer may hold the lock for as long as its command reads nothing, so the wait goes in
  // 50 ms steps and a cancelled call can leave.
  while (!input_mu.try_lock_for(std::chrono::milliseconds(50))) {
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error("cancelled")));
  }
  // Takes over the mutex locked by the loop above, so that every return below unlocks it.
  std::lock_guard<std::timed_mutex> lock(input_mu, std::adopt_lock);
  Pipe* pipe = pty ? proc->pty() : proc->stdin_pipe();
  while (!data.empty()) {
    // Looked at again before each write, because CloseInput or the end of the command may come
    // between two parts of a long text.
    if (!input_open.load() || pipe == nullptr || pipe->fd() < 0) {
      return Fail(pty ? "session PTY is closed" : "session stdin is closed");
    }
    const ssize_t n = WriteNoSigpipe(pipe->fd(), data.data(), data.size());
    if (n > 0) {
      // A write may take only part of the data; the rest goes in the next round.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      std::string reason = std::strerror(errno);
      // Makes the system's text fit after the prefix: "Broken pipe" becomes "write: broken pipe".
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
      return Fail("write: " + reason);
    }
    if (ctx.Done()) return Fail(ctx.Err().value_or(Error("cancelled")));
    // The command is not reading and the pipe is full. The short timeout brings the loop back to
    // its checks for a cancel or closed input.
    struct pollfd p {pipe->fd(), POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
  return OK();
}

TerminalSessionTool::TerminalSessionTool(TerminalSessionConfig cfg)
    : config_(NormalizeTerminalSessionConfig(std::move(cfg))),
      log_(logging::Logger().With("component", "tools.terminal")) {
  std::error_code ec;
  // A failure is ignored here: SaveOutputToFile creates the folder again when it needs it, and
  // reports the error then.
  MakePrivateDirs(config_.save_dir, ec);
  tasks_.GoSafe("tools.terminal.expiry", [this](const Context& ctx) { ExpiryLoop(ctx); });
}

// The background tasks hold `this`, so they have to be stopped before the members go.
TerminalSessionTool::~TerminalSessionTool() { Shutdown(); }

void TerminalSessionTool::UpdateConfig(TerminalSessionConfig cfg) {
  cfg = NormalizeTerminalSessionConfig(std::move(cfg));
  std::error_code ec;
  // Done before the lock, so that slow disk work does not hold up the readers of the config.
  MakePrivateDirs(cfg.save_dir, ec);
  std::unique_lock<std::shared_mutex> lock(config_mu_);
  config_ = std::move(cfg);
}

// Returns a copy, so a call works with one set of settings to its end even if UpdateConfig runs
// meanwhile.
TerminalSessionConfig TerminalSessionTool::Config() const {
  std::shared_lock<std::shared_mutex> lock(config_mu_);
  return config_;
}

// WaitForCommand picks the notifier up when a command ends, so a new one also serves commands that
// are already running.
void TerminalSessionTool::SetCompletionNotifier(std::shared_ptr<CompletionNotifier> notifier) {
  std::lock_guard<std::mutex> lock(mu_);
  notifier_ = std::move(notifier);
}

std::shared_ptr<CompletionNotifier> TerminalSessionTool::Notifier() const {
  std::lock_guard<std::mutex> lock(mu_);
  return notifier_;
}

// Marks the tool as shut down, kills what still runs, stops the tasks, then waits for the killed
// processes to be gone. The sessions are gathered under `mu_` but killed after its release, since
// each kill scans /proc.
void TerminalSessionTool::Shutdown() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock that StartCommand registers with: a session being started is either in
    // `live_` already and killed below, or its start sees the flag and kills it itself.
    shut_down_ = true;
    for (const std::weak_ptr<Session>& w : live_) {
      // `live_` also knows sessions that KillSession took out of the map but whose waiter is still
      // at work. An expired pointer is a session already freed.
      if (std::shared_ptr<Session> s = w.lock()) live.push_back(std::move(s));
    }
    live_.clear();
    sessions_.clear();
    expiry_cv_.notify_all();
  }
  std::vector<std::pair<pid_t, bool>> groups;
  for (const std::shared_ptr<Session>& s : live) {
    {
      // Until finished the shell's pid names its group and session (see KillAll).
      std::lock_guard<std::mutex> lock(s->mu);
      // Noted before the kill, because afterwards the waiter may finish the session and give up
      // its pid. The flag tells WaitUntilGone whether to match by terminal session or by group.
      if (!s->finished) groups.emplace_back(s->proc->pid(), s->pty);
    }
    s->KillAll();
    // Lets the readers leave even if some process still holds the output open; otherwise the
    // waiter could stay in its join.
    s->io_stop = true;
  }
  tasks_.Stop();
  // The runtime may exit right after this: what was killed is gone first (bounded).
  const auto deadline = std::chrono::steady_clock::now() + kShutdownKillWait;
  // One deadline serves all sessions, so the total wait is about two seconds, not two for each.
  for (const auto& [id, session] : groups) WaitUntilGone(id, session, deadline);
}

// The defaults named in these texts (24 rows, 80 columns, 120 seconds, 65536 bytes) are set in
// StartCommand and NormalizeTerminalSessionConfig; change them together.
ToolDefinition TerminalSessionTool::Definition() const {
  ToolParameter action = Param("action", "string",
                               "操作：run/start/read/write/input/send/resize/signal/status/stop/kill/list");
  // Must list the same names as the branches in Execute, which answers any other name with an
  // error.
  action.enum_values = {"run",    "start",  "read",   "write", "input", "send",
                        "resize", "signal", "status", "stop",  "kill",  "list"};
  action.default_value = "run";
  ToolParameter include_exited =
      Param("include_exited", "boolean", "list 是否包含已退出会话（默认 true）");
  include_exited.default_value = true;
  return ToolDefinition{
      .name = "terminal",
      .description =
          "执行 shell 命令并管理终端会话。默认 pipe 模式适合普通命令；pty=true 或 interactive=true "
          "会尽量启用真实 PTY，适合交互 shell、REPL、需要 TTY 的程序和 TUI；Windows 等不支持 PTY "
          "的平台会自动降级为 pipe 交互模式。action=run 前台执行（长任务自动后台）；start "
          "后台启动；read 读取输出；write/input/send 发送输入或控制键；resize 调整 PTY 尺寸；signal "
          "发送进程信号；status/list 查看会话；stop/kill "
          "终止。输出超过预览上限时会保存完整内容到本地文件；后续可以用 read_file/file_reader "
          "按范围读取，也可以继续用 terminal 对保存文件执行 grep/sed/awk/jq/python "
          "等预览、查找、过滤和数据处理，不要只根据截断预览下结论。",
      .parameters =
          {action,
           Param("command", "string", "要执行的命令（action=run/start 必填）"),
           Param("background", "boolean", "是否后台运行（默认 false，前台快速等待）"),
           Param("session_id", "string", "会话 ID（read/write/status/stop/kill 必填）"),
           Param("input", "string", "要发送给会话 stdin/PTY 的文本（action=write/input/send）"),
           Param("append_newline", "boolean",
                 "发送普通 input 时是否自动追加换行（默认 true；发送 key 时不自动追加）"),
           Param("key", "string",
                 "发送单个控制键或特殊键：enter/tab/escape/backspace/delete/up/down/left/right/home/"
                 "end/pageup/pagedown/ctrl_c/ctrl_d"),
           Param("pty", "boolean",
                 "尽量使用真实 PTY 启动命令，支持交互式 shell、REPL、密码提示、TUI 和需要 TTY "
                 "的程序；平台不支持时自动降级为 pipe"),
           Param("rows", "integer", "PTY 行数（启动或 resize 时使用，默认 24）"),
           Param("cols", "integer", "PTY 列数（启动或 resize 时使用，默认 80）"),
           Param("term", "string", "PTY TERM 环境变量（默认保留现有 TERM；没有则使用 xterm-256color）"),
           Param("signal", "string",
                 "action=signal 时发送的信号：interrupt/int/ctrl_c/term/kill/hup/quit（默认 interrupt）"),
           Param("cursor", "integer",
                 "read 时从该偏移读取输出（可选；默认使用 session 自动维护的游标，增量读取）"),
           Param("from_start", "boolean", "read 时从头读取全部输出并重置游标（默认 false，增量读取）"),
           Param("max_output_bytes", "integer", "read 输出上限（默认 65536）"),
           Param("wait_for_output_seconds", "number", "read 等待输出的秒数（默认 0）"),
           Param("timeout", "integer", "前台命令超时秒数（默认 120）"),
           Param("working_directory", "string", "工作目录"),
           Param("shell", "string", "shell（默认 /bin/sh）"),
           Param("interactive", "boolean", "兼容参数：等同于 pty=true"),
           Param("force", "boolean", "stop/kill 时是否强制终止"),
           include_exited},
      .parallel_group = std::nullopt,
      .internal = false,
      .source = kSourceInProcess,
      .cleanup_supported = false};
}

Tool::Outcome TerminalSessionTool::Execute(const Context& ctx, const Args& args,
                                           const ToolContext& tc) {
  // Makes an expired session unknown to this call even if ExpiryLoop has not woken yet.
  ReapExpired();
  std::string action = utf8::ToLower(StrArg(args, "action"));
  if (action.empty()) action = "run";
  ToolResult r;
  if (action == "run" || action == "start") {
    // start and run share one path; start merely forces the background.
    r = StartCommand(ctx, args, tc, action == "start");
  } else if (action == "read") {
    r = ReadSession(ctx, args);
  } else if (action == "write" || action == "input" || action == "send") {
    r = WriteSession(ctx, args);
  } else if (action == "resize") {
    r = ResizeSession(args);
  } else if (action == "signal") {
    r = SignalSession(ctx, args);
  } else if (action == "status") {
    r = StatusSession(args);
  } else if (action == "stop" || action == "kill") {
    r = KillSession(args);
  } else if (action == "list") {
    r = ListSessions(args);
  } else {
    r = Failed("unknown action: " + action);
  }
  return {.result = std::move(r)};
}

// The returned pointer shares ownership, so the session stays valid for the caller even if it
// expires or is killed out of the map meanwhile. Null means unknown or already removed.
std::shared_ptr<TerminalSessionTool::Session> TerminalSessionTool::GetSession(
    const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void TerminalSessionTool::ReapExpired() {
  std::lock_guard<std::mutex> lock(mu_);
  (void)ReapExpiredLocked();
}

// Needs `mu_` held. Returns the earliest expiry among the finished sessions that remain, or max()
// if there is none; running ones are neither removed nor counted.
std::chrono::steady_clock::time_point TerminalSessionTool::ReapExpiredLocked() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    bool expired = false;
    {
      // This lock must be released before the erase below: dropping the last reference destroys
      // the session, and with it this mutex.
      std::lock_guard<std::mutex> s_lock(it->second->mu);
      if (it->second->finished) {
        expired = now > it->second->expires_at;
        if (!expired) next = std::min(next, it->second->expires_at);
      }
    }
    it = expired ? sessions_.erase(it) : std::next(it);
  }
  // Keeps `live_` from growing with every command ever started.
  std::erase_if(live_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  return next;
}

// Holds `mu_` except while it waits. Each wake-up, a spurious one included, just leads to another
// pass, so the waits need no condition of their own.
void TerminalSessionTool::ExpiryLoop(const Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!shut_down_ && !ctx.Done()) {
    const auto next = ReapExpiredLocked();
    if (next == std::chrono::steady_clock::time_point::max()) {
      // Nothing is due, so there is no time to wait for. WaitForCommand signals when a session
      // finishes and thereby gets an expiry; Shutdown signals the end.
      expiry_cv_.wait(lock);
    } else {
      // Just past the expiry: a session expires once the time is after it.
      expiry_cv_.wait_until(lock, AddSaturating(next, std::chrono::milliseconds(1)));
    }
  }
}

// Checks the arguments, spawns, registers the session and starts its waiter, in that order. A
// background start then returns at once; otherwise the call waits briefly and returns the full
// result, a cancel, or a note that the command runs on.
ToolResult TerminalSessionTool::StartCommand(const Context& ctx, const Args& args,
                                             const ToolContext& tc, bool start_action) {
  const TerminalSessionConfig cfg = Config();
  const std::string command = StrArg(args, "command");
  if (command.empty()) return Failed("command is required for start");
  // Comes before anything is spawned or registered, so a refusal leaves nothing to undo.
  if (std::optional<std::string> refusal = CheckDangerousCommand(command)) {
    return Failed(std::move(*refusal));
  }
  std::string cwd = StrArg(args, "working_directory");
  if (cwd.empty()) cwd = tc.working_directory;
  std::string shell = StrArg(args, "shell");
  if (shell.empty()) shell = "/bin/sh";
  const bool background = start_action || BoolArg(args, "background", false);
  const int64_t default_secs =
      std::chrono::duration_cast<seconds>(cfg.default_timeout).count();
  int64_t timeout_secs = TerminalNumArg(args, "timeout").value_or(default_secs);
  // Zero and negative timeouts mean the default, not "do not wait".
  if (timeout_secs < 1) timeout_secs = default_secs;
  // `interactive` only supplies the fallback for `pty`.
  const bool use_pty = BoolArg(args, "pty", BoolArg(args, "interactive", false));
  auto size_arg = [&](const char* key, int64_t fallback) {
    std::optional<int64_t> v = TerminalNumArg(args, key);
    if (!v || *v <= 0) return fallback;
    // The upper limit also makes the later casts to uint16_t lossless.
    return std::min<int64_t>(*v, 1000);
  };
  const int64_t rows = size_arg("rows", 24);
  const int64_t cols = size_arg("cols", 80);
  const std::string term_arg(utf8::TrimSpace(StrArg(args, "term")));

  platform::Command cmd = platform::ShellCommand(shell, command);
  SpawnOptions options = std::move(cmd.options);
  options.working_dir = cwd;
  auto s = std::make_shared<Session>();
  s->started_at = std::chrono::system_clock::now();
  s->started_steady = std::chrono::steady_clock::now();
  // The start time goes into the hash so that the same command run twice gets two ids.
  s->id = "term-" + ShortSha(command + gofmt::FormatRFC3339Nano(s->started_at, true));
  s->command = command;
  s->cwd = cwd;
  // Measured on the steady clock, so setting the system time neither expires a session early nor
  // keeps it longer.
  s->expires_at = AddSaturating(s->started_steady, cfg.session_ttl);
  s->pty = s->pty_requested = use_pty;
  if (use_pty) {
    s->rows = static_cast<uint16_t>(rows);
    s->cols = static_cast<uint16_t>(cols);
    s->term = term_arg.empty() ? "xterm-256color" : term_arg;
    options.env = EnsureTerminalEnv(ScrubbedEnvironment(), term_arg);
    options.pty = PtyOptions{.rows = s->rows, .cols = s->cols};
  } else {
    options.env = ScrubbedEnvironment();
    options.stdin_mode = options.stdout_mode = options.stderr_mode = StdioMode::kPipe;
    // Gives a pipe session a group named by the shell's pid, which is what Shutdown looks for when
    // it waits for the processes to be gone.
    options.new_process_group = true;
  }
  // A background session knows its chain before its waiter runs, so even a command that ends
  // at once sends its notice.
  if (background) s->chain_id = tc.chain_id;

  {
    std::lock_guard<std::mutex> lock(mu_);
    // Spares the spawn when the tool is already shut down. The check after the spawn is still
    // needed, as Shutdown may run in between.
    if (shut_down_) return Failed("terminal tool is shut down");
  }
  // Keeps the pid reserved until WaitForCommand calls Release; KillAll relies on it still naming
  // this shell.
  options.hold_pid = true;
  Result<std::unique_ptr<Process>> proc = Process::Spawn(options);
  if (!proc) return Failed(proc.error().message());
  s->proc = std::move(*proc);
  if (use_pty) {
    SetNonBlocking(s->proc->pty()->fd());
    char slave[128];
    // The slave's path is what the command's processes show as the link of their descriptors. If
    // the lookup fails, KillOutputHolders has nothing to search by.
    if (::ptsname_r(s->proc->pty()->fd(), slave, sizeof slave) == 0) {
      s->output_links.emplace_back(slave);
    }
  } else {
    SetNonBlocking(s->proc->stdin_pipe()->fd());
    for (Pipe* p : {s->proc->stdout_pipe(), s->proc->stderr_pipe()}) {
      SetNonBlocking(p->fd());
      struct stat st {};
      if (::fstat(p->fd(), &st) == 0) {
        // Both ends of a pipe share one inode, so the number taken from the runtime's read end
        // also names the write ends held by the command and its descendants. The format is that of
        // the links under /proc/<pid>/fd.
        s->output_links.push_back(fmt::format("pipe:[{}]", static_cast<uint64_t>(st.st_ino)));
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shut_down_) {
      s->KillAll();
      return Failed("terminal tool is shut down");
    }
    sessions_[s->id] = s;
    // A weak pointer, so this list lets Shutdown find the session without keeping it alive.
    live_.push_back(s);
  }
  // The task's copy of `s` keeps the session alive until the command has ended, even after it has
  // left the map. If no task can be started nobody would read or reap the command, so it is killed
  // and unregistered.
  if (!tasks_.GoSafe("tools.terminal.waiter", [this, s](const Context&) { WaitForCommand(s); })) {
    s->KillAll();
    std::lock_guard<std::mutex> lock(mu_);
    sessions_.erase(s->id);
    return Failed("terminal tool is shut down");
  }

  if (background) {
    json data = {{"session_id", s->id}, {"pty", s->pty}, {"pty_requested", s->pty_requested}};
    if (s->pty) {
      data["rows"] = s->rows;
      data["cols"] = s->cols;
      data["term"] = s->term;
    }
    return Succeeded(fmt::format("session {} started (background)", s->id), std::move(data));
  }

  // The shorter of the two applies: with the defaults of 10 and 120 seconds the call waits 10,
  // with a timeout of 3 it waits 3. Reaching it does not kill the command but moves it to the
  // background.
  const auto wait = std::min<nanoseconds>(cfg.quick_wait, CountToDuration(timeout_secs, seconds(1)));
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  // Takes `s->mu` before notifying: otherwise a cancel falling between the waiter's check and its
  // sleep would be lost, and the call would wait on to the deadline.
  const uint64_t cb = ctx.OnCancel([s] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->cv.notify_all();
  });
  enum { kFinished, kCancelled, kBackground } outcome;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait_until(lock, deadline, [&] { return s->finished || ctx.Done(); });
    // Deciding and recording the chain happen in one locked step, so a command that ended in
    // between gets its completed result and never a "still running" without a notice.
    if (s->finished) {
      outcome = kFinished;
    } else if (ctx.Done()) {
      outcome = kCancelled;
    } else {
      outcome = kBackground;
      s->chain_id = tc.chain_id;
    }
  }
  // Done with `s->mu` released, since the callback takes that lock itself.
  ctx.RemoveCallback(cb);
  if (outcome == kFinished) return CompletedResult(s, args, cfg);
  if (outcome == kCancelled) {
    // A cancelled foreground command has nobody left to receive its result, so it is ended rather
    // than left in the background.
    s->CloseInput();
    s->KillAll();
    return Failed("cancelled");
  }
  // The whole text is redacted first and cut afterwards; cutting first could split a secret so
  // that it is no longer recognised.
  const std::string preview =
      RedactedView(s->OutputText().Rendered(), Secrets()).HeadTail(300, 0.7);
  std::string output = fmt::format("session {} still running (auto-backgrounded)", s->id);
  if (!utf8::TrimSpace(preview).empty()) output += "\n\n当前已有输出预览：\n" + preview;
  json data = {{"session_id", s->id}, {"pty", s->pty}, {"background", true}};
  if (s->pty_requested) data["pty_requested"] = true;
  return Succeeded(std::move(output), std::move(data));
}

// Builds the answer for a command that ended within the wait. The three views and the exit status
// come from one locked step; redaction follows without the lock, because fetching the secrets
// calls outside code.
ToolResult TerminalSessionTool::CompletedResult(const std::shared_ptr<Session>& s,
                                                const Args& args,
                                                const TerminalSessionConfig& cfg) {
  OutputView text, out, err;
  ExitStatus exit;
  {
    // As shown: dropped bytes as the lines that say so.
    std::lock_guard<std::mutex> lock(s->mu);
    text = s->OutputText().Rendered();
    out = OutputView::Of(s->out).Rendered();
    err = OutputView::Of(s->err).Rendered();
    exit = s->exit.value_or(ExitStatus{});
  }
  RedactViews(Secrets(), {&text, &out, &err});
  // Standard error past the memory cap is shown by its ends only.
  std::string error(utf8::TrimSpace(err.Size() <= kTerminalMemoryCap
                                        ? err.ReadAll()
                                        : err.HeadTail(cfg.preview_chars, 0.6)));
  // A command that fails without a word on standard error still gets an error text: its exit
  // status.
  if (error.empty() && !exit.Success()) error = exit.String();
  OutputView preview;
  // With pipes the preview is standard output alone, since standard error is already returned as
  // the error. If only standard error has text, the combined text with its marker is shown
  // instead.
  if (s->pty) {
    preview = text;
  } else if (!out.Blank()) {
    preview = out;
  } else if (!text.Blank()) {
    preview = text;
  } else {
    preview = out;
  }
  const int code = exit.ExitCode();
  const int64_t cap = TerminalNumArg(args, "max_output_bytes").value_or(cfg.max_output_bytes);
  // Counted once here: the saved-file header and its preview need the same count.
  const int64_t text_chars = text.RuneCount();
  // Measured on the combined text, not the preview, so long standard error alone is enough to have
  // the output saved.
  const bool over = text_chars > cfg.preview_chars;
  auto [output, data] = OutputWithSavedFile(*s, preview, text, cap, over, cfg, text_chars);
  data["exit_code"] = code;
  data["pty"] = s->pty;
  if (s->pty_requested) data["pty_requested"] = true;
  // Long standard error is replaced by a pointer to the file only if a file was really written;
  // after a failed save it is kept, as the result would otherwise lose it.
  if (data.contains("file_path") &&
      static_cast<int64_t>(utf8::RuneCount(error)) > cfg.preview_chars) {
    error = fmt::format("exit code {}; stderr 已包含在保存的完整终端输出中", code);
  }
  return ResultOf(exit.Success(), std::move(output), std::move(error), std::move(data));
}

// Returns the path, or an empty string with the reason in `*error`. The callers pass text that is
// already redacted, and it is written as given.
std::string TerminalSessionTool::SaveOutputToFile(const TerminalSessionConfig& cfg,
                                                  const Session& s, const OutputView& content,
                                                  std::string* error) {
  std::error_code ec;
  MakePrivateDirs(cfg.save_dir, ec);
  if (ec) {
    *error = fmt::format("mkdir {}: {}", cfg.save_dir, ec.message());
    return "";
  }
  // Made of the session id, a hash of the command and the time in whole seconds.
  const std::string name = fmt::format(
      "s{}_{}_{}.txt", s.id, ShortSha(s.command),
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string path = (std::filesystem::path(cfg.save_dir) / name).string();
  // Output can hold anything a command printed: the owner's alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = fmt::format("open {}: {}", path, std::strerror(errno));
    return "";
  }
  Status st = content.WriteTo(fd);
  // A write error may show up only at close, so that counts as a failed save too; an earlier error
  // is kept, being the first cause.
  if (::close(fd) != 0 && st) st = Fail(std::string(std::strerror(errno)));
  if (!st) {
    *error = fmt::format("write {}: {}", path, st.error().message());
    return "";
  }
  log_.Info("terminal.output_saved",
            {{"path", path}, {"size", static_cast<int64_t>(content.Size())}, {"session_id", s.id}});
  return path;
}

// Gives one of three texts: the header with a preview of the saved file, the header alone cut to
// the limit, or the preview cut at `cap` bytes. The last serves output that is short enough and
// also a failed save. A negative `full_chars` means the characters are not counted yet.
std::pair<std::string, json> TerminalSessionTool::OutputWithSavedFile(
    const Session& s, const OutputView& preview, const OutputView& full, int64_t cap, bool over,
    const TerminalSessionConfig& cfg, int64_t full_chars) {
  json data = {{"session_id", s.id}};
  if (cap <= 0) cap = cfg.max_output_bytes;
  const bool keep_full = !full.Blank();
  // What goes to the file: the full text, or the preview if the full text is blank.
  const OutputView& keep = keep_full ? full : preview;
  if (over) {
    const int64_t total = keep_full && full_chars >= 0 ? full_chars : keep.RuneCount();
    // `over` is the caller's view and may rest on more text than was passed in, so the text at
    // hand is measured as well before a file is made.
    if (total > cfg.preview_chars) {
      std::string error;
      const std::string path = SaveOutputToFile(cfg, s, keep, &error);
      if (!path.empty()) {
        data["output_saved"] = true;
        data["file_path"] = path;
        data["total_chars"] = total;
        std::string header = fmt::format(kSaveHeader, total, path);
        // Header and preview share `preview_chars`: with a limit of 2000 and a header of 300
        // characters, 1700 are left for the preview.
        const int64_t budget =
            cfg.preview_chars - static_cast<int64_t>(utf8::RuneCount(header));
        if (budget > 0) {
          // The preview is the whole text or its start, so one of the same size is the
          // same text and has the count already taken.
          const OutputView& shown = preview.Blank() ? keep : preview;
          header += shown.HeadTail(budget, 0.6, shown.Size() == keep.Size() ? total : -1);
          return {std::move(header), std::move(data)};
        }
        return {utf8::TruncateRunes(header, static_cast<size_t>(cfg.preview_chars)),
                std::move(data)};
      }
      // Not fatal: the answer falls through to the plain cut below and names no file.
      log_.Warn("terminal.output_save_failed", {{"session_id", s.id}, {"err", error}});
    }
  }
  // `cap` counts bytes whereas `preview_chars` counts characters, so this cut can also apply to
  // text that was too short to be saved.
  if (static_cast<uint64_t>(cap) < preview.Size()) {
    return {preview.Prefix(static_cast<size_t>(cap)) + "...(truncated)", std::move(data)};
  }
  return {preview.ReadAll(), std::move(data)};
}

// Returns the output from a cursor on and moves the session's cursor behind it, so repeated reads
// continue where the last one stopped.
ToolResult TerminalSessionTool::ReadSession(const Context& ctx, const Args& args) {
  const TerminalSessionConfig cfg = Config();
  const std::string id = StrArg(args, "session_id");
  std::shared_ptr<Session> s = GetSession(id);
  if (!s) return Failed("session not found: " + id);
  const bool from_start = BoolArg(args, "from_start", false);
  const int64_t cap = TerminalNumArg(args, "max_output_bytes").value_or(cfg.max_output_bytes);
  const int64_t wait_secs = TerminalNumArg(args, "wait_for_output_seconds").value_or(0);
  if (wait_secs > 0) {
    const uint64_t cb = ctx.OnCancel([s] {
      std::lock_guard<std::mutex> lock(s->mu);
      s->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(s->mu);
      // Ends early only when the command finishes or the call is cancelled.
      s->cv.wait_for(lock, CountToDuration(wait_secs, seconds(1)),
                     [&] { return s->finished || ctx.Done(); });
    }
    ctx.RemoveCallback(cb);
  }
  // Cursors are offsets into the output as written, dropped bytes included, so they keep
  // their place however much is dropped; a read that starts in dropped bytes, or meets them,
  // says how many went.
  OutputView rest, chunk, before, after;
  int64_t cursor = 0;
  uint64_t available = 0;
  bool finished = false;
  // Fetched before the session is locked, so the outside code behind the source does not run under
  // `s->mu`.
  const SecretMatcher secrets = Secrets();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    const OutputView text = s->OutputText();
    int64_t start = s->read_cursor;
    // from_start wins over an explicit cursor, which wins over the position the session remembers.
    if (from_start) {
      start = 0;
    } else if (args.is_object() && args.contains("cursor")) {
      start = TerminalNumArg(args, "cursor").value_or(0);
    }
    if (start < 0) start = 0;
    rest = text.Slice(static_cast<uint64_t>(start), UINT64_MAX);
    chunk = cap > 0 ? rest.SliceKept(static_cast<uint64_t>(cap)) : rest;
    cursor = start + static_cast<int64_t>(chunk.Size());
    // Stored after any kind of read, so one with an explicit cursor also sets where the next plain
    // read begins.
    s->read_cursor = cursor;
    available = text.Size();
    finished = s->finished;
    // The bytes around the chunk, so that a secret the chunk's ends cut through (one printed
    // across two reads) is still found and loses what lies inside the chunk.
    const uint64_t reach = secrets.reach();
    // Steps back by `reach`, but not past the beginning: with a reach of 16, a start of 100 gives
    // 84 and a start of 10 gives 0.
    const uint64_t b = static_cast<uint64_t>(start) - std::min<uint64_t>(start, reach);
    before = text.Slice(b, static_cast<uint64_t>(start) - b);
    after = text.Slice(static_cast<uint64_t>(cursor), reach);
  }
  OutputView shown = chunk.Rendered();
  if (!secrets.empty()) {
    OutputView around = before.Rendered();
    // Marks where the chunk begins once the bytes before it are put in front, so that
    // RedactedSlice can hand back just the chunk's part.
    const uint64_t offset = around.Size();
    around.Append(shown);
    around.Append(after.Rendered());
    shown = RedactedSlice(around, offset, shown.Size(), secrets);
  }
  // Counts everything unread, not just this chunk. OutputWithSavedFile still measures the chunk
  // itself before it writes a file.
  const bool over = rest.RuneCount() > cfg.preview_chars;
  // The cap counts the output's own bytes, not the lines that stand for dropped ones.
  const int64_t shown_cap =
      cap > 0 ? cap + static_cast<int64_t>(shown.Size() - (chunk.Size() - chunk.GapBytes())) : cap;
  // The adjusted cap keeps rendering from cutting the chunk a second time: with a cap of 100, 80
  // kept bytes and 130 bytes as shown, it becomes 150. The chunk serves as both preview and full
  // text, so a saved file holds this read only.
  auto [output, data] = OutputWithSavedFile(*s, shown, shown, shown_cap, over, cfg);
  data["cursor"] = cursor;
  data["finished"] = finished;
  data["available_end"] = available;
  // Compared with the size taken under the same lock, so it describes the moment of the read; a
  // running command may have written more since.
  data["has_more"] = static_cast<uint64_t>(cursor) < available;
  if (chunk.GapBytes() > 0) data["dropped_bytes"] = chunk.GapBytes();
  data["pty"] = s->pty;
  if (s->pty_requested) data["pty_requested"] = true;
  return Succeeded(std::move(output), std::move(data));
}

ToolResult TerminalSessionTool::StatusSession(const Args& args) {
  const std::string id = StrArg(args, "session_id");
  std::shared_ptr<Session> s = GetSession(id);
  if (!s) return Failed("session not found: " + id);
  json rec;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    rec = StatusRecord(*s);
  }
  // The finished state and return code come from the record, not the session, so the line and the
  // data agree even if the command ends right now.
  std::string text = fmt::format("{}: {} return_code={} cmd={}", s->id,
                                 rec["finished"].get<bool>() ? "exited" : "running",
                                 rec["return_code"].get<int>(), s->command);
  return Succeeded(std::move(text), {{"session_id", s->id}, {"status", std::move(rec)}});
}

ToolResult TerminalSessionTool::ListSessions(const Args& args) {
  const bool include_exited = BoolArg(args, "include_exited", true);
  std::vector<std::string> lines;
  json records = json::array();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Takes `mu_` and then each session's own lock, the same order as in ReapExpiredLocked.
    for (const auto& [id, s] : sessions_) {
      std::lock_guard<std::mutex> s_lock(s->mu);
      if (!include_exited && s->finished) continue;
      std::string cmd = s->command;
      // Only the printed line is shortened; the record keeps the whole command.
      if (cmd.size() > 80) cmd = utf8::CutBytes(cmd, 80) + "...(truncated)";
      lines.push_back(
          fmt::format("- {} [{}] {}", s->id, s->finished ? "exited" : "running", cmd));
      records.push_back(StatusRecord(*s));
    }
  }
  // With nothing to list `sessions` is null, not an empty array, and there is no `count`.
  if (lines.empty()) return Succeeded("No sessions.", {{"sessions", nullptr}});
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += lines[i];
  }
  return Succeeded(std::move(out),
                   {{"count", static_cast<int64_t>(lines.size())}, {"sessions", std::move(records)}});
}

// Also works on a finished session: nothing is signalled then and the session is merely forgotten.
ToolResult TerminalSessionTool::KillSession(const Args& args) {
  const std::string id = StrArg(args, "session_id");
  std::shared_ptr<Session> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Failed("session not found: " + id);
    s = it->second;
    // Removed first, so a second stop or a later read finds nothing, unread output included. The
    // waiter still holds the session and completes its cleanup.
    sessions_.erase(it);
  }
  s->CloseInput();
  // The whole session goes, not only the shell: `sh -c "a | b"` would otherwise run on and
  // hold the output open.
  s->KillAll();
  return Succeeded("killed session " + id);
}

// Runs as the session's own task. The order matters: read while the command runs, reap it, drain
// and close the output, mark it finished, let go of the pid, and only then send the notice.
void TerminalSessionTool::WaitForCommand(const std::shared_ptr<Session>& s) {
  std::vector<std::thread> readers;
  // The readers start before the wait: a command that fills a pipe nobody empties would block and
  // never end.
  if (s->pty) {
    readers.emplace_back([s] {
      Pump(s->proc->pty()->fd(), s->out.get(), s->io_stop);
      s->copier_done = true;
    });
  } else {
    readers.emplace_back([s] { Pump(s->proc->stdout_pipe()->fd(), s->out.get(), s->io_stop); });
    readers.emplace_back([s] { Pump(s->proc->stderr_pipe()->fd(), s->err.get(), s->io_stop); });
  }
  // However long it runs: a running session never expires, and its output is bounded by the
  // buffers' caps.
  const ExitStatus status = s->proc->Wait();
  if (s->pty) {
    // What the child wrote last may still sit in the terminal; give the copier a moment.
    for (int i = 0; i < 20 && !s->copier_done; ++i) {
      // At most 20 steps of 10 ms, so 200 ms; the reader ends the wait sooner if it meets the end.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A process left behind may hold the terminal open, so the reader is told to stop. With pipes
    // no stop is set here: the join lasts until all writers have closed their ends, or until
    // Shutdown sets the flag.
    s->io_stop = true;
  }
  for (std::thread& t : readers) t.join();
  // What a later read needs is in the buffers: no descriptor of the command stays open.
  if (s->pty) {
    // Cleared before the lock, as in CloseInput, so that a writer stuck on the terminal gives way.
    s->input_open = false;
    std::lock_guard<std::timed_mutex> lock(s->input_mu);
    s->proc->pty()->Close();
  } else {
    s->proc->stdout_pipe()->Close();
    s->proc->stderr_pipe()->Close();
  }
  std::string chain;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    s->exit = status;
    s->finished = true;
    // One that ran past its expiry is kept one time to live after its end, so that the
    // output its notice announces can still be read.
    if (const auto now = std::chrono::steady_clock::now(); now >= s->expires_at) {
      // The difference is the time to live set at the start. With 30 minutes, a command ending
      // after 50 is kept until 80; one ending after 10 keeps its expiry at 30.
      s->expires_at = AddSaturating(now, s->expires_at - s->started_steady);
    }
    // Read in the same locked step that sets `finished`. StartCommand records the chain under this
    // lock only while the command is unfinished, so the result goes out either directly or by
    // notice.
    chain = s->chain_id;
    s->cv.notify_all();
  }
  // Finished, the session signals nothing any more: the shell's pid can go.
  s->proc->Release();
  // The command is gone, so its standard input goes too. Any later write is refused by the cleared
  // flag.
  s->CloseInput();
  std::shared_ptr<CompletionNotifier> notifier;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!shut_down_) notifier = notifier_;
    // ExpiryLoop may be waiting with no time set, and this session has only now become one that
    // expires.
    expiry_cv_.notify_all();
  }
  // An empty chain means that the starting call returned the result itself or was given no chain,
  // so there is nobody to notify.
  if (!notifier || chain.empty()) return;
  CommandCompleteInfo info{
      .chain_id = chain,
      .session_id = s->id,
      .command = s->command,
      .exit_code = status.ExitCode(),
      .duration = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() -
                                                          s->started_steady),
      .output_summary = RedactedPrefix(s->OutputText().Rendered(), 500, Secrets()),
  };
  // Called with neither `mu_` nor the session's lock held. The call that started the command may
  // be long over, hence the background context.
  notifier->OnCommandComplete(Context::Background(), info);
}

}  // namespace mavrel::tools
