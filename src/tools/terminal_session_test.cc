#include "src/tools/terminal_session.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/crypto.h"
#include "src/base/process.h"
#include "src/base/process_testing.h"
#include "src/base/temp_dir.h"
#include "src/base/utf8.h"
#include "src/tools/args.h"
#include "src/tools/file_tools.h"
#include "src/tools/terminal_output.h"

namespace mavrel::tools {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Collects completion notices.
class Recorder final : public CompletionNotifier {
 public:
  void OnCommandComplete(const Context&, const CommandCompleteInfo& info) override {
    std::lock_guard<std::mutex> lock(mu);
    infos.push_back(info);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 30s, [&] { return infos.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<CommandCompleteInfo> infos;
};

// The pids of live processes whose command line is exactly `argv` (NUL-separated).
std::vector<pid_t> ProcessesWithArgv(const std::vector<std::string>& argv) {
  std::string want;
  for (const std::string& a : argv) want += a + '\0';
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  while (struct dirent* e = dir ? ::readdir(dir) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() == want) out.push_back(pid);
  }
  if (dir) ::closedir(dir);
  return out;
}

// Polls (bounded) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = std::make_unique<TerminalSessionTool>(Config(0.2));
    recorder_ = std::make_shared<Recorder>();
    tool_->SetCompletionNotifier(recorder_);
  }
  TerminalSessionConfig Config(double quick_wait_seconds) {
    return {.save_dir = dir_.path() + "/saved",
            .quick_wait = std::chrono::nanoseconds(static_cast<int64_t>(quick_wait_seconds * 1e9))};
  }
  ToolResult Call(json args, const ToolContext& tc = {.chain_id = "chain-1"},
                  const Context& ctx = Context()) {
    return *tool_->Execute(ctx, args, tc).result;
  }
  std::string Start(const std::string& command, json extra = json::object()) {
    extra["action"] = "start";
    extra["command"] = command;
    ToolResult r = Call(extra);
    EXPECT_TRUE(r.success) << r.error;
    return r.data.value("session_id", "");
  }
  // The whole output read from the start until it contains `needle` (bounded).
  std::string ReadUntil(const std::string& id, const std::string& needle) {
    std::string out;
    Eventually([&] {
      out = Call({{"action", "read"}, {"session_id", id}, {"from_start", true},
                  {"max_output_bytes", 1 << 20}})
                .output;
      return out.find(needle) != std::string::npos;
    });
    return out;
  }
  bool Finished(const std::string& id) {
    return Call({{"action", "status"}, {"session_id", id}}).data["status"]["finished"] == true;
  }

  TempDir dir_{"terminal"};
  std::unique_ptr<TerminalSessionTool> tool_;
  std::shared_ptr<Recorder> recorder_;
};

TEST(TerminalRulesTest, DangerousCommands) {
  struct Case {
    const char* command;
    int rule;  // 0: allowed
  } cases[] = {
      {"pkill -f python3", 1}, {"TMUX kill-server", 2}, {"fuser -vk 8080/tcp", 3},
      {"kill 0", 4},           {"kill -1", 4},          {"kill -9 -1", 4},
      {"kill -TERM -- 0", 4},  {"KILL   -- -1", 4},     {"taskkill /F /IM python.exe", 5},
      {"Stop-Process -Name python", 6}, {"rm -r /srv/old", 7}, {"format C:", 8},
      {"shutdown /r", 9},      {"kill 1234", 0},        {"skill 0", 0},
      {"rm -rf /srv/old", 0},  {"format c", 0},         {"kill 01", 0},
      {"echo kill", 0},        {"pkill -f node", 0},
  };
  const char* messages[] = {
      "", "禁止按进程名批量杀死", "禁止执行 tmux", "禁止使用 fuser", "禁止使用 kill 0 / kill -1 广播信号。",
      "禁止使用 taskkill", "禁止使用 Stop-Process", "禁止递归删除", "禁止格式化磁盘分区。", "禁止通过 shutdown",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::optional<std::string> got = CheckDangerousCommand(c.command);
    if (c.rule == 0) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(got->starts_with(messages[c.rule])) << *got;
    }
  }
}

