/*
 * Runs the stdio client against a Python server started as a child process, and checks the two
 * JSON helpers it relies on with literal values. A client test picks a server mode, which decides
 * the shape or timing of the answers, then sends requests and looks at what comes back. Request
 * ids count up from 1 within one client, so the order of calls fixes which id an answer has to
 * carry. Some tests also watch the process itself through its pid, its standard error or a file
 * that it writes.
 */
#include "src/mcpadapter/client.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/json.h"
#include "src/base/temp_dir.h"
#include "src/mcpadapter/test_support.h"

namespace mavrel::mcpadapter {
namespace {

using testing::ScriptedServer;

TEST(SameIDTest, MatchesNumbersAndDecimalTextOnly) {
  struct Case {
    const char* id;  // JSON text; nullptr for an absent id
    bool match;
  } cases[] = {
      {"3", true},       {"3.0", true},    {"3.9", true},       {"\"3\"", true},
      {"\"+3\"", true},  {"\"03\"", true}, {"\"3.0\"", false},  {"\" 3\"", false},
      {"\"\"", false},   {"4", false},     {"null", false},     {"true", false},
      {"[3]", false},    {"{\"id\":3}", false}, {nullptr, false}, {"-3", false},
      {"1e300", false},
  };
  for (const Case& c : cases) {
    // An absent id has no JSON text, so it goes to SameID as a null pointer; the continue keeps
    // the null text away from Parse.
    if (c.id == nullptr) {
      EXPECT_FALSE(SameID(nullptr, 3));
      continue;
    }
    // ASSERT_TRUE leaves the test on a row that does not parse, so the result is dereferenced only
    // when it holds a value.
    auto v = mavrel::json::Parse(c.id);
    ASSERT_TRUE(v) << c.id;
    EXPECT_EQ(SameID(&*v, 3), c.match) << c.id;
  }
}

// Text items and encoded objects are joined by newlines and the whole is trimmed, so "" and "b"
// give "\nb" and then "b". Objects of another type become compact JSON with sorted keys: type,
// mimeType, data comes out as data, mimeType, type. Items that are no objects, an object without a
// type, and text items whose text is missing or no string add nothing, nor does content that is no
// array.
TEST(ContentTextTest, JoinsTextAndEncodesOtherItems) {
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"image","mimeType":"image/png","data":"x"}])",
       "a\n{\"data\":\"x\",\"mimeType\":\"image/png\",\"type\":\"image\"}"},
      {R"([{"type":"text","text":""},{"type":"text","text":"b"}])", "b"},  // "" taken, then trimmed
      {R"([{"type":"text","text":"  a  "},{}])", "a"},
      {R"([{"type":"text","text":5}])", ""},
      {R"([{"type":"text"},{"type":"text","text":"z"}])", "z"},
      {R"([{"type":"resource","resource":{"uri":"file:///a","b":1}}])",
       "{\"resource\":{\"b\":1,\"uri\":\"file:///a\"},\"type\":\"resource\"}"},
      {R"([])", ""},
      {R"("text")", ""},
      {R"([1, "x", {"type":"text","text":"y"}])", "y"},
  };
  for (const Case& c : cases) {
    auto v = mavrel::json::Parse(c.content);
    ASSERT_TRUE(v) << c.content;
    EXPECT_EQ(ContentText(*v), c.want) << c.content;
  }
}

