#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/http_server.h"
#include "src/hook/dispatcher.h"
#include "src/hook/executors_internal.h"
#include "src/base/temp_dir.h"

namespace mavrel::hook {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

HookSpec CommandSpec(std::string command) {
  HookSpec s;
  s.id = "cmd";
  s.event_pattern = "*";
  s.handler.type = kHandlerCommand;
  s.handler.config = {{"command", std::move(command)}};
  s.timeout = std::chrono::seconds(20);
  s.on_error = Action::kAbort;
  s.on_timeout = Action::kDefer;
  return s;
}

Event ToolEvent() {
  return Event{.name = "tool.pre_execute",
               .phase = Phase::kBefore,
               .payload = {{"tool_name", "shell"}, {"args", {{"command", "ls"}}}},
               .chain_id = "chain-1",
               .time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
}

TEST(SubstituteVars, Table) {
  Event e = ToolEvent();
  e.payload["n"] = 5;
  e.payload["f"] = 2.5;
  e.payload["b"] = true;
  e.payload["q"] = "it's; $HOME `x`";
  e.payload["nested"] = "${PAYLOAD:n}";
  struct Case {
    const char* in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"echo ${EVENT} ${CHAIN_ID}", "echo 'tool.pre_execute' 'chain-1'"},
      {"x ${PAYLOAD:args.command}", "x 'ls'"},
      {"x ${PAYLOAD:args.command.deeper}", "x 'ls'"},
      {"x ${PAYLOAD:args.missing}", "x ''"},
      {"x ${PAYLOAD:n} ${PAYLOAD:f} ${PAYLOAD:b}", "x '5' '2.5' 'true'"},
      {"x ${PAYLOAD:q}", "x 'it'\\''s; $HOME `x`'"},
      {"x ${PAYLOAD:nested}", "x '${PAYLOAD:n}'"},
      {"x ${PAYLOAD:args}", "x '{\"command\":\"ls\"}'"},
      {"x ${PAYLOAD:path to ${EVENT}", "x ''"},  // the path runs to the next "}"
      {"x ${EVENT} ${PAYLOAD:open", "x 'tool.pre_execute' ${PAYLOAD:open"},
      {"${EVENT", "${EVENT"},
      {"plain $HOME", "plain $HOME"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::SubstituteVars(c.in, e), c.want) << c.in;
  Event no_chain;
  EXPECT_EQ(internal::SubstituteVars("${CHAIN_ID}", no_chain), "''");
}

TEST(LookupPayload, Walk) {
  json payload = {{"args", {{"command", "ls"}}}, {"n", nullptr}};
  EXPECT_EQ(internal::LookupPayload(payload, "args.command"), json("ls"));
  EXPECT_EQ(internal::LookupPayload(payload, "args.command.x"), json("ls"));
  EXPECT_EQ(internal::LookupPayload(payload, "args.missing"), json(""));
  EXPECT_EQ(internal::LookupPayload(payload, "args"), payload["args"]);
  EXPECT_EQ(internal::LookupPayload(payload, ""), json(""));
  EXPECT_EQ(internal::LookupPayload(nullptr, "a"), json(""));
}

TEST(ExecutorHelpers, TruncateAndHeaderNames) {
  EXPECT_EQ(internal::Truncate("abc", 3), "abc");
  EXPECT_EQ(internal::Truncate("abcd", 3), "abc...");
  EXPECT_EQ(internal::CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(internal::CanonicalHeaderKey("X-CUSTOM-header"), "X-Custom-Header");
  EXPECT_EQ(internal::CanonicalHeaderKey("bad name"), "bad name");
}

TEST(CommandHook, Outcomes) {
  struct Case {
    std::string name;
    std::string command;
    Action action;
    std::string reason;
    json metadata;
  };
  const std::string long_err(1500, 'e');
  const std::vector<Case> cases = {
      {"deny json on stdout", R"(printf '{"decision":"deny","reason":"nope"}')", Action::kDeny,
       "nope", nullptr},
      {"exit 2 silent", "exit 2", Action::kDeny, "command hook denied", {{"exit_code", 2}}},
      {"exit 2 stderr", "printf '  blocked \\n' >&2; printf out; exit 2", Action::kDeny,
       "blocked", {{"exit_code", 2}}},
      {"exit 2 stdout", "printf ' only out '; exit 2", Action::kDeny, "only out",
       {{"exit_code", 2}}},
      {"exit 2 long", "printf '" + long_err + "' >&2; exit 2", Action::kDeny,
       std::string(1000, 'e') + "...", {{"exit_code", 2}}},
      {"ok output", "printf ok", Action::kAllow, "", {{"output", "ok"}}},
      {"exit 1", "printf 'o '; printf 'e' >&2; exit 1", Action::kAbort,
       "command error: exit status 1: o e", nullptr},
      {"signal", "kill -9 $$", Action::kAbort, "command error: signal: killed: ", nullptr},
      {"long failure output", "printf '" + std::string(400, 'x') + "'; exit 3", Action::kAbort,
       "command error: exit status 3: " + std::string(300, 'x') + "...", nullptr},
  };
  Dispatcher d;
  for (const Case& c : cases) {
    auto r = d.TEST_ExecuteHandler(Context::Background(), CommandSpec(c.command), ToolEvent());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->action, c.action) << c.name;
    EXPECT_EQ(r->reason, c.reason) << c.name;
    EXPECT_EQ(r->metadata, c.metadata) << c.name;
  }
}

TEST(CommandHook, LongOutputIsCutInMetadata) {
  Dispatcher d;
  auto r = d.TEST_ExecuteHandler(Context::Background(),
                                 CommandSpec("head -c 5000 /dev/zero | tr '\\0' a"), ToolEvent());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->metadata["output"], std::string(1024, 'a') + "...");
}

TEST(CommandHook, DeeplyNestedDecisionIsPlainOutput) {
  // A hook that answers almost a MiB of nested "modify": the answer is refused by the parser's
  // depth limit and treated as plain output, and the process lives on.
  TempDir dir;
  const size_t levels = ((1 << 20) - 64) / 6;
  std::string answer = R"({"decision":"modify","modify":)";
  for (size_t i = 0; i < levels; ++i) answer += R"({"a":)";
  answer += "1" + std::string(levels, '}') + "}";
  ASSERT_LT(answer.size(), kMaxCommandOutputBytes);
  std::ofstream(dir.File("answer.json")) << answer;
  Dispatcher d;
  auto r = d.TEST_ExecuteHandler(Context::Background(),
                                 CommandSpec("cat '" + dir.File("answer.json") + "'"), ToolEvent());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::kAllow);
  EXPECT_TRUE(r->modify.is_null());
  EXPECT_EQ(r->metadata["output"], answer.substr(0, 1024) + "...");
}

