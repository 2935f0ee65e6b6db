// MCP: a server that writes 4 KiB notifications without pause for 10 s while the runtime's
// client calls its echo tool twice a second. The figure is the CPU the client spends in that
// time per second of it, beside a bare reader in the same run that takes the same flood from
// another such server line by line for 10 s (framing only, nothing parsed).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "src/base/context.h"
#include "src/base/process.h"
#include "src/mcpadapter/client.h"

namespace mavrel::mcpadapter {
namespace {

double SelfCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The user and system CPU of process `pid` so far, from /proc; 0 when it cannot be read.
double ProcessCPUSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 .. 13, then utime (14) and stime (15).
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A plain blocking reader of a flooding server's output for `span`, counting line breaks; the
// CPU it used per second.
double BareReaderCPU(std::chrono::seconds span, size_t* lines) {
  auto proc = Process::Spawn({.argv = {"/usr/bin/python3", "-S",
                                       std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py",
                                       "notes"},
                              .env = ScrubbedEnvironment(),
                              .stdin_mode = StdioMode::kPipe,
                              .stdout_mode = StdioMode::kPipe,
                              .stderr_mode = StdioMode::kNull});
  if (!proc) return 0;
  const double cpu0 = SelfCPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  char buf[64 * 1024];
  while (std::chrono::steady_clock::now() - start < span) {
    auto n = (*proc)->stdout_pipe()->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    *lines += static_cast<size_t>(std::count(buf, buf + *n, '\n'));
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = (SelfCPUSeconds() - cpu0) / wall;
  (void)(*proc)->Kill();
  (*proc)->Wait();
  return cpu;
}

int Run() {
  ServerConfig cfg{.id = "flood",
                   .command = {"/usr/bin/python3", "-S",
                               std::string(MAVREL_MCP_TESTDATA) + "/scripted_server.py", "notes"}};
  auto client = Client::StartStdioClient(cfg);
  if (!client || !(*client)->Initialize(Context::Background()) ||
      !(*client)->ListTools(Context::Background())) {
    fmt::print("bench: mcp_notification_flood failed to start the server\n");
    return 1;
  }
  constexpr auto kFor = std::chrono::seconds(10);
  const double self0 = SelfCPUSeconds();
  const double server0 = ProcessCPUSeconds((*client)->pid());
  const auto start = std::chrono::steady_clock::now();
  int calls = 0, answered = 0;
  while (std::chrono::steady_clock::now() - start < kFor) {
    const std::string text = "call " + std::to_string(calls++);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    tools::ToolResult r = (*client)->CallTool(ctx, "echo", {{"text", text}});
    cancel();
    if (r.success && r.output.find(text) != std::string::npos) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double self = (SelfCPUSeconds() - self0) / wall;
  const double server = (ProcessCPUSeconds((*client)->pid()) - server0) / wall;
  (*client)->Close();
  size_t lines = 0;
  const double bare = BareReaderCPU(kFor, &lines);
  fmt::print("bench: mcp_flood_server_cpu {:.3f} cpu-s/s (the flooding server beside the client)\n",
             server);
  fmt::print("bench: mcp_flood_bare_reader_cpu {:.3f} cpu-s/s ({} lines in {} s)\n", bare, lines,
             kFor.count());
  fmt::print(
      "bench: mcp_notification_flood_cpu {:.3f} cpu-s/s ratio {:.3f} vs mcp_flood_bare_reader_cpu "
      "(lower is better)\n",
      self, bare > 0 ? self / bare : 0.0);
  fmt::print("bench: mcp_notification_flood_calls_answered {} of {} calls\n", answered, calls);
  return answered == calls ? 0 : 1;
}

}  // namespace
}  // namespace mavrel::mcpadapter

int main() { return mavrel::mcpadapter::Run(); }