// The config names an id but no command, so there is no program to run and the start itself must
// fail.
TEST(ClientTest, EmptyCommandFails) {
  auto c = Client::StartStdioClient(ServerConfig{.id = "x"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "stdio command required");
}

// The server writes down each message it receives in the file named by MCP_SCRIPT_RECORD, so the
// test sees what was really sent and not just how the client took the answers.
TEST(ClientTest, HandshakeSendsInitializeAsRequestOneThenTheNotification) {
  TempDir dir;
  const std::string record = dir.path() + "/record.jsonl";
  ServerConfig cfg = ScriptedServer("normal");
  cfg.env["MCP_SCRIPT_RECORD"] = record;
  auto c = Client::StartStdioClient(cfg);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->Initialize(Context::Background()));
  auto tools = (*c)->ListTools(Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "echo");
  EXPECT_EQ((*tools)[0].description, "Echoes its text");
  EXPECT_EQ((*tools)[0].input_schema["required"][0], "text");
  // A null schema marks a tool listed without one; it must not turn into an empty object.
  EXPECT_TRUE((*tools)[1].input_schema.is_null());
  (*c)->Close();

  // Read only after Close has ended the server, so that no line is added while the file is being
  // parsed.
  std::ifstream in(record);
  std::string line;
  // Holds one message per line in the order of arrival, which the checks by index below depend on.
  std::vector<nlohmann::json> got;
  while (std::getline(in, line)) got.push_back(*mavrel::json::Parse(line));
  // Initialize accounts for two lines, the request and the notification, and ListTools for the
  // third. The notification carries no id and uses none up, so tools/list is request 2.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[0]["jsonrpc"], "2.0");
  EXPECT_EQ(got[0]["method"], "initialize");
  EXPECT_EQ(got[0]["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(got[0]["params"]["capabilities"], nlohmann::json::object());
  EXPECT_EQ(got[0]["params"]["clientInfo"], (nlohmann::json{{"name", "mavrel-core"}, {"version", "0.1"}}));
  EXPECT_EQ(got[1]["method"], "notifications/initialized");
  EXPECT_FALSE(got[1].contains("id"));
  EXPECT_EQ(got[2]["id"], 2);
  EXPECT_EQ(got[2]["method"], "tools/list");
}

// Each mode of the scripted server shapes the answer to tools/call.
TEST(ClientTest, ToolCallAnswers) {
  // A result from the server is kept whole under raw, even when it reports that the tool failed. A
  // JSON-RPC error brings no result, so data stays null and the error text is the message with the
  // method in front, as in "mcp tools/call: tool exploded".
  struct Case {
    const char* mode;
    bool success;
    const char* output;
    const char* error;
    bool raw;  // data {"raw": result}
  } cases[] = {
      {"normal", true, "{\"text\": \"hi\"}", "", true},
      {"crlf", true, "{\"text\": \"hi\"}", "", true},
      {"string_id", true, "str", "", true},
      {"float_id", true, "float", "", true},
      {"null_id", true, "after null", "", true},
      {"chatter", true, "after chatter", "", true},
      {"mixed", true, "a\n{\"data\":\"iVBO\",\"mimeType\":\"image/png\",\"type\":\"image\"}", "", true},
      {"iserror", false, "", "boom", true},
      {"nocontent", true, "{\"answer\":42}", "", true},
      {"rpcerror", false, "", "mcp tools/call: tool exploded", false},
  };
  // Each mode gets a client and a server process of its own, so the ids start at 1 again in every
  // round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto client = Client::StartStdioClient(ScriptedServer(c.mode));
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Initialize(Context::Background()));
    // The server's ids of the two answers before it: initialize 1, tools/list 2, so the call
    // is request 3 ("3", 3.0 and the stale id 2 all show up in some mode).
    ASSERT_TRUE((*client)->ListTools(Context::Background()));
    tools::ToolResult r = (*client)->CallTool(Context::Background(), "echo", {{"text", "hi"}});
    EXPECT_EQ(r.success, c.success);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error, c.error);
    // The size check makes sure that raw is the only key in data.
    if (c.raw) {
      ASSERT_TRUE(r.data.is_object());
      EXPECT_TRUE(r.data.contains("raw"));
      EXPECT_EQ(r.data.size(), 1u);
    } else {
      EXPECT_TRUE(r.data.is_null());
    }
    // The client stays usable after every shape.
    tools::ToolResult again = (*client)->CallTool(Context::Background(), "echo", nullptr);
    // Just the success flag is compared, because this call passes no arguments and an echoing mode
    // has no "hi" to give back.
    EXPECT_EQ(again.success, c.success);
    (*client)->Close();
  }
}

// The tool is called without a handshake, which the client does not insist on. The isError flag
// and the content list must still be readable under raw after both have been turned into success
// and error.
TEST(ClientTest, RawResultHoldsTheWholeResult) {
  auto client = Client::StartStdioClient(ScriptedServer("iserror"));
  ASSERT_TRUE(client);
  tools::ToolResult r = (*client)->CallTool(Context::Background(), "x", nullptr);
  EXPECT_EQ(r.data["raw"]["isError"], true);
  EXPECT_EQ(r.data["raw"]["content"][0]["text"], "boom");
}