TEST(TerminalRulesTest, KeysSignalsAndEnvironment) {
  struct Key {
    const char* name;
    std::string bytes;  // "ERR" for refused
  } keys[] = {{"Ctrl+C", "\x03"}, {"ctrl_c", "\x03"}, {"page up", "\x1b[5~"}, {"ENTER", "\n"},
              {"arrow_left", "\x1b[D"}, {"eof", "\x04"}, {" F1 ", "ERR"}};
  for (const Key& k : keys) {
    Result<std::string> got = TerminalKeySequence(k.name);
    if (k.bytes == "ERR") {
      EXPECT_EQ(got.error().message(), "unsupported terminal key: F1");
    } else {
      EXPECT_EQ(*got, k.bytes) << k.name;
    }
  }
  EXPECT_EQ(TerminalSignal("").value().second, "interrupt");
  EXPECT_EQ(TerminalSignal("SIGTERM").value(), (std::pair<int, std::string>(SIGTERM, "term")));
  EXPECT_EQ(TerminalSignal("Ctrl_C").value().first, SIGINT);
  EXPECT_EQ(TerminalSignal(" sigint ").error().message(), "unsupported signal: sigint");

  const std::vector<std::string> base = {"A=1", "TERM=dumb"};
  EXPECT_EQ(EnsureTerminalEnv(base, ""), base);
  EXPECT_EQ(EnsureTerminalEnv(base, "vt100"), (std::vector<std::string>{"A=1", "TERM=vt100"}));
  EXPECT_EQ(EnsureTerminalEnv({"A=1"}, ""), (std::vector<std::string>{"A=1", "TERM=xterm-256color"}));
  EXPECT_EQ(EnsureTerminalEnv({"A=1"}, "screen"), (std::vector<std::string>{"A=1", "TERM=screen"}));

  const TerminalSessionConfig n = NormalizeTerminalSessionConfig({});
  EXPECT_EQ(n.preview_chars, 2000);
  EXPECT_EQ(n.max_output_bytes, 65536);
  EXPECT_EQ(n.session_ttl, 30min);
  EXPECT_EQ(n.default_timeout, 120s);
  EXPECT_EQ(n.quick_wait, 10s);
  EXPECT_TRUE(n.save_dir.ends_with("/.mavrel/terminal_output")) << n.save_dir;
}

TEST(TerminalOutputTest, SpillKeepsMemoryBoundedAndBytesExact) {
  auto buf = std::make_shared<OutputBuffer>(1 << 16);
  std::string all;
  for (int i = 0; i < 64; ++i) {
    const std::string piece(4096, static_cast<char>('a' + i % 26));
    buf->Append(piece);
    all += piece;
    EXPECT_LE(buf->MemoryBytes(), size_t{1} << 16);
  }
  EXPECT_TRUE(buf->Spilled());
  EXPECT_EQ(buf->MemoryBytes(), 0u);
  EXPECT_EQ(buf->Size(), all.size());
  EXPECT_EQ(buf->Read(70000, 5000), all.substr(70000, 5000));
  OutputView v = OutputView::Of(buf);
  v.Append(OutputView::Literal("éx"));
  all += "éx";
  EXPECT_EQ(v.ReadAll(), all);
  EXPECT_EQ(v.RuneCount(), static_cast<int64_t>(utf8::RuneCount(all)));
  EXPECT_EQ(v.Slice(262140, 6).ReadAll(), all.substr(262140, 6));
  EXPECT_EQ(v.HeadTail(300, 0.7), TruncateHeadTail(all, 300, 0.7));
  EXPECT_EQ(v.Prefix(262145), all.substr(0, 262144)) << "never inside a character";
}

TEST_F(TerminalTest, DispatchAndRunResults) {
  EXPECT_EQ(Call({{"action", " run"}}).error, "unknown action:  run");
  EXPECT_EQ(Call({{"action", "RUN"}}).error, "command is required for start");
  EXPECT_EQ(Call({{"command", "rm -r /srv/old"}}).error,
            "禁止递归删除系统根目录、用户目录或 Windows 关键目录。");
  EXPECT_EQ(Call({{"action", "read"}, {"session_id", "term-x"}}).error, "session not found: term-x");

  ToolResult ok = Call({{"command", "printf 'hi\\n'; echo warn >&2"}});
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.output, "hi\n");
  EXPECT_EQ(ok.error, "warn");
  EXPECT_EQ(ok.data["exit_code"], 0);
  EXPECT_TRUE(ok.data["session_id"].get<std::string>().starts_with("term-"));
  EXPECT_EQ(ok.data["session_id"].get<std::string>().size(), 13u);

  ToolResult three = Call({{"command", "exit 3"}});
  EXPECT_FALSE(three.success);
  EXPECT_EQ(three.error, "exit status 3");
  EXPECT_EQ(three.data["exit_code"], 3);
  ToolResult killed = Call({{"command", "kill -9 $$"}});
  EXPECT_EQ(killed.error, "signal: killed");
  EXPECT_EQ(killed.data["exit_code"], -1);
  ToolResult only_err = Call({{"command", "echo oops >&2; exit 1"}});
  EXPECT_EQ(only_err.output, "[stderr]\noops\n");
  EXPECT_EQ(only_err.error, "oops");
  EXPECT_FALSE(Call({{"command", "true"}, {"working_directory", dir_.path() + "/none"}}).success);
  // A foreground run that completed sends no notice.
  EXPECT_TRUE(recorder_->infos.empty());
}