TEST(CommandHook, StdinWorkdirShellAndEnvironment) {
  TempDir dir;
  ::setenv("API_AUTH_TOKEN", "secret-token", 1);
  ::setenv("HOOK_TEST_VISIBLE", "visible", 1);
  HookSpec spec = CommandSpec(
      "cat > stdin.json; pwd > pwd.txt; printf '%s|%s' \"${API_AUTH_TOKEN-unset}\" "
      "\"$HOOK_TEST_VISIBLE\" > env.txt; printf '%s' ${PAYLOAD:q} > arg.txt; "
      "printf '%s' \"$BASH_VERSION\" > shell.txt");
  spec.handler.config["workdir"] = dir.path();
  spec.handler.config["shell"] = "bash";  // a bare name is looked up on the search path
  Event e = ToolEvent();
  e.payload["q"] = "a'b; echo pwned $(id) ${PAYLOAD:q}";
  Dispatcher d;
  auto r = d.TEST_ExecuteHandler(Context::Background(), spec, e);
  ::unsetenv("API_AUTH_TOKEN");
  ::unsetenv("HOOK_TEST_VISIBLE");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::kAllow) << r->reason;
  EXPECT_EQ(ReadFile(dir.File("stdin.json")), EventJSON(e));
  EXPECT_EQ(ReadFile(dir.File("pwd.txt")), fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(ReadFile(dir.File("env.txt")), "unset|visible");
  EXPECT_EQ(ReadFile(dir.File("arg.txt")), "a'b; echo pwned $(id) ${PAYLOAD:q}");
  EXPECT_FALSE(ReadFile(dir.File("shell.txt")).empty());
}