// The bound is 33554432 bytes, or 32 * 1024 * 1024. The rest of the long line has to be read and
// dropped after the first call fails; otherwise the second call would meet that remainder before
// its own answer "short".
TEST(ClientTest, OverlongLineFailsTheCallAndIsDrained) {
  auto client = Client::StartStdioClient(ScriptedServer("longline"));
  ASSERT_TRUE(client);
  tools::ToolResult first = (*client)->CallTool(Context::Background(), "echo", nullptr);
  EXPECT_FALSE(first.success);
  EXPECT_NE(first.error.find("longer than 33554432 bytes"), std::string::npos) << first.error;
  tools::ToolResult second = (*client)->CallTool(Context::Background(), "echo", nullptr);
  EXPECT_TRUE(second.success) << second.error;
  EXPECT_EQ(second.output, "short");
}

// Once the server is gone, both the waiting call and a new one must come back with an error text,
// whose wording is left open. Close still reports success for a process that has already ended.
TEST(ClientTest, ServerExitingMidCallFailsThisAndLaterCalls) {
  auto client = Client::StartStdioClient(ScriptedServer("exit"));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Initialize(Context::Background()));
  tools::ToolResult r = (*client)->CallTool(Context::Background(), "echo", nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.error.empty());
  tools::ToolResult later = (*client)->CallTool(Context::Background(), "echo", nullptr);
  EXPECT_FALSE(later.success);
  EXPECT_FALSE(later.error.empty());
  EXPECT_TRUE((*client)->Close());
}

// A server that writes far more to its standard error than a pipe holds is never held up by
// it, and only its last lines, each cut to the bound, are kept.
TEST(ClientTest, StandardErrorIsReadOnAndOnlyItsTailKept) {
  ServerConfig cfg = ScriptedServer("normal");
  // A copy, because the next statement replaces the command it is taken from.
  const std::vector<std::string> server = cfg.command;
  // The shell writes one line of 3000000 x and then 40 short notes to standard error before exec
  // turns it into the real server, which keeps its pid and pipes. The word "sh" after the script
  // fills $0; without it the first word of the server command would land there and be missing from
  // "$@".
  cfg.command = {"/bin/sh", "-c",
                 "head -c 3000000 /dev/zero | tr '\\0' x >&2; echo >&2; "
                 "for i in $(seq 1 40); do echo \"note $i\" >&2; done; exec \"$@\"",
                 "sh"};
  cfg.command.insert(cfg.command.end(), server.begin(), server.end());
  auto client = Client::StartStdioClient(cfg);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Initialize(Context::Background()));
  tools::ToolResult r = (*client)->CallTool(Context::Background(), "echo", {{"text", "hi"}});
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_TRUE((*client)->Close());
  const std::string tail = (*client)->StderrTail();
  // With position 0, rfind matches at the very start only, so this is a test for a prefix. The
  // long x line and notes 1 to 20 must have been pushed out.
  EXPECT_EQ(tail.rfind("note 21\n", 0), 0u) << tail.substr(0, 200);
  EXPECT_TRUE(tail.ends_with("\nnote 40"))
      << tail.substr(tail.size() > 200 ? tail.size() - 200 : 0);
  // Joined lines have one newline fewer than their number: notes 21 to 40 are 20 lines with 19
  // newlines.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), static_cast<long>(kStderrTailLines) - 1);
}