TEST_F(TerminalTest, AutoBackgroundAndCompletionNotice) {
  ToolResult r = Call({{"command", "echo early; read x; echo got $x; exit 4"}});
  ASSERT_TRUE(r.success) << r.error;
  const std::string id = r.data["session_id"];
  EXPECT_TRUE(r.output.starts_with("session " + id + " still running (auto-backgrounded)"));
  EXPECT_EQ(r.data["background"], true);
  // A session id, no notice yet; input lets the command finish.
  ToolResult w = Call({{"action", "write"}, {"session_id", id}, {"input", "go"}});
  EXPECT_EQ(w.data["bytes"], 3);
  ASSERT_TRUE(recorder_->WaitFor(1));
  const CommandCompleteInfo info = recorder_->infos[0];
  EXPECT_EQ(info.chain_id, "chain-1");
  EXPECT_EQ(info.session_id, id);
  EXPECT_EQ(info.exit_code, 4);
  EXPECT_EQ(info.output_summary, "early\ngot go\n");
  EXPECT_EQ(Call({{"action", "write"}, {"session_id", id}, {"input", "x"}}).error,
            "session is not running or stdin is closed");

  // A background start of a command that ends at once still reports.
  const std::string quick = Start("echo fast");
  ASSERT_TRUE(recorder_->WaitFor(2));
  EXPECT_EQ(recorder_->infos[1].session_id, quick);
}

TEST_F(TerminalTest, ReadsWithCursors) {
  const std::string id = Start("printf abcdefghij");
  ASSERT_TRUE(Eventually([&] { return Finished(id); }));
  struct Step {
    json args;
    std::string out;
    int64_t cursor;
    bool has_more;
  } steps[] = {
      {{{"max_output_bytes", 4}}, "abcd", 4, true},
      {json::object(), "efghij", 10, false},
      {json::object(), "", 10, false},
      {{{"from_start", true}}, "abcdefghij", 10, false},
      {{{"cursor", -5}, {"max_output_bytes", 3}}, "abc", 3, true},
      {{{"cursor", "7"}}, "abcdefghij", 10, false},  // a text cursor counts as 0
      {{{"cursor", 99}}, "", 99, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args.dump());
    json args = s.args;
    args["action"] = "read";
    args["session_id"] = id;
    ToolResult r = Call(args);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.output, s.out);
    EXPECT_EQ(r.data["cursor"], s.cursor);
    EXPECT_EQ(r.data["has_more"], s.has_more);
    EXPECT_EQ(r.data["available_end"], 10);
    EXPECT_EQ(r.data["finished"], true);
  }
}

TEST_F(TerminalTest, LongOutputIsSavedAndPreviewed) {
  tool_->UpdateConfig(Config(30));
  ToolResult r = Call({{"command", "i=0; while [ $i -lt 50 ]; do printf '%0100d' $i; i=$((i+1)); done"}});
  ASSERT_TRUE(r.success) << r.error;
  const std::string id = r.data["session_id"];
  const std::string path = r.data["file_path"];
  EXPECT_EQ(r.data["output_saved"], true);
  EXPECT_EQ(r.data["total_chars"], 5000);
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("s" + id + "_"));
  EXPECT_TRUE(r.output.starts_with("输出过长（共 5000 字符），完整内容已保存到文件: " + path + "\n"));
  EXPECT_LE(utf8::RuneCount(r.output), 2000u);
  EXPECT_NE(r.output.find("……[中间省略"), std::string::npos);
  const std::string saved = ReadFileBytes(Context(), path, kFileEditMaxBytes)->bytes;
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(dir_.path() + "/saved").permissions(),
            std::filesystem::perms::owner_all);
  ASSERT_EQ(saved.size(), 5000u);
  EXPECT_EQ(saved.substr(0, 100), std::string(100, '0'));
  // A read of the whole output saves and previews the same way.
  ToolResult read = Call({{"action", "read"}, {"session_id", id}, {"max_output_bytes", 0}});
  EXPECT_EQ(read.data["output_saved"], true);
  EXPECT_EQ(read.data["cursor"], 5000);
  // Without a save a byte cap cuts the preview.
  ToolResult capped = Call({{"command", "printf 0123456789"}, {"max_output_bytes", 4}});
  EXPECT_EQ(capped.output, "0123...(truncated)");
}

TEST_F(TerminalTest, ListStatusStopAndExpiry) {
  ToolResult empty = Call({{"action", "list"}});
  EXPECT_EQ(empty.output, "No sessions.");
  EXPECT_TRUE(empty.data["sessions"].is_null());

  const std::string running = Start("sleep 600");
  const std::string done = Start("true");
  ASSERT_TRUE(Eventually([&] { return Finished(done); }));
  ToolResult status = Call({{"action", "status"}, {"session_id", running}});
  EXPECT_EQ(status.output, running + ": running return_code=0 cmd=sleep 600");
  EXPECT_EQ(status.data["status"]["pty_fallback"], false);
  ToolResult all = Call({{"action", "list"}});
  EXPECT_EQ(all.data["count"], 2);
  EXPECT_NE(all.output.find("- " + running + " [running] sleep 600"), std::string::npos);
  EXPECT_NE(all.output.find("- " + done + " [exited] true"), std::string::npos);
  ToolResult live = Call({{"action", "list"}, {"include_exited", false}});
  EXPECT_EQ(live.output, "- " + running + " [running] sleep 600");

  // Expiry removes finished sessions only.
  tool_->UpdateConfig({.save_dir = dir_.path(), .session_ttl = 100ms, .quick_wait = 200ms});
  const std::string short_lived = Start("true");
  EXPECT_TRUE(Eventually([&] {
    return Call({{"action", "list"}}).output.find(short_lived) == std::string::npos;
  }));
  std::this_thread::sleep_for(150ms);
  ToolResult after = Call({{"action", "list"}});
  EXPECT_NE(after.output.find(running), std::string::npos);

  EXPECT_EQ(Call({{"action", "stop"}, {"session_id", running}, {"force", false}}).output,
            "killed session " + running);
  EXPECT_EQ(Call({{"action", "kill"}, {"session_id", running}}).error,
            "session not found: " + running);
  EXPECT_EQ(Call({{"action", "list"}, {"include_exited", false}}).output, "No sessions.");
  // The stopped session's notice follows with -1.
  ASSERT_TRUE(recorder_->WaitFor(3));
  bool seen = false;
  for (const CommandCompleteInfo& i : recorder_->infos) seen |= i.session_id == running && i.exit_code == -1;
  EXPECT_TRUE(seen);
}