TEST(CommandHook, MissingShellIsAnError) {
  HookSpec spec = CommandSpec("true");
  spec.handler.config["shell"] = "/nonexistent/shell";
  Dispatcher d;
  auto r = d.TEST_ExecuteHandler(Context::Background(), spec, ToolEvent());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::kAbort);
  EXPECT_THAT(r->reason, StartsWith("command error: "));
  EXPECT_THAT(r->reason, HasSubstr("/nonexistent/shell"));
}

TEST(CommandHook, ShellExecutionSwitchedOff) {
  TempDir dir;
  Dispatcher d;
  d.SetConfigGetter([](const Context&, std::string_view key, const json& def) {
    return key == kDisableHookShellExecutionKey ? json(true) : def;
  });
  const std::string marker = dir.File("ran");
  auto r = d.TEST_ExecuteHandler(Context::Background(), CommandSpec("touch " + marker),
                                 ToolEvent());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::kAbort);
  EXPECT_EQ(r->reason, "hook shell execution disabled");
  EXPECT_FALSE(fs::exists(marker));
  HookSpec no_command = CommandSpec("");
  r = d.TEST_ExecuteHandler(Context::Background(), no_command, ToolEvent());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::kAllow);
  EXPECT_TRUE(r->reason.empty());
}

// True once `pid` no longer runs (gone, or a zombie waiting for its reaper).
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
                          stat[close + 2] == 'Z');
}

TEST(CommandHook, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  const std::string pidfile = dir.File("grandchild.pid");
  // The grandchild keeps standard output open, so only killing the group ends the read.
  HookSpec spec = CommandSpec("sleep 300 & echo $! > " + pidfile + "; wait");
  spec.timeout = std::chrono::seconds(1);
  Dispatcher d;
  d.Register(spec);
  Decision r = d.EmitBefore(Context::Background(), ToolEvent());
  EXPECT_EQ(r.action, Action::kDefer);
  EXPECT_EQ(r.reason, "command timeout");

  const std::string pid_text = ReadFile(pidfile);
  ASSERT_FALSE(pid_text.empty());
  const pid_t grandchild = static_cast<pid_t>(std::stol(pid_text));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ProcessGone(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "grandchild " << grandchild << " still runs";
  if (!gone) ::kill(grandchild, SIGKILL);
}

// A loopback HTTP endpoint whose answer the test sets.
class FakeReceiver {
 public:
  struct Seen {
    std::string method;
    std::string body;
    HttpHeaders headers;
  };

  explicit FakeReceiver(std::function<void(ServerRequest&, ServerResponse&)> answer)
      : answer_(std::move(answer)) {
    auto s = HttpServer::New({.host = "127.0.0.1", .port = 0},
                             [this](ServerRequest& req, ServerResponse& resp) {
                               {
                                 std::lock_guard lock(mu_);
                                 seen_.push_back({req.method, req.body, req.headers});
                               }
                               answer_(req, resp);
                             });
    EXPECT_TRUE(s);
    server_ = std::move(*s);
    EXPECT_TRUE(server_->Start());
  }
  ~FakeReceiver() { server_->Stop(std::chrono::milliseconds(0)); }
  std::string URL() const { return server_->URL() + "/hook"; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::function<void(ServerRequest&, ServerResponse&)> answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<HttpServer> server_;
};

HookSpec HTTPSpec(std::string url) {
  HookSpec s;
  s.id = "http";
  s.event_pattern = "*";
  s.handler.type = kHandlerHTTP;
  s.handler.config = {{"url", std::move(url)}};
  s.timeout = std::chrono::seconds(10);
  s.on_error = Action::kAbort;
  s.on_timeout = Action::kDefer;
  return s;
}

TEST(HTTPHook, AnswersBecomeDecisions) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    Action action;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"500", 500, R"({"action":"deny"})", Action::kAbort, "http 500"},
      {"404", 404, "", Action::kAbort, "http 404"},
      {"200 empty", 200, "", Action::kAllow, ""},
      {"200 deny", 200, R"({"decision":"deny","reason":"remote says no"})", Action::kDeny,
       "remote says no"},
      {"200 not json", 200, "hello", Action::kAllow, ""},
      {"200 decision then 2 MiB", 200, R"({"action":"modify"})" + std::string(2 << 20, ' '),
       Action::kModify, ""},
  };
  for (const Case& c : cases) {
    FakeReceiver fake([&](ServerRequest&, ServerResponse& resp) {
      resp.status = c.status;
      resp.body = c.body;
    });
    Dispatcher d;
    auto r = d.TEST_ExecuteHandler(Context::Background(), HTTPSpec(fake.URL()), ToolEvent());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->action, c.action) << c.name;
    EXPECT_EQ(r->reason, c.reason) << c.name;
  }
}