TEST(ClientTest, SilentServerEndsWithTheCallersContextAndClose) {
  auto client = Client::StartStdioClient(ScriptedServer("silent"));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Initialize(Context::Background()));
  {
    // This mode answers the handshake but not the tool call. The word "deadline" in the error
    // shows that the caller's context ended the wait.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    tools::ToolResult r = (*client)->CallTool(ctx, "echo", nullptr);
    EXPECT_FALSE(r.success);
    EXPECT_NE(r.error.find("deadline"), std::string::npos) << r.error;
  }
  // A call without any deadline is ended by Close from another thread.
  tools::ToolResult blocked;
  // The thread writes blocked, and the test reads it only after join, so the two accesses cannot
  // overlap.
  std::thread caller([&] { blocked = (*client)->CallTool(Context::Background(), "echo", nullptr); });
  // The second call waits for the server; Close must end it whichever side gets the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Fetched before Close, as it is needed once the process is gone.
  const pid_t pid = (*client)->pid();
  EXPECT_TRUE((*client)->Close());
  caller.join();
  EXPECT_FALSE(blocked.success);
  EXPECT_EQ(blocked.error, "mcp client closed");
  // Signal 0 delivers nothing and just asks whether the process exists. An ended child that nobody
  // has waited for still counts as existing, so -1 also shows that Close has reaped it.
  EXPECT_EQ(::kill(pid, 0), -1) << "the server outlived Close";
}

// Output that comes while no call waits is read all the same: a server writing far more than
// a pipe holds between two calls is never left blocked, and the next call gets its answer.
TEST(ClientTest, OutputBetweenCallsIsDrained) {
  TempDir dir;
  ServerConfig cfg = ScriptedServer("flood");
  // The server creates this file when its flood is written out, which lets the test see progress
  // without sending a request.
  cfg.env = {{"MCP_SCRIPT_MARK", dir.File("flushed")}};
  auto client = Client::StartStdioClient(cfg);
  ASSERT_TRUE(client);
  tools::ToolResult first = (*client)->CallTool(Context::Background(), "echo", nullptr);
  ASSERT_TRUE(first.success) << first.error;
  EXPECT_EQ(first.output, "before flood");
  // The flood ends only once the client has read it; nothing waits on the client meanwhile.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 10 ms for at most 30 s. The loop also ends on the timeout, so the file is checked
  // once more below.
  while (!std::filesystem::exists(dir.File("flushed")) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(std::filesystem::exists(dir.File("flushed"))) << "the server stayed blocked writing";
  tools::ToolResult second = (*client)->CallTool(Context::Background(), "echo", nullptr);
  EXPECT_TRUE(second.success) << second.error;
  EXPECT_EQ(second.output, "before flood");
}

// A server that writes notifications without pause from its start: every call still gets its
// own answer, and the notifications that come between calls are passed over.
TEST(ClientTest, CallsAnswerThroughAServerFloodingNotifications) {
  auto client = Client::StartStdioClient(ScriptedServer("notes"));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Initialize(Context::Background()));
  auto listed = (*client)->ListTools(Context::Background());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 2u);
  // Every call has a text of its own, so an answer that belongs to a neighbouring call would be
  // noticed.
  for (int i = 0; i < 20; ++i) {
    const std::string text = "call " + std::to_string(i);
    tools::ToolResult r = (*client)->CallTool(Context::Background(), "echo", {{"text", text}});
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.output, "{\"text\": \"" + text + "\"}") << i;
    // Pauses after calls 4, 9, 14 and 19 let notifications pile up while no call is waiting.
    if (i % 5 == 4) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE((*client)->Close());
}

// Calls from many threads take turns; each gets the answer to its own request, also when the
// server chatters around every answer.
TEST(ClientTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  // In normal mode the answer repeats the text and so proves whose it is; in chatter mode all
  // answers are alike, and the check is that each call succeeds.
  for (const char* mode : {"normal", "chatter"}) {
    SCOPED_TRACE(mode);
    auto client = Client::StartStdioClient(ScriptedServer(mode));
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Initialize(Context::Background()));
    constexpr int kThreads = 6, kCalls = 25;
    // One list per thread, so the threads need no lock to note a mismatch; the main thread reads
    // the lists after the joins.
    std::vector<std::string> wrong[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it. The references stay valid
      // since the threads are joined inside this scope.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          const std::string text = std::to_string(t) + "/" + std::to_string(i);
          tools::ToolResult r = (*client)->CallTool(Context::Background(), "echo", {{"text", text}});
          const std::string want =
              std::string(mode) == "normal" ? "{\"text\": \"" + text + "\"}" : "after chatter";
          if (!r.success || r.output != want) wrong[t].push_back(text + ": " + r.output + r.error);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    // The text after << is evaluated only when the check fails, so front() is not reached for an
    // empty list.
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(wrong[t].empty()) << wrong[t].front();
    (*client)->Close();
  }
}