TEST_F(TerminalTest, SessionsNeverSeeTheAdminSecrets) {
  tool_->UpdateConfig(Config(60));  // each run completes in the foreground, on a busy host too
  const char* secrets[] = {"API_AUTH_TOKEN", "DATABASE_URL", "MILVUS_URI", "REDIS_URL"};
  for (const char* name : secrets) ::setenv(name, "secret-value", 1);
  ::setenv("TERM", "dumb", 1);
  // Only the names of interest are printed: a whole `env` can outgrow the preview on a host
  // with a large environment, and the lines looked for would fall into the cut.
  const std::string env =
      "env | grep -E '^(TERM|API_AUTH_TOKEN|DATABASE_URL|MILVUS_URI|REDIS_URL)='";
  ToolResult pipe = Call({{"command", env}});
  ASSERT_TRUE(pipe.success);
  ToolResult pty = Call({{"command", env}, {"pty", true}});
  ASSERT_TRUE(pty.success);
  ToolResult pty_term = Call({{"command", env}, {"pty", true}, {"term", " vt100 "}});
  for (const char* name : secrets) {
    // The base layer's scrubbed environment is the sessions' environment; every name it drops
    // stays out of both kinds of session.
    if (!ScrubEnvironment({std::string(name) + "=x"}).empty()) continue;
    EXPECT_EQ(pipe.output.find(name), std::string::npos) << name;
    EXPECT_EQ(pty.output.find(name), std::string::npos) << name;
  }
  for (const char* name : {"API_AUTH_TOKEN", "DATABASE_URL", "MILVUS_URI"}) {
    EXPECT_EQ(pipe.output.find(name), std::string::npos) << name;
    EXPECT_EQ(pty.output.find(name), std::string::npos) << name;
  }
  EXPECT_NE(pipe.output.find("TERM=dumb\n"), std::string::npos);
  EXPECT_NE(pty.output.find("TERM=dumb\r\n"), std::string::npos);
  EXPECT_NE(pty_term.output.find("TERM=vt100\r\n"), std::string::npos);
  ::unsetenv("TERM");
  EXPECT_NE(Call({{"command", env}, {"pty", true}}).output.find("TERM=xterm-256color"),
            std::string::npos);
  for (const char* name : secrets) ::unsetenv(name);
}

TEST_F(TerminalTest, PythonReplInAPseudoTerminal) {
  ToolResult started = Call({{"action", "start"}, {"command", "python3 -q"}, {"pty", true}});
  ASSERT_TRUE(started.success) << started.error;
  const std::string id = started.data["session_id"];
  EXPECT_EQ(started.data["rows"], 24);
  EXPECT_EQ(started.data["term"], "xterm-256color");
  ReadUntil(id, ">>> ");
  Call({{"action", "input"}, {"session_id", id}, {"input", "6*7"}});
  EXPECT_NE(ReadUntil(id, "42").find("42"), std::string::npos);
  ToolResult key = Call({{"action", "send"}, {"session_id", id}, {"input", "x = 5"}, {"key", "Enter"}});
  EXPECT_EQ(key.data["key"], "enter");
  EXPECT_EQ(key.data["bytes"], 6);
  Call({{"action", "write"}, {"session_id", id}, {"input", "print(x * 3)"}});
  EXPECT_NE(ReadUntil(id, "15").find("15"), std::string::npos);
  // The line editor reads ahead while it takes a line in: a byte that follows the accepted
  // newline in the same burst can stay in its own buffer while the REPL waits on the terminal
  // for more, so the blank line that runs the loop goes once the continuation prompt is shown.
  Call({{"action", "write"}, {"session_id", id}, {"input", "while True: pass"}});
  ReadUntil(id, "... ");
  Call({{"action", "write"}, {"session_id", id}, {"input", ""}});
  ToolResult intr = Call({{"action", "signal"}, {"session_id", id}, {"signal", "ctrl_c"}});
  EXPECT_EQ(intr.output, "interrupt sent");
  // Between two prompts the terminal is back in line mode, where an end-of-input byte is taken
  // by the terminal itself and never reaches the editor: it goes once the next prompt shows.
  EXPECT_NE(ReadUntil(id, "KeyboardInterrupt\r\n>>> ").find("KeyboardInterrupt"),
            std::string::npos);
  Call({{"action", "write"}, {"session_id", id}, {"key", "ctrl_d"}});
  ASSERT_TRUE(Eventually([&] { return Finished(id); }));
  EXPECT_EQ(Call({{"action", "signal"}, {"session_id", id}}).error, "session is not running");
  EXPECT_EQ(Call({{"action", "resize"}, {"session_id", id}, {"rows", 5}, {"cols", 5}}).error,
            "resize requires a running PTY session");
}

