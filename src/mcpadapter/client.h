// A client of one MCP server that runs as a child process and speaks JSON-RPC 2.0, one message
// per line, over the child's standard input and output. It performs the handshake, lists the
// server's tools, calls a tool (every failure of a call is reported inside the tool result)
// and ends the process.
//
// One request is outstanding at a time: calls from several threads queue on the request lock.
// A task of the client's own reads the server's output while no request waits and hands each
// response to the request waiting for its id; notifications, requests from the server and
// answers to abandoned requests are dropped. While a request waits, its caller reads the
// output itself when nobody else is reading, so the answer reaches it without a second
// thread's wake-up; either reader delivers through the same path. A request's wait ends with
// the caller's context, the server's end of output, or Close, so a silent server never hangs
// a caller or Close.
//
//   auto c = Client::StartStdioClient({.id = "fs", .command = {"mcp-server", "/srv"}});
//   (*c)->Initialize(ctx);
//   auto tools = (*c)->ListTools(ctx);
//   tools::ToolResult r = (*c)->CallTool(ctx, "read_file", {{"path", "/srv/a"}});
//   (*c)->Close();
#ifndef MAVREL_MCPADAPTER_CLIENT_H_
#define MAVREL_MCPADAPTER_CLIENT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/process.h"
#include "src/tools/tool.h"

namespace mavrel::mcpadapter {

// The protocol revision spoken in the handshake.
inline constexpr char kProtocolVersion[] = "2025-06-18";
// The longest line read from a server; a longer one fails the waiting request and is drained.
inline constexpr size_t kMaxLineBytes = size_t{32} << 20;
// How long the client's own reader rests between two reads of output no request waits for.
inline constexpr std::chrono::milliseconds kIdleReadPause{20};
// What is kept of a server's standard error for the operator: its last lines, each cut to a
// bound (a flood costs nothing beyond them).
inline constexpr size_t kStderrTailLines = 20;
inline constexpr size_t kStderrLineBytes = 512;
// How long Close waits for the last words of a server it ended (a descendant that left the
// server's process group may hold its standard error open).
inline constexpr std::chrono::milliseconds kStderrEndWait{1000};

// One MCP server as configured.
struct ServerConfig {
  std::string id;
  std::string name;
  std::string transport;             // "stdio" (any case); empty means "stdio"
  std::vector<std::string> command;  // program and arguments
  std::string workdir;
  std::map<std::string, std::string> env;  // on top of the runtime's scrubbed environment
};

// One entry of a server's tool list.
struct MCPTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;  // object, or null when absent
};

// True when a response id answers request `n`: a number whose value truncated is n, or a
// text holding n in base 10. Null, booleans, objects, arrays and absence never match.
bool SameID(const nlohmann::json* id, int64_t n);

// The text of a tool result's content items: text items give their text, other non-empty
// items their compact JSON with sorted keys; pieces joined by "\n", trimmed.
std::string ContentText(const nlohmann::json& content);

// The child's environment: the runtime's environment less its admin secrets, with `env` on
// top (a configured variable replaces an inherited one of the same name).
std::vector<std::string> ServerEnvironment(const std::map<std::string, std::string>& env);

class Client {
 public:
  struct Options {
    size_t max_line_bytes = kMaxLineBytes;
  };

  // Starts the server process. "stdio command required" for an empty command; a spawn failure
  // as it is.
  static Result<std::shared_ptr<Client>> StartStdioClient(const ServerConfig& cfg);
  static Result<std::shared_ptr<Client>> StartStdioClient(const ServerConfig& cfg,
                                                          Options options);

  // Kills the server when Close was not called.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ServerConfig& config() const { return cfg_; }
  // The server's process id (for tests that check no child outlives Close).
  pid_t pid() const;

  // The handshake: "initialize", then the notification "notifications/initialized".
  Status Initialize(const Context& ctx);
  // The server's "tools" of one "tools/list" response.
  Result<std::vector<MCPTool>> ListTools(const Context& ctx);
  // One "tools/call"; failures come back as a result with success false.
  tools::ToolResult CallTool(const Context& ctx, std::string_view name,
                             const nlohmann::json& arguments);
  // Ends the server at once (SIGKILL to its process group) and waits for it. Always OK; a
  // second call does nothing.
  Status Close();

  // The last lines the server wrote to its standard error (kStderrTailLines at most, each
  // cut to kStderrLineBytes), joined by "\n"; empty when it wrote none. Everything it writes
  // there also goes on to the runtime's own standard error. After Close it holds all the
  // server said before it ended.
  std::string StderrTail() const;

  // The raw result of one request, or its failure ("mcp <method>: <message>" for an error
  // response). Exposed for tests.
  Result<nlohmann::json> Call(const Context& ctx, std::string_view method,
                              const nlohmann::json& params);
  Status Notify(const Context& ctx, std::string_view method, const nlohmann::json& params);

 private:
  // Who reads the server's output at the moment; only the holder touches line_ and
  // draining_, and it hands them on through wait_mu_.
  enum class ReadRole { kNone, kTask, kCaller };

  Client(ServerConfig cfg, std::unique_ptr<Process> process, Options options, int task_wake_fd,
         int call_wake_fd);
  void ReadLoop();
  // Between two reads of output that no request waits for; ends early on Close.
  void PauseIdleReading();
  // Waits until the server's output is readable or `wake_fd` is signalled (which is then
  // cleared). True when the output is readable or has ended.
  bool WaitReadable(int wake_fd);
  // Reads what the output holds (never blocking) and delivers each line it completes. False
  // once the output has ended or failed; stream_error_ then holds why.
  bool ReadAvailable();
  // Hands one parsed message, or a read failure, to the waiting request.
  void Deliver(Result<nlohmann::json> message);
  Status WriteFrame(const nlohmann::ordered_json& message);
  // Passes the server's standard error on and keeps its tail, until it ends or Close.
  void StderrLoop();
  void KeepStderr(std::string_view chunk);

  const ServerConfig cfg_;
  const Options options_;
  std::unique_ptr<Process> process_;

  std::mutex mu_;  // serialises requests and notifications
  int64_t next_id_ = 0;  // GUARDED_BY(mu_)
  std::atomic<bool> closed_{false};

  // Between the readers and the waiting request.
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  int64_t waiting_id_ = 0;                              // GUARDED_BY(wait_mu_); 0: none
  std::optional<Result<nlohmann::json>> response_;      // GUARDED_BY(wait_mu_)
  std::optional<Error> stream_error_;                   // GUARDED_BY(wait_mu_); sticky
  ReadRole read_role_ = ReadRole::kNone;                // GUARDED_BY(wait_mu_)
  std::string line_;      // the line being assembled; owned by the read role's holder
  bool draining_ = false;  // inside a line past the cap; owned likewise
  // Event descriptors that end a reader's wait on the output: the task's (Close) and the
  // caller's (its context ended, or Close).
  const int task_wake_fd_;
  const int call_wake_fd_;
  std::thread reader_;

  // The server's standard error: the tail kept and whether it has ended.
  mutable std::mutex err_mu_;
  std::condition_variable err_cv_;
  std::deque<std::string> err_lines_;  // GUARDED_BY(err_mu_)
  std::string err_partial_;            // GUARDED_BY(err_mu_): a line not ended yet
  bool err_ended_ = false;             // GUARDED_BY(err_mu_)
  int err_wake_fd_ = -1;               // ends the stderr reader's wait
  std::thread err_reader_;
};

}  // namespace mavrel::mcpadapter

#endif  // MAVREL_MCPADAPTER_CLIENT_H_