// A tool call reports the closed client inside its result, Initialize and Notify through their
// Status, all with the same text.
TEST(ClientTest, AfterCloseEveryRequestFails) {
  auto client = Client::StartStdioClient(ScriptedServer("normal"));
  ASSERT_TRUE(client);
  EXPECT_TRUE((*client)->Close());
  EXPECT_TRUE((*client)->Close());  // signals nothing a second time
  tools::ToolResult r = (*client)->CallTool(Context::Background(), "echo", nullptr);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "mcp client closed");
  Status init = (*client)->Initialize(Context::Background());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message(), "mcp client closed");
  Status note = (*client)->Notify(Context::Background(), "x", nlohmann::json::object());
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message(), "mcp client closed");
}

TEST(ClientTest, ServerGetsNoAdminSecretsButItsConfiguredEnvironment) {
  const char* secrets[] = {"API_AUTH_TOKEN", "DATABASE_URL", "MILVUS_URI", "REDIS_URL"};
  // Set before the start, because a child process gets its environment when it is started.
  for (const char* name : secrets) ::setenv(name, "secret-value", 1);
  ::setenv("MCP_TEST_INHERITED", "inherited", 1);
  ::setenv("MCP_TEST_OVERRIDDEN", "old", 1);
  ServerConfig cfg = ScriptedServer("env");
  // MCP_TEST_OVERRIDDEN exists in both places with different values, which shows that the
  // configured one wins over the inherited one.
  cfg.env = {{"MCP_TEST_CONFIGURED", "v1"}, {"MCP_TEST_OVERRIDDEN", "new"}};
  auto client = Client::StartStdioClient(cfg);
  // Removed before the first assertion, which could otherwise leave the test early with these
  // values still set for later tests.
  for (const char* name : secrets) ::unsetenv(name);
  ASSERT_TRUE(client);
  tools::ToolResult r = (*client)->CallTool(Context::Background(), "echo", nullptr);
  ASSERT_TRUE(r.success) << r.error;
  // In this mode the output is the server's own environment as a JSON object.
  auto env = mavrel::json::Parse(r.output);
  ASSERT_TRUE(env && env->is_object()) << r.output;
  for (const char* name : secrets) EXPECT_FALSE(env->contains(name)) << name;
  EXPECT_EQ((*env)["MCP_TEST_CONFIGURED"], "v1");
  EXPECT_EQ((*env)["MCP_TEST_OVERRIDDEN"], "new");
  EXPECT_EQ((*env)["MCP_TEST_INHERITED"], "inherited");
  ::unsetenv("MCP_TEST_INHERITED");
  ::unsetenv("MCP_TEST_OVERRIDDEN");
}

TEST(ClientTest, RelativeProgramRunsFromTheWorkingDirectory) {
  TempDir dir;
  const std::string script = std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py";
  std::ifstream src(script);
  std::stringstream body;
  body << src.rdbuf();
  {
    // The inner scope closes the file before it is run. Its content must be flushed by then, and
    // Linux can refuse to execute a file that is still open for writing.
    std::ofstream out(dir.File("server.py"));
    out << "#!/usr/bin/python3 -S\n" << body.str();
  }
  // The file is started by its path and not through the interpreter, so it needs the execute bit.
  std::filesystem::permissions(dir.File("server.py"), std::filesystem::perms::owner_all);
  // "./server.py" exists only in the temporary directory, so the start succeeds only if the child
  // changes to workdir before it resolves the program.
  ServerConfig cfg{.id = "rel", .command = {"./server.py", "normal"}, .workdir = dir.path()};
  auto client = Client::StartStdioClient(cfg);
  ASSERT_TRUE(client);
  tools::ToolResult r = (*client)->CallTool(Context::Background(), "echo", {{"text", "rel"}});
  EXPECT_TRUE(r.success) << r.error;
  EXPECT_EQ(r.output, "{\"text\": \"rel\"}");
}

}  // namespace
}  // namespace mavrel::mcpadapter