TEST_F(TerminalTest, ResizeAndSignals) {
  const std::string sh = Start("sh", {{"pty", true}});
  Call({{"action", "input"}, {"session_id", sh}, {"input", "stty size"}});
  EXPECT_NE(ReadUntil(sh, "24 80").find("24 80"), std::string::npos);
  ToolResult r = Call({{"action", "resize"}, {"session_id", sh}, {"rows", 5000}, {"cols", 100.7}});
  EXPECT_EQ(r.output, "resized session " + sh + " to 100x1000");
  Call({{"action", "input"}, {"session_id", sh}, {"input", "stty size"}});
  EXPECT_NE(ReadUntil(sh, "1000 100").find("1000 100"), std::string::npos);
  EXPECT_EQ(Call({{"action", "resize"}, {"session_id", sh}, {"cols", 10}}).error,
            "rows and cols are required for resize");

  // A pipe shell that traps TERM sees the signal through its group.
  const std::string trap = Start("trap 'echo caught; exit 0' TERM; echo ready; while :; do sleep 0.05; done");
  ReadUntil(trap, "ready");
  EXPECT_EQ(Call({{"action", "resize"}, {"session_id", trap}, {"rows", 5}, {"cols", 5}}).error,
            "resize requires a running PTY session");
  EXPECT_EQ(Call({{"action", "signal"}, {"session_id", trap}, {"signal", "SIGTERM"}}).output,
            "signal sent: term");
  EXPECT_NE(ReadUntil(trap, "caught").find("caught"), std::string::npos);
  EXPECT_EQ(Call({{"action", "signal"}, {"session_id", trap}, {"signal", "sigint"}}).error,
            "unsupported signal: sigint");
  EXPECT_EQ(Call({{"action", "write"}, {"session_id", trap}, {"key", "F1"}}).error,
            "unsupported terminal key: F1");
  Call({{"action", "stop"}, {"session_id", sh}});
}

TEST_F(TerminalTest, StoppingLeavesNoDescendant) {
  const std::string pipe = Start("sleep 6007 | cat");
  ASSERT_TRUE(Eventually([] { return !ProcessesWithArgv({"sleep", "6007"}).empty(); }));
  Call({{"action", "stop"}, {"session_id", pipe}});
  EXPECT_TRUE(Eventually([] { return ProcessesWithArgv({"sleep", "6007"}).empty(); }));

  const std::string sh = Start("sh -i", {{"pty", true}});
  Call({{"action", "input"}, {"session_id", sh}, {"input", "sleep 6008 &"}});
  ASSERT_TRUE(Eventually([] { return !ProcessesWithArgv({"sleep", "6008"}).empty(); }));
  Call({{"action", "stop"}, {"session_id", sh}});
  EXPECT_TRUE(Eventually([] { return ProcessesWithArgv({"sleep", "6008"}).empty(); }));

  // A cancelled foreground wait ends the whole session too.
  auto [ctx, cancel] = WithCancel(Context::Background());
  tool_->UpdateConfig(Config(60));
  std::thread canceller([&, c = cancel] {
    Eventually([] { return !ProcessesWithArgv({"sleep", "6009"}).empty(); });
    c();
  });
  ToolResult r = Call({{"command", "sleep 6009 | cat"}}, {}, ctx);
  canceller.join();
  EXPECT_EQ(r.error, "cancelled");
  EXPECT_TRUE(Eventually([] { return ProcessesWithArgv({"sleep", "6009"}).empty(); }));

  // Shutdown kills what still runs and joins every thread.
  Start("sleep 6010");
  ASSERT_TRUE(Eventually([] { return !ProcessesWithArgv({"sleep", "6010"}).empty(); }));
  tool_->Shutdown();
  EXPECT_TRUE(Eventually([] { return ProcessesWithArgv({"sleep", "6010"}).empty(); }));
  EXPECT_EQ(Call({{"command", "true"}}).error, "terminal tool is shut down");
}

TEST_F(TerminalTest, FloodingChildThatNeverReadsDoesNotFreezeTheSession) {
  for (bool pty : {false, true}) {
    SCOPED_TRACE(pty ? "pty" : "pipe");
    const std::string id =
        Start("head -c 20000000 /dev/zero | tr '\\0' x; sleep 600", {{"pty", pty}});
    auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
    std::thread writer([&, c = ctx] {
      ToolResult w = *tool_->Execute(c, {{"action", "write"}, {"session_id", id},
                                         {"input", std::string(1 << 20, 'y')}},
                                     {}).result;
      // A pipe that is never read fills up and the write gives up with its context; a
      // terminal may swallow input instead. Either way the call returns.
      if (!pty) {
        EXPECT_FALSE(w.success);
      }
    });
    // While the write is stuck, the session answers.
    EXPECT_TRUE(Call({{"action", "status"}, {"session_id", id}}).success);
    EXPECT_TRUE(Call({{"action", "list"}}).success);
    writer.join();
    EXPECT_TRUE(Eventually([&] {
      return Call({{"action", "status"}, {"session_id", id}}).data["status"]["available_end"] >=
             20000000;
    }));
    EXPECT_EQ(Call({{"action", "stop"}, {"session_id", id}}).output, "killed session " + id);
  }
}