TEST(HTTPHook, RequestFormAndHeaders) {
  FakeReceiver fake([](ServerRequest&, ServerResponse& resp) { resp.status = 204; });
  Dispatcher d;
  HookSpec spec = HTTPSpec(fake.URL());
  Event e = ToolEvent();
  e.chain_id.clear();
  auto r = d.TEST_ExecuteHandler(Context::Background(), spec, e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->action, Action::kAllow);

  spec.handler.config["method"] = "PUT";
  spec.handler.config["headers"] = {{"content-type", "text/plain"}, {"x-hook-token", 42}};
  ASSERT_TRUE(d.TEST_ExecuteHandler(Context::Background(), spec, e));

  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body,
            R"({"chain_id":"","event":"tool.pre_execute","payload":{"args":{"command":"ls"},)"
            R"("tool_name":"shell"}})");
  EXPECT_EQ(seen[0].headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].headers.Values("Content-Type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(seen[1].headers.GetOr("X-Hook-Token"), "42");
}

TEST(HTTPHook, Failures) {
  Dispatcher d;
  struct Case {
    std::string name;
    HookSpec spec;
    Action action;
    std::string reason_prefix;
  };
  HookSpec bad_method = HTTPSpec("http://127.0.0.1:1/x");
  bad_method.handler.config["method"] = "GE T";
  HookSpec bad_header = HTTPSpec("http://127.0.0.1:1/x");
  bad_header.handler.config["headers"] = {{"X-A", "a\r\nInjected: 1"}};
  const std::vector<Case> cases = {
      {"no url", HTTPSpec(""), Action::kAllow, ""},
      {"malformed url", HTTPSpec("http://[bad"), Action::kAbort, "parse \"http://[bad\""},
      {"bad method", bad_method, Action::kAbort, "net/http: invalid method"},
      {"bad header value", bad_header, Action::kAbort, "net/http: invalid header field value"},
      {"refused", HTTPSpec("http://127.0.0.1:1/x"), Action::kAbort, "Post \"http://127.0.0.1:1/x\": "},
  };
  for (const Case& c : cases) {
    auto r = d.TEST_ExecuteHandler(Context::Background(), c.spec, ToolEvent());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->action, c.action) << c.name;
    EXPECT_THAT(r->reason, StartsWith(c.reason_prefix)) << c.name << ": " << r->reason;
  }
}

// A gate the fake's handler waits on (bounded), so a slow endpoint never outlives the test.
struct SlowAnswer {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  void Wait(const Context& ctx) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released || ctx.Done(); });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST(HTTPHook, TimeoutIsJudgedByTheCallersDeadline) {
  SlowAnswer slow;
  FakeReceiver fake([&](ServerRequest& req, ServerResponse& resp) {
    slow.Wait(req.context);
    resp.status = 200;
  });
  HookSpec spec = HTTPSpec(fake.URL());
  spec.timeout = std::chrono::milliseconds(500);

  // In a before-emission the hook's context carries the spec's deadline: on_timeout.
  Dispatcher d;
  d.Register(spec);
  Decision r = d.EmitBefore(Context::Background(), ToolEvent());
  EXPECT_EQ(r.action, Action::kDefer);
  EXPECT_EQ(r.reason, "http timeout");

  // Without a caller deadline the client's own limit ends the exchange: on_error.
  auto direct = d.TEST_ExecuteHandler(Context::Background(), spec, ToolEvent());
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->action, Action::kAbort);
  EXPECT_THAT(direct->reason, StartsWith("Post "));
  slow.Release();
}

}  // namespace
}  // namespace mavrel::hook