// A runaway command keeps only the newest output: the saved file says how much went before it,
// then holds the kept bytes exactly.
TEST_F(TerminalTest, HugeOutputKeepsTheNewestByteExact) {
  tool_->UpdateConfig(Config(600));
  const uint64_t total = uint64_t{256} << 20;
  ToolResult r = Call({{"command", "yes abcdefghi | head -c 268435456"}});
  ASSERT_TRUE(r.success) << r.error;
  const std::string path = r.data["file_path"];
  const std::string note = DroppedOutputNote(total - kTerminalKeepCap, kTerminalKeepCap);
  EXPECT_EQ(r.data["total_chars"], utf8::RuneCount(note) + kTerminalKeepCap);
  std::ifstream in(path, std::ios::binary);
  std::string head(note.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, note);
  const std::string period = "abcdefghi\n";
  std::string buf(1 << 20, '\0');
  uint64_t pos = total - kTerminalKeepCap;
  bool same = true;
  while (in && same) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    for (std::streamsize i = 0; i < in.gcount(); ++i, ++pos) {
      if (buf[static_cast<size_t>(i)] != period[pos % period.size()]) {
        same = false;
        break;
      }
    }
  }
  EXPECT_TRUE(same) << "differs at " << pos;
  EXPECT_EQ(pos, total);
  EXPECT_LE(utf8::RuneCount(r.output), 2000u);
}

// Past the keep cap the oldest segments go; what is kept reads back exactly, and views say
// how much went.
TEST(TerminalOutputTest, KeepsTheNewestWithinTheCaps) {
  constexpr size_t kCap = 1 << 12;
  auto buf = std::make_shared<OutputBuffer>(kCap, 4 * kCap);
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string piece = fmt::format("{:04d}", i) + std::string(996, static_cast<char>('a' + i % 26));
    buf->Append(piece);
    all += piece;
    EXPECT_LE(buf->MemoryBytes(), kCap);
    EXPECT_LE(buf->FileBytes(), 4 * kCap);
  }
  EXPECT_EQ(buf->Size(), all.size());
  const uint64_t dropped = buf->Dropped();
  ASSERT_GT(dropped, 0u);
  EXPECT_EQ(dropped % kCap, 0u) << "whole segments go";
  EXPECT_EQ(buf->Read(0, 10), "") << "a dropped range reads as nothing";
  EXPECT_EQ(buf->Read(dropped, all.size()), all.substr(dropped));
  const OutputView v = OutputView::Of(buf);
  EXPECT_EQ(v.ReadAll(), DroppedOutputNote(dropped, all.size() - dropped) + all.substr(dropped));
}

// Views count stream offsets, dropped bytes included, and read the same bytes however much is
// dropped after they were made; their text shows each gap as the line that says how much went.
TEST(TerminalOutputTest, ViewsKeepTheirBytesAndCountDroppedOnes) {
  constexpr size_t kCap = 1 << 12;
  auto buf = std::make_shared<OutputBuffer>(kCap, 4 * kCap);
  std::string all;
  auto append = [&](int n) {
    for (int i = 0; i < n; ++i) {
      std::string piece = fmt::format("{:06d}", all.size() / 1000) + std::string(994, 'a' + i % 26);
      buf->Append(piece);
      all += piece;
    }
  };
  append(30);
  const OutputView early = OutputView::Of(buf);
  const uint64_t dropped = buf->Dropped();
  ASSERT_GT(dropped, 0u);
  EXPECT_EQ(early.Size(), all.size());
  EXPECT_EQ(early.GapBytes(), dropped);
  const std::string early_text = early.ReadAll();
  EXPECT_EQ(early_text, DroppedOutputNote(dropped, all.size() - dropped) + all.substr(dropped));
  const size_t before = all.size();
  // A runaway writer drops every segment the view covers; the view still reads them.
  append(60);
  ASSERT_GT(buf->Dropped(), before);
  EXPECT_EQ(early.ReadAll(), early_text);
  EXPECT_EQ(early.RuneCount(), static_cast<int64_t>(utf8::RuneCount(early_text)));

  const OutputView now = OutputView::Of(buf);
  const uint64_t gone = buf->Dropped();
  // From an offset inside the gap: the rest of the gap, then the kept bytes, to the cap.
  const OutputView part = now.Slice(100, UINT64_MAX).SliceKept(10);
  EXPECT_EQ(part.GapBytes(), gone - 100);
  EXPECT_EQ(part.Size(), gone - 100 + 10);
  EXPECT_EQ(part.Rendered().ReadAll(),
            DroppedOutputNote(gone - 100, all.size() - gone) + all.substr(gone, 10));
  // From a kept offset the same slice is plain bytes.
  const OutputView kept = now.Slice(gone + 5, UINT64_MAX).SliceKept(7);
  EXPECT_EQ(kept.GapBytes(), 0u);
  EXPECT_EQ(kept.ReadAll(), all.substr(gone + 5, 7));
  // A gap after the kept bytes is left for the next read.
  OutputView two = now.Slice(gone, 3);
  two.Append(OutputView::Of(std::make_shared<OutputBuffer>(kCap, 4 * kCap)));
  two.Append(now);
  EXPECT_EQ(two.SliceKept(3).Size(), 3u);
}

// When the disk refuses the spill (here a file-size limit, as on a full disk) the newest bytes
// stay in memory within twice the memory cap, and nothing throws.
TEST(TerminalOutputTest, RefusedSpillKeepsMemoryBounded) {
  constexpr size_t kCap = 1 << 14;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = kCap / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  OutputBuffer buf(kCap, 64 * kCap);
  std::string all;
  for (int i = 0; i < 400; ++i) {
    const std::string piece(1000, static_cast<char>('a' + i % 26));
    buf.Append(piece);
    all += piece;
    EXPECT_LE(buf.MemoryBytes(), 2 * kCap);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(buf.Size(), all.size());
  EXPECT_EQ(buf.FileBytes(), 0u);
  const uint64_t dropped = buf.Dropped();
  ASSERT_GT(dropped, 0u);
  EXPECT_EQ(buf.Read(dropped, all.size()), all.substr(dropped));
}

// The descriptors the runtime holds now.
size_t OpenDescriptors() {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (struct dirent* e = dir ? ::readdir(dir) : nullptr) n += e->d_name[0] != '.';
  if (dir) ::closedir(dir);
  return n;
}

// A finished command holds no descriptor, however many stay readable; an expired session goes
// (and with it the spill files of its output) without a further call of the tool.
TEST_F(TerminalTest, FinishedSessionsHoldNoDescriptors) {
  tool_->UpdateConfig(Config(60));
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 300; ++i) {
    ToolResult r = Call({{"command", "echo " + std::to_string(i)}});
    ASSERT_TRUE(r.success) << i << ": " << r.error;
    ASSERT_EQ(r.output, std::to_string(i) + "\n");
  }
  EXPECT_LE(OpenDescriptors(), before + 3);
  EXPECT_EQ(Call({{"action", "list"}}).data["count"], 300) << "all still readable";

  TerminalSessionConfig cfg = Config(0.2);
  cfg.session_ttl = 1s;
  tool_->UpdateConfig(cfg);
  const size_t kept = OpenDescriptors();
  // More than the in-memory cap: the output goes to spill files.
  const std::string id = Start("head -c 20000000 /dev/zero; sleep 0.5");
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors() > kept + 3; })) << "no spill";
  ASSERT_TRUE(recorder_->WaitFor(1));
  EXPECT_EQ(recorder_->infos[0].session_id, id);
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= kept; }))
      << OpenDescriptors() << " > " << kept;
}

// The time to live ends finished sessions only: a command that runs past it goes on, ends
// normally, is reported with its output, and can still be read afterwards.
TEST_F(TerminalTest, RunningSessionOutlivesItsTimeToLive) {
  TerminalSessionConfig cfg = Config(0.2);
  cfg.session_ttl = 2s;
  tool_->UpdateConfig(cfg);
  ToolResult r = Call({{"command", "echo begun; sleep 6; echo done"}});
  ASSERT_TRUE(r.success) << r.error;
  ASSERT_EQ(r.data["background"], true);
  const std::string id = r.data["session_id"];
  ASSERT_TRUE(recorder_->WaitFor(1));
  const CommandCompleteInfo info = recorder_->infos[0];
  EXPECT_EQ(info.session_id, id);
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_EQ(info.output_summary, "begun\ndone\n");
  EXPECT_GE(info.duration, 6s);
  ToolResult status = Call({{"action", "status"}, {"session_id", id}});
  ASSERT_TRUE(status.success) << status.error;
  EXPECT_EQ(status.data["status"]["return_code"], 0);
  EXPECT_EQ(Call({{"action", "read"}, {"session_id", id}}).output, "begun\ndone\n");
}

// More than the keep cap of output: incremental reads go on from where they were, return the
// new output only, and a read that starts in dropped bytes says how many went.
TEST_F(TerminalTest, ReadsKeepTheirPlaceWhileOutputIsDropped) {
  constexpr uint64_t kA = 70000000, kB = 20000000;
  const std::string id = Start(fmt::format(
      "head -c {} /dev/zero | tr '\\0' a; printf '\\nMARK1\\n'; read x; printf 'B-START\\n'; "
      "head -c {} /dev/zero | tr '\\0' b; printf '\\nEND\\n'; read y",
      kA, kB));
  const uint64_t first_end = kA + 7;
  auto available = [&] {
    return Call({{"action", "status"}, {"session_id", id}})
        .data["status"]["available_end"]
        .get<uint64_t>();
  };
  ASSERT_TRUE(Eventually([&] { return available() == first_end; })) << available();
  auto read = [&](json args) {
    args["action"] = "read";
    args["session_id"] = id;
    ToolResult r = Call(args);
    EXPECT_TRUE(r.success) << r.error;
    return r;
  };
  // From the start: the bytes dropped so far are counted, then the oldest kept ones follow.
  ToolResult r = read({{"max_output_bytes", 100}});
  const uint64_t dropped = r.data.value("dropped_bytes", uint64_t{0});
  ASSERT_GE(dropped, kA - kTerminalKeepCap);
  EXPECT_EQ(r.output, DroppedOutputNote(dropped, first_end - dropped) + std::string(100, 'a'));
  EXPECT_EQ(r.data["cursor"], dropped + 100);
  EXPECT_EQ(r.data["available_end"], first_end);
  const uint64_t old_cursor = dropped + 100;
  EXPECT_EQ(read({{"cursor", first_end - 7}}).output, "\nMARK1\n");
  EXPECT_EQ(read(json::object()).output, "");

  ASSERT_TRUE(Call({{"action", "write"}, {"session_id", id}, {"input", "go"}}).success);
  const uint64_t second_end = first_end + 8 + kB + 5;
  ASSERT_TRUE(Eventually([&] { return available() == second_end; })) << available();
  // Two reads in a row: the new output only, although more was dropped meanwhile.
  r = read({{"max_output_bytes", 8}});
  EXPECT_EQ(r.output, "B-START\n");
  EXPECT_FALSE(r.data.contains("dropped_bytes"));
  EXPECT_EQ(r.data["cursor"], first_end + 8);
  r = read({{"max_output_bytes", 5}});
  EXPECT_EQ(r.output, "bbbbb");
  EXPECT_EQ(r.data["cursor"], first_end + 13);
  EXPECT_EQ(r.data["has_more"], true);
  // The old place is gone now: the read says how many of its bytes went.
  r = read({{"cursor", old_cursor}, {"max_output_bytes", 10}});
  const uint64_t gone = r.data.value("dropped_bytes", uint64_t{0});
  ASSERT_GT(gone, 0u);
  const uint64_t kept_from = old_cursor + gone;
  EXPECT_EQ(r.output, DroppedOutputNote(gone, second_end - kept_from) + std::string(10, 'a'));
  EXPECT_EQ(r.data["cursor"], kept_from + 10);
  Call({{"action", "stop"}, {"session_id", id}});
}

// The pid of the shell `id` printed first.
pid_t ShellPid(const std::string& out) {
  return static_cast<pid_t>(std::atol(out.c_str()));
}

// Stop and shutdown signal only processes still the session's. After the end the shell's pid
// may belong to someone else: here it is handed to a new group leader on purpose (needs root).
TEST_F(TerminalTest, StopAfterTheEndSignalsNoReusedPid) {
  const std::string id = Start("echo $$");
  ASSERT_TRUE(Eventually([&] { return Finished(id); }));
  const pid_t old_pid = ShellPid(ReadUntil(id, "\n"));
  ASSERT_GT(old_pid, 1);
  const pid_t decoy = process_testing::ForkDecoyOn(old_pid);
  if (decoy < 0) GTEST_SKIP() << "cannot choose the next pid";
  EXPECT_TRUE(Call({{"action", "stop"}, {"session_id", id}}).success);
  tool_->Shutdown();
  EXPECT_EQ(process_testing::DecoyEnd(decoy), SIGTERM);
  if (decoy != old_pid) GTEST_SKIP() << "the pid went elsewhere";
}

// The shell has ended but a descendant in a session of its own still writes to the output, so
// the session runs on. The shell's pid stays the session's: a decoy cannot take it and stop
// leaves the decoy alone, while the descendant, found through the output it holds, goes.
TEST_F(TerminalTest, StopWhileADescendantHoldsTheOutputSparesADecoy) {
  const std::string id = Start("echo $$; setsid sleep 6015 & exit 0");
  const pid_t shell = ShellPid(ReadUntil(id, "\n"));
  ASSERT_GT(shell, 1);
  ASSERT_TRUE(Eventually([&] { return !ProcessesWithArgv({"sleep", "6015"}).empty(); }));
  ASSERT_TRUE(Eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(shell) + "/stat");
    std::string line;
    std::getline(stat, line);
    return !stat || line.find(") Z ") != std::string::npos;
  })) << "the shell did not end";
  EXPECT_FALSE(Finished(id));
  const pid_t decoy = process_testing::ForkDecoyOn(shell);
  if (decoy < 0) GTEST_SKIP() << "cannot choose the next pid";
  EXPECT_NE(decoy, shell) << "the ended shell's pid was given out again";
  EXPECT_EQ(Call({{"action", "stop"}, {"session_id", id}}).output, "killed session " + id);
  EXPECT_TRUE(Eventually([] { return ProcessesWithArgv({"sleep", "6015"}).empty(); }));
  EXPECT_EQ(process_testing::DecoyEnd(decoy), SIGTERM);
  ASSERT_TRUE(recorder_->WaitFor(1)) << "the session never finished";
  EXPECT_EQ(recorder_->infos[0].exit_code, 0) << "the shell's own exit";
}

}  // namespace
}  // namespace mavrel::tools
